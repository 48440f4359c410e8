// The daemon's reply path: one header-only reply through dok::sendReply from
// the daemon's UDP socket to a requester on loopback, as to a known host and
// as to a stranger, each within its shares of the send buffer (the socket's
// fill read before the send, and after it for what the send left there).
// Loopback takes the datagram at once, so what is timed is the daemon's
// work and the send itself.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "comm/wire/header.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/reply.h"

namespace {

// The daemon's socket as a channel on a port of the system's choosing, and
// a requester's socket on loopback that never reads: what it cannot hold,
// loopback drops.
struct Sockets {
    int requester = -1;
    struct sockaddr_storage to = {};
    Sockets() {
        chanInit_();
        dokSock = chanServSocketExt_(SOCK_DGRAM, 0, 0, CHAN_OPT_REUSEADDR);
        requester = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto* in = reinterpret_cast<struct sockaddr_in*>(&to);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(struct sockaddr_in);
        if (requester < 0 || bind(requester, reinterpret_cast<struct sockaddr*>(&to), len) != 0 ||
            getsockname(requester, reinterpret_cast<struct sockaddr*>(&to), &len) != 0)
            requester = -1;
    }
    ~Sockets() {
        if (dokSock >= 0)
            chanClose_(dokSock);
        dokSock = -1;
        if (requester >= 0)
            close(requester);
    }
};

void replies(benchmark::State& state, bool stranger) {
    Sockets s;
    if (dokSock < 0 || s.requester < 0) {
        state.SkipWithError("no sockets");
        return;
    }
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_PING;
    char buf[64];
    const int len = dok::encodeReply(buf, (int)sizeof buf, &hdr, DOKE_OK, nullptr, nullptr);
    long failed = 0;
    for (auto _ : state) {
        dok::RepliesToRequester room(&s.to, stranger);
        failed += dok::sendReply(buf, len, &hdr, &s.to, -1) != 0;
    }
    state.counters["failed"] = (double)failed;
}

void BM_ReplyToKnownHost(benchmark::State& state) {
    replies(state, false);
}
BENCHMARK(BM_ReplyToKnownHost);

void BM_ReplyToStranger(benchmark::State& state) {
    replies(state, true);
}
BENCHMARK(BM_ReplyToStranger);

}  // namespace
