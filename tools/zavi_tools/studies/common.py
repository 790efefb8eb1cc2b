"""What several studies share: the kernels' phases and the cache columns
they sum, the option of one cache, rates per thousand flops, the L1's
misses by kind, the shipped machines by path, and the options that more
than one study reads."""

from .. import project
from ..options import positive_int, size_text
from ..simulations import Simulation
from ..sizes import SIZES

# The kernels' phases: what the block order governs, without the barrier's
# spinning reads, which hit and would dilute the rate.
KERNEL_PHASES = project.KERNELS
CACHE_COLUMNS = ("references", "misses", "cold", "coherence", "capacity", "transfers", "remote")
# The L1's misses by kind: cold + capacity + true_sharing + false_sharing
# is its misses (coherence is the two sharing kinds).
KINDS = ("cold", "capacity", "true_sharing", "false_sharing")
KIND_TITLES = {"cold": "cold", "capacity": "capacity/conflict", "true_sharing": "true sharing",
               "false_sharing": "false sharing"}


def add_shared_options(parser):
    """The options that more than one study reads, added once."""
    parser.add_argument("--line", type=positive_int, default=64, help="cache line in bytes (default 64)")
    parser.add_argument("--ways", type=positive_int, default=8, help="ways of every cache (default 8)")
    parser.add_argument("--host-reps", type=positive_int, default=3,
                        help="speedup, bound and machines: host repetitions (3)")


def size_of(args, name):
    """The named size a study derives its defaults from: --size, or its own."""
    return args.size or SIZES[name]


def cache_option(args, bytes_):
    return ["--cache", f"{size_text(bytes_)}:{args.line}:{max(min(args.ways, bytes_ // args.line), 1)}"]


def on_machine(name, machine, n, b, p, sim_options=(), lu_extra=()):
    """A simulation on a shipped machine, passed to zavi-sim by its path."""
    return Simulation(name, ["--machine", project.machine_file(machine), *sim_options], n, b, p, list(lu_extra))


def rate(part, whole):
    return f"{100.0 * int(part) / max(int(whole), 1):.4f}"


def kflops(n):
    return 2.0 / 3.0 * n ** 3 / 1000.0


def per_kflop(count, n):
    return f"{int(count) / kflops(n):.4f}"
