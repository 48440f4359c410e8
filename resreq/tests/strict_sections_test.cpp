// Strict syntax in the requirement driver: the strict section splitter, the
// select check with its normalised text and messages, exclusive-or lists and
// the allocation failures of a strict parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "resreq/parse_res_req.h"
#include "resreq/resreq_internal.h"
#include "resreq/sections.h"
#include "resreq/strict/strict_sections.h"
#include "resreq/syntax_msg.h"
#include "resreq/tests/resreq_fixture.h"
#include "tests/support/scoped_hook.h"

using namespace dok::test;

namespace {

// The tests add further bits to this value where they need them; the 0x2081 written out in some
// tables is this value with 0x80 added.
constexpr int kStrictSelect = 0x2001;

std::vector<std::string> split(const char* text, int* rc) {
    // The array is not initialised, so parseSection_new() has to set every entry to a text, even
    // when it returns -1. The refusal tests come through here too, and building a string from an
    // unset or null pointer would be undefined.
    char* sections[SECT_COUNT];
    *rc = parseSection_new(text, sections);
    // The texts are copied in the order of the SECT_ constants, so a result can be indexed with
    // them.
    return std::vector<std::string>(sections, sections + SECT_COUNT);
}

// Text in front of the first section counts as the select section, and a stray "]" may end it. One
// matching pair of quotes around the whole text is removed; a pair that does not match stays part
// of the select. Blanks between a section name and its "[" are accepted, a tab is not.
TEST(StrictSplitter, SplitsAsTheStrictRulesSay) {
    struct Case {
        const char* text;
        const char* select;
        const char* order;
    } cases[] = {
        {"select[mem>1] order[r1m]", "mem>1", "r1m"},
        {"mem>1 order[r1m]", "mem>1", "r1m"},
        {"  order [ r1m ]  select[ mem>1 ] ", "mem>1", "r1m"},
        {"mem>1]order[r1m]", "mem>1", "r1m"},
        // A name glued to a word, or with a tab before its "[", is no section.
        {"myselect[x]", "myselect[x]", ""},
        {"select\t[mem>1]", "select\t[mem>1]", ""},
        {"'select[mem>1]'", "mem>1", ""},
        {"\"mem>1 order[r1m]\"", "mem>1", "r1m"},
        {"'mem>1\"", "'mem>1\"", ""},
        {"''", "", ""},
        {"   ", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The starting value is neither 0 nor -1, so an answer that was never written cannot pass
        // for a result.
        int rc = -100;
        std::vector<std::string> s = split(c.text, &rc);
        ASSERT_EQ(rc, 0) << getResreqSynErrMsg();
        EXPECT_EQ(s[SECT_SELECT], c.select);
        EXPECT_EQ(s[SECT_ORDER], c.order);
        // This relies on the select and order sections being numbered before SECT_RUSAGE;
        // everything from there on must be empty.
        for (int k = SECT_RUSAGE; k < SECT_COUNT; k++)
            EXPECT_EQ(s[k], "") << k;
    }
    int rc = -100;
    // The sections are written in a different order from their numbers: select and order come last
    // in the text but first in the result. Parentheses inside a section, as in core(1), do not end
    // it.
    std::vector<std::string> all = split(
        "rusage[mem=10] filter[r1m] span[hosts=1] same[type] cu[type=rack] affinity[core(1)] select[bigmem] "
        "order[ut]",
        &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(all, (std::vector<std::string>{"bigmem", "ut", "mem=10", "r1m", "hosts=1", "type", "type=rack",
                                             "core(1)"}));
}

// In "mem>1 select[swp>1]" the leading text has already filled the select section, so the named
// one is a duplicate. Plain text is accepted only at the start; behind a section it is refused,
// and the message quotes it with its leading blank.
TEST(StrictSplitter, RefusalsCarryTheirMessage) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"order[r1m] mem>1", "Error near \" mem>1\" : incorrect or missing section name"},
        {"select[mem>1] order[r1m] ]", "Error near \" ]\" : incorrect or missing section name"},
        {"mem>1 select[swp>1]", "Error near \"select\" : duplicate section"},
        {"select[mem>1] select[swp>1]", "Error near \"select\" : duplicate section"},
        {"order[r1m] rusage[mem=1] order[ut]", "Error near \"order\" : duplicate section"},
        {"select[mem>1", "Error near \"mem>1\" : ']' may be missing"},
        {"mem>1 order[r1m", "Error near \"r1m\" : ']' may be missing"},
        {nullptr, "Empty resource requirement string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        // The message is emptied first, so the text compared below comes from this call and not
        // from the previous row.
        setResreqSynErrMsg("%s", "");
        int rc = 0;
        split(c.text, &rc);
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(getResreqSynErrMsg(), c.message);
    }
}

TEST(StrictSplitter, StepsFindNamesWhereTheyCount) {
    // The array is writable because the splitter's steps work on a char pointer. The first "order"
    // is glued to the x before it; the one that counts starts at offset 10.
    char text[] = "xorder[a] order [b]";
    EXPECT_EQ(findSectionName(text, "order"), text + 10);
    EXPECT_FALSE(isSectionNameAt(text, text + 1, "order"));
    EXPECT_TRUE(isSectionNameAt(text, text + 10, "order"));
    char* out = nullptr;
    int len = 0;
    EXPECT_EQ(findNextSection(text, &out, &len), STRICT_PLAIN_TEXT);
    // The plain text runs up to the section name and keeps its trailing blank: "xorder[a] " has 10
    // characters.
    EXPECT_EQ(len, 10);
    char section[] = "  span[hosts=1] order[r1m]";
    ASSERT_EQ(findNextSection(section, &out, &len), SECT_SPAN);
    // The length still includes the closing "]", so the caller has to check for it and cut it off.
    EXPECT_EQ(std::string(out, (size_t)len), "hosts=1]");
    char blank[] = " \t ";
    // Blank text and a null pointer both give -1, which ends a loop over the sections.
    EXPECT_EQ(findNextSection(blank, &out, &len), -1);
    EXPECT_EQ(findNextSection(nullptr, &out, &len), -1);
}

// Holds copies of what a parse left behind, so a test can look at them after the result structure
// itself is gone.
struct Selected {
    int rc;
    std::string selectStr;
    std::string message;
    int options;
    std::vector<std::string> xorExprs;
};

Selected parseStrict(const ResTable& table, const char* select, int flags = kStrictSelect) {
    ScopedResVal v;
    std::string text = std::string("select[") + select + "]";
    setResreqSynErrMsg("%s", "");
    Selected out;
    out.rc = parseResReq(text.c_str(), v.get(), table.info(), flags);
    // The text is copied on failure as well, so selectStr has to point to a string even when the
    // parse is refused; the refusal tests expect it to be empty.
    out.selectStr = v->selectStr;
    out.message = getResreqSynErrMsg();
    out.options = v->options;
    // The list ends with a null pointer, and the list pointer itself may be null when there are no
    // alternatives, so both are tested.
    for (int i = 0; v->xorExprs != nullptr && v->xorExprs[i] != nullptr; i++)
        out.xorExprs.push_back(v->xorExprs[i]);
    return out;
}

// Blanks around numeric operators vanish, while a text comparison gets one blank on each side of
// the operator and one behind the value. Values are put in double quotes whatever quotes they came
// with, except the words any and local. Inside defined() the name cpu becomes r1m, but in "cpu<2"
// it is kept. A lone "-" stands for type == any, and "-:server" adds the name with &&.
TEST(StrictSelect, NormalisedTexts) {
    ResTable table;
    struct Case {
        const char* select;
        const char* normalised;
    } cases[] = {
        {"mem>100 && type==LINUX86", "mem>100&&type == \"LINUX86\" "},
        {"type==any", "type == any "},
        {"model = local", "model = local "},
        {"status!='ok' || os >= 'a b'", "status != \"ok\" ||os >= \"a b\" "},
        {"os<v1.2_x~", "os < \"v1.2_x~\" "},
        {"defined(ncpus)", "defined(ncpus)"},
        {"def ( cpu )", "defined(r1m)"},
        {"cpu<2", "cpu<2"},
        {"bigmem && !server", "bigmem&&!server"},
        {"(mem*2 + 1.5)/3 >= swp - 1", "(mem*2+1.5)/3>=swp-1"},
        {"-", "type == any"},
        {"-:server", "type == any && server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.select);
        Selected s = parseStrict(table, c.select);
        ASSERT_EQ(s.rc, 0) << s.message;
        EXPECT_EQ(s.selectStr, c.normalised);
        // The bit reports that a select was given. It stays clear when the default selection is
        // used, as the next test checks.
        EXPECT_EQ(s.options & 0x1, 0x1);
    }
}

TEST(StrictSelect, EmptySectionKeepsTheDefaultSelection) {
    ResTable table;
    struct Case {
        const char* text;
        int flags;
        const char* select;
    } cases[] = {
        {"", kStrictSelect, "type == any"},
        {"select[ ] order[r1m]", kStrictSelect | 0x2, "type == any"},
        {"order[r1m]", kStrictSelect | 0x12, "type == local"},
    };
    // An empty text, a blank select section and a missing one all lead to a default. The last row,
    // whose flags also contain 0x10, gets local instead of any.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedResVal v;
        ASSERT_EQ(parseResReq(c.text, v.get(), table.info(), c.flags), 0);
        EXPECT_STREQ(v->selectStr, c.select);
        EXPECT_EQ(v->options & 0x1, 0);
    }
}

// The return code groups the errors: -2 is an unknown name, -7 a defined() without its closing
// parenthesis, -3 mostly a bad or missing value, and -1 the other syntax errors. Similar texts can
// differ: "type=" gives -1, but "type==" gives -3.
TEST(StrictSelect, RefusalsCarryCodeAndMessage) {
    ResTable table;
    const std::string tooLong(600, 'a');
    const std::string tooLongValue = "os=='" + std::string(520, 'v') + "'";
    struct Case {
        std::string select;
        int rc;
        std::string message;  // behind "Error in select section: "
    } cases[] = {
        {"2mem>1", -1, "Error near \"mem\" : incorrect number"},
        {"foo>1", -2, "Error near \"foo\" : incorrect section name, resource name, or resource function name"},
        {"defined(ncpus x", -7, "Error in defined() near \"x\", Expected \")\""},
        {"defined ncpus", -1, "Error near \"defined\" : missing '(' or ')'"},
        {"def ncpus", -1, "Error near \"def\" : incorrect section name, resource name, or resource function name"},
        {"defined( )", -3, "Error in defined() near \")\""},
        {"defined(foo)", -2, "Error in defined() near \"foo\""},
        {"type==' LINUX", -3, "Error near \" LINUX\" : unmatched \"'\""},
        {"type=", -1, "Error near \"type=\" : incorrect operator or operand"},
        {"type==", -3, "Error near \"type\" : missing value"},
        {"type==SOLARIS", -3, "Error near \"SOLARIS\" : incorrect value for \"type\""},
        {"status=='gone'", -3, "Error near \"gone\" : incorrect value for \"status\""},
        {"type%LINUX86", -1, "Error near \"%\" : incorrect operator usage"},
        {"mem>1 # x", -1, "Error near \"#\" : incorrect usage"},
        {tooLong + ">1", -3, "Error near \"" + tooLong + "\" : name is too long"},
        {tooLongValue, -3, "Error near \"" + std::string(520, 'v') + "\" : incorrect value for \"os\""},
    };
    for (const Case& c : cases) {
        // The trace is cut to 40 characters because two of the selects are more than 500
        // characters long.
        SCOPED_TRACE(c.select.substr(0, 40));
        Selected s = parseStrict(table, c.select.c_str());
        EXPECT_EQ(s.rc, c.rc);
        EXPECT_EQ(s.message, "Error in select section: " + c.message);
        // A refused select leaves no partly written text behind.
        EXPECT_EQ(s.selectStr, "");
    }
    // A defined( at the end of the text: only the code is worth holding to.
    Selected open = parseStrict(table, "defined(ncpus");
    EXPECT_EQ(open.rc, -7);
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the message and leaves the rest open.
    EXPECT_EQ(open.message.rfind("Error in select section: Error in defined() near \"", 0), 0u);
}

TEST(StrictSelect, OutputStopsFortyCharactersBeforeTheBufferEnd) {
    ResTable table;
    ScopedResVal v;
    // With a buffer of 60, about 20 characters can be used. The first select is normalised to
    // "mem>1&&swp>2", 12 characters, and fits; the second would need 26.
    ASSERT_TRUE(dok::ensureSelectStr(v.get(), 60));
    EXPECT_EQ(checkStrictSelect("mem > 1 && swp > 2", v.get(), table.info()), 0);
    setResreqSynErrMsg("%s", "");
    EXPECT_EQ(checkStrictSelect("mem > 1 && swp > 2 && mem > 3 && swp > 4", v.get(), table.info()), -1);
    // The message has no "Error in select section: " in front, because the check is called
    // directly here and the driver is what adds it.
    EXPECT_STREQ(getResreqSynErrMsg(), "Select string is too long");
}

TEST(StrictSelect, ExclusiveOrLists) {
    ResTable table;
    Selected two = parseStrict(table, "mem>1,swp>1", kStrictSelect | 0x80);
    ASSERT_EQ(two.rc, 0) << two.message;
    // The select text joins the alternatives with a plain "||" and parentheses, which is also true
    // when both hold. That exactly one should hold can be seen only from the separate list and the
    // option bit.
    EXPECT_EQ(two.selectStr, "(mem>1)||(swp>1)");
    EXPECT_EQ(two.xorExprs, (std::vector<std::string>{"mem>1", "swp>1"}));
    EXPECT_EQ(two.options & 0x81, 0x81);

    Selected one = parseStrict(table, "type==linux", kStrictSelect | 0x80);
    ASSERT_EQ(one.rc, 0);
    EXPECT_EQ(one.selectStr, "type == \"linux\" ");
    // A select without a comma is treated as an ordinary one even with the 0x80 flag, so a missing
    // list is not an error.
    EXPECT_TRUE(one.xorExprs.empty());

    struct Case {
        const char* select;
        int flags;
        int rc;
        const char* message;
    } cases[] = {
        {",mem>1", 0x2081, -1, "Error in select section: Error near \",\" : incorrect XOR usage"},
        {"mem>1,", 0x2081, -1, "Error in select section: Error near \",\" : incorrect XOR usage"},
        {"mem>1,foo>1", 0x2081, -2,
         "Error in select section: Error near \"foo\" : incorrect section name, resource name, or resource function "
         "name"},
        {"mem>1,swp>1", kStrictSelect, -1, "Error in select section: Error near \",\" : incorrect usage"},
    };
    // In the third row the first alternative is valid and the second fails. Nothing of the first
    // may remain, neither in the list nor in the select text. The last row shows that a comma is
    // refused when the 0x80 flag is not given.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.select);
        Selected s = parseStrict(table, c.select, c.flags);
        EXPECT_EQ(s.rc, c.rc);
        EXPECT_EQ(s.message, c.message);
        EXPECT_TRUE(s.xorExprs.empty());
        EXPECT_EQ(s.selectStr, "");
    }
}

TEST(StrictSelect, SectionsBehindTheSelectAreParsed) {
    ResTable table;
    ScopedResVal v;
    ASSERT_EQ(parseResReq("mem>1 order[r1m] rusage[mem=10] span[hosts=1]", v.get(), table.info(), 0x2047), 0);
    EXPECT_STREQ(v->selectStr, "mem>1");
    EXPECT_EQ(v->numOrder, 1);
    EXPECT_EQ(v->values[R_MEM], 10.0f);
    EXPECT_EQ(v->numHosts, 1);
    setResreqSynErrMsg("%s", "");
    // The same result structure is parsed into again, this time with plain text behind a section.
    // The splitter refuses that before any section is examined, so the message names no section.
    EXPECT_EQ(parseResReq("order[r1m] mem>1", v.get(), table.info(), 0x2047), -1);
    EXPECT_STREQ(getResreqSynErrMsg(), "Error near \" mem>1\" : incorrect or missing section name");
}

int sectionAllocations = 0;
int failAt = 0;
// Only the allocation numbered failAt fails, counted from 1; those after it succeed again, so the
// cleanup after a single failure is exercised. The state is global because the hook is a plain
// function pointer.
void* failingCalloc(size_t count, size_t size) {
    if (++sectionAllocations == failAt)
        return nullptr;
    return calloc(count, size);
}

TEST(StrictSelect, EveryAllocationFailureIsReported) {
    ResTable table;
    dok::test::ScopedHook hook(resreqCallocHook, failingCalloc);
    int failures = 0;
    // Each pass lets the next allocation fail, until a parse needs fewer than failAt of them. The
    // limit of 100 only keeps the loop from running on if that never happens.
    for (failAt = 1; failAt < 100; failAt++) {
        sectionAllocations = 0;
        ScopedResVal v;
        int rc = parseResReq("'select[mem>1,type==linux,swp>2] order[r1m]'", v.get(), table.info(), 0x2083);
        // The count did not reach failAt, so no allocation failed in this pass: the parse must
        // succeed, and every earlier point has been covered.
        if (sectionAllocations < failAt) {
            EXPECT_EQ(rc, 0);
            break;
        }
        failures++;
        EXPECT_EQ(rc, -5) << failAt;
        // Inside the select the driver puts the section in front.
        std::string message = getResreqSynErrMsg();
        EXPECT_TRUE(message == "Memory allocation fail" ||
                    message == "Error in select section: Memory allocation fail")
            << failAt << ": " << message;
        EXPECT_EQ(kxerrno, KXE_NO_MEMORY);
    }
    // Without a lower bound the test would also pass if the parse never used the hook, since the
    // loop would then end in its first pass.
    EXPECT_GE(failures, 8);
}

}  // namespace
