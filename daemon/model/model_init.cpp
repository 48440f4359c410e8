// The model floor's hooks and resets (see model_init.h). The resets are
// entered from the tables up: they run in the opposite order, so hosts and
// clusters go before the resource instances, types and tables they refer to.
#include "daemon/model/model_init.h"

#include "base/seams.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_admins.h"
#include "daemon/model/cluster_file.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/float_clients.h"
#include "daemon/model/host_addresses.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/host_entry_ops.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/host_types.h"
#include "daemon/model/live_conf_binding.h"
#include "daemon/model/load_index.h"
#include "daemon/model/local_cluster.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_map.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/rsrcmap_list.h"
#include "daemon/model/shared_file.h"
#include "daemon/model/shared_inst_list.h"
#include "daemon/model/shared_sections.h"
#include "daemon/runtime/state_resets.h"
#include "liveconf/liveconf.h"

void dok::initModelFloor(void) {
    dokModelHooks = {
        .inFloatClientRange = dok::inFloatClientRange,
    };

    // The engine the cluster file is bound to goes after the model.
    LiC_enterStateResets();
    addStateReset("load_index", freeLoadIndexTable);
    addStateReset("resource_table", freeResTable);
    addStateReset("host_types", resetHostTypesAndModels);
    addStateReset("cluster_params", resetClusterParams);
    addStateReset("shared_sections", resetSharedSectionFlags);
    addStateReset("rsrcmap_list", freeRsrcmapList);
    addStateReset("resource_instance", freeResourceInstances);
    addStateReset("resource_map", resetResourceMaps);
    addStateReset("shared_inst_list", freeTmpSharedResInst);
    addStateReset("cluster_admins", resetClusterAdmins);
    // The local host's node shares the topology tree: both go after the hosts.
    addStateReset("host_node", resetHostNode);
    addStateReset("host_table", resetHostTable);
    addStateReset("cluster", freeClusters);
    addStateReset("float_clients", resetFloatClients);
    addStateReset("host_lookup", resetHostLookup);
    addStateReset("host_addresses", resetHostAddresses);
    addStateReset("host_entry_ops", resetHostEntryOps);
    addStateReset("host_cache_file", resetHostCacheFileName);
    addStateReset("local_cluster", resetLocalCluster);
    addStateReset("cluster_file", resetClusterFilePath);
    addStateReset("shared_file", resetSharedFileCheckSum);
    addStateReset("live_conf_binding", resetLiveConfBinding);
}
