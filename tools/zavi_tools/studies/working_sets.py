"""The working-sets study: the kernels' miss rate against the cache's size,
one curve per block order, for each process count."""

from ..gnuplot import Axis, Curve, DataFile, Picture, Plot
from ..options import byte_size, positive_int, positive_list, size_text
from ..simulations import Simulation
from . import Table
from .common import CACHE_COLUMNS, KERNEL_PHASES, cache_option, rate, size_of

NAME = "working-sets"
SIZE = "medium"
DEFAULT = True
HOST = False
SUMMARY = """miss rate against the cache's size, one curve per block
order, for each process count"""


def add_options(parser):
    parser.add_argument("--ws-n", type=positive_int, help="working sets: matrix order (the size's n: 256)")
    parser.add_argument("--ws-b", type=positive_list, help="working sets: block orders (B/2, B, 2B: 8,16,32)")
    parser.add_argument("--ws-p", type=positive_list,
                        help="working sets: process counts (1, P/4 and P of the size: 1,4,16)")
    parser.add_argument("--ws-min", type=byte_size, default=1 << 10, help="working sets: smallest cache (1K)")
    parser.add_argument("--ws-max", type=byte_size, help="working sets: largest cache (8 times the matrix: 4M)")


def derive(args, parser):
    size = size_of(args, SIZE)
    args.ws_n = args.ws_n or size.n
    args.ws_b = args.ws_b or sorted({b for b in (size.b // 2, size.b, 2 * size.b) if 1 <= b <= args.ws_n})
    args.ws_p = args.ws_p or sorted({1, max(size.p // 4, 1), size.p})
    args.ws_max = args.ws_max or 1 << (8 * 8 * args.ws_n ** 2 - 1).bit_length()
    if args.ws_min > args.ws_max:
        parser.error("--ws-min is larger than --ws-max")


def cache_sizes(args):
    sizes, s = [], args.ws_min
    while s <= args.ws_max:
        sizes.append(s)
        s *= 2
    return sizes


def run_name(p, b, s):
    return f"ws_p{p}_b{b}_{size_text(s)}"


def simulations(args):
    return [Simulation(run_name(p, b, s), cache_option(args, s), args.ws_n, b, p)
            for p in args.ws_p for b in args.ws_b for s in cache_sizes(args)]


COLUMNS = ["n", "P", "B", "cache_bytes", "kernel_references", "kernel_misses", "kernel_cold", "kernel_coherence",
           "kernel_capacity", "kernel_miss_rate_percent", "all_references", "all_misses", "all_miss_rate_percent"]


def table(args, runs):
    rows = []
    for p in args.ws_p:
        for b in args.ws_b:
            for s in cache_sizes(args):
                run = runs[run_name(p, b, s)]
                t, k = run.totals(), run.phase_sums(KERNEL_PHASES, CACHE_COLUMNS)
                rows.append(dict(n=args.ws_n, P=p, B=b, cache_bytes=s, kernel_references=k["references"],
                                 kernel_misses=k["misses"], kernel_cold=k["cold"], kernel_coherence=k["coherence"],
                                 kernel_capacity=k["capacity"],
                                 kernel_miss_rate_percent=rate(k["misses"], k["references"]),
                                 all_references=t["references"], all_misses=t["misses"],
                                 all_miss_rate_percent=rate(t["misses"], t["references"])))
    return Table(COLUMNS, rows, [picture(args, rows)])


def picture(args, rows):
    data = DataFile(NAME + ".dat")
    plots = []
    for p in args.ws_p:
        curves = []
        for j, b in enumerate(args.ws_b):
            block = data.add(f"P = {p}, B = {b}: cache bytes, the kernels' miss rate in percent",
                             [(r["cache_bytes"], r["kernel_miss_rate_percent"]) for r in rows
                              if r["P"] == p and r["B"] == b])
            curves.append(Curve(block, "1:2", style=f"linespoints lc {j + 1}",
                                title=f"B = {b} (3 blocks: {size_text(3 * b * b * 8)})"))
        plots.append(Plot(curves, title=f"P = {p}", x=Axis("cache size (bytes)", log=2, format="%.0b%B"),
                          y=Axis("the kernels' miss rate (% of their references)", log=10), key="top right",
                          grid=""))
    title = (f"Working sets: lu -n {args.ws_n}, a cache of {args.line}-byte lines, {args.ways} ways, "
             "per processor")
    return Picture(NAME + ".png", 600 * len(args.ws_p), 500, plots, title=title, layout=(1, len(args.ws_p)),
                   data=[data])
