// Reading the local cluster's cluster file and setting up the local cluster
// and host from it.
#include "daemon/model/cluster_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>

#include "base/containers/link.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/time/timing_line.h"
#include "base/user_identity.h"
#include "comm/names/host_attrib.h"
#include "comm/names/name_service.h"
#include "conf/section.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/model/live_conf_binding.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/host_windows.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/builtin_ext_res.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_admins.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/conf_open.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_section.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/local_cluster.h"
#include "daemon/model/post_read.h"
#include "daemon/model/remote_clusters.h"
#include "daemon/model/resource_map.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/section_reading.h"
#include "daemon/model/yv_network.h"

namespace {

const char kReadCluster2[] = "readCluster2";
const char kReadCluster[] = "readCluster";

// The path of the file being read; dok_whichFileRead points at it.
char clusterFilePath[4097];

// The live-configuration update thread: "Y" or "N" (any case); anything
// else is reported and leaves it off.
int liveConfThread() {
    const char* value = dokParams[DP_QAL_LIVE_CONF_THREAD].value;
    if (value == nullptr || strcasecmp(value, "N") == 0)
        return 0;
    if (strcasecmp(value, "Y") == 0)
        return 1;
    kx_syslog(LOG_WARNING, "%s: QAL_LIVE_CONF_THREAD got wrong configuration <%s>, should be Y/N.", kReadCluster2,
              value);
    return 0;
}

// The first place of the cluster's file that opens, its path in
// clusterFilePath; null (logged) when none opens.
FILE* openTheClusterFile(const clusterNode* cluster) {
    clusterFilePath[0] = '\0';
    for (const dok::ClusterFileCandidate& c : dok::clusterFileCandidates(cluster->name)) {
        snprintf(clusterFilePath, sizeof clusterFilePath, "%s", c.path.c_str());
        if (FILE* fp = confOpen(clusterFilePath, "r"))
            return fp;
    }
    if (clusterFilePath[0] == '\0')
        errno = ENOENT;
    kx_syslog(LOG_ERR, "%s: Cannot open '%s' %m.", kReadCluster2, clusterFilePath);
    return nullptr;
}

// Hands every raw logical line of the file to the live-configuration engine.
void replayLines(FILE* fp, int thread) {
    const char* slash = strrchr(clusterFilePath, '/');
    LiC_dokInit(dokParams[DP_QAL_LIVE_CONFDIR].value, 1, thread, slash != nullptr ? slash + 1 : clusterFilePath);
    dok::feedLiveLines(fp, LIC_CLUSTER_FILE);
}

// What the sections of the file achieved.
struct Walk {
    FILE* fp;
    clusterNode* cluster;
    int lineNum = 0;
    bool adminSeen = false;
    bool adminAccepted = false;
    bool failed = false;
};

// What follows a Host section: the hosts it defined are the cluster file's,
// the servers go into master-list order, the name service learns the hosts'
// kinds, and the cached dynamic hosts are added. False when no master
// candidate is a server.
bool afterHostSection(Walk& w) {
    for (hostNode* list : {w.cluster->servers, w.cluster->clients}) {
        for (hostNode* h = list; h != nullptr; h = h->next)
            h->inClusterFile = 1;
    }
    if (adjHostListOrder() < 0)
        return false;
    dokIsMasterCandidateHook = dok::localIsMasterCandidate;
    dokLocalHostKindHook = dok::localHostKind;
    ns_setGetHostAttribFuncPointer_(getHostAttribDok);
    ns_updateCache();
    readHostCache(w.cluster, 0);
    return true;
}

// One section, its name the first word of the Begin line. False when the
// read must end at once.
bool readSection(Walk& w, char* beginText) {
    const char* path = clusterFilePath;
    char* cursor = beginText;
    char* word = getNextWord_(&cursor);
    if (word == nullptr) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Keyword expected after Begin. Ignoring section", kReadCluster2, path,
                       w.lineNum);
        doSkipSection(w.fp, &w.lineNum, path, "unknown");
        return true;
    }
    std::string name = word;
    if (strcasecmp(word, "clustermanager") == 0 || strcasecmp(word, "clusteradmins") == 0) {
        w.adminSeen = true;
        if (w.cluster != myClusterPtr) {
            doSkipSection(w.fp, &w.lineNum, path, name.c_str());
        } else if (w.adminAccepted) {
            // The section's lines are passed over by the search for the next Begin.
            CONFIG_PROBLEM(LOG_ERR,
                      "%s: section <clustermanager> and <clusteradmins> cannot be configured in the same time, "
                      "ignoring the second section <%s>",
                      kReadCluster2, name.c_str());
        } else if (domanager(w.fp, path, &w.lineNum, name.c_str()) == 0) {
            w.adminAccepted = true;
        } else {
            w.failed = true;
        }
    } else if (strcasecmp(word, "parameters") == 0) {
        if (doclparams(w.fp, path, &w.lineNum) < 0)
            dok::noteCheckError();
    } else if (strcasecmp(word, "remoteclusters") == 0) {
        if (doclusters(w.fp, path, &w.lineNum) < 0)
            dok::noteCheckError();
    } else if (strcasecmp(word, "host") == 0) {
        dok::TimingLine timing("dohosts");
        if (dohosts(w.fp, w.cluster, path, &w.lineNum) < 0)
            w.failed = true;
        timing.finish();
        if (!afterHostSection(w))
            return false;
    } else if (strcasecmp(word, "resourcemap") == 0) {
        dok::TimingLine timing("doresourcemap");
        if (doresourcemap(w.fp, path, &w.lineNum) < 0)
            w.failed = true;
    } else {
        CONFIG_PROBLEM(LOG_ERR, "%s %s(%d): Invalid section name %s, ignoring section", kReadCluster2, path,
                       w.lineNum, name.c_str());
        doSkipSection(w.fp, &w.lineNum, path, name.c_str());
    }
    return true;
}

// The checks at the end of the file and the steps that need the whole file.
int finishFile(Walk& w) {
    if (!w.adminSeen)
        kx_syslog(LOG_ERR, "%s: ClusterAdmins section missing or not valid", clusterFilePath);
    if (w.cluster->servers == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%d): No hosts configured for cluster %s", kReadCluster2, clusterFilePath,
                  w.lineNum, w.cluster->name);
        return -1;
    }
    if (w.failed)
        return -1;
    addBuiltInExtResourceMap();
    adjIndx();
    chkUIdxAndSetDfltRunEdok();
    return w.adminSeen ? 0 : -1;
}

// The cluster's load-index names: one copy of each row name of li.
void copyLoadIndexNames(clusterNode* cluster) {
    auto* names = static_cast<char**>(calloc((size_t)(allInfo.numIndx > 0 ? allInfo.numIndx : 1), sizeof(char*)));
    bool ok = names != nullptr;
    for (int i = 0; ok && i < allInfo.numIndx; i++) {
        names[i] = putstr_(li[i].name);
        ok = names[i] != nullptr;
    }
    if (!ok) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kReadCluster, "calloc");
        dok_Exit("calloc");
    }
    if (cluster->loadIndexNames != nullptr) {
        for (int i = 0; i < cluster->numIndx; i++)
            free(cluster->loadIndexNames[i]);
        free(cluster->loadIndexNames);
    }
    cluster->loadIndexNames = names;
    cluster->numIndx = allInfo.numIndx;
    cluster->numUsrIndx = allInfo.numUsrIndx;
}

// This host's node, or null after the report (check mode only). A client-only
// host ends the daemon outside check mode.
hostNode* findLocalHost(clusterNode* cluster, int checkMode) {
    const char* name = kx_getmyhostname2();
    if (name == nullptr)
        dok_Exit("readCluster/kx_getmyhostname2");
    hostNode* node = findHostbyList(cluster->servers, name);
    if (node != nullptr)
        return node;
    node = findHostbyList(cluster->clients, name);
    if (node == nullptr) {
        kx_syslog(LOG_ERR, "%s: Local host %s not configured in Host section of file %s.cluster.%s", kReadCluster,
                  name, "nuv", cluster->name);
        if (checkMode)
            return nullptr;
        dok_Exit(kReadCluster);
    }
    kx_syslog(LOG_ERR, "%s: Local host %s is configured as client-only; DOK will not run on a client-only host",
              kReadCluster, name);
    if (!checkMode)
        dok_Exit(kReadCluster);
    // The daemon would not run here: the check reports it.
    dok::noteCheckError();
    return node;
}

// A host without run windows is always open; its state starts clear but
// unavailable: it has no load until its first exchange (readLoad clears the
// bit then), and a master holding itself available before that would place
// tasks on values it has not sampled.
void prepareLocalHost(hostNode* host) {
    bool noWindow = true;
    for (int day = 1; day <= 7; day++)
        noWindow = noWindow && host->week[day] == nullptr;
    if (noWindow) {
        for (int day = 1; day <= 7; day++)
            insertW(&host->week[day], -1.0f, 25.0f);
    }
    if (host->status != nullptr) {
        memset(host->status, 0, (size_t)(allInfo.numIndx / 32 + 2) * sizeof(int));
        host->status[0] = HOST_STAT_UNAVAIL;
    }
    checkHostWd();
}

// Root becomes the administrator when the file named none.
void defaultAdministrator(const clusterNode* cluster) {
    if (nClusAdmins != 0)
        return;
    kx_syslog(LOG_WARNING, "%s: No NUV managers are specified in file %s.cluster.%s, default cluster manager is root.",
              kReadCluster, "nuv", cluster->name);
    char root[256] = "root";
    if (getQALUserByUid_(0, root, sizeof root) < 0)
        snprintf(root, sizeof root, "%s", "root");
    int uid = 0;
    int gid = 0;
    char* name = root;
    adminList only = {1, &uid, &gid, &name};
    if (setAdmins(&only, 3) < 0)
        dok_Exit(kReadCluster);
}

// The host-cache names the first master candidate removes from the file.
void removeCachedNames(const hostNode* host) {
    if (hostCacheNamesToRemove == nullptr)
        return;
    while (auto* name = static_cast<char*>(popLink(hostCacheNamesToRemove))) {
        if (host->hostNo == 0)
            removeHostFromCacheFile(name);
        free(name);
    }
    finLink(hostCacheNamesToRemove);
    hostCacheNamesToRemove = nullptr;
}

}  // namespace

int readCluster2(clusterNode* cluster) {
    if (cluster == nullptr)
        return -1;
    int thread = liveConfThread();
    // A rewrite killed half-way left its temporary file beside the files.
    if (!dok_CheckMode)
        dok::removeStaleRewriteTemps(cluster->name);
    FILE* fp = openTheClusterFile(cluster);
    if (fp == nullptr)
        return -1;
    dok::noteClusterFileRead(clusterFilePath);
    replayLines(fp, thread);
    fclose(fp);
    if (configCheckSum(clusterFilePath, &cluster->checkSum) < 0)
        return -1;
    fp = confOpen(clusterFilePath, "r");
    if (fp == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", kReadCluster2, "confOpen", clusterFilePath);
        return -1;
    }
    Walk w{fp, cluster};
    bool go = true;
    char* begin;
    while (go && (begin = getBeginLineWarning(fp, &w.lineNum, clusterFilePath)) != nullptr)
        go = readSection(w, begin);
    fclose(fp);
    return go ? finishFile(w) : -1;
}

int readCluster(int checkMode) {
    clusterNode* cluster = findCluster(targetClusterList, myClusterName);
    if (cluster == nullptr) {
        kx_syslog(LOG_ERR, "My cluster name %s is not configured in %s.shared", myClusterName, "nuv");
        dok_Exit(kReadCluster);
    }
    dok::chooseLocalCluster(cluster);
    {
        dok::TimingLine timing("readCluster2");
        if (readCluster2(cluster) < 0)
            dok_Exit(kReadCluster);
    }
    if (dok::yvNetworkEnabled())
        inithostRes4YVNetwork();
    copyLoadIndexNames(cluster);
    setupHostNodeResBitArrays();
    dok::setLocalHost(findLocalHost(cluster, checkMode));
    if (myHostPtr == nullptr)
        return -1;
    prepareLocalHost(myHostPtr);
    defaultAdministrator(cluster);
    cluster->status = CLUST_LOCAL | CLUST_ACTIVE | CLUST_INFO_AVAIL | CLUST_IMPORT_WORK | CLUST_EXPORT_WORK;
    dok::shareAdminsWithCluster(cluster);
    removeCachedNames(myHostPtr);
    return 0;
}

namespace dok {

int localIsMasterCandidate(void) {
    return isMasterCandidate;
}

int localHostKind(const char* name) {
    if (myClusterPtr == nullptr || name == nullptr)
        return 0;
    if (h_getEnt_(&myClusterPtr->serverTable, name) != nullptr)
        return 1;
    if (h_getEnt_(&myClusterPtr->clientTable, name) != nullptr)
        return 2;
    return 0;
}

}  // namespace dok

void dok::resetClusterFilePath(void) {
    clusterFilePath[0] = '\0';
}
