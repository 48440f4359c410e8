// The README's demo for real: dok on the demo configuration (the templates of
// etc/demo filled in for a host of the test's own), the host in a network
// namespace of its own under its own name; the three questions of
// "scripts/demo query" asked through dokq from inside the host.
#include <csignal>
#include <string>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;

const std::string kHost = "demohost";
const std::string kAddr = "198.18.5.1";
const int kPort = 36100;

class DemoCluster : public DokCluster {};

TEST_F(DemoCluster, TheDemoDaemonAnswersTheThreeQueries) {
    ASSERT_NO_FATAL_FAILURE(buildDemo({kHost, kAddr}, kPort));
    dok::test::ProgramRun* daemon = start(kHost);

    // Each question from inside the host, as scripts/demo query asks it.
    auto ask = [&](const std::vector<std::string>& words, int* status = nullptr) {
        Answer a = DokCluster::ask(kHost, words);
        if (status != nullptr)
            *status = a.status;
        return a.out + a.err;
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
