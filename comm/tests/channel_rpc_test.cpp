// Tests of channel transfers: datagrams, blocking reads and writes, and the
// remote call with its time-outs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/errors.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_rpc.h"
#include "comm/channel/channel_sock.h"
#include "comm/net/io.h"
#include "comm/net/sockaddr.h"
#include "comm/tests/channel_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "comm/tests/net_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The time-out of a wait for what is on its way (a datagram sent, its reply,
// the refusal of a closed port, a peer's answer): only a bound on failure,
// which a loaded machine's delivery stays far within.
const int kArrives = (int)milliseconds(dok::test::kEventDeadline).count();

class ChannelTransfer : public ChannelTest {
protected:
    void SetUp() override {
        ISOLATE_NETWORK();
        ChannelTest::SetUp();
    }
    // A blocking, unbuffered stream channel connected to *peer.
    int streamPair(int* peer) { return channelPair(peer, CHAN_ADOPT_UNBUFFERED); }
};

TEST_F(ChannelTransfer, DatagramsReportTheBytesReceived) {
    int server = chanServSocketExt_(SOCK_DGRAM, 0, -1, 0);
    ASSERT_GE(server, 0);
    struct sockaddr_storage to = loopback4(localPort(chanSock_(server)));
    int client = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(chanSendDgramExt_(client, "0123456789", 10, &to), 0);
    ASSERT_EQ(chanSendDgramExt_(client, "abc", 3, &to), 0);

    char buf[64];
    memset(buf, 'X', sizeof buf);
    struct sockaddr_storage from;
    EXPECT_EQ(chanRcvDgramExt_(server, buf, sizeof buf, &from, kArrives), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(ntohs((uint16_t)sockaddr_getport(&from)), localPort(chanSock_(client)));
    // The second datagram is shorter than what the buffer still holds.
    EXPECT_EQ(chanRcvDgramExt_(server, buf, sizeof buf, &from, -1), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");

    // The reply goes back to the sender.
    ASSERT_EQ(chanSendDgramExt_(server, "re", 2, &from), 0);
    EXPECT_EQ(chanRcvDgramExt_(client, buf, sizeof buf, nullptr, kArrives), 2);

    std::string log = dok::test::captureLog(
        [&] {
            chanSendDgramExt_(client, "x", 1, &to);
            chanRcvDgramExt_(server, buf, sizeof buf, &from, -1);
        },
        LC_COMM);
    std::string chanText = std::to_string(client);
    EXPECT_NE(log.find("chanSendDgramExt_: Sending message size=1 peer=127.0.0.1:" +
                       std::to_string(localPort(chanSock_(server))) + " chan=" + chanText),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("chanRcvDgramExt_: Receive on chan " + std::to_string(server) + " timeout=-1"),
              std::string::npos);
    EXPECT_NE(log.find("chanRcvDgramExt_: datagram comes from <127.0.0.1:"), std::string::npos) << log;

    // The IPv4 forms.
    struct sockaddr_in to4;
    memcpy(&to4, &to, sizeof to4);
    int c4 = chanClientSocket_(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(chanSendDgram_(c4, "ipv4", 4, &to4), 0);
    struct sockaddr_in from4;
    EXPECT_EQ(chanRcvDgram_(server, buf, sizeof buf, &from4, kArrives), 4);
    EXPECT_EQ(ntohs(from4.sin_port), localPort(chanSock_(c4)));
}

TEST_F(ChannelTransfer, DatagramTimeOutsAndErrors) {
    int server = chanServSocketExt_(SOCK_DGRAM, 0, -1, 0);
    char buf[16];
    struct sockaddr_storage from;
    kxerrno = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(chanRcvDgramExt_(server, buf, sizeof buf, &from, 1500), -1);
    auto took = Clock::now() - t0;
    EXPECT_EQ(kxerrno, KXE_TIME_OUT);
    EXPECT_GE(took, milliseconds(1400));
    EXPECT_LT(took, milliseconds(60000));  // a bound on a hang only

    // A negative time-out waits for the datagram, however long it takes:
    // the datagram is sent only once the receive waits for it (or has
    // returned without it).
    struct sockaddr_storage to = loopback4(localPort(chanSock_(server)));
    const pid_t receiver = (pid_t)syscall(SYS_gettid);
    std::atomic<bool> returned{false};
    bool waited = false;
    std::thread late([&] {
        waited = dok::test::waitFor([&] { return returned || dok::test::inSystemCall(receiver, SYS_recvfrom); }) &&
                 !returned;
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sendto(s, "late", 4, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in));
        close(s);
    });
    const int got = chanRcvDgramExt_(server, buf, sizeof buf, &from, -1);
    returned = true;
    late.join();
    EXPECT_EQ(got, 4);
    EXPECT_TRUE(waited) << "the receive returned before the datagram was sent";

    // Nobody listens at a connected peer's port.
    struct sockaddr_storage closed = loopback4(closedPort());
    int c = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    ASSERT_EQ(chanConnectExt_(c, &closed, -1, 0), 0);
    ASSERT_EQ(chanSendDgramExt_(c, "ping", 4, nullptr), 0);
    kxerrno = 0;
    EXPECT_EQ(chanRcvDgramExt_(c, buf, sizeof buf, nullptr, kArrives), -1);
    EXPECT_EQ(kxerrno, KXE_DOK_DOWN);

    int peer = -1;
    int stream = streamPair(&peer);
    kxerrno = 0;
    EXPECT_EQ(chanSendDgramExt_(stream, "x", 1, &to), -1);
    EXPECT_EQ(kxerrno, KXE_INTERNAL);
    kxerrno = 0;
    EXPECT_EQ(chanRcvDgramExt_(stream, buf, sizeof buf, nullptr, 0), -1);
    EXPECT_EQ(kxerrno, KXE_INTERNAL);
    kxerrno = 0;
    EXPECT_EQ(chanSendDgramExt_(server, "x", 1, nullptr), -1) << "no peer to send to";
    EXPECT_EQ(kxerrno, KXE_MSG_FAILED);
}

TEST_F(ChannelTransfer, BlockingReadsWritesAndFlush) {
    int peer = -1;
    int ch = streamPair(&peer);
    EXPECT_EQ(chanWrite_(ch, "hello", 5), 5);
    char buf[16];
    EXPECT_EQ(read(peer, buf, sizeof buf), 5);
    ASSERT_TRUE(sendAll(peer, "world"));
    EXPECT_EQ(chanRead_(ch, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(chanRead_(getChanMaxSize_(), buf, 1), -1);

    // Non-blocking read with a time-out in seconds.
    kxerrno = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(chanReadNonBlock_(ch, buf, 4, 1), -1);
    EXPECT_GE(Clock::now() - t0, milliseconds(900));
    EXPECT_EQ(fcntl(chanSock_(ch), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    ASSERT_TRUE(sendAll(peer, "abcd"));
    EXPECT_EQ(chanReadNonBlock_(ch, buf, 4, 1), 4);

    // Flushing a buffered channel's queue.
    ASSERT_EQ(chanSetMode_(ch, CHAN_MODE_NONBLOCK), 0);
    ASSERT_EQ(chanSetMode_(ch, CHAN_MODE_BLOCK), 0);
    chanBuf* a = bufWith("partsent");
    a->pos = 4;
    chanEnqueue_(ch, a);
    chanEnqueue_(ch, bufWith("12345678"));
    EXPECT_EQ(chanFlush_(ch), 0);
    chanEntry* t = nullptr;
    chanData_(&t);
    EXPECT_EQ(t[ch].sendQueue->forw, t[ch].sendQueue);
    EXPECT_EQ(read(peer, buf, sizeof buf), 12);
    EXPECT_EQ(std::string(buf, 12), "sent12345678");

    // A peer that is gone: the buffer stays queued.
    a = bufWith("lost");
    chanEnqueue_(ch, a);
    shutdown(peer, SHUT_RD);
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(chanFlush_(ch), -1);
    EXPECT_EQ(t[ch].sendQueue->forw, a);
}

// A peer of the remote call: reads what the caller wrote, answers with the
// given bytes and ends its side of the stream.
struct Responder {
    explicit Responder(int fd, std::string answer, size_t expect)
        : thread([this, fd, answer, expect] {
              char buf[4096];
              while (received.size() < expect) {
                  ssize_t n = read(fd, buf, sizeof buf);
                  if (n <= 0)
                      break;
                  received.append(buf, (size_t)n);
              }
              sendAll(fd, answer);
              shutdown(fd, SHUT_WR);
          }) {}
    ~Responder() { thread.join(); }
    std::string received;
    std::thread thread;
};

// A request buffer as callers prepare it: zeroed, with data and len set.
chanBuf requestOf(std::string& bytes) {
    chanBuf b;
    memset(&b, 0, sizeof b);
    b.data = bytes.data();
    b.len = (int)bytes.size();
    return b;
}

TEST_F(ChannelTransfer, RemoteCall) {
    struct Case {
        const char* what;
        std::string reply;
        int rc;
        int kxerr;
        int len;
    } cases[] = {
        {"body", message("the answer"), 0, 0, 10},
        {"empty body", message(""), 0, 0, 0},
        // Replies to the client library are not held to the daemon's cap.
        {"body above the buffered channels' cap", message(std::string(chanMaxRecvBody_ + 1, 'r')), 0, 0,
         (int)chanMaxRecvBody_ + 1},
        {"body beyond 512 MiB", message("", 536870913u), -1, KXE_SERVER_PROTOCOL, -1},
        {"body of exactly 512 MiB, cut short", message("short", 536870912u), -1, KXE_MSG_FAILED, -1},
        {"header cut short", message("").substr(0, 9), -1, KXE_MSG_FAILED, -1},
    };
    for (const Case& c : cases) {
        int peer = -1;
        int ch = streamPair(&peer);
        std::string request = "REQUEST!";
        chanBuf req = requestOf(request);
        chanBuf reply;
        memset(&reply, 0, sizeof reply);
        reply.len = -7;
        NUVHeader hdr;
        int rc;
        {
            Responder r(peer, c.reply, request.size());
            kxerrno = 0;
            rc = chanRpc_(ch, &req, &reply, &hdr, kArrives);
        }
        EXPECT_EQ(rc, c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(reply.len, c.len) << c.what;
            EXPECT_EQ(hdr.length, (uint32_t)c.len);
            EXPECT_EQ(hdr.opCode, 6);
            if (c.len == 0)
                EXPECT_EQ(reply.data, nullptr) << c.what;
            else
                EXPECT_EQ(std::string(reply.data, (size_t)reply.len), c.reply.substr(c.reply.size() - (size_t)c.len))
                    << c.what;
        } else {
            EXPECT_EQ(kxerrno, c.kxerr) << c.what;
            EXPECT_EQ(reply.data, nullptr) << c.what;
        }
        free(reply.data);
        chanClose_(ch);
    }
}

TEST_F(ChannelTransfer, RemoteCallRequestOnlyExtraBufferAndTimeOut) {
    int peer = -1;
    int ch = streamPair(&peer);
    std::string main = "MAIN", more = "extra bytes";
    chanBuf extra = requestOf(more);
    chanBuf req = requestOf(main);
    req.forw = &extra;
    NUVHeader hdr;
    EXPECT_EQ(chanRpc_(ch, &req, nullptr, &hdr, 1000), 0);
    char buf[64];
    ssize_t n = read(peer, buf, sizeof buf);
    ASSERT_EQ(n, (ssize_t)(4 + 4 + more.size()));
    EXPECT_EQ(std::string(buf, 4), "MAIN");
    uint32_t word;
    memcpy(&word, buf + 4, 4);
    EXPECT_EQ(ntohl(word), more.size());
    EXPECT_EQ(std::string(buf + 8, more.size()), more);

    // A request buffer made by the buffer allocator links to itself: no extra.
    chanBuf* own = bufWith("own");
    EXPECT_EQ(chanRpc_(ch, own, nullptr, &hdr, 1000), 0);
    EXPECT_EQ(read(peer, buf, sizeof buf), 3);
    chanFreeBuf_(own);

    chanBuf reply;
    memset(&reply, 0, sizeof reply);
    kxerrno = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(chanRpc_(ch, nullptr, &reply, &hdr, 700), -1);
    EXPECT_EQ(kxerrno, KXE_TIME_OUT);
    EXPECT_GE(Clock::now() - t0, milliseconds(600));

    close(peer);
    open_.pop_back();
    signal(SIGPIPE, SIG_IGN);  // as the daemon has it
    kxerrno = 0;
    EXPECT_EQ(chanRpc_(ch, &req, &reply, &hdr, 1000), -1) << "write to a closed peer";
}

}  // namespace
