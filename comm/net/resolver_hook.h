// The one way this library reaches the system resolver: a hook that tests
// point at a resolver of their own (slow, failing, or answering given
// addresses), so no test depends on the machine's name service.
#pragma once

#include "base/seams.h"

#include <netdb.h>
#include <sys/socket.h>

// The resolver calls the library makes. A list from getaddrinfo is freed with
// the same resolver's freeaddrinfo.
struct nsResolver {
    int (*getaddrinfo)(const char* host, const char* service, const struct addrinfo* hints,
                       struct addrinfo** result);
    void (*freeaddrinfo)(struct addrinfo* list);
    int (*getnameinfo)(const struct sockaddr* addr, socklen_t addrLen, char* host,
                       socklen_t hostLen, char* serv, socklen_t servLen, int flags);
};

// The system's resolver.
extern const nsResolver nsSystemResolver;

namespace dok {
// Frees a list that my_getaddrinfo_ returned (through the hook's resolver).
void my_freeaddrinfo_(struct addrinfo* list);
// The hook's getnameinfo.
int my_getnameinfo_(const struct sockaddr* addr, socklen_t addrLen, char* host, socklen_t hostLen,
                    char* serv, socklen_t servLen, int flags);
// Bounds the system resolver's calls on the calling thread, from now on, to
// about ms each: a call sends up to queries rounds of questions one after
// another (a name is asked as given and with a search domain; an address
// once), each round asking every name server of the configuration in turn,
// for a wait and a number of attempts. Both are lowered, never raised, so
// that queries x servers x wait x attempts fits in ms, the attempts first,
// the wait being one second at least (the resolver counts in seconds): with
// less than a second per round and server a call may take that much. Other
// threads keep the configuration's values. Name services other than DNS
// have their own.
void limitResolverTime(int ms, int queries);
}  // namespace dok
