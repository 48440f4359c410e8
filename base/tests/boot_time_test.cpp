// Tests of the boot time read from the uptime programs and of the host value
// summed from the host name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/boot_time.h"
#include "base/log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/scoped_hook.h"

using dok::test::EnvGuard;
using dok::test::readFile;
using dok::test::TempDir;
using dok::test::writeScript;

namespace {

// Checks getBootTime and hostValue with their outside sources replaced. UptimePrograms installs a
// list of small shell scripts in place of the real uptime programs, and where a boot time is
// compared a fake clock stands at kNow, so the expected answer is kNow less the up time the script
// prints. Other scripts leave traces, a marker file or a dump of their environment, which show
// whether and how they were run. hostValue gets its host name from a hook and keeps its result
// between calls, so the order of the calls in its test matters.
constexpr time_t kNow = 1000000000;

// Points getBootTime at the given programs for the life of the object.
class UptimePrograms {
public:
    // The pointers are taken only after the strings have reached their final place in paths_,
    // because moving a short string can change its address. The list ends with a null pointer, and
    // the hook is set last, when the list is complete.
    explicit UptimePrograms(std::vector<std::string> paths) : paths_(std::move(paths)) {
        for (auto& p : paths_)
            ptrs_.push_back(p.c_str());
        ptrs_.push_back(nullptr);
        hook_.emplace(kxUptimePrograms, ptrs_.data());
    }

private:
    std::vector<std::string> paths_;
    std::vector<const char*> ptrs_;
    // Declared last so that it is destroyed first: the hook is gone before the strings and
    // pointers it refers to. It is optional because it can only be made once ptrs_ is filled.
    std::optional<dok::test::ScopedHook<const char* const*>> hook_;
};

// The text stands in single quotes, so it may hold line breaks but no single quote.
std::string echoing(const std::string& text) {
    return "echo '" + text + "'\n";
}

}  // namespace

TEST(BootTime, ReadsTheFormsOfUptime) {
    struct Case {
        const char* output;
        int result;
        // Seconds of up time the words stand for; "40 secs" counts as 0. Hours stop at 23 and
        // minutes at 59. A word of over thirty-one characters spoils the answer as the sixth word
        // but not as the eighth.
        int64_t upSeconds;
    };
    const Case cases[] = {
        {" 10:15:01 up 5 days,  3:02,  2 users,  load average: 0.00, 0.01, 0.05", 0,
         5 * 86400 + 3 * 3600 + 2 * 60},
        {" 10:15:01 up  3:02,  2 users,  load average: 0.00", 0, 3 * 3600 + 2 * 60},
        {" 10:15:01 up 17 min,  2 users,  load average: 0.00", 0, 17 * 60},
        {" 10:15:01 up 1 day, 17 min,  2 users,  load average: 0.00", 0, 86400 + 17 * 60},
        {" 10:15:01 up 2 hrs,  1 user,  load average: 0.00", 0, 2 * 3600},
        {" 10:15:01 up 12 days,  2 hrs,  1 user", 0, 12 * 86400 + 2 * 3600},
        {" 10:15:01 up 40 secs,  1 user,  load average: 0.00", 0, 0},
        {" 10:15:01 up 0 min,  1 user,  load average: 0.00", 0, 0},
        {"10:15:01\nup\n3:02,\n2\nusers,\nload", 0, 3 * 3600 + 2 * 60},
        {" 10:15:01 up 25:00,  2 users,  load average: 0.00", -1, 0},
        {" 10:15:01 up 3:60,  2 users,  load average: 0.00", -1, 0},
        {" 10:15:01 up -1 min,  2 users,  load average: 0.00", -1, 0},
        {" 10:15:01 up 60 min,  2 users,  load average: 0.00", -1, 0},
        {" 10:15:01 up 24 hrs,  2 users,  load average: 0.00", -1, 0},
        {" 10:15:01 up x days,  3:02,  2 users, load", -1, 0},
        {" 10:15:01 up 5 days,  a:02,  2 users, load", -1, 0},
        {" 10:15:01 up 2147483647 days,  3:02,  2 users, load", -1, 0},
        {" 10:15:01 up 5 days,  3:02,  a-word-longer-than-thirty-one-chars", -1, 0},
        {" 10:15:01 up 5 days,  3:02,  2 users,  a-word-longer-than-thirty-one-chars", 0,
         5 * 86400 + 3 * 3600 + 2 * 60},
    };
    TempDir dir;
    dok::test::FakeClock clock;
    dok::test::FakeClock::set(kNow);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        UptimePrograms progs({writeScript(dir / "uptime", echoing(c.output))});
        // A value no case can produce, to show that a failed call leaves the caller's variable
        // alone.
        int64_t boot = -7;
        EXPECT_EQ(getBootTime(&boot), c.result);
        // For "5 days, 3:02" the up time is 432000 + 10920 = 442920 seconds, so the boot time is
        // 999557080.
        EXPECT_EQ(boot, c.result == 0 ? kNow - c.upSeconds : -7);
    }
}

TEST(BootTime, TriesTheNextProgramOnlyWhenThereIsNoAnswer) {
    TempDir dir;
    dok::test::FakeClock clock;
    dok::test::FakeClock::set(kNow);
    // Only the good script creates this file, so its presence tells whether that script ran.
    std::string marker = dir / "later-ran";
    std::string good = writeScript(dir / "good", "touch " + marker + "\n" +
                                                     echoing("10:00 up 17 min, 1 user, load"));
    // Four words are too few to count as an answer.
    std::string shortAnswer = writeScript(dir / "short", echoing("10:00 up 17 min,"));
    std::string silent = writeScript(dir / "silent", "exit 3\n");
    std::string bad = writeScript(dir / "bad", echoing("10:00 up 99:99, 1 user, load"));

    int64_t boot = 0;
    {
        // Missing, silent and short-spoken programs are passed over.
        UptimePrograms progs({dir / "missing", silent, shortAnswer, good});
        EXPECT_EQ(getBootTime(&boot), 0);
        EXPECT_EQ(boot, kNow - 17 * 60);
    }
    // The block above ran the good script, so its marker must go before the next check.
    unlink(marker.c_str());
    {
        // An answer that cannot be read ends the search.
        UptimePrograms progs({bad, good});
        EXPECT_EQ(getBootTime(&boot), -1);
        EXPECT_NE(access(marker.c_str(), F_OK), 0);
    }
    {
        UptimePrograms progs({dir / "missing", silent});
        boot = 42;
        EXPECT_EQ(getBootTime(&boot), -1);
        EXPECT_EQ(boot, 42);
    }
}

TEST(BootTime, RunsUptimeInTheCLocaleAndPutsTheEnvironmentBack) {
    struct Case {
        const char* lcAll;  // null: unset before the call
        const char* ifs;
        // A variable that was unset comes back as an empty string, not as unset. IFS differs: when
        // unset it stays unset.
        const char* lcAllAfter;
    };
    const Case cases[] = {
        {"fr_FR.UTF-8", ":", "fr_FR.UTF-8"},
        {nullptr, nullptr, ""},
        {"", " \t", ""},
    };
    TempDir dir;
    std::string seen = dir / "env";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lcAll != nullptr ? c.lcAll : "<unset>");
        EnvGuard env;
        c.lcAll != nullptr ? env.set("LC_ALL", c.lcAll) : env.unset("LC_ALL");
        c.ifs != nullptr ? env.set("IFS", c.ifs) : env.unset("IFS");
        // The script saves the environment it was given before it prints a valid answer.
        UptimePrograms progs({writeScript(dir / "uptime", "env > " + seen + "\n" +
                                                              echoing("1:00 up 1 min, 1 user, x"))});
        int64_t boot;
        ASSERT_EQ(getBootTime(&boot), 0);
        std::string childEnv = readFile(seen);
        // The line breaks on both sides match a whole line, so a longer value such as C.UTF-8
        // would not pass.
        EXPECT_NE(childEnv.find("\nLC_ALL=C\n"), std::string::npos) << childEnv;
        ASSERT_NE(getenv("LC_ALL"), nullptr);
        EXPECT_STREQ(getenv("LC_ALL"), c.lcAllAfter);
        if (c.ifs != nullptr) {
            ASSERT_NE(getenv("IFS"), nullptr);
            EXPECT_STREQ(getenv("IFS"), c.ifs);
        } else {
            EXPECT_EQ(getenv("IFS"), nullptr);
        }
    }
}

namespace {
// The hook is a plain function pointer and cannot capture, so the name reaches it through this
// variable.
const char* currentHost = nullptr;
const char* testHost() {
    return currentHost;
}
}  // namespace

TEST(HostValue, SumsTheHostNameOnceItIsNotZero) {
    dok::test::ScopedHook host(kxLogHostNameHook, testHost);
    currentHost = nullptr;
    // Without a host name the value is 50, and it is not kept: the next call sums the new name.
    EXPECT_EQ(hostValue(), 50);
    currentHost = "dd8";  // 100 + 100 + 56 = 256: a zero byte is not kept
    EXPECT_EQ(hostValue(), 0);
    currentHost = "ab";
    // 195 is not zero and is kept from here on, so "zz", which would sum to 244, no longer changes
    // the result.
    EXPECT_EQ(hostValue(), 97 + 98);
    currentHost = "zz";
    EXPECT_EQ(hostValue(), 195);
}
