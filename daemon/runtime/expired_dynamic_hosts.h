// The count of dynamic hosts that stay in the host table marked expired
// (status bit 0x2000000) instead of being removed.
//
// Stand-in until dynamic membership comes: only the count, as the load
// receipt and the cluster answers read and lower it.
#pragma once

// Expired dynamic hosts kept in the table; never below 0. Changed through
// the two calls below.
extern int numExpiredDynamicHost;

namespace dok {
// A dynamic host was marked expired and stays in the table.
void countExpiredHost(void);
// An expired host came back or left the table: one fewer, never below 0.
void uncountExpiredHost(void);
}  // namespace dok
