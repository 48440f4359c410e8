// Tests of the liveness counting at the exchange: the master's count of
// silent hosts (asked for load, declared unavailable, dynamic hosts removed),
// the sibling daemons on this host, and a host counting a silent master.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "conf/mode.h"
#include "daemon/runtime/dok_params.h"
#include "base/toolkit.h"
#include "daemon/core/heartbeat.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster_params.h"
#include "daemon/core/liveness.h"
#include "daemon/membership/removal.h"
#include "daemon/tests/exchange_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"

namespace {

using daemontest::ExchangeModel;
using daemontest::kPeerAddr;
using daemontest::sentDgrams;
using dok::test::LogCapture;
using dok::test::ScopedHook;

// Counts lines, not hits: a captured line holding the text twice still counts once. The log is
// cumulative, so callers that need to know whether one exchange logged something take the count
// before and after it and compare.
int linesWith(const LogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& l : log.lines())
        if (l.text.find(text) != std::string::npos)
            n++;
    return n;
}

// Each test drives sendLoad() as one exchange per call and reads the result from the host nodes,
// the captured log and the sent datagrams. The hooks at the end fix the limits that the expected
// exchange numbers are computed from, so changing one of them moves those numbers.
class Liveness : public ExchangeModel {
protected:
    void SetUp() override {
        ExchangeModel::SetUp();
        // A fatal failure or a skip in the base SetUp() only returns from that function, so this
        // one has to stop by itself before it touches local_.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The liveness counts and the activity times below are globals that outlive the fixture.
        // Without a reset, silence counted in one test would carry over into the next.
        dok::resetLiveness();
        clock_.set(1000000);
        // Must follow the setting of the clock: with all three times equal to the clock's present
        // second, each sibling daemon starts with zero seconds of silence.
        lastHuxActiveTime = lastBraxActiveTime = lastZarlActiveTime = clock_.seconds();
        huxInactivityCount = 0;
        // With all counts at 0, the n-th sendLoad() brings a silent host to count n, so exchange
        // numbers and counts can be read as the same thing. infoValid starts at 1 so that a later
        // 0 shows a real change.
        for (hostNode* h = local_->servers; h != nullptr; h = h->next) {
            h->status[0] = 0;
            h->inactivityCount = 0;
            h->infoValid = 1;
        }
    }
    void TearDown() override {
        ExchangeModel::TearDown();
    }
    // Announcements sent to hostb so far.
    static int announcementsToPeer() {
        // The record of sent datagrams grows through the test. A caller detects a new announcement
        // by comparing this total before and after one sendLoad().
        int n = 0;
        for (const auto& d : sentDgrams())
            if (d.to == kPeerAddr)
                n++;
        return n;
    }

    dok::test::FakeClock clock_;
    ScopedHook<short> retry_{retryLimit, (short)2};
    ScopedHook<short> masterLimit_{masterInactivityLimit, (short)2};
    // Limit 9 means that the tenth silent exchange is the first one over it.
    ScopedHook<int> huxLimit_{huxInactivityLimit, 9};
    // -1 switches dynamic expiry off, so only the tests that set a timeout of their own can see a
    // host removed.
    ScopedHook<int> timeout_{dynamicHostTimeout, -1};
    ScopedHook<int> keep_{keepDynamicHost, 0};
    // The expiry arithmetic depends on this interval: a count of 41 stands for 41 * 15 = 615
    // seconds.
    ScopedHook<float> exch_{exchIntvl, 15.0f};
};

// A silent host: asked for its load at the 6th and 7th exchange, declared
// unavailable at the 8th with event 1 once, its dynamic values forgotten and
// its remote-cluster masks cleared.
TEST_F(Liveness, TheMasterAsksASilentHostTwiceThenDeclaresItUnavailable) {
    masterMe = 1;
    resourceInstance* lic = mapResource("lic", "[hostb]");
    // The two resources differ in kind on purpose: lic holds a dynamic value that must be
    // forgotten with its host, while stat is static and must survive.
    resourceInstance* stat = mapResource("stat", "s@[hostb]");
    ASSERT_NE(lic, nullptr);
    ASSERT_NE(stat, nullptr);
    ASSERT_TRUE(dok::setText(&lic->value, "5"));
    ASSERT_TRUE(dok::setText(&stat->value, "s"));
    // Both resources name hostb as their updater, and both masks are non-zero, so the checks at
    // the end can tell cleared from never set.
    lic->updHost = stat->updHost = peerNode_;
    peerNode_->confSentMask = peerNode_->loadSentMask = 0x5;
    LogCapture log(LC_TRACE | LC_COMM);

    std::vector<int> asked;
    std::vector<int> declared;
    // Twelve exchanges run four past the declaration at 8, which shows that neither the
    // declaration nor its event is repeated while the host stays silent.
    for (int x = 1; x <= 12; x++) {
        int before = announcementsToPeer();
        int lines = linesWith(log, "Declaring hostb unavailable");
        sendLoad();
        if (announcementsToPeer() > before)
            asked.push_back(x);
        if (linesWith(log, "Declaring hostb unavailable") > lines)
            declared.push_back(x);
    }
    EXPECT_EQ(asked, (std::vector<int>{6, 7})) << log.text();
    EXPECT_EQ(declared, std::vector<int>{8}) << log.text();
    EXPECT_EQ(linesWith(log, "sendLoad: Asking hostb to send load info 6 7"), 1) << log.text();
    EXPECT_EQ(linesWith(log, "sendLoad: Declaring hostb unavailable inactivity Count=8"), 1);
    // hostb and hostc both fell silent: two events 1.
    EXPECT_EQ(linesWith(log, "posting event number 1"), 2) << log.text();
    // The first datagram recorded is decoded as the announcement, and bit 2 of its flags is the
    // one that makes the receiver answer with its load.
    auto a = daemontest::decodeAnnouncement(sentDgrams().front().bytes);
    ASSERT_TRUE(a.has_value());
    EXPECT_NE(a->reg.flags & 2, 0) << "the probe flag asks for the load at once";
    EXPECT_NE(peerNode_->status[0] & HOST_STAT_UNAVAIL, 0);
    EXPECT_EQ(peerNode_->infoValid, 0);
    EXPECT_STREQ(lic->value, "-");
    EXPECT_EQ(lic->updHost, nullptr);
    EXPECT_STREQ(stat->value, "s") << "a static value stays";
    EXPECT_EQ(peerNode_->confSentMask, 0);
    EXPECT_EQ(peerNode_->loadSentMask, 0);
    EXPECT_EQ(peerNode_->inactivityCount, 12) << "an unavailable host keeps counting";
    EXPECT_EQ(localNode_->inactivityCount, 0) << "the master does not count itself";
}

TEST_F(Liveness, ACountAtTheTopOfItsRangeBecomes100) {
    masterMe = 1;
    peerNode_->status[0] = HOST_STAT_UNAVAIL;
    // 32766 is one below the largest signed 16-bit value. The exchange sets the count to 100
    // instead of letting it run on towards an overflow, and 100 is still far above 8, the count at
    // which a silent host is declared unavailable.
    peerNode_->inactivityCount = 32766;
    sendLoad();
    EXPECT_EQ(peerNode_->inactivityCount, 100);
}

// Dynamic expiry: 10 minutes of 15-second exchanges pass at count 41.
TEST_F(Liveness, ADynamicHostIsRemovedOrMarkedOnceItsTimeoutHasPassed) {
    struct Row {
        const char* name;
        int keep;
        int flags;
        bool failing;            // the cluster file follows and has no line of hostb
        std::vector<int> calls;  // exchanges at which removal was asked
    };
    // All rows work on the same hostb, so the one that really removes it has to stay last; a row
    // added after it would never run.
    const std::vector<Row> rows = {
        {"kept and marked once", 1, HFLAG_DYNAMIC_SERVER, false, {41}},
        {"a static host stays", 0, 0, false, {}},
        {"a failure is retried", 0, HFLAG_DYNAMIC_SERVER, true, {41, 42, 43}},
        // Last: hostb leaves the list.
        {"removed at 41", 0, HFLAG_DYNAMIC_SERVER, false, {41}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // With "y" the removal has to go through the cluster file, and as that has no line of
        // hostb it fails. The setting is scoped to one pass of the loop, so the next row starts
        // without it.
        dok::test::ParamRow follows(dokParams, DP_NUV_DYNAMIC_HOST_UPDATE_CLUSTER_FILE, r.failing ? "y" : nullptr);
        masterMe = 1;
        dynamicHostTimeout = 10;
        keepDynamicHost = r.keep;
        numExpiredDynamicHost = 0;
        peerNode_->flags = r.flags;
        // Starting at 30 makes the first sendLoad() reach 31, so x in the loop below equals
        // hostb's count. The host is already marked unavailable, as it would be at such a count.
        peerNode_->inactivityCount = 30;
        peerNode_->status[0] = HOST_STAT_UNAVAIL;
        LogCapture log(LC_TRACE);
        std::vector<int> calls;
        bool gone = false;
        for (int x = 31; x <= 43 && !gone; x++) {
            // A removal attempt shows up as one of two log lines, success or failure. Their sum
            // rises by either, so one comparison catches both outcomes.
            const int before = linesWith(log, "sendLoad: Removed host hostb") +
                               linesWith(log, "sendLoad: dynamicRemoveHost() failed.");
            sendLoad();
            const int removed = linesWith(log, "sendLoad: Removed host hostb");
            if (removed + linesWith(log, "sendLoad: dynamicRemoveHost() failed.") > before)
                calls.push_back(x);
            // Only a real removal ends the loop early. In the kept row the loop goes on to 43,
            // which proves that a host once marked expired is not processed again at 42 and 43.
            gone = r.keep == 0 && removed > 0;
        }
        EXPECT_EQ(calls, r.calls) << log.text();
        if (r.failing) {
            EXPECT_EQ(linesWith(log, "sendLoad: dynamicRemoveHost() failed."), 3);
            // The expired bit stays clear after a failure; that is consistent with the attempt
            // being repeated at 41, 42 and 43.
            EXPECT_EQ(peerNode_->status[0] & HOST_STAT_EXPIRED, 0);
        }
        if (r.keep) {
            EXPECT_NE(peerNode_->status[0] & HOST_STAT_EXPIRED, 0);
            // Exchanges 42 and 43 must not count the same host again, so the total is 1 after
            // three exchanges past the timeout.
            EXPECT_EQ(numExpiredDynamicHost, 1);
        }
        if (gone) {
            EXPECT_EQ(linesWith(log, "sendLoad: Removed host hostb"), 1) << log.text();
            // The node went with the next exchange; the list holds hosta and hostc.
            int left = 0;
            for (hostNode* h = local_->servers; h != nullptr; h = h->next, left++)
                EXPECT_STRNE(h->name, "hostb");
            EXPECT_EQ(left, 2);
            // The fixture must not keep a pointer to a node that has left the list.
            peerNode_ = nullptr;
            return;  // the last row: hostb is gone
        }
    }
}

// The comparison is strict: 40 * 15 = 600 seconds is exactly the 10 minutes and does not expire
// yet, 41 * 15 = 615 does. With a timeout of -1 even the largest count never expires.
TEST(DynamicHostExpiry, CountTimesIntervalMustExceedTheTimeout) {
    ScopedHook<int> timeout{dynamicHostTimeout, 10};
    ScopedHook<float> exch{exchIntvl, 15.0f};
    EXPECT_FALSE(dynamicHostExpired(40));
    EXPECT_TRUE(dynamicHostExpired(41));
    dynamicHostTimeout = -1;
    EXPECT_FALSE(dynamicHostExpired(32767));
}

// The remote-execution server's heartbeat: by count (limit 9), and under
// KXB_HCLOSE_BY_HUX by seconds (QAL_HUX_ACTIVE_TIME, 10 or less counts as 20).
TEST_F(Liveness, TheSiblingDaemonsBitsFollowTheirSilence) {
    masterMe = 1;
    {
        LogCapture log(LC_TRACE);
        std::vector<int> down;
        // Eleven exchanges go one past the limit's crossing at 10, so a single event 2 shows that
        // it is posted on the change and not on each exchange with the bit set.
        for (int x = 1; x <= 11; x++) {
            sendLoad();
            if (localNode_->status[0] & HOST_STAT_NO_HUX)
                down.push_back(x);
        }
        EXPECT_EQ(down.front(), 10);
        EXPECT_EQ(linesWith(log, "posting event number 2"), 1) << log.text();
    }
    struct Row {
        const char* activeTime;
        time_t silentFor;
        bool down;
    };
    // Silence must exceed the span, not just reach it. "5" and "10" both count as 20, so 20
    // seconds pass and 21 do not; "30" is taken as it stands, so 30 pass and 31 do not. The unset
    // parameter is down at 21 too.
    const std::vector<Row> rows = {{"5", 20, false}, {"5", 21, true}, {"10", 21, true},
                                   {"30", 30, false}, {"30", 31, true}, {nullptr, 21, true}};
    ScopedHook<int> ext{qalHpcExt, HPCEXT_KXB_HCLOSE_BY_HUX};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.activeTime != nullptr ? r.activeTime : "unset");
        dok::test::ParamRows params(dokParams);
        params.set(DP_QAL_HUX_ACTIVE_TIME, r.activeTime);
        // Clearing the count and the status bits leaves the seconds of silence as the only
        // possible cause of the bit in each row.
        huxInactivityCount = 0;
        localNode_->status[0] = 0;
        lastHuxActiveTime = clock_.seconds() - r.silentFor;
        sendLoad();
        EXPECT_EQ((localNode_->status[0] & HOST_STAT_NO_HUX) != 0, r.down);
    }
}

TEST_F(Liveness, TheBatchDaemonAndTopologyAdapterAfterSixtySeconds) {
    struct Row {
        time_t brax, zarl;
        int set, cleared;
    };
    // Again the limit is strict, 60 being fine and 61 too long. The first row shows that the
    // adapter's bit stays even after 100 seconds as long as the batch daemon is within its own
    // span; the last one clears it because both are over.
    const std::vector<Row> rows = {
        {60, 100, 0, 0},
        {61, 60, HOST_STAT_NO_BATCH, 0},
        {61, 61, HOST_STAT_NO_BATCH, HOST_STAT_ZARL},
    };
    masterMe = 1;
    for (const Row& r : rows) {
        // The two bits have opposite senses: HOST_STAT_NO_BATCH is set by silence, HOST_STAT_ZARL
        // is cleared by it. Starting with ZARL set makes its loss visible.
        localNode_->status[0] = HOST_STAT_ZARL;
        lastBraxActiveTime = clock_.seconds() - r.brax;
        lastZarlActiveTime = clock_.seconds() - r.zarl;
        sendLoad();
        EXPECT_EQ(localNode_->status[0], (HOST_STAT_ZARL | r.set) & ~r.cleared) << r.brax << " " << r.zarl;
    }
}

// A host outside the master list (number 10) whose master falls silent: a
// vector every third exchange, flagged from 51 to 70, the master forgotten at
// 71, then probes that fail and nothing sent.
TEST_F(Liveness, AHostCountsASilentMasterProbesAndForgetsIt) {
    masterMe = 0;
    isMasterCandidate = 0;
    masterIs(peerNode_);
    // The number delays the giving up: 51 + 2 * 10 = 71, the 2 being the master limit hooked in
    // the fixture.
    localNode_->hostNo = 10;
    std::fill(localNode_->load, localNode_->load + daemontest::kExchangeIndices, 1.0f);
    // Stands in for the master at hostb's address: it collects what this host sends and never
    // answers, so the silence goes on.
    daemontest::Inbox master(kPeerAddr);
    ASSERT_TRUE(master.ok());
    LogCapture log(LC_COMM);
    std::vector<int> flagged;
    std::vector<int> plain;
    for (int x = 1; x <= 74; x++) {
        sendLoad();
        for (const auto& r : master.collect()) {
            std::string body = r.body;
            // The flags are the four bytes at offset 20, so a body needs 24 bytes to be read. They
            // are copied out because the text buffer has no alignment for an integer, and are in
            // network byte order.
            ASSERT_GE(body.size(), 24u);
            uint32_t flags;
            memcpy(&flags, body.data() + 20, 4);
            (ntohl(flags) == 8 ? flagged : plain).push_back(x);
        }
        // Checked inside the loop, since the count taken at the end could not tell a master
        // forgotten at 71 from one forgotten earlier.
        if (x == 70) {
            EXPECT_EQ(linesWith(log, "Master DOK unknown now"), 0);
        }
    }
    std::vector<int> expectFlagged;
    for (int x = 51; x <= 70; x++)
        expectFlagged.push_back(x);
    EXPECT_EQ(flagged, expectFlagged);
    EXPECT_FALSE(plain.empty());
    // Together with the exact list of flagged exchanges this shows a single switch from plain to
    // flagged vectors at 51, with no plain one after it.
    EXPECT_LE(plain.back(), 50);
    EXPECT_EQ(linesWith(log, "sendLoad: Master DOK unknown now"), 1) << log.text();
    EXPECT_EQ(local_->masterKnown, 0);
    EXPECT_EQ(local_->masterPtr, nullptr);
    // The lost master moves to prevMasterPtr, so the host still knows which one it had after
    // masterPtr is cleared.
    EXPECT_EQ(local_->prevMasterPtr, peerNode_);
    EXPECT_EQ(peerNode_->status[0], HOST_STAT_UNAVAIL);
    // Four lines for the four exchanges 71 to 74, all of them spent without a master.
    EXPECT_EQ(linesWith(log, "sendLoad: All the master candidates seem not available."), 4) << log.text();
}

}  // namespace
