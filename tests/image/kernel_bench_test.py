#!/usr/bin/env python3
"""kernel-bench, natively (KERNEL_BENCH, the host's program) or as the
image (KERNEL_BENCH and ZAVI_SIM set: the image under zavi-sim on the
machine host): its case names, its output's shape on a few cases at a
small scale, the names run being those -l lists, the scale scaling the
calls, and a wrong command line refused. Not its figures: what they are
is bench/kernels' to show."""
import itertools
import os
import re
import subprocess
import unittest

PROGRAM = os.environ["KERNEL_BENCH"]
SIM = os.environ.get("ZAVI_SIM")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST = os.path.join(ROOT, "sim", "machines", "host.toml")

# A few cases of every kind, small enough for the simulator.
FEW = r"^(bmod|lu0|daxpy)/b16/ld(512|1000)/|^bdiv/b32/ld1024/hot|^bmodd/b16/ld2048/stream|" \
      r"^lines/s(4096|4160)/k(4|16)/|^alias/|^pages/k(8|24)/|^reference/"
SCALE = "0.002"
LINE = re.compile(r"^(?P<name>[a-z0-9/-]+): (?P<ns>\d+) ns for (?P<calls>\d+) calls: (?P<each>\d+\.\d{3}) ns a call$")


def run(*args):
    command = ([SIM, "--machine", HOST, PROGRAM] if SIM else [PROGRAM]) + list(args)
    try:
        return subprocess.run(command, capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{' '.join(command)} did not end within 300 s") from None


def cases(done):
    """{name: (ns, calls, ns a call)} of a run's output, in its order; the
    first line must count them."""
    lines = done.stdout.splitlines()
    head = re.fullmatch(r"kernel-bench: (\d+) cases", lines[0])
    assert head, lines[0]
    out = {}
    for line in lines[1:]:
        match = LINE.match(line)
        assert match, f"not a case's line: {line!r}"
        out[match["name"]] = (int(match["ns"]), int(match["calls"]), float(match["each"]))
    assert int(head.group(1)) == len(out) == len(lines) - 1, done.stdout
    return out


def expected_names():
    """Every case, by the names bench/kernels and tools/characterize know."""
    names = [f"{k}/b{b}/ld{l}/{m}" for k, b, l, m in itertools.product(
        ("bmod", "bmodd", "bdiv", "lu0", "daxpy"), (16, 32, 64, 96), (512, 1000, 1024, 2048), ("hot", "stream"))]
    counts = (4, 8, 12, 16, 24, 32, 64, 128, 256, 1024)
    names += [f"lines/s{s}/k{k}/{a}" for s, k, a in itertools.product((4096, 8192, 16384, 4160), counts,
                                                                        ("load", "rmw", "rmwline"))]
    names += ["alias/d4096/store-load", "alias/d4160/store-load"]
    names += [f"pages/k{k}/{a}" for k, a in itertools.product(counts, ("load", "rmw"))]
    return names + ["reference/chain"]


class Names(unittest.TestCase):
    def test_every_case_is_listed_once(self):
        done = run("-l")
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        listed = done.stdout.splitlines()
        self.assertEqual(sorted(listed), sorted(expected_names()))
        self.assertEqual(len(listed), len(set(listed)))

    def test_a_regular_expression_keeps_the_cases_it_matches(self):
        everything = expected_names()
        for pattern in ("^bmod/", "ld1000/hot$", "^lines/s4160/k(4|8)/rmw", "^pages/k1024/", "chain", "nothing"):
            with self.subTest(pattern=pattern):
                done = run("-l", "-c", pattern)
                self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                self.assertEqual(sorted(done.stdout.splitlines()),
                                 sorted(n for n in everything if re.search(pattern, n)))


class Output(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.done = run("-c", FEW, "-s", SCALE)

    def test_one_line_a_case_in_the_order_of_the_list(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr[-2000:])
        listed = run("-l", "-c", FEW).stdout.splitlines()
        self.assertGreater(len(listed), 20)
        self.assertEqual(list(cases(self.done)), listed)

    def test_each_figure_is_the_time_over_the_calls(self):
        for name, (ns, calls, each) in cases(self.done).items():
            with self.subTest(name=name):
                self.assertGreaterEqual(calls, 1)
                self.assertGreater(ns, 0)
                self.assertAlmostEqual(each, ns / calls, delta=0.0005 + 1e-9 * each)

    def test_the_scale_scales_the_calls(self):
        # Cases far above one call at the smaller scale: twice the scale, twice the calls.
        pattern = r"^daxpy/b16/ld512/hot|^lines/s4096/k4/load|^alias/d4160|^reference/"
        small, large = cases(run("-c", pattern, "-s", "0.01")), cases(run("-c", pattern, "-s", "0.02"))
        self.assertEqual(list(small), list(large))
        self.assertEqual(len(small), 4)
        for name in small:
            with self.subTest(name=name):
                self.assertGreater(small[name][1], 50)
                self.assertAlmostEqual(large[name][1] / small[name][1], 2.0, delta=0.02)

    def test_a_case_runs_one_timed_call_at_the_least(self):
        out = cases(run("-c", "^(bmod|lu0)/b96/ld512/stream$", "-s", "0.000001"))
        self.assertEqual({name: calls for name, (_, calls, _) in out.items()},
                         {"bmod/b96/ld512/stream": 1, "lu0/b96/ld512/stream": 1})

    @unittest.skipUnless(SIM, "the simulator's determinism")
    def test_the_same_output_in_every_simulated_run(self):
        again = run("-c", FEW, "-s", SCALE)
        self.assertEqual((again.stdout, again.stderr), (self.done.stdout, self.done.stderr))


class CommandLine(unittest.TestCase):
    def test_a_wrong_command_line_is_refused(self):
        for args in (["-x"], ["-c"], ["-s"], ["-s", "0"], ["-s", "-1"], ["-s", "nan"], ["-s", "2x"],
                     ["-s", "1e9"], ["-c", "("], ["bmod"]):
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, 2)
                self.assertIn("usage: kernel-bench", done.stderr)
                self.assertEqual(done.stdout, "")


if __name__ == "__main__":
    unittest.main()
