// The execution-user check, each case in a child process of its own since it
// changes the process's user or ends it: root in advanced mode, the one
// cluster administrator in simplified mode (switched to from root).
#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "daemon/core/exec_user.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster.h"

namespace {

// The exit status tells a case's outcome: 0 when the check let the process through, 255 when it
// refused, 3 when the test itself could not change users, 1 when the process ended up under the
// wrong ids.
class ExecutionUser : public testing::Test {
protected:
    void SetUp() override {
        // In this style the child runs the test binary anew up to its EXPECT_EXIT, so SetUp runs
        // there too and every case starts as root, whatever an earlier one did.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (geteuid() != 0)
            GTEST_SKIP() << "switching users needs root";
        // getpwnam answers in one static record: each is copied at once.
        struct passwd* pw = getpwnam("nobody");
        if (pw == nullptr)
            GTEST_SKIP() << "needs the user nobody";
        adminUid_ = pw->pw_uid;
        adminGid_ = pw->pw_gid;
        pw = getpwnam("daemon");
        if (pw == nullptr)
            GTEST_SKIP() << "needs the user daemon";
        // Stands for an existing account that is neither root nor the administrator.
        otherUid_ = pw->pw_uid;
    }
    // The local cluster with these administrators, the log on standard error.
    static void cluster(std::vector<std::string> admins, bool simplified) {
        // Static because myClusterPtr and the admins array are still read after this function
        // returns.
        static clusterNode node;
        static std::vector<std::string> kept;
        static std::vector<char*> names;
        kept = std::move(admins);
        names.clear();
        // The pointers are taken only once kept has its final content; changing kept afterwards
        // would leave them dangling.
        for (std::string& a : kept)
            names.push_back(a.data());
        node.nAdmins = (int)names.size();
        node.admins = names.data();
        myClusterPtr = &node;
        nuvSingleUserMode = simplified ? 1 : 0;
        // EXPECT_EXIT matches its pattern against standard error, so the messages have to go
        // there.
        _kx_openlog("dok", nullptr, 1, "LOG_DEBUG");
    }
    static void become(uid_t uid) {
        // Sets the real, effective and saved ids together, so the process cannot return to root.
        // The group ids stay as they were.
        if (setresuid(uid, uid, uid) != 0)
            exit(3);
    }
    uid_t adminUid_ = 0;
    gid_t adminGid_ = 0;
    uid_t otherUid_ = 0;
};

// This setup would be refused on several counts, with two administrators and a user who is
// neither; reaching exit(0) shows that dok_debug alone skips the check.
TEST_F(ExecutionUser, AtADebugLevelNothingIsChecked) {
    EXPECT_EXIT(
        {
            cluster({"a", "b"}, true);
            dok_debug = 1;
            become(otherUid_);
            checkExecutionUser();
            exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(ExecutionUser, AdvancedModeNeedsRoot) {
    EXPECT_EXIT(
        {
            cluster({}, false);
            checkExecutionUser();
            exit(0);
        },
        testing::ExitedWithCode(0), "");
    // No exit follows the check: if it returned, the death test would fail. The bracket expression
    // in the pattern spans any lines logged between the two messages.
    EXPECT_EXIT(
        {
            cluster({}, false);
            become(otherUid_);
            checkExecutionUser();
        },
        testing::ExitedWithCode(255),
        "DOK: Real uid is " + std::to_string(otherUid_) + ", not root[[:print:][:space:]]*checkExecutionUser\\(\\): DOK has exited");
    // The real id stays root, so the refusal can only come from the effective one. The saved id
    // stays 0 as well, which is what lets the exit handler take root back.
    EXPECT_EXIT(
        {
            cluster({}, false);
            if (setresuid(0, otherUid_, 0) != 0)
                exit(3);
            // The leak check at exit needs the effective user back; handlers
            // registered later run first.
            atexit([] { seteuid(0); });
            checkExecutionUser();
        },
        testing::ExitedWithCode(255), "DOK: Effective uid is " + std::to_string(otherUid_) + ", not root");
}

TEST_F(ExecutionUser, SimplifiedModeHasExactlyOneAdministrator) {
    // Both accounts exist, so only their number, 2, is at fault.
    EXPECT_EXIT(
        {
            cluster({"nobody", "daemon"}, true);
            checkExecutionUser();
        },
        testing::ExitedWithCode(255),
        "checkExecutionUser: There can only be one cluster administrator OS account in simplified workload execution "
        "mode. The account is 2.");
    // The count is right here, so the check gets as far as looking up the account and names it in
    // its message.
    EXPECT_EXIT(
        {
            cluster({"no_such_dok_admin"}, true);
            checkExecutionUser();
        },
        testing::ExitedWithCode(255),
        "checkExecutionUser: The cluster administrator OS account <no_such_dok_admin> non-existent");
}

TEST_F(ExecutionUser, RootSwitchesToTheAdministratorsAccount) {
    // Written with its domain, only the account is looked up.
    EXPECT_EXIT(
        {
            cluster({"DOM\\nobody"}, true);
            checkExecutionUser();
            exit(getuid() == adminUid_ && geteuid() == adminUid_ && getgid() == adminGid_ ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "checkExecutionUser: DOK run as user <nobody> uid <" + std::to_string(adminUid_) + "> euid <" +
            std::to_string(adminUid_) + ">");
}

TEST_F(ExecutionUser, TheAdministratorRunsAsItselfAndNoOtherUserRuns) {
    // Already the administrator, the process has nothing to switch and the check must simply
    // return. The group is not compared, as become leaves it alone.
    EXPECT_EXIT(
        {
            cluster({"nobody"}, true);
            become(adminUid_);
            checkExecutionUser();
            exit(getuid() == adminUid_ ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The message names the configured administrator, nobody, not the user who was turned away.
    EXPECT_EXIT(
        {
            cluster({"nobody"}, true);
            become(otherUid_);
            checkExecutionUser();
        },
        testing::ExitedWithCode(255),
        "While in simplified workload execution mode, NUV needs to be authenticated by either the cluster "
        "administrator OS account nobody or the root account.");
}

}  // namespace
