// Tests of what a forked child drops before it runs another program, as the
// output reader's child shows it, of the options of spawnProgram, of its
// children's start while other threads hold their locks, and of a run
// bounded in time.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/child_pipe.h"
#include "base/child_proc.h"
#include "tests/support/busy_threads.h"
#include "tests/support/env_guard.h"
#include "tests/support/fresh_process.h"
#include "tests/support/record_run.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

// Reads the descriptor to its end.
std::string drain(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    return out;
}

// Every descriptor from the first goes but those kept, given in any order
// (-1 among them is none).
TEST(ChildForExec, DescriptorsAreClosedFromTheFirstButThoseKept) {
    pid_t pid = fork();
    if (pid == 0) {
        int fds[5];
        for (int& fd : fds)
            fd = open("/dev/null", O_RDONLY);
        const int keep[] = {fds[3], -1, fds[1]};
        dok::closeDescriptorsFrom(fds[0], keep);
        int open = 0;
        for (int i = 0; i < 5; i++)
            open |= fcntl(fds[i], F_GETFD) >= 0 ? 1 << i : 0;
        _exit(open);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), (1 << 1) | (1 << 3));
}

TEST(ChildForExec, TheOutputReadersProgramInheritsOnlyItsStandardDescriptors) {
    dok::test::TempDir tmp{0755};
    std::string runs = tmp / "runs";
    dok::test::EnvGuard env;
    env.set("RECORD_FILE", runs);
    env.set("RECORD_TEXT", "hello");
    std::string program = dok::test::recordRunPath();
    char* argv[] = {program.data(), nullptr};
    int fd = -1;
    pid_t pid;
    {
        dok::test::InheritableState parent;
        pid = dok::spawnOutputReader(program.c_str(), argv, 0, &fd);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(drain(fd), "hello");
    close(fd);
    int status = dok::waitOutputReader(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<dok::test::RecordedRun> got = dok::test::recordedRuns(runs);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("fds"), "0,1,2");
    EXPECT_EQ(got[0].at("blocked"), "");
    EXPECT_EQ(got[0].at("ignored"), "");
}

// The environment given, standard error closed with the descriptors above it,
// every processor allowed although the parent is bound to one, and nothing
// reported when all went well.
TEST(ChildForExec, SpawnProgramGivesItsEnvironmentAndWidensTheAffinity) {
    dok::test::TempDir tmp{0755};
    std::string runs = tmp / "runs";
    std::string recordFile = "RECORD_FILE=" + runs;
    std::string recordEnv = "RECORD_ENV=ONLY_HERE,HOME";
    std::string only = "ONLY_HERE=yes";
    char* envp[] = {recordFile.data(), recordEnv.data(), only.data(), nullptr};
    std::string program = dok::test::recordRunPath();
    char* argv[] = {program.data(), nullptr};

    dok::SpawnOptions options;
    options.envp = envp;
    options.firstFdToClose = 2;
    options.widenAffinity = true;
    dok::SpawnFailures failed;
    failed.execErrno = -1;
    int fd = -1;
    pid_t pid;
    int allowed = 0;
    {
        dok::test::BoundToOneCpu one;
        ASSERT_TRUE(one.bound());
        allowed = one.systemAllows();
        pid = dok::spawnProgram(program.c_str(), argv, options, &fd, &failed);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(failed.execErrno, 0);
    EXPECT_EQ(failed.affinityErrno, 0);
    drain(fd);
    close(fd);
    int status = dok::waitOutputReader(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<dok::test::RecordedRun> got = dok::test::recordedRuns(runs);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("fds"), "0,1");
    EXPECT_EQ(got[0].at("env ONLY_HERE"), "yes");
    EXPECT_EQ(got[0].at("env HOME"), "(unset)") << "only the environment given";
    EXPECT_EQ(got[0].at("cpus"), std::to_string(allowed));
}

TEST(ChildForExec, SpawnProgramReportsAFailedExec) {
    char missing[] = "/nonexistent/program";
    char* argv[] = {missing, nullptr};
    dok::SpawnFailures failed;
    int fd = -1;
    pid_t pid = dok::spawnProgram(missing, argv, dok::SpawnOptions{}, &fd, &failed);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(failed.execErrno, ENOENT);
    EXPECT_EQ(drain(fd), "");
    close(fd);
    int status = dok::waitOutputReader(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
}

// The child works in the directory it is given by descriptor, whatever
// path names it by then; one it cannot enter leaves the program unrun,
// rather than running it where the parent is.
TEST(ChildForExec, SpawnProgramRunsInItsWorkingDirectoryOrNotAtAll) {
    dok::test::TempDir d;
    const std::string dirPath = d / "work", ran = d / "ran";
    ASSERT_EQ(mkdir(dirPath.c_str(), 0700), 0);
    const std::string program = dok::test::writeScript(d / "pwd", "pwd > " + ran + "\n");
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const int dirFd = open(dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    ASSERT_EQ(rename(dirPath.c_str(), (d / "moved").c_str()), 0);
    const int fileFd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fileFd, 0);
    struct Case {
        const char* what;
        int fd;
        int err;  // 0: the program runs
    } cases[] = {
        {"a directory renamed since it was opened", dirFd, 0},
        {"a descriptor of a file", fileFd, ENOTDIR},
        {"a descriptor not open", 1000, EBADF},
    };
    for (const Case& c : cases) {
        unlink(ran.c_str());
        dok::SpawnOptions options;
        options.workDirFd = c.fd;
        dok::SpawnFailures failed;
        pid_t pid = dok::spawnProgram(program.c_str(), argv, options, nullptr, &failed);
        ASSERT_GT(pid, 0) << c.what;
        int status = dok::waitOutputReader(pid);
        EXPECT_EQ(failed.execErrno, c.err) << c.what;
        if (c.err == 0) {
            EXPECT_EQ(dok::test::readFile(ran), d / "moved\n") << c.what;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << c.what << ": " << status;
            EXPECT_FALSE(std::filesystem::exists(ran)) << c.what << ": the program ran";
        }
    }
    close(dirFd);
    close(fileFd);
}

// The user's groups, group and user are taken before the exec, as initgroups
// would give them; a switch that fails leaves the program unrun.
TEST(ChildForExec, SpawnProgramBecomesTheUserBeforeItsExec) {
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    gid_t groups[64];
    int n = 64;
    ASSERT_GE(getgrouplist("nobody", gid, groups, &n), 0);
    std::sort(groups, groups + n);
    std::string expectedGroups;
    for (int i = 0; i < n; i++)
        expectedGroups += (i ? "," : "") + std::to_string(groups[i]);

    dok::SpawnUser user;
    bool needed = false;
    ASSERT_TRUE(dok::childUserOf(uid, &user, &needed));
    EXPECT_TRUE(needed);
    EXPECT_EQ(user.gid, gid);
    bool rootNeeded = true;
    dok::SpawnUser root;
    ASSERT_TRUE(dok::childUserOf(0, &root, &rootNeeded));
    EXPECT_FALSE(rootNeeded) << "root is already root";
    dok::SpawnUser unknown;
    EXPECT_FALSE(dok::childUserOf(2147480000u, &unknown, &needed));
    EXPECT_EQ(errno, ENOENT);

    dok::test::TempDir tmp{0755};
    std::string runs = tmp / "runs";
    int made = open(runs.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(made, 0);
    fchmod(made, 0666);
    close(made);
    std::string recordFile = "RECORD_FILE=" + runs;
    char* envp[] = {recordFile.data(), nullptr};
    std::string program = dok::test::recordRunPath();
    char* argv[] = {program.data(), nullptr};

    struct Case {
        const char* name;
        dok::SpawnUser user;
        const char* failedCall;
    } cases[] = {
        {"nobody", user, nullptr},
        // A group it may not take: the switch stops there.
        {"bad group", dok::SpawnUser{uid, (gid_t)-1, true, {}}, "setgid"},
        {"bad user", dok::SpawnUser{(uid_t)-1, gid, true, {}}, "setuid"},
    };
    size_t ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dok::SpawnOptions options;
        options.envp = envp;
        options.user = &c.user;
        dok::SpawnFailures failed;
        int fd = -1;
        pid_t pid = dok::spawnProgram(program.c_str(), argv, options, &fd, &failed);
        ASSERT_GT(pid, 0);
        drain(fd);
        close(fd);
        int status = dok::waitOutputReader(pid);
        if (c.failedCall == nullptr) {
            EXPECT_EQ(failed.userErrno, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            ran++;
        } else {
            EXPECT_STREQ(failed.userCall, c.failedCall);
            EXPECT_NE(failed.userErrno, 0);
            EXPECT_EQ(failed.execErrno, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
        }
        std::vector<dok::test::RecordedRun> got = dok::test::recordedRuns(runs);
        ASSERT_EQ(got.size(), ran) << "a failed switch runs nothing";
    }
    std::vector<dok::test::RecordedRun> got = dok::test::recordedRuns(runs);
    ASSERT_EQ(got.size(), 1u);
    std::string id = std::to_string(uid), g = std::to_string(gid);
    EXPECT_EQ(got[0].at("ids"), id + " " + id + " " + g + " " + g + " " + expectedGroups);
}

// A program fed through a pipe and read through another, leading its own
// process group; the pipes are put in place even when the parent's standard
// descriptors are closed, so that the pipes take their numbers.
TEST(ChildForExec, SpawnProgramFeedsStandardInputAndLeadsItsOwnGroup) {
    dok::test::TempDir tmp{0755};
    std::string runs = tmp / "runs";
    std::string recordFile = "RECORD_FILE=" + runs;
    std::string recordStdin = "RECORD_STDIN=1";
    std::string recordText = "RECORD_TEXT=answer";
    char* envp[] = {recordFile.data(), recordStdin.data(), recordText.data(), nullptr};
    std::string program = dok::test::recordRunPath();
    struct Case {
        const char* name;
        bool closeStandard;  // the parent runs without descriptors 0 and 1
    } cases[] = {{"standard descriptors open", false}, {"standard descriptors closed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&] {
            if (c.closeStandard) {
                close(STDIN_FILENO);
                close(STDOUT_FILENO);
            }
            char* argv[] = {program.data(), nullptr};
            dok::SpawnOptions options;
            options.envp = envp;
            options.ownProcessGroup = true;
            int in = -1, out = -1;
            options.stdinPipe = &in;
            dok::SpawnFailures failed;
            pid_t pid = dok::spawnProgram(program.c_str(), argv, options, &out, &failed);
            ASSERT_GT(pid, 0);
            EXPECT_FALSE(failed.unrun());
            std::string data = "to the program\n";
            EXPECT_EQ(write(in, data.data(), data.size()), (ssize_t)data.size());
            close(in);
            EXPECT_EQ(drain(out), "answer");
            close(out);
            int status = dok::waitOutputReader(pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        };
        if (c.closeStandard)
            dok::test::inForkedChild(run);
        else
            run();
    }
    std::vector<dok::test::RecordedRun> got = dok::test::recordedRuns(runs);
    ASSERT_EQ(got.size(), 2u);
    for (const dok::test::RecordedRun& r : got) {
        EXPECT_EQ(r.at("stdin"), "to the program\\x0a");
        EXPECT_EQ(r.at("ownpgrp"), "1");
        EXPECT_EQ(r.at("fds"), "0,1,2");
    }
}

// With searchPath the program is found as execvp finds it, and a failure
// ends the child with the status asked for.
TEST(ChildForExec, SpawnProgramSearchesThePathAsExecvpDoes) {
    dok::test::TempDir tmp{0755};
    std::string first = tmp / "first", second = tmp / "second";
    // "denied" is not executable in the first directory, the program in the
    // second; "plain" is a script without "#!", run through the shell.
    dok::test::writeFile(first + "/denied", "#!/bin/sh\necho wrong\n", 0644);
    dok::test::writeFile(first + "/only-denied", "#!/bin/sh\necho wrong\n", 0644);
    dok::test::writeFile(second + "/denied", "#!/bin/sh\nprintf 'found %s' \"$1\"\n", 0755);
    dok::test::writeFile(second + "/plain", "printf 'shell %s' \"$1\"\n", 0755);
    dok::test::EnvGuard env;
    env.set("PATH", first + "::" + second);
    struct Case {
        std::string name;
        std::string output;  // "" when it cannot run
        int execErrno;
    } cases[] = {
        {"denied", "found arg", 0},
        {"plain", "shell arg", 0},
        {second + "/plain", "shell arg", 0},
        {"only-denied", "", EACCES},
        {"missing", "", ENOENT},
        {tmp / "missing", "", ENOENT},
        {"", "", ENOENT},
        {std::string(NAME_MAX + 1, 'n'), "", ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name, arg = "arg";
        char* argv[] = {name.data(), arg.data(), nullptr};
        dok::SpawnOptions options;
        options.searchPath = true;
        options.failureStatus = 255;
        dok::SpawnFailures failed;
        int fd = -1;
        pid_t pid = dok::spawnProgram(name.c_str(), argv, options, &fd, &failed);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(failed.execErrno, c.execErrno);
        EXPECT_EQ(drain(fd), c.output);
        close(fd);
        int status = dok::waitOutputReader(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.execErrno == 0 ? 0 : 255)) << status;
    }
}

// The process may have other threads: whatever lock one of them holds when
// a child is made (the log's, the allocator's, the thread list's), the child
// becomes its user and runs its program without it.
TEST(ChildForExec, ChildrenStartWhileOtherThreadsHoldTheirLocks) {
    if (geteuid() != 0 || getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "switching users needs root and the user nobody";
    dok::SpawnUser user;
    bool needed = false;
    ASSERT_TRUE(dok::childUserOf(getpwnam("nobody")->pw_uid, &user, &needed));
    std::string program = dok::test::recordRunPath();
    char* argv[] = {program.data(), nullptr};
    char* envp[] = {nullptr};
    constexpr int kRuns = 40;
    int completed = 0;
    dok::test::HangBreaker breaker;
    {
        dok::test::BusyThreads busy;
        for (int i = 0; i < kRuns && !breaker.fired(); i++) {
            dok::SpawnOptions options;
            options.envp = envp;
            options.user = &user;
            options.searchPath = true;
            dok::SpawnFailures failed;
            int fd = -1;
            pid_t pid = dok::spawnProgram(program.c_str(), argv, options, &fd, &failed);
            ASSERT_GT(pid, 0);
            EXPECT_FALSE(failed.unrun()) << failed.userCall;
            drain(fd);
            close(fd);
            int status = dok::waitOutputReader(pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            completed++;
        }
    }
    breaker.done();
    EXPECT_FALSE(breaker.fired()) << "a child hung before its exec after " << completed << " runs";
    EXPECT_EQ(completed, kRuns);
}

// A run bounded in time: a program that outlives its limit is killed, with
// what it started in its group, and reaped; one that ends returns at once,
// even while what it left behind holds its output open, and that goes too;
// the first line it wrote that is not blank comes back, a control character
// as '?'; a file the kernel cannot execute is not handed to a shell.
TEST(ChildForExec, ABoundedRunEndsWithItsWholeGroupAndKeepsItsFirstLine) {
    dok::test::TempDir tmp{0755};
    const std::string leader = tmp / "leader", left = tmp / "left";
    // Notes its own pid and that of a sleeper it leaves in its group.
    const std::string notes = "echo $$ > " + leader + "; sleep 1000 & echo $! > " + left + "; ";
    struct Case {
        const char* name;
        std::string script;  // "" for an empty file
        int limitMs;
        bool timedOut;
        int exitCode;  // when it ends by itself
        int execErrno;
        std::string firstLine;
    } cases[] = {
        {"ends at once", notes + "printf '\\n  \\n\\tfirst\\033line \\nsecond\\n' >&2; exit 4", 60000, false, 4, 0,
         "?first?line"},
        {"outlives its limit", notes + "echo started; exec sleep 1000", 300, true, 0, 0, "started"},
        {"an empty file", "", 60000, false, 0, ENOEXEC, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(leader);
        std::filesystem::remove(left);
        std::string program = tmp / "program";
        dok::test::writeFile(program, c.script.empty() ? "" : "#!/bin/sh\n" + c.script + "\n", 0755);
        char* argv[] = {program.data(), nullptr};
        dok::BoundedRun run;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(dok::runBounded(program.c_str(), argv, dok::SpawnOptions{}, c.limitMs, &run));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.timedOut, c.timedOut);
        EXPECT_EQ(run.execErrno, c.execErrno);
        EXPECT_EQ(run.firstLine, c.firstLine);
        if (c.timedOut) {
            EXPECT_GE(took, std::chrono::milliseconds(300));
        } else {
            EXPECT_LT(took, std::chrono::seconds(30)) << "waited for what the program left behind";
        }
        if (c.script.empty())
            continue;
        if (!c.timedOut) {
            EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == c.exitCode) << run.status;
        }
        // The program itself is reaped: not even a zombie is left of it.
        const std::string leaderPid = dok::test::readFile(leader);
        ASSERT_FALSE(leaderPid.empty());
        EXPECT_EQ(dok::test::readFile("/proc/" + std::to_string(atoi(leaderPid.c_str())) + "/stat"), "");
        // What it left in its group has ended (the parent it was left to
        // reaps it: this process, when it is the subreaper).
        const pid_t sleeper = (pid_t)atoi(dok::test::readFile(left).c_str());
        ASSERT_GT(sleeper, 0);
        EXPECT_TRUE(dok::test::waitFor([&] { return dok::test::processEnded(sleeper); })) << "a stray sleeper";
        if (dok::test::parentOf(sleeper) == getpid())
            waitpid(sleeper, nullptr, 0);
    }
}

// Nothing a bounded run's program started outlives the run, not even what
// left its group and session (setsid) or lost its parent at once (setsid
// -f forks and its parent ends): each case's program prints the pid of
// such a sleeper once it is in its own session; when the run is over that
// process is gone, reaped, not a zombie, whether the program ended by
// itself or was killed at its limit.
TEST(ChildForExec, ABoundedRunEndsWhatLeftItsSessionToo) {
    dok::test::TempDir tmp{0755};
    const std::string fifo = tmp / "pid";
    // The sleeper tells its pid through the pipe, and its starter passes it on.
    const std::string sleeper = "setsid sh -c 'echo $$ > " + fifo + "; exec sleep 1000' & read pid < " + fifo +
                                "; echo $pid";
    struct Case {
        const char* name;
        std::string script;
        int limitMs;
        bool timedOut;
    } cases[] = {
        {"a child in a session of its own", sleeper, 60000, false},
        {"a child whose parent ended", "echo $(setsid -f sh -c 'echo $$; exec sleep 1000 >/dev/null 2>&1')", 60000,
         false},
        // The program's wait on the pipe counts as its own time, and so does
        // the sleeper's wait for a processor to start on: the limit leaves
        // a loaded host's start of three processes (which took up to 0.3 s
        // beside 40 busy loops on 6 processors) ten times its time.
        {"a child in a session of its own, the program killed at its limit", sleeper + "; exec sleep 1000", 3000,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string program = tmp / "program";
        dok::test::writeFile(program, "#!/bin/sh\n" + c.script + "\n", 0755);
        char* argv[] = {program.data(), nullptr};
        dok::BoundedRun run;
        ASSERT_TRUE(dok::runBounded(program.c_str(), argv, dok::SpawnOptions{}, c.limitMs, &run));
        EXPECT_EQ(run.timedOut, c.timedOut);
        if (!c.timedOut) {
            EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
        }
        const pid_t left = (pid_t)atoi(run.firstLine.c_str());
        ASSERT_GT(left, 0) << run.firstLine;
        const std::string stat = dok::test::readFile("/proc/" + std::to_string(left) + "/stat");
        EXPECT_EQ(stat, "") << "it outlived the run";
        if (stat.find("(sleep)") != std::string::npos || stat.find("(sh)") != std::string::npos) {
            kill(left, SIGKILL);
            if (dok::test::parentOf(left) == getpid())
                waitpid(left, nullptr, 0);
        }
    }
}

// A busy host does not cut a program short: the time it waits for a
// processor is not its own. The program (about 0.2 s of work) shares its
// processor with 15 threads that never sleep, so that it ends well after its
// limit of 1 s by the clock.
TEST(ChildForExec, ABoundedRunCountsTheProgramsOwnTimeNotItsWaitForAProcessor) {
    dok::test::BoundToOneCpu one;
    if (!one.bound())
        GTEST_SKIP() << "this thread cannot be bound to one processor";
    dok::test::TempDir tmp{0755};
    std::string program = tmp / "work";
    dok::test::writeFile(program, "#!/bin/sh\ni=0; while [ $i -lt 100000 ]; do i=$((i+1)); done\necho done\n", 0755);
    char* argv[] = {program.data(), nullptr};
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    // They inherit this thread's processor, and so does the program.
    for (int i = 0; i < 15; i++)
        spinners.emplace_back([&] {
            while (!stop) {
            }
        });
    dok::BoundedRun run;
    const auto start = std::chrono::steady_clock::now();
    const bool ran = dok::runBounded(program.c_str(), argv, dok::SpawnOptions{}, 1000, &run);
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    for (std::thread& t : spinners)
        t.join();
    ASSERT_TRUE(ran);
    if (!run.timedOut && took < std::chrono::seconds(1))
        GTEST_SKIP() << "the program did not wait for its processor";
    EXPECT_FALSE(run.timedOut) << "cut short after "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(run.firstLine, "done");
}

}  // namespace
