#!/usr/bin/env python3
"""tools/zavi_tools/lu_report.py, the report parser, on fixtures; tools/scaling whole,
on a tiny order with the real lu (LU_PROGRAM), and its error paths."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOLS = os.path.join(ROOT, "tools")
TOOL = os.path.join(TOOLS, "scaling")
sys.path.insert(0, TOOLS)
from zavi_tools import lu_report  # noqa: E402

LU = os.environ.get("LU_PROGRAM", os.path.join(ROOT, "build", "default", "lu"))


def fixture(name):
    with open(os.path.join(ROOT, "tests", "fixtures", "scaling", name)) as f:
        return f.read()


def run_tool(*args, env=None):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True, timeout=240, env=env)


class ParseReport(unittest.TestCase):
    def test_single_process_without_statistics_rows(self):
        report = lu_report.parse_report(fixture("p1.txt"))
        self.assertEqual([p["proc"] for p in report["procs"]], [0])
        self.assertEqual(report["with_init"], 169)
        self.assertEqual(report["without_init"], 63)
        self.assertEqual(report["procs"][0]["total"], 63.0)

    def test_four_processes_with_statistics_leave_out_the_summary_rows(self):
        report = lu_report.parse_report(fixture("p4_stats.txt"))
        self.assertEqual([p["proc"] for p in report["procs"]], [0, 1, 2, 3])
        self.assertEqual(report["procs"][3],
                         dict(proc=3, total=212.0, diagonal=1.0, perimeter=10.0, interior=145.0, barrier=55.0))
        self.assertEqual((report["with_init"], report["without_init"]), (695, 211))

    def test_a_total_across_the_clock_window_counts_the_window(self):
        text = fixture("p1.txt").replace("Total time without initialization :               63",
                                         "Total time without initialization :      -2047999900")
        self.assertEqual(lu_report.parse_report(text)["without_init"], 100)

    def test_a_wrap_inside_the_run_is_undone_in_every_process_column(self):
        # Process 1's perimeter sum took one difference across the wrap:
        # 2^32 - 2.048e9 microseconds too much.
        excess = 2 ** 32 - 2048 * 1000000
        text = fixture("p4_stats.txt")
        row1 = next(line for line in text.splitlines() if line.startswith("    1 "))
        values = row1.split()
        values[3] = str(int(values[3]) + excess)
        wrapped = "    1" + "".join(f"    {v:>10}" for v in values[1:])
        report = lu_report.parse_report(text.replace(row1, wrapped))
        self.assertEqual(report["procs"][1], lu_report.parse_report(text)["procs"][1])

    def test_a_report_without_its_blocks_is_a_failure(self):
        with self.assertRaises(lu_report.Failure):
            lu_report.parse_report("\nBlocked Dense LU Factorization\n")


class WholeTool(unittest.TestCase):
    def test_two_process_counts_give_the_csv_and_both_pictures(self):
        with tempfile.TemporaryDirectory() as out:
            done = run_tool("--n", "48", "--b", "8,16", "--p", "1,3", "--reps", "2", "--out", out, "--lu", LU)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("run 8 of 8: P = 3, B = 16, repetition 2", done.stderr)
            with open(os.path.join(out, "runs.csv")) as f:
                lines = f.read().splitlines()
            self.assertTrue(lines[0].startswith("# ") and " cores; " in lines[0])
            self.assertEqual(lines[1], "n,B,P,rep,proc,total,diagonal,perimeter,interior,barrier,"
                                       "total_with_init,total_without_init")
            rows = [line.split(",") for line in lines[2:]]
            # 2 block orders x 2 repetitions x (1 + 3 processes)
            self.assertEqual(len(rows), 16)
            self.assertTrue(all(len(row) == 12 and row[0] == "48" for row in rows))
            self.assertEqual(sorted({(row[1], row[2], row[4]) for row in rows if row[2] == "3"}),
                             [(b, "3", str(k)) for b in ("16", "8") for k in range(3)])
            for picture in ("speedup.png", "phases.png"):
                with open(os.path.join(out, picture), "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", picture)
            # What gnuplot plotted in the phase picture (P = 3, B = 8): one
            # curve per phase, each with a bar for every process, in order.
            with open(os.path.join(out, "phases.table")) as f:
                curves = f.read().split("# Curve title:")[1:]
            self.assertEqual([c.split("\n", 1)[0].strip() for c in curves],
                             ['"diagonal"', '"perimeter"', '"interior"', '"barrier"'])
            for curve in curves:
                points = [line.split() for line in curve.splitlines()[1:] if line.strip() and line[0] != "#"]
                self.assertEqual([(p[0], p[2]) for p in points], [("0", "i"), ("1", "i"), ("2", "i")])
            table = [line.split() for line in done.stdout.splitlines()[2:]]
            self.assertEqual([(row[0], row[1]) for row in table], [("8", "1"), ("8", "3"), ("16", "1"), ("16", "3")])
            self.assertEqual(table[0][5], "1.00")

    def test_errors_end_with_a_message_and_status_1(self):
        with tempfile.TemporaryDirectory() as out:
            cases = [
                (["--lu", os.path.join(out, "missing")], "no executable lu there"),
                (["--lu", "/bin/false", "--p", "1", "--reps", "1"], "failed with status 1"),
                (["--p", "1,0"], "every value must be at least 1"),
                # Refused before any run: not a host thread started for it.
                (["--lu", "/bin/true", "--p", "1,100000"], "'1,100000': at most 1024 processes a run"),
                (["--b", "sixteen"], "is not a comma-separated list"),
                (["--reps", "2,3"], "'2,3' is not a whole number"),
                (["--n", "0"], "'0': the value must be at least 1"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    done = run_tool("--n", "16", "--out", out, *args)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn(message, done.stderr)

    def test_without_gnuplot_the_csv_is_still_written(self):
        with tempfile.TemporaryDirectory() as out:
            env = dict(os.environ, PATH=os.path.join(out, "nothing-here"))
            done = run_tool("--n", "16", "--p", "1,2", "--reps", "1", "--out", out, "--lu", LU, env=env)
            self.assertEqual(done.returncode, 1)
            self.assertIn("apt-get install gnuplot-nox", done.stderr)
            self.assertTrue(os.path.getsize(os.path.join(out, "runs.csv")) > 0)
            self.assertFalse(os.path.exists(os.path.join(out, "speedup.png")))


if __name__ == "__main__":
    unittest.main()
