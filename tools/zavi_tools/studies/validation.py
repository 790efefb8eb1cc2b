"""tools/characterize's validation study: how well the host machine of
zavi-sim predicts this host. lu runs here (the best of interleaved rounds:
every point of the grid in turn, round after round, the fastest run of each
point kept) and lu-sim on the machine file (sim/machines/host.toml) over the
same grid, and each figure is compared, predicted against measured, with
its error (predicted - measured, in percent of measured):

  time      lu's time without initialization
  speedup   over the grid's smallest P, per n and B
  ratio     the time at each n over the time at the next smaller n, per B
            and P (1024 against 1000: the leading dimension's cost)
  phase     lu's own phases (diagonal, perimeter, interior, barrier), the
            mean over the processes; a phase below 1 % of the point's time
            is listed without an error and left out of the means

Then the ablations: the same on the machine with one mechanism turned off
(zavi-sim --without NAME), over a subset of the grid, so that the change in
the errors shows what each mechanism explains. A variant that would be the
machine itself (the file does not turn the mechanism on: zavi-sim describes
the same machine with and without it) is not run: the tables say so and
give it the machine's own errors.

The grid derives from a named size (main when --size is not given): n in
{1/4, 1000/2048, 1/2, 1} of its n, B in {1/6, 1} of its B (16 and 96 of
main), P in 1, 2, 4, 8, 15 up to its P. The ablations take the two middle
orders (1000 and 1024), every B and the smallest and largest P."""

import argparse
import functools
import os
import subprocess
import tempfile
from dataclasses import dataclass

from .. import files, host, project
from ..failure import Failure
from ..options import positive_int, positive_list
from ..sim_csv import read_sim_csv_whole
from ..simulations import Simulation
from ..tables import write_csv
from . import Table, validation_pictures
from .common import size_of
from .validation_figures import FIGURES, error_summary, figure_rows, point_text

NAME = "validation"
SIZE = "main"
DEFAULT = False
HOST = True
SUMMARY = """(not among the default studies) the host machine's
predictions against this host's measurements over a grid
of n, B and P: times, speedups, time ratios and lu's
phases, each with its error, then the same with each of
the machine's mechanisms turned off in turn (ablations);
tools/zavi_tools/studies/validation.py says what it
compares, and how long the full study takes is below"""
NOTE = """The validation study in full (--studies validation, no --size): 40
simulations of the grid and 40 of the ablations (eight points for each of
the five mechanisms; none for a mechanism the machine file does not turn
on). Measured here, 5 at a time on a machine loaded by other work: the
grid's 40 took 2.6 hours of processor time and 32 minutes, the ten at
n = 2048 most of it (11.5 to 14.6 minutes each), those at n = 1000 and 1024
1.3 to 1.9 minutes, at 512 14 to 18 s; the ablations add about 40 x 84 s,
another hour of processor time. On 15 cores the full study takes about 20
minutes, bound by the ten at n = 2048, which start first; on 4 about an
hour. Then the host's runs, five rounds of the 40 points with nothing else
of the study running: about 50 s (9 to 11 s a round). A [core] in the
machine makes each simulation costlier by its model's share. At --size tiny
the whole study takes seconds."""

HOST_MACHINE = project.machine_file("host")
GRID_P = (1, 2, 4, 8, 15)


@dataclass(frozen=True)
class Ablation:
    name: str    # zavi-sim's --without NAME; the runs' no-NAME
    title: str   # what is turned off, for the tables and pictures


ABLATIONS = (
    Ablation("core", "the core ([core] removed)"),
    Ablation("dies", "dies ([l3] dies removed)"),
    Ablation("line-contention", "contended lines (line-contention = false)"),
    Ablation("prefetch", 'prefetchers (prefetch = "none")'),
    Ablation("bandwidth-sharing", 'fair bandwidth (bandwidth-sharing = "first-come")'),
)


def add_options(parser):
    parser.add_argument("--valid-n", type=positive_list,
                        help="validation: matrix orders (of the size's n: 512,1000,1024,2048)")
    parser.add_argument("--valid-b", type=positive_list, help="validation: block orders (16,96)")
    parser.add_argument("--valid-p", type=positive_list, help="validation: process counts (1,2,4,8,15)")
    parser.add_argument("--valid-rounds", type=positive_int, default=5,
                        help="validation: interleaved rounds of the host's runs, the best of each point kept (5)")
    parser.add_argument("--valid-machine", default=HOST_MACHINE,
                        help=f"validation: the machine file predicting this host, a regular file of at most "
                             f"{files.size_text(files.MACHINE_FILE_BYTES)} (default {HOST_MACHINE})")
    parser.add_argument("--ablations", type=ablation_list, default=[a.name for a in ABLATIONS],
                        help="validation: the mechanisms turned off in turn, or none ("
                             + ",".join(a.name for a in ABLATIONS) + ")")
    parser.add_argument("--ablate-n", type=positive_list,
                        help="validation: the ablations' orders (the two middle ones)")
    parser.add_argument("--ablate-b", type=positive_list, help="validation: the ablations' block orders (every one)")
    parser.add_argument("--ablate-p", type=positive_list,
                        help="validation: the ablations' process counts (smallest, largest)")


def ablation_list(text):
    if text == "none":
        return []
    names = {a.name for a in ABLATIONS}
    for name in text.split(","):
        if name not in names:
            raise argparse.ArgumentTypeError(f"'{name}' is no ablation (one of {', '.join(sorted(names))}, or none)")
    return text.split(",")


def derive(args, parser):
    """The grid from --size (main by default) where no option names it; the
    ablations' subset must lie within it."""
    size = size_of(args, SIZE)
    scale = size.n / 2048
    args.valid_n = args.valid_n or sorted({max(round(n * scale), 1) for n in (512, 1000, 1024, 2048)})
    args.valid_b = args.valid_b or sorted({max(round(size.b * 16 / 96), 1), size.b})
    args.valid_p = args.valid_p or sorted({p for p in GRID_P if p <= size.p} | {min(size.p, max(GRID_P))})
    args.ablate_n = args.ablate_n or (args.valid_n[1:-1] if len(args.valid_n) > 3 else list(args.valid_n))
    args.ablate_b = args.ablate_b or list(args.valid_b)
    args.ablate_p = args.ablate_p or sorted({min(args.valid_p), max(args.valid_p)})
    for name in ("n", "b", "p"):
        outside = set(getattr(args, f"ablate_{name}")) - set(getattr(args, f"valid_{name}"))
        if outside:
            parser.error(f"--ablate-{name}: {','.join(map(str, sorted(outside)))} not in the grid's "
                         f"{','.join(map(str, getattr(args, f'valid_{name}')))}")


def points(ns, bs, ps):
    return [(n, b, p) for n in ns for b in bs for p in ps]


def run_name(key, n, b, p):
    return f"valid_{key}_n{n}_b{b}_p{p}"


@functools.lru_cache(maxsize=None)
def described(sim, image, sim_options):
    """The machine zavi-sim runs with sim_options, as its CSV describes it
    (every key but the options themselves), from a run of a 1 x 1 matrix."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "machine.csv")
        command = [os.path.abspath(sim), *sim_options, "--csv", path, os.path.abspath(image), "-n", "1", "-p", "1",
                   "-b", "1"]
        done = subprocess.run(command, capture_output=True, text=True, cwd=folder)
        if done.returncode != 0:
            raise Failure(f"the ablations' machines: {' '.join(command)} failed with status {done.returncode} "
                          f"(--ablations none runs without them):\n{done.stderr[-1500:]}")
        description, _ = read_sim_csv_whole(path)
    return tuple(sorted((key, value) for key, value in description.items() if key != "options"))


def variants(args):
    """[(key, title, zavi-sim's options or None)]: the machine first, then
    each ablation asked for; None where the variant is the machine itself."""
    # Absolute, as every path of the command list: a login elsewhere starts in its home folder.
    machine = ["--machine", os.path.abspath(args.valid_machine)]
    stem = os.path.splitext(os.path.basename(args.valid_machine))[0]
    result = [(stem, f"the {stem} machine", machine)]
    for ablation in (a for a in ABLATIONS if a.name in args.ablations):
        ablated = [*machine, "--without", ablation.name]
        same = described(args.sim, args.image, tuple(ablated)) == described(args.sim, args.image, tuple(machine))
        result.append((f"no-{ablation.name}", ablation.title, None if same else ablated))
    return result


def simulations(args):
    # zavi-sim reads the machine file: refused here, before every simulation would fail on it.
    try:
        files.check_input(args.valid_machine, files.MACHINE_FILE_BYTES, "a machine file")
    except OSError as error:
        raise Failure(f"--valid-machine {args.valid_machine}: {error.strerror}")
    except Failure as error:
        raise Failure(f"--valid-machine {error}")
    (key, _, machine), *ablations = variants(args)
    result = [Simulation(run_name(key, *pt), machine, *pt, ["-s"])
              for pt in points(args.valid_n, args.valid_b, args.valid_p)]
    for key, _, sim_options in ablations:
        if sim_options is not None:
            result += [Simulation(run_name(key, *pt), sim_options, *pt, ["-s"])
                       for pt in points(args.ablate_n, args.ablate_b, args.ablate_p)]
    return result


COLUMNS = ["machine", "figure", "n", "B", "P", "detail", "measured", "predicted", "error_percent"]


def table(args, runs):
    grid = points(args.valid_n, args.valid_b, args.valid_p)
    subset = points(args.ablate_n, args.ablate_b, args.ablate_p)
    measured = host.host_best("characterize", os.path.join(args.out, "validation-host"), args.lu, grid,
                              args.valid_rounds)
    (key, title, _), *ablations = variants(args)
    reports = {pt: runs[run_name(key, *pt)].report() for pt in grid}
    rows = figure_rows(key, grid, measured, reports)
    # The machine's own errors on the ablations' points, which each ablation's are read against.
    summaries = [(key, title, "the whole grid", error_summary(rows)),
                 (key, title, "the ablations' points", error_summary(figure_rows(key, subset, measured, reports)))]
    for ablation, ablation_title, sim_options in ablations:
        if sim_options is None:
            summaries.append((ablation, ablation_title, f"not run: {os.path.basename(args.valid_machine)} does not "
                              "turn it on, so the variant is the same machine", summaries[1][3]))
            continue
        ablated = figure_rows(ablation, subset, measured,
                              {pt: runs[run_name(ablation, *pt)].report() for pt in subset})
        rows += ablated
        summaries.append((ablation, ablation_title, "the ablations' points", error_summary(ablated)))
    write_errors(args, summaries)
    print_errors(summaries)
    return Table(COLUMNS, rows, [validation_pictures.validation(args, key, rows),
                                 validation_pictures.ablations(args, key, summaries)])


ERROR_COLUMNS = ["machine", "title", "points", "figure", "count", "mean_abs_error_percent", "worst_error_percent",
                 "worst_point"]


def write_errors(args, summaries):
    rows = []
    for machine, title, over, summary in summaries:
        for figure in FIGURES:
            count, mean, worst, row = summary.get(figure, (0, None, None, None))
            rows.append(dict(machine=machine, title=title, points=over, figure=figure, count=count,
                             mean_abs_error_percent="" if mean is None else f"{mean:.2f}",
                             worst_error_percent="" if worst is None else f"{worst:.2f}",
                             worst_point="" if row is None else point_text(row)))
    write_csv(os.path.join(args.out, "validation-errors.csv"), ERROR_COLUMNS, rows)


def print_errors(summaries):
    print("characterize: validation, predicted against measured (error in percent of measured):")
    for machine, title, over, summary in summaries:
        if over.startswith("not run"):
            print(f"  without {title}: {over}")
            continue
        print(f"  {'without ' if machine.startswith('no-') else ''}{title}, {over}:")
        for figure in FIGURES:
            if figure in summary:
                count, mean, worst, row = summary[figure]
                print(f"    {figure:8} {count:4} points: mean absolute error {mean:7.2f} %, worst {worst:+8.2f} % "
                      f"({point_text(row)})")
