// The syntax-message store, token trimming, the evaluation debug line and the
// requirement printer.
#include <gtest/gtest.h>

#include <string>

#include "resreq/parse_res_req.h"
#include "resreq/syntax_msg.h"
#include "resreq/tests/resreq_fixture.h"
#include "tests/support/log_capture.h"

using namespace dok::test;

namespace {

TEST(SyntaxMessages, StoreKeeps2047Characters) {
    std::string big(3000, 'x');
    setResreqSynErrMsg("%s", big.c_str());
    // A longer message is cut, and its first 2047 characters are kept.
    EXPECT_EQ(std::string(getResreqSynErrMsg()), big.substr(0, 2047));
    // The % inside the argument comes out unchanged, so the stored text is not formatted a second
    // time.
    setResreqSynErrMsg("Error near \"%s\" : %s", "a%b", "c");
    EXPECT_STREQ(getResreqSynErrMsg(), "Error near \"a%b\" : c");
}

// trimSpaces() works in place: it writes zeros over the blanks at both ends and moves the cursor
// to the first other character. Here that is text + 2, the zero at text[5] ends the token, and the
// blank inside it stays.
TEST(SyntaxMessages, TrimSpaces) {
    char text[] = "  a b  ";
    char* cursor = text;
    ASSERT_EQ(trimSpaces(&cursor), 0);
    EXPECT_STREQ(cursor, "a b");
    EXPECT_EQ(cursor, text + 2);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[5], '\0');

    char blanks[] = " \t\n ";
    char* c2 = blanks;
    // With nothing but blanks there is no token: the cursor stays where it was, yet the four
    // blanks are overwritten all the same.
    EXPECT_EQ(trimSpaces(&c2), -1);
    EXPECT_EQ(c2, blanks);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(blanks[i], '\0') << i;

    char empty[] = "";
    char* c3 = empty;
    EXPECT_EQ(trimSpaces(&c3), -1);
    char* none = nullptr;
    EXPECT_EQ(trimSpaces(&none), -1);
    EXPECT_EQ(trimSpaces(nullptr), -1);
}

TEST(SyntaxMessages, EvaluationLog) {
    LogCapture log(LC_TRACE);
    logEvaluationResult(2, "f", "h", "r");
    logEvaluationResult(1, "f", "hostA", "expr 1");
    logEvaluationResult(0, "f", nullptr, nullptr);
    std::string text = log.text();
    // The first "f: " in the log belongs to the TRUE line, so the earlier call with result 2 wrote
    // nothing.
    EXPECT_EQ(text.find("f: "), text.find("f: the result is TRUE on hostA when evaluating res_req: <expr 1>"));
    EXPECT_NE(text.find("f: the result is FALSE on unknown host when evaluting res_req: <NULL>"), std::string::npos);

    // Under this mask a TRUE verdict is left out, while a failed evaluation is still reported.
    LogCapture quiet(0);
    logEvaluationResult(1, "g", "h", "r");
    logEvaluationResult(-1, "g", "h", "r");
    EXPECT_EQ(quiet.text().find("TRUE"), std::string::npos);
    EXPECT_NE(quiet.text().find("g: h fails when evaluating res_req: <r>"), std::string::npos);
    // Sets the mask bits from 0 up to LOG_DEBUG1. With these the failure line for "other" is left
    // out too.
    kx_setlogmask((1 << (LOG_DEBUG1 + 1)) - 1);
    logEvaluationResult(-1, "g", "other", "r");
    EXPECT_EQ(quiet.text().find("other"), std::string::npos);
}

TEST(RequirementPrinter, ChosenParts) {
    ResTable table;
    ScopedResVal v;
    ASSERT_EQ(parseResReq("order[r1m:-mem] same[type] span[hosts=2]", v.get(), table.info(), 0x8147), 0);
    // The slot counts are set by hand, since the parsed text gives none.
    v->minslots = 1;
    v->maxslots = 4;
    {
        LogCapture log(0);
        printResVal(LOG_DEBUG, v.get(), table.info(), 0);
        printResVal(LOG_DEBUG, v.get(), table.info(), 0x20);
        // A null requirement must be accepted, even with parts asked for.
        printResVal(LOG_DEBUG, nullptr, table.info(), 0x7f);
        std::string text = log.text();
        EXPECT_NE(text.find("printResVal: minslots <1> maxslots <4>"), std::string::npos);
        EXPECT_EQ(text.find("selectStr"), std::string::npos);
        EXPECT_EQ(text.find("cu typeStr"), std::string::npos);
    }
    LogCapture log(0);
    printResVal(LOG_DEBUG, v.get(), table.info(), 0x1f);
    std::string text = log.text();
    // The requirement has no select section, so the default selection is printed.
    EXPECT_NE(text.find("printResVal: selectStr <expr [type \"eq\" \"any\"]>"), std::string::npos);
    EXPECT_NE(text.find("printResVal: same[type:]"), std::string::npos);
    // Keys are printed counting from 1, which lets even index 0 carry a minus sign: r1m at index 1
    // becomes 2, and -mem at index 10 becomes -11.
    EXPECT_NE(text.find("printResVal: order[2:-11:]"), std::string::npos);
    // The span section gives no ptile, which shows as the largest int.
    EXPECT_NE(text.find("printResVal: span numHosts <2> pTile <2147483647>"), std::string::npos);
    EXPECT_NE(text.find("printResValRusage: rusage 0:"), std::string::npos);
    EXPECT_NE(text.find("printResValRusage: r1m=1.000000"), std::string::npos);
}

}  // namespace
