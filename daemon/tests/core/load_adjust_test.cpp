// The extra load of placed tasks: the steps by index and reservation, the
// damping of a repeated adjustment, the bounds, the busy marks, the local
// host's kept extra load, the job-transfer notice received, and the
// load-adjustment request on a channel.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "comm/wire/codec.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/load/load_cycle.h"
#include "daemon/load/load_exchange.h"
#include "daemon/load/ncpus.h"
#include "daemon/master/load_adjust.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/load_index.h"
#include "daemon/tests/decision_fixture.h"
#include "daemon/tests/dispatch_fixture.h"
#include "daemon/tests/handler_call.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;

// Tests place tasks on a host through adjust() and compare its raw and normalised loads with
// hand-computed steps. A step's size depends on the time of the host's last adjustment, so that
// time is part of each test's starting state.
class ExtraLoad : public DecisionSetup<HostModel> {
protected:
    void SetUp() override {
        DecisionSetup::SetUp();
        // The base's failure or skip does not end this function, and the calls below need the
        // hosts it sets up.
        if (HasFatalFailure() || IsSkipped())
            return;
        initLiStruct();
        initMiscLiStruct();
        jobxfer = 0;
        // Zeroed because the tests take a 1 here as proof that an adjustment asked for the loads
        // to be sent.
        mustSendLoad = 0;
        // A last adjustment at time 0 lies far outside the keep span, so the first adjustment in a
        // test is a full step, not a damped one.
        for (hostNode* h : allHosts())
            h->lastAdjustTime = 0;
    }
    void TearDown() override {
        jobxfer = 0;
        mustSendLoad = 0;
        DecisionSetup::TearDown();
    }
    // Adjusts host by tasks placed tasks of the requirement.
    static void adjust(hostNode* host, int tasks, const char* resReq = " ") {
        // updExtraLoad() reads the number of tasks from the host itself, not from an argument. It
        // takes an array of host pointers with a count, so the address of the single parameter
        // serves as an array of one.
        host->placedTasks = (short)tasks;
        updExtraLoad(&host, resReq, 1);
    }
};

// The number of steps is the task count, held between 1 and the number of CPUs: 12 tasks on 8 CPUs
// give 8 steps, and -1 still gives one. The size of a step comes from the reservation, limited by
// a tuning value, or from another tuning value if nothing is reserved.
TEST_F(ExtraLoad, StepsByIndexReservationAndTaskCount) {
    struct Case {
        const char* what;
        int cpus;
        int tasks;
        const char* resReq;
        int index;
        float before;
        // Already includes the clamping: ut from 0.95 rises by only 0.05 to reach 1.0, and mem
        // from 1.5 falls by 1.5 although four steps of 1.0 were due.
        float rise;  // on the raw value for run queues, else on the load value
    } cases[] = {
        // r1m: reservation 1 by default, capped by tuning value 3 (0.4).
        {"8 CPUs, 12 tasks: 8 steps", 8, 12, " ", dok::R1M, 0.0f, 8 * 0.4f},
        {"8 CPUs, 3 tasks: 3 steps", 8, 3, " ", dok::R1M, 0.0f, 3 * 0.4f},
        {"r15s as r1m", 8, 3, " ", dok::R15S, 0.0f, 3 * 0.4f},
        {"a reservation below the cap", 8, 2, "rusage[r1m=0.25]", dok::R1M, 0.0f, 2 * 0.25f},
        {"no reservation: tuning value 2", 4, 1, " ", dok::UT, 0.5f, 0.1f},
        {"ut stops at 1.0", 4, 4, " ", dok::UT, 0.95f, 0.05f},
        {"a decreasing index without reservation", 4, 2, " ", dok::TMP, 1000.0f, 2 * -0.2f},
        {"a decreasing index: max(-a, tuning value 3)", 4, 1, "rusage[mem=100]", dok::MEM, 500.0f, -1.0f},
        {"a small decreasing reservation", 4, 1, "rusage[mem=0.25]", dok::MEM, 500.0f, -0.25f},
        {"nothing below 0", 4, 4, "rusage[mem=100]", dok::MEM, 1.5f, -1.5f},
        {"no task still counts one", 4, -1, " ", dok::PG, 0.0f, 0.8f},
        {"r15m never", 8, 4, " ", dok::R15M, 0.0f, 0.0f},
        {"it has no step", 8, 4, " ", dok::IT, 3.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share hostb, so without this reset each case after the first would fall within
        // the keep span and rise by a fifth only.
        hostb_->lastAdjustTime = 0;
        hostb_->statInfo.maxCpus = c.cpus;
        // Raw and normalised value start out equal, whichever of the two the case is checked on.
        hostb_->load[c.index] = hostb_->rawLoad[c.index] = c.before;
        adjust(hostb_, c.tasks, c.resReq);
        // The run queue indices come first, up to R15M. Their step goes to the raw value and the
        // load is derived from that, so both are checked. r15m has no rise and goes to the other
        // branch, which only expects its load to be unchanged.
        if (c.index <= dok::R15M && c.rise != 0.0f) {
            EXPECT_NEAR(hostb_->rawLoad[c.index], c.before + c.rise, 1e-4);
            // Normalised from the raw value.
            EXPECT_FLOAT_EQ(hostb_->load[c.index],
                            normalizeRq(compute_ncpus(hostb_), hostb_->rawLoad[c.index], 1.0f));
        } else {
            // The tolerance is wider here because the values go up to 1000, where a float holds
            // fewer decimals.
            EXPECT_NEAR(hostb_->load[c.index], c.before + c.rise, 1e-3);
        }
    }
    EXPECT_EQ(mustSendLoad, 1);
}

TEST_F(ExtraLoad, ASecondAdjustmentWithinTheKeepSpanAddsAFifth) {
    // With 8 CPUs two tasks are not capped, so a full adjustment is 2 * 0.4 = 0.8 and a damped one
    // 0.8 / 5 = 0.16.
    hostb_->statInfo.maxCpus = 8;
    adjust(hostb_, 2);
    EXPECT_NEAR(hostb_->rawLoad[dok::R1M], 0.8f, 1e-5);
    const time_t first = hostb_->lastAdjustTime;
    // The adjustment stamps the host with the present time, which is what the next one is measured
    // against. Five seconds of slack allow for a slow run.
    EXPECT_GE(first, time(nullptr) - 5);
    adjust(hostb_, 2);
    EXPECT_NEAR(hostb_->rawLoad[dok::R1M], 0.8f + 0.16f, 1e-5);
    // Beyond keepTime x exchIntvl (30 s by default) a full step again.
    hostb_->lastAdjustTime = time(nullptr) - 31;
    // The full 0.8 goes on top of what is there, 0.96 + 0.8 = 1.76: the earlier extra load is not
    // taken back first.
    adjust(hostb_, 2);
    EXPECT_NEAR(hostb_->rawLoad[dok::R1M], 0.96f + 0.8f, 1e-5);
}

TEST_F(ExtraLoad, UnavailableHostsAreLeftAlone) {
    hostb_->status[0] = HOST_STAT_UNAVAIL;
    // Copies of all indices, not only the ones a step would touch, are compared exactly, so no
    // index may move at all.
    const std::vector<float> before(hostb_->load, hostb_->load + allInfo.numIndx);
    const std::vector<float> raw(hostb_->rawLoad, hostb_->rawLoad + allInfo.numIndx);
    adjust(hostb_, 2);
    EXPECT_EQ(std::vector<float>(hostb_->load, hostb_->load + allInfo.numIndx), before);
    EXPECT_EQ(std::vector<float>(hostb_->rawLoad, hostb_->rawLoad + allInfo.numIndx), raw);
}

TEST_F(ExtraLoad, OnlyTheLocalHostKeepsItsExtraLoad) {
    ASSERT_NE(extraload, nullptr);
    // The remote host goes first, because once hosta is adjusted jobxfer and extraload are no
    // longer zero and could not show that hostb left them alone.
    adjust(hostb_, 1);
    EXPECT_EQ(jobxfer, 0);
    EXPECT_EQ(extraload[dok::R1M], 0.0f);
    adjust(hosta_, 1);
    // jobxfer is loaded with keepTime, the same factor that sets the length of the keep span.
    EXPECT_EQ(jobxfer, keepTime);
    EXPECT_NEAR(extraload[dok::R1M], 0.4f, 1e-6);
    EXPECT_NEAR(extraload[dok::UT], 0.1f, 1e-6);
    EXPECT_EQ(extraload[dok::R15M], 0.0f);
}

TEST_F(ExtraLoad, JackUpBusyMarksTheIndicesPushedPastTheirThresholds) {
    hostb_->busyThreshold[dok::UT] = 0.55f;
    hostb_->busyThreshold[dok::PG] = 100.0f;
    // One step of ut is 0.1, so 0.5 becomes 0.6 and passes the threshold of 0.55. Without the
    // setting even that leaves the busy bit clear.
    hostb_->load[dok::UT] = 0.5f;
    adjust(hostb_, 1);
    EXPECT_EQ(hostb_->status[0] & HOST_STAT_BUSY, 0) << "not without the setting";
    dok::test::ScopedHook<char*> jackUp{dokParams[DP_QAL_DOK_JACKUP_BUSY].value, const_cast<char*>("y")};
    // Both resets are needed to repeat the same push. Within the keep span the step would be 0.02,
    // and 0.52 would stay below the threshold.
    hostb_->lastAdjustTime = 0;
    hostb_->load[dok::UT] = 0.5f;
    adjust(hostb_, 1);
    EXPECT_NE(hostb_->status[0] & HOST_STAT_BUSY, 0);
    // status[0] carries the summary bit and status[1] one bit for each index, at the position of
    // the index.
    EXPECT_NE(hostb_->status[1] & (1 << dok::UT), 0);
    EXPECT_EQ(hostb_->status[1] & (1 << dok::PG), 0) << "pg stays below its threshold";
    // A decreasing index is busy below its threshold.
    hostc_->busyThreshold[dok::MEM] = 499.9f;
    hostc_->busyThreshold[dok::UT] = 1.0f;
    // The reservation of 10 is limited to a step of 1, which is enough to take mem below 499.9,
    // while ut stays under its threshold of 1.0.
    adjust(hostc_, 1, "rusage[mem=10]");
    EXPECT_NE(hostc_->status[1] & (1 << dok::MEM), 0);
    EXPECT_EQ(hostc_->status[1] & (1 << dok::UT), 0);
}

// The requirement is parsed before a load is touched, so a bad one leaves hostb as it was. Both
// failing calls are logged as errors, and neither asks for the loads to be sent.
TEST_F(ExtraLoad, ABadRequirementOrNoHostsChangeNothing) {
    LogCapture log;
    hostNode* h = hostb_;
    h->placedTasks = 1;
    updExtraLoad(&h, "select[mem>", 1);
    EXPECT_EQ(hostb_->rawLoad[dok::R1M], 0.0f);
    EXPECT_EQ(log.levelOf("updExtraLoad: parseResReq(select[mem>) failed."), LOG_ERR) << log.text();
    updExtraLoad(nullptr, " ", 1);
    EXPECT_EQ(log.levelOf("updExtraLoad: Null host pointer"), LOG_ERR) << log.text();
    EXPECT_EQ(mustSendLoad, 0);
}

// ---- The messages ----------------------------------------------------------------------

class AdjustMessages : public DecisionSetup<DispatchFixture> {
protected:
    void SetUp() override {
        DecisionSetup::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        initLiStruct();
        initMiscLiStruct();
        startDaemon();
    }
    void TearDown() override {
        // The tests point the cluster at one of the fixture's hosts as master. The pointer is
        // dropped before the base tears down, so nothing later finds a stale one.
        myClusterPtr->masterPtr = nullptr;
        myClusterPtr->masterKnown = 0;
        DecisionSetup::TearDown();
    }
    // Builds the encoded form of a notice or adjustment request from host names and task counts.
    // The same layout serves both messages.
    static std::string body(const std::string& resReq, const std::vector<std::pair<std::string, int>>& hosts) {
        std::vector<placeEntry> entries(hosts.size());
        for (size_t i = 0; i < hosts.size(); i++) {
            snprintf(entries[i].hostName, sizeof entries[i].hostName, "%s", hosts[i].first.c_str());
            entries[i].taskCount = hosts[i].second;
        }
        jobXfer xfer{};
        xfer.numHosts = (int)hosts.size();
        snprintf(xfer.resReq, sizeof xfer.resReq, "%s", resReq.c_str());
        // The structure only borrows the entries, so the vector has to live until the encoding
        // below is done.
        xfer.placeEntries = entries.data();
        std::vector<char> buf(8192);
        XDR xdrs;
        xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        EXPECT_TRUE(xdr_jobXfer(&xdrs, &xfer, nullptr));
        // The position is the encoded length and has to be read before the stream is destroyed.
        // The string is then built with that length, as encoded data contains zero bytes.
        size_t len = xdr_getpos(&xdrs);
        xdr_destroy(&xdrs);
        return std::string(buf.data(), len);
    }
};

TEST_F(AdjustMessages, ANoticeFromTheMasterResetsItsInactivityAndAdjustsTheNamedHosts) {
    myClusterPtr->masterPtr = hostb_;
    myClusterPtr->masterKnown = 1;
    // A non-zero start, so that the 0 after the notice shows that hearing from the master counts
    // as a sign of life.
    myClusterPtr->masterInactivityCount = 3;
    RawSender master(kPeerAddr, RawSender::Port::Daemon, kDokPort);
    ASSERT_TRUE(master.ok());
    LogCapture log;
    RawHeader h;
    h.opCode = DOK_JOB_XFER;
    EXPECT_EQ(request(master, h, body(" ", {{"hosta", 2}, {"nosuch", 1}})), 1);
    EXPECT_EQ(myClusterPtr->masterInactivityCount, 0);
    // The unknown name after hosta costs only a log line; hosta still gets its two tasks, 2 * 0.4
    // = 0.8.
    EXPECT_EQ(hosta_->placedTasks, 2);
    EXPECT_NEAR(hosta_->rawLoad[dok::R1M], 0.8f, 1e-5);
    EXPECT_EQ(jobxfer, keepTime) << "this host's own reports carry it";
    EXPECT_EQ(log.levelOf("jobxferReq(): nosuch not found in jobxferReq"), LOG_ERR) << log.text();
    // An undecodable notice is logged and dropped.
    EXPECT_EQ(request(master, h, std::string("\0\0\0\1", 4)), 1);
    EXPECT_EQ(log.levelOf("jobxferReq(): xdr_jobXfer() failed."), LOG_ERR) << log.text();
}

TEST_F(AdjustMessages, ALoadAdjustmentAddsTheTaskCountsOfOneHostBeforeAdjustingOnce) {
    struct sockaddr_storage from = ipv4Address(kPeerAddr, 4000);
    // Sends one request and returns the reply's code, or 0 if there was none. It uses EXPECT and
    // an explicit return because gtest's ASSERT macros only work in functions that return void.
    auto run = [&](const std::string& b) {
        auto reply = callOnChannel(loadadjReq, requestHeader(DOK_LOAD_ADJ, 33), b, from);
        EXPECT_TRUE(reply.has_value());
        if (!reply.has_value())
            return 0;
        EXPECT_EQ(reply->hdr.refCode, 33);
        // Only the redirection carries a body (who the master is).
        if (reply->hdr.opCode != DOKE_WRONG_MASTER) {
            EXPECT_EQ(reply->hdr.length, 0u);
        }
        EXPECT_EQ(reply->body.size(), reply->hdr.length);
        return (int)reply->hdr.opCode;
    };
    // Enough CPUs for the five tasks placed below, which would otherwise be capped.
    hostb_->statInfo.maxCpus = 8;
    // hostc is the master; hostb listens on the daemon port.
    myClusterPtr->masterPtr = hostc_;
    myClusterPtr->masterKnown = 1;
    RawSender destination(kPeerAddr, RawSender::Port::Daemon, kDokPort);
    ASSERT_TRUE(destination.ok());
    // hostb appears twice with other hosts in between, so the counts have to be added by host and
    // not just for neighbouring entries. The unknown name does not spoil the reply.
    EXPECT_EQ(run(body(" ", {{"hostb", 2}, {"nosuch", 7}, {"hosta", 1}, {"hostb", 3}, {"hostc", 1}})), DOKE_OK);
    // 2 + 3 = 5 in one adjustment gives 5 * 0.4 = 2.0. Adjusting for each entry would damp the
    // second one: 0.8 + 3 * 0.4 / 5 = 1.04.
    EXPECT_EQ(hostb_->placedTasks, 5);
    // Once, undamped: 5 steps of 0.4.
    EXPECT_NEAR(hostb_->rawLoad[dok::R1M], 2.0f, 1e-5);
    // The master is left out of the notices only; its load is adjusted here like the others.
    EXPECT_NEAR(hostc_->rawLoad[dok::R1M], 0.4f, 1e-5);
    // Only hostb is informed: not the master, not this host. Loopback
    // datagrams are queued by the time the send returns.
    auto notice = destination.receiveNow();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->hdr.opCode, DOK_JOB_XFER);
    EXPECT_EQ(notice->hdr.refCode, 0);
    // A second receive that finds nothing shows that the two entries of hostb led to one notice.
    EXPECT_EQ(destination.receiveNow(), std::nullopt);
    EXPECT_EQ(oUdpCnt[DOK_JOB_XFER], 1);
    // A host without an address is skipped.
    const unsigned short addrs = hostb_->numAddrs;
    // Without an address hostb gets no notice, but its load is still adjusted, by a damped 0.4 / 5
    // = 0.08. The count is put back at once for the requests that follow.
    hostb_->numAddrs = 0;
    EXPECT_EQ(run(body(" ", {{"hostb", 1}})), DOKE_OK);
    hostb_->numAddrs = addrs;
    EXPECT_EQ(destination.receiveNow(), std::nullopt);
    EXPECT_EQ(run(body("select[mem>", {{"hostb", 1}})), DOKE_BAD_RESREQ);
    // Two bytes cannot hold even one XDR unit, which takes four, so decoding fails at the first
    // field.
    EXPECT_EQ(run(std::string("\0\0", 2)), DOKE_BAD_DATA);
    // A fifth within the keep span.
    EXPECT_NEAR(hostb_->rawLoad[dok::R1M], 2.08f, 1e-5);
    // From here on this host is not the master, so the request is answered with a redirection
    // before any load changes.
    masterMe = 0;
    EXPECT_EQ(run(body(" ", {{"hostb", 1}})), DOKE_WRONG_MASTER);
    EXPECT_NEAR(hostb_->rawLoad[dok::R1M], 2.08f, 1e-5) << "not adjusted off the master";
}

}  // namespace
}  // namespace daemontest
