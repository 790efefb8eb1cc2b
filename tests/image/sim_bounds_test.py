#!/usr/bin/env python3
"""zavi-sim bounded whatever its inputs: a table per reader (machine file,
image, options and the guest's memory) of hostile cases, each run under a
limit of the address space and a timeout, wanting status 125 and its cause,
with the run's peak resident size (the child's own, from wait4) within a
stated bound; and the CSV's writer against a link, a planted temporary
name, a device node made for the test (as root), a directory and a closed
standard output."""
import os
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SIM = os.environ["ZAVI_SIM"]
LU_SIM = os.environ["LU_SIM_IMAGE"]
EDGES = os.environ["SIM_EDGES_IMAGE"]
MIB, GIB = 1 << 20, 1 << 30
ASAN = "ASAN_OPTIONS" in os.environ  # shadow memory: neither a bound of the address space nor of the resident size


class Result:
    def __init__(self, status, stdout, stderr, peak):
        self.returncode, self.stdout, self.stderr, self.peak = status, stdout, stderr, peak


def run(*args, timeout=60, address_space=4 * GIB, close_stdout=False, env=None):
    """zavi-sim ARGS under a bound of its address space, ended after timeout
    seconds (a failure), with its peak resident size in bytes; env: the
    variables added to this environment."""
    def limit():
        if not ASAN:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if close_stdout:
            os.close(1)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        child = subprocess.Popen([SIM, *args], stdin=subprocess.DEVNULL, stdout=None if close_stdout else out,
                                 stderr=err, preexec_fn=limit, env={**os.environ, **(env or {})})
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(child.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                child.kill()
                os.wait4(child.pid, 0)
                raise AssertionError(f"zavi-sim {' '.join(map(str, args))[:200]} did not end within {timeout} s")
            time.sleep(0.01)
        child.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
        out.seek(0)
        err.seek(0)
        return Result(child.returncode, out.read(), err.read(), usage.ru_maxrss * 1024)


def elf(segments=1, functions=0):
    """A static big-endian MIPS executable of `segments` one-page loadable
    segments a page apart (the first one the text, its entry there) and
    `functions` function symbols: enough for the reader, never run."""
    ehsize, phentsize, shentsize = 52, 32, 40
    phoff = ehsize
    data_at = phoff + segments * phentsize
    data_at = (data_at + 15) & ~15
    names = b"\0f\0"
    symtab_at = data_at + 16
    symbols = b"\0" * 16 + b"".join(struct.pack(">IIIBBH", 1, 0x400000, 4, 0x12, 0, 1) for _ in range(functions))
    strtab_at = symtab_at + len(symbols)
    shoff = (strtab_at + len(names) + 3) & ~3
    header = b"\x7fELF" + bytes([1, 2, 1]) + b"\0" * 9 + struct.pack(
        ">HHIIIIIHHHHHH", 2, 8, 1, 0x400000, phoff, shoff, 0, ehsize, phentsize, segments, shentsize, 3, 0)
    program = b"".join(struct.pack(">IIIIIIII", 1, data_at, 0x400000 + 0x2000 * k, 0, 16, 4096,
                                   5 if k == 0 else 6, 4096) for k in range(segments))
    sections = (b"\0" * shentsize
                + struct.pack(">IIIIIIIIII", 0, 2, 0, 0, symtab_at, len(symbols), 2, 1, 4, 16)
                + struct.pack(">IIIIIIIIII", 0, 3, 0, 0, strtab_at, len(names), 0, 0, 1, 0))
    image = bytearray(header + program)
    image += b"\0" * (data_at - len(image)) + b"\0" * 16 + symbols + names
    image += b"\0" * (shoff - len(image)) + sections
    return bytes(image)


class Readers(unittest.TestCase):
    """Each hostile input is refused, with its cause, before it costs."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.files = {}

        def write(name, data):
            path = os.path.join(cls.tmp.name, name)
            with open(path, "wb") as f:
                f.write(data)
            cls.files[name] = path
            return path

        write("dotted.toml", b"x" + b".x" * 31000 + b" = 1\n")
        write("header.toml", b"[" + b"x." * 31000 + b"x]\n")
        write("arrays.toml", b"a = " + b"[" * 31000 + b"]" * 31000 + b"\n")
        write("inline.toml", b"a = " + b"{b = " * 20000 + b"1" + b"}" * 20000 + b"\n")
        write("in-strings.toml", b'description = "]]]]"\na = ["""x"""", ' + b"[" * 5000 + b"]" * 5000 + b"]\n")
        huge = write("huge.toml", b"a = [1")
        os.truncate(huge, 100 * MIB)  # one array of 100 MB, sparse here
        cls.forged = write("x\nzavi-sim: forged", b"[l4]\n")
        cls.fifo = os.path.join(cls.tmp.name, "fifo")
        os.mkfifo(cls.fifo)  # no writer: an open that waits for one would wait for ever
        write("segments", elf(segments=4100))
        write("functions", elf(functions=300000))
        image = write("huge-image", elf())
        os.truncate(image, 100 * MIB)
        image = write("large-image", elf())
        os.truncate(image, 60 * MIB)  # within the reader's bound: read whole, then refused as malformed
        dies = ", ".join(f"[{k}]" for k in range(8))
        write("eight-dies.toml", b'[l1]\nsize = "32K"\nline = 64\nways = 8\ncycles = 0\n'
                                 b'[l3]\nsize = "1024M"\nline = 64\nways = 16\ncycles = 10\n'
                                 b"dies = [" + dies.encode() + b"]\n")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check(self, cases, bound):
        for args, message in cases:
            with self.subTest(args=[a[-60:] for a in args]):
                r = run(*args, timeout=60)
                self.assertEqual(r.returncode, 125, r.stderr[-500:])
                self.assertRegex(r.stderr, rb"(?m)^zavi-sim: .*" + message)
                self.assertEqual(r.stdout, b"")  # refused before the program ran
                if not ASAN:
                    self.assertLess(r.peak, bound, f"peak resident size {r.peak >> 20} MiB")

    def test_machine_files(self):
        f = self.files
        self.check([
            (["--machine", f["dotted.toml"], LU_SIM], rb"dotted.toml:1: keys or values nested deeper than 64 levels"),
            (["--machine", f["header.toml"], LU_SIM], rb"header.toml:1: keys or values nested deeper than 64"),
            (["--machine", f["arrays.toml"], LU_SIM], rb"arrays.toml:1: keys or values nested deeper than 64"),
            (["--machine", f["inline.toml"], LU_SIM], rb"inline.toml:1: keys or values nested deeper than 64"),
            (["--machine", f["in-strings.toml"], LU_SIM], rb"in-strings.toml:2: keys or values nested deeper"),
            (["--machine", f["huge.toml"], LU_SIM], rb"the machine file \S+huge.toml is larger than 1024 KiB"),
            (["--machine", "/dev/zero", LU_SIM], rb"the machine file /dev/zero is larger than 1024 KiB"),
            (["--machine", self.forged, LU_SIM], rb"x\\x0azavi-sim: forged:1: unknown table 'l4'"),
        ], 100 * MIB)

    def test_the_machine_files_name_cannot_forge_a_line(self):
        r = run("--machine", self.forged, LU_SIM)
        self.assertNotRegex(r.stderr, rb"(?m)^zavi-sim: forged")

    def test_images(self):
        f = self.files
        self.check([
            (["/dev/zero"], rb"/dev/zero: not a regular file"),
            ([self.tmp.name], rb"not a regular file \(a directory, a device or a pipe is no image\)"),
            ([self.fifo], rb"fifo: not a regular file"),
            ([f["huge-image"]], rb"huge-image: an image larger than 64 MiB \(104857600 bytes\)"),
            ([f["segments"]], rb"segments: more than 64 loadable segments"),
            ([f["functions"]], rb"functions: more than 262144 function symbols"),
        ], 100 * MIB)

    def test_options(self):
        self.check([
            (["--cache", "1024M:4:1", LU_SIM], rb"the caches of this machine would take 344066 MiB of host memory for "
                                               rb"the model's 64 processors, past its bound of 2048 MiB"),
            (["--l1", "32K:64:8:0", "--l2", "1024M:64:16:10", LU_SIM], rb"the caches of this machine would take"),
            (["--memory-cycles", "50", LU_SIM], rb"--memory-cycles \(--miss-cycles\) needs a cache"),
            (["--transfer-cycles", "5", "--machine", "ideal", LU_SIM], rb"--transfer-cycles needs a cache"),
            (["--csv", self.tmp.name, LU_SIM], rb"--csv \S+ is a directory"),
            # Each of the eight dies' L3 would take 336 MiB: refused before the first is built.
            (["--machine", self.files["eight-dies.toml"], LU_SIM], rb"the caches of this machine would take 2688 MiB"),
        ], 100 * MIB)

    @unittest.skipIf(ASAN, "AddressSanitizer reserves its shadow: no bound of the address space")
    def test_out_of_host_memory_is_one_line_naming_what_grew(self):
        # Under a bound of the address space (ulimit -v) each allocation that fails is one line and 125; the
        # memory model's own bound is what the process can still get, so it stops with its cause before then.
        f = self.files
        for args, address_space, message in [
            (["--cache", "4K:4:1", EDGES, "unmapped", "brk", "900"], 3584 * MIB,
             rb"the memory model's directory and records of lost lines passed its bound of \d+ MiB of host memory, what "
             rb"this process can still have under its address-space limit"),
            ([f["large-image"]], 40 * MIB, rb"out of host memory while reading the image"),
        ]:
            with self.subTest(args=args[-3:]):
                r = run(*args, timeout=120, address_space=address_space)
                self.assertEqual(r.returncode, 125, r.stderr[-500:])
                self.assertRegex(r.stderr, rb"(?m)^zavi-sim: .*" + message)
                self.assertEqual(len([line for line in r.stderr.splitlines() if line.startswith(b"zavi-sim:")]), 1,
                                 r.stderr[-500:])


def header_of(csv_text):
    """The CSV's header: its first line after the run's description (the lines "# KEY: VALUE")."""
    return next((line for line in csv_text.splitlines() if not line.startswith("# ")), "")


class Running(unittest.TestCase):
    """What a run may grow, bounded while it runs."""

    def test_a_fully_associative_cache_is_searched_by_a_map(self):
        # 2^18 ways, each access a scan of them before: --max-instructions did not stop a run within minutes,
        # as the cost was the accesses'. And a whole run gives the right answer.
        r = run("--cache", "1M:4:262144", "--max-instructions", "20000000", LU_SIM, "-n", "256", "-p", "1", timeout=60)
        self.assertEqual(r.returncode, 125, r.stderr[-500:])
        self.assertRegex(r.stderr, rb"(?m)^zavi-sim: more than 20000000 instructions executed")
        r = run("--cache", "1M:4:262144", LU_SIM, "-n", "64", "-p", "2", "-b", "16", "-t", timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr[-500:])
        self.assertIn(b"TEST PASSED", r.stdout)

    def test_stores_to_pages_never_mapped_cost_the_host_no_more_than_the_limit(self):
        # 1 GiB of stores, a word a page, from the break's end and from a fresh mapping: each area is as large
        # as the 16 MiB limit, so the stores fault past it; before, the host committed the gigabyte.
        for area in ("brk", "map"):
            with self.subTest(area=area):
                r = run("--memory-limit", str(16 * MIB), EDGES, "unmapped", area, "1024", timeout=60)
                self.assertEqual(r.returncode, 125, r.stderr[-500:])
                self.assertRegex(r.stderr, rb"(?m)^zavi-sim: process 0: memory fault .*a store to unmapped address")
                self.assertNotIn(b"pages stored to", r.stdout)
                if not ASAN:
                    self.assertLess(r.peak, 3 * 16 * MIB + 64 * MIB, f"peak resident size {r.peak >> 20} MiB")

    @unittest.skipIf(ASAN, "the directory's 2 GiB under AddressSanitizer's shadow")
    def test_the_directory_stops_at_its_bound(self):
        # A line of 4 bytes for every page the guest stores to: a leaf of the directory per 16 KiB of guest
        # memory, 2 GiB of them for 256 MiB.
        r = run("--cache", "4K:4:1", EDGES, "unmapped", "brk", "400", timeout=120, address_space=8 * GIB)
        self.assertEqual(r.returncode, 125, r.stderr[-500:])
        self.assertRegex(r.stderr, rb"(?m)^zavi-sim: the memory model's directory and records of lost lines passed "
                                   rb"its bound of 2048 MiB of host memory")
        self.assertLess(r.peak, 2 * GIB + 400 * MIB + 128 * MIB, f"peak resident size {r.peak >> 20} MiB")

    def test_what_the_simulator_writes_for_the_guest_obeys_the_pages_protection(self):
        # Every call that fills a buffer in the text, or in the page a started process returns to, is EFAULT
        # (before, each wrote there, and a loop whose own text a call rewrote ran its new words in the analysis
        # and its old ones on the engine); PROT_NONE and PROT_READ mappings are EFAULT where Linux says so; a
        # mapped page the guest runs, rewritten by a call, runs its new words; zavi_fetch_op on a word of the
        # text is refused as a store there is.
        with open(EDGES, "rb") as f:
            entry = struct.unpack(">I", f.read(28)[24:28])[0]
        calls = ["getrandom", "gettimeofday", "clock_gettime", "clock_gettime64", "getrlimit", "prlimit64", "statx",
                 "sched_getaffinity", "getrlimit into the return page", "writev of the return page"]
        for args, status, stdout, stderr in [
            (["textcalls"], 0, "".join(f"{c}: -1 EFAULT\n" for c in calls) + "text as it was\n", None),
            # The four bytes written come before what printf holds until the end.
            (["protnone"], 0, "\0\0\0\0\nwrite of PROT_NONE: -1 EFAULT\n\nwrite of PROT_READ: 4 none\n"
                              "getrandom into PROT_READ: -1 EFAULT\n", None),
            (["rewritten"], 125, "rewritten: first 1\nrewritten: prlimit64 0, words 0xffffffff 0xffffffff\n",
             rb"process 0: a reserved instruction"),
            (["fetchop", f"0x{entry:x}"], 125, f"zavi_fetch_op at 0x{entry:08x}\n",
             rb"process 0: zavi_fetch_op: a store to read-only address 0x%08x" % entry),
        ]:
            with self.subTest(args=args):
                r = run(EDGES, *args, timeout=60)
                self.assertEqual(r.returncode, status, r.stderr[-500:])
                self.assertEqual(r.stdout.decode(), stdout)
                if stderr:
                    self.assertRegex(r.stderr, rb"(?m)^zavi-sim: " + stderr)

    def test_text_is_read_only_and_a_jump_into_a_guard_page_is_no_overflow(self):
        for mode, message in [("textstore", rb"process 0: memory fault at pc .*: a store to read-only address 0x"),
                              ("guardjump", rb"process 0: a jump to unmapped address 0x7efff010 \(ra .*\) "
                                            rb"\(the guard page of process 0's stack\)")]:
            with self.subTest(mode=mode):
                r = run(EDGES, mode, timeout=60)
                self.assertEqual(r.returncode, 125, r.stderr[-500:])
                self.assertRegex(r.stderr, rb"(?m)^zavi-sim: " + message)
                self.assertNotIn(b"stored, then", r.stdout)
                self.assertNotIn(b"stack overflow", r.stderr)


class Environment(unittest.TestCase):
    """The guest's figures do not move with the simulator's own environment."""

    LU = [LU_SIM, "-n", "32", "-p", "2", "-b", "8", "-s"]

    def test_the_guest_sees_only_the_variables_its_run_time_reads(self):
        clean = {k: v for k, v in os.environ.items() if not k.startswith("ZAVI_")}
        with tempfile.TemporaryDirectory() as tmp:
            base = subprocess.run([SIM, *self.LU], capture_output=True, env=clean, timeout=60)
            self.assertEqual(base.returncode, 0, base.stderr[-500:])
            for extra in [{"ZAVI_HOST_PIN": "1"}, {"ZAVI_TRACE": os.path.join(tmp, "t.json")},
                          {"ZAVI_SOMETHING": "x" * 5000}, {"ZAVI_10": "1", "ZAVI_": ""}]:
                with self.subTest(extra=list(extra)):
                    r = subprocess.run([SIM, *self.LU], capture_output=True, env={**clean, **extra}, timeout=60)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, base.stdout, base.stderr))
            self.assertEqual(os.listdir(tmp), [])
            # The marks' variables still reach it: ZAVI_1=1 starts the reported stretch at mark 1.
            r = subprocess.run([SIM, *self.LU], capture_output=True, env={**clean, "ZAVI_1": "1"}, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr[-500:])
            self.assertNotEqual(r.stderr, base.stderr)


class Csv(unittest.TestCase):
    """The CSV replaces a regular file only, through no link, and never
    receives what is meant for standard output."""

    LU = [LU_SIM, "-n", "32", "-p", "2", "-b", "8", "-t"]

    def test_a_link_as_the_target_is_refused_and_its_target_kept(self):
        with tempfile.TemporaryDirectory() as tmp:
            victim, csv = os.path.join(tmp, "victim"), os.path.join(tmp, "out.csv")
            with open(victim, "w") as f:
                f.write("kept\n")
            os.symlink(victim, csv)
            r = run("--csv", csv, *self.LU)
            self.assertEqual(r.returncode, 125)
            self.assertRegex(r.stderr, rb"(?m)^zavi-sim: --csv \S+out.csv is a symbolic link")
            self.assertEqual(r.stdout, b"")  # before the run
            self.assertTrue(os.path.islink(csv))
            with open(victim) as f:
                self.assertEqual(f.read(), "kept\n")

    def test_a_planted_temporary_name_is_never_written_through(self):
        with tempfile.TemporaryDirectory() as tmp:
            victim, csv = os.path.join(tmp, "victim"), os.path.join(tmp, "out.csv")
            with open(victim, "w") as f:
                f.write("kept\n")
            os.symlink(victim, csv + ".partial")  # the name the writer once used
            r = run("--csv", csv, *self.LU)
            self.assertEqual(r.returncode, 0, r.stderr[-500:])
            with open(victim) as f:
                self.assertEqual(f.read(), "kept\n")
            self.assertTrue(stat.S_ISREG(os.lstat(csv).st_mode))
            with open(csv) as f:
                self.assertTrue(header_of(f.read()).startswith("process,"))
            self.assertEqual(sorted(os.listdir(tmp)), ["out.csv", "out.csv.partial", "victim"])

    # A node of the test's own, never the system's /dev/null: a writer that went wrong would replace it.
    def test_a_device_node_is_refused_before_the_run(self):
        if os.geteuid() != 0:
            self.skipTest("a device node is made as root only")
        with tempfile.TemporaryDirectory() as tmp:
            node = os.path.join(tmp, "null")
            os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # what /dev/null is
            r = run("--csv", node, *self.LU)
            self.assertEqual(r.returncode, 125)
            self.assertRegex(r.stderr, rb"(?m)^zavi-sim: --csv \S+null is a device")
            self.assertEqual(r.stdout, b"")
            self.assertTrue(stat.S_ISCHR(os.lstat(node).st_mode))
            self.assertEqual(os.listdir(tmp), ["null"])

    def test_a_directory_is_refused_before_the_run(self):
        with tempfile.TemporaryDirectory() as tmp:
            r = run("--csv", tmp, *self.LU)
            self.assertEqual(r.returncode, 125)
            self.assertRegex(r.stderr, rb"(?m)^zavi-sim: --csv \S+ is a directory")
            self.assertEqual(r.stdout, b"")
            self.assertEqual(os.listdir(tmp), [])

    def test_an_output_given_twice_or_that_is_an_input_is_refused_before_the_run(self):
        with tempfile.TemporaryDirectory() as tmp:
            image, machine, out = (os.path.join(tmp, name) for name in ("lu-sim", "m.toml", "out"))
            shutil.copy(LU_SIM, image)
            shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "machines",
                                     "l1-only.toml"), machine)
            kept = {path: open(path, "rb").read() for path in (image, machine)}
            for args, message in [
                (["--csv", out, "--trace", out, image], rb"--csv \S+out and --trace \S+out name one file"),
                (["--trace", image, image], rb"--trace \S+lu-sim is the image: an output never replaces an input"),
                (["--csv", machine, "--machine", machine, image], rb"--csv \S+m.toml is the machine file"),
            ]:
                with self.subTest(args=args[:-1]):
                    r = run(*args, "-n", "32", "-p", "2", "-b", "8")
                    self.assertEqual(r.returncode, 125, r.stderr[-500:])
                    self.assertRegex(r.stderr, rb"(?m)^zavi-sim: " + message)
                    self.assertEqual(r.stdout, b"")
                    for path, data in kept.items():
                        with open(path, "rb") as f:
                            self.assertEqual(f.read(), data, path)
            self.assertEqual(sorted(os.listdir(tmp)), ["lu-sim", "m.toml"])

    def test_an_interrupted_run_leaves_no_partial_file(self):
        # The outputs' temporary files are made before the run; a signal that ends it removes them, and the
        # process still ends by that signal.
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal_number.name), tempfile.TemporaryDirectory() as tmp:
                child = subprocess.Popen([SIM, "--csv", os.path.join(tmp, "out.csv"), "--trace",
                                          os.path.join(tmp, "out.json"), LU_SIM, "-n", "1024", "-p", "4"],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 30
                while len(os.listdir(tmp)) < 2 and time.monotonic() < deadline and child.poll() is None:
                    time.sleep(0.01)
                self.assertEqual(len([n for n in os.listdir(tmp) if ".partial." in n]), 2, os.listdir(tmp))
                child.send_signal(signal_number)
                try:
                    self.assertEqual(child.wait(timeout=30), -signal_number)
                finally:
                    child.kill()
                    child.wait()
                self.assertEqual(os.listdir(tmp), [])

    def test_a_lost_standard_error_and_an_option_of_two_lines_end_clearly(self):
        # The summary written to a full disk is a failed run; each refusal is one "zavi-sim:" line, whatever
        # the option's value holds; no image is one such line, then the usage.
        r = subprocess.run(f"'{SIM}' '{LU_SIM}' -n 32 -p 2 -b 8 2>/dev/full", shell=True, capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 125)
        r = subprocess.run(f"'{SIM}' --help >/dev/full", shell=True, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 125)
        for args, first in [
            (["--quantum", "1\nzavi-sim: forged", LU_SIM], rb"zavi-sim: --quantum needs a whole number .*"
                                                            rb"not '1\\x0azavi-sim: forged'$"),
            (["--cache", "32K:64:8\r\n", LU_SIM], rb"zavi-sim: --cache: ways '8\\x0d\\x0a' is no size"),
            ([], rb"zavi-sim: no IMAGE to run \(after the options\)$"),
        ]:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 125)
                lines = r.stderr.splitlines()
                self.assertRegex(lines[0], first)
                self.assertEqual(len([line for line in lines if line.startswith(b"zavi-sim:")]), 1, r.stderr)

    def test_a_closed_standard_output_does_not_receive_the_csv(self):
        with tempfile.TemporaryDirectory() as tmp:
            csv = os.path.join(tmp, "out.csv")
            r = run("--csv", csv, *self.LU, close_stdout=True)
            self.assertEqual(r.returncode, 0, r.stderr[-500:])
            with open(csv) as f:
                text = f.read()
            self.assertTrue(header_of(text).startswith("process,"), text[:200])
            self.assertNotIn("TEST PASSED", text)
            self.assertNotIn("PROCESS STATISTICS", text)


if __name__ == "__main__":
    unittest.main()
