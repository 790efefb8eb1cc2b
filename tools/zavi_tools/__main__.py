"""The package's commands for the shell scripts (tools/simulate, tools/run):

  python3 tools/zavi_tools size NAME
      lu's options of the named size (-n N -b B -p P)
  python3 tools/zavi_tools build [--packages KIND,...] PRESET:TARGET ...
      installs the Debian packages of the jobs named (tools/install-packages)
      and builds the targets, preset by preset (project.build)
  python3 tools/zavi_tools capture STDOUT STDERR COMMAND [ARG ...]
      runs the command, its stdout and stderr written as the tools write
      files (capture.py): the command list's lines of tools/characterize"""

import os
import sys

if not __package__:  # run as a folder: the package is its parent's
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from zavi_tools import capture, project  # noqa: E402
from zavi_tools.failure import Failure  # noqa: E402
from zavi_tools.sizes import SIZES  # noqa: E402

USAGE = ("usage: zavi_tools size NAME | zavi_tools build [--packages KIND,...] PRESET:TARGET ... | zavi_tools "
         "capture STDOUT STDERR COMMAND [ARG ...]")


def size(words):
    if len(words) != 1:
        raise Failure(USAGE)
    if words[0] not in SIZES:
        raise Failure(f"'{words[0]}' is no problem size (one of {', '.join(SIZES)})")
    print(" ".join(SIZES[words[0]].lu_args()))


def build(words):
    packages = []
    if words[:1] == ["--packages"] and len(words) > 1:
        packages, words = words[1].split(","), words[2:]
    targets = {}
    for word in words:
        preset, _, target = word.partition(":")
        if not preset or not target:
            raise Failure(f"'{word}' is no PRESET:TARGET")
        targets.setdefault(preset, []).append(target)
    if not targets:
        raise Failure(USAGE)
    project.build(targets, packages)


def main(argv):
    commands = {"size": size, "build": build, "capture": capture.main}
    try:
        if not argv or argv[0] not in commands:
            raise Failure(USAGE)
        return commands[argv[0]](argv[1:]) or 0
    except Failure as failure:
        sys.stderr.write(f"zavi_tools: {failure}\n")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
