// Process-wide values that start-up settles once and the rest of the daemon
// reads: debug level, check mode and its error, the master-candidate facts and
// the spelling of key and file prefixes for the operating mode.
#pragma once

// Debug level 0 to 3 from the command line or NUV_DOK_DEBUG.
extern int dok_debug;
// 1 in the offline check modes (-C, -t, -T).
extern int dok_CheckMode;
// -2 once a configuration reader or a setting check found a problem; the
// check modes exit with it.
extern int dok_CheckError;
// 1 when the master does not add hosts whose names do not resolve.
extern int disableNotDNSHost;
// 1 when this host is in the master list; the number of valid candidates
// (-1 until the list was read).
extern int isMasterCandidate;
extern int numMasterCandidates;
// "NUV" and "nuv" in platform mode, "QAL" and "qal" in plain mode: the prefix
// of key names and of the environment file's name in messages.
extern const char* capitalPrefix;
extern const char* prefix;
// 1 on the first host of the master list, the master, at the end of start-up.
extern int masterMe;
// Seconds between dumps of the performance table; 0 (off) measures nothing.
extern int perflogInterval;
// Bytes of the UDP message buffer and of the largest datagram received whole;
// at least 8192.
extern int maxBufferSize;
// 1 when a listener thread receives the daemon's datagrams into a queue.
extern int useUdpThread;
// 1 once the configuration is complete; the dispatcher refuses most requests
// before.
extern int dokConfReady;
