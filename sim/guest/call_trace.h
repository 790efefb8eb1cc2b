// zavi-sim: the line --trace-calls prints for a service or a Linux call:
// "process 1: clock_gettime64(1, 0x7fff0010) = 0", "= -EFAULT", "= ?"
// where nothing is returned now (the caller ended, or its result comes
// later). Each argument and result is shown by its kind, one letter: d a
// signed number, u an unsigned one, x a number in hex, p a pointer (NULL,
// or hex).
#ifndef SIM_CALL_TRACE_H
#define SIM_CALL_TRACE_H

#include <stdint.h>

#include <optional>
#include <string>

// `kinds` holds a letter per argument; args has as many values.
std::string CallText(const char *name, const char *kinds, const uint32_t *args);
std::string ValueText(char kind, uint32_t value);
// "-EFAULT" for a guest errno, "-E123" for one without a name here.
std::string ErrnoText(int32_t err);
std::string TraceLine(int32_t process, const std::string &call, const std::string &result);

#endif
