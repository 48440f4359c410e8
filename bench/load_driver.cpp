// The load driver: starts dok on the demo configuration (as a one-host
// cluster on an address of the loopback interface, in network and UTS
// namespaces of the driver's own), sends it load updates (request 100,
// load-vector sized) from many source ports at a series of offered rates,
// and reports for each rate the datagrams the daemon served per second, the
// daemon's CPU time per datagram and the datagrams lost (in the kernel's
// socket buffer, or pushed out of the listener's queue); the queue-drop onset
// is the first rate that loses any. It also reports the round trip of a ping
// to the idle daemon, which shows the loop's 20 ms wait.
//
//   dok_load_driver [--seconds S] [--ports P] [--rates R1,R2,...]
//
// With --hosts it runs the N-host mode instead (load_driver_hosts.cpp): one
// master fed by N simulated hosts; with --join the join mode: N simulated
// hosts ask a running master to admit them; with --live the live mode: hosts
// created on the master with "dokadmin livehost"; with --rounds the rounds
// mode: a master most of whose hosts have no machine announces itself to the
// others.
//
// With --pings it sends pings (request 2) instead, from 64 ports of the
// host's address, at each rate for the given time, and reports the pings
// answered and the daemon's CPU time per answered ping: the whole daemon's
// cost of a reply, which a change of the reply path is measured by, old and
// new daemon back to back (DOK_LOAD_DRIVER_DOK=<path> runs that dok rather
// than the build's); it fails when a rate had no ping answered.
//
//   dok_load_driver --pings [--seconds S] [--ports P] [--rates R1,R2,...]
//
// Rate 0 sends as fast as the driver can. The daemon runs at timing level 2,
// whose line per UDP batch counts the datagrams served. Measure a build
// without sanitizers (build-rel). Needs root (or unprivileged user
// namespaces); DOK_LOAD_DRIVER_LOG set prints the daemon's log at the end.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/load_driver.h"
#include "comm/wire/header.h"
#include "comm/wire/load_vector.h"
#include "daemon/load/host_model.h"
#include "tests/support/demo_config.h"
#include "tests/support/netns.h"
#include "tests/support/netns_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kHost[] = "loadhost";
const char kAddr[] = "198.18.0.1";
constexpr int kPort = 36100;

struct Options {
    double seconds = 2.0;
    int ports = 64;
    std::vector<long> rates = {1000, 5000, 10000, 20000, 50000, 100000, 0};
    bool pings = false;
};

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--pings") == 0) {
            o.pings = true;
            o.rates = {2000, 10000};
            break;
        }
    }
    for (int i = 1; i < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--pings") {
            i--;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "usage: %s [--pings] [--seconds S] [--ports P] [--rates R1,R2,...]\n", argv[0]);
            exit(2);
        }
        if (key == "--seconds") {
            o.seconds = atof(argv[i + 1]);
        } else if (key == "--ports") {
            o.ports = std::max(1, atoi(argv[i + 1]));
        } else if (key == "--rates") {
            o.rates.clear();
            std::istringstream in(argv[i + 1]);
            for (std::string r; std::getline(in, r, ',');)
                o.rates.push_back(atol(r.c_str()));
        } else {
            fprintf(stderr, "usage: %s [--pings] [--seconds S] [--ports P] [--rates R1,R2,...]\n", argv[0]);
            exit(2);
        }
    }
    return o;
}

struct sockaddr_in daemonAddress() {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, kAddr, &a.sin_addr);
    return a;
}

// A datagram socket on the host's address, any port.
int boundSocket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kAddr, &a.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        perror("socket");
        exit(1);
    }
    return fd;
}

// A request as the client library frames it: the header, then the body.
std::string encode(int code, int refCode, loadVector* body) {
    std::vector<char> buf(8192);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = (short)code;
    hdr.refCode = (short)refCode;
    bool ok = xdr_encodeMsg_NUV(&xdrs, body, &hdr, body != nullptr ? (xdrproc_t)xdr_loadvector : nullptr, 0, nullptr);
    std::string out(buf.data(), ok ? xdr_getpos(&xdrs) : 0);
    xdr_destroy(&xdrs);
    if (!ok) {
        fprintf(stderr, "cannot encode request %d\n", code);
        exit(1);
    }
    return out;
}

// A load update of host 0 with the eleven built-in indices.
std::string loadUpdate() {
    int status[2] = {0, 0};
    float li[NBUILTINDEX] = {0.1f, 0.2f, 0.3f, 5.0f, 1.0f, 2.0f, 1.0f, 0.0f, 900.0f, 2000.0f, 4000.0f};
    loadVector lv = {};
    lv.status = status;
    lv.seqNo = 1;
    lv.numIndx = NBUILTINDEX;
    lv.li = li;
    return encode(DOK_LOAD_UPD, 1, &lv);
}

// Sends a ping and waits up to ms for its answer; the round trip, or a
// negative duration when none came.
std::chrono::microseconds ping(int fd, int refCode, int ms) {
    std::string request = encode(DOK_PING, refCode, nullptr);
    struct sockaddr_in to = daemonAddress();
    auto start = Clock::now();
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
    auto deadline = start + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return std::chrono::microseconds(-1);
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) != 1)
            continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 8)
            continue;
        uint32_t word;
        memcpy(&word, buf, sizeof word);
        if ((int)(ntohl(word) & 0xffff) == (refCode & 0xffff))
            return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    }
}

}  // namespace

double dok::bench::cpuSeconds(pid_t pid) {
    std::string stat = dok::test::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = atol(field.c_str());
        if (i == 15)
            stime = atol(field.c_str());
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

long dok::bench::rssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

long dok::bench::kernelDrops(pid_t pid) {
    std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/net/snmp" : std::string("/proc/thread-self/net/snmp"));
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Udp:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        for (std::string name, value; n >> name && v >> value;)
            if (name == "RcvbufErrors")
                return atol(value.c_str());
    }
    return 0;
}

double dok::bench::loadAverage() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

long dok::bench::backlogDrops() {
    // One line per processor; the second column, in hex, counts what its
    // input backlog dropped.
    std::ifstream in("/proc/net/softnet_stat");
    long total = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string processed, dropped;
        if (fields >> processed >> dropped)
            total += strtol(dropped.c_str(), nullptr, 16);
    }
    return total;
}

namespace {

using dok::bench::cpuSeconds;
using dok::bench::kernelDrops;

// Datagrams the daemon served so far, from the timing lines of its UDP
// batches ("main:processUdpMsgs:(<n>)msgs", one per batch at timing level 2).
// The log writes a run of equal lines once and then counts the repeats.
long servedSoFar(const dok::test::ProgramRun& daemon) {
    static const char kBatch[] = "main:processUdpMsgs:(";
    static const char kRepeated[] = "Last message repeated ";
    long served = 0;
    long lastBatch = 0;
    std::istringstream in(daemon.err());
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(kBatch);
        if (at != std::string::npos) {
            lastBatch = atol(line.c_str() + at + strlen(kBatch));
            served += lastBatch;
        } else if ((at = line.find(kRepeated)) != std::string::npos) {
            served += lastBatch * atol(line.c_str() + at + strlen(kRepeated));
        } else {
            lastBatch = 0;
        }
    }
    return served;
}

// The count once every batch so far has written its line: two undecodable
// datagrams, each from a port of its own, make the daemon log a line that
// names the port. The first ends its batch; once the second's line is in,
// the first's batch line is too, and so is the count of any run of equal
// lines before it.
long settledServed(const dok::test::ProgramRun& daemon) {
    struct sockaddr_in to = daemonAddress();
    for (int i = 0; i < 2; i++) {
        int fd = boundSocket();
        struct sockaddr_in self = {};
        socklen_t len = sizeof self;
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&self), &len);
        const std::string mark = std::string("from ") + kAddr + ":" + std::to_string(ntohs(self.sin_port)) + ".";
        for (int tries = 0; tries < 30 && daemon.err().find(mark) == std::string::npos; tries++) {
            sendto(fd, "??", 2, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
            for (int w = 0; w < 100 && daemon.err().find(mark) == std::string::npos; w++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        close(fd);
    }
    return servedSoFar(daemon);
}

// Sends the datagram to the daemon from the sockets in turn for the given
// time, rate a second (0: as fast as possible), calling between() after each
// batch; the count sent.
long sendPaced(std::vector<int>& senders, const std::string& bytes, long rate, double seconds,
               const std::function<void()>& between) {
    struct sockaddr_in to = daemonAddress();
    long sent = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    size_t next = 0;
    for (auto now = start; now < end; now = Clock::now()) {
        long due = rate > 0 ? (long)((double)rate * std::chrono::duration<double>(now - start).count()) + 1
                            : sent + 64;
        for (; sent < due; sent++) {
            int fd = senders[next++ % senders.size()];
            if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) < 0 &&
                errno != EAGAIN)
                perror("sendto");
        }
        between();
        if (rate > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return sent;
}

struct StepResult {
    long offered;
    long sent;
    long served;
    long kernelLost;
    double seconds;
    double cpu;
};

// One rate: sends for the given time from the sockets in turn (rate 0: as
// fast as possible), then a marker ping, which the daemon answers once it
// has served everything queued before it. The pings are not counted as
// served load updates.
StepResult runStep(const dok::test::ProgramRun& daemon, std::vector<int>& senders, int markerFd, long rate,
                   double seconds, const std::string& update, int& markerRef) {
    StepResult r = {rate, 0, 0, 0, 0, 0};
    long servedBefore = settledServed(daemon);
    long kernelBefore = kernelDrops();
    double cpuBefore = cpuSeconds(daemon.pid());
    auto start = Clock::now();
    r.sent = sendPaced(senders, update, rate, seconds, [] {});
    int markers = 1;
    while (ping(markerFd, ++markerRef, 1000).count() < 0)
        markers++;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu = cpuSeconds(daemon.pid()) - cpuBefore;
    r.kernelLost = kernelDrops() - kernelBefore;
    r.served = std::max(0L, settledServed(daemon) - servedBefore - markers);
    return r;
}

struct PingResult {
    long sent = 0;
    long answered = 0;
    double seconds = 0;
    double cpu = 0;
};

// Takes the answers waiting on the sockets; their count.
long takeAnswers(const std::vector<int>& senders) {
    long n = 0;
    char buf[512];
    for (int fd : senders)
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 8)
            n++;
    return n;
}

// One rate of pings: sent from the sockets in turn for the given time (rate
// 0: as fast as possible), their answers taken meanwhile and until none has
// come for half a second after the last was sent.
PingResult runPingStep(const dok::test::ProgramRun& daemon, std::vector<int>& senders, long rate, double seconds) {
    PingResult r;
    const std::string request = encode(DOK_PING, 1, nullptr);
    const double cpuBefore = cpuSeconds(daemon.pid());
    auto start = Clock::now();
    r.sent = sendPaced(senders, request, rate, seconds, [&] { r.answered += takeAnswers(senders); });
    for (auto quiet = Clock::now(); Clock::now() - quiet < std::chrono::milliseconds(500);) {
        const long n = takeAnswers(senders);
        r.answered += n;
        if (n > 0)
            quiet = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu = cpuSeconds(daemon.pid()) - cpuBefore;
    return r;
}

// The ping mode's rates; false when one had no ping answered.
bool runPings(const dok::test::ProgramRun& daemon, std::vector<int>& senders, const Options& options) {
    printf("pings from %zu source ports, %.1f s per rate\n", senders.size(), options.seconds);
    printf("%10s %9s %9s %11s %13s\n", "offered/s", "sent", "answered", "answered/s", "cpu us/ping");
    bool ok = true;
    for (long rate : options.rates) {
        const PingResult r = runPingStep(daemon, senders, rate, options.seconds);
        char offered[32];
        snprintf(offered, sizeof offered, rate > 0 ? "%ld" : "max", rate);
        printf("%10s %9ld %9ld %11.0f %13.2f\n", offered, r.sent, r.answered, (double)r.answered / r.seconds,
               r.answered > 0 ? r.cpu * 1e6 / (double)r.answered : 0.0);
        fflush(stdout);
        ok = ok && r.answered > 0;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--hosts") == 0)
            return dok::bench::runHostsMode(argc, argv);
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--join") == 0)
            return dok::bench::runJoinMode(argc, argv);
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--live") == 0)
            return dok::bench::runLiveMode(argc, argv);
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--rounds") == 0)
            return dok::bench::runRoundsMode(argc, argv);
    Options options = parseOptions(argc, argv);
    if (!dok::test::isolateNetwork() || unshare(CLONE_NEWUTS) != 0 || sethostname(kHost, strlen(kHost)) != 0 ||
        !dok::test::addLoopbackAddress(kAddr)) {
        fprintf(stderr, "no namespaces of its own for the driver: %s\n", strerror(errno));
        return 1;
    }
    dok::test::TempDir dir(0755, "dok-load");
    const std::string daemonDir = std::string(DOK_BUILD_DIR) + "/daemon";
    if (!dok::test::writeDemoConfiguration(DOK_SOURCE_DIR, dir.path(), daemonDir,
                                           {kHost, kAddr, kPort, getHostModel()})) {
        fprintf(stderr, "cannot write the demo configuration\n");
        return 1;
    }
    // The timing line of each UDP batch counts the datagrams served.
    std::ofstream(dir / "etc/qal.conf", std::ios::app) << "QAL_TIME_DOK=2\n";
    const char* program = getenv("DOK_LOAD_DRIVER_DOK");
    dok::test::ProgramRun daemon(program != nullptr ? program : daemonDir + "/dok", {"-2", "-d", dir / "etc"},
                                 {dok::test::NetnsCluster::kPath});
    int markerFd = boundSocket();
    int markerRef = 1;
    // The daemon serves once it has taken the master role.
    bool up = false;
    for (int i = 0; i < 120 && !up; i++)
        up = ping(markerFd, ++markerRef, 1000).count() >= 0;
    if (!up) {
        fprintf(stderr, "the daemon does not answer:\n%s\n", daemon.err().c_str());
        return 1;
    }

    if (options.pings) {
        std::vector<int> senders;
        for (int i = 0; i < options.ports; i++)
            senders.push_back(boundSocket());
        const bool ok = runPings(daemon, senders, options);
        kill(daemon.pid(), SIGTERM);
        daemon.waitExit();
        return ok ? 0 : 1;
    }

    std::vector<long> rtts;
    for (int i = 0; i < 200; i++) {
        rtts.push_back(ping(markerFd, ++markerRef, 5000).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    std::sort(rtts.begin(), rtts.end());
    printf("idle ping round trip: median %.2f ms, 90th percentile %.2f ms, max %.2f ms\n", rtts[100] / 1000.0,
           rtts[180] / 1000.0, rtts.back() / 1000.0);

    std::vector<int> senders;
    for (int i = 0; i < options.ports; i++)
        senders.push_back(boundSocket());
    const std::string update = loadUpdate();
    printf("load update: %zu bytes, from %d source ports, %.1f s per rate\n", update.size(), options.ports,
           options.seconds);
    printf("%10s %9s %9s %9s %9s %11s %13s\n", "offered/s", "sent", "served", "kernel", "queue", "served/s",
           "cpu us/dgram");
    long onset = -1;
    for (long rate : options.rates) {
        StepResult r = runStep(daemon, senders, markerFd, rate, options.seconds, update, markerRef);
        long queueLost = std::max(0L, r.sent - r.kernelLost - r.served);
        if (onset < 0 && r.served < r.sent)
            onset = rate;
        char offered[32];
        snprintf(offered, sizeof offered, rate > 0 ? "%ld" : "max", rate);
        printf("%10s %9ld %9ld %9ld %9ld %11.0f %13.2f\n", offered, r.sent, r.served, r.kernelLost, queueLost,
               (double)r.served / r.seconds, r.served > 0 ? r.cpu * 1e6 / (double)r.served : 0.0);
        fflush(stdout);
    }
    if (getenv("DOK_LOAD_DRIVER_LOG") != nullptr)
        fprintf(stderr, "%s", daemon.err().c_str());
    if (onset < 0)
        printf("no datagram lost at any rate tried\n");
    else
        printf("first losses at offered rate: %s\n", onset > 0 ? std::to_string(onset).c_str() : "max");
    kill(daemon.pid(), SIGTERM);
    daemon.waitExit();
    return 0;
}
