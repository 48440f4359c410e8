// What a new master asks of the host-attribute plug-in: the refresh of its
// virtual nodes.
//
// Stand-in until the host-attribute plug-in comes: it records its call.
#pragma once

// Refreshes the configuration and load of every virtual node the plug-in
// serves. Here it records its call.
void sim_updateHostInfo(void);

namespace dok {
// How many times sim_updateHostInfo was called, and forgetting it. For tests.
int hostAttrRefreshes(void);
void clearHostAttrRefreshes(void);
}  // namespace dok
