// Tests of the send side of the load exchange: the send decision exchange by
// exchange, the load update's bytes as the master receives them, failed and
// oversized sends, and the resource pairs that ride along.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/time/clock.h"
#include "base/toolkit.h"
#include "daemon/core/heartbeat.h"
#include "daemon/tests/exchange_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using daemontest::ExchangeModel;
using daemontest::Inbox;
using daemontest::kPeerAddr;
using daemontest::RawReply;

// This host (hosta) is not the master; its master is hostb, whose daemon
// port the test listens on.
class LoadSend : public ExchangeModel {
protected:
    void SetUp() override {
        ExchangeModel::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        masterMe = 0;
        masterIs(peerNode_);
        me_ = localNode_;
        std::fill(me_->load, me_->load + daemontest::kExchangeIndices, 1.0f);
        master_ = std::make_unique<Inbox>(kPeerAddr);
        ASSERT_TRUE(master_->ok());
    }
    void TearDown() override {
        master_.reset();
        ExchangeModel::TearDown();
    }

    // One exchange; the load updates the master received. Unless the test
    // keeps the master silent, its announcement came just before, and the
    // sibling daemons on this host reported.
    std::vector<RawReply> exchange(bool masterHeard = true) {
        if (masterHeard)
            local_->masterInactivityCount = 0;
        lastHuxActiveTime = lastBraxActiveTime = lastZarlActiveTime = kx_time();
        huxInactivityCount = 0;
        sendLoad();
        std::vector<RawReply> got = master_->collect();
        for (const RawReply& r : got)
            EXPECT_EQ(r.hdr.opCode, DOK_LOAD_UPD);
        return got;
    }
    // The numbers of the exchanges from 1 to n that sent, each run after
    // before(its number).
    std::vector<int> sendingExchanges(int n, const std::function<void(int)>& before = nullptr) {
        std::vector<int> sent;
        for (int x = 1; x <= n; x++) {
            if (before)
                before(x);
            if (!exchange(before == nullptr).empty())
                sent.push_back(x);
        }
        return sent;
    }

    // The body of an update as XDR words.
    static std::vector<uint32_t> words(const std::string& body) {
        std::vector<uint32_t> w(body.size() / 4);
        for (size_t i = 0; i < w.size(); i++) {
            uint32_t x;
            memcpy(&x, body.data() + 4 * i, 4);
            w[i] = ntohl(x);
        }
        return w;
    }
    static uint32_t floatBits(float f) {
        uint32_t b;
        memcpy(&b, &f, 4);
        return b;
    }

    hostNode* me_ = nullptr;
    std::unique_ptr<Inbox> master_;
};

// ---- The decision, exchange by exchange --------------------------------------------

TEST_F(LoadSend, ASteadyHostSendsAtTheFirstExchangeThenEveryFourth) {
    EXPECT_EQ(sendingExchanges(12), (std::vector<int>{1, 5, 9}));
    EXPECT_EQ(mustSendLoad, 0);
    EXPECT_EQ(loadVecSeqNo, 3u) << "one number per vector";
}

TEST_F(LoadSend, AChangeBeyondItsThresholdForcesASend) {
    struct Case {
        const char* name;
        int index;
        float delta;
        bool sends;
    } cases[] = {
        {"ls by 1 (threshold 0)", dok::LS, 1.0f, true},
        {"r15s by exactly 0.25", dok::R15S, 0.25f, false},
        {"r15s by 0.5", dok::R15S, 0.5f, true},
        {"io by exactly 25", dok::IO, 25.0f, false},
        {"io by 26", dok::IO, 26.0f, true},
        {"mem by 1", dok::MEM, 1.0f, false},
        {"mem down by 2", dok::MEM, -2.0f, true},
        {"uidx by 0.001", dok::kBuiltInIndices, 0.001f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dok::resetLoadExchange();
        for (int i = 0; i < daemontest::kExchangeIndices; i++)
            li[i].lastSent = 0.0f;
        std::fill(me_->load, me_->load + daemontest::kExchangeIndices, 1.0f);
        ASSERT_EQ(exchange().size(), 1u) << "the first values";
        me_->load[c.index] += c.delta;
        EXPECT_EQ(exchange().size(), c.sends ? 1u : 0u);
        EXPECT_EQ(li[c.index].lastSent, c.sends ? me_->load[c.index] : 1.0f);
    }
}

TEST_F(LoadSend, ASilentMasterHearsFromTheHostEveryThirdExchange) {
    ASSERT_EQ(exchange().size(), 1u);
    // Without the rule the quiet count alone would send at the fourth.
    // The count reaches x at exchange x.
    EXPECT_EQ(sendingExchanges(10, [this](int x) { local_->masterInactivityCount = x - 1; }),
              (std::vector<int>{3, 6, 9}));
}

TEST_F(LoadSend, AFailedSendIsTriedAgainAtTheNextExchange) {
    ASSERT_EQ(exchange().size(), 1u);
    me_->load[dok::LS] = 3.0f;
    {
        dok::test::LogCapture log;
        dok::test::ScopedHook<int> broken{dokSock, 999};
        sendLoad();
        EXPECT_TRUE(log.contains("sendLoad: chanSendDgramExt_(198.18.0.2) failed, ")) << log.text();
    }
    EXPECT_TRUE(master_->collect().empty());
    EXPECT_EQ(mustSendLoad, 1) << "still to send";
    EXPECT_EQ(loadVecSeqNo, 2u) << "the vector that failed had its number";
    EXPECT_EQ(li[dok::LS].lastSent, 3.0f) << "the thresholds moved before the send";

    // Nothing moved since, and the update goes out.
    std::vector<RawReply> got = exchange();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(words(got[0].body)[2], 2u) << "sequence number 1 never arrives";
    EXPECT_EQ(mustSendLoad, 0);
    EXPECT_EQ(dok::loadQuietCount(), 0);
}

TEST_F(LoadSend, AnUpdateAbove8192BytesIsNeverSent) {
    resourceInstance* inst = mapResource("dstr", "[hosta]");
    ASSERT_NE(inst, nullptr);
    ASSERT_TRUE(dok::setText(&inst->value, std::string(9000, 'x').c_str()));
    dok::test::LogCapture log(LC_COMM);
    EXPECT_TRUE(exchange().empty());
    // (13 indices + 1 + 1 pair) * 4 + 164, "dstr" 12, the value 9008.
    EXPECT_TRUE(log.contains("sendLoad: sending 9244 bytes load update data to master dok, numResPairs 1 numIndex 13"))
        << log.text();
    EXPECT_EQ(log.levelOf("sendLoad: message bigger then receive buf(9244)"), LOG_ERR) << log.text();
    EXPECT_EQ(mustSendLoad, 1);
    log.clear();
    EXPECT_TRUE(exchange().empty());
    EXPECT_TRUE(log.contains("message bigger then receive buf(9244)")) << "again at every exchange";

    ASSERT_TRUE(dok::setText(&inst->value, "short"));
    ASSERT_EQ(exchange().size(), 1u);
}

TEST_F(LoadSend, TheMasterDecidesAndKeepsItsThresholdsButSendsNothing) {
    masterMe = 1;
    std::vector<int> decided;
    for (int x = 1; x <= 9; x++) {
        if (x == 7)
            me_->load[dok::LS] = 2.0f;
        EXPECT_TRUE(exchange().empty()) << "the master sent at exchange " << x;
        if (dok::loadQuietCount() == 0)
            decided.push_back(x);
    }
    EXPECT_EQ(decided, (std::vector<int>{1, 5, 7}));
    EXPECT_EQ(li[dok::LS].lastSent, 2.0f);
    EXPECT_EQ(mustSendLoad, 0);
    EXPECT_EQ(loadVecSeqNo, 0u) << "no vector is built on the master";
}

TEST_F(LoadSend, NothingIsSentWhileTheMasterIsUnknown) {
    local_->masterKnown = 0;
    EXPECT_TRUE(sendingExchanges(6).empty());
    EXPECT_EQ(li[dok::R15S].lastSent, 0.0f) << "no decision was taken";
}

// ---- The update's bytes -------------------------------------------------------------

TEST_F(LoadSend, GoldenBytesOfAnUpdateWithThirteenIndicesAndAPair) {
    // Values whose packed codes are known.
    const float values[daemontest::kExchangeIndices] = {1.0f, 2.0f, 0.5f, 0.25f, 3.5f,    1000.0f, 0.1f,
                                                        100000.0f, 0.0f, 2147483648.0f, 1.0f, 7.5f, 0.1f};
    std::copy(values, values + daemontest::kExchangeIndices, me_->load);
    me_->status[0] = 0x80000;
    me_->status[1] = 0x3;
    local_->checkSum = 0xbeef;
    resourceInstance* lic = mapResource("lic", "[hosta hostb]");
    ASSERT_NE(lic, nullptr);
    ASSERT_TRUE(dok::setText(&lic->value, "5"));

    std::vector<RawReply> got = exchange();
    ASSERT_EQ(got.size(), 1u);
    const RawReply& r = got[0];
    EXPECT_EQ(r.hdr.opCode, DOK_LOAD_UPD);
    EXPECT_EQ(r.hdr.refCode, 0);
    EXPECT_EQ(r.hdr.version, NUV_XDR_VERSION);
    EXPECT_EQ(r.hdr.length, 0u) << "the receiver takes the length from the datagram";
    EXPECT_EQ(r.hdr.reqFlags, 0u);
    const std::vector<uint32_t> expected = {
        0,                                // load type, an enum
        (uint32_t)me_->hostNo, 0, 1,      // hostNo, seqNo, numResPairs
        0xbeef, 0, 13, 2,                 // checkSum, flags, numIndx, numUsrIndx
        0x80000, 0x3,                     // the status words
        0x04000800, 0x0000fc00, 0x0b002bd0, 0xf666461a, 0x83ff7fff,
        0x04000f80,                       // mem, then the code of index 11 (7.5)
        floatBits(7.5f), floatBits(0.1f), // indices 11 and 12 as floats
        20, 3, 0x6c696300, 1, 0x35000000, // the pair: its length, "lic", "5"
    };
    EXPECT_EQ(words(r.body), expected);
    EXPECT_EQ(r.size, 16 + 4 * expected.size());
    EXPECT_EQ(oUdpCnt[DOK_LOAD_UPD], 1);
}

// ---- Resource pairs ------------------------------------------------------------------

TEST_F(LoadSend, OnlyTheMasterReportsAResourceEveryHostShares) {
    resourceInstance* lic = mapResource("lic", "[hosta hostb]");
    resourceInstance* site = mapResource("site", "[hosta hostb hostc]");
    ASSERT_NE(mapResource("stat", "fixed@[hosta]"), nullptr);
    ASSERT_NE(lic, nullptr);
    ASSERT_NE(site, nullptr);
    struct Case {
        int master;
        std::vector<std::string> names;
    } cases[] = {{0, {"lic"}}, {1, {"lic", "site"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.master);
        masterMe = c.master;
        loadVector v{};
        getDynamicResPairs(&v, me_);
        std::vector<std::string> names;
        for (int i = 0; i < v.numResPairs; i++)
            names.emplace_back(v.resPairs[i].name);
        EXPECT_EQ(names, c.names);
        ASSERT_GE(v.numResPairs, 1);
        EXPECT_EQ(v.resPairs[0].value, lic->value) << "the instance's own text";
    }
}

}  // namespace
