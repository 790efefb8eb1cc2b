"""The communication study: coherence misses and transfers per thousand
floating-point operations against the process count, for each matrix
order, with caches large enough that capacity misses vanish; beside them
the kernels' remote misses that the schedule alone predicts."""

from ..gnuplot import Axis, Curve, DataFile, Picture, Plot
from ..options import byte_size, positive_int, positive_list, size_text
from ..schedule import block_owner
from ..simulations import Simulation
from . import Table
from .common import CACHE_COLUMNS, KERNEL_PHASES, cache_option, per_kflop, size_of

NAME = "communication"
SIZE = "medium"
DEFAULT = True
HOST = False
SUMMARY = """coherence misses and transfers per thousand floating-point
operations against the process count, for each matrix order,
with caches large enough that capacity misses vanish"""


def add_options(parser):
    parser.add_argument("--comm-n", type=positive_list, help="communication: matrix orders (n/2 and n: 128,256)")
    parser.add_argument("--comm-p", type=positive_list, default=[1, 2, 4, 8, 16, 32],
                        help="communication: process counts (1,2,4,...,32)")
    parser.add_argument("--comm-b", type=positive_int, help="communication: block order (the size's B: 16)")
    parser.add_argument("--comm-cache", type=byte_size,
                        help="communication: the cache of every processor, large enough that capacity misses "
                             "vanish (twice the largest matrix: 1M); a larger one costs time, not misses")


def derive(args, parser):
    size = size_of(args, SIZE)
    args.comm_n = args.comm_n or sorted({max(size.n // 2, 1), size.n})
    args.comm_b = args.comm_b or size.b
    args.comm_cache = args.comm_cache or 1 << (2 * 8 * max(args.comm_n) ** 2 - 1).bit_length()


def expected_remote(n, b, p, line):
    """The schedule's own count of the kernels' remote misses with caches
    that lose nothing: in each step every process other than a block's
    owner that reads the block misses once on each of its lines. The
    diagonal block is read by the owners of the step's perimeter blocks,
    block (I, K) by the owners of (I, J) and block (K, J) by the owners of
    (I, J), I and J beyond K."""
    blocks = -(-n // b)

    def owner(i, j):
        return block_owner(i, j, p)

    def lines(i, j):
        height, width = min(b, n - i * b), min(b, n - j * b)
        return width * -(-height * 8 // line)

    total = 0
    for k in range(blocks):
        beyond = range(k + 1, blocks)
        diagonal = ({owner(i, k) for i in beyond} | {owner(k, j) for j in beyond}) - {owner(k, k)}
        total += len(diagonal) * lines(k, k)
        for i in beyond:
            total += len({owner(i, j) for j in beyond} - {owner(i, k)}) * lines(i, k)
        for j in beyond:
            total += len({owner(i, j) for i in beyond} - {owner(k, j)}) * lines(k, j)
    return total


def simulations(args):
    return [Simulation(f"comm_n{n}_p{p}", cache_option(args, args.comm_cache), n, args.comm_b, p)
            for n in args.comm_n for p in args.comm_p]


COLUMNS = ["n", "P", "B", "references", "misses", "capacity", "coherence", "transfers", "remote",
           "kernel_coherence", "kernel_transfers", "kernel_remote", "coherence_per_kflop", "transfers_per_kflop",
           "kernel_coherence_per_kflop", "kernel_transfers_per_kflop", "kernel_remote_per_kflop",
           "schedule_remote", "schedule_remote_per_kflop"]


def table(args, runs):
    rows = []
    for n in args.comm_n:
        def per(count):
            return per_kflop(count, n)
        for p in args.comm_p:
            run = runs[f"comm_n{n}_p{p}"]
            t, k = run.totals(), run.phase_sums(KERNEL_PHASES, CACHE_COLUMNS)
            predicted = expected_remote(n, args.comm_b, p, args.line)
            rows.append(dict(n=n, P=p, B=args.comm_b, **{c: t[c] for c in COLUMNS[3:9]},
                             kernel_coherence=k["coherence"], kernel_transfers=k["transfers"],
                             kernel_remote=k["remote"], coherence_per_kflop=per(t["coherence"]),
                             transfers_per_kflop=per(t["transfers"]), kernel_coherence_per_kflop=per(k["coherence"]),
                             kernel_transfers_per_kflop=per(k["transfers"]), kernel_remote_per_kflop=per(k["remote"]),
                             schedule_remote=predicted, schedule_remote_per_kflop=per(predicted)))
    return Table(COLUMNS, rows, [picture(args, rows)])


def picture(args, rows):
    data = DataFile(NAME + ".dat")
    orders = [data.add(f"n = {n}: P, per 1000 flops: coherence misses, transfers (all phases); coherence misses, "
                       "transfers, remote misses (the kernels); remote misses the schedule predicts",
                       [(r["P"], r["coherence_per_kflop"], r["transfers_per_kflop"], r["kernel_coherence_per_kflop"],
                         r["kernel_transfers_per_kflop"], r["kernel_remote_per_kflop"],
                         r["schedule_remote_per_kflop"]) for r in rows if r["n"] == n]) for n in args.comm_n]
    # The schedule's expectation: each perimeter block is read by the
    # processes of one row or column of the grid, about sqrt(P) of them, so
    # the data moved per operation grows as sqrt(P) / n. Drawn through each
    # order's remote misses at the smallest P above 1 (one process
    # communicates with nobody).
    several = sorted(p for p in args.comm_p if p > 1)
    expected = []
    for n in args.comm_n if several else []:
        anchor_p = several[0]
        anchor = next(float(r["kernel_remote_per_kflop"]) for r in rows if r["n"] == n and r["P"] == anchor_p)
        expected.append(data.add(f"expectation sqrt(P)/n for n = {n}, through its remote misses at P = {anchor_p}",
                                 [(p, f"{anchor * (p / anchor_p) ** 0.5:.6f}") for p in several]))
    left, right = [], []
    for i, (n, block) in enumerate(zip(args.comm_n, orders)):
        left += [Curve(block, "1:6", style=f"linespoints lc {i + 1} pt 7", title=f"n = {n}: remote misses"),
                 Curve(block, "1:7", style=f"points lc {i + 1} pt 6 ps 2",
                       title=f"n = {n}: remote misses the schedule predicts"),
                 Curve(block, "1:4", style=f"linespoints lc {i + 1} pt 4 dashtype 3",
                       title=f"n = {n}: coherence misses")]
        if expected:
            left.append(Curve(expected[i], "1:2", style=f"lines dashtype 2 lc {i + 1}", title=f"n = {n}: sqrt(P)/n"))
        right += [Curve(block, "1:5", style=f"linespoints lc {i + 1} pt 7", title=f"n = {n}: kernels"),
                  Curve(block, "1:3", style=f"linespoints lc {i + 1} pt 4 dashtype 3",
                        title=f"n = {n}: all, with the barriers")]

    def plot(curves, title, ylabel):
        return Plot(curves, title=title, x=Axis("processes P", log=2), y=Axis(ylabel), key="top left", grid="")
    title = (f"Communication: lu -b {args.comm_b}, caches of {size_text(args.comm_cache)} (no capacity misses), "
             "per 1000 flops")
    return Picture(NAME + ".png", 1200, 500,
                   [plot(left, "the kernels' misses on data another processor stored", "misses per 1000 flops"),
                    plot(right, "transfers: lines taken dirty from another cache", "transfers per 1000 flops")],
                   title=title, layout=(1, 2), data=[data])
