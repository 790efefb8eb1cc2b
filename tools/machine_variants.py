"""A machine file with one of its mechanisms turned off, for the validation
study's ablations: the file's own text with the lines of that one key
removed or its value replaced, so the variant keeps every other value and
its comment, and is checked by reading it back: it must parse to the
original with exactly that change, or it is refused.

  core               [core] removed: one instruction a cycle, blocking
  dies               [l3] dies removed (and cross-die-cycles, which only
                     dies use): one L3 shared by all processors
  line-contention    line-contention = false
  prefetch           prefetch = "none" in every level that names one
  bandwidth-sharing  bandwidth-sharing = "first-come"

A mechanism the file does not turn on (its key absent, or set to the
value that turns it off) gives no variant: the machine would be the same
one, and variant() says so with None."""

import copy
import os
import re
import tomllib
from dataclasses import dataclass
from typing import Callable

LEVELS = ("l1", "l2", "l3")


class Refused(Exception):
    """A machine file that cannot be edited by its lines (a dotted key, an
    inline table), or that does not parse."""


@dataclass(frozen=True)
class Ablation:
    name: str          # the variant's suffix: host-no-NAME.toml
    title: str         # what is turned off, for the tables and pictures
    edit: Callable     # (machine dict) -> [(table or None, key, new value or REMOVE)], empty: nothing to turn off


REMOVE = object()


def _core(machine):
    return [(None, "core", REMOVE)] if "core" in machine else []


def _dies(machine):
    if "dies" not in machine.get("l3", {}):
        return []
    return [("l3", "dies", REMOVE)] + ([(None, "cross-die-cycles", REMOVE)] if "cross-die-cycles" in machine else [])


def _contention(machine):
    return [(None, "line-contention", False)] if machine.get("line-contention", False) is not False else []


def _prefetch(machine):
    return [(level, "prefetch", "none") for level in LEVELS
            if machine.get(level, {}).get("prefetch", "none") != "none"]


def _sharing(machine):
    value = machine.get("bandwidth-sharing", "first-come")
    return [(None, "bandwidth-sharing", "first-come")] if value != "first-come" else []


ABLATIONS = (
    Ablation("core", "the core ([core] removed)", _core),
    Ablation("dies", "dies ([l3] dies removed)", _dies),
    Ablation("line-contention", "contended lines (line-contention = false)", _contention),
    Ablation("prefetch", 'prefetchers (prefetch = "none")', _prefetch),
    Ablation("bandwidth-sharing", 'fair bandwidth (bandwidth-sharing = "first-come")', _sharing),
)


def applied(machine, edits):
    """The machine's dict with the edits made: what the variant must read as."""
    result = copy.deepcopy(machine)
    for table, key, value in edits:
        where = result if table is None else result[table]
        if value is REMOVE:
            del where[key]
        else:
            where[key] = value
    return result


# A table header at the line's start (an array's rows inside a value are
# indented, and any slip is caught by reading the variant back).
HEADER = re.compile(r"^\[\s*([A-Za-z][A-Za-z0-9_-]*)\s*\]\s*(#.*)?$")


def _tables(lines):
    """{table name or None: (first line, end line)} of the file's plain
    table headers; the top level runs to the first header."""
    spans, name, start = {}, None, 0
    for i, line in enumerate(lines):
        match = HEADER.match(line)
        if match:
            spans[name] = (start, i)
            name, start = match.group(1), i
    spans[name] = (start, len(lines))
    return spans


def _statement(lines, start, end, key):
    """(first, past) lines of KEY's statement between start and end: from
    its line to where its value parses whole (an array may span lines)."""
    pattern = re.compile(rf"^\s*{re.escape(key)}\s*=")
    for i in range(start, end):
        if pattern.match(lines[i]):
            for past in range(i + 1, end + 1):
                try:
                    tomllib.loads("".join(lines[i:past]))
                    return i, past
                except tomllib.TOMLDecodeError:
                    continue
    raise Refused(f"no line of its own sets {key}")


def _toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return '"' + value + '"'


def variant(text, ablation, source="the machine file"):
    """The variant's text with ABLATION's mechanism turned off, or None when
    the file does not turn it on (the same machine)."""
    try:
        machine = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise Refused(f"{source}: {error}")
    edits = ablation.edit(machine)
    if not edits:
        return None
    lines = text.splitlines(keepends=True)
    if lines and not lines[-1].endswith("\n"):
        lines[-1] += "\n"
    cuts = []  # (first, past, replacement lines)
    for table, key, value in edits:
        spans = _tables(lines)
        if value is REMOVE and table is None and isinstance(machine.get(key), dict):
            if key not in spans:
                raise Refused(f"{source}: [{key}] is not a table of its own lines")
            first, past = spans[key]
            # The comments and blank lines before the next header are its own.
            while past > first + 1 and (not lines[past - 1].strip() or lines[past - 1].lstrip().startswith("#")):
                past -= 1
            cuts.append((first, past, []))
            continue
        if table not in spans:
            raise Refused(f"{source}: [{table}] is not a table of its own lines")
        try:
            first, past = _statement(lines, *spans[table], key)
        except Refused as error:
            raise Refused(f"{source}: {error}{'' if table is None else f' in [{table}]'}")
        replacement = [] if value is REMOVE else [f"{key} = {_toml_value(value)}  # turned off for the ablation\n"]
        cuts.append((first, past, replacement))
    for first, past, replacement in sorted(cuts, reverse=True):
        lines[first:past] = replacement
    names = ", ".join(f"[{k}]" if t is None and isinstance(machine.get(k), dict)
                      else f"{'' if t is None else f'[{t}] '}{k}" for t, k, _ in edits)
    result = (f"# {os.path.basename(source)} without {ablation.title}, its only change: {names}\n"
              + "".join(lines))
    try:
        back = tomllib.loads(result)
    except tomllib.TOMLDecodeError as error:
        raise Refused(f"{source}: the variant without {ablation.name} does not parse ({error})")
    if back != applied(machine, edits):
        raise Refused(f"{source}: the variant without {ablation.name} reads as another change than {names}")
    return result


def write_variants(source, folder, stem="host"):
    """[(ablation, path or None)] for every ablation, the variants written
    into FOLDER as STEM-no-NAME.toml; None: the same machine as SOURCE."""
    with open(source) as f:
        text = f.read()
    os.makedirs(folder, exist_ok=True)
    written = []
    for ablation in ABLATIONS:
        body = variant(text, ablation, source)
        path = os.path.join(folder, f"{stem}-no-{ablation.name}.toml")
        if body is None:
            if os.path.exists(path):
                os.remove(path)  # an earlier file's variant: not this machine's
            path = None
        else:
            with open(path, "w") as f:
                f.write(body)
        written.append((ablation, path))
    return written
