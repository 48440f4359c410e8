// Tests of the TCP probes: of the master against listeners that answer,
// refuse or never accept, and of the candidates ranked above this host.
#include "daemon/tests/master_net_fixture.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sys/resource.h>

#include "daemon/master/probe.h"
#include "daemon/model/cluster_params.h"
#include "tests/support/fresh_process.h"
#include "tests/support/log_capture.h"

namespace daemontest {
namespace {

class Probe : public MasterNet {
protected:
    // h00 this host, h01 .. h03 candidates above the others, h04 outside.
    void SetUp() override {
        MasterNet::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        makeReachableCluster(5, 4);
        masterMe = 0;
        local_->masterPtr = nullptr;
        local_->masterKnown = 0;
    }
};

// A bare header with DOK_PING and nothing after it.
void expectBarePing(const std::string& bytes) {
    ASSERT_EQ(bytes.size(), 16u);
    NUVHeader hdr;
    std::string copy = bytes;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_NUVHeader(&xdrs, &hdr));
    xdr_destroy(&xdrs);
    EXPECT_EQ(hdr.opCode, DOK_PING);
    EXPECT_EQ(hdr.length, 0u);
}

TEST_F(Probe, TheMasterThatAnswersHearsABarePing) {
    TcpListener master(addressOf(2));
    ASSERT_TRUE(master.ok());
    hostNode* h02 = hosts_[2];
    h02->statInfo.portno = htons((uint16_t)master.port());
    // Its node learns the address the name has now.
    nstest::dns().add("h02", {addressOf(3)});
    ASSERT_TRUE(dok::test::addLoopbackAddress(addressOf(3)));
    TcpListener moved(addressOf(3), master.port());
    ASSERT_TRUE(moved.ok());
    local_->masterPtr = h02;
    dok::test::LogCapture log;
    EXPECT_GE(probeMasterTcp(local_), 0) << log.text();
    int c = moved.acceptOne();
    ASSERT_GE(c, 0);
    expectBarePing(TcpListener::readAll(c));
    close(c);
    EXPECT_EQ(master.acceptOne(0), -1) << "the old address is not probed";
    EXPECT_TRUE(log.contains("probeMasterTcp: Attempting to probe last known master h02 port " +
                             std::to_string(master.port()) + " timeout is 2"))
        << log.text();
    EXPECT_TRUE(log.contains("probeMasterTcp: chanConnectExt_(" + addressOf(3) + ") OK")) << log.text();
    // A probe that finds what it looks for is no error.
    EXPECT_EQ(log.levelOf("probeMasterTcp: Attempting to probe"), LOG_INFO);
    EXPECT_EQ(log.levelOf("probeMasterTcp: chanConnectExt_("), LOG_INFO);
    EXPECT_EQ(dok::firstIPv4(h02).s_addr, inet_addr(addressOf(3).c_str()));
}

TEST_F(Probe, APreviousMasterIsProbedWhenNoneIsKnown) {
    TcpListener master(addressOf(1));
    ASSERT_TRUE(master.ok());
    hosts_[1]->statInfo.portno = htons((uint16_t)master.port());
    local_->prevMasterPtr = hosts_[1];
    dok::test::LogCapture log;
    EXPECT_GE(probeMasterTcp(local_), 0);
    int c = master.acceptOne();
    ASSERT_GE(c, 0);
    expectBarePing(TcpListener::readAll(c));
    close(c);
    EXPECT_TRUE(log.contains("probeMasterTcp: Last master is  UNKNOWN")) << log.text();
}

TEST_F(Probe, NothingToProbeRefusedOrNeverAccepted) {
    // A port nobody listens on, in this namespace of the test's own.
    int closedPort;
    {
        TcpListener gone(addressOf(1));
        closedPort = gone.port();
    }
    TcpListener full(addressOf(1), 0, 0);
    ASSERT_TRUE(full.ok());
    // The one connection its queue holds, never accepted: later ones wait.
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_storage to = ipv4Address(addressOf(1), full.port());
    ASSERT_EQ(connect(filler, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in)), 0);
    probeTimeout = 1;
    struct Case {
        const char* what;
        hostNode* master;
        hostNode* previous;
        int port;
        bool negative;  // any result below 0
        int result;
        const char* logged;
        int level;  // of the line logged: a master that is gone is what a take-over looks for
    } cases[] = {
        {"no master and no previous one", nullptr, nullptr, 0, false, -1, "probeMasterTcp: Last master is  UNKNOWN",
         LOG_INFO},
        {"this host", hosts_[0], nullptr, 0, false, -1, "", -1},
        {"refused", hosts_[1], nullptr, closedPort, true, 0, "probeMasterTcp: chanConnectExt_(198.18.1.2) failed.",
         LOG_WARNING},
        {"never accepted", hosts_[1], nullptr, full.port(), true, 0,
         "probeMasterTcp: chanConnectExt_(198.18.1.2) failed.", LOG_WARNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        local_->masterPtr = c.master;
        local_->prevMasterPtr = c.previous;
        hosts_[1]->statInfo.portno = htons((uint16_t)c.port);
        dok::test::LogCapture log;
        auto start = std::chrono::steady_clock::now();
        int result = probeMasterTcp(local_);
        auto took = std::chrono::steady_clock::now() - start;
        if (c.negative) {
            EXPECT_LT(result, 0);
        } else {
            EXPECT_EQ(result, c.result);
        }
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        if (*c.logged != '\0') {
            EXPECT_EQ(log.levelOf(c.logged), c.level) << log.text();
        }
        if (std::string(c.what) == "never accepted") {
            // Bounded by the probe's time-out, and not much longer.
            EXPECT_GE(took, std::chrono::milliseconds(900));
            EXPECT_LT(took, std::chrono::seconds(60));
        }
    }
    close(filler);
}

// ---- The candidates above this host ---------------------------------------------------

TEST_F(Probe, OnlyTheCandidatesAboveThisHostButTheLostMasterAreProbed) {
    // Candidates are probed at this host's own TCP port.
    constexpr int kPort = 36201;
    struct Case {
        const char* what;
        int me;
        hostNode* master;
        hostNode* previous;
        std::vector<int> answering;
        int result;
        std::vector<std::string> probed;
    } cases[] = {
        {"the first candidate", 0, nullptr, nullptr, {1}, 1, {}},
        // The lost master would answer, but it is not asked.
        {"the lost master is left out", 2, hosts_[1], nullptr, {1}, 1, {"h00"}},
        {"a better candidate answers", 2, hosts_[3], nullptr, {0, 1}, 0, {"h00"}},
        {"none answers", 3, hosts_[0], nullptr, {}, 1, {"h01", "h02"}},
        {"the previous master is the lost one", 3, nullptr, hosts_[1], {2}, 0, {"h00", "h02"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        myHostPtr = hosts_[c.me];
        myHostPtr->statInfo.portno = htons(kPort);
        local_->masterPtr = c.master;
        local_->prevMasterPtr = c.previous;
        std::map<int, std::unique_ptr<TcpListener>> listeners;
        for (int i : c.answering) {
            listeners[i] = std::make_unique<TcpListener>(addressOf(i), kPort);
            ASSERT_TRUE(listeners[i]->ok());
        }
        dok::test::LogCapture log;
        EXPECT_EQ(isHighestCandidate(), c.result);
        std::vector<std::string> probed;
        for (int i = 0; i < 4; i++) {
            std::string name = hosts_[i]->name;
            if (log.contains("isHighestCandidate: Attempting to probe master candidate " + name + " timeout is 2"))
                probed.push_back(name);
        }
        EXPECT_EQ(probed, c.probed) << log.text();
        // Only a probed candidate that answers hears from this host.
        for (auto& [i, l] : listeners) {
            bool asked = std::find(c.probed.begin(), c.probed.end(), hosts_[i]->name) != c.probed.end();
            int conn = l->acceptOne(asked ? (int)dok::test::kEventDeadline.count() * 1000 : 0);
            EXPECT_EQ(conn >= 0, asked) << hosts_[i]->name;
            if (conn >= 0) {
                expectBarePing(TcpListener::readAll(conn));
                close(conn);
            }
        }
    }
}

TEST_F(Probe, ACandidateProbeWithoutASocketGivesZero) {
    myHostPtr = hosts_[2];
    myHostPtr->statInfo.portno = htons(36201);
    // In a copy of the test process whose descriptors have run out.
    dok::test::inForkedChild([] {
        int lowest = dup(0);
        close(lowest);
        struct rlimit saved;
        getrlimit(RLIMIT_NOFILE, &saved);
        struct rlimit limit = saved;
        limit.rlim_cur = (rlim_t)lowest;
        dok::test::LogCapture log;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        int result = isHighestCandidate();
        // The sanitizers' run-time needs descriptors of its own.
        setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(log.contains("isHighestCandidate: chanClientSocketExt_() failed.")) << log.text();
    });
}

}  // namespace
}  // namespace daemontest
