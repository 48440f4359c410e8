// The load driver's N-host mode: one master dok on a generated cluster of N
// hosts plus itself, each host simulated by the driver in one namespace of
// its own (N addresses on one interface, one UDP socket on the daemon port
// that picks the source address of each datagram). Each simulated host
// answers the master's SEND_CONF announcement with its DOK_CONF_INFO, built
// by the daemon's own sndConfInfo, then sends load vectors (the packed code,
// a rising sequence number per host) once an exchange interval, or in the
// measured stretch as fast as the master takes them (or at a given rate).
//
//   dok_load_driver --hosts N1,N2,... [--seconds S] [--rate R] [--queries Q]
//                   [--exchange E] [--port P]
//
// For each N it reports: load updates accepted per master CPU-second (the
// master's utime + stime over the stretch; accepted updates are those the
// master stored for a host after checking its sender, counted by the
// master's own traffic counters and dumped to its log under the debug class
// LC_PERFM ("#Load updates stored: <n>"), in a stretch that starts once every
// host is available, so that none is refused for missing static
// information), the drops apart (receive-buffer errors of the master's
// namespace, listener-queue drops), the master's RSS with every host
// available, and a full-cluster load query over TCP from a client in the
// simulated hosts' namespace (median and p99 of Q). With two or more sizes
// it also reports the RSS per host between the smallest and the largest.
// Each size runs in a child process of its own (the client library keeps
// process-wide state). The master runs as in production: in the foreground
// (-D) but without debug logging, into its log file. Needs root; measure a
// build without sanitizers.
//
// The peer figures of the README's table (a cluster manager's controller with
// 10,000 simulated nodes, its node listing timed from a client) are taken by
// hand; the commands are in the README's "Performance" section.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <memory>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/params.h"
#include "base/seams.h"
#include "bench/load_driver.h"
#include "comm/client/call_dok.h"
#include "comm/client/comm_init.h"
#include "comm/wire/announce_msg.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/wire/load_vector.h"
#include "comm/wire/query_msg.h"
#include "conf/env_file.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/load/host_model.h"
#include "daemon/master/announce.h"
#include "daemon/load/static_info.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_table.h"
#include "tests/support/netns_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using dok::test::NetnsCluster;

const char kMaster[] = "dokmaster";
const char kMasterAddr[] = "198.18.0.1";
const char kSimNs[] = "simhosts";
const char kClusterName[] = "loadc";

struct HostsOptions {
    std::vector<int> sizes = {1000, 10000};
    double seconds = 5.0;
    long rate = 0;  // 0: as fast as the master takes them
    int queries = 100;
    int exchange = 3;
    int port = 36120;
};

HostsOptions parseHostsOptions(int argc, char** argv) {
    HostsOptions o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        const char* v = argv[i + 1];
        if (key == "--hosts") {
            o.sizes.clear();
            std::istringstream in(v);
            for (std::string n; std::getline(in, n, ',');)
                o.sizes.push_back(std::max(1, atoi(n.c_str())));
        } else if (key == "--seconds") {
            o.seconds = atof(v);
        } else if (key == "--rate") {
            o.rate = atol(v);
        } else if (key == "--queries") {
            o.queries = std::max(1, atoi(v));
        } else if (key == "--exchange") {
            o.exchange = std::max(1, atoi(v));
        } else if (key == "--port") {
            o.port = atoi(v);
        } else {
            fprintf(stderr,
                    "usage: %s --hosts N1,N2,... [--seconds S] [--rate R] [--queries Q] [--exchange E] [--port P]\n",
                    argv[0]);
            exit(2);
        }
    }
    return o;
}

std::string hostName(int i) {
    char name[16];
    snprintf(name, sizeof name, "h%05d", i);
    return name;
}

// Host i's address: host 0 on the interface of the hosts' namespace, the
// others beside it (254 to a /24, no .0, no .255) in 198.19.0.0/16, which the
// master reaches through host 0's address: the neighbour tables, shared by
// every namespace of the machine, then hold one entry for all the hosts.
const char kHostsGateway[] = "198.18.0.2";
struct in_addr hostAddr(int i) {
    struct in_addr in;
    if (i == 0) {
        inet_pton(AF_INET, kHostsGateway, &in);
        return in;
    }
    uint32_t a = (198u << 24) | (19u << 16) | (uint32_t)(i / 254) << 8 | (uint32_t)(1 + i % 254);
    in.s_addr = htonl(a);
    return in;
}

std::string addrText(struct in_addr a) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The generated configuration of the master: environment file, shared
// file, cluster file of the master and the n hosts, hosts file.
void writeConfiguration(const std::string& dir, int n, const HostsOptions& o) {
    const struct passwd* me = getpwuid(getuid());
    const char* model = getHostModel();
    const std::string arch = model != nullptr ? model : "";
    dok::test::writeFile(dir + "/etc/qal.conf",
                         "QAL_ENABLE_NUV=n\nQAL_CONFDIR=" + dir + "/conf\nQAL_SERVERDIR=" + DOK_BUILD_DIR +
                             "/daemon\nQAL_LOGDIR=" + dir + "/log\nQAL_MASTER_LIST=" + kMaster +
                             "\nQAL_DOK_PORT=" + std::to_string(o.port) +
                             "\nQAL_LOG_MASK=LOG_INFO\nQAL_DEBUG_DOK=LC_PERFM\n");
    dok::test::writeFile(dir + "/conf/qal.shared",
                         std::string("Begin Cluster\nCLUSTERNAME\n") + kClusterName +
                             "\nEnd Cluster\n\nBegin HostType\nTYPENAME\nX86_64\nEnd HostType\n\n"
                             "Begin HostModel\nMODELNAME  CPUFACTOR  ARCHITECTURE\nm1  10.0  (" +
                             (arch.empty() ? std::string("unknown") : arch) + ")\nEnd HostModel\n\n"
                               "Begin Resource\nRESOURCENAME  TYPE  INTERVAL  INCREASING  DESCRIPTION\n"
                               "loadres  Boolean  ()  ()  (a resource no host has)\nEnd Resource\n");
    std::string cluster = std::string("Begin ClusterAdmins\nADMINISTRATORS = ") + (me != nullptr ? me->pw_name : "root") +
                          "\nEnd ClusterAdmins\n\nBegin Parameters\nEXINTERVAL = " + std::to_string(o.exchange) +
                          "\nEDOK_POLL_INTERVAL = 1\nEnd Parameters\n\n"
                          "Begin Host\nHOSTNAME  MODEL  TYPE  SERVER  RESOURCES\n" +
                          kMaster + "  !  !  1  ()\n";
    std::string hosts = std::string(kMasterAddr) + " " + kMaster + "\n";
    for (int i = 0; i < n; i++) {
        cluster += hostName(i) + "  !  !  1  ()\n";
        hosts += addrText(hostAddr(i)) + " " + hostName(i) + "\n";
    }
    cluster += "End Host\n";
    dok::test::writeFile(dir + "/conf/qal.cluster." + kClusterName, cluster);
    dok::test::writeFile(dir + "/conf/hosts", hosts);
    std::filesystem::create_directories(dir + "/log");
}

// ---- The DOK_CONF_INFO of a simulated host, as the daemon builds it ----------

std::string captured;
int capture(const char* buf, int len, struct sockaddr_storage*) {
    captured.assign(buf, (size_t)len);
    return 0;
}

// The message sndConfInfo sends for a host of this machine's figures: its
// type, this machine's architecture and processors, memory from sysconf, the
// daemon's port; no static resource values and no tree.
std::string confInfoMessage(int port) {
    hostNode self;
    memset(&self, 0, sizeof self);
    statInfo& info = self.statInfo;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    info.maxCpus = cpus > 0 ? (int)cpus : 1;
    info.maxMem = (int)(sysconf(_SC_PHYS_PAGES) / 1024 * sysconf(_SC_PAGESIZE) / 1024);
    info.maxSwap = 1024;
    info.maxTmp = 1000;
    info.nDisks = 1;
    info.factor = 10.0f;
    snprintf(info.hostType, sizeof info.hostType, "X86_64");
    const char* arch = getHostModel();
    snprintf(info.hostArch, sizeof info.hostArch, "%s", arch != nullptr ? arch : "unknown");
    info.pct0 = info.pct1 = info.maxCpus;
    info.pct2 = info.pct3 = 1;
    info.portno = htons((uint16_t)port);
    char name[] = "template";
    self.name = name;
    hostNode* saved = myHostPtr;
    auto savedHook = dokDgramSendHook;
    myHostPtr = &self;
    dokDgramSendHook = capture;
    struct sockaddr_storage to = {};
    to.ss_family = AF_INET;
    sndConfInfo(&to, 0);
    dokDgramSendHook = savedHook;
    myHostPtr = saved;
    return captured;
}

// ---- The simulated hosts ---------------------------------------------------

enum Mode { kKeepAlive = 0, kBurst = 1, kPause = 2 };

struct Hosts {
    int fd = -1;
    int n = 0;
    int port = 0;
    int exchange = 2;
    std::unordered_map<uint32_t, int> byAddr;  // address (network order) to host
    std::vector<unsigned> seqNo;
    std::vector<char> configured;
    std::vector<int> configuredList;
    std::string confInfo;
    int numIndx = NBUILTINDEX;
    std::atomic<int> checkSum{0};
    std::atomic<int> mode{kKeepAlive};
    std::atomic<long> rate{0};
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};          // load updates sent
    std::atomic<long> confSent{0};      // DOK_CONF_INFO sent
    std::atomic<long> announcements{0};
    std::atomic<int> numConfigured{0};
    std::atomic<long> pingAnswers{0};
    std::atomic<int> pingRef{0};
    struct sockaddr_in master = {};

    // One datagram from host i's address to the master.
    bool sendFrom(int i, const char* data, size_t len) {
        struct iovec iov = {const_cast<char*>(data), len};
        char control[CMSG_SPACE(sizeof(struct in_pktinfo))] = {};
        struct msghdr m = {};
        m.msg_name = &master;
        m.msg_namelen = sizeof master;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        struct cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
        struct in_pktinfo pi = {};
        pi.ipi_spec_dst = hostAddr(i);
        memcpy(CMSG_DATA(c), &pi, sizeof pi);
        for (;;) {
            if (sendmsg(fd, &m, 0) >= 0)
                return true;
            if (errno != EAGAIN && errno != ENOBUFS)
                return false;
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }

    // Host i's load vector with its next sequence number.
    void sendLoad(int i) {
        int status[4] = {0, 0, 0, 0};
        float li[64] = {0.1f, 0.2f, 0.3f, 5.0f, 1.0f, 2.0f, 1.0f, 0.0f, 900.0f, 2000.0f, 4000.0f};
        loadVector v = {};
        v.hostNo = i + 1;
        v.status = status;
        v.seqNo = ++seqNo[(size_t)i];
        v.checkSum = checkSum.load();
        v.numIndx = std::min(numIndx, 64);
        v.li = li;
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        hdr.opCode = DOK_LOAD_UPD;
        enum_t type = 0;
        char buf[1024];
        XDR xdrs;
        xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
        bool ok = xdr_NUVHeader(&xdrs, &hdr) && xdr_enum(&xdrs, &type) && xdr_loadvector(&xdrs, &v, &hdr);
        size_t len = ok ? xdr_getpos(&xdrs) : 0;
        xdr_destroy(&xdrs);
        if (ok && sendFrom(i, buf, len))
            sent++;
    }

    // Reads what waits on the socket: announcements (SEND_CONF answered with
    // the host's static information) and ping answers.
    void receive() {
        for (int k = 0; k < 256; k++) {
            char buf[65536];
            char control[256];
            struct sockaddr_in from;
            struct iovec iov = {buf, sizeof buf};
            struct msghdr m = {};
            m.msg_name = &from;
            m.msg_namelen = sizeof from;
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            ssize_t len = recvmsg(fd, &m, MSG_DONTWAIT);
            if (len <= 0)
                return;
            int host = -1;
            for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    struct in_pktinfo pi;
                    memcpy(&pi, CMSG_DATA(c), sizeof pi);
                    auto it = byAddr.find(pi.ipi_addr.s_addr);
                    host = it != byAddr.end() ? it->second : -1;
                }
            }
            XDR xdrs;
            xdrmem_create(&xdrs, buf, (u_int)len, XDR_DECODE);
            NUVHeader hdr;
            initNUVHeader_(&hdr);
            if (!xdr_NUVHeader(&xdrs, &hdr)) {
                xdr_destroy(&xdrs);
                continue;
            }
            if (hdr.opCode == DOK_MASTER_ANN && host >= 0) {
                masterReg reg;
                memset(&reg, 0, sizeof reg);
                if (xdr_masterReg(&xdrs, &reg, &hdr)) {
                    announcements++;
                    checkSum = reg.checkSum;
                    if (reg.flags & SEND_CONF) {
                        if (sendFrom(host, confInfo.data(), confInfo.size()))
                            confSent++;
                        if (!configured[(size_t)host]) {
                            configured[(size_t)host] = 1;
                            configuredList.push_back(host);
                            numConfigured++;
                        }
                    }
                    xdr_qalfree((xdrproc_t)xdr_masterReg, &reg, &hdr);
                }
            } else if (hdr.refCode == pingRef.load()) {
                pingAnswers++;
            }
            xdr_destroy(&xdrs);
        }
    }

    // The hosts' life until stopped: in keep-alive mode each configured host
    // sends once an exchange interval, in burst mode the configured hosts
    // send in turn as fast as possible or at the rate, paused nothing.
    void run() {
        size_t next = 0;
        double tokens = 0;
        auto last = Clock::now();
        while (!stop) {
            receive();
            const int m = mode.load();
            const size_t count = configuredList.size();
            auto now = Clock::now();
            const double dt = std::chrono::duration<double>(now - last).count();
            last = now;
            if (m == kPause || count == 0) {
                tokens = 0;
                struct pollfd p = {fd, POLLIN, 0};
                poll(&p, 1, 5);
                continue;
            }
            const long r = m == kBurst ? rate.load() : (long)std::ceil((double)count / exchange);
            if (r > 0)
                tokens = std::min(tokens + dt * (double)r, (double)r * 0.05 + 64);
            else
                tokens = 64;
            for (; tokens >= 1; tokens--)
                sendLoad(configuredList[next++ % count]);
            if (r > 0) {
                struct pollfd p = {fd, POLLIN, 0};
                poll(&p, 1, 1);
            }
        }
    }
};

// ---- The load query -------------------------------------------------------

// One full-cluster load query over TCP to the master, decoded; its time in
// milliseconds and the hosts it listed (available ones in *available), or a
// negative time when it failed.
double loadQuery(const std::string& asker, int* hosts, int* available) {
    char name[KX_HOSTNAMELEN + 1];
    snprintf(name, sizeof name, "%s", asker.c_str());
    char* names[1] = {name};
    decisionReq req = {};
    snprintf(req.reqName, sizeof req.reqName, " ");
    req.numHosts = 99999;
    snprintf(req.resReq, sizeof req.resReq, " ");
    req.numNames = 1;
    req.hostNames = names;
    loadReply reply = {};
    auto start = Clock::now();
    int rc = callDok_(DOK_LOAD_REQ, &req, (xdrproc_t)xdr_decisionReq, &reply, (xdrproc_t)xdr_loadReply, kMaster,
                      CALL_DOK_TCP, nullptr);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (rc < 0)
        return -1;
    *hosts = reply.nHost;
    *available = 0;
    for (int i = 0; i < reply.nHost; i++)
        if (!(reply.loadEntries[i].status[0] & 0x10000))
            (*available)++;
    xdr_qalfree((xdrproc_t)xdr_loadReply, &reply, nullptr);
    return ms;
}

// The sum of the load updates stored in the master's traffic-counter dumps
// ("#Load updates stored: <n>") in the log text.
long dumpedStored(const std::string& log) {
    static const std::string kHeading = "#Load updates stored: ";
    long total = 0;
    for (size_t p = log.find(kHeading); p != std::string::npos; p = log.find(kHeading, p + 1))
        total += atol(log.c_str() + p + kHeading.size());
    return total;
}

// The figures of one size.
struct SizeResult {
    int n = 0;
    bool ok = false;
    long rss = 0;
    long sent = 0;
    long accepted = 0;
    long kernelLost = 0;
    long queueLost = 0;
    double cpu = 0;
    double seconds = 0;
    double median = 0;
    double p99 = 0;
    int queried = 0;
};

// Whether the process runs (a zombie does not).
bool alive(pid_t pid) {
    std::string stat = dok::test::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The master's log file, read from an offset on, since it grows by a line per
// host and announcement call.
struct MasterLog {
    std::string path;
    size_t size() const {
        std::error_code ec;
        auto n = std::filesystem::file_size(path, ec);
        return ec ? 0 : (size_t)n;
    }
    std::string from(size_t offset) const {
        std::ifstream in(path, std::ios::binary);
        in.seekg((std::streamoff)offset);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

bool fail(const char* what, const MasterLog* master = nullptr) {
    fprintf(stderr, "load driver: %s\n", what);
    if (master != nullptr) {
        size_t size = master->size();
        std::string log = master->from(size > 4000 ? size - 4000 : 0);
        fprintf(stderr, "%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    }
    return false;
}

// One size, in this process: the namespaces, the master, the hosts, the
// figures.
bool runSize(int n, const HostsOptions& o, SizeResult* r) {
    r->n = n;
    NetnsCluster cluster;
    if (!cluster.ok() || !cluster.addHost(kMaster, kMasterAddr) || !cluster.addHost(kSimNs, kHostsGateway))
        return fail("the namespaces could not be made", nullptr);
    std::vector<std::string> extra;
    for (int i = 1; i < n; i++)
        extra.push_back(addrText(hostAddr(i)));
    if (!cluster.addAddresses(kSimNs, extra))
        return fail("the hosts' addresses could not be added", nullptr);
    auto route = cluster.runOn(kMaster, NetnsCluster::kIp, {"route", "add", "198.19.0.0/16", "via", kHostsGateway}, {});
    if (route->waitExit() != 0)
        return fail(("no route to the hosts: " + route->err()).c_str(), nullptr);
    const std::string dir = cluster.dirOf(kMaster);
    writeConfiguration(dir, n, o);

    Hosts hosts;
    hosts.n = n;
    hosts.port = o.port;
    hosts.exchange = o.exchange;
    hosts.seqNo.assign((size_t)n, 0);
    hosts.configured.assign((size_t)n, 0);
    for (int i = 0; i < n; i++)
        hosts.byAddr[hostAddr(i).s_addr] = i;
    hosts.numIndx = allInfo.numIndx > 0 ? allInfo.numIndx : NBUILTINDEX;
    hosts.confInfo = confInfoMessage(o.port);
    if (hosts.confInfo.empty())
        return fail("no DOK_CONF_INFO message was built", nullptr);
    hosts.master.sin_family = AF_INET;
    hosts.master.sin_port = htons((uint16_t)o.port);
    inet_pton(AF_INET, kMasterAddr, &hosts.master.sin_addr);
    cluster.inHost(kSimNs, [&] {
        hosts.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        int size = 64 << 20;
        setsockopt(hosts.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        setsockopt(hosts.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        struct sockaddr_in any = {};
        any.sin_family = AF_INET;
        any.sin_port = htons((uint16_t)o.port);
        if (bind(hosts.fd, reinterpret_cast<struct sockaddr*>(&any), sizeof any) != 0) {
            close(hosts.fd);
            hosts.fd = -1;
        }
    });
    if (hosts.fd < 0)
        return fail("the hosts' socket could not be bound", nullptr);
    std::thread life([&] { hosts.run(); });
    struct Join {
        Hosts& h;
        std::thread& t;
        ~Join() {
            h.stop = true;
            t.join();
            close(h.fd);
        }
    } join{hosts, life};

    dok::test::ProgramRun* master =
        cluster.start(kMaster, std::string(DOK_BUILD_DIR) + "/daemon/dok", {"-D", "-d", dir + "/etc"}, {});
    const pid_t pid = master->pid();
    MasterLog log;
    {
        // The daemon names its log file after the log directory and itself.
        dok::test::waitFor([&] {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(dir + "/log", ec))
                if (e.path().filename().string().rfind("dok.log", 0) == 0)
                    log.path = e.path().string();
            return !log.path.empty() || !alive(pid);
        });
        if (log.path.empty())
            return fail(("the master's log file cannot be found; its standard error: " + master->err()).c_str());
    }

    // The client in the hosts' namespace, with the master's configuration.
    bool ok = true;
    cluster.inHost(kSimNs, [&] {
        setenv("QAL_ENVDIR", (dir + "/etc").c_str(), 1);
        dok::commInit_();
        if (initenv_(nullptr, nullptr) < 0) {
            ok = fail("the client cannot read the configuration", &log);
            return;
        }
        // Every host available: static information held and load received.
        const auto warmStart = Clock::now();
        int listed = 0, available = 0;
        bool all = dok::test::waitFor(
            [&] {
                if (!alive(pid))
                    return true;
                return loadQuery(hostName(0), &listed, &available) >= 0 && available == n + 1;
            },
            std::chrono::seconds(600));
        if (!all || !alive(pid)) {
            fprintf(stderr, "listed %d, available %d of %d; %ld announcements, %ld DOK_CONF_INFO, %ld updates\n",
                    listed, available, n + 1, hosts.announcements.load(), hosts.confSent.load(), hosts.sent.load());
            ok = fail("not every host became available", &log);
            return;
        }
        fprintf(stderr, "%d hosts available after %.1f s\n", n,
                std::chrono::duration<double>(Clock::now() - warmStart).count());
        r->rss = dok::bench::rssKb(pid);

        // The load query, under the hosts' regular exchange.
        std::vector<double> times;
        fprintf(stderr, "master RSS %ld KB; %d load queries\n", r->rss, o.queries);
        // DOK_LOAD_DRIVER_PERF=<file>: the queries are profiled (the master,
        // the children it answers them in, and this client) into the file.
        std::unique_ptr<dok::test::ProgramRun> perf;
        if (const char* out = getenv("DOK_LOAD_DRIVER_PERF")) {
            perf = std::make_unique<dok::test::ProgramRun>(
                "/usr/bin/perf",
                std::vector<std::string>{"record", "-F", "2999", "-o", std::string(out) + "." + std::to_string(n), "-p",
                                         std::to_string(pid) + "," + std::to_string(getpid())},
                std::vector<std::string>{NetnsCluster::kPath});
            perf->waitForErr("");
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        for (int q = 0; q < o.queries; q++) {
            double ms = loadQuery(hostName(0), &listed, &available);
            if (ms < 0 || listed != n + 1) {
                ok = fail("a load query failed", &log);
                return;
            }
            times.push_back(ms);
        }
        if (perf != nullptr) {
            ::kill(perf->pid(), SIGINT);
            perf->waitExit();
            perf.reset();
        }
        std::sort(times.begin(), times.end());
        r->queried = (int)times.size();
        r->median = times[times.size() / 2];
        r->p99 = times[std::min(times.size() - 1, (size_t)std::ceil(0.99 * (double)times.size()) - 1)];

        // The measured stretch: the counters emptied of the exchange before
        // it (a dump after the pause), the burst, then a marker ping answered
        // after every update before it, and the dump that follows it.
        hosts.mode = kPause;
        const size_t pausedAt = log.size();
        const auto bound = std::chrono::seconds(20);
        if (!dok::test::waitFor(
                [&] { return log.from(pausedAt).find("End dumping i/o counters") != std::string::npos; },
                bound)) {
            ok = fail("the master dumps no traffic counters", &log);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const size_t startAt = log.size();
        const long sentBefore = hosts.sent.load();
        const long kernelBefore = dok::bench::kernelDrops(pid);
        const double cpuBefore = dok::bench::cpuSeconds(pid);
        const auto start = Clock::now();
        hosts.rate = o.rate;
        hosts.mode = kBurst;
        // DOK_LOAD_DRIVER_PERF=<file>: the master is also profiled over the
        // measured stretch, into <file>.updates.<n>.
        if (const char* out = getenv("DOK_LOAD_DRIVER_PERF"))
            perf = std::make_unique<dok::test::ProgramRun>(
                "/usr/bin/perf",
                std::vector<std::string>{"record", "-g", "-F", "1999", "-o",
                                         std::string(out) + ".updates." + std::to_string(n), "-p",
                                         std::to_string(pid)},
                std::vector<std::string>{NetnsCluster::kPath});
        std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
        if (perf != nullptr) {
            ::kill(perf->pid(), SIGINT);
            perf->waitExit();
            perf.reset();
        }
        hosts.mode = kPause;
        const long sentInStretch = hosts.sent.load() - sentBefore;
        // The marker: a ping from host 0, served after every update queued
        // before it.
        NUVHeader ping;
        initNUVHeader_(&ping);
        ping.opCode = DOK_PING;
        ping.refCode = 4242;
        hosts.pingRef = 4242;
        char buf[256];
        XDR xdrs;
        xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
        xdr_NUVHeader(&xdrs, &ping);
        size_t len = xdr_getpos(&xdrs);
        xdr_destroy(&xdrs);
        const long answersBefore = hosts.pingAnswers.load();
        if (!dok::test::waitFor(
                [&] {
                    hosts.sendFrom(0, buf, len);
                    return dok::test::waitFor([&] { return hosts.pingAnswers.load() > answersBefore; },
                                              std::chrono::milliseconds(500));
                },
                bound)) {
            ok = fail("the master does not answer the marker ping", &log);
            return;
        }
        r->seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r->cpu = dok::bench::cpuSeconds(pid) - cpuBefore;
        r->kernelLost = dok::bench::kernelDrops(pid) - kernelBefore;
        const size_t markedAt = log.size();
        if (!dok::test::waitFor(
                [&] { return log.from(markedAt).find("End dumping i/o counters") != std::string::npos; },
                bound)) {
            ok = fail("the master dumps no traffic counters after the stretch", &log);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        r->accepted = dumpedStored(log.from(startAt));
        r->sent = sentInStretch;
        r->queueLost = std::max(0L, sentInStretch - r->kernelLost - r->accepted);
        hosts.mode = kKeepAlive;
        r->ok = true;
    });
    if (getenv("DOK_LOAD_DRIVER_LOG") != nullptr)
        fprintf(stderr, "%s", log.from(0).c_str());
    if (!alive(pid))
        return fail("the master ended", &log);
    return ok;
}

}  // namespace

int dok::bench::runHostsMode(int argc, char** argv) {
    HostsOptions o = parseHostsOptions(argc, argv);
    std::string why = NetnsCluster::unavailable();
    if (!why.empty()) {
        fprintf(stderr, "load driver: %s\n", why.c_str());
        return 1;
    }
    initLiStruct();
    std::vector<SizeResult> results;
    for (int n : o.sizes) {
        // A child per size: the client library and the namespaces are the
        // child's own.
        int fds[2];
        if (pipe(fds) != 0)
            return 1;
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            SizeResult r;
            bool ok = runSize(n, o, &r);
            r.ok = ok && r.ok;
            ssize_t w = write(fds[1], &r, sizeof r);
            _exit(w == (ssize_t)sizeof r && r.ok ? 0 : 1);
        }
        close(fds[1]);
        SizeResult r;
        ssize_t got = read(fds[0], &r, sizeof r);
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (got != (ssize_t)sizeof r)
            r = SizeResult{n};
        results.push_back(r);
    }

    printf("load updates %s, %.1f s measured stretch, exchange interval %d s, %d load queries\n",
           o.rate > 0 ? ("at " + std::to_string(o.rate) + "/s").c_str() : "as fast as the master takes them", o.seconds,
           o.exchange, o.queries);
    printf("%7s %9s %9s %9s %9s %8s %12s %10s %10s %10s\n", "hosts", "sent", "accepted", "kernel", "queue", "cpu s",
           "accepted/cpu", "rss KB", "query med", "query p99");
    for (const SizeResult& r : results) {
        if (!r.ok) {
            printf("%7d failed\n", r.n);
            continue;
        }
        printf("%7d %9ld %9ld %9ld %9ld %8.2f %12.0f %10ld %8.2fms %8.2fms\n", r.n, r.sent, r.accepted, r.kernelLost,
               r.queueLost, r.cpu, r.cpu > 0 ? (double)r.accepted / r.cpu : 0.0, r.rss, r.median, r.p99);
    }
    const SizeResult* small = nullptr;
    const SizeResult* large = nullptr;
    for (const SizeResult& r : results) {
        if (!r.ok)
            continue;
        if (small == nullptr || r.n < small->n)
            small = &r;
        if (large == nullptr || r.n > large->n)
            large = &r;
    }
    if (small != nullptr && large != nullptr && large->n > small->n)
        printf("master memory per host: %.2f KB ((RSS at %d - RSS at %d) / %d)\n",
               (double)(large->rss - small->rss) / (double)(large->n - small->n), large->n, small->n,
               large->n - small->n);
    for (const SizeResult& r : results)
        if (!r.ok)
            return 1;
    return 0;
}
