#!/usr/bin/env python3
"""sim/'s folders are layers: each part names the headers of the others by
their folder, and a folder includes only its own and lower folders' headers,
so no include runs back up and no two folders include each other."""
import re
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# Bottom to top.
LAYERS = ["support", "guest", "core", "memory", "output", "machine"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# What sim/ may include of the project outside itself: runtime/'s headers, and the version the build writes.
OUTSIDE = {p.name for p in (ROOT / "runtime").glob("*.h")} | {"sim_version.h"}


def breaches(sim):
    """The includes of sim/'s sources that break the layering, as lines."""
    found = []
    for source in sorted(sim.rglob("*")):
        if source.suffix not in (".h", ".cpp") or not source.is_file():
            continue
        rel = source.relative_to(sim)
        here = rel.parts[0] if len(rel.parts) > 1 else None  # None: the program's main, on top
        for name in INCLUDE.findall(source.read_text()):
            parts = name.split("/")
            if name in OUTSIDE or name.startswith("runtime/"):
                continue
            if len(parts) != 2 or parts[0] not in LAYERS:
                found.append(f"{rel}: includes {name}, not by a layer's folder")
            elif not (sim / name).is_file():
                found.append(f"{rel}: includes {name}, which does not exist")
            elif here is not None and LAYERS.index(parts[0]) > LAYERS.index(here):
                found.append(f"{rel}: includes {name}, a layer above {here}/")
    return found


class Layers(unittest.TestCase):
    def test_the_tree_keeps_its_layers(self):
        self.assertEqual(breaches(ROOT / "sim"), [])
        # Every folder of sim/ but the machine files' is a layer.
        folders = {p.name for p in (ROOT / "sim").iterdir() if p.is_dir()} - {"machines"}
        self.assertEqual(folders, set(LAYERS))

    def test_breaches_are_found(self):
        cases = [
            ("memory/a.h", '#include "machine/b.h"\n', "a layer above memory/"),
            ("core/a.cpp", '#include "b.h"\n', "not by a layer's folder"),
            ("guest/a.h", '#include "guest/missing.h"\n', "does not exist"),
            ("output/a.h", '#include "nowhere/b.h"\n', "not by a layer's folder"),
        ]
        for path, text, message in cases:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as d:
                sim = Path(d)
                for layer in LAYERS:
                    (sim / layer).mkdir()
                (sim / "machine" / "b.h").write_text("")
                (sim / "guest" / "b.h").write_text('#include "support/c.h"\n')
                (sim / "support" / "c.h").write_text("")
                (sim / path).write_text(text)
                found = breaches(sim)
                self.assertEqual(len(found), 1, found)
                self.assertIn(message, found[0])

    def test_includes_downward_and_from_main_pass(self):
        with tempfile.TemporaryDirectory() as d:
            sim = Path(d)
            for layer in LAYERS:
                (sim / layer).mkdir()
            (sim / "support" / "c.h").write_text("")
            (sim / "machine" / "m.h").write_text('#include "support/c.h"\n#include "zavi.h"\n')
            (sim / "main.cpp").write_text('#include "machine/m.h"\n#include "sim_version.h"\n')
            self.assertEqual(breaches(sim), [])


if __name__ == "__main__":
    unittest.main()
