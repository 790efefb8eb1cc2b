#!/usr/bin/env python3
"""The host run-time's timeline (ZAVI_TRACE=FILE): the real lu (LU_PROGRAM),
a run that waits in every primitive (LU_TRACE_PRIMITIVES) and a run that a
started process ends (LU_END_PROGRAM), each trace checked against
docs/trace.schema.json with Debian's python3-jsonschema, and for its
episodes, its order and its nesting; the cap; tracing off; files that
cannot be written."""

import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

from trace_schema import schema_errors

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LU = os.environ.get("LU_PROGRAM", os.path.join(ROOT, "build", "default", "lu"))
PRIMITIVES = os.environ.get("LU_TRACE_PRIMITIVES", os.path.join(ROOT, "build", "default", "tests", "trace-primitives"))
END = os.environ.get("LU_END_PROGRAM", os.path.join(ROOT, "build", "default", "tests", "end-from-process"))



def run(command, trace=None, env=None, cwd=None):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("ZAVI_")}
    if trace is not None:
        environment["ZAVI_TRACE"] = trace
    environment.update(env or {})
    return subprocess.run(command, capture_output=True, text=True, timeout=120, env=environment, cwd=cwd)



def ns(value):
    """A time of the file (microseconds, three decimals) in whole nanoseconds."""
    return round(value * 1000)


def by_track(trace, ph):
    tracks = {}
    for event in trace["traceEvents"]:
        if event["ph"] == ph:
            tracks.setdefault(event["tid"], []).append(event)
    return tracks


def order_errors(trace):
    """Timestamps never go back on a track, in the file's order."""
    last, errors = {}, []
    for k, event in enumerate(trace["traceEvents"]):
        if event["ph"] == "M":
            continue
        if ns(event["ts"]) < last.get(event["tid"], 0):
            errors.append(f"event {k} on track {event['tid']} goes back in time")
        last[event["tid"]] = ns(event["ts"])
    return errors


def nesting_errors(trace):
    """Each span lies within the span it starts in, or after it."""
    errors = []
    for tid, spans in by_track(trace, "X").items():
        open_spans = []
        for span in spans:
            start, end = ns(span["ts"]), ns(span["ts"]) + ns(span["dur"])
            while open_spans and start >= open_spans[-1][1]:
                open_spans.pop()
            if open_spans and end > open_spans[-1][1]:
                errors.append(f"track {tid}: {span['name']} at {span['ts']} ends after {open_spans[-1][2]}")
            open_spans.append((start, end, span["name"]))
    return errors


def check_whole(test, trace):
    test.assertEqual(schema_errors(trace), [])
    test.assertEqual(order_errors(trace), [])
    test.assertEqual(nesting_errors(trace), [])


def load(path):
    with open(path) as f:
        return json.load(f)


class LuTrace(unittest.TestCase):
    """lu -n 256 -p 4 -b 16: every process passes 3 + 2 ceil(n / B) barrier
    episodes; each is one barrier span and the stretches around them are
    the spans episode 0 to episode 35."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.dir.name, "lu.json")
        cls.done = run([LU, "-n", "256", "-p", "4", "-b", "16", "-t"], trace=cls.path)
        cls.trace = load(cls.path)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_the_run_is_unchanged(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        self.assertIn("TEST PASSED", self.done.stdout)
        self.assertEqual(self.done.stderr, "")

    def test_the_trace_is_valid_in_order_and_nested(self):
        check_whole(self, self.trace)
        self.assertEqual(self.trace["otherData"]["capped"], False)

    def test_every_barrier_episode_of_every_process_once(self):
        episodes = 3 + 2 * math.ceil(256 / 16)
        barriers = {tid: [e for e in spans if e["cat"] == "barrier"] for tid, spans in by_track(self.trace, "X").items()}
        self.assertEqual(sorted(barriers), [0, 1, 2, 3])
        for tid, spans in barriers.items():
            self.assertEqual([s["args"]["episode"] for s in spans], list(range(episodes)), f"track {tid}")
        phases = {tid: [e["name"] for e in spans if e["cat"] == "phase"] for tid, spans in by_track(self.trace, "X").items()}
        for tid, names in phases.items():
            self.assertEqual(names, [f"episode {k}" for k in range(episodes + 1)], f"track {tid}")

    def test_an_episode_ends_where_its_barrier_begins_and_the_next_starts_at_the_release(self):
        for tid, spans in by_track(self.trace, "X").items():
            top = [s for s in spans if s["cat"] in ("phase", "barrier")]
            for before, after in zip(top, top[1:]):
                self.assertEqual(ns(before["ts"]) + ns(before["dur"]), ns(after["ts"]), f"track {tid}")

    def test_tracks_are_named_and_main_spawns_and_waits_for_each_process(self):
        names = {e["tid"]: e["args"]["name"] for e in self.trace["traceEvents"] if e["name"] == "thread_name"}
        self.assertEqual(names, {k: f"process {k}" for k in range(4)})
        instants = by_track(self.trace, "i")
        self.assertEqual(sorted(e["args"]["process"] for e in instants[0] if e["name"] == "spawn"), [1, 2, 3])
        self.assertEqual(sorted(e["args"]["process"] for e in instants[0] if e["name"] == "wait"), [1, 2, 3])
        running = [e["args"]["running"] for e in by_track(self.trace, "C")[0]]
        self.assertEqual(running[:3], [1, 2, 3])
        self.assertEqual(running[-1], 0)
        # Each started process takes the lock that hands out the numbers.
        for tid in (1, 2, 3):
            self.assertTrue(any(s["cat"] == "lock" for s in by_track(self.trace, "X")[tid]))


class PrimitivesTrace(unittest.TestCase):
    """A run that waits in each primitive and makes each kind of mark."""

    def test_each_wait_and_mark_is_recorded_where_it_happens(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "p.json")
            done = run([PRIMITIVES], trace=path)
            self.assertEqual(done.returncode, 0, done.stderr)
            trace = load(path)
        check_whole(self, trace)
        spans = by_track(trace, "X")
        for tid in (1, 2):
            cats = {s["cat"] for s in spans[tid]}
            self.assertTrue({"lock", "barrier", "semaphore", "flag", "phase"} <= cats, f"track {tid}: {cats}")
            # The flag's wait takes the flag's lock: a lock span inside it.
            flag = next(s for s in spans[tid] if s["cat"] == "flag")
            inside = [s for s in spans[tid] if s["cat"] == "lock" and ns(flag["ts"]) <= ns(s["ts"])
                      and ns(s["ts"]) + ns(s["dur"]) <= ns(flag["ts"]) + ns(flag["dur"])]
            self.assertEqual(len(inside), 1, f"track {tid}")
        self.assertEqual(sum(s["name"] == "zavi_wait" and s["cat"] == "runtime" for s in spans[0]), 2)
        marks = [(e["name"], e.get("args")) for e in by_track(trace, "i")[0] if e["cat"] == "marker"]
        self.assertEqual(marks, [("mark 0", {"mark": 0}), ("mark_id 7", {"id": 7, "count": 0}),
                                 ("mark_id 7", {"id": 7, "count": 1})])

    def test_a_run_that_a_started_process_ends_writes_a_whole_trace(self):
        # The others still spin at a barrier that never completes: their
        # last waits are left out, all they finished is there.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "end.json")
            done = run([END, "finish", "3"], trace=path)
            self.assertEqual(done.returncode, 0, done.stderr)
            trace = load(path)
        check_whole(self, trace)
        finish = [e for e in trace["traceEvents"] if e["name"] == "finish"]
        self.assertEqual(len(finish), 1)
        ender = finish[0]["tid"]
        self.assertIn(ender, (1, 2))
        # Main, still in zavi_wait, shows its spawns (the second only if it
        # was recorded before the process it started ended the run); each
        # started process its lock and its first stretch, closed at the
        # barrier or, for the one that ended the run, at the end, around
        # the finish.
        self.assertIn([e["args"]["process"] for e in by_track(trace, "i")[0]], ([1], [1, 2]))
        spans = by_track(trace, "X")
        self.assertNotIn(0, spans)
        for tid in (1, 2):
            self.assertEqual([(s["name"], s["cat"]) for s in spans[tid]], [("episode 0", "phase"), ("lock", "lock")])
        last = spans[ender][0]
        self.assertGreaterEqual(ns(last["ts"]) + ns(last["dur"]), ns(finish[0]["ts"]))


class Settings(unittest.TestCase):
    def test_the_cap_keeps_a_valid_file_and_says_so(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "capped.json")
            done = run([LU, "-n", "256", "-p", "4", "-b", "16"], trace=path, env={"ZAVI_TRACE_CAP": "10"})
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn(f"zavi: the trace {path} is capped: 4 of 4 processes reached ZAVI_TRACE_CAP=10 events",
                          done.stderr)
            trace = load(path)
        check_whole(self, trace)
        self.assertEqual(trace["otherData"]["capped"], True)
        self.assertGreater(trace["otherData"]["dropped"], 0)
        for tid in range(4):
            events = [e for e in trace["traceEvents"] if e["tid"] == tid and e["ph"] != "M"]
            self.assertEqual(len(events), 11, f"track {tid}")  # the cap and where it stopped
            self.assertEqual(events[-1]["name"], "trace capped")

    def test_a_cap_that_is_no_count_is_said_and_the_default_kept(self):
        for text in ("0", "ten", "100000001", "-5"):
            with self.subTest(text), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "t.json")
                done = run([PRIMITIVES], trace=path, env={"ZAVI_TRACE_CAP": text})
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(f"zavi: ZAVI_TRACE_CAP={text} is not a count of events from 1 to 100000000; "
                              "the cap stays 100000", done.stderr)
                self.assertEqual(load(path)["otherData"]["cap"], 100000)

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
        if os.path.exists("/dev/full"):
            done = run([LU, "-n", "64", "-p", "2", "-b", "16", "-t"], trace="/dev/full")
            self.assertEqual(done.returncode, 0)
            self.assertIn("TEST PASSED", done.stdout)
            self.assertEqual(done.stderr, "zavi: the trace /dev/full could not be written whole: "
                                          "No space left on device\n")


if __name__ == "__main__":
    unittest.main()
