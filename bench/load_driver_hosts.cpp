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
//                   [--exchange E] [--port P] [--senders T]
//
// In the measured stretch T threads send (one at the master's own pace, four
// at a set rate), each from a socket of its own on the daemon port, in
// sendmmsg batches paced by batch: one thread sending a datagram a call
// could not offer 50,000 a second on a loaded machine, as its sending call
// also carries the datagram through the virtual link to the master's socket.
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
// Packets the machine's input backlogs dropped (every namespace's) are
// counted apart from the master's receive-buffer errors. At the end of each
// size the master is stopped with SIGTERM and waited for, so that a heap
// profiler it runs under (DOK_LOAD_DRIVER_WRAP="valgrind --tool=massif
// --massif-out-file=/tmp/massif.%p") writes its report.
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
#include <linux/filter.h>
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
#include <functional>
#include <mutex>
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
#include "comm/wire/admin_msg.h"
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
    int senders = 0;  // 0: one at the master's own pace, four at a set rate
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
        } else if (key == "--senders") {
            o.senders = std::max(1, std::min(16, atoi(v)));
        } else {
            fprintf(stderr,
                    "usage: %s --hosts N1,N2,... [--seconds S] [--rate R] [--queries Q] [--exchange E] [--port P] "
                    "[--senders T]\n",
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

// What a mode adds to the generated configuration: the hosts the cluster file
// lists (the first ones; -1: all), lines of the environment file and of the
// cluster file's Parameters section.
struct ConfExtras {
    int listed = -1;
    std::string env;
    std::string parameters;
};

// The generated configuration of the master: environment file, shared
// file, cluster file of the master and the n hosts, hosts file.
void writeConfiguration(const std::string& dir, int n, const HostsOptions& o, const ConfExtras& extras = {}) {
    const struct passwd* me = getpwuid(getuid());
    const char* model = getHostModel();
    const std::string arch = model != nullptr ? model : "";
    dok::test::writeFile(dir + "/etc/qal.conf",
                         "QAL_ENABLE_NUV=n\nQAL_CONFDIR=" + dir + "/conf\nQAL_SERVERDIR=" + DOK_BUILD_DIR +
                             "/daemon\nQAL_LOGDIR=" + dir + "/log\nQAL_MASTER_LIST=" + kMaster +
                             "\nQAL_DOK_PORT=" + std::to_string(o.port) +
                             "\nQAL_LOG_MASK=LOG_INFO\nQAL_DEBUG_DOK=LC_PERFM\n" + extras.env);
    dok::test::writeFile(dir + "/conf/qal.shared",
                         std::string("Begin Cluster\nCLUSTERNAME\n") + kClusterName +
                             "\nEnd Cluster\n\nBegin HostType\nTYPENAME\nX86_64\nEnd HostType\n\n"
                             "Begin HostModel\nMODELNAME  CPUFACTOR  ARCHITECTURE\nm1  10.0  (" +
                             (arch.empty() ? std::string("unknown") : arch) + ")\nEnd HostModel\n\n"
                               "Begin Resource\nRESOURCENAME  TYPE  INTERVAL  INCREASING  DESCRIPTION\n"
                               "loadres  Boolean  ()  ()  (a resource no host has)\nEnd Resource\n");
    std::string cluster = std::string("Begin ClusterAdmins\nADMINISTRATORS = ") + (me != nullptr ? me->pw_name : "root") +
                          "\nEnd ClusterAdmins\n\nBegin Parameters\nEXINTERVAL = " + std::to_string(o.exchange) +
                          "\nEDOK_POLL_INTERVAL = 1\n" + extras.parameters + "End Parameters\n\n"
                          "Begin Host\nHOSTNAME  MODEL  TYPE  SERVER  RESOURCES\n" +
                          kMaster + "  !  !  1  ()\n";
    std::string hosts = std::string(kMasterAddr) + " " + kMaster + "\n";
    for (int i = 0; i < n; i++) {
        if (extras.listed < 0 || i < extras.listed)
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

// Datagrams one sendmmsg call sends at most in the burst.
constexpr int kSendBatch = 64;

struct Hosts {
    int fd = -1;
    int n = 0;
    int port = 0;
    int exchange = 2;
    std::unordered_map<uint32_t, int> byAddr;  // address (network order) to host
    // Each host's last sequence number; the burst's senders and the
    // keep-alive may meet at a switch of mode.
    std::unique_ptr<std::atomic<unsigned>[]> seqNo;
    std::vector<char> configured;
    std::mutex listMutex;  // configuredList grows while the senders copy it
    std::vector<int> configuredList;
    // The burst's senders: a thread and a socket each, on the daemon port
    // beside fd (a port group whose every arriving datagram goes to fd), each
    // sending its share of the hosts and of the rate in sendmmsg batches.
    int senders = 0;
    std::vector<int> senderFds;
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
    // The join mode's answers to DOK_ADD_HOST (by reference code), with the
    // host they came to and the reply code.
    int joinRef = -1;
    std::function<void(int, int)> onJoinAnswer;
    struct sockaddr_in master = {};

    // Ready to simulate hosts 0..count-1 for the master at the port; false
    // when their static information could not be built.
    bool setUp(int count, int daemonPort, int interval) {
        n = count;
        port = daemonPort;
        exchange = interval;
        seqNo = std::make_unique<std::atomic<unsigned>[]>((size_t)n);
        configured.assign((size_t)n, 0);
        for (int i = 0; i < n; i++)
            byAddr[hostAddr(i).s_addr] = i;
        numIndx = allInfo.numIndx > 0 ? allInfo.numIndx : NBUILTINDEX;
        confInfo = confInfoMessage(port);
        master.sin_family = AF_INET;
        master.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, kMasterAddr, &master.sin_addr);
        return !confInfo.empty();
    }

    // The socket on the daemon port of every address, in the calling
    // thread's namespace, and the senders' beside it; false when they cannot
    // be bound.
    bool bindSocket() {
        fd = portSocket(true);
        if (fd < 0)
            return false;
        // Every datagram for the port goes to the group's first socket, fd,
        // so that the senders' sockets never take an announcement or a ping's
        // answer.
        struct sock_filter first[] = {{BPF_RET | BPF_K, 0, 0, 0}};
        struct sock_fprog prog = {1, first};
        if (senders > 0 && setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0) {
            perror("load driver: SO_ATTACH_REUSEPORT_CBPF");
            return false;
        }
        for (int k = 0; k < senders; k++) {
            const int s = portSocket(false);
            if (s < 0)
                return false;
            senderFds.push_back(s);
        }
        return true;
    }

    // A socket on the daemon port of every address, in the port group: the
    // receiving one with a large buffer and the destination of each arrival,
    // a sender's with room to send. -1 when it cannot be bound.
    int portSocket(bool receiving) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        int size = receiving ? 64 << 20 : 4 << 20;
        setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        if (receiving)
            setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        setsockopt(s, SOL_SOCKET, receiving ? SO_RCVBUFFORCE : SO_SNDBUFFORCE, &size, sizeof size);
        struct sockaddr_in any = {};
        any.sin_family = AF_INET;
        any.sin_port = htons((uint16_t)port);
        if (s >= 0 && bind(s, reinterpret_cast<struct sockaddr*>(&any), sizeof any) == 0)
            return s;
        if (s >= 0)
            close(s);
        return -1;
    }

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

    // Host i's load vector with its next sequence number, encoded into buf
    // (room for 1,024 bytes); its length, 0 when it cannot be encoded.
    size_t encodeLoad(int i, char* buf) {
        int status[4] = {0, 0, 0, 0};
        float li[64] = {0.1f, 0.2f, 0.3f, 5.0f, 1.0f, 2.0f, 1.0f, 0.0f, 900.0f, 2000.0f, 4000.0f};
        loadVector v = {};
        v.hostNo = i + 1;
        v.status = status;
        v.seqNo = seqNo[(size_t)i].fetch_add(1, std::memory_order_relaxed) + 1;
        v.checkSum = checkSum.load();
        v.numIndx = std::min(numIndx, 64);
        v.li = li;
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        hdr.opCode = DOK_LOAD_UPD;
        enum_t type = 0;
        XDR xdrs;
        xdrmem_create(&xdrs, buf, 1024, XDR_ENCODE);
        bool ok = xdr_NUVHeader(&xdrs, &hdr) && xdr_enum(&xdrs, &type) && xdr_loadvector(&xdrs, &v, &hdr);
        size_t len = ok ? xdr_getpos(&xdrs) : 0;
        xdr_destroy(&xdrs);
        return len;
    }

    // Host i's load vector with its next sequence number.
    void sendLoad(int i) {
        char buf[1024];
        const size_t len = encodeLoad(i, buf);
        if (len > 0 && sendFrom(i, buf, len))
            sent++;
    }

    // One batch of load vectors from the hosts given, on socket s, in one
    // sendmmsg call (again for what it left, after waiting for room); false
    // when the socket fails.
    bool sendBatch(int s, const int* hostsOf, int count) {
        struct Slot {
            char data[1024];
            char control[CMSG_SPACE(sizeof(struct in_pktinfo))];
            struct iovec iov;
        };
        static thread_local Slot slots[kSendBatch];
        struct mmsghdr msgs[kSendBatch] = {};
        int ready = 0;
        for (int k = 0; k < count && k < kSendBatch; k++) {
            Slot& slot = slots[ready];
            const size_t len = encodeLoad(hostsOf[k], slot.data);
            if (len == 0)
                continue;
            slot.iov = {slot.data, len};
            struct msghdr& m = msgs[ready].msg_hdr;
            m.msg_name = &master;
            m.msg_namelen = sizeof master;
            m.msg_iov = &slot.iov;
            m.msg_iovlen = 1;
            m.msg_control = slot.control;
            m.msg_controllen = sizeof slot.control;
            struct cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
            struct in_pktinfo pi = {};
            pi.ipi_spec_dst = hostAddr(hostsOf[k]);
            memcpy(CMSG_DATA(c), &pi, sizeof pi);
            ready++;
        }
        for (int done = 0; done < ready;) {
            const int r = sendmmsg(s, msgs + done, (unsigned)(ready - done), 0);
            if (r > 0) {
                done += r;
                sent += r;
                continue;
            }
            if (errno != EAGAIN && errno != ENOBUFS && errno != EINTR)
                return false;
            struct pollfd p = {s, POLLOUT, 0};
            poll(&p, 1, 10);
        }
        return true;
    }

    // Sender k's part of the burst until stopped: while in burst mode, every
    // senders-th configured host from the k-th, in turn, in batches, at its
    // share of the rate (paced by batch) or as fast as the socket takes them.
    void sendBursts(int k) {
        const int s = senderFds[(size_t)k];
        std::vector<int> mine;
        size_t next = 0;
        double tokens = 0;
        auto last = Clock::now();
        while (!stop) {
            if (mode.load() != kBurst) {
                mine.clear();
                tokens = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (mine.empty()) {
                std::lock_guard<std::mutex> lk(listMutex);
                for (size_t j = (size_t)k; j < configuredList.size(); j += (size_t)senders)
                    mine.push_back(configuredList[j]);
                last = Clock::now();
                if (mine.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
            }
            const double r = (double)rate.load() / senders;
            int batch = kSendBatch;
            if (r > 0) {
                const auto now = Clock::now();
                tokens = std::min(tokens + std::chrono::duration<double>(now - last).count() * r, r * 0.05 + kSendBatch);
                last = now;
                if (tokens < 1) {
                    // Until a batch's worth has come due, at most 5 ms.
                    const double wait = std::min(0.005, (std::min((double)kSendBatch, r * 0.001) - tokens) / r);
                    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(wait, 50e-6)));
                    continue;
                }
                batch = (int)std::min(tokens, (double)kSendBatch);
                tokens -= batch;
            }
            int hostsOf[kSendBatch];
            for (int j = 0; j < batch; j++)
                hostsOf[j] = mine[next++ % mine.size()];
            if (!sendBatch(s, hostsOf, batch))
                return;
        }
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
                            std::lock_guard<std::mutex> lk(listMutex);
                            configuredList.push_back(host);
                            numConfigured++;
                        }
                    }
                    xdr_qalfree((xdrproc_t)xdr_masterReg, &reg, &hdr);
                }
            } else if (hdr.refCode == joinRef && host >= 0 && onJoinAnswer) {
                onJoinAnswer(host, hdr.opCode);
            } else if (hdr.refCode == pingRef.load()) {
                pingAnswers++;
            }
            xdr_destroy(&xdrs);
        }
    }

    // The hosts' life until stopped: in keep-alive mode each configured host
    // sends once an exchange interval; in burst mode the senders send
    // (sendBursts) and this thread only receives; paused, nothing is sent.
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
            if (m != kKeepAlive || count == 0) {
                tokens = 0;
                struct pollfd p = {fd, POLLIN, 0};
                poll(&p, 1, 5);
                continue;
            }
            const long r = (long)std::ceil((double)count / exchange);
            tokens = std::min(tokens + dt * (double)r, (double)r * 0.05 + 64);
            for (; tokens >= 1; tokens--)
                sendLoad(configuredList[next++ % count]);
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 1);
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
    long backlogLost = 0;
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

// The namespaces of a run: the master's and the simulated hosts' (host 0's
// address and those of hosts 1..count-1 beside it), and the master's route
// to the hosts.
bool makeNamespaces(NetnsCluster& cluster, int count) {
    if (!cluster.ok() || !cluster.addHost(kMaster, kMasterAddr) || !cluster.addHost(kSimNs, kHostsGateway))
        return fail("the namespaces could not be made", nullptr);
    std::vector<std::string> extra;
    for (int i = 1; i < count; i++)
        extra.push_back(addrText(hostAddr(i)));
    if (!cluster.addAddresses(kSimNs, extra))
        return fail("the hosts' addresses could not be added", nullptr);
    auto route = cluster.runOn(kMaster, NetnsCluster::kIp, {"route", "add", "198.19.0.0/16", "via", kHostsGateway}, {});
    if (route->waitExit() != 0)
        return fail(("no route to the hosts: " + route->err()).c_str(), nullptr);
    return true;
}

// The hosts' thread for the scope's life; at its end stopped, and the
// hosts' socket closed.
class HostsLife {
public:
    explicit HostsLife(Hosts& hosts) : hosts_(hosts), thread_([&hosts] { hosts.run(); }) {
        for (int k = 0; k < (int)hosts.senderFds.size(); k++)
            senders_.emplace_back([&hosts, k] { hosts.sendBursts(k); });
    }
    ~HostsLife() {
        hosts_.stop = true;
        thread_.join();
        for (std::thread& t : senders_)
            t.join();
        close(hosts_.fd);
        for (int s : hosts_.senderFds)
            close(s);
    }
    HostsLife(const HostsLife&) = delete;
    HostsLife& operator=(const HostsLife&) = delete;

private:
    Hosts& hosts_;
    std::thread thread_;
    std::vector<std::thread> senders_;
};

// Starts the master in its namespace on the configuration in dir and finds
// its log file, which the daemon names after the log directory and itself.
// A wrapper (a program and its first arguments, blank-separated) runs the
// master, a heap profiler say, which writes its report once the master has
// ended (stopMaster). Null (said) when the log file does not appear.
dok::test::ProgramRun* startMaster(NetnsCluster& cluster, const std::string& dir, MasterLog* log,
                                   const std::string& wrapper = "") {
    const std::string dok = std::string(DOK_BUILD_DIR) + "/daemon/dok";
    std::vector<std::string> words;
    std::istringstream in(wrapper);
    for (std::string w; in >> w;)
        words.push_back(w);
    words.insert(words.end(), {dok, "-D", "-d", dir + "/etc"});
    dok::test::ProgramRun* master =
        cluster.start(kMaster, words.front(), std::vector<std::string>(words.begin() + 1, words.end()), {});
    const pid_t pid = master->pid();
    dok::test::waitFor([&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir + "/log", ec))
            if (e.path().filename().string().rfind("dok.log", 0) == 0)
                log->path = e.path().string();
        return !log->path.empty() || !alive(pid);
    });
    if (log->path.empty()) {
        fail(("the master's log file cannot be found; its standard error: " + master->err()).c_str());
        return nullptr;
    }
    return master;
}

// The pid of the master's daemon once it writes its log: a process named
// dok in the master's namespace (a wrapper may have started it as its
// child), else the run's own (a wrapper that runs it in its own process).
pid_t daemonPid(const NetnsCluster& cluster, const dok::test::ProgramRun& run) {
    for (const auto& [pid, host] : cluster.processesInside())
        if (host == kMaster && dok::test::readFile("/proc/" + std::to_string(pid) + "/comm") == "dok\n")
            return pid;
    return run.pid();
}

// Stops the master as a service manager does (SIGTERM) and waits until its
// run has ended, a heap trace written; false (said) when it does not end.
bool stopMaster(dok::test::ProgramRun& run, pid_t pid, const MasterLog& log) {
    kill(pid, SIGTERM);
    return run.waitExit(std::chrono::minutes(10)) == 0 || fail("the master did not end cleanly on SIGTERM", &log);
}

// One size run in a child process of its own (the client library keeps
// process-wide state, the namespaces are the child's), its result passed
// back as bytes; a result that is not ok when the child gave none.
template <class Result>
Result inChild(int n, const std::function<bool(Result*)>& run) {
    int fds[2];
    if (pipe(fds) != 0)
        return Result{n};
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        Result r;
        bool ok = run(&r);
        r.ok = ok && r.ok;
        ssize_t w = write(fds[1], &r, sizeof r);
        _exit(w == (ssize_t)sizeof r && r.ok ? 0 : 1);
    }
    close(fds[1]);
    Result r;
    ssize_t got = read(fds[0], &r, sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != (ssize_t)sizeof r)
        r = Result{n};
    return r;
}

// Each size in turn, each in a child of its own; nothing (said) when the
// driver cannot have namespaces.
template <class Result>
std::vector<Result> eachSize(const std::vector<int>& sizes, const std::function<bool(int, Result*)>& run) {
    std::vector<Result> results;
    std::string why = NetnsCluster::unavailable();
    if (!why.empty()) {
        fprintf(stderr, "load driver: %s\n", why.c_str());
        return results;
    }
    initLiStruct();
    for (int n : sizes)
        results.push_back(inChild<Result>(n, [&](Result* r) { return run(n, r); }));
    return results;
}

// The end of a size's run: the master's log printed on request
// (DOK_LOAD_DRIVER_LOG); false (said) when the master has ended.
bool masterSurvived(pid_t pid, const MasterLog& log) {
    if (getenv("DOK_LOAD_DRIVER_LOG") != nullptr)
        fprintf(stderr, "%s", log.from(0).c_str());
    return alive(pid) || fail("the master ended", &log);
}

// One size, in this process: the namespaces, the master, the hosts, the
// figures.
bool runSize(int n, const HostsOptions& o, SizeResult* r) {
    r->n = n;
    NetnsCluster cluster;
    if (!makeNamespaces(cluster, n))
        return false;
    const std::string dir = cluster.dirOf(kMaster);
    writeConfiguration(dir, n, o);

    Hosts hosts;
    if (!hosts.setUp(n, o.port, o.exchange))
        return fail("no DOK_CONF_INFO message was built", nullptr);
    hosts.senders = o.senders > 0 ? o.senders : o.rate > 0 ? 4 : 1;
    bool bound = false;
    cluster.inHost(kSimNs, [&] { bound = hosts.bindSocket(); });
    if (!bound)
        return fail("the hosts' sockets could not be bound", nullptr);
    HostsLife life(hosts);

    MasterLog log;
    // DOK_LOAD_DRIVER_WRAP="<program> <arguments>": the master runs under
    // the program (valgrind --tool=massif, say), which reports when the
    // master ends.
    const char* wrap = getenv("DOK_LOAD_DRIVER_WRAP");
    dok::test::ProgramRun* master = startMaster(cluster, dir, &log, wrap != nullptr ? wrap : "");
    if (master == nullptr)
        return false;
    const pid_t pid = daemonPid(cluster, *master);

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
        const long backlogBefore = dok::bench::backlogDrops();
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
        r->backlogLost = dok::bench::backlogDrops() - backlogBefore;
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
        r->queueLost = std::max(0L, sentInStretch - r->kernelLost - r->backlogLost - r->accepted);
        hosts.mode = kKeepAlive;
        r->ok = true;
    });
    return masterSurvived(pid, log) && stopMaster(*master, pid, log) && ok;
}

}  // namespace

int dok::bench::runHostsMode(int argc, char** argv) {
    HostsOptions o = parseHostsOptions(argc, argv);
    std::vector<SizeResult> results =
        eachSize<SizeResult>(o.sizes, [&](int n, SizeResult* r) { return runSize(n, o, r); });
    if (results.empty())
        return 1;

    printf("load updates %s, %.1f s measured stretch, exchange interval %d s, %d load queries\n",
           o.rate > 0 ? ("at " + std::to_string(o.rate) + "/s").c_str() : "as fast as the master takes them", o.seconds,
           o.exchange, o.queries);
    printf("%7s %9s %9s %9s %9s %9s %9s %8s %12s %10s %10s %10s\n", "hosts", "sent", "sent/s", "accepted", "kernel",
           "backlog", "queue", "cpu s", "accepted/cpu", "rss KB", "query med", "query p99");
    for (const SizeResult& r : results) {
        if (!r.ok) {
            printf("%7d failed\n", r.n);
            continue;
        }
        printf("%7d %9ld %9.0f %9ld %9ld %9ld %9ld %8.2f %12.0f %10ld %8.2fms %8.2fms\n", r.n, r.sent,
               (double)r.sent / o.seconds, r.accepted,
               r.kernelLost, r.backlogLost, r.queueLost, r.cpu, r.cpu > 0 ? (double)r.accepted / r.cpu : 0.0, r.rss, r.median, r.p99);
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

// ---- The join mode ---------------------------------------------------------
//
//   dok_load_driver --join N1,N2,... [--cluster-file] [--join-rate R]
//                   [--retry MS] [--exchange E] [--port P]
//
// The master's cluster file lists itself and host 0 only; hosts 1..N lie in
// its address range (QAL_HOST_ADDR_RANGE 198.19.*), and the hosts file names
// them all. Once the master serves, each of the N sends DOK_ADD_HOST from its
// own address with the pairs a joining daemon sends (HOSTNAME, server 1): all
// at once, or R per second; again after MS milliseconds (default 5000; a
// joining daemon waits 20 s for its answer) without an answer. An admitted
// host answers the master's announcement with its static information, then
// sends load.
// With --cluster-file the master keeps the joined hosts in its cluster file
// (QAL_DYNAMIC_HOST_UPDATE_CLUSTER_FILE=y) instead of its host cache.
//
// For each N: the time from the first request until every host is admitted
// (an OK answer) and until every host has sent its static information; the
// join rate over the first and the last tenth of the admissions; the requests
// sent and the master's kernel drops; the round trip of a ping from host 0
// every 10 ms through the storm (median, p99, max; one unanswered within 2 s
// counts as 2 s); and per join the bytes the master wrote to files (its write
// calls, /proc/<pid>/io wchar, less its log's growth), what reached the
// storage layer (write_bytes), its fsync and fdatasync calls (counted by
// perf on the master's syscall tracepoints; "-" without perf) and, with
// --cluster-file, the whole-file
// rewrites per join (bytes per join over the file's mean size during the
// storm, which grows by a line a join). A load query at the end checks that
// the master lists itself, host 0 and the N.
namespace {

const short kJoinRef = 7800;

// The host counts of a comma-separated list, each kept to 1..60,000.
std::vector<int> sizesOf(const char* list) {
    std::vector<int> sizes;
    std::istringstream in(list);
    for (std::string n; std::getline(in, n, ',');)
        sizes.push_back(std::max(1, std::min(60000, atoi(n.c_str()))));
    return sizes;
}

// Takes the options every mode shares (the exchange interval and the port);
// false for another key.
bool hostsOption(const std::string& key, const char* v, HostsOptions& hosts) {
    if (key == "--exchange")
        hosts.exchange = std::max(1, atoi(v));
    else if (key == "--port")
        hosts.port = atoi(v);
    else
        return false;
    return true;
}

struct JoinOptions {
    std::vector<int> sizes = {1000, 10000};
    bool clusterFile = false;
    long rate = 0;
    int retryMs = 5000;
    HostsOptions hosts;  // the exchange interval and the port
};

JoinOptions parseJoinOptions(int argc, char** argv) {
    JoinOptions o;
    for (int i = 1; i < argc; i++) {
        const std::string key = argv[i];
        if (key == "--cluster-file") {
            o.clusterFile = true;
            continue;
        }
        const char* v = i + 1 < argc ? argv[++i] : nullptr;
        if (v != nullptr && key == "--join") {
            o.sizes = sizesOf(v);
        } else if (v != nullptr && key == "--join-rate") {
            o.rate = atol(v);
        } else if (v != nullptr && key == "--retry") {
            o.retryMs = std::max(10, atoi(v));
        } else if (v == nullptr || !hostsOption(key, v, o.hosts)) {
            fprintf(stderr,
                    "usage: %s --join N1,N2,... [--cluster-file] [--join-rate R] [--retry MS] [--exchange E] "
                    "[--port P]\n",
                    argv[0]);
            exit(2);
        }
    }
    return o;
}

// The figures of one size, passed from its child as bytes.
struct JoinResult {
    int n = 0;
    bool ok = false;
    long requests = 0;
    long kernelLost = 0;
    long refused = 0;
    double admitted = 0;
    double configured = 0;
    double firstTenthRate = 0;
    double lastTenthRate = 0;
    long pings = 0;
    long pingsLost = 0;
    double pingMedian = 0;
    double pingP99 = 0;
    double pingMax = 0;
    double fileBytes = 0;
    double storageBytes = 0;
    double fsyncs = -1;
    double rewrites = 0;
    long recordSize = 0;
    int listed = 0;
    double load = 0;  // the 1-minute load average at the start
};

struct IoCounters {
    long wchar = 0;
    long writeBytes = 0;
};

IoCounters ioOf(pid_t pid) {
    IoCounters c;
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long value = 0;
    while (in >> key >> value) {
        if (key == "wchar:")
            c.wchar = value;
        else if (key == "write_bytes:")
            c.writeBytes = value;
    }
    return c;
}

long fileSize(const std::string& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : (long)n;
}

// The fsync and fdatasync calls of a process from now until stop(), counted
// by perf on the syscall tracepoints (its interval lines summed); -1 when
// perf does not run.
class SyncCounter {
public:
    SyncCounter(pid_t pid, const std::string& out) : out_(out) {
        if (access("/usr/bin/perf", X_OK) != 0)
            return;
        perf_ = std::make_unique<dok::test::ProgramRun>(
            "/usr/bin/perf",
            std::vector<std::string>{"stat", "-x", ",", "-I", "100", "-o", out_, "-e",
                                     "syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync", "-p",
                                     std::to_string(pid)},
            std::vector<std::string>{NetnsCluster::kPath});
        // Counting once its first interval is written.
        if (!dok::test::waitFor([&] { return count() >= 0 || !alive(perf_->pid()); }, std::chrono::seconds(10)) ||
            !alive(perf_->pid()))
            perf_.reset();
    }
    long stop() {
        if (perf_ == nullptr)
            return -1;
        ::kill(perf_->pid(), SIGINT);
        perf_->waitExit();
        return count();
    }

private:
    long count() const {
        std::istringstream in(dok::test::readFile(out_));
        long total = -1;
        for (std::string line; std::getline(in, line);) {
            if (line.find("sys_enter_f") == std::string::npos)
                continue;
            std::istringstream fields(line);
            std::string time, value;
            std::getline(fields, time, ',');
            std::getline(fields, value, ',');
            total = std::max(total, 0L) + atol(value.c_str());
        }
        return total;
    }
    std::string out_;
    std::unique_ptr<dok::test::ProgramRun> perf_;
};

// Pings the master from a socket of its own every 10 ms until stopped: the
// round trips in milliseconds (2,000 for each unanswered within 2 s) and the
// unanswered.
struct Pinger {
    int fd = -1;
    struct sockaddr_in master = {};
    std::vector<double> rtts;
    long lost = 0;
    std::atomic<bool> stop{false};

    ~Pinger() {
        if (fd >= 0)
            close(fd);
    }
    bool answered(short ref, Clock::time_point sent) {
        while (Clock::now() - sent < std::chrono::seconds(2)) {
            char buf[512];
            ssize_t len = recv(fd, buf, sizeof buf, 0);
            if (len < 8)
                continue;
            XDR xdrs;
            xdrmem_create(&xdrs, buf, (u_int)len, XDR_DECODE);
            NUVHeader hdr;
            initNUVHeader_(&hdr);
            const bool mine = xdr_NUVHeader(&xdrs, &hdr) && hdr.refCode == ref;
            xdr_destroy(&xdrs);
            if (mine)
                return true;
        }
        return false;
    }
    void run() {
        struct timeval wait = {0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        for (short ref = 1; !stop; ref = (short)(ref % 30000 + 1)) {
            NUVHeader hdr;
            initNUVHeader_(&hdr);
            hdr.opCode = DOK_PING;
            hdr.refCode = ref;
            char buf[256];
            XDR xdrs;
            xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
            xdr_NUVHeader(&xdrs, &hdr);
            const size_t len = xdr_getpos(&xdrs);
            xdr_destroy(&xdrs);
            const auto sent = Clock::now();
            sendto(fd, buf, len, 0, reinterpret_cast<struct sockaddr*>(&master), sizeof master);
            if (answered(ref, sent)) {
                rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            } else {
                // Counted in the percentiles as the 2 s waited.
                rtts.push_back(2000);
                lost++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

// The hosts' socket and the pinger's in the hosts' namespace; the pings come
// from host 0's address, a port of their own. False when either is unbound.
bool bindHostsAndPinger(const NetnsCluster& cluster, Hosts& hosts, Pinger& pinger) {
    pinger.master = hosts.master;
    cluster.inHost(kSimNs, [&] {
        hosts.bindSocket();
        pinger.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in zero = {};
        zero.sin_family = AF_INET;
        zero.sin_addr = hostAddr(0);
        if (pinger.fd >= 0 && bind(pinger.fd, reinterpret_cast<struct sockaddr*>(&zero), sizeof zero) != 0) {
            close(pinger.fd);
            pinger.fd = -1;
        }
    });
    return hosts.fd >= 0 && pinger.fd >= 0;
}

// Host i's DOK_ADD_HOST as a joining daemon sends it.
std::string addHostRequest(int i) {
    std::string name = hostName(i);
    std::string one = "1";
    char hostKey[] = "HOSTNAME";
    char serverKey[] = "server";
    char* keys[] = {hostKey, serverKey};
    char* values[] = {name.data(), one.data()};
    qalAddHost body = {name.data(), 2, keys, values};
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_ADD_HOST;
    hdr.refCode = kJoinRef;
    char buf[1024];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    const bool ok = xdr_encodeMsg_NUV(&xdrs, &body, &hdr, (xdrproc_t)xdr_qalAddHost, 0, nullptr);
    std::string out(buf, ok ? xdr_getpos(&xdrs) : 0);
    xdr_destroy(&xdrs);
    return out;
}

// Joins per second over the admissions [from, to) of the sorted times.
double joinRate(const std::vector<double>& times, size_t from, size_t to) {
    if (to <= from + 1 || times[to - 1] <= times[from])
        return 0;
    return (double)(to - from - 1) / (times[to - 1] - times[from]);
}

// The answers to the hosts' requests, recorded by the hosts' thread: the
// first code each host got, and when the admitted ones got it.
struct JoinAnswers {
    explicit JoinAnswers(int n) : code((size_t)n + 1), admittedAt((size_t)n + 1, -1) {}
    std::vector<std::atomic<int>> code;
    std::vector<double> admittedAt;  // seconds from the first request
    std::atomic<int> answered{0};
    std::atomic<long> refused{0};
    std::atomic<Clock::time_point> start{Clock::now()};

    void take(int host, int reply) {
        if (host < 1 || (size_t)host >= code.size())
            return;
        int none = 0;
        if (!code[(size_t)host].compare_exchange_strong(none, reply == 0 ? -1 : reply))
            return;
        if (reply == DOKE_OK)
            admittedAt[(size_t)host] = std::chrono::duration<double>(Clock::now() - start.load()).count();
        else
            refused++;
        answered++;
    }
};

// The storm itself, once the master serves: requests, retries, the pings and
// the counters around it.
bool joinStorm(Hosts& hosts, JoinAnswers& answers, int n, const JoinOptions& o, pid_t pid, const MasterLog& log,
               const std::string& record, const std::string& dir, Pinger& pinger, JoinResult* r) {
    std::vector<std::string> requests((size_t)n + 1);
    for (int i = 1; i <= n; i++)
        if ((requests[(size_t)i] = addHostRequest(i)).empty())
            return fail("a DOK_ADD_HOST request could not be encoded");
    const int configuredBefore = hosts.numConfigured.load();
    const IoCounters ioBefore = ioOf(pid);
    const size_t logBefore = log.size();
    const long recordBefore = fileSize(record);
    const long kernelBefore = dok::bench::kernelDrops(pid);
    const double cpuBefore = dok::bench::cpuSeconds(pid);
    SyncCounter syncs(pid, dir + "/syncs.csv");
    // DOK_LOAD_DRIVER_PERF=<file>: the master is profiled through the storm
    // into <file>.join.<n>.
    std::unique_ptr<dok::test::ProgramRun> perf;
    if (const char* out = getenv("DOK_LOAD_DRIVER_PERF"))
        perf = std::make_unique<dok::test::ProgramRun>(
            "/usr/bin/perf",
            std::vector<std::string>{"record", "-g", "-F", "999", "-o", std::string(out) + ".join." + std::to_string(n),
                                     "-p", std::to_string(pid)},
            std::vector<std::string>{NetnsCluster::kPath});
    std::thread pinging([&] { pinger.run(); });
    long sent = 0;
    std::vector<Clock::time_point> lastSent((size_t)n + 1);
    const Clock::time_point start = Clock::now();
    answers.start = start;
    for (int i = 1; i <= n; i++) {
        if (o.rate > 0)
            while (std::chrono::duration<double>(Clock::now() - start).count() * (double)o.rate < (double)(i - 1))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        lastSent[(size_t)i] = Clock::now();
        if (hosts.sendFrom(i, requests[(size_t)i].data(), requests[(size_t)i].size()))
            sent++;
    }
    const auto deadline = start + std::chrono::seconds(1800);
    while (answers.answered.load() < n && Clock::now() < deadline && alive(pid)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto now = Clock::now();
        for (int i = 1; i <= n; i++) {
            if (answers.code[(size_t)i].load() != 0 || now - lastSent[(size_t)i] < std::chrono::milliseconds(o.retryMs))
                continue;
            lastSent[(size_t)i] = now;
            if (hosts.sendFrom(i, requests[(size_t)i].data(), requests[(size_t)i].size()))
                sent++;
        }
    }
    const double allAnswered = std::chrono::duration<double>(Clock::now() - start).count();
    const long fsyncs = syncs.stop();
    if (perf != nullptr) {
        ::kill(perf->pid(), SIGINT);
        perf->waitExit();
    }
    const IoCounters ioAfter = ioOf(pid);
    const long logGrowth = (long)(log.size() - logBefore);
    r->kernelLost = dok::bench::kernelDrops(pid) - kernelBefore;
    r->requests = sent;
    r->refused = answers.refused.load();
    if (answers.answered.load() < n) {
        pinger.stop = true;
        pinging.join();
        fprintf(stderr, "%d of %d answered\n", answers.answered.load(), n);
        return fail("not every host was answered", &log);
    }
    // Static information from every admitted host.
    const int admitted = n - (int)r->refused;
    dok::test::waitFor([&] { return hosts.numConfigured.load() - configuredBefore >= admitted; },
                       std::chrono::seconds(600));
    r->configured = std::chrono::duration<double>(Clock::now() - start).count();
    pinger.stop = true;
    pinging.join();

    std::vector<double> times;
    for (int i = 1; i <= n; i++)
        if (answers.admittedAt[(size_t)i] >= 0)
            times.push_back(answers.admittedAt[(size_t)i]);
    std::sort(times.begin(), times.end());
    r->admitted = times.empty() ? allAnswered : times.back();
    const size_t tenth = std::max<size_t>(2, times.size() / 10);
    if (times.size() >= tenth) {
        r->firstTenthRate = joinRate(times, 0, tenth);
        r->lastTenthRate = joinRate(times, times.size() - tenth, times.size());
    }
    std::vector<double>& rtts = pinger.rtts;
    std::sort(rtts.begin(), rtts.end());
    r->pings = (long)rtts.size();
    r->pingsLost = pinger.lost;
    if (!rtts.empty()) {
        r->pingMedian = rtts[rtts.size() / 2];
        r->pingP99 = rtts[std::min(rtts.size() - 1, (size_t)std::ceil(0.99 * (double)rtts.size()) - 1)];
        r->pingMax = rtts.back();
    }
    const double joins = std::max(1, admitted);
    r->fileBytes = (double)(ioAfter.wchar - ioBefore.wchar - logGrowth) / joins;
    r->storageBytes = (double)(ioAfter.writeBytes - ioBefore.writeBytes) / joins;
    r->fsyncs = fsyncs >= 0 ? (double)fsyncs / joins : -1;
    r->recordSize = fileSize(record);
    fprintf(stderr, "master during the storm: %ld bytes in write calls, log +%ld, %s +%ld bytes; %.2f CPU s\n",
            ioAfter.wchar - ioBefore.wchar, logGrowth, record.c_str(), r->recordSize - recordBefore,
            dok::bench::cpuSeconds(pid) - cpuBefore);
    // The file grows by one line a join.
    const double meanSize = (double)(recordBefore + r->recordSize) / 2;
    r->rewrites = o.clusterFile && meanSize > 0 ? r->fileBytes / meanSize : 0;
    return true;
}

double loadAverage() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

// One size, in this process: the namespaces, the master, host 0, the storm.
bool runJoinSize(int n, const JoinOptions& o, JoinResult* r) {
    r->n = n;
    r->load = loadAverage();
    NetnsCluster cluster;
    if (!makeNamespaces(cluster, n + 1))
        return false;
    const std::string dir = cluster.dirOf(kMaster);
    const std::string work = dir + "/work";
    ConfExtras extras;
    extras.listed = 1;
    extras.env = "NUV_WORKDIR=" + work + "\n" + (o.clusterFile ? "QAL_DYNAMIC_HOST_UPDATE_CLUSTER_FILE=y\n" : "");
    extras.parameters = "QAL_HOST_ADDR_RANGE = 198.19.*.*\n";
    writeConfiguration(dir, n + 1, o.hosts, extras);
    std::filesystem::create_directories(work + "/dok");
    chmod((work + "/dok").c_str(), 0700);
    const std::string record =
        o.clusterFile ? dir + "/conf/qal.cluster." + kClusterName : work + "/dok/hostcache";

    Hosts hosts;
    if (!hosts.setUp(n + 1, o.hosts.port, o.hosts.exchange))
        return fail("no DOK_CONF_INFO message was built");
    hosts.joinRef = kJoinRef;
    JoinAnswers answers(n);
    hosts.onJoinAnswer = [&answers](int host, int code) { answers.take(host, code); };
    Pinger pinger;
    if (!bindHostsAndPinger(cluster, hosts, pinger))
        return fail("the hosts' sockets could not be bound");
    HostsLife life(hosts);

    MasterLog log;
    // DOK_LOAD_DRIVER_WRAP runs the master under a profiler here too.
    const char* wrap = getenv("DOK_LOAD_DRIVER_WRAP");
    dok::test::ProgramRun* master = startMaster(cluster, dir, &log, wrap != nullptr ? wrap : "");
    if (master == nullptr)
        return false;
    const pid_t pid = daemonPid(cluster, *master);
    // The master serves once it has announced itself to host 0.
    const bool announced =
        dok::test::waitFor([&] { return hosts.numConfigured.load() >= 1 || !alive(pid); }, std::chrono::seconds(120));
    if (!announced || !alive(pid))
        return fail("the master never announced itself to host 0", &log);

    bool ok = joinStorm(hosts, answers, n, o, pid, log, record, dir, pinger, r);
    if (ok) {
        cluster.inHost(kSimNs, [&] {
            setenv("QAL_ENVDIR", (dir + "/etc").c_str(), 1);
            dok::commInit_();
            int available = 0;
            if (initenv_(nullptr, nullptr) < 0 ||
                !dok::test::waitFor(
                    [&] { return loadQuery(hostName(0), &r->listed, &available) >= 0 && r->listed == n + 2; },
                    std::chrono::seconds(120)))
                ok = fail("the load query after the storm failed", &log);
        });
    }
    r->ok = masterSurvived(pid, log) && ok && r->listed == n + 2;
    if (ok && !r->ok)
        fprintf(stderr, "load driver: the master lists %d hosts, not %d\n", r->listed, n + 2);
    // A profiler writes its report when the master ends cleanly.
    if (wrap != nullptr && alive(pid))
        stopMaster(*master, pid, log);
    return r->ok;
}

}  // namespace

int dok::bench::runJoinMode(int argc, char** argv) {
    JoinOptions o = parseJoinOptions(argc, argv);
    std::vector<JoinResult> results =
        eachSize<JoinResult>(o.sizes, [&](int n, JoinResult* r) { return runJoinSize(n, o, r); });
    if (results.empty())
        return 1;

    printf("join storm, records in the %s, requests %s, asked again after %d ms without an answer\n",
           o.clusterFile ? "cluster file" : "host cache",
           o.rate > 0 ? ("at " + std::to_string(o.rate) + "/s").c_str() : "all at once", o.retryMs);
    printf("%6s %5s %8s %8s %8s %7s %9s %9s %9s %9s %9s %9s %10s %10s %7s %8s\n", "hosts", "load", "admitted",
           "static", "requests", "kernel", "joins/s<", "joins/s>", "ping med", "ping p99", "ping max", "unanswd",
           "file B/join", "disk B/join", "fsyncs", "rewrites");
    bool allOk = true;
    for (const JoinResult& r : results) {
        if (!r.ok) {
            printf("%6d failed\n", r.n);
            allOk = false;
            continue;
        }
        char fsyncs[32] = "-";
        if (r.fsyncs >= 0)
            snprintf(fsyncs, sizeof fsyncs, "%.2f", r.fsyncs);
        char rewrites[32] = "-";
        if (o.clusterFile)
            snprintf(rewrites, sizeof rewrites, "%.2f", r.rewrites);
        printf("%6d %5.1f %7.2fs %7.2fs %8ld %7ld %9.0f %9.0f %7.2fms %7.2fms %7.2fms %4ld/%-4ld %10.0f %10.0f %7s "
               "%8s\n",
               r.n, r.load, r.admitted, r.configured, r.requests, r.kernelLost, r.firstTenthRate, r.lastTenthRate,
               r.pingMedian, r.pingP99, r.pingMax, r.pingsLost, r.pings, r.fileBytes, r.storageBytes, fsyncs,
               rewrites);
        if (r.refused > 0)
            printf("%6d hosts refused\n", (int)r.refused);
    }
    printf("(admitted: first request to last admission; static: to the last host's static information; joins/s<, "
           "joins/s>: over the first and the last tenth of the admissions; load: 1-minute load average before)\n");
    return allOk ? 0 : 1;
}

// ---- The live mode ----------------------------------------------------------
//
//   dok_load_driver --live N1,N2,... [--creates C] [--thread y|n|both]
//                   [--exchange E] [--port P]
//
// One master of N simulated hosts whose cluster file lists them, with
// QAL_LIVE_CONFDIR set (the live copy written inline, or by the update thread
// with QAL_LIVE_CONF_THREAD=Y): once every host is available, C hosts of the
// hosts file are created one after the other with "dokadmin livehost" run in
// the master's namespace (the request is accepted only from the master host).
// For each create it takes the tool's wall time (process start included; a
// refused request, "already exists", run just before gives the same cost
// without the create), a ping every 10 ms from host 0 while the tool runs,
// full-cluster load queries over TCP from host 0 meanwhile, the time until a
// load query lists the new host and the time until the live copy on disk
// holds its row.
namespace {

struct LiveOptions {
    std::vector<int> sizes = {1000, 10000};
    int creates = 10;
    std::vector<bool> threads = {false, true};
    HostsOptions hosts;  // the exchange interval and the port
};

LiveOptions parseLiveOptions(int argc, char** argv) {
    LiveOptions o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* v = argv[i + 1];
        if (key == "--live") {
            o.sizes = sizesOf(v);
        } else if (key == "--creates") {
            o.creates = std::max(1, std::min(200, atoi(v)));
        } else if (key == "--thread" && (strcmp(v, "y") == 0 || strcmp(v, "n") == 0 || strcmp(v, "both") == 0)) {
            o.threads = strcmp(v, "both") == 0 ? std::vector<bool>{false, true} : std::vector<bool>{v[0] == 'y'};
        } else if (!hostsOption(key, v, o.hosts)) {
            fprintf(stderr,
                    "usage: %s --live N1,N2,... [--creates C] [--thread y|n|both] [--exchange E] [--port P]\n",
                    argv[0]);
            exit(2);
        }
    }
    return o;
}

// A distribution's median and maximum, in milliseconds.
struct Spread {
    double median = 0;
    double max = 0;
    long count = 0;
};

Spread spreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.max = v.back();
    s.count = (long)v.size();
    return s;
}

// The figures of one size and write mode, passed from its child as bytes.
struct LiveResult {
    int n = 0;
    bool ok = false;
    bool thread = false;
    double load = 0;  // the 1-minute load average at the start
    Spread tool = {};     // dokadmin livehost, creating
    Spread refused = {};  // dokadmin livehost of a host that exists
    Spread ping = {};     // pings sent while a create ran
    long pingsLost = 0;
    Spread query = {};    // load queries started while a create ran
    Spread listed = {};   // tool start to the end of the first query listing the host
    Spread written = {};  // tool start to the row seen in the live copy
};

// Full-cluster load queries from host 0 in a loop, each with its start, until
// stopped.
struct Querier {
    struct Query {
        Clock::time_point start;
        Clock::time_point end;
        double ms;
        int listed;
    };
    std::mutex m;
    std::vector<Query> done;
    std::atomic<bool> stop{false};
    void run() {
        while (!stop) {
            int listed = 0, available = 0;
            const auto start = Clock::now();
            const double ms = loadQuery(hostName(0), &listed, &available);
            std::lock_guard<std::mutex> lk(m);
            done.push_back({start, Clock::now(), ms, ms >= 0 ? listed : -1});
        }
    }
};

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// One size in one write mode, in this process.
bool runLiveSize(int n, bool thread, const LiveOptions& o, LiveResult* r) {
    r->n = n;
    r->thread = thread;
    r->load = loadAverage();
    NetnsCluster cluster;
    if (!makeNamespaces(cluster, n + o.creates))
        return false;
    const std::string dir = cluster.dirOf(kMaster);
    const std::string live = dir + "/live";
    const std::string copy = live + "/qal.cluster." + kClusterName;
    ConfExtras extras;
    extras.listed = n;
    extras.env = "QAL_LIVE_CONFDIR=" + live + "\nQAL_LIVE_CONF_THREAD=" + (thread ? "Y" : "N") + "\n";
    writeConfiguration(dir, n + o.creates, o.hosts, extras);
    std::filesystem::create_directories(live);

    Hosts hosts;
    if (!hosts.setUp(n + o.creates, o.hosts.port, o.hosts.exchange))
        return fail("no DOK_CONF_INFO message was built");
    Pinger pinger;
    if (!bindHostsAndPinger(cluster, hosts, pinger))
        return fail("the hosts' sockets could not be bound");
    HostsLife life(hosts);

    MasterLog log;
    dok::test::ProgramRun* master = startMaster(cluster, dir, &log);
    if (master == nullptr)
        return false;
    const pid_t pid = master->pid();
    const std::string dokadmin = std::string(DOK_BUILD_DIR) + "/tools/dokadmin";
    const std::vector<std::string> env = {"QAL_ENVDIR=" + dir + "/etc"};
    auto runTool = [&](const std::string& name, std::string* out) {
        auto t = cluster.runOn(kMaster, dokadmin, {"livehost", name}, env);
        const int status = t->waitExit();
        *out = t->out() + t->err();
        return status;
    };

    bool ok = true;
    cluster.inHost(kSimNs, [&] {
        setenv("QAL_ENVDIR", (dir + "/etc").c_str(), 1);
        dok::commInit_();
        if (initenv_(nullptr, nullptr) < 0) {
            ok = fail("the client cannot read the configuration", &log);
            return;
        }
        int listed = 0, available = 0;
        const auto warmStart = Clock::now();
        if (!dok::test::waitFor(
                [&] { return !alive(pid) || (loadQuery(hostName(0), &listed, &available) >= 0 && available == n + 1); },
                std::chrono::seconds(600)) ||
            !alive(pid)) {
            ok = fail("not every host became available", &log);
            return;
        }
        fprintf(stderr, "%d hosts available after %.1f s (%s)\n", n,
                std::chrono::duration<double>(Clock::now() - warmStart).count(), thread ? "thread" : "inline");
        std::vector<double> tool, refused, pings, queries, listedAfter, writtenAfter;
        for (int j = 0; j < o.creates && ok; j++) {
            const std::string name = hostName(n + j);
            std::string out;
            auto t0 = Clock::now();
            if (runTool(hostName(0), &out) == 0 || out.find("already exists") == std::string::npos) {
                ok = fail(("a request for an existing host was not refused: " + out).c_str(), &log);
                return;
            }
            refused.push_back(msBetween(t0, Clock::now()));

            Querier querier;
            pinger.rtts.clear();
            pinger.lost = 0;
            pinger.stop = false;
            std::thread querying([&] { querier.run(); });
            std::thread pinging([&] { pinger.run(); });
            t0 = Clock::now();
            const int status = runTool(name, &out);
            const auto t1 = Clock::now();
            pinger.stop = true;
            pinging.join();
            tool.push_back(msBetween(t0, t1));
            if (status != 0) {
                querier.stop = true;
                querying.join();
                ok = fail(("dokadmin livehost " + name + ": " + out).c_str(), &log);
                return;
            }
            pings.insert(pings.end(), pinger.rtts.begin(), pinger.rtts.end());
            r->pingsLost += pinger.lost;
            // The new host listed by a load query, and its row in the live copy.
            const int expect = n + 2 + j;
            bool seen = false;
            dok::test::waitFor(
                [&] {
                    std::lock_guard<std::mutex> lk(querier.m);
                    for (const Querier::Query& q : querier.done)
                        if (q.listed >= expect) {
                            listedAfter.push_back(msBetween(t0, q.end));
                            return seen = true;
                        }
                    return false;
                },
                std::chrono::seconds(30));
            querier.stop = true;
            querying.join();
            for (const Querier::Query& q : querier.done)
                if (q.start >= t0 && q.start <= t1 && q.ms >= 0)
                    queries.push_back(q.ms);
            if (!seen) {
                ok = fail(("no load query lists " + name).c_str(), &log);
                return;
            }
            if (!dok::test::waitFor([&] { return dok::test::readFile(copy).find("\n" + name) != std::string::npos; },
                                    std::chrono::seconds(30))) {
                ok = fail(("the live copy never holds " + name).c_str(), &log);
                return;
            }
            writtenAfter.push_back(msBetween(t0, Clock::now()));
        }
        r->tool = spreadOf(tool);
        r->refused = spreadOf(refused);
        r->ping = spreadOf(pings);
        r->query = spreadOf(queries);
        r->listed = spreadOf(listedAfter);
        r->written = spreadOf(writtenAfter);
        r->ok = true;
    });
    return masterSurvived(pid, log) && ok;
}

}  // namespace

int dok::bench::runLiveMode(int argc, char** argv) {
    LiveOptions o = parseLiveOptions(argc, argv);
    std::vector<LiveResult> results;
    for (bool thread : o.threads) {
        std::vector<LiveResult> some = eachSize<LiveResult>(
            o.sizes, [&](int n, LiveResult* r) { return runLiveSize(n, thread, o, r); });
        if (some.empty())
            return 1;
        results.insert(results.end(), some.begin(), some.end());
    }
    printf("live creates, %d per size: dokadmin livehost on the master host (ms; med/max)\n", o.creates);
    printf("%6s %6s %5s %17s %17s %17s %6s %17s %17s %17s\n", "hosts", "write", "load", "tool", "refused tool",
           "ping meanwhile", "lost", "query meanwhile", "listed after", "written after");
    bool allOk = true;
    for (const LiveResult& r : results) {
        if (!r.ok) {
            printf("%6d %6s failed\n", r.n, r.thread ? "thread" : "inline");
            allOk = false;
            continue;
        }
        auto cell = [](const Spread& s) {
            char text[40];
            snprintf(text, sizeof text, "%.1f/%.1f (%ld)", s.median, s.max, s.count);
            return std::string(text);
        };
        printf("%6d %6s %5.1f %17s %17s %17s %6ld %17s %17s %17s\n", r.n, r.thread ? "thread" : "inline", r.load,
               cell(r.tool).c_str(), cell(r.refused).c_str(), cell(r.ping).c_str(), r.pingsLost,
               cell(r.query).c_str(), cell(r.listed).c_str(), cell(r.written).c_str());
    }
    printf("(tool: wall time of the dokadmin run, process start included; refused tool: the same for a host that "
           "exists; meanwhile: while the create's tool ran; (n): samples; load: 1-minute load average before)\n");
    return allOk ? 0 : 1;
}
