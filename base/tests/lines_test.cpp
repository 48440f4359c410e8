// Tests of logical lines, section-line continuation and "#include" lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/lines.h"
#include "tests/support/log_capture.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using dok::test::LogCapture;
using dok::test::TempDir;
using dok::test::writeFile;
using Lines = std::vector<std::string>;

// The rewind is needed because the write leaves the position at the end. The caller closes the
// file, which also removes it.
FILE* fileWith(const std::string& text) {
    FILE* fp = tmpfile();
    fwrite(text.data(), 1, text.size(), fp);
    rewind(fp);
    return fp;
}

// Every line of a text read by getNextLineD_, and the final line counter.
std::pair<Lines, int> readAll(const std::string& text, int flag) {
    FILE* fp = fileWith(text);
    int n = 0;
    Lines out;
    // Each line is copied before the next call, since the reader keeps returning a plain pointer
    // whose text may not last.
    while (char* l = getNextLineD_(fp, &n, flag))
        out.emplace_back(l);
    fclose(fp);
    return {out, n};
}

// A joined line keeps a blank for the newline it swallowed: "a \", newline, "   b" gives one
// blank, one for the newline and three more, five in all. A backslash before other text stays and
// takes the special meaning from a following # or quote. With flag 0 neither # nor a backslash is
// special, so the same kind of text comes back as two lines.
TEST(LogicalLines, CommentsQuotesBackslashesAndWhiteSpace) {
    struct Case {
        const char* name;
        std::string text;
        int flag;
        Lines want;
        // Counts physical lines, so a continued line adds 2. A last line without a newline counts
        // if it gives text ("Begin", newline, "End Host" is 2), but a last line holding only a
        // comment does not.
        int count;
    } cases[] = {
        {"hash in quotes", "A \"x#y\" # z\n", 1, {"A \"x#y\""}, 1},
        {"hash outside quotes", "A x#y\n", 1, {"A x"}, 1},
        {"continuation", "a \\\n   b\n", 1, {"a     b"}, 2},
        {"backslash kept before a letter", "a\\b\n", 1, {"a\\b"}, 1},
        {"backslash before white space dropped", "a\\\tx\n", 1, {"a x"}, 1},
        {"escaped hash is no comment", "a\\#b # c\n", 1, {"a\\#b"}, 1},
        {"escaped quote does not open quotes", "K=\\\"a # c\n", 1, {"K=\\\"a"}, 1},
        {"backslash at the very end dropped", "a\\", 1, {"a"}, 1},
        {"white space becomes blanks", "a\tb\r\n", 1, {"a b"}, 1},
        {"empty and blank lines", "\n   \n", 1, {"", " "}, 2},
        {"comment ends the line with its newline", "# only\nx\n", 1, {"", "x"}, 2},
        {"last line without newline", "Begin\nEnd Host", 1, {"Begin", "End Host"}, 2},
        {"last line trailing blanks", "x   ", 1, {"x"}, 1},
        {"last line only a comment", "x\n# c", 1, {"x"}, 1},
        {"no comments with flag 0", "a # b \\\nc\n", 0, {"a # b \\", "c"}, 2},
    };
    for (auto& c : cases) {
        auto [lines, count] = readAll(c.text, c.flag);
        EXPECT_EQ(lines, c.want) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
    }
}

TEST(LogicalLines, NonBlankReadersSkipEmptyLinesAndCountPhysicalOnes) {
    FILE* fp = fileWith("x\n\n  # c\n \\\n\ny");
    int n = 0;
    EXPECT_STREQ(getNextLineC_(fp, &n, 1), "x");
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(getNextLineC_(fp, &n, 1), "y");
    EXPECT_EQ(n, 6);
    EXPECT_EQ(getNextLineC_(fp, &n, 1), nullptr);
    fclose(fp);

    // This form takes no counter but skips leading empty lines in the same way.
    fp = fileWith("\n\nfirst\nsecond\n");
    EXPECT_STREQ(getNextLine_(fp, 1), "first");
    EXPECT_STREQ(getNextLine_(fp, 1), "second");
    EXPECT_EQ(getNextLine_(fp, 1), nullptr);
    fclose(fp);
}

// A capped reader keeps at most the cap: a longer line comes back cut,
// neither trimmed nor skipped as blank, and the next line is read whole.
TEST(LogicalLines, ACappedReaderKeepsAtMostTheCap) {
    struct Case {
        const char* name;
        std::string text;
        // Zero means no cap. With 8, "short" and three blanks just fit and are trimmed as usual,
        // while "abc" and six blanks are one too many and come back as eight characters with their
        // blanks kept. Comment text does not use up the cap.
        size_t cap;
        Lines want;
        // The part of a line beyond the cap is read and dropped, so the counter still moves by
        // whole physical lines: the continued case ends at 3.
        int count;
    } cases[] = {
        {"long line", "abcdefghijk\nnext\n", 8, {"abcdefgh", "next"}, 2},
        {"blank head", std::string(10, ' ') + "x\nnext\n", 8, {std::string(8, ' '), "next"}, 2},
        {"blank tail", "abc" + std::string(6, ' ') + "\n", 8, {"abc     "}, 1},
        {"exactly the cap", "short   \nz\n", 8, {"short", "z"}, 2},
        {"continued", "ab \\\ncdefghij # c\nz", 8, {"ab  cdef", "z"}, 3},
        {"comment not counted", "abc # defghijkl\n", 8, {"abc"}, 1},
        {"blanks at the end of the file", std::string(10, ' '), 8, {std::string(8, ' ')}, 1},
        {"no cap", "  \n" + std::string(5000, 'a') + "\n", 0, {std::string(5000, 'a')}, 2},
    };
    for (auto& c : cases) {
        FILE* fp = fileWith(c.text);
        int n = 0;
        Lines lines;
        // The loop stops at null only, so a cut line made up of blanks must still come back as a
        // line; were it skipped, the "blank head" row would lose its first value.
        while (char* l = dok::getNextLineCapped(fp, &n, 1, c.cap))
            lines.emplace_back(l);
        fclose(fp);
        EXPECT_EQ(lines, c.want) << c.name;
        EXPECT_EQ(n, c.count) << c.name;
    }
}

TEST(LogicalLines, RawLineKeepsWhatTheLineWas) {
    FILE* fp = fileWith("K=a \\\n\tb   # c\nnext\n");
    int n = 0;
    char* raw = nullptr;
    // The line and its raw form come from one call. In the line, the blank, the newline and the
    // tab each become a blank, and the end is trimmed. The raw text keeps the newline, the tab and
    // the blanks before the comment, but not the backslash or the comment itself.
    char* line = getNextLineD2_(fp, &n, 1, &raw, 1);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "K=a   b");
    EXPECT_STREQ(raw, "K=a \n\tb   ");
    EXPECT_EQ(n, 2);
    fclose(fp);
}

TEST(LogicalLines, TextInMemory) {
    std::string text = "a \\\nb\n\n  \n c # d\nlast";
    char* cursor = text.data();
    int n = 0;
    Lines got;
    while (char* l = getBufNextLineC_(&cursor, &n, 1))
        got.emplace_back(l);
    // Only the end of a line is trimmed, so " c" keeps its leading blank. The empty line and the
    // blank one are skipped but still counted.
    EXPECT_EQ(got, (Lines{"a  b", " c", "last"}));
    EXPECT_EQ(n, 5);  // the last line has no newline and is not counted here

    // The byte 0xff must come back as 255. Sign-extended it would be -1, which is the end mark
    // given by the next call.
    std::string two = "\xff";
    cursor = two.data();
    EXPECT_EQ(getbufc(&cursor), 255);
    EXPECT_EQ(getbufc(&cursor), -1);
}

TEST(LogicalLines, DescriptorReaderLeavesTheOffsetAfterItsLine) {
    FILE* fp = fileWith("l1\nl2 # c\nl3");
    int n = 0;
    EXPECT_STREQ(_getNextLine_(fp, &n, 1), "l1");
    // "l1" and its newline are 3 bytes. lseek asks the descriptor itself, so a reader that had
    // fetched more without moving back would show a larger offset.
    EXPECT_EQ(lseek(fileno(fp), 0, SEEK_CUR), 3);
    EXPECT_STREQ(_getNextLine_(fp, &n, 1), "l2");
    EXPECT_STREQ(_getNextLine_(fp, &n, 1), "l3");
    EXPECT_EQ(_getNextLine_(fp, &n, 1), nullptr);
    // Only newlines are counted here, so "l3" adds nothing, unlike the last line in getNextLineD_.
    EXPECT_EQ(n, 2);
    fclose(fp);

    // Another file on the same descriptor number starts from its own beginning.
    fp = fileWith("other\n");
    EXPECT_STREQ(_getNextLine_(fp, &n, 1), "other");
    fclose(fp);
}

TEST(ReadHandle, OffsetsLimitsAndTheEndOfFile) {
    TempDir dir;
    std::string path = dir / "events";
    writeFile(path, "line one\nline two\n");

    struct Case {
        // The offset is where reading starts, in bytes: 5 skips "line " and leaves "one". A limit
        // of 0 means none.
        long offset, limit;
        Lines want;
        // Tells the real end of the file from a stop at the limit. The first line with its newline
        // takes 9 bytes, so a limit of 10 leaves one byte, "l", and a limit of 9 ends exactly
        // between the lines; both report 0.
        int eof;
    } cases[] = {
        {0, 0, {"line one", "line two"}, 1},
        {5, 0, {"one", "line two"}, 1},
        {0, 10, {"line one", "l"}, 0},  // cut at the limit, which is no end of file
        {0, 9, {"line one"}, 0},
    };
    for (auto& c : cases) {
        lineFile* lf = _openfile_(path.c_str(), "r", 4, c.offset, c.limit);
        ASSERT_NE(lf, nullptr);
        // Both start at 0, so an eof of 1 can only have been set by the reader.
        int n = 0, eof = 0;
        Lines got;
        while (char* l = _getNextLine3_(lf, &n, 1, &eof))
            got.emplace_back(l);
        EXPECT_EQ(got, c.want) << c.offset << "/" << c.limit;
        EXPECT_EQ(eof, c.eof) << c.offset << "/" << c.limit;
        _closefile_(lf);
    }
    // A null path, a negative third argument and a file that does not exist all give null, so
    // callers must test the handle before use.
    EXPECT_EQ(_openfile_(nullptr, "r", 0, 0, 0), nullptr);
    EXPECT_EQ(_openfile_(path.c_str(), "r", -1, 0, 0), nullptr);
    EXPECT_EQ(_openfile_((dir / "missing").c_str(), "r", 0, 0, 0), nullptr);
}

TEST(SectionLines, ContinuationAndNewlineRemoval) {
    FILE* fp = fileWith("Begin X \\\n\n  more \\\r\nlast\nafter\n");
    int n = 0;
    // Flag 0 leaves the trailing backslash in the line, and spliceLine needs it to see that the
    // line goes on.
    char* line = getNextLineC_(fp, &n, 0);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(spliceLine(line, fp, &n), "Begin X    more  last");
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(getNextLineC_(fp, &n, 0), "after");
    fclose(fp);

    // An array, because subNewLine_ changes the text in place.
    char text[] = "a\nb\n\nc";
    subNewLine_(text);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(checkLineFeed("x\\"), 1);
    // A backslash counts at the end of the text or before a carriage return, but not before an
    // ordinary character.
    EXPECT_EQ(checkLineFeed("x\\\ry"), 1);
    EXPECT_EQ(checkLineFeed("x\\y"), 0);
}

TEST(SectionLines, IncludeLinesOutsideTheirPlaceAreLoggedAndSkipped) {
    struct Case {
        int included;
        const char* message;
    } cases[] = {
        {0, "getNextLineFilterInclude(): cluster.conf around line 3: All configuration "
            "#include lines must come before any sections in the configuration file. "
            "#include line ignored."},
        {1, "getNextLineFilterInclude(): cluster.conf around line 3: Cannot use #include "
            "syntax in a file that is already included in configuration. #include line ignored."},
    };
    for (auto& c : cases) {
        FILE* fp = fileWith("NAME = \"a#b\"\n# comment\n#INCLUDE \"/x\"\n  Begin Host\n");
        int n = 0, bad = 0;
        LogCapture log;
        // Here a # starts a comment even inside quotes, so NAME = "a#b" is cut after the a.
        EXPECT_STREQ(getNextLineFilterInclude(fp, &n, 0, "cluster.conf", c.included, &bad),
                     "NAME = \"a");
        EXPECT_EQ(bad, 0);
        // This one call passes the comment and the #INCLUDE line, sets bad to 1 and returns the
        // next real line without its leading blanks.
        EXPECT_STREQ(getNextLineFilterInclude(fp, &n, 0, "cluster.conf", c.included, &bad),
                     "Begin Host");
        EXPECT_EQ(bad, 1);
        EXPECT_EQ(getNextLineFilterInclude(fp, &n, 0, "cluster.conf", c.included, &bad),
                  nullptr);
        EXPECT_NE(log.text().find(c.message), std::string::npos);
        fclose(fp);
    }
}

TEST(IncludeLines, PathForms) {
    struct Case {
        std::string rest;
        // An empty path here means the row is accepted and only the length of the result is
        // checked.
        const char* path;     // null: refused
        const char* message;  // part of the logged reason
    } cases[] = {
        {" \"/etc/conf/hosts.inc\"  # note", "/etc/conf/hosts.inc", nullptr},
        {"\"/a\"b\"", "/a\"b", nullptr},
        {"\"etc/x\"", "etc/x", nullptr},  // relative paths are refused by the file check
        {"   ", nullptr, "There is nothing after #include."},
        {" /etc/x", nullptr, "File path must be enclosed by double quotes."},
        {" \"/etc/x", nullptr, "File path must be enclosed by double quotes."},
        {" \"", nullptr, "File path must be enclosed by double quotes."},
        {" \"/a\" \\", nullptr, "Include file path cannot contain a line feed character"},
        {" \"/" + std::string(4094, 'p') + "\"", "", nullptr},
        {" \"/" + std::string(4095, 'p') + "\"", nullptr,
         "getIncludeFileName(): shared.conf(10): The file path cannot be longer that 4096 "
         "characters."},
    };
    // Each row gets the next number, and the message of the last row contains it as
    // shared.conf(10). Adding or removing a row before that one changes the number it must expect.
    int lineNum = 0;
    for (auto& c : cases) {
        std::string rest = c.rest;
        // With the slash, 4094 letters make 4095 characters, which fill this array together with
        // the terminator. One letter more no longer fits and must be refused.
        char path[4096];
        LogCapture log;
        int ok = getIncludeFileName(rest.data(), path, "shared.conf", ++lineNum);
        std::string logged = log.text();
        // Two rows are over 4000 characters long, so only the first 40 are shown in a failure.
        std::string shown = c.rest.substr(0, 40);
        if (c.path == nullptr) {
            EXPECT_EQ(ok, 0) << shown;
            EXPECT_NE(logged.find(c.message), std::string::npos) << shown << "\n" << logged;
        } else {
            EXPECT_EQ(ok, 1) << shown;
            if (*c.path != '\0')
                EXPECT_STREQ(path, c.path);
            else
                EXPECT_EQ(strlen(path), 4095u);
        }
    }
}

TEST(IncludeLines, FileChecksRunOnTheOpenedFile) {
    TempDir dir;
    writeFile(dir / "good", "Begin X\n", 0644);
    // to_string writes the mode in decimal, so 0664 becomes "mode436", 0600 "mode384", 0444
    // "mode292" and 0666 "mode438". The table below uses these names.
    for (mode_t m : {0664, 0600, 0444, 0666})
        writeFile(dir / ("mode" + std::to_string(m)), "x\n", m);
    std::filesystem::create_directory(dir / "adir");
    // The link has to be accepted because its target is a regular file with mode 0644; the
    // directory is refused.
    symlink((dir / "good").c_str(), (dir / "link").c_str());

    struct Case {
        std::string path;
        const char* message;  // null: accepted
    } cases[] = {
        {dir / "good", nullptr},
        {dir / "link", nullptr},
        {"", "You must specify a valid absolute file path enclosed by double quotes."},
        {"etc/x", "is not valid or does not exist."},
        {dir / "missing", "is not valid or does not exist."},
        {dir / "adir", "is not a regular file or a link to regular file."},
        {dir / "mode436", "cannot have file permissions mode <664>."},
        {dir / "mode384", "cannot have file permissions mode <600>."},
        {dir / "mode292", "cannot have file permissions mode <444>."},
        {dir / "mode438", "cannot have file permissions mode <666>."},
    };
    for (auto& c : cases) {
        // A new capture for every row keeps the message of one row from satisfying the next.
        LogCapture log;
        int rc = checkFilePathAndPermission("cluster.conf", c.path.c_str(), 12);
        std::string logged = log.text();
        if (c.message == nullptr) {
            EXPECT_EQ(rc, 0) << c.path << "\n" << logged;
            continue;
        }
        EXPECT_EQ(rc, -1) << c.path;
        EXPECT_NE(logged.find("checkFilePathAndPermission(): cluster.conf around line 12: "),
                  std::string::npos)
            << logged;
        EXPECT_NE(logged.find(c.message), std::string::npos) << c.path << "\n" << logged;
    }

    // The returned stream is open at its start, and the caller closes it.
    FILE* fp = dok::openCheckedIncludeFile_("cluster.conf", (dir / "link").c_str(), 1);
    ASSERT_NE(fp, nullptr);
    EXPECT_STREQ(getNextLine_(fp, 1), "Begin X");
    fclose(fp);
    {
        // The refused file also logs its reason; the capture keeps that out of the test output.
        LogCapture log;
        EXPECT_EQ(dok::openCheckedIncludeFile_("cluster.conf", (dir / "mode436").c_str(), 1),
                  nullptr);
    }
    EXPECT_EQ(isRelativePath("etc/x"), 1);
    EXPECT_EQ(isRelativePath("/etc/x"), 0);
}

}  // namespace
