// The daemon's command line: a table of argument vectors and what they ask
// for, what the options settle for the process, and the executable's answers
// to -V and to words it does not know.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "comm/names/host_cache.h"
#include "daemon/core/command_line.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/tests/dok_run.h"

namespace {

using Outcome = dok::CommandLine::Outcome;

// Builds an argument vector as main gets it, with "dok" as the program name. The words are taken
// by value because argv needs writable characters, and no word may be added once argv points into
// them. The two texts of the result are heap copies that the caller may free.
dok::CommandLine parse(std::vector<std::string> words) {
    words.insert(words.begin(), "dok");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    // The closing null is part of argv but not of the count passed, just as for main.
    argv.push_back(nullptr);
    dok::CommandLine cl = dok::parseCommandLine((int)words.size(), argv.data());
    // The texts point into the vector, which goes now.
    cl.envDir = cl.envDir != nullptr ? strdup(cl.envDir) : nullptr;
    cl.virtualHost = cl.virtualHost != nullptr ? strdup(cl.virtualHost) : nullptr;
    return cl;
}

// Words are taken left to right and the last setting wins: "-C" sets level 2, so "-C -3" ends at 3
// and "-3 -C" at 2. Reading stops at the first refusal or at -V, so "-V -x" is a version request
// but "-x -V" a usage error. "-n" swallows the word after it, so "-n -C" leaves check off. A level
// of -1 means that none was set.
TEST(CommandLine, ArgumentVectors) {
    struct Case {
        std::vector<std::string> words;
        Outcome outcome;
        const char* envDir;
        int debugLevel;
        bool check, foreground, hostType, topology, vm;
        const char* virtualHost;
    } cases[] = {
        {{}, Outcome::kRun, nullptr, -1, false, false, false, false, false, nullptr},
        {{"-d", "dir", "-d", "other"}, Outcome::kRun, "other", -1, false, false, false, false, false, nullptr},
        {{"-d"}, Outcome::kUsage, nullptr, -1, false, false, false, false, false, nullptr},
        {{"-2", "-d"}, Outcome::kUsage, nullptr, 2, false, false, false, false, false, nullptr},
        {{"-3"}, Outcome::kRun, nullptr, 3, false, false, false, false, false, nullptr},
        {{"-C"}, Outcome::kRun, nullptr, 2, true, false, false, false, false, nullptr},
        {{"-C", "-3"}, Outcome::kRun, nullptr, 3, true, false, false, false, false, nullptr},
        {{"-3", "-C"}, Outcome::kRun, nullptr, 2, true, false, false, false, false, nullptr},
        {{"-t"}, Outcome::kRun, nullptr, 1, false, false, true, false, false, nullptr},
        {{"-T", "-D"}, Outcome::kRun, nullptr, 1, false, true, false, true, false, nullptr},
        {{"-vm", "-1"}, Outcome::kRun, nullptr, 1, false, false, false, false, true, nullptr},
        {{"-m", "vhost:7000"}, Outcome::kRun, nullptr, -1, false, false, false, false, false, "vhost:7000"},
        {{"-m"}, Outcome::kUsage, nullptr, -1, false, false, false, false, false, nullptr},
        {{"-n", "-C"}, Outcome::kRun, nullptr, -1, false, false, false, false, false, nullptr},
        {{"-n"}, Outcome::kUsage, nullptr, -1, false, false, false, false, false, nullptr},
        // Advertised by the usage line, but no option.
        {{"-h"}, Outcome::kUsage, nullptr, -1, false, false, false, false, false, nullptr},
        {{"-2", "-V", "-x"}, Outcome::kVersion, nullptr, 2, false, false, false, false, false, nullptr},
        {{"-x", "-V"}, Outcome::kUsage, nullptr, -1, false, false, false, false, false, nullptr},
        {{"dir"}, Outcome::kUsage, nullptr, -1, false, false, false, false, false, nullptr},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& w : c.words)
            shown += w + " ";
        SCOPED_TRACE(shown);
        dok::CommandLine cl = parse(c.words);
        EXPECT_EQ(cl.outcome, c.outcome);
        // EXPECT_STREQ takes two nulls as equal but tells null from "", so an unset directory is
        // not confused with an empty one.
        EXPECT_STREQ(cl.envDir, c.envDir);
        EXPECT_EQ(cl.debugLevel, c.debugLevel);
        EXPECT_EQ(cl.check, c.check);
        EXPECT_EQ(cl.foreground, c.foreground);
        EXPECT_EQ(cl.hostTypeReport, c.hostType);
        EXPECT_EQ(cl.topologyReport, c.topology);
        EXPECT_EQ(cl.vmMode, c.vm);
        EXPECT_STREQ(cl.virtualHost, c.virtualHost);
        // Releases the copies made by parse; free accepts the null of an unset text.
        free(const_cast<char*>(cl.envDir));
        free(const_cast<char*>(cl.virtualHost));
    }
}

// Applying the options changes globals and the environment, so it is done in a child that reports
// the outcome by its exit code. "-t" alone accounts for the debug level of 1 and the check mode:
// the second child, given "-D", keeps both at 0.
TEST(CommandLine, TheOptionsSettleTheProcess) {
    // This style runs the test binary anew for the child, so it begins with fresh globals and not
    // with what earlier tests left.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("RECONFIG_CHECK");
            dok::applyCommandLine(parse({"-m", "vhost", "-t", "-vm"}));
            bool ok = dok_debug == 1 && dok_CheckMode == 1 && dok_CheckHostModel == 1 && dok_isVMMode == 1 &&
                      virtualCluster == 1 && getenv("RECONFIG_CHECK") != nullptr &&
                      std::string(getenv("RECONFIG_CHECK")) == "YES" && kx_getmyhostname() != nullptr &&
                      std::string(kx_getmyhostname()) == "vhost";
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // Without an option nothing changes, not even the check mode's variable.
    EXPECT_EXIT(
        {
            unsetenv("RECONFIG_CHECK");
            dok::applyCommandLine(parse({"-D"}));
            exit(dok_debug == 0 && dok_CheckMode == 0 && getenv("RECONFIG_CHECK") == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Covers a missing argument, an unknown word after a good option, and -h, which is refused
// although the line printed lists it. The parser also takes -D, -m and -n, which that line does
// not show.
TEST(DokCommandLine, UnknownWordsGetTheUsageLine) {
    for (std::vector<std::string> words : {std::vector<std::string>{"-C", "-d"}, {"-2", "bogus"}, {"-h"}}) {
        auto p = dok::test::ProgramRun(daemontest::dokPath(), words, {"PATH=/usr/bin:/bin"});
        // An exit status keeps only the low eight bits, so 255 is also how an exit with -1
        // appears.
        EXPECT_EQ(p.waitExit(), 255);
        std::string err = p.err();
        EXPECT_NE(err.find("Usage: " + daemontest::dokPath() +
                           " [-C] [-V] [-h] [-vm] [-t] [-T] [-debug_level] [-d conf_dir]\n"),
                  std::string::npos)
            << err;
    }
}

TEST(DokCommandLine, VersionAnywhereBeforeTheEnvironmentIsRead) {
    // The directory does not exist: -V answers before anything is read.
    auto p = dok::test::ProgramRun(daemontest::dokPath(), {"-d", "/nonexistent", "-2", "-V", "-x"},
                                   {"PATH=/usr/bin:/bin"});
    // The whole of standard error is compared, so even one log line written ahead of the banner
    // would fail the test. The -x after -V is not reached.
    EXPECT_EQ(p.waitExit(), 0);
    EXPECT_EQ(p.err(), dok::kVersionBanner);
    EXPECT_EQ(p.out(), "");
}

// The first directory does not exist, so a run that tried it could not succeed; -C makes the
// daemon check its configuration and end with a status to look at.
TEST(DokCommandLine, TheLastDirectoryIsRead) {
    daemontest::DokSetup setup;
    auto r = setup.run({"-d", "/nonexistent", "-C", "-d", setup.dir()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Reading configuration from " + setup.dir() + "/qal.conf"), std::string::npos) << r.err;
}

}  // namespace
