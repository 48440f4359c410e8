// The README's demo for real: dok on the demo configuration (the templates of
// etc/demo filled in for a host of the test's own), the host in a network
// namespace of its own under its own name; the three questions of
// "scripts/demo query" asked through dokq from inside the host.
#include <csignal>
#include <filesystem>
#include <string>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;

const std::string kHost = "demohost";
const std::string kAddr = "198.18.5.1";
const int kPort = 36100;
// The host scripts/demo itself runs on; the script picks its port.
const std::string kScriptHost = "scripthost";
const std::string kScriptAddr = "198.18.163.1";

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

// scripts/demo itself on a host of its own, started from the top of the
// tree with the test's build directory named relatively, as README writes
// DOK_BUILD_DIR=build-rel: the daemon, which reads the configuration after
// changing to the temporary directory, serves, and "scripts/demo query"
// answers the three questions. (The build is the test's own, ready: the
// script's build step finds nothing to do.)
TEST_F(DemoCluster, TheDemoScriptServesWithARelativeBuildDirectory) {
    ASSERT_NO_FATAL_FAILURE(addHost(kScriptHost, kScriptAddr));
    const std::string relative = std::filesystem::path(DOK_BUILD_DIR).lexically_relative(DOK_SOURCE_DIR).string();
    ASSERT_FALSE(relative.empty() || relative[0] == '/') << DOK_BUILD_DIR;
    const std::vector<std::string> env = {"DOK_BUILD_DIR=" + relative};
    const std::string script = std::string(DOK_SOURCE_DIR) + "/scripts/demo";
    dok::test::ProgramRun* demo = cluster_->start(kScriptHost, script, {}, env, DOK_SOURCE_DIR);

    // The daemon serves once it has taken the master role; a demo that ends
    // instead is a failure at once.
    auto ping = [&] {
        return cluster_->runOn(kScriptHost, dokqPath(), {"ping"}, {"QAL_ENVDIR=" + buildPath("demo/etc")})->waitExit();
    };
    ASSERT_TRUE(eventually([&] { return dok::test::processEnded(demo->pid()) || ping() == 0; }));
    ASSERT_FALSE(dok::test::processEnded(demo->pid()))
        << "scripts/demo ended, status " << demo->waitExit() << "\n" << demo->out() << demo->err();

    auto query = cluster_->runOn(kScriptHost, script, {"query"}, env, DOK_SOURCE_DIR);
    EXPECT_EQ(query->waitExit(), 0) << query->err();
    EXPECT_TRUE(query->out().starts_with(kScriptHost + "\ndemo\n" + kScriptHost + " " + kScriptAddr + " "))
        << query->out() << query->err() << demo->err();

    ASSERT_EQ(kill(demo->pid(), SIGTERM), 0);
    EXPECT_EQ(demo->waitExit(), 0) << demo->err();
}

// A step of scripts/demo that fails says which one: here the build step, in
// a build directory whose cache holds nothing.
TEST_F(DemoCluster, AFailedStepOfTheDemoScriptSaysWhichOne) {
    dok::test::TempDir top;
    dok::test::writeFile(top / "b/CMakeCache.txt", "");
    dok::test::ProgramRun demo(std::string(DOK_SOURCE_DIR) + "/scripts/demo", {},
                               {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DOK_BUILD_DIR=b"}, top.path());
    EXPECT_EQ(demo.waitExit(), 1) << demo.err();
    const std::string err = demo.err();
    EXPECT_NE(err.find("scripts/demo: line "), std::string::npos) << err;
    EXPECT_NE(err.find(": cmake --build \"$build\""), std::string::npos) << err;
    EXPECT_NE(err.find(": exit status 1\n"), std::string::npos) << err;
}

}  // namespace
