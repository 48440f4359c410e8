// Tests of the UDP request dispatch over real sockets in a network namespace:
// undecodable headers and invalid codes, the refusal of senders outside the
// cluster (with the rule that no daemon is ever answered), floating clients,
// the readiness gate, the codes served without a look-up, the changes that
// come only over a connection, codes without a UDP handler, no reply to a
// daemon port, the room replies to unknown senders and to one address may
// take, nothing of one datagram carried into the next, and errorBack.
#include <linux/sockios.h>
#include <optional>
#include <set>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "base/params.h"
#include "comm/wire/admin_msg.h"
#include "comm/channel/channel_sock.h"
#include "comm/channel/socket.h"
#include "comm/net/sockaddr.h"
#include "daemon/core/daemon_stop.h"
#include "daemon/core/heartbeat.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/reply_room.h"
#include "daemon/tests/dispatch_fixture.h"
#include "daemon/tests/full_socket.h"
#include "daemon/tests/handler_call.h"
#include "daemon/master/decision.h"
#include "daemon/master/load_adjust.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_dok.h"
#include "tests/support/forged_sender.h"
#include "tests/support/fresh_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;
using Port = RawSender::Port;

std::string fieldAt(const std::string& addr, int port) {
    return addr + ":" + std::to_string(port);
}

RawHeader req(int code, int ref = 77, int version = NUV_XDR_VERSION) {
    RawHeader h;
    h.opCode = code;
    h.refCode = ref;
    h.version = version;
    return h;
}

class UdpDispatch : public DispatchFixture {
protected:
    void SetUp() override {
        DispatchFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        startDaemon();
        peer_ = std::make_unique<RawSender>(kPeerAddr);
        ASSERT_TRUE(peer_->ok());
    }
    void TearDown() override {
        peer_.reset();
        DispatchFixture::TearDown();
    }

    std::unique_ptr<RawSender> peer_;
};

// ---- Header and request code ------------------------------------------------

TEST_F(UdpDispatch, ATruncatedRequestIsDroppedAndNeverReadFromAnEarlierOnesBytes) {
    // A long request fills the daemon's reused buffer; its truncated copy
    // would decode from the leftovers if more than the bytes received were
    // read.
    const std::string full = rawRequest(req(DOK_PING, 31), std::string(1000, 'x'));
    peer_->send(full, daemonAddr());
    ASSERT_EQ(serveNext(), 1);
    auto first = peer_->receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->hdr.opCode, DOKE_OK);

    LogCapture log;
    for (size_t cut : {size_t(10), size_t(3)}) {
        dok::resetUdpDispatch();  // each line the first of its sender
        dok::resetRefusalLines();
        peer_->send(full.substr(0, cut), daemonAddr());
        EXPECT_EQ(serveNext(), 0) << cut << " bytes";
        EXPECT_TRUE(silentTowards(*peer_)) << cut << " bytes";
    }
    const std::string from = fieldAt(kPeerAddr, peer_->port());
    EXPECT_TRUE(log.contains("dispatchUdpRequest: xdr_NUVHeader() failed. Received request <10> from " + from +
                             ". XDR version is 26."))
        << log.text();
    EXPECT_TRUE(log.contains("dispatchUdpRequest: xdr_NUVHeader() failed. Received request <0> from " + from))
        << "too short to name its code: " << log.text();
    EXPECT_EQ(ioCounters.udpIn[DOK_PING], 3) << "the full request and the two markers";
}

TEST_F(UdpDispatch, InvalidCodesAreLoggedAndAnsweredUnlessFromANewerPeer) {
    // Codes outside 1 to 206 index no table, even with timing on.
    perflogInterval = 1;
    struct Case {
        int code;
        int version;
        bool answered;
    } cases[] = {
        {0, NUV_XDR_VERSION, true}, {300, NUV_XDR_VERSION, true}, {65535, NUV_XDR_VERSION, true},
        {0, NUV_XDR_VERSION + 1, false}, {300, NUV_XDR_VERSION + 1, false},
    };
    for (const Case& c : cases) {
        // Each case's line is the first of its sender (see the rate limit below).
        dok::resetUdpDispatch();
        dok::resetRefusalLines();
        LogCapture log;
        RawSender s(kPeerAddr);
        EXPECT_EQ(request(s, req(c.code, 900, c.version)), 1) << c.code << " is served";
        auto r = answerTo(s);
        if (c.answered) {
            ASSERT_TRUE(r.has_value()) << c.code;
            EXPECT_EQ(r->hdr.opCode, DOKE_BAD_REQCODE);
            EXPECT_EQ(r->hdr.refCode, 900);
        } else {
            EXPECT_FALSE(r.has_value()) << c.code << " vers " << c.version;
            EXPECT_FALSE(log.contains("Unknown request code")) << log.text();
        }
        EXPECT_TRUE(log.contains("Request <" + std::to_string(c.code) + "> received from host<hostb> " +
                                 fieldAt(kPeerAddr, s.port()) + " is not valid"))
            << log.text();
    }
    perflogInterval = 0;
    for (int code = 0; code < DOK_REQ_SLOTS; code++) {
        if (code != DOK_PING) {
            EXPECT_EQ(ioCounters.udpIn[code], 0) << code;
            EXPECT_EQ(oUdpCnt[code], 0) << code << ": the invalid codes' answers are not counted";
        }
    }
}

// A sender's refusals are logged once, then summed up once an interval: a
// stream of them from any number of ports cannot fill the log.
TEST_F(UdpDispatch, RefusalLinesAreRateLimitedPerSenderAndReason) {
    dok::test::FakeClock clock(1000000);
    LogCapture log;
    for (int i = 0; i < 5; i++) {
        RawSender stranger(kStrangerAddr);  // a new port each time
        request(stranger, req(DOK_GET_CLUSNAME));
    }
    const std::string line = "Received request <" + std::to_string(DOK_GET_CLUSNAME) + "> from unknown host";
    std::string text = log.text();
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << "one line for the five";
    // The look-up's line of an address without a name: a stranger's, or a
    // forged one, which is no fault of the daemon's.
    const std::string unknownBy = "dispatchUdpRequest: Host " + kStrangerAddr + ":";
    EXPECT_EQ(log.levelOf(unknownBy), LOG_WARNING) << text;
    EXPECT_EQ(text.find(unknownBy), text.rfind(unknownBy)) << "one line for the five";
    RawSender outsider(kOutsiderAddr);
    request(outsider, req(DOK_GET_CLUSNAME));
    EXPECT_TRUE(log.contains("from non-")) << "another sender has its own line\n" << log.text();

    dok::test::FakeClock::advance(60);
    RawSender stranger(kStrangerAddr);
    request(stranger, req(DOK_GET_CLUSNAME));
    EXPECT_TRUE(log.contains("dispatchUdpRequest: 5 requests from " + kStrangerAddr +
                             " refused (unknown host) since the last line"))
        << log.text();
}

// A sender that cycles through unknown codes, from any of its ports, gets no
// more lines than one repeating a code: one, then a count a minute.
TEST_F(UdpDispatch, CodesWithoutAUdpHandlerAreUnknownAndLoggedOncePerSender) {
    dok::test::FakeClock clock(1000000);
    LogCapture log;
    const int tcpOnly[] = {DOK_LOAD_ADJ, DOK_VALID_HOST, DOK_SDOKCONF_REQ, DOK_GET_ALLHOSTS, DOK_CMD_SHOWCONF,
                           DOK_LIVE_CONF, 200, 201, 202, 203, 204, 205, 206, 15, 18, 99};
    RawSender other(kPeerAddr);
    for (int code : tcpOnly) {
        for (RawSender* s : {peer_.get(), &other}) {
            auto r = ask(*s, req(code, 500 + code));
            ASSERT_TRUE(r.has_value()) << code;
            EXPECT_EQ(r->hdr.opCode, DOKE_BAD_REQCODE) << code;
            EXPECT_EQ(r->hdr.refCode, 500 + code);
            EXPECT_EQ(r->hdr.version, NUV_XDR_VERSION);
            EXPECT_EQ(r->hdr.length, 0u);
            EXPECT_EQ(r->size, 16u) << "a header alone";
        }
        EXPECT_EQ(oUdpCnt[code], 2) << code;
    }
    const std::string first = "dispatchUdpRequest: Unknown request code " + std::to_string(DOK_LOAD_ADJ) +
                              " vers 26 from " + fieldAt(kPeerAddr, peer_->port());
    const std::string text = log.text();
    EXPECT_NE(text.find(first), std::string::npos) << text;
    EXPECT_EQ(text.find("Unknown request code"), text.rfind("Unknown request code")) << "one line: " << text;

    dok::test::FakeClock::advance(60);
    ask(other, req(DOK_LOAD_ADJ));
    EXPECT_TRUE(log.contains("dispatchUdpRequest: 32 requests from " + kPeerAddr +
                             " refused (unknown request code) since the last line"))
        << log.text();
}

// ---- Refused senders ---------------------------------------------------------

TEST_F(UdpDispatch, RefusedSendersAreAnsweredOnlyWhenTheyAreNoDaemon) {
    // The outsider resolves to a host of no cluster; the stranger does not
    // resolve fieldAt all.
    nstest::dns().add("outsider", {kOutsiderAddr});
    nstest::dns().reverse[kOutsiderAddr] = "outsider";
    struct Case {
        const char* what;
        bool master;
        const char* rejectSetting;  // QAL_REJECT_NONQALHOST
        int floating;               // FLOAT_CLIENTS
        std::string sender;
        Port port;
        int reply;           // 0: none
        const char* logged;  // "unknown host", "peer dok", "no master", "no name" or ""
        int code = DOK_PING;
    } cases[] = {
        {"unknown host on the master", true, nullptr, 0, kStrangerAddr, Port::Ordinary, DOKE_UNKNOWN_HOST,
         "unknown host"},
        {"unknown host on a privileged port", true, nullptr, 0, kStrangerAddr, Port::Privileged,
         DOKE_UNKNOWN_HOST, "unknown host"},
        {"unknown daemon on the master", true, nullptr, 0, kStrangerAddr, Port::Daemon, 0, "unknown host"},
        // Another host asks the master about a sender that has a name; no
        // master is known here, so nobody is asked and the sender is told to
        // try later.
        {"master cannot be asked", false, nullptr, 0, kOutsiderAddr, Port::Ordinary, DOKE_MASTER_UNKNOWN,
         "no master"},
        {"daemon while the master cannot be asked", false, nullptr, 0, kOutsiderAddr, Port::Daemon, 0, "no master"},
        {"no name, on another host", false, nullptr, 0, kStrangerAddr, Port::Ordinary, DOKE_UNKNOWN_HOST, "no name"},
        {"floating client refused", true, nullptr, 1, kOutsiderAddr, Port::Ordinary, DOKE_NOT_ADMITTED, ""},
        {"daemon refused as floating client", true, nullptr, 1, kOutsiderAddr, Port::Daemon, 0,
         "peer dok"},
        {"resolvable host without floating clients", true, nullptr, 0, kOutsiderAddr, Port::Ordinary, 0, ""},
        // The question who the master is hears at once that its sender is
        // outside the cluster, but at a daemon's port.
        {"who is the master, resolvable host", true, nullptr, 0, kOutsiderAddr, Port::Ordinary,
         DOKE_NON_CLUSTER_HOST, "", DOK_GET_MASTINFO},
        {"who is the master, privileged port", true, nullptr, 0, kOutsiderAddr, Port::Privileged,
         DOKE_NON_CLUSTER_HOST, "", DOK_GET_MASTINFO},
        {"who is the master, daemon", true, nullptr, 0, kOutsiderAddr, Port::Daemon, 0, "", DOK_GET_MASTINFO},
        {"who is the master, floating client refused", true, nullptr, 1, kOutsiderAddr, Port::Ordinary,
         DOKE_NOT_ADMITTED, "", DOK_GET_MASTINFO},
        {"who is the master, no name", true, nullptr, 0, kStrangerAddr, Port::Ordinary, DOKE_UNKNOWN_HOST,
         "unknown host", DOK_GET_MASTINFO},
        {"rejecting, daemon on the master", true, "y", 0, kStrangerAddr, Port::Daemon, 0, ""},
        {"rejecting, on the master", true, "y", 0, kStrangerAddr, Port::Ordinary, DOKE_NON_CLUSTER_HOST, ""},
        {"rejecting, resolvable host", true, "y", 1, kOutsiderAddr, Port::Ordinary, DOKE_NON_CLUSTER_HOST, ""},
        {"rejecting, master cannot be asked", false, "y", 0, kOutsiderAddr, Port::Ordinary, DOKE_MASTER_UNKNOWN,
         "no master"},
        {"rejecting, no name, on another host", false, "y", 0, kStrangerAddr, Port::Ordinary, DOKE_NON_CLUSTER_HOST,
         "no name"},
        // Another daemon takes any reply for a request and could answer it
        // with an error of its own: it is never answered.
        {"rejecting, daemon on another host", false, "y", 0, kStrangerAddr, Port::Daemon, 0, "no name"},
    };
    int rejected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(LC_TRACE);
        dok::resetUdpDispatch();  // each case's line the first of its sender
        dok::resetRefusalLines();
        masterMe = c.master ? 1 : 0;
        setFloatClientMax(c.floating);
        // The admission's range leaves the outsider out.
        setFloatClientAddrRange(c.floating > 0 ? "10.1.1.1" : nullptr);
        dok::test::ParamRow reject(dokParams, DP_QAL_REJECT_NONQALHOST, c.rejectSetting);
        RawSender s(c.sender, c.port, kDokPort);
        ASSERT_TRUE(s.ok()) << strerror(errno);
        EXPECT_EQ(request(s, req(c.code, 321)), 0) << "dropped";
        auto r = answerTo(s);
        if (c.reply == 0) {
            EXPECT_FALSE(r.has_value()) << "answered " << (r ? r->hdr.opCode : 0);
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->hdr.opCode, c.reply);
            EXPECT_EQ(r->hdr.refCode, 321);
            EXPECT_EQ(r->size, 16u);
        }
        const std::string from = fieldAt(c.sender, s.port());
        const std::string received = "dispatchUdpRequest: Received request <" + std::to_string(c.code) + "> from ";
        EXPECT_TRUE(log.contains(received + "non-NUV host " + from)) << log.text();
        const std::string kind = c.logged;
        if (kind == "unknown host") {
            EXPECT_TRUE(log.contains(received + "unknown host <" + from + ">")) << log.text();
        } else if (kind == "peer dok") {
            EXPECT_TRUE(log.contains(received + "peer dok from host " + from + ", ignoring...")) << log.text();
        }
        // Without a master nobody is asked, and a sender without a name is
        // refused as unknown: neither is this daemon's fault, and each line
        // goes through the refusal limit.
        if (kind == "no name") {
            EXPECT_EQ(log.levelOf(received + "unknown host <" + from + ">"), LOG_WARNING) << log.text();
        }
        EXPECT_FALSE(log.contains("callMasterTcp: No Master Information.")) << log.text();
        EXPECT_FALSE(log.contains("validateHostbyAddr: Invalid hostAddr.")) << log.text();
        EXPECT_EQ(ioCounters.udpRejected[DOK_PING] + ioCounters.udpRejected[DOK_GET_MASTINFO], ++rejected);
    }
    EXPECT_EQ(floatClientPool.assigned, 0);
}

TEST_F(UdpDispatch, AnIncompleteRecordCountsAsUnknownWithTheSpecialDnsSetting) {
    // hostb's record without its status words, as a record left half-made.
    struct Restore {
        hostNode* node;
        int* status;
        ~Restore() { node->status = status; }
    } restore{peerNode_, peerNode_->status};
    peerNode_->status = nullptr;
    struct Case {
        const char* what;
        const char* setting;
        bool master;
        Port port;
        int reply;
    } cases[] = {
        {"without the setting the record serves", nullptr, true, Port::Ordinary, DOKE_OK},
        {"only Y counts", "yes", true, Port::Ordinary, DOKE_OK},
        // The master cannot ask itself: it looks the address up, and a host
        // it finds is for the floating-client admission, which admits none.
        {"on the master", "Y", true, Port::Ordinary, 0},
        // Another host asks the master, which cannot be asked: the record
        // stays, and it is told it was not admitted.
        {"on another host", "Y", false, Port::Ordinary, DOKE_NOT_ADMITTED},
        {"any case", "y", false, Port::Ordinary, DOKE_NOT_ADMITTED},
        {"a daemon is not answered", "y", false, Port::Daemon, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(LC_COMM);
        masterMe = c.master ? 1 : 0;
        dok::test::ParamRow dns(dokParams, DP_QAL_SPECIAL_DNS_ENV, c.setting);
        RawSender s(kPeerAddr, c.port, kDokPort);
        ASSERT_TRUE(s.ok());
        request(s, req(DOK_PING));
        auto r = answerTo(s);
        if (c.reply == 0) {
            EXPECT_FALSE(r.has_value());
            if (c.port == Port::Daemon) {
                EXPECT_TRUE(log.contains("Received request <10> from peer dok from host <hostb> " +
                                         fieldAt(kPeerAddr, kDokPort) + ", ignoring..."))
                    << log.text();
            }
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->hdr.opCode, c.reply);
        }
    }
}

TEST_F(UdpDispatch, InADesktopClusterARefusedSenderIsReportedOnlyWhenTracing) {
    dok::test::inFreshProcess([this] {
        if (IsSkipped())
            return;
        dok::test::ParamRow window(genParams_, GP_QAL_DT_CLUSTER_WINDOW, "9-10");
        RawSender s(kStrangerAddr);
        const std::string line = "dispatchUdpRequest: Received request <10> from  host <" +
                                 fieldAt(kStrangerAddr, s.port()) + ">; this host is not part of the NUV cluster.";
        {
            LogCapture quiet(0);
            request(s, req(DOK_PING));
            EXPECT_FALSE(quiet.contains("from non-NUV host")) << quiet.text();
            EXPECT_FALSE(quiet.contains(line)) << quiet.text();
        }
        LogCapture tracing(LC_TRACE);
        dok::resetUdpDispatch();  // the line is the sender's first again
        dok::resetRefusalLines();
        request(s, req(DOK_PING));
        EXPECT_TRUE(tracing.contains(line)) << tracing.text();
        EXPECT_EQ(ioCounters.udpRejected[DOK_PING], 2);
    });
}

// ---- Floating clients ----------------------------------------------------------

TEST_F(UdpDispatch, AFloatingClientIsServedAtOnceAndKnownByItsNodeAfterwards) {
    dok::test::EnvGuard env;
    env.set("TZ", "UTC0");
    tzset();
    const time_t now = 1711800000 + 5 * 3600;
    dok::test::FakeClock clock(now);
    nstest::dns().add("fc1", {kOutsiderAddr});
    nstest::dns().reverse[kOutsiderAddr] = "fc1";
    setFloatClientMax(2);
    const int nodesBefore = numHostNodes;

    RawSender s(kOutsiderAddr);
    auto r = ask(s, req(DOK_PING));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, DOKE_OK) << "served on its first request";
    struct sockaddr_storage addr = ipv4Address(kOutsiderAddr, s.port());
    hostNode* node = findHostbyAddr(&addr, "test");
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->name, "fc1");
    EXPECT_EQ(node->floatClient, 1);
    const time_t midnight = (now / 86400 + 1) * 86400;
    EXPECT_EQ(node->floatExpire, midnight);

    // A day later: found by its node, its expiry the next midnight again.
    dok::test::FakeClock::advance(86400);
    r = ask(s, req(DOK_PING, 78));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, DOKE_OK);
    EXPECT_EQ(node->floatExpire, midnight + 86400);
    EXPECT_EQ(floatClientPool.assigned, 1);
    EXPECT_EQ(numHostNodes, nodesBefore + 1);
    EXPECT_EQ(ioCounters.udpRejected[DOK_PING], 0);
    env.unset("TZ");
    tzset();
}

// A sender nobody knows, whose name server does not answer, holds nobody
// else up: the master looks it up off the main loop and serves everybody
// meanwhile; the sender's datagram is answered once its name is in, or
// refused once the look-up's deadline has passed.
TEST_F(UdpDispatch, ASenderWhoseNameServerIsSilentHoldsNobodyElseUp) {
    dok::test::FakeClock clock(1711800000);
    setFloatClientMax(2);
    nstest::dns().add("fc2", {kOutsiderAddr});
    nstest::dns().reverse[kOutsiderAddr] = "fc2";
    dok::test::reverseHeld() = true;
    struct Case {
        const char* what;
        std::string sender;
        bool answerComes;  // else the deadline passes
        int reply;
    } cases[] = {
        {"the deadline passes", kStrangerAddr, false, DOKE_UNKNOWN_HOST},
        {"the name comes", kOutsiderAddr, true, DOKE_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok::test::reverseHeld() = true;
        const int pingsIn = ioCounters.udpIn[DOK_PING];
        RawSender unknown(c.sender);
        const auto start = std::chrono::steady_clock::now();
        unknown.send(rawRequest(req(DOK_PING, 5)), daemonAddr());
        EXPECT_EQ(serveNext(false), dok::kDatagramHeld) << "held while its sender is looked up";
        ASSERT_TRUE(dok::test::waitFor([] { return dok::test::reverseWaiting() > 0; }));
        peer_->send(rawRequest(req(DOK_PING, 6)), daemonAddr());
        EXPECT_EQ(serveNext(false), 1);
        auto other = peer_->receive();
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->hdr.refCode, 6);
        // A master waiting for the name server would answer after it gives up.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_FALSE(unknown.receiveNow().has_value());

        if (c.answerComes) {
            dok::test::reverseHeld() = false;
            int rc = 0;
            settleSenderNames(&rc);
        } else {
            dok::test::FakeClock::advance(dok::kSenderLookupDeadlineMs / 1000);
            dok::serveNamedSenders([](char* buf, int len, struct sockaddr_storage* from) {
                dok::serveHeldUdpRequest(buf, len, from);
            });
        }
        auto r = unknown.receive();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, c.reply);
        EXPECT_EQ(r->hdr.refCode, 5);
        EXPECT_EQ(ioCounters.udpIn[DOK_PING] - pingsIn, 2) << "the held ping counted once, as it came";
    }
    dok::test::reverseHeld() = false;
    EXPECT_TRUE(dok::test::waitFor([] { return !dok::senderLookupsBusy(); }));
    EXPECT_EQ(floatClientPool.assigned, 1);
}

// A sender the master cannot look up now, every place for a look-up being
// taken, is told to try again rather than refused as unknown; once a place
// is free, its name is looked up and its request served.
TEST_F(UdpDispatch, ASenderFindingNoRoomForItsLookUpIsToldToTryAgain) {
    dok::test::FakeClock clock(1711800000);
    setFloatClientMax(2);
    nstest::dns().add("fc3", {kOutsiderAddr});
    nstest::dns().reverse[kOutsiderAddr] = "fc3";
    dok::test::reverseHeld() = true;
    dok::UniqueAddrinfo list;
    for (int i = 0; i < dok::kSenderLookupsPending; i++) {
        struct sockaddr_storage a = nstest::addrOf("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200));
        ASSERT_EQ(dok::nameSender(&a, &list), dok::SenderName::Pending) << i;
    }
    RawSender floater(kOutsiderAddr);
    floater.send(rawRequest(req(DOK_PING, 5)), daemonAddr());
    EXPECT_EQ(serveNext(false), dok::kDatagramDropped);
    auto r = floater.receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.refCode, 5);
    EXPECT_EQ(r->hdr.opCode, DOKE_NAME_PENDING);

    dok::test::reverseHeld() = false;
    int rc = 0;
    settleSenderNames(&rc);
    floater.send(rawRequest(req(DOK_PING, 6)), daemonAddr());
    EXPECT_EQ(serveNext(false), dok::kDatagramHeld);
    settleSenderNames(&rc);
    r = floater.receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.refCode, 6);
    EXPECT_EQ(r->hdr.opCode, DOKE_OK);
}

// A floating client of the configured range is looked up however many
// unknown senders from elsewhere wait for their names, each address new:
// whether their look-ups fill the room or hold every thread, the range has
// room and a thread of its own, and the client is admitted and served
// meanwhile.
TEST_F(UdpDispatch, AFloatingClientOfTheRangeIsLookedUpWhileUnknownSendersTakeEveryPlace) {
    dok::test::FakeClock clock(1711800000);
    setFloatClientMax(2);
    setFloatClientAddrRange("198.18.1.*");
    struct Case {
        const char* what;
        int flood;            // unknown senders from elsewhere, looked up first
        std::string floater;  // in the range
        const char* name;
    } cases[] = {
        {"the room taken", dok::kSenderLookupsPending, kOutsiderAddr, "fc5"},
        {"every thread taken", dok::kLookupThreads, kStrangerAddr, "fc6"},
    };
    int ref = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nstest::dns().add(c.name, {c.floater});
        nstest::dns().reverse[c.floater] = c.name;
        nstest::dns().neverHeld = {c.floater};
        dok::test::reverseHeld() = true;
        dok::UniqueAddrinfo list;
        for (int i = 0; i < c.flood; i++) {
            struct sockaddr_storage a = nstest::addrOf("10." + std::to_string(ref) + "." + std::to_string(i / 200) +
                                                       "." + std::to_string(i % 200));
            ASSERT_EQ(dok::nameSender(&a, &list), dok::SenderName::Pending) << i;
        }
        ASSERT_TRUE(dok::test::waitFor([] { return dok::test::reverseWaiting() == dok::kLookupThreads; }));

        RawSender floater(c.floater);
        floater.send(rawRequest(req(DOK_PING, ref)), daemonAddr());
        EXPECT_EQ(serveNext(false), dok::kDatagramHeld) << "held while its name is looked up";
        std::optional<RawReply> r;
        ASSERT_TRUE(dok::test::waitFor([&] {
            dok::serveNamedSenders([](char* buf, int len, struct sockaddr_storage* from) {
                dok::serveHeldUdpRequest(buf, len, from);
            });
            r = floater.receiveNow();
            return r.has_value();
        })) << "the floating client waited for the others' look-ups";
        EXPECT_EQ(r->hdr.refCode, ref);
        EXPECT_EQ(r->hdr.opCode, DOKE_OK);
        EXPECT_EQ(dok::test::reverseWaiting(), dok::kLookupThreads) << "the others' look-ups ended first";

        dok::test::reverseHeld() = false;
        int rc = 0;
        settleSenderNames(&rc);
        ref++;
    }
    EXPECT_EQ(floatClientPool.assigned, 2);
}

// Of a sender being looked up the latest datagram is kept: the one a newer
// one replaces is never served, and is counted as not served under its code.
TEST_F(UdpDispatch, AHeldDatagramReplacedByItsSendersNewerOneIsCountedAsNotServed) {
    dok::test::FakeClock clock(1711800000);
    dok::test::reverseHeld() = true;
    const int notServed = ioCounters.udpNotServed[DOK_PING];
    RawSender unknown(kStrangerAddr);
    for (int ref : {4, 5}) {
        unknown.send(rawRequest(req(DOK_PING, ref)), daemonAddr());
        EXPECT_EQ(serveNext(false), dok::kDatagramHeld) << ref;
    }
    EXPECT_EQ(ioCounters.udpNotServed[DOK_PING] - notServed, 1) << "the replaced one";
    dok::test::FakeClock::advance(dok::kSenderLookupDeadlineMs / 1000);
    dok::serveNamedSenders([](char* buf, int len, struct sockaddr_storage* from) {
        dok::serveHeldUdpRequest(buf, len, from);
    });
    auto r = unknown.receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.refCode, 5);
    EXPECT_EQ(r->hdr.opCode, DOKE_UNKNOWN_HOST);
    EXPECT_FALSE(unknown.receiveNow().has_value()) << "the replaced one is not answered";
    dok::test::reverseHeld() = false;
    EXPECT_TRUE(dok::test::waitFor([] { return !dok::senderLookupsBusy(); }));
}

// A daemon takes whatever reaches its port for a request, a reply too: one
// datagram forged from a cluster host's daemon port would start an exchange
// of errors between the two daemons that never ends. Every code, the reply
// codes among them, on the master and on another host: nothing goes back but
// the daemons' own messages.
TEST_F(UdpDispatch, ADaemonPortOfAClusterHostIsNeverAnsweredWithAReply) {
    RawSender daemonPort(kPeerAddr, Port::Daemon, kDokPort);
    ASSERT_TRUE(daemonPort.ok());
    std::vector<int> codes = {300, 65535};
    for (int code = 0; code <= DOK_MAX_REQ_CODE; code++)
        codes.push_back(code);
    for (bool master : {true, false}) {
        masterMe = master ? 1 : 0;
        for (int code : codes) {
            SCOPED_TRACE(std::string(master ? "master, " : "another host, ") + "code " + std::to_string(code));
            datagram(daemonPort, req(code, 100 + code));
            auto r = answerTo(daemonPort);
            EXPECT_TRUE(!r.has_value() || dok::isDaemonMessage(r->hdr.opCode))
                << "answered " << (r ? r->hdr.opCode : 0);
        }
    }
    // The same requests from an ordinary port of the host are answered.
    masterMe = 1;
    auto bad = ask(*peer_, req(DOK_GET_HOSTINFO));
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->hdr.opCode, DOKE_BAD_DATA);
}

// ---- Readiness and look-ups -----------------------------------------------------

TEST_F(UdpDispatch, BeforeTheConfigurationIsReadyOnlyTheReadyCodesAreServed) {
    dokConfReady = 0;
    const std::set<int> ready = {10, 33};
    const std::set<int> noLookup = {22, 24, 25, 26, 102, 105};
    // Only daemons send these, from the daemon port: an ordinary port is dropped.
    const std::set<int> daemonOnly = {100, 101, 103, 104};
    // Changes come only over a connection: refused at any time.
    const std::set<int> changes = {13, 20, 21, 23, 29, 30, 31, 36, 39, 50, 51, 53, 54, 55, 56, 57, 58};
    for (int code = 1; code <= DOK_MAX_REQ_CODE; code++) {
        SCOPED_TRACE(code);
        int served = datagram(*peer_, req(code, code));
        auto r = answerTo(*peer_);
        if (changes.count(code) != 0) {
            EXPECT_EQ(served, 0);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->hdr.opCode, DOKE_DENIED);
        } else if (daemonOnly.count(code) != 0) {
            EXPECT_EQ(served, 0);
            EXPECT_FALSE(r.has_value());
        } else if (ready.count(code) != 0) {
            EXPECT_EQ(served, 1);
            EXPECT_TRUE(!r.has_value() || r->hdr.opCode != DOKE_CONF_NOT_READY);
        } else if (noLookup.count(code) != 0) {
            EXPECT_EQ(served, 0);
            EXPECT_FALSE(r.has_value()) << "a sender not looked up has no node";
        } else {
            EXPECT_EQ(served, 0);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->hdr.opCode, DOKE_CONF_NOT_READY);
            EXPECT_EQ(r->hdr.refCode, code);
        }
    }
    // The three of the rule, by name.
    auto ping = ask(*peer_, req(DOK_PING));
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->hdr.opCode, DOKE_OK);
    // A sender the master cannot place is refused before readiness matters.
    RawSender stranger(kStrangerAddr);
    auto refused = ask(stranger, req(DOK_GET_HOSTINFO));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->hdr.opCode, DOKE_UNKNOWN_HOST);
}

TEST_F(UdpDispatch, NoLookupCodesReachTheirHandlersWhoeverSendsThem) {
    LogCapture log;
    RawSender stranger(kStrangerAddr);
    struct Case {
        int code;
        int reply;  // 0: none
    } cases[] = {
        // An empty body does not decode.
        {DOK_ADD_HOST, DOKE_BAD_DATA},
        {DOK_GET_ALLHOSTS, DOKE_BAD_REQCODE},
        {DOK_GET_CLUSNAME1, DOKE_OK},
        {DOK_GET_MASTINFO1, DOKE_MASTER_UNKNOWN},
        {DOK_MASTER_WHO, 0},
        {DOK_CLUSTER_ANN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(request(stranger, req(c.code)), 1);
        auto r = answerTo(stranger);
        if (c.reply == 0) {
            EXPECT_FALSE(r.has_value());
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->hdr.opCode, c.reply);
        }
    }
    EXPECT_FALSE(log.contains("from unknown host")) << log.text();
    EXPECT_EQ(ioCounters.udpRejected[DOK_ADD_HOST], 0);

    // In multi-cluster mode the two exchanges between clusters reach their
    // handlers, which drop a sender on an ordinary port without a word.
    fendrelMode = 1;
    request(stranger, req(DOK_MASTER_WHO));
    request(stranger, req(DOK_CLUSTER_ANN));
    EXPECT_TRUE(silentTowards(stranger));
    fendrelMode = 0;

    // Outside multi-cluster mode they are served without effect: a question
    // for the master from an accepted port, which the handler answers in
    // that mode, goes unanswered.
    RawSender privileged(kStrangerAddr, RawSender::Port::Privileged);
    ASSERT_TRUE(privileged.ok());
    myClusterPtr->masterPtr = localNode_;
    request(privileged, req(DOK_MASTER_WHO));
    EXPECT_TRUE(silentTowards(privileged)) << "outside multi-cluster mode";
    fendrelMode = 1;
    auto told = ask(privileged, req(DOK_MASTER_WHO));
    fendrelMode = 0;
    myClusterPtr->masterPtr = nullptr;
    EXPECT_TRUE(told.has_value() && told->hdr.opCode == DOK_CLUSTER_ANN) << "in multi-cluster mode";

    // A looked-up code from the same sender is refused; configuration files
    // go only to hosts of the cluster.
    for (int code : {DOK_GET_CLUSNAME, DOK_GET_CONF}) {
        SCOPED_TRACE(code);
        auto refused = ask(stranger, req(code));
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->hdr.opCode, DOKE_UNKNOWN_HOST);
    }
}

// A request that changes the daemon is served only over a connection: as a
// datagram, whose source anybody's root forges, it is refused before any
// look-up, whoever it claims to come from, the handler never runs, the
// requester hears it is denied and the log says why, once per sender.
TEST_F(UdpDispatch, AChangeThatComesAsADatagramIsRefused) {
    LogCapture log;
    // A shutdown that got through would end this program: its end returns
    // instead, and the check after each request sees it.
    static bool stopped;
    stopped = false;
    dok::test::ScopedHook<void (*)(int)> stop(dokShutdownExitHook, [](int) { stopped = true; });
    RawSender root(kPeerAddr, Port::Privileged), stranger(kStrangerAddr, Port::Privileged);
    ASSERT_TRUE(root.ok() && stranger.ok());
    const unsigned status = localNode_->status[0];
    struct dokLock lock{};
    lock.op = 1;
    lock.time = 3600;
    snprintf(lock.userName, sizeof lock.userName, "root");
    struct Case {
        int code;
        std::string body;
    } cases[] = {
        {DOK_LOCK_HOST, dok::test::encodeBody((xdrproc_t)xdr_dokLock, &lock)},
        {DOK_SHUTDOWN, dok::test::authBody(0, "root")},
        {DOK_REBOOT, dok::test::authBody(0, "root")},
        {DOK_UPDATE_CONF, ""},
        {DOK_UPDATE_ADMINS, ""},
        {DOK_DYN_REMOVE_HOST, dok::test::authBody(0, "root")},
        {DOK_DEBUGREQ, ""},
        {DOK_SET_PASSWD, ""},
        {DOK_REG_HOST, ""},
        {DOK_REMOVE_HOST, ""},
        {DOK_RELOAD_PASSWD, dok::test::authBody(0, "root")},
        {DOK_ANNOUNCE_HOSTS, dok::test::authBody(0, "root")},
    };
    for (RawSender* s : {&root, &stranger}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.code);
            EXPECT_EQ(datagram(*s, req(c.code), c.body), 0);
            ASSERT_FALSE(stopped) << "shut down by a datagram";
            auto r = answerTo(*s);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->hdr.opCode, DOKE_DENIED);
        }
    }
    EXPECT_EQ(localNode_->status[0], status) << "not locked";
    int lines = 0;
    for (const auto& l : log.lines())
        lines += l.text.find("is served only over a connection, which proves the sender's address") !=
                 std::string::npos;
    EXPECT_EQ(lines, 2) << "one a sender\n" << log.text();
    EXPECT_FALSE(log.contains("from unknown host")) << log.text();
}

// What only daemons send is taken only from the daemon port of a cluster host,
// whatever the port policy: a user's program on such a host, even root's from
// a privileged port, cannot send load, announcements or static information.
TEST_F(UdpDispatch, DaemonCodesComeOnlyFromTheDaemonPortOfAClusterHost) {
    usePrivilegedPorts = 0;
    jxUsePrivilegedPorts = 0;
    RawSender privileged(kPeerAddr, Port::Privileged);
    RawSender daemonPort(kPeerAddr, Port::Daemon, kDokPort);
    ASSERT_TRUE(privileged.ok());
    ASSERT_TRUE(daemonPort.ok());
    const char ignored[] = "is sent only by a daemon from its port; ignored";
    for (int code : {DOK_LOAD_UPD, DOK_JOB_XFER, DOK_MASTER_ANN, DOK_CONF_INFO}) {
        SCOPED_TRACE(code);
        for (RawSender* s : {peer_.get(), &privileged}) {
            LogCapture log(LC_TRACE | LC_COMM);
            EXPECT_EQ(request(*s, req(code)), 0);
            EXPECT_TRUE(log.contains(ignored)) << log.text();
            EXPECT_TRUE(silentTowards(*s));
        }
        LogCapture log(LC_TRACE | LC_COMM);
        EXPECT_EQ(request(daemonPort, req(code)), 1) << "served: the body is the handler's to judge";
        EXPECT_FALSE(log.contains(ignored)) << log.text();
    }
}

// ---- What a flood costs the log -------------------------------------------------

// The lines of the daemon's log, debug lines left out.
int logLines(const LogCapture& log) {
    int n = 0;
    for (const LogCapture::Line& l : log.lines())
        n += l.level < LOG_DEBUG;
    return n;
}

// An ordinary user of a cluster host sends every code with no body, a short
// and a long body of noise, and sends it all again: the first round writes
// at most a line per kind of refusal, and the rounds after it write none.
TEST_F(UdpDispatch, AMixedFloodFromOneSenderWritesALineAKindNotALineADatagram) {
    std::string noise;
    unsigned lcg = 12345;  // a fixed linear congruential sequence
    for (int i = 0; i < 400; i++) {
        lcg = lcg * 1103515245u + 12345u;
        noise += (char)(lcg >> 16);
    }
    const std::string bodies[] = {"", noise.substr(0, 40), noise};
    LogCapture log(0);
    int firstRound = -1;
    int ref = 1000;
    for (int round = 0; round < 4; round++) {
        for (int code = 0; code <= DOK_MAX_REQ_CODE + 2; code++) {
            for (const std::string& body : bodies) {
                request(*peer_, req(code, ++ref), body);
                while (peer_->receiveNow().has_value()) {
                }
            }
        }
        if (round == 0)
            firstRound = logLines(log);
    }
    EXPECT_LE(firstRound, 60) << log.text();
    EXPECT_EQ(logLines(log), firstRound) << "the later rounds add nothing: " << log.text();
}

// ---- One datagram after another ---------------------------------------------------

class UdpBatch : public DispatchFixture {};

TEST_F(UdpBatch, EachDatagramOfABatchIsJudgedByItsOwnSender) {
    startDaemon(DaemonMode::Listener);
    RawSender stranger(kStrangerAddr);
    RawSender peer(kPeerAddr);
    // Both orders, each pair queued before either is served.
    for (bool strangerFirst : {true, false}) {
        SCOPED_TRACE(strangerFirst ? "stranger first" : "known host first");
        const long before = dok::udpListenerReceived();
        RawSender& first = strangerFirst ? stranger : peer;
        RawSender& second = strangerFirst ? peer : stranger;
        first.send(rawRequest(req(DOK_PING, 1)), daemonAddr());
        second.send(rawRequest(req(DOK_PING, 2)), daemonAddr());
        ASSERT_TRUE(dok::test::waitFor([&] { return dok::udpListenerReceived() >= before + 2; }));
        EXPECT_EQ(serveNext(), strangerFirst ? 0 : 1);
        EXPECT_EQ(serveNext(), strangerFirst ? 1 : 0);
        auto fromPeer = peer.receive();
        ASSERT_TRUE(fromPeer.has_value());
        EXPECT_EQ(fromPeer->hdr.opCode, DOKE_OK);
        auto fromStranger = stranger.receive();
        ASSERT_TRUE(fromStranger.has_value());
        EXPECT_EQ(fromStranger->hdr.opCode, DOKE_UNKNOWN_HOST);
    }
}

// ---- IPv4-mapped sources ----------------------------------------------------------

// Who reads the daemon's socket: the listener thread, a turn of the daemon's
// own main loop on a host without it, or the channel receive.
struct MappedReader {
    const char* name;
    DaemonMode mode;
    bool mainLoop;
};

// The daemon's socket made dual-stack (IPv6 support on, an IPv6 address of
// this host's), read as the parameter says.
class MappedSources : public DispatchFixture, public testing::WithParamInterface<MappedReader> {
protected:
    void SetUp() override {
        DispatchFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_TRUE(dok::test::addLoopbackAddress(kLocalAddr6)) << strerror(errno);
        char system[1025] = "";
        gethostname(system, sizeof system);
        nstest::dns().add(system, {kLocalAddr, kLocalAddr6}, "hosta");
        controlSupport4IPv6(1);
        ASSERT_EQ(ipv6enabled(), 1);
        startDaemon(GetParam().mode);
    }
    void TearDown() override {
        DispatchFixture::TearDown();
        controlSupport4IPv6(0);
    }

    // Serves what reached the daemon until the marker, sent now, is
    // answered (and, by the main loop, until nothing waits in its queues):
    // false when it never was.
    bool servedThroughMarker() {
        RawHeader ping = req(DOK_PING, kMarkerRef);
        marker_->send(rawRequest(ping), daemonAddr());
        auto marked = [this] {
            auto r = marker_->receiveNow();
            return r.has_value() && r->hdr.refCode == kMarkerRef;
        };
        if (GetParam().mainLoop) {
            // Both read on the loop's thread: its queues are its own.
            bool answered = false;
            return loopUntilAfterTurn([&] {
                answered = answered || marked();
                return answered && hasMessageInQueue() == 0;
            });
        }
        for (int i = 0; i < 8; i++) {
            serveNext();
            if (!marked())
                continue;
            // The listener takes senders in turn: the marker's may come
            // before datagrams sent ahead of it.
            while (hasMessageInQueue() != 0)
                serveNext();
            return true;
        }
        return false;
    }

    static inline const std::string kLocalAddr6 = "2001:db8::1";
};

std::string intBody(int v) {
    uint32_t word = htonl((uint32_t)v);
    return std::string(reinterpret_cast<const char*>(&word), 4);
}

// A datagram that came over IPv6 from an IPv4-mapped source is nobody's: the
// kernel refuses loopback and this host's addresses as sources of IPv4
// packets only. Neither this host (the sibling daemons' heartbeat) nor a
// cluster host is taken for it, and nothing answers it, whoever reads the
// socket; the IPv4 datagrams the same socket hears under mapped sources are
// served as ever.
TEST_P(MappedSources, AnIPv6DatagramFromAMappedSourceIsNobodysWhileIPv4IsServed) {
    dok::test::ForgedIPv6Sender forged;
    if (!forged.ok())
        GTEST_SKIP() << "no packet socket for this test: " << strerror(errno);
    RawSender atPeer(kPeerAddr);  // where an answer to hostb's forged address lands
    ASSERT_TRUE(atPeer.ok());
    struct Case {
        const char* what;
        std::string source;
        int port;
        int code;
        std::string body;
    } cases[] = {
        {"a heartbeat from loopback", "::ffff:127.0.0.1", 1000, DOK_SERV_AVAIL, intBody(SERV_HUX)},
        {"a heartbeat from this host's address", "::ffff:" + kLocalAddr, 1001, DOK_SERV_AVAIL, intBody(SERV_HUX)},
        {"a ping from a cluster host", "::ffff:" + kPeerAddr, atPeer.port(), DOK_PING, ""},
    };
    localNode_->status[0] |= HOST_STAT_NO_HUX;
    const long dropped = dok::forgedMappedSources();
    for (const Case& c : cases)
        ASSERT_TRUE(forged.send(c.source, c.port, "::1", kDokPort, rawRequest(req(c.code, 31), c.body))) << c.what;
    ASSERT_TRUE(servedThroughMarker());
    EXPECT_NE(localNode_->status[0] & HOST_STAT_NO_HUX, 0) << "a forged heartbeat marked the sibling alive";
    EXPECT_FALSE(atPeer.receiveNow().has_value()) << "a forged ping was answered as hostb's";
    EXPECT_EQ(dok::forgedMappedSources() - dropped, (long)std::size(cases)) << "dropped and counted";

    // The same requests as IPv4 datagrams, on the same socket.
    RawSender local("127.0.0.1", Port::Privileged);
    RawSender peer(kPeerAddr);
    ASSERT_TRUE(local.ok() && peer.ok());
    local.send(rawRequest(req(DOK_SERV_AVAIL), intBody(SERV_HUX)), daemonAddr());
    peer.send(rawRequest(req(DOK_PING, 32)), daemonAddr());
    ASSERT_TRUE(servedThroughMarker());
    EXPECT_EQ(localNode_->status[0] & HOST_STAT_NO_HUX, 0) << "the heartbeat of this host's sibling";
    auto r = peer.receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, DOKE_OK);
    EXPECT_EQ(r->hdr.refCode, 32);
}

INSTANTIATE_TEST_SUITE_P(EachReader, MappedSources,
                         testing::Values(MappedReader{"Listener", DaemonMode::Listener, false},
                                         MappedReader{"Channel", DaemonMode::Channel, false},
                                         MappedReader{"MainLoopWithoutListener", DaemonMode::Channel, true}),
                         [](const testing::TestParamInfo<MappedReader>& info) { return info.param.name; });

// ---- Room for the cluster's replies -------------------------------------------------

// Forged senders by the thousand, whose replies wait in the kernel for
// neighbours that never answer, fill the daemon's send buffer: replies to
// senders the daemon does not know keep within their share of it, and a host
// of the cluster still finds room for its reply, however many came first.
class ReplyRoom : public DispatchFixture {
protected:
    // Has the daemon serve a ping from address:port, as it came from the socket.
    void pingFrom(const std::string& address, int port, int ref) {
        std::string bytes = rawRequest(req(DOK_PING, ref));
        struct sockaddr_storage from = ipv4Address(address, port);
        int rc = dok::dispatchUdpRequest(bytes.data(), (int)bytes.size(), &from);
        settleSenderNames(&rc);
    }
};

TEST_F(ReplyRoom, RepliesToUnknownSendersLeaveRoomForTheClusterHosts) {
    FullDaemonSocket socket;
    ASSERT_TRUE(socket.ok());
    constexpr int kStrangers = 40;
    for (int i = 0; i < kStrangers; i++)
        pingFrom(kStrangerAddr, 41000 + i, i);
    const size_t strangersTaken = socket.taken().size();
    EXPECT_GE(strangersTaken, 1u) << "a stranger is still told who refused it";
    EXPECT_LT(strangersTaken, (size_t)kStrangers) << "the small buffer filled";
    EXPECT_GE(ioCounters.udpSendDropped, 1);
    for (int port : {42000, 42001}) {
        SCOPED_TRACE(port);
        pingFrom(kPeerAddr, port, port);
        ASSERT_FALSE(socket.taken().empty());
        EXPECT_EQ(socket.taken().back(), port) << "hostb's reply found room";
    }
}

// A reply the daemon holds back itself, at the strangers' share, is logged
// as held back, not as a send the socket refused; the socket's own refusal,
// once it is full, still is one. One line for each sender however many of
// its replies go.
TEST_F(ReplyRoom, AReplyHeldBackAtItsShareIsLoggedAsHeldBackAndOneTheSocketRefusesAsAFailedSend) {
    FullDaemonSocket socket;
    ASSERT_TRUE(socket.ok());
    LogCapture log;
    constexpr int kStrangers = 40;
    for (int i = 0; i < kStrangers; i++)
        pingFrom(kStrangerAddr, 41000 + i, i);
    ASSERT_LT(socket.taken().size(), (size_t)kStrangers) << "no stranger's reply was held back: the test shows nothing";
    const std::string heldBack = "The reply to " + std::string(kStrangerAddr) + ":";
    const std::string why = "was held back, not sent: replies to senders outside the cluster hold their quarter of "
                            "the send buffer already";
    EXPECT_EQ(dok::test::countOf(log.text(), why), 1) << log.text();
    EXPECT_EQ(log.levelOf(heldBack), LOG_WARNING) << log.text();
    EXPECT_FALSE(log.contains("Resource temporarily unavailable")) << log.text();

    // hostb's replies leave until the socket itself is full.
    size_t taken = socket.taken().size();
    for (int port = 42000; port < 42200; port++) {
        pingFrom(kPeerAddr, port, port);
        if (socket.taken().size() == taken)
            break;
        taken = socket.taken().size();
    }
    ASSERT_EQ(socket.taken().size(), taken) << "the socket never filled";
    EXPECT_TRUE(log.contains("pingReq: chanSendDgramExt_(" + std::string(kPeerAddr) + ":")) << log.text();
    EXPECT_EQ(log.levelOf("failed, Resource temporarily unavailable."), LOG_ERR) << log.text();
    EXPECT_EQ(dok::test::countOf(log.text(), "was held back"), 1) << log.text();
}

// The shares on the daemon's own socket, its datagrams going out on links
// of the test's namespace: a silent one, where nobody answers for an address
// (hostd and hd01 to hd40, hosts of the cluster whose machines are down, and
// strangers; beyond a router there that does not answer, hostg), and a slow
// one, where hoste takes what is sent through a queue that holds it while
// the test runs, as a busy interface's holds what waits behind others, and
// routes on to strangers beyond it. Both hold what the daemon sent until the
// test has read what its socket holds, however busy the machine.
// The shares are the pages': strangers a quarter of the send buffer, what
// waits for a next hop that does not answer an eighth, all of it together.
class ReplyShares : public ReplyRoom {
protected:
    static constexpr const char* kDownAddr = "198.18.200.4";
    static constexpr const char* kSlowAddr = "198.18.201.2";
    static constexpr const char* kBeyondDeadGateway = "198.19.200.7";
    static constexpr int kDownHosts = 40;

    // hd01 to hd40: 198.18.200.20 to .59.
    static std::string downHost(int i) { return "198.18.200." + std::to_string(19 + i); }

    void SetUp() override {
        ReplyRoom::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        links_.emplace({"silent0", "slow0"});
        ASSERT_TRUE(dok::test::addSilentLink("silent0", "198.18.200.1/24"));
        ASSERT_TRUE(dok::test::addSlowLink("slow0", "198.18.201.1/24", kSlowAddr));
        if (!dok::test::kernelHoldsFor("198.18.200.250"))
            GTEST_SKIP() << dok::test::kNeighbourTableFull;
        ASSERT_TRUE(dok::test::runNetworkProgram("ip", {"route", "add", "198.19.200.0/24", "via", "198.18.200.70"}));
        ASSERT_TRUE(dok::test::runNetworkProgram("ip", {"route", "add", "198.19.201.0/24", "via", kSlowAddr}));
        ASSERT_NE(server("hostd", kDownAddr), nullptr);
        ASSERT_NE(server("hoste", kSlowAddr), nullptr);
        ASSERT_NE(server("hostg", kBeyondDeadGateway), nullptr);
        nstest::dns().reverse[kDownAddr] = "hostd";
        nstest::dns().reverse[kSlowAddr] = "hoste";
        nstest::dns().reverse[kBeyondDeadGateway] = "hostg";
        for (int i = 1; i <= kDownHosts; i++) {
            char name[8];
            snprintf(name, sizeof name, "hd%02d", i);
            ASSERT_NE(server(name, downHost(i)), nullptr);
            nstest::dns().reverse[downHost(i)] = name;
        }
        startDaemon();
        int size = 0;
        socklen_t len = sizeof size;
        ASSERT_EQ(getsockopt(dok::daemonUdpFd(), SOL_SOCKET, SO_SNDBUF, &size, &len), 0);
        buffer_ = size;
    }

    // What the daemon's socket holds of its send buffer, by the kernel's count.
    static long queued() {
        int n = -1;
        EXPECT_EQ(ioctl(dok::daemonUdpFd(), SIOCOUTQ, &n), 0);
        return n;
    }
    // Has the daemon serve count pings from the address (ports from 43000 on),
    // counting the replies sent and those held back at a share.
    struct Served {
        long sent = 0;
        long overShare = 0;
        long strangersHeld = 0;
    };
    Served pingsFrom(const std::string& address, int count, int firstRef = 0) {
        const long out = oUdpCnt[DOK_PING];
        const long over = ioCounters.udpReplyOverShare;
        const long dropped = ioCounters.udpSendDropped;
        for (int i = 0; i < count; i++)
            pingFrom(address, 43000 + firstRef + i, firstRef + i);
        return {oUdpCnt[DOK_PING] - out, ioCounters.udpReplyOverShare - over, ioCounters.udpSendDropped - dropped};
    }

    // 100 pings from a host whose next hop does not answer: its replies
    // leave until what they hold reaches an eighth of the buffer, no
    // further; the rest are counted. hostb is still answered, and the
    // daemon's own messages keep to the share too: a load update to the
    // host is held back, one to hostb leaves.
    void expectHeldAtTheShare(const char* address) {
        constexpr int kPings = 100;
        const Served s = pingsFrom(address, kPings);
        ASSERT_GE(s.sent, 1);
        EXPECT_EQ(s.sent + s.overShare, kPings) << "every ping answered or counted";
        const long held = queued();
        const long perReply = held / s.sent;
        EXPECT_GE(held, buffer_ / 8) << s.sent << " replies sent of " << kPings;
        EXPECT_LT(held, buffer_ / 8 + perReply) << s.sent << " replies sent of " << kPings << ": more than the share";
        struct sockaddr_storage down = ipv4Address(address, kDokPort);
        EXPECT_EQ(dok::addressCharge(&down), held);
        EXPECT_EQ(dok::waitingCharge(), held);

        RawSender peer(kPeerAddr);
        ASSERT_TRUE(peer.ok());
        auto r = ask(peer, req(DOK_PING, 9001));
        ASSERT_TRUE(r.has_value()) << "hostb was not answered";
        EXPECT_EQ(r->hdr.opCode, DOKE_OK);

        NUVHeader update;
        initNUVHeader_(&update);
        update.opCode = DOK_LOAD_UPD;
        const std::string bytes = rawRequest(req(DOK_LOAD_UPD));
        const long over = ioCounters.udpReplyOverShare;
        EXPECT_EQ(dok::sendReply(bytes.data(), (int)bytes.size(), &update, &down, -1), -1);
        EXPECT_EQ(ioCounters.udpReplyOverShare - over, 1) << "the load update to the host was not counted";
        EXPECT_EQ(queued(), held) << "the daemon's own message to the host passed the share";
        struct sockaddr_storage b = peer.address();
        EXPECT_EQ(dok::sendReply(bytes.data(), (int)bytes.size(), &update, &b, -1), 0);
        EXPECT_TRUE(peer.receive().has_value()) << "the load update to hostb did not leave";
    }

    long buffer_ = 0;
    // Made once the test's own namespace is: the links deleted are its.
    std::optional<dok::test::LinksDeletedAtEnd> links_;
};

TEST_F(ReplyShares, AHostWhoseMachineIsDownHoldsTheShareOfTheSendBufferAndNoMore) {
    expectHeldAtTheShare(kDownAddr);
}

// hostg lies beyond a router of the link whose machine is down: its
// replies wait for the router, and are held to the share as hostd's are.
TEST_F(ReplyShares, AHostBeyondAGatewayThatDoesNotAnswerHoldsTheShareAndNoMore) {
    expectHeldAtTheShare(kBeyondDeadGateway);
}

// hd01 to hd40, five pings each in turn: each holds little, all of them
// together hold the share and no more, but for each one's first reply (the
// kernel makes the entry a datagram waits on only when it sends the first),
// and hostb is answered.
TEST_F(ReplyShares, ManyDownHostsTogetherHoldOneShareOfTheSendBuffer) {
    constexpr int kRounds = 5;
    long sent = 0, over = 0;
    for (int round = 0; round < kRounds; round++) {
        for (int i = 1; i <= kDownHosts; i++) {
            const Served s = pingsFrom(downHost(i), 1, round * kDownHosts + i);
            sent += s.sent;
            over += s.overShare;
        }
    }
    ASSERT_GE(sent, 1);
    EXPECT_EQ(sent + over, kRounds * kDownHosts) << "every ping answered or counted";
    const long held = queued();
    const long perReply = held / sent;
    EXPECT_GE(held, buffer_ / 8) << sent << " replies sent";
    EXPECT_LT(held, buffer_ / 8 + kDownHosts * perReply) << sent << " replies sent of " << kRounds * kDownHosts
                                                          << ": more than the share";
    RawSender peer(kPeerAddr);
    ASSERT_TRUE(peer.ok());
    auto r = ask(peer, req(DOK_PING, 9002));
    ASSERT_TRUE(r.has_value()) << "hostb was not answered";
    EXPECT_EQ(r->hdr.opCode, DOKE_OK);
}

// hostd holds the share; hd01 to hd40 are sent to with their entries
// failed, as the kernel's are after its seconds of asking, and held back.
// The kernel then cleans the failed entries away, as it does every few
// seconds, and would make each a new one with its next datagram: their
// replies are still held back, and the socket holds no more than before,
// but for hd01, seen answering since (its own question to this host gives
// the kernel a stale entry), which is served again at once.
TEST_F(ReplyShares, DownHostsWhoseFailedEntriesTheKernelCleanedAwayGetNoRoomPastTheShare) {
    dok::test::FakeClock clock(time(nullptr));
    ASSERT_GE(pingsFrom(kDownAddr, 100).overShare, 1) << "hostd never reached the share";
    for (int i = 1; i <= kDownHosts; i++)
        ASSERT_TRUE(dok::test::setNeighbour("silent0", downHost(i), "failed"));
    long over = 0;
    for (int i = 1; i <= kDownHosts; i++)
        over += pingsFrom(downHost(i), 1, 100 + i).overShare;
    ASSERT_EQ(over, kDownHosts) << "replies to hosts whose entries failed left past the share";
    const long held = queued();
    ASSERT_TRUE(dok::test::runNetworkProgram("ip", {"neigh", "flush", "dev", "silent0", "nud", "failed"}));
    ASSERT_TRUE(dok::test::setNeighbour("silent0", downHost(1), "stale", "02:00:00:00:00:21"));
    clock.advance(1);
    const Served answering = pingsFrom(downHost(1), 1, 200);
    EXPECT_EQ(answering.sent, 1) << "hd01, seen answering, was not served";
    long sent = 0;
    over = 0;
    for (int i = 2; i <= kDownHosts; i++) {
        const Served s = pingsFrom(downHost(i), 1, 200 + i);
        sent += s.sent;
        over += s.overShare;
    }
    EXPECT_EQ(sent, 0) << "replies to down hosts left past the share after the kernel's clean-up";
    EXPECT_EQ(over, kDownHosts - 1);
    EXPECT_LE(queued(), held + 1024) << "the socket holds more than the share and hd01's reply";
}

// Strangers beyond the slow link's far end, which answers, one reply each:
// their replies wait for no neighbour, only for the queue, and together
// they hold a quarter of the send buffer and no more.
TEST_F(ReplyShares, StrangersTogetherHoldAQuarterOfTheSendBufferAndNoMore) {
    constexpr int kStrangers = 100;
    long sent = 0;
    long held = 0;
    for (int i = 0; i < kStrangers; i++) {
        const Served s = pingsFrom("198.19.201." + std::to_string(100 + i), 1, i);
        sent += s.sent;
        held += s.strangersHeld;
    }
    ASSERT_GE(sent, 1);
    EXPECT_EQ(sent + held, kStrangers) << "every stranger answered or counted";
    const long inBuffer = queued();
    const long perReply = inBuffer / sent;
    EXPECT_GE(inBuffer, buffer_ / 4) << sent << " strangers answered of " << kStrangers;
    EXPECT_LT(inBuffer, buffer_ / 4 + perReply) << sent << " strangers answered of " << kStrangers
                                                << ": more than their quarter";
}

// hoste's replies wait for no neighbour, only for the slow queue to send
// them, as on a real interface: however much of the buffer they hold while
// they wait, they are no down host's, and every one leaves, while hostd's
// stay within the share beside them, before them or after.
TEST_F(ReplyShares, RepliesThatWaitForNoNeighbourAreNotHeldBackWhateverTheyHold) {
    constexpr int kPings = 60;
    const Served down = pingsFrom(kDownAddr, kPings);
    EXPECT_GE(down.overShare, 1) << "hostd kept to its share";
    const Served slow = pingsFrom(kSlowAddr, kPings, kPings);
    EXPECT_EQ(slow.sent, kPings) << slow.overShare << " of hoste's replies held back";
    struct sockaddr_storage e = ipv4Address(kSlowAddr, 0);
    EXPECT_GE(dok::addressCharge(&e), buffer_ / 32) << "hoste's replies did not wait in the queue: the test shows nothing";
}

TEST_F(ReplyShares, ADownHostGetsTheShareBesideASlowLinksBacklog) {
    constexpr int kPings = 100;
    const Served slow = pingsFrom(kSlowAddr, kPings);
    EXPECT_EQ(slow.sent, kPings);
    ASSERT_GE(queued(), buffer_ / 8) << "hoste's replies did not fill the share's room: the test shows nothing";
    const Served down = pingsFrom(kDownAddr, kPings, kPings);
    EXPECT_GE(down.overShare, 1) << "hostd kept to the share";
    struct sockaddr_storage d = ipv4Address(kDownAddr, 0);
    const long charge = dok::addressCharge(&d);
    EXPECT_GE(charge, buffer_ / 8) << down.sent << " of hostd's replies sent: hoste's backlog taken for its";
    EXPECT_LT(charge, buffer_ / 8 + charge / std::max(1L, down.sent));
}

// What waits is counted until the kernel has given it up: the kernel asks
// about 3 seconds, a little more when its timers run late, so replies sent at
// the end of a second still hold hostd back 3 seconds and a moment later,
// and let it go 4 seconds and a moment later (the kernel of the test holds
// the datagrams for minutes).
TEST_F(ReplyShares, WhatWaitsIsCountedUntilTheKernelHasGivenItUp) {
    const time_t start = time(nullptr);
    dok::test::FakeClock clock(start, 999000);
    const Served s = pingsFrom(kDownAddr, 100);
    ASSERT_GE(s.overShare, 1) << "hostd never reached the share";
    clock.set(start + 4);
    EXPECT_EQ(pingsFrom(kDownAddr, 1, 100).overShare, 1) << "let go 3.001 seconds after";
    clock.set(start + 5);
    EXPECT_EQ(pingsFrom(kDownAddr, 1, 101).sent, 1) << "still held back 4.001 seconds after";
}

// A user's load-adjust requests name hostd, whose machine is down, and
// hostb, as often as the user likes: the notices to hostd keep to the share
// of what waits for a neighbour, the rest dropped and counted, and hostb is
// told every time; the notices not sent make a line, not a line each, which
// says they were held back: the socket refused none.
TEST_F(ReplyShares, LoadAdjustNoticesToADownHostKeepToTheShareAndTheOthersAreToldAll) {
    hostNode* named[] = {findHostbyList(local_->servers, "hostd"), peerNode_};
    ASSERT_NE(named[0], nullptr);
    jobXfer xfer{};
    placeEntry entries[2] = {};
    snprintf(entries[0].hostName, sizeof entries[0].hostName, "%s", "hostd");
    snprintf(entries[1].hostName, sizeof entries[1].hostName, "%s", "hostb");
    entries[0].taskCount = entries[1].taskCount = 1;
    xfer.numHosts = 2;
    xfer.placeEntries = entries;
    snprintf(xfer.resReq, sizeof xfer.resReq, "%s", " ");
    RawSender hostb(kPeerAddr, Port::Daemon, kDokPort);
    ASSERT_TRUE(hostb.ok());
    constexpr int kRequests = 100;
    const long over = ioCounters.udpReplyOverShare;
    LogCapture log;
    for (int i = 0; i < kRequests; i++)
        loadAdj(&xfer, named, 2, 0);
    EXPECT_GE(ioCounters.udpReplyOverShare - over, 1) << "every notice to hostd left";
    EXPECT_LT(queued(), buffer_ / 2) << "hostd's notices hold the send buffer";
    int told = 0;
    while (std::optional<RawReply> r = hostb.receiveNow())
        told += r->hdr.opCode == DOK_JOB_XFER;
    EXPECT_EQ(told, kRequests) << "hostb was not told of every transfer";
    const std::string heldBack = "loadAdj(): The message to " + std::string(kDownAddr) +
                                 ":" + std::to_string(kDokPort) + " was held back, not sent: datagrams waiting for "
                                 "next hops that do not answer hold their eighth of the send buffer already";
    EXPECT_EQ(dok::test::countOf(log.text(), heldBack), 1) << log.text();
    EXPECT_FALSE(log.contains("Failed to inform destination host hostd")) << log.text();
}

// hd01, its entry failed, is seen not answering while hostd holds the share,
// and held back. 5 s later, the share held again (by hostg now, hostd's
// charges spent), one reply to hd01 leaves past the share as a try of its
// next hop, and the next is held back: a host back from an outage is heard
// again while down hosts keep the share full, and the tries stay few.
TEST_F(ReplyShares, ANextHopRememberedNotAnsweringIsTriedPastTheShareOnceIn5Seconds) {
    const time_t start = time(nullptr);
    dok::test::FakeClock clock(start);
    ASSERT_TRUE(dok::test::setNeighbour("silent0", downHost(1), "failed"));
    ASSERT_GE(pingsFrom(kDownAddr, 100).overShare, 1) << "hostd never reached the share";
    EXPECT_EQ(pingsFrom(downHost(1), 1, 100).overShare, 1) << "hd01 tried as soon as it was seen not answering";
    clock.set(start + 5);
    ASSERT_GE(pingsFrom(kBeyondDeadGateway, 100, 200).overShare, 1) << "hostg never reached the share";
    EXPECT_EQ(pingsFrom(downHost(1), 1, 300).sent, 1) << "hd01 not tried 5 s after it was seen not answering";
    EXPECT_EQ(pingsFrom(downHost(1), 1, 301).overShare, 1) << "hd01 tried twice within 5 s";
}

// ---- errorBack ------------------------------------------------------------------

class ErrorBack : public DispatchFixture {};

TEST_F(ErrorBack, OnAChannelTheHeaderIsWrittenAndNotCountedAsADatagram) {
    NUVHeader hdr = requestHeader(DOK_GET_INFO, 4321);
    struct sockaddr_storage from = ipv4Address(kPeerAddr, 5000);
    auto back = replyOnChannel([&](int chfd) { errorBack(&from, &hdr, DOKE_DENIED, chfd); });
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size, 16u);
    EXPECT_EQ(back->hdr.opCode, DOKE_DENIED);
    EXPECT_EQ(back->hdr.refCode, 4321);
    EXPECT_EQ(back->hdr.length, 0u);
    EXPECT_EQ(oUdpCnt[DOK_GET_INFO], 0);
}

TEST_F(ErrorBack, AFailedSendIsLoggedWithItsReason) {
    // The listener is in use but its socket is gone.
    useUdpThread = 1;
    dokSock = UDP_THREAD_CHAN;
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_GET_CPUF;
    struct sockaddr_storage from = ipv4Address(kPeerAddr, 5000);
    LogCapture log;
    errorBack(&from, &hdr, DOKE_BAD_DATA, -1);
    EXPECT_TRUE(log.contains("errorBack: chanSendDgramExt_/chanWrite_(-999) failed, Bad file descriptor."))
        << log.text();
    EXPECT_EQ(oUdpCnt[DOK_GET_CPUF], 1) << "counted before it is sent";
    useUdpThread = 0;
    dokSock = -1;
}

}  // namespace
}  // namespace daemontest
