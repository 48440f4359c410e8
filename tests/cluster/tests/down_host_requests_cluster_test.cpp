// Requests that make the master send to hosts whose machines are down, at a
// cluster of real daemons: what the master sends for them waits in the
// kernel for a neighbour nobody answers for, and must not stand in the way
// of the cluster's live hosts.
//
// Who-is-the-master questions forged from hostb's daemon port, naming a
// down host, 200 a second: the master answers only a question from the
// named host's own address, so hostb's daemon, restarted under them, hears
// the master and is available at it as soon as without them.
//
// Who-is-the-master questions forged from hostb's own address are measured
// (disabled in the suite): the master answers an address once in a few
// seconds, not once a question.
//
// A user of hostb asks the master to adjust the load of the down hosts, 20
// times a second: the notices the master sends them keep to the share of
// the send buffer of what waits for a neighbour, so hostb's pings are
// answered and hostb is never taken for unavailable.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comm/wire/header.h"
#include "comm/wire/query_msg.h"
#include "tests/support/dok_cluster.h"
#include "tests/support/forged_sender.h"
#include "tests/support/link_capture.h"
#include "tests/support/paced.h"
#include "tests/support/sim_cluster.h"

namespace {

using dok::test::DokCluster;

constexpr int kPort = 36596;
const std::string kNet = "198.18.48.";
// The hosts of the cluster file whose machines are down: hd01 to hd22,
// their addresses on the daemons' link, nobody answering for them.
constexpr int kDownHosts = 22;
// A ping answered within kAnswerMs, or counted as not answered.
constexpr int kAnswerMs = 2000;

std::string downName(int i) {
    char name[8];
    snprintf(name, sizeof name, "hd%02d", i);
    return name;
}

// An IPv4 address's text in host byte order.
uint32_t hostOrder(const std::string& text) {
    struct in_addr a = {};
    inet_pton(AF_INET, text.c_str(), &a);
    return ntohl(a.s_addr);
}

// A load-adjust request's body: the requirement and one task on each host.
std::string loadAdjustBody(const std::vector<std::string>& hosts) {
    std::vector<placeEntry> entries(hosts.size());
    for (size_t i = 0; i < hosts.size(); i++) {
        memset(&entries[i], 0, sizeof entries[i]);
        snprintf(entries[i].hostName, sizeof entries[i].hostName, "%s", hosts[i].c_str());
        entries[i].taskCount = 1;
    }
    jobXfer xfer;
    memset(&xfer, 0, sizeof xfer);
    xfer.numHosts = (int)entries.size();
    snprintf(xfer.resReq, sizeof xfer.resReq, "%s", "select[type==any]");
    xfer.placeEntries = entries.data();
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    std::string out(16384, '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, out.data(), (u_int)out.size(), XDR_ENCODE);
    EXPECT_TRUE(xdr_jobXfer(&xdrs, &xfer, &hdr));
    out.resize(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return out;
}

// hosta the master and hostb outside the master list, each in its
// namespace, and the down hosts, which the cluster file names; the daemons
// post their events to a file of their host.
class DownHostRequestsCluster : public DokCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", kNet + "1"}, {"hostb", kNet + "2"}};
        l.masterList = "hosta";
        l.port = kPort;
        for (int i = 1; i <= kDownHosts; i++)
            l.down.push_back({downName(i), kNet + std::to_string(10 + i)});
        l.events = true;
        return l;
    }

    // The cluster up, hosta and hostb available at the master, and the raw
    // socket of a host outside the cluster.
    void SetUpCluster() {
        ASSERT_NO_FATAL_FAILURE(addHost("outsider", kNet + "9"));
        for (const char* host : {"hostb", "hosta"})
            ASSERT_NE(start(host), nullptr);
        ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));
        ASSERT_TRUE(waitForAvailable("hosta", {"hosta", "hostb"}, true)) << logTail("hosta");
        ASSERT_TRUE(cluster_->inHost("outsider", [&] { flood_ = std::make_unique<dok::test::ForgedFlood>(); }));
        ASSERT_TRUE(flood_ != nullptr && flood_->ok());
    }

    // Whether the master's load query shows hostb, and whether unavailable.
    bool hostbListed(bool unavailable) const {
        Table t = loadTable("hosta");
        if (t.count("hostb") == 0 || t["hostb"]["STATUS"].empty())
            return false;
        return ((statusOf(t["hostb"]) & kUnavailable) != 0) == unavailable;
    }

    std::unique_ptr<dok::test::ForgedFlood> flood_;
};

using dok::test::Paced;

// The questions name hd01 and come from hostb's daemon port. hostb's daemon
// is stopped once 4,000 of them have come (20 s), started again once the
// master shows hostb unavailable, and must be available at the master within
// 30 s of its start, the questions going on.
TEST_F(DownHostRequestsCluster, ForgedWhoIsTheMasterQuestionsHoldNoRestartedHostOut) {
    ASSERT_NO_FATAL_FAILURE(SetUpCluster());
    const std::string question = dok::test::sim::whoIsMasterQuestion(downName(1), 0);
    ASSERT_FALSE(question.empty());
    const struct sockaddr_storage master = daemontest::ipv4Address(addressOf("hosta"), port_);
    const uint32_t hostb = hostOrder(addressOf("hostb"));
    std::atomic<long> failed{0};
    Paced questions(200, [&](long) {
        if (!flood_->send(hostb, (uint16_t)port_, master, question))
            failed++;
    });
    ASSERT_TRUE(eventually([&] { return questions.done() >= 4000; }));
    stop("hostb");
    ASSERT_TRUE(eventually([&] { return hostbListed(true); })) << "the master never missed hostb\n"
                                                               << logTail("hosta");
    ASSERT_NE(start("hostb"), nullptr);
    const auto started = std::chrono::steady_clock::now();
    const bool available = dok::test::waitFor([&] { return hostbListed(false); }, std::chrono::seconds(30));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(available) << "hostb not available at the master " << took << " s after its start, "
                           << questions.done() << " questions forged\n"
                           << logTail("hosta") << logTail("hostb");
    EXPECT_EQ(failed, 0) << "forged questions not sent";
}

// The measurement: who-is-the-master questions forged from hostb's address
// and daemon port, naming hostb, at DOK_WHOIS_RATE a second (5,000 unless
// set) for DOK_WHOIS_SECONDS (30) at the master (DOK_WHOIS_DOK when set:
// another build's dok, to compare); prints the announcements the master
// sent hostb meanwhile, as they left on its link.
TEST_F(DownHostRequestsCluster, DISABLED_WhoIsTheMasterQuestionsFromAHostsOwnAddress) {
    const char* rateText = getenv("DOK_WHOIS_RATE");
    const char* secondsText = getenv("DOK_WHOIS_SECONDS");
    const char* program = getenv("DOK_WHOIS_DOK");
    const long rate = rateText != nullptr ? atol(rateText) : 5000;
    const long seconds = secondsText != nullptr ? atol(secondsText) : 30;
    ASSERT_NO_FATAL_FAILURE(addHost("outsider", kNet + "9"));
    dok::test::DokStart master;
    master.program = program != nullptr ? program : "";
    ASSERT_NE(start("hostb"), nullptr);
    ASSERT_NE(start("hosta", master), nullptr);
    ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));
    ASSERT_TRUE(waitForAvailable("hosta", {"hosta", "hostb"}, true)) << logTail("hosta");
    ASSERT_TRUE(cluster_->inHost("outsider", [&] { flood_ = std::make_unique<dok::test::ForgedFlood>(); }));
    ASSERT_TRUE(flood_ != nullptr && flood_->ok());
    std::unique_ptr<dok::test::LinkCapture> capture;
    ASSERT_TRUE(cluster_->inHost("hosta", [&] { capture = std::make_unique<dok::test::LinkCapture>(); }));
    ASSERT_TRUE(capture != nullptr && capture->ok());
    const std::string question = dok::test::sim::whoIsMasterQuestion("hostb", 0);
    ASSERT_FALSE(question.empty());
    const struct sockaddr_storage to = daemontest::ipv4Address(addressOf("hosta"), port_);
    const uint32_t hostb = hostOrder(addressOf("hostb"));
    std::atomic<long> failed{0};
    long asked = 0;
    {
        Paced questions(rate, [&](long) {
            if (!flood_->send(hostb, (uint16_t)port_, to, question))
                failed++;
        });
        for (long s = 1; s <= seconds; s++) {
            if (!eventually([&] { return questions.done() >= s * rate; }))
                break;
            capture->readUntil(std::chrono::steady_clock::now());
        }
        asked = questions.done();
    }
    capture->readUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    long announcements = 0;
    for (const dok::test::LinkDatagram& d : capture->sent())
        announcements += d.to == addressOf("hostb") && d.toPort == port_ && d.code == DOK_MASTER_ANN ? 1 : 0;
    printf("%ld questions from hostb's address in %ld s (%ld not sent): %ld announcements to hostb\n", asked, seconds,
           (long)failed, announcements);
}

// The requests name every down host, 20 a second over connections from an
// ordinary port of hostb; a ping of hostb's to the master after every ten
// of them, 40 in all: at least 90 % answered, and the master never marks
// hostb unavailable.
TEST_F(DownHostRequestsCluster, LoadAdjustRequestsNamingDownHostsLeaveRoomForTheClustersReplies) {
    ASSERT_NO_FATAL_FAILURE(SetUpCluster());
    std::vector<std::string> down;
    for (int i = 1; i <= kDownHosts; i++)
        down.push_back(downName(i));
    daemontest::RawHeader h;
    h.opCode = DOK_LOAD_ADJ;
    const std::string adjust = daemontest::rawRequest(h, loadAdjustBody(down));
    const std::string from = addressOf("hostb");
    const std::string to = addressOf("hosta");
    std::atomic<long> answered{0};
    std::unique_ptr<RawSender> pinger = senderIn("hostb");
    ASSERT_TRUE(pinger != nullptr && pinger->ok());
    constexpr int kPings = 40;
    int pinged = 0;
    int pongs = 0;
    {
        Paced requests(20, [&](long) {
            std::optional<daemontest::RawReply> r;
            cluster_->inHost("hostb", [&] {
                r = dok::test::requestOverConnection(from, false, to, port_, adjust, std::chrono::seconds(5));
            });
            answered += r.has_value() && r->hdr.opCode == DOKE_OK;
        });
        for (; pinged < kPings; pinged++) {
            if (!eventually([&] { return requests.done() >= (pinged + 1) * 10L; }))
                break;
            auto r = request(*pinger, "hosta", DOK_PING, "", std::chrono::milliseconds(kAnswerMs));
            pongs += r.has_value() && r->hdr.opCode == DOKE_OK;
        }
    }
    ASSERT_EQ(pinged, kPings);
    EXPECT_GE(answered, kPings * 10 * 9 / 10) << "the load-adjust requests were not served";
    EXPECT_GE(pongs * 100, kPings * 90) << pongs << " of " << kPings << " pings answered\n" << logTail("hosta");
    EXPECT_EQ(eventCount("hosta", "1 c1 hostb"), 0) << "hostb marked unavailable";
    // The notices not sent are said in a few lines, not one a notice: held
    // back at the share, or refused by the socket.
    const std::string log = logOf("hosta");
    const int lines = dok::test::countOf(log, "Failed to inform destination host") +
                      dok::test::countOf(log, "loadAdj(): The message to ");
    EXPECT_LE(lines, kDownHosts) << "lines of notices not sent";
}

}  // namespace
