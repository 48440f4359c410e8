// Tests of the main loop's turn: the order of its steps, its wait with and
// without the listener thread, the UDP batch and where it stops, the signals
// held from the end of the wait to the end of the turn, the performance dump,
// the receive errors of the daemon's UDP channel, and the end on a
// terminating signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <memory>
#include <pthread.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/daemon_util.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/time/clock.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/core/kservice.h"
#include "daemon/core/main_loop.h"
#include "daemon/core/periodic.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/core/signals.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/core/tcp_dispatch.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/load/ext_load.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/cluster_params.h"
#include "daemon/tests/dispatch_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_proc.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/params.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using daemontest::DaemonMode;
using daemontest::RawHeader;
using daemontest::RawSender;
using dok::test::FakeClock;
using dok::test::LogCapture;

constexpr time_t kStart = 1700000000;

// Positions of the parts in the text, in the order given; a part missing or
// out of order fails.
void expectInOrder(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& p : parts) {
        size_t found = text.find(p, at);
        ASSERT_NE(found, std::string::npos) << "\"" << p << "\" missing or out of order in\n" << text;
        at = found + p.size();
    }
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

bool sigchldBlocked() {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGCHLD) == 1;
}

// The periodic work is due, or far from due (the loop must not wait for it).
void makePeriodicDue() {
    periodicTimer.tv_sec = FakeClock::seconds();
    periodicTimer.tv_usec = 0;
}
void makePeriodicFar() {
    periodicTimer.tv_sec = FakeClock::seconds() + 100000;
    periodicTimer.tv_usec = 0;
}

// The wait of a turn, by the state of the listener and the periodic timer.
TEST(LoopWait, WithTheListenerATurnWaitsAtMost20MsAndNotAtAllWhileDatagramsAreLeft) {
    FakeClock clock(kStart, 0);
    struct Case {
        const char* name;
        int listener;
        bool left;
        long timerFromNowUs;
        long expectSec;
        long expectUsec;
    } cases[] = {
        {"listener, empty queue, timer far", 1, false, 100000000000L, 0, 20000},
        {"listener, empty queue, timer due", 1, false, -5000000, 0, 20000},
        {"listener, datagrams left", 1, true, 100000000000L, 0, 0},
        {"no listener: the periodic timer", 0, false, 3250000, 3, 250000},
        {"no listener, timer overdue", 0, false, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useUdpThread = c.listener;
        long at = kStart * 1000000L + c.timerFromNowUs;
        periodicTimer.tv_sec = at / 1000000;
        periodicTimer.tv_usec = at % 1000000;
        dok::LoopState state;
        state.messagesLeft = c.left;
        struct timeval t = dok::turnTimeout(state);
        EXPECT_EQ(t.tv_sec, c.expectSec);
        EXPECT_EQ(t.tv_usec, c.expectUsec);
    }
    useUdpThread = 0;
}

class LoopTurn : public daemontest::DispatchFixture {
protected:
    void SetUp() override {
        DispatchFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        // ZEB is not started: the configuration is not ready (pings are
        // served at any time).
        dokConfReady = 0;
        clock_.set(kStart);
        makePeriodicFar();
        state_.msgBuf = buffer_.data();
    }
    void TearDown() override {
        if (client_ >= 0)
            close(client_);
        dok::resetTcpDispatch();
        if (dokTcpSock >= 0)
            chanClose_(dokTcpSock);
        dokTcpSock = -1;
        yxdExitStatus = {0, 0};
        dok_debug = 0;
        DispatchFixture::TearDown();
    }

    // Pings from the sender, queued by the listener (or waiting in the
    // channel's socket) before the test goes on.
    void sendPings(RawSender& from, int count) {
        long before = dok::udpListenerReceived();
        for (int i = 0; i < count; i++)
            from.send(daemontest::rawRequest(RawHeader()), daemonAddr());
        if (mode_ == DaemonMode::Listener) {
            ASSERT_TRUE(dok::test::waitFor([&] { return dok::udpListenerReceived() == before + count; }));
        }
    }

    int pingsTaken() const { return ioCounters.udpIn[DOK_PING]; }

    // A listening TCP channel on the daemon's TCP port, and a connection to
    // it waiting to be accepted.
    void pendingConnection() {
        ASSERT_EQ(chanInit_(), 0);
        dokTcpSock = chanServSocketExt_(SOCK_STREAM, daemontest::kDokTcpPort, 10, CHAN_OPT_REUSEADDR);
        ASSERT_GE(dokTcpSock, 0);
        client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_storage to = daemontest::ipv4Address(daemontest::kLocalAddr, daemontest::kDokTcpPort);
        ASSERT_EQ(connect(client_, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in)), 0)
            << strerror(errno);
    }

    FakeClock clock_;
    dok::LoopState state_;
    int client_ = -1;
};

TEST_F(LoopTurn, ATurnRunsItsStepsInOrder) {
    startDaemon(DaemonMode::Listener);
    pendingConnection();
    RawSender peer(daemontest::kPeerAddr);
    sendPings(peer, 1);
    yxdExitStatus.status = 3 << 8;
    yxdExitStatus.pid = 4242;
    makePeriodicDue();
    dok_debug = 3;
    const int connects = ioCounters.tcpConnects;
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    {
        LogCapture log(LC_TRACE | LC_COMM);
        dok::mainLoopTurn(state_);
        expectInOrder(log.text(), {
                                      "main: yxd died (exit_code=3, exit_sig=0, stop_sig=0 )",
                                      "main: Before select: timeout.tv_sec=0 timeout.tv_usec=0",
                                      "main: Afterselect: nfiles=1",
                                      "main: periodicTimer.tv_sec=",
                                      "main: Invoking periodic()",
                                      "dispatchUdpRequest: Received request <10>",
                                      "main: Processed (1) udp messages. Msg per session limit(10).",
                                      "doAcceptConn: Entering this routine...",
                                  });
    }
    // The connection of a host of the cluster is kept with its record.
    EXPECT_EQ(ioCounters.tcpConnects, connects + 1);
    int recorded = 0;
    for (clientMapEntry* rec : clientMap)
        recorded += rec != nullptr;
    EXPECT_EQ(recorded, 1);
    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    for (int sig = 1; sig < NSIG; sig++)
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << "signal " << sig;
    // The end of yxd is reported once; the periodic work waits for its timer.
    LogCapture log(LC_TRACE | LC_COMM);
    dok::mainLoopTurn(state_);
    EXPECT_EQ(countOf(log.text(), "yxd died"), 0) << log.text();
    EXPECT_EQ(countOf(log.text(), "Invoking periodic()"), 0) << log.text();
}

TEST_F(LoopTurn, WithTheListenerThePeriodicWorkStillWaitsForItsTimer) {
    startDaemon(DaemonMode::Listener);
    dok_debug = 3;
    LogCapture log;
    for (int turn = 0; turn < 3; turn++)
        dok::mainLoopTurn(state_);
    EXPECT_EQ(countOf(log.text(), "main: Invoking periodic()"), 0) << log.text();
    clock_.set(periodicTimer.tv_sec, periodicTimer.tv_usec);
    dok::mainLoopTurn(state_);
    dok::mainLoopTurn(state_);
    EXPECT_EQ(countOf(log.text(), "main: Invoking periodic()"), 1) << log.text();
}

TEST_F(LoopTurn, AListenerBatchStopsAtTenAndTheNextTurnDoesNotWait) {
    startDaemon(DaemonMode::Listener);
    RawSender peer(daemontest::kPeerAddr);
    sendPings(peer, 25);
    std::vector<int> taken;
    std::vector<long> nextWait;
    for (int turn = 0; turn < 3; turn++) {
        dok::mainLoopTurn(state_);
        taken.push_back(pingsTaken());
        nextWait.push_back(dok::turnTimeout(state_).tv_usec);
    }
    EXPECT_EQ(taken, (std::vector<int>{10, 20, 25}));
    EXPECT_EQ(nextWait, (std::vector<long>{0, 0, 20000}));
}

// Datagrams refused at once (a change asked by datagram) or held while their
// senders are looked up take their places in a batch but do not end it: ten
// are taken a turn whoever sent them, and each is counted once, the held
// ones as they came and, once refused, among those not served.
TEST_F(LoopTurn, RefusedAndHeldDatagramsTakeTheirPlacesInTheBatchWithoutEndingIt) {
    startDaemon(DaemonMode::Listener);
    RawSender peer(daemontest::kPeerAddr);
    RawSender asksAChange(daemontest::kMarkerAddr);
    std::vector<std::unique_ptr<RawSender>> strangers;
    for (int i = 1; i <= 7; i++) {
        const std::string address = "198.18.2." + std::to_string(i);
        ASSERT_TRUE(dok::test::addLoopbackAddress(address)) << address;
        strangers.push_back(std::make_unique<RawSender>(address));
    }
    sendPings(peer, 3);
    RawHeader change;
    change.opCode = DOK_DEBUGREQ;
    const long received = dok::udpListenerReceived();
    asksAChange.send(daemontest::rawRequest(change), daemonAddr());
    ASSERT_TRUE(dok::test::waitFor([&] { return dok::udpListenerReceived() == received + 1; }));
    for (auto& stranger : strangers)
        sendPings(*stranger, 1);
    auto answered = [&peer, n = 0]() mutable {
        while (peer.receiveNow())
            n++;
        return n;
    };
    // In turn: the peer's first, the change, the seven strangers', the
    // peer's second; its third waits for the next turn.
    dok::mainLoopTurn(state_);
    EXPECT_EQ(answered(), 2);
    EXPECT_EQ(pingsTaken(), 9);
    EXPECT_EQ(ioCounters.udpNotServed[DOK_DEBUGREQ], 1);
    EXPECT_TRUE(state_.messagesLeft);
    ASSERT_TRUE(dok::test::waitFor([] { return !dok::senderLookupsBusy(); }));
    dok::mainLoopTurn(state_);
    EXPECT_EQ(answered(), 3);
    EXPECT_EQ(pingsTaken(), 10) << "every ping once";
    EXPECT_EQ(ioCounters.udpNotServed[DOK_PING], 7) << "the strangers', refused once their look-ups failed";
    EXPECT_FALSE(state_.messagesLeft);
}

// Without the listener a turn takes what waits in the socket into the
// queues and serves a batch of it as the listener's turn does; the next turn
// serves the rest without waiting.
TEST_F(LoopTurn, WithoutTheListenerATurnServesABatchOfWhatWaitsInTheSocket) {
    startDaemon(DaemonMode::Channel);
    RawSender peer(daemontest::kPeerAddr);
    sendPings(peer, 12);
    std::vector<int> taken;
    for (int turn = 0; turn < 2; turn++) {
        dok::mainLoopTurn(state_);
        taken.push_back(pingsTaken());
    }
    EXPECT_EQ(taken, (std::vector<int>{10, 12}));
    EXPECT_FALSE(state_.messagesLeft);
    for (int i = 0; i < 12; i++)
        EXPECT_TRUE(peer.receive().has_value()) << "answer " << i;
}

// Which senders the queues serve ahead of strangers, as the main loop learns
// them: a host of the table counts as known once a datagram of its has been
// served (its next ones are queued as a known host's), a sender the table
// does not hold never does, on a host with and without the listener thread.
TEST_F(LoopTurn, AHostOfTheTableServedOnceIsKnownAndAStrangerNever) {
    for (DaemonMode mode : {DaemonMode::Listener, DaemonMode::Channel}) {
        SCOPED_TRACE(mode == DaemonMode::Listener ? "with the listener" : "without the listener");
        startDaemon(mode);
        RawSender peer(daemontest::kPeerAddr);
        RawSender stranger(daemontest::kStrangerAddr);
        ASSERT_TRUE(peer.ok() && stranger.ok());
        const struct sockaddr_storage peerAt = peer.address();
        const struct sockaddr_storage strangerAt = stranger.address();
        dok::forgetKnownSenders();
        ASSERT_FALSE(dok::knownSender(&peerAt));
        sendPings(peer, 1);
        sendPings(stranger, 1);
        dok::mainLoopTurn(state_);
        ASSERT_TRUE(peer.receive().has_value());
        // The stranger's ping waited for its look-up, and is refused after
        // it (by the turn, or here as by the next one).
        int rc = -1;
        settleSenderNames(&rc);
        EXPECT_TRUE(dok::knownSender(&peerAt)) << "a host of the table, served";
        EXPECT_FALSE(dok::knownSender(&strangerAt)) << "a sender the table does not hold";
        stopDaemon();
    }
}

// A host the master removes is no longer served ahead of the strangers:
// the removal forgets the mark its datagrams left.
TEST_F(LoopTurn, ARemovedHostIsKnownNoLonger) {
    startDaemon(DaemonMode::Listener);
    RawSender peer(daemontest::kPeerAddr);
    ASSERT_TRUE(peer.ok());
    const struct sockaddr_storage peerAt = peer.address();
    sendPings(peer, 1);
    dok::mainLoopTurn(state_);
    ASSERT_TRUE(peer.receive().has_value());
    ASSERT_TRUE(dok::knownSender(&peerAt));
    hostNode* node = findHNbyAddr(&peerAt);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(removeHost(myClusterPtr, node), 1);
    freeHostNodes(node, 0);
    EXPECT_FALSE(dok::knownSender(&peerAt)) << "a removed host, still known";
    stopDaemon();
}

// A stranger's datagram held while its sender is looked up is served by the
// turn that waits when the look-up ends: the loop's wait ends with the
// look-up, not at the periodic timer far off.
TEST_F(LoopTurn, ATurnWaitingWhenALookUpEndsServesTheDatagramThatWaitedForIt) {
    startDaemon(DaemonMode::Channel);
    RawSender stranger(daemontest::kStrangerAddr);
    ASSERT_TRUE(stranger.ok());
    dok::test::reverseHeld() = true;
    RawHeader ping;
    ping.refCode = 5;
    stranger.send(daemontest::rawRequest(ping), daemonAddr());
    dok::mainLoopTurn(state_);
    ASSERT_TRUE(dok::test::waitFor([] { return dok::test::reverseWaiting() > 0; }));
    EXPECT_FALSE(stranger.receiveNow().has_value()) << "answered before its sender's look-up ended";

    dok::test::reverseHeld() = false;
    std::optional<daemontest::RawReply> r;
    ASSERT_TRUE(loopUntil([&] { return (r = stranger.receiveNow()).has_value(); }))
        << "the held datagram waited for the turn's time-out";
    EXPECT_EQ(r->hdr.refCode, 5);
}

// The clock as the loop reads it, noting at each reading whether SIGCHLD was
// held.
std::vector<bool> heldAtReading;
void recordingClock(struct timeval* tv) {
    heldAtReading.push_back(sigchldBlocked());
    tv->tv_sec = kStart;
    tv->tv_usec = 0;
}

TEST(LoopSignals, SignalsAreHeldFromTheEndOfTheWaitToTheEndOfTheTurn) {
    sigset_t chld, saved;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_UNBLOCK, &chld, &saved);
    heldAtReading.clear();
    {
        dok::test::ScopedHook clock(kxClockHook, &recordingClock);
        useUdpThread = 1;  // a short wait, with nothing queued
        periodicTimer = {kStart, 0};
        dok::LoopState state;
        dok::mainLoopTurn(state);
        useUdpThread = 0;
    }
    EXPECT_FALSE(sigchldBlocked());
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    dok::resetPeriodic();
    // Free before the wait (the time-out), held from the due check through
    // the periodic work.
    ASSERT_GE(heldAtReading.size(), 3u);
    EXPECT_FALSE(heldAtReading.front());
    auto firstHeld = std::find(heldAtReading.begin(), heldAtReading.end(), true);
    ASSERT_NE(firstHeld, heldAtReading.end());
    EXPECT_TRUE(std::all_of(firstHeld, heldAtReading.end(), [](bool held) { return held; }));
}

// A terminating signal during a turn: the clock raises SIGTERM at its first
// reading with the signals held (the due check before the periodic work).
// A loop that never holds the signals ends the child after many readings.
bool termRaised = false;
int readings = 0;
void termRaisingClock(struct timeval* tv) {
    if (!termRaised && sigchldBlocked()) {
        termRaised = true;
        raise(SIGTERM);
    }
    if (!termRaised && ++readings > 1000)
        _exit(3);
    tv->tv_sec = kStart;
    tv->tv_usec = 0;
}
int turnsSeen = 0;
void countTurns(int, const char* text) {
    if (strstr(text, "Before select") != nullptr)
        turnsSeen++;
    fprintf(stderr, "%s\n", text);
}

TEST(LoopSignals, ATerminatingSignalEndsTheDaemonAfterTheTurnItCameIn) {
    EXPECT_EXIT(
        {
            setLog_dest(0);
            kxSyslogSink = countTurns;
            kx_setlogmask((1 << (LOG_DEBUG3 + 1)) - 1);
            atexit([] { fprintf(stderr, "turns before the end: %d\n", turnsSeen); });
            dok_debug = 3;
            installSignalHandlers();
            kxClockHook = termRaisingClock;
            useUdpThread = 1;
            periodicTimer.tv_sec = kStart;
            periodicTimer.tv_usec = 0;
            static char buf[8192];
            dok::enterMainLoop(0, nullptr, 0, buf);
        },
        testing::ExitedWithCode(0),
        "main: Invoking periodic\\(\\)[[:print:][:space:]]*term_handler: Received signal 15, exiting"
        "[[:print:][:space:]]*turns before the end: 1\n");
}

TEST(LoopPerf, ThePerformanceTableIsDumpedEveryInterval) {
    FakeClock clock(kStart, 0);
    dok::resetPerfTable();
    perflogInterval = 10;
    useUdpThread = 1;
    periodicTimer = {kStart + 100000, 0};
    dok::notePerfLogStart();
    dok::LoopState state;
    std::vector<int> dumps;
    for (time_t t : {5, 11, 15, 22}) {
        clock.set(kStart + t);
        LogCapture log;
        dok::mainLoopTurn(state);
        dumps.push_back(countOf(log.text(), "printPerf: op code <207>"));
    }
    perflogInterval = 0;
    useUdpThread = 0;
    dok::resetPerfTable();
    dok::resetPeriodic();
    EXPECT_EQ(dumps, (std::vector<int>{0, 1, 0, 1}));
}

TEST(LoopReceive, EagainIsCountedAndReportedPast500AndARefusalIsIgnored) {
    dok::LoopState state;
    LogCapture log(LC_TRACE);
    auto fail = [&](int err, int times) {
        for (int i = 0; i < times; i++) {
            errno = err;
            dok::udpReceiveFailed(state, -1);
        }
    };
    fail(EAGAIN, 500);
    EXPECT_EQ(countOf(log.text(), "main: There have been 500+ EAGAIN errors"), 0);
    EXPECT_NE(log.text().find("main: EAGAIN dokSock<-1> count<500> : "), std::string::npos);
    fail(EAGAIN, 1);
    EXPECT_EQ(countOf(log.text(), "main: There have been 500+ EAGAIN errors"), 1);
    EXPECT_EQ(state.eagainCount, 0);
    fail(ECONNREFUSED, 3);
    fail(EAGAIN, 500);
    EXPECT_EQ(countOf(log.text(), "main: There have been 500+ EAGAIN errors"), 1);
    EXPECT_EQ(countOf(log.text(), "Error receiving data"), 0);
}

TEST(LoopReceive, AnyOtherReceiveErrorReexecutesTheDaemon) {
    // The daemon binary the re-execution starts notes that it ran.
    dok::test::TempDir server(0755, "dok-reexec");
    const std::string ran = server / "ran";
    dok::test::writeDaemonStandIn(server / "dok", "echo \"args $*\"", ran);
    dok::test::saveDaemonDirAt(server.path());
    zebPid = yxdPid = edok_pid = -1;
    EXPECT_EXIT(
        {
            _kx_openlog("dok", nullptr, 1, "LOG_DEBUG");
            dok::LoopState state;
            // What an earlier call left in the global error (the master
            // list's reader leaves KXE_DOK_IGNORED) hides no failure.
            kxerrno = KXE_DOK_IGNORED;
            errno = EIO;
            dok::udpReceiveFailed(state, -1);
            _exit(3);
        },
        testing::ExitedWithCode(0),
        "main: Error receiving data on dokSock -1, cc=-1: [^\n]*\n[[:print:][:space:]]*Restarting DOK");
    EXPECT_TRUE(dok::test::waitFor([&] { return !dok::test::readFile(ran).empty(); })) << "dok was not re-executed";
    saveDaemonDir_(nullptr);
}

// A receive error restarts the daemon only with a program that starts: with
// its program gone (and none in the server directory) the daemon says so
// and serves on, and the next receive error, the program back, restarts it.
TEST(LoopReceive, AReceiveErrorWithTheProgramGoneLeavesTheDaemonRunningAndTheNextOneTriesAgain) {
    dok::test::TempDir server(0755, "dok-reexec");
    dok::test::TempDir fallback(0755, "dok-reexec-fallback");
    dok::test::ParamRows rows{dokParams};
    rows.set(DP_NUV_SERVERDIR, fallback.path().c_str());
    const std::string ran = server / "ran";
    const std::string program = server / "dok";
    dok::test::saveDaemonDirAt(server.path());
    zebPid = yxdPid = edok_pid = -1;
    EXPECT_EXIT(
        {
            _kx_openlog("dok", nullptr, 1, "LOG_DEBUG");
            dok::LoopState state;
            errno = EIO;
            dok::udpReceiveFailed(state, -1);
            fprintf(stderr, "serving on\n");
            dok::test::writeDaemonStandIn(program, "echo restarted", ran);
            errno = EIO;
            dok::udpReceiveFailed(state, -1);
            _exit(3);
        },
        testing::ExitedWithCode(0),
        "main: Cannot restart: [^\n]*/dok cannot be run: No such file or directory. DOK runs on as it "
        "was.\n(.*\n)?serving on\n.*Restarting DOK");
    EXPECT_TRUE(dok::test::waitFor([&] { return dok::test::readFile(ran) == "restarted\n"; }))
        << "dok was not re-executed";
    saveDaemonDir_(nullptr);
}

}  // namespace
