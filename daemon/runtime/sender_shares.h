// A full datagram queue shared fairly between its senders: the datagram a
// new one pushes out is the oldest of the sender holding the most of the
// queue (the new one counted), so that a sender flooding the daemon pushes
// out its own datagrams rather than everybody else's. The shares are known
// only while the queue is full: taken from the queue when it first reaches
// its bound, followed from there on, and forgotten as soon as an entry leaves
// the queue another way (the main thread takes the queue, or its front).
//
// Not locked: the owner of the queue calls in under the queue's own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unordered_map>
#include <vector>

#include "base/containers/obs_list.h"

struct udpClientMsg;

namespace dok {

// A sender's address without its port: what a share is counted by (a host
// sending from many ports is one sender).
struct SenderAddress {
    uint16_t family = 0;
    unsigned char bytes[16] = {};

    bool operator==(const SenderAddress& o) const;
};
SenderAddress senderAddressOf(const struct sockaddr_storage* address);
struct SenderAddressHash {
    size_t operator()(const SenderAddress& a) const;
};

class SenderShares {
public:
    SenderShares() = default;
    SenderShares(const SenderShares&) = delete;
    SenderShares& operator=(const SenderShares&) = delete;

    // For the entry arriving at the full queue (which is not in it yet): the
    // entry to push out, taken out of the shares but still in the queue for
    // the caller to remove; null for an empty queue.
    udpClientMsg* pushOutFor(list_t* queue, const udpClientMsg* arriving);
    // An entry appended at the queue's back after pushOutFor.
    void appended(udpClientMsg* entry);
    // An entry left the queue another way: the shares are taken anew the
    // next time the queue is full.
    void forget();
    // The entries the sender holds of the queue, as far as the shares know.
    size_t heldBy(const SenderAddress& sender) const;

private:
    struct Share {
        SenderAddress who;
        udpClientMsg* oldest = nullptr;  // its entries chained through udpClientMsg::sameSender
        udpClientMsg* newest = nullptr;
        size_t count = 0;
        Share* prev = nullptr;  // the other shares holding as many entries
        Share* next = nullptr;
    };

    Share& shareOf(const udpClientMsg* entry);
    void take(list_t* queue);
    void add(Share& s, udpClientMsg* entry);
    udpClientMsg* takeOldest(Share& s);
    void unlink(Share& s);
    void link(Share& s);

    std::unordered_map<SenderAddress, Share, SenderAddressHash> shares_;
    // byCount_[n]: the shares holding n entries, in the order they came to
    // hold n (the first pushes out first among equals); lastOf_[n] its end;
    // most_ the largest n with a share.
    std::vector<Share*> byCount_;
    std::vector<Share*> lastOf_;
    size_t most_ = 0;
    bool known_ = false;
};

}  // namespace dok

namespace dok {

// The main thread's datagrams, served by sender in turn: every sender with
// datagrams waiting has one served before any sender has a second, each
// sender's own in their order. A sender's backlog thus delays another
// sender's datagram by one datagram a turn, however long it is. Holds at
// most a bound of entries: beyond it the oldest entry of the sender holding
// the most (as far as followed: the sender that last grew past all others)
// gives way.
//
// Not locked: the main thread's alone. Entries are chained through
// udpClientMsg::sameSender while held here.
class SenderTurns {
public:
    SenderTurns() = default;
    SenderTurns(const SenderTurns&) = delete;
    SenderTurns& operator=(const SenderTurns&) = delete;

    // Appends the entry to its sender's datagrams; with bound > 0 and that
    // many held already, first takes out the entry that gives way: that
    // entry, for the caller to count and free, or null.
    udpClientMsg* add(udpClientMsg* entry, size_t bound);
    // The next entry in turn, taken out; null when none is held.
    udpClientMsg* take();
    // The entry take would give, left in place; null when none is held.
    const udpClientMsg* next() const;
    // Entries held.
    size_t size() const { return held_; }
    // True once every sender waiting at the last call of startRound has had
    // its turn since (or none waited): the moment to add what came meanwhile,
    // which then waits at most one more turn of each sender.
    bool roundOver() const { return roundLeft_ == 0; }
    void startRound() { roundLeft_ = waiting_; }
    // Takes every entry out, chained through udpClientMsg::sameSender, for
    // the caller to free; the senders forgotten.
    udpClientMsg* takeAll();

private:
    struct Turn {
        udpClientMsg* oldest = nullptr;  // chained through udpClientMsg::sameSender
        udpClientMsg* newest = nullptr;
        size_t count = 0;
        Turn* nextWaiting = nullptr;  // the senders waiting for their turn, in order
        bool inRing = false;          // among them (perhaps with no entry left)
    };

    udpClientMsg* takeFrom(Turn& t);
    void wait(Turn& t);

    std::unordered_map<SenderAddress, Turn, SenderAddressHash> turns_;
    Turn* first_ = nullptr;  // the sender whose turn is next
    Turn* last_ = nullptr;
    Turn* most_ = nullptr;   // the sender that last grew past all others
    size_t waiting_ = 0;     // senders with entries
    size_t held_ = 0;
    size_t roundLeft_ = 0;
    size_t kept_ = 0;  // the largest bound given
};

}  // namespace dok
