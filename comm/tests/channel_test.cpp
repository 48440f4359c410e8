// Tests of the channel table: its size, numbers, closing, queues, modes and
// the summary it prints.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/daemon_util.h"
#include "base/errors.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "comm/tests/channel_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// A fresh channel table for each test; the descriptor limit may be changed
// for the table's creation and is put back afterwards.
class Channels : public ChannelTest {
protected:
    // The limits are read before the base fixture runs, so TearDown has real values to put back
    // whatever a test does to them.
    void SetUp() override {
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &savedLimit_), 0);
        ChannelTest::SetUp();
    }
    void TearDown() override {
        // The base fixture finishes first, and then the limit is restored. This covers tests whose
        // ASSERT returned while a changed limit was still in force.
        ChannelTest::TearDown();
        setrlimit(RLIMIT_NOFILE, &savedLimit_);
    }
    // Rebuilds the table under a descriptor limit, then restores the limit.
    void rebuildWithLimit(rlim_t soft, rlim_t hard) {
        // The existing table has to go first, because the size under test is the one chanInit_
        // picks while the temporary limit applies.
        chanCleanup_();
        struct rlimit rl = {soft, hard};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0) << strerror(errno);
        ASSERT_EQ(chanInit_(), 0);
        // Only the table's size should feel the small limit, so tests can open more descriptors
        // than the table has entries. Callers pass the saved hard limit as hard: an unprivileged
        // process cannot raise a hard limit it has lowered, and this restore would then fail.
        setrlimit(RLIMIT_NOFILE, &savedLimit_);
    }
    // A buffered channel on one end of a stream pair; the other end is kept.
    int openPair() {
        int peer;
        return channelPair(&peer, CHAN_ADOPT_NONBLOCK);
    }
    // The queue is a ring whose head q carries no data. The walk stops when it returns to q, so an
    // empty queue, where q->forw is q, counts 0.
    static int queued(const chanBuf* q) {
        int n = 0;
        for (const chanBuf* b = q->forw; b != q; b = b->forw)
            n++;
        return n;
    }
    struct rlimit savedLimit_;
};

// Creation caps the size at 65535, so limits of 65536 and 1048576 both give 65535, while 1500 and
// 300 are taken as they are. Cases above the hard limit are skipped, and at least two must remain
// for the test to mean anything.
TEST_F(Channels, TableSizeFollowsTheDescriptorLimitWithItsCap) {
    rlim_t hard = savedLimit_.rlim_max;
    struct Case {
        rlim_t limit;
        int size;
    } cases[] = {{1048576, 65535}, {65536, 65535}, {65535, 65535}, {1500, 1500}, {300, 300}};
    int tried = 0;
    for (const Case& c : cases) {
        // Raising the hard limit needs a privilege this test may not have.
        if (c.limit > hard)
            continue;
        rebuildWithLimit(c.limit, hard);
        EXPECT_EQ(getChanMaxSize_(), c.size) << c.limit;
        EXPECT_EQ(chanIndex_(), 0);
        tried++;
    }
    EXPECT_GE(tried, 2);
    // Growing follows the limit of the moment.
    rebuildWithLimit(300, hard);
    // The soft limit goes up to the hard one after a table of 300 was made, so chanRealloc_ finds
    // a larger limit than chanInit_ did.
    struct rlimit rl = {hard, hard};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    // This channel is opened before the table grows, so that its entry can show that growing keeps
    // the old contents.
    int ch = openPair();
    ASSERT_EQ(chanRealloc_(), 0);
    // Growing does not apply the 65535 cap; it is bounded only by what an int holds. A hard limit
    // of 1048576 gives 1048576, and an unlimited one gives 0x7fffffff.
    int want = hard > 0x7fffffff ? 0x7fffffff : (int)hard;
    EXPECT_EQ(getChanMaxSize_(), want);
    // New entries must be marked unused up to the very last one. A zeroed socket field would not
    // do, since 0 is a valid descriptor.
    EXPECT_EQ(entry(want - 1).socket, -1);
    EXPECT_EQ(entry(ch).state, CH_CONNECTED) << "existing entries kept";
    setrlimit(RLIMIT_NOFILE, &savedLimit_);
}

TEST_F(Channels, LowestFreeNumberIsReusedAndAFullTableRefuses) {
    int a = openPair(), b = openPair(), c = openPair();
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(chanClose_(b), 0);
    EXPECT_EQ(openPair(), 1);
    // Number 1 was reused, so the index stays at 3, one past the highest number in use.
    EXPECT_EQ(chanIndex_(), 3);

    // Sixteen pairs need 32 descriptors. They can be opened because the helper restores the limit
    // once the 16-entry table exists, so the table runs out and not the descriptors.
    rebuildWithLimit(16, savedLimit_.rlim_max);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(openPair(), i);
    kxerrno = 0;
    EXPECT_EQ(openPair(), -1);
    EXPECT_EQ(kxerrno, KXE_NO_CHANNELS);
    EXPECT_EQ(chanIndex_(), 16);
    // A gap in the middle of a full table is enough for the next open, which gets exactly that
    // number.
    EXPECT_EQ(chanClose_(5), 0);
    EXPECT_EQ(openPair(), 5);
}

TEST_F(Channels, CloseRefusesWhatItCannotCloseAndFreesEverythingQueued) {
    kxerrno = 0;
    // Valid numbers run from 0 to the size minus one, so the size itself is the first one out of
    // range.
    EXPECT_EQ(chanClose_(getChanMaxSize_()), -1);
    EXPECT_EQ(kxerrno, KXE_INTERNAL);
    EXPECT_EQ(chanClose_(-1), -1);
    // Number 3 lies within the table but is not open. This case is reported through cherrno,
    // unlike the out-of-range one above, which sets kxerrno.
    cherrno = 0;
    EXPECT_EQ(chanClose_(3), -1);
    EXPECT_EQ(cherrno, CHANE_NOTOPEN);

    int ch = openPair();
    // The descriptor is noted now because closing resets the entry's socket to -1.
    int fd = chanSock_(ch);
    chanBuf* stashed = bufWith("stashed");
    // chanFreeBuf_ leaves a stashed buffer alone, yet closing the channel must release it along
    // with the ordinary ones.
    stashed->stashed = 1;
    ASSERT_EQ(chanEnqueue_(ch, bufWith("one")), 0);
    ASSERT_EQ(chanEnqueue_(ch, stashed), 0);
    enqueueTail_(bufWith("in"), entry(ch).recvQueue);
    // The sanitizer's leak check fails the test if anything stays allocated.
    EXPECT_EQ(chanClose_(ch), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "socket closed";
    EXPECT_EQ(entry(ch).state, CH_FREE);
    EXPECT_EQ(entry(ch).socket, -1);
    EXPECT_EQ(entry(ch).sendQueue, nullptr);
    EXPECT_EQ(entry(ch).recvQueue, nullptr);

    // chanClose2_ works on the caller's variable: success sets it to -1, which makes a repeated
    // close harmless, and failure leaves it as it was, as the 7 shows.
    int ch2 = openPair();
    int var = ch2;
    EXPECT_EQ(chanClose2_(&var), 0);
    EXPECT_EQ(var, -1);
    EXPECT_EQ(chanClose2_(&var), 0) << "-1 means nothing to close";
    EXPECT_EQ(chanClose2_(nullptr), -1);
    var = 7;
    EXPECT_EQ(chanClose2_(&var), -1);
    EXPECT_EQ(var, 7);
}

TEST_F(Channels, JoiningKeepsWhatWasAlreadySent) {
    int ch = openPair();
    chanBuf* first = bufWith(std::string(100, 'a'));
    // 40 of the 100 bytes count as already sent. Joining 30 more must give len 130 with pos still
    // 40, leaving 90 to send; resetting pos would send the first 40 twice.
    first->pos = 40;
    ASSERT_EQ(chanEnqueue2_(ch, first), 0) << "an empty queue takes the buffer itself";
    ASSERT_EQ(chanEnqueue2_(ch, bufWith(std::string(30, 'b'))), 0);
    chanBuf* q = entry(ch).sendQueue;
    // One buffer in the queue shows that the second one's bytes were appended to the first instead
    // of being linked behind it.
    ASSERT_EQ(queued(q), 1);
    EXPECT_EQ(q->forw, first);
    EXPECT_EQ(first->len, 130);
    EXPECT_EQ(first->pos, 40);
    EXPECT_EQ(std::string(first->data, 130), std::string(100, 'a') + std::string(30, 'b'));
}

TEST_F(Channels, QueueRulesOfDequeue) {
    int ch = openPair();
    chanBuf* got = nullptr;
    cherrno = 0;
    EXPECT_EQ(chanDequeue_(ch, &got), -1);
    EXPECT_EQ(cherrno, CHANE_QEMPTY);

    chanBuf* a = bufWith("first");
    chanBuf* b = bufWith("second");
    enqueueTail_(a, entry(ch).recvQueue);
    enqueueTail_(b, entry(ch).recvQueue);
    // Buffers leave in the order they arrived, and the caller then owns them and has to free them.
    ASSERT_EQ(chanDequeue_(ch, &got), 0);
    EXPECT_EQ(got, a);
    chanFreeBuf_(got);
    ASSERT_EQ(chanDequeue_(ch, &got), 0);
    EXPECT_EQ(got, b);
    chanFreeBuf_(got);

    // The state is set by hand, since a connected pair does not pass through CH_CONNECTING here.
    entry(ch).state = CH_CONNECTING;
    EXPECT_EQ(chanDequeue_(ch, &got), -1);
    EXPECT_EQ(cherrno, CHANE_BADCHSTATE);
    entry(ch).state = CH_CONNECTED;
    EXPECT_EQ(chanDequeue_(getChanMaxSize_() + 5, &got), -1);
    EXPECT_EQ(cherrno, CHANE_BADCHAN);

    // A channel without queues cannot queue either.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    keep(sv[1]);
    int bare = chanOpenSock_(sv[0], CHAN_ADOPT_UNBUFFERED);
    chanBuf* c = bufWith("x");
    // A refused enqueue does not take the buffer over, so it is freed below.
    EXPECT_EQ(chanEnqueue_(bare, c), -1);
    EXPECT_EQ(cherrno, CHANE_BADCHSTATE);
    chanFreeBuf_(c);
}

TEST_F(Channels, StashedBuffersBelongToSomeoneElse) {
    chanBuf* b = bufWith("held elsewhere");
    b->stashed = 1;
    EXPECT_EQ(chanFreeBuf_(b), 0);
    // Reading the 14 characters after chanFreeBuf_ shows that the call reported success without
    // freeing. chanFreeStashedBuf_ is the one that releases the buffer.
    EXPECT_STREQ(std::string(b->data, 14).c_str(), "held elsewhere") << "nothing freed";
    EXPECT_EQ(chanFreeStashedBuf_(b), 0);
    EXPECT_EQ(chanFreeStashedBuf_(nullptr), -1);
    EXPECT_EQ(chanFreeBuf_(nullptr), 0);

    chanBuf* q = newBuf();
    ASSERT_NE(q, nullptr);
    // A new buffer is linked to itself, which is also what an empty queue head looks like.
    EXPECT_EQ(q->forw, q);
    EXPECT_EQ(q->back, q);
    chanBuf* x = bufWith("x");
    chanBuf* y = bufWith("y");
    enqueueTail_(x, q);
    enqueueTail_(y, q);
    // dequeue_ only unlinks: q and y now point at each other, and x still has to be freed.
    dequeue_(x);
    EXPECT_EQ(q->forw, y);
    EXPECT_EQ(y->back, q);
    dequeue_(y);
    EXPECT_EQ(q->forw, q);
    chanFreeBuf_(x);
    chanFreeBuf_(y);
    chanFreeBuf_(q);
}

TEST_F(Channels, InactivateAndActivateRestoreTheState) {
    int ch = openPair();
    chanInactivate_(ch);
    EXPECT_EQ(entry(ch).state, CH_INACTIVE);
    // The second call must not save CH_INACTIVE as the previous state, or activating would bring
    // the channel back as inactive.
    chanInactivate_(ch);
    EXPECT_EQ(entry(ch).prestate, CH_CONNECTED);
    chanActivate_(ch);
    EXPECT_EQ(entry(ch).state, CH_CONNECTED);
    chanActivate_(ch);
    EXPECT_EQ(entry(ch).state, CH_CONNECTED);
    chanInactivate_(-1);
    chanActivate_(getChanMaxSize_());
}

TEST_F(Channels, ModesAndAccessors) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    keep(sv[1]);
    int ch = chanOpenSock_(sv[0], CHAN_ADOPT_UNBUFFERED);
    EXPECT_EQ(entry(ch).sendQueue, nullptr);
    EXPECT_EQ(chanSock_(ch), sv[0]);
    // An unbuffered channel has no queues, so switching to nonblocking mode must create both as
    // well as set the flag on the socket.
    ASSERT_EQ(chanSetMode_(ch, CHAN_MODE_NONBLOCK), 0);
    EXPECT_EQ(fcntl(sv[0], F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    EXPECT_NE(entry(ch).sendQueue, nullptr);
    EXPECT_NE(entry(ch).recvQueue, nullptr);
    ASSERT_EQ(chanSetMode_(ch, CHAN_MODE_BLOCK), 0);
    EXPECT_EQ(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);

    kxerrno = 0;
    EXPECT_EQ(chanSetMode_(ch + 1, CHAN_MODE_BLOCK), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_CHANNEL);
    EXPECT_EQ(chanSock_(-3), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_CHANNEL);

    chanCleanup_();
    chanEntry* t = nullptr;
    EXPECT_EQ(chanData_(&t), -1);
    EXPECT_EQ(getChanMaxSize_(), 0);
}

TEST_F(Channels, CloseAllAndCloseAllBut) {
    int a = openPair(), b = openPair(), c = openPair();
    // The expected result is 3 although only a and c are closed, so it is not the number of
    // channels closed.
    EXPECT_EQ(chanCloseAllBut_(b), 3);
    EXPECT_EQ(entry(a).state, CH_FREE);
    EXPECT_EQ(entry(b).state, CH_CONNECTED);
    EXPECT_EQ(entry(c).state, CH_FREE);
    chanCloseAll_();
    EXPECT_EQ(entry(b).state, CH_FREE);
    chanCleanup_();
    ASSERT_EQ(chanInit_(), 0);
    EXPECT_EQ(chanIndex_(), 0);
    EXPECT_EQ(openPair(), 0);
}

TEST_F(Channels, PrintSummarisesTheQueues) {
    int ch = openPair();
    chanBuf* a = bufWith(std::string(100, 'a'));
    a->pos = 40;
    chanEnqueue_(ch, a);
    chanEnqueue_(ch, bufWith(std::string(20, 'b')));
    // The first buffer has 100 bytes with 40 sent and the second has 20 with none sent: 120 in
    // total, 40 sent, 80 left, in two buffers.
    std::string log = dok::test::captureLog([&] { printChanData("probe", LOG_ERR, ch); });
    EXPECT_NE(log.find("probe: channel id: <0>, socket <" + std::to_string(chanSock_(ch)) +
                       ">, type <1>, state <3>, prestate <0>, chanerr<0>."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\tsend: totalLen <120>, totalSent <40>, totalLeft <80>, totalNum <2>"), std::string::npos)
        << log;
    EXPECT_NE(log.find("\trecv: totalLen <0>, totalSent <0>, totalLeft <0>, totalNum <0>"), std::string::npos)
        << log;
    EXPECT_EQ(dok::test::captureLog([&] { printChanData("probe", LOG_ERR, -1); }), "");
}

TEST_F(Channels, OsInitCreatesTheTable) {
    // Without a table the size reads 0, so a positive size afterwards can only come from osInit_.
    chanCleanup_();
    EXPECT_EQ(osInit_(), 0);
    EXPECT_GT(getChanMaxSize_(), 0);
}

}  // namespace
