// The name-service layer: every conversion between a host name and its
// addresses goes through here, with a cache of names and one of addresses
// (positive and negative lifetimes), the cluster's hosts file, one official
// spelling of every name, an address order, an optional time-limited resolver
// child and DHCP-style hosts told apart by an attribute callback.
//
// Not re-entrant: one thread of a process uses it. Failures give a null
// result (or -1) and leave the resolver's error code in ns_getLastEAI_.
// Address lists returned here belong to the caller and are freed with
// ns_freeaddrinfo, never with the system's freeaddrinfo.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <netdb.h>
#include <sys/socket.h>

#include "base/toolkit.h"
#include "comm/names/host_range.h"

// Host attribute flags, the answer of the attribute callback for a name.
enum {
    NS_HOST_FIXED = 1,   // fixed address: its address entries keep their lifetimes in DHCP mode
    NS_HOST_DHCP = 2,    // address may change: not cached in DHCP mode
    NS_HOST_EXEMPT = 8,  // exempt from DHCP handling
};

// Attribute callback: (host name or null, positive lifetime) → flags, or -1
// when it has no answer.
typedef int (*nsGetHostAttribFunc_t)(const char* name, int lifetime);

// Settings for ns_init_; any text may be null.
struct nsInitParams {
    const char* hostsDir;          // directory of the cluster's "hosts" file
    const char* hostCachePttl;     // positive lifetime, seconds
    const char* hostCacheNttl;     // negative lifetime, seconds
    const char* hostCacheDisable;  // "y...": search the hosts file, do not load it
    const char* dhcpEnv;           // "y...": DHCP mode
    const char* stripDomain;       // domain suffixes separated by ':'
    const char* preferDualStack;   // "y...": IPv6 first when both families work
    const char* preferredMask;     // preferred address masks
    nsLogFunc_t logFunc;           // receives every diagnostic
    int logClass;                  // LC_TRACE, LC_COMM bits
    const char* sharedDir;         // base of the registered-hosts cache path
    const char* regHostsCache;     // "y...": use the registered-hosts cache
};

// One cached full name of a short-name key. The name (at most 1024
// characters) lives in the entry's own block, right after the record, at its
// own length: a master caches one entry per host, and a fixed 1 KB field was
// most of what each host cost it.
struct nsNameEntry {
    char* hostName;             // the name as cached
    time_t cachedTime;          // last stored; 0 for an address-less DHCP record
    time_t attribTime;          // last asked for its flags; 0: no answer
    struct addrinfo* addrList;  // owned; null for a negative entry
    int attrib;
    int lastEAI;
    int isStatic;               // loaded from the hosts file: never expires
};

// The value of a name-cache key: every full name seen with that short name.
// Almost every key has one; its pointer then lives in the list itself, and
// the array points there, which spares each host a block of its own. The
// list is never copied by value.
struct nsNameList {
    int count;
    nsNameEntry** array;  // &first while the key has one name
    nsNameEntry* first;
};

// ---- Configuration and state ----------------------------------------------
// Configures the layer (a null record is ignored); may be called again.
void ns_init_(const nsInitParams* params);
namespace dok {
// From now on log files are named after the host's official name: the log's
// default host-name source gives way to the name service's.
void nsNameTheLog_(void);
}  // namespace dok
// Keeps a copy of the cluster name (null clears it) and reloads the
// registered-hosts cache file when it changed: 1 when it was loaded, else 0.
// A name holding "/" or ".." is refused (the cluster name stays as it was).
int ns_setP4RegHostsCache(const char* clusterName);
void ns_setVirtualCluster_(int mode, const char* name);
void ns_setSyslogFuncPointer(nsLogFunc_t func);
void ns_setLogClass(int logClass);
// Milliseconds for a look-up through the resolver child; negative: no child.
void ns_setNSLookupTimeout(int ms);
void ns_setGetHostAttribFuncPointer_(nsGetHostAttribFunc_t func);
void setCacheMasterNameFlag(int flag);
int getCacheMasterNameFlag(void);
void ns_setIgnoreHostNameCheck(void);
int ns_getIgnoreHostNameCheck(void);
// "NUV_PREFERRED_IP_MASK is malformed/not valid" after a rejected mask, else null.
const char* getLasLogMsg(void);
// Heap copy of the encoded suffix list (entries of a length byte and the
// suffix, ended by a zero byte), or null when there is none.
char* ns_getDupOfStripDomain_(void);
// Creates the caches if needed; the DHCP switch.
int isInDHCPEnv2(void);
void ns_logIPv6Options(void);
int ns_getLastEAI_(void);

// ---- Forward look-ups -------------------------------------------------------
// Options of the Ex look-ups. NS_OPT_KNOWN answers from what the process
// already knows (the caches, the hosts file, the registered-hosts cache)
// without asking a name server, and remembers no failure: a look-up for a
// sender anybody can make up costs neither a wait nor room in the caches.
enum { NS_OPT_REFRESH = 1, NS_OPT_KNOWN = 2 };
struct addrinfo* ns_getAddrinfoByName_(const char* name);
struct addrinfo* ns_getAddrinfoByNameEx_(const char* name, int options);
// Official name of a name in buf (at most size - 1 characters); null on failure.
char* ns_getHostNameByName_(const char* name, char* buf, int size);
// The same without the caches: the hosts file, then the resolver.
char* ns_getHostNameByNameNoCache_(const char* name, char* buf, int size);
int ns_isValidHost_(const char* name);
namespace dok {
// The name in the spelling the caches keep it in (the configured domain
// suffix cut off, lower case); "" when memory ran out.
std::string nsOfficialSpelling(const char* name);
// The official name of a name as far as this process knows it already (the
// caches, the hosts file), else the name in that spelling: never a name
// server's answer, so a name anybody may write costs no wait.
std::string nsKnownOfficialName(const char* name);
}  // namespace dok

// ---- Cache maintenance ---------------------------------------------------------
struct addrinfo* ns_refreshEntryByName_(const char* name);
// Forgets what the resolver answered for the name (its short-name key, as
// given); the hosts file's entries of the key stay, so the name resolves
// again as the file says.
void ns_deleteEntryByName_(const char* name);
// Caches a copy of the caller's list under its first canonical name, then
// returns that name's look-up.
struct addrinfo* ns_setHostEntry_(const struct addrinfo* list);
// Caches a copy of the list (its first canonical name the official one)
// under the name given, as if the resolver had just answered a look-up of
// that name: for an answer found off the caller's thread.
void ns_setHostEntryByName_(const char* name, const struct addrinfo* list);
void ns_updateCache(void);
// Forgets failed look-ups past the negative lifetime: at most once a second,
// the next part of each cache, sized so that the whole of it is swept about
// once per negative lifetime. Every look-up runs it; a daemon also runs it
// from its timer, so that failures nobody asks for again do not stay.
void ns_sweepCaches(void);
void destroyDnsCache(void);
void cleanupInit(void);
void ns_freeaddrinfo(struct addrinfo* list);
void dumpAddrinfo(const struct addrinfo* list, const char* caller, int level, const char* text);

// ---- Reverse look-ups and host naming --------------------------------------------
struct addrinfo* ns_getAddrinfoBySockaddr_(const struct sockaddr_storage* addr);
struct addrinfo* ns_getAddrinfoBySockaddrEx_(const struct sockaddr_storage* addr, int options);
struct addrinfo* ns_refreshEntryBySockaddr_(const struct sockaddr_storage* addr);
namespace dok {
// ns_getAddrinfoBySockaddrEx_, with the name the address was found under
// into *name (empty when none): its reverse name, as the caches keep it (or
// the hosts file's name for it), whose own addresses, the list, hold the
// address. The list's first canonical name is what that name's answer
// calls it, which may be another name: an alias's answer gives its target's.
struct addrinfo* nsAddrinfoBySockaddrNamed(const struct sockaddr_storage* addr, int options, std::string* name);
}  // namespace dok
char* ns_getHostNameBySockaddr_(const struct sockaddr_storage* addr, char* buf, int size);
char* ns_getHostNameBySockaddrEx_(const struct sockaddr_storage* addr, char* buf, int size,
                                  int options);
// The local host's name, or null when it cannot be resolved (tried again at
// the next call).
char* kx_getmyhostname2(void);
namespace dok {
// Why kx_getmyhostname2 has no name, for the operator: "the name of this
// host, <system name>, is unknown: neither <dir>/hosts nor the resolver
// knows it" (the hosts file the name service reads). Empty when the name is
// known.
std::string ownNameUnknownText(void);
}  // namespace dok
// Address list of an address whose first canonical name carries ":<port>"
// when the address's port (or the record's) is not the expected one (network
// order).
struct addrinfo* ns_gethostbyport_(const struct sockaddr_storage* addr, const struct servent* port,
                                   int expectedPort);
int sameHost_(const char* a, const char* b);
// Reverse look-up core: 0 with the name in buf, or -1. A name the sources
// give counts, and is kept in the address cache, only when its own addresses
// hold the address; one the cache kept is given as kept.
int getNi(const struct sockaddr_storage* addr, char* buf, int size, int options);
void putNameInAddrCache(const struct sockaddr_storage* addr, const char* name);

namespace dok {
// Forgets every setting, cache and loaded file, as in a new process. For tests.
void ns_resetState(void);

// Owns an address list of this layer and frees it with ns_freeaddrinfo.
using UniqueAddrinfo = std::unique_ptr<struct addrinfo, CallFree<ns_freeaddrinfo>>;
}  // namespace dok
