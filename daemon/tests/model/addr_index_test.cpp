// Tests of the binary address index and of its copy of the local cluster's
// address table: the same answers as the string table through every change
// the host table makes, and through a change made behind its back.
#include <map>
#include <random>

#include "daemon/model/addr_index.h"
#include "daemon/tests/host_fixture.h"

namespace daemontest {
namespace {

hostNode* fakeNode(uintptr_t n) {
    return reinterpret_cast<hostNode*>(n * 16);
}

// Random puts and removals over few distinct keys and a small table, so that
// runs collide, wrap around the end and are shifted back by removals; every
// answer is checked against a map.
TEST(AddrIndex, AgreesWithAMapThroughCollisionsAndRemovals) {
    dok::AddrIndex index;
    std::map<std::pair<uint32_t, uint32_t>, hostNode*> model;
    std::mt19937 rng(7);
    auto keyOf = [](uint32_t v, uint32_t words) {
        dok::AddrKey k;
        k.w[0] = v;
        k.w[3] = words == 4 ? v * 3 : 0;
        k.words = words;
        return k;
    };
    for (int step = 0; step < 20000; step++) {
        const uint32_t v = rng() % 300;
        const uint32_t words = rng() % 4 == 0 ? 4 : 1;
        const dok::AddrKey k = keyOf(v, words);
        const auto mk = std::make_pair(v, words);
        const uint32_t op = rng() % 3;
        if (op == 0) {
            hostNode* node = fakeNode(1 + rng() % 50);
            ASSERT_TRUE(index.put(k, node));
            model[mk] = node;
        } else {
            // Only the node the key names takes it away.
            hostNode* node = op == 1 && model.count(mk) ? model[mk] : fakeNode(1 + rng() % 50);
            index.remove(k, node);
            if (model.count(mk) && model[mk] == node)
                model.erase(mk);
        }
        if (step % 97 == 0) {
            for (uint32_t probe = 0; probe < 300; probe++)
                for (uint32_t w : {1u, 4u}) {
                    auto it = model.find({probe, w});
                    ASSERT_EQ(index.find(keyOf(probe, w)), it == model.end() ? nullptr : it->second)
                        << "step " << step << " key " << probe << "/" << w;
                }
            ASSERT_EQ(index.size(), model.size());
        }
    }
}

TEST(AddrIndex, TextKeysAreReadBackAsTheAddressesTheyCameFrom) {
    for (const char* a : {"198.18.0.1", "::ffff:198.18.0.1", "2001:db8::7", "0.0.0.0"}) {
        struct sockaddr_storage ss = nstest::addrOf(a);
        dok::AddrKey fromAddr, fromText;
        ASSERT_TRUE(dok::addrKeyOf(&ss, &fromAddr)) << a;
        EXPECT_TRUE(dok::addrKeyOfText(getHostAddrKey(&ss), &fromText)) << getHostAddrKey(&ss);
        EXPECT_TRUE(fromAddr == fromText) << a;
    }
    struct sockaddr_storage v4 = nstest::addrOf("198.18.0.1"), mapped = nstest::addrOf("::ffff:198.18.0.1");
    dok::AddrKey k4, km;
    dok::addrKeyOf(&v4, &k4);
    dok::addrKeyOf(&mapped, &km);
    EXPECT_TRUE(k4 == km) << "a mapped address is its IPv4 address";
    dok::AddrKey k;
    for (const char* text : {"", "_ADDR_=", "_ADDR_=1 2", "_ADDR_=1 2 3 4 5", "_ADDR_=x", "_ADDR_=1 ", "_ADDR_=-1",
                             "_ADDR_=4294967296", "_ID_=3", "_ADDR_=01"})
        EXPECT_FALSE(dok::addrKeyOfText(text, &k)) << text;
}

class AddrTableCopy : public HostModel {
protected:
    // The copy and the string table give the same node for each address.
    void agree(const char* what, const std::vector<std::string>& addresses) {
        for (const std::string& a : addresses) {
            struct sockaddr_storage ss = nstest::addrOf(a);
            EXPECT_EQ(dok::nodeByAddrKey(&local_->addrTable, &ss), byAddrKey(local_, a)) << what << ": " << a;
        }
    }
};

TEST_F(AddrTableCopy, AnswersAsTheTableThroughEveryChange) {
    const std::vector<std::string> all = {"198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.9", "198.18.0.10",
                                          "2001:db8::1"};
    hostNode* a = server("hosta", "198.18.0.1");
    hostNode* b = server("hostb", "198.18.0.2");
    agree("two servers", all);
    EXPECT_EQ(dok::nodeByAddrKey(&local_->addrTable, &a->addrs[0]), a);

    hostNode* c = server("hostc", "198.18.0.3", HENTRY_CLIENT);
    agree("a client added", all);
    struct sockaddr_storage more = nstest::addrOf("198.18.0.9");
    ASSERT_EQ(addHostIPAddr(a, &more), 0);
    agree("an address learned", all);
    struct sockaddr_storage v6 = nstest::addrOf("2001:db8::1");
    ASSERT_EQ(addHostIPAddr(c, &v6), 0);
    agree("an IPv6 address learned", all);
    // The key of a taken address goes to the node that takes it.
    ASSERT_EQ(addHostIPAddr(b, &more), 0);
    agree("an address taken over", all);
    EXPECT_EQ(byAddrKey(local_, "198.18.0.9"), b);

    nstest::dns().add("hostb-new", {"198.18.0.10"});
    dok::UniqueAddrinfo moved(ns_getAddrinfoByName_("hostb-new"));
    ASSERT_NE(moved, nullptr);
    ASSERT_EQ(saveHostIPAddr(b, moved.get()), 0);
    agree("addresses replaced", all);

    removeHost(local_, a);
    freeHostNodes(a, 0);
    agree("a server removed", all);

    // Behind the host table's back: the copy notices the count changed.
    hEnt* ent = h_getEnt_(&local_->addrTable, getHostAddrKey(&c->addrs[0]));
    ASSERT_NE(ent, nullptr);
    h_rmEnt_(&local_->addrTable, ent);
    agree("an entry removed by hand", all);
    int isNew = 0;
    h_addEnt_(&local_->addrTable, "_ID_=odd", &isNew)->hData = c;
    agree("a key that is no address", all);

    dok::freeClusterHosts(local_);
    dok::initClusterTables(local_);
    agree("the hosts freed", all);
}

}  // namespace
}  // namespace daemontest
