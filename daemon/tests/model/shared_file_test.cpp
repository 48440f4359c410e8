// Tests of the shared file: where it is found, its checksum, the walk over its
// sections and include files, the verdict on required sections, the newindex
// section, the ordering of the resource table, and confOpen's retries.
#include <sys/stat.h>

#include "conf/env_file.h"
#include "daemon/tests/shared_fixture.h"

namespace daemontest {
namespace {

// Adds one helper to the shared fixture: the position of a message in the captured log, so that a
// test can check the order of messages as well as their presence.
class SharedFile : public SharedModel {
protected:
    // The position of the first log line holding the text, or -1.
    static int posOf(const LevelLog& log, const std::string& text) {
        std::string all = log.all();
        size_t at = all.find(text);
        return at == std::string::npos ? -1 : (int)at;
    }
};

// Reads the file kept with the test data instead of text built in the test. Both host names get
// addresses before the read, and the cluster is then expected to have two master addresses.
TEST_F(SharedFile, TheFixtureIsAValidSharedFile) {
    setParam(DP_NUV_CONFDIR, DOK_TEST_DATA "/shared");
    nstest::dns().add("hosta", {"198.18.0.1"});
    nstest::dns().add("hostb", {"198.18.0.2"});
    ASSERT_EQ(readShared(), 0);
    ASSERT_NE(targetClusterList, nullptr);
    EXPECT_STREQ(targetClusterList->name, "c1");
    EXPECT_EQ(targetClusterList->numMasterAddrs, 2);
    EXPECT_EQ(jxServersSet, 1);
    EXPECT_EQ(allInfo.nTypes, 4);
    EXPECT_EQ(allInfo.nModels, 5);
    // The 13 load indices are the 11 that a file without indices of its own also ends with, plus
    // scratch and tlu from this file.
    EXPECT_EQ(allInfo.numIndx, 13) << "scratch and tlu";
    EXPECT_NE(qalSharedCkSum, 0);
    EXPECT_EQ(defaultRunEdok, 1);
}

// The two files name different clusters, c1 and plain, so the cluster's name tells which file was
// read. With both directories set nuv.shared wins; with DP_NUV_CONFDIR unset the read falls back
// to qal.shared.
TEST_F(SharedFile, PlatformFileFirstThenPlainFile) {
    TempDir nuv, qal;
    writeFile(nuv / "nuv.shared", validSections());
    writeFile(qal / "qal.shared", section("Cluster", "CLUSTERNAME\nplain\n") + typeSection() + modelSection() +
                                      resourceSection());
    setParam(DP_QAL_CONFDIR, qal.path().c_str());
    setParam(DP_NUV_CONFDIR, nuv.path().c_str());
    // Plain mode does not change which file is read.
    struct PlainMode {
        // The member initializer runs before the constructor's body, so it catches the old value
        // before the body sets 0. The destructor puts it back even when a failing ASSERT returns
        // early, which keeps the setting out of later tests.
        int saved = nuvEnabled;
        PlainMode() { nuvEnabled = 0; }
        ~PlainMode() { nuvEnabled = saved; }
    } plain;
    ASSERT_EQ(inNuvMode(), 0);
    ASSERT_EQ(readShared(), 0);
    EXPECT_STREQ(targetClusterList->name, "c1");

    resetShared();
    setParam(DP_NUV_CONFDIR, nullptr);
    ASSERT_EQ(readShared(), 0);
    EXPECT_STREQ(targetClusterList->name, "plain");

    LevelLog log;
    // DP_NUV_CONFDIR is still unset here, so the read ends at the qal.shared path, and that is the
    // path the message must name.
    setParam(DP_QAL_CONFDIR, (qal / "none").c_str());
    EXPECT_EQ(readShared(), -1);
    EXPECT_TRUE(log.has("readShared(): Cannot open '" + qal / "none/qal.shared" + "' No such file or directory."))
        << log.all();
}

TEST_F(SharedFile, ChecksumOfLogicalLines) {
    struct Case {
        const char* text;
        unsigned short sum;
    };
    // The five texts that give 5 show what does not count: blanks and tabs, parentheses and
    // brackets, comments, empty lines, and a line break after a backslash. A repeated line does
    // count, and not by plain addition: two lines of abc give 20485, not 10.
    const Case cases[] = {
        {"abc\n", 5},
        {"abc\nabc\n", 20485},
        {"a b\tc\n", 5},
        {"(a)[b]c\n", 5},
        {"# comment\n\nabc   # more\n\n", 5},
        {"ab\\\nc\n", 5},
        {"", 0},
    };
    for (const Case& c : cases) {
        std::string path = dir_ / ("sum." + std::to_string(++files_));
        writeFile(path, c.text);
        // Starts at 1 so that the empty file's 0 proves the function stored a result. The return
        // value is only the status; the sum comes back through the pointer.
        unsigned short sum = 1;
        ASSERT_EQ(configCheckSum(path.c_str(), &sum), 0);
        EXPECT_EQ(sum, c.sum) << c.text;
    }
    // The same two lines in another order must give another sum, so moving a line in the shared
    // file changes its checksum.
    std::string one = dir_ / "one", two = dir_ / "two";
    writeFile(one, "abc\nxyz\n");
    writeFile(two, "xyz\nabc\n");
    unsigned short s1 = 0, s2 = 0;
    ASSERT_EQ(configCheckSum(one.c_str(), &s1), 0);
    ASSERT_EQ(configCheckSum(two.c_str(), &s2), 0);
    EXPECT_NE(s1, s2);

    LevelLog log;
    EXPECT_EQ(configCheckSum((dir_ / "nosuch").c_str(), &s1), -1);
    EXPECT_TRUE(log.has("configCheckSum(): Cannot open '" + dir_ / "nosuch" + "' No such file or directory."));
}

// The expected value is computed from the file just read, not written down as a number, so
// changing the text of validSections() does not break this test.
TEST_F(SharedFile, TheChecksumIsTakenOverTheWholeFile) {
    ASSERT_EQ(readSharedText(validSections()), 0);
    unsigned short sum = 0;
    ASSERT_EQ(configCheckSum(lastPath_.c_str(), &sum), 0);
    EXPECT_EQ(qalSharedCkSum, sum);
}

// Sections that are not used never fail the read, but they differ in the check result: a Host
// section is logged at LOG_INFO and leaves dok_CheckError at 0, while an unknown name or a Begin
// without a name sets it to -2.
TEST_F(SharedFile, HostSectionsAndUnknownSections) {
    LevelLog log;
    ASSERT_EQ(readSharedText(section("Host", "HOSTNAME model\nh1 m1\n") + validSections()), 0);
    EXPECT_EQ(log.levelOf("readShared: " + lastPath_ + "(1): section Host no longer needed in this version, ignored"),
              LOG_INFO)
        << log.all();
    EXPECT_EQ(dok_CheckError, 0);

    ASSERT_EQ(readSharedText("Begin Oddity\nx\nEnd Oddity\nBegin\nEnd\n" + validSections()), 0);
    EXPECT_TRUE(log.has("readShared(): " + lastPath_ + "(1): Invalid section name Oddity; ignoring section"));
    EXPECT_TRUE(log.has("readShared(): " + lastPath_ + "(4): Section name expected after Begin; ignoring section"));
    EXPECT_EQ(dok_CheckError, -2);
}

TEST_F(SharedFile, IncludeFiles) {
    std::string inc = dir_ / "cluster.inc";
    writeFile(inc, clusterSection());
    // Holds the other required sections but no Cluster, so a read of this text succeeds only if a
    // Cluster section comes from somewhere else, such as the include file.
    const std::string rest = typeSection() + modelSection() + resourceSection();

    // Before the first section it is read; its sections count.
    ASSERT_EQ(readSharedText("#include \"" + inc + "\"\n" + rest), 0);
    EXPECT_EQ(dok_CheckError, 0);
    ASSERT_NE(targetClusterList, nullptr);

    // After it, the line is ignored and flagged; the file still stands.
    LevelLog log;
    resetShared();
    ASSERT_EQ(readSharedText(clusterSection() + "#include \"" + inc + "\"\n" + rest), 0);
    // The read returned 0 and still left -2 here: the return value tells whether the file can be
    // used, dok_CheckError whether something in it was flagged.
    EXPECT_EQ(dok_CheckError, -2);
    EXPECT_TRUE(log.has("All configuration #include lines must come before any sections")) << log.all();

    // An include that cannot be opened loses only itself.
    resetShared();
    // Cleared by hand so that the -2 expected below comes from the missing include and not from
    // the misplaced one above.
    dok_CheckError = 0;
    std::string missing = dir_ / "missing.inc";
    ASSERT_EQ(readSharedText("#include \"" + missing + "\"\n" + clusterSection() + rest), 0);
    EXPECT_TRUE(log.has("readIncludeShared(): " + lastPath_ + " around line 1: Cannot open included configuration "
                        "file <" + missing + ">. #include line ignored."))
        << log.all();
    EXPECT_EQ(dok_CheckError, -2);

    // An include with an incomplete section rejects the whole file.
    resetShared();
    std::string broken = dir_ / "broken.inc";
    // The section has no End line, so the file runs out at its third line, which is the line the
    // message names.
    writeFile(broken, "Begin HostType\nTYPENAME\nX\n");
    EXPECT_EQ(readSharedText("#include \"" + broken + "\"\n" + clusterSection() + rest), -1);
    EXPECT_TRUE(log.has("readIncludeShared(): " + broken + " around line 3: Section HostType incomplete in include "
                        "file."))
        << log.all();

    // Include files may not include further files.
    resetShared();
    // The nested file is the broken one, which made the whole read fail above. A result of 0
    // therefore shows that it was not read, while the Cluster section after the refused line still
    // counts, as the rest has none.
    writeFile(inc, "#include \"" + broken + "\"\n" + clusterSection());
    EXPECT_EQ(readSharedText("#include \"" + inc + "\"\n" + rest), 0);
    EXPECT_TRUE(log.has("Cannot use #include syntax in a file that is already included"));
}

// First a file without any section, where all four complaints must appear in a fixed order, then
// files that lack one section each. The Resource message says Warning, yet its absence fails the
// read with -1 like the others.
TEST_F(SharedFile, EveryMissingSectionIsReportedInOrder) {
    LevelLog log;
    EXPECT_EQ(readSharedText("# nothing\n"), -1);
    const std::string p = lastPath_;
    const std::string expected[] = {
        "readShared(): HostModel section missing or invalid in " + p,
        "readShared(): Warning: Resource section missing or invalid in " + p,
        p + ": HostType section missing or invalid",
        p + ": Cluster section missing or invalid",
    };
    // posOf() gives -1 for a missing text, so the strict comparison fails both for a message that
    // is absent and for one that comes too early.
    int last = -1;
    for (const std::string& e : expected) {
        int at = posOf(log, e);
        EXPECT_GT(at, last) << e << "\n" << log.all();
        last = at;
    }
    EXPECT_FALSE(log.has("attempt to define too many new indices"));

    // The expected line, with the file's path in place of "@".
    struct Case {
        std::string text;
        std::string missing;
    };
    // The last case has a HostType section with nothing in it, which must be reported just like a
    // section that is not there.
    const Case cases[] = {
        {typeSection() + modelSection() + resourceSection(), "@: Cluster section missing or invalid"},
        {clusterSection() + modelSection() + resourceSection(), "@: HostType section missing or invalid"},
        {clusterSection() + typeSection() + resourceSection(), "readShared(): HostModel section missing or invalid in @"},
        {clusterSection() + typeSection() + modelSection(),
         "readShared(): Warning: Resource section missing or invalid in @"},
        {clusterSection() + section("HostType", "") + modelSection() + resourceSection(),
         "@: HostType section missing or invalid"},
    };
    for (const Case& c : cases) {
        resetShared();
        EXPECT_EQ(readSharedText(c.text), -1) << c.missing;
        std::string line = c.missing;
        // Replaces the single "@" of each case. A case without one would make replace() throw,
        // since find() would then return npos.
        line.replace(line.find('@'), 1, lastPath_);
        EXPECT_TRUE(log.has(line)) << line;
    }
}

// Both HostType sections add their types. Of the three HostModel sections the first is empty and
// the second has a keyword line but no rows; neither spoils the good one that follows.
TEST_F(SharedFile, OneGoodSectionOfAKindIsEnough) {
    ASSERT_EQ(readSharedText(clusterSection() + resourceSection() + section("HostType", "TYPENAME\nT1\n") +
                             section("HostType", "TYPENAME\nT2\n") + section("HostModel", "") +
                             section("HostModel", "MODEL CPUFACTOR\n") + modelSection()),
              0);
    // T1 and T2 get consecutive numbers, so the second section continues the table instead of
    // starting it over. m1 gets 2, so the two HostModel sections without rows left no entry
    // behind.
    EXPECT_EQ(validHostType("T1"), 2);
    EXPECT_EQ(validHostType("T2"), 3);
    EXPECT_EQ(validHostModel("m1"), 2);
}

class NewIndex : public SharedModel {
protected:
    void SetUp() override {
        SharedModel::SetUp();
        // Gives each test a Boolean resource and a numeric load index to clash with. The text
        // starts at the keyword line, after the Begin line, and a return of 1 means that the
        // section was accepted.
        ASSERT_EQ(readSection("RESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                              "bigmem Boolean () () (big)\nscratch Numeric 60 N (scratch)\nEnd Resource\n"),
                  1);
    }
    static const char* liName(int i) { return li[i].name; }
};

// The key = value form defines one index per section, the column form one per row. Each call adds
// to the table that the earlier ones left.
TEST_F(NewIndex, BothFormsDefineIndices) {
    EXPECT_EQ(readWith(doindex, "NAME = kv1\nINTERVAL = 20\nINCREASING = Y\nDESCRIPTION = (key value)\nEnd NewIndex\n"),
              1);
    EXPECT_EQ(readWith(doindex, "NAME INTERVAL INCREASING DESCRIPTION\ncol1 10 y (one)\ncol2 10 n (two)\n"
                                "col3 10 yes (three)\nEnd NewIndex\n"),
              1);
    // scratch is row 11; the four new ones follow.
    ASSERT_EQ(allInfo.numIndx, 16);
    // Five user indices are scratch from SetUp and the four read here; with the 11 rows before
    // scratch they make the 16 above.
    ASSERT_EQ(allInfo.numUsrIndx, 5);
    // Y and y both mean increasing. col3 says yes, which is not taken as y, so it ends up with 0
    // just like the n of col2.
    const struct {
        const char* name;
        int increasing;
    } rows[] = {{"kv1", 1}, {"col1", 1}, {"col2", 0}, {"col3", 0}};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(liName(12 + i), rows[i].name);
        EXPECT_EQ(li[12 + i].increasing, rows[i].increasing) << rows[i].name;
        const resItem* r = row(rows[i].name);
        ASSERT_NE(r, nullptr) << rows[i].name;
        EXPECT_EQ(r->flags, RSRC_DYNAMIC | RSRC_GLOBAL);
        EXPECT_EQ(r->valueType, dok::VT_NUMERIC);
    }
    EXPECT_EQ(row("kv1")->interval, 20);
    EXPECT_STREQ(row("kv1")->description, "key value");
    EXPECT_EQ(defaultRunEdok, 1);
}

// Redefining a built-in index is reported but done: it keeps its row, loses RSRC_BUILTIN and takes
// the new interval, direction and description. The number of indices must not change, since no row
// is added.
TEST_F(NewIndex, RedefiningABuiltInIndex) {
    LevelLog log;
    int before = allInfo.numIndx;
    int rowBefore = resNameDefined("r1m");
    EXPECT_EQ(readWith(doindex, "NAME INTERVAL INCREASING DESCRIPTION\nr1m 45 n (redefined)\nEnd NewIndex\n"), 1);
    EXPECT_TRUE(log.has("setIndex(): " + lastPath_ + "(2): Name <r1m> reserved or previously defined;")) << log.all();
    EXPECT_EQ(resNameDefined("r1m"), rowBefore);
    const resItem* r = row("r1m");
    EXPECT_EQ(r->flags & RSRC_BUILTIN, 0);
    EXPECT_EQ(r->interval, 45);
    EXPECT_STREQ(r->description, "redefined");
    EXPECT_EQ(li[1].increasing, 0);
    EXPECT_EQ(allInfo.numIndx, before);
    EXPECT_EQ(defaultRunEdok, 1);
}

TEST_F(NewIndex, RefusedNames) {
    LevelLog log;
    // One character more than the 39 that the message gives as the maximum.
    const std::string forty(40, 'n');
    EXPECT_EQ(readWith(doindex, "NAME INTERVAL INCREASING DESCRIPTION\n"
                                "bigmem 10 y (a)\n"
                                "scratch 10 y (b)\n" +
                                forty + " 10 y (c)\n"
                                "7up 10 y (d)\n"
                                "a.b 10 y (e)\n"
                                "only two\n"
                                "End NewIndex\n"),
              1);
    const std::string p = "setIndex(): " + lastPath_;
    EXPECT_TRUE(log.has(p + "(2): Name <bigmem> is not a dynamic resource; ignored"));
    EXPECT_TRUE(log.has(p + "(3): Name <scratch> reserved or previously defined;ignoring"));
    EXPECT_TRUE(log.has(p + "(4): Name " + forty + " is too long (maximum is 39 chars); ignoring index"));
    EXPECT_TRUE(log.has(p + "(5): Index name <7up> begun with a digit is illegal; ignored"));
    EXPECT_TRUE(log.has(p + "(6): illegal character (one of"));
    EXPECT_TRUE(log.has("doindex(): " + lastPath_ + "(7): values do not match keys for section newindex; ignoring line"));
    // Still the 11 rows and scratch, so no refused row left anything in the table. defaultRunEdok
    // stays 0 too, whereas the tests that define or redefine an index find it at 1.
    EXPECT_EQ(allInfo.numIndx, 12);
    EXPECT_EQ(defaultRunEdok, 0);
}

TEST_F(NewIndex, EmptyAndBrokenSectionsStillSucceed) {
    LevelLog log;
    EXPECT_EQ(readWith(doindex, "End NewIndex\n"), 1);
    EXPECT_EQ(log.levelOf("doindex(): " + lastPath_ + "(1): empty section"), LOG_WARNING);
    EXPECT_EQ(readWith(doindex, "NAME INTERVAL\nx 1\nEnd NewIndex\n"), 1);
    EXPECT_TRUE(log.has("keyword line format error for section newindex; ignoring section"));
    EXPECT_EQ(readWith(doindex, "NAME = kv\nINTERVAL = 3\nEnd NewIndex\n"), 1);
    EXPECT_EQ(resNameDefined("kv"), -1) << "a key without a value defines nothing";
}

class ResourceOrder : public SharedModel {};

TEST_F(ResourceOrder, LoadIndicesThenNumericThenBooleanThenString) {
    struct Row {
        const char* name;
        int type;
        int flags;
    };
    // The kinds are mixed on purpose, and each kind appears twice to show that rows of one kind
    // keep their order. n2 is dynamic but not global, so it must land with the plain numeric
    // resources and not count as a load index.
    const Row rows[] = {
        {"s1", dok::VT_STRING, RSRC_GLOBAL},
        {"b1", dok::VT_BOOLEAN, RSRC_GLOBAL},
        {"n1", dok::VT_NUMERIC, RSRC_GLOBAL},
        {"i1", dok::VT_NUMERIC, RSRC_GLOBAL | RSRC_DYNAMIC},
        {"s2", dok::VT_STRING, RSRC_GLOBAL},
        {"b2", dok::VT_BOOLEAN, RSRC_GLOBAL | RSRC_BUILTIN},
        {"i2", dok::VT_NUMERIC, RSRC_GLOBAL | RSRC_DYNAMIC},
        {"n2", dok::VT_NUMERIC, RSRC_DYNAMIC},
    };
    // Drops the rows already in the table, so that the eight below are all that reCheckRes() has
    // to sort.
    allInfo.nRes = 0;
    for (const Row& r : rows) {
        resItem& item = allInfo.resItems[allInfo.nRes++];
        initResItem(&item);
        mystrncpy(item.name, r.name, sizeof item.name);
        item.valueType = r.type;
        item.flags = r.flags;
    }
    reCheckRes();
    const char* order[] = {"i1", "i2", "n1", "n2", "b1", "b2", "s1", "s2"};
    ASSERT_EQ(allInfo.nRes, 8);
    for (int i = 0; i < 8; i++)
        EXPECT_STREQ(allInfo.resItems[i].name, order[i]) << i;
    EXPECT_EQ(allInfo.numIndx, 2);
    // The short record takes b1, s1 and s2: the numeric rows stay out, and so does b2, which is
    // built in.
    ASSERT_EQ(shortInfo.nRes, 3);
    EXPECT_STREQ(shortInfo.resName[0], "b1");
    EXPECT_STREQ(shortInfo.resName[1], "s1");
    EXPECT_STREQ(shortInfo.resName[2], "s2");
    // Bits follow the positions in the short record: s1 at 1 and s2 at 2 give 2 + 4 = 6, and b1 at
    // 0 leaves its bit clear.
    EXPECT_EQ(shortInfo.stringResBitMaps[0], 0x6);
    EXPECT_EQ(shortInfo.numericResBitMaps[0], 0);
}

TEST_F(ResourceOrder, TheShortRecordTakesTheModels) {
    ASSERT_EQ(readSharedText(validSections()), 0);
    reCheckRes();
    EXPECT_EQ(shortInfo.nModels, 3);
    EXPECT_STREQ(shortInfo.hostModels[2], "m1");
    EXPECT_FLOAT_EQ(shortInfo.cpuFactor[2], 10.0f);
    EXPECT_EQ(allInfo.numIndx, 11);
}

class ConfOpen : public SharedModel {};

TEST_F(ConfOpen, HostKeySpreadsTheDelay) {
    // The letters of hosta add up to 104 + 111 + 115 + 116 + 97 = 543; 543 % 122 is 55, and 55 +
    // 65 = 120. A null name counts as a sum of 0 and gives 65.
    EXPECT_FLOAT_EQ(dok::hostKey("hosta"), 120 / 90.0f);
    EXPECT_FLOAT_EQ(dok::hostKey("z"), (122 % 122 + 65) / 90.0f) << "a sum of 122 is raised to 65";
    EXPECT_FLOAT_EQ(dok::hostKey(nullptr), 65 / 90.0f);
}

TEST_F(ConfOpen, OnlyFailuresOtherThanAMissingFileAreRetried) {
    LevelLog log;
    setParam(DP_NUV_CONF_RETRY_MAX, "2");
    setParam(DP_NUV_CONF_RETRY_INT, "3");
    EXPECT_EQ(confOpen((dir_ / "nosuch").c_str(), "r"), nullptr);
    EXPECT_TRUE(sleeps().empty());

    // A path through a regular file cannot be opened, but is not missing.
    writeFile(dir_ / "plain", "x\n");
    std::string path = dir_ / "plain/inner";
    EXPECT_EQ(confOpen(path.c_str(), "r"), nullptr);
    // The configured interval of 3 is stretched by this host's key, so a key of 120 / 90 would
    // make each sleep 4000. Two equal sleeps are expected, as many as the configured retries.
    int expected = (int)(3.0 * mykey() * 1000);
    EXPECT_EQ(sleeps(), (std::vector<int>{expected, expected}));
    EXPECT_TRUE(log.has(path + ": Not a directory Still trying ...")) << log.all();

    // The recorded sleeps pile up over the test, so they are cleared before checking that the next
    // call adds none.
    sleeps().clear();
    setParam(DP_NUV_CONF_RETRY_MAX, nullptr);
    EXPECT_EQ(confOpen(path.c_str(), "r"), nullptr);
    EXPECT_TRUE(sleeps().empty()) << "no retries unless configured";

    FILE* fp = confOpen((dir_ / "plain").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
}

}  // namespace
}  // namespace daemontest
