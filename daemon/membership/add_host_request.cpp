// The master's side of a host's request to join (see add_host_request.h).
#include "daemon/membership/add_host_request.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "base/addr_range.h"
#include "base/containers/bitset.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/admin_msg.h"
#include "daemon/master/announce.h"
#include "daemon/master/rvmod.h"
#include "daemon/membership/cluster_file_edit.h"
#include "daemon/membership/disk_writer.h"
#include "daemon/membership/removal.h"
#include "daemon/model/add_host.h"
#include "daemon/model/authorise.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/host_entry.h"
#include "daemon/model/host_entry_ops.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/local_cluster.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/dynamic_host_range.h"
#include "daemon/runtime/expired_dynamic_hosts.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/runtime/startup_values.h"

namespace {

const char kFname[] = "addHostReq";

// One request of the batch, answered when the batch's write has ended.
struct PendingAnswer {
    NUVHeader hdr;
    struct sockaddr_storage from;
    int code;
    std::string host;     // announced to after the answer (empty: nobody), found again by name
    bool awaitsWrite;     // its success rests on the batch's write (cache lines or cluster file)
};

// The disk work of a batch, done off the main thread: what it writes and how
// that went. The thread touches nothing else; the main thread reads the
// results once it has joined the thread.
struct BatchWrite {
    int cacheFd = -1;  // the host cache opened for appending the lines
    std::string lines;
    int cacheErr = 0;
    bool clusterFile = false;
    dok::ClusterFileWrite cluster;
    int clusterErr = 0;
    std::string clusterFailed;

    void run() {
        if (cacheFd >= 0)
            cacheErr = dok::appendOnHostCache(cacheFd, lines);
        if (clusterFile)
            clusterErr = dok::writeClusterFileChange(cluster, &clusterFailed);
    }
};

// The batch of add-host requests being served, and the one before it whose
// write is on its way to disk.
struct JoinBatch {
    bool open = false;
    std::string lines;               // new host-cache lines not written yet
    std::vector<std::string> names;  // their hosts
    std::vector<PendingAnswer> answers;
    // Handed to the writer: its work and the answers waiting for it.
    bool writing = false;
    std::unique_ptr<BatchWrite> write;
    std::vector<PendingAnswer> waiting;
    dok::JoinBatchCounts counts;
};
JoinBatch batch;

// The requests that waited for a write of the batch fail when it failed.
void settleWaiting(std::vector<PendingAnswer>& answers, bool written) {
    for (PendingAnswer& a : answers) {
        if (a.awaitsWrite && !written)
            a.code = DOKE_BAD_DATA;
        a.awaitsWrite = false;
    }
}

// Writes the batch's lines with one write and one sync, here and now. True
// when written.
bool writeBatchLines() {
    if (batch.lines.empty())
        return true;
    const bool written = dok::appendHostCacheLines(batch.lines) == 1;
    if (!written)
        kx_syslog(LOG_WARNING, "%s: %s() failed.", kFname, "addHostToCacheFile");
    batch.counts.lineWrites++;
    settleWaiting(batch.answers, written);
    batch.lines.clear();
    batch.names.clear();
    return written;
}

// The disk work that closes the open batch: its lines on the host cache
// (opened here, on the main thread, as the writers' uid) and its held
// change of the cluster file. Null when it has nothing to write; a cache
// that does not open fails the lines' requests at once.
std::unique_ptr<BatchWrite> batchWrite() {
    auto w = std::make_unique<BatchWrite>();
    if (!batch.lines.empty()) {
        batch.counts.lineWrites++;
        w->cacheFd = dok::openHostCacheForAppend();
        if (w->cacheFd < 0) {
            kx_syslog(LOG_WARNING, "%s: %s() failed.", kFname, "addHostToCacheFile");
            settleWaiting(batch.answers, false);
        } else {
            w->lines = std::move(batch.lines);
        }
    }
    batch.lines.clear();
    batch.names.clear();
    w->clusterFile = dok::takeHeldClusterFileWrite(w->cluster);
    if (w->cacheFd < 0 && !w->clusterFile)
        return nullptr;
    return w;
}

// Answers the batch handed to the writer once its write has ended (waiting
// for it when asked to): every request in its order, a join whose record
// did not reach the disk with 6; then the master announces itself to the
// hosts, which fetch their configuration once they have their answer.
void answerWritten(bool wait) {
    if (!batch.writing)
        return;
    if (dok::diskWorkStarted()) {
        if (!wait && !dok::diskWorkEnded())
            return;
        dok::joinDiskWork();
    }
    batch.writing = false;
    std::unique_ptr<BatchWrite> w = std::move(batch.write);
    std::vector<PendingAnswer> answers = std::move(batch.waiting);
    batch.waiting.clear();
    bool written = true;
    if (w != nullptr) {
        dok::UniqueFd closed(w->cacheFd);
        if (w->cacheErr != 0) {
            errno = w->cacheErr;
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "addHostToCacheFile", "fprintf");
            kx_syslog(LOG_WARNING, "%s: %s() failed.", kFname, "addHostToCacheFile");
            written = false;
        }
        if (w->clusterErr != 0) {
            dok::logClusterFileWriteFailed(w->clusterFailed, w->clusterErr);
            written = false;
        }
    }
    settleWaiting(answers, written);
    for (PendingAnswer& a : answers) {
        batch.counts.answered++;
        if (!dok::replyHeaderOnly(kFname, &a.hdr, a.code, &a.from) || a.host.empty() || myClusterPtr == nullptr)
            continue;
        // Found again: the node was the model's when the request was served.
        if (hostNode* node = findHostbyHash(myClusterPtr, a.host.c_str()))
            announceMasterToHost(node, SEND_CONF);
    }
}

bool lineWaiting(const char* name) {
    for (const std::string& n : batch.names)
        if (equalHost_(n.c_str(), name))
            return true;
    return false;
}

bool specialDns() {
    const char* v = dokParams[DP_QAL_SPECIAL_DNS_ENV].value;
    return v != nullptr && strcasecmp(v, "y") == 0;
}

// An IPv4-mapped IPv6 sender as the IPv4 address it maps; any other as it is.
struct sockaddr_storage plainSender(const struct sockaddr_storage* from) {
    struct sockaddr_storage out = *from;
    if (from->ss_family != AF_INET6)
        return out;
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(from);
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
        return out;
    struct sockaddr_in in4;
    memset(&in4, 0, sizeof in4);
    in4.sin_family = AF_INET;
    in4.sin_port = in6->sin6_port;
    memcpy(&in4.sin_addr, &in6->sin6_addr.s6_addr[12], 4);
    memset(&out, 0, sizeof out);
    memcpy(&out, &in4, sizeof in4);
    return out;
}

std::string addressText(const struct sockaddr_storage* addr) {
    char text[INET6_ADDRSTRLEN + 16] = "";
    return sockaddr_ntop_address(addr, text, sizeof text, 0) != nullptr ? text : "<unknown>";
}

bool sameAddress(const struct sockaddr_storage* a, const struct sockaddr_storage* b) {
    if (a->ss_family != b->ss_family)
        return false;
    if (a->ss_family == AF_INET)
        return reinterpret_cast<const struct sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const struct sockaddr_in*>(b)->sin_addr.s_addr;
    if (a->ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_addr,
                      &reinterpret_cast<const struct sockaddr_in6*>(b)->sin6_addr, sizeof(struct in6_addr)) == 0;
    return false;
}

bool inRange(const struct sockaddr_storage* sender) {
    const char* range = dok::dynamicHostAddrRange();
    return range != nullptr && *range != '\0' && isAddressRangeAvaileble4Family(range, sender->ss_family) &&
           withinAddrRange(range, addressText(sender).c_str());
}

// The request as it came, with the pairs the handler may change.
struct Request {
    qalAddHost body{};
    NUVHeader* hdr = nullptr;
    struct sockaddr_storage sender{};  // IPv4-mapped senders as IPv4
    hostNode* node = nullptr;           // the host's node once known
    bool refreshed = false;             // its name-cache entry refreshed (DHCP)
    bool awaitsWrite = false;           // its record waits for the batch's write
};

// Every value must read back as one value wherever it is written, and the
// HOSTNAME pair name the host asking: checked before anything changes.
bool pairsOk(const Request& r) {
    const qalAddHost& b = r.body;
    if (b.hostName == nullptr || b.hostName[0] == '\0' || strlen(b.hostName) >= sizeof(hostEntry::hostName) ||
        strpbrk(b.hostName, " \t()") != nullptr || !dok::addHostValueOk(b.hostName))
        return false;
    for (int i = 0; i < b.numPairs; i++) {
        const char* n = b.keys != nullptr ? b.keys[i] : nullptr;
        const char* v = b.values != nullptr ? b.values[i] : nullptr;
        if (n == nullptr || v == nullptr || !dok::addHostValueOk(n) || strpbrk(n, " ()") != nullptr ||
            !dok::addHostValueOk(v))
            return false;
        if (strcasecmp(n, "HOSTNAME") == 0 && v[0] != '\0' && !equalHost_(v, b.hostName))
            return false;
    }
    return true;
}

// Sets the node's resource bits to the "resource" pairs'. True when a bit
// changed; -1 (as false with *noMem) when memory ran out.
bool takeResources(Request& r, bool* noMem) {
    hostNode* node = r.node;
    const int words = dok::hostResWords();
    const int bits = words * 32;
    std::vector<int> want((size_t)words, 0), ded((size_t)words, 0);
    if (node->resBitMaps == nullptr || node->dedResBitMaps == nullptr) {
        *noMem = true;
        return false;
    }
    for (int i = 0; i < r.body.numPairs; i++) {
        if (strcmp(r.body.keys[i], "resource") != 0)
            continue;
        const char* v = r.body.values[i];
        const bool dedicated = v[0] == '!';
        const char* name = dedicated ? v + 1 : v;
        const int bit = validResource(name);
        if (bit < 0 || bit >= bits) {
            kx_syslog(LOG_WARNING, "%s: Invalid resource name %s for host %s, ignoring.", kFname,
                      dok::loggableText(name, 64).c_str(), node->name);
            continue;
        }
        dok::setWordBit(want.data(), bit);
        if (dedicated)
            dok::setWordBit(ded.data(), bit);
    }
    bool changed = false;
    for (int w = 0; w < words; w++) {
        if (node->resBitMaps[w] == want[(size_t)w] && node->dedResBitMaps[w] == ded[(size_t)w])
            continue;
        node->resBitMaps[w] = want[(size_t)w];
        node->dedResBitMaps[w] = ded[(size_t)w];
        if (w == 0) {
            node->resClass = want[0];
            node->dedResClass = ded[0];
        }
        changed = true;
    }
    return changed;
}

// The "server" pair says 2: the host is recorded as the dynamic server it
// is, whatever a joining host sends. False when memory ran out.
bool asDynamicServer(Request& r) {
    for (int i = 0; i < r.body.numPairs; i++) {
        if (strcasecmp(r.body.keys[i], "server") == 0) {
            free(r.body.values[i]);
            r.body.values[i] = strdup("2");
            return r.body.values[i] != nullptr;
        }
    }
    return true;
}

// The host's record written anew: its Host line when the cluster file
// follows membership, else its cache line. The reply code.
int rewriteRecord(Request& r) {
    const char* name = r.node->name;
    // A dynamic host's Host line must read back as a dynamic server's, as
    // its first line did.
    if ((r.node->flags & HFLAG_DYNAMIC_SERVER) && !asDynamicServer(r))
        return DOKE_NO_MEM;
    if (updClusterFile) {
        if (beginClusterFileChange(myClusterName) != 1)
            return DOKE_BAD_DATA;
        const dok::HeldClusterFileMark before = dok::markHeldClusterFile();
        if (addHostToClstFile(myClusterName, name, 1, r.body.numPairs, r.body.keys, r.body.values) != 1 ||
            endClusterFileChange(myClusterName) != 1) {
            dok::rollBackHeldClusterFile(before);
            return DOKE_BAD_DATA;
        }
        r.awaitsWrite = true;
        return DOKE_OK;
    }
    // The replacement reads the file: lines still waiting in the batch go
    // first, or they would come back after it.
    writeBatchLines();
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: removing existing hostcache entry for host %s", kFname, name);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: adding updated hostcache entry for host %s", kFname, name);
    if (dok::replaceHostInCacheFile(name, &r.sender, r.body.numPairs, r.body.keys, r.body.values, r.node->flags) !=
        1) {
        kx_syslog(LOG_WARNING, "%s: %s() failed.", kFname, "addHostToCacheFile");
        return DOKE_BAD_DATA;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: cache entry for host %s updated successfully", kFname, name);
    return DOKE_OK;
}

// A host the cluster has.
int knownHost(Request& r) {
    hostNode* node = r.node;
    const char* name = r.body.hostName;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Found host %s", kFname, name);
    // A host of the cluster file is the file's: nothing of it changes here
    // beyond what the name service knows of it.
    if (!r.refreshed && !(node->flags & HFLAG_ADDR_ONLY)) {
        dok::UniqueAddrinfo fresh(ns_refreshEntryByName_(name));
        if (fresh == nullptr)
            return DOKE_UNKNOWN_HOST;
    }
    if (node->flags & HFLAG_STATIC_SERVER)
        return DOKE_OK;
    bool changed = false;
    if (node->flags & HFLAG_ADDR_ONLY) {
        if (node->numAddrs < 1 || node->addrs == nullptr || !sameAddress(&node->addrs[0], &r.sender)) {
            // Known by address only: only a dynamic host asking from inside
            // the range may move to the address it asks from.
            if (!(node->flags & HFLAG_DYNAMIC_SERVER) || !inRange(&r.sender))
                return DOKE_UNKNOWN_HOST;
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: IP address mismatch for host %s.  Updating cache", kFname, name);
            dok::UniqueAddrinfo entry(dok::enterInNameCache(name, &r.sender));
            if (entry == nullptr || saveHostIPAddr(node, entry.get()) < 0)
                return DOKE_UNKNOWN_HOST;
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: updated cache for host %s with new IP %s", kFname, name,
                          addressText(&r.sender).c_str());
            changed = true;
        }
    } else {
        // The sender's address must be the host's own: another host cannot
        // move it.
        dok::UniqueAddrinfo entry(ns_getAddrinfoBySockaddr_(&r.sender));
        if (entry == nullptr || entry->ai_canonname == nullptr || !equalHost_(entry->ai_canonname, name))
            return DOKE_UNKNOWN_HOST;
        if (saveHostIPAddr(node, entry.get()) < 0)
            return DOKE_UNKNOWN_HOST;
    }
    bool noMem = false;
    changed = takeResources(r, &noMem) || changed;
    if (noMem)
        return DOKE_NO_MEM;
    if (keepDynamicHost) {
        if (node->status != nullptr && (node->status[0] & HOST_STAT_EXPIRED)) {
            node->status[0] &= ~HOST_STAT_EXPIRED;
            dok::uncountExpiredHost();
        }
        node->inactivityCount = 0;
        changed = true;
    }
    // A host admitted while its record failed is written now.
    if (!changed)
        changed = updClusterFile ? !dok::clusterFileHasHostLine(myClusterName, node->name)
                                 : !lineWaiting(node->name) && !dok::hostInCacheFile(node->name);
    return changed ? rewriteRecord(r) : DOKE_OK;
}

int admitNew(Request& r);

// A host the cluster does not have yet.
int newHost(Request& r) {
    const char* name = r.body.hostName;
    if (!asDynamicServer(r))
        return DOKE_NO_MEM;
    const char* range = dok::dynamicHostAddrRange();
    if (range == nullptr || *range == '\0')
        return DOKE_ADDHOST_DENIED;
    if (!inRange(&r.sender)) {
        kx_syslog(LOG_WARNING, "%s: Received request <DOK_ADD_HOST> from non-%s host %s", kFname,
                  nuvEnabled ? "NUV" : "QAL", addressText(&r.sender).c_str());
        return DOKE_DENIED;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Adding host %s ", kFname, name);
    if (!updClusterFile)
        return admitNew(r);
    if (beginClusterFileChange(myClusterName) != 1)
        return DOKE_BAD_DATA;
    // A join that fails half-way takes its edits back: the batch writes
    // the others'.
    const dok::HeldClusterFileMark before = dok::markHeldClusterFile();
    const int code = admitNew(r);
    if (code != DOKE_OK)
        dok::rollBackHeldClusterFile(before);
    else
        r.awaitsWrite = true;
    return code;
}

// The new host into the model and its record into the batch.
int admitNew(Request& r) {
    const char* name = r.body.hostName;
    int code = 0;
    r.node = dynamicAddHost(name, nullptr, &r.sender, r.body.numPairs, r.body.keys, r.body.values, &code, 0);
    if (r.node == nullptr)
        return code != 0 && code != DOKE_OK ? code : DOKE_UNKNOWN_HOST;
    bool cacheFailed = false;
    std::string line;
    if (updClusterFile) {
        if (addHostToClstFile(myClusterName, name, 1, r.body.numPairs, r.body.keys, r.body.values) != 1)
            return DOKE_BAD_DATA;
    } else if (!dok::hostCacheLine(name, &r.sender, r.body.numPairs, r.body.keys, r.body.values, r.node->flags,
                                   line)) {
        kx_syslog(LOG_WARNING, "%s: %s() failed.", kFname, "addHostToCacheFile");
        cacheFailed = true;
    } else {
        // Written with the batch's other lines, before any answer.
        batch.lines += line;
        batch.names.emplace_back(name);
        r.awaitsWrite = true;
    }
    if (dynamicAddResourceMap(myClusterName, r.node, r.body.numPairs, r.body.keys, r.body.values, updClusterFile) < 0)
        return DOKE_BAD_DATA;
    if (cacheFailed || (updClusterFile && endClusterFileChange(myClusterName) != 1))
        return DOKE_BAD_DATA;
    r.node = findHostbyHash(myClusterPtr, name);
    if (rvmod_update_host_resources_byname(name) < 0)
        DOK_DEBUG_LOG_FLAG(LC2_VY, LOG_DEBUG2, "%s: failed rvmod_update_host_resources_byname(%s)", kFname, name);
    return DOKE_OK;
}

int serve(XDR* xdrs, Request& r) {
    if (!xdr_qalAddHost(xdrs, &r.body, r.hdr) || !pairsOk(r))
        return DOKE_BAD_DATA;
    if (!masterMe || myClusterPtr == nullptr)
        return DOKE_IGNORED;
    dok::settleUpdClusterFile();
    const char* name = r.body.hostName;
    dok::UniqueAddrinfo found(ns_getAddrinfoByName_(name));
    if (found == nullptr && specialDns()) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG3, "%s: nslookup failed with hostname <%s>, let's try IP <%s> instead",
                      kFname, name, addressText(&r.sender).c_str());
        found.reset(ns_getAddrinfoBySockaddr_(&r.sender));
    }
    if (found != nullptr && found->ai_addr != nullptr && isInDHCPEnv2()) {
        struct sockaddr_storage looked{};
        memcpy(&looked, found->ai_addr, std::min(sizeof looked, (size_t)found->ai_addrlen));
        if (!sameAddress(&looked, &r.sender)) {
            DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG,
                          "%s: The host<%s> IP address was changed from <%s> to <%s>, need refresh cache...", kFname,
                          name, addressText(&looked).c_str(), addressText(&r.sender).c_str());
            found.reset(ns_refreshEntryByName_(name));
            if (found == nullptr)
                return DOKE_UNKNOWN_HOST;
            r.refreshed = true;
        }
    }
    if (found != nullptr && found->ai_canonname != nullptr) {
        const char* canon = found->ai_canonname;
        if (specialDns()) {
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: find host cache for <%s>,the canonname in hostcache is <%s>",
                          kFname, name, canon);
            if (!equalHost_(name, canon)) {
                kx_syslog(LOG_WARNING,
                          "%s: Host name <%s> has a different name <%s> in DNS. QAL cannot start correctly on host "
                          "<%s> with IP <%s>",
                          kFname, name, canon, name, addressText(&r.sender).c_str());
                return DOKE_UNKNOWN_HOST;
            }
        }
        r.node = findHostbyHash(myClusterPtr, canon);
        if (r.node != nullptr && !equalHost_(name, canon)) {
            kx_syslog(LOG_WARNING,
                      "%s: Host name <%s> is recognized by QAL as host name <%s>. Check your network configuration "
                      "to make sure that each host has one unique canonical name in the cluster. QAL cannot start "
                      "correctly on host <%s>",
                      kFname, name, canon, name);
            r.node = nullptr;
            return DOKE_UNKNOWN_HOST;
        }
    }
    // The lookups go through the name table: a walk of the server list at
    // every join made a join storm quadratic in the hosts.
    if (r.node == nullptr)
        r.node = findHostbyHash(myClusterPtr, name);
    return r.node != nullptr ? knownHost(r) : newHost(r);
}

}  // namespace

bool dok::addHostValueOk(const char* value) {
    if (value == nullptr)
        return false;
    bool inGroup = false;
    for (const char* p = value; *p != '\0'; p++) {
        const unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c == 0x7f || c == '#' || c == '\\')
            return false;
        if (c == '(') {
            if (inGroup)
                return false;
            inGroup = true;
        } else if (c == ')') {
            if (!inGroup)
                return false;
            inGroup = false;
        } else if (c == ' ' && !inGroup) {
            return false;
        }
    }
    return !inGroup;
}

void addHostReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Entering ...", kFname);
    const bool alone = !batch.open;
    if (alone)
        dok::beginJoinBatch();
    Request r;
    r.hdr = hdr;
    if (from != nullptr)
        r.sender = plainSender(from);
    const int code = from != nullptr ? serve(xdrs, r) : DOKE_BAD_DATA;
    xdr_qalfree((xdrproc_t)xdr_qalAddHost, &r.body, hdr);
    if (from != nullptr && hdr != nullptr)
        batch.answers.push_back(PendingAnswer{*hdr, *from, code, r.node != nullptr ? r.node->name : "",
                                              code == DOKE_OK && r.awaitsWrite});
    if (alone)
        dok::endJoinBatch();
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Leaving ...", kFname);
}

void dok::beginJoinBatch(void) {
    if (batch.open)
        return;
    // The batch before goes to disk first: this one reads what it wrote.
    dok::waitForMembershipWrites();
    batch.open = true;
    batch.counts.batches++;
    holdClusterFileChanges();
}

void dok::endJoinBatch(bool inBackground) {
    if (!batch.open)
        return;
    // Closed before the write starts: whatever follows is not part of this
    // batch.
    std::unique_ptr<BatchWrite> w = batchWrite();
    batch.waiting = std::move(batch.answers);
    batch.answers.clear();
    batch.open = false;
    batch.writing = true;
    BatchWrite* work = w.get();
    batch.write = std::move(w);
    if (work != nullptr && inBackground && dok::startDiskWork([work] { work->run(); }))
        return;
    // Here and now: asked to, nothing to write, or no thread to be had.
    if (work != nullptr)
        work->run();
    answerWritten(true);
}

bool dok::joinWriteInProgress(void) {
    return batch.writing;
}

void dok::answerWrittenJoins(void) {
    answerWritten(false);
}

void dok::waitForMembershipWrites(void) {
    answerWritten(true);
}

dok::JoinBatchCounts dok::joinBatchCounts(void) {
    return batch.counts;
}

void dok::resetJoinBatch(void) {
    dok::joinDiskWork();
    if (batch.write != nullptr && batch.write->cacheFd >= 0)
        close(batch.write->cacheFd);
    batch = JoinBatch();
}
