// The datagrams waiting for the main loop, by sender (see sender_shares.h).
#include "daemon/runtime/sender_shares.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string_view>
#include <unistd.h>

#include "base/crypto/passwd_cipher.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/udp_listener.h"

namespace {

// A sender's entries, chained oldest first through udpClientMsg::sameSender:
// one appended, the oldest taken off.
void chainAppend(udpClientMsg*& oldest, udpClientMsg*& newest, udpClientMsg* entry) {
    entry->sameSender = nullptr;
    if (newest != nullptr)
        newest->sameSender = entry;
    else
        oldest = entry;
    newest = entry;
}

udpClientMsg* chainTake(udpClientMsg*& oldest, udpClientMsg*& newest) {
    udpClientMsg* entry = oldest;
    oldest = entry->sameSender;
    if (oldest == nullptr)
        newest = nullptr;
    entry->sameSender = nullptr;
    return entry;
}

// Senders with a record of their own, at least and at most (a record is 64
// bytes; the most an operator's queue setting can ask for).
constexpr size_t kFewestSenders = 4096;
constexpr size_t kMostSenders = size_t{1} << 20;
// The records shared by the senders that find the table full; a power of 2.
constexpr uint32_t kOverflow = 256;
// The records a new sender looks at for one holding nothing.
constexpr int kLooks = 16;

}  // namespace

bool dok::SenderAddress::operator==(const SenderAddress& o) const {
    return family == o.family && memcmp(bytes, o.bytes, sizeof bytes) == 0;
}

dok::SenderAddress dok::senderAddressOf(const struct sockaddr_storage* address) {
    SenderAddress a;
    if (address == nullptr)
        return a;
    a.family = address->ss_family;
    if (address->ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(address);
        memcpy(a.bytes, &in->sin_addr, sizeof in->sin_addr);
    } else if (address->ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            a.family = AF_INET;
            memcpy(a.bytes, &in6->sin6_addr.s6_addr[12], 4);
        } else {
            memcpy(a.bytes, &in6->sin6_addr, sizeof in6->sin6_addr);
        }
    }
    return a;
}

size_t dok::SenderAddressHash::operator()(const SenderAddress& a) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(a.bytes), sizeof a.bytes)) ^
           a.family;
}

dok::PortClass dok::portClassOf(const struct sockaddr_storage* address) {
    uint16_t port = 0;  // network order
    if (address != nullptr && address->ss_family == AF_INET)
        port = reinterpret_cast<const struct sockaddr_in*>(address)->sin_port;
    else if (address != nullptr && address->ss_family == AF_INET6)
        port = reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_port;
    else
        return PortClass::Ordinary;
    if (dok_port != 0 && port == dok_port)
        return PortClass::Daemon;
    return ntohs(port) < 1024 ? PortClass::Privileged : PortClass::Ordinary;
}

bool dok::SenderKey::operator==(const SenderKey& o) const {
    return port == o.port && address == o.address;
}

dok::SenderKey dok::senderKeyOf(const struct sockaddr_storage* address) {
    SenderKey k;
    k.address = senderAddressOf(address);
    k.port = portClassOf(address);
    return k;
}

dok::SenderTurns::SenderTurns() {
    if (randbytes(keys_, (int)sizeof keys_) != (int)sizeof keys_) {
        // Without the kernel's random bytes, the least that differs from
        // one start to the next.
        struct timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t x = (uint64_t)now.tv_nsec ^ ((uint64_t)now.tv_sec << 32) ^ (uint64_t)getpid();
        for (uint64_t& k : keys_) {
            x += 0x9e3779b97f4a7c15ull;
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            k = z ^ (z >> 31);
        }
    }
}

dok::SenderTurns::~SenderTurns() {
    free(turns_);
    free(index_);
}

// The table for wanted_ senders, all records free; false when memory is
// short. Zeroed memory is an empty table, so that the pages of records no
// sender has used yet cost nothing.
bool dok::SenderTurns::allocate() {
    const size_t senders = std::clamp(wanted_, kFewestSenders, kMostSenders);
    uint32_t bits = 1;
    while ((size_t{1} << bits) < senders + senders / 2)
        bits++;
    turns_ = static_cast<Turn*>(calloc(senders + 1 + kOverflow, sizeof(Turn)));
    index_ = static_cast<Ix*>(calloc(size_t{1} << bits, sizeof(Ix)));
    if (turns_ == nullptr || index_ == nullptr) {
        release();
        return false;
    }
    capacity_ = (uint32_t)senders;
    indexBits_ = bits;
    used_ = hand_ = 0;
    return true;
}

// Gives the table back; no entry may be held.
void dok::SenderTurns::release() {
    free(turns_);
    free(index_);
    turns_ = nullptr;
    index_ = nullptr;
    capacity_ = indexBits_ = used_ = hand_ = 0;
    waiting_ = owed_ = List();
    held_ = 0;
    byCount_.clear();
    lastOf_.clear();
    most_ = 0;
}

// The key's hash: a sum of its 32-bit words each times a random 64-bit
// multiplier, plus a random 64-bit number, of which the top 32 bits are kept
// (the multiply-shift scheme for vectors: for keys nobody outside can see,
// any two keys meet with a chance of about 1 in 2^32).
uint32_t dok::SenderTurns::hashOf(const SenderKey& key) const {
    uint32_t w[4];
    memcpy(w, key.address.bytes, sizeof w);
    uint64_t sum = keys_[5] + keys_[4] * ((uint64_t)key.address.family << 8 | (uint64_t)key.port);
    for (int i = 0; i < 4; i++)
        sum += keys_[i] * w[i];
    return (uint32_t)(sum >> 32);
}

dok::SenderTurns::Ix dok::SenderTurns::find(const SenderKey& key, uint32_t hash) const {
    const uint32_t mask = (1u << indexBits_) - 1;
    for (uint32_t slot = hash >> (32 - indexBits_);; slot = (slot + 1) & mask) {
        const Ix ix = index_[slot];
        if (ix == 0 || (turns_[ix].hash == hash && turns_[ix].key == key))
            return ix;
    }
}

// Whether the record is kept for its sender: the daemon port's of an
// address marked known, which holds the mark.
bool dok::SenderTurns::kept(Ix ix) const {
    return turns_[ix].known && turns_[ix].key.port == PortClass::Daemon;
}

// A record for a sender not in the table: one never used, else the first
// holding nothing and not kept of the next kLooks, taken from its sender;
// when all of them hold entries or are kept, the overflow record of the
// key's hash, shared.
dok::SenderTurns::Ix dok::SenderTurns::claim(const SenderKey& key, uint32_t hash) {
    Ix ix = 0;
    if (used_ < capacity_) {
        ix = ++used_;
    } else {
        for (int look = 0; look < kLooks && ix == 0; look++) {
            hand_ = hand_ % capacity_ + 1;
            if (turns_[hand_].count == 0 && !kept(hand_))
                ix = hand_;
        }
        if (ix == 0)
            return capacity_ + 1 + (hash & (kOverflow - 1));
        unindex(ix);
    }
    turns_[ix] = Turn();
    turns_[ix].key = key;
    turns_[ix].hash = hash;
    const uint32_t mask = (1u << indexBits_) - 1;
    uint32_t slot = hash >> (32 - indexBits_);
    while (index_[slot] != 0)
        slot = (slot + 1) & mask;
    index_[slot] = ix;
    return ix;
}

// Takes a record out of the index, moving back the records after it that
// would otherwise no longer be found from their home slot.
void dok::SenderTurns::unindex(Ix ix) {
    const uint32_t mask = (1u << indexBits_) - 1;
    const uint32_t shift = 32 - indexBits_;
    uint32_t hole = turns_[ix].hash >> shift;
    while (index_[hole] != ix)
        hole = (hole + 1) & mask;
    for (uint32_t at = (hole + 1) & mask; index_[at] != 0; at = (at + 1) & mask) {
        const uint32_t home = turns_[index_[at]].hash >> shift;
        // Moves when its home is not cyclically within (hole, at].
        if (((at - home) & mask) >= ((at - hole) & mask)) {
            index_[hole] = index_[at];
            hole = at;
        }
    }
    index_[hole] = 0;
}

void dok::SenderTurns::append(List& list, Where where, Ix ix) {
    Turn& t = turns_[ix];
    t.where = where;
    t.next = 0;
    t.prev = list.last;
    if (list.last != 0)
        turns_[list.last].next = ix;
    else
        list.first = ix;
    list.last = ix;
}

void dok::SenderTurns::unlink(Ix ix) {
    Turn& t = turns_[ix];
    List& list = t.where == Where::Waiting ? waiting_ : owed_;
    if (t.prev != 0)
        turns_[t.prev].next = t.next;
    else
        list.first = t.next;
    if (t.next != 0)
        turns_[t.next].prev = t.prev;
    else
        list.last = t.prev;
    t.prev = t.next = 0;
    t.where = Where::Nowhere;
}

void dok::SenderTurns::setCount(Ix ix, uint32_t count) {
    Turn& t = turns_[ix];
    // Out of the list of its old count.
    if (t.count > 0) {
        if (t.prevEqual != 0)
            turns_[t.prevEqual].nextEqual = t.nextEqual;
        else
            byCount_[t.count] = t.nextEqual;
        if (t.nextEqual != 0)
            turns_[t.nextEqual].prevEqual = t.prevEqual;
        else
            lastOf_[t.count] = t.prevEqual;
        t.prevEqual = t.nextEqual = 0;
    }
    t.count = count;
    // At the end of the list of its new count.
    if (count > 0) {
        if (byCount_.size() <= count) {
            byCount_.resize(count + 1, 0);
            lastOf_.resize(count + 1, 0);
        }
        t.prevEqual = lastOf_[count];
        if (t.prevEqual != 0)
            turns_[t.prevEqual].nextEqual = ix;
        else
            byCount_[count] = ix;
        lastOf_[count] = ix;
    }
    if (count > most_)
        most_ = count;
    while (most_ > 0 && byCount_[most_] == 0)
        most_--;
}

// The sender's oldest entry, taken out. A sender left with none leaves its
// turn; its record stays in the table for it to come again.
udpClientMsg* dok::SenderTurns::takeFrom(Ix ix) {
    Turn& t = turns_[ix];
    udpClientMsg* entry = chainTake(t.oldest, t.newest);
    setCount(ix, t.count - 1);
    held_--;
    if (t.count == 0 && t.where != Where::Nowhere)
        unlink(ix);
    return entry;
}

// Appends the entry to the record's.
void dok::SenderTurns::append(udpClientMsg* entry, Ix ix) {
    Turn& own = turns_[ix];
    chainAppend(own.oldest, own.newest, entry);
    setCount(ix, own.count + 1);
    held_++;
    if (own.where == Where::Nowhere)
        append(waiting_, Where::Waiting, ix);
}

bool dok::SenderTurns::add(udpClientMsg* entry) {
    if (turns_ == nullptr && !allocate())
        return false;
    const SenderKey key = senderKeyOf(entry->address);
    const uint32_t hash = hashOf(key);
    Ix ix = find(key, hash);
    if (ix == 0)
        ix = claim(key, hash);
    append(entry, ix);
    return true;
}

dok::SenderTurns::Place dok::SenderTurns::placeOf(const struct sockaddr_storage* address) const {
    Place place;
    place.key = senderKeyOf(address);
    place.hash = hashOf(place.key);
    if (turns_ == nullptr)
        return place;
    place.record = find(place.key, place.hash);
    place.known = place.record != 0 && turns_[place.record].known;
    if (!place.known && place.key.port != PortClass::Daemon)
        place.known = knows(place.key.address);
    return place;
}

bool dok::SenderTurns::add(udpClientMsg* entry, const Place& place) {
    if (turns_ == nullptr && !allocate())
        return false;
    Ix ix = place.record;
    if (ix == 0)
        ix = claim(place.key, place.hash);
    // An overflow record is shared: no mark of one sender's.
    if (place.known && ix <= capacity_)
        turns_[ix].known = true;
    append(entry, ix);
    return true;
}

bool dok::SenderTurns::markKnown(const SenderAddress& address) {
    if (turns_ == nullptr && !allocate())
        return false;
    SenderKey key;
    key.address = address;
    key.port = PortClass::Daemon;
    const uint32_t hash = hashOf(key);
    Ix ix = find(key, hash);
    if (ix == 0)
        ix = claim(key, hash);
    if (ix > capacity_)
        return false;
    turns_[ix].known = true;
    return true;
}

bool dok::SenderTurns::knows(const SenderAddress& address) const {
    if (turns_ == nullptr)
        return false;
    SenderKey key;
    key.address = address;
    key.port = PortClass::Daemon;
    const Ix ix = find(key, hashOf(key));
    return ix != 0 && turns_[ix].known;
}

void dok::SenderTurns::forgetKnown() {
    for (Ix ix = 1; turns_ != nullptr && ix <= used_; ix++)
        turns_[ix].known = false;
}

void dok::SenderTurns::forgetKnown(const SenderAddress& address) {
    if (turns_ == nullptr)
        return;
    SenderKey key;
    key.address = address;
    for (PortClass port : {PortClass::Daemon, PortClass::Privileged, PortClass::Ordinary}) {
        key.port = port;
        const Ix ix = find(key, hashOf(key));
        if (ix != 0 && ix <= capacity_)
            turns_[ix].known = false;
    }
}

udpClientMsg* dok::SenderTurns::giveWay(const udpClientMsg* arriving) {
    if (most_ == 0)
        return nullptr;
    // The arriving entry counts for its sender: one that would then hold
    // more than anybody gives way itself.
    const SenderKey key = senderKeyOf(arriving->address);
    const uint32_t hash = hashOf(key);
    const Ix own = find(key, hash);
    if (own != 0 && turns_[own].count + 1 > most_)
        return takeFrom(own);
    return takeFrom(byCount_[most_]);
}

// The sender whose turn is next leaves the front of the line: its oldest
// entry taken out, and, when it holds more, it waits for its next turn now,
// or from the next take on (later: owed_).
udpClientMsg* dok::SenderTurns::takeTurn(bool later) {
    const Ix ix = waiting_.first;
    unlink(ix);
    udpClientMsg* entry = takeFrom(ix);
    if (turns_[ix].count > 0)
        append(later ? owed_ : waiting_, later ? Where::Owed : Where::Waiting, ix);
    return entry;
}

// The senders a round was taken from wait for their next turn, in their
// order, behind those that came meanwhile.
void dok::SenderTurns::startOwedTurns() {
    while (owed_.first != 0) {
        const Ix ix = owed_.first;
        unlink(ix);
        append(waiting_, Where::Waiting, ix);
    }
}

udpClientMsg* dok::SenderTurns::take() {
    if (turns_ == nullptr)
        return nullptr;
    startOwedTurns();
    return waiting_.first != 0 ? takeTurn(false) : nullptr;
}

size_t dok::SenderTurns::takeRound(udpClientMsg** out, size_t max) {
    if (turns_ == nullptr)
        return 0;
    startOwedTurns();
    // The senders taken from wait only from the next take on: the round
    // ends with the line.
    size_t n = 0;
    while (n < max && waiting_.first != 0)
        out[n++] = takeTurn(true);
    return n;
}

size_t dok::SenderTurns::heldBy(const SenderKey& sender) const {
    if (turns_ == nullptr)
        return 0;
    const Ix ix = find(sender, hashOf(sender));
    return ix != 0 ? turns_[ix].count : 0;
}

std::vector<dok::SenderAddress> dok::SenderTurns::keepSenders(size_t senders) {
    wanted_ = senders;
    std::vector<SenderAddress> unmarked;
    // A table of another size is made when the next entry comes.
    if (held_ != 0 || turns_ == nullptr || std::clamp(wanted_, kFewestSenders, kMostSenders) == capacity_)
        return unmarked;
    std::vector<SenderAddress> marked;
    for (Ix ix = 1; ix <= used_; ix++)
        if (kept(ix))
            marked.push_back(turns_[ix].key.address);
    release();
    for (const SenderAddress& address : marked)
        if (!markKnown(address))
            unmarked.push_back(address);
    return unmarked;
}

udpClientMsg* dok::SenderTurns::takeAll() {
    udpClientMsg* all = nullptr;
    for (const List* list : {&waiting_, &owed_}) {
        for (Ix ix = list->first; ix != 0; ix = turns_[ix].next) {
            Turn& t = turns_[ix];
            t.newest->sameSender = all;
            all = t.oldest;
        }
    }
    release();
    return all;
}
