#!/usr/bin/env python3
"""tools/zavi_tools/kernel_suite.py on fixtures: kernel-bench's output
read and malformed output refused, a native sitting (the best of
interleaved rounds, the reference at both ends, the note when it moved)
and a simulated run through stand-ins for kernel-bench and zavi-sim that
log how they were called, and the join of the two."""

import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from zavi_tools import kernel_suite  # noqa: E402
from zavi_tools.failure import Failure  # noqa: E402

OUTPUT = """kernel-bench: 4 cases
bmod/b16/ld512/hot: 605223 ns for 1953 calls: 309.894 ns a call
lines/s4096/k32/rmw: 25405792 ns for 2000000 calls: 12.703 ns a call
alias/d4160/store-load: 921775 ns for 4000000 calls: 0.230 ns a call
reference/chain: 2436884 ns for 10000 calls: 243.688 ns a call
"""

# A stand-in for kernel-bench or zavi-sim: it appends its command line and
# the processors it may run on to LOG and prints the next of the outputs in SCRIPT (a JSON list of
# {"status", "stdout"}), the last one over and over.
FAKE = """#!{python}
import json, os, sys
log, script = os.environ["FAKE_LOG"], json.load(open(os.environ["FAKE_SCRIPT"]))
with open(log, "a") as f:
    f.write(json.dumps([sys.argv[1:], sorted(os.sched_getaffinity(0))]) + "\\n")
calls = sum(1 for _ in open(log))
step = script[min(calls, len(script)) - 1]
sys.stdout.write(step["stdout"])
sys.stderr.write(step.get("stderr", ""))
sys.exit(step.get("status", 0))
"""


def output(figures):
    """kernel-bench's output of {name: ns a call}, 10 calls each."""
    return f"kernel-bench: {len(figures)} cases\n" + "".join(
        f"{name}: {round(ns * 10)} ns for 10 calls: {ns:.3f} ns a call\n" for name, ns in figures.items())


class Parse(unittest.TestCase):
    def test_each_case_by_its_name_in_order(self):
        figures = kernel_suite.parse(OUTPUT)
        self.assertEqual(list(figures), ["bmod/b16/ld512/hot", "lines/s4096/k32/rmw", "alias/d4160/store-load",
                                         "reference/chain"])
        self.assertEqual(figures["bmod/b16/ld512/hot"], 309.894)
        self.assertEqual(figures["alias/d4160/store-load"], 0.23)
        self.assertEqual(kernel_suite.parse("kernel-bench: 0 cases\n"), {})

    def test_malformed_output_is_refused(self):
        lines = OUTPUT.splitlines()
        cases = [("", "does not start with"),
                 ("\n".join(lines[1:]), "does not start with"),
                 ("kernel-bench: 3 cases\n" + "\n".join(lines[1:]), "announces 3 cases and has 4"),
                 ("\n".join(lines[:2]), "announces 4 cases and has 1"),
                 ("\n".join(lines + [lines[1]]).replace(": 4 cases", ": 5 cases"), "the case bmod/b16/ld512/hot twice"),
                 (OUTPUT.replace("309.894", "309.89"), "line 2 of kernel-bench's output is not"),
                 (OUTPUT.replace("for 1953 calls", "for 0 calls"), "counts no calls"),
                 (OUTPUT.replace("ns a call\nlines", "ns a call extra\nlines"), "line 2"),
                 (OUTPUT + "zavi-sim: 1 processes\n", "line 6")]
        for text, message in cases:
            with self.subTest(message=message):
                with self.assertRaisesRegex(ValueError, message):
                    kernel_suite.parse(text)


class Fakes(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.fake = os.path.join(self.tmp.name, "fake")
        with open(self.fake, "w") as f:
            f.write(FAKE.format(python=sys.executable))
        os.chmod(self.fake, 0o755)
        self.log = os.path.join(self.tmp.name, "log")
        self.script = os.path.join(self.tmp.name, "script.json")
        os.environ["FAKE_LOG"], os.environ["FAKE_SCRIPT"] = self.log, self.script

    def tearDown(self):
        self.tmp.cleanup()

    def plan(self, *steps):
        with open(self.script, "w") as f:
            json.dump([s if isinstance(s, dict) else {"stdout": s} for s in steps], f)

    def calls(self, cpus=False):
        """Each run's command line (with cpus: the processors it might use)."""
        with open(self.log) as f:
            return [json.loads(line)[1 if cpus else 0] for line in f]


class MeasureNative(Fakes):
    def sitting(self, start, end, **kwargs):
        reference = [output({"reference/chain": ns}) for ns in start]
        rounds = [output({"bmod/b16/ld512/hot": 300.0, "lines/s4096/k16/load": 0.5}),
                  output({"bmod/b16/ld512/hot": 250.5, "lines/s4096/k16/load": 0.7}),
                  output({"bmod/b16/ld512/hot": 280.0, "lines/s4096/k16/load": 0.4})]
        self.plan(*reference, *rounds, *[output({"reference/chain": ns}) for ns in end])
        lines = []
        sitting = kernel_suite.measure_native(self.fake, 3, log=lines.append, **kwargs)
        return sitting, lines

    def test_the_best_of_the_rounds_and_the_reference_at_each_end(self):
        sitting, lines = self.sitting([250.0, 240.0, 245.0], [251.0, 262.0, 255.0],
                                      cases="^(bmod|lines)/", scale=0.5)
        self.assertEqual(sitting.best, {"bmod/b16/ld512/hot": 250.5, "lines/s4096/k16/load": 0.4})
        self.assertEqual((sitting.reference_start, sitting.reference_end), (240.0, 251.0))
        self.assertAlmostEqual(sitting.moved, 251.0 / 240.0 - 1.0)
        self.assertEqual(sitting.moved_note, "")
        calls = self.calls()
        self.assertEqual(calls[:3], [["-c", "^(reference/chain)$", "-s", "1.0"]] * 3)
        self.assertEqual(calls[3:6], [["-c", "^(bmod|lines)/", "-s", "0.5"]] * 3)
        self.assertEqual(calls[6:], [["-c", "^(reference/chain)$", "-s", "1.0"]] * 3)
        self.assertEqual(len(lines), 5)
        self.assertIn("native round 3 of 3", lines[3])

    def test_a_sitting_that_moved_says_by_how_much(self):
        for start, end, moved in ((200.0, 230.0, 15.0), (200.0, 150.0, 25.0), (200.0, 219.0, None)):
            with self.subTest(start=start, end=end):
                os.remove(self.log) if os.path.exists(self.log) else None
                sitting, _ = self.sitting([start] * 3, [end] * 3)
                self.assertAlmostEqual(sitting.moved, abs(end / start - 1.0))
                if moved is None:
                    self.assertEqual(sitting.moved_note, "")
                else:
                    self.assertIn(f"moved by {moved:.1f} %", sitting.moved_note)
                    self.assertIn(f"{start:.3f} ns a call at its start and {end:.3f} ns at its end",
                                  sitting.moved_note)

    def test_a_selection_by_names_and_a_pinned_processor(self):
        cpu = min(os.sched_getaffinity(0))
        self.plan(output({"reference/chain": 1.0}))
        kernel_suite.measure_native(self.fake, 1, cases=["reference/chain", "bmod/b16/ld512/hot"], pin=cpu,
                                    log=lambda line: None)
        calls = self.calls()
        self.assertEqual(len(calls), 7)
        self.assertEqual(calls[3], ["-c", "^(reference/chain|bmod/b16/ld512/hot)$", "-s", "1.0"])
        self.assertEqual(self.calls(cpus=True), [[cpu]] * 7)

    def test_a_failed_or_malformed_run_is_a_failure(self):
        cases = [({"status": 1, "stdout": "", "stderr": "kernel-bench: bmod/b16/ld512/hot: the checksum nan"},
                  "failed with status 1:\nkernel-bench: bmod/b16/ld512/hot: the checksum nan"),
                 ("kernel-bench: 2 cases\nreference/chain: 10 ns for 1 calls: 10.000 ns a call\n",
                  "announces 2 cases and has 1")]
        for step, message in cases:
            with self.subTest(message=message):
                self.plan(step)
                with self.assertRaisesRegex(Failure, message):
                    kernel_suite.measure_native(self.fake, 1, log=lambda line: None)
        with self.assertRaisesRegex(Failure, "cannot be run"):
            kernel_suite.measure_native(os.path.join(self.tmp.name, "missing"), 1, log=lambda line: None)


class Simulate(Fakes):
    def test_one_run_of_the_image_on_the_machine(self):
        self.plan(OUTPUT)
        figures = kernel_suite.simulate(self.fake, "/images/kernel-bench-sim", "host", cases="^bmod/",
                                        extra_args=("--quantum", "100"))
        self.assertEqual(figures, kernel_suite.parse(OUTPUT))
        self.assertEqual(self.calls(), [["--machine", os.path.join(ROOT, "sim", "machines", "host.toml"),
                                         "--quantum", "100", "/images/kernel-bench-sim", "-c", "^bmod/", "-s",
                                         "0.01"]])

    def test_a_machine_files_path_is_taken_as_it_is_and_every_case_without_c(self):
        self.plan(OUTPUT)
        kernel_suite.simulate(self.fake, "image", "/tmp/mine.toml", scale=0.25)
        self.assertEqual(self.calls(), [["--machine", "/tmp/mine.toml", "image", "-s", "0.25"]])


class Join(unittest.TestCase):
    def test_rows_split_into_their_fields(self):
        measured = {"bmod/b16/ld512/hot": 200.0, "lines/s4096/k32/rmwline": 8.0, "alias/d4096/store-load": 0.25,
                    "pages/k24/rmw": 2.0, "reference/chain": 250.0, "lu0/b96/ld2048/stream": 40000.0}
        predicted = {"bmod/b16/ld512/hot": 250.0, "lines/s4096/k32/rmwline": 0.6, "alias/d4096/store-load": 0.25,
                     "reference/chain": 278.0, "daxpy/b32/ld1000/hot": 6.0}
        rows = kernel_suite.join(measured, predicted)
        self.assertEqual([tuple(r) for r in rows], [kernel_suite.COLUMNS] * 7)
        table = [(r["case"], r["kernel"], r["b"], r["ld"], r["mode"], r["measured_ns"], r["predicted_ns"],
                  None if r["error_percent"] is None else round(r["error_percent"], 3)) for r in rows]
        self.assertEqual(table, [
            ("bmod/b16/ld512/hot", "bmod", 16, 512, "hot", 200.0, 250.0, 25.0),
            ("lines/s4096/k32/rmwline", "lines", None, None, "rmwline", 8.0, 0.6, -92.5),
            ("alias/d4096/store-load", "alias", None, None, "store-load", 0.25, 0.25, 0.0),
            ("pages/k24/rmw", "pages", None, None, "rmw", 2.0, None, None),
            ("reference/chain", "reference", None, None, "chain", 250.0, 278.0, 11.2),
            ("lu0/b96/ld2048/stream", "lu0", 96, 2048, "stream", 40000.0, None, None),
            ("daxpy/b32/ld1000/hot", "daxpy", 32, 1000, "hot", None, 6.0, None)])

    def test_no_error_against_a_measurement_of_nothing(self):
        self.assertIsNone(kernel_suite.join({"x/y": 0.0}, {"x/y": 1.0})[0]["error_percent"])


if __name__ == "__main__":
    unittest.main()
