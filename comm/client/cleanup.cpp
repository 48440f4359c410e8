// The process-wide clean-up of every library layer (see cleanup.h).
#include "comm/client/cleanup.h"

#include "comm/client/task_file.h"
#include "comm/client/call_dok.h"
#include "comm/channel/channel.h"
#include "comm/names/host_cache.h"
#include "comm/names/name_service.h"
#include "comm/client/placement.h"
#include "comm/client/query_api.h"
#include "conf/env_file.h"
#include "base/lexer.h"

// Calls each layer's own release function in a fixed order and looks at no result, so the 0 it
// returns is a constant and tells the caller nothing about the single steps.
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
