// The count of expired dynamic hosts kept in the host table (see
// expired_dynamic_hosts.h).
#include "daemon/runtime/expired_dynamic_hosts.h"

int numExpiredDynamicHost = 0;
