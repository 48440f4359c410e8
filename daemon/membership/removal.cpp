// Dynamic hosts leaving the cluster (see removal.h): the removal itself, the
// notice to the other candidates and the two requests that ask for it.
#include "daemon/membership/removal.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/str_util.h"
#include "comm/client/call_dok.h"
#include "comm/client/master_list.h"
#include "comm/names/name_service.h"
#include "comm/wire/admin_msg.h"
#include "daemon/master/channel_maps.h"
#include "daemon/master/rvmod.h"
#include "daemon/membership/add_host_request.h"
#include "daemon/membership/cluster_doc.h"
#include "daemon/membership/cluster_file_change.h"
#include "daemon/membership/cluster_file_edit.h"
#include "daemon/model/authorise.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/local_cluster.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/rsrcmap_list.h"
#include "daemon/model/shared_inst_list.h"
#include "daemon/runtime/conn_notices.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/expired_dynamic_hosts.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/runtime/startup_values.h"

namespace {
// The hosts whose cache lines a living HostCacheRemovals will drop; null
// while none lives.
std::vector<std::string>* pendingCacheRemovals = nullptr;
}  // namespace

dok::HostCacheRemovals::HostCacheRemovals() : outer_(pendingCacheRemovals == nullptr) {
    if (outer_)
        pendingCacheRemovals = new std::vector<std::string>();
}

dok::HostCacheRemovals::~HostCacheRemovals() {
    if (!outer_)
        return;
    std::vector<std::string>* names = pendingCacheRemovals;
    pendingCacheRemovals = nullptr;
    dok::removeHostsFromCacheFile(*names);
    delete names;
}

namespace {

const char kRemove[] = "dynamicRemoveHost";

// Why the host may not leave, or null. The master and this host are held by
// the master role and by this daemon's own state, which a removal would
// leave pointing at a freed node; a master candidate is named by the master
// list and may take the role at any time.
const char* removalRefusal(const hostNode* node) {
    if (node == myHostPtr)
        return "it is this host";
    if (myClusterPtr != nullptr && myClusterPtr->masterPtr == node)
        return "it is the master";
    if (node->name != nullptr && getMasterCandidateNoByName_(node->name) >= 0)
        return "it is a master candidate";
    return nullptr;
}

// Whether the removal edits the cluster file the daemon reads: on the
// master, when the file follows dynamic membership (the host must have its
// line then), or for a removal asked for when the host has a line there (a
// host of the file, or one live reconfiguration added), so that the next
// start does not bring it back. The exchange's expiry, which may take many
// joined hosts in one walk, reads the file only in the first case.
bool removalEditsClusterFile(const hostNode* node, bool askedFor) {
    if (!masterMe)
        return false;
    if (updClusterFile)
        return true;
    return askedFor && dok::clusterFileHasHostLine(myClusterName, node->name);
}

// Whatever else holds the node lets go of it before it leaves the model; the
// channel answering (-1 for none) stays open for its answer.
void releaseReferences(hostNode* node, int answering) {
    if (myClusterPtr->prevMasterPtr == node)
        myClusterPtr->prevMasterPtr = nullptr;
    dok::shutdownChannelsOf(node, answering);
}

int stepFailed(const char* step) {
    kx_syslog(LOG_WARNING, "%s: %s() failed.", kRemove, step);
    return DOKE_UNKNOWN_HOST;
}

// Takes the host out of one instance's host set; the instance's own host
// reference forgets it too.
void leaveInstance(hostResource* record, resourceInstance* instance, hostNode* node) {
    if (instance->updHost == node)
        instance->updHost = nullptr;
    // The instance goes with its last host; the map entry that gives it to
    // hosts joining later must not outlive it.
    if (instance->numHosts == 1 && instance->hosts[0] == node)
        removeRsrcmapEntOfInstance(instance);
    dok::detachHostFromInstance(record, instance, node);
}

}  // namespace

int removeHostFromHostResources(hostNode* node) {
    if (node == nullptr)
        return 1;
    // Walk from the end: a record left without instances leaves the array.
    for (int r = numHostResources - 1; r >= 0; r--) {
        hostResource* record = hostResources[r];
        for (int i = record->numInstances - 1; i >= 0; i--) {
            resourceInstance* instance = record->instances[i];
            if (instance == nullptr || findHostInArray(instance->hosts, instance->numHosts, node) == nullptr)
                continue;
            const bool last = record->numInstances == 1 && instance->numHosts == 1;
            leaveInstance(record, instance, node);
            if (last)
                break;  // the record is gone
        }
    }
    // Instances that are no record's (none are expected) lose the host too.
    dok::leaveResourceInstances(node);
    return 1;
}

int removeHostFromSharedResources(hostNode* node) {
    if (node == nullptr)
        return 1;
    for (sharedResourceInstance* s = sharedResourceHead; s != nullptr;) {
        sharedResourceInstance* next = s->next;
        dok::detachHostFromSharedNode(s, node);
        s = next;
    }
    // The master's list of instance names for hosts outside the master list
    // refers to the names of these nodes and counts their hosts: it is built
    // anew at its next use.
    freeTmpSharedResInst();
    return 1;
}

void announceHostRemove(const char* hostName) {
    static const char fname[] = "announceHostRemove";
    if (hostName == nullptr || *hostName == '\0') {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: No host name specified. leaving ...", fname);
        return;
    }
    if (masterCandNames == nullptr || masterCandCount <= 0) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: %s_MASTER_LIST not defined. leaving ...", fname,
                      nuvEnabled ? "NUV" : "QAL");
        return;
    }
    const char* me = kx_getmyhostname2();
    std::string name = hostName;
    qalRemoveHost body = {name.data()};
    for (int i = 0; i < masterCandCount; i++) {
        const char* candidate = masterCandNames[i];
        if (candidate == nullptr || (me != nullptr && equalHost_(candidate, me)))
            continue;
        // Over a connection from a privileged port, which proves the master's
        // daemon to the candidate (a datagram's source proves nothing), sent
        // off the main loop: a candidate that is down holds up nobody.
        struct sockaddr_storage to;
        const bool queued = dok::daemonAddressOf(candidate, &to) &&
                            dok::sendNoticeOverConnection(to, DOK_REMOVE_HOST, &body, (xdrproc_t)xdr_qalRemoveHost,
                                                          "the removal notice");
        if (queued)
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Informing host %s of removed host %s.", fname, candidate, hostName);
        else
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Failed to inform host %s of removed host %s.", fname, candidate,
                          hostName);
    }
}

namespace {

// Why a host leaves: the load exchange's expiry, a request, or a take-over
// that finds it in neither file (the model follows the files, which stay as
// they are, and nobody else is told).
enum class Why { Expiry, Asked, FilesLack };

// dynamicRemoveHost, for any of the reasons. answering: the channel of the
// request asking for the removal, which may be the removed host's own and is
// answered before it is shut (-1 for none).
int removeNode(hostNode* node, int* leftModel, Why why, int answering = -1) {
    if (leftModel != nullptr)
        *leftModel = 0;
    if (node == nullptr || myClusterPtr == nullptr)
        return DOKE_UNKNOWN_HOST;
    // A batch of joins whose write is on its way is on disk and answered
    // first: the removal rewrites the same files.
    dok::waitForMembershipWrites();
    if ((node->flags & HFLAG_VY_JOBVM) && rvmod_is_init()) {
        node->inactivityCount = 0;
        DOK_DEBUG_LOG_FLAG(LC2_VY, LOG_DEBUG, "%s: job vm host %s cannot be removed", kRemove, node->name);
        return DOKE_CONTAINER_REMOVE;
    }
    if (removalRefusal(node) != nullptr)
        return DOKE_DENIED;
    dok::settleUpdClusterFile();
    // Only the master keeps the cluster file; a candidate told of a removal
    // follows in its model alone.
    const bool fileSteps = why != Why::FilesLack && removalEditsClusterFile(node, why == Why::Asked);
    if (fileSteps) {
        if (beginClusterFileChange(myClusterName) != 1)
            return stepFailed("beginClusterFileChange");
        if (addHostToClstFile(myClusterName, node->name, 0, 0, nullptr, nullptr) != 1)
            return stepFailed("addHostToClstFile");
    }
    if (keepDynamicHost) {
        if (node->status != nullptr && (node->status[0] & HOST_STAT_EXPIRED) == 0) {
            node->status[0] |= HOST_STAT_EXPIRED;
            dok::countExpiredHost();
        }
    } else {
        releaseReferences(node, answering);
        if (removeHost(myClusterPtr, node) != 1)
            return stepFailed("removeHost");
        if (leftModel != nullptr)
            *leftModel = 1;
        if (node->status != nullptr && (node->status[0] & HOST_STAT_EXPIRED))
            dok::uncountExpiredHost();
        dok::uncountLocalServer();
        if (node->flags & HFLAG_VY_JOBVM)
            dok::uncountJobVm();
        ns_deleteEntryByName_(node->name);
        removeHostFromHostResources(node);
        removeHostFromSharedResources(node);
    }
    if (fileSteps) {
        if (rmvRsrcmapFromClstFile(node->name) != 1)
            return stepFailed("rmvRsrcmapFromClstFile");
        if (endClusterFileChange(myClusterName) != 1)
            return stepFailed("endClusterFileChange");
    }
    if (masterMe && why != Why::FilesLack) {
        announceHostRemove(node->name);
        if (pendingCacheRemovals != nullptr)
            pendingCacheRemovals->push_back(node->name);
        else
            removeHostFromCacheFile(node->name);
    }
    if (!keepDynamicHost)
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: host %s is removed from the cluster", kRemove, node->name);
    return DOKE_OK;
}

}  // namespace

int dynamicRemoveHost(hostNode* node, int* leftModel) {
    return removeNode(node, leftModel, Why::Expiry);
}

// ---- The requests -------------------------------------------------------------

namespace {

// The removal a request from the sender asked for, on the channel given (-1
// for none), with the node released when it left the model. The reply code.
int removeByName(const char* fname, const char* hostName, struct sockaddr_storage* from, int answering = -1) {
    hostNode* node = myClusterPtr != nullptr ? findHostbyList(myClusterPtr->servers, hostName) : nullptr;
    if (node == nullptr) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Host %s not found in list", fname,
                      dok::loggableText(hostName, 64).c_str());
        return DOKE_UNKNOWN_HOST;
    }
    if (const char* why = removalRefusal(node)) {
        if (from == nullptr || dok::refusalLogged(*from, why, fname))
            kx_syslog(LOG_WARNING, "%s: Host %s is not removed: %s", fname, node->name, why);
        return DOKE_DENIED;
    }
    int left = 0;
    const int rc = removeNode(node, &left, Why::Asked, answering);
    if (rc == DOKE_OK)
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Host %s removed from cluster", fname, hostName);
    if (left)
        freeHostNodes(node, 0);
    return rc;
}

// Whether the sender is a master candidate's daemon, or root there: its
// address is a candidate's and it left the daemon port or a privileged one.
bool fromCandidate(struct sockaddr_storage* from) {
    hostNode* node = findHNbyAddr(from);
    if (node == nullptr || getMasterCandidateNoByName_(node->name) < 0)
        return false;
    return dok::fromPrivilegedSource(from) || dok::fromPeerDaemon(from, node);
}

}  // namespace

void removeHostReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "removeHostReq";
    qalRemoveHost body{};
    int code = DOKE_OK;
    // The request changes the model of this host: only another candidate,
    // from a port no ordinary user binds, may ask.
    if (!fromCandidate(from)) {
        if (dok::refusalLogged(from, "not a master candidate's daemon", fname))
            kx_syslog(LOG_WARNING, "%s: Request from <%s> refused: not a master candidate's daemon", fname,
                      dok::peerText(from).c_str());
        code = DOKE_DENIED;
    } else if (!xdr_qalRemoveHost(xdrs, &body, hdr) || body.hostName == nullptr) {
        code = DOKE_BAD_DATA;
    } else {
        code = removeByName(fname, body.hostName, from);
        if (code == DOKE_OK)
            kx_syslog(LOG_INFO, "%s: Host %s removed on the notice of <%s>", fname,
                      dok::loggableText(body.hostName, 64).c_str(), dok::peerText(from).c_str());
    }
    xdr_qalfree((xdrproc_t)xdr_qalRemoveHost, &body, hdr);
    dok::replyHeaderOnly(fname, hdr, code, from);
}

void dynRmvHostReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    static const char fname[] = "dynRmvHostReq";
    dok::ControlRequester who;
    int code = dok::controlPreamble(fname, xdrs, from, hdr, dok::CTRL_PORT | dok::CTRL_NEED_AUTH, &who);
    qalRemoveHost body{};
    if (code == DOKE_OK) {
        if (!xdr_qalRemoveHost(xdrs, &body, hdr) || body.hostName == nullptr)
            code = DOKE_BAD_DATA;
        else
            code = removeByName(fname, body.hostName, from, chfd);
    }
    xdr_qalfree((xdrproc_t)xdr_qalRemoveHost, &body, hdr);
    // Root on the removed host itself asks on a channel of that host: the
    // removal kept it, and the address of its record, for this answer.
    dok::answerRequest(fname, hdr, code, nullptr, nullptr, "xdr_NUVHeader", 8192, from, chfd,
                       "%s: Error sending dynamic removed host acknowledgement to %s (len=%d), failed : %m");
}

void dok::keepOnlyHostsOfTheFiles(bool hostCacheRead) {
    static const char fname[] = "keepOnlyHostsOfTheFiles";
    if (myClusterPtr == nullptr)
        return;
    // A cache that is there but could not be read would take every joined
    // host away.
    const char* cachePath = getHostCacheFileName();
    struct stat st;
    if (!hostCacheRead && cachePath[0] != '\0' && stat(cachePath, &st) == 0) {
        kx_syslog(LOG_WARNING, "%s: the host cache %s could not be read: the hosts are kept as they are", fname,
                  cachePath);
        return;
    }
    const std::string text = dok::clusterFileText(myClusterName);
    if (text.empty()) {
        kx_syslog(LOG_WARNING, "%s: the cluster file could not be read: the hosts are kept as they are", fname);
        return;
    }
    dok::ClusterDoc file;
    file.load(text);
    std::vector<hostNode*> gone;
    for (hostNode* node = myClusterPtr->servers; node != nullptr; node = node->next) {
        // The provisioning library's machines are the library's to list.
        const int provisioned = HFLAG_VY_JOBVM | HFLAG_VY_HYPERVISOR | HFLAG_VY_PHYSICAL;
        if (node->name == nullptr || removalRefusal(node) != nullptr || (node->flags & provisioned) != 0)
            continue;
        if (!file.hasHostLine(node->name, true) && !dok::hostInCacheFile(node->name))
            gone.push_back(node);
    }
    for (hostNode* node : gone) {
        kx_syslog(LOG_WARNING,
                  "%s: host %s is in neither the cluster file nor the host cache (it was removed while this host "
                  "did not hear of it): it leaves the cluster",
                  fname, node->name);
        int left = 0;
        removeNode(node, &left, Why::FilesLack);
        if (left)
            freeHostNodes(node, 0);
    }
}

void dok::resetRemoval(void) {
    delete pendingCacheRemovals;
    pendingCacheRemovals = nullptr;
}
