#!/usr/bin/env python3
"""tools/same-outputs compare: two records the same but for what it masks
(the simulator's commit, the machine file's path, the image's folder), and
any other byte that differs, or a file one record lacks, found."""
import importlib.machinery
import io
import tempfile
import unittest
from contextlib import redirect_stdout
from pathlib import Path
from types import ModuleType, SimpleNamespace

ROOT = Path(__file__).resolve().parents[2]
# The tool has no .py ending: its source loaded into a module of its own.
TOOL = str(ROOT / "tools" / "same-outputs")
same_outputs = ModuleType("same_outputs")
same_outputs.__file__ = TOOL  # it finds the tree from its own path
importlib.machinery.SourceFileLoader("same_outputs", TOOL).exec_module(same_outputs)

CSV = "# zavi-sim: {commit}\n# image: {folder}/lu-sim\n# options: --machine host\n0,process,,,742094\n"
ERR = "zavi-sim: machine file {folder}/sim/machines/host.toml\nzavi-sim:     0        76261\n"


def record(d, commit="05111b4c35c6", folder="/a", csv=CSV, err=ERR):
    (d / "run.csv").write_text(csv.format(commit=commit, folder=folder))
    (d / "run.err").write_text(err.format(folder=folder))


def compare(old, new):
    out = io.StringIO()
    with redirect_stdout(out):
        status = same_outputs.compare(SimpleNamespace(old=str(old), new=str(new)))
    return status, out.getvalue()


class Compare(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.old, self.new = Path(self.tmp.name, "old"), Path(self.tmp.name, "new")
        self.old.mkdir()
        self.new.mkdir()
        record(self.old)

    def tearDown(self):
        self.tmp.cleanup()

    def test_masked_lines_alone_differ(self):
        record(self.new, commit="3b1f51a0c0de-dirty", folder="/work/other/tree")
        self.assertEqual(compare(self.old, self.new), (0, "same-outputs: 2 of 2 files the same\n"))

    def test_any_other_difference_is_found(self):
        cases = {
            "a figure": dict(csv=CSV.replace("742094", "742095")),
            "an option": dict(csv=CSV.replace("host", "smp-bus")),
            "the summary": dict(err=ERR.replace("76261", "76262")),
        }
        for what, change in cases.items():
            with self.subTest(what=what):
                record(self.new, **change)
                status, out = compare(self.old, self.new)
                self.assertEqual(status, 1)
                self.assertIn("1 of 2 files the same", out)

    def test_a_missing_file_is_found(self):
        record(self.new)
        (self.new / "run.err").unlink()
        status, out = compare(self.old, self.new)
        self.assertEqual(status, 1)
        self.assertIn("differs: run.err", out)


if __name__ == "__main__":
    unittest.main()
