// Floating clients: admission by pool size and address range, their nodes in
// the local cluster's client list, expiry at local midnight and removal.
#include "daemon/model/float_clients.h"

#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "base/addr_range.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/time/clock.h"
#include "base/toolkit.h"
#include "comm/net/sockaddr.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_table.h"

// Lets hosts join the local cluster's client list for a limited time and up to a maximum number.
// checkNewFloatClient tests range and pool, has addFloatClientHost build and link the node, then
// takes a slot; updateFloatClientExpire sets the node's end, and maintFloatClients and
// dropFloatClients remove nodes and give slots back. addFloatClientHost and removeFloatClientHost
// leave the pool count alone, so a caller that removes an admitted node must also call
// returnFloatClientSlot.
floatClientPool_t floatClientPool = {0, 0};
// Null means no range is set, which the two checks read differently: admission then accepts any
// address, while inFloatClientRange answers false.
char* floatClientAddrRange = nullptr;

namespace {

// The family an address is tested in and its text without a port: an
// IPv4-mapped IPv6 address counts as its IPv4 address.
bool rangeView(const struct sockaddr* addr, socklen_t len, int* family, char* text, int size) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    memcpy(&ss, addr, len < sizeof ss ? len : sizeof ss);
    const struct sockaddr_storage* view = &ss;
    if (ss.ss_family == AF_INET6 &&
        IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const struct sockaddr_in6*>(&ss)->sin6_addr))
        view = convertFromIPv4MappedIPv6(&ss);
    if (view == nullptr || (view->ss_family != AF_INET && view->ss_family != AF_INET6))
        return false;
    *family = view->ss_family;
    return sockaddr_ntop_address(view, text, size, 0) != nullptr;
}

// Whether the address lies in the configured range (a range is set).
bool inConfiguredRange(const struct sockaddr* addr, socklen_t len) {
    int family = 0;
    char text[INET6_ADDRSTRLEN + 8];
    if (floatClientAddrRange == nullptr || !rangeView(addr, len, &family, text, sizeof text))
        return false;
    return isAddressRangeAvaileble4Family(floatClientAddrRange, family) &&
           withinAddrRange(floatClientAddrRange, text);
}

bool inAllowedRange(const struct addrinfo* entry) {
    return floatClientAddrRange == nullptr || inConfiguredRange(entry->ai_addr, entry->ai_addrlen);
}

}  // namespace

// Lowering the maximum removes nobody: with 5 assigned and a maximum of 3, admission stays closed
// until the count falls to 2. A maximum of 0 also stops maintFloatClients, but not
// dropFloatClients.
void setFloatClientMax(int count) {
    floatClientPool.maxClients = count > 0 ? count : 0;
}

int getFloatClientMax(void) {
    return floatClientPool.maxClients;
}

void setFloatClientAddrRange(const char* range) {
    if (!dok::setText(&floatClientAddrRange, range))
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "setFloatClientAddrRange", "malloc");
}

hostNode* checkNewFloatClient(const struct addrinfo* entry) {
    static const char fname[] = "checkNewFloatClient()";
    if (entry == nullptr || entry->ai_addr == nullptr) {
        kx_syslog(LOG_ERR, "%s: Cannot get address from host entry", fname);
        return nullptr;
    }
    if (!inAllowedRange(entry))
        return nullptr;
    if (floatClientPool.maxClients <= 0 || floatClientPool.assigned >= floatClientPool.maxClients)
        return nullptr;
    hostNode* node = addFloatClientHost(entry);
    if (node == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "addFloatClientHost");
        return nullptr;
    }
    // Counted only once the node is linked, so a failed add costs no slot.
    floatClientPool.assigned++;
    // Both sweeps skip a node whose expiry is 0, so it stays listed until updateFloatClientExpire
    // has set a time.
    node->floatExpire = 0;
    node->floatClient = 1;
    return node;
}

void updateFloatClientExpire(hostNode* node) {
    if (node == nullptr)
        return;
    time_t now = kx_time();
    struct tm day;
    localtime_r(&now, &day);
    // The start of the next day by the calendar, so that a day with a
    // daylight-saving change still ends at midnight.
    day.tm_hour = 0;
    day.tm_min = 0;
    day.tm_sec = 0;
    // mktime normalises the overflow: 31 January becomes 32 January, which is 1 February 00:00.
    // With tm_isdst at -1 it works out itself whether daylight saving applies then.
    day.tm_mday += 1;
    day.tm_isdst = -1;
    node->floatExpire = mktime(&day);
}

hostNode* addFloatClientHost(const struct addrinfo* entry) {
    static const char fname[] = "addFloatClientHost()";
    if (entry == nullptr || entry->ai_canonname == nullptr || entry->ai_canonname[0] == '\0') {
        kx_syslog(LOG_ERR, "%s: Invalid hostAddr. Ignoring host.", fname);
        return nullptr;
    }
    const char* name = entry->ai_canonname;
    if (myClusterPtr == nullptr)
        return nullptr;
    // Only membership of this cluster is refused; a name found in another cluster passes.
    if (findClusterOfHost(name) == myClusterPtr) {
        kx_syslog(LOG_ERR, "%s: <%s> already defined in this cluster", fname, name);
        return nullptr;
    }
    hostNode* node = initHostNode();
    if (node == nullptr)
        return nullptr;
    node->typeNo = 0;
    node->modelNo = 0;
    node->flags |= HFLAG_DETECT_TYPE | HFLAG_DETECT_MODEL;
    node->hostNo = -1;
    node->name = putstr_(name);
    node->windows = putstr_("-");
    if (node->name == nullptr || node->windows == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        freeHostNodes(node, 0);
        return nullptr;
    }
    // The walk stops at the first entry without an address, and at 65535 because numAddrs is an
    // unsigned short.
    size_t count = 0;
    for (const struct addrinfo* ai = entry; ai != nullptr && ai->ai_addr != nullptr && count < 0xffff; ai = ai->ai_next)
        count++;
    if (count > 0) {
        node->addrs = static_cast<struct sockaddr_storage*>(calloc(count, sizeof(struct sockaddr_storage)));
        if (node->addrs == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
            freeHostNodes(node, 0);
            return nullptr;
        }
        // No null test is needed here, as count covers only entries already found to have an
        // address. calloc leaves the rest of a shorter address zero.
        const struct addrinfo* ai = entry;
        for (size_t i = 0; i < count; i++, ai = ai->ai_next)
            memcpy(&node->addrs[i], ai->ai_addr,
                   ai->ai_addrlen < sizeof(struct sockaddr_storage) ? ai->ai_addrlen : sizeof(struct sockaddr_storage));
        node->numAddrs = (unsigned short)count;
    }
    // Linking comes once names and addresses are complete. Until it succeeds the node belongs to
    // this function, which frees it on each failure.
    if (insertClientAtTail(myClusterPtr, node) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "insertClientAtTail");
        freeHostNodes(node, 0);
        return nullptr;
    }
    node->inactivityCount = -1;
    dok::countHostNode();
    return node;
}

int removeFloatClientHost(hostNode* node) {
    static const char fname[] = "removeFloatClientHost()";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s Entering ... ", fname);
    if (node == nullptr) {
        kx_syslog(LOG_ERR, "%s: hostNode is invalid", fname);
        return -1;
    }
    clusterNode* cluster = myClusterPtr;
    if (cluster == nullptr || !dok::unlinkHost(&cluster->clients, &cluster->clientsTail, node)) {
        kx_syslog(LOG_ERR, "%s: host <%s> not found in client list", fname, node->name != nullptr ? node->name : "");
        return -1;
    }
    // The keys must go while the node still exists, or the lookup tables would keep entries for
    // freed memory.
    dok::removeHostKeys(&cluster->clientTable, &cluster->addrTable, node);
    node->next = nullptr;
    dok::uncountHostNode();
    freeHostNodes(node, 0);
    return 0;
}

void maintFloatClients(void) {
    static const char fname[] = "maintFloatClients()";
    if (floatClientPool.maxClients <= 0 || myClusterPtr == nullptr)
        return;
    time_t now = kx_time();
    hostNode* next = nullptr;
    for (hostNode* p = myClusterPtr->clients; p != nullptr; p = next) {
        // Read before the removal, which frees p.
        next = p->next;
        // The comparison is strict: a client expiring at midnight is kept during that very second
        // and removed from the next one on.
        if (p->floatExpire <= 0 || p->floatExpire >= now)
            continue;
        // The slot comes back only with a successful removal, or the count would fall below the
        // nodes still listed.
        if (removeFloatClientHost(p) == 0)
            dok::returnFloatClientSlot();
        else
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "removeFloatClientHost");
    }
}

namespace dok {

bool inFloatClientRange(const struct sockaddr_storage* from) {
    return from != nullptr && floatClientPool.maxClients > 0 &&
           inConfiguredRange(reinterpret_cast<const struct sockaddr*>(from), sizeof *from);
}

int returnFloatClientSlot(void) {
    // A count that is already 0 stays 0: more give-backs than admissions
    // must not open room beyond the maximum.
    if (floatClientPool.assigned <= 0)
        return -1;
    floatClientPool.assigned--;
    return 0;
}

// Neither the time nor the maximum matters here: nodes with an expiry set are removed whether or
// not it has been reached, and nodes with 0 stay.
void dropFloatClients(void) {
    if (myClusterPtr == nullptr)
        return;
    hostNode* next = nullptr;
    for (hostNode* p = myClusterPtr->clients; p != nullptr; p = next) {
        next = p->next;
        if (p->floatExpire > 0 && removeFloatClientHost(p) == 0)
            returnFloatClientSlot();
    }
}

// Clears only the pool and the range. Nodes still in the client list stay there, and
// returnFloatClientSlot answers -1 for them while the count is 0.
void resetFloatClients(void) {
    floatClientPool = {0, 0};
    setText(&floatClientAddrRange, nullptr);
}

}  // namespace dok
