// The name-service layer's configuration, its name cache and the forward
// look-up (name to addresses).
#include "comm/names/name_service.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "base/time/clock.h"
#include "base/log.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "comm/names/host_cache.h"
#include "comm/names/hosts_file.h"
#include "comm/net/ip_mask.h"
#include "comm/names/ns_internal.h"
#include "comm/names/reg_hosts.h"
#include "comm/names/resolver_child.h"
#include "comm/net/resolver_hook.h"
#include "comm/net/sockaddr.h"

nsConfig nsConf;
int nsLastEAI = 0;
hTab nsNameCache = {nullptr, 0, 0};
hTab nsAddrCache = {nullptr, 0, 0};
bool nsCachesCreated = false;
bool nsHostsFileLoaded = false;
int nsLookupDepth = 0;

namespace {

// Where the next sweep of each cache starts, and when the timed sweep ran.
int nameSweepAt = 0;
int addrSweepAt = 0;
time_t lastTimedSweep = 0;

const int DEFAULT_PTTL = 86400;
const int DEFAULT_NTTL = 20;
const size_t MAX_SUFFIX_LEN = 127;
const char* const MASK_MESSAGE = "NUV_PREFERRED_IP_MASK is malformed/not valid";
// The logging facility's own host-name source (constant-initialised there,
// so already set when this is read). The name service replaces only that one,
// never a source someone else installed.
const char* (*const logDefaultHostName)(void) = kxLogHostNameHook;

// The log's host name. Also a log line written while the name is being
// found (a trace of it) gets only what is already known.
const char* nsLogHostName(void) {
    static bool asking = false;
    if (nsLookupDepth > 0 || asking)
        return dok::nsKnownHostName();
    asking = true;
    const char* name = kx_getmyhostname2();
    asking = false;
    return name;
}

// A lifetime text: a decimal number at its start (blanks and a sign allowed,
// trailing text ignored) of 0 or more; otherwise the current value stays.
int parseLifetime(const char* text, int current, int fallback) {
    if (text == nullptr)
        return fallback;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || v < 0)
        return current;
    return v > INT_MAX || errno == ERANGE ? INT_MAX : (int)v;
}

// The ':'-separated suffixes as length-prefixed entries ended by a zero byte;
// null when there is none.
char* encodeSuffixes(const char* text) {
    if (text == nullptr)
        return nullptr;
    std::string out;
    const char* p = text;
    while (*p != '\0') {
        const char* colon = strchr(p, ':');
        size_t n = colon != nullptr ? (size_t)(colon - p) : strlen(p);
        if (n > MAX_SUFFIX_LEN) {
            dok::nsLog(LOG_ERR, "%s: domain suffix <%.*s> is longer than %zu characters, ignored",
                  "ns_init_", (int)n, p, MAX_SUFFIX_LEN);
        } else if (n > 0) {
            out.push_back((char)n);
            out.append(p, n);
        }
        p += n;
        if (*p == ':')
            p++;
    }
    if (out.empty())
        return nullptr;
    char* enc = static_cast<char*>(malloc(out.size() + 1));
    if (enc != nullptr) {
        memcpy(enc, out.data(), out.size());
        enc[out.size()] = '\0';
    }
    return enc;
}

size_t encodedLength(const char* enc) {
    size_t n = 0;
    while (enc[n] != '\0')
        n += 1 + (unsigned char)enc[n];
    return n + 1;
}

void freeNameList(void* data) {
    auto* list = static_cast<nsNameList*>(data);
    if (list == nullptr)
        return;
    for (int i = 0; i < list->count; i++) {
        if (list->array[i] != nullptr)
            ns_freeaddrinfo(list->array[i]->addrList);
        free(list->array[i]);
    }
    if (list->array != &list->first)
        free(list->array);
    free(list);
}

// Lifetimes of a name entry: none for a DHCP-style host in DHCP mode.
void nameLifetimes(const nsNameEntry* e, int* pttl, int* nttl) {
    if (nsConf.dhcpEnv && (e->attrib & NS_HOST_DHCP) && !(e->attrib & NS_HOST_EXEMPT)) {
        *pttl = 0;
        *nttl = 0;
        return;
    }
    *pttl = nsConf.hostCachePttl;
    *nttl = nsConf.hostCacheNttl;
}

// A record that carries only a name: what a DHCP-style host that failed to
// resolve leaves in the name cache.
struct addrinfo* makeAiStructWithoutAddr(const char* name) {
    struct addrinfo* ai = dok::nsNewRecord(nullptr, 0, 0, name);
    if (ai == nullptr)
        dok::nsLog(LOG_ERR, "%s: %s() failed, %s", "makeAiStructWithoutAddr", "calloc", dok::nsErrText());
    return ai;
}

void storeInNameCache(const char* name, const struct addrinfo* list, hEnt* key, bool keyIsNew);

// Stores a forward result (a list, or null for a failure) under name; a
// failure is followed by a sweep of the next buckets, once the key is no
// longer in use.
void putAiInNameCache(const char* name, const struct addrinfo* list, hEnt* key, bool keyIsNew) {
    storeInNameCache(name, list, key, keyIsNew);
    if (list == nullptr && nsCachesCreated)
        dok::nsSweepFailures(&nsNameCache, NS_SWEEP_SLICE);
}

void storeInNameCache(const char* name, const struct addrinfo* list, hEnt* key, bool keyIsNew) {
    static const char fname[] = "putAiInNameCache";
    int lifetime = list != nullptr ? nsConf.hostCachePttl : nsConf.hostCacheNttl;
    if (lifetime < 1 || !nsCachesCreated)
        return;
    if (key == nullptr) {
        char shortName[NS_MAXHOSTNAMELEN + 1];
        dok::nsShortName(name, shortName);
        int isNew = 0;
        key = h_addEnt_(&nsNameCache, shortName, &isNew);
        if (key == nullptr) {
            dok::nsLog(LOG_ERR, "%s: h_addEnt_() failed", fname);
            return;
        }
        keyIsNew = isNew != 0;
    }
    auto dropEmptyKey = [&]() {
        if (keyIsNew || key->hData == nullptr)
            h_rmEnt_(&nsNameCache, key);
    };
    if (list == nullptr && key->hData == nullptr && nsNameCache.numEnts > NS_CACHE_NEGATIVE_ROOM) {
        dropEmptyKey();
        return;
    }
    struct addrinfo* copy = nullptr;
    if (list != nullptr) {
        copy = dupAddrinfo(list);
        if (copy == nullptr) {
            dropEmptyKey();
            dok::nsLog(LOG_ERR, "%s: dupAddrinfo() failed", fname);
            return;
        }
    }
    auto* nl = static_cast<nsNameList*>(key->hData);
    if (nl == nullptr) {
        nl = static_cast<nsNameList*>(calloc(1, sizeof(nsNameList)));
        if (nl == nullptr) {
            dok::nsLog(LOG_ERR, "%s: %s() failed, %s.", fname, "calloc", dok::nsErrText());
            ns_freeaddrinfo(copy);
            dropEmptyKey();
            return;
        }
        key->hData = nl;
    }
    // One record per whole name: an answer for hostb.example never takes
    // the place of hostb's.
    nsNameEntry* entry = nullptr;
    for (int i = 0; i < nl->count && entry == nullptr; i++) {
        if (nl->array[i] != nullptr && strcasecmp(nl->array[i]->hostName, name) == 0)
            entry = nl->array[i];
    }
    if (entry == nullptr) {
        entry = dok::nsAppendNameEntry(nl, name);
        if (entry == nullptr) {
            dok::nsLog(LOG_ERR, "%s: %s() failed, %s.", fname, "realloc", dok::nsErrText());
            ns_freeaddrinfo(copy);
            return;
        }
        if (dok::debugOn(LC_TRACE, nsLogClass))
            dok::nsLog(LOG_DEBUG, "%s: host %s is added to namecache", fname, name);
    }
    ns_freeaddrinfo(entry->addrList);
    entry->addrList = copy;
    entry->lastEAI = nsLastEAI;
    entry->cachedTime = kx_time();
    dok::nsAskAttrib(name, entry->cachedTime, &entry->attrib, &entry->attribTime);
    if (list == nullptr && (entry->attrib & NS_HOST_DHCP) && !(entry->attrib & NS_HOST_EXEMPT)) {
        entry->addrList = makeAiStructWithoutAddr(name);
        entry->cachedTime = 0;
    }
    if (dok::debugOn(LC_TRACE, nsLogClass)) {
        char text[NS_MAXHOSTNAMELEN + 64];
        snprintf(text, sizeof text, "Address added to namecache for host %s:", name);
        dumpAddrinfo(entry->addrList, fname, LOG_DEBUG, text);
    }
}

// The resolver's answer for a name, in this layer's records, ordered, with
// its first canonical name unified; null with nsLastEAI set on failure.
struct addrinfo* getAddrinfoFromResolver(const char* name) {
    struct addrinfo* sys = nullptr;
    int rc = nb_my_getaddrinfo_(name, -1, AI_CANONNAME, AF_UNSPEC, SOCK_STREAM, &sys);
    if (rc != 0) {
        nsLastEAI = rc;
        return nullptr;
    }
    struct addrinfo* list = dupAddrinfo(sys);
    dok::my_freeaddrinfo_(sys);
    if (list == nullptr) {
        dok::nsLog(LOG_ERR, "%s: dupAddrinfo() failed", "_getAddrinfoByName_");
        nsLastEAI = EAI_MEMORY;
        return nullptr;
    }
    dok::nsOrderList(&list);
    if (list->ai_canonname == nullptr) {
        // Some resolvers give no canonical name: the asked name stands in.
        list->ai_canonname = strdup(name);
    }
    if (!dok::nsUnifyFirstCanon(list)) {
        ns_freeaddrinfo(list);
        nsLastEAI = EAI_MEMORY;
        return nullptr;
    }
    return list;
}

// A hosts-file answer made ready to return: ordered, first name unified.
struct addrinfo* prepareFileList(struct addrinfo* list) {
    if (list == nullptr)
        return nullptr;
    dok::nsOrderList(&list);
    if (!dok::nsUnifyFirstCanon(list)) {
        ns_freeaddrinfo(list);
        return nullptr;
    }
    return list;
}

char* copyOfficialName(const struct addrinfo* list, const char* fallback, char* buf, int size) {
    const char* official = list->ai_canonname != nullptr ? list->ai_canonname : fallback;
    snprintf(buf, (size_t)size, "%s", official);
    return buf;
}

}  // namespace

// ---- Helpers shared by the layer's files ----------------------------------

void dok::nsVLogTo(nsLogFunc_t fn, int level, const char* fmt, va_list ap) {
    if (fn == nullptr)
        return;
    char text[4096];
    vsnprintf(text, sizeof text, fmt, ap);
    if (text[0] != '\0')
        fn(level, text);
}

void dok::nsLog(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    dok::nsVLogTo(nsLogFunction, level, fmt, ap);
    va_end(ap);
}

char* dok::nsVirtualHostNameFromEnv(char** kept) {
    const char* value = getenv("VIRTUAL_HOSTNAME");
    if (value == nullptr)
        return nullptr;
    if (*kept == nullptr || strcmp(*kept, value) != 0) {
        char* copy = strdup(value);
        if (copy == nullptr)
            return nullptr;
        free(*kept);
        *kept = copy;
    }
    return *kept;
}

const char* dok::nsErrText(void) {
    return strerror(errno);
}

bool dok::nsCreateCaches(void) {
    dok::nsApplyConfOnFirstUse();
    if (nsCachesCreated)
        return true;
    if (dok::debugOn(LC_TRACE, nsLogClass))
        dok::nsLog(LOG_DEBUG,
              "%s: hostCacheDisable = <%d> dhcpEnv =<%d> hostCachePttl = <%d> hostCacheNttl = <%d>",
              "initializeHostCache", nsConf.hostCacheDisable, nsConf.dhcpEnv, nsConf.hostCachePttl,
              nsConf.hostCacheNttl);
    h_initTab_(&nsNameCache, NS_CACHE_BUCKETS);
    h_initTab_(&nsAddrCache, NS_CACHE_BUCKETS);
    if (nsNameCache.slotPtr == nullptr || nsAddrCache.slotPtr == nullptr) {
        h_freeTab_(&nsNameCache, nullptr);
        h_freeTab_(&nsAddrCache, nullptr);
        return false;
    }
    nsCachesCreated = true;
    return true;
}

namespace {

// A failure the look-ups no longer answer from: past its negative lifetime.
bool expiredNameFailure(const nsNameEntry* e, time_t now) {
    if (e->addrList != nullptr || e->isStatic)
        return false;
    int pttl, nttl;
    nameLifetimes(e, &pttl, &nttl);
    return e->cachedTime + nttl <= now;
}

bool expiredAddrFailure(const nsAddrEntry* e, time_t now) {
    if (e->hostName[0] != '\0')
        return false;
    const bool changing = nsConf.dhcpEnv && !(e->attrib & (NS_HOST_FIXED | NS_HOST_EXEMPT));
    return e->cachedTime + (changing ? 0 : nsConf.hostCacheNttl) <= now;
}

// Drops a name key's expired failures, and the key when nothing else is left.
void sweepNameKey(hEnt* ent, time_t now) {
    auto* nl = static_cast<nsNameList*>(ent->hData);
    int kept = 0;
    for (int i = 0; i < nl->count; i++) {
        nsNameEntry* e = nl->array[i];
        if (e != nullptr && expiredNameFailure(e, now))
            free(e);  // a failure holds no address list
        else
            nl->array[kept++] = e;
    }
    nl->count = kept;
    if (kept > 0)
        return;
    freeNameList(nl);
    h_rmEnt_(&nsNameCache, ent);
}

}  // namespace

void dok::nsSweepFailures(hTab* cache, int count) {
    if (cache->slotPtr == nullptr || cache->size < 1 || count < 1)
        return;
    const bool names = cache == &nsNameCache;
    int& at = names ? nameSweepAt : addrSweepAt;
    const time_t now = kx_time();
    for (int n = 0; n < count && n < cache->size; n++) {
        at = (at < 0 || at >= cache->size) ? 0 : at;
        hBucket* head = &cache->slotPtr[at++];
        for (hBucket* b = head->forw; b != head;) {
            hEnt* ent = reinterpret_cast<hEnt*>(b);
            b = b->forw;
            if (ent->hData == nullptr)
                continue;
            if (names) {
                sweepNameKey(ent, now);
            } else if (expiredAddrFailure(static_cast<nsAddrEntry*>(ent->hData), now)) {
                free(ent->hData);
                h_rmEnt_(&nsAddrCache, ent);
            }
        }
    }
}

void ns_sweepCaches(void) {
    if (!nsCachesCreated)
        return;
    const time_t now = kx_time();
    if (now >= lastTimedSweep && now < lastTimedSweep + 1)
        return;
    // Enough buckets for the seconds since the last timed sweep that a whole
    // cache is swept about once per negative lifetime.
    const int life = std::max(nsConf.hostCacheNttl, 1);
    const long long elapsed =
        lastTimedSweep == 0 || now < lastTimedSweep ? life : std::min<long long>(now - lastTimedSweep, life);
    lastTimedSweep = now;
    for (hTab* cache : {&nsNameCache, &nsAddrCache})
        dok::nsSweepFailures(cache, (int)((long long)cache->size * elapsed / life) + 1);
}

char* dok::unifyWithSuffixes(const char* name, const char* encoded) {
    char* copy = strdup(name);
    if (copy == nullptr)
        return nullptr;
    size_t len = strlen(copy);
    for (const char* p = encoded; p != nullptr && *p != '\0'; p += 1 + (unsigned char)*p) {
        size_t slen = (unsigned char)*p;
        const char* suffix = p + 1;
        if (slen >= len || strncasecmp(copy + len - slen, suffix, slen) != 0)
            continue;
        // Only where it starts a label: "hostbcorp.example" ends with
        // "corp.example" and is another host's name, not hostb's.
        size_t cut = len - slen;
        if (suffix[0] != '.') {
            if (copy[cut - 1] != '.' || cut == 1)
                continue;
            cut--;
        }
        copy[cut] = '\0';
        break;
    }
    for (char* c = copy; *c != '\0'; c++)
        *c = (char)tolower((unsigned char)*c);
    return copy;
}

char* unifyOfficialName(const char* name) {
    return dok::unifyWithSuffixes(name, nsConf.stripDomains);
}

void dok::nsShortName(const char* name, char* out) {
    size_t n = 0;
    while (name[n] != '\0' && name[n] != '.' && n < (size_t)NS_MAXHOSTNAMELEN)
        n++;
    memcpy(out, name, n);
    out[n] = '\0';
}

namespace {
// Bytes a socket address of the family takes; 0 for a family this layer does
// not know.
size_t familyAddrSize(int family) {
    switch (family) {
    case AF_INET:
        return sizeof(struct sockaddr_in);
    case AF_INET6:
        return sizeof(struct sockaddr_in6);
    default:
        return 0;
    }
}
}  // namespace

struct addrinfo* dok::nsNewRecord(const struct sockaddr* addr, socklen_t addrLen, int family, const char* canon) {
    // The address lives in the record's own block, right after it, sized to
    // its family rather than a whole sockaddr_storage: a master keeps one
    // record per host. Readers copy ai_addrlen bytes, or read the fields of
    // the family the record or its address names, so the area covers the
    // larger of those and never less than an IPv4 address.
    size_t area = 0;
    if (addr != nullptr) {
        if (addrLen > sizeof(struct sockaddr_storage))
            addrLen = sizeof(struct sockaddr_storage);
        area = std::max({(size_t)addrLen, sizeof(struct sockaddr_in), familyAddrSize(addr->sa_family),
                         familyAddrSize(family)});
    }
    auto* ai = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo) + area));
    if (ai == nullptr)
        return nullptr;
    if (addr != nullptr) {
        memcpy(ai + 1, addr, addrLen);
        ai->ai_addr = reinterpret_cast<struct sockaddr*>(ai + 1);
        ai->ai_addrlen = addrLen;
    }
    ai->ai_family = family;
    if (canon != nullptr) {
        ai->ai_canonname = strdup(canon);
        if (ai->ai_canonname == nullptr) {
            free(ai);
            return nullptr;
        }
    }
    return ai;
}

struct addrinfo* dupAddrinfo(const struct addrinfo* list) {
    struct addrinfo* head = nullptr;
    struct addrinfo** tail = &head;
    for (const struct addrinfo* src = list; src != nullptr; src = src->ai_next) {
        struct addrinfo* ai = dok::nsNewRecord(src->ai_addr, src->ai_addrlen, src->ai_family, src->ai_canonname);
        if (ai == nullptr) {
            ns_freeaddrinfo(head);
            return nullptr;
        }
        ai->ai_flags = src->ai_flags;
        ai->ai_socktype = src->ai_socktype;
        ai->ai_protocol = src->ai_protocol;
        *tail = ai;
        tail = &ai->ai_next;
    }
    return head;
}

void dok::nsOrderList(struct addrinfo** list) {
    if (nsConf.preferredMask != nullptr)
        jop_reorderaddrinfobymask(list, nsConf.preferredMask);
    jop_reorderByOptions(list, nsConf.options);
}

bool dok::nsUnifyFirstCanon(struct addrinfo* list) {
    if (list == nullptr || list->ai_canonname == nullptr)
        return true;
    char* unified = unifyOfficialName(list->ai_canonname);
    if (unified == nullptr) {
        dok::nsLog(LOG_ERR, "%s: strdup(%s) failed, %s", "unifyOfficialName", list->ai_canonname,
              dok::nsErrText());
        return false;
    }
    free(list->ai_canonname);
    list->ai_canonname = unified;
    return true;
}

void dok::nsAskAttrib(const char* name, time_t now, int* attrib, time_t* attribTime) {
    int a = nsConf.attribFunc != nullptr ? nsConf.attribFunc(name, nsConf.hostCachePttl) : -1;
    if (a == -1) {
        *attrib = 0;
        *attribTime = 0;
    } else {
        *attrib = a;
        *attribTime = now;
    }
}

nsNameEntry* dok::nsAppendNameEntry(nsNameList* list, const char* name) {
    const size_t len = strnlen(name, NS_MAXHOSTNAMELEN);
    auto* entry = static_cast<nsNameEntry*>(calloc(1, sizeof(nsNameEntry) + len + 1));
    if (entry == nullptr)
        return nullptr;
    entry->hostName = reinterpret_cast<char*>(entry + 1);
    if (list->count == 0) {
        list->array = &list->first;
    } else {
        const bool inList = list->array == &list->first;
        auto* grown = static_cast<nsNameEntry**>(
            realloc(inList ? nullptr : list->array, sizeof(nsNameEntry*) * (size_t)(list->count + 1)));
        if (grown == nullptr) {
            free(entry);
            return nullptr;
        }
        if (inList)
            grown[0] = list->first;
        list->array = grown;
    }
    list->array[list->count++] = entry;
    memcpy(entry->hostName, name, len);
    entry->hostName[len] = '\0';
    return entry;
}

// ---- Configuration ---------------------------------------------------------

void ns_init_(const nsInitParams* p) {
    if (p == nullptr)
        return;
    // First, so that the hosts file read below does not configure again.
    nsConf.configured = true;
    dok::setText(&nsConf.hostsDir, p->hostsDir);
    dok::setText(&nsConf.sharedDir, p->sharedDir);
    dok::setText(&nsConf.preferredMask, p->preferredMask);
    nsConf.hostCachePttl = parseLifetime(p->hostCachePttl, nsConf.hostCachePttl, DEFAULT_PTTL);
    nsConf.hostCacheNttl = parseLifetime(p->hostCacheNttl, nsConf.hostCacheNttl, DEFAULT_NTTL);
    nsConf.hostCacheDisable = dok::paramIsYes(p->hostCacheDisable) ? 1 : 0;
    nsConf.dhcpEnv = dok::paramIsYes(p->dhcpEnv) ? 1 : 0;
    nsConf.options = dok::paramIsYes(p->preferDualStack) ? preferDualStack : 0;
    nsConf.regHostsCache = dok::paramIsYes(p->regHostsCache) ? 1 : 0;
    nsLogFunction = p->logFunc;
    nsLogClass = p->logClass;
    free(nsConf.stripDomains);
    nsConf.stripDomains = encodeSuffixes(p->stripDomain);
    nsConf.lastMsg = nullptr;
    if (nsConf.preferredMask != nullptr && jop_validatemask(nsConf.preferredMask) != 0) {
        nsConf.lastMsg = MASK_MESSAGE;
        dok::setText(&nsConf.preferredMask, nullptr);
    }
    dok::regHostsTableCreate();
    makeNameCacheFromQALHostFile();
}

void dok::nsNameTheLog_(void) {
    // Only the log's own default gives way, never a source someone else set.
    if (kxLogHostNameHook == logDefaultHostName)
        kxLogHostNameHook = nsLogHostName;
}

int ns_setP4RegHostsCache(const char* clusterName) {
    if (clusterName != nullptr && !dok::nsClusterNameFitsPath(clusterName)) {
        dok::nsLog(LOG_ERR, "%s: cluster name <%s> cannot be part of a path, ignored",
              "ns_setP4RegHostsCache", clusterName);
        return 0;
    }
    dok::setText(&nsConf.clusterName, clusterName);
    return setLastModifiedTime4RegHostsCache(regHostsCacheFilePath());
}

void ns_setVirtualCluster_(int mode, const char* name) {
    virtualCluster = mode;
    dok::setText(&myVirtualHostname, name);
}

void ns_setSyslogFuncPointer(nsLogFunc_t func) {
    nsLogFunction = func;
}

void ns_setLogClass(int logClass) {
    nsLogClass = logClass;
}

void ns_setNSLookupTimeout(int ms) {
    nsConf.lookupTimeout = ms;
}

void ns_setGetHostAttribFuncPointer_(nsGetHostAttribFunc_t func) {
    nsConf.attribFunc = func;
}

void setCacheMasterNameFlag(int flag) {
    nsConf.cacheNames = flag;
}

int getCacheMasterNameFlag(void) {
    return nsConf.cacheNames;
}

void ns_setIgnoreHostNameCheck(void) {
    nsConf.ignoreHostNameCheck = 1;
}

int ns_getIgnoreHostNameCheck(void) {
    return nsConf.ignoreHostNameCheck;
}

const char* getLasLogMsg(void) {
    return nsConf.lastMsg;
}

char* ns_getDupOfStripDomain_(void) {
    if (nsConf.stripDomains == nullptr)
        return nullptr;
    size_t n = encodedLength(nsConf.stripDomains);
    char* copy = static_cast<char*>(malloc(n));
    if (copy != nullptr)
        memcpy(copy, nsConf.stripDomains, n);
    return copy;
}

int isInDHCPEnv2(void) {
    dok::nsCreateCaches();
    return nsConf.dhcpEnv;
}

void ns_logIPv6Options(void) {
    if (dok::debugOn(LC_TRACE, nsLogClass))
        dok::nsLog(LOG_DEBUG,
              "%s: preferDualStack = <%d> hostCacheDisable = <%d> dhcpEnv =<%d> hostCachePttl = <%d> "
              "hostCacheNttl = <%d>",
              "ns_logIPv6Options", nsConf.options & preferDualStack, nsConf.hostCacheDisable,
              nsConf.dhcpEnv, nsConf.hostCachePttl, nsConf.hostCacheNttl);
}

int ns_getLastEAI_(void) {
    return nsLastEAI;
}

// ---- Forward look-ups ---------------------------------------------------------

struct addrinfo* ns_getAddrinfoByName_(const char* name) {
    return ns_getAddrinfoByNameEx_(name, 0);
}

namespace {

const char kByNameFn[] = "ns_getAddrinfoByNameEx_";

// A look-up by name under way: the name's cache key (made by this look-up
// when keyIsNew) and the answer, once there is one.
struct NameLookUp {
    const char* unified = nullptr;
    bool refresh = false;
    hEnt* key = nullptr;
    bool keyIsNew = false;
    struct addrinfo* result = nullptr;
    bool answered = false;
};

// The entry's answer for the look-up, when it is still good: its addresses
// (a static entry's always), or a miss within its lifetime.
void answerFromEntry(NameLookUp& l, const nsNameEntry* e, time_t now) {
    int pttl, nttl;
    nameLifetimes(e, &pttl, &nttl);
    if (e->addrList != nullptr && (e->isStatic || (e->cachedTime + pttl > now && !l.refresh))) {
        nsLastEAI = e->lastEAI;
        l.result = dupAddrinfo(e->addrList);
        if (l.result == nullptr) {
            dok::nsLog(LOG_ERR, "%s: dupAddrinfo() failed", kByNameFn);
            return;
        }
        l.answered = true;
    } else if (e->addrList == nullptr && e->cachedTime + nttl > now && !l.refresh) {
        nsLastEAI = e->lastEAI;
        l.answered = true;
    }
}

// Whether a record of another name answers the name asked: the record of a
// short form of it whose official name the asked one is (the resolver
// answered "hostb" as "hostb.example"), or a name of the hosts file whose
// short form was asked ("hostb" of "hostb.example"). A record of a longer
// name answers nobody else: hostb.evil.example is not hostb.
bool answersForAnother(const nsNameEntry* e, const char* asked) {
    if (strcasecmp(e->hostName, asked) == 0)
        return false;
    if (e->isStatic && dok::nameOrShortFormOf(asked, e->hostName))
        return true;
    const char* official = e->addrList != nullptr ? e->addrList->ai_canonname : nullptr;
    return official != nullptr && strcasecmp(official, asked) == 0 && dok::nameOrShortFormOf(e->hostName, asked);
}

// The answer the name cache keeps for the name (answerFromEntry): the record
// of the whole name first, then another that answers for it
// (answersForAnother). The name's key is made when missing, for the answer
// to come.
void askNameCache(NameLookUp& l) {
    const char* fname = kByNameFn;
    char shortName[NS_MAXHOSTNAMELEN + 1];
    dok::nsShortName(l.unified, shortName);
    int isNew = 0;
    l.key = h_addEnt_(&nsNameCache, shortName, &isNew);
    if (l.key == nullptr)
        dok::nsLog(LOG_ERR, "%s: h_addEnt_() failed", fname);
    l.keyIsNew = isNew != 0;
    const time_t now = kx_time();
    auto* nl = l.key != nullptr ? static_cast<nsNameList*>(l.key->hData) : nullptr;
    for (int i = 0; nl != nullptr && i < nl->count && !l.answered; i++) {
        const nsNameEntry* e = nl->array[i];
        if (e == nullptr) {
            if (dok::debugOn(LC_TRACE, nsLogClass))
                dok::nsLog(LOG_DEBUG, "%s: hname = <%s>, data->array[%d] is NULL", fname, l.unified, i);
        } else if (strcasecmp(e->hostName, l.unified) == 0) {
            answerFromEntry(l, e, now);
        }
    }
    for (int i = 0; nl != nullptr && i < nl->count && !l.answered; i++) {
        const nsNameEntry* e = nl->array[i];
        if (e != nullptr && answersForAnother(e, l.unified))
            answerFromEntry(l, e, now);
    }
}

// The hosts file's answer: with the host cache disabled, when it has the
// name; with NS_OPT_KNOWN, the only answer, and nothing remembered of a miss.
void askHostsFile(NameLookUp& l, int options) {
    if (!l.answered && nsConf.hostCacheDisable) {
        l.result = prepareFileList(getAiFromQALHostFileByName(l.unified));
        if (l.result != nullptr) {
            nsLastEAI = 0;  // a hosts-file answer is not cached
            l.answered = true;
        }
    }
    if (!l.answered && (options & NS_OPT_KNOWN)) {
        if (!nsConf.hostCacheDisable)
            l.result = prepareFileList(getAiFromQALHostFileByName(l.unified));
        nsLastEAI = l.result != nullptr ? 0 : EAI_NONAME;
        l.answered = true;
    }
}

// The resolver's answer, kept in the caches (an answer under the positive
// lifetime, a miss under the negative one) when they keep answers.
void askResolver(NameLookUp& l) {
    l.result = getAddrinfoFromResolver(l.unified);
    if (l.result == nullptr && dok::debugOn(LC_COMM, nsLogClass))
        dok::nsLog(LOG_DEBUG, "%s: failed to get address for host %s, %s", kByNameFn, l.unified,
                   gai_strerror(nsLastEAI));
    int lifetime = l.result != nullptr ? nsConf.hostCachePttl : nsConf.hostCacheNttl;
    if (l.key != nullptr && lifetime > 0) {
        // May remove the key again: it is not touched afterwards.
        putAiInNameCache(l.unified, l.result, l.key, l.keyIsNew);
        if (l.result != nullptr && l.result->ai_addr != nullptr)
            putNameInAddrCache(reinterpret_cast<const struct sockaddr_storage*>(l.result->ai_addr), l.unified);
        l.key = nullptr;
    }
}

}  // namespace

struct addrinfo* ns_getAddrinfoByNameEx_(const char* name, int options) {
    const char* fname = kByNameFn;
    nsLookupScope scope;
    nsLastEAI = 0;
    if (dok::debugOn(LC_TRACE, nsLogClass))
        dok::nsLog(LOG_DEBUG, "%s: entering...for %s", fname, name != nullptr ? name : "NULL");
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    if (strlen(name) > (size_t)NS_MAXHOSTNAMELEN) {
        // No host has such a name; it would not fit the caches either.
        nsLastEAI = EAI_NONAME;
        return nullptr;
    }
    dok::nsCreateCaches();
    dok::UniqueMalloc<char> unifiedName(unifyOfficialName(name));
    const char* unified = unifiedName.get();
    if (unified == nullptr) {
        dok::nsLog(LOG_ERR, "%s: strdup(%s) failed, %s", fname, name, dok::nsErrText());
        nsLastEAI = EAI_MEMORY;
        return nullptr;
    }
    ns_sweepCaches();
    NameLookUp l;
    l.unified = unified;
    l.refresh = (options & NS_OPT_REFRESH) != 0;
    if (nsConf.cacheNames && nsCachesCreated)
        askNameCache(l);
    askHostsFile(l, options);
    if (!l.answered)
        askResolver(l);
    // A key made for this look-up that holds nothing is not kept.
    if (l.key != nullptr && l.keyIsNew && l.key->hData == nullptr)
        h_rmEnt_(&nsNameCache, l.key);

    if (dok::debugOn(LC_TRACE, nsLogClass)) {
        char text[NS_MAXHOSTNAMELEN + 64];
        snprintf(text, sizeof text, "Address returned for host %s", unified);
        dumpAddrinfo(l.result, fname, LOG_DEBUG2, text);
    }
    return l.result;
}

char* ns_getHostNameByName_(const char* name, char* buf, int size) {
    nsLastEAI = 0;
    if (name == nullptr || name[0] == '\0' || buf == nullptr || size <= 0)
        return nullptr;
    if (nsConf.ignoreHostNameCheck) {
        snprintf(buf, (size_t)size, "%s", name);
        return buf;
    }
    dok::UniqueAddrinfo list(ns_getAddrinfoByName_(name));
    if (list == nullptr)
        return nullptr;
    copyOfficialName(list.get(), name, buf, size);
    return buf;
}

char* ns_getHostNameByNameNoCache_(const char* name, char* buf, int size) {
    nsLastEAI = 0;
    if (name == nullptr || name[0] == '\0' || buf == nullptr || size <= 0)
        return nullptr;
    dok::UniqueMalloc<char> unified(unifyOfficialName(name));
    if (unified == nullptr) {
        nsLastEAI = EAI_MEMORY;
        return nullptr;
    }
    dok::UniqueAddrinfo list(prepareFileList(getAiFromQALHostFileByName(unified.get())));
    if (list == nullptr)
        list.reset(getAddrinfoFromResolver(unified.get()));
    else
        nsLastEAI = 0;
    return list != nullptr ? copyOfficialName(list.get(), unified.get(), buf, size) : nullptr;
}

std::string dok::nsOfficialSpelling(const char* name) {
    dok::UniqueMalloc<char> unified(name != nullptr ? unifyOfficialName(name) : nullptr);
    return unified != nullptr ? unified.get() : "";
}

std::string dok::nsKnownOfficialName(const char* name) {
    if (name == nullptr || name[0] == '\0')
        return "";
    if (nsConf.ignoreHostNameCheck)
        return name;
    dok::UniqueAddrinfo list(ns_getAddrinfoByNameEx_(name, NS_OPT_KNOWN));
    if (list != nullptr && list->ai_canonname != nullptr)
        return list->ai_canonname;
    return dok::nsOfficialSpelling(name);
}

int ns_isValidHost_(const char* name) {
    dok::UniqueAddrinfo list(ns_getAddrinfoByName_(name));
    return list != nullptr ? 1 : 0;
}

// ---- Cache maintenance -----------------------------------------------------------

struct addrinfo* ns_refreshEntryByName_(const char* name) {
    if (dok::debugOn(LC_TRACE, nsLogClass))
        dok::nsLog(LOG_DEBUG, "%s: entering...for host %s", "ns_refreshEntryByName_",
              name != nullptr ? name : "NULL");
    return ns_getAddrinfoByNameEx_(name, NS_OPT_REFRESH);
}

void ns_deleteEntryByName_(const char* name) {
    static const char fname[] = "ns_deleteEntryByName_";
    if (dok::debugOn(LC_TRACE, nsLogClass))
        dok::nsLog(LOG_DEBUG, "%s: entering...for host %s", fname, name != nullptr ? name : "NULL");
    hEnt* key = name != nullptr && nsCachesCreated ? h_getEnt_(&nsNameCache, name) : nullptr;
    if (key == nullptr) {
        dok::nsLog(LOG_DEBUG, "%s: entry for host %s doesn't exist in cache", fname,
              name != nullptr ? name : "NULL");
        return;
    }
    // What the hosts file gave stays: the file still names the host, and
    // nothing reads it again. Only what the resolver answered is forgotten,
    // so that the next look-up asks it anew.
    auto* nl = static_cast<nsNameList*>(key->hData);
    int kept = 0;
    for (int i = 0; nl != nullptr && i < nl->count; i++) {
        nsNameEntry* e = nl->array[i];
        if (e != nullptr && e->isStatic) {
            nl->array[kept++] = e;
            continue;
        }
        if (e != nullptr)
            ns_freeaddrinfo(e->addrList);
        free(e);
    }
    if (kept > 0) {
        nl->count = kept;
        return;
    }
    if (nl != nullptr)
        nl->count = 0;
    freeNameList(nl);
    h_rmEnt_(&nsNameCache, key);
}

namespace {

// The list cached under the name; the name also for the list's first
// address when asked to, as the resolver's answers are.
void cacheAnswerUnder(const char* name, const struct addrinfo* list, bool addressToo) {
    static const char fname[] = "ns_setHostEntryByName_";
    if (name == nullptr || name[0] == '\0' || list == nullptr || list->ai_canonname == nullptr ||
        list->ai_canonname[0] == '\0')
        return;
    dok::nsCreateCaches();
    dok::UniqueMalloc<char> unified(unifyOfficialName(name));
    if (unified == nullptr) {
        dok::nsLog(LOG_ERR, "%s: strdup(%s) failed, %s", fname, name, dok::nsErrText());
        return;
    }
    // The cached copy carries the official spelling like every other entry.
    struct addrinfo* copy = dupAddrinfo(list);
    if (copy != nullptr)
        dok::nsOrderList(&copy);
    dok::UniqueAddrinfo kept(copy);
    if (kept == nullptr || !dok::nsUnifyFirstCanon(kept.get())) {
        dok::nsLog(LOG_ERR, "%s: dupAddrinfo() failed", fname);
        return;
    }
    nsLastEAI = 0;
    putAiInNameCache(unified.get(), kept.get(), nullptr, false);
    if (addressToo && kept->ai_addr != nullptr)
        putNameInAddrCache(reinterpret_cast<const struct sockaddr_storage*>(kept->ai_addr), unified.get());
}

}  // namespace

struct addrinfo* ns_setHostEntry_(const struct addrinfo* list) {
    if (dok::debugOn(LC_TRACE, nsLogClass))
        dok::nsLog(LOG_DEBUG, "%s: entering...", "ns_setHostEntry_");
    if (list == nullptr || list->ai_canonname == nullptr || list->ai_canonname[0] == '\0')
        return nullptr;
    dok::UniqueMalloc<char> unified(unifyOfficialName(list->ai_canonname));
    if (unified == nullptr) {
        dok::nsLog(LOG_ERR, "%s: strdup(%s) failed, %s", "ns_setHostEntry_", list->ai_canonname, dok::nsErrText());
        return nullptr;
    }
    cacheAnswerUnder(unified.get(), list, false);
    return ns_getAddrinfoByName_(unified.get());
}

void ns_setHostEntryByName_(const char* name, const struct addrinfo* list) {
    cacheAnswerUnder(name, list, true);
}

void ns_updateCache(void) {
    static const char fname[] = "ns_updateCache";
    if (dok::debugOn(LC_TRACE, nsLogClass))
        dok::nsLog(LOG_DEBUG, "%s: entering...", fname);
    if (!nsConf.dhcpEnv || !nsCachesCreated || nsNameCache.numEnts < 1 || nsConf.attribFunc == nullptr ||
        nsConf.attribFunc(nullptr, nsConf.hostCachePttl) == -1)
        return;
    time_t now = kx_time();
    hTabIter iter;
    for (hEnt* ent = h_firstEnt_(&nsNameCache, &iter); ent != nullptr; ent = h_nextEnt_(&iter)) {
        auto* nl = static_cast<nsNameList*>(ent->hData);
        for (int i = 0; nl != nullptr && i < nl->count; i++) {
            nsNameEntry* e = nl->array[i];
            if (e == nullptr || e->addrList == nullptr || e->addrList->ai_canonname == nullptr)
                continue;
            if (e->attribTime + nsConf.hostCachePttl > now)
                continue;
            dok::nsAskAttrib(e->addrList->ai_canonname, now, &e->attrib, &e->attribTime);
        }
    }
}

void destroyDnsCache(void) {
    dropHostsFileAddressIndex();
    nameSweepAt = addrSweepAt = 0;
    lastTimedSweep = 0;
    if (nsCachesCreated) {
        h_freeTab_(&nsNameCache, freeNameList);
        h_freeTab_(&nsAddrCache, nullptr);
        nsCachesCreated = false;
    }
    dok::regHostsTableFree();
}

void cleanupInit(void) {
    dok::setText(&nsConf.hostsDir, nullptr);
    dok::setText(&nsConf.sharedDir, nullptr);
}

void ns_freeaddrinfo(struct addrinfo* list) {
    while (list != nullptr) {
        struct addrinfo* next = list->ai_next;
        // The address is part of the record's block (nsNewRecord).
        free(list->ai_canonname);
        free(list);
        list = next;
    }
}

void dumpAddrinfo(const struct addrinfo* list, const char* caller, int level, const char* text) {
    const char* who = caller != nullptr ? caller : "dumpAddrinfo";
    if (text != nullptr)
        dok::nsLog(level, "%s: %s", who, text);
    if (list == nullptr) {
        dok::nsLog(level, "%s: struct addrinfo pointer is NULL", who);
        return;
    }
    for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        char addr[INET6_ADDRSTRLEN + 8] = "";
        if (ai->ai_addr != nullptr &&
            sockaddr_ntop_address(reinterpret_cast<const struct sockaddr_storage*>(ai->ai_addr), addr,
                                  sizeof addr, 1) == nullptr)
            addr[0] = '\0';
        dok::nsLog(level,
              "%s: ai_flags=<%d> ai_family=<%d> ai_socktype=<%d> ai_protocol=<%d> ai_addrlen=<%d> "
              "ai_addr=<%s> ai_canonname=<%s>",
              who, ai->ai_flags, ai->ai_family, ai->ai_socktype, ai->ai_protocol, (int)ai->ai_addrlen,
              addr, ai->ai_canonname != nullptr ? ai->ai_canonname : "");
    }
}

void dok::ns_resetState(void) {
    destroyDnsCache();
    dok::stopResolverChild(&nsResolverChild);
    free(nsConf.hostsDir);
    free(nsConf.stripDomains);
    free(nsConf.preferredMask);
    free(nsConf.sharedDir);
    free(nsConf.clusterName);
    nsConf = nsConfig();
    nsLastEAI = 0;
    nsLookupDepth = 0;
    nsHostsFileLoaded = false;
    nsLogFunction = nullptr;
    nsLogClass = 0;
    dok::regHostsResetState();
    dok::resetLocalHostName();
    if (kxLogHostNameHook == nsLogHostName)
        kxLogHostNameHook = logDefaultHostName;
}
