// What the load sampling cycle calls of parts of the load subsystem that
// are not built yet: the least state and calls, with their
// final names, each to be replaced in place by the part that builds it.
#pragma once

#include <cstdint>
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

// ---- Parallel-environment network windows ---------------------------------
// Refreshes the network information. Here it only records its call.
void fill_networks_info(void);

namespace dok {
// The stand-ins above called so far, by name, in call order, and forgetting
// them. For tests, until the parts are built.
const std::vector<std::string>& loadStandInCalls(void);
void clearLoadStandInCalls(void);
// What getMaxMemFromHwloc gives: the failure value unless a test sets one.
extern uint64_t hwlocMemoryStandIn;
}  // namespace dok
