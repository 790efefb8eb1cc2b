"""Pictures as data, drawn by gnuplot: a Picture (a PNG of one plot or of
several side by side) holds Plots, each its axes, its key, its style and
its Curves; a curve is a block of a data file (written beside the picture,
each block's first line naming its columns) or a function of x. This is
the one place that writes gnuplot's language: the studies, tools/scaling
and tools/timeline say what to draw, script() says it to gnuplot.

In a picture of several plots gnuplot keeps each setting from one plot to
the next; the writer says, before each plot, only what differs from the
one before, and puts back the default of what this plot leaves unset, so
that every plot is drawn from its own description alone."""

import os
import shutil
import subprocess
from dataclasses import dataclass, field, replace

from .failure import Failure
from .files import Output, write_text


def quote(text):
    """A gnuplot string: double quotes, as titles hold apostrophes. Whatever
    the text holds stays text: gnuplot runs a backquote's command even
    inside double quotes, and a newline would end the line and run the rest
    as commands, so the backquote and every control character go as octal
    escapes, which gnuplot reads after it has looked for commands."""
    escaped = []
    for c in str(text):
        if c in '\\"':
            escaped.append("\\" + c)
        elif c == "`" or ord(c) < 0x20 or ord(c) == 0x7f:
            escaped.append(f"\\{ord(c):03o}")
        else:
            escaped.append(c)
    return '"' + "".join(escaped) + '"'


@dataclass
class Block:
    """One block of a data file (gnuplot's index), a row a line."""
    rows: list
    comment: str = None  # its first line, "# COMMENT": what its columns are

    def text(self):
        head = "" if self.comment is None else f"# {self.comment}\n"
        return head + "".join(" ".join(str(v) for v in row) + "\n" for row in self.rows) + "\n\n"


@dataclass
class DataFile:
    name: str
    blocks: list = field(default_factory=list)

    def add(self, comment, rows):
        self.blocks.append(Block(list(rows), comment))
        return self.blocks[-1]

    def index(self, block):
        return next(i for i, b in enumerate(self.blocks) if b is block)

    def text(self):
        return "".join(block.text() for block in self.blocks)


@dataclass
class Curve:
    """A block's columns (using) or a function of x, drawn with style (the
    words after gnuplot's `with`), in the key as title (None: not in it)."""
    block: Block = None
    using: str = None
    function: str = None
    style: str = None
    title: str = None


@dataclass
class Axis:
    label: str = None
    log: int = None          # the base of a logarithmic scale
    range: tuple = None      # (low, high); None at an end: autoscaled
    tics: list = None        # the tics' positions, or (label, position) pairs
    tic_options: str = None  # how they are drawn, in gnuplot's words ("rotate by -30 font ',8'")
    format: str = None


@dataclass
class Plot:
    curves: list
    title: str = None
    x: Axis = field(default_factory=Axis)
    y: Axis = field(default_factory=Axis)
    key: str = None          # where the key goes and how, in gnuplot's words ("top left")
    grid: str = None         # "" at every major tic, or the tics named ("ytics")
    histogram: str = None    # bars of the data's columns: "rowstacked", "clustered gap 1"
    fill: str = None         # the fill of bars and boxes ("solid 0.9 border -1")
    boxwidth: float = None
    offsets: str = None
    missing: str = None      # the data's word for a value that is not there
    origin: tuple = None     # where the plot goes in a picture of several, as fractions of it
    size: tuple = None
    margins: dict = field(default_factory=dict)  # {"l": "at screen 0.05", "b": 6}
    table: str = None        # a file that gets what was plotted, as text


@dataclass
class Picture:
    output: str              # the PNG, relative to the folder gnuplot runs in
    width: int
    height: int
    plots: list
    title: str = None        # above its plots (each plot has its own too)
    layout: tuple = None     # (rows, columns) of a picture of several plots
    data: list = field(default_factory=list)  # the DataFiles its curves read
    enhanced: bool = True    # gnuplot's markup in the texts (^ and _ as exponents and indices)


def _axis_settings(name, axis):
    settings = {}
    if axis.label is not None:
        settings[f"{name}label"] = f"set {name}label {quote(axis.label)}"
    if axis.log is not None:
        settings[f"logscale {name}"] = f"set logscale {name}" + ("" if axis.log == 10 else f" {axis.log}")
    if axis.format is not None:
        settings[f"format {name}"] = f"set format {name} {quote(axis.format)}"
    if axis.tics is not None or axis.tic_options is not None:
        words = [f"set {name}tics"] + ([axis.tic_options] if axis.tic_options else [])
        if axis.tics is not None:
            words.append("(" + ", ".join(f"{quote(t[0])} {t[1]}" if isinstance(t, tuple) else str(t)
                                         for t in axis.tics) + ")")
        settings[f"{name}tics"] = " ".join(words)
    if axis.range is not None:
        low, high = ("*" if end is None else end for end in axis.range)
        settings[f"{name}range"] = f"set {name}range [{low}:{high}]"
    return settings


def settings(plot):
    """{setting: the gnuplot line that makes it} of one plot."""
    result = {}
    if plot.title is not None:
        result["title"] = f"set title {quote(plot.title)}"
    result.update(_axis_settings("x", plot.x))
    result.update(_axis_settings("y", plot.y))
    if plot.missing is not None:
        result["missing"] = f"set datafile missing {quote(plot.missing)}"
    if plot.histogram is not None:
        result["style data"] = "set style data histograms"
        result["histogram"] = f"set style histogram {plot.histogram}"
    if plot.fill is not None:
        result["fill"] = f"set style fill {plot.fill}"
    if plot.boxwidth is not None:
        result["boxwidth"] = f"set boxwidth {plot.boxwidth}"
    if plot.offsets is not None:
        result["offsets"] = f"set offsets {plot.offsets}"
    if plot.origin is not None:
        result["origin"] = "set origin {}, {}".format(*plot.origin)
    if plot.size is not None:
        result["size"] = "set size {}, {}".format(*plot.size)
    for side, margin in plot.margins.items():
        result[f"{side}margin"] = f"set {side}margin {margin}"
    if plot.key is not None:
        result["key"] = f"set key {plot.key}"
    if plot.grid is not None:
        result["grid"] = f"set grid {plot.grid}".rstrip()
    return result


def _default(setting):
    """The line that puts a setting back as gnuplot starts: what a plot that
    leaves it unset needs after one that set it."""
    kind, _, name = setting.partition(" ")
    defaults = {"title": "unset title", "missing": "unset datafile missing", "style data": "set style data points",
                "histogram": "set style histogram clustered gap 2", "fill": "set style fill empty",
                "boxwidth": "set boxwidth", "offsets": "unset offsets", "origin": "set origin 0, 0",
                "size": "set size 1, 1", "key": "set key default", "grid": "unset grid",
                "logscale": f"unset logscale {name}", "format": f"set format {name}"}
    if setting in defaults or kind in defaults:
        return defaults.get(setting) or defaults[kind]
    if setting.endswith("label"):
        return f"unset {setting}"
    if setting.endswith("range"):
        return f"set {setting} [*:*]"
    if setting.endswith("margin"):
        return f"set {setting} -1"
    return f"set {setting} border mirror in autofreq norotate font ''"  # xtics, ytics


# Settings whose line adds to what is in force instead of replacing it: a
# change goes back to the default first.
_CUMULATIVE = ("key", "grid", "xtics", "ytics")


def _changes(before, after):
    lines = [_default(name) for name in before if name not in after]
    for name, line in after.items():
        if before.get(name) != line:
            if name in _CUMULATIVE and name in before:
                lines.append(_default(name))
            lines.append(line)
    return lines


def _curve(picture, curve):
    if curve.function is not None:
        words = [curve.function]
    else:
        data = next((d for d in picture.data if any(b is curve.block for b in d.blocks)), None)
        if data is None:
            raise ValueError("a curve's data is in none of the picture's data files")
        words = [quote(data.name), "index", str(data.index(curve.block)), "using", curve.using]
    if curve.style is not None:
        words += ["with", curve.style]
    words.append("notitle" if curve.title is None else f"title {quote(curve.title)}")
    return " ".join(words)


def script(picture):
    """The gnuplot script that draws the picture, from gnuplot's defaults."""
    lines = [f"set terminal pngcairo size {picture.width},{picture.height} font ',10'"
             + ("" if picture.enhanced else " noenhanced"), f"set output {quote(picture.output)}"]
    several = picture.layout is not None or picture.title is not None or len(picture.plots) > 1
    if several:
        lines.append("set multiplot" + ("" if picture.layout is None else " layout {},{}".format(*picture.layout))
                     + ("" if picture.title is None else f" title {quote(picture.title)}"))
    before = {}
    for plot in picture.plots:
        after = settings(plot)
        lines += _changes(before, after)
        before = after
        command = "plot " + ", ".join(_curve(picture, c) for c in plot.curves)
        lines.append(command)
        if plot.table is not None:
            lines += [f"set table {quote(plot.table)}", command, "unset table"]
    if several:
        lines.append("unset multiplot")
    return "\n".join(lines) + "\n"


def available():
    return shutil.which("gnuplot") is not None


def draw(pictures, folder):
    """Writes the pictures' data files into folder and draws the pictures
    there, all in one gnuplot, each from gnuplot's defaults. Every file goes
    to a temporary one beside it and is renamed into place (files.Output):
    the data files before gnuplot reads them; the pictures and tables,
    which gnuplot writes into their temporary files, once it has drawn all."""
    for picture in pictures:
        for data in picture.data:
            write_text(os.path.join(folder, data.name), data.text())
    if not available():
        raise Failure("gnuplot not found, so no pictures were drawn (the CSV files are written); "
                      "install it with: apt-get install gnuplot-nox")
    outputs = []

    def staged(name):  # gnuplot runs in folder: the temporary file by its absolute path
        outputs.append(Output(os.path.join(folder, name)))
        return os.path.abspath(outputs[-1].temporary)

    try:
        drawn = [replace(p, output=staged(p.output), plots=[plot if plot.table is None else
                                                            replace(plot, table=staged(plot.table))
                                                            for plot in p.plots]) for p in pictures]
        done = subprocess.run(["gnuplot"], input="".join("reset\n" + script(p) for p in drawn), cwd=folder,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise Failure(f"gnuplot failed with status {done.returncode}:\n{done.stderr}")
        for output in outputs:
            output.commit()
    finally:
        for output in outputs:
            output.discard()  # what is not in place yet
