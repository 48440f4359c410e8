// The README's demo for real: dok on the demo configuration (the templates of
// etc/demo filled in for a host of the test's own), in a network namespace of
// its own with the host's address and, in a UTS namespace, the host's name;
// the three questions of "scripts/demo query" asked through dokq from inside
// both namespaces.
#include <gtest/gtest.h>

#include <csignal>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "daemon/load/host_model.h"
#include "tests/support/netns.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using dok::test::ProgramRun;

const std::string kHost = "demohost";
const std::string kAddr = "198.18.5.1";
const std::string kPort = "36100";

std::string dokPath() {
    return std::string(DOK_BUILD_DIR) + "/daemon/dok";
}
std::string dokqPath() {
    return std::string(DOK_BUILD_DIR) + "/tools/dokq";
}

// A template of etc/demo with every @WORD@ of the table replaced.
std::string filled(const std::string& name, const std::vector<std::pair<std::string, std::string>>& words) {
    std::string text = dok::test::readFile(std::string(DOK_SOURCE_DIR) + "/etc/demo/" + name);
    EXPECT_FALSE(text.empty()) << name;
    for (const auto& [word, value] : words)
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
            text.replace(at, word.size(), value);
    EXPECT_EQ(text.find('@'), std::string::npos) << name << " keeps a word to fill:\n" << text;
    return text;
}

// The demo configuration as scripts/demo writes it, for the test's host.
void writeDemoConfiguration(const dok::test::TempDir& dir) {
    const struct passwd* me = getpwuid(getuid());
    const std::vector<std::pair<std::string, std::string>> words = {
        {"@HOST@", kHost},
        {"@ADDR@", kAddr},
        {"@PORT@", kPort},
        {"@CONFDIR@", dir / "conf"},
        {"@SERVERDIR@", std::string(DOK_BUILD_DIR) + "/daemon"},
        {"@LOGDIR@", dir / "log"},
        {"@ADMIN@", me != nullptr ? me->pw_name : "root"},
        {"@ARCH@", *getHostModel() != '\0' ? getHostModel() : "unknown"},
    };
    dok::test::writeFile(dir / "etc/qal.conf", filled("qal.conf.in", words));
    dok::test::writeFile(dir / "conf/qal.shared", filled("qal.shared.in", words));
    dok::test::writeFile(dir / "conf/qal.cluster.demo", filled("qal.cluster.demo.in", words));
    dok::test::writeFile(dir / "conf/hosts", filled("hosts.in", words));
    std::filesystem::create_directories(dir / "log");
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
    writeDemoConfiguration(dir);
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
    EXPECT_EQ(ask({"master"}), kHost + " " + kAddr + " " + kPort + "\n") << daemon.err();

    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.waitExit(), 0) << daemon.err();
    EXPECT_NE(daemon.err().find("term_handler: Received signal 15, exiting"), std::string::npos) << daemon.err();
}

}  // namespace
