// The ordering of a decision query's candidates: the cascade of passes and
// its tail cuts, the status and value comparators, the preference penalty,
// the requester rule, and the values hosts are compared by.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/params.h"
#include "daemon/load/ncpus.h"
#include "daemon/master/candidate_order.h"
#include "daemon/master/candidates.h"
#include "daemon/master/decision.h"
#include "daemon/master/host_data.h"
#include "daemon/model/host_node.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"
#include "daemon/tests/host_fixture.h"
#include "tests/support/fresh_process.h"
#include "tests/support/params.h"

namespace daemontest {
namespace {

constexpr int kIdleBusy = 0x80;

// Keys as the requirement stores them: row + 1.
int key(int row) {
    // The offset gives row 0 a sign, so that a negated key can mean the reversed direction, and
    // leaves 0 free as the placeholder used in the case table below.
    return row + 1;
}

// Fixture that builds hosts by hand and hands them to the ordering through its globals: the
// candidate list, fromHostPtr as the requester, and li for the tuning of an index. A test makes a
// pool, sets values and status words, runs an ordering and reads the candidates back. This class
// does not reset li, so a test that changes an entry puts it back itself.
class Ordering : public HostModel {
public:
    void SetUp() override {
        HostModel::SetUp();
        if (HasFatalFailure())
            return;
        dok::resetCandidates();
        fromHostPtr = nullptr;
    }
    void TearDown() override {
        fromHostPtr = nullptr;
        // The static-row test hangs a resource instance from its own stack on a node. That storage
        // is gone by now, so the pointer and the count come off before the node is freed.
        for (hostNode* h : hosts_) {
            h->instances = nullptr;
            h->numInstances = 0;
            freeHostNodes(h, 0);
        }
        hosts_.clear();
        HostModel::TearDown();
    }

    // A host outside any cluster: available, every load and raw load 0.
    hostNode* host(const std::string& name) {
        hostNode* h = initHostNode();
        EXPECT_NE(h, nullptr);
        if (h == nullptr)
            return nullptr;
        h->name = strdup(name.c_str());
        h->status[0] = 0;
        for (int i = 0; i < allInfo.numIndx; i++)
            h->load[i] = h->rawLoad[i] = 0.0f;
        hosts_.push_back(h);
        return h;
    }
    // n hosts h0 .. h(n-1), made the candidates in that order.
    std::vector<hostNode*> pool(int n) {
        std::vector<hostNode*> out;
        for (int i = 0; i < n; i++)
            out.push_back(host("h" + std::to_string(i)));
        setCandidates(out);
        return out;
    }
    static void setCandidates(const std::vector<hostNode*>& list) {
        ASSERT_EQ(initCandList(), 0);
        for (size_t i = 0; i < list.size(); i++)
            ASSERT_EQ(addCandList(list[i], (int)i), 0);
    }
    // The value on a row, raw and stored alike.
    static void set(hostNode* h, int row, float v) { h->load[row] = h->rawLoad[row] = v; }

    static std::vector<std::string> names(int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; i++)
            out.emplace_back(candidates[i]->name);
        return out;
    }

    // Orders the candidates by the keys, as the load query does.
    static int order(const std::vector<int>& keys, int want, int count, std::vector<std::string> prefs = {},
                     int options = 0) {
        resVal val;
        initResVal(&val);
        // keys[0] weighs most. The passes run from the last key back to the first, so {r15s, pg}
        // sorts by pg, then by r15s, and pg is left to break the ties.
        val.numOrder = (int)keys.size();
        for (size_t k = 0; k < keys.size(); k++)
            val.order[k] = keys[k];
        std::vector<char*> p;
        for (std::string& s : prefs)
            p.push_back(s.data());
        int n = orderCandidates(&val, want, (int)p.size(), p.empty() ? nullptr : p.data(), count, 0, 0, options);
        freeResVal(&val);
        return n;
    }

    std::vector<hostNode*> hosts_;
};

// ---- The edge cases, one table --------------------------------------------------------

TEST_F(Ordering, TheCascadeCutsSortsFavoursAndLetsTheRequesterIn) {
    struct Case {
        const char* what;
        std::function<void(Ordering&)> setUp;  // fills the candidates
        // 0 stands for the maxmem row, whose number is known at run time and filled in before the
        // case runs.
        std::vector<int> keys;
        int want;
        std::vector<std::string> prefs;
        int count;                        // the candidates ordered
        int kept;                         // what the ordering returns
        std::vector<std::string> first;   // the leading candidates afterwards
    };
    std::vector<Case> cases = {
        {"r15s then pg: pg sorts and cuts its tail, r15s sorts, ties keep the pg order",
         [](Ordering& t) {
             // pg 0..8 and one host far off; r15s in two groups.
             const float pg[] = {7, 3, 20, 1, 8, 0, 5, 2, 6, 4};
             // The surplus over want is 10 - 2 = 8, so the pg pass may cut ceil(8 / 8) = 1 host,
             // and h2 at 20 lies beyond the tolerance of 5 from the best value, 0. The r15s pass
             // is the final one and cuts nothing, which leaves 9.
             const float r15s[] = {1, 0, 1, 0, 0, 1, 0, 1, 1, 0};
             auto hs = t.pool(10);
             for (int i = 0; i < 10; i++) {
                 set(hs[(size_t)i], dok::PG, pg[i]);
                 set(hs[(size_t)i], dok::R15S, r15s[i]);
             }
         },
         // h2 is cut by pg; r15s 0 in pg order h3 h1 h9 h6 h4, then r15s 1 h5 h7 h8 h0.
         {key(dok::R15S), key(dok::PG)}, 2, {}, 10, 9, {"h3", "h1", "h9", "h6", "h4", "h5", "h7", "h8", "h0"}},
        {"a good host with high load, a busy host with none, an unavailable host",
         [](Ordering& t) {
             auto hs = t.pool(3);
             hs[0]->status[0] = HOST_STAT_UNAVAIL;
             hs[1]->status[0] = HOST_STAT_BUSY;
             set(hs[2], dok::R15S, 50.0f);
         },
         {key(dok::R15S)}, 3, {}, 3, 3, {"h2", "h1", "h0"}},
        {"one preferred and nine others, want 2: the others pay r15s x 0.025",
         [](Ordering& t) {
             // The values compared are 0.9 x 1.025 = 0.9225 for h6, 1.0 for h8, which is preferred
             // and pays nothing, 0.99 x 1.025 = 1.01475 for h3 and 2.05 for the others. Ten remain
             // because a single key makes a final pass.
             auto hs = t.pool(10);
             for (int i = 0; i < 10; i++)
                 set(hs[(size_t)i], dok::R15S, 2.0f);
             // Raw 0.99 but 0.99 x 1.025 > 1 once penalised; 0.9 stays below.
             set(hs[3], dok::R15S, 0.99f);
             set(hs[6], dok::R15S, 0.9f);
             set(hs[8], dok::R15S, 1.0f);
         },
         {key(dok::R15S)}, 2, {"h8"}, 10, 10, {"h6", "h8", "h3"}},
        {"a key that is no load index cuts exactly keep hosts, equal or not",
         [](Ordering& t) {
             // The hosts are level on both keys, so a load index would find none beyond its
             // tolerance. This row has no such test and drops ceil((18 - 2) / 8) = 2, leaving 16;
             // ties keep h0 and h1 in front.
             auto hs = t.pool(18);
             for (hostNode* h : hs)
                 h->statInfo.maxMem = 100;
         },
         {key(dok::R15S), 0}, 2, {}, 18, 16, {"h0", "h1"}},
    };
    const int maxmem = resNameDefined("maxmem");
    ASSERT_GE(maxmem, allInfo.numIndx);
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int& k : c.keys)
            if (k == 0)
                k = key(maxmem);
        c.setUp(*this);
        EXPECT_EQ(order(c.keys, c.want, c.count, c.prefs), c.kept);
        EXPECT_EQ(names((int)c.first.size()), c.first);
    }
}

TEST_F(Ordering, ACutExaminesOnlyTheLastKeepHosts) {
    // 100 candidates, want 1, r1m: keep = ceil(99 / 5) = 20.
    struct Case {
        const char* what;
        std::function<float(int)> r1m;
        // The cut looks through places 80 to 99 for the first host worse than the best by more
        // than the tolerance, and drops the list from there. Values equal to i cut at 80; with 1
        // from place 95 on, the walk gets to 95; a largest gap of 0.05 cuts nothing.
        int kept;
    } cases[] = {
        {"every value apart: the cut starts at the first of the last 20", [](int i) { return (float)i; }, 80},
        {"only the last five apart", [](int i) { return i < 95 ? 0.0f : 1.0f; }, 95},
        {"within the tolerance of the best", [](int i) { return i < 50 ? 0.0f : 0.05f; }, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto hs = pool(100);
        for (int i = 0; i < 100; i++)
            set(hs[(size_t)i], dok::R1M, c.r1m(i));
        EXPECT_EQ(sortAndCut(key(dok::R1M), 100, 0, 1, ORDER_PASS_CUT, 0, li[dok::R1M].orderTolerance, 0), c.kept);
        EXPECT_EQ(candidates[0], hs[0]);
    }
}

TEST_F(Ordering, TheRequesterTakesTheLastPlaceWhenNoWorseByTheMargin) {
    struct Case {
        const char* what;
        std::vector<int> keys;
        // h2 holds the last place with 1.0, so the limit is 1.0 + 0.3 = 1.3, or 1.0 + 0.1 = 1.1
        // when h2 is preferred: 1.25 gets in, 1.4 does not, and 1.2 fails against the preferred h2
        // although it would pass the wider margin.
        float requesterR15s;  // margin 0.3, 0.1 against a preferred host
        bool lastPreferred;
        // One lost key is enough for false: in the last case the requester is level on r15s at 1.0
        // but 400 behind on mem, past the margin of 50 set for it.
        bool replaces;
    } cases[] = {
        {"worse by less than the margin", {key(dok::R15S)}, 1.25f, false, true},
        {"worse by more than the margin", {key(dok::R15S)}, 1.4f, false, false},
        {"against a preferred host the margin is tuning value 1", {key(dok::R15S)}, 1.2f, true, false},
        {"better", {key(dok::R15S)}, 0.0f, false, true},
        {"no keys: always", {}, 99.0f, false, true},
        {"lost on one of two keys", {key(dok::R15S), key(dok::MEM)}, 1.0f, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last chosen host h2 has 1.0; the preferred pay no penalty.
        auto hs = pool(3);
        for (hostNode* h : hs) {
            set(h, dok::R15S, 0.5f);
            set(h, dok::MEM, 500.0f);
        }
        set(hs[2], dok::R15S, 1.0f);
        // Not added to the pool: the requester is no candidate here and reaches the ordering
        // through fromHostPtr.
        hostNode* req = host("req");
        set(req, dok::R15S, c.requesterR15s);
        set(req, dok::MEM, 100.0f);  // far worse on mem (margin 9000 leaves it in only when alone)
        // Under the usual margin of 9000 the gap of 400 on mem would count as no worse, and the
        // two-key case would let the requester in.
        if (c.keys.size() == 2)
            li[dok::MEM].replaceMargin[0] = 50.0f;
        fromHostPtr = req;
        // With the last key only (a final pass), nothing is cut: want 3.
        int kept = order(c.keys, 3, 3, c.lastPreferred ? std::vector<std::string>{"h2"} : std::vector<std::string>{});
        li[dok::MEM].replaceMargin[0] = 9000.0f;
        EXPECT_EQ(kept, 3);
        EXPECT_EQ(candidates[2] == req, c.replaces);
        EXPECT_EQ(candidates[0], hs[0]);
    }
}

// ---- The details of a pass ------------------------------------------------------------

TEST_F(Ordering, KeepIsTheCeilingOfTheSurplusOverFiveForRunQueuesAndLoginsElseEight) {
    // 20 candidates, want 1, every value apart: a pass cuts exactly keep.
    const struct {
        int row;
        // The surplus is 20 - 1 = 19: ceil(19 / 5) = 4 for the run queues and ls, ceil(19 / 8) = 3
        // for the other rows.
        int keep;
    } cases[] = {{dok::R15S, 4}, {dok::R1M, 4}, {dok::R15M, 4}, {dok::LS, 4}, {dok::UT, 3}, {dok::PG, 3}, {dok::IO, 3}, {dok::IT, 3}, {dok::TMP, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(allInfo.resItems[c.row].name);
        auto hs = pool(20);
        // Steps of 100 put neighbours far beyond the tolerance of 0.5, so keep alone decides how
        // many go.
        for (int i = 0; i < 20; i++)
            set(hs[(size_t)i], c.row, 100.0f * (float)i);
        EXPECT_EQ(sortAndCut(key(c.row), 20, 0, 1, ORDER_PASS_CUT, 0, 0.5f, 0), 20 - c.keep);
        // A decreasing index puts its largest value first.
        EXPECT_EQ(candidates[0], li[c.row].increasing ? hs[0] : hs[19]);
    }
    // No cut in the final pass; a reversed key, or a fixed descending pass,
    // turns the direction.
    auto hs = pool(20);
    for (int i = 0; i < 20; i++)
        set(hs[(size_t)i], dok::R15S, (float)i);
    EXPECT_EQ(sortAndCut(key(dok::R15S), 20, 0, 1, ORDER_PASS_CUT | ORDER_PASS_FINAL, 0, 0.5f, 0), 20);
    EXPECT_EQ(candidates[0], hs[0]);
    // The negative key puts the largest r15s first. The fixed pass after it starts from that
    // reversed list, so finding h0 in front again shows that it really sorted.
    EXPECT_EQ(sortAndCut(-key(dok::R15S), 20, 0, 1, ORDER_PASS_FINAL, 0, 0.5f, 0), 20);
    EXPECT_EQ(candidates[0], hs[19]);
    EXPECT_EQ(sortAndCut(key(dok::R15S), 20, 0, 1, ORDER_PASS_FINAL | ORDER_PASS_FIXED, 0, 0.5f, 0), 20);
    EXPECT_EQ(candidates[0], hs[0]);
    const char descending = ORDER_PASS_FINAL | ORDER_PASS_FIXED | ORDER_PASS_DESCENDING;
    EXPECT_EQ(sortAndCut(key(dok::R15S), 20, 0, 1, descending, 0, 0.5f, 0), 20);
    EXPECT_EQ(candidates[0], hs[19]);
}

TEST_F(Ordering, TheToleranceIsTuningValueSix) {
    // keys r15s then pg, 10 candidates, want 2: the pg pass may cut one host.
    for (float tol : {5.0f, 50.0f}) {
        SCOPED_TRACE(tol);
        auto hs = pool(10);
        set(hs[4], dok::PG, 20.0f);
        // h4 is 20 above the best. At tolerance 5 it is past the limit and goes as the one host
        // the pass may cut; at 50 it counts as level and ten stay.
        li[dok::PG].orderTolerance = tol;
        int kept = order({key(dok::R15S), key(dok::PG)}, 2, 10);
        li[dok::PG].orderTolerance = 5.0f;
        EXPECT_EQ(kept, tol < 20.0f ? 9 : 10);
    }
}

TEST_F(Ordering, StatusRulesPutBFirstBeforeTryingAFirst) {
    const int locked = HOST_STAT_LOCKED;
    const int busy = HOST_STAT_BUSY;
    const int unavail = HOST_STAT_UNAVAIL;
    const struct {
        const char* what;
        // a and b are status words, 0 for a good host. expected is -1 for a first, 1 for b first,
        // and 0 when the status leaves the choice to the values.
        int a, b, relaxed, expected;
    } cases[] = {
        {"good before not good", 0, busy, 0, -1},
        {"good before not good, reversed", busy, 0, 0, 1},
        {"available before unavailable", locked, unavail, 0, -1},
        {"busy before locked", busy, locked, 0, -1},
        {"b busy beats a available: rule 4 for b before rule 3 for a", locked, unavail | busy, 0, 1},
        {"turned, b still first: rule 3 for b", unavail | busy, locked, 0, 1},
        {"two unavailable: a first", unavail, unavail, 0, -1},
        {"two good: the values decide", 0, 0, 0, 0},
        {"relaxed: a daemon down is good", HOST_STAT_NO_HUX, busy, DEC_DAEMONS_IGNORED, -1},
        {"not relaxed: a daemon down is not good", HOST_STAT_NO_HUX, 0, 0, 1},
    };
    hostNode* a = host("a");
    hostNode* b = host("b");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        a->status[0] = c.a;
        b->status[0] = c.b;
        EXPECT_EQ(compareStatus(a, b, c.relaxed), c.expected);
    }
    // The requester's idle-time busy bit goes, in its node, whichever side it is.
    for (hostNode* req : {a, b}) {
        // Both nodes carry the bit, so the one left alone shows that the clearing goes by identity
        // with fromHostPtr and not by position. It is a lasting write to the node, made as a side
        // effect of the comparison.
        a->status[1] = b->status[1] = kIdleBusy | 0x1;
        fromHostPtr = req;
        compareStatus(a, b, 0);
        EXPECT_EQ(req->status[1], 0x1);
        EXPECT_EQ((req == a ? b : a)->status[1], kIdleBusy | 0x1);
    }
}

TEST_F(Ordering, CompareValueNeverReturnsZeroAndPenalisesOnlyLoadIndices) {
    hostNode* a = host("a");
    hostNode* b = host("b");
    // Level values give -1 whichever host is passed first, in both directions. A caller that needs
    // a strict order therefore has to ask whether the swapped call gives more than 0, as the sort
    // in the last test does.
    for (int ascending : {1, 0}) {
        EXPECT_EQ(compareValue(a, b, dok::R15S, ascending, 0, 0, 0.0f, 0), -1) << "equal: a stays first";
        EXPECT_EQ(compareValue(b, a, dok::R15S, ascending, 0, 0, 0.0f, 0), -1);
    }
    set(a, dok::R15S, 1.0f);
    EXPECT_EQ(compareValue(a, b, dok::R15S, 1, 0, 0, 0.0f, 0), 1);
    EXPECT_EQ(compareValue(a, b, dok::R15S, 0, 0, 0, 0.0f, 0), -1);

    // Penalties: the stored load times the unit, negated for a decreasing
    // index, 0 for a preferred host.
    set(a, dok::MEM, 400.0f);
    a->rawLoad[dok::R15S] = 9.0f;  // the penalty reads the stored value
    float penA = -1, penB = -1;
    preferencePenalty(a, b, dok::R15S, &penA, &penB, 0.025f);
    EXPECT_FLOAT_EQ(penA, 0.025f);
    EXPECT_FLOAT_EQ(penB, 0.0f);
    // 400 x 0.025 = 10, negated because more mem is better and a penalty has to make the host look
    // worse.
    preferencePenalty(a, b, dok::MEM, &penA, &penB, 0.025f);
    EXPECT_FLOAT_EQ(penA, -10.0f);
    a->placeMark = 1;
    preferencePenalty(a, b, dok::R15S, &penA, &penB, 0.025f);
    EXPECT_EQ(penA, 0.0f);
    a->placeMark = 0;
    // b at 1.02 against a's 1.0 + 0.025: the penalty turns the order, unless
    // the pass is fixed.
    set(b, dok::R15S, 1.02f);
    // Back to 1.0, because the comparison reads the raw load of a run queue by default, while the
    // penalty reads the stored one.
    a->rawLoad[dok::R15S] = 1.0f;
    b->placeMark = 1;
    EXPECT_EQ(compareValue(a, b, dok::R15S, 1, 0, 0, 0.025f, 0), 1);
    EXPECT_EQ(compareValue(a, b, dok::R15S, 1, ORDER_PASS_FIXED, 0, 0.025f, 0), -1);
}

TEST_F(Ordering, FindNPrefMarksTheNamedCandidatesTheRequesterIncluded) {
    auto hs = pool(4);
    hs[3]->placeMark = 1;  // left from an earlier ordering
    std::vector<std::string> prefs = {"h0", "h2", "nosuch"};
    std::vector<char*> p;
    for (std::string& s : prefs)
        p.push_back(s.data());
    // The name nosuch matches no candidate and is passed over, so the result counts marked hosts
    // and not names. The same call clears the stale mark on h3, which would otherwise spare it the
    // penalty.
    EXPECT_EQ(findNPref(4, 3, p.data()), 2);
    EXPECT_EQ(hs[0]->placeMark, 1);
    EXPECT_EQ(hs[1]->placeMark, 0);
    EXPECT_EQ(hs[2]->placeMark, 1);
    EXPECT_EQ(hs[3]->placeMark, 0);
}

// ---- Values ---------------------------------------------------------------------------

TEST_F(Ordering, IndexValuesByTheRunQueueOptions) {
    hostNode* h = host("h");
    for (int i = 0; i < shortInfo.nModels; i++)
        if (strcmp(shortInfo.hostModels[i], "m1") == 0)
            h->modelNo = i;  // CPU factor 10
    ASSERT_FLOAT_EQ(dok::hostCpuFactor(h), 10.0f);
    const struct {
        const char* what;
        int row;
        float load, raw;
        int options;
        // With a CPU factor of 10, 0.5 x 10 - 1 = 4, and 0.05 x 10 - 1 = -0.5, which is raised to
        // 0.
        float expected;
    } cases[] = {
        {"raw by default", dok::R1M, 0.5f, 2.0f, 0, 2.0f},
        {"normalised", dok::R1M, 0.5f, 2.0f, DEC_NORMALISED_RQ, 0.5f},
        {"normalised wins over effective", dok::R15M, 0.5f, 2.0f, DEC_NORMALISED_RQ | DEC_EFFECTIVE_RQ, 0.5f},
        {"effective: load x cpuf - 1", dok::R15S, 0.5f, 2.0f, DEC_EFFECTIVE_RQ, 4.0f},
        {"effective, raised to 0", dok::R15S, 0.05f, 2.0f, DEC_EFFECTIVE_RQ, 0.0f},
        {"another index: the load", dok::UT, 0.25f, 0.75f, DEC_EFFECTIVE_RQ, 0.25f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written apart rather than through set(), so the result tells which of the two arrays was
        // read.
        h->load[c.row] = c.load;
        h->rawLoad[c.row] = c.raw;
        EXPECT_FLOAT_EQ(indexValue(h, c.row, c.options), c.expected);
    }
    // An index beyond the host's own arrays reads as missing.
    h->numLoads = dok::UT;
    EXPECT_EQ(indexValue(h, dok::UT, 0), 2147483648.0f);
    EXPECT_EQ(indexValue(h, dok::R15S, 0), 2.0f);
}

TEST_F(Ordering, StaticRowsComeFromTheStaticRecordOrTheInstances) {
    hostNode* h = host("h");
    for (int i = 0; i < shortInfo.nModels; i++)
        if (strcmp(shortInfo.hostModels[i], "m1") == 0)
            h->modelNo = i;
    // The values differ from one another, so a row reading the wrong field shows: nprocs comes
    // from maxCpus, ncores from pct2 and nthreads from pct3.
    h->statInfo.maxCpus = 8;
    h->statInfo.nDisks = 3;
    h->statInfo.maxMem = 100;
    h->statInfo.maxSwap = 200;
    h->statInfo.maxTmp = 300;
    h->statInfo.pct2 = 4;
    h->statInfo.pct3 = 2;
    h->rexPriority = -5;
    char resName[] = "bigmem";
    char value[] = "12.5";
    resourceInstance ins = {};
    ins.resName = resName;
    ins.value = value;
    resourceInstance* list[] = {&ins};
    h->instances = list;
    h->numInstances = 1;
    const struct {
        const char* row;
        // The ncpus row is a derived value, hence compute_ncpus and not a literal. The last row is
        // one this host has no instance of, and gives minus 2 to the power 31, the opposite sign
        // of a missing load index.
        float expected;
    } cases[] = {
        {"ncpus", (float)compute_ncpus(h)}, {"ndisks", 3}, {"maxmem", 100}, {"maxswp", 200}, {"maxtmp", 300},
        {"cpuf", 10},  {"rexpri", -5},      {"nprocs", 8}, {"ncores", 4},   {"nthreads", 2}, {"bigmem", 12.5f},
        {"b3", -2147483648.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const int row = resNameDefined(c.row);
        ASSERT_GE(row, allInfo.numIndx);
        EXPECT_EQ(staticIndexValue(h, row), c.expected);
        EXPECT_EQ(indexValue(h, row, DEC_EFFECTIVE_RQ), c.expected);
    }
}

TEST_F(Ordering, OnADesktopClusterTheDesktopOptionLeavesTheStatusOut) {
    dok::test::inForkedChild([&] {
        dok::test::ParamRow window(genParams_, GP_QAL_DT_CLUSTER_WINDOW, "8-17");
        auto hs = pool(2);
        // h0 is worse by status but better by value, 0 against 3.0, so the resulting order tells
        // which of the two decided.
        hs[0]->status[0] = HOST_STAT_BUSY;
        set(hs[1], dok::R15S, 3.0f);
        // compareCandidates takes its context from shared state; a default one keeps the direct
        // call independent of earlier passes.
        dok::setCompareState(dok::CompareState{});
        EXPECT_EQ(compareCandidates(hs[0], hs[1]), 1) << "status decides";
        EXPECT_EQ(order({key(dok::R15S)}, 2, 2, {}, DEC_DESKTOP), 2);
        EXPECT_EQ(names(2), (std::vector<std::string>{"h0", "h1"})) << "by value alone";
        EXPECT_EQ(order({key(dok::R15S)}, 2, 2, {}, 0), 2);
        EXPECT_EQ(names(2), (std::vector<std::string>{"h1", "h0"})) << "status first";
    });
}

// A pass sorts the way the comparator on the nodes orders: level status words
// (where the pass compares values alone) and mixed ones, both directions, both
// status masks, over enough tied hosts to merge several runs.
TEST_F(Ordering, APassOrdersAsTheComparatorOnTheNodes) {
    const std::vector<std::vector<int>> statusSets = {
        {0},
        {HOST_STAT_BUSY},
        {HOST_STAT_LOCKED},
        {HOST_STAT_UNAVAIL},
        {HOST_STAT_BUSY | HOST_STAT_LOCKED},
        {0, HOST_STAT_BUSY, HOST_STAT_LOCKED, HOST_STAT_UNAVAIL},
    };
    constexpr int kHosts = 70;
    auto hs = pool(kHosts);
    for (const std::vector<int>& statuses : statusSets) {
        for (int k : {key(dok::R15S), -key(dok::R15S), key(dok::IT)}) {
            for (int relaxed : {0, 1}) {
                for (int i = 0; i < kHosts; i++) {
                    // In the mixed set the statuses repeat after 4 hosts and the r15s values after
                    // 5, so 70 hosts cover the 20 combinations, with 14 hosts tied on each r15s
                    // value.
                    hs[(size_t)i]->status[0] = statuses[(size_t)i % statuses.size()];
                    set(hs[(size_t)i], dok::R15S, (float)((i * 7) % 5));
                    set(hs[(size_t)i], dok::IT, (float)((i * 3) % 4));
                }
                // The previous round left the list sorted. Ties are settled by the starting order,
                // so it has to match hs again.
                setCandidates(hs);
                // Has to run before the sort below, which compares under the state this pass
                // leaves behind. A final pass that wants kHosts hosts cuts nothing.
                ASSERT_EQ(sortAndCut(k, kHosts, 0, kHosts, ORDER_PASS_FINAL, relaxed, 0.0f, 0), kHosts);
                const std::vector<std::string> got = names(kHosts);
                // The same context, sorted on the nodes.
                std::vector<hostNode*> want = hs;
                // A tie compares as -1, which used as less-than would hold both ways and break the
                // strict weak ordering std::stable_sort requires. Asking whether the swapped pair
                // gives more than 0 is false for a tie, so tied hosts keep their order in hs.
                std::stable_sort(want.begin(), want.end(),
                                 [](hostNode* a, hostNode* b) { return compareCandidates(b, a) > 0; });
                std::vector<std::string> wantNames;
                for (hostNode* h : want)
                    wantNames.emplace_back(h->name);
                EXPECT_EQ(got, wantNames) << "statuses " << statuses.size() << " first " << statuses[0] << " key "
                                          << k << " relaxed " << relaxed;
            }
        }
    }
}

}  // namespace
}  // namespace daemontest
