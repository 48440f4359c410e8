// The README's demo for real: dok on the demo configuration (the templates of
// etc/demo filled in for a host of the test's own), the host in a network
// namespace of its own under its own name; the three questions of
// "scripts/demo query" asked through dokq from inside the host.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "daemon/load/host_model.h"
#include "tests/support/demo_config.h"
#include "tests/support/netns_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/wait.h"

namespace {

using dok::test::NetnsCluster;

const std::string kHost = "demohost";
const std::string kAddr = "198.18.5.1";
const int kPort = 36100;

std::string dokPath() {
    return std::string(DOK_BUILD_DIR) + "/daemon/dok";
}
std::string dokqPath() {
    return std::string(DOK_BUILD_DIR) + "/tools/dokq";
}

TEST(DemoCluster, TheDemoDaemonAnswersTheThreeQueries) {
    std::string why = NetnsCluster::unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    NetnsCluster cluster;
    ASSERT_TRUE(cluster.ok());
    ASSERT_TRUE(cluster.addHost(kHost, kAddr));
    const std::string dir = cluster.dirOf(kHost);
    ASSERT_TRUE(dok::test::writeDemoConfiguration(DOK_SOURCE_DIR, dir, std::string(DOK_BUILD_DIR) + "/daemon",
                                                  {kHost, kAddr, kPort, getHostModel()}));
    dok::test::ProgramRun* daemon = cluster.start(kHost, dokPath(), {"-2", "-d", dir + "/etc"}, {});
    ASSERT_TRUE(daemon->waitForErr("Dok starting")) << daemon->err();

    // Each question from inside the host, as scripts/demo query asks it.
    auto ask = [&](const std::vector<std::string>& words, int* status = nullptr) {
        auto q = cluster.runOn(kHost, dokqPath(), words, {"QAL_ENVDIR=" + dir + "/etc"});
        int rc = q->waitExit();
        if (status != nullptr)
            *status = rc;
        return q->out() + q->err();
    };
    // The daemon serves once it has taken the master role.
    std::string ping;
    ASSERT_TRUE(dok::test::waitFor([&] {
        int status = -1;
        ping = ask({"ping"}, &status);
        return status == 0;
    })) << ping << "\n" << daemon->err();
    EXPECT_EQ(ping, kHost + "\n");
    EXPECT_EQ(ask({"cluster"}), "demo\n") << daemon->err();
    EXPECT_EQ(ask({"master"}), kHost + " " + kAddr + " " + std::to_string(kPort) + "\n") << daemon->err();

    ASSERT_EQ(kill(daemon->pid(), SIGTERM), 0);
    EXPECT_EQ(daemon->waitExit(), 0) << daemon->err();
    EXPECT_NE(daemon->err().find("term_handler: Received signal 15, exiting"), std::string::npos) << daemon->err();
}

}  // namespace
