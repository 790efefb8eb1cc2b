// zavi-sim: names for display, by libiberty's demangler with a bound on its
// output. That demangler (the one inside __cxa_demangle, with the same text
// for every name) writes through a callback and keeps all of its state on the
// stack, so leaving it by longjmp from the callback frees nothing that a
// return would have freed: the bound costs no memory and no time past it.
#include "support/demangle.h"

#include <setjmp.h>

#include <libiberty/demangle.h>

namespace {

// A mangled name at least this long is shown as it is: the demangler sizes
// arrays on the stack by the name's length (some 64 bytes a character).
constexpr size_t kMaxMangled = 4096;

struct Output {
    std::string text;
    jmp_buf full;
};

// Called from the demangler's C frames: it must neither throw nor allocate
// (the text's room is reserved before), and it leaves them by longjmp once
// the bound is passed.
void Append(const char *piece, size_t bytes, void *opaque) {
    Output &out = *static_cast<Output *>(opaque);
    if (out.text.size() + bytes > kMaxDemangled) longjmp(out.full, 1);
    out.text.append(piece, bytes);
}

// The demangled text, or empty: not demangled, or past the bound. Separate
// from the setjmp so that nothing of this frame changes between the setjmp
// and a longjmp back to it.
bool Demangle(const char *mangled, Output &out) {
    if (setjmp(out.full) != 0) return false;
    // __cxa_demangle's own options but for bare types: a C function named
    // "f" is not "float".
    return cplus_demangle_v3_callback(mangled, DMGL_PARAMS, Append, &out) != 0;
}

}  // namespace

std::string DisplayName(std::string_view raw) {
    if (raw.size() >= kMaxMangled) return Escaped(raw);
    const std::string mangled(raw);  // the demangler wants a terminator
    Output out;
    // Room for the largest piece past the bound (the demangler writes at
    // most 256 bytes at a time), so that Append never allocates.
    out.text.reserve(kMaxDemangled + 256);
    if (mangled.find('\0') != std::string::npos || !Demangle(mangled.c_str(), out) || out.text.empty())
        return Escaped(raw);
    return Escaped(out.text);
}

std::string Escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

std::string_view PlainName(std::string_view raw) {
    if (raw.substr(0, 2) != "_Z") return raw;
    size_t at = 2, length = 0;
    // <source-name> ::= <positive length number> <identifier>
    while (at < raw.size() && raw[at] >= '0' && raw[at] <= '9' && length <= raw.size()) {
        length = length * 10 + static_cast<size_t>(raw[at] - '0');
        ++at;
    }
    if (at == 2 || length == 0 || length > raw.size() - at) return {};
    // A template's arguments follow its name ("I...E"): not a plain name.
    if (at + length < raw.size() && raw[at + length] == 'I') return {};
    return raw.substr(at, length);
}
