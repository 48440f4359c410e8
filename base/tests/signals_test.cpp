// Tests of the signal table (names, encoding, symbols) and of how handlers
// are installed and signals blocked.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "base/signals.h"

namespace {

// The SIG prefix is optional but is taken off once only, case matters, and a text of digits is
// read as a number, up to 65. "SIG" alone gives 0 while an empty text gives -1. Names can share a
// number: IO and SYS are both 29, BUS and EMT both 7.
TEST(SignalTable, NamesToLocalNumbers) {
    struct Case {
        const char* text;
        int sig;
    } cases[] = {
        {"TERM", 15}, {"SIGTERM", 15}, {"term", -1}, {"sigterm", -1}, {"9", 9},   {"65", 65},
        {"66", -1},   {"-3", -3},      {"SIG", 0},   {"IO", 29},      {"BUS", 7}, {"SIGBUS", 7},
        {"SYS", 29},  {"EMT", 7},      {"USR2", 12}, {"NOPE", -1},    {"", -1},   {"SIGSIGTERM", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getSigVal(c.text), c.sig) << c.text;
    EXPECT_EQ(getSigVal(nullptr), -1);
}

// Where rows share a local number, encoding picks the lowest: rows 7 and 10 both decode to 7, and
// 7 encodes to 7. A local number without a row, such as 31, encodes to 0, while 40 and 64 pass
// unchanged. Decoding passes 50 and 64 too, but gives 0 from 65 on.
TEST(SignalTable, EncodeTakesTheFirstRowAndDecodeKeepsOutOfTableNumbers) {
    struct Case {
        int in;
        int encoded;
    } enc[] = {{29, 12}, {7, 7}, {6, 6}, {23, 29}, {10, 30}, {19, 16}, {31, 0}, {30, 0},
               {0, 0},   {40, 40}, {-2, -2}, {64, 64}};
    for (const Case& c : enc)
        EXPECT_EQ(sig_encode(c.in), c.encoded) << c.in;
    struct Case2 {
        int in;
        int decoded;
    } dec[] = {{16, 19}, {12, 29}, {10, 7}, {31, 12}, {0, 0}, {50, 50}, {64, 64}, {65, 0}, {70, 0}, {-1, -1}};
    for (const Case2& c : dec)
        EXPECT_EQ(sig_decode(c.in), c.decoded) << c.in;
    // Every portable number a peer can send survives the trip through the
    // local numbering unless it shares its local number with an earlier row.
    for (int p = 1; p < NSIG_MAP; p++) {
        // For p = 10 the trip is 10, 7, 7: back differs from p, but both rows hold the same local
        // number, so the case passes.
        int back = sig_encode(sig_decode(p));
        EXPECT_TRUE(back == p || sig_map[back] == sig_map[p]) << p;
    }
}

TEST(SignalTable, Symbols) {
    EXPECT_STREQ(getSigSymbol(15), "TERM");
    EXPECT_STREQ(getSigSymbol(12), "SYS");
    EXPECT_STREQ(getSigSymbol(0), "");
    EXPECT_STREQ(getSigSymbol(32), "UNKNOWN");
    EXPECT_STREQ(getSigSymbol(-1), "UNKNOWN");
    std::string list = getSigSymbolList();
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(list.rfind("HUP INT QUIT ", 0), 0u) << list;
    // Each name is followed by a blank, the last one too, which makes these final two names ten
    // characters.
    EXPECT_EQ(list.substr(list.size() - 10), "USR1 USR2 ");
    EXPECT_NE(list.find(" VTALRM PROF WINCH LOST URG "), std::string::npos);
}

// A handler may interrupt the test at any instruction, so the flag has the type that C++ lets a
// handler write.
volatile sig_atomic_t gotAlarm = 0;
void onAlarm(int) { gotAlarm = 1; }
void onOther(int) {}

TEST(SignalHandlers, InstalledWithoutRestartAndWithTheirMask) {
    SIGFUNCTYPE prev = Signal_(SIGUSR1, onOther);
    EXPECT_NE(prev, SIG_ERR);
    EXPECT_EQ(Signal_(SIGUSR1, SIG_DFL), onOther) << "previous handler returned";

    Signal_mask(SIGUSR2, onOther, SIGHUP);
    struct sigaction now;
    // A null new action only reads the one installed.
    ASSERT_EQ(sigaction(SIGUSR2, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, onOther);
    EXPECT_TRUE(sigismember(&now.sa_mask, SIGUSR2));
    EXPECT_TRUE(sigismember(&now.sa_mask, SIGHUP));
    EXPECT_FALSE(sigismember(&now.sa_mask, SIGTERM));
    Signal_(SIGUSR2, SIG_DFL);

    // The system lets no process catch SIGKILL, and -5 is no signal at all; both must come back as
    // an error.
    EXPECT_EQ(Signal_(SIGKILL, onOther), SIG_ERR);
    EXPECT_EQ(Signal_(-5, onOther), SIG_ERR);

    // A read cut short by the handler is not restarted.
    int fds[2];
    // The write end stays open and nothing is written, so the read blocks instead of reporting end
    // of file.
    ASSERT_EQ(pipe(fds), 0);
    SIGFUNCTYPE saved = Signal_(SIGALRM, onAlarm);
    // Fires once after 50 ms; the zero interval means no repeat. A restarted read would therefore
    // hang.
    struct itimerval it = {{0, 0}, {0, 50000}};
    setitimer(ITIMER_REAL, &it, nullptr);
    char c;
    errno = 0;
    ssize_t n = read(fds[0], &c, 1);
    // Saved at once, because the calls that follow may change errno.
    int err = errno;
    Signal_(SIGALRM, saved);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, EINTR);
    EXPECT_EQ(gotAlarm, 1);
}

volatile sig_atomic_t gotBus = 0;
void onBus(int) { gotBus = 1; }

// Runs in a child: 0 when every expectation holds, else the number of the
// failed one.
int blockAllInChild() {
    // Must come first: the default action of SIGBUS would end the child at the raise below.
    Signal_(SIGBUS, onBus);
    sigset_t all;
    sigset_t old;
    if (blockALL_SIGS_(&all, &old) != 0)
        return 10;
    if (sigismember(&all, SIGTRAP) || sigismember(&all, SIGBUS) || !sigismember(&all, SIGTERM))
        return 11;
    // If SIGTERM were not blocked, its default action would end the child here. Blocked, it stays
    // pending.
    raise(SIGTERM);
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, SIGTERM))
        return 12;
    // raise returns only after an unblocked signal's handler has run, so the flag can be read
    // straight away.
    raise(SIGBUS);
    if (!gotBus)
        return 13;
    sigset_t cur;
    sigprocmask(SIG_SETMASK, nullptr, &cur);
    // old must be the mask from before the call, and cur shows that the new one is really in
    // force.
    if (sigismember(&old, SIGTERM) || !sigismember(&cur, SIGUSR1))
        return 14;
    return 0;
}

TEST(SignalHandlers, BlockAllLeavesTrapAndBusDeliverable) {
    // The child takes the blocked mask and the pending SIGTERM with it, so later tests start with
    // neither.
    EXPECT_EXIT(_exit(blockAllInChild()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
