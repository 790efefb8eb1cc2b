"""A tool's CSV, written whole or not at all (files.Output: beside its
target, renamed into place at the end, never through a link)."""

import csv

from .failure import Failure
from .files import Output


def write_csv(path, columns, rows, preamble=""):
    """The whole file or none: an interrupted study never leaves half a
    table, and a failed one leaves the old file as it was."""
    with Output(path, text=True) as out:
        out.file.write(preamble)
        writer = csv.DictWriter(out.file, fieldnames=columns, extrasaction="raise")
        writer.writeheader()
        for row in rows:
            if len(row) != len(columns):  # a key beyond them raises in the writer
                raise Failure(f"{path}: a row without {', '.join(c for c in columns if c not in row)}")
            writer.writerow(row)
