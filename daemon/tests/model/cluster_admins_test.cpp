// The administrators of the cluster file: the two section kinds and their
// forms, the names a section's value gives (users, groups' members, unknown
// names), debug mode, the merge of two lists, and the local cluster's view of
// the list when it is replaced.
#include <gtest/gtest.h>

#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "daemon/tests/cluster_file_fixture.h"
#include "tests/support/fresh_process.h"
#include "tests/support/private_files.h"

namespace {

using daemontest::ClusterFileModel;
using daemontest::LevelLog;

// Checks how the administrators named in the cluster file become the global list clusAdminNames,
// clusAdminIds and clusAdminGids, nClusAdmins entries long. Most tests write a cluster file, read
// it with reread() or rereadCluster() and compare current() with the expected texts, in which
// order counts. Others call getClusAdmins() or setAdmins() directly, the latter with a List built
// from plain names and uids. That global list outlives a single call, so a test that builds
// several lists resets it first. The local cluster points into the same arrays and has to follow
// when they are replaced.
class ClusterAdmins : public ClusterFileModel {
protected:
    // The administrators as "name(uid)" texts.
    static std::vector<std::string> current() {
        std::vector<std::string> out;
        for (int i = 0; i < nClusAdmins; i++)
            out.push_back(std::string(clusAdminNames[i]) + "(" + std::to_string(clusAdminIds[i]) + ")");
        return out;
    }
    // A list of names, each with the uid given.
    struct List {
        // These vectors own what list points at. A List must therefore outlive every use of its
        // list and must not be copied, as the copy's pointers would still lead into the first
        // one's storage.
        std::vector<std::string> names;
        std::vector<int> uids;
        std::vector<int> gids;
        std::vector<char*> ptrs;
        adminList list{};
        // Both arguments have to be equally long: the count comes from the names, while the uids
        // are read in parallel. Each gid is 0.
        List(std::vector<std::string> n, std::vector<int> u) : names(std::move(n)), uids(std::move(u)) {
            gids.assign(uids.size(), 0);
            for (std::string& s : names)
                ptrs.push_back(s.data());
            list = {(int)names.size(), uids.data(), gids.data(), ptrs.data()};
        }
    };
};

TEST_F(ClusterAdmins, TheSectionsAndTheirForms) {
    const std::string manager = "Begin ClusterManager\nMANAGER = root\nEnd ClusterManager\n";
    struct Case {
        const char* name;
        std::string sections;
        int result;
        std::vector<std::string> admins;
        // Where this is empty, the log is not checked.
        std::string logged;
    } cases[] = {
        {"keyword form", admins(), 0, {"root(0)"}, ""},
        {"column form, a name that is no user", "Begin ClusterAdmins\nADMINISTRATORS\n(root nosuchuser_dok)\nEnd ClusterAdmins\n",
         0, {"root(0)", "nosuchuser_dok(-1)"}, ""},
        {"a double-quoted name", "Begin ClusterAdmins\nADMINISTRATORS = (\"no such user\" root)\nEnd ClusterAdmins\n", 0,
         {"no such user(-1)", "root(0)"}, ""},
        {"both kinds: the second is ignored", manager + admins("nosuchuser_dok"), 0, {"root(0)"},
         "readCluster2: section <clustermanager> and <clusteradmins> cannot be configured in the same time, ignoring "
         "the second section <ClusterAdmins>"},
        {"an empty section", "Begin ClusterAdmins\nEnd ClusterAdmins\n", 0, {}, ""},
        {"no valid name", "Begin ClusterAdmins\nADMINISTRATORS = ()\nEnd ClusterAdmins\n", -1, {},
         "getClusAdmins: "},
        {"a row that does not fit", "Begin ClusterAdmins\nADMINISTRATORS\nroot extra\nEnd ClusterAdmins\n", -1, {},
         "values do not match keys for section clusteradmins, ignoring section"},
    };
    // A name that is no user is kept with uid -1 and does not fail the read. An empty section
    // passes with an empty list, whereas an empty value or a row with too many words returns -1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeCluster(c.sections + hosts());
        LevelLog log;
        EXPECT_EQ(reread(), c.result) << log.all();
        EXPECT_EQ(current(), c.admins);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.has(c.logged)) << log.all();
        }
    }
}

TEST_F(ClusterAdmins, WithoutANameRootIsTheAdministrator) {
    writeCluster("Begin ClusterAdmins\nEnd ClusterAdmins\n" + hosts());
    LevelLog log;
    // The fallback to root belongs to rereadCluster(): after reread() alone, the same empty
    // section leaves the list empty.
    ASSERT_EQ(rereadCluster(0), 0);
    EXPECT_TRUE(log.has("readCluster: No NUV managers are specified in file nuv.cluster.local, default cluster manager "
                        "is root."))
        << log.all();
    EXPECT_EQ(current(), std::vector<std::string>{"root(0)"});
    EXPECT_STREQ(local_->managerName, "root");
}

TEST_F(ClusterAdmins, InDebugModeTheInvokerIsTheOnlyAdministrator) {
    writeCluster(admins("(nosuchuser_dok daemon)") + hosts());
    dok_debug = 2;
    dok_CheckMode = 1;
    LevelLog log;
    ASSERT_EQ(reread(), 0);
    // Looked up only after the read, because getpwuid() returns static storage that a later lookup
    // may overwrite.
    struct passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(current(), std::vector<std::string>{std::string(me->pw_name) + "(" + std::to_string(getuid()) + ")"});
    EXPECT_TRUE(log.has("domanager: " + confDir() + "/nuv.cluster.local(3): The cluster manager is the invoker <" +
                        me->pw_name + "> in debug mode"))
        << log.all();
}

// The private passwd and group files make the result independent of the machine. dokadmins is no
// user there, so it is taken as a group and gives adm2, ghost and adm1; the adm1 named after it is
// then a duplicate.
TEST_F(ClusterAdmins, AGroupGivesItsMembersInTheGroupsOrder) {
    dok::test::inFreshProcess([this] {
        if (!dok::test::replaceFilesPrivately(
                {{"/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nadm1:x:5001:5001::/:/bin/sh\nadm2:x:5002:5002::/:/bin/sh\n"},
                 {"/etc/group", "root:x:0:\ndokadmins:x:4200:adm2,ghost,adm1\n"}}))
            GTEST_SKIP() << "needs root for a mount namespace";
        writeCluster(admins("(root dokadmins adm1)") + hosts());
        ASSERT_EQ(reread(), 0);
        // A member named twice is taken once; a member that is no user stays.
        EXPECT_EQ(current(), (std::vector<std::string>{"root(0)", "adm2(5002)", "ghost(-1)", "adm1(5001)"}));
        // The gid is adm2's own from the passwd file, not the 4200 of the group that brought it
        // in.
        EXPECT_EQ(clusAdminGids[1], 5002);
    });
}

// The list a, b meets b, c. Mode 1 appends what is new, mode 2 puts the new list first and the old
// remainder after it, and mode 3 replaces the old list. The shared b appears once in each result.
TEST_F(ClusterAdmins, TwoListsMerge) {
    struct Case {
        int mode;
        std::vector<std::string> expected;
    } cases[] = {
        {1, {"a(1)", "b(2)", "c(3)"}},
        {2, {"b(2)", "c(3)", "a(1)"}},
        {3, {"b(2)", "c(3)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        dok::resetClusterAdmins();
        List first({"a", "b"}, {1, 2});
        ASSERT_EQ(setAdmins(&first.list, 3), 0);
        List second({"b", "c"}, {2, 3});
        ASSERT_EQ(setAdmins(&second.list, c.mode), 0);
        EXPECT_EQ(current(), c.expected);
    }
}

// The three calls build on each other without a reset, so their order matters. The third is
// refused although its kind has not been used before.
TEST_F(ClusterAdmins, AtMostTwoSectionsAndNotTheSameTwice) {
    int line = 4;
    char root[] = "root";
    LevelLog log;
    EXPECT_EQ(getClusAdmins(root, "f", &line, "clusteradmins"), 0);
    EXPECT_EQ(getClusAdmins(root, "f", &line, "clusteradmins"), -1);
    EXPECT_TRUE(log.has("getClusAdmins: f(4): section <clusteradmins> is multiply specified; ignoring the section"));
    EXPECT_EQ(getClusAdmins(root, "f", &line, "clustermanager"), -1);
    EXPECT_TRUE(log.has("getClusAdmins: f(4): More than one clustermanager section defined; ignored."));
    EXPECT_EQ(dok_CheckError, -2);
}

TEST_F(ClusterAdmins, TheClusterFollowsTheListWhenItIsReplaced) {
    writeCluster(admins() + hosts());
    ASSERT_EQ(rereadCluster(0), 0);
    ASSERT_EQ(local_->admins, clusAdminNames);
    List next({"adminx", "adminy"}, {77, 78});
    // Mode 2 puts the new names in front and keeps root, which gives adminx, adminy, root and a
    // new first name for the manager.
    ASSERT_EQ(setAdmins(&next.list, 2), 0);
    // Read under the sanitizers: the cluster's arrays are the live ones.
    ASSERT_EQ(local_->nAdmins, 3);
    // These compare addresses, not contents: the cluster shares the global arrays, and pointers
    // kept from before the merge would fail here.
    EXPECT_EQ(local_->admins, clusAdminNames);
    EXPECT_EQ(local_->adminIds, clusAdminIds);
    EXPECT_STREQ(local_->admins[2], "root");
    EXPECT_EQ(local_->adminIds[1], 78);
    EXPECT_STREQ(local_->managerName, "adminx");
    EXPECT_EQ(local_->managerId, 77);
}

}  // namespace
