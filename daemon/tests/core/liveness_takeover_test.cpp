// Tests of the liveness counting on a host whose master fell silent, with
// real TCP probes in a namespace of the test's own: the candidates probe the
// master from their rank's exchange on and take over only when no candidate
// above them answers; a host outside the master list whose joins keep
// failing after successful probes ends the daemon.
#include "daemon/tests/master_net_fixture.h"

#include <map>
#include <memory>

#include "daemon/core/heartbeat.h"
#include "daemon/core/periodic.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/core/liveness.h"
#include "daemon/model/cluster_params.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;
using dok::test::ScopedHook;

int linesWith(const LogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& l : log.lines())
        n += l.text.find(text) != std::string::npos ? 1 : 0;
    return n;
}

class LivenessTakeOver : public MasterNet {
protected:
    // h00 .. h03 the master candidates in that order, h04 outside the list.
    void SetUp() override {
        MasterNet::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        makeReachableCluster(5, 4);
        dok::resetLiveness();
        probeTimeout = 1;
        lastHuxActiveTime = lastBraxActiveTime = lastZarlActiveTime = kx_time();
        huxInactivityCount = 0;
    }
    void TearDown() override {
        MasterNet::TearDown();
    }

    // This host is hosts_[me]; its master hosts_[master], known and just
    // heard from.
    void become(int me, int master) {
        myHostPtr = hosts_[(size_t)me];
        myHostPtr->statInfo.portno = htons(kTcpPort);
        isMasterCandidate = me < 4 ? 1 : 0;
        masterMe = 0;
        local_->masterPtr = hosts_[(size_t)master];
        local_->prevMasterPtr = nullptr;
        local_->masterKnown = 1;
        local_->masterInactivityCount = 0;
    }

    ScopedHook<short> limit_{hostInactivityLimit, (short)5};
    ScopedHook<short> retry_{retryLimit, (short)2};
    ScopedHook<short> masterLimit_{masterInactivityLimit, (short)2};
    ScopedHook<int> hux_{huxInactivityLimit, 1000};
};

// A port on the master's address where nobody listens: its probe is refused
// at once.
constexpr int kDeadPort = 36290;

// L 5, M 2: candidate 1 probes from exchange 8 on, candidate 2 from 10; each
// takes over at its first failed probe unless a candidate above it, other
// than the lost master, answers.
TEST_F(LivenessTakeOver, CandidatesProbeFromTheirRanksExchangeAndTakeOverOnlyAsTheHighest) {
    struct Case {
        const char* what;
        int me;
        int master;
        bool masterAnswers;
        std::vector<int> answering;  // candidates listening at this host's port
        std::vector<int> probes;     // exchanges at which the master was probed
        int tookOver;                // the exchange of the take-over, 0 none
    } cases[] = {
        {"candidate 1, nobody answers", 1, 0, false, {}, {8}, 8},
        {"candidate 2, nobody answers", 2, 0, false, {}, {10}, 10},
        {"candidate 2, candidate 1 answers", 2, 0, false, {1}, {10, 11, 12, 13, 14}, 0},
        {"candidate 1, the lost master is candidate 3 and candidate 0 answers", 1, 3, false, {0}, {8, 9, 10, 11, 12, 13, 14},
         0},
        {"candidate 1, the master answers", 1, 0, true, {}, {8, 9, 10, 11, 12, 13, 14}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (hostNode* h : hosts_)
            h->status[0] &= ~HOST_STAT_UNAVAIL;
        become(c.me, c.master);
        std::unique_ptr<TcpListener> master;
        if (c.masterAnswers) {
            master = std::make_unique<TcpListener>(addressOf(c.master), 0, 64);
            ASSERT_TRUE(master->ok());
        }
        hosts_[(size_t)c.master]->statInfo.portno = htons((uint16_t)(master ? master->port() : kDeadPort));
        std::map<int, std::unique_ptr<TcpListener>> candidates;
        for (int i : c.answering) {
            candidates[i] = std::make_unique<TcpListener>(addressOf(i), kTcpPort, 64);
            ASSERT_TRUE(candidates[i]->ok());
        }
        LogCapture log;
        std::vector<int> probes;
        int tookOver = 0;
        for (int x = 1; x <= 14 && tookOver == 0; x++) {
            const int before = linesWith(log, "probeMasterTcp: Attempting to probe last known master");
            dok::countExchangeLiveness();
            if (linesWith(log, "probeMasterTcp: Attempting to probe last known master") > before)
                probes.push_back(x);
            if (masterMe)
                tookOver = x;
        }
        EXPECT_EQ(probes, c.probes) << log.text();
        EXPECT_EQ(tookOver, c.tookOver) << log.text();
        if (c.tookOver != 0) {
            EXPECT_EQ(linesWith(log, "initNewMaster: This is now the master host."), 1) << log.text();
            EXPECT_EQ(local_->masterPtr, myHostPtr);
            EXPECT_EQ(local_->prevMasterPtr, hosts_[(size_t)c.master]);
        } else {
            EXPECT_EQ(local_->masterPtr, hosts_[(size_t)c.master]);
            EXPECT_EQ(local_->masterKnown, 1);
        }
        masterMe = 0;
    }
}

// A host outside the master list whose probes of the master succeed but whose
// joins keep failing ends the daemon at its 20th failed join in a row; a
// successful probe resets the count of silent exchanges, so the master is
// never forgotten meanwhile.
TEST_F(LivenessTakeOver, AHostOutsideTheListEndsAfterItsTwentiethFailedJoin) {
    become(4, 0);
    hosts_[4]->hostNo = 2;  // probes from exchange 51 + 2 * 2
    TcpListener master(addressOf(0), 0, 64);
    ASSERT_TRUE(master.ok());
    hosts_[0]->statInfo.portno = htons((uint16_t)master.port());
    // No candidate to ask: each join fails at once.
    setMasterList({});
    ScopedHook<int> tries{maxTryAddDok, 20};
    dynamicHostWaitTime[0] = dynamicHostWaitTime[1] = 0;
    dokStartTime = kx_time() - 10;
    EXPECT_EXIT(
        {
            _kx_openlog("dok", nullptr, 1, "LOG_DEBUG");
            logclass = LC_TRACE;
            int exchanges = 0;
            for (int join = 1; join <= 25; join++) {
                for (int x = 1; x <= 55; x++) {
                    exchanges++;
                    dok::countExchangeLiveness();
                }
                fprintf(stderr, "joins failed %d after %d exchanges, master known %d\n",
                        dok::joinFailureCount() - 1, exchanges, local_->masterKnown);
            }
            exit(0);
        },
        testing::ExitedWithCode(255),
        "joins failed 19 after 1045 exchanges, master known 1\n[[:print:][:space:]]*"
        "sendLoad: Add host <h04> failed.[[:print:][:space:]]*"
        "sendLoad: host h04 cannot join the cluster; retry 20 times fails[[:print:][:space:]]*"
        "sendLoad: DOK has exited due to a fatal error.");
}

}  // namespace
}  // namespace daemontest
