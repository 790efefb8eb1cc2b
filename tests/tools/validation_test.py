#!/usr/bin/env python3
"""tools/characterize --studies validation at the tiny size, end to end: every
point of the grid with its measured, predicted and error, the measured the
best of the host's interleaved rounds and the predicted the simulation's own
report, the errors' means and worst printed and in their CSV, the pictures;
the ablations of today's host.toml, each run on its subset with zavi-sim's
--without (skipped, with the reason, where the built zavi-sim lacks it);
through a zavi-sim of the test's own that knows --without, a machine file
that turns every mechanism on, each ablation run as its own machine, and one
that turns none on, each ablation named the same machine and not run; and a
zavi-sim without --without refused with a message."""
import csv
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "characterize")
HOST = os.path.join(ROOT, "sim", "machines", "host.toml")
sys.path.insert(0, os.path.join(ROOT, "tools"))
from zavi_tools.lu_report import parse_report  # noqa: E402
from zavi_tools.sim_csv import read_sim_csv_whole  # noqa: E402
from zavi_tools.studies.validation import ABLATIONS  # noqa: E402

SIM = os.environ["ZAVI_SIM"]
PROGRAMS = ["--image", os.environ["LU_SIM_IMAGE"], "--lu", os.environ["LU_PROGRAM"], "--no-build"]
# tiny: n = 64, B = 8, P = 4, so n in {16, 31, 32, 64}, P in {1, 2, 4}; B in {1, 8} of its {1, 3, 5, 8}.
GRID = [(n, b, p) for n in (16, 31, 32, 64) for b in (1, 8) for p in (1, 2, 4)]
SUBSET = [(n, b, p) for n in (31, 32) for b in (1, 8) for p in (1, 4)]
FIGURES = ("time", "speedup", "ratio", "phase")
PHASES = ("diagonal", "perimeter", "interior", "barrier")
WITHOUT = "--without" in subprocess.run([SIM, "--help"], capture_output=True, text=True, timeout=60).stdout
NO_WITHOUT = "the built zavi-sim has no --without (the ablations' option) yet"


def characterize(*args, sim=SIM, timeout=600):
    # The machine files as they are (validation_fit_test.py fits the core), at two of tiny's block orders.
    return subprocess.run([sys.executable, TOOL, "--studies", "validation", "--size", "tiny", "--jobs", "2",
                           "--valid-no-fit", "--valid-b", "1,8", "--sim", sim, *PROGRAMS, *args],
                          capture_output=True, text=True, timeout=timeout)


def read_csv(path):
    with open(path) as f:
        return list(csv.DictReader(line for line in f if not line.startswith("#")))


# A machine of none of the mechanisms (the host's levels), and the lines that turn each on.
BASE = """description = "the host's levels, none of the mechanisms"
processors = 15
mhz = 3600
memory-cycles = 568
transfer-cycles = 91
upgrade-cycles = 69
memory-bandwidth = 44

[l1]
size = "48K"
line = 64
ways = 12
cycles = 0

[l2]
size = "1M"
line = 64
ways = 16
cycles = 10

[l3]
size = "16M"
line = 64
ways = 16
cycles = 47
bandwidth = 284
"""
MECHANISMS = {
    "core": [("[l1]", "[core]\nwidth = 4\nwindow = 128\n\n[l1]")],
    "dies": [("mhz = 3600", "mhz = 3600\ncross-die-cycles = 450"),
             ("bandwidth = 284", "bandwidth = 284\ndies = [[0, 1, 2, 3, 4, 5, 6, 7], [8, 9, 10, 11, 12, 13, 14]]")],
    "line-contention": [("memory-bandwidth = 44", "memory-bandwidth = 44\nline-contention = true")],
    "prefetch": [("cycles = 0\n", 'cycles = 0\nprefetch = "next-line"\n'),
                 ("cycles = 10\n", 'cycles = 10\nprefetch = "stream"\nprefetch-degree = 4\n')],
    "bandwidth-sharing": [("memory-bandwidth = 44", 'memory-bandwidth = 44\nbandwidth-sharing = "fair"')],
}


def machine(without=None):
    """BASE with every mechanism turned on but the one named."""
    text = BASE
    for name, edits in MECHANISMS.items():
        for old, new in edits if name != without else []:
            text = text.replace(old, new, 1)
    return text


# A zavi-sim of the test's own that knows --without NAME: it runs the machine
# file's variant STEM-no-NAME.toml beside it where there is one, else the
# machine itself (a mechanism the file does not turn on), and logs each run.
STAND_IN = """#!{python}
import os, sys
args = sys.argv[1:]
without = None
if "--without" in args:
    i = args.index("--without")
    without = args[i + 1]
    del args[i:i + 2]
    m = args.index("--machine") + 1
    variant = args[m][:-len(".toml")] + "-no-" + without + ".toml"
    if os.path.exists(variant):
        args[m] = variant
with open({log!r}, "a") as f:
    f.write(" ".join(args) + " | " + str(without) + "\\n")
os.execv({sim!r}, [{sim!r}] + args)
"""


class Study(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.tmp.name, "out")
        # The ablations need zavi-sim's --without: without it, the grid alone.
        cls.done = characterize("--valid-rounds", "2", "--out", cls.out, *([] if WITHOUT else ["--ablations", "none"]))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_it_runs_and_every_grid_point_has_measured_predicted_and_error(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        rows = [r for r in read_csv(os.path.join(self.out, "validation.csv")) if r["machine"] == "host"]
        times = {(int(r["n"]), int(r["B"]), int(r["P"])): r for r in rows if r["figure"] == "time"}
        self.assertEqual(sorted(times), sorted(GRID))
        host_runs = read_csv(os.path.join(self.out, "validation-host", "runs.csv"))
        # Rounds of every point in turn, the grid's order within each.
        order = [(int(r["round"]), int(r["n"]), int(r["B"]), int(r["P"])) for r in host_runs if r["proc"] == "0"]
        self.assertEqual(order, [(k, *pt) for k in (1, 2) for pt in GRID])
        for pt, r in times.items():
            with self.subTest(point=pt):
                best = min(int(h["total_without_init"]) for h in host_runs
                           if (int(h["n"]), int(h["B"]), int(h["P"])) == pt and h["proc"] == "0")
                self.assertEqual(float(r["measured"]), max(best, 1))
                with open(os.path.join(self.out, "runs", "valid_host_n{}_b{}_p{}.out".format(*pt))) as f:
                    self.assertEqual(float(r["predicted"]), max(parse_report(f.read())["without_init"], 1))
                self.assertAlmostEqual(float(r["error_percent"]),
                                       100 * (float(r["predicted"]) - float(r["measured"])) / float(r["measured"]), 1)
        # Every figure of every point: a speedup per P above 1, a ratio per n above the smallest, four phases.
        count = {f: sum(r["figure"] == f for r in rows) for f in FIGURES}
        self.assertEqual(count, {"time": 24, "speedup": 4 * 2 * 2, "ratio": 3 * 2 * 3, "phase": 4 * 24})
        for r in rows:
            with self.subTest(row=r):
                if r["figure"] != "phase":  # a phase may measure 0 (a barrier of one process)
                    self.assertGreater(float(r["measured"]), 0)
                if r["error_percent"]:
                    # The error is the unrounded figures': it lies within what the CSV's four decimals allow
                    # (a tiny run's speedup may round to a few units of the last one).
                    measured, predicted, half = float(r["measured"]), float(r["predicted"]), 0.00005
                    errors = [100 * (p - m) / m for m in (measured - half, measured + half) if m > 0
                              for p in (predicted - half, predicted + half)]
                    self.assertGreaterEqual(float(r["error_percent"]), min(errors) - 0.01)
                    self.assertLessEqual(float(r["error_percent"]), max(errors) + 0.01)
                else:
                    self.assertEqual(r["figure"], "phase")  # a phase too small to compare
        speedup = next(r for r in rows if r["figure"] == "speedup" and (r["n"], r["B"], r["P"]) == ("64", "8", "4"))
        self.assertAlmostEqual(float(speedup["measured"]),
                               float(times[(64, 8, 1)]["measured"]) / float(times[(64, 8, 4)]["measured"]), 3)
        ratio = next(r for r in rows if r["figure"] == "ratio" and (r["n"], r["B"], r["P"]) == ("32", "1", "1"))
        self.assertEqual(ratio["detail"], "against n = 31")
        self.assertAlmostEqual(float(ratio["predicted"]),
                               float(times[(32, 1, 1)]["predicted"]) / float(times[(31, 1, 1)]["predicted"]), 3)

    def test_the_errors_mean_and_worst_are_printed_and_written(self):
        rows = [r for r in read_csv(os.path.join(self.out, "validation.csv")) if r["machine"] == "host"]
        errors = read_csv(os.path.join(self.out, "validation-errors.csv"))
        for figure in FIGURES:
            with self.subTest(figure=figure):
                values = [float(r["error_percent"]) for r in rows if r["figure"] == figure and r["error_percent"]]
                mean = sum(abs(v) for v in values) / len(values)
                worst = max(values, key=abs)
                row = next(e for e in errors if e["machine"] == "host" and e["points"] == "the whole grid"
                           and e["figure"] == figure)
                self.assertEqual((int(row["count"]), float(row["mean_abs_error_percent"])),
                                 (len(values), round(mean, 2)))
                self.assertAlmostEqual(float(row["worst_error_percent"]), worst, delta=0.01)
                self.assertRegex(self.done.stdout, rf"{figure} +{len(values)} points: mean absolute error +"
                                                   rf"{mean:.2f} %, worst +{re.escape(f'{worst:+.2f}')} % \(n = ")

    @unittest.skipUnless(WITHOUT, NO_WITHOUT)
    def test_each_ablation_of_the_host_machine_is_run_on_its_subset_without_its_mechanism(self):
        with open(os.path.join(self.out, "commands.txt")) as f:
            commands = f.read().splitlines()
        errors = read_csv(os.path.join(self.out, "validation-errors.csv"))
        host, _ = read_sim_csv_whole(os.path.join(self.out, "runs", "valid_host_n32_b8_p4.csv"))
        for ablation in ABLATIONS:
            with self.subTest(ablation=ablation.name):
                mine = [c for c in commands if f"valid_no-{ablation.name}_" in c]
                self.assertEqual(len(mine), len(SUBSET))
                self.assertTrue(all(f" --machine {HOST} --without {ablation.name} " in c for c in mine), mine[0])
                rows = [e for e in errors if e["machine"] == f"no-{ablation.name}"]
                self.assertEqual([(e["figure"], e["points"]) for e in rows],
                                 [(f, "the ablations' points") for f in FIGURES])
                # zavi-sim describes another machine: host.toml turns every mechanism on.
                ablated, _ = read_sim_csv_whole(
                    os.path.join(self.out, "runs", f"valid_no-{ablation.name}_n32_b8_p4.csv"))
                self.assertNotEqual(ablated["memory"], host["memory"])
        self.assertEqual(len(commands), len(GRID) + len(ABLATIONS) * len(SUBSET))

    def test_pictures_are_png_with_every_curve_named(self):
        for name in ("validation", "validation-ablations"):
            with self.subTest(name=name):
                with open(os.path.join(self.out, name + ".png"), "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                with open(os.path.join(self.out, name + ".dat")) as f:
                    blocks = [b for b in f.read().split("\n\n\n") if b.strip()]
                self.assertTrue(all(b.startswith("# ") and len(b.splitlines()) > 1 for b in blocks))
        with open(os.path.join(self.out, "validation-ablations.dat")) as f:
            lines = f.read().splitlines()
        self.assertEqual([line.split()[0] for line in lines[1:] if line], list(FIGURES))


class Ablations(unittest.TestCase):
    """Through a zavi-sim of the test's own that knows --without."""

    def run_study(self, tmp, text, *extra):
        path, log, out = os.path.join(tmp, "all.toml"), os.path.join(tmp, "runs.log"), os.path.join(tmp, "out")
        with open(path, "w") as f:
            f.write(text)
        stand_in = os.path.join(tmp, "sim.py")
        with open(stand_in, "w") as f:
            f.write(STAND_IN.format(python=sys.executable, log=log, sim=SIM))
        os.chmod(stand_in, 0o755)
        done = characterize("--valid-machine", path, "--valid-rounds", "1", "--ablate-b", "8", "--out", out, *extra,
                            sim=stand_in)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(log) as f:
            logged = [line.rsplit(" | ", 1) for line in f.read().splitlines()]
        # The study's runs, not its look at each machine's description (a run of a 1 x 1 matrix).
        return path, out, done, [(words, without) for words, without in logged if "/runs/" in words]

    def test_a_machine_with_every_mechanism_gets_each_ablation_run_on_the_subset(self):
        subset = [pt for pt in SUBSET if pt[1] == 8]
        with tempfile.TemporaryDirectory() as tmp:
            for ablation in ABLATIONS:
                with open(os.path.join(tmp, f"all-no-{ablation.name}.toml"), "w") as f:
                    f.write(machine(ablation.name))
            path, out, _, runs = self.run_study(tmp, machine())
            self.assertEqual(sum(f"--machine {path} " in words and without == "None" for words, without in runs),
                             len(GRID))
            errors = read_csv(os.path.join(out, "validation-errors.csv"))
            for ablation in ABLATIONS:
                with self.subTest(ablation=ablation.name):
                    variant = os.path.join(tmp, f"all-no-{ablation.name}.toml")
                    self.assertEqual([w for w, without in runs if without == ablation.name],
                                     [w for w, _ in runs if f"--machine {variant} " in w])
                    self.assertEqual(sum(without == ablation.name for _, without in runs), len(subset))
                    rows = [r for r in read_csv(os.path.join(out, "validation.csv"))
                            if r["machine"] == f"no-{ablation.name}" and r["figure"] == "time"]
                    self.assertEqual(sorted((int(r["n"]), int(r["B"]), int(r["P"])) for r in rows), sorted(subset))
                    # The variant's own runs: its figures are its report's.
                    for r in rows:
                        with open(os.path.join(out, "runs", "valid_no-{}_n{}_b{}_p{}.out".format(
                                ablation.name, r["n"], r["B"], r["P"]))) as f:
                            self.assertEqual(float(r["predicted"]), max(parse_report(f.read())["without_init"], 1))
                    self.assertEqual([e["points"] for e in errors if e["machine"] == f"no-{ablation.name}"],
                                     ["the ablations' points"] * len(FIGURES))

    def test_a_machine_of_no_mechanism_runs_no_ablation_and_says_so(self):
        with tempfile.TemporaryDirectory() as tmp:
            _, out, done, runs = self.run_study(tmp, BASE)
            self.assertEqual([without for _, without in runs], ["None"] * len(GRID))
            errors = read_csv(os.path.join(out, "validation-errors.csv"))
            own = {e["figure"]: e["mean_abs_error_percent"] for e in errors
                   if e["machine"] == "all" and e["points"] == "the ablations' points"}
            for ablation in ABLATIONS:
                with self.subTest(ablation=ablation.name):
                    rows = [e for e in errors if e["machine"] == f"no-{ablation.name}"]
                    self.assertEqual([e["figure"] for e in rows], list(FIGURES))
                    for e in rows:
                        self.assertTrue(e["points"].startswith("not run: all.toml does not turn it on"), e)
                        self.assertEqual(e["mean_abs_error_percent"], own[e["figure"]])
                    self.assertRegex(done.stdout, rf"without {re.escape(ablation.title)}: not run: ")

    def test_a_zavi_sim_without_the_option_is_refused_with_a_message(self):
        with tempfile.TemporaryDirectory() as tmp:
            older = os.path.join(tmp, "older-sim")
            with open(older, "w") as f:
                f.write("#!/bin/sh\ncase \" $* \" in *\" --without \"*) echo 'zavi-sim: unknown option --without' >&2;"
                        f" exit 2;; esac\nexec '{SIM}' \"$@\"\n")
            os.chmod(older, 0o755)
            done = characterize("--out", os.path.join(tmp, "out"), sim=older, timeout=120)
            self.assertEqual(done.returncode, 1)
            self.assertRegex(done.stderr, r"characterize: the ablations' machines: \S+older-sim --machine \S+host.toml "
                                          r"--without core .* failed with status 2 \(--ablations none runs without "
                                          r"them\):\nzavi-sim: unknown option --without")
            self.assertFalse(os.path.exists(os.path.join(tmp, "out", "commands.txt")))


class Options(unittest.TestCase):
    def test_an_ablation_subset_outside_the_grid_is_refused(self):
        for option, value, message in (("--ablate-n", "33", "--ablate-n: 33 not in the grid's 16,31,32,64"),
                                        ("--ablate-p", "3", "--ablate-p: 3 not in the grid's 1,2,4"),
                                        ("--ablations", "core,wings", "'wings' is no ablation")):
            with self.subTest(option=option):
                done = characterize(option, value, "--out", "/nonexistent/out", timeout=60)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)


if __name__ == "__main__":
    unittest.main()
