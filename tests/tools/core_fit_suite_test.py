#!/usr/bin/env python3
"""The core's fit on the real kernel suite: kernel-bench-sim simulated by
zavi-sim on the host machine with known [core] figures, those times taken
as measured, and the figures fitted back from the host file's own (a few
cases at a small scale, a coarse grid of three values a figure); the
fitted machine's times are the known machine's, and so are its figures."""
import os
import sys
import tempfile
import tomllib
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from zavi_tools import core_fit, kernel_suite  # noqa: E402
from zavi_tools.core_file import with_core  # noqa: E402

SIM = os.environ["ZAVI_SIM"]
IMAGE = os.environ["KERNEL_BENCH_SIM_IMAGE"]
HOST = os.path.join(ROOT, "sim", "machines", "host.toml")
# The units bind in bmod's unrolled columns of 64, a block's least in lu0's small block, the width in daxpy's loop.
CASES = ["bmod/b64/ld1000/hot", "lu0/b16/ld1000/hot", "daxpy/b16/ld1000/hot"]
SCALE = 0.01
# Three figures (the divides stay the host file's): a grid of 27 machines and its steps, bounded on two cores.
FIGURES = ("width", "fp-cycles", "block-cycles")
KNOWN = {"width": 8, "fp-add-cycles": 1, "fp-multiply-cycles": 1, "block-cycles": 0.5}
GRIDS = {"width": (4, 8, 16), "fp-cycles": (0.5, 1, 2), "block-cycles": (0.25, 0.5, 1)}


class Recovery(unittest.TestCase):
    def test_known_figures_come_back_from_the_suite_simulated_on_them(self):
        with open(HOST) as f:
            base = f.read()
        with tempfile.TemporaryDirectory() as tmp:
            known = os.path.join(tmp, "known.toml")
            with open(known, "w") as f:
                f.write(with_core(base, KNOWN))
            measured = kernel_suite.simulate(SIM, IMAGE, known, cases=CASES, scale=SCALE)
        self.assertEqual(sorted(measured), sorted(CASES))
        result = core_fit.fit_suite(measured, SIM, IMAGE, base, FIGURES, cases=CASES, scale=SCALE,
                                    jobs=2, grids=GRIDS, starts=1)
        with open(HOST, "rb") as f:
            core = tomllib.load(f)["core"]
        self.assertEqual(result.start, {"width": core["width"], "fp-cycles": core["fp-add-cycles"],
                                        "block-cycles": core["block-cycles"]})
        self.assertEqual(result.objective, 0)
        self.assertEqual(result.predicted, measured)
        self.assertEqual(result.keys, KNOWN)


if __name__ == "__main__":
    unittest.main()
