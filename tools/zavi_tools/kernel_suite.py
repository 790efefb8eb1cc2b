"""kernel-bench's cases measured on the host and predicted by a machine
model: its output read, a sitting of native rounds (the best of each
case, the host's speed at the sitting's start and end), one simulated run
of its image, and the two joined case by case. bench/kernels and
tools/characterize work through these four calls alone.

A selection of cases (`cases`) is None (every case), a POSIX extended
regular expression as kernel-bench's -c takes it, or an iterable of case
names (exactly those)."""

import math
import os
import re
import subprocess
from dataclasses import dataclass

from . import project
from .failure import Failure

REFERENCE = "reference/chain"
# Runs of the reference at each end of a sitting, the best kept.
REFERENCE_RUNS = 3
# How far the reference may move in a sitting before it is remarked upon.
MOVED_LIMIT = 0.10

_HEAD = re.compile(r"kernel-bench: (\d+) cases")
_LINE = re.compile(r"([a-z0-9][a-z0-9/-]*): (\d+) ns for (\d+) calls: (\d+\.\d{3}) ns a call")
_KERNEL = re.compile(r"([a-z0-9]+)/b(\d+)/ld(\d+)/([a-z]+)")


def parse(text):
    """{case name: ns a call} of kernel-bench's output, in its order; a
    ValueError for anything else (no first line, a line of another shape,
    a case twice, fewer or more lines than the first one counts)."""
    lines = text.splitlines()
    head = _HEAD.fullmatch(lines[0]) if lines else None
    if not head:
        raise ValueError("kernel-bench's output does not start with 'kernel-bench: N cases'")
    out = {}
    for number, line in enumerate(lines[1:], 2):
        match = _LINE.fullmatch(line)
        if not match:
            raise ValueError(f"line {number} of kernel-bench's output is not a case's figures: {line[:200]!r}")
        if int(match.group(3)) < 1:
            raise ValueError(f"line {number} of kernel-bench's output counts no calls")
        if match.group(1) in out:
            raise ValueError(f"kernel-bench's output has the case {match.group(1)} twice")
        out[match.group(1)] = float(match.group(4))
    if len(out) != int(head.group(1)):
        raise ValueError(f"kernel-bench's output announces {head.group(1)} cases and has {len(out)}")
    return out


def _pattern(cases):
    """kernel-bench's -c of a selection (None: no -c)."""
    if cases is None or isinstance(cases, str):
        return cases
    names = list(cases)
    for name in names:
        if not re.fullmatch(r"[a-z0-9/-]+", name):
            raise ValueError(f"{name!r} is not a case's name")
    # An expression that matches nothing when no name is given.
    return "^(" + "|".join(names) + ")$" if names else "^$"


def _selection(cases, scale):
    pattern = _pattern(cases)
    return (["-c", pattern] if pattern is not None else []) + ["-s", repr(float(scale))]


def _run(command):
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=7200)
    except OSError as error:
        raise Failure(f"{command[0]} cannot be run: {error.strerror}")
    except subprocess.TimeoutExpired:
        raise Failure(f"{' '.join(command)} did not end within two hours")
    if done.returncode != 0:
        raise Failure(f"{' '.join(command)} failed with status {done.returncode}:\n{done.stderr[-3000:]}")
    try:
        return parse(done.stdout)
    except ValueError as error:
        raise Failure(f"{' '.join(command)}: {error}")


@dataclass
class NativeSitting:
    """The best ns a call of each case over the rounds; the reference's ns
    a call at the sitting's start and end (each the best of a few runs);
    how far it moved, |end / start - 1|, and a sentence saying so when that
    is more than 10 % (else empty)."""
    best: dict
    reference_start: float
    reference_end: float
    moved: float
    moved_note: str


def moved_note(start, end):
    """(moved, note) of the reference's figures at a sitting's two ends."""
    moved = abs(end / start - 1.0) if start > 0 else math.inf
    if moved <= MOVED_LIMIT:
        return moved, ""
    return moved, (f"The sitting moved by {moved * 100:.1f} %: the reference chain took {start:.3f} ns a call at "
                   f"its start and {end:.3f} ns at its end, so the host's speed changed while it was measured.")


def measure_native(binary, rounds, cases=None, scale=1.0, pin=None, log=print):
    """A sitting on the host: the reference REFERENCE_RUNS times, `rounds`
    rounds (each one run of kernel-bench over every case selected, so that
    a slow spell falls on all of them alike), the reference again. pin: a
    processor's number, every run under `taskset -c pin`. log gets a line
    of progress after each step."""
    if rounds < 1:
        raise ValueError("a sitting needs at least one round")
    prefix = ([] if pin is None else ["taskset", "-c", str(pin)]) + [binary]

    def reference(where):
        runs = [_run(prefix + _selection([REFERENCE], 1.0))[REFERENCE] for _ in range(REFERENCE_RUNS)]
        log(f"kernel-bench: the reference at the sitting's {where}: {min(runs):.3f} ns a call "
            f"(best of {REFERENCE_RUNS})")
        return min(runs)

    start = reference("start")
    best = {}
    for r in range(rounds):
        for name, ns in _run(prefix + _selection(cases, scale)).items():
            best[name] = min(ns, best.get(name, math.inf))
        log(f"kernel-bench: native round {r + 1} of {rounds}")
    end = reference("end")
    moved, note = moved_note(start, end)
    return NativeSitting(best, start, end, moved, note)


def simulate(sim, image, machine, cases=None, scale=0.01, extra_args=()):
    """{case name: ns a call} of one run of the image under zavi-sim on
    the machine (a shipped machine's name or a file's path), extra_args
    going to zavi-sim before the image: the simulated processor's
    nanoseconds."""
    return _run([sim, "--machine", project.machine_path(machine), *extra_args, image, *_selection(cases, scale)])


def split(name):
    """(kernel, b, ld, mode) of a case's name: a kernel case's four parts
    (b and ld whole numbers); a pattern's first part as its kernel, its
    last as its mode, and None for b and ld."""
    match = _KERNEL.fullmatch(name)
    if match and match.group(1) in project.KERNELS:
        return match.group(1), int(match.group(2)), int(match.group(3)), match.group(4)
    parts = name.split("/")
    return parts[0], None, None, parts[-1] if len(parts) > 1 else None


def join(measured, predicted):
    """A row per case of either ({case, kernel, b, ld, mode, measured_ns,
    predicted_ns, error_percent}), measured's order first, then the cases
    only predicted; error_percent is (predicted / measured - 1) * 100, None
    (as a figure that is not there) where either is missing or measured is
    not above 0."""
    rows = []
    for name in list(measured) + [n for n in predicted if n not in measured]:
        kernel, b, ld, mode = split(name)
        host, model = measured.get(name), predicted.get(name)
        error = (model / host - 1.0) * 100.0 if host and host > 0 and model is not None else None
        rows.append({"case": name, "kernel": kernel, "b": b, "ld": ld, "mode": mode, "measured_ns": host,
                     "predicted_ns": model, "error_percent": error})
    return rows


COLUMNS = ("case", "kernel", "b", "ld", "mode", "measured_ns", "predicted_ns", "error_percent")


def default_binaries():
    """Where the presets build kernel-bench, zavi-sim and the image."""
    return (os.path.join(project.build_dir("default"), "kernel-bench"), project.SIM,
            os.path.join(project.IMAGES, "kernel-bench-sim"))
