"""The core's issue figures ([core] of a machine file) fitted to the kernel
suite's measured times, never to lu's: each candidate is written into a
copy of a base machine file (core_file.py), the suite's image simulated on
it (kernel_suite.simulate), candidates side by side, and the search
(core_search.py) keeps the figures whose simulated times lie closest to
the measured ones.

The cases fitted (FIT_CASES): the hot ones of every kernel and block order
at ld 1000. Hot, because their blocks stay in the L1 and L2, so their
times are the core's and not the memory's (the stream cases measure the
prefetchers and the bandwidth, which a fit of the core would absorb
wrongly). ld 1000, because its columns lie 8000 bytes apart; at 512, 1024
and 2048 they lie a multiple of 4 KiB apart, where the columns of a block
fall into a few sets of the L1 and the host pays its conflicts (the
suite's lines/ and pages/ patterns: a write-back and a fill per line, one
after another), which the machine's own mechanisms model and the fit must
not fold into the issue rates.

The figures (FIGURES), and why each:
  width             the image's integer instructions (addresses, loop
                    counts, branches) a cycle: what bounds the short
                    columns of B = 16, where the floating point does not
  fp-cycles         fp-add-cycles and fp-multiply-cycles tied: every kernel
                    issues a multiply and a subtract per element, so a
                    block's cycles take the larger of the two and the
                    suite cannot tell them apart (the default)
  fp-add-cycles,    the two apart, for a suite that could; the smaller is
  fp-multiply-cycles then bounded only from above
  fp-divide-cycles  lu0 and bdiv divide once per element of a column's
                    pivot row: B^2 divides beside B^3 products, which the
                    small blocks feel
  block-cycles      the least a block takes, in thousandths carried over:
                    the image's B = 32 kernels are loops of one element a
                    block (the compiler's choice for that instance), where
                    the host runs a vector instruction for eight elements,
                    so a whole cycle a block would bound them five times
                    above the host
The window, the miss slots and the store queue stay the base file's (the
published microarchitecture): a hot case never waits for the memory, so
the suite says nothing of them.

The objective is the root mean square of ln(predicted / measured) over the
cases: a time twice too long and one half too short weigh the same, and
every case counts alike whatever its length."""

import argparse
import dataclasses
import math
import os
import re
import tempfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

from . import files, kernel_suite
from .core_file import core_of, value_text, with_core
from .core_search import Figure, search
from .failure import Failure

FIT_CASES = r"^(bmod|bmodd|bdiv|lu0|daxpy)/b[0-9]+/ld1000/hot$"


@dataclass(frozen=True)
class Choice:
    figure: Figure
    keys: tuple   # the [core] keys the figure sets


# The ranges lie within the keys' (width 1 to 64, cycles 0 to 1000 to a
# thousandth): a figure beyond 8 cycles a product is no core of this century.
# Seven values a figure: the coarse grid over four figures is 2401 machines.
COARSE_CYCLES = (0, 0.125, 0.25, 0.5, 1, 2, 4)
FIGURES = {
    "width": Choice(Figure("width", 1, 64, (1, 2, 4, 8, 16, 32, 64), 1), ("width",)),
    "fp-cycles": Choice(Figure("fp-cycles", 0, 8, COARSE_CYCLES, 0.001),
                        ("fp-add-cycles", "fp-multiply-cycles")),
    "fp-add-cycles": Choice(Figure("fp-add-cycles", 0, 8, COARSE_CYCLES, 0.001),
                            ("fp-add-cycles",)),
    "fp-multiply-cycles": Choice(Figure("fp-multiply-cycles", 0, 8, COARSE_CYCLES, 0.001),
                                 ("fp-multiply-cycles",)),
    "fp-divide-cycles": Choice(Figure("fp-divide-cycles", 0, 64, (0, 1, 2, 4, 8, 16, 32), 0.001),
                               ("fp-divide-cycles",)),
    # Above 0 only: 0 is the whole cycles' form, not a figure of this one.
    "block-cycles": Choice(Figure("block-cycles", 0.001, 2, (0.05, 0.1, 0.15, 0.2, 0.3, 0.5, 1), 0.001),
                           ("block-cycles",)),
}
DEFAULT_FIGURES = ("width", "fp-cycles", "fp-divide-cycles", "block-cycles")
# What a key is when [core] leaves it out (docs/machine-files.md); a block's least, one cycle (its whole
# cycles' form).
KEY_DEFAULTS = {"width": 1, "fp-add-cycles": 0, "fp-multiply-cycles": 0, "fp-divide-cycles": 0, "block-cycles": 1}


def figure_list(text):
    """argparse's type of a list of figures to fit."""
    names = text.split(",")
    for name in names:
        if name not in FIGURES:
            raise argparse.ArgumentTypeError(f"'{name}' is no figure of the core's fit (one of {', '.join(FIGURES)})")
    keys = [key for name in names for key in FIGURES[name].keys]
    if len(set(keys)) != len(keys):
        raise argparse.ArgumentTypeError(f"'{text}' sets a key twice (fp-cycles is fp-add-cycles and "
                                         "fp-multiply-cycles tied)")
    return names


def fit_cases(measured, pattern=FIT_CASES):
    """The measured cases the fit takes, in their order."""
    return {case: ns for case, ns in measured.items() if re.search(pattern, case)}


def objective(measured, predicted):
    """The root mean square of ln(predicted / measured) over measured's cases."""
    missing = sorted(set(measured) - set(predicted))
    if missing:
        raise Failure(f"the simulated suite lacks {', '.join(missing[:5])}{' ...' if len(missing) > 5 else ''}")
    logs = [math.log(max(predicted[c], 1e-9) / measured[c]) for c in measured]
    return math.sqrt(sum(v * v for v in logs) / len(logs))


def residuals(measured, predicted):
    """{case: (predicted - measured) in percent of measured}."""
    return {c: 100.0 * (predicted[c] - measured[c]) / measured[c] for c in measured}


def keys_of(point):
    """[core]'s keys that a point of figures sets."""
    return {key: value for name, value in point.items() for key in FIGURES[name].keys}


def start_of(base_text, names):
    """Each figure's start: the base file's value (a tied pair the larger of its two)."""
    core = core_of(base_text)
    return {name: max(core.get(key, KEY_DEFAULTS[key]) for key in FIGURES[name].keys) for name in names}


@dataclass
class Fit:
    figures: dict      # figure name -> fitted value
    keys: dict         # [core] key -> fitted value
    start: dict        # figure name -> the value the search started from
    objective: float   # the root mean square of ln(predicted / measured)
    measured: dict     # case -> ns a call, the cases fitted
    predicted: dict    # case -> ns a call on the fitted machine
    residuals: dict    # case -> percent
    evaluations: int   # machines simulated

    def objective_percent(self):
        """The objective as a typical error: exp(rms) - 1, in percent."""
        return 100.0 * math.expm1(self.objective)


def fit(measured, base_text, names, predict, start=None, grids=None, starts=3, log=None):
    """Fit: the figures names of [core] that make predict's times closest to
    measured {case: ns}. predict takes a list of {key: value} ([core]'s keys
    of the candidates) and returns each candidate's {case: ns}. grids
    {name: values} replaces a figure's coarse grid; starts: how many of its
    best points the finer steps start from (and from start)."""
    if not measured:
        raise Failure("the core's fit has no measured case to fit")
    if any(ns <= 0 for ns in measured.values()):
        raise Failure("the core's fit: a measured case of no time")
    start = start or start_of(base_text, names)
    times = {}

    def evaluate(points):
        predicted = predict([keys_of(p) for p in points])
        values = []
        for point, prediction in zip(points, predicted):
            times[tuple(sorted(point.items()))] = prediction
            values.append(objective(measured, prediction))
        if log:
            best = min(range(len(values)), key=values.__getitem__)
            log(f"core fit: {len(points)} candidates, the best {describe(points[best])}: "
                f"{100.0 * math.expm1(values[best]):.2f} %")
        return values

    figures = [dataclasses.replace(FIGURES[n].figure, grid=tuple(sorted(grids[n]))) if n in (grids or {})
               else FIGURES[n].figure for n in names]
    outcome = search(evaluate, figures, start, starts=starts)
    predicted = times[tuple(sorted(outcome.point.items()))]
    return Fit(outcome.point, keys_of(outcome.point), start, outcome.objective, dict(measured),
               {c: predicted[c] for c in measured}, residuals(measured, predicted), outcome.evaluations)


def describe(point):
    return ", ".join(f"{name} {value_text(value)}" for name, value in point.items())


class SuitePredictor:
    """predict for fit(): each candidate written into a copy of the base
    machine file in folder, the suite's image simulated on it, jobs at a
    time. simulate is kernel_suite.simulate's interface."""

    def __init__(self, simulate, sim, image, base_text, folder, cases=None, scale=0.01, jobs=1):
        self.simulate, self.sim, self.image, self.base_text = simulate, sim, image, base_text
        self.folder, self.cases, self.scale, self.jobs = folder, cases, scale, max(jobs, 1)
        self.count = 0

    def machine(self, keys):
        self.count += 1
        path = os.path.join(self.folder, f"candidate-{self.count}.toml")
        files.write_text(path, with_core(self.base_text, keys, "a candidate of the core's fit"))
        return path

    def __call__(self, candidates):
        paths = [self.machine(keys) for keys in candidates]
        with ThreadPoolExecutor(max_workers=self.jobs) as pool:
            runs = [pool.submit(self.simulate, self.sim, self.image, path, cases=self.cases, scale=self.scale)
                    for path in paths]
            return [run.result() for run in runs]


def fit_suite(measured, sim, image, base_text, names, cases=None, scale=0.01, jobs=1, simulate=None, grids=None,
              starts=3, log=None):
    """fit() of measured's cases on the suite's image simulated by sim, each
    candidate a copy of base_text with its figures."""
    simulate = simulate or kernel_suite.simulate
    with tempfile.TemporaryDirectory(prefix="core-fit-") as folder:
        predictor = SuitePredictor(simulate, sim, image, base_text, folder, cases, scale, jobs)
        return fit(measured, base_text, names, predictor, grids=grids, starts=starts, log=log)
