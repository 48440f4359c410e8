// The hosts of a cluster test end with it: whatever ran inside a host's
// namespace is gone once the cluster is, also what the cluster never
// started itself (a daemon that detached or restarted under a new pid, the
// children a killed daemon left behind), whichever way the test ended.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/netns_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using dok::test::NetnsCluster;

// The pid a program wrote to the file, once it did (0 when it never did).
pid_t pidWritten(const std::string& file) {
    if (!dok::test::waitFor([&] { return !dok::test::readFile(file).empty(); }))
        return 0;
    return (pid_t)std::stol(dok::test::readFile(file));
}

TEST(HostsEndWithTheCluster, NothingStartedInAHostOutlivesTheCluster) {
    const std::string why = NetnsCluster::unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    dok::test::TempDir dir;
    std::vector<pid_t> left;
    {
        NetnsCluster cluster;
        ASSERT_TRUE(cluster.ok());
        ASSERT_TRUE(cluster.addHost("hosta", "198.18.50.1"));
        ASSERT_TRUE(cluster.addHost("hostb", "198.18.50.2"));
        // A program that detaches a child of its own and ends, as a daemon
        // that restarts under a new pid does.
        const std::string detached = dir / "detached";
        auto once = cluster.runOn("hosta", "/bin/sh",
                                  {"-c", "setsid sleep 100000 </dev/null >/dev/null 2>&1 & echo $! > " + detached +
                                             ".new && mv " + detached + ".new " + detached},
                                  {});
        ASSERT_EQ(once->waitExit(), 0) << once->err();
        // The host's kept program, which has a child the kill of its parent
        // leaves behind.
        const std::string child = dir / "child";
        ASSERT_NE(cluster.start("hostb", "/bin/sh",
                                {"-c", "sleep 100000 & echo $! > " + child + ".new && mv " + child + ".new " + child +
                                           " && wait"},
                                {}),
                  nullptr);
        for (const std::string& file : {detached, child}) {
            const pid_t pid = pidWritten(file);
            ASSERT_GT(pid, 0) << file;
            left.push_back(pid);
        }
        std::vector<pid_t> inside;
        for (const auto& [pid, host] : cluster.processesInside())
            inside.push_back(pid);
        for (pid_t pid : left)
            EXPECT_NE(std::find(inside.begin(), inside.end(), pid), inside.end()) << pid << " not found in its host";
    }
    // Killed by the cluster's end, each is gone a moment later: it is
    // waited for.
    for (pid_t pid : left) {
        EXPECT_TRUE(dok::test::waitFor([&] { return dok::test::processEnded(pid); })) << pid << " outlived the cluster";
        if (!dok::test::processEnded(pid))
            kill(pid, SIGKILL);
    }
}

}  // namespace
