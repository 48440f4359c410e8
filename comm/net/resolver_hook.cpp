// The resolver hook: the system's getaddrinfo family by default.
#include "comm/net/resolver_hook.h"

#include <algorithm>
#include <resolv.h>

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

void dok::limitResolverTime(int ms, int queries) {
    // Read afresh each time, as the resolver itself does when the file has
    // changed: the wait and attempts start again from the file's.
    if (res_init() != 0)
        return;
    const int perAttempt = std::max(1, queries) * std::max(1, _res.nscount);
    const int seconds = std::max(0, ms) / 1000;
    // The attempts are kept rather than the wait where both do not fit: a
    // question sent again answers for one that was lost.
    const int attempts = std::clamp(seconds / perAttempt, 1, std::max(1, _res.retry));
    _res.retry = attempts;
    _res.retrans = std::clamp(seconds / (perAttempt * attempts), 1, std::max(1, _res.retrans));
}
