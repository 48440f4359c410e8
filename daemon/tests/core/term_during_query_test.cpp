// A terminating signal that comes while the master judges a selection: the
// daemon, running its main loop in a child process, ends within a second of
// the signal instead of at the end of the evaluation. The test's hook makes
// every value the selection reads take a second, so that the one query would
// otherwise hold the loop for minutes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "base/seams.h"
#include "base/time/clock.h"
#include "daemon/core/main_loop.h"
#include "daemon/core/periodic.h"
#include "daemon/core/signals.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/tests/decision_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace daemontest {
namespace {

const char* fixedHost() {
    return "hostd";
}

// The write end of the pipe through which the child says its evaluation
// began.
int begunFd = -1;

// Each value of the selection stands for work that takes a second; the
// first one tells the parent.
void slowValue() {
    if (begunFd >= 0) {
        char c = 1;
        if (write(begunFd, &c, 1) != 1)
            _exit(4);
        close(begunFd);
        begunFd = -1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

class TermDuringQuery : public DecisionDaemon {
protected:
    void TearDown() override {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        DecisionDaemon::TearDown();
    }

    // The daemon's main loop in a child process that logs into the test's
    // directory; the read end of its "begun" pipe.
    int startLoop() {
        int begun[2];
        if (pipe2(begun, O_CLOEXEC) != 0)
            return -1;
        child_ = fork();
        if (child_ == 0) {
            close(begun[0]);
            begunFd = begun[1];
            kxLogHostNameHook = fixedHost;
            _kx_openlog("dok", dir_.path().c_str(), 0, "LOG_DEBUG");
            resreqTclValueHook = slowValue;
            periodicTimer.tv_sec = kx_time() + 100000;
            periodicTimer.tv_usec = 0;
            installSignalHandlers();
            static char buf[65536];
            dok::enterMainLoop(0, nullptr, 0, buf);
        }
        close(begun[1]);
        return begun[0];
    }

    bool childEnded(int* status) {
        pid_t done = waitpid(child_, status, WNOHANG);
        if (done == child_)
            child_ = -1;
        return done != 0;
    }

    dok::test::TempDir dir_;
    pid_t child_ = -1;
};

TEST_F(TermDuringQuery, ASignalDuringAnEvaluationEndsTheDaemonAtOnce) {
    const int begun = startLoop();
    ASSERT_GE(begun, 0);
    ASSERT_GT(child_, 0);
    // Over a hundred values on each host: minutes of work without the stop.
    std::string select = "mem";
    while (select.size() < 470)
        select += "+mem";
    Request r;
    r.names = {"hostb"};
    r.numHosts = 99999;
    r.resReq = "select[" + select + ">0]";
    peer_->send(rawRequest(RawHeader{DOK_LOAD_REQ, 77}, r.encode()), daemonAddr());

    struct pollfd p = {begun, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, (int)dok::test::kEventDeadline.count() * 1000), 1) << "the evaluation never began";
    close(begun);
    ASSERT_EQ(kill(child_, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(dok::test::waitFor([&] { return childEnded(&status); })) << "the daemon did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = dok::test::readFile(dir_ / "dok.log.hostd");
    EXPECT_NE(log.find("term_handler: Received signal 15, exiting"), std::string::npos) << log;
}

}  // namespace
}  // namespace daemontest
