// The dok executable started for real: the configuration check and its exit
// statuses, the fatal ends of start-up, the daemon's sockets, a detached
// start that reaches the main loop, and the master list's wait.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/toolkit.h"
#include "comm/client/master_list.h"
#include "comm/names/name_service.h"
#include "conf/env_file.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/core/startup.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/tests/dok_run.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/fresh_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/scoped_hook.h"

namespace {

using daemontest::DokSetup;
using daemontest::localHostName;

// True when binding the port (host order) of that kind fails because it is taken.
bool portTaken(int type, int port) {
    dok::UniqueFd s(socket(AF_INET, type, 0));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(s.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
}

// Whether the process has a handler of its own for the signal, as the
// kernel reports it (the SigCgt mask of its status).
bool catchesSignal(pid_t pid, int sig) {
    const std::string status = dok::test::readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("SigCgt:\t");
    if (at == std::string::npos)
        return false;
    const unsigned long long caught = strtoull(status.c_str() + at + 8, nullptr, 16);
    return (caught >> (sig - 1) & 1) != 0;
}

// The temporaries that rewrites killed half-way left behind in a setup
// whose host cache lies in <dir>/work/dok: those long stale, which a start
// removes (the environment files', the cluster file's, the host cache's),
// and those it keeps (a fresh one, one of a file the daemon does not
// rewrite, the host cache backup's).
struct PlantedTemps {
    std::vector<std::string> stale, kept;
    explicit PlantedTemps(DokSetup& setup) {
        const std::string d = setup.dir(), cache = d + "/work/dok";
        std::filesystem::create_directories(cache);
        setup.set("NUV_WORKDIR", d + "/work");
        stale = {d + "/qal.conf.tmp.QQ11qq", d + "/nuv.conf.tmp.Ab12Cd", d + "/qal.cluster.c1.tmp.AbC123",
                 cache + "/hostcache.tmp.x1Y2z3"};
        kept = {d + "/qal.shared.tmp.AAAAAA", cache + "/hostcache.tmp.FRESH1", cache + "/hostcache.bak.tmp.AAAAAA"};
        for (const std::string& p : stale)
            plant(p, false);
        for (const std::string& p : kept)
            plant(p, p.find("FRESH") != std::string::npos);
    }
    static void plant(const std::string& path, bool fresh) {
        dok::test::writeFile(path, "half a file");
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        if (!fresh) {
            EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0) << path;
        }
    }
    // The planted files that are gone.
    std::vector<std::string> gone() const {
        std::vector<std::string> out;
        for (const auto* list : {&stale, &kept})
            for (const std::string& p : *list)
                if (!std::filesystem::exists(p))
                    out.push_back(p);
        return out;
    }
};

TEST(DokCheck, AGoodConfigurationIsCheckedWithoutSockets) {
    DokSetup setup;
    PlantedTemps temps(setup);
    auto r = setup.run({"-C"}, {"QAL_DEBUG_DOK=LC_TRACE"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A newline, then the banner, before anything else.
    EXPECT_EQ(r.err.rfind("\nDOK 1.2.7, ", 0), 0u) << r.err;
    // Debug level 2: the log goes to standard error with every debug line.
    EXPECT_NE(r.err.find(" 6 1.2.7 DOK is running in advanced workload execution mode."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("initAndConfig: step 3: readShared"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("initSock"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Checking Done."), std::string::npos);
    EXPECT_EQ(r.err.find("Warning(s)/error(s) found"), std::string::npos);
    EXPECT_EQ(temps.gone(), std::vector<std::string>{}) << "a check removes nothing";
}

// A check or a report starts no daemon: neither the daemon's log nor the
// check's own (standard error) says one is starting.
TEST(DokCheck, ChecksAndReportsLogNoStart) {
    for (const char* option : {"-C", "-t", "-T"}) {
        SCOPED_TRACE(option);
        DokSetup setup;
        setup.set("QAL_LOG_MASK", "LOG_INFO");
        auto r = setup.run({option});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string log = setup.logText();
        EXPECT_EQ(log.find("Dok starting..."), std::string::npos) << log;
        EXPECT_EQ(r.err.find("Dok starting..."), std::string::npos) << r.err;
        // What the run did read is logged as a start's reading is.
        EXPECT_NE((log + r.err).find("DOK is running in advanced workload execution mode."), std::string::npos)
            << log << r.err;
    }
}

TEST(DokCheck, PlatformModeChecksItsOwnFiles) {
    DokSetup setup(true);
    // An empty mask of the platform takes the QAL_ one, which it replaces.
    setup.set("NUV_LOG_MASK", "");
    setup.set("QAL_LOG_MASK", "LOG_INFO");
    auto r = setup.run({"-C"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Reading configuration from " + setup.dir() + "/nuv.conf"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" 5 1.2.7 DOK 1.2.7, "), std::string::npos) << r.err;  // the banner at LOG_NOTICE
    EXPECT_NE(r.err.find("Checking Done."), std::string::npos) << r.err;
}

TEST(DokCheck, AProblemOfAnyReaderOrSettingEndsWith254) {
    struct Case {
        const char* key;
        const char* value;
        const char* shared;
    } cases[] = {
        {"QAL_DOK_UDP_QUEUE", "maybe", nullptr},
        {"QAL_YV_NETWORK_NUM", "9", nullptr},
        {"QAL_EDOK_RESTARTS", "many", nullptr},
        // A line the shared file's reader refuses.
        {nullptr, nullptr, "bad cpu factor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key != nullptr ? c.key : "shared file");
        DokSetup setup;
        if (c.key != nullptr)
            setup.set(c.key, c.value);
        if (c.shared != nullptr) {
            std::string shared = daemontest::kGoodShared;
            shared.insert(shared.find("End HostModel"), "m2         ten        (a3)\n");
            setup.setShared(shared);
        }
        auto r = setup.run({"-C"});
        EXPECT_EQ(r.status, 254) << r.err;
        EXPECT_NE(r.err.find("Checking Done. Warning(s)/error(s) found."), std::string::npos) << r.err;
    }
}

TEST(DokCheck, AHostOutsideTheMasterListEndsWith248) {
    DokSetup setup;
    setup.set("QAL_MASTER_LIST", "otherhost");
    auto r = setup.run({"-C"});
    EXPECT_EQ(r.status, 248) << r.err;
    EXPECT_EQ(r.out, "Current host is a slave-only DOK host\n");
}

TEST(DokCheck, EveryFixtureConfigurationChecksGood) {
    struct Case {
        const char* fixture;
        const char* host;
        std::vector<std::string> env;
    } cases[] = {
        {"model_plain", "hosta", {}},
        {"model_platform", "hosta", {}},
        {"model_three", "hosta", {}},
        {"model_three", "hostb", {}},
        {"model_multi", "hosta", {}},
        {"model_multi", "hostd", {"QAL_MASTER_LIST=hostd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " as " + c.host);
        auto r = daemontest::Fixture{c.fixture}.dok({"-C"}, c.host, c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.rfind("\nDOK 1.2.7, ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("Checking Done."), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Warning(s)/error(s) found"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("initSock"), std::string::npos) << r.err;
    }
}

TEST(DokCheck, AFixtureHostOutsideTheMasterListOrABadSetting) {
    daemontest::Fixture three{"model_three"};
    auto r = three.dok({"-C"}, "hostc");
    EXPECT_EQ(r.status, 248) << r.err;
    EXPECT_EQ(r.out, "Current host is a slave-only DOK host\n");
    r = daemontest::Fixture{"model_plain"}.dok({"-C"}, "hosta", {"QAL_DOK_UDP_QUEUE=maybe"});
    EXPECT_EQ(r.status, 254) << r.err;
    EXPECT_NE(r.err.find("Checking Done. Warning(s)/error(s) found."), std::string::npos) << r.err;
}

TEST(DokCheck, ClusterFileProblemsEndTheCheckWithTheirStatuses) {
    const std::string me = localHostName();
    const std::string admins = "Begin ClusterAdmins\nADMINISTRATORS = root\nEnd ClusterAdmins\n";
    const std::string title = "Begin Host\nHOSTNAME MODEL TYPE SERVER RESOURCES\n";
    struct Case {
        const char* name;
        std::string cluster;
        int status;
        std::string expected;
    } cases[] = {
        {"a refused Host row", daemontest::goodCluster() + title + "otherhost nomodel ! 1 ()\nEnd Host\n", 254,
         "Checking Done. Warning(s)/error(s) found."},
        {"a client-only local host", admins + title + me + " ! ! 0 ()\notherhost ! ! 1 ()\nEnd Host\n", 254,
         "readCluster: Local host " + me + " is configured as client-only; DOK will not run on a client-only host"},
        {"the local host refused", admins + title + me + " nomodel ! 1 ()\notherhost ! ! 1 ()\nEnd Host\n", 255,
         "readCluster: Local host " + me + " not configured in Host section of file nuv.cluster.c1"},
        {"no administrator section", title + me + " ! ! 1 ()\nEnd Host\n", 255,
         "qal.cluster.c1: ClusterAdmins section missing or not valid"},
        {"the local host in no cluster file", admins + title + "otherhost ! ! 1 ()\nEnd Host\n", 255,
         "setMyClusterName: unable to find the cluster file containing local host " + me},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DokSetup setup;
        // A master list without a server of the cluster would end the read
        // before the local host is looked for.
        setup.set("QAL_MASTER_LIST", me + " otherhost");
        setup.setCluster(c.cluster);
        auto r = setup.run({"-C"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    }
}

TEST(DokStart, FatalEndsOfStartUp) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> keys;
        std::vector<std::string> erase;
        std::string expected;
    } cases[] = {
        {"no master list", {}, {"QAL_MASTER_LIST"}, "QAL_MASTER_LIST is missing."},
        {"no valid master", {{"QAL_MASTER_LIST", "nohost.invalid"}}, {}, "There is no valid host in QAL_MASTER_LIST"},
        {"candidate fetching its configuration", {{"QAL_GET_CONF", "dok"}}, {},
         "Master candidate can not set QAL_GETCONF=DOK."},
        {"no shared file", {{"QAL_CONFDIR", "/nonexistent/conf"}}, {}, "initAndConfig: DOK has exited due to a fatal error."},
        {"bad port of a host fetching its configuration",
         {{"QAL_GET_CONF", "DOK"}, {"QAL_MASTER_LIST", "otherhost"}, {"QAL_DOK_PORT", "65536"}}, {},
         "main: Invalid port number <65536> specified for QAL_DOK_PORT."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DokSetup setup;
        for (const auto& [k, v] : c.keys)
            setup.set(k, v);
        for (const std::string& k : c.erase)
            setup.erase(k);
        ISOLATE_NETWORK();
        auto r = setup.run({"-2"});
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    }
}

// A directory without the environment file, named by -d or by QAL_ENVDIR, is
// fatal and named: never a quiet read of another one (/etc's, another
// cluster's).
TEST(DokStart, AMissingEnvironmentDirectoryIsFatal) {
    DokSetup setup;
    auto r = setup.run({"-2", "-d", "/nonexistent/env"});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("main: initenv_:fopen(/nonexistent/env/qal.conf) failed, No such file or directory."),
              std::string::npos)
        << r.err;
    // The whole line: each file with the path it was looked for at. nuv.conf
    // is looked for in the directory too, then in /etc; in the directory
    // alone when NUV_ENVDIR named one (which -d replaces).
    struct Case {
        std::vector<std::string> env;
        std::string nuvPath;
    } cases[] = {{{}, "/etc/nuv.conf"}, {{"NUV_ENVDIR=/elsewhere"}, "/nonexistent/env/nuv.conf"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nuvPath);
        auto run = setup.run({"-2", "-d", "/nonexistent/env"}, c.env);
        EXPECT_EQ(run.status, 255) << run.err;
        EXPECT_NE(run.err.find(" main: initenv_(/nonexistent/env) failed. Unable to open file qal.conf "
                               "(/nonexistent/env/qal.conf) or nuv.conf (" +
                               c.nuvPath + ")\n"),
                  std::string::npos)
            << run.err;
    }
    EXPECT_NE(r.err.find("main: DOK has exited due to a fatal error."), std::string::npos) << r.err;

    // The same directory named by the environment alone.
    dok::test::ProgramRun p(daemontest::dokPath(), {"-2"},
                            {"PATH=/usr/bin:/bin", "QAL_ENVDIR=/nonexistent/env"});
    EXPECT_EQ(p.waitExit(), 255) << p.err();
    EXPECT_NE(p.err().find("main: initenv_:fopen(/nonexistent/env/qal.conf) failed, No such file or directory."),
              std::string::npos)
        << p.err();
    EXPECT_NE(p.err().find("main: initenv_(/nonexistent/env) failed."), std::string::npos) << p.err();
}

// A start that cannot read its environment file (a directory left empty,
// or mistyped) has no log but the system logger's, which a host may lack:
// it says why on standard error, naming the file, detached or in the
// foreground alike, and ends non-zero.
TEST(DokStart, AStartWithoutItsEnvironmentFileSaysWhyOnStandardError) {
    dok::test::TempDir empty;
    const std::string missing = empty.path() + "/mistyped";
    struct Case {
        const char* name;
        std::string dir;
        std::vector<std::string> options;
    } cases[] = {
        {"an empty directory, detached", empty.path(), {}},
        {"an empty directory, in the foreground", empty.path(), {"-D"}},
        {"a missing directory, detached", missing, {}},
        {"a missing directory, in the foreground", missing, {"-D"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-d", c.dir});
        // No log directory in the environment either: no log file at all.
        dok::test::ProgramRun p(daemontest::dokPath(), args, {"PATH=/usr/bin:/bin"});
        EXPECT_EQ(p.waitExit(), 255) << p.err();
        const std::string err = p.err();
        EXPECT_NE(err.find("main: initenv_:fopen(" + c.dir + "/qal.conf) failed, No such file or directory.\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("main: DOK has exited due to a fatal error.\n"), std::string::npos) << err;
    }
}

// A start whose log is the system logger's alone (no log directory) and that
// fails later (no port to bind) says why on standard error as well: in the
// foreground itself, detached through its starter.
TEST(DokStart, AStartLoggingOnlyToTheSystemLoggerSaysWhyItEndedOnStandardError) {
    ISOLATE_NETWORK();
    for (bool foreground : {true, false}) {
        SCOPED_TRACE(foreground ? "in the foreground" : "detached");
        DokSetup setup;
        setup.erase("QAL_LOGDIR");
        auto r = setup.run(foreground ? std::vector<std::string>{"-D"} : std::vector<std::string>{});
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("initSock: Service dok/udp is unknown. Read QAL Guide for help\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("initSock: DOK has exited due to a fatal error.\n"), std::string::npos) << r.err;
    }
}

// A -d directory is the one the daemon reads though QAL_ENVDIR names
// another: its port, its log directory, and the environment directory its
// programs inherit all come from the -d directory.
TEST(DokStart, TheDashDDirectoryBeatsQalEnvdir) {
    ISOLATE_NETWORK();
    DokSetup named, other;
    named.set("QAL_DOK_PORT", "36311");
    other.set("QAL_DOK_PORT", "36312");
    for (DokSetup* s : {&named, &other})
        s->set("QAL_LOG_MASK", "LOG_INFO");
    other.prepare();
    // A static program of the -d directory's server directory says what it
    // inherited.
    const std::string seen = named.dir() + "/envdir.seen";
    dok::test::writeScript(named.dir() + "/esdok.envdir",
                           "echo \"$QAL_ENVDIR\" > " + seen + ".new && mv " + seen + ".new " + seen +
                               "\necho 0\nexec sleep 60\n");
    auto p = named.start({"-D"}, {"QAL_ENVDIR=" + other.dir()});
    ASSERT_TRUE(dok::test::waitFor([&] { return !dok::test::readFile(seen).empty(); }))
        << named.logText() << other.logText() << p->err();
    EXPECT_EQ(dok::test::readFile(seen), named.dir() + "\n");
    EXPECT_TRUE(portTaken(SOCK_DGRAM, 36311));
    EXPECT_TRUE(portTaken(SOCK_STREAM, 36311));
    EXPECT_FALSE(portTaken(SOCK_DGRAM, 36312));
    EXPECT_NE(named.logText().find("Dok starting..."), std::string::npos) << named.logText();
    EXPECT_EQ(other.logText(), "");
    ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
    EXPECT_EQ(p->waitExit(), 0) << named.logText();
}

TEST(DokStart, DebugStartWithoutAPortBindsTheDebugPort) {
    ISOLATE_NETWORK();
    DokSetup setup;
    auto p = setup.start({"-2"}, {"QAL_DEBUG_DOK=LC_TRACE"});
    ASSERT_TRUE(p->waitForErr("main: Daemon running (0,36000,26)")) << p->err();
    EXPECT_TRUE(portTaken(SOCK_DGRAM, 36000));
    EXPECT_TRUE(portTaken(SOCK_STREAM, 36000));
    // The steps of the configuration ran in their order.
    std::string err = p->err();
    size_t at = 0;
    for (int step = 1; step <= 16; step++) {
        if (step == 4)
            continue;  // no parallel-environment network
        size_t found = err.find("initAndConfig: step " + std::to_string(step) + ":", at);
        ASSERT_NE(found, std::string::npos) << "step " << step << "\n" << err;
        at = found;
    }
    EXPECT_NE(err.find("main: Daemon running (0,36000,26)"), std::string::npos) << err;
    // The daemon's own handlers are in place: the main loop ends it cleanly
    // on a terminating signal.
    ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
    EXPECT_EQ(p->waitExit(), 0) << p->err();
    EXPECT_NE(p->err().find("term_handler: Received signal 15, exiting"), std::string::npos) << p->err();
}

// A stop asked for while the new master waits before taking over is the
// daemon's to handle: logged, and the end orderly with status 0, not the
// signal's default end (status 130 for Ctrl-C, nothing logged).
TEST(DokStart, AStopDuringTheTakeOverWaitIsLoggedAndOrderly) {
    ISOLATE_NETWORK();
    DokSetup setup;
    auto p = setup.start({"-2"});
    // The handlers are in place once the kernel says the daemon catches
    // SIGINT.
    ASSERT_TRUE(dok::test::waitFor([&] { return catchesSignal(p->pid(), SIGINT); })) << p->err();
    EXPECT_EQ(p->err().find("This is now the master host"), std::string::npos) << "still waiting";
    ASSERT_EQ(kill(p->pid(), SIGINT), 0);
    EXPECT_EQ(p->waitExit(), 0) << p->err();
    EXPECT_NE(p->err().find("term_handler: Received signal 2, exiting"), std::string::npos) << p->err();
}

// A host that takes its configuration from the master and crashes while it
// waits for it (no master answers) leaves its crash log in the log
// directory, as a crash at any later time does.
TEST(DokStart, ACrashWhileWaitingForTheMastersConfigurationLeavesTheCrashLog) {
    ISOLATE_NETWORK();
    DokSetup setup;
    setup.set("QAL_GET_CONF", "DOK");
    setup.set("QAL_MASTER_LIST", "otherhost");
    setup.set("QAL_DOK_PORT", "36314");
    setup.set("QAL_CRASH_LOG", "y");
    auto p = setup.start({"-D"});
    // The wait holds the port, and goes on.
    ASSERT_TRUE(dok::test::waitFor([] { return portTaken(SOCK_DGRAM, 36314) && portTaken(SOCK_STREAM, 36314); }))
        << setup.logText() << p->err();
    const pid_t daemon = p->pid();
    ASSERT_EQ(kill(daemon, SIGSEGV), 0);
    // The crash log's first lines come before the debugger runs, which may
    // take long on this program: they are what tells, or the daemon's end
    // without them.
    const std::string crashLog = setup.dir() + "/qal_root_daemons_crash.log";
    const std::string header = " pid=" + std::to_string(daemon) + " caught signal " + std::to_string(SIGSEGV) + "\n";
    dok::test::waitFor([&] {
        return dok::test::readFile(crashLog).find(header) != std::string::npos || dok::test::processEnded(daemon);
    });
    const std::string dump = dok::test::readFile(crashLog);
    EXPECT_NE(dump.find(header), std::string::npos) << "crash log: <" << dump << ">\n" << setup.logText() << p->err();
    // The daemon and the debugger, still at work, are ended: the daemon
    // first, which leaves no core behind a debugger that is gone.
    std::vector<pid_t> debuggers;
    std::istringstream children(
        dok::test::readFile("/proc/" + std::to_string(daemon) + "/task/" + std::to_string(daemon) + "/children"));
    for (pid_t child; children >> child;)
        if (dok::test::readFile("/proc/" + std::to_string(child) + "/comm") == "gdb\n")
            debuggers.push_back(child);
    p->stop();
    for (pid_t debugger : debuggers)
        kill(debugger, SIGKILL);
}

// A master candidate runs the static programs of its server directory once
// at start-up, before it serves; each is killed once read.
TEST(DokStart, AMasterCandidateRunsItsStaticProgramsAtStartUp) {
    ISOLATE_NETWORK();
    DokSetup setup;
    std::string marker = setup.dir() + "/esdok.ran";
    dok::test::writeScript(setup.dir() + "/esdok.mark", "echo $$ >> " + marker + "\necho 0\nexec sleep 60\n");
    auto p = setup.start({"-2"}, {"QAL_DEBUG_DOK=LC_TRACE"});
    ASSERT_TRUE(p->waitForErr("main: Daemon running")) << p->err();
    std::string err = p->err();
    size_t entering = err.find("Entering doStaticEdok()...");
    ASSERT_NE(entering, std::string::npos) << err;
    EXPECT_LT(entering, err.find("main: Daemon running")) << err;
    std::string ran = dok::test::readFile(marker);
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran.find('\n'), ran.size() - 1) << "one run: " << ran;
    pid_t program = (pid_t)atoi(ran.c_str());
    // Gone, or ended and not yet collected.
    EXPECT_TRUE(dok::test::waitFor([&] {
        std::string stat = dok::test::readFile("/proc/" + std::to_string(program) + "/stat");
        size_t close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
    })) << "killed once read";
    ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
    EXPECT_EQ(p->waitExit(), 0) << p->err();
}

TEST(DokStart, ANormalStartWithoutAPortOrServiceFails) {
    ISOLATE_NETWORK();
    DokSetup setup;
    setup.set("QAL_LOG_MASK", "LOG_ERR");
    auto r = setup.run({"-D"});
    EXPECT_EQ(r.status, 255) << r.err;
    std::string log = setup.logText();
    EXPECT_NE(log.find("initSock: Service dok/udp is unknown. Read QAL Guide for help"), std::string::npos) << log;
    EXPECT_NE(log.find("initSock: DOK has exited due to a fatal error."), std::string::npos) << log;
}

// Every process whose environment holds the marker, by pid.
std::vector<pid_t> processesMarked(const std::string& marker) {
    std::vector<pid_t> found;
    for (const std::string& name : dok::test::namesIn("/proc")) {
        pid_t pid = (pid_t)atoi(name.c_str());
        if (pid <= 0)
            continue;
        std::string env = dok::test::readFile("/proc/" + name + "/environ");
        if (env.find(marker) != std::string::npos)
            found.push_back(pid);
    }
    return found;
}

// The processes holding the marker, without the daemon's descendants (the
// children it forks inherit its environment): once the start is over, the
// daemon alone.
std::vector<pid_t> markedOutsideTheDaemon(const std::string& marker, pid_t daemon) {
    std::vector<pid_t> out;
    for (pid_t pid : processesMarked(marker)) {
        bool descendant = false;
        for (pid_t p = dok::test::parentOf(pid); p > 1 && !descendant; p = dok::test::parentOf(p))
            descendant = p == daemon;
        if (!descendant)
            out.push_back(pid);
    }
    return out;
}

TEST(DokStart, ADetachedStartReachesTheMainLoop) {
    ISOLATE_NETWORK();
    DokSetup setup;
    PlantedTemps temps(setup);
    setup.set("QAL_DOK_PORT", "7869");
    setup.set("QAL_LOG_MASK", "LOG_DEBUG");
    setup.set("QAL_DEBUG_DOK", "LC_TRACE");
    // The detached daemon is found and ended by this mark, whatever happens.
    std::string marker = "DOK_TEST_RUN=" + setup.dir();
    struct Guard {
        std::string marker;
        ~Guard() {
            for (pid_t pid : processesMarked(marker))
                kill(pid, SIGKILL);
        }
    } guard{marker};
    auto r = setup.run({}, {marker});
    EXPECT_EQ(r.status, 0) << r.err;  // the parent that started the daemon
    // A log line is "<month> <day> <time> <year> <pid> <level> <version> <text>".
    pid_t pid = 0;
    std::string log;
    ASSERT_TRUE(dok::test::waitFor([&] {
        log = setup.logText();
        size_t at = log.find("main: Daemon running");
        if (at == std::string::npos)
            return false;
        std::istringstream line(log.substr(log.rfind('\n', at) + 1));
        std::string month, day, time, year;
        line >> month >> day >> time >> year >> pid;
        return true;
    })) << log;
    ASSERT_GT(pid, 0) << log;
    // The starting parent and the intermediate process have left.
    EXPECT_TRUE(dok::test::waitFor([&] { return markedOutsideTheDaemon(marker, pid) == std::vector<pid_t>{pid}; }))
        << "outside the daemon: " << ::testing::PrintToString(markedOutsideTheDaemon(marker, pid));
    // The debug mask logs the parameters.
    EXPECT_NE(log.find("Logging the values of DOK parameters:"), std::string::npos) << log;
    EXPECT_NE(log.find("QAL_DOK_PORT=7869"), std::string::npos) << log;
    EXPECT_EQ(getsid(pid), pid);  // a session of its own
    std::string status = dok::test::readFile("/proc/" + std::to_string(pid) + "/status");
    EXPECT_NE(status.find("Umask:\t0022"), std::string::npos) << status;
    char cwd[4096] = "";
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(cwd, (size_t)n), "/tmp");
    EXPECT_TRUE(portTaken(SOCK_DGRAM, 7869));
    EXPECT_TRUE(portTaken(SOCK_STREAM, 7869));
    // On its way there it removed the stale temporaries of the files it
    // rewrites.
    EXPECT_EQ(temps.gone(), temps.stale) << log;
}

// ---- The master list's wait, in this process -------------------------------

class MasterListWait : public testing::Test {
protected:
    void SetUp() override {
        dok::ns_resetState();
        dok::resetMasterList();
        dok::resetDokParams();
        resolver_->add(localHostName(), {"198.18.0.1"});
        sleeps_.clear();
    }
    void TearDown() override {
        dok::resetMasterList();
        setList(nullptr);
        dok::ns_resetState();
    }
    static void setList(const char* list) {
        dok::setText(&genParams_[GP_NUV_MASTER_LIST].value, list);
        dok::setText(&genParams_[GP_QAL_MASTER_LIST].value, list);
    }
    // Each 180-second wait passes on the settable clock; after the second the
    // candidate's name resolves.
    static int fakeSleep(int ms) {
        sleeps_.push_back(ms);
        dok::test::FakeClock::advanceMs(ms);
        if (sleeps_.size() == 2)
            dok::test::dns().add("cand1", {"198.18.0.2"});
        return 0;
    }
    static inline std::vector<int> sleeps_;
    dok::test::ScopedResolver resolver_;
    dok::test::FakeClock clock_{1700000000};
    dok::test::ScopedHook<int (*)(int)> sleep_{dokStartSleepHook, &MasterListWait::fakeSleep};
};

TEST_F(MasterListWait, UnresolvableHostsAreReadAgainEvery180SecondsWithTheRetrySetting) {
    setList("cand1");
    dok::setText(&dokParams[DP_NUV_DOK_NETWORK_UNAVAIL_RETRY].value, "y");
    dok::test::LogCapture log;
    EXPECT_FALSE(dok::readMasterList());
    EXPECT_EQ(sleeps_, (std::vector<int>{180000, 180000}));
    EXPECT_EQ(getNumMasterCandidates_(), 1);
    EXPECT_EQ(getIsMasterCandidate_(), 0);
    EXPECT_TRUE(log.contains("There is no valid host in NUV_MASTER_LIST"));
}

TEST_F(MasterListWait, WithoutTheRetrySettingNoValidHostIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setList("cand1");
    EXPECT_EXIT(
        {
            _kx_openlog("dok", nullptr, 1, "LOG_DEBUG");
            dok::readMasterList();
        },
        testing::ExitedWithCode(255), "There is no valid host in NUV_MASTER_LIST(.|\n)*initMasterList: DOK has exited");
}

TEST_F(MasterListWait, ADroppedNameIsReported) {
    setList("cand0 nohost");
    resolver_->add("cand0", {"198.18.0.3"});
    EXPECT_TRUE(dok::readMasterList());
    EXPECT_TRUE(sleeps_.empty());
}

}  // namespace
