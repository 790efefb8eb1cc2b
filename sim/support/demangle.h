// zavi-sim: the names of the image's functions, as the report shows them,
// and the plain name of a global function that its category is taken from.
#ifndef SIM_DEMANGLE_H
#define SIM_DEMANGLE_H

#include <stddef.h>

#include <string>
#include <string_view>

// No demangled name longer than this: a crafted name can make the demangler
// write without end (each back-reference doubling the one before).
constexpr size_t kMaxDemangled = 4096;

// Demangled as a reader writes C++ names; a name that is not mangled, that
// fails to demangle or that would pass kMaxDemangled stays as it is. Either
// way escaped for display (see Escaped).
std::string DisplayName(std::string_view raw);

// Every byte below 0x20, 0x7f and the backslash as \xNN (the backslash as
// \\), so that a name can neither forge a line nor move the terminal.
std::string Escaped(std::string_view text);

// The plain name of a function at namespace scope: "bmod" for
// _Z4bmodPKdS0_Pdiiii, the name itself for one that is not mangled; empty
// for a nested or template name, which has none.
std::string_view PlainName(std::string_view raw);

#endif
