// The daemon's fatal exit.
#include "daemon/core/fatal_exit.h"

#include <cstdlib>

#include "base/daemon_util.h"
#include "base/log.h"
#include "daemon/core/neighbour_services.h"
#include "daemon/core/startup_values.h"

void dok_Exit(const char* name) {
    // A null name is logged as an empty string, since handing a null pointer to %s is undefined in
    // the printf family.
    kx_syslog(LOG_ERR, "%s: DOK has exited due to a fatal error.", name != nullptr ? name : "");
    setServiceStopping_(0);
    setServiceStopped_(-1);
    if (usingNewParser)
        finiNewParser();
    exit(-1);
}
