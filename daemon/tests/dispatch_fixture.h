// Shared by the tests of the UDP request dispatch and of the answers it
// routes: a network namespace of the test's own whose loopback carries the
// hosts' addresses, a local cluster with this host (hosta) and two known
// hosts, the daemon's UDP socket (served by the listener thread or read as a
// channel) pumped into the dispatcher the way the main loop does, raw
// senders on known and unknown addresses, silence proved by a marker that
// the daemon answers after serving, and a forked child that talks to the
// daemon through the client library.
#pragma once

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/daemon_util.h"
#include "base/log_mask.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_rpc.h"
#include "comm/channel/channel_sock.h"
#include "comm/wire/admin_msg.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/core/kservice.h"
#include "daemon/core/main_loop.h"
#include "daemon/core/periodic.h"
#include "daemon/core/udp_dispatch.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/tests/host_fixture.h"
#include "daemon/tests/raw_request.h"
#include "daemon/master/decision.h"
#include "daemon/model/float_clients.h"
#include "daemon/model/host_lookup.h"
#include "comm/names/name_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/wait.h"

namespace daemontest {

// The daemon's port in the test's namespace, and the TCP port this host
// records in its static information.
constexpr int kDokPort = 36200;
constexpr int kDokTcpPort = 36201;

// This host, two hosts of the cluster (the second sends the markers), a
// sender that no name service knows, and one that resolves to a host
// outside the cluster.
inline const std::string kLocalAddr = "198.18.0.1";
inline const std::string kPeerAddr = "198.18.0.2";
inline const std::string kMarkerAddr = "198.18.0.3";
inline const std::string kStrangerAddr = "198.18.1.5";
inline const std::string kOutsiderAddr = "198.18.1.7";

// The reference number of the marker pings.
constexpr int kMarkerRef = 4242;

// The body of a lock request (op 1 locks for duration seconds, 0 unlocks)
// as the administration tool sends it for the user.
inline std::string lockBody(int op, time_t duration, int uid, const std::string& user) {
    struct dokLock l;
    memset(&l, 0, sizeof l);
    l.op = op;
    l.time = duration;
    l.uid = uid;
    snprintf(l.userName, sizeof l.userName, "%s", user.c_str());
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    std::string out(512, '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, out.data(), (u_int)out.size(), XDR_ENCODE);
    EXPECT_TRUE(xdr_dokLock(&xdrs, &l, &hdr));
    out.resize(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return out;
}

enum class DaemonMode { Listener, Channel };

inline std::string modeName(const testing::TestParamInfo<DaemonMode>& info) {
    return info.param == DaemonMode::Listener ? "Listener" : "Channel";
}

class DispatchFixture : public HostModel {
protected:
    void SetUp() override {
        HostModel::SetUp();
        if (HasFatalFailure())
            return;
        if (!dok::test::isolateNetwork())
            GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);
        for (const std::string& a : {kLocalAddr, kPeerAddr, kMarkerAddr, kStrangerAddr, kOutsiderAddr})
            ASSERT_TRUE(dok::test::addLoopbackAddress(a)) << a << ": " << strerror(errno);
        char system[1025] = "";
        gethostname(system, sizeof system);
        nstest::dns().add(system, {kLocalAddr}, "hosta");
        localNode_ = server("hosta", kLocalAddr);
        peerNode_ = server("hostb", kPeerAddr);
        ASSERT_NE(server("hostc", kMarkerAddr), nullptr);
        ASSERT_NE(localNode_, nullptr);
        ASSERT_NE(peerNode_, nullptr);
        nstest::dns().reverse[kLocalAddr] = "hosta";
        nstest::dns().reverse[kPeerAddr] = "hostb";
        nstest::dns().reverse[kMarkerAddr] = "hostc";
        myHostPtr = localNode_;
        localNode_->statInfo.portno = htons(kDokTcpPort);
        isMasterCandidate = 1;
        masterMe = 1;
        dokConfReady = 1;
        dok_port = htons(kDokPort);
        resetCounters();
        buffer_.assign((size_t)maxBufferSize, '\0');
        marker_ = std::make_unique<RawSender>(kMarkerAddr);
        ASSERT_TRUE(marker_->ok());
        // Every reply leaves from this thread. Kept on one processor, it has
        // the loopback deliver them in the order they were sent, which the
        // marker relies on.
        if (sched_getaffinity(0, sizeof affinity_, &affinity_) == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
        }
    }
    void TearDown() override {
        if (pinned_)
            sched_setaffinity(0, sizeof affinity_, &affinity_);
        stopDaemon();
        marker_.reset();
        masterMe = 0;
        dokConfReady = 0;
        dok_port = 0;
        updHostInfoCnt = 0;
        daemonId = 0;
        HostModel::TearDown();
    }

    static void resetCounters() {
        memset(&ioCounters, 0, sizeof ioCounters);
        memset(oUdpCnt, 0, sizeof oUdpCnt);
    }

    // Opens the daemon's UDP socket on the daemon port: the listener's, or a
    // service channel read by the test.
    void startDaemon(DaemonMode mode = DaemonMode::Channel) {
        dok::test::LogCapture log;
        mode_ = mode;
        if (mode == DaemonMode::Listener) {
            dokSock = openUdpChan(SOCK_DGRAM, kDokPort, 0, CHAN_OPT_REUSEADDR);
            useUdpThread = 1;
            ASSERT_EQ(dokSock, UDP_THREAD_CHAN) << log.text();
        } else {
            ASSERT_EQ(chanInit_(), 0);
            dokSock = chanServSocketExt_(SOCK_DGRAM, kDokPort, 0, CHAN_OPT_REUSEADDR);
            useUdpThread = 0;
            ASSERT_GE(dokSock, 0) << log.text();
        }
        started_ = true;
    }
    void stopDaemon() {
        if (!started_)
            return;
        if (mode_ == DaemonMode::Listener)
            dok::resetUdpListener();
        else
            chanClose_(dokSock);
        dokSock = -1;
        useUdpThread = 0;
        started_ = false;
    }

    // Serves the next datagram that reaches the daemon, as the main loop
    // does; the dispatcher's answer, or -1 when nothing came within the
    // event deadline.
    // Unless settle is false, a datagram held while its sender is looked
    // up is served once the look-up has ended, as the main loop's next turn
    // does: the answer is then that of the held datagram.
    int serveNext(bool settle = true) {
        int rc = -1;
        if (mode_ == DaemonMode::Listener) {
            if (!dok::test::waitFor([] { return hasMessageInQueue() != 0; }))
                return -1;
            udpClientMsg* msg = udpDequeueClientMsg();
            rc = dok::dispatchUdpRequest(msg->data, msg->size, msg->address);
            dok::freeUdpClientMsg(msg);
        } else {
            struct pollfd p = {chanSock_(dokSock), POLLIN, 0};
            if (poll(&p, 1, (int)dok::test::kEventDeadline.count() * 1000) != 1)
                return -1;
            struct sockaddr_storage from;
            // One buffer for every datagram, as the main loop keeps it.
            int n = chanRcvDgramExt_(dokSock, buffer_.data(), (int)buffer_.size(), &from, -1);
            if (n < 0)
                return -1;
            rc = dok::dispatchUdpRequest(buffer_.data(), n, &from);
        }
        if (settle)
            settleSenderNames(&rc);
        return rc;
    }
    // Waits until no sender is being looked up, then serves the datagrams
    // held meanwhile; the dispatcher's answer for the last one into *rc.
    static void settleSenderNames(int* rc) {
        EXPECT_TRUE(dok::test::waitFor([] { return !dok::senderLookupsBusy(); })) << "a look-up never ended";
        heldRc() = -2;
        dok::serveNamedSenders([](char* buf, int len, struct sockaddr_storage* from) {
            heldRc() = dok::serveHeldUdpRequest(buf, len, from);
        });
        if (heldRc() != -2)
            *rc = heldRc();
    }
    static int& heldRc() {
        static int rc = -2;
        return rc;
    }

    // Runs turns of the daemon's own main loop on a thread of its own until
    // done() holds (checked on the test's thread, on what the test's sockets
    // received) or the event deadline passes: false then. The periodic work
    // is far off and no sibling daemon is started, so that a turn's wait ends
    // only on what the loop itself watches; a turn still waiting at the end
    // is woken by a ping of the peer's.
    bool loopUntil(const std::function<bool()>& done) { return runLoopUntil(done, nullptr); }
    // The same, with done() checked on the loop's own thread after each of its
    // turns: for a condition that reads the loop's state (its queues), which
    // no other thread may read while the loop runs.
    bool loopUntilAfterTurn(const std::function<bool()>& done) { return runLoopUntil(nullptr, done); }
    // Either: done() asked on the test's thread (onTest) or after each turn.
    bool runLoopUntil(const std::function<bool()>& onTest, const std::function<bool()>& afterTurn) {
        dok::test::ScopedHook noZeb(zebPid, 0);
        periodicTimer = {kx_time() + 100000, 0};
        dok::LoopState state;
        state.msgBuf = buffer_.data();
        std::atomic<bool> stop{false};
        std::atomic<bool> metAfterTurn{false};
        std::thread loop([&] {
            while (!stop) {
                dok::mainLoopTurn(state);
                if (afterTurn && !metAfterTurn && afterTurn())
                    metAfterTurn = true;
            }
        });
        const bool met =
            afterTurn ? dok::test::waitFor([&] { return metAfterTurn.load(); }) : dok::test::waitFor(onTest);
        stop = true;
        RawSender waker(kPeerAddr);
        waker.send(rawRequest(RawHeader()), daemonAddr());
        loop.join();
        return met;
    }

    // The daemon's address for senders.
    static struct sockaddr_storage daemonAddr() { return ipv4Address(kLocalAddr, kDokPort); }

    // Sends a request from the sender and has the daemon serve it; the
    // dispatcher's answer. A change, which the daemon serves only over a
    // connection, is handed to its route's handler with the sender's
    // address and port and a channel, as the TCP dispatch hands it (the
    // transport has tests of its own): what it writes on the channel reaches
    // the sender as a datagram, 1; unless its handler does not
    // judge the sender itself and the sender is neither a host of the table
    // nor a floating client the master admits, whose connection is shut
    // without an answer, 0.
    int request(RawSender& s, const RawHeader& h, const std::string& body = "") {
        const dok::Route* route = dok::routeOf(h.opCode);
        if (route == nullptr || !(route->flags & dok::CONNECTION_ONLY))
            return datagram(s, h, body);
        struct sockaddr_storage from = s.address();
        if (!(route->flags & dok::NO_LOOKUP)) {
            hostNode* node = findHostbyAddr(&from, "request");
            if (node == nullptr && masterMe) {
                dok::UniqueAddrinfo list(ns_getAddrinfoBySockaddr_(&from));
                node = list != nullptr ? checkNewFloatClient(list.get()) : nullptr;
            }
            if (node == nullptr)
                return 0;
        }
        std::string bytes = rawRequest(h, body);
        XDR xdrs;
        xdrmem_create(&xdrs, bytes.data(), (u_int)bytes.size(), XDR_DECODE);
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        EXPECT_TRUE(xdr_NUVHeader(&xdrs, &hdr));
        // The connection: a datagram socket of this host connected to the
        // sender, so that what the handler writes there reaches the sender at
        // once, also from a handler that ends the process right after.
        EXPECT_EQ(chanInit_(), 0);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_storage here = ipv4Address(kLocalAddr, 0);
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&here), sizeof(struct sockaddr_in)), 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&from), sizeof(struct sockaddr_in)), 0);
        const int chfd = chanOpenSock_(fd, CHAN_ADOPT_UNBUFFERED);
        EXPECT_GE(chfd, 0);
        dok::callRouteHandler(*route, {&xdrs, nullptr, &from, &hdr, chfd});
        chanClose_(chfd);
        xdr_destroy(&xdrs);
        return 1;
    }
    // Sends the request as a datagram, whatever its code, and has the daemon
    // serve it; the dispatcher's answer.
    int datagram(RawSender& s, const RawHeader& h, const std::string& body = "") {
        s.send(rawRequest(h, body), daemonAddr());
        return serveNext();
    }
    // The same, waiting for the reply.
    std::optional<RawReply> ask(RawSender& s, const RawHeader& h, const std::string& body = "") {
        request(s, h, body);
        return s.receive();
    }

    // What the daemon sent the sender, proved by a marker: a ping from a
    // known host is served after everything sent before it, so once its
    // answer is in, a reply to the sender would be waiting in its socket.
    // None when the daemon kept silent.
    std::optional<RawReply> answerTo(RawSender& s) {
        RawHeader ping;
        ping.refCode = kMarkerRef;
        marker_->send(rawRequest(ping), daemonAddr());
        EXPECT_EQ(serveNext(), 1) << "the marker";
        auto r = marker_->receive();
        EXPECT_TRUE(r.has_value() && r->hdr.refCode == kMarkerRef) << "the marker's answer";
        return s.receiveNow();
    }
    bool silentTowards(RawSender& s) { return !answerTo(s).has_value(); }

    // Runs body in a forked child, which talks to the daemon through the
    // client library while this process serves it; what body returned. The
    // child inherits the resolver and the parameters. serve, when given, does
    // one turn of the daemon's serving that also ends when the descriptor it
    // is handed (the child's words) is readable; by default the daemon's
    // datagrams are served.
    std::string throughClient(const std::function<std::string()>& body,
                              const std::function<void(int wakeFd)>& serve = nullptr) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return "no pipe";
        pid_t pid = fork();
        if (pid == 0) {
            close(pipeFds[0]);
            std::string out = body();
            ssize_t ignored = write(pipeFds[1], out.data(), out.size());
            (void)ignored;
            _exit(0);
        }
        close(pipeFds[1]);
        std::string out;
        bool ended = false;
        auto deadline = std::chrono::steady_clock::now() + dok::test::kEventDeadline;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            if (serve)
                serve(pipeFds[0]);
            else
                serveDatagramsOrWake(pipeFds[0]);
            struct pollfd words = {pipeFds[0], POLLIN, 0};
            if (poll(&words, 1, 0) == 1) {
                char buf[512];
                ssize_t n = read(pipeFds[0], buf, sizeof buf);
                if (n <= 0)
                    ended = true;
                else
                    out.append(buf, (size_t)n);
            }
        }
        close(pipeFds[0]);
        if (!ended)
            kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(ended) << "the client child did not end";
        return out;
    }
    // Waits for a datagram or for wakeFd to be readable, and serves the
    // datagrams that came; the listener's queue has no descriptor, so it is
    // looked at between short waits.
    void serveDatagramsOrWake(int wakeFd) {
        struct pollfd p[2] = {{wakeFd, POLLIN, 0}, {-1, POLLIN, 0}};
        int wait = 5;
        if (mode_ == DaemonMode::Channel) {
            p[1].fd = chanSock_(dokSock);
            wait = 1000;
        }
        poll(p, 2, wait);
        if (p[1].revents & POLLIN)
            serveNext();
        while (mode_ == DaemonMode::Listener && hasMessageInQueue())
            serveNext();
    }

    hostNode* localNode_ = nullptr;
    hostNode* peerNode_ = nullptr;
    std::unique_ptr<RawSender> marker_;
    DaemonMode mode_ = DaemonMode::Channel;
    bool started_ = false;
    std::vector<char> buffer_;
    cpu_set_t affinity_;
    bool pinned_ = false;
};

}  // namespace daemontest
