"""The validation study's sitting on this host, when it fits the core: the
kernel suite measured natively, the grid's lu rounds, the suite again (its
reference loop at the start and at the end says how far the machine moved
meanwhile), then the core's figures fitted to the suite's best times
(core_fit.py) and written into the run's own machine file, the base file
with its [core] figures replaced and a comment of the date and origin.

Everything the sitting found is kept in OUT/validation-sitting.json, so
that --resume predicts with the same machine file against the same
measurements instead of a new sitting's."""

import datetime
import hashlib
import json
import math
import os
import sys

from .. import core_fit, files, host, kernel_suite
from ..core_file import value_text, with_core
from ..failure import Failure
from ..tables import write_csv

SITTING = "validation-sitting.json"
MACHINE = "validation-host.toml"
FIT_CSV = "validation-fit.csv"
FIT_COLUMNS = ["case", "kernel", "b", "ld", "mode", "measured_ns", "predicted_ns", "error_percent"]


def _log(text):
    sys.stderr.write(f"characterize: {text}\n")
    sys.stderr.flush()


def _digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def measure(args, grid, base_text):
    """The sitting: the suite, lu's rounds over grid, the suite again; then
    the fit and the machine file. Returns the sitting as kept in its file."""
    halves = (args.valid_suite_rounds + 1) // 2, max(args.valid_suite_rounds // 2, 1)
    _log(f"the kernel suite before lu's rounds: {halves[0]} rounds of {args.valid_suite}")
    before = kernel_suite.measure_native(args.valid_suite, halves[0], cases=args.valid_fit_cases,
                                         scale=args.valid_suite_scale, log=_log)
    lu = host.host_best("characterize", os.path.join(args.out, "validation-host"), args.lu, grid, args.valid_rounds)
    _log(f"the kernel suite after lu's rounds: {halves[1]} rounds")
    after = kernel_suite.measure_native(args.valid_suite, halves[1], cases=args.valid_fit_cases,
                                        scale=args.valid_suite_scale, log=_log)
    best = {case: min(ns for ns in (before.best.get(case), after.best.get(case)) if ns is not None)
            for case in {**before.best, **after.best}}
    start, end = before.reference_start, after.reference_end
    moved = abs(end / start - 1) if start else 0.0
    measured = core_fit.fit_cases(dict(sorted(best.items())), args.valid_fit_cases)
    if not measured:
        raise Failure(f"the kernel suite measured no case of --valid-fit-cases {args.valid_fit_cases}")
    _log(f"the core's fit: {', '.join(args.valid_fit_figures)} over {len(measured)} cases, on {args.valid_suite_image}")
    fit = core_fit.fit_suite(measured, args.sim, args.valid_suite_image, base_text, args.valid_fit_figures,
                             cases=args.valid_fit_cases, scale=args.valid_suite_sim_scale, jobs=args.valid_fit_jobs,
                             simulate=kernel_suite.simulate, log=_log)
    date = datetime.date.today().isoformat()
    text = with_core(base_text, fit.keys, comment(args, date, fit, moved, len(measured)))
    files.write_text(os.path.join(args.out, MACHINE), text)
    sitting = dict(date=date, base=os.path.abspath(args.valid_machine), machine_sha256=_digest(text),
                   lu=[[n, b, p, report] for (n, b, p), report in lu.items()],
                   suite=best, reference_start=start, reference_end=end, moved=moved,
                   moved_notes=[note for note in (before.moved_note, after.moved_note) if note],
                   figures=fit.figures, start=fit.start, keys=fit.keys, objective=fit.objective,
                   evaluations=fit.evaluations, measured=fit.measured, predicted=fit.predicted)
    files.write_text(os.path.join(args.out, SITTING), json.dumps(sitting, indent=1) + "\n")
    return sitting


def comment(args, date, fit, moved, cases):
    figures = ", ".join(f"{key} = {value_text(value)}" for key, value in fit.keys.items())
    return (f"The base machine {os.path.basename(args.valid_machine)} with its core's figures fitted on {date}\n"
            f"by tools/characterize --studies validation to the kernel suite measured on this host\n"
            f"in the sitting of the study's lu rounds ({cases} cases of {args.valid_fit_cases},\n"
            f"the sitting moved {100 * moved:.1f} %): {figures}; the typical error left\n"
            f"{fit.objective_percent():.2f} %. The rest is the base file's, below.\n")


def load(args):
    """The kept sitting, for --resume: its machine file must be as written."""
    path = os.path.join(args.out, SITTING)
    try:
        sitting = json.loads(files.read_text(path, files.RESULT_BYTES, "the study's sitting"))
        text = files.read_text(os.path.join(args.out, MACHINE), files.MACHINE_FILE_BYTES, "a machine file")
    except OSError as error:
        raise Failure(f"--resume: {error.filename}: {error.strerror} (the sitting the kept results were predicted "
                      "from); run without --resume")
    if _digest(text) != sitting.get("machine_sha256"):
        raise Failure(f"--resume: {os.path.join(args.out, MACHINE)} is not the machine file the sitting wrote; run "
                      "without --resume")
    return sitting


def lu_best(sitting):
    """{(n, B, P): lu's report} of the sitting's rounds."""
    return {(n, b, p): report for n, b, p, report in sitting["lu"]}


def write_fit(args, sitting):
    """OUT/validation-fit.csv, each case's times and residual, the figures
    and the objective in its comment lines; the same printed."""
    rows = kernel_suite.join(sitting["measured"], sitting["predicted"])
    figures = ", ".join(f"{name} {value_text(sitting['start'][name])} -> {value_text(value)}"
                        for name, value in sitting["figures"].items())
    typical = 100.0 * math.expm1(sitting["objective"])
    notes = "".join(f"# {note}\n" for note in sitting["moved_notes"])
    preamble = (f"# the core fitted on {sitting['date']} to the kernel suite of this sitting: {figures}\n"
                f"# objective (root mean square of ln(predicted / measured)) {sitting['objective']:.6f}, "
                f"typically {typical:.2f} %; {sitting['evaluations']} machines simulated\n"
                f"# the sitting moved {100 * sitting['moved']:.2f} % (reference/chain {sitting['reference_start']:.3f} "
                f"ns a call at the start, {sitting['reference_end']:.3f} at the end)\n" + notes)
    write_csv(os.path.join(args.out, FIT_CSV), FIT_COLUMNS, [{c: _cell(row[c]) for c in FIT_COLUMNS} for row in rows],
              preamble)
    print(f"characterize: validation, the core fitted to the kernel suite ({os.path.join(args.out, MACHINE)}):")
    print(f"  {figures}; typical error {typical:.2f} %, {sitting['evaluations']} machines simulated")
    print(f"  the sitting moved {100 * sitting['moved']:.2f} % (reference/chain at its start and end)")
    for note in sitting["moved_notes"]:
        print(f"  {note}")
    print(f"  {'case':28} {'measured ns':>12} {'predicted ns':>12} {'error':>9}")
    for row in rows:
        print(f"  {row['case']:28} {float(row['measured_ns']):12.2f} {float(row['predicted_ns']):12.2f} "
              f"{float(row['error_percent']):+8.2f} %")


def _cell(value):
    return f"{value:.4f}" if isinstance(value, float) else value
