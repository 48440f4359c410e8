// The resource-information query (see resource_info.h): the handler, the
// collection of host-level resources and the reply's release.
#include "daemon/master/resource_info.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/str_util.h"
#include "base/time/timing_line.h"
#include "base/toolkit.h"
#include "comm/wire/codec.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/master/rvmod.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/master/shared_resources.h"
#include "daemon/master/wrong_master.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/resource_instance.h"

namespace {

// The host whose request is being served, for the lines about what it
// asked for.
const struct sockaddr_storage* requester = nullptr;

// Buffer size for answers that carry only a code and no resource records.
constexpr int kRefusalBufSize = 8192;
// Added to the size collected while copying, as room for what that estimate does not count.
constexpr int kReplyExtra = 32768;

// A copy of a name of at most KX_HOSTNAMELEN characters, as the reply carries
// host names.
char* hostNameCopy(const char* name) {
    // A null name becomes an empty string, so a null result can only mean that memory ran out. The
    // copy belongs to the reply and is freed by freeInstance.
    return strndup(name != nullptr ? name : "", KX_HOSTNAMELEN);
}

// A name without its "@cluster" suffix.
std::string withoutCluster(const char* name) {
    // Cuts at the first "@": "hostA@east" gives "hostA", and a name without one comes back whole.
    std::string s = name != nullptr ? name : "";
    size_t at = s.find('@');
    return at == std::string::npos ? s : s.substr(0, at);
}

// Whether a host of an instance is left out of an unfiltered answer because
// it is not a local server or is a job machine of the provisioning add-on.
bool skippedAsJobVm(const hostNode* host) {
    hostNode* local = findHostIgnoreCluster(host->name);
    return local == nullptr || (local->flags & HFLAG_VY_JOBVM);
}

// Compares with equalHost_ rather than by plain string comparison, and passes over empty host
// slots.
bool holdsHost(const resourceInstance* inst, const hostNode* filter) {
    for (int h = 0; h < inst->numHosts; h++)
        if (inst->hosts[h] != nullptr && inst->hosts[h]->name != nullptr && equalHost_(inst->hosts[h]->name, filter->name))
            return true;
    return false;
}

// Frees only the host names and their array. The value still belongs to the resource it was taken
// from. Resetting both fields makes a second call harmless.
void freeInstance(resInstanceEntry& e) {
    for (int h = 0; h < e.numHosts; h++)
        free(e.hostNames[h]);
    free(e.hostNames);
    e.hostNames = nullptr;
    e.numHosts = 0;
}

}  // namespace

// The suffix is dropped without being checked: "hostA@east" finds the local hostA even if east is
// another cluster. A null result means either an unknown name or no local cluster.
hostNode* findHostIgnoreCluster(const char* name) {
    if (myClusterPtr == nullptr || name == nullptr)
        return nullptr;
    return findHostbyHash(myClusterPtr, withoutCluster(name).c_str());
}

hostNode* findClientIgnoreCluster(const char* name) {
    if (myClusterPtr == nullptr || name == nullptr)
        return nullptr;
    return findClientbyHash(myClusterPtr, withoutCluster(name).c_str());
}

// Appends one record at index numResources, so the caller must have made sure there is room. The
// resource's name and the instance values are borrowed, not copied: the reply has to be encoded
// while the resources still exist. The instance array and the host names are the reply's own.
int copyResource(resourceInfoReply* reply, hostResource* resource, int* size, hostNode* filter, int options) {
    static const char fname[] = "copyResource";
    resInfoEntry& rec = reply->resInfo[reply->numResources];
    rec = resInfoEntry{};
    rec.resourceName = resource->name;
    // A negative count is taken as none. The size estimate uses this full count, including
    // instances skipped later: the name "lic" with 2 instances adds 24 * 2 + 3 + 1 = 52 bytes,
    // before values and hosts.
    const int n = std::max(resource->numInstances, 0);
    // At least one element is asked for, because calloc may return null for zero elements and that
    // would be taken for lack of memory.
    rec.instances = static_cast<resInstanceEntry*>(calloc((size_t)std::max(n, 1), sizeof(resInstanceEntry)));
    if (rec.instances == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return DOKE_NO_MEM;
    }
    // Counted from here so that the handler frees what was built so far.
    reply->numResources++;
    *size += 24 * n + (int)strlen(resource->name) + 1;
    const bool dropJobVms = rvmod_is_init() && filter == nullptr && (options & RESINFO_NO_JOB_VMS);
    for (int i = 0; i < n; i++) {
        resourceInstance* inst = resource->instances[i];
        // The filter chooses whole instances: one that holds the wanted host is copied with all
        // its hosts, not with that host alone.
        if (inst == nullptr || (filter != nullptr && !holdsHost(inst, filter)))
            continue;
        // The target index falls behind i as instances are skipped: if instance 0 is left out,
        // instance 1 goes into slot 0.
        resInstanceEntry& e = rec.instances[rec.numInstances];
        e.value = inst->value;
        e.hostNames = static_cast<char**>(calloc((size_t)std::max(inst->numHosts, 1), sizeof(char*)));
        if (e.hostNames == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            return DOKE_NO_MEM;
        }
        // Counted as soon as its host array exists, so that freeResourceInfoReply also reaches an
        // instance whose copying fails halfway.
        rec.numInstances++;
        for (int h = 0; h < inst->numHosts; h++) {
            hostNode* host = inst->hosts[h];
            if (host == nullptr || host->name == nullptr || (dropJobVms && skippedAsJobVm(host)))
                continue;
            e.hostNames[e.numHosts] = hostNameCopy(host->name);
            if (e.hostNames[e.numHosts] == nullptr) {
                kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
                return DOKE_NO_MEM;
            }
            e.numHosts++;
            *size += 64;
        }
        // An instance left without hosts is taken back and its slot is used for the next one. The
        // resource itself stays in the reply, even with no instances at all.
        if (e.numHosts == 0) {
            freeInstance(e);
            rec.numInstances--;
            continue;
        }
        *size += (int)strlen(inst->value != nullptr ? inst->value : "") + 1;
    }
    return DOKE_OK;
}

// Adds to *size without setting it, so the caller starts it at 0. On an error the reply may hold
// records already copied, and the caller must free it in that case too.
int checkResources(struct resourceInfoReq* req, resourceInfoReply* reply, int* size) {
    static const char fname[] = "checkResources";
    // One single empty name asks for every resource. An empty name among several is not special
    // and is compared like any other.
    const bool all = req->numResources == 1 && req->resourceNames != nullptr && req->resourceNames[0] != nullptr &&
                     req->resourceNames[0][0] == '\0';
    *reply = resourceInfoReply{};
    if (numHostResources <= 0 || hostResources == nullptr)
        return DOKE_NO_SHARED_RES;
    hostNode* filter = nullptr;
    // A null name or a single blank means no host filter; any other text must name a server or
    // client of the local cluster.
    if (req->hostName != nullptr && strcmp(req->hostName, " ") != 0) {
        if (myClusterPtr != nullptr) {
            filter = findHostbyList(myClusterPtr->servers, req->hostName);
            if (filter == nullptr)
                filter = findHostbyList(myClusterPtr->clients, req->hostName);
        }
        if (filter == nullptr) {
            if (dok::refusalLogged(requester, "unknown host name", fname))
                kx_syslog(LOG_ERR, "%s: Host <%s>  is not used by cluster <%s>", fname,
                          dok::loggableText(req->hostName, 256).c_str(),
                          myClusterPtr != nullptr && myClusterPtr->name != nullptr ? myClusterPtr->name : "");
            return DOKE_UNKNOWN_HOST;
        }
        // A host marked expired gets the same code as an unknown one, unless the request's options
        // accept expired hosts.
        if (filter->status != nullptr && (filter->status[0] & HOST_STAT_EXPIRED) && !(req->options & RESINFO_EXPIRED_OK))
            return DOKE_UNKNOWN_HOST;
    }
    // One slot per local resource, zeroed. The loop below relies on this size when it checks for
    // room.
    reply->resInfo = static_cast<resInfoEntry*>(calloc((size_t)numHostResources, sizeof(resInfoEntry)));
    if (reply->resInfo == nullptr)
        return DOKE_NO_MEM;
    *size += 24 + 24 * numHostResources;
    // A request for everything makes one pass without a wanted name, and that pass takes each
    // resource in turn.
    const int names = all ? 1 : std::max(req->numResources, 0);
    for (int k = 0; k < names; k++) {
        const char* wanted = all ? nullptr : req->resourceNames[k];
        bool matched = false;
        for (int r = 0; r < numHostResources; r++) {
            hostResource* res = hostResources[r];
            if (res == nullptr || res->name == nullptr || (!all && (wanted == nullptr || strcmp(res->name, wanted) != 0)))
                continue;
            // Set before the check for room, so that a resource which exists but finds the array
            // full is not reported as unknown.
            matched = true;
            // A request naming resources more often than there are records
            // gets no more than one record per resource: the array has no more
            // room.
            if (reply->numResources >= numHostResources)
                break;
            if (int code = copyResource(reply, res, size, filter, req->options); code != DOKE_OK)
                return code;
            if (!all)
                break;
        }
        // One unknown name fails the whole request, even if earlier names were found and copied.
        if (!matched && !all)
            return DOKE_UNKNOWN_RESNAME;
    }
    return DOKE_OK;
}

// Works like copyResource, but from the table of shared resources in a remote cluster's record.
// The resource name and the values are borrowed from that table, while the host names are built
// anew with the cluster's name.
int copyResource4RmtCluster(resourceInfoReply* reply, resInfoEntry* shared, const char* clusterName, int* size) {
    static const char fname[] = "copyResource4RmtCluster";
    resInfoEntry& rec = reply->resInfo[reply->numResources];
    rec = resInfoEntry{};
    rec.resourceName = shared->resourceName;
    const int n = std::max(shared->numInstances, 0);
    rec.instances = static_cast<resInstanceEntry*>(calloc((size_t)std::max(n, 1), sizeof(resInstanceEntry)));
    if (rec.instances == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return DOKE_NO_MEM;
    }
    reply->numResources++;
    *size += 24 * n + (int)strlen(shared->resourceName != nullptr ? shared->resourceName : "") + 1;
    const char* cluster = clusterName != nullptr ? clusterName : "";
    for (int i = 0; i < n && shared->instances != nullptr; i++) {
        const resInstanceEntry& from = shared->instances[i];
        resInstanceEntry& e = rec.instances[rec.numInstances];
        e.value = from.value;
        const int hosts = std::max(from.numHosts, 0);
        e.hostNames = static_cast<char**>(calloc((size_t)std::max(hosts, 1), sizeof(char*)));
        if (e.hostNames == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            return DOKE_NO_MEM;
        }
        // Unlike in copyResource, an instance that ends up without hosts stays in the reply.
        rec.numInstances++;
        *size += (int)strlen(from.value != nullptr ? from.value : "") + 1;
        for (int h = 0; h < hosts && from.hostNames != nullptr; h++) {
            const char* host = from.hostNames[h] != nullptr ? from.hostNames[h] : "";
            // Cut to the length the reply's host names may have.
            char name[KX_HOSTNAMELEN + 1];
            // The host name "all" is replaced by the cluster's name alone. For cluster "east",
            // "all" becomes "east" and "hostA" becomes "hostA@east".
            if (strcmp(host, "all") == 0)
                snprintf(name, sizeof name, "%s", cluster);
            else
                snprintf(name, sizeof name, "%s@%s", host, cluster);
            e.hostNames[e.numHosts] = strdup(name);
            if (e.hostNames[e.numHosts] == nullptr) {
                kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
                return DOKE_NO_MEM;
            }
            e.numHosts++;
            *size += 64;
        }
    }
    return DOKE_OK;
}

// Collects the local resources and then those shared by the remote clusters. The request's host
// name is not looked at, so no host filter applies, and the options matter only for the local
// resources.
int checkResources4GB(struct resourceInfoReq* req, resourceInfoReply* reply, int* size) {
    static const char fname[] = "checkResources4GB";
    const bool all = req->numResources == 1 && req->resourceNames != nullptr && req->resourceNames[0] != nullptr &&
                     req->resourceNames[0][0] == '\0';
    *reply = resourceInfoReply{};
    // Counts the same tables the loops below copy from: 3 local resources and two clusters sharing
    // 2 and 4 give room for 9 records.
    int room = std::max(numHostResources, 0);
    for (clusterNode* c = targetClusterList; c != nullptr; c = c->next)
        if (c != myClusterPtr && c->sharedRscTable != nullptr)
            room += std::max(c->numSharedRsc, 0);
    if (room == 0)
        return DOKE_NO_SHARED_RES;
    reply->resInfo = static_cast<resInfoEntry*>(calloc((size_t)room, sizeof(resInfoEntry)));
    if (reply->resInfo == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return DOKE_NO_MEM;
    }
    *size += 24 + 24 * room;
    const int names = all ? 1 : std::max(req->numResources, 0);
    for (int k = 0; k < names; k++) {
        const char* wanted = all || req->resourceNames == nullptr ? nullptr : req->resourceNames[k];
        // A null name on either side does not match; only a request for everything goes without a
        // wanted name.
        auto matches = [&](const char* name) {
            return name != nullptr && (all || (wanted != nullptr && strcmp(name, wanted) == 0));
        };
        bool matched = false;
        for (int r = 0; r < numHostResources && hostResources != nullptr; r++) {
            hostResource* res = hostResources[r];
            if (res == nullptr || !matches(res->name))
                continue;
            matched = true;
            if (reply->numResources >= room)
                break;
            if (int code = copyResource(reply, res, size, nullptr, req->options); code != DOKE_OK)
                return code;
            if (!all)
                break;
        }
        for (clusterNode* c = targetClusterList; c != nullptr; c = c->next) {
            if (c == myClusterPtr || c->sharedRscTable == nullptr)
                continue;
            for (int r = 0; r < c->numSharedRsc; r++) {
                resInfoEntry* shared = &c->sharedRscTable[r];
                if (!matches(shared->resourceName))
                    continue;
                matched = true;
                if (reply->numResources >= room)
                    break;
                if (int code = copyResource4RmtCluster(reply, shared, c->name, size); code != DOKE_OK)
                    return code;
                // Ends the search in this cluster only. A name found locally and in two remote
                // clusters gives three records.
                if (!all)
                    break;
            }
        }
        if (!matched && !all)
            return DOKE_UNKNOWN_RESNAME;
    }
    // Only the full listing is sorted. An answer to named resources keeps the order of the
    // request.
    if (all)
        sortResourceInfo(reply);
    return DOKE_OK;
}

void sortResourceInfo(resourceInfoReply* reply) {
    if (reply == nullptr || reply->resInfo == nullptr || reply->numResources <= 1)
        return;
    // The sort is stable, so among records of the same name the local one stays first, followed by
    // the remote ones in the order of the cluster list. The names must not be null; both
    // collecting functions skip resources without one before copying.
    std::stable_sort(reply->resInfo, reply->resInfo + reply->numResources,
                     [](const resInfoEntry& a, const resInfoEntry& b) {
                         return strcmp(a.resourceName, b.resourceName) < 0;
                     });
}

// Also takes a reply that is empty or was abandoned halfway, since the counts cover just what was
// built. Resource names and values are left alone because the reply only borrows them.
void freeResourceInfoReply(resourceInfoReply* reply) {
    if (reply == nullptr)
        return;
    for (int r = 0; reply->resInfo != nullptr && r < reply->numResources; r++) {
        resInfoEntry& rec = reply->resInfo[r];
        for (int i = 0; rec.instances != nullptr && i < rec.numInstances; i++)
            freeInstance(rec.instances[i]);
        free(rec.instances);
    }
    free(reply->resInfo);
    reply->resInfo = nullptr;
    reply->numResources = 0;
}

void resourceInfoReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    static const char fname[] = "resourceInfoReq";
    DOK_DEBUG_LOG(LC_TRACE | LC_COMM | LC_HANG, LOG_DEBUG1, "%s: Entering this routine...", fname);
    // Only the master answers; any other host redirects the client before decoding the request.
    if (!masterMe) {
        dok::redirectToMaster(from, hdr, chfd);
        return;
    }
    struct resourceInfoReq req = {};
    if (!xdr_resourceInfoReq(xdrs, &req, hdr)) {
        if (dok::refusalLogged(from, "undecodable request", fname))
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_resourceInfoReq");
        // A decoding that failed midway may already have allocated parts of the request, so it is
        // released here as well.
        xdr_qalfree((xdrproc_t)xdr_resourceInfoReq, &req, hdr);
        dok::answerRequest(fname, hdr, DOKE_BAD_DATA, nullptr, nullptr, "xdr_NUVHeader", kRefusalBufSize, from, chfd);
        return;
    }
    resourceInfoReply reply = {};
    int size = 0;
    int code;
    requester = from;
    // Clears the pointer on leaving the handler, because the address it points to belongs to the
    // caller and must not be used after this request.
    dok::OnScopeExit served([] { requester = nullptr; });
    if (isGridBroker()) {
        dok::TimingLine timing("checkResources4GB", 1);
        code = checkResources4GB(&req, &reply, &size);
    } else {
        dok::TimingLine timing("checkResources", 1);
        code = checkResources(&req, &reply, &size);
    }
    // The request can go before the answer is encoded, because the reply borrows from the resource
    // tables and not from the request.
    xdr_qalfree((xdrproc_t)xdr_resourceInfoReq, &req, hdr);
    const bool ok = code == DOKE_OK;
    const char* failure = "%s: Failed in sending kxresources reply to %s (len=%d): %m";
    {
        // Stays empty when there is no channel, so that only writes to a channel are timed.
        std::optional<dok::TimingLine> timing;
        if (chfd >= 0)
            timing.emplace("resourceInfoReq(): chanWrite_", 1);
        // Records go out only on success; after an error the client gets the code alone, even if
        // some were collected. A collected size of 500 gives a buffer of 500 + 32768 = 33268
        // bytes.
        dok::answerRequest(fname, hdr, code, ok ? &reply : nullptr, (xdrproc_t)xdr_resourceInfoReply,
                           "xdr_encodeMsg_NUV", ok ? size + kReplyExtra : kRefusalBufSize, from, chfd, failure);
    }
    // Has to follow the answer, which is encoded from these records, and runs after errors too, to
    // release a partly built reply.
    freeResourceInfoReply(&reply);
}
