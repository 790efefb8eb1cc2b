"""zavi-sim's CSV (docs/simulator.md names its columns and the keys of its
description), read by its header into rows with names, and the outputs of
one finished simulation: its CSV, lu's report and zavi-sim's summary, each
a regular file of at most files.RESULT_BYTES."""

import csv
import io

from .failure import Failure
from .files import RESULT_BYTES, read_text
from .lu_report import parse_report


class Run:
    """The outputs of one finished simulation: BASE.csv (zavi-sim's figures),
    BASE.out (lu's report) and BASE.err (zavi-sim's summary)."""

    def __init__(self, base):
        self.base = base
        self._rows = None
        self._description = None

    def _read(self):
        if self._rows is None:
            self._description, self._rows = read_sim_csv_whole(self.base + ".csv")

    @property
    def rows(self):
        self._read()
        return self._rows

    @property
    def description(self):
        """{key: value} of the run's description (docs/simulator.md names
        the keys), as zavi-sim wrote it."""
        self._read()
        return self._description

    def described_number(self, key):
        """A number of the run's description; its absence is an error here."""
        text = self.description.get(key)
        if text is None or not text.isdigit():
            raise Failure(f"{self.base}.csv: no number {key} in the run's description")
        return int(text)

    def totals(self):
        """The row of all processes (process "all", kind "process")."""
        for row in self.rows:
            if row["process"] == "all" and row["kind"] == "process":
                return row
        raise Failure(f"{self.base}.csv has no row for all processes")

    def phase_sums(self, phases, columns):
        """{column: sum over the rows of kind phase named in phases}."""
        sums = dict.fromkeys(columns, 0)
        for row in self.rows:
            if row["kind"] == "phase" and row["name"] in phases:
                for column in columns:
                    sums[column] += int(row[column])
        return sums

    def report(self):
        try:
            return parse_report(read_text(self.base + ".out", RESULT_BYTES, "a report of lu", errors="replace"))
        except OSError as error:
            raise Failure(f"{self.base}.out: a finished simulation left no report of lu ({error.strerror})")


def read_sim_csv(path, required=("process", "kind", "name")):
    """zavi-sim's --csv file as a list of dicts keyed by its header; columns
    it lacks are an error here, not a KeyError later."""
    return read_sim_csv_whole(path, required)[1]


def read_sim_csv_whole(path, required=("process", "kind", "name")):
    """zavi-sim's --csv file: the run's description, {key: value} from the
    lines "# KEY: VALUE" before the header (none in a file of an older
    zavi-sim), and the rows as read_sim_csv gives them."""
    try:
        text = read_text(path, RESULT_BYTES, "a simulation's CSV", errors="replace")
        lines = io.StringIO(text, newline="").readlines()
    except OSError as error:
        raise Failure(f"{path}: a finished simulation left no CSV ({error.strerror})")
    description = {}
    start = 0
    while start < len(lines) and lines[start].startswith("# "):
        key, _, value = lines[start][2:].rstrip("\r\n").partition(": ")
        description[key] = value
        start += 1
    reader = csv.DictReader(lines[start:])
    missing = [c for c in required if c not in (reader.fieldnames or [])]
    if missing:
        raise Failure(f"{path}: no column {', '.join(missing)} in its header")
    return description, list(reader)
