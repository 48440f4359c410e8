// The senders' shares of a full datagram queue: which datagram a new one
// pushes out, over a queue of entries as the listener makes them, arrival by
// arrival.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/runtime/sender_shares.h"
#include "daemon/runtime/udp_listener.h"

namespace {

// A queue of at most bound entries shared by senders named by one letter
// (sender 'A' at 10.0.0.65, ...), each entry carrying its sender and number
// ("A1", "A2", ...): what arrives at the full queue pushes out what the
// shares choose, as the listener's queue does.
class SharedQueue {
public:
    explicit SharedQueue(int bound) : bound_(bound), queue_(listCreate("shared")) {}
    ~SharedQueue() {
        while (listEntry_t* e = listGetFrontEntry(queue_))
            listRemoveEntry(queue_, e);
        listDestroy(queue_, nullptr);
    }

    void arrive(const std::string& senders) {
        for (char who : senders) {
            auto e = std::make_unique<Entry>();
            e->name = std::string(1, who) + std::to_string(++numbered_[who]);
            struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(&e->address);
            in->sin_family = AF_INET;
            in->sin_port = htons((uint16_t)(1000 + numbered_[who]));  // one sender, many ports
            in->sin_addr.s_addr = htonl(0x0a000000u | (unsigned char)who);
            e->msg.address = &e->address;
            if (queue_->numEnts >= bound_) {
                udpClientMsg* out = shares_.pushOutFor(queue_, &e->msg);
                EXPECT_NE(out, nullptr);
                if (out != nullptr) {
                    listRemoveEntry(queue_, &out->links);
                    dropped_ += nameOf(out)[0];
                }
            }
            listInsertEntryAtBack(queue_, &e->msg.links);
            shares_.appended(&e->msg);
            entries_.push_back(std::move(e));
        }
    }
    // The main thread takes the front entry.
    void takeFront() {
        listEntry_t* e = listGetFrontEntry(queue_);
        ASSERT_NE(e, nullptr);
        listRemoveEntry(queue_, e);
        shares_.forget();
    }

    std::vector<std::string> held() const {
        std::vector<std::string> out;
        for (listEntry_t* e = listGetFrontEntry(queue_); e != nullptr;
             e = e->forw == (listEntry_t*)queue_ ? nullptr : e->forw)
            out.push_back(nameOf(reinterpret_cast<udpClientMsg*>(e)));
        return out;
    }
    // The senders of the entries pushed out, in order.
    const std::string& dropped() const { return dropped_; }
    size_t heldBy(char who) const {
        struct sockaddr_storage a = {};
        reinterpret_cast<struct sockaddr_in*>(&a)->sin_family = AF_INET;
        reinterpret_cast<struct sockaddr_in*>(&a)->sin_addr.s_addr = htonl(0x0a000000u | (unsigned char)who);
        return shares_.heldBy(dok::senderAddressOf(&a));
    }

private:
    struct Entry {
        udpClientMsg msg = {};  // first: the queue's links are the entry's
        struct sockaddr_storage address = {};
        std::string name;
    };
    static const std::string& nameOf(const udpClientMsg* m) { return reinterpret_cast<const Entry*>(m)->name; }

    int bound_;
    list_t* queue_;
    dok::SenderShares shares_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::map<char, int> numbered_;
    std::string dropped_;
};

TEST(SenderShares, TheSenderHoldingTheMostPushesOutItsOwnOldest) {
    struct Case {
        const char* what;
        int bound;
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
        SharedQueue q(c.bound);
        q.arrive(c.arrivals);
        EXPECT_EQ(q.held(), c.held);
        EXPECT_EQ(q.dropped(), c.dropped);
    }
}

TEST(SenderShares, SharesAreTakenAnewAfterAnEntryLeavesTheQueue) {
    SharedQueue q(4);
    q.arrive("AAAB");
    EXPECT_EQ(q.heldBy('A'), 0u) << "known only once the queue is full";
    q.arrive("B");
    EXPECT_EQ(q.heldBy('A'), 2u);
    EXPECT_EQ(q.heldBy('B'), 2u);
    q.takeFront();  // A2 leaves: the shares are forgotten
    EXPECT_EQ(q.heldBy('A'), 0u);
    // C1 fills the queue again; C2 finds B holding the most of it.
    q.arrive("CC");
    EXPECT_EQ(q.held(), (std::vector<std::string>{"A3", "B2", "C1", "C2"}));
    EXPECT_EQ(q.dropped(), "AB");
    EXPECT_EQ(q.heldBy('A'), 1u);
    EXPECT_EQ(q.heldBy('B'), 1u);
    EXPECT_EQ(q.heldBy('C'), 2u);
}

}  // namespace
