// A host outside the master list asking the master candidates to add it to
// the cluster as a dynamic host, and the time the automatic shutdown began
// when the master refused it outright. The master's side of the request is
// addHostReq (add_host_request.h).
#pragma once

#include <ctime>

// When the master refused this host outright and the automatic shutdown
// began (0: not begun).
extern time_t startShutdownDok;

// Asks the master candidates in list order (DOK_ADD_HOST at the daemons'
// configured port) to add this host with its local resource pairs (parseLocalResources);
// the first that admits it ends the walk. A refusal by address range or of
// dynamic joins is logged and, without automatic shutdown, ends the daemon;
// with it the shutdown begins (startShutdownDok set once) and the walk goes on.
// Any other failure is logged and the next candidate asked. 0 when a
// candidate admitted the host; -1 otherwise, also without a master list or
// local resource pairs.
int addDynamicHost(void);

// Sends DOK_ADD_HOST for the host with its pairs to that candidate only. 0
// admitted; -1 for an empty candidate, port text or host name, a count below
// 1 or a missing name or value; else the call's failure with kxerrno set (an
// unresolvable name, 124, logged).
int sendAddDynamicHostReq(const char* candidate, const char* portText, const char* hostName, int numVar,
                          char** names, char** values);

namespace dok {
// Logs once, as a host outside the master list starts to wait for the
// master's announcement, what it waits for: when it will ask the master
// candidates to admit it (the waits of QAL_DYNAMIC_HOST_WAIT_TIME, at most
// maxTries times), or, without that setting, that it never asks, so that a
// host absent from the cluster file waits for ever (a warning). fname names
// the waiting step.
void logJoinPlan(const char* fname, int maxTries);

// Calls of addDynamicHost so far (for tests).
int addDynamicHostCalls(void);
// The join's state as at start-up: no call counted, no shutdown asked
// (startShutdownDok). Entered in the state resets.
void resetJoinState(void);
}  // namespace dok
