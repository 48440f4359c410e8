// The live-configuration engine's rebuild of its model when this host becomes
// the master.
//
// Stand-in until live reconfiguration comes: it records its call.
#pragma once

// On a new master (not at start-up), rebuilds the live-configuration model
// from the live copy of the cluster file when one exists. Here it records its
// call.
void LiC_rebuildMasterLiveConf(void);

namespace dok {
// How many times LiC_rebuildMasterLiveConf was called, and forgetting it. For
// tests.
int liveConfRebuilds(void);
void clearLiveConfRebuilds(void);
}  // namespace dok
