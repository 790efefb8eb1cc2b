"""Reads lu's report: the statistics rows of the processes and the two totals
of the timing block, with a wrap of the clock's 2048-second window undone in
every column. Shared by tools/scaling, the studies and bench/run."""

import re

from .failure import Failure

PHASES = ("total", "diagonal", "perimeter", "interior", "barrier")
ROW = re.compile(r"^ +(\d+|Avg|Min|Max)((?: +-?\d+){5})$")
TIMING = re.compile(r"^Total time (with|without) initialization +: +(-?\d+)$")

# The clock reads microseconds within a window of 2048 s.
WINDOW = 2048 * 1000000
# A phase time is an unsigned 32-bit difference of two readings: across a
# wrap of the window it comes out this much too large.
WRAP_EXCESS = 2 ** 32 - WINDOW


def unwrap_phase(value):
    """A phase time with a wrap of the window undone. A run lasts less than
    one window, so a time at least WRAP_EXCESS long took its excess from a
    wrap, once."""
    return value - WRAP_EXCESS if value >= WRAP_EXCESS else value


def unwrap_total(value):
    """A total of the timing block: a signed 32-bit difference, negative
    when the window wrapped during the run."""
    return value + WINDOW if value < 0 else value


def parse_report(text):
    """{"procs": [{proc, total, diagonal, perimeter, interior, barrier}],
    "with_init": us, "without_init": us}: the rows of the processes (not
    Avg, Min and Max) and the two totals."""
    report = {"procs": [], "with_init": None, "without_init": None}
    in_statistics = False
    for line in text.splitlines():
        if "PROCESS STATISTICS" in line:
            in_statistics = True
            continue
        if "TIMING INFORMATION" in line:
            in_statistics = False
            continue
        timing = TIMING.match(line)
        if timing:
            key = "with_init" if timing.group(1) == "with" else "without_init"
            report[key] = unwrap_total(int(timing.group(2)))
            continue
        row = ROW.match(line) if in_statistics else None
        if row and row.group(1).isdigit():
            values = [unwrap_phase(float(v)) for v in row.group(2).split()]
            report["procs"].append(dict(proc=int(row.group(1)), **dict(zip(PHASES, values))))
    if not report["procs"] or report["without_init"] is None:
        raise Failure("the report of lu has no statistics or timing block:\n" + text)
    return report
