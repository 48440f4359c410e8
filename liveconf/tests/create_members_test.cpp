// Create, delete and member actions where the file-level runs of
// liveconf_apply cannot reach: the choice among several table sections, the
// place of a new user group, member equality, results and refused requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <strings.h>
#include <vector>

#include "liveconf/tests/engine_fixture.h"

namespace dok::test {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The tests feed a file into the model, send one request at a time through act and compare what
// text() writes back, so both the place of a change and the untouched bytes around it are checked.
class Create : public LiveEngine {
protected:
    // Hands the request straight to LiC_applyAction and returns its result. The key list borrows
    // the strings in pairs, which therefore have to outlive the call. Format 0 forces no layout;
    // 'H' asks for a key=value section.
    int act(int action, int type, const char* name, const Pairs& pairs, char format = 0) {
        std::vector<keyList> keys;
        for (auto& [k, v] : pairs)
            keys.push_back({k.c_str(), const_cast<char*>(v.c_str()), -1});
        // The null key ends the list, so an empty pairs, as the delete requests pass, still gives
        // a valid list of one terminator.
        keys.push_back({nullptr, nullptr, -1});
        liveConfReq req{action, type, const_cast<char*>(name), nullptr, nullptr, 0};
        return LiC_applyAction(keys.data(), &req, format);
    }
};

TEST_F(Create, TableSectionChosenByMatchingColumns) {
    start(2);
    // The first section has three columns and the second two. h3 supplies three keys, so it
    // matches 3 against 2 and goes to the first section.
    const std::string twoSections =
        "Begin HostGroup\nGROUP_NAME GROUP_MEMBER CONDENSE\nh1 (a) Y\nEnd HostGroup\n"
        "Begin HostGroup\nGROUP_NAME GROUP_MEMBER\nh2 (b)\nEnd HostGroup\n";
    feed(twoSections);
    // More matching columns win; on a tie the section with fewer columns.
    ASSERT_EQ(act(Lic_ACTION_CREATE, LiC_OBJECT_HOSTGROUP, "h3",
                  {{"GROUP_NAME", "h3"}, {"GROUP_MEMBER", "c"}, {"CONDENSE", "N"}}),
              0);
    // Both sections match two keys here. The second has two columns against three, so h4 lands
    // there and no CONDENSE cell needs filling.
    ASSERT_EQ(act(Lic_ACTION_CREATE, LiC_OBJECT_HOSTGROUP, "h4", {{"GROUP_NAME", "h4"}, {"GROUP_MEMBER", "d"}}),
              0);
    // A forced key=value format makes a section of its own at the end.
    ASSERT_EQ(act(Lic_ACTION_CREATE, LiC_OBJECT_HOSTGROUP, "h5", {{"GROUP_NAME", "h5"}, {"GROUP_MEMBER", ""}}, 'H'),
              0);
    // Added rows are separated by tabs while the fed rows keep their spaces. The empty
    // GROUP_MEMBER of h5 leaves no line in its new section.
    EXPECT_EQ(text(),
              "Begin HostGroup\nGROUP_NAME GROUP_MEMBER CONDENSE\nh1 (a) Y\nh3\tc\tN\nEnd HostGroup\n"
              "Begin HostGroup\nGROUP_NAME GROUP_MEMBER\nh2 (b)\nh4\td\nEnd HostGroup\n"
              "\nBegin HostGroup\nGROUP_NAME=h5\nEnd HostGroup\n");
}

TEST_F(Create, UserGroupGoesBeforeTheUserOfTheSameName) {
    start(2);
    // start(2) registers no User object, and rows of an unregistered section are not keyed by
    // their name. This has to come before feed, or the user g could not be found by name.
    addOp(LiC_OBJECT_USER, "User");
    feed("# users\nBegin User\nUSER_NAME MAX_JOBS\ng 10\nEnd User\n\n"
         "Begin UserGroup\nGROUP_NAME GROUP_MEMBER\nother (x)\nEnd UserGroup\n");
    // A UserGroup section with the same columns already exists further down, yet the new row gets
    // a block of its own ahead of the section that holds user g. The two members are written in
    // brackets.
    ASSERT_EQ(act(Lic_ACTION_CREATE, LiC_OBJECT_USERGROUP, "g", {{"GROUP_NAME", "g"}, {"GROUP_MEMBER", "a b"}}), 0);
    EXPECT_EQ(text(),
              "# users\nBegin UserGroup\nGROUP_NAME\tGROUP_MEMBER\ng\t(a b)\t\nEnd UserGroup\n\n"
              "Begin User\nUSER_NAME MAX_JOBS\ng 10\nEnd User\n\n"
              "Begin UserGroup\nGROUP_NAME GROUP_MEMBER\nother (x)\nEnd UserGroup\n");
    // Deleting the new group's only row takes its block; the empty line after it stays.
    ASSERT_EQ(act(Lic_ACTION_DELETE, LiC_OBJECT_USERGROUP, "g", {}), 0);
    // Twenty characters are the comment line (8), the empty line (1) and "Begin User" with its
    // newline (11).
    EXPECT_EQ(text().substr(0, 20), "# users\n\nBegin User\n");
}

TEST_F(Create, RefusedRequestsChangeNothing) {
    struct Case {
        int action, type;
        const char* name;
        Pairs pairs;
        const char* error;  // the failure noted, or "" for none
    };
    const std::string longName(4346, 'n');  // with "Limit", one past the bound
    const Case cases[] = {
        {Lic_ACTION_CREATE, LiC_OBJECT_LIMIT, "lim1", {{"NAME", "lim1"}}, "LiC_create: h_addEnt() failed."},
        {Lic_ACTION_CREATE, LiC_OBJECT_USERGROUP, "g9", {{"GROUP_NAME", ""}},
         "LiC_create: LiC_createItemInfoFromKeyList() failed."},
        {Lic_ACTION_CREATE, LiC_OBJECT_HOST, "h", {{"HOSTNAME", "h"}}, "LiC_create: object type <2> of liveReq is wrong"},
        {Lic_ACTION_CREATE, LiC_OBJECT_LIMIT, longName.c_str(), {{"NAME", "x"}}, ""},
        {Lic_ACTION_DELETE, LiC_OBJECT_HOST, "h", {}, "LiC_Delete: object type <2> of liveReq"},
        {Lic_ACTION_ADDMEMBER, LiC_OBJECT_QUEUE, "nosuch", {{"USERS", "a"}}, "LiC_addMember: invalid hEntPtr"},
        {Lic_ACTION_RMMEMBER, LiC_OBJECT_QUEUE, "nosuch", {{"USERS", "a"}}, "LiC_RmMember: invalid hEntPtr"},
    };
    // lim1 is already in the file, so the first case is a create of a duplicate name. No queue is
    // called nosuch, so the member requests for it find no item.
    const std::string file = "Begin Limit\nNAME = lim1\nEnd Limit\n"
                             "Begin Queue\nQUEUE_NAME = q\nUSERS = a b\nEnd Queue\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(2);
        feed(file);
        // Cleared after the feed, so the comparison below sees only what the request itself noted.
        // The case with the overlong name expects -1 with no message at all.
        dok::lic::g.lastError.clear();
        EXPECT_EQ(act(c.action, c.type, c.name, c.pairs), -1);
        EXPECT_EQ(dok::lic::g.lastError, c.error);
        EXPECT_EQ(text(), file);
        // Each case gets a fresh engine, so a request that wrongly changed the model cannot affect
        // the next one.
        TearDown();
    }
    // A member that is not there, or a key the item lacks: success, nothing changed.
    start(2);
    feed(file);
    EXPECT_EQ(act(Lic_ACTION_RMMEMBER, LiC_OBJECT_QUEUE, "q", {{"USERS", "zz"}, {"HOSTS", "h1"}}), 0);
    EXPECT_EQ(text(), file);
}

TEST_F(Create, MemberEquality) {
    struct Case {
        const char* existing;
        const char* fresh;
        // The expected result of LiC_sameMember: 0 for the same member, -1 for different ones.
        int same;
    };
    const Case cases[] = {
        {"[u1, 10]", "[u1, 20]", 0},    // share pairs: the name before the comma
        {"[u1,10]", "[ u1 ,\t5]", 0},  // blanks skipped on both sides
        {"[u1, 10]", "[u10, 1]", -1},
        {"[u1 \\\n u2]", "[u1 u2]", 0},  // continuations and newlines are skipped
        {"u1", "[u1, 10]", -1},         // a word is never a group
        {"u1", "u1", 0},
        {"u1", "U1", -1},
    };
    start(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.existing) + " ~ " + c.fresh);
        list_t* a = LiC_createBracketValue(nullptr, c.existing);
        list_t* b = LiC_createBracketValue(nullptr, c.fresh);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Walks the circular list from its head until it comes round again, passing over tokens
        // that are neither words nor values. The token returned still belongs to the list, so both
        // lists are freed only after the comparison.
        auto firstValue = [](list_t* l) {
            for (auto* t = reinterpret_cast<itemInfoEntry*>(l->forw); t != reinterpret_cast<itemInfoEntry*>(l);
                 t = t->forw)
                if (t->kind == LIC_TOK_WORD || t->kind == LIC_TOK_VALUE)
                    return t;
            return static_cast<itemInfoEntry*>(nullptr);
        };
        EXPECT_EQ(LiC_sameMember("USERS@Queue", firstValue(a), firstValue(b)), c.same);
        LiC_freeItemInfoList(a);
        LiC_freeItemInfoList(b);
    }
}

// A host named by an alias is the member its official name is.
TEST_F(Create, RegisteredComparisonDecidesForWords) {
    start(2);
    // The registered function answers 1 for equal, the reverse of strcasecmp and of
    // LiC_sameMember.
    LiC_registerAttrCmpFunc(LiC_OBJECT_HOSTGROUP, "GROUP_MEMBER",
                            [](const char* a, const char* b) { return strcasecmp(a, b) == 0 ? 1 : 0; });
    feed("Begin HostGroup\nGROUP_NAME GROUP_MEMBER\nhg (hostA hostB)\nEnd HostGroup\n");
    // HOSTA equals the existing hostA, so the list does not grow; the member already there takes
    // the spelling of the request.
    ASSERT_EQ(act(Lic_ACTION_ADDMEMBER, LiC_OBJECT_HOSTGROUP, "hg", {{"GROUP_MEMBER", "HOSTA"}}), 0);
    ASSERT_EQ(act(Lic_ACTION_RMMEMBER, LiC_OBJECT_HOSTGROUP, "hg", {{"GROUP_MEMBER", "HostB"}}), 0);
    // Removing hostB leaves the blank that stood before it, hence "(HOSTA )".
    EXPECT_EQ(text(), "Begin HostGroup\nGROUP_NAME GROUP_MEMBER\nhg (HOSTA )\nEnd HostGroup\n");
}

TEST_F(Create, MemberChangesAreRecordedAsUpdates) {
    // Static, because the logging callback is a lambda without captures and can reach no local
    // variable. It is cleared in case the test runs more than once in a process.
    static std::vector<std::pair<int, std::string>> rows;
    rows.clear();
    start(2);
    feed("Begin Queue\nQUEUE_NAME = q\nUSERS = a b\nEnd Queue\n");
    LiC_createResultList("results");
    LiC_registerLogHistFunc([](liveConfReq*, const char*, long long, const char*, LiC_resultRow* r, int n, int) {
        for (int i = 0; i < n; i++)
            rows.emplace_back(r[i].action, r[i].keyValues != nullptr ? r[i].keyValues : "");
        return 0;
    });
    std::string key = "USERS", val = "c";
    keyList keys[] = {{key.c_str(), val.data(), -1}, {nullptr, nullptr, -1}};
    liveConfReq add{Lic_ACTION_ADDMEMBER, LiC_OBJECT_QUEUE, const_cast<char*>("q"), nullptr, nullptr, 0};
    LiC_recordReq(&add);
    ASSERT_EQ(LiC_confMappingReq(keys, 1, &add, 0, 1), 0);
    liveConfReq rm{Lic_ACTION_RMMEMBER, LiC_OBJECT_QUEUE, const_cast<char*>("q"), nullptr, nullptr, 0};
    // keys still points into the buffer of val, so this one-character assignment changes the value
    // the second request sends. A longer text could move the buffer, and keys would then have to
    // be built again.
    val = "a";
    LiC_recordReq(&rm);
    ASSERT_EQ(LiC_confMappingReq(keys, 1, &rm, 0, 1), 0);
    // The rows carry the whole new value, not the member added or removed, and the action is an
    // update. The second request works on the result of the first: "a b" becomes "a b c", then "b
    // c".
    EXPECT_EQ(rows, (std::vector<std::pair<int, std::string>>{{Lic_ACTION_UPDATE, "USERS=a b c"},
                                                            {Lic_ACTION_UPDATE, "USERS=b c"}}));
}

TEST_F(Create, ReferencesWithoutAName) {
    start(2);
    feed("Begin UserGroup\nGROUP_NAME GROUP_MEMBER\ng (a)\nEnd UserGroup\n");
    EXPECT_EQ(LiC_getRefInfo(nullptr), nullptr);
    // A name of blanks only gives an empty list, which the caller must destroy, while a null name
    // gives no list.
    list_t* refs = LiC_getRefInfo(" \t ");
    ASSERT_NE(refs, nullptr);
    EXPECT_EQ(refs->numEnts, 0);
    listDestroy(refs, nullptr);
}

}  // namespace
}  // namespace dok::test
