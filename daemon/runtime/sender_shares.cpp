// The senders' shares of a full datagram queue (see sender_shares.h).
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

dok::SenderShares::Share& dok::SenderShares::shareOf(const udpClientMsg* entry) {
    const SenderAddress who = senderAddressOf(entry->address);
    Share& s = shares_[who];
    s.who = who;
    return s;
}

void dok::SenderShares::unlink(Share& s) {
    if (s.count == 0)
        return;  // a new share is in no list
    if (s.prev != nullptr)
        s.prev->next = s.next;
    else
        byCount_[s.count] = s.next;
    if (s.next != nullptr)
        s.next->prev = s.prev;
    else
        lastOf_[s.count] = s.prev;
    s.prev = s.next = nullptr;
}

void dok::SenderShares::link(Share& s) {
    if (byCount_.size() <= s.count) {
        byCount_.resize(s.count + 1, nullptr);
        lastOf_.resize(s.count + 1, nullptr);
    }
    s.next = nullptr;
    s.prev = lastOf_[s.count];
    if (s.prev != nullptr)
        s.prev->next = &s;
    else
        byCount_[s.count] = &s;
    lastOf_[s.count] = &s;
    if (s.count > most_)
        most_ = s.count;
}

void dok::SenderShares::add(Share& s, udpClientMsg* entry) {
    chainAppend(s.oldest, s.newest, entry);
    unlink(s);
    s.count++;
    link(s);
}

udpClientMsg* dok::SenderShares::takeOldest(Share& s) {
    udpClientMsg* entry = chainTake(s.oldest, s.newest);
    unlink(s);
    s.count--;
    // The share left the largest count: the next count down holds it now.
    while (most_ > 0 && byCount_[most_] == nullptr)
        most_--;
    if (s.count > 0) {
        link(s);
    } else {
        const SenderAddress who = s.who;
        shares_.erase(who);  // a sender that holds nothing costs nothing
    }
    return entry;
}

void dok::SenderShares::take(list_t* queue) {
    forget();
    for (listEntry_t* e = listGetFrontEntry(queue); e != nullptr;
         e = e->forw == (listEntry_t*)queue ? nullptr : e->forw) {
        auto* entry = reinterpret_cast<udpClientMsg*>(e);
        add(shareOf(entry), entry);
    }
    known_ = true;
}

udpClientMsg* dok::SenderShares::pushOutFor(list_t* queue, const udpClientMsg* arriving) {
    if (!known_)
        take(queue);
    if (most_ == 0)
        return nullptr;
    auto own = shares_.find(senderAddressOf(arriving->address));
    // The arriving datagram counts for its sender: one that would then hold
    // more than anybody pushes out its own oldest.
    if (own != shares_.end() && own->second.count + 1 > most_)
        return takeOldest(own->second);
    return takeOldest(*byCount_[most_]);
}

void dok::SenderShares::appended(udpClientMsg* entry) {
    if (known_)
        add(shareOf(entry), entry);
}

void dok::SenderShares::forget() {
    shares_.clear();
    byCount_.clear();
    lastOf_.clear();
    most_ = 0;
    known_ = false;
}

size_t dok::SenderShares::heldBy(const SenderAddress& sender) const {
    auto it = shares_.find(sender);
    return it != shares_.end() ? it->second.count : 0;
}

namespace {
// Senders remembered without entries, at least: a sender's record is kept
// while the queue drains so that the hosts of a cluster do not cost an
// allocation each per turn; once the records outnumber this and the bound
// they are dropped with the last entry.
constexpr size_t kTurnsKept = 4096;
}  // namespace

void dok::SenderTurns::wait(Turn& t) {
    t.nextWaiting = nullptr;
    if (last_ != nullptr)
        last_->nextWaiting = &t;
    else
        first_ = &t;
    last_ = &t;
    t.inRing = true;
    waiting_++;
}

udpClientMsg* dok::SenderTurns::takeFrom(Turn& t) {
    udpClientMsg* entry = chainTake(t.oldest, t.newest);
    t.count--;
    held_--;
    return entry;
}

udpClientMsg* dok::SenderTurns::add(udpClientMsg* entry, size_t bound) {
    if (bound > kept_)
        kept_ = bound;
    Turn& own = turns_[senderAddressOf(entry->address)];
    udpClientMsg* out = nullptr;
    if (bound > 0 && held_ >= bound) {
        Turn* victim = most_ != nullptr && most_->count > 0 ? most_ : nullptr;
        // The arriving entry counts for its sender: one that would then hold
        // more than anybody gives way itself.
        if (own.count > 0 && (victim == nullptr || own.count + 1 > victim->count))
            victim = &own;
        // Not followed any more: the sender whose turn is next gives way.
        for (Turn* t = first_; victim == nullptr && t != nullptr; t = t->nextWaiting)
            if (t->count > 0)
                victim = t;
        if (victim != nullptr)
            out = takeFrom(*victim);
    }
    chainAppend(own.oldest, own.newest, entry);
    own.count++;
    held_++;
    if (!own.inRing)
        wait(own);
    if (most_ == nullptr || own.count > most_->count)
        most_ = &own;
    return out;
}

udpClientMsg* dok::SenderTurns::take() {
    while (first_ != nullptr) {
        Turn& t = *first_;
        first_ = t.nextWaiting;
        if (first_ == nullptr)
            last_ = nullptr;
        t.nextWaiting = nullptr;
        t.inRing = false;
        waiting_--;
        if (roundLeft_ > 0)
            roundLeft_--;
        if (t.count == 0)
            continue;  // gave its entries way
        udpClientMsg* entry = takeFrom(t);
        if (t.count > 0)
            wait(t);
        if (held_ == 0 && turns_.size() > std::max(kTurnsKept, kept_)) {
            turns_.clear();
            first_ = last_ = most_ = nullptr;
            waiting_ = 0;
        }
        return entry;
    }
    return nullptr;
}

const udpClientMsg* dok::SenderTurns::next() const {
    for (const Turn* t = first_; t != nullptr; t = t->nextWaiting)
        if (t->count > 0)
            return t->oldest;
    return nullptr;
}

udpClientMsg* dok::SenderTurns::takeAll() {
    udpClientMsg* all = nullptr;
    for (auto& [who, t] : turns_) {
        if (t.newest != nullptr) {
            t.newest->sameSender = all;
            all = t.oldest;
        }
    }
    turns_.clear();
    first_ = last_ = most_ = nullptr;
    waiting_ = held_ = roundLeft_ = 0;
    return all;
}
