// Tests of the daemon's signals, each in a child process that installs the
// handlers: the terminating signals and the daemon's end that the main loop
// runs for them, the ignored signals, the reaper and what it records, and the
// crash log.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crash_dump.h"
#include "base/log.h"
#include "base/params.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "comm/names/host_cache.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/core/kservice.h"
#include "daemon/core/signals.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/ext_load.h"
#include "daemon/model/cluster.h"
#include "tests/support/fresh_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"
#include "tests/support/record_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using dok::test::readFile;
using dok::test::TempDir;
using dok::test::waitFor;
using dok::test::writeScript;

// Gives the log a constant host name, so its file is dok.log.hostd on whatever machine the tests
// run; logText and the crash tests open it by that name.
const char* fixedHost() {
    return "hostd";
}

// What the child's end leaves for the parent to read: whether the daemon's
// sockets were closed when the process exited or when it paused.
struct EndRecord {
    // While a descriptor is -1, isClosed calls it closed, because fcntl on -1 fails with EBADF. A
    // "closed" in a record means something only once openDaemonSockets has filled these in.
    int udpFd = -1;
    int tcpFd = -1;
    // A plain array needs no destructor, so the path is still readable when the atexit handler
    // runs.
    char path[512] = {};
};
// Filled in the daemon child after the fork, so the test process keeps the defaults and no child
// sees the descriptors of an earlier one.
EndRecord endRecord;

// F_GETFD only asks and changes nothing. EBADF alone counts as closed; a number that was closed
// and then handed out again reads as open.
bool isClosed(int fd) {
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

void appendRecord(const std::string& what) {
    // The state is taken before the record file is opened. open hands out the lowest free number,
    // which may be that of a socket closed a moment ago, and that socket would then be recorded as
    // open.
    std::string line = what + " udp=" + (isClosed(endRecord.udpFd) ? "closed" : "open") +
                       " tcp=" + (isClosed(endRecord.tcpFd) ? "closed" : "open") + "\n";
    // O_APPEND keeps the line of the pause when the exit adds its own, so the file shows the
    // events in their order. A failed open leaves no line, and the comparison in the parent then
    // fails.
    int fd = open(endRecord.path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line.data(), line.size());
        (void)ignored;
        close(fd);
    }
}

// Runs through atexit, so its line appears only when the process ends by exit; _exit and death by
// a signal leave none. The line therefore also shows which way the daemon ended.
void recordAtExit() {
    appendRecord("exit");
}

// Takes the place of the pause and returns at once, so the test does not sit through it; the
// length asked for goes into the record instead.
int recordPause(int ms) {
    appendRecord("pause " + std::to_string(ms));
    return 0;
}

// Opens the daemon's two sockets as start-up would and notes their
// descriptors for the end record.
void openDaemonSockets(const std::string& recordPath) {
    chanInit_();
    dokSock = chanServSocketExt_(SOCK_DGRAM, 0, 0, 0);
    dokTcpSock = chanServSocketExt_(SOCK_STREAM, 0, 5, 0);
    // The raw numbers are kept so that the kernel can still be asked about them after the daemon
    // has closed its channels.
    endRecord.udpFd = chanSock_(dokSock);
    endRecord.tcpFd = chanSock_(dokTcpSock);
    snprintf(endRecord.path, sizeof endRecord.path, "%s", recordPath.c_str());
    atexit(recordAtExit);
}

// A child that plays the daemon around the handlers: it logs to the
// directory, runs setup, installs the handlers, runs installed, tells the
// parent it is ready, and then loops as the main loop does: it waits on the
// signal pipe and ends the daemon once a terminating signal was recorded.
pid_t startDaemonChild(const std::string& logDir, const std::function<void()>& setup,
                       const std::function<void()>& installed = [] {}) {
    // The parent waits on this pipe until the handlers are in place. A signal sent sooner would
    // meet the default action and kill the child instead of ending the daemon in order.
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        kxLogHostNameHook = fixedHost;
        _kx_openlog("dok", logDir.c_str(), 0, "LOG_DEBUG");
        // What setup forks does not get the daemon's handlers, since they are installed only
        // afterwards; what installed forks inherits them. The tests choose one or the other for
        // that reason.
        setup();
        installSignalHandlers();
        installed();
        char c = 1;
        if (write(ready[1], &c, 1) != 1)
            _exit(3);
        close(ready[1]);
        for (;;) {
            struct pollfd p = {dok::termSignalFd(), POLLIN, 0};
            // The result is not needed: a poll cut short by a signal such as SIGCHLD leads to
            // takeTermSignal, which gives 0 when no terminating signal is recorded, and the loop
            // waits again.
            poll(&p, 1, -1);
            if (int sig = dok::takeTermSignal())
                dok::endOnSignal(sig);
        }
    }
    // With its own write end still open the parent would never see the end of the pipe, and the
    // read below would hang if the child died before it was ready.
    close(ready[1]);
    char c = 0;
    // A failed fork comes here as well: no writer is left, read returns 0, the failure is noted
    // and the caller gets -1, on which its ASSERT_GT stops.
    if (read(ready[0], &c, 1) != 1)
        ADD_FAILURE() << "the child did not get ready";
    close(ready[0]);
    return pid;
}

// Blocks until the child has ended. If waitpid fails, status stays 0 and would look like an exit
// with status 0, so the expectation here is what reports that case.
int waitForExit(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

class Signals : public testing::Test {
protected:
    // waitpid works on children only. Without this setting, yxd, forked by the daemon child, would
    // pass to another process at the daemon's end and could not be checked from here.
    void SetUp() override {
        // Grandchildren that outlive the daemon child become ours.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }

    std::string logText() const { return readFile(dir / "dok.log.hostd"); }

    TempDir dir;
};

TEST_F(Signals, EveryTerminatingSignalEndsTheDaemonWithStatusZero) {
    // On Linux the default action of each of these ends the process by the signal, so an exit with
    // status 0 shows that the signal was recorded and went through endOnSignal.
    const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGPROF, SIGPWR};
    for (int sig : signals) {
        // appendRecord appends, so each signal needs a file of its own for the exact comparison at
        // the end of the round.
        std::string record = dir / ("end." + std::to_string(sig));
        pid_t pid = startDaemonChild(dir.path(), [&] { openDaemonSockets(record); });
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, sig), 0);
        int status = waitForExit(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << sig << ": " << status;
        const std::string log = logText();
        // The nine daemons use the same log file name. The comma after the number keeps signal 1
        // from matching the line of signal 10, 12 or 15.
        const size_t at = log.find("term_handler: Received signal " + std::to_string(sig) + ", exiting");
        ASSERT_NE(at, std::string::npos) << sig;
        // "<month> <day> <time> <year> <pid> <level> ...", read by place (the
        // pid may be the year): a stop asked for is no error.
        std::istringstream line(log.substr(log.rfind('\n', at) + 1));
        std::string month, day, time, year;
        pid_t logged = -1;
        int level = -1;
        line >> month >> day >> time >> year >> logged >> level;
        EXPECT_EQ(logged, pid) << sig << ": " << log;
        EXPECT_EQ(level, sig == SIGTERM || sig == SIGINT ? LOG_NOTICE : LOG_ERR) << sig << ": " << log;
        // The whole file is compared: the exit handler ran once, and both sockets were already
        // closed by then.
        EXPECT_EQ(readFile(record), "exit udp=closed tcp=closed\n") << sig;
    }
}

TEST_F(Signals, OnTheMasterTheEndStopsTheLoadProgramAndPostsTheEventButLeavesYxd) {
    std::string runs = dir / "runs";
    std::string sbin = dir / "sbin";
    std::filesystem::create_directories(sbin);
    // The daemon looks for genevent in its server directory, which is pointed at sbin below, and
    // so runs the recorder, which notes its arguments in RECORD_FILE.
    std::filesystem::create_symlink(dok::test::recordRunPath(), sbin + "/genevent");
    std::string edokSeen = dir / "edok.seen";
    // The .up file is written after the trap is set, so once it exists a SIGTERM cannot kill the
    // shell unnoticed. The shell runs the trap only when the current sleep returns, up to a second
    // later, which is why the TERM file is waited for.
    std::string edok = writeScript(dir / "edok", "trap 'echo TERM > " + edokSeen + "; exit 0' TERM\n"
                                                 "echo up > " + edokSeen + ".up\n"
                                                 "while :; do sleep 1; done\n");
    std::string record = dir / "end";
    std::string yxdFile = dir / "yxd.pid";
    // Set before the fork, so that the daemon child and the genevent it starts inherit it.
    setenv("RECORD_FILE", runs.c_str(), 1);

    pid_t pid = startDaemonChild(dir.path(), [&] {
        openDaemonSockets(record);
        masterMe = 1;
        // Static because myClusterPtr is used at the daemon's end, long after this lambda has
        // returned.
        static clusterNode local = {};
        local.name = const_cast<char*>("c1");
        myClusterPtr = &local;
        genParams_[GP_QAL_SERVERDIR].value = strdup(sbin.c_str());
        genParams_[GP_QAL_EVENT_RECEIVER].value = strdup("receiver-1");
        dokTermPauseHook = recordPause;
        edok_pid = fork();
        if (edok_pid == 0) {
            execl("/bin/sh", "sh", edok.c_str(), (char*)nullptr);
            // If exec fails, _exit skips the atexit handler copied from the daemon child, which
            // would add a false exit line to the record.
            _exit(127);
        }
        yxdPid = fork();
        if (yxdPid == 0) {
            for (;;)
                pause();
        }
        // The fork gave the child its own memory, so the pid of yxd reaches the test through a
        // file.
        FILE* f = fopen(yxdFile.c_str(), "w");
        fprintf(f, "%d\n", yxdPid);
        fclose(f);
        // The load program is ready for its signal.
        while (access((edokSeen + ".up").c_str(), F_OK) != 0)
            usleep(1000);
    });
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = waitForExit(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    unsetenv("RECORD_FILE");

    EXPECT_NE(logText().find("term_handler: Received signal 15, exiting"), std::string::npos) << logText();
    // The sockets were closed before the pause that the load program was
    // given after its SIGTERM.
    EXPECT_EQ(readFile(record), "pause 2000 udp=closed tcp=closed\nexit udp=closed tcp=closed\n");
    EXPECT_TRUE(waitFor([&] { return readFile(edokSeen) == "TERM\n"; })) << readFile(edokSeen);

    std::vector<dok::test::RecordedRun> posted = dok::test::awaitRuns(runs, 1);
    ASSERT_EQ(posted.size(), 1u);
    const char* host = kx_getmyhostname();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(posted[0].at("argv"), std::string("genevent|receiver-1|c1|1|") + host);

    // yxd runs on (now a child of this test process).
    pid_t yxd = atoi(readFile(yxdFile).c_str());
    // A missing or empty file gives 0, and kill with pid 0 would send SIGKILL to the whole process
    // group of the test.
    ASSERT_GT(yxd, 0);
    // With WNOHANG, 0 means a child that still runs; a yxd that had been stopped would give its
    // pid.
    EXPECT_EQ(waitpid(yxd, nullptr, WNOHANG), 0) << "yxd was stopped";
    kill(yxd, SIGKILL);
    waitpid(yxd, nullptr, 0);
    // Collects the other orphans, such as the load program's shell, until waitpid fails because no
    // child is left.
    while (waitpid(-1, nullptr, 0) > 0) {
    }
}

TEST_F(Signals, PipeAndAlarmAreIgnored) {
    std::string record = dir / "end";
    pid_t pid = startDaemonChild(
        dir.path(), [&] { openDaemonSockets(record); },
        [] {
            // Raised before the ready byte is written: with the default action either signal would
            // kill the child here, and startDaemonChild would report that it did not get ready.
            raise(SIGPIPE);
            raise(SIGALRM);
        });
    ASSERT_GT(pid, 0);
    // Alive after both: only the terminating signal ends it.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = waitForExit(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Signals, AForkedChildThatKeptTheHandlersEndsByTheSignal) {
    std::string record = dir / "end";
    std::string childFile = dir / "query.pid";
    pid_t pid = startDaemonChild(dir.path(), [&] { openDaemonSockets(record); },
                                 [&] {
                                     // A query answered in a forked child.
                                     pid_t query = fork();
                                     // This child has the handlers but no loop that watches the
                                     // signal pipe, so a handler that merely recorded the signal
                                     // would leave it running for good.
                                     if (query == 0) {
                                         for (;;)
                                             pause();
                                     }
                                     FILE* f = fopen(childFile.c_str(), "w");
                                     fprintf(f, "%d\n", query);
                                     fclose(f);
                                 });
    ASSERT_GT(pid, 0);
    pid_t query = atoi(readFile(childFile).c_str());
    ASSERT_GT(query, 0);
    // kill with signal 0 still succeeds on a zombie. The ESRCH waited for next therefore shows
    // that the daemon collected the child, not just that it ended.
    ASSERT_EQ(kill(query, SIGTERM), 0);
    // Ended, and collected by the daemon's reaper.
    EXPECT_TRUE(waitFor([&] { return kill(query, 0) != 0 && errno == ESRCH; }));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the daemon ended with its child";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = waitForExit(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Forks a child that ends at once with the given status.
pid_t childExiting(int code) {
    // _exit keeps the child from running the exit handlers and flushing the stdio buffers it
    // copied from its parent.
    pid_t pid = fork();
    if (pid == 0)
        _exit(code);
    return pid;
}

// Waits until the child has ended, leaving it to be collected.
void awaitEnd(pid_t pid) {
    siginfo_t info;
    waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT);
}

TEST(Reaper, OneSigchldCollectsEveryChildThatEndedAndRecordsYxd) {
    dok::test::inFreshProcess([] {
        installSignalHandlers();
        // SIGCHLD does not queue: while it is blocked, seven ended children leave one pending
        // signal, so the handler has to collect in a loop. The block also lets the pids below be
        // stored before the reaper compares them.
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld, nullptr);
        nuvEnabled = 1;
        masterMe = 1;
        edok_pid = childExiting(0);
        zebPid = childExiting(0);
        yxdPid = childExiting(3);
        kiv.pid = childExiting(1);
        wyrtax.pid = childExiting(1);
        pid_t other = childExiting(0);
        // A child that a helper collected itself: the reaper finds it gone.
        pid_t helperOwn = childExiting(0);
        ASSERT_EQ(waitpid(helperOwn, nullptr, 0), helperOwn);
        pid_t yxd = yxdPid;
        int kivPid = kiv.pid;
        // Each child must have ended before the signal is let through, or a later end would bring
        // a second SIGCHLD and hide a handler that collects only one.
        for (pid_t p : {(pid_t)edok_pid, (pid_t)zebPid, yxd, (pid_t)kivPid, (pid_t)wyrtax.pid, other})
            awaitEnd(p);

        // The handler can interrupt code between a call and its look at errno. EDOM is a value
        // that a waitpid loop running out of children would replace with ECHILD.
        errno = EDOM;
        // The one pending SIGCHLD arrives here.
        sigprocmask(SIG_UNBLOCK, &chld, nullptr);
        EXPECT_EQ(errno, EDOM) << "the handler changed errno";
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD) << "a child was left uncollected";
        EXPECT_EQ(edok_pid, -1);
        EXPECT_EQ(zebPid, -1);
        EXPECT_EQ(yxdPid, -1);
        EXPECT_EQ(yxdExitStatus.pid, yxd);
        // A wait status holds the exit code in its second byte, so exit code 3 is 3 << 8, or 768.
        EXPECT_EQ(yxdExitStatus.status, 3 << 8);
        for (kservice* ks : {&kiv, &wyrtax}) {
            EXPECT_EQ(ks->pid, -1) << ks->name;
            EXPECT_EQ(ks->exited, 1) << ks->name;
            EXPECT_EQ(ks->lastStatus, 1 << 8) << ks->name;
        }

        // The loop reports yxd's end once.
        dok::test::LogCapture log;
        EXPECT_TRUE(dok::reportYxdExit("main"));
        EXPECT_FALSE(dok::reportYxdExit("main"));
        EXPECT_TRUE(log.contains("main: yxd died (exit_code=3, exit_sig=0, stop_sig=0 )\n")) << log.text();
        EXPECT_EQ(yxdExitStatus.pid, 0);
    });
}

TEST(Reaper, PlatformDaemonsAreHandedTheirEndsOnlyInPlatformModeAndWyrtaxOnlyOnTheMaster) {
    struct Case {
        int platform;
        int master;
        bool kivRecorded;
        bool wyrtaxRecorded;
    } cases[] = {{1, 1, true, true}, {1, 0, true, false}, {0, 1, false, false}};
    // Each case needs a fresh process, since the handlers, the two modes and the service records
    // are global and would carry over.
    for (const Case& c : cases) {
        dok::test::inFreshProcess([&] {
            installSignalHandlers();
            nuvEnabled = c.platform;
            masterMe = c.master;
            sigset_t chld;
            sigemptyset(&chld);
            sigaddset(&chld, SIGCHLD);
            sigprocmask(SIG_BLOCK, &chld, nullptr);
            // The pid is kept in a local as well, because a recorded end sets the one in the
            // record to -1.
            int kivPid = kiv.pid = childExiting(2);
            int wyrtaxPid = wyrtax.pid = childExiting(2);
            awaitEnd(kivPid);
            awaitEnd(wyrtaxPid);
            sigprocmask(SIG_UNBLOCK, &chld, nullptr);
            EXPECT_EQ(kiv.pid, c.kivRecorded ? -1 : kivPid);
            EXPECT_EQ(wyrtax.pid, c.wyrtaxRecorded ? -1 : wyrtaxPid);
            EXPECT_EQ(kiv.exited, c.kivRecorded ? 1 : 0);
            EXPECT_EQ(wyrtax.exited, c.wyrtaxRecorded ? 1 : 0);
        });
    }
}

TEST(Reaper, CheckserviceCountsRepeatedStatusesUpTo120) {
    kservice ks = {"kiv", nullptr, -1, 0, 0, -1, 0, 0, 0, 0, 0};
    checkservice(&ks, 42, 256);
    EXPECT_EQ(ks.exited, 0) << "no child of the record";
    // Status 256 is exit code 1. With 130 equal ends the count runs well past the limit, so only a
    // capped count can stand at 120. The pid is set anew each round because a recorded end clears
    // it.
    for (int i = 0; i < 130; i++) {
        ks.pid = 100 + i;
        checkservice(&ks, 999, 256);
        EXPECT_EQ(ks.pid, 100 + i) << "another child";
        checkservice(&ks, 100 + i, 256);
        EXPECT_EQ(ks.pid, -1);
    }
    EXPECT_EQ(ks.exited, 1);
    EXPECT_EQ(ks.lastStatus, 256);
    EXPECT_EQ(ks.exitCount, 120);
    ks.pid = 7;
    // Status 9 is death by SIGKILL. It differs from the stored 256, so the first end with it sets
    // the count to 0; only repeats are counted.
    checkservice(&ks, 7, 9);
    EXPECT_EQ(ks.exitCount, 0) << "a new status starts the count again";
    EXPECT_EQ(ks.lastStatus, 9);
}

TEST(Reaper, WaitStatusesAreTakenApartAsTheLoopReportsThem) {
    // The low seven bits hold the signal that killed the process and 0x80 the core flag, so
    // SIGSEGV with a core is 11 + 128 = 139. A low byte of 0x7f means stopped, with the signal in
    // the next byte; it must not be read as death by signal 127.
    struct Case {
        int status;
        int exitCode, exitSig, stopSig;
        bool core;
    } cases[] = {
        {3 << 8, 3, 0, 0, false},
        {SIGKILL, 0, SIGKILL, 0, false},
        {SIGSEGV | 0x80, 0, SIGSEGV, 0, true},
        {(SIGSTOP << 8) | 0x7f, 0, 0, SIGSTOP, false},
    };
    for (const Case& c : cases) {
        dok::WaitParts p = dok::waitStatusParts(c.status);
        EXPECT_EQ(p.exitCode, c.exitCode) << c.status;
        EXPECT_EQ(p.exitSig, c.exitSig) << c.status;
        EXPECT_EQ(p.stopSig, c.stopSig) << c.status;
        EXPECT_EQ(p.core, c.core) << c.status;
    }
}

class CrashLog : public testing::Test {
protected:
    void SetUp() override {
        // Prints its arguments instead of attaching to anything, so a "debugger: " line in the
        // dump shows that the crash handler ran it.
        debugger = writeScript(dir / "fake-gdb", "echo \"debugger: $*\"\n");
    }
    // In a child that dies by the fault: logs to the directory, installs the
    // handlers with QAL_CRASH_LOG as given, and faults.
    void crash(const char* crashLog) {
        // The fast style runs the statement in a plain fork, which shares this fixture's directory
        // and script. A re-executed copy would build a fixture of its own, and the files would not
        // be found here.
        GTEST_FLAG_SET(death_test_style, "fast");
        EXPECT_EXIT(
            {
                // No core file from this child.
                prctl(PR_SET_DUMPABLE, 0);
                kxLogHostNameHook = fixedHost;
                kxDebuggerPath = debugger.c_str();
                _kx_openlog("dok", dir.path().c_str(), 0, "LOG_DEBUG");
                dok::test::ParamRow serverDir(dokParams, DP_QAL_SERVERDIR, "/opt/qal/sbin");
                dok::test::ParamRow setting(dokParams, DP_QAL_CRASH_LOG, crashLog);
                installSignalHandlers();
                raise(SIGSEGV);
                _exit(0);
            },
            ::testing::KilledBySignal(SIGSEGV), "");
    }
    TempDir dir;
    std::string debugger;
};

TEST_F(CrashLog, AFaultLeavesAStackDumpWhenTheCrashLogIsOn) {
    crash("Y");
    std::string log = readFile(dir / "dok.log.hostd");
    EXPECT_NE(log.find(" 7 "), std::string::npos);
    size_t at = log.find("crash_handler installed for SIGBUS and SIGSEGV");
    ASSERT_NE(at, std::string::npos) << log;
    // On the first line of the log rfind gives npos, and the unsigned sums wrap: the start npos +
    // 1 is 0 and the length becomes at. What is cut out is the part of the line before the
    // message, where the level stands.
    std::string line = log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at) - 1);
    EXPECT_NE(line.find(" 7 "), std::string::npos) << "logged at LOG_DEBUG: " << line;
    std::string dump = readFile(dir / "qal_root_daemons_crash.log");
    EXPECT_NE(dump.find("/opt/qal/sbin/dok pid="), std::string::npos) << dump;
    EXPECT_NE(dump.find("caught signal " + std::to_string(SIGSEGV)), std::string::npos) << dump;
    EXPECT_NE(dump.find("debugger: "), std::string::npos) << dump;
}

// A log directory others may write: said at start-up, with the directory
// and why, and a crash writes nothing there.
TEST_F(CrashLog, ADirectoryOthersMayWriteIsNamedAtStartAndGetsNoDump) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    // The lower-case letter turns the crash log on as well; without the setting no crash_handler
    // line is logged at all, as the next test shows.
    crash("y");
    const std::string log = readFile(dir / "dok.log.hostd");
    EXPECT_NE(log.find("crash_handler: A crash would write no crash log: " + dir.path() +
                       " is writable by group or others"),
              std::string::npos)
        << log;
    EXPECT_NE(access((dir / "qal_root_daemons_crash.log").c_str(), F_OK), 0);
}

TEST_F(CrashLog, WithoutTheSettingAFaultTakesItsDefaultAction) {
    // crash itself checks that the child still dies by SIGSEGV, so what is left to check is that
    // nothing was announced and no dump was written.
    crash(nullptr);
    EXPECT_EQ(readFile(dir / "dok.log.hostd").find("crash_handler"), std::string::npos);
    EXPECT_NE(access((dir / "qal_root_daemons_crash.log").c_str(), F_OK), 0);
}

}  // namespace
