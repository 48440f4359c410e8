// The range of addresses from which hosts may join the cluster at run time.
// The cluster file's Parameters section sets it; the master's admission of
// joining hosts reads it.
#pragma once

// Replaces the stored range by a copy of range (blank-separated address
// ranges); null clears it. A copy that cannot be made is logged and leaves
// the empty range, which refuses every join.
void setDynamicHostAddrRange(const char* range);

namespace dok {
// The stored range, or null when none is stored.
const char* dynamicHostAddrRange(void);

// Drops the stored range, as in a new process.
void resetDynamicHostRange(void);
}  // namespace dok
