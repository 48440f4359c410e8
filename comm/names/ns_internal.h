// State and helpers the files of the name-service layer share (the name and
// address caches, the hosts file, the registered-hosts cache, the resolver
// child); not for other callers.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdarg>
#include <ctime>
#include <string>
#include <vector>
#include <netdb.h>
#include <sys/socket.h>

#include "base/containers/hash_table.h"
#include "comm/names/name_service.h"

// Longest host name the caches hold.
constexpr int NS_MAXHOSTNAMELEN = 1024;
constexpr int NS_CACHE_BUCKETS = 5120;
// Keys a cache may hold before a failed look-up is no longer remembered
// under a new key: names and addresses that do not resolve cost nothing to
// make up, and each would stay in the cache for good.
constexpr int NS_CACHE_NEGATIVE_ROOM = 65536;
// Buckets of a cache looked at by the sweep that follows each failure it
// remembers (or had no room for): a failure past its negative lifetime is
// forgotten even when nobody asks for that name or address again, and no
// look-up pays for a walk of the whole cache.
constexpr int NS_SWEEP_SLICE = 32;

// The layer's settings (ns_init_ and the setters).
struct nsConfig {
    char* hostsDir = nullptr;
    int hostCachePttl = 86400;
    int hostCacheNttl = 20;
    int hostCacheDisable = 0;
    int dhcpEnv = 0;
    char* stripDomains = nullptr;  // encoded suffix list, or null
    int options = 0;               // jopOptions bits
    char* preferredMask = nullptr;
    char* sharedDir = nullptr;
    int regHostsCache = 0;
    char* clusterName = nullptr;
    int lookupTimeout = -1;
    int cacheNames = 1;
    int ignoreHostNameCheck = 0;
    nsGetHostAttribFunc_t attribFunc = nullptr;
    const char* lastMsg = nullptr;
    bool configured = false;       // ns_init_ has run
};
extern nsConfig nsConf;
extern int nsLastEAI;

// An address-cache value.
struct nsAddrEntry {
    time_t cachedTime;
    time_t attribTime;
    char hostName[NS_MAXHOSTNAMELEN + 1];  // empty for a negative entry
    int attrib;
    int lastEAI;
    int fromRegHosts;
};

extern hTab nsNameCache;
extern hTab nsAddrCache;
extern bool nsCachesCreated;
// The hosts file has been loaded into the name cache (once per process).
extern bool nsHostsFileLoaded;

namespace dok {
// Formats one diagnostic and hands it to the log function (if any).
void nsLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The system error text of errno, for messages.
const char* nsErrText(void);

// Creates both caches when they are not there; false when memory ran out.
// Every look-up passes here first, so it also applies the configuration read
// so far when nothing configured the name service yet (nsApplyConfOnFirstUse).
bool nsCreateCaches(void);
// When the configuration has been read (initenv_ alone, without commInit_)
// but the name service has not been configured from it, does so now: a
// program that reads the configuration and then looks hosts up sees the
// cluster's hosts file.
void nsApplyConfOnFirstUse(void);

// Forgets the failures past the negative lifetime in the next buckets
// (count) of the cache, where the last sweep of that cache stopped. A key
// without data (one a look-up in progress holds) is left alone.
void nsSweepFailures(hTab* cache, int count);
// Heap copy of the name with the first suffix of the encoded list that
// starts a label of it cut off (with the '.' before it), lower-cased: a
// suffix that begins with '.' where the name ends with it, one without where
// the name ends with '.' and the suffix; null when memory ran out.
char* unifyWithSuffixes(const char* name, const char* encoded);
}  // namespace dok
// unifyWithSuffixes with the layer's suffix list.
char* unifyOfficialName(const char* name);
namespace dok {
// The characters of name up to its first '.', at most 1024, into out (1025 bytes).
void nsShortName(const char* name, char* out);

// A record of this layer of the family given: a copy of addrLen bytes of the
// address in the record's own block (null addr: an address-less record),
// whose area is at least the size of the address's family and of the
// record's, and a copy of the canonical name (null: none). Null when memory
// ran out. The address area is freed with the record and cannot be replaced.
struct addrinfo* nsNewRecord(const struct sockaddr* addr, socklen_t addrLen, int family, const char* canon);
}  // namespace dok
// Record-by-record copy of a list (also of a system list); null when a copy
// fails, with everything made freed.
struct addrinfo* dupAddrinfo(const struct addrinfo* list);
namespace dok {
// Orders a list: preferred mask first, then the family order.
void nsOrderList(struct addrinfo** list);
// Replaces the first canonical name by its unified form; false when memory ran out.
bool nsUnifyFirstCanon(struct addrinfo* list);
// Asks the attribute callback: -1 (or no callback) gives flags 0 and time 0.
void nsAskAttrib(const char* name, time_t now, int* attrib, time_t* attribTime);
// Appends a new entry named name to the list; null when memory ran out.
nsNameEntry* nsAppendNameEntry(nsNameList* list, const char* name);
// A host name with its port for virtual clusters: the name up to its first
// ':', then ":<port>" when the actual port differs from the expected one
// (both network order); at most maxLen characters.
std::string nsNameWithPort(const char* canon, int actualPort, int expectedPort, size_t maxLen);
// The blank- or tab-separated words of the next line of a hosts-style file
// (path names it in diagnostics), without its '#' comment, or none for a
// line nsRangesFit refuses; false at the end of the file. A line longer than 1023 characters is cut there, dropping a
// word the cut falls into, and the rest of it is skipped with a warning.
bool nsReadTokens(FILE* fp, const char* path, std::vector<std::string>* tokens);
// False, with a warning naming fname and path, when one of a line's words is
// a range of more than kRangeMaxMembers members (host_range.h): such a line
// is skipped whole, by nsReadTokens itself and by every reader that expands
// ranges, rather than made into that many records.
bool nsRangesFit(const std::vector<std::string>& words, const char* fname, const char* path);
// A cluster name may arrive from the network and becomes a directory of the
// registered-hosts path: true when it stays one (no '/', no "..", not ".").
bool nsClusterNameFitsPath(const char* name);
// Formats a diagnostic and hands it to fn (nothing for a null fn or an empty text).
void nsVLogTo(nsLogFunc_t fn, int level, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
// The VIRTUAL_HOSTNAME environment variable, read at every call: its value,
// of which *kept becomes a copy; null when it is unset (or no memory).
char* nsVirtualHostNameFromEnv(char** kept);
}  // namespace dok

// Depth of look-ups in progress. The log may ask for the local host's name in
// the middle of one (to name or rotate its file); it then gets only a name
// already known, so a look-up never runs inside another.
extern int nsLookupDepth;
struct nsLookupScope {
    nsLookupScope() { nsLookupDepth++; }
    ~nsLookupScope() { nsLookupDepth--; }
    nsLookupScope(const nsLookupScope&) = delete;
    nsLookupScope& operator=(const nsLookupScope&) = delete;
};
namespace dok {
// The local host's name if it is known without a look-up, else null.
const char* nsKnownHostName(void);

// Forgets the local host name and the virtual-cluster settings, which
// kx_getmyhostname and kx_getmyhostname2 share.
void resetLocalHostName(void);
}  // namespace dok
