// Translation of classic select sections into Tcl texts: the expression and
// keyword-list forms, exclusive-or lists, failures and the numeric-only check.
#include <gtest/gtest.h>

#include <string>

#include "resreq/parse_res_req.h"
#include "resreq/select.h"
#include "resreq/syntax_msg.h"
#include "resreq/tests/resreq_fixture.h"

using namespace dok::test;

namespace {

// A select text is either an expression, whose operators are passed on, or a list of keywords
// joined by ":" that is turned into comparisons. Keyword values are printed six characters wide
// with two decimals, so 50 becomes " 50.00". The direction depends on the index: mem=100 asks for
// at least 100, r1m=0.5 for at most 0.50. A cpu in an expression keeps its name, while as a
// keyword it becomes r1m.
TEST(SelectTranslation, ExactTexts) {
    ResTable table;
    struct Case {
        const char* select;
        const char* translated;
    } cases[] = {
        {"mem>100 && swp>50", "expr mem()>100&&swp()>50"},
        {"cpu<2", "expr cpu()<2"},
        {"type==any", "expr [type \"eq\" \"any\"]"},
        {"status!='ok'", "expr [status \"ne\" \"ok\"]"},
        {"defined(ncpus)", "expr [defined \"ncpus\" ]"},
        {"def(cpu)", "expr [defined \"r1m\" ]"},
        {"mem=100:swp=50", "expr mem()>=100.00&&swp()>= 50.00"},
        {"r1m=0.5", "expr r1m()<=  0.50"},
        {"it", "expr it()>=  5.00"},
        {"bigmem:-server", "expr bigmem()&&!server()"},
        {"-mem", "expr -mem()"},
        {"cpu", "expr r1m()"},
        {"type=LINUX86", "expr [type \"eq\" \"LINUX86\"]"},
        {"-", "expr [type \"eq\" \"any\"] "},
        {"type >= linux && model<'PC200'", "expr [type \"ge\" \"linux\"]&&[model \"lt\" \"PC200\"]"},
        {"os=='a b'", "expr [os \"eq\" \"a b\"]"},
        {"os=='[a'", "expr [os \"eq\" {[a}]"},
        {"bigmem:os=x$y", "expr bigmem()&&[os \"eq\" {x$y}]"},
        {"ncpus=4:bigmem", "expr ncpus()>=  4.00&&bigmem()"},
        {"", "expr [type \"eq\" \"any\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.select);
        ScopedResVal v;
        std::string req = std::string("select[") + c.select + "]";
        ASSERT_EQ(parseResReq(req.c_str(), v.get(), table.info(), 0x1), 0);
        // The blanks count as well: the text for "-" ends with one that the text for an empty
        // selection lacks.
        EXPECT_STREQ(v->selectStr, c.translated);
        // An empty selection yields the default text, but the option bit stays clear, so the two
        // can be told apart.
        EXPECT_EQ(v->options & 0x1, *c.select ? 0x1 : 0);
    }
}

// Unknown names give -2, also inside defined(), and unusable values such as an undefined host type
// or a negative amount give -3. Errors of form give -1, among them a comma without the 0x80 flag
// and a single "=" inside an expression.
TEST(SelectTranslation, Failures) {
    ResTable table;
    struct Case {
        const char* select;
        int flags;
        int rc;
    } cases[] = {
        {"foo>1", 0x1, -2},
        {"type=LINUX86 && mem>1", 0x1, -1},
        {"type==SOLARIS", 0x1, -3},
        {"5:mem", 0x1, -1},
        {"mem=-1", 0x1, -3},
        {"mem>100,swp>50", 0x1, -1},
        {",mem>1", 0x81, -1},
        {"mem>1,", 0x81, -1},
        {"status=='gone'", 0x1, -3},
        {"type==''", 0x1, -3},
        {"defined(foo)", 0x1, -2},
        {"defined ncpus", 0x1, -1},
        {"defined(ncpus", 0x1, -1},
        {"mem>1 # x", 0x1, -1},
        {"-bigmem:-mem", 0x1, -1},
        {"type", 0x1, -1},
        {"os=='a{b'", 0x1, -1},
        {"os=='a\\b'", 0x1, -1},
        {"bigmem:os=a\tb", 0x1, -1},
        {"mem>1,foo>1", 0x81, -2},
        // No power operator, blanks or not: Tcl's would take big numbers.
        {"3**30000000>1", 0x1, -1},
        {"mem * * 2>1", 0x1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.select);
        ScopedResVal v;
        // The select parser reports through its return code alone. The marker shows that it leaves
        // the message untouched, unlike the rusage and order sections.
        setResreqSynErrMsg("%s", "kept");
        std::string req = std::string("select[") + c.select + "]";
        EXPECT_EQ(parseResReq(req.c_str(), v.get(), table.info(), c.flags), c.rc);
        EXPECT_STREQ(getResreqSynErrMsg(), "kept");
        // After a failed translation the selection is empty; after a failed
        // exclusive-or split it is still the default.
        EXPECT_STREQ(v->selectStr, (c.flags & 0x80) ? "expr [type \"eq\" \"any\"]" : "");
    }
}

// The record keeps two forms of the same selection: one text with the alternatives in parentheses
// joined by "||", and an array with one full expression each that ends in a null pointer.
TEST(SelectTranslation, ExclusiveOrAlternatives) {
    ResTable table;
    ScopedResVal v;
    ASSERT_EQ(parseResReq("select[mem>100,swp>50]", v.get(), table.info(), 0x81), 0);
    EXPECT_STREQ(v->selectStr, "expr (mem()>100)||(swp()>50)");
    ASSERT_NE(v->xorExprs, nullptr);
    EXPECT_STREQ(v->xorExprs[0], "expr mem()>100");
    EXPECT_STREQ(v->xorExprs[1], "expr swp()>50");
    EXPECT_EQ(v->xorExprs[2], nullptr);
    EXPECT_EQ(v->options & 0x81, 0x81);

    ScopedResVal single;
    ASSERT_EQ(parseResReq("select[mem>100]", single.get(), table.info(), 0x81), 0);
    // The 0x80 flag merely permits a list. With a single expression there is no array and the
    // option bit stays clear.
    EXPECT_EQ(single->xorExprs, nullptr);
    EXPECT_EQ(single->options & 0x80, 0);
}

// The flags 0x181 admit select, exclusive-or lists and same together, so the refusal comes from
// combining the last two. A blank same section counts as absent and passes.
TEST(SelectTranslation, SameSectionRefusedWithExclusiveOr) {
    ResTable table;
    ScopedResVal v;
    EXPECT_EQ(parseResReq("select[mem>1,swp>1] same[type]", v.get(), table.info(), 0x181), -1);
    EXPECT_STREQ(getResreqSynErrMsg(), "Error in same section");
    ScopedResVal ok;
    EXPECT_EQ(parseResReq("select[mem>1,swp>1] same[ ]", ok.get(), table.info(), 0x181), 0);
}

// With these flags the values of a keyword list are also stored in the record. The static ncpus is
// translated but its slot stays at the unset value, while "it" without a value gets 5, the number
// its translation uses.
TEST(SelectTranslation, KeywordValuesStoredForDynamicIndices) {
    ResTable table;
    ScopedResVal v;
    ASSERT_EQ(parseResReq("select[mem=100:r15s=0.5:ncpus=4:it]", v.get(), table.info(), 0x21), 0);
    EXPECT_EQ(v->values[R_MEM], 100.0f);
    EXPECT_EQ(v->values[R_R15S], 0.5f);
    EXPECT_EQ(v->values[R_NCPUS], 2147483648.0f);
    EXPECT_EQ(v->values[R_IT], 5.0f);
}

TEST(SelectTranslation, OverlongKeywordListIsRefused) {
    ResTable table;
    // The list grows by 7 characters a round from 6 to 601. Each name in it is valid, so the
    // refusal comes from the length, and the selection is left empty.
    std::string list = "bigmem";
    while (list.size() < 600)
        list += ":bigmem";
    ScopedResVal v;
    EXPECT_EQ(parseResReq(("select[" + list + "]").c_str(), v.get(), table.info(), 0x1), -1);
    EXPECT_STREQ(v->selectStr, "");
}

// A blank or a "==" makes the text an expression, 1. A single "=" or a leading "-" makes it a
// keyword list, 2. The text a:b has none of these signs and gives 0.
TEST(SelectTranslation, Classification) {
    EXPECT_EQ(classifySelect("a:b"), 0);
    EXPECT_EQ(classifySelect("a b"), 1);
    EXPECT_EQ(classifySelect("a==b"), 1);
    EXPECT_EQ(classifySelect("a=b"), 2);
    EXPECT_EQ(classifySelect("-a"), 2);
}

TEST(SelectTranslation, NumericOnlyCheck) {
    ResTable table;
    // The lambda returns a string, so it has to use EXPECT: a failing ASSERT would return without
    // a value. The text is copied because the record is gone once the lambda ends.
    auto translated = [&](const char* select) {
        ScopedResVal v;
        EXPECT_EQ(parseResReq((std::string("select[") + select + "]").c_str(), v.get(), table.info(), 0x1), 0);
        return std::string(v->selectStr);
    };
    // This check reads the translated text and the second function the text as written. Both give
    // 1 when the selection uses numeric resources and 0 when it is well formed but does not, such
    // as for a boolean or a text. The second gives -1 for an unknown name and for an empty or null
    // text.
    EXPECT_EQ(checkQSelect4JobDefault(translated("mem>100").c_str(), table.info()), 1);
    EXPECT_EQ(checkQSelect4JobDefault(translated("bigmem").c_str(), table.info()), 0);
    EXPECT_EQ(checkQSelect4JobDefault(translated("type==any").c_str(), table.info()), 0);
    EXPECT_EQ(checkQSelect4JobDefault2("mem>1 && ncpus>2", table.info(), 1), 1);
    EXPECT_EQ(checkQSelect4JobDefault2("defined(x)", table.info(), 1), 0);
    EXPECT_EQ(checkQSelect4JobDefault2("foo>1", table.info(), 1), -1);
    EXPECT_EQ(checkQSelect4JobDefault2("", table.info(), 1), -1);
    EXPECT_EQ(checkQSelect4JobDefault2(nullptr, table.info(), 0), -1);
}

// Quotes are the normal form. Where the value holds a character that Tcl would act on inside
// quotes, such as "[", "$" or a quote, braces are used instead. Braces and backslashes could upset
// the braces themselves, so values with them are refused, as are control characters.
TEST(SelectTranslation, TclWordQuoting) {
    struct Case {
        const char* value;
        bool ok;
        const char* word;
    } cases[] = {
        {"plain", true, "\"plain\""},      {"a b;c", true, "\"a b;c\""}, {"[x]", true, "{[x]}"},
        {"$v", true, "{$v}"},              {"a\"b", true, "{a\"b}"},     {"a{b", false, ""},
        {"a}b", false, ""},                {"a\\b", false, ""},          {"a\nb", false, ""},
        {"\x7f", false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(dok::appendTclWord(out, c.value), c.ok) << c.value;
        // After a refusal the string is still empty, so no half-written word reaches the caller.
        EXPECT_EQ(out, c.word);
    }
}

}  // namespace
