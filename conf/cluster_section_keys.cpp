// The Parameters keywords and the Host columns of the cluster file, shared by
// the library's readers and the daemon's.
#include "conf/cluster_section_keys.h"

namespace dok {

ClusterParamKeys clusterParamKeys() {
    return ClusterParamKeys{{
#define CLUSTER_PARAM_KEY(key) {#key, nullptr, -1},
        CLUSTER_PARAM_KEYS(CLUSTER_PARAM_KEY)
#undef CLUSTER_PARAM_KEY
        {nullptr, nullptr, -1},
    }};
}

const char* const hostSectionColumns[HC_NCOLUMNS] = {"HOSTNAME",  "MODEL",  "TYPE",   "ND", "RESOURCES",
                                                      "RUNWINDOW", "REXPRI", "SERVER", "R",  "S"};

}  // namespace dok
