// The resolver hook: the system's getaddrinfo family by default.
#include "comm/net/resolver_hook.h"

const nsResolver nsSystemResolver = {::getaddrinfo, ::freeaddrinfo, ::getnameinfo};
const nsResolver* nsResolverHook = &nsSystemResolver;

void dok::my_freeaddrinfo_(struct addrinfo* list) {
    if (list != nullptr)
        nsResolverHook->freeaddrinfo(list);
}

int dok::my_getnameinfo_(const struct sockaddr* addr, socklen_t addrLen, char* host, socklen_t hostLen,
                    char* serv, socklen_t servLen, int flags) {
    return nsResolverHook->getnameinfo(addr, addrLen, host, hostLen, serv, servLen, flags);
}
