// The parallel environment's two network resources, which the configuration
// files may neither define nor map: their rows at the end of the resource
// table and one instance of each on every server host. Both exist only while
// QAL_YV_NETWORK_NUM is an integer above 0.
#pragma once

// Resource names: whether the network service runs on a host ("orsk"), and
// the host's network information ("yv_network").
extern const char* orsk_enabled;
extern const char* YVNetworkResName;

// Appends the two rows, "orsk" first: dynamic, shared, not consumable String
// resources without order, updated every QAL_YV_NETWORK_UPDATE_INTERVAL
// seconds (15 when that is no integer above 0). The table grows first when
// it has no room for both. 0; -1 when it could not grow (nothing added).
// Nothing happens while the resources are off.
int initallInfo4YVNetwork(void);

// Gives every server of the local cluster an instance of each resource over
// that host alone, value "-" ("orsk" first). Failures are logged
// (dok_CheckError -2) and the next host is tried. Nothing happens while the
// resources are off.
void inithostRes4YVNetwork(void);

namespace dok {
// True when QAL_YV_NETWORK_NUM is an integer above 0.
bool yvNetworkEnabled(void);
}  // namespace dok
