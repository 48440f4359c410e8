// The cluster file's Parameters section and the timing and external-load-
// program settings it owns: the values the periodic work, the load exchange,
// master election and the external load programs read.
#pragma once

#include <cstdio>

struct minSDokConfData;

// Load exchange interval in seconds (EXINTERVAL; 15.0).
extern float exchIntvl;
// Sampling and periodic interval in seconds (EDOK_POLL_INTERVAL; 5.0).
extern float sampleIntvl;
// Seconds allowed for TCP probes of masters (PROBE_TIMEOUT; 2).
extern int probeTimeout;
// Exchange intervals without a load update before a host is probed
// (HOST_INACTIVITY_LIMIT; 5).
extern short hostInactivityLimit;
// Per-candidate step of master-loss detection (MASTER_INACTIVITY_LIMIT; 2).
extern short masterInactivityLimit;
// Further intervals before a silent host is declared unavailable (RETRY_LIMIT; 2).
extern short retryLimit;
// Exchange intervals a job transfer's extra load stays counted (ADJUST_DURATION; 2).
extern short keepTime;
// Exchange intervals without a sign of the remote-execution server (9; the
// integer part of 180 / EXINTERVAL when that is below 15).
extern int huxInactivityLimit;
// The external load programs' repeat interval (EDOK_REPEAT_INTERVAL; 12).
extern int edokRepeatIntvl;
// External load programs: debugging (0), seconds the daemon waits on their
// output (-1: without limit), allowed restarts plus one (-1: unlimited).
extern int EDOKdebug;
extern int EDOKblocktime;
extern int EDOKrestarts;

// Reads a Parameters section from the line after its Begin line through its
// End line. Every valid value is applied; a rejected one is logged and leaves
// its variable as it was. 0 when every given value was valid; -1 when the
// section could not be read or a value was rejected (the reading goes on).
int doclparams(FILE* fp, const char* fileName, int* lineNum);

namespace dok {
// The remote-execution server's inactivity limit that goes with an exchange
// interval: the exchanges of 180 seconds below an interval of 15 seconds,
// else 9. Wherever the interval is set (the cluster file, the master's
// record for a host outside the master list, a large cluster's longer
// interval) the limit is set from it, or a host would mark the server down
// after far fewer or far more seconds than the rest of the cluster.
int huxLimitFor(double interval);
// Sets exchIntvl and, with it, huxInactivityLimit.
void setExchangeInterval(float seconds);
// A harvesting host's shorter sampling interval: sampleIntvl.
void setSampleInterval(float seconds);
// The external load programs' settings of the environment file: EDOKdebug,
// EDOKblocktime, EDOKrestarts.
void setEdokSettings(int debug, int blocktime, int restarts);
// The external load program starts once more: one restart fewer left while
// they are limited (EDOKrestarts above 0).
void useEdokRestart(void);
// A host outside the master list takes the master's settings for it: the
// external load programs' settings, and the timings (the intervals and the
// limits above with huxInactivityLimit).
void takeMasterEdokSettings(const minSDokConfData& data);
void takeMasterTimings(const minSDokConfData& data);
// Puts every value above back to its default, as in a new process. For tests.
void resetClusterParams(void);
}  // namespace dok
