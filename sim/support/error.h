// zavi-sim: the one error type of the simulator's parts. A part that meets
// something it cannot go on with (a malformed image, an option out of
// range) throws SimError with the whole message, without the "zavi-sim: "
// that main puts before it; main prints it and ends with status 125. Code
// that runs inside the engine's hooks never throws: it records the cause
// and stops the engine.
#ifndef SIM_ERROR_H
#define SIM_ERROR_H

#include <stdint.h>
#include <stdio.h>

#include <stdexcept>
#include <string>

class SimError : public std::runtime_error {
public:
    explicit SimError(const std::string &message) : std::runtime_error(message) {}
};

// An address as every message shows it: 0x and at least eight digits.
inline std::string Hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
    return text;
}

#endif
