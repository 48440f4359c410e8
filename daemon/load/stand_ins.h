// What the load sampling cycle calls of parts of the load subsystem that
// are not built yet: the least state and calls, with their
// final names, each to be replaced in place by the part that builds it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "daemon/model/cluster_params.h"

struct hostNode;
struct xtree;

// ---- Processor counts and topology ----------------------------------------
// This host's processor count as the CPU-time sampler uses it (initially 1).
extern int ncpus;
// Number of nodes of that kind below the node (a node of the kind is counted
// and not searched further).
int getNodeNum(xtree* tree, int kind);
// The machine's memory in KiB from the hardware-locality library; all ones
// when the library fails. Here it gives dok::hwlocMemoryStandIn.
uint64_t getMaxMemFromHwloc(void);

// ---- Load exchange ---------------------------------------------------------
// Set: the next exchange sends this host's load whatever the thresholds.
extern int mustSendLoad;
// The exchange: decides and sends this host's load vector. Here it records
// its call and runs sendLoadProbe.
void sendLoad(void);

namespace dok {
// The stand-ins above called so far, by name, in call order, and forgetting
// them; what sendLoad runs when called (a test reads the vector there). For
// tests, until the parts are built.
const std::vector<std::string>& loadStandInCalls(void);
void clearLoadStandInCalls(void);
extern std::function<void()> sendLoadProbe;
// What getMaxMemFromHwloc gives: the failure value unless a test sets one.
extern uint64_t hwlocMemoryStandIn;
}  // namespace dok
