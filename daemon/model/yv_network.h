// The parallel environment's two network resources, which the configuration
// files may neither define nor map.
#pragma once

// Resource names: whether the network service runs on a host ("orsk"), and
// the host's network information ("yv_network").
extern const char* orsk_enabled;
extern const char* YVNetworkResName;
