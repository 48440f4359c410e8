// Tests of fixed-length and time-limited I/O over pipes and sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/errors.h"
#include "base/params.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_rpc.h"
#include "comm/channel/channel_sock.h"
#include "comm/net/io.h"
#include "comm/tests/net_test_util.h"
#include "tests/support/config_file.h"
#include "tests/support/fresh_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds, so a wait of 299.9 ms counts as 299. The lower bounds in the
// tests therefore pass only when the full time has gone by.
long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

struct Fds {
    // -1 marks an end that is not open. closeAll skips it, so an end closed earlier by closeEnd is
    // not closed a second time under a number that may since have been reused.
    int fd[2] = {-1, -1};
    ~Fds() { closeAll(); }
    void closeAll() {
        for (int& f : fd) {
            if (f >= 0)
                close(f);
            f = -1;
        }
    }
    // Expects the end to be open still, because it closes without looking for -1. Tests use it to
    // make the other end see end of file or a lost peer.
    void closeEnd(int i) {
        close(fd[i]);
        fd[i] = -1;
    }
};

Fds streamPair(bool nonBlocking = false) {
    Fds p;
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and cannot stand in a
    // function that returns one.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0, p.fd), 0);
    return p;
}

// Writes the text in small pieces with pauses, from another thread.
std::thread tricklingWriter(int fd, std::string text, int pieceMs) {
    // The descriptor and text are captured by value, so the thread does not depend on the caller's
    // string. The caller must still join it before closing the descriptor or letting the thread
    // object go.
    return std::thread([fd, text, pieceMs] {
        // Each step sends up to three bytes after one pause. Twenty characters make seven pieces,
        // the last of two bytes, so with 5 ms pauses the text takes at least 35 ms.
        for (size_t i = 0; i < text.size(); i += 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pieceMs));
            size_t n = std::min<size_t>(3, text.size() - i);
            if (write(fd, text.data() + i, n) != (ssize_t)n)
                return;
        }
    });
}

class IoTest : public ::testing::Test {
protected:
    // With SIGPIPE ignored, a write to a closed peer returns an error that the test can check,
    // where the default action would end the whole test program.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(IoTest, BlockingReadCollectsPiecesAndReportsEndOfFile) {
    Fds p = streamPair();
    std::string text = "0123456789abcdefghij";
    std::thread w = tricklingWriter(p.fd[0], text, 5);
    char buf[21] = {};
    // The bytes come in seven separate writes, so one plain read could return as few as three.
    // Getting 20 shows that the function keeps reading until the length is filled.
    EXPECT_EQ(b_read_fix(p.fd[1], buf, 20), 20);
    w.join();
    EXPECT_EQ(std::string(buf, 20), text);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ASSERT_EQ(write(pipeFds[1], "0123456789", 10), 10);
    // The only write end must be closed before the read. While it stayed open, the reader would
    // wait for the missing ten bytes and never see end of file.
    close(pipeFds[1]);
    errno = 0;
    // Ten of the twenty bytes are there, yet the result is -1 and not 10: a short message counts
    // as a lost connection, and the caller is not told how much came.
    EXPECT_EQ(b_read_fix(pipeFds[0], buf, 20), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(pipeFds[0]);
}

TEST_F(IoTest, BlockingWrite) {
    EXPECT_EQ(b_write_fix(-1, "x", 0), 0);  // no system call at all
    kxerrno = 0;
    // With a length above zero the bad descriptor does matter, and the failure is reported through
    // kxerrno as well as the result.
    EXPECT_EQ(b_write_fix(-1, "abc", 3), -1);
    EXPECT_EQ(kxerrno, KXE_SOCKET_FAILED);
    Fds p = streamPair();
    EXPECT_EQ(b_write_fix(p.fd[0], "hello", 5), 5);
    char buf[5];
    EXPECT_EQ(b_read_fix(p.fd[1], buf, 5), 5);

    // What is not a socket is written all the same.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    EXPECT_EQ(b_write_fix(pipeFds[1], "piped", 5), 5);
    EXPECT_EQ(read(pipeFds[0], buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "piped");
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// Each writer on a stream whose peer has closed, with SIGPIPE at its default
// action, as a client program has it: the writer reports the failure and the
// process lives on to say so.
void writeToGonePeers() {
    // SetUp has the signal ignored. Restoring the default action here means that a SIGPIPE raised
    // by one of the writers would kill the process before "alive" is printed.
    signal(SIGPIPE, SIG_DFL);
    chanInit_();
    struct Case {
        const char* what;
        bool nonBlocking;
        // A plain function pointer is enough because the lambdas capture nothing; the descriptor
        // reaches them as the argument.
        int (*write)(int fd);
    } cases[] = {
        {"b_write_fix", false, [](int fd) { return b_write_fix(fd, "abc", 3); }},
        {"nb_write_fix2", true, [](int fd) { return nb_write_fix2(fd, "abc", 3, 1000); }},
        {"chanWrite_", false,
         [](int fd) {
             // -2 keeps a failure to open the channel apart from the -1 expected of the write
             // itself, so the printed text tells which step failed.
             int ch = chanOpenSock_(fd, CHAN_ADOPT_UNBUFFERED);
             return ch < 0 ? -2 : chanWrite_(ch, "abc", 3);
         }},
    };
    for (const Case& c : cases) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | (c.nonBlocking ? SOCK_NONBLOCK : 0), 0, sv);
        // The peer is closed before the writer runs, so the very first write already meets a
        // stream with no reader.
        close(sv[1]);
        fprintf(stderr, "%s=%d ", c.what, c.write(sv[0]));
    }
    // A pipe whose reader has gone (the resolver child's request pipe).
    int p[2];
    if (pipe(p) == 0) {
        close(p[0]);
        fprintf(stderr, "pipe=%d ", (int)dok::writeNoSigpipe(p[1], "abc", 3));
    }
    // Reached only if none of the four writes ended the process, which makes this word the real
    // proof that no signal was delivered.
    fprintf(stderr, "alive\n");
}

TEST_F(IoTest, WritersToAGonePeerFailWithoutSigpipe) {
    dok::test::inFreshProcess([&] { writeToGonePeers(); },
                              "b_write_fix=-1 nb_write_fix2=-1 chanWrite_=-1 pipe=-1 alive");
}

TEST_F(IoTest, NonBlockingReadWithinAndBeyondTheTimeOut) {
    Fds p = streamPair(true);
    std::thread w = tricklingWriter(p.fd[0], "abcdefghi", 20);
    char buf[9];
    // Nine bytes in three pieces 20 ms apart are complete after roughly 60 ms, far inside the 3000
    // ms allowed. The time limit of this function is in milliseconds.
    EXPECT_EQ(nb_read_fix2(p.fd[1], buf, 9, 3000), 9);
    w.join();
    EXPECT_EQ(std::string(buf, 9), "abcdefghi");

    auto t0 = Clock::now();
    errno = 0;
    // The writer is done but its end is still open, so there is neither data nor end of file. The
    // wait must run its full 300 ms and report ETIMEDOUT.
    EXPECT_EQ(nb_read_fix2(p.fd[1], buf, 4, 300), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(msSince(t0), 300);
    EXPECT_LT(msSince(t0), 60000);  // a bound on a hang only

    // Closing the other end turns the same call from a time-out into ECONNRESET, so callers can
    // tell a silent peer from one that has gone.
    p.closeEnd(0);
    errno = 0;
    EXPECT_EQ(nb_read_fix2(p.fd[1], buf, 4, 300), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(IoTest, NonBlockingWriteToAGonePeer) {
    Fds p = streamPair(true);
    // The peer is open and three bytes fit in the socket buffer, so the write finishes although
    // nobody reads them.
    EXPECT_EQ(nb_write_fix2(p.fd[0], "abc", 3, 500), 3);
    p.closeEnd(1);
    kxerrno = 0;
    EXPECT_EQ(nb_write_fix(p.fd[0], "abc", 3), -1);
    EXPECT_EQ(kxerrno, KXE_CONNECTION_LOST);
}

void ioTimeoutRun() {
    free(genParams_[GP_QAL_IO_TIMEOUT].value);
    // The value must come from the heap, since whoever replaces it releases the old text with
    // free, as the line above does.
    genParams_[GP_QAL_IO_TIMEOUT].value = strdup("1");
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv);
    char buf[4];
    auto t0 = Clock::now();
    // This variant takes no time limit of its own. Nothing is ever written to the pair, so the
    // call can end only by the configured time-out of "1" second, or 1000 ms.
    int rc = nb_read_fix(sv[1], buf, 4);
    // Saved at once, because the later calls for the clock and the output may change errno.
    int err = errno;
    long long ms = msSince(t0);
    fprintf(stderr, "timeout=%d rc=%d etimedout=%d waited=%d\n", getIoTimeout_(), rc, err == ETIMEDOUT,
            ms >= 1000 && ms < 4000);
}

void ioTimeoutDefault(const char* value) {
    free(genParams_[GP_QAL_IO_TIMEOUT].value);
    genParams_[GP_QAL_IO_TIMEOUT].value = value ? strdup(value) : nullptr;
    fprintf(stderr, "timeout=%d\n", getIoTimeout_());
}

TEST_F(IoTest, IoTimeOutFromTheParameter) {
    // Each value is tried in its own process, so neither the altered parameter nor a time-out
    // already decided carries over to the next.
    dok::test::inFreshProcess([&] { ioTimeoutRun(); }, "timeout=1000 rc=-1 etimedout=1 waited=1");
    // An unset value, "0" and "abc" fall back to 2000 ms, while a usable number counts as seconds:
    // "7" gives 7000.
    dok::test::inFreshProcess([&] { ioTimeoutDefault(nullptr); }, "timeout=2000");
    dok::test::inFreshProcess([&] { ioTimeoutDefault("0"); }, "timeout=2000");
    dok::test::inFreshProcess([&] { ioTimeoutDefault("abc"); }, "timeout=2000");
    dok::test::inFreshProcess([&] { ioTimeoutDefault("7"); }, "timeout=7000");
}

// A transfer before the configuration is read must not fix the default.
TEST_F(IoTest, IoTimeOutIsDecidedOnlyOnceTheConfigurationIsRead) {
    dok::test::inFreshProcess([&] {
        // Asked before any configuration is read, this gives the default of 2000. The next lines
        // show that the answer was not kept, because the 7 read afterwards takes effect.
        int before = getIoTimeout_();
        int rc = dok::test::readConfigurationWith("QAL_IO_TIMEOUT=7\n");
        int after = getIoTimeout_();
        free(genParams_[GP_QAL_IO_TIMEOUT].value);
        // Changing the parameter to 9 after the configuration has been read makes no difference.
        // The third printed figure stays 7000, so the value was fixed by the previous call.
        genParams_[GP_QAL_IO_TIMEOUT].value = strdup("9");
        fprintf(stderr, "rc=%d timeout=%d,%d,%d\n", rc, before, after, getIoTimeout_());
    }, "rc=0 timeout=2000,7000,7000");
}

TEST_F(IoTest, ReadWithTimeOut) {
    Fds p = streamPair();
    std::thread w = tricklingWriter(p.fd[0], "0123456", 20);
    char buf[7];
    // The limit here is in seconds, unlike nb_read_fix2, and the stream is an ordinary blocking
    // one.
    EXPECT_EQ(nb_read_timeout(p.fd[1], buf, 7, 5), 7);
    w.join();

    kxerrno = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(nb_read_timeout(p.fd[1], buf, 2, 1), -1);
    EXPECT_EQ(kxerrno, KXE_TIME_OUT);
    EXPECT_GE(msSince(t0), 1000);

    // The bound covers the whole receive, not each wait.
    std::thread slow = tricklingWriter(p.fd[0], "abcdefghijklmnopqrstuvwxyz", 300);
    t0 = Clock::now();
    // The pieces hold three bytes each, so the seventh byte comes with the third piece. That
    // leaves two bytes of it in the stream for the next read.
    EXPECT_EQ(nb_read_timeout(p.fd[1], buf, 7 /* complete after ~900 ms */, 5), 7);
    char rest[26];
    kxerrno = 0;
    // The last of these 19 bytes is due about 1800 ms later, but no gap is longer than 300 ms. A
    // limit restarted at each wait would never expire; one for the whole receive ends after 1
    // second.
    EXPECT_EQ(nb_read_timeout(p.fd[1], rest, 19, 1), -1);
    EXPECT_EQ(kxerrno, KXE_TIME_OUT);
    EXPECT_LT(msSince(t0), 30000);  // a bound on a hang only
    slow.join();

    p.closeEnd(0);
    char drain[64];
    // Removes what the timed-out read left behind, or the next call would find its two bytes there
    // and succeed. The loop ends because the writing end is already closed.
    while (read(p.fd[1], drain, sizeof drain) > 0) {
    }
    errno = 0;
    EXPECT_EQ(nb_read_timeout(p.fd[1], buf, 2, 1), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(IoTest, ReadinessWaitsAboveDescriptor1023) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 1600 && rl.rlim_max >= 1600) {
        // The soft limit may be raised without privilege up to the hard limit. 1600 leaves room
        // for descriptor 1500 used below.
        rl.rlim_cur = 1600;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Read again, since the result of setrlimit is not checked and the decision to skip must rest
    // on the limit really in force.
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 1600)
        GTEST_SKIP() << "the descriptor limit is below 1600 and cannot be raised";

    Fds p = streamPair();
    // A second number for the same socket, beyond the 1024 descriptors that an fd_set can hold.
    int high = dup2(p.fd[1], 1500);
    ASSERT_EQ(high, 1500);
    struct timeval tv = {0, 300000};
    auto t0 = Clock::now();
    EXPECT_EQ(rd_select_(high, &tv), 0);
    EXPECT_GE(msSince(t0), 300);
    ASSERT_EQ(write(p.fd[0], "x", 1), 1);
    EXPECT_EQ(rd_select_(high, &tv), 1);
    // No time limit is given, but the call returns at once: the byte written above has not been
    // read, so the descriptor stays readable.
    EXPECT_EQ(rd_select_(high, nullptr), 1);
    // Zero has opposite meanings in the two functions. rd_select_ returns 0 when the time runs
    // out, detectTimeout_ when the descriptor is ready.
    EXPECT_EQ(detectTimeout_(high, 0), 0);
    close(high);

    Fds q = streamPair();
    kxerrno = 0;
    EXPECT_EQ(detectTimeout_(q.fd[1], 1), -1);
    EXPECT_EQ(kxerrno, KXE_TIME_OUT);
    kxerrno = 0;
    EXPECT_EQ(detectTimeout_(-5, 1), -1);
    EXPECT_NE(kxerrno, 0);
}

struct Listener {
    int fd = -1;
    struct sockaddr_in addr {};
    explicit Listener(int backlog) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        // The port was left 0 in the bind, so the system chose a free one. Reading the address
        // back gives clients the real port to connect to.
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        EXPECT_EQ(listen(fd, backlog), 0);
    }
    ~Listener() { close(fd); }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

TEST_F(IoTest, ConnectWithTimeOut) {
    Listener l(5);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection in the listener's queue before anyone accepts it, which
    // lets one thread connect first and accept afterwards.
    EXPECT_EQ(b_connect_(s, l.sa(), sizeof l.addr, 2), 0);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);  // left blocking as it was
    struct sockaddr_in peer {};
    socklen_t plen = sizeof peer;
    int a = b_accept_(l.fd, reinterpret_cast<sockaddr*>(&peer), &plen);
    EXPECT_GE(a, 0);
    close(a);
    close(s);

    // A closed port refuses at once.
    struct sockaddr_in closed = l.addr;
    {
        // Its destructor closes the socket at the end of the block, leaving the address of a port
        // that was just free and has no listener.
        Listener tmp(1);
        closed = tmp.addr;
    }
    s = socket(AF_INET, SOCK_STREAM, 0);
    errno = 0;
    EXPECT_EQ(b_connect_(s, reinterpret_cast<sockaddr*>(&closed), sizeof closed, 2), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(s);
}

TEST_F(IoTest, ConnectToAPeerThatNeverAnswersTimesOut) {
    // A listener whose accept queue is full drops further connection requests.
    Listener l(0);
    int fillers[2] = {-1, -1};
    EXPECT_TRUE(fillAcceptQueue(l.fd, fillers));

    unsigned callerAlarm = 100;
    // A long alarm belonging to the caller, so that the test can see whether the connect disturbs
    // it.
    alarm(callerAlarm);
    sigset_t before;
    sigprocmask(SIG_BLOCK, nullptr, &before);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    auto t0 = Clock::now();
    errno = 0;
    int rc = b_connect_(s, l.sa(), sizeof l.addr, 1);
    int err = errno;
    long long ms = msSince(t0);
    // Cancels the alarm and returns the seconds it had left. This comes before the possible skip,
    // so no SIGALRM strikes a later test. A lost alarm would show as 0, below the 40 required.
    unsigned left = alarm(0);
    if (rc == 0)
        GTEST_SKIP() << "this network stack accepted the connection despite a full queue";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 60000);  // long before the kernel gives up on its own
    // The caller's alarm and mask are as they were.
    EXPECT_GE(left, callerAlarm - 60);
    sigset_t after;
    sigprocmask(SIG_BLOCK, nullptr, &after);
    for (int sig = 1; sig < 32; sig++)
        EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;
    close(s);
    for (int f : fillers)
        close(f);
}

TEST_F(IoTest, SignalMasks) {
    sigset_t set, old, now;
    // The signal passed is the one to leave open. SIGUSR2 and SIGCHLD become blocked, while those
    // that report a fault or ask the program to end stay deliverable.
    ASSERT_EQ(blockSigs_(SIGUSR1, &set, &old), 0);
    sigprocmask(SIG_BLOCK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGUSR1));
    EXPECT_TRUE(sigismember(&now, SIGUSR2));
    EXPECT_TRUE(sigismember(&now, SIGCHLD));
    for (int fatal : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV, SIGPIPE, SIGTERM})
        EXPECT_FALSE(sigismember(&now, fatal)) << fatal;
    EXPECT_EQ(unblocksig(SIGUSR2), 0);
    sigprocmask(SIG_BLOCK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGUSR2));
    // Puts back the mask from before blockSigs_, so that the accept check below starts from the
    // test's own mask.
    sigprocmask(SIG_SETMASK, &old, nullptr);

    // accept restores the caller's mask.
    Listener l(5);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, l.sa(), sizeof l.addr), 0);
    sigprocmask(SIG_BLOCK, nullptr, &old);
    int a = b_accept_(l.fd, nullptr, nullptr);
    EXPECT_GE(a, 0);
    sigprocmask(SIG_BLOCK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGUSR2), sigismember(&old, SIGUSR2));
    close(a);
    close(c);
}

}  // namespace
