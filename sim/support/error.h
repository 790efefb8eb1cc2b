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

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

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

// A message built piece by piece, in one allocation (GCC 12 warns falsely on
// long chains of string additions at -O3).
inline std::string Join(std::initializer_list<std::string_view> pieces) {
    size_t bytes = 0;
    for (std::string_view piece : pieces) bytes += piece.size();
    std::string text;
    text.reserve(bytes);
    for (std::string_view piece : pieces) text.append(piece);
    return text;
}

// A message as one line: each control byte (a newline in an option's value) as \xNN, so that the line's
// "zavi-sim: " prefix holds for all of it and no text it quotes forges another.
inline std::string OneLine(std::string_view text) {
    std::string line;
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            line += c;
            continue;
        }
        char code[8];
        snprintf(code, sizeof code, "\\x%02x", byte);
        line += code;
    }
    return line;
}

#endif
