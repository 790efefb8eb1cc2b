"""The validation study's comparison of one machine with this host over a
grid of points, predicted against measured, each figure with its error
(predicted - measured, in percent of measured), and the errors' summary."""

PHASES = ("diagonal", "perimeter", "interior", "barrier")
FIGURES = ("time", "speedup", "ratio", "phase")
# A phase this small a share of its point's time has no error worth a mean.
SMALLEST_PHASE_SHARE = 0.01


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
