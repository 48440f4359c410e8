// The daemon's fatal exit.
#include "daemon/runtime/fatal_exit.h"

#include <cstdlib>

#include "base/seams.h"
#include "base/daemon_util.h"
#include "base/log.h"
#include "resreq/strict/evaluator.h"


// Ends the process in a fixed order: log line, evaluator and load-floor cleanups, service status,
// then exit.
void dok_Exit(const char* name) {
    kx_syslog(LOG_ERR, "%s: DOK has exited due to a fatal error.", name != nullptr ? name : "");
    if (usingNewParser == 1)
        finiNewParser();
    // Null until the load floor's init, so an earlier fatal error skips it.
    if (dokLoadHooks.exitCleanup != nullptr)
        dokLoadHooks.exitCleanup();
    setServiceStopping_(0);
    setServiceStopped_(-1);
    exit(-1);
}
