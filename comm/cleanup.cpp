// The process-wide clean-up of every library layer (see cleanup.h).
#include "comm/cleanup.h"

#include "base/task_file.h"
#include "comm/call_dok.h"
#include "comm/channel.h"
#include "comm/host_cache.h"
#include "comm/name_service.h"
#include "comm/placement.h"
#include "comm/query_api.h"
#include "conf/env_file.h"
#include "conf/lexer.h"

// Runs the clean-up routines of the layers one after another, from the host cache to placement,
// and ignores whatever they return, so the result is 0 on every call.
int cleanup4Base(void) {
    cleanupHostCache();
    chanCleanup_();
    destroyDnsCache();
    free4hostinfo();
    free4words();
    free4initVar();
    cleanupTaskTabs();
    cleanupInit();
    cleanupMasterList();
    cleanupPlacement();
    return 0;
}
