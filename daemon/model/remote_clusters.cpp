// The RemoteClusters section of the cluster file: status bits and settings of
// the clusters the local cluster exchanges with.
#include "daemon/model/remote_clusters.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "base/lines.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/toolkit.h"
#include "conf/section.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/section_reading.h"

namespace {

// Turns the rows of a RemoteClusters section into status bits and settings on entries of
// targetClusterList. doclusters takes every cluster out of the exchange, checks the title line,
// then maps each row into a key table and hands it to takeCluster, which reads the optional
// columns through column() and leaves AUTH to takeAuthMethod. The cluster list must be filled and
// myClusterPtr set beforehand, since rows only find existing clusters and the local one is told
// apart by its pointer. Rows take effect as they are read, so a later error does not undo them.
const char kFname[] = "doclusters";

// Each value is a row index into the keys table of doclusters, so the two must keep the same
// order.
enum RemoteKey { RC_CLUSTERNAME, RC_EQUIV, RC_CACHE_INTERVAL, RC_RECV_FROM, RC_AUTH };

// A column the title line names, holding a value.
const char* column(const keyList* keys, int row) {
    return keys[row].position >= 0 ? keys[row].val : nullptr;
}

// True when the external authentication program of the method exists in
// QAL_SERVERDIR. A method that would name a file elsewhere has none.
bool eauthProgramExists(const char* method, std::string* program) {
    // With the directory /opt/etc and the method abc the path is /opt/etc/eauth.abc. It is filled
    // in even when the answer is false, because the caller's warning prints it.
    const char* dir = dokParams[DP_QAL_SERVERDIR].value;
    *program = std::string(dir != nullptr ? dir : "") + "/eauth." + method;
    if (dir == nullptr || strchr(method, '/') != nullptr || strstr(method, "..") != nullptr)
        return false;
    struct stat st;
    return stat(program->c_str(), &st) == 0;
}

// The AUTH column: the cluster's method, and for the local cluster the local
// method too; both are cleared when the method's program is missing.
void takeAuthMethod(clusterNode* c, const char* method) {
    bool local = c == myClusterPtr;
    // The chain stops at the first copy that fails, and the local method is only touched for the
    // local cluster's own row.
    bool copied = dok::setText(&c->authMethod, method) && (!local || dok::setText(&c->localAuthMethod, method));
    if (!copied) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kFname, "malloc");
        return;
    }
    if (dok::debugOn(LC_MULTI) && dok::debugOn(LC_TRACE)) {
        if (local && method[0] == '\0')
            kx_syslog(LOG_DEBUG, "doclusters: default authentication method is used for local cluster");
        else if (local)
            kx_syslog(LOG_DEBUG, "doclusters: authentication method <%s> is used for local cluster ", method);
        else if (method[0] == '\0')
            kx_syslog(LOG_DEBUG, "doclusters: default authentication method is prefer for cluster <%s>", c->name);
        else
            kx_syslog(LOG_DEBUG, "doclusters: authentication method <%s> is prefer for cluster <%s>", method,
                      c->name);
    }
    // An empty method stands for the default one, so there is no program to look for.
    if (method[0] == '\0')
        return;
    std::string program;
    if (eauthProgramExists(method, &program))
        return;
    CONFIG_PROBLEM(LOG_WARNING, "%s: Eauth <%s> corresponding to method <%s> missing: ignoring", kFname,
                   program.c_str(), method);
    // Only the method is dropped: the cluster stays active and takeCluster goes on with the rest
    // of its settings.
    dok::setText(&c->authMethod, nullptr);
    dok::setText(&c->localAuthMethod, nullptr);
}

// One row naming a known cluster.
void takeCluster(clusterNode* c, const keyList* keys) {
    c->status |= CLUST_ACTIVE;
    // The local cluster may have a row of its own, for instance to set AUTH, without turning
    // multi-cluster mode on.
    if (c != myClusterPtr)
        dok::enterMultiClusterMode();
    const char* equiv = column(keys, RC_EQUIV);
    if (equiv != nullptr && strcasecmp(equiv, "y") == 0) {
        c->status |= CLUST_EQUIV;
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "doclusters: cluster %s is equivalent to local cluster status=%x", c->name,
                      (unsigned)c->status);
    }
    if (const char* interval = column(keys, RC_CACHE_INTERVAL)) {
        // "300" gives 300 and "-5" falls back to 60, while text without a leading number reads as
        // 0 and is kept. Without the column the interval stays as it was.
        c->cacheInterval = atoi(interval);
        if (c->cacheInterval < 0)
            c->cacheInterval = 60;
    }
    // Accepting work is the default: the bit is set first, and only an "n" in either case takes it
    // away again below.
    c->status |= CLUST_IMPORT_WORK;
    const char* recvFrom = column(keys, RC_RECV_FROM);
    if (recvFrom != nullptr && strcasecmp(recvFrom, "n") == 0) {
        c->status &= ~CLUST_IMPORT_WORK;
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "doclusters: interactive jobs from cluster %s are rejected", c->name);
    }
    if (const char* method = column(keys, RC_AUTH))
        takeAuthMethod(c, method);
    c->status |= CLUST_EXPORT_WORK;
}

}  // namespace

int doclusters(FILE* fp, const char* fileName, int* lineNum) {
    if (fp == nullptr || lineNum == nullptr)
        return -1;
    keyList keys[] = {
        {"CLUSTERNAME", nullptr, -1}, {"EQUIV", nullptr, -1}, {"CACHE_INTERVAL", nullptr, -1},
        {"RECV_FROM", nullptr, -1},   {"AUTH", nullptr, -1},  {nullptr, nullptr, -1},
    };
    // Done before any line is read, so an empty or rejected section leaves no cluster active.
    for (clusterNode* c = targetClusterList; c != nullptr; c = c->next)
        c->status &= ~CLUST_ACTIVE;

    char* line = getNextLineC_(fp, lineNum, 1);
    if (line == nullptr) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFname, fileName, *lineNum,
                       "remotecluster");
        return -1;
    }
    if (isSectionEnd(line, fileName, lineNum, "remoteclusters"))
        return 0;
    if (strchr(line, '=') != nullptr) {
        CONFIG_PROBLEM(LOG_ERR,
                       "%s: %s(%d): horizontal format for section remoteclusters not implemented yet, ignoring "
                       "section. ",
                       kFname, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, "remoteclusters");
        return -1;
    }
    if (!keyMatch(keys, line, 0)) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): keyword line format error for section remotecluters, ignoring section",
                       kFname, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, "remoteclusters");
        return -1;
    }
    // CLUSTERNAME is the only column a section must have; column() gives null for any other that
    // the title line leaves out.
    if (keys[RC_CLUSTERNAME].position < 0) {
        CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): key CLUSTERNAME is missing in section remoteclusters, ignoring section",
                       kFname, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, "remoteclusters");
        return -1;
    }
    while ((line = getNextLineC_(fp, lineNum, 1)) != nullptr) {
        if (isSectionEnd(line, fileName, lineNum, "remoteclusters"))
            return 0;
        // One row that does not fit ends the whole section, unlike an unknown cluster name, which
        // costs only its own row.
        if (mapValues(keys, line) < 0) {
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): values do not match keys for section remotecluters, ignoring section",
                           kFname, fileName, *lineNum);
            doSkipSection(fp, lineNum, fileName, "remotecluster");
            return -1;
        }
        const char* name = keys[RC_CLUSTERNAME].val;
        clusterNode* c = findCluster(targetClusterList, name);
        if (c == nullptr)
            CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Invalid cluster name %s, ignoring", kFname, fileName, *lineNum,
                           name);
        else
            takeCluster(c, keys);
        // Runs for skipped rows too, so the next mapValues starts from an emptied table.
        freeKeyList(keys);
    }
    CONFIG_PROBLEM(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFname, fileName, *lineNum, "remotecluster");
    return -1;
}
