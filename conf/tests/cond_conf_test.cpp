// Conditional configuration files: the blocks a file's directives select,
// syntax errors, raw and joined lines, and the section grammar over them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "conf/cond_conf.h"
#include "conf/section.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using dok::test::LogCapture;
using dok::test::TempDir;
using dok::test::writeFile;

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

class CondConf : public ::testing::Test {
protected:
    // The caller owns the result and releases it with kx_freeconf. It is null when the text has a
    // syntax error. Each call overwrites the same file.
    condConf* parse(const std::string& text) {
        writeFile(path(), text);
        return kx_getconf(path().c_str());
    }
    // The lines selected with the named conditions true.
    Lines read(const std::string& text, const std::set<std::string>& holding, int join = 0) {
        condConf* conf = parse(text);
        EXPECT_NE(conf, nullptr);
        Lines out;
        if (conf == nullptr)
            return out;
        // conds and values run in parallel. Values start at 0, so the conditions that hold must be
        // marked here, before the first line is fetched.
        for (int i = 0; i < conf->numConds; i++)
            conf->values[i] = holding.count(conf->conds[i]) ? 1 : 0;
        int n = 0;
        // n receives the number of the line in the file, counting directives and skipped lines.
        // The text is copied into out before the configuration is freed.
        while (char* line = getNextLineC_conf(conf, &n, join))
            out.emplace_back(n, line);
        kx_freeconf(conf);
        return out;
    }
    std::string path() const { return dir / "conf.file"; }

    TempDir dir;
};

}  // namespace

TEST_F(CondConf, DirectivesSelectBlocks) {
    const std::string chain = "#if a\none\n#elif b\ntwo\n#else\nthree\n#endif\n";
    const std::string nested = "#if a\nouter\n#if b\ninner\n#endif\nafter\n#endif\nend\n";
    const std::string macro = "#define WIN windows # a comment\n#if WIN\nw\n#else\no\n#endif\n";
    struct Case {
        const char* what;
        std::string text;
        std::set<std::string> holding;
        Lines lines;
    };
    const Case cases[] = {
        {"no directives", "a\n  b  \tc\n\n# plain\nlast", {}, {{1, "a"}, {2, "  b   c"}, {4, "# plain"}, {5, "last"}}},
        {"only b", chain, {"b"}, {{4, "two"}}},
        {"a and b", chain, {"a", "b"}, {{2, "one"}}},
        {"neither", chain, {}, {{6, "three"}}},
        {"both levels", nested, {"a", "b"}, {{2, "outer"}, {4, "inner"}, {6, "after"}, {8, "end"}}},
        {"outer only", nested, {"a"}, {{2, "outer"}, {6, "after"}, {8, "end"}}},
        {"inner only", nested, {"b"}, {{8, "end"}}},
        {"macro", macro, {"windows"}, {{3, "w"}}},
        {"macro false", macro, {"WIN"}, {{5, "o"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read(c.text, c.holding), c.lines);
    }
    // Looks at the parsed form itself: the condition is stored under the name the macro stands
    // for, and is false until the caller sets it.
    condConf* conf = parse(macro);
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(conf->numConds, 1);
    EXPECT_STREQ(conf->conds[0], "windows");
    EXPECT_EQ(conf->values[0], 0);
    kx_freeconf(conf);
}

TEST_F(CondConf, SyntaxErrorsGiveNothing) {
    struct Case {
        const char* text;
        std::string message;
    };
    const Case cases[] = {
        {"x\n#else\ny\n", "kx_getconf: %s(2): If-less else."},
        {"#endif\n", "kx_getconf: %s(1): If-less endif."},
        {"#elif b\n", "kx_getconf: %s(1): If-less elif."},
        {"#if\nx\n#endif\n", "kx_getconf: %s(1): Condition name expected after #if."},
        {"#if a # no name\n#elif\n#endif\n", "kx_getconf: %s(2): Condition name expected after #elif."},
        {"#if a\nx\n#if b\ny\n#endif\n", "kx_getconf: %s(5): Missing endif."},
        {"#define\n", "kx_getconf: %s(1): Both macro and condition name expected after #define."},
        {"#define X  # none\n", "kx_getconf: %s(1): Both macro and condition name expected after #define."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh capture for each row, so a message logged for an earlier row cannot satisfy this
        // one.
        LogCapture log;
        EXPECT_EQ(parse(c.text), nullptr);
        std::string m = c.message;
        m.replace(m.find("%s"), 2, path());
        EXPECT_TRUE(log.contains(m)) << log.text();
    }
    LogCapture log;
    EXPECT_EQ(kx_getconf(nullptr), nullptr);
    EXPECT_EQ(kxerrno, KXE_FILE_OPEN);
    EXPECT_TRUE(log.contains("kx_getconf: Null filename."));
    EXPECT_EQ(kx_getconf((dir / "absent").c_str()), nullptr);
    EXPECT_EQ(kxerrno, KXE_FILE_OPEN);
    EXPECT_TRUE(log.contains("kx_getconf: Can't open configuration file <" + (dir / "absent") + ">."));
    // Null is accepted by the line reader, which answers null, and by kx_freeconf, which does
    // nothing visible.
    EXPECT_EQ(getNextLine_conf(nullptr, 1), nullptr);
    kx_freeconf(nullptr);
}

TEST_F(CondConf, JoinedLines) {
    const std::string text =
        "# only a comment\n"
        "a \\\n"
        "b\n"
        "c\\d\n"
        "e \"f # g\" # h\n"
        "x\\ y\n"
        "\n"
        "open \\\n";
    Lines joined = read(text, {}, 1);
    Lines expected = {{3, "a b"}, {4, "c\\d"}, {5, "e \"f"}, {6, "xy"}};
    EXPECT_EQ(joined, expected);
}

TEST_F(CondConf, ALongChainOfEmptyBlocks) {
    std::string text;
    for (int i = 0; i < 100000; i++)
        text += "#if a\n#endif\n";
    text += "last\n";
    EXPECT_EQ(read(text, {}), (Lines{{200001, "last"}}));
}

TEST_F(CondConf, SectionsOverAConditionalFile) {
    writeFile(path(), "junk here\n#if a\nBegin Host\n#else\nBegin Other\n#endif\nx\nEnd Host\nBegin Tail\ny\n");
    condConf* conf = kx_getconf(path().c_str());
    ASSERT_NE(conf, nullptr);
    conf->values[0] = 1;
    LogCapture log;
    // The section functions share this counter and move it on, so it has to be passed unchanged
    // from call to call.
    int lineNum = 0;
    char* rest = getBeginLine_conf(conf, &lineNum);
    ASSERT_NE(rest, nullptr);
    // The answer is what follows the keyword, with its leading blank.
    EXPECT_STREQ(rest, " Host");
    EXPECT_EQ(lineNum, 3);
    EXPECT_TRUE(log.contains("Line 1 file " + path() + " <junk here> is incorrect, expect 'Begin' keyword, ignored."));
    doSkipSection_conf(conf, &lineNum, path().c_str(), "Host");
    EXPECT_EQ(lineNum, 8);
    rest = getBeginLine_conf(conf, &lineNum);
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, " Tail");
    doSkipSection_conf(conf, &lineNum, path().c_str(), "Tail");
    EXPECT_TRUE(log.contains("doSkipSection_conf: " + path() + "(10): Premature EOF in section Tail"));
    EXPECT_EQ(getBeginLine_conf(conf, &lineNum), nullptr);
    EXPECT_EQ(getBeginLine_conf(nullptr, &lineNum), nullptr);
    kx_freeconf(conf);
}
