"""What ends a tool: a Failure's message goes to stderr and the tool ends
with status 1 (a report that cannot be read, a run that cannot go on)."""

import sys


class Failure(Exception):
    """A report that cannot be read, or a run that cannot go on."""


def run_main(prog, main, argv):
    """main(argv)'s status, or a Failure's message on stderr and status 1."""
    try:
        return main(argv)
    except Failure as failure:
        sys.stderr.write(f"{prog}: {failure}\n")
        return 1
