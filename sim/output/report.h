// zavi-sim: what the simulator reports after a run: a table on stderr,
// every line beginning with "zavi-sim:", and on request the same figures
// as CSV (RFC 4180: a name is quoted, its quotes doubled), per process
// and function, with the calls of each service, after lines "# KEY: VALUE"
// that describe the run. The columns and the keys are columns.h's.
#ifndef SIM_REPORT_H
#define SIM_REPORT_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "memory/memory_config.h"
#include "output/figures.h"

struct ReportProcess {
    int32_t id;
    const ProcessFigures *figures;
    uint64_t time_us;  // simulated, within the reported stretch
};

struct ReportInput {
    const std::vector<Function> *functions;
    const Phases *phases;
    std::vector<const char *> service_names;
    std::vector<ReportProcess> processes;
    uint64_t quantum, mhz;
    const MemoryConfig *memory;  // the caches' description; null without caches
    // The run's description: the lines "# KEY: VALUE" that open the CSV,
    // in the keys' order (columns.h), the values on one line each.
    std::vector<std::pair<std::string, std::string>> description;
    const CoreConfig *core = nullptr;  // the core with time that drove the caches; null without one
};

void PrintSummary(FILE *out, const ReportInput &in);
// The memory system and the core that drives it (or null) in a line, as the summary shows them.
std::string MemoryText(const MemoryConfig &m, const CoreConfig *core);
void PrintCsv(FILE *out, const ReportInput &in);
std::string CsvField(const std::string &text);   // quoted where the CSV rules need it
std::string CsvQuoted(const std::string &text);  // always quoted (the function names, as ever)

#endif
