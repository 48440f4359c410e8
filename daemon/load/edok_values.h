// The values this host's external load program reports: overrides of the
// built-in load indices, values of site-defined indices and of this host's
// resource instances; their clearing when the program stops for good; the
// GPU gate of the load vector; the "llu" stamp of a host's last load update.
#pragma once

struct hostNode;

// The program's values of the eleven built-in load indices, in index order;
// 2^31: none, the sampling cycle's own sample counts.
extern float edokIndexOverride[11];
// Set when the index "scode" received a value other than its current one; the
// sampling cycle then exchanges at once and clears it.
extern int edokScodeChanged;
// numIndx + 1 slots, made at the first numeric value: slot i below 11 marks a
// built-in index whose override was logged, slots 11 and above hold the
// unknown names already logged. Lives as long as the process.
extern char** edokIndexNames;
// Exchange turns at which the GPU gate has looked so far.
extern int edokGpuTries;
// The last values reported for the parallel-environment network resource and
// the network-service resource (heap texts, null when none); the network
// windows read them.
extern char* ext_g_yv_net_info;
extern char* ext_g_orsk;

// Stores a numeric value: an override of a built-in index (logged once per
// index for the life of the daemon), or this host's value of a user-defined
// index. An unknown name is logged once while the slots for unknown names
// last, and at every report after that. Always 0.
int saveIndx(const char* name, float value);
// Stores a value into this host's first resource instance of that name. 0 when
// the value was dealt with (taken, or kept back on the master because a host
// listed before it reported one); -1 when the name designates no dynamic
// resource instance of this host that could take it (a numeric resource takes
// only a number).
int saveSBValue(const char* name, const char* value);
// Clears what this host's program reported: the user-defined indices, the
// overrides, and the instances this host last updated.
void clearEdokValues(void);
// One pass over the dynamic external-object resources this host reports.
void readExtObjectResources(void);
// Position of a resource in the shared-resource instance list, from 0 in list
// order; -1 when absent.
int sharedResourceIndex(const char* name);
// Stamps the host's built-in external resource "llu" (when enabled) with the
// current time, in its load and raw load. A null host is left alone.
void updateLLU(hostNode* host);

namespace dok {
// The GPU gate, at an exchange turn, on this host's load values: true while
// the load vector is held back because GPUs are enabled, the program is given
// "ngpus" and has not reported it yet; at most NUV_GPU_MAX_TRY (5) turns.
bool gpuGateHoldsLoad(const float* load);
// Whether bit n of this host's shared-resource report mask is set; words past
// the mask's count read as 0.
bool callEdokBitSet(const hostNode* host, int n);
// The store as in a new process (names logged, GPU turns, copies, the llu
// position). For tests.
void resetEdokValues(void);
}  // namespace dok
