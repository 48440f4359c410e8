// Host records and the master's host-information answer (see host_info.h).
#include "daemon/master/host_info.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/toolkit.h"
#include "liveconf/liveconf.h"
#include "daemon/runtime/reply.h"
#include "daemon/master/rvmod.h"
#include "daemon/load/ncpus.h"
#include "daemon/master/candidates.h"
#include "daemon/master/decision.h"
#include "daemon/master/info_tables.h"
#include "daemon/master/shared_resources.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/resource_table.h"

namespace {

// Smallest reply buffer of a host-information answer.
constexpr int kMinHostInfoBuf = 32768;

// Whether the host's processor figures may be told: its static information
// arrived, or the provisioning module vouches for it.
bool figuresKnown(hostNode* host) {
    // The module is asked only while the static information is missing, since the test stops at
    // the first true side.
    return host->infoValid || rvmod_hostok(host);
}

}  // namespace

// Expects a non-null host; a null name is written as an empty text. With every condition met, host
// "n1" of cluster "east" becomes "n1@east". An overlong result loses its end, so the cluster part
// is cut first.
void dok::recordHostName(const hostNode* host, int options, bool gridBroker, char* out, size_t size) {
    const char* name = host->name != nullptr ? host->name : "";
    const clusterNode* c = host->cluster;
    if (gridBroker && (options & DEC_QUALIFIED_NAMES) && c != nullptr && c != myClusterPtr && c->name != nullptr)
        snprintf(out, std::min(size, (size_t)KX_HOSTNAMELEN), "%s@%s", name, c->name);
    else
        snprintf(out, size, "%s", name);
}

// Some fields are written only under a condition, so the caller must clear the record first, as
// fillShortHInfo does; otherwise old flags or sizes would survive.
void dok::fillCommonHostFields(hostNode* host, shortHInfo* record, int dynamicServerFlag) {
    record->hostType = host->typeNo;
    record->hostModel = host->modelNo;
    record->hostAttr = host->resClass;
    // The "-" is a literal behind a cast: nobody may write to or free the record's windows.
    record->windows = host->windows != nullptr ? host->windows : const_cast<char*>("-");
    record->thresholds = host->busyThreshold;
    record->hostWord1 = host->rexPriority;
    // An inactivity count of -1 overrides both server flags, and dynamic is tested before static.
    // A host with neither flag keeps the 0 of the cleared record.
    if (host->inactivityCount == -1)
        record->hostFlags = 0;
    else if (host->flags & HFLAG_DYNAMIC_SERVER)
        record->hostFlags = dynamicServerFlag;
    else if (host->flags & HFLAG_STATIC_SERVER)
        record->hostFlags = 1;
    const statInfo& info = host->statInfo;
    if (host->infoValid) {
        record->maxMem = info.maxMem;
        record->maxSwap = info.maxSwap;
        record->maxTmp = info.maxTmp;
        record->nDisks = info.nDisks;
    } else if (rvmod_hostok(host)) {
        // Here only the memory is told; swap, tmp and disk count stay 0.
        record->maxMem = info.maxMem;
    }
}

int fillShortHInfo(hostNode* host, shortHInfo* record, int options) {
    if (host == nullptr || record == nullptr)
        return -1;
    *record = shortHInfo{};
    dok::recordHostName(host, options, isGridBroker() != 0, record->hostName, sizeof record->hostName);
    dok::fillCommonHostFields(host, record, 9);
    // Must follow fillCommonHostFields, which assigns hostFlags and would wipe this bit.
    if (definedSharedResource(host, &allInfo))
        record->hostFlags |= HINFO_SHARED_RESOURCE;
    // 32 resources to a word, plus one: 31 resources give 1 word, 32 give 2, 70 give 3.
    record->numResWords = allInfo.nRes / 32 + 1;
    record->resBitMap = host->resBitMaps;
    record->resBitMap2 = host->dedResBitMaps;
    // One count serves both maps, so if either is missing neither is announced.
    if (record->resBitMap == nullptr || record->resBitMap2 == nullptr)
        record->numResWords = 0;
    record->statusWord = host->infoValid ? host->peerVersion : -1;
    const statInfo& info = host->statInfo;
    record->pct0 = info.pct0;
    record->pct1 = info.pct1;
    // Otherwise the counts stay 0 and the tree null, and xdrsize_shortHInfoEx adds nothing for it.
    if (figuresKnown(host)) {
        record->maxCpus = compute_ncpus(host);
        record->procs = info.maxCpus;
        record->pct2 = info.pct2;
        record->pct3 = info.pct3;
        record->tree = host->topology;
    }
    if (host->numAddrs > 0 && host->addrs != nullptr)
        record->addr = host->addrs[0];
    return 0;
}

void dok::freeHostInfoReply(hostInfoReply* reply) {
    if (reply == nullptr)
        return;
    // Only the record array is the reply's own; shortKxInfo points to a table shared by all
    // replies and must not be freed.
    free(reply->hostMatrix);
    free(reply);
}

hostInfoReply* getHostInfoReplay(const char* hostName, NUVHeader* header, char* messages) {
    static const char fname[] = "getHostInfoReplay";
    auto* reply = static_cast<hostInfoReply*>(calloc(1, sizeof(hostInfoReply)));
    if (reply == nullptr) {
        if (messages != nullptr)
            LiC_msglog(LOG_ERR, fname, messages, "Out of memory");
        else
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        return nullptr;
    }
    hostNode* host = myClusterPtr != nullptr && hostName != nullptr ? findHostbyList(myClusterPtr->servers, hostName)
                                                                     : nullptr;
    if (host == nullptr) {
        LiC_msglog(LOG_DEBUG, fname, messages, "Dok encounter with an error during handling the request");
        free(reply);
        return nullptr;
    }
    reply->nHost = 1;
    reply->nIndex = allInfo.numIndx;
    // Without a header, 255 selects the current tables. For a version below 18 the pointer leads
    // to the single oldShortInfo, which the next such call refills, so the reply should be encoded
    // before then.
    reply->shortKxInfo = getCShortInfo(header != nullptr ? header->version : 255);
    reply->hostMatrix = static_cast<shortHInfo*>(calloc(1, sizeof(shortHInfo)));
    if (reply->hostMatrix == nullptr) {
        if (messages != nullptr)
            LiC_msglog(LOG_ERR, fname, messages, "Out of memory");
        else
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        free(reply);
        return nullptr;
    }
    // Options 0 keep the name unqualified; the result can be ignored because both pointers were
    // checked above.
    fillShortHInfo(host, reply->hostMatrix, 0);
    return reply;
}

// Reads the first count entries of candidates, which must already be collected; a count of 0 sends
// the tables with no records.
void dok::answerHostInfo(DecisionQuery& query, int count) {
    const char* fname = query.fname();
    NUVHeader* hdr = query.header();
    std::vector<shortHInfo> records((size_t)count);
    for (int i = 0; i < count; i++)
        fillShortHInfo(candidates[i], &records[(size_t)i], query.req.options);
    hostInfoReply reply = {};
    reply.nHost = count;
    reply.nIndex = allInfo.numIndx;
    reply.shortKxInfo = getCShortInfo(hdr->version);
    reply.hostMatrix = records.data();
    // With 100 resources, 10 types and 10 models the tables alone come to 24 + 13384 + 4800 + 400
    // + 440 = 19048 bytes, so a few small records still get the minimum, while many hosts raise
    // the size above it.
    int size = std::max(xdrsize_hostInfoReply(&reply) + getQalHeaderLen(), kMinHostInfoBuf);
    answerRequest(fname, hdr, DOKE_OK, &reply, (xdrproc_t)xdr_hostInfoReply, "xdr_encodeMsg_NUV", size,
                  query.from(), query.channel(), "%s: Failed in sending kxload reply to %s (len=%d): %m");
}
