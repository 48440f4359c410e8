// Host and cluster look-ups by name, number and address, the copy of a short
// information record, and the address used to reach a host.
#include "daemon/model/host_lookup.h"

#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <strings.h>

#include "base/log.h"
#include "base/refusal_log.h"
#include "base/time/clock.h"
#include "base/str_util.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/float_clients.h"
#include "daemon/model/host_table.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"

namespace {

// Longest host name a reverse look-up gives, with its terminator.
const int kNameBuf = 1025;
// Size of each name slot of a short information copy.
const size_t kSlot = 40;

struct LookupState {
    bool noClusterReported = false;
    // A removed host that still sends: one line per name and interval. (An
    // unknown address goes through the refusal lines: anyone can send from
    // as many addresses as they like.)
    dok::RefusalLog unconfiguredNames{60};
};
LookupState state;

// The node a name table holds under the exact name. The tables also hold the
// host-number keys, so an entry counts only when its node has that name.
hostNode* byExactName(hTab* table, const char* name) {
    hEnt* ent = h_getEnt_(table, name);
    if (ent == nullptr)
        return nullptr;
    auto* node = static_cast<hostNode*>(ent->hData);
    return node != nullptr && node->name != nullptr && strcmp(node->name, name) == 0 ? node : nullptr;
}

// A copy of a name-service record's address in a whole sockaddr_storage.
bool recordAddress(const struct addrinfo* ai, struct sockaddr_storage* out) {
    if (ai == nullptr || ai->ai_addr == nullptr)
        return false;
    memset(out, 0, sizeof *out);
    size_t len = ai->ai_addrlen < sizeof *out ? ai->ai_addrlen : sizeof *out;
    memcpy(out, ai->ai_addr, len);
    return true;
}

// Whether the host's own name, as this process resolves it itself
// (dok::nameLists: the hosts file, its caches, else the name servers asked
// off the main loop, *pending meanwhile), lists the address: a sender's
// name, and the addresses its answer gives, prove only the sender's own
// addresses, so a sender whose name shares another address with the host
// is that host only then.
bool hostNameLists(const hostNode* node, const struct sockaddr_storage* address, bool* pending = nullptr) {
    if (node->name == nullptr)
        return false;
    const dok::SenderName listed = dok::nameLists(node->name, address, address);
    if (pending != nullptr && listed == dok::SenderName::Pending)
        *pending = true;
    return listed == dok::SenderName::Named;
}

}  // namespace

hostNode* findHostbyList(hostNode* first, const char* name) {
    if (name == nullptr || dok::nameRuledOut(first, name))
        return nullptr;
    for (hostNode* p = first; p != nullptr; p = p->next) {
        if (equalHost_(p->name, name))
            return p;
    }
    return nullptr;
}

hostNode* findHostbyNo(hostNode* first, int hostNo) {
    for (hostNode* p = first; p != nullptr; p = p->next) {
        if (p->hostNo == hostNo)
            return p;
    }
    return nullptr;
}

hostNode* findHostbyHash(clusterNode* cluster, const char* name) {
    if (cluster == nullptr || name == nullptr)
        return nullptr;
    if (cluster == myClusterPtr) {
        hostNode* node = byExactName(&cluster->serverTable, name);
        if (node != nullptr)
            return node;
    }
    return findHostbyList(cluster->servers, name);
}

hostNode* findClientbyHash(clusterNode* cluster, const char* name) {
    if (cluster == nullptr || name == nullptr)
        return nullptr;
    if (cluster == myClusterPtr) {
        hostNode* node = byExactName(&cluster->clientTable, name);
        if (node != nullptr)
            return node;
    }
    return findHostbyList(cluster->clients, name);
}

hostNode* findHost(const char* name) {
    if (name == nullptr)
        return nullptr;
    if (myClusterPtr != nullptr) {
        hostNode* node = findHostbyHash(myClusterPtr, name);
        if (node == nullptr)
            node = findClientbyHash(myClusterPtr, name);
        if (node != nullptr)
            return node;
    }
    for (clusterNode* c = targetClusterList; c != nullptr; c = c->next) {
        if (c == myClusterPtr)
            continue;
        hostNode* node = findHostbyList(c->servers, name);
        if (node == nullptr)
            node = findHostbyList(c->clients, name);
        if (node != nullptr)
            return node;
    }
    return nullptr;
}

hostNode* findHNbyAddr(const struct sockaddr_storage* address) {
    if (address == nullptr)
        return nullptr;
    if (myClusterPtr == nullptr) {
        // No configuration yet: the sender is unknown. A datagram from outside
        // never ends the daemon. Only a host waiting for its master's
        // announcement (QAL_GET_CONF=DOK) takes connections before it has a
        // cluster, and whoever connects to it then, root's shutdown among
        // them, meets it so: what happened, not a fault.
        if (!state.noClusterReported) {
            kx_syslog(LOG_INFO,
                      "DOK did not receive a master DOK notification prior to a shutdown request or the DOK listening "
                      "port is not configured correctly.");
            state.noClusterReported = true;
        }
        return nullptr;
    }
    if (hostNode* node = dok::nodeByAddrKey(&myClusterPtr->addrTable, address))
        return node;
    // Another address of a known host is named by what this process knows
    // or has found out in the background, never by a name server on this
    // thread: anybody can send from an address nobody knows. The sender's
    // name is one its own addresses confirm, and an alias's target only when
    // the target's own name lists the address (dok::nameSender).
    dok::UniqueAddrinfo named;
    if (dok::nameSender(address, &named) != dok::SenderName::Named || named->ai_canonname == nullptr)
        return nullptr;
    const char* name = named->ai_canonname;
    hostNode* node = byExactName(&myClusterPtr->serverTable, name);
    return node != nullptr ? node : byExactName(&myClusterPtr->clientTable, name);
}

hostNode* findHostbyAddr(const struct sockaddr_storage* address, const char* caller) {
    if (address == nullptr)
        return nullptr;
    if (caller == nullptr)
        caller = "findHostbyAddr";
    if (sockaddr_isaddrspecial(address, SOCKADDR_LOOPBACK))
        return myHostPtr;
    hostNode* node = findHNbyAddr(address);
    if (node != nullptr || myClusterPtr == nullptr)
        return node;

    dok::UniqueAddrinfo list;
    const dok::SenderName named = dok::nameSender(address, &list);
    if (named == dok::SenderName::Pending)
        return nullptr;  // judged once its name is in
    if (named == dok::SenderName::Named) {
        struct sockaddr_storage first;
        if (recordAddress(list.get(), &first))
            node = findHNbyAddr(&first);
        bool pending = false;
        if (node != nullptr && hostNameLists(node, address, &pending)) {
            addHostIPAddr(node, address);
            return node;
        }
        if (pending)
            return nullptr;  // judged once the host's name is in
        // A host removed from the cluster that still sends, one whose join
        // the master has not made yet, or one whose name differs from the
        // configured one: no fault of this daemon's, said at LOG_WARNING once
        // per name and interval.
        const char* canon = list->ai_canonname != nullptr ? list->ai_canonname : "";
        if (!fendrelMode && getFloatClientMax() < 1 && isMasterCandidate &&
            state.unconfiguredNames.note(canon, kx_time()) == 1)
            kx_syslog(LOG_WARNING, "%s: Host <%s> is unknown by configuration; all hosts used by %s must have unique official names.",
                      caller, canon, capitalPrefix);
        return nullptr;
    }
    // An address without a name the daemon can confirm: a machine outside
    // the cluster, or a forged source. No fault of this daemon's, and anybody
    // may send one, so the line keeps to the refusal lines' limits.
    if (!dok::refusalLogged(address, "unknown host address", caller))
        return nullptr;
    char shown[INET6_ADDRSTRLEN + 8];
    const char* text = sockaddr_ntop_address(address, shown, sizeof shown, 1);
    const char* me = kx_getmyhostname2();
    kx_syslog(LOG_WARNING, "%s: Host %s is unknown by %s", caller, text != nullptr ? text : "<unknown>",
              me != nullptr ? me : "<unknown>");
    return nullptr;
}

int equivHostAddr(hostNode* node, const struct sockaddr_storage* address) {
    if (node == nullptr || address == nullptr)
        return 0;
    if (isInDHCPEnv2()) {
        char name[kNameBuf];
        if (ns_getHostNameBySockaddr_(address, name, sizeof name) == nullptr || node->name == nullptr)
            return 0;
        return strcasecmp(name, node->name) == 0 ? 1 : 0;
    }
    for (int i = 0; i < node->numAddrs; i++) {
        if (sockaddr_cmpaddr(&node->addrs[i], address) == 0)
            return 1;
    }
    return 0;
}

clusterNode* findCluster(clusterNode* first, const char* name) {
    if (name == nullptr)
        return nullptr;
    for (clusterNode* c = first; c != nullptr; c = c->next) {
        if (c->name != nullptr && strcmp(c->name, name) == 0)
            return c;
    }
    return nullptr;
}

clusterNode* findClusterbyNo(clusterNode* first, int clusterNo) {
    for (clusterNode* c = first; c != nullptr; c = c->next) {
        if (c->clusterNo == clusterNo)
            return c;
    }
    return nullptr;
}

clusterNode* findClusterOfHost(const char* name) {
    if (name == nullptr)
        return nullptr;
    clusterNode* local = myClusterPtr;
    if (local != nullptr && ((local->name != nullptr && strcmp(local->name, name) == 0) ||
                             findHostbyHash(local, name) != nullptr || findClientbyHash(local, name) != nullptr))
        return local;
    for (clusterNode* c = targetClusterList; c != nullptr; c = c->next) {
        if (c == local)
            continue;
        if ((c->name != nullptr && strcmp(c->name, name) == 0) || findHostbyList(c->servers, name) != nullptr ||
            findHostbyList(c->clients, name) != nullptr)
            return c;
    }
    return nullptr;
}

int definedSharedResource(hostNode* node, kxInfo* table) {
    if (node == nullptr || table == nullptr || node->instances == nullptr || table->resItems == nullptr)
        return 0;
    for (int i = 0; i < node->numInstances; i++) {
        const resourceInstance* instance = node->instances[i];
        if (instance == nullptr || instance->resName == nullptr)
            continue;
        for (int r = 0; r < table->nRes; r++) {
            if (strcmp(table->resItems[r].name, instance->resName) == 0) {
                if (table->resItems[r].flags & RSRC_SHARED)
                    return 1;
                break;
            }
        }
    }
    return 0;
}

shortKxInfo* shortKxInfoDup(const shortKxInfo* info) {
    if (info == nullptr || (info->nRes == 0 && info->nTypes == 0 && info->nModels == 0))
        return nullptr;
    // Counts come from remote clusters too: anything the tables cannot hold is refused.
    if (info->nRes < 0 || info->nTypes < 0 || info->nTypes > KX_MAXTYPES || info->nModels < 0 ||
        info->nModels > KX_MAXMODELS || (info->nRes > 0 && info->resName == nullptr))
        return nullptr;
    auto* copy = static_cast<shortKxInfo*>(calloc(1, sizeof(shortKxInfo)));
    if (copy == nullptr)
        return nullptr;
    const size_t names = (size_t)info->nRes + (size_t)info->nTypes + (size_t)info->nModels;
    const size_t pointers = (size_t)info->nRes * sizeof(char*);
    auto* block = static_cast<char*>(calloc(1, pointers + names * kSlot));
    if (block == nullptr) {
        free(copy);
        return nullptr;
    }
    copy->nRes = info->nRes;
    copy->nTypes = info->nTypes;
    copy->nModels = info->nModels;
    copy->resName = reinterpret_cast<char**>(block);
    char* slot = block + pointers;
    auto take = [&slot](const char* name) {
        char* here = slot;
        snprintf(here, kSlot, "%s", name != nullptr ? name : "");
        slot += kSlot;
        return here;
    };
    for (int i = 0; i < info->nRes; i++)
        copy->resName[i] = take(info->resName[i]);
    for (int i = 0; i < info->nTypes; i++)
        copy->hostTypes[i] = take(info->hostTypes[i]);
    for (int i = 0; i < info->nModels; i++) {
        copy->hostModels[i] = take(info->hostModels[i]);
        copy->cpuFactor[i] = info->cpuFactor[i];
    }
    return copy;
}

void shortKxInfoDestroy(shortKxInfo* copy) {
    if (copy == nullptr)
        return;
    // The block starts with the resource-name pointers.
    free(copy->resName);
    free(copy);
}

int getHostNodeIPAddr(hostNode* node, struct sockaddr_storage* buffer) {
    if (buffer == nullptr || node == nullptr)
        return 0;
    if (isInDHCPEnv2()) {
        dok::UniqueAddrinfo list(ns_getAddrinfoByName_(node->name));
        struct sockaddr_storage first;
        if (list == nullptr || !recordAddress(list.get(), &first)) {
            kx_syslog(LOG_ERR, "%s: ns_getAddrinfoByName_ failed for host %s.", "getHostNodeIPAddr",
                      node->name != nullptr ? node->name : "");
            return 0;
        }
        *buffer = first;
        return 1;
    }
    if (node->flags & HFLAG_ADDR_ONLY) {
        // The name of a host taken by its address is the joiner's choice and
        // did not resolve when it came: its answer, once a name server gives
        // one, is asked for in the background, and the address the host came
        // from serves meanwhile. Asking here would hold the caller (the main
        // loop, each announcement) for as long as that name server is silent.
        dok::UniqueAddrinfo list;
        struct sockaddr_storage first;
        if (node->name != nullptr && dok::nameAddresses(node->name, &list) == dok::SenderName::Named &&
            recordAddress(list.get(), &first)) {
            *buffer = first;
            return 1;
        }
    }
    if (node->numAddrs == 0 || node->addrs == nullptr)
        return 0;
    int len = sockaddr_size(&node->addrs[0]);
    if (len <= 0)
        return 0;
    memset(buffer, 0, sizeof *buffer);
    memcpy(buffer, &node->addrs[0], (size_t)len);
    return 1;
}

namespace dok {

hostNode* hostNamedWhole(const char* name) {
    if (name == nullptr || name[0] == '\0' || myClusterPtr == nullptr)
        return nullptr;
    const std::string spelling = dok::nsOfficialSpelling(name);
    for (const char* n : {spelling.c_str(), name}) {
        hostNode* node = byExactName(&myClusterPtr->serverTable, n);
        if (node == nullptr)
            node = byExactName(&myClusterPtr->clientTable, n);
        if (node != nullptr)
            return node;
    }
    return nullptr;
}

hostNode* hostOfAddress(const struct sockaddr_storage* address, const char* hint, const char* caller, bool* pending) {
    *pending = false;
    // The asker names itself for loopback: no other host has it.
    if (address == nullptr || myClusterPtr == nullptr ||
        (address->ss_family != AF_INET && address->ss_family != AF_INET6) ||
        sockaddr_isaddrspecial(address, SOCKADDR_LOOPBACK) || sockaddr_isaddrspecial(address, SOCKADDR_ANY))
        return nullptr;
    if (hostNode* node = dok::nodeByAddrKey(&myClusterPtr->addrTable, address))
        return node;
    // The asker found no name for the address: a name looked up here would
    // find none either, or as late.
    if (hint != nullptr && hint[0] == '\0')
        return nullptr;
    hostNode* named = hostNamedWhole(hint);
    bool namePending = false;
    if (named != nullptr && hostNameLists(named, address, &namePending)) {
        addHostIPAddr(named, address);
        return named;
    }
    hostNode* node = findHostbyAddr(address, caller);
    *pending = node == nullptr && (namePending || dok::senderAwaited(address));
    return node;
}

struct in_addr firstIPv4(const hostNode* node) {
    struct in_addr addr = {};
    for (int i = 0; node != nullptr && i < node->numAddrs; i++) {
        if (node->addrs[i].ss_family == AF_INET)
            return reinterpret_cast<const struct sockaddr_in*>(&node->addrs[i])->sin_addr;
    }
    return addr;
}

void resetHostLookup(void) {
    state = LookupState{};
}

}  // namespace dok
