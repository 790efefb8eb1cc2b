#!/usr/bin/env python3
"""The validation study's sitting and fit (tools/zavi_tools/studies/
validation_sitting.py), in process, at the tiny size: kernel_suite's native
sitting and simulated run patched with a model of blocks with known core
figures, measured before and after lu's rounds, the known
figures fitted back and written into OUT/validation-host.toml (the base
file's every other value kept, read by the real zavi-sim, which predicts
the grid on it), the fit's cases and residuals in validation-fit.csv (read
with Python's csv module) and printed; --resume keeping the sitting and
refusing a machine file changed since; --valid-no-fit measuring no suite
and predicting on the base file; the grid's default block orders."""
import contextlib
import csv
import io
import os
import re
import sys
import tempfile
import tomllib
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from core_fit_test import CASES, model  # noqa: E402
from zavi_tools import driver, kernel_suite  # noqa: E402
from zavi_tools.studies import validation  # noqa: E402

SIM = os.environ["ZAVI_SIM"]
HOST = os.path.join(ROOT, "sim", "machines", "host.toml")
KNOWN = {"width": 5, "fp-add-cycles": 0.37, "fp-multiply-cycles": 0.37, "fp-divide-cycles": 3.25, "block-cycles": 1}
# What the fit says it changed: each figure from the shipped file's to the known one.
with open(HOST, "rb") as f:
    _core = tomllib.load(f)["core"]
CHANGES = (f"width {_core['width']} -> 5, fp-cycles {_core['fp-add-cycles']} -> 0.37, "
           f"fp-divide-cycles {_core['fp-divide-cycles']} -> 3.25, block-cycles {_core['block-cycles']} -> 1")
# The reference loop's ns a call at the start of each measurement and at its end.
REFERENCE = {1: (2.0, 2.1), 2: (2.2, 2.5)}


class FakeSuite:
    """kernel_suite's measure_native and simulate over the model: natively
    the known figures' times, simulated the times of the machine file's
    [core]."""

    def __init__(self, out):
        self.out, self.native, self.simulated = out, [], []

    def measure_native(self, binary, rounds, cases=None, scale=1.0, pin=None, log=print):
        lu_done = os.path.exists(os.path.join(self.out, "validation-host", "runs.csv"))
        self.native.append((binary, rounds, cases, scale, lu_done))
        start, end = REFERENCE[len(self.native)]
        # Cases the fit must leave out come with the ones it takes.
        times = {**model(KNOWN), "bmod/b16/ld1024/hot": 99999.0, "bmod/b16/ld1000/stream": 5.0}
        # The second measurement a little slower: the fit takes each case's best.
        slower = 1.0 if len(self.native) == 1 else 1.25
        best = {case: ns * slower for case, ns in times.items() if re.search(cases, case)}
        return kernel_suite.NativeSitting(best, start, end, *kernel_suite.moved_note(start, end))

    def simulate(self, sim, image, machine, cases=None, scale=0.01, extra_args=()):
        with open(machine, "rb") as f:
            keys = tomllib.load(f).get("core", {})
        self.simulated.append((sim, image, cases, scale))
        return {case: ns for case, ns in model(keys).items() if re.search(cases, case)}


def read_csv(path):
    with open(path, newline="") as f:
        lines = f.read().splitlines(keepends=True)
    return [line for line in lines if line.startswith("#")], list(csv.DictReader(
        line for line in lines if not line.startswith("#")))


class Sitting(unittest.TestCase):
    def study(self, out, *extra, suite=True):
        """tools/characterize --studies validation in this process: (status, stdout, stderr, the fake suite)."""
        fake = FakeSuite(out)
        programs = os.path.join(out, "programs")
        os.makedirs(programs, exist_ok=True)
        for name in ("kernel-bench", "kernel-bench-sim"):
            with open(os.path.join(programs, name), "w") as f:
                f.write("never run: the fake suite stands for it\n")
        argv = ["--studies", "validation", "--size", "tiny", "--valid-b", "1,8", "--valid-n", "16,32",
                "--valid-rounds", "1", "--ablations", "none", "--jobs", "2", "--out", out, "--sim", SIM,
                "--image", os.environ["LU_SIM_IMAGE"], "--lu", os.environ["LU_PROGRAM"], "--no-build",
                "--valid-suite", os.path.join(programs, "kernel-bench"),
                "--valid-suite-image", os.path.join(programs, "kernel-bench-sim"), *extra]
        stdout, stderr = io.StringIO(), io.StringIO()
        with mock.patch.object(kernel_suite, "measure_native", fake.measure_native), \
                mock.patch.object(kernel_suite, "simulate", fake.simulate), \
                contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
            args = driver.options("characterize", "", (validation,), argv)
            status = driver.run_studies("characterize", args)
        return status, stdout.getvalue(), stderr.getvalue(), fake

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.tmp.name, "out")
        cls.first = cls.study(cls, cls.out, "--valid-suite-rounds", "3", "--valid-suite-scale", "0.5",
                              "--valid-suite-sim-scale", "0.02")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_suite_is_measured_before_and_after_lus_rounds_and_the_known_figures_come_back(self):
        status, stdout, stderr, fake = self.first
        self.assertEqual(status, 0, stderr)
        suite = os.path.join(self.out, "programs", "kernel-bench")
        image = os.path.join(self.out, "programs", "kernel-bench-sim")
        pattern = r"^(bmod|bmodd|bdiv|lu0|daxpy)/b[0-9]+/ld1000/hot$"
        # Three rounds: two before lu's, one after.
        self.assertEqual(fake.native, [(suite, 2, pattern, 0.5, False), (suite, 1, pattern, 0.5, True)])
        self.assertTrue(fake.simulated)
        self.assertEqual(set(fake.simulated), {(SIM, image, pattern, 0.02)})
        with open(os.path.join(self.out, "validation-host.toml"), "rb") as f:
            fitted = tomllib.load(f)
        with open(HOST, "rb") as f:
            base = tomllib.load(f)
        self.assertEqual(fitted["core"], {**base["core"], **KNOWN})
        del fitted["core"], base["core"]
        self.assertEqual(fitted, base)
        with open(os.path.join(self.out, "validation-host.toml")) as f:
            head = f.read().split("\n\n")[0]
        self.assertRegex(head, r"^# The base machine host.toml with its core's figures fitted on \d{4}-\d\d-\d\d\n")
        self.assertIn("width = 5, fp-add-cycles = 0.37, fp-multiply-cycles = 0.37, fp-divide-cycles = 3.25", head)

    def test_the_grid_is_predicted_on_the_fitted_file(self):
        with open(os.path.join(self.out, "commands.txt")) as f:
            commands = f.read().splitlines()
        self.assertEqual(len(commands), 2 * 2 * 3)
        machine = os.path.abspath(os.path.join(self.out, "validation-host.toml"))
        self.assertTrue(all(f" --machine {machine} " in c for c in commands), commands[0])
        # zavi-sim read it: its report names the file.
        with open(os.path.join(self.out, "runs", "valid_host_n32_b8_p4.err")) as f:
            self.assertIn(f"machine file {machine}", f.read())
        _, rows = read_csv(os.path.join(self.out, "validation.csv"))
        self.assertEqual(sum(r["figure"] == "time" and r["machine"] == "host" for r in rows), 12)

    def test_the_fits_cases_and_residuals_are_written_and_printed(self):
        _, stdout, _, _ = self.first
        comments, rows = read_csv(os.path.join(self.out, "validation-fit.csv"))
        self.assertEqual([r["case"] for r in rows], sorted(CASES))
        known = model(KNOWN)
        for r in rows:
            with self.subTest(case=r["case"]):
                # The best of the two measurements is the first, the known figures' own times.
                self.assertAlmostEqual(float(r["measured_ns"]), known[r["case"]], 3)
                self.assertAlmostEqual(float(r["predicted_ns"]), known[r["case"]], 3)
                self.assertEqual(float(r["error_percent"]), 0)
                self.assertRegex(stdout, rf"\n  {re.escape(r['case'])} +{known[r['case']]:.2f} +"
                                         rf"{known[r['case']]:.2f} +\+0\.00 %\n")
        text = "".join(comments)
        self.assertIn(CHANGES, text)
        self.assertIn("objective (root mean square of ln(predicted / measured)) 0.000000", text)
        # From the first measurement's start to the second's end: 2.0 to 2.5 ns.
        self.assertIn("the sitting moved 25.00 % (reference/chain 2.000 ns a call at the start, 2.500 at the end)",
                      text)
        # The second measurement's own note (2.2 to 2.5 ns), the first's below 10 %.
        self.assertIn("# The sitting moved by 13.6 %: the reference chain took 2.200 ns a call at its start and "
                      "2.500 ns at its end", text)
        self.assertNotIn("2.000 ns a call at its start", text)
        self.assertIn(CHANGES, stdout)

    def test_resume_keeps_the_sitting_and_refuses_a_changed_machine_file(self):
        with open(os.path.join(self.out, "validation.csv")) as f:
            before = f.read()
        status, _, stderr, fake = self.study(self.out, "--resume")
        self.assertEqual(status, 0, stderr)
        self.assertEqual((fake.native, fake.simulated), ([], []))
        with open(os.path.join(self.out, "validation.csv")) as f:
            self.assertEqual(f.read(), before)
        path = os.path.join(self.out, "validation-host.toml")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("width = 5", "width = 6"))
        try:
            status, _, stderr, _ = self.study(self.out, "--resume")
        finally:
            with open(path, "w") as f:
                f.write(text)
        self.assertEqual(status, 1)
        self.assertIn(f"--resume: {path} is not the machine file the sitting wrote", stderr)

    def test_without_the_fit_no_suite_runs_and_the_base_file_predicts(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out")
            status, stdout, stderr, fake = self.study(out, "--valid-no-fit", "--valid-n", "16", "--valid-p", "1")
            self.assertEqual(status, 0, stderr)
            self.assertEqual((fake.native, fake.simulated), ([], []))
            with open(os.path.join(out, "commands.txt")) as f:
                commands = f.read().splitlines()
            self.assertTrue(all(f" --machine {HOST} " in c for c in commands))
            self.assertFalse(os.path.exists(os.path.join(out, "validation-host.toml")))
            self.assertNotIn("fitted", stdout)


class Grid(unittest.TestCase):
    def test_the_default_block_orders_are_16_32_64_and_96_of_main(self):
        for size, bs in ((None, [16, 32, 64, 96]), ("tiny", [1, 3, 5, 8])):
            with self.subTest(size=size):
                args = driver.options("characterize", "", (validation,),
                                      ["--studies", "validation", *(["--size", size] if size else [])])
                self.assertEqual(args.valid_b, bs)
                self.assertEqual(args.ablate_b, bs)


if __name__ == "__main__":
    unittest.main()
