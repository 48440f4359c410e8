// User identities: the built-in name translations with domains and buffer
// sizes, the domain helpers, the identity library file checks and their
// lasting effect, and the passwd look-ups with their retries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/params.h"
#include "tests/support/fresh_process.h"
#include "tests/support/params.h"
#include "base/user_identity.h"

namespace {

// Checks the user identity calls against the machine's own passwd database, mostly with tables of
// cases run in a loop. The fixture resets the parameters, the environment variable and the domain
// switch around each test, and ask() turns one buffer-filling call into an Answer that can be
// compared. Calls whose outcome is fixed once per process, or that need another real uid, run
// inside inFreshProcess. Where log lines matter, the sink is redirected into identitySunk and the
// collected lines are compared with the expected ones.
void setEnv(const char* name, const char* value) {
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// A uid the passwd database does not know.
constexpr uid_t kNoSuchUid = 3999999999u;
const char kUnknownUser[] = "no-such-dok-user";

// Filled by captureIdentitySink once a test has put it into kxSyslogSink. Cleared before each
// case, because the number of lines is checked as well as their text.
std::vector<std::pair<int, std::string>> identitySunk;
void captureIdentitySink(int priority, const char* text) {
    identitySunk.emplace_back(priority, text);
}

// Compares the whole text of a line, so a message with anything before or after it does not match.
// The priority is ignored.
bool logged(const std::string& text) {
    for (const auto& line : identitySunk)
        if (line.second == text)
            return true;
    return false;
}

class UserIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        // In this style gtest runs the test binary anew for the child of a death test instead of
        // going on from a plain fork.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        reset();
        struct passwd* me = getpwuid(getuid());
        ASSERT_NE(me, nullptr);
        // getpwuid returns storage that a later look-up may overwrite, so the name is copied into
        // a string before any test makes look-ups of its own.
        myName = me->pw_name;
    }
    void TearDown() override { reset(); }
    // Runs before and after each test: before, so that settings inherited from the environment do
    // not count, and after, so that a test that stopped early leaves nothing to the next one.
    static void reset() {
        dok::test::setParam(GP_QAL_USER_DOMAIN, nullptr);
        dok::test::setParam(GP_QAL_SERVERDIR, nullptr);
        dok::test::setParam(GP_QAL_GETPWNAM_RETRY, nullptr);
        setEnv("QAL_EXECUTE_DOMAIN", nullptr);
        setUseDomainName_(0);
    }
    std::string myName;
};

// One translation into a buffer of the given size: its result, kxerrno and
// the buffer's text.
struct Answer {
    int rc;
    // 0 whenever the call succeeded, whatever kxerrno holds then.
    int err;
    std::string text;
};
// The buffer is filled with 'x' beforehand, so an empty text after a failure shows that the call
// itself wrote the terminating zero. For size 0 one byte is still allocated, which gives the call
// a valid pointer, but the buffer is not read back.
Answer ask(const std::function<int(char*, int)>& call, int size) {
    std::vector<char> buf(size > 0 ? size : 1, 'x');
    kxerrno = 0;
    int rc = call(buf.data(), size);
    return {rc, rc == 0 ? 0 : kxerrno, size > 0 ? std::string(buf.data()) : ""};
}

TEST_F(UserIdentity, DefaultTranslationsWithDomainsAndBufferSizes) {
    using Call = std::function<int(char*, int)>;
    // These helpers bind the name or uid, so that every row holds a call with the same (buffer,
    // size) signature as getQALUser_.
    auto byName = [](const char* n) -> Call { return [n](char* b, int s) { return getQALUserByName_(n, b, s); }; };
    auto toOs = [](const char* n) -> Call { return [n](char* b, int s) { return getOSUserName_(n, b, s); }; };
    auto byUid = [](uid_t u) -> Call { return [u](char* b, int s) { return getQALUserByUid_(u, b, s); }; };
    struct Case {
        const char* what;
        Call call;
        const char* domains;
        // The size includes the terminating zero: "abcde" needs 6 bytes and fails with 5. For a
        // stripped name just the answer has to fit, so "DOM\abcde" also passes with 6.
        int size;
        int rc;
        int err;
        std::string answer;
    } cases[] = {
        {"caller", getQALUser_, nullptr, 40, 0, 0, myName},
        {"os name is the product name", byName("anyone"), nullptr, 40, 0, 0, "anyone"},
        {"uid 0", byUid(0), nullptr, 40, 0, 0, "root"},
        {"unknown uid", byUid(kNoSuchUid), nullptr, 40, -1, KXE_BAD_USER, ""},
        {"plain name", toOs("plain"), nullptr, 40, 0, 0, "plain"},
        {"user domain stripped", toOs("DOM\\user"), "corp:dom", 40, 0, 0, "user"},
        {"domains compared ignoring case", toOs("Corp\\user"), "CORP east", 40, 0, 0, "user"},
        {"only the first backslash splits", toOs("DOM\\a\\b"), "DOM", 40, 0, 0, "a\\b"},
        {"other domain kept", toOs("OTHER\\user"), "DOM", 40, 0, 0, "OTHER\\user"},
        {"domain without user domains", toOs("DOM\\user"), nullptr, 40, -1, KXE_BAD_USER, ""},
        {"answer fills the buffer", byName("abcde"), nullptr, 6, 0, 0, "abcde"},
        {"no room for the zero", byName("abcde"), nullptr, 5, -1, KXE_BAD_ARGUMENTS, ""},
        {"stripped answer fits", toOs("DOM\\abcde"), "DOM", 6, 0, 0, "abcde"},
        {"stripped answer too long", toOs("DOM\\abcde"), "DOM", 5, -1, KXE_BAD_ARGUMENTS, ""},
        {"no buffer", byName("a"), nullptr, 0, -1, KXE_BAD_ARGUMENTS, ""},
    };
    for (const Case& c : cases) {
        // Set for each row, so that a null here also removes the domains of the row before.
        dok::test::setParam(GP_QAL_USER_DOMAIN, c.domains);
        Answer a = ask(c.call, c.size);
        EXPECT_EQ(a.rc, c.rc) << c.what;
        EXPECT_EQ(a.err, c.err) << c.what;
        EXPECT_EQ(a.text, c.answer) << c.what;
    }
}

TEST_F(UserIdentity, OsUidStripsUserDomains) {
    dok::test::setParam(GP_QAL_USER_DOMAIN, "DOM");
    struct Case {
        const char* name;
        int rc;
        uid_t uid;
    } cases[] = {
        {"root", 0, 0},
        {"dom\\root", 0, 0},
        {"OTHER\\root", -1, (uid_t)-1},
        {kUnknownUser, -1, (uid_t)-1},
    };
    for (const Case& c : cases) {
        // A value no row expects: a failing call has to overwrite it with (uid_t)-1, and a call
        // that leaves it alone is noticed.
        uid_t uid = 12345;
        kxerrno = 0;
        EXPECT_EQ(getOSUid_(c.name, &uid), c.rc) << c.name;
        EXPECT_EQ(uid, c.uid) << c.name;
        EXPECT_EQ(kxerrno, c.rc == 0 ? 0 : KXE_BAD_USER) << c.name;
    }
}

TEST_F(UserIdentity, UseDomainSwitchPutsTheExecutionDomainInFront) {
    // An accepted value returns the setting it replaces, here the 0 from reset(). 2 and -1 are
    // refused with 3 and change nothing, which the fourth call proves by returning 1.
    EXPECT_EQ(setUseDomainName_(1), 0);
    EXPECT_EQ(setUseDomainName_(2), 3);
    EXPECT_EQ(setUseDomainName_(-1), 3);
    EXPECT_EQ(setUseDomainName_(1), 1);
    dok::test::setParam(GP_QAL_USER_DOMAIN, "CORP:east");
    auto uid0 = [](char* b, int s) { return getQALUserByUid_(0, b, s); };
    struct Case {
        const char* what;
        int useDomain;
        const char* executeDomain;
        // "corp\root" has 9 characters, so 10 bytes are just enough and 9 are one too few.
        int size;
        int rc;
        // The domain appears as the environment variable spells it, not as the parameter does:
        // "EAST" is matched by the listed "east" and stays in capitals.
        std::string answer;
    } cases[] = {
        {"listed domain, any case", 1, "EAST", 40, 0, "EAST\\root"},
        {"exact room", 1, "corp", 10, 0, "corp\\root"},
        {"one byte short", 1, "corp", 9, -1, ""},
        {"domain not listed", 1, "west", 40, 0, "root"},
        {"no execution domain", 1, nullptr, 40, 0, "root"},
        {"switch off", 0, "corp", 40, 0, "root"},
    };
    for (const Case& c : cases) {
        // The switch and the environment variable are both set anew for each row, so the rows do
        // not depend on their order.
        setUseDomainName_(c.useDomain);
        setEnv("QAL_EXECUTE_DOMAIN", c.executeDomain);
        Answer a = ask(uid0, c.size);
        EXPECT_EQ(a.rc, c.rc) << c.what;
        EXPECT_EQ(a.text, c.answer) << c.what;
        if (c.rc != 0) {
            EXPECT_EQ(a.err, KXE_BAD_ARGUMENTS) << c.what;
        }
    }
}

TEST_F(UserIdentity, CallerIsTheRealUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "changing the real uid needs root";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid_t nobodyUid = nobody->pw_uid;
    // The change of the real uid must stay out of the test process, whose later tests need their
    // own identity.
    dok::test::inFreshProcess([&] {
        // The real uid changes, the effective one stays root.
        ASSERT_EQ(setresuid(nobodyUid, 0, 0), 0);
        // A look-up by effective uid would answer "root" here.
        EXPECT_EQ(ask(getQALUser_, 40).text, "nobody");
    });
}

TEST_F(UserIdentity, DomainHelpers) {
    std::string longDomain(79, 'd');
    // Colon, space and tab all separate domains in the parameter, and several in a row count as
    // one gap.
    dok::test::setParam(GP_QAL_USER_DOMAIN, ("corp:east west\t north " + longDomain).c_str());
    struct Case {
        std::string text;
        int inDomains;  // domainInUsrDomain_
        // A text without a backslash also counts here when it is itself a listed domain, as "EAST"
        // does, although nothing is stripped from it.
        int userIn;     // isUsrInUsrDomain_
        // 0 means the name came back unchanged. For "west\kim" the user part starts after the 4
        // letters and the backslash, at 5.
        int stripped;   // offset of stripDomainFromUsrName's answer
    } cases[] = {
        {"EAST", 1, 1, 0},
        {"north", 1, 1, 0},
        {"wes", 0, 0, 0},
        {"", 0, 0, 0},
        {"west\\kim", 0, 1, 5},
        // Leading backslashes are skipped for the domain, yet the user part
        // still starts after the first backslash.
        {"\\\\corp\\kim", 0, 1, 1},
        {"other\\kim", 0, 0, 0},
        {"corp\\", 0, 1, 5},
        // Only the first 79 characters are examined for the domain.
        {std::string(80, 'd') + "\\kim", 0, 1, 81},
    };
    for (const Case& c : cases) {
        const char* name = c.text.c_str();
        EXPECT_EQ(domainInUsrDomain_(name), c.inDomains) << c.text;
        EXPECT_EQ(isUsrInUsrDomain_(name), c.userIn) << c.text;
        // Compares pointers, not text: the answer points into the given string and is not a copy.
        EXPECT_EQ(stripDomainFromUsrName(name), name + c.stripped) << c.text;
    }
    EXPECT_EQ(domainInUsrDomain_(nullptr), 0);
    EXPECT_EQ(stripDomainFromUsrName(nullptr), nullptr);
    dok::test::setParam(GP_QAL_USER_DOMAIN, "");
    // "corp" was listed a moment ago, so the helpers follow a parameter that changes within the
    // process.
    EXPECT_EQ(domainInUsrDomain_("corp"), 0);
    const char* name = "corp\\kim";
    EXPECT_EQ(stripDomainFromUsrName(name), name);
}

// The identity library file is judged at the first translation of a process,
// so every case runs in a fresh one.
TEST_F(UserIdentity, IdentityLibraryFileChecksLastForTheProcess) {
    bool root = geteuid() == 0;
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid_t nobodyUid = nobody->pw_uid;
    enum Kind { NoServerDir, NoFile, Good, SymLink, NotRoot, GroupWritable, OtherWritable };
    struct Case {
        const char* what;
        Kind kind;
        const char* warning;  // null: the defaults serve
    } cases[] = {
        {"no server directory", NoServerDir, nullptr},
        {"no library file", NoFile, nullptr},
        {"root's, not writable by others", Good, nullptr},
        {"symbolic link", SymLink, "must not be a symbolic link"},
        {"owned by another user", NotRoot, "must be owned by root"},
        {"group-writable", GroupWritable, "must not be writable by group or other"},
        {"writable by others", OtherWritable, "must not be writable by group or other"},
    };
    for (const Case& c : cases) {
        // Giving a file to root or to another user takes root rights, so without them just the two
        // cases that create no library file are run.
        if (!root && c.kind != NoServerDir && c.kind != NoFile)
            continue;
        SCOPED_TRACE(c.what);
        dok::test::inFreshProcess([&] {
            // mkdtemp writes the final name over the X's, so this has to be a writable array.
            char tmpl[] = "/tmp/dok-idlib-XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            std::string dir = tmpl, lib = dir + "/libnuvid.so";
            if (c.kind == SymLink) {
                // close(open(...)) is 0 only if the open worked, since close(-1) fails. The target
                // is a regular file of root's, which leaves the link as the one thing to object
                // to.
                ASSERT_EQ(close(open((dir + "/real.so").c_str(), O_CREAT | O_WRONLY, 0755)), 0);
                ASSERT_EQ(symlink((dir + "/real.so").c_str(), lib.c_str()), 0);
            } else if (c.kind != NoServerDir && c.kind != NoFile) {
                ASSERT_EQ(close(open(lib.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
                // Each bad mode breaks one rule: 0775 adds write permission for the group, 0757
                // for others.
                mode_t mode = c.kind == GroupWritable ? 0775 : c.kind == OtherWritable ? 0757 : 0755;
                // Set separately because the umask may remove the group and other write bits when
                // open creates the file.
                ASSERT_EQ(chmod(lib.c_str(), mode), 0);
                ASSERT_EQ(chown(lib.c_str(), c.kind == NotRoot ? nobodyUid : 0, 0), 0);
            }
            dok::test::setParam(GP_QAL_SERVERDIR, c.kind == NoServerDir ? nullptr : dir.c_str());
            identitySunk.clear();
            kxSyslogSink = captureIdentitySink;

            // Two rounds: the verdict of the first translation stays even
            // when the file is gone.
            for (int round = 0; round < 2; round++) {
                char buf[40];
                uid_t uid = 0;
                // A braced list is evaluated from left to right, so in round 0 getQALUser_ is the
                // call that triggers the file checks.
                int rcs[] = {getQALUser_(buf, sizeof buf), getQALUserByName_("kim", buf, sizeof buf),
                             getQALUserByUid_(0, buf, sizeof buf), getOSUserName_("kim", buf, sizeof buf),
                             getOSUid_("root", &uid)};
                for (int rc : rcs) {
                    EXPECT_EQ(rc, c.warning != nullptr ? -1 : 0) << "round " << round;
                    if (c.warning != nullptr) {
                        EXPECT_EQ(kxerrno, KXE_INTERNAL);
                    }
                }
                // Cleared so that the code checked below must come from getpwqaluser_ and not from
                // the five calls before.
                kxerrno = 0;
                EXPECT_EQ(getpwqaluser_("root") == nullptr, c.warning != nullptr);
                if (c.warning != nullptr) {
                    EXPECT_EQ(kxerrno, KXE_INTERNAL);
                }
                // Makes round 1 run without the file and its directory. In round 1 there is
                // nothing left to remove, which -f accepts.
                std::system(("rm -rf '" + dir + "'").c_str());
            }
            if (c.warning != nullptr) {
                EXPECT_TRUE(logged("initIdLib: Library " + lib + " " + c.warning));
                // Two rounds of six calls make 12 calls but one line: the refusal is logged when
                // the verdict is reached, not at each failing call.
                EXPECT_EQ(identitySunk.size(), 1u);
            } else {
                EXPECT_TRUE(identitySunk.empty());
            }
        });
    }
}

TEST_F(UserIdentity, LookUps) {
    dok::test::setParam(GP_QAL_USER_DOMAIN, "DOM");
    // An overlong name is told apart from an unknown one: it gives KXE_INTERNAL instead of
    // KXE_BAD_USER.
    std::string tooLong(40, 'u');
    struct Case {
        std::string name;
        const char* found;  // null: not found
        int err;
    } cases[] = {
        {"root", "root", 0},
        {"dom\\root", "root", 0},
        {"OTHER\\root", nullptr, KXE_BAD_USER},
        {kUnknownUser, nullptr, KXE_BAD_USER},
        {tooLong, nullptr, KXE_INTERNAL},
    };
    for (const Case& c : cases) {
        const char* name = c.name.c_str();
        // Each row checks which calls count as a look-up: getpwqaluser_ and getpwqaluser_r add one
        // each, even when they fail, while getpwdirqaluser_ adds none. That makes before + 1,
        // before + 1 and before + 2.
        int before = nPERF_Getpwqaluser;
        kxerrno = 0;
        struct passwd* pw = getpwqaluser_(name);
        EXPECT_EQ(pw != nullptr ? pw->pw_name : "<none>", std::string(c.found ? c.found : "<none>")) << name;
        EXPECT_EQ(kxerrno, c.err) << name;
        EXPECT_EQ(nPERF_Getpwqaluser, before + 1) << name;

        kxerrno = 0;
        pw = getpwdirqaluser_(name);
        EXPECT_EQ(pw != nullptr ? pw->pw_name : "<none>", std::string(c.found ? c.found : "<none>")) << name;
        EXPECT_EQ(kxerrno, c.err) << name;
        EXPECT_EQ(nPERF_Getpwqaluser, before + 1) << name;

        kxerrno = 0;
        struct passwd* copy = getpwqaluser_r(name);
        EXPECT_EQ(copy != nullptr ? copy->pw_name : "<none>", std::string(c.found ? c.found : "<none>")) << name;
        EXPECT_EQ(kxerrno, c.err) << name;
        EXPECT_EQ(nPERF_Getpwqaluser, before + 2) << name;
        if (copy != nullptr) {
            // A private copy of the name, uid and gid only.
            EXPECT_EQ(copy->pw_uid, 0u);
            EXPECT_EQ(copy->pw_gid, 0u);
            EXPECT_EQ(copy->pw_dir, nullptr);
            EXPECT_NE(copy, getpwnam("root"));
        }
        // The record from getpwqaluser_r belongs to the caller. freepw also takes the null of the
        // rows where nothing was found.
        freepw(copy);
    }
    EXPECT_EQ(duppw(nullptr), nullptr);
    freepw(nullptr);
    EXPECT_NE(getpwnamEnforceRetry("root"), nullptr);
    EXPECT_EQ(getpwnamEnforceRetry(kUnknownUser), nullptr);
    EXPECT_NE(getgrnamEnforceRetry("root"), nullptr);
    EXPECT_EQ(getgrnamEnforceRetry(kUnknownUser), nullptr);
}

// The retry count is read at the first call of a process.
TEST_F(UserIdentity, RetriedLookUpTriesOnceMoreForEachRetry) {
    struct Case {
        const char* setting;
        // The first try plus the retries: "1" gives 1 + 1 = 2. The negative setting gives 4, the
        // first try and three retries.
        int lookUps;  // for an unknown user
    } cases[] = {
        {"0", 1},
        {"1", 2},
        {"-2", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        dok::test::inFreshProcess([&] {
            dok::test::setParam(GP_QAL_GETPWNAM_RETRY, c.setting);
            identitySunk.clear();
            kxSyslogSink = captureIdentitySink;
            // Sets the bits of priorities 0 to LOG_DEBUG1, so that debug lines about retries reach
            // the sink as well.
            kx_setlogmask((1 << (LOG_DEBUG1 + 1)) - 1);
            logclass = LC_EXEC;
            int before = nPERF_Getpwqaluser;
            EXPECT_EQ(my_getpwnamRetry(kUnknownUser, "test/retry"), nullptr);
            EXPECT_EQ(kxerrno, KXE_BAD_USER);
            EXPECT_EQ(nPERF_Getpwqaluser - before, c.lookUps);
            // One line for each failure that is followed by another try; the last failure adds
            // none.
            EXPECT_EQ(identitySunk.size(), (size_t)(c.lookUps - 1));
            if (c.lookUps > 1) {
                // rfind with position 0 asks whether the line starts with this text. What follows
                // the colon is left open.
                EXPECT_EQ(identitySunk[0].second.rfind("test/retry: getpwqaluser_(" + std::string(kUnknownUser) +
                                                   ") failed 1 times:",
                                               0),
                          0u);
            }
            // A known user needs no retry.
            before = nPERF_Getpwqaluser;
            struct passwd* pw = my_getpwnamRetry("root", "test/retry");
            ASSERT_NE(pw, nullptr);
            EXPECT_EQ(pw->pw_uid, 0u);
            EXPECT_EQ(nPERF_Getpwqaluser - before, 1);
        });
    }
}

}  // namespace
