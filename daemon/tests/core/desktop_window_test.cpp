// Tests of following the desktop window with the settable clock: each change
// logged once, the external load program and ZEB stopped once when it closes
// on a host that is not the master, ZEB left stopped by the turn while it is
// closed, and the master's children kept. The window is built once per
// process, so each scenario runs in a forked child of its own.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/params.h"
#include "base/time/dt_window.h"
#include "daemon/core/desktop_window.h"
#include "daemon/core/supervision.h"
#include "daemon/tests/sibling_fixture.h"
#include "tests/support/fresh_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"
#include "tests/support/scoped_hook.h"

namespace {

using daemontest::countOf;
using dok::test::FakeClock;

char arg0[] = "/opt/qal/sbin/dok";
char* daemonArgv[] = {arg0, nullptr};

std::vector<int>& pauses() {
    static std::vector<int> p;
    return p;
}

int recordPause(int ms) {
    pauses().push_back(ms);
    return 0;
}

class DesktopWindow : public daemontest::SiblingFixture {
protected:
    // The external load program: the stand-in started as "edok".
    void startLoadProgram() {
        std::string path = server / "edok";
        edok_pid = fork();
        if (edok_pid == 0) {
            execl(path.c_str(), path.c_str(), (char*)nullptr);
            _exit(127);
        }
        ASSERT_GT(edok_pid, 0);
    }
    // One pass, with a distinct line before it, so that a line the pass
    // logs again is not taken for a repeat of the previous pass's.
    void checkPass(int n) {
        kx_syslog(LOG_ERR, "pass %d", n);
        checkDesktopWindow();
    }
};

TEST_F(DesktopWindow, AHostThatIsNotTheMasterStopsItsLoadProgramAndZebWhenTheWindowCloses) {
    dok::test::inForkedChild([&] {
        dok::test::ParamRow window(genParams_, GP_QAL_DT_CLUSTER_WINDOW, "8-17");
        dok::test::ScopedHook pause(dokTermPauseHook, recordPause);
        clock.set(FakeClock::weekTime(1, 10, 0));
        ASSERT_EQ(isDesktopCluster(), 1);
        dok::test::LogCapture log(LC_TRACE);

        checkPass(1);
        checkPass(2);
        EXPECT_EQ(countOf(log.text(), "checkDesktopWindow: Opening Desktop Window\n"), 1) << log.text();
        dok::siblingDaemonsTurn(1, daemonArgv, 0);
        ASSERT_GT(zebPid, 0);
        startLoadProgram();
        awaitRecorded("start", "zeb", 1);
        awaitRecorded("start", "edok", 1);

        clock.set(FakeClock::weekTime(1, 17, 0));
        checkPass(3);
        checkPass(4);
        EXPECT_EQ(countOf(log.text(), "checkDesktopWindow: Closing Desktop Window\n"), 1) << log.text();
        EXPECT_TRUE(log.contains("checkDesktopWindow:shutdown zeb and edok\n"));
        EXPECT_EQ(zebPid, -1);
        EXPECT_EQ(edok_pid, -1);
        EXPECT_EQ(pauses(), (std::vector<int>{2000, 2000}));
        EXPECT_EQ(awaitRecorded("sigterm", "zeb", 1).size(), 1u);
        EXPECT_EQ(awaitRecorded("sigterm", "edok", 1).size(), 1u);

        // While it is closed, the turn leaves ZEB stopped.
        for (int turn = 1; turn <= 3; turn++) {
            clock.advance(200);
            dok::siblingDaemonsTurn(1, daemonArgv, 0);
            EXPECT_EQ(zebPid, -1) << turn;
        }

        clock.set(FakeClock::weekTime(2, 9, 0));
        checkPass(5);
        EXPECT_EQ(countOf(log.text(), "checkDesktopWindow: Opening Desktop Window\n"), 2) << log.text();
        dok::siblingDaemonsTurn(1, daemonArgv, 0);
        EXPECT_GT(zebPid, 0);
        EXPECT_EQ(recorded("sigterm", "zeb").size(), 1u);
        EXPECT_EQ(recorded("sigterm", "edok").size(), 1u);
        stopChildren();
    });
}

TEST_F(DesktopWindow, TheMasterLogsTheClosingAndKeepsItsChildren) {
    dok::test::inForkedChild([&] {
        dok::test::ParamRow window(genParams_, GP_QAL_DT_CLUSTER_WINDOW, "8-17");
        dok::test::ScopedHook pause(dokTermPauseHook, recordPause);
        masterMe = 1;
        // The first pass finds the window closed.
        clock.set(FakeClock::weekTime(3, 20, 0));
        dok::siblingDaemonsTurn(1, daemonArgv, 0);
        ASSERT_GT(zebPid, 0) << "the master runs ZEB whatever the window";
        startLoadProgram();
        int zeb = zebPid, edok = edok_pid;
        awaitRecorded("start", "zeb", 1);
        awaitRecorded("start", "edok", 1);
        dok::test::LogCapture log(LC_TRACE);
        checkPass(1);
        checkPass(2);
        EXPECT_EQ(countOf(log.text(), "checkDesktopWindow: Closing Desktop Window\n"), 1) << log.text();
        EXPECT_FALSE(log.contains("shutdown zeb and edok"));
        EXPECT_EQ(zebPid, zeb);
        EXPECT_EQ(edok_pid, edok);
        EXPECT_TRUE(pauses().empty());
        stopChildren();
        EXPECT_TRUE(recorded("sigterm", "zeb").empty());
        EXPECT_TRUE(recorded("sigterm", "edok").empty());
    });
}

}  // namespace
