#!/usr/bin/env python3
"""tools/zavi_tools, the tools' shared package: the schedule's grid and
block owners against the program's own (tests/helpers/lu_owners.cpp,
LU_OWNERS) for every P from 1 to 64; zavi-sim's CSV read by its header; the
order of the simulations; a study's CSV written whole or not at all;
parallel's progress passed on; the named sizes; how many simulations run
side by side with --sshloginfile and --jobs, on this machine through
parallel; the pictures' gnuplot, each plot of several drawn from its own
description; and the one build recipe, through a cmake of the test's own."""

import io
import os
import struct
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from zavi_tools import gnuplot, parallel, project, schedule, sim_csv, simulations, sizes, tables  # noqa: E402
from zavi_tools.gnuplot import Axis, Curve, DataFile, Picture, Plot  # noqa: E402
from zavi_tools.failure import Failure  # noqa: E402

OWNERS = os.environ.get("LU_OWNERS", os.path.join(ROOT, "build", "default", "tests", "lu-owners"))


class Ownership(unittest.TestCase):
    def test_grid_and_owners_are_the_programs_for_every_p_up_to_64(self):
        blocks = 67  # beyond every grid's period, and a prime
        for p in range(1, 65):
            with self.subTest(p=p):
                done = subprocess.run([OWNERS, "-n", str(4 * blocks), "-b", "4", "-p", str(p)], capture_output=True,
                                      text=True, timeout=30, check=True)
                lines = done.stdout.splitlines()
                self.assertEqual(lines[0], "grid %d %d" % schedule.grid(p))
                predicted = [" ".join(str(schedule.block_owner(i, j, p)) for j in range(blocks)) for i in range(blocks)]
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
            run = sim_csv.Run(base)
            self.assertEqual((run.totals()["instructions"], run.totals()["new_column"]), ("2859142", "y"))
            self.assertEqual(run.phase_sums(("bmod", "daxpy"), ("instructions", "misses")),
                             {"instructions": 3000, "misses": 7})
            with open(base + ".csv", "w") as f:
                f.write(SIM_CSV.replace("process,all", "process,9"))
            with self.assertRaisesRegex(Failure, "no row for all processes"):
                sim_csv.Run(base).totals()
            with open(base + ".csv", "w") as f:
                f.write(SIM_CSV.replace("kind,", "sort,"))
            with self.assertRaisesRegex(Failure, "no column kind in its header"):
                sim_csv.Run(base).rows

    def test_the_runs_description_before_the_header(self):
        with tempfile.TemporaryDirectory() as tmp:
            base = os.path.join(tmp, "run")
            with open(base + ".csv", "w") as f:
                f.write("# zavi-sim: 0123abc\n# options: --machine host --quantum 99\n# mhz: 3600\n"
                        "# memory: a: b: c\n" + SIM_CSV)
            run = sim_csv.Run(base)
            self.assertEqual(run.description, {"zavi-sim": "0123abc", "options": "--machine host --quantum 99",
                                               "mhz": "3600", "memory": "a: b: c"})
            self.assertEqual(run.described_number("mhz"), 3600)
            self.assertEqual(run.totals()["instructions"], "2859142")  # the header is the first line after them
            with self.assertRaisesRegex(Failure, "no number quantum in the run's description"):
                run.described_number("quantum")
            with self.assertRaisesRegex(Failure, "no number options in the run's description"):
                run.described_number("options")
            # An older zavi-sim's CSV: no description, the same rows.
            with open(base + ".csv", "w") as f:
                f.write(SIM_CSV)
            self.assertEqual((sim_csv.Run(base).description, len(sim_csv.Run(base).rows)), ({}, 6))


class WriteCsv(unittest.TestCase):
    def test_the_whole_table_or_the_old_file_untouched(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "t.csv")
            tables.write_csv(path, ["a", "b"], [dict(a=1, b=2), dict(b=4, a=3)], preamble="# made here\n")
            with open(path) as f:
                self.assertEqual(f.read(), "# made here\na,b\n1,2\n3,4\n")
            cases = [([dict(a=5, b=6), dict(a=7)], Failure), ([dict(a=5, b=6), dict(a=7, c=8)], ValueError)]
            for rows, error in cases:
                with self.subTest(rows=rows), self.assertRaises(error):
                    tables.write_csv(path, ["a", "b"], rows)
            with open(path) as f:
                self.assertEqual(f.read(), "# made here\na,b\n1,2\n3,4\n")
            self.assertEqual(os.listdir(tmp), ["t.csv"])


class Order(unittest.TestCase):
    def test_longest_first_as_measured(self):
        # Pairs measured alone on this machine (seconds, 2027-01): the first is longer.
        def sim(n, b, p, *sim_options):
            return simulations.Simulation(f"n{n}b{b}p{p}{''.join(sim_options)}", list(sim_options), n, b, p)
        host = os.path.join(ROOT, "sim", "machines", "host.toml")
        cases = [(sim(256, 16, 64), sim(256, 16, 16)),                          # 0.79 against 0.66: the spinning
                 (sim(512, 16, 1), sim(256, 16, 64)),                           # 4.3 against 0.79: the work as n^3
                 (sim(256, 16, 64, "--cache", "4M:64:8"), sim(256, 16, 64)),    # 1.2 against 0.79: the cache model
                 (sim(256, 16, 1, "--cache", "4M:64:8"), sim(256, 16, 16)),     # 0.83 against 0.66
                 (sim(256, 16, 16), sim(128, 16, 64, "--cache", "4M:64:8")),    # 0.66 against 0.31
                 (sim(256, 16, 16, "--machine", host), sim(256, 16, 16, "--cache", "32K:64:8")),  # 1.3 against 1.0
                 (sim(2048, 96, 1), sim(1024, 32, 16))]                         # minutes against 36 s
        for longer, shorter in cases:
            with self.subTest(longer=longer.name, shorter=shorter.name):
                self.assertEqual([s.name for s in simulations.order_longest_first([shorter, longer])],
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
                progress = parallel.ProgressFilter(out, tty)
                for chunk in self.CHUNKS:
                    progress.feed(chunk)
                progress.close()
                self.assertEqual(out.getvalue(), expected)


class Sizes(unittest.TestCase):
    def test_the_named_sizes_for_the_shell_and_for_argparse(self):
        main = sizes.SIZES["main"]
        self.assertEqual((main.n, main.b, main.p), (2048, 96, 15))  # tools/run's main job
        self.assertEqual(list(sizes.SIZES), ["tiny", "small", "medium", "large", "main"])
        done = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "zavi_tools"), "size", "tiny"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.stdout, "-n 64 -b 8 -p 4\n")
        done = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "zavi_tools"), "size", "huge"],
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
            runner = parallel.Runner("test", tmp, fake, "image", jobs, sshloginfile and os.path.join(tmp, "hosts"))
            if sshloginfile:
                with open(os.path.join(tmp, "hosts"), "w") as f:
                    f.write(sshloginfile)
            runner.run([simulations.Simulation(f"s{k}", [], 1, 1, 1) for k in range(4)])
            log = parallel.read_joblog(runner.joblog)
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


def two_plots():
    """A picture of two plots: the first sets a log scale, a range, tics and
    a key that the second does not share."""
    data = DataFile("two.dat")
    first = data.add("P, speedup", [(1, 1.0), (2, 1.8)])
    second = data.add("n = 8: B, rate", [(4, "0.5"), (8, "0.75")])
    plots = [Plot([Curve(function="x", style="lines dashtype 2 lc 'gray'", title="ideal"),
                   Curve(first, "1:2", style="linespoints lc 1", title="the 'host' machine")],
                  title="speedup", x=Axis("P", log=2, range=(0, 3), tic_options="rotate by -30"),
                  y=Axis("speedup", range=(0, None)), key="top left", grid=""),
             Plot([Curve(second, "1:2", style="points pt 7")], title="rate", x=Axis("P"),
                  y=Axis("speedup", range=(0, None)), key="bottom right", grid="")]
    return Picture("two.png", 640, 320, plots, title='two "plots"', layout=(1, 2), data=[data])


class Pictures(unittest.TestCase):
    def test_each_plot_of_several_from_its_own_description(self):
        lines = gnuplot.script(two_plots()).splitlines()
        self.assertEqual(lines[:3], ["set terminal pngcairo size 640,320 font ',10'", 'set output "two.png"',
                                     'set multiplot layout 1,2 title "two \\"plots\\""'])
        first, second = (i for i, line in enumerate(lines) if line.startswith("plot "))
        self.assertEqual(lines[first], "plot x with lines dashtype 2 lc 'gray' title \"ideal\", \"two.dat\" index 0 "
                                       "using 1:2 with linespoints lc 1 title \"the 'host' machine\"")
        self.assertIn("set logscale x 2", lines[3:first])
        # Between the two: the first's log scale, range and tics put back, the key from its default, what they
        # share (the y axis, the grid) not said again.
        self.assertEqual(sorted(lines[first + 1:second]),
                         sorted(['unset logscale x', "set xtics border mirror in autofreq norotate font ''",
                                 'set xrange [*:*]', 'set title "rate"', "set key default", "set key bottom right"]))
        self.assertLess(lines.index("set key default"), lines.index("set key bottom right"))
        self.assertEqual(lines[second:], ['plot "two.dat" index 1 using 1:2 with points pt 7 notitle',
                                          "unset multiplot"])

    def test_the_data_file_names_every_block_and_the_png_is_drawn(self):
        with tempfile.TemporaryDirectory() as tmp:
            gnuplot.draw([two_plots()], tmp)
            with open(os.path.join(tmp, "two.dat")) as f:
                self.assertEqual(f.read(), "# P, speedup\n1 1.0\n2 1.8\n\n\n# n = 8: B, rate\n4 0.5\n8 0.75\n\n\n")
            with open(os.path.join(tmp, "two.png"), "rb") as f:
                head = f.read(24)
            self.assertEqual((head[:8], struct.unpack(">II", head[16:24])), (b"\x89PNG\r\n\x1a\n", (640, 320)))

    def test_without_gnuplot_the_data_is_written_and_the_failure_says_how_to_get_it(self):
        with tempfile.TemporaryDirectory() as tmp, mock.patch.dict(os.environ, PATH=tmp):
            with self.assertRaisesRegex(Failure, "gnuplot not found.*apt-get install gnuplot-nox"):
                gnuplot.draw([two_plots()], tmp)
            self.assertEqual(sorted(os.listdir(tmp)), ["two.dat"])

    def test_a_curve_of_data_the_picture_does_not_hold_is_refused(self):
        picture = two_plots()
        picture.plots[1].curves.append(Curve(DataFile("other.dat").add("x", [(1, 2)]), "1:2"))
        with self.assertRaisesRegex(ValueError, "a curve's data is in none of the picture's data files"):
            gnuplot.script(picture)


# A cmake of the test's own: it logs its words, and fails where FAIL_ON names one of them.
CMAKE = """#!/bin/sh
echo "$*" >> "{log}"
case " $* " in *" $FAIL_ON "*) echo "cmake: made to fail on $FAIL_ON" >&2; exit 3;; esac
"""


class Build(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.log = os.path.join(tmp.name, "cmake.log")
        with open(os.path.join(tmp.name, "cmake"), "w") as f:
            f.write(CMAKE.format(log=self.log))
        os.chmod(os.path.join(tmp.name, "cmake"), 0o755)
        self.env = dict(os.environ, PATH=tmp.name + os.pathsep + os.environ["PATH"], FAIL_ON="nothing")

    def logged(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def test_each_preset_configured_then_its_targets_built_the_default_first(self):
        with mock.patch.dict(os.environ, self.env):
            project.build({"mips": ["lu-sim"], "default": ["zavi-sim", "lu"], "bench": []}, jobs=3)
        self.assertEqual(self.logged(), ["--preset default", "--build --preset default --target zavi-sim lu -j 3",
                                         "--preset mips", "--build --preset mips --target lu-sim -j 3"])

    def test_a_failed_step_and_an_unknown_preset_are_failures_that_name_them(self):
        with mock.patch.dict(os.environ, dict(self.env, FAIL_ON="lu-sim")):
            with self.assertRaisesRegex(Failure, "^cmake --build --preset mips --target lu-sim -j 2 failed with "
                                                 "status 3:\ncmake: made to fail on lu-sim"):
                project.build({"default": ["zavi-sim"], "mips": ["lu-sim"]}, jobs=2)
            with self.assertRaisesRegex(Failure, "no preset deafult to build"):
                project.build({"deafult": ["zavi-sim"]})

    def test_another_tree_is_configured_with_this_tree_s_default_settings(self):
        with mock.patch.dict(os.environ, self.env):
            project.build_tree("/src/other", "/src/other/build", ["zavi-sim"], jobs=1)
        configure, build = self.logged()
        self.assertTrue(configure.startswith("-S /src/other -B /src/other/build -G "), configure)
        self.assertIn("-DCMAKE_BUILD_TYPE=Release", configure.split())
        self.assertEqual(build, "--build /src/other/build --target zavi-sim -j 1")

    def test_the_shell_scripts_command(self):
        tool = [sys.executable, os.path.join(ROOT, "tools", "zavi_tools"), "build"]
        done = subprocess.run(tool + ["mips:lu-sim", "default:zavi-sim"], env=self.env, capture_output=True,
                              text=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual([line.rsplit(" -j ", 1)[0] for line in self.logged()],
                         ["--preset default", "--build --preset default --target zavi-sim", "--preset mips",
                          "--build --preset mips --target lu-sim"])
        for words, message in ((["lu-sim"], "'lu-sim' is no PRESET:TARGET"), ([], "usage: zavi_tools size NAME")):
            with self.subTest(words=words):
                done = subprocess.run(tool + words, env=self.env, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)


if __name__ == "__main__":
    unittest.main()
