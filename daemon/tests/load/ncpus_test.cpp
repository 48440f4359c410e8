// Processor counts in use: the static information at start-up with the
// environment overrides and their floors, the 120-second check (first check,
// changes, a master known late, an unreachable master, unusable counts), the
// totals from the tree, and the CPU count of a host by mode and resources.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/seams.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/load/load_common.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_table.h"
#include "daemon/model/resource_table.h"
#include "daemon/tests/cpu_fixture.h"
#include "daemon/tests/host_fixture.h"
#include "daemon/tests/model_fixture.h"
#include "daemon/tests/raw_request.h"
#include "tests/support/netns.h"
#include "tests/support/log_capture.h"

namespace daemontest {
namespace {

using Calls = std::vector<std::string>;

// A host table with this host and the master, the master not yet known to
// the local cluster, a synthetic machine of 2 packages x 8 cores x 2 PUs.
class Ncpus : public HostModel, protected CpuState {
protected:
    void SetUp() override {
        HostModel::SetUp();
        synthetic("pack:2 core:8 pu:2");
        // The master takes host number 0, this host 1. The master is known
        // by its address: its name is asked for at each use, the address
        // serving while the name has no answer.
        nstest::dns().add("hosta", {"198.18.0.1"});
        Entry m;
        m.name = "hostm";
        m.addr = "198.18.0.9";
        masterHost = add(m);
        Entry e;
        e.name = "hosta";
        me = add(e);
        ASSERT_NE(masterHost, nullptr);
        ASSERT_NE(me, nullptr);
        ASSERT_NE(masterHost->flags & HFLAG_ADDR_ONLY, 0);
        myHostPtr = me;
        // The master's daemon is a socket at the master's address in the
        // test's own namespace: what it receives is what this host sent.
        if (!dok::test::isolateNetwork())
            GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);
        ASSERT_TRUE(dok::test::addLoopbackAddress(kMasterAddr)) << strerror(errno);
        ASSERT_EQ(chanInit_(), 0);
        dokSock = chanServSocketExt_(SOCK_DGRAM, 0, 0, CHAN_OPT_REUSEADDR);
        ASSERT_GE(dokSock, 0);
        masterDaemon = std::make_unique<RawSender>(kMasterAddr, RawSender::Port::Daemon, kUdpPort);
        ASSERT_TRUE(masterDaemon->ok());
        memset(oUdpCnt, 0, sizeof oUdpCnt);
    }
    void TearDown() override {
        masterDaemon.reset();
        if (dokSock >= 0)
            chanClose_(dokSock);
        dokSock = -1;
        // The host's node shares topHost: it goes before the host table.
        destroyTopHost();
        HostModel::TearDown();
    }

    // Start-up as the daemon runs it: the tree, the static information and
    // the totals.
    static void startUp() {
        ASSERT_EQ(initTop(&topHost), 0);
        dok::setLocalHostTopology(topHost);
        initConfInfo();
        initNumofCoresThreads();
    }
    // What one check did: "initReadLoad 2" when it set the samplers up again
    // for new counts (the set-up ran, this host's run queues were zeroed and
    // nothing of the full set-up was done), then the static information sent.
    Calls check() {
        setUps = 0;
        for (int i = dok::R15S; i <= dok::R15M; i++)
            me->load[i] = 1.5f;
        me->statInfo.maxTmp = kTmpMark;
        const int sentBefore = oUdpCnt[DOK_CONF_INFO];
        EXPECT_EQ(checkNcpus(), 0);
        Calls calls;
        if (setUps > 0) {
            bool zeroed = me->load[dok::R15S] == 0.0f && me->load[dok::R1M] == 0.0f && me->load[dok::R15M] == 0.0f;
            bool restartOnly = myHostPtr == nullptr || (zeroed && me->statInfo.maxTmp == kTmpMark);
            calls.push_back(restartOnly ? "initReadLoad 2" : "initReadLoad, not a restart");
        }
        // Each datagram sent (counted as it leaves) is waited for at the
        // master's daemon.
        for (int i = sentBefore; i < oUdpCnt[DOK_CONF_INFO]; i++) {
            auto got = masterDaemon->receive();
            if (!got.has_value() || got->hdr.opCode != DOK_CONF_INFO) {
                calls.push_back("a send that did not reach the master");
                continue;
            }
            calls.push_back("sndConfInfo " + std::to_string(got->hdr.reqFlags) + " " + kMasterAddr + ":" +
                            std::to_string(kUdpPort));
        }
        return calls;
    }
    const statInfo& info() const { return me->statInfo; }
    void masterKnown() {
        local_->masterKnown = 1;
        local_->masterPtr = masterHost;
    }
    // The master's name stops resolving, or resolves again.
    void masterName(const char* name) {
        free(masterHost->name);
        masterHost->name = strdup(name);
    }

    static constexpr int kTmpMark = 77;
    static constexpr const char* kMasterAddr = "198.18.0.9";
    static constexpr int kUdpPort = 6879;
    // The static information as the master's daemon received it: flags 2
    // (changed), at the master's address and daemon port.
    static constexpr const char* kSent = "sndConfInfo 2 198.18.0.9:6879";
    const Calls changedAndSent = {"initReadLoad 2", kSent};

    hostNode* me = nullptr;
    hostNode* masterHost = nullptr;
    std::unique_ptr<RawSender> masterDaemon;
    // Counts the samplers' set-ups: each takes the clock-tick rate first.
    static inline int setUps = 0;
    dok::test::ScopedHook<long (*)(void)> ticks{dokClockTickHook, [] {
                                                    setUps++;
                                                    return 100L;
                                                }};
    dok::test::ScopedHook<uint16_t> udpPort{dok_port, htons(kUdpPort)};
    dok::test::ScopedHook<uint16_t> tcpPort{dok_tcp_port, htons(6878)};
};

TEST_F(Ncpus, StartUpFillsTheStaticInformation) {
    dok::test::LogCapture log(LC_TRACE);
    startUp();
    EXPECT_EQ(info().maxCpus, 2);
    EXPECT_EQ(info().pct2, 8);
    EXPECT_EQ(info().pct3, 2);
    EXPECT_EQ(info().portno, htons(6878));
    EXPECT_EQ(info().hostNo, 1);
    EXPECT_EQ(me->infoValid, 1);
    EXPECT_EQ(me->topology, topHost);
    EXPECT_EQ(masterHost->infoValid, 0) << "only this host's node is filled";
    EXPECT_EQ(ncpus, 2);
    EXPECT_EQ(ecpus, 1) << "taken at the first check";
    EXPECT_EQ(eCores, 16);
    EXPECT_EQ(eThreads, 32);
    for (const char* line : {"initConfInfo(): Host has <2> physical processors.",
                             "initConfInfo(): Host has <8> cores per processor.",
                             "initConfInfo(): Host has <2> threads per core."})
        EXPECT_TRUE(log.contains(line)) << line;
}

TEST_F(Ncpus, OverridesAndFloorsOfTheDetectedCounts) {
    const struct {
        const char* name;
        const char* value;
        int pct[3];  // maxCpus, pct2, pct3
        const char* line;
        int level;
    } cases[] = {
        {"QAL_NCPUS", "4", {4, 8, 2}, "detect_pcts(): Setting QAL_NCPUS=4", LOG_DEBUG},
        {"QAL_NCORES_PER_PROC", "6", {2, 6, 2}, "detect_pcts(): Setting QAL_NCORES_PER_PROC=6", LOG_DEBUG},
        {"QAL_NTHREADS_PER_CORE", "4", {2, 8, 4}, "detect_pcts(): Setting QAL_NTHREADS_PER_CORE=4", LOG_DEBUG},
        {"QAL_NCORES_PER_PROC", "0", {2, 1, 2}, "detect_pcts(): Invalid num of cores 0. Default to 1", LOG_WARNING},
        {"QAL_NCPUS", "-3", {1, 8, 2}, "detect_pcts(): Invalid num of processors -3. Default to 1", LOG_WARNING},
        {"QAL_NTHREADS_PER_CORE", "two", {2, 8, 1}, "detect_pcts(): Invalid num of threads 0. Default to 1",
         LOG_WARNING},
    };
    for (const auto& c : cases) {
        dok::test::EnvGuard caseEnv;
        caseEnv.set(c.name, c.value);
        LevelLog log;
        initConfInfo();
        EXPECT_EQ(info().maxCpus, c.pct[0]) << c.name << "=" << c.value;
        EXPECT_EQ(info().pct2, c.pct[1]) << c.name << "=" << c.value;
        EXPECT_EQ(info().pct3, c.pct[2]) << c.name << "=" << c.value;
        EXPECT_EQ(ncpus, c.pct[0]);
        EXPECT_EQ(log.levelOf(c.line), c.level) << log.all();
    }
}

TEST_F(Ncpus, QalNcpusHoldsAtEveryCheck) {
    env.set("QAL_NCPUS", "4");
    startUp();
    EXPECT_EQ(info().maxCpus, 4);
    masterKnown();
    for (int i = 0; i < 3; i++) {
        dok::test::LogCapture log;
        Calls calls = check();
        EXPECT_TRUE(log.contains("checkNcpus: Setting QAL_NCPUS=4")) << log.text();
        EXPECT_EQ(calls, i == 0 ? changedAndSent : Calls{}) << "check " << i;
        EXPECT_EQ(ncpus, 4);
        EXPECT_EQ(ecpus, 4);
        EXPECT_EQ(info().maxCpus, 4);
    }
}

TEST_F(Ncpus, TheFirstCheckAlwaysTakesTheCounts) {
    // One socket: nothing but the resend flag differs at the first check.
    synthetic("pack:1 core:4 pu:2");
    startUp();
    masterKnown();
    EXPECT_EQ(check(), changedAndSent);
    EXPECT_EQ(check(), Calls{});
    EXPECT_EQ(me->load[dok::R15S], 1.5f) << "an unchanged machine keeps its run queues";
}

TEST_F(Ncpus, AChangeWithoutMasterIsSentOnceAMasterIsKnown) {
    startUp();
    EXPECT_EQ(check(), Calls{"initReadLoad 2"});
    EXPECT_EQ(ecpus, 2);
    EXPECT_EQ(eCores, 16);
    // A master record without its host node is no master to send to.
    masterKnown();
    local_->masterPtr = nullptr;
    EXPECT_EQ(check(), Calls{"initReadLoad 2"});
    local_->masterPtr = masterHost;
    EXPECT_EQ(check(), changedAndSent);
    EXPECT_EQ(check(), Calls{});
}

TEST_F(Ncpus, AnUnreachableMasterIsTriedAgainAtTheNextCheck) {
    startUp();
    masterKnown();
    // Neither a name that resolves nor an address of its own: no way to
    // reach the master.
    masterName("gone");
    const int stored = masterHost->numAddrs;
    masterHost->numAddrs = 0;
    LevelLog log;
    EXPECT_EQ(check(), Calls{"initReadLoad 2"});
    EXPECT_EQ(log.levelOf("checkNcpus: getHostNodeIPAddr() failed."), LOG_ERR) << log.all();
    masterName("hostm");
    masterHost->numAddrs = stored;
    EXPECT_EQ(check(), changedAndSent);
}

TEST_F(Ncpus, ChangedHardwareReplacesCountsAndTree) {
    startUp();
    masterKnown();
    ASSERT_EQ(check(), changedAndSent);
    synthetic("pack:2 core:4 pu:2");
    EXPECT_EQ(check(), changedAndSent);
    EXPECT_EQ(eCores, 8);
    EXPECT_EQ(eThreads, 16);
    EXPECT_EQ(info().pct2, 4);
    EXPECT_EQ(getNodeNum(topHost, XTREE_PU), 16);
    EXPECT_EQ(me->topology, topHost) << "the host's node shares the tree";
    EXPECT_EQ(check(), Calls{});
    // NUMA nodes appear, then only their memory differs.
    synthetic("pack:2 [numa(memory=1073741824)] core:4 pu:2");
    EXPECT_EQ(check(), changedAndSent);
    synthetic("pack:2 [numa(memory=2147483648)] core:4 pu:2");
    EXPECT_EQ(check(), changedAndSent);
    EXPECT_EQ(check(), Calls{});
}

TEST_F(Ncpus, AnUnusableCountSkipsTheCheck) {
    startUp();
    masterKnown();
    env.set("QAL_NCPUS", "0");
    dok::test::LogCapture log(LC_TRACE);
    EXPECT_EQ(check(), Calls{});
    EXPECT_TRUE(log.contains("checkNcpus: newNcpus 0: ")) << log.text();
    EXPECT_TRUE(log.contains("checkNcpus: leaving ...")) << log.text();
    EXPECT_EQ(ncpus, 2);
    EXPECT_EQ(ecpus, 1);
}

TEST_F(Ncpus, TotalsAreTakenOnce) {
    startUp();
    EXPECT_EQ(eCores, 16);
    destroyTopHost();
    synthetic("pack:1 core:2 pu:1");
    ASSERT_EQ(initTop(&topHost), 0);
    initNumofCoresThreads();
    EXPECT_EQ(eCores, 16);
    EXPECT_EQ(eThreads, 32);
}

TEST_F(Ncpus, WithoutAHostNodeOnlyTheCountsInUseChange) {
    myHostPtr = nullptr;
    initConfInfo();
    EXPECT_EQ(ncpus, 2);
    EXPECT_EQ(info().maxCpus, 0);
    EXPECT_EQ(me->infoValid, 0);
    EXPECT_EQ(check(), Calls{"initReadLoad 2"});
    EXPECT_EQ(ecpus, 2);
    EXPECT_NE(topHost, nullptr);
    EXPECT_EQ(me->topology, nullptr);
    EXPECT_EQ(me->load[dok::R15S], 1.5f) << "no node's run queues to restart";
}

// ---- The CPU count of a host --------------------------------------------------

class ComputeNcpus : public FreshModel {
protected:
    void SetUp() override {
        FreshModel::SetUp();
        shortInfo.nRes = 4;
        shortInfo.resName = names;
    }
    void TearDown() override {
        shortInfo.nRes = 0;
        shortInfo.resName = nullptr;
        FreshModel::TearDown();
    }
    char r0[3] = "r0";
    char procs[19] = "define_ncpus_procs";
    char cores[19] = "define_ncpus_cores";
    char threads[21] = "define_ncpus_threads";
    char* names[4] = {r0, procs, cores, threads};
};

// A tree of sockets x cores x processing units.
Tree regularTree(int sockets, int cores, int pus) {
    Tree t = dok::test::treeNode(XTREE_HOST);
    int counter = 0;
    EXPECT_EQ(buildRegularTop(sockets, cores, pus, &counter, t.get()), 0);
    return t;
}

TEST_F(ComputeNcpus, ModeResourcesAndTree) {
    Tree tree = regularTree(2, 3, 2);  // 6 cores, 12 processing units
    const struct {
        const char* what;
        int P, C, T;
        bool withTree;
        const char* define;     // NUV_DEFINE_NCPUS
        const char* dualCore;   // QAL_ENABLE_DUALCORE
        std::vector<int> bits;  // resource positions the host has
        int ncpus;
    } cases[] = {
        {"cores by default", 2, 4, 2, false, nullptr, nullptr, {}, 8},
        {"cores from the tree", 2, 4, 2, true, nullptr, nullptr, {}, 6},
        {"QAL_ENABLE_DUALCORE keeps cores", 2, 4, 2, false, nullptr, "y", {}, 8},
        {"QAL_ENABLE_DUALCORE keeps cores, tree", 2, 4, 2, true, nullptr, "Y", {}, 6},
        {"procs", 2, 4, 2, true, "procs", nullptr, {}, 2},
        {"PROCS in capitals", 2, 4, 2, false, "PROCS", nullptr, {}, 2},
        {"cores named", 2, 4, 2, false, "Cores", nullptr, {}, 8},
        {"an unknown mode leaves cores", 2, 4, 2, false, "sockets", nullptr, {}, 8},
        {"threads without a tree", 2, 4, 2, false, "threads", nullptr, {}, 16},
        {"threads without a tree, 0 threads per core", 2, 4, 0, false, "threads", nullptr, {}, 8},
        {"threads from the tree", 2, 4, 2, true, "threads", nullptr, {}, 12},
        {"0 cores per processor count 1", 2, 0, 2, false, nullptr, nullptr, {}, 2},
        {"threads mode, define_ncpus_procs", 2, 4, 2, true, "threads", nullptr, {1}, 2},
        {"procs mode, define_ncpus_cores", 2, 4, 2, false, "procs", nullptr, {2}, 8},
        {"procs mode, define_ncpus_threads", 2, 4, 2, false, "procs", nullptr, {3}, 16},
        {"the last resource wins", 2, 4, 2, false, nullptr, nullptr, {1, 3}, 16},
        {"procs and cores: cores", 2, 4, 2, false, "threads", nullptr, {1, 2}, 8},
        {"counts beyond the int range are held", 65536, 65536, 2, false, "threads", nullptr, {}, INT_MAX},
    };
    for (const auto& c : cases) {
        setParam(DP_NUV_DEFINE_NCPUS, c.define);
        setParam(DP_QAL_ENABLE_DUALCORE, c.dualCore);
        statInfo info = {};
        info.maxCpus = c.P;
        info.pct2 = c.C;
        info.pct3 = c.T;
        int bitmap[1] = {0};
        for (int b : c.bits)
            bitmap[0] |= 1 << b;
        EXPECT_EQ(dok::ncpusOf({&info, c.withTree ? tree.get() : nullptr, bitmap}), c.ncpus) << c.what;
    }
}

// compute_ncpus reads a host's node: its static information, its tree and
// the resources it was configured with.
class ComputeNcpusOfAHost : public HostModel {};

TEST_F(ComputeNcpusOfAHost, ItsInformationTreeAndResources) {
    nstest::dns().add("hostp", {"198.18.0.3"});
    nstest::dns().add("hostc", {"198.18.0.4"});
    Entry p;
    p.name = "hostp";
    p.res = {"define_ncpus_procs"};
    Entry c;
    c.name = "hostc";
    hostNode* procs = add(p);
    hostNode* cores = add(c);
    ASSERT_NE(procs, nullptr);
    ASSERT_NE(cores, nullptr);
    for (hostNode* h : {procs, cores}) {
        h->statInfo.maxCpus = 2;
        h->statInfo.pct2 = 4;
        h->statInfo.pct3 = 2;
    }
    EXPECT_EQ(compute_ncpus(procs), 2) << "define_ncpus_procs";
    EXPECT_EQ(compute_ncpus(cores), 8) << "cores by default";
    Tree tree = regularTree(2, 3, 2);
    cores->topology = tree.get();
    EXPECT_EQ(compute_ncpus(cores), 6) << "cores counted on the tree";
    cores->topology = nullptr;
    EXPECT_EQ(compute_ncpus(nullptr), 1);
}

TEST_F(ComputeNcpus, AResourceAtPosition0DoesNotCount) {
    char* first[4] = {threads, procs, cores, r0};
    shortInfo.resName = first;
    setParam(DP_NUV_DEFINE_NCPUS, "procs");
    statInfo info = {};
    info.maxCpus = 2;
    info.pct2 = 4;
    info.pct3 = 2;
    int bitmap[1] = {1};
    EXPECT_EQ(dok::ncpusOf({&info, nullptr, bitmap}), 2);
    shortInfo.resName = names;
}

TEST_F(ComputeNcpus, WithoutStaticInformation) {
    EXPECT_EQ(dok::ncpusOf({nullptr, nullptr, nullptr}), 1);
}

}  // namespace
}  // namespace daemontest
