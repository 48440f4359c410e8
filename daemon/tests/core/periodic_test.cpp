// Tests of the periodic work and its timer: the timer's arithmetic, the dump
// of the traffic counters on every ninth pass, the who-is-master questions of
// an unconfigured host, and the join of a host outside the master list.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/core/periodic.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/host_attr_plugin.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/master/announce.h"
#include "daemon/master/remote_masters.h"
#include "daemon/membership/join.h"
#include "daemon/model/cluster_params.h"
#include "daemon/tests/host_fixture.h"
#include "daemon/tests/raw_request.h"
#include "daemon/tests/sent_dgrams.h"
#include "daemon/runtime/local_resources.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"

namespace {

using dok::test::FakeClock;

// A start far from the epoch, so that no "not yet" zero is mistaken for a
// time.
constexpr time_t kStart = 1700000000;

class Periodic : public daemontest::HostModel {
protected:
    void SetUp() override {
        HostModel::SetUp();
        if (HasFatalFailure())
            return;
        clock_.set(kStart);
        daemontest::sentDgrams().clear();
        dokStartTime = kStart;
        dok_port = htons(kDokPort);
    }
    void TearDown() override {
        daemontest::sentDgrams().clear();
        dok_port = 0;
        memset(&ioCounters, 0, sizeof ioCounters);
        HostModel::TearDown();
    }

    // Runs the periodic work every sampleIntvl seconds until the clock has
    // advanced by seconds; each call of a later part with the seconds since
    // the first pass: the loop's stand-ins by their records, the master
    // announcements sent as "announcement(<host>,0x<flags>)", the joins as
    // "addDynamicHost" and the processor checks by their first log line as
    // "checkNcpus".
    std::vector<std::pair<std::string, time_t>> runFor(time_t seconds) {
        std::vector<std::pair<std::string, time_t>> seen;
        for (time_t t = 0; t <= seconds; t += (time_t)sampleIntvl) {
            clock_.set(kStart + t);
            for (const std::string& call : pass())
                seen.emplace_back(call, t);
        }
        return seen;
    }

    // One periodic pass and the calls it made, named as runFor names them.
    std::vector<std::string> pass() {
        daemontest::sentDgrams().clear();
        const int joinsBefore = dok::addDynamicHostCalls();
        dok::test::LogCapture log(LC_TRACE);
        periodic(0);
        std::vector<std::string> calls;
        std::vector<hostNode*> hosts;
        for (hostNode* h = myClusterPtr->servers; h != nullptr; h = h->next)
            hosts.push_back(h);
        for (const daemontest::SentDgram& d : daemontest::sentDgrams()) {
            if (opCodeOf(d.bytes) == DOK_MASTER_WHO) {
                calls.push_back("masterWho(" + d.to + ")");
                continue;
            }
            auto a = daemontest::decodeAnnouncement(d.bytes);
            char text[128];
            snprintf(text, sizeof text, "announcement(%s,0x%x)", daemontest::hostAt(d.to, hosts).c_str(),
                     a.has_value() ? (unsigned)a->reg.flags : 0xffffffffu);
            calls.push_back(text);
        }
        for (int i = joinsBefore; i < dok::addDynamicHostCalls(); i++)
            calls.push_back("addDynamicHost");
        if (log.contains("checkNcpus: entering"))
            calls.push_back("checkNcpus");
        return calls;
    }

    static int opCodeOf(std::string bytes) {
        XDR xdrs;
        xdrmem_create(&xdrs, bytes.data(), (u_int)bytes.size(), XDR_DECODE);
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        const bool ok = xdr_NUVHeader(&xdrs, &hdr);
        xdr_destroy(&xdrs);
        return ok ? (uint16_t)hdr.opCode : -1;
    }

    static std::vector<std::pair<std::string, time_t>> only(const std::vector<std::pair<std::string, time_t>>& calls,
                                                            const std::string& prefix) {
        std::vector<std::pair<std::string, time_t>> out;
        for (const auto& c : calls)
            if (c.first.rfind(prefix, 0) == 0)
                out.push_back(c);
        return out;
    }

    static constexpr int kDokPort = 36200;
    FakeClock clock_;
    // Every datagram the daemon sends is recorded instead of leaving.
    dok::test::ScopedHook<int (*)(const char*, int, struct sockaddr_storage*)> send_{dokDgramSendHook,
                                                                                     daemontest::recordDgram};
};

TEST_F(Periodic, TheTimerAdvancesByTheIntervalAndCarriesMicroseconds) {
    struct Case {
        float interval;
        long startUsec;
        time_t addSec;
        long usec;
    } cases[] = {
        {0.5f, 0, 0, 500000},        // below one second: the microseconds
        {2.7f, 250000, 2, 250000},   // one second or more: whole seconds only
        {1.0f, 999999, 1, 999999},
        {0.75f, 600000, 1, 350000},  // carried into the seconds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        sampleIntvl = c.interval;
        clock_.set(kStart, c.startUsec);
        setPeriodicTimer();
        EXPECT_EQ(periodicTimer.tv_sec, kStart + c.addSec);
        EXPECT_EQ(periodicTimer.tv_usec, c.usec);
    }
}

TEST_F(Periodic, TheTimeoutCountsDownToZeroWhenTheTimerIsDue) {
    sampleIntvl = 2.7f;
    clock_.set(kStart, 800000);
    setPeriodicTimer();  // due at kStart + 2 s 800000 us
    struct Case {
        time_t sec;
        long usec;
        time_t leftSec;
        long leftUsec;
        bool due;
    } cases[] = {
        {kStart, 900000, 1, 900000, false},      // a borrowed second
        {kStart + 2, 799999, 0, 1, false},
        {kStart + 2, 800000, 0, 0, true},        // due at the very microsecond
        {kStart + 3, 0, 0, 0, true},             // overdue: zero, never negative
        {kStart + 60, 999999, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sec - kStart) + "." + std::to_string(c.usec));
        clock_.set(c.sec, c.usec);
        struct timeval left;
        periodicTimeout(&left);
        EXPECT_EQ(left.tv_sec, c.leftSec);
        EXPECT_EQ(left.tv_usec, c.leftUsec);
        EXPECT_EQ(periodicTimerDue(), c.due);
    }
}

TEST_F(Periodic, EachPassSetsTheNextDueTime) {
    sampleIntvl = 5.0f;
    clock_.set(kStart + 40, 123);
    periodic(0);
    EXPECT_EQ(periodicTimer.tv_sec, kStart + 45);
    EXPECT_EQ(periodicTimer.tv_usec, 123);
}

TEST_F(Periodic, TheTrafficCountersAreDumpedOnEveryNinthPass) {
    std::vector<int> dumpedAt;
    for (int pass = 1; pass <= 27; pass++) {
        ioCounters.udpIn[DOK_PING] = 5;
        periodic(0);
        if (ioCounters.udpIn[DOK_PING] == 0)
            dumpedAt.push_back(pass);
    }
    EXPECT_EQ(dumpedAt, (std::vector<int>{9, 18, 27}));
}

TEST_F(Periodic, AnUnconfiguredHostAsksTheCandidatesInTurnWhoTheMasterIs) {
    for (const char* name : {"hosta", "hostb", "hostc"})
        ASSERT_NE(server(name, std::string("198.18.0.") + std::to_string(name[4] - 'a' + 1)), nullptr);
    struct Case {
        const char* name;
        std::vector<std::string> candidates;
        std::vector<std::pair<std::string, time_t>> asked;
    } cases[] = {
        {"three candidates",
         {"hosta", "hostb", "hostc"},
         {{"announcement(hosta,0x20)", 1505},
          {"announcement(hostb,0x20)", 3010},
          {"announcement(hostc,0x20)", 4515},
          {"announcement(hosta,0x20)", 6020}}},
        // A candidate the cluster has no node for is passed over at once.
        {"one without a node",
         {"hosta", "ghost", "hostc"},
         {{"announcement(hosta,0x20)", 1505},
          {"announcement(hostc,0x20)", 3015},
          {"announcement(hosta,0x20)", 4520},
          {"announcement(hostc,0x20)", 6030}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dok::resetPeriodic();
        setMasterList(c.candidates);
        dokConfReady = 0;
        isMasterCandidate = 0;  // the default waits: it never asks to join
        auto calls = runFor(6100);
        EXPECT_EQ(only(calls, "announcement"), c.asked);
        EXPECT_TRUE(only(calls, "addDynamicHost").empty());
        // Once configured it follows its dispatch windows instead.
        dokConfReady = 1;
        clock_.advance(1500);
        auto configured = pass();
        EXPECT_EQ(lastHostWdCheck, clock_.seconds());
        EXPECT_EQ(std::count_if(configured.begin(), configured.end(),
                                [](const std::string& call) { return call.rfind("announcement", 0) == 0; }),
                  0);
    }
}

TEST_F(Periodic, TheSlowChecksWaitTheirIntervalFromTheFirstPass) {
    isMasterCandidate = 1;
    dokConfReady = 1;
    // The windows are followed when the time of their last check moves.
    std::vector<time_t> windows;
    std::vector<std::pair<std::string, time_t>> calls;
    for (time_t t = 0; t <= 250; t += 5) {
        clock_.set(kStart + t);
        time_t before = lastHostWdCheck;
        for (const std::string& call : pass())
            calls.emplace_back(call, t);
        if (before != 0 && lastHostWdCheck != before)
            windows.push_back(t);
    }
    std::vector<std::pair<std::string, time_t>> ncpus = {{"checkNcpus", 125}, {"checkNcpus", 250}};
    EXPECT_EQ(only(calls, "checkNcpus"), ncpus);
    EXPECT_EQ(windows, (std::vector<time_t>{65, 130, 195}));
}

TEST_F(Periodic, TheMasterRunsItsCycleOnEveryPass) {
    dok::test::ScopedHook<hostNode*> me{myHostPtr, server("hosta", "198.18.0.1")};
    ASSERT_NE(myHostPtr, nullptr);
    ASSERT_NE(server("hostb", "198.18.0.2"), nullptr);
    setMasterList({"hosta", "hostb"});
    isMasterCandidate = 1;
    masterMe = 1;
    dokConfReady = 1;
    // A remote cluster whose master is unknown, asked every third pass.
    clusterNode* remote = addCluster("c9", nullptr, "f", 1);
    ASSERT_NE(remote, nullptr);
    remote->status = CLUST_ACTIVE;
    remote->numMasterAddrs = 1;
    remote->masterAddrs[0] = daemontest::ipv4Address("198.18.0.9", 0);
    fendrelMode = 1;
    // The announcement cycle runs on every pass and tells the other
    // candidate once in the first two: the pass whose slice starts past the
    // two hosts' end (the master's own entry counting as just updated once
    // it has sampled its load, which depends on the clock's second) sends
    // nothing (Announce, ACallThatBeginsAtOrPastTheEndOfTheList). The remote
    // cluster's candidate is asked on the third.
    std::vector<std::string> firstTwo;
    for (int run = 1; run <= 3; run++) {
        SCOPED_TRACE(run);
        auto calls = pass();
        const auto asked = std::count(calls.begin(), calls.end(), "masterWho(198.18.0.9)");
        EXPECT_EQ(asked, run == 3 ? 1 : 0);
        if (run <= 2)
            firstTwo.insert(firstTwo.end(), calls.begin(), calls.end());
    }
    ASSERT_EQ(firstTwo.size(), 1u);
    EXPECT_EQ(firstTwo[0].rfind("announcement(hostb,", 0), 0u) << firstTwo[0];
    fendrelMode = 0;
}

// With the host-attribute plug-in the master refreshes the load of two slices
// of its virtual nodes on every pass (one in its cycle, one after the slow
// checks): the plug-in knows none of them here, so each node refreshed is
// marked unavailable.
TEST_F(Periodic, WithThePlugInTheMasterRefreshesTwoSlicesOfVirtualNodesPerPass) {
    dok::test::TempDir dir(0755, "dok-sim");
    dok::test::writeFile(dir / "records", "");
    dok::test::EnvGuard env;
    env.set("DOKSIM_RECORDS", dir / "records");
    env.set("DOKSIM_INIT_OUT", dir / "init");
    dok::test::ParamRows params{dokParams};
    params.set(DP_QAL_LIBDIR, (std::string(DOK_BUILD_DIR) + "/platform/doksim").c_str());
    params.set(DP_QAL_DOKSIM_PLUGIN, "libdoksim");
    dok::test::ScopedHook<hostNode*> me{myHostPtr, nullptr};
    hostInactivityLimit = 5;
    exchIntvl = 15.0f;
    sampleIntvl = 5.0f;  // twelve slices of the 25 servers: three each
    for (int i = 1; i <= 25; i++) {
        hostNode* h = server("h" + std::to_string(100 + i), "198.18.7." + std::to_string(i));
        ASSERT_NE(h, nullptr);
        if (i == 1) {
            myHostPtr = h;
            continue;
        }
        h->flags |= HFLAG_VNODE;
        h->status[0] = 0;
    }
    dok::resetSimSlices();
    ASSERT_EQ(sim_init(), 0);
    isMasterCandidate = 1;
    masterMe = 1;
    dokConfReady = 1;
    loadDokPlugin = 1;
    periodic(0);
    unloadSimPlugin();
    std::vector<int> refreshed;
    int n = 1;
    for (hostNode* h = myClusterPtr->servers; h != nullptr; h = h->next, n++)
        if (h != myHostPtr && h->status[0] == HOST_STAT_UNAVAIL)
            refreshed.push_back(n);
    EXPECT_EQ(refreshed, (std::vector<int>{4, 5, 6, 7, 8, 9}));
}

TEST_F(Periodic, AHarvestingHostSamplesAtLeastEverySecond) {
    isMasterCandidate = 1;
    isScvgHost = 1;
    sampleIntvl = 5.0f;
    dok::test::LogCapture log;
    periodic(0);
    isScvgHost = 0;
    EXPECT_EQ(sampleIntvl, 1.0f);
    EXPECT_NE(log.text().find("periodic: change sampleIntvl from 5.000000 to 1.000000 in harvesting host"),
              std::string::npos)
        << log.text();
}

TEST_F(Periodic, AHostThatCannotJoinEndsAfterMaxTryAddDokFailures) {
    EXPECT_EXIT(
        {
            _kx_openlog("dok", nullptr, 1, "LOG_DEBUG");
            logclass = LC_TRACE;
            isMasterCandidate = 0;
            dynamicHostWaitTime[0] = dynamicHostWaitTime[1] = 10;
            maxTryAddDok = 3;
            // Tries at 15, 20 and 25 seconds fail; the third ends the daemon.
            for (time_t t = 0; t <= 25; t += 5) {
                clock_.set(kStart + t);
                periodic(0);
                fprintf(stderr, "pass at %d\n", (int)t);
            }
            exit(0);
        },
        testing::ExitedWithCode(255),
        "pass at 10\n[[:print:][:space:]]*periodic: Calling master to add me[[:print:][:space:]]*"
        "periodic: Add host <[^>]*> failed.[[:print:][:space:]]*pass at 20\n[[:print:][:space:]]*"
        "periodic: host [^ ]* cannot join the cluster; retry 3 times fails[[:print:][:space:]]*"
        "periodic: DOK has exited due to a fatal error.");
}

TEST_F(Periodic, AKnownMasterEndsTheJoining) {
    isMasterCandidate = 0;
    dynamicHostWaitTime[0] = dynamicHostWaitTime[1] = 10;
    myClusterPtr->masterKnown = 1;
    auto calls = runFor(60);
    EXPECT_TRUE(only(calls, "addDynamicHost").empty());
    EXPECT_EQ(need2AddHost, 0);
}

}  // namespace
