#!/usr/bin/env python3
"""tools/timeline: small traces of our own (every kind of span, nested, the
simulator's kinds among them), a real trace of lu (LU_PROGRAM), and files
that are not traces, which it refuses with a message and status 1."""

import importlib.machinery
import importlib.util
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOL = os.path.join(ROOT, "tools", "timeline")
LU = os.environ.get("LU_PROGRAM", os.path.join(ROOT, "build", "default", "lu"))

# tools/timeline is a script without the .py ending: loaded by its path.
_loader = importlib.machinery.SourceFileLoader("timeline", TOOL)
timeline = importlib.util.module_from_spec(importlib.util.spec_from_loader("timeline", _loader))
_loader.exec_module(timeline)


def span(tid, name, cat, ts, dur):
    return {"name": name, "cat": cat, "ph": "X", "ts": ts, "dur": dur, "pid": 1, "tid": tid}


def small_trace():
    """Two simulated processes: an initialization, kernels, every wait
    (a lock inside a flag's wait), run-time work, instants, a counter."""
    events = [{"name": "thread_name", "ph": "M", "pid": 1, "tid": t, "args": {"name": f"process {t}"}} for t in (0, 1)]
    events += [span(0, "initialization", "phase", 0, 100), span(0, "bmod", "kernel", 100, 50),
               span(0, "barrier", "barrier", 150, 30), span(0, "zavi_wait", "runtime", 180, 20),
               span(1, "bdiv", "kernel", 10, 60), span(1, "flag", "flag", 70, 40), span(1, "lock", "lock", 75, 10),
               span(1, "semaphore", "semaphore", 90, 15), span(1, "barrier", "barrier", 110, 70)]
    events += [{"name": "spawn", "cat": "process", "ph": "i", "s": "t", "ts": 5, "pid": 1, "tid": 0},
               {"name": "mark 0", "cat": "marker", "ph": "i", "s": "t", "ts": 120, "pid": 1, "tid": 1},
               {"name": "L1 misses", "ph": "C", "ts": 100, "pid": 1, "args": {"process 0": 12}}]
    return {"traceEvents": events, "otherData": {"source": "zavi-sim", "capped": False}}


def run_tool(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True, timeout=120)


def png_size(path):
    """The width and height of a PNG, from its header; None when it is none."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def begin_end(tid, name, cat, ts, end):
    """A span as the writers write it: a begin and an end event."""
    return [{"name": name, "cat": cat, "ph": ph, "ts": t, "pid": 1, "tid": tid} for ph, t in (("B", ts), ("E", end))]


class Layout(unittest.TestCase):
    def read(self, events):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.json")
            with open(path, "w") as f:
                json.dump({"traceEvents": events}, f)
            return timeline.read(path)

    def test_a_span_inside_another_is_drawn_one_level_deeper_and_abutting_ones_side_by_side(self):
        # Begin and end events in the file's order: the barrier that begins
        # where the stretch before it ends is beside it, not inside.
        events = (begin_end(0, "between barriers", "phase", 0.1, 0.3) + begin_end(0, "zavi_barrier", "barrier", 0.3, 5.3)
                  + begin_end(0, "flag", "flag", 6, 10)[:1] + begin_end(0, "lock", "lock", 7, 8)
                  + begin_end(0, "semaphore", "semaphore", 8, 10) + begin_end(0, "flag", "flag", 6, 10)[1:])
        rows, end, _ = self.read(events)
        self.assertEqual(end, 10)
        kinds = {label: k for k, (label, _, _) in enumerate(timeline.KINDS)}
        self.assertEqual([(kind, depth) for _, _, kind, depth in timeline.depths(rows[0].spans)],
                         [(kinds["phase"], 0), (kinds["barrier wait"], 0), (kinds["flag wait"], 0),
                          (kinds["lock wait"], 1), (kinds["semaphore wait"], 1)])

    def test_phases_and_kernels_have_colours_of_their_own_and_a_tracks_not_started_is_left_blank(self):
        colours = {label: colour for label, colour, _ in timeline.KINDS}
        self.assertEqual(len(set(colours.values())), len(colours))
        self.assertNotEqual(colours["phase"], colours["kernel"])
        rows, _, _ = self.read(begin_end(1, "not started", "process", 0, 40) + begin_end(1, "bmod", "kernel", 40, 50))
        self.assertEqual([(s, e) for s, e, _ in rows[0].spans], [(40, 50)])

    def test_the_categories_are_the_writers_own(self):
        self.assertEqual(timeline.categories()[:7],
                         ["phase", "kernel", "barrier", "lock", "semaphore", "flag", "runtime"])
        self.assertEqual([label for label, _, _ in timeline.KINDS][-1], "trace capped (events left out)")


class Draws(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, name, content):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
        return path

    def test_a_small_trace_becomes_a_png_of_the_width_asked_for(self):
        trace = self.write("small.json", small_trace())
        out = os.path.join(self.dir.name, "small.png")
        done = run_tool(trace, "-o", out, "--width", "900")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, f"tools/timeline: 2 processes drawn into {out}\n")
        width, height = png_size(out)
        self.assertEqual(width, 900)
        # One row more, a taller picture.
        more = small_trace()
        more["traceEvents"].append(span(2, "bmod", "kernel", 0, 10))
        done = run_tool(self.write("more.json", more), "-o", os.path.join(self.dir.name, "more.png"), "--width", "900")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertGreater(png_size(os.path.join(self.dir.name, "more.png"))[1], height)

    def test_the_picture_takes_the_trace_name_by_default(self):
        trace = self.write("named.json", small_trace())
        done = run_tool(trace)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIsNotNone(png_size(os.path.join(self.dir.name, "named.png")))

    def test_a_trace_of_lu_on_the_host(self):
        trace = os.path.join(self.dir.name, "lu.json")
        env = dict(os.environ, ZAVI_TRACE=trace)
        ran = subprocess.run([LU, "-n", "128", "-p", "3", "-b", "16"], capture_output=True, text=True, timeout=120,
                             env=env)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        if os.environ.get("LU_TRACE_KEEP"):  # for the viewer's test
            os.makedirs(os.environ["LU_TRACE_KEEP"], exist_ok=True)
            shutil.copyfile(trace, os.path.join(os.environ["LU_TRACE_KEEP"], "host-timeline-lu-p3.json"))
        done = run_tool(trace)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("3 processes drawn", done.stdout)
        self.assertIsNotNone(png_size(os.path.join(self.dir.name, "lu.png")))

    def test_what_is_not_a_trace_is_refused_and_nothing_drawn(self):
        bad_span = small_trace()
        bad_span["traceEvents"][3] = {"name": "bmod", "cat": "kernel", "ph": "X", "ts": 1, "pid": 1, "tid": 0}
        negative = small_trace()
        negative["traceEvents"][2]["ts"] = -4
        no_tid = small_trace()
        del no_tid["traceEvents"][4]["tid"]
        only_names = {"traceEvents": small_trace()["traceEvents"][:2]}
        cases = [
            ("text.json", "lu -n 256\n", "not a trace: no JSON (Expecting value: line 1 column 1 (char 0))"),
            ("list.json", [1, 2], "not a trace: no object with a list traceEvents"),
            ("other.json", {"traceEvents": {}}, "not a trace: no object with a list traceEvents"),
            ("event.json", {"traceEvents": [3]}, "not a trace: event 0 is not an object with a phase ph"),
            ("span.json", bad_span, "not a trace: event 3 (X) has no time dur of 0 or more"),
            ("negative.json", negative, "not a trace: event 2 (X) has no time ts of 0 or more"),
            ("tid.json", no_tid, "not a trace: event 4 (X) has no whole pid and tid"),
            ("empty.json", only_names, "not a trace: no spans and no instants"),
            ("end.json", {"traceEvents": begin_end(0, "bmod", "kernel", 1, 2)[1:]}, "not a trace: event 0 (E) ends no span"),
            ("open.json", {"traceEvents": begin_end(3, "bmod", "kernel", 1, 2)[:1]},
             "not a trace: track 3: a span begun at 1.0 never ends"),
            ("back.json", {"traceEvents": begin_end(0, "bmod", "kernel", 2, 1)},
             "not a trace: event 1 (E) ends before its span begins"),
            # Hostile: nesting no reader can follow, numbers past any float or any run, digits without end.
            ("deep.json", '{"traceEvents":' + "[" * 100000 + "]" * 100000 + "}",
             "not a trace: nested deeper than 100 levels (at byte 114)"),
            ("float.json", '{"traceEvents":[{"ph":"X","ts":1' + "0" * 400 + ',"dur":1,"pid":1,"tid":0}]}',
             "not a trace: event 0 (X) has a time ts past 10^15 µs"),
            ("infinite.json", '{"traceEvents":[{"ph":"i","ts":1e400,"pid":1,"tid":0}]}',
             "not a trace: event 0 (i) has no time ts of 0 or more"),
            ("late.json", {"traceEvents": [span(0, "bmod", "kernel", 1, 1e300)]},
             "not a trace: event 0 (X) has a time dur past 10^15 µs"),
            ("digits.json", '{"traceEvents":[{"ph":"X","ts":' + "9" * 5000 + ',"dur":1,"pid":1,"tid":0}]}',
             "not a trace: a number of more than 4300 digits (at byte 31)"),
        ]
        for name, content, message in cases:
            with self.subTest(name):
                path = self.write(name, content)
                done = run_tool(path)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr, f"tools/timeline: {path}: {message}\n")
                self.assertFalse(os.path.exists(os.path.splitext(path)[0] + ".png"))
        # The default picture of a trace named .png would be the trace itself: refused, the trace kept.
        same = self.write("same.png", small_trace())
        for args in ([same], [same, "-o", same]):
            with self.subTest(args=args):
                done = run_tool(*args)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr, f"tools/timeline: {same}: the picture would replace the trace "
                                              f"(give another -o)\n")
                with open(same) as f:
                    self.assertEqual(json.load(f), small_trace())
        missing = os.path.join(self.dir.name, "missing.json")
        done = run_tool(missing)
        self.assertEqual((done.returncode, done.stderr),
                         (1, f"tools/timeline: {missing}: cannot be read: No such file or directory\n"))


class Hostile(unittest.TestCase):
    """Names and paths from the trace are data to gnuplot, never its script: a newline, a quote or a
    backquote in a track's name, the program's name or the picture's path runs no command."""

    def test_no_name_or_path_runs_a_command(self):
        with tempfile.TemporaryDirectory() as d:
            victim = lambda k: os.path.join(d, f"ran{k}")
            trace = small_trace()
            trace["traceEvents"][0]["args"]["name"] = f'p0"\nsystem "touch {victim(1)}"\nprint "'
            trace["traceEvents"][1]["args"]["name"] = f"p1'\nsystem 'touch {victim(2)}'\n`touch {victim(3)}`"
            trace["traceEvents"].append({"name": "process_name", "ph": "M", "pid": 1, "tid": 0,
                                         "args": {"name": f'lu\r\n!touch {victim(4)}\n\x01\x7f\\"'}})
            path = os.path.join(d, "t.json")
            with open(path, "w") as f:
                json.dump(trace, f)
            # A path holds no slash but its folders': the command runs in gnuplot's folder, made in d.
            out = os.path.join(d, 'pic\nsystem "cd ..; touch ran5"\n.png')
            done = subprocess.run([sys.executable, TOOL, path, "-o", out], capture_output=True, text=True,
                                  timeout=120, env=dict(os.environ, TMPDIR=d))
            self.assertEqual([n for n in os.listdir(d) if n.startswith("ran")], [])
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIsNotNone(png_size(out))
            self.assertEqual(sorted(os.listdir(d)), sorted(["t.json", os.path.basename(out)]))
            # The title given on the command line is data too.
            done = run_tool(path, "-o", os.path.join(d, "t.png"), "--title", f"a\nsystem 'touch {victim(6)}'")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertFalse(os.path.exists(victim(6)))


if __name__ == "__main__":
    unittest.main()
