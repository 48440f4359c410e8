// Hosts joining and leaving a running master, on real datagrams: the add-host
// request with its refusals and its records (host cache or cluster file),
// the administrator's removal and the candidates' notice, and what a removal
// takes out of the model.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/containers/bitset.h"
#include "comm/wire/admin_msg.h"
#include "base/time/clock.h"
#include "daemon/core/kservice.h"
#include "daemon/core/main_loop.h"
#include "daemon/core/periodic.h"
#include "daemon/membership/add_host_request.h"
#include "daemon/membership/cluster_file_edit.h"
#include "daemon/membership/removal.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/local_cluster.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/rsrcmap_list.h"
#include "daemon/runtime/dynamic_host_range.h"
#include "daemon/runtime/expired_dynamic_hosts.h"
#include "daemon/tests/membership_fixture.h"
#include "daemon/tests/handler_call.h"
#include "daemon/tests/held_write.h"
#include "daemon/tests/live_request.h"
#include "daemon/tests/pair_arrays.h"
#include "daemon/tests/rvmod_fixture.h"
#include "tests/support/fresh_process.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/wait.h"

namespace daemontest {
namespace {

using dok::test::readFile;

using dok::test::LogCapture;
using Port = RawSender::Port;

const std::string kHostdAddr = "198.18.0.4";
const std::string kHosteAddr = "198.18.0.5";
const std::string kHostfAddr = "198.18.0.6";
const char kRange[] = "198.18.0.4-20";

class MembershipRequests : public MembershipFixture {
protected:
    void SetUp() override {
        AuthFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        setUpMembership(kRange, {{"hostd", kHostdAddr}, {"hoste", kHosteAddr}, {"hostf", kHostfAddr}});
        if (HasFatalFailure())
            return;
        nstest::dns().add("hostx", {kStrangerAddr});
        nstest::dns().reverse[kStrangerAddr] = "hostx";
    }
    std::string moreSections() const override {
        return section("Resource", "RESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                                   "licA Numeric - N (licences)\n");
    }

    static std::string removeBody(const std::string& name) {
        std::string n = name;
        qalRemoveHost body{n.data()};
        return dok::test::encodeBody((xdrproc_t)xdr_qalRemoveHost, &body);
    }

    std::string cache() const { return readFile(cachePath()); }
    int nodesNamed(const char* name) const {
        int n = 0;
        for (hostNode* h = local_->servers; h != nullptr; h = h->next)
            n += strcmp(h->name, name) == 0 ? 1 : 0;
        return n;
    }
    // Announcements the master recorded for the address, with their flags.
    static std::vector<int> announcedTo(const std::string& addr) {
        std::vector<int> flags;
        for (const auto& d : sentDgrams())
            if (d.to == addr)
                if (auto a = decodeAnnouncement(d.bytes))
                    flags.push_back(a->reg.flags);
        return flags;
    }
};

// Every refusal leaves the model and the cache as they were.
TEST_F(MembershipRequests, RefusedJoinsChangeNothing) {
    RawSender hostd(kHostdAddr, Port::Privileged);
    RawSender outside(kStrangerAddr, Port::Privileged);
    struct Case {
        const char* what;
        std::function<void()> setup;
        RawSender* sender;
        std::string name;
        std::string body;  // empty: the joining pairs of name
        int code;
    } cases[] = {
        {"not the master", [] { masterMe = 0; }, &hostd, "hostd", "", DOKE_IGNORED},
        {"no range", [] { setDynamicHostAddrRange(nullptr); }, &hostd, "hostd", "", DOKE_ADDHOST_DENIED},
        {"an empty range", [] { setDynamicHostAddrRange(""); }, &hostd, "hostd", "", DOKE_ADDHOST_DENIED},
        {"a sender outside the range", [] {}, &outside, "hostx", "", DOKE_DENIED},
        {"a body that does not decode", [] {}, &hostd, "hostd", "\x01\x02", DOKE_BAD_DATA},
        {"a newline in a value", [] {}, &hostd, "hostd", addBody("hostd", joining("hostd", {{"model", "m\nx"}})),
         DOKE_BAD_DATA},
        {"a comment in a value", [] {}, &hostd, "hostd", addBody("hostd", joining("hostd", {{"type", "t#1"}})),
         DOKE_BAD_DATA},
        {"an unbalanced parenthesis", [] {}, &hostd, "hostd",
         addBody("hostd", joining("hostd", {{"resource", "(bigmem"}})), DOKE_BAD_DATA},
        {"a blank outside parentheses", [] {}, &hostd, "hostd",
         addBody("hostd", joining("hostd", {{"model", "a b"}})), DOKE_BAD_DATA},
        {"another host's HOSTNAME", [] {}, &hostd, "hostd", addBody("hostd", {{"HOSTNAME", "hoste"}}),
         DOKE_BAD_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        c.setup();
        const std::string body = c.body.empty() ? addBody(c.name, joining(c.name)) : c.body;
        EXPECT_EQ(joinReply(*c.sender, body), c.code);
        EXPECT_EQ(node(c.name.c_str()), nullptr);
        EXPECT_TRUE(cachedLines().empty()) << cache();
        if (c.code == DOKE_DENIED) {
            EXPECT_TRUE(log.contains("addHostReq: Received request <DOK_ADD_HOST> from non-NUV host " + kStrangerAddr))
                << log.text();
        }
        masterMe = 1;
        setDynamicHostAddrRange(kRange);
    }
    EXPECT_TRUE(sentDgrams().empty()) << "nobody was announced to";
}

// A new host: a dynamic server, one cache line, the master's announcement
// with the send-configuration flag. Asking again finds the node; changed
// resources replace the line; a lost line is written again.
TEST_F(MembershipRequests, AJoiningHostIsAdmittedOnceAndItsRecordFollowsIt) {
    RawSender hostd(kHostdAddr, Port::Privileged);
    const int before = local_->numServers;
    ASSERT_EQ(addHost(hostd, "hostd", joining("hostd")), DOKE_OK);
    hostNode* d = node("hostd");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->flags & HFLAG_DYNAMIC_SERVER);
    EXPECT_EQ(local_->numServers, before + 1);
    ASSERT_EQ(cachedLines().size(), 1u) << cache();
    EXPECT_EQ(cachedLines()[0].rfind("hostd\t", 0), 0u);
    ASSERT_EQ(announcedTo(kHostdAddr).size(), 1u);
    EXPECT_TRUE(announcedTo(kHostdAddr)[0] & SEND_CONF);
    EXPECT_GE(oUdpCnt[DOK_ADD_HOST], 1) << "the reply is counted under its request";

    // Again, unchanged: the same node, the same line, another announcement.
    const std::string line = cache();
    ASSERT_EQ(addHost(hostd, "hostd", joining("hostd")), DOKE_OK);
    EXPECT_EQ(nodesNamed("hostd"), 1);
    EXPECT_EQ(cache(), line);
    EXPECT_EQ(announcedTo(kHostdAddr).size(), 2u);

    // Its resources changed: the node's bits and the line follow.
    const int bigmem = validResource("bigmem");
    ASSERT_GE(bigmem, 0);
    ASSERT_EQ(addHost(hostd, "hostd", joining("hostd", {{"resource", "bigmem"}})), DOKE_OK);
    EXPECT_TRUE(dok::wordBitIsSet(d->resBitMaps, bigmem));
    ASSERT_EQ(cachedLines().size(), 1u) << cache();
    EXPECT_NE(cachedLines()[0].find("bigmem"), std::string::npos) << cache();

    // A line lost (a write that failed) is written at the next request.
    ASSERT_EQ(removeHostFromCacheFile("hostd"), 1);
    ASSERT_EQ(addHost(hostd, "hostd", joining("hostd", {{"resource", "bigmem"}})), DOKE_OK);
    EXPECT_EQ(cachedLines().size(), 1u) << cache();

    // Kept expired hosts: the request revives the host and rewrites its line.
    keepDynamicHost = 1;
    d->status[0] |= HOST_STAT_EXPIRED;
    d->inactivityCount = 50;
    numExpiredDynamicHost = 1;
    ASSERT_EQ(addHost(hostd, "hostd", joining("hostd", {{"resource", "bigmem"}})), DOKE_OK);
    EXPECT_EQ(d->status[0] & HOST_STAT_EXPIRED, 0);
    EXPECT_EQ(numExpiredDynamicHost, 0);
    EXPECT_EQ(d->inactivityCount, 0);
    EXPECT_EQ(nodesNamed("hostd"), 1);

    // Another host cannot speak for hostd: its address resolves to hoste.
    RawSender hoste(kHosteAddr, Port::Privileged);
    ASSERT_EQ(addHost(hoste, "hostd", joining("hostd")), DOKE_UNKNOWN_HOST);
    ASSERT_GE(d->numAddrs, 1);
    EXPECT_EQ(addressText(d->addrs[0]), kHostdAddr);
}

// An IPv4-mapped IPv6 sender is judged by the IPv4 address it maps.
TEST_F(MembershipRequests, AMappedSenderIsTestedAgainstTheIPv4Ranges) {
    auto mapped = [](const std::string& v4) {
        struct sockaddr_storage ss{};
        auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(1000);
        EXPECT_EQ(inet_pton(AF_INET6, ("::ffff:" + v4).c_str(), &in6->sin6_addr), 1);
        return ss;
    };
    LogCapture log;
    callHandler([](XDR* x, struct sockaddr_storage* f, NUVHeader* h, int) { addHostReq(x, f, h); },
                requestHeader(DOK_ADD_HOST, 9), addBody("hostx", joining("hostx")), mapped(kStrangerAddr));
    EXPECT_EQ(node("hostx"), nullptr);
    EXPECT_TRUE(log.contains("from non-NUV host " + kStrangerAddr)) << log.text();
    // Its proof is the IPv4 address's too: the answer that asks for it is
    // taken on its way out, and the join sent again with its token.
    std::string token;
    {
        dok::test::ScopedHook<int (*)(const char*, int, struct sockaddr_storage*)> taken(dokDgramSendHook,
                                                                                        recordDgram);
        sentDgrams().clear();
        callHandler([](XDR* x, struct sockaddr_storage* f, NUVHeader* h, int) { addHostReq(x, f, h); },
                    requestHeader(DOK_ADD_HOST, 10), addBody("hostd", joining("hostd")), mapped(kHostdAddr));
        ASSERT_EQ(sentDgrams().size(), 1u);
        auto asked = decodeReply(sentDgrams().back().bytes);
        ASSERT_TRUE(asked.has_value());
        token = dok::test::proofAsked(asked->hdr.opCode, asked->body);
        sentDgrams().clear();
    }
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(node("hostd"), nullptr);
    namesLookedUp({"hostd"});
    callHandler([](XDR* x, struct sockaddr_storage* f, NUVHeader* h, int) { addHostReq(x, f, h); },
                requestHeader(DOK_ADD_HOST, 11), dok::test::withProof(addBody("hostd", joining("hostd")), token),
                mapped(kHostdAddr));
    ASSERT_NE(node("hostd"), nullptr);
    EXPECT_TRUE(node("hostd")->flags & HFLAG_DYNAMIC_SERVER);
}

// The administrator's removal: the node, its cache line and its instances go
// (an instance it held alone with its map entry), the others keep theirs.
TEST_F(MembershipRequests, AnAdministratorRemovesADynamicHost) {
    RawSender hostd(kHostdAddr, Port::Privileged);
    ASSERT_EQ(addHost(hostd, "hostd", joining("hostd")), DOKE_OK);
    hostNode* d = node("hostd");
    ASSERT_NE(d, nullptr);
    hostNode* c = node("hostc");
    hostNode* alone[] = {d};
    hostNode* withB[] = {d, peerNode_};
    hostNode* withC[] = {c, d};
    ASSERT_NE(addResource("b1", 1, alone, "2", RSRCMAP_HOSTS, nullptr, 0), nullptr);
    ASSERT_NE(addResource("b2", 2, withB, "3", RSRCMAP_HOSTS, nullptr, 0), nullptr);
    ASSERT_NE(addResource("b3", 2, withC, "4", RSRCMAP_HOSTS, nullptr, 0), nullptr);
    ASSERT_NE(dok::findRsrcmapEnt("b1"), nullptr);
    const int servers = local_->numServers;

    RawSender root(kLocalAddr, Port::Privileged);
    ASSERT_EQ(replyTo(root, header(DOK_DYN_REMOVE_HOST), Block{}.bytes() + removeBody("hostd")), DOKE_OK);
    EXPECT_EQ(node("hostd"), nullptr);
    EXPECT_EQ(local_->numServers, servers - 1);
    EXPECT_TRUE(cachedLines().empty()) << cache();
    EXPECT_EQ(inHostResourcs("b1"), nullptr);
    EXPECT_EQ(dok::findRsrcmapEnt("b1"), nullptr) << "the emptied instance's map entry went";
    for (const char* name : {"b2", "b3"}) {
        SCOPED_TRACE(name);
        hostResource* r = inHostResourcs(name);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->numInstances, 1);
        ASSERT_EQ(r->instances[0]->numHosts, 1);
        EXPECT_NE(r->instances[0]->hosts[0], nullptr);
        EXPECT_NE(dok::findRsrcmapEnt(name), nullptr);
    }
    EXPECT_EQ(inHostResourcs("b2")->instances[0]->hosts[0], peerNode_);
    EXPECT_EQ(inHostResourcs("b3")->instances[0]->hosts[0], c);

    // A name the model does not hold.
    EXPECT_EQ(replyTo(root, header(DOK_DYN_REMOVE_HOST), Block{}.bytes() + removeBody("hostd")), DOKE_UNKNOWN_HOST);
}

TEST_F(MembershipRequests, RemovalRequestsAreRefusedToWhoMayNotAsk) {
    RawSender hostd(kHostdAddr, Port::Privileged);
    ASSERT_EQ(addHost(hostd, "hostd", joining("hostd")), DOKE_OK);
    RawSender root(kLocalAddr, Port::Privileged);
    RawSender ordinary(kLocalAddr);
    RawSender peerRoot(kPeerAddr, Port::Privileged);
    RawSender peerOrdinary(kPeerAddr);
    RawSender outsiderRoot(kMarkerAddr, Port::Privileged);
    const std::string body = Block{}.bytes() + removeBody("hostd");
    {
        LogCapture log;
        EXPECT_EQ(replyTo(ordinary, header(DOK_DYN_REMOVE_HOST), body), DOKE_DENIED);
        EXPECT_TRUE(log.contains("dynRmvHostReq: Permission denied for a request from")) << log.text();
    }
    EXPECT_EQ(replyTo(root, header(DOK_DYN_REMOVE_HOST, 25), body), DOKE_BAD_DATA);
    EXPECT_EQ(replyTo(root, header(DOK_DYN_REMOVE_HOST), Block{1234, "alice"}.bytes() + removeBody("hostd")),
              DOKE_DENIED);
    // Request 23 only from a candidate (hostb), from a port no user binds.
    EXPECT_EQ(replyTo(peerOrdinary, header(DOK_REMOVE_HOST), removeBody("hostd")), DOKE_DENIED);
    EXPECT_EQ(replyTo(outsiderRoot, header(DOK_REMOVE_HOST), removeBody("hostd")), DOKE_DENIED);
    ASSERT_NE(node("hostd"), nullptr) << "nothing changed";
    EXPECT_EQ(cachedLines().size(), 1u);

    // A candidate told of a removal follows in its model; the records are
    // the master's.
    masterMe = 0;
    EXPECT_EQ(replyTo(peerRoot, header(DOK_REMOVE_HOST), removeBody("hostd")), DOKE_OK);
    EXPECT_EQ(node("hostd"), nullptr);
    EXPECT_EQ(cachedLines().size(), 1u) << "the master keeps the cache";
    EXPECT_EQ(replyTo(peerRoot, header(DOK_REMOVE_HOST), "\x01"), DOKE_BAD_DATA);
}

// Kept expired hosts stay in the model, marked and counted once.
TEST_F(MembershipRequests, AKeptHostIsMarkedNotRemoved) {
    RawSender hostd(kHostdAddr, Port::Privileged);
    ASSERT_EQ(addHost(hostd, "hostd", joining("hostd")), DOKE_OK);
    keepDynamicHost = 1;
    RawSender root(kLocalAddr, Port::Privileged);
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(replyTo(root, header(DOK_DYN_REMOVE_HOST), Block{}.bytes() + removeBody("hostd")), DOKE_OK);
        ASSERT_NE(node("hostd"), nullptr);
        EXPECT_NE(node("hostd")->status[0] & HOST_STAT_EXPIRED, 0);
        EXPECT_EQ(numExpiredDynamicHost, 1);
    }
}

// A job machine of the provisioning module is refused removal while the
// module runs (44, counted afresh, nothing else changed); once it has
// stopped, the same request removes the host.
TEST_F(MembershipRequests, AJobMachineIsRefusedRemovalOnlyWhileProvisioningRuns) {
    RawSender hostd(kHostdAddr, Port::Privileged);
    ASSERT_EQ(addHost(hostd, "hostd", joining("hostd")), DOKE_OK);
    hostNode* d = node("hostd");
    ASSERT_NE(d, nullptr);
    d->flags |= HFLAG_VY_JOBVM;
    dok::test::ScopedHook<int> containers{numVYvmjobContainers, 1};
    const int servers = local_->numServers;
    RawSender root(kLocalAddr, Port::Privileged);
    const std::string body = Block{}.bytes() + removeBody("hostd");
    {
        dok::test::RvmodWorld world("");
        ASSERT_EQ(world.start(), 0);
        ASSERT_TRUE(rvmod_is_init());
        d->inactivityCount = 7;
        EXPECT_EQ(replyTo(root, header(DOK_DYN_REMOVE_HOST), body), DOKE_CONTAINER_REMOVE);
        EXPECT_EQ(node("hostd"), d);
        EXPECT_EQ(d->inactivityCount, 0);
        EXPECT_EQ(local_->numServers, servers);
        EXPECT_EQ(numVYvmjobContainers, 1);
        EXPECT_EQ(cachedLines().size(), 1u) << cache();
    }
    ASSERT_FALSE(rvmod_is_init());
    EXPECT_EQ(replyTo(root, header(DOK_DYN_REMOVE_HOST), body), DOKE_OK);
    EXPECT_EQ(node("hostd"), nullptr);
    EXPECT_EQ(local_->numServers, servers - 1);
    EXPECT_EQ(numVYvmjobContainers, 0);
    EXPECT_TRUE(cachedLines().empty()) << cache();
}

// The master tells every other candidate once; they are not waited for.
TEST_F(MembershipRequests, TheOtherCandidatesAreToldOfARemoval) {
    dok::test::inForkedChild([&] {
        dok::test::setParam(GP_QAL_MASTER_LIST, "hosta hostb");
        dok::test::setParam(GP_QAL_DOK_PORT, std::to_string(kDokPort).c_str());
        dok::test::FakeDok b(kPeerAddr, kDokPort);
        b.always({dok::test::ok()});
        RawSender hostd(kHostdAddr, Port::Privileged);
        ASSERT_EQ(addHost(hostd, "hostd", joining("hostd")), DOKE_OK);
        RawSender root(kLocalAddr, Port::Privileged);
        ASSERT_EQ(replyTo(root, header(DOK_DYN_REMOVE_HOST), Block{}.bytes() + removeBody("hostd")), DOKE_OK);
        ASSERT_TRUE(b.awaitRequests(1, DOK_REMOVE_HOST));
        auto got = b.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_LT(ntohs(reinterpret_cast<const struct sockaddr_in*>(&got[0].from)->sin_port), 1024)
            << "from a privileged port";
        qalRemoveHost body{};
        ASSERT_TRUE(dok::test::decodeBody((xdrproc_t)xdr_qalRemoveHost, &body, got[0]));
        EXPECT_STREQ(body.hostName, "hostd");
        xdr_qalfree((xdrproc_t)xdr_qalRemoveHost, &body, nullptr);
    });
}

// With the cluster file following membership: the Host line and the
// resource-map instance come with the join and go with the removal; the
// backup holds the file before the change; a host without a line is not
// removed.
TEST_F(MembershipRequests, TheClusterFileFollowsAJoinAndARemoval) {
    const std::string original = "Begin Host\nHOSTNAME model type server RESOURCES\n"
                                 "hosta ! ! 1 ()\nhostb ! ! 1 ()\nhostc ! ! 1 ()\nEnd Host\n\n"
                                 "Begin ResourceMap\nRESOURCENAME LOCATION\nb1 [hostb]\nEnd ResourceMap\n";
    const std::string file = conf_ + "/qal.cluster.c1";
    writeFile(file, original);
    dokRows_.set(DP_NUV_DYNAMIC_HOST_UPDATE_CLUSTER_FILE, "y");
    RawSender hostd(kHostdAddr, Port::Privileged);
    ASSERT_EQ(addHost(hostd, "hostd", joining("hostd", {{"resource", "bigmem"}, {"resourcemap", "4*licA"}})),
              DOKE_OK);
    EXPECT_EQ(readFile(file), "Begin Host\nHOSTNAME model type server RESOURCES\n"
                              "hosta ! ! 1 ()\nhostb ! ! 1 ()\nhostc ! ! 1 ()\nhostd ! ! 2 (bigmem licA=4)\n"
                              "End Host\n\n"
                              "Begin ResourceMap\nRESOURCENAME LOCATION\nb1 [hostb]\nlicA 4@[hostd]\n"
                              "End ResourceMap\n");
    EXPECT_EQ(readFile(conf_ + "/.qal.cluster.c1.bak"), original);
    EXPECT_TRUE(cachedLines().empty()) << "no cache line";

    RawSender root(kLocalAddr, Port::Privileged);
    ASSERT_EQ(replyTo(root, header(DOK_DYN_REMOVE_HOST), Block{}.bytes() + removeBody("hostd")), DOKE_OK);
    EXPECT_EQ(readFile(file), original);
    EXPECT_EQ(node("hostd"), nullptr);

    // A dynamic host the file does not list cannot be removed through it.
    ASSERT_EQ(addHost(hostd, "hostd", joining("hostd")), DOKE_OK);
    writeFile(file, original);
    const int servers = local_->numServers;
    EXPECT_EQ(replyTo(root, header(DOK_DYN_REMOVE_HOST), Block{}.bytes() + removeBody("hostd")), DOKE_UNKNOWN_HOST);
    EXPECT_NE(node("hostd"), nullptr);
    EXPECT_EQ(local_->numServers, servers);
    EXPECT_EQ(readFile(file), original);
}

// Joins served as one batch with the cluster file following membership:
// the file is written once, after both edits, and neither host hears its
// answer before; a join refused in the middle leaves no trace in the file.
TEST_F(MembershipRequests, ABatchOfJoinsRewritesTheClusterFileOnceBeforeAnyAnswer) {
    const std::string original = "Begin Host\nHOSTNAME model type server RESOURCES\n"
                                 "hosta ! ! 1 ()\nhostb ! ! 1 ()\nhostc ! ! 1 ()\nEnd Host\n";
    const std::string file = conf_ + "/qal.cluster.c1";
    writeFile(file, original);
    dokRows_.set(DP_NUV_DYNAMIC_HOST_UPDATE_CLUSTER_FILE, "y");
    RawSender hostd(kHostdAddr, Port::Privileged), hoste(kHosteAddr, Port::Privileged),
        hostf(kHostfAddr, Port::Privileged);
    const std::string fromD = proven(hostd, addBody("hostd", joining("hostd"))),
                      fromF = proven(hostf, addBody("hostf", joining("hostf", {{"model", "a b"}}))),
                      fromE = proven(hoste, addBody("hoste", joining("hoste")));
    namesLookedUp({"hostd", "hoste", "hostf"});
    dok::beginJoinBatch();
    ASSERT_EQ(request(hostd, header(DOK_ADD_HOST), fromD), 1);
    ASSERT_EQ(request(hostf, header(DOK_ADD_HOST), fromF), 1);
    ASSERT_EQ(request(hoste, header(DOK_ADD_HOST), fromE), 1);
    EXPECT_EQ(readFile(file), original) << "nothing written before the batch ends";
    EXPECT_FALSE(hostd.receiveNow().has_value()) << "no answer before the file is written";
    dok::endJoinBatch();
    EXPECT_EQ(readFile(file), "Begin Host\nHOSTNAME model type server RESOURCES\n"
                              "hosta ! ! 1 ()\nhostb ! ! 1 ()\nhostc ! ! 1 ()\nhostd ! ! 2 ()\nhoste ! ! 2 ()\n"
                              "End Host\n");
    EXPECT_EQ(readFile(conf_ + "/.qal.cluster.c1.bak"), original);
    for (RawSender* s : {&hostd, &hoste}) {
        auto r = s->receive();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, DOKE_OK);
    }
    auto refused = hostf.receive();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->hdr.opCode, DOKE_BAD_DATA);
    EXPECT_EQ(node("hostf"), nullptr);
}

// With live configuration on, the batch's write of the live copy is the
// daemon's own: the engine's check sums take it, so that the next live
// request is served rather than refused as after a manual change.
TEST_F(MembershipRequests, ABatchOfJoinsWritingTheLiveCopyLeavesLiveConfigurationOn) {
    const std::string live = dir_ / "live";
    ASSERT_EQ(mkdir(live.c_str(), 0755), 0);
    // The cluster the master runs, whose file the engine takes as a new
    // master does.
    snprintf(myClusterName, sizeof myClusterName, "%s", local_->name);
    // The engine writes as the cluster's manager, root here: the test's
    // directory is root's alone.
    local_->managerId = 0;
    const std::string file = live + "/qal.cluster." + local_->name;
    writeFile(file, "Begin Host\nHOSTNAME model type server RESOURCES\n"
                    "hosta ! ! 1 ()\nhostb ! ! 1 ()\nhostc ! ! 1 ()\nEnd Host\n");
    dokRows_.set(DP_QAL_LIVE_CONFDIR, live.c_str());
    dokRows_.set(DP_NUV_DYNAMIC_HOST_UPDATE_CLUSTER_FILE, "y");
    LogCapture bound;
    ASSERT_EQ(LiC_rebuildMasterLiveConf(), 0);
    ASSERT_TRUE(bound.contains("Live reconfiguration will save configuration file in <" + live + ">"))
        << bound.text();
    ASSERT_EQ(LiC_checkPersistFail(), 0) << LiC_getPersistFailString();

    RawSender hostd(kHostdAddr, Port::Privileged), hoste(kHosteAddr, Port::Privileged);
    const std::string fromD = proven(hostd, addBody("hostd", joining("hostd"))),
                      fromE = proven(hoste, addBody("hoste", joining("hoste")));
    namesLookedUp({"hostd", "hoste"});
    dok::beginJoinBatch();
    ASSERT_EQ(request(hostd, header(DOK_ADD_HOST), fromD), 1);
    ASSERT_EQ(request(hoste, header(DOK_ADD_HOST), fromE), 1);
    dok::endJoinBatch();
    for (RawSender* s : {&hostd, &hoste}) {
        auto r = s->receive();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, DOKE_OK);
    }
    const std::string written = readFile(file);
    for (const char* row : {"\nhostd ", "\nhoste "})
        EXPECT_NE(written.find(row), std::string::npos) << row << written;

    nstest::dns().add("hostz", {"198.18.0.30"});
    std::optional<LiveAnswer> a = sendLiveRequest(liveRequestBody(Lic_ACTION_CREATE, LiC_OBJECT_HOST, "hostz", {}),
                                                  ipv4Address(kLocalAddr.c_str(), 1000));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 0) << a->message;
    EXPECT_EQ(LiC_checkPersistFail(), 0) << LiC_getPersistFailString();
    const std::string after = readFile(file);
    for (const char* row : {"\nhostd ", "\nhoste ", "\nhostz"})
        EXPECT_NE(after.find(row), std::string::npos) << row << after;
}

// What the master's socket sent during a served turn, in order: each
// datagram's destination and header, and for an answer to a join whether
// the host's cache line was already in the file when it left.
struct SentInTurn {
    std::string to;
    int code = 0;
    int ref = 0;
    bool lineOnDisk = false;
};
std::vector<SentInTurn> sentInTurn;
std::string watchedCache;

int watchSends(const char* buf, int len, struct sockaddr_storage* to) {
    SentInTurn s;
    s.to = addressText(*to);
    std::string copy(buf, (size_t)len);
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    if (xdr_NUVHeader(&xdrs, &hdr)) {
        s.code = hdr.opCode;
        s.ref = hdr.refCode;
    }
    xdr_destroy(&xdrs);
    const std::string name = nstest::dns().reverse[s.to];
    const std::string file = readFile(watchedCache);
    s.lineOnDisk = !name.empty() && (file.find("\n" + name + "\t") != std::string::npos ||
                                     file.find("\n" + name + " ") != std::string::npos);
    sentInTurn.push_back(s);
    return recordAnnouncements(buf, len, to);
}

// The datagrams sent so far that are not the master's announcements, by
// destination.
std::vector<std::string> answeredSoFar() {
    std::vector<std::string> out;
    for (const SentInTurn& s : sentInTurn)
        if (s.code != DOK_MASTER_ANN)
            out.push_back(s.to);
    return out;
}

// A turn of the main loop serves a ping queued behind joins first; the joins
// next to each other are written with one sync and each is answered only
// once its line is in the file, in a later turn; a removal behind them, as
// a datagram, is refused (it comes only over a connection) and changes
// nothing.
TEST_F(MembershipRequests, ATurnAnswersAPingBeforeTheJoinsQueuedAheadAndWritesThemTogether) {
    // The joins' first legs, served here one at a time: their answers carry
    // the tokens the joins queued below send back.
    RawSender hostd(kHostdAddr, Port::Privileged), hoste(kHosteAddr, Port::Privileged),
        hostf(kHostfAddr, Port::Privileged);
    const std::string fromD = proven(hostd, addBody("hostd", joining("hostd"))),
                      fromE = proven(hoste, addBody("hoste", joining("hoste"))),
                      fromF = proven(hostf, addBody("hostf", joining("hostf")));
    namesLookedUp({"hostd", "hoste", "hostf"});
    stopDaemon();
    startDaemon(DaemonMode::Listener);
    zebPid = 0;  // no sibling daemon is started by the turn
    periodicTimer.tv_sec = kx_time() + 100000;
    sentInTurn.clear();
    watchedCache = work_ + "/dok/hostcache";
    dok::test::ScopedHook<int (*)(const char*, int, struct sockaddr_storage*)> watch(dokDgramSendHook, watchSends);
    RawSender root(kLocalAddr, Port::Privileged);
    struct Queued {
        RawSender* from;
        std::string bytes;
    } queued[] = {
        {&hostd, rawRequest(header(DOK_ADD_HOST), fromD)},
        {&hoste, rawRequest(header(DOK_ADD_HOST), fromE)},
        {&root, rawRequest(header(DOK_DYN_REMOVE_HOST), Block{}.bytes() + removeBody("hostd"))},
        {&hostf, rawRequest(header(DOK_ADD_HOST), fromF)},
        {marker_.get(), rawRequest(RawHeader())},
    };
    const long before = dok::udpListenerReceived();
    for (const Queued& q : queued)
        q.from->send(q.bytes, daemonAddr());
    ASSERT_TRUE(dok::test::waitFor([&] { return dok::udpListenerReceived() == before + 5; }));
    const dok::JoinBatchCounts at = dok::joinBatchCounts();
    dok::LoopState state;
    std::vector<char> buf((size_t)maxBufferSize);
    state.msgBuf = buf.data();

    // The ping at once; the joins' write leaves the turn.
    dok::mainLoopTurn(state);
    EXPECT_EQ(answeredSoFar(), (std::vector<std::string>{kMarkerAddr}));
    EXPECT_EQ(dok::joinBatchCounts().lineWrites - at.lineWrites, 1) << "hostd and hoste with one write";

    ASSERT_TRUE(dok::test::waitFor([&] {
        dok::mainLoopTurn(state);
        return answeredSoFar().size() >= 4;
    }));
    for (const SentInTurn& s : sentInTurn) {
        if (s.code != DOK_MASTER_ANN && (s.to == kHostdAddr || s.to == kHosteAddr)) {
            EXPECT_TRUE(s.lineOnDisk) << s.to << " was answered before its line was written";
        }
    }
    EXPECT_EQ(answeredSoFar(), (std::vector<std::string>{kMarkerAddr, kHostdAddr, kHosteAddr, kLocalAddr}));
    EXPECT_EQ(dok::joinBatchCounts().lineWrites - at.lineWrites, 1);
    EXPECT_NE(node("hostd"), nullptr) << "a removal comes only over a connection";
    EXPECT_TRUE(state.messagesLeft) << "hostf waits for the next turn";

    ASSERT_TRUE(dok::test::waitFor([&] {
        dok::mainLoopTurn(state);
        return !sentInTurn.empty() && sentInTurn.back().code == DOK_MASTER_ANN && sentInTurn.back().to == kHostfAddr;
    }));
    EXPECT_NE(node("hostf"), nullptr);
    EXPECT_EQ(dok::joinBatchCounts().lineWrites - at.lineWrites, 2);
    std::vector<std::string> names;
    for (const std::string& line : cachedLines())
        names.push_back(line.substr(0, line.find('\t')));
    EXPECT_EQ(names, (std::vector<std::string>{"hostd", "hoste", "hostf"}));
    zebPid = -1;
    dok::resetPeriodic();
}

void holdJoinWrite() {
    heldWrite.hold();
}

// Holds the batches' writes while it lives, and releases them when it ends,
// whatever happened.
class JoinWriteHold {
public:
    JoinWriteHold() : hook_(dokJoinWriteHook, holdJoinWrite) { heldWrite.reset(); }
    ~JoinWriteHold() { heldWrite.release(); }
    JoinWriteHold(const JoinWriteHold&) = delete;
    JoinWriteHold& operator=(const JoinWriteHold&) = delete;

private:
    dok::test::ScopedHook<void (*)(void)> hook_;
};

// While a batch's write is held on its way to disk the main loop answers a
// ping; the join is admitted into the model but answered only once its
// record is on disk, with the host cache and with the cluster file alike.
// A write that fails (the cluster file's backup cannot replace what stands
// at its place) answers the join 34 (DOKE_FILE_OPEN) and leaves the cluster
// file as it was; the host's next request writes its line.
TEST_F(MembershipRequests, APingIsAnsweredWhileAJoinsWriteIsHeldAndTheJoinOnlyAfterIt) {
    // The joins' first legs, served here: their answers carry the tokens.
    RawSender hostd(kHostdAddr, Port::Privileged), hoste(kHosteAddr, Port::Privileged);
    const std::string fromD = proven(hostd, addBody("hostd", joining("hostd"))),
                      fromE = proven(hoste, addBody("hoste", joining("hoste")));
    stopDaemon();
    startDaemon(DaemonMode::Listener);
    zebPid = 0;
    periodicTimer.tv_sec = kx_time() + 100000;
    const std::string original = "Begin Host\nHOSTNAME model type server RESOURCES\n"
                                 "hosta ! ! 1 ()\nhostb ! ! 1 ()\nhostc ! ! 1 ()\nEnd Host\n";
    const std::string file = conf_ + "/qal.cluster.c1", backup = conf_ + "/.qal.cluster.c1.bak";
    dok::test::ScopedHook<int (*)(const char*, int, struct sockaddr_storage*)> watch(dokDgramSendHook, watchSends);
    dok::LoopState state;
    std::vector<char> buf((size_t)maxBufferSize);
    state.msgBuf = buf.data();
    auto answerTo = [](const std::string& addr) -> const SentInTurn* {
        for (const SentInTurn& s : sentInTurn)
            if (s.code != DOK_MASTER_ANN && s.to == addr)
                return &s;
        return nullptr;
    };
    auto turnsUntil = [&](const std::function<bool()>& done) {
        return dok::test::waitFor([&] {
            dok::mainLoopTurn(state);
            return done();
        });
    };
    struct Case {
        const char* what;
        bool clusterFile;
        RawSender* host;
        std::string addr;
        std::string name;
        bool backupInTheWay;  // a directory stands where the backup goes: the write fails
    } cases[] = {
        {"host cache", false, &hostd, kHostdAddr, "hostd", false},
        {"cluster file, the write fails", true, &hoste, kHosteAddr, "hoste", true},
        {"cluster file", true, &hoste, kHosteAddr, "hoste", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sentInTurn.clear();
        watchedCache = c.clusterFile ? file : work_ + "/dok/hostcache";
        if (c.clusterFile) {
            writeFile(file, original);
            dokRows_.set(DP_NUV_DYNAMIC_HOST_UPDATE_CLUSTER_FILE, "y");
        }
        JoinWriteHold hold;
        namesLookedUp({c.name});
        const long before = dok::udpListenerReceived();
        c.host->send(rawRequest(header(DOK_ADD_HOST), c.host == &hostd ? fromD : fromE), daemonAddr());
        ASSERT_TRUE(dok::test::waitFor([&] { return dok::udpListenerReceived() == before + 1; }));
        ASSERT_TRUE(turnsUntil([] { return heldWrite.holding(); }));
        EXPECT_NE(node(c.name.c_str()), nullptr) << "admitted into the model";
        EXPECT_EQ(readFile(watchedCache).find("\n" + c.name), std::string::npos) << "nothing written yet";
        if (c.backupInTheWay) {
            unlink(backup.c_str());
            ASSERT_EQ(mkdir(backup.c_str(), 0755), 0);
        }

        marker_->send(rawRequest(RawHeader()), daemonAddr());
        EXPECT_TRUE(turnsUntil([&] { return answerTo(kMarkerAddr) != nullptr; })) << "the ping waited for the write";
        EXPECT_EQ(answerTo(c.addr), nullptr) << "answered before its write ended";

        heldWrite.release();
        ASSERT_TRUE(turnsUntil([&] { return answerTo(c.addr) != nullptr; }));
        const SentInTurn* answer = answerTo(c.addr);
        if (c.backupInTheWay) {
            EXPECT_EQ(answer->code, DOKE_FILE_OPEN);
            EXPECT_EQ(readFile(file), original) << "no file written after a failed backup";
            ASSERT_EQ(rmdir(backup.c_str()), 0);
        } else {
            EXPECT_EQ(answer->code, DOKE_OK);
            EXPECT_TRUE(answer->lineOnDisk) << "answered before its record was on disk";
        }
    }
    EXPECT_EQ(readFile(file), "Begin Host\nHOSTNAME model type server RESOURCES\n"
                              "hosta ! ! 1 ()\nhostb ! ! 1 ()\nhostc ! ! 1 ()\nhoste ! ! 2 ()\nEnd Host\n");
    EXPECT_EQ(readFile(backup), original);
    zebPid = -1;
    dok::resetPeriodic();
}

}  // namespace
}  // namespace daemontest
