// A master under a flood from senders it owes nothing: a machine outside the
// cluster and an ordinary user on a cluster host that runs no daemon send a
// fixed count of random and mutated datagrams and hold idle and half-sent TCP
// connections. Afterwards the master still answers a cluster host's ping,
// load and host queries; what it holds in memory and what it wrote to its log
// stay within bounds of what they were before; no sanitizer report appears.
// One user's idle connections from many addresses leave root and the other
// addresses their channels.
// The membership part: an ordinary user of a host in the dynamic-host range
// asks the master to admit names that are not its host's, among a storm of
// joins and random datagrams; none is admitted and the files read back whole.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/wire/admin_msg.h"
#include "comm/wire/codec.h"
#include "comm/wire/query_msg.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/tests/decision_request.h"
#include "tests/support/dok_cluster.h"
#include "tests/support/fake_dok.h"
#include "tests/support/join_proof.h"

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

// The resident set of a process in kilobytes (0 when unknown), or another
// size field of its status.
long residentKb(pid_t pid, const std::string& field = "VmRSS:") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(field.size()));
    return 0;
}
// The largest resident size the process has had.
long peakResidentKb(pid_t pid) {
    return residentKb(pid, "VmHWM:");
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
        l.clusterFile = dok::test::dokClusterFile({{kA, ""}, {kB, ""}, {kC, ""}}, parameters());
        moreLayout(l);
        ASSERT_NO_FATAL_FAILURE(build(l));
        ASSERT_NO_FATAL_FAILURE(addHost(kX, kAddrX));
        setConf(kA, {"QAL_DOK_TCP_BUFFER_MB=" + std::to_string(kBufferMegabytes)});
    }
    // What the master holds and wrote since before the flood stays bounded:
    // its resident set within the limit, a log a flood did not fill; and no
    // sanitizer spoke.
    void expectBoundedSince(long rssLimit, size_t logBefore) const {
        const long rssAfter = residentKb(daemon(kA)->pid());
        EXPECT_LE(rssAfter, rssLimit) << "after " << rssAfter << " kB";
        const std::string log = logOf(kA);
        EXPECT_LT(log.size() - logBefore, 256u * 1024) << logTail(kA);
        for (const char* report : {"Sanitizer", "runtime error:"})
            EXPECT_EQ(log.find(report), std::string::npos) << logTail(kA);
    }
    // What a scenario adds to the cluster: Parameters lines, hosts.
    virtual std::string parameters() const { return ""; }
    virtual void moreLayout(dok::test::DokLayout&) const {}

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

    // Within half again its size, beside what the budget lets requests hold
    // (the allocator may keep those pages once they are freed).
    expectBoundedSince(rssBefore * 3 / 2 + kBufferMegabytes * 1024L, logBefore);
    for (int fd : held)
        close(fd);
}

// ---- Membership ------------------------------------------------------------------

const char kR[] = "hostr";  // inside the dynamic-host range, no daemon: its user floods
const char kAddrR[] = "198.18.40.20";
const char kJ[] = "hostj";  // inside the range too: a host that joins during a flood
const char kAddrJ[] = "198.18.40.21";
// Names the members' hosts file gives: a host outside the cluster, and a
// second name of the range host's address.
const std::string kNamesFile = "198.18.40.9 outsider\n198.18.40.20 hostr2\n";

// Names of the join storm, and random datagrams sent among its joins: drawn
// from a pool of random ones, each with a byte changed, so that the test's
// own drawing (unoptimised, under the sanitizers) does not set the pace and
// a million of them go in under a minute. The master takes what its queue
// holds; the rest the kernel drops.
constexpr int kStormNames = 10000;
constexpr int kRandomDuringStorm = 1000000;
constexpr int kRandomPool = 2000;

// A first join as a joining daemon sends it, the whole request with the
// refCode.
std::string joinRequest(const std::string& name, int ref) {
    RawHeader h;
    h.opCode = DOK_ADD_HOST;
    h.refCode = ref;
    return daemontest::rawRequest(h, dok::test::joinBody(name));
}

// A cluster that admits joining hosts queues up to this many datagrams by
// default (the largest cluster the default receive buffer serves, 4 a host),
// whatever its size: a flood may fill the queue, and the master's memory
// then holds that many datagrams beside its model.
constexpr long kDefaultQueue = dok::kRcvBufDefaultMax / dok::kRcvBufPerHost * 4;
// What a queued datagram may cost the master in memory at most: a pooled
// entry of 680 bytes and what the allocator adds (under the address
// sanitizer, a redzone and its size class: 896 bytes).
constexpr long kQueuedKb = kDefaultQueue * 1024 / 1024;

// An ordinary user of hostc, a cluster host without a daemon that holds ten
// more addresses of the cluster's hosts (u0 to u9), leaves idle connections
// to the master from each of them until they take every channel ordinary
// ports may have. Root's queries from hostb, which leave a privileged port,
// and an ordinary user's query from hostb, an address holding none of them,
// are still answered: that user's connections take the place of the idle
// ones of the address holding the most.
class ChannelShares : public FloodCluster {
protected:
    static constexpr int kUsers = 10;
    static constexpr int kEach = 30;  // ten addresses of 30: the 300 channels of ordinary ports
    static std::string userName(int i) { return "u" + std::to_string(i); }
    static std::string userAddress(int i) { return "198.18.40." + std::to_string(20 + i); }

    void moreLayout(dok::test::DokLayout& l) const override {
        std::vector<dok::test::DokServer> servers = {{kA, ""}, {kB, ""}, {kC, ""}};
        for (int i = 0; i < kUsers; i++) {
            servers.push_back({userName(i), ""});
            l.extraHostLines += userAddress(i) + " " + userName(i) + "\n";
        }
        l.clusterFile = dok::test::dokClusterFile(servers, parameters());
    }
    // The sockets the process holds.
    static int socketsOf(pid_t pid) {
        int n = 0;
        const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            std::error_code linkError;
            n += std::filesystem::read_symlink(e.path(), linkError).string().rfind("socket:", 0) == 0;
        }
        return n;
    }
};

TEST_F(ChannelShares, OneUsersIdleConnectionsLeaveRootAndOtherAddressesAnswered) {
    std::vector<std::string> addresses;
    for (int i = 0; i < kUsers; i++)
        addresses.push_back(userAddress(i));
    ASSERT_TRUE(cluster_->addAddresses(kC, addresses));
    // No idle connection ends by its time while the test runs.
    setConf(kA, {"QAL_DOK_TCP_IDLE_TIMEOUT=3600"});
    const dok::test::DokStart how = dok::test::DokStart::production();
    ASSERT_NE(start(kA, how), nullptr);
    ASSERT_TRUE(waitForLog(kA, "This is now the master host.")) << logOf(kA);
    ASSERT_NE(start(kB, how), nullptr);
    ASSERT_TRUE(waitForMaster({kB}, kA));
    const pid_t master = daemon(kA)->pid();
    const int socketsBefore = socketsOf(master);

    std::vector<int> held;
    ASSERT_TRUE(cluster_->inHost(kC, [&] {
        for (const std::string& from : addresses)
            for (int j = 0; j < kEach; j++) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0)
                    continue;
                held.push_back(fd);
                struct sockaddr_storage self = daemontest::ipv4Address(from, 0);
                struct sockaddr_storage to = daemontest::ipv4Address(kAddrA, kPort);
                EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&self), sizeof(struct sockaddr_in)), 0);
                EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in)), 0)
                    << from << ": " << strerror(errno);
            }
    }));
    // The master has taken every one.
    ASSERT_TRUE(eventually([&] { return socketsOf(master) >= socketsBefore + kUsers * kEach; }))
        << socketsOf(master) << " sockets, " << socketsBefore << " before";

    for (const std::vector<std::string>& words : {std::vector<std::string>{"load"}, {"hosts"}}) {
        const Answer a = ask(kB, words);
        EXPECT_EQ(a.status, 0) << "root's " << words[0] << ": " << a.out << a.err << logTail(kA);
    }
    const Answer user = runToolAsNobody(kB, dokqPath(), {"load"});
    EXPECT_EQ(user.status, 0) << "an ordinary user's load: " << user.out << user.err << logTail(kA);
    EXPECT_NE(logOf(kA).find(" holds 30 of them, the most, and the one of them that did nothing for the longest "
                             "is closed for a connection from " + std::string(kAddrB)),
              std::string::npos)
        << logTail(kA);
    for (int fd : held)
        close(fd);
}

class FloodJoins : public FloodCluster {
protected:
    std::string parameters() const override { return "QAL_HOST_ADDR_RANGE = 198.18.40.20-29\n"; }
    // The master keeps the joined hosts in a host cache of its work
    // directory.
    void SetUp() override {
        FloodCluster::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::filesystem::create_directories(work());
        setConf(kA, {"NUV_WORKDIR=" + work()});
    }
    void moreLayout(dok::test::DokLayout& l) const override {
        l.others.push_back({kR, kAddrR});
        l.others.push_back({kJ, kAddrJ});
        l.extraHostLines = kNamesFile;
    }
    std::string work() const { return dirOf(kA) + "/work"; }
    std::string cachePath() const { return work() + "/dok/hostcache"; }
    // The cache's host names, and whether every line ends whole.
    std::vector<std::string> cachedNames(bool* whole) const {
        const std::string text = dok::test::readFile(cachePath());
        *whole = !text.empty() && text.back() == '\n' && text.rfind("HOSTNAME", 0) == 0;
        std::vector<std::string> names;
        std::istringstream in(text);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line))
            names.push_back(line.substr(0, line.find('\t')));
        return names;
    }
    // The join's reply code to the sender, or -1: the join sent again with
    // the token when the master asks for the proof of the sender's address,
    // and again while the master looks its name up, as a joining daemon
    // does.
    int join(RawSender& s, const std::string& name) {
        const std::string body = dok::test::joinBody(name);
        auto r = request(s, kA, DOK_ADD_HOST, body);
        const std::string token = r.has_value() ? dok::test::proofAsked(r->hdr.opCode, r->body) : "";
        if (!token.empty()) {
            dok::test::waitFor([&] {
                r = request(s, kA, DOK_ADD_HOST, dok::test::withProof(body, token));
                return !r.has_value() || r->hdr.opCode != DOKE_NAME_PENDING;
            });
        }
        return r.has_value() ? r->hdr.opCode : -1;
    }
};

TEST_F(FloodJoins, AnOrdinaryUserOfARangeHostAdmitsNoNameThatIsNotItsHosts) {
    const std::string clusterFile = dok::test::readFile(confOf(kA) + "/qal.cluster.c1");
    const dok::test::DokStart how = dok::test::DokStart::production({"ASAN_OPTIONS=quarantine_size_mb=8"});
    ASSERT_NE(start(kA, how), nullptr);
    ASSERT_TRUE(waitForLog(kA, "This is now the master host.")) << logOf(kA);
    ASSERT_NE(start(kB, how), nullptr);
    ASSERT_TRUE(waitForMaster({kB}, kA));

    // No daemon holds the range host's daemon port: its user binds it. The
    // host's own name from there is what a joining daemon asks for.
    auto ordinary = senderIn(kR, Port::Ordinary);
    auto daemonPort = senderIn(kR, Port::Daemon);
    ASSERT_TRUE(ordinary != nullptr && daemonPort != nullptr);
    EXPECT_EQ(join(*ordinary, kR), DOKE_DENIED) << "an ordinary port proves no daemon";
    ASSERT_EQ(join(*daemonPort, kR), DOKE_OK) << logTail(kA);
    const long rssBefore = residentKb(daemon(kA)->pid());
    const size_t logBefore = logOf(kA).size();

    // Each name refused, and why (the answer an ordinary port hears).
    struct Case {
        std::string name;
        int code;
    } cases[] = {
        {"outsider", DOKE_UNKNOWN_HOST},    {"hostr2", DOKE_UNKNOWN_HOST},   {kA, DOKE_UNKNOWN_HOST},
        {"localhost", DOKE_UNKNOWN_HOST},   {kAddrA, DOKE_BAD_DATA},         {"End", DOKE_BAD_DATA},
        {"../../etc/cron.d/x", DOKE_BAD_DATA}, {"all", DOKE_BAD_DATA},      {"h\nx", DOKE_BAD_DATA},
    };
    // A daemon port hears no refusal (a daemon takes whatever reaches that
    // port for a request), only the master's request for the proof of the
    // address, which the join answers with the token: each leg from the
    // daemon port is followed by the ordinary port's join of the same name,
    // served after it from the same host, and once that one's refusal is in,
    // no refusal of the leg waits at the daemon port (the master's own
    // messages to the host, its announcements, may).
    const struct sockaddr_storage master = daemontest::ipv4Address(kAddrA, kPort);
    for (const Case& c : cases) {
        const std::string body = dok::test::joinBody(c.name);
        std::string token;
        // A join whose name the master is still looking up is to come
        // again (50), as a joining daemon's does; the ordinary port's join,
        // waited for, paces the tries.
        bool again = true;
        for (int tries = 0; again && tries < 1000; tries++) {
            again = false;
            RawHeader h;
            h.opCode = DOK_ADD_HOST;
            h.refCode = token.empty() ? 41 : 42;
            daemonPort->send(daemontest::rawRequest(h, token.empty() ? body : dok::test::withProof(body, token)),
                             master);
            EXPECT_EQ(join(*ordinary, c.name), c.code == DOKE_BAD_DATA ? DOKE_BAD_DATA : DOKE_DENIED) << c.name;
            while (auto r = daemonPort->receiveNow()) {
                if (r->hdr.refCode != h.refCode)
                    continue;
                const std::string asked = dok::test::proofAsked(r->hdr.opCode, r->body);
                if (r->hdr.opCode == DOKE_NAME_PENDING) {
                    again = true;
                } else if (token.empty() && !asked.empty()) {
                    token = asked;
                    again = true;
                } else {
                    ADD_FAILURE() << c.name << ": the answer " << r->hdr.opCode << " reached the daemon port";
                }
            }
        }
        EXPECT_FALSE(again) << c.name << ": the join was never judged";
    }

    // The storm: names from both ports, random and mutated datagrams from
    // outside the cluster among them.
    auto fromX = senderIn(kX, Port::Ordinary, kAddrX);
    ASSERT_TRUE(fromX != nullptr);
    std::mt19937 draw(94);
    // One request encoded, its name (in the body and in its HOSTNAME pair)
    // rewritten in place for each join: names of one length.
    const std::string first = "storm00000";
    std::string storm = joinRequest(first, 7);
    // A quarter of the pool joins that the changed bytes mutate as they go.
    std::vector<std::string> pool;
    for (int i = 0; i < kRandomPool; i++)
        pool.push_back(i % 4 == 0 ? storm : datagram(draw));
    const struct sockaddr_storage to = daemontest::ipv4Address(kAddrA, kPort);
    int randomSent = 0;
    auto stormPart = [&](int from, int to_) {
        for (int i = from; i < to_; i++) {
            char name[24];
            snprintf(name, sizeof name, "storm%05d", i);
            for (size_t at = storm.find("storm"); at != std::string::npos;
                 at = storm.find("storm", at + first.size()))
                storm.replace(at, first.size(), name);
            (i % 2 == 0 ? daemonPort : ordinary)->send(storm, to);
            for (int k = 0; k < kRandomDuringStorm / kStormNames; k++, randomSent++) {
                const uint32_t word = draw();
                std::string& bytes = pool[word % pool.size()];
                if (!bytes.empty())
                    bytes[(word >> 12) % bytes.size()] = (char)(word >> 24);
                fromX->send(bytes, to);
            }
        }
        // Served in order: the answer to this join comes after the storm's,
        // which on a loaded machine may outlast one wait of the library; a
        // joining daemon asks again, and so does the test.
        EXPECT_TRUE(dok::test::waitFor([&] { return join(*daemonPort, kR) == DOKE_OK; })) << logTail(kA);
        return peakResidentKb(daemon(kA)->pid());
    };
    // In two halves: the first brings the allocator to what such a storm
    // needs (under the sanitizers some 40 MB it keeps once freed); the
    // second, as large, adds little more beside the queue: what a storm
    // holds does not grow with its length. How full the queue gets follows
    // the machine's load, not the storm's length: a master that reads the
    // storm slower than it comes fills the queue to its bound in either
    // half, or only in the second. So the second half may add what the
    // queue holds at its bound, and nothing that grows with the storm: a
    // master that kept each datagram it took would add some 400 MB. The
    // peak counts, not the size at a half's end: what the allocator has
    // handed back by then follows the machine's load too.
    const long rssHalf = stormPart(0, kStormNames / 2);
    const long rssWhole = stormPart(kStormNames / 2, kStormNames);
    EXPECT_EQ(randomSent, kRandomDuringStorm);
    const std::string figures = "before " + std::to_string(rssBefore) + " kB, at most by half the storm " +
                                std::to_string(rssHalf) + " kB, by all of it " + std::to_string(rssWhole) +
                                " kB; a full queue holds " + std::to_string(kQueuedKb) + " kB at most";
    EXPECT_LE(rssWhole, rssHalf + rssHalf / 8 + kQueuedKb) << "grows with the storm: " << figures;
    // Nor beyond the queue's bound beside what the master held before.
    const long bounded = rssBefore * 2 + kBufferMegabytes * 1024L + kQueuedKb;
    EXPECT_LE(rssWhole, bounded) << figures;

    ASSERT_TRUE(dok::test::waitFor([&] { return ask(kB, {"ping", kA}).status == 0; })) << logTail(kA);
    Answer hosts;
    EXPECT_TRUE(eventually([&] {
        hosts = ask(kB, {"hosts"});
        return hosts.status == 0;
    })) << hosts.err;
    std::vector<std::string> listed;
    for (const auto& [name, row] : dok::test::dokqTable(hosts.out))
        listed.push_back(name);
    EXPECT_EQ(listed, (std::vector<std::string>{kA, kB, kC, kR})) << hosts.out;
    bool whole = false;
    EXPECT_EQ(cachedNames(&whole), std::vector<std::string>{kR}) << dok::test::readFile(cachePath());
    EXPECT_TRUE(whole) << dok::test::readFile(cachePath());
    EXPECT_EQ(dok::test::readFile(confOf(kA) + "/qal.cluster.c1"), clusterFile);

    // The queue's bound beside: a storm may fill the queue.
    expectBoundedSince(bounded, logBefore);
}

// One ordinary user of a range host floods the master with load queries and
// joins, as fast as its host sends them, for as long as the test runs: far
// more than the master's queue holds. Meanwhile a root ping, a join from
// another range host's daemon and a host's load update each get through
// within a bound only a master blocked by the backlog misses; and whatever
// waits for the master's main loop holds its memory to one queue's bound.
TEST_F(FloodJoins, WhileOneUserFloodsLoadQueriesAndJoinsTheClusterIsStillServed) {
    const std::chrono::seconds kWithin{60};
    const dok::test::DokStart how = dok::test::DokStart::production({"ASAN_OPTIONS=quarantine_size_mb=8"});
    dok::test::DokStart fixedLoad = how;
    fixedLoad.loadavg = "0.50 0.50 0.50 1/100 100\n";
    ASSERT_NE(start(kA, how), nullptr);
    ASSERT_TRUE(waitForLog(kA, "This is now the master host.")) << logOf(kA);
    ASSERT_NE(start(kB, fixedLoad), nullptr);
    ASSERT_TRUE(waitForMaster({kB}, kA));
    // hostb's load as the master has it.
    auto r1mOfB = [&](double wanted) {
        Table t;
        Answer a;
        return waitForTable(
            kB, {"load"},
            [&](Table& rows) {
                return !rows[kB]["r1m"].empty() && std::abs(std::stod(rows[kB]["r1m"]) - wanted) < 0.05;
            },
            &t, &a, kWithin);
    };
    ASSERT_TRUE(r1mOfB(0.5)) << logTail(kA);
    const pid_t master = daemon(kA)->pid();
    const long rssBefore = residentKb(master);
    const size_t logBefore = logOf(kA).size();

    auto ordinary = senderIn(kR, Port::Ordinary);
    auto daemonPort = senderIn(kR, Port::Daemon);
    auto joiner = senderIn(kJ, Port::Daemon);
    ASSERT_TRUE(ordinary != nullptr && daemonPort != nullptr && joiner != nullptr);
    daemontest::Request query;
    query.numHosts = 99999;
    RawHeader h;
    h.opCode = DOK_LOAD_REQ;
    const std::string loadQuery = daemontest::rawRequest(h, query.encode());
    const struct sockaddr_storage to = daemontest::ipv4Address(kAddrA, kPort);
    std::atomic<bool> stop{false};
    std::atomic<long> flooded{0};
    std::thread flood([&] {
        // Joins of names of one length, each rewritten in place (in the body
        // and in its HOSTNAME pair).
        std::string joinBytes = joinRequest("storm00000", 9);
        for (long i = 0; !stop; i++) {
            char name[16];
            snprintf(name, sizeof name, "storm%05ld", i % 100000);
            for (size_t at = joinBytes.find("storm"); at != std::string::npos; at = joinBytes.find("storm", at + 10))
                joinBytes.replace(at, 10, name);
            ordinary->send(loadQuery, to);
            ordinary->send(joinBytes, to);
            daemonPort->send(joinBytes, to);
            flooded += 3;
        }
    });
    struct StopFlood {
        std::atomic<bool>& stop;
        std::thread& flood;
        ~StopFlood() {
            stop = true;
            flood.join();
        }
    } stopFlood{stop, flood};
    // The flood is well ahead of the master: more than its queue holds.
    ASSERT_TRUE(dok::test::waitFor([&] { return flooded >= 2 * kDefaultQueue; }));

    const auto pinged = std::chrono::steady_clock::now();
    EXPECT_TRUE(dok::test::waitFor([&] { return ask(kB, {"ping", kA}).status == 0; }, kWithin)) << logTail(kA);
    const auto pingTook = std::chrono::steady_clock::now() - pinged;
    EXPECT_TRUE(dok::test::waitFor([&] { return join(*joiner, kJ) == DOKE_OK; }, kWithin)) << logTail(kA);
    dok::test::writeFile(dirOf(kB) + "/loadavg", "3.50 3.50 3.50 1/100 100\n");
    EXPECT_TRUE(r1mOfB(3.5)) << logTail(kA);
    const long sentDuring = flooded;
    stop = true;
    const long peak = peakResidentKb(master);

    Answer hosts;
    EXPECT_TRUE(eventually([&] {
        hosts = ask(kB, {"hosts"});
        return hosts.status == 0 && hosts.out.find(kJ) != std::string::npos;
    })) << hosts.out << hosts.err;
    EXPECT_LE(peak, rssBefore * 2 + kBufferMegabytes * 1024L + kQueuedKb)
        << "before " << rssBefore << " kB, peak " << peak << " kB; " << sentDuring << " datagrams flooded; ping in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(pingTook).count() << " ms";
    expectBoundedSince(rssBefore * 2 + kBufferMegabytes * 1024L + kQueuedKb, logBefore);
}

}  // namespace
