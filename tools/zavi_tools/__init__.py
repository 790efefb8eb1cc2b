"""The project's Python tools' own package: what tools/characterize,
tools/scaling, tools/timeline, tools/instructions, tools/same-outputs and
the benchmark scripts (bench/run, bench/sim, bench/sync) share.

  project      where things are: the root, the builds and their programs, the
               shipped machines, the kernels' names; the one build recipe
  failure      what ends a tool with its message and status 1
  options      argparse's types and a parser that ends with status 1
  sizes        the named problem sizes
  lu_report    lu's report, read
  schedule     the schedule's process grid and block owners
  sim_csv      zavi-sim's CSV, read by its header
  simulations  a simulation, its command line and its estimated time
  parallel     a list of simulations run through GNU parallel
  host         lu measured on this host (tools/scaling, interleaved rounds)
  core_fit     the core's figures fitted to the kernel suite's measured times
  core_search  the fit's deterministic search: a coarse grid, then finer steps
  core_file    a machine file with its [core] figures replaced
  files        every file written beside its target and renamed into place,
               every input a regular file read within its bound
  capture      a command's stdout and stderr written so (the command list's lines)
  tables       a CSV written whole or not at all
  gnuplot      pictures as data, and the one writer of gnuplot
  driver       tools/characterize's run of a list of studies
  studies/     one module per study

`python3 tools/zavi_tools size NAME`, `python3 tools/zavi_tools build ...`
and `python3 tools/zavi_tools capture ...` serve the shell scripts and the
command list (see __main__.py)."""
