// addHost: from a parsed host definition to a node in a cluster's host
// table, with the name resolved, duplicates and floating clients settled,
// resources, model, type, addresses and run windows taken over.
#include "daemon/model/add_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>

#include "base/containers/bitset.h"
#include "base/lexer.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/time/clock.h"
#include "base/toolkit.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "daemon/runtime/debug_log.h"
#include "liveconf/liveconf.h"
#include "daemon/model/rvmod_hostflag.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/float_clients.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_table.h"
#include "daemon/model/host_types.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/section_reading.h"

// Enters a bare name, or a name with the entry's address, into the name
// service's cache and answers that entry.
struct addrinfo* dok::enterInNameCache(const char* name, const struct sockaddr_storage* addr) {
    struct addrinfo record;
    // With no address given, the family, length and address pointer stay zero, so the cache
    // receives a bare name.
    memset(&record, 0, sizeof record);
    struct sockaddr_storage copy;
    record.ai_canonname = const_cast<char*>(name);
    if (addr != nullptr) {
        int len = sockaddr_size(addr);
        // An address without a usable size yields null, which resolve reports as an invalid host
        // name.
        if (len <= 0)
            return nullptr;
        copy = *addr;
        record.ai_family = addr->ss_family;
        record.ai_addrlen = (socklen_t)len;
        // The record points at a local copy, so it is good only until this function returns.
        record.ai_addr = reinterpret_cast<struct sockaddr*>(&copy);
    }
    return ns_setHostEntry_(&record);
}


namespace {

const char kFname[] = "addHost()";

// One call of addHost: where its messages go and what it has built so far.
struct AddHost {
    clusterNode* cluster;
    const hostEntry* entry;
    // True only for liveMode 1. Live mode sends several refusals to liveMsg and is stricter about
    // unknown resources.
    bool live;
    char* liveMsg;
    char prefix[4200];  // "addHost()", or "addHost(): <file>(<line>)"
    // Owned here for the whole call, because the official name used by settleExisting and build
    // may point into it.
    dok::UniqueAddrinfo official;  // the name-service entry of the host
    bool fromAddr = false;         // built from the entry's address
};

// Step 2: the host's name-service entry; false when the host is refused.
bool resolve(AddHost& a) {
    const hostEntry* e = a.entry;
    // An entry flagged address-only skips the lookup and goes straight to the fallbacks below.
    if (!(e->flags & HFLAG_ADDR_ONLY))
        a.official.reset(ns_getAddrinfoByName_(e->hostName));
    if (a.official != nullptr)
        return true;
    // Only an entry that is neither a static nor a dynamic server may pass as a DHCP client; it is
    // then entered by name alone, without an address.
    bool dhcpClient = isInDHCPEnv2() && e->server != HENTRY_STATIC_SERVER && e->server != HENTRY_DYNAMIC_SERVER;
    if (dhcpClient) {
        a.official.reset(dok::enterInNameCache(e->hostName, nullptr));
    } else if (disableNotDNSHost) {
        // This test comes before the address fallback, so with the setting on, an unresolvable
        // host is refused even when its entry carries an address.
        if (a.live)
            LiC_msglog(LOG_WARNING, kFname, a.liveMsg,
                          "Cannot resolve the name of host <%s>. NUV_DISABLE_UNRESOLVABLE_HOST is configured so the host "
                          "has not been added",
                          e->hostName);
        else
            kx_syslog(LOG_WARNING,
                      "%s: Cannot resolve the name of host <%s>. NUV_DISABLE_UNRESOLVABLE_HOST is configured so the host "
                      "has not been added. The system will keep trying to add the host or you can change "
                      "NUV_DISABLE_UNRESOLVABLE_HOST",
                      a.prefix, e->hostName);
        return false;
    } else if (e->addr.ss_family != 0) {
        a.official.reset(dok::enterInNameCache(e->hostName, &e->addr));
        // Remembered because build marks the node address-only on the strength of it.
        a.fromAddr = a.official != nullptr;
    }
    // Reached with null either because no fallback applied or because the name cache gave no
    // entry.
    if (a.official == nullptr) {
        kx_syslog(LOG_ERR, "%s: Invalid hostname %s. Ignoring host.", a.prefix, e->hostName);
        return false;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: cannot validate hostname %s in the host section. Assuming it is a DHCP client",
                  a.prefix, e->hostName);
    return true;
}

void warnDuplicate(const AddHost& a) {
    kx_syslog(LOG_WARNING,
              "%s: You have duplicate host entries <%s> in the Host section of the cluster configuration file. Only the "
              "first entry in the file will be used. Duplicate entries that follow the first occurrence will be ignored.",
              a.prefix, a.entry->hostName);
}

void markFromClusterFile(const hostNode* node, int* inClusterFile) {
    // The caller's flag is only ever raised, not cleared, so it must be initialised before the
    // call.
    if (inClusterFile != nullptr && node->inClusterFile == 1)
        *inClusterFile = 1;
}

// Steps 3 and 4: an existing node of the name. Sets *answer (possibly null)
// and returns true when the add ends there.
bool settleExisting(AddHost& a, const char* name, int options, int* inClusterFile, hostNode** answer) {
    // The search uses the resolved name, not the spelling in the entry, so two aliases with one
    // official name count as the same host. Servers are looked up before clients.
    hostNode* server = findHostbyHash(a.cluster, name);
    if (server != nullptr) {
        // The existing server is the answer either way; the option only decides between reporting
        // its file origin and warning about a duplicate.
        if (options & ADDHOST_ACCEPT_EXISTING)
            markFromClusterFile(server, inClusterFile);
        else
            warnDuplicate(a);
        *answer = server;
        return true;
    }
    hostNode* client = findClientbyHash(a.cluster, name);
    if (client == nullptr)
        return false;
    // A floating client gives way to the new definition: its node is removed first, its slot is
    // returned only once that succeeded, and false then lets addHost build a fresh node.
    if (client->floatClient == 1) {
        if (removeFloatClientHost(client) != 0) {
            kx_syslog(LOG_WARNING, "%s: dynamic client host <%s> cannot convert to a dynamic server.", a.prefix,
                      a.entry->hostName);
            *answer = nullptr;
            return true;
        }
        dok::returnFloatClientSlot();
        return false;
    }
    kx_syslog(LOG_DEBUG, "%s: host <%s>  is a client host, cannot convert to a dynamic server.", a.prefix,
              a.entry->hostName);
    // Unlike an existing server, an ordinary client is handed back only when the caller accepts
    // existing nodes; otherwise the answer is null.
    if (options & ADDHOST_ACCEPT_EXISTING) {
        markFromClusterFile(client, inClusterFile);
        *answer = client;
    } else {
        warnDuplicate(a);
        *answer = nullptr;
    }
    return true;
}

// Step 6: the entry's resources into the bit arrays; false when the host is
// refused (an unknown resource in live mode).
bool takeResources(AddHost& a, hostNode* node) {
    const hostEntry* e = a.entry;
    // The bit arrays hold 32 resources per word, so two words accept indexes 0 to 63.
    const int bits = dok::hostResWords() * 32;
    for (int k = 0; k < e->nRes && e->resList != nullptr; k++) {
        const char* name = e->resList[k];
        // A null name ends the list early, even if nRes promises more.
        if (name == nullptr)
            break;
        // A leading exclamation mark makes the resource dedicated and is not part of its name:
        // "!big" sets the bit of "big" in both the plain and the dedicated array.
        bool dedicated = name[0] == '!';
        if (dedicated)
            name++;
        int i = validResource(name);
        // An index beyond the arrays is treated like an unknown name, which keeps the bit setting
        // below within bounds.
        if (i < 0 || i >= bits) {
            // Live mode refuses the whole host for one bad name, while reading a file drops just
            // that resource and goes on.
            if (a.live) {
                LiC_msglog(LOG_ERR, kFname, a.liveMsg, "<%s> is not a valid resource name", name);
                return false;
            }
            CONFIG_PROBLEM(LOG_ERR, "%s: Invalid resource name <%s> for host %s in section %s; ignoring %s", a.prefix, name,
                           e->hostName, "Host", name);
            continue;
        }
        dok::setWordBit(node->resBitMaps, i);
        // The first 32 resources are mirrored in a single int: index 5 adds 32 to resClass, while
        // index 40 is recorded in the bit array only. The guard also keeps the shift within the
        // int's width.
        if (i < 32)
            node->resClass |= (int)(1u << i);
        if (dedicated) {
            dok::setWordBit(node->dedResBitMaps, i);
            if (i < 32)
                node->dedResClass |= (int)(1u << i);
        }
    }
    return true;
}

// Step 7: at most one way of counting processors may be asked for.
void checkNcpusDefinitions(const hostNode* node, const char* hostName) {
    static const char* const kDefines[] = {"define_ncpus_procs", "define_ncpus_cores", "define_ncpus_threads"};
    const int bits = dok::hostResWords() * 32;
    int defined = 0;
    for (const char* name : kDefines) {
        int i = validResource(name);
        if (i >= 1 && i < bits && dok::wordBitIsSet(node->resBitMaps, i))
            defined++;
    }
    // A conflict is only logged; the host is still added with the resources it named.
    if (defined >= 2)
        kx_syslog(LOG_ERR,
                  "The resources define_ncpus_procs, define_ncpus_cores and define_ncpus_threads are mutually "
                  "exclusive.  Two or more of these resources are defined for host %s",
                  hostName);
}

// Steps 8 and 9: one of model or type. False when the named one is unknown.
bool takeSlot(AddHost& a, const char* name, int (*toNo)(const char*), short* slot, int noneFlag, hostNode* node,
              const char* what) {
    // Slot 0 is also a number the lookup may return, so the flag is what tells an unnamed model or
    // type from a named one.
    if (name[0] == '\0') {
        *slot = 0;
        node->flags |= noneFlag;
        return true;
    }
    int no = toNo(name);
    if (no >= 0) {
        *slot = (short)no;
        return true;
    }
    if (a.live)
        LiC_msglog(LOG_ERR, kFname, a.liveMsg, "Unknown host %s <%s>", what, name);
    else
        kx_syslog(LOG_ERR, "%s: Unknown host %s %s. Ignoring host.", a.prefix, what, name);
    return false;
}

// Step 15: a server's run windows. False when memory ran out.
bool takeWindows(AddHost& a, hostNode* node, const char* window) {
    // Clients never get run windows, whatever the entry says, and a missing or empty window is
    // stored as "-" rather than null.
    if (window == nullptr || window[0] == '\0' || a.entry->server == HENTRY_CLIENT) {
        node->windows = putstr_("-");
        return node->windows != nullptr;
    }
    node->windows = putstr_(window);
    // Parsing works on a second copy because it cuts the text up, while node->windows must keep
    // the full expression.
    dok::UniqueMalloc<char> words(putstr_(window));
    if (node->windows == nullptr || words == nullptr)
        return false;
    char* cursor = words.get();
    char* word;
    while ((word = getNextWord_(&cursor)) != nullptr) {
        // addWindow cuts the word while it parses it.
        std::string shown = word;
        if (addWindow(word, node->week, node->name) < 0) {
            CONFIG_PROBLEM(LOG_ERR, "%s: Bad time expression %s; ignored", a.prefix, shown.c_str());
            // The first bad expression ends the parsing and turns the stored text into "-"; the
            // host itself is still added if that text can be set.
            return dok::setText(&node->windows, "-");
        }
    }
    // Due at once: the first look at the windows sets the host's lock state.
    node->windowEdge = kx_time();
    return true;
}

// Frees a node that never made it into a list, with any address keys
// saveHostIPAddr entered for it.
void discard(hostNode* node) {
    // The address keys go first, while the node they were entered for still exists.
    if (myClusterPtr != nullptr)
        dok::removeAddrKeys(&myClusterPtr->addrTable, node);
    freeHostNodes(node, 0);
}

hostNode* build(AddHost& a, const char* officialName, const char* window) {
    const hostEntry* e = a.entry;
    hostNode* node = initHostNode();
    if (node == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kFname, "malloc");
        return nullptr;
    }
    if (a.fromAddr)
        node->flags |= HFLAG_ADDR_ONLY;
    if (!takeResources(a, node)) {
        // Up to saveHostIPAddr no address keys exist, so the early failures free the node directly
        // instead of calling discard.
        freeHostNodes(node, 0);
        return nullptr;
    }
    checkNcpusDefinitions(node, e->hostName);
    if (!takeSlot(a, e->hostModel, modelNameToNo, &node->modelNo, HFLAG_DETECT_MODEL, node, "model") ||
        !takeSlot(a, e->hostType, typeNameToNo, &node->typeNo, HFLAG_DETECT_TYPE, node, "type")) {
        freeHostNodes(node, 0);
        return nullptr;
    }
    // Such a node keeps the name as written instead of the official one, and the entry's flags
    // replace those gathered so far. The server flags must therefore be added after this.
    if (e->flags & HFLAG_VNODE) {
        node->name = putstr_(e->hostName);
        node->flags = e->flags;
    } else {
        node->name = putstr_(officialName);
    }
    if (node->name == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kFname, "malloc");
        freeHostNodes(node, 0);
        return nullptr;
    }
    if (e->server == HENTRY_STATIC_SERVER)
        node->flags |= HFLAG_STATIC_SERVER;
    else if (e->server == HENTRY_DYNAMIC_SERVER)
        node->flags |= HFLAG_DYNAMIC_SERVER;
    const hostNode* tail = e->server != HENTRY_CLIENT ? a.cluster->serversTail : a.cluster->clientsTail;
    // Numbers continue from the tail of the list: after a tail numbered 4 the new node gets 5, and
    // in an empty list it gets 0.
    node->hostNo = tail != nullptr ? (short)(tail->hostNo + 1) : 0;

    // From here on a failure must go through discard, since some address keys may already be
    // entered.
    if (saveHostIPAddr(node, a.official.get()) < 0) {
        kx_syslog(LOG_ERR, "Can not save internet address of host %s", node->name);
        discard(node);
        return nullptr;
    }
    node->statInfo.nDisks = e->nd;
    node->rexPriority = e->rexPriority;
    // Without thresholds in the entry the node keeps the values initHostNode gave it.
    for (int i = 0; e->busyThreshold != nullptr && i < allInfo.numIndx; i++)
        node->busyThreshold[i] = e->busyThreshold[i];
    if (!takeWindows(a, node, window)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kFname, "malloc");
        discard(node);
        return nullptr;
    }
    return node;
}

}  // namespace

hostNode* addHost(clusterNode* cluster, const hostEntry* entry, const char* window, const char* fileName,
                  const int* lineNum, int* inClusterFile, int options, int liveMode, char* liveMsg) {
    if (cluster == nullptr || entry == nullptr)
        return nullptr;
    AddHost a{cluster, entry, liveMode == 1, liveMsg, {}, nullptr, false};
    if (a.live)
        snprintf(a.prefix, sizeof a.prefix, "%s", kFname);
    else
        snprintf(a.prefix, sizeof a.prefix, "%s: %s(%d)", kFname, fileName != nullptr ? fileName : "",
                 lineNum != nullptr ? *lineNum : 0);

    if (!resolve(a))
        return nullptr;
    const char* officialName =
        a.official->ai_canonname != nullptr && a.official->ai_canonname[0] != '\0' ? a.official->ai_canonname : entry->hostName;
    hostNode* existing = nullptr;
    // True ends the call even when existing is null, which means the host was refused.
    if (settleExisting(a, officialName, options, inClusterFile, &existing))
        return existing;

    hostNode* node = build(a, officialName, window);
    if (node == nullptr)
        return nullptr;
    int rc;
    // An entry with HFLAG_VNODE joins the server list even when it is defined as a client.
    // Inactivity starts at 0 on that list and at -1 among the clients.
    if (entry->server != HENTRY_CLIENT || (entry->flags & HFLAG_VNODE)) {
        rc = insertHostAtTail(cluster, node);
        node->inactivityCount = 0;
    } else {
        rc = insertClientAtTail(cluster, node);
        node->inactivityCount = -1;
    }
    // The node is in no list yet, so it is still this function's to free.
    if (rc < 0) {
        discard(node);
        return nullptr;
    }
    // The flags and counters are touched only after the insertion succeeded, so a failed add
    // leaves the counts as they were.
    rvmod_set_hostflag(node);
    if (node->flags & HFLAG_VY_JOBVM)
        dok::countJobVm();
    dok::countHostNode();
    // The master's verdicts on senders judged the cluster without it.
    dok::forgetSenderVerdicts();
    return node;
}
