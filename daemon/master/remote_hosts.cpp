// The host and load exchange between the masters of clusters (see
// remote_hosts.h): replies 202 and 204 built from the local hosts' sent masks,
// and taken in into the shadow hosts of the remote cluster.
#include "daemon/master/remote_hosts.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/seams.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/time/clock.h"
#include "base/toolkit.h"
#include "base/topology.h"
#include "comm/channel/channel.h"
#include "comm/wire/hinfo_msg.h"
#include "comm/wire/load_vector.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/load/load_age.h"
#include "daemon/master/cluster_handshake.h"
#include "daemon/model/rvmod_hostflag.h"
#include "daemon/master/channel_maps.h"
#include "daemon/master/coerce_remote.h"
#include "daemon/master/host_info.h"
#include "daemon/master/info_tables.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/resource_table.h"

namespace {

// Smallest reply buffer, before the extra records.
constexpr int kMinReplyBuf = 8192;
// Room added to the estimate of every host of a list.
constexpr int kPerHostRoom = 256;
// The first protocol version that carries the extra records.
constexpr int kExtraRecordsVersion = 14;
// Kinds of the server flag word: a server, a dynamic server.
constexpr int kServerKind = 0x1;
// The two bits can stand together: fillJxHostInfo sends 9 (0x8 + 0x1) for a dynamic server and 1
// for a static one.
constexpr int kDynamicKind = 0x8;

// The cluster's bit in the sent masks of the hosts. The modulo keeps the shift inside the 32-bit
// word: number 5 gives 0x20.
unsigned clusterBit(const clusterNode* cluster) {
    return 1u << ((unsigned)cluster->clusterNo % 32);
}

// Null for a channel number outside the map as well as for a channel without a cluster; sendInfo
// and rcvInfo treat both as a protocol error.
clusterNode* channelCluster(int channel) {
    return channel >= 0 && channel < DOK_CHANNEL_MAP_SIZE ? clusterMap[channel] : nullptr;
}

// True for the request and the reply, so the sending and the receiving side choose between host
// and load records with the same test. The cast keeps sign extension of the 16-bit code out of the
// comparison.
bool isHostRequest(const NUVHeader* hdr) {
    return (uint16_t)hdr->opCode == DOK_HINFO_REQ || (uint16_t)hdr->opCode == DOK_HINFO_REPLY;
}

// A clear bit means that the cluster has not yet been sent this host's current record.
bool lacks(int mask, unsigned bit) {
    return ((unsigned)mask & bit) == 0;
}

// Word 0 holds the general status bits such as HOST_STAT_UNAVAIL, the others follow the load
// indices: 11 indices give 2 words, 32 give 3. Sender and receiver must agree on this count, since
// it is not sent along.
int statusWords(int numIndx) {
    return numIndx / 32 + 2;
}

// Resource words a short record carries: the positions of the short table's
// names, within the words every node holds.
int sentResWords(void) {
    return std::min(shortInfo.nRes / 32 + 1, dok::hostResWords());
}

// The host's per-index values for allInfo.numIndx indices: its own array, or
// a copy padded with missing values when the node has fewer.
const float* perIndex(const float* values, int held, std::vector<float>& scratch) {
    // The result points either into the node or into scratch, so the caller must keep scratch
    // alive for as long as it uses the pointer. A node with 11 values where 13 are wanted gets
    // INFINIT_LOAD at positions 11 and 12.
    if (values != nullptr && held >= allInfo.numIndx)
        return values;
    scratch.assign((size_t)std::max(allInfo.numIndx, 0), INFINIT_LOAD);
    for (int i = 0; values != nullptr && i < held && i < allInfo.numIndx; i++)
        scratch[(size_t)i] = values[i];
    return scratch.data();
}

// ---- Encoding ---------------------------------------------------------------------

bool encodeShortRecord(XDR* xdrs, hostNode* host, NUVHeader* hdr) {
    shortHInfo rec{};
    snprintf(rec.hostName, sizeof rec.hostName, "%s", dok::orEmpty(host->name));
    dok::fillCommonHostFields(host, &rec, 9);
    // A slot beyond the receiver's table would name nothing there.
    const shortKxInfo* table = getCShortInfo(hdr->version);
    if (rec.hostType >= table->nTypes)
        rec.hostType = 1;
    if (rec.hostModel >= table->nModels)
        rec.hostModel = 1;
    // The receiver takes a CPU count of 0 as "no valid information" (see takeHostRecord), so the
    // count is copied only from a node whose information is valid.
    if (host->infoValid) {
        rec.maxCpus = host->statInfo.maxCpus;
    } else {
        rec.maxMem = rec.maxSwap = rec.maxTmp = rec.nDisks = 0;
    }
    // The host number travels in the upper 16 bits and the kind in the lower: number 5 with kind 9
    // becomes 0x00050009. A number of -1 becomes 0xffff there and is read back as -1.
    rec.hostFlags |= (int)((unsigned)(uint16_t)host->hostNo << 16);
    std::vector<float> scratch;
    // The codec works in both directions and so wants a writable pointer; when encoding, the
    // node's own array is handed to it.
    rec.thresholds = const_cast<float*>(perIndex(host->busyThreshold, host->numLoads, scratch));
    rec.numResWords = sentResWords();
    rec.resBitMap = host->resBitMaps;
    rec.resBitMap2 = host->dedResBitMaps;
    // One word count covers both maps, so if either is missing neither is sent.
    if (rec.resBitMap == nullptr || rec.resBitMap2 == nullptr)
        rec.numResWords = 0;
    rec.statusWord = host->floatClient;
    // The codec takes the count by address; the local copy keeps allInfo out of its reach.
    int nIndex = allInfo.numIndx;
    return xdr_shortHInfo(xdrs, &rec, hdr, &nIndex);
}

// Writes host number, load vector and status words, in the order in which takeLoadEntry reads
// them.
bool encodeLoadEntry(XDR* xdrs, hostNode* host) {
    int hostNo = host->hostNo;
    std::vector<float> scratch;
    const float* values = perIndex(host->rawLoad, host->numLoads, scratch);
    if (!xdr_int(xdrs, &hostNo) || !xdr_lvector(xdrs, const_cast<float*>(values), allInfo.numIndx))
        return false;
    // A node with fewer status words, or none, is filled up with zero words, so that each entry
    // has the length the receiver expects.
    const int held = host->status != nullptr ? statusWords(host->numLoads) : 0;
    for (int w = 0; w < statusWords(allInfo.numIndx); w++) {
        int word = w < held ? host->status[w] : 0;
        if (!xdr_int(xdrs, &word))
            return false;
    }
    return true;
}

// ---- Decoding work areas ------------------------------------------------------------

// Grown when a cluster needs more, kept between calls.
struct WorkAreas {
    float* values = nullptr;
    float* thresholds = nullptr;
    // Number of floats that both values and thresholds can hold.
    int indexRoom = 0;
    int* res = nullptr;
    int* ded = nullptr;
    // Number of words that both res and ded can hold.
    int resRoom = 0;
    char windows[KX_RESREQLEN + 1] = "";
};

WorkAreas work;

// When realloc fails, the old block stays valid and area still points to it, so nothing is lost
// and a later call can try again.
template <class T>
bool grow(T*& area, size_t count) {
    T* bigger = static_cast<T*>(realloc(area, count * sizeof(T)));
    if (bigger == nullptr)
        return false;
    area = bigger;
    return true;
}

// Resource words a received record may carry: room for the larger of the
// remote's and the local resource counts.
int resRoomFor(const clusterNode* cluster) {
    // The largest count decides: 70 remote and 40 local resources give 70 / 32 + 1 = 3 words.
    int n = std::max({cluster->rmtNumRes, allInfo.nRes, shortInfo.nRes});
    if (cluster->rmtShortInfo != nullptr)
        n = std::max(n, cluster->rmtShortInfo->nRes);
    return n / 32 + 1;
}

bool prepareWork(const clusterNode* cluster) {
    static const char fname[] = "decodeHostList";
    // At least one element, so that realloc is not asked for zero bytes when the cluster has no
    // index count yet.
    const int indices = std::max(cluster->numIndx, 1);
    if (indices > work.indexRoom) {
        size_t bytes = (size_t)indices * sizeof(float);
        if (!grow(work.values, (size_t)indices) || !grow(work.thresholds, (size_t)indices)) {
            kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", (int)bytes);
            return false;
        }
        // The room is raised only after both areas have grown. If the second one fails, the old
        // figure still holds for both, and the next call grows them again.
        work.indexRoom = indices;
    }
    const int words = resRoomFor(cluster);
    if (words > work.resRoom) {
        size_t bytes = (size_t)words * sizeof(int);
        if (!grow(work.res, (size_t)words) || !grow(work.ded, (size_t)words)) {
            kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", (int)bytes);
            return false;
        }
        work.resRoom = words;
    }
    return true;
}

// ---- Taking in ------------------------------------------------------------------------

bool isServerKind(int kind) {
    return (kind & (kServerKind | kDynamicKind)) != 0;
}

// The shadow node a record of that number, name and kind stands for; null
// when there is none (or the record is to be skipped: *skip).
hostNode* shadowOf(clusterNode* cluster, int hostNo, const char* name, bool server, bool* skip) {
    *skip = false;
    // A client that this cluster already lists as its own is not shadowed a second time under the
    // remote cluster.
    if (!server && myClusterPtr != nullptr && findHostbyList(myClusterPtr->clients, name) != nullptr) {
        *skip = true;
        return nullptr;
    }
    if (server)
        return findHostbyNo(cluster->servers, hostNo);
    // A client without a number can only be found by its name. If the name is unknown the record
    // is skipped, so such a client never gets a new shadow node.
    if (hostNo == -1) {
        hostNode* known = findHostbyList(cluster->clients, name);
        *skip = known == nullptr;
        return known;
    }
    return findHostbyNo(cluster->clients, hostNo);
}

// Sets the unavailable bit in word 0 without touching its other bits, and clears the words of the
// single indices, which say nothing about a host that is not available.
void markUnavailable(hostNode* host) {
    if (host->status == nullptr)
        return;
    host->status[0] |= HOST_STAT_UNAVAIL;
    for (int w = 1; w < statusWords(host->numLoads); w++)
        host->status[w] = 0;
}

// Compares node addresses, not names or numbers: the question is whether this very node is about
// to be freed.
bool inList(const hostNode* list, const hostNode* node) {
    for (; list != nullptr; list = list->next) {
        if (list == node)
            return true;
    }
    return false;
}

// The shadow lists go; the next records build them afresh.
void dropShadowLists(clusterNode* cluster) {
    // The master pointers may point into the lists that are freed below. They are cleared first,
    // as they would otherwise dangle; a master node outside both lists is kept.
    for (hostNode** p : {&cluster->masterPtr, &cluster->prevMasterPtr}) {
        if (*p != nullptr && (inList(cluster->servers, *p) || inList(cluster->clients, *p)))
            *p = nullptr;
    }
    freeHostNodes(cluster->servers, 1);
    freeHostNodes(cluster->clients, 1);
    cluster->servers = cluster->serversTail = nullptr;
    cluster->clients = cluster->clientsTail = nullptr;
}

// Builds a node from the record and links it into the server or client list. It is linked only
// after the last step that can fail, so the error paths can free it without touching the lists.
hostNode* newShadow(clusterNode* cluster, shortHInfo* rec, int hostNo, int kind) {
    static const char fname[] = "decodeHostList";
    hostNode* host = initHostNode();
    if (host == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        return nullptr;
    }
    host->hostNo = (short)hostNo;
    host->name = putstr_(rec->hostName);
    if (host->name == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        freeHostNodes(host, 0);
        return nullptr;
    }
    coerceHostInfo(cluster, host, rec);
    host->windows = putstr_(rec->windows);
    if (host->windows == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed.", fname, "putstr_", rec->windows);
        freeHostNodes(host, 0);
        return nullptr;
    }
    coerceRHostBusyThreshold(cluster, host, rec);
    host->rexPriority = rec->hostWord1;
    host->cluster = cluster;
    if (isServerKind(kind)) {
        // The dynamic bit decides when both bits are set: kind 9 is a dynamic server, kind 1 a
        // static one.
        host->flags = (kind & kDynamicKind) ? HFLAG_DYNAMIC_SERVER : HFLAG_STATIC_SERVER;
        host->inactivityCount = 0;
        // New nodes go to the head, so the first one put into an empty list remains the tail.
        host->next = cluster->servers;
        cluster->servers = host;
        if (cluster->serversTail == nullptr)
            cluster->serversTail = host;
    } else {
        host->inactivityCount = -1;
        host->next = cluster->clients;
        cluster->clients = host;
        if (cluster->clientsTail == nullptr)
            cluster->clientsTail = host;
    }
    // Until a load entry brings its status, a new host must not look usable.
    markUnavailable(host);
    return host;
}

bool takeHostRecord(XDR* xdrs, clusterNode* cluster, NUVHeader* hdr) {
    static const char fname[] = "decodeHostList";
    shortHInfo rec{};
    // The record's pointers are aimed at the shared work areas, so its strings and arrays hold
    // only until the next record is decoded; what a node is to keep must be copied before that.
    rec.windows = work.windows;
    rec.thresholds = work.thresholds;
    rec.resBitMap = work.res;
    rec.resBitMap2 = work.ded;
    // Going in, this tells the room in the two maps, which prepareWork has made large enough for
    // the remote's resource count.
    rec.numResWords = work.resRoom;
    // Cleared for each record, so that words the sender leaves out read as zero and not as those
    // of the host before.
    memset(work.res, 0, (size_t)work.resRoom * sizeof(int));
    memset(work.ded, 0, (size_t)work.resRoom * sizeof(int));
    int nIndex = std::max(cluster->numIndx, 0);
    if (!xdr_shortHInfo(xdrs, &rec, hdr, &nIndex)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_shortHInfo");
        return false;
    }
    const unsigned word = (unsigned)rec.hostFlags;
    // The signed 16-bit cast brings back -1 for a client without a number: 0xffff0000 gives number
    // -1 and kind 0, 0x00050009 gives number 5 and kind 9.
    const int hostNo = (int16_t)(word >> 16);
    const int kind = (int)(word & 0xffffu);
    const bool server = isServerKind(kind);
    bool skip = false;
    hostNode* host = shadowOf(cluster, hostNo, rec.hostName, server, &skip);
    // The record has already been read off the stream, so skipping it is a success and the next
    // one can follow.
    if (skip)
        return true;
    if (host == nullptr && (host = newShadow(cluster, &rec, hostNo, kind)) == nullptr)
        return false;
    // Runs for known hosts too, so that a repeated record brings an existing node up to date.
    coerceHostInfo(cluster, host, &rec);
    host->statInfo.maxCpus = rec.maxCpus;
    host->statInfo.maxMem = rec.maxMem;
    host->statInfo.maxSwap = rec.maxSwap;
    host->statInfo.maxTmp = rec.maxTmp;
    host->statInfo.nDisks = rec.nDisks;
    // The counterpart of encodeShortRecord: a CPU count of 0 marks a host whose own master has no
    // valid information on it.
    host->infoValid = rec.maxCpus != 0 ? 1 : 0;
    if (server && !host->infoValid)
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG3, "%s: hPtr->infoValid is FALSE for host <%s> from cluster <%s>", fname,
                      dok::orEmpty(host->name), dok::orEmpty(cluster->name));
    host->dedResClass = 0;
    host->floatClient = rec.statusWord != 0 ? 1 : 0;
    coerceRHostResources(cluster, host, &rec);
    rvmod_set_hostflag(host);
    return true;
}

bool takeLoadEntry(XDR* xdrs, clusterNode* cluster) {
    static const char fname[] = "decodeHostList";
    int hostNo = 0;
    if (!xdr_int(xdrs, &hostNo)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_int");
        return false;
    }
    // Load entries exist for servers only. An unknown number fails the whole reply, upon which
    // rcvInfo closes the channel.
    hostNode* host = findHostbyNo(cluster->servers, hostNo);
    if (host == nullptr) {
        kx_syslog(LOG_WARNING,
                  "%s: No host number <%d> for cluster <%s>. dok has not received host information from cluster <%s>.",
                  fname, hostNo, dok::orEmpty(cluster->name), dok::orEmpty(cluster->name));
        return false;
    }
    // The vector has the length of the remote cluster's index list, not of the local one;
    // coerceRHostLoadIndices gets the values for the node afterwards.
    if (!xdr_lvector(xdrs, work.values, std::max(cluster->numIndx, 0))) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_lvector");
        return false;
    }
    // The status words follow the load vector on the stream, so this must come after xdr_lvector
    // and must run even when the load itself is not used.
    if (coerceHStatusByLoadIndx(xdrs, cluster, host) < 0)
        return false;
    const bool unavailable = host->status != nullptr && (host->status[0] & HOST_STAT_UNAVAIL);
    if (unavailable)
        DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG3, "%s: dok is unavailable on host <%s> hostNo <%d> from cluster <%s>", fname,
                      dok::orEmpty(host->name), hostNo, dok::orEmpty(cluster->name));
    if (host->infoValid) {
        coerceRHostLoadIndices(cluster, host, work.values);
        return true;
    }
    // Load without the host's static information is of no use: ask for it.
    if (!unavailable) {
        // A host that reports itself unavailable is not worth asking about; for any other, its
        // cluster is asked for the static information.
        NUVHeader ask;
        initNUVHeader_(&ask);
        ask.opCode = DOK_GET_HOSTINFO;
        reqInfo(cluster, &ask);
    }
    // The host stays unavailable until its information has come. The entry was read in full, so
    // the entries after it can still be taken in.
    markUnavailable(host);
    return true;
}

}  // namespace

// The version both sides understand, the lower of the two. A remote version of 0 or no cluster
// means none is known, and the own version is used.
int dok::exchangeVersion(const clusterNode* cluster) {
    if (cluster == nullptr || cluster->rmtVersion == 0)
        return NUV_XDR_VERSION;
    return std::min((int)cluster->rmtVersion, NUV_XDR_VERSION);
}

void dok::resetRemoteHosts(void) {
    free(work.values);
    free(work.thresholds);
    free(work.res);
    free(work.ded);
    // Sets the pointers to null and the rooms to 0 together, so the next prepareWork allocates
    // afresh instead of growing freed blocks.
    work = WorkAreas{};
}

// ---- Answering 201 and 203 ----------------------------------------------------------

int sizeHostList(hostNode* hosts, NUVHeader* hdr, unsigned bit) {
    // Must pick the same hosts as encodeHostList, as the buffer is sized from it. Hosts already
    // sent still add kPerHostRoom: three hosts with one to send give 768 bytes plus the size of
    // that one record.
    const bool hinfo = isHostRequest(hdr);
    int size = 0;
    for (hostNode* h = hosts; h != nullptr; h = h->next) {
        size += kPerHostRoom;
        if (!lacks(hinfo ? h->confSentMask : h->loadSentMask, bit))
            continue;
        size += hinfo ? xdrsize_encodeHost_4HINFO(h->name, h->windows, allInfo.numIndx, sentResWords())
                      : xdrsize_encodeHost_4LINFO(allInfo.numIndx);
    }
    return size;
}

// Writes the hosts whose sent mask lacks the bit and sets the bit as soon as a record is coded, so
// the next reply to this cluster leaves them out. Whatever else depends on the masks, such as the
// count and the extra records, has to be worked out before this call.
int encodeHostList(XDR* xdrs, hostNode* hosts, NUVHeader* hdr, unsigned bit, int) {
    const bool hinfo = isHostRequest(hdr);
    for (hostNode* h = hosts; h != nullptr; h = h->next) {
        if (hinfo) {
            if (!lacks(h->confSentMask, bit))
                continue;
            if (!encodeShortRecord(xdrs, h, hdr))
                return 0;
            h->confSentMask |= (int)bit;
            continue;
        }
        if (!lacks(h->loadSentMask, bit))
            continue;
        if (!encodeLoadEntry(xdrs, h))
            return 0;
        if (h->status != nullptr && (h->status[0] & HOST_STAT_UNAVAIL))
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG3, "%s: dok is unavailable on host <%s> hostNo <%d>", "encodeHostList",
                          dok::orEmpty(h->name), h->hostNo);
        h->loadSentMask |= (int)bit;
    }
    return 1;
}

void fillJxHostInfo(jxHostInfo* record, hostNode* host) {
    if (record == nullptr || host == nullptr)
        return;
    *record = jxHostInfo{};
    snprintf(record->hostName, KX_HOSTNAMELEN, "%s", dok::orEmpty(host->name));
    record->hostNo = host->hostNo;
    // The same kind bits as in kServerKind and kDynamicKind; a client gets 0, which is how
    // shadowOf on the other side knows which list to search.
    record->flags = (host->flags & HFLAG_DYNAMIC_SERVER) ? 9 : (host->flags & HFLAG_STATIC_SERVER) ? 1 : 0;
    record->maxMem = host->statInfo.maxMem;
    record->pct0 = host->statInfo.pct0;
    record->pct1 = host->statInfo.pct1;
    record->pct2 = host->statInfo.pct2;
    record->pct3 = host->statInfo.pct3;
    // Only the first address is sent. Without one, the record carries an all-zero address that
    // still names a family.
    if (host->numAddrs > 0 && host->addrs != nullptr)
        record->addr = host->addrs[0];
    else
        record->addr.ss_family = AF_INET;
    // Only the pointer is copied: the tree still belongs to the host node and must outlive the
    // record.
    record->tree = host->topology;
}

// Collects the extra records of the hosts not yet sent, servers before clients. The caller owns
// both the array and its records; null means there was nothing to collect.
jxHostInfoArray* getJxHostInfoArray(int count, hostNode* servers, hostNode* clients, unsigned bit) {
    static const char fname[] = "getJxHostInfoArray";
    if (count < 1)
        return nullptr;
    auto* array = static_cast<jxHostInfoArray*>(calloc(1, sizeof(jxHostInfoArray)));
    jxHostInfo* records = static_cast<jxHostInfo*>(calloc((size_t)count, sizeof(jxHostInfo)));
    if (array == nullptr || records == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "calloc");
        dok_Exit(fname);
    }
    array->hosts = records;
    for (hostNode* list : {servers, clients}) {
        // Bounded by count as well, so the allocated records cannot be overrun even if the lists
        // hold more unsent hosts than the caller counted.
        for (hostNode* h = list; h != nullptr && array->count < count; h = h->next) {
            if (lacks(h->confSentMask, bit))
                fillJxHostInfo(&records[array->count++], h);
        }
    }
    return array;
}

void sendInfo(XDR*, NUVHeader* hdr, int channel) {
    static const char fname[] = "sendInfo";
    clusterNode* cluster = channelCluster(channel);
    if (cluster == nullptr || hdr == nullptr) {
        kx_syslog(LOG_ERR, "%s: Protocol error on channel <%d>", fname, channel);
        shutdownChannel(channel);
        return;
    }
    const bool hinfo = isHostRequest(hdr);
    hostNode* servers = myClusterPtr != nullptr ? myClusterPtr->servers : nullptr;
    hostNode* clients = myClusterPtr != nullptr ? myClusterPtr->clients : nullptr;
    updateTLU();
    const unsigned bit = clusterBit(cluster);
    int count = 0;
    // Only hosts the cluster has not had yet are counted; clients count for host information
    // alone, as their loads are not sent. A count of 0 still produces a reply, which lets the
    // receiver clear its pending request.
    for (hostNode* h = servers; h != nullptr; h = h->next)
        count += lacks(hinfo ? h->confSentMask : h->loadSentMask, bit) ? 1 : 0;
    for (hostNode* h = hinfo ? clients : nullptr; h != nullptr; h = h->next)
        count += lacks(h->confSentMask, bit) ? 1 : 0;

    // The body is coded as the receiver decodes it.
    NUVHeader bodyHdr;
    initNUVHeader_(&bodyHdr);
    bodyHdr.opCode = hdr->opCode;
    bodyHdr.version = (uint8_t)dok::exchangeVersion(cluster);
    // Has to be built before encodeHostList runs, because that sets the bits by which the hosts
    // are chosen here.
    jxHostInfoArray* extra = hinfo ? getJxHostInfoArray(count, servers, clients, bit) : nullptr;
    jxHostInfoArray none{};
    const int hlen = getQalHeaderLen();
    // Header, body and extra records. A body estimated at 3000 bytes is raised to kMinReplyBuf,
    // 8192; a larger estimate is taken as it is.
    const int size = hlen +
                     std::max(sizeHostList(servers, &bodyHdr, bit) + sizeHostList(clients, &bodyHdr, bit),
                              kMinReplyBuf) +
                     xdrsize_jxHostInfoArray(extra);
    auto dropExtra = [&] {
        if (extra != nullptr) {
            freeJxHostInfoArray(extra, 0);
            free(extra);
            extra = nullptr;
        }
    };
    chanBuf* buf = nullptr;
    if (chanAllocBuf_(&buf, size) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        dropExtra();
        return;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buf->data, (u_int)size, XDR_ENCODE);
    // The header's place is left free and filled in last, since the body length is known only
    // after coding.
    xdr_setpos(&xdrs, (u_int)hlen);
    const char* failure = nullptr;
    // The order is that of reading: count, servers, clients, extra records. The chain stops at the
    // first failure, and a missing extra array is sent as an empty one, so the receiver still
    // finds it on the stream.
    if (!xdr_int(&xdrs, &count))
        failure = "%s: xdr_int() failed.";
    else if (!encodeHostList(&xdrs, servers, &bodyHdr, bit, channel))
        failure = "%s: encodeHostList() failed on server hosts";
    else if (hinfo && !encodeHostList(&xdrs, clients, &bodyHdr, bit, channel))
        failure = "%s: encodeHostList() failed on client hosts";
    else if (hinfo && !xdr_jxHostInfoArray(&xdrs, extra != nullptr ? extra : &none, &bodyHdr))
        failure = "%s: encodeHostInfoExtra() failed";
    dropExtra();
    const int total = (int)xdr_getpos(&xdrs);
    NUVHeader out;
    initNUVHeader_(&out);
    out.opCode = (int16_t)(hinfo ? DOK_HINFO_REPLY : DOK_LINFO_REPLY);
    // The header's length field counts the body only, while buf->len below covers header and body.
    out.length = (uint32_t)(total - hlen);
    if (failure == nullptr) {
        DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG1, hinfo ? "%s: type=HINFO, To=%s, nhosts=%d, len=%d"
                                                  : "%s: type=LINFO, To=%s, nhosts=%d, len=%d",
                      fname, dok::orEmpty(cluster->name), count, total);
        xdr_setpos(&xdrs, 0);
        if (!xdr_NUVHeader(&xdrs, &out))
            failure = "%s: xdr_NUVHeader() failed.";
    }
    xdr_destroy(&xdrs);
    if (failure != nullptr) {
        kx_syslog(LOG_ERR, failure, fname);
        chanFreeBuf_(buf);
        return;
    }
    buf->len = total;
    // Once enqueued, the buffer belongs to the channel; only when that fails is it freed here.
    if (chanEnqueue_(channel, buf) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed.", fname, "chanEnqueue_", channel);
        chanFreeBuf_(buf);
    }
}

// Sends host information unasked. The request header only makes sendInfo build a host reply, which
// holds the hosts whose masks lack the cluster's bit; clusters already served thus get just what
// is new to them.
int announceNewHost(const char* hostName) {
    static const char fname[] = "announceNewHost";
    if (!fendrelMode)
        return 0;
    for (int ch = 0; ch < DOK_CHANNEL_MAP_SIZE; ch++) {
        clusterNode* cluster = clusterMap[ch];
        // Both status bits must be set, so a cluster still connecting is passed over, as is this
        // host's own.
        if (cluster == nullptr || cluster == myClusterPtr ||
            (cluster->status & (CLUST_ACTIVE | CLUST_CONNECT)) != (CLUST_ACTIVE | CLUST_CONNECT))
            continue;
        DOK_DEBUG_LOG_FLAG(LC2_LIVECONF, LOG_DEBUG, "%s: announce new added host <%s> to cluster <%s>", fname,
                           dok::orEmpty(hostName), dok::orEmpty(cluster->name));
        NUVHeader ask;
        initNUVHeader_(&ask);
        ask.opCode = DOK_HINFO_REQ;
        sendInfo(nullptr, &ask, ch);
    }
    return 0;
}

// ---- Taking in 202 and 204 ------------------------------------------------------------

int decodeJxHostInfoArray(XDR* xdrs, clusterNode* cluster, NUVHeader* hdr) {
    static const char fname[] = "decodeJxHostInfoArray";
    if (hdr->version < kExtraRecordsVersion) {
        // Nothing was sent: the counts of a host that tells no more.
        for (hostNode* h = cluster->servers; h != nullptr; h = h->next) {
            if (!h->infoValid)
                continue;
            h->statInfo.pct0 = 2;
            h->statInfo.pct1 = 1;
            h->statInfo.pct2 = 1;
            h->statInfo.pct3 = -1;
        }
        return 1;
    }
    jxHostInfoArray array{};
    if (!xdr_jxHostInfoArray(xdrs, &array, hdr)) {
        // A failed decode may have allocated part of the records already.
        freeJxHostInfoArray(&array, 1);
        return 0;
    }
    for (int i = 0; i < array.count; i++) {
        jxHostInfo& rec = array.hosts[i];
        bool skip = false;
        // Only existing nodes are filled in. A record that matches none is ignored, and its tree
        // goes with the array at the end.
        hostNode* host = shadowOf(cluster, rec.hostNo, rec.hostName, isServerKind(rec.flags), &skip);
        if (host == nullptr)
            continue;
        host->statInfo.maxMem = rec.maxMem;
        host->statInfo.pct0 = rec.pct0;
        host->statInfo.pct1 = rec.pct1;
        host->statInfo.pct2 = rec.pct2;
        host->statInfo.pct3 = rec.pct3;
        free(host->addrs);
        // The count drops to 0 before the new allocation, so that a failed calloc leaves a node
        // without addresses and not a count over a null pointer.
        host->numAddrs = 0;
        host->addrs = static_cast<struct sockaddr_storage*>(calloc(1, sizeof(struct sockaddr_storage)));
        if (host->addrs == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "calloc");
        } else {
            host->addrs[0] = rec.addr;
            host->numAddrs = 1;
        }
        xtree_destroy(host->topology);
        host->topology = rec.tree;
        // The node now owns the tree; without the null, freeing the array would take the tree away
        // from it.
        rec.tree = nullptr;
    }
    freeJxHostInfoArray(&array, 1);
    return 1;
}

int decodeHostList(XDR* xdrs, clusterNode* cluster, NUVHeader* hdr, int count) {
    if (xdrs == nullptr || cluster == nullptr || hdr == nullptr || count < 0 || !prepareWork(cluster))
        return 0;
    // The body is decoded with the version both sides agreed on, whatever the header says; the
    // caller's header stays unchanged.
    NUVHeader codecHdr = *hdr;
    codecHdr.version = (uint8_t)dok::exchangeVersion(cluster);
    if (!isHostRequest(hdr)) {
        for (int i = 0; i < count; i++) {
            if (!takeLoadEntry(xdrs, cluster))
                return 0;
        }
        return 1;
    }
    // The first host reply since the flag was cleared replaces the shadow lists; later ones, which
    // carry only changed or new hosts, update the nodes in place.
    if (!(cluster->status & CLUST_HINFO_AVAIL))
        dropShadowLists(cluster);
    cluster->status |= CLUST_HINFO_AVAIL;
    for (int i = 0; i < count; i++) {
        if (!takeHostRecord(xdrs, cluster, &codecHdr))
            return 0;
    }
    // The extra records only add to nodes that are already complete, so a failure here does not
    // fail the reply.
    decodeJxHostInfoArray(xdrs, cluster, &codecHdr);
    return 1;
}

void rcvInfo(XDR* xdrs, NUVHeader* hdr, int channel) {
    static const char fname[] = "rcvInfo";
    clusterNode* cluster = channelCluster(channel);
    if (cluster == nullptr || hdr == nullptr || xdrs == nullptr) {
        kx_syslog(LOG_ERR, "%s: Protocol error", fname);
        shutdownChannel(channel);
        return;
    }
    const bool hinfo = isHostRequest(hdr);
    int count = 0;
    if (!xdr_int(xdrs, &count)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_int");
        shutdownChannel(channel);
        return;
    }
    DOK_DEBUG_LOG(LC_MULTI, LOG_DEBUG,
                  hinfo ? "%s: type=HINFO, From=%s, nhosts=%d, len=%d" : "%s: type=LINFO, From=%s, nhosts=%d, len=%d",
                  fname, dok::orEmpty(cluster->name), count, (int)hdr->length);
    // After a failure the rest of the stream cannot be placed, so the connection is closed; hosts
    // taken in before that stay in the lists.
    if (!decodeHostList(xdrs, cluster, hdr, count)) {
        kx_syslog(LOG_ERR, "%s: Shutting down connection to cluster <%s>", fname, dok::orEmpty(cluster->name));
        shutdownChannel(channel);
        return;
    }
    // The count of servers is right before the waiting clients are answered.
    int servers = 0;
    // Servers flagged HFLAG_VY_JOBVM stay in the list but are left out of the count.
    for (hostNode* h = cluster->servers; h != nullptr; h = h->next)
        servers += (h->flags & HFLAG_VY_JOBVM) ? 0 : 1;
    cluster->numServers = servers;
    if (hinfo) {
        cluster->hostInfoTime = kx_time();
        // The request is marked as answered before the hook runs, so whatever the hook reads from
        // the cluster is already up to date.
        cluster->status &= ~CLUST_HINFO_REQ;
        if (dokCoreHooks.updClients != nullptr)
            dokCoreHooks.updClients(cluster->clusterNo, UPD_HOST_INFO);
    } else {
        cluster->loadInfoTime = kx_time();
        cluster->status &= ~CLUST_LOAD_REQ;
        if (dokCoreHooks.updClients != nullptr)
            dokCoreHooks.updClients(cluster->clusterNo, UPD_LOAD_INFO);
    }
}
