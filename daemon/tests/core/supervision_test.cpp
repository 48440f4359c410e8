// Tests of starting ZEB and yxd with the stand-in sibling daemon and the
// settable clock, of the sibling daemons' step of a turn, and of the
// stand-in's heartbeat as the daemon will receive it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "comm/names/host_cache.h"
#include "comm/wire/header.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/core/supervision.h"
#include "daemon/tests/sibling_fixture.h"
#include "tests/support/fresh_process.h"
#include "tests/support/params.h"

namespace {

using daemontest::countOf;
using daemontest::linesAtLevel;
using dok::test::ParamRow;
using dok::test::RecordedRun;

// The daemon's own command line.
char arg0[] = "/opt/qal/sbin/dok";
char arg1[] = "-2";
char arg2[] = "-d";
char arg3[] = "/opt/qal/conf";
// The list ends in a null pointer, as argument vectors for the exec calls do. kDaemonArgc counts
// the four strings before it and leaves the null out.
char* daemonArgv[] = {arg0, arg1, arg2, arg3, nullptr};
constexpr int kDaemonArgc = 4;

// The descriptors among 0 to 2 this process has open, as the stand-in lists
// them.
std::string openStandardDescriptors() {
    // F_GETFD fails on a closed descriptor, so only open ones are listed. With 0 closed and the
    // other two open the result is "1,2", and with all three closed it is empty.
    std::string out;
    for (int fd = 0; fd < 3; fd++)
        if (fcntl(fd, F_GETFD) >= 0)
            out += (out.empty() ? "" : ",") + std::to_string(fd);
    return out;
}

// Given to kxLogHostNameHook before the log is opened, so that the log file has a fixed name,
// dok.log.hostz, whatever machine the tests run on.
const char* supervisionHost() {
    return "hostz";
}

class Supervision : public daemontest::SiblingFixture {};

TEST_F(Supervision, ZebRunsWithTheDaemonsArgumentsOnEveryProcessorAndNothingOfTheDaemonsState) {
    // Only at debug level 2 does ZEB keep the standard descriptors. At 0 and 1 it must start with
    // none of them open.
    struct Case {
        int debug;
        std::string fds;
    } cases[] = {{0, ""}, {1, ""}, {2, openStandardDescriptors()}};
    // Stays in scope for the whole loop, so all three starts are made while it is in place. The
    // empty "ignored" and "blocked" lists below are checked against it.
    dok::test::InheritableState inherited;
    // The test itself runs on one processor; ZEB is bound to all of them,
    // which may be more than the test runner was given (taskset, say).
    dok::test::BoundToOneCpu one;
    ASSERT_TRUE(one.bound());
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        dok_debug = c.debug;
        // The starts are made at 0, 120 and 240 seconds, because a start less than 120 seconds
        // after the last one would be refused.
        clock.set(kStart + 120 * (time_t)i);
        startZEB(kDaemonArgc, daemonArgv);
        EXPECT_GT(zebPid, 0);
        // The started program writes its record in its own time, so the test waits for it. Records
        // pile up over the loop, which makes the newest one runs[i].
        auto runs = awaitRecorded("start", "zeb", i + 1);
        ASSERT_EQ(runs.size(), i + 1);
        RecordedRun& run = runs[i];
        EXPECT_EQ(run["pid"], std::to_string(zebPid));
        EXPECT_EQ(run["argv"], server / "zeb|-2|-d|/opt/qal/conf");
        EXPECT_EQ(run["fds"], c.fds) << "debug " << c.debug;
        EXPECT_EQ(run["ignored"], "");
        EXPECT_EQ(run["blocked"], "");
        // The expected count stops at 64: on a machine allowing 8 processors it is "8", on one
        // allowing 96 it is "64".
        EXPECT_EQ(run["cpus"], std::to_string(std::min(one.systemAllows(), 64)));
    }
}

TEST_F(Supervision, ZebIsStartedAtMostOncePer120Seconds) {
    startZEB(kDaemonArgc, daemonArgv);
    ASSERT_GT(zebPid, 0);
    int first = zebPid;
    // The tries fall at 0, 100, 119 and 120 seconds. Only the first and the last start a ZEB, so
    // the refused tries in between do not push the limit back.
    clock.advance(100);
    startZEB(kDaemonArgc, daemonArgv);
    EXPECT_EQ(zebPid, first);
    // With the pid cleared, a ZEB that is still running can't be the reason for the refusal at 119
    // seconds. Only the time limit is left to explain it.
    zebPid = -1;  // as if it had ended
    clock.advance(19);
    startZEB(kDaemonArgc, daemonArgv);
    EXPECT_EQ(zebPid, -1);
    clock.advance(1);
    startZEB(kDaemonArgc, daemonArgv);
    EXPECT_GT(zebPid, 0);
    EXPECT_NE(zebPid, first);
    EXPECT_EQ(awaitRecorded("start", "zeb", 2).size(), 2u);
}

// A host without ZEB runs without it, which is no error; a ZEB that is there
// and cannot be run is one.
TEST_F(Supervision, AZebThatCannotBeRunLogsWhyAndExitsWithMinusOne) {
    struct Case {
        const char* what;
        bool present;  // a file that cannot be run
        const char* mask;
        const char* why;
        bool said;
    } cases[] = {
        {"missing, at LOG_INFO", false, "LOG_INFO", "No such file or directory", true},
        {"missing, at the default level", false, "LOG_WARNING", "No such file or directory", false},
        {"not executable, at LOG_ERR", true, "LOG_ERR", "Permission denied", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The parameter row, the hook and the opened log are changes to process memory, so each
        // case makes them in a child and leaves the test process as it was.
        dok::test::inForkedChild([&] {
            std::string dir = server / "none";
            uninstall("zeb");
            // Files outlive the forked child, unlike its memory. Without this, a line logged by
            // the first case would still be found by the second, which expects none.
            std::filesystem::remove(server / "dok.log.hostz");
            if (c.present) {
                dir = server.path();
                dok::test::writeFile(server / "zeb", "not a program\n");
                // With no execute bit set at all, execv fails with "Permission denied" even for
                // root.
                chmod((server / "zeb").c_str(), 0644);
            }
            ParamRow serverDir(dokParams, DP_NUV_SERVERDIR, dir.c_str());
            kxLogHostNameHook = supervisionHost;
            _kx_openlog("dok", server.path().c_str(), 0, c.mask);
            startZEB(kDaemonArgc, daemonArgv);
            // The pid is valid although the program can't run: execv fails only in the child,
            // after the fork, so the caller learns of it from the exit status.
            ASSERT_GT(zebPid, 0);
            int status = 0;
            ASSERT_EQ(waitpid(zebPid, &status, 0), zebPid);
            // A wait status keeps only the low 8 bits of an exit code, so -1 arrives as 255.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
            std::string log = dok::test::readFile(server / "dok.log.hostz");
            // Compares whether the line was found with whether it was expected. The second case
            // thus checks that a missing ZEB is not mentioned at LOG_WARNING, while the third
            // needs its line even at LOG_ERR.
            EXPECT_EQ(log.find("startZEB: execv(" + dir + "/zeb) failed, " + c.why + ".\n") != std::string::npos,
                      c.said)
                << log;
        });
    }
}

// A host without ZEB says so once, not at every try; a binary that comes
// back is run, and one that goes again is said again.
TEST_F(Supervision, AMissingZebIsSaidOnceUntilItComesBack) {
    dok::test::inForkedChild([&] {
        uninstall("zeb");
        std::string fallback = server / "none";
        ParamRow serverDir(dokParams, DP_NUV_SERVERDIR, fallback.c_str());
        kxLogHostNameHook = supervisionHost;
        _kx_openlog("dok", server.path().c_str(), 0, "LOG_DEBUG");
        // Stops before the reason, so a failed try is counted whatever the cause.
        const std::string line = "startZEB: execv(" + fallback + "/zeb) failed";
        // A child that could not run the binary ends by itself.
        auto tryAt = [&](time_t t) {
            clock.set(kStart + t);
            startZEB(kDaemonArgc, daemonArgv);
            // Reaps the child that failed and clears the pid, so that the next try starts from the
            // state of having no ZEB.
            if (zebPid > 0) {
                int status = 0;
                EXPECT_EQ(waitpid(zebPid, &status, 0), zebPid);
                zebPid = -1;
            }
        };
        // Counts over the whole log, which is never emptied in this test, so the numbers add up: 1
        // after the first absence and 2 after the second.
        auto said = [&] { return countOf(dok::test::readFile(server / "dok.log.hostz"), line); };
        // The tries are 120 seconds apart, so the start limit holds none of them back. The single
        // line therefore comes from the message being kept to one, not from tries that were
        // skipped.
        for (time_t t : {0, 120, 240, 360})
            tryAt(t);
        EXPECT_EQ(said(), 1);

        install("zeb");
        clock.set(kStart + 480);
        startZEB(kDaemonArgc, daemonArgv);
        ASSERT_GT(zebPid, 0);
        // Waiting for the record makes sure the binary really ran before it is killed. That run is
        // what allows the message to be logged again.
        EXPECT_EQ(awaitRecorded("start", "zeb", 1).size(), 1u);
        kill(zebPid, SIGKILL);
        waitpid(zebPid, nullptr, 0);
        zebPid = -1;
        uninstall("zeb");
        // Two tries after the second removal add one line between them, not two.
        tryAt(600);
        tryAt(720);
        EXPECT_EQ(said(), 2);
    });
}

// A zeb others could have written (a user's, one others may write, root's
// link to a user's file), in the daemon's directory and in the server
// directory alike, is not run: nothing is started, which is said once, naming
// the program; the file and why are named by getDaemonPath2_.
TEST_F(Supervision, AZebOthersCouldHaveWrittenIsNotStarted) {
    // Giving a file to another user takes root, so the files this test needs can't be made
    // otherwise.
    if (geteuid() != 0)
        GTEST_SKIP() << dok::test::kOthersDirsNeedRoot;
    for (const dok::test::OthersFile& kind : dok::test::othersFiles()) {
        SCOPED_TRACE(kind.what);
        dok::test::inForkedChild([&] {
            const std::string zeb = server / "zeb";
            // Returns the reason expected in the log for this kind of file. An empty one means
            // there is nothing to check against.
            const std::string why = dok::test::makeOthersFile(zeb, kind);
            ASSERT_FALSE(why.empty());
            // The fallback directory is the one that already holds the refused file, so both
            // places looked in lead to the same path.
            ParamRow serverDir(dokParams, DP_NUV_SERVERDIR, server.path().c_str());
            kxLogHostNameHook = supervisionHost;
            std::filesystem::remove(server / "dok.log.hostz");
            // Both lines are errors.
            _kx_openlog("dok", server.path().c_str(), 0, "LOG_ERR");
            for (time_t t : {0, 120}) {
                clock.set(kStart + t);
                startZEB(kDaemonArgc, daemonArgv);
                EXPECT_EQ(zebPid, -1) << "a zeb was started";
            }
            const std::string log = dok::test::readFile(server / "dok.log.hostz");
            const std::string refused = "getDaemonPath2_: Can't access " + zeb + ": " + why;
            // Each try logs the refusal twice: first ending in ". Trying" and the fallback
            // directory, then, for the fallback itself, ending right after the reason. Two tries
            // give 2 of each. The patterns don't overlap, as the second needs the newline directly
            // after the full stop.
            EXPECT_EQ(countOf(log, refused + ". Trying " + server.path() + ".\n"), 2) << log;
            EXPECT_EQ(countOf(log, refused + ".\n"), 2) << log;
            const std::string named = "startZEB: zeb is not started: no directory the daemon may run programs from "
                                      "holds one it may run";
            // Unlike the two refusals, this line comes once for both tries.
            EXPECT_EQ(countOf(log, named), 1) << log;
            EXPECT_TRUE(recorded("start", "zeb").empty()) << "zeb ran";
            // The file stays on disk after the child ends, so it is made root's again before the
            // next kind is tried.
            ASSERT_TRUE(dok::test::makeRootsFile(zeb));
        });
    }
}

TEST_F(Supervision, YxdHostsAreTheHostsNamedInTheSetting) {
    const char* me = kx_getmyhostname();
    ASSERT_NE(me, nullptr);
    std::string upper = me;
    // The cast keeps toupper defined for bytes that would be negative as a plain char.
    for (char& ch : upper)
        ch = (char)toupper((unsigned char)ch);
    // Two spaces before the name and a tab after it check that any run of blanks separates hosts.
    // The upper-case row checks that case doesn't matter.
    std::string among = std::string("other1  ") + me + "\tother2";
    struct Case {
        const char* hosts;
        int yxdHost;
    } cases[] = {
        {nullptr, 0}, {"", 0}, {"other1 other2", 0}, {among.c_str(), 1}, {upper.c_str(), 1},
    };
    for (const Case& c : cases) {
        ParamRow hosts(dokParams, DP_QAL_YORBEX_HOSTS, c.hosts);
        EXPECT_EQ(isYxdHost(), c.yxdHost) << (c.hosts ? c.hosts : "(unset)");
    }
}

TEST_F(Supervision, YxdRunsOnlyOnItsHostsWithoutArgumentsInTheLibraryDirectory) {
    // yxd keeps the standard descriptors from debug level 1 on, where ZEB still gets none. A
    // library path the daemon already has is passed on, and QAL_LIBDIR fills in only when there is
    // none.
    struct Case {
        const char* ldPath;  // LD_LIBRARY_PATH of the daemon, null: none
        int debug;
        std::string expectLd;  // "" for QAL_LIBDIR
        std::string fds;
    } cases[] = {{nullptr, 0, "", ""}, {"/keep/lib", 1, "/keep/lib", openStandardDescriptors()}};
    std::string libDir = server / "lib";
    std::filesystem::create_directories(libDir);
    env.set("QAL_LIBDIR", libDir);
    dokConfReady = 0;  // no ZEB in this test
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        if (c.ldPath != nullptr)
            env.set("LD_LIBRARY_PATH", c.ldPath);
        else
            env.unset("LD_LIBRARY_PATH");
        dok_debug = c.debug;
        clock.set(kStart + 120 * (time_t)i);
        // The last argument says whether this is a host of yxd. Both turns run at the same clock
        // time, so the turn with 0 must not count as a start, or the one with 1 would be held back
        // by the 120 seconds.
        dok::siblingDaemonsTurn(kDaemonArgc, daemonArgv, 0);
        EXPECT_EQ(yxdPid, -1) << "not a host of yxd";
        dok::siblingDaemonsTurn(kDaemonArgc, daemonArgv, 1);
        EXPECT_GT(yxdPid, 0);
        auto runs = awaitRecorded("start", "yxd", i + 1);
        ASSERT_EQ(runs.size(), i + 1);
        RecordedRun& run = runs[i];
        EXPECT_EQ(run["argv"], server / "yxd");
        EXPECT_EQ(run["env STARTED_BY_FOD"], "yes");
        EXPECT_EQ(run["env LD_LIBRARY_PATH"], c.expectLd.empty() ? libDir : c.expectLd);
        EXPECT_EQ(run["cwd"], libDir);
        EXPECT_EQ(run["fds"], c.fds);
        EXPECT_EQ(run["ignored"], "");
        signalChild(yxdPid, SIGKILL);
        // Reaping is what sets yxdPid back to -1. The next case's first turn expects to find it
        // so.
        ASSERT_TRUE(reapUntil([] { return yxdPid == -1; }));
        dok::reportYxdExit("main");
    }
}

TEST_F(Supervision, AMissingYxdIsLoggedAndTriedAgainOnlyAfter120Seconds) {
    uninstall("yxd");
    std::string fallback = server / "none";
    ParamRow serverDir(dokParams, DP_QAL_SERVERDIR, fallback.c_str());
    dokConfReady = 0;
    std::string line = "startYXD: Cannot access " + fallback + "/yxd, unable to start Yorbex\n";
    std::string errors = linesAtLevel(LOG_ERR, [&] {
        // A failed try counts toward the limit as well: the one at 0 logs the line, and those at
        // 60 and 119 don't try at all. At 120 the line is logged again.
        for (time_t t : {0, 60, 119}) {
            clock.set(kStart + t);
            dok::siblingDaemonsTurn(kDaemonArgc, daemonArgv, 1);
        }
    });
    EXPECT_EQ(countOf(errors, line), 1) << errors;
    clock.set(kStart + 120);
    errors = linesAtLevel(LOG_ERR, [] { EXPECT_EQ(startYXD(), -1); });
    EXPECT_EQ(countOf(errors, line), 1) << errors;
    EXPECT_EQ(yxdPid, -1);
}

TEST_F(Supervision, TheEndOfYxdIsReportedByTheNextTurn) {
    env.set("SIBLING_YXD_AFTER", "0");
    env.set("SIBLING_YXD_EXIT", "3");
    dokConfReady = 0;
    dok::siblingDaemonsTurn(kDaemonArgc, daemonArgv, 1);
    ASSERT_GT(yxdPid, 0);
    ASSERT_TRUE(reapUntil([] { return yxdPid == -1; }));
    // The first turn reports the end and the second shows that it isn't reported twice. The clock
    // stands still, so neither may restart yxd.
    std::string warnings = linesAtLevel(LOG_WARNING, [] {
        dok::siblingDaemonsTurn(kDaemonArgc, daemonArgv, 1);
        dok::siblingDaemonsTurn(kDaemonArgc, daemonArgv, 1);
    });
    EXPECT_EQ(countOf(warnings, "main: yxd died (exit_code=3, exit_sig=0, stop_sig=0 )\n"), 1) << warnings;
    EXPECT_EQ(yxdPid, -1) << "restarted within 120 seconds";
    clock.advance(120);
    dok::siblingDaemonsTurn(kDaemonArgc, daemonArgv, 1);
    EXPECT_GT(yxdPid, 0);
}

TEST_F(Supervision, TheTurnStartsZebOnceTheConfigurationIsReadyAndSupervisesThePlatformDaemons) {
    env.set("SIBLING_KIV_AFTER", "0");
    env.set("SIBLING_KIV_EXIT", "4");
    ASSERT_EQ(initkservice(), 0);
    // Until the configuration is ready a turn starts neither ZEB nor kiv, even though initkservice
    // has already succeeded.
    dokConfReady = 0;
    dok::siblingDaemonsTurn(kDaemonArgc, daemonArgv, 0);
    EXPECT_EQ(zebPid, -1);
    EXPECT_EQ(kiv.pid, -1);
    dokConfReady = 1;
    dok::siblingDaemonsTurn(kDaemonArgc, daemonArgv, 0);
    EXPECT_GT(zebPid, 0);
    EXPECT_GT(kiv.pid, 0);
    ASSERT_TRUE(reapUntil([] { return kiv.pid == -1; }));
    // Reaping only clears the pid. The notice with the exit value comes from the turn after it.
    std::string notices = linesAtLevel(LOG_NOTICE, [] { dok::siblingDaemonsTurn(kDaemonArgc, daemonArgv, 0); });
    EXPECT_EQ(countOf(notices, "logkservice_exited: kernel service kiv exited with value <4>\n"), 1) << notices;
}

TEST_F(Supervision, TheStandInKivSendsItsHeartbeatFromAPrivilegedPort) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_in at;
    memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(getsockname(sock, reinterpret_cast<struct sockaddr*>(&at), &len), 0);
    env.set("SIBLING_DOK_PORT", std::to_string(ntohs(at.sin_port)));
    env.set("SIBLING_KIV_HEARTBEAT", "1");
    ASSERT_EQ(initkservice(), 0);
    ASSERT_EQ(startkservice(&kiv), 0);

    // The first one at start, the next a second later.
    for (int beat = 0; beat < 2; beat++) {
        struct pollfd p = {sock, POLLIN, 0};
        // The deadline makes a missing heartbeat fail the test instead of hanging it in recvfrom.
        ASSERT_EQ(poll(&p, 1, (int)std::chrono::milliseconds(dok::test::kEventDeadline).count()), 1) << beat;
        char buf[256];
        struct sockaddr_in from;
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
        // The service number takes 4 bytes in XDR, leaving 16 of the 20 for the header. hdr.length
        // counts only what follows the header, hence 4 below. The buffer is larger, so a longer
        // datagram would show up here.
        ASSERT_EQ(n, 20);
        XDR xdrs;
        xdrmem_create(&xdrs, buf, (u_int)n, XDR_DECODE);
        NUVHeader hdr;
        int service = 0;
        ASSERT_TRUE(xdr_NUVHeader(&xdrs, &hdr));
        ASSERT_TRUE(xdr_int(&xdrs, &service));
        EXPECT_EQ(hdr.opCode, DOK_SERV_AVAIL);
        EXPECT_EQ(hdr.version, NUV_XDR_VERSION);
        EXPECT_EQ(hdr.length, 4u);
        EXPECT_EQ(service, 3);
        int port = ntohs(from.sin_port);
        // Ports below 1024 are the privileged ones, and only the upper half of that range is
        // accepted as the sender's.
        EXPECT_TRUE(port >= 512 && port <= 1023) << port;
        xdr_destroy(&xdrs);
    }
    close(sock);
}

}  // namespace
