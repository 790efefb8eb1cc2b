// Runs a real binary of the build (through the cross build's emulator, if
// any) with a time limit and collects its stdout, stderr and exit status.
#pragma once

#include <string>
#include <vector>

struct Result {
    std::string out, err;
    int status;  // exit status, or 128 + signal
};

// env: extra NAME=value words added to this process's environment.
Result RunProgram(const char *program, std::vector<std::string> args, int seconds = 120,
                  const std::vector<std::string> &env = {});
