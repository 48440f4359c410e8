// Helpers for IPv4 and IPv6 socket addresses held in a sockaddr_storage:
// special addresses, comparison, ports, text conversion, sizes, the process's
// IPv6 switch and the resolver call that honours it.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Kinds of special address.
#define SOCKADDR_LOOPBACK 1
#define SOCKADDR_ANY 2

// Sets the process's IPv6 support switch (0 at start); returns the flag. While
// it is 0, IPv6 text is not parsed, look-ups ask for IPv4 only and ipv6enabled
// answers 0.
int controlSupport4IPv6(int flag);
namespace dok {
// The IPv6 switch off and the families' answers undecided, as in a new
// process.
void resetAddressFamilies(void);
}  // namespace dok

// The system's getaddrinfo with zeroed hints holding flags, family (AF_INET
// while the IPv6 switch is 0) and socket type; a port of 0 or more is passed
// as its decimal text, a negative port passes no service. Returns the
// resolver's code; free the list with dok::my_freeaddrinfo_ (comm/resolver_hook.h:
// the call goes through the resolver hook).
int my_getaddrinfo_(const char* host, int port, int flags, int family, int sockType,
                    struct addrinfo** result);

// 1 when the address is the special address of that kind (loopback: 127.0.0.1,
// ::1 or ::ffff:127.0.0.1; any: 0.0.0.0 or ::), else 0.
int sockaddr_isaddrspecial(const struct sockaddr_storage* addr, int kind);
// Writes the loopback or wildcard address of the record's family; 0 or -1.
int sockaddr_setaddrspecial(struct sockaddr_storage* addr, int kind);
// Byte comparison of the addresses (ports ignored): 0 when equal; -1 for null
// records, different or unknown families.
int sockaddr_cmpaddr(const struct sockaddr_storage* a, const struct sockaddr_storage* b);
// As sockaddr_cmpaddr, but an IPv4-mapped IPv6 address compares in its IPv4
// form with an IPv4 address.
int sockaddr_cmpaddr2(const struct sockaddr_storage* a, const struct sockaddr_storage* b);
namespace dok {
// Whether the address is one of the list's (as sockaddr_cmpaddr2 compares
// them, ports ignored). A name found for an address names it only when the
// name's own addresses hold it: whoever holds an address block writes its
// reverse names, and only the name's owner its addresses.
bool addressAmong(const struct sockaddr_storage* addr, const struct addrinfo* list);
}  // namespace dok
// 0 when the ports are equal, 1 when not, -1 for null records, different or
// unknown families.
int sockaddr_cmpport(const struct sockaddr_storage* a, const struct sockaddr_storage* b);
// Stores the low 16 bits of port (network order); 0, or -1.
int sockaddr_setport(struct sockaddr_storage* addr, int port);
// The port in network order, or -1.
int sockaddr_getport(const struct sockaddr_storage* addr);
// Numeric text of the address in buf (size bytes), with ":port" appended when
// withPort is 1, the port is not 0 and the suffix fits. buf, or null.
char* sockaddr_ntop_address(const struct sockaddr_storage* addr, char* buf, int size, int withPort);
// Parses IPv4 text (or IPv6 text while the switch is on) into the record's
// address and family; 0, or -1 with the record untouched.
int sockaddr_pton(struct sockaddr_storage* addr, const char* text);
// 16 for IPv4, 28 for IPv6, else -1: the length for bind, connect and sendto.
int sockaddr_size(const struct sockaddr_storage* addr);
int straddr_isIPv4(const char* text);
int straddr_isIPv6(const char* text);
// 1 when the host can create IPv4 sockets, 0 when it cannot.
int ipv4enabled(void);
// 1 when IPv6 is in use (switch on and some global address of the host can be
// bound); 0 when the switch is off or the host name does not resolve; -1 while
// undecided (tried again on the next call).
int ipv6enabled(void);
// ::ffff:a.b.c.d with the same port, in a static record the next call
// overwrites; null for a null or non-IPv4 argument.
struct sockaddr_in6* convertToIPv4MappedIPv6(const struct sockaddr_storage* addr);
// The last four address bytes of an IPv6 address as IPv4, same port, in a
// static record; null for a null or non-IPv6 argument.
struct sockaddr_storage* convertFromIPv4MappedIPv6(const struct sockaddr_storage* addr);
