// Floods of forged datagrams at a cluster of real daemons.
//
// Forged senders, each address new to the daemons, at the master (which
// queues datagrams on its listener thread) and at an ordinary host (whose
// main loop reads its socket): the cluster's own datagrams are served ahead
// of the strangers', so that a cluster host's pings, from an ordinary port
// and from root's, are answered throughout at the master (asserted) and
// measured at the ordinary host. The forged addresses lie off the daemons'
// link (a route in their namespaces sends the replies to them nowhere, as a
// gateway would take them away), so that the kernel's neighbour table plays
// no part.
//
// Pings forged from the address of a cluster host whose machine is down (on
// the daemons' link, nobody answering for it), at the master and at an
// ordinary host: the replies to it wait in the kernel for a neighbour that
// never answers, and keep to their share of the send buffer, so that the
// other hosts' pings are answered, the ordinary host's load updates all
// leave, and no host is marked unavailable. So too from the addresses of 64
// down hosts at once, which share that one share, and from the address of a
// host beyond a gateway that is down, whose replies wait for the gateway.
//
// The kernel cleans its neighbour table of failed entries every few seconds,
// and would make each down address new again: what an ordinary host sends
// to 220 forged down addresses stays within the share across its clean-ups.
// A host whose link was out meanwhile, which the master's kernel gave up
// asking for, is answered again within seconds of its link's return.
//
// At a host outside the master list, a host that joined the cluster at run
// time is served ahead of forged senders whose datagrams came first.
//
// The measurements beside the tests (disabled in the suite) run the floods
// at a series of rates and print, for each, what the daemons answered:
//   DOK_FLOOD_RATES=5000,10000,20000 cluster_tests --gtest_also_run_disabled_tests
//     --gtest_filter='ForgedFloodCluster.DISABLED_*'
//   DOK_DOWN_FLOOD_RATES=500,2000 DOK_DOWN_FLOOD_SECONDS=60 DOK_DOWN_ADDRESSES=1,2,5
//     DOK_DOWN_HOSTS=64 cluster_tests --gtest_also_run_disabled_tests
//     --gtest_filter='DownHostForgerCluster.DISABLED_*'
// (one command line each).
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comm/wire/header.h"
#include "tests/support/dok_cluster.h"
#include "tests/support/forged_sender.h"
#include "tests/support/link_capture.h"
#include "tests/support/netns.h"
#include "tests/support/paced.h"

namespace {

using dok::test::DokCluster;

constexpr int kPort = 36590;
// The forged senders: 198.19.128.0/17, each address once before any comes
// again, from ports above 1023.
constexpr uint32_t kForgedFirst = 0xC6138000;  // 198.19.128.0
constexpr uint32_t kForgedCount = 32766;
// Each ping answered within kAnswerMs, or counted as not answered.
constexpr int kAnswerMs = 2000;

// What a flood left: the pings of each kind answered, of how many; the
// forged datagrams sent, and those the kernel refused; each daemon's
// processor time meanwhile, in percent of a core.
struct FloodResult {
    int rounds = 0;
    int answered[4] = {0, 0, 0, 0};
    long sent = 0;
    long failed = 0;
    double seconds = 0;
    double cpuMaster = 0;
    double cpuOrdinary = 0;
};
const char* const kKindNames[4] = {"master, ordinary port", "master, root's port", "ordinary host, ordinary port",
                                   "ordinary host, root's port"};

// An IPv4 address's text in host byte order.
uint32_t hostOrder(const std::string& text) {
    struct in_addr a = {};
    inet_pton(AF_INET, text.c_str(), &a);
    return ntohl(a.s_addr);
}

// The numbers of a list such as "500,2000" (the default when the variable is
// not set).
std::vector<long> numbersOf(const char* variable, const char* otherwise) {
    const char* text = getenv(variable);
    std::istringstream list(text != nullptr ? text : otherwise);
    std::vector<long> out;
    for (std::string n; std::getline(list, n, ',');)
        out.push_back(atol(n.c_str()));
    return out;
}

// The processor time of the process so far, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14)
            utime = atol(field.c_str());
        if (i == 15)
            stime = atol(field.c_str());
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

class ForgedFloodCluster : public DokCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", "198.18.44.1"}, {"hostb", "198.18.44.2"}, {"hostc", "198.18.44.3"}};
        l.masterList = "hosta";  // hostb and hostc are ordinary hosts: no listener thread
        l.port = kPort;
        return l;
    }

    // The cluster up, the forged senders' replies routed away from hosta
    // and hostc, and the raw socket of a host outside the cluster.
    void SetUpFlood() {
        ASSERT_NO_FATAL_FAILURE(addHost("outsider", "198.18.44.9"));
        ASSERT_NO_FATAL_FAILURE(startAll({"hosta", "hostb", "hostc"}));
        ASSERT_TRUE(waitForMaster({"hosta", "hostb", "hostc"}, "hosta"));
        for (const char* host : {"hosta", "hostc"}) {
            const std::string command = "ip -n " + cluster_->nsOf(host) + " route add blackhole 198.19.128.0/17";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        ASSERT_TRUE(cluster_->inHost("outsider", [&] { flood_ = std::make_unique<dok::test::ForgedFlood>(); }));
        ASSERT_TRUE(flood_ != nullptr && flood_->ok());
    }

    // What a flood forges: the daemons it goes to in turn (the master and an
    // ordinary host), the host whose pings to them are counted, and the
    // source (address in host byte order, port) of its n-th datagram, by
    // default each address of the forged range once before any comes again,
    // from ports above 1023.
    struct Flood {
        std::string master = "hosta";
        std::string ordinary = "hostc";
        std::string pinger = "hostb";
        std::function<std::pair<uint32_t, uint16_t>(long)> source = [](long n) {
            return std::make_pair(kForgedFirst + 1 + (uint32_t)(n / 2 % kForgedCount),
                                  (uint16_t)(1024 + (n * 7919) % 60000));
        };
        // Bounds the flood: seconds at most.
        long seconds = 60;
    };

    // Forged pings at ratePerDaemon a second to the flood's master and
    // ordinary host, while the pinger pings both from an ordinary and a
    // privileged port, a round of the four each time forgedPerRound more
    // forged datagrams have gone, rounds times (the flood bounded to the
    // flood's seconds); only the master's two without ordinaryToo.
    FloodResult floodWhilePinging(const Flood& f, long ratePerDaemon, int rounds, long forgedPerRound,
                                  bool ordinaryToo) {
        FloodResult result;
        const std::vector<struct sockaddr_storage> targets = {daemontest::ipv4Address(addressOf(f.master), port_),
                                                              daemontest::ipv4Address(addressOf(f.ordinary), port_)};
        const long most = f.seconds * 2 * ratePerDaemon;
        std::atomic<long> sent{0};
        std::atomic<long> failed{0};
        std::atomic<bool> stop{false};
        const pid_t master = daemons_.at(f.master)->pid();
        const pid_t ordinary = daemons_.at(f.ordinary)->pid();
        const double cpu0[2] = {cpuSeconds(master), cpuSeconds(ordinary)};
        const auto start = std::chrono::steady_clock::now();
        std::thread flooder([&] {
            daemontest::RawHeader ping;
            ping.refCode = 7777;
            const std::string bytes = daemontest::rawRequest(ping);
            // Paced by the millisecond: each daemon gets its share of the rate.
            for (long n = 0; n < most && !stop;) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
                const long due = std::min(most, (long)(ms + 1) * 2 * ratePerDaemon / 1000);
                for (; n < due && !stop; n++) {
                    const auto [address, port] = f.source(n);
                    if (!flood_->send(address, port, targets[(size_t)(n % 2)], bytes))
                        failed++;
                    sent++;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        struct Joiner {
            std::atomic<bool>& stop;
            std::thread& t;
            ~Joiner() {
                stop = true;
                t.join();
            }
        } joiner{stop, flooder};

        const struct {
            const char* target;
            RawSender::Port port;
        } kinds[4] = {{f.master.c_str(), RawSender::Port::Ordinary},
                      {f.master.c_str(), RawSender::Port::Privileged},
                      {f.ordinary.c_str(), RawSender::Port::Ordinary},
                      {f.ordinary.c_str(), RawSender::Port::Privileged}};
        // One socket of each kind of port: two sockets on one privileged
        // port would share its replies.
        std::unique_ptr<RawSender> ordinaryPort = senderIn(f.pinger, RawSender::Port::Ordinary);
        std::unique_ptr<RawSender> rootsPort = senderIn(f.pinger, RawSender::Port::Privileged);
        if (ordinaryPort == nullptr || !ordinaryPort->ok() || rootsPort == nullptr || !rootsPort->ok())
            return result;
        for (int round = 0; round < rounds; round++) {
            // Once the flood has sent its share for the round.
            if (!dok::test::waitFor([&] { return sent >= (round + 1) * forgedPerRound || sent >= most; }))
                break;
            for (int k = 0; k < (ordinaryToo ? 4 : 2); k++) {
                RawSender& sender = kinds[k].port == RawSender::Port::Ordinary ? *ordinaryPort : *rootsPort;
                auto r = request(sender, kinds[k].target, DOK_PING, "", std::chrono::milliseconds(kAnswerMs));
                result.answered[k] += r.has_value() && r->hdr.opCode == DOKE_OK;
            }
            result.rounds++;
        }
        stop = true;
        result.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        result.sent = sent;
        result.failed = failed;
        result.cpuMaster = 100 * (cpuSeconds(master) - cpu0[0]) / result.seconds;
        result.cpuOrdinary = 100 * (cpuSeconds(ordinary) - cpu0[1]) / result.seconds;
        return result;
    }

    std::unique_ptr<dok::test::ForgedFlood> flood_;
};

// The master's answers are asserted; the ordinary host, flooded alike, is
// only measured here (see the measurement below): its main loop reads the
// socket between its other work, and what the kernel drops meanwhile no
// order of service brings back.
TEST_F(ForgedFloodCluster, TheClustersPingsAreAnsweredAtTheMasterUnderAFlood) {
    ASSERT_NO_FATAL_FAILURE(SetUpFlood());
    constexpr int kRounds = 40;
    const FloodResult r = floodWhilePinging(Flood(), 5000, kRounds, 1000, false);
    ASSERT_EQ(r.rounds, kRounds);
    EXPECT_EQ(r.failed, 0) << "forged datagrams not sent";
    for (int k = 0; k < 2; k++)
        EXPECT_GE(r.answered[k] * 100, kRounds * 95)
            << kKindNames[k] << ": " << r.answered[k] << " of " << kRounds << " pings answered; the master used "
            << r.cpuMaster << "% of a core, the ordinary host " << r.cpuOrdinary << "%\n"
            << logTail("hosta");
}

// The measurement: each rate of DOK_FLOOD_RATES (forged datagrams a second
// at each daemon) for 20 s, the pings answered and the daemons' processor
// time printed.
TEST_F(ForgedFloodCluster, DISABLED_RatesHeldUnderAFlood) {
    ASSERT_NO_FATAL_FAILURE(SetUpFlood());
    printf("%8s %8s %9s %7s %7s %7s %7s %8s %8s\n", "rate/s", "sent/s", "kernel", "a.ord", "a.root", "c.ord",
           "c.root", "cpu.a%", "cpu.c%");
    for (const long perDaemon : numbersOf("DOK_FLOOD_RATES", "2000,5000,10000,20000,40000")) {
        const FloodResult r = floodWhilePinging(Flood(), perDaemon, 100, perDaemon * 2 / 5, true);
        printf("%8ld %8.0f %9ld", perDaemon, (double)r.sent / r.seconds / 2, r.failed);
        for (int k = 0; k < 4; k++)
            printf(" %3d/%-3d", r.answered[k], r.rounds);
        printf(" %8.0f %8.0f\n", r.cpuMaster, r.cpuOrdinary);
        fflush(stdout);
    }
}

// ---- A cluster host whose machine is down -------------------------------------

constexpr int kDownPort = 36592;
const std::string kDownNet = "198.18.45.";
// hostg, beyond a gateway of the daemons' link whose machine is down.
const std::string kBehindDeadGateway = "198.19.200.7";
const std::string kDeadGateway = kDownNet + "250";

// hosta the master, hostb and hostc ordinary hosts, each in its namespace;
// the cluster file also names hostd (the master candidate after hosta), hc01
// to hcNN (DOK_DOWN_HOSTS, 64 unless set), whose machines are down: their
// addresses lie on the daemons' link and nobody answers for them, and hostg,
// whose address the daemons' hosts route through a gateway of the link that
// is down. The daemons post their events to a file of their host.
class DownHostForgerCluster : public ForgedFloodCluster {
protected:
    static int downHosts() {
        const char* n = getenv("DOK_DOWN_HOSTS");
        return n != nullptr ? std::max(0, atoi(n)) : 64;
    }
    // The down hosts' names and addresses: hostd first.
    static std::vector<dok::test::DokHost> down() {
        std::vector<dok::test::DokHost> hosts = {{"hostd", kDownNet + "4"}};
        for (int i = 1; i <= downHosts(); i++) {
            char name[16];
            snprintf(name, sizeof name, "hc%02d", i);
            hosts.push_back({name, "198.18." + std::to_string(46 + i / 200) + "." + std::to_string(i % 200 + 10)});
        }
        return hosts;
    }

    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", kDownNet + "1"}, {"hostb", kDownNet + "2"}, {"hostc", kDownNet + "3"}};
        l.masterList = "hosta hostd";
        l.port = kDownPort;
        std::vector<dok::test::DokServer> servers = {{"hosta", ""}, {"hostb", ""}, {"hostc", ""}, {"hostg", ""}};
        l.extraHostLines = kBehindDeadGateway + " hostg\n";
        for (const dok::test::DokHost& h : down()) {
            servers.push_back({h.name, ""});
            l.extraHostLines += h.address + " " + h.name + "\n";
        }
        l.clusterFile = dok::test::dokClusterFile(servers);
        l.events = true;
        return l;
    }

    // The cluster up (hosta, hostb and hostc available at the master), the
    // route to hostg, and the raw socket of a host outside the cluster.
    // Skipped when the kernel drops what waits for a neighbour at once (the
    // machine's neighbour table is full), which shows nothing of the shares.
    void SetUpDownFlood() {
        ASSERT_NO_FATAL_FAILURE(addHost("outsider", kDownNet + "9"));
        bool holds = false;
        ASSERT_TRUE(cluster_->inHost("hostb", [&] { holds = dok::test::kernelHoldsFor(kDownNet + "251"); }));
        if (!holds)
            GTEST_SKIP() << dok::test::kNeighbourTableFull;
        for (const char* host : {"hosta", "hostb", "hostc"}) {
            const std::string command =
                "ip -n " + cluster_->nsOf(host) + " route add 198.19.200.0/24 via " + kDeadGateway;
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        for (const char* host : {"hostc", "hostb", "hosta"})
            ASSERT_NE(start(host), nullptr);
        ASSERT_TRUE(waitForMaster({"hosta", "hostb", "hostc"}, "hosta"));
        ASSERT_TRUE(waitForAvailable("hosta", {"hosta", "hostb", "hostc"}, true)) << logTail("hosta");
        ASSERT_TRUE(cluster_->inHost("outsider", [&] { flood_ = std::make_unique<dok::test::ForgedFlood>(); }));
        ASSERT_TRUE(flood_ != nullptr && flood_->ok());
    }

    // Pings forged from the first `addresses` down hosts in turn (or from
    // those given), at hosta and hostb; hostc's pings counted.
    static Flood downFlood(int addresses, long seconds, std::vector<uint32_t> from = {}) {
        Flood f;
        f.ordinary = "hostb";
        f.pinger = "hostc";
        f.seconds = seconds;
        for (const dok::test::DokHost& h : down())
            if ((int)from.size() < addresses)
                from.push_back(hostOrder(h.address));
        f.source = [from](long n) {
            return std::make_pair(from[(size_t)(n / 2) % from.size()], (uint16_t)(1024 + (n * 7919) % 60000));
        };
        return f;
    }

    // What hostb sent on its link while a flood ran, and what it logged.
    struct Sends {
        int loadUpdates = 0;      // its load updates to the master's daemon port
        int failedLoadSends = 0;  // its lines saying a load update was not sent
    };
    FloodResult floodWatchingHostb(const Flood& f, long ratePerDaemon, int rounds, long forgedPerRound, Sends* sends) {
        std::unique_ptr<dok::test::LinkCapture> capture;
        EXPECT_TRUE(cluster_->inHost("hostb", [&] { capture = std::make_unique<dok::test::LinkCapture>(); }));
        EXPECT_TRUE(capture != nullptr && capture->ok()) << "no capture on hostb's link";
        const size_t logFrom = logOf("hostb").size();
        const FloodResult r = floodWhilePinging(f, ratePerDaemon, rounds, forgedPerRound, true);
        if (capture != nullptr && capture->ok()) {
            capture->readUntil(std::chrono::steady_clock::now());
            for (const dok::test::LinkDatagram& d : capture->sent())
                sends->loadUpdates +=
                    d.to == addressOf("hosta") && d.toPort == port_ && d.code == DOK_LOAD_UPD ? 1 : 0;
        }
        sends->failedLoadSends += dok::test::countOf(logOf("hostb"), "sendLoad: chanSendDgramExt_", logFrom);
        return r;
    }
};

// Forged pings from hostd's address at 1,000 a second, at the master and at
// hostb: hostc's pings to both are answered, hostb's load updates all leave
// and reach the master, and the master marks no host unavailable.
TEST_F(DownHostForgerCluster, PingsForgedFromADownHostSilenceNoDaemonForItsCluster) {
    ASSERT_NO_FATAL_FAILURE(SetUpDownFlood());
    if (IsSkipped())
        return;
    constexpr int kRounds = 40;
    Sends sends;
    const FloodResult r = floodWatchingHostb(downFlood(1, 60), 1000, kRounds, 1000, &sends);
    ASSERT_EQ(r.rounds, kRounds);
    EXPECT_EQ(r.failed, 0) << "forged datagrams not sent";
    for (int k = 0; k < 4; k++)
        EXPECT_GE(r.answered[k] * 100, kRounds * 95)
            << kKindNames[k] << ": " << r.answered[k] << " of " << kRounds << " pings answered\n"
            << logTail(k < 2 ? "hosta" : "hostb");
    EXPECT_EQ(sends.failedLoadSends, 0) << "hostb's load updates not sent\n" << logTail("hostb");
    EXPECT_GE(sends.loadUpdates, 2) << "hostb's load updates on its link in " << r.seconds << " s";
    for (const char* host : {"hostb", "hostc"})
        EXPECT_EQ(eventCount("hosta", std::string("1 c1 ") + host), 0) << host << " marked unavailable";
}

// Pings forged from the addresses of 64 down hosts in turn, 40 a second from
// each (1,280 a second at each of hosta and hostb), for 30 s: the master's
// pings to hostb, from an ordinary port and from root's, are answered (at
// least 90 of 100), hostb's load updates all leave, and the master marks
// neither hostb nor hostc unavailable. The same for pings forged from hostg,
// beyond the dead gateway, at 500 a second at each daemon for 20 s.
TEST_F(DownHostForgerCluster, PingsForgedFromManyDownHostsOrFromBeyondADeadGatewaySilenceNoDaemon) {
    ASSERT_NO_FATAL_FAILURE(SetUpDownFlood());
    if (IsSkipped())
        return;
    ASSERT_GE(downHosts(), 64) << "DOK_DOWN_HOSTS below the 64 addresses this test forges";
    struct Case {
        const char* what;
        Flood flood;
        long perDaemon;
        int rounds;
    } cases[] = {
        {"64 down hosts", downFlood(64, 40), 1280, 30},
        {"hostg beyond a dead gateway", downFlood(1, 30, {hostOrder(kBehindDeadGateway)}), 500, 20},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.flood.pinger = "hosta";  // the master's pings to hostb
        Sends sends;
        const FloodResult r = floodWatchingHostb(c.flood, c.perDaemon, c.rounds, 2 * c.perDaemon, &sends);
        ASSERT_EQ(r.rounds, c.rounds);
        EXPECT_EQ(r.failed, 0) << "forged datagrams not sent";
        for (int k = 2; k < 4; k++)
            EXPECT_GE(r.answered[k] * 100, c.rounds * 90)
                << "the master's pings to hostb, " << kKindNames[k] << ": " << r.answered[k] << " of " << c.rounds
                << " answered\n"
                << logTail("hostb");
        EXPECT_EQ(sends.failedLoadSends, 0) << "hostb's load updates not sent\n" << logTail("hostb");
        EXPECT_GE(sends.loadUpdates, 2) << "hostb's load updates on its link in " << r.seconds << " s";
        for (const char* host : {"hostb", "hostc"})
            EXPECT_EQ(eventCount("hosta", std::string("1 c1 ") + host), 0) << host << " marked unavailable";
    }
}

// The measurement: for each count of DOK_DOWN_ADDRESSES (down hosts forged
// in turn) and each rate of DOK_DOWN_FLOOD_RATES (forged pings a second at
// each daemon), a flood of DOK_DOWN_FLOOD_SECONDS seconds (60 unless set),
// hostc's pings answered, hostb's load updates on its link and those it
// could not send, and the hosts the master marked unavailable meanwhile.
TEST_F(DownHostForgerCluster, DISABLED_DownHostsHeldUnderAFlood) {
    ASSERT_NO_FATAL_FAILURE(SetUpDownFlood());
    if (IsSkipped())
        return;
    const long seconds = numbersOf("DOK_DOWN_FLOOD_SECONDS", "60").front();
    printf("%5s %8s %8s %7s %7s %7s %7s %6s %6s %6s\n", "addrs", "rate/s", "sent/s", "a.ord", "a.root", "b.ord",
           "b.root", "b.upd", "b.fail", "unavl");
    for (const long addresses : numbersOf("DOK_DOWN_ADDRESSES", "1")) {
        for (const long perDaemon : numbersOf("DOK_DOWN_FLOOD_RATES", "500,2000")) {
            const int before = eventCount("hosta", "1 c1 hostb") + eventCount("hosta", "1 c1 hostc");
            Sends sends;
            // A round of pings each second of the flood.
            const int rounds = (int)seconds;
            const FloodResult r =
                floodWatchingHostb(downFlood((int)addresses, seconds), perDaemon, rounds, 2 * perDaemon, &sends);
            const int after = eventCount("hosta", "1 c1 hostb") + eventCount("hosta", "1 c1 hostc");
            printf("%5ld %8ld %8.0f", addresses, perDaemon, (double)r.sent / r.seconds / 2);
            for (int k = 0; k < 4; k++)
                printf(" %3d/%-3d", r.answered[k], r.rounds);
            printf(" %6d %6d %6d\n", sends.loadUpdates, sends.failedLoadSends, after - before);
            fflush(stdout);
            // The hosts come back before the next flood.
            waitForAvailable("hosta", {"hostb", "hostc"}, true);
        }
    }
}

// ---- The kernel's clean-ups of its neighbour table ---------------------------

constexpr int kCleanUpPort = 36598;
const std::string kCleanUpNet = "198.18.153.";
// hostb's send buffer: its QAL_DOK_SNDBUF, doubled by the kernel.
constexpr long kCleanUpSndBuf = 106496;
constexpr long kCleanUpBuffer = 2 * kCleanUpSndBuf;
// What a ping's reply is charged in the buffer, at most (some 800 bytes).
constexpr long kReplyCharge = 1024;

// hosta the master and hostb, an ordinary host, each in its namespace, and
// hn001 to hnNNN (DOK_CLEANUP_HOSTS, 220 unless set), hosts of the cluster
// whose machines are down: their addresses (from 198.18.154.1, 200 to a
// /24) lie on the daemons' link, nobody answering for them.
class NeighbourCleanUpCluster : public DokCluster {
protected:
    static int downHosts() {
        const char* n = getenv("DOK_CLEANUP_HOSTS");
        return n != nullptr ? std::max(1, atoi(n)) : 220;
    }
    static std::string downName(int i) {
        char name[8];
        snprintf(name, sizeof name, "hn%03d", i);
        return name;
    }
    static std::string downAddress(int i) {
        return "198.18." + std::to_string(154 + (i - 1) / 200) + "." + std::to_string((i - 1) % 200 + 1);
    }

    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", kCleanUpNet + "1"}, {"hostb", kCleanUpNet + "2"}};
        l.masterList = "hosta";
        l.port = kCleanUpPort;
        for (int i = 1; i <= downHosts(); i++)
            l.down.push_back({downName(i), downAddress(i)});
        return l;
    }

    // The cluster up, hostb's send buffer set (its daemon the one given, or
    // the build's), and the raw socket of a host outside the cluster.
    // Skipped when the kernel drops what waits for a neighbour at once (the
    // machine's neighbour table is full).
    void SetUpCleanUps(const std::string& program = "") {
        ASSERT_NO_FATAL_FAILURE(addHost("outsider", kCleanUpNet + "9"));
        bool holds = false;
        ASSERT_TRUE(cluster_->inHost("hostb", [&] { holds = dok::test::kernelHoldsFor("198.18.154.251"); }));
        if (!holds)
            GTEST_SKIP() << dok::test::kNeighbourTableFull;
        setConf("hostb", {"QAL_DOK_SNDBUF=" + std::to_string(kCleanUpSndBuf)});
        dok::test::DokStart how;
        how.program = program;
        ASSERT_NE(start("hostb", how), nullptr);
        ASSERT_NE(start("hosta"), nullptr);
        ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));
        ASSERT_TRUE(cluster_->inHost("outsider", [&] { flood_ = std::make_unique<dok::test::ForgedFlood>(); }));
        ASSERT_TRUE(flood_ != nullptr && flood_->ok());
    }

    // What the daemon's socket at the port holds of its send buffer, by the
    // kernel's count (the tx_queue of the process's UDP table); -1 when the
    // table has no such socket.
    static long sendQueueOf(pid_t pid, int port) {
        long most = -1;
        for (const auto& row : dok::test::udpRowsOnPort(pid, port))
            if (row.size() > 4)
                most = std::max(most, std::stol(row[4].substr(0, row[4].find(':')), nullptr, 16));
        return most;
    }

    // Pings forged from the down hosts' addresses in turn at hostb,
    // perSecond a second, while hostb's send queue is sampled (every half
    // millisecond), until the object goes.
    class FloodWatch {
    public:
        FloodWatch(dok::test::ForgedFlood& flood, const struct sockaddr_storage& to, pid_t daemon, int port,
                   long perSecond, int addresses) {
            sampler_ = std::thread([this, daemon, port] {
                while (!stop_) {
                    const long q = sendQueueOf(daemon, port);
                    long seen = most_;
                    while (q > seen && !most_.compare_exchange_weak(seen, q)) {
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
            std::vector<uint32_t> from;
            for (int i = 1; i <= addresses; i++)
                from.push_back(hostOrder(downAddress(i)));
            daemontest::RawHeader ping;
            ping.refCode = 7777;
            flooder_ = std::make_unique<dok::test::Paced>(
                perSecond, [this, &flood, to, from, bytes = daemontest::rawRequest(ping)](long n) {
                    if (!flood.send(from[(size_t)n % from.size()], (uint16_t)(1024 + (n * 7919) % 60000), to, bytes))
                        failed_++;
                });
        }
        ~FloodWatch() {
            flooder_.reset();
            stop_ = true;
            sampler_.join();
        }
        long sent() const { return flooder_->done(); }
        long failed() const { return failed_; }
        // The most the socket held since the last call.
        long takeMost() { return most_.exchange(0); }

    private:
        std::atomic<bool> stop_{false};
        std::atomic<long> failed_{0};
        std::atomic<long> most_{0};
        std::thread sampler_;
        std::unique_ptr<dok::test::Paced> flooder_;
    };

    std::unique_ptr<FloodWatch> watchFlood(long perSecond, int addresses) {
        return std::make_unique<FloodWatch>(*flood_, daemontest::ipv4Address(addressOf("hostb"), port_),
                                            daemon("hostb")->pid(), port_, perSecond, addresses);
    }

    // What ip printed, run with the words in the host's namespace; nullopt
    // when it failed.
    std::optional<std::string> ipIn(const std::string& host, std::vector<std::string> words) const {
        words.insert(words.begin(), {"-n", cluster_->nsOf(host)});
        dok::test::ProgramRun run("/usr/sbin/ip", words, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        if (run.waitExit() != 0)
            return std::nullopt;
        return run.out();
    }

    // The down hosts' addresses of which hostb's kernel has an entry, each
    // with whether it failed; false when ip could not say.
    bool entriesAtHostb(std::map<std::string, bool>* failed) const {
        const std::optional<std::string> shown = ipIn("hostb", {"neigh", "show"});
        if (!shown.has_value())
            return false;
        failed->clear();
        std::istringstream lines(*shown);
        for (std::string line; std::getline(lines, line);) {
            const std::string address = line.substr(0, line.find(' '));
            if (address.rfind("198.18.15", 0) == 0 && address.rfind(kCleanUpNet, 0) != 0)
                (*failed)[address] = line.find(" FAILED") != std::string::npos;
        }
        return true;
    }

    std::unique_ptr<dok::test::ForgedFlood> flood_;
};

// Pings forged from the 220 down hosts' addresses in turn, 10 a second from
// each, at hostb (212,992 bytes of send buffer): its replies to them wait in
// the kernel for neighbours that never answer, and the kernel gives each up
// after 3 seconds, marking its entry failed. Once it has, the failed
// entries are cleaned away three times (as the kernel's garbage collection
// does every few seconds), each time while 2 seconds' worth of forged pings
// come: hostb's send queue, sampled throughout, stays within an eighth of
// its buffer (what all that waits for a next hop holds together) and a few
// replies, across every clean-up.
TEST_F(NeighbourCleanUpCluster, DownHostsForgedAcrossTheKernelsCleanUpsGetNoMoreThanTheShare) {
    constexpr int kAddresses = 220;
    ASSERT_GE(downHosts(), kAddresses) << "DOK_CLEANUP_HOSTS below the addresses this test forges";
    ASSERT_NO_FATAL_FAILURE(SetUpCleanUps());
    if (IsSkipped())
        return;
    ASSERT_GE(sendQueueOf(daemon("hostb")->pid(), port_), 0) << "no UDP socket of hostb's daemon on its port";
    constexpr long kPerSecond = 10L * kAddresses;
    constexpr long kShare = kCleanUpBuffer / 8;
    constexpr long kFewReplies = 8;
    std::unique_ptr<FloodWatch> flood = watchFlood(kPerSecond, kAddresses);
    // Two seconds' worth of forged pings more than have gone now.
    auto twoSecondsMore = [&] {
        const long until = flood->sent() + 2 * kPerSecond;
        return eventually([&] { return flood->sent() >= until; });
    };

    // Every down address given up by the kernel: its entry seen, and seen
    // failed or gone since (cleaned away), as far as the machine's neighbour
    // table (shared by every namespace) has room for them.
    std::set<std::string> entered, givenUp;
    eventually([&] {
        std::map<std::string, bool> now;
        if (!entriesAtHostb(&now))
            return false;
        for (const std::string& a : entered)
            if (now.count(a) == 0)
                givenUp.insert(a);
        for (const auto& [address, failedNow] : now) {
            entered.insert(address);
            if (failedNow)
                givenUp.insert(address);
        }
        return (int)givenUp.size() >= kAddresses;
    });
    if ((int)entered.size() < kAddresses * 9 / 10)
        GTEST_SKIP() << "hostb's kernel made entries for only " << entered.size() << " of the " << kAddresses
                     << " down addresses: the machine's neighbour table (net.ipv4.neigh.default.gc_thresh3, shared "
                     << "by every namespace) has no room for them";
    ASSERT_GE((int)givenUp.size(), kAddresses * 9 / 10)
        << "hostb's kernel gave up only " << givenUp.size() << " of the " << entered.size() << " entries it made";
    ASSERT_TRUE(twoSecondsMore());
    const long before = flood->takeMost();
    ASSERT_GE(before, kShare - kFewReplies * kReplyCharge)
        << "hostb's replies to the down hosts never filled the share: the test shows nothing";

    std::vector<long> after;
    for (int cleanUp = 0; cleanUp < 3; cleanUp++) {
        ASSERT_EQ(std::system(("ip -n " + cluster_->nsOf("hostb") + " neigh flush dev eth0 nud failed").c_str()), 0);
        flood->takeMost();
        ASSERT_TRUE(twoSecondsMore());
        after.push_back(flood->takeMost());
    }
    const long failed = flood->failed();
    flood.reset();
    EXPECT_EQ(failed, 0) << "forged datagrams not sent";
    for (size_t k = 0; k < after.size(); k++)
        EXPECT_LE(after[k], kShare + kFewReplies * kReplyCharge)
            << "hostb's send queue after clean-up " << k + 1 << " held " << after[k] << " bytes; before the clean-ups "
            << before << "; the share is " << kShare << "\n"
            << logTail("hostb");
}

// hostb's link goes out (its port on the bridge down) while pings forged
// from a down host's address, 2,000 a second, hold the master's share of what
// waits for a next hop (its send buffer 212,992 bytes, as hostb's), and the
// master's entry for hostb fails meanwhile: the master answers pings forged
// from hostb's address, and its kernel asks for hostb in vain. hostb's own
// entry for the master stays valid (made by hand: hostb never asks for the
// master's link address, which would give the master an entry for hostb
// again), so that only a datagram of the master's to hostb makes the
// master's kernel ask for hostb again. Once the link is back, hostb's pings
// are answered within 10 s, the flood still holding the share. (At 2,000 a
// second, the room the kernel makes as it gives up a batch of the down
// host's replies, every 3 s or so, is taken again within some 20 ms: a ping
// of hostb's rarely finds it by chance.)
TEST_F(NeighbourCleanUpCluster, AHostBackFromALinkOutageIsAnsweredWhileADownHostHoldsTheShare) {
    setConf("hosta", {"QAL_DOK_SNDBUF=" + std::to_string(kCleanUpSndBuf)});
    ASSERT_NO_FATAL_FAILURE(SetUpCleanUps());
    if (IsSkipped())
        return;
    const pid_t master = daemon("hosta")->pid();
    ASSERT_GE(sendQueueOf(master, port_), 0) << "no UDP socket of the master's daemon on its port";
    constexpr long kPerSecond = 2000;
    constexpr long kShare = kCleanUpBuffer / 8;
    constexpr long kFewReplies = 8;
    constexpr auto kBack = std::chrono::seconds(10);
    constexpr auto kFailedAfter = std::chrono::seconds(60);
    const std::string a = addressOf("hosta");
    const std::string b = addressOf("hostb");

    // The master's link address, for hostb's entry of it.
    const std::optional<std::string> link = ipIn("hosta", {"-br", "link", "show", "eth0"});
    ASSERT_TRUE(link.has_value());
    std::istringstream words(*link);
    std::string name, state, mac;
    words >> name >> state >> mac;
    ASSERT_EQ(std::count(mac.begin(), mac.end(), ':'), 5) << *link;
    ASSERT_TRUE(ipIn("hostb", {"neigh", "replace", a, "lladdr", mac, "dev", "eth0", "nud", "permanent"}));
    std::unique_ptr<RawSender> pinger = senderIn("hostb");
    ASSERT_TRUE(pinger != nullptr && pinger->ok());
    auto answered = [&] {
        auto r = request(*pinger, "hosta", DOK_PING, "", std::chrono::milliseconds(1000));
        return r.has_value() && r->hdr.opCode == DOKE_OK;
    };
    ASSERT_TRUE(eventually(answered)) << "hostb's pings not answered before the outage\n" << logTail("hosta");

    const struct sockaddr_storage toMaster = daemontest::ipv4Address(a, port_);
    FloodWatch flood(*flood_, toMaster, master, port_, kPerSecond, 1);
    ASSERT_TRUE(eventually([&] { return flood.takeMost() >= kShare - kFewReplies * kReplyCharge; }))
        << "the master's replies to the down host never filled the share: the test shows nothing";

    ASSERT_TRUE(cluster_->setBridgePortUp("hostb", false));
    // The entry the master has for hostb would fail only once unconfirmed
    // for tens of seconds: it goes now, and the master's next answer to
    // hostb's address asks for hostb anew, in vain.
    ipIn("hosta", {"neigh", "del", b, "dev", "eth0"});
    daemontest::RawHeader ping;
    ping.refCode = 7778;
    const std::string bytes = daemontest::rawRequest(ping);
    auto masterEntryOfHostb = [&] {
        const std::optional<std::string> shown = ipIn("hosta", {"neigh", "show", b, "dev", "eth0"});
        return shown.value_or("");
    };
    ASSERT_TRUE(eventually([&] {
        flood_->send(hostOrder(b), 2000, toMaster, bytes);
        return masterEntryOfHostb().find("FAILED") != std::string::npos;
    })) << "the master's entry for hostb never failed: " << masterEntryOfHostb();

    ASSERT_TRUE(cluster_->setBridgePortUp("hostb", true));
    const auto back = std::chrono::steady_clock::now();
    flood.takeMost();
    bool heard = false;
    while (!heard && std::chrono::steady_clock::now() - back < kFailedAfter)
        heard = answered();
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back);
    const long held = flood.takeMost();
    const long failed = flood.failed();
    EXPECT_EQ(failed, 0) << "forged datagrams not sent";
    ASSERT_TRUE(heard) << "hostb's pings not answered within " << kFailedAfter.count()
                       << " s of the link's return; the master's entry for hostb: " << masterEntryOfHostb() << "\n"
                       << logTail("hosta");
    EXPECT_LE(took.count(), (double)kBack.count())
        << "hostb's pings answered again only " << took.count() << " s after the link's return";
    EXPECT_GE(held, kShare - kFewReplies * kReplyCharge)
        << "the master's send queue held at most " << held << " bytes meanwhile: the share was not full";
}

// The measurement: pings forged from DOK_CLEANUP_HOSTS down hosts' addresses
// at hostb, DOK_CLEANUP_RATE a second (8,800 unless set) for
// DOK_CLEANUP_SECONDS (60), the kernel cleaning its table as it does by
// itself; hostb's daemon DOK_CLEANUP_DOK when set (another build's, to
// compare). Prints, second by second, the most hostb's send queue held and
// the down addresses' entries failed, and at the end the most it held after
// the first 10 seconds and the seconds it held more than the share and 8
// replies.
TEST_F(NeighbourCleanUpCluster, DISABLED_SendQueueAcrossTheKernelsOwnCleanUps) {
    const char* program = getenv("DOK_CLEANUP_DOK");
    ASSERT_NO_FATAL_FAILURE(SetUpCleanUps(program != nullptr ? program : ""));
    if (IsSkipped())
        return;
    const long rate = numbersOf("DOK_CLEANUP_RATE", "8800").front();
    const long seconds = numbersOf("DOK_CLEANUP_SECONDS", "60").front();
    std::unique_ptr<FloodWatch> flood = watchFlood(rate, downHosts());
    long most = 0;
    int over = 0;
    printf("%4s %8s %7s\n", "s", "queue", "failed");
    for (long s = 1; s <= seconds; s++) {
        const long until = s * rate;
        if (!eventually([&] { return flood->sent() >= until; }))
            break;
        const long q = flood->takeMost();
        std::map<std::string, bool> entries;
        entriesAtHostb(&entries);
        int failed = 0;
        for (const auto& e : entries)
            failed += e.second ? 1 : 0;
        printf("%4ld %8ld %7d %5zu\n", s, q, failed, entries.size());
        fflush(stdout);
        if (s > 10) {
            most = std::max(most, q);
            over += q > kCleanUpBuffer / 8 + 8 * kReplyCharge ? 1 : 0;
        }
    }
    printf("%d addresses at %ld/s: most after 10 s %ld bytes (share %ld); %d seconds over the share and 8 replies\n",
           downHosts(), rate, most, kCleanUpBuffer / 8, over);
}

// ---- A host that joined, at a host outside the master list --------------------

constexpr int kJoinPort = 36594;
const std::string kJoinNet = "198.18.47.";

// hosta the master, hostb outside the master list, hostj joining the
// cluster at run time (its address in the cluster's range), each in its
// namespace; hostb logs its communication.
class JoinedHostAheadCluster : public ForgedFloodCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", kJoinNet + "1"}, {"hostb", kJoinNet + "2"}, {"hostj", kJoinNet + "20"}};
        l.masterList = "hosta";
        l.port = kJoinPort;
        l.clusterFile = dok::test::dokClusterFile({{"hosta", ""}, {"hostb", ""}},
                                                  "QAL_HOST_ADDR_RANGE = " + kJoinNet + "20-29\n");
        return l;
    }

};

// hostj, known at hostb from the master's word on it, pings hostb; 60
// forged senders' requests reached hostb's socket first, while its daemon was
// stopped. hostj's ping is served before them.
TEST_F(JoinedHostAheadCluster, AJoinedHostIsServedAheadOfForgedSendersThatCameFirst) {
    ASSERT_NO_FATAL_FAILURE(addHost("outsider", kJoinNet + "9"));
    setConf("hostj", {"QAL_DYNAMIC_HOST_WAIT_TIME=1"});
    setConf("hostb", dok::test::kDokDebugLog);
    for (const char* host : {"hostj", "hostb", "hosta"})
        ASSERT_NE(start(host), nullptr);
    ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));
    ASSERT_TRUE(waitForAvailable("hosta", {"hosta", "hostb", "hostj"}));
    // hostb asks the master about hostj once, and serves it.
    std::unique_ptr<RawSender> j = senderIn("hostj");
    ASSERT_TRUE(j != nullptr && j->ok());
    ASSERT_TRUE(eventually([&] {
        auto r = request(*j, "hostb", DOK_PING, "", std::chrono::milliseconds(kAnswerMs));
        return r.has_value() && r->hdr.opCode == DOKE_OK;
    })) << logTail("hostb");
    // The forged senders' replies go nowhere, as a gateway would take them.
    ASSERT_EQ(std::system(("ip -n " + cluster_->nsOf("hostb") + " route add blackhole 198.19.128.0/17").c_str()), 0);
    ASSERT_TRUE(cluster_->inHost("outsider", [&] { flood_ = std::make_unique<dok::test::ForgedFlood>(); }));
    ASSERT_TRUE(flood_ != nullptr && flood_->ok());

    const pid_t b = daemon("hostb")->pid();
    constexpr int kForged = 60;
    daemontest::RawHeader ask;
    ask.opCode = DOK_GET_MASTINFO1;
    const std::string bytes = daemontest::rawRequest(ask);
    const struct sockaddr_storage to = daemontest::ipv4Address(addressOf("hostb"), port_);
    const size_t logFrom = daemon("hostb")->err().size();
    // A socket of hostb's own, which a forged datagram sent after the others
    // reaches once they have reached hostb's daemon: they travel one path.
    std::unique_ptr<RawSender> behind = senderIn("hostb");
    ASSERT_TRUE(behind != nullptr && behind->ok());
    ASSERT_EQ(::kill(b, SIGSTOP), 0);
    for (int n = 0; n < kForged; n++)
        EXPECT_TRUE(flood_->send(kForgedFirst + 1 + (uint32_t)n, (uint16_t)(2000 + n), to, bytes));
    EXPECT_TRUE(flood_->send(kForgedFirst + 1 + kForged, 2000, behind->address(), bytes));
    const bool arrived = behind->receiveWithin(kAnswerMs * 10).has_value();
    daemontest::RawHeader ping;
    ping.refCode = 4321;
    j->send(daemontest::rawRequest(ping), to);
    ::kill(b, SIGCONT);  // never left stopped, also when the test failed
    ASSERT_TRUE(arrived) << "the forged datagrams did not reach hostb's socket";
    std::optional<daemontest::RawReply> r;
    do
        r = j->receiveWithin(kAnswerMs * 10);
    while (r.has_value() && r->hdr.refCode != 4321);
    ASSERT_TRUE(r.has_value()) << "hostj's ping was not answered\n" << logTail("hostb");

    // The order hostb served them in.
    const std::string log = daemon("hostb")->err();
    const std::string served = "dispatchUdpRequest: Received request <";
    const std::string jText = addressOf("hostj") + ":" + std::to_string(j->port());
    int forgedBefore = 0;
    bool found = false;
    for (size_t at = log.find(served, logFrom); at != std::string::npos && !found; at = log.find(served, at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        found = line.find(jText) != std::string::npos;
        forgedBefore += !found && line.find(" 198.19.128.") != std::string::npos ? 1 : 0;
    }
    ASSERT_TRUE(found) << "no line of hostj's ping\n" << logTail("hostb");
    EXPECT_LE(forgedBefore, 4) << forgedBefore << " forged senders' requests served before hostj's ping";
}

}  // namespace
