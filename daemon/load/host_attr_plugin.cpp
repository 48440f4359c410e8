// Stand-in of the host-attribute plug-in's refresh (see host_attr_plugin.h).
#include "daemon/load/host_attr_plugin.h"

#include "daemon/core/debug_log.h"

namespace {

int refreshes = 0;

}  // namespace

void sim_updateHostInfo(void) {
    refreshes++;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: stand-in called", "sim_updateHostInfo");
}

int dok::hostAttrRefreshes(void) {
    return refreshes;
}

void dok::clearHostAttrRefreshes(void) {
    refreshes = 0;
}
