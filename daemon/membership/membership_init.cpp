// The membership floor's hooks into the floors below and its resets (see
// membership_init.h).
#include "daemon/membership/membership_init.h"

#include "base/seams.h"
#include "daemon/membership/add_host_request.h"
#include "daemon/membership/cluster_file_edit.h"
#include "daemon/membership/disk_writer.h"
#include "daemon/membership/join.h"
#include "daemon/membership/live_reconfig.h"
#include "daemon/membership/removal.h"
#include "daemon/runtime/state_resets.h"

// Hands the lower floors plain function pointers, so that they can call into membership without
// including its headers: first the hook table, then one named reset for each module.
void dok::initMembershipFloor(void) {
    // The assignment replaces the whole table: a hook not named here falls back to its default
    // instead of keeping an earlier value.
    dokMembershipHooks = {
        .joinAgain = addDynamicHost,
        .rsrcmapToClusterFile = addRsrcmapToClstFile,
        .liveRebuild = LiC_rebuildMasterLiveConf,
        .keepOnlyFileHosts = keepOnlyHostsOfTheFiles,
    };

    addStateReset("cluster_file_change", resetClusterFileChange);
    addStateReset("join", resetJoinState);
    // Drops host names still queued for a HostCacheRemovals batch, leaving their cache lines in
    // place.
    addStateReset("removal", resetRemoval);
    addStateReset("disk_writer", joinDiskWork);
    addStateReset("add_host_request", resetJoinBatch);
    addStateReset("live_reconfig", resetLiveConfRebind);
}
