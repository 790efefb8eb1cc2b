"""One simulation of a study: its name, zavi-sim's options and lu's, its
shell line for the command list, and how long it takes, roughly, so that
the list runs longest first."""

import os
import shlex
from dataclasses import dataclass, field

from .project import TOOLS

# Seconds of a simulation on a machine against the same one without a cache
# (lu-sim -n 256 -b 16 at P = 1 and 16, on this host beside other work,
# 2027-01): what the estimate multiplies by. A machine file of another name
# counts as the host machine, the costliest; --cache is one level of cache.
MACHINE_COST = {"ideal": 1.0, "l1-only": 1.6, "smp-bus": 1.6, "host": 2.0}
CACHE_COST = 1.5


@dataclass
class Simulation:
    name: str
    sim_options: list
    n: int
    b: int
    p: int
    lu_extra: list = field(default_factory=list)

    def lu_args(self):
        return ["-n", str(self.n), "-p", str(self.p), "-b", str(self.b), *self.lu_extra]

    def machine_cost(self):
        if "--machine" in self.sim_options:
            machine = self.sim_options[self.sim_options.index("--machine") + 1]
            return MACHINE_COST.get(os.path.splitext(os.path.basename(machine))[0], MACHINE_COST["host"])
        return CACHE_COST if "--cache" in self.sim_options else 1.0

    def estimate(self):
        """Seconds alone on this machine, roughly, for the order of the list
        (within a factor of two from n = 64 to 2048, B = 8 to 96 and P = 1 to
        64). The kernels execute about 3 instructions per flop (2/3 n^3) and
        the test problem about 110 per element, simulated at about 63 M/s
        without a cache (-n 256 and 512 at P = 1, 2027-01); the barrier's
        spinning executes about 11.5 instructions per flop for every 16 / n
        of (P - 1), more with larger blocks (fewer of them to share out), and
        is fast-forwarded, about 2.5 G/s (-n 256 at P = 16 and 64)."""
        flops = 2.0 / 3.0 * self.n ** 3
        spinning = 11.5 * flops * (self.p - 1) * 16 / self.n * (self.b / 16) ** 0.4
        seconds = (3.0 * flops + 110.0 * self.n ** 2) / 63e6 + spinning / 2.5e9
        return seconds * self.machine_cost()


def order_longest_first(simulations):
    """So that no long simulation starts last and leaves the other cores idle
    at the end; ties keep the studies' order."""
    return sorted(simulations, key=lambda s: -s.estimate())


def outputs(base, trace=False):
    """The files a simulation writes: zavi-sim's CSV (and its trace), lu's
    report (stdout) and zavi-sim's summary (stderr)."""
    return [base + ".csv", *([base + ".json"] if trace else []), base + ".out", base + ".err"]


# The command list's lines run each simulation through the package's
# capture, which writes its stdout and stderr as the tools write files
# (python3 as the tools' own first lines find it, here or on a login elsewhere).
CAPTURE = ["python3", os.path.join(TOOLS, "zavi_tools"), "capture"]


def _words(sim, image, simulation, base, trace):
    return [sim, *simulation.sim_options, "--csv", base + ".csv", *(["--trace", base + ".json"] if trace else []),
            image, *simulation.lu_args()]


def command_line(sim, image, simulation, base, trace=False):
    """One simulation's line of the command list; with trace, its timeline
    kept beside its CSV (BASE.json)."""
    words = [*CAPTURE, base + ".out", base + ".err", *_words(sim, image, simulation, base, trace)]
    return " ".join(shlex.quote(w) for w in words)


def shown_line(sim, image, simulation, base, trace=False):
    """The same as a person reads it: the simulation's command, its stdout
    and stderr as a shell's redirections."""
    words = _words(sim, image, simulation, base, trace)
    return " ".join(shlex.quote(w) for w in words) + f" > {shlex.quote(base + '.out')} 2> {shlex.quote(base + '.err')}"
