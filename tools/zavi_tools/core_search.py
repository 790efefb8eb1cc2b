"""A deterministic search for the figures that minimise an objective: a
coarse grid over all the figures at once, then a pattern search from its
best points that halves its steps down to each figure's resolution. The objective takes a batch
of candidates at once, so that the caller may evaluate them side by side;
no candidate is evaluated twice.

The simulator's times are step functions of the core's figures (a block's
cycles are rounded up), so the search never needs a gradient, keeps the
point it has on a tie, and breaks ties among candidates by their order."""

import math
from dataclasses import dataclass

# Below this an objective's change is rounding, not an improvement.
TIE = 1e-12


@dataclass(frozen=True)
class Figure:
    name: str
    low: float          # the search's range, within what its keys allow
    high: float
    grid: tuple         # the coarse grid, ascending, within [low, high]
    resolution: float   # the finest step: the keys' decimals

    def snap(self, value):
        """value on the figure's resolution, within its range."""
        value = min(max(value, self.low), self.high)
        steps = round(value / self.resolution)
        decimals = max(0, -math.floor(math.log10(self.resolution)))
        return round(steps * self.resolution, decimals)

    def neighbours(self, value):
        """The grid's values on either side of value (the range's ends past its last)."""
        below = [g for g in self.grid if g < value]
        above = [g for g in self.grid if g > value]
        return (below[-1] if below else self.low), (above[0] if above else self.high)


@dataclass
class Outcome:
    point: dict        # figure name -> value
    objective: float
    evaluations: int   # distinct candidates evaluated


class _Cached:
    """The objective with a memory: a batch's new candidates go out once."""

    def __init__(self, objective, figures):
        self.objective, self.names, self.seen = objective, [f.name for f in figures], {}

    def key(self, point):
        return tuple(point[name] for name in self.names)

    def __call__(self, points):
        fresh, keys = [], set()
        for point in points:
            key = self.key(point)
            if key not in self.seen and key not in keys:
                keys.add(key)
                fresh.append(point)
        if fresh:
            values = self.objective([dict(p) for p in fresh])
            if len(values) != len(fresh):
                raise ValueError(f"the objective gave {len(values)} values for {len(fresh)} candidates")
            for point, value in zip(fresh, values):
                self.seen[self.key(point)] = float(value)
        return [self.seen[self.key(p)] for p in points]


def _best(points, values):
    """The first of the smallest."""
    index = min(range(len(values)), key=lambda i: (values[i], i))
    return points[index], values[index]


def _moved(current, figure, step):
    value = figure.snap(current[figure.name] + step)
    return None if value == current[figure.name] else value


def _axis_moves(current, live, steps):
    """Each figure a step either way."""
    moves = []
    for figure in live:
        for sign in (-1, 1):
            value = _moved(current, figure, sign * steps[figure.name])
            if value is not None:
                moves.append({**current, figure.name: value})
    return moves


def _coarse(cached, figures):
    """Every point of the coarse grids, in one batch: the points, best first."""
    points = [{}]
    for figure in figures:
        points = [{**p, figure.name: figure.snap(v)} for p in points for v in figure.grid]
    values = cached(points)
    order = sorted(range(len(points)), key=lambda i: (values[i], i))
    return [(points[i], values[i]) for i in order]


def _refine(cached, figures, current, best):
    """The pattern search: each figure a step either way, all in one batch;
    the best is taken if it is better, else every step halves, down to the
    resolution. The
    first steps are half the coarse grid's gaps around the point."""
    steps = {}
    for figure in figures:
        below, above = figure.neighbours(current[figure.name])
        steps[figure.name] = max(current[figure.name] - below, above - current[figure.name], figure.resolution) / 2
    while True:
        live = [f for f in figures if steps[f.name] >= f.resolution]
        if not live:
            return current, best
        candidates = _axis_moves(current, live, steps)
        if candidates:
            point, value = _best(candidates, cached(candidates))
            if value < best - TIE:
                current, best = point, value
                continue
        for figure in live:
            step = steps[figure.name]
            # The last step tried is the resolution itself.
            steps[figure.name] = figure.resolution if step > figure.resolution > step / 2 else step / 2


def search(objective, figures, start, starts=3):
    """The point of figures (a list of Figure) that minimises objective
    (a batch of points -> their values): the coarse grids' every point,
    then the refinement from the best few of them and from start {name:
    value}, the best of what they reach. The objective's valleys run
    across the figures (a narrower core with faster units can time one
    case as well as the right one), so one refinement from one point can
    end in the wrong valley."""
    cached = _Cached(objective, figures)
    first = {f.name: f.snap(start[f.name]) for f in figures}
    # The grid's points first: among ends of equal values the first is kept,
    # and a figure on a plateau of equal times is then the grid's round one.
    origins = [*_coarse(cached, figures)[:starts], (first, cached([first])[0])]
    ends = [_refine(cached, figures, point, value) for point, value in origins]
    point, value = min(ends, key=lambda e: e[1])
    return Outcome(point, value, len(cached.seen))
