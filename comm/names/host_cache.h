// The older, IPv4-only host cache beside the name service: a fixed table of
// host records filled from the cluster's hosts file and the resolver, with
// the host network filter (QAL_HOST_NET_FILTER) choosing which of a host's
// addresses to use; also the process's virtual-cluster settings and the
// host-and-port helpers.
//
// Look-ups return the table's own records (or a static one): callers neither
// free them nor keep them past the next search, which may reload or evict a
// slot. Not re-entrant. Failures set kxerrno (KXE_BAD_ARGUMENTS,
// KXE_NO_MEMORY, KXE_BAD_HOST).
#pragma once

#include "base/seams.h"

#include <netdb.h>
#include <netinet/in.h>

// Virtual-cluster mode, set by the daemon when it serves a named virtual host.
extern int virtualCluster;
// This process's virtual host name, or VIRTUAL_HOSTNAME once kx_getmyhostname
// has read it.
extern char* myVirtualHostname;
// Milliseconds for this module's resolver child; -1: the resolver is called
// directly. The daemon sets it while it is master.
extern int libHostLookupTimeout;
// Table slots visited by searches by name.
extern int nPERF_FindHostInCacheByNameCnt;

// Options of the searches.
enum {
    HC_NO_RESOLVER = 1,  // the hosts file only
    HC_DHCP_RELOAD = 2,  // reload an expired record in DHCP mode
    HC_FORCE_RELOAD = 4,
    HC_RESERVE = 8,      // only reserve a slot
};

struct hostent* Gethostbyname_(const char* name);
struct hostent* Gethostbyname_ex_(const char* name, int options);
int isValidHost_(const char* name);
char* getHostOfficialByName_(const char* name);
char* getHostOfficialByAddr_(const struct in_addr* addr);
struct in_addr* getHostFirstAddr_(const char* name);
struct hostent* getHostEntryByName_(const char* name);
struct hostent* getHostEntryByAddr_(const struct in_addr* addr);
struct in_addr* refreshHostAddr_(const char* name);
char* refreshHostName_(const struct in_addr* addr);
// Stores a copy of the caller's record under its unified name.
struct hostent* setHostEntry_(const struct hostent* record);
struct hostent* Gethostbyaddr_(const void* addr, socklen_t len, int family);
// Like ns_gethostbyport_: the cached record's official name gets ":<port>"
// when the port is not the expected one.
struct hostent* Gethostbyport_(const struct sockaddr_in* addr, const struct servent* port, int expectedPort);
// The number after the first ':' of "host:port" plus the service id (0 to 3);
// -1 without ':'.
int Getportbyhost_(const char* text, int serviceId);
// "address:port" in a static buffer.
char* sockAdd2Str_(const struct sockaddr_in* addr);
// The local host's name (virtual name first), or null.
char* kx_getmyhostname(void);
// Which daemon this process is (daemonId, base/daemon_util.h).
int whichDaemonAmI(void);
int isInDHCPEnv(void);
// In DHCP mode, at most once a day: every record's flags asked again.
void updateHostCacheAttrib_(void);
// Cuts the name at its first '.', in place.
void stripDomain_(char* name);
// The hosts file's record for a name, the address chosen by the filter.
struct hostent* my_gethostbyname(const char* name);
struct hostent* getHashCacheEnt(const char* name);
// The resolver's record for a name, the address chosen by the filter.
struct hostent* filteredGetHostByName(const char* name);
// The resolver's IPv4 look-ups behind this module's resolver child.
struct hostent* nb_gethostbyname(const char* name);
struct hostent* nb_gethostbyaddr(const void* addr, socklen_t len, int family);
// Filter order of an address text: the first pattern holding it, -1 when
// none does, 0 without patterns.
int matchAddrWithQalHostNetFilter(const char* address);
void cleanupHostCache(void);

namespace dok {
// Forgets the table, the hash cache and the child, as in a new process. For tests.
void hostCacheResetState(void);
}  // namespace dok
