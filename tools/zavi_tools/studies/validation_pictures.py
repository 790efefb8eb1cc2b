"""The validation study's pictures. validation.png: the speedups per B, the
time ratios at the smallest P with their errors, the times and the phases
predicted against measured, and the time's error at every point;
validation-ablations.png: the mean absolute error of each figure per
machine variant, on the ablations' points."""

from ..gnuplot import Axis, Curve, DataFile, Picture, Plot
from .validation_figures import FIGURES, PHASES

IDEAL = "lines dashtype 2 lc 'gray'"
# The bars of the ablations, a machine each.
COLOURS = ("#000000", "#4477aa", "#ee6677", "#228833", "#ccbb44", "#66ccee", "#aa3377")


def validation(args, key, rows):
    """validation.png of the machine KEY's rows."""
    mine = [r for r in rows if r["machine"] == key]
    ns, bs, ps = args.valid_n, args.valid_b, args.valid_p
    data = DataFile("validation.dat")

    def of(figure, **match):
        return [r for r in mine if r["figure"] == figure and all(str(r[k]) == str(v) for k, v in match.items())]

    def against_measured(title, curves):
        return Plot([Curve(function="x", style=IDEAL, title="exact")] + curves, title=title,
                    x=Axis("measured (us)", log=10), y=Axis("predicted (us)", log=10), key="top left", grid="")

    plots = []
    for b in bs:
        curves = [Curve(function=f"x / {ps[0]}", style=IDEAL, title="ideal")]
        for j, n in enumerate(ns):
            speed = sorted(of("speedup", n=n, B=b), key=lambda r: r["P"])
            block = data.add(f"n = {n}, B = {b}: P, speedup measured, predicted",
                             [(ps[0], 1, 1)] + [(r["P"], r["measured"], r["predicted"]) for r in speed])
            curves += [Curve(block, "1:2", style=f"linespoints lc {j + 1} pt 7", title=f"n = {n}, measured"),
                       Curve(block, "1:3", style=f"linespoints lc {j + 1} pt 6 dashtype 2",
                             title=f"n = {n}, predicted")]
        plots.append(Plot(curves, title=f"speedup over P = {ps[0]}, B = {b}", x=Axis("processes P",
                                                                                     range=(0, max(ps) + 1)),
                          y=Axis("speedup", range=(0, None)), key="top left", grid=""))
    ratios = data.add(f"the time ratios at P = {ps[0]}: label, measured, predicted, error in percent",
                      [(f'"{r["n"]}/{r["detail"].split()[-1]}, B={r["B"]}"', r["measured"], r["predicted"],
                        r["error_percent"] or "0") for r in of("ratio", P=ps[0])])
    plots.append(Plot([Curve(ratios, "0:2:xtic(1)", style="points pt 7 ps 1.5", title="measured"),
                       Curve(ratios, "0:3", style="points pt 6 ps 1.5", title="predicted"),
                       Curve(ratios, "0:3:(sprintf('%+.0f%%', $4))", style="labels offset 0,1 font ',8'")],
                      title=f"time ratio of each n over the next smaller, P = {ps[0]} (labels: the error)",
                      x=Axis("", range=(-0.5, None), tic_options="rotate by -30 font ',8'"),
                      y=Axis("time ratio", range=(0, None)), key="top left", grid=""))
    times = [Curve(data.add(f"B = {b}: time without initialization, measured us, predicted us",
                            [(r["measured"], r["predicted"]) for r in of("time", B=b)]),
                   "1:2", style=f"points lc {j + 1} pt 7", title=f"B = {b}") for j, b in enumerate(bs)]
    plots.append(against_measured("time without initialization: predicted against measured", times))
    phases = []
    for j, phase in enumerate(PHASES):
        compared = [(r["measured"], r["predicted"]) for r in of("phase", detail=phase) if r["error_percent"]]
        if compared:  # else no point of this phase is large enough to compare
            block = data.add(f"phase {phase}: the processes' mean, measured us, predicted us (phases of at least 1 % "
                             "of their point's time)", compared)
            phases.append(Curve(block, "1:2", style=f"points lc {j + 1} pt {j + 4}", title=phase))
    plots.append(against_measured("lu's phases, the processes' mean: predicted against measured", phases))
    errors = [Curve(function="0", style="lines lc 'gray'")]
    for j, (n, b) in enumerate((n, b) for n in ns for b in bs):
        block = data.add(f"n = {n}, B = {b}: P, the time's error in percent",
                         [(r["P"], r["error_percent"]) for r in of("time", n=n, B=b)])
        errors.append(Curve(block, "1:2", style=f"linespoints lc {j + 1}", title=f"n = {n}, B = {b}"))
    plots.append(Plot(errors, title="the time's error at each point", x=Axis("processes P", range=(0, max(ps) + 1)),
                      y=Axis("error (% of measured)"), key="outside right font ',8'", grid=""))
    title = (f"Validation: lu -s on this host (best of {args.valid_rounds} interleaved rounds) against lu-sim on the "
             f"{key} machine")
    return Picture("validation.png", 1800, 1000, plots, title=title, layout=(2, 3), data=[data])


def ablations(args, key, summaries):
    """validation-ablations.png: a cluster per figure, a bar per machine."""
    bars = [s for s in summaries if s[2] != "the whole grid"]
    data = DataFile("validation-ablations.dat")
    block = data.add("figure, then the mean absolute error in percent on the ablations' points of: "
                     + "; ".join(f"{title} ({over})" for _, title, over, _ in bars),
                     [(figure, *(f"{s[3][figure][1]:.2f}" if figure in s[3] else "NaN" for s in bars))
                      for figure in FIGURES])
    titles = [title if over == "the ablations' points" else f"{title}: the same machine, not run"
              for _, title, over, _ in bars]
    curves = [Curve(block, f"{j + 2}" + (":xtic(1)" if j == 0 else ""),
                    style=f"histograms lc rgb '{COLOURS[j % len(COLOURS)]}'", title=("without " if j else "") + t)
              for j, t in enumerate(titles)]
    grid_text = (f"n = {','.join(map(str, args.ablate_n))}, B = {','.join(map(str, args.ablate_b))}, "
                 f"P = {','.join(map(str, args.ablate_p))}")
    plot = Plot(curves, title=f"Ablations: the {key} machine with one mechanism turned off, on {grid_text}: mean "
                              "absolute error of each figure",
                y=Axis("mean absolute error (% of measured)", range=(0, None)), missing="NaN",
                histogram="clustered gap 1", fill="solid 0.9 border -1", grid="ytics", key="below vertical maxrows 3")
    return Picture("validation-ablations.png", 1100, 650, [plot], data=[data])
