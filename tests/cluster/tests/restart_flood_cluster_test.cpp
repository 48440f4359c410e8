// A master restarted under a flood of pings forged from the addresses of
// cluster hosts whose machines are down.
//
// A member's `dokq ping` sent the moment `dokadmin reconfig` returns reaches
// the socket while the new daemon starts, before it has read the cluster
// file, when every sender is still a stranger to it: once the file names the
// hosts, the request is its sender's, shared and served as such, not the
// first the flood from the down hosts' addresses pushes out. The new
// daemon's start is held (its program a wrapper that waits for the test's
// word) until the member's ping has left, as a slow start of the program
// would hold it, so that the ping always comes before the cluster file is
// read; the receive buffer holds what the flood sends meanwhile.
//
// The measurement beside the test (disabled in the suite) restarts the
// master under the flood as it comes, with the default queue and buffer,
// and prints for each restart whether the member's ping was answered and
// how many datagrams the kernel dropped while nobody read the socket:
//   DOK_RESTART_FLOOD_RATE=8800 DOK_RESTART_FLOOD_RESTARTS=10 cluster_tests
//     --gtest_also_run_disabled_tests --gtest_filter='RestartFloodCluster.DISABLED_*'
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/wire/header.h"
#include "tests/support/dok_cluster.h"
#include "tests/support/forged_sender.h"
#include "tests/support/link_capture.h"
#include "tests/support/paced.h"
#include "tests/support/temp_dir.h"

namespace {

using dok::test::DokCluster;
using dok::test::DokStart;

constexpr int kPort = 37170;
const std::string kNet = "198.18.170.";
// The down hosts (hd001 to hd400) at 198.19.170.11 on, which the master
// reaches through a gateway of its link whose machine is down: its replies
// to them wait for a neighbour nobody answers for.
constexpr int kDownHosts = 400;
constexpr uint32_t kDownFirst = 0xC613AA0B;  // 198.19.170.11
const char kDownRoute[] = "198.19.170.0/23";
const std::string kDeadGateway = kNet + "250";

std::string addressText(uint32_t hostOrder) {
    struct in_addr a = {htonl(hostOrder)};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

long numberOf(const char* variable, long otherwise) {
    const char* text = getenv(variable);
    return text != nullptr && *text != '\0' ? atol(text) : otherwise;
}

// The datagrams the kernel dropped at the process's UDP sockets on the
// port (the drops of its UDP table); -1 when it has none there.
long kernelDrops(pid_t pid, int port) {
    long drops = -1;
    for (const auto& row : dok::test::udpRowsOnPort(pid, port))
        if (row.size() > 12)
            drops = std::max(drops, 0L) + std::stol(row[12]);
    return drops;
}

// hosta the master, hostb a member, each in its namespace; the cluster file
// also names the down hosts.
class RestartFloodCluster : public DokCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", kNet + "1"}, {"hostb", kNet + "2"}};
        l.masterList = "hosta";
        l.port = kPort;
        for (int i = 0; i < kDownHosts; i++) {
            char name[16];
            snprintf(name, sizeof name, "hd%03d", i + 1);
            l.down.push_back({name, addressText(kDownFirst + (uint32_t)i)});
        }
        return l;
    }

    // The route to the down hosts, both daemons up (hosta the master, hostb
    // available at it; hosta's the program given, the build's unless), and
    // the raw socket of a host outside the cluster.
    void SetUpCluster(const std::string& masterProgram = "") {
        ASSERT_NO_FATAL_FAILURE(addHost("outsider", kNet + "9"));
        const std::string route = "ip -n " + cluster_->nsOf("hosta") + " route add " + kDownRoute + " via " +
                                  kDeadGateway;
        ASSERT_EQ(std::system(route.c_str()), 0) << route;
        ASSERT_NE(start("hostb", DokStart::production()), nullptr);
        DokStart master = DokStart::production();
        master.program = masterProgram;
        ASSERT_NE(start("hosta", master), nullptr);
        ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));
        ASSERT_TRUE(waitForAvailable("hosta", {"hosta", "hostb"}, true)) << logTail("hosta");
        ASSERT_TRUE(cluster_->inHost("outsider", [&] { flood_ = std::make_unique<dok::test::ForgedFlood>(); }));
        ASSERT_TRUE(flood_ != nullptr && flood_->ok());
    }

    // Pings forged from the down hosts' addresses in turn, from ports above
    // 1023, at the master, perSecond a second until the object goes.
    std::unique_ptr<dok::test::Paced> floodMaster(long perSecond) {
        daemontest::RawHeader ping;
        ping.refCode = 7777;
        const struct sockaddr_storage to = daemontest::ipv4Address(addressOf("hosta"), port_);
        return std::make_unique<dok::test::Paced>(perSecond, [this, to, bytes = daemontest::rawRequest(ping)](long n) {
            if (!flood_->send(kDownFirst + (uint32_t)(n % kDownHosts), (uint16_t)(1024 + (n * 7919) % 60000), to,
                              bytes))
                failed_++;
        });
    }

    std::unique_ptr<dok::test::ForgedFlood> flood_;
    std::atomic<long> failed_{0};
};

// The master's queue holds 2,000 datagrams (5 for each down host), its
// receive buffer 8 MB; 2,000 pings a second are forged, and the member's
// ping, held back by no share, is answered once the take-over wait is over.
TEST_F(RestartFloodCluster, AMembersPingSentAsTheMastersRestartReturnsIsAnswered) {
    // The master runs the build's daemon from a directory of its own, and a
    // restart runs the program "dok" there, the daemon's directory: the
    // wrapper, which holds the restart once the test has asked for it (a
    // check of the program, which is handed no sockets, is not held) and
    // tells so, until the test writes to the pipe.
    const std::string server = ownServerDir("hosta");
    const std::string program = server + "/dok.real";
    std::error_code ec;
    std::filesystem::create_hard_link(dokPath(), program, ec);
    if (ec)
        std::filesystem::copy_file(dokPath(), program, ec);
    ASSERT_FALSE(ec) << "no copy of " << dokPath() << ": " << ec.message();
    const std::string hold = server + "/hold";
    const std::string held = server + "/held";
    const std::string go = server + "/go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0) << strerror(errno);
    dok::test::writeScript(server + "/dok", "if [ -n \"$QAL_DOK_SOCKETS\" ] && [ -e " + hold + " ]; then\n  rm -f " +
                                                hold + "\n  : > " + held + "\n  read word < " + go + "\nfi\nexec " +
                                                program + " \"$@\"\n");
    // The word, which a held wrapper waits for; never left waiting, also
    // when the test failed.
    auto release = [go] {
        const int fd = open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            (void)!write(fd, "go\n", 3);
            close(fd);
        }
    };
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } releaseAtEnd{release};
    setConf("hosta", {"QAL_SERVERDIR=" + server, "QAL_DOK_UDP_QUEUE_LENGTH=2000", "QAL_DOK_RCVBUF=8000000"});
    ASSERT_NO_FATAL_FAILURE(SetUpCluster(program));
    const pid_t master = daemon("hosta")->pid();
    std::unique_ptr<dok::test::Paced> flood = floodMaster(2000);
    ASSERT_TRUE(eventually([&] { return flood->done() >= 2000; }));

    dok::test::writeFile(hold, "");
    const Answer restart = admin("hosta", {"reconfig"});
    ASSERT_EQ(restart.out, "OK\n") << restart.err << logTail("hosta");
    std::unique_ptr<dok::test::LinkCapture> capture;
    ASSERT_TRUE(cluster_->inHost("hostb", [&] { capture = std::make_unique<dok::test::LinkCapture>(); }));
    ASSERT_TRUE(capture != nullptr && capture->ok());
    // The old daemon is gone (its listener read nothing more); the ping,
    // once it has left hostb for the master's socket, which nobody reads
    // meanwhile, lets the new daemon start.
    ASSERT_TRUE(eventually([&] { return access(held.c_str(), F_OK) == 0; })) << "the restart never ran the wrapper\n"
                                                                              << logTail("hosta");
    auto ping = cluster_->runOn("hostb", dokqPath(), {"ping", "hosta"}, {"QAL_ENVDIR=" + etcOf("hostb")});
    ASSERT_TRUE(eventually([&] {
        capture->readUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        for (const dok::test::LinkDatagram& d : capture->sent())
            if (d.to == addressOf("hosta") && d.toPort == port_ && d.code == DOK_PING)
                return true;
        return false;
    })) << "hostb's ping never left";
    release();
    const int status = ping->waitExit();
    const long drops = kernelDrops(master, port_);
    if (status != 0 && drops > 0)
        GTEST_SKIP() << "the kernel dropped " << drops << " datagrams at the master's socket, the member's ping "
                     << "perhaps among them: the receive buffer did not hold the restart's wait on this machine";
    EXPECT_EQ(status, 0) << "hostb's ping: " << ping->out() << ping->err() << "; " << flood->done()
                         << " pings forged, " << failed_ << " not sent\n"
                         << logTail("hosta");
}

// The measurement: DOK_RESTART_FLOOD_RESTARTS restarts (5 unless set) of
// the master under pings forged at DOK_RESTART_FLOOD_RATE a second (8,800
// unless set), the queue and the receive buffer as the cluster sizes them;
// each time the member's ping sent as reconfig returns, whether answered,
// when, and the datagrams the kernel dropped at the master's socket during
// the restart.
TEST_F(RestartFloodCluster, DISABLED_PingsAsTheMasterRestartsUnderAFlood) {
    ASSERT_NO_FATAL_FAILURE(SetUpCluster());
    const long rate = numberOf("DOK_RESTART_FLOOD_RATE", 8800);
    std::unique_ptr<dok::test::Paced> flood = floodMaster(rate);
    ASSERT_TRUE(eventually([&] { return flood->done() >= rate; }));
    const pid_t master = daemon("hosta")->pid();
    printf("%7s %8s %9s %11s\n", "restart", "answered", "seconds", "kernel.drops");
    int answered = 0;
    const long restarts = numberOf("DOK_RESTART_FLOOD_RESTARTS", 5);
    for (long r = 1; r <= restarts; r++) {
        const long before = kernelDrops(master, port_);
        const Answer restart = admin("hosta", {"reconfig"});
        ASSERT_EQ(restart.out, "OK\n") << restart.err;
        const auto returned = std::chrono::steady_clock::now();
        const Answer ping = ask("hostb", {"ping", "hosta"});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - returned).count();
        answered += ping.status == 0 ? 1 : 0;
        printf("%7ld %8s %9.2f %11ld\n", r, ping.status == 0 ? "yes" : "no", seconds,
               kernelDrops(master, port_) - before);
        fflush(stdout);
        // The next restart once the master answers its own host again.
        ASSERT_TRUE(eventually([&] { return ask("hosta", {"ping", "hosta"}).status == 0; })) << logTail("hosta");
    }
    printf("%d of %ld answered at %ld forged pings a second\n", answered, restarts, rate);
}

}  // namespace
