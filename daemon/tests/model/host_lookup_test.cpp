// Tests of the host and cluster look-ups: the sender of a message by
// address, names by hash and by list walk, clusters, the short information
// copy and the address used to reach a host.
#include <unistd.h>

#include "daemon/model/host_addresses.h"
#include "daemon/model/host_table.h"
#include "daemon/model/resource_instance.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/tests/host_fixture.h"
#include "tests/support/log_capture.h"

namespace daemontest {
namespace {

class HostLookup : public HostModel {
protected:
    // Gives the machine's own name an official name, so messages can name it.
    std::string nameTheLocalHost() {
        char system[256] = "";
        gethostname(system, sizeof system - 1);
        nstest::dns().add(system, {"198.18.0.250"}, "me.example");
        return "me.example";
    }
    static std::string addrText(const sockaddr_storage& ss) {
        char buf[64] = "";
        sockaddr_ntop_address(&ss, buf, sizeof buf, 0);
        return buf;
    }
};

TEST_F(HostLookup, ALoopbackSenderIsTheLocalHost) {
    myHostPtr = server("hosta", "198.18.0.1");
    for (const char* loop : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
        struct sockaddr_storage from = nstest::addrOf(loop, 5000);
        EXPECT_EQ(findHostbyAddr(&from, "test"), myHostPtr) << loop;
    }
    EXPECT_TRUE(nstest::dns().reverseCalls.empty()) << "no look-up";
}

TEST_F(HostLookup, AKnownHostFromANewAddressLearnsIt) {
    hostNode* a = server("hosta", "198.18.0.1");
    // The second interface's name leads to both addresses.
    nstest::dns().reverse["198.18.0.99"] = "hosta-if2";
    nstest::dns().add("hosta-if2", {"198.18.0.1", "198.18.0.99"});
    struct sockaddr_storage from = nstest::addrOf("198.18.0.99", 6000);
    // Not known yet: looked up in the background, found once the answer is in.
    EXPECT_EQ(findHostbyAddr(&from, "test"), nullptr);
    takeSenderNames();
    // Anybody's name may list a host's address: the sender is the host only
    // once the host's own name lists the sender's address too.
    EXPECT_EQ(findHostbyAddr(&from, "test"), nullptr);
    nstest::dns().add("hosta", {"198.18.0.1", "198.18.0.99"});
    ns_freeaddrinfo(ns_refreshEntryByName_("hosta"));
    EXPECT_EQ(findHostbyAddr(&from, "test"), a);
    ASSERT_EQ(a->numAddrs, 2);
    EXPECT_EQ(addrText(a->addrs[1]), "198.18.0.99");
    EXPECT_EQ(byAddrKey(local_, "198.18.0.99"), a);

    // The next datagram is found by its key, with the name service forgetting
    // everything.
    dok::ns_resetState();
    nstest::dns() = nstest::FakeDns();
    EXPECT_EQ(findHostbyAddr(&from, "test"), a);
    EXPECT_TRUE(nstest::dns().reverseCalls.empty());
}

// An address is a host's only while the host's name lists it: within a
// round each host's name is looked up again (off the caller's thread), and
// an address the answer lacks leaves the host, said in a line; a host none of
// whose addresses its name lists any more takes the name's new ones; a name
// without an answer leaves its host as it was.
TEST_F(HostLookup, AnAddressIsAHostsOnlyWhileItsNameListsIt) {
    dok::test::LogCapture log;
    hostNode* a = server("hosta", "198.18.0.1");
    hostNode* b = server("hostb", "198.18.0.2");
    hostNode* c = server("hostc", "198.18.0.3");
    struct sockaddr_storage second = nstest::addrOf("198.18.0.91");
    ASSERT_EQ(addHostIPAddr(a, &second), 0);
    ASSERT_EQ(findHNbyAddr(&second), a);
    nstest::dns().add("hostb", {"198.18.0.22"});
    nstest::dns().addrs.erase("hostc");
    const time_t start = 1711800000;
    dok::checkHostAddresses(start);
    for (int s = 1; s <= 120 && (a->numAddrs != 1 || addrText(b->addrs[0]) != "198.18.0.22"); s++) {
        takeSenderNames();
        dok::checkHostAddresses(start + s);
    }
    ASSERT_EQ(a->numAddrs, 1);
    EXPECT_EQ(addrText(a->addrs[0]), "198.18.0.1");
    EXPECT_EQ(findHNbyAddr(&second), nullptr);
    EXPECT_EQ(byAddrKey(local_, "198.18.0.91"), nullptr);
    EXPECT_TRUE(log.contains("checkHostAddresses: 198.18.0.91 is no longer an address of host <hosta>: its name now "
                             "lists 198.18.0.1"))
        << log.text();
    ASSERT_EQ(b->numAddrs, 1);
    EXPECT_EQ(addrText(b->addrs[0]), "198.18.0.22");
    EXPECT_EQ(byAddrKey(local_, "198.18.0.22"), b);
    EXPECT_EQ(byAddrKey(local_, "198.18.0.2"), nullptr);
    ASSERT_EQ(c->numAddrs, 1);
    EXPECT_EQ(byAddrKey(local_, "198.18.0.3"), c);
    EXPECT_GT(nstest::dns().forwardCalls["hostc"], 0) << "hostc was never looked up again";
}

TEST_F(HostLookup, AnAddressWhoseNameIsConfiguredIsFoundByName) {
    hostNode* a = server("hosta", "198.18.0.1");
    hostNode* c = server("hostc", "198.18.0.3", HENTRY_CLIENT);
    nstest::dns().reverse["198.18.0.98"] = "hosta";
    nstest::dns().add("hosta", {"198.18.0.1", "198.18.0.98"});
    nstest::dns().reverse["198.18.0.97"] = "hostc";
    nstest::dns().add("hostc", {"198.18.0.3", "198.18.0.97"});
    dok::ns_resetState();
    struct sockaddr_storage fromA = nstest::addrOf("198.18.0.98");
    struct sockaddr_storage fromC = nstest::addrOf("198.18.0.97");
    EXPECT_EQ(findHNbyAddr(&fromA), nullptr) << "named only once its look-up has ended";
    EXPECT_EQ(findHNbyAddr(&fromC), nullptr);
    takeSenderNames();
    EXPECT_EQ(findHNbyAddr(&fromA), a);
    EXPECT_EQ(findHNbyAddr(&fromC), c);
    EXPECT_EQ(findHNbyAddr(nullptr), nullptr);
}

// The canonical name an answer gives is what the zone that answers says,
// and a stranger's zone may call the stranger's name an alias of a host
// ("x.evil.example CNAME hosta" with "hosta A <the stranger>" in one
// answer): the alias's target names the sender only when the target's own
// name, as this process resolves it (its cache or the hosts file, else a
// look-up of that name off the caller's thread, pending meanwhile), lists
// the address. The qualified name a reverse look-up gives, which the
// configured suffix cuts to a host's name, is that host's by its own
// addresses. Neither a sender's answer kept in the name service's caches
// nor a look-up of a name a request gives makes the host's own name list
// the stranger.
TEST_F(HostLookup, AnAliasNamesASenderOnlyWhenItsTargetsOwnNameListsTheAddress) {
    nsInitParams params = {};
    params.stripDomain = ".lab.example";
    ns_init_(&params);
    struct Case {
        std::string what;
        std::string host;
        std::vector<std::string> own;  // the host's own name's addresses, the first its configured one
        bool known;                    // this process has the host's name in its cache
        std::string sender;
        std::string reverse;                  // the sender's reverse name
        std::vector<std::string> addresses;   // what the look-up of the reverse name answers
        std::string canonical;                // and the canonical name it gives ("": none)
        bool isHost;
    } cases[] = {
        {"a stranger's zone calls its name an alias of hosta", "hosta", {"198.18.0.1"}, true, "198.18.1.62",
         "x.evil.example", {"198.18.1.62"}, "hosta", false},
        {"a stranger's zone lists hostb's address first", "hostb", {"198.18.0.2"}, true, "198.18.1.63",
         "y.evil.example", {"198.18.0.2", "198.18.1.63"}, "hostb", false},
        {"an alias of hostc whose own name lists the address", "hostc", {"198.18.0.3", "198.18.0.13"}, true,
         "198.18.0.13", "hostc-ib", {"198.18.0.3", "198.18.0.13"}, "hostc", true},
        {"an alias of hoste whose own name is looked up first", "hoste", {"198.18.0.5", "198.18.0.15"}, false,
         "198.18.0.15", "hoste-ib", {"198.18.0.5", "198.18.0.15"}, "hoste", true},
        {"an alias of hostf whose own name, looked up, does not list it", "hostf", {"198.18.0.6"}, false,
         "198.18.1.66", "z.evil.example", {"198.18.1.66"}, "hostf", false},
        {"hostd's second address under its qualified name", "hostd", {"198.18.0.4"}, true, "198.18.0.14",
         "hostd.lab.example", {"198.18.0.4", "198.18.0.14"}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hostNode* node = server(c.host, c.own[0]);
        ASSERT_NE(node, nullptr);
        nstest::dns().add(c.host, c.own);
        if (c.known)
            ns_freeaddrinfo(ns_refreshEntryByName_(c.host.c_str()));
        else
            ns_deleteEntryByName_(c.host.c_str());
        nstest::dns().reverse[c.sender] = c.reverse;
        nstest::dns().add(c.reverse, c.addresses, c.canonical);
        struct sockaddr_storage from = nstest::addrOf(c.sender, 1000);
        EXPECT_EQ(findHostbyAddr(&from, "test"), nullptr) << "named only once its look-up has ended";
        takeSenderNames();
        if (!c.known) {
            EXPECT_EQ(findHostbyAddr(&from, "test"), nullptr) << "before its host's own name is in";
            EXPECT_TRUE(dok::senderAwaited(&from));
            takeSenderNames();
        }
        EXPECT_EQ(findHNbyAddr(&from), c.isHost ? node : nullptr);
        EXPECT_EQ(findHostbyAddr(&from, "test"), c.isHost ? node : nullptr);
        if (c.isHost)
            continue;
        EXPECT_EQ(node->numAddrs, 1) << "the stranger's address is not the host's";
        char name[256] = "";
        ASSERT_TRUE(dok::senderOfficialName(&from, name, sizeof name));
        EXPECT_EQ(std::string(name), c.reverse) << "the stranger is named by its own name";

        // The stranger's answer kept in the name service's caches (a look-up
        // of its name), its own background answer forgotten.
        ns_freeaddrinfo(ns_getAddrinfoByName_(c.reverse.c_str()));
        dok::resetSenderNames();
        EXPECT_EQ(findHostbyAddr(&from, "test"), nullptr) << "from the caches";
        // A request gives the stranger's name: its answer stays the name's.
        dok::UniqueAddrinfo found;
        const std::string other = "w." + c.reverse;
        nstest::dns().add(other, c.addresses, c.host);
        EXPECT_EQ(dok::nameAddresses(other.c_str(), &found), dok::SenderName::Pending);
        takeSenderNames();
        EXPECT_EQ(dok::nameAddresses(other.c_str(), &found), dok::SenderName::Named);
        dok::UniqueAddrinfo own(ns_getAddrinfoByNameEx_(c.host.c_str(), NS_OPT_KNOWN));
        EXPECT_FALSE(dok::addressAmong(&from, own.get())) << "the host's own name lists the stranger";
        EXPECT_EQ(findHostbyAddr(&from, "test"), nullptr) << "after the request";
        EXPECT_EQ(node->numAddrs, 1);
    }
}

TEST_F(HostLookup, UnknownSendersAreReported) {
    server("hosta", "198.18.0.1");
    const std::string me = nameTheLocalHost();
    nstest::dns().reverse["198.18.0.200"] = "stranger";
    nstest::dns().add("stranger", {"198.18.0.200"});
    const std::string outside =
        "test: Host <stranger> is unknown by configuration; all hosts used by NUV must have unique official names.";
    struct Case {
        std::string what;
        int masterCandidate;
        int floatMax;
        int multiCluster;
        bool reported;
    };
    const Case cases[] = {
        {"master candidate", 1, 0, 0, true},
        {"not a master candidate", 0, 0, 0, false},
        {"floating clients enabled", 1, 2, 0, false},
        {"multi-cluster mode", 1, 0, 1, false},
    };
    struct sockaddr_storage stranger = nstest::addrOf("198.18.0.200", 7000);
    for (const Case& c : cases) {
        isMasterCandidate = c.masterCandidate;
        setFloatClientMax(c.floatMax);
        fendrelMode = c.multiCluster;
        findHostbyAddr(&stranger, "test");
        takeSenderNames();
        LevelLog log;
        EXPECT_EQ(findHostbyAddr(&stranger, "test"), nullptr) << c.what;
        EXPECT_EQ(log.has(outside), c.reported) << c.what << "\n" << log.all();
        // A host removed that still sends is no fault of this daemon's, and
        // is said once a minute however often it sends.
        if (c.reported) {
            EXPECT_EQ(log.levelOf(outside), LOG_WARNING) << log.all();
            LevelLog again;
            for (int i = 0; i < 30; i++)
                EXPECT_EQ(findHostbyAddr(&stranger, "test"), nullptr);
            EXPECT_FALSE(again.has(outside)) << again.all();
        }
    }
    fendrelMode = 0;

    struct sockaddr_storage nobody = nstest::addrOf("198.18.5.5", 7869);
    findHostbyAddr(&nobody, "test");
    takeSenderNames();
    LevelLog log;
    EXPECT_EQ(findHostbyAddr(&nobody, "test"), nullptr);
    // A stranger's address, or a forged one: no fault of the daemon's.
    EXPECT_EQ(log.levelOf("test: Host 198.18.5.5:7869 is unknown by " + me), LOG_WARNING) << log.all();

    // An address costs a forger nothing: the lines over all addresses are
    // limited as well, not only each address's.
    std::vector<struct sockaddr_storage> forged;
    for (int i = 0; i < 3 * dok::kRefusalLinesPerReason; i++)
        forged.push_back(nstest::addrOf("198.18.6." + std::to_string(i + 1), 7869));
    for (const auto& from : forged)
        findHostbyAddr(&from, "test");
    takeSenderNames();
    LevelLog flood;
    for (const auto& from : forged)
        EXPECT_EQ(findHostbyAddr(&from, "test"), nullptr);
    const std::string all = flood.all();
    size_t lines = 0;
    for (size_t at = all.find("is unknown by " + me); at != std::string::npos; at = all.find("is unknown by " + me, at + 1))
        lines++;
    EXPECT_GE(lines, 1u) << all;
    EXPECT_LE(lines, (size_t)dok::kRefusalLinesPerReason) << all;
}

TEST_F(HostLookup, WithoutTheLocalClusterEverySenderIsUnknownAndTheDaemonGoesOn) {
    server("hosta", "198.18.0.1");
    myClusterPtr = nullptr;
    LevelLog log;
    struct sockaddr_storage from = nstest::addrOf("198.18.0.1", 7000);
    EXPECT_EQ(findHNbyAddr(&from), nullptr);
    EXPECT_EQ(findHostbyAddr(&from, "test"), nullptr);
    const std::string line =
        "DOK did not receive a master DOK notification prior to a shutdown request or the DOK listening port is not "
        "configured correctly.";
    std::string all = log.all();
    size_t first = all.find(line);
    ASSERT_NE(first, std::string::npos) << all;
    EXPECT_EQ(all.find(line, first + 1), std::string::npos) << "logged once";
    // A host waiting for its master's announcement, shut down or connected
    // to meanwhile: what happened, no fault of anybody's.
    EXPECT_EQ(log.levelOf(line), LOG_INFO) << all;
    myClusterPtr = local_;
}

TEST_F(HostLookup, NamesByHashAndByListWalk) {
    hostNode* a = server("hosta", "198.18.0.1");
    hostNode* b = server("hostb", "198.18.0.2");
    hostNode* c = server("hostc", "198.18.0.3", HENTRY_CLIENT);
    struct Case {
        std::string name;
        hostNode* server;
        hostNode* client;
    };
    const Case cases[] = {
        {"hosta", a, nullptr},
        {"HOSTA", a, nullptr},              // another case: the list walk
        {"hostb.example.com", b, nullptr},  // qualified: the list walk
        {"host", nullptr, nullptr},
        {"hostc", nullptr, c},
        {"_ID_=0", nullptr, nullptr},       // a host-number key is no name
    };
    for (const Case& k : cases) {
        EXPECT_EQ(findHostbyHash(local_, k.name.c_str()), k.server) << k.name;
        EXPECT_EQ(findClientbyHash(local_, k.name.c_str()), k.client) << k.name;
    }
    EXPECT_EQ(h_getEnt_(&local_->serverTable, "HOSTA"), nullptr) << "the table holds the exact name only";
    EXPECT_EQ(findHostbyList(local_->servers, "HostB"), b);
    EXPECT_EQ(findHostbyNo(local_->servers, 1), b);
    EXPECT_EQ(findHostbyNo(local_->servers, 5), nullptr);
    EXPECT_EQ(findHostbyHash(nullptr, "hosta"), nullptr);
}

// The local lists are searched through an index of first name labels; its
// answers must be those of a plain walk however the lists were changed, by
// the table's own functions or by hand.
TEST_F(HostLookup, NameLookUpsAgreeWithAListWalkWhateverChangedTheLists) {
    server("hosta", "198.18.0.1");
    hostNode* b = server("hostb.example.com", "198.18.0.2");
    server("HostC", "198.18.0.3");
    hostNode* d = server("hostd", "198.18.0.4", HENTRY_CLIENT);
    auto walk = [](const hostNode* p, const char* name) -> const hostNode* {
        for (; p != nullptr; p = p->next) {
            if (equalHost_(p->name, name))
                return p;
        }
        return nullptr;
    };
    const char* const names[] = {"hosta",   "HOSTA.example", "hostb",  "hostb.example.com", "hostb.other",
                                 "hostc.x", "hostd",         "hoste",  "byhand",            "BYHAND.tail",
                                 "nohost",  "host",          ""};
    auto agree = [&](const char* step) {
        SCOPED_TRACE(step);
        for (const char* n : names) {
            EXPECT_EQ(findHostbyList(local_->servers, n), walk(local_->servers, n)) << n;
            EXPECT_EQ(findHostbyList(local_->clients, n), walk(local_->clients, n)) << n;
        }
    };
    agree("as added");
    EXPECT_EQ(findHostbyHash(local_, "HOSTB"), b);

    removeHost(local_, b);
    freeHostNodes(b, 0);
    agree("a server removed");
    server("hoste", "198.18.0.5");
    agree("a server added after the removal");

    // Linked by hand, at the head and at the tail, as no table function does.
    hostNode* head = initHostNode();
    head->name = strdup("byhand");
    head->next = local_->servers;
    local_->servers = head;
    agree("a node linked by hand at the head");
    EXPECT_EQ(findHostbyHash(local_, "byhand"), head);
    hostNode* tail = initHostNode();
    tail->name = strdup("byhand.tail");
    local_->serversTail->next = tail;
    local_->serversTail = tail;
    agree("a node linked by hand at the tail");

    ASSERT_TRUE(dok::unlinkHost(&local_->clients, &local_->clientsTail, d));
    dok::removeHostKeys(&local_->clientTable, &local_->addrTable, d);
    freeHostNodes(d, 0);
    agree("the client unlinked");
    server("hostd", "198.18.0.4", HENTRY_CLIENT);
    agree("the client back");
}

TEST_F(HostLookup, FindHostPrefersTheLocalClusterThenGoesInListOrder) {
    hostNode* localClient = server("shared", "198.18.0.10", HENTRY_CLIENT);
    clusterNode* far = addCluster("far", nullptr, "f", 2);
    clusterNode* farther = addCluster("farther", nullptr, "f", 3);
    ASSERT_NE(farther, nullptr);
    // Remote clusters' nodes, as the multi-cluster exchange builds them.
    auto remote = [](clusterNode* c, const char* name, bool isServer) {
        hostNode* n = initHostNode();
        n->name = strdup(name);
        hostNode** head = isServer ? &c->servers : &c->clients;
        hostNode** tail = isServer ? &c->serversTail : &c->clientsTail;
        n->next = nullptr;
        if (*tail != nullptr)
            (*tail)->next = n;
        else
            *head = n;
        *tail = n;
        return n;
    };
    remote(far, "shared", true);
    hostNode* farOnly = remote(far, "remote1", false);
    hostNode* newestFirst = remote(farther, "remote1", true);
    EXPECT_EQ(findHost("shared"), localClient) << "a local client before a remote server";
    EXPECT_EQ(findHost("remote1"), newestFirst) << "clusters in list order, newest first";
    EXPECT_EQ(findHost("REMOTE1"), newestFirst);
    EXPECT_EQ(findHost("nowhere"), nullptr);

    struct Case {
        const char* name;
        clusterNode* cluster;
    };
    for (const Case& k : {Case{"local", local_}, Case{"shared", local_}, Case{"far", far}, Case{"remote1", farther},
                          Case{"FAR", nullptr}, Case{"nowhere", nullptr}})
        EXPECT_EQ(findClusterOfHost(k.name), k.cluster) << k.name;
    EXPECT_EQ(findCluster(targetClusterList, "far"), far);
    EXPECT_EQ(findCluster(targetClusterList, "Far"), nullptr);
    EXPECT_EQ(findClusterbyNo(targetClusterList, far->clusterNo), far);
    EXPECT_EQ(findClusterbyNo(targetClusterList, 99), nullptr);
    (void)farOnly;
}

TEST_F(HostLookup, AHostsAddressesAndTheAddressToReachIt) {
    hostNode* a = server("hosta", "198.18.0.1");
    struct sockaddr_storage mine = nstest::addrOf("198.18.0.1", 99);
    struct sockaddr_storage other = nstest::addrOf("198.18.0.2");
    EXPECT_EQ(equivHostAddr(a, &mine), 1);
    EXPECT_EQ(equivHostAddr(a, &other), 0);
    EXPECT_EQ(equivHostAddr(nullptr, &mine), 0);

    struct sockaddr_storage buf;
    memset(&buf, 0xff, sizeof buf);
    ASSERT_EQ(getHostNodeIPAddr(a, &buf), 1);
    EXPECT_EQ(addrText(buf), "198.18.0.1");
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&buf)[sizeof(sockaddr_in)], 0) << "cleared beyond the address";
    EXPECT_EQ(getHostNodeIPAddr(a, nullptr), 0);

    // A host taken by its address is looked up again each time.
    Entry e;
    e.name = "dhcp1";
    e.addr = "198.18.0.77";
    hostNode* d = add(e);
    ASSERT_NE(d, nullptr);
    d->addrs[0] = nstest::addrOf("198.18.0.76");
    ASSERT_EQ(getHostNodeIPAddr(d, &buf), 1);
    EXPECT_EQ(addrText(buf), "198.18.0.77") << "the name service's answer, not the stored address";
    // A name the name service does not know is asked in the background: a
    // silent name server holds nobody, and the address the host came from
    // serves until a name server answers.
    free(d->name);
    d->name = strdup("gone");
    dok::test::forwardHeld() = true;
    ASSERT_EQ(getHostNodeIPAddr(d, &buf), 1);
    EXPECT_EQ(addrText(buf), "198.18.0.76");
    ASSERT_TRUE(dok::test::waitFor([] { return dok::test::forwardWaiting() > 0; })) << "asked in the background";
    nstest::dns().add("gone", {"198.18.0.78"});
    dok::test::forwardHeld() = false;
    takeSenderNames();
    ASSERT_EQ(getHostNodeIPAddr(d, &buf), 1);
    EXPECT_EQ(addrText(buf), "198.18.0.78") << "the name server's answer once it came";

    hostNode* bare = initHostNode();
    EXPECT_EQ(getHostNodeIPAddr(bare, &buf), 0) << "no address stored";
    freeHostNodes(bare, 0);
}

TEST_F(HostLookup, InDhcpModeAnAddressBelongsToAHostByName) {
    hostNode* a = server("dyn1", "198.18.0.1");
    nsInitParams p = {};
    p.dhcpEnv = "y";
    ns_init_(&p);
    ASSERT_EQ(isInDHCPEnv2(), 1);
    nstest::dns().reverse["198.18.0.90"] = "DYN1";
    nstest::dns().add("DYN1", {"198.18.0.90"});
    // The host has moved: its name, in any spelling, leads to its new address.
    nstest::dns().add("dyn1", {"198.18.0.90"});
    nstest::dns().reverse["198.18.0.91"] = "dyn2";
    nstest::dns().add("dyn2", {"198.18.0.91"});
    struct sockaddr_storage renamed = nstest::addrOf("198.18.0.90");
    struct sockaddr_storage other = nstest::addrOf("198.18.0.91");
    struct sockaddr_storage unnamed = nstest::addrOf("198.18.0.92");
    EXPECT_EQ(equivHostAddr(a, &renamed), 1);
    EXPECT_EQ(equivHostAddr(a, &other), 0);
    EXPECT_EQ(equivHostAddr(a, &unnamed), 0);
}

TEST_F(HostLookup, SharedResourcesOfAHost) {
    hostNode* a = server("hosta", "198.18.0.1");
    int row = resNameDefined("bigmem");
    ASSERT_GE(row, 0);
    resourceInstance instance = {};
    instance.resName = const_cast<char*>("bigmem");
    instance.numHosts = 1;
    resourceInstance* list[] = {&instance};
    a->instances = list;
    a->numInstances = 1;
    EXPECT_EQ(definedSharedResource(a, &allInfo), 0);
    allInfo.resItems[row].flags |= RSRC_SHARED;
    EXPECT_EQ(definedSharedResource(a, &allInfo), 1);
    instance.resName = const_cast<char*>("nosuch");
    EXPECT_EQ(definedSharedResource(a, &allInfo), 0);
    a->instances = nullptr;
    a->numInstances = 0;
}

TEST_F(HostLookup, ShortInformationCopies) {
    shortKxInfo empty = {};
    EXPECT_EQ(shortKxInfoDup(&empty), nullptr);
    EXPECT_EQ(shortKxInfoDup(nullptr), nullptr);

    shortKxInfo* copy = shortKxInfoDup(&shortInfo);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->nRes, shortInfo.nRes);
    ASSERT_EQ(copy->nTypes, shortInfo.nTypes);
    ASSERT_EQ(copy->nModels, shortInfo.nModels);
    for (int i = 0; i < copy->nRes; i++) {
        EXPECT_STREQ(copy->resName[i], shortInfo.resName[i]);
        EXPECT_NE(copy->resName[i], shortInfo.resName[i]);
    }
    for (int i = 0; i < copy->nTypes; i++)
        EXPECT_STREQ(copy->hostTypes[i], shortInfo.hostTypes[i]);
    for (int i = 0; i < copy->nModels; i++) {
        EXPECT_STREQ(copy->hostModels[i], shortInfo.hostModels[i]);
        EXPECT_EQ(copy->cpuFactor[i], shortInfo.cpuFactor[i]);
    }
    EXPECT_EQ(copy->stringResBitMaps, nullptr) << "nothing else is copied";
    shortKxInfoDestroy(copy);

    // A record from a remote cluster: a long name is cut, impossible counts refused.
    std::string longName(60, 'r');
    char* names[] = {longName.data()};
    shortKxInfo remote = {};
    remote.nRes = 1;
    remote.resName = names;
    copy = shortKxInfoDup(&remote);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy->resName[0]), std::string(39, 'r'));
    shortKxInfoDestroy(copy);
    remote.nTypes = KX_MAXTYPES + 1;
    EXPECT_EQ(shortKxInfoDup(&remote), nullptr);
    remote.nTypes = -1;
    EXPECT_EQ(shortKxInfoDup(&remote), nullptr);
}

}  // namespace
}  // namespace daemontest
