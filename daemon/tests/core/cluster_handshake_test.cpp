// Tests of the exchange between the masters of two clusters, over real sockets
// in the test's network namespace: the description a remote master sends on
// a new connection (request 200), refused or stored, with the answer and the
// requests for data that follow; two channels for one cluster; the
// authentication method; grid-broker mode and the shared-resource tables
// (205, 206) with the rewriting of whole-cluster host lists; the closing of
// every remote-cluster channel; and the discovery of a remote master by
// datagram (102, 105).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/containers/bitset.h"
#include "comm/wire/announce_msg.h"
#include "comm/wire/cinfo_msg.h"
#include "comm/wire/query_msg.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/master/cluster_handshake.h"
#include "daemon/master/remote_masters.h"
#include "daemon/master/shared_resources.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/shared_file.h"
#include "daemon/tests/cluster_description.h"
#include "daemon/tests/sent_dgrams.h"
#include "daemon/tests/tcp_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/params.h"
#include "tests/support/scoped_hook.h"

namespace {

using namespace daemontest;
using dok::test::LogCapture;
using dok::test::ScopedHook;

// The remote cluster's configured master candidate r1, a host of no
// cluster (r9), and rw, which resolves to its own address and the wildcard
// address, and is the wildcard address's name.
const std::string kRemoteAddr = "198.18.2.1";
const std::string kStrayAddr = "198.18.2.9";
const std::string kWildAddr = "198.18.2.3";

// A queued message: its header and body.
struct Queued {
    NUVHeader hdr;
    std::string body;
};

// Each test starts with one remote cluster, c2, that is active, has no channel, and has r1's
// address as its single configured master address. A test opens a channel with remotePeer, feeds
// it a 200 with describe, then looks at three places that must agree: the cluster's chanfd,
// clusterMap for the channel, and the channel's send queue as takeQueued returns it.
class ClusterHandshake : public TcpFixture {
protected:
    // The order matters: the loopback addresses and the name tables must be in place before the
    // daemon starts and before the lookups at the end, whose answers depend on them.
    void SetUp() override {
        TcpFixture::SetUp();
        // A fatal assertion or a skip in the base class returns from its own SetUp and no further,
        // so it is checked here before anything relies on the fixture.
        if (HasFatalFailure() || IsSkipped())
            return;
        for (const std::string& a : {kRemoteAddr, kStrayAddr, kWildAddr})
            ASSERT_TRUE(dok::test::addLoopbackAddress(a)) << a;
        // Forward and reverse entries are added together because the handshake goes both ways:
        // from a configured address to its name, then from that name to the addresses it lists.
        nstest::dns().add("r1", {kRemoteAddr});
        nstest::dns().reverse[kRemoteAddr] = "r1";
        nstest::dns().add("r9", {kStrayAddr});
        nstest::dns().reverse[kStrayAddr] = "r9";
        nstest::dns().add("rw", {kWildAddr, "0.0.0.0"});
        nstest::dns().reverse[kWildAddr] = "rw";
        nstest::dns().reverse["0.0.0.0"] = "rw";
        dok::resetRemoteMasters();
        startTcpDaemon();
        // The daemon knows the peers' names already, as it knows the remote
        // masters its configuration names: a peer it does not know is
        // looked up in the background and refused meanwhile.
        for (const char* name : {"r1", "r9", "rw"})
            ns_freeaddrinfo(ns_getAddrinfoByName_(name));
        remote_ = remoteCluster("c2", "r1");
        ASSERT_NE(remote_, nullptr);
        // The whole status word is set here, and tests that need other bits overwrite it whole.
        // Without CLUST_ACTIVE a description is answered but not stored.
        remote_->status = CLUST_ACTIVE | CLUST_EQUIV;
        // A chanfd of -1 means the cluster has no channel; the refusal tests check that it is
        // still -1 afterwards.
        remote_->chanfd = -1;
        remote_->numMasterAddrs = 1;
        // The port is 0 because a master is matched by its address: peers come from a different
        // source port on each connection.
        remote_->masterAddrs[0] = ipv4Address(kRemoteAddr, 0);
    }
    // Walks the whole cluster list, not just remote_, since some tests add a cluster c3. It has to
    // run before the base class's TearDown, while the list can still be walked.
    void TearDown() override {
        for (clusterNode* c = targetClusterList; c != nullptr; c = c->next)
            dok::forgetRemoteDescription(c);
        TcpFixture::TearDown();
    }

    // A connection from the address on the next privileged port, accepted
    // and kept without a record; its channel in *channel.
    std::unique_ptr<TcpClient> remotePeer(const std::string& address, int* channel) {
        // The port counts down from 1023, so successive connections from one address use 1023,
        // 1022, 1021 and so on. Reusing a port could collide with a connection just closed that
        // the kernel still remembers. Binding below 1024 needs the matching privilege in the
        // test's namespace.
        return connected(address, channel, port_--);
    }

    // Sends the description on the connection and has the daemon read it.
    bool describe(TcpClient& peer, const Description& d) {
        // The result says that a 200 was read, not that it was accepted: a refused description
        // returns true as well, and the caller has to check the outcome.
        peer.send(descriptionMessage(d));
        return readOne(DOK_CLUST_INFO);
    }

    // The messages waiting in the channel's send queue, taken off it.
    static std::vector<Queued> takeQueued(int ch) {
        // The messages are taken before the daemon's loop writes them to the socket, so a test
        // sees exactly what a handler queued, in order. A negative channel, an unavailable channel
        // table or a missing queue gives an empty list. The peer will not receive what is taken
        // here.
        std::vector<Queued> out;
        chanEntry* table = nullptr;
        if (ch < 0 || chanData_(&table) != 0 || table[ch].sendQueue == nullptr)
            return out;
        chanBuf* queue = table[ch].sendQueue;
        // The queue is a ring whose head is no message: it is empty when the head's forw points to
        // itself. The loop rereads forw on each pass, so it ends because each buffer is unlinked
        // below.
        while (queue->forw != queue) {
            chanBuf* b = queue->forw;
            XDR xdrs;
            xdrmem_create(&xdrs, b->data, (u_int)b->len, XDR_DECODE);
            Queued q;
            initNUVHeader_(&q.hdr);
            // The body is whatever follows the header, found from the decoder's position. If the
            // header does not decode, the entry is still returned with an initialized header and
            // an empty body, so the number of messages stays right.
            if (xdr_NUVHeader(&xdrs, &q.hdr))
                q.body.assign(b->data + xdr_getpos(&xdrs), (size_t)b->len - xdr_getpos(&xdrs));
            xdr_destroy(&xdrs);
            out.push_back(q);
            // Unlink first, then free: the other way round, the ring would be relinked through
            // freed memory.
            dequeue_(b);
            chanFreeBuf_(b);
        }
        return out;
    }
    // opCode is a signed 16-bit field; going through uint16_t keeps a code above 32767 from coming
    // out negative when compared with the constants.
    static std::vector<int> codesOf(const std::vector<Queued>& q) {
        std::vector<int> codes;
        for (const Queued& m : q)
            codes.push_back((uint16_t)m.hdr.opCode);
        return codes;
    }
    // The description of a queued 200, decoded.
    static bool decodeDescription(const Queued& q, cInfo* info) {
        // XDR decoding allocates strings and arrays where it finds a null pointer, so the
        // structure must start zeroed. After a successful decode the caller owns that memory and
        // releases it with xdr_qalfree.
        memset(info, 0, sizeof *info);
        // The decoder takes non-const pointers to the bytes and the header, hence local copies of
        // both. The decoded strings are allocated separately, so they outlive the copies.
        std::string body = q.body;
        XDR xdrs;
        xdrmem_create(&xdrs, body.data(), (u_int)body.size(), XDR_DECODE);
        NUVHeader hdr = q.hdr;
        bool ok = xdr_cInfo(&xdrs, info, &hdr);
        xdr_destroy(&xdrs);
        return ok;
    }

    clusterNode* remote_ = nullptr;
    // The highest privileged port; remotePeer counts down from it.
    int port_ = 1023;
};

// ---- Refusals ------------------------------------------------------------------

TEST_F(ClusterHandshake, ADescriptionFromOutsideTheCandidatesOrOfAnUnknownClusterIsRefusedAndTheChannelClosed) {
    // The local shared-file checksum that the descriptions' reserved field is compared with.
    // Fixing it at 4321 makes 1234 a mismatch and 4321 a match in the cases below.
    ScopedHook<unsigned short> sum{qalSharedCkSum, 4321};
    struct Case {
        const char* name;
        std::string from;
        std::function<void(Description&)> edit;
        // The expected log line; it is empty for the accepted cases, which check instead that
        // nothing at error level was logged.
        std::string line;  // "<port>" stands for the peer's port
        bool refused;
    };
    // The version cases pin down when the checksum counts. Version 4 with 1234 against 4321 is
    // refused; version 4 with 0 passes, as 0 means no checksum was given; version 4 with 4321
    // passes; version 6 and the current version pass with 1234, the mismatch being ignored there.
    const std::vector<Case> cases = {
        {"a host that is not a configured candidate", kStrayAddr, [](Description&) {},
         "rcvClustInfo: Host <r9,198.18.2.9> in cluster <c2> not configured as possible master. Peer was "
         "<198.18.2.9:<port>>",
         true},
        {"a configured wildcard address matched first", kWildAddr, [](Description&) {},
         "rcvClustInfo: Host <rw,198.18.2.3> in cluster <c2> not configured as possible master. Peer was "
         "<198.18.2.3:<port>>",
         true},
        {"an unknown cluster name", kRemoteAddr, [](Description& d) { d.cluster = "cx"; },
         "rcvClustInfo: Unknown cluster name <cx>", true},
        {"the local cluster's own name", kRemoteAddr, [](Description& d) { d.cluster = "local"; },
         "rcvClustInfo: Unknown cluster name <local>", true},
        {"version 4 with another shared file", kRemoteAddr,
         [](Description& d) {
             d.version = 4;
             d.reserved = 1234;
         },
         "rcvClustInfo: Check sum of nuv.shared file for my cluster is <4321>, <1234> for other cluster (whose "
         "master is r1, 198.18.2.1:<port>), which runs the DOK (version 4) and may have different nuv.shared file, "
         "reject cluster info reply",
         true},
        {"version 4 without a checksum", kRemoteAddr,
         [](Description& d) {
             d.version = 4;
             d.reserved = 0;
         },
         "", false},
        {"version 4 with the same shared file", kRemoteAddr,
         [](Description& d) {
             d.version = 4;
             d.reserved = 4321;
         },
         "", false},
        {"version 6 with another checksum", kRemoteAddr,
         [](Description& d) {
             d.version = 6;
             d.reserved = 1234;
         },
         "", false},
        {"the current version with another checksum", kRemoteAddr, [](Description& d) { d.reserved = 1234; }, "",
         false},
    };
    // The wildcard address is configured before rw's own, and its name (rw)
    // lists rw's address: rw matches the wildcard first, though its own
    // address is configured too.
    remote_->numMasterAddrs = 3;
    // With three addresses configured, the search order decides the outcome: the wildcard in slot
    // 1 is met before rw's own address in slot 2, and the peer is refused although slot 2 would
    // match.
    remote_->masterAddrs[1] = ipv4Address("0.0.0.0", 0);
    remote_->masterAddrs[2] = ipv4Address(kWildAddr, 0);
    // The daemon has looked the wildcard address's name up already: a
    // configured address's name not known yet is asked off the main loop
    // (OnlyAConfiguredMastersOwnAddressesSpeakForItsCluster).
    dok::UniqueAddrinfo wildName;
    EXPECT_EQ(dok::nameSender(&remote_->masterAddrs[1], &wildName), dok::SenderName::Pending);
    takeSenderNames();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the status back for each case: an accepted case leaves CLUST_INFO_AVAIL set, which
        // would make the check of a later refusal fail.
        remote_->status = CLUST_ACTIVE | CLUST_EQUIV;
        int ch = -1;
        auto peer = remotePeer(c.from, &ch);
        ASSERT_GE(ch, 0);
        Description d;
        // The edit starts from a default description, so each case differs from an acceptable one
        // in just the fields it names.
        c.edit(d);
        LogCapture log;
        ASSERT_TRUE(describe(*peer, d));
        std::string line = c.line;
        // The source port is known only once the peer has connected, so it is filled in here. The
        // 6 is the length of the placeholder; a line without one is left as it is.
        if (size_t p = line.find("<port>"); p != std::string::npos)
            line.replace(p, 6, std::to_string(peer->port()));
        if (c.refused) {
            EXPECT_EQ(log.levelOf(line), LOG_ERR) << log.text();
            EXPECT_TRUE(peer->closedByDaemon());
            // A negative socket means the channel's slot was released on the daemon's side, which
            // the peer's view of the closed connection alone does not prove.
            EXPECT_LT(chanSock_(ch), 0);
            EXPECT_EQ(clusterMap[ch], nullptr);
            EXPECT_FALSE(remote_->status & CLUST_INFO_AVAIL);
        } else {
            // Syslog levels grow as they get milder, so a level greater than LOG_ERR (3) is a
            // warning (4) or less.
            for (const auto& l : log.lines())
                EXPECT_GT(l.level, LOG_ERR) << l.text;
            EXPECT_EQ(clusterMap[ch], remote_);
            EXPECT_EQ(remote_->chanfd, ch);
            EXPECT_TRUE(remote_->status & CLUST_INFO_AVAIL);
            // The version is taken from the peer's message even when it is older than this side's.
            EXPECT_EQ(remote_->rmtVersion, d.version);
            // Closes the accepted channel so that the next case does not run into the rule for two
            // channels of one cluster.
            shutdownChannel(ch);
        }
    }
}

// A remote cluster's master is known by its own addresses: the peer's
// address (the connection's) is a configured master address, or that
// address's own name (whoever holds the address names it, and the name's
// addresses confirm it) lists the peer's, a master with several addresses
// connecting from another one. That name is looked up off the main loop when
// not known yet, the handshake refused meanwhile and taken when the master
// comes again. An outsider's own name and the addresses its answer gives come
// from a zone the outsider may own: one whose name lists r1's address beside
// its own is refused with the line, nothing of its description stored, and
// the channel of the master in place stays, though a second channel of a
// greater local number would replace it.
TEST_F(ClusterHandshake, OnlyAConfiguredMastersOwnAddressesSpeakForItsCluster) {
    const std::string second = "198.18.2.4";   // r1's other address, whose own name is r1-ib
    const std::string outsider = "198.18.2.5";  // x.evil.example's, whose zone lists r1's address too
    for (const std::string& a : {second, outsider})
        ASSERT_TRUE(dok::test::addLoopbackAddress(a)) << a;
    // r1 gets a second address, but the cluster's configuration still holds just the first. A
    // connection from the second can be accepted only by way of the name of the configured
    // address.
    nstest::dns().add("r1", {kRemoteAddr, second});
    nstest::dns().add("r1-ib", {second});
    nstest::dns().reverse[second] = "r1-ib";
    nstest::dns().add("x.evil.example", {outsider, kRemoteAddr});
    nstest::dns().reverse[outsider] = "x.evil.example";
    for (const char* name : {"r1-ib", "x.evil.example"})
        ns_freeaddrinfo(ns_getAddrinfoByName_(name));
    // r1's own name is not known yet.
    ns_deleteEntryByName_("r1");

    // Differs from the default description, whose manager is alice, so that anything stored from
    // the outsider would show in managerName or in the list of administrators.
    Description mallory;
    mallory.manager = "mallory";
    mallory.admins = {{"mallory", 0}};
    // Results come back through a pointer because gtest's ASSERT macros need a function that
    // returns void. The peer is held here so that the connection outlives the lambda.
    struct Handshake {
        int ch = -1;
        std::unique_ptr<TcpClient> peer;
    };
    // What the daemon logs while it reads the description.
    LogCapture log;
    auto handshake = [&](const std::string& from, const Description& d, Handshake* h) {
        h->peer = remotePeer(from, &h->ch);
        ASSERT_GE(h->ch, 0);
        // Cleared after the connection is accepted, so the checks see just what reading the
        // description logged.
        log.clear();
        ASSERT_TRUE(describe(*h->peer, d));
    };
    // Checks the three records of an accepted channel, then the stored names. The master name
    // expected is that of the address the peer came from, while the manager comes from the
    // description.
    auto expectStored = [&](const Handshake& h, const std::string& name) {
        for (const auto& l : log.lines())
            EXPECT_GT(l.level, LOG_ERR) << l.text;
        EXPECT_EQ(clusterMap[h.ch], remote_);
        EXPECT_EQ(remote_->chanfd, h.ch);
        EXPECT_TRUE(remote_->status & CLUST_INFO_AVAIL);
        EXPECT_STREQ(dok::orEmpty(remote_->rmtMasterName), name.c_str());
        EXPECT_STREQ(dok::orEmpty(remote_->managerName), "alice");
    };
    const std::string refusal = "rcvClustInfo: Host <x.evil.example,198.18.2.5> in cluster <c2> not configured as "
                                "possible master. Peer was <198.18.2.5:";
    {
        SCOPED_TRACE("r1 from its other address before its name is known");
        Handshake h;
        ASSERT_NO_FATAL_FAILURE(handshake(second, Description(), &h));
        const std::string wait = "rcvClustInfo: The names of the configured masters of cluster <c2> are being "
                                 "looked up; peer 198.18.2.4:" +
                                 std::to_string(h.peer->port()) + " refused until they are in.";
        // Being asked to come back is logged as information, not as an error: a genuine master
        // passes through this state on a first contact.
        EXPECT_EQ(log.levelOf(wait), LOG_INFO) << log.text();
        for (const auto& l : log.lines())
            EXPECT_GT(l.level, LOG_ERR) << l.text;
        EXPECT_TRUE(h.peer->closedByDaemon());
        EXPECT_EQ(clusterMap[h.ch], nullptr);
        EXPECT_FALSE(remote_->status & CLUST_INFO_AVAIL);
    }
    // Brings in the answers to the lookups started by the refused handshake; without it, the next
    // connection from the second address would be refused with the same message.
    takeSenderNames();
    // The second address is stored as r1-ib, its own name, and not as r1, the name through which
    // it was accepted.
    for (const auto& [from, name] : std::vector<std::pair<std::string, std::string>>{{second, "r1-ib"},
                                                                                     {kRemoteAddr, "r1"}}) {
        SCOPED_TRACE("r1 from " + from);
        remote_->status = CLUST_ACTIVE | CLUST_EQUIV;
        Handshake h;
        ASSERT_NO_FATAL_FAILURE(handshake(from, Description(), &h));
        expectStored(h, name);
        shutdownChannel(h.ch);
    }
    {
        SCOPED_TRACE("the outsider, no channel in place");
        remote_->status = CLUST_ACTIVE | CLUST_EQUIV;
        Handshake h;
        ASSERT_NO_FATAL_FAILURE(handshake(outsider, mallory, &h));
        // The refusal text stops just before the port, so each use adds the port of its own
        // connection and the closing bracket.
        EXPECT_EQ(log.levelOf(refusal + std::to_string(h.peer->port()) + ">"), LOG_ERR) << log.text();
        EXPECT_TRUE(h.peer->closedByDaemon());
        EXPECT_EQ(clusterMap[h.ch], nullptr);
        EXPECT_EQ(remote_->chanfd, -1);
        EXPECT_FALSE(remote_->status & CLUST_INFO_AVAIL);
        // Compared with mallory and not with a fixed value, since what an earlier handshake left
        // behind does not matter here.
        EXPECT_STRNE(dok::orEmpty(remote_->managerName), "mallory");
    }
    {
        SCOPED_TRACE("the outsider beside r1's channel, the local number greater");
        // With 5 on this side and 3 on the other, a second valid channel would replace the first.
        // An outsider let through would therefore take down r1's channel, so its survival shows
        // that the sender is checked before the two-channel rule is applied.
        ScopedHook<short> localNo{local_->clusterNo, 5};
        ScopedHook<short> remoteNo{remote_->clusterNo, 3};
        remote_->status = CLUST_ACTIVE | CLUST_EQUIV;
        Handshake master;
        ASSERT_NO_FATAL_FAILURE(handshake(kRemoteAddr, Description(), &master));
        expectStored(master, "r1");
        Handshake h;
        ASSERT_NO_FATAL_FAILURE(handshake(outsider, mallory, &h));
        EXPECT_EQ(log.levelOf(refusal + std::to_string(h.peer->port()) + ">"), LOG_ERR) << log.text();
        // This is the message of the replacement path; its absence shows the path was not entered.
        EXPECT_FALSE(log.contains("Shutting down connection")) << log.text();
        EXPECT_TRUE(h.peer->closedByDaemon());
        EXPECT_EQ(clusterMap[h.ch], nullptr);
        EXPECT_GE(chanSock_(master.ch), 0) << "r1's channel stays";
        EXPECT_EQ(clusterMap[master.ch], remote_);
        EXPECT_EQ(remote_->chanfd, master.ch);
        EXPECT_STREQ(dok::orEmpty(remote_->rmtMasterName), "r1");
        EXPECT_STREQ(dok::orEmpty(remote_->managerName), "alice");
        for (int i = 0; i < remote_->nAdmins; i++)
            EXPECT_STRNE(remote_->admins[i], "mallory");
        shutdownChannel(master.ch);
    }
}

// The peer is the configured candidate and the header is valid, so the refusal can come from
// nothing but the body.
TEST_F(ClusterHandshake, AnUndecodableDescriptionIsRefused) {
    int ch = -1;
    auto peer = remotePeer(kRemoteAddr, &ch);
    RawHeader h;
    h.opCode = DOK_CLUST_INFO;
    LogCapture log;
    // The length 6 is given explicitly because the literal starts with zero bytes, at which a
    // plain conversion would stop. The first four bytes form the XDR word 0x50, that is 80, and
    // just two bytes follow. XDR items take multiples of four bytes, so the decoder runs out of
    // input.
    peer->send(rawRequest(h, std::string("\0\0\0\x50zz", 6)));
    ASSERT_TRUE(readOne(DOK_CLUST_INFO));
    EXPECT_EQ(log.levelOf("rcvClustInfo: xdr_clustInfo() failed."), LOG_ERR) << log.text();
    EXPECT_TRUE(peer->closedByDaemon());
    EXPECT_EQ(remote_->chanfd, -1);
}

// ---- The stored description ----------------------------------------------------

TEST_F(ClusterHandshake, AStoredDescriptionMapsNamesIntoTheLocalTablesAndAsksForData) {
    // Starts with leftovers of an earlier connection: CLUST_HINFO_REQ would block a new 201 if it
    // were kept, and CLUST_HINFO_AVAIL would claim data that this connection has not brought.
    remote_->status = CLUST_ACTIVE | CLUST_EQUIV | CLUST_IMPORT_WORK | CLUST_HINFO_REQ | CLUST_HINFO_AVAIL;
    // Allocated with strdup because the cluster owns the string and it is released with free.
    remote_->authMethod = strdup("krb");
    int ch = -1;
    auto peer = remotePeer(kRemoteAddr, &ch);
    Description d;
    // The status of a description packs the sender's cluster number, here 7, together with its
    // flags.
    d.status = 7 | CLUST_IMPORT_WORK;
    d.auth = "krb";
    // The received and the method lines are logged under these classes, so both must be switched
    // on for the checks below.
    LogCapture log(LC_MULTI | LC_TRACE);
    ASSERT_TRUE(describe(*peer, d));
    // This line shows the master name written in the description, while the name stored further
    // down is the one the peer's address resolves to. The two differ here on purpose, so that a
    // mix-up would show.
    EXPECT_TRUE(log.contains("rcvClustInfo: Received info from cluster <c2> master <named-in-description>"))
        << log.text();
    EXPECT_EQ(clusterMap[ch], remote_);
    EXPECT_EQ(remote_->chanfd, ch);
    // The expected value traces the whole sequence: CLUST_HINFO_AVAIL is gone, CLUST_HINFO_REQ was
    // cleared and then set again by the new 201, and CLUST_LOAD_REQ comes from the 203.
    EXPECT_EQ(remote_->status, CLUST_ACTIVE | CLUST_CONNECT | CLUST_INFO_AVAIL | CLUST_EQUIV | CLUST_IMPORT_WORK |
                                   CLUST_EXPORT_WORK | CLUST_HINFO_REQ | CLUST_LOAD_REQ)
        << std::hex << remote_->status << " (the old outstanding bits cleared, then 201 and 203 asked for)";
    EXPECT_EQ(remote_->masterKnown, 1);
    EXPECT_STREQ(remote_->rmtMasterName, "r1") << "the peer's resolved name";
    EXPECT_STREQ(remote_->managerName, "alice");
    EXPECT_EQ(remote_->managerId, 1001);
    EXPECT_EQ(remote_->numServers, 4);
    EXPECT_EQ(remote_->numClients, 2);
    EXPECT_EQ(remote_->resClass, 0x5);
    // Types and models by name: only LINUX64 and m1 are known here.
    const int linux64 = validHostType("LINUX64");
    // The peer's bits refer to positions in its own tables, so they have to be carried over by
    // name. The expected masks are built from the local index: an index of 2, for example, gives 1
    // << 2, which is 4.
    const int m1 = validHostModel("m1");
    ASSERT_GE(linux64, 0);
    ASSERT_GE(m1, 0);
    EXPECT_EQ(remote_->typeClass, 1 << linux64);
    EXPECT_EQ(remote_->modelClass, 1 << m1);
    // The same membership is kept twice, as a single mask word and as a bitmap of words, and the
    // two must agree.
    EXPECT_TRUE(dok::wordBitIsSet(remote_->typeBitMaps, linux64));
    EXPECT_TRUE(dok::wordBitIsSet(remote_->modelBitMaps, m1));
    // Boolean resources by name; b3 was not set, nosuch is unknown.
    for (const char* name : {"bigmem", "vnode", "b3"}) {
        const int i = validResource(name);
        ASSERT_GE(i, 0) << name;
        // Compares two booleans: the bit must be set for bigmem and vnode and clear for b3.
        EXPECT_EQ(dok::wordBitIsSet(remote_->resBitMaps, i), strcmp(name, "b3") != 0) << name;
    }
    // The count is the peer's own and includes b3 and nosuch, although neither sets a bit in the
    // local map.
    EXPECT_EQ(remote_->rmtNumRes, 4);
    EXPECT_TRUE(log.contains("Number of resources is different in remote cluster [c2]. local=[")) << log.text();
    // Index names are kept as the peer sent them, unlike types and models: their_idx stays in the
    // list, and a differing number of indices gives a warning, not a refusal.
    ASSERT_EQ(remote_->numIndx, 3);
    EXPECT_STREQ(remote_->loadIndexNames[2], "their_idx");
    EXPECT_EQ(log.levelOf("num of index is different with remote cluster [c2]. local=[" +
                          std::to_string(allInfo.numIndx) + "], remote=[3]"),
              LOG_WARNING);
    ASSERT_EQ(remote_->nAdmins, 2);
    EXPECT_STREQ(remote_->admins[1], "bob");
    EXPECT_EQ(remote_->adminIds[1], 1002);
    ASSERT_NE(remote_->rmtShortInfo, nullptr);
    // The short host information keeps the peer's own type table, unknown types included, because
    // positions in it mean something only in the peer's order.
    EXPECT_STREQ(remote_->rmtShortInfo->hostTypes[0], "SOLARIS");
    EXPECT_STREQ(remote_->localAuthMethod, "krb");
    EXPECT_TRUE(log.contains("acceptAuthMethod: Authenication method <krb> in use")) << log.text();

    // The remote master connected: it gets the local description, then the
    // two requests for data.
    auto queued = takeQueued(ch);
    // The order is part of the check: the peer must have this side's description before it is
    // asked for data on the channel.
    ASSERT_EQ(codesOf(queued), (std::vector<int>{DOK_CLUST_INFO, DOK_HINFO_REQ, DOK_LINFO_REQ}));
    // The reserved field of the header carries this side's shared-file checksum, the same field
    // the refusal cases fill in for the peer.
    EXPECT_EQ(queued[0].hdr.reserved, qalSharedCkSum);
    cInfo mine;
    ASSERT_TRUE(decodeDescription(queued[0], &mine));
    EXPECT_STREQ(mine.clusterName, "local");
    EXPECT_STREQ(mine.masterName, "hosta");
    // The number and the flags are packed in the same way as in the description received above.
    EXPECT_EQ(mine.status, local_->clusterNo | CLUST_IMPORT_WORK);
    // The authentication method travels in clusterLabel3; the other side compares it with its own
    // setting.
    EXPECT_STREQ(mine.clusterLabel3, "krb");
    EXPECT_EQ(mine.numIndexNames, allInfo.numIndx);
    // Decoding allocated the strings and arrays inside mine, so they are freed through the same
    // XDR routine and with the header they were decoded with.
    xdr_qalfree((xdrproc_t)xdr_cInfo, &mine, &queued[0].hdr);
    EXPECT_TRUE(log.contains("reqInfo: type=HINFO, To=c2 on channel <" + std::to_string(ch) + ">")) << log.text();
    EXPECT_TRUE(log.contains("reqInfo: type=LINFO, To=c2 on channel <" + std::to_string(ch) + ">")) << log.text();
}

TEST_F(ClusterHandshake, NoKnownTypeOrModelIsWarnedAndAClusterNotListedIsAnsweredButNotStored) {
    int ch = -1;
    auto peer = remotePeer(kRemoteAddr, &ch);
    Description d;
    // The names are unknown here although bit 0 is set for each. Copying the bits by position
    // would give the peer the first local type and model, so a typeClass of 0 shows that the names
    // decide.
    d.types = {"SOLARIS"};
    d.typeBits = {0};
    d.models = {"mx"};
    d.modelBits = {0};
    LogCapture log;
    ASSERT_TRUE(describe(*peer, d));
    EXPECT_EQ(log.levelOf("rcvClustInfo: local cluster does not know any host type defined by remote cluster <c2>"),
              LOG_WARNING);
    EXPECT_EQ(log.levelOf("rcvClustInfo: local cluster does not know any host model defined by remote cluster <c2>"),
              LOG_WARNING);
    EXPECT_EQ(remote_->typeClass, 0);
    // The second half connects anew, so the first channel must be gone or the rule for two
    // channels would come into play.
    shutdownChannel(ch);

    // Not listed in the remote-cluster section: the description is answered
    // and nothing of it kept.
    remote_->status = CLUST_EQUIV;
    auto again = remotePeer(kRemoteAddr, &ch);
    ASSERT_TRUE(describe(*again, Description()));
    // Just the answering 200 is queued: for a cluster that is not listed, no data is asked for.
    EXPECT_EQ(codesOf(takeQueued(ch)), std::vector<int>{DOK_CLUST_INFO});
    EXPECT_EQ(remote_->status, CLUST_EQUIV);
    // The first half's description had marked the master known, so this also shows that closing
    // its channel took the mark back.
    EXPECT_EQ(remote_->masterKnown, 0);
}

TEST_F(ClusterHandshake, TheAuthenticationMethodIsKeptOnlyWhenBothSidesNameTheSame) {
    // A method is kept when both names are equal and not empty. Two empty names match but still
    // mean the default, as does a method named by one side alone.
    struct Case {
        const char* configured;  // null: none
        const char* received;
        const char* kept;        // null: none
    } cases[] = {
        {"krb", "krb", "krb"}, {"krb", "ssh", nullptr}, {"krb", "", nullptr},
        {"", "", nullptr},     {nullptr, "krb", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.configured != nullptr ? c.configured : "(none)") + "/" + c.received);
        // Both strings belong to the cluster, so the value of the previous case is freed before it
        // is replaced.
        free(remote_->authMethod);
        remote_->authMethod = c.configured != nullptr ? strdup(c.configured) : nullptr;
        free(remote_->localAuthMethod);
        // A value left from an earlier handshake: it has to disappear when the methods differ, not
        // merely stay unchanged.
        remote_->localAuthMethod = strdup("stale");
        LogCapture log(LC_TRACE);
        acceptAuthMethod(remote_, c.received);
        if (c.kept == nullptr) {
            EXPECT_EQ(remote_->localAuthMethod, nullptr);
            EXPECT_TRUE(log.contains("acceptAuthMethod: Authenication method <DEFAULT> in use")) << log.text();
        } else {
            EXPECT_STREQ(remote_->localAuthMethod, c.kept);
        }
    }
}

// ---- Requests for data -----------------------------------------------------------

TEST_F(ClusterHandshake, OneRequestOfEachKindIsOutstandingUntilAReconnection) {
    int ch = -1;
    auto peer = remotePeer(kRemoteAddr, &ch);
    ASSERT_TRUE(describe(*peer, Description()));
    EXPECT_EQ(codesOf(takeQueued(ch)), (std::vector<int>{DOK_CLUST_INFO, DOK_HINFO_REQ, DOK_LINFO_REQ}));
    NUVHeader ask;
    initNUVHeader_(&ask);
    // These three requests need host or load data, both already asked for when the description was
    // stored, so none of them may queue a second 201 or 203.
    for (int code : {DOK_GET_HOSTINFO, DOK_PLACEMENT, DOK_LOAD_REQ}) {
        ask.opCode = (int16_t)code;
        reqInfo(remote_, &ask);
    }
    EXPECT_EQ(codesOf(takeQueued(ch)), std::vector<int>{}) << "201 and 203 are outstanding";
    // Asked twice, this gives a single 205: the first call sets CLUST_SHARED_REQ and the second
    // finds it set. The ping that follows needs no data from the remote cluster and queues
    // nothing.
    ask.opCode = DOK_GET_RESOUINFO;
    reqInfo(remote_, &ask);
    reqInfo(remote_, &ask);
    ask.opCode = DOK_PING;
    reqInfo(remote_, &ask);
    EXPECT_EQ(codesOf(takeQueued(ch)), std::vector<int>{DOK_SRSC_INFO_REQ});
    EXPECT_TRUE(remote_->status & CLUST_SHARED_REQ);

    // Connected again: the new description clears what was outstanding.
    shutdownChannel(ch);
    EXPECT_TRUE(peer->closedByDaemon());
    // Were the outstanding bits to survive the disconnection, answers lost with the old channel
    // would be waited for without end; the full series of requests on the new channel shows that
    // they do not.
    auto again = remotePeer(kRemoteAddr, &ch);
    ASSERT_TRUE(describe(*again, Description()));
    EXPECT_EQ(codesOf(takeQueued(ch)), (std::vector<int>{DOK_CLUST_INFO, DOK_HINFO_REQ, DOK_LINFO_REQ}));
    EXPECT_FALSE(remote_->status & CLUST_SHARED_REQ);
}

// ---- Two channels for one cluster ---------------------------------------------

TEST_F(ClusterHandshake, OfTwoChannelsTheGreaterLocalNumberKeepsTheNewOneTheOtherPingsTheOld) {
    // An old channel alive and described; alive but not yet seen connected
    // by the loop when the new channel's description is read (nothing sent
    // on it yet); or dead.
    enum Old { Alive, NotYetSeen, Dead };
    struct Case {
        const char* name;
        // Compared with 3, the number the remote cluster is given in every case: 5 is greater and
        // 0 is smaller.
        short localNo;
        Old old;
        bool newKept;
    } cases[] = {
        {"local number greater: the old channel goes", 5, Alive, true},
        {"local number smaller, old channel alive: the new one goes", 0, Alive, false},
        {"local number smaller, old channel not yet seen connected: kept without a ping", 0, NotYetSeen, false},
        {"local number smaller, old channel dead: the new one is adopted", 0, Dead, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHook<short> localNo{local_->clusterNo, c.localNo};
        ScopedHook<short> remoteNo{remote_->clusterNo, 3};
        // The dead channel is marked connected too: the status says it is usable, and only looking
        // at the socket itself reveals that it has no peer.
        const bool seen = c.old == Alive || c.old == Dead;
        remote_->status = CLUST_ACTIVE | CLUST_EQUIV | CLUST_INFO_AVAIL | (seen ? CLUST_CONNECT : 0);
        // The turn goes through the channels in the table's order: with the
        // new channel first, it reads the description before it sees the old
        // one connected.
        int newCh = -1;
        std::unique_ptr<TcpClient> newPeer;
        if (c.old == NotYetSeen)
            newPeer = remotePeer(kRemoteAddr, &newCh);
        int oldCh = -1;
        std::unique_ptr<TcpClient> oldPeer;
        if (c.old != Dead) {
            oldPeer = remotePeer(kRemoteAddr, &oldCh);
        } else {
            // A channel whose socket never connected has no peer.
            oldCh = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
        }
        ASSERT_GE(oldCh, 0);
        // Both directions are recorded by hand, channel to cluster and cluster to channel, as an
        // earlier handshake would have left them. With one missing, the daemon would not see a
        // second channel for the same cluster.
        clusterMap[oldCh] = remote_;
        remote_->chanfd = oldCh;
        remote_->masterKnown = 1;
        if (newPeer == nullptr)
            newPeer = remotePeer(kRemoteAddr, &newCh);
        LogCapture log(LC_TRACE);
        ASSERT_TRUE(describe(*newPeer, Description()));
        // Here 5 is greater than 3, so this side closes the old channel without testing whether it
        // still works.
        if (c.localNo > 3) {
            EXPECT_EQ(log.levelOf("rcvClustInfo: Shutting down connection to cluster <c2>"), LOG_ERR) << log.text();
            EXPECT_TRUE(oldPeer->closedByDaemon());
        } else if (c.old != Dead) {
            // The peer refuses a ping on a channel no description has come
            // through: this side's description comes first.
            if (c.old != NotYetSeen) {
                // The ping is read from the socket and not from the queue, so it was really sent
                // within the turn.
                auto ping = oldPeer->receive();
                ASSERT_TRUE(ping.has_value());
                EXPECT_EQ(ping->hdr.opCode, DOK_PING);
            } else {
                // Seen connected later in the turn: the description waits
                // for the next wait to go out, with no ping ahead of it.
                EXPECT_EQ(codesOf(takeQueued(oldCh)), std::vector<int>{DOK_CLUST_INFO});
            }
            // In the case not yet seen connected, the queued description was taken off just above,
            // so there is nothing left that could still go out to the peer.
            EXPECT_TRUE(oldPeer->openAndQuiet()) << "nothing more";
            EXPECT_TRUE(log.contains("rcvClustInfo:channel <" + std::to_string(oldCh) + "> seems ok")) << log.text();
            EXPECT_TRUE(newPeer->closedByDaemon());
            EXPECT_EQ(clusterMap[oldCh], remote_);
            EXPECT_EQ(remote_->chanfd, oldCh);
        } else {
            // The socket was created but not connected, so asking for its peer's address fails.
            // That is how a dead channel is told from a live one, without waiting for an answer to
            // a ping.
            EXPECT_EQ(log.levelOf("rcvClustInfo: Unknown peer for channel<" + std::to_string(oldCh) + ">: "),
                      LOG_ERR)
                << log.text();
        }
        if (c.newKept) {
            EXPECT_LT(chanSock_(oldCh), 0);
            EXPECT_EQ(clusterMap[oldCh], nullptr);
            EXPECT_EQ(clusterMap[newCh], remote_);
            EXPECT_EQ(remote_->chanfd, newCh);
            EXPECT_TRUE(remote_->status & CLUST_INFO_AVAIL) << "the description stored";
            // An adopted channel goes through the full exchange, exactly as a first connection
            // does.
            EXPECT_EQ(codesOf(takeQueued(newCh)), (std::vector<int>{DOK_CLUST_INFO, DOK_HINFO_REQ, DOK_LINFO_REQ}));
            shutdownChannel(newCh);
        } else {
            EXPECT_LT(chanSock_(newCh), 0);
            EXPECT_EQ(clusterMap[newCh], nullptr);
            // The surviving old channel is closed so that the next case starts with no channel for
            // the cluster.
            shutdownChannel(oldCh);
        }
    }
}

// ---- Grid-broker mode and shared resources ---------------------------------------

TEST_F(ClusterHandshake, TheGridBrokerSettingNamesTheCollectingCluster) {
    // An empty setting counts as unset. Any other name switches the mode on, and this cluster is
    // the broker when the name equals its own, case included: LOCAL turns the mode on but does not
    // name local.
    struct Case {
        const char* telq;  // null: unset
        int broker;
        int mode;
    } cases[] = {{nullptr, 0, 0}, {"", 0, 0}, {"local", 1, 1}, {"c2", 0, 1}, {"LOCAL", 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.telq != nullptr ? c.telq : "(unset)");
        dok::test::ParamRow telq(dokParams, DP_QAL_TELQ, c.telq);
        EXPECT_EQ(isGridBroker() != 0, c.broker != 0);
        EXPECT_EQ(isGridBrokerMode() != 0, c.mode != 0);
    }
}

TEST_F(ClusterHandshake, InGridBrokerModeTheDescriptionSaysSoAndOnlyTheBrokerAsksForSharedResources) {
    // The 205 needs two things: this cluster is the broker, and the peer either shows
    // CLUST_GRID_BROKER or has version 26. Thus 25 with the bit is asked, 26 without it is asked,
    // and 25 without it is not. The bit in the description sent depends on the local setting
    // alone.
    struct Case {
        const char* name;
        const char* telq;
        int version;
        int remoteStatus;
        bool gridBit;  // in the description sent
        bool asked;    // 205 asked for
    } cases[] = {
        {"another cluster is the broker", "c2", NUV_XDR_VERSION, CLUST_GRID_BROKER, true, false},
        {"the broker, a peer in grid-broker mode", "local", 25, CLUST_GRID_BROKER, true, true},
        {"the broker, a peer of version 26", "local", 26, 0, true, true},
        {"the broker, an older peer not in grid-broker mode", "local", 25, 0, true, false},
        {"no broker", nullptr, 26, CLUST_GRID_BROKER, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The setting must be in place before the description is read, because the answer and the
        // requests are queued during that read.
        dok::test::ParamRow telq(dokParams, DP_QAL_TELQ, c.telq);
        remote_->status = CLUST_ACTIVE | CLUST_EQUIV;
        int ch = -1;
        auto peer = remotePeer(kRemoteAddr, &ch);
        Description d;
        d.version = c.version;
        d.status = 7 | c.remoteStatus;
        ASSERT_TRUE(describe(*peer, d));
        auto queued = takeQueued(ch);
        std::vector<int> want = {DOK_CLUST_INFO, DOK_HINFO_REQ, DOK_LINFO_REQ};
        // The 205 comes last, after the two requests made of every listed cluster.
        if (c.asked)
            want.push_back(DOK_SRSC_INFO_REQ);
        EXPECT_EQ(codesOf(queued), want);
        cInfo mine;
        ASSERT_TRUE(decodeDescription(queued[0], &mine));
        EXPECT_EQ((mine.status & CLUST_GRID_BROKER) != 0, c.gridBit);
        xdr_qalfree((xdrproc_t)xdr_cInfo, &mine, &queued[0].hdr);
        // The peer's bit is stored as received, whatever the local mode: the last case has no
        // broker here and still records it.
        EXPECT_EQ((remote_->status & CLUST_GRID_BROKER) != 0, (c.remoteStatus & CLUST_GRID_BROKER) != 0);
        shutdownChannel(ch);
    }
}

// A shared-resource table of one resource with instances of the given hosts.
resourceInfoReply sharedTable(const char* resource, const std::vector<std::vector<std::string>>& instances) {
    // Everything in the table is allocated with calloc or strdup because freeSharedRscTable
    // releases it piece by piece; a literal or a pointer into a vector would break that.
    resourceInfoReply r = {};
    r.numResources = 1;
    r.resInfo = static_cast<resInfoEntry*>(calloc(1, sizeof(resInfoEntry)));
    r.resInfo[0].resourceName = strdup(resource);
    r.resInfo[0].numInstances = (int)instances.size();
    r.resInfo[0].instances = static_cast<resInstanceEntry*>(calloc(instances.size(), sizeof(resInstanceEntry)));
    for (size_t i = 0; i < instances.size(); i++) {
        resInstanceEntry& e = r.resInfo[0].instances[i];
        e.value = strdup("v");
        e.numHosts = (int)instances[i].size();
        // One slot more than there are hosts, which leaves a null after the last name and avoids
        // an allocation of size zero for an empty list.
        e.hostNames = static_cast<char**>(calloc(instances[i].size() + 1, sizeof(char*)));
        for (size_t h = 0; h < instances[i].size(); h++)
            e.hostNames[h] = strdup(instances[i][h].c_str());
    }
    return r;
}

// Reads the first resource alone; a caller with several wraps each in a table of one.
std::vector<std::vector<std::string>> hostsOf(const resourceInfoReply& r) {
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < r.resInfo[0].numInstances; i++) {
        std::vector<std::string> hosts;
        for (int h = 0; h < r.resInfo[0].instances[i].numHosts; h++)
            hosts.emplace_back(r.resInfo[0].instances[i].hostNames[h]);
        out.push_back(hosts);
    }
    return out;
}

TEST_F(ClusterHandshake, HostListsThatCoverTheClusterBecomeAll) {
    const int row = resNameDefined("bigmem");
    ASSERT_GE(row, 0);
    // The flag is added for this test alone, so that bigmem counts as shared while vnode, left as
    // it is, does not.
    ScopedHook<int> shared{allInfo.resItems[row].flags, allInfo.resItems[row].flags | RSRC_SHARED};
    using Hosts = std::vector<std::vector<std::string>>;
    // A list is replaced when its length equals the number of servers: 3 of 3 becomes all, 2 of 3
    // stays. With a single server, every one-host list has that length, so the resource must also
    // be known here and flagged as shared.
    struct Case {
        const char* name;
        int servers;
        const char* resource;
        Hosts in;
        Hosts out;
    } cases[] = {
        {"three hosts of three, two of three", 3, "vnode", {{"hosta", "hostb", "hostc"}, {"hosta", "hostb"}},
         {{"all"}, {"hosta", "hostb"}}},
        {"one host of one, shared resource", 1, "bigmem", {{"hosta"}}, {{"all"}}},
        {"one host of one, resource not shared", 1, "vnode", {{"hosta"}}, {{"hosta"}}},
        {"one host of one, resource unknown here", 1, "nosuch", {{"hosta"}}, {{"hosta"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison uses this count and not the list of servers, so setting it is enough to
        // stand for a cluster of one or of three.
        ScopedHook<int> servers{local_->numServers, c.servers};
        resourceInfoReply r = sharedTable(c.resource, c.in);
        preprocessResourceInfoReply(&r);
        EXPECT_EQ(hostsOf(r), c.out);
        freeSharedRscTable(r.numResources, r.resInfo);
    }
    // An empty table with a null pointer must be accepted, as a cluster that has received no table
    // holds just that.
    freeSharedRscTable(0, nullptr);
}

TEST_F(ClusterHandshake, ARequestForSharedResourcesIsAnsweredAndTheReplyReplacesTheStoredTable) {
    // The time is held fixed so that the time stamp of the stored table can be compared exactly.
    dok::test::FakeClock clock(1700000000);
    int ch = -1;
    auto peer = remotePeer(kRemoteAddr, &ch);
    ASSERT_TRUE(describe(*peer, Description()));
    // Takes off the 200, 201 and 203 of the handshake so that the next look at the queue shows the
    // answer alone.
    takeQueued(ch);

    // 205: nothing shared here, an empty table in a buffer of 32792 bytes.
    LogCapture log(LC_TRACE | LC_MULTI);
    peer->send(rawRequest(RawHeader{DOK_SRSC_INFO_REQ, 0}));
    ASSERT_TRUE(readOne(DOK_SRSC_INFO_REQ));
    EXPECT_TRUE(log.contains("sendSharedRscInfo: type=SHARED_RSC_INFO, To=c2, nresources=0, len=32792"))
        << log.text();
    auto queued = takeQueued(ch);
    ASSERT_EQ(codesOf(queued), std::vector<int>{DOK_SRSC_INFO_REPLY});
    EXPECT_EQ(queued[0].hdr.refCode, 0);
    // Two XDR integers of four bytes each, both zero, make the eight bytes.
    EXPECT_EQ(queued[0].body, std::string(8, '\0')) << "no resources, no options";

    // 206 twice: the second table replaces the first.
    for (const char* resource : {"first", "second"}) {
        // Set by hand, as no request was sent from here: the check below can then show that the
        // reply clears the bit.
        remote_->status |= CLUST_SHARED_REQ;
        // Each pass moves the clock on by 10 seconds, to 1700000010 and then 1700000020, so a time
        // stamp left from the first table would be noticed.
        clock.set(clock.seconds() + 10);
        resourceInfoReply table = sharedTable(resource, {{"r1", "r2"}, {"r3"}});
        std::vector<char> buf(4096);
        XDR xdrs;
        xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        ASSERT_TRUE(xdr_resourceInfoReply(&xdrs, &table, nullptr));
        std::string body(buf.data(), xdr_getpos(&xdrs));
        xdr_destroy(&xdrs);
        // The encoded bytes are a copy of their own, so the table can go before the message is
        // sent.
        freeSharedRscTable(table.numResources, table.resInfo);
        peer->send(rawRequest(RawHeader{DOK_SRSC_INFO_REPLY, 0}, body));
        ASSERT_TRUE(readOne(DOK_SRSC_INFO_REPLY));
        // Still 1 after the second reply: the new table takes the place of the old one and is not
        // added to it.
        ASSERT_EQ(remote_->numSharedRsc, 1);
        EXPECT_STREQ(remote_->sharedRscTable[0].resourceName, resource);
        ASSERT_EQ(remote_->sharedRscTable[0].numInstances, 2);
        EXPECT_STREQ(remote_->sharedRscTable[0].instances[0].hostNames[1], "r2");
        EXPECT_EQ(remote_->sharedRscTime, clock.seconds());
        EXPECT_FALSE(remote_->status & CLUST_SHARED_REQ);
    }
    EXPECT_TRUE(log.contains("rcvSharedRscInfo: type=SHARED_RSC_INFO, From=c2, nresouces=1, len=")) << log.text();
}

TEST_F(ClusterHandshake, TheSharedResourcesSentAreTheCollectedOnesWithWholeClusterListsAsAll) {
    std::vector<hostNode*> hosts;
    for (hostNode* h = local_->servers; h != nullptr; h = h->next)
        hosts.push_back(h);
    ASSERT_EQ(hosts.size(), 3u);
    // With 3 servers, the three hosts of bigmem are the whole cluster and go out as all, while the
    // two of vnode are sent by name.
    ScopedHook<int> servers{local_->numServers, 3};  // as the class check counts them
    ASSERT_NE(addResource("bigmem", 3, hosts.data(), "1", -1, nullptr, 0), nullptr);
    ASSERT_NE(addResource("vnode", 2, hosts.data(), "2", -1, nullptr, 0), nullptr);
    int ch = -1;
    auto peer = remotePeer(kRemoteAddr, &ch);
    ASSERT_TRUE(describe(*peer, Description()));
    takeQueued(ch);
    LogCapture log(LC_TRACE);
    peer->send(rawRequest(RawHeader{DOK_SRSC_INFO_REQ, 0}));
    ASSERT_TRUE(readOne(DOK_SRSC_INFO_REQ));
    EXPECT_TRUE(log.contains("sendSharedRscInfo: type=SHARED_RSC_INFO, To=c2, nresources=2, len=")) << log.text();
    auto queued = takeQueued(ch);
    ASSERT_EQ(codesOf(queued), std::vector<int>{DOK_SRSC_INFO_REPLY});
    resourceInfoReply reply = {};
    XDR xdrs;
    xdrmem_create(&xdrs, queued[0].body.data(), (u_int)queued[0].body.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_resourceInfoReply(&xdrs, &reply, &queued[0].hdr));
    xdr_destroy(&xdrs);
    ASSERT_EQ(reply.numResources, 2);
    std::vector<std::vector<std::string>> lists;
    for (int r = 0; r < reply.numResources; r++) {
        // A view of one entry, borrowed from the reply. It must not be freed by itself, since the
        // reply is released as a whole at the end.
        resourceInfoReply one = {1, &reply.resInfo[r], 0};
        lists.push_back(hostsOf(one)[0]);
    }
    // Sorted because the order in which resources are sent is not what is being tested.
    std::sort(lists.begin(), lists.end());
    EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"all"}, {"hosta", "hostb"}}));
    freeSharedRscTable(reply.numResources, reply.resInfo);
}

TEST_F(ClusterHandshake, SharedResourcesOnAChannelOfNoClusterAreAProtocolError) {
    // The handlers are called directly with a null stream: a channel without a cluster has to be
    // refused before a byte of the message is read.
    for (int code : {DOK_SRSC_INFO_REQ, DOK_SRSC_INFO_REPLY}) {
        SCOPED_TRACE(code);
        int ch = -1;
        auto peer = remotePeer(kRemoteAddr, &ch);
        LogCapture log;
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        hdr.opCode = (int16_t)code;
        if (code == DOK_SRSC_INFO_REQ)
            sendSharedRscInfo(nullptr, &hdr, ch);
        else
            rcvSharedRscInfo(nullptr, &hdr, ch);
        EXPECT_EQ(log.levelOf(code == DOK_SRSC_INFO_REQ
                                  ? "sendSharedRscInfo: Protocol error on channel <" + std::to_string(ch) + ">"
                                  : std::string("rcvSharedRscInfo: Protocol error")),
                  LOG_ERR)
            << log.text();
        EXPECT_TRUE(peer->closedByDaemon());
    }
}

TEST_F(ClusterHandshake, GivingUpTheMasterRoleClosesEveryRemoteClusterChannelAndNoClientChannel) {
    clusterNode* third = remoteCluster("c3", "s1");
    ASSERT_NE(third, nullptr);
    int ch2 = -1, ch3 = -1, client = -1;
    auto p2 = remotePeer(kRemoteAddr, &ch2);
    auto p3 = remotePeer(kStrayAddr, &ch3);
    auto c = connected(kPeerAddr, &client);
    // The two channels are tied to their clusters by hand, with no handshake. The addresses they
    // come from therefore play no part, and the stray host can stand for c3's master.
    clusterMap[ch2] = remote_;
    remote_->chanfd = ch2;
    clusterMap[ch3] = third;
    third->chanfd = ch3;
    LogCapture log(LC_MULTI);
    shutdownFendrel();
    EXPECT_TRUE(log.contains("shutdownFendrel: Entering ... chanIndex " + std::to_string(chanIndex))) << log.text();
    EXPECT_TRUE(p2->closedByDaemon());
    EXPECT_TRUE(p3->closedByDaemon());
    EXPECT_EQ(remote_->chanfd, -1);
    EXPECT_EQ(third->chanfd, -1);
    // The client's channel has no entry in clusterMap, which is what sets it apart from the two
    // that are closed.
    EXPECT_GE(chanSock_(client), 0);
    EXPECT_TRUE(c->openAndQuiet());
}

// ---- Discovery of the remote masters ------------------------------------------

class RemoteMasters : public ClusterHandshake {
protected:
    // Runs after the base SetUp because the mode must still be off while c2 is made by hand,
    // without addresses to resolve.
    void SetUp() override {
        ClusterHandshake::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        fendrelMode = 1;
        // Starts with no master name, so that a refused announcement can be shown to have left it
        // null.
        remote_->rmtMasterName = nullptr;
        sentDgrams().clear();
    }
    void TearDown() override {
        // The mode is a global, so it is switched off before the base class takes the fixture down
        // and before the next test makes its clusters.
        fendrelMode = 0;
        sentDgrams().clear();
        ClusterHandshake::TearDown();
    }

    // The bytes of an announcement 105 naming the master of the cluster.
    static std::string announcement(const std::string& cluster, const std::string& master, int port) {
        clusterReg reg;
        memset(&reg, 0, sizeof reg);
        snprintf(reg.clusterName, sizeof reg.clusterName, "%s", cluster.c_str());
        snprintf(reg.masterName, sizeof reg.masterName, "%s", master.c_str());
        // The port travels in network byte order inside the structure; readers of a decoded record
        // turn it back with ntohs.
        reg.port = htons((uint16_t)port);
        std::vector<char> buf(1024);
        XDR xdrs;
        xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        EXPECT_TRUE(xdr_clusterReg(&xdrs, &reg, nullptr));
        std::string body(buf.data(), xdr_getpos(&xdrs));
        xdr_destroy(&xdrs);
        return body;
    }
    static bool decodeReg(const std::string& body, clusterReg* reg) {
        std::string copy = body;
        XDR xdrs;
        xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
        bool ok = xdr_clusterReg(&xdrs, reg, nullptr);
        xdr_destroy(&xdrs);
        return ok;
    }
};

TEST_F(RemoteMasters, EveryThirdCallAsksTheNextConfiguredAddressInTurn) {
    // Datagrams are recorded, not sent, so their destinations can be compared without a listener
    // at each address.
    ScopedHook<int (*)(const char*, int, struct sockaddr_storage*)> send{dokDgramSendHook, recordDgram};
    remote_->numMasterAddrs = 3;
    remote_->masterAddrs[1] = ipv4Address("198.18.2.5", 0);
    remote_->masterAddrs[2] = ipv4Address("198.18.2.6", 0);
    // An index beyond the configured addresses starts again at the first.
    remote_->masterProbeNo = 7;
    fendrelMode = 0;  // a cluster made by hand, without addresses to resolve
    clusterNode* known = remoteCluster("c3", "s1");
    fendrelMode = 1;
    ASSERT_NE(known, nullptr);
    known->status = CLUST_ACTIVE;
    known->masterKnown = 1;
    known->numMasterAddrs = 1;
    known->masterAddrs[0] = ipv4Address("198.18.2.7", 0);
    memset(oUdpCnt, 0, sizeof oUdpCnt);
    LogCapture log(LC_COMM);
    std::vector<std::string> asked;
    // Twelve calls make four questions. The index 7 lies beyond three addresses, so call 3 asks
    // the first, calls 6 and 9 the second and third, and call 12 is back at the first.
    for (int call = 1; call <= 12; call++) {
        sentDgrams().clear();
        findClusterMasters();
        for (const SentDgram& d : sentDgrams()) {
            asked.push_back(std::to_string(call) + ":" + d.to);
            // The question goes to the datagram port, while the record inside it gives the TCP
            // port on which this master takes connections.
            EXPECT_EQ(d.port, kDokPort);
            RawReply r;
            std::string bytes = d.bytes;
            XDR xdrs;
            xdrmem_create(&xdrs, bytes.data(), (u_int)bytes.size(), XDR_DECODE);
            initNUVHeader_(&r.hdr);
            ASSERT_TRUE(xdr_NUVHeader(&xdrs, &r.hdr));
            EXPECT_EQ(r.hdr.opCode, DOK_MASTER_WHO);
            clusterReg reg;
            // Read from the same stream as the header, so it continues where the header ended; the
            // two must be decoded in this order.
            ASSERT_TRUE(xdr_clusterReg(&xdrs, &reg, &r.hdr));
            xdr_destroy(&xdrs);
            EXPECT_STREQ(reg.clusterName, "local");
            EXPECT_STREQ(reg.masterName, "hosta");
            EXPECT_EQ(ntohs(reg.port), kDokTcpPort);
        }
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"3:198.18.2.1", "6:198.18.2.5", "9:198.18.2.6", "12:198.18.2.1"}));
    EXPECT_EQ(oUdpCnt[DOK_MASTER_WHO], 4);
    EXPECT_TRUE(log.contains("findClusterMasters: Sending request to DOK on host 198.18.2.5 in cluster c2"))
        << log.text();
}

TEST_F(RemoteMasters, TheQuestionIsAnsweredWithTheMasterFromAnAcceptedPortOnly) {
    RawSender privileged(kRemoteAddr, RawSender::Port::Privileged);
    RawSender ordinary(kRemoteAddr);
    ASSERT_TRUE(privileged.ok());
    RawHeader who;
    who.opCode = DOK_MASTER_WHO;
    // No master, no previous master: no answer.
    request(privileged, who);
    EXPECT_TRUE(silentTowards(privileged));

    local_->masterPtr = peerNode_;
    // Kept in network byte order, as it is in the node's status record; the announcement carries
    // it on and is read back below as 36299.
    peerNode_->statInfo.portno = htons(36299);
    auto answer = ask(privileged, who);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->hdr.opCode, DOK_CLUSTER_ANN);
    EXPECT_EQ(answer->hdr.refCode, 0);
    clusterReg reg;
    ASSERT_TRUE(decodeReg(answer->body, &reg));
    EXPECT_STREQ(reg.clusterName, "local");
    EXPECT_STREQ(reg.masterName, "hostb");
    EXPECT_EQ(ntohs(reg.port), 36299);
    char addr[INET_ADDRSTRLEN];
    // The address is in network byte order, the form inet_ntop expects, and it is the master's own
    // address, not that of the host answering.
    EXPECT_STREQ(inet_ntop(AF_INET, &reg.addr, addr, sizeof addr), kPeerAddr.c_str());

    // A port the port rule refuses: dropped.
    request(ordinary, who);
    EXPECT_TRUE(silentTowards(ordinary));

    // With address mapping allowed, the answer goes to the daemon port of the
    // sender's address.
    dok::test::ParamRow mapping(dokParams, DP_QAL_JX_ALLOW_ADDRESS_MAPPING, "Y");
    // Bound to the same address as the asking socket but at the daemon's port, so it shows which
    // of the two ports the answer goes to.
    RawSender atDaemonPort(kRemoteAddr, RawSender::Port::Daemon, kDokPort);
    ASSERT_TRUE(atDaemonPort.ok());
    LogCapture log(LC_MULTI);
    request(privileged, who);
    auto mapped = atDaemonPort.receive();
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(mapped->hdr.opCode, DOK_CLUSTER_ANN);
    // The answer is redirected, not sent twice: the port that asked gets nothing.
    EXPECT_TRUE(silentTowards(privileged));
    EXPECT_TRUE(log.contains("tellMasterWho: Change the source port <" + std::to_string(privileged.port()) +
                             "> to DOK port <" + std::to_string(kDokPort) + ">"))
        << log.text();
    // The master was set by hand for this test, so it is taken back before the fixture is taken
    // down.
    local_->masterPtr = nullptr;
}

TEST_F(RemoteMasters, AnAnnouncementFromACandidateOpensTheChannelToTheMasterItNames) {
    // The remote master's TCP port.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_storage at = ipv4Address(kRemoteAddr, 36290);
    int on = 1;
    // Lets the port be bound again while connections of an earlier run are still lingering in the
    // kernel.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&at), sizeof(struct sockaddr_in)), 0);
    // The socket has to be listening before an announcement is accepted, or the daemon's
    // connection to the port would be refused.
    ASSERT_EQ(listen(listener, 4), 0);
    RawSender candidate(kRemoteAddr, RawSender::Port::Privileged);
    RawSender stray(kStrayAddr, RawSender::Port::Privileged);
    RawSender ordinary(kRemoteAddr);
    RawHeader ann;
    ann.opCode = DOK_CLUSTER_ANN;
    LogCapture log(LC_MULTI | LC_COMM);

    // Refused, each leaving the master unknown: a port the port rule
    // refuses, a sender that is not a candidate (reported once), a name that
    // does not resolve.
    request(ordinary, ann, announcement("c2", "r1", 36290));
    EXPECT_EQ(remote_->masterKnown, 0);
    request(stray, ann, announcement("c2", "r1", 36290));
    request(stray, ann, announcement("c2", "r1", 36290));
    EXPECT_EQ(remote_->masterKnown, 0);
    const std::string strayLine =
        "clusterRegister: Announcement of cluster <c2> from <198.18.2.9>, which is not one of its configured master "
        "candidates, dropped";
    EXPECT_EQ(log.levelOf(strayLine), LOG_WARNING) << log.text();
    // The first and the last occurrence are at the same position, so the line was logged once
    // although two announcements were sent.
    EXPECT_EQ(log.text().find(strayLine), log.text().rfind(strayLine)) << "reported once";
    // A name the master does not know is looked up off its main loop: the
    // announcement is let go meanwhile, and the next one finds the answer.
    request(candidate, ann, announcement("c2", "nohost", 36290));
    EXPECT_EQ(remote_->masterKnown, 0);
    EXPECT_EQ(remote_->rmtMasterName, nullptr);
    // Brings in the failed lookup of nohost. The second announcement then finds a definite answer
    // and is reported as an error, where the first one was dropped while the lookup was under way.
    takeSenderNames();
    request(candidate, ann, announcement("c2", "nohost", 36290));
    EXPECT_EQ(remote_->masterKnown, 0);
    EXPECT_EQ(remote_->rmtMasterName, nullptr);
    EXPECT_EQ(log.levelOf("clusterRegister: the name <nohost> that cluster <c2> gives its master does not resolve."),
              LOG_ERR)
        << log.text();

    // Accepted: the channel opened and recorded.
    request(candidate, ann, announcement("c2", "r1", 36290));
    EXPECT_EQ(remote_->masterKnown, 1);
    EXPECT_STREQ(remote_->rmtMasterName, "r1");
    const int ch = remote_->chanfd;
    ASSERT_GE(ch, 0);
    EXPECT_EQ(clusterMap[ch], remote_);
    // Set when the channel is opened, before a description from the peer has told its real
    // version.
    EXPECT_EQ(remote_->rmtVersion, NUV_XDR_VERSION);
    EXPECT_TRUE(log.contains("Opened channel " + std::to_string(ch) + " to cluster c2 master <r1>")) << log.text();
    EXPECT_TRUE(log.contains("clusterRegister: DOK will use privileged ports")) << log.text();
    // The kernel completes the connection into the listen backlog, so the socket becomes readable
    // without an accept. The wait is bounded by the common deadline, turned from seconds into
    // milliseconds.
    struct pollfd p = {listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, (int)dok::test::kEventDeadline.count() * 1000), 1) << "the connection reached r1";

    // The master known: a further announcement changes nothing.
    request(candidate, ann, announcement("c2", "r9", 36290));
    // The name r9 does resolve, so the master stays r1 because one is already known, not because
    // the new name was rejected.
    EXPECT_STREQ(remote_->rmtMasterName, "r1");
    EXPECT_EQ(remote_->chanfd, ch);
    // Once writable, the channel is connected and carries the description.
    ASSERT_TRUE(turnUntil([&] { return (remote_->status & CLUST_CONNECT) != 0; }));
    EXPECT_TRUE(log.contains("clusterIO: Established connection with cluster <c2> on channel <" +
                             std::to_string(ch) + ">"))
        << log.text();
    shutdownChannel(ch);
    close(listener);
}

}  // namespace
