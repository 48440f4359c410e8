// The settings start-up resolves from dokParams into process-wide values, in
// the order start-up reads them: the log's mask, prefixes and twin keys, its
// size and rotation, the settings read before daemonising, those read after
// the master list, and the parallel-environment network. Invalid optional
// settings never stop the daemon: they are logged, a default or a named value
// is used, and those the check mode counts set dok_CheckError to -2.
#pragma once

#include <sys/resource.h>

namespace dok {

// The log mask of the daemon: QAL_LOG_MASK_DOK when it is a valid mask name,
// else NUV_LOG_MASK (platform mode) or QAL_LOG_MASK (plain mode) as given
// (may be null). The text belongs to dokParams.
const char* chooseLogMask(void);

// capitalPrefix and prefix for the mode: "NUV"/"nuv" in platform mode,
// "QAL"/"qal" in plain mode.
void setModePrefixes(void);

// Twin fallback of the log directory, mask, debug classes and timing level:
// in platform mode each QAL_ value is copied to its NUV_ twin only when the
// NUV_ key is unset or empty; in plain mode the QAL_ value always wins.
void copyLogTwins(void);

// NUV_LOG_MAX_SIZE (1 to 2047 MB) and NUV_LOG_MAX_ROTATE (1 or more) into
// logFileMaxSize and logFileMaxRotate; an invalid value is reported (the log
// opened first so that it can be) and leaves 0.
void readLogRotation(void);

// Opens the daemon log: to standard error at debug level 2 or more (mask
// LOG_DEBUG), else in NUV_LOGDIR with the given mask; sets its rotation.
void openDaemonLog(const char* mask);

// With the mask exactly "LOG_DEBUG": every row of dokParams and of genParams_
// that has a value, one "KEY=value" line each at LOG_DEBUG.
void logParameterValues(const char* mask);

// The settings read before daemonising: performance interval, execution
// mode, unresolvable hosts, CPU definition, NUV_DOK_DEBUG (only when no option
// set the debug level) and the message buffer size.
void readEarlySettings(bool debugFromOptions);

// The settings read after the master list: external load programs, dynamic
// hosts, port policy, automatic shutdown, look-up time-out, strict parser,
// join attempts, static-program time-out, live configuration, Windows host
// types, the UDP listener (master candidates) and the host-attribute plug-in.
void readLateSettings(void);

// The join waits (NUV_DYNAMIC_HOST_WAIT_TIME), the dynamic-host keeping and
// the automatic shutdown with its delay, invalid values warned about under
// the caller's name. Part of readLateSettings; a host that waits for the
// master's announcement reads them earlier.
void readJoinWaitSettings(const char* caller);

// QAL_YV_NETWORK_NUM (0 to 8; an invalid value is reported and removed) and,
// with a valid number, QAL_YV_NETWORK_UPDATE_INTERVAL (1 or more; "15" when
// unset or invalid).
void readYVNetworkSettings(void);

// Whether a soft descriptor limit exceeds the 65535 descriptors the daemon
// keeps (its channel table holds no more); an unlimited one does.
bool descriptorLimitTooHigh(rlim_t current);

}  // namespace dok
