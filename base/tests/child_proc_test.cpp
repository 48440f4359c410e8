// Tests of what a forked child drops before it runs another program, as the
// output reader's child shows it, and of the options of spawnProgram.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/child_pipe.h"
#include "base/child_proc.h"
#include "tests/support/record_run.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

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
        allowed = one.allowedBefore();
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

}  // namespace
