// The users and idle-time sampler: logged-in users from the utmp file, the
// idle time of their terminals and of the keyboard and mouse, and the last
// activity time the daemon carries across a re-execution.
#pragma once

#include <ctime>

// The last time a user was seen active on this host (seconds); set at
// configuration, then only moved forward by idletime.
extern time_t lastActiveTime;

// The idle time of the host in minutes; *ls receives the number of distinct
// logged-in users. The utmp file and the terminals are read every
// ceil(30 / exchIntvl) calls, the kept user count given in between. Without a
// utmp file: 259200.0 minutes (180 days) and the kept count.
float idletime(int* ls);

// Sets lastActiveTime from QAL_LAST_ACTIVE_TIME, which a previous run of the
// daemon left, and empties the variable; the current time when it is unset,
// empty, negative or not a number.
void getLastActiveTime(void);

// Puts lastActiveTime into QAL_LAST_ACTIVE_TIME ("%ld") for the re-executed
// daemon.
void putLastActiveTime(void);

namespace dok {

// The users sampler's kept count and refresh counter back to their start.
void resetIdleTime();

}  // namespace dok
