// The numbered marks' stretch as the environment names it: ZAVI_1 is the
// mark it starts at (0 when unset), ZAVI_2 the mark that ends the run (-1,
// none, when unset), each read as strtol reads a decimal number. One reader
// for the run-time, which asks getenv, and for zavi-sim, which looks in the
// environment it gives the guest.
#ifndef ZAVI_MARKS_H
#define ZAVI_MARKS_H

#include <stdint.h>
#include <stdlib.h>

struct ZaviStretch {
    int32_t first;  // the mark the stretch starts at
    int32_t last;   // the mark that ends the run; -1: none
};

// The text of a variable as a mark number; `unset` where there is none.
inline int32_t zavi_mark_number(const char *text, int32_t unset) {
    return text ? static_cast<int32_t>(strtol(text, nullptr, 10)) : unset;
}

// The variables the run-time reads of its environment: the first mark and the last. A simulator passes its
// guest these and no others, so that nothing else of its own environment moves the guest's figures.
inline constexpr const char *zavi_mark_variables[] = {"ZAVI_1", "ZAVI_2"};

// `variable(name)` gives a variable's text, or null where it is unset.
template <typename Variable>
inline ZaviStretch zavi_stretch(Variable variable) {
    const int32_t first = zavi_mark_number(variable(zavi_mark_variables[0]), 0);
    return {first, zavi_mark_number(variable(zavi_mark_variables[1]), -1)};
}

// zavi_simulation_mark_id's identifiers are the run-time's table of 256:
// each identifier modulo 256, counted upwards (a negative one too), so
// every identifier names one of the table's and no more than 256 differ.
constexpr int32_t kZaviMarkIds = 256;
inline int32_t zavi_mark_id(int32_t id) { return ((id % kZaviMarkIds) + kZaviMarkIds) % kZaviMarkIds; }

#endif
