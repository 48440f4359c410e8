// The daemon's host-attribute callback over the hooks its cluster model fills in.
#include "comm/names/host_attrib.h"

#include "comm/names/name_service.h"

// Maps the cluster model's answers, reached through two hooks that start out null, to name-service
// attribute flags; until both hooks are set, getHostAttribDok has no answer and returns -1.
int (*dokIsMasterCandidateHook)(void) = nullptr;
int (*dokLocalHostKindHook)(const char* name) = nullptr;

int getHostAttribDok(const char* name, int) {
    if (dokIsMasterCandidateHook == nullptr || dokLocalHostKindHook == nullptr)
        return -1;
    if (name == nullptr)
        return 0;
    if (!dokIsMasterCandidateHook())
        return NS_HOST_DHCP;
    switch (dokLocalHostKindHook(name)) {
    case 1:
        return NS_HOST_FIXED;
    case 2:
        return NS_HOST_DHCP;
    default:
        return NS_HOST_EXEMPT;
    }
}
