// Tests of the reverse look-up with its address cache, and of the naming
// functions built on the look-ups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "comm/names/host_cache.h"
#include "comm/names/name_service.h"
#include "comm/names/reg_hosts.h"
#include "ns_test_util.h"

namespace {

using namespace nstest;

class HostNaming : public NsTest {
protected:
    void TearDown() override {
        unsetenv("VIRTUAL_HOSTNAME");
        NsTest::TearDown();
    }
    std::string nameOf(const std::string& addr, int port = 0) {
        struct sockaddr_storage ss = addrOf(addr, port);
        char buf[256];
        const char* n = ns_getHostNameBySockaddr_(&ss, buf, sizeof buf);
        return n != nullptr ? n : "<null>";
    }
    // Rewrites a file with a modification time clearly after its last one.
    void rewriteLater(const std::string& path, const std::string& content) {
        struct stat st = {};
        stat(path.c_str(), &st);
        writeFile(path, content);
        struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 10, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    static std::string systemName() {
        char host[1025] = "";
        gethostname(host, sizeof host);
        return host;
    }
};

TEST_F(HostNaming, AnIPv4AddressAndItsMappedFormShareOneEntry) {
    writeHosts("10.1.2.3 hostc hostc-ib\n");
    dns().reverse["192.0.2.9"] = "r1";
    dns().add("r1", {"192.0.2.9"});
    init();
    EXPECT_EQ(nameOf("10.1.2.3"), "hostc");
    EXPECT_EQ(nameOf("::ffff:10.1.2.3"), "hostc");

    EXPECT_EQ(nameOf("192.0.2.9"), "r1");
    EXPECT_EQ(nameOf("::ffff:192.0.2.9"), "r1");
    EXPECT_EQ(nameOf("192.0.2.9", 7869), "r1");
    EXPECT_EQ(dns().reverseCalls["192.0.2.9"], 1);
    EXPECT_EQ(dns().reverseCalls["::ffff:192.0.2.9"], 0);

    // A forward look-up also names its first address.
    dns().add("fwd", {"192.0.2.44"});
    EXPECT_TRUE(lookup("fwd").ok);
    EXPECT_EQ(nameOf("192.0.2.44"), "fwd");
    EXPECT_EQ(dns().reverseCalls["192.0.2.44"], 0);
}

TEST_F(HostNaming, AMappedAddressTheResolverKnowsOnlyAsIPv4IsFound) {
    dns().reverse["192.0.2.8"] = "m1";
    dns().add("m1", {"192.0.2.8"});
    init();
    EXPECT_EQ(nameOf("::ffff:192.0.2.8"), "m1");
    EXPECT_EQ(dns().reverseCalls["::ffff:192.0.2.8"], 1);
    EXPECT_EQ(dns().reverseCalls["192.0.2.8"], 1);
}

TEST_F(HostNaming, LoopbackGivesTheLocalNameWithoutAReverseLookUp) {
    dns().add(systemName(), {"192.0.2.60"}, "Me.Example");
    dns().add("me.example", {"192.0.2.60"});
    init();
    EXPECT_EQ(nameOf("127.0.0.1"), "me.example");
    EXPECT_EQ(nameOf("::1"), "me.example");
    EXPECT_TRUE(dns().reverseCalls.empty());
    struct sockaddr_storage loop = addrOf("127.0.0.1");
    Lookup a = answer(ns_getAddrinfoBySockaddr_(&loop));
    EXPECT_EQ(a.addrs, std::vector<std::string>{"192.0.2.60"});
}

// A reverse name names an address only when the name's own addresses hold
// it: whoever holds an address block writes its reverse names, a cluster
// host's name among them. Refused, the address has no name on every reverse
// path, and the address cache keeps none for it; a host whose name lists all
// its addresses is named by each, in its IPv4 and its mapped form.
TEST_F(HostNaming, AReverseNameNamesTheAddressOnlyWhenItsAddressesHoldIt) {
    writeHosts("192.0.2.2 hostb\n");
    dns().reverse["192.0.2.70"] = "liar.example";                 // no address at all
    dns().reverse["192.0.2.9"] = "hostb";                         // a host of the hosts file
    dns().reverse["192.0.2.10"] = "trusted";                      // the resolver's host
    dns().add("trusted", {"192.0.2.11"});
    dns().reverse["192.0.2.20"] = "multi";                        // a host with two addresses
    dns().reverse["192.0.2.21"] = "multi";
    dns().add("multi", {"192.0.2.20", "192.0.2.21"});
    init();
    struct Case {
        const char* addr;
        const char* name;  // "" for none
    } cases[] = {
        {"192.0.2.70", ""},      {"192.0.2.9", ""},    {"::ffff:192.0.2.9", ""},
        {"192.0.2.10", ""},      {"192.0.2.21", "multi"}, {"::ffff:192.0.2.21", "multi"},
        {"192.0.2.20", "multi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        const bool named = c.name[0] != '\0';
        EXPECT_EQ(nameOf(c.addr), named ? c.name : "<null>");
        struct sockaddr_storage ss = addrOf(c.addr, 7869);
        EXPECT_EQ(answer(ns_getAddrinfoBySockaddr_(&ss)).official, c.name);
        EXPECT_EQ(answer(ns_gethostbyport_(&ss, nullptr, htons(7869))).official, c.name);
        // What the process kept: the caches alone answer as the name servers did.
        char buf[256];
        EXPECT_EQ(ns_getHostNameBySockaddrEx_(&ss, buf, sizeof buf, NS_OPT_KNOWN) != nullptr, named);
        EXPECT_EQ(getNi(&ss, buf, sizeof buf, NS_OPT_KNOWN), named ? 0 : -1);
        EXPECT_EQ(answer(ns_getAddrinfoBySockaddrEx_(&ss, NS_OPT_KNOWN)).official, c.name);
    }
    // An address asked again within the negative lifetime is not asked anew.
    EXPECT_EQ(nameOf("192.0.2.10"), "<null>");
    EXPECT_EQ(dns().reverseCalls["192.0.2.10"], 1);
}

TEST_F(HostNaming, AFailedReverseLookUpIsRememberedForTheNegativeLifetime) {
    init();
    EXPECT_EQ(nameOf("192.0.2.80"), "<null>");
    dok::test::FakeClock::advance(19);
    EXPECT_EQ(nameOf("192.0.2.80"), "<null>");
    EXPECT_EQ(dns().reverseCalls["192.0.2.80"], 1);
    struct sockaddr_storage ss = addrOf("192.0.2.80");
    ns_freeaddrinfo(ns_refreshEntryBySockaddr_(&ss));
    EXPECT_EQ(dns().reverseCalls["192.0.2.80"], 2);
    dok::test::FakeClock::advance(21);
    EXPECT_EQ(nameOf("192.0.2.80"), "<null>");
    EXPECT_EQ(dns().reverseCalls["192.0.2.80"], 3);
}

int dhcpAttrib(const char* name, int) {
    return name != nullptr && strncmp(name, "dyn", 3) == 0 ? NS_HOST_DHCP : NS_HOST_FIXED;
}

TEST_F(HostNaming, InDhcpModeAChangingHostIsAskedEveryTimeAndItsOldNameKept) {
    dns().reverse["192.0.2.90"] = "dyn1";
    dns().add("dyn1", {"192.0.2.90"});
    dns().reverse["192.0.2.91"] = "fix1";
    dns().add("fix1", {"192.0.2.91"});
    nsInitParams p = {};
    p.dhcpEnv = "y";
    init(p, LC_COMM);
    ns_setGetHostAttribFuncPointer_(dhcpAttrib);
    ASSERT_EQ(isInDHCPEnv2(), 1);  // also makes the caches getNi uses
    struct sockaddr_storage dyn = addrOf("192.0.2.90");
    struct sockaddr_storage fix = addrOf("192.0.2.91");
    char buf[64];
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(getNi(&dyn, buf, sizeof buf, 0), 0);
        EXPECT_EQ(getNi(&fix, buf, sizeof buf, 0), 0);
    }
    EXPECT_EQ(dns().reverseCalls["192.0.2.90"], 3);
    EXPECT_EQ(dns().reverseCalls["192.0.2.91"], 1);

    dns().reverse.erase("192.0.2.90");
    ASSERT_EQ(getNi(&dyn, buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, "dyn1");
    EXPECT_EQ(countLogged("using cached entry for DHCP enviroment"), 1);
}

TEST_F(HostNaming, NamesWithPortsForVirtualClusters) {
    dns().reverse["192.0.2.100"] = "hostp";
    dns().add("hostp", {"192.0.2.100"});
    init();
    ns_setVirtualCluster_(1, "hostv");
    struct Case {
        int port;
        const char* want;
    } cases[] = {{7870, "hostp:7870"}, {7869, "hostp"}};
    for (const Case& c : cases) {
        struct sockaddr_storage ss = addrOf("192.0.2.100", c.port);
        Lookup a = answer(ns_gethostbyport_(&ss, nullptr, htons(7869)));
        EXPECT_EQ(a.official, c.want) << c.port;
    }
    struct servent record = {};
    record.s_port = htons(7871);
    struct sockaddr_storage ss = addrOf("192.0.2.100", 7869);
    EXPECT_EQ(answer(ns_gethostbyport_(&ss, &record, htons(7869))).official, "hostp:7871");
    struct sockaddr_storage nobody = addrOf("192.0.2.101", 7869);
    EXPECT_EQ(ns_gethostbyport_(&nobody, nullptr, htons(7869)), nullptr);
    EXPECT_EQ(countLogged("ns_gethostbyport_: ns_getAddrinfoBySockaddr_() failed, for address "
                          "192.0.2.101:7869"),
              1);
}

TEST_F(HostNaming, SameHostComparesOfficialNames) {
    dns().add("hosts1", {"192.0.2.110"}, "hosts1.example.org");
    dns().add("hosts1.example.org", {"192.0.2.110"});
    dns().add("other", {"192.0.2.111"});
    init();
    EXPECT_EQ(sameHost_("hosts1", "hosts1.example.org"), 1);
    EXPECT_EQ(sameHost_("hosts1", "other"), 0);
    EXPECT_EQ(sameHost_("hosts1", "unknown"), 0);
    EXPECT_EQ(sameHost_("unknown", "unknown"), 1);  // equal texts need no look-up
    EXPECT_EQ(dns().forwardCalls["unknown"], 1);
}

TEST_F(HostNaming, TheLocalHostName) {
    init();
    // Not resolvable: nothing is kept and the next call tries again.
    EXPECT_EQ(kx_getmyhostname2(), nullptr);
    dns().add(systemName(), {"192.0.2.60"}, "me");
    dok::test::FakeClock::advance(21);  // past the failure's negative lifetime
    ASSERT_NE(kx_getmyhostname2(), nullptr);
    EXPECT_STREQ(kx_getmyhostname2(), "me");
    EXPECT_EQ(dns().forwardCalls[systemName()], 2);

    setenv("VIRTUAL_HOSTNAME", "virt1", 1);
    EXPECT_STREQ(kx_getmyhostname2(), "virt1");
    setenv("VIRTUAL_HOSTNAME", "virt2", 1);
    EXPECT_STREQ(kx_getmyhostname2(), "virt2");  // read at every call
    unsetenv("VIRTUAL_HOSTNAME");
    EXPECT_STREQ(kx_getmyhostname2(), "me");

    ns_setVirtualCluster_(1, "vc-host");
    EXPECT_STREQ(kx_getmyhostname2(), "vc-host");
    ns_setVirtualCluster_(0, nullptr);
    EXPECT_STREQ(kx_getmyhostname2(), "me");
}

// Both local-name functions read one cache and one virtual-cluster setting,
// whichever is asked first and however the setting is changed.
TEST_F(HostNaming, BothLocalNameFunctionsGiveOneAnswer) {
    dns().add(systemName(), {"192.0.2.61"}, "Me.Example");
    init();
    auto same = [](const char* expected) {
        const char* first = kx_getmyhostname();
        const char* second = kx_getmyhostname2();
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_STREQ(first, expected);
        EXPECT_STREQ(second, expected);
    };
    same("me.example");
    EXPECT_EQ(dns().forwardCalls[systemName()], 1);  // one look-up serves both

    ns_setVirtualCluster_(1, "vc-one");
    same("vc-one");
    EXPECT_EQ(virtualCluster, 1);
    EXPECT_STREQ(myVirtualHostname, "vc-one");
    virtualCluster = 0;  // the flag the daemon sets is the same flag
    same("me.example");
    virtualCluster = 1;
    same("vc-one");
    ns_setVirtualCluster_(0, nullptr);
    same("me.example");

    setenv("VIRTUAL_HOSTNAME", "virt-env", 1);
    same("virt-env");
    unsetenv("VIRTUAL_HOSTNAME");
    same("me.example");
    EXPECT_EQ(dns().forwardCalls[systemName()], 1);
}

TEST_F(HostNaming, RegisteredHostsAreTheLastSourceAndReloadedWhenTheFileChanges) {
    nsInitParams p = {};
    p.regHostsCache = "y";
    init(p);
    const char* path = regHostsCacheFilePath();
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), confDir_ + "/../reghostscache");

    EXPECT_EQ(nameOf("192.0.2.120"), "<null>");  // now cached as unknown
    dns().add("dynhost", {"192.0.2.120"});
    writeFile(dir_.path() + "/reghostscache", "dynhost\t192.0.2.120\n");
    EXPECT_EQ(nameOf("192.0.2.120"), "dynhost");
    EXPECT_EQ(dns().reverseCalls["192.0.2.120"], 2);

    // The host registers again from a new address, which was asked about
    // before: once the file's time has changed, the new address is named.
    EXPECT_EQ(nameOf("192.0.2.121"), "<null>");
    rewriteLater(dir_.path() + "/reghostscache", "dynhost\t192.0.2.121\n");
    dns().add("dynhost", {"192.0.2.121"});
    EXPECT_EQ(nameOf("192.0.2.121"), "dynhost");
    // So is an address never asked about before.
    rewriteLater(dir_.path() + "/reghostscache", "dynhost\t192.0.2.121\ndyn2\t192.0.2.122\n");
    dns().add("dyn2", {"192.0.2.122"});
    EXPECT_EQ(nameOf("192.0.2.122"), "dyn2");
}

}  // namespace
