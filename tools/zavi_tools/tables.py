"""A tool's CSV, written whole or not at all."""

import csv
import os

from .failure import Failure


def write_csv(path, columns, rows, preamble=""):
    """The whole file or none: written to a temporary name, renamed at the
    end, so that an interrupted study never leaves half a table."""
    temporary = path + ".part"
    try:
        with open(temporary, "w", newline="") as f:
            f.write(preamble)
            writer = csv.DictWriter(f, fieldnames=columns, extrasaction="raise")
            writer.writeheader()
            for row in rows:
                if len(row) != len(columns):  # a key beyond them raises in the writer
                    raise Failure(f"{path}: a row without {', '.join(c for c in columns if c not in row)}")
                writer.writerow(row)
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)
