"""The host's lu measured for the studies that set it beside the simulated
machine: tools/scaling's medians, or the best of interleaved rounds over a
grid of points. Both run after the simulations, so that those do not
disturb them."""

import csv
import io
import os
import statistics
import subprocess
import sys
import time

from .failure import Failure
from .files import RESULT_BYTES, read_text
from .lu_report import PHASES, parse_report
from .project import TOOLS
from .tables import write_csv


def host_speedup(prog, out, lu, n, b, processes, reps):
    """{P: median host time without initialization in microseconds}, from
    tools/scaling's runs.csv (process 0's rows, one per repetition)."""
    command = [sys.executable, os.path.join(TOOLS, "scaling"), "--n", str(n), "--b", str(b), "--p",
               ",".join(map(str, processes)), "--reps", str(reps), "--out", out, "--lu", lu]
    sys.stderr.write(f"{prog}: the host's speedup: tools/scaling --n {n} --b {b} --p {command[7]} --reps {reps}\n")
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(f"tools/scaling failed with status {done.returncode}:\n{done.stderr[-1500:]}")
    times = {}
    text = read_text(os.path.join(out, "runs.csv"), RESULT_BYTES, "tools/scaling's runs.csv")
    for row in csv.DictReader(line for line in io.StringIO(text, newline="") if not line.startswith("#")):
        if row["proc"] == "0":
            times.setdefault(int(row["P"]), []).append(max(int(row["total_without_init"]), 1))
    return {p: statistics.median(v) for p, v in times.items()}


HOST_RUN_COLUMNS = ["n", "B", "P", "round", "proc", *PHASES, "total_without_init"]


def host_best(prog, out, lu, points, rounds):
    """{(n, B, P): lu's report of its fastest run} of the host's lu -s over
    rounds of every point in turn: a slow spell of the machine then costs
    each point one round, not all the runs of the points it fell on. Every
    run goes to OUT/runs.csv (a row per process and run)."""
    os.makedirs(out, exist_ok=True)
    sys.stderr.write(f"{prog}: the host's runs: {rounds} rounds of {len(points)} points, the best of each kept\n")
    best, rows = {}, []
    for r in range(1, rounds + 1):
        start = time.perf_counter()
        for n, b, p in points:
            command = [lu, "-n", str(n), "-p", str(p), "-b", str(b), "-s"]
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                raise Failure(f"{' '.join(command)} failed with status {done.returncode}:\n{done.stderr[-1500:]}")
            report = parse_report(done.stdout)
            rows += [dict(n=n, B=b, P=p, round=r, **{k: f"{proc[k]:.0f}" for k in ("proc", *PHASES)},
                          total_without_init=report["without_init"]) for proc in report["procs"]]
            if (n, b, p) not in best or report["without_init"] < best[(n, b, p)]["without_init"]:
                best[(n, b, p)] = report
        sys.stderr.write(f"{prog}: round {r} of {rounds}: {time.perf_counter() - start:.1f} s\n")
    write_csv(os.path.join(out, "runs.csv"), HOST_RUN_COLUMNS, rows)
    return best
