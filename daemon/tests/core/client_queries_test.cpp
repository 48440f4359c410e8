// Tests of the client queries answered in forked children, over real
// connections in a network namespace: the child answers while the daemon
// serves on, and holds none of the daemon's sockets (with the listener
// thread and without); a failed fork; the client library's TCP call; which
// queries wait for remote clusters' data, and how the events of those
// clusters release them; a second request on a waiting channel.
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sched.h>
#include <sstream>
#include <atomic>
#include <thread>

#include "base/errors.h"
#include "base/params.h"
#include "comm/client/call_dok.h"
#include "comm/client/comm_init.h"
#include "conf/env_file.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/reply.h"
#include "daemon/core/config_step.h"
#include "resreq/name_tables.h"
#include "resreq/tcl_eval.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/tests/tcp_fixture.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"
#include "tests/support/wait.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;

// The processors a process may run on, from its status file; 0 when unknown.
int allowedCpus(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Cpus_allowed_list:", 0) != 0)
            continue;
        std::istringstream list(line.substr(line.find(':') + 1));
        std::string range;
        int count = 0;
        while (std::getline(list, range, ',')) {
            int low = 0, high = 0;
            if (sscanf(range.c_str(), "%d-%d", &low, &high) == 2)
                count += high - low + 1;
            else if (sscanf(range.c_str(), "%d", &low) == 1)
                count++;
        }
        return count;
    }
    return 0;
}

// The status flags of a process's descriptor, from its fdinfo; -1 when
// unknown.
int fdFlags(pid_t pid, int fd) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string key;
    std::string value;
    while (info >> key >> value) {
        if (key == "flags:")
            return (int)strtol(value.c_str(), nullptr, 8);
    }
    return -1;
}

class ClientQueries : public TcpFixture {
protected:
    void SetUp() override {
        TcpFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        clock_.emplace(kNow);
    }
    void TearDown() override {
        clock_.reset();
        TcpFixture::TearDown();
    }

    // A remote cluster whose host and load information are as old as given.
    clusterNode* staleCluster(const std::string& name, const std::string& host, time_t hostAge = 1000,
                              time_t loadAge = 1000) {
        clusterNode* c = remoteCluster(name, host);
        if (c != nullptr) {
            c->hostInfoTime = kNow - hostAge;
            c->loadInfoTime = kNow - loadAge;
        }
        return c;
    }

    // A client of the cluster whose query has been read; its channel in
    // *channel.
    std::unique_ptr<TcpClient> query(int code, int ref, const std::vector<std::string>& names, int* channel,
                                     int options = 0) {
        auto client = connected(kPeerAddr, channel);
        client->send(rawRequest(tcpReq(code, ref), decisionBody(names, options)));
        EXPECT_TRUE(readOne(code));
        return client;
    }
    static bool waiting(int channel) { return clientMap[channel] != nullptr && clientMap[channel]->pending == 1; }
    // The query was answered: by a child, on its channel, the daemon's copy
    // of the channel closed.
    void expectAnswered(TcpClient& client, int channel, int ref) {
        EXPECT_EQ(clientMap[channel], nullptr);
        EXPECT_LT(chanSock_(channel), 0);
        auto reply = client.receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->hdr.refCode, ref);
        EXPECT_TRUE(client.closedByDaemon());
    }

    // A child held in the gate runs on every processor, writes to its client
    // in blocking mode and holds the client's connection but neither of the
    // daemon's sockets.
    void expectChildLetGo(pid_t pid, int clientFd, ino_t clientSock, ino_t udpSock, ino_t tcpSock) {
        std::set<ino_t> held = socketsOf(pid);
        EXPECT_EQ(held.count(clientSock), 1u) << "the client's connection";
        EXPECT_EQ(held.count(udpSock), 0u) << "the daemon's UDP socket";
        EXPECT_EQ(held.count(tcpSock), 0u) << "the daemon's listening socket";
        int flags = fdFlags(pid, clientFd);
        ASSERT_GE(flags, 0);
        EXPECT_EQ(flags & O_NONBLOCK, 0) << "blocking writes to the client";
        EXPECT_GE(allowedCpus(pid), CPU_COUNT(&affinity_));
        if (pinned_ && CPU_COUNT(&affinity_) > 1) {
            EXPECT_GT(allowedCpus(pid), 1) << "the daemon's thread is kept on one processor, the child is not";
        }
    }
    ino_t daemonUdpSocket() const {
        return inodeOf(mode_ == DaemonMode::Listener ? udpChan.socket.load() : chanSock_(dokSock));
    }

    static constexpr time_t kNow = 1700000000;
    std::optional<dok::test::FakeClock> clock_;
};

class ChildrenByMode : public ClientQueries, public testing::WithParamInterface<DaemonMode> {
protected:
    void SetUp() override {
        ClientQueries::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        startTcpDaemon(GetParam());
    }
};

TEST_P(ChildrenByMode, AQueryIsAnsweredByAChildWhileTheDaemonServesOn) {
    closeGate();
    int ch = -1;
    auto client = connected(kPeerAddr, &ch);
    const int clientFd = chanSock_(ch);
    const ino_t clientSock = inodeOf(clientFd);
    const ino_t udpSock = daemonUdpSocket();
    const ino_t tcpSock = inodeOf(chanSock_(dokTcpSock));
    client->send(rawRequest(tcpReq(DOK_GET_HOSTINFO, 501), decisionBody({"hostb"})));
    ASSERT_TRUE(readOne(DOK_GET_HOSTINFO));

    pid_t child = childInGate();
    ASSERT_GT(child, 0);
    // The daemon let go of the connection at once.
    EXPECT_EQ(clientMap[ch], nullptr);
    EXPECT_LT(chanSock_(ch), 0);
    expectChildLetGo(child, clientFd, clientSock, udpSock, tcpSock);
    // And serves a ping while the child is still busy.
    RawSender pinger(kPeerAddr);
    RawHeader ping;
    ping.refCode = 502;
    EXPECT_EQ(request(pinger, ping), 1);
    auto pong = pinger.receive();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->hdr.refCode, 502);
    EXPECT_TRUE(client->openAndQuiet()) << "no answer before the child's";

    openGate();
    auto reply = client->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->hdr.refCode, 501);
    EXPECT_TRUE(client->closedByDaemon());
    std::vector<int> statuses = reapChildren();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(WIFEXITED(statuses[0]) && WEXITSTATUS(statuses[0]) == 0) << statuses[0];
}

TEST_P(ChildrenByMode, AReleasedRequestIsAnsweredByAChildThatHoldsNoDaemonSocket) {
    clusterNode* remote = staleCluster("c2", "r1");
    ASSERT_NE(remote, nullptr);
    int ch = -1;
    auto client = query(DOK_LOAD_REQ, 601, {"hostb", "r1"}, &ch);
    ASSERT_TRUE(waiting(ch));
    const int clientFd = chanSock_(ch);
    const ino_t clientSock = inodeOf(clientFd);
    const ino_t udpSock = daemonUdpSocket();
    const ino_t tcpSock = inodeOf(chanSock_(dokTcpSock));

    closeGate();
    LogCapture log(LC_MULTI);
    updClients(remote->clusterNo, UPD_LOAD_INFO);
    EXPECT_TRUE(log.contains("updClients: Processing pending request queued on channel <" + std::to_string(ch) + ">"))
        << log.text();
    pid_t child = childInGate();
    ASSERT_GT(child, 0);
    expectChildLetGo(child, clientFd, clientSock, udpSock, tcpSock);
    openGate();
    expectAnswered(*client, ch, 601);
    std::vector<int> statuses = reapChildren();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(WIFEXITED(statuses[0]) && WEXITSTATUS(statuses[0]) == 0) << statuses[0];
}

INSTANTIATE_TEST_SUITE_P(Daemon, ChildrenByMode, testing::Values(DaemonMode::Listener, DaemonMode::Channel),
                         modeName);

class Queries : public ClientQueries {
protected:
    void SetUp() override {
        ClientQueries::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        startTcpDaemon();
    }

    // Enough available hosts that a load reply of the whole cluster
    // outgrows both ends' buffers, and the evaluator the query needs.
    void manyAvailableHosts(int count = 3000) {
        for (int i = 0; i < count; i++) {
            hostNode* h =
                server("q" + std::to_string(i), "198.19." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
            ASSERT_NE(h, nullptr) << i;
            h->status[0] = 0;
        }
        ASSERT_EQ(initParse(&allInfo), 0);
        ASSERT_EQ(initTcl(getTclKxInfo()), 0);
        evaluator_ = true;
    }
    void TearDown() override {
        if (evaluator_)
            dok::finiTcl();
        ClientQueries::TearDown();
    }
    // A load query of the whole cluster, not of hosts by name.
    static std::string wholeClusterLoad(int ref) {
        return rawRequest(tcpReq(DOK_LOAD_REQ, ref), decisionBody({"hostb"}, 0x20, 0, 99999));
    }
    // The client's next reply, read while the daemon's turns go on (the rest
    // of a reply may wait in the channel's send queue); none when the
    // connection ends first.
    std::optional<RawReply> readWhileTurning(TcpClient& client) {
        std::optional<RawReply> reply;
        std::atomic<bool> done{false};
        int wake[2];
        EXPECT_EQ(pipe(wake), 0);
        std::thread reader([&] {
            reply = client.receive();
            done = true;
            EXPECT_EQ(write(wake[1], "x", 1), 1);
        });
        EXPECT_TRUE(turnUntil([&] { return done.load(); }, wake[0]));
        reader.join();
        close(wake[0]);
        close(wake[1]);
        return reply;
    }

    bool evaluator_ = false;
};

TEST_F(Queries, AFailedForkDropsTheRequestWithoutAReply) {
    dok::test::ScopedHook failing(dokQueryForkHook, +[]() -> pid_t {
        errno = EAGAIN;
        return -1;
    });
    LogCapture log;
    int ch = -1;
    auto client = query(DOK_GET_HOSTINFO, 701, {"hostb"}, &ch);
    EXPECT_TRUE(log.contains("clientReq: fork() failed.")) << log.text();
    EXPECT_EQ(clientMap[ch], nullptr);
    EXPECT_TRUE(client->closedByDaemon()) << "closed without a reply";

    clusterNode* remote = staleCluster("c2", "r1");
    auto waiter = query(DOK_LOAD_REQ, 702, {"hostb", "r1"}, &ch);
    ASSERT_TRUE(waiting(ch));
    updClients(remote->clusterNo, UPD_CLUSTER_LOST);
    EXPECT_TRUE(log.contains("updClients: fork() failed.")) << log.text();
    EXPECT_TRUE(log.contains("updClients: Request dropped.")) << log.text();
    EXPECT_EQ(clientMap[ch], nullptr);
    EXPECT_TRUE(waiter->closedByDaemon());
}

// Queries fork at most the set number of children at once (32 by default),
// those of ordinary ports at most three quarters of them and one address's
// at most a quarter. At the ordinary ports' end a query from an address
// holding fewer takes the place of the child that has run longest of an
// address holding the most: three hosts of one user never take every child.
// Where the shares are even, a query that finds no child it may run is
// answered at once that the daemon is busy, and nothing waits; root's
// request, from a privileged port, still finds the room kept for it.
TEST_F(Queries, ChildrenAreCappedAndSharedBetweenTheAddressesOfOrdinaryPorts) {
    ASSERT_NE(server("hostd", kStrangerAddr), nullptr);
    closeGate();
    // Three hosts' ordinary ports at their share: the first child of each
    // kept by address.
    std::vector<std::unique_ptr<TcpClient>> held;
    std::map<pid_t, std::string> firstOf;
    int ch = -1;
    for (const std::string& addr : {kLocalAddr, kPeerAddr, kMarkerAddr}) {
        for (int i = 0; i < 8; i++) {
            held.push_back(connected(addr, &ch));
            held.back()->send(rawRequest(tcpReq(DOK_GET_HOSTINFO, 801), decisionBody({"hostb"})));
            ASSERT_TRUE(readOne(DOK_GET_HOSTINFO)) << addr;
            const pid_t child = childInGate();
            ASSERT_GT(child, 0) << addr;
            if (i == 0)
                firstOf[child] = addr;
        }
    }
    ASSERT_EQ(dok::liveQueryChildren(), 24);
    ASSERT_EQ(ioCounters.tcpPushedOut, 0);

    LogCapture log;
    int newCh = -1;
    auto newcomer = connected(kStrangerAddr, &newCh);
    newcomer->send(rawRequest(tcpReq(DOK_GET_HOSTINFO, 802), decisionBody({"hostb"})));
    ASSERT_TRUE(readOne(DOK_GET_HOSTINFO));
    ASSERT_EQ(QueryChildren::pids().size(), 25u) << "a fourth host's query has a child";
    EXPECT_GT(childInGate(), 0);
    EXPECT_EQ(ioCounters.tcpPushedOut, 1);
    // The child that gave way is the first of one of the three.
    std::string gaveWay;
    ASSERT_TRUE(dok::test::waitFor([&] {
        for (const auto& [pid, addr] : firstOf) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
                gaveWay = addr;
            }
        }
        return !gaveWay.empty();
    }));
    EXPECT_TRUE(log.contains("clientReq: Query children of ordinary ports number 24 already; " + gaveWay +
                             " holds 8 of them, the most, and the one of them that has run longest"))
        << log.text();

    // The host that gave way holds one fewer than the others: even shares,
    // its next query is answered busy.
    auto refusedClient = connected(gaveWay, &ch);
    refusedClient->send(rawRequest(tcpReq(DOK_GET_HOSTINFO, 803), decisionBody({"hostb"})));
    ASSERT_TRUE(readOne(DOK_GET_HOSTINFO));
    auto refused = refusedClient->receive();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->hdr.opCode, DOKE_BUSY);
    EXPECT_EQ(refused->hdr.refCode, 803);
    EXPECT_TRUE(refusedClient->closedByDaemon());
    EXPECT_EQ(QueryChildren::pids().size(), 25u) << "no child for the refused query";
    EXPECT_EQ(ioCounters.tcpPushedOut, 1);
    EXPECT_TRUE(log.contains("clientReq: no query child may run for " + gaveWay + ":")) << log.text();

    int rootCh = -1;
    auto root = connected(kPeerAddr, &rootCh, 1023);
    root->send(rawRequest(tcpReq(DOK_GET_HOSTINFO, 804), decisionBody({"hostb"})));
    ASSERT_TRUE(readOne(DOK_GET_HOSTINFO));
    EXPECT_GT(childInGate(), 0) << "root's query has a child of its own";

    openGate();
    expectAnswered(*root, rootCh, 804);
    expectAnswered(*newcomer, newCh, 802);
    reapChildren();
}

// A user who asks and never reads holds at most a share of the children:
// its query beyond that ends its own child that has run longest, and no
// other sender (another host, root of its host, another user of its host) is
// refused for it.
TEST_F(Queries, ASenderHoldingItsChildrenShutsNobodyElseOut) {
    manyAvailableHosts(1);
    dok::test::ParamRow cap(dokParams, DP_QAL_DOK_QUERY_CHILDREN, "8");
    closeGate();
    LogCapture log;
    std::vector<std::unique_ptr<TcpClient>> held;
    int ch = -1;
    for (int i = 0; i < 8; i++)
        held.push_back(query(DOK_GET_HOSTINFO, 900 + i, {"hostb"}, &ch));
    EXPECT_EQ(ioCounters.tcpPushedOut, 6) << "a share of two children kept";
    EXPECT_TRUE(log.contains("clientReq: " + kPeerAddr + ":")) << log.text();
    EXPECT_TRUE(log.contains("holds its share of query children from unprivileged ports; the one that has run "
                             "longest"))
        << log.text();

    struct Case {
        const char* who;
        std::string addr;
        int port;
    } cases[] = {
        {"a user of another host", kMarkerAddr, 0},
        {"root of the same host", kPeerAddr, 1023},
        {"another user of the same host", kPeerAddr, 0},
    };
    std::vector<std::unique_ptr<TcpClient>> others;
    size_t forked = QueryChildren::pids().size();
    for (const Case& c : cases) {
        others.push_back(connected(c.addr, &ch, c.port));
        others.back()->send(rawRequest(tcpReq(DOK_GET_HOSTINFO, 950), decisionBody({"hostb"})));
        ASSERT_TRUE(readOne(DOK_GET_HOSTINFO)) << c.who;
        if (QueryChildren::pids().size() > forked) {
            // Its child is in the gate before the gate opens.
            const pid_t child = QueryChildren::pids().back();
            pid_t arrived = 0;
            while (arrived != child && (arrived = childInGate()) > 0) {
            }
            ASSERT_EQ(arrived, child) << c.who;
        }
        forked = QueryChildren::pids().size();
    }
    openGate();
    for (size_t i = 0; i < others.size(); i++) {
        auto reply = others[i]->receive();
        ASSERT_TRUE(reply.has_value()) << cases[i].who;
        EXPECT_EQ(reply->hdr.opCode, DOKE_OK) << cases[i].who;
        EXPECT_EQ(reply->hdr.refCode, 950) << cases[i].who;
    }
    reapChildren();
}

// A sender's query children count against its connections: at the cap,
// with no connection of its own to give up, its child that has run longest
// ends for the newcomer.
TEST_F(Queries, QueryChildrenCountAgainstTheirSendersConnections) {
    dok::test::ParamRow conns(dokParams, DP_QAL_DOK_TCP_PEER_CONNS, "2");
    closeGate();
    std::vector<std::unique_ptr<TcpClient>> held;
    std::vector<pid_t> children;
    int ch = -1;
    for (int i = 0; i < 2; i++) {
        held.push_back(query(DOK_GET_HOSTINFO, 1000 + i, {"hostb"}, &ch));
        children.push_back(childInGate());
        ASSERT_GT(children.back(), 0);
    }
    auto newcomer = connected(kPeerAddr, &ch);
    ASSERT_EQ(ioCounters.tcpPushedOut, 1);
    int status = 0;
    ASSERT_TRUE(dok::test::waitFor([&] { return waitpid(children[0], &status, WNOHANG) == children[0]; }));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(kill(children[1], 0), 0) << "the newer child goes on";
    EXPECT_TRUE(held[0]->closedByDaemon());
}

// A child whose reply is not taken ends at its deadline, counted and told;
// its slot serves the next query.
TEST_F(Queries, AChildWhoseReplyIsNotTakenEndsAtItsDeadline) {
    manyAvailableHosts(8000);
    dok::test::ParamRow cap(dokParams, DP_QAL_DOK_QUERY_CHILDREN, "1");
    dok::test::ParamRow deadline(dokParams, DP_QAL_DOK_TCP_MSG_TIMEOUT, "1");
    int ch = -1;
    auto unread = connected(kPeerAddr, &ch);
    const int small = 4096;
    ASSERT_EQ(setsockopt(chanSock_(ch), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    unread->send(rawRequest(tcpReq(DOK_GET_HOSTINFO, 1101), decisionBody({"hostb"}, 0x20, 0, 99999)));
    ASSERT_TRUE(readOne(DOK_GET_HOSTINFO));
    ASSERT_EQ(QueryChildren::pids().size(), 1u);
    const pid_t child = QueryChildren::pids()[0];
    int status = 0;
    const bool ended = dok::test::waitFor([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended)
        kill(child, SIGKILL);  // it holds a copy of the client's end too: nothing else ends it
    ASSERT_TRUE(ended) << "the child still waits for its reader";
    QueryChildren::pids().clear();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << status;
    dok::queryChildEnded(child, status);  // as the reaper does
    EXPECT_EQ(dok::queryChildrenPastDeadline(), 1);
    LogCapture log;
    dok::logQueryChildrenPastDeadline(kNow);
    EXPECT_TRUE(log.contains("1 query children were ended at their deadline of 1 seconds")) << log.text();
    EXPECT_FALSE(unread->receive().has_value()) << "the reply was cut short";

    auto next = query(DOK_GET_HOSTINFO, 1102, {"hostb"}, &ch);
    expectAnswered(*next, ch, 1102);
    reapChildren();
}

TEST_F(Queries, TheClientLibraryGetsItsAnswerOverTcp) {
    dok::test::useTestEnvDir();
    ASSERT_EQ(initenv_(nullptr, nullptr), 0);
    dok::test::ParamRow port(genParams_, GP_QAL_DOK_PORT, std::to_string(kDokPort).c_str());
    // The daemon's turns go on until the client has told its outcome.
    std::string out = throughClient(
        [] {
            dok::commInit_();
            std::string req = rawRequest(tcpReq(DOK_GET_HOSTINFO, 0), decisionBody({"hosta"}));
            char* body = nullptr;
            NUVHeader hdr;
            int n = cmdCallDOK_("hosta", req.data(), (int)req.size(), &body, &hdr, 0);
            free(body);
            return n >= 0 ? "reply " + std::to_string(hdr.opCode) : "error " + std::to_string(kxerrno);
        },
        [this](int wakeFd) { tcpTurn(wakeFd); });
    EXPECT_EQ(out.rfind("reply ", 0), 0u) << out;
    EXPECT_EQ(QueryChildren::pids().size(), 1u) << "answered by a query child";
    EXPECT_EQ(ioCounters.tcpConnects, 1);
}

TEST_F(Queries, ALoadQueryIsAnsweredByTheLoopAndASlowReaderHoldsOnlyItsConnection) {
    manyAvailableHosts();
    dok::test::ScopedHook<int> asIs(dok::queuedReplySendBuffer, 0);
    int ch = -1;
    auto client = connected(kPeerAddr, &ch);
    const int small = 4096;
    ASSERT_EQ(setsockopt(chanSock_(ch), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    client->send(wholeClusterLoad(1101));
    ASSERT_TRUE(readOne(DOK_LOAD_REQ));
    EXPECT_TRUE(QueryChildren::pids().empty()) << "no child forked";
    ASSERT_NE(clientMap[ch], nullptr) << "a reply this big cannot have gone at once";
    EXPECT_EQ(clientMap[ch]->replyQueued, 1);

    // The loop serves others while the reply waits for its reader.
    RawSender pinger(kPeerAddr);
    RawHeader ping;
    ping.refCode = 1102;
    EXPECT_EQ(request(pinger, ping), 1);
    ASSERT_TRUE(pinger.receive().has_value());

    std::optional<RawReply> reply;
    bool closed = false;
    std::atomic<bool> done{false};
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    std::thread reader([&] {
        reply = client->receive();
        closed = client->closedByDaemon();
        done = true;
        EXPECT_EQ(write(wake[1], "x", 1), 1);
    });
    const bool finished = turnUntil([&] { return done.load() && clientMap[ch] == nullptr; }, wake[0]);
    reader.join();
    close(wake[0]);
    close(wake[1]);
    ASSERT_TRUE(finished);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->hdr.refCode, 1101);
    EXPECT_EQ(reply->hdr.opCode, DOKE_OK) << "answered, not refused";
    EXPECT_GT(reply->size, 3000u * 40) << "every host listed";
    EXPECT_TRUE(closed) << "the channel is shut once the reply is written";
    EXPECT_LT(chanSock_(ch), 0);
}

// A user who asks and never reads holds, on the daemon's host, at most the
// cap of unread reply bytes and one reply more, whatever it asks: beyond the
// cap its connection read least recently goes with what it held. Root of
// the same host, from a privileged port, has a count of its own and is
// served without pushing out anything of the user's.
TEST_F(Queries, UnreadRepliesCountAgainstTheirSenderUpToACap) {
    manyAvailableHosts(8000);
    int ch = -1;
    auto first = connected(kPeerAddr, &ch);
    first->send(wholeClusterLoad(1201));
    ASSERT_TRUE(readOne(DOK_LOAD_REQ));
    auto sample = readWhileTurning(*first);
    ASSERT_TRUE(sample.has_value());
    const long replyBytes = (long)sample->size;
    ASSERT_GT(replyBytes, 512 * 1024) << "much more than an unread client's window takes";
    first.reset();

    // Room for two unread replies.
    const long capKb = 2 * replyBytes / 1024;
    dok::test::ParamRow cap(dokParams, DP_QAL_DOK_TCP_PEER_REPLY_KB, std::to_string(capKb).c_str());
    LogCapture log;
    constexpr int kAsked = 8;
    std::vector<std::unique_ptr<TcpClient>> unread;
    for (int i = 0; i < kAsked; i++) {
        unread.push_back(connected(kPeerAddr, &ch));
        unread.back()->send(wholeClusterLoad(1300 + i));
        ASSERT_TRUE(readOne(DOK_LOAD_REQ)) << i;
    }
    const int pushed = ioCounters.tcpPushedOut;
    EXPECT_GE(pushed, kAsked - 4);
    EXPECT_GT(ioCounters.tcpReplyBytesMost, capKb * 1024);
    EXPECT_TRUE(log.contains("processMsg: " + kPeerAddr + ":")) << log.text();
    EXPECT_TRUE(log.contains("bytes of replies unread on its connections from unprivileged ports, more than " +
                             std::to_string(capKb) + " KB; the one read least recently (" + kPeerAddr + ":"))
        << log.text();

    auto root = connected(kPeerAddr, &ch, 1023);
    root->send(wholeClusterLoad(1400));
    ASSERT_TRUE(readOne(DOK_LOAD_REQ));
    EXPECT_EQ(ioCounters.tcpPushedOut, pushed) << "root's request pushes out nothing of the user's";
    auto rootReply = readWhileTurning(*root);
    ASSERT_TRUE(rootReply.has_value());
    EXPECT_EQ((long)rootReply->size, replyBytes);

    // Of the user's replies only those within the cap were kept whole.
    int whole = 0;
    for (auto& c : unread) {
        auto r = readWhileTurning(*c);
        whole += r.has_value() && (long)r->size == replyBytes;
    }
    EXPECT_GE(whole, 1);
    EXPECT_LE(whole, 4) << "of " << kAsked << " replies nobody read";
}

// ---- Waiting for remote clusters -------------------------------------------------

TEST_F(Queries, AQueryWaitsOnlyForConnectedClustersWhoseDataItNeedsIsStale) {
    constexpr int kUp = CLUST_ACTIVE | CLUST_CONNECT | CLUST_EQUIV;
    struct Case {
        const char* name;
        int code;
        std::vector<std::string> names;
        int options;
        time_t hostAge;
        time_t loadAge;
        int status;
        bool asked;
        bool waits;
    } cases[] = {
        {"load query, load older than the interval", DOK_LOAD_REQ, {"hostb", "r1"}, 0, 0, 61, kUp, true, true},
        {"load query, load as old as the interval", DOK_LOAD_REQ, {"hostb", "r1"}, 0, 1000, 60, kUp, false, false},
        {"placement, stale load", DOK_PLACEMENT, {"hostb", "r1"}, 0, 0, 61, kUp, true, true},
        {"host query, host information older than twice the interval", DOK_GET_HOSTINFO, {"hostb", "r1"}, 0, 121,
         0, kUp, true, true},
        {"host query, host information twice the interval old", DOK_GET_HOSTINFO, {"hostb", "r1"}, 0, 120, 1000, kUp,
         false, false},
        {"load query, cluster not connected", DOK_LOAD_REQ, {"hostb", "r1"}, 0, 0, 1000, CLUST_ACTIVE | CLUST_EQUIV,
         false, false},
        {"a host of no known cluster after a remote one", DOK_LOAD_REQ, {"hostb", "r1", "nowhere"}, 0, 0, 1000, kUp,
         true, false},
        {"a local host after a remote one", DOK_LOAD_REQ, {"hostb", "r1", "hostc"}, 0, 0, 1000, kUp, true, true},
        {"only the requester: every connected equivalent cluster", DOK_LOAD_REQ, {"hostb"}, 0, 0, 1000, kUp, true,
         true},
        {"only the requester, local cluster only", DOK_LOAD_REQ, {"hostb"}, 0x20, 0, 1000, kUp, false, false},
        {"only the requester, cluster not equivalent", DOK_LOAD_REQ, {"hostb"}, 0, 0, 1000,
         CLUST_ACTIVE | CLUST_CONNECT, false, false},
        {"cluster information never waits", DOK_GET_CLUSINFO, {"hostb", "r1"}, 0, 1000, 1000, kUp, false, false},
        {"resource tables do not wait", DOK_GET_INFO, {"hostb", "r1"}, 0, 1000, 1000, kUp, false, false},
    };
    clusterNode* remote = staleCluster("c2", "r1");
    ASSERT_NE(remote, nullptr);
    // The remote master's channel, on which the requests for data are queued.
    int remoteCh = -1;
    auto remoteMaster = connected(kStrangerAddr, &remoteCh, 1001);
    ASSERT_GE(remoteCh, 0);
    remote->chanfd = remoteCh;
    int ref = 800;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        takeQueuedCodes(remoteCh);
        remote->status = c.status;
        remote->hostInfoTime = kNow - c.hostAge;
        remote->loadInfoTime = kNow - c.loadAge;
        const size_t forks = QueryChildren::pids().size();
        int ch = -1;
        auto client = query(c.code, ++ref, c.names, &ch, c.options);
        const int asked = c.code == DOK_GET_HOSTINFO ? DOK_HINFO_REQ : DOK_LINFO_REQ;
        EXPECT_EQ(takeQueuedCodes(remoteCh), c.asked ? std::vector<int>{asked} : std::vector<int>{});
        if (c.waits) {
            ASSERT_TRUE(waiting(ch));
            EXPECT_EQ(clientMap[ch]->clusterMask, 1u << (remote->clusterNo % 32));
            EXPECT_EQ(clientMap[ch]->reqCode, c.code);
            EXPECT_NE(clientMap[ch]->reqBuf, nullptr);
            EXPECT_EQ(QueryChildren::pids().size(), forks);
            dok::resetTcpDispatch();
        } else {
            // A load query is answered by the loop itself, the others by a child.
            EXPECT_EQ(QueryChildren::pids().size(), forks + (c.code == DOK_LOAD_REQ ? 0 : 1));
            expectAnswered(*client, ch, ref);
        }
    }
    remote->chanfd = -1;
    chanClose_(remoteCh);
}

TEST_F(Queries, ASecondRequestOnAWaitingChannelIsNotReadAndGoesWithTheChannel) {
    clusterNode* remote = staleCluster("c2", "r1");
    int ch = -1;
    auto client = query(DOK_LOAD_REQ, 901, {"hostb", "r1"}, &ch);
    ASSERT_TRUE(waiting(ch));
    client->send(rawRequest(tcpReq(DOK_GET_HOSTINFO, 902), decisionBody({"hostb"})));
    chanEntry* table = nullptr;
    ASSERT_EQ(chanData_(&table), 0);
    // The channel layer has the second message whole; the daemon leaves it.
    ASSERT_TRUE(turnUntil([&] { return table[ch].recvQueue->forw != table[ch].recvQueue; }));
    processMsg(ch);  // told the channel is ready again: still not read
    EXPECT_EQ(iTcpCnt[DOK_GET_HOSTINFO], 0);
    EXPECT_TRUE(waiting(ch));

    updClients(remote->clusterNo, UPD_LOAD_INFO);
    EXPECT_EQ(QueryChildren::pids().size(), 1u);
    expectAnswered(*client, ch, 901);
    EXPECT_EQ(iTcpCnt[DOK_GET_HOSTINFO], 0) << "the second request went with the channel, unread";
}

TEST_F(Queries, EachEventReleasesTheRequestsWaitingForItsKindOfData) {
    clusterNode* c2 = staleCluster("c2", "r1");
    clusterNode* c3 = staleCluster("c3", "r3");
    ASSERT_NE(c3, nullptr);
    struct Waiter {
        int code;
        int ref;
        std::vector<std::string> names;
        int ch;
        std::unique_ptr<TcpClient> client;
        bool answered;
    };
    Waiter waiters[] = {
        {DOK_LOAD_REQ, 1001, {"hostb", "r1"}, -1, nullptr, false},
        {DOK_GET_HOSTINFO, 1002, {"hostb", "r1"}, -1, nullptr, false},
        {DOK_PLACEMENT, 1003, {"hostb", "r1", "r3"}, -1, nullptr, false},
        {DOK_LOAD_REQ, 1004, {"hostb", "r3"}, -1, nullptr, false},
    };
    for (Waiter& w : waiters) {
        w.client = query(w.code, w.ref, w.names, &w.ch);
        ASSERT_TRUE(waiting(w.ch)) << w.ref;
    }
    struct Step {
        clusterNode* cluster;
        int event;
        std::vector<int> released;  // refs answered at this step
    } steps[] = {
        {c2, 7, {}},
        {c2, UPD_HOST_INFO, {1002}},
        {c2, UPD_SHARED_RSC, {}},
        {c2, UPD_LOAD_INFO, {1001}},
        {c3, UPD_CLUSTER_LOST, {1003, 1004}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.cluster->name) + " event " + std::to_string(s.event));
        LogCapture log;
        const size_t forks = QueryChildren::pids().size();
        updClients(s.cluster->clusterNo, s.event);
        EXPECT_EQ(log.contains("updClients: Internal error, unknown event <7>"), s.event == 7) << log.text();
        EXPECT_EQ(QueryChildren::pids().size(), forks + s.released.size());
        for (Waiter& w : waiters) {
            if (w.answered)
                continue;
            if (std::find(s.released.begin(), s.released.end(), w.ref) != s.released.end()) {
                expectAnswered(*w.client, w.ch, w.ref);
                w.answered = true;
            } else {
                EXPECT_TRUE(waiting(w.ch)) << w.ref;
            }
        }
    }
}

}  // namespace
}  // namespace daemontest
