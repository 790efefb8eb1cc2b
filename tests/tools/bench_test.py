#!/usr/bin/env python3
"""bench/figures.py, which turns Google Benchmark's JSON into the series
that bench/run's rows look up by name, on a fixture of micro_bench's own
output (repetitions and their aggregates, threads and manual time); and
bench/sim's table: what each measurement is shown as, side by side with a
baseline simulator; and bench/sync's: sync-bench's output read, the native
and the simulated figures side by side."""

import importlib.machinery
import importlib.util
import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import figures  # noqa: E402

# bench/sim is a script without the .py ending: loaded by its path.
_loader = importlib.machinery.SourceFileLoader("bench_sim", os.path.join(ROOT, "bench", "sim"))
bench_sim = importlib.util.module_from_spec(importlib.util.spec_from_loader("bench_sim", _loader))
_loader.exec_module(bench_sim)
_loader = importlib.machinery.SourceFileLoader("bench_sync", os.path.join(ROOT, "bench", "sync"))
bench_sync = importlib.util.module_from_spec(importlib.util.spec_from_loader("bench_sync", _loader))
_loader.exec_module(bench_sync)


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

    def test_an_episode_in_seconds_by_either_name_of_the_counter(self):
        with open(os.path.join(ROOT, "tests", "fixtures", "bench", "micro_bench.json")) as f:
            stored = json.load(f)
        for run in stored["benchmarks"]:
            if "ns_per_episode" in run:
                run["seconds_per_episode"] = run.pop("ns_per_episode") * 2
        series = figures.figures_from_json(json.dumps(stored))
        self.assertEqual([round(v) for v in series["barrier/zavi/2"]], [7556, 5337])

    def test_spread_is_the_range_in_per_cent_of_the_median(self):
        self.assertEqual(figures.spread([4.0, 1.0, 2.0]), (2.0, 150.0))
        self.assertEqual(figures.spread([0.0]), (0.0, 0.0))


# The options part of an older zavi-sim's --help, which had no --csv.
OLD_HELP = """Usage: zavi-sim [options] IMAGE [program arguments]
  --quantum N           cycles a process runs before the next one does (10000)
  --cache SIZE:LINE:WAYS  a data cache per processor, e.g. 32K:64:8 (sizes with K or M)
  --bare                services only: no counts, no quantum (the engine's ceiling)
  -h, --help            this text
The program sees the environment variables ZAVI_* of this one, and nothing else.
"""


class SimTable(unittest.TestCase):
    def test_a_row_runs_where_the_simulator_names_each_of_its_options(self):
        cases = [([], True), (["--cache", "32K:64:8"], True), (["--bare"], True),
                 (["--quantum", "100", "--cache", "1K:64:1"], True),
                 (["--csv", "out.csv"], False), (["--cache", "1K:64:1", "--miss-cycles", "50"], False),
                 (["--cach", "1K:64:1"], False), (["--help-me"], False)]
        for sim_options, expected in cases:
            with self.subTest(sim_options=sim_options):
                self.assertEqual(bench_sim.options_supported(OLD_HELP, sim_options), expected)

    def test_the_ratio_is_the_baseline_time_over_the_current_one(self):
        cases = [((2.0, False), (5.0, False), "2.50"),    # the current one faster
                 ((4.0, False), (1.0, False), "0.25"),    # the current one slower
                 ((0.5, False), (30.0, True), "> 60.00"),  # the baseline stopped at the timeout: a lower bound
                 ((30.0, True), (30.0, True), ""),        # nothing known of the current one
                 ((30.0, True), (2.0, False), "")]
        for current, baseline, expected in cases:
            with self.subTest(current=current, baseline=baseline):
                self.assertEqual(bench_sim.ratio_text(current, baseline), expected)

    def test_seconds_rate_and_size_as_shown(self):
        self.assertEqual(bench_sim.seconds_text(1.234, False), "1.23 s")
        self.assertEqual(bench_sim.seconds_text(30, True), "> 30 s")
        self.assertEqual(bench_sim.rate_text(159814909, 2.0, False), "79.9")
        self.assertEqual(bench_sim.rate_text(159814909, 30.0, True), "")
        self.assertEqual(bench_sim.rate_text(None, 2.0, False), "")
        self.assertEqual(bench_sim.rss_text(63180), "61 MiB")
        self.assertEqual(bench_sim.rss_text(0), "")

    def test_the_instruction_count_from_the_csv(self):
        # The lines of zavi-sim's CSV the count is read from, as it wrote them for sim-load spawnseq 1; with
        # --bare it counts nothing.
        csv = ("# zavi-sim: 3b1f51a514c9\n# options: \n# mhz: 100\n"
               "process,kind,name,category,instructions,loads,stores,calls,memfences,yields,time_us\n"
               "0,process,,,6923,1584,1175,3,0,0,70\n1,process,,,9,2,0,1,0,0,0\nall,process,,,6932,1586,1175,4,0,0,70\n")
        with tempfile.TemporaryDirectory() as tmp:
            base = os.path.join(tmp, "run")
            with open(base + ".csv", "w") as f:
                f.write(csv)
            self.assertEqual(bench_sim.instructions_of(base), 6932)
            with open(base + ".csv", "w") as f:
                f.write(csv.replace("all,process,,,6932", "all,process,,,0"))
            self.assertIsNone(bench_sim.instructions_of(base))
            os.remove(base + ".csv")  # a run stopped at its timeout writes none
            self.assertIsNone(bench_sim.instructions_of(base))

    def test_a_run_is_stopped_at_its_timeout_and_a_failure_ends_the_bench(self):
        seconds, _, err, timed_out = bench_sim.timed(["sh", "-c", "echo said >&2; exec sleep 30"], timeout=0.3)
        self.assertEqual((seconds, err, timed_out), (0.3, b"said\n", True))
        seconds, kib, err, timed_out = bench_sim.timed(["sh", "-c", "echo done >&2"], timeout=30)
        self.assertEqual((err, timed_out), (b"done\n", False))
        self.assertLess(seconds, 30)
        self.assertGreater(kib, 0)
        with self.assertRaises(SystemExit) as failed:
            bench_sim.timed(["sh", "-c", "echo why >&2; exit 3"])
        self.assertIn("why", str(failed.exception))

    def test_a_markdown_table_with_a_baseline_a_missing_option_and_a_timeout(self):
        rows = [bench_sim.Row("lu-sim -p 1", [], "lu-sim", ["-p", "1"]),
                bench_sim.Row("lu-sim -p 1 --csv", ["--csv", "x"], "lu-sim", ["-p", "1"]),
                bench_sim.Row("sim-load sbrk 4000", [], "sim-load", ["sbrk", "4000"], load=True),
                bench_sim.Row("a | b", ["--gone"], "lu-sim", []),
                bench_sim.Row("lu-sim -p 1 --bare", ["--bare"], "lu-sim", ["-p", "1"]),
                bench_sim.Row("lu-sim -p 2 --bare", ["--bare"], "lu-sim", ["-p", "2"], counted=False)]
        results = {(0, "current"): (2.0, 50 << 10, 160000000, False), (0, "baseline"): (4.0, 40 << 10, 160000000, False),
                   (1, "current"): (2.5, 51 << 10, 160000000, False),
                   (2, "current"): (0.5, 20 << 10, 30000000, False), (2, "baseline"): (30, 900 << 10, None, True),
                   (3, "baseline"): (1.0, 1 << 10, 1, False),
                   (4, "current"): (1.0, 50 << 10, None, False), (5, "current"): (1.0, 50 << 10, None, False)}
        header, lines = bench_sim.table(rows, results, "HEAD~1")
        text = bench_sim.markdown_table(header, lines)
        self.assertEqual(text.splitlines(), [
            "| run (lu-sim: n = 256, B = 16) | instructions | seconds | M instr/s | max RSS | HEAD~1: seconds | "
            "HEAD~1: M instr/s | HEAD~1: max RSS | speed: current / HEAD~1 |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
            "| lu-sim -p 1 | 160000000 | 2.00 s | 80.0 | 50 MiB | 4.00 s | 40.0 | 40 MiB | 2.00 |",
            "| lu-sim -p 1 --csv | 160000000 | 2.50 s | 64.0 | 51 MiB | (no such option) |  |  |  |",
            "| sim-load sbrk 4000 | 30000000 | 0.50 s | 60.0 | 20 MiB | > 30 s |  | 900 MiB | > 60.00 |",
            # --bare counts nothing: with one process the count of the plain run, the same work.
            "| lu-sim -p 1 --bare | 160000000 | 1.00 s | 160.0 | 50 MiB | (no such option) |  |  |  |",
            "| lu-sim -p 2 --bare |  | 1.00 s |  | 50 MiB | (no such option) |  |  |  |"])
        # Without a baseline: the current simulator's columns alone, and a
        # short row filled out to the header's width.
        header, lines = bench_sim.table(rows[:1], results, None)
        self.assertEqual(bench_sim.markdown_table(header, lines + [["emulator", 7]]).splitlines()[2:], [
            "| lu-sim -p 1 | 160000000 | 2.00 s | 80.0 | 50 MiB |", "| emulator | 7 |  |  |  |"])
        self.assertEqual(bench_sim.markdown_table(["a|b", "c"], [["x|y", 1]]).splitlines()[::2],
                         ["| a\\|b | c |", "| x\\|y | 1 |"])


# sync-bench's output: a run whose lock changed hands, and one whose lock
# never did (one process).
SYNC_OUTPUT = """sync-bench: 4 processes, 1000 barrier episodes, 1000 lock pairs each
barrier: 1000 episodes in 2850000 ns: 2850.0 ns an episode
lock: 4000 pairs in 100000 ns: 25.0 ns a pair; 80 changes of hands; counter 4000
handoff: 4000 pairs, 75 changes of hands: 165.0 ns from a release to the next holder's acquisition (median; mean 813.5); counter 4000
"""
SYNC_ALONE = """sync-bench: 1 processes, 10 barrier episodes, 10 lock pairs each
barrier: 10 episodes in 99 ns: 9.9 ns an episode
lock: 10 pairs in 113 ns: 11.3 ns a pair; 0 changes of hands; counter 10
handoff: 10 pairs, 0 changes of hands: no handoff; counter 10
"""


class SyncTables(unittest.TestCase):
    def test_the_output_read_line_by_line(self):
        self.assertEqual(bench_sync.parse_output(SYNC_OUTPUT),
                         {"processes": 4, "episodes": 1000, "barrier": 2850.0, "pair": 25.0, "handoffs": 75,
                          "handoff": 165.0, "handoff_mean": 813.5, "counter": 4000})
        alone = bench_sync.parse_output(SYNC_ALONE)
        self.assertIsNone(alone["handoff"])
        self.assertIsNone(alone["handoff_mean"])
        self.assertEqual((alone["handoffs"], alone["counter"]), (0, 10))
        # A simulated new holder whose clock lags behind the releaser's.
        lagging = SYNC_OUTPUT.replace("165.0 ns from", "-12.5 ns from").replace("mean 813.5", "mean -3.0")
        self.assertEqual(bench_sync.parse_output(lagging)["handoff"], -12.5)
        self.assertEqual(bench_sync.parse_output(lagging)["handoff_mean"], -3.0)

    def test_an_output_without_one_of_its_lines_is_refused_by_name(self):
        lines = SYNC_OUTPUT.splitlines(keepends=True)
        for missing, named in ((0, "its first line"), (1, "the barrier's line"), (2, "the lock's line"),
                               (3, "the handoff's line")):
            with self.subTest(missing=missing):
                with self.assertRaisesRegex(ValueError, named):
                    bench_sync.parse_output("".join(lines[:missing] + lines[missing + 1:]))
        # A line cut short is no line.
        with self.assertRaises(ValueError):
            bench_sync.parse_output(SYNC_OUTPUT.replace("; counter 4000\nhandoff", "\nhandoff"))
        # Two lock parts of one run count the same pairs.
        with self.assertRaisesRegex(ValueError, "counted differently"):
            bench_sync.parse_output(SYNC_OUTPUT.replace("hands; counter 4000", "hands; counter 3999"))

    def test_the_simulated_clock_from_the_summary(self):
        stderr = "zavi-sim: machine file host.toml\nzavi-sim: 4 processes, quantum 100 cycles, 3600 MHz\n"
        self.assertEqual(bench_sync.simulated_clock(stderr), (100, 3600))
        self.assertEqual(bench_sync.simulated_clock("zavi-sim: 1 process, quantum 10000 cycles, 100 MHz\n"),
                         (10000, 100))
        with self.assertRaises(ValueError):
            bench_sync.simulated_clock("zavi-sim: 4 processes\n")

    def test_each_figure_the_best_of_the_runs_that_have_it(self):
        runs = [bench_sync.parse_output(SYNC_OUTPUT), bench_sync.parse_output(SYNC_ALONE)]
        self.assertEqual(bench_sync.best(runs), {"barrier": 9.9, "pair": 11.3, "handoff": 165.0})
        self.assertEqual(bench_sync.best(runs[1:])["handoff"], None)

    def test_the_tables_give_cycles_at_the_simulated_clock_and_the_ratio(self):
        native = {2: {"barrier": 100.0, "pair": 20.0, "handoff": None}, 15: {"barrier": 2850.0, "pair": 190.0,
                                                                             "handoff": 1600.0}}
        simulated = {(2, 100): {"barrier": 250.0, "pair": 10.0, "handoff": 500.0},
                     (2, 10000): {"barrier": 750.0, "pair": 5.0, "handoff": 900.0}}
        text = bench_sync.tables(native, simulated, 3600, "host")
        sections = text.split("\n\n")
        self.assertEqual(len(sections), 6)  # a title and a table for each figure
        self.assertIn("barrier episode", sections[0])
        self.assertIn("machine host at 3600 MHz", sections[0])
        rows = sections[1].splitlines()
        self.assertEqual(rows[0], "| P | quantum | native ns | simulated cycles | simulated ns | simulated / native |")
        # By P, the larger quantum first; 750 ns at 3600 MHz: 2700 cycles; 750 / 100.
        self.assertEqual(rows[2], "| 2 | 10000 | 100.0 | 2700 | 750.0 | 7.50 |")
        self.assertEqual(rows[3], "| 2 | 100 | 100.0 | 900 | 250.0 | 2.50 |")
        # A P measured natively only keeps its row, the rest empty.
        self.assertEqual(rows[4], "| 15 |  | 2850.0 |  |  |  |")
        self.assertEqual(len(rows), 5)
        # No native handoff: no ratio.
        self.assertEqual(sections[5].splitlines()[3], "| 2 | 100 |  | 1800 | 500.0 |  |")

if __name__ == "__main__":
    unittest.main()
