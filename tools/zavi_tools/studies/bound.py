"""The bound study (minutes, so not among the default studies): the
simulated speedup of the main job's problem beside the host's, what the
schedule alone loses at the host's main size."""

from ..options import positive_int, positive_list
from ..simulations import Simulation
from .common import size_of
from .speedup import speedup_table

NAME = "bound"
SIZE = "main"
DEFAULT = False
HOST = True
SUMMARY = """(not among the default studies: minutes) the simulated
speedup of the main job's problem, -n 2048 -b 96, for P = 1,
4, 8 and 15 on the default machine, beside the host's: what
the schedule alone loses at the host's main size"""


def add_options(parser):
    parser.add_argument("--bound-n", type=positive_int, help="bound: matrix order (the size's n: 2048)")
    parser.add_argument("--bound-b", type=positive_int, help="bound: block order (the size's B: 96)")
    parser.add_argument("--bound-p", type=positive_list, default=[1, 4, 8, 15], help="bound: process counts (1,4,8,15)")


def derive(args, parser):
    size = size_of(args, SIZE)
    args.bound_n, args.bound_b = args.bound_n or size.n, args.bound_b or size.b


def simulations(args):
    return [Simulation(f"bound_sim_p{p}", [], args.bound_n, args.bound_b, p, ["-s"]) for p in args.bound_p]


def table(args, runs):
    return speedup_table(args, runs, NAME, args.bound_n, args.bound_b, args.bound_p,
                         [("sim", "simulated, the default machine")],
                         f"The schedule's bound: lu -n {args.bound_n} -b {args.bound_b}, simulated and host")
