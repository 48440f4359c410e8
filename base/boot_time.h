// Two small facts about the local host: when it was started (from the output
// of the uptime program) and a one-byte value derived from its name.
#pragma once

#include "base/seams.h"

#include <cstdint>

// The byte sum of the local host's name modulo 256, remembered once it is not
// 0; 50 when no host name is known (nothing is remembered then).
int hostValue(void);
namespace dok {
// Nothing remembered: the next hostValue sums the host name again.
void resetHostValue(void);
}  // namespace dok

// Stores in *bootTime the time the host was started: now less the uptime that
// the first answering uptime program reports in days, hours and minutes.
// LC_ALL is "C" and IFS empty while the program runs; afterwards IFS has its
// old value again, and LC_ALL its old value or, when it was unset, the empty
// value. 0, or -1 when no program answered or its answer could not be read
// (nothing is stored). Changes the process environment while it runs: one
// thread only.
int getBootTime(int64_t* bootTime);

