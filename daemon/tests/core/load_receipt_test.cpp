// Tests of the master's receipt of load updates, through the dispatcher on a
// real socket: who is heard and who is refused, the status merge, sequence
// numbers, dynamic resource values, the index copy, the probe answer, the
// configuration warnings and the throttled counters; and one update that a
// host's exchange sends and the master applies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "base/params.h"
#include "comm/wire/load_vector.h"
#include "comm/names/host_cache.h"
#include "daemon/load/copy_res_values.h"
#include "daemon/load/load_cycle.h"
#include "base/time/clock.h"
#include "daemon/core/heartbeat.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/tests/exchange_fixture.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"
#include "tests/support/record_run.h"
#include "tests/support/temp_dir.h"

namespace {

using daemontest::decodeAnnouncement;
using daemontest::ExchangeModel;
using daemontest::kMarkerAddr;
using daemontest::kPeerAddr;
using daemontest::RawSender;
using daemontest::sentDgrams;
using daemontest::Update;
using dok::test::LogCapture;

// Address of hostd, the client in the refusal table. It is added to the loopback interface before
// a sender is opened on it.
const std::string kClientAddr = "198.18.0.4";

// This host (hosta) is the master; hostb and hostc send from their daemon
// ports and the master holds their static information.
class LoadReceipt : public ExchangeModel {
protected:
    // Builds on the model of ExchangeModel, then opens one sending socket for each peer host. Both
    // hosts get infoValid = 1, because the receipt refuses an update from a host without static
    // information (LOAD_NO_STATIC_INFO).
    void SetUp() override {
        ExchangeModel::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here. Otherwise the lookups below would run on a model that was not built.
        if (IsSkipped() || HasFatalFailure())
            return;
        hostc_ = findHost("hostc");
        ASSERT_NE(hostc_, nullptr);
        for (hostNode* h : {peerNode_, hostc_})
            h->infoValid = 1;
        // Both senders use the daemon port, since the dispatcher drops an update from another port
        // before the receipt sees it.
        fromB_ = std::make_unique<RawSender>(kPeerAddr, RawSender::Port::Daemon, daemontest::kDokPort);
        fromC_ = std::make_unique<RawSender>(kMarkerAddr, RawSender::Port::Daemon, daemontest::kDokPort);
        ASSERT_TRUE(fromB_->ok() && fromC_->ok());
    }
    // The sockets are closed first, so that they are gone before the base class takes down the
    // model they send to.
    void TearDown() override {
        fromB_.reset();
        fromC_.reset();
        ExchangeModel::TearDown();
    }

    // Sends the update and has the daemon serve it.
    void deliver(RawSender& from, Update& u) { deliverBytes(from, u.bytes()); }
    // Sends raw bytes and lets the daemon serve one round. served is the result expected of
    // serveNext(): 1 when the datagram reaches the receipt, even if it is refused there, and 0
    // when the dispatcher drops it.
    void deliverBytes(RawSender& from, const std::string& bytes, int served = 1) {
        from.send(bytes, daemonAddr());
        EXPECT_EQ(serveNext(), served);
    }
    // An update from hostb with the next sequence number.
    void fromB(Update& u) {
        // The number is raised before use, so the first update carries 101 and seq_ afterwards
        // equals the number last sent. Consecutive numbers keep the line about dropped packets out
        // of tests that read the log.
        u.seqNo = ++seq_;
        deliver(*fromB_, u);
    }

    hostNode* hostc_ = nullptr;
    std::unique_ptr<RawSender> fromB_;
    std::unique_ptr<RawSender> fromC_;
    unsigned int seq_ = 100;
};

// ---- Who is heard ---------------------------------------------------------------------

TEST_F(LoadReceipt, UpdatesTheMasterDoesNotTake) {
    // One update is sent per row, each under one changed condition. A row checks the outcome from
    // three sides: the counters of stored and refused updates, the sender's node, and the log line
    // with its level.
    ASSERT_TRUE(dok::test::addLoopbackAddress(kClientAddr));
    // The name is entered in both directions, so that the datagram's source address can be
    // resolved to hostd.
    nstest::dns().add("hostd", {kClientAddr});
    nstest::dns().reverse[kClientAddr] = "hostd";
    daemontest::Entry client;
    client.name = "hostd";
    client.server = HENTRY_CLIENT;
    hostNode* hostd = add(client);
    ASSERT_NE(hostd, nullptr);
    // The client sends from the daemon port, so that its refusal comes from being a client and not
    // from the port.
    RawSender fromClient(kClientAddr, RawSender::Port::Daemon, daemontest::kDokPort);
    // Same address as hostb but without the daemon port, which leaves the port as the only
    // difference from the first row.
    RawSender otherPort(kPeerAddr);
    ASSERT_TRUE(fromClient.ok() && otherPort.ok());

    enum From { B, B_OTHER_PORT, CLIENT };
    struct Case {
        const char* name;
        From from;
        std::function<void(Update&)> arrange;
        const char* line;  // logged (the start of it), or null: nothing of the receipt is
        int level;
        bool taken;
        int refusal;       // the cause counted when not taken; -1: none of the receipt's
        // A cut of 8 bytes leaves the start of the datagram as it was and makes the decoding fail
        // further on.
        size_t cut = 0;    // bytes cut off the end of the datagram
    } cases[] = {
        {"a host on its daemon port", B, nullptr, "rcvLoadVector: Received load update from host <hostb>", LOG_DEBUG,
         true, -1},
        // Only a daemon sends updates, from its port: any other port is
        // dropped before the receipt sees it (the main loop counts it).
        {"another source port", B_OTHER_PORT, nullptr,
         "dispatchUdpRequest: Request <100> from 198.18.0.2:", LOG_DEBUG, false, -1},
        {"a host that is not the master", B, [](Update&) { masterMe = 0; },
         "rcvLoadVector: 198.18.0.2 thinks I am the master, but I'm not", LOG_DEBUG, false, LOAD_NOT_MASTER},
        {"a client host", CLIENT, nullptr, "rcvLoadVector: Got load from client-only host 198.18.0.4", LOG_INFO,
         false, LOAD_NOT_A_SERVER},
        {"no static information", B, [this](Update&) { peerNode_->infoValid = 0; }, nullptr, 0, false,
         LOAD_NO_STATIC_INFO},
        {"a provisioning server host before its information", B,
         [this](Update&) { peerNode_->flags |= HFLAG_VY_SERVER; }, nullptr, 0, false, LOAD_NO_STATIC_INFO},
        {"a provisioning server host after its information", B,
         [this](Update&) { peerNode_->flags |= HFLAG_VY_SERVER | HFLAG_INFO_APPLIED; },
         "rcvLoadVector: Received load update from host <hostb>", LOG_DEBUG, true, -1},
        {"load type 1", B, [](Update& u) { u.loadType = 1; },
         "rcvLoad: Invalide load type (1) from host <198.18.0.2:36200>",
         LOG_ERR, false, LOAD_UNDECODABLE},
        {"a vector that does not decode", B, nullptr, "rcvLoadVector: Error on xdr_loadvector from 198.18.0.2",
         LOG_DEBUG, false, LOAD_UNDECODABLE, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (hostNode* h : {peerNode_, hostd}) {
            // Start values that a taken update must change: it sets inactivityCount to 0 and
            // lastSeqNo to 42. After a refusal both must still read 7 and 0, which shows that the
            // node was not touched.
            h->inactivityCount = 7;
            h->lastSeqNo = 0;
        }
        Update u;
        u.seqNo = 42;
        // The arrangement runs before the bytes are made, because a row may change the update
        // itself, as the one with load type 1 does.
        if (c.arrange)
            c.arrange(u);
        std::string bytes = u.bytes();
        bytes.resize(bytes.size() - c.cut);
        LogCapture log(LC_TRACE | LC_COMM);
        RawSender& from = c.from == B ? *fromB_ : c.from == CLIENT ? fromClient : otherPort;
        // The counters run on across rows and tests, so differences are compared and not absolute
        // values.
        const int storedBefore = ioCounters.loadStored;
        std::vector<int> refusedBefore(ioCounters.loadRefused, ioCounters.loadRefused + LOAD_REFUSALS);
        deliverBytes(from, bytes, c.from == B_OTHER_PORT ? 0 : 1);
        hostNode* sender = c.from == CLIENT ? hostd : peerNode_;
        EXPECT_EQ(ioCounters.loadStored - storedBefore, c.taken ? 1 : 0) << "counted as stored only when taken";
        // Goes through all causes, so that a refusal counted under a second cause fails too. With
        // refusal -1 no index matches and each difference has to be 0.
        for (int why = 0; why < LOAD_REFUSALS; why++)
            EXPECT_EQ(ioCounters.loadRefused[why] - refusedBefore[(size_t)why], why == c.refusal ? 1 : 0)
                << "cause " << why;
        EXPECT_EQ(sender->lastSeqNo, c.taken ? 42 : 0);
        EXPECT_EQ(sender->inactivityCount, c.taken ? 0 : 7);
        if (c.line != nullptr) {
            EXPECT_EQ(log.levelOf(c.line), c.level) << log.text();
        } else {
            EXPECT_FALSE(log.contains("rcvLoad")) << log.text();
        }
        if (c.from == B_OTHER_PORT) {
            EXPECT_TRUE(log.contains("is sent only by a daemon from its port; ignored")) << log.text();
        }
        // Undoes what arrange may have changed. The rows share these globals and the node, so a
        // masterMe left at 0 or a flag left set would decide the outcome of the rows after it.
        masterMe = 1;
        peerNode_->infoValid = 1;
        peerNode_->flags = 0;
    }
}

// Whether the sender is a server is kept between updates; a host moved to
// the clients and back is heard as what it is at each time.
TEST_F(LoadReceipt, AServerMovedToTheClientsIsNoLongerHeard) {
    // Sends one update from hostb and returns how many were stored, 1 or 0. A refused update still
    // counts as served, so the check inside fromB holds in both cases.
    auto storedFromB = [this] {
        const int before = ioCounters.loadStored;
        Update u;
        fromB(u);
        return ioCounters.loadStored - before;
    };
    ASSERT_EQ(storedFromB(), 1);
    // The second update runs with whatever the first one left on the node about the sender, before
    // the host is moved.
    ASSERT_EQ(storedFromB(), 1);

    // The same node object changes lists, so anything remembered on it survives the move. The next
    // update must still be judged by the list the host is in now.
    removeHost(local_, peerNode_);
    ASSERT_EQ(insertClientAtTail(local_, peerNode_), 0);
    {
        LogCapture log(LC_TRACE | LC_COMM);
        EXPECT_EQ(storedFromB(), 0);
        EXPECT_TRUE(log.contains("rcvLoadVector: Got load from client-only host 198.18.0.2")) << log.text();
    }

    // The way back is done by hand: the node leaves the client list and its keys leave the client
    // and address tables before it is inserted among the servers again.
    ASSERT_TRUE(dok::unlinkHost(&local_->clients, &local_->clientsTail, peerNode_));
    dok::removeHostKeys(&local_->clientTable, &local_->addrTable, peerNode_);
    ASSERT_EQ(insertHostAtTail(local_, peerNode_), 0);
    EXPECT_EQ(storedFromB(), 1);
}

TEST_F(LoadReceipt, AsAVirtualHostTheSenderIsNamedByAddressAndPort) {
    // The hook sets the global to 1 for this test and puts the old value back when it goes out of
    // scope.
    dok::test::ScopedHook<int> virtualHost{virtualCluster, 1};
    RawSender otherPort(kPeerAddr);
    ASSERT_TRUE(otherPort.ok());
    struct Case {
        const char* name;
        RawSender* from;
        bool taken;
        const char* line;
    } cases[] = {
        {"the daemon port", fromB_.get(), true,
         "rcvLoadVector VIRTUAL ns_gethostbyport_() <hostb>, hPrt->hostName <hostb>"},
        {"another port", &otherPort, false,
         "rcvLoadVector: Got load from client-only host 198.18.0.2.  Kill DOK on 198.18.0.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peerNode_->lastSeqNo = 0;
        Update u;
        u.seqNo = 5;
        LogCapture log(LC_COMM);
        // Here the dispatcher passes on the datagram from the other port as well, since deliver
        // expects 1 served for both rows. The refusal then comes from the receipt and not from the
        // dispatcher.
        deliver(*c.from, u);
        EXPECT_EQ(peerNode_->lastSeqNo, c.taken ? 5 : 0);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
}

// The same refusal writes a debug line when LC_COMM is traced. With no class switched on the log
// has to stay entirely empty, while the update is refused all the same.
TEST_F(LoadReceipt, WithoutTracingARefusedVectorOnAHostThatIsNotTheMasterLeavesNoLine) {
    masterMe = 0;
    Update u;
    LogCapture log(0);
    fromB(u);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(peerNode_->lastSeqNo, 0);
}

// ---- The node ---------------------------------------------------------------------------

TEST_F(LoadReceipt, StatusWordsMergeIntoTheNode) {
    // From version 2 on these two bits belong to the master: they are kept from the node and
    // ignored in the sent word. With lockedMaster and usable set before and 0x80001 sent, the
    // result is both bits plus 0x80001, and the old HOST_STAT_UNAVAIL is gone. With 0 before and
    // lockedMaster | 0x1 sent, just 0x1 remains. Versions 0 and 1 replace the whole word, apart
    // from the expired mark.
    const int lockedMaster = HOST_STAT_LOCKED_MASTER, usable = HOST_STAT_VY_USABLE;
    struct Case {
        const char* name;
        int version;
        int before;
        int sent;
        int after;
    } cases[] = {
        {"version 2 keeps the master's bits", 2, lockedMaster | usable | HOST_STAT_UNAVAIL, 0x80001,
         lockedMaster | usable | 0x80001},
        {"version 2, the bits clear stay clear", 2, 0, lockedMaster | 0x1, 0x1},
        {"version 1 takes the word as sent", 1, lockedMaster | usable, 0x1, 0x1},
        {"version 0 as well", 0, lockedMaster | HOST_STAT_UNAVAIL, 0x20000, 0x20000},
        {"the expired mark goes", 2, HOST_STAT_EXPIRED | HOST_STAT_UNAVAIL, 0x0, 0x0},
        {"a sender cannot mark itself expired", 1, 0, HOST_STAT_EXPIRED | 0x4, 0x4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peerNode_->peerVersion = (unsigned char)c.version;
        peerNode_->status[0] = c.before;
        // Start values that show replacement: 0x7 must become 0x5000, where a merge would give
        // 0x5007, and the mask 0x6 must be cleared by the new load.
        peerNode_->status[1] = 0x7;
        peerNode_->loadSentMask = 0x6;
        Update u;
        u.status[0] = c.sent;
        u.status[1] = 0x5000;
        fromB(u);
        EXPECT_EQ(peerNode_->status[0], c.after);
        EXPECT_EQ(peerNode_->status[1], 0x5000) << "the busy words as sent";
        EXPECT_EQ(peerNode_->loadSentMask, 0) << "no remote cluster holds this load yet";
    }
}

// With 2 expired hosts the first update lowers the count to 1 and clears the mark. The second
// update finds no mark and leaves 1. Starting from 0 the count stays 0, although the node was
// marked as expired.
TEST_F(LoadReceipt, AnExpiredHostLowersTheCountButNeverBelowZero) {
    for (int count : {2, 0}) {
        SCOPED_TRACE(count);
        numExpiredDynamicHost = count;
        peerNode_->status[0] = HOST_STAT_EXPIRED;
        Update u;
        fromB(u);
        EXPECT_EQ(numExpiredDynamicHost, count > 0 ? count - 1 : 0);
        EXPECT_EQ(peerNode_->status[0] & HOST_STAT_EXPIRED, 0);
        // A host that was not expired changes nothing.
        fromB(u);
        EXPECT_EQ(numExpiredDynamicHost, count > 0 ? count - 1 : 0);
    }
}

// One missing number is tolerated and two are not: 10 then 12 gives no line, 10 then 13 does. A
// last number of 0 gives none either, as for a host not heard before. Neither does the step over
// the end of the range, from 4294967295 to 3.
TEST_F(LoadReceipt, SequenceNumbersThatSkipAreTraced) {
    struct Case {
        unsigned int last;
        unsigned int seq;
        bool traced;
    } cases[] = {{10, 14, true}, {10, 12, false}, {10, 13, true}, {0, 5, false}, {4294967295u, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.last) + " then " + std::to_string(c.seq));
        // The field is a signed int, so 4294967295 is held as -1. The text sought below is built
        // with the same conversion.
        peerNode_->lastSeqNo = (int)c.last;
        Update u;
        u.seqNo = c.seq;
        LogCapture log(LC_COMM);
        deliver(*fromB_, u);
        std::string line = "rcvLoadVector: host hostb lastSeqNo=" + std::to_string((int)c.last) +
                           " seqNo=" + std::to_string(c.seq) + ". Packets being dropped?";
        EXPECT_EQ(log.contains(line), c.traced) << log.text();
        // The new number is kept in each row, whether the gap was traced or not, so the next
        // comparison starts from it.
        EXPECT_EQ((unsigned int)peerNode_->lastSeqNo, c.seq);
    }
}

TEST_F(LoadReceipt, ValuesAreKeptRawAndWithTheRunQueuesNormalised) {
    // A fixed clock lets lastUpdateTime be compared with an exact value at the end.
    dok::test::FakeClock clock(1700000000);
    peerNode_->statInfo.maxCpus = 4;
    peerNode_->statInfo.pct2 = 1;
    peerNode_->status[0] = HOST_STAT_UNAVAIL;
    Update u;
    // Gives each index a different value, 0.5, 1.0, 1.5 and so on, so that a value stored under
    // the wrong index shows up.
    for (int i = 0; i < daemontest::kExchangeIndices; i++)
        u.li[i] = 0.5f * (float)(i + 1);
    fromB(u);
    const float f = dok::modelCpuFactor(peerNode_->modelNo);
    for (int i = 0; i < daemontest::kExchangeIndices; i++) {
        SCOPED_TRACE(i);
        // What the packed code keeps of the built-in values.
        float sent = i < dok::kBuiltInIndices ? unpackIndexValue(packIndexValue(u.li[i])) : u.li[i];
        // rawLoad holds the value as it arrived. load differs from it only for the indices up to
        // R15M, which are normalised with the 4 CPUs and the model's factor.
        EXPECT_EQ(peerNode_->rawLoad[i], sent);
        EXPECT_EQ(peerNode_->load[i], i <= dok::R15M ? normalizeRq(4, sent, f) : sent);
    }
    EXPECT_EQ(peerNode_->status[0] & HOST_STAT_UNAVAIL, 0) << "available again";
    EXPECT_EQ(peerNode_->lastUpdateTime, 1700000000);
}

// A sender's site indices follow its fixed ones, so they are found by its own counts and not by
// the master's. With 14 indices, 2 of them site indices, they begin at 12. The master with 13 and
// 2 has its own at 11, so 112 and 113 land in 11 and 12 and the sender's 111 is left out. A sender
// with 14 and 3 begins at 11 as the master does, and its third value, 113, has no place.
TEST_F(LoadReceipt, CopyIndicesMatchesTheSendersIndicesToTheMasters) {
    struct Case {
        const char* name;
        int masterIdx, masterUsr;
        int senderIdx, senderUsr;
        std::vector<float> expected;  // the node's load values 11 and 12 (raw values alike)
        // Counts just the site values copied. In the first row the sender has none, so index 12
        // keeps its -1, while the missing fixed index 11 becomes INFINIT_LOAD.
        int copied;
    } cases[] = {
        // 12 fixed on the master, 11 sent: index 11 is missing.
        {"a sender with fewer fixed indices", 13, 1, 11, 0, {INFINIT_LOAD, -1.0f}, 0},
        {"the same counts", 13, 2, 13, 2, {111.0f, 112.0f}, 2},
        {"a sender with a third site index", 13, 2, 14, 3, {111.0f, 112.0f}, 2},
        {"a sender with more fixed indices", 13, 2, 14, 2, {112.0f, 113.0f}, 2},
    };
    // Two cores of a model with CPU factor 10.
    peerNode_->statInfo.maxCpus = 2;
    peerNode_->statInfo.pct2 = 1;
    peerNode_->modelNo = (short)validHostModel("m1");
    // A factor other than 1 is needed for the run queue check below. The assertion stops the test
    // if the model is not the expected one.
    ASSERT_EQ(dok::modelCpuFactor(peerNode_->modelNo), 10.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The index counts are globals, so each row sets its own and the hooks restore them at the
        // end of the pass.
        dok::test::ScopedHook<int> idx{allInfo.numIndx, c.masterIdx};
        dok::test::ScopedHook<int> usr{allInfo.numUsrIndx, c.masterUsr};
        // -1 marks entries that copyIndices does not write.
        std::fill(peerNode_->load, peerNode_->load + daemontest::kExchangeIndices, -1.0f);
        std::fill(peerNode_->rawLoad, peerNode_->rawLoad + daemontest::kExchangeIndices, -1.0f);
        std::vector<float> values((size_t)c.senderIdx);
        // Each value tells its origin: 100 plus the sender's index.
        for (int i = 0; i < c.senderIdx; i++)
            values[i] = 100.0f + (float)i;
        EXPECT_EQ(copyIndices(values.data(), c.senderIdx, c.senderUsr, peerNode_), c.copied);
        EXPECT_EQ(peerNode_->load[11], c.expected[0]);
        EXPECT_EQ(peerNode_->load[12], c.expected[1]);
        EXPECT_EQ(peerNode_->rawLoad[11], c.expected[0]);
        // Index 1 is a run queue, so load holds the normalised value and rawLoad the 101 that was
        // sent.
        EXPECT_EQ(peerNode_->load[1], normalizeRq(2, 101.0f, 10.0f));
        EXPECT_EQ(peerNode_->rawLoad[1], 101.0f);
    }
}

// ---- Dynamic resource values ----------------------------------------------------------

TEST_F(LoadReceipt, TheFirstListedHostOwnsASharedValue) {
    // hostb (A) is listed before hostc (B).
    resourceInstance* lic = mapResource("lic", "[hostb hostc]");
    ASSERT_NE(lic, nullptr);
    // "-" stands for no value, the state in which a report from either host is taken.
    ASSERT_STREQ(lic->value, "-");
    struct Step {
        const char* who;
        const char* reported;
        const char* value;
        // Traced through the steps: hostc's 5 is taken while there is no value, and hostb's 7
        // replaces it because hostb is listed first. hostc's 9 is then ignored. A "-" from hostb
        // does not clear its 7, and its 8 replaces the 7 as an update by the owner.
        const char* updater;
    } steps[] = {
        {"hostc", "5", "5", "hostc"}, {"hostb", "7", "7", "hostb"}, {"hostc", "9", "7", "hostb"},
        {"hostb", "-", "7", "hostb"}, {"hostb", "8", "8", "hostb"},
    };
    unsigned int seq = 1;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.who) + " reports " + s.reported);
        Update u;
        u.seqNo = seq++;
        u.pairs = {{"lic", s.reported}};
        deliver(strcmp(s.who, "hostb") == 0 ? *fromB_ : *fromC_, u);
        EXPECT_STREQ(lic->value, s.value);
        // Asserted because the next line reads the name through this pointer.
        ASSERT_NE(lic->updHost, nullptr);
        EXPECT_STREQ(lic->updHost->name, s.updater);
    }
}

// Calls copyResValues directly, without the socket. The rows build on each other: the 3 set in the
// second row is the value expected in the next two, so their order matters.
TEST_F(LoadReceipt, ResourceValueRules) {
    resourceInstance* lic = mapResource("lic", "[hostb hostc]");
    resourceInstance* dstr = mapResource("dstr", "[hostb]");
    ASSERT_NE(lic, nullptr);
    ASSERT_NE(dstr, nullptr);
    struct Case {
        const char* name;
        // The last row makes hosta the updater, a host the resource is not mapped to. hostc's 4 is
        // not taken then, and the value stays 3000.
        std::function<void()> arrange;
        hostNode** reporter;
        std::vector<std::pair<std::string, std::string>> pairs;
        const char* lic;
        const char* dstr;
        const char* trace;  // logged under LC_TRACE, or null
    } cases[] = {
        {"both none: nothing changes", nullptr, &peerNode_, {{"lic", "-"}}, "-", "-", nullptr},
        {"an unknown name", nullptr, &peerNode_, {{"nosuch", "1"}, {"lic", "3"}}, "3", "-",
         "copyResValues: Resource name <nosuch> reported by host <hostb> is not in shared resource list"},
        {"a resource the host does not have", nullptr, &hostc_, {{"dstr", "x"}}, "3", "-",
         "copyResValues: Host <hostc> does not have the resource <dstr> defined"},
        {"the updater again with the same value", nullptr, &peerNode_, {{"lic", "3"}}, "3", "-", nullptr},
        {"the updater again with a longer value", nullptr, &peerNode_, {{"lic", "3000"}, {"dstr", "abc"}}, "3000",
         "abc", nullptr},
        {"an updater no longer among the hosts", [&] { lic->updHost = findHost("hosta"); }, &hostc_,
         {{"lic", "4"}}, "3000", "abc", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange)
            c.arrange();
        loadVector v{};
        std::vector<resPair> pairs;
        // Taken by reference, because the pairs point into the strings of the table. Pointers into
        // a copy would dangle once the loop moved on.
        for (auto& p : c.pairs)
            pairs.push_back({const_cast<char*>(p.first.c_str()), const_cast<char*>(p.second.c_str())});
        v.numResPairs = (int)pairs.size();
        // Set after the vector is filled, since push_back may move its storage.
        v.resPairs = pairs.data();
        LogCapture log(LC_TRACE);
        // An entry that cannot be used does not end the run over the pairs: in the row with the
        // unknown name the lic pair after it is still applied.
        copyResValues(*c.reporter, &v);
        EXPECT_STREQ(lic->value, c.lic);
        EXPECT_STREQ(dstr->value, c.dstr);
        if (c.trace != nullptr) {
            EXPECT_TRUE(log.contains(c.trace)) << log.text();
        }
    }
}

TEST_F(LoadReceipt, ResourcePairsOfAHostForTheEvaluator) {
    resourceInstance* lic = mapResource("lic", "[hostb hostc]");
    resourceInstance* dstr = mapResource("dstr", "[hostb]");
    ASSERT_NE(lic, nullptr);
    ASSERT_NE(dstr, nullptr);
    resPair* pairs = getResPairs(peerNode_);
    ASSERT_NE(pairs, nullptr);
    ASSERT_EQ(peerNode_->numInstances, 2);
    EXPECT_STREQ(pairs[0].name, "lic");
    // Compares the pointers and not the characters. The pair refers to the instance's own value
    // text, so a caller must not free it or expect a private copy.
    EXPECT_EQ(pairs[0].value, lic->value) << "the instance's own text";
    EXPECT_STREQ(pairs[1].name, "dstr");
    // hosta appears in neither mapping, so there is no array to return.
    EXPECT_EQ(getResPairs(localNode_), nullptr) << "a host without instances";
}

// ---- Probes, warnings, events ---------------------------------------------------------

TEST_F(LoadReceipt, AProbingSenderHearsFromTheMasterAtOnce) {
    Update u;
    LogCapture log(LC_COMM);
    // The control: an ordinary update must draw no datagram, so the one counted below is the
    // answer to the second update.
    fromB(u);
    EXPECT_TRUE(sentDgrams().empty());
    // The second update differs from the first in this word and its sequence number.
    u.flags = 8;
    fromB(u);
    // Asserted as fatal, because the lines below read the first element.
    ASSERT_EQ(sentDgrams().size(), 1u);
    EXPECT_EQ(sentDgrams()[0].to, kPeerAddr);
    EXPECT_EQ(sentDgrams()[0].port, daemontest::kDokPort);
    auto a = decodeAnnouncement(sentDgrams()[0].bytes);
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(a->complete);
    EXPECT_STREQ(a->reg.masterName, "hosta");
    // No master list here: hostb is a host outside it and gets its
    // slave-configuration block.
    EXPECT_EQ(a->reg.flags, ANN_SLAVE_CONF);
    EXPECT_TRUE(a->hasBlock);
    EXPECT_TRUE(log.contains("rcvLoadVector: Sending master announce to hostb")) << log.text();
}

TEST_F(LoadReceipt, AnotherConfigurationIsWarnedAboutFiveTimesAndApplied) {
    local_->checkSum = 0x1111;
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "NUV_DOK_IGNORE_CHECKSUM set" : "not set");
        // Starts the count of warnings afresh, so that each pass has its full five to give.
        dok::resetLoadReceipt();
        setParam(DP_NUV_DOK_IGNORE_CHECKSUM, ignore ? "y" : nullptr);
        LogCapture log(LC_COMM);
        // Seven updates are two more than the limit, so the silence after the fifth warning is
        // covered. The updates themselves are applied beyond it.
        for (int i = 0; i < 7; i++) {
            Update u;
            u.checkSum = 0x2222;
            fromB(u);
            EXPECT_EQ((unsigned int)peerNode_->lastSeqNo, seq_) << "applied all the same";
        }
        int warnings = 0;
        // The whole text is compared, so other lines traced under LC_COMM are not counted.
        for (const LogCapture::Line& l : log.lines())
            warnings += l.text == "rcvLoadVector: Sender <198.18.0.2> may have different configuration." ? 1 : 0;
        // With the parameter set there is no warning at all, not even a first one.
        EXPECT_EQ(warnings, ignore ? 0 : 5);
    }
}

TEST_F(LoadReceipt, OtherIndexCountsAreAdaptedOnlyWhenChecksumsAreIgnored) {
    struct Case {
        const char* name;
        bool ignore;
        int senderIdx, senderUsr;
        bool taken;
        // The four numbers at the end are the master's index count, the sender's index count, the
        // master's site count and the sender's site count.
        const char* line;
        // In the last row the sender has 15 indices, 4 of them site indices, which therefore begin
        // at 11 as on the master. Values 11 and 12 are kept, while 13 and 14 have no place on a
        // master with 13 indices.
        std::vector<float> siteValues;  // the node's values 11 and 12 when taken
    } cases[] = {
        {"fewer, refused", false, 11, 0, false,
         "xdr_loadvector: Sender <198.18.0.2> has a different number of load index vectors. It will be rejected "
         "from the cluster by the master host. 13, 11, 2, 0",
         {}},
        // The sender reports no site index: the node keeps the values it had.
        {"fewer, adapted", true, 11, 0, true,
         "xdr_loadvector: Sender <198.18.0.2> has a different number of load index vectors. Reconfig required? "
         "13, 11, 2, 0",
         {-1.0f, -1.0f}},
        {"more, adapted", true, 15, 4, true,
         "xdr_loadvector: Sender <198.18.0.2> has a different number of load index vectors. Reconfig required? "
         "13, 15, 2, 4",
         {11.0f, 12.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setParam(DP_NUV_DOK_IGNORE_CHECKSUM, c.ignore ? "y" : nullptr);
        peerNode_->lastSeqNo = 0;
        // -1 shows which entries the receipt wrote. In the adapted row without site indices it
        // must still be there.
        std::fill(peerNode_->rawLoad, peerNode_->rawLoad + daemontest::kExchangeIndices, -1.0f);
        Update u(c.senderIdx, c.senderUsr);
        for (int i = 0; i < c.senderIdx; i++)
            u.li[i] = (float)i;
        u.seqNo = 9;
        LogCapture log;
        deliver(*fromB_, u);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(peerNode_->lastSeqNo, c.taken ? 9 : 0);
        if (c.taken) {
            EXPECT_EQ(peerNode_->rawLoad[11], c.siteValues[0]);
            EXPECT_EQ(peerNode_->rawLoad[12], c.siteValues[1]);
        }
    }
}

TEST_F(LoadReceipt, ARemoteExecutionServerGoneDownIsPostedOnce) {
    dok::test::TempDir dir(0755, "dok-event");
    std::string sbin = dir / "sbin";
    std::filesystem::create_directories(sbin);
    // The recording program stands in for genevent: it is linked under that name into the server
    // directory that the parameter below names, and writes its calls to the file in RECORD_FILE.
    std::filesystem::create_symlink(dok::test::recordRunPath(), sbin + "/genevent");
    std::string runs = dir / "runs";
    dok::test::EnvGuard env;
    env.set("RECORD_FILE", runs);
    dok::test::setParam(GP_QAL_SERVERDIR, sbin.c_str());
    dok::test::setParam(GP_QAL_EVENT_RECEIVER, "receiver-1");

    // The event depends on the change from up to down, so the node has to start without
    // HOST_STAT_NO_HUX.
    peerNode_->status[0] = 0;
    Update u;
    u.status[0] = HOST_STAT_NO_HUX;
    fromB(u);
    fromB(u);  // still down: no second event
    // The server coming back must not post an event either, so three updates leave one record.
    u.status[0] = 0;
    fromB(u);
    std::vector<dok::test::RecordedRun> posted = dok::test::awaitRuns(runs, 1);
    // Waits until no child is left. An unwanted second event program would then have written its
    // record before the recount at the end.
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    // Cleared before the assertion, which may leave the test early.
    dok::test::setParam(GP_QAL_SERVERDIR, nullptr);
    dok::test::setParam(GP_QAL_EVENT_RECEIVER, nullptr);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].at("argv"), "genevent|receiver-1|local|2|hostb");
    EXPECT_EQ(dok::test::recordedRuns(runs).size(), 1u) << "every event program has ended";
}

// ---- The counters of sends and receipts ------------------------------------------------

TEST_F(LoadReceipt, CountersAreLoggedOnceALimitIsPassed) {
    struct Case {
        const char* send;
        const char* recv;
        int sends, receipts;
        std::vector<std::string> lines;
    } cases[] = {
        {"100", "100", 0, 100, {}},
        {"100", "100", 0, 101, {"logcnt: sendcnt=0 recvcnt=101 sloglimit=100 rloglimit=100"}},
        {"100", "100", 101, 0, {"logcnt: sendcnt=101 recvcnt=0 sloglimit=100 rloglimit=100"}},
        {"100", "100", 3, 202,
         {"logcnt: sendcnt=3 recvcnt=101 sloglimit=100 rloglimit=100",
          "logcnt: sendcnt=0 recvcnt=101 sloglimit=100 rloglimit=100"}},
        {"5", nullptr, 0, 1, {"logcnt: sendcnt=0 recvcnt=1 sloglimit=5 rloglimit=0"}},
        {nullptr, nullptr, 1000, 1000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.send ? c.send : "-") + "/" + (c.recv ? c.recv : "-") + " " +
                     std::to_string(c.sends) + "/" + std::to_string(c.receipts));
        dok::test::EnvGuard env;
        // A missing value is unset explicitly, as a variable inherited from the caller's
        // environment would change the limits.
        for (auto [name, value] : {std::pair{"SDOK_LOG", c.send}, std::pair{"RDOK_LOG", c.recv}}) {
            if (value != nullptr)
                env.set(name, value);
            else
                env.unset(name);
        }
        // Done after the environment is set, so that the counting below starts from zero with this
        // row's limits.
        dok::resetLoadReceipt();
        LogCapture log;
        // logcnt(1) counts a send and logcnt(0) a receipt. All sends come first, so the 3 sends
        // are already counted when the first receipt line is written.
        for (int i = 0; i < c.sends; i++)
            logcnt(1);
        for (int i = 0; i < c.receipts; i++)
            logcnt(0);
        std::vector<std::string> lines;
        for (const LogCapture::Line& l : log.lines()) {
            EXPECT_EQ(l.level, LOG_INFO);
            lines.push_back(l.text);
        }
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(LoadReceipt, ReceiptsAreCountedWithTheirLimit) {
    dok::test::EnvGuard env;
    env.unset("SDOK_LOG");
    env.set("RDOK_LOG", "2");
    dok::resetLoadReceipt();
    LogCapture log;
    Update u;
    // The limit is 2, so the line comes with the third update. This shows that the receipt itself
    // calls logcnt, once for each update here.
    for (int i = 0; i < 3; i++)
        fromB(u);
    EXPECT_TRUE(log.contains("logcnt: sendcnt=0 recvcnt=3 sloglimit=0 rloglimit=2")) << log.text();
}

// ---- From a host's exchange to the master's node ---------------------------------------

TEST_F(LoadReceipt, AHostsExchangeReachesTheMastersNode) {
    // hostb's daemon socket, on its own address and the daemon port.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // This sender holds the same address and port as the new socket, so it is closed before the
    // bind.
    fromB_.reset();
    struct sockaddr_storage b = daemontest::ipv4Address(kPeerAddr, daemontest::kDokPort);
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&b), sizeof(struct sockaddr_in)), 0) << strerror(errno);
    int bSock = chanAddServSocket_(fd, SOCK_DGRAM, 0);
    ASSERT_GE(bSock, 0);
    // Kept to check at the end that the hooks have put the master's socket back.
    const int masterSock = dokSock;

    peerNode_->status[0] = HOST_STAT_UNAVAIL;
    LogCapture log(LC_COMM);
    // hostb's exchange, its master hosta; then the master serves what came.
    auto exchangeOfB = [&](float ls) {
        {
            // The three hooks make sendLoad act as hostb: its socket, not the master, and hostb's
            // node as its own. They end with the inner block, before serveNext() has to run as the
            // master again.
            dok::test::ScopedHook<int> sock{dokSock, bSock};
            dok::test::ScopedHook<int> master{masterMe, 0};
            dok::test::ScopedHook<hostNode*> me{myHostPtr, peerNode_};
            masterIs(localNode_);
            std::fill(peerNode_->load, peerNode_->load + daemontest::kExchangeIndices, 2.0f);
            peerNode_->load[dok::LS] = ls;
            peerNode_->status[0] = 0x4;
            // hostb's batch daemon and topology adapter reported just now.
            lastBraxActiveTime = lastZarlActiveTime = kx_time();
            sendLoad();
        }
        // masterIs() is not covered by a hook, so the master it recorded is removed by hand.
        local_->masterKnown = 0;
        local_->masterPtr = nullptr;
        // peerNode_ is both hostb's own node and the master's record of it. The status is
        // overwritten after sending, so that the 0x4 found below must have come with the update.
        peerNode_->status[0] = HOST_STAT_UNAVAIL;
        peerNode_->inactivityCount = 6;
        ASSERT_EQ(serveNext(), 1);
        EXPECT_EQ(peerNode_->inactivityCount, 0);
        EXPECT_EQ(peerNode_->status[0], 0x4) << "no longer unavailable";
        // Checks rawLoad and not load, because load was filled above to be sent. rawLoad is not
        // written in this function, so its values come from the receipt.
        EXPECT_EQ(peerNode_->rawLoad[dok::LS], ls);
        EXPECT_EQ(peerNode_->rawLoad[dok::MEM], 2.0f);
    };
    exchangeOfB(1.0f);
    // The second round sends another value for LS, so a value left from the first round would not
    // pass.
    exchangeOfB(3.0f);
    EXPECT_EQ(dokSock, masterSock);
    chanClose_(bSock);
    int received = 0;
    for (const LogCapture::Line& l : log.lines())
        received += l.text == "rcvLoadVector: Received load update from host <hostb>" ? 1 : 0;
    EXPECT_EQ(received, 2);
}

}  // namespace
