// Tests of the master-candidate list over a resolver of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "comm/tests/ns_test_util.h"
#include "conf/env_file.h"
#include "comm/client/master_list.h"
#include "conf/tests/conf_test_util.h"

namespace {

using conftest::EnvGuard;
using Strings = std::vector<std::string>;

// Hosts hostA and hostB (also known as hostb-alias) with qualified official
// names; the local host is hostB.
class MasterListTest : public nstest::NsTest {
protected:
    // The base fixture is set up first, and TearDown undoes the resets in reverse order. The list
    // is built once and then kept, so without a reset one test would see the list of another.
    void SetUp() override {
        NsTest::SetUp();
        dok::resetEnvFileState();
        dok::resetMasterList();
        init();
        // The name service asks the resolver in lower case.
        nstest::dns().add("hosta", {"198.18.0.1"}, "hostA.example.com");
        nstest::dns().add("hostb", {"198.18.0.2"}, "hostB.example.com");
        // Same address and official name as hostB, so a list naming both must yield one candidate.
        nstest::dns().add("hostb-alias", {"198.18.0.2"}, "hostB.example.com");
        nstest::dns().add("localhost", {"127.0.0.1"}, "localhost");
        env_.set("VIRTUAL_HOSTNAME", "hostB");
    }
    void TearDown() override {
        dok::resetMasterList();
        dok::resetEnvFileState();
        NsTest::TearDown();
    }
    // Sets the master list in the row that governs the mode.
    void setList(const char* text, int nuv = 0) {
        // The mode stays as set here until something changes it, so a test that never calls
        // setList sets nuvEnabled itself.
        nuvEnabled = nuv;
        // A failed ASSERT returns from this helper only; the calling test records the failure and
        // runs on.
        ASSERT_EQ(setConfParam(nuv ? "NUV_MASTER_LIST" : "QAL_MASTER_LIST", text), 0);
    }
    Strings candidates() const {
        Strings out;
        for (int i = 0; i < getNumMasterCandidates_(); i++) {
            const char* n = getMasterCandidateNameByNo_(i);
            // A freed entry still counts as a position but has a null name, which must not reach
            // the std::string constructor.
            out.push_back(n != nullptr ? n : "<freed>");
        }
        return out;
    }
    EnvGuard env_;
};

TEST_F(MasterListTest, BuildsOfficialNamesDroppingWhatCannotServe) {
    struct Case {
        const char* list;
        int nuv;
        int err;  // kxerrno after the call
        Strings names;
        int local;
    } cases[] = {
        {"hostA hostB hostA localhost nowhere", 0, KXE_DOK_IGNORED,
         {"hosta.example.com", "hostb.example.com"}, 1},
        {"\"hostA\" \"hostb-alias\"", 1, KXE_NO_ERROR, {"hosta.example.com", "hostb.example.com"}, 1},
        {"hostB hostb-alias LOCALHOST.localdomain", 0, KXE_DOK_IGNORED, {"hostb.example.com"}, 1},
        {"hostA", 0, KXE_NO_ERROR, {"hosta.example.com"}, 0},
    };
    for (auto& c : cases) {
        // Without this, each later case would be answered from the list the first one built.
        dok::resetMasterList();
        setList(c.list, c.nuv);
        kxerrno = KXE_NO_MEMORY;  // whatever an earlier call left
        // Dropped words do not fail the call. In the first case five words leave hostA at 0 and
        // hostB at 1; the result is 0, and only kxerrno tells that something was ignored.
        EXPECT_EQ(initMasterList_(), 0) << c.list;
        EXPECT_EQ(kxerrno, c.err) << c.list;
        EXPECT_EQ(candidates(), c.names) << c.list;
        EXPECT_EQ(getIsMasterCandidate_(), c.local) << c.list;
    }
}

TEST_F(MasterListTest, FailuresLeaveTheListUnbuiltForALaterCall) {
    setList("nowhere localhost");
    EXPECT_EQ(initMasterList_(), -1);
    EXPECT_EQ(kxerrno, KXE_TOO_FEW_HOSTS);
    EXPECT_EQ(masterCandNames, nullptr);

    // Quotes and blanks alone hold no name, which fails just as a list of unusable names does.
    setList("\"\"  ");
    EXPECT_EQ(initMasterList_(), -1);
    EXPECT_EQ(kxerrno, KXE_TOO_FEW_HOSTS);

    // The local host's name unknown: no candidate can be placed.
    env_.unset("VIRTUAL_HOSTNAME");
    setList("hostA");
    // hostA is put back at once, so the candidate itself still resolves and the failure comes from
    // the local host.
    nstest::dns().addrs.clear();
    nstest::dns().add("hosta", {"198.18.0.1"}, "hostA.example.com");
    EXPECT_EQ(initMasterList_(), -1);
    EXPECT_EQ(kxerrno, KXE_TOO_FEW_HOSTS);
    EXPECT_EQ(masterCandNames, nullptr);

    env_.set("VIRTUAL_HOSTNAME", "hostA");
    // No reset is needed here: a failed build keeps nothing, so this call tries again and
    // succeeds.
    EXPECT_EQ(initMasterList_(), 0);
    EXPECT_EQ(candidates(), (Strings{"hosta.example.com"}));
    EXPECT_EQ(getIsMasterCandidate_(), 1);
}

TEST_F(MasterListTest, WithoutAListTheLocalHostIsACandidate) {
    nuvEnabled = 0;
    EXPECT_EQ(initMasterList_(), 0);
    // The local host counts as a candidate although the list is empty, so this flag cannot be
    // derived from the count or from a name look-up.
    EXPECT_EQ(getIsMasterCandidate_(), 1);
    EXPECT_EQ(getNumMasterCandidates_(), 0);
    EXPECT_EQ(getMasterCandidateNameByNo_(0), nullptr);
    EXPECT_EQ(isAMasterCandidate("hostB"), 0);
}

TEST_F(MasterListTest, LookUpsByNameAndPositionAndFreedEntries) {
    setList("hostA hostB");
    ASSERT_EQ(initMasterList_(), 0);
    // Built once: a later change of the parameter is not seen.
    setList("hostB");
    EXPECT_EQ(initMasterList_(), 0);
    EXPECT_EQ(getNumMasterCandidates_(), 2);

    EXPECT_EQ(getMasterCandidateNameByNo_(-1), nullptr);
    EXPECT_EQ(getMasterCandidateNameByNo_(2), nullptr);
    EXPECT_EQ(getMasterCandidateNoByName_("HOSTB"), 1);
    EXPECT_EQ(getMasterCandidateNoByName_("hostA.example.com"), 0);
    // Case and a missing domain are forgiven, but sharing the beginning of a name is not a match.
    EXPECT_EQ(getMasterCandidateNoByName_("hostAB"), -1);
    EXPECT_EQ(isAMasterCandidate(nullptr), 0);
    EXPECT_EQ(isAMasterCandidate("hosta"), 1);

    // Freeing empties the position without moving the others: hostB stays at 1 and the count at 2.
    // Position 7 is out of range and changes nothing.
    freeupMasterCandidate_(0);
    freeupMasterCandidate_(7);
    EXPECT_EQ(getMasterCandidateNameByNo_(0), nullptr);
    EXPECT_EQ(isAMasterCandidate("hostA"), 0);
    EXPECT_EQ(getMasterCandidateNoByName_("hostB"), 1);
    EXPECT_EQ(getNumMasterCandidates_(), 2);
}

TEST_F(MasterListTest, FirstMasterIsTheFirstWordOfTheParameter) {
    struct Case {
        const char* list;
        const char* name;
        int first;
    } cases[] = {
        {"\"hostA.example.com\" hostB", "hostA", 1},
        {"hostA hostB", "hostA.example.com", 1},
        {"hostA hostB", "hostB", 0},
        {"nowhere hostA", "nowhere", 1},  // dropped from the list, still first
        {"", "hostA", 0},
        {"hostA", nullptr, 0},
    };
    for (auto& c : cases) {
        setList(c.list);
        // The answer follows the parameter as it stands now, with no list built, so the cases need
        // no reset between them. Short and qualified forms match either way round.
        EXPECT_EQ(isFirstMaster(c.name), c.first) << c.list;
    }
}

}  // namespace
