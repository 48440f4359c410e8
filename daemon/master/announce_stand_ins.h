// What the load exchange calls of the master's announcements before they are
// built: the one announcement to one host, with its final signature.
//
// Stand-in: it records the call and sends nothing; the announcement part
// replaces it in place.
#pragma once

#include <string>
#include <vector>

struct hostNode;

// Sends one announcement with the given flags to the host. Here it records
// "announceMasterToHost(<host name>, <flags>)".
void announceMasterToHost(hostNode* host, int flags);

namespace dok {
// The calls recorded so far, in order, and forgetting them. For tests.
const std::vector<std::string>& announceStandInCalls(void);
void clearAnnounceStandInCalls(void);
}  // namespace dok
