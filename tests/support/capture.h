// Test support: what a call writes to stdout (flushed), as a string.
#ifndef CAPTURE_H
#define CAPTURE_H

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

template <typename Call>
std::string StdoutOf(Call call) {
    testing::internal::CaptureStdout();
    call();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

#endif
