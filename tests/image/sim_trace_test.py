#!/usr/bin/env python3
"""zavi-sim --trace on lu-sim: the file against docs/trace.schema.json
(Debian's python3-jsonschema), its spans against the run's own figures
(at 1 MHz a microsecond is a cycle, so the sums are exact), their exact
nesting and order per track, the tracks' names against the report's rows,
the flows' ends, the instants, the cap, and the run's output the same with
and without the trace, with and without the spins' fast-forward. With
LU_TRACE_KEEP=DIR each trace is kept there too, for the viewer's test."""
import csv
import io
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

SIM = os.environ["ZAVI_SIM"]
LU_SIM = os.environ["LU_SIM_IMAGE"]
GUEST = os.environ["SIM_GUEST_IMAGE"]  # "marks": mark k followed by 1000 (k + 1) steps
KEEP = os.environ.get("LU_TRACE_KEEP")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SMALL = ["-n", "64", "-p", "4", "-b", "8"]
STATS = SMALL + ["-s"]  # with the report's rows per process
PS = 6  # the simulator's times: whole picoseconds
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
from trace_schema import by_track, check_whole, load, schema_errors, spans, units  # noqa: E402


def simulate(*args, env=None):
    try:
        return subprocess.run([SIM, *args], capture_output=True, timeout=300, env=env)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"zavi-sim {' '.join(args)} did not end within 300 s") from None


def keep(path, name):
    if KEEP:
        os.makedirs(KEEP, exist_ok=True)
        shutil.copyfile(path, os.path.join(KEEP, f"sim-{name}.json"))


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
            keep(self.trace_path, "-".join(a.lstrip("-") for a in options + program))
            self.trace = load(self.trace_path)
            self.found, self.errors = spans(self.trace, PS)

    def rows(self):
        text = "\n".join(l for l in self.csv_bytes.decode().split("\n") if not l.startswith("# "))
        return list(csv.DictReader(io.StringIO(text)))

    def spans(self, tid=None):
        return [s for s in self.found if tid is None or s.tid == tid]

    def events(self, ph):
        return [e for e in self.trace["traceEvents"] if e["ph"] == ph]


def flows(trace):
    """Each flow by its name, as ((from track, time), (to track, time)) pairs."""
    ends = {}
    for e in trace["traceEvents"]:
        if e["ph"] in ("s", "f"):
            ends.setdefault(e["id"], {})[e["ph"]] = (e["name"], e["tid"], units(e["ts"], PS))
    result = {}
    for ends_of in ends.values():
        (name, a, ta), (_, b, tb) = ends_of["s"], ends_of["f"]
        result.setdefault(name, []).append(((a, ta), (b, tb)))
    return result


def cycles(ps):
    """At 1 MHz: a time's cycles."""
    assert ps % 10 ** PS == 0, ps
    return ps // 10 ** PS


class Trace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exact = Run(["--mhz", "1"], STATS)       # a cycle a microsecond, no cache
        cls.cached = Run(["--machine", "smp-bus"])   # the counters

    def test_the_file_is_valid_in_order_and_nested_with_and_without_a_cache(self):
        for run in (self.exact, self.cached):
            self.assertEqual(run.errors, [])
            check_whole(self, run.trace, PS)
            self.assertEqual(run.trace["otherData"]["source"], "zavi-sim")
            self.assertFalse(run.trace["otherData"]["capped"])
            self.assertEqual(run.trace["otherData"]["processes"], 4)

    def test_the_phases_of_each_process_add_up_to_its_time_in_the_summary(self):
        times = {int(r["process"]): int(r["time_us"]) for r in self.exact.rows() if r["kind"] == "process" and r["process"] != "all"}
        self.assertEqual(sorted(times), [0, 1, 2, 3])
        for p, time in times.items():
            phases = [s for s in self.exact.spans(p) if s.cat == "phase"]
            self.assertEqual(sum(cycles(s.end - s.start) for s in phases), time, p)
            self.assertEqual(phases[-1].name, "factorization", p)
        # The factorization starts on every track with the run's first kernel call, or a span under way then.
        first = min(s.start for s in self.exact.spans() if s.cat == "kernel")
        for p in times:
            start = [s for s in self.exact.spans(p) if s.name == "factorization"][0].start
            self.assertLessEqual(start, first)
            self.assertFalse([s for s in self.exact.spans(p) if s.cat != "phase" and s.start < start < s.end])

    def test_the_kernels_counters_add_up_to_the_kernels_instructions_of_each_process(self):
        for p in range(4):
            by_kernel = {}
            for r in self.exact.rows():
                if r["process"] == str(p) and r["kind"] == "function" and r["category"] == "kernels":
                    name = r["name"].split("(")[0]
                    by_kernel[name] = by_kernel.get(name, 0) + int(r["instructions"])
            # Each kernel span's counter sample at its start: its calls and own cycles; 0 at its end.
            kernel_at = {s.start: s for s in self.exact.spans(p) if s.cat == "kernel"}
            ends = {s.end for s in kernel_at.values()}
            own, calls = {}, 0
            for e in self.exact.events("C"):
                if e["tid"] != p or e["name"] != "kernels":
                    continue
                at = units(e["ts"], PS)
                if e["args"]["calls"] == 0:
                    self.assertIn(at, ends)
                    continue
                span = kernel_at.pop(at)
                self.assertLessEqual(e["args"]["cycles"], cycles(span.end - span.start))
                own[span.name] = own.get(span.name, 0) + e["args"]["cycles"]
                calls += e["args"]["calls"]
            self.assertEqual(kernel_at, {}, p)  # every kernel span has its sample
            self.assertEqual(own, by_kernel, p)
            self.assertGreater(calls, len(own))

    def test_every_kind_of_span_and_instant_is_there_and_each_wait_has_its_functions_name(self):
        cats = {s.cat for s in self.exact.spans()}
        self.assertEqual(cats, {"phase", "kernel", "barrier", "lock", "runtime", "process"})
        self.assertEqual({s.name for s in self.exact.spans() if s.cat == "barrier"}, {"zavi_barrier"})
        self.assertEqual({s.name for s in self.exact.spans() if s.cat == "lock"}, {"zavi_lock"})
        self.assertEqual({s.name for s in self.exact.spans() if s.cat == "process"}, {"not started"})
        instants = self.exact.events("i")
        spawned = sorted(e["args"]["process"] for e in instants if e["name"] == "spawn" and e["tid"] == 0)
        waited = sorted(e["args"]["process"] for e in instants if e["name"] == "wait" and e["tid"] == 0)
        self.assertEqual(spawned, [1, 2, 3])
        self.assertEqual(waited, [1, 2, 3])
        # Each wait returns at the end of main's span zavi_wait.
        joins = [s for s in self.exact.spans(0) if s.name == "zavi_wait"]
        self.assertEqual(sorted(s.end for s in joins), sorted(units(e["ts"], PS) for e in instants if e["name"] == "wait"))
        self.assertEqual({s.cat for s in joins}, {"runtime"})

    def test_every_track_starts_at_the_runs_start(self):
        for run in (self.exact, self.cached):
            for tid, track in by_track(run.found).items():
                self.assertEqual(track[0].start, 0, tid)
                self.assertEqual(track[0].name, "initialization" if tid == 0 else "not started", tid)

    def test_tracks_take_the_reports_numbers(self):
        # The schedule deals block (I, J) to process I % 2 + (J % 2) 2 on the 2 x 2 grid of four processes, so in
        # step 0 the process numbered 0 factors the diagonal block, 1 only divides blocks of column 0, 2 only
        # updates blocks of row 0, 3 starts with the interior: each number's first kernel says which it is.
        first = {"lu0": 0, "bdiv": 1, "bmodd": 2, "bmod": 3}
        names = {e["tid"]: e["args"]["name"] for e in self.exact.trace["traceEvents"] if e["name"] == "thread_name"}
        for tid, track in by_track(self.exact.found).items():
            kernel = next(s.name for s in track if s.cat == "kernel")
            self.assertEqual(names[tid], f"Proc {first[kernel]} (process {tid})")
        self.assertEqual(sorted(names), [0, 1, 2, 3])
        self.assertEqual(len(set(names.values())), 4)

    def test_flows_lead_from_each_release_spawn_and_end_to_where_they_act(self):
        f = flows(self.exact.trace)
        episodes = 3 + 2 * 8  # 64 / 8 block steps
        barrier_ends = {(s.tid, s.end) for s in self.exact.spans() if s.cat == "barrier"}
        self.assertEqual(len(f["released"]), 3 * episodes)
        releasers = {}
        for (a, ta), (b, tb) in f["released"]:
            self.assertIn((a, ta), barrier_ends)
            self.assertIn((b, tb), barrier_ends)
            self.assertNotEqual(a, b)
            releasers.setdefault((a, ta), set()).add(b)
        # One last arrival per episode releases the three others.
        self.assertEqual(len(releasers), episodes)
        for (a, _), released in releasers.items():
            self.assertEqual(released, {0, 1, 2, 3} - {a})
        tracks = by_track(self.exact.found)
        self.assertEqual(sorted(b for _, (b, _) in f["spawned"]), [1, 2, 3])
        for (a, ta), (b, tb) in f["spawned"]:
            self.assertEqual((a, ta), (0, tracks[b][0].end))  # the child's clock starts at its parent's
            self.assertEqual(tb, tracks[b][0].end)
        waits = {s.end for s in tracks[0] if s.name == "zavi_wait"}
        self.assertEqual(sorted(a for (a, _), _ in f["ended"]), [1, 2, 3])
        for (a, ta), (b, tb) in f["ended"]:
            self.assertEqual(ta, max(s.end for s in tracks[a]))
            self.assertEqual(b, 0)
            self.assertIn(tb, waits)

    def test_the_counters_add_up_to_the_csvs_misses(self):
        counters = [e for e in self.cached.events("C") if e["name"].endswith(" memory")]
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
            plain = Run(options, STATS if traced is self.exact else SMALL, trace=False)
            self.assertEqual(plain.csv_bytes, traced.csv_bytes)
            self.assertEqual(plain.result.stdout, traced.result.stdout)
            self.assertEqual(plain.result.stderr, traced.result.stderr)

    def test_the_spins_fast_forward_changes_nothing_in_the_trace(self):
        # The counters' intervals lie on a grid: a fast-forwarded spin, which reaches fewer block starts past a
        # boundary but misses nowhere, gives the same events as the run step by step; the file is the same bytes.
        for options, traced in ((["--mhz", "1"], self.exact), (["--machine", "smp-bus"], self.cached),
                                (["--machine", "host", "--quantum", "1000"], None)):
            traced = traced or Run(options)
            stepped = Run([*options, "--no-fast-forward"], STATS if traced is self.exact else SMALL)
            with open(traced.trace_path, "rb") as a, open(stepped.trace_path, "rb") as b:
                self.assertEqual(a.read(), b.read(), options)


class Marks(unittest.TestCase):
    def test_each_mark_is_an_instant_and_the_last_one_ends_the_timeline(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.json")
            env = dict(os.environ, ZAVI_1="1", ZAVI_2="3")
            r = simulate("--trace", path, GUEST, "marks", env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            keep(path, "marks")
            trace = load(path)
        check_whole(self, trace, PS)
        marks = [e for e in trace["traceEvents"] if e["ph"] == "i" and e["cat"] == "marker"]
        self.assertEqual([e["name"] for e in marks], ["zavi_simulation_mark"] * 4)
        # Mark k + 1 comes 1000 (k + 1) steps of four instructions after mark k (and a few more for the call).
        gaps = [units(b["ts"], PS) - units(a["ts"], PS) for a, b in zip(marks, marks[1:])]
        for k, gap in enumerate(gaps):
            self.assertGreaterEqual(gap, 4000 * (k + 1) * 10 ** 4)
            self.assertLess(gap, (4000 * (k + 1) + 100) * 10 ** 4)
        phases = [s for s in spans(trace, PS)[0] if s.cat == "phase"]
        self.assertEqual(phases[-1].end, units(marks[-1]["ts"], PS))

    def test_a_marks_identifier_is_reduced_as_the_run_time_reduces_it_and_adds_no_name(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.json")
            r = simulate("--trace", path, GUEST, "ids", "3000")
            self.assertEqual(r.returncode, 0, r.stderr)
            trace = load(path)
        check_whole(self, trace, PS)
        marks = [e for e in trace["traceEvents"] if e["ph"] == "i" and e["cat"] == "marker"]
        self.assertEqual({e["name"] for e in marks}, {"zavi_simulation_mark_id"})
        # The run-time's table has 256 identifiers: each one modulo 256, counted upwards.
        self.assertEqual([e["args"]["id"] for e in marks], [(k - 1500) % 256 for k in range(3000)])


class Bounds(unittest.TestCase):
    def test_past_the_cap_the_file_is_whole_and_says_so_on_stderr_in_its_data_and_where_a_viewer_shows_it(self):
        run = Run(["--trace-cap", "20"])
        check_whole(self, run.trace, PS)
        other = run.trace["otherData"]
        self.assertTrue(other["capped"])
        self.assertGreater(other["dropped"], 0)
        # The records: spans and instants, each counted once (the flows and phases are made from them).
        kept = [s for s in run.spans() if s.cat not in ("trace", "phase", "process")] + run.events("i")
        self.assertEqual(len(kept), 20)
        self.assertIn(f"zavi-sim: the trace reached its cap of 20 events: {other['dropped']} later events are left out",
                      run.result.stderr.decode())
        cut = [s for s in run.spans() if s.name == "trace capped"]
        self.assertEqual({s.tid for s in cut}, {0, 1, 2, 3})
        for tid, track in by_track(run.found).items():
            self.assertEqual(max(s.end for s in track if s.name == "trace capped"), max(s.end for s in track), tid)
        self.assertEqual(run.trace["traceEvents"][0]["args"]["name"], "lu (zavi-sim) (trace capped)")

    def test_a_coarser_resolution_merges_more_kernel_calls(self):
        fine = Run(["--trace-resolution", "1"])
        coarse = Run(["--trace-resolution", "1000000"])
        count = lambda run: len([s for s in run.spans() if s.cat == "kernel"])
        calls = lambda run: sum(e["args"]["calls"] for e in run.events("C") if e["name"] == "kernels")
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
            # The resolution bounded so that the counters' interval (100 N) and a clock's next sample never
            # overflow; the cap so that the host's memory and the file stay bounded.
            for option, value in (("--trace-resolution", "0"), ("--trace-resolution", "4611686018427387904"),
                                  ("--trace-resolution", "10000000000000001"), ("--trace-cap", "0"),
                                  ("--trace-cap", "4000001"), ("--trace-cap", "4294967297")):
                r = simulate(option, value, "--trace", path, LU_SIM, *SMALL)
                self.assertEqual(r.returncode, 125, (option, value))
                self.assertIn(f"zavi-sim: {option}".encode(), r.stderr)
            for option, value in (("--trace-resolution", "10000000000000000"), ("--trace-cap", "4000000")):
                r = simulate(option, value, "--trace", path, LU_SIM, *SMALL)
                self.assertEqual(r.returncode, 0, (option, value, r.stderr))
            os.remove(path)
            # The timeline's settings without a timeline are refused, not taken and ignored.
            for option, value in (("--trace-resolution", "100"), ("--trace-cap", "20")):
                r = simulate(option, value, LU_SIM, *SMALL)
                self.assertEqual(r.returncode, 125, option)
                self.assertIn(f"zavi-sim: {option} needs --trace".encode(), r.stderr)
            # A target the trace may not replace is named as the trace's, not the CSV's.
            os.symlink(os.path.join(d, "victim"), path)
            r = simulate("--trace", path, LU_SIM, *SMALL)
            self.assertEqual(r.returncode, 125)
            self.assertIn(b"is a symbolic link (--trace replaces only a regular file)", r.stderr)
            self.assertNotIn(b"CSV", r.stderr)
            os.remove(path)
            r = simulate("--trace", "", LU_SIM, *SMALL)
            self.assertIn(b"zavi-sim: --trace needs a file name", r.stderr)
            self.assertEqual(os.listdir(d), [])
            r = simulate("--bare", "--trace", path, LU_SIM, *SMALL)
            self.assertEqual(r.returncode, 125)
            self.assertIn(b"--bare counts nothing, so it keeps no --trace", r.stderr)

    def test_a_trace_that_cannot_be_written_says_why_and_replaces_no_output(self):
        """The trace outgrows what the process may write (RLIMIT_FSIZE: EFBIG, as a full disk's ENOSPC): one
        line with the cause, status 125, and neither the CSV nor the trace replaced, no temporary file left."""
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (60000, 60000))
        with tempfile.TemporaryDirectory() as d:
            csv_path, trace_path = os.path.join(d, "run.csv"), os.path.join(d, "run.json")
            for path in (csv_path, trace_path):
                with open(path, "w") as f:
                    f.write("before\n")
            r = subprocess.run([SIM, "--machine", "host", "--csv", csv_path, "--trace", trace_path, "--trace-resolution", "1",
                                LU_SIM, *SMALL],
                               capture_output=True, timeout=300, preexec_fn=limit)
            self.assertEqual(r.returncode, 125)
            lines = [line for line in r.stderr.decode().splitlines() if "--trace" in line]
            self.assertEqual(lines, [f"zavi-sim: --trace {trace_path} cannot be written: File too large"])
            for path in (csv_path, trace_path):
                with open(path) as f:
                    self.assertEqual(f.read(), "before\n", path)
            self.assertEqual(sorted(os.listdir(d)), ["run.csv", "run.json"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
