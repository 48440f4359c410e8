// The main loop's cost of a datagram from a sender it does not know (a new
// address each time, as a flood of forged senders brings them), beside a
// datagram of a host it knows: the datagram through the UDP queue, the
// sender's name asked (a look-up started off the main loop, or its answer
// kept), and a turn's service of the look-ups that ended. The name service
// answers at once that no address has a name (the fake resolver), so that
// what is measured is the daemon's own work; the look-up threads' time is
// not the main thread's (the CPU column is the main thread's alone). The
// known hosts send from loopback addresses, which no other host can forge;
// another case has 10,000 hosts of other addresses, noted known as the
// configuration step notes a cluster's, each sending from its daemon port
// in turn: the queue's own work for a datagram (the hand-over and the
// take), whose sender's record tells that the sender is known. A case
// queues a known host's datagram behind 1,000 strangers' and times the main
// loop until it reaches it, serving the strangers it takes first as a turn
// would (counter strangers_first). Another takes known hosts' datagrams
// from a socket into the queues as the main loop of a host without the
// listener does (dok::pumpUdpSocket), on an IPv4 socket and on a dual-stack
// one whose IPv4 arrivals are marked (argument 4 or 6): the sends are not
// timed. Two cases time what a refused datagram costs in the tables that
// limit lines and answers: a refusal line's limit for senders in turn,
// fewer than its table holds (1,000) or many more (65,000, each one new
// and the oldest forgotten), and the who-is-the-master limit noting 10,000
// hosts' questions in turn, each host twice a second, its 5 seconds
// passing now and then.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/refusal_log.h"
#include "comm/channel/socket.h"
#include "comm/names/name_service.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/udp_listener.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/wait.h"

namespace {

// Forged senders: 198.19.0.1 on, 65,000 addresses before one comes again.
constexpr uint32_t kForgedFirst = 0xC6130001;
constexpr uint32_t kForgedAddresses = 65000;
constexpr int kStrangersAhead = 1000;
// Known hosts of the cluster: 198.18.0.1 on, on the daemon port.
constexpr uint32_t kHostsFirst = 0xC6120001;
constexpr int kKnownHosts = 10000;
constexpr int kDaemonPort = 7869;
// Datagrams a turn of the main loop serves (msgPerSession's default).
constexpr int kPerTurn = 10;

struct sockaddr_storage ipv4(uint32_t address, int port) {
    struct sockaddr_storage ss = {};
    auto* in = reinterpret_cast<struct sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons((uint16_t)port);
    in->sin_addr.s_addr = htonl(address);
    return ss;
}

// A ping's header as a datagram from the sender, queued as the listener
// queues one.
void queuePing(const struct sockaddr_storage& from) {
    static const unsigned char kPing[16] = {0, 1, 0, 0, 26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    auto* entry = static_cast<udpClientMsg*>(calloc(1, sizeof(udpClientMsg)));
    entry->data = static_cast<char*>(malloc(sizeof kPing));
    memcpy(entry->data, kPing, sizeof kPing);
    entry->size = sizeof kPing;
    entry->address = static_cast<struct sockaddr_storage*>(malloc(sizeof from));
    *entry->address = from;
    udpEnqueueClientMsg(entry);
}

void noServe(char*, int, struct sockaddr_storage*) {}

// The main loop's part of a stranger's datagram: its name asked.
void askName(const struct sockaddr_storage* from) {
    dok::UniqueAddrinfo list;
    benchmark::DoNotOptimize(dok::nameSender(from, &list));
}

// Waits until no look-up of a sender is queued or on a thread: one still
// running calls the resolver, whose answers a new case rebuilds.
void endLookUps() {
    if (!dok::test::waitFor([] { return !dok::senderLookupsInProgress(); })) {
        fprintf(stderr, "a look-up of a sender never ended\n");
        abort();
    }
}

// Each case's start: no look-up of the case before still running, then the
// resolver's answers and the name service, the look-ups and the queues as
// in a new daemon; at its end no look-up left running.
struct Fresh {
    struct LookUpsEnded {
        LookUpsEnded() { endLookUps(); }
    } ended;
    dok::test::ScopedResolver resolver;
    Fresh() {
        dok::ns_resetState();
        dok::resetSenderNames();
        dok::resetUdpListener();
    }
    ~Fresh() {
        endLookUps();
        dok::resetSenderNames();
        dok::resetUdpListener();
    }
};

void BM_UnknownSenderDatagram(benchmark::State& state) {
    Fresh fresh;
    uint32_t i = 0;
    for (auto _ : state) {
        i++;
        queuePing(ipv4(kForgedFirst + i % kForgedAddresses, 1024 + (int)(i % 60000)));
        udpClientMsg* msg = udpDequeueClientMsg();
        askName(msg->address);
        dok::freeUdpClientMsg(msg);
        dok::serveNamedSenders(noServe);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnknownSenderDatagram)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_KnownSenderDatagram(benchmark::State& state) {
    Fresh fresh;
    uint32_t i = 0;
    for (auto _ : state) {
        queuePing(ipv4(0x7f000001 + i++ % 250, 7869));
        udpClientMsg* msg = udpDequeueClientMsg();
        benchmark::DoNotOptimize(msg->size);
        dok::freeUdpClientMsg(msg);
        dok::serveNamedSenders(noServe);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KnownSenderDatagram)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The known hosts of a cluster of 10,000 that are no loopback addresses,
// one datagram each in turn. One entry goes round: the queue's work, not
// the allocations of a datagram received.
void BM_KnownHostDatagram(benchmark::State& state) {
    Fresh fresh;
    dok::test::ScopedHook<uint16_t> port{dok_port, htons(kDaemonPort)};
    dok::test::ScopedHook<int> bound{maxUdpQueueLength, maxUdpQueueLength};
    dok::sizeUdpQueue(kKnownHosts);
    std::vector<struct sockaddr_storage> hosts;
    for (int h = 0; h < kKnownHosts; h++) {
        hosts.push_back(ipv4(kHostsFirst + (uint32_t)h, kDaemonPort));
        dok::noteKnownSender(&hosts.back());
    }
    char ping[16] = {0, 1, 0, 0, 26};
    struct sockaddr_storage from;
    udpClientMsg entry = {};
    entry.data = ping;
    entry.size = sizeof ping;
    entry.address = &from;
    size_t h = 0;
    for (auto _ : state) {
        from = hosts[h];
        h = (h + 1) % hosts.size();
        udpEnqueueClientMsg(&entry);
        const udpClientMsg* msg = udpDequeueClientMsg();
        if (msg != &entry || !msg->fromKnown) {
            state.SkipWithError("a known host's datagram was not queued as one");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KnownHostDatagram)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_KnownSenderBehindStrangers(benchmark::State& state) {
    Fresh fresh;
    const struct sockaddr_storage known = ipv4(0x7f000001, 7869);
    uint32_t i = 0;
    long first = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < kStrangersAhead; k++)
            queuePing(ipv4(kForgedFirst + i++ % kForgedAddresses, 40000));
        queuePing(known);
        state.ResumeTiming();
        for (int taken = 1;; taken++) {
            udpClientMsg* msg = udpDequeueClientMsg();
            if (msg == nullptr) {
                state.SkipWithError("the known host's datagram was lost");
                break;
            }
            const bool found = memcmp(msg->address, &known, sizeof known) == 0;
            if (!found) {
                askName(msg->address);
                first++;
            }
            dok::freeUdpClientMsg(msg);
            if (found)
                break;
            if (taken % kPerTurn == 0)
                dok::serveNamedSenders(noServe);
        }
        state.PauseTiming();
        while (udpClientMsg* msg = udpDequeueClientMsg())
            dok::freeUdpClientMsg(msg);
        state.ResumeTiming();
    }
    state.counters["strangers_first"] = benchmark::Counter((double)first, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_KnownSenderBehindStrangers)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Known hosts' datagrams a round of the receive case sends before the
// main loop takes them.
constexpr int kPumped = 64;

void BM_PumpedDatagrams(benchmark::State& state) {
    Fresh fresh;
    const bool dual = state.range(0) == 6;
    const int fd = socket(dual ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_storage here = {};
    socklen_t len = sizeof here;
    int ok = fd >= 0 && client >= 0;
    if (dual) {
        const int off = 0;
        auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&here);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        ok = ok && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 && dok::markIPv4Arrivals(fd) &&
             bind(fd, reinterpret_cast<struct sockaddr*>(&here), sizeof *in6) == 0;
    } else {
        here = ipv4(0x7f000001, 0);
        ok = ok && bind(fd, reinterpret_cast<struct sockaddr*>(&here), sizeof(struct sockaddr_in)) == 0;
    }
    ok = ok && getsockname(fd, reinterpret_cast<struct sockaddr*>(&here), &len) == 0;
    const int port = ntohs(reinterpret_cast<struct sockaddr_in*>(&here)->sin_port);
    const struct sockaddr_storage to = ipv4(0x7f000001, port);
    static const unsigned char kPing[16] = {0, 1, 0, 0, 26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (!ok)
        state.SkipWithError("no socket to receive on");
    for (auto _ : state) {
        if (!ok)
            break;
        state.PauseTiming();
        for (int k = 0; k < kPumped; k++)
            sendto(client, kPing, sizeof kPing, 0, reinterpret_cast<const struct sockaddr*>(&to),
                   sizeof(struct sockaddr_in));
        state.ResumeTiming();
        for (int taken = 0; taken < kPumped;) {
            const int n = dok::pumpUdpSocket(fd);
            if (n < 0) {
                state.SkipWithError("the receive failed");
                ok = false;
                break;
            }
            taken += n;
        }
        while (udpClientMsg* msg = udpDequeueClientMsg())
            dok::freeUdpClientMsg(msg);
    }
    if (fd >= 0)
        close(fd);
    if (client >= 0)
        close(client);
    state.SetItemsProcessed(state.iterations() * kPumped);
}
BENCHMARK(BM_PumpedDatagrams)->Arg(4)->Arg(6)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A refused datagram's line, or its count, of senders in turn.
void BM_RefusalLine(benchmark::State& state) {
    Fresh fresh;
    dok::resetRefusalLines();
    const uint32_t senders = (uint32_t)state.range(0);
    uint32_t i = 0;
    long lines = 0;
    for (auto _ : state) {
        const struct sockaddr_storage from = ipv4(kForgedFirst + i++ % senders, 40000);
        lines += dok::refusalLogged(from, "unknown host address", "bench");
    }
    dok::resetRefusalLines();
    state.counters["lines"] = benchmark::Counter((double)lines, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefusalLine)->Arg(1000)->Arg(65000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The who-is-the-master limit: 10,000 hosts' addresses in turn, 20,000
// questions a second, in a table of 65,536.
void BM_WhoIsMasterAnswerNoted(benchmark::State& state) {
    std::vector<std::string> hosts;
    for (int h = 0; h < kKnownHosts; h++) {
        const struct sockaddr_storage a = ipv4(kHostsFirst + (uint32_t)h, kDaemonPort);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(&a)->sin_addr, text, sizeof text);
        hosts.emplace_back(text);
    }
    dok::RefusalLog answers(5, 65536);
    long i = 0;
    long answered = 0;
    for (auto _ : state) {
        answered += answers.note(hosts[(size_t)(i % kKnownHosts)], 1000000 + i / 20000) != 0;
        i++;
    }
    state.counters["answered"] = benchmark::Counter((double)answered, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WhoIsMasterAnswerNoted)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
