"""tools/characterize's validation study: how well the host machine of
zavi-sim predicts this host. First the sitting on this host, before any
simulation (validation_sitting.py): the kernel suite (kernel-bench) natively,
lu's rounds over the grid (every point in turn, round after round, the
fastest run of each point kept), the suite again; the core's issue figures
fitted to the suite's best times (core_fit.py: its image simulated on
copies of the machine file, never lu) and written with the rest of the
machine file (sim/machines/host.toml) into OUT/validation-host.toml, which
predicts lu-sim over the same grid. The host moves by up to twice between
hours, so the fit is only good for the sitting it was taken in; the
shipped file is not rewritten. With --valid-no-fit the machine file
predicts as it is, and lu's rounds run after the simulations. Each figure
is compared, predicted against measured, with its error (predicted -
measured, in percent of measured):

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
{1/4, 1000/2048, 1/2, 1} of its n, B in {1/6, 1/3, 2/3, 1} of its B (16,
32, 64 and 96 of main), P in 1, 2, 4, 8, 15 up to its P. The ablations take the two middle
orders (1000 and 1024), every B and the smallest and largest P."""

import argparse
import functools
import os
import re
import subprocess
import tempfile
from dataclasses import dataclass

from .. import core_fit, files, host, kernel_suite, project
from ..failure import Failure
from ..options import positive_float, positive_int, positive_list
from ..sim_csv import read_sim_csv_whole
from ..simulations import Simulation
from ..tables import write_csv
from . import Table, validation_pictures, validation_sitting
from .common import size_of
from .validation_figures import FIGURES, error_summary, figure_rows, point_text

NAME = "validation"
SIZE = "main"
DEFAULT = False
HOST = True
SUMMARY = """(not among the default studies) the host machine's
predictions against this host's measurements over a grid
of n, B and P, its core first fitted to the kernel suite
measured in the same sitting: times, speedups, time
ratios and lu's phases, each with its error, then the
same with each of the machine's mechanisms turned off in
turn (ablations);
tools/zavi_tools/studies/validation.py says what it
compares, and how long the full study takes is below"""
NOTE = """The validation study begins with its sitting on this host, nothing
else of the study running: the kernel suite (--valid-suite-rounds, half
before and half after lu's rounds; its reference loop at the start and the
end says how far the machine moved, OUT/validation-fit.csv records it), lu's
--valid-rounds over the grid, then the core's fit: --valid-fit-figures
(width, fp-cycles: the adds' and the multiplies' tied, fp-divide-cycles,
block-cycles) fitted to the suite's hot cases at ld 1000 (--valid-fit-cases),
a coarse grid of every figure at once (2401 machines) and finer steps from its best
points, each machine one simulation of the suite's image at
--valid-suite-sim-scale, as many side by side as --jobs. The fitted figures
go into OUT/validation-host.toml (the base file, --valid-machine, with its
[core] figures replaced and a comment of the date and origin), which then
predicts the grid; the fit's cases, their residuals and its objective go to
OUT/validation-fit.csv and are printed. --resume keeps the sitting
(OUT/validation-sitting.json) and its machine file. --valid-no-fit skips
the suite and the fit: the grid is predicted on --valid-machine as it is.
Measured here on a machine shared with other work (8 at a time): the
fit's 20 cases, 510 machines of 1.7 s each, in about 2.5 minutes; the
suite's four native rounds take well under a second.

The study in full (--studies validation, no --size): 80 simulations of the
grid and 80 of the ablations (sixteen points for each of the five
mechanisms; none for a mechanism the machine file does not turn on). The
timings below are of the grid of B = 16 and 96 alone, 40 points and 40
ablations. Measured here, 5 at a time on a machine loaded by other work: the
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
# The grid's block orders, of main's 96.
GRID_B = (16, 32, 64, 96)
SUITE, _, SUITE_IMAGE = kernel_suite.default_binaries()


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
    Ablation("set-conflicts", "the L1 sets' conflicts (refetch-stores = false, set-misses = 0)"),
    Ablation("scattered-pages", "scattered pages (scattered-pages = false)"),
)


def add_options(parser):
    parser.add_argument("--valid-n", type=positive_list,
                        help="validation: matrix orders (of the size's n: 512,1000,1024,2048)")
    parser.add_argument("--valid-b", type=positive_list, help="validation: block orders (16,32,64,96)")
    parser.add_argument("--valid-p", type=positive_list, help="validation: process counts (1,2,4,8,15)")
    parser.add_argument("--valid-rounds", type=positive_int, default=5,
                        help="validation: interleaved rounds of the host's runs, the best of each point kept (5)")
    parser.add_argument("--valid-machine", default=HOST_MACHINE,
                        help=f"validation: the machine file predicting this host (its core fitted in the sitting "
                             f"unless --valid-no-fit), a regular file of at most "
                             f"{files.size_text(files.MACHINE_FILE_BYTES)} (default {HOST_MACHINE})")
    parser.add_argument("--valid-no-fit", action="store_true",
                        help="validation: predict with --valid-machine as it is, its core not fitted to the kernel "
                             "suite (the host's lu then runs after the simulations)")
    parser.add_argument("--valid-suite", default=SUITE, help=f"validation: the native kernel suite (default {SUITE})")
    parser.add_argument("--valid-suite-image", default=SUITE_IMAGE,
                        help=f"validation: the kernel suite's image, simulated for the fit (default {SUITE_IMAGE})")
    parser.add_argument("--valid-suite-rounds", type=positive_int, default=4,
                        help="validation: rounds of the native suite, half before lu's rounds and half after, the "
                             "best of each case kept (4; at least one on each side)")
    parser.add_argument("--valid-suite-scale", type=positive_float, default=1.0,
                        help="validation: the native suite's scale, kernel-bench -s (1)")
    parser.add_argument("--valid-suite-sim-scale", type=positive_float, default=0.01,
                        help="validation: the simulated suite's scale (0.01)")
    parser.add_argument("--valid-fit-figures", type=core_fit.figure_list, default=list(core_fit.DEFAULT_FIGURES),
                        help="validation: the core's figures fitted (" + ",".join(core_fit.DEFAULT_FIGURES)
                             + "; or fp-add-cycles,fp-multiply-cycles apart)")
    parser.add_argument("--valid-fit-cases", default=core_fit.FIT_CASES,
                        help=f"validation: the suite's cases fitted, a regular expression ({core_fit.FIT_CASES})")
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
    args.valid_b = args.valid_b or sorted({max(round(size.b * b / 96), 1) for b in GRID_B})
    args.valid_p = args.valid_p or sorted({p for p in GRID_P if p <= size.p} | {min(size.p, max(GRID_P))})
    args.ablate_n = args.ablate_n or (args.valid_n[1:-1] if len(args.valid_n) > 3 else list(args.valid_n))
    args.ablate_b = args.ablate_b or list(args.valid_b)
    args.ablate_p = args.ablate_p or sorted({min(args.valid_p), max(args.valid_p)})
    args.valid_fit_jobs = args.jobs or project.cores()
    try:
        re.compile(args.valid_fit_cases)
    except re.error as error:
        parser.error(f"--valid-fit-cases: {error}")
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
    machine = ["--machine", os.path.abspath(predicting(args))]
    stem = os.path.splitext(os.path.basename(args.valid_machine))[0]
    title = f"the {stem} machine" + ("" if args.valid_no_fit else ", its core fitted in this sitting")
    result = [(stem, title, machine)]
    for ablation in (a for a in ABLATIONS if a.name in args.ablations):
        ablated = [*machine, "--without", ablation.name]
        same = described(args.sim, args.image, tuple(ablated)) == described(args.sim, args.image, tuple(machine))
        result.append((f"no-{ablation.name}", ablation.title, None if same else ablated))
    return result


def predicting(args):
    """The machine file the grid is predicted on: the run's own, with the
    fitted core, or --valid-machine as it is."""
    return args.valid_machine if args.valid_no_fit else os.path.join(args.out, validation_sitting.MACHINE)


def targets(args):
    """What the fit runs, where a default path names it."""
    if args.valid_no_fit:
        return {}
    return {"default": ["kernel-bench"] if args.valid_suite == SUITE else [],
            "mips": ["kernel-bench-sim"] if args.valid_suite_image == SUITE_IMAGE else []}


def sitting(args):
    """The fit's sitting on this host, before any simulation runs (which would
    disturb it): measured now, or on --resume the kept one."""
    if args.resume:
        kept = validation_sitting.load(args)
    else:
        for path, what in ((args.valid_suite, "--valid-suite"), (args.valid_suite_image, "--valid-suite-image")):
            if not os.path.isfile(path):
                raise Failure(f"{what} {path}: no such program (without --no-build the tool builds it; "
                              "--valid-no-fit predicts without the fit)")
        base = files.read_text(args.valid_machine, files.MACHINE_FILE_BYTES, "a machine file")
        kept = validation_sitting.measure(args, points(args.valid_n, args.valid_b, args.valid_p), base)
    validation_sitting.write_fit(args, kept)
    return kept


def simulations(args):
    # zavi-sim reads the machine file: refused here, before every simulation would fail on it.
    try:
        files.check_input(args.valid_machine, files.MACHINE_FILE_BYTES, "a machine file")
    except OSError as error:
        raise Failure(f"--valid-machine {args.valid_machine}: {error.strerror}")
    except Failure as error:
        raise Failure(f"--valid-machine {error}")
    args.valid_sitting = None if args.valid_no_fit else sitting(args)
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
    if args.valid_sitting is None:
        measured = host.host_best("characterize", os.path.join(args.out, "validation-host"), args.lu, grid,
                                  args.valid_rounds)
    else:
        measured = validation_sitting.lu_best(args.valid_sitting)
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
