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
  tables       a CSV written whole or not at all
  gnuplot      pictures as data, and the one writer of gnuplot
  driver       tools/characterize's run of a list of studies
  studies/     one module per study

`python3 tools/zavi_tools size NAME` and `python3 tools/zavi_tools build
...` serve the shell scripts (see __main__.py)."""
