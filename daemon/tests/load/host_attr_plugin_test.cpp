// The host-attribute plug-in on the master: loading the stand-in library and
// its refusals, the initialisation record, the three refreshes of virtual
// nodes (slices, unknown nodes), and a record applied as static information,
// topology tree and load; the live front-node list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log_mask.h"
#include "base/mem_units.h"
#include "base/topology.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/load/host_attr_plugin.h"
#include "daemon/load/topology_tree.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/local_cluster.h"
#include "daemon/model/resource_table.h"
#include "daemon/tests/host_fixture.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"

namespace {

using dok::test::LogCapture;
using dok::test::ScopedHook;

const std::string kLibDir = std::string(DOK_BUILD_DIR) + "/platform/doksim";

// "name procs cores threads maxMem maxSwap maxTmp nDisks type model numa" and
// the eleven loads.
const std::string kVn1 = "vn1 2 4 2 65536 4096 1000 3 NOPE - 2 0.5 1.5 2.5 0.25 4 5 6 7 8 9 10\n";

class HostAttrPlugin : public daemontest::HostModel {
protected:
    void SetUp() override {
        HostModel::SetUp();
        // The place reached in the walk over the servers outlives a test, so it is set back before
        // each one.
        dok::resetSimSlices();
        params.set(DP_QAL_LIBDIR, kLibDir.c_str());
        params.set(DP_QAL_DOKSIM_PLUGIN, "libdoksim");
        params.set(DP_QAL_CONFDIR, "/etc/dok-conf");
        params.set(DP_KXB_ZARL_PORT, "6123");
        records(kVn1);
        env.set("DOKSIM_RECORDS", dir.path() + "/records");
        env.set("DOKSIM_INIT_OUT", dir.path() + "/init");
        // The list of live nodes is removed first, so a value found later was put there by the
        // call under test.
        env.unset("QAL_CRAYLINUX_FRONT_NODES_ALIVE");
    }
    void TearDown() override {
        // The plug-in goes first, while the host model it works on still stands.
        unloadSimPlugin();
        HostModel::TearDown();
    }
    // The stream is a temporary: it replaces the old text and is closed at the end of the
    // statement, so the plug-in finds the whole file.
    void records(const std::string& text) const { std::ofstream(dir.path() + "/records") << text; }
    std::string initText() const {
        // If the plug-in wrote no file the result is an empty text, and the searches in it fail.
        std::ifstream in(dir.path() + "/init");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Servers named by the list, each at its own address; the first is this
    // host; the others are virtual nodes with status word 0 cleared.
    void servers(const std::vector<std::string>& names) {
        int n = 1;
        for (const std::string& name : names) {
            hostNode* h = server(name, "198.18.7." + std::to_string(n++));
            ASSERT_NE(h, nullptr) << name;
            // The fixture starts with a null myHostPtr, so the first name becomes this host and
            // skips the lines below; it gets neither the virtual-node flag nor a cleared status.
            if (myHostPtr == nullptr) {
                myHostPtr = h;
                continue;
            }
            h->flags |= HFLAG_VNODE;
            h->status[0] = 0;
        }
    }
    // Counting starts at 1, so nth(1) is the head of the list and nth(3) goes on two links. Past
    // the end the result is null.
    static hostNode* nth(int n) {
        hostNode* h = myClusterPtr->servers;
        while (h != nullptr && --n > 0)
            h = h->next;
        return h;
    }

    dok::test::ParamRows params{dokParams};
    dok::test::EnvGuard env;
    dok::test::TempDir dir{0755, "dok-sim"};
    ScopedHook<hostNode*> me{myHostPtr, nullptr};
};

// The three steps go from no library, through one that lacks a required symbol, to one that loads.
// They share a process, so the last step also shows that a refusal does not stop a later load.
TEST_F(HostAttrPlugin, LoadingAndItsRefusals) {
    params.set(DP_QAL_DOKSIM_PLUGIN, "libabsent");
    LogCapture log;
    EXPECT_EQ(sim_init(), -1);
    EXPECT_TRUE(log.contains("loadSimPlugin: simulation plugin " + kLibDir +
                             "/libabsent.so doesnot exist, simulation is disabled, "));

    servers({"master", "vn1", "vn2"});
    params.set(DP_QAL_DOKSIM_PLUGIN, "libdoksim_nofin");
    EXPECT_EQ(sim_init(), -1);
    EXPECT_TRUE(log.contains("loadSimPlugin: symbol sim_dokfin cannot be found, QAL simulation is disabled"));
    // The library file was opened in this step, but a missing symbol must still leave the plug-in
    // counted as not loaded, so that the refreshes below do nothing.
    EXPECT_FALSE(dok::simPluginLoaded());
    sim_updateHostConf();
    sim_updateHostLoad();
    EXPECT_EQ(nth(3)->status[0], 0) << "no refresh runs without a plug-in";

    params.set(DP_QAL_DOKSIM_PLUGIN, "libdoksim");
    // Both values are set before sim_init(), because they are handed to the plug-in in the
    // initialisation record and are looked for in its output below.
    ScopedHook<int> unit{unifiedUnit, 2};
    ScopedHook<int> cls{logclass, LC_EXEC};
    EXPECT_EQ(sim_init(), 0);
    EXPECT_TRUE(log.contains("loadSimPlugin: loading dok simulation plugin, version doksim 1.0"));
    // The records file has one line, so the library reports 1 host although the cluster has three.
    EXPECT_TRUE(log.contains("doksim: serving 1 hosts")) << "the plug-in logs through the callback";
    std::string init = initText();
    for (const std::string& line : {std::string("confDir=/etc/dok-conf\n"), "clusterName=" + std::string(myClusterName) + "\n",
                                    "logClass=" + std::to_string(LC_EXEC) + "\n", std::string("zarlPort=6123\n"),
                                    std::string("zarlTimeout=-1\n"), std::string("frontNodePoll=-1\n"),
                                    std::string("frontNodes=(null)\n"), std::string("unifiedUnit=2\n"),
                                    std::string("reserved=0\n")})
        EXPECT_NE(init.find(line), std::string::npos) << line << " in\n" << init;
}

// With these intervals a slice is 3 of the 25 servers. The first call is turn 1 and starts after 1
// * 3 hosts, which gives hosts 4 to 6; the next call gives 7 to 9.
TEST_F(HostAttrPlugin, LoadRefreshWalksOneSliceOfTheServersPerTurn) {
    ScopedHook<short> limit{hostInactivityLimit, 5};
    ScopedHook<float> exch{exchIntvl, 15.0f};
    ScopedHook<float> sample{sampleIntvl, 5.0f};
    std::vector<std::string> names;
    for (int i = 1; i <= 25; i++)
        names.push_back("h" + std::to_string(100 + i));
    servers(names);
    // With no records, every virtual node that is looked up is unknown and becomes unavailable, so
    // the status shows exactly which hosts a turn has visited.
    records("");
    ASSERT_EQ(sim_init(), 0);
    sim_updateHostLoad();
    // Host 1 is this host and not a virtual node, so the check starts at the second.
    for (int i = 2; i <= 25; i++) {
        bool inSlice = i >= 4 && i <= 6;
        EXPECT_EQ(nth(i)->status[0], inSlice ? HOST_STAT_UNAVAIL : 0) << "host " << i;
    }
    sim_updateHostLoad();
    EXPECT_EQ(nth(7)->status[0], HOST_STAT_UNAVAIL) << "turn 2 goes on with hosts 7 to 9";
    EXPECT_EQ(nth(10)->status[0], 0);
}

TEST_F(HostAttrPlugin, UnknownVirtualNodes) {
    servers({"master", "vnx", "plain"});
    // servers() made this host a virtual node; taking the flag off again leaves an ordinary host
    // that is just as unknown to the plug-in.
    nth(3)->flags &= ~HFLAG_VNODE;
    ASSERT_EQ(sim_init(), 0);
    hostNode* vn = nth(2);
    // The lock bits make the two refreshes distinguishable: sim_updateHostInfo() only logs the
    // unknown host and keeps them, while sim_updateHostConf() replaces the whole word with the
    // unavailable bit.
    vn->status[0] = HOST_STAT_LOCKED | HOST_STAT_LOCKED_MASTER;
    LogCapture log;
    sim_updateHostInfo();
    EXPECT_EQ(vn->status[0], HOST_STAT_LOCKED | HOST_STAT_LOCKED_MASTER) << "the full refresh leaves it";
    EXPECT_TRUE(log.contains("sim_updateHostInfo: simulation module does not know the host vnx"));
    sim_updateHostConf();
    EXPECT_EQ(vn->status[0], HOST_STAT_UNAVAIL);
    EXPECT_EQ(nth(3)->status[0], 0) << "a host that is not a virtual node is skipped";
}

TEST_F(HostAttrPlugin, ARecordAppliedAsStaticInformationTreeAndLoad) {
    servers({"master", "vn1", "vn2"});
    hostNode* vn = nth(2);
    // vn2 has a model of its own, which it keeps.
    records(kVn1 + "vn2 1 1 1 1024 0 0 1 LINUX64 zz 0 0 0 0 0 0 0 0 0 0 0 0\n");
    // A model number that is already set must win over the record, so the name "zz" is not even
    // looked up and leaves no message.
    nth(3)->modelNo = 1;
    // The record has no field for these two. They are set on this host so that the checks below
    // can show that the virtual node takes them from it.
    myHostPtr->statInfo.pct0 = 7;
    myHostPtr->statInfo.portno = htons(6881);
    // Four bits go in and two must come out: applying the load clears the unavailable and busy
    // bits and keeps the master's lock and the usable bit.
    vn->status[0] = HOST_STAT_UNAVAIL | HOST_STAT_LOCKED_MASTER | HOST_STAT_VY_USABLE | HOST_STAT_BUSY;
    vn->status[1] = -1;
    ASSERT_EQ(sim_init(), 0);
    LogCapture log;
    sim_updateHostInfo();
    // The second refresh gives the unknown type another chance to be logged, which the check for a
    // single message relies on.
    sim_updateHostInfo();

    std::string text = log.text();
    const std::string unknownType = "updateHostConf: unknown host type <NOPE> for host vn1, using <DEFAULT>";
    // The first and the last place found are equal when the text occurs once, but also when it
    // does not occur at all; the check after it rules that out.
    EXPECT_EQ(text.find(unknownType), text.rfind(unknownType)) << "once";
    EXPECT_NE(text.find(unknownType), std::string::npos);
    EXPECT_EQ(vn->typeNo, 1);
    EXPECT_EQ(vn->modelNo, 1) << "no model name gives DEFAULT";
    EXPECT_EQ(nth(3)->modelNo, 1);
    EXPECT_FALSE(log.contains("unknown host model <zz>")) << "a host with a model keeps it";

    EXPECT_EQ(vn->statInfo.maxCpus, 2);
    EXPECT_EQ(vn->statInfo.pct2, 4);
    EXPECT_EQ(vn->statInfo.pct3, 2);
    EXPECT_EQ(vn->statInfo.maxMem, 65536);
    EXPECT_EQ(vn->statInfo.maxSwap, 4096);
    EXPECT_EQ(vn->statInfo.maxTmp, 1000);
    EXPECT_EQ(vn->statInfo.nDisks, 3);
    EXPECT_EQ(vn->statInfo.pct0, 7);
    EXPECT_EQ(vn->statInfo.portno, htons(6881));
    EXPECT_EQ(vn->peerVersion, 2);
    EXPECT_EQ(vn->infoValid, 1);
    EXPECT_TRUE(vn->flags & HFLAG_INFO_APPLIED);

    EXPECT_EQ(vn->status[0], HOST_STAT_LOCKED_MASTER | HOST_STAT_VY_USABLE);
    EXPECT_EQ(vn->status[1], 0);
    EXPECT_EQ(vn->inactivityCount, 0);
    const float expected[] = {0.5f, 1.5f, 2.5f, 0.25f, 4, 5, 6, 7, 8, 9, 10};
    for (int i = 0; i < 11; i++)
        EXPECT_FLOAT_EQ(vn->rawLoad[i], expected[i]) << "index " << i;
    // The record carries eleven loads. The indices after them must hold a value of at least 2^31
    // and not a 0, which would read as a real load.
    for (int i = 11; i < allInfo.numIndx; i++)
        EXPECT_GE(vn->rawLoad[i], 2147483648.0f) << "index " << i;
    EXPECT_GT(vn->lastUpdateTime, 0);

    // The tree is built from the record's counts: 2 packages of 4 cores make 8 cores, and 2
    // threads on each make 16 processing units. The 2 sockets are shared out over 2 NUMA nodes,
    // one each.
    xtree* tree = vn->topology;
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(getNodeNum(tree, XTREE_NUMA), 2);
    EXPECT_EQ(getNodeNum(tree, XTREE_SOCKET), 2);
    EXPECT_EQ(getNodeNum(tree, XTREE_CORE), 8);
    EXPECT_EQ(getNodeNum(tree, XTREE_PU), 16);
    for (int n = 0; n < 2; n++) {
        xtree* numa = xtree_nth_child(tree, n);
        ASSERT_NE(numa, nullptr);
        EXPECT_EQ(numa->type, XTREE_NUMA);
        EXPECT_EQ(getNodeNum(numa, XTREE_SOCKET), 1);
        xattr* mem = xtree_get_attr(numa, XATTR_NODE_MEMORY);
        ASSERT_NE(mem, nullptr);
        // The 65536 of memory is divided evenly: 65536 / 2 = 32768 for each node.
        EXPECT_FLOAT_EQ(mem->data.v.f, 32768.0f);
    }
    std::vector<int> pus;
    // The function is held in a std::function because it calls itself. It goes depth first and
    // stops at a null child, so the units are gathered in tree order.
    std::function<void(xtree*)> walk = [&](xtree* t) {
        if (t->type == XTREE_PU)
            pus.push_back(t->index);
        for (int i = 0; xtree* c = xtree_nth_child(t, i); i++)
            walk(c);
    };
    walk(tree);
    // The size must be right before the loop reads by position. The numbers then have to run from
    // 0 to 15 without a gap or a restart at the second NUMA node.
    ASSERT_EQ(pus.size(), 16u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(pus[static_cast<size_t>(i)], i);
}

TEST_F(HostAttrPlugin, FrontNodesAliveAreListedAfterABlank) {
    servers({"master", "fa", "fb"});
    params.set(DP_QAL_CRAYLINUX_FRONT_NODES, "fa fb");
    // "fa" has the same status as "fb" but an update time of 0, so it has not been heard from and
    // must be left out.
    nth(2)->lastUpdateTime = 0;
    nth(2)->status[0] = HOST_STAT_ZARL;
    nth(3)->lastUpdateTime = 1700000000;
    nth(3)->status[0] = HOST_STAT_ZARL;
    setAvailZarlHosts();
    ASSERT_NE(getenv("QAL_CRAYLINUX_FRONT_NODES_ALIVE"), nullptr);
    // A blank goes before each name, the first one included, so a single live node gives " fb".
    EXPECT_STREQ(getenv("QAL_CRAYLINUX_FRONT_NODES_ALIVE"), " fb");
    nth(3)->status[0] |= HOST_STAT_NO_BATCH;
    setAvailZarlHosts();
    // With no node left alive the variable is set to an empty text and not removed: EXPECT_STREQ
    // tells a null pointer from "".
    EXPECT_STREQ(getenv("QAL_CRAYLINUX_FRONT_NODES_ALIVE"), "");
}

// simLogCallback() takes a va_list, which a test cannot write out directly, so this wrapper makes
// one from ordinary arguments.
void logVia(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    simLogCallback(level, format, args);
    va_end(args);
}

TEST(SimLogCallback, FormatsOnceAndCutsLongMessages) {
    LogCapture log;
    // The conversions sit in an argument, not in the format. If the finished text were used as a
    // format again, "%s" and "%n" would reach for arguments that do not exist.
    logVia(LOG_INFO, "%s and %d", "100%s%n", 5);
    EXPECT_TRUE(log.contains("100%s%n and 5")) << "the formatted text is not a format again";
    log.clear();
    logVia(LOG_INFO, "%s", std::string(20000, 'x').c_str());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The message is cut to 16391 characters: a run of that length is found and one of 16392 is
    // not. Both checks are needed to fix the length exactly.
    EXPECT_EQ(lines[0].text.find(std::string(16392, 'x')), std::string::npos);
    EXPECT_NE(lines[0].text.find(std::string(16391, 'x')), std::string::npos);
}

}  // namespace
