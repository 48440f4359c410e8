// The affinity section of a requirement: how the processing units of a task
// are laid out on a host. parseAffinity and dumpAffinityResReq are declared
// with the other section parsers in sections.h.
#pragma once

#include "resreq/res_val.h"

// *dst = a new record with the contents of src (the caller frees it with
// free); 0, or -1 for a null argument or exhausted memory, *dst untouched.
int copyAffinityResReq(affinityResReq** dst, const affinityResReq* src);

namespace dok {

// Processing-unit levels of every level-valued field (1 is not used).
enum AffinityLevel { AFF_NONE = 0, AFF_NUMA = 2, AFF_SOCKET = 3, AFF_CORE = 4, AFF_THREAD = 5 };

// The refusal code (-100 to -127) of the last affinity section that failed
// to parse; it stays until the next refusal.
int affinityErrno();

}  // namespace dok
