// Stand-in of the configuration-update stamp (see conf_stamp.h).
#include "daemon/master/conf_stamp.h"

#include <cstdio>

#include "base/time/clock.h"

namespace {

// At most 100 characters, as the stamp is kept.
char stamp[101] = "";

}  // namespace

char* getLastConfUpdate(void) {
    if (stamp[0] == '\0') {
        struct timeval now;
        kx_gettimeofday(&now);
        snprintf(stamp, sizeof stamp, "%d.%d", (int)now.tv_sec, (int)now.tv_usec);
    }
    return stamp;
}

void dok::resetConfStampStandIn(void) {
    stamp[0] = '\0';
}
