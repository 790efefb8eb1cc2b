"""The speedup study: the simulated machine's speedup over P = 1, with and
without a cost per miss, beside the host's measured speedup (tools/scaling,
build/default/lu) for the same n and B; and speedup_table(), the table and
picture it shares with the bound study."""

import os

from .. import host
from ..gnuplot import Axis, Curve, DataFile, Picture, Plot
from ..options import byte_size, positive_int, positive_list, size_text
from ..simulations import Simulation
from . import Table
from .common import cache_option, size_of

NAME = "speedup"
SIZE = "medium"
DEFAULT = True
HOST = True
SUMMARY = """the simulated machine's speedup over P = 1, with and without
a cost per miss, beside the host's measured speedup
(tools/scaling, build/default/lu) for the same n and B"""


def add_options(parser):
    parser.add_argument("--speed-n", type=positive_int, help="speedup: matrix order (the size's n: 256)")
    parser.add_argument("--speed-b", type=positive_int, help="speedup: block order (the size's B: 16)")
    parser.add_argument("--speed-p", type=positive_list, default=[1, 2, 4, 8, 12, 16],
                        help="speedup: process counts (1,2,4,8,12,16)")
    parser.add_argument("--speed-cache", type=byte_size, default=32 << 10,
                        help="speedup: the cache with a miss cost (32K)")
    parser.add_argument("--miss-cycles", type=positive_int, default=50, help="speedup: cycles per miss (50)")


def derive(args, parser):
    size = size_of(args, SIZE)
    args.speed_n, args.speed_b = args.speed_n or size.n, args.speed_b or size.b


def simulations(args):
    lu = dict(n=args.speed_n, b=args.speed_b, lu_extra=["-s"])
    cost = cache_option(args, args.speed_cache) + ["--miss-cycles", str(args.miss_cycles)]
    return [Simulation(f"speedup_{key}_p{p}", sim_options, p=p, **lu)
            for p in args.speed_p for key, sim_options in (("sim", []), ("sim_cost", cost))]


def table(args, runs):
    machines = [("sim", "simulated, misses free"),
                ("sim_cost", f"simulated, {args.miss_cycles} cycles per miss ({size_text(args.speed_cache)} cache)")]
    return speedup_table(args, runs, NAME, args.speed_n, args.speed_b, args.speed_p, machines,
                         f"Speedup: lu -n {args.speed_n} -b {args.speed_b}, simulated machine and host")


def speedup_table(args, runs, name, n, b, processes, machines, title):
    """machines: [(key, curve title)], each run named NAME_KEY_pP. Columns
    per machine: KEY_us (lu's time without initialization), KEY_speedup
    over the smallest P, KEY_barrier_percent (the processes' share of their
    time at barriers), KEY_instructions."""
    measured = host.host_speedup("characterize", os.path.join(args.out, f"{name}-host"), args.lu, n, b, processes,
                                 args.host_reps)
    columns = ["n", "B", "P"] + [f"{key}_{c}" for key, _ in machines
                                 for c in ("us", "speedup", "barrier_percent", "instructions")] \
        + ["host_us", "host_speedup"]
    rows, base = [], {}
    for p in sorted(processes):
        row = dict(n=n, B=b, P=p)
        for key, _ in machines:
            run = runs[f"{name}_{key}_p{p}"]
            report = run.report()
            t = report["without_init"]
            base.setdefault(key, t)
            # A process's total is its time in the factorization, its
            # barrier waits included.
            barrier = sum(proc["barrier"] for proc in report["procs"])
            whole = sum(proc["total"] for proc in report["procs"]) or 1
            row.update({f"{key}_us": t, f"{key}_speedup": f"{base[key] / t:.4f}",
                        f"{key}_barrier_percent": f"{100.0 * barrier / whole:.2f}",
                        f"{key}_instructions": run.totals()["instructions"]})
        base.setdefault("host", measured[p])
        row.update(host_us=f"{measured[p]:.0f}", host_speedup=f"{base['host'] / measured[p]:.4f}")
        rows.append(row)
    curves = [(label, f"{key}_speedup") for key, label in machines] + [("host, measured", "host_speedup")]
    data = DataFile(f"{name}.dat")
    lines = [Curve(function=f"x / {min(processes)}", style="lines dashtype 2 lc 'gray'", title="ideal")]
    for i, (label, column) in enumerate(curves):
        block = data.add(f"{label}: P, speedup over P = {min(processes)}", [(r["P"], r[column]) for r in rows])
        lines.append(Curve(block, "1:2", style=f"linespoints lc {i + 1}", title=label))
    plot = Plot(lines, title=title, x=Axis("processes P", range=(0, max(processes) + 1)),
                y=Axis("speedup (time without initialization)", range=(0, None)), key="top left", grid="")
    return Table(columns, rows, [Picture(f"{name}.png", 700, 500, [plot], data=[data])])
