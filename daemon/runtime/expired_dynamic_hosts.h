// The count of dynamic hosts that stay in the host table marked expired
// (status bit 0x2000000) instead of being removed.
//
// Stand-in until dynamic membership comes: only the count, as the load
// receipt and the cluster answers read and lower it.
#pragma once

// Expired dynamic hosts kept in the table; never below 0.
extern int numExpiredDynamicHost;
