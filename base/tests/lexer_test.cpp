// Tests of the word and value scanners.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/lexer.h"

namespace {

using Scanner = char* (*)(char**);

// Every word a scanner gives for a text, until it returns null.
std::vector<std::string> words(Scanner scan, const std::string& text) {
    // The scanners take a writable char**, so every walk runs over its own copy. The cursor points
    // into that copy and is valid only while it lives.
    std::string copy = text;
    char* cursor = copy.data();
    std::vector<std::string> out;
    // Each word is copied into out before the next call, so the result does not depend on what a
    // later call does with the returned memory.
    while (char* w = scan(&cursor))
        out.emplace_back(w);
    return out;
}

using Words = std::vector<std::string>;

// The rows set the scanners apart by what ends a word. In "ab,cd" the call after "ab" gives null,
// so "cd" is never reached. The no-strip form leaves the blank that ended one word at the head of
// the next: "  a b  " gives "  a", then " b", then the two trailing blanks as a word of their own.
TEST(Words, FixedBufferScannersOverTheirCases) {
    struct Case {
        const char* name;
        Scanner scan;
        std::string text;
        Words want;
    } cases[] = {
        {"plain", getNextWord_, "  a\tb  ", {"a", "b"}},
        {"plain empty", getNextWord_, "", {}},
        {"plain all white", getNextWord_, " \t\r\n\v\f", {}},
        {"comma stops", getNextWord1_, "ab,cd", {"ab"}},
        {"bracket stops", getNextWord1_, "  host[1]", {"host"}},
        {"brackets keep blanks out", getNextWord2_, "h[1, 2]", {"h[1,2]"}},
        {"brackets then word", getNextWord2_, "a[1, 2] b", {"a[1,2]", "b"}},
        {"no strip", getNextWordNoStrip_, "  a b  ", {"  a", " b", "  "}},
    };
    for (auto& c : cases)
        EXPECT_EQ(words(c.scan, c.text), c.want) << c.name;

    // A null text and a null cursor address are separate cases, and both must end in null instead
    // of a read.
    char* null = nullptr;
    EXPECT_EQ(getNextWord_(&null), nullptr);
    EXPECT_EQ(getNextWord_(nullptr), nullptr);
}

TEST(Words, LongWordsComeBackInPiecesAtEachBufferLimit) {
    struct Case {
        Scanner scan;
        size_t limit;
    } cases[] = {{getNextWord_, 4095}, {getNextWord1_, 4607}, {getNextWord2_, 4095}};
    for (auto& c : cases) {
        // With a limit of 4095 the word has 5000 characters and must come back as 4095 and then
        // 905. The cut loses nothing, because the next call resumes inside the word, and "y" shows
        // that the walk then goes on normally.
        std::string word(c.limit + 905, 'x');
        Words got = words(c.scan, word + " y");
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].size(), c.limit);
        EXPECT_EQ(got[1].size(), 905u);
        EXPECT_EQ(got[2], "y");
    }
}

TEST(Words, CallerBufferFormsStopAtTheirSize) {
    std::string text = "abcdef gh";
    char* cursor = text.data();
    // Four bytes hold three characters and the terminator, so "abcdef" comes back as "abc" and
    // "def" before "gh" is reached.
    char buf[4];
    EXPECT_STREQ(getNextWord_r(&cursor, buf, sizeof buf), "abc");
    EXPECT_STREQ(getNextWord_r(&cursor, buf, sizeof buf), "def");
    EXPECT_STREQ(getNextWord_r(&cursor, buf, sizeof buf), "gh");
    EXPECT_EQ(getNextWord_r(&cursor, buf, sizeof buf), nullptr);

    // The text still begins with a word, so the first null comes from the missing buffer and not
    // from the end of the text.
    std::string t2 = "x";
    cursor = t2.data();
    EXPECT_EQ(getNextWord_r(&cursor, nullptr, 8), nullptr);
    EXPECT_EQ(getNextWord_r(&cursor, buf, 0), nullptr);

    std::string t3 = "a[1, 2] b";
    cursor = t3.data();
    char big[16];
    // The blank inside the brackets is dropped while the one after them still ends the word, as in
    // the form without a caller buffer.
    EXPECT_STREQ(getNextWord2_r(&cursor, big, sizeof big), "a[1,2]");
    EXPECT_STREQ(getNextWord2_r(&cursor, big, sizeof big), "b");
}

TEST(Words, DelimiterSets) {
    // A run of delimiters counts as one and leading ones are skipped, so neither ",," nor ";;"
    // gives an empty word.
    std::string text = ",,a,b;;c";
    char* cursor = text.data();
    EXPECT_STREQ(getNextWordSet(&cursor, ",;"), "a");
    EXPECT_STREQ(getNextWordSet(&cursor, ",;"), "b");
    EXPECT_STREQ(getNextWordSet(&cursor, ",;"), "c");
    EXPECT_EQ(getNextWordSet(&cursor, ",;"), nullptr);

    // The heap form has no limit.
    std::string big = ":" + std::string(10000, 'z') + ":q";
    // The 10000 characters exceed both fixed limits tested above, 4095 and 4607, so a cut would
    // show as a shorter first word.
    cursor = big.data();
    char* w = getNextWordSet2(&cursor, ":");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::string(w), std::string(10000, 'z'));
    EXPECT_STREQ(getNextWordSet2(&cursor, ":"), "q");
    EXPECT_EQ(getNextWordSet2(&cursor, ":"), nullptr);
}

TEST(Words, QuotedStrings) {
    struct Case {
        std::string text;
        const char* want;  // null: no word
        // Compared only when want is null; the 0 in the rows that expect a word is not checked.
        int err;           // kxerrno after a null
    } cases[] = {
        {"\"abc' rest", "abc", 0},  // any quote of the set closes
        {"  plain word", "plain", 0},
        {"abc\"def\"", "abc", 0},  // an unquoted word stops at a quote
        {"\"\"", nullptr, 126},
        {"\"   \"", nullptr, 126},
        {"\"open", nullptr, 126},
        {"   ", nullptr, 0},
        {"\"" + std::string(2048, 'q') + "\"", nullptr, 126},  // never cut
    };
    for (auto& c : cases) {
        // Cleared for each case, because a 126 left by the row before would otherwise be mistaken
        // for this row's result.
        kxerrno = 0;
        std::string copy = c.text;
        char* cursor = copy.data();
        // Both quote characters are in the set, which is why the double quote that opens "abc' is
        // closed by the single one.
        char* got = getNextStr_(&cursor, "\"'");
        if (c.want == nullptr) {
            EXPECT_EQ(got, nullptr) << c.text;
            EXPECT_EQ(kxerrno, c.err) << c.text;
        } else {
            ASSERT_NE(got, nullptr) << c.text;
            EXPECT_STREQ(got, c.want) << c.text;
        }
    }
    // Inside quotes a blank is part of the word, and the scan goes on after the closing quote: "a
    // b" comes first, then the bare c.
    std::string text = "\"a b\" c";
    char* cursor = text.data();
    EXPECT_STREQ(getNextStr_(&cursor, "\""), "a b");
    EXPECT_STREQ(getNextStr_(&cursor, "\""), "c");
    EXPECT_EQ(getNextStr_(&cursor, "\""), nullptr);
}

// Every value a group scanner gives, with the error that ended the walk.
struct Walk {
    Words values;
    int err;
};

// Nothing clears kxerrno before the walk, so a scanner has to set it to 0 itself on a normal end.
// A row that expects 0 right after one that gave 68 depends on this.
Walk walk(char* (*scan)(char**, char, char), const std::string& text, char open, char close) {
    std::string copy = text;
    char* cursor = copy.data();
    Walk w{{}, 0};
    while (char* v = scan(&cursor, open, close))
        w.values.emplace_back(v);
    // Read straight after the null that ended the loop, so it belongs to that last call and not to
    // an earlier value.
    w.err = kxerrno;
    return w;
}

// A group loses the blanks at its ends, and each inner run shrinks to one blank. An empty group is
// an empty string, not null, so the walk goes on. Code 68 marks a group that is never closed and
// also one with text directly after its closing character: "(x)y" gives no value at all.
TEST(Values, GroupsInParenthesesAndQuotes) {
    struct Case {
        std::string text;
        char open, close;
        Words want;
        int err;
    } cases[] = {
        {"(x y z) w", '(', ')', {"x y z", "w"}, 0},
        {"( x   y )", '(', ')', {"x y"}, 0},
        {"(x", '(', ')', {}, 68},
        {"a (", '(', ')', {"a"}, 68},
        {"()", '(', ')', {""}, 0},
        {"( )", '(', ')', {""}, 0},
        {"(x)y", '(', ')', {}, 68},
        {"(a b)c", '(', ')', {}, 68},
        {"(a) b", '(', ')', {"a", "b"}, 0},
        {"x", '(', ')', {"x"}, 0},
        {"(a (b) c)", '(', ')', {"a (b", "c)"}, 0},  // groups do not nest
        {"\"a b\" c", '"', '"', {"a b", "c"}, 0},
        {"\"a   b\"", '"', '"', {"a b"}, 0},
        {"\"\"", '"', '"', {""}, 0},
        {"", '(', ')', {}, 0},
    };
    for (auto& c : cases) {
        Walk w = walk(getNextValueQ_, c.text, c.open, c.close);
        EXPECT_EQ(w.values, c.want) << c.text;
        EXPECT_EQ(w.err, c.err) << c.text;
    }
    // A group longer than its first buffer grows.
    std::string word(600, 'w');
    // Two words of 600 and a blank make 1201 characters, which must come back as one value,
    // neither cut nor split.
    Walk w = walk(getNextValueQ_, "(" + word + " " + word + ")", '(', ')');
    ASSERT_EQ(w.values.size(), 1u);
    EXPECT_EQ(w.values[0], word + " " + word);
}

// getNextValueQEx_ matches inner pairs and strips only the outer one, so "((x))" gives "(x)", and
// "(a (b)" ends in 68 because one pair stays open. getNextValueQLong_ keeps the blanks as they
// are. Unlike getNextValueQ_, both accept text directly after the closing character.
TEST(Values, NestedAndWhiteSpaceKeepingGroups) {
    struct Case {
        char* (*scan)(char**, char, char);
        std::string text;
        Words want;
        int err;
    } cases[] = {
        {getNextValueQEx_, "(a (b) c) d", {"a (b) c", "d"}, 0},
        {getNextValueQEx_, "((x)) y", {"(x)", "y"}, 0},
        {getNextValueQEx_, "(a)b c", {"a", "c"}, 0},  // rest of the word dropped
        {getNextValueQEx_, "(a (b)", {}, 68},
        {getNextValueQLong_, "(a   b ) c", {"a   b ", "c"}, 0},
        {getNextValueQLong_, "(a)b c", {"a", "c"}, 0},
        {getNextValueQLong_, "(a  b", {}, 68},
    };
    for (auto& c : cases) {
        Walk w = walk(c.scan, c.text, '(', ')');
        EXPECT_EQ(w.values, c.want) << c.text;
        EXPECT_EQ(w.err, c.err) << c.text;
    }
}

TEST(Values, CharacterGroups) {
    std::string text = "( a b ) c";
    char* cursor = text.data();
    // This form drops all blanks within the group, so "( a b )" becomes "ab" and not "a b".
    EXPECT_STREQ(getNextValueQ2_(&cursor, '(', ')'), "ab");
    EXPECT_EQ(kxerrno, 0);
    // A value without the opening character comes back, flagged.
    EXPECT_STREQ(getNextValueQ2_(&cursor, '(', ')'), "c");
    EXPECT_EQ(kxerrno, 126);
    // The end of the text also gives null, but with kxerrno back at 0; the unclosed group below
    // gives null with 68.
    EXPECT_EQ(getNextValueQ2_(&cursor, '(', ')'), nullptr);
    EXPECT_EQ(kxerrno, 0);

    std::string open = "(a b";
    cursor = open.data();
    EXPECT_EQ(getNextValueQ2_(&cursor, '(', ')'), nullptr);
    EXPECT_EQ(kxerrno, 68);
}

TEST(Text, SetsBracketsAndReverseSearch) {
    EXPECT_EQ(isCharInSet('b', "abc"), 1);
    EXPECT_EQ(isCharInSet('z', "abc"), 0);
    // The terminator of the set string does not count as a member, so a search that runs onto it
    // must still answer 0.
    EXPECT_EQ(isCharInSet('\0', "abc"), 0);
    EXPECT_EQ(setInStr("host:1", ":-"), 1);
    EXPECT_EQ(setInStr("host", ":-"), 0);
    EXPECT_EQ(setInStr(nullptr, ":"), 0);

    EXPECT_STREQ(stripBlanksBetweenBrackets("h[1, 2] x y [ a ]"), "h[1,2] x y [a]");
    EXPECT_STREQ(stripBlanksBetweenBrackets("a b"), "a b");
    EXPECT_EQ(stripBlanksBetweenBrackets(nullptr), nullptr);

    const char* aaa = "aaa";
    // The two matches in "aaa" overlap, at offsets 0 and 1, and the later one is wanted. The
    // pointers are compared, so the result must point into the text itself.
    EXPECT_EQ(reverse_strstr(aaa, "aa"), aaa + 1);
    EXPECT_EQ(reverse_strstr(aaa, "b"), nullptr);
    EXPECT_EQ(reverse_strstr("ab", "abc"), nullptr);
}

TEST(Text, DoubledQuoteStringsRoundTrip) {
    char buf[64];
    // The return value is the offset just past the closing quote. In x "a""b" y the string opens
    // at 2 and closes at 7, which gives 8.
    EXPECT_EQ(stripQStr("x \"a\"\"b\" y", buf), 8);
    EXPECT_STREQ(buf, "a\"b");
    EXPECT_EQ(stripQStr("no quote", buf), -1);
    EXPECT_EQ(stripQStr("\"never closed", buf), -1);
    // The two quotes at the end are read as one doubled quote, so the string is still open when
    // the text ends.
    EXPECT_EQ(stripQStr("\"ends \"\"", buf), -1);

    for (const char* text : {"", "plain", "say \"hi\"", "\"\"\""}) {
        FILE* fp = tmpfile();
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(addQStr(fp, text), 0);
        rewind(fp);
        // The zero fill, with a read of one byte less than the array, keeps the text terminated.
        char written[128] = {};
        size_t n = fread(written, 1, sizeof written - 1, fp);
        fclose(fp);
        // With n at 0 the unsigned n - 1 below would wrap, so the test stops here first.
        ASSERT_GT(n, 0u);
        EXPECT_EQ(written[0], ' ');
        char back[128];
        // addQStr puts one blank in front, so the scan starts at offset 1 and must use up exactly
        // the other n - 1 characters.
        EXPECT_EQ(stripQStr(written + 1, back), static_cast<int>(n - 1)) << text;
        EXPECT_STREQ(back, text);
    }
}

TEST(Text, FreeingTheBuffersLeavesTheScannersUsable) {
    std::string text = "(a b)";
    char* cursor = text.data();
    // This call puts the scanner's buffers to use first, so that free4words runs after real use
    // and the last scan has to work without what was freed.
    ASSERT_NE(getNextValueQ_(&cursor, '(', ')'), nullptr);
    EXPECT_EQ(free4words(), 0);
    text = "(c d)";
    // Assigning to text may move its storage, so the cursor is taken again.
    cursor = text.data();
    EXPECT_STREQ(getNextValueQ_(&cursor, '(', ')'), "c d");
}

}  // namespace
