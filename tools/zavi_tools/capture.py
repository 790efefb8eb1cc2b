"""A command whose stdout and stderr go to files written as the tools write
theirs (files.Output): each into a temporary file beside its target,
renamed into place when the command has ended, whatever its status; a
target that is a link, or anything but a regular file, is refused before
the command starts. The command list's lines run each simulation so:

  python3 tools/zavi_tools capture STDOUT STDERR COMMAND [ARG ...]

Its status is the command's, 128 + N for one killed by signal N (as a
shell reports it); a command that cannot start is said in STDERR, with
status 127 (or 126 where it may not be run), as a shell does. Interrupted
(SIGINT, SIGTERM), it stops the command and leaves the targets as they
were."""

import signal
import subprocess

from .failure import Failure
from .files import Output


def _stop(signum, _frame):
    raise SystemExit(128 + signum)


def run(stdout, stderr, command):
    """The command's status, its outputs in place."""
    signal.signal(signal.SIGTERM, _stop)
    with Output(stdout) as out, Output(stderr) as err:
        try:
            # subprocess.call kills the command when the wait is interrupted.
            status = subprocess.call(command, stdout=out.file, stderr=err.file)
        except OSError as error:
            err.file.write(f"{command[0]}: {error.strerror}\n".encode())
            return 126 if isinstance(error, PermissionError) else 127
    return 128 - status if status < 0 else status


def main(words):
    """The package's command: capture STDOUT STDERR COMMAND [ARG ...]."""
    if len(words) < 3:
        raise Failure("usage: zavi_tools capture STDOUT STDERR COMMAND [ARG ...]")
    return run(words[0], words[1], words[2:])
