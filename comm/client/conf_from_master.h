// Configuration from the master: a host that keeps no environment file of its
// own (QAL_GET_CONF or NUV_GET_CONF set to "dok") asks the master for its
// environment file and fills the parameter rows its own files left empty.
#pragma once

#include "base/seams.h"

#include "base/params.h"

// The configuration may be taken from the master (setCalldok); initially 1.
extern int callDokAllowed;
// Further attempts after a failed fetch, one every 10 seconds; initially 90,
// replaced by a positive NUV_GETCONF_MAX.
extern int getdokconfTries;
// 0 once the master's text said QAL_ENABLE_NUV=N; initially 1.
extern int masterNuvEnabled;

// Sets callDokAllowed and returns it.
int setCalldok(int allowed);
// 1 when the configuration is to be taken from the master: NUV_GET_CONF reads
// "dok" in any case (after the QAL_/NUV_ pair was made to agree by mode) and
// callDokAllowed is set.
int getConfFromDok(void);
// Asks the master (found by datagram, then asked over a TCP connection, which
// a blind sender cannot forge) for its environment file and stores each of its
// values in the rows of the two tables (either may be null) that have none
// yet; keys neither table holds are ignored. The directory is not used. 0; -1 with
// kxerrno 109 (116 in platform mode) when no host to ask is configured or no
// answer came within the attempts, 83 for an answer without a text, the first
// bad line's error (its number in errLineNum_), 23 when memory ran out, or 25
// when the master's platform-layer setting differs from this host's.
int readdokconfenv(confParam* table1, confParam* table2, const char* dir);

namespace dok {
// What initenv_ runs (through kxConfFromMasterHook, installed by commInit_)
// once the local files are read: on a host that takes its configuration from
// the master (getConfFromDok) with server hosts to ask, opens the daemon log so
// that the attempts are logged, then readdokconfenv. 0 when there is nothing to
// take; otherwise readdokconfenv's result.
int takeConfFromMaster_(confParam* table1, confParam* table2);

// Restores the first state of the settings above. For tests.
void resetConfFromMaster(void);
}  // namespace dok
