#!/usr/bin/env python3
"""What the tools write and read (tools/zavi_tools/files.py): a file goes to
a temporary one beside it and is renamed into place, never through a link
planted where it goes, and the victim such a link points to stays as it
was; an input must be a regular file of at most its bound. First the
package's writer, readers and capture alone, then the tools of the default
build (tools/scaling, tools/timeline, tools/same-outputs) each with a link
planted in place of every kind of file it writes, and with inputs that
never end or are too large, each under a memory limit and a time limit:
refused with one line and status 1. tools/characterize's own are in
characterize_files_test.py, which needs the image."""

import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOLS = os.path.join(ROOT, "tools")
sys.path.insert(0, TOOLS)
from zavi_tools import capture, files  # noqa: E402
from zavi_tools.failure import Failure  # noqa: E402

LU = os.environ.get("LU_PROGRAM", os.path.join(ROOT, "build", "default", "lu"))
VICTIM = "the victim's own words\n"
LINK_REFUSED = "is a symbolic link: the tools replace only a regular file"
# A tool that read /dev/zero whole would fail against this limit at once, not after gigabytes.
MEMORY = 1 << 30


def bounded(command, timeout=60, memory=MEMORY):
    """A tool's run within timeout seconds and, unless memory is None, at
    most that much address space (which a sanitizer's build of lu, with its
    shadow memory, cannot start in)."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                          preexec_fn=limit if memory is not None else None)


class Folder(unittest.TestCase):
    """A test in a folder of its own, with a victim outside the folder the tools write in."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.out = os.path.join(self.tmp, "out")
        os.mkdir(self.out)
        self.victim = os.path.join(self.tmp, "victim")
        with open(self.victim, "w") as f:
            f.write(VICTIM)

    def plant(self, name, target=None, folder=None):
        """A link at folder/name (in place of what is there) to target, the victim by default."""
        path = os.path.join(folder or self.out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.lexists(path):
            os.remove(path)
        os.symlink(target or self.victim, path)
        return path

    def assert_victim_untouched(self):
        with open(self.victim) as f:
            self.assertEqual(f.read(), VICTIM)

    def assert_no_temporaries(self, folder=None):
        left = [name for name in os.listdir(folder or self.out) if ".partial." in name]
        self.assertEqual(left, [])


class Output(Folder):
    def test_a_regular_file_or_nothing_is_replaced_and_anything_else_refused(self):
        def fifo(path):
            os.mkfifo(path)

        def dangling(path):
            os.symlink(os.path.join(self.tmp, "nowhere"), path)

        cases = [
            ("nothing", lambda path: None, None),
            ("a regular file", lambda path: open(path, "w").close(), None),
            ("a link to the victim", lambda path: os.symlink(self.victim, path), LINK_REFUSED),
            ("a dangling link", dangling, LINK_REFUSED),
            ("a directory", os.mkdir, "is a directory: the tools replace only a regular file"),
            ("a FIFO", fifo, "is a FIFO: the tools replace only a regular file"),
        ]
        for what, make, refusal in cases:
            with self.subTest(what):
                path = os.path.join(self.out, what.replace(" ", "-"))
                make(path)
                if refusal is None:
                    files.write_text(path, "new\n")
                    with open(path) as f:
                        self.assertEqual(f.read(), "new\n")
                else:
                    with self.assertRaises(Failure) as caught:
                        files.write_text(path, "new\n")
                    self.assertEqual(str(caught.exception), f"{path} {refusal}")
                    with self.assertRaises(Failure):
                        files.check_output(path)
                self.assert_victim_untouched()
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "nowhere")))
                self.assert_no_temporaries()

    def test_a_link_planted_at_the_temporary_name_makes_another_name_be_tried(self):
        planted = self.plant(f".t.csv.partial.{os.getpid()}.0")
        files.write_text(os.path.join(self.out, "t.csv"), "new\n")
        with open(os.path.join(self.out, "t.csv")) as f:
            self.assertEqual(f.read(), "new\n")
        self.assert_victim_untouched()
        self.assertTrue(os.path.islink(planted))

    def test_a_target_that_became_a_link_meanwhile_is_refused_at_the_rename(self):
        path = os.path.join(self.out, "t.csv")
        with self.assertRaisesRegex(Failure, LINK_REFUSED):
            with files.Output(path) as out:
                out.file.write(b"new\n")
                os.symlink(self.victim, path)
        self.assert_victim_untouched()
        self.assert_no_temporaries()

    def test_a_failure_while_writing_leaves_the_old_file_as_it_was(self):
        path = os.path.join(self.out, "t.csv")
        files.write_text(path, "old\n")
        with self.assertRaisesRegex(ValueError, "made to fail"):
            with files.Output(path) as out:
                out.file.write(b"half of it")
                raise ValueError("made to fail")
        with open(path) as f:
            self.assertEqual(f.read(), "old\n")
        self.assert_no_temporaries()


class Readers(Folder):
    def test_only_a_regular_file_within_its_bound_is_read(self):
        sized = os.path.join(self.tmp, "sized")
        with open(sized, "wb") as f:
            f.write(b"x" * 100)
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        cases = [
            ("a regular file", sized, 100, None),
            ("one byte too many", sized, 99, f"{sized} is larger than 99 bytes, the most a test file may be"),
            ("a device", "/dev/zero", 1 << 20, "/dev/zero is a device, not a regular file (a test file is read "
                                               "from one)"),
            ("a link to a device", self.plant("zero", "/dev/zero"), 1 << 20, "is a device, not a regular file"),
            ("a FIFO, never waited on", fifo, 1 << 20, "is a FIFO, not a regular file"),
            ("a directory", self.tmp, 1 << 20, "is a directory, not a regular file"),
        ]
        for what, path, limit, refusal in cases:
            with self.subTest(what):
                if refusal is None:
                    self.assertEqual(files.read_bytes(path, limit, "a test file"), b"x" * 100)
                else:
                    with self.assertRaisesRegex(Failure, re.escape(refusal)):
                        files.read_bytes(path, limit, "a test file")
        # The heads and tails of a file of any size.
        self.assertEqual(files.read_head(sized, 3, "a test file"), b"xxx")
        self.assertEqual(files.read_tail(sized, 4, "a test file"), "xxxx")
        with self.assertRaisesRegex(Failure, "is a device"):
            files.read_tail("/dev/zero", 4, "a test file")


class Capture(Folder):
    def run_captured(self, script):
        return capture.run(os.path.join(self.out, "run.out"), os.path.join(self.out, "run.err"),
                           ["sh", "-c", script])

    def test_the_outputs_are_in_place_after_the_command_whatever_its_status(self):
        cases = [("echo report; echo summary >&2", 0, "report\n", "summary\n"),
                 ("echo half; echo fault >&2; exit 3", 3, "half\n", "fault\n"),
                 ("echo before; kill -9 $$", 137, "before\n", "")]
        for script, status, out, err in cases:
            with self.subTest(script):
                self.assertEqual(self.run_captured(script), status)
                for name, text in (("run.out", out), ("run.err", err)):
                    with open(os.path.join(self.out, name)) as f:
                        self.assertEqual(f.read(), text)
                self.assert_no_temporaries()
        self.assertEqual(capture.run(os.path.join(self.out, "run.out"), os.path.join(self.out, "run.err"),
                                     [os.path.join(self.tmp, "missing")]), 127)
        with open(os.path.join(self.out, "run.err")) as f:
            self.assertIn("No such file or directory", f.read())

    def test_a_link_in_place_of_either_output_is_refused_before_the_command_runs(self):
        ran = os.path.join(self.tmp, "ran")
        for name in ("run.out", "run.err"):
            with self.subTest(name):
                planted = self.plant(name)
                with self.assertRaisesRegex(Failure, LINK_REFUSED):
                    self.run_captured(f"touch {ran}; echo words")
                self.assertFalse(os.path.exists(ran))
                self.assert_victim_untouched()
                os.remove(planted)
                self.assert_no_temporaries()

    def test_the_package_command_and_an_interrupted_one(self):
        out, err = os.path.join(self.out, "run.out"), os.path.join(self.out, "run.err")
        command = [sys.executable, os.path.join(TOOLS, "zavi_tools"), "capture", out, err]
        done = subprocess.run(command + ["sh", "-c", "echo report; exit 4"], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (4, "", ""))
        with open(out) as f:
            self.assertEqual(f.read(), "report\n")
        # Stopped by SIGTERM: its command stopped too, the outputs left as they were.
        started = os.path.join(self.tmp, "started")
        child = subprocess.Popen(command + ["sh", "-c", f"echo other; touch {started}; exec sleep 60"])
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(started) and time.monotonic() < deadline:
                time.sleep(0.05)
            child.send_signal(signal.SIGTERM)
            self.assertEqual(child.wait(timeout=30), 128 + signal.SIGTERM)
        finally:
            child.kill()
            child.wait(timeout=30)
        with open(out) as f:
            self.assertEqual(f.read(), "report\n")
        self.assert_no_temporaries()


def scaling(out):
    return [sys.executable, os.path.join(TOOLS, "scaling"), "--n", "16", "--p", "1", "--reps", "1", "--out", out,
            "--lu", LU]


def timeline(trace, picture):
    return [sys.executable, os.path.join(TOOLS, "timeline"), trace, "-o", picture]


def same_outputs_record(out):
    return [sys.executable, os.path.join(TOOLS, "same-outputs"), "record", out, "--sim", "/bin/true", "--jobs", "2"]


TRACE = ('{"traceEvents": [{"name": "bmod", "cat": "kernel", "ph": "X", "ts": 0, "dur": 5, "pid": 1, "tid": 0}], '
         '"otherData": {}}')


class PlantedLinks(Folder):
    """Every kind of file a tool of the default build writes, a link to the
    victim planted in its place: refused with one line, the victim as it
    was, no temporary file left."""

    def test_each_output_of_each_tool(self):
        trace = os.path.join(self.tmp, "trace.json")
        with open(trace, "w") as f:
            f.write(TRACE)
        cases = [("tools/scaling", "scaling", scaling, name)
                 for name in ("runs.csv", "speedup.dat", "phases.dat", "speedup.png", "phases.png", "phases.table")]
        cases += [("tools/timeline", "tools/timeline", lambda out: timeline(trace, os.path.join(out, "t.png")), "t.png"),
                  ("tools/same-outputs", "same-outputs", same_outputs_record, "lu-none-q100-p2-ff.out"),
                  ("tools/same-outputs", "same-outputs", same_outputs_record, "prim-extra6-p16.err")]
        for k, (tool, prog, command, name) in enumerate(cases):
            with self.subTest(tool=tool, name=name):
                out = os.path.join(self.tmp, f"out{k}")
                planted = self.plant(name, folder=out)
                done = bounded(command(out), timeout=240, memory=None)  # the runs of lu read no input
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr.splitlines()[-1], f"{prog}: {planted} {LINK_REFUSED}")
                self.assertTrue(os.path.islink(planted))
                self.assert_victim_untouched()
                self.assert_no_temporaries(out)


class BoundedInputs(Folder):
    """What a tool reads that is no regular file, or is too large: one line
    and status 1, within the memory and time limits."""

    def test_each_input_of_each_tool(self):
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        large = os.path.join(self.tmp, "large.json")
        with open(large, "wb") as f:
            f.truncate(files.TRACE_BYTES + 1)  # sparse: no disk spent
        old, new = os.path.join(self.tmp, "old"), os.path.join(self.tmp, "new")
        os.mkdir(old)
        os.mkdir(new)
        for folder in (old, new):
            with open(os.path.join(folder, "run.csv"), "w") as f:
                f.write("0,process\n")
        os.symlink("/dev/zero", os.path.join(new, "run.err"))
        with open(os.path.join(old, "run.err"), "w") as f:
            f.write("zavi-sim: 1 process\n")
        picture = os.path.join(self.out, "t.png")
        cases = [
            ("tools/timeline", timeline("/dev/zero", picture), "/dev/zero is a device, not a regular file (a trace "
                                                               "is read from one)"),
            ("tools/timeline", timeline(self.plant("zero.json", "/dev/zero"), picture), "is a device"),
            ("tools/timeline", timeline(fifo, picture), f"{fifo} is a FIFO, not a regular file"),
            ("tools/timeline", timeline(large, picture), f"{large} is larger than 256 MiB, the most a trace may be"),
            ("same-outputs", [sys.executable, os.path.join(TOOLS, "same-outputs"), "compare", old, new],
             f"{new}/run.err is a device, not a regular file (a file of a record is read from one)"),
        ]
        for prog, command, message in cases:
            with self.subTest(command=command[1:]):
                done = bounded(command, timeout=30)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith(f"{prog}: "), done.stderr)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(picture))


if __name__ == "__main__":
    unittest.main()
