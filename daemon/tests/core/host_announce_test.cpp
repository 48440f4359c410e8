// Tests of the forced-announcement and shutdown-code requests through the
// dispatcher on a real socket: the master alone serves announcements, to
// administrators whose claim is proven (a privileged or daemon port, or a
// credential the authentication program accepts); the listed hosts' debts;
// and the shutdown code, which only this host's programs get.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/time/clock.h"
#include "comm/client/call_dok.h"
#include "daemon/model/authorise.h"
#include "daemon/core/host_announce.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/tests/auth_fixture.h"
#include "tests/support/fresh_process.h"
#include "tests/support/log_capture.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;
using Port = RawSender::Port;

class HostAnnounce : public AuthFixture {
protected:
    // The hosts the recorded announcements went to, in order. Each is a
    // plain announcement at the daemon port naming this host as the master;
    // a host outside the master list gets the slave-configuration block.
    std::vector<std::string> announced() const {
        std::vector<std::string> hosts;
        for (const SentDgram& d : sentDgrams()) {
            const std::string host = d.to == kPeerAddr ? "hostb" : d.to == kMarkerAddr ? "hostc" : d.to;
            SCOPED_TRACE("announcement to " + host);
            EXPECT_EQ(d.port, kDokPort);
            auto a = decodeAnnouncement(d.bytes);
            EXPECT_TRUE(a.has_value() && a->complete);
            if (a.has_value()) {
                EXPECT_STREQ(a->reg.masterName, "hosta");
                EXPECT_EQ(a->reg.flags, host == "hostc" ? ANN_SLAVE_CONF : 0);
            }
            hosts.push_back(host);
        }
        return hosts;
    }
    // An announcement request of a block and a list.
    std::string announce(const Block& b, const std::vector<std::string>& hosts = {"hostb"}, int count = 1) {
        return b.bytes() + announceBody(hosts, count);
    }
};

TEST_F(HostAnnounce, OnlyTheMasterServesItWhateverTheBody) {
    masterMe = 0;
    RawSender root(kPeerAddr, Port::Privileged);
    RawSender ordinary(kPeerAddr);
    ASSERT_TRUE(root.ok());
    const std::string bodies[] = {announce(Block{}), "garbage", "", uidBody(0)};
    for (const std::string& body : bodies) {
        EXPECT_EQ(replyTo(root, header(DOK_ANNOUNCE_HOSTS), body), DOKE_IGNORED);
        EXPECT_EQ(replyTo(ordinary, header(DOK_ANNOUNCE_HOSTS, 20), body), DOKE_IGNORED);
    }
    EXPECT_TRUE(announced().empty());
}

TEST_F(HostAnnounce, WhoMayAsk) {
    RawSender privileged(kPeerAddr, Port::Privileged);
    RawSender daemonPort(kPeerAddr, Port::Daemon, kDokPort);
    RawSender ordinary(kPeerAddr);
    ASSERT_TRUE(privileged.ok());
    ASSERT_TRUE(daemonPort.ok());
    const Block root;
    const Block admin{adminUid(), kAdminName};
    const Block alice{1234, "alice"};
    struct Case {
        const char* what;
        RawSender* sender;
        int version;
        std::string body;
        int debug;
        int expected;
    } cases[] = {
        {"root claimed from an ordinary port", &ordinary, 26, announce(root), 0, DOKE_DENIED},
        {"root from a privileged port", &privileged, 26, announce(root), 0, DOKE_OK},
        // A port of 1024 or above any user can bind where no daemon holds it.
        {"root claimed from the daemon port", &daemonPort, 26, announce(root), 0, DOKE_DENIED},
        {"the administrator from a privileged port", &privileged, 26, announce(admin), 0, DOKE_OK},
        {"the administrator claimed from an ordinary port", &ordinary, 26, announce(admin), 0, DOKE_DENIED},
        {"another user", &privileged, 26, announce(alice), 0, DOKE_DENIED},
        {"an older peer's root from a privileged port", &privileged, 25, uidBody(0) + announceBody({"hostb"}, 1), 0,
         DOKE_OK},
        {"an older peer's root from an ordinary port", &ordinary, 25, uidBody(0) + announceBody({"hostb"}, 1), 0,
         DOKE_DENIED},
        {"debug mode: anyone", &ordinary, 26, announce(alice), 1, DOKE_OK},
        {"a block cut short", &privileged, 26, root.bytes().substr(0, 12), 0, DOKE_BAD_DATA},
        {"a list that does not decode", &privileged, 26, root.bytes() + std::string("\0\0\0\5", 4), 0,
         DOKE_BAD_DATA},
        {"an older peer without its id", &privileged, 25, "", 0, DOKE_BAD_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok::resetRefusalLines();  // each case's line the first of its sender
        dok_debug = c.debug;
        sentDgrams().clear();
        peerNode_->announceCount = 0;
        LogCapture log;
        EXPECT_EQ(replyTo(*c.sender, header(DOK_ANNOUNCE_HOSTS, c.version), c.body), c.expected);
        EXPECT_EQ(announced().size(), c.expected == DOKE_OK ? 1u : 0u) << "a refused request changes nothing";
        if (c.expected == DOKE_DENIED) {
            EXPECT_TRUE(log.contains("dokAnnounceHosts: Permission denied for a request from <" + kPeerAddr + ":" +
                                     std::to_string(c.sender->port()) + ">"))
                << log.text();
            EXPECT_TRUE(log.contains("This operation must be performed by the QAL administrator or the root user."))
                << "the words without the port rule: " << log.text();
        }
    }
    dok_debug = 0;
}

TEST_F(HostAnnounce, ACredentialTheProgramAcceptsNeedsNoPrivilegedPort) {
    dok::test::TempDir serverDir(0755, "dok-sbin");
    dok::test::inForkedChild([&] {
        useTestAuthProgram(serverDir.path());
        RawSender ordinary(kPeerAddr);
        struct Case {
            const char* what;
            Block block;
            int expected;
        } cases[] = {
            {"accepted credential, root", Block{0, "root", QAL_AUTH_EAUTH, "good-root"}, DOKE_OK},
            {"accepted credential, the administrator", Block{adminUid(), kAdminName, QAL_AUTH_EAUTH, "good-adm"},
             DOKE_OK},
            {"refused credential, root", Block{0, "root", QAL_AUTH_EAUTH, "forged"}, DOKE_DENIED},
            {"accepted credential, another user", Block{1234, "alice", QAL_AUTH_EAUTH, "good-alice"}, DOKE_DENIED},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(replyTo(ordinary, header(DOK_ANNOUNCE_HOSTS), announce(c.block)), c.expected);
        }
        // Without a block there is nothing to verify: the port decides.
        EXPECT_EQ(replyTo(ordinary, header(DOK_ANNOUNCE_HOSTS, 25), uidBody(0) + announceBody({"hostb"}, 1)),
                  DOKE_DENIED);
    });
}

TEST_F(HostAnnounce, TheListedHostsOfTheClusterOweTheCount) {
    RawSender root(kPeerAddr, Port::Privileged);
    ASSERT_TRUE(root.ok());
    hostNode* hostc = findHostbyHash(local_, "hostc");
    ASSERT_NE(hostc, nullptr);

    LogCapture log(LC_TRACE);
    EXPECT_EQ(replyTo(root, header(DOK_ANNOUNCE_HOSTS), announce(Block{}, {"hosta", "nohost", "hostb"}, 3)),
              DOKE_OK);
    EXPECT_EQ(announced(), std::vector<std::string>{"hostb"});
    EXPECT_EQ(peerNode_->announceCount, 2) << "two left for the next cycles";
    EXPECT_EQ(localNode_->announceCount, 0);
    EXPECT_TRUE(log.contains("dokAnnounceHosts: host hosta is the master, no need to send announcement")) << log.text();
    EXPECT_TRUE(log.contains("dokAnnounceHosts: host nohost is not a part of cluster, ignore it")) << log.text();

    struct Case {
        const char* what;
        int owed;
        int count;
        int announcements;
        int left;
    } cases[] = {
        {"a smaller count keeps the larger debt", 5, 2, 1, 4},
        {"a larger count raises it", 1, 4, 1, 3},
        {"a count of 0 asks for nothing", 0, 0, 0, 0},
        {"a count of 0 leaves a debt alone", 2, 0, 0, 2},
        {"a negative count too", 2, -3, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sentDgrams().clear();
        hostc->announceCount = c.owed;
        EXPECT_EQ(replyTo(root, header(DOK_ANNOUNCE_HOSTS), announce(Block{}, {"hostc"}, c.count)), DOKE_OK);
        EXPECT_EQ(announced().size(), (size_t)c.announcements);
        EXPECT_EQ(hostc->announceCount, c.left);
    }
}

// ---- The shutdown code ------------------------------------------------------------

using ShutdownCode = AuthFixture;

TEST_F(ShutdownCode, ThisHostsProgramsLearnWhetherTheShutdownBegan) {
    RawSender local(kLocalAddr);
    enableAutoDaemonShutdown = 1;
    EXPECT_EQ(replyTo(local, header(DOK_GET_SHUTDOWNCODE)), DOKE_OK);

    // The master refuses this host outright: with automatic shutdown on, the
    // shutdown begins.
    setMasterList({"hostb"});
    dok::test::ParamRows gen(genParams_);
    gen.set(GP_QAL_DOK_PORT, std::to_string(kDokPort).c_str());
    dokRows_.set(DP_NUV_LOCAL_RESOURCES, "[resource linux]");
    {
        dok::test::FakeDok master(kPeerAddr, kDokPort);
        master.always({dok::test::refuse(DOKE_ADDHOST_DENIED)});
        LogCapture log;
        EXPECT_NE(addDynamicHost(), 0);
        EXPECT_TRUE(log.contains("hosta: Dynamic add Host request disabled by Master DOK")) << log.text();
        EXPECT_TRUE(log.contains("addDynamicHost: <hosta> must be a QAL server to join the cluster; DOK is exiting ..."))
            << log.text();
        ASSERT_EQ(master.count(DOK_ADD_HOST), 1);
        // The request carries this host's own resource list.
        qalAddHost asked{};
        NUVHeader hdr = master.requests().front().hdr;
        ASSERT_TRUE(dok::test::decodeBody((xdrproc_t)xdr_qalAddHost, &asked, master.requests().front()));
        EXPECT_STREQ(asked.hostName, "hosta");
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int i = 0; i < asked.numPairs; i++)
            pairs.emplace_back(asked.keys[i], asked.values[i]);
        EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                             {"resource", "linux"}, {"HOSTNAME", "hosta"}, {"server", "1"}}));
        xdr_qalfree((xdrproc_t)xdr_qalAddHost, &asked, &hdr);
    }
    // The client's socket belongs to this test's namespace.
    dok::callDokResetState();
    // Set when the refusal came: some moment up to now, whatever second
    // boundary passed since.
    EXPECT_GT(startShutdownDok, 0);
    EXPECT_LE(startShutdownDok, kx_time());
    EXPECT_EQ(replyTo(local, header(DOK_GET_SHUTDOWNCODE)), DOKE_NOT_CONSUMABLE);
    // The client library's local socket talks over the loopback.
    RawSender loopback("127.0.0.1");
    EXPECT_EQ(replyTo(loopback, header(DOK_GET_SHUTDOWNCODE)), DOKE_NOT_CONSUMABLE);
    // Served before the configuration is complete too.
    dokConfReady = 0;
    EXPECT_EQ(replyTo(local, header(DOK_GET_SHUTDOWNCODE)), DOKE_NOT_CONSUMABLE);
    dokConfReady = 1;
    enableAutoDaemonShutdown = 0;
    EXPECT_EQ(replyTo(local, header(DOK_GET_SHUTDOWNCODE)), DOKE_OK);

    // Without automatic shutdown a refusal by address range ends the daemon.
    dok::resetJoinState();
    EXPECT_EXIT(
        {
            _kx_openlog("dok", nullptr, 1, "LOG_DEBUG");
            dok::test::FakeDok master(kPeerAddr, kDokPort);
            master.always({dok::test::refuse(DOKE_DENIED)});
            addDynamicHost();
            exit(0);
        },
        testing::ExitedWithCode(255),
        "hosta: outside of defined NUV_HOST_ADDR_RANGE range - add request rejected by master dok. "
        "Exiting[[:print:][:space:]]*addDynamicHost: DOK has exited due to a fatal error.");
    EXPECT_EQ(startShutdownDok, 0);
}

TEST_F(ShutdownCode, OtherHostsAndNamelessSendersGetNoReply) {
    RawSender peer(kPeerAddr);
    LogCapture log;
    EXPECT_EQ(replyTo(peer, header(DOK_GET_SHUTDOWNCODE)), -1);
    EXPECT_EQ(log.levelOf("getShutdownCodeReq(): Request from non-local host: <hostb>"), LOG_WARNING) << log.text();

    // A host the cluster knows by its address whose name no longer resolves.
    const std::string nameless = "198.18.0.9";
    ASSERT_TRUE(dok::test::addLoopbackAddress(nameless));
    ASSERT_NE(server("hostx", nameless), nullptr);
    nstest::dns().addrs.erase("hostx");
    dok::ns_resetState();
    RawSender x(nameless);
    log.clear();
    EXPECT_EQ(replyTo(x, header(DOK_GET_SHUTDOWNCODE)), -1);
    EXPECT_EQ(log.levelOf("getShutdownCodeReq(): Cannot get host name for " + nameless + ":" +
                          std::to_string(x.port()) + " "),
              LOG_ERR)
        << log.text();

    // The handler's own rule, for callers that reach it without a look-up
    // (a host waiting for its configuration serves it directly).
    struct sockaddr_storage stranger = ipv4Address(kStrangerAddr, 5000);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_GET_SHUTDOWNCODE;
    log.clear();
    getShutdownCodeReq(nullptr, &stranger, &hdr);
    EXPECT_TRUE(log.contains("getShutdownCodeReq(): Cannot get host name for " + kStrangerAddr + ":5000 "))
        << log.text();
    EXPECT_EQ(oUdpCnt[DOK_GET_SHUTDOWNCODE], 0) << "nothing was sent";

    // Strangers whose own names, their addresses confirming them, only
    // begin with this host's (hosta) are other hosts: compared whole.
    const std::pair<std::string, std::string> named[] = {{"hosta.evil.example", "198.18.1.50"},
                                                        {"hosta.lab", "198.18.1.51"}};
    for (const auto& [name, addr] : named) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(dok::test::addLoopbackAddress(addr));
        nstest::dns().add(name, {addr});
        nstest::dns().reverse[addr] = name;
        struct sockaddr_storage from = ipv4Address(addr, 5000);
        dok::UniqueAddrinfo list;
        dok::nameSender(&from, &list);
        takeSenderNames();
        log.clear();
        getShutdownCodeReq(nullptr, &from, &hdr);
        EXPECT_EQ(log.levelOf("getShutdownCodeReq(): Request from non-local host: <" + name + ">"), LOG_WARNING)
            << log.text();
        EXPECT_EQ(oUdpCnt[DOK_GET_SHUTDOWNCODE], 0) << "nothing was sent";
    }
}

}  // namespace
}  // namespace daemontest
