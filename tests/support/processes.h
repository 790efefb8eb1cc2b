// Test helper: runs a body in count processes of the host run-time and
// waits for all of them.
#pragma once

#include <cstdint>
#include <vector>

#include "zavi.h"

// Starts count processes running body(index) and waits for all of them.
template <typename Body>
void RunProcesses(int32_t count, Body body) {
    struct Arg {
        Body *body;
        int32_t index;
    };
    std::vector<Arg> args(count);
    for (int32_t i = 0; i < count; ++i) {
        args[i] = {&body, i};
        zavi_spawn([](void *p) { (*static_cast<Arg *>(p)->body)(static_cast<Arg *>(p)->index); }, &args[i], 0);
    }
    for (int32_t i = 0; i < count; ++i) zavi_wait();
}
