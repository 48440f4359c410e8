// The shared expression scanner: tokens, error texts, allocation tracking and
// the calendar-name check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/expr_scan.h"

namespace {

// Feeds short texts to the shared scanner and compares its token codes, token text, error
// messages, allocation lists and name checks with literal expectations. The scanner works through
// globals: yybuff is the input, token and yytext hold the last token, and yylineno counts lines. A
// test that calls yylex therefore sets yybuff and then calls yyScanReset before the first token.
// The table tests go through scan(), which drains a text into Tok values that gtest can compare
// and print, while the others call the scanner and allocation functions directly.
struct Tok {
    int code;
    std::string text;  // token buffer for numbers, names and quoted strings
    bool operator==(const Tok& o) const { return code == o.code && text == o.text; }
};

std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << "{" << t.code << ",'" << t.text << "'}";
}

// Code 0 ends the loop and is not stored, so a text without tokens gives an empty vector. The
// token text is copied at each step because token is one global buffer that later tokens
// overwrite.
std::vector<Tok> scan(const char* text) {
    yybuff = text;
    dok::yyScanReset();
    std::vector<Tok> out;
    for (int code; (code = yylex()) != 0;) {
        // Only tokens scanned from a number, a name or a quoted string carry
        // text; "&" and "%" share those codes but leave the buffer alone.
        char c = yytext[0];
        // For "&" the code equals TOK_NAME, yet token may still hold an earlier name, so the first
        // character of yytext decides and "" is stored. A real quoted string begins with its
        // quote, so the test for '%' never drops one.
        bool carries = (code == TOK_INTEGER || code == TOK_DECIMAL || code == TOK_NAME || code == TOK_QSTRING) &&
                       c != '&' && c != '%';
        out.push_back({code, carries ? token : ""});
    }
    return out;
}

// The codes are written as plain numbers, so renumbering a keyword fails here. Keywords carry no
// text, hence the "" in the wanted token. A keyword has to match as a whole: "sep" and "september"
// give 19, but "sept" between them is a name.
TEST(ExprScan, KeywordsInEitherCaseAndForm) {
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"mon", 4},     {"MONDAY", 4},  {"Tue", 5},      {"tuesday", 5},  {"wed", 6},    {"Wednesday", 6},
        {"thu", 7},     {"thursday", 7}, {"fri", 8},     {"friday", 8},   {"sat", 9},    {"saturday", 9},
        {"sun", 10},    {"Sunday", 10}, {"jan", 11},     {"January", 11}, {"feb", 12},   {"february", 12},
        {"mar", 13},    {"march", 13},  {"apr", 14},     {"april", 14},   {"MAY", 15},   {"jun", 16},
        {"june", 16},   {"jul", 17},    {"july", 17},    {"aug", 18},     {"august", 18}, {"sep", 19},
        {"september", 19}, {"oct", 20}, {"october", 20}, {"nov", 21},     {"november", 21}, {"dec", 22},
        {"december", 22}, {"yy", 23},   {"FY", 24},      {"week", 25},    {"month", 26}, {"quarter", 27},
        {"day", 28},    {"h", 35},      {"M", 36},       {"range", 39},   {"dates", 40}, {"zzzz", 41},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scan(c.text), (std::vector<Tok>{{c.code, ""}})) << c.text;

    // Near-keywords are names, kept as written.
    for (const char* name : {"Mondays", "mo", "days", "zzzzz", "a_1", "hh", "sept"})
        EXPECT_EQ(scan(name), (std::vector<Tok>{{TOK_NAME, name}})) << name;
}

// A character with no token of its own comes back as its character code, and some of these equal
// token codes: '!' is 33 like "==", '"' is 34 like "..", '(' is 40 like the keyword "dates". Code
// that reads tokens cannot tell such pairs apart by the code alone. Quoted strings keep their
// quotes in the text, and a '-' is a token by itself, so "10-5" gives three tokens.
TEST(ExprScan, NumbersOperatorsAndCollidingCodes) {
    struct Case {
        const char* text;
        std::vector<Tok> want;
    } cases[] = {
        {"10.5", {{2, "10.5"}}},
        {"10.", {{2, "10."}}},
        {"10-5", {{1, "10"}, {'-', ""}, {1, "5"}}},
        {"007", {{1, "007"}}},
        {"&&", {{30, ""}}},
        {"&", {{38, ""}}},  // a single "&" has the code of a name
        {"||", {{29, ""}}},
        {"|", {{'|', ""}}},
        {"<= >= ==", {{31, ""}, {32, ""}, {33, ""}}},
        {"!", {{33, ""}}},
        {"..", {{34, ""}}},
        {"\"", {{34, ""}}},  // a quote that is not closed on its line
        {"'a b'", {{37, "'a b'"}}},
        {"\"x\"", {{37, "\"x\""}}},
        {"%", {{37, ""}}},
        {"'a\nb'", {{'\'', ""}, {38, "a"}, {38, "b"}, {'\'', ""}}},
        {"()", {{40, ""}, {41, ""}}},
        {"# a /* note */ b", {{38, "a"}, {38, "b"}}},
        {"/* x */ 1\n/* y */", {{1, "1"}}},
        {"/* x */ 1 /* y */", {}},  // a comment reaches the last "*/" of its line
        {"/*/", {{'/', ""}, {'*', ""}, {'/', ""}}},
        {"a\t\n b", {{38, "a"}, {38, "b"}}},
        {"2015/12/24", {{1, "2015"}, {'/', ""}, {1, "12"}, {'/', ""}, {1, "24"}}},
        {"x@y", {{38, "x"}, {'@', ""}, {38, "y"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scan(c.text), c.want) << c.text;
}

// The name is meant to be longer than both buffers, which are cut at different lengths; token
// keeps one byte for the terminating null. The end token that follows shows that the rest of the
// name was consumed and not returned as a second name.
TEST(ExprScan, LongTokensAreCutNotOverrun) {
    std::string name(5000, 'a');
    yybuff = name.c_str();
    dok::yyScanReset();
    EXPECT_EQ(yylex(), TOK_NAME);
    EXPECT_EQ(strlen(token), static_cast<size_t>(YYTOKEN_SIZE - 1));
    EXPECT_EQ(strlen(yytext), static_cast<size_t>(YYTEXT_MAX));
    EXPECT_EQ(yylex(), TOK_END);
}

TEST(ExprScan, PushBackComesFirstAndLinesAreCounted) {
    yybuff = "b\nc";
    dok::yyScanReset();
    yyunput('a');
    EXPECT_EQ(yylex(), TOK_NAME);
    EXPECT_STREQ(token, "ab");
    EXPECT_EQ(yylex(), TOK_NAME);
    EXPECT_EQ(yylineno, 2);
    EXPECT_EQ(yyinput(), 0);
}

TEST(ExprScan, ErrorTextSaysWhere) {
    yybuff = "abc def ghi jkl";
    dok::yyScanReset();
    ASSERT_EQ(yylex(), TOK_NAME);
    // The counter is raised before it is printed, so 0 gives "[error 1]", and the 1 set further
    // down gives "[error 2]". Only "abc" has been scanned, but the message also shows text that
    // follows it and stops before "jkl".
    calnerrs = 0;
    calerrno = 0;
    calerror("syntax error");
    EXPECT_STREQ(yyerr, "[error 1]  line 1  near \"abc def ghi\":  syntax error");
    EXPECT_EQ(calerrno, 5);

    // At the end of the text there is no token to show.
    yybuff = "";
    dok::yyScanReset();
    ASSERT_EQ(yylex(), 0);
    idxnerrs = 1;
    idxerrno = 0;
    idxerror("boundary error");
    EXPECT_STREQ(yyerr, "[error 2]  line 0:  boundary error");
    EXPECT_EQ(idxerrno, 0);
    EXPECT_EQ(yylineno, 1);
}

TEST(ExprScan, AllocationListsFollowTheParse) {
    yyAllocEnt* list = nullptr;
    void* a = yyalloc(&list, 16);
    void* b = yyalloc(&list, 32);
    ASSERT_TRUE(a && b);
    // Byte 31 is the last of the 32 requested, so this checks that the block comes cleared to its
    // end.
    EXPECT_EQ(static_cast<char*>(b)[31], 0);
    // Freed and taken off the list before the parse ends, so yparseSucc has only b left to let go.
    // It empties the list without freeing the block.
    yyfree(&list, a);
    yparseSucc(&list);
    EXPECT_EQ(list, nullptr);
    free(b);  // b now belongs to us

    yyalloc(&list, 8);
    yyalloc(&list, 8);
    yparseFail(&list);  // frees both; the sanitizer would report a leak otherwise
    EXPECT_EQ(list, nullptr);

    // An error report frees what its language's parse had allocated.
    yyalloc(&timAllocHead, 64);
    yybuff = "";
    dok::yyScanReset();
    yylex();
    timerror("syntax error");
    EXPECT_EQ(timAllocHead, nullptr);
}

TEST(ExprScan, CheckNameSpec) {
    struct Case {
        const char* name;
        int valid;
        const char* msg;
    } cases[] = {
        {"holidays", 1, ""},
        {"holidays@alice", 1, ""},
        {"h_2", 1, ""},
        {"2cal", 0, "Name cannot start with digits: \"2cal\""},
        {"1.5", 0, "Name cannot start with digits: \"1.5\""},
        {"sun", 0, "Name cannot be name of week: \"sun\""},
        {"Jan", 0, "Name cannot be name of month: \"Jan\""},
        {"week", 0, "Name cannot be reserved word: \"week\""},
        {"range", 0, "Name cannot be reserved word: \"range\""},
        {"(x", 0, "Name cannot be reserved word: \"(x\""},
        {"cal@", 0, "User name is wrong: \"cal\""},
        {"cal@5", 0, "User name is wrong: \"5\""},
        {"cal@a@b", 0, "Name is invalid: \"cal@a@b\""},
        {"cal x", 0, "Name is invalid: \"cal x\""},
        {"cal-x", 0, "Name is invalid: \"cal-x\""},
        {"", 0, "Name is invalid: \"\""},
        {"@x", 0, "Name is invalid: \"@x\""},
    };
    for (const Case& c : cases) {
        // Starts as null so that the check below proves a message is set for valid names too;
        // theirs is the empty string. The "(x" row is refused as a reserved word, and '(' has the
        // same code, 40, as the keyword "dates".
        char* msg = nullptr;
        EXPECT_EQ(checkNameSpec(c.name, &msg), c.valid) << c.name;
        ASSERT_NE(msg, nullptr);
        EXPECT_STREQ(msg, c.msg) << c.name;
        EXPECT_EQ(yylineno, 1);
    }
}

}  // namespace
