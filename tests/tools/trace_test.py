#!/usr/bin/env python3
"""The host run-time's timeline (ZAVI_TRACE=FILE): the real lu (LU_PROGRAM),
a run that waits in every primitive (LU_TRACE_PRIMITIVES) and a run that a
started process ends (LU_END_PROGRAM), each trace checked against
docs/trace.schema.json with Debian's python3-jsonschema, and for its
episodes, its order, its exact nesting, its tracks' names and its flows; the
cap; tracing off; files that cannot be written. With LU_TRACE_KEEP=DIR each
trace is kept there too, for the viewer's test."""

import json
import math
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from trace_schema import SCHEMA, by_track, categories, check_whole, load, schema_errors, spans, units

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LU = os.environ.get("LU_PROGRAM", os.path.join(ROOT, "build", "default", "lu"))
PRIMITIVES = os.environ.get("LU_TRACE_PRIMITIVES", os.path.join(ROOT, "build", "default", "tests", "trace-primitives"))
END = os.environ.get("LU_END_PROGRAM", os.path.join(ROOT, "build", "default", "tests", "end-from-process"))
KEEP = os.environ.get("LU_TRACE_KEEP")
NS = 3  # the host's times: whole nanoseconds


def run(command, trace=None, env=None, cwd=None):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("ZAVI_")}
    if trace is not None:
        environment["ZAVI_TRACE"] = trace
    environment.update(env or {})
    return subprocess.run(command, capture_output=True, text=True, timeout=120, env=environment, cwd=cwd)


def read(path, keep_as):
    """The trace at path, kept for the viewer's test under keep_as."""
    if KEEP:
        os.makedirs(KEEP, exist_ok=True)
        shutil.copyfile(path, os.path.join(KEEP, f"host-{keep_as}.json"))
    return load(path)


def events(trace, ph):
    return by_track([e for e in trace["traceEvents"] if e["ph"] == ph])


def flows(trace):
    """Each flow by its name, as ((from track, time), (to track, time)) pairs."""
    ends = {}
    for e in trace["traceEvents"]:
        if e["ph"] in ("s", "f"):
            ends.setdefault(e["id"], {})[e["ph"]] = (e["name"], e["tid"], units(e["ts"], NS))
    result = {}
    for ends_of in ends.values():
        (name, a, ta), (_, b, tb) = ends_of["s"], ends_of["f"]
        result.setdefault(name, []).append(((a, ta), (b, tb)))
    return result


def names(trace):
    return {e["tid"]: e["args"]["name"] for e in trace["traceEvents"] if e["name"] == "thread_name"}


class LuTrace(unittest.TestCase):
    """lu -n 256 -p 4 -b 16: every process passes 3 + 2 ceil(n / B) barrier
    episodes; each is one barrier span and the stretches around them are
    spans "between barriers"."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.dir.name, "lu.json")
        cls.done = run([LU, "-n", "256", "-p", "4", "-b", "16", "-t"], trace=cls.path)
        cls.trace = read(cls.path, "lu-p4")
        cls.spans = by_track(spans(cls.trace, NS)[0])

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_the_run_is_unchanged(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        self.assertIn("TEST PASSED", self.done.stdout)
        self.assertEqual(self.done.stderr, "")

    def test_the_trace_is_valid_in_order_and_nested(self):
        check_whole(self, self.trace, NS)
        self.assertEqual(self.trace["otherData"]["capped"], False)

    def test_every_barrier_episode_of_every_process_once(self):
        episodes = 3 + 2 * math.ceil(256 / 16)
        self.assertEqual(sorted(self.spans), [0, 1, 2, 3])
        for tid, track in self.spans.items():
            self.assertEqual([s.name for s in track if s.cat == "barrier"], ["zavi_barrier"] * episodes, tid)
            self.assertEqual([s.name for s in track if s.cat == "phase"], ["between barriers"] * (episodes + 1), tid)

    def test_a_stretch_ends_where_its_barrier_begins_and_the_next_starts_at_the_release(self):
        for tid, track in self.spans.items():
            top = [s for s in track if s.cat in ("phase", "barrier")]
            for before, after in zip(top, top[1:]):
                self.assertEqual(before.end, after.start, f"track {tid}")

    def test_every_track_starts_at_the_runs_start_and_its_times_never_tie(self):
        for tid, track in self.spans.items():
            self.assertEqual(track[0].start, 0, tid)
            self.assertEqual(track[0].name, "between barriers" if tid == 0 else "not started", tid)
            # A time is two edges' only where one span ends and another of another name begins.
            at = {}
            for span in track:
                at.setdefault(span.start, []).append(("begin", span.name))
                at.setdefault(span.end, []).append(("end", span.name))
            for time, edges in at.items():
                if len(edges) > 1:
                    self.assertEqual(sorted(kind for kind, _ in edges), ["begin", "end"], (tid, time, edges))
                    self.assertNotEqual(edges[0][1], edges[1][1], (tid, time))

    def test_tracks_are_named_by_the_report_and_main_spawns_and_waits_for_each_process(self):
        numbers = {}
        for tid, name in names(self.trace).items():
            number, process = name.removeprefix("Proc ").split(" (process ")
            self.assertEqual(process, f"{tid})")
            numbers[tid] = int(number)
        self.assertEqual(sorted(numbers.values()), [0, 1, 2, 3])
        instants = events(self.trace, "i")
        self.assertEqual(sorted(e["args"]["process"] for e in instants[0] if e["name"] == "spawn"), [1, 2, 3])
        self.assertEqual(sorted(e["args"]["process"] for e in instants[0] if e["name"] == "wait"), [1, 2, 3])
        running = [e["args"]["running"] for e in events(self.trace, "C")[0]]
        self.assertEqual(running[:3], [1, 2, 3])
        self.assertEqual(running[-1], 0)
        for tid in (1, 2, 3):
            self.assertTrue(any(s.cat == "lock" for s in self.spans[tid]))

    def test_flows_lead_from_each_release_spawn_and_end_to_where_they_act(self):
        f = flows(self.trace)
        episodes = 3 + 2 * math.ceil(256 / 16)
        # Each episode: one last arrival releases the three others, at the ends of their waits.
        self.assertEqual(len(f["released"]), 3 * episodes)
        barrier_ends = {(s.tid, s.end) for s in spans(self.trace, NS)[0] if s.cat == "barrier"}
        for (a, ta), (b, tb) in f["released"]:
            self.assertIn((a, ta), barrier_ends)
            self.assertIn((b, tb), barrier_ends)
            self.assertNotEqual(a, b)
        # Main spawns each process, which starts after; each end reaches one of main's zavi_wait ends.
        self.assertEqual(sorted(b for (a, _), (b, _) in f["spawned"]), [1, 2, 3])
        for (a, ta), (b, tb) in f["spawned"]:
            self.assertEqual(a, 0)
            self.assertLess(ta, tb)
            self.assertEqual(self.spans[b][0].end, tb)  # its "not started" ends there
        waits = {s.end for s in self.spans[0] if s.name == "zavi_wait"}
        self.assertEqual(sorted(a for (a, _), _ in f["ended"]), [1, 2, 3])
        for (a, ta), (b, tb) in f["ended"]:
            self.assertEqual((b, self.spans[a][-1].end), (0, ta))
            self.assertIn(tb, waits)


class PrimitivesTrace(unittest.TestCase):
    """A run that waits in each primitive and makes each kind of mark."""

    def test_each_wait_and_mark_is_recorded_where_it_happens_and_tracks_take_the_programs_numbers(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "p.json")
            done = run([PRIMITIVES], trace=path)
            self.assertEqual(done.returncode, 0, done.stderr)
            trace = read(path, "primitives")
        check_whole(self, trace, NS)
        found = by_track(spans(trace, NS)[0])
        for tid in (1, 2):
            cats = {s.cat for s in found[tid]}
            self.assertTrue({"lock", "barrier", "semaphore", "flag", "phase"} <= cats, f"track {tid}: {cats}")
            # The flag's wait takes the flag's lock: a lock span inside it.
            flag = next(s for s in found[tid] if s.cat == "flag")
            self.assertEqual(flag.name, "zavi_flag_wait")
            inside = [s for s in found[tid] if s.cat == "lock" and flag.start <= s.start and s.end <= flag.end]
            self.assertEqual(len(inside), 1, f"track {tid}")
            self.assertEqual({s.name for s in found[tid] if s.cat == "semaphore"}, {"zavi_psema"})
        self.assertEqual(sum(s.name == "zavi_wait" and s.cat == "runtime" for s in found[0]), 2)
        marks = [(e["name"], e.get("args")) for e in events(trace, "i")[0] if e["cat"] == "marker"]
        self.assertEqual(marks, [("zavi_simulation_mark", {"mark": 0}), ("zavi_simulation_mark_id", {"id": 7, "count": 0}),
                                 ("zavi_simulation_mark_id", {"id": 7, "count": 1})])
        # The program printed which process took which number: the tracks say the same.
        taken = [line.split() for line in done.stdout.splitlines() if line.startswith("trace-primitives: number")]
        self.assertEqual(len(taken), 3)
        self.assertEqual(names(trace), {int(w[5]): f"Proc {w[2]} (process {w[5]})" for w in taken})

    def test_a_run_that_a_started_process_ends_writes_a_whole_trace(self):
        # The others still spin at a barrier that never completes: their
        # last waits are left out, all they finished is there.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "end.json")
            done = run([END, "finish", "3"], trace=path)
            self.assertEqual(done.returncode, 0, done.stderr)
            trace = read(path, "ended-by-a-process")
        check_whole(self, trace, NS)
        finish = [e for e in trace["traceEvents"] if e["name"] == "zavi_finish"]
        self.assertEqual(len(finish), 1)
        ender = finish[0]["tid"]
        self.assertIn(ender, (1, 2))
        # Main, still in zavi_wait, shows its spawns (the second only if it
        # was recorded before the process it started ended the run); each
        # started process its lock and its first stretch, closed at the
        # barrier or, for the one that ended the run, at the end, around
        # the finish.
        self.assertIn([e["args"]["process"] for e in events(trace, "i")[0]], ([1], [1, 2]))
        found = by_track(spans(trace, NS)[0])
        self.assertNotIn(0, found)
        for tid in (1, 2):
            self.assertEqual([(s.name, s.cat) for s in found[tid]],
                             [("not started", "process"), ("between barriers", "phase"), ("zavi_lock", "lock")])
        last = found[ender][1]
        self.assertGreaterEqual(last.end, units(finish[0]["ts"], NS))


class Schema(unittest.TestCase):
    """The schema takes the writer's categories and refuses what a viewer would misdraw."""

    def test_the_categories_are_the_writers(self):
        with open(SCHEMA) as f:
            self.assertEqual(json.load(f)["$defs"]["category"]["enum"], categories())

    def test_a_span_with_a_length_or_args_an_end_without_its_name_and_a_flow_without_its_binding_are_refused(self):
        good = {"name": "zavi_lock", "cat": "lock", "ph": "B", "ts": 1.5, "pid": 1, "tid": 0}
        flow = {"name": "released", "cat": "barrier", "ph": "f", "bp": "e", "id": 1, "ts": 2, "pid": 1, "tid": 0}
        other = {"source": "zavi_host", "capped": False, "cap": 1, "dropped": 0, "processes": 1, "end": 2}
        self.assertEqual(schema_errors({"traceEvents": [good, dict(good, ph="E"), flow], "otherData": other}), [])
        bad = {
            "a span as a start and a length": dict(good, ph="X", dur=1),
            "args on a span's begin": dict(good, args={"cycles": 3}),
            "an end without its name": {k: v for k, v in dict(good, ph="E").items() if k != "name"},
            "a category of no list": dict(good, cat="waits"),
            "a time before the run": dict(good, ts=-1),
            "a flow's finish bound to nothing": {k: v for k, v in flow.items() if k != "bp"},
            "a flow's start with a binding": dict(flow, ph="s"),
        }
        for what, event in bad.items():
            with self.subTest(what):
                self.assertNotEqual(schema_errors({"traceEvents": [event], "otherData": other}), [])


class Settings(unittest.TestCase):
    def test_the_cap_counts_the_whole_trace_keeps_a_valid_file_and_says_so_where_a_viewer_shows_it(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "capped.json")
            done = run([LU, "-n", "256", "-p", "4", "-b", "16"], trace=path, env={"ZAVI_TRACE_CAP": "10"})
            self.assertEqual(done.returncode, 0, done.stderr)
            trace = read(path, "lu-p4-capped")
        other = trace["otherData"]
        self.assertIn(f"zavi: the trace {path} is capped: it reached ZAVI_TRACE_CAP=10 events, {other['dropped']} later "
                      "events of 4 of 4 processes left out", done.stderr)
        check_whole(self, trace, NS)
        self.assertEqual(other["capped"], True)
        self.assertGreater(other["dropped"], 0)
        found = spans(trace, NS)[0]
        kept = [s for s in found if s.cat not in ("trace", "process")]
        kept += [e for e in trace["traceEvents"] if e["ph"] in ("i", "C")]
        self.assertEqual(len(kept), 10)
        # Each track's cut runs to its end, where a viewer draws it; the run's name says so too.
        cut = [s for s in found if s.name == "trace capped"]
        self.assertEqual(sorted(s.tid for s in cut), [0, 1, 2, 3])
        self.assertEqual({s.end for s in cut}, {units(other["end"], NS)} | {s.end for s in cut if s.tid != 0})
        self.assertIn({"name": "process_name", "ph": "M", "pid": trace["traceEvents"][0]["pid"], "tid": 0,
                       "args": {"name": "lu (trace capped)"}}, trace["traceEvents"])

    def test_the_cap_takes_no_memory_before_the_records_come(self):
        """Room is taken a chunk at a time as records come, never per process up front: at the largest cap
        64 processes take no more memory than at a small one, but for the records kept (about 5 000 here)."""
        peak = {}
        for cap in ("1000", "100000000"):
            with tempfile.TemporaryDirectory() as d:
                environment = {k: v for k, v in os.environ.items() if not k.startswith("ZAVI_")}
                environment.update(ZAVI_TRACE=os.path.join(d, "t.json"), ZAVI_TRACE_CAP=cap)
                child = subprocess.Popen([LU, "-n", "128", "-p", "64", "-b", "8"], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, env=environment)
                deadline = time.monotonic() + 120
                while not (ended := os.wait4(child.pid, os.WNOHANG))[0]:
                    if time.monotonic() > deadline:
                        child.kill()
                        os.wait4(child.pid, 0)
                        self.fail(f"lu with ZAVI_TRACE_CAP={cap} did not end within 120 s")
                    time.sleep(0.01)
                child.returncode = os.waitstatus_to_exitcode(ended[1])  # reaped here, not by Popen
                self.assertEqual(child.returncode, 0, cap)
                peak[cap] = ended[2].ru_maxrss * 1024
        # An index of cap / 1024 pointers per process, up front, would take 50 MB more; a sanitizer's own
        # memory moves by some 12 MB from run to run.
        self.assertLess(peak["100000000"] - peak["1000"], 25 << 20, peak)

    def test_a_cap_that_is_no_count_is_said_and_the_default_kept(self):
        for text in ("0", "ten", "100000001", "-5"):
            with self.subTest(text), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "t.json")
                done = run([PRIMITIVES], trace=path, env={"ZAVI_TRACE_CAP": text})
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(f"zavi: ZAVI_TRACE_CAP={text} is not a count of events from 1 to 100000000; "
                              "the cap stays 2000000", done.stderr)
                self.assertEqual(load(path)["otherData"]["cap"], 2000000)

    def test_off_writes_no_file(self):
        for trace in (None, ""):
            with self.subTest(repr(trace)), tempfile.TemporaryDirectory() as d:
                done = run([LU, "-n", "64", "-p", "2", "-b", "16"], trace=trace, cwd=d)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stderr, "")
                self.assertEqual(os.listdir(d), [])

    def test_a_file_that_cannot_be_written_is_said_and_the_run_goes_on(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "no-such-folder", "t.json")
            done = run([LU, "-n", "64", "-p", "2", "-b", "16", "-t"], trace=path)
        self.assertEqual(done.returncode, 0)
        self.assertIn("TEST PASSED", done.stdout)
        self.assertEqual(done.stderr, f"zavi: ZAVI_TRACE={path} cannot be written (No such file or directory): "
                                      "the run records no trace\n")

    def test_the_file_is_written_beside_its_target_and_renamed_at_the_end_never_through_a_link(self):
        with tempfile.TemporaryDirectory() as d:
            path, victim = os.path.join(d, "t.json"), os.path.join(d, "victim")
            with open(victim, "w") as f:
                f.write("kept\n")
            os.symlink(victim, path)
            os.mkdir(os.path.join(d, "folder"))
            cases = [(path, "is a symbolic link (the trace replaces only a regular file)"),
                     (os.path.join(d, "folder"), "is a directory")]
            if os.path.exists("/dev/full"):
                cases.append(("/dev/full", "is a device (the trace replaces only a regular file)"))
            for target, reason in cases:
                with self.subTest(target):
                    done = run([LU, "-n", "64", "-p", "2", "-b", "16", "-t"], trace=target)
                    self.assertEqual(done.returncode, 0)
                    self.assertIn("TEST PASSED", done.stdout)
                    self.assertEqual(done.stderr, f"zavi: ZAVI_TRACE={target} {reason}: the run records no trace\n")
            with open(victim) as f:
                self.assertEqual(f.read(), "kept\n")
            self.assertEqual(sorted(os.listdir(d)), ["folder", "t.json", "victim"])
            os.remove(path)
            # A run killed before its end leaves the trace that was there; a write that fails at the end
            # (here past the file size limit: EFBIG, as a full disk's ENOSPC) too, and says why.
            with open(path, "w") as f:
                f.write("before\n")
            environment = {k: v for k, v in os.environ.items() if not k.startswith("ZAVI_")}
            child = subprocess.Popen([LU, "-n", "2048", "-p", "1", "-b", "16"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=dict(environment, ZAVI_TRACE=path))
            time.sleep(0.3)
            child.kill()
            child.wait(timeout=60)
            with open(path) as f:
                self.assertEqual(f.read(), "before\n")
            for name in os.listdir(d):
                if name.startswith(".t.json.partial."):
                    os.remove(os.path.join(d, name))  # what a killed run leaves: its own temporary file

            def limit():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
            done = subprocess.run([LU, "-n", "64", "-p", "2", "-b", "16", "-t"], capture_output=True, text=True,
                                  timeout=120, env=dict(environment, ZAVI_TRACE=path), preexec_fn=limit)
            self.assertEqual(done.returncode, 0)
            self.assertEqual(done.stderr, f"zavi: the trace {path} could not be written whole: File too large\n")
            with open(path) as f:
                self.assertEqual(f.read(), "before\n")
            self.assertEqual(sorted(os.listdir(d)), ["folder", "t.json", "victim"])


if __name__ == "__main__":
    unittest.main()
