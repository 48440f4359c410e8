// Tests of the load sampling cycle: the tick's order and counters, the values
// it completes and hands to the exchange, busy bits and lock expiry, the CPU
// count and run-queue normalisation, the samplers' set-up and the thresholds.
// Built with every floor: the exchange ends through the liveness counting
// that the core floor installs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <sys/statfs.h>
#include <vector>

#include "base/log.h"
#include "comm/wire/load_vector.h"
#include "base/log_mask.h"
#include "base/seams.h"
#include "base/topology.h"
#include "comm/wire/announce_msg.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster_params.h"
#include "daemon/load/edok_values.h"
#include "daemon/load/ext_load.h"
#include "daemon/load/load_cycle.h"
#include "daemon/load/load_exchange.h"
#include "daemon/load/ncpus.h"
#include "daemon/load/network_windows.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_table.h"
#include "base/str_util.h"
#include "daemon/tests/load_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using daemontest::LoadSamplerTest;
using dok::test::LogCapture;
using dok::test::ScopedHook;

// Weights of the old value in one smoothing step; the new sample gets the rest. From 0 with a run
// queue of 3, r15s becomes (1 - 0.71653134) * 3, about 0.85. The expectations use the same weights
// when the sample interval is 2 seconds. kUt also serves the paging rate.
constexpr float kR15s = 0.71653134f;
constexpr float kR1m = 0.9200444f;
constexpr float kR15m = 0.99445987f;
constexpr float kUt = 0.7788008f;

// The lock record's type; its name is hidden by the lock state of the same name.
using LockRecord = struct dokLock;

// Computes kept * b + value * (1 - b) through the daemon's own function, so a chain of calls
// replays the samples a test expects. smooth(0, 2, kR15s) gives about 0.567. One missing or
// surplus call moves the result, which is how the tests count samples.
float smooth(float kept, float value, float b) {
    return dok::smoothLoad(kept, value, b);
}

// One host node's load fields, a fake kernel tree with a calm machine, the
// load-index table with 40 indices (two busy words) and the cycle as in a new
// process.
class LoadCycle : public LoadSamplerTest {
protected:
    // With 40 indices the busy bits need two words: indices 0 to 31 are in status[1], 32 to 39 in
    // status[2]. status[0] holds the host's own flags.
    static constexpr int kIndices = 40;

    // The daemon's state is that of a new process (LoadSamplerTest), before
    // the members below change it.
    LoadCycle() {
        // The copy is taken before getusr() below, whose first turn clears the overrides. The
        // destructor puts these values back, because the array has no ScopedHook of its own.
        std::copy(edokIndexOverride, edokIndexOverride + 11, savedOverride_);
        // The external load program's first turn, which clears the overrides
        // the tests set, has passed; no program is wanted here.
        getusr();
        // INFINIT_LOAD in a slot means that no override is given, so the sampled value goes
        // through. A test that sets a slot gets that value sent instead until it is filled with
        // INFINIT_LOAD again.
        std::fill(edokIndexOverride, edokIndexOverride + 11, INFINIT_LOAD);
        initLiStruct();
        initMiscLiStruct();
        for (int i = dok::kBuiltInIndices; i < kIndices; i++)
            li[i].increasing = 1;
        // Thresholds of 1e30 or -1e30, by direction, are out of reach of ordinary loads, so no
        // index turns busy unless a test lowers its threshold. The indices above the built-in ones
        // start as missing, which is INFINIT_LOAD for an increasing index and its negative for a
        // decreasing one.
        for (int i = 0; i < kIndices; i++) {
            bool increasing = li[i].increasing != 0;
            busy[i] = increasing ? 1e30f : -1e30f;
            load[i] = i < dok::kBuiltInIndices ? 0.0f : (increasing ? INFINIT_LOAD : -INFINIT_LOAD);
        }
        // One CPU is the plain case of the normalisation: a run queue q becomes q + 1, so an empty
        // queue reads 1.0 in load.
        info.maxCpus = 1;
        info.pct2 = 1;
        info.pct3 = 1;
        // Copies the busy thresholds into the load-index table, so it has to follow the loop that
        // fills them.
        dok::satIndexOn(view());

        // The baseline for CPU times, 1000 ticks in all. init() reads it, and later calls of
        // statTimes count as differences from it: (150, 150, 900) means 200 more ticks, 100 of
        // them idle.
        statTimes(100, 100, 800);
        proc.write("/proc/loadavg", "0.50 0.40 0.30 1/100 1234\n");
        meminfo(1024000, 4194304, 2097152);
        vmstat(0, 0);
        tmpFs = {};
        // Sizes chosen for round results: 2560 available blocks of 4096 bytes are 10 MB free, and
        // 1048576 blocks are 4096 MB in total.
        tmpFs.f_bsize = 4096;
        tmpFs.f_blocks = 1048576;
        tmpFs.f_bavail = 2560;
        statfsErrno = 0;
    }
    ~LoadCycle() override {
        std::copy(savedOverride_, savedOverride_ + 11, edokIndexOverride);
    }

    // Built afresh for each call. Arrays, info, lastUpdate and sentMask go in as pointers, so the
    // cycle's writes show up in the fixture. modelNo and topology are copied, so a test must set
    // them before the call that should see them. The vectors must not be resized while a view is
    // in use.
    dok::HostLoadView view() {
        dok::HostLoadView v;
        v.name = "hostA";
        v.load = load.data();
        v.rawLoad = raw.data();
        v.status = status.data();
        v.busyThreshold = busy.data();
        v.info = &info;
        v.modelNo = modelNo;
        v.resBitMaps = resBits.data();
        v.topology = topology;
        v.lastUpdateTime = &lastUpdate;
        v.loadSentMask = &sentMask;
        return v;
    }

    // "/proc/stat" with the user, system and idle ticks given.
    void statTimes(long user, long system, long idle) {
        proc.write("/proc/stat", "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " +
                                     std::to_string(idle) + " 0 0 0\ncpu0 1 2 3 4 5 6 7\n");
    }
    // Sizes are in kB. Buffers and Cached stay 0, so free memory rests on MemFree alone: 1024000
    // kB are 1000 MB, and the tests expect 998 because the sampler reports 2 MB less.
    void meminfo(long long memFree, long long swapTotal, long long swapFree, long long memTotal = 16318412) {
        proc.write("/proc/meminfo", "MemTotal:       " + std::to_string(memTotal) + " kB\nMemFree:        " +
                                        std::to_string(memFree) + " kB\nBuffers:        0 kB\nCached:         0 kB\n"
                                        "SwapTotal:      " + std::to_string(swapTotal) + " kB\nSwapFree:       " +
                                        std::to_string(swapFree) + " kB\n");
    }
    // Running totals again. The out counters stay 0, so the whole movement between two samples
    // comes from the in counters given here.
    void vmstat(long pages, long swaps) {
        proc.write("/proc/vmstat", "pgpgin " + std::to_string(pages) + "\npgpgout 0\npswpin " +
                                       std::to_string(swaps) + "\npswpout 0\n");
    }
    // A run queue of q runnable threads besides the sampler.
    void runQueue(int q) {
        for (int pid = 100; pid < 200; pid++)
            proc.remove("/proc/" + std::to_string(pid));
        for (int i = 0; i <= q; i++)
            proc.addProcess(100 + i, 'R');
    }

    // The result lands in kernelPerm: 0 when the kernel's statistics can be read, -1 when not. The
    // tests of a failed set-up pass it on to tick().
    void init(int mode = 0) { dok::initReadLoadOn(view(), mode, &kernelPerm); }
    // One tick; true when it handed the vector to sendLoad. The exchange
    // reads this host's node, which here holds the test's arrays; as the
    // master's it keeps every value it decides on in its thresholds (lastSent)
    // and sends nothing. A last-sent value far from any load makes each
    // exchange decide.
    bool tick(int state = 0) {
        constexpr float kFar = -1e30f;
        for (int i = 0; i < kIndices; i++)
            li[i].lastSent = kFar;
        hostNode node{};
        node.name = const_cast<char*>("hostA");
        node.load = load.data();
        node.status = status.data();
        // Points the daemon at the local node for this call only; the hook puts the old pointer
        // back before node goes out of scope.
        ScopedHook<hostNode*> me{myHostPtr, &node};
        dok::readLoadOn(view(), state);
        // An exchange overwrites lastSent, so an untouched marker in the first index means that
        // this tick made none. Nothing is added to sent then.
        if (li[0].lastSent == kFar)
            return false;
        std::vector<float> values(kIndices);
        for (int i = 0; i < kIndices; i++)
            values[i] = li[i].lastSent;
        sent.push_back(values);
        return true;
    }
    // The vector as sendLoad last saw it.
    const std::vector<float>& lastSent() const {
        // The empty vector is static so that a reference to it can be returned. The other
        // reference points into sent, and a later tick() may move its elements; a test that
        // compares across ticks must copy the vector, as those with first and before do.
        static const std::vector<float> none;
        return sent.empty() ? none : sent.back();
    }

    // Static because the statfs hook is a plain function pointer: its lambda can capture nothing
    // and so can't reach a fixture object. Their values outlive a test, so the constructor sets
    // both again.
    static inline struct statfs tmpFs;
    static inline int statfsErrno;

    std::vector<float> load = std::vector<float>(kIndices);
    std::vector<float> raw = std::vector<float>(kIndices);
    std::vector<float> busy = std::vector<float>(kIndices);
    // One word for the host's flags and one per 32 indices: 40 / 32 + 2 = 3. The flags tested here
    // are 0x80000 for a busy host and 0x20000 for the administrator's lock.
    std::vector<int> status = std::vector<int>(kIndices / 32 + 2);
    std::vector<int> resBits = std::vector<int>(4);
    statInfo info{};
    // -1 names no model, so the normalisation uses a CPU factor of 1.
    int modelNo = -1;
    xtree* topology = nullptr;
    time_t lastUpdate = 0;
    int sentMask = 0;
    std::vector<std::vector<float>> sent;

    // The hooks are members, so they take effect before the constructor's body sets up the table
    // and are undone after the destructor's body. Tests can therefore assign straight to the
    // hooked globals, such as sampleIntvl or keepTime, without restoring them.
    ScopedHook<int> numIndx{allInfo.numIndx, kIndices};
    ScopedHook<int> numUsrIndx{allInfo.numUsrIndx, kIndices - dok::kBuiltInIndices};
    // At 5 seconds a tick an exchange falls on every third tick: 1, 4, 7 and so on. That is why so
    // many tests run ticks 2 to 4 before they look at the next vector.
    ScopedHook<float> sample{sampleIntvl, 5.0f};
    // Two exchanges of keep time: with jobxfer at 2 the extra load counts in full, with 1 by half,
    // with 0 not at all.
    ScopedHook<short> keep{keepTime, static_cast<short>(2)};
    ScopedHook<int> cpus{ncpus, 1};
    // 100 ticks per second turn CPU tick differences into time: 200 ticks are 2 seconds.
    ScopedHook<long (*)(void)> ticks{dokClockTickHook, [] { return 100L; }};
    ScopedHook<int (*)(const char*, struct statfs*)> statfsHook{dokStatfsHook, [](const char*, struct statfs* out) {
        if (statfsErrno != 0) {
            errno = statfsErrno;
            return -1;
        }
        *out = tmpFs;
        return 0;
    }};
    ScopedHook<int> scode{edokScodeChanged, 0};
    ScopedHook<int> mustSend{mustSendLoad, 0};
    ScopedHook<int> master{masterMe, 1};
    ScopedHook<int> perm{kernelPerm, 0};
    ScopedHook<LockRecord> lock{dokLock, LockRecord{}};
    ScopedHook<int> timing{timinglevel, 0};
    // Hooked with its own value, which changes nothing yet but restores the whole record after
    // tests that fill in models or resource names.
    ScopedHook<shortKxInfo> shortHook{shortInfo, shortInfo};
    // The hardware-locality library answers nothing unless a test gives it a machine.
    ScopedHook<dokTopologySourceSpec> hwloc{dokTopologySource, dokTopologySourceSpec{DOK_TOPO_FAIL, nullptr}};

private:
    float savedOverride_[11];
};

// ---- Tick order and counters ------------------------------------------------

TEST_F(LoadCycle, FirstTickSamplesEveryIndexAndSends) {
    // The set-up must run before the counters move, since it reads the CPU baseline. The same
    // order holds in the other tests that check ut.
    init();
    statTimes(150, 150, 900);
    runQueue(2);
    sentMask = 0x5;
    ASSERT_TRUE(tick());
    // getusr and updateLLU are real now: the timing lines show the turn of the
    // external load program, the program tests what it brings to the vector.
    EXPECT_EQ(flagLLU, 1);
    EXPECT_EQ(lastUpdate, kNow);
    EXPECT_EQ(sentMask, 0) << "every remote cluster gets the load again";

    const std::vector<float>& v = lastSent();
    // The set-up leaves r15s at 0, so the first sample is already smoothed: 2 * (1 - 0.71653134),
    // about 0.567. The two averages below come from /proc/loadavg unsmoothed.
    EXPECT_FLOAT_EQ(v[dok::R15S], smooth(0.0f, 2.0f, kR15s));
    EXPECT_FLOAT_EQ(v[dok::R1M], 0.50f) << "the 1-minute average";
    EXPECT_FLOAT_EQ(v[dok::R15M], 0.30f);
    EXPECT_FLOAT_EQ(v[dok::UT], smooth(0.0f, 0.5f, kUt)) << "100 idle ticks of 200";
    EXPECT_EQ(v[dok::PG], 0.0f) << "the first paging reading only keeps the counters";
    EXPECT_EQ(v[dok::IO], 0.0f);
    EXPECT_EQ(v[dok::LS], 0.0f);
    EXPECT_FLOAT_EQ(v[dok::IT], 259200.0f) << "no utmp file";
    // The sampled sizes come out in MB: 2560 blocks of 4 KiB are 10, 2097152 kB of free swap are
    // 2048, and 1024000 kB of free memory are 1000 less 2.
    EXPECT_FLOAT_EQ(v[dok::TMP], 10.0f);
    EXPECT_FLOAT_EQ(v[dok::SWP], 2048.0f);
    EXPECT_FLOAT_EQ(v[dok::MEM], 998.0f);
    EXPECT_EQ(info.maxSwap, 4096) << "the swap total is read again at every exchange";
}

// Two counts run side by side: exchanges and full samples. A changed scode forces an exchange at
// once and restarts only the exchange count, so the exchanges move to 2 and 5 while the full
// samples stay at 1, 4 and 7.
TEST_F(LoadCycle, ExchangesFollowTheCountersAndTheScodeFlag) {
    struct Case {
        const char* what;
        int scodeAtTick;
        std::vector<int> exchanges;
    } cases[] = {
        {"every third tick", 0, {1, 4, 7}},
        {"scode changed during tick 2", 2, {1, 2, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new cycle, so that tick 1 is an exchange again, and a new set-up,
        // which zeroes the run queues and so matches r15s starting at 0.
        dok::resetLoadCycle();
        init();
        std::vector<int> exchanges, fullSamples;
        std::vector<std::vector<float>> atSend;
        float r15s = 0.0f;
        for (int t = 1; t <= 7; t++) {
            // Free memory grows by 1 MB a tick, which makes each sample recognisable: tick 4
            // writes 1004 MB, and load holds 1002 after it only if that very tick took a full
            // sample.
            meminfo(1024L * (1000 + t), 4194304, 2097152);
            runQueue(t);
            // Steps at every tick, exchange or not: at this interval the run queue is sampled each
            // time.
            r15s = smooth(r15s, static_cast<float>(t), kR15s);
            if (t == c.scodeAtTick)
                edokScodeChanged = 1;
            if (tick()) {
                exchanges.push_back(t);
                EXPECT_FLOAT_EQ(lastSent()[dok::R15S], r15s) << "a fresh r15s at tick " << t;
                atSend.push_back(lastSent());
            }
            if (load[dok::MEM] == static_cast<float>(1000 + t - 2))
                fullSamples.push_back(t);
        }
        EXPECT_EQ(exchanges, c.exchanges);
        EXPECT_EQ(fullSamples, (std::vector<int>{1, 4, 7})) << "the full samples keep their own count";
        EXPECT_EQ(edokScodeChanged, 0);
        if (c.scodeAtTick == 2) {
            ASSERT_GE(atSend.size(), 2u);
            // The forced exchange at tick 2 takes no new full sample. It sends 1001 - 2 = 999 from
            // tick 1, although meminfo already shows 1002 MB.
            EXPECT_FLOAT_EQ(atSend[1][dok::MEM], 999.0f) << "tick 1's memory sample";
        }
    }
}

TEST_F(LoadCycle, ShortSampleIntervalSamplesRunQueuesEveryThirdTick) {
    sampleIntvl = 2.0f;
    // Without the kernel's averages all three run-queue values are smoothed from samples, so each
    // of them shows which ticks were sampled.
    proc.remove("/proc/loadavg");
    init();
    std::vector<int> exchanges;
    for (int t = 1; t <= 9; t++) {
        runQueue(t);
        if (tick())
            exchanges.push_back(t);
    }
    // Exchanges every 15 / 2 = 7.5 ticks. The run queues: at the first tick,
    // with the full sample of tick 3 (its counter starts at 5), then every
    // third tick.
    EXPECT_EQ(exchanges, (std::vector<int>{1, 9}));
    float r15s = 0.0f, r1m = 0.0f, r15m = 0.0f;
    // The queue at tick t has length t, so the tick numbers double as the sampled values. A sample
    // taken at another tick would change all three results.
    for (int t : {1, 3, 6, 9}) {
        r15s = smooth(r15s, static_cast<float>(t), kR15s);
        r1m = smooth(r1m, static_cast<float>(t), kR1m);
        r15m = smooth(r15m, static_cast<float>(t), kR15m);
    }
    EXPECT_FLOAT_EQ(lastSent()[dok::R15S], r15s);
    EXPECT_FLOAT_EQ(lastSent()[dok::R1M], r1m) << "without the kernel's averages r1m is smoothed too";
    EXPECT_FLOAT_EQ(lastSent()[dok::R15M], r15m);
}

TEST_F(LoadCycle, NetworksAreRefreshedOnlyWhenConfigured) {
    struct Case {
        const char* value;
        // Only a positive number switches the refresh on. Unset, zero, negative and non-numeric
        // values leave it off, while a leading blank is accepted.
        bool refreshed;
    } cases[] = {{nullptr, false}, {"0", false}, {"-2", false}, {"abc", false}, {"2", true}, {" 3", true}};
    // The query thread the refresh starts finds no network library and waits.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        dok::resetLoadCycle();
        dok::resetNetworkWindows();
        // The parameter slot owns a heap string, so the old one is freed before a copy takes its
        // place. A literal put there directly would break the next free.
        free(dokParams[DP_QAL_YV_NETWORK_NUM].value);
        dokParams[DP_QAL_YV_NETWORK_NUM].value = c.value != nullptr ? putstr_(c.value) : nullptr;
        tick();
        EXPECT_EQ(dok::networkWindowsStarted(), c.refreshed);
        // Reset after the check as well as before it, so that a started refresh doesn't reach the
        // next case or a later test.
        dok::resetNetworkWindows();
    }
}

TEST_F(LoadCycle, WithoutAHostNodeNothingHappens) {
    // Calls the daemon's own entry, with no host node set by tick(). flagLLU, which a normal tick
    // leaves at 1, shows that the call returned before any step ran.
    readLoad(0);
    EXPECT_EQ(flagLLU, 0);
}

// ---- Values ---------------------------------------------------------------

TEST_F(LoadCycle, RunQueuesFromTheKernelAveragesOrSmoothedAlone) {
    init();
    runQueue(3);
    tick();
    // The formula is written out here instead of calling smooth(), so the weighting itself is
    // checked and not merely compared with itself.
    EXPECT_FLOAT_EQ(lastSent()[dok::R15S], (1.0f - 0.71653134f) * 3.0f);
    EXPECT_FLOAT_EQ(lastSent()[dok::R1M], 0.50f) << "the kernel's averages as they are";
    EXPECT_FLOAT_EQ(lastSent()[dok::R15M], 0.30f);

    // When the averages disappear, smoothing carries on from the last ones read, 0.50 and 0.30,
    // and not from 0.
    proc.remove("/proc/loadavg");
    runQueue(5);
    for (int t = 2; t <= 4; t++)
        tick();
    float r15s = (1.0f - 0.71653134f) * 3.0f, r1m = 0.50f, r15m = 0.30f;
    for (int t = 2; t <= 4; t++) {
        r15s = smooth(r15s, 5.0f, kR15s);
        r1m = smooth(r1m, 5.0f, kR1m);
        r15m = smooth(r15m, 5.0f, kR15m);
    }
    EXPECT_FLOAT_EQ(lastSent()[dok::R15S], r15s);
    EXPECT_FLOAT_EQ(lastSent()[dok::R1M], r1m);
    EXPECT_FLOAT_EQ(lastSent()[dok::R15M], r15m);
}

// An override of a run queue or of ut replaces the kept value, so later smoothing starts from it.
// For the other overridden indices tested here it replaces only the value sent, and the sampler's
// own state goes on untouched.
TEST_F(LoadCycle, OverridesRestartTheSmoothingOfRunQueuesAndUtOnly) {
    proc.remove("/proc/loadavg");
    init();
    runQueue(0);
    vmstat(0, 0);
    statTimes(150, 150, 900);
    edokIndexOverride[dok::R15S] = 3.0f;
    edokIndexOverride[dok::R1M] = 2.0f;
    edokIndexOverride[dok::R15M] = 1.0f;
    edokIndexOverride[dok::UT] = 0.5f;
    edokIndexOverride[dok::PG] = 7.0f;
    edokIndexOverride[dok::LS] = 4.9f;
    edokIndexOverride[dok::MEM] = 123.0f;
    tick();
    const std::vector<float> first = lastSent();
    EXPECT_EQ(first[dok::R15S], 3.0f);
    EXPECT_EQ(first[dok::R1M], 2.0f);
    EXPECT_EQ(first[dok::R15M], 1.0f);
    EXPECT_EQ(first[dok::UT], 0.5f);
    EXPECT_EQ(first[dok::PG], 7.0f);
    EXPECT_EQ(first[dok::LS], 4.0f) << "the user count is truncated";
    EXPECT_EQ(first[dok::MEM], 123.0f);

    // Filling the array ends the overrides. Three ticks with an empty queue then only decay the
    // kept values: 3.0 shrinks by 0.71653134 three times, to about 1.10.
    std::fill(edokIndexOverride, edokIndexOverride + 11, INFINIT_LOAD);
    statTimes(200, 200, 1000);  // 100 idle ticks of 200 again
    for (int t = 2; t <= 4; t++)
        tick();
    const std::vector<float>& v = lastSent();
    EXPECT_FLOAT_EQ(v[dok::R15S], 3.0f * kR15s * kR15s * kR15s);
    EXPECT_FLOAT_EQ(v[dok::R1M], 2.0f * kR1m * kR1m * kR1m);
    EXPECT_FLOAT_EQ(v[dok::R15M], 1.0f * kR15m * kR15m * kR15m);
    // One step, not three: ut belongs to the full sample, which comes once in ticks 2 to 4.
    EXPECT_FLOAT_EQ(v[dok::UT], smooth(0.5f, 0.5f, kUt));
    EXPECT_EQ(v[dok::PG], 0.0f) << "the paging sampler's own smoothing never saw the 7";
    EXPECT_EQ(v[dok::MEM], 998.0f);
}

// The share added is extraload * jobxfer / keepTime, and jobxfer drops by one after each exchange,
// not each tick. With 2 / 2, 1 / 2 and 0 / 2, r15s is sent as 1 + 1, 1 + 0.5 and 1 + 0. The fixed
// overrides keep the sampled part constant.
TEST_F(LoadCycle, ExtraLoadDecaysOverKeepTimeExchanges) {
    edokIndexOverride[dok::R15S] = 1.0f;
    edokIndexOverride[dok::PG] = 0.0f;
    extraload[dok::R15S] = 1.0f;
    extraload[dok::PG] = 2.0f;
    jobxfer = 2;
    init();
    std::vector<float> r15s, pg;
    std::vector<int> left;
    for (int t = 1; t <= 7; t++) {
        if (tick()) {
            r15s.push_back(lastSent()[dok::R15S]);
            pg.push_back(lastSent()[dok::PG]);
            left.push_back(jobxfer);
        }
    }
    EXPECT_EQ(r15s, (std::vector<float>{2.0f, 1.5f, 1.0f}));
    EXPECT_EQ(pg, (std::vector<float>{2.0f, 1.0f, 0.0f}));
    EXPECT_EQ(left, (std::vector<int>{1, 0, 0}));
}

// A keep time of 0 can't serve as the divisor of the decay, so no extra load is added at all.
// jobxfer is still counted down, from 3 to 2.
TEST_F(LoadCycle, KeepTimeOfZeroKeepsNoExtraLoad) {
    keepTime = 0;
    edokIndexOverride[dok::PG] = 0.0f;
    extraload[dok::PG] = 2.0f;
    jobxfer = 3;
    tick();
    EXPECT_EQ(lastSent()[dok::PG], 0.0f);
    EXPECT_EQ(jobxfer, 2);
}

TEST_F(LoadCycle, UtIsCappedAndItsOverrideTakesNoExtraLoad) {
    init();
    statTimes(150, 150, 900);
    extraload[dok::UT] = 0.9f;
    jobxfer = 2;
    tick();
    EXPECT_EQ(lastSent()[dok::UT], 1.0f) << "0.11 + 0.9 is sent as 1.0";
    // jobxfer is still 1 at the next exchange, so extra load of 0.9 * 1 / 2 = 0.45 is pending.
    // Were it added, 0.75 would be sent instead of 0.3.
    edokIndexOverride[dok::UT] = 0.3f;
    for (int t = 2; t <= 4; t++)
        tick();
    EXPECT_EQ(lastSent()[dok::UT], 0.3f) << "no extra load on the program's value";
    // The cap holds for the program's value too: 1.7 is sent as 1.0.
    edokIndexOverride[dok::UT] = 1.7f;
    for (int t = 5; t <= 7; t++)
        tick();
    EXPECT_EQ(lastSent()[dok::UT], 1.0f);
}

// The extra loads stay in MB whatever the unit, and the cycle converts them with the sampled
// values. In unit 1 the swap of 4096 MB less 1024 MB becomes 4194304 - 1048576 kB.
TEST_F(LoadCycle, MemoryValuesAndTheirExtraLoadInTheUnifiedUnit) {
    struct Case {
        int unit;
        float swp, mem;
        int maxSwap;
    } cases[] = {
        {0, 4096.0f - 1024.0f, 8190.0f - 2048.0f, 8192},
        {-1, 4096.0f - 1024.0f, 8190.0f - 2048.0f, 8192},
        {1, 4194304.0f - 1048576.0f, 8386560.0f - 2097152.0f, 8388608},
        {3, 4.0f - 1.0f, 8.0f - 2.0f, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        dok::resetLoadCycle();
        dok::resetKernelStats();
        unifiedUnit = c.unit;
        meminfo(8388608, 8388608, 4194304);
        extraload[dok::SWP] = -1024.0f;
        extraload[dok::MEM] = -2048.0f;
        // Set again for each case because the tick counts it down; at 2 of 2 the extra load
        // applies in full.
        jobxfer = 2;
        tick();
        EXPECT_EQ(lastSent()[dok::SWP], c.swp);
        EXPECT_EQ(lastSent()[dok::MEM], c.mem);
        EXPECT_EQ(info.maxSwap, c.maxSwap);
    }
}

TEST_F(LoadCycle, VectorIsSentWithRawRunQueuesAndKeptNormalised) {
    struct Case {
        int model;
        // Model 1 has factor 2. Both -1 and 7, which lies beyond the two known models, fall back
        // to factor 1.
        float factor;
    } cases[] = {{-1, 1.0f}, {1, 2.0f}, {7, 1.0f}};
    shortInfo.nModels = 2;
    shortInfo.cpuFactor[1] = 2.0f;
    info.maxCpus = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        dok::resetLoadCycle();
        modelNo = c.model;
        edokIndexOverride[dok::R15S] = 2.0f;
        edokIndexOverride[dok::R1M] = 4.0f;
        edokIndexOverride[dok::R15M] = 6.0f;
        // A tiny value in a built-in index and the same one in index 11, the first outside them.
        // Both must leave in the vector, but only the built-in one is set to 0 afterwards.
        edokIndexOverride[dok::PG] = 1e-12f;
        load[11] = 1e-12f;
        ASSERT_TRUE(tick());
        const std::vector<float>& v = lastSent();
        EXPECT_EQ(v[dok::R15S], 2.0f);
        EXPECT_EQ(v[dok::R1M], 4.0f);
        EXPECT_EQ(v[dok::R15M], 6.0f);
        EXPECT_EQ(v[dok::PG], 1e-12f) << "cleared only after the send";

        EXPECT_EQ(raw[dok::R15S], 2.0f);
        EXPECT_EQ(raw[dok::R1M], 4.0f);
        EXPECT_EQ(raw[dok::R15M], 6.0f);
        // For 4 CPUs a queue of 2 gives 1 + 2 / 16 = 1.125, 4 gives 2.0 and 6 gives 2 + 2 / 16 =
        // 2.125. The model's factor then divides these, so factor 2 stores 0.5625 for r15s.
        EXPECT_FLOAT_EQ(load[dok::R15S], 1.125f / c.factor);
        EXPECT_FLOAT_EQ(load[dok::R1M], 2.0f / c.factor);
        EXPECT_FLOAT_EQ(load[dok::R15M], 2.125f / c.factor);
        // The value held against the busy threshold leaves the model's factor out, so it's 0.125
        // in every case even where load is halved.
        EXPECT_FLOAT_EQ(li[dok::R15S].value, 0.125f) << "judged with factor 1, less 1";
        EXPECT_FLOAT_EQ(li[dok::R15M].value, 1.125f);

        EXPECT_EQ(load[dok::PG], 0.0f);
        EXPECT_EQ(raw[dok::PG], 0.0f);
        EXPECT_EQ(load[11], 1e-12f) << "only built-in indices are cleared";
        EXPECT_EQ(raw[11], 1e-12f);
        EXPECT_EQ(raw[dok::MEM], load[dok::MEM]);
    }
}

TEST_F(LoadCycle, WhenCpuTimesFailUtPgAndIoKeepTheirValues) {
    init();
    statTimes(150, 150, 900);
    vmstat(0, 0);
    tick();
    vmstat(1000, 1000);
    statTimes(200, 200, 1000);
    for (int t = 2; t <= 4; t++)
        tick();
    // A copy, because the ticks below append to sent.
    const std::vector<float> before = lastSent();
    ASSERT_GT(before[dok::PG], 0.0f);

    // Without CPU times there is no elapsed time to divide by, so ut, pg and io can't be worked
    // out. The paging counters still move to 5000 here, to show below that the failed sample
    // didn't store them.
    proc.remove("/proc/stat");
    vmstat(5000, 5000);
    meminfo(2048000, 4194304, 2097152);
    for (int t = 5; t <= 7; t++)
        tick();
    const std::vector<float>& v = lastSent();
    EXPECT_EQ(v[dok::UT], before[dok::UT]);
    EXPECT_EQ(v[dok::PG], before[dok::PG]);
    EXPECT_EQ(v[dok::IO], before[dok::IO]);
    EXPECT_EQ(v[dok::MEM], 1998.0f) << "the rest of the tick goes on";

    // Once the times come back, the rates span both exchanges.
    statTimes(300, 300, 1200);  // 400 ticks: 4 seconds at 100 per second
    for (int t = 8; t <= 10; t++)
        tick();
    // The stored state is still that of tick 4: 1400 CPU ticks and 1000 pages. Now there are 1800
    // ticks and 5000 pages, hence 4000 pages in 4 seconds. Had the failed sample stored its
    // counters, the rate would be 0.
    float perSecond = 4000.0f / 4.0f;
    EXPECT_FLOAT_EQ(lastSent()[dok::PG], smooth(before[dok::PG], perSecond, kUt));
}

TEST_F(LoadCycle, UnknownClockTickRateDividesNothingAndTimesNothing) {
    ScopedHook<long (*)(void)> noRate(dokClockTickHook, [] { return 0L; });
    timinglevel = 1;
    init();
    LogCapture log;
    statTimes(150, 150, 900);
    tick();
    vmstat(1000, 1000);
    statTimes(200, 200, 1000);
    for (int t = 2; t <= 4; t++)
        tick();
    EXPECT_EQ(lastSent()[dok::PG], 0.0f);
    EXPECT_EQ(lastSent()[dok::IO], 0.0f);
    // ut is a ratio of ticks to ticks, so it works without the clock rate. pg and io need seconds
    // and stay 0, and the timing lines are left out.
    EXPECT_FLOAT_EQ(lastSent()[dok::UT], smooth(smooth(0.0f, 0.5f, kUt), 0.5f, kUt));
    EXPECT_FALSE(log.contains("rtime")) << log.text();
}

// ---- Kernel statistics that cannot be read ------------------------------------

TEST_F(LoadCycle, WithoutKernelStatisticsOnlyTheProgramsValuesCount) {
    proc.remove("/proc/stat");
    {
        LogCapture log;
        init();
        EXPECT_TRUE(log.contains("initReadLoad: open(/proc/stat) failed, No such file or directory.")) << log.text();
    }
    EXPECT_EQ(kernelPerm, -1);
    EXPECT_EQ(info.maxMem, 0) << "the set-up stops there";
    // Four runnable processes that must not show up: with the state at -1 the tick skips the
    // samplers, and r15s stays 0.
    runQueue(4);
    ASSERT_TRUE(tick(kernelPerm));
    EXPECT_EQ(lastSent()[dok::R15S], 0.0f);
    EXPECT_EQ(lastSent()[dok::R1M], 0.0f);
    EXPECT_EQ(lastSent()[dok::MEM], 0.0f) << "nothing is sampled";
    EXPECT_EQ(load[dok::R15S], 1.0f) << "an empty queue normalised";

    edokIndexOverride[dok::R15S] = 3.0f;
    // The exchange count goes on without samples: ticks 2 and 3 send nothing, and tick 4 carries
    // the override.
    EXPECT_FALSE(tick(kernelPerm));
    EXPECT_FALSE(tick(kernelPerm));
    ASSERT_TRUE(tick(kernelPerm));
    EXPECT_EQ(lastSent()[dok::R15S], 3.0f);
    EXPECT_EQ(lastSent()[dok::R1M], 0.0f);
}

// ---- CPU count and normalisation ---------------------------------------------

TEST_F(LoadCycle, CpuCountForTheNormalisation) {
    // The position in names is the bit number in the host's resource words: 1 for procs, 2 for
    // cores, 3 for threads. Non-const arrays are used because resName takes char pointers.
    static char none[] = "none", procs[] = "define_ncpus_procs", cores[] = "define_ncpus_cores",
                threads[] = "define_ncpus_threads";
    static char* names[] = {none, procs, cores, threads};
    shortInfo.nRes = 4;
    shortInfo.resName = names;

    // A host with one socket of eight cores. It lives on the heap and ends with xtree_destroy,
    // while unbuilt is on the stack and ends with xtree_fini.
    xtree* eightCores = static_cast<xtree*>(malloc(sizeof(xtree)));
    xtree_init(eightCores);
    eightCores->type = XTREE_HOST;
    xtree* socket = nullptr;
    ASSERT_EQ(xtree_new_child(eightCores, &socket), 0);
    socket->type = XTREE_SOCKET;
    for (int i = 0; i < 8; i++) {
        xtree* core = nullptr;
        ASSERT_EQ(xtree_new_child(socket, &core), 0);
        core->type = XTREE_CORE;
    }
    xtree unbuilt;
    xtree_init(&unbuilt);

    struct Case {
        const char* mode;
        std::vector<int> resources;
        int maxCpus, coresPerProc;
        xtree* tree;
        int want;
    } cases[] = {
        {nullptr, {}, 2, 4, nullptr, 8},
        {"cores", {}, 2, 4, nullptr, 8},
        {"threads", {}, 2, 4, nullptr, 8},
        {"PROCS", {}, 2, 4, nullptr, 2},
        {"anything", {}, 2, 4, nullptr, 8},
        {"cores", {1}, 2, 4, nullptr, 2},
        {"procs", {3}, 2, 4, nullptr, 8},
        {"procs", {1, 2}, 2, 4, nullptr, 8},
        {"cores", {}, 2, 0, nullptr, 2},
        {"cores", {}, 2, 4, eightCores, 8},
        {"cores", {}, 64, 1, eightCores, 8},
        {"procs", {}, 64, 1, eightCores, 64},
        {"cores", {}, 3, 2, &unbuilt, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode != nullptr ? c.mode : "(unset)") + " maxCpus " + std::to_string(c.maxCpus));
        free(dokParams[DP_NUV_DEFINE_NCPUS].value);
        dokParams[DP_NUV_DEFINE_NCPUS].value = c.mode != nullptr ? putstr_(c.mode) : nullptr;
        int bits[1] = {0};
        for (int r : c.resources)
            bits[0] |= 1 << r;
        statInfo s{};
        s.maxCpus = c.maxCpus;
        s.pct2 = c.coresPerProc;
        EXPECT_EQ(dok::normalizationCpus(&s, bits, c.tree), c.want);
    }
    EXPECT_EQ(dok::normalizationCpus(nullptr, nullptr, nullptr), 0);

    // The tick judges its run queues with that count.
    free(dokParams[DP_NUV_DEFINE_NCPUS].value);
    dokParams[DP_NUV_DEFINE_NCPUS].value = nullptr;
    info.maxCpus = 1;
    topology = eightCores;
    // maxCpus says 1 and the tree says 8. With 8 the queue of 4 becomes 1 + 4 / 64 = 1.0625, so
    // the judged value is 0.0625; with 1 CPU it would be 4.
    edokIndexOverride[dok::R15S] = 4.0f;
    tick();
    EXPECT_FLOAT_EQ(li[dok::R15S].value, normalizeRq(8, 4.0f, 1.0f) - 1.0f);
    xtree_destroy(eightCores);
    xtree_fini(&unbuilt);
}

// The finite rows fit (1 + whole part of queue / ncpus + remainder / ncpus²) / factor, with an
// ncpus below 1 taken as 1: 3 on 8 CPUs gives 1 + 3 / 64 = 1.046875. A negative queue or factor
// yields 0, and INFINIT_LOAD passes through undivided so that a missing value stays recognisable.
TEST(NormalizeRq, EffectiveRunQueue) {
    struct Case {
        int ncpus;
        float queue, factor, want;
    } cases[] = {
        {4, 2.0f, 1.0f, 1.125f},   {4, 4.0f, 1.0f, 2.0f},      {8, 3.0f, 1.0f, 1.046875f},
        {2, 1.0f, 1.0f, 1.25f},    {4, 6.0f, 2.0f, 1.0625f},   {0, 3.0f, 2.0f, 2.0f},
        {1, 2.5f, 1.0f, 3.5f},     {-3, 1.0f, 1.0f, 2.0f},     {4, -0.5f, 1.0f, 0.0f},
        {4, 2.0f, -1.0f, 0.0f},    {4, INFINIT_LOAD, 1.0f, INFINIT_LOAD}, {4, INFINIT_LOAD, 3.0f, INFINIT_LOAD},
        {0, INFINIT_LOAD, 0.5f, INFINIT_LOAD},
        // A factor of 0 is taken as 1, never a division by 0.
        {4, 2.0f, 0.0f, 1.125f},   {0, 3.0f, 0.0f, 4.0f},      {4, 0.0f, -0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ncpus) + ", " + std::to_string(c.queue) + " at " + std::to_string(c.factor));
        EXPECT_FLOAT_EQ(normalizeRq(c.ncpus, c.queue, c.factor), c.want);
    }
    // A NaN queue must stay NaN, because the busy check treats it as busy. A NaN factor is taken
    // as 1, like 0.
    EXPECT_TRUE(std::isnan(normalizeRq(4, std::nanf(""), 1.0f)));
    EXPECT_FLOAT_EQ(normalizeRq(4, 2.0f, std::nanf("")), 1.125f);
    EXPECT_EQ(normalizeRq(4, std::numeric_limits<float>::infinity(), 1.0f), std::numeric_limits<float>::infinity());
}

// ---- Busy bits and the lock ---------------------------------------------------

TEST_F(LoadCycle, BusyBitsFollowTheCurrentValues) {
    struct Case {
        const char* what;
        bool increasing;
        float value, threshold;
        bool bitBefore, bitAfter;
    } cases[] = {
        {"NaN is busy", true, std::nanf(""), 4.0f, false, true},
        {"above an increasing threshold", true, 5.0f, 4.0f, false, true},
        {"at an increasing threshold", true, 4.0f, 4.0f, true, false},
        {"below a decreasing threshold", false, 3.0f, 4.0f, false, true},
        {"at a decreasing threshold", false, 4.0f, 4.0f, true, false},
        {"missing and set", true, INFINIT_LOAD, 4.0f, true, true},
        {"missing and clear", true, INFINIT_LOAD, 4.0f, false, false},
        {"missing decreasing and set", false, -INFINIT_LOAD, 4.0f, true, true},
        {"missing decreasing and clear", false, -INFINIT_LOAD, 4.0f, false, false},
        {"2^31 on a decreasing index", false, INFINIT_LOAD, 4.0f, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok::resetLoadCycle();
        li[11].increasing = c.increasing ? 1 : 0;
        li[11].busyThreshold = c.threshold;
        load[11] = c.value;
        // The busy-host flag is set beforehand in every case, so a false bitAfter proves that the
        // tick cleared it and didn't just leave it unset.
        status[0] = 0x80000;
        status[1] = c.bitBefore ? 1 << 11 : 0;
        tick();
        EXPECT_EQ((status[1] & (1 << 11)) != 0, c.bitAfter);
        EXPECT_EQ((status[0] & 0x80000) != 0, c.bitAfter) << "no other index is busy";
    }
}

TEST_F(LoadCycle, BusyHostBitClearsOnlyWhenEveryBusyWordIsZero) {
    li[35].busyThreshold = 4.0f;
    load[35] = INFINIT_LOAD;
    status[0] = 0x80000;
    // Index 35 is bit 35 - 32 = 3 of the second busy word. The test fails if only status[1] is
    // looked at before the host's flag is cleared.
    status[2] = 1 << (35 - 32);
    tick();
    EXPECT_EQ(status[2], 1 << 3) << "a missing value keeps its bit";
    EXPECT_EQ(status[1], 0);
    EXPECT_EQ(status[0] & 0x80000, 0x80000);

    load[35] = 1.0f;
    for (int t = 2; t <= 4; t++)
        tick();
    EXPECT_EQ(status[2], 0);
    EXPECT_EQ(status[0] & 0x80000, 0);
}

TEST_F(LoadCycle, BusyLineUnderTheLoadIndexClass) {
    li[11].busyThreshold = 4.0f;
    load[11] = 5.0f;
    status[0] = 0x100;
    // The status is printed in hex after the host was flagged: 0x100 from the test plus 0x80000
    // gives 80100.
    std::string line = "readLoad: host(hostA) DOK made busy by index(11)value(5.000000)thrld(4.000000)status(80100)";
    EXPECT_NE(dok::test::captureLog([&] { tick(); }, LC_LOADINDX).find(line), std::string::npos);
    dok::resetLoadCycle();
    EXPECT_EQ(dok::test::captureLog([&] { tick(); }, 0).find("made busy"), std::string::npos);
}

TEST_F(LoadCycle, AdministratorLockExpiresAtAnExchange) {
    // A host whose master is not known: its exchange ends before the send
    // decision, so the force the expiry leaves stays to be seen.
    masterMe = 0;
    // Two lock bits: 1 is the administrator's, which expires at the given time, and 2 must survive
    // the release.
    dokLock.op = 1 | 2;
    dokLock.time = kNow + 10;
    tick();
    EXPECT_EQ(status[0] & 0x20000, 0x20000) << "set while the lock holds";
    EXPECT_EQ(mustSendLoad, 0);

    clock.advance(10);
    // Cleared by hand so that the check below shows the bit being set again at the exchange of
    // tick 4, when the clock stands exactly at the expiry time.
    status[0] = 0;
    for (int t = 2; t <= 4; t++)
        tick();
    EXPECT_EQ(status[0] & 0x20000, 0x20000) << "the expiry time itself is not past";

    clock.advance(1);
    // Ticks 5 and 6, which fall between exchanges. The lock has run out by now, but its release
    // waits for tick 7.
    tick();
    tick();
    EXPECT_EQ(dokLock.op, 1 | 2) << "only an exchange tick releases it";
    tick();
    EXPECT_EQ(dokLock.op, 2);
    EXPECT_EQ(dokLock.time, 0);
    EXPECT_EQ(mustSendLoad, 1);
    EXPECT_EQ(status[0] & 0x20000, 0);

    // Only bit 2 of the lock is left now. The flag is set by hand to show that the cycle clears it
    // when it releases the lock, not whenever the administrator's bit is absent.
    status[0] = 0x20000;
    for (int t = 8; t <= 10; t++)
        tick();
    EXPECT_EQ(status[0] & 0x20000, 0x20000) << "without the administrator's lock the bit is left alone";
}

// ---- Set-up and thresholds ------------------------------------------------------

TEST_F(LoadCycle, SetUpModes) {
    // Modes 1 and 2 zero the three run queues and stop there. The 77 stands for a value found
    // earlier, which they must leave alone.
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        info = {};
        info.maxTmp = 77;
        load[dok::R15S] = load[dok::R1M] = load[dok::R15M] = 9.0f;
        init(mode);
        EXPECT_EQ(load[dok::R15S], 0.0f);
        EXPECT_EQ(load[dok::R1M], 0.0f);
        EXPECT_EQ(load[dok::R15M], 0.0f);
        EXPECT_EQ(info.maxTmp, 77);
        EXPECT_EQ(info.nDisks, 0);
        EXPECT_EQ(info.maxMem, 0);
    }

    info = {};
    load[dok::R15S] = 9.0f;
    init(0);
    EXPECT_EQ(load[dok::R15S], 0.0f);
    EXPECT_EQ(info.maxTmp, 4096) << "1048576 blocks of 4 KiB";
    EXPECT_EQ(info.nDisks, 1);
    // 16318412 kB are 15935.9 MB, and the fraction is dropped.
    EXPECT_EQ(info.maxMem, 15935);
    EXPECT_EQ(info.maxSwap, 4096);
    EXPECT_EQ(kernelPerm, 0);
    // The set-up fills in a disk count of 1 only where there is none; a count already known is
    // kept.
    info.nDisks = 3;
    init(0);
    EXPECT_EQ(info.nDisks, 3);

    // The CPU times are measured from the set-up's baseline.
    statTimes(110, 110, 880);
    tick();
    EXPECT_FLOAT_EQ(lastSent()[dok::UT], smooth(0.0f, 0.2f, kUt));
}

TEST_F(LoadCycle, SetUpWithoutTmpOrCpuLine) {
    struct Case {
        int err;
        unsigned long bsize;
        const char* message;
    } cases[] = {
        {EACCES, 4096, "initReadLoad: statfs(/tmp) failed, Permission denied."},
        {0, 0, "initReadLoad: statfs(/tmp) failed, Invalid argument."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        statfsErrno = c.err;
        tmpFs.f_bsize = static_cast<long>(c.bsize);
        info.maxTmp = 77;
        LogCapture log;
        init();
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        EXPECT_EQ(info.maxTmp, 0);
        EXPECT_EQ(kernelPerm, 0) << "the rest of the set-up goes on";
    }

    // The file opens but has no cpu line, so the set-up reports a failed read, not a failed open.
    // Unlike the /tmp failures this one sets kernelPerm to -1.
    proc.write("/proc/stat", "intr 12345\n");
    LogCapture log;
    init();
    EXPECT_TRUE(log.contains("initReadLoad: read(/proc/stat) failed,")) << log.text();
    EXPECT_EQ(kernelPerm, -1);
}

// The library's figure, when above 0, replaces MemTotal, but swap still comes from meminfo.
// 34359738368 bytes are 32768 MB or 32 GB. Without meminfo the library's figure isn't used either,
// and both maxima keep their old values.
TEST_F(LoadCycle, MemoryMaximaInTheOrderOfTheirSources) {
    // 33554432 KiB in one NUMA node.
    static constexpr const char* k32GiB = "pack:1 [numa(memory=34359738368)] pu:1";
    struct Case {
        const char* what;
        bool meminfoThere;
        long long memTotal;
        const char* machine;  // the library's machine; null: the library fails
        int unit;
        int maxMem, maxSwap;
    } cases[] = {
        {"meminfo", true, 16318412, nullptr, 0, 15935, 4096},
        {"meminfo in kilobytes", true, 16318412, nullptr, 1, 16318412, 4194304},
        {"the library's figure wins", true, 16318412, k32GiB, 0, 32768, 4096},
        {"the library's figure in gigabytes", true, 16318412, k32GiB, 3, 32, 4},
        {"the library's zero is no figure", true, 16318412, "pack:1 [numa(memory=0)] pu:1", 0, 15935, 4096},
        {"a negative total", true, -4096, nullptr, 0, 0, 4096},
        {"no meminfo, nothing taken", false, 0, k32GiB, 0, 11, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok::resetKernelStats();
        unifiedUnit = c.unit;
        dokTopologySource = c.machine != nullptr ? dokTopologySourceSpec{DOK_TOPO_SYNTHETIC, c.machine}
                                                 : dokTopologySourceSpec{DOK_TOPO_FAIL, nullptr};
        if (c.meminfoThere)
            meminfo(1024000, 4194304, 2097152, c.memTotal);
        else
            proc.remove("/proc/meminfo");
        // Marker values: finding 11 and 22 again after init() means that nothing was written.
        info.maxMem = 11;
        info.maxSwap = 22;
        init();
        EXPECT_EQ(info.maxMem, c.maxMem);
        EXPECT_EQ(info.maxSwap, c.maxSwap);
    }
}

TEST_F(LoadCycle, BusyAndExchangeThresholdsOfTheTable) {
    // A different threshold for each index, so a copy into the wrong slot would show.
    for (int i = 0; i < kIndices; i++)
        busy[i] = static_cast<float>(i) + 0.5f;
    dok::satIndexOn(view());
    for (int i = 0; i < kIndices; i++)
        EXPECT_EQ(li[i].busyThreshold, static_cast<float>(i) + 0.5f) << i;

    info.maxCpus = 4;
    dok::loadIndexOn(view());
    EXPECT_FLOAT_EQ(li[dok::R15S].sendThreshold, 0.40f);
    EXPECT_FLOAT_EQ(li[dok::R1M].sendThreshold, 0.37f);
    EXPECT_FLOAT_EQ(li[dok::R15M].sendThreshold, 0.34f);
    EXPECT_FLOAT_EQ(li[dok::UT].sendThreshold, 0.15f);

    // Starts the table over, so the thresholds raised for 4 CPUs can't carry into the check for
    // one.
    initLiStruct();
    info.maxCpus = 1;
    dok::loadIndexOn(view());
    EXPECT_FLOAT_EQ(li[dok::R15S].sendThreshold, 0.25f) << "one processor raises nothing";
}

TEST_F(LoadCycle, TimingLinesForEachMeasuredStep) {
    timinglevel = 1;
    init();
    LogCapture log;
    tick();
    // The first tick is both a full sample and an exchange, so one call passes through every step
    // that is timed here.
    for (const char* label :
         {"getusr()", "getpaging", "getIoRate", "idletime", "getswap", "tmpspace", "realMem", "sendLoad()"}) {
        EXPECT_TRUE(log.contains(std::string("L0 ") + label + " rtime ")) << label << "\n" << log.text();
    }

    timinglevel = 0;
    LogCapture quiet;
    // Runs on to tick 4, the next full sample and exchange; stopping earlier would prove little,
    // as the timed steps would hardly run.
    for (int t = 2; t <= 4; t++)
        tick();
    EXPECT_FALSE(quiet.contains("rtime"));
}

}  // namespace

namespace {

TEST_F(LoadCycle, SetUpOnAVmwareHostReadsTheHypervisorsFiles) {
    // In this mode the set-up reads the /proc/vmware files. The second figure on the swap line is
    // the total, so 500/ 2000 gives a maxSwap of 2000, while the fixture's meminfo would give
    // 4096.
    ScopedHook<int> vmMode{dok_isVMMode, 1};
    proc.write("/proc/vmware/sched/ncpus", "1 logical\n");
    proc.write("/proc/vmware/sched/idle", "cpu idle used\n0 100 50\n");
    proc.write("/proc/vmware/mem", "Unreserved machine memory: 1000/ 4000\nUnreserved swap space: 500/ 2000\n");
    info = {};
    init(0);
    EXPECT_EQ(kernelPerm, 0);
    EXPECT_EQ(info.maxSwap, 2000) << "not the console's SwapTotal";

    LogCapture log;
    proc.remove("/proc/vmware/mem");
    init(0);
    EXPECT_EQ(kernelPerm, -1);
    EXPECT_TRUE(log.contains("initReadLoad: open(/proc/vmware/mem) failed"));
    // Set back to 0 so that the -1 below must come from the second failure. The mem file is still
    // gone, yet the message names the idle file, so that one is opened first.
    kernelPerm = 0;
    proc.remove("/proc/vmware/sched/idle");
    init(0);
    EXPECT_EQ(kernelPerm, -1);
    EXPECT_TRUE(log.contains("initReadLoad: open(/proc/vmware/sched/idle) failed"));
}

}  // namespace
