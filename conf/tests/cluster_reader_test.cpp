// The library's reader of a cluster file: administrators and their merge, the
// Host section (names, thresholds, run windows, resources), host-based
// resource maps, the record's verdicts, and the key-table helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/seams.h"
#include "conf/builtin_res.h"
#include "conf/cluster_reader.h"
#include "conf/resource_map_reader.h"
#include "conf/shared_reader.h"
#include "tests/support/log_capture.h"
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

char* fakeOfficial(const char* name, char* buf, int size) {
    auto it = kOfficial.find(name);
    if (it == kOfficial.end() || (int)it->second.size() >= size)
        return nullptr;
    strcpy(buf, it->second.c_str());
    return buf;
}

const char kShared[] =
    "Begin Resource\n"
    "RESOURCENAME TYPE    INTERVAL INCREASING DESCRIPTION\n"
    "mem2         Numeric -        N          (static numeric)\n"
    "bool1        Boolean -        -          (a boolean)\n"
    "dyn1         Numeric 30       Y          (dynamic numeric)\n"
    "End Resource\n";

const char kAdmins[] = "Begin ClusterAdmins\nADMINISTRATORS\nadm1\nEnd ClusterAdmins\n";

class ClusterReader : public ::testing::Test {
protected:
    void SetUp() override {
        dok::resetBuiltInMap();
        dok::resetPredefinedRead();
        writeFile(dir / "qal.shared", kShared);
        ASSERT_NE(kx_readshared((dir / "qal.shared").c_str()), nullptr);
    }
    clusterConf* read(const std::string& text, int checkAdmins = 1) {
        writeFile(dir / "qal.cluster.c1", text);
        return kx_readcluster_ex((dir / "qal.cluster.c1").c_str(), sConf->info, checkAdmins);
    }
    static std::vector<std::string> hostNames(const clusterConf* c) {
        std::vector<std::string> names;
        for (int i = 0; i < c->numHosts; i++)
            names.emplace_back(c->hosts[i].hostName);
        return names;
    }
    static std::vector<std::string> admins(const clusterConf* c) {
        std::vector<std::string> names;
        for (int i = 0; i < c->clinfo->nAdmins; i++)
            names.emplace_back(c->clinfo->admins[i]);
        return names;
    }
    std::string path() const { return dir / "qal.cluster.c1"; }

    TempDir dir;
    ScopedHook<char* (*)(const char*, char*, int)> resolver{kxOfficialHostNameHook, fakeOfficial};
};

const char kHostA[] = "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhostA m1 t1 -\nEnd Host\n";

}  // namespace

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
        for (int i = 0; i < conf->clinfo->nAdmins; i++)
            EXPECT_EQ(conf->clinfo->adminIds[i], -1);
    }
    LogCapture log;
    read(cases[2].text + kHostA);
    EXPECT_TRUE(log.contains("kx_readcluster: " + path() + "(5): More than one clustermanager section defined; ignored."));
}

TEST_F(ClusterReader, AdministratorSectionEdges) {
    struct Case {
        const char* what;
        std::string text;
        bool record;
        int nAdmins;
    };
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
    EXPECT_EQ(hostNames(c), (std::vector<std::string>{"virt1", "hostB", "hostA", std::string(63, 'k')}));
    std::string at = "do_Hosts: " + path();
    EXPECT_TRUE(log.contains(at + "(7): Invalid hostname nohost in section host. Ignoring host"));
    EXPECT_TRUE(log.contains("addHost: " + path() + "(11): host <hostA.example.com> redefined, using previous "
                             "definition"));
    EXPECT_TRUE(log.contains(at + "(12): too long host name, ignored."));
    EXPECT_TRUE(log.contains(at + "(14): too long host name, ignored."));
    EXPECT_STREQ(c->hosts[2].hostModel, "m1");
}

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
    EXPECT_STREQ(a.windows, "8:00-17:00 1:8:0-5:17:0");
    // r15s r1m r15m ut pg io ls it tmp swp mem and the user index dyn1.
    ASSERT_EQ(a.numIndx, 12);
    EXPECT_EQ(a.busyThreshold[3], 2147483648.0f);
    EXPECT_EQ(a.busyThreshold[7], -2147483648.0f);
    EXPECT_EQ(a.busyThreshold[11], 2147483648.0f);
    const hostDesc& b = c->hosts[1];
    EXPECT_FLOAT_EQ(b.busyThreshold[3], 0.8f);
    EXPECT_FLOAT_EQ(b.busyThreshold[7], 5.0f);
    EXPECT_EQ(b.nDisks, 0);
    EXPECT_EQ(b.isServer, 0);
    EXPECT_EQ(b.windows, nullptr);
    EXPECT_TRUE(log.contains("value for threshold ut <80.00> is greater than 1, assumming < 80.0%>"));
    const hostDesc& h = c->hosts[2];
    EXPECT_EQ(h.nDisks, 2147483647);
    EXPECT_EQ(h.hostWord1, 0);
    EXPECT_EQ(h.isServer, 1);
    EXPECT_TRUE(log.contains("you cannot define both 'R' and 'SERVER'. 'R' ignored"));
}

TEST_F(ClusterReader, HostResourcesAndMaps) {
    LogCapture log;
    clusterConf* c = read(std::string(kAdmins) +
                          "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n"
                          "hostA m t (mem2=5 bool1=yes !bool1 !bool1 dyn1=3 undefined x=a@b)\n"
                          "hostB m t (mem2)\n"
                          "End Host\n");
    ASSERT_NE(c, nullptr);
    const hostDesc& a = c->hosts[0];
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
    EXPECT_STREQ(c->shareRes[1].instances[0].value, "");
    // A mapped resource is shared now.
    for (int i = 0; i < sConf->info->nRes; i++) {
        const resItem& r = sConf->info->resItems[i];
        if (strcmp(r.name, "mem2") == 0) {
            EXPECT_EQ(r.flags & (RSRC_SHARED | RSRC_GLOBAL), RSRC_SHARED);
        }
    }
}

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

TEST_F(ClusterReader, ArgumentsAndOpening) {
    LogCapture log;
    EXPECT_EQ(kx_readcluster(nullptr, sConf->info), nullptr);
    EXPECT_EQ(kxerrno, KXE_FILE_OPEN);
    EXPECT_TRUE(log.contains("kx_readcluster: filename is NULL"));
    EXPECT_EQ(kx_readcluster(path().c_str(), nullptr), nullptr);
    EXPECT_TRUE(log.contains("kx_readcluster: QAL information is NULL"));
    EXPECT_EQ(kx_readcluster((dir / "absent").c_str(), sConf->info), nullptr);
    EXPECT_EQ(kxerrno, KXE_FILE_OPEN);
}

TEST(ClusterReaderWindows, ParseWindow) {
    struct Case {
        const char* text;
        const char* result;  // null: no valid word
        const char* message;
    };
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
        kxerrno = KXE_NO_ERROR;
        char* w = parsewindow(c.text, "f.cluster", &line, "Host");
        if (c.result == nullptr) {
            EXPECT_EQ(w, nullptr);
        } else {
            EXPECT_STREQ(w, c.result);
        }
        free(w);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message));
            EXPECT_TRUE(log.contains("File f.cluster section Host at line 12: Bad time expression <"));
            EXPECT_EQ(kxerrno, KXE_QAL_CONF_SYNTAX);
        }
    }
    EXPECT_EQ(parsewindow(nullptr, "f", nullptr, "Host"), nullptr);
}

TEST(ClusterReaderKeys, InitKeyListAndFreeKeyVal) {
    keyList keys[5];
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
    kxInfo info{};
    info.nRes = 3;
    info.resItems = rows;
    initkeylist(keys, 2, 2, &info);
    EXPECT_STREQ(keys[0].key, "n1");
    EXPECT_STREQ(keys[1].key, "");
    keys[4].key = nullptr;
    keys[0].val = strdup("a");
    keys[3].val = strdup("b");
    keys[3].position = -1;
    freekeyval(keys);
    EXPECT_EQ(keys[0].val, nullptr);
    EXPECT_EQ(keys[3].val, nullptr);
}
