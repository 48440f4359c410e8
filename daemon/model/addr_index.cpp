// The binary address index (see addr_index.h): linear probing over a
// power-of-two array kept at most half full, removal by shifting the
// following run back so that no tombstone lengthens a later probe.
#include "daemon/model/addr_index.h"

#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <new>

namespace dok {

bool addrKeyOf(const struct sockaddr_storage* addr, AddrKey* key) {
    *key = AddrKey{};
    if (addr == nullptr)
        return false;
    if (addr->ss_family == AF_INET) {
        key->w[0] = reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr.s_addr;
        key->words = 1;
        return true;
    }
    if (addr->ss_family != AF_INET6)
        return false;
    const auto* v6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
    uint32_t w[4];
    memcpy(w, &v6->sin6_addr, sizeof w);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
        key->w[0] = w[3];
        key->words = 1;
    } else {
        memcpy(key->w, w, sizeof w);
        key->words = 4;
    }
    return true;
}

bool addrKeyOfText(const char* text, AddrKey* key) {
    *key = AddrKey{};
    static const char kPrefix[] = "_ADDR_=";
    if (text == nullptr || strncmp(text, kPrefix, sizeof kPrefix - 1) != 0)
        return false;
    const char* p = text + sizeof kPrefix - 1;
    const char* end = p + strlen(p);
    uint32_t w[4];
    int n = 0;
    while (n < 4) {
        // getHostAddrKey writes no leading zero: "01" is some other key.
        if (p + 1 < end && p[0] == '0' && p[1] >= '0' && p[1] <= '9')
            return false;
        auto [next, ec] = std::from_chars(p, end, w[n]);
        if (ec != std::errc() || next == p)
            return false;
        n++;
        p = next;
        if (p == end)
            break;
        if (*p++ != ' ')
            return false;
    }
    if (p != end || (n != 1 && n != 4))
        return false;
    memcpy(key->w, w, sizeof(uint32_t) * (size_t)n);
    key->words = (uint32_t)n;
    return true;
}

size_t AddrIndex::home(const AddrKey& key) const {
    uint64_t h = key.w[0] ^ ((uint64_t)key.w[1] << 32);
    h ^= (uint64_t)(key.w[2] ^ key.words) * 0x9e3779b97f4a7c15ULL;
    h ^= (uint64_t)key.w[3] << 17;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return (size_t)h & (slots_.size() - 1);
}

hostNode* AddrIndex::find(const AddrKey& key) const {
    if (count_ == 0)
        return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = home(key);; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.node == nullptr)
            return nullptr;
        if (s.key == key)
            return s.node;
    }
}

bool AddrIndex::grow() {
    std::vector<Slot> old;
    try {
        old.swap(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    } catch (const std::bad_alloc&) {
        slots_.swap(old);
        return false;
    }
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.node == nullptr)
            continue;
        size_t i = home(s.key);
        while (slots_[i].node != nullptr)
            i = (i + 1) & mask;
        slots_[i] = s;
    }
    return true;
}

bool AddrIndex::put(const AddrKey& key, hostNode* node) {
    if (node == nullptr) {
        remove(key, find(key));
        return true;
    }
    if ((count_ + 1) * 2 > slots_.size() && !grow())
        return false;
    const size_t mask = slots_.size() - 1;
    size_t i = home(key);
    while (slots_[i].node != nullptr && !(slots_[i].key == key))
        i = (i + 1) & mask;
    if (slots_[i].node == nullptr)
        count_++;
    slots_[i].key = key;
    slots_[i].node = node;
    return true;
}

void AddrIndex::remove(const AddrKey& key, const hostNode* node) {
    if (count_ == 0 || node == nullptr)
        return;
    const size_t mask = slots_.size() - 1;
    size_t i = home(key);
    while (slots_[i].node != nullptr && !(slots_[i].key == key))
        i = (i + 1) & mask;
    if (slots_[i].node != node)
        return;
    // Each later slot of the run moves into the hole unless its home lies
    // cyclically after the hole and up to itself.
    size_t hole = i;
    for (size_t j = (i + 1) & mask; slots_[j].node != nullptr; j = (j + 1) & mask) {
        const size_t h = home(slots_[j].key);
        const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
        if (stays)
            continue;
        slots_[hole] = slots_[j];
        hole = j;
    }
    slots_[hole] = Slot{};
    count_--;
}

void AddrIndex::clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    count_ = 0;
}

}  // namespace dok
