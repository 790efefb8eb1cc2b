#!/usr/bin/env python3
"""tools/instructions on a tiny run of the MIPS lu (LU_IMAGE): the table per
process and in all, the CSV per process and function, and its errors."""

import csv
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOL = os.path.join(ROOT, "tools", "instructions")
IMAGE = os.environ.get("LU_IMAGE", os.path.join(ROOT, "build", "mips", "lu"))


def run_tool(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True, timeout=240)


class Instructions(unittest.TestCase):
    def test_a_two_process_run_split_by_process_and_category(self):
        with tempfile.TemporaryDirectory() as out:
            path = os.path.join(out, "counts.csv")
            done = run_tool("--image", IMAGE, "--csv", path, "-n", "16", "-p", "2", "-b", "4")
            self.assertEqual(done.returncode, 0, done.stderr)
            lines = done.stdout.splitlines()
            self.assertEqual(lines[1].split(), ["process", "kernels", "run-time", "rest", "total"])
            rows = {line.split()[0]: [int(v) for v in line.split()[1:]] for line in lines[2:5]}
            self.assertEqual(sorted(rows), ["0", "1", "all"])
            for label, (kernels, runtime, rest, total) in rows.items():
                self.assertEqual(kernels + runtime + rest, total, label)
            self.assertEqual([sum(column) for column in zip(rows["0"], rows["1"])], rows["all"])
            # Both processes factor blocks and meet at barriers; only main
            # builds the test problem.
            for process in ("0", "1"):
                self.assertGreater(rows[process][0], 0)
                self.assertGreater(rows[process][1], 0)
            self.assertIn("per flop (2/3 n^3 = 2731)", done.stdout)
            with open(path) as f:
                table = list(csv.reader(f))
            self.assertEqual(table[0], ["process", "function", "category", "instructions"])
            by_function = {(row[0], row[1]): (row[2], int(row[3])) for row in table[1:]}
            self.assertEqual(by_function[("1", "zavi_barrier")][0], "run-time")
            self.assertEqual(by_function[("0", "InitA(double*)")][0], "rest")
            kernels = [count for (process, name), (category, count) in by_function.items() if category == "kernels"]
            self.assertEqual(sum(kernels), rows["all"][0])
            self.assertEqual(sum(count for _, count in by_function.values()), rows["all"][3])

    def test_a_missing_emulator_or_image_is_status_1_with_a_message(self):
        cases = [
            (["--image", "/nonexistent/lu"], "no image at /nonexistent/lu"),
            (["--image", IMAGE, "--emulator", "no-such-emulator"], "no emulator 'no-such-emulator'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = run_tool(*args, "-n", "4")
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)

    def test_a_failing_run_is_status_1_with_what_lu_said(self):
        done = run_tool("--image", IMAGE, "--csv", os.devnull, "-n", "0")
        self.assertEqual(done.returncode, 1)
        self.assertIn("lu ended with status 255", done.stderr)
        self.assertIn("the matrix order must be", done.stderr)

    def test_a_link_in_place_of_the_csv_is_refused_and_its_victim_left_as_it_was(self):
        with tempfile.TemporaryDirectory() as out:
            victim, path = Path(out, "victim"), Path(out, "counts.csv")
            victim.write_text("the victim's own words\n")
            path.symlink_to(victim)
            done = run_tool("--image", IMAGE, "--csv", str(path), "-n", "4", "-p", "1", "-b", "4")
            self.assertEqual((done.returncode, done.stderr), (1, f"tools/instructions: {path} is a symbolic link: "
                                                                 "the tools replace only a regular file\n"))
            self.assertEqual((victim.read_text(), sorted(os.listdir(out))),
                             ("the victim's own words\n", ["counts.csv", "victim"]))

if __name__ == "__main__":
    unittest.main()
