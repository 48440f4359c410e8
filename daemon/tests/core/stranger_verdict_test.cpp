// Tests of how a host that is not the master judges senders it does not
// know, through the real dispatchers, with a stand-in master that answers
// DOK_VALID_HOST: the master is asked off the main loop (a datagram held, a
// change waiting on its channel, everybody else served meanwhile), once per
// sender at a time, a bounded number a second, and its yes or no kept; nobody
// is asked while no master is known or this host has no configuration, and
// the sender is told to try again; and strangers hold a small share of the
// channels, never pushing a cluster host's user out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "comm/wire/query_msg.h"
#include "daemon/master/call_master.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/tests/announce_bytes.h"
#include "daemon/tests/tcp_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_dok.h"
#include "tests/support/log_capture.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;

// The master's TCP port (hostb, at kPeerAddr, stands for it).
constexpr int kStandInMasterPort = 36220;

// Senders outside the cluster whose addresses have names: the master's word
// on each is the test's.
const std::string kOtherOutsiderAddr = "198.18.1.8";

class StrangerVerdicts : public TcpFixture {
protected:
    void SetUp() override {
        TcpFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        startTcpDaemon();
        master_ = underAStandInMaster(kStandInMasterPort);
        master_->handle([this](const dok::test::Request& r) { return judge(r); });
        ASSERT_TRUE(dok::test::addLoopbackAddress(kOtherOutsiderAddr));
        named("outsider", kOutsiderAddr, DOKE_OK);
        named("roamer", kOtherOutsiderAddr, DOKE_UNKNOWN_HOST);
    }
    void TearDown() override {
        openMaster();
        if (master_ != nullptr)
            master_->stop();
        EXPECT_TRUE(dok::test::waitFor([] { return !dok::senderLookupsBusy(); })) << "a question never ended";
        master_.reset();
        TcpFixture::TearDown();
    }

    // A sender at the address whose name the name service gives, and the
    // master's word on the address; named already, as the daemon's first
    // look-up of it leaves it.
    void named(const std::string& name, const std::string& address, int verdict) {
        nstest::dns().add(name, {address});
        nstest::dns().reverse[address] = name;
        addresses_[name] = address;
        verdicts_[address] = verdict;
        struct sockaddr_storage a = nstest::addrOf(address);
        dok::UniqueAddrinfo list;
        dok::nameSender(&a, &list);
        takeSenderNames();
    }

    // The master's answer to a question: as the master, it judges the
    // address asked about (the question's first name), whatever name comes
    // with it; once the test lets it answer (within the event deadline).
    std::vector<dok::test::Answer> judge(const dok::test::Request& r) {
        if (r.hdr.opCode != DOK_VALID_HOST)
            return {};
        const std::string asked = addressAskedAbout(r);
        std::unique_lock<std::mutex> lock(gateMu_);
        gate_.wait_for(lock, dok::test::kEventDeadline, [this] { return open_; });
        dok::test::Answer a;
        a.code = verdicts_.count(asked) != 0 ? verdicts_[asked] : DOKE_UNKNOWN_HOST;
        return {a};
    }
    // The master's word on the named sender's address from now on.
    void changeVerdict(const std::string& name, int verdict) {
        std::lock_guard<std::mutex> lock(gateMu_);
        verdicts_[addresses_[name]] = verdict;
    }
    // The master answers the questions from now on; until then it holds them.
    void openMaster() {
        std::lock_guard<std::mutex> lock(gateMu_);
        open_ = true;
        gate_.notify_all();
    }
    void holdMaster() {
        std::lock_guard<std::mutex> lock(gateMu_);
        open_ = false;
    }
    int questions() const { return master_->count(DOK_VALID_HOST); }
    std::vector<std::unique_ptr<RawSender>> namedSenders(const std::string& prefix, int first, int count);

    // Sends the datagram and has the daemon serve it, not waiting for what it
    // waits for: the dispatcher's answer.
    int sendNow(RawSender& s, const RawHeader& h) {
        s.send(rawRequest(h), daemonAddr());
        return serveNext(false);
    }
    // Waits until the questions under way have ended, and serves what waited
    // for them, as the main loop's next turn does: the dispatcher's answer for
    // the last held datagram, -2 for none.
    static int settle() {
        int rc = -2;
        settleSenderNames(&rc);
        return rc;
    }

    std::unique_ptr<dok::test::FakeDok> master_;
    std::map<std::string, std::string> addresses_;  // of the named senders
    std::map<std::string, int> verdicts_;           // by address
    std::mutex gateMu_;
    std::condition_variable gate_;
    bool open_ = false;
};

RawHeader pingOf(int ref) {
    RawHeader h;
    h.opCode = DOK_PING;
    h.refCode = ref;
    return h;
}

// ---- Datagrams -------------------------------------------------------------------

// The stranger's datagram waits while the master is asked, the cluster's
// requests are served meanwhile, and the master's word, once in, serves or
// refuses it and the stranger's next datagrams without asking again. The
// question who the master is, which every command asks first, from a machine
// the master says is outside the cluster hears, as it does at the master,
// that it is no host of the cluster, not that its name is unknown.
TEST_F(StrangerVerdicts, AStrangersDatagramWaitsForTheMastersWordWhileTheClusterIsServed) {
    // A no is kept for seconds only: no time passes here.
    dok::test::FakeClock clock(1711800000);
    const std::string wandererAddr = "198.18.1.9";
    ASSERT_TRUE(dok::test::addLoopbackAddress(wandererAddr));
    named("wanderer", wandererAddr, DOKE_UNKNOWN_HOST);
    struct Case {
        const char* what;
        std::string addr;
        int reply;  // what the stranger hears once the master has spoken, and at once after
        int code = DOK_PING;
    } cases[] = {
        {"a host the master vouches for", kOutsiderAddr, DOKE_OK},
        {"a host outside the cluster", kOtherOutsiderAddr, DOKE_UNKNOWN_HOST},
        {"a host outside the cluster asks who the master is", wandererAddr, DOKE_NON_CLUSTER_HOST,
         DOK_GET_MASTINFO},
    };
    int asked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = [&c](int ref) {
            RawHeader h = pingOf(ref);
            h.opCode = c.code;
            return h;
        };
        holdMaster();
        RawSender s(c.addr);
        ASSERT_TRUE(s.ok());
        ASSERT_EQ(sendNow(s, request(101)), dok::kDatagramHeld) << "the main loop went on while the master was asked";
        ASSERT_TRUE(master_->awaitRequests(++asked, DOK_VALID_HOST));
        EXPECT_EQ(addressAskedAbout(master_->requests().back()), c.addr)
            << "the question's first name is the sender's numeric address";
        // Its next datagram takes the place of the first; the one question
        // about it goes on.
        EXPECT_EQ(sendNow(s, request(102)), dok::kDatagramHeld);
        // A host of the cluster is served meanwhile, the stranger not yet.
        EXPECT_EQ(sendNow(*marker_, pingOf(kMarkerRef)), dok::kDatagramServed);
        auto marked = marker_->receive();
        EXPECT_TRUE(marked.has_value() && marked->hdr.refCode == kMarkerRef);
        EXPECT_FALSE(s.receiveNow().has_value());

        openMaster();
        settle();
        auto r = s.receive();
        ASSERT_TRUE(r.has_value()) << "the held datagram is answered once the master has spoken";
        EXPECT_EQ(r->hdr.refCode, 102);
        EXPECT_EQ(r->hdr.opCode, c.reply);
        EXPECT_FALSE(s.receiveNow().has_value()) << "the datagram it replaced is not served";
        // The word is kept: the next datagram is judged at once.
        sendNow(s, request(103));
        r = s.receive();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.refCode, 103);
        EXPECT_EQ(r->hdr.opCode, c.reply);
        EXPECT_EQ(questions(), asked) << "one question about the sender";
    }
}

// However many strangers send, the master is asked a bounded number of
// questions a second: the others wait, their datagrams held, and are asked
// about in the next second.
TEST_F(StrangerVerdicts, QuestionsToTheMasterAreBoundedPerSecond) {
    dok::test::FakeClock clock(1711800000);
    openMaster();
    dok::resetRefusalLines();
    LogCapture log;  // why a question failed, should one
    constexpr int kPerSecond = 20;
    constexpr int kSenders = kPerSecond + 5;
    std::vector<std::unique_ptr<RawSender>> senders;
    for (int i = 0; i < kSenders; i++) {
        const std::string addr = "198.18.1." + std::to_string(100 + i);
        ASSERT_TRUE(dok::test::addLoopbackAddress(addr));
        named("s" + std::to_string(i), addr, DOKE_UNKNOWN_HOST);
        senders.push_back(std::make_unique<RawSender>(addr));
        ASSERT_TRUE(senders.back()->ok());
    }
    for (auto& s : senders)
        EXPECT_EQ(sendNow(*s, pingOf(7)), dok::kDatagramHeld) << "a sender waits for its question";
    settle();
    EXPECT_EQ(questions(), kPerSecond) << log.text();
    // The first come are asked about first: none of them was before.
    for (int i = 0; i < kSenders; i++) {
        SCOPED_TRACE(i);
        if (i >= kPerSecond) {
            EXPECT_FALSE(senders[i]->receiveNow().has_value()) << "it waits for the next second";
            continue;
        }
        auto r = senders[i]->receive();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, DOKE_UNKNOWN_HOST);
    }

    // The next second's first turn starts the questions that waited, the
    // next one serves their answers.
    dok::test::FakeClock::advance(1);
    settle();
    settle();
    EXPECT_EQ(questions(), kSenders);
    for (int i = kPerSecond; i < kSenders; i++) {
        SCOPED_TRACE(i);
        auto r = senders[i]->receive();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.refCode, 7);
        EXPECT_EQ(r->hdr.opCode, DOKE_UNKNOWN_HOST);
    }
}

// A clock held at the start of a second until the test lets it go, then
// going on as real time does: a wait of the main loop for the next second
// ends as that second comes, and nothing else moves the clock.
class HeldClock {
public:
    explicit HeldClock(time_t start) : hook_(kxClockHook, &HeldClock::read) {
        start_ = start;
        releasedAt_ = kHeld;
    }
    static void release() { releasedAt_ = steadyMicros(); }

private:
    static constexpr int64_t kHeld = -1;
    static int64_t steadyMicros() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static void read(struct timeval* tv) {
        const int64_t at = releasedAt_;
        const int64_t gone = at == kHeld ? 0 : steadyMicros() - at;
        tv->tv_sec = start_ + (time_t)(gone / 1000000);
        tv->tv_usec = (suseconds_t)(gone % 1000000);
    }
    static inline std::atomic<time_t> start_{0};
    static inline std::atomic<int64_t> releasedAt_{kHeld};
    dok::test::ScopedHook<void (*)(struct timeval*)> hook_;
};

// A question past its second's 20 is asked in the next second by the main
// loop itself: with the periodic work far off and nothing else to wake it,
// the loop's wait ends as that second comes, the stranger's datagram
// waiting meanwhile.
TEST_F(StrangerVerdicts, TheLoopWakesAtTheNextSecondForAQuestionThatWaitsItsTurn) {
    constexpr time_t kStart = 1711800000;
    constexpr int kPerSecond = 20;
    HeldClock clock(kStart);
    std::atomic<time_t> lastAskedAt{0};
    master_->handle([this, &lastAskedAt](const dok::test::Request& r) {
        lastAskedAt = kx_time();
        return judge(r);
    });
    openMaster();
    auto senders = namedSenders("waiting", 1, kPerSecond + 1);
    for (auto& s : senders)
        s->send(rawRequest(pingOf(9)), daemonAddr());
    // On the loop's thread after each turn: once the first second's 20 have
    // their answers and the 21st waits for the next second, the clock goes
    // on; done when the 21st has its answer.
    int answered = 0;
    bool released = false;
    std::optional<RawReply> last;
    const bool done = loopUntilAfterTurn([&] {
        for (int i = 0; i < kPerSecond; i++)
            while (senders[i]->receiveNow())
                answered++;
        if (!released && answered == kPerSecond && dok::senderQuestionsWaitForNextSecond()) {
            released = true;
            HeldClock::release();
        }
        return released && (last = senders[kPerSecond]->receiveNow()).has_value();
    });
    ASSERT_TRUE(released) << answered << " of the first second's " << kPerSecond << " answered";
    ASSERT_TRUE(done) << "the question that waited for the next second was not asked: the loop waited on";
    EXPECT_EQ(questions(), kPerSecond + 1);
    EXPECT_EQ(last->hdr.refCode, 9);
    EXPECT_EQ(last->hdr.opCode, DOKE_UNKNOWN_HOST) << "the master's no, asked within the question's deadline";
    EXPECT_GE(lastAskedAt.load(), kStart + 1) << "not asked in the second whose 20 were spent";
    // The second after; a busy machine may be two seconds late to wake.
    EXPECT_LE(lastAskedAt.load(), kStart + 3);
}

// Senders named "<prefix><n>" at 198.18.3.<first + n>, each on a loopback
// address of its own, the master saying no to each.
std::vector<std::unique_ptr<RawSender>> StrangerVerdicts::namedSenders(const std::string& prefix, int first,
                                                                       int count) {
    std::vector<std::unique_ptr<RawSender>> senders;
    for (int n = 0; n < count; n++) {
        const std::string addr = "198.18.3." + std::to_string(first + n);
        EXPECT_TRUE(dok::test::addLoopbackAddress(addr));
        named(prefix + std::to_string(n), addr, DOKE_UNKNOWN_HOST);
        senders.push_back(std::make_unique<RawSender>(addr));
        EXPECT_TRUE(senders.back()->ok()) << addr;
    }
    return senders;
}

// The questions of a second go first to the senders asked about least
// recently: 40 senders asked about a few seconds ago ask again, 20 of them
// in this second and the others waiting, and a sender never asked about,
// coming last, is asked about first in the next second, ahead of the 20
// still waiting.
TEST_F(StrangerVerdicts, TheQuestionsOfASecondGoFirstToSendersAskedAboutLeastRecently) {
    dok::test::FakeClock clock(1711800000);
    openMaster();
    constexpr int kPerSecond = 20;
    auto often = namedSenders("often", 1, 2 * kPerSecond);
    auto once = namedSenders("once", 100, 1);
    ASSERT_FALSE(HasFailure());
    auto sendAll = [&](int ref) {
        for (auto& s : often)
            EXPECT_EQ(sendNow(*s, pingOf(ref)), dok::kDatagramHeld);
    };
    // The answers to the first of them.
    auto answered = [&](int count, int ref) {
        for (int i = 0; i < count; i++) {
            auto r = often[i]->receive();
            EXPECT_TRUE(r.has_value() && r->hdr.refCode == ref) << i;
        }
    };
    // Each of the 40 asked about once, over two seconds; their noes kept 2.
    sendAll(1);
    settle();
    dok::test::FakeClock::advance(1);
    settle();
    settle();
    // The questions leave from the look-up thread: wait for them, then
    // count that no more went.
    ASSERT_TRUE(master_->awaitRequests(2 * kPerSecond, DOK_VALID_HOST));
    ASSERT_EQ(questions(), 2 * kPerSecond);
    answered(2 * kPerSecond, 1);
    dok::test::FakeClock::advance(2);
    settle();
    sendAll(2);
    ASSERT_TRUE(master_->awaitRequests(3 * kPerSecond, DOK_VALID_HOST));
    EXPECT_EQ(sendNow(*once[0], pingOf(3)), dok::kDatagramHeld);
    settle();
    EXPECT_EQ(questions(), 3 * kPerSecond);
    answered(kPerSecond, 2);
    EXPECT_FALSE(once[0]->receiveNow().has_value()) << "this second's questions went to those that came first";

    dok::test::FakeClock::advance(1);
    settle();
    settle();
    ASSERT_TRUE(master_->awaitRequests(4 * kPerSecond, DOK_VALID_HOST));
    EXPECT_EQ(questions(), 4 * kPerSecond);
    auto r = once[0]->receive();
    ASSERT_TRUE(r.has_value()) << "the sender never asked about is asked about first";
    EXPECT_EQ(r->hdr.refCode, 3);
    EXPECT_EQ(r->hdr.opCode, DOKE_UNKNOWN_HOST);
    // Of the 20 that waited, the one asked about most recently waits on.
    EXPECT_FALSE(often.back()->receiveNow().has_value());
}

// A host of the cluster the master vouched for goes ahead of strangers once
// its yes has run out, however long ago those were asked about: 20
// strangers spend a second's questions, 20 never asked about wait, and the
// host's question, queued after them, is the first of the next second.
TEST_F(StrangerVerdicts, ASenderTheMasterVouchedForIsAskedAboutAheadOfStrangers) {
    dok::test::FakeClock clock(1711800000);
    openMaster();
    constexpr int kPerSecond = 20;
    auto spenders = namedSenders("spender", 1, kPerSecond);
    auto waiting = namedSenders("waiting", 50, kPerSecond);
    ASSERT_FALSE(HasFailure());
    RawSender host(kOutsiderAddr);
    ASSERT_TRUE(host.ok());
    ASSERT_EQ(sendNow(host, pingOf(1)), dok::kDatagramHeld);
    settle();
    auto r = host.receive();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->hdr.opCode, DOKE_OK);

    // Its yes runs out after 5 seconds.
    dok::test::FakeClock::advance(5);
    settle();
    for (auto& s : spenders)
        EXPECT_EQ(sendNow(*s, pingOf(2)), dok::kDatagramHeld);
    ASSERT_TRUE(master_->awaitRequests(1 + kPerSecond, DOK_VALID_HOST));
    for (auto& s : waiting)
        EXPECT_EQ(sendNow(*s, pingOf(3)), dok::kDatagramHeld);
    EXPECT_EQ(sendNow(host, pingOf(4)), dok::kDatagramHeld);
    settle();
    EXPECT_EQ(questions(), 1 + kPerSecond);
    for (auto& s : spenders)
        EXPECT_TRUE(s->receive().has_value());

    dok::test::FakeClock::advance(1);
    settle();
    settle();
    EXPECT_EQ(questions(), 1 + 2 * kPerSecond);
    r = host.receive();
    ASSERT_TRUE(r.has_value()) << "the host is asked about first in the next second";
    EXPECT_EQ(r->hdr.refCode, 4);
    EXPECT_EQ(r->hdr.opCode, DOKE_OK);
    EXPECT_FALSE(waiting.back()->receiveNow().has_value()) << "the last stranger waits on";
}

// At the bound of 64 questions in progress, all queued behind the second's
// 20, a sender never asked about takes the place of the question about the
// sender asked about most recently, which is told to try again; the sender
// is asked about in a later second.
TEST_F(StrangerVerdicts, AtTheBoundASenderAskedAboutLessRecentlyTakesAQueuedPlace) {
    dok::test::FakeClock clock(1711800000);
    openMaster();
    constexpr int kPerSecond = 20;
    constexpr int kPending = 64;
    auto asked = namedSenders("asked", 1, kPending);
    auto spenders = namedSenders("spender", 101, kPerSecond);
    auto newcomer = namedSenders("newcomer", 200, 1);
    ASSERT_FALSE(HasFailure());
    // Each of the 64 asked about once, 20 a second, each in the order it came.
    for (auto& s : asked)
        EXPECT_EQ(sendNow(*s, pingOf(1)), dok::kDatagramHeld);
    for (int second = 0; questions() < kPending && second < 5; second++) {
        settle();
        settle();
        dok::test::FakeClock::advance(1);
    }
    ASSERT_EQ(questions(), kPending);
    for (auto& s : asked)
        EXPECT_TRUE(s->receive().has_value());
    // Their noes gone, the 64 ask again behind senders that take this
    // second's questions.
    dok::test::FakeClock::advance(2);
    settle();
    for (auto& s : spenders)
        EXPECT_EQ(sendNow(*s, pingOf(2)), dok::kDatagramHeld);
    settle();
    ASSERT_EQ(questions(), kPending + kPerSecond);
    for (auto& s : spenders)
        EXPECT_TRUE(s->receive().has_value());
    for (auto& s : asked)
        EXPECT_EQ(sendNow(*s, pingOf(3)), dok::kDatagramHeld);

    EXPECT_EQ(sendNow(*newcomer[0], pingOf(4)), dok::kDatagramHeld) << "a place is made for the newcomer";
    settle();
    auto r = asked.back()->receive();
    ASSERT_TRUE(r.has_value()) << "the sender asked about most recently gave its place";
    EXPECT_EQ(r->hdr.refCode, 3);
    EXPECT_EQ(r->hdr.opCode, DOKE_NAME_PENDING);
    for (size_t i = 0; i + 1 < asked.size(); i++)
        EXPECT_FALSE(asked[i]->receiveNow().has_value()) << i;

    // A sender asked about as recently as the others finds no place.
    EXPECT_NE(sendNow(*asked.back(), pingOf(5)), dok::kDatagramHeld);
    r = asked.back()->receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, DOKE_NAME_PENDING);

    dok::test::FakeClock::advance(1);
    settle();
    settle();
    r = newcomer[0]->receive();
    ASSERT_TRUE(r.has_value()) << "the newcomer is asked about first in the next second";
    EXPECT_EQ(r->hdr.refCode, 4);
    EXPECT_EQ(r->hdr.opCode, DOKE_UNKNOWN_HOST);
}

// ---- Verdicts that follow the cluster ---------------------------------------------

// A verdict is kept for seconds only, as docs/senders.md promises. A no 2
// seconds: an address refused before its host joined is asked about again
// within seconds of the join, not refused for as long as a yes is kept. A yes
// 5 seconds: no host but the master and its candidates hears of a removal, so
// a host removed at the master is asked about again, and refused, within
// seconds.
TEST_F(StrangerVerdicts, EachVerdictIsAskedAgainWithinSeconds) {
    dok::test::FakeClock clock(1711800000);
    openMaster();
    struct Case {
        const char* what;
        std::string name;
        std::string addr;
        int before;  // the master's word at first
        int after;   // once the host has joined or left
        int life;    // seconds the first word is kept
    } cases[] = {
        {"refused before its host joined", "roamer", kOtherOutsiderAddr, DOKE_UNKNOWN_HOST, DOKE_OK, 2},
        {"vouched for until its host was removed", "outsider", kOutsiderAddr, DOKE_OK, DOKE_UNKNOWN_HOST, 5},
    };
    int asked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawSender s(c.addr);
        ASSERT_TRUE(s.ok());
        ASSERT_EQ(sendNow(s, pingOf(201)), dok::kDatagramHeld);
        settle();
        auto r = s.receive();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, c.before);

        changeVerdict(c.name, c.after);
        dok::test::FakeClock::advance(c.life - 1);
        EXPECT_NE(sendNow(s, pingOf(202)), dok::kDatagramHeld) << "the word is kept a while";
        r = s.receive();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, c.before);
        dok::test::FakeClock::advance(1);
        EXPECT_EQ(sendNow(s, pingOf(203)), dok::kDatagramHeld) << "the master is asked again";
        settle();
        r = s.receive();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.refCode, 203);
        EXPECT_EQ(r->hdr.opCode, c.after);
        EXPECT_EQ(questions(), asked += 2);
    }
}

// Whatever the master said, yes or no, judged the cluster as this host knew
// it: a host entering or leaving this host's table has every sender asked
// about again, at once.
TEST_F(StrangerVerdicts, EveryVerdictIsAskedAgainWhenAHostEntersOrLeavesTheTable) {
    dok::test::FakeClock clock(1711800000);
    openMaster();
    struct Sender {
        std::string addr;
        int verdict;
    } senders[] = {{kOutsiderAddr, DOKE_OK}, {kOtherOutsiderAddr, DOKE_UNKNOWN_HOST}};
    std::vector<std::unique_ptr<RawSender>> sockets;
    for (const Sender& x : senders) {
        sockets.push_back(std::make_unique<RawSender>(x.addr));
        ASSERT_TRUE(sockets.back()->ok());
    }
    const std::string joining = "198.18.0.40";
    ASSERT_TRUE(dok::test::addLoopbackAddress(joining));
    hostNode* joined = nullptr;
    const std::function<void()> changes[] = {
        [] {},
        [&] { joined = server("hostz", joining); },
        [&] {
            removeHost(myClusterPtr, joined);
            freeHostNodes(joined, 0);
        },
    };
    const char* what[] = {"first", "after a host joined", "after it left"};
    int ref = 500;
    for (size_t step = 0; step < std::size(changes); step++) {
        SCOPED_TRACE(what[step]);
        changes[step]();
        ASSERT_TRUE(step != 1 || joined != nullptr);
        for (size_t i = 0; i < std::size(senders); i++) {
            SCOPED_TRACE(senders[i].addr);
            EXPECT_EQ(sendNow(*sockets[i], pingOf(++ref)), dok::kDatagramHeld) << "the master is asked";
            settle();
            auto r = sockets[i]->receive();
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->hdr.refCode, ref);
            EXPECT_EQ(r->hdr.opCode, senders[i].verdict);
        }
        EXPECT_EQ(questions(), 2 * (int)(step + 1));
    }
}

// Once another host has taken over as master, what the former master said of
// senders, yes or no, is forgotten: the new master is asked, and its word
// taken; the former master is not asked again.
TEST_F(StrangerVerdicts, AfterATakeOverTheNewMasterIsAskedAboutEverySender) {
    dok::test::FakeClock clock(1711800000);
    openMaster();
    struct Case {
        const char* what;
        std::string name;
        std::string addr;
        int before;  // the former master's word
        int after;   // the new master's
    } cases[] = {
        {"refused by the former master", "roamer", kOtherOutsiderAddr, DOKE_UNKNOWN_HOST, DOKE_OK},
        {"vouched for by the former master", "outsider", kOutsiderAddr, DOKE_OK, DOKE_UNKNOWN_HOST},
    };
    std::vector<std::unique_ptr<RawSender>> senders;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        senders.push_back(std::make_unique<RawSender>(c.addr));
        ASSERT_TRUE(senders.back()->ok());
        ASSERT_EQ(sendNow(*senders.back(), pingOf(301)), dok::kDatagramHeld);
        settle();
        auto r = senders.back()->receive();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, c.before);
    }
    ASSERT_EQ(questions(), 2);

    // hostc, numbered before this host and the former master, takes over
    // (its announcement confirmed over a connection), with its own word.
    constexpr int kNewMasterPort = 36221;
    dok::test::FakeDok newMaster(kMarkerAddr, kNewMasterPort);
    newMaster.handle([&cases](const dok::test::Request& r) -> std::vector<dok::test::Answer> {
        const std::string asked = addressAskedAbout(r);
        dok::test::Answer a;
        a.code = DOKE_UNKNOWN_HOST;
        for (const Case& c : cases)
            if (c.addr == asked)
                a.code = c.after;
        return {a};
    });
    hostNode* hostc = findHostbyList(myClusterPtr->servers, "hostc");
    ASSERT_NE(hostc, nullptr);
    hostc->hostNo = 0;
    peerNode_->hostNo = 1;
    localNode_->hostNo = 2;
    isMasterCandidate = 1;
    AnnSpec spec;
    spec.master = "hostc";
    spec.cluster = myClusterPtr->name;
    spec.port = kNewMasterPort;
    spec.stamp = "";
    deliverConfirmed(spec, "hostc");
    ASSERT_EQ(myClusterPtr->masterPtr, hostc) << "the take-over";

    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(sendNow(*senders[i], pingOf(302)), dok::kDatagramHeld) << "the new master is asked";
        settle();
        auto r = senders[i]->receive();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.refCode, 302);
        EXPECT_EQ(r->hdr.opCode, cases[i].after);
    }
    EXPECT_EQ(newMaster.count(DOK_VALID_HOST), 2);
    EXPECT_EQ(questions(), 2) << "the former master is not asked again";
    newMaster.stop();
}

// ---- Changes over a connection ------------------------------------------------

// A stranger's change waits on its channel while the master is asked: the
// cluster's requests are served meanwhile; then the change is served (root of
// a host the master vouches for: its handler's answer) or refused.
TEST_F(StrangerVerdicts, AStrangersChangeWaitsForTheMastersWordWithoutHoldingTheLoop) {
    struct Case {
        const char* what;
        std::string addr;
        int reply;
    } cases[] = {
        // The lock handler answers a request without a body so.
        {"root of a host the master vouches for", kOutsiderAddr, DOKE_BAD_DATA},
        {"root of a host outside the cluster", kOtherOutsiderAddr, DOKE_NON_CLUSTER_HOST},
    };
    int privileged = 1023;
    int asked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        holdMaster();
        int ch = -1;
        auto stranger = connected(c.addr, &ch, privileged--);
        ASSERT_GE(ch, 0);
        stranger->send(rawRequest(tcpReq(DOK_LOCK_HOST, 321)));
        ASSERT_TRUE(readOne(DOK_LOCK_HOST));
        ASSERT_TRUE(stranger->openAndQuiet()) << "the change waits for the master's word";
        ASSERT_TRUE(master_->awaitRequests(++asked, DOK_VALID_HOST));
        EXPECT_EQ(addressAskedAbout(master_->requests().back()), c.addr)
            << "the question's first name is the sender's numeric address";

        // A user of a cluster host is served meanwhile.
        int userCh = -1;
        auto user = connected(kMarkerAddr, &userCh);
        user->send(rawRequest(tcpReq(DOK_GET_ALLHOSTS, 55)));
        ASSERT_TRUE(turnUntil([&] { return !user->openAndQuiet(); }));
        auto served = user->receive();
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->hdr.opCode, DOKE_OK);
        EXPECT_TRUE(stranger->openAndQuiet()) << "still waiting";

        // The daemon's own loop takes the word as it comes, and serves the
        // change.
        openMaster();
        ASSERT_TRUE(loopUntil([&] { return !stranger->openAndQuiet(); }));
        auto reply = stranger->receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->hdr.opCode, c.reply);
        EXPECT_EQ(reply->hdr.refCode, 321);
        EXPECT_TRUE(stranger->closedByDaemon());
        EXPECT_EQ(questions(), asked);
        dok::resetTcpDispatch();
    }
}

// Datagrams' senders, which anybody can make up, spend the 20 questions of
// their second: a stranger's change over a connection is still asked about
// in that second, and served.
TEST_F(StrangerVerdicts, DatagramsSendersLeaveTheQuestionsOfChangesOverAConnection) {
    dok::test::FakeClock clock(1711800000);
    openMaster();
    constexpr int kPerSecond = 20;
    auto senders = namedSenders("made-up", 1, kPerSecond);
    ASSERT_FALSE(HasFailure());
    for (auto& s : senders)
        EXPECT_EQ(sendNow(*s, pingOf(1)), dok::kDatagramHeld);
    settle();
    ASSERT_EQ(questions(), kPerSecond) << "the datagrams' senders spent their second's questions";

    int ch = -1;
    auto root = connected(kOutsiderAddr, &ch, 1023);
    ASSERT_GE(ch, 0);
    root->send(rawRequest(tcpReq(DOK_LOCK_HOST, 41)));
    ASSERT_TRUE(readOne(DOK_LOCK_HOST));
    ASSERT_TRUE(master_->awaitRequests(kPerSecond + 1, DOK_VALID_HOST))
        << "the change's sender is asked about in the same second";
    ASSERT_TRUE(turnUntil([&] { return !root->openAndQuiet(); }));
    auto reply = root->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->hdr.refCode, 41);
    EXPECT_EQ(reply->hdr.opCode, DOKE_BAD_DATA) << "the lock handler's answer to a request without a body";
    dok::resetTcpDispatch();
}

// A change only root, or root and the administrators, may ask costs no
// question from a sender that could prove neither: from an ordinary port,
// with administrators listed and no credential to verify, it is refused as
// its handler would refuse it, and nobody is asked about its host. From a
// privileged port, or with no administrators listed (anybody is one), or a
// change whose handler judges no user, the master is asked.
TEST_F(StrangerVerdicts, AChangeItsSenderCouldNotBeServedCostsNoQuestion) {
    openMaster();
    struct Admins {
        int ids[1] = {0};
        ~Admins() {
            nClusAdmins = 0;
            clusAdminIds = nullptr;
        }
    } admins;
    struct Case {
        const char* what;
        int code;
        int port;         // 0: an ordinary one
        int listed;       // administrators listed
        bool asked;       // the master is asked about the sender
        int reply;
    } cases[] = {
        {"a lock from an ordinary port", DOK_LOCK_HOST, 0, 1, false, DOKE_DENIED},
        {"a setconf from an ordinary port", DOK_UPDATE_CONF, 0, 1, false, DOKE_DENIED},
        {"a shutdown from an ordinary port", DOK_SHUTDOWN, 0, 1, false, DOKE_DENIED},
        {"a lock from a privileged port", DOK_LOCK_HOST, 1022, 1, true, DOKE_BAD_DATA},
        {"a lock with no administrators listed", DOK_LOCK_HOST, 0, 0, true, DOKE_BAD_DATA},
        {"a host registration from an ordinary port", DOK_REG_HOST, 0, 1, true, DOKE_BAD_DATA},
    };
    int asked = 0;
    int ref = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nClusAdmins = c.listed;
        clusAdminIds = admins.ids;
        admins.ids[0] = 4242;
        dok::forgetSenderVerdicts();
        int ch = -1;
        auto stranger = connected(kOutsiderAddr, &ch, c.port);
        ASSERT_GE(ch, 0);
        stranger->send(rawRequest(tcpReq(c.code, ++ref)));
        ASSERT_TRUE(turnUntil([&] { return !stranger->openAndQuiet(); }));
        auto reply = stranger->receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->hdr.refCode, ref);
        EXPECT_EQ(reply->hdr.opCode, c.reply);
        asked += c.asked ? 1 : 0;
        EXPECT_EQ(questions(), asked);
        dok::resetTcpDispatch();
    }
}

// With nobody to ask (no configuration yet, as on a host outside the master
// list just after its start; or no master known) a stranger's change is told
// to try again at once, nobody is asked, and nothing is logged as an error.
TEST_F(StrangerVerdicts, AChangeNobodyCanJudgeNowIsToldToTryAgain) {
    struct Case {
        const char* what;
        int ready;
        int masterKnown;
        int reply;
        const char* why;  // the line's end
    } cases[] = {
        {"no configuration yet", 0, 0, DOKE_CONF_NOT_READY,
         "refused: this host has no configuration from its master yet; it is to ask again shortly\n"},
        {"no master known", 1, 0, DOKE_MASTER_UNKNOWN, "refused: no master said whether its host is of the cluster\n"},
    };
    int privileged = 1023;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok::resetRefusalLines();
        dokConfReady = c.ready;
        myClusterPtr->masterKnown = c.masterKnown;
        LogCapture log;
        int ch = -1;
        auto stranger = connected(kOutsiderAddr, &ch, privileged--);
        stranger->send(rawRequest(tcpReq(DOK_SHUTDOWN, 9)));
        ASSERT_TRUE(turnUntil([&] { return !stranger->openAndQuiet(); }));
        auto reply = stranger->receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->hdr.opCode, c.reply);
        EXPECT_EQ(log.levelOf("processMsg: Request <" + std::to_string(DOK_SHUTDOWN) + "> from "), LOG_WARNING)
            << log.text();
        EXPECT_TRUE(log.contains(c.why)) << log.text();
        EXPECT_FALSE(log.contains("No Master Information")) << log.text();
        dok::resetTcpDispatch();
    }
    EXPECT_EQ(questions(), 0);
}

// ---- The strangers' share of the channels ----------------------------------------

// With the default limits: one idle connection from each of 300 addresses
// outside the cluster holds no more than the strangers' share, and a user of
// a cluster host still gets a channel; with the ordinary ports' channels all
// held by users of the cluster's hosts, a stranger takes none of their
// places.
TEST_F(StrangerVerdicts, StrangersHoldASmallShareOfTheChannelsAndPushNoUserOut) {
    constexpr int kShare = DOK_CHANNEL_MAP_SIZE / 16;
    constexpr int kOrdinaryChannels = DOK_CHANNEL_MAP_SIZE * 3 / 4;
    auto strangersHeld = [] {
        int n = 0;
        for (int c = 0; c < DOK_CHANNEL_MAP_SIZE; c++)
            n += dok::acceptedChannels[c].open && clientMap[c] == nullptr;
        return n;
    };
    std::vector<std::unique_ptr<TcpClient>> strangers;
    for (int i = 0; i < kOrdinaryChannels; i++) {
        const std::string addr = "198.18." + std::to_string(4 + i / 250) + "." + std::to_string(1 + i % 250);
        ASSERT_TRUE(dok::test::addLoopbackAddress(addr));
        strangers.push_back(std::make_unique<TcpClient>(addr));
        ASSERT_TRUE(strangers.back()->ok()) << i;
        ASSERT_TRUE(acceptOne()) << i;
    }
    EXPECT_EQ(strangersHeld(), kShare);
    int ch = -1;
    auto user = connected(kPeerAddr, &ch);
    EXPECT_GE(ch, 0) << "a user of a cluster host is served";
    for (int c = 0; c < DOK_CHANNEL_MAP_SIZE; c++)
        if (dok::acceptedChannels[c].open)
            shutdownChannel(c);
    strangers.clear();
    user.reset();

    // Users of ten cluster hosts (at most 32 connections each) hold every
    // channel of the ordinary ports.
    std::vector<std::unique_ptr<TcpClient>> users;
    for (int h = 0; h < 10; h++) {
        const std::string addr = "198.18.6." + std::to_string(1 + h);
        ASSERT_TRUE(dok::test::addLoopbackAddress(addr));
        ASSERT_NE(server("user" + std::to_string(h), addr), nullptr);
        for (int i = 0; i < kOrdinaryChannels / 10; i++) {
            users.push_back(std::make_unique<TcpClient>(addr));
            ASSERT_TRUE(users.back()->ok());
            ASSERT_TRUE(acceptOne());
            ASSERT_GE(channelOf(*users.back()), 0);
        }
    }
    const int pushedOut = ioCounters.tcpPushedOut;
    TcpClient stranger(kOutsiderAddr);
    ASSERT_TRUE(stranger.ok());
    ASSERT_TRUE(acceptOne());
    EXPECT_TRUE(stranger.closedByDaemon()) << "no channel of a user is given up for a stranger";
    EXPECT_EQ(ioCounters.tcpPushedOut, pushedOut);
    for (auto& u : users)
        EXPECT_TRUE(u->openAndQuiet());
}

// Strangers' changes waiting for the master's word hold the strangers' whole
// share, five addresses five connections each: a stranger from an address
// holding none takes the place of the change of an address holding the most
// that waited longest, and its own change waits in turn.
TEST_F(StrangerVerdicts, AStrangerHoldingNoChannelTakesTheWaitingPlaceOfAnAddressHoldingTheMost) {
    holdMaster();
    constexpr int kShare = DOK_CHANNEL_MAP_SIZE / 16;
    constexpr int kAddresses = 5;
    int port = 1023;
    std::vector<std::string> addresses;
    for (int a = 0; a < kAddresses; a++) {
        addresses.push_back("198.18.3." + std::to_string(150 + a));
        ASSERT_TRUE(dok::test::addLoopbackAddress(addresses.back()));
        named("waiter" + std::to_string(a), addresses.back(), DOKE_OK);
    }
    std::vector<std::unique_ptr<TcpClient>> waiting;
    for (const std::string& addr : addresses) {
        for (int i = 0; i < kShare / kAddresses; i++) {
            int ch = -1;
            waiting.push_back(connected(addr, &ch, port--));
            ASSERT_GE(ch, 0);
            waiting.back()->send(rawRequest(tcpReq(DOK_LOCK_HOST, 700 + (int)waiting.size())));
            ASSERT_TRUE(readOne(DOK_LOCK_HOST));
        }
    }
    for (auto& w : waiting)
        ASSERT_TRUE(w->openAndQuiet()) << "each change waits for the master's word";

    int ch = -1;
    auto newcomer = connected(kOtherOutsiderAddr, &ch, port--);
    ASSERT_GE(ch, 0) << "the newcomer is kept";
    newcomer->send(rawRequest(tcpReq(DOK_LOCK_HOST, 799)));
    ASSERT_TRUE(readOne(DOK_LOCK_HOST));
    EXPECT_TRUE(newcomer->openAndQuiet()) << "its change waits for the master's word";
    EXPECT_TRUE(waiting.front()->closedByDaemon()) << "the change that waited longest gave its place";
    for (size_t i = 1; i < waiting.size(); i++)
        EXPECT_TRUE(waiting[i]->openAndQuiet()) << i;
    openMaster();
}

}  // namespace
}  // namespace daemontest
