// Tests of the site helper programs (esub, egroup, execution helper): run as
// the user, with their output, refusals and no inherited state.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/user_identity.h"
#include "comm/client/ext_helper.h"
#include "comm/tests/helper_fixture.h"
#include "tests/support/busy_threads.h"
#include "tests/support/log_capture.h"

namespace {

// Fixture for the tests below, which switch between root and the user nobody. It relies on
// SiteProgramsTest for the scratch directories, for install(), which puts a helper into sbin, and
// for recorded(), which returns one record per run of the recorder program. Tests steer that
// program through RECORD_ variables in the environment and then compare what it noted about its
// own arguments, ids, descriptors and signals.
class Helpers : public SiteProgramsTest {
protected:
    // The base set-up goes first. A skip raised here keeps the test body from running, so the
    // bodies may take root and an existing nobody for granted.
    void SetUp() override {
        SiteProgramsTest::SetUp();
        if (geteuid() != 0 || getpwnam("nobody") == nullptr)
            GTEST_SKIP() << "needs root and the user nobody to switch users for real";
    }
    // Kept as a non-const member because argv arrays need writable characters, which
    // recorder.data() supplies without a copy.
    std::string recorder = dok::test::recordRunPath();
};

// Builds the text the recorder is expected to print for RECORD_PRINT=n: the alphabet repeated, so
// n = 28 gives a to z and then "ab". As 8192 is 26 * 315 + 2, a block of that size put in the
// wrong place shifts the letters by two and shows up in a comparison.
std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (char)('a' + i % 26);
    return s;
}

TEST_F(Helpers, OutputArrivesWholeFromAChildRunningAsTheUser) {
    char arg[] = "x";
    char* argv[] = {recorder.data(), arg, nullptr};
    // The sizes cover no output, a short text, both sides of 8192 and outputs that need several
    // blocks of that size.
    for (size_t n : {0, 5, 8192, 8193, 20000, 100000}) {
        setenv("RECORD_PRINT", std::to_string(n).c_str(), 1);
        // A length of -1 cannot come from a successful run, so the zero expected for empty output
        // proves that the call stored it.
        lenData out = {-1, nullptr};
        ASSERT_EQ(getEData(&out, argv, "nobody", 0), 0) << n;
        ASSERT_EQ(out.len, (int)n);
        // Empty output is reported as a null pointer with length 0, not as an allocated empty
        // string.
        if (n == 0) {
            EXPECT_EQ(out.data, nullptr);
        } else {
            ASSERT_NE(out.data, nullptr);
            EXPECT_EQ(std::string(out.data, n), pattern(n));
            // The buffer holds one byte more than len says: a terminating NUL that is not counted,
            // so callers can treat the output as a C string.
            EXPECT_EQ(out.data[n], '\0');
        }
        // The output buffer belongs to the caller. For n = 0 this frees a null pointer, which does
        // nothing.
        free(out.data);
    }
    std::vector<dok::test::RecordedRun> r = recorded();
    ASSERT_EQ(r.size(), 6u);
    // The user's own group and supplementary groups, none of root's.
    EXPECT_EQ(r[0].at("ids"), idsOf("nobody"));
    EXPECT_EQ(r[0].at("argv"), recorder + "|x");
}

// With KXB_SUB_ABORT_VALUE at 3, exit status 3 is refused while 0 and 4 pass, and death by signal
// 9 is refused as well. Without the variable, exit status 3 and signal 15 both count as success
// and the output is kept.
TEST_F(Helpers, AbortValueTurnsExitStatusesAndSignalsIntoRefusals) {
    char* argv[] = {recorder.data(), nullptr};
    setenv("RECORD_PRINT", "10", 1);
    struct Case {
        const char* abortValue;  // KXB_SUB_ABORT_VALUE, or null
        const char* exitCode;
        const char* signal;
        int rc;
    } cases[] = {
        {"3", "3", nullptr, -1}, {"3", "0", nullptr, 0},  {"3", "4", nullptr, 0},
        {"3", nullptr, "9", -1}, {nullptr, "3", nullptr, 0}, {nullptr, nullptr, "15", 0},
    };
    for (const Case& c : cases) {
        // A null value removes the variable, which keeps a setting of one row from leaking into
        // the next.
        auto set = [](const char* name, const char* v) {
            v ? setenv(name, v, 1) : unsetenv(name);
        };
        set("KXB_SUB_ABORT_VALUE", c.abortValue);
        set("RECORD_EXIT", c.exitCode);
        set("RECORD_SIGNAL", c.signal);
        lenData out = {-1, nullptr};
        // Labels a failure with its row, for example "3/-/9" for abort value 3, no exit code and
        // signal 9.
        std::string what = std::string(c.abortValue ? c.abortValue : "-") + "/" +
                           (c.exitCode ? c.exitCode : "-") + "/" + (c.signal ? c.signal : "-");
        EXPECT_EQ(runEClient_(&out, argv), c.rc) << what;
        // The program prints its 10 bytes in these rows too, yet a refusal must hand back length 0
        // and no buffer.
        if (c.rc < 0) {
            EXPECT_EQ(out.len, 0) << what;
            EXPECT_EQ(out.data, nullptr) << what;
        } else {
            EXPECT_EQ(out.len, 10) << what;
        }
        free(out.data);
    }
}

TEST_F(Helpers, UnknownUsersAndProgramsRunNothing) {
    char* argv[] = {recorder.data(), nullptr};
    lenData out = {-1, nullptr};
    // Cleared first, so that an error left by an earlier call cannot satisfy the check below.
    kxerrno = 0;
    EXPECT_EQ(getEData(&out, argv, "no-such-user-here", 0), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_USER);

    // A program that cannot be executed ends its child with status 255.
    std::string missing = (dir / "missing").string();
    char* argv2[] = {missing.data(), nullptr};
    // With no abort value set, status 255 is an ordinary exit: the call succeeds with empty
    // output. Naming 255 as the abort value turns the very same run into a refusal.
    EXPECT_EQ(getEData(&out, argv2, "nobody", 0), 0);
    EXPECT_EQ(out.len, 0);
    setenv("KXB_SUB_ABORT_VALUE", "255", 1);
    EXPECT_EQ(getEData(&out, argv2, "nobody", 0), -1);
    EXPECT_TRUE(recorded().empty());
}

TEST_F(Helpers, CallerWhoseNameDoesNotFitRunsNothing) {
    // "<domain>\\root" of 44 characters cannot be named in 40.
    std::string domain(39, 'D');
    dok::test::setParam(GP_QAL_USER_DOMAIN, domain.c_str());
    setenv("QAL_EXECUTE_DOMAIN", domain.c_str(), 1);
    // The value returned here is passed back right after the run, ahead of the checks, so that the
    // domain setting does not outlast this test.
    int saved = setUseDomainName_(1);
    char* argv[] = {recorder.data(), nullptr};
    lenData out = {-1, nullptr};
    kxerrno = 0;
    int rc = runEClient_(&out, argv);
    setUseDomainName_(saved);
    unsetenv("QAL_EXECUTE_DOMAIN");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    EXPECT_TRUE(recorded().empty());
}

// A null directory means the server's own, here sbin, and the hook then gets no argument; a
// directory that is given adds "-r". The return value separates a program that cannot be reached
// (-1, with KXE_ESUB_ACCESS) from one that ran and refused (-2).
TEST_F(Helpers, SubmissionHooks) {
    install("esub");
    install("mesub");
    std::string sb = sbin.string();
    struct Case {
        int (*run)(lenData*, const char*);
        const char* dir;
        int rc;
        std::string argv;  // recorded command line, "" when nothing ran
    } cases[] = {
        {runEsub_, sb.c_str(), 0, sb + "/esub|-r"},
        {runEsub_, nullptr, 0, sb + "/esub"},
        {runMEsub_, sb.c_str(), 0, sb + "/mesub|-r"},
        {runEsub_, "/nonexistent", -1, ""},
        {runMEsub_, "/nonexistent", -1, ""},
    };
    for (const Case& c : cases) {
        // Earlier records are dropped so that the count of one below belongs to this row alone.
        clearRuns();
        lenData out = {-1, nullptr};
        kxerrno = 0;
        EXPECT_EQ(c.run(&out, c.dir), c.rc) << (c.dir ? c.dir : "server dir");
        std::vector<dok::test::RecordedRun> r = recorded();
        if (c.argv.empty()) {
            EXPECT_EQ(kxerrno, KXE_ESUB_ACCESS);
            EXPECT_TRUE(r.empty());
        } else {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].at("argv"), c.argv);
        }
        free(out.data);
    }

    // A run that fails is told apart from a missing program.
    setenv("KXB_SUB_ABORT_VALUE", "7", 1);
    setenv("RECORD_EXIT", "7", 1);
    lenData out = {-1, nullptr};
    EXPECT_EQ(runEsub_(&out, sb.c_str()), -2);
    EXPECT_EQ(runMEsub_(&out, sb.c_str()), -2);
}

// An empty directory differs from a null one: the hook is started by its bare name, still with
// "-r".
TEST_F(Helpers, EsubOfAnEmptyDirectoryIsFoundThroughThePath) {
    install("esub");
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // execvp searches PATH for a name without a slash, whereas file checks such as access()
    // resolve it against the working directory. Setting both to sbin makes "esub" reachable either
    // way.
    setenv("PATH", (sbin.string() + ":" + oldPath).c_str(), 1);
    ASSERT_EQ(chdir(sbin.c_str()), 0);
    lenData out = {-1, nullptr};
    int rc = runEsub_(&out, "");
    // Directory and path are put back before the results are checked, because a failing ASSERT
    // leaves the test at once.
    ASSERT_EQ(chdir(cwd), 0);
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(rc, 0);
    std::vector<dok::test::RecordedRun> r = recorded();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].at("argv"), "esub|-r");
}

// The returned text is the program's output unchanged, newline included, and the caller frees it.
// Null stands both for a program that printed nothing and for one that is missing; the optional
// last argument receives a message, also freed by the caller, for the missing one.
TEST_F(Helpers, GroupHelper) {
    install("egroup");
    setenv("RECORD_TEXT", "grp1 grp2\n", 1);
    char* text = runEGroup_("-u", "alice", nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "grp1 grp2\n");
    free(text);

    // A root caller may name the manager's uid.
    setenv("KXB_MANAGERID", "65534", 1);
    text = runEGroup_("-g", "grp", nullptr);
    free(text);
    std::vector<dok::test::RecordedRun> r = recorded();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].at("argv"), sbin.string() + "/egroup|-u|alice");
    // The ids record begins with the uid and a space, so "0 " means the first run stayed root,
    // before a manager uid was named.
    EXPECT_EQ(r[0].at("ids").substr(0, 2), "0 ");
    EXPECT_EQ(r[1].at("ids"), idsOf("nobody"));

    unsetenv("RECORD_TEXT");
    EXPECT_EQ(runEGroup_("-u", "alice", nullptr), nullptr);  // printed nothing

    std::filesystem::remove(sbin / "egroup");
    char* err = nullptr;
    EXPECT_EQ(runEGroup_("-u", "alice", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(err), "Checking file " + sbin.string() + "/egroup, " + strerror(ENOENT));
    free(err);
}

TEST_F(Helpers, ExecutionHelperRunsAsTheJobUserWithItsData) {
    install("eexec");
    setenv("RECORD_STDIN", "1", 1);
    setenv("RECORD_ENV", "LD_LIBRARY_PATH", 1);
    setenv("LD_LIBRARY_PATH", "/nonexistent", 1);
    setenv("QALUSER", "nobody", 1);
    // An ignored signal stays ignored across exec. The empty "ignored" record below therefore
    // shows that the disposition was reset in the child.
    struct sigaction ign = {}, old;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ign, &old);
    char payload[] = "job data\n";
    // strlen leaves out the terminating NUL, so the helper receives the 9 bytes of text and no
    // more.
    lenData data = {(int)strlen(payload), payload};
    // An empty option adds no argument to the command line, while "-r" in the next call is passed
    // on. The null directory again leads to sbin.
    EXPECT_EQ(runEexec_("", 42, &data, nullptr), 0);
    EXPECT_EQ(runEexec_("-r", 43, &data, sbin.c_str()), 0);
    sigaction(SIGUSR1, &old, nullptr);

    std::vector<dok::test::RecordedRun> r = recorded();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].at("argv"), sbin.string() + "/eexec");
    EXPECT_EQ(r[1].at("argv"), sbin.string() + "/eexec|-r");
    EXPECT_EQ(r[0].at("ids"), idsOf("nobody"));
    // The recorder writes the newline in escaped form, so the doubled backslash here stands for
    // the four characters \x0a.
    EXPECT_EQ(r[0].at("stdin"), "job data\\x0a");
    EXPECT_EQ(r[0].at("fds"), "0,1,2");
    EXPECT_EQ(r[0].at("ownpgrp"), "1");
    EXPECT_EQ(r[0].at("ignored"), "");
    // Loader variables only matter to a program that runs as root.
    EXPECT_EQ(r[0].at("env LD_LIBRARY_PATH"), "/nonexistent");

    clearRuns();
    // Root is accepted when it comes from this configured parameter, in contrast to a root named
    // by QALUSER or USER.
    dok::test::setParam(SP_QAL_EEXEC_USER, "root", sudoParams_);
    EXPECT_EQ(runEexec_("", 44, &data, nullptr), 0);
    r = recorded();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].at("ids").substr(0, 4), "0 0 ");
    EXPECT_EQ(r[0].at("env LD_LIBRARY_PATH"), " ");
}

TEST_F(Helpers, SiteProgramsInheritNoDescriptorsNorSignalState) {
    install("eexec");
    setenv("QALUSER", "nobody", 1);
    struct Case {
        const char* what;
        void (*run)(const std::string& program);
    } cases[] = {
        {"getEData",
         [](const std::string& program) {
             // The program name arrives const, but argv needs writable characters, hence the copy.
             std::string copy = program;
             char* argv[] = {copy.data(), nullptr};
             lenData out = {-1, nullptr};
             EXPECT_EQ(getEData(&out, argv, "nobody", 0), 0);
             free(out.data);
         }},
        {"runEexec_", [](const std::string&) { EXPECT_EQ(runEexec_("", 7, nullptr, nullptr), 0); }},
    };
    for (const Case& c : cases) {
        clearRuns();
        {
            // Lives for the run alone and is destroyed before the records are read and checked.
            dok::test::InheritableState parent;
            c.run(recorder);
        }
        std::vector<dok::test::RecordedRun> r = recorded();
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_EQ(r[0].at("fds"), "0,1,2") << c.what;
        EXPECT_EQ(r[0].at("blocked"), "") << c.what;
        EXPECT_EQ(r[0].at("ignored"), "") << c.what;
    }
}

// The configured user wins over QALUSER, and QALUSER over USER. A name that is refused ends the
// search: QALUSER=root with USER=nobody runs nothing instead of falling back to nobody.
TEST_F(Helpers, ExecutionHelperUser) {
    install("eexec");
    struct Case {
        const char* configured;  // QAL_EEXEC_USER
        const char* qaluser;     // QALUSER
        const char* user;        // USER
        const char* runsAs;      // null: not run
    } cases[] = {
        {nullptr, "nobody", "root", "nobody"},
        {nullptr, nullptr, "nobody", "nobody"},
        {"nobody", "root", "root", "nobody"},
        {nullptr, "root", "nobody", nullptr},  // never root by an environment name
        {nullptr, nullptr, "root", nullptr},
        {nullptr, "no-such-user-here", nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        clearRuns();
        dok::test::setParam(SP_QAL_EEXEC_USER, c.configured, sudoParams_);
        c.qaluser ? setenv("QALUSER", c.qaluser, 1) : unsetenv("QALUSER");
        c.user ? setenv("USER", c.user, 1) : unsetenv("USER");
        // The call returns 0 even in the rows where eexec is not run, so only the records tell the
        // two outcomes apart.
        EXPECT_EQ(runEexec_("", 1, nullptr, nullptr), 0);
        std::vector<dok::test::RecordedRun> r = recorded();
        std::string what = std::string(c.configured ? c.configured : "-") + "/" +
                           (c.qaluser ? c.qaluser : "-") + "/" + (c.user ? c.user : "-");
        if (c.runsAs == nullptr) {
            EXPECT_TRUE(r.empty()) << what;
        } else {
            ASSERT_EQ(r.size(), 1u) << what;
            EXPECT_EQ(r[0].at("ids"), idsOf(c.runsAs)) << what;
        }
    }

    // A caller that is not root runs eexec as itself, whatever it names.
    clearRuns();
    dok::test::setParam(SP_QAL_EEXEC_USER, nullptr, sudoParams_);
    setenv("QALUSER", "root", 1);
    // Giving up root cannot be undone, so it happens in a child process and the test program keeps
    // its own identity.
    pid_t pid = fork();
    if (pid == 0) {
        struct passwd* pw = getpwnam("nobody");
        // setuid comes last because dropping the groups and changing the gid still need root. Exit
        // status 3 marks a failed switch and 4 a failed runEexec_.
        if (setgroups(0, nullptr) < 0 || setgid(pw->pw_gid) < 0 || setuid(pw->pw_uid) < 0)
            _exit(3);
        // _exit skips the exit handlers and stdio buffers inherited from the test program, which
        // would otherwise run or be flushed a second time.
        _exit(runEexec_("", 1, nullptr, nullptr) == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<dok::test::RecordedRun> r = recorded();
    ASSERT_EQ(r.size(), 1u);
    // Uid and gid come first in the record; "65534 65534 " is exactly 12 characters.
    EXPECT_EQ(r[0].at("ids").substr(0, 12), "65534 65534 ");
}

// A failed write is logged but leaves the return value at 0, and with "-p" it is not even logged.
// A missing program, by contrast, returns -1.
TEST_F(Helpers, ExecutionHelperThatStopsReading) {
    install("eexec");
    setenv("QALUSER", "nobody", 1);
    // 1 << 20 is the 1048576 that appears in the logged message.
    std::string big(1 << 20, 'd');
    lenData data = {(int)big.size(), big.data()};
    // The program ends without reading: the write fails instead of killing us.
    EXPECT_EQ(runEexec_("-p", 1, &data, nullptr), 0);
    // Checked before the second run, which does log this text.
    EXPECT_FALSE(loggedSomething("b_write_fix"));
    EXPECT_EQ(runEexec_("", 1, &data, nullptr), 0);
    EXPECT_TRUE(loggedSomething("runEexec: b_write_fix(1048576) failed"));

    std::filesystem::remove(sbin / "eexec");
    kxerrno = 0;
    EXPECT_EQ(runEexec_("", 1, &data, nullptr), -1);
    EXPECT_EQ(kxerrno, KXE_ESUB_ACCESS);
}

// What kept a child from running its program is found out and logged by the
// caller (the child makes system calls only); nothing is fed to a program
// that never ran.
TEST_F(Helpers, AProgramThatCannotRunIsLoggedByTheCaller) {
    std::string path = (sbin / "eexec").string();
    // The file exists, so runEexec_ goes ahead and returns 0, unlike for a removed file. The
    // failure appears only at exec, where a file without any execute bit gives EACCES even to
    // root.
    dok::test::writeFile(path, "#!/bin/sh\n", 0644);  // not executable
    setenv("QALUSER", "nobody", 1);
    dok::test::LogCapture log(LC_TRACE | LC_AUTH);
    char* argv[] = {path.data(), nullptr};
    lenData out = {-1, nullptr};
    EXPECT_EQ(getEData(&out, argv, "nobody", 0), 0);
    EXPECT_EQ(out.len, 0);
    char payload[] = "job data\n";
    lenData data = {(int)strlen(payload), payload};
    EXPECT_EQ(runEexec_("", 1, &data, nullptr), 0);
    std::string reason = strerror(EACCES);
    // The same failure is a debug line for getEData but an error for runEexec, and the two
    // wordings differ slightly.
    EXPECT_EQ(log.levelOf("getEData: execvp(" + path + ") failed: " + reason), LOG_DEBUG) << log.text();
    EXPECT_EQ(log.levelOf("runEexec: execvp(" + path + ") failed, " + reason + "."), LOG_ERR) << log.text();
    EXPECT_FALSE(log.contains("b_write_fix"));
}

// The daemon has other threads (a listener, a network-table thread): whatever
// lock one of them holds when a helper's child is made, the child never needs
// it, so every run completes. Debug lines are on, which a child that logged
// before its exec would write.
TEST_F(Helpers, RunsCompleteWhileOtherThreadsHoldTheirLocks) {
    install("eexec");
    setenv("QALUSER", "nobody", 1);
    dok::test::LogCapture debug(LC_TRACE | LC_AUTH);
    char* argv[] = {recorder.data(), nullptr};
    char payload[] = "job data\n";
    lenData data = {(int)strlen(payload), payload};
    constexpr int kRuns = 40;
    int completed = 0;
    // Outlives the busy threads declared in the inner block. The loop tests fired() so that it
    // stops after a broken hang instead of starting further runs.
    dok::test::HangBreaker breaker;
    {
        dok::test::BusyThreads busy;
        for (int i = 0; i < kRuns && !breaker.fired(); i++) {
            lenData out = {-1, nullptr};
            EXPECT_EQ(getEData(&out, argv, "nobody", 0), 0);
            free(out.data);
            EXPECT_EQ(runEexec_("", i, &data, nullptr), 0);
            // Counts pairs of runs, one of getEData and one of runEexec_, for the message shown
            // after a hang.
            completed++;
        }
    }
    breaker.done();
    ASSERT_FALSE(breaker.fired()) << "a child hung before its exec after " << completed << " runs";
    std::vector<dok::test::RecordedRun> r = recorded();
    // Two records per pass, 80 for 40 passes: no run was lost or started twice.
    ASSERT_EQ(r.size(), 2u * kRuns);
    for (const dok::test::RecordedRun& run : r)
        EXPECT_EQ(run.at("ids"), idsOf("nobody"));
}

}  // namespace
