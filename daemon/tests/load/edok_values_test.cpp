// Tests of the external load program's value store: overrides and site
// indices, unknown names, the "scode" flag, values of resource instances and
// the master's rule for shared ones, clearing, the GPU gate and "llu".
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/log.h"
#include "daemon/load/load_cycle.h"
#include "daemon/load/load_common.h"
#include "daemon/model/yv_network.h"
#include "daemon/tests/edok_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using daemontest::EdokModel;
using daemontest::occurrences;
using dok::test::LogCapture;
using dok::test::ScopedHook;

// The log writes one line of a run of equal lines; a marker between two
// calls makes each call's line count.
void marker() {
    // The counter is static, so it runs on through all tests and no two marker lines are equal.
    static int n = 0;
    kx_syslog(LOG_INFO, "marker %d", ++n);
}

using EdokValues = EdokModel;

// saveIndx() has two places for a value. A built-in index goes to edokIndexOverride and leaves the
// host's sample in me->load alone, while a site index is written straight into me->load.
TEST_F(EdokValues, BuiltInIndicesAreOverriddenAndSiteIndicesStored) {
    LogCapture log;
    // The report "2 mem 2048 myidx 3.5", twice.
    for (int report = 0; report < 2; report++) {
        EXPECT_EQ(saveIndx("mem", 2048.0f), 0);
        EXPECT_EQ(saveIndx("myidx", 3.5f), 0);
        // Without this line the two equal messages would be folded into one by the log, and the
        // count of 1 below would prove nothing.
        marker();
    }
    EXPECT_EQ(edokIndexOverride[dok::MEM], 2048.0f);
    EXPECT_EQ(me->load[index("myidx")], 3.5f);
    EXPECT_EQ(me->load[dok::MEM], kMissing) << "a built-in index keeps its own sample";
    EXPECT_EQ(occurrences(log.text(), "saveIndx: EDOK over-riding value of load index <mem>."), 1) << log.text();

    // An alias names its index; resources that are not numeric load indices
    // are left alone, quietly.
    EXPECT_EQ(saveIndx("cpu", 0.5f), 0);
    // The value and the message both go by the index's own name: "cpu" lands in the slot of r1m
    // and is logged as r1m.
    EXPECT_EQ(edokIndexOverride[dok::R1M], 0.5f);
    EXPECT_TRUE(log.contains("saveIndx: EDOK over-riding value of load index <r1m>."));
    EXPECT_EQ(saveIndx("dstr", 9.0f), 0);
    EXPECT_EQ(saveIndx("bigmem", 1.0f), 0);
    EXPECT_FALSE(log.contains("Unknown index name dstr"));
    // The whole override table is checked, so the two quiet names above cannot have landed in some
    // other index's slot.
    for (int i = 0; i < dok::kBuiltInIndices; i++) {
        if (i != dok::MEM && i != dok::R1M) {
            EXPECT_EQ(edokIndexOverride[i], kMissing) << i;
        }
    }
}

TEST_F(EdokValues, UnknownNamesAreLoggedOnceWhileTheirSlotsLast) {
    // Four site indices give four slots for unknown names; the fifth name and
    // any after it are logged every time.
    ASSERT_EQ(allInfo.numIndx, 15);
    LogCapture log;
    for (int round = 0; round < 2; round++) {
        // The order of the names matters. In the first round u1 to u4 take the four slots and are
        // remembered, so the second round is quiet for them, while u5 and u6 find no slot and are
        // logged in both rounds.
        for (const char* name : {"u1", "u2", "u3", "u4", "u5", "u6"}) {
            saveIndx(name, 1.0f);
            marker();
        }
    }
    std::string text = log.text();
    for (const char* name : {"u1", "u2", "u3", "u4"})
        EXPECT_EQ(occurrences(text, std::string("saveIndx: Unknown index name ") + name + " from EDOK."), 1) << name;
    for (const char* name : {"u5", "u6"})
        EXPECT_EQ(occurrences(text, std::string("saveIndx: Unknown index name ") + name + " from EDOK."), 2) << name;
}

TEST_F(EdokValues, WithoutSiteIndicesEveryUnknownNameIsLoggedEveryTime) {
    // Lowering numIndx to the built-in count leaves no slot to remember a name in, so three
    // reports give three lines. The hook restores the count when the test ends.
    ScopedHook<int> indices{allInfo.numIndx, dok::kBuiltInIndices};
    LogCapture log;
    for (int report = 0; report < 3; report++) {
        saveIndx("foo", 1.0f);
        marker();
    }
    EXPECT_EQ(occurrences(log.text(), "saveIndx: Unknown index name foo from EDOK."), 3) << log.text();
}

// The new value is compared with the one stored before. The first 4 differs from the initial
// value, the second 4 does not, and 5 does. NaN compares unequal to everything, so it raises the
// flag on the way in, and the 5 that follows raises it again.
TEST_F(EdokValues, ScodeRaisesTheFlagOnlyWhenItsValueChanges) {
    int scode = index("scode");
    struct Step {
        float value;
        bool raised;
    } steps[] = {{4.0f, true}, {4.0f, false}, {5.0f, true}, {NAN, true}, {5.0f, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.value);
        // The flag is cleared before each step, so what is read afterwards was raised by this step
        // alone.
        edokScodeChanged = 0;
        saveIndx("scode", s.value);
        EXPECT_EQ(edokScodeChanged, s.raised ? 1 : 0);
    }
    EXPECT_EQ(me->load[scode], 5.0f);
    // Another index never raises it.
    edokScodeChanged = 0;
    saveIndx("myidx", 8.0f);
    EXPECT_EQ(edokScodeChanged, 0);
}

// A value is refused with -1 when the name is unknown, the resource is not dynamic, the text does
// not suit a numeric resource, or this host has no instance of it. An accepted value returns 0 and
// also records which host reported it and when.
TEST_F(EdokValues, InstanceValuesAndTheirRefusals) {
    resourceInstance* dstr = instance("dstr", {me, other}, "-");
    resourceInstance* dnum = instance("dnum", {me}, "0");
    // The instance exists, but on the other host alone, which sets this refusal apart from that of
    // an unknown name.
    instance("shrElse", {other}, "-");
    struct Case {
        const char* name;
        const char* value;
        int result;
    } cases[] = {
        {"nosuch", "x", -1},   // unknown
        {"stat", "x", -1},     // not dynamic
        {"dnum", "abc", -1},   // numeric, not a number
        {"shrElse", "x", -1},  // no instance of it on this host
        {"dstr", "hello", 0},
        {"dnum", "42", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        EXPECT_EQ(saveSBValue(c.name, c.value), c.result);
    }
    EXPECT_STREQ(dstr->value, "hello");
    EXPECT_STREQ(dnum->value, "42");
    EXPECT_EQ(dstr->updHost, me);
    EXPECT_EQ(dstr->updateTime, kNow);

    // A host without instances takes none.
    detachInstances();
    // The name is still known and the old instance still readable, so the -1 comes from this
    // host's empty list, and the value must stay as it was.
    EXPECT_EQ(saveSBValue("dstr", "again"), -1);
    EXPECT_STREQ(dstr->value, "hello");
}

TEST_F(EdokValues, TheLastValuesOfTheNetworkResourcesAreKept) {
    ASSERT_LT(allInfo.nRes, sizeOfResTable);
    for (const char* name : {YVNetworkResName, orsk_enabled}) {
        // Each pass takes the next free row at the end of the table and raises the count with it.
        resItem& r = allInfo.resItems[allInfo.nRes++];
        initResItem(&r);
        snprintf(r.name, sizeof r.name, "%s", name);
        r.valueType = dok::VT_STRING;
        r.flags |= RSRC_DYNAMIC;
    }
    // The table is handed over once both rows are filled in, and before any value is saved under
    // their names.
    ASSERT_EQ(initParse(&allInfo), 0);
    resourceInstance* net = instance(YVNetworkResName, {me}, "-");
    instance(orsk_enabled, {me}, "-");
    EXPECT_EQ(saveSBValue(YVNetworkResName, "net1:4:2"), 0);
    EXPECT_EQ(saveSBValue(orsk_enabled, "Y"), 0);
    EXPECT_STREQ(net->value, "net1:4:2");
    ASSERT_NE(ext_g_yv_net_info, nullptr);
    ASSERT_NE(ext_g_orsk, nullptr);
    EXPECT_STREQ(ext_g_yv_net_info, "net1:4:2");
    EXPECT_STREQ(ext_g_orsk, "Y");
    EXPECT_NE(ext_g_yv_net_info, net->value) << "a copy of its own";
    // The two rows are given back, so the shared table has its former length again.
    allInfo.nRes -= 2;
}

// On the master, a value is kept when its updater stands before the master in the instance's host
// list and the value is not "-". An updater listed later, no updater at all, or the master itself
// gives way to the new value. A master that is not in the list never takes it, not even over "-".
// A host that is not the master skips the rule and stores what it reports.
TEST_F(EdokValues, TheMasterKeepsTheValueOfAHostListedBeforeIt) {
    enum Order { kOtherFirst, kMasterFirst, kOtherOnly };
    enum Updater { kNobody, kMe, kOther };
    struct Case {
        const char* what;
        bool master;
        Order order;
        Updater by;
        const char* before;
        bool taken;
    } cases[] = {
        {"updater listed first", true, kOtherFirst, kOther, "v", false},
        {"updater listed first, no value", true, kOtherFirst, kOther, "-", true},
        {"updater listed after", true, kMasterFirst, kOther, "v", true},
        {"never updated", true, kOtherFirst, kNobody, "v", true},
        {"last updated by the master", true, kOtherFirst, kMe, "v", true},
        {"master not listed", true, kOtherOnly, kOther, "-", false},
        {"not the master", false, kOtherFirst, kOther, "v", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no instances attached, so this host finds the one made below and
        // not that of the case before.
        detachInstances();
        masterMe = c.master ? 1 : 0;
        std::vector<hostNode*> hosts = c.order == kOtherFirst    ? std::vector<hostNode*>{other, me}
                                       : c.order == kMasterFirst ? std::vector<hostNode*>{me, other}
                                                                 : std::vector<hostNode*>{other};
        resourceInstance* inst = instance("shr", hosts, c.before);
        // The helper was given the other host alone, so the instance is linked to this host by
        // hand. Without the link the name would be refused with -1, as for "shrElse", and the rule
        // for an unlisted master would not be reached.
        if (c.order == kOtherOnly) {
            me->instances = static_cast<resourceInstance**>(malloc(sizeof(resourceInstance*)));
            me->instances[0] = inst;
            me->numInstances = 1;
        }
        hostNode* updater = c.by == kMe ? me : c.by == kOther ? other : nullptr;
        inst->updHost = updater;
        inst->updateTime = updater != nullptr ? kNow - 60 : 0;
        // The result is 0 even when the old value is kept, so a caller cannot tell from it whether
        // the value was taken.
        EXPECT_EQ(saveSBValue("shr", "mine"), 0);
        EXPECT_STREQ(inst->value, c.taken ? "mine" : c.before);
        // Value and updating host change together: a report that is turned down must not claim the
        // instance.
        EXPECT_EQ(inst->updHost, c.taken ? me : updater);
    }
}

// An instance counts as reported by this host when its updHost is this host and its updateTime is
// not 0. Both are needed: "dnum" has a time but another host, and "shrAll" has this host but no
// time, so both keep their values.
TEST_F(EdokValues, ClearingResetsExactlyWhatThisHostReported) {
    me->load[dok::R15S] = 0.5f;
    me->load[index("myidx")] = 3.0f;
    me->load[index("scode")] = 1.0f;
    edokIndexOverride[dok::MEM] = 5.0f;
    // R15S has a sample and an override at once, which shows that clearing drops the override and
    // leaves the sample.
    edokIndexOverride[dok::R15S] = 1.0f;
    resourceInstance* mine = instance("dstr", {me}, "-");
    resourceInstance* empty = instance("shr", {me, other}, "");
    resourceInstance* others = instance("dnum", {me, other}, "7");
    resourceInstance* untouched = instance("shrAll", {me, other}, "cfg");
    ASSERT_EQ(saveSBValue("dstr", "reported"), 0);
    // The ownership is set by hand here, so that an instance holding an empty text is also seen to
    // go back to "-".
    empty->updHost = me;
    empty->updateTime = kNow;
    others->updHost = other;
    others->updateTime = kNow;
    untouched->updHost = me;  // no update time: never reported

    clearEdokValues();
    EXPECT_EQ(me->load[dok::R15S], 0.5f) << "built-in samples stay";
    EXPECT_EQ(me->load[index("myidx")], kMissing);
    EXPECT_EQ(me->load[index("scode")], kMissing);
    for (int i = 0; i < dok::kBuiltInIndices; i++)
        EXPECT_EQ(edokIndexOverride[i], kMissing) << i;
    // All three fields go back together. A leftover host or time would make the instance look as
    // if it had been reported.
    for (resourceInstance* inst : {mine, empty}) {
        EXPECT_STREQ(inst->value, "-");
        EXPECT_EQ(inst->updHost, nullptr);
        EXPECT_EQ(inst->updateTime, 0);
    }
    EXPECT_STREQ(others->value, "7");
    EXPECT_EQ(others->updHost, other);
    EXPECT_STREQ(untouched->value, "cfg");
    EXPECT_EQ(untouched->updHost, me);
}

// A host asks for an external resource when defaultRunEdok is set, or when the mask has the bit of
// that resource's place in the list of shared instances.
TEST_F(EdokValues, ExternalObjectResourcesAreAskedWhenThisHostReportsThem) {
    instance("ext1", {me}, "start");
    struct Case {
        const char* what;
        int defaultRun;
        int words;
        std::vector<int> bits;
        bool asked;
    } cases[] = {
        {"every host runs its program", 1, 0, {}, true},
        {"its bit is set", 0, 1, {1}, true},
        {"another bit is set", 0, 1, {0}, false},
        {"its bit lies past the mask's count", 0, 0, {1}, false},
    };
    // ext1 is the second shared instance in list order.
    sharedInstance("ext1", 1);
    // "shr" is added last and yet gets place 0, so the order of these two calls decides that bit 1
    // belongs to ext1.
    sharedInstance("shr", 2);
    ASSERT_EQ(sharedResourceIndex("shr"), 0);
    ASSERT_EQ(sharedResourceIndex("ext1"), 1);
    // A resource that has no shared instance has no place in the list, and so no bit.
    EXPECT_EQ(sharedResourceIndex("dstr"), -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        defaultRunEdok = c.defaultRun;
        // In the last case bit 1 is set but the word count is 0, so the count must be checked
        // before the bit is looked at.
        callEdokMask(c.words, c.bits);
        LogCapture log;
        readExtObjectResources();
        // The accessor's message is the sign that the resource was asked; a case that is not asked
        // must leave no such line.
        EXPECT_EQ(log.contains("external resource object is current not support in this platform"), c.asked)
            << log.text();
    }
    // The accessor's "-" is taken as the value.
    EXPECT_STREQ(me->instances[0]->value, "-");
}

// The gate holds while it is enabled with "y" or "Y", the "ngpus" value is missing, the index is
// not external, and turns are left. A limit of "3" gives 3 turns; an unset limit, "0" and "abc"
// all fall back to 5.
TEST_F(EdokValues, TheGpuGateHoldsTheVectorUntilTheGpuCountArrivesOrItsTurnsRunOut) {
    struct Case {
        const char* enabled;
        const char* maxTry;
        float ngpus;
        bool external;
        int held;  // the first turns held; the rest send
    } cases[] = {
        {"y", "3", kMissing, false, 3}, {"Y", nullptr, kMissing, false, 5}, {"y", "0", kMissing, false, 5},
        {"y", "abc", kMissing, false, 5}, {"n", "3", kMissing, false, 0}, {nullptr, "3", kMissing, false, 0},
        {"y", "3", 2.0f, false, 0},      {"y", "3", kMissing, true, 0},
    };
    int ngpus = index("ngpus");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.enabled ? c.enabled : "(unset)") + " " + (c.maxTry ? c.maxTry : "(unset)"));
        // The gate counts its turns across calls. Without this reset a case would start with the
        // turns of the one before already used up.
        dok::resetEdokValues();
        setParam(DP_NUV_GPU_ENABLED, c.enabled);
        setParam(DP_NUV_GPU_MAX_TRY, c.maxTry);
        me->load[ngpus] = c.ngpus;
        // The external flag is added to the shared table row for this case alone and taken back at
        // the end of the pass.
        ScopedHook<int> flags{row("ngpus").flags, row("ngpus").flags | (c.external ? RSRC_EXTERNAL : 0)};
        std::vector<bool> held, want;
        // Seven turns are two more than the longest hold of 5, so the release is seen in each
        // case, and also that the gate does not close again. A hold of 3 must read as three times
        // true, then four times false.
        for (int turn = 0; turn < 7; turn++) {
            held.push_back(dok::gpuGateHoldsLoad(me->load));
            want.push_back(turn < c.held);
        }
        EXPECT_EQ(held, want);
    }
    // The count's arrival lets the vector go at once.
    dok::resetEdokValues();
    setParam(DP_NUV_GPU_ENABLED, "y");
    setParam(DP_NUV_GPU_MAX_TRY, "3");
    me->load[ngpus] = kMissing;
    EXPECT_TRUE(dok::gpuGateHoldsLoad(me->load));
    // The gate reads the same vector that saveIndx() writes, so the count's arrival opens it after
    // one held turn, with two of the three still unused.
    saveIndx("ngpus", 4.0f);
    EXPECT_FALSE(dok::gpuGateHoldsLoad(me->load));
}

// A model in which "llu" is enabled.
class EdokLlu : public EdokModel {
protected:
    // This override puts "llu" into the model, which the plain fixture leaves out.
    const char* predefinedResources() const override { return "llu"; }
};

TEST_F(EdokLlu, LluIsStampedAtEverySampleTurn) {
    int llu = getLoadIndexByName("llu");
    ASSERT_GE(llu, dok::kBuiltInIndices);
    defaultRunEdok = 0;
    // The cycle is reset before the loop so that the turns start from a known state, and again at
    // the end so that none of it reaches the next test.
    dok::resetLoadCycle();
    for (int t = 0; t < 3; t++) {
        clock.advance(5);
        readLoad(-1);
        // The expected time goes through the same cast because a float carries 24 significant
        // bits. From 2^30 seconds on, neighbouring floats are 128 seconds apart, so the uncast
        // number would rarely compare equal.
        EXPECT_EQ(me->load[llu], static_cast<float>(clock.seconds()));
        EXPECT_EQ(me->rawLoad[llu], static_cast<float>(clock.seconds()));
    }
    // A null host must be accepted; returning from the call is all that is tested here.
    updateLLU(nullptr);
    dok::resetLoadCycle();
}

// With no "llu" index in the table the update has no slot to write, so the current and the raw
// loads must both stay missing throughout.
TEST_F(EdokValues, WithoutLluNothingIsStamped) {
    updateLLU(me);
    for (int i = 0; i < allInfo.numIndx; i++) {
        EXPECT_EQ(me->load[i], kMissing) << i;
        EXPECT_EQ(me->rawLoad[i], kMissing) << i;
    }
}

}  // namespace
