// Tests of the external static load programs: which directories and programs
// run, once per process and within one shared time limit; how their output
// is read and checked; the user they run as; that each is killed once read;
// and that their pairs become this host's instances and maps.
#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "daemon/load/static_edok.h"
#include "daemon/tests/map_fixture.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"

namespace daemontest {
namespace {

using Names = std::vector<std::string>;

class StaticEdok : public MapModel {
protected:
    void SetUp() override {
        MapModel::SetUp();
        myHostPtr = h1_;
        dok::resetStaticEdok();
        setParam(DP_NUV_SERVERDIR, dirA.path().c_str());
    }
    void TearDown() override {
        collect();
        myHostPtr = nullptr;
        local_->nAdmins = 0;
        local_->adminIds = nullptr;
        local_->admins = nullptr;
        MapModel::TearDown();
    }

    // Collects every program started so far; their wait statuses in start
    // order.
    std::vector<int> collect() {
        std::vector<int> statuses;
        for (pid_t pid : dok::staticEdokPids()) {
            if (collected_.count(pid) != 0)
                continue;
            int status = 0;
            EXPECT_EQ(waitpid(pid, &status, 0), pid);
            collected_.insert(pid);
            statuses.push_back(status);
        }
        return statuses;
    }
    // As in a new process: the programs have not run.
    void freshProcess() {
        collect();
        dok::resetStaticEdok();
    }

    // A program that notes its run in the directory's "runs" file and then
    // does what body says.
    static std::string program(const dok::test::TempDir& dir, const std::string& name, const std::string& body) {
        return dok::test::writeScript(dir / name, "echo " + name + " >> " + dir / "runs" + "\n" + body);
    }
    static Names runs(const dok::test::TempDir& dir) {
        Names out;
        std::string text = dok::test::readFile(dir / "runs");
        for (size_t at = 0; at < text.size();) {
            size_t nl = text.find('\n', at);
            out.push_back(text.substr(at, nl - at));
            at = nl == std::string::npos ? text.size() : nl + 1;
        }
        return out;
    }
    // The entries of the directory in the order readdir gives them, without
    // the "runs" file.
    static Names directoryOrder(const dok::test::TempDir& dir) {
        Names out;
        DIR* d = opendir(dir.path().c_str());
        while (const struct dirent* e = d != nullptr ? readdir(d) : nullptr)
            if (strncmp(e->d_name, "esdok.", 6) == 0)
                out.push_back(e->d_name);
        if (d != nullptr)
            closedir(d);
        return out;
    }

    dok::test::TempDir dirA{0755, "dok-esdok"};
    dok::test::TempDir dirB{0755, "dok-esdok"};
    dok::test::ScopedHook<int> timeout{esdokTimeout, 10};
    std::set<pid_t> collected_;
};

// The same directory under two names (the same text, a link, another path
// to it) runs once; another one runs after it; a directory that cannot be
// compared runs nothing.
TEST_F(StaticEdok, EachServerDirectoryRunsOnce) {
    program(dirA, "esdok.a", "echo 0\n");
    program(dirB, "esdok.b", "echo 0\n");
    std::string link = dirB / "to-a";
    std::filesystem::create_directory_symlink(dirA.path(), link);
    struct Case {
        std::string second;
        int result;
        Names runsA;
        Names runsB;
    } cases[] = {
        {dirA.path(), 0, {"esdok.a"}, {}},
        {link, 0, {"esdok.a"}, {}},
        {dirA.path() + "/.", 0, {"esdok.a"}, {}},
        {"", 0, {"esdok.a"}, {}},
        {dirB.path(), 0, {"esdok.a"}, {"esdok.b"}},
        {dirB / "missing", -1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        freshProcess();
        std::filesystem::remove(dirA / "runs");
        std::filesystem::remove(dirB / "runs");
        setParam(DP_QAL_SERVERDIR, c.second.c_str());
        LevelLog log;
        EXPECT_EQ(doStaticEdok(), c.result);
        EXPECT_EQ(runs(dirA), c.runsA);
        EXPECT_EQ(runs(dirB), c.runsB);
        EXPECT_EQ(log.has("doStaticEdok: stat() failed, No such file or directory."), c.result < 0) << log.all();
    }
    // Without NUV_SERVERDIR the other directory alone runs.
    freshProcess();
    std::filesystem::remove(dirB / "runs");
    setParam(DP_NUV_SERVERDIR, nullptr);
    setParam(DP_QAL_SERVERDIR, dirB.path().c_str());
    EXPECT_EQ(doStaticEdok(), 0);
    EXPECT_EQ(runs(dirB), (Names{"esdok.b"}));
}

// The programs run as root (or as the administrator): a server directory
// others could change (a user's, or one others may write) runs none of
// them, and the log names it and why; the other server directory runs as
// before.
TEST_F(StaticEdok, AServerDirectoryOthersCouldChangeRunsNothing) {
    if (geteuid() != 0)
        GTEST_SKIP() << dok::test::kOthersDirsNeedRoot;
    program(dirA, "esdok.a", "echo 0\n");
    program(dirB, "esdok.b", "echo 0\n");
    setParam(DP_QAL_SERVERDIR, dirB.path().c_str());
    for (const dok::test::OthersDir& kind : dok::test::othersDirs()) {
        SCOPED_TRACE(kind.what);
        freshProcess();
        std::filesystem::remove(dirA / "runs");
        std::filesystem::remove(dirB / "runs");
        ASSERT_TRUE(dok::test::makeOthers(dirA.path(), kind));
        LevelLog log;
        EXPECT_EQ(doStaticEdok(), 0);
        EXPECT_EQ(runs(dirA), Names{});
        EXPECT_EQ(runs(dirB), (Names{"esdok.b"}));
        EXPECT_EQ(log.levelOf("doStaticEdokDir: Can't access " + dirA.path() + ": " + dirA.path() + kind.fault +
                              ". Its programs are not run."),
                  LOG_ERR)
            << log.all();
        ASSERT_TRUE(dok::test::makeRoots(dirA.path()));
    }
}

// A program file others could have written (a user's, one others may
// write, a link to a user's file in the user's directory) is not run, and
// the log names the entry at fault and why; the directory's other programs
// and the other server directory run as before.
TEST_F(StaticEdok, AProgramFileOthersCouldHaveWrittenIsNotRun) {
    if (geteuid() != 0)
        GTEST_SKIP() << dok::test::kOthersDirsNeedRoot;
    const std::string theirs = program(dirA, "esdok.a", "echo 0\n");
    program(dirA, "esdok.b", "echo 0\n");
    program(dirB, "esdok.c", "echo 0\n");
    setParam(DP_QAL_SERVERDIR, dirB.path().c_str());
    for (const dok::test::OthersFile& kind : dok::test::othersFiles()) {
        SCOPED_TRACE(kind.what);
        freshProcess();
        std::filesystem::remove(dirA / "runs");
        std::filesystem::remove(dirB / "runs");
        const std::string why = dok::test::makeOthersFile(theirs, kind);
        ASSERT_FALSE(why.empty());
        LevelLog log;
        EXPECT_EQ(doStaticEdok(), 0);
        EXPECT_EQ(runs(dirA), (Names{"esdok.b"}));
        EXPECT_EQ(runs(dirB), (Names{"esdok.c"}));
        EXPECT_EQ(log.levelOf("doStaticEdokDir: Can't access " + theirs + ": " + why + ". It is not run."), LOG_ERR)
            << log.all();
        ASSERT_TRUE(dok::test::makeRootsFile(theirs));
    }
}

// The pairs of every program of a directory set this host's instances or
// become maps of it, flagged as reported; the programs get the environment
// of the external load programs.
TEST_F(StaticEdok, ThePairsSetInstancesOrBecomeMapsOfThisHost) {
    ASSERT_EQ(record("snum", "5@[h1]"), 0);
    program(dirA, "esdok.one", "echo 1 snum 125\nexec sleep 60\n");
    program(dirA, "esdok.two", "echo \"2 sstr $NUV_EDOK_MEDOK\"\necho \"  snum\"\n");
    // Not programs of this kind, or not executable.
    program(dirA, "edok.x", "echo 1 sstr wrong\n");
    program(dirA, "esdok", "echo 1 sstr wrong\n");
    dok::test::writeFile(dirA / "esdok.plain", "#!/bin/sh\necho 1 sstr wrong\n", 0644);
    // Executable, but its interpreter is missing: it cannot be run.
    dok::test::writeFile(dirA / "esdok.broken", "#!/nonexistent/sh\necho 1 sstr wrong\n", 0755);
    LevelLog log;
    EXPECT_EQ(doStaticEdok(), 0);
    EXPECT_EQ(instancesOf(h1_), (Names{"snum=125", "sstr=y"}));
    EXPECT_NE(flags("snum") & RSRC_STATIC_REPORTED, 0);
    EXPECT_NE(flags("sstr") & RSRC_STATIC_REPORTED, 0);
    Names ran = runs(dirA);
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (Names{"esdok.one", "esdok.two"}));
    EXPECT_EQ(log.levelOf("doStaticEdokDir: External static DOK program <" + dirA / "esdok.plain" +
                          "> is not executable.  Skipping."),
              LOG_WARNING)
        << log.all();
    EXPECT_TRUE(log.has("pipe_popen: execvp(" + dirA / "esdok.broken" + ") failed, No such file or directory."))
        << log.all();
    EXPECT_EQ(log.levelOf("doStaticEdokDir: The external static DOK program <" + dirA / "esdok.broken" +
                          "> can not be executed.  Skipping"),
              LOG_WARNING)
        << log.all();
    // The second pair's value never came: its name was the last word.
    EXPECT_TRUE(log.has("readFromEsdok: Error reading from external static DOK program <" + dirA / "esdok.two" + ">"))
        << log.all();
}

// What a program reports that cannot be used, and what it costs.
TEST_F(StaticEdok, AReportThatCannotBeUsedIsRefusedWithItsReason) {
    ASSERT_EQ(record("snum", "5@[h1]"), 0);
    struct Case {
        const char* output;
        std::string message;
        int level;
        Names instances;
    } cases[] = {
        {"2 sstr one", "readFromEsdok: Error reading from external static DOK program <%p>", LOG_WARNING,
         {"snum=5", "sstr=one"}},
        {"-1", "doStaticEdokDir: The external static DOK program <%p> returned an invalid number of resource pairs "
               "<-1>. The resource pairs returned by this program will not be available.",
         LOG_WARNING, {"snum=5"}},
        {"x 1 sstr two", "returned an invalid number of resource pairs <x>.", LOG_WARNING, {"snum=5"}},
        {"2147483647", "returned an invalid number of resource pairs <2147483647>.", LOG_WARNING, {"snum=5"}},
        {"", "readFromEsdok: Error reading from external static DOK program <%p>", LOG_WARNING, {"snum=5"}},
        {"1 snum 12.5", "updateStaticResPairs: Invalid characters (12.5) used as NUMERIC resource value; ignoring",
         LOG_ERR, {"snum=5"}},
        {"1 nosuch 1", "doStaticEdokDir: The external static DOK program <%p> is reporting an undefined resource "
                       "<nosuch>. The resource will be ignored.",
         LOG_WARNING, {"snum=5"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        freshProcess();
        dok::resetResourceMaps();
        ASSERT_EQ(record("snum", "5@[h1]"), 0);
        std::string name = "esdok.case" + std::to_string(++n);
        std::string path = program(dirA, name, std::string("printf '%s' '") + c.output + "'\n");
        LevelLog log;
        EXPECT_EQ(doStaticEdok(), 0);
        std::string message = c.message;
        if (size_t p = message.find("%p"); p != std::string::npos)
            message.replace(p, 2, path);
        EXPECT_EQ(log.levelOf(message), c.level) << log.all();
        EXPECT_EQ(instancesOf(h1_), c.instances);
        std::filesystem::remove(path);
    }
}

// Only user-defined static numeric or string resources may be set.
TEST_F(StaticEdok, OnlyUserDefinedStaticResourcesMayBeSet) {
    std::string path = program(dirA, "esdok.all", "echo 6 dnum 1 dstr a ndisks 3 r1m 2 bigmem 1 sstr ok\n");
    LevelLog log;
    EXPECT_EQ(doStaticEdok(), 0);
    for (const char* refused : {"dnum", "dstr", "ndisks", "r1m", "bigmem"}) {
        SCOPED_TRACE(refused);
        std::string r = refused;
        EXPECT_EQ(log.levelOf("doStaticEdokDir: The external static DOK program <" + path + "> reported a resource <" +
                              r +
                              "> that is not a user-defined, static, numeric or string resource. Only user-defined, "
                              "static, numeric or string resources can be set with a external static DOK program. The "
                              "reported value for the resource <" +
                              r + "> will not be used."),
                  LOG_WARNING)
            << log.all();
        EXPECT_EQ(flags(refused) & RSRC_STATIC_REPORTED, 0);
    }
    EXPECT_EQ(instancesOf(h1_), (Names{"sstr=ok"}));
}

// Once per process, even after a failed run; each program is killed with
// SIGKILL once its output is read.
TEST_F(StaticEdok, TheProgramsRunOncePerProcessAndAreKilledOnceRead) {
    program(dirA, "esdok.stays", "echo 1 sstr one\nexec sleep 60\n");
    setParam(DP_QAL_SERVERDIR, (dirB / "missing").c_str());
    EXPECT_EQ(doStaticEdok(), -1);
    setParam(DP_QAL_SERVERDIR, nullptr);
    EXPECT_EQ(doStaticEdok(), 0);
    EXPECT_TRUE(runs(dirA).empty()) << "the failed run was the one run";

    freshProcess();
    EXPECT_EQ(doStaticEdok(), 0);
    EXPECT_EQ(doStaticEdok(), 0);
    EXPECT_EQ(runs(dirA), (Names{"esdok.stays"}));
    EXPECT_EQ(instancesOf(h1_), (Names{"sstr=one"}));
    std::vector<int> statuses = collect();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(WIFSIGNALED(statuses[0]) && WTERMSIG(statuses[0]) == SIGKILL) << statuses[0];
}

// With the limit of 2 seconds and a first program that answers after 5, that
// program loses its pairs and no later program, nor the second directory,
// runs.
TEST_F(StaticEdok, ATimeOutEndsTheRun) {
    esdokTimeout = 2;
    for (const char* name : {"esdok.p", "esdok.q"})
        program(dirA, name, "echo 0\n");
    Names order = directoryOrder(dirA);
    ASSERT_EQ(order.size(), 2u);
    std::string slow = program(dirA, order[0], "sleep 5\necho 1 sstr late\n");
    std::string later = dirA / order[1];
    program(dirB, "esdok.b", "echo 1 sstr b\n");
    setParam(DP_QAL_SERVERDIR, dirB.path().c_str());
    LevelLog log;
    EXPECT_EQ(doStaticEdok(), 0);
    EXPECT_EQ(log.levelOf("readFromEsdok: The external static DOK program time-out expired before the program <" + slow +
                          "> responded. The resources it reports will not be available."),
              LOG_WARNING)
        << log.all();
    EXPECT_EQ(log.levelOf("doStaticEdokDir: The external static DOK timeout has already expired, the program <" +
                          later + "> will not be run."),
              LOG_ERR)
        << log.all();
    EXPECT_EQ(log.levelOf("doStaticEdok: Static EDOK timeout has already expired, skipping programs in directory <" +
                          dirB.path() + ">."),
              LOG_WARNING)
        << log.all();
    EXPECT_EQ(runs(dirA), (Names{order[0]}));
    EXPECT_TRUE(runs(dirB).empty());
    EXPECT_TRUE(instancesOf(h1_).empty());
    std::vector<int> statuses = collect();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(WIFSIGNALED(statuses[0]) && WTERMSIG(statuses[0]) == SIGKILL) << statuses[0];
}

// Every wait ends at the deadline, within a word too; a limit of one second
// still gives a prompt program its time.
TEST_F(StaticEdok, AHalfWrittenWordEndsAtTheDeadline) {
    esdokTimeout = 1;
    struct Case {
        const char* body;
        bool timedOut;
        Names instances;
    } cases[] = {
        {"echo 1 sstr prompt\n", false, {"sstr=prompt"}},
        {"printf '1 ss'\nexec sleep 60\n", true, {"sstr=prompt"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        freshProcess();
        std::string path = program(dirA, "esdok.t" + std::to_string(++n), c.body);
        LevelLog log;
        EXPECT_EQ(doStaticEdok(), 0);
        EXPECT_EQ(log.has("readFromEsdok: The external static DOK program time-out expired before the program <" +
                          path + "> responded."),
                  c.timedOut)
            << log.all();
        EXPECT_EQ(instancesOf(h1_), c.instances);
        std::filesystem::remove(path);
    }
}

// The programs run as the cluster's first administrator unless it is root; a
// user that cannot be had runs nothing.
TEST_F(StaticEdok, TheProgramsRunAsTheFirstAdministrator) {
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const uid_t nobody = pw->pw_uid;
    gid_t groups[64];
    int ng = 64;
    ASSERT_GE(getgrouplist("nobody", pw->pw_gid, groups, &ng), 0);
    std::sort(groups, groups + ng);
    std::string nobodyIds = std::to_string(nobody) + ":" + std::to_string(pw->pw_gid) + ":";
    for (int i = 0; i < ng; i++)
        nobodyIds += (i ? "," : "") + std::to_string(groups[i]);
    std::string path = dok::test::writeScript(
        dirA / "esdok.who", "echo \"1 sstr $(id -u):$(id -g):$(id -G | tr ' ' '\\n' | sort -n | paste -sd,)\"\n");
    // Root stays root with its own groups.
    struct Case {
        int uid;
        std::string value;
    } cases[] = {{static_cast<int>(nobody), nobodyIds}, {0, "0:0:"}, {2147480000, ""}};
    char name[] = "admin";
    char* names[] = {name};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        freshProcess();
        dok::resetResourceMaps();
        int ids[] = {c.uid};
        local_->nAdmins = 1;
        local_->adminIds = ids;
        local_->admins = names;
        LevelLog log;
        EXPECT_EQ(doStaticEdok(), 0);
        local_->nAdmins = 0;
        local_->adminIds = nullptr;
        local_->admins = nullptr;
        if (c.value.empty()) {
            EXPECT_TRUE(log.has("pipe_popen: getpwuid(2147480000) failed")) << log.all();
            EXPECT_EQ(log.levelOf("doStaticEdokDir: The external static DOK program <" + path +
                                  "> can not be executed.  Skipping"),
                      LOG_WARNING)
                << log.all();
            EXPECT_TRUE(instancesOf(h1_).empty());
        } else {
            Names got = instancesOf(h1_);
            ASSERT_EQ(got.size(), 1u) << log.all();
            EXPECT_EQ(got[0].rfind("sstr=" + c.value, 0), 0u) << got[0];
            if (c.uid != 0) {
                EXPECT_EQ(got[0], "sstr=" + c.value);
            }
        }
    }
}

}  // namespace
}  // namespace daemontest
