// The count of dynamic hosts that stay in the host table marked expired
// (status bit 0x2000000) instead of being removed (QAL_DYNAMIC_HOST_KEEP=y):
// the removal marks and counts them, the load receipt and the add-host
// request revive them, the cluster answers read the count.
//
// Only the count lives on this floor: the host entries, the load receipt,
// the cluster answers and membership's removal, on the floors above, read and
// change the one figure.
#pragma once

// Expired dynamic hosts kept in the table; never below 0. Changed through
// the two calls below.
extern int numExpiredDynamicHost;

namespace dok {
// A dynamic host was marked expired and stays in the table.
void countExpiredHost(void);
// An expired host came back or left the table: one fewer, never below 0.
void uncountExpiredHost(void);

// Puts the count back as in a new process.
void resetExpiredHostCount(void);
}  // namespace dok
