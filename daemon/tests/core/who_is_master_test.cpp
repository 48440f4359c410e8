// Tests of the master's answer to the question who the master is, taken by
// the daemon's own main loop from its socket, with and without the listener
// thread: a question is answered only when it comes from one of the asking
// host's own addresses, and the answer goes to that address, never to the
// host the body names from anywhere else; and one address asking again and
// again is answered a few times, not once a question, however many hosts'
// addresses ask in turn.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/config_step.h"
#include "daemon/master/announce.h"
#include "daemon/tests/announce_bytes.h"
#include "daemon/tests/dispatch_fixture.h"
#include "daemon/tests/sent_dgrams.h"
#include "tests/support/fake_clock.h"
#include "tests/support/forged_sender.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/scoped_hook.h"

namespace {

using daemontest::DaemonMode;
using daemontest::RawHeader;
using daemontest::RawReply;
using daemontest::RawSender;

class WhoIsMasterQuestion : public daemontest::DispatchFixture, public testing::WithParamInterface<DaemonMode> {
protected:
    // A second address of hostc, which hostc's name lists beside its first.
    static constexpr const char* kSecondAddr = "198.18.0.30";

    void SetUp() override {
        DispatchFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_TRUE(dok::test::addLoopbackAddress(kSecondAddr));
        nstest::dns().add("hostc", {daemontest::kMarkerAddr, kSecondAddr});
        nstest::dns().reverse[kSecondAddr] = "hostc";
        local_->masterKnown = 1;
        local_->masterPtr = localNode_;
        startDaemon(GetParam());
    }
};

// The question from each sender's daemon port, naming the asker given, then
// a marker served after it; what reached each daemon port of hostb's and
// hostc's. Only the asker's own address hears the master, and only once.
TEST_P(WhoIsMasterQuestion, IsAnsweredOnlyFromTheAskersOwnAddressAndToIt) {
    RawSender hostb(daemontest::kPeerAddr, RawSender::Port::Daemon, daemontest::kDokPort);
    RawSender hostcFirst(daemontest::kMarkerAddr, RawSender::Port::Daemon, daemontest::kDokPort);
    RawSender hostcSecond(kSecondAddr, RawSender::Port::Daemon, daemontest::kDokPort);
    ASSERT_TRUE(hostb.ok() && hostcFirst.ok() && hostcSecond.ok());
    RawSender* const ports[] = {&hostb, &hostcFirst, &hostcSecond};
    struct Case {
        const char* what;
        RawSender* from;
        const char* asker;
        RawSender* answered;  // the one port that hears the master, or none
    } cases[] = {
        {"hostb's daemon naming hostc", &hostb, "hostc", nullptr},
        {"hostc's daemon naming hostb", &hostcFirst, "hostb", nullptr},
        {"hostc's second address naming hostb", &hostcSecond, "hostb", nullptr},
        {"hostc's daemon naming itself", &hostcFirst, "hostc", &hostcFirst},
        {"hostc's second address naming hostc", &hostcSecond, "hostc", &hostcSecond},
    };
    int ref = 7000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        daemontest::AnnSpec question;
        question.flags = ANN_WHO_IS_MASTER;
        question.cluster = "";
        question.master = c.asker;
        c.from->send(daemontest::announcementBytes(question), daemonAddr());
        RawHeader ping;
        ping.refCode = ++ref;
        marker_->send(daemontest::rawRequest(ping), daemonAddr());
        std::vector<RawReply> heard[3];
        bool marked = false;
        auto collect = [&] {
            for (size_t i = 0; i < 3; i++)
                while (std::optional<RawReply> r = ports[i]->receiveNow())
                    heard[i].push_back(*r);
            while (std::optional<RawReply> r = marker_->receiveNow())
                marked = marked || r->hdr.refCode == ref;
        };
        const bool done = loopUntil([&] {
            collect();
            for (size_t i = 0; i < 3; i++)
                if (ports[i] == c.answered && heard[i].empty())
                    return false;
            return marked;
        });
        collect();
        ASSERT_TRUE(done) << "the question or the marker was not served";
        for (size_t i = 0; i < 3; i++) {
            if (ports[i] != c.answered) {
                EXPECT_TRUE(heard[i].empty()) << "port " << i << " heard " << heard[i].size() << " datagrams";
                continue;
            }
            ASSERT_EQ(heard[i].size(), 1u) << "port " << i;
            RawHeader h;
            h.opCode = heard[i][0].hdr.opCode;
            auto a = daemontest::decodeAnnouncement(daemontest::rawRequest(h, heard[i][0].body));
            ASSERT_TRUE(a.has_value() && a->complete);
            EXPECT_STREQ(a->reg.masterName, "hosta");
            EXPECT_EQ(a->reg.flags & ANN_WHO_IS_MASTER, 0);
        }
    }
}

// hostc's daemon port asks 200 times a second for 20 seconds, as anyone may
// from its address: hostc hears the master, but no more than once in 2
// seconds, and the questions not answered make a line, not a line each. A
// minute later hostc's daemon, started again, asks once and is answered at
// once.
TEST_P(WhoIsMasterQuestion, QuestionsByTheThousandFromAHostsAddressDrawAFewAnswers) {
    dok::test::FakeClock clock(1711800000);
    RawSender hostc(daemontest::kMarkerAddr, RawSender::Port::Daemon, daemontest::kDokPort);
    ASSERT_TRUE(hostc.ok());
    daemontest::AnnSpec question;
    question.flags = ANN_WHO_IS_MASTER;
    question.cluster = "";
    question.master = "hostc";
    const std::string bytes = daemontest::announcementBytes(question);
    dok::test::LogCapture log;
    int ref = 9000;
    // Sends count questions, then a marker, and serves both (and waits for
    // an answer when one is due): the answers hostc heard meanwhile.
    auto ask = [&](int count, bool answerDue) {
        for (int i = 0; i < count; i++)
            hostc.send(bytes, daemonAddr());
        RawHeader ping;
        ping.refCode = ++ref;
        marker_->send(daemontest::rawRequest(ping), daemonAddr());
        int heard = 0;
        bool marked = false;
        EXPECT_TRUE(loopUntil([&] {
            while (std::optional<RawReply> r = hostc.receiveNow())
                heard++;
            while (std::optional<RawReply> r = marker_->receiveNow())
                marked = marked || r->hdr.refCode == ref;
            return marked && (heard > 0 || !answerDue);
        })) << (answerDue ? "hostc's question was not answered" : "the marker was not served");
        return heard;
    };
    constexpr int kSeconds = 20;
    int answers = 0;
    for (int second = 0; second < kSeconds; second++) {
        answers += ask(200, second == 0);
        clock.advance(1);
    }
    answers += ask(0, false);
    EXPECT_GE(answers, 1) << "hostc never heard the master";
    EXPECT_LE(answers, kSeconds / 2) << "hostc's address drew " << answers << " answers to " << 200 * kSeconds
                                     << " questions in " << kSeconds << " seconds";
    int lines = 0;
    for (const dok::test::LogCapture::Line& l : log.lines())
        lines += l.text.find("The question who the master is from") != std::string::npos;
    EXPECT_LE(lines, 2) << log.text();

    clock.advance(60);
    EXPECT_EQ(ask(1, true), 1) << "hostc's question a minute later";
}

// 4,200 hosts of the cluster, whose machines are down, ask in turn from
// their own addresses' daemon ports, each once a second of the daemon's
// clock for 6 seconds, as anyone on their network may send for them: each
// hears the master at most once in 5 seconds, so at most twice in the 6
// (8,400 answers to 25,200 questions), however many hosts there are. The
// answers are recorded rather than sent.
TEST_P(WhoIsMasterQuestion, QuestionsFromThousandsOfHostsInTurnDrawOneAnswerPerHostIn5Seconds) {
    constexpr int kHosts = 4200;
    constexpr int kSeconds = 6;
    constexpr int kAnswersPerHost = 2;
    constexpr uint32_t kFirstAddr = 0xC6130001;  // 198.19.0.1 on
    constexpr int kPerBatch = 100;               // what the daemon's socket holds at once, with room to spare
    std::vector<std::string> questions;
    for (int i = 0; i < kHosts; i++) {
        const std::string name = "hd" + std::to_string(i);
        const struct in_addr a = {htonl(kFirstAddr + (uint32_t)i)};
        char address[INET_ADDRSTRLEN] = "";
        ASSERT_NE(server(name, inet_ntop(AF_INET, &a, address, sizeof address)), nullptr) << name;
        daemontest::AnnSpec question;
        question.flags = ANN_WHO_IS_MASTER;
        question.cluster = "";
        question.master = name;
        questions.push_back(daemontest::announcementBytes(question));
    }
    // As the configuration step notes them: known senders, served ahead of
    // strangers.
    dok::noteClusterSenders();
    dok::test::ForgedFlood flood;
    ASSERT_TRUE(flood.ok());
    dok::test::FakeClock clock(1711800000);
    daemontest::sentDgrams().clear();
    dok::test::ScopedHook<int (*)(const char*, int, struct sockaddr_storage*)> record{
        dokDgramSendHook, daemontest::recordAnnouncements};
    int sent = 0;
    bool sendsOk = true;
    for (int second = 0; second < kSeconds; second++) {
        // A batch of questions in turn, the next one sent once the main loop
        // has served them all; every question served before the daemon's
        // clock moves on.
        int next = 0;
        auto sendBatch = [&] {
            for (int k = 0; k < kPerBatch && next < kHosts; k++, next++, sent++)
                sendsOk = flood.send(kFirstAddr + (uint32_t)next, daemontest::kDokPort, daemonAddr(),
                                     questions[(size_t)next]) &&
                          sendsOk;
        };
        sendBatch();
        ASSERT_TRUE(loopUntilAfterTurn([&] {
            if (ioCounters.udpIn[DOK_MASTER_ANN] < sent)
                return false;
            if (next == kHosts)
                return true;
            sendBatch();
            return false;
        })) << "second " << second << ": " << ioCounters.udpIn[DOK_MASTER_ANN] << " of " << sent
            << " questions served";
        ASSERT_TRUE(sendsOk) << strerror(errno);
        clock.advance(1);
    }
    std::map<std::string, int> answers;
    for (const daemontest::SentDgram& d : daemontest::sentDgrams())
        if (d.port == daemontest::kDokPort)
            answers[d.to]++;
    int most = 0;
    std::string mostAt;
    for (const auto& [at, n] : answers)
        if (n > most) {
            most = n;
            mostAt = at;
        }
    EXPECT_EQ(answers.size(), (size_t)kHosts) << "hosts that heard the master";
    EXPECT_LE(most, kAnswersPerHost) << mostAt << " heard the master " << most << " times in " << kSeconds
                                     << " seconds; " << daemontest::sentDgrams().size() << " answers to " << sent
                                     << " questions";
}

INSTANTIATE_TEST_SUITE_P(EachReader, WhoIsMasterQuestion,
                         testing::Values(DaemonMode::Listener, DaemonMode::Channel), daemontest::modeName);

}  // namespace
