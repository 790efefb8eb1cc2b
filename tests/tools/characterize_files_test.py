#!/usr/bin/env python3
"""tools/characterize and the files it writes and reads, on the sharing
study of the tiny size (two simulations): a link to a victim planted in
place of every kind of file it writes, refused with one line before any
simulation runs (or, for a file it writes later, when it comes to it), the
victim as it was; inputs that never end or are too large (/dev/zero, a
FIFO, a file past its bound) refused with one line, within a memory and a
time limit; --resume after a change of the ZAVI_* variables refused, as the
kept results ran with others; --out naming a file refused before the
build."""

import os
import resource
import subprocess
import sys
import unittest

from files_test import LINK_REFUSED, MEMORY, Folder  # the victim, its links, the limits

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "characterize")
SIM = os.environ["ZAVI_SIM"]
IMAGE = os.environ["LU_SIM_IMAGE"]
LU = os.environ["LU_PROGRAM"]
SHARING = ["--studies", "sharing", "--size", "tiny", "--share-p", "1,2", "--jobs", "2"]


def characterize(*args, env=None, sim=SIM, memory=None, timeout=300):
    def limit():
        if memory:
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    return subprocess.run([sys.executable, TOOL, "--sim", sim, "--image", IMAGE, "--lu", LU, "--no-build", *args],
                          capture_output=True, text=True, env=env, timeout=timeout, preexec_fn=limit)


class PlantedLinks(Folder):
    def test_a_link_in_place_of_each_kind_of_file_is_refused_before_anything_runs(self):
        names = ["commands.txt", "programs.txt", "joblog.txt", "sharing.csv", "sharing.dat", "sharing.png",
                 "runs/share_p2.out", "runs/share_p2.err", "runs/share_p2.csv", "runs/share_p2.json"]
        for k, name in enumerate(names):
            with self.subTest(name):
                out = os.path.join(self.tmp, f"out{k}")
                planted = self.plant(name, folder=out)
                done = characterize(*SHARING, "--traces", "--out", out)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr, f"characterize: {planted} {LINK_REFUSED}\n")
                self.assertTrue(os.path.islink(planted))
                self.assert_victim_untouched()
                self.assertFalse(os.path.exists(os.path.join(out, "runs", "share_p1.csv")))  # nothing ran

    def test_a_link_planted_for_resume_and_one_among_the_host_s_files(self):
        out = os.path.join(self.tmp, "out")
        done = characterize(*SHARING, "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in ("joblog.txt", "runs/share_p1.out"):
            with self.subTest(name):
                planted = self.plant(name, folder=out)
                done = characterize(*SHARING, "--out", out, "--resume")
                self.assertEqual((done.returncode, done.stderr), (1, f"characterize: {planted} {LINK_REFUSED}\n"))
                self.assert_victim_untouched()
                os.remove(planted)
        # The bound study's host measurement, tools/scaling's files in OUT/bound-host, written after the runs.
        planted = self.plant("bound-host/speedup.png", folder=out)
        done = characterize("--studies", "bound", "--size", "tiny", "--bound-p", "1,2", "--host-reps", "1",
                            "--jobs", "2", "--out", out)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(f"scaling: {planted} {LINK_REFUSED}\n", done.stderr)
        self.assert_victim_untouched()


# A zavi-sim whose CSV is a link to /dev/zero: what the study reads back must be refused, not read.
ZERO_CSV_SIM = """#!/bin/sh
while [ $# -gt 1 ]; do [ "$1" = --csv ] && ln -s /dev/zero "$2"; shift; done
"""


class BoundedInputs(Folder):
    def test_what_it_reads_must_be_a_regular_file_within_its_bound(self):
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        large = os.path.join(self.tmp, "large")
        with open(large, "wb") as f:
            f.truncate((1 << 20) + 1)  # sparse: no disk spent
        zero_csv = os.path.join(self.tmp, "zero-csv-sim")
        with open(zero_csv, "w") as f:
            f.write(ZERO_CSV_SIM)
        os.chmod(zero_csv, 0o755)
        validation = ["--studies", "validation", "--size", "tiny", "--valid-rounds", "1", "--ablations", "none",
                      "--jobs", "2"]
        runs = os.path.join(self.tmp, "out6", "runs")  # the last case's
        cases = [
            (validation + ["--valid-machine", "/dev/zero"], {},
             "--valid-machine /dev/zero is a device, not a regular file (a machine file is read from one)"),
            (validation + ["--valid-machine", fifo], {}, f"--valid-machine {fifo} is a FIFO, not a regular file"),
            (validation + ["--valid-machine", large], {},
             f"--valid-machine {large} is larger than 1 MiB, the most a machine file may be"),
            (SHARING + ["--sshloginfile", "/dev/zero"], {},
             "--sshloginfile /dev/zero is a device, not a regular file (a login file is read from one)"),
            (SHARING + ["--sshloginfile", fifo], {}, f"--sshloginfile {fifo} is a FIFO, not a regular file"),
            (SHARING + ["--sshloginfile", large], {},
             f"--sshloginfile {large} is larger than 1 MiB, the most a login file may be"),
            (SHARING, {"sim": zero_csv}, f"{runs}/share_p1.csv is a device, not a regular file (a simulation's CSV "
                                         "is read from one)"),
        ]
        for k, (args, extra, message) in enumerate(cases):
            with self.subTest(args=args[-2:], **extra):
                out = os.path.join(self.tmp, f"out{k}")
                done = characterize(*args, "--out", out, memory=MEMORY, timeout=60, **extra)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertTrue(done.stderr.splitlines()[-1].startswith(f"characterize: {message}"), done.stderr)
                if "sim" not in extra:  # refused before any simulation ran: its one line
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertFalse(os.path.exists(os.path.join(out, "runs", "share_p1.csv")))


class ResumeVariables(Folder):
    def test_a_resumed_study_refuses_other_zavi_variables(self):
        out = os.path.join(self.tmp, "out")
        base = {k: v for k, v in os.environ.items() if not k.startswith("ZAVI_")}
        first = characterize(*SHARING, "--out", out, env=dict(base, ZAVI_TEST_NOTE="a"))
        self.assertEqual(first.returncode, 0, first.stderr)
        cases = [({"ZAVI_TEST_NOTE": "a"}, None),
                 ({}, "now none"),
                 ({"ZAVI_TEST_NOTE": "b"}, "now ZAVI_TEST_NOTE=b"),
                 ({"ZAVI_TEST_NOTE": "a", "ZAVI_1": "3"}, "now ZAVI_1=3 ZAVI_TEST_NOTE=a")]
        for variables, refusal in cases:
            with self.subTest(variables=variables):
                done = characterize(*SHARING, "--out", out, "--resume", env=dict(base, **variables))
                if refusal is None:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn("nothing left to run", done.stdout)
                    continue
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr.splitlines()[-1],
                                 f"characterize: --resume: the ZAVI_* variables ({refusal}) are not those the kept "
                                 f"results ran with ({out}/programs.txt records them); run without --resume, or "
                                 "with them as they were")


# A cmake of the test's own, which logs what it is asked.
CMAKE = """#!/bin/sh
echo "$*" >> "{log}"
"""


class OutIsAFile(Folder):
    def test_an_out_that_is_no_folder_is_refused_before_the_build(self):
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        log = os.path.join(self.tmp, "cmake.log")
        with open(os.path.join(bin_dir, "cmake"), "w") as f:
            f.write(CMAKE.format(log=log))
        os.chmod(os.path.join(bin_dir, "cmake"), 0o755)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        dangling = os.path.join(self.tmp, "dangling")
        os.symlink(os.path.join(self.tmp, "nowhere"), dangling)
        for out in (self.victim, dangling):
            with self.subTest(out=out):
                done = subprocess.run([sys.executable, TOOL, *SHARING, "--out", out], capture_output=True, text=True,
                                      env=env, timeout=300)
                self.assertEqual((done.returncode, done.stderr),
                                 (1, f"characterize: --out {out} is there and is not a folder\n"))
                self.assertFalse(os.path.exists(log))
                self.assert_victim_untouched()


if __name__ == "__main__":
    unittest.main()
