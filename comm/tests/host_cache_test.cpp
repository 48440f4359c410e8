// Tests of the older IPv4 host cache: the host network filter, the hosts
// file and its hash cache, eviction, reloads, DHCP records, its resolver
// child and the host-and-port helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/daemon_util.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/params.h"
#include "comm/names/host_cache.h"
#include "conf/env_file.h"
#include "conf/mode.h"
#include "ns_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_hook.h"

namespace {

using namespace nstest;
using Strings = std::vector<std::string>;

// Runs host searches against scripted name servers, a written hosts file and a fake clock, then
// checks the addresses, the error number, the log and the number of look-ups sent. The cache, the
// filter and the configuration rows are process-wide, so the fixture clears them before and after
// each test. A test scripts its sources first and then searches; where a new hosts file or row
// must take effect, it drops the cache state as well. A null host entry becomes an empty address
// list here, so a failed search shows up as a mismatch and not as a crash.
Strings addrsOf(const struct hostent* he) {
    Strings out;
    for (char** a = he != nullptr ? he->h_addr_list : nullptr; a != nullptr && *a != nullptr; a++) {
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, *a, buf, sizeof buf);
        out.emplace_back(buf);
    }
    return out;
}

class HostCache : public NsTest {
protected:
    // The base set-up runs first because confDir_ is used below. The rows are all emptied before
    // the directory row is filled, so no value from outside the test stays in force.
    void SetUp() override {
        NsTest::SetUp();
        dok::hostCacheResetState();
        dok::setQalHostNetFilter(nullptr);
        oldInit_ = confInitDone;
        confInitDone = 1;  // the rows below are the whole configuration
        for (int row : {GP_QAL_CONFDIR, GP_NUV_HOST_CACHE_DISABLE, GP_QAL_DHCP_ENV})
            setRow(row, nullptr);
        setRow(GP_QAL_CONFDIR, confDir_.c_str());
        oldNuv_ = nuvEnabled;
        nuvEnabled = 0;
        log_.emplace(LC_TRACE | LC_COMM);
    }
    // Undoes SetUp with the base class last. The environment variable is removed here too, because
    // a test that stops at a failed ASSERT never reaches its own unsetenv.
    void TearDown() override {
        log_.reset();
        dok::hostCacheResetState();
        dok::setQalHostNetFilter(nullptr);
        for (int row : {GP_QAL_CONFDIR, GP_NUV_HOST_CACHE_DISABLE, GP_QAL_DHCP_ENV})
            setRow(row, nullptr);
        confInitDone = oldInit_;
        nuvEnabled = oldNuv_;
        unsetenv("VIRTUAL_HOSTNAME");
        NsTest::TearDown();
    }
    // A row owns its value on the heap: the old one is freed and the new one duplicated, so the
    // caller's string may go away. Null empties the row, and freeing an already empty row does
    // nothing.
    static void setRow(int row, const char* value) {
        free(genParams_[row].value);
        genParams_[row].value = value != nullptr ? strdup(value) : nullptr;
    }
    // The capture exists only between SetUp and TearDown, so this may be called from a test body
    // but not outside that span.
    bool logHas(const std::string& text) const { return log_->contains(text); }

    int oldInit_ = 0;
    int oldNuv_ = 0;
    std::optional<dok::test::LogCapture> log_;
};

TEST_F(HostCache, TheFilterChoosesTheAddressOfAResolvedHost) {
    dok::setQalHostNetFilter("10.2.0.* 10.1.0.*");
    dns().add("multi", {"10.1.0.4", "10.2.0.4"});
    dns().add("outside", {"192.0.2.5"});
    struct hostent* he = Gethostbyname_("multi");
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(addrsOf(he), Strings{"10.2.0.4"});
    EXPECT_TRUE(logHas("set IP address 10.2.0.4 for host multi to match QAL_HOST_NET_FILTER"));

    // Known to the resolver, but none of its addresses passes the filter.
    EXPECT_EQ(Gethostbyname_("outside"), nullptr);
    EXPECT_EQ(kxerrno, KXE_BAD_HOST);
    EXPECT_TRUE(logHas("host outside does not contain an IP to match QAL_HOST_NET_FILTER"));

    struct Case {
        const char* addr;
        int order;
    } cases[] = {{"10.2.0.9", 0}, {"10.1.0.77", 1}, {"192.0.2.1", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(matchAddrWithQalHostNetFilter(c.addr), c.order) << c.addr;
    // Without a filter every address ranks equal, so the one refused with -1 above now gives 0.
    dok::setQalHostNetFilter(nullptr);
    EXPECT_EQ(matchAddrWithQalHostNetFilter("192.0.2.1"), 0);
}

// The two hostf lines merge into one record, which the alias hostf-a also reaches although only
// the first line carries it. For the range line the official name depends on the name asked: node2
// is its own, while rackb gets node1, the first member of the line.
TEST_F(HostCache, TheHostsFileWithItsHashCacheAndTheFilter) {
    writeHosts("10.1.0.4 hostf hostf-a # first line\n"
               "10.2.0.4 hostf\n"
               "192.0.2.9 hostg\n"
               "10.1.0.9 node[1-3] rack[a-b]\n");
    dok::setQalHostNetFilter("10.2.0.* 10.1.0.*");
    struct Case {
        const char* name;
        Strings addrs;
        const char* official;
    } cases[] = {
        {"hostf", {"10.2.0.4", "10.1.0.4"}, "hostf"},  // the hash cache: ordered by the filter
        {"hostf-a", {"10.2.0.4", "10.1.0.4"}, "hostf"},
        {"node2", {"10.1.0.9"}, "node2"},  // a range: from the file itself
        {"rackb", {"10.1.0.9"}, "node1"},
    };
    for (const Case& c : cases) {
        struct hostent* he = Gethostbyname_(c.name);
        ASSERT_NE(he, nullptr) << c.name;
        EXPECT_EQ(addrsOf(he), c.addrs) << c.name;
        EXPECT_STREQ(he->h_name, c.official) << c.name;
    }
    EXPECT_EQ(Gethostbyname_("hostg"), nullptr);  // outside the filter
    // The hosts file answered, so the resolver was not asked for hostf.
    EXPECT_EQ(dns().forwardCalls["hostf"], 0);

    // Without the hash cache the file's best line alone answers.
    dok::hostCacheResetState();
    // The state was dropped just before, so the records built with the hash cache on cannot answer
    // the searches below.
    setRow(GP_NUV_HOST_CACHE_DISABLE, "y");
    struct hostent* he = my_gethostbyname("hostf");
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(addrsOf(he), Strings{"10.2.0.4"});
    EXPECT_EQ(getHashCacheEnt("hostf"), nullptr);
    EXPECT_EQ(my_gethostbyname("nobody"), nullptr);
    EXPECT_TRUE(logHas("host <nobody> not in hostfile"));
}

TEST_F(HostCache, ARangeWithTooManyMembersSkipsItsLine) {
    for (const char* range : {"n[1-200000]", "n[1-100000000]"}) {
        writeHosts("10.1.0.4 hostf\n10.1.0.9 " + std::string(range) + " big\n10.1.0.5 hostg\n");
        // Null leaves the hash cache on and y makes the file itself be searched; both ways must
        // agree. The cast gives the list a single element type, which nullptr beside a string
        // literal would not.
        for (const char* disable : {(const char*)nullptr, "y"}) {
            std::string what = std::string(range) + (disable != nullptr ? " searched" : " hashed");
            // Without this, records from the previous round could answer in place of the hosts
            // file just written.
            dok::hostCacheResetState();
            setRow(GP_NUV_HOST_CACHE_DISABLE, disable);
            EXPECT_EQ(addrsOf(Gethostbyname_("hostf")), Strings{"10.1.0.4"}) << what;
            EXPECT_EQ(addrsOf(Gethostbyname_("hostg")), Strings{"10.1.0.5"}) << what;
            EXPECT_EQ(Gethostbyname_("n5"), nullptr) << what;
            EXPECT_EQ(Gethostbyname_("big"), nullptr) << what;
            struct in_addr a;
            inet_pton(AF_INET, "10.1.0.9", &a);
            // The address of the dropped line must not have gained a name either.
            EXPECT_EQ(getHostOfficialByAddr_(&a), nullptr) << what;
        }
    }
}

// A reverse name names the address only when the name's own addresses hold
// it: whoever holds an address block writes its reverse names.
TEST_F(HostCache, SearchesByAddressNameTheHostAndKeepTheAskedAddress) {
    writeHosts("10.1.0.4 hosth\n");
    dns().reverse["192.0.2.30"] = "r30";
    dns().add("r30", {"192.0.2.31", "192.0.2.30"});
    dns().reverse["192.0.2.40"] = "hosth";  // a host of the hosts file at another address
    dns().reverse["192.0.2.41"] = "r41";
    dns().add("r41", {"192.0.2.42"});
    struct in_addr a;
    inet_pton(AF_INET, "10.1.0.4", &a);
    struct hostent* he = Gethostbyaddr_(&a, 4, AF_INET);
    ASSERT_NE(he, nullptr);
    EXPECT_STREQ(he->h_name, "hosth");
    inet_pton(AF_INET, "192.0.2.30", &a);
    he = Gethostbyaddr_(&a, 4, AF_INET);
    ASSERT_NE(he, nullptr);
    EXPECT_STREQ(he->h_name, "r30");
    EXPECT_EQ(addrsOf(he), (Strings{"192.0.2.31", "192.0.2.30"}));
    EXPECT_STREQ(getHostOfficialByAddr_(&a), "r30");
    for (const char* claimed : {"192.0.2.40", "192.0.2.41"}) {
        inet_pton(AF_INET, claimed, &a);
        EXPECT_EQ(Gethostbyaddr_(&a, 4, AF_INET), nullptr) << claimed;
        EXPECT_EQ(getHostOfficialByAddr_(&a), nullptr) << claimed;
    }
    inet_pton(AF_INET, "192.0.2.99", &a);
    EXPECT_EQ(Gethostbyaddr_(&a, 4, AF_INET), nullptr);
    // A null address is an argument error with its own error number, unlike an address that simply
    // has no name.
    EXPECT_EQ(Gethostbyaddr_(nullptr, 4, AF_INET), nullptr);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
}

// 6000 records fill the table, so one more insertion must push one out. Use counts, not age alone:
// h0 was inserted first but survives because it was searched just before.
TEST_F(HostCache, AFullTableGivesUpItsLeastRecentlyUsedRecord) {
    logclass = 0;
    struct in_addr addr;
    inet_pton(AF_INET, "192.0.2.1", &addr);
    char* addrs[] = {reinterpret_cast<char*>(&addr), nullptr};
    char* noAliases[] = {nullptr};
    // Each insertion moves the clock by one second, so no two records share a time and the oldest
    // is well defined. The name is copied into a local string because hostent wants a writable
    // pointer.
    auto put = [&](const std::string& name) {
        std::string n = name;
        struct hostent rec = {n.data(), noAliases, AF_INET, 4, addrs};
        dok::test::FakeClock::advance(1);
        return setHostEntry_(&rec) != nullptr;
    };
    for (int i = 0; i < 6000; i++)
        ASSERT_TRUE(put("h" + std::to_string(i))) << i;
    dok::test::FakeClock::advance(1);
    ASSERT_NE(Gethostbyname_("h0"), nullptr);  // h0 is used again: h1 is now the oldest
    ASSERT_TRUE(put("newcomer"));
    EXPECT_NE(Gethostbyname_("newcomer"), nullptr);
    EXPECT_NE(Gethostbyname_("h0"), nullptr);
    EXPECT_NE(Gethostbyname_("h2"), nullptr);
    EXPECT_EQ(Gethostbyname_("h1"), nullptr);  // gone, and unknown to every source
    // The count of 1 shows that this search went past the table to the resolver.
    EXPECT_EQ(dns().forwardCalls["h1"], 1);
}

TEST_F(HostCache, ExpiredRecordsAreReloadedAndAFailedReloadKeepsTheOldOne) {
    dns().add("web", {"192.0.2.10"});
    // Both spellings share one record, so the two searches cost a single look-up.
    ASSERT_NE(Gethostbyname_("WEB"), nullptr);
    ASSERT_NE(Gethostbyname_("web"), nullptr);
    EXPECT_EQ(dns().forwardCalls["web"], 1);
    // One second more than a day, which is enough for the record to expire.
    dok::test::FakeClock::advance(86401);
    dns().add("web", {"192.0.2.11"});
    EXPECT_EQ(addrsOf(Gethostbyname_("web")), Strings{"192.0.2.11"});
    EXPECT_EQ(dns().forwardCalls["web"], 2);

    dok::test::FakeClock::advance(86401);
    // The resolver no longer knows the host, so the reload fails. The old address must come back
    // from this search and from the one after it.
    dns().addrs.erase("web");
    EXPECT_EQ(addrsOf(Gethostbyname_("web")), Strings{"192.0.2.11"});
    EXPECT_TRUE(logHas("failed to update expired cache for host <web>.  Keeping old cache entry."));
    EXPECT_EQ(addrsOf(Gethostbyname_("web")), Strings{"192.0.2.11"});

    // A forced reload asks again, whatever the age.
    dns().add("web", {"192.0.2.12"});
    struct in_addr* first = refreshHostAddr_("web");
    ASSERT_NE(first, nullptr);
    char buf[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, first, buf, sizeof buf), "192.0.2.12");

    // No resolver at all while DISABLE_HNAME_SERVER is set.
    setenv("DISABLE_HNAME_SERVER", "1", 1);
    dns().add("late", {"192.0.2.13"});
    EXPECT_EQ(Gethostbyname_("late"), nullptr);
    unsetenv("DISABLE_HNAME_SERVER");
    // The zero count shows that the resolver was not asked at all, as opposed to asked and
    // failing.
    EXPECT_EQ(dns().forwardCalls["late"], 0);
    // The variable is already unset here, so it is not what makes the 128-character name fail.
    EXPECT_EQ(Gethostbyname_(std::string(128, 'n').c_str()), nullptr);
    EXPECT_EQ(kxerrno, KXE_BAD_HOST);
}

// Attribute 2 marks a changing host and 1 a fixed one. When neither resolves, both searches return
// null, but only dyn leaves a record behind, one without an address.
TEST_F(HostCache, DhcpClientsThatDoNotResolveGetAnAddresslessRecord) {
    setRow(GP_QAL_DHCP_ENV, "y");
    dok::test::ScopedHook attrib(getHostAttribFuncP, [](const char* name, int) {
        return name != nullptr && strcmp(name, "dyn") == 0 ? 2 : 1;
    });
    EXPECT_EQ(Gethostbyname_("dyn"), nullptr);
    EXPECT_EQ(isInDHCPEnv(), 1);
    EXPECT_TRUE(logHas("Enable DHCP support"));
    EXPECT_TRUE(logHas("host <dyn> is a DHCP client without addr"));
    EXPECT_EQ(Gethostbyname_("fixedone"), nullptr);
    EXPECT_FALSE(logHas("host <fixedone> is a DHCP client without addr"));

    // In DHCP mode an expired changing host is reloaded at each search.
    dns().add("dyn", {"192.0.2.50"});
    // One second is enough here, where an ordinary record would still answer from the cache.
    dok::test::FakeClock::advance(1);
    EXPECT_EQ(addrsOf(Gethostbyname_("dyn")), Strings{"192.0.2.50"});
    dok::test::FakeClock::advance(1);
    dns().add("dyn", {"192.0.2.51"});
    EXPECT_EQ(addrsOf(Gethostbyname_("dyn")), Strings{"192.0.2.51"});

    // The flags of every record are asked again, at most once a day.
    static int asked;
    // The counter is static because a lambda with captures does not convert to a plain function
    // pointer. It is zeroed by hand since a static keeps its value if the test runs again in the
    // same process.
    asked = 0;
    getHostAttribFuncP = [](const char* name, int) {
        asked++;
        return name != nullptr && strcmp(name, "dyn") == 0 ? 2 : 1;
    };
    updateHostCacheAttrib_();
    // The host fixedone adds no call because its failed search left no record.
    EXPECT_EQ(asked, 2);  // the probe with no name, then dyn
    // One hour after the update the count stays at 2. A further 86400 seconds makes 90000, past
    // the day, and the same two calls bring it to 4.
    dok::test::FakeClock::advance(3600);
    updateHostCacheAttrib_();
    EXPECT_EQ(asked, 2);
    dok::test::FakeClock::advance(86400);
    updateHostCacheAttrib_();
    EXPECT_EQ(asked, 4);
}

// The child tries the name first, and its look-ups do not show in this process's counters. So
// ghost stays at 0, while web reaches 1 because this process asks for itself once the child has
// succeeded.
TEST_F(HostCache, ItsResolverChildCutsOffSlowLookUps) {
    libHostLookupTimeout = 60000;  // only a bound: the child answers
    dns().add("web", {"192.0.2.10"});
    EXPECT_EQ(filteredGetHostByName("ghost"), nullptr);
    EXPECT_EQ(dns().forwardCalls["ghost"], 0);
    EXPECT_TRUE(logHas("resolveHostByDNS: host <ghost> resolution failed, in time"));
    EXPECT_NE(filteredGetHostByName("web"), nullptr);
    EXPECT_EQ(dns().forwardCalls["web"], 1);
    log_->clear();

    // Starts from an empty cache, so the earlier answer for web cannot hide the timeout.
    dok::hostCacheResetState();
    // The limit of 200 lies far below the scripted delay of 10000, so the child cannot answer in
    // time.
    libHostLookupTimeout = 200;
    dns().delayMs = 10000;
    EXPECT_EQ(filteredGetHostByName("web"), nullptr);
    EXPECT_TRUE(logHas("resolveHostByDNS: failed to resolve host <web>: communication timeout"));
    dns().delayMs = 0;
}

// The service number is added to the port in the text: 7869 with 2 gives 7871. An unknown number
// such as 5 is logged and leaves 7869 as it is, and a text without a port, or a null one, gives
// -1.
TEST_F(HostCache, HostAndPortHelpers) {
    struct Case {
        const char* text;
        int id;
        int port;
    } cases[] = {{"hostA:7869", 2, 7871}, {"hostA:7869", 0, 7869}, {"hostA:7869", 5, 7869},
                 {"hostA", 1, -1},        {nullptr, 1, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(Getportbyhost_(c.text, c.id), c.port) << (c.text ? c.text : "null") << " " << c.id;
    EXPECT_TRUE(logHas("Getportbyhost_: Invalid service ID 5"));

    struct sockaddr_storage ss = addrOf("192.0.2.7", 7869);
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
    EXPECT_STREQ(sockAdd2Str_(sin), "192.0.2.7:7869");

    dns().reverse["192.0.2.7"] = "hostp";
    // The forward entry is needed as well, because a reverse name counts only if the name's own
    // addresses include the one asked.
    dns().add("hostp", {"192.0.2.7"});
    // The port is appended only when it differs from the one passed last: 7869 against 7870 gives
    // hostp:7869, while 7869 against 7869 gives the bare name. That argument is in network byte
    // order, hence htons.
    struct hostent* he = Gethostbyport_(sin, nullptr, htons(7870));
    ASSERT_NE(he, nullptr);
    EXPECT_STREQ(he->h_name, "hostp:7869");
    he = Gethostbyport_(sin, nullptr, htons(7869));
    ASSERT_NE(he, nullptr);
    EXPECT_STREQ(he->h_name, "hostp");

    daemonId = 3;
    EXPECT_EQ(whichDaemonAmI(), 3);
    daemonId = 0;

    // An array and not a literal, because the name is cut in place at its first dot.
    char name[] = "hostq.example.org";
    stripDomain_(name);
    EXPECT_STREQ(name, "hostq");
}

// The name from the environment is also kept in myVirtualHostname. It therefore still answers
// after the variable is gone, as long as virtualCluster is set.
TEST_F(HostCache, TheLocalHostNameAndVirtualNames) {
    setenv("VIRTUAL_HOSTNAME", "virt1", 1);
    EXPECT_STREQ(kx_getmyhostname(), "virt1");
    EXPECT_STREQ(myVirtualHostname, "virt1");
    unsetenv("VIRTUAL_HOSTNAME");
    virtualCluster = 1;
    EXPECT_STREQ(kx_getmyhostname(), "virt1");
    virtualCluster = 0;
    // The kept name is on the heap. The pointer is cleared after the free so that later calls do
    // not read released memory.
    free(myVirtualHostname);
    myVirtualHostname = nullptr;
    char system[256] = "";
    gethostname(system, sizeof system);
    // With no virtual name left, the system's own name is resolved and the official name comes
    // back in lower case.
    dns().add(system, {"192.0.2.60"}, "Me.Example");
    EXPECT_STREQ(kx_getmyhostname(), "me.example");
}

}  // namespace
