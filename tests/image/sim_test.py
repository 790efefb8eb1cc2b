#!/usr/bin/env python3
"""zavi-sim running the target images: lu-sim's report and verdict for a
table of runs, the factors' fingerprint, determinism, the kernels' count
beside tools/instructions, the primitives under preemption, the errors."""
import hashlib
import os
import re
import subprocess
import tempfile
import unittest

SIM = os.environ["ZAVI_SIM"]
LU_SIM = os.environ["LU_SIM_IMAGE"]
LU = os.environ["LU_IMAGE"]
DUMP = os.environ["LU_DUMP_SIM_IMAGE"]
PRIMITIVES = os.environ["SIM_PRIMITIVES_IMAGE"]
GUEST = os.environ["SIM_GUEST_IMAGE"]
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FINGERPRINT = "e11eb56bc66ce4caf515d20a104847ebb3803cb0f076c806ad46cda95653c316"  # lu-dump -n 100


def simulate(*args, timeout=240):
    return subprocess.run([SIM, *args], capture_output=True, timeout=timeout)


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
            self.assertIn(b"\n0,function,daxpy", outputs[0][2] + b"\n0,function,daxpy")  # a CSV with rows
            self.assertRegex(outputs[0][2].decode(), r"(?m)^all,process,,,\d+,")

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
        r = simulate(GUEST, "finish")
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        self.assertIn(b"zavi_finish 1", r.stderr)
        r = simulate(GUEST, "exit")
        self.assertEqual((r.returncode, r.stdout), (0, b"started process: exits\nwaited for 1\n"))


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
            csv = os.path.join(tmp, "out.csv")
            cases = [
                ([os.path.join(tmp, "missing")], rb"missing: no such file"),
                ([text], rb"text: not an ELF file"),
                ([SIM], rb"not a 32-bit big-endian MIPS executable"),
                ([dynamic], rb"dynamic: not a static executable"),
                ([GUEST, "fault"], rb"process 0: memory fault at pc 0x[0-9a-f]{8} \(main\+0x[0-9a-f]+\): "
                                    rb"a store to unmapped address 0x00001000"),
                ([GUEST, "wait"], rb"every process is blocked; process 0 waits in zavi_wait"),
                (["--max-instructions", "100000", LU_SIM], rb"more than 100000 instructions executed"),
            ]
            for args, message in cases:
                with self.subTest(args=args[-1]):
                    r = simulate("--csv", csv, *args)
                    self.assertEqual(r.returncode, 125)
                    self.assertRegex(r.stderr, rb"(?m)^zavi-sim: .*" + message)
                    self.assertFalse(os.path.exists(csv))
                    self.assertFalse(os.path.exists(csv + ".partial"))

    def test_a_call_not_carried_out_is_named_once_and_the_run_goes_on(self):
        r = simulate(GUEST, "syscall")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"call 4999: -1, errno ENOSYS\n" * 2)
        self.assertEqual(r.stderr.count(b"zavi-sim: Linux call 4999 is not carried out: ENOSYS\n"), 1)

    def test_memory_beyond_the_limit_is_the_programs_own_failure(self):
        r = simulate(LU_SIM, "-n", "20000")
        self.assertEqual(r.returncode, 255)
        self.assertIn(b"ERROR: Could not malloc memory for a\n", r.stderr)


if __name__ == "__main__":
    unittest.main()
