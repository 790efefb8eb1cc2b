#!/usr/bin/env python3
"""sync-bench-sim, the barrier and lock benchmark's image, in zavi-sim: its
output read as bench/sync reads it, its figures plausible against the
simulator's own counts (the services it called, the run's time), the same
from run to run and with the spins run step by step. Not its timing: what
the figures are is the benchmark's to show."""
import importlib.machinery
import importlib.util
import os
import re
import subprocess
import unittest

SIM = os.environ["ZAVI_SIM"]
IMAGE = os.environ["SYNC_BENCH_SIM_IMAGE"]
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MACHINES = os.path.join(ROOT, "sim", "machines")

# bench/sync is a script without the .py ending: loaded by its path.
_loader = importlib.machinery.SourceFileLoader("bench_sync", os.path.join(ROOT, "bench", "sync"))
bench_sync = importlib.util.module_from_spec(importlib.util.spec_from_loader("bench_sync", _loader))
_loader.exec_module(bench_sync)


def simulate(*args):
    try:
        return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"zavi-sim {' '.join(args)} did not end within 300 s") from None


def service_calls(stderr):
    line = re.search(r"^zavi-sim: service calls: (.*)$", stderr, re.M).group(1)
    words = line.split()
    return {words[k]: int(words[k + 1]) for k in range(0, len(words), 2)}


def run_microseconds(stderr):
    """The run's simulated time: the last column of the summary's row "all"."""
    return int(re.search(r"^zavi-sim: +all( +\d+)+$", stderr, re.M).group(1))


class Figures(unittest.TestCase):
    def test_each_run_is_well_formed_and_its_figures_fit_the_simulators_counts(self):
        for machine in ("ideal", "host", "smp-bus"):
            for p, r in ((1, 5), (2, 20), (4, 20)):
                with self.subTest(machine=machine, p=p):
                    done = simulate("--machine", os.path.join(MACHINES, machine + ".toml"), IMAGE, "-p", str(p),
                                    "-r", str(r))
                    self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                    out = bench_sync.parse_output(done.stdout)
                    self.assertEqual((out["processes"], out["episodes"], out["counter"]), (p, r, p * r))
                    # A change of hands is a pair; one process never hands
                    # over (the lock part's own count: parse_output checks
                    # that its counter is the handoff part's).
                    self.assertLessEqual(out["handoffs"], p * r - 1)
                    if p == 1:
                        self.assertEqual(out["handoffs"], 0)
                    self.assertGreater(out["barrier"], 0)
                    self.assertGreater(out["pair"], 0)
                    quantum, mhz = bench_sync.simulated_clock(done.stderr)
                    self.assertGreater(mhz, 0)
                    # Every process arrives at the r timed episodes and four
                    # more; each pair of the two lock parts is at least one
                    # test-and-set and exactly one release.
                    calls = service_calls(done.stderr)
                    self.assertEqual(calls.get("zavi_spawn", 0), p - 1)
                    self.assertEqual(calls.get("zavi_unlock_op", 0), 2 * p * r)
                    self.assertGreaterEqual(calls["zavi_fetch_op"], p * (r + 4) + 2 * p * r)
                    if out["handoffs"]:
                        self.assertIsNotNone(out["handoff"])
                    # Both timed parts lie within the run.
                    parts_ns = out["barrier"] * r + out["pair"] * p * r
                    self.assertLessEqual(parts_ns, run_microseconds(done.stderr) * 1000 + 1000)

    def test_the_same_figures_in_every_run_and_with_the_spins_run_step_by_step(self):
        host = os.path.join(MACHINES, "host.toml")
        for quantum in ("10000", "100"):
            with self.subTest(quantum=quantum):
                args = ["--machine", host, "--quantum", quantum, IMAGE, "-p", "3", "-r", "30"]
                first, again = simulate(*args), simulate(*args)
                stepped = simulate("--no-fast-forward", *args)
                self.assertEqual(first.returncode, 0, first.stderr[-2000:])
                self.assertEqual((again.stdout, again.stderr), (first.stdout, first.stderr))
                self.assertEqual((stepped.stdout, stepped.stderr), (first.stdout, first.stderr))

    def test_a_wrong_command_line_is_refused(self):
        for args in (["-p", "0"], ["-p", "65"], ["-r", "0"], ["-r", "10000001"], ["-r", "x"], ["-p"], ["-q", "1"]):
            with self.subTest(args=args):
                done = simulate(IMAGE, *args)
                self.assertEqual(done.returncode, 2)
                self.assertIn("usage: sync-bench", done.stderr)
                self.assertEqual(done.stdout, "")


if __name__ == "__main__":
    unittest.main()
