// Tests of the section grammar: Begin and End lines, skipped sections, title
// lines and rows, keyword sections, included files' integrity and
// administrator lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "conf/section.h"
#include "conf_test_util.h"

namespace {

using conftest::EnvGuard;
using conftest::LogCapture;
using Strings = std::vector<std::string>;

// A read-only stream over the text, closed at the end of the scope.
class TextFile {
public:
    // rewind does two jobs: it returns to the start, and it is the positioning call C requires
    // between writing a stream and reading it. The temporary file has no name to clean up and
    // disappears when closed.
    explicit TextFile(const std::string& text) : fp_(tmpfile()) {
        fwrite(text.data(), 1, text.size(), fp_);
        rewind(fp_);
    }
    ~TextFile() { fclose(fp_); }
    operator FILE*() const { return fp_; }

private:
    FILE* fp_;
};

// A keyword table over the given keys; its values are freed at the end.
class Keys {
public:
    // The rows keep c_str() pointers into names_, so the names are copied first and not changed
    // afterwards. A row with a null key ends the table for the functions that walk it, and
    // position -1 means that no title column names the key.
    explicit Keys(const Strings& names) : names_(names) {
        for (const std::string& n : names_)
            rows_.push_back({n.c_str(), nullptr, -1});
        rows_.push_back({nullptr, nullptr, -1});
    }
    // Values come from the tested functions and are released with free(); null values, including
    // the end row's, are harmless to it.
    ~Keys() {
        for (keyList& k : rows_)
            free(k.val);
    }
    keyList* get() { return rows_.data(); }
    // Stops before the end row. Null and empty are kept apart, as "<null>" and "", because the
    // grammar gives them different meanings: no value, against a value written as '-'.
    Strings values() const {
        Strings out;
        for (size_t i = 0; i + 1 < rows_.size(); i++)
            out.push_back(rows_[i].val != nullptr ? rows_[i].val : "<null>");
        return out;
    }
    std::vector<int> positions() const {
        std::vector<int> out;
        for (size_t i = 0; i + 1 < rows_.size(); i++)
            out.push_back(rows_[i].position);
        return out;
    }

private:
    // Declared before rows_, whose key pointers refer to these strings. For the same reason a Keys
    // object should stay where it was built and not be copied.
    Strings names_;
    std::vector<keyList> rows_;
};

// The first word of a returned Begin rest, or "<null>".
std::string firstWord(char* rest) {
    // Three outcomes stay distinct: "<null>" when there is no further Begin line, "" for a Begin
    // without a name, and otherwise the name.
    if (rest == nullptr)
        return "<null>";
    // getNextWord_ takes the address of the pointer, so it works on a separate cursor.
    char* cursor = rest;
    char* w = getNextWord_(&cursor);
    return w != nullptr ? w : "";
}

// Every section environment test starts without the warning variable.
class SectionTest : public testing::Test {
protected:
    // warned() looks at whether the variable exists, so one left over from the surrounding
    // environment would look like a warning from the code under test.
    void SetUp() override { env_.unset("QAL_CONF_WARNING"); }
    bool warned() const { return getenv("QAL_CONF_WARNING") != nullptr; }
    // Lets a loop over several cases judge each one separately.
    void clearWarning() { unsetenv("QAL_CONF_WARNING"); }
    EnvGuard env_;
};

TEST_F(SectionTest, BeginLinesInAnyCaseAndWhatIsSkipped) {
    TextFile f("stray line\n# comment\nbegin Host\nx\nBEGIN HOST # c\nBegin\nEnd\n");
    int n = 0;
    LogCapture log;
    EXPECT_EQ(firstWord(getBeginLineWarning(f, &n, "qal.cluster.blue")), "Host");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(firstWord(getBeginLine(f, &n)), "HOST");
    EXPECT_EQ(n, 5);
    EXPECT_EQ(firstWord(getBeginLine(f, &n)), "") << "a Begin without a name";
    EXPECT_EQ(getBeginLine(f, &n), nullptr);
    // The warning variant names the skipped text lines, not the comment.
    EXPECT_NE(log.text().find("getBeginLineWarning: line 1 at file qal.cluster.blue: section begin "
                              "expected, ignore line."),
              std::string::npos);
    EXPECT_EQ(log.text().find("line 2 at file"), std::string::npos);
    // The silent variant logged nothing about line 4.
    EXPECT_EQ(log.text().find("line 4 at file"), std::string::npos);
}

// A missing or wrong name still returns 1, so a reader's loop stops at the End line and does not
// run on into the next section. Just the first word decides, and as a whole word: neither "Ending
// Host" nor "hostA End" ends a section.
TEST_F(SectionTest, EndLinesAlwaysEndTheSectionAndFlagWrongNames) {
    struct Case {
        const char* line;
        int isEnd;
        const char* message;  // null: nothing logged, no warning
    } cases[] = {
        {"End host", 1, nullptr},
        {"END HOST", 1, nullptr},
        {"End", 1,
         "f.conf(7): section Host ended without section name. Section should end with 'End Host'. "
         "Missing section name ignored, creating Host"},
        {"End Hosts", 1,
         "f.conf(7): section Host ended with wrong section name, Hosts. Section should end with "
         "'End Host'. Incorrect section name ignored, creating Host."},
        {"Ending Host", 0, nullptr},
        {"hostA End", 0, nullptr},
        {"", 0, nullptr},
    };
    for (auto& c : cases) {
        clearWarning();
        LogCapture log;
        // The function takes a writable line, so it gets a copy and not the literal.
        std::string line = c.line;
        int n = 7;
        EXPECT_EQ(isSectionEnd(line.data(), "f.conf", &n, "Host"), c.isEnd) << c.line;
        if (c.message != nullptr) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << c.line << "\n" << log.text();
        } else {
            EXPECT_EQ(log.text().find("section Host"), std::string::npos) << c.line;
        }
        // The variable and the log message go together: set for the two faulty End lines, not set
        // for the others.
        EXPECT_EQ(warned(), c.message != nullptr) << c.line;
    }
    // A null line, as at the end of a file, is not a section end, and no line counter is needed
    // for it.
    EXPECT_EQ(isSectionEnd(nullptr, "f.conf", nullptr, "Host"), 0);
}

// The count after the call is the number of the line that stopped the skipping. In
// "a\nend\nafter\n" that is 2, the number the message carries too. Unlike the checked End lines
// above, a correct name is matched here without a message and a wrong one is merely logged.
TEST_F(SectionTest, SkippingASectionStopsAfterItsEndLine) {
    struct Case {
        const char* text;
        int lineAfter;
        const char* message;
        const char* next;  // first line left in the file
    } cases[] = {
        {"a\nb\nEnd Unknown\nafter\n", 3, nullptr, "after"},
        {"a\nend\nafter\n", 2, "f(2): Section ended without section name, ignored", "after"},
        {"END other\nafter\n", 1, "f(1): Section Unknown ended with wrong section name: other, ignored",
         "after"},
        {"a\nb\n", 2, "doSkipSection: f(2): Premature EOF in section Unknown", nullptr},
    };
    for (auto& c : cases) {
        TextFile f(c.text);
        LogCapture log;
        int n = 0;
        doSkipSection(f, &n, "f", "Unknown");
        EXPECT_EQ(n, c.lineAfter) << c.text;
        if (c.message != nullptr) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << c.text << log.text();
        }
        // Reading one more line shows that the End line was consumed and that nothing after it
        // was.
        char* next = getNextLineC_(f, &n, 1);
        EXPECT_EQ(next != nullptr ? std::string(next) : "<null>", c.next != nullptr ? c.next : "<null>");
    }
    // Skipping never sets the warning variable.
    EXPECT_FALSE(warned());
}

// Positions are listed in key order and hold the column number in the title: "type hostname" puts
// TYPE at 0 and HOSTNAME at 1, giving {1, -1, 0, -1}. With exact set, every key has to be titled,
// so the third case fails for want of SERVER. A refused line keeps the positions found before the
// fault, so callers must look at the result before using them.
TEST(SectionTitles, KeyMatchSetsPositionsOrRefusesTheLine) {
    struct Case {
        const char* line;
        int exact;
        int result;
        std::vector<int> positions;  // HOSTNAME, MODEL, TYPE, SERVER
    } cases[] = {
        {"HOSTNAME model type", 0, 1, {0, 1, 2, -1}},
        {"type hostname", 0, 1, {1, -1, 0, -1}},
        {"HOSTNAME model type", 1, 0, {0, 1, 2, -1}},
        {"server TYPE Model hostName", 1, 1, {3, 2, 1, 0}},
        {"HOSTNAME HOSTNAME", 0, 0, {0, -1, -1, -1}},
        {"HOSTNAME cpus", 0, 0, {0, -1, -1, -1}},
        {"", 0, 1, {-1, -1, -1, -1}},
    };
    for (auto& c : cases) {
        Keys keys({"HOSTNAME", "MODEL", "TYPE", "SERVER"});
        // If keyMatch did not reset the table first, untitled keys would still show 5 where -1 is
        // expected.
        for (keyList* k = keys.get(); k->key != nullptr; k++)
            k->position = 5;  // leftovers of an earlier section
        std::string line = c.line;
        EXPECT_EQ(keyMatch(keys.get(), line.data(), c.exact), c.result) << c.line;
        EXPECT_EQ(keys.positions(), c.positions) << c.line;
    }
}

// Words are matched to keys through the title, not by key order: the fourth word belongs to TYPE,
// the fifth key, because SERVER has no column. A '-' gives an empty value, parentheses make one
// value with inner blanks reduced to one, and '!' is kept as it is. Too few words, too many, an
// open parenthesis or text touching the closing one refuse the row and leave no values at all.
TEST(SectionRows, MapValuesFillsExactlyTheTitledColumns) {
    struct Case {
        const char* row;
        int result;
        Strings values;  // HOSTNAME, MODEL, RESOURCES, SERVER (untitled), TYPE
    } cases[] = {
        {"hostA ! (a b) -", 0, {"hostA", "!", "a b", "<null>", ""}},
        {"hostA ! (a   b)   linux", 0, {"hostA", "!", "a b", "<null>", "linux"}},
        {"hostA ! (a b)", -1, {"<null>", "<null>", "<null>", "<null>", "<null>"}},
        {"hostA ! (a b) - extra", -1, {"<null>", "<null>", "<null>", "<null>", "<null>"}},
        {"hostA ! x (open", -1, {"<null>", "<null>", "<null>", "<null>", "<null>"}},
        {"hostA ! x (y)z", -1, {"<null>", "<null>", "<null>", "<null>", "<null>"}},
        {"", -1, {"<null>", "<null>", "<null>", "<null>", "<null>"}},
    };
    for (auto& c : cases) {
        Keys keys({"HOSTNAME", "MODEL", "RESOURCES", "SERVER", "TYPE"});
        std::string title = "hostname model resources type";
        ASSERT_EQ(keyMatch(keys.get(), title.data(), 0), 1);
        // A value left from the previous row never survives into this one.
        ASSERT_EQ(putValue(keys.get(), "server", "stale"), 0);
        std::string row = c.row;
        EXPECT_EQ(mapValues(keys.get(), row.data()), c.result) << c.row;
        EXPECT_EQ(keys.values(), c.values) << c.row;
    }
}

TEST_F(SectionTest, KeywordSectionStoresValuesAndReportsBadLines) {
    const std::string body = "B=(x y) tail\nC = -\nD =\nE long value\nZ = 9\nEnd Params\nafter\n";
    struct Case {
        // Without exact, bad lines are skipped and the call succeeds with the values it could
        // read. With exact, the keys D and E left without a value make the whole section fail, and
        // the good values of A, B and C are discarded too.
        int exact;
        int result;
        Strings values;  // A to E
    } cases[] = {
        {0, 0, {"1", "x y", "", "<null>", "<null>"}},
        {1, -1, {"<null>", "<null>", "<null>", "<null>", "<null>"}},
    };
    for (auto& c : cases) {
        clearWarning();
        TextFile f(body);
        Keys keys({"A", "B", "C", "D", "E"});
        LogCapture log;
        int n = 1;
        std::string first = "A = 1";
        EXPECT_EQ(readHvalues(keys.get(), first.data(), f, "c.conf", &n, c.exact, "Params"), c.result);
        EXPECT_EQ(keys.values(), c.values);
        EXPECT_EQ(n, 7);
        std::string t = log.text();
        for (const char* m : {"readHvalues: c.conf(4): null value after keyword D, section Params ignoring the line",
                              "readHvalues: c.conf(5): missing '=' after keyword E, section Params ignoring the line",
                              "readHvalues: c.conf(6): bad keyword Z in section Params, ignoring the line"})
            EXPECT_NE(t.find(m), std::string::npos) << m << "\n" << t;
        // A missing keyword can be known only once the section is over, so these messages carry
        // the number of the End line, 7.
        for (const char* k : {"D", "E"}) {
            std::string m = std::string("readHvalues: c.conf(7): required keyword ") + k +
                            " is missing in section Params, ignoring the section";
            EXPECT_EQ(t.find(m) != std::string::npos, c.exact == 1) << m;
        }
        // The bad lines set the variable in both cases, even in the one that returns 0.
        EXPECT_TRUE(warned());
        // The End line was consumed, nothing after it.
        char* next = getNextLineC_(f, &n, 1);
        EXPECT_STREQ(next, "after");
    }
}

// A missing End line returns -1 even without exact. Unlike the exact failure above, the values
// stay in the table, so the caller still has to free them; here the Keys destructor does.
TEST_F(SectionTest, KeywordSectionCutAtTheEndOfTheFile) {
    TextFile f("B = 2\n");
    Keys keys({"A", "B"});
    LogCapture log;
    int n = 1;
    std::string first = "A=1";
    EXPECT_EQ(readHvalues(keys.get(), first.data(), f, "c.conf", &n, 0, "Params"), -1);
    EXPECT_EQ(keys.values(), (Strings{"1", "2"})) << "values read so far stay";
    EXPECT_NE(log.text().find("readHvalues: c.conf(2): Premature EOF in section Params"), std::string::npos);
    EXPECT_TRUE(warned());
}

TEST(SectionKeys, PutValueFindsKeysInAnyCase) {
    Keys keys({"Name", "Value"});
    // The result is the index of the row, so "VALUE" gives 1; unknown and null names give -1.
    EXPECT_EQ(LiC_checkKeywords(keys.get(), "VALUE"), 1);
    EXPECT_EQ(LiC_checkKeywords(keys.get(), "other"), -1);
    EXPECT_EQ(LiC_checkKeywords(keys.get(), nullptr), -1);
    EXPECT_EQ(putValue(keys.get(), "name", "a"), 0);
    // Storing to a key that already has a value replaces it: "a" gives way to the empty string
    // that '-' stands for.
    EXPECT_EQ(putValue(keys.get(), "NAME", "-"), 0);
    EXPECT_EQ(putValue(keys.get(), "missing", "x"), -1);
    EXPECT_EQ(keys.values(), (Strings{"", "<null>"}));

    // freeKeyList clears only the columns a title line named.
    std::string title = "value";
    // This title gives Value position 0 and Name position -1. Both rows then receive a value, so
    // the survival of "n" shows that freeKeyList goes by position and not by whether a value is
    // present.
    ASSERT_EQ(keyMatch(keys.get(), title.data(), 0), 1);
    ASSERT_EQ(putValue(keys.get(), "value", "v"), 0);
    ASSERT_EQ(putValue(keys.get(), "name", "n"), 0);
    freeKeyList(keys.get());
    EXPECT_EQ(keys.values(), (Strings{"n", "<null>"}));
}

// The reported section is the one left open, not the one whose line revealed it: "Begin A"
// followed by "End B" names A. An End with nothing open names itself, as "End C" does. Nameless
// lines are not counted as faults, and after a nameless End the line "End A" still closes A
// properly instead of being a stray.
TEST(SectionIncludes, IntegrityNamesTheFirstBrokenSection) {
    struct Case {
        const char* text;
        int whole;
        const char* name;
    } cases[] = {
        {"Begin A\nx\nEnd A\nbegin B\nEND b\n", 1, nullptr},
        {"Begin A\nEnd A\nBegin B\n", 0, "B"},
        {"Begin A\nBegin B\nEnd B\n", 0, "A"},
        {"End C\n", 0, "C"},
        {"Begin A\nEnd B\n", 0, "A"},
        {"Begin A\nEnd\nEnd A\n", 1, nullptr},
        {"Begin\nEnd\n", 1, nullptr},
        {"# only a comment\n", 1, nullptr},
    };
    for (auto& c : cases) {
        TextFile f(c.text);
        int n = 0;
        // Stays null for a whole file. Otherwise it receives a string the caller frees, and the
        // free below covers both.
        char* name = nullptr;
        EXPECT_EQ(checkSectionIntegrity(f, &n, &name), c.whole) << c.text;
        EXPECT_EQ(name != nullptr ? std::string(name) : "<null>", c.name != nullptr ? c.name : "<null>") << c.text;
        free(name);
    }
    // A null stream counts as whole, and the null output pointers are accepted with it.
    EXPECT_EQ(checkSectionIntegrity(nullptr, nullptr, nullptr), 1);
}

// An allowed include line is returned as text for the caller to act on. A refused one is logged,
// sets bad and is passed over within the same call, which goes on to the next Begin line.
TEST(SectionIncludes, IncludeLinesOnlyBeforeTheFirstSectionOfATopFile) {
    const std::string text =
        "#include \"/etc/a.shared\"\n"
        "Begin \\\n"
        "   Resource # why\n"
        "End Resource\n"
        "#INCLUDE \"/etc/b.shared\"\n"
        "Begin Host\n";
    {
        TextFile f(text);
        LogCapture log;
        // seen carries the state from call to call: it stays 0 after an include line and becomes 1
        // at the first Begin. The caller must therefore pass the same variable throughout one
        // file.
        int n = 0, seen = 0, bad = 0;
        char* r = getBeginLineFilterInclude(f, &n, &seen, "top", 0, &bad);
        EXPECT_STREQ(r, "#include \"/etc/a.shared\"");
        EXPECT_EQ(seen, 0);
        r = getBeginLineFilterInclude(f, &n, &seen, "top", 0, &bad);
        EXPECT_EQ(firstWord(r), "Resource") << "continuation joined, comment left on the line";
        EXPECT_EQ(n, 3);
        EXPECT_EQ(seen, 1);
        EXPECT_EQ(firstWord(getBeginLineFilterInclude(f, &n, &seen, "top", 0, &bad)), "Host");
        EXPECT_EQ(bad, 1);
        EXPECT_NE(log.text().find("getBeginLineFilterInclude(): top around line 5: All configuration "
                                  "#include lines must come before any sections in the configuration "
                                  "file. #include line ignored."),
                  std::string::npos);
    }
    {
        TextFile f(text);
        LogCapture log;
        int n = 0, seen = 0, bad = 0;
        EXPECT_EQ(firstWord(getBeginLineFilterInclude(f, &n, &seen, "inc", 1, &bad)), "Resource");
        EXPECT_EQ(bad, 1);
        EXPECT_NE(log.text().find("getBeginLineFilterInclude(): inc around line 1: Cannot use #include "
                                  "syntax in a file that is already included in configuration."),
                  std::string::npos);
    }
}

TEST(SectionAdmins, PutInListsGrowsAndRefusesRepeats) {
    int capacity = 2;
    // The arrays come from calloc because they may be replaced while the list grows and are
    // released with free() at the end.
    adminList list = {0, static_cast<int*>(calloc(2, sizeof(int))), static_cast<int*>(calloc(2, sizeof(int))),
                      static_cast<char**>(calloc(2, sizeof(char*)))};
    LogCapture log;
    EXPECT_EQ(putInLists("root", &list, &capacity, "in section ClusterAdmins"), 0);
    EXPECT_EQ(putInLists("no-such-user-dok", &list, &capacity, "in section ClusterAdmins"), 0);
    // A repeated name is logged and ignored but still returns 0, so the result does not tell
    // whether the list grew; count does.
    EXPECT_EQ(putInLists("root", &list, &capacity, "in section ClusterAdmins"), 0);
    EXPECT_EQ(putInLists("ROOT", &list, &capacity, "in section ClusterAdmins"), 0);
    // root, the unknown user and ROOT are kept, since names differ by case. The third one no
    // longer fits the two places, and capacity goes from 2 to 4.
    EXPECT_EQ(list.count, 3);
    EXPECT_EQ(capacity, 4);
    EXPECT_STREQ(list.names[0], "root");
    EXPECT_EQ(list.uids[0], 0);
    EXPECT_EQ(list.gids[0], 0);
    // A name the system does not know is kept, with -1 as both user and group number.
    EXPECT_EQ(list.uids[1], -1);
    EXPECT_EQ(list.gids[1], -1);
    EXPECT_STREQ(list.names[2], "ROOT");
    EXPECT_NE(log.text().find("putInLists: Duplicate user name <root> in section ClusterAdmins; ignored"),
              std::string::npos);
    EXPECT_EQ(isInlist(list.names, "ROOT", 3), 1);
    // The last argument limits the search: ROOT is at index 2, so it is found among three names
    // but not among two.
    EXPECT_EQ(isInlist(list.names, "ROOT", 2), 0);

    // A list handed in without room still takes names.
    int none = 0;
    adminList empty = {0, nullptr, nullptr, nullptr};
    EXPECT_EQ(putInLists("a", &empty, &none, ""), 0);
    EXPECT_EQ(empty.count, 1);
    EXPECT_GT(none, 1);
    for (adminList* l : {&list, &empty}) {
        for (int i = 0; i < l->count; i++)
            free(l->names[i]);
        free(l->names);
        free(l->uids);
        free(l->gids);
    }
}

// A reader built from the primitives in their documented order, over a
// cluster file: column sections give rows, keyword sections values, unknown
// sections are passed over, bad rows dropped.
TEST_F(SectionTest, AReaderWalksAClusterFile) {
    std::string path = std::string(DOK_TEST_DATA) + "/sections.cluster";
    FILE* fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    LogCapture log;
    int n = 0;
    Strings seen;
    while (char* rest = getBeginLine(fp, &n)) {
        // Kept as a copy before the next line is read, because the name is needed until the
        // section's End line.
        std::string section = firstWord(rest);
        char* line = getNextLineC_(fp, &n, 1);
        ASSERT_NE(line, nullptr);
        // A section whose first line is already its End has no title line to parse, so it adds
        // nothing to seen.
        if (isSectionEnd(line, "sections.cluster", &n, section.c_str()))
            continue;
        if (strcasecmp(section.c_str(), "host") == 0) {
            Keys keys({"HOSTNAME", "MODEL", "TYPE", "SERVER", "RESOURCES"});
            ASSERT_EQ(keyMatch(keys.get(), line, 0), 1);
            // The null test comes first so that the body never sees a null line if the file stops
            // inside the section.
            while ((line = getNextLineC_(fp, &n, 1)) != nullptr &&
                   !isSectionEnd(line, "sections.cluster", &n, section.c_str())) {
                if (mapValues(keys.get(), line) < 0) {
                    // No freeing is needed before going on, because a refused row leaves the table
                    // without values.
                    seen.push_back("bad row at " + std::to_string(n));
                    continue;
                }
                Strings v = keys.values();
                seen.push_back(v[0] + "|" + v[1] + "|" + v[2] + "|" + v[3] + "|" + v[4]);
                // Releases this row's values once their text has been copied into seen.
                freeKeyList(keys.get());
            }
        } else if (strchr(line, '=') != nullptr && strcasecmp(section.c_str(), "parameters") == 0) {
            // The '=' in the first line marks the keyword form. That line has been read already,
            // so it is handed over, and readHvalues takes the rest up to the End line.
            Keys keys({"EXINTERVAL", "ELIMARGS", "PROBE_TIMEOUT"});
            EXPECT_EQ(readHvalues(keys.get(), line, fp, "sections.cluster", &n, 1, section.c_str()), 0);
            Strings v = keys.values();
            seen.push_back(v[0] + "|" + v[1] + "|" + v[2]);
        } else {
            seen.push_back("skip " + section);
            // Skipping starts at the section's second line; the first was tested for End above.
            doSkipSection(fp, &n, "sections.cluster", section.c_str());
        }
    }
    fclose(fp);
    // Empty and "<null>" fields differ here as well: SERVER has no column in the title, while
    // hostB's model is present but empty. A bad row costs that row and not its section.
    EXPECT_EQ(seen, (Strings{"hostA|!|linux|<null>|bigmem fs", "hostB||linux|<null>|", "bad row at 10",
                             "skip Unknown", "15|a b c|", "skip ClusterAdmins"}));
    EXPECT_NE(log.text().find("section Parameters ended without section name"), std::string::npos);
    EXPECT_NE(log.text().find("Section ClusterAdmins ended with wrong section name: ClusterAdmin, ignored"),
              std::string::npos);
    EXPECT_TRUE(warned());
}

}  // namespace
