// The master's side of a host's request to join (see add_host_request.h).
#include "daemon/membership/add_host_request.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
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
#include "base/crypto/passwd_cipher.h"
#include "base/crypto/sha1.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/time/clock.h"
#include "base/toolkit.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/admin_msg.h"
#include "comm/wire/xdr_util.h"
#include "conf/config_names.h"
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
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/runtime/sender_names.h"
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

// The requests that waited for a write of the batch fail when it failed:
// answered DOKE_FILE_OPEN, the master's own failure, which the joining host
// takes as a reason to ask again later (a refused request is answered by its
// own cause's code).
void settleWaiting(std::vector<PendingAnswer>& answers, bool written) {
    for (PendingAnswer& a : answers) {
        if (a.awaitsWrite && !written)
            a.code = DOKE_FILE_OPEN;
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
// did not reach the disk with DOKE_FILE_OPEN (settleWaiting); then the master
// announces itself to the hosts, which fetch their configuration once they
// have their answer.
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
        } else if (w->clusterFile) {
            dok::clusterFileWrittenByDaemon(w->cluster.clusterPath);
        }
    }
    settleWaiting(answers, written);
    for (PendingAnswer& a : answers) {
        batch.counts.answered++;
        // Only an admitted host hears from the master: a refused request
        // never makes it announce itself anywhere.
        if (!dok::replyHeaderOnly(kFname, &a.hdr, a.code, &a.from) || a.code != DOKE_OK || a.host.empty() ||
            myClusterPtr == nullptr)
            continue;
        // Found again: the node was the model's when the request was served.
        if (hostNode* node = findHostbyHash(myClusterPtr, a.host.c_str()))
            announceMasterInAnswer(node, SEND_CONF);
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
    return sockaddr_cmpaddr2(a, b) == 0;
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
    bool awaitsWrite = false;           // its record waits for the batch's write
    std::string token;                  // the proof asked for (DOKE_PROVE_ADDRESS)
};

// Refuses the request with the code: one line naming the host (as a log
// line may show it), the sender and the cause, as often as the sender's
// refusals for that cause may be logged. The code.
int refuse(const Request& r, int code, const std::string& reason, const std::string& detail = "") {
    if (dok::refusalLogged(r.sender, reason.c_str(), kFname))
        kx_syslog(LOG_WARNING, "%s: Refused to admit host <%s> from %s: %s%s", kFname,
                  dok::loggableText(r.body.hostName, 64).c_str(), dok::peerText(&r.sender).c_str(), reason.c_str(),
                  detail.c_str());
    return code;
}

// A sender outside the address range, with the line such a refusal has
// always had.
int outsideRange(const Request& r) {
    if (dok::refusalLogged(r.sender, "outside the address range", kFname))
        kx_syslog(LOG_WARNING, "%s: Received request <DOK_ADD_HOST> from non-%s host %s", kFname,
                  nuvEnabled ? "NUV" : "QAL", addressText(&r.sender).c_str());
    return DOKE_DENIED;
}

// Why the joined name may not be written anywhere, or empty when it may:
// the host name a plain host name, every value one value wherever it is
// written, and a HOSTNAME pair (the name the host cache writes) the same
// plain name.
std::string nameRefused(const Request& r) {
    const qalAddHost& b = r.body;
    const char* why = nullptr;
    if (b.hostName == nullptr || !dok::isPlainHostName(b.hostName, &why))
        return std::string("not a plain host name: ") + (why != nullptr ? why : "none");
    if (strlen(b.hostName) >= sizeof(hostEntry::hostName))
        return "a host name longer than 63 characters";
    for (int i = 0; i < b.numPairs; i++) {
        const char* n = b.keys != nullptr ? b.keys[i] : nullptr;
        const char* v = b.values != nullptr ? b.values[i] : nullptr;
        if (n == nullptr || v == nullptr || !dok::addHostValueOk(n) || strpbrk(n, " ()") != nullptr ||
            !dok::addHostValueOk(v))
            return "a pair that does not read back as one value";
        if (strcasecmp(n, "HOSTNAME") == 0 && v[0] != '\0' &&
            (!dok::isPlainHostName(v) || !equalHost_(v, b.hostName)))
            return "a HOSTNAME pair naming another host";
    }
    return "";
}

// An address of a name-service entry as a socket address.
struct sockaddr_storage entryAddress(const struct addrinfo* ai) {
    struct sockaddr_storage a{};
    memcpy(&a, ai->ai_addr, std::min(sizeof a, (size_t)ai->ai_addrlen));
    return a;
}

// Whether the name's entry proves the sender is the host it names: one of
// its addresses is the sender's and none is a loopback address. The cause
// when it does not; null when it does.
const char* notSendersName(const struct addrinfo* found, const struct sockaddr_storage* sender) {
    if (found == nullptr)
        return "the name does not resolve";
    bool senders = false;
    for (const struct addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr)
            continue;
        const struct sockaddr_storage a = entryAddress(ai);
        if (sockaddr_isaddrspecial(&a, SOCKADDR_LOOPBACK))
            return "the name resolves to a loopback address";
        senders = senders || sameAddress(&a, sender);
    }
    return senders ? nullptr : "the name does not resolve to the sender's address";
}

// Whether the node holding an address is another host than the one asking:
// not the asking node itself, nor the floating client of its name that the
// model turns into the dynamic server.
bool anotherHost(const hostNode* holder, const hostNode* self, const char* name) {
    return holder != nullptr && holder != self && !(holder->floatClient == 1 && equalHost_(holder->name, name));
}

// A host of the model other than the one asking that holds the sender's
// address or one of the name's: one name per address.
hostNode* otherHolder(const struct addrinfo* found, const struct sockaddr_storage* sender, const hostNode* self,
                      const char* name) {
    hostNode* holder = findHNbyAddr(sender);
    if (anotherHost(holder, self, name))
        return holder;
    for (const struct addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr)
            continue;
        struct sockaddr_storage a = entryAddress(ai);
        holder = dok::nodeByAddrKey(&myClusterPtr->addrTable, &a);
        if (anotherHost(holder, self, name))
            return holder;
    }
    return nullptr;
}

// Whether the node holds the address among its own.
bool holdsAddress(const hostNode* node, const struct sockaddr_storage* addr) {
    for (int i = 0; node->addrs != nullptr && i < node->numAddrs; i++)
        if (sameAddress(&node->addrs[i], addr))
            return true;
    return false;
}

// The most dynamic hosts the cluster takes (QAL_DOK_DYNAMIC_HOSTS_MAX).
int dynamicHostsCap() {
    constexpr int kDefaultCap = 10000;
    int n = 0;
    const char* v = dokParams[DP_QAL_DOK_DYNAMIC_HOSTS_MAX].value;
    return v != nullptr && dok::parseNumber(std::string_view(v), n) && n > 0 ? n : kDefaultCap;
}

// The dynamic servers of the local cluster, counted again only when its
// host tables changed otherwise than by the joins counted here, so that a
// storm of joins does not walk the list at every one.
struct DynamicCount {
    unsigned version = 0;
    const clusterNode* cluster = nullptr;
    int count = -1;
};
DynamicCount dynamicCount;

int dynamicHosts() {
    const unsigned version = dok::localServersVersion();
    if (dynamicCount.count >= 0 && dynamicCount.version == version && dynamicCount.cluster == myClusterPtr)
        return dynamicCount.count;
    int n = 0;
    for (const hostNode* h = myClusterPtr->servers; h != nullptr; h = h->next)
        n += (h->flags & HFLAG_DYNAMIC_SERVER) ? 1 : 0;
    dynamicCount = {version, myClusterPtr, n};
    return n;
}

// One more dynamic host, admitted just now by this handler.
void countAdmitted(int before) {
    dynamicCount = {dok::localServersVersion(), myClusterPtr, before + 1};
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
// is, whatever a joining host sends; a request without the pair gets it, or
// the records would make the host a static server, outside the cap and
// never expired. False when memory ran out.
bool asDynamicServer(Request& r) {
    qalAddHost& b = r.body;
    for (int i = 0; i < b.numPairs; i++) {
        if (strcasecmp(b.keys[i], "server") == 0) {
            free(b.values[i]);
            b.values[i] = strdup("2");
            return b.values[i] != nullptr;
        }
    }
    const size_t room = (size_t)b.numPairs + 1;
    auto* keys = static_cast<char**>(realloc(b.keys, room * sizeof(char*)));
    if (keys == nullptr)
        return false;
    b.keys = keys;
    auto* values = static_cast<char**>(realloc(b.values, room * sizeof(char*)));
    if (values == nullptr)
        return false;
    b.values = values;
    char* key = strdup("server");
    char* value = strdup("2");
    if (key == nullptr || value == nullptr) {
        free(key);
        free(value);
        return false;
    }
    b.keys[b.numPairs] = key;
    b.values[b.numPairs] = value;
    b.numPairs++;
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
            return DOKE_FILE_OPEN;
        const dok::HeldClusterFileMark before = dok::markHeldClusterFile();
        if (addHostToClstFile(myClusterName, name, 1, r.body.numPairs, r.body.keys, r.body.values) != 1 ||
            endClusterFileChange(myClusterName) != 1) {
            dok::rollBackHeldClusterFile(before);
            return DOKE_FILE_OPEN;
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
        return DOKE_FILE_OPEN;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: cache entry for host %s updated successfully", kFname, name);
    return DOKE_OK;
}

// A known dynamic host asking from an address that is not its own moves
// there only when the name's entry proves the new address its own, the
// address lies in the range and belongs to no other host, and the old one
// stopped answering: the master marked the host unavailable or expired. So
// nobody takes a host's name away while the host still reports. The reply
// code; DOKE_OK when it may move.
int mayMove(const Request& r, const struct addrinfo* fresh) {
    const hostNode* node = r.node;
    if (!(node->flags & HFLAG_DYNAMIC_SERVER))
        return refuse(r, DOKE_UNKNOWN_HOST, "the host is not a dynamic host and asks from another address");
    if (const char* why = notSendersName(fresh, &r.sender))
        return refuse(r, DOKE_UNKNOWN_HOST, why);
    if (!inRange(&r.sender))
        return outsideRange(r);
    if (const hostNode* holder = otherHolder(fresh, &r.sender, node, node->name))
        return refuse(r, DOKE_UNKNOWN_HOST, "the address is another host's", std::string(" (") + holder->name + ")");
    const int gone = HOST_STAT_UNAVAIL | HOST_STAT_EXPIRED;
    if (node->status == nullptr || (node->status[0] & gone) == 0) {
        const std::string old = node->numAddrs > 0 ? addressText(&node->addrs[0]) : "<none>";
        return refuse(r, DOKE_UNKNOWN_HOST, "the host still answers at its address", " (" + old + ")");
    }
    return DOKE_OK;
}

// The known dynamic host moves to the sender's address. The reply code.
int moveHost(Request& r, const struct addrinfo* fresh) {
    hostNode* node = r.node;
    const char* name = node->name;
    const std::string old = node->numAddrs > 0 ? addressText(&node->addrs[0]) : "<none>";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: IP address mismatch for host %s.  Updating cache", kFname, name);
    dok::UniqueAddrinfo entry;
    if (node->flags & HFLAG_ADDR_ONLY) {
        entry.reset(dok::enterInNameCache(name, &r.sender));
        fresh = entry.get();
    }
    if (fresh == nullptr || saveHostIPAddr(node, fresh) < 0)
        return DOKE_UNKNOWN_HOST;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: updated cache for host %s with new IP %s", kFname, name,
                  addressText(&r.sender).c_str());
    kx_syslog(LOG_INFO, "%s: Host <%s> moved from %s to %s", kFname, name, old.c_str(), addressText(&r.sender).c_str());
    return DOKE_OK;
}

// A host the cluster has. found: the name's entry as the request's look-up
// left it.
int knownHost(Request& r, const struct addrinfo* found) {
    hostNode* node = r.node;
    const char* name = r.body.hostName;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Found host %s", kFname, name);
    if (!(node->flags & HFLAG_ADDR_ONLY) && found == nullptr)
        return refuse(r, DOKE_UNKNOWN_HOST, "the name does not resolve");
    // The host's own address speaks for it; any other only as the name's
    // entry allows.
    const bool atItsAddress = holdsAddress(node, &r.sender);
    if (!atItsAddress)
        if (const char* why = notSendersName(found, &r.sender))
            return refuse(r, DOKE_UNKNOWN_HOST, why);
    // A host of the cluster file is the file's: nothing of it changes here
    // beyond what the name service knows of it.
    if (node->flags & HFLAG_STATIC_SERVER)
        return DOKE_OK;
    bool changed = false;
    if (!atItsAddress) {
        int code = mayMove(r, found);
        if (code == DOKE_OK)
            code = moveHost(r, found);
        if (code != DOKE_OK)
            return code;
        changed = true;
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

// A host the cluster does not have yet: only from inside the range, for a
// name whose entry is the sender's address, for an address no host has, and
// while the cluster has room.
int newHost(Request& r, const struct addrinfo* found) {
    const char* name = r.body.hostName;
    if (!asDynamicServer(r))
        return DOKE_NO_MEM;
    const char* range = dok::dynamicHostAddrRange();
    if (range == nullptr || *range == '\0')
        return refuse(r, DOKE_ADDHOST_DENIED, "no QAL_HOST_ADDR_RANGE: hosts do not join");
    if (!inRange(&r.sender))
        return outsideRange(r);
    if (const char* why = notSendersName(found, &r.sender))
        return refuse(r, DOKE_UNKNOWN_HOST, why);
    if (const hostNode* holder = otherHolder(found, &r.sender, nullptr, name))
        return refuse(r, DOKE_UNKNOWN_HOST, "the address is another host's", std::string(" (") + holder->name + ")");
    const int before = dynamicHosts();
    if (before >= dynamicHostsCap())
        return refuse(r, DOKE_NO_SPACE, "the cluster has as many dynamic hosts as QAL_DOK_DYNAMIC_HOSTS_MAX allows",
                      " (" + std::to_string(before) + ")");
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Adding host %s ", kFname, name);
    int code;
    if (!updClusterFile) {
        code = admitNew(r);
    } else {
        if (beginClusterFileChange(myClusterName) != 1)
            return DOKE_FILE_OPEN;
        // A join that fails half-way takes its edits back: the batch writes
        // the others'.
        const dok::HeldClusterFileMark mark = dok::markHeldClusterFile();
        code = admitNew(r);
        if (code != DOKE_OK)
            dok::rollBackHeldClusterFile(mark);
        else
            r.awaitsWrite = true;
    }
    if (r.node != nullptr)
        countAdmitted(before);
    return code;
}

// The new host into the model and its record into the batch.
int admitNew(Request& r) {
    const char* name = r.body.hostName;
    int code = 0;
    r.node = dynamicAddHost(name, nullptr, &r.sender, r.body.numPairs, r.body.keys, r.body.values, &code, 0);
    // The entry or its model or type refused: the request's values.
    if (r.node == nullptr)
        return refuse(r, DOKE_BAD_DATA, "the model refused the host's values");
    bool cacheFailed = false;
    std::string line;
    if (updClusterFile) {
        if (addHostToClstFile(myClusterName, name, 1, r.body.numPairs, r.body.keys, r.body.values) != 1)
            return DOKE_FILE_OPEN;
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
        return DOKE_FILE_OPEN;
    if (cacheFailed)
        return DOKE_BAD_DATA;
    if (updClusterFile && endClusterFileChange(myClusterName) != 1)
        return DOKE_FILE_OPEN;
    r.node = findHostbyHash(myClusterPtr, name);
    if (rvmod_update_host_resources_byname(name) < 0)
        DOK_DEBUG_LOG_FLAG(LC2_VY, LOG_DEBUG2, "%s: failed rvmod_update_host_resources_byname(%s)", kFname, name);
    return DOKE_OK;
}

// What the master refuses before it asks the name service anything, so
// that a join from outside the range costs no look-up: a name another host
// of the cluster has in another case, and a sender outside the range whose
// address no host of the cluster holds (a host the cluster has keeps its
// address wherever the range lies). DOKE_OK when the request goes on.
int refusedWithoutLookUp(const Request& r) {
    const char* name = r.body.hostName;
    if (const hostNode* named = findHostbyHash(myClusterPtr, name);
        named != nullptr && named->name != nullptr && strcmp(named->name, name) != 0)
        return refuse(r, DOKE_UNKNOWN_HOST, "another case of a host's name", std::string(" (") + named->name + ")");
    if (inRange(&r.sender) || findHNbyAddr(&r.sender) != nullptr)
        return DOKE_OK;
    const char* range = dok::dynamicHostAddrRange();
    if (range == nullptr || *range == '\0')
        return refuse(r, DOKE_ADDHOST_DENIED, "no QAL_HOST_ADDR_RANGE: hosts do not join");
    return outsideRange(r);
}

// The proof of a joining host's address. A join is a datagram, whose source
// root on any host of the network forges; the master admits one only when
// it carries the token the master answered that address and port with: a
// keyed hash of the address, the port, the join's name and a window of
// time, under a key made at random for this daemon. Nothing is kept per
// joiner, and a forger, who never receives the answer, cannot send it back.
constexpr time_t kProofWindow = 60;  // seconds; a token serves in its window and the next

struct ProofKey {
    bool made = false;
    unsigned char bytes[32] = {};
};
ProofKey proofKey;

// The token for the request's sender and name in the window, or empty when
// no key can be made.
std::string proofToken(const Request& r, long window) {
    if (!proofKey.made)
        proofKey.made = randbytes(proofKey.bytes, (int)sizeof proofKey.bytes) == (int)sizeof proofKey.bytes;
    if (!proofKey.made)
        return "";
    std::string data;
    const auto put = [&data](const void* p, size_t n) { data.append(static_cast<const char*>(p), n); };
    const uint16_t family = r.sender.ss_family;
    put(&family, sizeof family);
    if (r.sender.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&r.sender);
        put(&in6->sin6_addr, sizeof in6->sin6_addr);
        put(&in6->sin6_port, sizeof in6->sin6_port);
    } else {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(&r.sender);
        put(&in->sin_addr, sizeof in->sin_addr);
        put(&in->sin_port, sizeof in->sin_port);
    }
    put(&window, sizeof window);
    data += r.body.hostName;
    unsigned char tag[20];
    dok::hmacSha1(proofKey.bytes, sizeof proofKey.bytes, data.data(), data.size(), tag);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; i++) {
        text += digits[tag[i] >> 4];
        text += digits[tag[i] & 0xf];
    }
    return text;
}

// Whether the texts are equal, in a time that does not say where they differ.
bool sameToken(const std::string& a, const char* b) {
    if (a.empty() || b == nullptr || strlen(b) != a.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

// DOKE_OK when the join carries its sender's token of this window or the
// one before; otherwise DOKE_PROVE_ADDRESS with the token of this window in
// r.token, which the sender is to send back. A join without the proof field
// (a daemon that never learnt of it) and one with a token this master did
// not give are logged; a first join ("") is not.
int unproven(Request& r) {
    const long window = (long)(kx_time() / kProofWindow);
    r.token = proofToken(r, window);
    if (r.token.empty())
        return refuse(r, DOKE_NO_MEM, "no random key for the proof of a joining host's address");
    const char* proof = r.body.proof;
    if (sameToken(r.token, proof) || sameToken(proofToken(r, window - 1), proof))
        return DOKE_OK;
    if (proof == nullptr)
        return refuse(r, DOKE_PROVE_ADDRESS,
                      "a join without a proof of its address, as a daemon of an older version sends (that daemon "
                      "must be upgraded to join); it is told to prove its address");
    if (*proof != '\0')
        return refuse(r, DOKE_PROVE_ADDRESS,
                      "a proof of its address that this master did not give that address, port and name within the "
                      "last minute; it is told to prove its address again");
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: host <%s> at %s is asked to prove its address", kFname,
                  dok::loggableText(r.body.hostName, 64).c_str(), dok::peerText(&r.sender).c_str());
    return DOKE_PROVE_ADDRESS;
}

// The join waits for the look-up of its name: answered DOKE_NAME_PENDING,
// which the joining host takes as "send it again shortly".
int namePending(const Request& r) {
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: host <%s> at %s waits for the look-up of its name", kFname,
                  dok::loggableText(r.body.hostName, 64).c_str(), dok::peerText(&r.sender).c_str());
    return DOKE_NAME_PENDING;
}

int serve(XDR* xdrs, Request& r) {
    if (!xdr_qalAddHost(xdrs, &r.body, r.hdr))
        return refuse(r, DOKE_BAD_DATA, "a request that does not decode");
    if (const std::string why = nameRefused(r); !why.empty())
        return refuse(r, DOKE_BAD_DATA, why);
    if (!dok::fromJoiningDaemon(&r.sender))
        return refuse(r, DOKE_DENIED, "not sent from the daemon port or a privileged port");
    if (!masterMe || myClusterPtr == nullptr)
        return DOKE_IGNORED;
    dok::settleUpdClusterFile();
    if (const int code = refusedWithoutLookUp(r); code != DOKE_OK)
        return code;
    if (const int code = unproven(r); code != DOKE_OK)
        return code;
    const char* name = r.body.hostName;
    // The name is the joiner's choice: a name server is asked about it off
    // the main loop only, the join refused meanwhile with DOKE_NAME_PENDING
    // and served when it comes again. A host the cluster has by its name
    // (not by its address alone) is judged by a fresh answer (the hosts
    // file's, or a look-up's of the last minute).
    const hostNode* named = findHostbyHash(myClusterPtr, name);
    const bool fresh = named != nullptr && !(named->flags & HFLAG_ADDR_ONLY);
    dok::UniqueAddrinfo found;
    if (dok::nameAddresses(name, &found, fresh, &r.sender) == dok::SenderName::Pending)
        return namePending(r);
    if (found == nullptr && specialDns()) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG3, "%s: nslookup failed with hostname <%s>, let's try IP <%s> instead",
                      kFname, name, addressText(&r.sender).c_str());
        if (dok::nameSender(&r.sender, &found) == dok::SenderName::Pending)
            return namePending(r);
    }
    if (!fresh && found != nullptr && found->ai_addr != nullptr && isInDHCPEnv2()) {
        const struct sockaddr_storage looked = entryAddress(found.get());
        if (!sameAddress(&looked, &r.sender)) {
            DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG,
                          "%s: The host<%s> IP address was changed from <%s> to <%s>, need refresh cache...", kFname,
                          name, addressText(&looked).c_str(), addressText(&r.sender).c_str());
            if (dok::nameAddresses(name, &found, true, &r.sender) == dok::SenderName::Pending)
                return namePending(r);
            if (found == nullptr)
                return refuse(r, DOKE_UNKNOWN_HOST, "the name does not resolve");
        }
    }
    if (found != nullptr && found->ai_canonname != nullptr) {
        const char* canon = found->ai_canonname;
        if (specialDns()) {
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: find host cache for <%s>,the canonname in hostcache is <%s>",
                          kFname, name, canon);
            if (!equalHost_(name, canon)) {
                if (dok::refusalLogged(r.sender, "a name its DNS names otherwise", kFname))
                    kx_syslog(LOG_WARNING,
                          "%s: Host name <%s> has a different name <%s> in DNS. QAL cannot start correctly on host "
                          "<%s> with IP <%s>",
                          kFname, name, canon, name, addressText(&r.sender).c_str());
                return DOKE_UNKNOWN_HOST;
            }
        }
        r.node = findHostbyHash(myClusterPtr, canon);
        if (r.node != nullptr && !equalHost_(name, canon)) {
            if (dok::refusalLogged(r.sender, "another name of a known host", kFname))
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
    return r.node != nullptr ? knownHost(r, found.get()) : newHost(r, found.get());
}

// The bytes of the request the decoder holds, header and all; LONG_MAX when
// it does not say (a stream).
long receivedBytes(XDR* xdrs) {
    if (xdrs == nullptr)
        return 0;
    const u_int left = dok::xdr_bytesLeft(xdrs);
    return left == UINT_MAX ? LONG_MAX : (long)xdr_getpos(xdrs) + (long)left;
}

constexpr int kProofReplySize = 1024;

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
    const long received = receivedBytes(xdrs);
    const int code = from != nullptr ? serve(xdrs, r) : DOKE_BAD_DATA;
    xdr_qalfree((xdrproc_t)xdr_qalAddHost, &r.body, hdr);
    if (code == DOKE_PROVE_ADDRESS && hdr != nullptr) {
        // At once: the join comes again with the token, and nothing of it
        // waits for the batch's write. The sender's address is not proven
        // yet (anybody may have written it): the answer is no larger than
        // the join, so that a forger who names another address gets no more
        // sent there than it sent. A daemon's join, which carries its pairs,
        // is always large enough for the token; a smaller one gets the reply
        // without it.
        qalJoinProof proof{r.token.data()};
        char buf[kProofReplySize];
        const int len = dok::encodeReply(buf, (int)sizeof buf, hdr, code, &proof, (xdrproc_t)xdr_qalJoinProof);
        const bool fits = len >= 0 && len <= received;
        dok::answerRequest(kFname, hdr, code, fits ? &proof : nullptr, fits ? (xdrproc_t)xdr_qalJoinProof : nullptr,
                           "xdr_qalJoinProof", kProofReplySize, from, -1);
    } else if (from != nullptr && hdr != nullptr) {
        batch.answers.push_back(PendingAnswer{*hdr, *from, code,
                                              code == DOKE_OK && r.node != nullptr ? r.node->name : "",
                                              code == DOKE_OK && r.awaitsWrite});
    }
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
    proofKey = ProofKey();
    dok::joinDiskWork();
    if (batch.write != nullptr && batch.write->cacheFd >= 0)
        close(batch.write->cacheFd);
    batch = JoinBatch();
}
