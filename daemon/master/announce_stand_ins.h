// What the daemon calls of the master's announcements before they are built:
// the one announcement to one host, with its final signature.
//
// Stand-in: it records the call and sends nothing; the announcement part
// replaces it in place.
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
    bool operator==(const AnnounceCall&) const = default;
};
// The calls so far, in order, and forgetting them. For tests.
const std::vector<AnnounceCall>& announceStandInCalls(void);
void clearAnnounceStandInCalls(void);
}  // namespace dok
