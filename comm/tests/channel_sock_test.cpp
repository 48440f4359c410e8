// Tests of channel sockets: client and service channels, accepting, adopting
// and connecting, close-on-exec, and IPv6 datagram service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/errors.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "comm/net/io.h"
#include "comm/net/sockaddr.h"
#include "comm/tests/channel_fixture.h"
#include "comm/channel/socket.h"
#include "tests/support/log_capture.h"
#include "comm/tests/net_test_util.h"
#include "conf/ports.h"

namespace {

using Clock = std::chrono::steady_clock;

// A fresh channel table in a private network, as root.
class ChannelSockets : public ChannelTest {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so no network is isolated and the test body does not run.
        // GoogleTest still calls TearDown after a skip, so TearDown must not count on the rest of
        // this method having run.
        if (geteuid() != 0)
            GTEST_SKIP() << "privileged ports need root";
        ISOLATE_NETWORK();
        ChannelTest::SetUp();
        dok::resetPortPolicy();
    }
    void TearDown() override {
        ChannelTest::TearDown();
        // The policy globals outlive a fixture, and ClientChannelsFollowThePortPolicy ends with
        // nonPriPortsCache, kxadminCalled and enforcePPortFlag all at 1. Hence a reset after each
        // test as well as before it.
        dok::resetPortPolicy();
    }
    int portOf(int ch) { return localPort(chanSock_(ch)); }
    // A listener whose queue is full, so that further connection attempts go
    // unanswered. Returns its port.
    int silentPeer() {
        int l = keep(boundSocket(AF_INET, SOCK_STREAM, 0, false, true));
        // A backlog of 0 leaves the kernel's accept queue next to no room, so two filler
        // connections are enough to fill it.
        listen(l, 0);
        int fillers[2] = {-1, -1};
        EXPECT_TRUE(fillAcceptQueue(l, fillers));
        // The fillers have to stay open and unaccepted while the test runs, since they are what
        // occupies the queue.
        keep(fillers[0]);
        keep(fillers[1]);
        return localPort(l);
    }
};

TEST_F(ChannelSockets, ClientChannelsFollowThePortPolicy) {
    // With 0 here a caller that asks for a privileged port gets one; with 1 the request is ignored
    // unless one of the overrides below applies.
    nonPriPortsCache = 0;
    std::vector<int> ports;
    for (int i = 0; i < 3; i++) {
        int ch = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, CHAN_OPT_PRIVILEGED);
        ASSERT_GE(ch, 0);
        EXPECT_EQ(entry(ch).state, CH_DISCONNECTED);
        EXPECT_EQ(entry(ch).type, CH_TYPE_TCP);
        EXPECT_EQ(fcntl(chanSock_(ch), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        ports.push_back(portOf(ch));
    }
    // The count is process-wide: it starts at 1023 in a fresh process.
    EXPECT_LE(ports[0], 1023);
    EXPECT_GE(ports[2], 512);
    // Each privileged socket takes the port below the previous one, for example 1023, 1022, 1021.
    // The exact steps hold because the private network has no other sockets on these ports.
    EXPECT_EQ(ports[1], ports[0] - 1);
    EXPECT_EQ(ports[2], ports[0] - 2);

    // Non-privileged policy without the administration override: the system
    // chooses, whatever the caller asked for.
    nonPriPortsCache = 1;
    int ch = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, CHAN_OPT_PRIVILEGED);
    EXPECT_GE(portOf(ch), 1024);
    EXPECT_EQ(entry(ch).type, CH_TYPE_UDP);
    kxadminCalled = 1;
    EXPECT_LE(portOf(chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, CHAN_OPT_PRIVILEGED)), 1023)
        << "a root administration command keeps its privileged port";
    kxadminCalled = 0;
    // This flag wins over the policy, still 1, and over the options, which are 0 here: neither
    // asks for a privileged port, yet one is bound.
    enforcePPortFlag = 1;
    EXPECT_LE(portOf(chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0)), 1023)
        << "enforced without being asked for";
    enforcePPortFlag = 0;
    // Both overrides are off again and nothing is asked for, so the system chooses the port. This
    // is also the IPv6 case of the policy.
    EXPECT_GE(portOf(chanClientSocketExt_(AF_INET6, SOCK_STREAM, 0, 0)), 1024);

    // The IPv4 form knows only the policy itself.
    nonPriPortsCache = 0;
    EXPECT_LE(portOf(chanClientSocket_(AF_INET, SOCK_DGRAM, CHAN_OPT_PRIVILEGED)), 1023);
    nonPriPortsCache = 1;
    // Both overrides are set together with the non-privileged policy. The extended form would bind
    // at or below 1023 in this state; the IPv4 form must ignore them and stay at 1024 or above.
    kxadminCalled = 1;
    enforcePPortFlag = 1;
    EXPECT_GE(portOf(chanClientSocket_(AF_INET, SOCK_DGRAM, CHAN_OPT_PRIVILEGED)), 1024);

    // kxerrno is cleared before each failing call, so that a code left by an earlier call cannot
    // satisfy the check.
    kxerrno = 0;
    EXPECT_EQ(chanClientSocketExt_(AF_UNIX, SOCK_STREAM, 0, 0), -1);
    EXPECT_EQ(kxerrno, KXE_INTERNAL);
    kxerrno = 0;
    // AF_INET6 is valid for the extended form, as used above, but the IPv4 form refuses it just as
    // the extended form refuses AF_UNIX.
    EXPECT_EQ(chanClientSocket_(AF_INET6, SOCK_STREAM, 0), -1);
    EXPECT_EQ(kxerrno, KXE_INTERNAL);
}

TEST_F(ChannelSockets, ServiceChannels) {
    // Port 0 lets the system choose, so the test depends on no fixed number; the chosen port is
    // read back from the socket.
    int tcp = chanServSocketExt_(SOCK_STREAM, 0, 10, CHAN_OPT_REUSEADDR);
    ASSERT_GE(tcp, 0);
    EXPECT_EQ(entry(tcp).state, CH_LISTENING);
    EXPECT_EQ(entry(tcp).type, CH_TYPE_PASSIVE);
    int port = portOf(tcp);

    // The daemon's port taken by someone else.
    int other = keep(boundSocket(AF_INET, SOCK_STREAM, 0));
    kxerrno = 0;
    // CHAN_OPT_REUSEADDR does not let the service share a port that another socket holds. This
    // form reports the failure as -1, whereas the IPv4 form below returns -2 for a port in use.
    EXPECT_EQ(chanServSocketExt_(SOCK_STREAM, localPort(other), 10, CHAN_OPT_REUSEADDR), -1);
    EXPECT_EQ(kxerrno, KXE_SOCKET_FAILED);

    // TCP and UDP have separate port spaces, so the datagram service can bind the number the
    // listener already holds.
    int udp = chanServSocketExt_(SOCK_DGRAM, port, -1, 0);
    ASSERT_GE(udp, 0);
    EXPECT_EQ(entry(udp).type, CH_TYPE_UDP);
    EXPECT_EQ(entry(udp).flags, 0) << "IPv4 service";
    EXPECT_EQ(portOf(udp), port);

    // The IPv4 forms bind directly and say which step failed.
    int v4 = chanServSocket_(SOCK_STREAM, 0, 5, 0);
    ASSERT_GE(v4, 0);
    EXPECT_EQ(entry(v4).type, CH_TYPE_PASSIVE);
    kxerrno = 0;
    EXPECT_EQ(chanServSocket_(SOCK_STREAM, (unsigned short)portOf(v4), 5, 0), -2);
    EXPECT_EQ(kxerrno, KXE_SOCKET_FAILED);

    int s = keep(boundSocket(AF_INET, SOCK_DGRAM, 0));
    // The last argument ends up in the entry's flags, which is why 1 is read back below.
    int adopted = chanAddServSocket_(s, SOCK_DGRAM, 1);
    EXPECT_EQ(entry(adopted).state, CH_LISTENING);
    EXPECT_EQ(entry(adopted).type, CH_TYPE_UDP);
    EXPECT_EQ(entry(adopted).flags, 1);
    open_.pop_back();  // the channel owns it now
    EXPECT_EQ(chanAddServSocket_(-1, SOCK_DGRAM, 0), -1);
}

TEST_F(ChannelSockets, AcceptingConnections) {
    int l = chanServSocketExt_(SOCK_STREAM, 0, 10, CHAN_OPT_REUSEADDR);
    struct sockaddr_storage to = loopback4(portOf(l));
    int c = keep(socket(AF_INET, SOCK_STREAM, 0));
    // The kernel completes the handshake from the listen queue, so connect returns before anybody
    // accepts and the test needs no second thread.
    ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in)), 0);
    struct sockaddr_storage from;
    memset(&from, 0, sizeof from);
    int a = chanAcceptExt_(l, &from);
    ASSERT_GE(a, 0);
    EXPECT_EQ(entry(a).state, CH_CONNECTED);
    EXPECT_EQ(entry(a).type, CH_TYPE_TCP);
    // Accepted channels are buffered: they get both queues and a non-blocking socket, unlike
    // channels adopted with CHAN_ADOPT_UNBUFFERED or connected by chanConnectExt_.
    EXPECT_NE(entry(a).sendQueue, nullptr);
    EXPECT_NE(entry(a).recvQueue, nullptr);
    EXPECT_EQ(fcntl(chanSock_(a), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    char text[64];
    EXPECT_STREQ(sockaddr_ntop_address(&from, text, sizeof text, 0), "127.0.0.1");
    EXPECT_EQ(ntohs((uint16_t)sockaddr_getport(&from)), localPort(c));

    int d = chanServSocketExt_(SOCK_DGRAM, 0, -1, 0);
    kxerrno = 0;
    EXPECT_EQ(chanAcceptExt_(d, &from), -1);
    EXPECT_EQ(kxerrno, KXE_INTERNAL);
    // Channel numbers end below getChanMaxSize_(), so this is the first one out of range.
    EXPECT_EQ(chanAcceptExt_(getChanMaxSize_(), &from), -1);

    // The second form moves the connection to a high descriptor, whose slot
    // is free again once the channel is closed.
    auto lowestFree = [] {
        // dup returns the lowest free descriptor, and closing it at once leaves that number for
        // the next accept. The prediction holds only if nothing opens or closes a descriptor in
        // between, so it is made after the client socket exists.
        int fd = dup(0);
        close(fd);
        return fd;
    };
    c = keep(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in)), 0);
    int accepted = lowestFree();
    int b = chanAccept2Ext_(l, &from);
    ASSERT_GE(b, 0);
    // The final descriptor is the accepted one plus 32 plus the slot. If accept gives 9, slot 0
    // yields 41.
    EXPECT_EQ(chanSock_(b), accepted + 32) << "slot 0 of the map";
    EXPECT_EQ(entry(b).state, CH_CONNECTED);
    EXPECT_EQ(fcntl(accepted, F_GETFD), -1) << "the accepted descriptor was closed";
    c = keep(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in)), 0);
    accepted = lowestFree();
    int b2 = chanAccept2Ext_(l, &from);
    // The number accept returned last time was closed, so the new client took it. Continuing the
    // example, the client has 9, accept gives 10, and slot 1 yields 10 + 33 = 43.
    EXPECT_EQ(chanSock_(b2), accepted + 33) << "slot 0 is taken";
    ASSERT_EQ(chanClose_(b), 0);
    // Both channels are closed, so the next accept has to start from slot 0 again. In the example
    // the client takes 10, accept gives 11, and 11 + 32 = 43.
    ASSERT_EQ(chanClose_(b2), 0);
    c = keep(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in)), 0);
    accepted = lowestFree();
    b = chanAccept2Ext_(l, &from);
    EXPECT_EQ(chanSock_(b), accepted + 32) << "closing freed the slot";

    struct sockaddr_in from4;
    c = keep(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in)), 0);
    int v4 = chanAccept_(l, &from4);
    ASSERT_GE(v4, 0);
    EXPECT_EQ(from4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST_F(ChannelSockets, EverySocketMadeHereIsCloseOnExec) {
    // A program the daemon starts must not inherit its ports or its clients'
    // connections, whichever call made them.
    int l = chanServSocketExt_(SOCK_STREAM, 0, 10, CHAN_OPT_REUSEADDR);
    ASSERT_GE(l, 0);
    struct sockaddr_storage to = loopback4(portOf(l));
    // Leaves a finished connection in the listener's queue, so that the accept call made right
    // after it finds one waiting. The client end is kept open until the test is over.
    auto connectToListener = [&](int port) {
        struct sockaddr_storage dest = loopback4(port);
        int c = keep(socket(AF_INET, SOCK_STREAM, 0));
        connect(c, reinterpret_cast<struct sockaddr*>(&dest), sizeof(struct sockaddr_in));
    };
    svrsock* srv = svrsockCreate_(0, 5, nullptr, 0);
    ASSERT_NE(srv, nullptr);
    struct sockaddr_storage from;
    struct sockaddr_in from4;
    // The calls are wrapped in functions so that each socket is made only when the loop reaches
    // its case. Bare descriptors go through keep for cleanup; those that belong to a channel or to
    // srv do not, since their owner closes them.
    struct Case {
        const char* what;
        std::function<int()> make;  // the new descriptor, or -1
    } cases[] = {
        {"Socket_", [&] { return keep(Socket_(AF_INET, SOCK_DGRAM, 0)); }},
        {"TcpCreate_", [&] { return keep(TcpCreate_(AF_INET, 0, 0)); }},
        {"TcpCreate_ listening", [&] { return keep(TcpCreate_(AF_INET, 1, 0)); }},
        {"createSock2PortRange", [&] { return keep(createSock2PortRange(AF_INET, 0, 0)); }},
        {"CreateSock_", [&] { return keep(CreateSock_(AF_INET, SOCK_STREAM)); }},
        {"CreateSockEauth_", [&] { return keep(CreateSockEauth_(AF_INET, SOCK_STREAM)); }},
        {"svrsockCreate_", [&] { return srv->sockfd; }},
        {"svrsockAccept_",
         [&] {
             connectToListener(srv->port);
             return keep(svrsockAccept_(srv, 0));
         }},
        {"b_accept_",
         [&] {
             connectToListener(portOf(l));
             return keep(b_accept_(chanSock_(l), nullptr, nullptr));
         }},
        {"chanServSocketExt_", [&] { return chanSock_(l); }},
        {"chanServSocketExt_ datagram", [&] { return chanSock_(chanServSocketExt_(SOCK_DGRAM, 0, -1, 0)); }},
        {"chanServSocket_", [&] { return chanSock_(chanServSocket_(SOCK_STREAM, 0, 5, 0)); }},
        {"chanClientSocket_", [&] { return chanSock_(chanClientSocket_(AF_INET, SOCK_DGRAM, 0)); }},
        {"chanClientSocketExt_",
         [&] { return chanSock_(chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, CHAN_OPT_PRIVILEGED)); }},
        {"chanAcceptExt_",
         [&] {
             connectToListener(portOf(l));
             return chanSock_(chanAcceptExt_(l, &from));
         }},
        {"chanAccept_",
         [&] {
             connectToListener(portOf(l));
             return chanSock_(chanAccept_(l, &from4));
         }},
        {"chanAccept2Ext_",
         [&] {
             connectToListener(portOf(l));
             return chanSock_(chanAccept2Ext_(l, &from));
         }},
        {"chanOpenExt_", [&] { return chanSock_(chanOpenExt_(&to, htons((uint16_t)portOf(l)), 0)); }},
    };
    for (const Case& c : cases) {
        int fd = c.make();
        EXPECT_GE(fd, 0) << c.what;
        // The checks do not abort the test, so one call that fails to make a socket does not hide
        // the results of the others; the guard only avoids querying descriptor -1.
        if (fd >= 0) {
            EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.what;
        }
    }
    // Must come after the loop: two of the cases use srv, and one returns its own listening
    // descriptor.
    svrsockDestroy_(srv);
}

TEST_F(ChannelSockets, AdoptingConnectedSockets) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Only the far end is kept for cleanup, because sv[0] passes to the channel.
    keep(sv[1]);
    int ch = chanOpenSock_(sv[0], CHAN_ADOPT_UNBUFFERED);
    ASSERT_GE(ch, 0);
    EXPECT_EQ(entry(ch).state, CH_CONNECTED);
    EXPECT_EQ(entry(ch).sendQueue, nullptr);
    EXPECT_EQ(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(ChannelSockets, ConnectWithTimeOut) {
    int l = keep(boundSocket(AF_INET, SOCK_STREAM, 0, true, true));
    struct sockaddr_storage peer = loopback4(localPort(l));
    int ch = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    ASSERT_EQ(chanConnectExt_(ch, &peer, 5000, 0), 0);
    EXPECT_EQ(entry(ch).state, CH_CONNECTED);
    EXPECT_EQ(entry(ch).sendQueue, nullptr) << "unbuffered";
    // The time-out must leave no trace on the socket: once connected, later reads and writes on
    // this channel block.
    EXPECT_EQ(fcntl(chanSock_(ch), F_GETFL) & O_NONBLOCK, 0) << "blocking";
    kxerrno = 0;
    EXPECT_EQ(chanConnectExt_(ch, &peer, 5000, 0), -1) << "already connected";
    EXPECT_EQ(kxerrno, KXE_INTERNAL);

    // A closed port fails at once.
    struct sockaddr_storage closed = loopback4(closedPort());
    ch = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    auto t0 = Clock::now();
    kxerrno = 0;
    // The allowance is 600000 ms, ten minutes. A refusal must end the wait early, and the bound of
    // 300 seconds below tells that apart from waiting the time out.
    EXPECT_EQ(chanConnectExt_(ch, &closed, 600000, 0), -1);
    EXPECT_EQ(kxerrno, KXE_CONNECT_FAILED);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(300));  // not the ten minutes allowed
    chanClose_(ch);

    // A silent peer fails when the time is up.
    struct sockaddr_storage silent = loopback4(silentPeer());
    ch = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    t0 = Clock::now();
    kxerrno = 0;
    EXPECT_EQ(chanConnectExt_(ch, &silent, 2000, 0), -1);
    auto took = Clock::now() - t0;
    EXPECT_EQ(kxerrno, KXE_TIME_OUT);
    // The lower bound sits 100 ms under the 2000 ms asked for, to allow for timer rounding.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(60));  // long before the kernel gives up on its own
    chanClose_(ch);

    // A datagram channel connects at once; the IPv4 form logs its peer.
    int d = chanClientSocket_(AF_INET, SOCK_DGRAM, 0);
    // The closed port from above serves again: connecting a datagram socket only records the peer
    // and sends nothing, so it succeeds with no one listening.
    struct sockaddr_in udpPeer;
    memcpy(&udpPeer, &closed, sizeof udpPeer);
    std::string log = dok::test::captureLog([&] { EXPECT_EQ(chanConnect_(d, &udpPeer, -1), 0); }, LC_COMM);
    EXPECT_EQ(entry(d).state, CH_CONNECTED);
    EXPECT_NE(log.find("chanConnect_: Connecting chan=" + std::to_string(d) + " to peer 127.0.0.1:" +
                       std::to_string(ntohs(udpPeer.sin_port)) + " timeout -1"),
              std::string::npos)
        << log;
}

TEST_F(ChannelSockets, OpeningBufferedConnections) {
    // The chanOpen calls report through cherrno, while the client and connect calls use kxerrno.
    cherrno = 0;
    EXPECT_EQ(chanOpenExt_(nullptr, 0, 0), -1);
    EXPECT_EQ(cherrno, CHANE_NOPEER);

    int l = keep(boundSocket(AF_INET, SOCK_STREAM, 0, true, true));
    // The address carries port 0 because chanOpenExt_ takes the port as a separate argument, in
    // network byte order.
    struct sockaddr_storage peer = loopback4(0);
    int ch = chanOpenExt_(&peer, htons((uint16_t)localPort(l)), 0);
    ASSERT_GE(ch, 0);
    // A non-blocking connect over loopback may finish at once or still be under way when the call
    // returns, so both states are accepted and the queue check below depends on which one it was.
    EXPECT_TRUE(entry(ch).state == CH_CONNECTING || entry(ch).state == CH_CONNECTED);
    EXPECT_EQ(entry(ch).type, CH_TYPE_TCP);
    EXPECT_EQ(fcntl(chanSock_(ch), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    EXPECT_LE(portOf(ch), 1023) << "root without QAL_AUTH connects from a privileged port";
    if (entry(ch).state == CH_CONNECTED)
        EXPECT_NE(entry(ch).sendQueue, nullptr);
    else
        EXPECT_EQ(entry(ch).sendQueue, nullptr) << "queues come when the connection completes";
    int a = keep(accept(l, nullptr, nullptr));
    EXPECT_GE(a, 0);

    unsigned char lo[4] = {127, 0, 0, 1};
    int v4 = chanOpen_(lo, htons((uint16_t)localPort(l)), CHAN_OPEN_PPORT);
    ASSERT_GE(v4, 0);
    EXPECT_LE(portOf(v4), 1023);

    // Starting the connect on an existing client channel.
    int c = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    ASSERT_GE(c, 0);
    struct sockaddr_storage to = loopback4(localPort(l));
    int rc = chanOpen2Ext_(c, &to, 0);
    // Success is reported either as 0 or as the channel number, so both count.
    EXPECT_TRUE(rc == 0 || rc == c) << rc;
    EXPECT_TRUE(entry(c).state == CH_CONNECTING || entry(c).state == CH_CONNECTED);
    kxerrno = 0;
    // The channel has left CH_DISCONNECTED, whether or not the connection is complete, and a
    // second start is refused.
    EXPECT_EQ(chanOpen2Ext_(c, &to, 0), -1);
    EXPECT_EQ(kxerrno, KXE_INTERNAL);

    // A network this host cannot reach fails at once, is logged and leaves
    // the entry free.
    struct sockaddr_storage far = loopback4(0);
    // Only the address is replaced; the family stays as loopback4 set it. The isolated network has
    // no route to this address, so connect fails with ENETUNREACH instead of waiting for an
    // answer.
    inet_pton(AF_INET, "198.18.0.1", &reinterpret_cast<struct sockaddr_in*>(&far)->sin_addr);
    int failed = 0;
    // Read before the failing call, to know which entry that call will occupy. The successful open
    // at the end must get the same number, which shows the entry was given back.
    int next = chanIndex_();
    cherrno = 0;
    std::string log = dok::test::captureLog([&] { failed = chanOpenExt_(&far, htons(9), 0); });
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(cherrno, CHANE_CONNECT);
    EXPECT_NE(log.find("chanOpenExt_: connect() failed, cc=-1, errno=" + std::to_string(ENETUNREACH)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("chanOpen: connect() failed, laddr=0.0.0.0:"), std::string::npos) << log;
    EXPECT_NE(log.find(", addr=198.18.0.1:9"), std::string::npos) << log;
    int reused = chanOpenExt_(&peer, htons((uint16_t)localPort(l)), 0);
    EXPECT_EQ(reused, next) << "the failed entry was free again";
}

// Runs fn in a child process and returns its exit status (fn's result).
int inChild(const std::function<int()>& fn) {
    // The child takes the changes to mounts, host name and IPv6 support with it when it ends, so
    // the test process keeps its own. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal yields 100 plus its number, for example 111 for SIGSEGV, so fn's
    // own codes must stay below 100. An exit status carries only eight bits.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A host whose name resolves to a global IPv6 address it holds, so that IPv6
// counts as in use: its own network, host name and hosts file.
int ipv6ServiceChannel() {
    // Results 90 to 95 mean that the environment could not be set up; 1 to 6 mean that a channel
    // check failed. The separate mount and UTS namespaces confine the hosts file and the host name
    // to this child.
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0)
        return 90;
    // A new mount namespace can still share mount events with the one it was copied from. Making
    // the whole tree private keeps the bind mount below from showing up outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 91;
    char hosts[] = "/tmp/dok_hosts.XXXXXX";
    int fd = mkstemp(hosts);
    const char line[] = "2001:db8::5 dokv6\n127.0.0.1 localhost\n";
    // sizeof counts the terminating zero byte, which does not belong in the file.
    if (fd < 0 || write(fd, line, sizeof line - 1) != (ssize_t)(sizeof line - 1))
        return 92;
    close(fd);
    int bound = mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr);
    // The temporary name can go at once: the bind mount keeps the file itself alive under
    // /etc/hosts.
    unlink(hosts);
    if (bound != 0 || sethostname("dokv6", 5) != 0)
        return 93;
    // nodad skips duplicate address detection, during which the address would be tentative and not
    // yet usable for binding.
    if (system("ip -6 addr add 2001:db8::5/128 dev lo nodad") != 0)
        return 94;
    controlSupport4IPv6(1);
    if (ipv6enabled() != 1)
        return 95;
    chanInit_();
    int udp = chanServSocketExt_(SOCK_DGRAM, 0, -1, 0);
    if (udp < 0)
        return 1;
    chanEntry* t = nullptr;
    chanData_(&t);
    // On an IPv6 host the datagram service carries both flags, where the IPv4 service in
    // ServiceChannels has 0. The stream service below keeps 0 here too.
    if (t[udp].flags != (CHAN_FLAG_IPV6_DGRAM | CHAN_FLAG_IPV4_MARKED) || t[udp].type != CH_TYPE_UDP)
        return 2;
    int tcp = chanServSocketExt_(SOCK_STREAM, 0, 10, CHAN_OPT_REUSEADDR);
    if (tcp < 0 || t[tcp].flags != 0)
        return 3;
    // An IPv4 client still reaches the dual-stack service.
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_storage to = loopback4(localPort(chanSock_(tcp)));
    if (connect(c, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in)) != 0)
        return 4;
    struct sockaddr_storage from;
    int a = chanAcceptExt_(tcp, &from);
    // The listener is an IPv6 socket, so even the IPv4 client's address arrives in AF_INET6 form.
    if (a < 0 || from.ss_family != AF_INET6)
        return 5;
    int cl = chanClientSocketExt_(AF_INET6, SOCK_DGRAM, 0, CHAN_OPT_PRIVILEGED);
    // The first client only has to be created, under whatever policy is in force. The policy is
    // then set to 0, and the second client must get a port of at most 1023, so the port rule
    // covers IPv6 datagrams as well.
    nonPriPortsCache = 0;
    int pcl = chanClientSocketExt_(AF_INET6, SOCK_DGRAM, 0, CHAN_OPT_PRIVILEGED);
    if (cl < 0 || pcl < 0 || localPort(chanSock_(pcl)) > 1023)
        return 6;
    return 0;
}

TEST_F(ChannelSockets, DatagramServiceOnIPv6) {
    // On failure the printed value is the child's code and names the step that went wrong, for
    // example 94 when the address could not be added.
    EXPECT_EQ(inChild(ipv6ServiceChannel), 0);
}

}  // namespace
