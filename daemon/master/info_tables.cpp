// The tables cut to a requester's version, the reply size estimates, and the
// table, CPU-factor and configuration-display queries (see info_tables.h).
#include "daemon/master/info_tables.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/log_mask.h"
#include "base/params.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/codec.h"
#include "comm/wire/topo_codec.h"
#include "conf/param_display.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/master/wrong_master.h"
#include "daemon/model/host_types.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/yv_network.h"

kxInfo oldAllInfo;
shortKxInfo oldShortInfo;

namespace {

// How much of the tables a requester of a version can take; 0 means all.
struct VersionLimits {
    int types;
    int models;
    int resources;
};

// From this version on the requester takes the current tables themselves.
constexpr int kCurrentTablesVersion = 18;

VersionLimits limitsFor(int version) {
    if (version <= 3)
        return {25, 30, 32};
    if (version <= 5)
        return {25, 30, 0};
    return {128, 128, 0};
}

int cut(int count, int limit) {
    return limit > 0 ? std::min(count, limit) : count;
}

// An architecture text longer than this reaches an older requester as its
// first kArchCut characters.
constexpr size_t kArchOldRoom = 40;
constexpr size_t kArchCut = 39;

// The reply buffer of the table query: room for every resource row and the
// fixed tables, sized from the tables of the moment. A row takes up to 320
// bytes encoded (a 40-character name, a 256-character description, four
// ints), so full rows with full type and model tables never outgrow it.
constexpr int kInfoRowRoom = 320;
constexpr int kInfoFixedRoom = 195728;
// The CPU-factor reply.
constexpr int kCpufReplySize = 8192;
// The configuration display's reply code when the parameters cannot be had.
constexpr int kShowconfCollectFailed = 36;

bool_t xdrFloatBody(XDR* xdrs, float* value, NUVHeader*) {
    return xdr_float(xdrs, value);
}

}  // namespace

kxInfo* getKxInfo(int version) {
    if (version >= kCurrentTablesVersion)
        return &allInfo;
    VersionLimits lim = limitsFor(version);
    oldAllInfo.nRes = cut(allInfo.nRes, lim.resources);
    oldAllInfo.resItems = allInfo.resItems;
    oldAllInfo.nTypes = cut(allInfo.nTypes, lim.types);
    for (int i = 0; i < oldAllInfo.nTypes; i++)
        memcpy(oldAllInfo.hostTypes[i], allInfo.hostTypes[i], sizeof oldAllInfo.hostTypes[i]);
    oldAllInfo.nModels = cut(allInfo.nModels, lim.models);
    for (int i = 0; i < oldAllInfo.nModels; i++) {
        memcpy(oldAllInfo.hostModels[i], allInfo.hostModels[i], sizeof oldAllInfo.hostModels[i]);
        oldAllInfo.cpuFactor[i] = allInfo.cpuFactor[i];
        oldAllInfo.modelCounts[i] = allInfo.modelCounts[i];
        const char* arch = allInfo.hostArchs[i];
        size_t len = strnlen(arch, KX_ARCHLEN);
        if (len > kArchOldRoom)
            len = kArchCut;
        memcpy(oldAllInfo.hostArchs[i], arch, len);
        oldAllInfo.hostArchs[i][len] = '\0';
    }
    oldAllInfo.numIndx = allInfo.numIndx;
    oldAllInfo.numUsrIndx = allInfo.numUsrIndx;
    return &oldAllInfo;
}

shortKxInfo* getCShortInfo(int version) {
    if (version >= kCurrentTablesVersion)
        return &shortInfo;
    VersionLimits lim = limitsFor(version);
    oldShortInfo.nRes = cut(shortInfo.nRes, lim.resources);
    oldShortInfo.resName = shortInfo.resName;
    oldShortInfo.stringResBitMaps = shortInfo.stringResBitMaps;
    oldShortInfo.numericResBitMaps = shortInfo.numericResBitMaps;
    oldShortInfo.nTypes = cut(shortInfo.nTypes, lim.types);
    for (int i = 0; i < oldShortInfo.nTypes; i++)
        oldShortInfo.hostTypes[i] = shortInfo.hostTypes[i];
    oldShortInfo.nModels = cut(shortInfo.nModels, lim.models);
    for (int i = 0; i < oldShortInfo.nModels; i++) {
        oldShortInfo.hostModels[i] = shortInfo.hostModels[i];
        oldShortInfo.cpuFactor[i] = shortInfo.cpuFactor[i];
    }
    return &oldShortInfo;
}

// ---- Size estimates -------------------------------------------------------------

int xdrsize_shortKxInfo(const shortKxInfo* info) {
    if (info == nullptr)
        return 0;
    return 13384 + 48 * info->nRes + 40 * info->nTypes + 44 * info->nModels;
}

int xdrsize_shortCInfo(const shortCInfo* info) {
    if (info == nullptr)
        return 0;
    int size = 856 + 12 * info->nAdmins;
    for (int i = 0; i < info->nAdmins && info->admins != nullptr; i++)
        size += getXdrStrlen(info->admins[i]);
    return size + 4 * (info->nRes + info->nTypes + info->nModels);
}

int xdrsize_clusterInfoReply(const clusterInfoReply* reply) {
    if (reply == nullptr)
        return 0;
    int size = 24 + xdrsize_shortKxInfo(reply->shortKxInfo);
    for (int i = 0; i < reply->numClusters && reply->clusterMatrix != nullptr; i++)
        size += xdrsize_shortCInfo(&reply->clusterMatrix[i]) + 4;
    return size;
}

int xdrsize_shortHInfo(const shortHInfo* host, int nIndex) {
    if (host == nullptr)
        return 0;
    char text[128];
    const char* addr = sockaddr_ntop_address(&host->addr, text, sizeof text, 0);
    int addrSize = addr != nullptr ? getXdrStrlen(addr) : 1;
    return 184 + addrSize + getXdrStrlen(host->hostName) + 12 + getXdrStrlen(host->windows) + 4 * nIndex + 24 +
           4 * host->numResWords + 4;
}

int xdrsize_shortHInfoEx(const shortHInfo* host, int nIndex) {
    if (host == nullptr)
        return 0;
    int size = xdrsize_shortHInfo(host, nIndex);
    if (host->tree != nullptr)
        size += 4 + xtree_xdrsize(host->tree);
    return size;
}

int xdrsize_hostInfoReply(const hostInfoReply* reply) {
    if (reply == nullptr)
        return 0;
    int size = 24 + xdrsize_shortKxInfo(reply->shortKxInfo);
    for (int i = 0; i < reply->nHost && reply->hostMatrix != nullptr; i++) {
        const shortHInfo* h = &reply->hostMatrix[i];
        size += xdrsize_shortHInfoEx(h, reply->nIndex) + 4 + 4 * h->numResWords + 4 + 20;
    }
    return size;
}

// ---- The queries ------------------------------------------------------------------

void infoReq(XDR*, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    static const char fname[] = "infoReq";
    DOK_DEBUG_LOG(LC_TRACE | LC_COMM | LC_HANG, LOG_DEBUG1, "%s: Entering this routine...", fname);

    // The parallel-environment network resources reach the requester as
    // built-in ones; the daemon's own rows are left as they were.
    std::vector<int> flagged;
    for (const char* name : {orsk_enabled, YVNetworkResName}) {
        int row = name != nullptr ? resNameDefined(name) : -1;
        if (row >= 0 && !(allInfo.resItems[row].flags & RSRC_BUILTIN) &&
            std::find(flagged.begin(), flagged.end(), row) == flagged.end()) {
            dok::setResourceFlags(row, RSRC_BUILTIN);
            flagged.push_back(row);
        }
    }
    // Sized from the tables of this moment, so a table grown since the last
    // request still goes out whole.
    int bufSize = allInfo.nRes * kInfoRowRoom + kInfoFixedRoom;
    dok::answerRequest(fname, hdr, DOKE_OK, getKxInfo(hdr->version), (xdrproc_t)xdr_kxInfo, "xdr_encodeMsg_NUV",
                       bufSize, from, chfd, "%s: Failed in sending kxinfo back to %s (len=%d) %m");
    for (int row : flagged)
        dok::clearResourceFlags(row, RSRC_BUILTIN);
}

void cpufReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "cpufReq";
    char model[KX_NAMELEN + 1] = "";
    char* p = model;
    if (!xdr_string(xdrs, &p, KX_NAMELEN)) {
        errorBack(from, hdr, DOKE_BAD_DATA, -1);
        return;
    }
    if (!masterMe) {
        dok::redirectToMaster(from, hdr, -1);
        return;
    }
    hEnt* ent = hostModelTbl.size > 0 ? h_getEnt_(&hostModelTbl, model) : nullptr;
    if (ent == nullptr || ent->hData == nullptr) {
        dok::answerRequest(fname, hdr, DOKE_UNKNOWN_MODEL, nullptr, nullptr, "xdr_NUVHeader", kCpufReplySize, from,
                           -1);
        return;
    }
    float factor = *static_cast<float*>(ent->hData);
    dok::answerRequest(fname, hdr, DOKE_OK, &factor, (xdrproc_t)xdrFloatBody, "xdr_float", kCpufReplySize, from,
                       -1);
}

void showconfReq(XDR*, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    static const char fname[] = "showconfReq";
    if (chfd < 0) {
        kx_syslog(LOG_ERR, "%s Error !", fname);
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "chfd is less than 0 (%d)", chfd);
        return;
    }
    PKVPs list = {0, nullptr, nullptr};
    int replyCode = DOKE_OK;
    if (collect_conf_params(&list, dokParams) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "collect_conf_params");
        replyCode = kShowconfCollectFailed;
        list.count = 0;
    }
    int bufSize = xdrsize_PKVPs(&list) + getQalHeaderLen();
    dok::answerRequest(fname, hdr, replyCode, &list, (xdrproc_t)xdr_PKVPs, "xdr_PKVPs", bufSize, from, chfd);
    // The entries' texts are the tables' own; only the array and the name are
    // the list's.
    free(list.params);
    free(list.name);
}
