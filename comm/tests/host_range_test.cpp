// Tests of host-name comparison and host-name ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "comm/names/host_range.h"
#include "comm/tests/ns_test_util.h"

namespace {

// Checks host-name comparison and then the range functions, mostly through tables of texts and
// expected results. The comparison runs both ways round, since the order of its arguments must not
// matter. The syntax check, the iteration, the member count and the membership test read the same
// bracket notation, so a text such as node[5-1], which means node5 alone, has to come out alike in
// the last three. The range tests collect log lines in one shared list, which is cleared before
// each text whose messages are checked.
TEST(EqualHost, ShortNamesEqualTheirQualifiedForms) {
    struct Case {
        const char* a;
        const char* b;
        int eq;
    } cases[] = {
        {"hostA", "HOSTA.dom", 1},
        {"hosta.dom", "hosta.dom.corp", 1},
        {"hosta.example.com", "hostA", 1},
        {"hosta.example", "hosta.example.com", 1},
        {"host1", "host10", 0},
        {"hosta.example.com", "hosta.example.org", 0},
        {"", "", 1},
        {"hosta", "hostb", 0},
        {"hosta", "hosta", 1},
        {"a", "", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(equalHost_(c.a, c.b), c.eq) << c.a << " / " << c.b;
        EXPECT_EQ(equalHost_(c.b, c.a), c.eq) << c.b << " / " << c.a;
    }
}

using nstest::captureLog;
using nstest::logged;

class RangeTest : public ::testing::Test {
protected:
    // The messages of the syntax check appear only while LC_TRACE is set, so the tests that expect
    // them depend on this mask.
    void SetUp() override {
        logged().clear();
        nsLogFunction = captureLog;
        nsLogClass = LC_TRACE;
    }
    // Log function and mask are process-wide; left set, they would go on collecting lines from
    // tests outside this fixture.
    void TearDown() override {
        nsLogFunction = nullptr;
        nsLogClass = 0;
    }
};

// An empty list and an empty place between commas are valid, as in node[] and node[1,,3], but a
// place holding only blanks is not, as in node[1, ]. Blanks around a number are accepted, while
// blanks inside one, as in 1 2, are refused.
TEST_F(RangeTest, SyntaxAndItsMessages) {
    struct Case {
        const char* text;
        int valid;
        const char* message;  // a logged line holding this, or null for none
    } cases[] = {
        {"node[1-16,20]", 1, nullptr},
        {"rack[a-d]", 1, nullptr},
        {"  node[ 1 - 3 , 7 ]  ", 1, nullptr},
        {"node[]", 1, nullptr},
        {"node[1,,3]", 1, nullptr},
        {"", 0, nullptr},
        {"plainhost", 0, "7 checkRangeSyntax: plainhost does not contain [, skip the syntax check."},
        {"[1-3]", 0, "3 checkRangeSyntax: [1-3] does not contain a name"},
        {"node]1[", 0, "checkRangeSyntax: [] do not match in node]1["},
        {"node[1-5", 0, "checkRangeSyntax: [] do not match in node[1-5"},
        {"node[1-2-3]", 0, nullptr},
        {"node[1-]", 0, nullptr},
        {"node[1,a]", 0, "checkRangeSyntax: node[1,a] Cannot mix digital and alphabetical indices"},
        {"node[ab]", 0, "chkRangeField: Alphabetical field can only be one letter"},
        {"node[1a]", 0, "chkRangeField: 1a Cannot mix digital and alphabetical indices"},
        {"node[1 2]", 0, "chkRangeField: 1 2 contains illegal range"},
        {"node[1, ]", 0, "chkRangeField: range min/max Field cannot be NULL"},
        {"node[99999999999]", 0, "no white spaces between values is allowed"},
    };
    for (const Case& c : cases) {
        logged().clear();
        EXPECT_EQ(checkRangeSyntax(c.text), c.valid) << c.text;
        // Null demands silence, even from a refused text such as node[1-2-3]. Otherwise one
        // matching line is enough, wherever it stands among those logged.
        if (c.message == nullptr) {
            EXPECT_TRUE(logged().empty()) << c.text << ": " << (logged().empty() ? "" : logged()[0]);
        } else {
            bool found = false;
            for (const std::string& l : logged())
                found |= l.find(c.message) != std::string::npos;
            EXPECT_TRUE(found) << c.text << " logged " << (logged().empty() ? "nothing" : logged()[0]);
        }
    }
    // Without LC_TRACE nothing is logged.
    nsLogClass = LC_COMM;
    logged().clear();
    EXPECT_EQ(checkRangeSyntax("node[ab]"), 0);
    EXPECT_TRUE(logged().empty());

    // The kind is 0 for a number, 1 for a single letter and -1 for a field that is neither, such
    // as blanks alone or 1-.
    struct Field {
        const char* field;
        int kind;
        const char* trimmed;
    } fields[] = {{" 12 ", 0, "12"}, {"c", 1, "c"}, {"  ", -1, ""}, {"1-", -1, "1-"}};
    for (const Field& f : fields) {
        char buf[16];
        strcpy(buf, f.field);
        EXPECT_EQ(chkRangeField(buf), f.kind) << f.field;
        EXPECT_NE(strstr(buf, f.trimmed), nullptr);
    }
}

// The buffer carries the position: empty, it asks for the first member, and afterwards each call
// reads the previous member from it and overwrites it with the next. It needs no more room than
// the text, since a member drops the brackets and keeps one value. The bound of 100 stops an
// iteration that fails to end.
std::vector<std::string> members(const char* text) {
    std::vector<std::string> out;
    std::vector<char> buf(strlen(text) + 1, '\0');
    while (out.size() < 100 && nextAlphaNumericRange(buf.data(), text) != nullptr)
        out.push_back(buf.data());
    return out;
}

// Values are taken as numbers, so 01 gives node1 and 9 is followed by 10. A range running
// downwards gives its first value only. A text that is not a valid range is its own single member.
TEST_F(RangeTest, IteratingMembers) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V expect;
    } cases[] = {
        {"node[1-3,7]", {"node1", "node2", "node3", "node7"}},
        {"rack[a-c]", {"racka", "rackb", "rackc"}},
        {"node[01-03]", {"node1", "node2", "node3"}},
        {"node[]", {}},
        {"node[1-5", {"node[1-5"}},
        {"plainhost", {"plainhost"}},
        {"node[5-1]", {"node5"}},
        {"node[5-0]", {"node5"}},
        {"node[9,10]", {"node9", "node10"}},
        // Repeats and overlaps are stepped through once each, and end.
        {"node[1,2,1]", {"node1", "node2"}},
        {"node[1-3,2-5]", {"node1", "node2", "node3", "node4", "node5"}},
        {"node[3,1-4]", {"node3", "node1", "node2", "node4"}},
        {"node[0-0]", {"node0"}},
        {"node[1-2,1-2,3]", {"node1", "node2", "node3"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(members(c.text), c.expect) << c.text;

    // A buffer that holds no member ends the iteration.
    char buf[32] = "other5";
    EXPECT_EQ(nextAlphaNumericRange(buf, "node[1-9]"), nullptr);
    strcpy(buf, "node");
    EXPECT_EQ(nextAlphaNumericRange(buf, "node[1-9]"), nullptr);
    // The 05 is read as 5, so the next member is node6, written without the zero.
    strcpy(buf, "node05");
    EXPECT_STREQ(nextAlphaNumericRange(buf, "node[1-9]"), "node6");
    EXPECT_EQ(nextAlphaNumericRange(nullptr, "node[1]"), nullptr);
    EXPECT_EQ(nextAlphaNumericRange(buf, ""), nullptr);
}

// Overlaps count once: in node[1-3,2-5] the parts hold 3 and 4 values and share 2 and 3, which
// leaves 5. The largest cases hold up to 1000000000 members, so the count has to come from the
// bounds and not from stepping through them.
TEST_F(RangeTest, MemberCountsWithoutExpanding) {
    struct Case {
        const char* text;
        long count;
    } cases[] = {
        {"plainhost", 1},
        {"node[1-5", 1},  // not a range: its own only member
        {"node[]", 0},
        {"node[1-3,7]", 4},
        {"rack[a-c]", 3},
        {"node[5-1]", 1},
        {"node[1-3,2-5]", 5},
        {"node[1,2,1]", 2},
        {"node[3,1-4]", 4},
        {"n[1-65536]", 65536},
        {"n[1-100000000]", 100000000},
        {"n[1-999999999,1-999999999]", 999999999},
        {"n[0-999999999,5]", 1000000000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dok::rangeMemberCount(c.text), c.count) << c.text;
    // The limit equals the count of n[1-65536] above, so that range is the largest of its form
    // that stays within it.
    EXPECT_EQ(kRangeMaxMembers, 65536);
    EXPECT_EQ(dok::rangeMemberCount(nullptr), 0);
}

// The name is matched without its domain and leading blanks, and its number by value, so node05 is
// in node[01-10]. Case matters here, unlike in equalHost_: Node3 is not in node[1-5]. A plain name
// is not a member of itself, although the iteration and the count treat it as one.
TEST_F(RangeTest, Membership) {
    struct Case {
        const char* name;
        const char* text;
        int in;
    } cases[] = {
        {"node05", "node[01-10]", 1},
        {"node5.example.com", "node[1-10]", 1},
        {"Node3", "node[1-5]", 0},
        {"node3", "node[5-1]", 0},
        {"node5", "node[5-1]", 1},
        {"node5", "node[5-0]", 1},
        {"node6", "node[5-0]", 0},
        {"node20", "node[1-16,20]", 1},
        {"node17", "node[1-16,20]", 0},
        {"rackb", "rack[a-d]", 1},
        {"rackz", "rack[a-d]", 0},
        {"  node2", "node[1-3]", 1},
        {"node", "node[1-3]", 0},
        {"node1", "node1", 0},       // not a range
        {"node1", "node[]", 0},
        {"nodea", "node[97]", 0},    // a letter is not the number of its code
        {"", "node[1]", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nodeInAlphaNumericRange(c.name, c.text), c.in) << c.name << " in " << c.text;
}

// Each call moves pos past the token it returns, so repeated calls walk the text. Runs of
// separators yield no empty tokens, and the comma at the end leads to null.
TEST_F(RangeTest, Tokens) {
    const char* pos = ",,ab,,cd,";
    EXPECT_STREQ(rangeToken(&pos, ","), "ab");
    EXPECT_STREQ(rangeToken(&pos, ","), "cd");
    EXPECT_EQ(rangeToken(&pos, ","), nullptr);
    EXPECT_EQ(rangeToken(nullptr, ","), nullptr);
}

}  // namespace
