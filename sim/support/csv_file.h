// zavi-sim: an output file (the CSV, the trace), written whole or not at all and harmless to what
// lies around it. The target is checked before the run (a directory, a
// device, a link or anything else but a regular file is refused), the
// figures go to a temporary file created exclusively in the target's own
// folder (never through a link: a planted name only makes another one be
// tried), and the temporary file is renamed over the target at the end,
// which again must be a regular file or nothing. A signal that ends the
// run before then (an interrupt, a termination) removes the temporary file
// first: an interrupted run leaves its folder as it found it.
#ifndef SIM_CSV_FILE_H
#define SIM_CSV_FILE_H

#include <stdio.h>

#include <string>

class CsvFile {
public:
    // throws SimError, naming the option the file was given with
    explicit CsvFile(const std::string &path, const char *option = "--csv");
    ~CsvFile();                                  // removes the temporary file unless replaced
    CsvFile(const CsvFile &) = delete;
    CsvFile &operator=(const CsvFile &) = delete;
    FILE *stream() const { return out_; }
    // The file written whole (flushed and closed), then renamed into place; a run's outputs all finish
    // before any is renamed, so that a file that cannot be written replaces none. Both throw SimError with
    // the cause.
    void Finish();
    void Replace();

private:
    void Unregister();  // the temporary file is no longer the signal handler's to remove

    std::string path_, option_, folder_, temporary_;  // temporary_: a name in folder_
    int folder_fd_ = -1;
    FILE *out_ = nullptr;
    bool replaced_ = false;  // the temporary file renamed into place (or removed): nothing to remove
    struct CsvPending *pending_ = nullptr;  // its entry in the signal handler's table
};

#endif
