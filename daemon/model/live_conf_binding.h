// The daemon's binding to the live-configuration engine while the cluster
// file is read: the engine is told where it may save the file, registers the
// file's Host and ResourceMap sections, and every raw logical line of the
// file goes to its model of the file. Main thread only (the engine's update
// thread reaches the daemon only through the user-switch and which-file
// hooks registered here).
#pragma once

#include <cstdio>

#include "liveconf/liveconf.h"

// Configuration file number of the cluster file in the engine.
#define LIC_CLUSTER_FILE 6

// The path of the cluster file read last (a buffer of the reader); null
// before the first read. Set through dok::noteClusterFileRead.
extern const char* dok_whichFileRead;

namespace dok {
// The cluster file now being read is at path, a buffer that outlives the
// read: dok_whichFileRead.
void noteClusterFileRead(const char* path);
}  // namespace dok

// Binds the daemon to the engine for the cluster file fileName (its base
// name), saving into liveDir (null or empty: the engine keeps failure 2 and
// refuses every request). persist 0 only disables saving. threadFlag 1 starts
// the update thread. An engine bound before is released first, so that a
// reread of the file starts afresh (any failure set before is cleared).
// Registers the line list of file 6, the operations of object types 2 (Host)
// and 12 (ResourceMap), the check sums of the file as read, sameHost_ for the
// HOSTNAME column, and the result list "twconf results". Logs
// "LiC_dokInit: Live reconfiguration will save configuration file in <dir>."
// when the engine is ready to save. 0.
int LiC_dokInit(const char* liveDir, int persist, int threadFlag, const char* fileName);

// The engine's user switch: to the cluster manager (the first administrator)
// for the files it writes, and back. The previous effective uid, or a
// negative value.
int LiC_chToManagerUser(void);
int LiC_chToBaseUser(void);

// The path of the cluster file the daemon read, whatever the name asked for.
const char* LiC_whichBaseFileReading(const char* fileName);

namespace dok {
// Feeds every physical line of the file, as it stands (no newline, of any
// length), to the engine's model of file fileId, and ends the feed, so that
// the model keeps every character of the file.
void feedLiveLines(FILE* fp, int fileId);

// Forgets the file being read and the base user, as in a new process.
void resetLiveConfBinding(void);
}  // namespace dok
