// The datagrams waiting for the main loop, shared between their senders:
// which datagram a new one pushes out at the bound, arrival by arrival, over
// entries as the listener makes them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/runtime/sender_shares.h"
#include "daemon/runtime/udp_listener.h"

namespace {

// Turns of at most bound entries shared by senders named by one letter
// (sender 'A' at 10.0.0.65, ...), each entry carrying its sender and number
// ("A1", "A2", ...): what arrives at the bound pushes out what giveWay
// chooses, as the listener does.
class SharedTurns {
public:
    explicit SharedTurns(size_t bound) : bound_(bound) {}

    void arrive(const std::string& senders) {
        for (char who : senders) {
            auto e = std::make_unique<Entry>();
            e->name = std::string(1, who) + std::to_string(++numbered_[who]);
            struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(&e->address);
            in->sin_family = AF_INET;
            in->sin_port = htons((uint16_t)(1000 + numbered_[who]));  // one sender, many ports
            in->sin_addr.s_addr = htonl(0x0a000000u | (unsigned char)who);
            e->msg.address = &e->address;
            if (turns_.size() >= bound_) {
                udpClientMsg* out = turns_.giveWay(&e->msg);
                EXPECT_NE(out, nullptr);
                if (out != nullptr)
                    dropped_ += markGone(out)[0];
            }
            turns_.add(&e->msg);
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
        struct sockaddr_storage a = {};
        reinterpret_cast<struct sockaddr_in*>(&a)->sin_family = AF_INET;
        reinterpret_cast<struct sockaddr_in*>(&a)->sin_addr.s_addr = htonl(0x0a000000u | (unsigned char)who);
        return turns_.heldBy(dok::senderAddressOf(&a));
    }

private:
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

}  // namespace
