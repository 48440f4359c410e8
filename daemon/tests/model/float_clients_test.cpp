// Tests of floating clients: admission by pool size and address range,
// expiry at local midnight (on a settable clock and a fixed time zone),
// removal, conversion into a dynamic server and the pool's counts.
#include <optional>

#include "tests/support/env_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/local_time.h"
#include "daemon/tests/host_fixture.h"

namespace daemontest {
namespace {

// A name-service entry of the test's own: a canonical name and addresses.
class Chain {
public:
    // Builds the linked records by hand. They point into this object's own members, so the chain
    // must stay alive and in place while the result of get() is in use.
    Chain(const std::string& name, const std::vector<std::string>& addrs) : name_(name) {
        // Reserved up front because the records keep pointers to the elements; a reallocation
        // during push_back would leave the earlier ai_addr pointers dangling.
        addrs_.reserve(addrs.size());
        // At least one record exists even without addresses, so the canonical name has a place and
        // get() has an element to point to. That lone record keeps a null ai_addr.
        records_.resize(addrs.empty() ? 1 : addrs.size());
        for (size_t i = 0; i < addrs.size(); i++) {
            addrs_.push_back(nstest::addrOf(addrs[i]));
            addrinfo& r = records_[i];
            r.ai_family = addrs_[i].ss_family;
            r.ai_addrlen = (socklen_t)sockaddr_size(&addrs_[i]);
            r.ai_addr = reinterpret_cast<sockaddr*>(&addrs_[i]);
            // With two addresses, record 0 links to record 1 and record 1 ends the list with null.
            r.ai_next = i + 1 < addrs.size() ? &records_[i + 1] : nullptr;
        }
        records_[0].ai_canonname = name_.data();
    }
    const addrinfo* get() const { return &records_[0]; }

private:
    std::string name_;
    std::vector<sockaddr_storage> addrs_;
    std::vector<addrinfo> records_;
};

// Runs the pool on a clock the tests set and in one fixed time zone, so that the expected
// midnights are the same on whatever machine runs them.
class FloatClients : public HostModel {
protected:
    // A fixed time zone with summer time, written out so that no zone files
    // are needed.
    void SetUp() override {
        // The zone is in place before the model is set up. tzset is needed after the change
        // because the C library keeps the zone it has already read.
        env_.emplace();
        env_->set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
        tzset();
        HostModel::SetUp();
    }
    void TearDown() override {
        HostModel::TearDown();
        // The guard goes first and tzset second, so the library rereads TZ as the guard leaves it
        // and not the zone of this test.
        env_.reset();
        tzset();
    }

    // Admits a client and records its first contact, since admission alone leaves floatExpire at
    // 0. The chain ends with this call, so what the tests look at later must be held by the node
    // itself. Returns null when the client is refused.
    hostNode* admit(const std::string& name, const std::string& address) {
        Chain c(name, {address});
        hostNode* n = checkNewFloatClient(c.get());
        if (n != nullptr)
            updateFloatClientExpire(n);
        return n;
    }
    // Counts the nodes in the list and not the pool's own counter, so the two can be checked
    // against each other.
    int clientCount() const { return (int)names(local_->clients).size(); }

    std::optional<dok::test::EnvGuard> env_;
    // The start is noon UTC, 13:00 in the test's zone, on the day before the change to summer
    // time. A client admitted now therefore has eleven hours left.
    dok::test::FakeClock clock_{1711800000};
};

TEST_F(FloatClients, NoneAreAdmittedWhileDisabled) {
    // A negative maximum reads back as 0 and admits nobody, just like 0 itself.
    for (int max : {0, -3}) {
        setFloatClientMax(max);
        EXPECT_EQ(getFloatClientMax(), 0);
        EXPECT_EQ(admit("fc1", "198.18.4.1"), nullptr);
    }
    EXPECT_EQ(local_->clients, nullptr);
    EXPECT_EQ(numHostNodes, 0);
}

TEST_F(FloatClients, AnAdmittedClientTakesItsPlace) {
    setFloatClientMax(2);
    Chain c("fc1", {"198.18.4.1", "198.18.4.11"});
    // Called directly and not through admit, so that the node is seen before any contact has set
    // its expiry.
    hostNode* n = checkNewFloatClient(c.get());
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->name, "fc1");
    EXPECT_EQ(n->floatClient, 1);
    EXPECT_EQ(n->floatExpire, 0);
    // Floating clients get no host number of their own; this -1 is what makes them share one
    // host-number key.
    EXPECT_EQ(n->hostNo, -1);
    EXPECT_EQ(n->inactivityCount, -1);
    // Type and model are marked for detection, and their numbers stay 0 until then.
    EXPECT_EQ(n->flags, HFLAG_DETECT_TYPE | HFLAG_DETECT_MODEL);
    EXPECT_EQ(n->typeNo, 0);
    EXPECT_EQ(n->modelNo, 0);
    EXPECT_STREQ(n->windows, "-");
    EXPECT_EQ(n->numAddrs, 2);
    // The second address is a key as well, so the client is found whichever of its addresses it
    // sends from.
    EXPECT_EQ(byAddrKey(local_, "198.18.4.11"), n);
    EXPECT_EQ(byKey(local_->clientTable, "fc1"), n);
    EXPECT_EQ(floatClientPool.assigned, 1);
    EXPECT_EQ(numHostNodes, 1);
    // The sender's address carries a port, here 4000, which must not keep the lookup from
    // matching.
    struct sockaddr_storage from = nstest::addrOf("198.18.4.11", 4000);
    EXPECT_EQ(findHostbyAddr(&from, "test"), n) << "the sender is known from now on";
}

TEST_F(FloatClients, ThePoolIsBoundedAndSlotsComeBack) {
    setFloatClientMax(2);
    hostNode* first = admit("fc1", "198.18.4.1");
    ASSERT_NE(admit("fc2", "198.18.4.2"), nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(admit("fc3", "198.18.4.3"), nullptr) << "the pool is full";

    // fc1 expires: its slot goes to fc3.
    first->floatExpire = dok::test::FakeClock::seconds() - 1;
    // The sweep removes fc1, whose time ended a second ago, and gives its slot back; fc2 still has
    // its midnight ahead and stays.
    maintFloatClients();
    EXPECT_EQ(names(local_->clients), std::vector<std::string>{"fc2"});
    EXPECT_EQ(floatClientPool.assigned, 1);
    EXPECT_EQ(numHostNodes, 1);
    ASSERT_NE(admit("fc3", "198.18.4.3"), nullptr);
    EXPECT_EQ(admit("fc4", "198.18.4.4"), nullptr);

    // fc2 joins as a dynamic server: converted, and its slot goes to fc4.
    nstest::dns().add("fc2", {"198.18.4.2"});
    Entry e;
    e.name = "fc2";
    e.server = HENTRY_DYNAMIC_SERVER;
    // Adding a server under the name of a floating client takes that client out of the client
    // list. The count falls from 2, for fc2 and fc3, to 1, which leaves room for fc4.
    hostNode* converted = add(e);
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(converted->floatClient, 0);
    EXPECT_EQ(local_->servers, converted);
    EXPECT_EQ(byAddrKey(local_, "198.18.4.2"), converted);
    EXPECT_EQ(names(local_->clients), std::vector<std::string>{"fc3"});
    EXPECT_EQ(floatClientPool.assigned, 1);
    EXPECT_NE(admit("fc4", "198.18.4.4"), nullptr);
    // The converted server fc2 and the clients fc3 and fc4.
    EXPECT_EQ(numHostNodes, 3);

    // More give-backs than admissions never open room beyond the maximum.
    floatClientPool.assigned = 0;
    // At zero the give-back is refused with -1. A count of -1 would let three clients into a pool
    // of two.
    EXPECT_EQ(dok::returnFloatClientSlot(), -1);
    EXPECT_EQ(floatClientPool.assigned, 0);
}

TEST_F(FloatClients, AClientLivesUntilTheMidnightAfterItsLastContact) {
    using dok::test::localTime;
    setFloatClientMax(1);
    // One minute before midnight, so the first expiry is only 60 seconds away.
    dok::test::FakeClock::set(localTime(2024, 3, 29, 23, 59, 0));
    hostNode* n = admit("fc1", "198.18.4.1");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->floatExpire, localTime(2024, 3, 30, 0, 0, 0));

    // A contact at 00:01 moves the expiry to the next midnight.
    dok::test::FakeClock::set(localTime(2024, 3, 30, 0, 1, 0));
    // The old expiry passed a minute ago, but no sweep has run since. The client is still listed
    // and the contact renews it.
    updateFloatClientExpire(n);
    EXPECT_EQ(n->floatExpire, localTime(2024, 3, 31, 0, 0, 0));
    maintFloatClients();
    EXPECT_EQ(clientCount(), 1);

    // Across the change to summer time the day has 23 hours; midnight stays midnight.
    dok::test::FakeClock::set(localTime(2024, 3, 31, 0, 30, 0));
    updateFloatClientExpire(n);
    EXPECT_EQ(n->floatExpire, localTime(2024, 4, 1, 0, 0, 0));
    // Adding a fixed 24 hours to the start of this day would give 01:00 on the next one; the
    // expiry has to come from the local calendar.
    EXPECT_EQ(n->floatExpire - localTime(2024, 3, 31, 0, 0, 0), 23 * 3600);

    // Exactly at the expiry the client is kept, and one second later it goes: the sweep compares
    // strictly.
    dok::test::FakeClock::set(localTime(2024, 4, 1, 0, 0, 0));
    maintFloatClients();
    EXPECT_EQ(clientCount(), 1) << "not before its time is up";
    dok::test::FakeClock::set(localTime(2024, 4, 1, 0, 0, 1));
    maintFloatClients();
    EXPECT_EQ(clientCount(), 0);
    EXPECT_EQ(floatClientPool.assigned, 0);
    EXPECT_EQ(numHostNodes, 0);
}

TEST_F(FloatClients, AddressRanges) {
    // Larger than the number of cases, so a refusal comes from the range and not from a full pool.
    setFloatClientMax(10);
    struct Case {
        const char* range;
        const char* address;
        bool admitted;
    };
    const Case cases[] = {
        {nullptr, "198.18.4.1", true},
        {"198.18.4.*", "198.18.4.2", true},
        {"198.18.4.*", "198.18.5.2", false},
        {"2001:db8::*", "2001:db8::5", true},
        {"2001:db8::*", "198.18.4.3", false},            // an IPv6-only range refuses IPv4 hosts
        {"2001:db8::*", "::ffff:198.18.4.4", false},     // a mapped sender is tested as IPv4
        {"198.18.4.*", "::ffff:198.18.4.5", true},
        {"198.18.4.* 2001:db8::*", "2001:db8::6", true},
        {"", "198.18.4.7", false},                       // a range that could not be stored
    };
    int k = 0;
    for (const Case& c : cases) {
        setFloatClientAddrRange(c.range);
        // Clients admitted by earlier cases stay in the cluster, so each case uses a new name; a
        // repeated one would be refused as already defined.
        std::string name = "fc" + std::to_string(++k);
        EXPECT_EQ(admit(name, c.address) != nullptr, c.admitted) << (c.range ? c.range : "null") << " " << c.address;
    }
}

TEST_F(FloatClients, RefusalsAndTheirMessages) {
    setFloatClientMax(5);
    // One server and one static client, since a name in either list must bar a floating client.
    server("hosta", "198.18.0.1");
    server("hostc", "198.18.0.3", HENTRY_CLIENT);
    LevelLog log;
    EXPECT_EQ(admit("hosta", "198.18.0.1"), nullptr);
    EXPECT_TRUE(log.has("addFloatClientHost(): <hosta> already defined in this cluster")) << log.all();
    // The upper-case spelling is refused too, and the message repeats the name as it was given.
    EXPECT_EQ(admit("HOSTC", "198.18.0.3"), nullptr);
    EXPECT_TRUE(log.has("addFloatClientHost(): <HOSTC> already defined in this cluster"));
    EXPECT_TRUE(log.has("checkNewFloatClient(): addFloatClientHost() failed."));
    // A refused host must not use up a slot.
    EXPECT_EQ(floatClientPool.assigned, 0);

    // This entry has a name but a null address; the null entry below is turned away in the same
    // manner.
    Chain noAddress("fc9", {});
    EXPECT_EQ(checkNewFloatClient(noAddress.get()), nullptr);
    EXPECT_EQ(checkNewFloatClient(nullptr), nullptr);
    EXPECT_TRUE(log.has("checkNewFloatClient(): Cannot get address from host entry"));
    EXPECT_EQ(addFloatClientHost(nullptr), nullptr);
    EXPECT_TRUE(log.has("addFloatClientHost(): Invalid hostAddr. Ignoring host."));

    EXPECT_EQ(removeFloatClientHost(nullptr), -1);
    EXPECT_TRUE(log.has("removeFloatClientHost(): hostNode is invalid"));
    // A node that was never linked into the client list. Removal fails and leaves it untouched, so
    // the test still owns it and frees it.
    hostNode* stray = initHostNode();
    stray->name = strdup("stray");
    EXPECT_EQ(removeFloatClientHost(stray), -1);
    EXPECT_TRUE(log.has("removeFloatClientHost(): host <stray> not found in client list"));
    freeHostNodes(stray, 0);
    EXPECT_EQ(numHostNodes, 2);
}

TEST_F(FloatClients, RemovalKeepsTheListAndOtherKeys) {
    setFloatClientMax(5);
    // A static client at the head of the list, which has to outlast both the removals and the
    // final drop.
    hostNode* c = server("static", "198.18.0.3", HENTRY_CLIENT);
    hostNode* a = admit("fc1", "198.18.4.1");
    hostNode* b = admit("fc2", "198.18.4.2");
    ASSERT_NE(b, nullptr);
    // Floating clients share the host-number key "_ID_=-1": it names the newest.
    EXPECT_EQ(byKey(local_->clientTable, "_ID_=-1"), b);
    // The older client goes while the shared key names the newer one, so removal may delete a key
    // only if it points to the node being removed.
    ASSERT_EQ(removeFloatClientHost(a), 0);
    EXPECT_EQ(byKey(local_->clientTable, "_ID_=-1"), b) << "the other client's key stays";
    EXPECT_EQ(names(local_->clients), (std::vector<std::string>{"static", "fc2"}));
    ASSERT_EQ(removeFloatClientHost(b), 0);
    // With the last node gone the tail must step back to the static client; otherwise the next
    // client would be appended to a removed node.
    EXPECT_EQ(local_->clientsTail, c);
    EXPECT_EQ(c->next, nullptr);
    EXPECT_EQ(byAddrKey(local_, "198.18.4.2"), nullptr);

    // Giving up the master role drops every floating client.
    admit("fc3", "198.18.4.3");
    admit("fc4", "198.18.4.4");
    // Four admissions were counted, fc1 to fc4, although two of those clients are already gone.
    EXPECT_EQ(floatClientPool.assigned, 4) << "removals by hand give no slot back";
    dok::dropFloatClients();
    EXPECT_EQ(names(local_->clients), std::vector<std::string>{"static"});
    // The drop gives back one slot for each of the two clients it removes, 4 - 2 = 2.
    EXPECT_EQ(floatClientPool.assigned, 2);
}

}  // namespace
}  // namespace daemontest
