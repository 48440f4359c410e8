// The removal of a dynamic host that stayed away too long, as the exchange
// asks for it: the least of it, with its final signature, until dynamic
// membership comes and replaces it in place.
#pragma once

struct hostNode;

// Takes an expired dynamic host out of the local cluster. With
// keepDynamicHost the host only gets 0x2000000 (HOST_STAT_EXPIRED) and is
// counted in numExpiredDynamicHost. A provisioned job virtual machine is
// refused: 44, its inactivity count back to 0. Otherwise it leaves the
// server tables and list (the caller frees the node) and the server count
// goes down. 1 when removed or marked; -1 for a null node or no cluster.
int dynamicRemoveHost(hostNode* node);

namespace dok {
// The hosts passed to dynamicRemoveHost so far, by name, and forgetting them;
// an answer other than the least behaviour's (0: none). For tests.
const char* const* removedHostNames(int* count);
void setDynamicRemoveAnswer(int answer);
void resetRemovalStandIns(void);
}  // namespace dok
