// The library's reader of a cluster file: administrators and their merge, the
// Host section (names, thresholds, run windows, resources), host-based
// resource maps, the record's verdicts, and the key-table helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/params.h"
#include "base/seams.h"
#include "conf/builtin_res.h"
#include "conf/cluster_reader.h"
#include "conf/neg_notation.h"
#include "conf/resource_map_reader.h"
#include "conf/shared_reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/official_names.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"

using dok::test::LogCapture;
using dok::test::ScopedHook;
using dok::test::TempDir;
using dok::test::writeFile;

namespace {

// The name service of the tests: each known name has one official name.
const std::map<std::string, std::string> kOfficial = {
    {"hostA", "hostA"}, {"hostB", "hostB"}, {"hostC", "hostC"},
    {"hostA.example.com", "hostA.example.com"}, {"alias-of-b", "hostB"},
    {"longofficial", std::string(64, 'l')},
};

// Tests lean on the differences between these rows. mem2 has no interval, so it is static and a
// map of it needs a value; dyn1 has interval 30, so a value given in a map is dropped, and it also
// adds one load index after the eleven built-in ones.
const char kShared[] =
    "Begin Resource\n"
    "RESOURCENAME TYPE    INTERVAL INCREASING DESCRIPTION\n"
    "mem2         Numeric -        N          (static numeric)\n"
    "bool1        Boolean -        -          (a boolean)\n"
    "dyn1         Numeric 30       Y          (dynamic numeric)\n"
    "End Resource\n";

const char kAdmins[] = "Begin ClusterAdmins\nADMINISTRATORS\nadm1\nEnd ClusterAdmins\n";

// Each test writes its own cluster file to a temporary directory and reads it against the resource
// table that SetUp loads from kShared. The reader works on process-wide state (sConf, cConf,
// genParams_, the built-in map), so the fixture resets what it can on both sides of a test.
class ClusterReader : public ::testing::Test {
protected:
    // The resets come before kx_readshared, so that the table is built without leftovers from an
    // earlier test. A fatal failure here keeps the test body from running, so the bodies can use
    // sConf->info without a check.
    void SetUp() override {
        dok::resetBuiltInMap();
        dok::resetPredefinedRead();
        writeFile(dir / "qal.shared", kShared);
        ASSERT_NE(kx_readshared((dir / "qal.shared").c_str()), nullptr);
    }
    // Clearing the parameter comes first, since the slot is global and a test that called
    // readSharedWith would otherwise hand its list to the next one.
    void TearDown() override {
        setPredefined(nullptr);
        dok::resetBuiltInMap();
        dok::resetPredefinedRead();
    }
    // Reads the shared file again with NUV_PREDEFINED_RESOURCES set.
    void readSharedWith(const char* predefined) {
        // The order matters: the parameter is set, then the record of its having been read is
        // reset, and only then is the shared file read again with the new list. The test must call
        // this before it reads a cluster file.
        setPredefined(predefined);
        dok::resetPredefinedRead();
        ASSERT_NE(kx_readshared((dir / "qal.shared").c_str()), nullptr);
    }
    // The slot owns a heap string, so the old one is freed and a copy stored; null leaves the slot
    // empty. The slot is a reference, which makes the assignment reach genParams_ itself. The
    // argument must not point into the slot's present string, because that is freed before the
    // copy is made.
    static void setPredefined(const char* value) {
        char*& slot = genParams_[GP_NUV_PREDEFINED_RESOURCES].value;
        free(slot);
        slot = value != nullptr ? strdup(value) : nullptr;
    }
    // Each call overwrites the same file, so path() fits the messages of every read. checkAdmins
    // is on by default: text without an administrator section then gives null, which is why most
    // tests start with kAdmins or kThreeHosts.
    clusterConf* read(const std::string& text, int checkAdmins = 1) {
        writeFile(dir / "qal.cluster.c1", text);
        return dok::lib::readClusterFile((dir / "qal.cluster.c1").c_str(), sConf->info, checkAdmins);
    }
    // The names are copied in record order, so a comparison checks which hosts were kept and their
    // order as well.
    static std::vector<std::string> hostNames(const clusterConf* c) {
        std::vector<std::string> names;
        for (int i = 0; i < c->numHosts; i++)
            names.emplace_back(c->hosts[i].hostName);
        return names;
    }
    // The order is kept, because the merge of administrator sections is judged by it.
    static std::vector<std::string> admins(const clusterConf* c) {
        std::vector<std::string> names;
        for (int i = 0; i < c->clinfo->nAdmins; i++)
            names.emplace_back(c->clinfo->admins[i]);
        return names;
    }
    std::string path() const { return dir / "qal.cluster.c1"; }

    TempDir dir;
    // Names outside kOfficial, such as nohost and virt1, have no official name for the length of a
    // test, so the results don't depend on the machine's own name service.
    dok::test::ScopedOfficialNames resolver{kOfficial};
};

const char kHostA[] = "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhostA m1 t1 -\nEnd Host\n";

}  // namespace

// The same text is read twice, with the check on and then off. Without the check the record has
// its host and zero administrators, and the pointer returned is the global cConf itself.
TEST_F(ClusterReader, AdministratorsRequiredOnlyWhenAsked) {
    LogCapture log;
    EXPECT_EQ(read(kHostA, 1), nullptr);
    EXPECT_TRUE(log.contains("kx_readcluster: " + path() + "(4): ClusterAdmins section missing or not valid"));
    clusterConf* c = read(kHostA, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, cConf);
    EXPECT_EQ(hostNames(c), std::vector<std::string>{"hostA"});
    EXPECT_EQ(c->clinfo->nAdmins, 0);
}

// Manager names lead in either file order, and the other administrators follow unless already
// listed. With managers (a c) and administrators (b a), the result is a, c, b: b is appended and
// the second a is dropped.
TEST_F(ClusterReader, AdministratorSectionsMergeManagersFirst) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> admins;
    };
    const Case cases[] = {
        {"admins then manager",
         "Begin ClusterAdmins\nADMINISTRATORS\n(b a)\nEnd ClusterAdmins\n"
         "Begin ClusterManager\nMANAGER\n(a c)\nEnd ClusterManager\n",
         {"a", "c", "b"}},
        {"manager then admins",
         "Begin ClusterManager\nMANAGER = (a c)\nEnd ClusterManager\n"
         "Begin ClusterAdmins\nADMINISTRATORS\n(b a)\nEnd ClusterAdmins\n",
         {"a", "c", "b"}},
        {"second manager refused",
         "Begin ClusterManager\nMANAGER\nm1\nEnd ClusterManager\n"
         "Begin ClusterManager\nMANAGER\nm2\nEnd ClusterManager\n",
         {"m1"}},
        {"duplicate name once", "Begin ClusterAdmins\nADMINISTRATORS\n(x y x)\nEnd ClusterAdmins\n", {"x", "y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        clusterConf* conf = read(c.text + kHostA);
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(admins(conf), c.admins);
        // The id is -1 for every name, whichever section it came from.
        for (int i = 0; i < conf->clinfo->nAdmins; i++)
            EXPECT_EQ(conf->clinfo->adminIds[i], -1);
    }
    LogCapture log;
    read(cases[2].text + kHostA);
    EXPECT_TRUE(log.contains("kx_readcluster: " + path() + "(5): More than one clustermanager section defined; ignored."));
}

// All the texts hold a host. That matters because a file without hosts yields a record whatever
// else failed, which would hide the rejections tested here.
TEST_F(ClusterReader, AdministratorSectionEdges) {
    struct Case {
        const char* what;
        std::string text;
        bool record;
        int nAdmins;
    };
    // The first two texts differ only in the End line: a title at the end of the file counts as a
    // section with no names, while a title followed at once by End fails. The first also shows
    // that the administrator check is met by a valid section with zero names.
    const Case cases[] = {
        // A title line and no rows: valid, no administrators.
        {"title is the last line", std::string(kHostA) + "Begin ClusterManager\nMANAGER\n", true, 0},
        {"End right after the title", std::string(kHostA) + "Begin ClusterManager\nMANAGER\nEnd ClusterManager\n",
         false, 0},
        {"empty section", std::string(kHostA) + "Begin ClusterAdmins\nEnd ClusterAdmins\n", false, 0},
        {"bad title", std::string(kHostA) + "Begin ClusterAdmins\nUSERS\nx\nEnd ClusterAdmins\n", false, 0},
        // A failed second kind keeps the first one's administrators.
        {"failed manager after admins", std::string(kAdmins) + kHostA + "Begin ClusterManager\nEnd ClusterManager\n",
         true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clusterConf* conf = read(c.text);
        ASSERT_EQ(conf != nullptr, c.record);
        if (conf != nullptr) {
            EXPECT_EQ(conf->clinfo->nAdmins, c.nAdmins);
        }
    }
}

// A name is judged both as written and as resolved. One without an official name is refused unless
// its resources include vnode, which lets virt1 and the name of 63 letters through. A name of 64
// characters is too long, also when only the official name is that long, as with longofficial.
TEST_F(ClusterReader, HostNamesAreResolvedAndChecked) {
    LogCapture log;
    clusterConf* c = read(std::string(kAdmins) +
                          "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n"
                          "nohost m1 t1 -\n"
                          "virt1 m1 t1 (vnode)\n"
                          "alias-of-b m1 t1 -\n"
                          "hostA m1 t1 -\n"
                          "hostA.example.com m2 t2 -\n" +
                          std::string(64, 'h') + " m1 t1 -\n" + std::string(63, 'k') + " m1 t1 (vnode)\n" +
                          "longofficial m1 t1 -\n"
                          "End Host\n");
    ASSERT_NE(c, nullptr);
    // The alias is stored under its official name hostB. hostA.example.com is absent although its
    // official name differs from hostA: the two count as one host, so the later line is a
    // redefinition.
    EXPECT_EQ(hostNames(c), (std::vector<std::string>{"virt1", "hostB", "hostA", std::string(63, 'k')}));
    std::string at = "do_Hosts: " + path();
    EXPECT_TRUE(log.contains(at + "(7): Invalid hostname nohost in section host. Ignoring host"));
    EXPECT_TRUE(log.contains("addHost: " + path() + "(11): host <hostA.example.com> redefined, using previous "
                             "definition"));
    EXPECT_TRUE(log.contains(at + "(12): too long host name, ignored."));
    EXPECT_TRUE(log.contains(at + "(14): too long host name, ignored."));
    // hosts[2] is hostA, and its model m1 shows that the first definition stood; the refused line
    // had m2.
    EXPECT_STREQ(c->hosts[2].hostModel, "m1");
}

// A dash in a column and a column left out of the title are different inputs. For ND the dash
// gives 0, but the absent column gives 2147483647, as the hostC row in the second section shows.
// Two Host sections add to one host list.
TEST_F(ClusterReader, HostColumns) {
    LogCapture log;
    clusterConf* c = read(std::string(kAdmins) +
                          "Begin Host\n"
                          "HOSTNAME MODEL TYPE ND RESOURCES ut it REXPRI SERVER RUNWINDOW\n"
                          "hostA    !     !    3  -         -  -  7      0      (8:00-17:00 1:8:0-5:17:0)\n"
                          "hostB    m1    t1   -  -         80 5  -      -      -\n"
                          "End Host\n"
                          "Begin Host\nHOSTNAME MODEL TYPE RESOURCES R SERVER\nhostC m t - 0 1\nEnd Host\n");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->numHosts, 3);
    const hostDesc& a = c->hosts[0];
    EXPECT_STREQ(a.hostModel, "!");
    EXPECT_STREQ(a.hostType, "!");
    EXPECT_EQ(a.nDisks, 3);
    EXPECT_EQ(a.hostWord1, 7);
    EXPECT_EQ(a.isServer, 0);
    // The outer parentheses are removed and the windows inside are joined as they were written.
    EXPECT_STREQ(a.windows, "8:00-17:00 1:8:0-5:17:0");
    // r15s r1m r15m ut pg io ls it tmp swp mem and the user index dyn1.
    ASSERT_EQ(a.numIndx, 12);
    EXPECT_EQ(a.busyThreshold[3], 2147483648.0f);
    // The default of an unset threshold depends on the index: large and positive for ut and dyn1,
    // large and negative for it. The value is 2 to the power 31, since a float can't hold
    // 2147483647 exactly.
    EXPECT_EQ(a.busyThreshold[7], -2147483648.0f);
    EXPECT_EQ(a.busyThreshold[11], 2147483648.0f);
    const hostDesc& b = c->hosts[1];
    // A ut above 1 is taken as a percentage, so 80 becomes 0.8. The 5 given for it stays 5, so the
    // scaling isn't applied to every index.
    EXPECT_FLOAT_EQ(b.busyThreshold[3], 0.8f);
    EXPECT_FLOAT_EQ(b.busyThreshold[7], 5.0f);
    EXPECT_EQ(b.nDisks, 0);
    EXPECT_EQ(b.isServer, 0);
    EXPECT_EQ(b.windows, nullptr);
    EXPECT_TRUE(log.contains("value for threshold ut <80.00> is greater than 1, assumming < 80.0%>"));
    const hostDesc& h = c->hosts[2];
    EXPECT_EQ(h.nDisks, 2147483647);
    EXPECT_EQ(h.hostWord1, 0);
    // hostC has R 0 and SERVER 1. SERVER wins when both columns are present, and R is dropped with
    // a message.
    EXPECT_EQ(h.isServer, 1);
    EXPECT_TRUE(log.contains("you cannot define both 'R' and 'SERVER'. 'R' ignored"));
}

// One RESOURCES list feeds two places: booleans stay in the host's own list, while numeric
// resources become resource maps for that host. The messages show the form they take on the way,
// as dyn1=3 on hostA is reported as instance 3@[hostA].
TEST_F(ClusterReader, HostResourcesAndMaps) {
    LogCapture log;
    clusterConf* c = read(std::string(kAdmins) +
                          "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n"
                          "hostA m t (mem2=5 bool1=yes !bool1 !bool1 dyn1=3 undefined x=a@b)\n"
                          "hostB m t (mem2)\n"
                          "End Host\n");
    ASSERT_NE(c, nullptr);
    const hostDesc& a = c->hosts[0];
    // Four boolean words leave two entries. bool1=yes loses its value but is kept, and the second
    // !bool1 is a duplicate. bool1 and !bool1 are compared as written, so they stand side by side.
    ASSERT_EQ(a.nRes, 2);
    EXPECT_STREQ(a.resources[0], "bool1");
    EXPECT_STREQ(a.resources[1], "!bool1");
    std::string at = path() + "(7): ";
    EXPECT_TRUE(log.contains("do_Hosts: " + at + "boolean resource <bool1> cannot have value <yes>; ignoring the value"));
    EXPECT_TRUE(log.contains("do_Hosts: " + at + "Resource <!bool1> multiply specified for host hostA in section host. "
                             "Ignored."));
    EXPECT_TRUE(log.contains("checkAndAddResourceMap(): " + at + "Resource name <undefined> is  not defined; "
                             "ignoring line"));
    EXPECT_TRUE(log.contains("character \"@\", \"[\", and \"]\" are not allowed in <a@b> of resource <x>; ignoring "
                             "the resource"));
    EXPECT_TRUE(log.contains("addResourceMap: " + at + "Value <3> ignored for dynamic resource <dyn1>, instance "
                             "<3@[hostA]>"));
    EXPECT_TRUE(log.contains("addResourceMap: " + path() + "(8): Value must be defined for static resource; "
                             "ignoring resource <mem2>, instance <[hostB]>"));
    // One record per map: mem2 on hostA with 5, dyn1 on hostA without a value.
    ASSERT_EQ(c->numShareRes, 2);
    EXPECT_STREQ(c->shareRes[0].resourceName, "mem2");
    ASSERT_EQ(c->shareRes[0].numInstances, 1);
    EXPECT_STREQ(c->shareRes[0].instances[0].value, "5");
    ASSERT_EQ(c->shareRes[0].instances[0].numHosts, 1);
    EXPECT_STREQ(c->shareRes[0].instances[0].hostNames[0], "hostA");
    EXPECT_STREQ(c->shareRes[1].resourceName, "dyn1");
    // The value 3 was dropped, not the map: a dynamic resource keeps its instance with an empty
    // value. A static one without a value is refused, which is why mem2 has hostA but not hostB.
    EXPECT_STREQ(c->shareRes[1].instances[0].value, "");
    // A mapped resource is shared now.
    for (int i = 0; i < sConf->info->nRes; i++) {
        const resItem& r = sConf->info->resItems[i];
        if (strcmp(r.name, "mem2") == 0) {
            // The mask leaves the other flag bits out of the comparison, so this checks that
            // SHARED is set and GLOBAL cleared.
            EXPECT_EQ(r.flags & (RSRC_SHARED | RSRC_GLOBAL), RSRC_SHARED);
        }
    }
}

// The verdict is whether a record comes back at all. A failed section costs the record once there
// is a host, even if an earlier Host section was good. Bad words within a row, skipped sections
// and unknown section names only cause messages.
TEST_F(ClusterReader, RecordVerdicts) {
    struct Case {
        const char* what;
        std::string text;
        bool record;
        const char* message;
    };
    const Case cases[] = {
        {"only administrators", std::string(kAdmins), true, "No hosts configured."},
        // No hosts: the record whatever failed.
        {"only administrators and a failed section",
         std::string(kAdmins) + "Begin Parameters\nEXINTERVAL\n15\nEnd Parameters\n", true, "No hosts configured."},
        {"failed Host section after a good one",
         std::string(kAdmins) + kHostA + "Begin Host\nHOSTNAME MODEL TYPE\nhostB m t\nEnd Host\n", false,
         "keyword line: key RESOURCES is missing in section host, ignoring section"},
        {"window of refused words",
         std::string(kAdmins) + "Begin Host\nHOSTNAME MODEL TYPE RESOURCES RUNWINDOW\nhostA m t - 8\nhostB m t - -\n"
                                "End Host\n",
         true, "do_Hosts: validWindow() failed."},
        {"remote clusters skipped, unknown section ignored",
         std::string(kAdmins) + kHostA + "Begin RemoteClusters\nCLUSTERNAME\nc9\nEnd RemoteClusters\n"
                                         "Begin Colours\nEnd Colours\n",
         true, "Invalid section name Colours, ignoring section"},
        {"empty Host section", std::string(kAdmins) + kHostA + "Begin Host\nEnd Host\n", false, "empty host section"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        clusterConf* conf = read(c.text);
        EXPECT_EQ(conf != nullptr, c.record);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

// Null arguments and a file that can't be opened all give null. The third call names a file that
// was never written to the directory.
TEST_F(ClusterReader, ArgumentsAndOpening) {
    LogCapture log;
    EXPECT_EQ(dok::lib::readClusterFile(nullptr, sConf->info), nullptr);
    EXPECT_EQ(kxerrno, KXE_FILE_OPEN);
    EXPECT_TRUE(log.contains("kx_readcluster: filename is NULL"));
    EXPECT_EQ(dok::lib::readClusterFile(path().c_str(), nullptr), nullptr);
    EXPECT_TRUE(log.contains("kx_readcluster: QAL information is NULL"));
    EXPECT_EQ(dok::lib::readClusterFile((dir / "absent").c_str(), sConf->info), nullptr);
    EXPECT_EQ(kxerrno, KXE_FILE_OPEN);
}

TEST(ClusterReaderWindows, ParseWindow) {
    struct Case {
        const char* text;
        const char* result;  // null: no valid word
        const char* message;
    };
    // Words are judged one by one. In "1:8:0-17:0 8-9" the first has a day on one side only, so it
    // is dropped as ambiguous and "8-9" remains. The hour 24 and the minute 60 are out of range, a
    // lone "8" is no span, and both 0 and 7 pass as days.
    const Case cases[] = {
        {"8:00-17:00 1:8:0-5:17:0", "8:00-17:00 1:8:0-5:17:0", nullptr},
        {"8-17:30", "8-17:30", nullptr},
        {"1:8:0-17:0 8-9", "8-9", "Ambiguous time in Host"},
        {"24-3", nullptr, "Bad time expression in Host"},
        {"8:60-9", nullptr, "Bad time expression in Host"},
        {"8", nullptr, "Bad time expression in Host"},
        {"0:8:0-7:9:0", "0:8:0-7:9:0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        int line = 12;
        // The error is cleared for each case, so that the value checked below must come from this
        // call.
        kxerrno = KXE_NO_ERROR;
        char* w = parsewindow(c.text, "f.cluster", &line, "Host");
        if (c.result == nullptr) {
            EXPECT_EQ(w, nullptr);
        } else {
            EXPECT_STREQ(w, c.result);
        }
        // The caller owns the returned text. It is null when no word was valid, and free accepts
        // that.
        free(w);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message));
            // An ambiguous word gets this located message too, in addition to its own.
            EXPECT_TRUE(log.contains("File f.cluster section Host at line 12: Bad time expression <"));
            EXPECT_EQ(kxerrno, KXE_QAL_CONF_SYNTAX);
        }
    }
    // Null text gives null even when the line pointer is null as well.
    EXPECT_EQ(parsewindow(nullptr, "f", nullptr, "Host"), nullptr);
}

TEST(ClusterReaderKeys, InitKeyListAndFreeKeyVal) {
    keyList keys[5];
    // The entries start with junk so that the checks prove they were overwritten. The value 1 is
    // no heap pointer: initkeylist must replace val without freeing or reading it.
    for (keyList& k : keys)
        k = keyList{"junk", reinterpret_cast<char*>(1), 7};
    initkeylist(keys, 3, 5, nullptr);
    EXPECT_STREQ(keys[0].key, "r15s");
    EXPECT_STREQ(keys[2].key, "r15m");
    for (const keyList& k : keys) {
        EXPECT_EQ(k.val, nullptr);
        EXPECT_EQ(k.position, -1);
    }
    // With a table: only its dynamic numeric rows, at most as many as asked.
    resItem rows[3] = {};
    strcpy(rows[0].name, "s1");
    rows[0].valueType = dok::VT_STRING;
    rows[0].flags = RSRC_DYNAMIC;
    strcpy(rows[1].name, "n1");
    rows[1].valueType = dok::VT_NUMERIC;
    rows[1].flags = RSRC_DYNAMIC;
    strcpy(rows[2].name, "n2");
    rows[2].valueType = dok::VT_NUMERIC;
    // Of the three rows only n1 qualifies: s1 is a string and n2 lacks the dynamic flag. Two keys
    // are asked for, so the second is left as an empty string.
    kxInfo info{};
    info.nRes = 3;
    info.resItems = rows;
    initkeylist(keys, 2, 2, &info);
    EXPECT_STREQ(keys[0].key, "n1");
    EXPECT_STREQ(keys[1].key, "");
    // A null key ends the list for freekeyval. An empty key doesn't, since keys[1] has one and
    // keys[3] must still be reached.
    keys[4].key = nullptr;
    // The values come from strdup because freekeyval frees them and sets them to null. keys[3]
    // shows that this happens even when its position is -1.
    keys[0].val = strdup("a");
    keys[3].val = strdup("b");
    keys[3].position = -1;
    freekeyval(keys);
    EXPECT_EQ(keys[0].val, nullptr);
    EXPECT_EQ(keys[3].val, nullptr);
}

namespace {

const char kThreeHosts[] =
    "Begin ClusterAdmins\nADMINISTRATORS\nadm1\nEnd ClusterAdmins\n"
    "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhostA m t -\nhostB m t -\nhostC m t -\nEnd Host\n";

// The instances of a record as "value@host host" texts.
std::vector<std::string> instancesOf(const sharedResDesc& rec) {
    std::vector<std::string> out;
    for (int i = 0; i < rec.numInstances; i++) {
        // The brackets are left out: 5@[hostA hostB] becomes "5@hostA hostB", and an instance
        // without a value starts with "@".
        std::string text = std::string(rec.instances[i].value) + "@";
        for (int h = 0; h < rec.instances[i].numHosts; h++)
            text += (h > 0 ? " " : "") + std::string(rec.instances[i].hostNames[h]);
        out.push_back(text);
    }
    return out;
}

}  // namespace

// A refused row costs only itself; the cluster record is expected in every case.
TEST_F(ClusterReader, ResourceMapRows) {
    // tlu and setnprocs must be enabled before the cases run. They show two outcomes of the same
    // list: a map row for tlu is refused, while one for setnprocs is taken.
    readSharedWith("tlu setnprocs");
    struct Case {
        const char* what;
        const char* row;
        std::vector<std::string> instances;  // of the one record made, if any
        const char* message;                  // after "<function>: <path>(13): "
    };
    // The damage decides how much is lost. Brackets that don't pair up, two opening and one
    // closing here, refuse the whole location. A malformed instance loses only itself, so after
    // 5@xy[hostA] the reader goes on to 7@[hostC].
    const Case cases[] = {
        {"two instances", "mem2 (5@[hostA hostB] 7@[hostC])", {"5@hostA hostB", "7@hostC"}, nullptr},
        {"dynamic without a value", "dyn1 [hostA]", {"@hostA"}, nullptr},
        {"dynamic with a value", "dyn1 5@[hostA]", {"@hostA"},
         "addResourceMap: %s(13): Value <5> ignored for dynamic resource <dyn1>, instance <5@[hostA]>"},
        {"unpaired brackets", "mem2 (5@[hostA 7@[hostB])", {},
         "addResourceMap: %s(13): number of '[' is not match that of ']' in <5@[hostA 7@[hostB]> for resource "
         "<mem2>; ignoring"},
        {"an instance without [", "mem2 (5@xy[hostA] 7@[hostC])", {"7@hostC"},
         "addResourceMap: %s(13): No <[>  for instance in <5@xy[hostA] 7@[hostC]>; ignoring"},
        {"a value without @", "mem2 (5 %[hostA] 6@[hostB])", {"6@hostB"},
         "addResourceMap: %s(13): Bad format for instance <5 %[hostA]>; ignoringthe instance"},
        {"all but one host", "mem2 (5@[all ~hostB])", {"5@hostA hostC"}, nullptr},
        {"every host excluded", "mem2 (5@[all ~hostA ~hostB ~hostC])", {},
         "checkAndAddResourceMap(): %s(13): convertNegNotation_: all the hosts are to be excluded 5@[] !"},
        {"predefined external", "tlu [hostA]", {},
         "checkAndAddResourceMap(): %s(13): Resource <tlu> is already specified as a predefined external resource "
         "in qal.conf or nuv.conf with the parameter NUV_PREDEFINED_RESOURCES; ignoring resource <tlu> as a "
         "shared resource"},
        {"mappable built-in", "setnprocs (4@[hostA])", {"4@hostA"}, nullptr},
        {"undefined", "nores [hostA]", {},
         "checkAndAddResourceMap(): %s(13): Resource name <nores> is  not defined; ignoring line"},
        {"built-in", "mem [hostA]", {},
         "checkAndAddResourceMap(): %s(13): Built-in resource mem can't be redefined as shared resource here. "
         "Ignoring line"},
        {"no location", "mem2 -", {},
         "checkAndAddResourceMap(): %s(13): No LOCATION specified for resource <mem2>; ignoring the line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        clusterConf* conf = read(std::string(kThreeHosts) + "Begin ResourceMap\nRESOURCENAME LOCATION\n" + c.row +
                                 "\nEnd ResourceMap\n");
        ASSERT_NE(conf, nullptr);
        // The built-in map of tlu comes last.
        std::string name = std::string(c.row).substr(0, std::string(c.row).find(' '));
        std::vector<const sharedResDesc*> records;
        for (int i = 0; i < conf->numShareRes; i++) {
            if (name == conf->shareRes[i].resourceName)
                records.push_back(&conf->shareRes[i]);
        }
        // What remains is the work of the row alone. pop_back needs a record to remove, which
        // holds because tlu was enabled above and so has its built-in map in every read.
        if (name == "tlu")
            records.pop_back();
        if (c.instances.empty()) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(instancesOf(*records[0]), c.instances);
        }
        if (c.message != nullptr) {
            std::string m = c.message;
            // The path is known only at run time, so it is put in here. Every message in the table
            // must contain %s, as replace throws when find has no match.
            m.replace(m.find("%s"), 2, path());
            EXPECT_TRUE(log.contains(m)) << log.text();
        }
    }
    // A mapped resource is shared, no longer global.
    for (int i = 0; i < sConf->info->nRes; i++) {
        const resItem& r = sConf->info->resItems[i];
        // These flags belong to the shared table, which is not read again between cases, so this
        // checks the state left by all the rows together.
        if (strcmp(r.name, "mem2") == 0 || strcmp(r.name, "setnprocs") == 0) {
            EXPECT_EQ(r.flags & (RSRC_SHARED | RSRC_GLOBAL), RSRC_SHARED) << r.name;
        }
    }
    // Although it is still named in the parameter, setnprocs stops counting as predefined once a
    // row has mapped it.
    EXPECT_EQ(isPredefinedResourceName("setnprocs"), 0);
}

// The two kinds of section treat emptiness differently: empty Parameters pass, while an empty
// ResourceMap costs the record. A ResourceMap cut off by the end of the file is reported, but the
// record is kept.
TEST_F(ClusterReader, ParametersAndResourceMapSections) {
    struct Case {
        const char* what;
        const char* section;
        bool record;
        const char* message;
    };
    const Case cases[] = {
        {"horizontal Parameters", "Begin Parameters\nEXINTERVAL = 15\nPROBE_TIMEOUT = 3\nEnd Parameters\n", true,
         nullptr},
        {"vertical Parameters", "Begin Parameters\nEXINTERVAL PROBE_TIMEOUT\n15 3\nEnd Parameters\n", false,
         "do_Clparams: %s(12): vertical section not supported, ignoring section"},
        {"empty Parameters", "Begin Parameters\nEnd Parameters\n", true, nullptr},
        {"empty ResourceMap", "Begin ResourceMap\nEnd ResourceMap\n", false,
         "doResourceMap: %s(12): Empty resourceMap, no keywords or resources defined."},
        {"ResourceMap without LOCATION", "Begin ResourceMap\nRESOURCENAME\nmem2\nEnd ResourceMap\n", false,
         "doResourceMap: %s(12): keyword line format error for section resource, ignoring section"},
        {"ResourceMap without End", "Begin ResourceMap\nRESOURCENAME LOCATION\nmem2 5@[hostA]\n", true,
         "doResourceMap: %s(13): Premature EOF in section resourceMap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        clusterConf* conf = read(std::string(kThreeHosts) + c.section);
        EXPECT_EQ(conf != nullptr, c.record);
        if (c.message != nullptr) {
            std::string m = c.message;
            m.replace(m.find("%s"), 2, path());
            EXPECT_TRUE(log.contains(m)) << log.text();
        }
    }
}

TEST_F(ClusterReader, BuiltInMapsOfEnabledRows) {
    readSharedWith("tlu");
    LogCapture log;
    clusterConf* conf = read(kThreeHosts);
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(conf->numShareRes, 1);
    EXPECT_STREQ(conf->shareRes[0].resourceName, "tlu");
    // The built-in map has no value and names the word default in place of a host.
    EXPECT_EQ(instancesOf(conf->shareRes[0]), std::vector<std::string>{"@default"});
    for (int i = 0; i < sConf->info->nRes; i++) {
        const resItem& r = sConf->info->resItems[i];
        if (strcmp(r.name, "tlu") == 0) {
            // The whole flag word is compared here, so any further bit, GLOBAL included, would
            // fail the test.
            EXPECT_EQ(r.flags, RSRC_DYNAMIC | RSRC_SHARED);
        }
    }
    // llu is not enabled: no map, no message.
    EXPECT_FALSE(log.contains("llu"));
}

TEST(NegNotation, AllHostsButSome) {
    struct Case {
        const char* location;
        int result;
        const char* rewritten;
        std::vector<std::string> excluded;
    };
    // The result is the number of hosts left, 0 if all are excluded, or -1 if the text isn't
    // rewritten. Text around the brackets is kept, so 5@[all ~hostB] becomes 5@[hostA hostC], but
    // other words inside are dropped. HOSTB.example.com excludes hostB, so case and domain don't
    // count. "all" is also found at the end of xall, but not outside the brackets.
    const Case cases[] = {
        {"5@[all ~hostB]", 2, "5@[hostA hostC]", {"hostB"}},
        {"[ all ~HOSTB.example.com ~hostC other ]", 1, "[hostA]", {"HOSTB.example.com", "hostC"}},
        {"[xall ~hostA] 7@[hostB]", 2, "[hostB hostC] 7@[hostB]", {"hostA"}},
        {"[all ~hostA ~hostB ~hostC]", 0, "[]", {"hostA", "hostB", "hostC"}},
        {"[all ~-x]", -1, nullptr, {}},
        {"[some ~hostA] all ", -1, nullptr, {}},
        {"all ~hostA", -1, nullptr, {}},
    };
    char a[] = "hostA", b[] = "hostB", c3[] = "hostC";
    char* hosts[] = {a, b, c3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        // The function gets the address of this pointer and may change the text, so it needs a
        // heap copy instead of the literal.
        char* location = strdup(c.location);
        char** excluded = nullptr;
        int numExcluded = -1;
        EXPECT_EQ(convertNegNotation_(&location, hosts, 3, &excluded, &numExcluded), c.result);
        // On -1 the location must be exactly as it was passed in.
        EXPECT_STREQ(location, c.rewritten != nullptr ? c.rewritten : c.location);
        if (c.result >= 0) {
            ASSERT_EQ(numExcluded, (int)c.excluded.size());
            for (int i = 0; i < numExcluded; i++)
                EXPECT_EQ(excluded[i], c.excluded[(size_t)i]);
        }
        // The caller owns the array and each name in it. The loop also covers results of -1, where
        // the array may still be null.
        for (int i = 0; excluded != nullptr && i < numExcluded; i++)
            free(excluded[i]);
        free(excluded);
        free(location);
    }
}
