// A host's node by its address without a string key: an open-addressing table
// of binary address keys, an IPv4 key inline in its slot, so that finding
// the sender of a datagram reads one slot where the string table reads a
// bucket head, an entry and its key in three blocks. It holds what getHostAddrKey
// tells apart: an IPv4 address and its IPv4-mapped IPv6 form are one key.
//
// The host table keeps one such index in step with the local cluster's
// addrTable (host_table.h); the string table stays the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <vector>

struct hostNode;

namespace dok {

// An address as getHostAddrKey words it: one word for IPv4 (and a mapped
// IPv6 address), four for another IPv6 address, none for another family.
struct AddrKey {
    uint32_t w[4] = {0, 0, 0, 0};
    uint32_t words = 0;
    bool operator==(const AddrKey& o) const {
        return words == o.words && w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2] && w[3] == o.w[3];
    }
};

// The key of an address; false for a null address or a family without one.
bool addrKeyOf(const struct sockaddr_storage* addr, AddrKey* key);
// The key getHostAddrKey printed ("_ADDR_=<w>[ <w> <w> <w>]"); false for
// any other text.
bool addrKeyOfText(const char* text, AddrKey* key);

class AddrIndex {
public:
    // The node of the key, or null.
    hostNode* find(const AddrKey& key) const;
    // Starts reading the key's first slot into the cache, for a find soon.
    void prefetch(const AddrKey& key) const {
        if (count_ > 0)
            __builtin_prefetch(&slots_[home(key)]);
    }
    // Enters the key for the node, taking over the key of another node;
    // false when memory ran out (the index then as it was).
    bool put(const AddrKey& key, hostNode* node);
    // Removes the key when it names the node.
    void remove(const AddrKey& key, const hostNode* node);
    void clear();
    size_t size() const { return count_; }

private:
    // A slot holds an IPv4 key itself and refers to an IPv6 key (four words)
    // kept in wide_, so that a slot takes 16 bytes: the index of a master
    // holds one key per host.
    static constexpr uint32_t kNarrow = UINT32_MAX;
    struct Slot {
        hostNode* node = nullptr;  // null: a free slot
        uint32_t word = 0;         // the key's first word
        uint32_t wide = kNarrow;   // the key's place in wide_, kNarrow for a one-word key
    };
    size_t home(const AddrKey& key) const;
    bool holds(const Slot& slot, const AddrKey& key) const;
    AddrKey keyOf(const Slot& slot) const;
    // The slot of the key, or the free slot that ends its run.
    size_t probe(const AddrKey& key) const;
    bool grow();
    std::vector<Slot> slots_;        // a power of two in length, at most half used
    size_t count_ = 0;
    std::vector<AddrKey> wide_;      // the IPv6 keys of the slots
    std::vector<uint32_t> wideFree_; // places of wide_ no slot refers to
};

}  // namespace dok
