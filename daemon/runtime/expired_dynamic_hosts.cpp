// The count of expired dynamic hosts kept in the host table (see
// expired_dynamic_hosts.h).
#include "daemon/runtime/expired_dynamic_hosts.h"

int numExpiredDynamicHost = 0;

void dok::countExpiredHost(void) {
    numExpiredDynamicHost++;
}

void dok::uncountExpiredHost(void) {
    if (numExpiredDynamicHost > 0)
        numExpiredDynamicHost--;
}

void dok::resetExpiredHostCount(void) {
    numExpiredDynamicHost = 0;
}
