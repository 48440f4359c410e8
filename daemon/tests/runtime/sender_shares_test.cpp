// The datagrams waiting for the main loop, shared between their senders:
// which datagram a new one pushes out at the bound, arrival by arrival, over
// entries as the listener makes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/sender_shares.h"
#include "daemon/runtime/udp_listener.h"
#include "tests/support/scoped_hook.h"

namespace {

// The daemon port in the tests of this file.
constexpr uint16_t kDaemonPort = 7869;

// Turns of at most bound entries shared by senders named by one letter
// (sender 'A' at 10.0.0.65 from ordinary ports, ...; a lower-case letter is
// the address of its upper-case one from the daemon port, a digit 10.0.0.65
// from a privileged port), each entry carrying its sender and number ("A1",
// "A2", ...): what arrives at the bound pushes out what giveWay chooses, as
// the listener does.
class SharedTurns {
public:
    explicit SharedTurns(size_t bound) : bound_(bound) {}

    void arrive(const std::string& senders) {
        for (char who : senders) {
            auto e = std::make_unique<Entry>();
            e->name = std::string(1, who) + std::to_string(++numbered_[who]);
            e->address = addressOf(who, numbered_[who]);
            e->msg.address = &e->address;
            if (turns_.size() >= bound_) {
                udpClientMsg* out = turns_.giveWay(&e->msg);
                EXPECT_NE(out, nullptr);
                if (out != nullptr)
                    dropped_ += markGone(out)[0];
            }
            EXPECT_TRUE(turns_.add(&e->msg));
            entries_.push_back(std::move(e));
        }
    }
    // The main thread takes the next entry in turn: its name.
    std::string take() {
        udpClientMsg* m = turns_.take();
        return m != nullptr ? markGone(m) : std::string();
    }
    // The main thread takes a round of at most max entries: their names,
    // each followed by a space.
    std::string takeRound(size_t max) {
        std::vector<udpClientMsg*> got(max);
        std::string names;
        for (size_t i = 0, n = turns_.takeRound(got.data(), max); i < n; i++)
            names += markGone(got[i]) + " ";
        return names;
    }

    // The entries held, in the order they arrived.
    std::vector<std::string> held() const {
        std::vector<std::string> out;
        for (const auto& e : entries_)
            if (!e->gone)
                out.push_back(e->name);
        return out;
    }
    // The senders of the entries pushed out, in order.
    const std::string& dropped() const { return dropped_; }
    size_t heldBy(char who) const {
        const struct sockaddr_storage a = addressOf(who, 1);
        return turns_.heldBy(dok::senderKeyOf(&a));
    }
    dok::SenderTurns& turns() { return turns_; }

private:
    // The source of a letter's nth datagram: each one from another port of
    // the sender's class.
    static struct sockaddr_storage addressOf(char who, int nth) {
        struct sockaddr_storage a = {};
        struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(&a);
        in->sin_family = AF_INET;
        if (islower((unsigned char)who)) {
            in->sin_port = htons(kDaemonPort);
            who = (char)toupper((unsigned char)who);
        } else if (isdigit((unsigned char)who)) {
            in->sin_port = htons((uint16_t)(600 + nth % 400));
            who = 'A';
        } else {
            in->sin_port = htons((uint16_t)(40000 + nth % 20000));
        }
        in->sin_addr.s_addr = htonl(0x0a000000u | (unsigned char)who);
        return a;
    }

    struct Entry {
        udpClientMsg msg = {};  // first: the entry is found from its message
        struct sockaddr_storage address = {};
        std::string name;
        bool gone = false;
    };
    // Marks an entry taken out: its name.
    static const std::string& markGone(udpClientMsg* m) {
        Entry* e = reinterpret_cast<Entry*>(m);
        e->gone = true;
        return e->name;
    }

    size_t bound_;
    dok::SenderTurns turns_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::map<char, int> numbered_;
    std::string dropped_;
};

TEST(SenderTurns, TheSenderHoldingTheMostPushesOutItsOwnOldest) {
    struct Case {
        const char* what;
        size_t bound;
        const char* arrivals;
        std::vector<std::string> held;
        const char* dropped;
    } cases[] = {
        {"one sender: its oldest go", 4, "AAAAAA", {"A3", "A4", "A5", "A6"}, "AA"},
        {"a flood beside a few: the flood gives way", 4, "AAAABAAB", {"B1", "A5", "A6", "B2"}, "AAAA"},
        {"a long flood keeps the few", 3, "ABCAAAAAAAAAA", {"B1", "C1", "A11"}, "AAAAAAAAAA"},
        {"equal senders: each its own oldest", 4, "ABABABAB", {"A3", "B3", "A4", "B4"}, "ABAB"},
        {"one datagram each: the first come go first", 3, "ABCDE", {"C1", "D1", "E1"}, "AB"},
        {"two floods share the queue evenly", 4, "AAAABBBBBBBB", {"A3", "A4", "B7", "B8"}, "AABBBBBB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedTurns q(c.bound);
        q.arrive(c.arrivals);
        EXPECT_EQ(q.held(), c.held);
        EXPECT_EQ(q.dropped(), c.dropped);
    }
}

TEST(SenderTurns, TheSharesFollowWhatTheMainThreadTakes) {
    SharedTurns q(4);
    q.arrive("AAAB");
    EXPECT_EQ(q.heldBy('A'), 3u);
    q.arrive("B");  // A holds the most: A1 gives way
    EXPECT_EQ(q.heldBy('A'), 2u);
    EXPECT_EQ(q.heldBy('B'), 2u);
    EXPECT_EQ(q.take(), "A2");  // A's turn first
    EXPECT_EQ(q.heldBy('A'), 1u);
    // C1 fills the turns again; C2 finds B holding the most of them.
    q.arrive("CC");
    EXPECT_EQ(q.held(), (std::vector<std::string>{"A3", "B2", "C1", "C2"}));
    EXPECT_EQ(q.dropped(), "AB");
    EXPECT_EQ(q.heldBy('A'), 1u);
    EXPECT_EQ(q.heldBy('B'), 1u);
    EXPECT_EQ(q.heldBy('C'), 2u);
    // Served in turn, each sender's in their order.
    std::string served;
    for (std::string s; !(s = q.take()).empty();)
        served += s + " ";
    EXPECT_EQ(served, "B2 A3 C1 C2 ");
}

// A round taken at once holds at most one entry of each sender waiting, in
// their turns' order; those senders' next turns start behind the senders
// that came while the round was served, as if taken one at a time.
TEST(SenderTurns, ARoundTakenAtOnceKeepsTheTurns) {
    struct Step {
        const char* arrivals;  // before the take
        int max;               // the round's most; 0: a single take()
        const char* taken;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"one of each sender waiting, up to the most asked",
         {{"AAABBC", 10, "A1 B1 C1 "}, {"", 10, "A2 B2 "}, {"", 10, "A3 "}, {"", 10, ""}}},
        {"a round cut at its most goes on where it stopped",
         {{"ABCDE", 2, "A1 B1 "}, {"", 10, "C1 D1 E1 "}}},
        {"a newcomer while a round is served comes before the round's second ones",
         {{"AABB", 10, "A1 B1 "}, {"C", 10, "C1 A2 B2 "}}},
        {"a single take after a round starts the owed turns first",
         {{"AAB", 10, "A1 B1 "}, {"CC", 0, "C1 "}, {"", 0, "A2 "}, {"", 0, "C2 "}}},
        {"a sender of the round that comes again keeps its one turn",
         {{"AB", 10, "A1 B1 "}, {"AAC", 10, "A2 C1 "}, {"", 10, "A3 "}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedTurns q(100);
        for (const Step& step : c.steps) {
            q.arrive(step.arrivals);
            if (step.max == 0) {
                const std::string one = q.take();
                EXPECT_EQ(one.empty() ? one : one + " ", step.taken);
            } else {
                EXPECT_EQ(q.takeRound((size_t)step.max), step.taken);
            }
        }
    }
}

// A user flooding from a host's ordinary ports shares one turn however many
// ports they use, and takes neither the turn of the host's daemon (the
// daemon port) nor root's (privileged ports): those are served in turn
// beside the flood and keep their datagrams when it fills the queue.
TEST(SenderTurns, TheDaemonAndRootKeepTurnsOfTheirOwnBesideAFloodFromTheirAddress) {
    dok::test::ScopedHook<uint16_t> port{dok_port, htons(kDaemonPort)};
    struct Case {
        const char* what;
        size_t bound;
        const char* arrivals;  // 'A' ordinary ports, 'a' the daemon port, '1' privileged ports
        const char* dropped;
        const char* served;
    } cases[] = {
        {"served in turn beside the flood", 100, "AAAAAa1a1", "", "A1 a1 11 A2 a2 12 A3 A4 A5 "},
        {"the flood gives way at the bound", 5, "AAAAAa1a1", "AAAA", "A5 a1 11 a2 12 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedTurns q(c.bound);
        q.arrive(c.arrivals);
        EXPECT_EQ(q.dropped(), c.dropped);
        EXPECT_EQ(q.heldBy('a'), 2u);
        EXPECT_EQ(q.heldBy('1'), 2u);
        std::string served;
        for (std::string s; !(s = q.take()).empty();)
            served += s + " ";
        EXPECT_EQ(served, c.served);
    }
}

// The senders' records never outgrow their table, whatever forged senders
// come: beyond it, senders share a few overflow records, so a flood from
// many addresses competes with itself for turns, and no datagram is lost;
// records left idle serve new senders.
TEST(SenderTurns, SendersBeyondTheTableShareRecordsAndLoseNothing) {
    struct Entry {
        udpClientMsg msg = {};
        struct sockaddr_storage address = {};
        uint32_t sender = 0;
    };
    constexpr uint32_t kBacklog = 1;  // sender 1 holds 5 before each flood
    constexpr uint32_t kForged = 10000;
    dok::SenderTurns turns;
    std::vector<Entry> entries(2 * (kForged + 5));
    size_t made = 0;
    auto arrive = [&](uint32_t sender) {
        Entry& e = entries[made++];
        auto* in = reinterpret_cast<struct sockaddr_in*>(&e.address);
        in->sin_family = AF_INET;
        in->sin_port = htons(40000);
        in->sin_addr.s_addr = htonl(0x0a000000u + sender);
        e.msg.address = &e.address;
        e.sender = sender;
        ASSERT_TRUE(turns.add(&e.msg));
    };
    for (uint32_t wave = 0; wave < 2; wave++) {
        SCOPED_TRACE(wave == 0 ? "new senders" : "other new senders, on idle records");
        for (int i = 0; i < 5; i++)
            arrive(kBacklog);
        for (uint32_t k = 0; k < kForged; k++)
            arrive(100 + wave * kForged + k);
        std::vector<uint32_t> served;
        std::vector<bool> seen(entries.size(), false);
        while (udpClientMsg* m = turns.take()) {
            Entry* e = reinterpret_cast<Entry*>(m);
            EXPECT_FALSE(seen[(size_t)(e - entries.data())]) << "served twice";
            seen[(size_t)(e - entries.data())] = true;
            served.push_back(e->sender);
            if (served.size() == kForged / 2)
                break;  // the backlog's next turns, with half the flood served
        }
        const size_t backlogTurns = (size_t)std::count(served.begin(), served.end(), kBacklog);
        EXPECT_GE(backlogTurns, 2u) << "the flood of addresses competes with itself";
        while (udpClientMsg* m = turns.take()) {
            Entry* e = reinterpret_cast<Entry*>(m);
            EXPECT_FALSE(seen[(size_t)(e - entries.data())]) << "served twice";
            seen[(size_t)(e - entries.data())] = true;
            served.push_back(e->sender);
        }
        EXPECT_EQ(turns.size(), 0u);
        EXPECT_EQ(served.size(), kForged + 5) << "none lost";
    }
}

// A sender marked known is found so by the look for its record: from the
// daemon port, and from the address's other ports, whose records carry the
// mark from their first datagram on; an IPv4-mapped source is its IPv4
// address. The daemon port's record is kept for the mark while new senders
// take every other record, over and over, and is free again once the marks
// are forgotten; a table whose every record is kept takes no more marks,
// and one made anew for another count of senders takes the marks over as
// far as it has room.
TEST(SenderTurns, AKnownSendersRecordSaysSoAndIsKeptForIt) {
    dok::test::ScopedHook<uint16_t> port{dok_port, htons(kDaemonPort)};
    auto from = [](uint32_t address, uint16_t fromPort, bool mapped = false) {
        struct sockaddr_storage ss = {};
        if (mapped) {
            auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(fromPort);
            in6->sin6_addr.s6_addr[10] = in6->sin6_addr.s6_addr[11] = 0xff;
            const uint32_t word = htonl(address);
            memcpy(&in6->sin6_addr.s6_addr[12], &word, sizeof word);
        } else {
            auto* in = reinterpret_cast<struct sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            in->sin_port = htons(fromPort);
            in->sin_addr.s_addr = htonl(address);
        }
        return ss;
    };
    constexpr uint32_t kHost = 0x0a000041;
    const struct sockaddr_storage daemon = from(kHost, kDaemonPort);
    dok::SenderTurns turns;
    ASSERT_TRUE(turns.markKnown(dok::senderAddressOf(&daemon)));
    // Each arrival added at its place and taken out again.
    udpClientMsg entry = {};
    auto arrive = [&](const struct sockaddr_storage& sender) {
        struct sockaddr_storage copy = sender;
        entry.address = &copy;
        const dok::SenderTurns::Place place = turns.placeOf(&copy);
        EXPECT_TRUE(turns.add(&entry, place));
        EXPECT_EQ(turns.take(), &entry);
        return place;
    };
    const struct Case {
        const char* what;
        struct sockaddr_storage sender;
        bool known;
    } cases[] = {
        {"the daemon port", daemon, true},
        {"a privileged port", from(kHost, 700), true},
        {"an ordinary port", from(kHost, 40001), true},
        {"an ordinary port again, by its own record", from(kHost, 40002), true},
        {"the IPv4-mapped form", from(kHost, 40003, true), true},
        {"another address", from(kHost + 1, kDaemonPort), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(arrive(c.sender).known, c.known) << c.what;
    EXPECT_TRUE(turns.placeOf(&cases[2].sender).known) << "the ordinary port's record marked";

    // New senders through a table of 4,096 records, three times over.
    auto flood = [&](uint32_t first) {
        for (uint32_t k = 0; k < 3 * 4096; k++)
            arrive(from(0x0b000000u + first + k, 40000));
    };
    flood(0);
    const dok::SenderTurns::Place kept = turns.placeOf(&daemon);
    EXPECT_TRUE(kept.known);
    EXPECT_NE(kept.record, 0u) << "the marked record was given to a new sender";
    EXPECT_TRUE(turns.knows(dok::senderAddressOf(&daemon)));

    turns.forgetKnown();
    EXPECT_FALSE(turns.knows(dok::senderAddressOf(&daemon)));
    EXPECT_FALSE(turns.placeOf(&cases[1].sender).known);
    flood(3 * 4096);
    EXPECT_EQ(turns.placeOf(&daemon).record, 0u) << "a record no longer marked is kept";

    // Every record marked: no record is left for one more.
    for (uint32_t k = 0; k < 4096; k++) {
        const struct sockaddr_storage host = from(0x0c000000u + k, kDaemonPort);
        ASSERT_TRUE(turns.markKnown(dok::senderAddressOf(&host))) << k;
    }
    const struct sockaddr_storage more = from(0x0d000000u, kDaemonPort);
    EXPECT_FALSE(turns.markKnown(dok::senderAddressOf(&more)));

    EXPECT_TRUE(turns.keepSenders(8192).empty());
    const struct sockaddr_storage firstMarked = from(0x0c000000u, kDaemonPort);
    EXPECT_TRUE(turns.knows(dok::senderAddressOf(&firstMarked)));
    EXPECT_TRUE(turns.markKnown(dok::senderAddressOf(&more)));
    EXPECT_EQ(turns.keepSenders(4096).size(), 1u) << "4,097 marks for 4,096 records";
}

}  // namespace
