// A flood of forged senders, each address new to the daemons, at the master
// (which queues datagrams on its listener thread) and at an ordinary host
// (whose main loop reads its socket): the cluster's own datagrams are
// served ahead of the strangers', so that a cluster host's pings, from an
// ordinary port and from root's, are answered throughout at the master
// (asserted) and measured at the ordinary host. The forged
// addresses lie off the daemons' link (a route in their namespaces sends
// the replies to them nowhere, as a gateway would take them away), so that
// the kernel's neighbour table plays no part.
//
// The measurement beside the test (disabled in the suite) runs the same
// flood at a series of rates and prints, for each, the pings answered and
// the processor time of each daemon:
//   DOK_FLOOD_RATES=5000,10000,20000 cluster_tests --gtest_also_run_disabled_tests
//     --gtest_filter='ForgedFloodCluster.DISABLED_*'
// (one command line).
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/wire/header.h"
#include "tests/support/dok_cluster.h"
#include "tests/support/forged_sender.h"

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

    // Forged pings at ratePerDaemon a second to hosta and to hostc, while
    // hostb pings both from an ordinary and a privileged port, a round of the
    // four each time forgedPerRound more forged datagrams have gone, rounds
    // times (the flood bounded to a minute); only the master's two without
    // ordinaryToo.
    FloodResult floodWhilePinging(long ratePerDaemon, int rounds, long forgedPerRound, bool ordinaryToo) {
        FloodResult result;
        const std::vector<struct sockaddr_storage> targets = {daemontest::ipv4Address(addressOf("hosta"), kPort),
                                                              daemontest::ipv4Address(addressOf("hostc"), kPort)};
        const long most = 60 * 2 * ratePerDaemon;
        std::atomic<long> sent{0};
        std::atomic<long> failed{0};
        std::atomic<bool> stop{false};
        const pid_t master = daemons_.at("hosta")->pid();
        const pid_t ordinary = daemons_.at("hostc")->pid();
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
                    const uint32_t address = kForgedFirst + 1 + (uint32_t)(n / 2 % kForgedCount);
                    const uint16_t port = (uint16_t)(1024 + (n * 7919) % 60000);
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
        } kinds[4] = {{"hosta", RawSender::Port::Ordinary},
                      {"hosta", RawSender::Port::Privileged},
                      {"hostc", RawSender::Port::Ordinary},
                      {"hostc", RawSender::Port::Privileged}};
        // One socket of each kind of port: two sockets on one privileged
        // port would share its replies.
        std::unique_ptr<RawSender> ordinaryPort = senderIn("hostb", RawSender::Port::Ordinary);
        std::unique_ptr<RawSender> rootsPort = senderIn("hostb", RawSender::Port::Privileged);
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
    const FloodResult r = floodWhilePinging(5000, kRounds, 1000, false);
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
    const char* rates = getenv("DOK_FLOOD_RATES");
    std::istringstream list(rates != nullptr ? rates : "2000,5000,10000,20000,40000");
    printf("%8s %8s %9s %7s %7s %7s %7s %8s %8s\n", "rate/s", "sent/s", "kernel", "a.ord", "a.root", "c.ord",
           "c.root", "cpu.a%", "cpu.c%");
    for (std::string rate; std::getline(list, rate, ',');) {
        const long perDaemon = atol(rate.c_str());
        const FloodResult r = floodWhilePinging(perDaemon, 100, perDaemon * 2 / 5, true);
        printf("%8ld %8.0f %9ld", perDaemon, (double)r.sent / r.seconds / 2, r.failed);
        for (int k = 0; k < 4; k++)
            printf(" %3d/%-3d", r.answered[k], r.rounds);
        printf(" %8.0f %8.0f\n", r.cpuMaster, r.cpuOrdinary);
        fflush(stdout);
    }
}

}  // namespace
