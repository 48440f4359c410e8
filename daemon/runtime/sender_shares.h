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
#include <vector>

struct udpClientMsg;

namespace dok {

// A sender's address without its port (a host sending from many ports is
// one address); an IPv4-mapped IPv6 address is its IPv4 one (a dual-stack
// socket's sender and a host's IPv4 address are one).
struct SenderAddress {
    uint16_t family = 0;
    unsigned char bytes[16] = {};

    bool operator==(const SenderAddress& o) const;
};
SenderAddress senderAddressOf(const struct sockaddr_storage* address);
struct SenderAddressHash {
    size_t operator()(const SenderAddress& a) const;
};

// What a source port tells of who sent from an address: the host's daemon
// (the daemon port), root (a port below 1024, which only root can bind) or
// anybody (any other port; a user can send from as many of them as they
// like, so they count as one).
enum class PortClass : uint8_t { Daemon, Privileged, Ordinary };
PortClass portClassOf(const struct sockaddr_storage* address);

// What a share of the queue is counted by: the address and the class of the
// port, so that a user flooding from a host's ordinary ports takes neither
// the turn of that host's daemon nor root's.
struct SenderKey {
    SenderAddress address;
    PortClass port = PortClass::Ordinary;

    bool operator==(const SenderKey& o) const;
};
SenderKey senderKeyOf(const struct sockaddr_storage* address);

// Datagrams served by sender in turn: every sender with datagrams waiting
// has one served before any sender has a second, each sender's own in their
// order; a sender that comes with its first datagram waits behind one
// datagram of each sender already waiting. A sender's backlog thus delays
// another sender's datagram by one datagram a turn, however long it is.
//
// Senders are kept in a table of fixed size, allocated once: a sender whose
// datagrams have all been served keeps its record until a new sender needs
// the room, so the hosts of a cluster cost no work to find again turn after
// turn, and whatever forged senders come, the records never outgrow the
// table. A new sender, once every record has been used, takes the first
// record holding nothing among the next few a hand going round the table
// finds; where all of those hold datagrams (a table full of waiting
// senders), it shares one of a few overflow records, chosen by the hash of
// its key, with the other senders that find no room: a flood from many
// addresses then competes with itself. The hash is keyed with random bytes
// taken at start, so that nobody outside can choose addresses that meet in
// one place of the table.
//
// Senders may be marked known (markKnown): a flag in the record of the
// address's daemon port, which the sender's datagrams find when they look
// for their record, and which keeps that record from being given to a new
// sender until the marks are forgotten (forgetKnown). The address's other
// ports find it behind their own record once, and their records carry the
// flag too from then on.
//
// Entries are chained through udpClientMsg::sameSender while held here.
class SenderTurns {
public:
    // Where an entry of a sender goes (placeOf): its record (0 while it has
    // none) and whether the sender is known.
    struct Place {
        SenderKey key;
        uint32_t hash = 0;
        uint32_t record = 0;
        bool known = false;
    };

    SenderTurns();
    ~SenderTurns();
    SenderTurns(const SenderTurns&) = delete;
    SenderTurns& operator=(const SenderTurns&) = delete;

    // Appends the entry to its sender's datagrams. False, the entry not
    // taken, only when the table cannot be had (memory is short).
    bool add(udpClientMsg* entry);
    // The place of the sender's entries, found by one look in the table for
    // a sender of the daemon port or one whose record is marked, by a
    // second for another port of its address.
    Place placeOf(const struct sockaddr_storage* address) const;
    // As add, at the place placeOf gave for the entry's sender, nothing added
    // in between (entries taken out meanwhile do not move it); a known
    // sender's record is marked known.
    bool add(udpClientMsg* entry, const Place& place);
    // Marks the address known. False when no record of its own is left for
    // it (the table full of records marked or holding entries) or memory is
    // short.
    bool markKnown(const SenderAddress& address);
    // Whether the address is marked known.
    bool knows(const SenderAddress& address) const;
    // Forgets every mark; the records stay until new senders need them.
    void forgetKnown();
    // Forgets the address's mark, in the records of each of its ports.
    void forgetKnown(const SenderAddress& address);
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
    // The entries the sender holds in a record of its own (0 for a sender
    // that shares an overflow record).
    size_t heldBy(const SenderKey& sender) const;
    // The senders that get a record of their own (4,096 to 1,048,576): the
    // table's size from the next time it is empty on. A table made anew
    // takes the marks over as far as it has room: the addresses whose mark
    // found none are returned.
    std::vector<SenderAddress> keepSenders(size_t senders);
    // Takes every entry out, chained through udpClientMsg::sameSender, for
    // the caller to free; the senders forgotten and the table given back.
    udpClientMsg* takeAll();

private:
    // Records are named by their place in the table; 0 is none.
    using Ix = uint32_t;
    enum class Where : uint8_t { Nowhere, Waiting, Owed };
    struct Turn {
        SenderKey key;
        Where where = Where::Nowhere;  // the list it is on, through prev/next
        bool known = false;            // markKnown
        uint32_t count = 0;
        Ix prev = 0;
        Ix next = 0;
        Ix prevEqual = 0;  // the other senders holding as many entries
        Ix nextEqual = 0;
        uint32_t hash = 0;
        udpClientMsg* oldest = nullptr;  // chained through udpClientMsg::sameSender
        udpClientMsg* newest = nullptr;
    };
    // A list of records through Turn::prev and next.
    struct List {
        Ix first = 0;
        Ix last = 0;
    };

    bool allocate();
    void release();
    uint32_t hashOf(const SenderKey& key) const;
    Ix find(const SenderKey& key, uint32_t hash) const;
    Ix claim(const SenderKey& key, uint32_t hash);
    bool kept(Ix ix) const;
    void append(udpClientMsg* entry, Ix ix);
    void unindex(Ix ix);
    void append(List& list, Where where, Ix ix);
    void unlink(Ix ix);
    udpClientMsg* takeFrom(Ix ix);
    udpClientMsg* takeTurn(bool later);
    void startOwedTurns();
    void setCount(Ix ix, uint32_t count);

    // The table: records 1 to capacity_ for senders of their own, then
    // kOverflow shared ones; the index, open-addressed with linear probing,
    // holds the records of senders of their own by their keys' hash.
    Turn* turns_ = nullptr;
    Ix* index_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t indexBits_ = 0;
    uint32_t used_ = 0;  // records handed out so far (1 to used_)
    uint32_t hand_ = 0;  // the record last looked at for a new sender
    size_t wanted_ = 0;  // the senders the next table is made for
    uint64_t keys_[6] = {};
    List waiting_;  // the senders waiting for their turn, in order
    // The senders takeRound took from that still hold entries, in that
    // order: they wait for their next turn from the next take on.
    List owed_;
    size_t held_ = 0;
    // byCount_[n]: the senders holding n entries, in the order they came to
    // hold n (the first gives way first among equals); lastOf_[n] its end;
    // most_ the largest n with a sender.
    std::vector<Ix> byCount_;
    std::vector<Ix> lastOf_;
    size_t most_ = 0;
};

}  // namespace dok
