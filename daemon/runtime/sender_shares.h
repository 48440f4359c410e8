// The datagrams waiting for the main loop, by sender: served in turn, and
// shared fairly while they are at their bound: the datagram a new one pushes
// out is the oldest of the sender holding the most of them (the new one
// counted), so that a sender flooding the daemon pushes out its own
// datagrams rather than everybody else's.
//
// Not locked: the owner holds its own lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unordered_map>
#include <vector>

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

// Datagrams served by sender in turn: every sender with datagrams waiting
// has one served before any sender has a second, each sender's own in their
// order; a sender that comes with its first datagram waits behind one
// datagram of each sender already waiting. A sender's backlog thus delays
// another sender's datagram by one datagram a turn, however long it is.
//
// Entries are chained through udpClientMsg::sameSender while held here.
class SenderTurns {
public:
    SenderTurns() = default;
    SenderTurns(const SenderTurns&) = delete;
    SenderTurns& operator=(const SenderTurns&) = delete;

    // Appends the entry to its sender's datagrams.
    void add(udpClientMsg* entry);
    // For an entry arriving where there is no room: takes out the entry that
    // gives way for it, for the caller to count and free: the oldest of the
    // sender that would then hold the most, the arriving entry counted for
    // its sender (among senders holding as many, the one that came to hold
    // that many first). Null when none is held.
    udpClientMsg* giveWay(const udpClientMsg* arriving);
    // The next entry in turn, taken out; null when none is held.
    udpClientMsg* take();
    // Takes out, into out, the entries take() would give next, up to max of
    // them but none past the sender that is last in turn now: at most one of
    // each sender waiting, in their turns' order. Their senders wait for
    // their next turn from the next take on (take or takeRound), behind the
    // senders that came meanwhile: a sender that comes while the caller
    // serves them waits behind one datagram of each sender waiting, those
    // taken out included, as with take(), not behind a second one of theirs.
    // How many.
    size_t takeRound(udpClientMsg** out, size_t max);
    // Entries held.
    size_t size() const { return held_; }
    // The entries the sender holds.
    size_t heldBy(const SenderAddress& sender) const;
    // Senders whose records are kept while they hold nothing, so that the
    // hosts of a cluster do not cost an allocation each per turn (at least
    // 4,096): once the records outnumber this, they are dropped as the last
    // entry leaves.
    void keepSenders(size_t senders) { kept_ = senders; }
    // Takes every entry out, chained through udpClientMsg::sameSender, for
    // the caller to free; the senders forgotten.
    udpClientMsg* takeAll();

private:
    struct Turn {
        udpClientMsg* oldest = nullptr;  // chained through udpClientMsg::sameSender
        udpClientMsg* newest = nullptr;
        size_t count = 0;
        Turn* nextWaiting = nullptr;  // the senders waiting for their turn, in order
        bool inRing = false;          // among them (perhaps with no entry left), or owed a turn
        Turn* prevEqual = nullptr;    // the other senders holding as many entries
        Turn* nextEqual = nullptr;
    };

    udpClientMsg* takeFrom(Turn& t);
    udpClientMsg* takeTurn(bool later);
    void startOwedTurns();
    void forgetWhenEmpty();
    void wait(Turn& t);
    void setCount(Turn& t, size_t count);
    void forgetAll();

    std::unordered_map<SenderAddress, Turn, SenderAddressHash> turns_;
    Turn* first_ = nullptr;  // the sender whose turn is next
    Turn* last_ = nullptr;
    // The senders takeRound took from that still hold entries, in that order:
    // they wait for their next turn from the next take on.
    std::vector<Turn*> owed_;
    size_t held_ = 0;
    size_t kept_ = 0;
    // byCount_[n]: the senders holding n entries, in the order they came to
    // hold n (the first gives way first among equals); lastOf_[n] its end;
    // most_ the largest n with a sender.
    std::vector<Turn*> byCount_;
    std::vector<Turn*> lastOf_;
    size_t most_ = 0;
};

}  // namespace dok
