// The datagrams waiting for the main loop, by sender (see sender_shares.h).
#include "daemon/runtime/sender_shares.h"

#include <algorithm>
#include <cstring>
#include <netinet/in.h>
#include <string_view>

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

// Senders remembered without entries, at least (SenderTurns::keepSenders).
constexpr size_t kTurnsKept = 4096;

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
        memcpy(a.bytes, &in6->sin6_addr, sizeof in6->sin6_addr);
    }
    return a;
}

size_t dok::SenderAddressHash::operator()(const SenderAddress& a) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(a.bytes), sizeof a.bytes)) ^
           a.family;
}

void dok::SenderTurns::setCount(Turn& t, size_t count) {
    // Out of the list of its old count.
    if (t.count > 0) {
        if (t.prevEqual != nullptr)
            t.prevEqual->nextEqual = t.nextEqual;
        else
            byCount_[t.count] = t.nextEqual;
        if (t.nextEqual != nullptr)
            t.nextEqual->prevEqual = t.prevEqual;
        else
            lastOf_[t.count] = t.prevEqual;
        t.prevEqual = t.nextEqual = nullptr;
    }
    t.count = count;
    // At the end of the list of its new count.
    if (count > 0) {
        if (byCount_.size() <= count) {
            byCount_.resize(count + 1, nullptr);
            lastOf_.resize(count + 1, nullptr);
        }
        t.prevEqual = lastOf_[count];
        if (t.prevEqual != nullptr)
            t.prevEqual->nextEqual = &t;
        else
            byCount_[count] = &t;
        lastOf_[count] = &t;
    }
    if (count > most_)
        most_ = count;
    while (most_ > 0 && byCount_[most_] == nullptr)
        most_--;
}

void dok::SenderTurns::wait(Turn& t) {
    t.nextWaiting = nullptr;
    if (last_ != nullptr)
        last_->nextWaiting = &t;
    else
        first_ = &t;
    last_ = &t;
    t.inRing = true;
}

udpClientMsg* dok::SenderTurns::takeFrom(Turn& t) {
    udpClientMsg* entry = chainTake(t.oldest, t.newest);
    setCount(t, t.count - 1);
    held_--;
    return entry;
}

void dok::SenderTurns::add(udpClientMsg* entry) {
    Turn& own = turns_[senderAddressOf(entry->address)];
    chainAppend(own.oldest, own.newest, entry);
    setCount(own, own.count + 1);
    held_++;
    if (!own.inRing)
        wait(own);
}

udpClientMsg* dok::SenderTurns::giveWay(const udpClientMsg* arriving) {
    if (most_ == 0)
        return nullptr;
    // The arriving entry counts for its sender: one that would then hold
    // more than anybody gives way itself.
    auto own = turns_.find(senderAddressOf(arriving->address));
    if (own != turns_.end() && own->second.count + 1 > most_)
        return takeFrom(own->second);
    return takeFrom(*byCount_[most_]);
}

// The sender whose turn is next leaves the front of the ring: its oldest
// entry taken out, and, when it holds more, it waits for its next turn now,
// or from the next take on (later: owed_). Null when it had given its
// entries way.
udpClientMsg* dok::SenderTurns::takeTurn(bool later) {
    Turn& t = *first_;
    first_ = t.nextWaiting;
    if (first_ == nullptr)
        last_ = nullptr;
    t.nextWaiting = nullptr;
    t.inRing = false;
    if (t.count == 0)
        return nullptr;
    udpClientMsg* entry = takeFrom(t);
    if (t.count > 0 && later) {
        t.inRing = true;
        owed_.push_back(&t);
    } else if (t.count > 0) {
        wait(t);
    }
    return entry;
}

// The senders a round was taken from wait for their next turn, in their
// order, behind those that came meanwhile.
void dok::SenderTurns::startOwedTurns() {
    for (Turn* t : owed_)
        wait(*t);
    owed_.clear();
}

void dok::SenderTurns::forgetWhenEmpty() {
    if (held_ == 0 && turns_.size() > std::max(kTurnsKept, kept_))
        forgetAll();
}

udpClientMsg* dok::SenderTurns::take() {
    startOwedTurns();
    while (first_ != nullptr) {
        if (udpClientMsg* entry = takeTurn(false)) {
            forgetWhenEmpty();
            return entry;
        }
    }
    return nullptr;
}

size_t dok::SenderTurns::takeRound(udpClientMsg** out, size_t max) {
    startOwedTurns();
    // The senders taken from wait only from the next take on: the round
    // ends with the ring.
    size_t n = 0;
    while (n < max && first_ != nullptr) {
        if (udpClientMsg* entry = takeTurn(true))
            out[n++] = entry;
    }
    forgetWhenEmpty();
    return n;
}

size_t dok::SenderTurns::heldBy(const SenderAddress& sender) const {
    auto it = turns_.find(sender);
    return it != turns_.end() ? it->second.count : 0;
}

void dok::SenderTurns::forgetAll() {
    turns_.clear();
    owed_.clear();
    first_ = last_ = nullptr;
    held_ = 0;
    byCount_.clear();
    lastOf_.clear();
    most_ = 0;
}

udpClientMsg* dok::SenderTurns::takeAll() {
    udpClientMsg* all = nullptr;
    for (auto& [who, t] : turns_) {
        if (t.newest != nullptr) {
            t.newest->sameSender = all;
            all = t.oldest;
        }
    }
    forgetAll();
    return all;
}
