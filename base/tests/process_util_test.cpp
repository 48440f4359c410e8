// Tests of the process helpers: exit-status texts, password reading, streams,
// displays, the environment of root programs, port ranges and binding.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdio_ext.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/process_util.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/wait.h"

namespace {

// The low seven bits of a wait status hold the signal and bits 8 to 15 the exit code. 0x008b is
// signal 11 with the 0x80 core flag, and its text is the same as without the flag; 0x137f has 0x7f
// for stopped and 0x13, signal 19. When the signal bits and the high byte are both set, the flag
// decides: 0x0185 gives "Core dump", 0x0105 the invalid text with the decimal value 261.
TEST(ExitStatus, TextsInOrder) {
    struct Case {
        int status;
        const char* text;
    } cases[] = {
        {0x0000, "Exited with code 0"},      {0x0100, "Exited with code 1"},
        {0xff00, "Exited with code 255"},    {0x000b, "Terminated by signal 11"},
        {0x008b, "Terminated by signal 11"}, {0x137f, "Stopped by signal 19"},
        {0x0185, "Core dump"},               {0x0105, "Invalid status 261"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(exitStatus2str(c.status), c.text) << std::hex << c.status;
}

// Statuses from the kernel instead of written-out words. The children leave by _exit so that they
// neither run the rest of the test program nor flush stdio buffers copied from the parent.
TEST(ExitStatus, RealChildren) {
    pid_t exited = fork();
    if (exited == 0)
        _exit(3);
    pid_t killed = fork();
    if (killed == 0) {
        pause();
        _exit(0);
    }
    // It does not matter whether the child has reached pause() yet, since SIGKILL cannot be caught
    // or blocked.
    kill(killed, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(exited, &status, 0), exited);
    EXPECT_STREQ(exitStatus2str(status), "Exited with code 3");
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    EXPECT_STREQ(exitStatus2str(status), "Terminated by signal 9");
}

// Standard input on a pseudo-terminal for the length of a test.
class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0) << strerror(errno);
        savedStdin_ = dup(STDIN_FILENO);
        ASSERT_GE(savedStdin_, 0);
        ASSERT_EQ(dup2(slave_, STDIN_FILENO), STDIN_FILENO);
        // The stdio object outlives the change of descriptor, so bytes buffered from the old input
        // and a remembered end of file must go, or the first read would not reach the terminal.
        __fpurge(stdin);
        clearerr(stdin);
    }
    void TearDown() override {
        // Purged before the old descriptor comes back, so that no typed text left in the buffer
        // reaches a later test.
        __fpurge(stdin);
        dup2(savedStdin_, STDIN_FILENO);
        clearerr(stdin);
        close(savedStdin_);
        close(slave_);
        close(master_);
    }
    // Asks through slave_, which is the same terminal as standard input, so it sees a change made
    // by readPassword in another thread.
    bool echoOn() {
        struct termios t;
        return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    // Collects what the terminal has sent so far, echo included. The zero timeout keeps it from
    // blocking when there is nothing to read.
    std::string drainMaster() {
        std::string out;
        char buf[256];
        struct pollfd p = {master_, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, n);
        }
        return out;
    }
    // Bytes written to the master arrive at the slave as if typed at a keyboard; the newline
    // completes the line for the reader.
    void type(const char* text) { ASSERT_EQ(write(master_, text, strlen(text)), (ssize_t)strlen(text)); }

    int master_ = -1;
    int slave_ = -1;
    int savedStdin_ = -1;
};

TEST_F(Terminal, PasswordIsReadWithoutEcho) {
    ASSERT_TRUE(echoOn());
    char pw[64];
    int rc = -2;
    // readPassword blocks until a line arrives, so it needs a thread of its own while this one
    // watches the echo flag and types.
    std::thread reader([&] { rc = readPassword(pw, sizeof pw); });
    // Type only once echo is off, as a user at the prompt would.
    EXPECT_TRUE(dok::test::waitFor([&] { return !echoOn(); }));
    type("  s3cret\n");
    // rc and pw belong to the reader until it has ended; only then may they be looked at.
    reader.join();
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(pw, "s3cret");
    EXPECT_TRUE(echoOn()) << "terminal settings put back";
    EXPECT_EQ(drainMaster().find("s3cret"), std::string::npos) << "password echoed";
}

// Four bytes hold three characters and the terminator, so the eight typed ones are refused and the
// result is an empty string. The '#' bytes from index 4 on show that nothing is written past the
// given size.
TEST_F(Terminal, PasswordTooLongForTheBufferIsRefused) {
    type("abcdefgh\n");
    char area[16];
    memset(area, '#', sizeof area);
    EXPECT_EQ(readPassword(area, 4), -1);
    EXPECT_EQ(area[0], '\0');
    for (size_t i = 4; i < sizeof area; i++)
        EXPECT_EQ(area[i], '#') << i;
    EXPECT_TRUE(echoOn());

    // The next word is read whole, not the rest of the refused one.
    type("abc\n");
    EXPECT_EQ(readPassword(area, 4), 0);
    EXPECT_STREQ(area, "abc");
    // With size 0 there is no room even for the terminator.
    EXPECT_EQ(readPassword(area, 0), -1);
}

TEST(Password, NotATerminal) {
    int saved = dup(STDIN_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devnull, 0);
    dup2(devnull, STDIN_FILENO);
    char pw[16] = "unchanged";
    EXPECT_EQ(readPassword(pw, sizeof pw), -1);
    EXPECT_STREQ(pw, "unchanged") << "nothing was read, so the caller's buffer is untouched";
    // Standard input is shared by the whole test program, so it is put back for the tests that
    // follow.
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(devnull);
}

TEST(Streams, FcloseupClearsThePointer) {
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(FCLOSEUP(&fp), 0);
    EXPECT_EQ(fp, nullptr);
    // Cleared before each call so that the value checked comes from that call. Closing a null
    // stream still returns 0; only kxerrno tells it apart.
    kxerrno = 0;
    EXPECT_EQ(FCLOSEUP(&fp), 0);
    EXPECT_EQ(kxerrno, KXE_NULL_FILE);
    kxerrno = 0;
    EXPECT_EQ(FCLOSEUP(nullptr), 0);
    EXPECT_EQ(kxerrno, KXE_NULL_FILE);
}

const char* fakeHost() {
    return "hostA";
}
const char* noHost() {
    return nullptr;
}
const char* hugeHost() {
    // Static, so the pointer stays valid after the return.
    static std::string name(120, 'h');
    return name.c_str();
}

TEST(Display, LocalDisplaysNameTheHost) {
    dok::test::ScopedHook host(kxLogHostNameHook, kxLogHostNameHook);
    struct Case {
        const char* (*host)();
        const char* entry;
        const char* result;  // null: the entry itself
    } cases[] = {
        {fakeHost, "DISPLAY=:0", "DISPLAY=hostA:0"},
        {fakeHost, "DISPLAY=unix:0.0", "DISPLAY=hostA:0.0"},
        {fakeHost, "DISPLAY=localhost:10.0", "DISPLAY=hostA:10.0"},
        {fakeHost, "DISPLAY=other:0", nullptr},
        {fakeHost, "DISPLAY=", nullptr},
        {fakeHost, "DISP", nullptr},
        {noHost, "DISPLAY=:0", nullptr},
        {hugeHost, "DISPLAY=:0", nullptr},  // would not fit: never cut
    };
    for (const Case& c : cases) {
        kxLogHostNameHook = c.host;
        // A writable copy for each case; it must outlive r, which may point into it.
        std::string entry = c.entry;
        char* r = chDisplay_(entry.data());
        if (c.result == nullptr) {
            // Compares addresses, not text: an unchanged entry comes back as the very same
            // pointer.
            EXPECT_EQ(r, entry.data()) << c.entry;
        } else {
            EXPECT_STREQ(r, c.result) << c.entry;
        }
    }
    EXPECT_EQ(chDisplay_(nullptr), nullptr);
}

// Runs in the child of the exit test, so its changes to the environment stay there and the exit
// status carries the result. For root a set variable becomes a single blank and an unset one is
// not created; for other users the path stays as it was.
void ldVariables() {
    setenv("LD_LIBRARY_PATH", "/somewhere", 1);
    unsetenv("LD_PRELOAD");
    int rc = removeLDenvVariables();
    bool root = geteuid() == 0;
    const char* path = getenv("LD_LIBRARY_PATH");
    bool ok = rc == 0 && getenv("LD_PRELOAD") == nullptr && path != nullptr &&
              strcmp(path, root ? " " : "/somewhere") == 0;
    if (root) {
        setenv("LD_PRELOAD", "/lib/x.so", 1);
        ok = ok && removeLDenvVariables() == 0 && strcmp(getenv("LD_PRELOAD"), " ") == 0;
    }
    _exit(ok ? 0 : 1);
}

TEST(Environment, LoaderVariablesNeutralisedForRoot) {
    EXPECT_EXIT(ldVariables(), ::testing::ExitedWithCode(0), "");
}

TEST(SmallHelpers, PortRangeCrossAndTicks) {
    // The outputs start at 1 and 2, so a refused text is seen by their survival. 70000 does not
    // fit in 16 bits and must be refused, not wrapped to 4464.
    struct Case {
        const char* text;
        unsigned short low, high;  // 1 and 2: unchanged
    } cases[] = {
        {"1000-2000", 1000, 2000}, {"0-65535", 0, 65535}, {"abc", 1, 2},
        {"10-x", 1, 2},            {"70000-70010", 1, 2}, {"-5-10", 1, 2},
        {"", 1, 2},                {nullptr, 1, 2},
    };
    for (const Case& c : cases) {
        unsigned short low = 1, high = 2;
        parseQuibPortRange(c.text, &low, &high);
        EXPECT_EQ(low, c.low) << (c.text ? c.text : "null");
        EXPECT_EQ(high, c.high) << (c.text ? c.text : "null");
    }
    // The text starts like a valid range, so low staying 1 shows that the first number is not
    // stored on its own.
    std::string tooLong = "1000-" + std::string(600, '1');
    unsigned short low = 1, high = 2;
    parseQuibPortRange(tooLong.c_str(), &low, &high);
    EXPECT_EQ(low, 1);

    // Only the whole word "no", in these spellings, gives 0; a prefix, a longer word, an empty
    // text and null all give 1.
    for (const char* no : {"NO", "no", "No"})
        EXPECT_EQ(isAllowCross(no), 0) << no;
    for (const char* yes : {"YES", "", "N", "NOT"})
        EXPECT_EQ(isAllowCross(yes), 1) << yes;
    EXPECT_EQ(isAllowCross(nullptr), 1);

    EXPECT_GT(getTicksPerSec(), 0);
    dumpmallinfo(LOG_DEBUG, nullptr);
    dumpmallinfo(LOG_DEBUG, "tag");
}

sockaddr_in loopback(in_port_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// If getsockname fails, the zeroed address yields 0, which the caller's check on the port catches.
in_port_t boundPort(int s) {
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

TEST(Bind, GivenPortIsNeverRetried) {
    int first = socket(AF_INET, SOCK_STREAM, 0);
    int second = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Port 0 lets the kernel pick a free port, which the second socket then asks for by number.
    sockaddr_in a = loopback(0);
    ASSERT_EQ(Bind_(first, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(first, 1), 0);
    in_port_t taken = boundPort(first);
    ASSERT_NE(taken, 0);

    sockaddr_in b = loopback(taken);
    EXPECT_EQ(Bind_(second, reinterpret_cast<sockaddr*>(&b), sizeof b), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(ntohs(b.sin_port), taken) << "the given port is kept";

    sockaddr_in6 v6 = {};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
    if (s6 >= 0) {
        EXPECT_EQ(Bind_(s6, reinterpret_cast<sockaddr*>(&v6), sizeof v6), 0);
        close(s6);
    }
    close(first);
    close(second);
}

// In a network namespace of its own whose ephemeral range is used up, a bind
// to port 0 fails with EADDRINUSE and Bind_ must find a port itself.
void bindRetriesInFullNamespace() {
    // The new namespace belongs to this forked child alone, so the narrowed port range does not
    // touch the host. Status 77 means the setup is not possible here; 10 to 13 name the step that
    // failed.
    if (unshare(CLONE_NEWNET) != 0)
        _exit(77);
    int fd = open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY);
    if (fd < 0 || write(fd, "40000 40001", 11) != 11)
        _exit(77);
    close(fd);
    // These sockets stay open on purpose: they hold both ports of the range until the child exits.
    for (in_port_t port : {40000, 40001}) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            _exit(10);
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno != EADDRINUSE)
        _exit(11);  // the range is not used up: the test would prove nothing
    if (Bind_(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        _exit(12);
    // Bind_ must report the port in the caller's address, and it must agree with what the kernel
    // says.
    in_port_t chosen = ntohs(a.sin_port);
    sockaddr_in got = {};
    socklen_t len = sizeof got;
    getsockname(s, reinterpret_cast<sockaddr*>(&got), &len);
    if (chosen < 1024 || ntohs(got.sin_port) != chosen)
        _exit(13);
    _exit(0);
}

TEST(Bind, PortZeroRetriesWhenNoPortIsHandedOut) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Does not return: each path in it ends in _exit, so the child never runs the checks below.
    if (pid == 0)
        bindRetriesInFullNamespace();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace available (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
