// Order of a host's addresses: first by the preferred address masks
// (NUV_PREFERRED_IP_MASK: the first address in a preferred network moves to the
// front), then by family. Callers take the first address of a list.
//
// Mask list text: entries separated by single blanks, each "address/bits" with
// IPv4 text as inet_aton reads it and bits 0 to 32 (empty: 0). An entry is at
// most 46 characters; an empty entry ends the list.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Bits of the family order's options word.
enum jopOptions {
    preferDualStack = 1,     // IPv6 first when both families are usable
};

struct jop_ip_mask {
    struct sockaddr_in addr;     // family IPv4, the entry's address, port 0
    unsigned char prefixLen;
};

// A parsed mask list.
struct jop_ip_mask_list {
    int count;
    jop_ip_mask* masks;
};

// The parsed NUV_PREFERRED_IP_MASK, filled once by the configuration reader.
extern jop_ip_mask_list* nuvPreferredIPMaskList;

// 0 when every entry of text is valid (also for a missing or empty text), -1 at
// the first invalid or empty entry. Stricter than the ordering: the address
// must have four non-empty dotted parts.
int jop_validatemask(const char* text);
// Parses text into a new list stored in *out (which is cleared first; the
// caller frees an earlier list). Invalid entries are skipped. 0, or -1 when out
// is missing or memory runs out. A missing text gives 0 and leaves *out alone.
int jop_init_ip_mask_list(const char* text, jop_ip_mask_list** out);
// Frees a parsed list: 0, or -1 for a missing list.
int jop_free_ip_mask_list(jop_ip_mask_list* list);

// Moves the first address of *list that lies in a network of the mask text (or
// parsed list) to the front; the others keep their order. 1 when an address
// matched, else 0; the parsed form gives 3 for a missing parsed list and 2 when
// the list holds exactly one address and it did not match.
int jop_reorderaddrinfobymask(struct addrinfo** list, const char* text);
int jop_reorderaddrinfobymask2(struct addrinfo** list, const jop_ip_mask_list* masks);
// For a host record: the first matching IPv4 address is swapped with the first
// address. 1 when matched, 3 for a missing text or list, 2 when the record holds
// exactly one address and it did not match, else 0.
int jop_reorderaddrlistbymask(struct hostent* he, const char* text);
int jop_reorderaddrlistbymask2(struct hostent* he, const jop_ip_mask_list* masks);
// Family order: the preferred family first, then the other, then the rest,
// each group in its previous order. The first canonical name of the old order
// (a copy) becomes the new first record's; canonical names must be heap texts
// (as getaddrinfo's are).
void jop_reorderByOptions(struct addrinfo** list, int options);

// The system's getaddrinfo, the list then ordered by masks and by options.
int jop_getaddrinfoex(const char* host, const char* service, const struct addrinfo* hints,
                      struct addrinfo** result, const char* text, int options);
int jop_getaddrinfoex2(const char* host, const char* service, const struct addrinfo* hints,
                       struct addrinfo** result, const jop_ip_mask_list* masks, int options);
void jop_freeaddrinfo(struct addrinfo* list);
// The system's host-record look-ups, the record then ordered by masks. A null
// record is returned as it is.
struct hostent* jop_gethostbynameex(const char* name, const char* text);
struct hostent* jop_gethostbynameex2(const char* name, const jop_ip_mask_list* masks);
struct hostent* jop_gethostbyaddrex(const void* addr, socklen_t len, int family, const char* text);
struct hostent* jop_gethostbyaddrex2(const void* addr, socklen_t len, int family,
                                     const jop_ip_mask_list* masks);
int jop_gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen,
                        struct hostent** result, int* h_errnop, const char* text);
int jop_gethostbyname_r2(const char* name, struct hostent* ret, char* buf, size_t buflen,
                         struct hostent** result, int* h_errnop, const jop_ip_mask_list* masks);
