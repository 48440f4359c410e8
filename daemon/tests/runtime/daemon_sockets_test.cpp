// The daemon's port and sockets, in a network namespace of the test's own:
// the port check, both sockets on the configured, debug or virtual host's
// port, the unknown service, a port another process holds, tried three
// times five seconds apart through the start-up sleep, and the sockets a
// restart hands over: passed on without the listener taking another
// datagram, taken over only when the daemon would bind them itself, a
// refused standard descriptor pointed at /dev/null.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <functional>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/names/host_cache.h"
#include "comm/names/name_service.h"
#include "conf/env_file.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/dynamic_host_range.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/tests/raw_request.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/wait.h"

namespace {

// A socket of the test's own on the port (host order), or -1.
int holdPort(int type, int port) {
    int s = socket(AF_INET, type, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    return s;
}

// Why this process may not give a socket a buffer past the system's limit
// (SO_RCVBUFFORCE, which a restart uses); "" when it may. It takes
// CAP_NET_ADMIN of the machine: the user namespace through which a user's
// test gets its network namespace gives none.
std::string whyNoForcedBuffer() {
    dok::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int size = 1 << 20;
    if (s && setsockopt(s.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0)
        return "";
    return std::string("a socket buffer past net.core.rmem_max (SO_RCVBUFFORCE) is refused here (") + strerror(errno) +
           "): it needs CAP_NET_ADMIN, which root has";
}

class DaemonSockets : public testing::Test {
protected:
    void SetUp() override {
        ISOLATE_NETWORK();
        dok::resetDokParams();
        dok::resetStartupValues();
        nuvEnabled = 0;
        capitalPrefix = "QAL";
        prefix = "qal";
        ASSERT_EQ(chanInit_(), 0);
        sleeps_.clear();
    }
    void TearDown() override {
        dok::resetUdpListener();
        chanCleanup_();
        dokSock = dokTcpSock = -1;
        dok_port = dok_conf_port = dok_tcp_port = 0;
        ns_setVirtualCluster_(0, nullptr);
    }
    static void setPort(const char* text) { dok::setText(&dokParams[DP_NUV_DOK_PORT].value, text); }
    static int recordSleep(int ms) {
        sleeps_.push_back(ms);
        return 0;
    }
    static inline std::vector<int> sleeps_;
    dok::test::ScopedHook<int> nuv_{nuvEnabled, 0};
    dok::test::ScopedHook<int (*)(int)> sleep_{dokStartSleepHook, &DaemonSockets::recordSleep};
};

TEST_F(DaemonSockets, PortCheck) {
    struct {
        const char* text;
        int port;
    } cases[] = {{"1", 1}, {"7869", 7869}, {"65535", 65535}, {"0", 0}, {"65536", 0},
                 {"-1", 0}, {"78x", 0},    {"", 0},          {" 80", 0}};
    for (const auto& c : cases) {
        setPort(c.text);
        dok::test::LogCapture log;
        EXPECT_EQ(checkDokPort(c.text, "caller"), c.port) << c.text;
        bool told = log.contains("caller: Invalid port number <" + std::string(c.text) +
                                 "> specified for QAL_DOK_PORT. Fatal error. Change the QAL_DOK_PORT setting in the "
                                 "qal.conf file. The port must be between 1 and 65535");
        EXPECT_EQ(told, c.port == 0) << c.text << "\n" << log.text();
    }
}

TEST_F(DaemonSockets, BothSocketsOnTheConfiguredPort) {
    dok::test::LogCapture proof;
    for (int udpThread : {1, 0}) {
        SCOPED_TRACE(udpThread ? "through the listener" : "directly");
        chanCloseAll_();
        dok::resetUdpListener();
        useUdpThread = udpThread;
        setPort("7869");
        ASSERT_EQ(initSock(0), 0);
        EXPECT_EQ(dok_port, htons(7869));
        EXPECT_EQ(dok_conf_port, htons(7869));
        EXPECT_EQ(dok_tcp_port, htons(7869));
        if (udpThread) {
            // The listener owns the UDP socket; the daemon keeps its pseudo channel.
            EXPECT_EQ(dokSock, UDP_THREAD_CHAN);
            EXPECT_GE(udpChan.socket.load(), 0);
        } else {
            EXPECT_GE(dokSock, 0);
            EXPECT_EQ(udpChan.socket.load(), -1);
        }
        EXPECT_GE(dokTcpSock, 0);
        EXPECT_EQ(holdPort(SOCK_DGRAM, 7869), -1);
        EXPECT_EQ(holdPort(SOCK_STREAM, 7869), -1);
        EXPECT_TRUE(sleeps_.empty());
    }
    // Any user may bind such a port where no daemon holds it: said once.
    const std::string line = "The daemon port 7869 is 1024 or above, so any user can bind it";
    const std::string text = proof.text();
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_EQ(text.find("takes its configuration"), std::string::npos) << "not a host that takes it\n" << text;
}

// A host that takes its configuration from the master (QAL_GET_CONF=DOK) is
// told, in the port's line, that on such a port whoever holds the master's
// port gives it.
TEST_F(DaemonSockets, APortAnyUserMayBindIsSaidToGiveAHostThatTakesItsConfigurationToWhoeverHoldsTheMasters) {
    const std::string configures =
        " This host takes its configuration from whoever holds the master's port (QAL_GET_CONF=DOK): while the "
        "master's daemon is not running, any user of the master host can bind that port and give this host the "
        "settings it writes into its qal.conf, its master list among them. A port below 1024 is the safe choice.";
    struct Case {
        const char* getConf;  // null: unset
        const char* port;
        bool said;
    } cases[] = {
        {"DOK", "7869", true},
        {"dok", "7869", true},
        {nullptr, "7869", false},
        {"extra.conf", "7869", false},
        {"DOK", "869", false},  // only root can bind it: nothing said at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.getConf != nullptr ? c.getConf : "unset") + " on port " + c.port);
        chanCloseAll_();
        dok::resetUdpListener();
        dok::resetDaemonSockets();  // the line is said once a process
        useUdpThread = 0;
        dok::setText(&dokParams[DP_NUV_GET_CONF].value, c.getConf);
        setPort(c.port);
        dok::test::LogCapture log;
        ASSERT_EQ(initSock(0), 0);
        const std::string text = log.text();
        EXPECT_EQ(text.find(configures) != std::string::npos, c.said) << text;
        EXPECT_EQ(text.find(" is 1024 or above") != std::string::npos, std::string(c.port) == "7869") << text;
    }
}

TEST_F(DaemonSockets, TheUdpReceiveBufferIsTheSettingOrSizedForTheHosts) {
    struct Case {
        const char* setting;  // null: unset
        int hosts;
        long current;
        long wanted;
        bool logged;
    } cases[] = {
        {nullptr, 10000, 212992, 10000 * dok::kRcvBufPerHost, false},
        {nullptr, 50, 212992, 0, false},  // never made smaller by default
        {nullptr, 1000000, 212992, dok::kRcvBufDefaultMax, false},
        {"4000000", 10, 212992, 4000000, false},
        {"100000", 10000, 212992, 100000, false},  // the setting wins, smaller or not
        {"4000000000", 10, 0, 1L << 30, false},
        {"0", 10000, 0, 10000 * dok::kRcvBufPerHost, true},
        {"8M", 10000, 0, 10000 * dok::kRcvBufPerHost, true},
        {"-5", 10000, 0, 10000 * dok::kRcvBufPerHost, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting != nullptr ? c.setting : "unset") + ", " + std::to_string(c.hosts) + " hosts");
        dok::setText(&dokParams[DP_QAL_DOK_RCVBUF].value, c.setting);
        dok::test::LogCapture log;
        EXPECT_EQ(dok::wantedRcvBuf(c.hosts, c.current), c.wanted);
        EXPECT_EQ(log.contains("The value <" + std::string(c.setting != nullptr ? c.setting : "") +
                               "> of QAL_DOK_RCVBUF is not a positive number of bytes"),
                  c.logged)
            << log.text();
    }

    // Hosts may join: however few the model holds yet, a storm of joins may
    // come; an empty range admits nobody, and the setting still wins.
    struct JoinCase {
        const char* range;  // null: none
        const char* setting;
        long wanted;
    } joinCases[] = {
        {"198.18.0.4-20", nullptr, dok::kRcvBufDefaultMax},
        {"", nullptr, 0},
        {nullptr, nullptr, 0},
        {"198.18.*", "100000", 100000},
    };
    for (const JoinCase& c : joinCases) {
        SCOPED_TRACE(std::string("range ") + (c.range != nullptr ? c.range : "unset"));
        setDynamicHostAddrRange(c.range);
        dok::setText(&dokParams[DP_QAL_DOK_RCVBUF].value, c.setting);
        EXPECT_EQ(dok::wantedRcvBuf(2, 212992), c.wanted);
    }
    setDynamicHostAddrRange(nullptr);
    dok::setText(&dokParams[DP_QAL_DOK_RCVBUF].value, nullptr);

    // Applied to the socket the listener owns, and to the plain channel.
    if (const std::string why = whyNoForcedBuffer(); !why.empty())
        GTEST_SKIP() << "the sizes applied to the socket: " << why;
    for (int udpThread : {1, 0}) {
        SCOPED_TRACE(udpThread ? "through the listener" : "directly");
        chanCloseAll_();
        dok::resetUdpListener();
        useUdpThread = udpThread;
        setPort("7869");
        ASSERT_EQ(initSock(0), 0);
        dok::setText(&dokParams[DP_QAL_DOK_RCVBUF].value, "3000000");
        // The kernel reports twice the size asked for.
        EXPECT_EQ(dok::sizeDaemonRcvBuf(10), 6000000);
        dok::setText(&dokParams[DP_QAL_DOK_RCVBUF].value, nullptr);
        EXPECT_EQ(dok::sizeDaemonRcvBuf(5000), 2 * 5000 * dok::kRcvBufPerHost);
    }
}

TEST_F(DaemonSockets, WithoutAPortOrServiceOnlyADebugOrCheckRunHasAPort) {
    dok_debug = 2;
    ASSERT_EQ(initSock(0), 0);
    EXPECT_EQ(dok_port, htons(36000));
    chanCloseAll_();
    dok_debug = 0;
    ASSERT_EQ(initSock(1), 0);
    EXPECT_EQ(dok_port, htons(36000));
    chanCloseAll_();
    dok::test::LogCapture log;
    EXPECT_EQ(initSock(0), -1);
    EXPECT_TRUE(log.contains("initSock: Service dok/udp is unknown. Read QAL Guide for help")) << log.text();
}

TEST_F(DaemonSockets, AVirtualHostServesThePortItsNameCarries) {
    ns_setVirtualCluster_(1, "vhost:7100");
    dok_debug = 1;
    dok::test::LogCapture log;
    ASSERT_EQ(initSock(0), 0);
    EXPECT_EQ(dok_port, htons(7100));
    EXPECT_TRUE(log.contains("initSock VIRTUAL <vhost:7100> will bind to port <7100>")) << log.text();
    chanCloseAll_();
    // A name without a port keeps the port.
    ns_setVirtualCluster_(1, "vhost");
    ASSERT_EQ(initSock(0), 0);
    EXPECT_EQ(dok_port, htons(36000));
}

TEST_F(DaemonSockets, ABusyPortIsTriedThreeTimesFiveSecondsApart) {
    struct {
        int type;
        const char* kind;
    } cases[] = {{SOCK_DGRAM, "UDP"}, {SOCK_STREAM, "TCP"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        chanCloseAll_();
        sleeps_.clear();
        dok::UniqueFd other(holdPort(c.type, 7870));
        ASSERT_TRUE(other);
        setPort("7870");
        dok::test::LogCapture log;
        EXPECT_EQ(initSock(0), -1);
        EXPECT_EQ(sleeps_, (std::vector<int>{5000, 5000}));
        const char* me = kx_getmyhostname();
        std::string expected = std::string("initSock: chanServSocketExt_(). A socket operation has failed on the configured ") +
                               c.kind + " port <7870> on host <" + (me != nullptr ? me : "") +
                               ">. Reason: <Address already in use>. Fatal error. Either change the port number in "
                               "qal.conf (QAL_DOK_PORT) or terminate the other process that is bound to the port. "
                               "Another process holds the port; on a port of 1024 or above that may be any user of "
                               "the host: a port below 1024, which only root can bind, is the safe choice for "
                               "QAL_DOK_PORT.";
        EXPECT_TRUE(log.contains(expected)) << log.text();
    }
}

// A socket of the family and type bound to the port (host order), listening
// when asked; -1 when it cannot be had.
int boundSocket(int type, int port, bool listens) {
    int s = holdPort(type, port);
    if (s >= 0 && listens && listen(s, 5) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The port (host order) the descriptor is bound to with the type, and
// whether it listens; -1 when it is no such socket.
int portOf(int fd, int type, bool listens) {
    int got = 0, accepting = 0;
    socklen_t len = sizeof got, alen = sizeof accepting;
    struct sockaddr_storage a = {};
    socklen_t alen2 = sizeof a;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &got, &len) != 0 || got != type ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) != 0 || (accepting == 1) != listens ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &alen2) != 0 || a.ss_family != AF_INET)
        return -1;
    return ntohs(reinterpret_cast<struct sockaddr_in*>(&a)->sin_port);
}

// A socket of the type bound to the address and port (host order), with the
// option set (0: none), the device bound, connected to the peer (port 9),
// listening when it is a stream socket; -1 when it cannot be had.
int handSocket(int type, const std::string& address, int port, int option = 0, const char* peer = nullptr,
               const char* device = nullptr, int protocol = 0) {
    int s = socket(AF_INET, type, protocol);
    if (s < 0)
        return -1;
    const int on = 1;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    bool ok = inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
              (option == 0 || setsockopt(s, SOL_SOCKET, option, &on, sizeof on) == 0) &&
              (device == nullptr || setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device, (socklen_t)strlen(device)) == 0) &&
              bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 && (type != SOCK_STREAM || listen(s, 5) == 0);
    if (ok && peer != nullptr) {
        struct sockaddr_in p = {};
        p.sin_family = AF_INET;
        p.sin_port = htons(9);
        ok = inet_pton(AF_INET, peer, &p.sin_addr) == 1 && connect(s, reinterpret_cast<struct sockaddr*>(&p), sizeof p) == 0;
    }
    if (!ok) {
        close(s);
        return -1;
    }
    return s;
}

// The inode of what the descriptor is open on; 0 when it is not open.
ino_t inodeOf(int fd) {
    struct stat st = {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Whether a datagram from the address from to the address to and port (host
// order) reaches the daemon's UDP socket: through the listener's queue, or in
// the channel's socket.
bool hearsFrom(const std::string& from, const std::string& to, int port) {
    dok::UniqueFd sender(handSocket(SOCK_DGRAM, from, 0));
    struct sockaddr_in dest = {};
    dest.sin_family = AF_INET;
    dest.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, to.c_str(), &dest.sin_addr);
    if (!sender || sendto(sender.get(), "ping", 4, 0, reinterpret_cast<struct sockaddr*>(&dest), sizeof dest) != 4)
        return false;
    if (useUdpThread) {
        if (!dok::test::waitFor([] { return hasMessageInQueue() != 0; }))
            return false;
        dok::freeUdpClientMsg(udpDequeueClientMsg());
        return true;
    }
    struct pollfd p = {dok::daemonUdpFd(), POLLIN, 0};
    char got[8];
    return poll(&p, 1, (int)dok::test::kEventDeadline.count() * 1000) == 1 &&
           recv(dok::daemonUdpFd(), got, sizeof got, MSG_DONTWAIT) == 4;
}

// Whether a connection from the address from to the address to and port
// (host order) reaches the daemon's listening TCP socket.
bool acceptsFrom(const std::string& from, const std::string& to, int port) {
    dok::UniqueFd client(socket(AF_INET, SOCK_STREAM, 0));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    struct sockaddr_in dest = {};
    dest.sin_family = AF_INET;
    dest.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, to.c_str(), &dest.sin_addr);
    if (!client || bind(client.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
        connect(client.get(), reinterpret_cast<struct sockaddr*>(&dest), sizeof dest) != 0)
        return false;
    dok::UniqueFd accepted(accept4(chanSock_(dokTcpSock), nullptr, nullptr, SOCK_NONBLOCK));
    // The client's end closes first, and waits out the connection's end:
    // the port stays free for the next socket bound to it.
    client.reset();
    return static_cast<bool>(accepted);
}

// Whether the listener thread waits for a datagram (between receives): a
// datagram sent now is one it would take.
bool listenerWaits() {
    const pid_t tid = dok::test::threadNamed("udpThread");
    return tid > 0 && (dok::test::inSystemCall(tid, SYS_ppoll) || dok::test::inSystemCall(tid, SYS_recvmmsg));
}

// A restart hands the new daemon the sockets of the one before; it takes them
// over only when they are what it would bind itself: its port as the
// configuration says now, UDP and a listening TCP socket of its family. What
// it does not take it closes, and binds the port afresh.
TEST_F(DaemonSockets, ARestartsSocketsAreTakenOverOnlyWhenTheyAreTheDaemonsOnThePortChosenNow) {
    setPort("7871");
    enum Handed { kOwn, kPortChanged, kNotTheKind };
    for (int udpThread : {1, 0}) {
        for (Handed h : {kOwn, kPortChanged, kNotTheKind}) {
            SCOPED_TRACE(std::string(udpThread ? "through the listener, " : "directly, ") +
                         (h == kOwn ? "its own" : h == kPortChanged ? "a port changed" : "not of the kind"));
            chanCloseAll_();
            dok::resetUdpListener();
            useUdpThread = udpThread;
            int peer[2] = {-1, -1};
            int udp = -1, tcp = -1;
            if (h == kNotTheKind) {
                // A datagram socket of another family, a TCP socket that does
                // not listen.
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, peer), 0);
                udp = peer[0];
                tcp = boundSocket(SOCK_STREAM, 7871, false);
            } else {
                const int port = h == kOwn ? 7871 : 7872;
                udp = boundSocket(SOCK_DGRAM, port, false);
                tcp = boundSocket(SOCK_STREAM, port, true);
            }
            ASSERT_GE(udp, 0);
            ASSERT_GE(tcp, 0);
            setenv(dok::kHandedSocketsVariable, (std::to_string(udp) + " " + std::to_string(tcp)).c_str(), 1);
            dok::takeHandedSockets();
            // Read once: no program the daemon starts sees it, nor the sockets.
            EXPECT_EQ(getenv(dok::kHandedSocketsVariable), nullptr);
            EXPECT_EQ(fcntl(udp, F_GETFD), FD_CLOEXEC);
            EXPECT_EQ(fcntl(tcp, F_GETFD), FD_CLOEXEC);
            dok::test::LogCapture log;
            ASSERT_EQ(initSock(0), 0) << log.text();
            EXPECT_EQ(dok_port, htons(7871));
            EXPECT_EQ(portOf(dok::daemonUdpFd(), SOCK_DGRAM, false), 7871);
            EXPECT_EQ(portOf(chanSock_(dokTcpSock), SOCK_STREAM, true), 7871);
            if (h == kOwn) {
                EXPECT_EQ(dok::daemonUdpFd(), udp);
                EXPECT_EQ(chanSock_(dokTcpSock), tcp);
            } else {
                EXPECT_TRUE(log.contains("descriptor <" + std::to_string(udp) + "> the restart handed over is not"))
                    << log.text();
            }
            if (h == kPortChanged) {
                // The old port is free again.
                dok::UniqueFd freeUdp(holdPort(SOCK_DGRAM, 7872));
                dok::UniqueFd freeTcp(holdPort(SOCK_STREAM, 7872));
                EXPECT_TRUE(freeUdp && freeTcp);
            }
            if (h == kNotTheKind) {
                EXPECT_EQ(send(peer[1], "x", 1, MSG_DONTWAIT), -1);
                EXPECT_EQ(errno, ECONNREFUSED);
                close(peer[1]);
            }
        }
    }
}

// The sockets go to the next program open, named in the text, and pass its
// execution only once the process is about to execute it: no program it
// starts meanwhile gets them. The listener ends without taking another
// datagram: what is sent after the hand-over waits in the socket for the next
// program, rather than in the old process's queue, where it would be lost.
TEST_F(DaemonSockets, HandedOverTheSocketsStayOpenForTheNextProgram) {
    useUdpThread = 1;
    setPort("7873");
    ASSERT_EQ(initSock(0), 0);
    const int udp = dok::daemonUdpFd();
    const int tcp = chanSock_(dokTcpSock);
    dok::UniqueFd sender(socket(AF_INET, SOCK_DGRAM, 0));
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(7873);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listener waits for datagrams.
    ASSERT_EQ(sendto(sender.get(), "first", 5, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to), 5);
    ASSERT_TRUE(dok::test::waitFor([] { return hasMessageInQueue() != 0; }));
    udpClientMsg* first = udpDequeueClientMsg();
    ASSERT_NE(first, nullptr);
    dok::freeUdpClientMsg(first);
    ASSERT_TRUE(dok::test::waitFor(listenerWaits));

    std::string text;
    std::vector<int> kept = dok::handOverSockets(&text);
    EXPECT_EQ(text, "QAL_DOK_SOCKETS=" + std::to_string(udp) + " " + std::to_string(tcp));
    EXPECT_EQ(kept, (std::vector<int>{udp, tcp}));
    EXPECT_EQ(fcntl(udp, F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(fcntl(tcp, F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(portOf(udp, SOCK_DGRAM, false), 7873) << "the listener closed the socket it handed over";
    // The listener is gone: nothing reads the socket until the next program.
    const bool listenerGone = dok::test::threadNamed("udpThread") < 0;
    EXPECT_TRUE(listenerGone) << "the listener still waits to read the socket";
    ASSERT_EQ(sendto(sender.get(), "after", 5, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to), 5);
    // It waits in the socket, or the listener took it.
    ASSERT_TRUE(dok::test::waitFor([udp] {
        struct pollfd waiting = {udp, POLLIN, 0};
        return poll(&waiting, 1, 0) == 1 || hasMessageInQueue() != 0;
    }));
    EXPECT_EQ(hasMessageInQueue(), 0) << "the old listener took the datagram";
    if (listenerGone) {
        char got[16] = "";
        EXPECT_EQ(recv(udp, got, sizeof got, MSG_DONTWAIT), 5);
        EXPECT_EQ(std::string(got), "after");
    }
    dok::keepAcrossExec(kept);
    EXPECT_EQ(fcntl(udp, F_GETFD), 0);
    EXPECT_EQ(fcntl(tcp, F_GETFD), 0);
}

// The receive buffer the socket reports (twice what was asked).
long rcvBufOf(int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 ? size : -1;
}

// The bytes the kernel holds for the datagrams waiting in the socket.
long waitingBytes(int fd) {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    return getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) == 0 ? (long)info[SK_MEMINFO_RMEM_ALLOC] : -1;
}

// Sends count datagrams of 1,000 bytes to the port (host order) on the loopback
// address; whether each was sent.
bool sendThousands(int port, int count) {
    dok::UniqueFd sender(socket(AF_INET, SOCK_DGRAM, 0));
    const struct sockaddr_storage to = daemontest::ipv4Address("127.0.0.1", port);
    const std::string bytes(1000, 'x');
    for (int i = 0; i < count; i++)
        if (sendto(sender.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const struct sockaddr*>(&to),
                   sizeof(struct sockaddr_in)) != (ssize_t)bytes.size())
            return false;
    return true;
}

// Nobody reads the daemon's socket from the moment a restart stops its
// listener until the new daemon starts its own: serving what was taken,
// executing the program, the new daemon's start. A flood fills the buffer
// the cluster's size gives in a fraction of that, and the kernel drops
// whatever comes after, a member's request among the flood's. The buffer is
// raised as the listener stops, and given back when the restart cannot go on.
TEST_F(DaemonSockets, ARestartRaisesTheReceiveBufferAsItLeavesTheSocketUnread) {
    if (const std::string why = whyNoForcedBuffer(); !why.empty())
        GTEST_SKIP() << why;
    setPort("7874");
    for (int udpThread : {1, 0}) {
        SCOPED_TRACE(udpThread ? "through the listener" : "directly");
        chanCloseAll_();
        dok::resetUdpListener();
        dok::resetDaemonSockets();
        useUdpThread = udpThread;
        ASSERT_EQ(initSock(0), 0);
        const int udp = dok::daemonUdpFd();
        dok::setText(&dokParams[DP_QAL_DOK_RCVBUF].value, "100000");
        ASSERT_EQ(dok::sizeDaemonRcvBuf(10), 200000);
        dok::setText(&dokParams[DP_QAL_DOK_RCVBUF].value, nullptr);

        std::string text;
        std::vector<int> kept = dok::handOverSockets(&text);
        ASSERT_GE(rcvBufOf(udp), 2 * dok::kRcvBufDefaultMax) << "the buffer was left as the cluster sized it";
        EXPECT_EQ(dok::test::threadNamed("udpThread"), -1) << "the listener still reads the socket";
        // 300 datagrams wait, more than the cluster's size holds: none is
        // dropped.
        ASSERT_TRUE(sendThousands(7874, 300));
        ASSERT_TRUE(dok::test::waitFor([udp] { return waitingBytes(udp) >= 300 * 1000; }))
            << waitingBytes(udp) << " bytes wait in the socket";
        long taken = 0;
        for (char got[1500]; recv(udp, got, sizeof got, MSG_DONTWAIT) > 0;)
            taken++;
        EXPECT_EQ(taken, 300);

        // The restart did not go on: the size the cluster gave, and the
        // listener reading again.
        EXPECT_EQ(dok::readUdpSocketAgain(), 0);
        EXPECT_EQ(rcvBufOf(udp), 200000);
        if (udpThread) {
            EXPECT_TRUE(dok::test::waitFor(listenerWaits));
        }
    }
}

// The new daemon gives the socket it took over the buffer a socket of its own
// would have, the setting's or the default's, once it has read what waited
// there: made smaller before, the buffer would let the kernel drop what comes
// while the rest is read. Read by the main loop's pump (the new daemon's
// reads come when the test says) or by the listener.
TEST_F(DaemonSockets, AHandedSocketGetsTheBufferTheDaemonWantsOnceWhatWaitedIsRead) {
    if (const std::string why = whyNoForcedBuffer(); !why.empty())
        GTEST_SKIP() << why;
    setPort("7875");
    dok::UniqueFd probe(socket(AF_INET, SOCK_DGRAM, 0));
    const long fresh = rcvBufOf(probe.get());
    struct Case {
        int udpThread;
        const char* setting;
        long wanted;  // as reported
    } cases[] = {{0, "100000", 200000}, {0, nullptr, std::max(fresh, 2 * 10 * dok::kRcvBufPerHost)},
                 {1, "100000", 200000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.udpThread ? "through the listener, " : "by the pump, ") +
                     (c.setting != nullptr ? c.setting : "unset"));
        chanCloseAll_();
        dok::resetUdpListener();
        dok::resetDaemonSockets();
        useUdpThread = c.udpThread;
        // The socket as the process before left it: its buffer raised, 300
        // datagrams of 1,000 bytes waiting, more than the size wanted holds.
        const int udp = boundSocket(SOCK_DGRAM, 7875, false);
        const int tcp = boundSocket(SOCK_STREAM, 7875, true);
        ASSERT_GE(udp, 0);
        ASSERT_GE(tcp, 0);
        const int raised = (int)dok::kRcvBufDefaultMax;
        ASSERT_EQ(setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &raised, sizeof raised), 0) << strerror(errno);
        ASSERT_TRUE(sendThousands(7875, 300));
        ASSERT_TRUE(dok::test::waitFor([udp] { return waitingBytes(udp) >= 300 * 1000; }));
        setenv(dok::kHandedSocketsVariable, (std::to_string(udp) + " " + std::to_string(tcp)).c_str(), 1);
        dok::takeHandedSockets();
        const long receivedBefore = dok::udpListenerReceived();
        ASSERT_EQ(initSock(0), 0);
        ASSERT_EQ(dok::daemonUdpFd(), udp);
        dok::setText(&dokParams[DP_QAL_DOK_RCVBUF].value, c.setting);
        dok::sizeDaemonRcvBuf(10);
        if (!c.udpThread) {
            ASSERT_GE(rcvBufOf(udp), 2 * dok::kRcvBufDefaultMax) << "made smaller with 300 datagrams waiting";
            ASSERT_TRUE(dok::test::waitFor([udp] {
                dok::pumpUdpSocket(udp);
                return waitingBytes(udp) == 0;
            }));
        }
        EXPECT_TRUE(dok::test::waitFor([&] { return dok::udpListenerReceived() - receivedBefore == 300; }))
            << dok::udpListenerReceived() - receivedBefore << " of 300 read";
        EXPECT_TRUE(dok::test::waitFor([&] { return rcvBufOf(udp) == c.wanted; }))
            << "the buffer stays " << rcvBufOf(udp) << ", not " << c.wanted;
        dok::setText(&dokParams[DP_QAL_DOK_RCVBUF].value, nullptr);
    }
}

// A socket handed over is taken over only when it is one the daemon would
// bind itself: on the wildcard address, on no one device, connected to no
// peer, without SO_REUSEPORT (its maker could bind a second socket on the
// port and take its datagrams) and, for UDP, without SO_REUSEADDR (anyone
// could), of the kind of its slot. Any other is let go of and the port bound
// afresh, where datagrams and connections from another host reach the
// daemon, and no second socket can bind beside it.
TEST_F(DaemonSockets, AHandedSocketTheDaemonWouldNotBindItselfIsNotTakenOver) {
    // The device case needs a link of its own, made by the ip program: run
    // by a user it has no capability, not even in the namespace the user's
    // test made.
    if (geteuid() != 0)
        GTEST_SKIP() << "making a link (ip link add) needs root";
    constexpr int kPort = 7874;
    const std::string here = "198.18.0.1", other = "198.18.0.2", peer = "198.18.0.3";
    for (const std::string& a : {here, other, peer})
        ASSERT_TRUE(dok::test::addLoopbackAddress(a)) << a << ": " << strerror(errno);
    const dok::test::LinksDeletedAtEnd links{"hand0"};
    const bool haveLink = dok::test::runNetworkProgram("ip", {"link", "add", "hand0", "type", "veth", "peer", "name",
                                                              "hand0p"}) &&
                          dok::test::runNetworkProgram("ip", {"link", "set", "hand0", "up"});
    ASSERT_TRUE(haveLink);
    enum Slot { kUdp, kTcp, kSwapped };
    struct Case {
        const char* what;
        Slot slot;
        std::function<int()> make;  // the handed socket (the swapped case's UDP slot)
        const char* why;
        int secondOption;  // a socket option with which no second socket may bind the port; 0: none
    } cases[] = {
        {"UDP on the loopback address", kUdp, [&] { return handSocket(SOCK_DGRAM, "127.0.0.1", kPort); },
         "bound to one address only", 0},
        {"UDP on one of the host's addresses", kUdp, [&] { return handSocket(SOCK_DGRAM, peer, kPort); },
         "bound to one address only", 0},
        {"UDP on one device", kUdp,
         [&] { return handSocket(SOCK_DGRAM, "0.0.0.0", kPort, 0, nullptr, "hand0"); }, "bound to one device only", 0},
        {"UDP connected to one peer", kUdp,
         [&] { return handSocket(SOCK_DGRAM, "0.0.0.0", kPort, 0, peer.c_str()); }, "connected to one peer", 0},
        {"UDP with SO_REUSEPORT", kUdp, [&] { return handSocket(SOCK_DGRAM, "0.0.0.0", kPort, SO_REUSEPORT); },
         "open to another socket on the port (SO_REUSEPORT)", SO_REUSEPORT},
        {"UDP with SO_REUSEADDR", kUdp, [&] { return handSocket(SOCK_DGRAM, "0.0.0.0", kPort, SO_REUSEADDR); },
         "open to another socket on the port (SO_REUSEADDR)", SO_REUSEADDR},
        {"UDP-Lite", kUdp, [&] { return handSocket(SOCK_DGRAM, "0.0.0.0", kPort, 0, nullptr, nullptr, IPPROTO_UDPLITE); },
         "not a UDP socket", 0},
        {"TCP listening on the loopback address", kTcp,
         [&] { return handSocket(SOCK_STREAM, "127.0.0.1", kPort); }, "bound to one address only", 0},
        {"TCP listening with SO_REUSEPORT", kTcp,
         [&] { return handSocket(SOCK_STREAM, "0.0.0.0", kPort, SO_REUSEPORT); },
         "open to another socket on the port (SO_REUSEPORT)", SO_REUSEPORT},
        {"the TCP and the UDP socket swapped", kSwapped, [&] { return handSocket(SOCK_STREAM, "0.0.0.0", kPort); },
         "not a UDP socket", 0},
    };
    setPort(std::to_string(kPort).c_str());
    for (int udpThread : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (udpThread ? ", through the listener" : ", directly"));
            chanCloseAll_();
            dok::resetUdpListener();
            useUdpThread = udpThread;
            const int handed = c.make();
            ASSERT_GE(handed, 0) << strerror(errno);
            // Known by its inode: a socket bound afresh may get its number.
            const ino_t handedSocket = inodeOf(handed);
            // The swapped case hands the daemon's own UDP socket in the TCP slot.
            const int swappedUdp = c.slot == kSwapped ? handSocket(SOCK_DGRAM, "0.0.0.0", kPort) : -1;
            const int udpSlot = c.slot == kTcp ? -1 : handed;
            const int tcpSlot = c.slot == kUdp ? -1 : c.slot == kTcp ? handed : swappedUdp;
            setenv(dok::kHandedSocketsVariable, (std::to_string(udpSlot) + " " + std::to_string(tcpSlot)).c_str(), 1);
            dok::takeHandedSockets();
            dok::test::LogCapture log;
            ASSERT_EQ(initSock(0), 0) << log.text();
            EXPECT_TRUE(log.contains("descriptor <" + std::to_string(handed) +
                                     "> the restart handed over is not the daemon's socket on port <" +
                                     std::to_string(kPort) + "> (" + c.why))
                << log.text();
            if (c.slot == kSwapped) {
                EXPECT_TRUE(log.contains("The TCP descriptor <" + std::to_string(swappedUdp) +
                                         "> the restart handed over is not the daemon's socket on port <" +
                                         std::to_string(kPort) + "> (not a TCP socket)"))
                    << log.text();
            }
            EXPECT_NE(inodeOf(dok::daemonUdpFd()), handedSocket) << "taken over";
            EXPECT_NE(inodeOf(chanSock_(dokTcpSock)), handedSocket) << "taken over";
            EXPECT_EQ(portOf(dok::daemonUdpFd(), SOCK_DGRAM, false), kPort);
            EXPECT_EQ(portOf(chanSock_(dokTcpSock), SOCK_STREAM, true), kPort);
            EXPECT_TRUE(hearsFrom(other, here, kPort)) << "a datagram from another host did not reach the daemon";
            EXPECT_TRUE(acceptsFrom(other, here, kPort)) << "a connection from another host did not reach the daemon";
            if (c.secondOption != 0) {
                dok::UniqueFd second(handSocket(c.slot == kTcp ? SOCK_STREAM : SOCK_DGRAM, here, kPort, c.secondOption));
                EXPECT_FALSE(second) << "a second socket bound the port beside the daemon's";
            }
        }
    }
}

// A standard descriptor (0, 1 or 2) handed over and not taken over is
// pointed at /dev/null: closed, it would be where the daemon's next socket
// lands, and its standard output or error would then be that socket. Each in
// a child of its own, whose standard descriptors it may change.
TEST_F(DaemonSockets, ARefusedStandardDescriptorIsPointedAtDevNull) {
    struct stat null = {};
    ASSERT_EQ(stat("/dev/null", &null), 0);
    setPort("7875");
    for (int fd : {0, 1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(fd));
        EXPECT_EXIT(
            {
                const int report = dup(2);
                const int handed = handSocket(SOCK_DGRAM, "127.0.0.1", 7875);
                if (report < 0 || handed < 0 || dup2(handed, fd) != fd)
                    _exit(3);
                close(handed);
                setenv(dok::kHandedSocketsVariable, (std::to_string(fd) + " -1").c_str(), 1);
                dok::takeHandedSockets();
                useUdpThread = 0;
                const int rc = initSock(0);
                struct stat now = {};
                const bool isNull = fstat(fd, &now) == 0 && S_ISCHR(now.st_mode) && now.st_rdev == null.st_rdev;
                dprintf(report, "initSock %d; descriptor %s; the daemon's UDP socket %s\n", rc,
                        isNull ? "on /dev/null" : "not on /dev/null",
                        dok::daemonUdpFd() > 2 ? "above 2" : "on a standard descriptor");
                _exit(0);
            },
            testing::ExitedWithCode(0),
            "initSock 0; descriptor on /dev/null; the daemon's UDP socket above 2");
    }
}
}  // namespace
