// Tests of receiving announcements and electing the master: the contest of
// three master candidates A, B and C as one table (with a master that
// answers the probe or not, and a silence count), the sequence check, the flags the master's
// announcements carry, the who-is-master question, the refusals, and a host
// outside the master list (hostd) that learns its cluster and waits for its
// configuration. Announcements are built with the message codecs.
#include <climits>
#include <functional>
#include <optional>

#include "base/daemon_util.h"
#include "comm/names/host_cache.h"
#include "conf/ports.h"
#include "comm/names/name_service.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/load/load_cycle.h"
#include "daemon/load/load_exchange.h"
#include "daemon/master/announce.h"
#include "daemon/master/announce_confirm.h"
#include "daemon/master/election.h"
#include "daemon/master/probe.h"
#include "daemon/model/cluster_params.h"
#include "daemon/runtime/round_sends.h"
#include "daemon/tests/announce_bytes.h"
#include "daemon/tests/full_socket.h"
#include "daemon/tests/handler_call.h"
#include "daemon/tests/host_fixture.h"
#include "daemon/tests/master_net_fixture.h"
#include "daemon/tests/sent_dgrams.h"
#include "daemon/tests/sibling_fixture.h"
#include "base/params.h"
#include "daemon/core/kservice.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/params.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/wait.h"
#include "base/toolkit.h"
#include "comm/net/sockaddr.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;

constexpr int kPort = 36200;
// The TCP port the master's probe goes to.
constexpr int kMasterTcpPort = 36201;

class Election : public HostModel {
protected:
    void SetUp() override {
        HostModel::SetUp();
        if (HasFatalFailure())
            return;
        setMasterList({"hosta", "hostb", "hostc"});
        hosts_[0] = server("hosta", "198.18.0.1");
        hosts_[1] = server("hostb", "198.18.0.2");
        hosts_[2] = server("hostc", "198.18.0.3");
        hosts_[3] = server("hostd", "198.18.0.4");
        for (hostNode* h : hosts_)
            ASSERT_NE(h, nullptr);
        ASSERT_EQ(adjHostListOrder(), 0);
        ASSERT_EQ(hosts_[2]->hostNo, 2);
        ASSERT_EQ(hosts_[3]->hostNo, 3);
        dok_port = htons(kPort);
        dokConfReady = 1;
        hostInactivityLimit = 5;
        prefix = "qal";
        resetGlobals();
    }
    void TearDown() override {
        resetGlobals();
        dokPortCache = 0;
        myHostPtr = nullptr;
        dok_port = 0;
        dokConfReady = 0;
        prefix = "nuv";
        HostModel::TearDown();
    }
    static void resetGlobals() {
        masterMe = 0;
        daemonId = 0;
        mustSendLoad = 0;
        libHostLookupTimeout = -1;
        fendrelMode = 0;
        dok::resetAnnounce();
        sentDgrams().clear();
        dok::resetElection();
        dok::resetAnnouncementConfirmations();
    }

    // This host is hosts_[me]; master (-1 for none) is known, with the given
    // silence count.
    void be(int me, int master, int silence = 0) {
        myHostPtr = hosts_[me];
        isMasterCandidate = me < 3 ? 1 : 0;
        masterMe = master == me ? 1 : 0;
        local_->masterKnown = master >= 0 ? 1 : 0;
        local_->masterPtr = master >= 0 ? hosts_[master] : nullptr;
        local_->prevMasterPtr = nullptr;
        local_->masterInactivityCount = silence;
    }

    // hosts_[from]'s answer over a connection to the announcement question
    // (naming spec.master, or that host): what the election takes, once
    // confirmed.
    void hear(int from, AnnSpec spec) {
        if (spec.master.empty())
            spec.master = hosts_[from]->name;
        deliverConfirmed(spec, hosts_[from]->name);
    }
    // The same announcement as a datagram from hosts_[from]'s address on the
    // daemon port.
    void heardDatagram(int from, AnnSpec spec) {
        if (spec.master.empty())
            spec.master = hosts_[from]->name;
        deliverAnnouncement(announcementBytes(spec), ipv4Address(addrOf(from), kPort));
    }
    static std::string addrOf(int i) { return "198.18.0." + std::to_string(i + 1); }
    // The probe of the master, seen in the log, then the announcements to
    // one host, recorded as they were sent (no event here announces before
    // it probes): "announceMasterToHost <host> <flags>". Each names the
    // master this host knows and goes to the daemon port.
    std::vector<std::string> calls(const LogCapture& log) const {
        std::vector<std::string> all;
        if (log.contains("probeMasterTcp:"))
            all.push_back("probeMasterTcp");
        for (const SentDgram& d : sentDgrams()) {
            const std::string to = hostAt(d.to, {hosts_[0], hosts_[1], hosts_[2], hosts_[3]});
            SCOPED_TRACE("announcement to " + to);
            EXPECT_EQ(d.port, kPort);
            auto a = decodeAnnouncement(d.bytes);
            EXPECT_TRUE(a.has_value() && a->complete);
            if (!a.has_value())
                continue;
            EXPECT_STREQ(a->reg.masterName, local_->masterPtr != nullptr ? local_->masterPtr->name : "");
            all.push_back("announceMasterToHost " + to + " " + std::to_string(a->reg.flags));
        }
        return all;
    }
    std::string relayTo(int i) const { return "announceMasterToHost " + std::string(hosts_[i]->name) + " 0"; }

    // A network of the test's own with the hosts' addresses on its loopback,
    // so that the probe of the master reaches a listener of the test or is
    // refused at once. False when the system gives no namespace.
    bool reachable() {
        if (!dok::test::isolateNetwork())
            return false;
        for (int i = 0; i < 4; i++)
            EXPECT_TRUE(dok::test::addLoopbackAddress(addrOf(i))) << strerror(errno);
        EXPECT_EQ(chanInit_(), 0);
        return true;
    }

    // The waits of a host outside the master list before its TCP fetch,
    // recorded instead of slept.
    static std::vector<int>& sleeps() {
        static std::vector<int> kept;
        return kept;
    }
    static int recordSleep(int ms) {
        sleeps().push_back(ms);
        return 0;
    }

    hostNode* hosts_[4] = {};
    dok::test::ScopedHook<int (*)(int)> sleep_{dokSlaveConfSleepHook, &Election::recordSleep};
    dok::test::ScopedHook<int (*)(const char*, int, struct sockaddr_storage*)> send_{dokDgramSendHook, recordDgram};
};

// ---- The contest ---------------------------------------------------------------

TEST_F(Election, TheMasterListRankDecidesAndAnOutrankedMasterGivesIn) {
    if (!reachable())
        GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);
    const int L = 5;
    struct Case {
        const char* what;
        int me, master, silence, sender;
        int probe;         // 0 or more: the master listens for the probe
        int after;         // master afterwards
        bool probed;
        bool relayed;      // the sender hears of the known master
        const char* line;  // logged, or ""
    } cases[] = {
        {"C is master; B hears A and accepts it without a probe", 1, 2, 0, 0, 0, 0, false, false, ""},
        {"B is master; C hears A and accepts it", 2, 1, 0, 0, 0, 0, false, false, ""},
        {"A is master and answers; C hears B: refused and told of A", 2, 0, 0, 1, 0, 0, true, true,
         "masterRegister: Host <hostb> is trying to take over from <hosta>, not accepted"},
        {"the same with C's count at the limit: still challenged", 2, 0, L, 1, 3, 0, true, true,
         "masterRegister: Host <hostb> is trying to take over from <hosta>, not accepted"},
        {"the same with C's count above the limit: B accepted without a probe", 2, 0, L + 1, 1, 0, 1, false, false,
         ""},
        {"the same with A not answering the probe: B accepted", 2, 0, 0, 1, -2, 1, true, false, ""},
        {"master B hears C: refused and told", 1, 1, 0, 2, 0, 1, false, true,
         "masterRegister: Host <hostc> is trying to take over master DOK from hostb, not accepted"},
        {"B, slave of A, hears C below the limit: refused and told", 1, 0, L - 1, 2, 0, 0, false, true,
         "masterRegister: Host <hostc> is trying to take over master DOK from hosta, not accepted"},
        {"B, slave of A, hears C at the limit: refused, not told", 1, 0, L, 2, 0, 0, false, false,
         "masterRegister: Host <hostc> is trying to take over master DOK, not accepted"},
        {"B without a master hears C: refused, not told", 1, -1, 0, 2, 0, -1, false, false,
         "masterRegister: Host <hostc> is trying to take over master DOK, not accepted"},
        {"master C hears A: gives in", 2, 2, 0, 0, 0, 0, false, false, "masterRegister: Give in master to <hosta>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetGlobals();
        be(c.me, c.master, c.silence);
        if (c.master >= 0)
            hosts_[c.master]->statInfo.portno = htons(kMasterTcpPort);
        std::optional<TcpListener> master;
        if (c.master >= 0 && c.probe >= 0) {
            master.emplace(addrOf(c.master), kMasterTcpPort);
            ASSERT_TRUE(master->ok()) << strerror(errno);
        }
        const bool wasMaster = masterMe == 1;
        LogCapture log(LC_MULTI);
        hear(c.sender, {});
        std::vector<std::string> want;
        if (c.probed)
            want.push_back("probeMasterTcp");
        if (c.relayed)
            want.push_back(relayTo(c.sender));
        EXPECT_EQ(calls(log), want);
        if (c.probed && master.has_value()) {
            // The probe came and went: its connection waits in the backlog.
            int knock = master->acceptOne();
            EXPECT_GE(knock, 0) << "the master heard no probe";
            if (knock >= 0)
                close(knock);
        }
        EXPECT_EQ(local_->masterPtr, c.after >= 0 ? hosts_[c.after] : nullptr);
        if (*c.line != '\0') {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
        const bool accepted = c.after == c.sender;
        if (accepted) {
            EXPECT_EQ(local_->masterKnown, 1);
            EXPECT_EQ(local_->masterInactivityCount, 0);
            EXPECT_EQ(local_->prevMasterPtr, c.master >= 0 ? hosts_[c.master] : nullptr);
            EXPECT_EQ(masterMe, 0);
            EXPECT_EQ(daemonId, 3);
            EXPECT_EQ(mustSendLoad, 1);
            EXPECT_EQ(hosts_[c.sender]->peerVersion, NUV_XDR_VERSION);
        } else {
            EXPECT_EQ(local_->masterInactivityCount, c.silence) << "a refusal leaves the count";
            EXPECT_EQ(mustSendLoad, 0);
        }
        const bool gaveIn = wasMaster && accepted;
        EXPECT_EQ(log.contains("shutdownFendrel: Entering"), gaveIn) << "every remote-cluster channel closed";
        EXPECT_EQ(log.contains("Give in master"), gaveIn);
    }
}

TEST_F(Election, GivingInDropsTheFloatingClients) {
    setFloatClientMax(2);
    nstest::dns().add("fc1", {"198.18.4.1"});
    dok::UniqueAddrinfo entry(ns_getAddrinfoByName_("fc1"));
    ASSERT_NE(entry, nullptr);
    hostNode* client = checkNewFloatClient(entry.get());
    ASSERT_NE(client, nullptr);
    updateFloatClientExpire(client);
    ASSERT_EQ(floatClientPool.assigned, 1);
    be(2, 2);
    hear(0, {});
    ASSERT_EQ(local_->masterPtr, hosts_[0]);
    EXPECT_EQ(local_->clients, nullptr);
    EXPECT_EQ(floatClientPool.assigned, 0);
}

TEST_F(Election, TheAcceptedMasterIsReachedOnTheTcpPortItAnnounced) {
    be(1, 2);
    AnnSpec spec;
    spec.port = 36999;
    hear(0, spec);
    ASSERT_EQ(local_->masterPtr, hosts_[0]);
    EXPECT_EQ(ntohs(hosts_[0]->statInfo.portno), 36999);
}

// A host outside the master list that takes its first master since its start
// (brought in by the master's announcement, or its own question who the
// master is) sends its load at its next sample: the master holds it
// unavailable until then. Its start-up ran the cycle's first exchange with
// no master to send to. A host that changes masters keeps its exchange
// interval.
TEST_F(Election, AHostsFirstMasterHearsItsLoadAtTheNextSample) {
    struct Case {
        const char* what;
        int before;                // the master known at the start-up's tick, -1 for none
        std::vector<int> sentAt;   // the ticks after the announcement that send load to hosta
    } cases[] = {
        {"the first master since the start", -1, {1}},
        {"a new master after another", 1, {3}},
    };
    dok::test::ScopedHook<float> exchange{exchIntvl, 15.0f};
    dok::test::ScopedHook<float> sample{sampleIntvl, 5.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetGlobals();
        dok::resetLoadCycle();
        be(3, c.before);
        readLoad(0);  // the start-up's tick, the cycle's first exchange
        AnnSpec spec;
        spec.flags = ANN_SLAVE_CONF;
        spec.block = masterAnnSDOKConf{0, 3};
        hear(0, spec);
        ASSERT_EQ(local_->masterPtr, hosts_[0]);
        std::vector<int> sentAt;
        // An exchange interval is three samples.
        for (int t = 1; t <= 3; t++) {
            sentDgrams().clear();
            readLoad(0);
            for (const SentDgram& d : sentDgrams()) {
                if (d.to == "198.18.0.1" && headerOf(d.bytes).opCode == DOK_LOAD_UPD)
                    sentAt.push_back(t);
            }
        }
        EXPECT_EQ(sentAt, c.sentAt);
    }
}

// ---- The known master's announcements --------------------------------------------

TEST_F(Election, ASequenceNumberJumpOfMoreThanTwoIsReported) {
    struct Case {
        int last;
        unsigned next;
        bool reported;
    } cases[] = {{7, 10, true}, {7, 9, false}, {0, 100, false}, {10, 7, false}, {7, 7, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.last) + " -> " + std::to_string(c.next));
        be(1, 0, 3);
        hosts_[0]->lastSeqNo = c.last;
        LogCapture log;
        AnnSpec spec;
        spec.seqNo = c.next;
        hear(0, spec);
        std::string line = "masterRegister: master hosta lastSeqNo=" + std::to_string(c.last) +
                           " seqNo=" + std::to_string(c.next) + ". Packets dropped?";
        EXPECT_EQ(log.contains(line), c.reported) << log.text();
        if (c.reported) {
            EXPECT_EQ(log.levelOf(line), LOG_WARNING);
        }
        EXPECT_EQ(hosts_[0]->lastSeqNo, (int)c.next);
        EXPECT_EQ(local_->masterInactivityCount, 0);
        EXPECT_TRUE(calls(log).empty());
    }
}

TEST_F(Election, TheMastersLockIsMirroredUnlessItAsksForTheStaticInformation) {
    struct Case {
        int flags;
        bool lockedBefore;
        bool lockedAfter;
        bool mustSend;
    } cases[] = {
        {0, true, false, false},
        {ANN_LOCKED_MASTER, false, true, false},
        {ANN_LOCKED_MASTER | ANN_PROBE, false, true, true},
        {SEND_CONF, true, true, false},
        {SEND_CONF, false, false, false},
        {SEND_CONF | ANN_LOCKED_MASTER, false, false, false},
        {ANN_PROBE, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        be(1, 0);
        mustSendLoad = 0;
        int& status = hosts_[1]->status[0];
        status = c.lockedBefore ? status | HOST_STAT_LOCKED_MASTER : status & ~HOST_STAT_LOCKED_MASTER;
        LogCapture log(LC_TRACE);
        AnnSpec spec;
        spec.flags = c.flags;
        hear(0, spec);
        EXPECT_EQ((status & HOST_STAT_LOCKED_MASTER) != 0, c.lockedAfter);
        EXPECT_EQ(mustSendLoad, c.mustSend ? 1 : 0);
        EXPECT_EQ(log.contains("Master dok is probing me. Send my load in next interval"), c.mustSend);
    }
}

TEST_F(Election, TheMastersReportMaskIsKeptAndDroppedWithTheFlag) {
    be(1, 0);
    AnnSpec spec;
    spec.flags = ANN_EDOK_MASK;
    spec.mask = {0x5, 0, (int)0x80000000u};
    hear(0, spec);
    hostNode* self = hosts_[1];
    EXPECT_EQ(self->callEdok, 1);
    ASSERT_EQ(self->callEdokWords, 3);
    EXPECT_EQ(self->callEdokBits[0], 0x5);
    EXPECT_EQ((unsigned)self->callEdokBits[2], 0x80000000u);
    hear(0, AnnSpec{});
    EXPECT_EQ(self->callEdok, 0);
    EXPECT_EQ(self->callEdokWords, 0);
}

// ---- Datagrams are hints ------------------------------------------------------------

// A datagram's source address proves nothing: what would change anything
// is taken only from the sender's answer over a connection, to the address
// and TCP port this host's tables hold; a routine heartbeat of the known
// master is taken from the datagram.
TEST_F(Election, ADatagramThatWouldChangeAnythingWaitsForItsSendersAnswerOverAConnection) {
    if (!reachable())
        GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);
    const auto locked = [this] { return (hosts_[1]->status[0] & HOST_STAT_LOCKED_MASTER) != 0; };
    struct Case {
        const char* what;
        int me, master, sender;
        std::function<void(AnnSpec&)> says;  // what the announcement says beyond the defaults
        std::function<bool()> changed;       // what the datagram must not do, and the answer does
    } cases[] = {
        {"another TCP port", 1, 0, 0, [](AnnSpec& a) { a.port = 36999; },
         [this] { return ntohs(hosts_[0]->statInfo.portno) == 36999; }},
        {"the lock", 1, 0, 0, [](AnnSpec& a) { a.flags = ANN_LOCKED_MASTER; }, locked},
        {"a report mask", 1, 0, 0, [](AnnSpec& a) {
             a.flags = ANN_EDOK_MASK;
             a.mask = {0x4, 0};
         },
         [this] { return hosts_[1]->callEdok == 1; }},
        {"a configuration stamp", 1, 0, 0, [](AnnSpec& a) { a.stamp = "1700000099.5"; },
         [] { return !needUpdateConf("1700000099.5"); }},
        {"a better-ranked candidate", 2, 1, 0, [](AnnSpec&) {}, [this] { return local_->masterPtr == hosts_[0]; }},
        {"a better-ranked candidate the master gives in to", 1, 1, 0, [](AnnSpec&) {},
         [this] { return local_->masterPtr == hosts_[0] && masterMe == 0; }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetGlobals();
        be(c.me, c.master);
        hosts_[c.master]->statInfo.portno = htons(kMasterTcpPort);
        hosts_[1]->status[0] &= ~HOST_STAT_LOCKED_MASTER;
        hear(c.master, AnnSpec{});  // the stamp and state this host holds
        ScriptedMaster sender(addrOf(c.sender));
        ASSERT_TRUE(sender.ok()) << strerror(errno);
        dok::test::ParamRows port;
        for (int row : {GP_QAL_DOK_PORT, GP_NUV_DOK_PORT})
            port.set(row, std::to_string(sender.port()).c_str());
        dokPortCache = 0;
        AnnSpec spec;
        c.says(spec);
        AnnSpec answer = spec;
        answer.master = hosts_[c.sender]->name;
        answer.opCode = DOKE_OK;
        sender.serve(announcementBytes(answer));
        LogCapture log;
        heardDatagram(c.sender, spec);
        EXPECT_FALSE(c.changed()) << "taken from the datagram";
        // The question: who is the master, from a privileged port.
        std::string asked = sender.request();
        ASSERT_GE(asked.size(), 16u);
        EXPECT_EQ((unsigned char)asked[0] << 8 | (unsigned char)asked[1], DOK_MASTER_ANN);
        EXPECT_TRUE(dok::test::waitFor([&] {
            dok::serveAnnouncementConfirmations();
            return c.changed();
        })) << log.text();
        EXPECT_EQ(dok::announcementConfirmationsPending(), 0);
    }
}

TEST_F(Election, AnUnansweredDatagramChangesNothingAndAHeartbeatIsTakenAsItComes) {
    if (!reachable())
        GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);
    be(2, 1);
    hosts_[1]->statInfo.portno = htons(kMasterTcpPort);
    hear(1, AnnSpec{});
    // hosta's daemon is down: nothing listens at its address.
    dok::test::ParamRows port;
    for (int row : {GP_QAL_DOK_PORT, GP_NUV_DOK_PORT})
        port.set(row, "36203");
    dokPortCache = 0;
    LogCapture log;
    heardDatagram(0, AnnSpec{});
    ASSERT_TRUE(dok::test::waitFor([] {
        dok::serveAnnouncementConfirmations();
        return dok::announcementConfirmationsPending() == 0;
    }));
    EXPECT_EQ(local_->masterPtr, hosts_[1]);
    EXPECT_TRUE(log.contains("confirmAnnouncement: the announcement of hosta was not confirmed by 198.18.0.1:36203"))
        << log.text();
    // The known master's heartbeat that changes nothing is taken as it comes.
    AnnSpec beat;
    beat.seqNo = 2;
    beat.flags = ANN_PROBE;
    heardDatagram(1, beat);
    EXPECT_EQ(hosts_[1]->lastSeqNo, 2);
    EXPECT_EQ(mustSendLoad, 1);
    EXPECT_EQ(dok::announcementConfirmationsPending(), 0);
}

// The question over a connection: only the master answers it, for the host
// the connection comes from, from a privileged port, with what its cycle
// would announce to that host.
TEST_F(Election, OnlyTheMasterAnswersTheQuestionOverAConnection) {
    hosts_[3]->infoValid = 1;
    hosts_[3]->status[0] |= HOST_STAT_LOCKED_MASTER;
    struct Case {
        const char* what;
        int me, master;
        int flags;            // of the question
        std::string address;  // the connection's peer
        int port;
        int code;  // the reply's
    } cases[] = {
        {"the master, asked by hostd's daemon", 0, 0, ANN_WHO_IS_MASTER, addrOf(3), 700, DOKE_OK},
        {"a candidate that is not the master", 1, 0, ANN_WHO_IS_MASTER, addrOf(3), 700, DOKE_MASTER_UNKNOWN},
        {"from an ordinary port", 0, 0, ANN_WHO_IS_MASTER, addrOf(3), 40000, DOKE_DENIED},
        {"from outside the cluster", 0, 0, ANN_WHO_IS_MASTER, "198.18.9.9", 700, DOKE_NON_CLUSTER_HOST},
        {"an announcement, not a question", 0, 0, 0, addrOf(3), 700, DOKE_BAD_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetGlobals();
        be(c.me, c.master);
        AnnSpec q;
        q.master = "hostd";
        q.flags = c.flags;
        const std::string question = announcementBytes(q);
        auto r = callOnChannel(
            [](XDR* x, struct sockaddr_storage* f, NUVHeader* h, int ch) { masterRegister(x, f, h, ch); },
            requestHeader(DOK_MASTER_ANN, 41), question.substr(16), ipv4Address(c.address, c.port));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, c.code);
        EXPECT_EQ(r->hdr.refCode, 41);
        EXPECT_TRUE(sentDgrams().empty());
        if (c.code != DOKE_OK)
            continue;
        RawHeader h;
        h.opCode = r->hdr.opCode;
        auto a = decodeAnnouncement(rawRequest(h, r->body));
        ASSERT_TRUE(a.has_value() && a->complete);
        EXPECT_STREQ(a->reg.masterName, "hosta");
        EXPECT_EQ(a->reg.flags, ANN_SLAVE_CONF | ANN_LOCKED_MASTER);
        EXPECT_TRUE(a->hasBlock);
        EXPECT_EQ(a->block.hostIndex, 3);
    }
}

// ---- Who is master ------------------------------------------------------------------

// The question is answered only from the asker's own address: anyone can
// send it from another host's daemon port, naming a host that is down.
TEST_F(Election, OnlyACandidateThatKnowsTheMasterAnswersWhoIsMaster) {
    struct Case {
        int me, master;
        const char* asker;
        int from;  // the host whose address the question came from
        std::vector<std::string> calls;
        const char* line;
    } cases[] = {
        {1, 0, "hostd", 3, {"announceMasterToHost hostd " + std::to_string(ANN_SLAVE_CONF)}, ""},
        {0, 0, "hostc", 2, {"announceMasterToHost hostc 0"}, ""},
        {0, 0, "hostc", 3, {},
         "masterRegister: The question who the master is naming host hostc came from 198.18.0.4:36200, not one of "
         "its addresses; not answered"},
        {1, -1, "hostd", 3, {}, ""},
        {3, 0, "hostc", 2, {}, ""},
        {1, 0, "nohost", 3,
         {},
         "masterRegister: Got master announcement from unused host nohost; Run dok -C on this host to find more "
         "information"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.me) + " asked by " + c.asker + " from " + addrOf(c.from));
        resetGlobals();
        be(c.me, c.master);
        LogCapture log;
        AnnSpec spec;
        spec.flags = ANN_WHO_IS_MASTER;
        spec.cluster = "";
        spec.master = c.asker;
        heardDatagram(c.from, spec);
        EXPECT_EQ(calls(log), c.calls);
        EXPECT_EQ(local_->masterPtr, c.master >= 0 ? hosts_[c.master] : nullptr) << "a question changes nothing";
        if (*c.line != '\0') {
            EXPECT_EQ(log.levelOf(c.line), LOG_ERR) << log.text();
        }
    }
}

// ---- Refusals -------------------------------------------------------------------------

TEST_F(Election, WhatIsRefusedChangesNothing) {
    struct Case {
        const char* what;
        const char* cluster;
        const char* master;
        int port;
        size_t cut;        // bytes kept, 0 for all
        const char* line;  // logged, or ""
    } cases[] = {
        {"from an ordinary port", "local", "hosta", 40000, 0, ""},
        {"a body that does not decode", "local", "hosta", kPort, 30, "masterRegister: xdr_masterReg() failed."},
        {"another cluster", "other", "hosta", kPort, 0, ""},
        {"an announcement naming this host", "local", "hostb", kPort, 0, ""},
        // The name in the body is only a claim: hosta names the master hostc.
        {"a master named by another host", "local", "hostc", kPort, 0,
         "masterRegister: Master announcement naming host hostc came from 198.18.0.1"},
        {"a sender outside the cluster", "local", "hostx", kPort, 0,
         "masterRegister: Got master announcement from unused host hostx; Run dok -C on this host to find more "
         "information"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetGlobals();
        be(1, 2);
        LogCapture log;
        AnnSpec spec;
        spec.cluster = c.cluster;
        spec.master = c.master;
        std::string bytes = announcementBytes(spec);
        if (c.cut > 0)
            bytes.resize(c.cut);
        deliverAnnouncement(bytes, ipv4Address(addrOf(0), c.port));
        EXPECT_EQ(local_->masterPtr, hosts_[2]);
        EXPECT_EQ(mustSendLoad, 0);
        EXPECT_TRUE(calls(log).empty());
        if (*c.line != '\0') {
            EXPECT_EQ(log.levelOf(c.line), LOG_ERR) << log.text();
        } else {
            EXPECT_EQ(log.text(), "") << "dropped silently";
        }
    }
}

TEST_F(Election, ADifferentChecksumIsReportedTwiceInTheDaemonsLife) {
    local_->checkSum = 7;
    be(1, 0);
    LogCapture log;
    AnnSpec spec;
    spec.checkSum = 9;
    hear(0, spec);
    hear(2, spec);  // refused, but its checksum was looked at
    hear(0, spec);
    EXPECT_EQ(log.levelOf("masterRegister: Sender (hosta) may have different config."), LOG_WARNING);
    EXPECT_TRUE(log.contains("masterRegister: Sender (hostc) may have different config."));
    std::string text = log.text();
    EXPECT_EQ(text.find("Sender (hosta)"), text.rfind("Sender (hosta)")) << "a third one is not logged\n" << text;

    // Either key set, nothing is reported.
    for (int row : {DP_NUV_DOK_IGNORE_CHECKSUM, DP_QAL_DOK_IGNORE_CHECKSUM}) {
        dok::resetElection();
        dok::test::ParamRow ignore(dokParams, row, "y");
        LogCapture quiet;
        hear(0, spec);
        EXPECT_FALSE(quiet.contains("may have different config.")) << row;
    }
}

TEST_F(Election, InDhcpModeARefusedSendersNewAddressIsTakenBeforeItIsTold) {
    nsInitParams p = {};
    p.dhcpEnv = "y";
    ns_init_(&p);
    ASSERT_EQ(isInDHCPEnv2(), 1);
    // The name service still has hostb's old address; hostb now sends from a
    // new one.
    dok::UniqueAddrinfo cached(ns_getAddrinfoByName_("hostb"));
    ASSERT_NE(cached, nullptr);
    nstest::dns().add("hostb", {"198.18.0.12"});
    be(0, 0);
    LogCapture log(LC_TRACE);
    AnnSpec spec;
    spec.master = "hostb";
    // The datagram is a hint: the address is refreshed from the name
    // service, so that hostb is asked at its new one; nothing is told yet.
    deliverAnnouncement(announcementBytes(spec), ipv4Address("198.18.0.12", kPort));
    EXPECT_TRUE(calls(log).empty());
    EXPECT_TRUE(log.contains("masterRegister: The host<hostb> IP address was changed from <198.18.0.2> to "
                             "<198.18.0.12>, need refresh cache..."))
        << log.text();
    ASSERT_GE(hosts_[1]->numAddrs, 1);
    char text[64] = "";
    sockaddr_ntop_address(&hosts_[1]->addrs[0], text, sizeof text, 0);
    EXPECT_STREQ(text, "198.18.0.12");
    // Its answer is refused, and it is told of the master.
    hear(1, spec);
    EXPECT_EQ(calls(log), std::vector<std::string>{relayTo(1)});
}

// ---- A host outside the master list ------------------------------------------------

TEST_F(Election, AHostOutsideTheListWaitsItsGroupsTurnBeforeItsTcpFetch) {
    std::vector<int>& sleeps = Election::sleeps();
    sleeps.clear();
    dokConfReady = 0;
    be(3, -1);
    LogCapture log(LC_COMM);
    AnnSpec spec;
    spec.flags = ANN_SLAVE_CONF;
    spec.block = masterAnnSDOKConf{SDOK_CONF_FETCH, 200};
    hear(0, spec);
    // The group's wait, then the fetch: nothing answers on hosta's TCP port,
    // so three attempts 500 ms apart.
    ASSERT_EQ(sleeps.size(), 3u);
    EXPECT_GE(sleeps[0], 6144);
    EXPECT_LE(sleeps[0], 6144 + 2047);
    EXPECT_EQ(sleeps[1], 500);
    EXPECT_EQ(sleeps[2], 500);
    EXPECT_TRUE(log.contains("masterRegister: SDOK wait " + std::to_string(sleeps[0]) + " ms to TCP MDOK on host hosta"))
        << log.text();
    EXPECT_TRUE(log.contains("Network Error after 3 retry[s]")) << log.text();
    EXPECT_EQ(hosts_[3]->hostNo, 200) << "its number from the block";
    EXPECT_EQ(local_->masterKnown, 0) << "not configured: no master yet";
    EXPECT_EQ(local_->masterPtr, nullptr);

    // Outside a take-over only the random part is waited.
    spec.block = masterAnnSDOKConf{0, 4};
    sleeps.clear();
    hear(0, spec);
    ASSERT_EQ(sleeps.size(), 3u);
    EXPECT_LT(sleeps[0], 2048);

    // Configuration data in the announcement itself is installed from it,
    // read past once to reach the stamp behind it.
    spec.block = masterAnnSDOKConf{SDOK_CONF_FOLLOWS | SDOK_CONF_MULTI_CLUSTER, 5};
    spec.minConf = true;
    sleeps.clear();
    log.clear();
    hear(0, spec);
    EXPECT_TRUE(sleeps.empty());
    // The test's record has no administrators: decoded, and refused.
    EXPECT_FALSE(log.contains("shutdownFendrel"));
    EXPECT_TRUE(log.contains("getMinSDokConfUDP: unpackMinSDokConfData() failed.")) << log.text();
    EXPECT_EQ(hosts_[3]->hostNo, 5);
    EXPECT_EQ(fendrelMode, 1) << "the multi-cluster mark of the block";
}

TEST_F(Election, TheGroupWaitFollowsTheSettings) {
    numMasterCandidates = 3;
    dok::test::EnvGuard env;
    struct Case {
        const char* size;
        const char* maxWait;
        int index;
        bool byGroup;
        int low, high;
    } cases[] = {
        {nullptr, nullptr, 200, true, 6144, 8191},
        {"10", "100", 200, true, 1900, 1999},
        {"0", "-5", 200, true, 6144, 8191},      // below 1: the defaults
        {"ten", "100x", 200, true, 6144, 8191},  // no number: the defaults
        {nullptr, nullptr, 200, false, 0, 2047},
        {"1", "2147483647", 30000, true, INT_MAX, INT_MAX},  // capped, never wrapped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.size ? c.size : "-") + " " + (c.maxWait ? c.maxWait : "-"));
        if (c.size != nullptr)
            env.set("SDOKCONF_GRP_SIZE", c.size);
        else
            env.unset("SDOKCONF_GRP_SIZE");
        if (c.maxWait != nullptr)
            env.set("SDOKCONF_GRP_MAXWAIT", c.maxWait);
        else
            env.unset("SDOKCONF_GRP_MAXWAIT");
        for (int i = 0; i < 20; i++) {
            int w = dok::slaveConfWait(c.index, c.byGroup);
            EXPECT_GE(w, c.low);
            EXPECT_LE(w, c.high);
        }
    }
}

// A take-over's questions keep the fetch's groups but fit two announcement
// cycles, however many groups there are: at 10,000 hosts in groups of 64
// (2,048 ms a turn) the fetch's turns would take 320 s.
TEST_F(Election, ATakeOversQuestionsFitTwoCyclesInTheFetchsGroups) {
    numMasterCandidates = 1;
    dok::test::EnvGuard env;
    env.unset("SDOKCONF_GRP_SIZE");
    env.unset("SDOKCONF_GRP_MAXWAIT");
    struct Case {
        int hosts, cycleMs, index;
        int low, high;  // the wait's bounds in ms
    } cases[] = {
        {10000, 12000, 1, 0, 2047},          // the first group: within its turn
        {10000, 12000, 9999, 23000, 23999},  // the last group: near the end of two cycles
        {10000, 12000, 5000, 11800, 12100},  // the middle group: near one cycle
        {500, 60000, 499, 14336, 16383},     // few groups: the fetch's own turns
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hosts) + " hosts, host " + std::to_string(c.index));
        for (int i = 0; i < 20; i++) {
            const int w = dok::takeOverQuestionWait(c.index, c.hosts, c.cycleMs);
            EXPECT_GE(w, c.low);
            EXPECT_LE(w, c.high);
        }
    }
}

// On a take-over every host hears the new master at once: a configured host
// outside the master list asks it in its group's turn, not all together; the
// announcement heard again and again (a repeat, a replayed capture) does not
// put the turn off.
TEST_F(Election, AHostAsksANewMasterInItsGroupsTurnOnATakeOver) {
    if (!reachable())
        GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);
    const int candidates = numMasterCandidates;
    numMasterCandidates = 1;  // hostd (number 3) is in group 2 of groups of one
    dok::test::EnvGuard env;
    env.set("SDOKCONF_GRP_SIZE", "1");
    dok::test::ParamRows port;
    for (int row : {GP_QAL_DOK_PORT, GP_NUV_DOK_PORT})
        port.set(row, "36203");
    struct Case {
        const char* what;
        int me;
        const char* maxWait;
        int blockFlags;
        bool askedAtOnce;
        bool heardAgain;  // the datagram again at every look until asked
    } cases[] = {
        {"a take-over: hostd waits two turns of 600 s", 3, "600000", SDOK_CONF_FETCH, false, false},
        {"a new block outside a take-over: asked at once", 3, "600000", 0, true, false},
        {"a candidate does not wait", 2, "600000", SDOK_CONF_FETCH, true, false},
        {"a take-over with turns of 1 ms: asked once its turn comes", 3, "1", SDOK_CONF_FETCH, false, false},
        // Turns longer than the pauses between the looks: each repeat would
        // put the question off past the next look.
        {"a take-over heard again and again: asked in its first turn", 3, "100", SDOK_CONF_FETCH, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetGlobals();
        env.set("SDOKCONF_GRP_MAXWAIT", c.maxWait);
        be(c.me, 1);
        LogCapture log(LC_COMM);
        AnnSpec spec;
        spec.flags = ANN_SLAVE_CONF;
        spec.block = masterAnnSDOKConf{c.blockFlags, (short)c.me};
        heardDatagram(0, spec);
        const char asking[] = "confirmAnnouncement: asking hosta at 198.18.0.1:36203";
        EXPECT_EQ(log.contains(asking), c.askedAtOnce) << log.text();
        EXPECT_EQ(dok::announcementConfirmationsPending(), 1);
        if (std::string(c.maxWait) != "600000") {
            int heard = 1;
            EXPECT_TRUE(dok::test::waitFor([&] {
                if (c.heardAgain && !log.contains(asking)) {
                    heardDatagram(0, spec);
                    heard++;
                }
                dok::serveAnnouncementConfirmations();
                return log.contains(asking);
            })) << "not asked while the announcement was heard " << heard << " times";
            if (c.heardAgain) {
                EXPECT_GT(heard, 2) << "heard again before its turn";
            }
        }
        EXPECT_EQ(local_->masterPtr, hosts_[1]) << "nothing taken from the datagram";
    }
    numMasterCandidates = candidates;
}

TEST_F(Election, AHostOutsideTheListRefusesAnnouncementsItCannotConfigureFrom) {
    struct Case {
        const char* what;
        int version;
        int flags;
        const char* line;
    } cases[] = {
        {"a master older than version 8", 7, 0,
         "masterRegister: Can't configure SDOK from a MDOK older than 4.0 on host hosta in cluster local: "},
        {"no slave block", NUV_XDR_VERSION, ANN_PROBE,
         "masterRegister: expected slave-only DOK configuration data, sender hosta may have different qal.conf, "
         "flags=0x2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetGlobals();
        dokConfReady = 0;
        be(3, -1);
        LogCapture log;
        AnnSpec spec;
        spec.version = c.version;
        spec.flags = c.flags;
        hear(0, spec);
        EXPECT_EQ(log.levelOf(c.line), LOG_ERR) << log.text();
        EXPECT_EQ(local_->masterKnown, 0);
        EXPECT_EQ(mustSendLoad, 0);
    }
}

TEST_F(Election, OnlyAnUnconfiguredHostOutsideTheListAdoptsTheClusterName) {
    struct Case {
        const char* what;
        bool configured;
        int sender;
        std::string master;
        std::string nameAfter;
        const char* line;
    } cases[] = {
        {"unconfigured, from a candidate", false, 0, "hosta", "newname", ""},
        {"configured", true, 0, "hosta", "local", ""},
        {"unconfigured, from a host outside the list", false, 2, "hostd", "local", ""},
        {"unconfigured, from a name nobody knows", false, 0, "ghost", "local",
         "masterRegister: get master announce from unknown host ghost, ignore"},
        // A datagram only names a candidate to ask: the name waits for its answer.
        {"unconfigured, a candidate's datagram", false, 0, "hosta", "local", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetGlobals();
        ASSERT_TRUE(dok::setText(&local_->name, "local"));
        dokConfReady = c.configured ? 1 : 0;
        be(3, -1);
        LogCapture log;
        AnnSpec spec;
        spec.cluster = "newname";
        spec.master = c.master;
        spec.flags = ANN_SLAVE_CONF;
        spec.block = masterAnnSDOKConf{0, 3};
        // The body's name decides on the datagram alone; an answer names its
        // own sender.
        if (c.master == "ghost" || strstr(c.what, "datagram") != nullptr)
            heardDatagram(c.sender, spec);
        else
            hear(c.sender, spec);
        EXPECT_STREQ(local_->name, c.nameAfter.c_str());
        if (*c.line != '\0') {
            EXPECT_EQ(log.levelOf(c.line), LOG_ERR) << log.text();
        }
    }
    dokConfReady = 0;
}

// ---- Giving in -------------------------------------------------------------------------

// The master hosta (number 1) hears hostb (number 0) in platform mode, with
// the stand-in sibling daemon running as wyrtax and the event program
// recording its runs.
class GiveIn : public SiblingFixture {
protected:
    void SetUp() override {
        SiblingFixture::SetUp();
        outranking.name = outrankingName;
        outranking.hostNo = 0;
        outranking.status = outrankingStatus;
        outranking.addrs = &outrankingAddr;
        outranking.numAddrs = 1;
        outrankingAddr = ipv4Address("198.18.0.2", kPort);
        host.hostNo = 1;
        outranking.next = &host;
        cluster.servers = &outranking;
        cluster.masterKnown = 1;
        cluster.masterPtr = &host;
        cluster.managerId = 0;
        cluster.managerName = rootName;
        masterMe = 1;
        daemonId = 4;
        isMasterCandidate = 1;
        dok_port = htons(kPort);
        std::filesystem::create_symlink(dok::test::recordRunPath(), server / "genevent");
        env.set("RECORD_FILE", eventRuns);
    }
    void TearDown() override {
        SiblingFixture::TearDown();
        isMasterCandidate = 0;
        daemonId = 0;
        dok_port = 0;
        mustSendLoad = 0;
    }

    char outrankingName[8] = "hostb";
    int outrankingStatus[4] = {};
    struct sockaddr_storage outrankingAddr = {};
    hostNode outranking = {};
    char rootName[8] = "root";
    std::string eventRuns = server / "event.runs";
};

TEST_F(GiveIn, TheMasterStepsDownPostsEvent6AndStopsWyrtax) {
    dok::test::ParamRow noKiv(dokParams, DP_NUV_DISABLE_AUTOSTART, "kiv");
    dok::test::ParamRow cpus(dokParams, DP_NUV_DAEMONS_CPUS, "0");
    dok::test::ParamRow serverDir(genParams_, GP_QAL_SERVERDIR, server.path().c_str());
    dok::test::ParamRow receiver(genParams_, GP_QAL_EVENT_RECEIVER, "receiver-1");
    ASSERT_EQ(initkservice(), 0);
    ASSERT_EQ(startkservice(&wyrtax), 0);
    ASSERT_GT(wyrtax.pid, 0);
    awaitRecorded("start", "wyrtax", 1);

    LogCapture log(LC_TRACE | LC_MULTI);
    AnnSpec spec;
    spec.cluster = clusterName;
    spec.master = "hostb";
    // A datagram alone does not make the master give in.
    deliverAnnouncement(announcementBytes(spec), ipv4Address("198.18.0.2", kPort));
    EXPECT_EQ(masterMe, 1);
    EXPECT_FALSE(log.contains("Give in master")) << log.text();
    // hostb's answer over a connection does.
    deliverConfirmed(spec, "hostb");

    EXPECT_EQ(log.levelOf("masterRegister: Give in master to <hostb>"), LOG_INFO) << log.text();
    EXPECT_TRUE(log.contains("masterRegister: move slave DOK to be able to use all CPUs")) << log.text();
    EXPECT_EQ(masterMe, 0);
    EXPECT_EQ(daemonId, 3);
    EXPECT_EQ(cluster.masterPtr, &outranking);
    EXPECT_EQ(cluster.prevMasterPtr, &host);
    EXPECT_TRUE(log.contains("shutdownFendrel: Entering")) << log.text();
    EXPECT_EQ(awaitRecorded("sigterm", "wyrtax", 1).size(), 1u) << "wyrtax stopped";
    EXPECT_EQ(wyrtax.pid, -1) << "and forgotten";
    EXPECT_EQ(wyrtax.lastAlive, -1);
    auto runs = dok::test::awaitRuns(eventRuns, 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], "genevent|receiver-1|c1|6|hosta");
}

// While datagrams to hosts that do not answer hold the socket, the master's
// rounds wait: each names it master, and the new master says otherwise.
TEST_F(GiveIn, TheRoundsTheMasterQueuedAreDroppedWhenItGivesIn) {
    dok::resetRoundSends();
    FullDaemonSocket socket;
    ASSERT_TRUE(socket.ok()) << strerror(errno);
    ASSERT_GE(socket.fill(40000), 0) << "the socket never filled";
    for (int port = 41000; port < 41010; port++) {
        struct sockaddr_storage to = FullDaemonSocket::to(port);
        dok::sendInRound("round", 5, &to);
    }
    const long queued = dok::roundsWaiting();
    LogCapture log;
    AnnSpec spec;
    spec.cluster = clusterName;
    spec.master = "hostb";
    deliverConfirmed(spec, "hostb");
    ASSERT_EQ(masterMe, 0) << log.text();

    EXPECT_EQ(dok::roundsWaiting(), 0) << "the old master's rounds still wait to go out";
    const size_t taken = socket.taken().size();
    EXPECT_TRUE(socket.drain());
    EXPECT_EQ(socket.taken().size(), taken) << "datagrams naming the old master left after it gave in";
    EXPECT_TRUE(log.contains("masterRegister: " + std::to_string(queued) +
                             " datagrams to hosts were dropped since the last round: 0 found the send queue at its "
                             "bound of 4096 (QAL_DOK_ROUND_QUEUE), " +
                             std::to_string(queued) + " still waited when this host gave up the master's role"))
        << log.text();
    dok::resetRoundSends();
}

}  // namespace
}  // namespace daemontest
