#!/usr/bin/env python3
"""tools/characterize --studies validation at the tiny size, end to end: every
point of the grid with its measured, predicted and error, the measured the
best of the host's interleaved rounds and the predicted the simulation's own
report, the errors' means and worst printed and in their CSV, the pictures;
the ablations of today's host.toml, each either run on its subset or named
as the same machine; a machine file that turns every mechanism on, whose
variants the study writes and runs (through a zavi-sim that runs host.toml
for each, as the keys may not be known to this build), each variant
differing from the file exactly by its key; and tools/machine_variants.py on
fixtures: the same machine where a key is absent or off, a file it cannot
edit by lines refused."""
import csv
import os
import re
import subprocess
import sys
import tempfile
import tomllib
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "characterize")
HOST = os.path.join(ROOT, "sim", "machines", "host.toml")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import machine_variants  # noqa: E402
from lu_report import parse_report  # noqa: E402

SIM = os.environ["ZAVI_SIM"]
PROGRAMS = ["--image", os.environ["LU_SIM_IMAGE"], "--lu", os.environ["LU_PROGRAM"], "--no-build"]
# tiny: n = 64, B = 8, P = 4, so n in {16, 31, 32, 64}, B in {1, 8}, P in {1, 2, 4}.
GRID = [(n, b, p) for n in (16, 31, 32, 64) for b in (1, 8) for p in (1, 2, 4)]
SUBSET = [(n, b, p) for n in (31, 32) for b in (1, 8) for p in (1, 4)]
FIGURES = ("time", "speedup", "ratio", "phase")
PHASES = ("diagonal", "perimeter", "interior", "barrier")


def characterize(*args, sim=SIM, timeout=600):
    return subprocess.run([sys.executable, TOOL, "--studies", "validation", "--size", "tiny", "--jobs", "2",
                           "--sim", sim, *PROGRAMS, *args], capture_output=True, text=True, timeout=timeout)


def read_csv(path):
    with open(path) as f:
        return list(csv.DictReader(line for line in f if not line.startswith("#")))


def flat(table, prefix=""):
    """{dotted key: value} of a parsed TOML document."""
    out = {}
    for key, value in table.items():
        if isinstance(value, dict):
            out.update(flat(value, prefix + key + "."))
        else:
            out[prefix + key] = value
    return out


def changed(before, after):
    """{dotted key: value after, or None where removed} of what differs, a
    removed table by its own name."""
    a, b = flat(before), flat(after)
    result = {k: b.get(k) for k in a.keys() | b.keys() if a.get(k) != b.get(k)}
    for table in before.keys() - after.keys():
        if isinstance(before[table], dict):
            result = {k: v for k, v in result.items() if not k.startswith(table + ".")}
            result[table] = None
    return result


with open(HOST) as f:
    HOST_TEXT = f.read()
# A machine of none of the mechanisms (the host's levels), and the same with every mechanism turned on.
BASE = """description = "the host's levels, none of the mechanisms"
# lscpu: 15 online processors, one thread a core.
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
ALL_ON = (BASE
          .replace("memory-bandwidth = 44", 'memory-bandwidth = 44\nline-contention = true\n'
                   'bandwidth-sharing = "fair"\ncross-die-cycles = 720\n')
          .replace("[l1]", "[core]\n# a core of width 4\nwidth = 4\nwindow = 128\n\n[l1]\nprefetch = \"next-line\"")
          .replace("cycles = 10\n", 'cycles = 10\nprefetch = "stream"\nprefetch-degree = 4\n')
          .replace("bandwidth = 284", "bandwidth = 284\ndies = [\n  [0, 1, 2, 3, 4, 5, 6, 7],\n"
                   "  [8, 9, 10, 11, 12, 13, 14],\n]"))
EXPECTED = {"core": {"core": None}, "dies": {"l3.dies": None, "cross-die-cycles": None},
            "line-contention": {"line-contention": False},
            "prefetch": {"l1.prefetch": "none", "l2.prefetch": "none"},
            "bandwidth-sharing": {"bandwidth-sharing": "first-come"}}


class Variants(unittest.TestCase):
    def test_each_variant_differs_from_the_file_exactly_by_its_key(self):
        machine = tomllib.loads(ALL_ON)
        self.assertEqual({a.name for a in machine_variants.ABLATIONS}, set(EXPECTED))
        for ablation in machine_variants.ABLATIONS:
            with self.subTest(ablation=ablation.name):
                text = machine_variants.variant(ALL_ON, ablation)
                self.assertEqual(changed(machine, tomllib.loads(text)), EXPECTED[ablation.name])
                # The rest of the file, its comments too, is the same text.
                self.assertIn("# lscpu: 15 online processors, one thread a core.\nprocessors = 15\n", text)

    def test_a_mechanism_absent_or_already_off_gives_the_same_machine(self):
        cases = [("absent", BASE.replace("[l1]", "[l1]\n# no keys of the mechanisms")),
                 ("off", BASE.replace("mhz = 3600", 'mhz = 3600\nline-contention = false\n'
                                           'bandwidth-sharing = "first-come"')
                  .replace("cycles = 10\n", 'cycles = 10\nprefetch = "none"\n'))]
        for name, text in cases:
            for ablation in machine_variants.ABLATIONS:
                with self.subTest(case=name, ablation=ablation.name):
                    self.assertIsNone(machine_variants.variant(text, ablation))

    def test_the_shipped_host_machine_gives_a_variant_per_key_it_has(self):
        machine = tomllib.loads(HOST_TEXT)
        for ablation in machine_variants.ABLATIONS:
            with self.subTest(ablation=ablation.name):
                present = {k: v for k, v in EXPECTED[ablation.name].items() if k in flat(machine) or k in machine}
                if ablation.name == "dies" and "l3.dies" not in present:
                    present = {}  # cross-die-cycles alone turns nothing on
                text = machine_variants.variant(HOST_TEXT, ablation)
                if not present:
                    self.assertIsNone(text)
                else:
                    self.assertEqual(changed(machine, tomllib.loads(text)), present)

    def test_a_file_it_cannot_edit_by_its_lines_is_refused(self):
        ablation = next(a for a in machine_variants.ABLATIONS if a.name == "dies")
        dotted = 'processors = 15\nl3.size = "32M"\nl3.dies = [[0], [1]]\n'
        with self.assertRaisesRegex(machine_variants.Refused, r"\[l3\] is not a table of its own lines"):
            machine_variants.variant(dotted, ablation)
        with self.assertRaisesRegex(machine_variants.Refused, "the machine file: "):
            machine_variants.variant("processors = [", ablation)

    def test_a_variant_that_is_now_the_same_machine_leaves_no_file_of_before(self):
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "host.toml")
            for text, present in ((ALL_ON, True), (BASE, False)):
                with open(source, "w") as f:
                    f.write(text)
                written = machine_variants.write_variants(source, os.path.join(tmp, "machines"))
                if present:
                    self.assertTrue(all(path and os.path.isfile(path) for _, path in written))
                else:
                    self.assertEqual(sorted(os.listdir(os.path.join(tmp, "machines"))),
                                     sorted(os.path.basename(p) for a, p in written if p))


class Study(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.tmp.name, "out")
        cls.done = characterize("--valid-rounds", "2", "--out", cls.out)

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

    def test_each_ablation_is_run_on_its_subset_or_named_the_same_machine(self):
        with open(os.path.join(self.out, "commands.txt")) as f:
            commands = f.read().splitlines()
        errors = read_csv(os.path.join(self.out, "validation-errors.csv"))
        expected = len(GRID)
        for ablation in machine_variants.ABLATIONS:
            with self.subTest(ablation=ablation.name):
                mine = [c for c in commands if f"valid_no-{ablation.name}_" in c]
                rows = [e for e in errors if e["machine"] == f"no-{ablation.name}"]
                self.assertEqual([e["figure"] for e in rows], list(FIGURES))
                if machine_variants.variant(HOST_TEXT, ablation) is None:
                    self.assertEqual(mine, [])
                    self.assertTrue(all(e["points"].startswith("not run: host.toml does not turn it on")
                                        for e in rows))
                    self.assertRegex(self.done.stdout, rf"without {re.escape(ablation.title)}: not run: ")
                else:
                    self.assertEqual(len(mine), len(SUBSET))
                    expected += len(SUBSET)
        self.assertEqual(len(commands), expected)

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


class AllMechanisms(unittest.TestCase):
    def test_a_machine_with_every_mechanism_gets_each_variant_run_on_the_subset(self):
        with tempfile.TemporaryDirectory() as tmp:
            machine, log, out = os.path.join(tmp, "host.toml"), os.path.join(tmp, "machines.log"), os.path.join(
                tmp, "out")
            with open(machine, "w") as f:
                f.write(ALL_ON)
            stand_in = os.path.join(tmp, "sim.py")
            with open(stand_in, "w") as f:
                f.write(f"""#!{sys.executable}
import os, sys
args = sys.argv[1:]
i = args.index("--machine")
with open({log!r}, "a") as f:
    f.write(args[i + 1] + "\\n")
args[i + 1] = {HOST!r}
os.execv({SIM!r}, [{SIM!r}] + args)
""")
            os.chmod(stand_in, 0o755)
            done = characterize("--valid-machine", machine, "--valid-rounds", "1", "--ablate-b", "8", "--out", out,
                                sim=stand_in)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(log) as f:
                named = f.read().splitlines()
            subset = [pt for pt in SUBSET if pt[1] == 8]
            self.assertEqual(named.count(machine), len(GRID))
            parsed = tomllib.loads(ALL_ON)
            for ablation in machine_variants.ABLATIONS:
                with self.subTest(ablation=ablation.name):
                    variant = os.path.join(out, "machines", f"host-no-{ablation.name}.toml")
                    self.assertEqual(named.count(variant), len(subset))
                    with open(variant) as f:
                        self.assertEqual(changed(parsed, tomllib.loads(f.read())), EXPECTED[ablation.name])
                    rows = [r for r in read_csv(os.path.join(out, "validation.csv"))
                            if r["machine"] == f"no-{ablation.name}" and r["figure"] == "time"]
                    self.assertEqual(sorted((int(r["n"]), int(r["B"]), int(r["P"])) for r in rows), sorted(subset))
            # Each stand-in ran host.toml: every variant's errors are the machine's own on the subset.
            errors = read_csv(os.path.join(out, "validation-errors.csv"))
            own = {e["figure"]: e["mean_abs_error_percent"] for e in errors
                   if e["machine"] == "host" and e["points"] == "the ablations' points"}
            for e in errors:
                if e["machine"].startswith("no-"):
                    self.assertEqual((e["points"], e["mean_abs_error_percent"]),
                                     ("the ablations' points", own[e["figure"]]))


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
