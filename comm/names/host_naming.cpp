// Reverse look-up (address to name) through the address cache, the hosts
// file, the resolver and the registered-hosts cache; the local host's name,
// names with ports for virtual clusters, and the same-host test.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/time/clock.h"
#include "base/log.h"
#include "base/toolkit.h"
#include "comm/names/host_cache.h"
#include "comm/names/hosts_file.h"
#include "comm/names/name_service.h"
#include "comm/names/ns_internal.h"
#include "comm/names/reg_hosts.h"
#include "comm/names/resolver_child.h"
#include "comm/net/sockaddr.h"

// The one virtual-cluster flag and virtual host name of the process, read by
// both local-name functions and set by ns_setVirtualCluster_.
int virtualCluster = 0;
char* myVirtualHostname = nullptr;

namespace {

// The local host's official name once it has resolved: one cache serves
// kx_getmyhostname2 and kx_getmyhostname.
char myHostName[NS_MAXHOSTNAMELEN + 1] = "";
const int PORT_NAME_MAX = 63;

bool isMapped(const struct sockaddr_storage* a) {
    return a->ss_family == AF_INET6 &&
           IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_addr);
}

bool isInet(const struct sockaddr_storage* a) {
    return a != nullptr && (a->ss_family == AF_INET || a->ss_family == AF_INET6);
}

// The address cache's key: an IPv4 address and its mapped form share one.
const char* addrCacheKey(const struct sockaddr_storage* addr) {
    static char key[80];
    key[0] = '\0';
    if (addr == nullptr)
        return key;
    if (addr->ss_family == AF_INET) {
        uint32_t w = reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr.s_addr;
        snprintf(key, sizeof key, "_ADDR_=%u", w);
    } else if (addr->ss_family == AF_INET6) {
        uint32_t w[4];
        memcpy(w, reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr.s6_addr, sizeof w);
        if (isMapped(addr))
            snprintf(key, sizeof key, "_ADDR_=%u", w[3]);
        else
            snprintf(key, sizeof key, "_ADDR_=%u %u %u %u", w[0], w[1], w[2], w[3]);
    }
    return key;
}

const char* showAddr(const struct sockaddr_storage* addr, char* buf, int size, const char* unknown) {
    const char* shown = sockaddr_ntop_address(addr, buf, size, 1);
    return shown != nullptr ? shown : unknown;
}

// The resolver's name of an address (through the resolver child).
int resolverName(const struct sockaddr_storage* addr, char* name, int size) {
    return nb_getnameinfo(reinterpret_cast<const struct sockaddr*>(addr), (socklen_t)sockaddr_size(addr), name,
                          (socklen_t)size, nullptr, 0, NI_NAMEREQD);
}

// The addresses of the name found for the address, when they hold it: only
// then does the name name the address. Whoever holds an address block writes
// its reverse names, any name they like; the name's own addresses are its
// owner's. Null otherwise, nsLastEAI EAI_NONAME when the name resolved to
// other addresses only.
struct addrinfo* listHoldingAddress(const struct sockaddr_storage* addr, const char* name, int options) {
    dok::UniqueAddrinfo list(ns_getAddrinfoByNameEx_(name, options));
    // A cached answer may be older than the reverse one (a host that moved):
    // the name servers are asked again where they may be.
    if (list != nullptr && !dok::addressAmong(addr, list.get()) && !(options & (NS_OPT_KNOWN | NS_OPT_REFRESH)))
        list.reset(ns_getAddrinfoByNameEx_(name, options | NS_OPT_REFRESH));
    if (list != nullptr && !dok::addressAmong(addr, list.get())) {
        nsLastEAI = EAI_NONAME;
        list.reset();
    }
    return list.release();
}

}  // namespace

std::string dok::nsNameWithPort(const char* canon, int actualPort, int expectedPort, size_t maxLen) {
    std::string name = canon != nullptr ? canon : "";
    name = name.substr(0, std::min(name.find(':'), maxLen));
    // Ports compare in network order and print in host order.
    if ((uint16_t)actualPort != (uint16_t)expectedPort)
        name += ":" + std::to_string(ntohs((uint16_t)actualPort));
    return name.substr(0, maxLen);
}

void dok::resetLocalHostName(void) {
    myHostName[0] = '\0';
    virtualCluster = 0;
    free(myVirtualHostname);
    myVirtualHostname = nullptr;
}

namespace {

// The answer of an address-cache entry still within its lifetime: 0 (named,
// into buf) or -1 (a remembered failure); 1 when the sources must be asked.
// In DHCP mode an entry of a changing host has no lifetime; its old name is
// kept in fallback for when the sources fail.
int cachedName(nsAddrEntry* cached, int options, time_t now, char* buf, int size, char* fallback,
               size_t fallbackSize) {
    if (cached == nullptr || (options & NS_OPT_REFRESH))
        return 1;
    bool reloaded = nsConf.regHostsCache && (cached->fromRegHosts || cached->hostName[0] == '\0') &&
                    setLastModifiedTime4RegHostsCache(regHostsCacheFilePath()) == 1;
    if (reloaded)
        return 1;
    int pttl = nsConf.hostCachePttl, nttl = nsConf.hostCacheNttl;
    if (nsConf.dhcpEnv && !(cached->attrib & (NS_HOST_FIXED | NS_HOST_EXEMPT))) {
        pttl = nttl = 0;
        snprintf(fallback, fallbackSize, "%s", cached->hostName);
    }
    if (cached->hostName[0] != '\0' && cached->cachedTime + pttl > now) {
        snprintf(buf, (size_t)size, "%s", cached->hostName);
        nsLastEAI = cached->lastEAI;
        return 0;
    }
    if (cached->hostName[0] == '\0' && cached->cachedTime + nttl > now) {
        nsLastEAI = cached->lastEAI;
        return -1;
    }
    return 1;
}

// Where a name of an address was found.
struct NiSource {
    bool hostsFile = false;
    bool regHosts = false;
};

// Asks the sources in order until one names the address; nsLastEAI is 0 when
// one did, with the name in found.
NiSource askSources(const struct sockaddr_storage* addr, char* found, int size, int options) {
    NiSource from;
    nsLastEAI = getNiFromQALHostFileBySockaddr(addr, found, size);
    from.hostsFile = nsLastEAI == 0;
    const bool resolver = !(options & NS_OPT_KNOWN);
    if (nsLastEAI != 0 && resolver)
        nsLastEAI = resolverName(addr, found, size);
    if (nsLastEAI != 0 && resolver && isMapped(addr))
        nsLastEAI = resolverName(convertFromIPv4MappedIPv6(addr), found, size);
    if (nsLastEAI != 0 && nsConf.regHostsCache) {
        // A host may have registered since the table was read.
        setLastModifiedTime4RegHostsCache(regHostsCacheFilePath());
        nsLastEAI = getNiFromRegHostsCacheFileBySockaddr(addr, found, size);
        from.regHosts = nsLastEAI == 0;
    }
    return from;
}

// Keeps the outcome in the entry for its lifetime, or drops the entry when
// that lifetime is none (or memory runs out).
void storeOutcome(hEnt* ent, const char* name, const char* found, bool named, bool fromRegHosts, time_t now) {
    static const char fname[] = "getNi";
    int lifetime = named ? nsConf.hostCachePttl : nsConf.hostCacheNttl;
    const bool noRoom = !named && ent->hData == nullptr && nsAddrCache.numEnts > NS_CACHE_NEGATIVE_ROOM;
    if (lifetime <= 0 || noRoom) {
        free(ent->hData);
        h_rmEnt_(&nsAddrCache, ent);
        return;
    }
    auto* e = static_cast<nsAddrEntry*>(ent->hData);
    if (e == nullptr) {
        e = static_cast<nsAddrEntry*>(calloc(1, sizeof(nsAddrEntry)));
        if (e == nullptr) {
            dok::nsLog(LOG_ERR, "%s: %s() failed, %s", fname, "calloc", dok::nsErrText());
            h_rmEnt_(&nsAddrCache, ent);
            return;
        }
        ent->hData = e;
    }
    snprintf(e->hostName, sizeof e->hostName, "%s", name != nullptr ? name : "");
    e->lastEAI = nsLastEAI;
    e->cachedTime = now;
    dok::nsAskAttrib(named ? found : nullptr, now, &e->attrib, &e->attribTime);
    e->fromRegHosts = fromRegHosts ? 1 : 0;
}

}  // namespace

namespace {

// getNi, with the addresses that confirmed a name the sources gave into
// *confirmed (when not null); a name the address cache kept comes without
// them.
int nameOfAddress(const struct sockaddr_storage* addr, char* buf, int size, int options,
                  dok::UniqueAddrinfo* confirmed) {
    static const char fname[] = "getNi";
    const char* keyText = addrCacheKey(addr);
    if (keyText[0] == '\0' || buf == nullptr || size <= 0)
        return -1;
    char key[80];
    snprintf(key, sizeof key, "%s", keyText);
    nsLookupScope scope;
    ns_sweepCaches();

    hEnt* ent = nullptr;
    bool existed = false;
    if (nsCachesCreated) {
        int isNew = 0;
        ent = h_addEnt_(&nsAddrCache, key, &isNew);
        if (ent == nullptr)
            dok::nsLog(LOG_ERR, "%s: h_addEnt_() failed", fname);
        existed = ent != nullptr && !isNew;
    }
    time_t now = kx_time();
    char dhcpFallback[NS_MAXHOSTNAMELEN + 1] = "";
    auto* cached = existed ? static_cast<nsAddrEntry*>(ent->hData) : nullptr;
    int fromCache = cachedName(cached, options, now, buf, size, dhcpFallback, sizeof dhcpFallback);
    if (fromCache <= 0)
        return fromCache;

    char found[NI_MAXHOST] = "";
    NiSource from = askSources(addr, found, sizeof found, options);
    if (nsLastEAI == 0) {
        // Only a name whose addresses hold the address is kept, or given.
        dok::UniqueAddrinfo list(listHoldingAddress(addr, found, options));
        // The look-up of the name may have changed the address cache.
        if (ent != nullptr)
            ent = h_getEnt_(&nsAddrCache, key);
        if (list != nullptr)
            nsLastEAI = 0;
        else if (nsLastEAI == 0)
            nsLastEAI = EAI_NONAME;
        if (confirmed != nullptr)
            *confirmed = std::move(list);
    }
    if (nsLastEAI != 0 && dhcpFallback[0] != '\0') {
        if (dok::debugOn(LC_COMM, nsLogClass)) {
            char shown[INET6_ADDRSTRLEN + 8];
            dok::nsLog(LOG_DEBUG,
                       "%s: getnameinfo() failed for address <%s>, using cached entry for DHCP enviroment",
                       fname, showAddr(addr, shown, sizeof shown, "unknown"));
        }
        snprintf(buf, (size_t)size, "%s", dhcpFallback);
        return 0;
    }

    dok::UniqueMalloc<char> toStore;
    bool named = nsLastEAI == 0;
    if (named) {
        toStore.reset(unifyOfficialName(found));
        if (toStore == nullptr) {
            dok::nsLog(LOG_ERR, "%s: strdup(%s) failed, %s", fname, found, dok::nsErrText());
            return -1;
        }
        snprintf(buf, (size_t)size, "%s", toStore.get());
        if (from.hostsFile && nsConf.hostCacheDisable)
            return 0;
    }
    if (ent != nullptr && !named && (options & NS_OPT_KNOWN)) {
        // A miss of the known sources says nothing about the name servers.
        if (!existed) {
            free(ent->hData);
            h_rmEnt_(&nsAddrCache, ent);
        }
        return -1;
    }
    if (ent != nullptr)
        storeOutcome(ent, toStore.get(), found, named, from.regHosts, now);
    if (!named && nsCachesCreated)
        dok::nsSweepFailures(&nsAddrCache, NS_SWEEP_SLICE);
    return named ? 0 : -1;
}

// The addresses of the address's name (the local host's for loopback), when
// they hold the address, with that name into *found (when not null); else
// null.
struct addrinfo* namedListOf(const struct sockaddr_storage* addr, int options, std::string* found) {
    if (sockaddr_isaddrspecial(addr, SOCKADDR_LOOPBACK)) {
        const char* mine = kx_getmyhostname2();
        if (mine != nullptr && found != nullptr)
            *found = mine;
        return mine != nullptr ? ns_getAddrinfoByNameEx_(mine, options) : nullptr;
    }
    char name[NI_MAXHOST];
    dok::UniqueAddrinfo confirmed;
    if (nameOfAddress(addr, name, sizeof name, options, &confirmed) != 0)
        return nullptr;
    if (found != nullptr)
        *found = name;
    return confirmed != nullptr ? confirmed.release() : listHoldingAddress(addr, name, options);
}

}  // namespace

int getNi(const struct sockaddr_storage* addr, char* buf, int size, int options) {
    return nameOfAddress(addr, buf, size, options, nullptr);
}

void putNameInAddrCache(const struct sockaddr_storage* addr, const char* name) {
    const char* keyText = addrCacheKey(addr);
    if (keyText[0] == '\0' || !nsCachesCreated)
        return;
    bool named = name != nullptr && name[0] != '\0';
    if ((named && nsConf.hostCachePttl <= 0) || (!named && nsConf.hostCacheNttl <= 0))
        return;
    hEnt* ent = h_addEnt_(&nsAddrCache, keyText, nullptr);
    if (ent == nullptr) {
        dok::nsLog(LOG_ERR, "%s: h_addEnt_() failed", "putNameInAddrCache");
        return;
    }
    if (!named && ent->hData == nullptr && nsAddrCache.numEnts > NS_CACHE_NEGATIVE_ROOM) {
        h_rmEnt_(&nsAddrCache, ent);
        return;
    }
    auto* e = static_cast<nsAddrEntry*>(ent->hData);
    if (e == nullptr) {
        e = static_cast<nsAddrEntry*>(calloc(1, sizeof(nsAddrEntry)));
        if (e == nullptr) {
            dok::nsLog(LOG_ERR, "%s: calloc failed", "putNameInAddrCache");
            h_rmEnt_(&nsAddrCache, ent);
            return;
        }
        ent->hData = e;
    }
    snprintf(e->hostName, sizeof e->hostName, "%s", named ? name : "");
    e->lastEAI = nsLastEAI;
    e->cachedTime = kx_time();
    if (!named)
        dok::nsSweepFailures(&nsAddrCache, NS_SWEEP_SLICE);
}

char* ns_getHostNameBySockaddr_(const struct sockaddr_storage* addr, char* buf, int size) {
    return ns_getHostNameBySockaddrEx_(addr, buf, size, 0);
}

char* ns_getHostNameBySockaddrEx_(const struct sockaddr_storage* addr, char* buf, int size, int options) {
    static const char fname[] = "ns_getHostNameBySockaddrEx_";
    nsLookupScope scope;
    nsLastEAI = 0;
    if (!isInet(addr) || buf == nullptr || size <= 0)
        return nullptr;
    dok::nsCreateCaches();
    if (dok::debugOn(LC_TRACE, nsLogClass)) {
        char shown[INET6_ADDRSTRLEN + 8];
        dok::nsLog(LOG_DEBUG, "%s: entering...for %s", fname, showAddr(addr, shown, sizeof shown, "<unknown>"));
    }
    if (sockaddr_isaddrspecial(addr, SOCKADDR_LOOPBACK)) {
        const char* mine = kx_getmyhostname2();
        if (mine == nullptr)
            return nullptr;
        snprintf(buf, (size_t)size, "%s", mine);
        return buf;
    }
    dok::UniqueAddrinfo list(namedListOf(addr, options, nullptr));
    if (list == nullptr || list->ai_canonname == nullptr)
        return nullptr;
    snprintf(buf, (size_t)size, "%s", list->ai_canonname);
    return buf;
}

struct addrinfo* ns_getAddrinfoBySockaddr_(const struct sockaddr_storage* addr) {
    return ns_getAddrinfoBySockaddrEx_(addr, 0);
}

struct addrinfo* ns_getAddrinfoBySockaddrEx_(const struct sockaddr_storage* addr, int options) {
    return dok::nsAddrinfoBySockaddrNamed(addr, options, nullptr);
}

struct addrinfo* dok::nsAddrinfoBySockaddrNamed(const struct sockaddr_storage* addr, int options,
                                                std::string* name) {
    static const char fname[] = "ns_getAddrinfoBySockaddrEx_";
    nsLookupScope scope;
    nsLastEAI = 0;
    if (name != nullptr)
        name->clear();
    if (!isInet(addr))
        return nullptr;
    dok::nsCreateCaches();
    if (dok::debugOn(LC_TRACE, nsLogClass)) {
        char shown[INET6_ADDRSTRLEN + 8];
        dok::nsLog(LOG_DEBUG, "%s: entering...for %s", fname, showAddr(addr, shown, sizeof shown, "<unknown>"));
    }
    std::string found;
    struct addrinfo* list = namedListOf(addr, options, &found);
    if (list != nullptr && name != nullptr)
        *name = found;
    return list;
}

struct addrinfo* ns_refreshEntryBySockaddr_(const struct sockaddr_storage* addr) {
    if (dok::debugOn(LC_TRACE, nsLogClass)) {
        char shown[INET6_ADDRSTRLEN + 8];
        dok::nsLog(LOG_DEBUG, "%s: entering...for %s", "ns_refreshEntryBySockaddr_",
              isInet(addr) ? showAddr(addr, shown, sizeof shown, "<unknown>") : "<unknown>");
    }
    return ns_getAddrinfoBySockaddrEx_(addr, NS_OPT_REFRESH);
}

const char* dok::nsKnownHostName(void) {
    if (virtualCluster && myVirtualHostname != nullptr)
        return myVirtualHostname;
    const char* virtualName = getenv("VIRTUAL_HOSTNAME");
    if (virtualName != nullptr)
        return virtualName;
    return myHostName[0] != '\0' ? myHostName : nullptr;
}

char* kx_getmyhostname2(void) {
    if (dok::debugOn(LC_TRACE, nsLogClass))
        dok::nsLog(LOG_DEBUG, "%s: entering...", "kx_getmyhostname2");
    if (virtualCluster && myVirtualHostname != nullptr)
        return myVirtualHostname;
    char* virtualName = dok::nsVirtualHostNameFromEnv(&myVirtualHostname);
    if (virtualName != nullptr)
        return virtualName;
    if (myHostName[0] != '\0')
        return myHostName;
    char system[NS_MAXHOSTNAMELEN + 1];
    if (gethostname(system, sizeof system) != 0)
        return nullptr;
    system[sizeof system - 1] = '\0';
    if (ns_getHostNameByName_(system, myHostName, sizeof myHostName) == nullptr) {
        myHostName[0] = '\0';
        return nullptr;
    }
    return myHostName;
}

std::string dok::ownNameUnknownText(void) {
    if (kx_getmyhostname2() != nullptr)
        return "";
    char system[NS_MAXHOSTNAMELEN + 1] = "";
    if (gethostname(system, sizeof system) != 0)
        system[0] = '\0';
    system[sizeof system - 1] = '\0';
    const char* dir = nsConf.hostsDir;
    return std::string("the name of this host, ") + (system[0] != '\0' ? system : "(none)") +
           ", is unknown: neither " + (dir != nullptr && *dir != '\0' ? dir : "QAL_CONFDIR") +
           "/hosts nor the resolver knows it";
}

struct addrinfo* ns_gethostbyport_(const struct sockaddr_storage* addr, const struct servent* port,
                                   int expectedPort) {
    static const char fname[] = "ns_gethostbyport_";
    struct addrinfo* list = ns_getAddrinfoBySockaddr_(addr);
    if (list == nullptr) {
        char shown[INET6_ADDRSTRLEN + 8];
        dok::nsLog(LOG_ERR, "%s: ns_getAddrinfoBySockaddr_() failed, for address %s", fname,
              isInet(addr) ? showAddr(addr, shown, sizeof shown, "<unknown>") : "<unknown>");
        return nullptr;
    }
    int actual = port != nullptr ? (uint16_t)port->s_port : sockaddr_getport(addr);
    std::string named = dok::nsNameWithPort(list->ai_canonname, actual, expectedPort, PORT_NAME_MAX);
    char* copy = strdup(named.c_str());
    if (copy == nullptr) {
        ns_freeaddrinfo(list);
        return nullptr;
    }
    free(list->ai_canonname);
    list->ai_canonname = copy;
    return list;
}

int sameHost_(const char* a, const char* b) {
    if (a == nullptr || b == nullptr)
        return 0;
    if (strcmp(a, b) == 0)
        return 1;
    char na[NS_MAXHOSTNAMELEN + 1], nb[NS_MAXHOSTNAMELEN + 1];
    if (ns_getHostNameByName_(a, na, sizeof na) == nullptr || ns_getHostNameByName_(b, nb, sizeof nb) == nullptr)
        return 0;
    return strcmp(na, nb) == 0 ? 1 : 0;
}
