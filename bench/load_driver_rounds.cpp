// The load driver's rounds mode: a master of many hosts, most of them with
// no machine (see runRoundsMode below).
//
//   dok_load_driver --rounds N1,N2,... [--no-machine PCT]
//                   [--ask | --ask-at-once] [--late-daemon] [--announce]
//                   [--live-first] [--sndbuf B]
//                   [--exchange E | --exchange default] [--port P]
//
// A master of N hosts of which PCT percent (90 by default) have no machine:
// their addresses lead to a link where no neighbour answers, so that what
// the master sends them holds its send buffer until the neighbour is given
// up, some 3 s (sim_cluster.h routeToNoMachine). The others are simulated
// hosts, listed after them (before them with --live-first), the last one
// (listed last in any case) a host whose daemon starts only once every other
// live host has reported: it hears nothing before. It then asks the master
// over a connection whether the announcement it hears is its own before it
// follows it, as its daemon does; with --late-daemon it is a real dok in a
// namespace of its own (the master's configuration, its communication
// logged). With --announce the master is sent the announce-hosts request
// (58) for it, as an administrator would, once its daemon reads its port.
// The exchange interval is E (3 s by default) with a sample interval of 1 s,
// or with "--exchange default" both the daemon's defaults (15 s for each
// thousand hosts begun, 5 s); --sndbuf sets the master's QAL_DOK_SNDBUF.
//
// For each N: the master's announcement cycle ((hostInactivityLimit - 1) x
// the exchange interval); the live hosts that heard the master's start-up
// announcement; the time until every live host but the late one sent its
// static information; the time from host 0's question who the master is (a
// datagram, once they all have) until an announcement reached it; the time
// from the late host's start until it sent its static information, and,
// for a real dok, until the master listed it available (its load taken; all
// given as more than 600 s when they did not happen within it); and the
// master's log lines about datagrams to hosts it did not send: one a host
// ("Failed to send request") or one a round ("dropped since the last
// round", and the datagrams they count).
//
// With --ask the master's start is a take-over as the hosts' daemons see
// it: a host follows the master only once the master has answered its
// question over a connection (class Questions), asked in its group's turn;
// --ask-at-once asks every question as soon as the announcement is heard.
// Also given: the time from the first announcement a host heard until every
// early live host reported, the questions asked and those not answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_driver.h"
#include "bench/load_driver_modes.h"
#include "comm/client/call_dok.h"
#include "comm/client/comm_init.h"
#include "comm/client/eauth.h"
#include "comm/wire/admin_msg.h"
#include "comm/wire/announce_msg.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "conf/env_file.h"
#include "daemon/master/election.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster_params.h"
#include "tests/support/netns.h"
#include "tests/support/netns_cluster.h"
#include "tests/support/sim_cluster.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using dok::test::NetnsCluster;
using namespace dok::test::sim;
using namespace dok::bench::modes;

enum { kAskNone, kAskInTurn, kAskAtOnce };

// The hosts' questions to a master they do not follow yet, as their daemons
// ask them: a take-over announcement makes a host ask (in its group's turn
// of the configuration fetch, or at once as before), from its own address
// and a privileged port, at the master's TCP port; a question that fails is
// asked again at the next announcement, at most every 5 s; an answer makes
// the host follow the master. Questions are in flight together, each host's
// on a connection of its own, within 5 s each.
class Questions {
public:
    // hostCount: the hosts of the master's cluster (those with no machine
    // among them); cycleMs: its announcement cycle.
    Questions(Hosts& hosts, int mode, int hostCount, int cycleMs)
        : hosts_(hosts), mode_(mode), hostCount_(hostCount), cycleMs_(cycleMs), state_((size_t)hosts.n) {}

    // followsMaster of the hosts (the hosts' thread).
    bool heard(int host, int index) {
        std::lock_guard<std::mutex> lk(mutex_);
        Host& h = state_[(size_t)host];
        if (h.answered)
            return true;
        const auto now = Clock::now();
        if (h.inFlight || h.due)
            return false;
        auto at = now;
        if (index >= 0 && !h.waited) {
            h.waited = true;
            if (mode_ == kAskInTurn)
                h.notBefore = now + std::chrono::milliseconds(dok::takeOverQuestionWait(index, hostCount_, cycleMs_));
        }
        at = std::max(at, h.notBefore);
        if (h.asked > 0)
            at = std::max(at, h.lastAsked + std::chrono::seconds(5));
        h.due = true;
        h.dueAt = at;
        return false;
    }

    // Asks what is due and takes the answers until stopped; in the hosts'
    // namespace.
    void run(const std::atomic<bool>& stop) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        while (!stop) {
            startDue();
            struct epoll_event ev[256];
            const int k = epoll_wait(epoll_, ev, 256, 2);
            for (int e = 0; e < k; e++)
                step((int)ev[e].data.u32);
            expire();
        }
        for (size_t i = 0; i < conns_.size(); i++)
            if (conns_[i].fd >= 0)
                close(conns_[i].fd);
        close(epoll_);
    }

    std::atomic<long> asked{0};
    std::atomic<long> failed{0};

private:
    struct Host {
        bool answered = false, inFlight = false, due = false, waited = false;
        int asked = 0;
        Clock::time_point dueAt, lastAsked, notBefore;
    };
    struct Conn {
        int fd = -1;
        bool sent = false;
        std::string got;
        Clock::time_point by;
    };

    void startDue() {
        std::vector<int> now;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            const auto t = Clock::now();
            for (size_t i = 0; i < state_.size(); i++) {
                Host& h = state_[i];
                if (h.due && h.dueAt <= t) {
                    h.due = false;
                    h.inFlight = true;
                    h.lastAsked = t;
                    h.asked++;
                    now.push_back((int)i);
                }
            }
        }
        for (int i : now)
            start(i);
    }

    void start(int i) {
        asked++;
        if (conns_.size() < state_.size())
            conns_.resize(state_.size());
        Conn& c = conns_[(size_t)i];
        c = Conn();
        c.by = Clock::now() + std::chrono::seconds(5);
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(c.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in me = {};
        me.sin_family = AF_INET;
        me.sin_addr = hostAddr(i);
        me.sin_port = htons((uint16_t)(600 + state_[(size_t)i].asked % 400));
        struct epoll_event ev = {};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u32 = (uint32_t)i;
        if (c.fd < 0 || bind(c.fd, reinterpret_cast<struct sockaddr*>(&me), sizeof me) != 0 ||
            (connect(c.fd, reinterpret_cast<const struct sockaddr*>(&hosts_.master), sizeof hosts_.master) != 0 &&
             errno != EINPROGRESS) ||
            epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0)
            finish(i, false);
    }

    void step(int i) {
        Conn& c = conns_[(size_t)i];
        if (c.fd < 0)
            return;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return finish(i, false);
        if (!c.sent) {
            const std::string q = question(i);
            if (send(c.fd, q.data(), q.size(), MSG_NOSIGNAL) != (ssize_t)q.size())
                return finish(i, false);
            c.sent = true;
            struct epoll_event ev = {};
            ev.events = EPOLLIN;
            ev.data.u32 = (uint32_t)i;
            epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
            return;
        }
        char buf[4096];
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EAGAIN)
            return;  // nothing to read yet
        if (n <= 0)
            return finish(i, false);
        c.got.append(buf, (size_t)n);
        const size_t want = (size_t)getQalHeaderLen();
        if (c.got.size() < want)
            return;
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        XDR xdrs;
        xdrmem_create(&xdrs, c.got.data(), (u_int)c.got.size(), XDR_DECODE);
        const bool ok = xdr_NUVHeader(&xdrs, &hdr);
        xdr_destroy(&xdrs);
        finish(i, ok && hdr.opCode == DOKE_OK);
    }

    void expire() {
        const auto now = Clock::now();
        for (size_t i = 0; i < conns_.size(); i++)
            if (conns_[i].fd >= 0 && now >= conns_[i].by)
                finish((int)i, false);
    }

    // The question of host i: who is the master, in the host's name.
    std::string question(int i) { return whoIsMasterQuestion(hostName(i), i & 0x7fff); }

    void finish(int i, bool answered) {
        Conn& c = conns_[(size_t)i];
        if (c.fd >= 0)
            close(c.fd);
        c.fd = -1;
        if (!answered)
            failed++;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            state_[(size_t)i].inFlight = false;
            state_[(size_t)i].answered = answered;
        }
        if (answered)
            hosts_.answered(i);
    }

    Hosts& hosts_;
    const int mode_;
    const int hostCount_;
    const int cycleMs_;
    std::mutex mutex_;
    std::vector<Host> state_;
    std::vector<Conn> conns_;
    int epoll_ = -1;
};

struct RoundsOptions {
    std::vector<int> sizes = {1000, 10000};
    int noMachinePct = 90;
    int ask = 0;  // kAskNone, kAskInTurn or kAskAtOnce
    bool lateDaemon = false;  // the late host is a real dok
    bool liveFirst = false;   // the early live hosts listed before those with no machine
    bool announce = false;    // the announce-hosts request for the late host at its start
    long sndbuf = 0;          // the master's QAL_DOK_SNDBUF; 0: its default
    HostsOptions hosts;  // the exchange interval and the port
};

RoundsOptions parseRoundsOptions(int argc, char** argv) {
    RoundsOptions o;
    o.hosts.port = 36130;
    for (int i = 1; i < argc; i++) {
        const std::string key = argv[i];
        if (key == "--ask" || key == "--ask-at-once") {
            o.ask = key == "--ask" ? kAskInTurn : kAskAtOnce;
            continue;
        }
        if (key == "--late-daemon" || key == "--live-first" || key == "--announce") {
            (key == "--late-daemon" ? o.lateDaemon : key == "--live-first" ? o.liveFirst : o.announce) = true;
            continue;
        }
        const char* v = i + 1 < argc ? argv[++i] : nullptr;
        if (v != nullptr && key == "--rounds") {
            o.sizes = sizesOf(v);
        } else if (v != nullptr && key == "--exchange" && strcmp(v, "default") == 0) {
            o.hosts.exchange = 0;
        } else if (v != nullptr && key == "--no-machine") {
            o.noMachinePct = std::max(0, std::min(99, atoi(v)));
        } else if (v != nullptr && key == "--sndbuf") {
            o.sndbuf = std::max(0L, atol(v));
        } else if (v == nullptr || !hostsOption(key, v, o.hosts)) {
            fprintf(stderr,
                    "usage: %s --rounds N1,N2,... [--no-machine PCT] [--ask | --ask-at-once] [--late-daemon] "
                    "[--announce] [--live-first] [--sndbuf B] [--exchange E | --exchange default] [--port P]\n",
                    argv[0]);
            exit(2);
        }
    }
    return o;
}

struct RoundsResult {
    int n = 0;
    double afterFirst = 0;  // seconds from the first announcement heard until every early live host reported
    long questions = 0;
    long questionsFailed = 0;
    bool ok = false;
    int live = 0;
    int heardStartUp = 0;  // live hosts (the late one apart) that heard it
    double reported = 0;   // seconds until every early live host reported
    double lateReport = -1;  // -1: not within kRoundsWait
    double lateAvailable = -1;  // a real dok: its start until the master listed it available; -1: not within kRoundsWait
    double answer = -1;      // host 0's question answered after; -1: not within kRoundsWait
    int cycle = 0;           // the announcement cycle, seconds
    long lineAHost = 0;
    long roundLines = 0;
    long roundDropped = 0;
    double load = 0;
};

// The lines of the master's log about datagrams it did not send.
void countDropLines(const std::string& log, RoundsResult* r) {
    const std::string perHost = "Failed to send request";
    const std::string perRound = "datagrams to hosts were dropped since the last round";
    for (size_t at = log.find(perHost); at != std::string::npos; at = log.find(perHost, at + 1))
        r->lineAHost++;
    for (size_t at = log.find(perRound); at != std::string::npos; at = log.find(perRound, at + 1)) {
        r->roundLines++;
        const size_t colon = log.rfind(": ", at);
        if (colon != std::string::npos)
            r->roundDropped += atol(log.c_str() + colon + 2);
    }
}

// The late host as a real dok (--late-daemon): a namespace of its own at
// kLateDaemonAddr on the master's link, the master's configuration with a
// log directory of its own and its communication logged, so that the line
// its sndConfInfo writes tells when it sent its static information, and the
// line of a request it read that it serves its port.
constexpr char kLateDaemonAddr[] = "198.18.0.3";
constexpr char kLateDaemonSent[] = "sndConfInfo: Sending info";
constexpr char kLateDaemonServes[] = "dispatchUdpRequest: Received request <10>";

class LateDaemon {
public:
    LateDaemon(NetnsCluster& cluster, std::string name) : cluster_(cluster), name_(std::move(name)) {}

    // Its namespace and environment file; false with the reason in *why.
    bool prepare(const std::string& masterDir, std::string* why) {
        if (!cluster_.addHost(name_, kLateDaemonAddr)) {
            *why = "the late daemon's namespace could not be made";
            return false;
        }
        std::string env = dok::test::readFile(masterDir + "/etc/qal.conf");
        const std::string logDir = "QAL_LOGDIR=" + masterDir + "/log\n";
        const std::string quiet = "QAL_LOG_MASK=LOG_INFO\nQAL_DEBUG_DOK=LC_PERFM\n";
        const size_t at = env.find(logDir);
        const size_t mask = env.find(quiet);
        if (at == std::string::npos || mask == std::string::npos) {
            *why = "the master's environment file is not the one the driver writes";
            return false;
        }
        env.replace(mask, quiet.size(), "QAL_LOG_MASK=LOG_DEBUG\nQAL_DEBUG_DOK=LC_COMM\n");
        env.replace(env.find(logDir), logDir.size(), "QAL_LOGDIR=" + dir() + "/log\n");
        dok::test::writeFile(dir() + "/etc/qal.conf", env);
        std::filesystem::create_directories(dir() + "/log");
        return true;
    }

    bool start() {
        const std::string dok = std::string(DOK_BUILD_DIR) + "/daemon/dok";
        return cluster_.start(name_, dok, {"-D", "-d", dir() + "/etc"}, {}) != nullptr;
    }

    // Whether it has sent its static information (its log says so).
    bool reported() const { return logText().find(kLateDaemonSent) != std::string::npos; }

    std::string logText() const {
        std::string text;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir() + "/log", ec))
            text += dok::test::readFile(e.path().string());
        return text;
    }

private:
    std::string dir() const { return cluster_.dirOf(name_); }
    NetnsCluster& cluster_;
    std::string name_;
};

// The exchange interval of a master of n hosts besides itself: the one
// given, else the daemon's default, 15 s for each thousand hosts begun.
int masterExchange(const RoundsOptions& o, int n) {
    return o.hosts.exchange > 0 ? o.hosts.exchange : 15 * ((n + 1 + 999) / 1000);
}

// How long the rounds mode waits for what it times once the early hosts
// have reported: host 0's answer and the late host's report.
constexpr auto kRoundsWait = std::chrono::seconds(600);

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Host 0 asks the master who the master is, by datagram as a daemon without
// its configuration does: the seconds until an announcement reached it, -1
// when none did within kRoundsWait.
double timeAnswer(Hosts& hosts, pid_t pid) {
    const int heard = hosts.heardBy[0].load();
    const std::string q = whoIsMasterQuestion(hostName(0), 4343);
    const auto asked = Clock::now();
    if (q.empty() || !hosts.sendFrom(0, q.data(), q.size()) ||
        !dok::test::waitFor([&] { return hosts.heardBy[0].load() > heard || !alive(pid); }, kRoundsWait) ||
        !alive(pid))
        return -1;
    return secondsSince(asked);
}

// The announce-hosts request (58) an administrator sends for one host, as
// "dokadmin announce" encodes it (the driver runs as root): over a
// connection from a privileged port of host 0's address (in the hosts'
// namespace) to the master's port, the host named with a count of 1.
// The reply's code, -1 when none came within 5 s.
int announceHost(const Hosts& hosts, const std::string& name) {
    std::string copy = name;
    char* names[1] = {copy.data()};
    dokHostAnnReq req = {1, names, 1};
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_ANNOUNCE_HOSTS;
    hdr.refCode = 4344;
    std::string buf(4096, '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    const bool encoded = xdr_encodeMsg_NUV(&xdrs, &req, &hdr, (xdrproc_t)xdr_dokHostAnnReq_auth, 0, nullptr);
    buf.resize(encoded ? xdr_getpos(&xdrs) : 0);
    xdr_destroy(&xdrs);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = false;
    for (int port = 1023; fd >= 0 && !bound && port >= 600; port--) {
        struct sockaddr_in me = {};
        me.sin_family = AF_INET;
        me.sin_addr = hostAddr(0);
        me.sin_port = htons((uint16_t)port);
        bound = bind(fd, reinterpret_cast<struct sockaddr*>(&me), sizeof me) == 0;
    }
    struct timeval within = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &within, sizeof within);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &within, sizeof within);
    char reply[256];
    const bool answered =
        encoded && bound &&
        connect(fd, reinterpret_cast<const struct sockaddr*>(&hosts.master), sizeof hosts.master) == 0 &&
        send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) == (ssize_t)buf.size() &&
        recv(fd, reply, sizeof reply, MSG_WAITALL) >= (ssize_t)getQalHeaderLen();
    if (fd >= 0)
        close(fd);
    if (!answered)
        return -1;
    NUVHeader got;
    initNUVHeader_(&got);
    xdrmem_create(&xdrs, reply, (u_int)sizeof reply, XDR_DECODE);
    const bool ok = xdr_NUVHeader(&xdrs, &got);
    xdr_destroy(&xdrs);
    return ok ? got.opCode : -1;
}

// A ping from host 0 to the daemon at the address.
void ping(Hosts& hosts, const char* address) {
    NUVHeader ping;
    initNUVHeader_(&ping);
    ping.opCode = DOK_PING;
    ping.refCode = 4345;
    char buf[256];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    xdr_NUVHeader(&xdrs, &ping);
    const size_t len = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    struct sockaddr_in to = hosts.master;
    inet_pton(AF_INET, address, &to.sin_addr);
    dok::test::sendFromAddress(hosts.fd, to, hostAddr(0), buf, len);
}

// The late host's daemon starts (a real dok, or the simulated host that
// answers from now on) and, with --announce, the master is asked to announce
// itself to it once the daemon serves, as an administrator would: the seconds until it sent its static information into
// *took, -1 when it did not within kRoundsWait. False (said) when the daemon
// would not start or the request was not taken.
bool timeLateHost(const RoundsOptions& o, NetnsCluster& cluster, Hosts& hosts, LateDaemon& daemon, pid_t pid,
                  const MasterLog& log, double* took, double* available) {
    const auto start = Clock::now();
    if (o.lateDaemon && !daemon.start())
        return fail("the late daemon did not start", &log);
    hosts.lateStarted = true;
    if (o.announce) {
        // A daemon that knows no master does not answer a ping, but logs it:
        // then it reads its port.
        if (o.lateDaemon && !dok::test::waitFor(
                                [&] {
                                    ping(hosts, kLateDaemonAddr);
                                    return daemon.logText().find(kLateDaemonServes) != std::string::npos;
                                },
                                kRoundsWait))
            return fail("the late daemon does not read its port", &log);
        int code = -1;
        cluster.inHost(kSimNs, [&] { code = announceHost(hosts, hostName(hosts.lateHost.load())); });
        if (code != DOKE_OK) {
            fprintf(stderr, "load driver: the announce-hosts request was answered %d\n", code);
            return fail("the master did not take the announce-hosts request", &log);
        }
    }
    const bool reported = dok::test::waitFor(
        [&] { return (o.lateDaemon ? daemon.reported() : hosts.lateReportedNs.load() != 0) || !alive(pid); },
        kRoundsWait);
    if (!alive(pid))
        return fail("the master ended", &log);
    if (o.lateDaemon && getenv("DOK_LOAD_DRIVER_LOG") != nullptr)
        fprintf(stderr, "%s", daemon.logText().c_str());
    *took = -1;
    *available = -1;
    if (reported && o.lateDaemon) {
        *took = secondsSince(start);
        // The master lists it available once it has taken its load: asked
        // from the hosts' namespace with the master's configuration.
        bool up = false;
        cluster.inHost(kSimNs, [&] {
            setenv("QAL_ENVDIR", (cluster.dirOf(kMaster) + "/etc").c_str(), 1);
            dok::commInit_();
            if (initenv_(nullptr, nullptr) < 0)
                return;
            const std::string late = hostName(hosts.lateHost.load());
            int listed = 0, count = 0;
            up = dok::test::waitFor(
                [&] {
                    bool lateUp = false;
                    return !alive(pid) ||
                           (loadQuery(hostName(0), &listed, &count, CALL_DOK_TCP, late, &lateUp) >= 0 && lateUp);
                },
                kRoundsWait);
        });
        if (up && alive(pid))
            *available = secondsSince(start);
    }
    else if (reported)
        *took = std::chrono::duration<double>(Clock::time_point(std::chrono::nanoseconds(hosts.lateReportedNs.load())) -
                                              start)
                    .count();
    return true;
}

// The master's configuration and the late daemon's; false (said) when the
// daemon's namespace could not be made.
bool configureRounds(const RoundsOptions& o, int n, int live, NetnsCluster& cluster, LateDaemon& daemon) {
    const std::string dir = cluster.dirOf(kMaster);
    ConfExtras extras;
    extras.absent = (int)((long)n * o.noMachinePct / 100);
    extras.ahead = o.liveFirst ? live - 1 : 0;
    if (o.sndbuf > 0)
        extras.env = "QAL_DOK_SNDBUF=" + std::to_string(o.sndbuf) + "\n";
    if (o.lateDaemon)
        extras.lastAddr = kLateDaemonAddr;
    writeConfiguration(dir, live, o.hosts.port, o.hosts.exchange, extras);
    std::string why;
    return !o.lateDaemon || daemon.prepare(dir, &why) || fail(why.c_str());
}

bool runRoundsSize(int n, const RoundsOptions& o, RoundsResult* r) {
    r->n = n;
    const int live = std::max(2, n - (int)((long)n * o.noMachinePct / 100));
    r->live = live;
    NetnsCluster cluster;
    std::string why;
    if (!makeNamespaces(cluster, live, &why) || !routeToNoMachine(cluster, &why))
        return fail(why.c_str());
    LateDaemon lateDaemon(cluster, hostName(live - 1));
    if (!configureRounds(o, n, live, cluster, lateDaemon))
        return false;
    Hosts hosts;
    // The simulated hosts send their load at least once the master's
    // exchange interval.
    if (!hosts.setUp(live, o.hosts.port, std::min(masterExchange(o, n), 15)))
        return fail("no DOK_CONF_INFO message was built");
    hosts.lateHost = live - 1;
    bool bound = false;
    cluster.inHost(kSimNs, [&] { bound = hosts.bindSocket(); });
    if (!bound)
        return fail("the hosts' socket could not be bound");
    numMasterCandidates = 1;  // the master alone: the hosts' groups count from it
    // The master's cycle: every host announced to within the inactivity
    // limit's exchanges, as its daemon counts them.
    const int cycleMs = (hostInactivityLimit > 1 ? hostInactivityLimit - 1 : 1) * masterExchange(o, n) * 1000;
    r->cycle = cycleMs / 1000;
    // The late host asks the master over a connection before it follows it,
    // as its daemon does; with --ask every host does.
    Questions questions(hosts, o.ask != kAskNone ? o.ask : kAskAtOnce, n + 1, cycleMs);
    hosts.followsMaster = [&](int host, int index) {
        return (o.ask == kAskNone && host != hosts.lateHost.load()) || questions.heard(host, index);
    };
    std::atomic<bool> stopAsking{false};
    std::thread asking([&] { cluster.inHost(kSimNs, [&] { questions.run(stopAsking); }); });
    struct Joined {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Joined() {
            stop = true;
            t.join();
        }
    } joined{stopAsking, asking};
    HostsLife life(hosts);
    r->load = dok::bench::loadAverage();
    MasterLog log;
    dok::test::ProgramRun* master = startMaster(cluster, cluster.dirOf(kMaster), &log, &why);
    if (master == nullptr)
        return fail(why.c_str());
    const pid_t pid = daemonPid(cluster, *master);
    const auto start = Clock::now();
    if (!dok::test::waitFor([&] { return hosts.announcements.load() > 0 || !alive(pid); },
                            std::chrono::seconds(600)) ||
        !alive(pid))
        return fail("no announcement was heard", &log);
    const auto firstHeard = Clock::now();
    if (!dok::test::waitFor([&] { return hosts.numConfigured.load() >= live - 1 || !alive(pid); },
                            std::chrono::seconds(600)) ||
        !alive(pid)) {
        fprintf(stderr, "%d of %d live hosts reported\n", hosts.numConfigured.load(), live - 1);
        return fail("not every live host reported", &log);
    }
    r->reported = secondsSince(start);
    r->afterFirst = secondsSince(firstHeard);
    r->questions = questions.asked.load();
    r->questionsFailed = questions.failed.load();
    for (int i = 0; i < live - 1; i++)
        r->heardStartUp += hosts.takeOvers[(size_t)i].load() > 0;
    r->answer = timeAnswer(hosts, pid);
    if (!timeLateHost(o, cluster, hosts, lateDaemon, pid, log, &r->lateReport, &r->lateAvailable))
        return false;
    countDropLines(log.from(0), r);
    r->ok = true;
    return masterSurvived(pid, log) && stopMaster(*master, pid, log);
}

}  // namespace

int dok::bench::runRoundsMode(int argc, char** argv) {
    RoundsOptions o = parseRoundsOptions(argc, argv);
    std::vector<RoundsResult> results =
        eachSize<RoundsResult>(o.sizes, [&](int n, RoundsResult* r) { return runRoundsSize(n, o, r); });
    if (results.empty())
        return 1;
    const std::string exchange = o.hosts.exchange > 0 ? std::to_string(o.hosts.exchange) + " s, sample interval 1 s"
                                                      : "and sample interval the daemon's defaults";
    printf("rounds: %d%% of the hosts with no machine, listed %s the live ones; exchange interval %s; send buffer %s; "
           "the late host %s%s\n",
           o.noMachinePct, o.liveFirst ? "after" : "before", exchange.c_str(),
           o.sndbuf > 0 ? ("QAL_DOK_SNDBUF=" + std::to_string(o.sndbuf)).c_str() : "the default",
           o.lateDaemon ? "a real dok" : "simulated", o.announce ? ", announced to at its start (request 58)" : "");
    if (o.ask != kAskNone)
        printf("the hosts ask the master over a connection before they follow it, %s\n",
               o.ask == kAskInTurn ? "in their group's turn" : "at once");
    printf("%7s %5s %6s %6s %12s %10s %10s %10s %10s %10s %12s %12s %12s %9s %9s\n", "hosts", "load", "cycle", "live",
           "heard start", "reported", "after 1st", "answer", "late host", "late avail", "lines/host", "round lines",
           "dropped", "asked", "failed");
    const auto timed = [](double s) {
        char text[32];
        if (s < 0)
            snprintf(text, sizeof text, ">%llds", (long long)kRoundsWait.count());
        else
            snprintf(text, sizeof text, "%.1fs", s);
        return std::string(text);
    };
    bool allOk = true;
    for (const RoundsResult& r : results) {
        if (!r.ok) {
            printf("%7d failed\n", r.n);
            allOk = false;
            continue;
        }
        printf("%7d %5.1f %5ds %6d %6d of %-3d %9.1fs %9.1fs %10s %10s %10s %12ld %12ld %12ld %9ld %9ld\n", r.n,
               r.load, r.cycle, r.live, r.heardStartUp, r.live - 1, r.reported, r.afterFirst, timed(r.answer).c_str(),
               timed(r.lateReport).c_str(), o.lateDaemon ? timed(r.lateAvailable).c_str() : "-", r.lineAHost,
               r.roundLines, r.roundDropped, r.questions, r.questionsFailed);
    }
    printf("(cycle: the master's announcement cycle; heard start: live hosts that heard the start-up announcement, "
           "the late one apart; reported: the "
           "master's start until each of them sent its static information, after 1st: the same from the first "
           "announcement a host heard; answer: host 0's question who the master is (a datagram) until an "
           "announcement reached it; late host: its start until it sent its static information, having asked the "
           "master over a connection as its daemon does; late avail: a real dok's start until the master listed it "
           "available; asked, failed: questions over a connection and those not "
           "answered)\n");
    return allOk ? 0 : 1;
}
