"""The sharing study: the L1's misses by kind, upgrades and transfers per
thousand floating-point operations against the process count, 1 to 64, on
the l1-only machine, the kernels' and all phases'."""

from ..gnuplot import Axis, Curve, DataFile, Picture, Plot
from ..options import positive_int, positive_list
from . import Table
from .common import KERNEL_PHASES, KIND_TITLES, KINDS, on_machine, per_kflop, size_of

NAME = "sharing"
SIZE = "small"
DEFAULT = True
HOST = False
SUMMARY = """the L1's misses by kind, upgrades and transfers per thousand
floating-point operations against the process count, 1 to
64, on the l1-only machine, the kernels' and all phases'"""

COUNTS = ("misses", *KINDS, "upgrades", "transfers")
SCOPES = (("kernel", "the kernels"), ("all", "all phases, with the barriers and locks"))


def add_options(parser):
    parser.add_argument("--share-n", type=positive_int, help="sharing: matrix order (n of small: 128)")
    parser.add_argument("--share-b", type=positive_int, help="sharing: block order (B of small: 16)")
    parser.add_argument("--share-p", type=positive_list, default=[1, 2, 4, 8, 16, 32, 64],
                        help="sharing: process counts (1,2,4,...,64)")


def derive(args, parser):
    size = size_of(args, SIZE)
    args.share_n, args.share_b = args.share_n or size.n, args.share_b or size.b


def simulations(args):
    return [on_machine(f"share_p{p}", "l1-only", args.share_n, args.share_b, p) for p in args.share_p]


def table(args, runs):
    n = args.share_n
    columns = ["n", "B", "P"] + [f"{scope}_{c}{unit}" for scope, _ in SCOPES
                                 for unit in ("", "_per_kflop") for c in COUNTS]
    rows = []
    for p in args.share_p:
        run = runs[f"share_p{p}"]
        figures = {"all": run.totals(), "kernel": run.phase_sums(KERNEL_PHASES, COUNTS)}
        row = dict(n=n, B=args.share_b, P=p)
        for scope, _ in SCOPES:
            for c in COUNTS:
                row[f"{scope}_{c}"] = figures[scope][c]
                row[f"{scope}_{c}_per_kflop"] = per_kflop(figures[scope][c], n)
        rows.append(row)
    return Table(columns, rows, [picture(args, rows)])


def picture(args, rows):
    counts = [(c, KIND_TITLES[c] + " misses") for c in KINDS] + [("upgrades", "upgrades"), ("transfers", "transfers")]
    data = DataFile(NAME + ".dat")
    plots = []
    for scope, scope_title in SCOPES:
        curves = []
        for j, (count, title) in enumerate(counts):
            block = data.add(f"{scope_title}, {title}: P, per 1000 flops",
                             [(r["P"], r[f"{scope}_{count}_per_kflop"]) for r in rows])
            curves.append(Curve(block, "1:2", title=title, style=f"linespoints lc {j + 1} pt {j + 4}"
                                + (" dashtype 2" if j >= len(KINDS) else "")))
        plots.append(Plot(curves, title=scope_title,
                          x=Axis("processes P", log=2, tics=args.share_p,
                                 range=(min(args.share_p) / 1.25, max(args.share_p) * 1.25)),
                          y=Axis("per 1000 flops", range=(0, None)), offsets="0, 0, graph 0.3, 0",
                          key="top center", grid=""))
    title = (f"Sharing: lu -n {args.share_n} -b {args.share_b} on the l1-only machine (32K, 64-byte lines, 8 ways): "
             "the L1's misses by kind, upgrades and transfers per 1000 flops")
    return Picture(NAME + ".png", 1200, 500, plots, title=title, layout=(1, 2), data=[data])
