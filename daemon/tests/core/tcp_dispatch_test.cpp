// Tests of the daemon's TCP side over real connections in a network
// namespace: who may stay connected (ports, floating clients, the settings
// that let any port in, channels beyond the maps), the channel kinds by
// request code and the refusals that close a channel, the counting of every
// code, undecodable headers, and a remote cluster's channel: its completion
// and its loss.
#include <arpa/inet.h>

#include "comm/net/sockaddr.h"
#include "comm/wire/announce_msg.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/core/tcp_dispatch.h"
#include "daemon/model/float_clients.h"
#include "daemon/model/resource_table.h"
#include "daemon/tests/raw_request.h"
#include "daemon/tests/tcp_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;

std::string at(const std::string& addr, int port) {
    return addr + ":" + std::to_string(port);
}

class TcpDispatch : public TcpFixture {
protected:
    void SetUp() override {
        TcpFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        startTcpDaemon();
    }

    // A fresh privileged source port for each unassigned connection, so that
    // no connection meets an earlier one's remains.
    int nextPrivilegedPort() { return privilegedPort_--; }

    int privilegedPort_ = 1023;
};

// ---- Accepting ------------------------------------------------------------------

TEST_F(TcpDispatch, AcceptingKeepsClusterHostsAndPrivilegedPeersAndDropsTheRest) {
    enum Outcome { Recorded, Unassigned, Dropped };
    struct Case {
        const char* name;
        std::string addr;
        int port;
        int master;
        int floating;  // floating clients the master admits
        int jxPrivileged;
        int debug;
        bool resolves;  // the name service knows the peer
        Outcome outcome;
        bool lookingUp = false;  // the master has not looked the peer up yet
    } cases[] = {
        {"cluster host, system-chosen port", "198.18.0.2", 0, 1, 0, 1, 0, true, Recorded},
        {"cluster host, port 1024", "198.18.0.3", 1024, 1, 0, 1, 0, true, Recorded},
        {"unknown peer on 1023", "198.18.2.1", 1023, 1, 0, 1, 0, false, Unassigned},
        {"unknown peer on 512", "198.18.2.2", 512, 1, 0, 1, 0, false, Unassigned},
        {"unknown peer on 1024", "198.18.2.3", 1024, 1, 0, 1, 0, false, Dropped},
        {"unknown peer on 511", "198.18.2.4", 511, 1, 0, 1, 0, false, Dropped},
        {"resolvable peer the master does not admit", "198.18.2.5", 1024, 1, 0, 1, 0, true, Dropped},
        {"floating client admitted by the master", "198.18.2.6", 1024, 1, 2, 1, 0, true, Recorded},
        {"any port allowed", "198.18.2.7", 1024, 1, 0, 0, 0, false, Unassigned},
        {"debug mode", "198.18.2.8", 1024, 1, 0, 1, 1, false, Unassigned},
        // A host that is not the master knows only part of the cluster: the
        // peer may be a host of it, whose change the master's word decides.
        {"resolvable peer on a host that is not the master", "198.18.2.9", 1024, 0, 2, 1, 0, true, Unassigned},
        {"unknown peer on a host that is not the master", "198.18.2.10", 1024, 0, 2, 1, 0, false, Unassigned},
        // Refused while its name is looked up, at no cost to the others.
        {"floating client not looked up yet", "198.18.2.11", 1024, 1, 2, 1, 0, true, Dropped, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dok::test::addLoopbackAddress(c.addr));
        if (c.resolves && c.addr.rfind("198.18.2.", 0) == 0) {
            std::string name = "out" + c.addr.substr(c.addr.rfind('.') + 1);
            nstest::dns().add(name, {c.addr});
            nstest::dns().reverse[c.addr] = name;
        }
        masterMe = c.master;
        if (!c.lookingUp) {
            // The master looked the peer up already (its first datagram).
            struct sockaddr_storage a = nstest::addrOf(c.addr);
            dok::UniqueAddrinfo named;
            dok::nameSender(&a, &named);
            takeSenderNames();
        }
        setFloatClientMax(c.floating);
        jxUsePrivilegedPorts = c.jxPrivileged;
        dok_debug = c.debug;
        const int connects = ioCounters.tcpConnects;
        const int rejected = ioCounters.tcpRejected;
        LogCapture log;
        TcpClient client(c.addr, c.port);
        ASSERT_TRUE(client.ok()) << strerror(errno);
        ASSERT_TRUE(acceptOne());
        const std::string peer = at(c.addr, client.port());
        const int ch = channelOf(client);
        switch (c.outcome) {
        case Recorded:
            ASSERT_GE(ch, 0);
            ASSERT_NE(clientMap[ch], nullptr);
            EXPECT_EQ(clientMap[ch]->chanfd, ch);
            EXPECT_EQ(dok::peerText(&clientMap[ch]->from), peer);
            ASSERT_NE(clientMap[ch]->fromHost, nullptr);
            EXPECT_EQ(clientMap[ch]->fromHost->floatClient, c.floating > 0 ? 1 : 0);
            EXPECT_EQ(clientMap[ch]->pending, 0);
            EXPECT_EQ(clientMap[ch]->reqBuf, nullptr);
            EXPECT_EQ(ioCounters.tcpConnects, connects + 1);
            break;
        case Unassigned:
            ASSERT_GE(ch, 0);
            EXPECT_EQ(clientMap[ch], nullptr);
            EXPECT_TRUE(client.openAndQuiet());
            EXPECT_EQ(ioCounters.tcpConnects, connects + 1);
            chanClose_(ch);
            break;
        case Dropped:
            EXPECT_EQ(ch, -1);
            EXPECT_TRUE(client.closedByDaemon());
            EXPECT_EQ(ioCounters.tcpRejected, rejected + 1);
            // A refused outsider is no fault of this daemon's: a warning.
            EXPECT_EQ(log.levelOf("doAcceptConn: Intercluster request from host <" + peer +
                                  "> not using privileged port"),
                      LOG_WARNING)
                << log.text();
            break;
        }
        if (c.lookingUp) {
            // Once the answer is in, the peer's next connection is admitted.
            takeSenderNames();
            TcpClient again(c.addr, 0);
            ASSERT_TRUE(again.ok()) << strerror(errno);
            ASSERT_TRUE(acceptOne());
            const int admitted = channelOf(again);
            ASSERT_GE(admitted, 0);
            ASSERT_NE(clientMap[admitted], nullptr);
            ASSERT_NE(clientMap[admitted]->fromHost, nullptr);
            EXPECT_EQ(clientMap[admitted]->fromHost->floatClient, 1);
        }
        dok::resetTcpDispatch();
    }
}

TEST_F(TcpDispatch, AConnectionBeyondTheMapsIsDropped) {
    // Channels 0 to 399 in use: the next connection lands on 400.
    std::vector<int> fillers;
    for (int c = 0; c < 1000; c++) {
        int ch = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
        ASSERT_GE(ch, 0);
        fillers.push_back(ch);
        if (ch == DOK_CHANNEL_MAP_SIZE - 1)
            break;
    }
    ASSERT_EQ(fillers.back(), DOK_CHANNEL_MAP_SIZE - 1);
    LogCapture log;
    TcpClient client(kPeerAddr);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(acceptOne());
    EXPECT_TRUE(log.contains("doAcceptConn: Can't maintain this big clientMap[400], Connection from " +
                             at(kPeerAddr, client.port()) + " dropped"))
        << log.text();
    EXPECT_EQ(ioCounters.tcpRejected, 1);
    EXPECT_EQ(ioCounters.tcpConnects, 0);
    EXPECT_TRUE(client.closedByDaemon());
    for (int ch : fillers)
        chanClose_(ch);
}

// One address holds a bounded number of connections, and a connection that
// completes no message in the idle time is closed: neither an idle crowd nor
// half-sent bodies keep the channel map or memory. At the bound a newcomer
// takes the place of the connection idle the longest. One line per address.
TEST_F(TcpDispatch, APeerHoldsBoundedConnectionsAndIdleOnesAreClosed) {
    dok::test::FakeClock clock(1700000000);
    dok::test::ParamRow limit(dokParams, DP_QAL_DOK_TCP_PEER_CONNS, "3");
    LogCapture log;
    std::vector<std::unique_ptr<TcpClient>> held;
    for (int i = 0; i < 5; i++) {
        held.push_back(std::make_unique<TcpClient>(kPeerAddr));
        ASSERT_TRUE(held.back()->ok());
        ASSERT_TRUE(acceptOne());
        ASSERT_GE(channelOf(*held.back()), 0) << i;
    }
    EXPECT_TRUE(held[0]->closedByDaemon());
    EXPECT_TRUE(held[1]->closedByDaemon());
    for (int i = 2; i < 5; i++)
        EXPECT_TRUE(held[i]->openAndQuiet()) << i;
    const std::string line = "doAcceptConn: " + kPeerAddr + ":";
    const std::string held3 = " holds 3 connections from unprivileged ports already; the one that did nothing for "
                              "the longest (" + at(kPeerAddr, held[0]->port()) + ") is closed for the new one";
    std::string text = log.text();
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find(held3), std::string::npos) << text;
    EXPECT_EQ(text.find(" holds 3 connections"), text.rfind(" holds 3 connections"))
        << "one line per address and interval";
    EXPECT_EQ(ioCounters.tcpPushedOut, 2);
    EXPECT_EQ(ioCounters.tcpRejected, 0);
    TcpClient other(kMarkerAddr);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(acceptOne());
    EXPECT_GE(channelOf(other), 0) << "another address is not held back";
    EXPECT_EQ(ioCounters.tcpPushedOut, 2);

    const time_t now = kx_time();
    dok::closeIdleConnections(now + 59);
    for (int i = 2; i < 5; i++)
        EXPECT_TRUE(held[i]->openAndQuiet()) << i;
    dok::closeIdleConnections(now + 60);
    for (auto& c : held)
        EXPECT_TRUE(c->closedByDaemon());
    EXPECT_TRUE(other.closedByDaemon());
    // The address may connect again.
    TcpClient again(kPeerAddr);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(acceptOne());
    EXPECT_GE(channelOf(again), 0);
}

// A client's next query finds the slot of its last connection free: that
// connection's end, reported by the wait, is closed earlier in the same turn
// (as the periodic look at idle and read replies does), and the new
// connection, accepted in that turn, takes its channel. What the wait said of
// the old one must not close the newcomer before its request is read.
TEST_F(TcpDispatch, AConnectionTakingTheSlotOfOneShutInTheSameTurnIsServed) {
    dok::test::FakeClock clock(1700000000);
    int ch = -1;
    auto first = connected(kPeerAddr, &ch);
    ASSERT_GE(ch, 0);
    first.reset();  // the client has gone: the wait reports the channel's end
    Masks sockmask, chanmask;
    memset(&sockmask, 0, sizeof sockmask);
    memset(&chanmask, 0, sizeof chanmask);
    struct timeval deadline = {(time_t)dok::test::kEventDeadline.count(), 0};
    ASSERT_GT(chanSelect_(&sockmask, &chanmask, &deadline), 0);
    ASSERT_TRUE(FD_ISSET(ch, &chanmask.emask) || FD_ISSET(ch, &chanmask.rmask));
    dok::closeIdleConnections(kx_time() + 60);
    ASSERT_LT(chanSock_(ch), 0) << "the old channel is shut in the turn";

    TcpClient next(kPeerAddr);
    ASSERT_TRUE(next.ok());
    next.send(rawRequest(RawHeader{}));
    doAcceptConn(&chanmask);
    ASSERT_EQ(channelOf(next), ch) << "the newcomer takes the freed slot";
    clusterIO(&chanmask);
    ASSERT_EQ(channelOf(next), ch) << "the newcomer was closed for what the wait said of the old connection";
    EXPECT_TRUE(readOne(DOK_PING)) << "its request is read in the next turns";
}

// The cap counts an address's privileged ports apart: an ordinary user who
// fills it does not touch root's connections from the same host, and root
// has a cap of its own. Connections at work (a remote cluster's channel)
// are never pushed out: a newcomer finding only those is closed.
TEST_F(TcpDispatch, PrivilegedPortsOfAnAddressHaveACapOfTheirOwn) {
    dok::test::ParamRow limit(dokParams, DP_QAL_DOK_TCP_PEER_CONNS, "2");
    LogCapture log;
    std::vector<std::unique_ptr<TcpClient>> held;
    std::vector<int> channels;
    auto connect = [&](int port) {
        held.push_back(std::make_unique<TcpClient>(kStrangerAddr, port));
        EXPECT_TRUE(held.back()->ok()) << port;
        EXPECT_TRUE(acceptOne()) << port;
        channels.push_back(channelOf(*held.back()));
        return channels.back();
    };
    jxUsePrivilegedPorts = 0;  // the stranger's ordinary ports are let in
    EXPECT_GE(connect(nextPrivilegedPort()), 0);
    EXPECT_GE(connect(nextPrivilegedPort()), 0);
    EXPECT_GE(connect(0), 0);
    EXPECT_GE(connect(0), 0);
    EXPECT_GE(connect(0), 0);
    EXPECT_TRUE(held[2]->closedByDaemon()) << "the ordinary ports' oldest made room";
    EXPECT_TRUE(held[0]->openAndQuiet()) << "root's connections are not touched";
    EXPECT_TRUE(held[1]->openAndQuiet());
    EXPECT_EQ(ioCounters.tcpPushedOut, 1);
    // Root's two connections carry remote clusters: nothing of them is
    // pushed out, and root's next connection is closed.
    clusterNode* remote = remoteCluster("c2", "r1");
    clusterMap[channels[0]] = remote;
    clusterMap[channels[1]] = remote;
    connect(nextPrivilegedPort());
    EXPECT_LT(channels.back(), 0);
    EXPECT_TRUE(held.back()->closedByDaemon()) << "root's ports have a cap too";
    EXPECT_TRUE(held[0]->openAndQuiet());
    EXPECT_TRUE(held[1]->openAndQuiet());
    EXPECT_EQ(ioCounters.tcpRejected, 1);
    EXPECT_EQ(ioCounters.tcpPushedOut, 1);
    EXPECT_TRUE(log.contains(" holds 2 connections from unprivileged ports already; the one that did nothing"))
        << log.text();
    EXPECT_TRUE(log.contains(" holds 2 connections from privileged ports already, each at work; further "
                             "connections from them are closed"))
        << log.text();
    clusterMap[channels[0]] = nullptr;
    clusterMap[channels[1]] = nullptr;
}

// One user of a host holding all the connections its ordinary ports may have
// does not keep another user's query out: the newcomer takes the place of
// the connection that did nothing for the longest, one receiving a message
// only when no idle one is left.
TEST_F(TcpDispatch, OneUsersConnectionsCannotShutOutAnothersQuery) {
    dok::test::ParamRow limit(dokParams, DP_QAL_DOK_TCP_PEER_CONNS, "3");
    LogCapture log;
    int ch = -1;
    auto idleOldest = connected(kPeerAddr, &ch);
    auto sending = connected(kPeerAddr, &ch);
    RawHeader h = tcpReq(DOK_LOAD_REQ);
    h.length = 4096;
    sending->send(rawRequest(h, std::string(100, 'x')));
    ASSERT_TRUE(turnUntil([&] { return chanRecvStarted_(ch) != 0; }));
    auto idle = connected(kPeerAddr, &ch);

    // Another user's query is answered.
    auto query = connected(kPeerAddr, &ch);
    ASSERT_GE(ch, 0);
    query->send(rawRequest(tcpReq(DOK_GET_ALLHOSTS, 31)));
    ASSERT_TRUE(readOne(DOK_GET_ALLHOSTS));
    auto reply = query->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->hdr.opCode, DOKE_OK);
    EXPECT_EQ(reply->hdr.refCode, 31);
    EXPECT_TRUE(idleOldest->closedByDaemon());
    EXPECT_TRUE(sending->openAndQuiet());
    EXPECT_TRUE(idle->openAndQuiet());
    EXPECT_EQ(ioCounters.tcpPushedOut, 1);
    EXPECT_EQ(ioCounters.tcpRejected, 0);

    // The idle ones go first, the oldest first; then the one receiving.
    auto next = connected(kPeerAddr, &ch);
    EXPECT_GE(ch, 0);
    auto last = connected(kPeerAddr, &ch);
    EXPECT_GE(ch, 0);
    EXPECT_TRUE(idle->closedByDaemon());
    EXPECT_TRUE(sending->openAndQuiet());
    auto beyond = connected(kPeerAddr, &ch);
    EXPECT_GE(ch, 0);
    EXPECT_TRUE(next->closedByDaemon());
    EXPECT_TRUE(sending->openAndQuiet());
    EXPECT_EQ(ioCounters.tcpPushedOut, 3);
    EXPECT_TRUE(log.contains(" holds 3 connections from unprivileged ports already; the one that did nothing for "
                             "the longest (" + at(kPeerAddr, idleOldest->port()) + ") is closed for the new one"))
        << log.text();
}

// Connections from ordinary ports, however many addresses hold them, leave
// a part of the channel table to privileged ports: root's requests and the
// peers' are still taken.
TEST_F(TcpDispatch, OrdinaryPortsCannotFillTheChannelTable) {
    dok::test::ParamRow limit(dokParams, DP_QAL_DOK_TCP_PEER_CONNS, "1000");
    LogCapture log;
    std::vector<std::unique_ptr<TcpClient>> held;
    int taken = 0;
    for (int i = 0; i < DOK_CHANNEL_MAP_SIZE; i++) {
        held.push_back(std::make_unique<TcpClient>(kPeerAddr));
        ASSERT_TRUE(held.back()->ok()) << i;
        ASSERT_TRUE(acceptOne()) << i;
        if (channelOf(*held.back()) < 0)
            break;
        taken++;
    }
    EXPECT_EQ(taken, DOK_CHANNEL_MAP_SIZE * 3 / 4);
    EXPECT_TRUE(held.back()->closedByDaemon());
    EXPECT_TRUE(log.contains("Connections from ordinary ports hold 300 channels already")) << log.text();
    for (int i = 0; i < 3; i++) {
        TcpClient root(kPeerAddr, nextPrivilegedPort());
        ASSERT_TRUE(root.ok());
        ASSERT_TRUE(acceptOne());
        EXPECT_GE(channelOf(root), 0) << "root is served, " << i;
    }
}

// With the channels of ordinary ports all taken, another address's user is
// still taken, in the place of the connection that did nothing for the
// longest of the addresses holding the most: whether one address holds them
// all or one user holds one on each of 300 addresses. A newcomer whose
// address holds as many as any is closed; the host's daemon, on its daemon
// port, is not counted among the ordinary ports.
TEST_F(TcpDispatch, AnAddressHoldingTheMostOrdinaryChannelsMakesRoomForAnother) {
    dok::test::ParamRow limit(dokParams, DP_QAL_DOK_TCP_PEER_CONNS, "1000");
    jxUsePrivilegedPorts = 0;  // the other addresses' ordinary ports are let in
    dok_port = htons(7001);
    constexpr int kOrdinary = DOK_CHANNEL_MAP_SIZE * 3 / 4;
    std::vector<std::string> oneEach;  // one address for each channel, and one more
    for (int i = 0; i <= kOrdinary; i++) {
        oneEach.push_back("198.18." + std::to_string(4 + i / 250) + "." + std::to_string(i % 250 + 1));
        ASSERT_TRUE(dok::test::addLoopbackAddress(oneEach.back())) << oneEach.back();
    }
    struct Step {
        std::string addr;
        int port;
        int closes;  // the held connection closed for it; -1: none; -2: the newcomer itself is closed
    };
    struct Layout {
        const char* name;
        std::vector<std::string> holders;  // of the held connections, in the order they came
        bool firstReceiving;               // the first held connection is receiving a message
        std::vector<Step> steps;
        std::string line;
    } layouts[] = {
        {"one address holds them all", std::vector<std::string>(kOrdinary, kPeerAddr), false,
         {{kStrangerAddr, 0, 0}, {kStrangerAddr, 0, 1}, {kPeerAddr, 7001, -1}},
         "Connections from ordinary ports hold 300 channels already; " + kPeerAddr +
             " holds 300 of them, the most, and the one of them that did nothing for the longest is closed for a "
             "connection from " + kStrangerAddr},
        // The idlest of them gives way, not the first to come, which is at
        // work; then every address holds one, the newcomer's too.
        {"one user holds one on each of 300 addresses", std::vector<std::string>(oneEach.begin(), oneEach.end() - 1),
         true, {{oneEach.back(), 0, 1}, {oneEach.back(), 0, -2}},
         "Connections from ordinary ports hold 300 channels already; " + oneEach[1] +
             " holds 1 of them, the most, and the one of them that did nothing for the longest is closed for a "
             "connection from " + oneEach.back()},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        std::vector<std::unique_ptr<TcpClient>> held;
        int ch = -1;
        for (const std::string& addr : l.holders) {
            held.push_back(connected(addr, &ch));
            ASSERT_GE(ch, 0) << addr;
        }
        if (l.firstReceiving) {
            ch = channelOf(*held[0]);
            RawHeader h = tcpReq(DOK_LOAD_REQ);
            h.length = 4096;
            held[0]->send(rawRequest(h, std::string(100, 'x')));
            ASSERT_TRUE(turnUntil([&] { return chanRecvStarted_(ch) != 0; }));
        }
        LogCapture log;
        const int pushedOut = ioCounters.tcpPushedOut;
        const int rejected = ioCounters.tcpRejected;
        std::set<int> closed;
        int refused = 0;
        std::vector<std::unique_ptr<TcpClient>> newcomers;
        for (size_t s = 0; s < l.steps.size(); s++) {
            const Step& step = l.steps[s];
            SCOPED_TRACE(s);
            newcomers.push_back(std::make_unique<TcpClient>(step.addr, step.port));
            ASSERT_TRUE(newcomers.back()->ok()) << strerror(errno);
            ASSERT_TRUE(acceptOne());
            if (step.closes == -2) {
                refused++;
                EXPECT_LT(channelOf(*newcomers.back()), 0);
                EXPECT_TRUE(newcomers.back()->closedByDaemon());
            } else {
                EXPECT_GE(channelOf(*newcomers.back()), 0) << "the newcomer is kept";
            }
            if (step.closes >= 0)
                closed.insert(step.closes);
        }
        for (size_t i = 0; i < held.size(); i++) {
            if (closed.count((int)i) != 0)
                EXPECT_TRUE(held[i]->closedByDaemon()) << i << " made room";
            else
                EXPECT_TRUE(held[i]->openAndQuiet()) << i << " is kept";
        }
        EXPECT_EQ(ioCounters.tcpPushedOut - pushedOut, (int)closed.size());
        EXPECT_EQ(ioCounters.tcpRejected - rejected, refused);
        EXPECT_TRUE(log.contains(l.line)) << log.text();
        held.clear();
        newcomers.clear();
        dok::resetTcpDispatch();
    }
}

// The bytes of the message under way on a channel that the daemon has read.
int receivedOn(int channel) {
    chanEntry* table = nullptr;
    if (chanData_(&table) != 0 || chanSock_(channel) < 0 || table[channel].recvQueue == nullptr)
        return -1;
    const chanBuf* q = table[channel].recvQueue;
    return q->forw == q ? 0 : q->forw->pos;
}

// A message that began and never ends is closed by its own deadline, however
// long the idle time: a peer that trickles bytes holds neither a channel nor
// a buffer for longer than that.
TEST_F(TcpDispatch, AMessageUnderWayHasADeadlineOfItsOwn) {
    dok::test::FakeClock clock(1700000000);
    dok::test::ParamRow idle(dokParams, DP_QAL_DOK_TCP_IDLE_TIMEOUT, "600");
    dok::test::ParamRow message(dokParams, DP_QAL_DOK_TCP_MSG_TIMEOUT, "60");
    LogCapture log;
    int quietCh = -1, trickleCh = -1;
    auto quiet = connected(kMarkerAddr, &quietCh);
    auto trickle = connected(kPeerAddr, &trickleCh);
    ASSERT_GE(trickleCh, 0);
    const time_t now = kx_time();
    RawHeader h = tcpReq(DOK_LOAD_REQ);
    h.length = 4096;
    trickle->send(rawRequest(h, std::string(100, 'x')));
    ASSERT_TRUE(turnUntil([&] { return receivedOn(trickleCh) == 116; }));
    EXPECT_EQ(chanRecvStarted_(trickleCh), now);

    dok::closeIdleConnections(now + 59);
    EXPECT_TRUE(trickle->openAndQuiet());
    dok::closeIdleConnections(now + 60);
    EXPECT_TRUE(trickle->closedByDaemon());
    EXPECT_TRUE(quiet->openAndQuiet()) << "an idle connection keeps its own, longer time";
    EXPECT_TRUE(log.contains("closeIdleConnections: connection from " + kPeerAddr + ":" +
                             std::to_string(trickle->port()) + " did not complete its message in 60 seconds; closed"))
        << log.text();
    dok::closeIdleConnections(now + 600);
    EXPECT_TRUE(quiet->closedByDaemon());
}

// The requests under way on all connections share one budget: the one whose
// buffer would pass it is closed with one line, the others go on, and the
// daemon holds no more than the budget however many peers send large bodies
// slowly.
TEST_F(TcpDispatch, RequestsUnderWayShareABudget) {
    dok::test::ParamRow budget(dokParams, DP_QAL_DOK_TCP_BUFFER_MB, "1");
    LogCapture log;
    int firstCh = -1, secondCh = -1;
    auto first = connected(kPeerAddr, &firstCh);
    auto second = connected(kMarkerAddr, &secondCh);
    ASSERT_GE(secondCh, 0);
    RawHeader h = tcpReq(DOK_LOAD_REQ);
    h.length = 2 * 1024 * 1024;  // within the largest body a channel takes
    // 320 KiB of each body, a slice at a time, read before the next goes so
    // that no send waits for the daemon. A buffer holds 512 KiB for it.
    const std::string slice(32 * 1024, 'x');
    auto feed = [&](TcpClient& client, int channel) {
        client.send(rawRequest(h));
        for (int sent = 16, i = 0; i < 10 && chanSock_(channel) >= 0; i++) {
            client.send(slice);
            sent += (int)slice.size();
            EXPECT_TRUE(turnUntil([&] { return chanSock_(channel) < 0 || receivedOn(channel) == sent; }));
        }
    };
    feed(*first, firstCh);
    EXPECT_EQ(receivedOn(firstCh), 16 + 320 * 1024);
    feed(*second, secondCh);
    EXPECT_LT(chanSock_(secondCh), 0) << "512 KiB more would pass the budget";
    EXPECT_TRUE(second->closedByDaemon());
    EXPECT_TRUE(log.contains("clusterIO: the request from " + kMarkerAddr + ":" + std::to_string(second->port()) +
                             " would take the requests being received beyond 1 MB; connection closed"))
        << log.text();
    EXPECT_TRUE(first->openAndQuiet()) << "the request within the budget goes on";
    EXPECT_EQ(receivedOn(firstCh), 16 + 320 * 1024);
}

// ---- Channel kinds ----------------------------------------------------------------

TEST_F(TcpDispatch, EachChannelKindTakesItsCodesAndRefusalsCloseTheChannel) {
    // Stranger: a peer outside the host table on an ordinary port, kept by
    // a host that is not the master.
    enum Kind { Client, Unassigned, Cluster, Stranger };
    constexpr int kNone = -1;  // no reply
    struct Case {
        const char* name;
        Kind kind;
        int code;
        int master;
        int ready;
        std::string line;  // "<peer>" stands for the peer's address and port
        bool closed;
        int reply;         // the code of the handler's reply, which comes first; kNone
        int replyRef = 321;  // the reply's reference number
    } cases[] = {
        {"ping on a client channel", Client, DOK_PING, 1, 1, "", true, kNone},
        {"ping on a cluster channel: the older of two channels is kept", Cluster, DOK_PING, 1, 1, "", false, kNone},
        {"all hosts on an unassigned channel", Unassigned, DOK_GET_ALLHOSTS, 1, 1, "", true, DOKE_OK},
        {"all hosts on a client channel", Client, DOK_GET_ALLHOSTS, 1, 1, "", true, DOKE_OK},
        {"cluster code on an unassigned channel", Unassigned, DOK_HINFO_REQ, 1, 1,
         "processMsg: Protocol error received opCode <201> from <peer>", true, kNone},
        // A peer the daemon does not know is refused, not an error of the
        // daemon's: `dokq load` on a host removed from the cluster, say.
        {"client code on an unassigned channel", Unassigned, DOK_GET_HOSTINFO, 1, 1,
         "processMsg: Request <6> from <peer> refused: its host was not known here as a host of the cluster when it "
         "connected",
         true, kNone},
        {"load query on an unassigned channel", Unassigned, DOK_LOAD_REQ, 1, 1,
         "processMsg: Request <2> from <peer> refused: its host was not known here as a host of the cluster when it "
         "connected",
         true, kNone},
        {"client code on a cluster channel", Cluster, DOK_GET_HOSTINFO, 1, 1, "processMsg: Invalid opCode <6> from client",
         true, kNone},
        {"cluster code on a client channel", Client, DOK_CLUST_INFO, 1, 1, "processMsg: Invalid opCode <200> from client",
         true, kNone},
        {"code above 49 on a client channel", Client, DOK_SERV_AVAIL, 1, 1,
         "processMsg: Invalid opCode <52> from client", true, kNone},
        // The changes come only over a connection, answered on it.
        {"change on a client channel", Client, DOK_LOCK_HOST, 1, 1, "", true, DOKE_BAD_DATA},
        {"change its handler judges, on an unassigned channel", Unassigned, DOK_REMOVE_HOST, 1, 1, "", true,
         DOKE_DENIED},
        {"change from a sender the daemon does not know", Unassigned, DOK_LOCK_HOST, 1, 1,
         "processMsg: Request <51> from <peer> refused: its host is not of the cluster", true, DOKE_NON_CLUSTER_HOST},
        // The files root may change are judged as every other change.
        {"environment file from a sender the daemon does not know", Unassigned, DOK_UPDATE_CONF, 1, 1,
         "processMsg: Request <20> from <peer> refused: its host is not of the cluster", true, DOKE_NON_CLUSTER_HOST},
        // A host that is not the master asks the master about the sender, by
        // its address, a name or none: here it knows no master to ask.
        {"administrators from such a sender, not master", Unassigned, DOK_UPDATE_ADMINS, 0, 1,
         "processMsg: Request <21> from <peer> refused: no master said whether its host is of the cluster", true,
         DOKE_MASTER_UNKNOWN},
        {"change from such a sender, not master", Unassigned, DOK_ANNOUNCE_HOSTS, 0, 1,
         "processMsg: Request <58> from <peer> refused: no master said whether its host is of the cluster", true,
         DOKE_MASTER_UNKNOWN},
        {"change from an ordinary port of such a sender, not master", Stranger, DOK_LOCK_HOST, 0, 1,
         "processMsg: Request <51> from <peer> refused: no master said whether its host is of the cluster", true,
         DOKE_MASTER_UNKNOWN},
        {"anything else from such a port, not master", Stranger, DOK_GET_ALLHOSTS, 0, 1,
         "processMsg: Intercluster request from host <<peer>> not using privileged port", true, kNone},
        {"change before the configuration is ready", Client, DOK_LOCK_HOST, 1, 0,
         "processMsg: I am not ready yet when receving opCode <51>", true, DOKE_CONF_NOT_READY},
        {"stop before the configuration is ready", Client, DOK_SHUTDOWN, 1, 0, "", true, DOKE_BAD_DATA},
        {"code without a TCP handler", Client, DOK_GET_CLUSNAME, 1, 1, "processMsg: Invalid opCode <4>", false,
         kNone},
        {"code beyond the table", Client, 300, 1, 1, "processMsg: Invalid opCode <300> from client", true, kNone},
        {"description on an unassigned channel, not master", Unassigned, DOK_CLUST_INFO, 0, 1,
         "processMsg: Intercluster request received, but I'm not master", true, kNone},
        {"cluster request on a cluster channel, not master", Cluster, DOK_SRSC_INFO_REQ, 0, 1,
         "processMsg: Intercluster request received, but I'm not master", true, kNone},
        {"ping before the configuration is ready", Client, DOK_PING, 1, 0, "", true, kNone},
        {"host query before the configuration is ready", Client, DOK_GET_HOSTINFO, 1, 0,
         "processMsg: I am not ready yet when receving opCode <6>", true, kNone},
        {"static information on a cluster channel", Cluster, DOK_CONF_INFO, 1, 1, "processMsg: Invalid opCode <104>",
         false, kNone},
        {"load adjustment without a body", Client, DOK_LOAD_ADJ, 1, 1, "", true, DOKE_BAD_DATA},
        {"host check without a body", Client, DOK_VALID_HOST, 1, 1, "", true, DOKE_BAD_DATA},
        // The record goes with reference number 0.
        {"minimal configuration", Client, DOK_SDOKCONF_REQ, 1, 1, "", true, DOKE_OK, 0},
        {"live reconfiguration without a body", Client, DOK_LIVE_CONF, 1, 1, "", true, DOKE_OK},
        {"description without a body on an unassigned channel", Unassigned, DOK_CLUST_INFO, 1, 1,
         "rcvClustInfo: received from channel", true, kNone},
        // The host information a remote cluster asked for goes out as a
        // message of its own, not as an answer to the request.
        {"host request on a cluster channel", Cluster, DOK_HINFO_REQ, 1, 1, "", false, DOK_HINFO_REPLY, 0},
        {"load reply without a body on a cluster channel", Cluster, DOK_LINFO_REPLY, 1, 1, "rcvInfo: xdr_int() failed.",
         true, kNone},
        {"shared-resource reply without a body", Cluster, DOK_SRSC_INFO_REPLY, 1, 1,
         "rcvSharedRscInfo: xdr_resourceInfoReply() failed.", true, kNone},
    };
    clusterNode* remote = remoteCluster("c2", "r1");
    ASSERT_NE(remote, nullptr);
    // The stranger's name was looked up (it has none), as a daemon does
    // before it asks the master about a sender.
    struct sockaddr_storage stranger = nstest::addrOf(kStrangerAddr);
    dok::UniqueAddrinfo none;
    dok::nameSender(&stranger, &none);
    takeSenderNames();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dok::resetRefusalLines();  // each case's line the first of its sender
        memset(iTcpCnt, 0, sizeof iTcpCnt);
        masterMe = c.kind == Stranger ? 0 : 1;
        dokConfReady = 1;
        int ch = -1;
        auto client = c.kind == Client     ? connected(kPeerAddr, &ch)
                      : c.kind == Stranger ? connected(kStrangerAddr, &ch)
                                           : connected(kStrangerAddr, &ch, nextPrivilegedPort());
        ASSERT_GE(ch, 0);
        ASSERT_EQ(clientMap[ch] != nullptr, c.kind == Client);
        if (c.kind == Cluster) {
            // Connected again (a refusal of an earlier case lost it).
            remote->status = CLUST_ACTIVE | CLUST_CONNECT | CLUST_EQUIV;
            clusterMap[ch] = remote;
            remote->chanfd = ch;
        }
        masterMe = c.master;
        dokConfReady = c.ready;
        LogCapture log(LC_TRACE);
        client->send(rawRequest(tcpReq(c.code, 321)));
        if (c.code <= DOK_MAX_REQ_CODE) {
            ASSERT_TRUE(readOne(c.code));
        } else {
            ASSERT_TRUE(turnUntil([&] { return log.contains("Received a request that is not valid."); }));
        }
        std::string line = c.line;
        if (size_t p = line.find("<peer>"); p != std::string::npos)
            line.replace(p, 6, at(kStrangerAddr, client->port()));
        if (!line.empty()) {
            EXPECT_TRUE(log.contains(line)) << log.text();
        }
        // A refused sender's line is a warning; a code that does not fit
        // the channel of a host or cluster the daemon knows, an error.
        if (line.find(" refused: ") != std::string::npos) {
            EXPECT_EQ(log.levelOf(line), LOG_WARNING) << line;
        }
        if (line.find("Invalid opCode") != std::string::npos) {
            EXPECT_EQ(log.levelOf(line), LOG_ERR) << line;
        }
        EXPECT_FALSE(log.contains("Invalid opCode") && line.find("Invalid opCode") == std::string::npos)
            << log.text();
        EXPECT_EQ(log.contains("I am not ready yet"), c.line.find("not ready") != std::string::npos) << log.text();
        if (c.reply != kNone) {
            // A message queued on the channel leaves with the next turns.
            ASSERT_TRUE(turnUntil([&] {
                chanEntry* table = nullptr;
                return chanData_(&table) != 0 || table[ch].sendQueue == nullptr ||
                       table[ch].sendQueue->forw == table[ch].sendQueue;
            }));
            auto reply = client->receive();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->hdr.opCode, c.reply);
            EXPECT_EQ(reply->hdr.refCode, c.replyRef);
        }
        if (c.closed) {
            EXPECT_TRUE(client->closedByDaemon());
            EXPECT_LT(chanSock_(ch), 0);
            EXPECT_EQ(clientMap[ch], nullptr);
            EXPECT_EQ(clusterMap[ch], nullptr);
        } else {
            EXPECT_GE(chanSock_(ch), 0);
            EXPECT_TRUE(client->openAndQuiet());
        }
        if (c.code <= DOK_MAX_REQ_CODE) {
            EXPECT_EQ(iTcpCnt[c.code], 1);
        }
        // A cluster channel that stays is left without its cluster, so that
        // closing it changes nothing of the cluster.
        clusterMap[ch] = nullptr;
        if (chanSock_(ch) >= 0 && clientMap[ch] == nullptr)
            chanClose_(ch);
        dok::resetTcpDispatch();
    }
}

TEST_F(TcpDispatch, EveryCodeIsCountedAsItsHeaderIsRead) {
    for (int code = 1; code <= DOK_MAX_REQ_CODE; code++) {
        int ch = -1;
        auto client = connected(kPeerAddr, &ch);
        client->send(rawRequest(tcpReq(code)));
        ASSERT_TRUE(readOne(code)) << code;
        dok::resetTcpDispatch();
    }
    for (int code = 1; code <= DOK_MAX_REQ_CODE; code++)
        EXPECT_EQ(iTcpCnt[code], 1) << code;
    EXPECT_EQ(iTcpCnt[0], 0);
}

// The static information hostb's daemon would send, claiming 999 processors
// and 777777 MB of memory.
std::string claimedStaticInfo() {
    statInfo info{};
    info.maxCpus = 999;
    info.maxMem = 777777;
    info.portno = htons(kDokTcpPort);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    std::vector<char> buf(4096);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    int noTree = 0;
    EXPECT_TRUE(xdr_statInfo(&xdrs, &info, &hdr) && xdr_int(&xdrs, &noTree));
    std::string body(buf.data(), xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return body;
}

// What only daemons send is taken from a host's daemon only, over a
// connection as by datagram, whatever the port policy: a user's program on
// hostb, from an ordinary port, has every such code refused on both
// transports before its handler, and states nothing of hostb; the daemon's
// own connection, from a privileged port, is taken.
TEST_F(TcpDispatch, CodesOnlyDaemonsSendAreRefusedFromAUsersPortOverEitherTransport) {
    usePrivilegedPorts = 0;
    jxUsePrivilegedPorts = 0;
    const std::string claim = claimedStaticInfo();
    const statInfo before = peerNode_->statInfo;
    const int valid = peerNode_->infoValid;
    auto unchanged = [&] {
        return peerNode_->statInfo.maxCpus == before.maxCpus && peerNode_->statInfo.maxMem == before.maxMem &&
               peerNode_->infoValid == valid;
    };
    RawSender user(kPeerAddr);
    ASSERT_TRUE(user.ok());
    int daemonCodes = 0;
    for (int code = 1; code <= DOK_MAX_REQ_CODE; code++) {
        const dok::Route* route = dok::routeOf(code);
        if (route == nullptr || !(route->flags & dok::DAEMON_ONLY))
            continue;
        SCOPED_TRACE(code);
        daemonCodes++;
        const std::string body = code == DOK_CONF_INFO ? claim : "";
        dok::resetRefusalLines();
        {
            LogCapture log(LC_TRACE | LC_COMM);
            user.send(rawRequest(tcpReq(code), body), daemonAddr());
            EXPECT_EQ(serveNext(), 0);
            EXPECT_TRUE(log.contains("is sent only by a daemon from its port; ignored")) << log.text();
        }
        EXPECT_TRUE(unchanged());
        int ch = -1;
        auto client = connected(kPeerAddr, &ch);
        ASSERT_GE(ch, 0);
        LogCapture log;
        client->send(rawRequest(tcpReq(code), body));
        ASSERT_TRUE(readOne(code));
        EXPECT_TRUE(log.contains("processMsg: Request <" + std::to_string(code) + "> from " +
                                 at(kPeerAddr, client->port()) +
                                 " is sent only by the daemon of a cluster host; refused"))
            << log.text();
        EXPECT_TRUE(client->closedByDaemon());
        EXPECT_TRUE(unchanged());
        dok::resetTcpDispatch();
    }
    EXPECT_GE(daemonCodes, 4);

    // hostb's daemon connects from a privileged port: its figures are taken.
    int ch = -1;
    auto daemon = connected(kPeerAddr, &ch, nextPrivilegedPort());
    ASSERT_GE(ch, 0);
    daemon->send(rawRequest(tcpReq(DOK_CONF_INFO), claim));
    ASSERT_TRUE(readOne(DOK_CONF_INFO));
    EXPECT_EQ(peerNode_->statInfo.maxCpus, 999);
    EXPECT_EQ(peerNode_->statInfo.maxMem, 777777);
}

TEST_F(TcpDispatch, AnUndecodableHeaderClosesTheChannel) {
    // The channel layer refuses such a header itself; one that reaches the
    // queue all the same (three bytes) is refused here.
    int ch = -1;
    auto client = connected(kPeerAddr, &ch);
    chanBuf* buf = nullptr;
    ASSERT_EQ(chanAllocBuf_(&buf, 3), 0);
    buf->len = 3;
    chanEntry* table = nullptr;
    ASSERT_EQ(chanData_(&table), 0);
    enqueueTail_(buf, table[ch].recvQueue);
    LogCapture log;
    processMsg(ch);
    EXPECT_TRUE(log.contains("processMsg: Bad header received")) << log.text();
    EXPECT_LT(chanSock_(ch), 0);
    EXPECT_EQ(clientMap[ch], nullptr);
    EXPECT_TRUE(client->closedByDaemon());
}

// ---- A remote cluster's channel ----------------------------------------------

TEST_F(TcpDispatch, AnOutgoingConnectionOnceWritableIsConnectedAndGetsTheDescription) {
    clusterNode* remote = remoteCluster("c2", "r1");
    int ch = -1;
    auto peer = connected(kStrangerAddr, &ch, nextPrivilegedPort());
    remote->status = CLUST_ACTIVE;
    clusterMap[ch] = remote;
    Masks masks;
    memset(&masks, 0, sizeof masks);
    FD_SET(ch, &masks.wmask);
    LogCapture log(LC_MULTI);
    clusterIO(&masks);
    EXPECT_EQ(remote->status, CLUST_ACTIVE | CLUST_CONNECT);
    EXPECT_TRUE(log.contains("clusterIO: Established connection with cluster <c2> on channel <" + std::to_string(ch) +
                             ">"))
        << log.text();
    EXPECT_EQ(takeQueuedCodes(ch), std::vector<int>{DOK_CLUST_INFO});
    // Writable again: already connected, nothing is sent again.
    clusterIO(&masks);
    EXPECT_EQ(takeQueuedCodes(ch), std::vector<int>{});
    clusterMap[ch] = nullptr;
    chanClose_(ch);
}

TEST_F(TcpDispatch, LosingARemoteClustersChannelResetsItAndReleasesItsClients) {
    dok::test::FakeClock clock(1700000000);
    clusterNode* remote = remoteCluster("c2", "r1");
    hostNode* shadow2 = initHostNode();
    shadow2->name = strdup("r2");
    remote->servers->next = shadow2;
    remote->serversTail = shadow2;
    const int words = allInfo.numIndx / 32 + 1;
    for (hostNode* h = remote->servers; h != nullptr; h = h->next) {
        h->status[0] = 0;
        for (int w = 1; w <= words; w++)
            h->status[w] = -1;
        h->infoValid = 1;
    }
    const unsigned bit = 1u << (remote->clusterNo % 32);
    // Sent to every remote cluster so far.
    for (hostNode* h : {localNode_, peerNode_}) {
        h->confSentMask = -1;
        h->loadSentMask = -1;
    }
    auto filled = [](int count) {
        int* w = static_cast<int*>(calloc((size_t)count / 32 + 1, sizeof(int)));
        memset(w, 0xff, ((size_t)count / 32 + 1) * sizeof(int));
        return w;
    };
    remote->resBitMaps = filled(shortInfo.nRes);
    remote->typeBitMaps = filled(allInfo.nTypes);
    remote->modelBitMaps = filled(allInfo.nModels);
    remote->masterKnown = 1;
    remote->status = CLUST_ACTIVE | CLUST_CONNECT | CLUST_INFO_AVAIL | CLUST_LOAD_REQ | CLUST_EQUIV |
                     CLUST_IMPORT_WORK | CLUST_EXPORT_WORK;
    remote->hostInfoTime = remote->loadInfoTime = 1;

    // A client whose load query waits for the cluster.
    int clientCh = -1;
    auto client = connected(kPeerAddr, &clientCh);
    client->send(rawRequest(tcpReq(DOK_LOAD_REQ, 55), decisionBody({"hostb", "r1"})));
    ASSERT_TRUE(readOne(DOK_LOAD_REQ));
    ASSERT_NE(clientMap[clientCh], nullptr);
    ASSERT_EQ(clientMap[clientCh]->pending, 1);

    int ch = -1;
    auto peer = connected(kStrangerAddr, &ch, nextPrivilegedPort());
    clusterMap[ch] = remote;
    remote->chanfd = ch;
    LogCapture log;
    peer.reset();  // the remote master goes away
    ASSERT_TRUE(turnUntil([&] { return clusterMap[ch] == nullptr; }));
    EXPECT_TRUE(log.contains("clusterIO: Lost connection with cluster <c2> on channel <" + std::to_string(ch) + ">"))
        << log.text();
    EXPECT_LT(chanSock_(ch), 0);
    EXPECT_EQ(remote->status, 0x10002 | CLUST_EQUIV | CLUST_IMPORT_WORK | CLUST_EXPORT_WORK);
    EXPECT_EQ(remote->chanfd, -1);
    EXPECT_EQ(remote->masterKnown, 0);
    EXPECT_EQ(remote->hostInfoTime, 0);
    EXPECT_EQ(remote->loadInfoTime, 0);
    for (hostNode* h = remote->servers; h != nullptr; h = h->next) {
        EXPECT_EQ(h->status[0], HOST_STAT_UNAVAIL) << h->name;
        for (int w = 1; w <= words; w++)
            EXPECT_EQ(h->status[w], 0) << h->name << " word " << w;
        EXPECT_EQ(h->infoValid, 0) << h->name;
    }
    for (hostNode* h : {localNode_, peerNode_}) {
        EXPECT_EQ(h->confSentMask, (int)~bit) << h->name;
        EXPECT_EQ(h->loadSentMask, (int)~bit) << h->name;
    }
    for (auto [bits, count] : {std::pair{remote->resBitMaps, shortInfo.nRes},
                               std::pair{remote->typeBitMaps, allInfo.nTypes},
                               std::pair{remote->modelBitMaps, allInfo.nModels}}) {
        for (int w = 0; w <= count / 32; w++)
            EXPECT_EQ(bits[w], 0) << "word " << w << " of " << count;
    }
    // The waiting client was answered by a child, its channel shut.
    EXPECT_EQ(QueryChildren::pids().size(), 1u);
    EXPECT_EQ(clientMap[clientCh], nullptr);
    auto reply = client->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->hdr.refCode, 55);
    EXPECT_TRUE(client->closedByDaemon());

    // A cluster that no longer takes part keeps only its kept bits beside 2.
    int ch2 = -1;
    auto peer2 = connected(kStrangerAddr, &ch2, nextPrivilegedPort());
    remote->status = CLUST_CONNECT | CLUST_EQUIV | CLUST_GRID_BROKER;
    clusterMap[ch2] = remote;
    shutdownChannel(ch2);
    EXPECT_EQ(remote->status, 0x2 | CLUST_EQUIV);
    EXPECT_EQ(clusterMap[ch2], nullptr);
    EXPECT_TRUE(peer2->closedByDaemon());
}

}  // namespace
}  // namespace daemontest
