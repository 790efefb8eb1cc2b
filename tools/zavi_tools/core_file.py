"""A machine file with its [core] figures replaced: the base file's text
kept whole (its comments say why each value is there), each key's line in
[core] given the new value, a key the table lacks added at its end, a
table the file lacks added at the file's end, and a comment on top that
says where the figures came from. zavi-sim's files include no other, so a
derived machine is a full copy; the copy is read back with a TOML reader
and must hold the base's values with exactly the new ones changed."""

import re
import tomllib

from .failure import Failure

TABLE = re.compile(r"^\s*\[\s*([A-Za-z0-9_.\"-]+)\s*\]\s*(#.*)?$")


def value_text(value):
    """A figure as the keys take it: a whole number bare, else to a thousandth."""
    if float(value).is_integer():
        return str(int(value))
    return f"{value:.3f}".rstrip("0").rstrip(".")


def with_core(base_text, values, comment=""):
    """base_text with [core]'s keys set to values {key: number}; comment's
    lines come first, each as a TOML comment."""
    lines = base_text.splitlines()
    start = next((i for i, line in enumerate(lines) if (m := TABLE.match(line)) and m.group(1) == "core"), None)
    if start is None:
        lines += ["", "[core]"]
        start = len(lines) - 1
    end = next((i for i in range(start + 1, len(lines)) if TABLE.match(lines[i])), len(lines))
    last = start
    for i in range(start + 1, end):
        if re.match(r"^\s*[A-Za-z0-9_-]+\s*=", lines[i]):
            last = i
    added = []
    for key, value in values.items():
        pattern = re.compile(rf"^(\s*{re.escape(key)}\s*=\s*)[^#]*?(\s*#.*)?$")
        found = [i for i in range(start + 1, end) if pattern.match(lines[i])]
        if found:
            lines[found[0]] = pattern.sub(lambda m: m.group(1) + value_text(value) + (m.group(2) or ""),
                                          lines[found[0]])
        else:
            added.append(f"{key} = {value_text(value)}")
    lines[last + 1:last + 1] = added
    head = [("# " + line).rstrip() for line in comment.splitlines()]
    text = "\n".join(head + lines) + "\n"
    _check(base_text, text, values)
    return text


def core_of(text):
    """The [core] table of a machine file's text ({} without one)."""
    return tomllib.loads(text).get("core", {})


def _check(base_text, text, values):
    try:
        base, derived = tomllib.loads(base_text), tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise Failure(f"the machine file with the fitted core is no TOML file: {error}")
    base.setdefault("core", {}).update(values)
    if derived != base:
        raise Failure("the machine file with the fitted core holds other values than the base file's with "
                      f"[core] {', '.join(f'{k} = {value_text(v)}' for k, v in values.items())}")
