// zavi-sim: the initial stack's bytes.
#include "guest/initial_stack.h"

#include <string.h>

#include "support/error.h"
#include "guest/guest_abi.h"

// Builds in host memory the bytes a new process finds at its stack pointer, and writes nothing to
// the guest. Strings are copied first, because the pointer words need the guest address each copy
// returns. The words are then collected in order, checked against their area and stored big-endian
// from the lowest byte up. Either area overflowing throws before anything is returned.
InitialStack BuildInitialStack(uint32_t top, const std::vector<std::string> &argv,
                               const std::vector<std::string> &env, const AuxValues &aux) {
    InitialStack stack;
    stack.base = top - kStackStrings - kStackPointers;
    stack.sp = stack.base;
    stack.bytes.assign(kStackStrings + kStackPointers, 0);

    // The strings from the area's start up: AT_RANDOM's bytes, the
    // platform, the arguments after the path, the environment, the path.
    size_t at = kStackPointers;
    // Returns the guest address of the copy and advances `at`; an exact fit passes. The random
    // bytes land at base + 32768, the platform at base + 32784.
    auto put = [&](const void *data, size_t bytes) {
        if (at + bytes > stack.bytes.size())
            throw SimError("the program's arguments and environment pass " + std::to_string(kStackStrings / 1024) +
                           " KiB");
        memcpy(&stack.bytes[at], data, bytes);
        const uint32_t address = stack.base + static_cast<uint32_t>(at);
        at += bytes;
        return address;
    };
    uint8_t random[16];
    // Fixed bytes keep runs repeatable; the cast wraps, so the last is 0x59.
    for (int i = 0; i < 16; ++i) random[i] = static_cast<uint8_t>(0x5a + 17 * i);
    const uint32_t random_at = put(random, sizeof random);
    const uint32_t platform = put("mips", 5);
    std::vector<uint32_t> argp(argv.size()), envp;
    for (size_t k = 1; k < argv.size(); ++k) argp[k] = put(argv[k].c_str(), argv[k].size() + 1);
    for (const std::string &e : env) envp.push_back(put(e.c_str(), e.size() + 1));
    // With no arguments, platform + 4 is the NUL ending "mips", so the path is an empty string.
    const uint32_t path = argv.empty() ? platform + 4 : put(argv[0].c_str(), argv[0].size() + 1);
    if (!argv.empty()) argp[0] = path;

    const uint32_t auxv[][2] = {{3, aux.phdr},   {4, aux.phent}, {5, aux.phnum}, {6, kGuestPage}, {7, 0},
                                {8, 0},          {9, aux.entry}, {11, 0},        {12, 0},         {13, 0},
                                {14, 0},         {15, platform}, {16, 0},        {17, 100},       {23, 0},
                                {25, random_at}, {31, path},     {0, 0}};
    std::vector<uint32_t> words;
    words.push_back(static_cast<uint32_t>(argv.size()));
    words.insert(words.end(), argp.begin(), argp.end());
    words.push_back(0);
    words.insert(words.end(), envp.begin(), envp.end());
    words.push_back(0);
    for (const auto &pair : auxv) words.insert(words.end(), {pair[0], pair[1]});
    // The fixed words number 39, so arguments and environment strings together may reach 8153.
    if (4 * words.size() > kStackPointers)
        throw SimError("the program's arguments and environment are too many (" + std::to_string(words.size()) +
                       " words of pointers)");
    for (size_t i = 0; i < words.size(); ++i) StoreBig32(&stack.bytes[4 * i], words[i]);
    return stack;
}
