#!/usr/bin/env python3
"""zavi-sim's bounded memory shared among processes simulated out of time
order: eight processes each reading its own 64 KiB through a memory of 16
lines per 100 cycles end, with the windows shared fairly, within 5 % of
where they end at a quantum of one cycle, whatever the quantum; first come,
first served, they end far apart at a coarse quantum."""
import os
import re
import subprocess
import tempfile
import unittest

SIM = os.environ["ZAVI_SIM"]
STREAM = os.environ["SIM_STREAM_IMAGE"]

# Misses of 20 cycles, so that eight blocking readers want twice the room the memory has.
MACHINE = """\
description = "eight processors, an L1 each, a memory of 16 lines per 100 cycles"
processors = 8
mhz = 100
memory-cycles = 20
memory-bandwidth = 16
[l1]
size = "16K"
line = 64
ways = 4
cycles = 0
"""


def ends(machine, sharing, quantum):
    """Each process's end, in microseconds, as the guest prints them."""
    r = subprocess.run([SIM, "--machine", machine, "--bandwidth-sharing", sharing, "--quantum", str(quantum),
                        STREAM, "8", "65536", "64"], capture_output=True, timeout=300)
    if r.returncode != 0:
        raise AssertionError(r.stderr[-2000:].decode(errors="replace"))
    found = [int(us) for us in re.findall(rb"^process \d+ ended at (\d+) us$", r.stdout, re.M)]
    if len(found) != 8:
        raise AssertionError(r.stdout.decode(errors="replace"))
    return found


class FairBandwidth(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.machine = os.path.join(cls.tmp.name, "stream.toml")
        with open(cls.machine, "w") as f:
            f.write(MACHINE)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_process_ends_within_5_percent_of_where_it_ends_at_a_quantum_of_1(self):
        fine = ends(self.machine, "fair", 1)
        # The memory is the bound: 8192 lines at 16 per 100 cycles take 512 us, and the readers want more.
        self.assertGreater(min(fine), 500, fine)
        for quantum in (100, 1000, 10000):
            with self.subTest(quantum=quantum):
                coarse = ends(self.machine, "fair", quantum)
                for p, (a, b) in enumerate(zip(coarse, fine)):
                    self.assertLessEqual(abs(a - b), 0.05 * b, (p, coarse, fine))

    def test_first_come_at_a_coarse_quantum_ends_them_far_apart(self):
        # What the fair rule is for: the process simulated first takes the room of its time.
        coarse = ends(self.machine, "first-come", 10000)
        self.assertGreater(max(coarse), 1.3 * min(coarse), coarse)


if __name__ == "__main__":
    unittest.main()
