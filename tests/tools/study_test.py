#!/usr/bin/env python3
"""tools/study.py, the studies' shared module: the schedule's grid and block
owners against the program's own (tests/helpers/lu_owners.cpp, LU_OWNERS)
for every P from 1 to 64; zavi-sim's CSV read by its header; the order of
the simulations; a study's CSV written whole or not at all; parallel's
progress passed on; the named sizes; and how many simulations run side by
side with --sshloginfile and --jobs, on this machine through parallel."""

import io
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import study  # noqa: E402

OWNERS = os.environ.get("LU_OWNERS", os.path.join(ROOT, "build", "default", "tests", "lu-owners"))


class Ownership(unittest.TestCase):
    def test_grid_and_owners_are_the_programs_for_every_p_up_to_64(self):
        blocks = 67  # beyond every grid's period, and a prime
        for p in range(1, 65):
            with self.subTest(p=p):
                done = subprocess.run([OWNERS, "-n", str(4 * blocks), "-b", "4", "-p", str(p)], capture_output=True,
                                      text=True, timeout=30, check=True)
                lines = done.stdout.splitlines()
                self.assertEqual(lines[0], "grid %d %d" % study.grid(p))
                predicted = [" ".join(str(study.block_owner(i, j, p)) for j in range(blocks)) for i in range(blocks)]
                self.assertEqual(lines[1:], predicted)


# zavi-sim's CSV with its columns in another order and one more than the
# readers know: they find every figure by name.
SIM_CSV = """kind,process,name,category,time_us,instructions,misses,new_column
process,0,,,7953,793691,10,x
process,all,,,7953,2859142,40,y
phase,0,bmod,,,1000,3,
phase,1,bmod,,,2000,4,
phase,1,barrier,,,9000,5,
category,1,bmod,kernels,,500,1,
"""


class SimCsv(unittest.TestCase):
    def test_rows_by_name_whatever_the_columns_order(self):
        with tempfile.TemporaryDirectory() as tmp:
            base = os.path.join(tmp, "run")
            with open(base + ".csv", "w") as f:
                f.write(SIM_CSV)
            run = study.Run(base)
            self.assertEqual((run.totals()["instructions"], run.totals()["new_column"]), ("2859142", "y"))
            self.assertEqual(run.phase_sums(("bmod", "daxpy"), ("instructions", "misses")),
                             {"instructions": 3000, "misses": 7})
            with open(base + ".csv", "w") as f:
                f.write(SIM_CSV.replace("process,all", "process,9"))
            with self.assertRaisesRegex(study.Failure, "no row for all processes"):
                study.Run(base).totals()
            with open(base + ".csv", "w") as f:
                f.write(SIM_CSV.replace("kind,", "sort,"))
            with self.assertRaisesRegex(study.Failure, "no column kind in its header"):
                study.Run(base).rows

    def test_the_runs_description_before_the_header(self):
        with tempfile.TemporaryDirectory() as tmp:
            base = os.path.join(tmp, "run")
            with open(base + ".csv", "w") as f:
                f.write("# zavi-sim: 0123abc\n# options: --machine host --quantum 99\n# mhz: 3600\n"
                        "# memory: a: b: c\n" + SIM_CSV)
            run = study.Run(base)
            self.assertEqual(run.description, {"zavi-sim": "0123abc", "options": "--machine host --quantum 99",
                                               "mhz": "3600", "memory": "a: b: c"})
            self.assertEqual(run.described_number("mhz"), 3600)
            self.assertEqual(run.totals()["instructions"], "2859142")  # the header is the first line after them
            with self.assertRaisesRegex(study.Failure, "no number quantum in the run's description"):
                run.described_number("quantum")
            with self.assertRaisesRegex(study.Failure, "no number options in the run's description"):
                run.described_number("options")
            # An older zavi-sim's CSV: no description, the same rows.
            with open(base + ".csv", "w") as f:
                f.write(SIM_CSV)
            self.assertEqual((study.Run(base).description, len(study.Run(base).rows)), ({}, 6))


class WriteCsv(unittest.TestCase):
    def test_the_whole_table_or_the_old_file_untouched(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "t.csv")
            study.write_csv(path, ["a", "b"], [dict(a=1, b=2), dict(b=4, a=3)], preamble="# made here\n")
            with open(path) as f:
                self.assertEqual(f.read(), "# made here\na,b\n1,2\n3,4\n")
            cases = [([dict(a=5, b=6), dict(a=7)], study.Failure), ([dict(a=5, b=6), dict(a=7, c=8)], ValueError)]
            for rows, error in cases:
                with self.subTest(rows=rows), self.assertRaises(error):
                    study.write_csv(path, ["a", "b"], rows)
            with open(path) as f:
                self.assertEqual(f.read(), "# made here\na,b\n1,2\n3,4\n")
            self.assertEqual(os.listdir(tmp), ["t.csv"])


class Order(unittest.TestCase):
    def test_longest_first_as_measured(self):
        # Pairs measured alone on this machine (seconds): the first is longer.
        def sim(n, b, p, cache=False):
            return study.Simulation(f"n{n}b{b}p{p}{'c' if cache else ''}", ["--cache", "4M:64:8"] if cache else [],
                                    n, b, p)
        cases = [(sim(256, 16, 64), sim(256, 16, 16)),              # 3.3 against 1.5: spinning grows with P
                 (sim(512, 16, 1), sim(256, 16, 64)),               # 4.2 against 3.3: the work as n^3
                 (sim(256, 16, 64, True), sim(256, 16, 64)),        # 5.8 against 3.3: the cache model
                 (sim(128, 16, 64, True), sim(256, 16, 1)),         # 1.6 against 1.1
                 (sim(2048, 96, 1), sim(1024, 32, 16))]             # minutes against 42 s
        for longer, shorter in cases:
            with self.subTest(longer=longer.name, shorter=shorter.name):
                self.assertEqual([s.name for s in study.order_longest_first([shorter, longer])],
                                 [longer.name, shorter.name])


class Progress(unittest.TestCase):
    CHUNKS = ["sh: 1: cannot open /dev/tty: No such device or address\n\nComputers / CPU cores / Max jobs to run\n",
              "\rETA: 0s Left: 3 AVG: 0.00s  local:2/0/100%/0.0s \rETA: 0s Left: 3 AVG: 0.00s  loc",
              "al:2/0/100%/0.0s \rETA: 4s Left: 2 AVG: 0.5s  local:2/1/100%/0.5s \rETA: 0s Left: 0 AVG: 0.2s  l"]

    def test_a_line_per_change_elsewhere_and_in_place_on_a_terminal(self):
        cases = [(False, "Computers / CPU cores / Max jobs to run\nETA: 0s Left: 3 AVG: 0.00s  local:2/0/100%/0.0s\n"
                         "ETA: 4s Left: 2 AVG: 0.5s  local:2/1/100%/0.5s\nETA: 0s Left: 0 AVG: 0.2s  l\n"),
                 (True, "Computers / CPU cores / Max jobs to run\n\rETA: 0s Left: 3 AVG: 0.00s  local:2/0/100%/0.0s"
                        "\rETA: 0s Left: 3 AVG: 0.00s  local:2/0/100%/0.0s\rETA: 4s Left: 2 AVG: 0.5s  "
                        "local:2/1/100%/0.5s\rETA: 0s Left: 0 AVG: 0.2s  l\n")]
        for tty, expected in cases:
            with self.subTest(tty=tty):
                out = io.StringIO()
                progress = study.ProgressFilter(out, tty)
                for chunk in self.CHUNKS:
                    progress.feed(chunk)
                progress.close()
                self.assertEqual(out.getvalue(), expected)


class Sizes(unittest.TestCase):
    def test_the_named_sizes_for_the_shell_and_for_argparse(self):
        main = study.SIZES["main"]
        self.assertEqual((main.n, main.b, main.p), (2048, 96, 15))  # tools/run's main job
        self.assertEqual(list(study.SIZES), ["tiny", "small", "medium", "large", "main"])
        done = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "study.py"), "size", "tiny"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.stdout, "-n 64 -b 8 -p 4\n")
        done = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "study.py"), "size", "huge"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 1)
        self.assertIn("'huge' is no problem size (one of tiny, small, medium, large, main)", done.stderr)


class SideBySide(unittest.TestCase):
    """Through the real parallel on this machine (":" is the local host): the
    most simulations that overlapped, from the job log's start times."""

    def overlap(self, jobs=None, sshloginfile=None):
        with tempfile.TemporaryDirectory() as tmp:
            fake = os.path.join(tmp, "sim")
            with open(fake, "w") as f:
                f.write("#!/bin/sh\nsleep 0.4\n")
            os.chmod(fake, 0o755)
            runner = study.Runner("test", tmp, fake, "image", jobs, sshloginfile and os.path.join(tmp, "hosts"))
            if sshloginfile:
                with open(os.path.join(tmp, "hosts"), "w") as f:
                    f.write(sshloginfile)
            runner.run([study.Simulation(f"s{k}", [], 1, 1, 1) for k in range(4)])
            log = study.read_joblog(runner.joblog)
            with open(runner.joblog) as f:
                starts = sorted(float(line.split("\t")[2]) for line in f.read().splitlines()[1:])
            ends = sorted(s + 0.4 for s in starts)
            self.assertEqual(len(log), 4)
            return max(sum(1 for s in starts if t <= s < e) for t, e in zip(starts, ends))

    def test_the_file_s_count_unless_jobs_is_given(self):
        cases = [(None, "1/:\n", 1), (None, "2/:\n", 2), (4, "1/:\n", 4), (3, None, 3)]
        for jobs, hosts, expected in cases:
            with self.subTest(jobs=jobs, hosts=hosts):
                self.assertEqual(self.overlap(jobs, hosts), expected)


if __name__ == "__main__":
    unittest.main()
