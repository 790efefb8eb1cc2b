#!/usr/bin/env python3
"""zavi-sim running the target images: lu-sim's report and verdict for a
table of runs, the factors' fingerprint, determinism, the kernels' count
beside tools/instructions, the primitives under preemption, the errors;
and the guest's edges: stacks, waits, the end of main's thread, the calls'
arguments, code outside the text, deadlocks, figures and names in the
report, the options' ranges."""
import csv as csv_module
import hashlib
import io
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

SIM = os.environ["ZAVI_SIM"]
LU_SIM = os.environ["LU_SIM_IMAGE"]
LU = os.environ["LU_IMAGE"]
DUMP = os.environ["LU_DUMP_SIM_IMAGE"]
PRIMITIVES = os.environ["SIM_PRIMITIVES_IMAGE"]
GUEST = os.environ["SIM_GUEST_IMAGE"]
EDGES = os.environ["SIM_EDGES_IMAGE"]  # the guest of the edges
LOAD = os.environ["SIM_LOAD_IMAGE"]  # processes one after another or all at once
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FINGERPRINT = "e11eb56bc66ce4caf515d20a104847ebb3803cb0f076c806ad46cda95653c316"  # lu-dump -n 100


def simulate(*args, timeout=240):
    return subprocess.run([SIM, *args], capture_output=True, timeout=timeout)


def bounded(*args, timeout, address_space=None):
    """A run that must end within timeout seconds (a failure, not a hang, if
    it does not), on Linux under a bound of address_space bytes if given;
    a simulator under AddressSanitizer (ASAN_OPTIONS set) runs unbounded, as
    its shadow memory cannot be had under any such bound."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    bound = address_space and sys.platform.startswith("linux") and "ASAN_OPTIONS" not in os.environ
    try:
        return subprocess.run([SIM, *args], capture_output=True, timeout=timeout, preexec_fn=limit if bound else None)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"zavi-sim {' '.join(args)} did not end within {timeout} s") from None


GIB = 1 << 30


def figures_of(csv_bytes):
    """A CSV's figures: the file without the description of the run, the
    lines "# KEY: VALUE" that open it."""
    lines = csv_bytes.split(b"\n")
    start = 0
    while start < len(lines) and lines[start].startswith(b"# "):
        start += 1
    return b"\n".join(lines[start:])


def description_of(csv_bytes):
    """{key: value} of the lines that open a CSV, in their order."""
    pairs = []
    for line in csv_bytes.decode("latin-1").split("\n"):
        if not line.startswith("# "):
            break
        key, _, value = line[2:].partition(": ")
        pairs.append((key, value))
    return dict(pairs)


def kernels_of(stderr):
    """The kernels' instructions of process 0, from the summary."""
    row = re.search(rb"^zavi-sim: +0 +(\d+) +(\d+) +(\d+)", stderr, re.M)
    return int(row.group(1))


class Runs(unittest.TestCase):
    def test_lu_sim_passes_for_every_process_count_block_order_and_quantum(self):
        for n, p, b, quantum in [(64, 1, 16, 10000), (64, 4, 8, 1), (100, 6, 16, 7), (128, 16, 16, 10000),
                                 (48, 3, 5, 2), (32, 2, 32, 1000), (40, 9, 4, 13)]:
            with self.subTest(n=n, p=p, b=b, quantum=quantum):
                r = simulate("--quantum", str(quantum), LU_SIM, "-n", str(n), "-p", str(p), "-b", str(b), "-s", "-t")
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertIn(b"     %d Processors\n" % p, r.stdout)
                self.assertTrue(r.stdout.endswith(b"TESTING RESULTS\nTEST PASSED\n"), r.stdout[-300:])
                rows = re.findall(rb"^ +(\d+) +\d+ +\d+ +\d+ +\d+ +\d+$", r.stdout, re.M)
                self.assertEqual(len(rows), p)  # every process's row, from the simulated clocks
                self.assertIn(b"zavi-sim: service calls:", r.stderr)

    def test_factors_have_the_fingerprint_for_several_process_counts_and_block_orders(self):
        for p, b in [(1, 100), (6, 8), (16, 16), (3, 7)]:
            with self.subTest(p=p, b=b):
                r = simulate("--quantum", "997", DUMP, "-n", "100", "-p", str(p), "-b", str(b))
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), FINGERPRINT)

    def test_two_runs_are_byte_identical(self):
        with tempfile.TemporaryDirectory() as tmp:
            outputs = []
            for k in range(2):
                csv = os.path.join(tmp, f"{k}.csv")
                r = simulate("--csv", csv, LU_SIM, "-n", "96", "-p", "8", "-b", "16", "-s", "-t")
                self.assertEqual(r.returncode, 0)
                with open(csv, "rb") as f:
                    outputs.append((r.stdout, r.stderr, f.read()))
            self.assertEqual(outputs[0], outputs[1])
            rows = list(csv_module.reader(io.StringIO(figures_of(outputs[0][2]).decode())))
            self.assertEqual(rows[0][:5], ["process", "kind", "name", "category", "instructions"])
            self.assertTrue(all(len(row) == len(rows[0]) for row in rows))
            bmod = [row for row in rows if row[:4] == ["7", "function", "bmod(double const*, double const*, double*, "
                                                       "int, int, int, int)", "kernels"]]
            self.assertEqual(len(bmod), 1)
            self.assertGreater(int(bmod[0][4]), 0)
            whole = [row for row in rows if row[:2] == ["all", "process"]]
            self.assertEqual(int(whole[0][4]), sum(int(row[4]) for row in rows if row[1] == "process" and row[0] != "all"))

    def test_kernel_instructions_equal_the_emulators_count(self):
        r = simulate(LU_SIM, "-n", "128", "-p", "1", "-b", "16")
        self.assertEqual(r.returncode, 0)
        with tempfile.TemporaryDirectory() as tmp:
            csv = os.path.join(tmp, "q.csv")
            q = subprocess.run([os.path.join(ROOT, "tools", "instructions"), "--image", LU, "--csv", csv,
                                "-n", "128", "-p", "1", "-b", "16"], capture_output=True, text=True, timeout=240)
            self.assertEqual(q.returncode, 0, q.stderr)
            row = re.search(r"^\s*0\s+(\d+)", q.stdout, re.M)
        self.assertEqual(kernels_of(r.stderr), int(row.group(1)))
        self.assertEqual(kernels_of(r.stderr), 3938232)

    def test_primitives_keep_their_promises_under_preemption(self):
        for quantum in (1, 2, 3, 5, 8, 13, 1000):
            with self.subTest(quantum=quantum):
                r = simulate("--quantum", str(quantum), PRIMITIVES, "6", "20")
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertIn(b"primitives: OK (6 processes, 20 rounds", r.stdout)


class Marks(unittest.TestCase):
    def all_row(self, stderr):
        row = re.search(rb"^zavi-sim: +all +(\d+) +(\d+) +(\d+) +(\d+) .* (\d+)$", stderr, re.M)
        return int(row.group(4)), int(row.group(5))

    def test_the_named_marks_delimit_the_reported_stretch_and_the_last_ends_the_run(self):
        # Mark k is followed by 1000 (k + 1) steps of four instructions each.
        for first, last, steps, ends in [("1", "3", 5000, True), ("3", "4", 4000, True), ("0", "4", 10000, True)]:
            with self.subTest(first=first, last=last):
                env = dict(os.environ, ZAVI_1=first, ZAVI_2=last)
                r = subprocess.run([SIM, GUEST, "marks"], capture_output=True, timeout=60, env=env)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"")  # ended at the last mark, before the program's line
                total, time_us = self.all_row(r.stderr)
                self.assertGreaterEqual(total, 4 * steps)
                self.assertLess(total, 4 * steps + 100)
                self.assertEqual(time_us, total // 100)
                self.assertIn(b"zavi-sim: process 0: mark %s (stretch from mark %s to mark %s)\n"
                              % (last.encode(), first.encode(), last.encode()), r.stderr)

    def test_without_zavi_2_the_marks_never_end_the_run(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZAVI_")}
        r = subprocess.run([SIM, GUEST, "marks"], capture_output=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"after the marks\n")
        self.assertIn(b"mark 4 (stretch from mark 0 to mark -1)", r.stderr)

    def test_finish_ends_the_simulation_and_exit_ends_one_process(self):
        # The program's own exit runs, so what its C library held is written.
        r = simulate(GUEST, "finish")
        self.assertEqual((r.returncode, r.stdout), (0, b"before the end\n"))
        self.assertIn(b"zavi_finish 1", r.stderr)
        r = simulate(GUEST, "mainexit")
        self.assertEqual((r.returncode, r.stdout), (3, b"main exits\n"))
        r = simulate(GUEST, "exit")
        self.assertEqual((r.returncode, r.stdout), (0, b"started process: exits\nwaited for 1\n"))

    def test_a_wait_for_processes_that_have_already_ended_returns_their_numbers(self):
        r = simulate(GUEST, "late")
        self.assertEqual((r.returncode, r.stdout), (0, b"waited for 1 and 2\n"))


def csv_rows(path):
    with open(path, "rb") as f:
        return list(csv_module.DictReader(io.StringIO(figures_of(f.read()).decode())))


class Cache(unittest.TestCase):
    """The cache model on the guest's marked stretches, whose answers are known."""

    def stretch(self, cache, *args):
        """The CSV's process rows of the marked stretch, by process ("all" for all), their cache
        columns as numbers."""
        env = dict(os.environ, ZAVI_1="0", ZAVI_2="1")
        with tempfile.TemporaryDirectory() as tmp:
            csv = os.path.join(tmp, "stretch.csv")
            r = subprocess.run([SIM, "--cache", cache, "--csv", csv, GUEST, *args], capture_output=True, timeout=60,
                               env=env)
            self.assertEqual(r.returncode, 0, r.stderr[-1500:])
            rows = csv_rows(csv)
        first = list(rows[0]).index("references")
        return {row["process"]: {k: int(v) for k, v in list(row.items())[first:]}
                for row in rows if row["kind"] == "process"}

    def test_a_walk_over_half_the_cache_misses_once_per_line_and_over_twice_it_on_every_line_both_times(self):
        # 32 KiB, 64-byte lines: 512 lines. Besides the walk's loads the
        # stretch holds the few of its own call (a stack slot, a pointer of
        # the global table), which hit unless the walk evicted them.
        half = self.stretch("32K:64:8", "walk", "16384", "64", "2")["all"]
        self.assertEqual((half["misses"], half["cold"], half["coherence"], half["capacity"]), (256, 256, 0, 0))
        twice = self.stretch("32K:64:8", "walk", "65536", "64", "2")["all"]
        self.assertEqual((twice["cold"], twice["coherence"]), (1024, 0))
        self.assertGreaterEqual(twice["capacity"], 1024)
        self.assertLessEqual(twice["capacity"], 1024 + 2)

    def test_ways_plus_one_lines_of_one_set_evict_the_least_recently_used(self):
        # 4 KiB, 64-byte lines, 2 ways: 32 sets, lines 2048 bytes apart share
        # a set. 0 1 2 (evicts 0) 1 (hit) 0 (evicts 2) 2 (evicts 1): three
        # cold misses and two replacements; first-in-first-out would give one.
        row = self.stretch("4K:64:2", "touch", "2048", "0", "1", "2", "1", "0", "2")["all"]
        self.assertEqual((row["misses"], row["cold"], row["coherence"], row["capacity"]), (5, 3, 0, 2))

    def test_an_access_across_a_line_boundary_counts_on_both_lines(self):
        # A double at an 8-byte boundary: one line of 8 bytes, two of 4. The
        # stretch's other accesses are words, one line in both geometries.
        wide = self.stretch("1K:8:1", "touch", "4096", "1")["all"]
        narrow = self.stretch("1K:4:1", "touch", "4096", "1")["all"]
        self.assertEqual(narrow["references"] - wide["references"], 1)
        self.assertGreaterEqual(narrow["cold"], 2)  # both halves of an untouched double

    def test_a_line_stored_in_turn_by_two_processes(self):
        for k in (1, 5, 12):
            with self.subTest(k=k):
                rows = self.stretch("32K:64:8", "pingpong", str(k))
                # Each store after the first two finds the line taken by the
                # other's store, which wrote the very word it stores: true
                # sharing; every store after the first takes it dirty, from
                # the other, which stored it last.
                whole = rows["all"]
                self.assertEqual(whole["coherence"], 2 * k - 2)
                self.assertEqual((whole["true_sharing"], whole["false_sharing"]), (2 * k - 2, 0))
                self.assertEqual(whole["transfers"], 2 * k - 1)
                self.assertEqual(whole["remote"], 2 * k - 1)
                self.assertEqual(whole["invalidations_sent"], whole["invalidations_received"])

    def test_lu_sim_under_the_cache_kinds_add_up_and_nothing_else_changes(self):
        with tempfile.TemporaryDirectory() as tmp:
            csv = os.path.join(tmp, "c.csv")
            plain = simulate(LU_SIM, "-n", "96", "-p", "6", "-b", "16", "-t")
            cached = simulate("--cache", "8K:32:4", "--csv", csv, LU_SIM, "-n", "96", "-p", "6", "-b", "16", "-t")
            self.assertEqual(cached.returncode, 0)
            self.assertEqual(cached.stdout, plain.stdout)  # the report of the simulated machine, and TEST PASSED
            self.assertTrue(cached.stdout.endswith(b"TEST PASSED\n"))
            # With no cost per miss the instruction counts are those without a cache.
            self.assertTrue(cached.stderr.startswith(plain.stderr.split(b"zavi-sim: a data cache")[0]))
            with open(csv, "rb") as f:
                rows = list(csv_module.reader(io.StringIO(figures_of(f.read()).decode())))
        header = rows[0]
        col = {name: header.index(name) for name in ("references", "misses", "cold", "coherence", "capacity")}
        phases = {}
        for row in rows[1:]:
            if row[1] in ("process", "phase"):
                misses = int(row[col["misses"]])
                self.assertEqual(misses, sum(int(row[col[k]]) for k in ("cold", "coherence", "capacity")), row)
            if row[1] == "phase":
                phases.setdefault(row[0], []).append(row)
        for row in rows[1:]:
            if row[1] == "process" and row[0] != "all":
                self.assertEqual(int(row[col["references"]]),
                                 sum(int(r[col["references"]]) for r in phases[row[0]]))
        names = {r[2] for rs in phases.values() for r in rs}
        self.assertTrue({"bmod", "bdiv", "bmodd", "lu0", "run-time", "rest"} <= names, names)

    def test_the_factors_are_the_same_under_the_cache_and_a_miss_cost(self):
        r = simulate("--cache", "4K:64:2", "--miss-cycles", "50", DUMP, "-n", "100", "-p", "4", "-b", "8")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), FINGERPRINT)

    def test_a_miss_cost_shows_in_the_programs_own_times(self):
        runs = [simulate("--cache", "4K:64:2", "--miss-cycles", str(c), LU_SIM, "-n", "64", "-p", "2", "-b", "16")
                for c in (0, 100)]
        totals = [int(re.search(rb"Total time without initialization : +(-?\d+)", r.stdout).group(1)) for r in runs]
        self.assertGreater(totals[1], totals[0] * 2)

    def test_processes_one_after_another_take_the_processors_of_those_that_ended(self):
        with tempfile.TemporaryDirectory() as tmp:
            csv = os.path.join(tmp, "c.csv")
            r = simulate("--cache", "32K:64:8", "--csv", csv, LOAD, "spawnseq", "100")
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            rows = [row for row in csv_rows(csv) if row["kind"] == "process" and row["process"] != "all"]
            self.assertEqual(len(rows), 101)
            # Each started process's own references, its counts taken before its processor was given on.
            self.assertTrue(all(int(row["references"]) > 0 for row in rows), rows[-3:])
            total = [row for row in csv_rows(csv) if row["kind"] == "process" and row["process"] == "all"][0]
            self.assertEqual(int(total["references"]), sum(int(row["references"]) for row in rows))
        r = simulate("--cache", "32K:64:8", LOAD, "spawn", "100")
        self.assertEqual(r.returncode, 125)
        self.assertIn(b"zavi-sim: with a cache model at most 64 processes can be alive at once", r.stderr)

    def test_a_cache_that_cannot_be_built_is_refused(self):
        for geometry in ("32K", "32K:48:8", "32K:64:0", "3K:64:8", "big:64:8"):
            with self.subTest(geometry=geometry):
                r = simulate("--cache", geometry, LU_SIM)
                self.assertEqual(r.returncode, 125)
                self.assertRegex(r.stderr, rb"^zavi-sim: --cache")


MACHINES = os.path.join(ROOT, "sim", "machines")


class Machines(unittest.TestCase):
    """lu-sim on every shipped machine: the factors and the verdict are the
    program's whatever the machine; the ideal machine is the default run."""

    def test_every_shipped_machine_runs_lu_sim_to_its_fingerprint_and_verdict(self):
        names = sorted(f[:-5] for f in os.listdir(MACHINES) if f.endswith(".toml"))
        self.assertTrue({"ideal", "l1-only", "smp-bus", "host"} <= set(names), names)
        for name in names:
            with self.subTest(machine=name):
                machine = os.path.join(MACHINES, name + ".toml")
                r = simulate("--machine", machine, "--quantum", "997", DUMP, "-n", "100", "-p", "6", "-b", "8")
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), FINGERPRINT)
                r = simulate("--machine", machine, LU_SIM, "-n", "64", "-p", "4", "-b", "16", "-t")
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertTrue(r.stdout.endswith(b"TEST PASSED\n"), r.stdout[-300:])

    def test_the_ideal_machine_is_the_default_run(self):
        with tempfile.TemporaryDirectory() as tmp:
            runs = []
            for options in ([], ["--machine", os.path.join(MACHINES, "ideal.toml")], ["--machine", "ideal"]):
                csv = os.path.join(tmp, "run.csv")
                r = simulate(*options, "--csv", csv, LU_SIM, "-n", "96", "-p", "6", "-b", "16", "-s", "-t")
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                # The summary names the file read, and is otherwise the default run's.
                named = re.findall(rb"(?m)^zavi-sim: machine file (.*)\n", r.stderr)
                self.assertEqual(named, [os.path.join(MACHINES, "ideal.toml").encode()] if options else [])
                with open(csv, "rb") as f:
                    runs.append((r.stdout, re.sub(rb"(?m)^zavi-sim: machine file .*\n", b"", r.stderr),
                                 figures_of(f.read())))
            # The same figures; only the run's description and the machine file's line say which machine
            # was asked for.
            self.assertEqual(runs[1], runs[0])
            self.assertEqual(runs[2], runs[0])

    def test_a_machine_with_caches_takes_its_stalls_into_the_programs_clock(self):
        # The program's own report under the simulator is the machine's time:
        # the host machine's stalls make every process's clock later, by what
        # the CSV says each one stalled and waited, on a core of one
        # instruction a cycle that waits for each access (the host's caches
        # without its [core]); its core overlaps them.
        with tempfile.TemporaryDirectory() as tmp:
            plain_csv, host_csv = os.path.join(tmp, "plain.csv"), os.path.join(tmp, "host.csv")
            core_csv = os.path.join(tmp, "core.csv")
            with open(os.path.join(MACHINES, "host.toml")) as f:
                text = f.read()
            self.assertIn("\n[core]\n", text)
            blocking = os.path.join(tmp, "blocking.toml")
            with open(blocking, "w") as f:
                f.write(text[:text.index("\n[core]\n")])
            args = [LU_SIM, "-n", "64", "-p", "1", "-b", "16", "-s"]
            plain = simulate("--csv", plain_csv, *args)
            host = simulate("--machine", blocking, "--csv", host_csv, *args)
            core = simulate("--machine", os.path.join(MACHINES, "host.toml"), "--csv", core_csv, *args)
            self.assertEqual((plain.returncode, host.returncode, core.returncode), (0, 0, 0))
            p = [r for r in csv_rows(plain_csv) if r["process"] == "0" and r["kind"] == "process"][0]
            h = [r for r in csv_rows(host_csv) if r["process"] == "0" and r["kind"] == "process"][0]
            c = [r for r in csv_rows(core_csv) if r["process"] == "0" and r["kind"] == "process"][0]
        # (The counts differ a little: the program prints other times.)
        self.assertLess(abs(int(h["instructions"]) - int(p["instructions"])), int(p["instructions"]) // 50)
        stalls = sum(int(h[k]) for k in ("stall_l1", "stall_l2", "stall_l3", "stall_memory", "stall_transfer",
                                         "stall_upgrade", "wait_l3", "wait_memory", "wait_prefetch", "stall_cross_die", "wait_line"))
        self.assertGreater(stalls, 0)
        self.assertGreater(int(h["l2_references"]), 0)
        self.assertGreater(int(h["l3_references"]), 0)
        # One process: its clock is its instructions and its stalls, at 3600 cycles a microsecond.
        cycles = int(h["instructions"]) + stalls
        self.assertLessEqual(abs(int(h["time_us"]) - cycles // 3600), 1)
        # The core: about the same accesses (the program prints other times), but several instructions a
        # cycle and the misses overlapped.
        self.assertLess(abs(int(c["instructions"]) - int(h["instructions"])), int(h["instructions"]) // 50)
        self.assertGreater(int(c["l2_references"]), 0)
        self.assertLess(int(c["time_us"]), int(h["time_us"]) // 2)
        self.assertGreater(int(c["time_us"]), 0)

    def test_the_host_machines_dies_and_contended_lines_are_in_the_summary_and_the_csv(self):
        # 16 processes on the 15 processors of two dies (process 15 on processor 0's), each clock made of its
        # instructions and its stalls and waits, those across dies and for lines among them; the summary's
        # table of them sums the CSV's.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "host.csv")
            r = simulate("--machine", os.path.join(MACHINES, "host.toml"), "--line-contention", "on", "--quantum",
                         "100", "--csv", path, LU_SIM, "-n", "64", "-p", "16", "-b", "8", "-t")
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            self.assertTrue(r.stdout.endswith(b"TEST PASSED\n"), r.stdout[-300:])
            rows = [row for row in csv_rows(path) if row["kind"] == "process"]
        self.assertIn(b", cross-die 450 between 2 dies (0-7 8-14), one request at a time per line, pages scattered\n", r.stderr)
        every = [row for row in rows if row["process"] == "all"][0]
        for key in ("cross_die", "cross_die_upgrades", "stall_cross_die", "wait_line"):
            self.assertGreater(int(every[key]), 0, key)
        total = re.search(rb"(?m)^zavi-sim: +proc cross-die misses cross-die upgrades cross-die cycles waited: "
                          rb"line\n(?:zavi-sim: +\d+ .*\n)+zavi-sim: +all +(\d+) +(\d+) +(\d+) +(\d+)\n", r.stderr)
        self.assertIsNotNone(total, r.stderr[-3000:])
        self.assertEqual([int(v) for v in total.groups()],
                         [int(every[k]) for k in ("cross_die", "cross_die_upgrades", "stall_cross_die", "wait_line")])
        self.assertEqual(len(rows), 17)


class FastForward(unittest.TestCase):
    """Spins advanced at once give every figure the run step by step gives."""

    def run_both(self, tmp, *args):
        outputs = []
        for k, extra in enumerate(([], ["--no-fast-forward"])):
            csv = os.path.join(tmp, f"{k}.csv")
            r = simulate(*extra, "--csv", csv, *args)
            with open(csv, "rb") as f:
                # The description names the options given: all but that line is the same.
                figures = re.sub(rb"(?m)^# options: .*\n", b"", f.read())
            outputs.append((r.returncode, r.stdout, r.stderr, figures))
        return outputs

    def test_every_line_and_figure_is_the_same_without_it(self):
        guests = [("lu-sim", lambda p: [LU_SIM, "-n", "32", "-p", str(p), "-b", "8", "-s", "-t"]),
                  ("primitives", lambda p: [PRIMITIVES, str(max(p, 2)), "5"])]  # two at least: they contend
        # The host machine (its core, dies, prefetchers and contended lines) also without contended lines, on
        # lu-sim only.
        machines = [("ideal",), ("l1-only",), ("host",), ("host", "--line-contention", "off")]
        with tempfile.TemporaryDirectory() as tmp:
            # The host machine has every mechanism of the core and the caches; a variant bounds every miss
            # of a set (not only those that push a dirty line out) at two a set, with blocks of 0.3 cycles.
            with open(os.path.join(ROOT, "sim", "machines", "host.toml")) as f:
                host = f.read()
            counted = host
            for old, new in (("set-misses-dirty = true", "set-misses-dirty = false"), ("set-misses = 1", "set-misses = 2"),
                             ("block-cycles = 0.219", "block-cycles = 0.3")):
                self.assertIn(old + "\n", counted)
                counted = counted.replace(old + "\n", new + "\n")
            machines.append((os.path.join(tmp, "counted.toml"),))
            with open(machines[-1][0], "w") as f:
                f.write(counted)
            for machine, *more in machines:
                for quantum in (1, 100, 10000):
                    for p in (1, 2, 16):
                        for name, args in guests[:1] if more else guests:
                            with self.subTest(machine=machine, more=more, quantum=quantum, p=p, guest=name):
                                fast, slow = self.run_both(tmp, "--machine", machine, *more, "--quantum",
                                                           str(quantum), *args(p))
                                self.assertEqual(fast[0], 0, fast[2][-2000:])
                                self.assertEqual(fast, slow)

    def test_a_spin_that_never_ends_is_still_a_livelock(self):
        for extra in ([], ["--no-fast-forward"]):
            with self.subTest(options=extra):
                r = bounded(*extra, "--livelock-cycles", "2000000", EDGES, "deadlock", timeout=60)
                self.assertEqual(r.returncode, 125)
                self.assertRegex(r.stderr, rb"(?m)^zavi-sim: no process has executed outside the run-time for "
                                           rb"2000000 cycles")


class Errors(unittest.TestCase):
    def test_each_error_names_its_cause_with_status_125_and_no_csv(self):
        with tempfile.TemporaryDirectory() as tmp:
            text = os.path.join(tmp, "text")
            with open(text, "w") as f:
                f.write("not a program\n")
            dynamic = os.path.join(tmp, "dynamic")
            with open(LU_SIM, "rb") as f:
                elf = bytearray(f.read())
            # Turn a note or stack header into an interpreter's: a dynamic image.
            phoff, phent, phnum = int.from_bytes(elf[28:32], "big"), int.from_bytes(elf[42:44], "big"), \
                int.from_bytes(elf[44:46], "big")
            for i in range(phnum):
                at = phoff + i * phent
                if int.from_bytes(elf[at:at + 4], "big") in (4, 0x6474e551):
                    elf[at:at + 4] = (3).to_bytes(4, "big")
                    break
            with open(dynamic, "wb") as f:
                f.write(elf)
            # And one without its symbol table (its section's type made null).
            stripped = os.path.join(tmp, "stripped")
            with open(LU_SIM, "rb") as f:
                elf = bytearray(f.read())
            shoff, shentsize, shnum = (int.from_bytes(elf[32:36], "big"), int.from_bytes(elf[46:48], "big"),
                                       int.from_bytes(elf[48:50], "big"))
            for i in range(shnum):
                at = shoff + i * shentsize + 4
                if int.from_bytes(elf[at:at + 4], "big") == 2:
                    elf[at:at + 4] = (0).to_bytes(4, "big")
            with open(stripped, "wb") as f:
                f.write(elf)
            csv = os.path.join(tmp, "out.csv")
            cases = [
                ([os.path.join(tmp, "missing")], rb"missing: no such file"),
                ([text], rb"text: not an ELF file"),
                ([SIM], rb"not a 32-bit big-endian MIPS executable"),
                ([dynamic], rb"dynamic: not a static executable"),
                ([stripped], rb"stripped: no symbol table \(a stripped image\)"),
                ([GUEST, "fault"], rb"process 0: memory fault at pc 0x[0-9a-f]{8} \(main\+0x[0-9a-f]+\): "
                                    rb"a store to unmapped address 0x00001000"),
                ([GUEST, "wait"], rb"every process is blocked; process 0 waits in zavi_wait"),
                ([GUEST, "null"], rb"process 0: a fetch or load from unmapped memory .*\(exception 26; ra 0x[0-9a-f]{8}, "
                                   rb"main\+0x[0-9a-f]+\)"),
                (["--max-instructions", "100000", LU_SIM], rb"more than 100000 instructions executed"),
            ]
            for args, message in cases:
                with self.subTest(args=args[-1]):
                    r = simulate("--csv", csv, *args)
                    self.assertEqual(r.returncode, 125)
                    self.assertRegex(r.stderr, rb"(?m)^zavi-sim: .*" + message)
                    self.assertFalse(os.path.exists(csv))
                    self.assertEqual([f for f in os.listdir(tmp) if ".partial" in f], [])

    def test_a_call_not_carried_out_is_named_once_and_the_run_goes_on(self):
        r = simulate(GUEST, "syscall")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"call 4999: -1, errno ENOSYS\n" * 2)
        self.assertEqual(r.stderr.count(b"zavi-sim: Linux call 4999 is not carried out: ENOSYS\n"), 1)

    def test_memory_beyond_the_limit_is_the_programs_own_failure(self):
        r = simulate(LU_SIM, "-n", "20000")
        self.assertEqual(r.returncode, 255)
        self.assertIn(b"ERROR: Could not malloc memory for a\n", r.stderr)


class Processes(unittest.TestCase):
    """What a started process and main's own thread may do."""

    def test_a_stack_overflow_hits_the_guard_page_below_the_stack_not_mains_heap(self):
        # main's block of 1 MiB is mapped just below the started process's
        # stack, which its 100 frames of 4 KiB outgrow.
        r = bounded(EDGES, "overflow", timeout=60)
        self.assertNotRegex(r.stdout, rb"canary: [1-9]\d* bytes changed")
        self.assertEqual(r.returncode, 125, r.stdout + r.stderr[-1500:])
        self.assertRegex(r.stderr, rb"(?m)^zavi-sim: process 1: stack overflow")

    def test_a_suspended_wait_still_waits_for_the_process_to_end(self):
        r = bounded(EDGES, "suspendwait", timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, b"waited for 1, word 1\n"), r.stderr[-1500:])

    def test_main_ending_its_thread_ends_the_run_with_0_once_no_process_is_left(self):
        for mode, stdout in [("sysexit", b"main ends its thread\n"),
                             ("sysexitchild", b"main ends its thread\nstarted process: after main\n")]:
            with self.subTest(mode=mode):
                r = bounded(EDGES, mode, timeout=60)
                self.assertEqual((r.returncode, r.stdout), (0, stdout), r.stderr[-1500:])
                self.assertNotIn(b"every process is blocked", r.stderr)
        # A true block is still one.
        r = bounded(GUEST, "wait", timeout=60)
        self.assertEqual(r.returncode, 125)
        self.assertRegex(r.stderr, rb"(?m)^zavi-sim: every process is blocked; process 0 waits in zavi_wait")

    def test_many_processes_and_many_break_steps(self):
        # Slow before the simulator mapped its memory in large regions: bound, not timed.
        for args, stdout in [(["sbrk", "4000"], b"sbrk: 4000 pages, 0 wrong\n"),
                             (["many", "300"], b"waited for 300 processes, 300 distinct ids from 1 to 300\n")]:
            with self.subTest(mode=args[0]):
                r = bounded(EDGES, *args, timeout=120)
                self.assertEqual((r.returncode, r.stdout), (0, stdout), r.stderr[-1500:])


class Calls(unittest.TestCase):
    """Services and Linux calls on the edges of their arguments."""

    def test_kill_with_signal_0_is_a_probe(self):
        r = bounded(EDGES, "killprobe", timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, b"kill(getpid(), 0): 0\n"), r.stderr[-1500:])
        self.assertNotIn(b"killed by signal", r.stderr)

    def fetch_op_fails_naming(self, r, *words):
        self.assertEqual(r.returncode, 125, r.stdout + r.stderr[-1500:])
        self.assertNotIn(b"returned", r.stdout)
        lines = [line for line in r.stderr.split(b"\n") if line.startswith(b"zavi-sim: ")
                 and all(w in line for w in words)]
        self.assertEqual(len(lines), 1, r.stderr[-1500:])

    def test_an_unaligned_fetch_op_is_the_guests_address_error(self):
        for offset in ("1", "2", "3"):
            with self.subTest(offset=offset):
                r = bounded(EDGES, "fetchop", offset, timeout=60)
                address = re.match(rb"zavi_fetch_op at (0x[0-9a-f]{8})\n", r.stdout).group(1)
                self.fetch_op_fails_naming(r, b"process 0: ", b"zavi_fetch_op", b"address error", address)

    def test_a_fetch_op_on_the_last_words_of_the_address_space_is_refused_at_once(self):
        # The cache model on a word that wraps past 2^32: bounded in memory and time.
        for address in ("0xfffffffc", "0xfffffffe"):
            with self.subTest(address=address):
                r = bounded("--cache", "32K:64:8", EDGES, "fetchop", address, timeout=30, address_space=4 * GIB)
                self.fetch_op_fails_naming(r, address.encode())

    def test_a_huge_length_is_a_fault_not_an_allocation(self):
        # The engine alone reserves about 1 GiB: half a GiB more is room for
        # the run, and far from the 4 GiB a copy of the length would need.
        # 4 GiB hold the engine's code buffer (1 GiB) and the guest's reserved
        # address space (2 GiB), but not a copy of the length asked for.
        r = bounded(EDGES, "hugelength", timeout=60, address_space=4 * GIB)
        self.assertEqual(r.returncode, 0, r.stderr[-1500:])
        found = re.search(rb"\nwrite: (-?\d+) (\w+)\ngetrandom: (-?\d+) (\w+)\n\Z", r.stdout)
        self.assertIsNotNone(found, r.stdout[-300:])
        written, drawn = int(found.group(1)), int(found.group(3))
        # Linux writes nothing when the range is bad; what is mapped (the one
        # page) at most.
        for result, err in [(written, found.group(2)), (drawn, found.group(4))]:
            self.assertTrue((result, err) == (-1, b"EFAULT") or (0 < result <= 4096 and err == b"none"), found.group(0))
        self.assertEqual(r.stdout[:found.start()], b"x" * max(written, 0))

    def test_limits_are_o32s_with_its_infinity(self):
        # RLIM_INFINITY is 0x7fffffff on o32; the stack's limit is 8 MiB.
        r = bounded(EDGES, "rlimits", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr[-1500:])
        self.assertEqual(r.stdout.decode(), "".join(
            f"{name}: getrlimit 0 {cur} 0x7fffffff, call 0 {cur} 0x7fffffff\n"
            for name, cur in [("stack", "0x800000"), ("nofile", "0x7fffffff"), ("as", "0x7fffffff")]))


class Bounds(unittest.TestCase):
    """Runs that would never end, ended by the simulator."""

    def test_code_outside_the_text_is_switched_out_and_bounded(self):
        # --bare has no quantum, so the started process may never run there.
        for options, stdout in [([], b"started process: runs\n"), (["--bare"], None)]:
            with self.subTest(options=options):
                r = bounded(*options, "--max-instructions", "5000000", EDGES, "loop", timeout=30)
                if stdout is not None:
                    self.assertEqual(r.stdout, stdout)  # the loop was switched out by the quantum
                self.assertEqual(r.returncode, 125)
                self.assertRegex(r.stderr, rb"(?m)^zavi-sim: .*more than 5000000 instructions executed")

    def test_two_processes_spinning_on_a_semaphore_that_nobody_raises_end_the_run(self):
        r = bounded(EDGES, "deadlock", timeout=60)
        self.assertEqual(r.returncode, 125)
        self.assertNotIn(b"through the semaphore", r.stdout)
        self.assertRegex(r.stderr, rb"(?m)^zavi-sim: no process has executed outside the run-time for \d+ cycles")


class Reports(unittest.TestCase):
    """The report and the CSV, whatever the image's path and names."""

    def test_the_figures_do_not_depend_on_the_images_path(self):
        with tempfile.TemporaryDirectory() as tmp:
            # The program sees one name, neither the image's folder nor its file name.
            short = os.path.join(tmp, "a", "x")
            long = os.path.join(tmp, "a-much-longer-name-of-a-directory", "lu-sim-under-a-much-longer-file-name")
            os.makedirs(os.path.dirname(short))
            os.makedirs(os.path.dirname(long))
            outputs = []
            for k, path in enumerate((short, long)):
                shutil.copyfile(LU_SIM, path)
                csv = os.path.join(tmp, f"{k}.csv")
                r = bounded("--csv", csv, "--cache", "8K:32:4", path, "-n", "64", "-p", "4", "-b", "16", "-s", "-t",
                            timeout=240)
                self.assertEqual(r.returncode, 0, r.stderr[-1500:])
                with open(csv, "rb") as f:
                    outputs.append((r.stdout, r.stderr.replace(path.encode(), b"IMAGE"),
                                    f.read().replace(path.encode(), b"IMAGE")))
        self.assertEqual(outputs[0][0], outputs[1][0])
        self.assertEqual(outputs[0][1], outputs[1][1])
        self.assertEqual(outputs[0][2], outputs[1][2])

    def test_names_are_printed_safely(self):
        # Two functions of lu-sim that run and are among the top eight, renamed
        # in the string table: a line feed that forges a line of the
        # simulator's, an escape sequence and quotes.
        forged = {b"__drand48_iterate": b"\nzavi-sim: forged", b"_Z5InitAPd": b'\x1b[31m"Ini"'}
        with open(LU_SIM, "rb") as f:
            elf = bytearray(f.read())
        for name, new in forged.items():
            self.assertEqual(len(name), len(new))
            at = elf.find(b"\0" + name + b"\0")
            self.assertGreater(at, 0, name)
            while at > 0:
                elf[at + 1:at + 1 + len(name)] = new
                at = elf.find(b"\0" + name + b"\0", at + 1)
        with tempfile.TemporaryDirectory() as tmp:
            image = os.path.join(tmp, "renamed")
            with open(image, "wb") as f:
                f.write(elf)
            os.chmod(image, 0o755)
            csv = os.path.join(tmp, "names.csv")
            r = bounded("--csv", csv, image, "-n", "64", "-p", "1", "-b", "16", "-t", timeout=240)
            self.assertEqual(r.returncode, 0, r.stderr[-1500:])
            self.assertTrue(r.stdout.endswith(b"TEST PASSED\n"))
            with open(csv, "rb") as f:
                rows = list(csv_module.reader(io.StringIO(figures_of(f.read()).decode("latin-1"), newline="")))
        lines = r.stderr.split(b"\n")
        self.assertFalse([line for line in lines if line.startswith(b"zavi-sim: forged")], r.stderr[-1500:])
        self.assertNotIn(b"\x1b", r.stderr)
        self.assertTrue(all(line.startswith(b"zavi-sim: ") for line in lines[:-1]))
        self.assertEqual([row for row in rows if len(row) != len(rows[0])], [])
        # The summary and the CSV show one name per function: its bytes below
        # 0x20, 0x7f and the backslash escaped as \\xNN (\\\\), quotes as
        # they are (the CSV doubles them).
        names = {row[2] for row in rows if row[:2] == ["0", "function"]}
        for new in forged.values():
            shown = "".join(f"\\x{b:02x}" if b < 0x20 or b == 0x7f else chr(b) for b in new)
            self.assertIn(shown, names)
            self.assertIn(shown.encode("latin-1"), r.stderr)

    def test_the_csv_opens_with_the_runs_description_on_one_line_each(self):
        keys = ["zavi-sim", "image", "arguments", "options", "machine", "memory", "processors", "quantum", "mhz"]
        with tempfile.TemporaryDirectory() as tmp:
            # A folder whose name would forge a line and a word the shell splits.
            folder = os.path.join(tmp, "it's\nhere")
            os.makedirs(folder)
            image = os.path.join(folder, "lu-sim")
            shutil.copyfile(LU_SIM, image)
            os.chmod(image, 0o755)
            cases = [
                (["--quantum", "997", "--machine", "smp-bus", "--cpus", "8"], image, ["-n", "64", "-p", "2", "-b", "16"],
                 {"image": image.replace("\n", "\\x0a"), "arguments": "lu-sim -n 64 -p 2 -b 16",
                  "options": "--quantum 997 --machine smp-bus --cpus 8", "machine": "smp-bus", "processors": "8",
                  "quantum": "997", "mhz": "100"}),
                ([], LU_SIM, ["-n", "64", "-p", "1", "-b", "16", "-t"],
                 {"image": LU_SIM, "arguments": "lu-sim -n 64 -p 1 -b 16 -t", "options": "", "machine": "none",
                  "memory": "none", "processors": "64", "quantum": "10000", "mhz": "100"}),
                (["--cache", "8K:32:4", "--mhz", "250", "--trace-calls"], LU_SIM, ["-n", "64", "a b"],
                 {"options": "--cache 8K:32:4 --mhz 250 --trace-calls", "arguments": "lu-sim -n 64 'a b'",
                  "memory": "a data cache 8K:32:4 (size:line:ways) per processor, 0 cycles per miss", "mhz": "250"}),
            ]
            for options, path, arguments, want in cases:
                with self.subTest(options=options):
                    csv = os.path.join(tmp, "run.csv")
                    r = bounded(*options, "--csv", csv, path, *arguments, timeout=120)
                    with open(csv, "rb") as f:
                        data = f.read()
                    description = description_of(data)
                    self.assertEqual(list(description), keys)
                    self.assertEqual({k: description[k] for k in want}, want)
                    self.assertRegex(description["zavi-sim"], r"^\S+$")
                    self.assertTrue(data.split(b"\n")[len(keys)].startswith(b"process,kind,name,category,"))
                    self.assertIn(b"zavi-sim: %d processes, quantum %s cycles, %s MHz\n"
                                  % (int(arguments[arguments.index("-p") + 1]) if "-p" in arguments else 1,
                                     description["quantum"].encode(), description["mhz"].encode()), r.stderr)

    def test_the_trace_names_every_call_and_changes_no_figure(self):
        with tempfile.TemporaryDirectory() as tmp:
            runs = []
            for options in ([], ["--trace-calls"]):
                csv = os.path.join(tmp, "run.csv")
                r = bounded(*options, "--csv", csv, GUEST, "late", timeout=60)
                self.assertEqual((r.returncode, r.stdout), (0, b"waited for 1 and 2\n"), r.stderr[-1500:])
                with open(csv, "rb") as f:
                    runs.append((r.stderr, figures_of(f.read())))
        (plain, plain_csv), (traced, traced_csv) = runs
        self.assertEqual(traced_csv, plain_csv)
        trace = [line for line in traced.split(b"\n") if re.match(rb"zavi-sim: process \d+: \w+\(.*\) = ", line)]
        self.assertEqual([line for line in traced.split(b"\n") if line not in trace], plain.split(b"\n"))
        self.assertFalse([line for line in plain.split(b"\n") if line in trace])
        for pattern in [rb"zavi-sim: process 0: zavi_spawn\(0x[0-9a-f]+, NULL\) = 1",
                        rb"zavi-sim: process 0: zavi_spawn\(0x[0-9a-f]+, NULL\) = 2",
                        rb"zavi-sim: process 0: zavi_yield\(-1\) = 0",
                        rb"zavi-sim: process 0: zavi_wait\(\) = \?",
                        rb"zavi-sim: process 0: set_thread_area\(0x[0-9a-f]+\) = 0",
                        rb"zavi-sim: process 0: write\(1, 0x[0-9a-f]+, 19\) = 19",
                        rb"zavi-sim: process 0: exit_group\(0\) = \?"]:
            self.assertTrue([line for line in trace if re.fullmatch(pattern, line)], pattern)

    def test_a_csv_that_cannot_be_written_fails_before_the_run(self):
        with tempfile.TemporaryDirectory() as tmp:
            csv = os.path.join(tmp, "no-such-folder", "out.csv")
            r = bounded("--csv", csv, GUEST, "exit", timeout=60)
        self.assertEqual(r.returncode, 125)
        self.assertEqual(r.stdout, b"")  # the program did not run
        self.assertRegex(r.stderr, rb"(?m)^zavi-sim: .*" + re.escape(csv.encode()))


class Options(unittest.TestCase):
    def test_values_out_of_range_are_refused_naming_the_option(self):
        for args, message in [
            (["--cache", "64:64:288230376151711744"], rb"--cache: WAYS too large"),
            (["--quantum", "99999999999999999999999"], rb"--quantum"),
            (["--max-instructions", "99999999999999999999999"], rb"--max-instructions"),
            (["--mhz", "99999999999999999999999"], rb"--mhz"),
            (["--mhz", "0"], rb"--mhz"),
            (["--cpus", "5000"], rb"--cpus"),
        ]:
            with self.subTest(args=args):
                r = bounded(*args, GUEST, "late", timeout=60)
                self.assertEqual(r.returncode, 125)
                self.assertEqual(r.stdout, b"")
                self.assertRegex(r.stderr, rb"(?m)^zavi-sim: .*" + message)


if __name__ == "__main__":
    unittest.main()
