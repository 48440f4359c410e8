// Stand-in of the live-configuration rebuild on a new master (see
// live_conf_rebuild.h).
#include "daemon/runtime/live_conf_rebuild.h"

#include "daemon/runtime/debug_log.h"

namespace {

int rebuilds = 0;

}  // namespace

void LiC_rebuildMasterLiveConf(void) {
    rebuilds++;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: stand-in called", "LiC_rebuildMasterLiveConf");
}

int dok::liveConfRebuilds(void) {
    return rebuilds;
}

void dok::clearLiveConfRebuilds(void) {
    rebuilds = 0;
}
