// The master's round queue over a socket the test keeps full: what goes to a
// host heard from lately (or answers a host) leaves ahead of what goes to
// silent hosts, each lane in order; the bound holds both lanes, a datagram
// ahead taking the place of the newest one behind; a master that gives in
// drops what waits and counts it in the round's line; and a send buffer too
// small for a round is said once with the size it needs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/str_util.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/round_sends.h"
#include "daemon/tests/full_socket.h"
#include "tests/support/log_capture.h"

namespace {

using daemontest::FullDaemonSocket;
using dok::RoundLane;

class RoundSends : public testing::Test {
protected:
    void SetUp() override {
        dok::resetRoundSends();
        dok::resetDokParams();
        ASSERT_TRUE(socket_.ok()) << strerror(errno);
    }
    void TearDown() override {
        dok::resetRoundSends();
        dok::resetDokParams();
    }

    int send(int port, RoundLane lane) {
        struct sockaddr_storage a = FullDaemonSocket::to(port);
        return dok::sendInRound("round", 5, &a, lane);
    }

    // The ports the socket took after the first `from` of them.
    std::vector<int> takenAfter(size_t from) const {
        const std::vector<int>& all = socket_.taken();
        return std::vector<int>(all.begin() + (long)std::min(from, all.size()), all.end());
    }

    FullDaemonSocket socket_;
};

TEST_F(RoundSends, AnswersAndHostsHeardLatelyLeaveAheadOfSilentHosts) {
    const int waiting = socket_.fill(1000);
    ASSERT_GE(waiting, 0) << "the socket never filled";
    const size_t before = socket_.taken().size();
    EXPECT_EQ(send(2001, RoundLane::kBehind), 0);
    EXPECT_EQ(send(3001, RoundLane::kAhead), 0);
    EXPECT_EQ(send(2002, RoundLane::kBehind), 0);
    EXPECT_EQ(send(3002, RoundLane::kAhead), 0);
    EXPECT_EQ(dok::roundsWaiting(), 5);
    EXPECT_EQ(dok::roundsWaitingAhead(), 2);
    ASSERT_TRUE(socket_.drain());
    EXPECT_EQ(takenAfter(before), (std::vector<int>{3001, 3002, waiting, 2001, 2002}));

    // Once the socket has room again, one ahead leaves at once, before what
    // still waits behind; one behind waits behind that.
    const int behind = socket_.fill(4000);
    ASSERT_GE(behind, 0);
    socket_.readAll();
    const size_t roomAt = socket_.taken().size();
    EXPECT_EQ(send(5001, RoundLane::kAhead), 0);
    EXPECT_EQ(dok::roundsWaitingAhead(), 0) << "it did not wait";
    EXPECT_EQ(send(5002, RoundLane::kBehind), 0);
    ASSERT_TRUE(socket_.drain());
    EXPECT_EQ(takenAfter(roomAt), (std::vector<int>{5001, behind, 5002}));
}

TEST_F(RoundSends, TheBoundHoldsBothLanesAndSilentHostsGiveWay) {
    dok::setText(&dokParams[DP_QAL_DOK_ROUND_QUEUE].value, "3");
    ASSERT_EQ(dok::sizeRoundQueue(10000), 3);
    const int waiting = socket_.fill(1000);
    ASSERT_GE(waiting, 0);
    const size_t before = socket_.taken().size();
    struct Step {
        int port;
        RoundLane lane;
        int result;  // of sendInRound
        long waiting, ahead;
    } steps[] = {
        {2001, RoundLane::kBehind, 0, 2, 0},
        {2002, RoundLane::kBehind, 0, 3, 0},
        {2003, RoundLane::kBehind, -1, 3, 0},  // the full queue takes no more behind
        {3001, RoundLane::kAhead, 0, 3, 1},    // 2002 gives way
        {3002, RoundLane::kAhead, 0, 3, 2},    // 2001 gives way
        {3003, RoundLane::kAhead, 0, 3, 3},    // the first one, `waiting`, gives way
        {3004, RoundLane::kAhead, -1, 3, 3},   // nobody behind is left to give way
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.port);
        EXPECT_EQ(send(s.port, s.lane), s.result);
        EXPECT_EQ(dok::roundsWaiting(), s.waiting);
        EXPECT_EQ(dok::roundsWaitingAhead(), s.ahead);
    }
    dok::test::LogCapture log;
    dok::endRound("announceMaster");
    EXPECT_EQ(log.levelOf("announceMaster: 5 datagrams to hosts were dropped since the last round: 5 found the send "
                          "queue at its bound of 3 (QAL_DOK_ROUND_QUEUE)"),
              LOG_ERR)
        << log.text();
    EXPECT_FALSE(log.contains("failed") || log.contains("gave up")) << log.text();
    ASSERT_TRUE(socket_.drain());
    EXPECT_EQ(takenAfter(before), (std::vector<int>{3001, 3002, 3003}));
}

// A destination (address and port) has one datagram of a kind (its code and
// the caller's variant, in its lane) waiting: a newer one takes the waiting
// one's place and turn; another code, variant, port or lane waits beside it.
TEST_F(RoundSends, ADestinationHasOneDatagramOfAKindWaitingTheNewest) {
    auto datagram = [](int code, char tag) {
        std::string d(5, tag);
        const uint32_t word = htonl((uint32_t)code << 16);
        memcpy(d.data(), &word, sizeof word);
        return d;
    };
    const int waiting = socket_.fill(1000);
    ASSERT_GE(waiting, 0);
    const size_t before = socket_.taken().size();
    struct Step {
        int port, code, variant;
        char tag;
        RoundLane lane;
        long waiting, ahead;
    } steps[] = {
        {2001, 103, 0, 'a', RoundLane::kBehind, 2, 0},
        {2002, 103, 0, 'b', RoundLane::kBehind, 3, 0},  // another port
        {2001, 103, 0, 'c', RoundLane::kBehind, 3, 0},  // takes a's place
        {2001, 101, 0, 'd', RoundLane::kBehind, 4, 0},  // another code
        {2001, 103, 1, 'g', RoundLane::kBehind, 5, 0},  // another variant
        {2001, 103, 0, 'e', RoundLane::kAhead, 6, 1},   // the other lane
        {2001, 103, 0, 'f', RoundLane::kAhead, 6, 1},   // takes e's place
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.tag);
        const std::string d = datagram(s.code, s.tag);
        struct sockaddr_storage a = FullDaemonSocket::to(s.port);
        EXPECT_EQ(dok::sendInRound(d.data(), (int)d.size(), &a, s.lane, s.variant), 0);
        EXPECT_EQ(dok::roundsWaiting(), s.waiting);
        EXPECT_EQ(dok::roundsWaitingAhead(), s.ahead);
    }
    ASSERT_TRUE(socket_.drain());
    const std::vector<std::string> bytes(socket_.takenBytes().begin() + (long)before, socket_.takenBytes().end());
    EXPECT_EQ(bytes, (std::vector<std::string>{datagram(103, 'f'), "round", datagram(103, 'c'), datagram(103, 'b'),
                                               datagram(101, 'd'), datagram(103, 'g')}));
    EXPECT_EQ(takenAfter(before), (std::vector<int>{2001, waiting, 2001, 2002, 2001, 2001}));
}

TEST_F(RoundSends, AMasterThatGivesInDropsWhatWaitsAndCountsIt) {
    ASSERT_GE(socket_.fill(1000), 0);
    send(3001, RoundLane::kAhead);
    send(2001, RoundLane::kBehind);
    const size_t before = socket_.taken().size();
    EXPECT_EQ(dok::dropWaitingRounds(), 3);
    EXPECT_EQ(dok::roundsWaiting(), 0);
    EXPECT_EQ(dok::roundSocketToWatch(), -1) << "nothing left to wait for";
    dok::test::LogCapture log;
    dok::endRound("masterRegister");
    // An expected step of the hand-over, not a fault.
    EXPECT_EQ(log.levelOf("masterRegister: 3 datagrams to hosts were dropped since the last round: 0 found the "
                          "send queue at its bound of 4096 (QAL_DOK_ROUND_QUEUE), 3 still waited when this host "
                          "gave up the master's role"),
              LOG_NOTICE)
        << log.text();
    ASSERT_TRUE(socket_.drain());
    EXPECT_EQ(socket_.taken().size(), before) << "nothing that waited left";
    log.clear();
    dok::endRound("masterRegister");
    EXPECT_FALSE(log.contains("dropped")) << "counted once: " << log.text();
}

TEST_F(RoundSends, ABufferTooSmallForARoundIsSaidOnceWithTheSizeItNeeds) {
    int size = 100000;
    ASSERT_EQ(setsockopt(socket_.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    struct Case {
        int hosts;
        const char* line;  // "" for none
    } cases[] = {
        {20, ""},  // 20 x 4096 fits
        {100, "announceMaster: the UDP send buffer of 100000 bytes is too small for a round to the cluster's 100 "
              "hosts, which needs 409600 (QAL_DOK_SNDBUF=409600)"},
        {100, ""},  // said once
        {90, ""},
        {150, "which needs 614400 (QAL_DOK_SNDBUF=614400)"},  // the hosts grew past it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hosts);
        dok::test::LogCapture log;
        dok::sayRoundRoom("announceMaster", c.hosts);
        if (*c.line == '\0') {
            EXPECT_FALSE(log.contains("too small")) << log.text();
        } else {
            EXPECT_EQ(log.levelOf(c.line), LOG_WARNING) << log.text();
        }
    }
}

}  // namespace
