// Objects and request checks, look-ups and value queries, the update action
// with its layout, and group ordering.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "liveconf/tests/engine_fixture.h"

namespace dok::test {
namespace {

using Actions = LiveEngine;

// Checks the engine's calls against small configuration texts: a test starts the engine in a mode,
// feeds it sections, then queries, updates or reorders them and compares the results or the text
// written back. Tests of the fixed action tables need no started engine. Query results are owned
// by the caller, so they pass through a helper that copies and frees them and turns null into
// "<null>", which lets one string comparison cover both outcomes.
std::string take(char* text) {
    std::string s = text != nullptr ? text : "<null>";
    free(text);
    return s;
}

// Both "()" and a missing key query as null; onlyParens tells them apart, 1 for the first and 0
// for the second.
struct QueryCase {
    int type;
    const char* name;
    const char* key;
    const char* value;  // "<null>": none
    int onlyParens;
};

// Each value as a query gives it, with the flag of a value of brackets
// alone, and in the history's form (the cases hold no continued lines).
void expectQueries(const std::vector<QueryCase>& cases) {
    // The flag is a global, so it is read straight after the query it belongs to and before the
    // history query runs.
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(take(LiC_queryItemAttrValue(c.type, c.name, c.key)), c.value);
        EXPECT_EQ(LiC_OnlyParenthesesValue, c.onlyParens);
        EXPECT_EQ(take(LiC_queryItemAttrValue4Hist(c.type, c.name, c.key)), c.value);
    }
}

TEST(LiveObjects, SupportTableAndChecks) {
    struct Case {
        int action, object, result;
        const char* message;
    };
    // A known action that the object lacks is refused by name; an action or object out of range
    // (action 7, object 15 or -1) gets the general "invalid" text. Action 5 is printed as
    // <unknown> for a user, yet a usergroup accepts it.
    const Case cases[] = {
        {6, 1, 0, "Live reconfiguration does not support <disable> for the object <usergroup> "},
        {5, 0, 0, "Live reconfiguration does not support <unknown> for the object <user> "},
        {5, 1, 1, ""},
        {4, 2, 0, "Live reconfiguration does not support <delete> for the object <host> "},
        {3, 2, 1, ""},
        {2, 0, 1, ""},
        {0, 4, 0, "Live reconfiguration does not support <addmember> for the object <hostpartition> "},
        {2, 15, 0, "invalid Live Reconfig Request"},
        {2, -1, 0, "invalid Live Reconfig Request"},
        {7, 1, 0, "invalid Live Reconfig Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.action) + "/" + std::to_string(c.object));
        liveConfReq req{c.action, c.object, const_cast<char*>("x"), nullptr, nullptr, 0};
        // Emptied for each case, so an accepted request can be seen to leave no message.
        char buf[LIC_MSGBUF_SIZE] = "";
        EXPECT_EQ(LiC_checkObjectActions(&req, buf), c.result);
        EXPECT_STREQ(buf, c.message);
    }
    // The word for action 3 depends on the object: a host is added, while object 14 is created.
    EXPECT_STREQ(LiC_dumpActions(3, 2), "add");
    EXPECT_STREQ(LiC_dumpActions(3, 14), "create");
}

TEST(LiveObjects, OperationTable) {
    const std::string header = "addmember rmmember  update    create    delete    \n";
    // Each cell is padded to 10 characters, and a tab and the object's name end the row. Host has
    // a table of its own because its fourth column is titled "add" instead of "create".
    std::string expected = header +
                           "-         -         Y         -         -         \t#user\n"
                           "Y         Y         Y         Y         Y         \t#usergroup\n"
                           "Y         Y         Y         -         -         \t#hostgroup\n"
                           "Y         Y         Y         -         -         \t#queue\n"
                           "Y         Y         Y         Y         Y         \t#limit\n"
                           "Y         Y         Y         -         -         \t#gpool\n"
                           "\n"
                           "addmember rmmember  update    add       delete    \n"
                           "-         -         Y         Y         -         \t#host\n";
    EXPECT_EQ(take(LiC_generateOperationTableString(nullptr)), expected);
    std::string prefixed = take(LiC_generateOperationTableString("  "));
    EXPECT_EQ(prefixed.substr(0, 2 + header.size()), "  " + header);
    // Starting the search at the line break proves that the prefix is put before later rows too,
    // not just the first line.
    EXPECT_NE(prefixed.find("\n  -         -         Y         Y         -         \t#host\n"), std::string::npos);
}

// Both names resolve to hosta.example, so the alias must find the row written as hostA. "other" is
// not registered and matches nothing.
TEST_F(Actions, AliasesFindTheHost) {
    dns().add("hosta", {"198.18.0.1"}, "hosta.example");
    dns().add("a-alias", {"198.18.0.1"}, "hosta.example");
    start(1);
    feed("Begin Host\nHOSTNAME model\nhostA m\nEnd Host\n");
    EXPECT_NE(LiC_findItem(LiC_OBJECT_HOST, "a-alias"), nullptr);
    EXPECT_EQ(LiC_findItem(LiC_OBJECT_HOST, "other"), nullptr);
    EXPECT_EQ(LiC_getItemFormat("hostA", LiC_OBJECT_HOST), 'V');
}

TEST_F(Actions, KeyRangesAndQueries) {
    start(2);
    // USERS appears twice, the second time in lower case and empty. The query for "users" below
    // still gives "a b", so the empty line does not hide the first.
    feed("Begin Queue\nQUEUE_NAME = q\nUSERS = a b\nusers =\nFAIRSHARE = USER_SHARES[[g1, 10] [g2, 20]]\n"
         "HOSTS = h1 \\\n        h2\nEnd Queue\n"
         "Begin UserGroup\nGROUP_NAME GROUP_MEMBER USER_SHARES\ng (a b c) ()\nEnd UserGroup\n");
    itemEntry* q = LiC_findItem(LiC_OBJECT_QUEUE, "q");
    itemInfoEntry *b, *e;
    // The range includes both ends: b is the first token of the value and e the last, not one past
    // it.
    ASSERT_EQ(LiC_findEntryFromItem(q, "USERS", &b, &e), 0);
    EXPECT_STREQ(static_cast<char*>(b->value), "a");
    EXPECT_STREQ(static_cast<char*>(e->value), "b");
    expectQueries({
        {LiC_OBJECT_QUEUE, "q", "FAIRSHARE", "USER_SHARES[[g1, 10] [g2, 20]]", 0},
        {LiC_OBJECT_QUEUE, "q", "users", "a b", 0},
        {LiC_OBJECT_USERGROUP, "g", "GROUP_MEMBER", "a b c", 0},
        {LiC_OBJECT_USERGROUP, "g", "USER_SHARES", "<null>", 1},
        {LiC_OBJECT_USERGROUP, "g", "MISSING", "<null>", 0},
    });
    // Kept out of the table above, which expects both query forms to be equal; the history form
    // joins the continued lines with one space.
    EXPECT_EQ(take(LiC_queryItemAttrValue4Hist(LiC_OBJECT_QUEUE, "q", "HOSTS")), "h1 h2");
    liveConfReq req{2, LiC_OBJECT_QUEUE, const_cast<char*>("q"), nullptr, nullptr, 0};
    // Unlike the queries, this look-up minds case: USERS is spelled so in the file, Users is not.
    // 0 means found.
    EXPECT_EQ(LiC_keyExistInItem(&req, "USERS"), 0);
    EXPECT_EQ(LiC_keyExistInItem(&req, "Users"), -1);
}

// A value's own brackets stay in its query, and so in the history row a
// request leaves: only brackets around the whole value, or ones nothing
// pairs with, go.
TEST_F(Actions, ValueQueriesKeepTheBracketsOfTheValue) {
    start(2);
    feed("Begin Queue\nQUEUE_NAME = q\nUSERS = u1 (u2 u3)\nHOSTS = (h1 (h2))\nADMINS = ((a))\n"
         "RES_REQ = (x) (y)\nPRIORITY = 1)\nJOB_STARTER = ( )\nEnd Queue\n"
         "Begin UserGroup\nGROUP_NAME GROUP_MEMBER\ng (u1 (u2 u3))\nEnd UserGroup\n");
    // Pairs around the whole value are peeled off repeatedly, so ((a)) gives a and (h1 (h2)) gives
    // h1 (h2). In (x) (y) the first and last brackets are not partners, so both pairs stay. The
    // lone bracket of 1) goes, and ( ) leaves nothing and sets the flag.
    expectQueries({
        {LiC_OBJECT_QUEUE, "q", "USERS", "u1 (u2 u3)", 0},
        {LiC_OBJECT_QUEUE, "q", "HOSTS", "h1 (h2)", 0},
        {LiC_OBJECT_QUEUE, "q", "ADMINS", "a", 0},
        {LiC_OBJECT_QUEUE, "q", "RES_REQ", "(x) (y)", 0},
        {LiC_OBJECT_QUEUE, "q", "PRIORITY", "1", 0},
        {LiC_OBJECT_QUEUE, "q", "JOB_STARTER", "<null>", 1},
        {LiC_OBJECT_USERGROUP, "g", "GROUP_MEMBER", "u1 (u2 u3)", 0},
    });
    ASSERT_EQ(LiC_createResultList("results"), 0);
    liveConfReq req{Lic_ACTION_UPDATE, LiC_OBJECT_QUEUE, const_cast<char*>("q"), nullptr, nullptr, 0};
    LiC_resultEntry* entry = LiC_recordReq(&req);
    ASSERT_NE(entry, nullptr);
    // A null key ends the list.
    keyList keys[] = {{"USERS", const_cast<char*>("u1 (u2 u3)"), -1}, {nullptr, nullptr, -1}};
    ASSERT_EQ(LiC_collectResults(entry, &req, keys, 0, nullptr), 0);
    // Stops the test here if no row was made, before rows[0] is read.
    ASSERT_EQ(entry->rowCount, 1);
    EXPECT_STREQ(entry->rows[0].keyValues, "USERS=u1 (u2 u3)");
}

TEST_F(Actions, UpdateLayout) {
    start(2);
    feed("Begin Queue\nQUEUE_NAME = q\nUSERS = a b c \\\n        d e f\nHOSTS = h1 h2\nPRIORITY = 1\nEnd Queue\n"
         "Begin Limit\nNAME = L\nUSERS = u1\nEnd Limit\n"
         "Begin UserGroup\nGROUP_NAME GROUP_MEMBER\ng1 (a)\ng2 (b)\nEnd UserGroup\n");
    // USERS was continued after three names and keeps that width, so g gets a line of its own,
    // while the single HOSTS line grows in place. The empty PRIORITY drops its line, and the new
    // QUEUE_NAME is ignored without failing the update.
    ASSERT_EQ(update(LiC_OBJECT_QUEUE, "q",
                     {{"USERS", "a b c d e f g"}, {"HOSTS", "h1 h2 h3 h4 h5"}, {"PRIORITY", ""},
                      {"QUEUE_NAME", "renamed"}}),
              0);
    // A limit keeps the key and writes "-" for an empty value, where the queue above lost its
    // line.
    ASSERT_EQ(update(LiC_OBJECT_LIMIT, "L", {{"USERS", ""}}), 0);
    // The new column must reach every row to keep the table aligned: g1, which was not part of the
    // request, gets ().
    ASSERT_EQ(update(LiC_OBJECT_USERGROUP, "g2", {{"USER_SHARES", "[a, 1] [b, 2]"}}), 0);
    EXPECT_EQ(text(),
              "Begin Queue\nQUEUE_NAME = q\nUSERS = a b c \\\n        d e f \\\n        g\n"
              "HOSTS = h1 h2 h3 h4 h5\nEnd Queue\n"
              "Begin Limit\nNAME = L\nUSERS = -\nEnd Limit\n"
              "Begin UserGroup\nGROUP_NAME GROUP_MEMBER\tUSER_SHARES\ng1 (a)\t()\ng2 (b)\t([a, 1] [b, 2])\n"
              "End UserGroup\n");
}

// A group has to stand below the groups it names as members, so ordering moves members up.
TEST_F(Actions, GroupOrdering) {
    struct Case {
        const char* groups;   // rows of the section
        const char* group;
        const char* members;
        int result;
        const char* order;    // item lines afterwards
    };
    // In the first case g1 gains g2, so g2 moves above it. In the second the whole chain turns
    // over, because g2 in turn needs g3. In the third g1 already contains g2, so adding g1 to g2
    // would close a ring: the call fails and the rows stay put.
    const Case cases[] = {
        {"g1 (a)\ng2 (b)\n", "g1", "a g2", 0, "g2 g1 "},
        {"g1 (g2)\ng2 (g3)\ng3 (x)\n", "g1", "g2", 0, "g3 g2 g1 "},
        {"g2 (x)\ng1 (g2)\n", "g2", "g1", -1, "g2 g1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.groups);
        start(2);
        feed(std::string("Begin UserGroup\nGROUP_NAME GROUP_MEMBER\n") + c.groups + "End UserGroup\n");
        // The check is asked first, while the rows still stand as they were fed.
        EXPECT_EQ(LiC_checkOrderGroup(c.group, c.members, 'U'), c.result);
        EXPECT_EQ(LiC_orderGroup(c.group, c.members, LiC_OBJECT_USERGROUP, 0), c.result);
        std::string order;
        sectionEntry* s = section(0);
        // The list is circular and its header is the end mark, so the walk stops on coming back to
        // it.
        for (auto* l = reinterpret_cast<lineEntry*>(s->lineList->forw); l != reinterpret_cast<lineEntry*>(s->lineList);
             l = l->forw)
            if (l->kind == LIC_LINE_ITEM) {
                // The key carries its section after an @, as in g1@UserGroup; only the part before
                // it is compared.
                std::string key = static_cast<char*>(l->data);
                order += key.substr(0, key.find('@')) + " ";
            }
        EXPECT_EQ(order, c.order);
        // Ends this round's engine so that the next start is fresh. The framework calls TearDown
        // once more after the test, so it must bear a second call.
        TearDown();
    }
}

TEST_F(Actions, HostGroupExclusionAndTimeBasedFiles) {
    start(2);
    feed("Begin HostGroup\nGROUP_NAME GROUP_MEMBER\nhg1 (h1)\nhgA (h2)\nhg2 (h3)\nEnd HostGroup\n");
    // An excluded member (~hgA) counts as a reference too, so hgA moves above hg1. Only rows move:
    // hg1 still lists h1 alone afterwards.
    ASSERT_EQ(LiC_orderGroup("hg1", "h1 ~hgA", LiC_OBJECT_HOSTGROUP, 0), 0);
    EXPECT_EQ(text(), "Begin HostGroup\nGROUP_NAME GROUP_MEMBER\nhgA (h2)\nhg1 (h1)\nhg2 (h3)\nEnd HostGroup\n");
    LiC_setTimebaseFlag(fileId_);
    EXPECT_EQ(LiC_orderGroup("hg2", "hgA", LiC_OBJECT_HOSTGROUP, 0), 0);  // no move needed
    EXPECT_EQ(LiC_checkPersistFail(), 0);
    // hgA stands above hg2, so this needs a move, which a file marked as time-based refuses with
    // code 12. That code disables the engine and holds until cleared, so this step comes last.
    EXPECT_EQ(LiC_orderGroup("hgA", "hg2", LiC_OBJECT_HOSTGROUP, 0), -1);
    EXPECT_EQ(LiC_checkPersistFail(), 12);
}

}  // namespace
}  // namespace dok::test
