"""What the studies of this kernel share: tools/characterize's studies on the
simulated machine of zavi-sim, tools/scaling's on the host, and the
benchmark scripts.

  - option types for argparse (whole numbers, lists of them, sizes in
    bytes, the named problem sizes) and a parser that ends with status 1;
  - the named problem sizes (SIZES): tiny, small, medium, large and main,
    each an order n, a block order B and a default process count P;
    `python3 tools/study.py size NAME` prints lu's options for one
    (tools/simulate --size reads them there);
  - the schedule's process grid and block owners as the program computes
    them (SetGrid and BlockOwner in app/schedule.cpp; a test compares them
    with the program's own for every P from 1 to 64);
  - zavi-sim's CSV, read by its header into rows with names, and the
    description of the run ("# KEY: VALUE" lines) that opens it;
  - the simulations of a study as a command list for GNU parallel, longest
    first by an estimate, its job log kept in the output folder, so that
    --resume reruns only the simulations that failed or never ran; a
    failed simulation named with its command, its status and the last
    lines of its stderr;
  - a study's CSV written whole or not at all, its data file with every
    curve named, and gnuplot.

How to add a study to tools/characterize: write two functions and name them
in its STUDIES.

  simulations(args) -> [Simulation(...)]
      the runs it needs: a unique name, zavi-sim's options (--cache ...,
      later --machine NAME), lu's n, B and P (and extra lu options).
  table(args, runs) -> Table(columns, rows, script)
      runs maps each name to a Run: run.rows is the run's CSV as dicts,
      run.totals() its row of all processes, run.phase_sums(...) the sums
      over phase rows, run.report() lu's own report (its times). rows are
      dicts keyed by columns; write_data() writes the .dat file the gnuplot
      script plots (every curve named), and the script draws NAME.png in
      the output folder.

The driver (run_studies) builds what is missing, runs every study's
simulations in one parallel run, then writes each study's CSV and draws its
picture; a study that needs the host's lu says so (Study.host) and gets
host_speedup() of tools/scaling or host_best() (interleaved rounds over a
grid, the best run of each point), measured after the simulations so that
they do not disturb it."""

import argparse
import csv
import hashlib
import math
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lu_report import PHASES, Failure, parse_report  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_SIM = os.path.join(ROOT, "build", "default", "sim", "zavi-sim")
DEFAULT_IMAGE = os.path.join(ROOT, "build", "mips", "lu-sim")
DEFAULT_LU = os.path.join(ROOT, "build", "default", "lu")
MACHINES = os.path.join(ROOT, "sim", "machines")


def machine_file(name):
    """The shipped machine NAME by its path: zavi-sim would take a bare name
    for a file of that name in the current folder first."""
    return os.path.join(MACHINES, name + ".toml")


def cores():
    """The processors this process may run on: taskset and a container's
    cpuset narrow them, and os.cpu_count() counts the whole machine."""
    return len(os.sched_getaffinity(0)) or 1


# Option types.

def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number")
    if value < 1:
        raise argparse.ArgumentTypeError(f"'{text}': the value must be at least 1")
    return value


def positive_list(text):
    try:
        values = [int(word) for word in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a comma-separated list of whole numbers")
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError(f"'{text}': every value must be at least 1")
    return values


def byte_size(text):
    match = re.fullmatch(r"(\d+)([KM]?)", text)
    if not match or int(match.group(1)) < 1:
        raise argparse.ArgumentTypeError(f"'{text}' is not a size (a number, with K or M)")
    return int(match.group(1)) << {"": 0, "K": 10, "M": 20}[match.group(2)]


def size_text(bytes_):
    if bytes_ % (1 << 20) == 0:
        return f"{bytes_ >> 20}M"
    return f"{bytes_ >> 10}K" if bytes_ % 1024 == 0 else str(bytes_)



def _holds(path, text):
    """Whether the file at path holds exactly text (a missing file holds nothing)."""
    try:
        with open(path) as f:
            return f.read() == text
    except OSError:
        return False

class Parser(argparse.ArgumentParser):
    """Ends a wrong command line with the usage, a message and status 1,
    as every other failure of the tools."""

    def __init__(self, prog, **kwargs):
        super().__init__(prog=prog, **kwargs)
        self.short = os.path.basename(prog)

    def error(self, message):
        self.print_usage(sys.stderr)
        sys.stderr.write(f"{self.short}: {message}\n")
        sys.exit(1)


# The named problem sizes.

@dataclass(frozen=True)
class Size:
    name: str
    n: int
    b: int
    p: int
    note: str

    def lu_args(self):
        return ["-n", str(self.n), "-b", str(self.b), "-p", str(self.p)]


# Instructions and simulated time of each on the default machine are in
# docs/simulator.md; the steps are about 4 to 40 times the work.
SIZES = {s.name: s for s in (
    Size("tiny", 64, 8, 4, "the tests' size: a tenth of a second"),
    Size("small", 128, 16, 16, "lu's default order"),
    Size("medium", 256, 16, 16, "the studies' default"),
    Size("large", 512, 16, 16, "seconds a simulation"),
    Size("main", 2048, 96, 15, "the main job (tools/run): minutes a simulation"),
)}


def size_named(text):
    if text not in SIZES:
        raise argparse.ArgumentTypeError(f"'{text}' is no problem size (one of {', '.join(SIZES)})")
    return SIZES[text]


# The schedule, as app/schedule.cpp computes it.

def grid(p):
    """(num_rows, num_cols): the largest divisor of P that is at most its
    integer square root, and its cofactor (SetGrid)."""
    rows = math.isqrt(p)  # what (int)sqrt((double)P) gives for every int32 P
    while p % rows:
        rows -= 1
    return rows, p // rows


def block_owner(i, j, p):
    """The process that owns block (I, J) for P processes (BlockOwner):
    block rows cyclic over the columns of the grid, block columns over
    its rows."""
    rows, cols = grid(p)
    return i % cols + (j % rows) * cols


# zavi-sim's CSV and lu's report of one finished simulation.

class Run:
    """The outputs of one finished simulation: BASE.csv (zavi-sim's figures),
    BASE.out (lu's report) and BASE.err (zavi-sim's summary)."""

    def __init__(self, base):
        self.base = base
        self._rows = None
        self._description = None

    def _read(self):
        if self._rows is None:
            self._description, self._rows = read_sim_csv_whole(self.base + ".csv")

    @property
    def rows(self):
        self._read()
        return self._rows

    @property
    def description(self):
        """{key: value} of the run's description (docs/simulator.md names
        the keys), as zavi-sim wrote it."""
        self._read()
        return self._description

    def described_number(self, key):
        """A number of the run's description; its absence is an error here."""
        text = self.description.get(key)
        if text is None or not text.isdigit():
            raise Failure(f"{self.base}.csv: no number {key} in the run's description")
        return int(text)

    def totals(self):
        """The row of all processes (process "all", kind "process")."""
        for row in self.rows:
            if row["process"] == "all" and row["kind"] == "process":
                return row
        raise Failure(f"{self.base}.csv has no row for all processes")

    def phase_sums(self, phases, columns):
        """{column: sum over the rows of kind phase named in phases}."""
        sums = dict.fromkeys(columns, 0)
        for row in self.rows:
            if row["kind"] == "phase" and row["name"] in phases:
                for column in columns:
                    sums[column] += int(row[column])
        return sums

    def report(self):
        try:
            with open(self.base + ".out") as f:
                return parse_report(f.read())
        except OSError as error:
            raise Failure(f"{self.base}.out: a finished simulation left no report of lu ({error.strerror})")


def read_sim_csv(path, required=("process", "kind", "name")):
    """zavi-sim's --csv file as a list of dicts keyed by its header; columns
    it lacks are an error here, not a KeyError later."""
    return read_sim_csv_whole(path, required)[1]


def read_sim_csv_whole(path, required=("process", "kind", "name")):
    """zavi-sim's --csv file: the run's description, {key: value} from the
    lines "# KEY: VALUE" before the header (none in a file of an older
    zavi-sim), and the rows as read_sim_csv gives them."""
    try:
        f = open(path, newline="")
    except OSError as error:
        raise Failure(f"{path}: a finished simulation left no CSV ({error.strerror})")
    with f:
        lines = f.readlines()
    description = {}
    start = 0
    while start < len(lines) and lines[start].startswith("# "):
        key, _, value = lines[start][2:].rstrip("\r\n").partition(": ")
        description[key] = value
        start += 1
    reader = csv.DictReader(lines[start:])
    missing = [c for c in required if c not in (reader.fieldnames or [])]
    if missing:
        raise Failure(f"{path}: no column {', '.join(missing)} in its header")
    return description, list(reader)


# Simulations and their command list.

@dataclass
class Simulation:
    name: str
    sim_options: list
    n: int
    b: int
    p: int
    lu_extra: list = field(default_factory=list)

    def lu_args(self):
        return ["-n", str(self.n), "-p", str(self.p), "-b", str(self.b), *self.lu_extra]

    def estimate(self):
        """Seconds alone on this machine, roughly, for the order of the list
        (fitted to runs from n = 64 to 2048, B = 8 to 96 and P = 1 to 64,
        within a factor of two). The kernels execute about 3 instructions
        per flop (2/3 n^3) and the test problem about 110 per element,
        simulated at about 65 M/s; the barrier's spinning executes about
        11.5 instructions per flop for every 16 / n of (P - 1), more with
        larger blocks (fewer of them to share out), and is simulated about
        four times faster; a cache model about doubles the time."""
        flops = 2.0 / 3.0 * self.n ** 3
        spinning = 11.5 * flops * (self.p - 1) * 16 / self.n * (self.b / 16) ** 0.4
        seconds = (3.0 * flops + 110.0 * self.n ** 2) / 65e6 + spinning / 250e6
        return seconds * (2.0 if "--cache" in self.sim_options else 1.0)


def order_longest_first(simulations):
    """So that no long simulation starts last and leaves the other cores idle
    at the end; ties keep the studies' order."""
    return sorted(simulations, key=lambda s: -s.estimate())


def command_line(sim, image, simulation, base, trace=False):
    """One simulation's shell line; with trace, its timeline kept beside its CSV (BASE.json)."""
    words = [sim, *simulation.sim_options, "--csv", base + ".csv", *(["--trace", base + ".json"] if trace else []),
             image, *simulation.lu_args()]
    return " ".join(shlex.quote(w) for w in words) + f" > {shlex.quote(base + '.out')} 2> {shlex.quote(base + '.err')}"


@dataclass
class Job:
    """One line of parallel's job log: sequence number, runtime, status."""
    seq: int
    runtime: float
    exitval: int
    signal: int
    command: str


def read_joblog(path):
    """{seq: Job}, the last entry of each sequence number (a resumed run
    appends the jobs it reran)."""
    jobs = {}
    if not os.path.exists(path):
        return jobs
    with open(path, newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            jobs[int(row["Seq"])] = Job(int(row["Seq"]), float(row["JobRuntime"]), int(row["Exitval"]),
                                        int(row["Signal"]), row["Command"])
    return jobs


def status_text(job):
    """The shell that parallel starts reports a child killed by signal S as
    status 128 + S."""
    if job.signal:
        return f"killed by signal {job.signal}"
    if 128 < job.exitval < 128 + 65:
        return f"status {job.exitval} (killed by signal {job.exitval - 128})"
    return f"status {job.exitval}"


def tail(path, lines=8):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()[-lines:]
    except OSError:
        return None


class ProgressFilter:
    """Passes parallel's --eta progress on: in place on a terminal, and
    elsewhere a line each time the count of jobs left changes (parallel
    rewrites its line many times a second); drops the noise of its terminal
    probe."""

    LEFT = re.compile(r"Left: (\d+)")

    def __init__(self, out, tty):
        self.out, self.tty, self.left, self.pending = out, tty, None, ""

    def feed(self, text):
        self.pending += text
        *pieces, self.pending = re.split(r"[\r\n]", self.pending)
        for piece in pieces:
            self.piece(piece)

    def piece(self, piece):
        piece = piece.strip()
        if not piece or "cannot open /dev/tty" in piece:
            return
        left = self.LEFT.search(piece)
        if not left:
            self.out.write(piece + "\n")
        elif self.tty:
            self.out.write("\r" + piece)
        elif left.group(1) != self.left:
            self.out.write(piece + "\n")
        if left:
            self.left = left.group(1)
        self.out.flush()

    def close(self):
        self.piece(self.pending)
        if self.tty and self.left is not None:
            self.out.write("\n")


@dataclass
class Outcome:
    wall: float           # seconds of this parallel run
    runtimes: dict        # name -> seconds, of the simulations this run ran
    jobs: int             # simulations side by side (0: parallel's own count)


class Runner:
    """Runs simulations through GNU parallel into OUT/runs."""

    def __init__(self, prog, out, sim, image, jobs=None, sshloginfile=None, resume=False, traces=False):
        # Absolute, so that a login on another machine, which starts in its
        # home folder, finds the same files.
        self.prog = prog
        self.out, self.sim, self.image = os.path.abspath(out), os.path.abspath(sim), os.path.abspath(image)
        self.jobs, self.sshloginfile, self.resume, self.traces = jobs, sshloginfile, resume, traces
        self.runs_dir = os.path.join(self.out, "runs")
        self.commands = os.path.join(self.out, "commands.txt")
        self.joblog = os.path.join(self.out, "joblog.txt")
        self.programs = os.path.join(self.out, "programs.txt")  # the programs' digests, for --resume

    def base(self, simulation):
        return os.path.join(self.runs_dir, simulation.name)

    def parallel_command(self):
        command = ["parallel", "--will-cite", "--eta", "--joblog", self.joblog]
        if self.resume:
            command.append("--resume-failed")
        # With machines named, each host's own count (N/host in the file, or
        # its cores) unless --jobs says otherwise.
        if self.jobs is not None:
            command += ["--jobs", str(self.jobs)]
        elif not self.sshloginfile:
            command += ["--jobs", str(cores())]
        if self.sshloginfile:
            command += ["--sshloginfile", self.sshloginfile]
            # zavi-sim hands its ZAVI_* variables to the program, whose counts
            # change with its environment: a login elsewhere gets the same.
            for name in sorted(os.environ):
                if name.startswith("ZAVI_"):
                    command += ["--env", name]
        return command

    def check_logins(self):
        """A login file that names no machine would have parallel run
        everything here, as if none had been given."""
        if not self.sshloginfile:
            return
        try:
            with open(self.sshloginfile) as f:
                logins = [line.strip() for line in f if line.strip() and not line.strip().startswith("#")]
        except OSError as e:
            raise Failure(f"--sshloginfile {self.sshloginfile}: {e.strerror}")
        if not logins:
            raise Failure(f"--sshloginfile {self.sshloginfile} names no machine (one login a line, e.g. 8/host)")

    def programs_stamp(self):
        """What the results depend on beyond the command list: the contents of
        zavi-sim and the image (a rebuild in place keeps their paths)."""
        lines = []
        for path in (self.sim, self.image):
            digest = hashlib.sha256()
            try:
                with open(path, "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        digest.update(block)
            except OSError as e:
                lines.append(f"({e.strerror})  {path}\n")  # its runs fail and say why
                continue
            lines.append(f"{digest.hexdigest()}  {path}\n")
        return "".join(lines)

    def run(self, simulations):
        """{name: Run} of every simulation, or a Failure naming the ones that
        failed. The job log stays in OUT for --resume."""
        names = [s.name for s in simulations]
        if len(set(names)) != len(names):
            raise Failure("two simulations of the same name: " + ", ".join(sorted({n for n in names
                                                                                    if names.count(n) > 1})))
        os.makedirs(self.runs_dir, exist_ok=True)
        lines = [command_line(self.sim, self.image, s, self.base(s), self.traces) for s in simulations]
        text = "".join(line + "\n" for line in lines)
        self.check_logins()
        stamp = self.programs_stamp()
        if self.resume:
            # parallel knows a job by its line number: the same list or none.
            if not _holds(self.commands, text):
                raise Failure(f"--resume: {self.commands} is missing or lists other simulations (other options "
                              "or programs); run without --resume")
            # The same programs too: the results kept are those of what ran then.
            if not _holds(self.programs, stamp):
                raise Failure(f"--resume: zavi-sim or the image is not the build the kept results came from "
                              f"({self.programs} differs or is missing); run without --resume")
        else:
            if os.path.exists(self.joblog):
                os.remove(self.joblog)
            with open(self.commands, "w") as f:
                f.write(text)
            with open(self.programs, "w") as f:
                f.write(stamp)
        before = read_joblog(self.joblog)
        start = time.perf_counter()
        progress = ProgressFilter(sys.stderr, sys.stderr.isatty())
        with open(self.commands) as commands:
            child = subprocess.Popen(self.parallel_command(), stdin=commands, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
            with child.stderr:
                for chunk in iter(lambda: child.stderr.read(256), ""):
                    progress.feed(chunk)
            child.wait()
        progress.close()
        wall = time.perf_counter() - start
        jobs = read_joblog(self.joblog)
        failed = []
        for seq, (simulation, line) in enumerate(zip(simulations, lines), 1):
            job = jobs.get(seq)
            if job is None or job.exitval or job.signal:
                failed.append((simulation, line, job))
        sys.stderr.write(f"{os.path.basename(self.prog)}: {len(simulations) - len(failed)} of {len(simulations)} "
                         f"simulations done, {wall:.1f} s\n")
        if failed:
            raise Failure(self.failure_report(failed, len(simulations), child.returncode))
        fresh = {simulations[seq - 1].name: job.runtime for seq, job in jobs.items()
                 if seq <= len(simulations) and before.get(seq) != job}
        side_by_side = self.jobs or (0 if self.sshloginfile else cores())
        return {s.name: Run(self.base(s)) for s in simulations}, Outcome(wall, fresh, side_by_side)

    def failure_report(self, failed, total, status):
        parts = [f"{len(failed)} of {total} simulations failed (parallel's status {status}):"]
        for simulation, line, job in failed[:3]:
            if job is None:
                parts.append(f"  {simulation.name}: never ran or did not finish: {line}")
                continue
            parts.append(f"  {simulation.name}: {status_text(job)}: {line}")
            err = self.base(simulation) + ".err"
            last = tail(err)
            if last is None:
                parts.append(f"    (no {err}: the command could not start)")
            else:
                parts.append(f"    the last lines of {err}:" if last else f"    {err} is empty")
                parts += ["      " + text for text in last]
        if len(failed) > 3:
            parts.append(f"  and {len(failed) - 3} more ({self.joblog} lists them)")
        parts.append(f"the others' outputs are kept: {self.prog} --resume with the same options reruns only these")
        return "\n".join(parts)


# Writing and drawing.

def write_csv(path, columns, rows, preamble=""):
    """The whole file or none: written to a temporary name, renamed at the
    end, so that an interrupted study never leaves half a table."""
    temporary = path + ".part"
    try:
        with open(temporary, "w", newline="") as f:
            f.write(preamble)
            writer = csv.DictWriter(f, fieldnames=columns, extrasaction="raise")
            writer.writeheader()
            for row in rows:
                if len(row) != len(columns):  # a key beyond them raises in the writer
                    raise Failure(f"{path}: a row without {', '.join(c for c in columns if c not in row)}")
                writer.writerow(row)
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


def write_data(path, blocks):
    """A gnuplot data file of blocks (gnuplot's indices 0, 1, ...), each
    [(title, [row, ...])], its curve's title in its first line."""
    with open(path, "w") as f:
        for title, rows in blocks:
            f.write(f"# {title}\n")
            for row in rows:
                f.write(" ".join(str(v) for v in row) + "\n")
            f.write("\n\n")


def gnuplot(scripts, cwd):
    """Runs the scripts in one gnuplot, each from a clean state."""
    if shutil.which("gnuplot") is None:
        raise Failure("gnuplot not found, so no pictures were drawn (the CSV files are written); "
                      "install it with: apt-get install gnuplot-nox")
    done = subprocess.run(["gnuplot"], input="\n".join("reset\n" + s for s in scripts), cwd=cwd,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(f"gnuplot failed with status {done.returncode}:\n{done.stderr}")


# Building and checking the programs.

def build(prog, wanted, jobs=None):
    """Installs the studies' packages and builds {preset: [targets]} as
    tools/simulate does (the default preset first: the mips preset names it
    as its host build)."""
    wanted = {preset: targets for preset, targets in wanted.items() if targets}
    if not wanted:
        return
    jobs = str(jobs or cores())
    steps = [[os.path.join(ROOT, "tools", "install-packages"), "studies"]]
    for preset in ("default", "mips"):
        if preset in wanted:
            steps.append(["cmake", "--preset", preset])
            steps.append(["cmake", "--build", "--preset", preset, "--target", *wanted[preset], "-j", jobs])
    sys.stderr.write(f"{prog}: building " + "; ".join(f"{', '.join(t)} ({p} preset)" for p, t in wanted.items())
                     + "\n")
    for command in steps:
        done = subprocess.run(command, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise Failure(f"{' '.join(command)} failed with status {done.returncode}:\n{done.stderr[-1500:]}")


def missing_tools(sim, image, lu=None):
    """Each missing tool or program, with how to get it."""
    missing = []
    if shutil.which("gnuplot") is None:
        missing.append("gnuplot, which draws the pictures (apt-get install gnuplot-nox)")
    parallel = shutil.which("parallel")
    if parallel is None:
        missing.append("GNU parallel, which runs the simulations (apt-get install parallel)")
    else:
        version = subprocess.run([parallel, "--version"], capture_output=True, text=True)
        if "GNU parallel" not in version.stdout:
            missing.append(f"GNU parallel: {parallel} is another program of that name (apt-get install parallel)")
    for path, what in ((sim, "the simulator zavi-sim"), (image, "the image lu-sim")):
        if not os.path.isfile(path):
            missing.append(f"{what} at {path} (without --no-build the tool builds it)")
    if lu is not None and not (os.path.isfile(lu) and os.access(lu, os.X_OK)):
        missing.append(f"the host's lu at {lu} (without --no-build the tool builds it)")
    return missing


def host_speedup(prog, out, lu, n, b, processes, reps):
    """{P: median host time without initialization in microseconds}, from
    tools/scaling's runs.csv (process 0's rows, one per repetition)."""
    command = [sys.executable, os.path.join(ROOT, "tools", "scaling"), "--n", str(n), "--b", str(b), "--p",
               ",".join(map(str, processes)), "--reps", str(reps), "--out", out, "--lu", lu]
    sys.stderr.write(f"{prog}: the host's speedup: tools/scaling --n {n} --b {b} --p {command[7]} --reps {reps}\n")
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(f"tools/scaling failed with status {done.returncode}:\n{done.stderr[-1500:]}")
    times = {}
    with open(os.path.join(out, "runs.csv")) as f:
        for row in csv.DictReader(line for line in f if not line.startswith("#")):
            if row["proc"] == "0":
                times.setdefault(int(row["P"]), []).append(max(int(row["total_without_init"]), 1))
    return {p: statistics.median(v) for p, v in times.items()}


HOST_RUN_COLUMNS = ["n", "B", "P", "round", "proc", *PHASES, "total_without_init"]


def host_best(prog, out, lu, points, rounds):
    """{(n, B, P): lu's report of its fastest run} of the host's lu -s over
    rounds of every point in turn: a slow spell of the machine then costs
    each point one round, not all the runs of the points it fell on. Every
    run goes to OUT/runs.csv (a row per process and run)."""
    os.makedirs(out, exist_ok=True)
    sys.stderr.write(f"{prog}: the host's runs: {rounds} rounds of {len(points)} points, the best of each kept\n")
    best, rows = {}, []
    for r in range(1, rounds + 1):
        start = time.perf_counter()
        for n, b, p in points:
            command = [lu, "-n", str(n), "-p", str(p), "-b", str(b), "-s"]
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                raise Failure(f"{' '.join(command)} failed with status {done.returncode}:\n{done.stderr[-1500:]}")
            report = parse_report(done.stdout)
            rows += [dict(n=n, B=b, P=p, round=r, **{k: f"{proc[k]:.0f}" for k in ("proc", *PHASES)},
                          total_without_init=report["without_init"]) for proc in report["procs"]]
            if (n, b, p) not in best or report["without_init"] < best[(n, b, p)]["without_init"]:
                best[(n, b, p)] = report
        sys.stderr.write(f"{prog}: round {r} of {rounds}: {time.perf_counter() - start:.1f} s\n")
    write_csv(os.path.join(out, "runs.csv"), HOST_RUN_COLUMNS, rows)
    return best


# A study and the driver that runs several.

@dataclass
class Table:
    columns: list
    rows: list       # dicts keyed by columns
    script: str      # gnuplot, run in the output folder


@dataclass
class Study:
    name: str
    simulations: Callable   # args -> [Simulation]
    table: Callable         # (args, {name: Run}) -> Table
    host: bool = False      # whether it measures the host's lu too


def add_common_options(parser):
    parser.add_argument("--out", help="output directory (default characterize-out)", default="characterize-out")
    parser.add_argument("--size", type=size_named, help="the problem size every study derives its defaults from: "
                        + ", ".join(f"{s.name} (-n {s.n} -b {s.b})" for s in SIZES.values()))
    parser.add_argument("--jobs", type=positive_int, default=None,
                        help="simulations side by side (default: every core here; with --sshloginfile each "
                             "machine's count in the file)")
    parser.add_argument("--sshloginfile", help="machines for GNU parallel to spread the simulations over")
    parser.add_argument("--resume", action="store_true",
                        help="rerun only the simulations that failed or never ran in OUT (same options)")
    parser.add_argument("--traces", action="store_true",
                        help="keep each simulation's timeline beside its CSV (runs/NAME.json, zavi-sim --trace; "
                             "open one in Perfetto's UI or chrome://tracing, or draw it with tools/timeline)")
    parser.add_argument("--sim", default=DEFAULT_SIM, help=f"zavi-sim (default {DEFAULT_SIM})")
    parser.add_argument("--image", default=DEFAULT_IMAGE, help=f"the image (default {DEFAULT_IMAGE})")
    parser.add_argument("--lu", default=DEFAULT_LU, help=f"the host's lu (default {DEFAULT_LU})")
    parser.add_argument("--no-build", action="store_true",
                        help="neither install packages nor build: take the programs as they are")


def run_studies(prog, studies, args):
    """Builds, runs every simulation of the studies at once, writes each
    study's CSV and picture; a failure is one message and status 1."""
    short = os.path.basename(prog)
    try:
        host = any(s.host for s in studies)
        if not args.no_build:
            build(short, {"default": (["zavi-sim"] if args.sim == DEFAULT_SIM else [])
                          + (["lu"] if host and args.lu == DEFAULT_LU else []),
                          "mips": ["lu-sim"] if args.image == DEFAULT_IMAGE else []})
        missing = missing_tools(args.sim, args.image, args.lu if host else None)
        if missing:
            raise Failure("missing: " + "; ".join(missing))
        os.makedirs(args.out, exist_ok=True)
        simulations = order_longest_first([s for study in studies for s in study.simulations(args)])
        runner = Runner(prog, args.out, args.sim, args.image, args.jobs, args.sshloginfile, args.resume,
                        args.traces)
        side_by_side = args.jobs or ("each machine's count" if args.sshloginfile else cores())
        sys.stderr.write(f"{short}: {len(simulations)} simulations, {side_by_side} at a time (the command list: "
                         f"{runner.commands})\n")
        runs, outcome = runner.run(simulations)
        tables = [(study, study.table(args, runs)) for study in studies]
        for study, table in tables:
            write_csv(os.path.join(args.out, study.name + ".csv"), table.columns, table.rows)
        gnuplot([table.script for _, table in tables], args.out)
        instructions = sum(int(run.totals()["instructions"]) for run in runs.values())
        print(f"{short}: {len(simulations)} simulations, {instructions / 1e9:.2f} G instructions; "
              + busy_text(outcome) + f"; written to {args.out}: "
              + ", ".join(f"{s.name}.csv {s.name}.png" for s in studies))
    except (Failure, OSError) as failure:
        sys.stderr.write(f"{short}: {failure}\n")
        return 1
    return 0


def busy_text(outcome):
    """How well the simulations filled the cores: their summed time over the
    wall time times the jobs side by side, and the longest one."""
    if not outcome.runtimes:
        return f"nothing left to run ({outcome.wall:.1f} s)"
    longest = max(outcome.runtimes, key=outcome.runtimes.get)
    text = (f"{len(outcome.runtimes)} ran in {outcome.wall:.1f} s, the longest {longest} "
            f"{outcome.runtimes[longest]:.1f} s ({outcome.runtimes[longest] / outcome.wall:.2f} of the wall time)")
    if outcome.jobs:
        busy = sum(outcome.runtimes.values()) / (outcome.wall * outcome.jobs)
        text += f", {busy:.2f} of {outcome.jobs} cores busy"
    return text


def main(argv):
    """`study.py size NAME`: lu's options of that size, for shell scripts."""
    if len(argv) == 2 and argv[0] == "size":
        if argv[1] not in SIZES:
            sys.stderr.write(f"study.py: '{argv[1]}' is no problem size (one of {', '.join(SIZES)})\n")
            return 1
        print(" ".join(SIZES[argv[1]].lu_args()))
        return 0
    sys.stderr.write("usage: study.py size NAME\n")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
