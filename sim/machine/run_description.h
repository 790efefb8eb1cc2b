// zavi-sim: the description of a run that opens its CSV (the keys of
// columns.h, in their order): what ran, on which machine, with which
// options, by which simulator. Each value is one line: a word the shell
// would split is quoted as the shell quotes it, and control bytes are
// escaped as the names are.
#ifndef SIM_RUN_DESCRIPTION_H
#define SIM_RUN_DESCRIPTION_H

#include <string>
#include <utility>
#include <vector>

#include "machine/options.h"

std::vector<std::pair<std::string, std::string>> RunDescription(const SimOptions &options);
// Words as one shell line: each quoted where the shell would split or
// expand it, control bytes escaped.
std::string ShellWords(const std::vector<std::string> &words);
const char *SimulatorVersion();

#endif
