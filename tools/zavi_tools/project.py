"""The project as its tools see it: where it lies, where each build preset
puts what it makes, the shipped machines, the kernels' names, and the one
recipe that builds named targets (the Debian packages of the job, then
cmake --preset P and cmake --build --preset P --target ...)."""

import json
import os
import subprocess
import sys

from .failure import Failure

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")


def build_dir(preset):
    """Where a preset of CMakePresets.json builds."""
    return os.path.join(ROOT, "build", preset)


SIM = os.path.join(build_dir("default"), "sim", "zavi-sim")
LU = os.path.join(build_dir("default"), "lu")
# The cross build's folder: lu-sim (the simulator's image), lu (the target's
# own program) and the tests' guests below tests/.
IMAGES = build_dir("mips")
IMAGE = os.path.join(IMAGES, "lu-sim")
MACHINES = os.path.join(ROOT, "sim", "machines")

# The kernels, as lu's phases (the CSV's phase rows), the image's functions
# and the micro-benchmarks (NAME/B) name them.
KERNELS = ("daxpy", "lu0", "bdiv", "bmodd", "bmod")


def machine_file(name):
    """The shipped machine NAME by its path: zavi-sim would take a bare name
    for a file of that name in the current folder first."""
    return os.path.join(MACHINES, name + ".toml")


def machine_path(text):
    """A machine named on a command line: a file's path as it is, a bare name
    the shipped machine's."""
    return text if os.path.sep in text or text.endswith(".toml") else machine_file(text)


def cores():
    """The processors this process may run on: taskset and a container's
    cpuset narrow them, and os.cpu_count() counts the whole machine."""
    return len(os.sched_getaffinity(0)) or 1


# The order presets build in: the mips preset names the default one's build as its host's.
PRESETS = ("default", "bench", "mips")


def build(targets, packages=(), jobs=None, announce=None):
    """Installs the Debian packages of the jobs named (tools/install-packages
    KIND ...) and builds {preset: [target, ...]}, preset by preset in
    PRESETS' order. announce names the tool that says on stderr what it
    builds; a step that fails is a Failure with the end of its stderr."""
    unknown = sorted(set(targets) - set(PRESETS))
    if unknown:
        raise Failure(f"no preset {', '.join(unknown)} to build (one of {', '.join(PRESETS)})")
    wanted = [(preset, targets[preset]) for preset in PRESETS if targets.get(preset)]
    if announce and wanted:
        sys.stderr.write(f"{announce}: building " + "; ".join(f"{', '.join(t)} ({p} preset)" for p, t in wanted)
                         + "\n")
        sys.stderr.flush()
    if packages:
        command = [os.path.join(TOOLS, "install-packages"), *packages]
        done = subprocess.run(command, stdout=sys.stderr)
        if done.returncode != 0:
            raise Failure(f"{' '.join(command)} failed with status {done.returncode}")
    for preset, names in wanted:
        _steps(["cmake", "--preset", preset], ["--preset", preset], names, jobs)


def build_tree(source, binary, targets, jobs=None):
    """Builds targets of another checkout of the project (source) into
    binary, configured with the settings of this tree's default preset, so
    that two commits compared are built alike."""
    with open(os.path.join(ROOT, "CMakePresets.json")) as f:
        default = next(p for p in json.load(f)["configurePresets"] if p["name"] == "default")
    _steps(["cmake", "-S", source, "-B", binary, "-G", default["generator"],
            *(f"-D{k}={v}" for k, v in default["cacheVariables"].items())], [binary], targets, jobs)


def _steps(configure, where, targets, jobs):
    """The recipe: configure, then build the targets with `cmake --build WHERE`."""
    for command in (configure, ["cmake", "--build", *where, "--target", *targets, "-j", str(jobs or cores())]):
        done = subprocess.run(command, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise Failure(f"{' '.join(command)} failed with status {done.returncode}:\n{done.stderr[-3000:]}")
