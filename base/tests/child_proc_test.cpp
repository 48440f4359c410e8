// Tests of what a forked child drops before it runs another program, as the
// output reader's child shows it.
#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace
