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

bool AddrIndex::holds(const Slot& slot, const AddrKey& key) const {
    if (slot.word != key.w[0])
        return false;
    if (key.words == 1)
        return slot.wide == kNarrow;
    return slot.wide != kNarrow && wide_[slot.wide] == key;
}

AddrKey AddrIndex::keyOf(const Slot& slot) const {
    if (slot.wide != kNarrow)
        return wide_[slot.wide];
    AddrKey key;
    key.w[0] = slot.word;
    key.words = 1;
    return key;
}

size_t AddrIndex::probe(const AddrKey& key) const {
    const size_t mask = slots_.size() - 1;
    size_t i = home(key);
    while (slots_[i].node != nullptr && !holds(slots_[i], key))
        i = (i + 1) & mask;
    return i;
}

hostNode* AddrIndex::find(const AddrKey& key) const {
    if (count_ == 0)
        return nullptr;
    return slots_[probe(key)].node;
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
        size_t i = home(keyOf(s));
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
    // At most half full: fuller, the runs of neighbouring addresses grow
    // long enough to slow the look-up of every datagram's sender.
    if ((count_ + 1) * 2 > slots_.size() && !grow())
        return false;
    const size_t i = probe(key);
    if (slots_[i].node == nullptr) {
        Slot fresh;
        fresh.word = key.w[0];
        if (key.words != 1) {
            try {
                if (wideFree_.empty()) {
                    if (wide_.size() >= kNarrow)
                        return false;
                    wide_.push_back(key);
                    fresh.wide = (uint32_t)(wide_.size() - 1);
                } else {
                    fresh.wide = wideFree_.back();
                    wideFree_.pop_back();
                    wide_[fresh.wide] = key;
                }
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        slots_[i] = fresh;
        count_++;
    }
    slots_[i].node = node;
    return true;
}

void AddrIndex::remove(const AddrKey& key, const hostNode* node) {
    if (count_ == 0 || node == nullptr)
        return;
    const size_t mask = slots_.size() - 1;
    const size_t i = probe(key);
    if (slots_[i].node != node)
        return;
    if (slots_[i].wide != kNarrow) {
        // Kept for the next IPv6 key; when no room is left for its place, the
        // key merely stays unused in wide_.
        try {
            wideFree_.push_back(slots_[i].wide);
        } catch (const std::bad_alloc&) {
        }
    }
    // Each later slot of the run moves into the hole unless its home lies
    // cyclically after the hole and up to itself.
    size_t hole = i;
    for (size_t j = (i + 1) & mask; slots_[j].node != nullptr; j = (j + 1) & mask) {
        const size_t h = home(keyOf(slots_[j]));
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
    wide_.clear();
    wide_.shrink_to_fit();
    wideFree_.clear();
    wideFree_.shrink_to_fit();
    count_ = 0;
}

}  // namespace dok
