// The communication library's resets (see comm_resets.h).
#include "comm/client/comm_resets.h"

#include "base/state_resets.h"
#include "comm/channel/channel.h"
#include "comm/channel/conn_table.h"
#include "comm/client/call_dok.h"
#include "comm/client/cluster_admin.h"
#include "comm/client/conf_from_master.h"
#include "comm/client/eauth.h"
#include "comm/client/master_list.h"
#include "comm/client/query_api.h"
#include "comm/names/host_cache.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "conf/conf_resets.h"

namespace {

// The channel table as in a new process: every channel closed, the table
// made again by the next osInit_ or chanInit_.
void resetChannelTable() {
    chanCleanup_();
}

}  // namespace

void dok::enterCommResets(void) {
    enterConfResets();
    addStateReset("comm/net/sockaddr", resetAddressFamilies);
    // The name service's reset takes the registered hosts and the local
    // host name with it.
    addStateReset("comm/names/name_service", ns_resetState);
    addStateReset("comm/names/host_cache", hostCacheResetState);
    addStateReset("comm/channel/channel", resetChannelTable);
    addStateReset("comm/channel/conn_table", connTableResetState);
    addStateReset("comm/client/master_list", resetMasterList);
    addStateReset("comm/client/conf_from_master", resetConfFromMaster);
    addStateReset("comm/client/call_dok", callDokResetState);
    addStateReset("comm/client/query_api", queryApiResetState);
    addStateReset("comm/client/cluster_admin", clusterAdminResetState);
    addStateReset("comm/client/eauth", resetEauth);
}
