"""tools/characterize's validation study: how well the host machine of
zavi-sim predicts this host. lu runs here (the best of interleaved rounds:
every point of the grid in turn, round after round, the fastest run of each
point kept) and lu-sim on the machine file (sim/machines/host.toml) over the
same grid, and each figure is compared, predicted against measured, with
its error (predicted - measured, in percent of measured):

  time      lu's time without initialization
  speedup   over the grid's smallest P, per n and B
  ratio     the time at each n over the time at the next smaller n, per B
            and P (1024 against 1000: the leading dimension's cost)
  phase     lu's own phases (diagonal, perimeter, interior, barrier), the
            mean over the processes; a phase below 1 % of the point's time
            is listed without an error and left out of the means

Then the ablations: the same on variants of the machine file, each with one
mechanism turned off (tools/machine_variants.py), over a subset of the grid,
so that the change in the errors shows what each mechanism explains. A
variant that would be the machine itself (its key absent) is not run: the
tables say so and give it the machine's own errors.

The grid derives from a named size (main when --size is not given): n in
{1/4, 1000/2048, 1/2, 1} of its n, B in {1/6, 1} of its B (16 and 96 of
main), P in 1, 2, 4, 8, 15 up to its P. The ablations take the two middle
orders (1000 and 1024), every B and the smallest and largest P."""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine_variants  # noqa: E402
import study  # noqa: E402
from study import SIZES, Simulation, Table, write_csv, write_data  # noqa: E402

HOST_MACHINE = os.path.join(study.MACHINES, "host.toml")
GRID_P = (1, 2, 4, 8, 15)
PHASES = ("diagonal", "perimeter", "interior", "barrier")
FIGURES = ("time", "speedup", "ratio", "phase")
# A phase this small a share of its point's time has no error worth a mean.
SMALLEST_PHASE_SHARE = 0.01
# Seconds of a simulation on the host machine against one without a cache
# (tools/characterize's MACHINE_COST); a [core] costs more, by its own model.
COST = 3.3


def add_options(parser):
    p_int, p_list = study.positive_int, study.positive_list
    parser.add_argument("--valid-n", type=p_list,
                        help="validation: matrix orders (of the size's n: 512,1000,1024,2048)")
    parser.add_argument("--valid-b", type=p_list, help="validation: block orders (16,96)")
    parser.add_argument("--valid-p", type=p_list, help="validation: process counts (1,2,4,8,15)")
    parser.add_argument("--valid-rounds", type=p_int, default=5,
                        help="validation: interleaved rounds of the host's runs, the best of each point kept (5)")
    parser.add_argument("--valid-machine", default=HOST_MACHINE,
                        help=f"validation: the machine file predicting this host (default {HOST_MACHINE})")
    parser.add_argument("--ablations", type=ablation_list, default=[a.name for a in machine_variants.ABLATIONS],
                        help="validation: the mechanisms turned off in turn, or none ("
                             + ",".join(a.name for a in machine_variants.ABLATIONS) + ")")
    parser.add_argument("--ablate-n", type=p_list, help="validation: the ablations' orders (the two middle ones)")
    parser.add_argument("--ablate-b", type=p_list, help="validation: the ablations' block orders (every one)")
    parser.add_argument("--ablate-p", type=p_list, help="validation: the ablations' process counts (smallest, largest)")


def ablation_list(text):
    if text == "none":
        return []
    names = {a.name for a in machine_variants.ABLATIONS}
    for name in text.split(","):
        if name not in names:
            raise study.argparse.ArgumentTypeError(f"'{name}' is no ablation (one of {', '.join(sorted(names))}, "
                                                   "or none)")
    return text.split(",")


def derive(args, parser):
    """The grid from --size (main by default) where no option names it; the
    ablations' subset must lie within it."""
    size = args.size or SIZES["main"]
    scale = size.n / 2048
    args.valid_n = args.valid_n or sorted({max(round(n * scale), 1) for n in (512, 1000, 1024, 2048)})
    args.valid_b = args.valid_b or sorted({max(round(size.b * 16 / 96), 1), size.b})
    args.valid_p = args.valid_p or sorted({p for p in GRID_P if p <= size.p} | {min(size.p, max(GRID_P))})
    args.ablate_n = args.ablate_n or (args.valid_n[1:-1] if len(args.valid_n) > 3 else list(args.valid_n))
    args.ablate_b = args.ablate_b or list(args.valid_b)
    args.ablate_p = args.ablate_p or sorted({min(args.valid_p), max(args.valid_p)})
    for name in ("n", "b", "p"):
        outside = set(getattr(args, f"ablate_{name}")) - set(getattr(args, f"valid_{name}"))
        if outside:
            parser.error(f"--ablate-{name}: {','.join(map(str, sorted(outside)))} not in the grid's "
                         f"{','.join(map(str, getattr(args, f'valid_{name}')))}")


class HostMachineSimulation(Simulation):
    def estimate(self):
        return super().estimate() * COST


def points(ns, bs, ps):
    return [(n, b, p) for n in ns for b in bs for p in ps]


def run_name(key, n, b, p):
    return f"valid_{key}_n{n}_b{b}_p{p}"


def variants(args):
    """[(key, title, machine path or None)]: the machine first, then each
    ablation asked for; None where the variant is the machine itself."""
    stem = os.path.splitext(os.path.basename(args.valid_machine))[0]
    try:
        # Absolute, as every path of the command list: a login elsewhere starts in its home folder.
        written = machine_variants.write_variants(args.valid_machine,
                                                  os.path.abspath(os.path.join(args.out, "machines")), stem)
    except machine_variants.Refused as refused:
        raise study.Failure(f"the ablations' machine files: {refused}")
    except OSError as error:
        raise study.Failure(f"{args.valid_machine}: {error.strerror}")
    chosen = [(f"no-{a.name}", a.title, path) for a, path in written if a.name in args.ablations]
    return [(stem, f"the {stem} machine", os.path.abspath(args.valid_machine))] + chosen


def simulations(args):
    result = []
    (key, _, path), *ablations = variants(args)
    for n, b, p in points(args.valid_n, args.valid_b, args.valid_p):
        result.append(HostMachineSimulation(run_name(key, n, b, p), ["--machine", path], n, b, p, ["-s"]))
    for key, _, path in ablations:
        if path is not None:
            for n, b, p in points(args.ablate_n, args.ablate_b, args.ablate_p):
                result.append(HostMachineSimulation(run_name(key, n, b, p), ["--machine", path], n, b, p, ["-s"]))
    return result


# The figures of one machine, predicted against measured.

def error_percent(measured, predicted):
    return 100.0 * (predicted - measured) / measured


def mean_phases(report):
    procs = report["procs"]
    return {phase: sum(proc[phase] for proc in procs) / len(procs) for phase in PHASES}


def figure_rows(machine, grid, measured, predicted):
    """The rows of one machine over grid [(n, b, p)]: measured and predicted
    map each point to lu's report (the host's best run, the simulation's)."""
    rows = []

    def add(figure, n, b, p, detail, m, s, compare=True):
        rows.append(dict(machine=machine, figure=figure, n=n, B=b, P=p, detail=detail, measured=f"{m:.4f}",
                         predicted=f"{s:.4f}", error_percent=f"{error_percent(m, s):.2f}" if compare and m else ""))

    ns, bs, ps = (sorted({point[i] for point in grid}) for i in range(3))
    time_m = {pt: max(measured[pt]["without_init"], 1) for pt in grid}
    time_s = {pt: max(predicted[pt]["without_init"], 1) for pt in grid}
    for pt in grid:
        add("time", *pt, "us", time_m[pt], time_s[pt])
    for n in ns:
        for b in bs:
            for p in ps[1:]:
                base = (n, b, ps[0])
                if base in time_m and (n, b, p) in time_m:
                    add("speedup", n, b, p, f"over P = {ps[0]}", time_m[base] / time_m[(n, b, p)],
                        time_s[base] / time_s[(n, b, p)])
    for smaller, n in zip(ns, ns[1:]):
        for b in bs:
            for p in ps:
                if (smaller, b, p) in time_m and (n, b, p) in time_m:
                    add("ratio", n, b, p, f"against n = {smaller}", time_m[(n, b, p)] / time_m[(smaller, b, p)],
                        time_s[(n, b, p)] / time_s[(smaller, b, p)])
    for pt in grid:
        m, s = mean_phases(measured[pt]), mean_phases(predicted[pt])
        for phase in PHASES:
            add("phase", *pt, phase, m[phase], s[phase], m[phase] >= SMALLEST_PHASE_SHARE * time_m[pt])
    return rows


def error_summary(rows):
    """{figure: (points, mean absolute error, worst error, the worst row)}
    over the rows that have an error."""
    summary = {}
    for figure in FIGURES:
        errors = [(float(r["error_percent"]), r) for r in rows if r["figure"] == figure and r["error_percent"]]
        if errors:
            worst = max(errors, key=lambda e: abs(e[0]))
            summary[figure] = (len(errors), sum(abs(e) for e, _ in errors) / len(errors), worst[0], worst[1])
    return summary


def point_text(row):
    text = f"n = {row['n']}, B = {row['B']}, P = {row['P']}"
    return text + (f", {row['detail']}" if row["figure"] in ("ratio", "phase") else "")


# The study's table, pictures and printed errors.

def table(args, runs):
    grid = points(args.valid_n, args.valid_b, args.valid_p)
    subset = points(args.ablate_n, args.ablate_b, args.ablate_p)
    host = study.host_best("characterize", os.path.join(args.out, "validation-host"), args.lu, grid,
                           args.valid_rounds)
    (key, title, _), *ablations = variants(args)
    reports = {pt: runs[run_name(key, *pt)].report() for pt in grid}
    rows = figure_rows(key, grid, host, reports)
    # The machine's own errors on the ablations' points, which each ablation's are read against.
    summaries = [(key, title, "the whole grid", error_summary(rows)),
                 (key, title, "the ablations' points", error_summary(figure_rows(key, subset, host, reports)))]
    for ablation, ablation_title, path in ablations:
        if path is None:
            summaries.append((ablation, ablation_title, f"not run: {os.path.basename(args.valid_machine)} does not "
                              "turn it on, so the variant is the same machine", summaries[1][3]))
            continue
        ablated = figure_rows(ablation, subset, host, {pt: runs[run_name(ablation, *pt)].report() for pt in subset})
        rows += ablated
        summaries.append((ablation, ablation_title, "the ablations' points", error_summary(ablated)))
    write_errors(args, summaries)
    print_errors(summaries)
    return Table(["machine", "figure", "n", "B", "P", "detail", "measured", "predicted", "error_percent"], rows,
                 pictures(args, key, rows, summaries))


ERROR_COLUMNS = ["machine", "title", "points", "figure", "count", "mean_abs_error_percent", "worst_error_percent",
                 "worst_point"]


def write_errors(args, summaries):
    rows = []
    for machine, title, over, summary in summaries:
        for figure in FIGURES:
            count, mean, worst, row = summary.get(figure, (0, None, None, None))
            rows.append(dict(machine=machine, title=title, points=over, figure=figure, count=count,
                             mean_abs_error_percent="" if mean is None else f"{mean:.2f}",
                             worst_error_percent="" if worst is None else f"{worst:.2f}",
                             worst_point="" if row is None else point_text(row)))
    write_csv(os.path.join(args.out, "validation-errors.csv"), ERROR_COLUMNS, rows)


def print_errors(summaries):
    print("characterize: validation, predicted against measured (error in percent of measured):")
    for machine, title, over, summary in summaries:
        if over.startswith("not run"):
            print(f"  without {title}: {over}")
            continue
        print(f"  {'without ' if machine.startswith('no-') else ''}{title}, {over}:")
        for figure in FIGURES:
            if figure in summary:
                count, mean, worst, row = summary[figure]
                print(f"    {figure:8} {count:4} points: mean absolute error {mean:7.2f} %, worst {worst:+8.2f} % "
                      f"({point_text(row)})")


def gp(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def pictures(args, key, rows, summaries):
    """validation.png: the speedups per B, the time ratios at the smallest P
    with their errors, the times and the phases predicted against measured,
    and the time's error at every point; validation-ablations.png: the mean
    absolute error of each figure per machine variant."""
    mine = [r for r in rows if r["machine"] == key]
    ns, bs, ps = args.valid_n, args.valid_b, args.valid_p
    blocks, plots = [], []

    def block(title, points_):
        blocks.append((title, points_))
        return len(blocks) - 1

    def of(figure, **match):
        return [r for r in mine if r["figure"] == figure and all(str(r[k]) == str(v) for k, v in match.items())]

    for b in bs:
        curves = [f"x / {ps[0]} title 'ideal' with lines dashtype 2 lc 'gray'"]
        for j, n in enumerate(ns):
            speed = sorted(of("speedup", n=n, B=b), key=lambda r: r["P"])
            first = [(ps[0], 1, 1)]
            i = block(f"n = {n}, B = {b}: P, speedup measured, predicted",
                      first + [(r["P"], r["measured"], r["predicted"]) for r in speed])
            curves.append(f"'validation.dat' index {i} using 1:2 with linespoints lc {j + 1} pt 7 "
                          f"title 'n = {n}, measured'")
            curves.append(f"'validation.dat' index {i} using 1:3 with linespoints lc {j + 1} pt 6 dashtype 2 "
                          f"title 'n = {n}, predicted'")
        plots.append(f"set title 'speedup over P = {ps[0]}, B = {b}'\nset xlabel 'processes P'\n"
                     f"set ylabel 'speedup'\nunset logscale\nset xrange [0:{max(ps) + 1}]\nset yrange [0:*]\n"
                     f"set key top left\nplot {', '.join(curves)}")
    ratios = [r for r in of("ratio", P=ps[0])]
    i = block(f"the time ratios at P = {ps[0]}: label, measured, predicted, error in percent",
              [(f'"{r["n"]}/{r["detail"].split()[-1]}, B={r["B"]}"', r["measured"], r["predicted"],
                r["error_percent"] or "0") for r in ratios])
    plots.append(f"set title 'time ratio of each n over the next smaller, P = {ps[0]} (labels: the error)'\n"
                 "set xlabel ''\nset ylabel 'time ratio'\nunset logscale\nset xrange [-0.5:*]\nset yrange [0:*]\n"
                 "set xtics rotate by -30 font ',8'\nset key top left\n"
                 f"plot 'validation.dat' index {i} using 0:2:xtic(1) with points pt 7 ps 1.5 title 'measured', "
                 f"'' index {i} using 0:3 with points pt 6 ps 1.5 title 'predicted', "
                 f"'' index {i} using 0:3:(sprintf('%+.0f%%', $4)) with labels offset 0,1 font ',8' notitle\n"
                 "set xtics norotate font ',10'")
    scatter = []
    for j, b in enumerate(bs):
        i = block(f"B = {b}: time without initialization, measured us, predicted us",
                  [(r["measured"], r["predicted"]) for r in of("time", B=b)])
        scatter.append(f"'validation.dat' index {i} using 1:2 with points lc {j + 1} pt 7 title 'B = {b}'")
    plots.append("set title 'time without initialization: predicted against measured'\n"
                 "set xlabel 'measured (us)'\nset ylabel 'predicted (us)'\nset logscale xy\nset xrange [*:*]\n"
                 "set yrange [*:*]\nset key top left\n"
                 f"plot x title 'exact' with lines dashtype 2 lc 'gray', {', '.join(scatter)}")
    scatter = []
    for j, phase in enumerate(PHASES):
        compared = [(r["measured"], r["predicted"]) for r in of("phase", detail=phase) if r["error_percent"]]
        if not compared:
            continue  # no point of this phase is large enough to compare
        i = block(f"phase {phase}: the processes' mean, measured us, predicted us (phases of at least 1 % of "
                  "their point's time)", compared)
        scatter.append(f"'validation.dat' index {i} using 1:2 with points lc {j + 1} pt {j + 4} title '{phase}'")
    plots.append("set title \"lu's phases, the processes' mean: predicted against measured\"\n"
                 "set xlabel 'measured (us)'\nset ylabel 'predicted (us)'\nset logscale xy\nset key top left\n"
                 f"plot x title 'exact' with lines dashtype 2 lc 'gray', {', '.join(scatter)}")
    curves = []
    for j, (n, b) in enumerate((n, b) for n in ns for b in bs):
        i = block(f"n = {n}, B = {b}: P, the time's error in percent",
                  [(r["P"], r["error_percent"]) for r in of("time", n=n, B=b)])
        curves.append(f"'validation.dat' index {i} using 1:2 with linespoints lc {j + 1} title 'n = {n}, B = {b}'")
    plots.append("set title \"the time's error at each point\"\nset xlabel 'processes P'\n"
                 "set ylabel 'error (% of measured)'\nunset logscale\n"
                 f"set xrange [0:{max(ps) + 1}]\nset yrange [*:*]\nset key outside right font ',8'\n"
                 f"plot 0 notitle with lines lc 'gray', {', '.join(curves)}")
    write_data(os.path.join(args.out, "validation.dat"), blocks)

    # The ablations: a cluster per figure, a bar per machine, on the ablations' points.
    bars = [s for s in summaries if s[2] != "the whole grid"]
    write_data(os.path.join(args.out, "validation-ablations.dat"),
               [("figure, then the mean absolute error in percent on the ablations' points of: "
                 + "; ".join(f"{title} ({over})" for _, title, over, _ in bars),
                 [(figure, *(f"{s[3][figure][1]:.2f}" if figure in s[3] else "NaN" for s in bars))
                  for figure in FIGURES])])
    colours = ("#000000", "#4477aa", "#ee6677", "#228833", "#ccbb44", "#66ccee", "#aa3377")
    titles = [title if over == "the ablations' points" else f"{title}: the same machine, not run"
              for _, title, over, _ in bars]
    histogram = ", \\\n     ".join(
        f"'validation-ablations.dat' index 0 using {j + 2}{':xtic(1)' if j == 0 else ''} "
        f"lc rgb '{colours[j % len(colours)]}' title {gp(('without ' if j else '') + t)}"
        for j, t in enumerate(titles))
    grid_text = (f"n = {','.join(map(str, args.ablate_n))}, B = {','.join(map(str, args.ablate_b))}, "
                 f"P = {','.join(map(str, args.ablate_p))}")
    return f"""
set terminal pngcairo size 1800,1000 font ',10'
set output 'validation.png'
set multiplot layout 2,3 title {gp(f"Validation: lu -s on this host (best of {args.valid_rounds} interleaved rounds) against lu-sim on the {key} machine")}
set grid
{chr(10).join(plots)}
unset multiplot
reset
set terminal pngcairo size 1100,650 font ',10'
set output 'validation-ablations.png'
set title {gp(f"Ablations: the {key} machine with one mechanism turned off, on {grid_text}: mean absolute error of each figure")}
set datafile missing 'NaN'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set ylabel 'mean absolute error (% of measured)'
set yrange [0:*]
set grid ytics
set key below vertical maxrows 3
plot {histogram}
"""
