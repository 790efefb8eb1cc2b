"""tools/characterize's run of a list of studies: its command line (the
options every run has, then each study's), the build of what it runs, the
check of what it needs, one parallel run of every study's simulations, and
each study's CSV and pictures."""

import argparse
import os
import shutil
import subprocess
import sys
import textwrap

from . import files, gnuplot, project
from .failure import Failure
from .options import Parser, positive_int
from .parallel import Runner
from .simulations import order_longest_first
from .sizes import SIZES, size_named
from .studies.common import add_shared_options
from .tables import write_csv


def help_text(intro, studies, outro):
    """The --help description: intro, a line per study, the sizes they
    derive from, outro, then the studies' own notes."""
    entries = [f"  {s.NAME:<15}{s.SUMMARY.replace(chr(10), chr(10) + ' ' * 17)}" for s in studies]
    by_size = {}
    for study in studies:
        by_size.setdefault(study.SIZE, []).append(study.NAME)
    sizes = [f"{' and '.join(', '.join(names).rsplit(', ', 1))} from {name} (n = {SIZES[name].n}, B = {SIZES[name].b}, "
             f"P = {SIZES[name].p})" for name, names in by_size.items()]
    derived = textwrap.fill("Each study derives its problem from a named size (--size; tools/zavi_tools/sizes.py "
                            f"defines them): {', '.join(sizes)}, unless --size names one for all; an option of a "
                            "study (--ws-n ...) sets that figure alone.", 75, break_on_hyphens=False)
    notes = [s.NOTE for s in studies if getattr(s, "NOTE", None)]
    return "\n\n".join([intro, "\n".join(entries), derived, outro, *notes])


def options(prog, description, studies, argv):
    """The parsed command line: every study's options and the figures each
    derives from --size where they are not given."""
    by_name = {s.NAME: s for s in studies}
    defaults = [s.NAME for s in studies if s.DEFAULT]

    def study_list(text):
        names = text.split(",")
        for name in names:
            if name not in by_name:
                raise argparse.ArgumentTypeError(f"'{name}' is no study (one of {', '.join(by_name)})")
        return names

    parser = Parser(prog, description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--studies", type=study_list, default=defaults,
                        help=f"which studies, e.g. working-sets,bound (default {','.join(defaults)})")
    add_common_options(parser)
    add_shared_options(parser)
    for study in studies:
        study.add_options(parser)
    args = parser.parse_args(argv)
    for study in studies:
        study.derive(args, parser)
    args.studies = [by_name[name] for name in args.studies]
    return args


def add_common_options(parser):
    parser.add_argument("--out", help="output directory (default characterize-out)", default="characterize-out")
    parser.add_argument("--size", type=size_named, help="the problem size every study derives its defaults from: "
                        + ", ".join(f"{s.name} (-n {s.n} -b {s.b})" for s in SIZES.values()))
    parser.add_argument("--jobs", type=positive_int, default=None,
                        help="simulations side by side (default: every core here; with --sshloginfile each "
                             "machine's count in the file)")
    parser.add_argument("--sshloginfile", help="machines for GNU parallel to spread the simulations over (a "
                                               "regular file of at most 1 MiB)")
    parser.add_argument("--resume", action="store_true",
                        help="rerun only the simulations that failed or never ran in OUT (same options, "
                             "programs and ZAVI_* variables)")
    parser.add_argument("--traces", action="store_true",
                        help="keep each simulation's timeline beside its CSV (runs/NAME.json, zavi-sim --trace; "
                             "open one in Perfetto's UI or chrome://tracing, or draw it with tools/timeline)")
    parser.add_argument("--sim", default=project.SIM, help=f"zavi-sim (default {project.SIM})")
    parser.add_argument("--image", default=project.IMAGE, help=f"the image (default {project.IMAGE})")
    parser.add_argument("--lu", default=project.LU, help=f"the host's lu (default {project.LU})")
    parser.add_argument("--no-build", action="store_true",
                        help="neither install packages nor build: take the programs as they are")


def build(prog, args, host):
    """What the studies run, where a default path names it: zavi-sim and the
    host's lu (the default preset), the image lu-sim (the mips preset), and
    what a study's targets(args) names."""
    targets = {"default": (["zavi-sim"] if args.sim == project.SIM else [])
               + (["lu"] if host and args.lu == project.LU else []),
               "mips": ["lu-sim"] if args.image == project.IMAGE else []}
    for study in args.studies:
        for preset, names in getattr(study, "targets", lambda _: {})(args).items():
            targets.setdefault(preset, []).extend(names)
    project.build(targets, packages=["studies"], announce=prog)


def missing_tools(sim, image, lu=None):
    """Each missing tool or program, with how to get it."""
    missing = []
    if not gnuplot.available():
        missing.append("gnuplot, which draws the pictures (apt-get install gnuplot-nox)")
    parallel = shutil.which("parallel")
    if parallel is None:
        missing.append("GNU parallel, which runs the simulations (apt-get install parallel)")
    else:
        version = subprocess.run([parallel, "--version"], capture_output=True, text=True)
        if "GNU parallel" not in version.stdout:
            missing.append(f"GNU parallel: {parallel} is another program of that name (apt-get install parallel)")
    for path, what in ((sim, "the simulator zavi-sim"), (image, "the image lu-sim")):
        if not os.path.isfile(path):
            missing.append(f"{what} at {path} (without --no-build the tool builds it)")
    if lu is not None and not (os.path.isfile(lu) and os.access(lu, os.X_OK)):
        missing.append(f"the host's lu at {lu} (without --no-build the tool builds it)")
    return missing


def run_studies(prog, args):
    """Builds, runs every simulation of the studies at once, writes each
    study's CSV and pictures; a failure is one message and status 1."""
    short = os.path.basename(prog)
    studies = args.studies
    try:
        # Before anything is built: an output folder that cannot be one.
        if os.path.lexists(args.out) and not os.path.isdir(args.out):
            raise Failure(f"--out {args.out} is there and is not a folder")
        host = any(s.HOST for s in studies)
        if not args.no_build:
            build(short, args, host)
        missing = missing_tools(args.sim, args.image, args.lu if host else None)
        if missing:
            raise Failure("missing: " + "; ".join(missing))
        os.makedirs(args.out, exist_ok=True)
        simulations = order_longest_first([s for study in studies for s in study.simulations(args)])
        # Refused before the simulations run, not after: a study's own files
        # that are not regular ones (its other files are checked as written).
        for study in studies:
            for suffix in (".csv", ".png", ".dat"):
                files.check_output(os.path.join(args.out, study.NAME + suffix))
        runner = Runner(prog, args.out, args.sim, args.image, args.jobs, args.sshloginfile, args.resume,
                        args.traces)
        runner.check(simulations)
        side_by_side = args.jobs or ("each machine's count" if args.sshloginfile else project.cores())
        sys.stderr.write(f"{short}: {len(simulations)} simulations, {side_by_side} at a time (the command list: "
                         f"{runner.commands})\n")
        runs, outcome = runner.run(simulations)
        tables = [(study, study.table(args, runs)) for study in studies]
        for study, table in tables:
            write_csv(os.path.join(args.out, study.NAME + ".csv"), table.columns, table.rows)
        gnuplot.draw([picture for _, table in tables for picture in table.pictures], args.out)
        instructions = sum(int(run.totals()["instructions"]) for run in runs.values())
        print(f"{short}: {len(simulations)} simulations, {instructions / 1e9:.2f} G instructions; "
              + busy_text(outcome) + f"; written to {args.out}: "
              + ", ".join(f"{s.NAME}.csv {s.NAME}.png" for s in studies))
    except (Failure, OSError) as failure:
        sys.stderr.write(f"{short}: {failure}\n")
        return 1
    return 0


def busy_text(outcome):
    """How well the simulations filled the cores: their summed time over the
    wall time times the jobs side by side, and the longest one."""
    if not outcome.runtimes:
        return f"nothing left to run ({outcome.wall:.1f} s)"
    longest = max(outcome.runtimes, key=outcome.runtimes.get)
    text = (f"{len(outcome.runtimes)} ran in {outcome.wall:.1f} s, the longest {longest} "
            f"{outcome.runtimes[longest]:.1f} s ({outcome.runtimes[longest] / outcome.wall:.2f} of the wall time)")
    if outcome.jobs:
        busy = sum(outcome.runtimes.values()) / (outcome.wall * outcome.jobs)
        text += f", {busy:.2f} of {outcome.jobs} cores busy"
    return text
