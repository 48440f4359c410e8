// The master floor's hooks into the floors below and its resets (see
// master_init.h).
#include "daemon/master/master_init.h"

#include "base/seams.h"
#include "daemon/master/announce.h"
#include "daemon/master/announce_confirm.h"
#include "daemon/master/candidates.h"
#include "daemon/master/channel_maps.h"
#include "daemon/master/conf_from_master.h"
#include "daemon/master/conf_service.h"
#include "daemon/master/decision.h"
#include "daemon/master/election.h"
#include "daemon/master/host_data.h"
#include "daemon/master/host_validation.h"
#include "daemon/master/master_role.h"
#include "daemon/master/min_sdok_conf.h"
#include "daemon/master/min_sdok_unpack.h"
#include "daemon/master/remote_hosts.h"
#include "daemon/master/remote_masters.h"
#include "daemon/master/rvmod.h"
#include "daemon/runtime/state_resets.h"
#include "provision/wmc_state_resets.h"

// Connects the master's modules to the daemon's common machinery. It fills the hook table through
// which other code can announce the master to a host, then registers one named reset for each
// master module. Nothing is reset here: each entry only stores a function, such as the one that
// empties mdokstartup or the one that frees the received shared-instance names, to be run later.
void dok::initMasterFloor(void) {
    // The whole table is assigned at once, so a member not named here becomes null, even if it was
    // set before.
    dokMasterHooks = {
        .announceToHost = announceMasterToHost,
    };

    // The provisioning module the master runs goes after the master's state.
    wmc_enter_state_resets();
    addStateReset("election", resetElection);
    addStateReset("announce_confirm", resetAnnouncementConfirmations);
    addStateReset("candidates", resetCandidates);
    addStateReset("announce", resetAnnounce);
    addStateReset("remote_hosts", resetRemoteHosts);
    addStateReset("remote_masters", resetRemoteMasters);
    addStateReset("conf_from_master", resetMasterConfState);
    // Only the pack counter returns to zero; the arrays behind the last packed record stay until
    // the next packing.
    addStateReset("min_sdok_conf", clearMinConfPacks);
    addStateReset("conf_service", dropConfFileCache);
    addStateReset("channel_maps", resetChannelMaps);
    addStateReset("decision", resetDecision);
    addStateReset("host_data", resetHostData);
    addStateReset("host_validation", resetHostValidation);
    addStateReset("master_role", resetMasterRole);
    addStateReset("min_sdok_unpack", resetMinConfReceived);
    addStateReset("rvmod", rvmodReset);
}
