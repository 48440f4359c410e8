// The provisioning module's log (levels, check-only mode, suppression, the
// keyed de-duplication, the thread log, cut lines), its recursive lock and
// its switch of the effective user.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <future>
#include <mutex>
#include <sys/syscall.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "provision/wmc_log.h"
#include "provision/wmc_params.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fresh_process.h"
#include "tests/support/temp_dir.h"

namespace dok::test {
namespace {

// Captures what the provisioning module logs, through a callback or from standard error, and
// checks which lines come out and in what form. The WmcLog fixture resets the global parameters,
// installs logCallback and opens the log mask before a test; the lines gather in one list behind a
// mutex, as one test logs from a second thread. Tests of the keyed de-duplication call
// wmc_init_debug_mode after setting the debug value and the mask, since both decide whether it
// works. The lock and the user switch are tested outside the fixture, the latter in a forked
// child.
struct Logged {
    int level;
    std::string text;
};
std::mutex loggedMu;
std::vector<Logged> logged;

// Formats twice, first for the length and then into a string of that size, so long lines arrive
// uncut and any cut seen in a test was made by the module.
void logCallback(int level, const char* fmt, va_list ap) {
    va_list measure;
    // vsnprintf uses up its argument list, so the measuring run works on a copy and ap stays good
    // for the second run.
    va_copy(measure, ap);
    int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    // One byte more for the terminating null, dropped again below. A formatting error gives a
    // negative n and so an empty line.
    std::string line(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
    vsnprintf(line.data(), line.size(), fmt, ap);
    line.resize(line.size() - 1);
    std::lock_guard<std::mutex> lock(loggedMu);
    logged.push_back({level, line});
}

std::string loggedText() {
    std::lock_guard<std::mutex> lock(loggedMu);
    std::string all;
    for (const Logged& l : logged)
        all += l.text + "\n";
    return all;
}

int suppressAll() {
    return 1;
}

class WmcLog : public ::testing::Test {
protected:
    void SetUp() override {
        _gparams = wmc_gparams_t{};
        _gparams.log_callback = logCallback;
        oldMask_ = getCurLogMask();
        // LOG_DEBUG is 7, so this is (1 << 8) - 1 = 0xff: the eight levels from 0 to 7.
        kx_setlogmask((1 << (LOG_DEBUG + 1)) - 1);
        clear();
    }
    void TearDown() override {
        _gparams = wmc_gparams_t{};
        // Called after the reset, so that the debug mode set up by one test does not carry over
        // into the next.
        wmc_init_debug_mode();
        kx_setlogmask(oldMask_);
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(loggedMu);
        logged.clear();
    }
    int oldMask_ = 0;
};

TEST_F(WmcLog, WhichLinesPass) {
    struct Case {
        const char* name;
        int debug;
        int mode;
        int (*suppress)();
        int level;
        bool passes;
    };
    const Case cases[] = {
        {"info", 0, 0, nullptr, LOG_INFO, true},
        {"debug without debug setting", 0, 0, nullptr, LOG_DEBUG, false},
        {"beyond debug without debug setting", 0, 0, nullptr, LOG_DEBUG + 2, false},
        {"debug with debug setting", 1, 0, nullptr, LOG_DEBUG, true},
        {"check-only", 0, WMC_MODE_CHECK_ONLY, nullptr, LOG_ERR, false},
        {"check-only with its log bit", 0, WMC_MODE_CHECK_ONLY | WMC_MODE_LOG_IN_CHECK_ONLY, nullptr, LOG_ERR, true},
        {"check-only with debug", 1, WMC_MODE_CHECK_ONLY, nullptr, LOG_ERR, true},
        {"suppressed", 1, 0, suppressAll, LOG_ERR, false},
    };
    for (const Case& c : cases) {
        clear();
        _gparams.debug = c.debug;
        _gparams.mode = c.mode;
        _gparams.log_suppress = c.suppress;
        _wmc_syslog(c.level, "%s: line", "f");
        EXPECT_EQ(loggedText(), c.passes ? "f: line\n" : "") << c.name;
    }
}

TEST_F(WmcLog, WithoutCallbackLinesGoToStandardErrorCut) {
    _gparams.log_callback = nullptr;
    std::string longText(kWmcLogBufSize + 500, 'x');
    testing::internal::CaptureStderr();
    _wmc_syslog(LOG_ERR, "%s: %d", "f", 7);
    _wmc_syslog(LOG_ERR, "%s", longText.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    // One byte of the buffer goes to the terminating null, so size - 1 characters remain. The
    // newline still follows the cut text.
    EXPECT_EQ(err, "f: 7\n" + std::string(kWmcLogBufSize - 1, 'x') + "\n");
}

TEST_F(WmcLog, KeyedDeDuplication) {
    FakeClock clock(1000000);
    _gparams.debug = 1;
    wmc_init_debug_mode();
    // The first keyed call runs the housekeeping (and logs it).
    EXPECT_EQ(_wmc_can_be_logged(LOG_DEBUG, "warm", "x"), 1);
    clear();
    // Bit 0 of the result says whether the line was logged; the other bits are masked off.
    EXPECT_EQ(_wmc_syslog_ex(LOG_DEBUG, "k1", "%s: value %d", "f", 1) & 0x1, 1);
    EXPECT_EQ(_wmc_syslog_ex(LOG_DEBUG, "k1", "%s: value %d", "f", 1) & 0x1, 0);
    // The key remembers its last text, so a changed value passes and becomes the text to compare
    // with next.
    EXPECT_EQ(_wmc_syslog_ex(LOG_DEBUG, "k1", "%s: value %d", "f", 2) & 0x1, 1);
    // Another key keeps its own text; the test alone records too.
    EXPECT_EQ(_wmc_can_be_logged(LOG_DEBUG, "k2", "%s: value %d", "f", 2), 1);
    EXPECT_EQ(_wmc_can_be_logged(LOG_DEBUG, "k2", "%s: value %d", "f", 2), 0);
    // Non-debug levels and lines without a key are never de-duplicated.
    EXPECT_EQ(_wmc_syslog_ex(LOG_INFO, "k1", "%s: value %d", "f", 2) & 0x1, 1);
    EXPECT_EQ(_wmc_syslog_ex(LOG_DEBUG, nullptr, "%s: value %d", "f", 2) & 0x1, 1);
    EXPECT_EQ(_wmc_syslog_ex(LOG_DEBUG, "", "%s: value %d", "f", 2) & 0x1, 1);
    // Five lines: two from k1, one at LOG_INFO, one without a key and one with an empty key. The
    // calls to _wmc_can_be_logged add none.
    EXPECT_EQ(loggedText(), "f: value 1\nf: value 2\nf: value 2\nf: value 2\nf: value 2\n");

    // A key unused for more than 300 seconds is forgotten at the next
    // housekeeping; housekeeping runs at most every 300 seconds.
    clock.advance(200);
    // The repeat is refused but still counts as a use: k2 is now fresh, while warm and k1 are 200
    // seconds old.
    EXPECT_EQ(_wmc_can_be_logged(LOG_DEBUG, "k2", "%s: value %d", "f", 2), 0);
    clock.advance(150);  // warm and k1 unused for 350 s, k2 for 150 s; housekeeping ran 350 s ago
    clear();
    EXPECT_EQ(_wmc_can_be_logged(LOG_DEBUG, "k3", "x"), 1);
    // Three keys before (warm, k1, k2), and k2 alone after. k3 is then stored, which makes the
    // count 2.
    EXPECT_EQ(loggedText(), "wmc_syslog_houseKeeping: before 3\nwmc_syslog_houseKeeping: after 1\n");
    EXPECT_EQ(_wmc_syslog_key_count(), 2);
    // The same text as k1 had last, logged again because its key was forgotten.
    EXPECT_EQ(_wmc_syslog_ex(LOG_DEBUG, "k1", "%s: value %d", "f", 2) & 0x1, 1);
    // 299 seconds since the last housekeeping is one short, so the call below logs nothing.
    clock.advance(299);
    clear();
    _wmc_can_be_logged(LOG_DEBUG, "k4", "x");
    EXPECT_EQ(loggedText(), "");
}

TEST_F(WmcLog, DeDuplicationNeedsDebugAndTheHostMask) {
    _gparams.debug = 1;
    // (1 << 7) - 1 = 0x7f leaves out level 7. With debug lines masked the same text passes twice
    // and no key is stored.
    kx_setlogmask((1 << LOG_DEBUG) - 1);  // up to LOG_INFO
    wmc_init_debug_mode();
    EXPECT_EQ(_wmc_can_be_logged(LOG_DEBUG, "k", "same"), 1);
    EXPECT_EQ(_wmc_can_be_logged(LOG_DEBUG, "k", "same"), 1);
    EXPECT_EQ(_wmc_syslog_key_count(), 0);
}

// The keyed test's text is cut at the buffer's size, never written past it.
TEST_F(WmcLog, LongKeyedTextIsCut) {
    _gparams.debug = 1;
    wmc_init_debug_mode();
    std::string a(kWmcLogBufSize * 2, 'a');
    EXPECT_EQ(_wmc_can_be_logged(LOG_DEBUG, "long", "%s", a.c_str()), 1);
    // Both texts fill the buffer with the same characters, so they compare equal and the second is
    // refused.
    EXPECT_EQ(_wmc_can_be_logged(LOG_DEBUG, "long", "%sb", a.c_str()), 0);  // differs only past the cut
}

TEST_F(WmcLog, ThreadLogPrefixesTheKernelThreadId) {
    long tid = 0;
    std::thread t([&] {
        tid = static_cast<long>(syscall(SYS_gettid));
        wmc_thrd_log(LOG_ERR, "%s: from the thread %d", "f", 3);
    });
    t.join();
    EXPECT_EQ(loggedText(), "[" + std::to_string(tid) + "] f: from the thread 3\n");

    clear();
    std::string longText(kWmcLogBufSize * 2, 'y');
    wmc_thrd_log(LOG_ERR, "%s", longText.c_str());
    std::string prefix = "[" + std::to_string(syscall(SYS_gettid)) + "] ";
    // With a callback the thread log is not cut: a text of twice the buffer size arrives whole
    // behind its prefix.
    EXPECT_EQ(loggedText(), prefix + longText + "\n");
}

TEST(WmcResourceLock, ReentryAndForeignRelease) {
    wmc_resource_ent_t lock;
    ASSERT_EQ(_wmc_init_resource_ent(&lock), 0);
    ASSERT_EQ(_wmc_lock_resource_ent(&lock), 0);
    ASSERT_EQ(_wmc_lock_resource_ent(&lock), 0);
    // The same thread may take the lock again; it has to release it as often as it took it.
    EXPECT_EQ(lock.depth, 2);

    // Another thread's release changes nothing; its take waits.
    std::promise<void> taken;
    std::atomic<bool> otherHolds{false};
    // The foreign release returns 0 although it does nothing, so the depth is what proves it. The
    // promise is set after that check, which keeps the main thread from changing the depth too
    // early.
    std::thread other([&] {
        EXPECT_EQ(_wmc_unlock_resource_ent(&lock), 0);
        EXPECT_EQ(lock.depth, 2);
        taken.set_value();
        _wmc_lock_resource_ent(&lock);
        otherHolds = true;
        _wmc_unlock_resource_ent(&lock);
    });
    taken.get_future().wait();
    EXPECT_EQ(_wmc_unlock_resource_ent(&lock), 0);
    EXPECT_EQ(lock.depth, 1);
    // One level is still held here, so the other thread cannot have got the lock yet, however the
    // two are scheduled.
    EXPECT_FALSE(otherHolds);
    EXPECT_EQ(_wmc_unlock_resource_ent(&lock), 0);
    other.join();
    EXPECT_TRUE(otherHolds);
    EXPECT_EQ(lock.hasOwner, 0);
}

// The user switch changes the whole process: each case runs in a forked
// copy.
TEST(WmcChuser, SwitchesTheEffectiveUser) {
    if (getuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    inForkedChild([] {
        // The result is the effective user before the call, here 0 for root.
        EXPECT_EQ(wmc_chuser(500), 0);
        EXPECT_EQ(geteuid(), 500u);
        EXPECT_EQ(wmc_chuser(500), 500);
        // 500 to 600 is allowed only through root.
        EXPECT_EQ(wmc_chuser(600), 500);
        EXPECT_EQ(geteuid(), 600u);
        EXPECT_EQ(wmc_chuser(0), 600);
        EXPECT_EQ(geteuid(), 0u);
        // The real user stays root throughout, which is what lets the process return to user 0.
        EXPECT_EQ(getuid(), 0u);
    });
}

}  // namespace
}  // namespace dok::test
