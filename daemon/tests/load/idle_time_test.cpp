// Tests of the users and idle-time sampler over fake utmp files and devices,
// and of the last activity time carried in the environment.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon/tests/load_fixture.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"

namespace {

using daemontest::LoadSamplerTest;
using dok::test::FakeProc;
using dok::test::ScopedHook;
using dok::test::UtmpLogin;

class IdleTime : public LoadSamplerTest {
protected:
    // Every call walks the utmp file.
    ScopedHook<float> everyCall{exchIntvl, 30.0f};
    pid_t self = getpid();
};

// The pid of a child that has ended and been reaped.
pid_t reapedChild() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    EXPECT_GT(pid, 0);
    int status;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return pid;
}

TEST_F(IdleTime, UsersAreCountedOncePerNameWhileTheirProcessLives) {
    pid_t gone = reapedChild();
    proc.utmp({
        {self, "alice", "pts/1"},
        {self, "alice", "pts/2"},
        {self, "bob", "pts/3", "", "", DEAD_PROCESS},
        {gone, "carol", "pts/4"},
        {self, "", "pts/5"},
        {self, "dave", "pts/6"},
    });
    int ls = -1;
    idletime(&ls);
    EXPECT_EQ(ls, 2) << "alice and dave";

    // A process the probe may not signal still lives.
    ScopedHook<int (*)(pid_t)> probe(dokProcessProbeHook, [](pid_t) {
        errno = EPERM;
        return -1;
    });
    idletime(&ls);
    EXPECT_EQ(ls, 3) << "alice, carol and dave";
}

TEST_F(IdleTime, NamesAreBoundedToTheirThirtyTwoCharacters) {
    const std::string user(32, 'u');
    const std::string tty(32, 't');
    ASSERT_TRUE(proc.device("/dev/" + tty, kNow - 120));
    lastActiveTime = kNow - 86400;
    proc.utmp({{self, user, tty, "ab", "host-a"}, {self, user, tty, "cd", "host-b"}});
    int ls = -1;
    EXPECT_FLOAT_EQ(idletime(&ls), 2.0f);
    EXPECT_EQ(ls, 1);
}

TEST_F(IdleTime, IdleTimeOfTerminalsKeyboardAndMouse) {
    struct Device {
        const char* path;
        time_t ago;  // seconds before now; negative: in the future
    };
    struct Case {
        const char* name;
        std::vector<std::string> ttys;
        std::vector<Device> devices;
        time_t lastActive;
        float minutes;
        time_t lastActiveAfter;
    };
    const time_t longIdle = 15552000;
    const Case cases[] = {
        {"a terminal name with ':' gives 180 days", {":0"}, {}, 0, 259200.0f, kNow - longIdle},
        {"an X display without keyboard or mouse is limited by the last activity", {":0"}, {}, kNow - 600, 10.0f,
         kNow - 600},
        {"an access time in the future gives 0", {"pts/1"}, {{"/dev/pts/1", -100}}, kNow - 600, 0.0f, kNow},
        {"the least idle terminal", {"pts/1", "pts/2"}, {{"/dev/pts/1", 600}, {"/dev/pts/2", 300}}, 0, 5.0f, kNow - 300},
        {"the keyboard lowers it", {"pts/1"}, {{"/dev/pts/1", 600}, {"/dev/kbd", 60}}, 0, 1.0f, kNow - 60},
        {"the later of keyboard and mouse", {"pts/1"}, {{"/dev/pts/1", 900}, {"/dev/kbd", 600}, {"/dev/mouse", 120}}, 0,
         2.0f, kNow - 120},
        {"no logins: the keyboard alone", {}, {{"/dev/kbd", 180}}, 0, 3.0f, kNow - 180},
        {"a terminal without its device counts 180 days", {"pts/9"}, {}, kNow - 60, 1.0f, kNow - 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProc p;
        std::vector<UtmpLogin> logins;
        for (const auto& tty : c.ttys)
            logins.push_back({self, "alice", tty});
        p.utmp(logins);
        for (const auto& d : c.devices)
            ASSERT_TRUE(p.device(d.path, kNow - d.ago)) << d.path;
        lastActiveTime = c.lastActive;
        int ls = -1;
        EXPECT_FLOAT_EQ(idletime(&ls), c.minutes);
        EXPECT_EQ(lastActiveTime, c.lastActiveAfter);
        EXPECT_EQ(ls, c.ttys.empty() ? 0 : 1);
    }
}

TEST_F(IdleTime, TheUtmpWalkComesEverySecondCallAtTheDefaultExchange) {
    ScopedHook<float> defaultExchange(exchIntvl, 15.0f);
    std::vector<int> seen;
    for (int call = 1; call <= 6; call++) {
        std::vector<UtmpLogin> logins;
        for (int u = 0; u < call; u++)
            logins.push_back({self, "user" + std::to_string(u), ":0"});
        proc.utmp(logins);
        int ls = -1;
        idletime(&ls);
        seen.push_back(ls);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 3, 3, 5, 5}));
}

TEST_F(IdleTime, WithoutUtmpFileTheIdleTimeIs180DaysAndTheCountKept) {
    proc.utmp({{self, "alice", ":0"}, {self, "bob", ":0"}});
    lastActiveTime = kNow - 60;
    int ls = -1;
    EXPECT_FLOAT_EQ(idletime(&ls), 1.0f);
    ASSERT_EQ(ls, 2);
    proc.remove("/var/run/utmp");
    dok::test::LogCapture log;
    ls = -1;
    EXPECT_FLOAT_EQ(idletime(&ls), 259200.0f);
    EXPECT_EQ(ls, 2);
    EXPECT_EQ(lastActiveTime, kNow - 60);
    EXPECT_TRUE(log.contains("idletime(): open(/var/run/utmp) failed, No such file or directory.")) << log.text();

    // Said once while the file stays away, and once more when it went again
    // after it was back.
    auto said = [&log] {
        size_t n = 0;
        const std::string text = log.text();
        for (size_t at = text.find("open(/var/run/utmp) failed"); at != std::string::npos;
             at = text.find("open(/var/run/utmp) failed", at + 1))
            n++;
        return n;
    };
    for (int i = 0; i < 3; i++)
        EXPECT_FLOAT_EQ(idletime(&ls), 259200.0f);
    EXPECT_EQ(said(), 1u) << log.text();
    proc.utmp({{self, "alice", ":0"}});
    idletime(&ls);
    EXPECT_EQ(ls, 1);
    // The log folds a line equal to the one before it: another one between.
    kx_syslog(LOG_INFO, "utmp is back");
    proc.remove("/var/run/utmp");
    idletime(&ls);
    idletime(&ls);
    EXPECT_EQ(said(), 2u) << log.text();
}

// A utmp file that cannot be opened is said once for each reason in turn:
// a host without one says it once in a run, not at every walk; one whose
// file fails otherwise meanwhile says that too.
TEST_F(IdleTime, EachReasonTheUtmpFileCannotBeOpenedIsSaidOnce) {
    const std::string missing = "idletime(): open(/var/run/utmp) failed, No such file or directory.";
    const std::string looping = "idletime(): open(/var/run/utmp) failed, Too many levels of symbolic links.";
    struct Step {
        const char* what;
        bool loop;  // a link to itself where the file was, else none
        std::vector<std::string> said;  // every line said so far
    } steps[] = {
        {"missing", false, {missing}},
        {"missing still", false, {missing}},
        {"a link to itself", true, {missing, looping}},
        {"a link to itself still", true, {missing, looping}},
        {"missing again", false, {missing, looping, missing}},
    };
    dok::test::LogCapture log;
    int ls = -1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        proc.remove("/var/run/utmp");
        if (step.loop) {
            std::filesystem::create_directories(proc.path("/var/run"));
            ASSERT_EQ(symlink("utmp", proc.path("/var/run/utmp").c_str()), 0) << strerror(errno);
        }
        for (int walk = 0; walk < 3; walk++)
            EXPECT_FLOAT_EQ(idletime(&ls), 259200.0f);
        std::vector<std::string> said;
        const std::string text = log.text();
        for (size_t at = text.find("idletime(): "); at != std::string::npos; at = text.find("idletime(): ", at + 1))
            said.push_back(text.substr(at, text.find('\n', at) - at));
        EXPECT_EQ(said, step.said) << text;
    }
}

// The file is read every 30 s, the index sampled every exchange: a host
// without it says 180 days at every sample, not only at each walk, until a
// walk finds the file again.
TEST_F(IdleTime, WithoutUtmpFileEverySampleBetweenWalksSaysTheSame) {
    ScopedHook<float> defaultExchange(exchIntvl, 5.0f);
    proc.remove("/var/run/utmp");
    lastActiveTime = kNow - 60;
    int ls = -1;
    std::vector<float> samples;
    for (int i = 0; i < 13; i++) {
        samples.push_back(idletime(&ls));
        clock.advance(5);
    }
    EXPECT_EQ(samples, std::vector<float>(13, 259200.0f));
    // Back: the next walk reads it, and the samples after it run from the
    // last activity again.
    proc.utmp({{self, "alice", ":0"}});
    std::vector<float> after;
    for (int i = 0; i < 6; i++) {
        after.push_back(idletime(&ls));
        clock.advance(60);
    }
    EXPECT_LT(after.back(), 259200.0f);
    EXPECT_EQ(lastActiveTime, kNow - 60);
}

TEST_F(IdleTime, BetweenWalksTheIdleTimeRunsFromTheLastActivity) {
    ScopedHook<float> defaultExchange(exchIntvl, 15.0f);
    proc.utmp({{self, "alice", ":0"}});
    lastActiveTime = kNow - 60;
    int ls = -1;
    EXPECT_FLOAT_EQ(idletime(&ls), 1.0f);
    clock.advance(240);
    EXPECT_FLOAT_EQ(idletime(&ls), 5.0f);
    EXPECT_EQ(ls, 1);
    // A clock set back gives no negative idle time.
    clock.set(kNow - 3600);
    EXPECT_FLOAT_EQ(idletime(&ls), 0.0f);
    EXPECT_FLOAT_EQ(idletime(&ls), 0.0f);
}

TEST_F(IdleTime, LastActiveTimeComesBackFromTheEnvironment) {
    struct Case {
        const char* value;  // null: unset
        time_t want;
    };
    const Case cases[] = {
        {nullptr, kNow}, {"", kNow}, {"-5", kNow}, {"soon", kNow}, {"1600000000", 1600000000},
    };
    dok::test::EnvGuard env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        if (c.value != nullptr)
            env.set("QAL_LAST_ACTIVE_TIME", c.value);
        else
            env.unset("QAL_LAST_ACTIVE_TIME");
        lastActiveTime = 1;
        getLastActiveTime();
        EXPECT_EQ(lastActiveTime, c.want);
        if (c.value != nullptr && c.value[0] != '\0') {
            const char* after = getenv("QAL_LAST_ACTIVE_TIME");
            ASSERT_NE(after, nullptr);
            EXPECT_STREQ(after, "") << "the value is used once";
        }
    }

    lastActiveTime = 1234567890;
    putLastActiveTime();
    EXPECT_STREQ(getenv("QAL_LAST_ACTIVE_TIME"), "1234567890");
    lastActiveTime = 0;
    getLastActiveTime();
    EXPECT_EQ(lastActiveTime, 1234567890);
}

}  // namespace
