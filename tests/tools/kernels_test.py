#!/usr/bin/env python3
"""bench/kernels on a tiny run (a few cases at a small scale): its CSV read
with Python's csv module, its Markdown, its picture as gnuplot drew it
(the PNG, and gnuplot's own table of the points it plotted), the
reference figures it prints, and its refusals. kernel-bench is the host's
(KERNEL_BENCH); the simulator is zavi-sim on the image where ZAVI_SIM and
KERNEL_BENCH_SIM_IMAGE are given (the cross build's test), and otherwise a
stand-in that runs the host's program in its place, so that the driver's
files are tested wherever the host's program is built."""

import csv
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from zavi_tools import kernel_suite  # noqa: E402

NATIVE = os.environ["KERNEL_BENCH"]
SIM = os.environ.get("ZAVI_SIM")
IMAGE = os.environ.get("KERNEL_BENCH_SIM_IMAGE")
CASES = r"^(bmod|lu0)/b16/ld(512|1000)/hot|^daxpy/b16/ld512/stream|^lines/s4096/k(8|32)/rmw$|^alias/d4096|" \
        r"^pages/k16/load|^reference/"
GROUPS = ("bmod", "lu0", "daxpy", "lines", "pages", "alias", "reference")


def run_tool(*args):
    try:
        return subprocess.run([sys.executable, os.path.join(ROOT, "bench", "kernels"), *args], capture_output=True,
                              text=True, timeout=300)
    except subprocess.TimeoutExpired:
        raise AssertionError("bench/kernels did not end within 300 s") from None


class Driver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        if SIM and IMAGE:
            cls.binaries = ["--native", NATIVE, "--sim", SIM, "--image", IMAGE]
        else:
            # zavi-sim --machine FILE IMAGE ARGS: the stand-in runs IMAGE ARGS, the host's program.
            stand_in = os.path.join(cls.tmp.name, "sim")
            with open(stand_in, "w") as f:
                f.write('#!/bin/sh\nshift 2\nexec "$@"\n')
            os.chmod(stand_in, 0o755)
            cls.binaries = ["--native", NATIVE, "--sim", stand_in, "--image", NATIVE]
        cls.out = os.path.join(cls.tmp.name, "out")
        cls.done = run_tool("--rounds", "2", "--cases", CASES, "--scale", "0.01", "--sim-scale", "0.01",
                            "--out", cls.out, *cls.binaries)
        cls.listed = subprocess.run([NATIVE, "-l", "-c", CASES], capture_output=True, text=True,
                                    timeout=60).stdout.splitlines()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def rows(self):
        with open(os.path.join(self.out, "kernels.csv"), newline="") as f:
            reader = csv.DictReader(f)
            self.assertEqual(tuple(reader.fieldnames), kernel_suite.COLUMNS)
            return list(reader)

    def test_it_prints_the_reference_at_the_sittings_two_ends(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        match = re.search(r"^reference/chain \(1000 dependent adds\): ([0-9.]+) ns a call at the sitting's start, "
                          r"([0-9.]+) at its end \(moved ([0-9.]+) %\)$", self.done.stdout, re.M)
        self.assertTrue(match, self.done.stdout)
        start, end, moved = (float(g) for g in match.groups())
        self.assertAlmostEqual(moved, abs(end / start - 1) * 100, delta=0.06)
        self.assertEqual("The sitting moved by" in self.done.stdout, moved > 10.0)
        self.assertIn("native round 2 of 2", self.done.stderr)

    def test_the_csv_has_a_row_a_case_with_its_error(self):
        rows = self.rows()
        self.assertGreater(len(self.listed), 8)
        self.assertEqual([r["case"] for r in rows], self.listed)
        for row in rows:
            with self.subTest(case=row["case"]):
                measured, predicted = float(row["measured_ns"]), float(row["predicted_ns"])
                self.assertGreater(measured, 0)
                self.assertGreater(predicted, 0)
                self.assertAlmostEqual(float(row["error_percent"]), (predicted / measured - 1) * 100, delta=0.01)
                parts = row["case"].split("/")
                self.assertEqual((row["kernel"], row["mode"]), (parts[0], parts[-1]))
                if parts[0] in ("bmod", "lu0", "daxpy"):
                    self.assertEqual(("b" + row["b"], "ld" + row["ld"]), (parts[1], parts[2]))
                else:
                    self.assertEqual((row["b"], row["ld"]), ("", ""))

    def test_the_markdown_has_every_case_and_a_summary_by_kernel_and_mode(self):
        with open(os.path.join(self.out, "kernels.md")) as f:
            text = f.read()
        cases = {line.split(" | ")[0][2:]: line for line in text.splitlines() if line.startswith("| ")
                 and line.count("|") == 5}
        self.assertEqual([c for c in cases if c != "case"], self.listed)
        summary = [line.split(" | ") for line in text.splitlines() if line.startswith("| ") and line.count("|") == 7]
        self.assertEqual([(s[0][2:], s[1]) for s in summary[1:]],
                         list(dict.fromkeys((r["kernel"], r["mode"]) for r in self.rows())))

    def test_the_picture_plots_each_case_once_in_its_group_with_the_line_where_they_agree(self):
        with open(os.path.join(self.out, "kernels.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        with open(os.path.join(self.out, "kernels.table")) as f:
            curves = f.read().split("# Curve title:")[1:]
        titles = [c.split("\n", 1)[0].strip().strip('"') for c in curves]
        self.assertEqual(titles, list(GROUPS) + ["predicted = measured"])
        for title, curve in zip(titles[:-1], curves):
            with self.subTest(group=title):
                points = [tuple(float(v) for v in line.split()[:2]) for line in curve.splitlines()[1:]
                          if line.strip() and line[0] != "#"]
                expected = [(float(r["measured_ns"]), float(r["predicted_ns"])) for r in self.rows()
                            if r["kernel"] == title]
                self.assertEqual(len(points), len(expected))
                for (x, y), (m, p) in zip(points, expected):
                    self.assertAlmostEqual(x / m, 1.0, delta=1e-3)
                    self.assertAlmostEqual(y / p, 1.0, delta=1e-3)
        # The line: y = x wherever gnuplot sampled it.
        line = [tuple(float(v) for v in row.split()[:2]) for row in curves[-1].splitlines()[1:]
                if row.strip() and row[0] != "#"]
        self.assertGreater(len(line), 10)
        self.assertTrue(all(abs(y / x - 1) < 1e-3 for x, y in line))


class Refusals(unittest.TestCase):
    def test_errors_end_with_a_message_and_status_1(self):
        with tempfile.TemporaryDirectory() as out:
            os.symlink(os.path.join(out, "elsewhere"), os.path.join(out, "kernels.md"))
            given = ["--native", NATIVE, "--sim", NATIVE, "--image", NATIVE]
            cases = [(["--native", os.path.join(out, "missing"), "--sim", NATIVE, "--image", NATIVE, "--out",
                       os.path.join(out, "o")], "no kernel-bench at"),
                     (["--machine", "no-such-machine", *given], "no machine file"),
                     (["--scale", "0", *given], "the scale must be above 0"),
                     (["--rounds", "0", *given], "the value must be at least 1"),
                     (["--out", out, *given], "kernels.md is a symbolic link")]
            for args, message in cases:
                with self.subTest(message=message):
                    done = run_tool(*args)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(message, done.stderr)
            self.assertFalse(os.path.exists(os.path.join(out, "elsewhere")))


if __name__ == "__main__":
    unittest.main()
