// The master's side of the load exchange (see load_receipt.h).
#include "daemon/load/load_receipt.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/seams.h"
#include "base/event_post.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/time/clock.h"
#include "base/time/timing_line.h"
#include "base/toolkit.h"
#include "comm/names/host_cache.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/load_vector.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/expired_dynamic_hosts.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/copy_res_values.h"
#include "daemon/load/edok_values.h"
#include "daemon/load/load_cycle.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"


namespace {

// Carries a load update from the datagram into the sender's node. rcvLoadFrom checks the port and
// the load type, rcvLoadVector decodes into one reused record and checks that this host is the
// master and the sender a server whose static information is held, and applyVector then stores
// status, sequence number, resource values and indices. A refused update is counted by its cause
// and leaves the node's load as it was. The record, the pair array and the counters sit in one
// ReceiptState without a lock, so the calls must not overlap.
const char kRcvLoad[] = "rcvLoad";
const char kRcvVector[] = "rcvLoadVector";

// Flag of a vector whose sender probes this master.
constexpr int kProbeFlag = 8;
// Configuration-difference warnings logged in the daemon's life.
constexpr int kConfigWarnings = 5;
// Status bits of a host that the master sets and a host's own word 0 does
// not carry.
constexpr int kMasterOwnBits = HOST_STAT_LOCKED_MASTER | HOST_STAT_VY_USABLE;

// vector.status and vector.li only borrow the buffers that status and values own, so the pointers
// must be set again whenever the buffers are replaced.
struct ReceiptState {
    // The decode record, grown to the daemon's index count and reused.
    loadVector vector{};
    dok::UniqueMalloc<int> status;
    dok::UniqueMalloc<float> values;
    int room = 0;  // indices the record has room for
    int configWarnings = 0;
    // getResPairs' array, grown and reused.
    dok::UniqueMalloc<resPair> pairs;
    // Elements the pair array has room for. It goes back to 0 when an allocation fails, so that
    // the next call tries again.
    size_t pairRoom = 0;
    // logcnt: the limits once read, and the counters.
    bool limitsRead = false;
    int sendLimit = 0;
    int recvLimit = 0;
    int sendCount = 0;
    int recvCount = 0;
};
ReceiptState receipt;

bool paramSet(int row) {
    return dokParams[row].value != nullptr;
}

// The decode record with room for this daemon's index count; false when
// memory ran out (logged).
bool decodeRecord() {
    int n = allInfo.numIndx < 0 ? 0 : allInfo.numIndx;
    // The record only grows: a smaller index count keeps the larger buffers, and the null test
    // makes the first call allocate even when the count is 0.
    if (receipt.vector.status != nullptr && n <= receipt.room)
        return true;
    // One word of host status and n / 32 + 1 busy words: 11 indices need 2 words, 40 need 3.
    // mergeStatus reads up to word n / 32 + 1, so the two sums must change together.
    dok::UniqueMalloc<int> status(static_cast<int*>(calloc((size_t)(n / 32 + 2), sizeof(int))));
    // At least one element is asked for, because calloc may answer a request for none with null,
    // which would look like a failure here.
    dok::UniqueMalloc<float> values(static_cast<float*>(calloc((size_t)(n > 0 ? n : 1), sizeof(float))));
    if (status == nullptr || values == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kRcvVector, "malloc");
        return false;
    }
    // The old buffers go only after both new ones exist, so a failed allocation leaves the former
    // record and its room in agreement.
    receipt.status = std::move(status);
    receipt.values = std::move(values);
    receipt.room = n;
    receipt.vector.status = receipt.status.get();
    receipt.vector.li = receipt.values.get();
    return true;
}

// The sender's address, without its port, in buf; "<unknown>" when it has
// no text.
const char* senderText(const struct sockaddr_storage* from, char* buf, int size) {
    const char* t = sockaddr_ntop_address(from, buf, size, 0);
    return t != nullptr ? t : "<unknown>";
}

// Every update asks this of its sender: the answer found by name is kept in
// the node until a host's keys, a host list or the local cluster change.
bool isServer(hostNode* node) {
    const unsigned version = dok::localServersVersion();
    // Only a positive answer is remembered. A host that is not a server is looked up again at each
    // update, and a changed version makes the older answers void.
    if (node->serverSeenAt == version)
        return true;
    // The node itself is compared, not just the name: when the name leads to a different node of
    // the cluster, this sender does not count as a server.
    const bool server =
        node->name != nullptr && myClusterPtr != nullptr && findHostbyHash(myClusterPtr, node->name) == node;
    if (server)
        node->serverSeenAt = version;
    return server;
}

// The sender's server node, or null (logged where the system logs it).
// known: the node found by the sender's address already, or null.
hostNode* senderNode(const struct sockaddr_storage* from, const char* sender, hostNode* known) {
    // In a virtual cluster the sender is identified by resolving its address and port to a host
    // name, and that name must be in the local cluster's server list. The node found by address
    // alone (known) is not used.
    if (virtualCluster) {
        dok::UniqueAddrinfo named(ns_gethostbyport_(from, nullptr, dok_conf_port));
        if (named == nullptr || named->ai_canonname == nullptr)
            return nullptr;
        hostNode* node = myClusterPtr != nullptr ? findHostbyList(myClusterPtr->servers, named->ai_canonname) : nullptr;
        if (node == nullptr) {
            kx_syslog(LOG_ERR, "%s: Got load from client-only host %s.  Kill DOK on %s", kRcvVector, sender, sender);
            return nullptr;
        }
        DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s VIRTUAL ns_gethostbyport_() <%s>, hPrt->hostName <%s>", kRcvVector,
                      named->ai_canonname, node->name);
        return node;
    }
    hostNode* node = known != nullptr ? known : findHostbyAddr(from, kRcvVector);
    if (node == nullptr)
        return nullptr;
    if (!isServer(node)) {
        kx_syslog(LOG_INFO, "%s: Got load from client-only host %s", kRcvVector, sender);
        return nullptr;
    }
    return node;
}

void postHuxDown(hostNode* node) {
    char* args[] = {node->name};
    kx_postevent(dok::kHuxDownEvent, myClusterPtr != nullptr ? myClusterPtr->name : nullptr, args, 1);
}

// The vector's status words into the node: word 0 with the bits the master
// owns kept for a host that speaks version 2 or later, the expired mark gone,
// then the busy words.
void mergeStatus(hostNode* node, const loadVector& v) {
    int* status = node->status;
    if (status == nullptr)
        return;
    // The expired bit is read before word 0 is overwritten; afterwards it could no longer be told
    // whether this host has to be taken off the count of expired hosts.
    const bool wasExpired = (status[0] & HOST_STAT_EXPIRED) != 0;
    // With a version 2 peer, a node that has HOST_STAT_LOCKED_MASTER set keeps it although the
    // report lacks it, and a report that carries the bit cannot set it. From an older peer word 0
    // is taken whole, these bits included.
    if (node->peerVersion >= 2)
        status[0] = (v.status[0] & ~kMasterOwnBits) | (status[0] & kMasterOwnBits);
    else
        status[0] = v.status[0];
    status[0] &= ~HOST_STAT_EXPIRED;
    if (wasExpired)
        dok::uncountExpiredHost();
    for (int w = 1; w <= allInfo.numIndx / 32 + 1; w++)
        status[w] = v.status[w];
}

void checkSequence(hostNode* node, unsigned int seqNo) {
    unsigned int last = (unsigned int)node->lastSeqNo;
    // A gap is only traced, the update is applied all the same. After 10, number 12 passes quietly
    // and 13 is traced. A lower number, as after a sender's restart or a wrap, gives a huge
    // unsigned difference, which the second test filters out; a last number of 0 means there is
    // nothing to compare with.
    if (seqNo - last > 2 && seqNo > last && last != 0)
        DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: host %s lastSeqNo=%d seqNo=%d. Packets being dropped?", kRcvVector,
                      node->name, (int)last, (int)seqNo);
    node->lastSeqNo = (int)seqNo;
}

void applyVector(hostNode* node, loadVector& v) {
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "rcvLoadVector: Received load update from host <%s>", node->name);
    // This must run before mergeStatus, which overwrites the old bit. Comparing old and new posts
    // the event when the bit goes from clear to set, not again with each update that still carries
    // it. A node without status words counts as having the bit clear.
    if ((node->status == nullptr || (node->status[0] & HOST_STAT_NO_HUX) == 0) &&
        (v.status[0] & HOST_STAT_NO_HUX) != 0)
        postHuxDown(node);
    node->inactivityCount = 0;
    mergeStatus(node, v);
    node->loadSentMask = 0;
    checkSequence(node, v.seqNo);
    {
        // The enclosing block ends the timing object's life right after the copy, so the steps
        // below do not count towards it.
        dok::TimingLine timing("copyResValues", 1);
        copyResValues(node, &v);
    }
    copyIndices(v.li, v.numIndx, v.numUsrIndx, node);
    node->lastUpdateTime = kx_time();
    updateLLU(node);
    dok::countLoadStored();
    // The probe is answered last, when the sender's load is already stored.
    if (v.flags & kProbeFlag) {
        DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: Sending master announce to %s", kRcvVector, node->name);
        if (dokMasterHooks.announceToHost != nullptr)
            dokMasterHooks.announceToHost(node, 0);
    }
}

}  // namespace

// ---- Entry points ---------------------------------------------------------------

void rcvLoad(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    rcvLoadFrom(xdrs, nullptr, from, hdr);
}

void rcvLoadFrom(XDR* xdrs, hostNode* sender, struct sockaddr_storage* from, NUVHeader* hdr) {
    // Counted before any check, so refused updates are in the receipt count as well.
    logcnt(0);
    // Both ports are compared in network byte order; only the log text converts dok_port. A
    // virtual cluster skips the test, and senderNode resolves the sender by its port there.
    if (!virtualCluster && sockaddr_getport(from) != (int)dok_port) {
        dok::countLoadRefused(LOAD_NOT_FROM_DAEMON);
        kx_syslog(LOG_ERR, "%s: Update not from DOK: <%s>, expected %d", kRcvLoad, dok::peerText(from).c_str(),
                  (int)ntohs(dok_port));
        return;
    }
    enum_t type = 0;
    // Reading the type also moves the stream on to the vector, where rcvLoadVector expects it.
    if (!xdr_enum(xdrs, &type)) {
        dok::countLoadRefused(LOAD_UNDECODABLE);
        kx_syslog(LOG_ERR, "%s: %s() failed.", kRcvLoad, "xdr_enum");
        return;
    }
    if (type != 0) {
        dok::countLoadRefused(LOAD_UNDECODABLE);
        kx_syslog(LOG_ERR, "%s: Invalide load type (%d) from host <%s>", kRcvLoad, (int)type,
                  dok::peerText(from).c_str());
        return;
    }
    dok::TimingLine timing(kRcvVector, 1);
    rcvLoadVector(xdrs, sender, from, hdr);
}

void rcvLoadVector(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    rcvLoadVector(xdrs, nullptr, from, hdr);
}

void rcvLoadVector(XDR* xdrs, hostNode* known, struct sockaddr_storage* from, NUVHeader* hdr) {
    if (!decodeRecord()) {
        dok::countLoadRefused(LOAD_NO_MEMORY);
        return;
    }
    char text[128];
    const char* sender = senderText(from, text, sizeof text);
    // A reference to the shared record, so its contents last only until the next vector is
    // decoded.
    loadVector& v = receipt.vector;
    // Decoding comes before the master check, so a host that is not the master counts a damaged
    // vector as undecodable, not as sent to the wrong host.
    if (!xdr_loadvector(xdrs, &v, hdr, sender)) {
        dok::countLoadRefused(LOAD_UNDECODABLE);
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Error on xdr_loadvector from %s", kRcvVector, sender);
        return;
    }
    if (!masterMe) {
        dok::countLoadRefused(LOAD_NOT_MASTER);
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: %s thinks I am the master, but I'm not", kRcvVector, sender);
        return;
    }
    int checkSum = myClusterPtr != nullptr ? myClusterPtr->checkSum : 0;
    // A differing checksum does not stop the update. The limit of five warnings is shared by all
    // senders, so one host can use it up.
    if (v.checkSum != checkSum && receipt.configWarnings < kConfigWarnings && !paramSet(DP_NUV_DOK_IGNORE_CHECKSUM)) {
        kx_syslog(LOG_WARNING, "%s: Sender <%s> may have different configuration.", kRcvVector, sender);
        receipt.configWarnings++;
    }
    hostNode* node = senderNode(from, sender, known);
    if (node == nullptr) {
        dok::countLoadRefused(LOAD_NOT_A_SERVER);
        return;
    }
    // The master keeps a host's load only once it holds its static
    // information.
    if (node->infoValid != 1 || ((node->flags & HFLAG_VY_SERVER) && !(node->flags & HFLAG_INFO_APPLIED))) {
        dok::countLoadRefused(LOAD_NO_STATIC_INFO);
        return;
    }
    applyVector(node, v);
}

int copyIndices(float* values, int numIndx, int numUsrIndx, hostNode* host) {
    if (values == nullptr || host == nullptr || host->load == nullptr || host->rawLoad == nullptr)
        return 0;
    numIndx = std::max(numIndx, 0);
    // Keeps the site-defined count within the total, so that senderFixed below cannot be negative.
    numUsrIndx = std::clamp(numUsrIndx, 0, numIndx);
    const int mNumIndx = allInfo.numIndx;
    const int mNumUsrIndx = allInfo.numUsrIndx;
    const int ncpus = dok::normalizationCpus(&host->statInfo, host->resBitMaps, host->topology);
    const float factor = dok::modelCpuFactor(host->modelNo);

    // The fixed indices come first and the site-defined ones follow, on both sides. Say this
    // daemon has 11 fixed and 3 site-defined, and the sender reports 12 values, 2 of them
    // site-defined: senderFixed and common are 10, slot 10 becomes INFINIT_LOAD, values 10 and 11
    // go to slots 11 and 12, and 2 is returned.
    const int fixed = mNumIndx - mNumUsrIndx;
    const int senderFixed = numIndx - numUsrIndx;
    const int common = std::min(fixed, senderFixed);
    for (int i = 0; i < common; i++) {
        host->rawLoad[i] = values[i];
        // Only indices 0 to 2 differ between the two arrays; the raw array keeps the reported
        // figure for them.
        host->load[i] = i <= 2 ? normalizeRq(ncpus, values[i], factor) : values[i];
    }
    for (int i = std::max(common, 0); i < fixed; i++)
        host->load[i] = host->rawLoad[i] = INFINIT_LOAD;
    // Site-defined values are matched by position, not by name, so both sides must define them in
    // the same order.
    const int users = std::min(numUsrIndx, mNumUsrIndx);
    for (int j = 0; j < users; j++)
        host->load[fixed + j] = host->rawLoad[fixed + j] = values[senderFixed + j];
    return std::max(users, 0);
}

resPair* getResPairs(hostNode* host) {
    if (host == nullptr || host->numInstances <= 0 || host->instances == nullptr)
        return nullptr;
    size_t n = (size_t)host->numInstances;
    if (n > receipt.pairRoom) {
        // The old contents need not be carried over, since the loop below writes every entry that
        // is handed out.
        receipt.pairs.reset(static_cast<resPair*>(malloc(n * sizeof(resPair))));
        receipt.pairRoom = receipt.pairs != nullptr ? n : 0;
        if (receipt.pairs == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "getResPairs()", "malloc");
            return nullptr;
        }
    }
    resPair* pairs = receipt.pairs.get();
    for (size_t i = 0; i < n; i++) {
        resourceInstance* inst = host->instances[i];
        // A missing instance keeps its place as a pair of nulls, so the positions still match the
        // host's instances and the caller must expect null names.
        pairs[i].name = inst != nullptr ? inst->resName : nullptr;
        pairs[i].value = inst != nullptr ? inst->value : nullptr;
    }
    return pairs;
}

void logcnt(int sending) {
    if (!receipt.limitsRead) {
        auto limit = [](const char* name) {
            const char* v = getenv(name);
            int n = 0;
            if (v != nullptr)
                dok::parseLeadingNumber(std::string_view(v), n);
            return n;
        };
        receipt.sendLimit = limit("SDOK_LOG");
        receipt.recvLimit = limit("RDOK_LOG");
        receipt.limitsRead = true;
    }
    // Without limits there is nothing to log, and the counters would only
    // run over.
    if (receipt.sendLimit == 0 && receipt.recvLimit == 0)
        return;
    if (sending)
        receipt.sendCount++;
    else
        receipt.recvCount++;
    // Passing either limit is enough. With limits of 10 sends and 100 receipts, the 11th send logs
    // after only 3 receipts, and both counters restart. If just one limit is set, the other is 0
    // and its first event logs.
    if (receipt.sendCount <= receipt.sendLimit && receipt.recvCount <= receipt.recvLimit)
        return;
    kx_syslog(LOG_INFO, "%s: sendcnt=%d recvcnt=%d sloglimit=%d rloglimit=%d", "logcnt", receipt.sendCount,
              receipt.recvCount, receipt.sendLimit, receipt.recvLimit);
    receipt.sendCount = 0;
    receipt.recvCount = 0;
}

// Arrays handed out by getResPairs end here, and the next logcnt reads the limits from the
// environment again.
void dok::resetLoadReceipt(void) {
    receipt = ReceiptState{};
}
