// The record of one host's values that the requirement evaluators judge
// (tclHostData), filled from the host's node without copying: its texts,
// status words, load values and bit maps are the node's own.
#pragma once

#include "resreq/tcl_host_data.h"

struct hostNode;

// 1 at rest: dedicated resources do not restrict the hosts a selection
// holds on. Placement sets it to 0 for its request, the load query with
// DEC_DEDICATED; every handler sets it back to 1 before it replies.
extern int ignDedicatedResource;

// Fills data with the values of host, as requested by fromHost (whose type
// and model stand for "local"); ownCheck 1 marks the requester's own
// pre-check, where missing values do not make a selection fail. Every field
// is written: maxSlots is unlimited (INT_MAX), usedSlots 0, slot -1. The
// texts and arrays point into the nodes and the type and model tables and
// stay valid while they do. Returns data.
tclHostData* getTclHostData(tclHostData* data, hostNode* host, hostNode* fromHost, int ownCheck);

namespace dok {

// The host's type and model names, "unknown" for a null host or a number
// outside the tables; the CPU factor of its model, 1.0 without one.
const char* hostTypeName(const hostNode* host);
const char* hostModelName(const hostNode* host);
float hostCpuFactor(const hostNode* host);

// Puts the dedicated-resource setting back as in a new process.
void resetHostData(void);
}  // namespace dok
