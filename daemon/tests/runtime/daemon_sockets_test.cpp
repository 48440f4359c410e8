// The daemon's port and sockets, in a network namespace of the test's own:
// the port check, both sockets on the configured, debug or virtual host's
// port, the unknown service, and a port another process holds, tried three
// times five seconds apart through the start-up sleep.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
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
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/scoped_hook.h"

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

// The sockets go to the next program open and without close-on-exec, named
// in the text; the listener lets go of its socket and closes nothing, even
// when a datagram wakes it.
TEST_F(DaemonSockets, HandedOverTheSocketsStayOpenForTheNextProgram) {
    useUdpThread = 1;
    setPort("7873");
    ASSERT_EQ(initSock(0), 0);
    const int udp = dok::daemonUdpFd();
    const int tcp = chanSock_(dokTcpSock);
    std::string text;
    std::vector<int> kept = dok::handOverSockets(&text);
    EXPECT_EQ(text, "QAL_DOK_SOCKETS=" + std::to_string(udp) + " " + std::to_string(tcp));
    EXPECT_EQ(kept, (std::vector<int>{udp, tcp}));
    EXPECT_EQ(fcntl(udp, F_GETFD), 0);
    EXPECT_EQ(fcntl(tcp, F_GETFD), 0);
    // The listener takes the datagram and ends.
    dok::UniqueFd sender(socket(AF_INET, SOCK_DGRAM, 0));
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(7873);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(sender.get(), "x", 1, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to), 1);
    dok::resetUdpListener();
    EXPECT_EQ(portOf(udp, SOCK_DGRAM, false), 7873);
    close(udp);
}

}  // namespace
