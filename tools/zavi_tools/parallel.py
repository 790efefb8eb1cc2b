"""A study's simulations run through GNU parallel: the command list, one
shell line per simulation, longest first; parallel's job log kept in the
output folder, so that --resume reruns only the simulations that failed or
never ran; a failed simulation named with its command, its status and the
last lines of its stderr; parallel's --eta progress passed on."""

import csv
import hashlib
import os
import re
import subprocess
import sys
import time
from dataclasses import dataclass

from .failure import Failure
from .project import cores
from .sim_csv import Run
from .simulations import command_line


def _holds(path, text):
    """Whether the file at path holds exactly text (a missing file holds nothing)."""
    try:
        with open(path) as f:
            return f.read() == text
    except OSError:
        return False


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
            # zavi-sim hands the marks' ZAVI_1 and ZAVI_2 to the program, whose
            # counts change with them: a login elsewhere gets the same.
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
