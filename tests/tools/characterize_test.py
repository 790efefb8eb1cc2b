#!/usr/bin/env python3
"""tools/characterize on the tiny problem size, every study at once: the
CSV columns, real PNG pictures whose data files name every curve, the
summary line; the line-size and sharing studies' misses by kind adding up
to the misses, the machines study's parts of the factorization adding up to
the processes' Totals of lu's report (and, on a fixture, leaving out a long
build of the test problem); a failed and a killed simulation named with their command,
status and stderr, status 1, and --resume rerunning only those two; and a
clear message with status 1 when gnuplot, GNU parallel or the simulator
is missing."""
import csv
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "characterize")
sys.path.insert(0, os.path.join(ROOT, "tools"))
from zavi_tools.lu_report import parse_report  # noqa: E402
from zavi_tools.sim_csv import Run  # noqa: E402
from zavi_tools.studies.machines import time_split  # noqa: E402
SIM = os.environ["ZAVI_SIM"]
# The programs CTest built (the tool builds nothing: they may lie at its
# default paths, in the build that runs this test).
PROGRAMS = ["--image", os.environ["LU_SIM_IMAGE"], "--lu", os.environ["LU_PROGRAM"], "--no-build"]
ALL = ["--studies", "working-sets,communication,speedup,bound,line-size,sharing,machines"]
# tiny is n = 64, B = 8, P = 4; the cache sweep and the process counts cut
# short to keep the run to seconds on two cores.
TINY = ["--size", "tiny", "--ws-max", "4K", "--comm-p", "1,2,4", "--speed-p", "1,2", "--bound-p", "1,3",
        "--share-p", "1,2,4", "--mach-p", "1,3", "--host-reps", "1", "--jobs", "2"]
LINES = [16, 32, 64, 128, 256]
SIMULATIONS = 2 * 3 * 3 + 2 * 3 + 2 * 2 + 2 + 2 * len(LINES) + 3 + 3 * 2
KINDS = ("cold", "capacity", "true_sharing", "false_sharing")
PARTS = ("kernels", "stall_l1", "stall_l2", "stall_l3", "stall_memory", "stall_transfer", "stall_upgrade",
         "stall_cross_die", "waits", "barriers", "other", "core")


def characterize(*args, env=None, sim=SIM, timeout=600, cwd=None):
    return subprocess.run([sys.executable, TOOL, "--sim", sim, *PROGRAMS, *args], capture_output=True, text=True,
                          env=env, timeout=timeout, cwd=cwd)


# A machine file that a bare machine name would find in the current folder: one tiny cache, whose misses
# would be every study's if a shipped machine were passed by name.
SHADOW = "[l1]\nsize = 256\nline = 16\nways = 1\ncycles = 0\n"


def blocks(path):
    """The data file's blocks (gnuplot's indices): the comment naming each, and its rows."""
    with open(path) as f:
        parts = [p for p in f.read().split("\n\n\n") if p.strip()]
    return [(p.splitlines()[0], p.splitlines()[1:]) for p in parts]


class Study(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.tmp.name, "out")
        # Run from a folder whose files are named as the shipped machines are.
        cls.here = os.path.join(cls.tmp.name, "here")
        os.mkdir(cls.here)
        for name in ("ideal", "l1-only", "smp-bus", "host"):
            with open(os.path.join(cls.here, name), "w") as f:
                f.write(SHADOW)
        cls.done = characterize(*ALL, *TINY, "--out", cls.out, cwd=cls.here)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def rows(self, name):
        with open(os.path.join(self.out, name)) as f:
            return list(csv.DictReader(f))

    def test_it_runs_every_simulation_through_parallel_longest_first_and_says_so(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        self.assertRegex(self.done.stdout, rf"characterize: {SIMULATIONS} simulations, [\d.]+ G instructions; "
                                           rf"{SIMULATIONS} ran in [\d.]+ s, the longest \S+ [\d.]+ s "
                                           r".* of 2 cores busy")
        with open(os.path.join(self.out, "commands.txt")) as f:
            commands = f.read().splitlines()
        self.assertEqual(len(commands), SIMULATIONS)
        # Each line runs zavi-sim through the package's capture, which writes its stdout and stderr.
        for words in map(shlex.split, commands):
            self.assertEqual(words[:3], ["python3", os.path.join(ROOT, "tools", "zavi_tools"), "capture"])
            self.assertEqual([os.path.splitext(w)[1] for w in words[3:5]] + words[5:6], [".out", ".err", SIM])
        # The largest order with the most processes on the costliest machine
        # goes first, the smallest order with one process last.
        self.assertRegex(commands[0], r" --machine \S+/sim/machines/host.toml .* -n 64 -p 3 ")
        self.assertRegex(commands[-1], r" --cache .* -n 32 -p 1 ")
        # parallel's own progress, a line per finished job, and its job log kept.
        self.assertIn("Left: 0 ", self.done.stderr)
        with open(os.path.join(self.out, "joblog.txt")) as f:
            self.assertEqual(len(f.read().splitlines()), 1 + SIMULATIONS)

    def test_the_shipped_machines_are_passed_by_path_whatever_the_current_folder_holds(self):
        with open(os.path.join(self.out, "commands.txt")) as f:
            machines = re.findall(r"--machine (\S+)", f.read())
        self.assertEqual(sorted(set(machines)), [os.path.join(ROOT, "sim", "machines", name + ".toml")
                                                 for name in ("host", "ideal", "l1-only", "smp-bus")])
        # zavi-sim's summary names the file it read.
        with open(os.path.join(self.out, "runs", "line_n64_l16.err")) as f:
            self.assertIn(f"zavi-sim: machine file {ROOT}/sim/machines/l1-only.toml\n", f.read())

    def test_working_sets_csv(self):
        rows = self.rows("working-sets.csv")
        self.assertEqual(list(rows[0])[:10], ["n", "P", "B", "cache_bytes", "kernel_references", "kernel_misses",
                                              "kernel_cold", "kernel_coherence", "kernel_capacity",
                                              "kernel_miss_rate_percent"])
        # B/2, B and 2B of the size, for P = 1 and the size's P.
        self.assertEqual(sorted({(r["n"], r["P"], r["B"]) for r in rows}),
                         [("64", p, b) for p in ("1", "4") for b in ("16", "4", "8")])
        self.assertEqual(sorted({int(r["cache_bytes"]) for r in rows}), [1024, 2048, 4096])
        for r in rows:
            kinds = sum(int(r[k]) for k in ("kernel_cold", "kernel_coherence", "kernel_capacity"))
            self.assertEqual(kinds, int(r["kernel_misses"]))
        # A larger cache never misses more, for each (P, B).
        for p in ("1", "4"):
            for b in ("4", "8", "16"):
                misses = [int(r["kernel_misses"]) for r in rows if r["P"] == p and r["B"] == b]
                self.assertEqual(misses, sorted(misses, reverse=True))

    def test_communication_csv(self):
        rows = self.rows("communication.csv")
        self.assertIn("kernel_remote_per_kflop", rows[0])
        self.assertEqual([(r["n"], r["P"]) for r in rows], [(n, p) for n in ("32", "64") for p in ("1", "2", "4")])
        single = [r for r in rows if r["P"] == "1"]
        self.assertTrue(all(int(r["coherence"]) == 0 and int(r["remote"]) == 0 for r in single))
        self.assertTrue(all(int(r["capacity"]) == 0 for r in rows))  # caches that lose nothing
        for r in rows:
            if r["P"] != "1":
                self.assertGreater(int(r["kernel_remote"]), 0)
                # The schedule's prediction, from the block owners alone, is
                # close to what was measured (bdiv skips a column of it).
                self.assertLess(abs(int(r["schedule_remote"]) - int(r["kernel_remote"])),
                                0.25 * int(r["schedule_remote"]))

    def test_speedup_and_bound_csv(self):
        for name, processes, machines in (("speedup", ["1", "2"], ["sim", "sim_cost"]), ("bound", ["1", "3"], ["sim"])):
            with self.subTest(name=name):
                rows = self.rows(name + ".csv")
                self.assertEqual(list(rows[0]), ["n", "B", "P"] + [f"{m}_{c}" for m in machines for c in (
                    "us", "speedup", "barrier_percent", "instructions")] + ["host_us", "host_speedup"])
                self.assertEqual([(r["n"], r["B"], r["P"]) for r in rows], [("64", "8", p) for p in processes])
                curves = machines + ["host"]
                self.assertEqual([rows[0][f"{m}_speedup"] for m in curves], ["1.0000"] * len(curves))
                # The figure is the ratio of the simulated times of the program's own report.
                for m in machines + ["host"]:
                    self.assertAlmostEqual(float(rows[1][f"{m}_speedup"]),
                                           float(rows[0][f"{m}_us"]) / float(rows[1][f"{m}_us"]), 3)
                self.assertGreater(float(rows[1]["sim_barrier_percent"]), 0)
        # One process runs the same instructions in both studies.
        self.assertEqual(self.rows("speedup.csv")[0]["sim_instructions"], self.rows("bound.csv")[0]["sim_instructions"])

    def assert_per_kflop(self, row, count, per_kflop):
        kflops = 2.0 / 3.0 * int(row["n"]) ** 3 / 1000.0
        self.assertAlmostEqual(float(row[per_kflop]), int(row[count]) / kflops, 3)

    def test_line_size_csv(self):
        rows = self.rows("line-size.csv")
        self.assertEqual(list(rows[0]), ["n", "B", "P", "line", "kernel_references", "kernel_misses",
                                         *(f"kernel_{k}" for k in KINDS), "kernel_misses_per_kflop",
                                         *(f"kernel_{k}_per_kflop" for k in KINDS), "all_misses",
                                         "all_misses_per_kflop"])
        # n/2 and n of the size, its B and P, every line.
        self.assertEqual([(r["n"], r["B"], r["P"], int(r["line"])) for r in rows],
                         [(n, "8", "4", line) for n in ("32", "64") for line in LINES])
        for r in rows:
            with self.subTest(n=r["n"], line=r["line"]):
                self.assertEqual(sum(int(r[f"kernel_{k}"]) for k in KINDS), int(r["kernel_misses"]))
                self.assertLessEqual(int(r["kernel_misses"]), int(r["all_misses"]))
                for count in ("kernel_misses", *(f"kernel_{k}" for k in KINDS), "all_misses"):
                    self.assert_per_kflop(r, count, count + "_per_kflop")
                # The matrix starts on a 64-byte line and a block's column is
                # 64 bytes: no line up to that size holds two owners' words;
                # a 256-byte line holds four blocks' columns, of two owners.
                if int(r["line"]) <= 64:
                    self.assertEqual(int(r["kernel_false_sharing"]), 0)
                if int(r["line"]) == 256:
                    self.assertGreater(int(r["kernel_false_sharing"]), 0)
        # Each doubling of the line fetches the same data in fewer lines.
        for n in ("32", "64"):
            cold = [int(r["kernel_cold"]) for r in rows if r["n"] == n]
            self.assertEqual(cold, sorted(cold, reverse=True))
            self.assertLess(cold[-1], cold[0] / 4)

    def test_sharing_csv(self):
        rows = self.rows("sharing.csv")
        counts = ("misses", *KINDS, "upgrades", "transfers")
        self.assertEqual(list(rows[0]), ["n", "B", "P"] + [f"{scope}_{c}{unit}" for scope in ("kernel", "all")
                                                           for unit in ("", "_per_kflop") for c in counts])
        self.assertEqual([(r["n"], r["B"], r["P"]) for r in rows], [("64", "8", p) for p in ("1", "2", "4")])
        for r in rows:
            for scope in ("kernel", "all"):
                with self.subTest(P=r["P"], scope=scope):
                    self.assertEqual(sum(int(r[f"{scope}_{k}"]) for k in KINDS), int(r[f"{scope}_misses"]))
                    for c in counts:
                        self.assert_per_kflop(r, f"{scope}_{c}", f"{scope}_{c}_per_kflop")
                    shared = [int(r[f"{scope}_{c}"]) for c in ("true_sharing", "false_sharing", "upgrades",
                                                               "transfers")]
                    if r["P"] == "1":
                        self.assertEqual(shared, [0, 0, 0, 0])  # nobody to share with
                    else:
                        self.assertGreater(int(r[f"{scope}_transfers"]), 0)
        self.assertGreater(int(rows[-1]["kernel_upgrades"]), 0)

    def test_machines_csv_and_the_parts_of_the_factorization(self):
        rows = self.rows("machines.csv")
        self.assertEqual(list(rows[0]), ["n", "B", "machine", "P", "us", "speedup", "mhz", "factorization_us",
                                         *(f"{part}_us" for part in PARTS)])
        self.assertEqual([(r["n"], r["B"], r["machine"], r["P"]) for r in rows],
                         [("64", "8", m, p) for m in ("ideal", "smp-bus", "host", "host-measured")
                          for p in ("1", "3")])
        clocks = {"ideal": "100", "smp-bus": "100", "host": "3600"}
        for r in rows:
            with self.subTest(machine=r["machine"], P=r["P"]):
                first = next(f for f in rows if f["machine"] == r["machine"])
                self.assertAlmostEqual(float(r["speedup"]), float(first["us"]) / float(r["us"]), 3)
                if r["machine"] == "host-measured":
                    self.assertEqual({r[f"{part}_us"] for part in PARTS} | {r["factorization_us"]}, {""})
                    continue
                self.assertEqual(r["mhz"], clocks[r["machine"]])
                parts = [float(r[f"{part}_us"]) for part in PARTS]
                self.assertGreaterEqual(min(parts), 0)
                base = os.path.join(self.out, "runs", f"mach_{r['machine']}_p{r['P']}")
                with open(base + ".out") as f:
                    report = parse_report(f.read())
                # The bars are the factorization: the processes' Totals of lu's own report, which the parts make.
                self.assertEqual(int(r["factorization_us"]), sum(proc["total"] for proc in report["procs"]))
                self.assertAlmostEqual(sum(parts), int(r["factorization_us"]), delta=0.01)
                self.assertAlmostEqual(float(r["barriers_us"]), sum(proc["barrier"] for proc in report["procs"]),
                                       delta=0.01)
                # Not the processes' whole clocks: the build of A and the touch pass are left out.
                with open(base + ".csv") as f:
                    clocks_us = sum(int(c["time_us"]) for c in csv.DictReader(line for line in f
                                                                               if not line.startswith("#"))
                                    if c["kind"] == "process" and c["process"] != "all")
                self.assertLess(int(r["factorization_us"]), 0.8 * clocks_us)
                stalls = [float(r[f"{part}_us"]) for part in PARTS if part.startswith(("stall_", "waits"))]
                if r["machine"] == "host":
                    # Its core overlaps the misses: its time is the barriers and the core's, nothing else.
                    self.assertGreater(float(r["core_us"]), 0)
                    others = [float(r[f"{part}_us"]) for part in PARTS if part not in ("core", "barriers")]
                    self.assertEqual(others, [0.0] * len(others))
                    if r["P"] != "1":
                        self.assertGreater(float(r["barriers_us"]), 0)
                    continue
                self.assertEqual(float(r["core_us"]), 0.0)
                if r["machine"] == "ideal":
                    self.assertEqual(stalls, [0.0] * len(stalls))
                elif r["P"] != "1":  # the tiny matrix fits host's L1: stalls come with communication
                    self.assertGreater(sum(stalls), 0)
                if r["P"] != "1":
                    self.assertGreater(float(r["barriers_us"]), 0)
        # The same program on every machine: the same instructions.
        kernels = {r["kernels_us"] for r in rows if r["machine"] in ("ideal", "smp-bus") and r["P"] == "3"}
        self.assertEqual(len(kernels), 1)

    def test_pictures_are_png_and_their_data_name_every_curve(self):
        curves = {"working-sets": 2 * 3, "communication": 2 + 2, "speedup": 3, "bound": 2,
                  "line-size": 2 * (1 + len(KINDS)), "sharing": 2 * (len(KINDS) + 2), "machines": 4 + 1}
        for name, count in curves.items():
            with self.subTest(name=name):
                with open(os.path.join(self.out, name + ".png"), "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                data = blocks(os.path.join(self.out, name + ".dat"))
                self.assertEqual(len(data), count)
                for title, points in data:
                    self.assertTrue(title.startswith("# "), title)
                    self.assertTrue(points)
        self.assertIn("# P = 4, B = 8: cache bytes, the kernels' miss rate in percent",
                      [t for t, _ in blocks(os.path.join(self.out, "working-sets.dat"))])
        self.assertEqual([t for t, _ in blocks(os.path.join(self.out, "bound.dat"))],
                         ["# simulated, the default machine: P, speedup over P = 1",
                          "# host, measured: P, speedup over P = 1"])
        titles = {name: [t for t, _ in blocks(os.path.join(self.out, name + ".dat"))]
                  for name in ("line-size", "sharing", "machines")}
        self.assertEqual(titles["line-size"][:5], [f"# n = 32, {kind}: line bytes, the kernels' misses per 1000 flops"
                                                   for kind in ("misses of every kind", "cold", "capacity/conflict",
                                                                "true sharing", "false sharing")])
        self.assertIn("# all phases, with the barriers and locks, upgrades: P, per 1000 flops", titles["sharing"])
        self.assertEqual(titles["machines"][:4], [f"# {m}: P, speedup over P = 1" for m in (
            "simulated, the ideal machine", "simulated, the smp-bus machine", "simulated, the host machine",
            "host, measured")])
        # The time split: a bar per machine, its parts in percent of the
        # processes' time, each part named.
        split_title, split = blocks(os.path.join(self.out, "machines.dat"))[4]
        self.assertIn("summed factorization time", split_title)
        self.assertEqual(split_title.count(";") + 1, len(PARTS))
        self.assertIn("stalls: upgrades", split_title)
        self.assertEqual([line.split()[0] for line in split], ["ideal", "smp-bus", "host"])
        for line in split:
            self.assertAlmostEqual(sum(float(v) for v in line.split()[1:]), 100.0, delta=0.5)


# Two processes at 100 MHz whose clocks are mostly the build of the test
# problem: process 0's rest (InitA, with the cold misses of the matrix) and
# process 1's spinning at the first barrier, with transfers. Only the
# kernels' rows and lu's Totals and barrier times are the factorization
# (with the columns of dies: stalls across them, waits for lines).
SPLIT_CSV = """# mhz: 100
process,kind,name,category,instructions,time_us,stall_l1,stall_l2,stall_l3,stall_memory,stall_transfer,stall_upgrade,wait_l3,wait_memory,stall_cross_die,wait_line
0,process,,,930000,12000,,,,,,,,,,
1,process,,,995000,12000,,,,,,,,,,
all,process,,,1925000,12000,,,,,,,,,,
0,category,kernels,kernels,100000,,,,,,,,,,,
0,category,run-time,run-time,30000,,,,,,,,,,,
0,category,rest,rest,800000,,,,,,,,,,,
1,category,kernels,kernels,90000,,,,,,,,,,,
1,category,run-time,run-time,900000,,,,,,,,,,,
1,category,rest,rest,5000,,,,,,,,,,,
0,phase,bmod,,,,0,1000,2000,3000,500,400,100,50,300,20
0,phase,rest,,,,0,0,0,150000,0,0,0,7000,,
0,phase,run-time,,,,0,10,0,0,900,300,0,0,,
1,phase,bmodd,,,,0,700,0,1300,2000,600,0,0,,
1,phase,run-time,,,,0,0,0,0,120000,9000,0,0,4000,900
"""
SPLIT_REPORT = """                            PROCESS STATISTICS
              Total      Diagonal     Perimeter      Interior       Barrier
 Proc         Time         Time         Time           Time          Time
    0          2000           100           400          1200           300
    1          1990            90           300          1100           500

                            TIMING INFORMATION
Total time with initialization    :            12000
Total time without initialization :             2010
"""


class MachinesSplit(unittest.TestCase):
    def split(self, report):
        with tempfile.TemporaryDirectory() as tmp:
            base = os.path.join(tmp, "mach_host_p2")
            with open(base + ".csv", "w") as f:
                f.write(SPLIT_CSV)
            with open(base + ".out", "w") as f:
                f.write(report)
            return time_split(Run(base))

    def test_the_bars_are_the_factorization_without_the_build_of_the_test_problem(self):
        cycles, mhz, factorization_us = self.split(SPLIT_REPORT)
        self.assertEqual((mhz, factorization_us), (100, 3990))
        kernels = dict(kernels=190000, stall_l1=0, stall_l2=1700, stall_l3=2000, stall_memory=4300,
                       stall_transfer=2500, stall_upgrade=1000, stall_cross_die=300, waits=170, barriers=80000)
        self.assertEqual(cycles, dict(kernels, other=399000 - sum(kernels.values()), core=0))
        # The rest's 150000 cycles of memory stalls and the spinning's transfers are the build's, not in any part.
        self.assertEqual(sum(cycles.values()), 399000)

    def test_kernels_and_barriers_beyond_the_factorization_are_refused(self):
        # 2819.7 us of kernels and barriers where the Totals make 2190 us.
        short = SPLIT_REPORT.replace("    1          1990", "    1           190")
        with self.assertRaisesRegex(Exception, r"make 2819.70 us, more than the factorization's 2190 us"):
            self.split(short)


# A zavi-sim that fails on its first run of two simulations: one ends with
# status 3 after a word on stderr, the other is killed by a signal; it logs
# every run.
FLAKY = """#!/bin/sh
echo "$*" >> "{log}"
case "$*" in
  *ws_p1_b4_2K.csv*) [ -e "{log}.3" ] || {{ touch "{log}.3"; echo "zavi-sim: a made-up fault" >&2; exit 3; }} ;;
  *comm_n32_p2.csv*) [ -e "{log}.9" ] || {{ touch "{log}.9"; kill -9 $$; }} ;;
esac
exec "{sim}" "$@"
"""


class Traces(unittest.TestCase):
    def test_with_traces_each_simulation_keeps_its_timeline_beside_its_csv_and_without_none(self):
        with tempfile.TemporaryDirectory() as tmp:
            for traces, out in ((["--traces"], os.path.join(tmp, "with")), ([], os.path.join(tmp, "without"))):
                done = characterize("--studies", "sharing", "--size", "tiny", "--share-p", "1,2", "--jobs", "2",
                                    *traces, "--out", out)
                self.assertEqual(done.returncode, 0, done.stderr)
                runs = os.listdir(os.path.join(out, "runs"))
                csvs = sorted(f[:-4] for f in runs if f.endswith(".csv"))
                jsons = sorted(f[:-5] for f in runs if f.endswith(".json"))
                self.assertEqual(len(csvs), 2)
                self.assertEqual(jsons, csvs if traces else [])
                for name in jsons:
                    with open(os.path.join(out, "runs", name + ".json")) as f:
                        trace = json.load(f)
                    self.assertEqual(trace["otherData"]["source"], "zavi-sim")
                    self.assertTrue(any(e["ph"] == "B" and e["cat"] == "kernel" for e in trace["traceEvents"]))


class FailureAndResume(unittest.TestCase):
    def test_the_failed_ones_are_named_and_resume_reruns_only_them(self):
        with tempfile.TemporaryDirectory() as tmp:
            log, flaky, out = os.path.join(tmp, "runs.log"), os.path.join(tmp, "flaky-sim"), os.path.join(tmp, "out")
            with open(flaky, "w") as f:
                f.write(FLAKY.format(log=log, sim=SIM))
            os.chmod(flaky, 0o755)
            study = ["--studies", "working-sets,communication", *TINY, "--out", out]
            first = characterize(*study, sim=flaky)
            self.assertEqual(first.returncode, 1, first.stderr)
            self.assertNotIn("Traceback", first.stderr)
            self.assertIn("characterize: 2 of 24 simulations failed", first.stderr)
            self.assertRegex(first.stderr, r"ws_p1_b4_2K: status 3: \S*flaky-sim --cache 2K:64:8 --csv \S+ \S+ "
                                           r"-n 64 -p 1 -b 4 > \S+/ws_p1_b4_2K.out 2> \S+/ws_p1_b4_2K.err\n"
                                           r" +the last lines of \S+/ws_p1_b4_2K.err:\n +zavi-sim: a made-up fault\n")
            self.assertRegex(first.stderr, r"comm_n32_p2: status 137 \(killed by signal 9\): \S*flaky-sim ")
            self.assertIn("--resume with the same options reruns only these", first.stderr)
            self.assertFalse(os.path.exists(os.path.join(out, "working-sets.csv")))
            with open(log) as f:
                self.assertEqual(len(f.read().splitlines()), 24)

            wrong = characterize(*study, "--ws-b", "4", "--resume", sim=flaky)
            self.assertEqual(wrong.returncode, 1)
            self.assertIn("lists other simulations", wrong.stderr)

            # The kept results are of the programs that ran then: a rebuilt zavi-sim in the same place is refused.
            with open(flaky) as f:
                script = f.read()
            with open(flaky, "a") as f:
                f.write("# rebuilt\n")
            rebuilt = characterize(*study, "--resume", sim=flaky)
            self.assertEqual(rebuilt.returncode, 1)
            self.assertIn("--resume: zavi-sim or the image is not the build the kept results came from", rebuilt.stderr)
            with open(flaky, "w") as f:
                f.write(script)

            again = characterize(*study, "--resume", sim=flaky)
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertIn("2 ran in", again.stdout)
            with open(log) as f:
                reruns = f.read().splitlines()[24:]
            self.assertEqual(sorted(line.split(" --csv ")[1].split()[0].rsplit("/", 1)[1] for line in reruns),
                             ["comm_n32_p2.csv", "ws_p1_b4_2K.csv"])
            with open(os.path.join(out, "working-sets.csv")) as f:
                self.assertEqual(len(f.read().splitlines()), 1 + 3 * 3 * 2)


class Logins(unittest.TestCase):
    def test_a_login_file_that_names_no_machine_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, text in [("empty", ""), ("comments", "# nothing yet\n\n")]:
                with self.subTest(name=name):
                    logins = os.path.join(tmp, name)
                    with open(logins, "w") as f:
                        f.write(text)
                    r = characterize(*TINY, "--out", os.path.join(tmp, "out"), "--sshloginfile", logins, timeout=120)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(f"--sshloginfile {logins} names no machine", r.stderr)
                    self.assertFalse(os.path.exists(os.path.join(tmp, "out", "runs", "ws_p1_b4_2K.csv")))


class Missing(unittest.TestCase):
    def run_with(self, tools, extra):
        with tempfile.TemporaryDirectory() as tmp:
            bin_dir = os.path.join(tmp, "bin")
            os.mkdir(bin_dir)
            for tool in tools:
                os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
            env = dict(os.environ, PATH=bin_dir)
            return characterize(*TINY, "--out", os.path.join(tmp, "out"), *extra, env=env, timeout=120)

    def test_each_missing_tool_is_named_with_status_1(self):
        cases = [(["parallel"], [], "gnuplot, which draws the pictures"),
                 (["gnuplot"], [], "GNU parallel, which runs the simulations"),
                 (["gnuplot", "parallel"], ["--sim", "/nonexistent/zavi-sim"],
                  "the simulator zavi-sim at /nonexistent/zavi-sim (without --no-build the tool builds it)"),
                 (["gnuplot", "parallel"], ["--studies", "bound", "--lu", "/nonexistent/lu"],
                  "the host's lu at /nonexistent/lu")]
        for tools, extra, message in cases:
            with self.subTest(message=message):
                done = self.run_with(tools, extra)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertTrue(done.stderr.startswith("characterize: missing: "), done.stderr)


if __name__ == "__main__":
    unittest.main()
