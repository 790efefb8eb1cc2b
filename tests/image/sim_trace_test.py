#!/usr/bin/env python3
"""zavi-sim --trace on lu-sim: the file against docs/trace.schema.json
(Debian's python3-jsonschema), its spans against the run's own figures
(at 1 MHz a microsecond is a cycle, so the sums are exact), their nesting
and order per track, the instants, the cap, and the run's output the same
with and without the trace, with and without the spins' fast-forward."""
import csv
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

SIM = os.environ["ZAVI_SIM"]
LU_SIM = os.environ["LU_SIM_IMAGE"]
GUEST = os.environ["SIM_GUEST_IMAGE"]  # "marks": mark k followed by 1000 (k + 1) steps
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SMALL = ["-n", "64", "-p", "4", "-b", "8"]
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
from trace_schema import schema_errors  # noqa: E402



def simulate(*args):
    try:
        return subprocess.run([SIM, *args], capture_output=True, timeout=300)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"zavi-sim {' '.join(args)} did not end within 300 s") from None


class Run:
    """One run of lu-sim, with its CSV and, if asked, its trace."""

    def __init__(self, options, program=SMALL, trace=True):
        self.dir = tempfile.TemporaryDirectory()
        self.csv_path = os.path.join(self.dir.name, "run.csv")
        self.trace_path = os.path.join(self.dir.name, "run.json")
        extra = ["--trace", self.trace_path] if trace else []
        self.result = simulate(*options, *extra, "--csv", self.csv_path, LU_SIM, *program)
        assert self.result.returncode == 0, self.result.stderr.decode()
        with open(self.csv_path, "rb") as f:
            self.csv_bytes = f.read()
        self.trace = None
        if trace:
            with open(self.trace_path) as f:
                self.trace = json.load(f)

    def rows(self):
        text = "\n".join(l for l in self.csv_bytes.decode().split("\n") if not l.startswith("# "))
        return list(csv.DictReader(io.StringIO(text)))

    def spans(self, tid=None):
        return [e for e in self.trace["traceEvents"] if e["ph"] == "X" and (tid is None or e["tid"] == tid)]


def ns(value):
    return round(value * 1000)



def span_shape(trace):
    return sorted((e["tid"], e["name"], e["cat"], e["ts"], e["dur"], e["args"]["cycles"], e["args"]["calls"])
                  for e in trace["traceEvents"] if e["ph"] == "X")


class Trace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exact = Run(["--mhz", "1"])              # a cycle a microsecond, no cache
        cls.cached = Run(["--machine", "smp-bus"])   # the counters

    def test_the_file_is_valid_against_the_schema_with_and_without_a_cache(self):
        for run in (self.exact, self.cached):
            self.assertEqual(schema_errors(run.trace), [])
            self.assertEqual(run.trace["otherData"]["source"], "zavi-sim")
            self.assertFalse(run.trace["otherData"]["capped"])
            self.assertEqual(run.trace["otherData"]["processes"], 4)

    def test_the_phases_of_each_process_add_up_to_its_time_in_the_summary(self):
        times = {int(r["process"]): int(r["time_us"]) for r in self.exact.rows() if r["kind"] == "process" and r["process"] != "all"}
        self.assertEqual(sorted(times), [0, 1, 2, 3])
        for p, time in times.items():
            phases = [e for e in self.exact.spans(p) if e["cat"] == "phase"]
            self.assertEqual(sum(e["args"]["cycles"] for e in phases), time, p)
            self.assertEqual(sum(ns(e["dur"]) for e in phases), time * 1000, p)
            self.assertEqual(phases[-1]["name"], "factorization", p)
        # The factorization starts on every track with the run's first kernel call, or a span under way then.
        first = min(e["ts"] for e in self.exact.spans() if e["cat"] == "kernel")
        for p in times:
            start = [e for e in self.exact.spans(p) if e["name"] == "factorization"][0]["ts"]
            self.assertLessEqual(start, first)
            self.assertFalse([e for e in self.exact.spans(p) if e["cat"] != "phase" and e["ts"] < start < e["ts"] + e["dur"]])

    def test_the_kernels_spans_add_up_to_the_kernels_instructions_of_each_process(self):
        for p in range(4):
            rows = [r for r in self.exact.rows() if r["process"] == str(p) and r["kind"] == "function"]
            by_kernel = {}
            for r in rows:
                if r["category"] == "kernels":
                    name = r["name"].split("(")[0]
                    by_kernel[name] = by_kernel.get(name, 0) + int(r["instructions"])
            spans = {}
            for e in self.exact.spans(p):
                if e["cat"] == "kernel":
                    spans[e["name"]] = spans.get(e["name"], 0) + e["args"]["cycles"]
            self.assertEqual(spans, by_kernel, p)
            self.assertTrue(by_kernel, p)

    def test_spans_nest_and_times_never_go_back_on_a_track(self):
        for run in (self.exact, self.cached):
            last = {}
            for e in run.trace["traceEvents"]:
                if e["ph"] == "M":
                    continue
                key = e.get("tid", -1)
                self.assertGreaterEqual(ns(e["ts"]), last.get(key, 0), e)
                last[key] = ns(e["ts"])
            for p in range(4):
                stack = []
                for e in run.spans(p):
                    start, end = ns(e["ts"]), ns(e["ts"]) + ns(e["dur"])
                    while stack and stack[-1][1] <= start:
                        stack.pop()
                    if stack:
                        self.assertLessEqual(end, stack[-1][1], (e, stack[-1][2]))
                    stack.append((start, end, e))
                top = [e for e in run.spans(p) if e["cat"] == "phase"]
                self.assertEqual(ns(top[0]["ts"]) if p == 0 else 0, 0)

    def test_every_kind_of_span_and_instant_is_there(self):
        cats = {e["cat"] for e in self.exact.spans()}
        self.assertEqual(cats, {"phase", "kernel", "barrier", "lock", "runtime"})
        instants = [e for e in self.exact.trace["traceEvents"] if e["ph"] == "i"]
        spawned = sorted(e["args"]["process"] for e in instants if e["name"] == "spawn" and e["tid"] == 0)
        waited = sorted(e["args"]["process"] for e in instants if e["name"] == "wait" and e["tid"] == 0)
        self.assertEqual(spawned, [1, 2, 3])
        self.assertEqual(waited, [1, 2, 3])
        # Each wait returns at the end of main's span zavi_wait.
        joins = [e for e in self.exact.spans(0) if e["name"] == "zavi_wait"]
        self.assertEqual(sorted(ns(e["ts"]) + ns(e["dur"]) for e in joins),
                         sorted(ns(e["ts"]) for e in instants if e["name"] == "wait"))
        self.assertEqual({e["cat"] for e in joins}, {"runtime"})

    def test_the_counters_add_up_to_the_csvs_misses(self):
        counters = [e for e in self.cached.trace["traceEvents"] if e["ph"] == "C"]
        self.assertTrue(counters)
        self.assertEqual(set(counters[0]["args"]), {"L1 misses", "L2 misses", "L3 misses", "transfers", "upgrades",
                                                    "bandwidth wait cycles"})
        columns = {"L1 misses": ["misses"], "L2 misses": ["l2_misses"], "L3 misses": ["l3_misses"],
                   "transfers": ["transfers"], "upgrades": ["upgrades"],
                   "bandwidth wait cycles": ["wait_l3", "wait_memory"]}
        for r in self.cached.rows():
            if r["kind"] != "process" or r["process"] == "all":
                continue
            mine = [e for e in counters if e["tid"] == int(r["process"])]
            for name, keys in columns.items():
                self.assertEqual(sum(e["args"][name] for e in mine), sum(int(r[k]) for k in keys), (r["process"], name))
            self.assertGreater(sum(e["args"]["L1 misses"] for e in mine), 0)

    def test_the_trace_changes_no_figure_nor_output(self):
        for options in (["--mhz", "1"], ["--machine", "smp-bus"]):
            traced = self.exact if options[0] == "--mhz" else self.cached
            plain = Run(options, trace=False)
            self.assertEqual(plain.csv_bytes, traced.csv_bytes)
            self.assertEqual(plain.result.stdout, traced.result.stdout)
            self.assertEqual(plain.result.stderr, traced.result.stderr)

    def test_the_spins_fast_forward_changes_nothing_in_the_trace(self):
        # The counters' intervals lie on a grid: a fast-forwarded spin, which reaches fewer block starts past a
        # boundary but misses nowhere, gives the same events as the run step by step.
        for options, traced in ((["--mhz", "1"], self.exact), (["--machine", "smp-bus"], self.cached),
                                (["--machine", "host", "--quantum", "1000"], None)):
            traced = traced or Run(options)
            stepped = Run([*options, "--no-fast-forward"])
            self.assertEqual(span_shape(stepped.trace), span_shape(traced.trace))
            self.assertEqual(stepped.trace, traced.trace)


class Marks(unittest.TestCase):
    def test_each_mark_is_an_instant_and_the_last_one_ends_the_timeline(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.json")
            env = dict(os.environ, ZAVI_1="1", ZAVI_2="3")
            r = subprocess.run([SIM, "--trace", path, GUEST, "marks"], capture_output=True, timeout=60, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(path) as f:
                trace = json.load(f)
        self.assertEqual(schema_errors(trace), [])
        marks = [e for e in trace["traceEvents"] if e["ph"] == "i" and e["cat"] == "marker"]
        self.assertEqual([e["name"] for e in marks], ["zavi_simulation_mark"] * 4)
        # Mark k + 1 comes 1000 (k + 1) steps of four instructions after mark k (and a few more for the call).
        gaps = [ns(b["ts"]) - ns(a["ts"]) for a, b in zip(marks, marks[1:])]
        for k, gap in enumerate(gaps):
            self.assertGreaterEqual(gap, 4000 * (k + 1) * 10)
            self.assertLess(gap, (4000 * (k + 1) + 100) * 10)
        phases = [e for e in trace["traceEvents"] if e["ph"] == "X" and e["cat"] == "phase"]
        self.assertEqual(ns(phases[-1]["ts"]) + ns(phases[-1]["dur"]), ns(marks[-1]["ts"]))


class Bounds(unittest.TestCase):
    def test_past_the_cap_the_file_is_whole_and_says_so_on_stderr_and_in_its_data(self):
        run = Run(["--trace-cap", "20"])
        self.assertEqual(schema_errors(run.trace), [])
        other = run.trace["otherData"]
        self.assertTrue(other["capped"])
        self.assertGreater(other["dropped"], 0)
        self.assertEqual(len([e for e in run.trace["traceEvents"]
                              if e["ph"] != "M" and e["cat"] not in ("trace", "phase")]), 20)
        self.assertIn(f"zavi-sim: the trace reached its cap of 20 events: {other['dropped']} later events are left out",
                      run.result.stderr.decode())
        self.assertEqual({e["tid"] for e in run.trace["traceEvents"] if e.get("cat") == "trace"}, {0, 1, 2, 3})

    def test_a_coarser_resolution_merges_more_kernel_calls(self):
        fine = Run(["--trace-resolution", "1"])
        coarse = Run(["--trace-resolution", "1000000"])
        count = lambda run: len([e for e in run.spans() if e["cat"] == "kernel"])
        calls = lambda run: sum(e["args"]["calls"] for e in run.spans() if e["cat"] == "kernel")
        self.assertLess(count(coarse), count(fine))
        self.assertEqual(calls(coarse), calls(fine))

    def test_a_failed_run_leaves_no_trace_and_a_bad_path_fails_before_the_run(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.json")
            r = simulate("--max-instructions", "100000", "--trace", path, LU_SIM, *SMALL)
            self.assertEqual(r.returncode, 125)
            self.assertEqual(os.listdir(d), [])
            r = simulate("--trace", os.path.join(d, "none", "t.json"), LU_SIM, *SMALL)
            self.assertEqual(r.returncode, 125)
            self.assertIn(b"zavi-sim: --trace " + os.path.join(d, "none", "t.json").encode() +
                          b": its folder cannot be opened", r.stderr)
            self.assertEqual(r.stdout, b"")
            for option, value in (("--trace-resolution", "0"), ("--trace-cap", "0"), ("--trace-cap", "4294967297")):
                r = simulate(option, value, "--trace", path, LU_SIM, *SMALL)
                self.assertEqual(r.returncode, 125)
                self.assertIn(f"zavi-sim: {option}".encode(), r.stderr)
            r = simulate("--trace", "", LU_SIM, *SMALL)
            self.assertIn(b"zavi-sim: --trace needs a file name", r.stderr)
            self.assertEqual(os.listdir(d), [])
            r = simulate("--bare", "--trace", path, LU_SIM, *SMALL)
            self.assertEqual(r.returncode, 125)
            self.assertIn(b"--bare counts nothing, so it keeps no --trace", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
