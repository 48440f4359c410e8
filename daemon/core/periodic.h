// The periodic work of the main loop: its timer, and the pass that runs once
// per sample interval (load sampling and exchange, the join of a dynamic
// host, the master's announcement cycle, and the slower checks of processor
// counts, dispatch windows and, while unconfigured, who the master is).
//
// Main thread only.
#pragma once

#include <ctime>
#include <sys/time.h>

// When the periodic work is next due.
extern struct timeval periodicTimer;
// Upper bound of sampleIntvl on a harvesting host (1.0 seconds).
extern float scvgsampleInterval;
// On a host outside the master list: join attempts made plus one; 0 once the
// host no longer needs to join (1 at first).
extern int need2AddHost;
// Which of dynamicHostWaitTime applies: 0 before the first failed join, 1
// after.
extern int currentWaitTime;
// Last runs of the three slow checks; 0 until the first periodic pass sets
// them to its time.
extern time_t lastHostWdCheck;
extern time_t lastMasterQuery;
extern time_t lastNcpusCheck;
// The master candidate asked last who the master is (-1: none yet).
extern short masterQueryIndex;
// Periodic passes since the last dump of the traffic counters.
extern int ioDumpTick;

// The next due time: now plus sampleIntvl. An interval of one second or more
// adds its whole seconds (the fraction is dropped); a shorter one adds its
// microseconds, carried into the seconds so that the microseconds stay below
// 1,000,000.
void setPeriodicTimer(void);
// The time left until the timer is due; zero once it is due.
void periodicTimeout(struct timeval* timeout);
// True once now has reached the timer.
bool periodicTimerDue(void);
// Raises the periodic flag, which the end of every pass clears.
void setPeriodicFlag(void);

// One periodic pass; state is the samplers' state (kernelPerm). Ends the
// daemon (dok_Exit) when a host outside the master list has failed to join
// more than maxTryAddDok times.
void periodic(int state);

namespace dok {
// Every value above back to its first state, as in a new process. For tests.
void resetPeriodic(void);
}  // namespace dok
