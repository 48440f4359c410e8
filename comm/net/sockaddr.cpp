// Socket address helpers for IPv4 and IPv6 records.
#include "comm/net/sockaddr.h"

#include "comm/net/resolver_hook.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Handles IPv4 and IPv6 addresses kept in a sockaddr_storage, and finds out which of the two
// families the host can use. The public functions check the record's family first, then work on it
// through the in4 and in6 views. Ports stay in network order inside the records; only the text
// form and the look-up service use host order. The switch below steers look-ups, text parsing and
// ipv6enabled, while the two answers cache socket probes, with -1 for undecided. Look-ups go
// through nsResolverHook, so a list must be freed through the same hook.
int ipv6Switch = 0;
int ipv4Answer = -1;
int ipv6Answer = -1;

const struct sockaddr_in* in4(const struct sockaddr_storage* a) {
    return reinterpret_cast<const struct sockaddr_in*>(a);
}
const struct sockaddr_in6* in6(const struct sockaddr_storage* a) {
    return reinterpret_cast<const struct sockaddr_in6*>(a);
}
struct sockaddr_in* in4(struct sockaddr_storage* a) {
    return reinterpret_cast<struct sockaddr_in*>(a);
}
struct sockaddr_in6* in6(struct sockaddr_storage* a) {
    return reinterpret_cast<struct sockaddr_in6*>(a);
}

// The dotted quad of an IPv4 address into buf, as inet_ntop writes it; false
// (errno ENOSPC) when it does not fit. The load receipt names every update's
// sender, so this spares the formatted print inet_ntop makes.
bool dottedQuad(struct in_addr a, char* buf, int size) {
    char text[INET_ADDRSTRLEN];
    const auto* bytes = reinterpret_cast<const unsigned char*>(&a.s_addr);
    char* p = text;
    for (int i = 0; i < 4; i++) {
        if (i > 0)
            *p++ = '.';
        // s_addr is in network order, so its bytes in memory are already the quad from left to
        // right on any machine.
        unsigned b = bytes[i];
        if (b >= 100)
            *p++ = (char)('0' + b / 100);
        // Tests b rather than the tens digit, so an inner zero is kept: 105 gives 1, then 105 / 10
        // % 10 = 0, then 5, while 7 gives one digit.
        if (b >= 10)
            *p++ = (char)('0' + b / 10 % 10);
        *p++ = (char)('0' + b % 10);
    }
    *p = '\0';
    const size_t len = (size_t)(p - text);
    if (len >= (size_t)size) {
        errno = ENOSPC;
        return false;
    }
    memcpy(buf, text, len + 1);
    return true;
}

bool isInet(const struct sockaddr_storage* a) {
    return a != nullptr && (a->ss_family == AF_INET || a->ss_family == AF_INET6);
}

bool isMappedV4(const struct sockaddr_storage* a) {
    if (a == nullptr || a->ss_family != AF_INET6)
        return false;
    const uint8_t* b = in6(a)->sin6_addr.s6_addr;
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(b, prefix, sizeof prefix) == 0;
}

// The IPv4 record of a mapped or any IPv6 address: last four bytes, same port.
struct sockaddr_storage unmapped(const struct sockaddr_storage* a) {
    // Callers check for AF_INET6 beforehand; the prefix is not looked at here. The record is
    // zeroed because only family, port and address are filled in below.
    struct sockaddr_storage out;
    memset(&out, 0, sizeof out);
    struct sockaddr_in* v4 = in4(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = in6(a)->sin6_port;
    memcpy(&v4->sin_addr, in6(a)->sin6_addr.s6_addr + 12, 4);
    return out;
}

// Global IPv6 address that a host may use for its own traffic.
bool isUsableIPv6Addr(const struct sockaddr_in6* a) {
    if (a == nullptr)
        return false;
    const uint8_t* b = a->sin6_addr.s6_addr;
    static const uint8_t zeros[12] = {};
    // Comparing 12 bytes leaves the last four free, which covers a whole range at once. A mapped
    // address has 0xff in bytes 10 and 11, so it passes here and needs its own test further down.
    if (memcmp(b, zeros, 12) == 0)
        return false;  // ::, ::1 and IPv4-compatible addresses
    if (b[0] == 0xff)
        return false;  // multicast
    // The mask keeps the top two bits of the second byte, so the test covers the ten-bit prefix:
    // fe80 up to febf. The next test takes fec0 up to feff in the same way.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
        return false;  // link-local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)
        return false;  // site-local
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
        return false;
    return true;
}

}  // namespace

void dok::resetAddressFamilies(void) {
    ipv6Switch = 0;
    ipv4Answer = -1;
    ipv6Answer = -1;
}

// Leaves the cached answers alone: ipv6enabled looks at the switch before its cache, so an answer
// found earlier counts again once the switch is back on.
int controlSupport4IPv6(int flag) {
    ipv6Switch = flag;
    return flag;
}

int my_getaddrinfo_(const char* host, int port, int flags, int family, int sockType,
                    struct addrinfo** result) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = flags;
    hints.ai_family = ipv6Switch ? family : AF_INET;
    hints.ai_socktype = sockType;
    char service[16];
    const char* serv = nullptr;
    // The port is an ordinary number in host order here, unlike in sockaddr_setport. Port 0 is
    // still passed as "0"; only a negative one leaves the service null.
    if (port >= 0) {
        snprintf(service, sizeof service, "%d", port);
        serv = service;
    }
    return nsResolverHook->getaddrinfo(host, serv, &hints, result);
}

int sockaddr_isaddrspecial(const struct sockaddr_storage* addr, int kind) {
    if (!isInet(addr) || (kind != SOCKADDR_LOOPBACK && kind != SOCKADDR_ANY))
        return 0;
    if (addr->ss_family == AF_INET) {
        in_addr_t want = kind == SOCKADDR_ANY ? INADDR_ANY : INADDR_LOOPBACK;
        return in4(addr)->sin_addr.s_addr == htonl(want) ? 1 : 0;
    }
    const struct in6_addr* a = &in6(addr)->sin6_addr;
    if (kind == SOCKADDR_ANY)
        return IN6_IS_ADDR_UNSPECIFIED(a) ? 1 : 0;
    if (IN6_IS_ADDR_LOOPBACK(a))
        return 1;
    static const uint8_t mappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    return memcmp(a->s6_addr, mappedLoopback, 16) == 0 ? 1 : 0;
}

int sockaddr_setaddrspecial(struct sockaddr_storage* addr, int kind) {
    if (!isInet(addr) || (kind != SOCKADDR_LOOPBACK && kind != SOCKADDR_ANY))
        return -1;
    // The family must be set before the call, since it selects which address is written. The port
    // keeps its value.
    if (addr->ss_family == AF_INET)
        in4(addr)->sin_addr.s_addr = htonl(kind == SOCKADDR_ANY ? INADDR_ANY : INADDR_LOOPBACK);
    else
        in6(addr)->sin6_addr = kind == SOCKADDR_ANY ? in6addr_any : in6addr_loopback;
    return 0;
}

int sockaddr_cmpaddr(const struct sockaddr_storage* a, const struct sockaddr_storage* b) {
    // Checking a and then equal families is enough to know that b is an Internet address too. Only
    // 0 has a firm meaning for callers, because memcmp may also return a negative number for two
    // valid addresses.
    if (!isInet(a) || b == nullptr || a->ss_family != b->ss_family)
        return -1;
    if (a->ss_family == AF_INET)
        return memcmp(&in4(a)->sin_addr, &in4(b)->sin_addr, 4);
    return memcmp(&in6(a)->sin6_addr, &in6(b)->sin6_addr, 16);
}

int sockaddr_cmpaddr2(const struct sockaddr_storage* a, const struct sockaddr_storage* b) {
    if (a == nullptr || b == nullptr)
        return -1;
    // Only a mixed pair is converted. Two mapped addresses share their first 12 bytes, so the
    // plain comparison of 16 bytes already gives the right answer for them.
    if (isMappedV4(a) && b->ss_family == AF_INET) {
        struct sockaddr_storage a4 = unmapped(a);
        return sockaddr_cmpaddr(&a4, b);
    }
    if (a->ss_family == AF_INET && isMappedV4(b)) {
        struct sockaddr_storage b4 = unmapped(b);
        return sockaddr_cmpaddr(a, &b4);
    }
    return sockaddr_cmpaddr(a, b);
}

bool dok::addressAmong(const struct sockaddr_storage* addr, const struct addrinfo* list) {
    for (const struct addrinfo* ai = list; addr != nullptr && ai != nullptr; ai = ai->ai_next) {
        struct sockaddr_storage a;
        memset(&a, 0, sizeof a);
        if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof a)
            continue;
        // An entry's address can be shorter than a sockaddr_storage, so it is copied into a zeroed
        // one; comparing in place could read past its end. Entries without an address, or too long
        // for the record, were passed over above.
        memcpy(&a, ai->ai_addr, ai->ai_addrlen);
        if (sockaddr_cmpaddr2(addr, &a) == 0)
            return true;
    }
    return false;
}

int sockaddr_cmpport(const struct sockaddr_storage* a, const struct sockaddr_storage* b) {
    if (!isInet(a) || b == nullptr || a->ss_family != b->ss_family)
        return -1;
    return sockaddr_getport(a) == sockaddr_getport(b) ? 0 : 1;
}

int sockaddr_setport(struct sockaddr_storage* addr, int port) {
    if (!isInet(addr) || port < 0)
        return -1;
    // No byte swapping happens: the caller passes htons(80), not 80. Refusing negative values
    // keeps a failed sockaddr_getport from being stored as a port.
    uint16_t p = (uint16_t)(port & 0xffff);
    if (addr->ss_family == AF_INET)
        in4(addr)->sin_port = p;
    else
        in6(addr)->sin6_port = p;
    return 0;
}

int sockaddr_getport(const struct sockaddr_storage* addr) {
    if (!isInet(addr))
        return -1;
    return addr->ss_family == AF_INET ? in4(addr)->sin_port : in6(addr)->sin6_port;
}

char* sockaddr_ntop_address(const struct sockaddr_storage* addr, char* buf, int size, int withPort) {
    if (!isInet(addr) || buf == nullptr || size <= 0)
        return nullptr;
    if (addr->ss_family == AF_INET) {
        if (!dottedQuad(in4(addr)->sin_addr, buf, size))
            return nullptr;
    } else if (inet_ntop(AF_INET6, &in6(addr)->sin6_addr, buf, (socklen_t)size) == nullptr) {
        return nullptr;
    }
    if (withPort != 1)
        return buf;
    int port = sockaddr_getport(addr);
    if (port == 0)
        return buf;
    char suffix[8];
    snprintf(suffix, sizeof suffix, ":%u", (unsigned)ntohs((uint16_t)port));
    if (strlen(buf) + strlen(suffix) < (size_t)size)
        strcat(buf, suffix);
    return buf;
}

int sockaddr_pton(struct sockaddr_storage* addr, const char* text) {
    if (addr == nullptr || text == nullptr)
        return -1;
    struct in_addr a4;
    // Parsing goes into a local, so text that fails leaves the record alone. On success only
    // family and address are written; a port set earlier remains.
    if (inet_pton(AF_INET, text, &a4) == 1) {
        addr->ss_family = AF_INET;
        in4(addr)->sin_addr = a4;
        return 0;
    }
    struct in6_addr a6;
    if (ipv6Switch && inet_pton(AF_INET6, text, &a6) == 1) {
        addr->ss_family = AF_INET6;
        in6(addr)->sin6_addr = a6;
        return 0;
    }
    return -1;
}

int sockaddr_size(const struct sockaddr_storage* addr) {
    if (!isInet(addr))
        return -1;
    return addr->ss_family == AF_INET ? (int)sizeof(struct sockaddr_in) : (int)sizeof(struct sockaddr_in6);
}

int straddr_isIPv4(const char* text) {
    struct in_addr a;
    return text != nullptr && inet_pton(AF_INET, text, &a) == 1 ? 1 : 0;
}

int straddr_isIPv6(const char* text) {
    struct in6_addr a;
    return text != nullptr && inet_pton(AF_INET6, text, &a) == 1 ? 1 : 0;
}

int ipv4enabled(void) {
    if (ipv4Answer != -1)
        return ipv4Answer;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        close(fd);
        // Only this error settles the answer as no. Another failure, such as running out of
        // descriptors, says nothing about the family, so the answer stays -1 and the next call
        // tries again.
        ipv4Answer = 1;
    } else if (errno == EAFNOSUPPORT) {
        ipv4Answer = 0;
    }
    return ipv4Answer;
}

int ipv6enabled(void) {
    if (ipv6Switch == 0)
        return 0;
    if (ipv6Answer != -1)
        return ipv6Answer;

    char host[1025];
    if (gethostname(host, sizeof host) != 0)
        host[0] = '\0';
    // A name cut to the buffer's size may come back without a terminator.
    host[sizeof host - 1] = '\0';
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET6;
    struct addrinfo* list = nullptr;
    if (nsResolverHook->getaddrinfo(host, nullptr, &hints, &list) != 0) {
        ipv6Answer = 0;
        return 0;
    }
    for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET6 ||
            !isUsableIPv6Addr(reinterpret_cast<const struct sockaddr_in6*>(ai->ai_addr)))
            continue;
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        // No service was asked for, so the port is 0 and the system picks a free one. The bind
        // therefore tests whether the address belongs to this host, not whether some port is
        // taken.
        int rc = bind(fd, ai->ai_addr, ai->ai_addrlen);
        close(fd);
        if (rc == 0) {
            ipv6Answer = 1;
            break;
        }
    }
    // The loop leaves by break, not return, so that the list is freed on success too. If no
    // address could be bound, the answer is still -1 and the next call looks again.
    dok::my_freeaddrinfo_(list);
    return ipv6Answer;
}

struct sockaddr_in6* convertToIPv4MappedIPv6(const struct sockaddr_storage* addr) {
    static struct sockaddr_in6 result;
    if (addr == nullptr || addr->ss_family != AF_INET)
        return nullptr;
    memset(&result, 0, sizeof result);
    result.sin6_family = AF_INET6;
    result.sin6_port = in4(addr)->sin_port;
    result.sin6_addr.s6_addr[10] = 0xff;
    result.sin6_addr.s6_addr[11] = 0xff;
    memcpy(result.sin6_addr.s6_addr + 12, &in4(addr)->sin_addr, 4);
    return &result;
}

struct sockaddr_storage* convertFromIPv4MappedIPv6(const struct sockaddr_storage* addr) {
    static struct sockaddr_storage result;
    if (addr == nullptr || addr->ss_family != AF_INET6)
        return nullptr;
    // The mapped prefix is not required: ::1 gives 0.0.0.1. Callers that care must check the
    // address first.
    result = unmapped(addr);
    return &result;
}
