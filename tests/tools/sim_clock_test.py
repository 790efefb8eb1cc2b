#!/usr/bin/env python3
"""A simulated processor's time is written in one part: sim/machine/processor.h
and processor.cpp. No other source of sim/ assigns to a member that holds a
processor's time (its clock, its spin in the run-time, the start of its
quantum), its own (`clock_ = ...`) or another object's (`p.clock += n`,
`state->spin = 0`); a local that only reads a clock (`const uint64_t clock =
p.clock();`) is no such write."""

import os
import re
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIM = os.path.join(ROOT, "sim")
THE_PART = {os.path.join("machine", "processor.h"), os.path.join("machine", "processor.cpp")}

NAMES = r"(?:clock|spin|quantum_start)"
# A member: reached through . or ->, or a class's own (the trailing underscore of this code's members).
MEMBER = rf"(?:(?:\.|->)\s*{NAMES}\b|\b{NAMES}_)"
WRITE = re.compile(rf"{MEMBER}\s*(?:[-+*/|&^]|<<|>>)?=(?!=)|{MEMBER}\s*(?:\+\+|--)|(?:\+\+|--)\s*(?:[\w\[\]]+\s*(?:\.|->)\s*)*{NAMES}_?\b")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')


def writes(text):
    """The lines (1-based) and texts of the writes of a processor's time in C++ source text."""
    found = []
    for number, line in enumerate(STRING.sub('""', COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text))
                                  .split("\n"), 1):
        if WRITE.search(line):
            found.append((number, line.strip()))
    return found


def sources():
    for folder, _, files in os.walk(SIM):
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, SIM), path


class ClockWrittenInOnePart(unittest.TestCase):
    maxDiff = None

    def test_the_pattern_knows_a_write_from_a_read(self):
        for line in ["state_->clock = core.Drain(state_->clock);", "p.clock += n;", "clock_ = 5;", "++s.spin;",
                     "processes_[k].quantum_start=c;", "spin_ <<= 1;", "t.clock--;"]:
            self.assertTrue(writes(line), line)
        for line in ["const uint64_t clock = p.clock();", "if (p.clock() == x) return;", "now = Drain(now);",
                     "return a.clock >= b.spin;", "// the clock = the end", 'Note("clock = 0");',
                     "uint64_t clock(int32_t id) const override;"]:
            self.assertFalse(writes(line), line)

    def test_only_the_processor_writes_a_processors_time(self):
        outside, inside = [], 0
        for relative, path in sources():
            with open(path, encoding="utf-8") as f:
                found = writes(f.read())
            if relative in THE_PART:
                inside += len(found)
            else:
                outside += [f"sim/{relative}:{n}: {text}" for n, text in found]
        self.assertEqual(outside, [], "a processor's time written outside sim/machine/processor.{h,cpp}")
        # The processor's own acts are found, so that the pattern is known to see them.
        self.assertGreaterEqual(inside, 8)


if __name__ == "__main__":
    unittest.main()
