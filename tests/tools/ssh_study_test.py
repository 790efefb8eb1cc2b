#!/usr/bin/env python3
"""tools/characterize over ssh: a tiny study spread by GNU parallel over two
ssh logins to an sshd of the test's own on the loopback addresses, as on a
cluster with a shared file system, gives the same CSVs, byte for byte, as
the same study run locally; the jobs ran on both logins, never more at once
on one than its login line's slot count.

Skipped (status 77, CTest's SKIP_RETURN_CODE) only where no sshd can be had:
openssh-server is not installed (tools/install-packages studies installs
it), or, run by a user other than root, sshd will not start or let the user
in. Started by root, an sshd that fails is a failure, with its log."""
import csv
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "characterize")
SKIP = 77
# Two slots on each login: fewer than the cores of any machine the suite
# runs on, so that a tool taking every core instead of the login's count
# shows in the job log.
SLOTS = 2
# Two addresses of the loopback network: parallel merges login lines whose
# ssh command, user and host are all the same into one host (the count of
# the last line wins), so one host named twice must differ in one of them.
ADDRESSES = ("127.0.0.1", "127.0.0.2")
# The programs CTest built (the tool builds nothing); the working-sets study
# alone at fixture sizes: 2 x 2 x 3 = 12 simulations of a fraction of a second.
PROGRAMS = ["--sim", os.environ["ZAVI_SIM"], "--image", os.environ["LU_SIM_IMAGE"], "--no-build"]
TINY = ["--studies", "working-sets", "--ws-n", "16", "--ws-b", "4,8", "--ws-p", "1,2", "--ws-min", "1K",
        "--ws-max", "4K"]
SIMULATIONS = 12


class Unavailable(Exception):
    """No sshd can be had here: the test is skipped, with this reason."""


def run_bounded(command, timeout, **kwargs):
    """subprocess.run in a session of its own, whose whole group is killed
    on timeout: the tool's parallel and ssh children must not outlive it."""
    with subprocess.Popen(command, start_new_session=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          **kwargs) as child:
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            out, err = child.communicate(timeout=30)
            raise AssertionError(f"{' '.join(command)} still ran after {timeout} s:\n{err[-3000:]}")
    return subprocess.CompletedProcess(command, child.returncode, out, err)


def free_port():
    """A port free on every address at once (sshd binds each)."""
    for _ in range(20):
        sockets = []
        try:
            first = socket.socket()
            sockets.append(first)
            first.bind((ADDRESSES[0], 0))
            port = first.getsockname()[1]
            for address in ADDRESSES[1:]:
                other = socket.socket()
                sockets.append(other)
                other.bind((address, port))
            return port
        except OSError:
            continue
        finally:
            for s in sockets:
                s.close()
    raise Unavailable(f"no port free on all of {', '.join(ADDRESSES)}")


class Sshd:
    """An sshd of the test's own: its host key, the user's key and
    authorized_keys, its config, pid file and log, all in a private
    directory; the daemon runs in the foreground as the test's child."""

    def __init__(self, directory):
        self.dir = directory
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.key = os.path.join(directory, "user_key")
        self.log = os.path.join(directory, "sshd.log")
        self.port = None
        self.process = None

    def start(self):
        sshd = shutil.which("sshd", path="/usr/sbin:/usr/local/sbin:/sbin:" + os.environ.get("PATH", ""))
        if sshd is None or shutil.which("ssh") is None or shutil.which("ssh-keygen") is None:
            raise Unavailable("no sshd, ssh or ssh-keygen: openssh-server is not installed "
                              "(tools/install-packages studies installs it)")
        for name in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ssh_study_test", "-f",
                            os.path.join(self.dir, name)], check=True, timeout=30, capture_output=True)
        shutil.copyfile(self.key + ".pub", os.path.join(self.dir, "authorized_keys"))
        if os.geteuid() == 0:
            # Privilege separation's empty directory, which the package's
            # service would make at boot.
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.port = free_port()
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {self.port}\n")
            f.writelines(f"ListenAddress {address}\n" for address in ADDRESSES)
            # StrictModes would refuse an authorized_keys below a
            # world-writable directory such as /tmp, which holds ours.
            f.write(f"HostKey {self.dir}/host_key\nPidFile {self.dir}/sshd.pid\n"
                    f"AuthorizedKeysFile {self.dir}/authorized_keys\nAllowUsers {self.user}\n"
                    "UsePAM no\nStrictModes no\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nLogLevel VERBOSE\n")
        log = open(self.log, "w")
        # -D: in the foreground, our child; -e -E: every line into the log.
        self.process = subprocess.Popen([sshd, "-D", "-e", "-E", self.log, "-f", config], stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=log, start_new_session=True)
        log.close()
        self.wait_until_listening()
        for address in ADDRESSES:
            done = subprocess.run([*self.ssh_command(), f"{self.user}@{address}", "echo", "in"], capture_output=True,
                                  text=True, timeout=60)
            if done.returncode != 0 or done.stdout.strip() != "in":
                self.refuse(f"ssh to {address}:{self.port} failed with status {done.returncode}: "
                            f"{done.stderr.strip()}")

    def refuse(self, why):
        """An sshd that will not serve: root's is a failure, another user's
        a skip (an unprivileged sshd may well be unable to log anyone in)."""
        if os.geteuid() == 0:
            raise RuntimeError(why)  # main prints the log
        raise Unavailable(f"{why} (not root)\n{self.log_text()}")

    def wait_until_listening(self):
        deadline = time.monotonic() + 20
        waiting = list(ADDRESSES)
        while waiting:
            if self.process.poll() is not None:
                self.refuse(f"sshd ended with status {self.process.returncode} at its start")
            if time.monotonic() > deadline:
                self.refuse(f"sshd did not listen on {', '.join(waiting)} port {self.port} within 20 s")
            try:
                socket.create_connection((waiting[0], self.port), timeout=1).close()
                waiting.pop(0)
            except OSError:
                time.sleep(0.1)

    def ssh_command(self):
        """ssh with the test's key and nothing of the user's own config;
        bounded connections, so that a dead daemon ends a job, not hangs it."""
        return ["ssh", "-F", "/dev/null", "-p", str(self.port), "-i", self.key, "-o", "IdentitiesOnly=yes",
                "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=20", "-o", "ServerAliveInterval=10",
                "-o", "ServerAliveCountMax=3"]

    def login_lines(self):
        """One line per address, as parallel's --sshloginfile reads them."""
        return [f"{SLOTS}/{' '.join(self.ssh_command())} {self.user}@{address}" for address in ADDRESSES]

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return "sshd's log:\n" + f.read()[-6000:]
        except OSError as error:
            return f"sshd's log could not be read: {error}"

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)


def job_log(path):
    """parallel's job log: its rows by column name (tab-separated)."""
    with open(path) as f:
        return list(csv.DictReader(f, delimiter="\t"))


def most_at_once(intervals):
    """The largest number of (start, end) intervals that overlap; the log
    holds milliseconds, so touching ends are no overlap."""
    events = sorted([(start, 1) for start, _ in intervals] + [(end - 0.002, -1) for _, end in intervals],
                    key=lambda e: (e[0], e[1]))
    most = running = 0
    for _, step in events:
        running += step
        most = max(most, running)
    return most


class OverSsh(unittest.TestCase):
    sshd = None  # set by main

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.logins = os.path.join(cls.tmp.name, "machines.txt")
        with open(cls.logins, "w") as f:
            f.write("# the test's sshd, once per loopback address\n" + "\n".join(cls.sshd.login_lines()) + "\n")
        # zavi-sim hands its ZAVI_* variables to the program, whose start
        # reads its whole environment (its instruction counts change with
        # the environment's size); a login on another machine does not
        # inherit them. ZAVI_1 = 0 is the marks' default: it changes the
        # environment, not the marks.
        env = dict(os.environ, ZAVI_1="0")
        # Both with an output folder relative to the working directory, as
        # the tool's default is: the remote shell starts elsewhere (in the
        # login's home), so only absolute paths reach the same files.
        cls.local = run_bounded([sys.executable, TOOL, *PROGRAMS, *TINY, "--jobs", "2", "--out", "local"], 300,
                                cwd=cls.tmp.name, env=env)
        # Without --jobs: the logins' own counts.
        cls.remote = run_bounded([sys.executable, TOOL, *PROGRAMS, *TINY, "--sshloginfile", "machines.txt",
                                  "--out", "over-ssh"], 300, cwd=cls.tmp.name, env=env)
        for name, done in (("locally", cls.local), ("over ssh", cls.remote)):
            if done.returncode != 0:
                cls.tmp.cleanup()
                raise AssertionError(f"the study {name} failed with status {done.returncode}:\n{done.stderr[-5000:]}")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.tmp.name, *parts)

    def test_it_says_it_ran_every_simulation(self):
        self.assertIn(f"characterize: {SIMULATIONS} simulations", self.remote.stdout)
        self.assertRegex(self.remote.stderr, f"characterize: {SIMULATIONS} of {SIMULATIONS} simulations done")

    def test_the_csvs_are_the_same_byte_for_byte(self):
        runs = sorted(os.listdir(self.path("local", "runs")))
        self.assertEqual(len([r for r in runs if r.endswith(".csv")]), SIMULATIONS)
        self.assertEqual(sorted(os.listdir(self.path("over-ssh", "runs"))), runs)
        for name in ["working-sets.csv", "working-sets.dat", *(os.path.join("runs", r) for r in runs if
                                                                 r.endswith(".csv"))]:
            with self.subTest(name=name):
                with open(self.path("local", name), "rb") as f:
                    local = f.read()
                with open(self.path("over-ssh", name), "rb") as f:
                    remote = f.read()
                self.assertTrue(local)
                self.assertEqual(remote, local)

    def test_every_job_ran_over_ssh_on_both_logins_within_their_slots(self):
        rows = job_log(self.path("over-ssh", "joblog.txt"))
        self.assertEqual(len(rows), SIMULATIONS)
        self.assertTrue(all(r["Exitval"] == "0" and r["Signal"] == "0" for r in rows), rows)
        hosts = {address: [r for r in rows if r["Host"].endswith("@" + address)] for address in ADDRESSES}
        self.assertEqual(sum(len(h) for h in hosts.values()), SIMULATIONS, [r["Host"] for r in rows])
        for address, jobs in hosts.items():
            with self.subTest(address=address):
                self.assertTrue(jobs, f"no job ran on {address}")
                intervals = [(float(r["Starttime"]), float(r["Starttime"]) + float(r["JobRuntime"])) for r in jobs]
                self.assertLessEqual(most_at_once(intervals), SLOTS,
                                     [(r["Seq"], r["Starttime"], r["JobRuntime"].strip()) for r in jobs])


class MostAtOnce(unittest.TestCase):
    """The job log's reading, on intervals whose answer is known."""

    def test_cases(self):
        cases = [([], 0), ([(0.0, 1.0)], 1), ([(0.0, 1.0), (1.0, 2.0)], 1), ([(0.0, 1.0), (0.5, 2.0)], 2),
                 ([(0.0, 3.0), (1.0, 2.0), (1.5, 2.5), (2.6, 4.0)], 3)]
        for intervals, most in cases:
            with self.subTest(intervals=intervals):
                self.assertEqual(most_at_once(intervals), most)


def main():
    with tempfile.TemporaryDirectory(prefix="ssh_study_") as directory:
        os.chmod(directory, 0o700)
        sshd = Sshd(directory)
        try:
            try:
                sshd.start()
            except Unavailable as reason:
                print(f"ssh_study_test: skipped: {reason}", flush=True)
                return SKIP
            OverSsh.sshd = sshd
            program = unittest.main(exit=False)
            if not program.result.wasSuccessful():
                print(sshd.log_text(), file=sys.stderr)
            return 0 if program.result.wasSuccessful() else 1
        except Exception:
            print(sshd.log_text(), file=sys.stderr)
            raise
        finally:
            sshd.stop()


if __name__ == "__main__":
    sys.exit(main())
