// The provisioning module's host flags from a host's resources "vyhost" and
// "jobvm".
#include "daemon/model/rvmod_hostflag.h"

#include "base/containers/bitset.h"
#include "base/log.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"

namespace {

// True when the node's resource bit array holds the resource of that name.
bool hasResource(const hostNode* node, const char* name) {
    int i = validResource(name);
    return i >= 0 && i / 32 < dok::hostResWords() && node->resBitMaps != nullptr &&
           dok::wordBitIsSet(node->resBitMaps, i);
}

}  // namespace

void rvmod_set_hostflag(hostNode* node) {
    if (node == nullptr)
        return;
    bool server = hasResource(node, "vyhost");
    bool jobVm = hasResource(node, "jobvm");
    // A node whose resources are applied again (a remote cluster's host
    // described anew) keeps no flag of a resource it lost.
    node->flags &= ~(HFLAG_VY_SERVER | HFLAG_VY_JOBVM);
    if (server && jobVm) {
        kx_syslog(LOG_WARNING,
                  "%s: host %s cannot be a Quelt server host and a job virtual machine host at the same time, ignore this host",
                  "rvmod_set_hostflag", node->name != nullptr ? node->name : "");
        return;
    }
    if (server)
        node->flags |= HFLAG_VY_SERVER;
    if (jobVm)
        node->flags |= HFLAG_VY_JOBVM;
}
