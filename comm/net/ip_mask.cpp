// Preferred address masks and the address order they give, with the family
// order and the resolver wrappers that apply both.
#include "comm/net/ip_mask.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comm/net/sockaddr.h"

// The functions in this file take their list as an argument and do not read this pointer
// themselves.
jop_ip_mask_list* nuvPreferredIPMaskList = nullptr;

namespace {

const size_t MAX_ENTRY_LEN = 46;

// The entries of a mask text in order, up to the first empty one. An entry
// longer than 46 characters reads as empty, except the last, which is cut.
std::vector<std::string> maskEntries(const char* text, bool* sawEmpty) {
    std::vector<std::string> entries;
    *sawEmpty = false;
    const char* p = text;
    for (;;) {
        const char* blank = strchr(p, ' ');
        size_t n = blank != nullptr ? (size_t)(blank - p) : strlen(p);
        std::string e(p, n);
        // Reading an overlong entry as empty ends the list there, so the entries behind it are
        // lost too.
        if (e.size() > MAX_ENTRY_LEN)
            e = blank != nullptr ? std::string() : e.substr(0, MAX_ENTRY_LEN);
        if (e.empty()) {
            *sawEmpty = true;
            break;
        }
        entries.push_back(e);
        if (blank == nullptr)
            break;
        p = blank + 1;
    }
    return entries;
}

// Splits "address/bits"; false without a slash or with bits that are not
// digits only or above 32 (empty bits count as 0).
bool splitEntry(const std::string& e, std::string* addr, int* bits) {
    // The first slash divides the entry; a second one lands in the bits and fails the digit test.
    size_t slash = e.find('/');
    if (slash == std::string::npos)
        return false;
    *addr = e.substr(0, slash);
    std::string b = e.substr(slash + 1);
    int v = 0;
    for (char c : b) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        // Testing after each digit keeps v at 32 or less before the next step, so a long run of
        // digits cannot overflow it. The limit is 32 for IPv6 entries too. Empty bits leave 0,
        // which matches every address of the same family.
        if (v > 32)
            return false;
    }
    *bits = v;
    return true;
}

bool prefixEqual(const uint8_t* a, const uint8_t* b, int bits, int totalBits) {
    // Clipping keeps the comparison inside the address, 4 or 16 bytes.
    if (bits > totalBits)
        bits = totalBits;
    int whole = bits / 8;
    if (memcmp(a, b, (size_t)whole) != 0)
        return false;
    int rest = bits % 8;
    // Must return before the partial byte is read: with 32 bits of an IPv4 address, a[whole] would
    // be the byte behind its end.
    if (rest == 0)
        return true;
    uint8_t mask = (uint8_t)(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// An address lies in the network of a mask when both have the same family and
// their leading bits agree.
bool addrMatchesMask(const struct sockaddr* addr, const struct sockaddr* mask, int bits) {
    if (addr == nullptr || mask == nullptr || addr->sa_family != mask->sa_family)
        return false;
    if (addr->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const struct sockaddr_in*>(addr);
        const auto* m = reinterpret_cast<const struct sockaddr_in*>(mask);
        // The address is stored in network byte order, so its first byte in memory holds the
        // leading bits and a bytewise comparison is right on any host.
        return prefixEqual(reinterpret_cast<const uint8_t*>(&a->sin_addr),
                           reinterpret_cast<const uint8_t*>(&m->sin_addr), bits, 32);
    }
    if (addr->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const struct sockaddr_in6*>(addr);
        const auto* m = reinterpret_cast<const struct sockaddr_in6*>(mask);
        return prefixEqual(a->sin6_addr.s6_addr, m->sin6_addr.s6_addr, bits, 128);
    }
    return false;
}

bool ipv4MatchesMask(const struct in_addr* addr, const struct in_addr* net, int bits) {
    return prefixEqual(reinterpret_cast<const uint8_t*>(addr), reinterpret_cast<const uint8_t*>(net),
                       bits, 32);
}

// Does the address match some entry of the mask text? Entries convert through
// the resolver's numeric form, so IPv6 entries work here too.
bool matchesText(const struct sockaddr* addr, const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
        std::string host;
        int bits;
        if (!splitEntry(e, &host, &bits))
            continue;
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        // Numeric form only: a host name in an entry fails to convert and is skipped, without a
        // name look-up. The zeroed family lets both IPv4 and IPv6 text through.
        hints.ai_flags = AI_NUMERICHOST;
        struct addrinfo* conv = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &conv) != 0)
            continue;
        bool hit = false;
        for (struct addrinfo* c = conv; c != nullptr && !hit; c = c->ai_next)
            hit = addrMatchesMask(addr, c->ai_addr, bits);
        // Freed before the hit is acted on, so both ways out release the converted records.
        freeaddrinfo(conv);
        if (hit)
            return true;
    }
    return false;
}

bool matchesList(const struct sockaddr* addr, const jop_ip_mask_list* masks) {
    for (int i = 0; i < masks->count; i++) {
        const jop_ip_mask& m = masks->masks[i];
        // Parsed masks are IPv4, so an IPv6 address finds no match here, unlike in the text form.
        if (addrMatchesMask(addr, reinterpret_cast<const struct sockaddr*>(&m.addr), m.prefixLen))
            return true;
    }
    return false;
}

// Moves the first record that satisfies pred to the front of the list.
template <class Pred>
bool moveFirstMatchToFront(struct addrinfo** list, Pred pred) {
    struct addrinfo* prev = nullptr;
    for (struct addrinfo* ai = *list; ai != nullptr; prev = ai, ai = ai->ai_next) {
        if (!pred(ai->ai_addr))
            continue;
        // Without a predecessor the match is already in front. Otherwise it is unlinked before its
        // own link is overwritten: A B C with C matching becomes C A B.
        if (prev != nullptr) {
            prev->ai_next = ai->ai_next;
            ai->ai_next = *list;
            *list = ai;
        }
        return true;
    }
    return false;
}

int countAddrs(const struct hostent* he) {
    int n = 0;
    while (he->h_addr_list != nullptr && he->h_addr_list[n] != nullptr)
        n++;
    return n;
}

template <class Pred>
int swapFirstMatch(struct hostent* he, Pred pred) {
    // Records of another family are left as they are and the predicate is not run; only the count
    // decides between 2 and 0.
    if (he->h_addrtype != AF_INET || he->h_length != 4)
        return countAddrs(he) == 1 ? 2 : 0;
    int n = countAddrs(he);
    for (int i = 0; i < n; i++) {
        struct in_addr a;
        // Copied out because the entries are plain char pointers, with no promise of alignment for
        // an in_addr.
        memcpy(&a, he->h_addr_list[i], 4);
        if (!pred(&a))
            continue;
        // A swap, not a move: A B C with C matching becomes C B A, so the former first address
        // ends up in the match's place.
        std::swap(he->h_addr_list[0], he->h_addr_list[i]);
        return 1;
    }
    return n == 1 ? 2 : 0;
}

}  // namespace

int jop_validatemask(const char* text) {
    if (text == nullptr || text[0] == '\0')
        return 0;
    bool sawEmpty;
    std::vector<std::string> entries = maskEntries(text, &sawEmpty);
    // One empty entry makes the whole text invalid, even a single blank at its end.
    if (sawEmpty)
        return -1;
    for (const std::string& e : entries) {
        std::string addr;
        int bits;
        struct in_addr a;
        if (!splitEntry(e, &addr, &bits) || inet_aton(addr.c_str(), &a) == 0)
            return -1;
        // inet_aton also accepts short forms such as "10.1", so the non-empty parts are counted
        // separately: "10.1" has two and is refused.
        int parts = 0;
        size_t start = 0;
        for (;;) {
            size_t dot = addr.find('.', start);
            size_t len = (dot == std::string::npos ? addr.size() : dot) - start;
            if (len > 0)
                parts++;
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
        if (parts < 4)
            return -1;
    }
    return 0;
}

int jop_init_ip_mask_list(const char* text, jop_ip_mask_list** out) {
    // This test comes first, so a missing text gives 0 even when out is missing as well.
    if (text == nullptr)
        return 0;
    if (out == nullptr)
        return -1;
    *out = nullptr;
    // Zeroed memory is a valid empty list: realloc on the null masks acts as malloc, and a text
    // without one usable entry yields a list that matches nothing.
    auto* list = static_cast<jop_ip_mask_list*>(calloc(1, sizeof(jop_ip_mask_list)));
    if (list == nullptr)
        return -1;
    bool sawEmpty;
    for (const std::string& e : maskEntries(text, &sawEmpty)) {
        std::string addr;
        int bits;
        struct in_addr a;
        if (!splitEntry(e, &addr, &bits) || inet_aton(addr.c_str(), &a) == 0)
            continue;
        // The new block is held apart from list->masks because a failed realloc leaves the old
        // block allocated, and the list must still own it to free it.
        auto* grown = static_cast<jop_ip_mask*>(
            realloc(list->masks, sizeof(jop_ip_mask) * (size_t)(list->count + 1)));
        if (grown == nullptr) {
            list->count = 0;
            jop_free_ip_mask_list(list);
            return -1;
        }
        list->masks = grown;
        jop_ip_mask& m = list->masks[list->count++];
        memset(&m, 0, sizeof m);
        m.addr.sin_family = AF_INET;
        m.addr.sin_addr = a;
        m.prefixLen = (unsigned char)bits;
    }
    *out = list;
    return 0;
}

int jop_free_ip_mask_list(jop_ip_mask_list* list) {
    if (list == nullptr)
        return -1;
    // The array goes before the struct that points to it. The caller's pointer is not cleared.
    free(list->masks);
    free(list);
    return 0;
}

int jop_reorderaddrinfobymask(struct addrinfo** list, const char* text) {
    if (list == nullptr || text == nullptr)
        return 0;
    bool sawEmpty;
    // The text is split once, before the walk over the addresses.
    std::vector<std::string> entries = maskEntries(text, &sawEmpty);
    return moveFirstMatchToFront(list, [&](const struct sockaddr* a) { return matchesText(a, entries); })
               ? 1
               : 0;
}

int jop_reorderaddrinfobymask2(struct addrinfo** list, const jop_ip_mask_list* masks) {
    if (masks == nullptr)
        return 3;
    if (list == nullptr)
        return 0;
    if (moveFirstMatchToFront(list, [&](const struct sockaddr* a) { return matchesList(a, masks); }))
        return 1;
    // Reached without a match; an empty list gives 0, a single record 2.
    return *list != nullptr && (*list)->ai_next == nullptr ? 2 : 0;
}

int jop_reorderaddrlistbymask(struct hostent* he, const char* text) {
    if (text == nullptr)
        return 3;
    if (he == nullptr)
        return 0;
    bool sawEmpty;
    std::vector<std::string> entries = maskEntries(text, &sawEmpty);
    // Entries go through inet_aton here, so IPv6 entries are passed over, and so are those that do
    // not split.
    return swapFirstMatch(he, [&](const struct in_addr* a) {
        for (const std::string& e : entries) {
            std::string host;
            int bits;
            struct in_addr net;
            if (splitEntry(e, &host, &bits) && inet_aton(host.c_str(), &net) != 0 &&
                ipv4MatchesMask(a, &net, bits))
                return true;
        }
        return false;
    });
}

int jop_reorderaddrlistbymask2(struct hostent* he, const jop_ip_mask_list* masks) {
    if (masks == nullptr)
        return 3;
    if (he == nullptr)
        return 0;
    // The stored masks need no conversion, so each address is compared directly with them in list
    // order.
    return swapFirstMatch(he, [&](const struct in_addr* a) {
        for (int i = 0; i < masks->count; i++) {
            if (ipv4MatchesMask(a, &masks->masks[i].addr.sin_addr, masks->masks[i].prefixLen))
                return true;
        }
        return false;
    });
}

void jop_reorderByOptions(struct addrinfo** list, int options) {
    if (list == nullptr || *list == nullptr)
        return;
    // Results other than 1 count as not usable. When both families or neither are usable, the
    // options bit decides, and without it IPv4 comes first.
    bool v4 = ipv4enabled() == 1;
    bool v6 = ipv6enabled() == 1;
    int first;
    if (v4 && !v6)
        first = AF_INET;
    else if (v6 && !v4)
        first = AF_INET6;
    else
        first = (options & preferDualStack) ? AF_INET6 : AF_INET;
    int second = first == AF_INET ? AF_INET6 : AF_INET;

    // getaddrinfo puts the canonical name on the first record, where callers look for it.
    // Reordering can move that record back, so the name is remembered here.
    const char* canon = nullptr;
    std::vector<struct addrinfo*> groups[3];
    for (struct addrinfo* ai = *list; ai != nullptr; ai = ai->ai_next) {
        if (canon == nullptr && ai->ai_canonname != nullptr)
            canon = ai->ai_canonname;
        // With IPv4 first, the order 6a 4a 6b 4b becomes 4a 4b 6a 6b. Collecting the records
        // before any link is changed keeps the walk intact.
        groups[ai->ai_family == first ? 0 : ai->ai_family == second ? 1 : 2].push_back(ai);
    }
    struct addrinfo* head = nullptr;
    struct addrinfo** tail = &head;
    for (auto& g : groups) {
        for (struct addrinfo* ai : g) {
            *tail = ai;
            // tail points at the link to fill next. After the last record that link may still lead
            // to an earlier one, so it must be set to null or the list could run in a circle.
            tail = &ai->ai_next;
        }
    }
    *tail = nullptr;
    *list = head;
    // Compared by pointer: nothing is done when the owner of the name is still in front. Otherwise
    // the head gets its own copy, because freeaddrinfo frees the name of each record and a shared
    // one would be freed twice. If the copy fails, the head keeps what it had.
    if (canon != nullptr && head->ai_canonname != canon) {
        char* copy = strdup(canon);
        if (copy != nullptr) {
            free(head->ai_canonname);
            head->ai_canonname = copy;
        }
    }
}

int jop_getaddrinfoex(const char* host, const char* service, const struct addrinfo* hints,
                      struct addrinfo** result, const char* text, int options) {
    int rc = getaddrinfo(host, service, hints, result);
    if (rc == 0) {
        // Masks first, family second, so the family has the last word: a matching IPv6 address
        // leads its group but still stands behind the IPv4 ones when IPv4 comes first.
        jop_reorderaddrinfobymask(result, text);
        jop_reorderByOptions(result, options);
    }
    return rc;
}

int jop_getaddrinfoex2(const char* host, const char* service, const struct addrinfo* hints,
                       struct addrinfo** result, const jop_ip_mask_list* masks, int options) {
    int rc = getaddrinfo(host, service, hints, result);
    if (rc == 0) {
        // The codes 2 and 3 from the mask step are dropped; the caller sees just the result of
        // getaddrinfo.
        jop_reorderaddrinfobymask2(result, masks);
        jop_reorderByOptions(result, options);
    }
    return rc;
}

void jop_freeaddrinfo(struct addrinfo* list) {
    // POSIX does not define freeaddrinfo for a null list, so the test is made here.
    if (list != nullptr)
        freeaddrinfo(list);
}

struct hostent* jop_gethostbynameex(const char* name, const char* text) {
    // The record lies in storage that the resolver owns: the swap happens in place, the caller
    // must not free it, and a later look-up may overwrite it.
    struct hostent* he = gethostbyname(name);
    if (he != nullptr)
        jop_reorderaddrlistbymask(he, text);
    return he;
}

struct hostent* jop_gethostbynameex2(const char* name, const jop_ip_mask_list* masks) {
    struct hostent* he = gethostbyname(name);
    if (he != nullptr)
        jop_reorderaddrlistbymask2(he, masks);
    return he;
}

struct hostent* jop_gethostbyaddrex(const void* addr, socklen_t len, int family, const char* text) {
    struct hostent* he = gethostbyaddr(addr, len, family);
    if (he != nullptr)
        jop_reorderaddrlistbymask(he, text);
    return he;
}

struct hostent* jop_gethostbyaddrex2(const void* addr, socklen_t len, int family,
                                     const jop_ip_mask_list* masks) {
    struct hostent* he = gethostbyaddr(addr, len, family);
    if (he != nullptr)
        jop_reorderaddrlistbymask2(he, masks);
    return he;
}

int jop_gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen,
                        struct hostent** result, int* h_errnop, const char* text) {
    int rc = gethostbyname_r(name, ret, buf, buflen, result, h_errnop);
    // gethostbyname_r can return 0 with a null *result when the name is not found, so success
    // alone does not mean there is a record to order.
    if (rc == 0 && result != nullptr && *result != nullptr)
        jop_reorderaddrlistbymask(*result, text);
    return rc;
}

int jop_gethostbyname_r2(const char* name, struct hostent* ret, char* buf, size_t buflen,
                         struct hostent** result, int* h_errnop, const jop_ip_mask_list* masks) {
    int rc = gethostbyname_r(name, ret, buf, buflen, result, h_errnop);
    // The swap exchanges pointers within the caller's buf, so the record is usable as long as that
    // buffer lives.
    if (rc == 0 && result != nullptr && *result != nullptr)
        jop_reorderaddrlistbymask2(*result, masks);
    return rc;
}
