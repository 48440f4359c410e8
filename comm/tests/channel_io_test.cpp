// Tests of the readiness wait and the buffered transfer: whole messages,
// failures, connections, the three wait forms and what a peer may make a
// channel allocate.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(DOK_ASAN_RUNTIME)
// The address sanitizer's count of live heap bytes (its allocator interface).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

#include "base/errors.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_io.h"
#include "comm/channel/channel_sock.h"
#include "comm/tests/channel_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "comm/tests/net_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Heap bytes the process holds now.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(DOK_ASAN_RUNTIME)
    return __sanitizer_get_current_allocated_bytes();
#else
    // mallinfo2 counts in size_t, so totals past 2 GiB do not wrap as the int fields of mallinfo
    // would.
    struct mallinfo2 m = mallinfo2();
    // Large blocks are mapped on their own and counted in hblkhd, not in uordblks, so a big
    // receive buffer would be missed without the second term.
    return m.uordblks + m.hblkhd;
#endif
}

// Runs the waits and keeps their masks between calls: readable, writable and failed answer for the
// latest wait, so a test must ask before it waits again.
class ChannelWait : public ChannelTest {
protected:
    int bufferedPair(int* peer) { return channelPair(peer, CHAN_ADOPT_NONBLOCK); }
    // One select-form wait of at most ms milliseconds with the caller's
    // descriptors in extra.
    int wait(int ms, const std::vector<int>& extra = {}) {
        // A wait that times out leaves the channel mask as it was.
        FD_ZERO(&chan_.rmask);
        FD_ZERO(&chan_.wmask);
        FD_ZERO(&chan_.emask);
        FD_ZERO(&sock_.rmask);
        FD_ZERO(&sock_.wmask);
        for (int fd : extra)
            FD_SET(fd, &sock_.rmask);
        // Split because tv_usec has to stay below one million: 1500 ms becomes 1 s and 500000 us.
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        return chanSelect_(&sock_, &chan_, &tv);
    }
    // The channel masks are indexed by channel number, not by descriptor. An fd_set ends at 1023,
    // so channels from 1024 on have to be checked through their entry's events.
    bool readable(int ch) { return FD_ISSET(ch, &chan_.rmask); }
    bool writable(int ch) { return FD_ISSET(ch, &chan_.wmask); }
    bool failed(int ch) { return FD_ISSET(ch, &chan_.emask); }
    // Takes the first complete message off the queue and returns its bytes, header included. The
    // marker for failure is shorter than the 16-byte header, so it can't equal a real message.
    std::string dequeue(int ch) {
        chanBuf* b = nullptr;
        if (chanDequeue_(ch, &b) != 0)
            return "<none>";
        // Built with an explicit length because header and body may hold zero bytes, and copied
        // before the buffer is released.
        std::string s(b->data, (size_t)b->len);
        chanFreeBuf_(b);
        return s;
    }

    // Goes both ways: the caller's descriptors in, the ready ones out. It has to be filled again
    // before each wait.
    Masks sock_;
    Masks chan_;
};

TEST_F(ChannelWait, OnlyCompleteMessagesAreReported) {
    int peer = -1;
    int ch = bufferedPair(&peer);
    std::string msg = message(std::string(100, 'x'));
    // 56 of the 116 bytes: the whole 16-byte header and 40 of the 100 body bytes. The length is
    // therefore known while the body is still short.
    ASSERT_TRUE(sendAll(peer, msg.substr(0, 16 + 40)));
    int rc = wait(1000);
    EXPECT_EQ(rc, 0) << "the readable socket is not counted while its message is incomplete";
    EXPECT_FALSE(readable(ch));
    EXPECT_FALSE(failed(ch));
    EXPECT_TRUE(writable(ch)) << "a buffered channel is always writable";
    // The queue is a ring around a head entry: forw of the head is the first buffer, and an empty
    // queue points back to its head.
    chanBuf* head = entry(ch).recvQueue->forw;
    // While a message is being received, pos counts the bytes that have arrived and len is the
    // full size the header announced, 16 + 100.
    EXPECT_EQ(head->pos, 56);
    EXPECT_EQ(head->len, 116);

    ASSERT_TRUE(sendAll(peer, msg.substr(56)));
    rc = wait(1000);
    EXPECT_GE(rc, 1);
    EXPECT_TRUE(readable(ch));
    EXPECT_EQ(dequeue(ch), msg);
    // Writability alone does not count: the channel is still writable here, yet the wait runs out
    // and returns 0.
    EXPECT_EQ(wait(100), 0);

    // A header split over two writes, announcing no body.
    std::string empty = message("");
    // With 7 of the 16 header bytes even the body length is unknown, so the partial header has to
    // be kept until the next wait.
    ASSERT_TRUE(sendAll(peer, empty.substr(0, 7)));
    wait(200);
    EXPECT_FALSE(readable(ch));
    ASSERT_TRUE(sendAll(peer, empty.substr(7)));
    wait(1000);
    EXPECT_TRUE(readable(ch));
    EXPECT_EQ(dequeue(ch), empty);

    // Two messages at once: the second waits in the socket until the first
    // is taken.
    std::string a = message("first"), b = message("second!");
    ASSERT_TRUE(sendAll(peer, a + b));
    wait(1000);
    EXPECT_TRUE(readable(ch));
    // No new bytes are needed for this report: a complete message that is still queued makes the
    // channel readable again in every wait until it is dequeued.
    wait(100);
    EXPECT_TRUE(readable(ch)) << "still the first";
    EXPECT_EQ(dequeue(ch), a);
    wait(1000);
    EXPECT_TRUE(readable(ch));
    EXPECT_EQ(dequeue(ch), b);
}

TEST_F(ChannelWait, FailuresGoToTheExceptionSet) {
    struct Case {
        const char* what;
        std::string bytes;
        int chanerr;
    } cases[] = {
        {"peer closes mid-message", message("abc", 100), CHANERR_READ},
        {"peer closes mid-header", message("").substr(0, 5), CHANERR_READ},
        {"body beyond any message", message("", 0x20000001u), CHANERR_HEADER},
        {"body length with the sign bit", message("", 0xfffffff0u), CHANERR_HEADER},
    };
    // The second argument of message sets the announced body length apart from the bytes really
    // sent. For 0xfffffff0, adding the 16 header bytes in 32 bits would give 0, and as a signed
    // number it is -16, so the length must be refused before it is used as a size.
    for (const Case& c : cases) {
        int peer = -1;
        int ch = bufferedPair(&peer);
        ASSERT_TRUE(sendAll(peer, c.bytes));
        // Only the read failures need the end of the stream. The header cases keep the peer open,
        // which shows that the header alone fails the channel.
        if (c.chanerr == CHANERR_READ)
            shutdown(peer, SHUT_WR);
        // The header comes first, the close is seen by a later read.
        for (int i = 0; i < 3; i++)
            if (wait(1000) > 0 && failed(ch))
                break;
        EXPECT_TRUE(failed(ch)) << c.what;
        EXPECT_FALSE(readable(ch)) << c.what;
        EXPECT_EQ(entry(ch).chanerr, c.chanerr) << c.what;
        // The wait only reports a failure. The entry and its socket stay in place until chanClose_
        // is called.
        EXPECT_EQ(entry(ch).state, CH_CONNECTED) << "left for the caller to close";
        chanClose_(ch);
    }
}

TEST_F(ChannelWait, AnnouncedBodiesAreNotReservedBeforeTheyArrive) {
    // Peers that send a header announcing a large body and then little or
    // nothing: the channels hold what arrived, not what was announced.
    const int kPeers = 32;
    // 32 peers announcing 4 MiB each make 128 MiB, while they send only 32 x 1016 bytes. The
    // figure has to stay within the receive cap, or the channels would fail instead of waiting for
    // the rest.
    const uint32_t kAnnounced = 4u << 20;
    const std::string start = message(std::string(1000, 'b'), kAnnounced);
    std::vector<int> chans;
    // Taken before the channels are opened, so their own queues and buffers count towards the
    // growth too.
    size_t before = heapInUse();
    for (int i = 0; i < kPeers; i++) {
        int peer = -1;
        int ch = bufferedPair(&peer);
        ASSERT_GE(ch, 0);
        chans.push_back(ch);
        ASSERT_TRUE(sendAll(peer, start));
    }
    // True once each channel holds all 1016 bytes sent to it. A missing queue, an empty ring or a
    // shorter pos means that another wait is needed.
    auto arrived = [&] {
        for (int ch : chans) {
            chanBuf* head = entry(ch).recvQueue != nullptr ? entry(ch).recvQueue->forw : nullptr;
            if (head == nullptr || head == entry(ch).recvQueue || head->pos != (int)start.size())
                return false;
        }
        return true;
    };
    for (auto until = Clock::now() + dok::test::kEventDeadline; !arrived() && Clock::now() < until;)
        wait(1000);
    ASSERT_TRUE(arrived());
    size_t grown = heapInUse() - before;
    // 16 MiB lies far above the some 32 KiB that were sent and far below the 128 MiB announced, so
    // allocator overhead does not blur the result.
    EXPECT_LT(grown, (size_t)16 << 20) << "the announced " << kPeers << " x " << kAnnounced << " bytes were reserved";
    for (int ch : chans) {
        EXPECT_FALSE(failed(ch));
        // len already holds the announced total, 16 + 4194304 = 4194320, though only 1016 bytes
        // are there. It must not be taken for the amount of data or of memory held.
        EXPECT_EQ(entry(ch).recvQueue->forw->len, (int)(16 + kAnnounced));
    }
}

TEST_F(ChannelWait, BodiesAboveTheReceiveCapFailTheChannel) {
    // The cap is a global shared by all channels, so its value is kept here and put back after the
    // cases.
    const unsigned saved = chanMaxRecvBody_;
    EXPECT_GE(saved, 1u << 20) << "the default allows requests of some MiB";
    EXPECT_LE(saved, 16u << 20) << "the default is a few MiB";
    struct Case {
        unsigned cap;
        unsigned body;
        bool ok;
    } cases[] = {
        {saved, saved, true},  // a whole body of the largest size, growing as it arrives
        {saved, saved + 1, false},
        {100, 100, true},
        {100, 101, false},
        {100, 0, true},
    };
    // The cap is inclusive and counts the body without its header: under a cap of 100, a body of
    // 100 passes and one of 101 fails. An empty body passes as well.
    for (const Case& c : cases) {
        std::string what = std::to_string(c.body) + " bytes under a cap of " + std::to_string(c.cap);
        chanMaxRecvBody_ = c.cap;
        int peer = -1;
        int ch = bufferedPair(&peer);
        ASSERT_GE(ch, 0);
        // A refused case sends just 10 body bytes whatever it announces, since the decision has to
        // fall on the header.
        std::string msg = message(std::string(c.ok ? c.body : 10, 'q'), c.body);
        // Sending needs its own thread: a body of a MiB or more can exceed what the socket buffers
        // hold, and send would then block while this thread, the one that reads, never reached its
        // wait.
        std::thread writer([peer, msg] {
            // Without SIGPIPE: a failing case closes the channel under the writer.
            for (size_t done = 0; done < msg.size();) {
                ssize_t n = send(peer, msg.data() + done, msg.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                done += (size_t)n;
            }
        });
        // The waits run inside the capture because the refusal is logged while the header is being
        // read.
        std::string log = dok::test::captureLog([&] {
            for (auto until = Clock::now() + dok::test::kEventDeadline; Clock::now() < until;)
                if (wait(1000) > 0 && (readable(ch) || failed(ch)))
                    break;
        });
        if (c.ok) {
            EXPECT_TRUE(readable(ch)) << what;
            EXPECT_EQ(dequeue(ch), msg) << what;
        } else {
            EXPECT_TRUE(failed(ch)) << what;
            EXPECT_EQ(entry(ch).chanerr, CHANERR_HEADER) << what;
            EXPECT_NE(log.find("announces a message body of " + std::to_string(c.body) + " bytes; closing it"),
                      std::string::npos)
                << log;
        }
        // The writer ends once the channel's socket is gone.
        chanClose_(ch);
        // Shutting down the peer makes any further send fail, so the writer leaves its loop.
        // Joining before this could block for good on a full socket.
        shutdown(peer, SHUT_RDWR);
        writer.join();
    }
    chanMaxRecvBody_ = saved;
}

TEST_F(ChannelWait, ConnectionsCompleteOrFailInTheWait) {
    if (!dok::test::isolateNetwork())
        GTEST_SKIP() << "no private network";
    struct sockaddr_storage closed = loopback4(0);
    int ch = chanOpenExt_(&closed, htons((uint16_t)closedPort()), 0);
    ASSERT_GE(ch, 0);
    // A connection over loopback may already be settled when the open returns. Only one still
    // pending has its outcome reported by the wait.
    if (entry(ch).state == CH_CONNECTING) {
        for (int i = 0; i < 3; i++)
            if (wait(1000) > 0 && failed(ch))
                break;
        EXPECT_TRUE(failed(ch));
        // A refused connection keeps its connecting state: the failure shows in the exception set,
        // and the caller has to close the channel.
        EXPECT_EQ(entry(ch).state, CH_CONNECTING);
    }
    chanClose_(ch);

    // The poll form sees the refusal as a hang-up.
    ch = chanOpenExt_(&closed, htons((uint16_t)closedPort()), 0);
    ASSERT_GE(ch, 0);
    if (entry(ch).state == CH_CONNECTING) {
        // One slot for each channel the table can hold, so the list has room even if all are ready
        // at once.
        std::vector<int> ready(getChanMaxSize_());
        chanEntry* table = nullptr;
        int nready = 0;
        struct timeval tv = {1, 0};
        EXPECT_GE(chanPoll2_(nullptr, 0, &table, &nready, ready.data(), &tv), 1);
        EXPECT_EQ(table[ch].events & CHAN_FAILED, CHAN_FAILED);
        ASSERT_EQ(nready, 1);
        EXPECT_EQ(ready[0], ch);
    }
    chanClose_(ch);

    int l = keep(boundSocket(AF_INET, SOCK_STREAM, 0, true, true));
    struct sockaddr_storage to = loopback4(0);
    ch = chanOpenExt_(&to, htons((uint16_t)localPort(l)), 0);
    ASSERT_GE(ch, 0);
    // For a pending connection, writability is the sign of success: the wait that reports it also
    // moves the entry to connected.
    if (entry(ch).state == CH_CONNECTING) {
        EXPECT_GE(wait(1000), 1);
        EXPECT_TRUE(writable(ch));
    }
    EXPECT_EQ(entry(ch).state, CH_CONNECTED);
    EXPECT_NE(entry(ch).sendQueue, nullptr);
    EXPECT_NE(entry(ch).recvQueue, nullptr);
}

TEST_F(ChannelWait, LargeSendsGoOutAcrossWaits) {
    int peer = -1;
    int ch = bufferedPair(&peer);
    int small = 4096;
    // Small buffers on both ends keep the kernel from taking the whole message in one write.
    setsockopt(chanSock_(ch), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Less the 16 header bytes, so that the whole message is 200000 bytes, the bound used for pos
    // below.
    std::string body(200000 - 16, 'z');
    // A repeating alphabet instead of one letter makes most lost, doubled or misplaced pieces show
    // up in the comparison.
    for (size_t i = 0; i < body.size(); i++)
        body[i] = (char)('a' + i % 26);
    std::string msg = message(body);
    chanBuf* b = bufWith(msg);
    // From here the queue has the buffer. The test looks into b only while it is known to be
    // queued, and no longer once the peer starts to read.
    ASSERT_EQ(chanEnqueue_(ch, b), 0);

    wait(1000);
    EXPECT_EQ(entry(ch).sendQueue->forw, b) << "still queued";
    // On the sending side pos counts the bytes already written, so the next wait goes on from
    // there.
    int pos = b->pos;
    EXPECT_GT(pos, 0);
    EXPECT_LT(pos, 200000);
    wait(100);
    EXPECT_EQ(b->pos, pos) << "nothing more while the peer reads nothing";

    std::string got;
    char buf[8192];
    // Each round lets the channel write once and then empties the peer's socket, which makes room
    // for the next piece. The bound on rounds ends the test if the transfer stalls.
    for (int i = 0; i < 2000 && got.size() < msg.size(); i++) {
        wait(50);
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.append(buf, (size_t)n);
    }
    EXPECT_EQ(got.size(), msg.size());
    // Compared as a bool so that a mismatch does not print 200000 bytes twice.
    EXPECT_TRUE(got == msg);
    EXPECT_EQ(entry(ch).sendQueue->forw, entry(ch).sendQueue) << "unlinked once written";
}

// A descriptor of the caller's write set wakes the wait once it has room:
// a pipe full wakes nothing, the same pipe drained does.
TEST_F(ChannelWait, CallerDescriptorsOfTheWriteSetWakeWhenTheyHaveRoom) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    keep(p[0]);
    keep(p[1]);
    char block[4096] = {};
    // Fills the pipe until write returns -1. Without O_NONBLOCK the last write would block for
    // good, as nobody reads.
    while (write(p[1], block, sizeof block) > 0) {
    }
    // The shared wait helper marks only the read set, so this one clears the masks itself and
    // marks the pipe for writing. They are filled anew each time because a wait overwrites them.
    auto waitToWrite = [&](int ms) {
        FD_ZERO(&chan_.rmask);
        FD_ZERO(&chan_.wmask);
        FD_ZERO(&chan_.emask);
        FD_ZERO(&sock_.rmask);
        FD_ZERO(&sock_.wmask);
        FD_SET(p[1], &sock_.wmask);
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        return chanSelect_(&sock_, &chan_, &tv);
    };
    EXPECT_EQ(waitToWrite(50), 0);
    while (read(p[0], block, sizeof block) > 0) {
    }
    // No channel is open in this test, so the 1 is the pipe alone.
    EXPECT_EQ(waitToWrite(1000), 1);
    EXPECT_TRUE(FD_ISSET(p[1], &sock_.wmask));
}

TEST_F(ChannelWait, CallerDescriptorsAndServiceChannels) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    keep(p[0]);
    keep(p[1]);
    int peer = -1;
    int ch = bufferedPair(&peer);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    // Just the pipe is counted. The channel is writable but idle, and that adds nothing.
    EXPECT_EQ(wait(1000, {p[0]}), 1);
    EXPECT_FALSE(readable(ch));
    EXPECT_FALSE(failed(ch));
    EXPECT_TRUE(FD_ISSET(p[0], &sock_.rmask));
    EXPECT_FALSE(FD_ISSET(chanSock_(ch), &sock_.rmask));

    // A connection waiting on a listening channel and a datagram on a
    // service channel show in the read set; their sockets stay marked.
    ASSERT_TRUE(dok::test::isolateNetwork());
    // Port 0 lets the kernel choose a free port; localPort reads it back for the connect below.
    int l = chanServSocketExt_(SOCK_STREAM, 0, 10, CHAN_OPT_REUSEADDR);
    int u = chanServSocketExt_(SOCK_DGRAM, 0, -1, 0);
    int c = keep(socket(AF_INET, SOCK_STREAM, 0));
    struct sockaddr_storage to = loopback4(localPort(chanSock_(l)));
    ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in)), 0);
    int d = keep(socket(AF_INET, SOCK_DGRAM, 0));
    struct sockaddr_storage uto = loopback4(localPort(chanSock_(u)));
    ASSERT_EQ(sendto(d, "dg", 2, 0, reinterpret_cast<struct sockaddr*>(&uto), sizeof(struct sockaddr_in)), 2);
    // Both sockets are known to be ready before the wait, so a single call has to report the two
    // of them.
    EXPECT_TRUE(readableWithin(chanSock_(l)));
    EXPECT_TRUE(readableWithin(chanSock_(u)));
    EXPECT_GE(wait(1000), 2);
    EXPECT_TRUE(readable(l));
    EXPECT_TRUE(readable(u));
    EXPECT_TRUE(FD_ISSET(chanSock_(l), &sock_.rmask));
    struct sockaddr_storage from;
    EXPECT_GE(chanAcceptExt_(l, &from), 0);

    // Inactive channels are left out.
    chanInactivate_(u);
    wait(100);
    EXPECT_FALSE(readable(u));
    // The datagram was never read and is still in the socket, so activating the channel is enough
    // for it to be reported again.
    chanActivate_(u);
    wait(100);
    EXPECT_TRUE(readable(u));
}

TEST_F(ChannelWait, SecondFormIgnoresCallerDescriptorsBeyondTheChannels) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    keep(p[0]);
    keep(p[1]);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    FD_ZERO(&sock_.rmask);
    FD_ZERO(&sock_.wmask);
    FD_SET(p[0], &sock_.rmask);
    struct timeval tv = {0, 300000};
    auto t0 = Clock::now();
    // This form watches descriptors only up to the highest channel socket. With no channel open,
    // the readable pipe goes unseen.
    EXPECT_EQ(chanSelect2_(&sock_, &chan_, &tv), 0);
    EXPECT_GE(Clock::now() - t0, milliseconds(250)) << "waited out the time-out";

    int peer = -1;
    int ch = bufferedPair(&peer);
    // The second half depends on this order: the pipe is noticed only because its descriptor lies
    // below the channel's socket.
    ASSERT_GT(chanSock_(ch), p[0]);
    FD_ZERO(&sock_.rmask);
    FD_ZERO(&sock_.wmask);
    FD_SET(p[0], &sock_.rmask);
    // Set again because select on Linux may leave the remaining time in the structure.
    tv = {1, 0};
    EXPECT_EQ(chanSelect2_(&sock_, &chan_, &tv), 1);
    EXPECT_TRUE(FD_ISSET(p[0], &sock_.rmask));
}

TEST_F(ChannelWait, FreeEntryWithSocketIsReported) {
    int peer = -1;
    int ch = bufferedPair(&peer);
    int fd = chanSock_(ch);
    // Forces a state that contradicts the open socket, which the wait has to notice and log.
    entry(ch).state = CH_FREE;
    std::string log = dok::test::captureLog([&] { wait(50); });
    EXPECT_NE(log.find("chanSelect_: channel " + std::to_string(ch) + " has socket " + std::to_string(fd) +
                       " but in CH_FREE state!"),
              std::string::npos)
        << log;
    // Puts back the state that matches the open socket before the fixture cleans up the table.
    entry(ch).state = CH_CONNECTED;
}

TEST_F(ChannelWait, DescriptorsAndChannelsBeyond1023) {
    if (!raiseFdLimit(4000))
        GTEST_SKIP() << "needs a hard descriptor limit of at least 4000";
    // The table is sized from the soft limit when it is made: make it again.
    chanCleanup_();
    ASSERT_EQ(chanInit_(), 0);
    ASSERT_GE(getChanMaxSize_(), 1101);
    int peer = -1;
    int low = bufferedPair(&peer);
    // Moves the channel's socket to descriptor 1500, past the 1024 an fd_set can hold. The old
    // number is closed and the entry is pointed at the new one, so the channel keeps its low
    // number.
    ASSERT_EQ(dup2(chanSock_(low), 1500), 1500);
    close(chanSock_(low));
    entry(low).socket = 1500;
    ASSERT_TRUE(sendAll(peer, message("high descriptor")));
    EXPECT_GE(wait(1000), 1);
    EXPECT_TRUE(readable(low));
    EXPECT_EQ(dequeue(low), message("high descriptor"));

    // Channel numbers past the select sets are found through events.
    int last = -1, lastPeer = -1;
    // Each pair takes two descriptors, so about 1100 channels need some 2200, well within the
    // raised limit of 4000.
    while (chanIndex_() < 1100) {
        last = bufferedPair(&lastPeer);
        ASSERT_GE(last, 0);
    }
    ASSERT_GE(last, 1024);
    ASSERT_TRUE(sendAll(lastPeer, message("far")));
    EXPECT_GE(wait(1000), 1);
    // Writability is masked out, as a buffered channel has it anyway. The comparison demands
    // readable and rules out failed.
    EXPECT_EQ(entry(last).events & (CHAN_READABLE | CHAN_FAILED), CHAN_READABLE);
    EXPECT_EQ(dequeue(last), message("far"));

    ASSERT_TRUE(sendAll(lastPeer, message("again")));
    std::vector<int> ready(getChanMaxSize_());
    chanEntry* table = nullptr;
    int nready = 0;
    struct timeval tv = {1, 0};
    EXPECT_GE(chanPoll2_(nullptr, 0, &table, &nready, ready.data(), &tv), 1);
    // More than a thousand open channels are writable here, yet the ready list names only the one
    // with a message.
    ASSERT_EQ(nready, 1);
    EXPECT_EQ(ready[0], last);
    EXPECT_EQ(table[last].events & CHAN_READABLE, CHAN_READABLE);
}

TEST_F(ChannelWait, PollFormReportsThroughEventsAndTheReadyList) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    keep(p[0]);
    keep(p[1]);
    int peerA = -1, peerB = -1;
    int a = bufferedPair(&peerA);
    int b = bufferedPair(&peerB);
    ASSERT_TRUE(sendAll(peerA, message("to a")));
    ASSERT_TRUE(sendAll(peerB, message("to b", 50)));
    ASSERT_EQ(write(p[1], "x", 1), 1);
    // poll skips an entry with a negative descriptor, so the second item adds nothing to the
    // count.
    struct pollfd items[2] = {{p[0], POLLIN, 0}, {-1, POLLIN, 7}};
    std::vector<int> ready(getChanMaxSize_());
    chanEntry* table = nullptr;
    int nready = -1;
    struct timeval tv = {1, 0};
    int rc = chanPoll2_(items, 2, &table, &nready, ready.data(), &tv);
    EXPECT_EQ(rc, 2) << "the pipe and channel a; b is incomplete";
    EXPECT_EQ(items[0].revents, POLLIN);
    ASSERT_EQ(nready, 1);
    EXPECT_EQ(ready[0], a);
    EXPECT_EQ(table[a].events, CHAN_READABLE | CHAN_WRITABLE);
    // b announced 50 body bytes and got 4. It shows as writable in its events but is neither
    // counted nor put on the ready list.
    EXPECT_EQ(table[b].events, CHAN_WRITABLE);
    EXPECT_EQ(dequeue(a), message("to a"));

    // A peer that hangs up.
    close(peerA);
    // The test closed this descriptor itself. Left in the list, it would be closed a second time
    // at teardown, perhaps after its number had been given to something else.
    open_.erase(std::find(open_.begin(), open_.end(), peerA));
    EXPECT_GE(chanPoll_(nullptr, 0, &table, &tv), 1);
    EXPECT_EQ(table[a].events & CHAN_FAILED, CHAN_FAILED);
}

TEST_F(ChannelWait, PollWaitsWholeSecondsAndReturnsAtOnceWithNothingToWatch) {
    chanEntry* table = nullptr;
    int nready = -1;
    // Time-outs of ten minutes and more: returning at all shows that they
    // were not waited, however busy the machine.
    struct timeval tv = {600, 0};
    auto t0 = Clock::now();
    EXPECT_EQ(chanPoll2_(nullptr, 0, &table, &nready, nullptr, &tv), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(300));

    int peer = -1;
    // A channel has to be open now, or the call would return at once for having nothing to watch
    // and prove nothing about the time-out.
    bufferedPair(&peer);
    // Microseconds worth a quarter of an hour, which a form that kept them
    // would wait (or refuse as a malformed time).
    tv = {0, 999999999};
    // tv_sec is 0, so with the microseconds dropped the wait has no length at all. Kept, they
    // would come to about 1000 seconds.
    t0 = Clock::now();
    EXPECT_EQ(chanPoll2_(nullptr, 0, &table, &nready, nullptr, &tv), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(300)) << "the poll form drops the microseconds";
}

TEST_F(ChannelWait, EpollForm) {
    ASSERT_TRUE(dok::test::isolateNetwork());
    // Switched on before the channels are opened; the fixture's TearDown switches it off and
    // closes the epoll descriptor.
    setUseEPoll(1);
    int l = chanServSocketExt_(SOCK_STREAM, 0, 10, CHAN_OPT_REUSEADDR);
    int c = keep(socket(AF_INET, SOCK_STREAM, 0));
    struct sockaddr_storage to = loopback4(localPort(chanSock_(l)));
    ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in)), 0);
    std::vector<int> ready(getChanMaxSize_());
    chanEntry* table = nullptr;
    int nready = 0;
    struct timeval tv = {1, 0};
    ASSERT_EQ(chanPoll2_(nullptr, 0, &table, &nready, ready.data(), &tv), 1);
    EXPECT_EQ(table[l].events, CHAN_READABLE);
    struct sockaddr_storage from;
    int a = chanAcceptExt_(l, &from);
    ASSERT_GE(a, 0);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    keep(p[0]);
    keep(p[1]);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    ASSERT_TRUE(sendAll(c, message("over epoll")));
    EXPECT_TRUE(readableWithin(chanSock_(a)));
    struct pollfd item = {p[0], POLLIN, 0};
    // The caller's poll items are served together with the epoll set: the count covers the pipe
    // and the channel, the ready list only the channel.
    int rc = chanPoll2_(&item, 1, &table, &nready, ready.data(), &tv);
    EXPECT_GE(rc, 2);
    EXPECT_EQ(item.revents, POLLIN);
    ASSERT_EQ(nready, 1);
    EXPECT_EQ(ready[0], a);
    EXPECT_EQ(dequeue(a), message("over epoll"));

    // The time-out counts in milliseconds here.
    tv = {0, 300000};
    auto t0 = Clock::now();
    EXPECT_EQ(chanPoll2_(nullptr, 0, &table, &nready, ready.data(), &tv), 0);
    // The same tv in the poll form would return at once, since its whole seconds are 0. The bound
    // sits a little below the 300 ms asked for.
    EXPECT_GE(Clock::now() - t0, milliseconds(250));

    // A queued reply goes out, and once the queue is empty the channel is no
    // longer woken for writability.
    std::string reply = message("reply");
    ASSERT_EQ(chanEnqueue_(a, bufWith(reply)), 0);
    tv = {1, 0};
    // The reply leaves the queue during this wait, so its result does not matter; the peer's recv
    // shows what went out.
    chanPoll2_(nullptr, 0, &table, &nready, ready.data(), &tv);
    char buf[64];
    EXPECT_EQ(recv(c, buf, sizeof buf, 0), (ssize_t)reply.size());
    tv = {0, 100000};
    // The socket has room to write all along. If it were still watched for that, this call would
    // return at once with a count instead of timing out with 0.
    EXPECT_EQ(chanPoll2_(nullptr, 0, &table, &nready, ready.data(), &tv), 0);

    // An inactive channel is out of the epoll set until it is activated.
    chanInactivate_(a);
    ASSERT_TRUE(sendAll(c, message("later")));
    // The message is waiting in the socket, or soon will be, but the wait must not report it while
    // the channel is inactive.
    EXPECT_EQ(chanPoll2_(nullptr, 0, &table, &nready, ready.data(), &tv), 0);
    chanActivate_(a);
    tv = {1, 0};
    EXPECT_GE(chanPoll2_(nullptr, 0, &table, &nready, ready.data(), &tv), 1);
    EXPECT_EQ(dequeue(a), message("later"));
}

TEST_F(ChannelWait, EpollNeedsTheTable) {
    // Without a table the epoll descriptor can't be made, which is the failure this test is after.
    chanCleanup_();
    std::string log = dok::test::captureLog([] { setUseEPoll(1); });
    EXPECT_NE(log.find("setUseEPoll: epoll_create() failed"), std::string::npos) << log;
    chanEntry* table = nullptr;
    int nready = 0;
    struct timeval tv = {0, 0};
    // Epoll mode stays on though the descriptor was not created, so the wait fails with -1 and
    // does not fall back to poll.
    EXPECT_EQ(chanPoll2_(nullptr, 0, &table, &nready, nullptr, &tv), -1);
    // Leaves epoll mode before the table is made again, so that the fixture gets back the setting
    // and the table it started with.
    setUseEPoll(0);
    ASSERT_EQ(chanInit_(), 0);
}

}  // namespace
