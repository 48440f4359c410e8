// The membership floor's hooks into the floors below (see
// membership_init.h).
#include "daemon/membership/membership_init.h"

#include "base/seams.h"
#include "daemon/membership/cluster_file_edit.h"
#include "daemon/membership/join.h"
#include "daemon/membership/live_reconfig.h"

void dok::initMembershipFloor(void) {
    dokJoinAgainHook = addDynamicHost;
    dokRsrcmapToClusterFileHook = addRsrcmapToClstFile;
    dokLiveRebuildHook = LiC_rebuildMasterLiveConf;
}
