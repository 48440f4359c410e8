// Forced announcements on a cluster of real daemons: master candidates hosta
// and hostb, each a dok in a namespace of its own, hosta the master. A
// request from hostb's namespace that claims root, over a connection (a
// datagram proves nothing), is served only when the claim is proven (a
// privileged source port or a credential the site's authentication program
// accepts), and one from a machine outside the cluster is turned away; a candidate that is not the master ignores it;
// the master announces itself once to each listed host of its cluster; the
// shutdown code goes to this host's own programs only. What the master did
// is read in its log, the lines of one request at a time.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "comm/wire/admin_msg.h"
#include "tests/support/dok_cluster.h"
#include "tests/support/fake_dok.h"

namespace {

using daemontest::RawHeader;
using dok::test::DokCluster;

constexpr int kPort = 36520;
const char kA[] = "hosta";
const char kB[] = "hostb";
const char kX[] = "hostx";
const char kAddrA[] = "198.18.21.1";
const char kAddrB[] = "198.18.21.2";
const char kAddrX[] = "198.18.21.9";

// The hosts to announce to, with the count each is owed.
std::string hostList(const std::vector<std::string>& hosts, int count) {
    std::vector<std::string> copies = hosts;
    std::vector<char*> names;
    for (std::string& h : copies)
        names.push_back(h.data());
    dokHostAnnReq req = {(int)names.size(), names.data(), count};
    return dok::test::encodeBody((xdrproc_t)xdr_dokHostAnnReq, &req);
}

std::string rootAsks(const std::vector<std::string>& hosts = {kB}, int count = 1) {
    return dok::test::authBody(0, "root") + hostList(hosts, count);
}

class AnnounceAuthCluster : public DokCluster {
protected:
    // Both hosts' configuration, the master's environment file with the
    // extra lines and, when asked, a server directory of its own; and a host
    // outside the cluster: on the bridge, named by no hosts file.
    void makeHosts(const std::vector<std::string>& extraA = {}, bool ownServerDirA = false) {
        dok::test::DokLayout l;
        l.hosts = {{kA, kAddrA}, {kB, kAddrB}};
        l.port = kPort;
        l.conf = dok::test::kDokDebugLog;
        ASSERT_NO_FATAL_FAILURE(build(l));
        ASSERT_NO_FATAL_FAILURE(addHost(kX, kAddrX));
        if (ownServerDirA)
            setConf(kA, {"QAL_SERVERDIR=" + ownServerDir(kA)});
        setConf(kA, extraA);
    }

    // Starts hosta and waits until it has taken the master role.
    void startMaster() {
        ASSERT_NE(start(kA, dok::test::DokStart::production()), nullptr);
        ASSERT_TRUE(waitForLog(kA, "This is now the master host.")) << logOf(kA);
    }

    // Sends a request of the code with the body to the host's daemon: the
    // reply's code, or -1 when none came.
    int ask(RawSender& s, const std::string& host, int code, const std::string& body) {
        auto r = request(s, host, code, body);
        return r.has_value() ? r->hdr.opCode : -1;
    }
    // The same over a connection from the host from (a privileged port or an
    // ordinary one), the only way the master takes an announcement request.
    int askOverConnection(const std::string& from, bool privileged, const std::string& host,
                          const std::string& body) {
        auto r = requestOverConnection(from, host, DOK_ANNOUNCE_HOSTS, body, privileged);
        return r.has_value() ? r->hdr.opCode : -1;
    }

    // The master's log lines of the last announcement request it handled:
    // from its first line to the next request or the end of the batch of
    // requests (the reply has gone out by then).
    std::vector<std::string> lastRequestLines() const {
        const std::string log = logOf(kA);
        const size_t at = log.rfind("dokAnnounceHosts: Entering...");
        std::vector<std::string> lines;
        if (at == std::string::npos)
            return lines;
        std::istringstream rest(log.substr(at));
        for (std::string line; std::getline(rest, line);) {
            lines.push_back(line);
            if (line.find("dokAnnounceHosts: Answered") != std::string::npos)
                break;
        }
        return lines;
    }
    // How many of those lines hold the text.
    int countInLastRequest(const std::string& text) const {
        int n = 0;
        for (const std::string& line : lastRequestLines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    static std::string sendingTo(const std::string& address) {
        return "announceMasterToHost: Sending request to DOK on " + address;
    }
    std::string lastRequestText() const {
        std::string text;
        for (const std::string& line : lastRequestLines())
            text += line + "\n";
        return text;
    }
};

TEST_F(AnnounceAuthCluster, TheMasterServesRootOnlyWhenTheSourcePortProvesIt) {
    ASSERT_NO_FATAL_FAILURE(makeHosts());
    ASSERT_NO_FATAL_FAILURE(startMaster());
    EXPECT_EQ(askOverConnection(kB, false, kA, rootAsks()), DOKE_DENIED);
    EXPECT_NE(logOf(kA).find("dokAnnounceHosts: Permission denied for a request from <" + std::string(kAddrB) + ":"),
              std::string::npos)
        << logOf(kA);
    EXPECT_EQ(countInLastRequest(sendingTo(kAddrB)), 0) << lastRequestText();

    EXPECT_EQ(askOverConnection(kB, true, kA, rootAsks()), DOKE_OK);
    EXPECT_EQ(countInLastRequest(sendingTo(kAddrB)), 1) << lastRequestText();

    // A datagram proves nothing, whatever its source port: any root of the
    // network forges one.
    auto privileged = senderIn(kB, Port::Privileged);
    ASSERT_TRUE(privileged);
    EXPECT_EQ(ask(*privileged, kA, DOK_ANNOUNCE_HOSTS, rootAsks()), DOKE_DENIED);
    EXPECT_TRUE(waitForLog(kA, "Request <58> from " + std::string(kAddrB) + ":" +
                                   std::to_string(privileged->port()) + " refused"))
        << logOf(kA);

    // Root of a machine outside the cluster proves nothing to it: the
    // master turns the unknown peer away.
    const int handled = (int)logOf(kA).size();
    EXPECT_NE(askOverConnection(kX, true, kA, rootAsks()), DOKE_OK);
    EXPECT_EQ(logOf(kA).find("dokAnnounceHosts: Entering...", handled), std::string::npos)
        << logOf(kA).substr(handled);
}

TEST_F(AnnounceAuthCluster, TheMasterAnnouncesToTheListedHostsOfItsClusterOnly) {
    ASSERT_NO_FATAL_FAILURE(makeHosts());
    ASSERT_NO_FATAL_FAILURE(startMaster());
    ASSERT_NE(start(kB, dok::test::DokStart::production()), nullptr);
    ASSERT_TRUE(waitForMaster({kB}, kA)) << logOf(kB);

    // The master itself and a host outside the cluster are passed over.
    EXPECT_EQ(askOverConnection(kB, true, kA, rootAsks({kA, "nosuch", kB}, 3)), DOKE_OK);
    EXPECT_EQ(countInLastRequest("dokAnnounceHosts: host hosta is the master, no need to send announcement"), 1)
        << lastRequestText();
    EXPECT_EQ(countInLastRequest("dokAnnounceHosts: host nosuch is not a part of cluster, ignore it"), 1)
        << lastRequestText();
    // A count of 3 is one announcement now (the rest is paid by the cycle,
    // which announces to every candidate anyway).
    EXPECT_EQ(countInLastRequest("announceMasterToHost: Sending request"), 1) << lastRequestText();
    EXPECT_EQ(countInLastRequest(sendingTo(kAddrB)), 1) << lastRequestText();

    // A count of 0 asks for nothing.
    EXPECT_EQ(askOverConnection(kB, true, kA, rootAsks({kB}, 0)), DOKE_OK);
    EXPECT_EQ(countInLastRequest("announceMasterToHost: Sending request"), 0) << lastRequestText();

    // hostb is not the master: it ignores the request.
    EXPECT_EQ(askOverConnection(kA, true, kB, rootAsks({kA}, 1)), DOKE_IGNORED);
    EXPECT_EQ(askOverConnection(kB, true, kB, rootAsks({kB}, 1)), DOKE_IGNORED);
    // So does a request without a body: it is answered all the same; from a
    // machine outside the cluster it is answered that the host is not of it.
    EXPECT_EQ(askOverConnection(kA, true, kB, ""), DOKE_IGNORED);
    EXPECT_EQ(askOverConnection(kA, false, kB, ""), DOKE_IGNORED);
    // hostb, not the master, first looks the outsider's name up (try again)
    // and then asks the master about it.
    int answer = -1;
    EXPECT_TRUE(dok::test::waitFor(
        [&] { return (answer = askOverConnection(kX, true, kB, "")) != DOKE_NAME_PENDING; }));
    EXPECT_EQ(answer, DOKE_NON_CLUSTER_HOST);
}

TEST_F(AnnounceAuthCluster, WithExternalAuthenticationTheCredentialDecidesFromAnyPort) {
    ASSERT_NO_FATAL_FAILURE(makeHosts({"QAL_AUTH=eauth"}, true));
    std::filesystem::create_symlink(dok::test::reachableProgram(buildPath("comm/eauth_stub")),
                                    serverDir(kA) + "/eauth");
    ASSERT_NO_FATAL_FAILURE(startMaster());
    // The test program accepts a credential that begins with "good".
    struct Case {
        const char* what;
        bool privileged;
        std::string cred;
        int expected;
    } cases[] = {
        {"an accepted credential from an ordinary port", false, "good-root", DOKE_OK},
        {"a refused credential from an ordinary port", false, "forged", DOKE_DENIED},
        {"a refused credential from a privileged port", true, "forged", DOKE_DENIED},
        {"an accepted credential from a privileged port", true, "good-root", DOKE_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body = dok::test::authBody(0, "root", QAL_AUTH_EAUTH, c.cred) + hostList({kB}, 1);
        EXPECT_EQ(askOverConnection(kB, c.privileged, kA, body), c.expected);
        EXPECT_EQ(countInLastRequest(sendingTo(kAddrB)), c.expected == DOKE_OK ? 1 : 0) << logOf(kA);
    }
}

// The shutdown code is this host's own programs' business: a request from
// another host's namespace gets no reply, one from a sender no name is known
// for is turned away by the master's dispatcher.
TEST_F(AnnounceAuthCluster, TheShutdownCodeGoesToThisHostsProgramsOnly) {
    ASSERT_NO_FATAL_FAILURE(makeHosts());
    ASSERT_NO_FATAL_FAILURE(startMaster());
    auto local = senderIn(kA, Port::Ordinary);
    ASSERT_TRUE(local);
    EXPECT_EQ(ask(*local, kA, DOK_GET_SHUTDOWNCODE, ""), DOKE_OK);

    auto fromB = senderIn(kB, Port::Ordinary);
    auto fromX = senderIn(kX, Port::Ordinary);
    ASSERT_TRUE(fromB && fromX);
    RawHeader h;
    h.opCode = DOK_GET_SHUTDOWNCODE;
    fromB->send(daemontest::rawRequest(h), daemontest::ipv4Address(kAddrA, kPort));
    fromX->send(daemontest::rawRequest(h), daemontest::ipv4Address(kAddrA, kPort));
    EXPECT_TRUE(waitForLog(kA, "getShutdownCodeReq(): Request from non-local host: <hostb>")) << logOf(kA);
    // Logged once the request was handled: no reply went out.
    EXPECT_FALSE(fromB->receiveNow().has_value());
    // The master's dispatcher turns away a sender it finds no name for
    // before any handler sees the request.
    EXPECT_TRUE(waitForLog(kA, "dispatchUdpRequest: Received request <" + std::to_string(DOK_GET_SHUTDOWNCODE) +
                                         "> from unknown host <" + kAddrX + ":" + std::to_string(fromX->port()) + ">"))
        << logOf(kA);
    auto toX = fromX->receive();
    ASSERT_TRUE(toX.has_value());
    EXPECT_EQ(toX->hdr.opCode, DOKE_UNKNOWN_HOST);
}

}  // namespace
