"""The line-size study: the kernels' L1 misses per thousand floating-point
operations by kind (cold, capacity/conflict, true and false sharing)
against the line size, on the l1-only machine (its 32K, 8 ways kept), for
two matrix orders."""

from ..gnuplot import Axis, Curve, DataFile, Picture, Plot
from ..options import positive_int, positive_list
from . import Table
from .common import KERNEL_PHASES, KIND_TITLES, KINDS, on_machine, per_kflop, size_of

NAME = "line-size"
SIZE = "medium"
DEFAULT = True
HOST = False
SUMMARY = """the kernels' L1 misses per thousand floating-point
operations by kind (cold, capacity/conflict, true and false
sharing) against the line size, 16 to 256 bytes, on the
l1-only machine (its 32K, 8 ways kept), for two matrix orders"""


def add_options(parser):
    parser.add_argument("--line-sizes", type=positive_list, default=[16, 32, 64, 128, 256],
                        help="line size: the L1's lines in bytes (16,32,64,128,256)")
    parser.add_argument("--line-n", type=positive_list,
                        help="line size: matrix orders (n/2 and n of the size: 128,256)")
    parser.add_argument("--line-b", type=positive_int, help="line size: block order (the size's B: 16)")
    parser.add_argument("--line-p", type=positive_int, help="line size: processes (the size's P: 16)")


def derive(args, parser):
    size = size_of(args, SIZE)
    args.line_n = args.line_n or sorted({max(size.n // 2, 1), size.n})
    args.line_b, args.line_p = args.line_b or size.b, args.line_p or size.p


def run_name(n, line):
    return f"line_n{n}_l{line}"


def simulations(args):
    return [on_machine(run_name(n, line), "l1-only", n, args.line_b, args.line_p, ["--l1", f"32K:{line}:8:0"])
            for n in args.line_n for line in args.line_sizes]


COLUMNS = ["n", "B", "P", "line", "kernel_references", "kernel_misses", *(f"kernel_{k}" for k in KINDS),
           "kernel_misses_per_kflop", *(f"kernel_{k}_per_kflop" for k in KINDS), "all_misses", "all_misses_per_kflop"]


def table(args, runs):
    rows = []
    for n in args.line_n:
        for line in args.line_sizes:
            run = runs[run_name(n, line)]
            k = run.phase_sums(KERNEL_PHASES, ("references", "misses", *KINDS))
            all_misses = run.totals()["misses"]
            rows.append(dict(n=n, B=args.line_b, P=args.line_p, line=line, kernel_references=k["references"],
                             kernel_misses=k["misses"], **{f"kernel_{c}": k[c] for c in KINDS},
                             kernel_misses_per_kflop=per_kflop(k["misses"], n),
                             **{f"kernel_{c}_per_kflop": per_kflop(k[c], n) for c in KINDS},
                             all_misses=all_misses, all_misses_per_kflop=per_kflop(all_misses, n)))
    return Table(COLUMNS, rows, [picture(args, rows)])


def picture(args, rows):
    kinds = [("misses", "misses of every kind")] + [(c, KIND_TITLES[c]) for c in KINDS]
    data = DataFile(NAME + ".dat")
    plots = []
    for n in args.line_n:
        curves = []
        for j, (kind, title) in enumerate(kinds):
            block = data.add(f"n = {n}, {title}: line bytes, the kernels' misses per 1000 flops",
                             [(r["line"], r[f"kernel_{kind}_per_kflop"]) for r in rows if r["n"] == n])
            curves.append(Curve(block, "1:2", style=f"linespoints lc {j + 1} pt {j + 4}" + (" lw 2" if j == 0 else ""),
                                title=title))
        plots.append(Plot(curves, title=f"n = {n}",
                          x=Axis("line size (bytes)", log=2, tics=args.line_sizes,
                                 range=(min(args.line_sizes) / 1.25, max(args.line_sizes) * 1.25)),
                          y=Axis("the kernels' L1 misses per 1000 flops (none: not drawn)", log=10, format="%g"),
                          key="top right", grid=""))
    title = (f"Line size: lu -b {args.line_b} -p {args.line_p} on the l1-only machine with its L1 (32K, 8 ways) "
             f"given lines of {min(args.line_sizes)} to {max(args.line_sizes)} bytes; the kernels' L1 misses by kind")
    return Picture(NAME + ".png", 600 * len(args.line_n), 500, plots, title=title, layout=(1, len(args.line_n)),
                   data=[data])
