// Tests of socket creation: privileged port counts, the port policy, port
// ranges, TCP connections by name, descriptors and message buffers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/errors.h"
#include "base/params.h"
#include "tests/support/params.h"
#include "comm/channel/socket.h"
#include "tests/support/log_capture.h"
#include "comm/tests/net_test_util.h"
#include "conf/ports.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts the entries of /proc/self/fd, among them "." and ".." and the descriptor opendir itself
// holds, so a result means something only against another call's. It is 0 when the directory
// cannot be opened.
int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr)
        closedir(d);
    return n;
}

// Sets QAL_AUTH for the length of a scope (it is unset otherwise).
class AuthSetting {
public:
    // The destructor clears the setting and does not bring back an earlier value.
    // restartPrivilegedCount makes one of these too, so calling it while another is alive would
    // end that other's setting early.
    explicit AuthSetting(const char* value) { dok::test::setParam(GP_QAL_AUTH, value); }
    ~AuthSetting() { dok::test::setParam(GP_QAL_AUTH, nullptr); }
};

// The privileged count, the option word and the port policy belong to the process and outlive a
// test. A test that expects exact ports therefore calls restartPrivilegedCount first, and TearDown
// puts back the other two.
class Sockets : public KeepsDescriptors {
protected:
    void SetUp() override {
        // The skip leaves SetUp here, but gtest still runs TearDown, which must cope with a test
        // that opened nothing.
        if (geteuid() != 0)
            GTEST_SKIP() << "privileged ports need root";
        // The tests bind fixed ports such as 7000 and expect exact numbers such as 1023, so a port
        // held by another program would make them fail.
        ISOLATE_NETWORK();
    }
    void TearDown() override {
        KeepsDescriptors::TearDown();
        setQALChanSockOpt_(0);
        dok::resetPortPolicy();
    }
    // A non-privileged call starts the privileged count again at 1023.
    void restartPrivilegedCount() {
        // The socket itself is of no use and is closed at once; what counts is that a call made
        // with QAL_AUTH set resets the count.
        AuthSetting auth("eauth");
        close(CreateSock_(AF_INET, SOCK_DGRAM));
    }
};

// Each call takes the next lower port, and a port that cannot be bound is passed over without
// failing the call.
TEST_F(Sockets, PrivilegedPortsCountDownAndSkipBusyOnes) {
    restartPrivilegedCount();
    std::vector<int> ports;
    for (int i = 0; i < 4; i++) {
        int s = keep(CreateSock_(AF_INET, SOCK_STREAM));
        // Even the first socket must lie above descriptors 0 to 2.
        ASSERT_GE(s, 3);
        ports.push_back(localPort(s));
        EXPECT_EQ(fcntl(s, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    EXPECT_EQ(ports, (std::vector<int>{1023, 1022, 1021, 1020}));

    // Ports 1023 to 1020 must be free again before the count restarts, or they would be skipped as
    // busy.
    closeKept();
    restartPrivilegedCount();
    keep(boundSocket(AF_INET, SOCK_STREAM, 1022, false));
    ports.clear();
    for (int i = 0; i < 3; i++)
        ports.push_back(localPort(keep(CreateSock_(AF_INET, SOCK_STREAM))));
    // 1022 is held by the socket bound above, so the count goes from 1023 straight to 1021.
    EXPECT_EQ(ports, (std::vector<int>{1023, 1021, 1020}));

    // IPv6 sockets come from the same count; without IPv6 support they are
    // made IPv4.
    int s6 = keep(CreateSock_(AF_INET6, SOCK_STREAM));
    // The IPv4 sockets ended at 1020, so the shared count gives 1019 next.
    EXPECT_EQ(localPort(s6), 1019);
}

// Each socket in the loop is closed before the next is made, so the falling numbers come from the
// count and not from ports being busy. The loop covers 1023 to 513, and 512 is the last port
// before the wrap.
TEST_F(Sockets, AfterPort512TheCountStartsAgainAt1023) {
    restartPrivilegedCount();
    for (int port = 1023; port > 512; port--) {
        int s = CreateSock_(AF_INET, SOCK_DGRAM);
        ASSERT_EQ(localPort(s), port);
        close(s);
    }
    EXPECT_EQ(localPort(keep(CreateSock_(AF_INET, SOCK_DGRAM))), 512);
    // 1023 was closed in the loop, so it is free when the count comes round to it.
    EXPECT_EQ(localPort(keep(CreateSock_(AF_INET, SOCK_DGRAM))), 1023);
}

TEST_F(Sockets, AuthenticationSettingAndOptionWord) {
    {
        AuthSetting auth("eauth");
        int s = keep(CreateSock_(AF_INET, SOCK_STREAM));
        EXPECT_GE(localPort(s), 1024) << "QAL_AUTH set: the system chooses";
        // The setter returns the word it replaces: 0 here, and both bits at the next call.
        EXPECT_EQ(setQALChanSockOpt_(CHAN_SOCKOPT_CHANNEL | CHAN_SOCKOPT_PPORT), 0);
        s = keep(CreateSock_(AF_INET, SOCK_STREAM));
        // The call before this one was non-privileged and so reset the count, which is why the
        // port is 1023 exactly.
        EXPECT_EQ(localPort(s), 1023) << "the option word asks for a privileged port";
        EXPECT_EQ(setQALChanSockOpt_(CHAN_SOCKOPT_CHANNEL), CHAN_SOCKOPT_CHANNEL | CHAN_SOCKOPT_PPORT);
        s = keep(CreateSock_(AF_INET, SOCK_STREAM));
        EXPECT_GE(localPort(s), 1024) << "bit 1 alone changes nothing";
    }
    // A non-root user gets system-chosen ports and a fresh count afterwards.
    closeKept();
    restartPrivilegedCount();
    keep(CreateSock_(AF_INET, SOCK_STREAM));  // 1023
    // Only the effective user changes, so the process can become root again. The ports are checked
    // after that, since an assertion failing in between would leave the later tests without root.
    ASSERT_EQ(seteuid(65534), 0);
    int a = CreateSock_(AF_INET, SOCK_STREAM);
    int b = CreateSock_(AF_INET, SOCK_STREAM);
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_GE(localPort(keep(a)), 1024);
    EXPECT_GE(localPort(keep(b)), 1024);
    closeKept();
    // 1023 was freed just above. Had the count gone on from the earlier socket, this port would be
    // 1022.
    EXPECT_EQ(localPort(keep(CreateSock_(AF_INET, SOCK_STREAM))), 1023);
}

TEST_F(Sockets, AllPrivilegedPortsBusy) {
    if (!raiseFdLimit(2048))
        GTEST_SKIP() << "needs a hard descriptor limit of at least 2048";
    // The fillers are datagram sockets like the one under test: TCP and UDP ports are separate, so
    // stream sockets would block nothing. All 512 stay open together, hence the descriptor limit.
    for (int port = 512; port <= 1023; port++)
        ASSERT_GE(keep(boundSocket(AF_INET, SOCK_DGRAM, port)), 0) << port;
    // Taken after the fillers are open, so a difference later can come only from the failing call.
    int before = openDescriptors();
    kxerrno = 0;
    // A value the call is not expected to return, so the -1 below shows that the lambda ran.
    int s = -2;
    std::string log = dok::test::captureLog([&] { s = CreateSock_(AF_INET, SOCK_DGRAM); }, LC_COMM);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(kxerrno, KXE_SOCKET_FAILED);
    EXPECT_EQ(openDescriptors(), before) << "the socket was closed";
    EXPECT_NE(log.find("CreateSock_: went through all , "), std::string::npos) << log;
    // Without the debug class the failure is silent.
    EXPECT_EQ(dok::test::captureLog([&] { CreateSock_(AF_INET, SOCK_DGRAM); }), "");
}

// Both creators refuse a family they do not handle. kxerrno is cleared before each call so that
// the value seen comes from that call, and the equal counts show no descriptor was left behind.
TEST_F(Sockets, BadFamilyCreatesNothing) {
    int before = openDescriptors();
    kxerrno = 0;
    EXPECT_EQ(CreateSock_(0, SOCK_STREAM), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    kxerrno = 0;
    EXPECT_EQ(CreateSockEauth_(AF_UNIX, SOCK_STREAM), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Sockets, EauthSocketsKeepTheirOwnCountAndFollowThePortPolicy) {
    restartPrivilegedCount();
    keep(CreateSock_(AF_INET, SOCK_STREAM));  // 1023
    keep(CreateSock_(AF_INET, SOCK_STREAM));  // 1022
    // Sets the policy directly: 0 lets CreateSockEauth_ use privileged ports, 1 leaves the choice
    // to the system.
    nonPriPortsCache = 0;
    int s = keep(CreateSockEauth_(AF_INET, SOCK_STREAM));
    EXPECT_EQ(localPort(s), 1021) << "1023 and 1022 are taken, its count is its own";
    // CreateSock_ would come to 1021 next, but the eauth socket holds it, so the port is 1020.
    EXPECT_EQ(localPort(keep(CreateSock_(AF_INET, SOCK_STREAM))), 1020);

    nonPriPortsCache = 1;
    EXPECT_GE(localPort(keep(CreateSockEauth_(AF_INET, SOCK_STREAM))), 1024);
    nonPriPortsCache = 0;
    {
        AuthSetting auth("eauth");
        setQALChanSockOpt_(CHAN_SOCKOPT_PPORT);
        // The policy is 0 again, yet QAL_AUTH alone leads to a system-chosen port, and the
        // privileged-port bit does not undo that.
        EXPECT_GE(localPort(keep(CreateSockEauth_(AF_INET, SOCK_STREAM))), 1024)
            << "the option word is not consulted";
    }
}

// The search goes upwards from the low end: 7000 is held, so 7001 is taken and 7002 is not needed.
TEST_F(Sockets, PortRangeTakesTheFirstFreePort) {
    int busy = keep(boundSocket(AF_INET, SOCK_STREAM, 7000));
    ASSERT_GE(busy, 0);
    int s = keep(createSock2PortRange(AF_INET, 7000, 7002));
    EXPECT_EQ(localPort(s), 7001);
    int ac = 0;
    socklen_t len = sizeof ac;
    // SO_ACCEPTCONN reads 1 only on a listening socket, so this tells a listener from one that is
    // merely bound.
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &ac, &len), 0);
    EXPECT_EQ(ac, 1) << "listening";

    // High below low, or both 0: the system chooses.
    s = keep(createSock2PortRange(0, 7000, 6000));
    EXPECT_GT(localPort(s), 0);
    // The range was turned round, 7000 to 6000, so its first number must not be used as a starting
    // point; family 0 is accepted here.
    EXPECT_NE(localPort(s), 7000);
    s = keep(createSock2PortRange(AF_INET, 0, 0));
    EXPECT_GT(localPort(s), 0);

    keep(boundSocket(AF_INET, SOCK_STREAM, 65534));
    keep(boundSocket(AF_INET, SOCK_STREAM, 65535));
    // The range ends at the highest port there is, so the search must stop after 65535 and not
    // wrap to 0. The log line names the range and the parameter that changes it.
    std::string log = dok::test::captureLog([&] { EXPECT_EQ(createSock2PortRange(AF_INET, 65534, 65535), -1); });
    EXPECT_NE(log.find("createSock2PortRange: All ports in the range <65534-65535> are in use. Set a different "
                       "port range with QAL_QUIB_PORT_RANGE in qal.conf."),
              std::string::npos)
        << log;

    kxerrno = 0;
    EXPECT_EQ(createSock2PortRange(AF_UNIX, 1, 2), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
}

// The result tells failures apart: -1 for bad arguments, -2 when the address could not be bound.
// With the listen flag 0 the socket is created but gets no port.
TEST_F(Sockets, TcpCreateResults) {
    int s = keep(TcpCreate_(AF_INET, 1, 0));
    ASSERT_GE(s, 0);
    int port = localPort(s);
    EXPECT_GT(port, 0);
    kxerrno = 0;
    EXPECT_EQ(TcpCreate_(AF_INET, 1, port), -2) << "the one address failed in bind";
    EXPECT_EQ(kxerrno, KXE_SOCKET_FAILED);

    s = keep(TcpCreate_(AF_INET, 0, 0));
    ASSERT_GE(s, 0);
    EXPECT_EQ(localPort(s), 0) << "not bound";

    // Family 0 is refused here, although createSock2PortRange takes it.
    struct Bad {
        int family, listenFlag;
    } bad[] = {{0, 0}, {AF_UNIX, 1}, {AF_UNIX, 0}, {99, 1}};
    for (const Bad& b : bad) {
        kxerrno = 0;
        EXPECT_EQ(TcpCreate_(b.family, b.listenFlag, 0), -1);
        EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    }
}

TEST_F(Sockets, ServerSocketRecord) {
    svrsock* rec = svrsockCreate_(0, 0, nullptr, 42);
    ASSERT_NE(rec, nullptr);
    // A backlog of 0 was passed and became 1024; the 5 given further down is kept as it is.
    EXPECT_EQ(rec->backlog, 1024);
    EXPECT_EQ(rec->options, 42);
    // Port 0 was asked for, so the record must hold the port the system chose; otherwise the
    // connect below would have no target.
    EXPECT_EQ(rec->port, localPort(rec->sockfd));
    EXPECT_GT(rec->port, 0);

    int c = keep(socket(AF_INET, SOCK_STREAM, 0));
    struct sockaddr_storage to = loopback4(rec->port);
    ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in)), 0);
    int a = keep(svrsockAccept_(rec, 0));
    EXPECT_GE(a, 0);

    char* text = svrsockToString_(rec);
    ASSERT_NE(text, nullptr);
    std::string t = text;
    free(text);
    // The text is host:port. The last colon is used, so a colon in the host part would not matter.
    // The caller frees the text.
    EXPECT_EQ(t.substr(t.rfind(':') + 1), std::to_string(rec->port));
    EXPECT_GT(t.rfind(':'), 0u) << "host name before the port";

    // The only connection has been accepted, so on a blocking socket the next accept would wait
    // for good; non-blocking, it fails at once.
    io_nonblock_(rec->sockfd);
    kxerrno = 0;
    EXPECT_EQ(svrsockAccept_(rec, 0), -1);
    EXPECT_EQ(kxerrno, KXE_ACCEPT_FAILED);
    svrsockDestroy_(rec);

    // On a given local address; the record keeps the port asked for.
    struct sockaddr_storage local = loopback4(0);
    rec = svrsockCreate_(0, 5, &local, 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->backlog, 5);
    EXPECT_EQ(rec->port, localPort(rec->sockfd));
    // The first record still listens on this address and port, so a second one cannot be bound,
    // and the result is null and not a half-made record.
    struct sockaddr_storage busy = loopback4(rec->port);
    kxerrno = 0;
    EXPECT_EQ(svrsockCreate_(0, 5, &busy, 0), nullptr);
    EXPECT_EQ(kxerrno, KXE_SOCKET_FAILED);
    svrsockDestroy_(rec);

    kxerrno = 0;
    EXPECT_EQ(svrsockAccept_(nullptr, 0), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    kxerrno = 0;
    EXPECT_EQ(svrsockToString_(nullptr), nullptr);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
}

// A successful connect returns a non-blocking descriptor, so callers must expect EAGAIN on it. The
// kernel completes the handshake by itself, which is why accept can come afterwards.
TEST_F(Sockets, ConnectByName) {
    int l = keep(boundSocket(AF_INET, SOCK_STREAM, 0));
    struct timeval tv = {2, 0};
    int s = keep(TcpConnect_("127.0.0.1", localPort(l), &tv));
    ASSERT_GE(s, 0);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, O_NONBLOCK) << "left non-blocking";
    int a = keep(accept(l, nullptr, nullptr));
    EXPECT_GE(a, 0);

    // A refused connection shows at the first read.
    s = keep(TcpConnect_("localhost", closedPort(), &tv));
    // The call returns a descriptor even though nothing listens, so a valid result does not yet
    // prove a connection.
    ASSERT_GE(s, 0);
    char c;
    EXPECT_EQ(read(s, &c, 1), -1);
    EXPECT_EQ(errno, ECONNREFUSED);

    kxerrno = 0;
    // The .invalid domain is reserved and never resolves, so this fails at the name lookup, before
    // any connection is tried.
    EXPECT_EQ(TcpConnect_("no-such-host.invalid", 80, &tv), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_HOST);
    EXPECT_EQ(TcpConnect_(nullptr, 80, &tv), -1);
}

TEST_F(Sockets, ConnectByNameTimesOutOnASilentPeer) {
    // A listener whose queue is full drops further connection attempts
    // unanswered.
    int l = keep(boundSocket(AF_INET, SOCK_STREAM, 0, false, true));
    ASSERT_EQ(listen(l, 0), 0);
    int fillers[2] = {-1, -1};
    bool full = fillAcceptQueue(l, fillers);
    // The fillers are handed over before the assertion, so they are not lost if it ends the test.
    keep(fillers[0]);
    keep(fillers[1]);
    ASSERT_TRUE(full);
    struct timeval tv = {0, 700000};
    kxerrno = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(TcpConnect_("127.0.0.1", localPort(l), &tv), -1);
    auto took = Clock::now() - t0;
    EXPECT_EQ(kxerrno, KXE_TIME_OUT);
    // The limit is 700 ms; 100 ms are allowed for differences in timing.
    EXPECT_GE(took, std::chrono::milliseconds(600));
    EXPECT_LT(took, std::chrono::seconds(60));  // long before the kernel gives up on its own
}

// Standard input and output are closed for a moment and restored from copies. Results are stored
// first and checked after the restore, so a failing check can still print.
TEST(Descriptors, NewSocketsStayOffTheStandardDescriptors) {
    int saved0 = dup(0), saved1 = dup(1);
    ASSERT_GE(saved0, 3);
    close(0);
    int s = Socket_(AF_INET, SOCK_DGRAM, 0);
    bool zeroClosed = fcntl(0, F_GETFD) == -1;
    dup2(saved0, 0);
    EXPECT_GE(s, 3);
    EXPECT_TRUE(zeroClosed);
    close(s);

    // Every standard descriptor passed through is closed again.
    close(0);
    close(1);
    // A new descriptor takes the lowest free number, which is 0 here. With 1 free as well, moving
    // it up can pass through 1 before it reaches 3 or more, and both must end up closed.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);  // 0
    int moved = get_nonstd_desc_(fd);
    bool bothClosed = fcntl(0, F_GETFD) == -1 && fcntl(1, F_GETFD) == -1;
    dup2(saved0, 0);
    dup2(saved1, 1);
    close(saved0);
    close(saved1);
    EXPECT_EQ(fd, 0);
    EXPECT_GE(moved, 3);
    EXPECT_TRUE(bothClosed);
    close(moved);
    // A number above 2 is returned as it is.
    EXPECT_EQ(get_nonstd_desc_(17), 17);

    // A moved descriptor keeps its close-on-exec flag, set or clear.
    for (int cloexec : {(int)SOCK_CLOEXEC, 0}) {
        saved0 = dup(0);
        close(0);
        fd = socket(AF_INET, SOCK_DGRAM | cloexec, 0);
        moved = get_nonstd_desc_(fd);
        dup2(saved0, 0);
        close(saved0);
        EXPECT_EQ(fd, 0);
        ASSERT_GE(moved, 3);
        EXPECT_EQ(fcntl(moved, F_GETFD) & FD_CLOEXEC, cloexec != 0 ? FD_CLOEXEC : 0) << cloexec;
        close(moved);
    }
}

// The two helpers differ: io_nonblock_ replaces the flags, so O_APPEND is lost, while io_block_
// clears O_NONBLOCK alone.
TEST(Descriptors, BlockingModeHelpers) {
    char path[] = "/tmp/dok_sock_flags.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file usable, and nothing stays behind in /tmp if a check
    // fails.
    unlink(path);
    ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
    EXPECT_EQ(io_nonblock_(fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND), O_NONBLOCK) << "exactly O_NONBLOCK";
    fcntl(fd, F_SETFL, O_APPEND | O_NONBLOCK);
    EXPECT_EQ(io_block_(fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND) << "other flags kept";
    close(fd);
    EXPECT_EQ(io_block_(fd), -1);
}

// The tests write on sv_[1] and read on sv_[0]. One that closes the writing end early sets sv_[1]
// to -1, so that TearDown does not close the number twice.
class MessageBuffer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0); }
    void TearDown() override {
        close(sv_[0]);
        if (sv_[1] >= 0)
            close(sv_[1]);
    }
    int sv_[2];
};

TEST_F(MessageBuffer, WholeMessageEmptyBodyAndShortBody) {
    ASSERT_TRUE(sendAll(sv_[1], message("hello body")));
    int len = 0;
    char* body = getMsgBuffer_(sv_[0], &len);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(len, 10);
    EXPECT_EQ(std::string(body, 10), "hello body");
    free(body);

    ASSERT_TRUE(sendAll(sv_[1], message("")));
    // A stale value that must be cleared. Null is returned for an empty body as well as for a
    // failure, and only kxerrno 0 tells the caller which it was.
    kxerrno = 7;
    EXPECT_EQ(getMsgBuffer_(sv_[0], &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(kxerrno, 0);

    // A body beyond what any message may be is refused before allocating.
    ASSERT_TRUE(sendAll(sv_[1], message("", 0x80000000u)));
    kxerrno = 0;
    // Only a header was sent, so nothing is left in the stream and the next message is read from
    // its start.
    EXPECT_EQ(getMsgBuffer_(sv_[0], &len), nullptr);
    EXPECT_EQ(kxerrno, KXE_MSG_FAILED);

    ASSERT_TRUE(sendAll(sv_[1], message("only part", 100)));
    close(sv_[1]);
    sv_[1] = -1;
    kxerrno = 0;
    EXPECT_EQ(getMsgBuffer_(sv_[0], &len), nullptr);
    EXPECT_EQ(kxerrno, KXE_MSG_FAILED);
    // The header promised 100 bytes and 9 came before the end of data. The length still shows the
    // promised 100, so it must not be used when the result is null.
    EXPECT_EQ(len, 100);

    kxerrno = 0;
    EXPECT_EQ(getMsgBuffer_(sv_[0], &len), nullptr) << "end of data before a header";
    // No header arrived, so there is no length to report and it becomes -1, unlike the 0 of an
    // empty body.
    EXPECT_EQ(len, -1);
    EXPECT_EQ(kxerrno, KXE_MSG_FAILED);
}

}  // namespace
