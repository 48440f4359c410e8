// A master under a flood from senders it owes nothing: a machine outside the
// cluster and an ordinary user on a cluster host that runs no daemon send a
// fixed count of random and mutated datagrams and hold idle and half-sent TCP
// connections. Afterwards the master still answers a cluster host's ping,
// load and host queries; what it holds in memory and what it wrote to its log
// stay within bounds of what they were before; no sanitizer report appears.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "comm/wire/query_msg.h"
#include "tests/support/dok_cluster.h"

namespace {

using daemontest::RawHeader;
using dok::test::DokCluster;

constexpr int kPort = 36540;
const char kA[] = "hosta";
const char kB[] = "hostb";
const char kC[] = "hostc";  // a cluster host without a daemon: its user floods
const char kX[] = "hostx";  // outside the cluster, named by no hosts file
const char kAddrA[] = "198.18.40.1";
const char kAddrB[] = "198.18.40.2";
const char kAddrC[] = "198.18.40.3";
const char kAddrX[] = "198.18.40.9";

// Datagrams each flooding sender sends.
constexpr int kDatagrams = 3000;
// Connections each flooding sender opens and leaves idle, and those that
// announce a large body and send part of it.
constexpr int kIdleConnections = 48;
constexpr int kHalfSent = 12;
constexpr size_t kHalfBody = 2u << 20;  // of an announced 8 MiB
// The budget of requests under way the master gets, in megabytes.
constexpr int kBufferMegabytes = 16;

// The resident set of a process in kilobytes (0 when unknown).
long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

class FloodCluster : public DokCluster {
protected:
    void SetUp() override {
        DokCluster::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        dok::test::DokLayout l;
        l.hosts = {{kA, kAddrA}, {kB, kAddrB}};
        l.others = {{kC, kAddrC}};
        l.port = kPort;
        l.clusterFile = dok::test::dokClusterFile({{kA, ""}, {kB, ""}, {kC, ""}});
        ASSERT_NO_FATAL_FAILURE(build(l));
        ASSERT_NO_FATAL_FAILURE(addHost(kX, kAddrX));
        setConf(kA, {"QAL_DOK_TCP_BUFFER_MB=" + std::to_string(kBufferMegabytes)});
    }

    // A random datagram: bytes without form, a header of a random code with
    // a random body, or a well-formed request with some bytes changed.
    static std::string datagram(std::mt19937& draw) {
        std::uniform_int_distribution<int> byte(0, 255), length(0, 400), kind(0, 2), code(0, 260);
        auto bytes = [&](int n) {
            std::string s((size_t)n, '\0');
            for (char& c : s)
                c = (char)byte(draw);
            return s;
        };
        switch (kind(draw)) {
        case 0:
            return bytes(length(draw));
        case 1: {
            RawHeader h;
            h.opCode = code(draw);
            h.refCode = byte(draw);
            return daemontest::rawRequest(h, bytes(length(draw)));
        }
        default: {
            // A request the master knows, its body of counts and lengths
            // that claim anything.
            const int codes[] = {DOK_LOAD_REQ, DOK_GET_HOSTINFO, DOK_PLACEMENT, DOK_MASTER_ANN, DOK_REG_HOST,
                                 DOK_GET_CONF, DOK_LOAD_UPD, DOK_CONF_INFO};
            const uint32_t words[] = {0, 1, 2, 7, 0x7fffffff, 0xffffffff, 65536};
            RawHeader h;
            h.opCode = codes[std::uniform_int_distribution<size_t>(0, std::size(codes) - 1)(draw)];
            h.refCode = byte(draw);
            std::string body;
            for (int n = length(draw) / 16; n >= 0; n--) {
                uint32_t w = htonl(words[std::uniform_int_distribution<size_t>(0, std::size(words) - 1)(draw)]);
                body.append(reinterpret_cast<const char*>(&w), sizeof w);
            }
            return daemontest::rawRequest(h, body);
        }
        }
    }

    // Connections from the host to the master, each left open: ones that
    // announce an 8 MiB body and send part of it, then idle ones. Sent
    // without waiting: what the master closes is simply gone.
    void holdConnections(const std::string& host, std::vector<int>* fds) {
        std::string head = daemontest::rawRequest([] {
            RawHeader h;
            h.opCode = DOK_LOAD_REQ;
            h.length = 8 << 20;
            return h;
        }());
        const std::string part(kHalfBody, 'x');
        ASSERT_TRUE(cluster_->inHost(host, [&] {
            for (int i = 0; i < kIdleConnections + kHalfSent; i++) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0)
                    continue;
                fds->push_back(fd);
                struct sockaddr_storage to = daemontest::ipv4Address(kAddrA, kPort);
                if (connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in)) != 0)
                    continue;
                fcntl(fd, F_SETFL, O_NONBLOCK);
                if (i >= kHalfSent)
                    continue;
                std::string bytes = head + part;
                (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            }
        }));
    }
};

TEST_F(FloodCluster, TheMasterServesItsClusterAfterAFloodAndHoldsBoundedMemoryAndLog) {
    // The sanitizer's own store of freed memory is no holding of the
    // daemon's: kept small, so that the resident set shows what the daemon
    // keeps.
    const dok::test::DokStart how = dok::test::DokStart::production({"ASAN_OPTIONS=quarantine_size_mb=8"});
    ASSERT_NE(start(kA, how), nullptr);
    ASSERT_TRUE(waitForLog(kA, "This is now the master host.")) << logOf(kA);
    ASSERT_NE(start(kB, how), nullptr);
    ASSERT_TRUE(waitForMaster({kB}, kA));
    ASSERT_EQ(ask(kB, {"load"}).status, 0) << logOf(kA);
    const pid_t master = daemon(kA)->pid();
    const long rssBefore = residentKb(master);
    const size_t logBefore = logOf(kA).size();
    ASSERT_GT(rssBefore, 0);

    std::vector<int> held;
    ASSERT_NO_FATAL_FAILURE(holdConnections(kC, &held));
    ASSERT_NO_FATAL_FAILURE(holdConnections(kX, &held));
    auto fromC = senderIn(kC);
    auto fromX = senderIn(kX, Port::Ordinary, kAddrX);
    ASSERT_TRUE(fromC != nullptr && fromX != nullptr);
    std::mt19937 draw(74);
    const struct sockaddr_storage to = daemontest::ipv4Address(kAddrA, kPort);
    for (int i = 0; i < kDatagrams; i++) {
        fromC->send(datagram(draw), to);
        fromX->send(datagram(draw), to);
    }

    // A ping sent after the flood is served after it.
    ASSERT_TRUE(dok::test::waitFor([&] { return ask(kB, {"ping", kA}).status == 0; })) << logTail(kA);
    EXPECT_EQ(ask(kB, {"load"}).status, 0) << logTail(kA);
    const Answer hosts = ask(kB, {"hosts"});
    EXPECT_EQ(hosts.status, 0) << hosts.out << hosts.err << logTail(kA);
    EXPECT_NE(hosts.out.find(kB), std::string::npos) << hosts.out;

    const long rssAfter = residentKb(master);
    // Within half again its size, beside what the budget lets requests hold
    // (the allocator may keep those pages once they are freed).
    EXPECT_LE(rssAfter, rssBefore * 3 / 2 + kBufferMegabytes * 1024L)
        << "before " << rssBefore << " kB, after " << rssAfter << " kB";
    const std::string log = logOf(kA);
    EXPECT_LT(log.size() - logBefore, 256u * 1024) << logTail(kA);
    for (const char* report : {"Sanitizer", "runtime error:"})
        EXPECT_EQ(log.find(report), std::string::npos) << logTail(kA);
    for (int fd : held)
        close(fd);
}

}  // namespace
