// How the library defines its operations: every zavi_ operation is an entry
// point of its own, a global symbol that every use calls.
//
// A simulator takes the services over at their entry points and reads the
// ordering points from the calls of zavi_memfence, so no build may inline
// an operation into its caller, clone it or drop a call whose body looks
// empty or never returns: that would hide the service or the fence point
// from the simulator. GCC's noipa forbids all of that, within a file and
// under link-time optimisation alike, and used with externally_visible
// keeps each name global when the whole program is optimised at once;
// clang has no noipa, and there noinline with optnone keeps the calls (its
// analyses leave such functions alone).
#ifndef ZAVI_ENTRY_H
#define ZAVI_ENTRY_H

#if defined(__clang__)
#define ZAVI_ENTRY __attribute__((noinline, optnone, used))
#else
#define ZAVI_ENTRY __attribute__((noipa, used, externally_visible))
#endif

// NAME is TARGET under a second name: one operation, one body, one
// address, whichever name the caller uses. None of them can throw (they
// are C code), which GCC's twin says as GCC infers it for its target.
#if defined(__clang__)
#define ZAVI_TWIN(NAME, TARGET, PARAMS) void NAME PARAMS __attribute__((alias(#TARGET), used))
#else
#define ZAVI_TWIN(NAME, TARGET, PARAMS) \
    void NAME PARAMS __attribute__((alias(#TARGET), nothrow, used, externally_visible))
#endif

#endif
