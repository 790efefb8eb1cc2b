"""The machines study: the speedup over P = 1 on the ideal, smp-bus and
host machines beside the host's measured one, and the processes' time at
the largest P split into instructions, the stalls of each level, the waits
and the barriers, in the factorization (its parts checked to make the
processes' factorization times of lu's own report)."""

import os

from .. import host
from ..failure import Failure
from ..gnuplot import Axis, Curve, DataFile, Picture, Plot
from ..options import positive_int, positive_list
from . import Table
from .common import KERNEL_PHASES, on_machine, size_of

NAME = "machines"
SIZE = "medium"
DEFAULT = True
HOST = True
SUMMARY = """the speedup over P = 1 on the ideal, smp-bus and host
machines beside the host's measured one, and the processes'
time at the largest P split into instructions, the stalls of
each level, the waits and the barriers, in the
factorization (its parts checked to make the processes'
factorization times of lu's own report)"""

MACHINES = ("ideal", "smp-bus", "host")
# The stall and wait columns of zavi-sim's CSV that the split reads; one a
# machine's CSV lacks (an older zavi-sim, a machine without dies or
# prefetchers) counts 0, so that none falls silently into the rest.
STALLS = ("l1", "l2", "l3", "memory", "transfer", "upgrade", "cross_die")
WAITS = ("wait_l3", "wait_memory", "wait_line", "wait_prefetch")
# The parts of the processes' time in the factorization, in cycles, and
# their titles.
TIME_PARTS = (("kernels", "instructions: kernels"),
              *((f"stall_{s}", f"the kernels' stalls: {t}") for s, t in (("l1", "L1"), ("l2", "L2"), ("l3", "L3"),
                                                                          ("memory", "memory"),
                                                                          ("transfer", "transfers"),
                                                                          ("upgrade", "upgrades"),
                                                                          ("cross_die", "across dies"))),
              ("waits", "the kernels' waits: the L3, the memory, lines others held, prefetches"),
              ("barriers", "barriers (lu's own barrier time)"),
              ("other", "the rest: lu's own code, the run-time outside barriers"),
              ("core", "a core with time: all but the barriers (its issue and the waits it did not overlap)"))
PARTS = [part for part, _ in TIME_PARTS]
# The bars' colours, a part each.
COLOURS = ("#4477aa", "#88ccee", "#117733", "#44aa99", "#999933", "#ddcc77", "#cc6677", "#aa4499", "#661100",
           "#882255", "#dddddd", "#332288", "#000000", "#ee7733")


def add_options(parser):
    parser.add_argument("--mach-n", type=positive_int, help="machines: matrix order (the size's n: 256)")
    parser.add_argument("--mach-b", type=positive_int, help="machines: block order (the size's B: 16)")
    parser.add_argument("--mach-p", type=positive_list, default=[1, 2, 4, 8, 15],
                        help="machines: process counts, the time split at the largest (1,2,4,8,15)")


def derive(args, parser):
    size = size_of(args, SIZE)
    args.mach_n, args.mach_b = args.mach_n or size.n, args.mach_b or size.b


def time_split(run):
    """{part: cycles summed over the processes} of the factorization, the
    machine's clock in MHz and the processes' summed factorization time in
    microseconds. The factorization is the stretch lu marks with its own
    clock readings, each process's Total of its report, from the start
    (once every process is past the touch pass) to the end of its share:
    the wait while process 0 builds the test problem is outside it. The
    kernels run only there, so their instructions, stalls and waits (the
    CSV's kernel phases) are all the factorization's; the barriers are lu's
    own barrier time; the rest of the stretch (lu's code between the kernel
    calls and its stalls, the run-time outside barriers) is what remains.
    Kernels and barriers that make more than the stretch (beyond the
    microseconds its readings round to) are an error: a part would be
    wrong."""
    mhz = run.described_number("mhz")
    report = run.report()
    factorization_us = sum(proc["total"] for proc in report["procs"])
    cycles = dict.fromkeys(PARTS, 0)
    cycles["barriers"] = round(sum(proc["barrier"] for proc in report["procs"]) * mhz)
    # A machine with a core with time overlaps its accesses' cycles with its instructions and with each other:
    # its clock is no sum of them, so its factorization is split into lu's own barrier time and the rest.
    if "; core: " in run.description.get("memory", ""):
        cycles["core"] = max(round(factorization_us * mhz) - cycles["barriers"], 0)
        return cycles, mhz, factorization_us
    for r in run.rows:
        if r["process"] == "all":
            continue
        if r["kind"] == "category" and r["name"] == "kernels":
            cycles["kernels"] += int(r["instructions"])
        elif r["kind"] == "phase" and r["name"] in KERNEL_PHASES:
            # The ideal machine's CSV has no cache columns: no stalls.
            for s in STALLS:
                cycles[f"stall_{s}"] += int(r.get(f"stall_{s}") or 0)
            cycles["waits"] += sum(int(r.get(w) or 0) for w in WAITS)
    other = round(factorization_us * mhz) - sum(cycles.values())
    # Each process's Total and each of its barrier waits is a difference of
    # two readings in whole microseconds.
    slack = mhz * (len(report["procs"]) + 0.01 * factorization_us)
    if other < -slack:
        raise Failure(f"{run.base}: the kernels and the barriers make {sum(cycles.values()) / mhz:.2f} us, "
                      f"more than the factorization's {factorization_us:.0f} us of lu's report (the split "
                      "counts a cycle per instruction and each stall in full: a blocking core)")
    cycles["other"] = max(other, 0)
    return cycles, mhz, factorization_us


def simulations(args):
    return [on_machine(f"mach_{m}_p{p}", m, args.mach_n, args.mach_b, p, lu_extra=["-s"])
            for m in MACHINES for p in args.mach_p]


def table(args, runs):
    n, b, processes = args.mach_n, args.mach_b, sorted(args.mach_p)
    measured = host.host_speedup("characterize", os.path.join(args.out, "machines-host"), args.lu, n, b, processes,
                                 args.host_reps)
    columns = ["n", "B", "machine", "P", "us", "speedup", "mhz", "factorization_us", *(f"{part}_us" for part in PARTS)]
    rows = []
    for m in MACHINES:
        base = None
        for p in processes:
            run = runs[f"mach_{m}_p{p}"]
            t = run.report()["without_init"]
            base = base or t
            cycles, mhz, factorization_us = time_split(run)
            rows.append(dict(n=n, B=b, machine=m, P=p, us=t, speedup=f"{base / t:.4f}", mhz=mhz,
                             factorization_us=f"{factorization_us:.0f}",
                             **{f"{part}_us": f"{cycles[part] / mhz:.2f}" for part in PARTS}))
    for p in processes:
        rows.append(dict(n=n, B=b, machine="host-measured", P=p, us=f"{measured[p]:.0f}",
                         speedup=f"{measured[processes[0]] / measured[p]:.4f}", mhz="", factorization_us="",
                         **{f"{part}_us": "" for part in PARTS}))
    return Table(columns, rows, [picture(n, b, processes, rows)])


def picture(n, b, processes, rows):
    curves = [(m, f"simulated, the {m} machine") for m in MACHINES] + [("host-measured", "host, measured")]
    top = processes[-1]
    data = DataFile(NAME + ".dat")
    speedups = [Curve(function=f"x / {processes[0]}", style="lines dashtype 2 lc 'gray'", title="ideal speedup")]
    for i, (m, title) in enumerate(curves):
        block = data.add(f"{title}: P, speedup over P = {processes[0]}",
                         [(r["P"], r["speedup"]) for r in rows if r["machine"] == m])
        speedups.append(Curve(block, "1:2", style=f"linespoints lc {i + 1}", title=title))
    split = data.add("the factorization's time split at P = {}: machine, then the percent of the processes' "
                     "summed factorization time (lu's Total of each) for each of: {}".format(
                         top, "; ".join(title for _, title in TIME_PARTS)),
                     [(r["machine"], *(f"{100.0 * float(r[f'{part}_us']) / max(float(r['factorization_us']), 1):.3f}"
                                       for part in PARTS))
                      for r in rows if r["machine"] in MACHINES and r["P"] == top])
    bars = [Curve(split, f"{j + 2}" + (":xtic(1)" if j == 0 else ""), style=f"histograms lc rgb '{COLOURS[j]}'",
                  title=title) for j, (_, title) in enumerate(TIME_PARTS)]
    speedup = Plot(speedups, title=f"speedup over P = {processes[0]} (time without initialization)",
                   x=Axis("processes P", range=(0, top + 1)), y=Axis("speedup", range=(0, None)), key="top left",
                   grid="", origin=(0, 0), size=(0.4, 0.95), margins={"l": "at screen 0.05", "r": "at screen 0.38"})
    split = Plot(bars, title=f"the factorization at P = {top}: each process's Total of lu's report, without the build "
                             "of A", x=Axis("machine"), y=Axis("percent of the processes' summed factorization time",
                                                               range=(0, 100)),
                 histogram="rowstacked", fill="solid 0.9 border -1", boxwidth=0.6, origin=(0.4, 0), size=(0.6, 0.95),
                 margins={"l": "at screen 0.47", "r": "at screen 0.64"},
                 key="at screen 0.66, 0.85 left top vertical reverse Left samplen 2", grid="ytics")
    return Picture(NAME + ".png", 1400, 560, [speedup, split], data=[data],
                   title=f"Machines: lu -n {n} -b {b} on zavi-sim's ideal, smp-bus and host machines, and on this host")
