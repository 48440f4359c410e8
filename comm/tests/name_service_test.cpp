// Tests of the name-service layer's configuration, name cache and forward
// look-ups, with the cluster's hosts file as a source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

#include "comm/names/hosts_file.h"
#include "comm/names/name_service.h"
#include "comm/names/ns_internal.h"
#include "ns_test_util.h"

namespace {

using namespace nstest;
using Strings = std::vector<std::string>;

const char kHosts[] =
    "# cluster hosts\n"
    "10.1.0.5 hostA hostA-ib # the A side\n"
    "\n"
    "   # only a comment\n"
    "10.1.0.9 node[1-3]\n"
    "10.1.0.7\tdual\n"
    "10.1.0.8 dual\n"
    "10.1.0.300 broken\n"
    "10.1.0.11 alpha beta\n"
    "10.1.0.12 beta\n";

class NameService : public NsTest {};

TEST_F(NameService, TheHostsFileAnswersFirstAndNeverExpires) {
    writeHosts(kHosts);
    dns().add("hosta", {"192.0.2.1"});
    dns().add("broken", {"192.0.2.2"});
    init();

    struct Case {
        const char* name;
        Strings addrs;
        const char* official;
    } cases[] = {
        {"hostA", {"10.1.0.5"}, "hosta"},
        {"HOSTA-IB", {"10.1.0.5"}, "hosta"},
        {"node2", {"10.1.0.9"}, "node2"},
        {"node3", {"10.1.0.9"}, "node3"},
        {"dual", {"10.1.0.7", "10.1.0.8"}, "dual"},
        // A line with a malformed address is skipped: the resolver answers.
        {"broken", {"192.0.2.2"}, "broken"},
    };
    for (const Case& c : cases) {
        Lookup a = lookup(c.name);
        ASSERT_TRUE(a.ok) << c.name;
        EXPECT_EQ(a.addrs, c.addrs) << c.name;
        EXPECT_EQ(a.official, c.official) << c.name;
    }
    EXPECT_EQ(dns().forwardCalls["hosta"], 0);
    EXPECT_FALSE(lookup("node4").ok);

    // Ten days later, and even when asked to refresh, the file's entries hold.
    dok::test::FakeClock::advance(10 * 86400);
    EXPECT_EQ(lookup("hostA").addrs, Strings{"10.1.0.5"});
    Lookup refreshed = answer(ns_refreshEntryByName_("hostA"));
    EXPECT_EQ(refreshed.addrs, Strings{"10.1.0.5"});
    EXPECT_EQ(dns().forwardCalls["hosta"], 0);
}

// A name is answered for itself or for a short form of a name the hosts
// file lists, never for a longer name whose first label is a host's:
// hostb.evil.example, whoever looks it up, is not hostb. Each whole name has
// a record of its own in the cache, which an answer for a longer name never
// replaces.
TEST_F(NameService, ANameEqualOnlyInItsFirstLabelIsAnotherHost) {
    writeHosts("10.1.0.5 hostb hostb-ib\n"
               "10.1.0.6 web.corp.example\n"
               "10.1.0.9 node[1-3]\n");
    dns().add("hostb.evil.example", {"192.0.2.99"});
    dns().add("db", {"192.0.2.30"});
    // The resolver names a short name's host by its qualified name; an
    // outsider's name server names its own host after another.
    dns().add("mail", {"192.0.2.31"}, "mail.corp.example");
    dns().add("app", {"192.0.2.32"});
    dns().add("app.evil.example", {"192.0.2.97"}, "app");
    init();
    struct Case {
        const char* name;
        Strings addrs;  // empty: no answer
        const char* official;
    } cases[] = {
        {"hostb.evil.example", {"192.0.2.99"}, "hostb.evil.example"},
        {"hostb-ib.evil.example", {}, ""},
        {"node2.evil.example", {}, ""},
        {"hostb", {"10.1.0.5"}, "hostb"},
        // The short form of a name the file lists is that host.
        {"web", {"10.1.0.6"}, "web.corp.example"},
        {"web.corp.example", {"10.1.0.6"}, "web.corp.example"},
        {"web.corp.example.evil", {}, ""},
        {"db", {"192.0.2.30"}, "db"},
        {"mail", {"192.0.2.31"}, "mail.corp.example"},
        {"mail.corp.example", {"192.0.2.31"}, "mail.corp.example"},
        {"app.evil.example", {"192.0.2.97"}, "app"},
        {"app", {"192.0.2.32"}, "app"},
    };
    // Asked twice: the second answer comes from the cache.
    for (int round = 0; round < 2; round++) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (round == 0 ? "" : ", again"));
            Lookup a = lookup(c.name);
            EXPECT_EQ(a.ok, !c.addrs.empty());
            EXPECT_EQ(a.addrs, c.addrs);
            EXPECT_EQ(a.official, c.official);
            const bool inFile = c.addrs.size() == 1 && c.addrs[0].rfind("10.", 0) == 0;
            EXPECT_EQ(answer(getAiFromQALHostFileByName(c.name)).ok, inFile) << "the hosts file's own search";
        }
    }
    EXPECT_EQ(dns().forwardCalls["db"], 1);
    EXPECT_EQ(dns().forwardCalls["mail.corp.example"], 0) << "answered by the record of its short form";

    // An answer entered for a longer name takes no host's place.
    for (const char* longer : {"hostb.other.example", "db.other.example"}) {
        struct sockaddr_storage ss = addrOf("192.0.2.98");
        struct addrinfo rec = {};
        rec.ai_family = AF_INET;
        rec.ai_addrlen = sizeof(struct sockaddr_in);
        rec.ai_addr = reinterpret_cast<struct sockaddr*>(&ss);
        std::string canon = longer;
        rec.ai_canonname = canon.data();
        ns_setHostEntryByName_(longer, &rec);
        EXPECT_EQ(lookup(longer).addrs, Strings{"192.0.2.98"});
    }
    EXPECT_EQ(lookup("hostb").addrs, Strings{"10.1.0.5"});
    EXPECT_EQ(answer(ns_getAddrinfoByNameEx_("hostb", NS_OPT_KNOWN)).addrs, Strings{"10.1.0.5"});
    EXPECT_EQ(lookup("db").addrs, Strings{"192.0.2.30"});
    EXPECT_EQ(dns().forwardCalls["db"], 1) << "db's record stayed in the cache";
}

// Lines of names equal only in their first label stay apart: the loaded
// cache gives no whole name another's addresses, and the file's own search
// leads with the line whose first name is the name asked for or a longer form
// of it, never with one whose first name only shares its first label; both
// answer alike.
TEST_F(NameService, LinesOfNamesEqualInTheirFirstLabelAreNeitherMergedNorReordered) {
    writeHosts("10.1.0.5 hostb\n"
               "10.1.0.7 hostb.lab.example\n"
               "10.1.0.6 web hostc.lab.example\n"
               "10.1.0.8 hostc hostc.lab.example\n");
    init();
    struct Case {
        const char* name;
        Strings addrs;
        const char* official;
        // The file's own search answers the same (to a short name it adds
        // the lines of its longer forms).
        bool searched;
    } cases[] = {
        {"hostb", {"10.1.0.5"}, "hostb", false},
        {"hostb.lab.example", {"10.1.0.7"}, "hostb.lab.example", true},
        {"hostc", {"10.1.0.8"}, "hostc", false},
        {"hostc.lab.example", {"10.1.0.6", "10.1.0.8"}, "web", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lookup a = lookup(c.name);
        EXPECT_EQ(a.addrs, c.addrs);
        EXPECT_EQ(a.official, c.official);
        if (!c.searched)
            continue;
        Lookup s = answer(getAiFromQALHostFileByName(c.name));
        EXPECT_EQ(s.addrs, c.addrs) << "the search";
        EXPECT_EQ(s.official, c.official) << "the search";
    }
}

// A configured domain suffix is cut only where it starts a label, listed
// with or without its leading dot: hostbcorp.example is a host of its own.
TEST_F(NameService, ADomainSuffixIsCutOnlyWhereItStartsALabel) {
    nsInitParams p = {};
    p.stripDomain = "corp.example:.lab.example";
    init(p);
    struct Case {
        const char* name;
        const char* official;
    } cases[] = {
        {"hostb.corp.example", "hostb"},
        {"HostB.Lab.Example", "hostb"},
        {"hostbcorp.example", "hostbcorp.example"},
        {"hostblab.example", "hostblab.example"},
        {"corp.example", "corp.example"},
        {".corp.example", ".corp.example"},
        {"x.y.corp.example", "x.y"},
        {"hostb.corp.example.org", "hostb.corp.example.org"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dok::nsOfficialSpelling(c.name), c.official) << c.name;
    }
}

TEST_F(NameService, TheFileIsLoadedOnceAndAMissingFileIsNoError) {
    dns().add("hosta", {"192.0.2.1"});
    init();  // no hosts file yet: the resolver answers
    EXPECT_EQ(lookup("hostA").addrs, Strings{"192.0.2.1"});
    destroyDnsCache();
    writeHosts("10.1.0.5 hostA\n");
    init();  // the file appeared: the next configuration loads it
    EXPECT_EQ(lookup("hostA").addrs, Strings{"10.1.0.5"});
    writeHosts("10.1.0.6 hostA\n");
    init();  // loaded at most once
    EXPECT_EQ(lookup("hostA").addrs, Strings{"10.1.0.5"});
}

TEST_F(NameService, WithHostCacheDisableTheFileIsSearchedEveryTimeAndNotCached) {
    writeHosts(kHosts);
    nsInitParams p = {};
    p.hostCacheDisable = "y";
    init(p);
    EXPECT_EQ(lookup("hostA-ib").addrs, Strings{"10.1.0.5"});
    EXPECT_EQ(lookup("hostA-ib").official, "hosta");
    // Each member of a range opening a line is a host of its own.
    EXPECT_EQ(lookup("node2").official, "node2");
    // The line that names the host first comes first; the alias line follows.
    EXPECT_EQ(lookup("beta").addrs, (Strings{"10.1.0.12", "10.1.0.11"}));
    EXPECT_EQ(lookup("beta").official, "beta");
    writeHosts("10.1.0.6 hostA\n");
    EXPECT_EQ(lookup("hostA").addrs, Strings{"10.1.0.6"});

    // The raw search keeps the file's spelling and order.
    writeHosts("10.1.0.21 Gamma\n10.1.0.22 other gamma\n");
    struct addrinfo* raw = getAiFromQALHostFileByName("gamma");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(texts(raw), (Strings{"10.1.0.21", "10.1.0.22"}));
    EXPECT_STREQ(raw->ai_canonname, "Gamma");
    ASSERT_NE(raw->ai_next, nullptr);
    EXPECT_STREQ(raw->ai_next->ai_canonname, "other");
    ns_freeaddrinfo(raw);
}

// Tells whether a file was opened since the last question, as the kernel
// reports it (its reports of one file run together until read, so each is
// taken after the one act that may open it).
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path;
    }
    ~OpenWatch() { close(fd_); }
    bool opened() {
        alignas(struct inotify_event) char buf[4096];
        bool any = false;
        while (read(fd_, buf, sizeof buf) > 0)
            any = true;
        return any;
    }

private:
    int fd_;
};

// The address search's name for an address text, "-" for none.
std::string fileNameOf(const char* address) {
    struct sockaddr_storage ss = addrOf(address);
    char name[64];
    return getNiFromQALHostFileBySockaddr(&ss, name, sizeof name) == 0 ? name : "-";
}

TEST_F(NameService, AnAddressIsNamedByTheFirstLineHoldingItWhetherTheFileIsFreshOrSettled) {
    struct Ipv6On {
        Ipv6On() { controlSupport4IPv6(1); }
        ~Ipv6On() { controlSupport4IPv6(0); }
    } ipv6;
    writeHosts("10.1.0.5 hostA hostA-ib\n"
               "10.1.0.9 node[1-3] n-alias\n"
               "10.1.0.7 dual\n"
               "10.1.0.8 dual\n"
               "10.1.0.300 broken\n"
               "10.1.0.11 alpha beta\n"
               "10.1.0.12 beta\n"
               "10.1.0.5 again\n"
               "10.1.0.13\n"
               "10.1.0.13 late\n"
               "::ffff:10.1.0.14 mapped\n"
               "2001:db8::5 six\n"
               "2001:db8::5 six-again\n");
    const std::pair<const char*, const char*> cases[] = {
        {"10.1.0.5", "hostA"},   {"::ffff:10.1.0.5", "hostA"},  {"10.1.0.9", "node1"},
        {"10.1.0.7", "dual"},    {"10.1.0.8", "dual"},          {"10.1.0.11", "alpha"},
        {"10.1.0.12", "beta"},   {"10.1.0.13", "late"},         {"10.1.0.14", "mapped"},
        {"::ffff:10.1.0.14", "mapped"}, {"2001:db8::5", "six"}, {"10.1.0.99", "-"},
        {"2001:db8::6", "-"},    {"::ffff:10.1.0.99", "-"},
    };
    const int questions = (int)(sizeof cases / sizeof cases[0]);
    struct Round {
        const char* what;
        time_t now;
        int reads;
    } rounds[] = {
        // Just written: the file may still change within its times' tick, so
        // each question reads it.
        {"fresh", time(nullptr), questions},
        // A minute later the index of one reading answers every question:
        // its bad lines are reported once.
        {"settled", time(nullptr) + 60, 1},
    };
    for (const Round& r : rounds) {
        dok::ns_resetState();
        init();
        clock_.set(r.now);
        logged().clear();
        OpenWatch file(confDir_ + "/hosts");
        int reads = 0;
        for (const auto& [address, name] : cases) {
            EXPECT_EQ(fileNameOf(address), name) << r.what << " " << address;
            reads += file.opened();
        }
        EXPECT_EQ(reads, r.reads) << r.what << ": questions that read the file";
    }
    EXPECT_EQ(countLogged("getNiFromQALHostFileBySockaddr: sockaddr_pton() failed"), 1) << allLogged();
    EXPECT_EQ(countLogged("getNiFromQALHostFileBySockaddr: strtok() failed"), 1) << allLogged();
}

TEST_F(NameService, TheAddressSearchFollowsEveryChangeOfTheFile) {
    writeHosts("10.1.0.5 hostA\n10.1.0.6 hostB\n");
    init();
    clock_.set(time(nullptr) + 60);
    EXPECT_EQ(fileNameOf("10.1.0.5"), "hostA");
    EXPECT_EQ(fileNameOf("10.1.0.7"), "-");

    // Rewritten in place, and replaced by a rename.
    writeHosts("10.1.0.5 hostZ\n10.1.0.6 hostB\n10.1.0.7 hostC\n");
    EXPECT_EQ(fileNameOf("10.1.0.5"), "hostZ");
    EXPECT_EQ(fileNameOf("10.1.0.7"), "hostC");
    writeFile(confDir_ + "/hosts.new", "10.1.0.7 hostD\n");
    std::filesystem::rename(confDir_ + "/hosts.new", confDir_ + "/hosts");
    EXPECT_EQ(fileNameOf("10.1.0.7"), "hostD");
    EXPECT_EQ(fileNameOf("10.1.0.5"), "-");

    // Rewritten twice at once with lines of the same length: its size and
    // times may not tell the versions apart, and the second is still read.
    clock_.set(time(nullptr));
    writeHosts("10.1.0.5 hostY\n");
    EXPECT_EQ(fileNameOf("10.1.0.5"), "hostY");
    writeHosts("10.1.0.5 hostX\n");
    EXPECT_EQ(fileNameOf("10.1.0.5"), "hostX");

    // Gone: nothing is named.
    std::filesystem::remove(confDir_ + "/hosts");
    EXPECT_EQ(fileNameOf("10.1.0.5"), "-");
}

// The lifetimes as ns_logIPv6Options reports them after each configuration.
std::pair<int, int> lifetimesLogged() {
    logged().clear();
    ns_logIPv6Options();
    int p = -1, n = -1;
    for (const std::string& l : logged()) {
        size_t at = l.find("hostCachePttl = <");
        if (at != std::string::npos)
            sscanf(l.c_str() + at, "hostCachePttl = <%d> hostCacheNttl = <%d>", &p, &n);
    }
    return {p, n};
}

TEST_F(NameService, LifetimeSettingsTheirBadValuesAndZero) {
    struct Case {
        const char* pttl;
        const char* nttl;
        int wantP, wantN;
    } steps[] = {
        {nullptr, nullptr, 86400, 20},
        {"300", "5", 300, 5},
        {"abc", "x1", 300, 5},      // no digits: the value stays
        {"-7", "-1", 300, 5},       // negative: the value stays
        {" +45 seconds", "7s", 45, 7},
        {"0", "0", 0, 0},
        {nullptr, nullptr, 86400, 20},  // missing: the default again
    };
    for (const Case& c : steps) {
        nsInitParams p = {};
        p.hostCachePttl = c.pttl;
        p.hostCacheNttl = c.nttl;
        init(p, LC_TRACE);
        EXPECT_EQ(lifetimesLogged(), std::make_pair(c.wantP, c.wantN))
            << (c.pttl ? c.pttl : "null") << " / " << (c.nttl ? c.nttl : "null");
    }
}

TEST_F(NameService, PositiveAndNegativeEntriesLiveTheirLifetimes) {
    dns().add("web", {"192.0.2.10"});
    init();
    EXPECT_TRUE(lookup("web").ok);
    dok::test::FakeClock::advance(86399);
    EXPECT_TRUE(lookup("web").ok);
    EXPECT_EQ(dns().forwardCalls["web"], 1);
    dok::test::FakeClock::advance(2);
    EXPECT_TRUE(lookup("web").ok);
    EXPECT_EQ(dns().forwardCalls["web"], 2);

    // A failure is remembered for 20 s with its error code.
    EXPECT_FALSE(lookup("ghost").ok);
    EXPECT_EQ(ns_getLastEAI_(), EAI_NONAME);
    dok::test::FakeClock::advance(19);
    EXPECT_FALSE(lookup("ghost").ok);
    EXPECT_EQ(ns_getLastEAI_(), EAI_NONAME);
    EXPECT_EQ(dns().forwardCalls["ghost"], 1);
    EXPECT_EQ(ns_refreshEntryByName_("ghost"), nullptr);  // asks anyway
    EXPECT_EQ(dns().forwardCalls["ghost"], 2);
    dok::test::FakeClock::advance(21);
    dns().add("ghost", {"192.0.2.11"});
    EXPECT_TRUE(lookup("ghost").ok);
    EXPECT_EQ(ns_getLastEAI_(), 0);
}

// Names that do not resolve cost nothing to make up: past a bound of keys a
// failure is answered without being remembered under a new key, while
// answers that resolve are still kept.
TEST_F(NameService, FailedLookUpsFillTheCachesOnlyUpToABound) {
    init();
    const int made = NS_CACHE_NEGATIVE_ROOM + 500;
    for (int n = 0; n < made; n++)
        EXPECT_FALSE(lookup(("ghost" + std::to_string(n) + ".evil.example").c_str()).ok);
    EXPECT_LE(nsNameCache.numEnts, NS_CACHE_NEGATIVE_ROOM + 1);
    dns().add("web", {"192.0.2.10"});
    EXPECT_TRUE(lookup("web").ok);
    EXPECT_TRUE(lookup("web").ok);
    EXPECT_EQ(dns().forwardCalls["web"], 1) << "an answer that resolves is kept";

    // Once the failures are stale they make room again, though nobody asked
    // for those names since.
    dok::test::FakeClock::advance(21);
    ns_sweepCaches();
    EXPECT_LE(nsNameCache.numEnts, 1);
    EXPECT_FALSE(lookup("late.evil.example").ok);
    EXPECT_FALSE(lookup("late.evil.example").ok);
    EXPECT_EQ(dns().forwardCalls["late.evil.example"], 1) << "a new failure is remembered again";
}

// A reverse look-up of an address text; true when it gave a name.
bool named(const char* address) {
    struct sockaddr_storage ss = addrOf(address);
    char buf[256];
    return ns_getHostNameBySockaddr_(&ss, buf, sizeof buf) != nullptr;
}

TEST_F(NameService, StaleFailuresLeaveBothCachesWhetherOrNotAnybodyAsksForThemAgain) {
    const int kGhosts = 300;
    const auto timer = [] { ns_sweepCaches(); };
    struct Case {
        const char* what;
        int after;                    // seconds after the failures
        std::function<void()> next;   // what runs then
        bool gone;                    // the failures have left both caches
    } cases[] = {
        {"the timer within the negative lifetime", 19, timer, false},
        {"the timer past it", 21, timer, true},
        {"the timer long past it", 3600, timer, true},
        {"a look-up of a name that resolves", 21, [] { lookup("web"); }, true},
        {"a reverse look-up of an address that resolves", 21, [] { named("192.0.2.10"); }, true},
        {"nothing", 21, [] {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok::ns_resetState();
        dns() = FakeDns();
        clock_.set(kNsTestStart);
        writeHosts("10.1.0.5 hostA\n");
        dns().add("web", {"192.0.2.10"});
        dns().reverse["192.0.2.10"] = "web";
        init();
        ASSERT_TRUE(lookup("web").ok);
        ASSERT_TRUE(named("192.0.2.10"));
        const int names = nsNameCache.numEnts, addrs = nsAddrCache.numEnts;
        for (int n = 0; n < kGhosts; n++) {
            EXPECT_FALSE(lookup(("ghost" + std::to_string(n) + ".evil.example").c_str()).ok);
            const std::string address = "198.51." + std::to_string(n / 200) + "." + std::to_string(n % 200 + 1);
            EXPECT_FALSE(named(address.c_str()));
        }
        ASSERT_EQ(nsNameCache.numEnts, names + kGhosts);
        ASSERT_EQ(nsAddrCache.numEnts, addrs + kGhosts);

        dok::test::FakeClock::advance(c.after);
        c.next();
        EXPECT_EQ(nsNameCache.numEnts, names + (c.gone ? 0 : kGhosts));
        EXPECT_EQ(nsAddrCache.numEnts, addrs + (c.gone ? 0 : kGhosts));
        // What resolved stays, and so does the hosts file's entry.
        EXPECT_TRUE(lookup("web").ok);
        EXPECT_TRUE(named("192.0.2.10"));
        EXPECT_EQ(dns().forwardCalls["web"], 1);
        EXPECT_EQ(lookup("hostA").addrs, Strings{"10.1.0.5"});
    }
}

TEST_F(NameService, ZeroLifetimesCacheNothing) {
    dns().add("web", {"192.0.2.10"});
    nsInitParams p = {};
    p.hostCachePttl = "0";
    p.hostCacheNttl = "0";
    init(p);
    for (const char* name : {"web", "web", "ghost", "ghost"})
        lookup(name);
    EXPECT_EQ(dns().forwardCalls["web"], 2);
    EXPECT_EQ(dns().forwardCalls["ghost"], 2);
}

TEST_F(NameService, EmptyMissingAndOverlongNames) {
    init();
    EXPECT_EQ(ns_getAddrinfoByName_(nullptr), nullptr);
    EXPECT_EQ(ns_getLastEAI_(), 0);
    EXPECT_EQ(ns_getAddrinfoByName_(""), nullptr);
    EXPECT_EQ(ns_getLastEAI_(), 0);
    std::string huge(1500, 'h');
    EXPECT_EQ(ns_getAddrinfoByName_(huge.c_str()), nullptr);
    EXPECT_EQ(dns().forwardCalls.count(huge), 0u);
    char buf[64];
    EXPECT_EQ(ns_getHostNameByName_("", buf, sizeof buf), nullptr);
    EXPECT_EQ(ns_getHostNameByName_("web", buf, 0), nullptr);
    EXPECT_EQ(ns_isValidHost_(""), 0);
}

TEST_F(NameService, DomainSuffixesAreStrippedAndNamesLowerCased) {
    dns().add("node1", {"192.0.2.21"}, "Node1.Example.ORG");
    dns().add("corp", {"192.0.2.22"});
    nsInitParams p = {};
    p.stripDomain = "example.org::corp:";
    init(p);

    char* enc = ns_getDupOfStripDomain_();
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(std::string(enc), std::string("\x0b" "example.org" "\x04" "corp"));
    free(enc);

    Lookup a = lookup("Node1.Example.ORG");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.official, "node1");
    EXPECT_EQ(dns().forwardCalls["node1"], 1);
    EXPECT_TRUE(lookup("node1").ok);
    EXPECT_EQ(dns().forwardCalls["node1"], 1);  // cached as node1
    // A name equal to a suffix is only lower-cased.
    EXPECT_EQ(lookup("CORP").official, "corp");

    char buf[8];
    ASSERT_NE(ns_getHostNameByName_("node1.example.org", buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "node1");
    ASSERT_NE(ns_getHostNameByName_("node1", buf, 4), nullptr);
    EXPECT_STREQ(buf, "nod");

    // A suffix too long for the list is left out; the others stay.
    nsInitParams q = {};
    std::string list = std::string(130, 'x') + ":org";
    q.stripDomain = list.c_str();
    init(q);
    enc = ns_getDupOfStripDomain_();
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(std::string(enc), std::string("\x03" "org"));
    free(enc);
    EXPECT_EQ(countLogged("is longer than 127 characters"), 1);
    init();
    EXPECT_EQ(ns_getDupOfStripDomain_(), nullptr);
}

TEST_F(NameService, WithTheCachingSwitchOffEveryLookUpAsksTheResolver) {
    dns().add("web", {"192.0.2.10"});
    init();
    setCacheMasterNameFlag(0);
    EXPECT_EQ(getCacheMasterNameFlag(), 0);
    EXPECT_TRUE(lookup("web").ok);
    EXPECT_TRUE(lookup("web").ok);
    EXPECT_EQ(dns().forwardCalls["web"], 2);
    ns_deleteEntryByName_("web");
    EXPECT_EQ(countLogged("entry for host web doesn't exist in cache"), 1);
    setCacheMasterNameFlag(1);
    EXPECT_TRUE(lookup("web").ok);
    EXPECT_TRUE(lookup("web").ok);
    EXPECT_EQ(dns().forwardCalls["web"], 3);
}

TEST_F(NameService, DeletionTakesTheKeyExactlyAsGiven) {
    dns().add("node1.example.org", {"192.0.2.21"});
    init();
    EXPECT_TRUE(lookup("node1.example.org").ok);
    ns_deleteEntryByName_("node1.example.org");
    EXPECT_EQ(countLogged("entry for host node1.example.org doesn't exist in cache"), 1);
    EXPECT_TRUE(lookup("node1.example.org").ok);
    EXPECT_EQ(dns().forwardCalls["node1.example.org"], 1);
    ns_deleteEntryByName_("node1");
    EXPECT_TRUE(lookup("node1.example.org").ok);
    EXPECT_EQ(dns().forwardCalls["node1.example.org"], 2);
}

TEST_F(NameService, DeletionForgetsTheResolversAnswersNotTheHostsFile) {
    writeHosts("10.1.0.5 hostA\n10.2.0.1 web.a.example\n");
    dns().add("web.d.example", {"192.0.2.4"});
    init();
    ASSERT_TRUE(lookup("web.d.example").ok);
    ASSERT_TRUE(lookup("web.a.example").ok);
    // A key of the file alone, and one the file shares with the resolver.
    ns_deleteEntryByName_("hostA");
    ns_deleteEntryByName_("web");
    EXPECT_EQ(lookup("hostA").addrs, Strings{"10.1.0.5"});
    EXPECT_EQ(lookup("web.a.example").addrs, Strings{"10.2.0.1"});
    EXPECT_EQ(lookup("web.d.example").addrs, Strings{"192.0.2.4"});
    EXPECT_EQ(dns().forwardCalls["hosta"], 0);
    EXPECT_EQ(dns().forwardCalls["web.a.example"], 0);
    EXPECT_EQ(dns().forwardCalls["web.d.example"], 2);
}

int attribCalls = 0;
int dhcpAttrib(const char* name, int) {
    attribCalls++;
    if (name == nullptr)
        return 0;
    if (strcmp(name, "dyn") == 0)
        return NS_HOST_DHCP;
    if (strcmp(name, "exempt") == 0)
        return NS_HOST_DHCP | NS_HOST_EXEMPT;
    return NS_HOST_FIXED;
}

TEST_F(NameService, DhcpModeResolvesChangingHostsEveryTime) {
    dns().add("dyn", {"192.0.2.31"});
    dns().add("fixed", {"192.0.2.32"});
    dns().add("exempt", {"192.0.2.33"});
    nsInitParams p = {};
    p.dhcpEnv = "Yes";
    init(p);
    ns_setGetHostAttribFuncPointer_(dhcpAttrib);
    EXPECT_EQ(isInDHCPEnv2(), 1);
    for (int i = 0; i < 3; i++) {
        for (const char* name : {"dyn", "fixed", "exempt"})
            EXPECT_TRUE(lookup(name).ok) << name;
    }
    EXPECT_EQ(dns().forwardCalls["dyn"], 3);
    EXPECT_EQ(dns().forwardCalls["fixed"], 1);
    EXPECT_EQ(dns().forwardCalls["exempt"], 1);

    // A changing host that stops resolving leaves a name-only record, which
    // the attribute refresh still asks about once its time has come.
    dns().addrs.erase("dyn");
    EXPECT_FALSE(lookup("dyn").ok);
    EXPECT_FALSE(lookup("dyn").ok);
    EXPECT_EQ(dns().forwardCalls["dyn"], 5);
    dok::test::FakeClock::advance(86400);
    attribCalls = 0;
    ns_updateCache();
    EXPECT_EQ(attribCalls, 4);  // the probe with no name, then dyn, fixed and exempt

    // Outside DHCP mode the refresh does nothing.
    nsInitParams q = {};
    init(q);
    attribCalls = 0;
    dok::test::FakeClock::advance(86400);
    ns_updateCache();
    EXPECT_EQ(attribCalls, 0);
}

TEST_F(NameService, HostEntriesSetByTheCallerAnswerLookUps) {
    init();
    struct sockaddr_storage ss = addrOf("192.0.2.40");
    struct addrinfo rec = {};
    rec.ai_family = AF_INET;
    rec.ai_addrlen = sizeof(struct sockaddr_in);
    rec.ai_addr = reinterpret_cast<struct sockaddr*>(&ss);
    char name[] = "Manual.Host";
    rec.ai_canonname = name;
    Lookup a = answer(ns_setHostEntry_(&rec));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.addrs, Strings{"192.0.2.40"});
    EXPECT_EQ(a.official, "manual.host");
    EXPECT_TRUE(lookup("manual.host").ok);
    EXPECT_EQ(dns().forwardCalls.size(), 0u);
    rec.ai_canonname = nullptr;
    EXPECT_EQ(ns_setHostEntry_(&rec), nullptr);
    EXPECT_EQ(ns_setHostEntry_(nullptr), nullptr);
}


// The cache keeps each address in its record's own block, sized to the
// family, not a whole sockaddr_storage. Every reader either copies
// ai_addrlen bytes or reads the fields of the family the record or its
// address names; under the sanitizer, each of those reads of the cache's
// copies (the answer of the setter and a later look-up) stays inside it.
TEST_F(NameService, CachedAddressesKeepEveryByteReadersTake) {
    init();
    struct Case {
        const char* name;
        int recordFamily;
        const char* address;
        socklen_t addrLen;  // what the caller's record claims
        const char* shown;  // the address as the cache's copy reads
    } cases[] = {
        {"four", AF_INET, "192.0.2.41", sizeof(struct sockaddr_in), "192.0.2.41"},
        // The scope id is the last field of an IPv6 address.
        {"six", AF_INET6, "2001:db8::7", sizeof(struct sockaddr_in6), "2001:db8::7"},
        // A caller that claims a whole storage area gets all of it back.
        {"whole", AF_INET, "192.0.2.42", sizeof(struct sockaddr_storage), "192.0.2.42"},
        // A length shorter than the family: the rest of the address reads as zeros.
        {"short", AF_INET6, "2001:db8:1:2:3:4:5:6", sizeof(struct sockaddr_in), "2001:db8:1:2::"},
        // A record whose family is wider than its address's.
        {"mixed", AF_INET6, "192.0.2.43", sizeof(struct sockaddr_in), "192.0.2.43"},
    };
    for (const Case& c : cases) {
        struct sockaddr_storage given = addrOf(c.address);
        if (given.ss_family == AF_INET6) {
            auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&given);
            v6->sin6_port = htons(6881);
            v6->sin6_scope_id = 0x01020304;
        } else {
            reinterpret_cast<struct sockaddr_in*>(&given)->sin_port = htons(6881);
        }
        // A caller's area may hold anything past the address it names.
        memset(reinterpret_cast<char*>(&given) + sockaddr_size(&given), 0x5a,
               sizeof given - (size_t)sockaddr_size(&given));
        struct addrinfo rec = {};
        rec.ai_family = c.recordFamily;
        rec.ai_addrlen = c.addrLen;
        rec.ai_addr = reinterpret_cast<struct sockaddr*>(&given);
        std::string canon = c.name;
        rec.ai_canonname = canon.data();
        dok::UniqueAddrinfo set(ns_setHostEntry_(&rec));
        dok::UniqueAddrinfo looked(ns_getAddrinfoByName_(c.name));
        for (const struct addrinfo* copy : {set.get(), looked.get()}) {
            ASSERT_NE(copy, nullptr) << c.name;
            ASSERT_NE(copy->ai_addr, nullptr) << c.name;
            EXPECT_EQ(copy->ai_family, c.recordFamily) << c.name;
            EXPECT_EQ(copy->ai_addrlen, c.addrLen) << c.name;
            struct sockaddr_storage read;
            memset(&read, 0, sizeof read);
            memcpy(&read, copy->ai_addr, copy->ai_addrlen);
            EXPECT_EQ(memcmp(&read, &given, c.addrLen), 0) << c.name;
            EXPECT_EQ(texts(copy), Strings{c.shown}) << c.name;
            if (copy->ai_family == AF_INET6) {
                char text[INET6_ADDRSTRLEN] = "";
                inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6*>(copy->ai_addr)->sin6_addr,
                          text, sizeof text);
                EXPECT_NE(text[0], '\0') << c.name;
            }
        }
    }
}

// Almost every short name has one full name, kept in the list itself; more
// full names of the same short name, from the file and from the resolver,
// each keep their own addresses as the list grows.
TEST_F(NameService, ManyFullNamesOfOneShortName) {
    writeHosts("10.2.0.1 web.a.example\n"
               "10.2.0.2 web.b.example\n"
               "10.2.0.3 web.c.example\n");
    dns().add("web.d.example", {"192.0.2.4"});
    dns().add("web.e.example", {"192.0.2.5"});
    init();
    const std::pair<const char*, const char*> names[] = {
        {"web.a.example", "10.2.0.1"}, {"web.b.example", "10.2.0.2"}, {"web.c.example", "10.2.0.3"},
        {"web.d.example", "192.0.2.4"}, {"web.e.example", "192.0.2.5"},
    };
    for (int round = 0; round < 2; round++) {
        for (const auto& [name, address] : names) {
            Lookup a = lookup(name);
            ASSERT_TRUE(a.ok) << name;
            EXPECT_EQ(a.addrs, Strings{address}) << name;
            EXPECT_EQ(a.official, name);
        }
    }
    // The second round came from the cache.
    EXPECT_EQ(dns().forwardCalls["web.d.example"], 1);
    EXPECT_EQ(dns().forwardCalls["web.e.example"], 1);
}
TEST_F(NameService, PreferredMaskOrdersAddressesAndABadMaskIsReported) {
    dns().add("multi", {"192.0.2.50", "198.51.100.7"});
    nsInitParams p = {};
    p.preferredMask = "198.51.100.0/24";
    init(p);
    EXPECT_EQ(getLasLogMsg(), nullptr);
    EXPECT_EQ(lookup("multi").addrs, (Strings{"198.51.100.7", "192.0.2.50"}));
    EXPECT_EQ(lookup("multi").official, "multi");

    destroyDnsCache();
    p.preferredMask = "198.51/24";
    init(p);
    ASSERT_NE(getLasLogMsg(), nullptr);
    EXPECT_STREQ(getLasLogMsg(), "NUV_PREFERRED_IP_MASK is malformed/not valid");
    EXPECT_EQ(lookup("multi").addrs, (Strings{"192.0.2.50", "198.51.100.7"}));
}

TEST_F(NameService, NoCacheLookUpTakesTheFileThenTheResolver) {
    writeHosts("10.1.0.5 hostA\n");
    dns().add("web", {"192.0.2.10"}, "Web.Example");
    init();
    char buf[64];
    ASSERT_NE(ns_getHostNameByNameNoCache_("HOSTA", buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "hosta");
    for (int i = 0; i < 2; i++) {
        ASSERT_NE(ns_getHostNameByNameNoCache_("web", buf, sizeof buf), nullptr);
        EXPECT_STREQ(buf, "web.example");
    }
    EXPECT_EQ(dns().forwardCalls["web"], 2);
    EXPECT_EQ(dns().forwardCalls["hosta"], 0);
}

TEST_F(NameService, IgnoringTheHostNameCheckReturnsNamesUnchanged) {
    init();
    ns_setIgnoreHostNameCheck();
    EXPECT_EQ(ns_getIgnoreHostNameCheck(), 1);
    char buf[64];
    ASSERT_NE(ns_getHostNameByName_("Not.Resolved", buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "Not.Resolved");
    EXPECT_TRUE(dns().forwardCalls.empty());
}

// A hosts-file line of the head, blanks up to column cut, then the tail.
std::string lineCutAt(const std::string& head, size_t cut, const std::string& tail) {
    return head + std::string(cut - head.size(), ' ') + tail + "\n";
}

TEST_F(NameService, AnOverlongLineIsCutAndItsRestIgnored) {
    // Lines are read up to 1023 characters: what lies beyond, even a whole
    // address and name, is no line of its own, and a name cut in two is no
    // name at all.
    writeHosts(lineCutAt("10.1.0.5 hostA", 1023, "10.9.9.9 evil") +
               lineCutAt("10.1.0.6 hostB", 1020, "straddle") + "10.1.0.7 hostC\n");
    struct Case {
        const char* hostCacheDisable;  // null: the file loaded into the cache; "y": searched
    } cases[] = {{nullptr}, {"y"}};
    for (const Case& c : cases) {
        dok::ns_resetState();
        logged().clear();
        nsInitParams p = {};
        p.hostCacheDisable = c.hostCacheDisable;
        init(p);
        const char* how = c.hostCacheDisable != nullptr ? "searched" : "loaded";
        EXPECT_EQ(lookup("hostA").addrs, Strings{"10.1.0.5"}) << how;
        EXPECT_EQ(lookup("hostB").addrs, Strings{"10.1.0.6"}) << how;
        EXPECT_EQ(lookup("hostC").addrs, Strings{"10.1.0.7"}) << how;
        EXPECT_FALSE(lookup("evil").ok) << how;
        EXPECT_FALSE(lookup("str").ok) << how;
        EXPECT_FALSE(lookup("addle").ok) << how;
        EXPECT_EQ(getAiFromQALHostFileByName("evil"), nullptr) << how;
        struct sockaddr_storage evil = addrOf("10.9.9.9");
        char name[64];
        EXPECT_EQ(getNiFromQALHostFileBySockaddr(&evil, name, sizeof name), -1) << how;
        EXPECT_GE(countLogged("longer than 1023 characters"), 2) << allLogged();
    }
    // One line is logged once for each time it is read, not once per piece.
    logged().clear();
    EXPECT_EQ(answer(getAiFromQALHostFileByName("hostC")).addrs, Strings{"10.1.0.7"});
    EXPECT_EQ(countLogged("longer than 1023 characters"), 2) << allLogged();
}

TEST_F(NameService, AHostsDirectoryTooLongForThePathIsRefused) {
    // A directory whose "/hosts" would be cut to "/host" by the path buffer.
    std::string longDir = dir_.path();
    while (longDir.size() < 1018)
        longDir += "/" + std::string(std::min<size_t>(200, 1018 - longDir.size() - 1), 'd');
    ASSERT_EQ(longDir.size(), 1018u);
    writeFile(longDir + "/host", "10.9.9.9 evil\n");
    struct Case {
        const char* hostCacheDisable;
    } cases[] = {{nullptr}, {"y"}};
    for (const Case& c : cases) {
        dok::ns_resetState();
        logged().clear();
        nsInitParams p = {};
        p.hostsDir = longDir.c_str();
        p.hostCacheDisable = c.hostCacheDisable;
        init(p);
        EXPECT_FALSE(lookup("evil").ok);
        EXPECT_EQ(getAiFromQALHostFileByName("evil"), nullptr);
        EXPECT_GE(countLogged("is too long for the hosts file path"), 1) << allLogged();
    }
}

TEST_F(NameService, ARangeWithTooManyMembersSkipsItsLine) {
    struct Case {
        const char* range;
    } cases[] = {{"n[1-200000]"}, {"n[1-100000000]"}, {"n[1-70000,1-70000]"}};
    for (const Case& c : cases) {
        writeHosts("10.1.0.5 hostA\n10.1.0.9 " + std::string(c.range) + " big\n10.1.0.7 hostC\n");
        for (const char* disable : {(const char*)nullptr, "y"}) {
            dok::ns_resetState();
            logged().clear();
            nsInitParams p = {};
            p.hostCacheDisable = disable;
            init(p);
            std::string what = std::string(c.range) + (disable != nullptr ? " searched" : " loaded");
            EXPECT_EQ(lookup("hostA").addrs, Strings{"10.1.0.5"}) << what;
            EXPECT_EQ(lookup("hostC").addrs, Strings{"10.1.0.7"}) << what;
            EXPECT_FALSE(lookup("n5").ok) << what;
            EXPECT_FALSE(lookup("big").ok) << what;
            EXPECT_GE(countLogged(std::string(c.range) + " has more than 65536 members"), 1)
                << what << "\n" << allLogged();
        }
    }
}

TEST_F(NameService, TraceAndFailureMessages) {
    dns().add("web", {"192.0.2.10"});
    init({}, LC_TRACE | LC_COMM);
    lookup("web");
    lookup("ghost");
    EXPECT_EQ(countLogged("ns_getAddrinfoByNameEx_: entering...for web"), 1);
    EXPECT_EQ(countLogged("putAiInNameCache: host web is added to namecache"), 1);
    EXPECT_EQ(countLogged("Address returned for host web"), 1);
    EXPECT_EQ(countLogged("failed to get address for host ghost"), 1);
    logged().clear();
    dumpAddrinfo(nullptr, nullptr, LOG_DEBUG, "nothing");
    EXPECT_EQ(allLogged(), "7 dumpAddrinfo: nothing\n7 dumpAddrinfo: struct addrinfo pointer is NULL\n");
}

TEST_F(NameService, ConfiguringSetsTheLogHostNameHook) {
    const char* (*before)(void) = kxLogHostNameHook;
    setenv("VIRTUAL_HOSTNAME", "virt-host", 1);
    init();
    dok::nsNameTheLog_();
    ASSERT_NE(kxLogHostNameHook, before);
    EXPECT_STREQ(kxLogHostNameHook(), "virt-host");
    unsetenv("VIRTUAL_HOSTNAME");
    dok::ns_resetState();
    EXPECT_EQ(kxLogHostNameHook, before);
}

std::vector<std::string> hostsSeenByLog;
void logAskingForTheHostName(int level, const char* text) {
    captureLog(level, text);
    const char* host = kxLogHostNameHook();
    hostsSeenByLog.push_back(host != nullptr ? host : "<null>");
}

TEST_F(NameService, TheLogAskingForTheHostNameDuringALookUpStartsNoOtherLookUp) {
    char system[1025] = "";
    gethostname(system, sizeof system);
    dns().add(system, {"192.0.2.60"}, "me");
    dns().add("web", {"192.0.2.10"});
    nsInitParams p = {};
    p.hostsDir = confDir_.c_str();
    p.logFunc = logAskingForTheHostName;
    p.logClass = LC_TRACE;
    ns_init_(&p);
    dok::nsNameTheLog_();
    hostsSeenByLog.clear();
    EXPECT_TRUE(lookup("web").ok);
    EXPECT_EQ(dns().forwardCalls[system], 0);
    ASSERT_FALSE(hostsSeenByLog.empty());
    EXPECT_EQ(hostsSeenByLog.front(), "<null>");  // not known yet, and not looked up
    EXPECT_STREQ(kxLogHostNameHook(), "me");       // outside a look-up it is
    hostsSeenByLog.clear();
    EXPECT_TRUE(lookup("web").ok);
    EXPECT_EQ(hostsSeenByLog.front(), "me");
}

}  // namespace
