#!/usr/bin/env python3
"""The core's fit on a predictor of the test's own (tools/zavi_tools/
core_fit.py, core_search.py, core_file.py): a model of blocks whose cycles
are rounded up as the simulator's are, with known figures, fitted back from
other starting values; the search deterministic, each candidate evaluated
once, the candidates simulated side by side; the machine file with the
fitted figures read back by Python's TOML reader, the base's every other
line kept; the objective and residuals on known answers."""
import math
import os
import sys
import tempfile
import threading
import tomllib
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from zavi_tools import core_fit  # noqa: E402
from zavi_tools.core_file import core_of, value_text, with_core  # noqa: E402
from zavi_tools.failure import Failure  # noqa: E402

HOST = os.path.join(ROOT, "sim", "machines", "host.toml")
with open(HOST) as f:
    SHIPPED = f.read()
# The base of the fits below: the shipped file in the whole cycles' form (its block-cycles line removed),
# so that a figure not fitted keeps the known answers' form.
HOST_TEXT = re.sub(r"(?m)^block-cycles = .*\n", "", SHIPPED)
with open(HOST, "rb") as f:
    HOST_CORE = tomllib.load(f)["core"]

# Blocks of (count, other instructions, adds, multiplies, divides): a case's
# time is the sum of count x the block's cycles, each the largest of one,
# other / width and each class's count times its cycles, rounded up (with
# block-cycles: its largest of block-cycles and the others, none rounded).
CASES = {
    "bmod/b96/ld1000/hot": [(1000, 12, 400, 400, 0), (50, 7, 0, 0, 0)],
    "bmod/b16/ld1000/hot": [(1000, 30, 4, 4, 0), (100, 9, 0, 0, 0)],
    "lu0/b16/ld1000/hot": [(100, 5, 1, 1, 1000), (500, 13, 2, 2, 0)],
    "daxpy/b32/ld1000/hot": [(300, 23, 1, 1, 0), (300, 3, 1000, 0, 0)],
    "daxpy/b64/ld1000/hot": [(300, 23, 1, 1, 0), (200, 3, 0, 1000, 0)],
    "bdiv/b32/ld1000/hot": [(2000, 3, 0, 0, 0), (100, 30, 8, 8, 0)],  # loops of one element a block
}


def model(keys, cases=CASES, mhz=3600):
    """{case: ns a call} of a core with [core]'s keys."""
    width = keys.get("width", 1)
    out = {}
    for case, blocks in cases.items():
        cycles = 0
        for count, other, adds, muls, divs in blocks:
            each = (other / width, adds * keys.get("fp-add-cycles", 0), muls * keys.get("fp-multiply-cycles", 0),
                    divs * keys.get("fp-divide-cycles", 0))
            if keys.get("block-cycles", 0) > 0:  # thousandths carried over: nothing rounded
                cycles += count * max(keys["block-cycles"], *each)
            else:
                cycles += count * max(1, *(math.ceil(v - 1e-9) for v in each))
        out[case] = math.floor(cycles + 1e-9) * 1000.0 / mhz
    return out


class Recorder:
    """predict for the fit: the model, every candidate and batch recorded."""

    def __init__(self, cases=CASES):
        self.cases, self.candidates, self.batches = cases, [], []

    def __call__(self, candidates):
        self.batches.append(len(candidates))
        self.candidates += [tuple(sorted(c.items())) for c in candidates]
        return [model(c, self.cases) for c in candidates]


class Fit(unittest.TestCase):
    def test_known_figures_come_back_from_other_starts(self):
        # (known [core] keys, the figures fitted, the start): on the coarse grid and between its points.
        table = [
            ({"width": 4, "fp-add-cycles": 0.5, "fp-multiply-cycles": 0.5, "fp-divide-cycles": 4},
             ("width", "fp-cycles", "fp-divide-cycles"), {"width": 16, "fp-cycles": 0.25, "fp-divide-cycles": 5}),
            ({"width": 5, "fp-add-cycles": 0.37, "fp-multiply-cycles": 0.37, "fp-divide-cycles": 3.25},
             ("width", "fp-cycles", "fp-divide-cycles"), {"width": 64, "fp-cycles": 2, "fp-divide-cycles": 0}),
            ({"width": 7, "fp-add-cycles": 0.113, "fp-multiply-cycles": 0.6, "fp-divide-cycles": 11.5},
             ("width", "fp-add-cycles", "fp-multiply-cycles", "fp-divide-cycles"),
             {"width": 1, "fp-add-cycles": 1, "fp-multiply-cycles": 0.125, "fp-divide-cycles": 5}),
            # Blocks in thousandths: the least a block takes binds the blocks of three other instructions.
            ({"width": 24, "fp-add-cycles": 0.25, "fp-multiply-cycles": 0.25, "fp-divide-cycles": 4,
              "block-cycles": 0.17}, core_fit.DEFAULT_FIGURES,
             {"width": 16, "fp-cycles": 0.25, "fp-divide-cycles": 5, "block-cycles": 1}),
        ]
        for known, names, start in table:
            with self.subTest(known=known):
                measured = model(known)
                result = core_fit.fit(measured, HOST_TEXT, names, Recorder(), start=start)
                self.assertEqual(result.keys, known)
                self.assertEqual(result.objective, 0)
                self.assertEqual(result.start, start)
                self.assertEqual(result.residuals, {case: 0 for case in CASES})
                self.assertEqual(result.predicted, measured)

    def test_a_plateau_gives_figures_of_the_same_times_and_every_value_to_a_thousandth(self):
        # Only the small blocks: every fp-cycles in (1/3, 1/2] gives the same times.
        cases = {"bmod/b16/ld1000/hot": CASES["bmod/b16/ld1000/hot"], "lu0/b16/ld1000/hot": CASES["lu0/b16/ld1000/hot"]}
        known = {"width": 5, "fp-add-cycles": 0.41, "fp-multiply-cycles": 0.41, "fp-divide-cycles": 2.5}
        measured = model(known, cases)
        recorder = Recorder(cases)
        result = core_fit.fit(measured, HOST_TEXT, ("width", "fp-cycles", "fp-divide-cycles"), recorder,
                              start={"width": 16, "fp-cycles": 0.25, "fp-divide-cycles": 5})
        self.assertEqual(result.objective, 0)
        self.assertEqual(model(result.keys, cases), measured)
        for point in recorder.candidates:
            for key, value in point:
                self.assertEqual(round(value, 3), value, point)
                self.assertLessEqual(value, 64)
                self.assertGreaterEqual(value, 0)

    def test_the_search_is_deterministic_and_evaluates_each_candidate_once(self):
        known = {"width": 3, "fp-add-cycles": 0.29, "fp-multiply-cycles": 0.29, "fp-divide-cycles": 7}
        runs = []
        for _ in range(2):
            recorder = Recorder()
            result = core_fit.fit(model(known), HOST_TEXT, core_fit.DEFAULT_FIGURES, recorder,
                                  start={"width": 16, "fp-cycles": 0.25, "fp-divide-cycles": 5, "block-cycles": 1})
            self.assertEqual(len(recorder.candidates), len(set(recorder.candidates)))
            self.assertEqual(result.evaluations, len(recorder.candidates))
            # The coarse grid's every point goes out at once, to be simulated side by side.
            self.assertEqual(recorder.batches[0], 7 ** len(core_fit.DEFAULT_FIGURES))
            runs.append((result.keys, recorder.candidates))
        self.assertEqual(runs[0], runs[1])

    def test_the_start_is_the_base_files_core(self):
        self.assertEqual(core_fit.start_of(SHIPPED, core_fit.DEFAULT_FIGURES),
                         {"width": HOST_CORE["width"], "fp-cycles": HOST_CORE["fp-add-cycles"],
                          "fp-divide-cycles": HOST_CORE["fp-divide-cycles"],
                          "block-cycles": HOST_CORE["block-cycles"]})
        self.assertEqual(core_fit.start_of(HOST_TEXT, ("block-cycles",)), {"block-cycles": 1})
        self.assertEqual(core_fit.start_of("[core]\nfp-add-cycles = 0.5\n", ("width", "fp-cycles")),
                         {"width": 1, "fp-cycles": 0.5})

    def test_objective_and_residuals_on_known_answers(self):
        measured = {"a": 100.0, "b": 100.0}
        self.assertAlmostEqual(core_fit.objective(measured, {"a": 200.0, "b": 50.0}), math.log(2), 12)
        self.assertAlmostEqual(core_fit.objective(measured, {"a": 110.0, "b": 100.0, "c": 1.0}),
                               math.log(1.1) / math.sqrt(2), 12)
        self.assertEqual(core_fit.residuals(measured, {"a": 200.0, "b": 50.0}), {"a": 100.0, "b": -50.0})
        with self.assertRaisesRegex(Failure, "the simulated suite lacks b"):
            core_fit.objective(measured, {"a": 1.0})

    def test_the_cases_fitted_are_the_hot_ones_at_ld_1000(self):
        measured = {name: 1.0 for name in (
            "bmod/b16/ld1000/hot", "bmod/b16/ld1024/hot", "bmod/b96/ld1000/stream", "daxpy/b32/ld1000/hot",
            "lines/s64/k4/load", "alias/d4096/store-load", "pages/k8/rmw", "reference/chain", "lu0/b64/ld1000/hot")}
        self.assertEqual(list(core_fit.fit_cases(measured)),
                         ["bmod/b16/ld1000/hot", "daxpy/b32/ld1000/hot", "lu0/b64/ld1000/hot"])

    def test_figure_lists(self):
        self.assertEqual(core_fit.figure_list("width,fp-cycles"), ["width", "fp-cycles"])
        for text, message in (("fp-cycles,fp-add-cycles", "sets a key twice"), ("width,window", "'window' is no")):
            with self.subTest(text=text):
                with self.assertRaisesRegex(Exception, message):
                    core_fit.figure_list(text)


class SideBySide(unittest.TestCase):
    def test_candidates_run_jobs_at_a_time_each_on_its_own_file(self):
        meet = threading.Barrier(2, timeout=30)  # two at once meet here; one at a time would break it
        seen = []

        def simulate(sim, image, machine, cases=None, scale=0.01, extra_args=()):
            with open(machine) as f:
                keys = core_of(f.read())
            seen.append((sim, image, cases, scale, keys["width"]))
            meet.wait()
            return {"w": float(keys["width"])}

        with tempfile.TemporaryDirectory() as folder:
            predict = core_fit.SuitePredictor(simulate, "SIM", "IMAGE", HOST_TEXT, folder, "CASES", 0.02, jobs=2)
            self.assertEqual(predict([{"width": 2}, {"width": 3}]), [{"w": 2.0}, {"w": 3.0}])
        self.assertEqual(sorted(seen), [("SIM", "IMAGE", "CASES", 0.02, 2), ("SIM", "IMAGE", "CASES", 0.02, 3)])


class MachineFile(unittest.TestCase):
    VALUES = {"width": 6, "fp-add-cycles": 0.375, "fp-multiply-cycles": 0.4, "fp-divide-cycles": 12.0}

    def test_the_fitted_keys_replace_the_bases_and_nothing_else_changes(self):
        no_core = HOST_TEXT[:HOST_TEXT.index("# The core: how fast")]
        bases = {
            "host.toml": HOST_TEXT,
            "no [core]": no_core,
            "[core] before another table, a key missing, a comment after a value":
                "processors = 2\n[core]\nwidth = 2 # two\nwindow = 8\n\n[l1]\nsize = 1024\nline = 64\nways = 2\n",
        }
        for name, base in bases.items():
            with self.subTest(base=name):
                text = with_core(base, self.VALUES, "fitted here\non 2027-01-02")
                self.assertTrue(text.startswith("# fitted here\n# on 2027-01-02\n"))
                derived, original = tomllib.loads(text), tomllib.loads(base)
                self.assertEqual(derived["core"], {**original.get("core", {}), **self.VALUES})
                self.assertEqual({k: v for k, v in derived.items() if k != "core"},
                                 {k: v for k, v in original.items() if k != "core"})
                # Every comment of the base is kept.
                comments = [line for line in base.splitlines() if line.lstrip().startswith("#")]
                self.assertEqual([line for line in text.splitlines()[2:] if line.lstrip().startswith("#")], comments)
        text = with_core(bases["[core] before another table, a key missing, a comment after a value"], self.VALUES)
        self.assertIn("width = 6 # two\n", text)
        self.assertIn("fp-divide-cycles = 12\n\n[l1]", text)

    def test_values_as_the_keys_take_them(self):
        for value, text in ((16, "16"), (16.0, "16"), (0.25, "0.25"), (0.001, "0.001"), (0, "0"), (12.5, "12.5")):
            with self.subTest(value=value):
                self.assertEqual(value_text(value), text)


if __name__ == "__main__":
    unittest.main()
