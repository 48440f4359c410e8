// Tests of the daemon's re-execution and orderly stop: the lock state and the
// options a re-executed daemon gets, a reconfiguration request that runs a
// recording "dok" in the daemon's directory (also when its acknowledgement
// cannot be sent) with the daemon's sockets open and named to it, after
// serving what the daemon took from its socket, and a shutdown request that
// stops the children and ends the process with 0, or keeps running when it
// cannot acknowledge.
#include <algorithm>
#include <set>
#include <sstream>
#include <vector>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/daemon_util.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/names/host_cache.h"
#include "daemon/core/daemon_stop.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/core/kservice.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/core/signals.h"
#include "daemon/master/conf_from_master.h"
#include "daemon/load/ext_load.h"
#include "conf/audit.h"
#include "daemon/tests/auth_fixture.h"
#include "daemon/tests/dok_run.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_proc.h"
#include "tests/support/record_run.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/wait.h"

namespace {

using daemontest::AuthFixture;
using daemontest::Block;
using daemontest::RawSender;
using daemontest::kPeerAddr;

int noPause(int) {
    return 0;
}

TEST(LockStateText, CarriesOnlyWhatStillHolds) {
    const time_t now = 1700000000;
    struct Case {
        int op;
        time_t end;
        std::string text;
    } cases[] = {
        {0, 0, "QAL_DOK_LOCK="},
        {1, now - 1, "QAL_DOK_LOCK="},
        {1, now + 60, "QAL_DOK_LOCK=1 1700000060"},
        {2, 0, "QAL_DOK_LOCK=2 0"},
        {3, now - 1, "QAL_DOK_LOCK=2 0"},
        {3, now + 5, "QAL_DOK_LOCK=3 1700000005"},
    };
    for (const Case& c : cases) {
        struct dokLock l = {0, c.op, c.end, ""};
        EXPECT_EQ(dok::lockStateText(l, now), c.text) << c.op << " " << c.end;
    }
}

TEST(ReconfigArgs, PassOnWhatTheRunningDaemonHad) {
    struct Case {
        int debug;
        const char* envDir;
        const char* virtualHost;
        int vm;
        int foreground;
        std::vector<std::string> args;
    } cases[] = {
        {0, "/etc", nullptr, 0, 0, {}},
        {0, "/ETC", nullptr, 0, 0, {}},
        {2, "/opt/conf", nullptr, 0, 0, {"-2", "-d", "/opt/conf"}},
        {0, nullptr, "vhost1", 1, 1, {"-m", "vhost1", "-vm", "-D"}},
    };
    char* savedVirtual = myVirtualHostname;
    for (const Case& c : cases) {
        dok_debug = c.debug;
        env_dir = c.envDir != nullptr ? strdup(c.envDir) : nullptr;
        myVirtualHostname = const_cast<char*>(c.virtualHost);
        dok_isVMMode = c.vm;
        dok_foreground = c.foreground;
        EXPECT_EQ(dok::reconfigArgs(), c.args);
        free(env_dir);
    }
    env_dir = nullptr;
    myVirtualHostname = savedVirtual;
    dok_debug = dok_isVMMode = dok_foreground = 0;
}

// What the daemon took from its socket and had not served when a restart
// came (queued by the listener, or taken by the main loop's own receive) is
// served before it goes: nothing arriving before the restart is lost. What
// arrives after waits in the socket for the new daemon.
constexpr int kPings = 20;

class DaemonStop : public AuthFixture {
protected:
    void SetUp() override {
        AuthFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        privileged_ = std::make_unique<RawSender>(kPeerAddr, RawSender::Port::Privileged);
        ASSERT_TRUE(privileged_->ok());
        // The restart's run records its arguments, the lock state, the
        // sockets named to it and whether each of those is open, a socket,
        // in its process.
        dok::test::writeDaemonStandIn(server_.path() + "/dok",
                                      "echo \"args $*\"; echo \"lock <$QAL_DOK_LOCK>\"; "
                                      "echo \"sockets <$QAL_DOK_SOCKETS>\"; for fd in $QAL_DOK_SOCKETS; do "
                                      "[ \"$fd\" -lt 0 ] || "
                                      "{ [ -S /proc/$$/fd/$fd ] && echo \"$fd open\" || echo \"$fd closed\"; }; done",
                                      reexec_);
        dok::test::saveDaemonDirAt(server_.path());
        zebPid = yxdPid = edok_pid = -1;
    }
    void TearDown() override {
        dok::resetAuditState();
        saveDaemonDir_(nullptr);
        zebPid = yxdPid = edok_pid = -1;
        dokLock = {};
        free(env_dir);
        env_dir = nullptr;
        AuthFixture::TearDown();
    }
    // What the re-executed "dok" recorded, once it has.
    std::string reexecuted() {
        std::string text;
        dok::test::waitFor([&] {
            text = dok::test::readFile(reexec_);
            return !text.empty();
        });
        return text;
    }
    // Auditing on: the sudoers switch, an audit directory, and a
    // configuration whose cluster lists this host. Before the test sets
    // parameters of its own: the decision reads the environment file.
    void enableAudit() {
        std::string conf = server_.path() + "/conf";
        std::filesystem::create_directories(conf);
        dok::test::writeFile(conf + "/qal.shared", daemontest::kGoodShared);
        dok::test::writeFile(conf + "/qal.cluster.c1",
                             "Begin ClusterAdmins\nADMINISTRATORS = root\nEnd ClusterAdmins\n\n"
                             "Begin Host\nHOSTNAME  MODEL  TYPE  SERVER  RESOURCES\nhosta  !  !  1  ()\n" +
                                 daemontest::localHostName() + "  !  !  1  ()\nEnd Host\n");
        dok::test::writeFile(conf + "/qal.conf", "QAL_CONFDIR=" + conf + "\nQAL_SERVERDIR=" + server_.path() +
                                                     "\nKXB_CONFDIR=" + server_.path() + "/kxb\n");
        dok::test::writeFile(conf + "/nuv.conf", "");
        env_.set("NUV_ENVDIR", conf);
        sudoRows_.set(SP_QAL_AUDIT_ENABLE, "Y");
        sudoRows_.set(SP_QAL_AUDIT_DIR, auditDir_.c_str());
        dok::resetAuditState();
        ASSERT_EQ(isAuditEnabled(), 1);
    }
    // The event texts of a daemon's audit log, one line each.
    std::string auditLines(const std::string& daemon) const {
        std::string out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(auditDir_, ec)) {
            if (e.path().filename().string().rfind(daemon + ".audit.log.", 0) != 0)
                continue;
            std::string text = dok::test::readFile(e.path());
            for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
                std::string line = text.substr(pos, nl - pos);
                size_t at = line.find(" <");
                out += (at == std::string::npos ? line : line.substr(at + 1)) + "\n";
            }
        }
        return out;
    }

    // In the child of a death test: kPings pings from the marker, taken by
    // the listener or by the main loop's own receive and not yet served;
    // the child ends with 4 when they do not arrive.
    void takePings(bool listener) {
        if (listener) {
            const int fd = fcntl(chanSock_(dokSock), F_DUPFD_CLOEXEC, 3);
            chanClose_(dokSock);
            dokSock = dok::serveUdpSocket(fd, AF_INET);
            useUdpThread = 1;
        }
        for (int ref = 1; ref <= kPings; ref++)
            marker_->send(daemontest::rawRequest(header(DOK_PING, NUV_XDR_VERSION, ref)), daemonAddr());
        if (listener && !dok::test::waitFor([] { return dok::udpListenerReceived() >= kPings; }))
            _exit(4);
        for (int taken = 0; !listener && taken < kPings;) {
            struct pollfd p = {chanSock_(dokSock), POLLIN, 0};
            if (poll(&p, 1, (int)dok::test::kEventDeadline.count() * 1000) != 1)
                _exit(4);
            taken += std::max(dok::pumpUdpSocket(chanSock_(dokSock)), 0);
        }
    }
    // The pings the marker has answers to, by their reference codes.
    std::set<int> answeredPings() {
        std::set<int> answered;
        while (answered.size() < (size_t)kPings) {
            auto r = marker_->receive();
            if (!r.has_value())
                break;
            answered.insert(r->hdr.refCode);
        }
        return answered;
    }

    // A reconfiguration request the daemon refuses, naming program and why
    // at LOG_ERR and to the requester (80, DOKE_FILE_OPEN), with the line
    // passedOver logged first when one is given: nobody is noted as having
    // stopped the daemon, and the request returns.
    void expectRestartRefused(const std::string& program, const std::string& why,
                              const std::string& passedOver = "") {
        static std::string logged, lookedFor;
        logged.clear();
        lookedFor = passedOver;
        EXPECT_EXIT(
            {
                kxSyslogSink = [](int level, const char* text) {
                    logged += std::string(text) + "\n";
                    fprintf(stderr, "%s%s\n", level == LOG_ERR ? "(error) " : "", text);
                };
                setLog_dest(0);
                request(*privileged_, header(DOK_REBOOT), Block().bytes());
                fprintf(stderr, "stopped by %d\n", stoppedByUidSet);
                const size_t at = logged.find(lookedFor + "\n");
                const size_t refused = logged.find("reconfigReq: Cannot restart: ");
                const bool first = lookedFor.empty() || (at != std::string::npos && at < refused);
                fprintf(stderr, "%s\n", first ? "passed over first" : "not passed over");
                _exit(3);
            },
            testing::ExitedWithCode(3),
            "\\(error\\) reconfigReq: Cannot restart: [^\n]* cannot be run: [^\n]*\n.*stopped by 0\npassed over first");
        auto r = privileged_->receive();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, DOKE_FILE_OPEN);
        XDR xdrs;
        xdrmem_create(&xdrs, r->body.data(), (u_int)r->body.size(), XDR_DECODE);
        qalRestartRefusal refusal{};
        EXPECT_TRUE(xdr_qalRestartRefusal(&xdrs, &refusal, &r->hdr));
        EXPECT_EQ(std::string(refusal.program != nullptr ? refusal.program : "(none)"), program);
        EXPECT_EQ(std::string(refusal.why != nullptr ? refusal.why : "(none)"), why);
        xdr_qalfree((xdrproc_t)xdr_qalRestartRefusal, &refusal, &r->hdr);
    }

    // A child that waits to be stopped.
    static int sleeper() {
        pid_t pid = fork();
        if (pid == 0) {
            for (;;)
                pause();
        }
        return pid;
    }

    dok::test::TempDir server_{0755, "dok-stop"};
    std::string reexec_ = server_.path() + "/reexec";
    std::unique_ptr<RawSender> privileged_;
    dok::test::EnvGuard env_;
    dok::test::ParamRows sudoRows_{sudoParams_};
    std::string auditDir_ = server_.path() + "/audit";
    dok::test::ScopedHook<int (*)(int)> pause_{dokTermPauseHook, &noPause};
};

TEST_F(DaemonStop, ReconfigurationReExecutesWithTheLockStateAndTheSockets) {
    dok::setText(&env_dir, "/opt/conf");
    dokLock.op = 2;
    enableAudit();
    // The daemon's listening TCP socket beside its UDP socket: both pass to
    // the new daemon, open.
    dokTcpSock = chanServSocketExt_(SOCK_STREAM, 0, 10, CHAN_OPT_REUSEADDR);
    ASSERT_GE(dokTcpSock, 0);
    const std::string udp = std::to_string(chanSock_(dokSock)), tcp = std::to_string(chanSock_(dokTcpSock));
    EXPECT_EXIT(
        {
            // A line below the default level (LOG_WARNING) is marked.
            kxSyslogSink = [](int level, const char* text) {
                fprintf(stderr, "%s%s\n", level > LOG_WARNING ? "(quiet) " : "", text);
            };
            setLog_dest(0);
            kx_setlogmask((1 << (LOG_DEBUG3 + 1)) - 1);
            logclass = LC_TRACE;
            request(*privileged_, header(DOK_REBOOT), Block().bytes());
            _exit(3);
        },
        testing::ExitedWithCode(0), "Restarting DOK\n.*reconfig: putenv <QAL_DOK_LOCK=2 0>");
    auto r = privileged_->receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, DOKE_OK);
    EXPECT_EQ(reexecuted(), "args -d /opt/conf\nlock <2 0>\nsockets <" + udp + " " + tcp + ">\n" + udp + " open\n" +
                                tcp + " open\n");
    EXPECT_EQ(auditLines("dok"), "<dok>: Daemon stopped successfully by uid <0>.\n<dok>: Audit stopped successfully.\n");
    chanClose_(dokTcpSock);
    dokTcpSock = -1;
}

// Both restarts: reconfig's, and the one a host outside the master list
// makes for the master's settings (relife).
TEST_F(DaemonStop, ARestartServesTheDatagramsTheDaemonTookFirst) {
    struct Restart {
        const char* name;
        std::function<void()> begin;  // in the child of the death test, the pings taken
    } restarts[] = {
        {"reconfig", [&] { request(*privileged_, header(DOK_REBOOT), Block().bytes()); }},
        {"relife",
         [] {
             dokRelifeSleepHook = noPause;
             relife();
         }},
    };
    for (const Restart& restart : restarts) {
        for (bool listener : {true, false}) {
            SCOPED_TRACE(std::string(restart.name) + (listener ? ", through the listener" : ", taken by the main loop"));
            EXPECT_EXIT(
                {
                    takePings(listener);
                    restart.begin();
                    _exit(3);
                },
                testing::ExitedWithCode(0), "");
            EXPECT_EQ(answeredPings().size(), (size_t)kPings) << "pings answered before the restart";
            EXPECT_FALSE(reexecuted().empty());
            std::filesystem::remove(reexec_);
        }
    }
}

// A daemon in the foreground (-D) is the process its starter waits on: it
// becomes the new daemon itself (the recording "dok" runs as this test's own
// child, not a grandchild), with its standard error, after the audit lines.
TEST_F(DaemonStop, AForegroundDaemonBecomesTheNewDaemonInPlace) {
    dok::test::writeDaemonStandIn(server_.path() + "/dok",
                                  "echo \"the new daemon's standard error\" >&2; echo \"args $*\"; echo \"parent $PPID\"",
                                  reexec_);
    enableAudit();
    EXPECT_EXIT(
        {
            dok_foreground = 1;
            request(*privileged_, header(DOK_REBOOT), Block().bytes());
            _exit(3);
        },
        testing::ExitedWithCode(0), "the new daemon's standard error");
    auto r = privileged_->receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, DOKE_OK);
    EXPECT_EQ(reexecuted(), "args -D\nparent " + std::to_string(getpid()) + "\n");
    EXPECT_EQ(auditLines("dok"), "<dok>: Daemon stopped successfully by uid <0>.\n<dok>: Audit stopped successfully.\n");
}

TEST_F(DaemonStop, ReconfigurationGoesAheadWithoutItsAcknowledgement) {
    EXPECT_EXIT(
        {
            dok_debug = 1;
            std::string body = Block().bytes();
            XDR xdrs;
            xdrmem_create(&xdrs, body.data(), (u_int)body.size(), XDR_DECODE);
            NUVHeader hdr;
            initNUVHeader_(&hdr);
            hdr.opCode = DOK_REBOOT;
            struct sockaddr_storage from = daemontest::ipv4Address(kPeerAddr, 700);
            chanClose_(dokSock);
            dokSock = -1;
            reconfigReq(&xdrs, &from, &hdr);
            _exit(3);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(reexecuted(), "args -1\nlock <>\nsockets <-1 -1>\n");
}

// A restart whose program cannot run would leave the host without a daemon
// once the daemon has said yes: it is refused, naming the program and why,
// and the daemon runs on (the request returns, nothing is executed).
TEST_F(DaemonStop, AReconfigurationWhoseProgramCannotRunIsRefusedNamingIt) {
    dok::test::TempDir fallback(0755, "dok-stop-fallback");
    dokRows_.set(DP_NUV_SERVERDIR, fallback.path().c_str());
    const std::string program = fallback.path() + "/dok";
    std::filesystem::remove(server_.path() + "/dok");
    struct Case {
        const char* what;
        std::function<void()> make;  // the program the restart would run
        std::string why;
    } cases[] = {
        {"removed, and none in the server directory", [] {}, "No such file or directory"},
        {"not executable", [&] { dok::test::writeFile(program, "#!/bin/sh\n", 0644); }, "Permission denied"},
        {"a directory", [&] { std::filesystem::create_directories(program); }, "not a regular file"},
        // Executable files that cannot start: the shell would run the first
        // and end with 0, the kernel refuses the second.
        {"an empty file", [&] { dok::test::writeFile(program, "", 0755); }, "it cannot be executed: Exec format error"},
        {"a script whose interpreter is missing",
         [&] { dok::test::writeFile(program, "#!/nonexistent/interpreter\n", 0755); },
         "it cannot be executed: No such file or directory (the interpreter or loader it names is missing)"},
        {"a program whose check run fails",
         [&] { dok::test::writeFile(program, "#!/bin/sh\necho \"cannot start: $1\"\nexit 7\n", 0755); },
         "its check run (-V) exited with status 7: cannot start: -V"},
        // No directory may serve: the program looked for is named, with why.
        {"in a server directory others may write",
         [&] {
             dok::test::writeDaemonStandIn(program, "echo restarted", reexec_);
             chmod(fallback.path().c_str(), 0777);
         },
         fallback.path() + " is writable by group or others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chmod(fallback.path().c_str(), 0755);
        std::filesystem::remove_all(program);
        c.make();
        expectRestartRefused(program, c.why);
    }
    EXPECT_FALSE(std::filesystem::exists(reexec_));
}

// Run as root, a program file others could have written could be theirs:
// the daemon's own (an upgrade unpacked with its builder's uid, a mode that
// lets anyone or a group write it, root's link to a user's file in the
// user's directory) is passed over, saying which file and why, for the
// server directory's, where none may serve either; the restart is refused
// naming the program looked for last and why, and nothing of theirs runs,
// not even its check.
TEST_F(DaemonStop, AReconfigurationOfAProgramOthersCouldHaveWrittenRunsNothingOfTheirs) {
    if (geteuid() != 0)
        GTEST_SKIP() << dok::test::kOthersDirsNeedRoot;
    dok::test::TempDir fallback(0755, "dok-stop-fallback");
    dokRows_.set(DP_NUV_SERVERDIR, fallback.path().c_str());
    const std::string own = server_.path() + "/dok";
    const std::string other = fallback.path() + "/dok";
    for (const dok::test::OthersFile& kind : dok::test::othersFiles()) {
        SCOPED_TRACE(kind.what);
        // Theirs records any run, its check's (-V) too.
        for (const std::string& program : {own, other})
            dok::test::writeScript(program, "echo \"ran as $(id -u)\" >> " + reexec_ + "\n");
        const std::string why = dok::test::makeOthersFile(own, kind);
        const std::string whyOther = dok::test::makeOthersFile(other, kind);
        ASSERT_FALSE(why.empty() || whyOther.empty());
        expectRestartRefused(other, whyOther,
                             "getDaemonPath2_: Can't access " + own + ": " + why + ". Trying " + fallback.path() + ".");
        EXPECT_FALSE(std::filesystem::exists(reexec_)) << "a program of theirs ran";
        for (const std::string& program : {own, other})
            ASSERT_TRUE(dok::test::makeRootsFile(program));
    }
}

// Should a program that cannot start reach the restart after all (it
// changed after its check), the daemon executes it directly: no shell takes
// a file the kernel cannot execute (an empty one would end with 0), and the
// failure ends the process with 255, which a service manager sees.
TEST_F(DaemonStop, AProgramTheKernelCannotExecuteIsNoShellsAndEndsTheRestartWith255) {
    dok::test::writeFile(server_.path() + "/dok", "", 0755);
    EXPECT_EXIT(
        {
            kxSyslogSink = [](int, const char* text) { fprintf(stderr, "%s\n", text); };
            setLog_dest(0);
            dok_foreground = 1;
            dok::RestartCheck program = dok::openRestartProgram(server_.path() + "/dok");
            reconfig(program);
        },
        testing::ExitedWithCode(255), "reconfig\\(\\): execv\\([^\n]*/dok\\) failed, Exec format error");
}

TEST_F(DaemonStop, RefusedReconfigurationChangesNothing) {
    dokRows_.set(DP_NUV_SLAVE_CTRL_REMOTE_HOST, "n");
    enableAudit();
    RawSender ordinary(kPeerAddr);
    RawSender outsider(daemontest::kOutsiderAddr, RawSender::Port::Privileged);
    // hostc is neither a master candidate nor this host.
    RawSender hostc(daemontest::kMarkerAddr, RawSender::Port::Privileged);
    ASSERT_TRUE(ordinary.ok() && outsider.ok() && hostc.ok());
    struct Case {
        const char* what;
        RawSender* sender;
        int reply;
    } cases[] = {
        {"root's claim from an ordinary port", &ordinary, DOKE_DENIED},
        // Its connection is shut without an answer.
        {"a host outside the cluster", &outsider, -1},
        {"a host that may not control this one", &hostc, DOKE_BAD_STRING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int code : {DOK_REBOOT, DOK_SHUTDOWN})
            EXPECT_EQ(replyTo(*c.sender, header(code), Block().bytes()), c.reply) << code;
    }
    EXPECT_EQ(stoppedByUidSet, 0);
    EXPECT_FALSE(std::filesystem::exists(reexec_));
    // Only the refused user is audited, once per request; refused hosts are
    // not. Each line is written after its reply, so their order is not fixed.
    std::vector<std::string> lines;
    std::istringstream audit(auditLines("dok"));
    for (std::string l; std::getline(audit, l);)
        lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "<dok>: Daemon coult not be restarted. uid <0> not allowed to perform control operation.",
                         "<dok>: Daemon coult not be stopped. uid <0> not allowed to perform control operation."}));
}

TEST_F(DaemonStop, ShutdownStopsTheChildrenAndEndsWithZero) {
    enableAudit();
    // The master posts the host-down event through the recording program.
    std::string runs = server_.path() + "/runs";
    std::filesystem::create_symlink(dok::test::recordRunPath(), server_.path() + "/genevent");
    genRows_.set(GP_QAL_SERVERDIR, server_.path().c_str());
    genRows_.set(GP_QAL_EVENT_RECEIVER, "receiver-1");
    env_.set("RECORD_FILE", runs);
    ASSERT_EQ(masterMe, 1);
    int children[] = {sleeper(), sleeper(), sleeper()};
    edok_pid = children[0];
    zebPid = children[1];
    yxdPid = children[2];
    EXPECT_EXIT(
        {
            // Each child is given its pause after its signal.
            dokTermPauseHook = [](int ms) {
                fprintf(stderr, "pause %d\n", ms);
                return 0;
            };
            // A line below the default level (LOG_WARNING) is marked.
            kxSyslogSink = [](int level, const char* text) {
                fprintf(stderr, "%s%s\n", level > LOG_WARNING ? "(quiet) " : "", text);
            };
            setLog_dest(0);
            kx_setlogmask((1 << (LOG_DEBUG3 + 1)) - 1);
            request(*privileged_, header(DOK_SHUTDOWN), Block().bytes());
            _exit(3);
        },
        testing::ExitedWithCode(0),
        "(^|\n)Dok shutting down: shutdown request received\npause 2000\npause 2000\npause 2000\n");
    auto r = privileged_->receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, DOKE_OK);
    for (int pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << pid;
    }
    EXPECT_EQ(auditLines("dok"), "<dok>: Daemon stopped successfully by uid <0>.\n<dok>: Audit stopped successfully.\n");
    EXPECT_EQ(auditLines("zeb"), "<zeb>: Daemon stopped successfully by uid <0>.\n<zeb>: Audit stopped successfully.\n");
    std::vector<dok::test::RecordedRun> posted = dok::test::awaitRuns(runs, 1);
    ASSERT_EQ(posted.size(), 1u);
    const char* host = kx_getmyhostname();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(posted[0].at("argv"), std::string("genevent|receiver-1|local|1|") + host);
}

TEST_F(DaemonStop, AShutdownThatCannotBeAcknowledgedDoesNotHappen) {
    dok::test::LogCapture log;
    dok_debug = 1;
    std::string body = Block().bytes();
    XDR xdrs;
    xdrmem_create(&xdrs, body.data(), (u_int)body.size(), XDR_DECODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_SHUTDOWN;
    struct sockaddr_storage from = daemontest::ipv4Address(kPeerAddr, 700);
    int saved = dokSock;
    dokSock = -1;
    shutdownReq(&xdrs, &from, &hdr);
    dokSock = saved;
    dok_debug = 0;
    EXPECT_TRUE(log.contains("shutdownReq: Error sending shutdown acknowledgement to 198.18.0.2")) << log.text();
    EXPECT_TRUE(log.contains("shutdown failed : ")) << log.text();
    EXPECT_EQ(stoppedByUidSet, 0);
}

}  // namespace
