// The range of addresses from which hosts may join the cluster at run time.
//
// Stand-in until dynamic membership comes: it keeps the range as that
// subsystem will, so that the cluster file's Parameters section can set it.
#pragma once

// Replaces the stored range by a copy of range (blank-separated address
// ranges); null clears it. A copy that cannot be made is logged and the old
// range stays.
void setDynamicHostAddrRange(const char* range);

namespace dok {
// The stored range, or null when none is stored.
const char* dynamicHostAddrRange(void);
}  // namespace dok
