// The placement answer: the slot estimate by reservation, the exclusive and
// spread assignments, and through the dispatcher on a real socket the reply's
// bytes, its refusals, and the job-transfer notices that follow it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "comm/wire/codec.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/master/candidates.h"
#include "daemon/master/placement.h"
#include "daemon/model/cluster.h"
#include "daemon/tests/decision_fixture.h"
#include "daemon/tests/dispatch_fixture.h"
#include "daemon/tests/handler_call.h"
#include "daemon/tests/place_reply.h"
#include "resreq/parse_res_req.h"
#include "tests/support/log_capture.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;

// Checks how a placement counts slots and shares out tasks, first by direct calls and then through
// the dispatcher. The direct tests parse a requirement into val_, let estimateSlots fill capacity
// and freeCapacity of a host, and let selectBestInstances turn such numbers into placedTasks. The
// later tests send an encoded request, decode the reply, and then follow the job-transfer notice
// to the master, which is either this daemon or a socket the test holds. Hosts and the cluster are
// shared state, so a test sets availability and the master before it asks.
class Slots : public DecisionSetup<HostModel> {
protected:
    void TearDown() override {
        freeResVal(&val_);
        DecisionSetup::TearDown();
    }
    // The requirement parsed as a placement parses it.
    void parse(const std::string& text) {
        // Freeing first lets parse be called again on the same val_ without leaking the earlier
        // result.
        freeResVal(&val_);
        initResVal(&val_);
        // A failed assertion returns from parse only; the calling test goes on.
        ASSERT_GE(parseResReq(text.c_str(), &val_, &allInfo, 0x8047), 0) << text;
    }
    // Starts zeroed because parse and TearDown both free it, even when nothing has been parsed
    // yet.
    resVal val_ = {};
};

// Slots are the smallest number a reservation permits: 8 CPUs at 2 per task on r1m give 4, and 500
// MB free at 100 each give 5. Free slots also subtract the running tasks, 8 - 3 = 5. A raw run
// queue of 11 on 8 CPUs wraps to 3 and gives the same 5.
TEST_F(Slots, TheEstimateFollowsTheCpusAndTheReservations) {
    struct Case {
        const char* what;
        int cpus;
        int index;     // a reservation set on this index, -1 none
        float amount;
        float rawR15s;
        float mem;
        // Expected capacity and freeCapacity; they differ only in the cases with a raw run queue.
        int slots, freeSlots;
    } cases[] = {
        {"idle, 8 CPUs, the default run-queue reservations", 8, -1, 0.0f, 0.0f, 500.0f, 8, 8},
        {"3 tasks running of 8", 8, -1, 0.0f, 3.0f, 500.0f, 8, 5},
        {"a run queue beyond the CPUs wraps", 8, -1, 0.0f, 11.0f, 500.0f, 8, 5},
        {"2 per task on r1m", 8, 1, 2.0f, 0.0f, 500.0f, 4, 4},
        {"2^31 on r15s", 8, 0, 2147483648.0f, 0.0f, 500.0f, 1, 1},
        {"2^31 on mem", 8, 10, 2147483648.0f, 0.0f, 500.0f, 1, 1},
        {"2^31 on tmp", 8, 8, 3e9f, 0.0f, 500.0f, 1, 1},
        {"below 0.01 on r1m does not limit", 8, 1, 0.005f, 0.0f, 500.0f, 8, 8},
        {"below 0.01 on mem does not limit", 8, 10, 0.009f, 0.0f, 500.0f, 8, 8},
        {"100 MB each of 500 free", 8, 10, 100.0f, 0.0f, 500.0f, 5, 5},
        {"more memory than free: no slot", 8, 10, 600.0f, 0.0f, 500.0f, 0, 0},
        {"no CPU count counts as one", 0, -1, 0.0f, 0.0f, 500.0f, 1, 1},
    };
    parse(" ");
    // The blank requirement still yields default reservations. They are kept here so that each
    // case can start from them.
    const int mask = val_.rusageIndexMask;
    const std::vector<float> values(val_.values, val_.values + allInfo.nRes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without restoring the mask and the values, a reservation set by one case would still
        // limit the next.
        val_.rusageIndexMask = mask;
        std::copy(values.begin(), values.end(), val_.values);
        // The check also keeps -1 away from the shift and the array index below.
        if (c.index >= 0) {
            // An amount counts only with its bit in the mask, so the two are set together.
            val_.rusageIndexMask |= 1 << c.index;
            val_.values[c.index] = c.amount;
        }
        hosta_->statInfo.maxCpus = c.cpus;
        hosta_->rawLoad[kR15s] = c.rawR15s;
        hosta_->load[kMem] = c.mem;
        estimateSlots(hosta_, &val_);
        EXPECT_EQ(hosta_->capacity, c.slots);
        EXPECT_EQ(hosta_->freeCapacity, c.freeSlots);
    }
}

// With 4 exclusive tasks on 2 and 3 slots no host holds them all, so the larger takes 3 and the
// other 1. Spreading 9 tasks over free slots 2, 4 and 1 uses those 7 first, and the last 2 go to
// the first host's remaining slots, giving 4, 4, 1.
TEST_F(Slots, ExclusiveAndSpreadAssignments) {
    struct Host {
        int slots, freeSlots;
    };
    struct Case {
        const char* what;
        std::vector<Host> hosts;
        int numHosts;
        bool exclusive;
        // For 3 tasks on free slots 1 and 4, filling free slots alone would give 1 and 2; the
        // expected result is 3 and 0, as the first candidate goes beyond its free slot.
        std::vector<int> placed;  // by the candidates' first order
        // An order of {1, 0} means that the second host added now stands first in candidates.
        std::vector<int> order;   // positions of the first order after the assignment
    } cases[] = {
        {"exclusive: the first host with more slots takes all", {{2, 2}, {3, 3}, {8, 8}}, 4, true, {0, 0, 4}, {0, 1, 2}},
        {"exclusive: the largest first", {{2, 2}, {3, 3}}, 4, true, {1, 3}, {1, 0}},
        {"exclusive: equal slots keep their order", {{2, 2}, {2, 2}}, 3, true, {2, 1}, {0, 1}},
        {"spread: free slots first", {{4, 2}, {4, 4}, {4, 1}}, 6, false, {2, 4, 0}, {0, 1, 2}},
        {"spread: then the slots beyond them", {{4, 2}, {4, 4}, {4, 1}}, 9, false, {4, 4, 1}, {0, 1, 2}},
        {"spread: what does not fit is not placed", {{4, 2}, {4, 4}, {4, 1}}, 20, false, {4, 4, 4}, {0, 1, 2}},
        {"spread: the first half takes its slots at once", {{4, 1}, {4, 4}}, 3, false, {3, 0}, {0, 1}},
        {"spread: the second half does not", {{4, 4}, {4, 1}}, 5, false, {4, 1}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The list is rebuilt for each case, since an exclusive assignment may have reordered it.
        ASSERT_EQ(initCandList(), 0);
        std::vector<hostNode*> hosts = {hosta_, hostb_, hostc_};
        for (size_t i = 0; i < c.hosts.size(); i++) {
            // Slots are written by hand, so the assignment is tested apart from the estimate.
            hosts[i]->capacity = (short)c.hosts[i].slots;
            hosts[i]->freeCapacity = (short)c.hosts[i].freeSlots;
            ASSERT_EQ(addCandList(hosts[i], (int)i), 0);
        }
        selectBestInstances((int)c.hosts.size(), c.numHosts, c.exclusive, 0);
        for (size_t i = 0; i < c.hosts.size(); i++) {
            // Counts are read through hosts, which keeps the first order; candidates itself may
            // have been rearranged.
            EXPECT_EQ(hosts[i]->placedTasks, c.placed[i]) << hosts[i]->name;
            EXPECT_EQ(candidates[i], hosts[(size_t)c.order[i]]) << "position " << i;
        }
    }
}

// ---- Through the dispatcher --------------------------------------------------------------

class Placing : public DecisionDaemon {
protected:
    // Forgets the master a test may have set before the base class takes the hosts down. The
    // cluster pointer can be null if the setup did not finish.
    void TearDown() override {
        if (myClusterPtr != nullptr) {
            myClusterPtr->masterPtr = nullptr;
            myClusterPtr->masterKnown = 0;
        }
        DecisionDaemon::TearDown();
    }
    // Sends one placement from the peer and returns the raw reply, or nothing if none came. The
    // reference code lets a test match the reply to its request.
    std::optional<RawReply> place(Request& r, int ref = 70) {
        return ask(*peer_, RawHeader{DOK_PLACEMENT, ref}, r.encode());
    }

    // Only hosta can be chosen.
    void onlyHosta() {
        for (hostNode* h : {hostb_, hostc_, hostd_})
            h->status[0] = HOST_STAT_UNAVAIL;
    }
};

TEST_F(Placing, FourTasksOnOneIdleHostOfEightCpusAndTheReplyBytes) {
    onlyHosta();
    hosta_->statInfo.maxCpus = 8;
    Request r;
    // The request names hostb, yet hosta is placed: here the name does not restrict the choice.
    r.names = {"hostb"};
    r.numHosts = 4;
    auto reply = place(r, 71);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->hdr.opCode, DOKE_OK);
    EXPECT_EQ(reply->hdr.refCode, 71);
    EXPECT_EQ(hosta_->capacity, 8);
    // Still 8 after placing 4 tasks: the estimate is not reduced by the placement made from it.
    EXPECT_EQ(hosta_->freeCapacity, 8);
    // numHosts 1; the entry's length word (20), "hosta" (length word, text
    // padded to a word), 4 tasks.
    const std::string golden("\0\0\0\1"
                             "\0\0\0\x14"
                             "\0\0\0\5hosta\0\0\0"
                             "\0\0\0\4",
                             24);
    // The sizes add up as 4 + 4 + 12 + 4 = 24, and the entry's length of 20 counts its own word.
    // The literal needs its explicit size because it contains zero bytes.
    EXPECT_EQ(reply->body, golden);
    // The header's length covers the body alone, not the header.
    EXPECT_EQ(reply->hdr.length, golden.size());
    EXPECT_EQ(oUdpCnt[DOK_PLACEMENT], 1);
}

TEST_F(Placing, EachRefusalIsAHeaderAlone) {
    dok::test::ScopedHook<char*> strict{genParams_[GP_QAL_STRICT_RESREQ].value, const_cast<char*>("y")};
    // The last two cases miss by one task: 17 tasks against four hosts of 4 slots, and 5 tasks
    // against one slot on each of the four.
    struct Case {
        const char* what;
        std::vector<std::string> names;
        const char* resReq;
        int options;
        int numHosts;
        int code;
    } cases[] = {
        {"an unknown name", {"hostb", "nosuch"}, " ", 0, 1, DOKE_UNKNOWN_HOST},
        {"a syntax error", {"hostb"}, "select[mem>", 0, 1, DOKE_BAD_RESREQ},
        {"an unknown resource", {"hostb"}, "select[nosuch>0]", 0, 1, DOKE_UNKNOWN_RESNAME},
        {"an unknown value", {"hostb"}, "select[type==nosuch]", 0, 1, DOKE_UNKNOWN_RESVALUE},
        {"not consumable", {"hostb"}, "rusage[maxmem=1]", 0, 1, DOKE_UNRESOLVABLE_HOST},
        {"no host qualifies", {"hostb"}, "select[r1m>100]", 0, 1, DOKE_NOT_ENOUGH_HOSTS},
        {"too few slots, exactly", {"hostb"}, " ", DEC_EXACT_COUNT, 17, DOKE_NOT_ENOUGH_HOSTS},
        {"one slot each, exactly", {"hostb"}, "rusage[mem=400]", DEC_EXACT_COUNT, 5, DOKE_NOT_ENOUGH_HOSTS},
    };
    int ref = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request r;
        r.names = c.names;
        r.resReq = c.resReq;
        r.options = c.options;
        r.numHosts = c.numHosts;
        auto reply = place(r, ++ref);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->hdr.opCode, c.code);
        EXPECT_EQ(reply->hdr.refCode, ref);
        EXPECT_EQ(reply->size, 16u) << "a header alone";
    }
    // An undecodable body.
    auto bad = ask(*peer_, RawHeader{DOK_PLACEMENT, 200}, std::string("\0\0", 2));
    // Two bytes are less than one XDR word, so decoding fails at the first field.
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->hdr.opCode, DOKE_BAD_DATA);
    EXPECT_EQ(bad->size, 16u);
}

TEST_F(Placing, WithoutTheExactCountWhatFitsIsPlaced) {
    // Four hosts of 4 CPUs: 16 slots for 20 tasks.
    Request r;
    r.names = {"hostb"};
    r.numHosts = 20;
    auto reply = place(r, 80);
    ASSERT_TRUE(reply.has_value());
    // The answer is a success although 4 of the 20 tasks find no slot; the requester learns that
    // only from the counts.
    ASSERT_EQ(reply->hdr.opCode, DOKE_OK);
    auto placed = decodePlace(reply->body, reply->hdr);
    ASSERT_TRUE(placed.has_value());
    int total = 0;
    for (const auto& [name, tasks] : *placed) {
        EXPECT_EQ(tasks, 4) << name;
        total += tasks;
    }
    EXPECT_EQ(total, 16);
    EXPECT_EQ(placed->size(), 4u);
    // Exclusive: one host with more slots than tasks takes them all.
    r.numHosts = 3;
    r.options = DEC_EXCLUSIVE;
    reply = place(r, 81);
    ASSERT_TRUE(reply.has_value());
    placed = decodePlace(reply->body, reply->hdr);
    ASSERT_TRUE(placed.has_value());
    // Must hold before the first entry is read below.
    ASSERT_EQ(placed->size(), 1u);
    EXPECT_EQ((*placed)[0].second, 3);
}

TEST_F(Placing, TheMasterTellsItselfAfterTheReplyAndAdjustsThePlacedHosts) {
    // hosta is the master and this host.
    onlyHosta();
    // With hostb back there are two hosts of 4 slots, just enough for the 8 tasks.
    hostb_->status[0] = 0;
    myClusterPtr->masterPtr = hosta_;
    myClusterPtr->masterKnown = 1;
    Request r;
    r.names = {"hostc"};
    r.numHosts = 8;
    r.resReq = "rusage[mem=10]";
    LogCapture log(LC_COMM);
    auto reply = place(r, 90);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->hdr.opCode, DOKE_OK);
    auto placed = decodePlace(reply->body, reply->hdr);
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(*placed, (Placed{{"hosta", 4}, {"hostb", 4}}));
    // One notice covers both placed hosts.
    EXPECT_EQ(oUdpCnt[DOK_JOB_XFER], 1);
    EXPECT_TRUE(log.contains("loadAdj: tell master(hosta) of job xfer (len=")) << log.text();
    // The notice reaches this daemon, the master, which raises both hosts.
    const float before = hostb_->rawLoad[kR1m];
    // The notice waits in the daemon's own socket until served. The load was read just before, so
    // the rise below comes from the notice and not from the placement.
    EXPECT_EQ(serveNext(), 1);
    EXPECT_GT(hostb_->rawLoad[kR1m], before);
    EXPECT_EQ(hostb_->placedTasks, 4);
    EXPECT_LT(hosta_->load[kMem], 500.0f) << "the reservation's step";
}

TEST_F(Placing, ManyTasksTooLargeForADatagramAreNotPlacedUntilAskedOverTcp) {
    // hosta is the master and this host; 304 hosts of 4 CPUs.
    myClusterPtr->masterPtr = hosta_;
    myClusterPtr->masterKnown = 1;
    // The fixture's 4 hosts and 300 more make 304.
    const int hosts = 4 + (int)manyServersOfC2(300).size();
    Request r;
    r.names = {"hostb"};
    // Asking for every slot forces all hosts into the reply, which makes it too large for a
    // datagram.
    r.numHosts = 4 * hosts;
    auto told = place(r, 120);
    ASSERT_TRUE(told.has_value()) << "a datagram placement is always answered";
    EXPECT_EQ(told->hdr.opCode, DOKE_REPLY_TOO_LARGE);
    EXPECT_EQ(told->size, 16u) << "a header alone";
    // A placement the requester never received is not told to the master:
    // it asks again over TCP, and that placement alone counts.
    EXPECT_EQ(oUdpCnt[DOK_JOB_XFER], 0);

    // Calls the handler over a stream channel with the same request, where the datagram limit does
    // not apply.
    auto whole = callOnChannel(placeReq, requestHeader(DOK_PLACEMENT, 121), r.encode(), ipv4Address(kPeerAddr, 4000));
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->hdr.opCode, DOKE_OK);
    auto placed = decodePlace(whole->body, whole->hdr);
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ((int)placed->size(), hosts);
    // The notice no datagram holds goes in pieces of a hundred hosts, and
    // the master takes every placed host from them.
    const int pieces = (hosts + 99) / 100;
    // For 304 hosts the rounding up gives 403 / 100 = 4 pieces, the last with 4 hosts.
    EXPECT_EQ(oUdpCnt[DOK_JOB_XFER], pieces);
    // The placement itself left its counts on the hosts. Clearing them proves that the counts
    // checked below come from the notices.
    for (hostNode* h : allHosts())
        h->placedTasks = 0;
    // The last host of the reply shows whether the final, partly filled piece arrived and was
    // applied.
    hostNode* last = findHost(placed->back().first.c_str());
    ASSERT_NE(last, nullptr);
    last->placedTasks = 0;
    for (int i = 0; i < pieces; i++)
        EXPECT_EQ(serveNext(), 1) << "piece " << i;
    EXPECT_EQ(last->placedTasks, placed->back().second) << "told in the last piece";
    // An earlier count must still stand once all pieces are served.
    EXPECT_EQ(hosta_->placedTasks, 4);
}

TEST_F(Placing, ANonMasterServingItselfTellsTheMaster) {
    masterMe = 0;
    myClusterPtr->masterPtr = hostb_;
    myClusterPtr->masterKnown = 1;
    // The test's own socket plays the master on the daemon port. It is opened before the request
    // so that the notice finds a receiver.
    RawSender master(kPeerAddr, RawSender::Port::Daemon, kDokPort);
    ASSERT_TRUE(master.ok());
    Request r;
    r.kind = 1;
    r.names = {"hostb", "hosta"};
    auto reply = place(r, 95);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->hdr.opCode, DOKE_OK);
    auto notice = master.receive();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->hdr.opCode, DOK_JOB_XFER);
    auto body = decodeNotice(notice->body, notice->hdr);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->hosts, (Placed{{"hosta", 1}}));
    // A refused placement tells nobody; neither does a host whose master is
    // not known (logged instead).
    r.resReq = "select[r1m>100]";
    reply = place(r, 96);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->hdr.opCode, DOKE_NOT_ENOUGH_HOSTS);
    // Looks for a datagram without waiting for one.
    EXPECT_EQ(master.receiveNow(), std::nullopt);
    // The request is reused, so the condition no host met must be removed to get a placement
    // again.
    r.resReq = " ";
    myClusterPtr->masterPtr = nullptr;
    myClusterPtr->masterKnown = 0;
    LogCapture log;
    reply = place(r, 97);
    ASSERT_TRUE(reply.has_value());
    // An unknown master stops only the notice; the requester still gets its hosts.
    EXPECT_EQ(reply->hdr.opCode, DOKE_OK);
    EXPECT_TRUE(log.contains("loadAdj(): The master is not known; the job transfer is not told")) << log.text();
    EXPECT_EQ(master.receiveNow(), std::nullopt);
}

}  // namespace
}  // namespace daemontest
