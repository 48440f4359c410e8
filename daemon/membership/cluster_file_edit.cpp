// The cluster file's four edits (see cluster_file_edit.h): each checks what it
// is given, takes the working copy of the change begun as a document
// (cluster_file_change.h), edits the document (cluster_doc.h) and keeps it.
#include "daemon/membership/cluster_file_edit.h"

#include <cstdlib>
#include <string>
#include <strings.h>

#include "base/log.h"
#include "base/str_util.h"
#include "daemon/membership/cluster_doc.h"
#include "daemon/membership/cluster_file_change.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/local_cluster.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/reply.h"

namespace {

// The pairs of a join as its Host line takes them, with the resources text
// made of them. False (logged) when the line could not speak for the host
// alone: a HOSTNAME pair naming another host, or a host name that would not
// read back as one value.
bool joinPairs(const char* fname, const char* hostName, int numVar, char** names, char** values,
               dok::HostPairs& pairs) {
    pairs = dok::HostPairs{numVar, names, values, ""};
    const char* named = pairs.get("HOSTNAME");
    if (named != nullptr && !equalHost_(named, hostName)) {
        kx_syslog(LOG_ERR, "%s: HOSTNAME <%s> does not name host <%s>; not written", fname,
                  dok::loggableText(named, 64).c_str(), dok::loggableText(hostName, 64).c_str());
        return false;
    }
    if (!dok::readsBackAsOne(hostName, false)) {
        kx_syslog(LOG_ERR, "%s: host name <%s> cannot stand in the cluster file", fname,
                  dok::loggableText(hostName, 64).c_str());
        return false;
    }
    char* r = getRsrcStr(numVar, names, values);
    if (r != nullptr) {
        pairs.resources = r;
        free(r);
    }
    while (!pairs.resources.empty() && pairs.resources.back() == ' ')
        pairs.resources.pop_back();
    return true;
}

}  // namespace

int addHostToClstFile(const char* clusterName, const char* hostName, int mode, int numVar, char** names,
                      char** values) {
    static const char fname[] = "addHostToClstFile";
    if (clusterName == nullptr || *clusterName == '\0' || hostName == nullptr || *hostName == '\0') {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Invalid parameters. clusterName = 0x%x hostName - 0x%x", fname,
                      clusterName != nullptr ? 1 : 0, hostName != nullptr ? 1 : 0);
        return 0;
    }
    const bool add = mode == 1;
    if (add && (numVar < 0 || (numVar > 0 && (names == nullptr || values == nullptr)))) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Invalid parameters. numVar - %d nameList - 0x%x valList - 0x%x",
                      fname, numVar, names != nullptr ? 1 : 0, values != nullptr ? 1 : 0);
        return 0;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: clusterName <%s> hostName <%s> numVar=<%d>", fname, clusterName,
                  hostName, add ? numVar : 0);
    dok::HostPairs pairs;
    if (add && !joinPairs(fname, hostName, numVar, names, values, pairs))
        return 0;
    dok::ClusterDoc scratch;
    dok::ClusterDoc* doc = dok::openWorkingCopy(fname, clusterName, scratch);
    if (doc == nullptr)
        return 0;
    if (add) {
        if (doc->addHost(fname, hostName, pairs) != 1)
            return 0;
    } else if (!doc->removeHost(hostName)) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Try to remove none exist host %s", fname, hostName);
        return 0;
    }
    return dok::keepWorkingCopy(fname, *doc) ? 1 : 0;
}

int addRsrcmapToClstFile(const char* clusterName, int mode, const char* resName, const char* location,
                         const char* hostName) {
    static const char fname[] = "addRsrcmapToClstFile";
    if (clusterName == nullptr || *clusterName == '\0') {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Invalid parameter. clusterName = %s ", fname, "");
        return 0;
    }
    if (resName == nullptr || *resName == '\0' || location == nullptr || *location == '\0') {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Invalid parameters. rsrcname - 0x%x rsrcmap - 0x%x", fname,
                      resName != nullptr ? 1 : 0, location != nullptr ? 1 : 0);
        return 0;
    }
    // A resource named Begin or End would give a line read as a section's
    // marker, which ends the ResourceMap section before its end.
    if (!dok::readsBackAsOne(resName, false) || !dok::readsBackAsOne(location, true) ||
        (hostName != nullptr && !dok::readsBackAsOne(hostName, false)) || strcasecmp(resName, "begin") == 0 ||
        strcasecmp(resName, "end") == 0) {
        kx_syslog(LOG_ERR, "%s: resource map <%s> of <%s> cannot stand in the cluster file", fname,
                  dok::loggableText(resName, 64).c_str(), dok::loggableText(location, 128).c_str());
        return 0;
    }
    dok::ClusterDoc scratch;
    dok::ClusterDoc* doc = dok::openWorkingCopy(fname, clusterName, scratch);
    if (doc == nullptr)
        return 0;
    doc->addResourceMap(fname, mode == 1, resName, location, hostName);
    return dok::keepWorkingCopy(fname, *doc) ? 1 : 0;
}

int rmvRsrcmapFromClstFile(const char* hostName) {
    static const char fname[] = "rmvRsrcmapFromClstFile";
    if (hostName == nullptr || *hostName == '\0') {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Invalid parameter. host name = %s ", fname, "");
        return 0;
    }
    dok::ClusterDoc scratch;
    dok::ClusterDoc* doc = dok::openWorkingCopy(fname, myClusterName, scratch);
    if (doc == nullptr || !doc->removeFromResourceMaps(fname, hostName))
        return 0;
    return dok::keepWorkingCopy(fname, *doc) ? 1 : 0;
}

bool dok::clusterFileHasHostLine(const char* clusterName, const char* hostName) {
    if (hostName == nullptr)
        return false;
    // A batch's held edits count: a host admitted earlier in the batch has
    // its line there.
    if (ClusterDoc* held = heldDocFor(clusterName))
        return held->hasHostLine(hostName, true);
    ClusterDoc file;
    file.load(clusterFileText(clusterName));
    return file.hasHostLine(hostName, false);
}
