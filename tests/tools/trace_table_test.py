#!/usr/bin/env python3
"""A table of traced runs for the viewer's test: with LU_PROGRAM, the host
run-time's lu at P = 1, 8 and 15; with ZAVI_SIM and LU_SIM_IMAGE, lu-sim in
the simulator on no cache and every shipped machine at P = 1, 8 and 15; each
whole and capped. Each run must end well and its trace be valid, in order and
nested; the traces are kept in LU_TRACE_KEEP, where the viewer's test opens
them all."""
import os
import subprocess
import sys
import tempfile
import unittest

from trace_schema import ROOT, check_whole, load

KEEP = os.environ.get("LU_TRACE_KEEP") or tempfile.mkdtemp(prefix="traces-")
LU = os.environ.get("LU_PROGRAM")
SIM, LU_SIM = os.environ.get("ZAVI_SIM"), os.environ.get("LU_SIM_IMAGE")
PROCESSES = (1, 8, 15)
MACHINES = [""] + sorted(f[:-5] for f in os.listdir(os.path.join(ROOT, "sim", "machines")) if f.endswith(".toml"))


def run(command, env=None):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("ZAVI_")}
    environment.update(env or {})
    try:
        return subprocess.run(command, capture_output=True, text=True, timeout=300, env=environment)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{' '.join(command)} did not end within 300 s") from None


class Table(unittest.TestCase):
    def check(self, path, decimals, capped):
        trace = load(path)
        check_whole(self, trace, decimals)
        self.assertEqual(trace["otherData"]["capped"], capped, path)

    @unittest.skipUnless(LU, "no LU_PROGRAM: the host's runs are left out")
    def test_the_host_run_time_at_each_size_whole_and_capped(self):
        os.makedirs(KEEP, exist_ok=True)
        for p in PROCESSES:
            for cap in (None, 20):
                with self.subTest(p=p, cap=cap):
                    path = os.path.join(KEEP, f"table-host-p{p}{'-capped' if cap else ''}.json")
                    env = {"ZAVI_TRACE": path, **({"ZAVI_TRACE_CAP": str(cap)} if cap else {})}
                    done = run([LU, "-n", "128", "-p", str(p), "-b", "16", "-s", "-t"], env)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn("TEST PASSED", done.stdout)
                    self.check(path, 3, cap is not None)

    @unittest.skipUnless(SIM and LU_SIM, "no ZAVI_SIM and LU_SIM_IMAGE: the simulator's runs are left out")
    def test_the_simulator_on_every_machine_at_each_size_whole_and_capped(self):
        os.makedirs(KEEP, exist_ok=True)
        for machine in MACHINES:
            for p in PROCESSES:
                for cap in (None, 50):
                    with self.subTest(machine=machine or "none", p=p, cap=cap):
                        path = os.path.join(KEEP, f"table-sim-{machine or 'none'}-p{p}{'-capped' if cap else ''}.json")
                        options = (["--machine", machine] if machine else []) + (["--trace-cap", str(cap)] if cap else [])
                        done = run([SIM, *options, "--trace", path, LU_SIM, "-n", "64", "-p", str(p), "-b", "8", "-s"])
                        self.assertEqual(done.returncode, 0, done.stderr)
                        self.check(path, 6, cap is not None)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
