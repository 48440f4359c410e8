// A restart never lets the daemon's port go: a user of the host who is not
// root, trying to bind the daemon port (UDP and TCP, above 1023) every few
// milliseconds while `dokadmin reconfig` restarts the daemon, never gets it,
// and the restarted daemon serves on. Nor does it lose a datagram: pings
// another host sends at a steady pace throughout a restart are all answered,
// those the old daemon took before it went by the old daemon, those that
// came while it stopped its children by the new one. In place (-D) and
// detached alike. A socket handed to a starting daemon that is not what it
// would bind itself is not taken over: the daemon binds its port afresh and
// answers another host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tests/support/dok_cluster.h"
#include "tests/support/paced.h"
#include "tests/support/port_taker.h"

namespace {

using dok::test::DokCluster;
using dok::test::DokStart;
using dok::test::PortTaker;

constexpr int kPort = 37160;

class RestartPortCluster : public DokCluster, public testing::WithParamInterface<bool> {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", "198.18.160.1"}};
        l.port = kPort;
        l.conf = {"QAL_LOG_MASK=LOG_INFO"};
        return l;
    }
    bool detached() const { return GetParam(); }
};

TEST_P(RestartPortCluster, AUserNeverTakesThePortWhileTheDaemonRestarts) {
    if (detached()) {
        // "dok -d <dir>", which detaches: the run ends once it has.
        auto run = cluster_->runOn("hosta", dokPath(), {"-d", etcOf("hosta")}, {});
        ASSERT_EQ(run->waitExit(), 0) << run->err();
        ASSERT_TRUE(eventually([&] { return ask("hosta", {"ping", "hosta"}).status == 0; })) << logTail("hosta");
    } else {
        ASSERT_NE(start("hosta", DokStart::production()), nullptr);
    }
    PortTaker user(*cluster_, "hosta", kPort);
    ASSERT_TRUE(user.ok());
    // The user is at it before the restart (the daemon holds both ports).
    ASSERT_TRUE(eventually([&] { return !user.told().empty(); }));
    ASSERT_EQ(user.told(), "R") << "the user took the port from the running daemon";

    Answer restarted = admin("hosta", {"reconfig"});
    EXPECT_EQ(restarted.out, "OK\n") << restarted.err;
    // The new daemon answers; or the user took a port, or the new daemon
    // ended for it.
    Answer ping;
    eventually([&] {
        if (user.tookAPort() || logOf("hosta").find("Fatal error") != std::string::npos)
            return true;
        if (dok::test::countOf(logOf("hosta"), "Dok starting...") < 2)
            return false;
        ping = ask("hosta", {"ping", "hosta"});
        return ping.status == 0;
    });
    const std::string told = user.finish();
    EXPECT_EQ(told.find('U'), std::string::npos) << "the user took the UDP port during the restart";
    EXPECT_EQ(told.find('T'), std::string::npos) << "the user took the TCP port during the restart";
    EXPECT_TRUE(!told.empty() && told.back() == 'E') << "the user did not try to the end: " << told;
    EXPECT_EQ(dok::test::countOf(logOf("hosta"), "Dok starting..."), 2) << logTail("hosta");
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err << "\n" << logTail("hosta");
    if (detached() && ping.status == 0) {
        Answer down = admin("hosta", {"shutdown"});
        EXPECT_EQ(down.out, "OK\n") << down.err;
        EXPECT_TRUE(eventually([&] { return cluster_->processesInside().empty(); })) << "a daemon outlived shutdown";
    }
}

INSTANTIATE_TEST_SUITE_P(InPlaceAndDetached, RestartPortCluster, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Detached" : "InPlace"; });

constexpr int kLossPort = 37164;

// hosta, the only master candidate, and hostb, at subnet + "1" and "2", on
// the port, logging what a restart does (LOG_INFO).
dok::test::DokLayout hostaAndHostb(const std::string& subnet, int port) {
    dok::test::DokLayout l;
    l.hosts = {{"hosta", subnet + "1"}, {"hostb", subnet + "2"}};
    l.port = port;
    l.masterList = "hosta";
    l.conf = {"QAL_LOG_MASK=LOG_INFO"};
    return l;
}

// hosta, the master, runs yxd (a stand-in that only waits), which a restart
// stops first, then pauses 2 seconds; hostb runs no daemon and sends the
// pings. The daemon's socket has room for every ping that waits in it
// meanwhile.
class RestartLossCluster : public DokCluster, public testing::WithParamInterface<bool> {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l = hostaAndHostb("198.18.164.", kLossPort);
        l.ownServerDirs = true;
        l.conf.insert(l.conf.end(), {"QAL_DOK_RCVBUF=8000000", "QAL_YORBEX_HOSTS=hosta"});
        return l;
    }
    bool detached() const { return GetParam(); }
};

TEST_P(RestartLossCluster, NoPingIsLostWhileTheDaemonRestarts) {
    // It takes its time to end when told to: the restart's pause lasts.
    dok::test::writeScript(serverDir("hosta") + "/yxd", "trap 'sleep 4; exit 0' TERM\nwhile :; do sleep 1; done\n");
    if (detached()) {
        auto run = cluster_->runOn("hosta", dokPath(), {"-d", etcOf("hosta")}, {});
        ASSERT_EQ(run->waitExit(), 0) << run->err();
    } else {
        ASSERT_NE(start("hosta", DokStart::production()), nullptr);
    }
    // yxd runs: the restart will stop it, and pause.
    ASSERT_TRUE(waitForLog("hosta", "startYXD: yxd started, pid = ")) << logTail("hosta");

    // hostb pings 25 times a second, each ping its own reference number
    // (from 1); a thread of the test takes the answers.
    auto pinger = senderIn("hostb");
    ASSERT_TRUE(pinger != nullptr && pinger->ok());
    const struct sockaddr_storage daemon = daemontest::ipv4Address(addressOf("hosta"), kLossPort);
    std::mutex mutex;
    std::set<int> answered;
    std::atomic<bool> listening{true};
    std::thread answers([&] {
        while (listening) {
            auto r = pinger->receiveWithin(50);
            if (!r.has_value())
                continue;
            std::lock_guard<std::mutex> lock(mutex);
            answered.insert(r->hdr.refCode);
        }
    });
    auto answeredCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return answered.size();
    };
    auto answeredAbove = [&](long ref) {
        std::lock_guard<std::mutex> lock(mutex);
        return !answered.empty() && *answered.rbegin() > ref;
    };
    long sent = 0;
    {
        dok::test::Paced pings(25, [&](long n) {
            daemontest::RawHeader h;
            h.refCode = (int)(n + 1);
            pinger->send(daemontest::rawRequest(h), daemon);
        });
        EXPECT_TRUE(eventually([&] { return answeredCount() >= 5; })) << logTail("hosta");
        Answer restarted = admin("hosta", {"reconfig"});
        EXPECT_EQ(restarted.out, "OK\n") << restarted.err;
        // The new daemon answers what was sent after it started.
        long sentAtStart = -1;
        EXPECT_TRUE(eventually([&] {
            if (sentAtStart < 0 && dok::test::countOf(logOf("hosta"), "Dok starting...") >= 2)
                sentAtStart = pings.done();
            return sentAtStart >= 0 && answeredAbove(sentAtStart + 5);
        })) << logTail("hosta");
        sent = pings.done();
    }
    // Every ping is answered.
    eventually([&] { return answeredCount() >= (size_t)sent; });
    listening = false;
    answers.join();
    std::string lost;
    int lostCount = 0;
    for (int ref = 1; ref <= sent; ref++) {
        if (answered.count(ref) == 0) {
            lostCount++;
            if (lostCount <= 20)
                lost += " " + std::to_string(ref);
        }
    }
    EXPECT_EQ(lostCount, 0) << "pings lost of " << sent << ":" << lost << "\n" << logTail("hosta");
    const std::string log = logOf("hosta");
    EXPECT_EQ(dok::test::countOf(log, "Dok starting..."), 2) << logTail("hosta");
    EXPECT_EQ(log.find("the restart handed over is not the daemon's socket"), std::string::npos)
        << "the new daemon did not take over the old one's socket\n" << logTail("hosta");
    if (detached()) {
        Answer down = admin("hosta", {"shutdown"});
        EXPECT_EQ(down.out, "OK\n") << down.err;
        EXPECT_TRUE(eventually([&] { return cluster_->processesInside().empty(); })) << "a daemon outlived shutdown";
    }
}

INSTANTIATE_TEST_SUITE_P(InPlaceAndDetached, RestartLossCluster, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Detached" : "InPlace"; });

}  // namespace

constexpr int kHandedPort = 37165;

class HandedSocketCluster : public DokCluster {
protected:
    dok::test::DokLayout layout() const override { return hostaAndHostb("198.18.165.", kHandedPort); }
    // A UDP socket in hosta's namespace on the daemon port, bound to the
    // address, with the option set (0: none), connected to hostb when asked;
    // open across an execution. -1 when it cannot be had.
    int handSocket(const char* address, int option, bool connected) {
        int s = -1;
        cluster_->inHost("hosta", [&] {
            s = socket(AF_INET, SOCK_DGRAM, 0);
            const int on = 1;
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(kHandedPort);
            struct sockaddr_storage peer = daemontest::ipv4Address(addressOf("hostb"), 9);
            if (s < 0 || inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
                (option != 0 && setsockopt(s, SOL_SOCKET, option, &on, sizeof on) != 0) ||
                bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
                (connected && connect(s, reinterpret_cast<struct sockaddr*>(&peer), sizeof(struct sockaddr_in)) != 0)) {
                if (s >= 0)
                    close(s);
                s = -1;
            }
        });
        return s;
    }
};

// The daemon is started with QAL_DOK_SOCKETS naming a socket it would not
// bind itself, or its standard output: the log says why it is not taken
// over, hostb's ping is answered, and no second socket binds the port beside
// the daemon's; a standard descriptor named there is pointed at /dev/null.
TEST_F(HandedSocketCluster, ASocketTheDaemonWouldNotBindItselfIsNotTakenOver) {
    struct Case {
        const char* what;
        const char* address;
        int option;
        bool connected;
        const char* why;
    } cases[] = {
        {"UDP on the loopback address", "127.0.0.1", 0, false, "bound to one address only"},
        {"UDP connected to hostb", "0.0.0.0", 0, true, "connected to one peer"},
        {"UDP with SO_REUSEPORT", "0.0.0.0", SO_REUSEPORT, false, "open to another socket on the port (SO_REUSEPORT)"},
        {"its standard output", nullptr, 0, false, "not a UDP socket"},
    };
    auto pinger = senderIn("hostb");
    ASSERT_TRUE(pinger != nullptr && pinger->ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int handed = c.address != nullptr ? handSocket(c.address, c.option, c.connected) : STDOUT_FILENO;
        ASSERT_GE(handed, 0) << strerror(errno);
        const std::string line = "The UDP descriptor <" + std::to_string(handed) +
                                 "> the restart handed over is not the daemon's socket on port <" +
                                 std::to_string(kHandedPort) + "> (" + c.why + ")";
        const int before = dok::test::countOf(logOf("hosta"), line);
        dok::test::ProgramRun* run = cluster_->start("hosta", dokPath(), {"-D", "-d", etcOf("hosta")},
                                          {"QAL_DOK_SOCKETS=" + std::to_string(handed) + " -1"});
        // The daemon has its own copy now; the test's goes.
        if (handed != STDOUT_FILENO)
            close(handed);
        ASSERT_NE(run, nullptr);
        // Asked again until the daemon has its port.
        EXPECT_TRUE(eventually([&] {
            return request(*pinger, "hosta", DOK_PING, "", std::chrono::milliseconds(500)).has_value();
        })) << "hostb's ping was not answered\n"
            << logTail("hosta");
        EXPECT_EQ(dok::test::countOf(logOf("hosta"), line), before + 1) << logTail("hosta");
        if (c.option != 0) {
            const int second = handSocket(c.address, c.option, false);
            EXPECT_LT(second, 0) << "a second socket bound the port beside the daemon's";
            if (second >= 0)
                close(second);
        }
        if (c.address == nullptr) {
            char target[256] = "";
            const ssize_t n = readlink(("/proc/" + std::to_string(run->pid()) + "/fd/1").c_str(), target,
                                       sizeof target - 1);
            EXPECT_EQ(std::string(target, n > 0 ? (size_t)n : 0), "/dev/null");
        }
        cluster_->stop("hosta");
    }
}
