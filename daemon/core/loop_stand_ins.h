// Stand-ins, with their final signatures, for what the main loop and its
// periodic work call of parts of the daemon that are not built yet:
// multi-cluster discovery of the remote masters and the harvesting flag of a
// dynamic host. Each records its call and does the least that lets the loop
// go on; each is replaced in place by the part that builds it.
#pragma once

#include <string>
#include <vector>

// ---- Dynamic membership ------------------------------------------------------
// A harvesting host (set from the local resources of a host outside the
// master list). Stays 0 here.
extern int isScvgHost;

namespace dok {
// The stand-ins called so far (the latest 1000), by name, oldest first; and
// forgetting them. For tests.
std::vector<std::string> loopStandInCalls(void);
void clearLoopStandInCalls(void);
}  // namespace dok
