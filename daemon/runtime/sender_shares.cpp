// The senders' shares of a full datagram queue (see sender_shares.h).
#include "daemon/runtime/sender_shares.h"

#include <cstring>
#include <netinet/in.h>
#include <string_view>

#include "daemon/runtime/udp_listener.h"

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
    entry->sameSender = nullptr;
    if (s.newest != nullptr)
        s.newest->sameSender = entry;
    else
        s.oldest = entry;
    s.newest = entry;
    unlink(s);
    s.count++;
    link(s);
}

udpClientMsg* dok::SenderShares::takeOldest(Share& s) {
    udpClientMsg* entry = s.oldest;
    s.oldest = entry->sameSender;
    if (s.oldest == nullptr)
        s.newest = nullptr;
    entry->sameSender = nullptr;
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
