// The daemon's binding to the live-configuration engine while the cluster
// file is read: the engine is told where it may save the file, and every raw
// logical line of the file is handed to its model of the file.
//
// Stand-in until the daemon's binding is built: the binding is logged; the
// lines go to the engine, which drops them while nobody registered the file.
#pragma once

#include <string>

#include "liveconf/liveconf.h"

// Configuration file numbers of the engine.
#define LIC_CLUSTER_FILE 6

// The path of the configuration file read last (a buffer of the reader);
// null before the first read.
extern const char* dok_whichFileRead;

// Binds the daemon to the engine for the cluster file fileName (relative to
// its directory), saving in liveDir (may be null); enable 0 disables saving,
// thread 1 asks for the update thread. Logs "<fname>: Live reconfiguration
// will save configuration file in <liveDir>." 0.
int LiC_dokInit(const char* liveDir, int enable, int thread, const char* fileName);

namespace dok {
// The last LiC_dokInit's arguments ("<liveDir>|<enable>|<thread>|<fileName>");
// and forgetting them. For tests.
const std::string& liveInitArgs(void);
void clearLiveBinding(void);
}  // namespace dok
