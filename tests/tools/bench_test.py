#!/usr/bin/env python3
"""bench/figures.py, which turns Google Benchmark's JSON into the series
that bench/run's rows look up by name, on a fixture of micro_bench's own
output (repetitions and their aggregates, threads and manual time)."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import figures  # noqa: E402


class FiguresFromJson(unittest.TestCase):
    def test_the_repetitions_under_the_names_that_the_rows_use(self):
        with open(os.path.join(ROOT, "tests", "fixtures", "bench", "micro_bench.json")) as f:
            series = figures.figures_from_json(f.read())
        self.assertEqual(sorted(series), ["barrier/zavi/2", "daxpy/16", "peak/allcores", "peak/spread/fastest",
                                          "peak/spread/slowest"])
        # Only the repetitions, never their aggregates; seconds per episode
        # become nanoseconds.
        self.assertEqual([round(v, 2) for v in series["peak/allcores"]], [285.4, 308.77])
        self.assertEqual([round(v, 2) for v in series["daxpy/16"]], [5.2, 5.09])
        self.assertEqual([round(v) for v in series["barrier/zavi/2"]], [3778, 2669])
        self.assertEqual(len(series["peak/spread/slowest"]), 2)
        self.assertTrue(all(s <= f for s, f in zip(series["peak/spread/slowest"], series["peak/spread/fastest"])))

    def test_spread_is_the_range_in_per_cent_of_the_median(self):
        self.assertEqual(figures.spread([4.0, 1.0, 2.0]), (2.0, 150.0))
        self.assertEqual(figures.spread([0.0]), (0.0, 0.0))


if __name__ == "__main__":
    unittest.main()
