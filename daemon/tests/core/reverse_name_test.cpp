// Tests of how the daemon names a sender it does not know by the reverse
// name of its address, through the real dispatchers, with a resolver whose
// reverse and forward answers differ: whoever holds an address block writes
// its reverse names, so such a name is the sender's only when the name's own
// addresses hold the sender's address. At the master and at a host that is
// not the master (a stand-in master judging the names it is asked about), a
// datagram and root's lock request over a connection from each sender.
#include "daemon/runtime/sender_names.h"
#include "daemon/tests/tcp_fixture.h"

namespace daemontest {
namespace {

// The stand-in master's TCP port (hostb, at kPeerAddr, stands for it).
constexpr int kStandInMasterPort = 36230;

// A host of the cluster whose name lists two addresses; the daemon's
// configuration gave it the first.
const std::string kMultiHomedAddr = "198.18.0.4";
const std::string kSecondAddr = "198.18.2.4";

struct Sender {
    const char* what;
    std::string addr;
    std::string reverse;                // the name its address's reverse look-up gives
    std::vector<std::string> forward;   // that name's addresses, when the sender owns the name
    bool served;
};

const Sender kSenders[] = {
    {"an outsider whose reverse name is another host's", "198.18.1.9", "hostb", {}, false},
    {"an outsider whose reverse name is this host's", "198.18.1.10", "hosta", {}, false},
    {"an outsider whose own name lists a host's address first", "198.18.1.11", "evil.example",
     {kPeerAddr, "198.18.1.11"}, false},
    {"a host's second address, which its name lists", kSecondAddr, "hostd", {kMultiHomedAddr, kSecondAddr}, true},
};

class ReverseNames : public TcpFixture {
protected:
    void SetUp() override {
        TcpFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        startTcpDaemon();
        ASSERT_NE(server("hostd", kMultiHomedAddr), nullptr);
        for (const Sender& s : kSenders) {
            ASSERT_TRUE(dok::test::addLoopbackAddress(s.addr));
            nstest::dns().reverse[s.addr] = s.reverse;
            if (!s.forward.empty())
                nstest::dns().add(s.reverse, s.forward);
        }
        dokLock = {};
    }
    void TearDown() override {
        if (master_ != nullptr)
            master_->stop();
        EXPECT_TRUE(dok::test::waitFor([] { return !dok::senderLookupsBusy(); })) << "a look-up never ended";
        master_.reset();
        dokLock = {};
        TcpFixture::TearDown();
    }

    // This host is not the master: hostb is, and says yes to the names of
    // the cluster's hosts only.
    void underAMasterThatKnowsItsHosts() {
        master_ = underAStandInMaster(kStandInMasterPort);
        master_->handle([](const dok::test::Request& r) -> std::vector<dok::test::Answer> {
            if (r.hdr.opCode != DOK_VALID_HOST)
                return {};
            const std::string asked = nameAskedAbout(r);
            dok::test::Answer a;
            a.code = asked == "hosta" || asked == "hostb" || asked == "hostc" || asked == "hostd" ? DOKE_OK
                                                                                                 : DOKE_UNKNOWN_HOST;
            return {a};
        });
    }

    // Every sender's ping and root's lock request from a privileged port
    // (from firstPort down): served as a cluster host's, or refused as a
    // sender without a name is, the lock handler never reached.
    void everySenderIsJudgedByItsOwnAddress(int firstPort) {
        // The senders' names are in, as after their first request.
        for (const Sender& s : kSenders) {
            struct sockaddr_storage a = nstest::addrOf(s.addr);
            dok::UniqueAddrinfo list;
            dok::nameSender(&a, &list);
        }
        takeSenderNames();
        int port = firstPort;
        for (const Sender& s : kSenders) {
            SCOPED_TRACE(s.what);
            RawSender udp(s.addr);
            ASSERT_TRUE(udp.ok());
            RawHeader ping;
            ping.refCode = 61;
            datagram(udp, ping);
            auto pinged = answerTo(udp);
            if (s.served) {
                ASSERT_TRUE(pinged.has_value());
                EXPECT_EQ(pinged->hdr.opCode, DOKE_OK);
            } else {
                EXPECT_TRUE(!pinged.has_value() || pinged->hdr.opCode != DOKE_OK) << pinged->hdr.opCode;
            }

            dokLock = {};
            int ch = -1;
            auto root = connected(s.addr, &ch, port--);
            root->send(rawRequest(tcpReq(DOK_LOCK_HOST, 62), lockBody(1, 60, 0, "root")));
            ASSERT_TRUE(turnUntil([&] { return !root->openAndQuiet(); }));
            auto locked = root->receive();
            if (s.served) {
                ASSERT_TRUE(locked.has_value());
                EXPECT_EQ(locked->hdr.opCode, DOKE_OK);
                EXPECT_EQ(dokLock.op, 1);
            } else {
                EXPECT_TRUE(!locked.has_value() || locked->hdr.opCode != DOKE_OK) << locked->hdr.opCode;
                EXPECT_EQ(dokLock.op, 0) << "the lock handler was reached";
            }
            dokLock = {};
            localNode_->status[0] &= ~(HOST_STAT_LOCKED | HOST_STAT_LOCKED_MASTER);
            dok::resetTcpDispatch();
        }
    }

    std::unique_ptr<dok::test::FakeDok> master_;
};

TEST_F(ReverseNames, AtTheMasterASenderIsAHostOnlyWhenItsNameListsItsAddress) {
    everySenderIsJudgedByItsOwnAddress(1023);
}

TEST_F(ReverseNames, AtAnotherHostASenderIsAHostOnlyWhenItsNameListsItsAddress) {
    underAMasterThatKnowsItsHosts();
    everySenderIsJudgedByItsOwnAddress(1013);
}

}  // namespace
}  // namespace daemontest
