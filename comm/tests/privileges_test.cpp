// Tests of the out-of-memory protection (through a kernel-file tree of the
// test's own), identity and exec dispatch, the command log, the process
// group, the privileged socket pool and descriptor ownership.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/alloc_counter.h"
#include "base/kernel_files.h"
#include "base/log.h"
#include "base/params.h"
#include "tests/support/params.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"
#include "base/user_identity.h"
#include "comm/client/call_dok.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "comm/channel/conn_table.h"
#include "comm/client/privileges.h"
#include "tests/support/log_capture.h"
#include "comm/tests/net_test_util.h"
#include "tests/support/scoped_hook.h"

namespace {

using dok::test::readFile;
using dok::test::TempDir;
using dok::test::writeFile;

class OomProtect : public testing::Test {
protected:
    void SetUp() override { dir_ = root_.path() + "/proc/" + std::to_string(getpid()); }
    // Zero means "not read yet", so the next user of the version asks the running kernel again
    // instead of seeing a test's value.
    void TearDown() override { kxKernelVersionCode_ = 0; }
    TempDir root_;
    // Declared after root_ because members are built in order and destroyed in reverse: the
    // directory exists before the hook points at it, and the hook is undone before the directory
    // goes.
    dok::test::ScopedHook<const char*> rootHook_{kxKernelFileRoot_, root_.path().c_str()};
    std::string dir_;
};

TEST_F(OomProtect, TheFileAndValueFollowTheKernel) {
    // The kernel code holds one byte each for minor and patch level, so 0x30A00 is 3.10.0 and
    // 0x2060B is 2.6.11, the first version here for which a file is written. oom_score_adj is
    // preferred and oom_adj is the fallback. An expected "x" means the file must be untouched;
    // null means there is no such file to compare.
    struct Case {
        int kernel;
        bool scoreAdj;
        bool adj;
        const char* scoreAdjAfter;
        const char* adjAfter;
        const char* logged;
    } cases[] = {
        {0x30A00, true, true, "-1000", "x", "Set oom_score_adj to -1000."},
        {0x30A00, false, true, nullptr, "-17", "Set oom_adj to -17."},
        {0x20609, true, true, "x", "x", nullptr},    // 2.6.9: left alone
        {0x2060A, true, true, "x", "x", nullptr},    // 2.6.10 too
        {0x2060B, true, false, "-1000", nullptr, "Set oom_score_adj to -1000."},
        {0x30A00, false, false, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Files left from the previous case would change which one is chosen, so every case starts
        // with an empty directory.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        if (c.scoreAdj)
            writeFile(dir_ + "/oom_score_adj", "x");
        if (c.adj)
            writeFile(dir_ + "/oom_adj", "x");
        kxKernelVersionCode_ = c.kernel;
        std::string log = dok::test::captureLog([] { SetOomProtect(1); });
        if (c.scoreAdjAfter) {
            EXPECT_EQ(readFile(dir_ + "/oom_score_adj"), c.scoreAdjAfter) << c.kernel;
        }
        if (c.adjAfter) {
            EXPECT_EQ(readFile(dir_ + "/oom_adj"), c.adjAfter) << c.kernel;
        }
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("Set oom"), std::string::npos) << log;
        }

        // A child gets the default treatment back in the same file, and
        // allocates nothing for it: the daemon's forks run it in the child,
        // where another thread's allocator lock may never be let go.
        long allocations = -1;
        {
            // The counter is read and destroyed before the expectations below, whose own
            // allocations must not be counted.
            bench::AllocCounter counter;
            CancelOomProtect();
            allocations = counter.count();
        }
        EXPECT_EQ(allocations, 0) << c.kernel;
        if (c.kernel > 0x2060A && c.scoreAdjAfter) {
            EXPECT_EQ(readFile(dir_ + "/oom_score_adj"), "0");
        } else if (c.kernel > 0x2060A && c.adjAfter) {
            EXPECT_EQ(readFile(dir_ + "/oom_adj"), "0");
        }
    }
}

TEST_F(OomProtect, FailuresAreOnlyLogged) {
    kxKernelVersionCode_ = 0x30A00;
    // A directory in place of the file cannot be opened for writing.
    std::filesystem::create_directories(dir_ + "/oom_score_adj");
    std::string log = dok::test::captureLog([] { SetOomProtect(1); });
    EXPECT_NE(log.find("setOomProtect: open " + dir_ + "/oom_score_adj failed."), std::string::npos) << log;
    // With 0 the same unopenable file produces no message at all.
    EXPECT_EQ(dok::test::captureLog([] { SetOomProtect(0); }), "");
    log = dok::test::captureLog([] { CancelOomProtect(); }, LC_TRACE);
    EXPECT_NE(log.find("CancelOomProtect: open " + dir_ + "/oom_score_adj failed,"), std::string::npos) << log;
}

TEST(KernelVersion, ReadFromTheReleaseOnce) {
    // Zero forces a fresh read; any other value is returned as it stands, as the second half of
    // the test shows.
    kxKernelVersionCode_ = 0;
    int code = getKernelVersionCode_();
    struct utsname un;
    ASSERT_EQ(uname(&un), 0);
    int a = 0, b = 0, c = 0;
    sscanf(un.release, "%d.%d.%d", &a, &b, &c);
    // A release of 5.4.17, for example, gives 5 * 65536 + 4 * 256 + 17 = 328721. A part missing
    // from the release string counts as 0.
    EXPECT_EQ(code, a * 65536 + b * 256 + c);
    kxKernelVersionCode_ = 0x2060A;
    EXPECT_EQ(getKernelVersionCode_(), 0x2060A);
    kxKernelVersionCode_ = 0;
}

// Runs fn in a child process and returns its exit status (fn's result).
int inChild(const std::function<int()>& fn) {
    // In this style the child starts the test program anew and runs the test from its beginning up
    // to this point, so whatever precedes an inChild call is executed in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int status = -1;
    // The predicate runs in the parent, which is why it can store the status. It accepts every
    // outcome and leaves the verdict to the caller; death by a signal shows as 255. An exit status
    // has eight bits, so fn should return 0 to 254.
    auto record = [&status](int s) {
        status = WIFEXITED(s) ? WEXITSTATUS(s) : 255;
        return true;
    };
    EXPECT_EXIT(_exit(fn()), record, "");
    return status;
}

// Has the same signature as setuid and seteuid, so only its address tells it apart from them.
int notAnIdentityCall(uid_t) {
    return 0;
}

TEST(Identity, TheFunctionPassedChoosesTheCall) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // setreuid(uid, euid).
    EXPECT_EQ(inChild([] {
                  // Run in a child because a process that has given up its identity would spoil
                  // the tests that follow. The second argument is the user id and the third the
                  // effective one.
                  if (qalSetXUid(0, 0, 65534, 0, setreuid) != 0)
                      return 1;
                  return getuid() == 0 && geteuid() == 65534 ? 0 : 2;
              }),
              0);
    // seteuid(euid) only.
    EXPECT_EQ(inChild([] {
                  // 65533 is there to be ignored: only the effective id may change, and the real
                  // one must stay 0.
                  if (qalSetXUid(0, 65533, 65534, 0, seteuid) != 0)
                      return 1;
                  return getuid() == 0 && geteuid() == 65534 ? 0 : 2;
              }),
              0);
    // setuid(uid).
    EXPECT_EQ(inChild([] {
                  if (qalSetXUid(0, 65534, 0, 0, setuid) != 0)
                      return 1;
                  // For root, setuid changes the real and the effective id together, so both are
                  // checked.
                  return getuid() == 65534 && geteuid() == 65534 ? 0 : 2;
              }),
              0);
    // Any other function changes nothing and fails.
    errno = 0;
    // This one needs no child, since the call is expected to leave the identity alone; the check
    // of geteuid below confirms it.
    EXPECT_EQ(qalSetXUid(0, 65534, 65534, 0, notAnIdentityCall), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(geteuid(), 0u);
}

std::vector<std::string> execCalls;
// Returns, as a successful exec never would, and with an unusual value, so the test can see that
// qalExecX hands the result back unchanged.
int fakeExec(const char* path, char* const argv[]) {
    execCalls.push_back(path);
    for (int i = 0; argv[i] != nullptr; i++)
        execCalls.push_back(argv[i]);
    return -7;
}

TEST(ProcessHelpers, ExecThroughTheFunctionGiven) {
    execCalls.clear();
    char a0[] = "prog", a1[] = "-x";
    char* argv[] = {a0, a1, nullptr};
    EXPECT_EQ(qalExecX("/bin/prog", argv, fakeExec), -7);
    EXPECT_EQ(execCalls, (std::vector<std::string>{"/bin/prog", "prog", "-x"}));
}

std::vector<std::string> sysLines;
void sink(int priority, const char* text) {
    sysLines.push_back(std::to_string(priority) + " " + text);
}

TEST(ProcessHelpers, ExecutedCommandsAreLoggedWhenAsked) {
    // Held in an optional so that the hook can be removed before the end of the test, as soon as
    // the logging calls are done.
    std::optional<dok::test::ScopedHook<void (*)(int, const char*)>> sinkHook(std::in_place, kxSyslogSink, sink);
    sysLines.clear();
    dok::test::setParam(GP_QAL_MLS_LOG, nullptr);
    qalExecLog("ls -l");
    EXPECT_TRUE(sysLines.empty());
    dok::test::setParam(GP_QAL_MLS_LOG, "Yes");
    // The %s must come out literally: the command is data and must not be used as a format string.
    qalExecLog("ls '%s' -l");
    dok::test::setParam(GP_QAL_MLS_LOG, nullptr);
    sinkHook.reset();
    char user[40] = "";
    getQALUser_(user, sizeof user);
    ASSERT_EQ(sysLines.size(), 1u);
    EXPECT_EQ(sysLines[0], std::to_string(LOG_INFO) + " qalExecLog: user - " + user + " cmd - 'ls '%s' -l'");
}

TEST(ProcessHelpers, AProcessGroupOfItsOwnAndInertHooks) {
    // Done in a child so that the test program keeps its own process group.
    EXPECT_EQ(inChild([] {
                  qalSetPgid();
                  return getpgrp() == getpid() ? 0 : 1;
              }),
              0);
    EXPECT_EQ(qalNewLabel(), 0);
    EXPECT_EQ(qalVerifyMac(), 0);
    qalChcap();
}

TEST(SocketPool, RequestsOutsideTheRangeReserveFifteen) {
    // 0 and 300 fall outside the accepted range and get 15, while 256 is still inside it and is
    // honoured.
    struct Case {
        int asked;
        int reserved;
    } cases[] = {{0, 15}, {300, 15}, {3, 3}, {256, 256}};
    for (const Case& c : cases) {
        // The pool takes descriptors 20 onward: a child of its own.
        EXPECT_EQ(inChild([&c] {
                      // The largest case needs descriptors 20 to 275, so the limit has to be above
                      // that. The distinct return values below tell which check failed.
                      struct rlimit rl = {1024, 1024};
                      setrlimit(RLIMIT_NOFILE, &rl);
                      dok::test::isolateNetwork();  // privileged ports of its own
                      if (opensocks_(c.asked) != c.reserved || totsockets_ != c.reserved || currentsocket_ != 20)
                          return 1;
                      for (int fd = 20; fd < 20 + c.reserved; fd++) {
                          int type = 0;
                          socklen_t len = sizeof type;
                          if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
                              return 2;
                          if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
                              return 3;
                      }
                      if (kx_fdbusy(20))  // not the library's unless the program runs as root
                          return 4;
                      rootuid_ = 1;
                      // Both ends of the pool are probed: with 3 reserved, 20 and 22 belong to it
                      // while 19 and 23 do not.
                      if (!kx_fdbusy(20) || !kx_fdbusy(19 + c.reserved) || kx_fdbusy(20 + c.reserved) || kx_fdbusy(19))
                          return 5;
                      return 0;
                  }),
                  0)
            << c.asked;
    }
    // No pool reserved: no descriptor counts as one of it.
    rootuid_ = 1;
    // With rootuid_ set, only the empty pool keeps this descriptor from being counted as the
    // library's.
    EXPECT_EQ(kx_fdbusy(5), 0);
    rootuid_ = 0;
}

TEST(SocketPool, APoolThatCannotBeCompletedKeepsWhatItHas) {
    EXPECT_EQ(inChild([] {
                  // Room for descriptors up to 24 only: 20 to 24 can be had.
                  struct rlimit rl = {25, 25};
                  setrlimit(RLIMIT_NOFILE, &rl);
                  dok::test::isolateNetwork();
                  int n = opensocks_(10);
                  // The return value has to agree with totsockets_ even when fewer sockets were
                  // had than asked for, and the pool still starts at 20. At most five fit below
                  // the limit.
                  return n == totsockets_ && n >= 1 && n < 10 && currentsocket_ == 20 ? 0 : 1;
              }),
              0);
}

TEST(FdBusy, TheLibrarysOwnDescriptors) {
    // Drops any channels an earlier test left, so that chanInit_ starts afresh.
    chanCleanup_();
    ASSERT_EQ(chanInit_(), 0);
    int ch = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    ASSERT_GE(ch, 0);
    int fd = chanSock_(ch);
    // Being open as a channel is not enough: the descriptor counts as busy only once its channel
    // is entered in dokchans_.
    EXPECT_EQ(kx_fdbusy(fd), 0);
    dokchans_[DOK_CHAN_MASTER] = ch;
    EXPECT_EQ(kx_fdbusy(fd), 1);
    dokchans_[DOK_CHAN_MASTER] = -1;

    // Nothing has to be open under 123, since the check compares numbers with the recorded ones.
    cli_quib_fd[0] = 123;
    EXPECT_EQ(kx_fdbusy(123), 1);
    cli_quib_fd[0] = -1;

    ASSERT_EQ(connected_("hostx", 140, 141, -1), 0);
    EXPECT_EQ(kx_fdbusy(140), 1);
    EXPECT_EQ(kx_fdbusy(141), 1);
    EXPECT_EQ(kx_fdbusy(142), 0);
    // -1 also marks an unused slot, as in the entries just reset, so it must not be taken for a
    // match.
    EXPECT_EQ(kx_fdbusy(-1), 0);
    // 140 and 141 are invented numbers; the table is cleared so that later tests do not find this
    // host connected.
    dok::connTableResetState();
    chanCleanup_();
}

}  // namespace
