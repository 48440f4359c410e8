// The library's reader of the shared file: the built-in start, its sections
// (NewIndex, HostType, HostModel, Resource, Cluster), include files, the
// messages for missing sections, and the built-in external resources it adds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/params.h"
#include "conf/builtin_res.h"
#include "conf/resource_map_reader.h"
#include "conf/shared_reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using dok::test::LogCapture;
using dok::test::TempDir;
using dok::test::writeFile;

namespace {

// The resource counts below are built from this: the NewIndex test, for example, expects 23
// built-in rows, 2 new ones and 3 default external ones, 28 in total.
const int kBuiltIns = 23;
// nprocs, ncores and nthreads are on unless the key says more.
const int kDefaultExt = 3;

// The reader works on process-wide state: sConf, kxerrno, genParams_ and the tables behind the two
// reset functions. Each test therefore starts from a reset and leaves one behind.
class SharedReader : public ::testing::Test {
protected:
    void SetUp() override {
        dok::resetBuiltInMap();
        // The predefined key is read once and then remembered, so without this reset a value set
        // by a test could go unnoticed.
        dok::resetPredefinedRead();
        setPredefined(nullptr);
    }
    void TearDown() override {
        setPredefined(nullptr);
        dok::resetBuiltInMap();
        dok::resetPredefinedRead();
    }
    static void setPredefined(const char* value) {
        // A reference to the slot itself, so the assignment below changes the parameter. The slot
        // owns its string: the old one is freed and the new one is a strdup copy, and null leaves
        // the parameter unset.
        char*& slot = genParams_[GP_NUV_PREDEFINED_RESOURCES].value;
        free(slot);
        slot = value != nullptr ? strdup(value) : nullptr;
    }
    std::string file(const std::string& name, const std::string& text) {
        writeFile(dir / name, text);
        return dir / name;
    }
    // Uses the same file name for each read, so a second read in a test replaces the text, and
    // messages can be matched against dir / "qal.shared".
    sharedConf* read(const std::string& text) { return kx_readshared(file("qal.shared", text).c_str()); }
    // Searches the global sConf, not a pointer the test holds, and compares names with case. The
    // result points into the table, so look the row up again after another read.
    static const resItem* row(const char* name) {
        for (int i = 0; sConf != nullptr && i < sConf->info->nRes; i++) {
            if (strcmp(sConf->info->resItems[i].name, name) == 0)
                return &sConf->info->resItems[i];
        }
        return nullptr;
    }

    TempDir dir;
};

// A complete Cluster section, put into texts that are about something else so that this section is
// present and valid.
const char kCluster[] = "Begin Cluster\nCLUSTERNAME SERVERS\nc1 (h1 h2)\nEnd Cluster\n";

}  // namespace

TEST_F(SharedReader, OnlyAClusterSectionGivesTheBuiltInsAndThreeMessages) {
    LogCapture log;
    // Starts from an error value, so the later check shows that a successful read clears it and
    // does not merely leave it alone.
    kxerrno = KXE_NO_MEMORY;
    sharedConf* conf = read(kCluster);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf, sConf);
    EXPECT_EQ(kxerrno, KXE_NO_ERROR);
    EXPECT_EQ(conf->info->nRes, kBuiltIns + kDefaultExt);
    EXPECT_EQ(conf->info->nTypes, 0);
    EXPECT_EQ(conf->info->nModels, 0);
    // Eleven of the built-in rows are load indices. Later tests count from here: two new indices
    // make 13, and numUsrIndx holds just those two.
    EXPECT_EQ(conf->info->numIndx, 11);
    EXPECT_EQ(conf->info->numUsrIndx, 0);
    EXPECT_EQ(sizeofRes, 1000);
    EXPECT_STREQ(conf->info->resItems[0].name, "r15s");
    EXPECT_EQ(conf->info->resItems[0].flags, RSRC_BUILTIN | RSRC_DYNAMIC | RSRC_GLOBAL | RSRC_RELEASE);
    ASSERT_EQ(conf->numCls, 1);
    EXPECT_STREQ(conf->clusterNames[0], "c1");
    EXPECT_STREQ(conf->servers[0], "h1 h2");

    // The order of the three messages is fixed, HostModel, then Resource, then HostType, so their
    // positions in the log are compared and not just their presence.
    std::string path = dir / "qal.shared";
    std::string text = log.text();
    size_t model = text.find(path + ": HostModel section missing or invalid");
    size_t resource = text.find(path + ": Resource section missing or invalid");
    size_t type = text.find(path + ": HostType section missing or invalid");
    ASSERT_NE(model, std::string::npos);
    ASSERT_NE(resource, std::string::npos);
    ASSERT_NE(type, std::string::npos);
    EXPECT_LT(model, resource);
    EXPECT_LT(resource, type);
    EXPECT_FALSE(log.contains("Cluster section missing"));
}

// The second read must not add to the first: the resource, the host type and the cluster c1 are
// gone, and what remains comes from the second text alone.
TEST_F(SharedReader, ASecondCallStartsAgain) {
    read(std::string(kCluster) +
         "Begin Resource\nRESOURCENAME TYPE\nextra Boolean\nEnd Resource\n"
         "Begin HostType\nTYPENAME\nt1\nEnd HostType\n");
    ASSERT_NE(row("extra"), nullptr);
    ASSERT_EQ(sConf->info->nTypes, 1);
    sharedConf* conf = read("Begin Cluster\nCLUSTERNAME\nc2\nc3\nEnd Cluster\n");
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(row("extra"), nullptr);
    EXPECT_EQ(conf->info->nTypes, 0);
    ASSERT_EQ(conf->numCls, 2);
    EXPECT_STREQ(conf->clusterNames[0], "c2");
    // Without a SERVERS column the entry is an empty string, not null, so it can be used as text
    // directly.
    EXPECT_STREQ(conf->servers[1], "");
}

TEST_F(SharedReader, NewIndexOverridesDynamicRowsOnly) {
    LogCapture log;
    sharedConf* conf = read(
        "Begin NewIndex\nNAME INTERVAL INCREASING DESCRIPTION\n"
        "r15s 20 n (my run queue)\nmaxmem 20 y static\nmyidx 30 y (a new one)\nEnd NewIndex\n"
        "Begin NewIndex\nNAME = other\nINTERVAL = 5\nINCREASING = Y\nDESCRIPTION = x\nEnd NewIndex\n");
    ASSERT_NE(conf, nullptr);
    const resItem* r = row("r15s");
    ASSERT_NE(r, nullptr);
    // The override takes place in the existing row: r15s stays at index 0 and no row is added for
    // it.
    EXPECT_EQ(r - conf->info->resItems, 0);
    // RSRC_BUILTIN and RSRC_RELEASE, both present in the untouched row, are gone after the
    // override.
    EXPECT_EQ(r->flags, RSRC_DYNAMIC | RSRC_GLOBAL);
    EXPECT_EQ(r->interval, 20);
    // INCREASING n gives orderType 1; y gives 0, as myidx shows below.
    EXPECT_EQ(r->orderType, 1);
    EXPECT_EQ(r->valueType, 1);
    EXPECT_STREQ(r->description, "my run queue");
    EXPECT_TRUE(log.contains("setIndex: " + (dir / "qal.shared") +
                             "(3): Name r15s reserved or previously defined; overriding previous index definition"));
    EXPECT_TRUE(log.contains("Name maxmem is not a dynamic resource; ignored"));
    EXPECT_EQ(row("maxmem")->flags & RSRC_DYNAMIC, 0);
    ASSERT_NE(row("myidx"), nullptr);
    EXPECT_EQ(row("myidx")->orderType, 0);
    ASSERT_NE(row("other"), nullptr);
    EXPECT_EQ(row("other")->interval, 5);
    // Four lines give two new rows, myidx and other: r15s reuses its row and maxmem is ignored.
    EXPECT_EQ(conf->info->nRes, kBuiltIns + 2 + kDefaultExt);
    EXPECT_EQ(conf->info->numIndx, 13);
    EXPECT_EQ(conf->info->numUsrIndx, 2);
}

TEST_F(SharedReader, HostModelsOnePerArchitecture) {
    LogCapture log;
    sharedConf* conf = read(
        "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n"
        "m1 10.0 (a1 a2)\nm2 5 a2\nm3 0 a3\nm4 x a4\nm5 2.5 -\nEnd HostModel\n");
    ASSERT_NE(conf, nullptr);
    kxInfo* info = conf->info;
    // m1 takes two entries, one per architecture. m2 is refused because a2 is already taken, m3
    // for a factor of 0 and m4 for a factor that is no number. m5 completes the three, its '-'
    // becoming an empty architecture.
    ASSERT_EQ(info->nModels, 3);
    EXPECT_STREQ(info->hostModels[0], "m1");
    EXPECT_STREQ(info->hostArchs[0], "a1");
    EXPECT_STREQ(info->hostModels[1], "m1");
    EXPECT_STREQ(info->hostArchs[1], "a2");
    // The second entry for m1 repeats the model's name and factor, so the three arrays can be read
    // with one index.
    EXPECT_FLOAT_EQ(info->cpuFactor[1], 10.0f);
    EXPECT_STREQ(info->hostModels[2], "m5");
    EXPECT_STREQ(info->hostArchs[2], "");
    EXPECT_TRUE(log.contains("Duplicate host architecture type found in section HostModel. Architecture type "
                             "must be unique; host model m2 ignored"));
    EXPECT_TRUE(log.contains("Bad cpuFactor for host model m3, ignoring line"));
    EXPECT_TRUE(log.contains("Bad cpuFactor for host model m4, ignoring line"));
    EXPECT_FALSE(log.contains("HostModel section missing"));
}

// The texts go one past each limit: types t1 to t128 are kept and t129 is refused, models m1 to
// m1024 are kept and m1025 is refused. The extra t1 changes nothing in the count.
TEST_F(SharedReader, TableLimitsOfTypesAndModels) {
    std::string text = "Begin HostType\nTYPENAME\n";
    for (int i = 1; i <= 129; i++)
        text += "t" + std::to_string(i) + "\n";
    text += "t1\nEnd HostType\nBegin HostModel\nMODELNAME CPUFACTOR\n";
    for (int i = 1; i <= 1025; i++)
        text += "m" + std::to_string(i) + " 1\n";
    text += "End HostModel\n";
    LogCapture log;
    sharedConf* conf = read(text);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->info->nTypes, 128);
    EXPECT_EQ(conf->info->nModels, 1024);
    EXPECT_TRUE(log.contains("Too many host types defined in section HostType. You can only define up to 128 "
                             "host types; host type t129 ignored"));
    EXPECT_TRUE(log.contains("Too many host models defined in section HostModel. You can only define up to "
                             "1024 host models; host model m1025 ignored"));
    // A name too long, and one holding a forbidden character.
    read("Begin HostType\nTYPENAME\n" + std::string(40, 'x') + "\n" + std::string(39, 'y') +
         "\na.b\nEnd HostType\n");
    // The 39-character name is the one kept, which puts the limit exactly between 39 and 40. The
    // 128 types of the earlier read are gone.
    EXPECT_EQ(sConf->info->nTypes, 1);
    EXPECT_TRUE(log.contains("is too long (maximum is 39 chars); ignoring host type"));
    EXPECT_TRUE(log.contains("illegal character (one of .!-=+*/[]@:&|{}'`\"), ignoring type a.b"));
}

// A numeric resource with an interval becomes dynamic, and one without stays static; both get
// RSRC_RELEASE. The Boolean, String and '!' rows get RSRC_NOT_CONSUMABLE instead. A numeric row
// without INCREASING is dropped, while a string row that has one is kept and just the setting is
// ignored.
TEST_F(SharedReader, ResourceRowsGetTheirFlags) {
    LogCapture log;
    sharedConf* conf = read(
        "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING\n"
        "dyn Numeric 30 Y\nbool1 Boolean - -\nstat Numeric - Y\nnoinc Numeric - -\next ! - -\n"
        "str1 String - Y\n1digit Boolean - -\nmem Boolean - -\nEnd Resource\n");
    ASSERT_NE(conf, nullptr);
    struct Case {
        const char* name;
        int flags;
        int valueType;
    };
    const Case cases[] = {
        {"dyn", RSRC_DYNAMIC | RSRC_GLOBAL | RSRC_RELEASE, 1},
        {"bool1", RSRC_GLOBAL | RSRC_NOT_CONSUMABLE, 0},
        {"stat", RSRC_GLOBAL | RSRC_RELEASE, 1},
        {"ext", RSRC_GLOBAL | RSRC_NOT_CONSUMABLE, 3},
        {"str1", RSRC_GLOBAL | RSRC_NOT_CONSUMABLE, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const resItem* r = row(c.name);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->flags, c.flags);
        EXPECT_EQ(r->valueType, c.valueType);
    }
    EXPECT_EQ(row("noinc"), nullptr);
    EXPECT_EQ(row("1digit"), nullptr);
    // Of the rows here only dyn is a load index, so 11 becomes 12.
    EXPECT_EQ(conf->info->numIndx, 12);
    EXPECT_EQ(conf->info->numUsrIndx, 1);
    EXPECT_TRUE(log.contains("No INCREASING specified for a numeric resource <noinc>; ignoring resource <noinc> in "
                             "section resource"));
    EXPECT_TRUE(log.contains("INCREASING <Y> is not used by the resource <str1> with type <STRING>; ignoring "
                             "INCREASING"));
    EXPECT_TRUE(log.contains("Resource name <1digit> begun with a digit is illegal; ignored"));
    EXPECT_TRUE(log.contains("Resource name mem reserved or previously defined. Ignoring line"));
}

// A missing End does not spoil this section once its row has been read, unlike the Cluster
// section, which is reported as invalid in that case. A section without a title line, in keyword
// form or with an unknown column is invalid.
TEST_F(SharedReader, ResourceSectionValidity) {
    struct Case {
        const char* what;
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"no End", "Begin Resource\nRESOURCENAME TYPE\nr1 Boolean\n", true},
        {"End first", "Begin Resource\nEnd Resource\n", false},
        {"horizontal", "Begin Resource\nRESOURCENAME = r1\nEnd Resource\n", false},
        {"bad title", "Begin Resource\nRESOURCENAME COLOUR\nr1 red\nEnd Resource\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // The read itself succeeds in each case; an invalid section costs a message, not the
        // configuration.
        ASSERT_NE(read(c.text), nullptr);
        EXPECT_EQ(log.contains("Resource section missing or invalid"), !c.valid);
    }
}

TEST_F(SharedReader, IncludeFiles) {
    std::string broken = file("broken.inc", "Begin HostType\nTYPENAME\nt1\n");
    std::string good = file("good.inc", "Begin HostType\nTYPENAME\nt2\nEnd HostType\n");
    {
        LogCapture log;
        // The file without an End line is refused as a whole, so t1 is absent although its row is
        // complete. The next include is still read, and kxerrno stays clear.
        ASSERT_NE(read("#include \"" + broken + "\"\n#include \"" + good + "\"\n" + kCluster), nullptr);
        EXPECT_EQ(kxerrno, KXE_NO_ERROR);
        EXPECT_TRUE(log.contains("Section HostType incomplete in include file."));
        ASSERT_EQ(sConf->info->nTypes, 1);
        EXPECT_STREQ(sConf->info->hostTypes[0], "t2");
        EXPECT_FALSE(log.contains("HostType section missing"));
    }
    {
        LogCapture log;
        ASSERT_NE(read("#include \"" + (dir / "missing.inc") + "\"\n" + kCluster), nullptr);
        // An include that cannot be opened leaves kxerrno set although the call returns a
        // configuration and the Cluster section is read. A null result, not kxerrno, tells that
        // the read failed.
        EXPECT_EQ(kxerrno, KXE_FILE_OPEN);
        EXPECT_TRUE(log.contains("kx_readIncludeshared(): " + (dir / "qal.shared") +
                                 " around line 1: Cannot open included configuration file <" +
                                 (dir / "missing.inc") + ">. #include line ignored."));
        EXPECT_EQ(sConf->numCls, 1);
    }
}

TEST_F(SharedReader, SectionWalk) {
    LogCapture log;
    // The messages carry the number of the Begin line: Host on 1, Colours on 5 and the nameless
    // one on 8. Host has a message of its own, because the name is known but no longer used.
    ASSERT_NE(read("Begin Host\nHOSTNAME\nh1\nEnd Host\nBegin Colours\nred\nEnd Colours\nBegin\nEnd\n"), nullptr);
    std::string path = dir / "qal.shared";
    EXPECT_TRUE(log.contains("kx_readshared: " + path + "(1): section Host no longer needed in this version, ignored"));
    EXPECT_TRUE(log.contains("kx_readshared: " + path + "(5): Invalid section name Colours; ignoring section"));
    EXPECT_TRUE(log.contains("kx_readshared: " + path + "(8): Section name expected after Begin; ignoring section"));
}

TEST_F(SharedReader, Failures) {
    LogCapture log;
    EXPECT_EQ(kx_readshared(nullptr), nullptr);
    EXPECT_EQ(kxerrno, KXE_FILE_OPEN);
    EXPECT_TRUE(log.contains("kx_readshared: filename is NULL"));
    EXPECT_EQ(kx_readshared((dir / "absent").c_str()), nullptr);
    EXPECT_EQ(kxerrno, KXE_FILE_OPEN);
    EXPECT_TRUE(log.contains("kx_readshared: Can't open configuration file <" + (dir / "absent") + ">."));
    // A directory is no configuration file.
    EXPECT_EQ(kx_readshared(dir.path().c_str()), nullptr);
}

TEST_F(SharedReader, BuiltInExternalResources) {
    // Words of the key match in any case: "TLU" enables tlu. The query function is stricter,
    // accepting "tlu" and refusing "TLU".
    setPredefined("TLU llu setnprocs");
    LogCapture log;
    // The site defines tlu as an index of its own: it keeps its definition.
    sharedConf* conf = read(
        "Begin NewIndex\nNAME INTERVAL INCREASING DESCRIPTION\ntlu 60 n mine\nEnd NewIndex\n"
        "Begin Resource\nRESOURCENAME TYPE INCREASING\nnprocs Numeric Y\nsetnprocs Numeric N\nEnd Resource\n");
    ASSERT_NE(conf, nullptr);
    EXPECT_TRUE(log.contains("Predefined external resource <nprocs> cannot be overridden. Ignoring line"));
    EXPECT_TRUE(log.contains("kx_addBuiltInExtRes: resource tlu has defined in external resource, edok will "
                             "override predefined external resource"));
    EXPECT_TRUE(log.contains("kx_addBuiltInExtRes: resource setnprocs has defined in external resource"));
    EXPECT_EQ(row("tlu")->interval, 60);
    const resItem* llu = row("llu");
    ASSERT_NE(llu, nullptr);
    EXPECT_EQ(llu->flags, RSRC_GLOBAL | RSRC_DYNAMIC);
    // A static numeric resource taken from the Resource section would carry RSRC_RELEASE as well,
    // so its absence shows that the built-in definition is in force.
    EXPECT_EQ(row("nprocs")->flags, RSRC_GLOBAL);
    // Absent because the key does not name it, whereas llu, which the key names, gets a row
    // without a line in the file.
    EXPECT_EQ(row("setncores"), nullptr);
    // tlu (NewIndex) and llu are user load indices.
    EXPECT_EQ(conf->info->numUsrIndx, 2);
    // The key names setnprocs, yet it does not count as predefined, and the site's line for it is
    // accepted.
    EXPECT_EQ(isPredefinedResourceName("setnprocs"), 0);
    EXPECT_EQ(isPredefinedResourceName("tlu"), 1);
    EXPECT_EQ(isPredefinedResourceName("TLU"), 0);
}

TEST_F(SharedReader, PredefinedKeyReadOnceAndBounded) {
    // 300 words: only the first 256 are read, so the last name enables nothing.
    std::string value;
    // Makes the words w0 to w298, which puts llu in place 300, beyond the 256 that are read.
    for (int i = 0; i < 299; i++)
        value += "w" + std::to_string(i) + " ";
    setPredefined((value + "llu").c_str());
    EXPECT_EQ(isPredefinedResourceName("llu"), 0);
    // Read once: a later value changes nothing.
    setPredefined("llu");
    EXPECT_EQ(isPredefinedResourceName("llu"), 0);
    // Forgets that the key was read, so the next query sees the value set above.
    dok::resetPredefinedRead();
    EXPECT_EQ(isPredefinedResourceName("llu"), 1);
}

TEST_F(SharedReader, ClusterSection) {
    struct Case {
        const char* what;
        const char* body;
        std::vector<std::string> names;
        std::vector<std::string> servers;
        bool valid;
        const char* message;
    };
    const Case cases[] = {
        {"duplicate kept once", "CLUSTERNAME SERVERS\nc1 (h1 h2)\nc2 -\nc1 h3\nEnd Cluster\n", {"c1", "c2"},
         {"h1 h2", ""}, true, "do_Clusters: %s around line 5: Ignoring duplicate cluster c1"},
        {"no SERVERS column", "CLUSTERNAME\nc1\nc2\nEnd Cluster\n", {"c1", "c2"}, {"", ""}, true, nullptr},
        {"horizontal", "CLUSTERNAME = c1\nEnd Cluster\n", {}, {}, false,
         "do_Clusters: File %s at line 2: Horizontal cluster section not implemented yet; use vertical format; "
         "section ignored"},
        {"no CLUSTERNAME", "SERVERS\nh1\nEnd Cluster\n", {}, {}, false,
         "do_Clusters: %s(2): keyword line: key CLUSTERNAME is missing in section cluster; ignoring section"},
        // The names read before the end of the file are kept.
        {"no End", "CLUSTERNAME\nc1\n", {"c1"}, {""}, false, "do_Clusters: %s(3): Premature EOF in section cluster"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        ASSERT_NE(read(std::string("Begin Cluster\n") + c.body), nullptr);
        std::vector<std::string> names, servers;
        for (int i = 0; i < sConf->numCls; i++) {
            names.emplace_back(sConf->clusterNames[i]);
            servers.emplace_back(sConf->servers[i]);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(servers, c.servers);
        EXPECT_EQ(log.contains("Cluster section missing or invalid"), !c.valid);
        if (c.message != nullptr) {
            std::string m = c.message;
            // Puts the file's path in place of the message's single %s, since the directory
            // differs from run to run.
            m.replace(m.find("%s"), 2, dir / "qal.shared");
            EXPECT_TRUE(log.contains(m)) << log.text();
        }
    }
}
