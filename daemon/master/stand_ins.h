// Stand-ins, with their final signatures, for what the daemon core calls of
// the master's services that are not built yet: each records its call and
// does nothing else, and is replaced in place by the part that builds it.
#pragma once

#include <string>
#include <vector>

struct hostNode;

// Sends one master announcement to the host now; flag 0x20 asks who the
// master is. Here it records the call (host name and flags) only.
void announceMasterToHost(hostNode* host, int flags);

namespace dok {
// One recorded call of announceMasterToHost.
struct AnnounceCall {
    std::string host;
    int flags;
};
// The calls so far, in order, and forgetting them. For tests.
const std::vector<AnnounceCall>& announceStandInCalls(void);
void clearAnnounceStandInCalls(void);
}  // namespace dok
