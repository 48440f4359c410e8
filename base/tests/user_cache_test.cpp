// The user cache: positive and negative lifetimes on the settable clock, the
// fill from the whole passwd database, and the thread-mode look-up. The cache
// lives as long as its process, so every test runs in a fresh one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/params.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fresh_process.h"
#include "tests/support/params.h"
#include "base/user_cache.h"
#include "base/user_identity.h"

namespace {

const char kNoSuchUser[] = "no-such-dok-user";
constexpr time_t kStart = 1700000000;

std::vector<std::pair<int, std::string>> sunk;
void captureSink(int priority, const char* text) {
    sunk.emplace_back(priority, text);
}

// One cached look-up: its answer and how many passwd look-ups it counted (1
// for the cached call itself, 2 when it also asked the database).
struct Look {
    struct passwd* pw;
    int counted;
};
Look look(const char* name) {
    int before = nPERF_Getpwqaluser;
    struct passwd* pw = getpwqaluserEnh(name);
    return {pw, nPERF_Getpwqaluser - before};
}

class UserCache : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        dok::test::setParam(GP_QAL_SERVERDIR, nullptr);
        dok::test::setParam(GP_QAL_USER_DOMAIN, "DOM");
    }
    void TearDown() override { dok::test::setParam(GP_QAL_USER_DOMAIN, nullptr); }
    dok::test::FakeClock clock;
};

TEST_F(UserCache, UnknownUserIsRememberedForAMinute) {
    dok::test::inFreshProcess([&] {
        dok::test::FakeClock::set(kStart);
        kxerrno = 0;
        Look l = look(kNoSuchUser);
        EXPECT_EQ(l.pw, nullptr);
        EXPECT_EQ(l.counted, 2);
        EXPECT_EQ(kxerrno, KXE_BAD_USER);

        // Within the minute the cache answers and leaves kxerrno alone.
        dok::test::FakeClock::set(kStart + 59);
        kxerrno = KXE_NO_MEMORY;
        l = look(kNoSuchUser);
        EXPECT_EQ(l.pw, nullptr);
        EXPECT_EQ(l.counted, 1);
        EXPECT_EQ(kxerrno, KXE_NO_MEMORY);

        dok::test::FakeClock::set(kStart + 60);
        l = look(kNoSuchUser);
        EXPECT_EQ(l.counted, 2);
        EXPECT_EQ(kxerrno, KXE_BAD_USER);

        // An answer stamped in the future (the clock was set back) is not
        // trusted.
        dok::test::FakeClock::set(kStart + 30);
        EXPECT_EQ(look(kNoSuchUser).counted, 2);
        EXPECT_EQ(look(kNoSuchUser).counted, 1);

        // A name that cannot be translated never reaches the cache.
        kxerrno = 0;
        l = look(std::string(40, 'u').c_str());
        EXPECT_EQ(l.pw, nullptr);
        EXPECT_EQ(kxerrno, KXE_INTERNAL);
    });
}

TEST_F(UserCache, KnownUserIsRememberedForADay) {
    dok::test::inFreshProcess([&] {
        struct passwd* daemon = getpwnam("daemon");
        ASSERT_NE(daemon, nullptr);
        uid_t daemonUid = daemon->pw_uid;
        dok::test::FakeClock::set(kStart);
        // A miss answers the system's full record.
        Look l = look("daemon");
        ASSERT_NE(l.pw, nullptr);
        EXPECT_EQ(l.counted, 2);
        EXPECT_NE(l.pw->pw_dir, nullptr);

        // A hit answers the cache's copy: name, uid and gid only. The cache is
        // keyed by the operating-system name, so a user domain finds it too.
        dok::test::FakeClock::set(kStart + 86399);
        for (const char* name : {"daemon", "dom\\daemon"}) {
            l = look(name);
            ASSERT_NE(l.pw, nullptr) << name;
            EXPECT_EQ(l.counted, 1) << name;
            EXPECT_STREQ(l.pw->pw_name, "daemon");
            EXPECT_EQ(l.pw->pw_uid, daemonUid);
            EXPECT_EQ(l.pw->pw_dir, nullptr);
        }

        dok::test::FakeClock::set(kStart + 86400);
        l = look("daemon");
        ASSERT_NE(l.pw, nullptr);
        EXPECT_EQ(l.counted, 2);
        EXPECT_NE(l.pw->pw_dir, nullptr);
    });
}

TEST_F(UserCache, FilledFromTheWholeDatabase) {
    dok::test::inFreshProcess([&] {
        dok::test::FakeClock::set(kStart);
        // Remember a miss, then rebuild: the rebuilt cache has forgotten it.
        EXPECT_EQ(look(kNoSuchUser).counted, 2);
        EXPECT_EQ(look(kNoSuchUser).counted, 1);
        for (int round = 0; round < 2; round++) {
            ASSERT_EQ(initUserTable(), 0);
            for (const char* name : {"root", "daemon", "nobody"}) {
                Look l = look(name);
                ASSERT_NE(l.pw, nullptr) << name;
                EXPECT_EQ(l.counted, 1) << name;
                EXPECT_STREQ(l.pw->pw_name, name);
            }
            EXPECT_EQ(look(kNoSuchUser).counted, 2);
        }
    });
}

TEST_F(UserCache, ThreadModeLookUpAnswersPrivateCopies) {
    dok::test::inFreshProcess([&] {
        sunk.clear();
        kxSyslogSink = captureSink;
        EXPECT_EQ(getpwqaluserEnh_mt("root"), nullptr);
        ASSERT_EQ(sunk.size(), 1u);
        EXPECT_EQ(sunk[0], std::make_pair(LOG_ERR, std::string("getpwqaluserEnh_mt: Must work under thread mode")));

        kx_setthreadmode();
        dok::test::FakeClock::set(kStart);
        struct passwd* daemon = getpwnam("daemon");
        ASSERT_NE(daemon, nullptr);
        uid_t daemonUid = daemon->pw_uid;
        std::vector<std::thread> threads;
        std::vector<int> wrong(8, 0);
        for (int t = 0; t < 8; t++) {
            threads.emplace_back([t, daemonUid, &wrong] {
                for (int i = 0; i < 200; i++) {
                    struct passwd* pw = getpwqaluserEnh_mt(i % 3 == 0 ? "root" : i % 3 == 1 ? "dom\\daemon" : kNoSuchUser);
                    bool ok = i % 3 == 2 ? pw == nullptr
                                         : pw != nullptr && pw->pw_uid == (i % 3 == 0 ? 0 : daemonUid) &&
                                               pw->pw_dir == nullptr;
                    wrong[t] += ok ? 0 : 1;
                    freepw(pw);
                }
            });
        }
        for (auto& th : threads)
            th.join();
        for (int t = 0; t < 8; t++)
            EXPECT_EQ(wrong[t], 0) << "thread " << t;
        // Each answer is the caller's own copy.
        struct passwd* a = getpwqaluserEnh_mt("root");
        struct passwd* b = getpwqaluserEnh_mt("root");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a, b);
        freepw(a);
        freepw(b);
    });
}

}  // namespace
