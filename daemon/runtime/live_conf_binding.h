// The daemon's binding to the live-configuration engine while the cluster
// file is read: the engine is told where it may save the file, and every raw
// logical line of the file is handed to its model of the file.
//
// Stand-in until the live-configuration engine is built: the binding is
// logged and the lines are recorded.
#pragma once

#include <string>
#include <vector>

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

// Adds one raw logical line of configuration file `file` to the engine's
// model of it. Here the line is recorded.
void LiC_lineListenerFunc(int file, const char* line, int flag);

namespace dok {
// One line the engine was given.
struct LiveLine {
    int file;
    std::string text;
};
// The lines given to LiC_lineListenerFunc so far and the last LiC_dokInit's
// arguments ("<liveDir>|<enable>|<thread>|<fileName>"); and forgetting them.
// For tests.
const std::vector<LiveLine>& liveLines(void);
const std::string& liveInitArgs(void);
void clearLiveBinding(void);
}  // namespace dok
