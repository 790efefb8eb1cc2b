#!/usr/bin/env python3
"""tools/characterize on a tiny study: its CSV columns, its pictures as
real PNG files whose data files name every curve, and a clear message with
status 1 when gnuplot, GNU parallel or the simulator is missing."""
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "characterize")
# The programs CTest built (the tool builds nothing: they may lie at its
# default paths, in the build that runs this test).
PROGRAMS = ["--sim", os.environ["ZAVI_SIM"], "--image", os.environ["LU_SIM_IMAGE"], "--lu", os.environ["LU_PROGRAM"],
            "--no-build"]
TINY = ["--ws-n", "16", "--ws-b", "4,8", "--ws-p", "1,2", "--ws-min", "1K", "--ws-max", "4K", "--comm-n", "16,24",
        "--comm-p", "1,2,4", "--comm-b", "8", "--speed-n", "24", "--speed-b", "8", "--speed-p", "1,2",
        "--host-reps", "1", "--jobs", "2"]


def blocks(path):
    """The data file's blocks (gnuplot's indices): the comment naming each, and its rows."""
    with open(path) as f:
        parts = [p for p in f.read().split("\n\n\n") if p.strip()]
    return [(p.splitlines()[0], p.splitlines()[1:]) for p in parts]


class Study(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.tmp.name, "out")
        cls.done = subprocess.run([sys.executable, TOOL, *PROGRAMS, *TINY, "--out", cls.out], capture_output=True,
                                  text=True, timeout=600)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def rows(self, name):
        with open(os.path.join(self.out, name)) as f:
            return list(csv.DictReader(f))

    def test_it_runs_every_simulation_through_parallel_and_says_so(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        self.assertIn("characterize: 22 simulations", self.done.stdout)
        with open(os.path.join(self.out, "commands.txt")) as f:
            commands = f.read().splitlines()
        self.assertEqual(len(commands), 22)  # 2 x 2 x 3 + 2 x 3 + 2 x 2
        self.assertTrue(all(c.startswith(os.environ["ZAVI_SIM"]) for c in commands))
        self.assertRegex(self.done.stderr, r"characterize: 22 of 22 simulations done")

    def test_working_sets_csv(self):
        rows = self.rows("working-sets.csv")
        self.assertEqual(list(rows[0])[:10], ["n", "P", "B", "cache_bytes", "kernel_references", "kernel_misses",
                                              "kernel_cold", "kernel_coherence", "kernel_capacity",
                                              "kernel_miss_rate_percent"])
        self.assertEqual(len(rows), 2 * 2 * 3)
        self.assertEqual(sorted({int(r["cache_bytes"]) for r in rows}), [1024, 2048, 4096])
        for r in rows:
            kinds = sum(int(r[k]) for k in ("kernel_cold", "kernel_coherence", "kernel_capacity"))
            self.assertEqual(kinds, int(r["kernel_misses"]))
        # A larger cache never misses more, for each (P, B).
        for p in ("1", "2"):
            for b in ("4", "8"):
                misses = [int(r["kernel_misses"]) for r in rows if r["P"] == p and r["B"] == b]
                self.assertEqual(misses, sorted(misses, reverse=True))

    def test_communication_csv(self):
        rows = self.rows("communication.csv")
        self.assertIn("kernel_remote_per_kflop", rows[0])
        self.assertEqual([(r["n"], r["P"]) for r in rows], [(n, p) for n in ("16", "24") for p in ("1", "2", "4")])
        single = [r for r in rows if r["P"] == "1"]
        self.assertTrue(all(int(r["coherence"]) == 0 and int(r["remote"]) == 0 for r in single))
        self.assertTrue(all(int(r["capacity"]) == 0 for r in rows))  # caches that lose nothing
        for r in rows:
            if r["P"] != "1":
                self.assertGreater(int(r["kernel_remote"]), 0)

    def test_speedup_csv(self):
        rows = self.rows("speedup.csv")
        self.assertEqual([r["P"] for r in rows], ["1", "2"])
        self.assertEqual(rows[0]["sim_speedup"], "1.0000")
        self.assertEqual(rows[0]["host_speedup"], "1.0000")
        # A tiny run: two processes may well be slower than one; the figure
        # is the ratio of the simulated times of the program's own report.
        self.assertAlmostEqual(float(rows[1]["sim_speedup"]), int(rows[0]["sim_us"]) / int(rows[1]["sim_us"]), 3)
        self.assertAlmostEqual(float(rows[1]["host_speedup"]), float(rows[0]["host_us"]) / float(rows[1]["host_us"]), 3)

    def test_pictures_are_png_and_their_data_name_every_curve(self):
        curves = {"working-sets.dat": 2 * 2, "communication.dat": 2 + 2, "speedup.dat": 3}
        for name in ("working-sets", "communication", "speedup"):
            with self.subTest(name=name):
                with open(os.path.join(self.out, name + ".png"), "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                data = blocks(os.path.join(self.out, name + ".dat"))
                self.assertEqual(len(data), curves[name + ".dat"])
                for title, points in data:
                    self.assertTrue(title.startswith("# "), title)
                    self.assertTrue(points)
        titles = [t for t, _ in blocks(os.path.join(self.out, "working-sets.dat"))]
        self.assertIn("# P = 2, B = 8: cache bytes, the kernels' miss rate in percent", titles)


class Missing(unittest.TestCase):
    def run_with(self, path_dirs, extra):
        with tempfile.TemporaryDirectory() as tmp:
            bin_dir = os.path.join(tmp, "bin")
            os.mkdir(bin_dir)
            for tool in path_dirs:
                os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
            env = dict(os.environ, PATH=bin_dir)
            return subprocess.run([sys.executable, TOOL, *PROGRAMS, *TINY, "--out", os.path.join(tmp, "out"), *extra],
                                  capture_output=True, text=True, env=env, timeout=120)

    def test_each_missing_tool_is_named_with_status_1(self):
        cases = [(["parallel"], [], "gnuplot, which draws the pictures"),
                 (["gnuplot"], [], "GNU parallel, which runs the simulations"),
                 (["gnuplot", "parallel"], ["--sim", "/nonexistent/zavi-sim"],
                  "the simulator zavi-sim at /nonexistent/zavi-sim (tools/simulate builds it)")]
        for tools, extra, message in cases:
            with self.subTest(message=message):
                done = self.run_with(tools, extra)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertTrue(done.stderr.startswith("characterize: missing: "), done.stderr)


if __name__ == "__main__":
    unittest.main()
