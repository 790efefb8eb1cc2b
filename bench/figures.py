"""The figures of bench/run: Google Benchmark's JSON read into named series,
and a series' median with its spread."""

import json
import re
import statistics

# micro_bench's counter of a barrier episode: seconds (Google Benchmark's
# inverted rate), by the name that says so, or by the name its outputs have
# carried (ns_per_episode: micro_bench.cc and tests/fixtures/bench).
EPISODE_SECONDS = ("seconds_per_episode", "ns_per_episode")


def spread(values):
    """(median, spread): the spread is max - min in per cent of the median."""
    middle = statistics.median(values)
    return middle, (100.0 * (max(values) - min(values)) / middle if middle else 0.0)


def figures_from_json(text):
    """Google Benchmark's JSON: name -> the figure of every repetition. The
    name loses the suffixes that the library adds ("/real_time",
    "/threads:15"); rates are in GFLOP/s, barrier episodes in ns, the peak
    spread gives two figures, name/slowest and name/fastest."""
    figures = {}
    for run in json.loads(text)["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        name = re.sub(r"/real_time|/manual_time|/threads:\d+|/iterations:\d+", "", run["run_name"])
        if "slowest_GFLOPs" in run:
            figures.setdefault(name + "/slowest", []).append(run["slowest_GFLOPs"])
            figures.setdefault(name + "/fastest", []).append(run["fastest_GFLOPs"])
        elif "GFLOPs" in run:
            figures.setdefault(name, []).append(run["GFLOPs"])  # a rate: GFLOP per second
        else:
            seconds = next(run[key] for key in EPISODE_SECONDS if key in run)
            figures.setdefault(name, []).append(seconds * 1e9)
    return figures
