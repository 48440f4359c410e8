// Number checks and conversions, bounded copies, tokens and name patterns.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/str_util.h"

namespace {

TEST(NumberChecks, IntegerAndFloatTexts) {
    // The whole text must be used up: leading blanks pass but a trailing one does not. A whole
    // number too big for an int, such as 2147483648, is still a number, so the two columns differ
    // there.
    struct Case {
        const char* text;
        int isint;
        int isanumber;
    } cases[] = {
        {"2147483647", 1, 1},
        {"2147483648", 0, 1},
        {"-2147483646", 1, 1},
        {"-2147483647", 0, 1},  // the two lowest 32-bit values are refused
        {"-2147483648", 0, 1},
        {"  42", 1, 1},         // strtol/strtod skip leading white space
        {"42 ", 0, 0},
        {"12a", 0, 0},
        {"", 0, 0},
        {"1.5", 0, 1},
        {"1.5 ", 0, 0},
        {"1e39", 0, 0},          // beyond the float range
        {"3.4028234663852886e38", 0, 1},
        {"-3.4028234663852886e38", 0, 0},  // the lower end itself is refused
        {"nan", 0, 0},
        {"99999999999999999999", 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isint_(c.text), c.isint) << c.text;
        EXPECT_EQ(isanumber_(c.text), c.isanumber) << c.text;
    }
    // Null is checked outside the table, because the table's failure message streams the text.
    EXPECT_EQ(isint_(nullptr), 0);
    EXPECT_EQ(isanumber_(nullptr), 0);
}

TEST(NumberChecks, StaleRangeErrorDoesNotRejectAndOtherErrnoIsKept) {
    // strtol sets errno on a range error but never clears it. A check that trusted an old ERANGE
    // would refuse "7".
    errno = ERANGE;
    EXPECT_EQ(isint_("7"), 1);
    errno = ENOENT;
    EXPECT_EQ(isint_("7"), 1);
    // A successful check must hand the caller's errno back as it was.
    EXPECT_EQ(errno, ENOENT);
}

TEST(NumberChecks, DigitAndLongTexts) {
    // digits looks at characters alone, so a value one above the 64-bit maximum passes there but
    // fails longint. floatstr allows digits with at most one point, which lets "." and the empty
    // text through. None of the three accepts a sign.
    struct Case {
        const char* text;
        int digits, longint, floatstr;
    } cases[] = {
        {"0123", 1, 1, 1},
        {"9223372036854775807", 1, 1, 1},
        {"9223372036854775808", 1, 0, 1},
        {"-1", 0, 0, 0},
        {"1.5", 0, 0, 1},
        {"1.5.2", 0, 0, 0},
        {".", 0, 0, 1},
        {"", 0, 0, 1},
        {"+1", 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isdigitstr_(c.text), c.digits) << c.text;
        EXPECT_EQ(islongint_(c.text), c.longint) << c.text;
        EXPECT_EQ(isfloatstr_(c.text), c.floatstr) << c.text;
    }
    EXPECT_EQ(isdigitstr_(nullptr), 0);
    EXPECT_EQ(islongint_(nullptr), 0);
    EXPECT_EQ(isfloatstr_(nullptr), 0);
}

TEST(NumberConversions, Atoi64) {
    // Unlike the checks above, this conversion ignores what follows the digits: "-12xyz" gives
    // -12. Rejected input gives 0, so a caller cannot tell it from a real zero. The lowest
    // accepted value is two above INT64_MIN.
    struct Case {
        const char* text;
        int64_t want;
    } cases[] = {
        {"  -12xyz", -12},
        {"+7", 7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", 0},  // range error
        {"-9223372036854775806", -9223372036854775806LL},
        {"-9223372036854775807", 0},
        {"", 0},
        {"abc", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(atoi64_(c.text), c.want) << c.text;
    EXPECT_EQ(atoi64_(nullptr), 0);
}

TEST(NumberConversions, BoundsAreExclusiveAndRejectionsGiveMarkers) {
    // The upper bound comes before the lower one, as in the calls. A value must lie strictly
    // between them: 10 is refused under an upper bound of 10 and accepted under 11. INT_MAX marks
    // a refusal, and here trailing characters such as the x in "5x" do lead to one.
    struct Case {
        const char* text;
        int upper, lower, want;
    } cases[] = {
        {"10", 10, 0, 2147483647},
        {"10", 11, 0, 10},
        {"0", 11, 0, 2147483647},
        {"1", 11, 0, 1},
        {"-5", 0, -10, -5},
        {"5x", 100, 0, 2147483647},
        {nullptr, 100, 0, 2147483647},
    };
    for (const Case& c : cases)
        EXPECT_EQ(my_atoi(c.text, c.upper, c.lower), c.want) << (c.text ? c.text : "null");

    // The float marker is 2147483648, as INT_MAX itself has no exact float form and rounds up to
    // that value.
    EXPECT_FLOAT_EQ(my_atof("2.5", 3.0f, 0.0f), 2.5f);
    EXPECT_FLOAT_EQ(my_atof("3", 3.0f, 0.0f), 2147483648.0f);
    EXPECT_FLOAT_EQ(my_atof("0", 3.0f, 0.0f), 2147483648.0f);
    EXPECT_FLOAT_EQ(my_atof("1e39", 1e38f, 0.0f), 2147483648.0f);
    EXPECT_FLOAT_EQ(my_atof("x", 3.0f, 0.0f), 2147483648.0f);
}

// Guard bytes around a destination show any write past its size.
struct Guarded {
    // Guard bytes on each side. For a buffer of 5, mem has 21 bytes: 0 to 7 are guard, 8 to 12 the
    // buffer and 13 to 20 guard.
    static constexpr int kGuard = 8;
    std::vector<char> mem;
    int size;
    // init must fit into n bytes together with its zero, since the copy checks nothing. The bytes
    // after it stay '#', so a missing terminator is not hidden by zeros.
    explicit Guarded(int n, const char* init = "") : mem(static_cast<size_t>(n + 2 * kGuard), '#'), size(n) {
        memcpy(buf(), init, strlen(init) + 1);
    }
    char* buf() { return mem.data() + kGuard; }
    bool guardsIntact() const {
        // One pass covers both sides: i counts up from the front and size - 1 - i down from the
        // back.
        for (int i = 0; i < kGuard; i++)
            if (mem[static_cast<size_t>(i)] != '#' || mem[mem.size() - 1 - static_cast<size_t>(i)] != '#')
                return false;
        return true;
    }
};

TEST(BoundedCopies, KxStrcatKeepsWithinTheBuffer) {
    // size is the whole buffer with its terminator, so 10 leaves room for 9 characters. "12345"
    // and "abcde" would need 11 bytes: four letters are added and -1 reports the cut. Adding
    // nothing to a full buffer is no error.
    struct Case {
        int size;
        const char* start;
        const char* add;
        int rc;
        const char* want;
    } cases[] = {
        {10, "12345", "abcd", 0, "12345abcd"},
        {10, "12345", "abcde", -1, "12345abcd"},
        {10, "123456789", "", 0, "123456789"},
        {10, "123456789", "x", -1, "123456789"},
        {10, "", "abcdefghijklmnop", -1, "abcdefghi"},
        {1, "", "a", -1, ""},
    };
    for (const Case& c : cases) {
        // A new buffer for each case, so that an overrun in one cannot show up in the next.
        Guarded g(c.size, c.start);
        EXPECT_EQ(kx_strcat(g.buf(), c.size, c.add), c.rc) << c.start << "+" << c.add;
        EXPECT_STREQ(g.buf(), c.want);
        EXPECT_TRUE(g.guardsIntact()) << c.start << "+" << c.add;
    }
    char b[4] = "ab";
    // A null source is an error and leaves the text as it was.
    EXPECT_EQ(kx_strcat(b, sizeof b, nullptr), -1);
    EXPECT_STREQ(b, "ab");
}

TEST(BoundedCopies, KxStrcatOnAnUnterminatedBufferReadsNothingBeyondIt) {
    Guarded g(6);
    memcpy(g.buf(), "abcdef", 6);  // no terminating zero inside the buffer
    // With no zero in its six bytes the buffer counts as full. The last byte is replaced by the
    // terminator, which costs the 'f', and the call fails.
    EXPECT_EQ(kx_strcat(g.buf(), 6, "x"), -1);
    EXPECT_STREQ(g.buf(), "abcde");
    EXPECT_TRUE(g.guardsIntact());
}

TEST(BoundedCopies, CopiesAndFormatsNeverPassTheSize) {
    {
        Guarded g(5);
        // "abcd" and its zero fill the five bytes exactly.
        EXPECT_EQ(sstrncpy(g.buf(), "abcd", 5), 0);
        EXPECT_STREQ(g.buf(), "abcd");
        // One character too many empties the destination instead of cutting the text, so a caller
        // who ignores the result does not go on with half a name.
        EXPECT_EQ(sstrncpy(g.buf(), "abcde", 5), -1);
        EXPECT_STREQ(g.buf(), "");
        EXPECT_EQ(sstrncpy(g.buf(), nullptr, 5), -1);
        // With size 0 there is no room even for a terminator.
        EXPECT_EQ(sstrncpy(g.buf(), "a", 0), -1);
        EXPECT_TRUE(g.guardsIntact());
    }
    {
        Guarded g(5);
        // Here the text is cut to fit, and the return value is the destination, so a cut is not
        // reported.
        EXPECT_EQ(mystrncpy(g.buf(), "abcdefgh", 5), g.buf());
        EXPECT_STREQ(g.buf(), "abcd");
        mystrncpy(g.buf(), "ab", 5);
        EXPECT_STREQ(g.buf(), "ab");
        EXPECT_TRUE(g.guardsIntact());
    }
    {
        Guarded g(6);
        EXPECT_EQ(ssnprintf(g.buf(), 6, "%d-%s", 12, "ab"), 0);
        EXPECT_STREQ(g.buf(), "12-ab");
        // "123-ab" needs seven bytes. As with sstrncpy, text that does not fit leaves an empty
        // string.
        EXPECT_EQ(ssnprintf(g.buf(), 6, "%d-%s", 123, "ab"), -1);
        EXPECT_STREQ(g.buf(), "");
        EXPECT_EQ(ssnprintf(nullptr, 6, "x"), -1);
        EXPECT_EQ(ssnprintf(g.buf(), 0, "x"), -1);
        EXPECT_TRUE(g.guardsIntact());
    }
    {
        Guarded g(8, "ab");
        EXPECT_EQ(snprintfcat(g.buf(), 8, "%s", "cd"), 0);
        EXPECT_STREQ(g.buf(), "abcd");
        // "abcdefgh" would need nine bytes, so three of the four letters go in. Unlike ssnprintf,
        // this keeps what fits.
        EXPECT_EQ(snprintfcat(g.buf(), 8, "%s", "efgh"), -1);  // cut
        EXPECT_STREQ(g.buf(), "abcdefg");
        EXPECT_EQ(snprintfcat(g.buf(), 8, "%s", "x"), -1);     // full
        EXPECT_TRUE(g.guardsIntact());
        memset(g.buf(), 'z', 8);                                 // no zero inside
        // Without a zero there is no end to append at, and looking for one must stop at the given
        // size.
        EXPECT_EQ(snprintfcat(g.buf(), 8, "%s", "x"), -1);
        EXPECT_TRUE(g.guardsIntact());
    }
    const char noZero[3] = {'a', 'b', 'c'};
    // The size limits the search: no zero within three bytes gives -1. Below, "abc" needs a size
    // of 4 to count its terminator in.
    EXPECT_EQ(sstrnlen(noZero, 3), -1);
    EXPECT_EQ(sstrnlen("abc", 4), 3);
    EXPECT_EQ(sstrnlen(nullptr, 4), -1);
}

TEST(HeapTexts, AppendTrimAndRepeats) {
    char* s = kx_appendstring(nullptr, "ab");
    ASSERT_STREQ(s, "ab");
    // The result has to replace s, because growing the text may move it and leave the old pointer
    // invalid.
    s = kx_appendstring(s, "cd");
    EXPECT_STREQ(s, "abcd");
    // Appending null hands back the same pointer, so there is still just one block to free.
    EXPECT_EQ(kx_appendstring(s, nullptr), s);
    free(s);

    // Delimiters are removed wherever they stand, not only at the ends. If nothing is left the
    // result is null, not an empty text.
    struct Case {
        const char* text;
        const char* delims;
        const char* want;  // null: no result
    } cases[] = {
        {"a-b-c", "-", "abc"},
        {"--a,,b", "-,", "ab"},
        {"---", "-", nullptr},
        {"", "-", nullptr},
        {"abc", "", "abc"},
    };
    for (const Case& c : cases) {
        char* t = trimCharInStr(c.text, c.delims);
        if (c.want == nullptr)
            EXPECT_EQ(t, nullptr) << c.text;
        else
            EXPECT_STREQ(t, c.want) << c.text;
        // free accepts null, so the cases without a result need no branch.
        free(t);
    }

    const char* names[] = {"a", "b", nullptr, "c"};
    char** n = const_cast<char**>(names);
    // The last argument is the number of entries to look at: "b" stands at index 1, so it is found
    // with 4 and not with 1.
    EXPECT_EQ(repeatedName("b", n, 4), 1);
    EXPECT_EQ(repeatedName("c", n, 4), 0);  // the search stops at the null entry
    EXPECT_EQ(repeatedName("b", n, 1), 0);

    // An array and not a literal, as the text is changed in place.
    char lower[] = "MiXeD";
    strToLower_(lower);
    EXPECT_STREQ(lower, "mixed");
    char upper[8];
    upperStr("abC1", upper);
    EXPECT_STREQ(upper, "ABC1");

    // The standard leaves a zero-sized calloc open; this wrapper is expected to give null.
    EXPECT_EQ(safe_calloc(0, 8), nullptr);
    void* p = myrealloc(nullptr, 4);
    EXPECT_NE(p, nullptr);
    free(p);
}

TEST(Tokens, GetNextTokenWalksNameValuePairs) {
    // Each token is copied into got at once, so the result does not depend on how long the
    // returned pointer stays good.
    char text[] = "a=b:c";
    char* cur = text;
    std::vector<std::string> got;
    while (char* t = getNextToken(&cur))
        got.emplace_back(t);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));

    // Neighbouring separators give an empty token between them; they are not merged.
    char twoSeps[] = "a::b";
    cur = twoSeps;
    got.clear();
    while (char* t = getNextToken(&cur))
        got.emplace_back(t);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "", "b"}));

    // 511 characters is the longest token accepted. One of 512 gives null, the same answer as the
    // end of the text.
    std::string longText(512, 'x');
    cur = longText.data();
    EXPECT_EQ(getNextToken(&cur), nullptr);
    longText.resize(511);
    cur = longText.data();
    ASSERT_NE(getNextToken(&cur), nullptr);
    EXPECT_EQ(getNextToken(nullptr), nullptr);
}

TEST(Tokens, GetValPair) {
    // 2147483647 stands for a value that was not given. One side may be missing, and an empty text
    // is accepted with both missing, but a lone comma is an error.
    struct Case {
        const char* text;
        int rc, first, second;
    } cases[] = {
        {"4,8", 0, 4, 8},
        {"4/8", 0, 4, 8},
        {",8", 0, 2147483647, 8},
        {"4", 0, 4, 2147483647},
        {"4,", 0, 4, 2147483647},
        {",", -1, 2147483647, 2147483647},
        {"x,8", -1, 2147483647, 2147483647},
        {"", 0, 2147483647, 2147483647},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        char* cur = text.data();
        // Starting from 0 shows that both outputs are set even when the call fails.
        int a = 0, b = 0;
        EXPECT_EQ(getValPair(&cur, &a, &b), c.rc) << c.text;
        EXPECT_EQ(a, c.first) << c.text;
        EXPECT_EQ(b, c.second) << c.text;
    }
}

TEST(Tokens, ParseString2Tokens) {
    char** v = nullptr;
    int n = 0;
    // A closing quote ends a token even with no blank after it, so four is a token of its own. The
    // 2 asks for spare entries behind the tokens, which are null as checked below.
    ASSERT_EQ(parseString2Tokens("  one 'two and three'four  ", 2, &v, &n), 3);
    EXPECT_EQ(n, 3);
    EXPECT_STREQ(v[0], "one");
    EXPECT_STREQ(v[1], "two and three");
    EXPECT_STREQ(v[2], "four");
    EXPECT_EQ(v[3], nullptr);
    EXPECT_EQ(v[4], nullptr);
    // The caller owns each token and the array as separate blocks; the array goes last because it
    // holds the pointers.
    for (int i = 0; i < n; i++)
        free(v[i]);
    free(v);

    // -2 means a text that yields no valid list, through an open quote or blanks alone; -1 means a
    // null argument.
    EXPECT_EQ(parseString2Tokens("one 'unclosed", 0, &v, &n), -2);
    EXPECT_EQ(parseString2Tokens("   ", 0, &v, &n), -2);
    EXPECT_EQ(parseString2Tokens(nullptr, 0, &v, &n), -1);
    EXPECT_EQ(parseString2Tokens("a", 0, nullptr, &n), -1);
}

TEST(Patterns, NameMatchers) {
    // They differ in what may follow a matched name: matchName allows '[' or '/', matchNameExWrap
    // only '[', and matchNameEx nothing. So "hostA" against "hostA[2]" gives 1, 0, 1. A bracket in
    // the pattern is treated the same way: "h[1-3]" fits "h" for the first and the last.
    struct Case {
        const char* pattern;
        const char* name;
        int name_, ex, wrap;
    } cases[] = {
        {"hostA", "hostA", 1, 1, 1},
        {"hostA", "hostA[2]", 1, 0, 1},
        {"hostA", "hostA/x", 1, 0, 0},
        {"hostA", "hostAB", 0, 0, 0},
        {"hostA", "host", 0, 0, 0},
        {"ho*", "hostA", 1, 1, 1},
        {"x*z", "xyz", 1, 1, 1},
        {"x*z", "xz", 1, 1, 1},
        {"x*z", "xyw", 1, 0, 0},  // matchName: a star accepts the rest,
        {"*", "anything", 1, 1, 1},
        {"a*b*c", "aXbYbZc", 1, 1, 1},
        {"a*b*c", "aXbYbZ", 1, 0, 0},
        {"h[1-3]", "h", 1, 0, 1},
        {"[x]", "a", 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matchName(c.pattern, c.name), c.name_) << c.pattern << " " << c.name;
        EXPECT_EQ(matchNameEx(c.pattern, c.name), c.ex) << c.pattern << " " << c.name;
        EXPECT_EQ(matchNameExWrap(c.pattern, c.name), c.wrap) << c.pattern << " " << c.name;
    }
    EXPECT_EQ(matchNameExWrap(nullptr, "a"), 0);
    // Many stars against a long name finish quickly.
    EXPECT_EQ(matchNameEx("*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a').c_str()), 0);
}

TEST(Environment, PutEnv) {
    EXPECT_EQ(putEnv("DOK_STR_UTIL_TEST", "v"), 0);
    EXPECT_STREQ(getenv("DOK_STR_UTIL_TEST"), "v");
    // A null value sets the variable to an empty text instead of removing it: getenv would return
    // null for a removed one.
    EXPECT_EQ(putEnv("DOK_STR_UTIL_TEST", nullptr), 0);
    EXPECT_STREQ(getenv("DOK_STR_UTIL_TEST"), "");
    EXPECT_EQ(putEnv("", "v"), 0);
    // The environment belongs to the whole process, so the variable is removed for the tests that
    // follow.
    unsetenv("DOK_STR_UTIL_TEST");
}

}  // namespace
