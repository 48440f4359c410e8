// The send side of the load exchange (see load_exchange.h).
#include "daemon/load/load_exchange.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/seams.h"
#include "base/log.h"
#include "base/toolkit.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/header.h"
#include "comm/wire/load_vector.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/ext_load.h"
#include "daemon/load/load_receipt.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"

int mustSendLoad = 0;
unsigned int loadVecSeqNo = 0;
int dok::loadProbeFlag = 0;

namespace {

const char kSendLoad[] = "sendLoad";
const char kGetPairs[] = "getDynamicResPairs()";

// The load type every update carries.
constexpr enum_t kLoadType = 0;

struct SenderState {
    int quietCount = 0;
    // The pairs of the last getDynamicResPairs call.
    dok::UniqueMalloc<resPair> pairs;
};
SenderState sender;

// Rows of the load-index table the decision compares and updates.
int thresholdRows() {
    return li != nullptr ? std::min(allInfo.numIndx, li_len) : 0;
}

// Steps 1 and 2 of the decision: true when this exchange sends.
bool sendIsDue(const float* load) {
    if (!mustSendLoad) {
        for (int i = 0; i < thresholdRows(); i++) {
            if (std::fabs((double)load[i] - (double)li[i].lastSent) > (double)li[i].sendThreshold) {
                mustSendLoad = 1;
                break;
            }
        }
        // A master silent for three exchanges, six, nine... hears from this
        // host whatever its load did.
        int silent = myClusterPtr != nullptr ? myClusterPtr->masterInactivityCount : 0;
        if (silent > 2 && silent % 3 == 0)
            mustSendLoad = 1;
    }
    if (!mustSendLoad && sender.quietCount < hostInactivityLimit - 2) {
        sender.quietCount++;
        return false;
    }
    return true;
}

// What a text of n characters may take in the update: its length word and
// its bytes, with room to spare.
int textRoom(const char* text) {
    return (int)((strlen(text) + 1) & ~(size_t)3) + 8;
}

// The room an update of the vector needs; never less than its encoded size.
int updateSize(const loadVector& v) {
    int size = (v.numIndx + v.numIndx / 32 + 1 + v.numResPairs) * 4 + 164;
    for (int i = 0; i < v.numResPairs; i++)
        size += textRoom(v.resPairs[i].name) + textRoom(v.resPairs[i].value);
    return size;
}

// The header, the load type and the vector; the encoded length, or -1.
int encodeUpdate(char* buf, int size, loadVector* v) {
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_LOAD_UPD;
    hdr.refCode = 0;
    enum_t type = kLoadType;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, (u_int)size, XDR_ENCODE);
    bool ok = xdr_NUVHeader(&xdrs, &hdr) && xdr_enum(&xdrs, &type) && xdr_loadvector(&xdrs, v, &hdr);
    int len = ok ? (int)xdr_getpos(&xdrs) : -1;
    xdr_destroy(&xdrs);
    return len;
}

// Steps 5 to 10: builds this host's vector and sends it to the master. True
// when it went out; every failure is logged.
bool sendVector(hostNode* me) {
    loadVector v{};
    v.hostNo = me->hostNo;
    v.status = me->status;
    v.seqNo = loadVecSeqNo++;
    v.checkSum = myClusterPtr != nullptr ? myClusterPtr->checkSum : 0;
    v.flags = dok::loadProbeFlag;
    v.numIndx = allInfo.numIndx;
    v.numUsrIndx = allInfo.numUsrIndx;
    v.li = me->load;
    getDynamicResPairs(&v, me);

    int size = updateSize(v);
    DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG,
                  "%s: sending %d bytes load update data to master dok, numResPairs %d numIndex %d", kSendLoad, size,
                  v.numResPairs, v.numIndx);
    if (size > dok::kLoadUpdateMax) {
        kx_syslog(LOG_ERR, "%s: message bigger then receive buf(%d)", kSendLoad, size);
        return false;
    }
    dok::UniqueMalloc<char> buf(static_cast<char*>(malloc((size_t)size)));
    if (buf == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kSendLoad, "malloc");
        return false;
    }
    int len = encodeUpdate(buf.get(), size, &v);
    if (len < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kSendLoad, "xdr_enum/xdr_loadvector");
        return false;
    }

    struct sockaddr_storage to;
    memset(&to, 0, sizeof to);
    hostNode* master = myClusterPtr != nullptr ? myClusterPtr->masterPtr : nullptr;
    if (master == nullptr || !getHostNodeIPAddr(master, &to)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kSendLoad, "getHostNodeIPAddr");
        return false;
    }
    sockaddr_setport(&to, dok_conf_port);
    char text[128];
    const char* addr = sockaddr_ntop_address(&to, text, sizeof text, 0);

    logcnt(1);
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "sendLoad: sending to %s (len=%d,port=%d)", addr != nullptr ? addr : "unknown",
                  len, (int)ntohs(dok_port));
    NUVHeader code;
    code.opCode = DOK_LOAD_UPD;
    if (dok::sendReply(buf.get(), len, &code, &to, -1) != 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", kSendLoad, "chanSendDgramExt_",
                  addr != nullptr ? addr : "<unknown>");
        return false;
    }
    return true;
}

}  // namespace

void sendLoad(void) {
    dok::loadProbeFlag = 0;
    if (dokCoreHooks.exchangeLiveness != nullptr && !dokCoreHooks.exchangeLiveness())
        return;
    hostNode* me = myHostPtr;
    if (me == nullptr || me->load == nullptr || me->status == nullptr)
        return;
    if (!sendIsDue(me->load))
        return;
    // The thresholds follow the values of this decision, also when the send
    // below fails.
    for (int i = 0; i < thresholdRows(); i++)
        dok::noteIndexSent(i, me->load[i]);
    if (!masterMe && !sendVector(me))
        return;
    mustSendLoad = 0;
    sender.quietCount = 0;
}

void getDynamicResPairs(loadVector* vector, hostNode* host) {
    sender.pairs.reset();
    vector->numResPairs = 0;
    vector->resPairs = nullptr;
    if (host == nullptr || host->numInstances <= 0 || host->instances == nullptr)
        return;
    sender.pairs.reset(static_cast<resPair*>(calloc((size_t)host->numInstances, sizeof(resPair))));
    if (sender.pairs == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kGetPairs, "calloc");
        return;
    }
    int n = 0;
    for (int i = 0; i < host->numInstances; i++) {
        resourceInstance* inst = host->instances[i];
        if (inst == nullptr || inst->resName == nullptr || inst->value == nullptr)
            continue;
        int row = resNameDefined(inst->resName);
        if (row < 0 || (allInfo.resItems[row].flags & RSRC_DYNAMIC) == 0)
            continue;
        // A resource every host shares is the master's to report.
        if ((allInfo.resItems[row].flags & RSRC_SHARED) != 0 && !masterMe && isResourceSharedInAllHosts(row))
            continue;
        sender.pairs.get()[n++] = resPair{inst->resName, inst->value};
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: report shard resource name %s value %s", kGetPairs, inst->resName,
                      inst->value);
    }
    if (n > 0) {
        vector->numResPairs = n;
        vector->resPairs = sender.pairs.get();
    }
}

void dok::requestLoadSend(void) {
    mustSendLoad = 1;
}

int dok::loadQuietCount(void) {
    return sender.quietCount;
}

void dok::resetLoadExchange(void) {
    sender = SenderState{};
    mustSendLoad = 0;
    loadVecSeqNo = 0;
    loadProbeFlag = 0;
}
