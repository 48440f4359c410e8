// The README's demo for real: dok on the demo configuration (the templates of
// etc/demo filled in for a host of the test's own), in a network namespace of
// its own with the host's address and, in a UTS namespace, the host's name;
// the three questions of "scripts/demo query" asked through dokq from inside
// both namespaces.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

#include "daemon/load/host_model.h"
#include "tests/support/demo_config.h"
#include "tests/support/netns.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using dok::test::ProgramRun;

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
    if (geteuid() != 0)
        GTEST_SKIP() << "named network namespaces need root";
    dok::test::NamedNetns netns(kAddr);
    if (!netns.ok())
        GTEST_SKIP() << "no network namespace for this test: " << netns.error();
    const std::string nsenter = dok::test::systemProgram("nsenter");
    ASSERT_FALSE(nsenter.empty()) << "no nsenter";

    dok::test::TempDir dir(0755, "dok-demo");
    ASSERT_TRUE(dok::test::writeDemoConfiguration(DOK_SOURCE_DIR, dir.path(), std::string(DOK_BUILD_DIR) + "/daemon",
                                                  {kHost, kAddr, kPort, getHostModel()}));
    // dok in the namespace, under the host's name in a UTS namespace of its
    // own; the pid is the daemon's (each step execs the next).
    ProgramRun daemon(netns.ipPath(),
                      {"netns", "exec", netns.name(), "unshare", "--uts", "sh", "-c", "hostname \"$0\" && exec \"$@\"",
                       kHost, dokPath(), "-2", "-d", dir / "etc"},
                      {dok::test::kSystemPath});
    ASSERT_TRUE(daemon.waitForErr("Dok starting")) << daemon.err();

    // Each question from inside the daemon's namespaces, as scripts/demo
    // query asks it.
    auto ask = [&](const std::vector<std::string>& words, int* status = nullptr) {
        std::vector<std::string> args = {"--target", std::to_string(daemon.pid()), "--net", "--uts", dokqPath()};
        args.insert(args.end(), words.begin(), words.end());
        ProgramRun q(nsenter, args, {dok::test::kSystemPath, "QAL_ENVDIR=" + (dir / "etc")});
        int rc = q.waitExit();
        if (status != nullptr)
            *status = rc;
        return q.out() + q.err();
    };
    // The daemon serves once it has taken the master role.
    std::string ping;
    ASSERT_TRUE(dok::test::waitFor([&] {
        int status = -1;
        ping = ask({"ping"}, &status);
        return status == 0;
    })) << ping << "\n" << daemon.err();
    EXPECT_EQ(ping, kHost + "\n");
    EXPECT_EQ(ask({"cluster"}), "demo\n") << daemon.err();
    EXPECT_EQ(ask({"master"}), kHost + " " + kAddr + " " + std::to_string(kPort) + "\n") << daemon.err();

    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.waitExit(), 0) << daemon.err();
    EXPECT_NE(daemon.err().find("term_handler: Received signal 15, exiting"), std::string::npos) << daemon.err();
}

}  // namespace
