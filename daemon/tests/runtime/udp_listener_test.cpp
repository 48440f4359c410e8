// Tests of the UDP listener on loopback: the socket openUdpChan binds, the
// bounded queue with its drops and its senders' turns, datagrams up to the
// buffer size, replies through udpSendDgram, the listener's signal mask, the
// end of the listener after stopUdpThread, and forks that wait for the
// listener to rest.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/errors.h"
#include "bench/alloc_counter.h"
#include "base/seams.h"
#include "base/log_mask.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "comm/wire/header.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/dynamic_host_range.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/tests/queued_datagram.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/wait.h"

namespace {

using dok::test::LogCapture;
using dok::test::waitFor;

struct sockaddr_in loopback(int port) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int localPort(int fd) {
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The id of the listener thread (named "udpThread"), or -1.
int listenerTid() {
    return dok::test::threadNamed("udpThread");
}

// True while the listener thread waits for a datagram (its receives never
// wait).
bool listenerInReceive() {
    int tid = listenerTid();
    return tid >= 0 && dok::test::inSystemCall(tid, SYS_ppoll);
}

class UdpListener : public testing::Test {
protected:
    void SetUp() override {
        savedBuffer_ = maxBufferSize;
        logclass = 0;
        client_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        struct sockaddr_in any = loopback(0);
        ASSERT_EQ(bind(client_.get(), reinterpret_cast<struct sockaddr*>(&any), sizeof any), 0);
    }
    void TearDown() override {
        dok::resetUdpListener();
        if (membershipCode_ >= 0)
            dok::setUdpMembershipCode(membershipCode_, false);
        maxBufferSize = savedBuffer_;
        logclass = 0;
    }

    // Opens the listener on a port the system chooses; its port.
    int open() {
        int ch = openUdpChan(SOCK_DGRAM, 0, 0, CHAN_OPT_REUSEADDR);
        EXPECT_EQ(ch, UDP_THREAD_CHAN);
        return ch == UDP_THREAD_CHAN ? localPort(udpChan.socket) : -1;
    }
    void send(int port, const std::string& bytes) {
        struct sockaddr_in to = loopback(port);
        ASSERT_EQ(sendto(client_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&to),
                         sizeof to),
                  (ssize_t)bytes.size());
    }
    // Waits until the listener has received n datagrams since it started
    // and queued them: a datagram is counted when received and queued once
    // the listener waits for datagrams again.
    static void waitQueued(long n) {
        ASSERT_TRUE(waitFor([n] { return dok::udpListenerReceived() >= n; }))
            << dok::udpListenerReceived() << " of " << n;
        ASSERT_TRUE(waitFor(listenerInReceive));
    }
    // Sends datagrams numbered first to last, in steps the socket buffer
    // holds, each step waiting until the listener has taken it.
    void sendNumbered(int port, uint32_t first, uint32_t last) {
        const uint32_t step = 100;
        for (uint32_t n = first; n <= last;) {
            uint32_t end = std::min(last, n + step - 1);
            for (; n <= end; n++)
                send(port, std::string(reinterpret_cast<const char*>(&n), sizeof n));
            long expected = (long)end;
            ASSERT_TRUE(waitFor([&] { return dok::udpListenerReceived() >= expected; }))
                << dok::udpListenerReceived() << " of " << expected;
        }
        ASSERT_TRUE(waitFor(listenerInReceive));
    }
    // A second sender, of another address (127.0.0.2).
    static dok::UniqueFd otherSender() {
        dok::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        struct sockaddr_in a = loopback(0);
        a.sin_addr.s_addr = htonl(0x7f000002);
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
        return fd;
    }
    // Sends from fd count four-byte datagrams, the bytes of wordOf(n) for n
    // from first on, in steps the socket's buffer holds, and waits until the
    // listener has queued them (sent_ counts what all such sends sent).
    template <class WordOf>
    void sendWords(int fd, int port, uint32_t first, uint32_t count, WordOf wordOf) {
        struct sockaddr_in to = loopback(port);
        for (uint32_t n = first; n < first + count; n++) {
            const uint32_t word = wordOf(n);
            ASSERT_EQ(sendto(fd, &word, sizeof word, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to),
                      (ssize_t)sizeof word);
            if (++sent_ % 100 == 0) {
                ASSERT_TRUE(waitFor([&] { return dok::udpListenerReceived() >= sent_; }));
            }
        }
        waitQueued(sent_);
    }
    // The numbers first on, count of them.
    void sendFrom(int fd, int port, uint32_t first, uint32_t count) {
        sendWords(fd, port, first, count, [](uint32_t n) { return n; });
    }
    // Datagrams of the request code, numbered from first in the lower half
    // of their first word.
    void sendCoded(int fd, int port, int code, uint32_t first, uint32_t count) {
        sendWords(fd, port, first, count, [code](uint32_t n) { return htonl((uint32_t)code << 16 | n); });
    }
    // The number a dequeued datagram carries (0 when there is none); the
    // entry is freed.
    static uint32_t takeNumber() {
        udpClientMsg* msg = udpDequeueClientMsg();
        if (msg == nullptr)
            return 0;
        uint32_t n = 0;
        EXPECT_EQ(msg->size, (int)sizeof n);
        memcpy(&n, msg->data, sizeof n);
        dok::freeUdpClientMsg(msg);
        return n;
    }
    std::string receive() {
        char buf[64];
        struct sockaddr_in from = {};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(client_.get(), buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &len);
        lastFromPort_ = ntohs(from.sin_port);
        return n < 0 ? "" : std::string(buf, (size_t)n);
    }

    // Marks the code's datagrams as membership requests for the test.
    void markMembership(int code) {
        dok::setUdpMembershipCode(code, true);
        membershipCode_ = code;
    }

    dok::UniqueFd client_;
    int membershipCode_ = -1;
    long sent_ = 0;
    int lastFromPort_ = 0;
    int savedBuffer_ = 0;
};

TEST_F(UdpListener, BindsTheWildcardAddressWithAddressReuseAndRefusesATakenPort) {
    LogCapture log(LC_COMM);
    int port = open();
    ASSERT_GT(port, 0);
    struct sockaddr_in bound = {};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(udpChan.socket, reinterpret_cast<struct sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    int reuse = 0;
    len = sizeof reuse;
    ASSERT_EQ(getsockopt(udpChan.socket, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_NE(reuse, 0);
    EXPECT_EQ(udpChan.state, CH_LISTENING);
    EXPECT_TRUE(log.waitForLine("startUdpThread: Starting upd listening thread"));

    // A port another socket holds without address reuse.
    dok::UniqueFd holder(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in any = loopback(0);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<struct sockaddr*>(&any), sizeof any), 0);
    kxerrno = 0;
    EXPECT_EQ(openUdpChan(SOCK_DGRAM, localPort(holder.get()), 0, CHAN_OPT_REUSEADDR), -1);
    EXPECT_EQ(kxerrno, KXE_SOCKET_FAILED);
    EXPECT_EQ(openUdpChan(SOCK_STREAM, 0, 0, 0), -1);
    EXPECT_TRUE(log.contains("openUdpChan: openUdpChan() failed, Non-udp protocol."));
    EXPECT_EQ(localPort(udpChan.socket), port) << "a refused open leaves the listener's socket alone";
}

TEST_F(UdpListener, AFullQueueDropsItsOldestDatagram) {
    dok::test::ScopedHook<int> bound{maxUdpQueueLength, 10000};
    int port = open();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(waitFor(listenerInReceive));
    sendNumbered(port, 1, 10001);
    std::vector<uint32_t> got;
    for (uint32_t n; (n = takeNumber()) != 0;)
        got.push_back(n);
    ASSERT_EQ(got.size(), 10000u);
    for (uint32_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], i + 2) << "datagram " << i << " of the queue";
    EXPECT_EQ(dok::udpListenerDropped(), 1);

    // The drops are told once a minute, and only when there were any.
    const time_t t0 = 1700000000;
    LogCapture log;
    dok::logUdpQueueDrops(t0);
    dok::logUdpQueueDrops(t0 + 59);
    EXPECT_EQ(log.text(), "");
    dok::logUdpQueueDrops(t0 + 60);
    EXPECT_TRUE(log.contains("udpThread: 1 UDP messages dropped at the queue's limit of 10000 in the last 60 seconds"))
        << log.text();
    dok::logUdpQueueDrops(t0 + 130);
    const std::string text = log.text();
    EXPECT_EQ(text.find("UDP messages dropped"), text.rfind("UDP messages dropped")) << text;
}

// A flooding sender pushes out its own datagrams, not another sender's; the
// drops are counted and told by sender and by request code.
TEST_F(UdpListener, AFullQueueIsSharedFairlyBetweenItsSenders) {
    dok::test::ScopedHook<int> bound{maxUdpQueueLength, 100};
    int port = open();
    ASSERT_GT(port, 0);
    dok::UniqueFd other = otherSender();
    // Load updates, the other sender's numbered with the top bit.
    sendCoded(other.get(), port, DOK_LOAD_UPD, 0x8000, 10);  // the other sender's ten, the oldest
    sendCoded(client_.get(), port, DOK_LOAD_UPD, 0, 150);    // a flood that outgrows the queue
    int fromOther = 0;
    int total = 0;
    while (udpClientMsg* msg = udpDequeueClientMsg()) {
        uint32_t word;
        memcpy(&word, msg->data, sizeof word);
        fromOther += (ntohl(word) & 0x8000) != 0;
        total++;
        dok::freeUdpClientMsg(msg);
    }
    EXPECT_EQ(total, 100);
    EXPECT_EQ(fromOther, 10) << "every datagram of the other sender kept";
    EXPECT_EQ(dok::udpListenerDropped(), 60);
    EXPECT_EQ(dok::udpQueueDropsOf(DOK_LOAD_UPD), 60);

    const time_t t0 = 1700000000;
    LogCapture log;
    dok::logUdpQueueDrops(t0);
    dok::logUdpQueueDrops(t0 + 60);
    EXPECT_TRUE(log.contains("udpThread: 60 UDP messages dropped at the queue's limit of 100 in the last 60 seconds; "
                             "by request code 100:60; by sender 127.0.0.1:60"))
        << log.text();
}

// Senders are served in turn: a flooding sender's backlog, queued before
// another sender's datagrams and while the main thread serves part of it,
// delays each of them by one datagram of the flood, not by the backlog.
TEST_F(UdpListener, AFloodingSendersBacklogDelaysAnotherSenderByATurnNotByItsLength) {
    int port = open();
    ASSERT_GT(port, 0);
    dok::UniqueFd other = otherSender();
    constexpr uint32_t kOther = 0x80000000;  // the other sender's numbers
    sendFrom(client_.get(), port, 1, 5000);
    sendFrom(other.get(), port, kOther + 1, 2);
    // The order they came out in; more of both while the main thread holds
    // most of the flood.
    std::vector<uint32_t> got;
    for (int i = 0; i < 3; i++)
        got.push_back(takeNumber());
    sendFrom(client_.get(), port, 5001, 3000);
    sendFrom(other.get(), port, kOther + 3, 1);
    while (uint32_t n = takeNumber())
        got.push_back(n);
    ASSERT_EQ(got.size(), 8003u);
    std::vector<size_t> otherAt;
    uint32_t lastFlood = 0;
    uint32_t lastOther = kOther;
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i] & kOther) {
            otherAt.push_back(i);
            EXPECT_EQ(got[i], lastOther + 1) << "the other sender's in their order";
            lastOther = got[i];
        } else {
            EXPECT_EQ(got[i], lastFlood + 1) << "the flood's in their order";
            lastFlood = got[i];
        }
    }
    ASSERT_EQ(otherAt.size(), 3u);
    // The first two within the first few taken; the third, sent while 4,997
    // of the flood were held and 3,000 more queued, within a few turns.
    EXPECT_LE(otherAt[0], 2u);
    EXPECT_LE(otherAt[1], 4u);
    EXPECT_LE(otherAt[2], 3u + 4u) << "served " << otherAt[2] << "th";
    EXPECT_EQ(dok::udpListenerDropped(), 0);
}

// The bound holds for everything that waits for the main loop, whether the
// main thread has begun to take from it or not: a flood arriving while the
// main thread serves the flood's earlier datagrams pushes out its own
// oldest, not the other sender's, as it arrives.
TEST_F(UdpListener, TheDatagramsTheMainThreadHoldsAreBoundedAndSharedFairly) {
    dok::test::ScopedHook<int> bound{maxUdpQueueLength, 100};
    int port = open();
    ASSERT_GT(port, 0);
    dok::UniqueFd other = otherSender();
    constexpr uint32_t kOther = 0x80000000;
    sendFrom(client_.get(), port, 1, 100);
    EXPECT_EQ(takeNumber(), 1u);  // 99 of the flood wait
    sendFrom(client_.get(), port, 101, 100);
    sendFrom(other.get(), port, kOther + 1, 10);
    EXPECT_EQ(dok::udpListenerReceived() - dok::udpListenerDropped() - 1, 100) << "waiting beyond the bound";
    int total = 1;
    int fromOther = 0;
    while (uint32_t n = takeNumber()) {
        total++;
        fromOther += (n & kOther) != 0;
    }
    EXPECT_EQ(total, 1 + 100);
    EXPECT_EQ(fromOther, 10) << "every datagram of the other sender kept";
    EXPECT_EQ(dok::udpListenerDropped(), 10 + 99);
}

// The main thread takes a round of turns at once: one datagram of each
// sender, in turn; a sender that comes while it
// serves them is served right after the round, before any sender's second;
// what it took ahead counts against the bound, so a flood arriving meanwhile
// pushes out its own.
TEST_F(UdpListener, ARoundTakenAheadKeepsTheTurnsAndCountsAgainstTheBound) {
    dok::test::ScopedHook<int> bound{maxUdpQueueLength, 25};
    int port = open();
    ASSERT_GT(port, 0);
    // Senders 1 to 12 at 127.0.0.1 to .12, a newcomer at .13; a datagram
    // carries its sender in its upper half and its number in the lower.
    constexpr uint32_t kSenders = 12;
    constexpr uint32_t kNewcomer = 13;
    std::vector<dok::UniqueFd> fds;
    for (uint32_t k = 1; k <= kNewcomer; k++) {
        dok::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        struct sockaddr_in a = loopback(0);
        a.sin_addr.s_addr = htonl(0x7f000000 | k);
        ASSERT_EQ(bind(fd.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
        fds.push_back(std::move(fd));
    }
    auto sendAs = [&](uint32_t k, uint32_t first, uint32_t count) {
        sendWords(fds[k - 1].get(), port, first, count, [k](uint32_t n) { return k << 16 | n; });
    };
    for (uint32_t n = 1; n <= 2; n++)
        for (uint32_t k = 1; k <= kSenders; k++)
            sendAs(k, n, 1);
    std::vector<uint32_t> got{takeNumber()};
    // 23 wait, eleven of them taken ahead; the newcomer fills the bound, and
    // sender 1's flood of six pushes out its own oldest but for the newest.
    sendAs(kNewcomer, 1, 1);
    sendAs(1, 3, 6);
    EXPECT_EQ(dok::udpListenerDropped(), 5);
    EXPECT_EQ(dok::udpListenerReceived() - dok::udpListenerDropped() - 1, 25) << "waiting at the bound";
    while (uint32_t n = takeNumber())
        got.push_back(n);
    ASSERT_EQ(got.size(), 26u);
    for (uint32_t k = 1; k <= kSenders; k++)
        EXPECT_EQ(got[k - 1], k << 16 | 1) << "the first round: one of each sender, in turn";
    EXPECT_EQ(got[kSenders], kNewcomer << 16 | 1) << "the newcomer before any sender's second";
    std::vector<uint32_t> last(kNewcomer + 1, 0);
    for (uint32_t n : got) {
        EXPECT_GT(n & 0xffff, last[n >> 16]) << "each sender's in their order";
        last[n >> 16] = n & 0xffff;
    }
    EXPECT_EQ(last[1], 8u) << "the flood's newest served";
}

// A socket on loopback bound to addr:port (port 0: any); -1 when it cannot
// be had.
dok::UniqueFd boundSocket(uint32_t addr, int port) {
    dok::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in a = loopback(port);
    a.sin_addr.s_addr = htonl(addr);
    if (bind(fd.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0)
        fd.reset(-1);
    return fd;
}

// A user flooding from a host's ordinary ports takes neither the turn of
// that host's daemon (sending from the daemon port) nor root's (sending from
// a privileged port): with the queue at its bound, theirs are kept and
// served in turn beside the flood, not behind it.
TEST_F(UdpListener, AFloodFromAHostsOrdinaryPortsTakesNeitherItsDaemonsTurnNorRoots) {
    dok::test::ScopedHook<int> bound{maxUdpQueueLength, 100};
    int port = open();
    ASSERT_GT(port, 0);
    constexpr uint32_t kHost = 0x7f000002;
    dok::UniqueFd flood = boundSocket(kHost, 0);
    dok::UniqueFd daemon = boundSocket(kHost, 0);
    dok::UniqueFd root;
    for (int p = 1023; p >= 600 && root.get() < 0; p--)
        root = boundSocket(kHost, p);
    ASSERT_GE(flood.get(), 0);
    ASSERT_GE(daemon.get(), 0);
    ASSERT_GE(root.get(), 0) << "no free privileged port";
    dok::test::ScopedHook<uint16_t> daemonPort{dok_port, htons((uint16_t)localPort(daemon.get()))};
    constexpr uint32_t kKept = 0x80000000;
    struct Case {
        const char* who;
        int fd;
    } cases[] = {{"the host's daemon", daemon.get()}, {"root", root.get()}};
    uint32_t next = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        sendFrom(flood.get(), port, next, 300);
        next += 300;
        sendFrom(c.fd, port, kKept + 1, 3);
        std::vector<size_t> keptAt;
        size_t served = 0;
        for (uint32_t n; (n = takeNumber()) != 0; served++)
            if (n & kKept)
                keptAt.push_back(served);
        EXPECT_EQ(served, 100u);
        ASSERT_EQ(keptAt.size(), 3u) << "every one kept";
        EXPECT_LE(keptAt[2], 6u) << "served in turn beside the flood";
    }
}

// Senders that come and go beside a backlog that never drains (the queue is
// never empty) cost no record that stays: 20,000 addresses, each with one
// datagram served, leave the listener making no allocation of its own.
TEST_F(UdpListener, NewSendersBesideABacklogCostNoAllocationThatStays) {
    int port = open();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(waitFor(listenerInReceive));
    sendFrom(client_.get(), port, 1, 50);  // the backlog
    // One socket sends from 127.1.0.0 on, each datagram from another address.
    dok::UniqueFd many(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in to = loopback(port);
    auto sendAs = [&](uint32_t addr) {
        uint32_t word = 0x40000000;
        struct in_addr from = {htonl(addr)};
        return dok::test::sendFromAddress(many.get(), to, from, &word, sizeof word) == (ssize_t)sizeof word;
    };
    constexpr uint32_t kBatch = 500;
    constexpr uint32_t kBatches = 40;
    // A batch of new senders and one more of the backlog's, all served but
    // the backlog's 50.
    auto batch = [&](uint32_t b) {
        for (uint32_t k = 0; k < kBatch; k++) {
            ASSERT_TRUE(sendAs(0x7f010000 + b * kBatch + k)) << strerror(errno);
            if (++sent_ % 100 == 0) {
                ASSERT_TRUE(waitFor([&] { return dok::udpListenerReceived() >= sent_; }));
            }
        }
        uint32_t word = 0;
        ASSERT_EQ(::send(client_.get(), &word, sizeof word, 0), (ssize_t)sizeof word);
        sent_++;
        for (uint32_t k = 0; k <= kBatch; k++)
            ASSERT_TRUE(waitFor([] { return takeNumber() != 0; })) << k << " of batch " << b;
    };
    struct sockaddr_in listener = loopback(port);
    ASSERT_EQ(connect(client_.get(), reinterpret_cast<struct sockaddr*>(&listener), sizeof listener), 0);
    batch(0);  // the listener's pool of entries filled
    long allocations = 0;
    {
        bench::AllocCounter counter;
        for (uint32_t b = 1; b <= kBatches; b++)
            batch(b);
        allocations = counter.count();
    }
    EXPECT_LT(allocations, (long)(kBatch * kBatches / 10)) << "for " << kBatch * kBatches << " new senders";
    EXPECT_EQ(dok::udpListenerDropped(), 0);
}

// The queue is sized for the cluster's hosts as the receive buffer is: a few
// updates of each, at least the old bound; the setting wins.
TEST_F(UdpListener, TheQueueIsSizedForTheHostsUnlessSetOtherwise) {
    dok::test::ScopedHook<int> bound{maxUdpQueueLength, 10000};
    struct Case {
        const char* setting;  // null: unset
        const char* range;    // a dynamic-host range; null: none
        int hosts;
        int wanted;
        bool logged;
    } cases[] = {
        {nullptr, nullptr, 0, 20000, false},
        {nullptr, nullptr, 1000, 20000, false},
        {nullptr, nullptr, 10000, 80000, false},
        {nullptr, nullptr, 60000, 480000, false},
        {nullptr, "198.18.0.4-20", 2, 131072, false},
        {"500", nullptr, 10000, 500, false},
        {"500", "198.18.*", 2, 500, false},
        {"99999999999", nullptr, 2, 10000000, false},
        {"0", nullptr, 10000, 80000, true},
        {"many", nullptr, 2, 20000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting != nullptr ? c.setting : "unset") + ", " + std::to_string(c.hosts) +
                     " hosts");
        dok::setText(&dokParams[DP_QAL_DOK_UDP_QUEUE_LENGTH].value, c.setting);
        setDynamicHostAddrRange(c.range);
        LogCapture log;
        EXPECT_EQ(dok::sizeUdpQueue(c.hosts), c.wanted);
        EXPECT_EQ(maxUdpQueueLength, c.wanted);
        EXPECT_EQ(log.contains("of QAL_DOK_UDP_QUEUE_LENGTH is not a positive number of datagrams"), c.logged)
            << log.text();
    }
    dok::setText(&dokParams[DP_QAL_DOK_UDP_QUEUE_LENGTH].value, nullptr);
    setDynamicHostAddrRange(nullptr);
}

// An IPv4 sender's address (host byte order), or its IPv4-mapped IPv6 form.
struct sockaddr_storage senderAt(uint32_t address, bool mapped = false) {
    struct sockaddr_storage ss = {};
    if (!mapped) {
        auto* in = reinterpret_cast<struct sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(40000);
        in->sin_addr.s_addr = htonl(address);
        return ss;
    }
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(40000);
    in6->sin6_addr.s6_addr[10] = in6->sin6_addr.s6_addr[11] = 0xff;
    const uint32_t word = htonl(address);
    memcpy(&in6->sin6_addr.s6_addr[12], &word, sizeof word);
    return ss;
}

// Queues a four-byte datagram carrying n from the IPv4 address, as the
// listener would.
void queueFrom(uint32_t address, uint32_t n) {
    daemontest::queueDatagram(senderAt(address), &n, sizeof n);
}

// The cluster's hosts go ahead of strangers, who give way to them at the
// bound: a host's datagrams queued behind a flood of new addresses that
// outgrew the bound come out first, and the flood pushed out its own; a
// stranger arriving at a bound the hosts fill is dropped.
TEST_F(UdpListener, KnownSendersGoAheadOfStrangersAndKeepTheirRoomAtTheBound) {
    dok::test::ScopedHook<int> bound{maxUdpQueueLength, 100};
    const uint32_t host = 0xC6120001;      // 198.18.0.1
    const uint32_t strangers = 0xC6130000;  // 198.19.0.0 on
    const struct sockaddr_storage known = senderAt(host);
    dok::noteKnownSender(&known);
    for (uint32_t i = 0; i < 150; i++)
        queueFrom(strangers + i, 1000 + i);
    for (uint32_t i = 1; i <= 10; i++)
        queueFrom(host, i);
    EXPECT_EQ(dok::udpListenerDropped(), 60);
    std::vector<uint32_t> got;
    for (uint32_t n; (n = takeNumber()) != 0;)
        got.push_back(n);
    std::vector<uint32_t> expected;
    for (uint32_t i = 1; i <= 10; i++)
        expected.push_back(i);
    for (uint32_t i = 1060; i < 1150; i++)  // the 60 oldest pushed out by the flood and the host
        expected.push_back(i);
    EXPECT_EQ(got, expected);

    for (uint32_t i = 1; i <= 100; i++)
        queueFrom(host, i);
    queueFrom(strangers + 500, 5000);
    EXPECT_EQ(dok::udpListenerDropped(), 61);
    uint32_t last = 0;
    int taken = 0;
    for (uint32_t n; (n = takeNumber()) != 0; taken++)
        EXPECT_EQ(n, ++last);
    EXPECT_EQ(taken, 100);
}

// Which senders are known: those noted, in either form of their IPv4
// address, and loopback in its own family only.
TEST_F(UdpListener, KnownSendersAreThoseNotedAndLoopback) {
    const struct sockaddr_storage noted = senderAt(0xC6120001);
    dok::noteKnownSender(&noted);
    struct sockaddr_storage loopback6 = {};
    loopback6.ss_family = AF_INET6;
    reinterpret_cast<struct sockaddr_in6*>(&loopback6)->sin6_addr = in6addr_loopback;
    const struct Case {
        const char* what;
        struct sockaddr_storage sender;
        bool known;
    } cases[] = {
        {"the address noted", senderAt(0xC6120001), true},
        {"its IPv4-mapped form", senderAt(0xC6120001, true), true},
        {"another address", senderAt(0xC6120002), false},
        {"IPv4 loopback", senderAt(0x7f000005), true},
        {"IPv6 loopback", loopback6, true},
        {"IPv4-mapped loopback", senderAt(0x7f000001, true), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dok::knownSender(&c.sender), c.known) << c.what;
    dok::forgetKnownSenders();
    EXPECT_FALSE(dok::knownSender(&noted));
}

// More senders noted than the known senders' table has records (a
// cluster of hosts with many addresses, or a table made before the cluster
// was read) are all known, their datagrams queued ahead of strangers', until
// forgotten.
TEST_F(UdpListener, SendersNotedBeyondTheRecordsAreKnownToo) {
    dok::test::ScopedHook<int> bound{maxUdpQueueLength, maxUdpQueueLength};
    dok::sizeUdpQueue(1);  // records for 5,000 senders
    constexpr uint32_t kFirst = 0xC6120001;
    constexpr uint32_t kNoted = 20000;
    for (uint32_t i = 0; i < kNoted; i++) {
        const struct sockaddr_storage host = senderAt(kFirst + i);
        dok::noteKnownSender(&host);
    }
    uint32_t unknown = 0;
    for (uint32_t i = 0; i < kNoted; i++) {
        const struct sockaddr_storage host = senderAt(kFirst + i);
        unknown += dok::knownSender(&host) ? 0 : 1;
    }
    EXPECT_EQ(unknown, 0u);
    queueFrom(0xC6130001, 1);  // a stranger
    queueFrom(kFirst + kNoted - 1, 2);
    queueFrom(kFirst, 3);
    EXPECT_EQ(takeNumber(), 2u);
    EXPECT_EQ(takeNumber(), 3u);
    EXPECT_EQ(takeNumber(), 1u);
    dok::forgetKnownSenders();
    const struct sockaddr_storage last = senderAt(kFirst + kNoted - 1);
    const struct sockaddr_storage first = senderAt(kFirst);
    EXPECT_FALSE(dok::knownSender(&last));
    EXPECT_FALSE(dok::knownSender(&first));
}

// A host without the listener takes what waits in its socket into the
// queues in one go, in order.
TEST_F(UdpListener, TheMainLoopsPumpTakesWhatWaitsInTheSocket) {
    dok::UniqueFd daemon = boundSocket(INADDR_LOOPBACK, 0);
    ASSERT_GE(daemon.get(), 0);
    const int port = localPort(daemon.get());
    for (uint32_t n = 1; n <= 100; n++)
        send(port, std::string(reinterpret_cast<const char*>(&n), sizeof n));
    EXPECT_EQ(dok::pumpUdpSocket(daemon.get()), 100);
    for (uint32_t n = 1; n <= 100; n++)
        ASSERT_EQ(takeNumber(), n);
    EXPECT_EQ(takeNumber(), 0u);
    EXPECT_EQ(dok::pumpUdpSocket(daemon.get()), 0) << "an empty socket is no error";
}

// Datagrams of a membership code wait in a queue of their own, each queue
// in arrival order; the rest keeps its order.
TEST_F(UdpListener, MembershipRequestsWaitInTheirOwnQueueInTheirOrder) {
    constexpr int kJoin = 22;
    markMembership(kJoin);
    int port = open();
    ASSERT_GT(port, 0);
    // The first word holds the code in its upper half; the lower half
    // numbers the datagram.
    auto dgram = [](int code, int seq) {
        uint32_t word = htonl((uint32_t)code << 16 | (uint32_t)seq);
        return std::string(reinterpret_cast<const char*>(&word), sizeof word) + "body";
    };
    auto seqOf = [](udpClientMsg* msg) {
        uint32_t word;
        memcpy(&word, msg->data, sizeof word);
        int seq = (int)(ntohl(word) & 0xffff);
        EXPECT_EQ(msg->size, 8);
        dok::freeUdpClientMsg(msg);
        return seq;
    };
    const int codes[] = {10, kJoin, 10, kJoin, 58, 10};
    for (int i = 0; i < 6; i++)
        send(port, dgram(codes[i], i + 1));
    waitQueued(6);
    EXPECT_EQ(dok::udpRequestCode(nullptr), -1);
    std::vector<int> common;
    while (udpClientMsg* msg = udpDequeueClientMsg())
        common.push_back(seqOf(msg));
    EXPECT_EQ(common, (std::vector<int>{1, 3, 5, 6}));
    EXPECT_TRUE(hasMessageInQueue()) << "the joins still wait";
    std::vector<int> joins;
    while (udpClientMsg* msg = dok::udpDequeueMembershipMsg())
        joins.push_back(seqOf(msg));
    EXPECT_EQ(joins, (std::vector<int>{2, 4}));
    EXPECT_FALSE(hasMessageInQueue());

    // Their senders are served in turn: a storm of joins from one address
    // delays another address's join by one of them.
    dok::UniqueFd other = otherSender();
    for (int i = 10; i < 60; i++)
        send(port, dgram(kJoin, i));
    ASSERT_TRUE(waitFor([] { return dok::udpListenerReceived() == 56; }));
    struct sockaddr_in to = loopback(port);
    const std::string late = dgram(kJoin, 99);
    ASSERT_EQ(sendto(other.get(), late.data(), late.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to),
              (ssize_t)late.size());
    ASSERT_TRUE(waitFor([] { return dok::udpListenerReceived() == 57; }));
    ASSERT_TRUE(waitFor(listenerInReceive));  // all of them queued
    EXPECT_EQ(udpDequeueClientMsg(), nullptr);  // none but joins
    joins.clear();
    while (udpClientMsg* msg = dok::udpDequeueMembershipMsg())
        joins.push_back(seqOf(msg));
    ASSERT_EQ(joins.size(), 51u);
    EXPECT_EQ(joins[0], 10);
    EXPECT_EQ(joins[1], 99);
    EXPECT_EQ(joins.back(), 59);
}

// The membership requests and the others share the one bound: joins that
// wait for their turn leave the others only what the bound has left, and a
// storm of them gives way to another sender's datagrams.
TEST_F(UdpListener, MembershipRequestsAndTheOthersShareOneBound) {
    constexpr int kJoin = 22;
    markMembership(kJoin);
    dok::test::ScopedHook<int> bound{maxUdpQueueLength, 100};
    int port = open();
    ASSERT_GT(port, 0);
    dok::UniqueFd other = otherSender();
    sendCoded(client_.get(), port, kJoin, 0, 100);
    EXPECT_EQ(udpDequeueClientMsg(), nullptr);  // the main loop looks for the others first
    sendCoded(other.get(), port, DOK_LOAD_UPD, 0x8000, 10);
    EXPECT_EQ(dok::udpListenerDropped(), 10) << "waiting beyond the bound";
    EXPECT_EQ(dok::udpQueueDropsOf(kJoin), 10);
    int fromOther = 0;
    while (udpClientMsg* msg = udpDequeueClientMsg()) {
        fromOther++;
        dok::freeUdpClientMsg(msg);
    }
    EXPECT_EQ(fromOther, 10) << "every datagram of the other sender kept";
    int joins = 0;
    while (udpClientMsg* msg = dok::udpDequeueMembershipMsg()) {
        joins++;
        dok::freeUdpClientMsg(msg);
    }
    EXPECT_EQ(joins, 90);
}

// When the main thread has taken out all that waits up to the bound (a
// datagram ahead and a membership request it looked at), a datagram arriving
// finds nothing that could give way for it: it is dropped and counted, not
// kept beyond the bound.
TEST_F(UdpListener, AtTheBoundWithNothingLeftToGiveWayTheArrivingDatagramIsDropped) {
    constexpr int kJoin = 22;
    markMembership(kJoin);
    dok::test::ScopedHook<int> bound{maxUdpQueueLength, 2};
    int port = open();
    ASSERT_GT(port, 0);
    sendCoded(client_.get(), port, DOK_LOAD_UPD, 1, 2);
    udpClientMsg* first = udpDequeueClientMsg();  // the second taken ahead
    ASSERT_NE(first, nullptr);
    dok::freeUdpClientMsg(first);
    sendCoded(client_.get(), port, kJoin, 1, 1);
    ASSERT_NE(dok::udpPeekMembershipMsg(), nullptr);
    sendCoded(client_.get(), port, DOK_LOAD_UPD, 3, 1);
    EXPECT_EQ(dok::udpListenerDropped(), 1);
    EXPECT_EQ(dok::udpQueueDropsOf(DOK_LOAD_UPD), 1);
    std::vector<uint32_t> common;
    while (udpClientMsg* msg = udpDequeueClientMsg()) {
        uint32_t word;
        memcpy(&word, msg->data, sizeof word);
        common.push_back(ntohl(word) & 0xffff);
        dok::freeUdpClientMsg(msg);
    }
    EXPECT_EQ(common, (std::vector<uint32_t>{2})) << "the one taken ahead, and no more";
    udpClientMsg* join = dok::udpDequeueMembershipMsg();
    EXPECT_NE(join, nullptr);
    dok::freeUdpClientMsg(join);
}

TEST_F(UdpListener, ABurstOfDatagramsOfEveryLengthComesOutWholeAndInOrder) {
    maxBufferSize = 9000;
    int port = open();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(waitFor(listenerInReceive));
    // Lengths about the pooled entries' room, sent back to back so that the
    // listener takes several in one receive; a datagram's first byte is its
    // number, the rest its length's pattern.
    const size_t lengths[] = {1, 4, 200, 511, 512, 513, 600, 1500, 8999, 9000};
    std::vector<std::string> sent;
    for (int round = 0; round < 3; round++) {
        for (size_t len : lengths) {
            std::string d(len, (char)('a' + len % 26));
            d[0] = (char)sent.size();
            send(port, d);
            sent.push_back(d);
        }
    }
    const long expected = (long)sent.size();
    waitQueued(expected);
    for (size_t i = 0; i < sent.size(); i++) {
        udpClientMsg* msg = udpDequeueClientMsg();
        ASSERT_NE(msg, nullptr) << i;
        EXPECT_EQ(std::string(msg->data, (size_t)msg->size), sent[i]) << "datagram " << i;
        EXPECT_EQ(ntohs(reinterpret_cast<struct sockaddr_in*>(msg->address)->sin_port), localPort(client_.get()));
        dok::freeUdpClientMsg(msg);
    }
    EXPECT_EQ(udpDequeueClientMsg(), nullptr);
}

// After a receive that took datagrams the listener rests and looks again
// without waiting; once the flow stops it must wait for a datagram again (not
// rest and look for ever), and a datagram that comes later is still taken.
TEST_F(UdpListener, OnceAFlowStopsTheListenerWaitsForADatagramAgain) {
    int port = open();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(waitFor(listenerInReceive));
    sendNumbered(port, 1, 300);
    ASSERT_TRUE(waitFor(listenerInReceive));
    uint32_t late = 301;
    send(port, std::string(reinterpret_cast<const char*>(&late), sizeof late));
    waitQueued(301);
    for (uint32_t n = 1; n <= 301; n++)
        ASSERT_EQ(takeNumber(), n);
    EXPECT_EQ(takeNumber(), 0u);
}

// With the communication trace on, the listener names every datagram it
// queues, while the main thread takes and frees the datagrams as fast as they
// come: the trace must not read an entry once it is queued (under the address
// sanitizer such a read of a freed entry ends the test).
TEST_F(UdpListener, TheTraceOfAQueuedDatagramNeverReadsTheEntryTheMainThreadTook) {
    LogCapture log(LC_COMM);
    int port = open();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(waitFor(listenerInReceive));
    std::atomic<bool> sent{false};
    long taken = 0;
    std::thread mainThread([&] {
        while (!sent)
            taken += takeNumber() != 0 ? 1 : 0;
        while (takeNumber() != 0)
            taken++;
    });
    sendNumbered(port, 1, 50000);
    sent = true;
    mainThread.join();
    EXPECT_GT(taken, 0);
    EXPECT_TRUE(log.contains("udpEnqueueClientMsg: Enqueue msg from (127.0.0.1")) << log.text().substr(0, 2000);
}

TEST_F(UdpListener, WhatWasQueuedFirstComesOutFirstAndWhatIsTakenAheadCounts) {
    int port = open();
    ASSERT_GT(port, 0);
    EXPECT_FALSE(hasMessageInQueue());
    EXPECT_TRUE(msgQueueIsEmpty());
    sendNumbered(port, 1, 5);
    // None taken ahead yet.
    EXPECT_TRUE(msgQueueIsEmpty());
    EXPECT_TRUE(hasMessageInQueue());
    EXPECT_EQ(takeNumber(), 1u);  // takes 2 out ahead
    EXPECT_FALSE(msgQueueIsEmpty());
    sendNumbered(port, 6, 8);
    for (uint32_t n = 2; n <= 5; n++)
        EXPECT_EQ(takeNumber(), n);
    EXPECT_TRUE(hasMessageInQueue());
    for (uint32_t n = 6; n <= 8; n++)
        EXPECT_EQ(takeNumber(), n);
    EXPECT_EQ(takeNumber(), 0u);
    EXPECT_FALSE(hasMessageInQueue());
}

TEST_F(UdpListener, ADatagramArrivesWholeUpToTheBufferSizeAndIsCutBeyondIt) {
    maxBufferSize = 9000;
    int port = open();
    ASSERT_GT(port, 0);
    std::string whole(9000, '\0');
    for (size_t i = 0; i < whole.size(); i++)
        whole[i] = (char)('a' + i % 26);
    std::string longer = whole + std::string(500, '#');
    send(port, whole);
    send(port, longer);
    waitQueued(2);
    for (const char* which : {"whole", "longer"}) {
        udpClientMsg* msg = udpDequeueClientMsg();
        ASSERT_NE(msg, nullptr) << which;
        EXPECT_EQ(msg->size, 9000) << which;
        EXPECT_EQ(std::string(msg->data, (size_t)msg->size), whole) << which;
        ASSERT_NE(msg->address, nullptr);
        EXPECT_EQ(ntohs(reinterpret_cast<struct sockaddr_in*>(msg->address)->sin_port), localPort(client_.get()));
        dok::freeUdpClientMsg(msg);
    }
}

TEST_F(UdpListener, RepliesGoOutOnTheListenersSocket) {
    int port = open();
    ASSERT_GT(port, 0);
    send(port, "ping");
    waitQueued(1);
    udpClientMsg* msg = udpDequeueClientMsg();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(udpSendDgram(UDP_THREAD_CHAN, "pong", 4, msg->address), 0);
    EXPECT_EQ(receive(), "pong");
    EXPECT_EQ(lastFromPort_, port);

    kxerrno = 0;
    EXPECT_EQ(udpSendDgram(UDP_THREAD_CHAN, nullptr, 4, msg->address), -1);
    EXPECT_EQ(udpSendDgram(UDP_THREAD_CHAN, "lost", 4, nullptr), -1) << "no peer to send to";
    EXPECT_EQ(kxerrno, KXE_MSG_FAILED);

    // Connected to one peer, the listener's socket sends without an address.
    ASSERT_EQ(connect(udpChan.socket, reinterpret_cast<struct sockaddr*>(msg->address), sizeof(sockaddr_in)), 0);
    udpChan.state = CH_CONNECTED;
    EXPECT_EQ(udpSendDgram(UDP_THREAD_CHAN, "conn", 4, nullptr), 0);
    EXPECT_EQ(receive(), "conn");
    EXPECT_EQ(lastFromPort_, port);

    // Any other channel sends on its own socket.
    ASSERT_EQ(chanInit_(), 0);
    int ch = chanServSocketExt_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(ch, 0);
    EXPECT_EQ(udpSendDgram(ch, "chan", 4, msg->address), 0);
    EXPECT_EQ(receive(), "chan");
    EXPECT_EQ(lastFromPort_, localPort(chanSock_(ch)));
    EXPECT_EQ(udpSendDgram(ch, "none", 4, nullptr), -1) << "an unconnected channel needs an address";
    EXPECT_EQ(udpSendDgram(65000, "none", 4, msg->address), -1);
    chanClose_(ch);
    dok::freeUdpClientMsg(msg);
}

TEST_F(UdpListener, TheListenerKeepsEveryAsynchronousSignalBlocked) {
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    int port = open();
    ASSERT_GT(port, 0);
    // After its first datagram too.
    send(port, "first");
    ASSERT_TRUE(waitFor([] { return dok::udpListenerReceived() >= 1; }));
    int tid = listenerTid();
    ASSERT_GT(tid, 0);
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    unsigned long long blocked = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0)
            blocked = std::stoull(line.substr(7), nullptr, 16);
    auto isBlocked = [&](int sig) { return (blocked >> (sig - 1)) & 1; };
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGQUIT, SIGPWR})
        EXPECT_TRUE(isBlocked(sig)) << "signal " << sig;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP})
        EXPECT_FALSE(isBlocked(sig)) << "fault " << sig;
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int sig = 1; sig < 32; sig++)
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << "the caller's mask changed: " << sig;
}

TEST_F(UdpListener, AfterStopTheListenerEndsWithTheNextDatagram) {
    LogCapture log(LC_COMM);
    int port = open();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(waitFor(listenerInReceive));
    stopUdpThread();
    EXPECT_TRUE(log.contains("stopUdpThread: Stoping upd listening thread"));
    // Nothing arrives, so the listener still waits for a datagram.
    EXPECT_TRUE(listenerInReceive());
    EXPECT_FALSE(log.contains("Shutdown command received"));
    EXPECT_GE(udpChan.socket, 0);

    send(port, "last");
    EXPECT_TRUE(log.waitForLine("udpThread: Shutdown command received"));
    EXPECT_TRUE(waitFor([] { return udpChan.socket < 0 && listenerTid() < 0; }));
    EXPECT_EQ(udpChan.state, CH_FREE);
    // The datagram that woke it was still queued.
    udpClientMsg* msg = udpDequeueClientMsg();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(std::string(msg->data, (size_t)msg->size), "last");
    dok::freeUdpClientMsg(msg);
}

// A listener kept at work as it starts: the clock it reads then, on its own
// thread, takes a lock of the test's and holds it until the test lets go; and
// the test learns when a fork has begun.
struct HeldListener {
    static inline std::mutex held;
    static inline std::atomic<pid_t> testThread{0};
    static inline std::atomic<bool> holding{false};
    static inline std::atomic<bool> letGo{false};
    static inline std::atomic<bool> forkBegun{false};

    static void clock(struct timeval* now) {
        gettimeofday(now, nullptr);
        if ((pid_t)syscall(SYS_gettid) == testThread || holding)
            return;
        std::lock_guard<std::mutex> lock(held);
        holding = true;
        while (!letGo)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static void forkPrepare() { forkBegun = true; }
    // Registered after the listener's handlers, so it runs before them.
    static void watchForks() {
        static std::once_flag once;
        std::call_once(once, [] { pthread_atfork(forkPrepare, nullptr, nullptr); });
        forkBegun = false;
    }
};

TEST_F(UdpListener, AForkWaitsUntilTheStartingListenerRestsInItsReceive) {
    // The handlers are in place once a listener has started.
    ASSERT_GT(open(), 0);
    dok::resetUdpListener();
    HeldListener::watchForks();
    HeldListener::testThread = (pid_t)syscall(SYS_gettid);
    HeldListener::holding = false;
    HeldListener::letGo = false;
    dok::test::ScopedHook clock(kxClockHook, &HeldListener::clock);
    int port = open();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(waitFor([] { return HeldListener::holding.load(); }));

    // Forked while the listener holds the lock, the child would find it held
    // for ever.
    int words[2];
    ASSERT_EQ(pipe2(words, O_CLOEXEC), 0);
    std::string childSaw;
    std::thread forker([&] {
        pid_t pid = fork();
        if (pid == 0) {
            const char* saw = HeldListener::held.try_lock() ? "free" : "held";
            ssize_t ignored = write(words[1], saw, strlen(saw));
            (void)ignored;
            _exit(0);
        }
        close(words[1]);
        char buf[16];
        ssize_t n = pid > 0 ? read(words[0], buf, sizeof buf) : -1;
        childSaw = n > 0 ? std::string(buf, (size_t)n) : "no child";
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        close(words[0]);
    });
    bool begun = waitFor([] { return HeldListener::forkBegun.load(); });
    HeldListener::letGo = true;
    forker.join();
    EXPECT_TRUE(begun);
    EXPECT_EQ(childSaw, "free");
    // The listener went on to serve.
    send(port, "after");
    EXPECT_TRUE(waitFor([] { return dok::udpListenerReceived() >= 1; }));
}

// Replies to addresses whose link-layer address never resolves wait in the
// kernel, charged to the sending socket, until the resolution fails seconds
// later: forged senders on the link fill the socket's buffer that way. Every
// datagram of the daemon leaves without waiting for room, on the listener's
// socket and on a channel's alike; what finds no room is counted.
TEST(DaemonSocketSend, ADatagramWithoutRoomInTheBufferIsDroppedAndCountedNotWaitedFor) {
    ISOLATE_NETWORK();
    // A link whose other end answers no address resolution.
    if (system("ip link add dkv0 type veth peer name dkv1 && ip addr add 10.77.0.1/24 dev dkv0 && "
               "ip link set dkv0 up && ip link set dkv1 up") != 0)
        GTEST_SKIP() << "no veth link in this namespace";
    const int savedThread = useUdpThread;
    const int savedSock = dokSock;
    ASSERT_EQ(chanInit_(), 0);
    for (bool listener : {true, false}) {
        SCOPED_TRACE(listener ? "listener's socket" : "channel's socket");
        ioCounters = ioCounters_t();
        int ch = listener ? openUdpChan(SOCK_DGRAM, 0, 0, CHAN_OPT_REUSEADDR) : chanServSocketExt_(SOCK_DGRAM, 0, 0, 0);
        ASSERT_TRUE(listener ? ch == UDP_THREAD_CHAN : ch >= 0);
        useUdpThread = listener ? 1 : 0;
        dokSock = ch;
        const int fd = listener ? udpChan.socket.load() : chanSock_(ch);
        int small = 4096;
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        const std::string reply(1000, 'r');
        const auto start = std::chrono::steady_clock::now();
        int sent = 0;
        for (int host = 2; host < 22; host++) {
            struct sockaddr_storage to = {};
            auto* v4 = reinterpret_cast<struct sockaddr_in*>(&to);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(9);
            v4->sin_addr.s_addr = htonl(0x0a4d0000u | (uint32_t)host);
            if (dok::sendOnDaemonSocket(reply.data(), (int)reply.size(), &to) == 0)
                sent++;
        }
        const auto took = std::chrono::steady_clock::now() - start;
        // A send that waited would last until the resolution failed.
        EXPECT_LT(took, std::chrono::seconds(2));
        EXPECT_GT(sent, 0);
        EXPECT_EQ(ioCounters.udpSendDropped, 20 - sent);
        EXPECT_GT(ioCounters.udpSendDropped, 0);
        if (listener)
            dok::resetUdpListener();
        else
            chanClose_(ch);
    }
    useUdpThread = savedThread;
    dokSock = savedSock;
}

}  // namespace
