// The host-attribute plug-in on the master: loading it, and applying the
// static attributes and load it gives for virtual nodes (host flag 0x400) as
// if those hosts had reported them; and the list of live front nodes it reads.
#pragma once

#include <cstdarg>

#include "daemon/load/sim_records.h"

struct hostNode;

// Loads the plug-in and initialises it with the configured values; 0, or -1
// (logged) with no plug-in left loaded.
int sim_init(void);
// Loads "<QAL_LIBDIR>/<QAL_DOKSIM_PLUGIN or libdoksim>.so" and resolves its
// four entry points; 0 or -1 (logged).
int loadSimPlugin(void);
// Closes the library (when open) and forgets the plug-in.
void unloadSimPlugin(void);

// The refreshes of the virtual nodes among the local cluster's servers:
// configuration of all (mode 1), load of one slice per call (mode 2), both for
// all (mode 0). Nothing when no plug-in is loaded.
void sim_updateHostConf(void);
void sim_updateHostLoad(void);
void sim_updateHostInfo(void);

// Applies a record's static attributes (type, model, counts, memory,
// topology tree) to a host; 0, or -1 for a null argument.
int updateHostConf(hostNode* host, simHostAttr* record, int mode);
// Applies a record's load as a received load vector would; 0, or -1 for a
// null argument or exhausted memory.
int updateHostLoad(hostNode* host, simHostAttr* record);
// Sets "QAL_CRAYLINUX_FRONT_NODES_ALIVE" to the configured front nodes that
// are alive, each behind a blank.
void setAvailZarlHosts(void);
// The plug-in's log callback: formats into 16392 bytes (cut when longer) and
// logs the text at the level.
void simLogCallback(int level, const char* format, va_list args);

namespace dok {
// True while a plug-in is loaded.
bool simPluginLoaded();
// The slice of sim_updateHostLoad computed afresh at its next call, and the
// turn back to 0. For tests.
void resetSimSlices();
}  // namespace dok
