"""The named problem sizes: tiny, small, medium, large and main, each an
order n, a block order B and a default process count P, from which
tools/simulate --size and every study's defaults derive."""

import argparse
from dataclasses import dataclass


@dataclass(frozen=True)
class Size:
    name: str
    n: int
    b: int
    p: int
    note: str

    def lu_args(self):
        return ["-n", str(self.n), "-b", str(self.b), "-p", str(self.p)]


# Instructions and simulated time of each on the default machine are in
# docs/simulator.md; the steps are about 4 to 40 times the work.
SIZES = {s.name: s for s in (
    Size("tiny", 64, 8, 4, "the tests' size: a tenth of a second"),
    Size("small", 128, 16, 16, "lu's default order"),
    Size("medium", 256, 16, 16, "the studies' default"),
    Size("large", 512, 16, 16, "seconds a simulation"),
    Size("main", 2048, 96, 15, "the main job (tools/run): minutes a simulation"),
)}


def size_named(text):
    """argparse's type of --size."""
    if text not in SIZES:
        raise argparse.ArgumentTypeError(f"'{text}' is no problem size (one of {', '.join(SIZES)})")
    return SIZES[text]
