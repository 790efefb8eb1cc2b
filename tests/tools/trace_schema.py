"""The trace files' schema (docs/trace.schema.json), checked with Debian's
python3-jsonschema, and a reader of their spans in exact whole units: shared
by the host's and the simulator's timeline tests."""
import decimal
import json
import os
import re
import sys

try:
    import jsonschema
except ImportError:  # the suite needs it: tools/install-packages test installs it
    sys.exit("the module jsonschema is missing (apt-get install python3-jsonschema)")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCHEMA = os.path.join(ROOT, "docs", "trace.schema.json")
HEADER = os.path.join(ROOT, "runtime", "zavi_timeline.h")


def schema_errors(trace):
    """Every place where trace breaks the schema, as "path: message"."""
    with open(SCHEMA) as f:
        schema = json.load(f)
    validator = jsonschema.validators.validator_for(schema)
    validator.check_schema(schema)
    return [f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in validator(schema).iter_errors(trace)]


def categories():
    """The categories as the writer lists them (runtime/zavi_timeline.h)."""
    with open(HEADER) as f:
        text = f.read()
    return re.findall(r'X\(k\w+, "([a-z]+)"\)', text[text.index("#define ZAVI_TIMELINE_CATEGORIES"):])


def load(path):
    """A trace with its times as exact decimals."""
    with open(path) as f:
        return json.load(f, parse_float=decimal.Decimal)


def units(value, decimals):
    """A time of the file in whole units of 10^-decimals microseconds."""
    return int(decimal.Decimal(value).scaleb(decimals))


class Span:
    def __init__(self, begin, end, decimals):
        self.tid, self.name, self.cat = begin["tid"], begin["name"], begin["cat"]
        self.start, self.end = units(begin["ts"], decimals), units(end["ts"], decimals)

    def __repr__(self):
        return f"{self.name}@{self.tid}[{self.start},{self.end}]"


def spans(trace, decimals):
    """Each track's spans (begin and end events paired by a stack, which must
    match by name), in the order their begins come; with the errors found."""
    result, errors, open_spans = [], [], {}
    for k, event in enumerate(trace["traceEvents"]):
        stack = open_spans.setdefault(event.get("tid"), [])
        if event["ph"] == "B":
            stack.append((len(result), event))
            result.append(None)
        elif event["ph"] == "E":
            if not stack or stack[-1][1]["name"] != event["name"]:
                errors.append(f"event {k} ends {event['name']} on track {event['tid']}, which is not the open span")
                continue
            at, begin = stack.pop()
            result[at] = Span(begin, event, decimals)
            if result[at].end < result[at].start:
                errors.append(f"event {k}: {result[at]} ends before it begins")
    errors += [f"track {tid}: {b['name']} at {b['ts']} never ends" for tid, s in open_spans.items() for _, b in s]
    return [s for s in result if s is not None], errors


def by_track(items):
    tracks = {}
    for item in items:
        tracks.setdefault(item["tid"] if isinstance(item, dict) else item.tid, []).append(item)
    return tracks


def order_errors(trace, decimals):
    """Times never go back on a track, in the file's order."""
    last, errors = {}, []
    for k, event in enumerate(trace["traceEvents"]):
        if event["ph"] == "M":
            continue
        t = units(event["ts"], decimals)
        if t < last.get(event["tid"], 0):
            errors.append(f"event {k} on track {event['tid']} goes back in time")
        last[event["tid"]] = t
    return errors


def nesting_errors(trace, decimals):
    """The file's spans pair up and nest, and carry no args (a viewer would
    make a frame of each set of args); within a time no span's end comes
    after a zero-length span's begin unless that span holds it."""
    found, errors = spans(trace, decimals)
    for k, event in enumerate(trace["traceEvents"]):
        if event["ph"] in ("B", "E", "X") and ("args" in event or event["ph"] == "X"):
            errors.append(f"event {k} ({event['ph']} {event['name']}) is no begin or end without args")
    for tid, track in by_track(found).items():
        held = []
        for s in track:
            while held and held[-1].end <= s.start:
                held.pop()
            if held and s.end > held[-1].end:
                errors.append(f"track {tid}: {s} ends after {held[-1]}, the span it begins in")
            held.append(s)
    return errors


def check_whole(test, trace, decimals):
    test.assertEqual(schema_errors(trace), [])
    test.assertEqual(order_errors(trace, decimals), [])
    test.assertEqual(nesting_errors(trace, decimals), [])
