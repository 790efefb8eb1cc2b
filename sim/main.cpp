// zavi-sim [options] IMAGE [program arguments]: runs a static MIPS image of
// the program on the Unicorn engine with the zavi_ services carried out
// here, then reports what each simulated process executed.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <optional>

#include "support/csv_file.h"
#include "support/demangle.h"
#include "support/error.h"
#include "support/host_memory.h"
#include "machine/machine.h"
#include "machine/options.h"
#include "guest/services.h"
#include "output/report.h"
#include "machine/run_description.h"

extern char **environ;

namespace {

// Standard input, output and error closed at the start are opened on /dev/null, so that no file this program
// opens later (the CSV, the image) takes one of their numbers and receives what is meant for them.
void OpenStandardFiles() {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null != fd) _exit(125);  // the lowest free number is fd itself: anything else is no state to run in
        }
}

// Whether what this program wrote on a standard stream reached it: a full disk or a closed pipe there ends the
// run with 125, though nothing can say so where the stream itself is lost.
bool Delivered(FILE *stream) { return fflush(stream) == 0 && !ferror(stream); }

// *doing names each step as it starts, for the line that an allocation failing in it ends the run with.
int Simulate(const SimOptions &options, const char **doing) {
    *doing = "opening the outputs";
    std::optional<CsvFile> csv;
    if (!options.csv.empty()) csv.emplace(options.csv);
    std::optional<CsvFile> trace_file;  // written whole or not at all, as the CSV
    if (!options.trace.empty()) trace_file.emplace(options.trace, "--trace");
    *doing = "reading the image";
    ElfImage image = ElfImage::Load(options.image);
    *doing = "building the machine (the engine, the guest's memory, the memory model, the text's tables)";
    Machine machine(options, std::move(image), Services::GuestEnvironment(environ));
    SimTrace *trace = trace_file ? &machine.StartTrace(options.trace_resolution, options.trace_cap) : nullptr;
    *doing = "running the program (a service, a Linux call, a new process's tables)";
    const int status = machine.Run();
    fflush(stdout);
    *doing = "writing the report, the CSV and the timeline";
    ReportInput report = machine.Report();
    report.description = RunDescription(options);
    if (!options.bare) {
        if (!options.machine_file.empty())
            fprintf(stderr, "zavi-sim: machine file %s\n", Escaped(options.machine_file).c_str());
        PrintSummary(stderr, report);
    }
    if (csv) PrintCsv(csv->stream(), report);
    if (trace_file) {
        machine.FinishTrace();
        if (trace) trace->Write(trace_file->stream(), machine.Clocks());
    }
    // Every output written whole before any replaces its target: all of them, or none.
    for (CsvFile *file : {csv ? &*csv : nullptr, trace_file ? &*trace_file : nullptr})
        if (file) file->Finish();
    for (CsvFile *file : {csv ? &*csv : nullptr, trace_file ? &*trace_file : nullptr})
        if (file) file->Replace();
    if (trace_file) {
        if (trace && trace->capped())
            fprintf(stderr,
                    "zavi-sim: the trace reached its cap of %llu events: %llu later events are left out "
                    "(otherData: capped, dropped; --trace-cap or --trace-resolution)\n",
                    static_cast<unsigned long long>(options.trace_cap),
                    static_cast<unsigned long long>(trace->dropped()));
    }
    return Delivered(stderr) ? status : 125;
}

}  // namespace

int main(int argc, char **argv) {
    OpenStandardFiles();
    const char *doing = "reading the options and the machine file";
    try {
        const SimOptions options = ParseOptions(argc, argv);
        if (options.help) {
            PrintUsage(stdout);
            return Delivered(stdout) ? 0 : 125;
        }
        if (options.image.empty()) {
            fprintf(stderr, "zavi-sim: no IMAGE to run (after the options)\n");
            PrintUsage(stderr);
            return 125;
        }
        return Simulate(options, &doing);
    } catch (const SimError &e) {
        fflush(stdout);  // what the program wrote before, then the cause
        fprintf(stderr, "zavi-sim: %s\n", OneLine(e.what()).c_str());
        return 125;
    } catch (const std::bad_alloc &) {
        fflush(stdout);
        fprintf(stderr, "zavi-sim: out of host memory while %s%s\n", doing,
                AddressSpaceLeft() == UINT64_MAX ? "" : ", under this process's address-space limit (ulimit -v)");
        return 125;
    }
}
