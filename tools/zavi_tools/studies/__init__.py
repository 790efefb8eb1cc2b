"""The studies of tools/characterize, a module each. A study module has

  NAME                  its name on the command line (--studies) and of its files (NAME.csv, NAME.png)
  SUMMARY               its entry in tools/characterize --help
  DEFAULT               whether it runs when --studies names none
  SIZE                  the named size (sizes.py) its defaults derive from,
                        unless --size names one for all
  HOST                  whether it measures the host's lu too
  add_options(parser)   its options (--ws-n ...)
  derive(args, parser)  the figures its options leave out, from --size or
                        its own named size (parser.error for a wrong mix)
  simulations(args)     the runs it needs: [Simulation(name, zavi-sim's
                        options, n, B, P, lu's other options)], each name
                        unique among all studies
  table(args, runs)     runs maps each name to a Run (sim_csv.py: run.rows
                        the run's CSV as dicts, run.totals() its row of all
                        processes, run.phase_sums(...) the sums over phase
                        rows, run.report() lu's own report); returns a Table

and may have NOTE, a paragraph at the end of the --help, and targets(args),
the programs of its own it needs built ({preset: [target, ...]}). A new study is a
module here and one line in tools/characterize's list of studies. The
driver (driver.py) builds what is missing, runs every study's simulations
in one parallel run, then writes each study's CSV and draws its pictures; a
study with HOST measures the host with host.py after the simulations, so
that they do not disturb it."""

from dataclasses import dataclass


@dataclass
class Table:
    columns: list
    rows: list       # dicts keyed by columns
    pictures: list   # gnuplot.Picture: NAME.png and its data file, drawn in the output folder
