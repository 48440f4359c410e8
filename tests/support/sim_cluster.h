// A cluster of many hosts simulated by one process, for the load driver and
// the tests that need a master of thousands of hosts: one master dok on a
// generated cluster of N hosts plus itself in a namespace of its own, the N
// hosts in one other namespace (N addresses on one interface, one UDP socket
// on the daemon port that picks the source address of each datagram). Each
// simulated host answers the master's SEND_CONF announcement with its
// DOK_CONF_INFO, built by the daemon's own sndConfInfo, then sends load
// vectors (the packed code, a rising sequence number per host) once an
// exchange interval; the load driver's measured stretch sends them as fast as
// the master takes them (or at a given rate) from sender threads of their
// own. For a program that links the daemon; needs root.
#pragma once

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/seams.h"
#include "comm/client/call_dok.h"
#include "comm/wire/admin_msg.h"
#include "comm/wire/announce_msg.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/wire/load_vector.h"
#include "comm/wire/query_msg.h"
#include "daemon/load/host_model.h"
#include "daemon/load/static_info.h"
#include "daemon/master/announce.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_table.h"
#include "daemon/runtime/daemon_sockets.h"
#include "tests/support/netns.h"
#include "tests/support/netns_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace dok::test::sim {

using Clock = std::chrono::steady_clock;

inline const char kMaster[] = "dokmaster";
inline const char kMasterAddr[] = "198.18.0.1";
inline const char kSimNs[] = "simhosts";
inline const char kClusterName[] = "loadc";


// Host i's name: "h" and five digits.
inline std::string hostName(int i) {
    char name[16];
    snprintf(name, sizeof name, "h%05d", i);
    return name;
}

// Host i's address: host 0 on the interface of the hosts' namespace, the
// others beside it (254 to a /24, no .0, no .255) in 198.19.0.0/16, which the
// master reaches through host 0's address: the neighbour tables, shared by
// every namespace of the machine, then hold one entry for all the hosts.
inline const char kHostsGateway[] = "198.18.0.2";
inline struct in_addr hostAddr(int i) {
    struct in_addr in;
    if (i == 0) {
        inet_pton(AF_INET, kHostsGateway, &in);
        return in;
    }
    uint32_t a = (198u << 24) | (19u << 16) | (uint32_t)(i / 254) << 8 | (uint32_t)(1 + i % 254);
    in.s_addr = htonl(a);
    return in;
}

// The address of host i with no machine (a "no-machine" host, named
// noHostName(i)): in 198.19.128.0/17, which the master routes to a link where
// nothing answers (routeToNoMachine).
inline struct in_addr absentAddr(int i) {
    struct in_addr in;
    uint32_t a = (198u << 24) | (19u << 16) | (uint32_t)(128 + i / 254) << 8 | (uint32_t)(1 + i % 254);
    in.s_addr = htonl(a);
    return in;
}
inline std::string noHostName(int i) {
    char name[16];
    snprintf(name, sizeof name, "a%05d", i);
    return name;
}

inline std::string addrText(struct in_addr a) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// What a run adds to the generated configuration: the hosts the cluster file
// lists (the first ones; -1: all), hosts with no machine listed ahead of
// them (absentAddr) but for the first `ahead` of them, the address of the last host when its daemon runs in a
// namespace of its own (else hostAddr), lines of the environment file and of
// the cluster file's Parameters section, rows of the shared file's Resource
// section, and sections at the cluster file's end.
struct ConfExtras {
    int listed = -1;
    int absent = 0;
    int ahead = 0;
    std::string lastAddr;
    std::string env;
    std::string parameters;
    std::string resources;
    std::string sections;
};

// The generated configuration of the master: environment file, shared
// file, cluster file of the master and the n hosts, hosts file.
// The daemon port is port, the exchange interval exchange seconds and the
// sample interval 1 s; an exchange of 0 leaves both to the daemon's defaults.
inline void writeConfiguration(const std::string& dir, int n, int port, int exchange,
                               const ConfExtras& extras = {}) {
    const struct passwd* me = getpwuid(getuid());
    const char* model = getHostModel();
    const std::string arch = model != nullptr ? model : "";
    dok::test::writeFile(dir + "/etc/qal.conf",
                         "QAL_ENABLE_NUV=n\nQAL_CONFDIR=" + dir + "/conf\nQAL_SERVERDIR=" + DOK_BUILD_DIR +
                             "/daemon\nQAL_LOGDIR=" + dir + "/log\nQAL_MASTER_LIST=" + kMaster +
                             "\nQAL_DOK_PORT=" + std::to_string(port) +
                             "\nQAL_LOG_MASK=LOG_INFO\nQAL_DEBUG_DOK=LC_PERFM\n" + extras.env);
    dok::test::writeFile(dir + "/conf/qal.shared",
                         std::string("Begin Cluster\nCLUSTERNAME\n") + kClusterName +
                             "\nEnd Cluster\n\nBegin HostType\nTYPENAME\nX86_64\nEnd HostType\n\n"
                             "Begin HostModel\nMODELNAME  CPUFACTOR  ARCHITECTURE\nm1  10.0  (" +
                             (arch.empty() ? std::string("unknown") : arch) + ")\nEnd HostModel\n\n"
                               "Begin Resource\nRESOURCENAME  TYPE  INTERVAL  INCREASING  DESCRIPTION\n"
                               "loadres  Boolean  ()  ()  (a resource no host has)\n" +
                               extras.resources + "End Resource\n");
    std::string cluster = std::string("Begin ClusterAdmins\nADMINISTRATORS = ") + (me != nullptr ? me->pw_name : "root") +
                          "\nEnd ClusterAdmins\n\nBegin Parameters\n" +
                          (exchange > 0 ? "EXINTERVAL = " + std::to_string(exchange) + "\nEDOK_POLL_INTERVAL = 1\n"
                                        : std::string()) +
                          extras.parameters + "End Parameters\n\n"
                          "Begin Host\nHOSTNAME  MODEL  TYPE  SERVER  RESOURCES\n" +
                          kMaster + "  !  !  1  ()\n";
    std::string hosts = std::string(kMasterAddr) + " " + kMaster + "\n";
    auto listHost = [&](int i) {
        if (extras.listed < 0 || i < extras.listed)
            cluster += hostName(i) + "  !  !  1  ()\n";
    };
    for (int i = 0; i < extras.ahead && i < n; i++)
        listHost(i);
    for (int i = 0; i < extras.absent; i++) {
        cluster += noHostName(i) + "  !  !  1  ()\n";
        hosts += addrText(absentAddr(i)) + " " + noHostName(i) + "\n";
    }
    for (int i = 0; i < n; i++) {
        if (i >= extras.ahead)
            listHost(i);
        const bool own = i == n - 1 && !extras.lastAddr.empty();
        hosts += (own ? extras.lastAddr : addrText(hostAddr(i))) + " " + hostName(i) + "\n";
    }
    cluster += "End Host\n" + extras.sections;
    dok::test::writeFile(dir + "/conf/qal.cluster." + kClusterName, cluster);
    dok::test::writeFile(dir + "/conf/hosts", hosts);
    std::filesystem::create_directories(dir + "/log");
}

// ---- The DOK_CONF_INFO of a simulated host, as the daemon builds it ----------

inline std::string captured;
inline int capture(const char* buf, int len, struct sockaddr_storage*) {
    captured.assign(buf, (size_t)len);
    return 0;
}

// The message sndConfInfo sends for a host of this machine's figures: its
// type, this machine's architecture and processors, memory from sysconf, the
// daemon's port; no static resource values and no tree.
inline std::string confInfoMessage(int port) {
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

// The flag of a load update with which a host that misses the master's
// announcements asks for one.
constexpr int kLoadAsksForAnnouncement = 8;

// The question of host `asker`'s daemon who the master is (DOK_MASTER_ANN
// with ANN_WHO_IS_MASTER and its name), with the reference given; "" when it
// cannot be encoded.
inline std::string whoIsMasterQuestion(const std::string& asker, int ref) {
    masterReg reg;
    memset(&reg, 0, sizeof reg);
    reg.flags = ANN_WHO_IS_MASTER;
    snprintf(reg.masterName, sizeof reg.masterName, "%s", asker.c_str());
    char empty[] = "";
    reg.lastConfUpdate = empty;
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_MASTER_ANN;
    hdr.refCode = (uint16_t)ref;
    std::string buf(4096, '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    auto body = [](XDR* x, masterReg* r, NUVHeader* h) -> bool_t {
        return xdr_masterReg(x, r, h) && xdr_masterRegExt(x, r, h);
    };
    const bool ok = xdr_encodeMsg_NUV(&xdrs, &reg, &hdr, (xdrproc_t) + body, 0, nullptr);
    buf.resize(ok ? xdr_getpos(&xdrs) : 0);
    xdr_destroy(&xdrs);
    return buf;
}

// Datagrams one sendmmsg call sends at most in the burst.
constexpr int kSendBatch = 64;

// The load index tmp (the ninth built-in one), and the value every load
// update of the simulated hosts gives it but a marker's (Hosts::sendMarker).
constexpr int kTmpIndex = 8;
constexpr float kUsualTmp = 900.0f;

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
    // A change of mode is a generation; each sending thread (the hosts'
    // thread first, then the senders) acknowledges the generation it acts
    // on once nothing it sent under the one before is left uncounted.
    std::atomic<unsigned> modeGen{0};
    std::unique_ptr<std::atomic<unsigned>[]> acked;
    std::atomic<long> rate{0};
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};          // load updates sent
    std::atomic<long> confSent{0};      // DOK_CONF_INFO sent
    std::atomic<long> announcements{0};
    // Announcements of a master that takes over (its slave-configuration
    // block asks the host to fetch its configuration), and all announcements,
    // by host.
    std::unique_ptr<std::atomic<int>[]> takeOvers;
    std::unique_ptr<std::atomic<int>[]> heardBy;
    std::atomic<int> numConfigured{0};
    // A host whose daemon starts late: until lateStarted it hears nothing;
    // then the steady time (nanoseconds) of its first DOK_CONF_INFO.
    std::atomic<int> lateHost{-1};
    std::atomic<bool> lateStarted{false};
    std::atomic<long> lateReportedNs{0};
    // The join mode's answers to DOK_ADD_HOST (by reference code), with the
    // host they came to and the reply code; an answer asking for the proof
    // of the host's address goes to onJoinProof instead, with its token,
    // which the host sends back in its join as a joining daemon does.
    int joinRef = -1;
    std::function<void(int, int)> onJoinAnswer;
    std::function<void(int, const std::string&)> onJoinProof;
    // A host that does not yet follow the master confirms its announcements
    // over a connection as the daemon does: when set, each announcement to
    // host i goes to followsMaster(i, index), index being the host's number
    // in the block of a take-over announcement (-1 in any other), and its
    // requests are heard only once that returns true; a host whose question
    // was answered is handed to answered(i) and reports on the hosts' thread.
    std::function<bool(int, int)> followsMaster;
    std::vector<int> toReport;  // under listMutex
    struct sockaddr_in master = {};

    // Switches the hosts to mode m and returns once every sending thread acts
    // on it: what they sent before is counted in sent by then.
    void setMode(int m) {
        mode = m;
        const unsigned gen = ++modeGen;
        for (int t = 0; t <= senders; t++)
            while (!stop && acked[(size_t)t].load() < gen)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    // Ready to simulate hosts 0..count-1 for the master at the port; false
    // when their static information could not be built.
    bool setUp(int count, int daemonPort, int interval) {
        n = count;
        port = daemonPort;
        exchange = interval;
        seqNo = std::make_unique<std::atomic<unsigned>[]>((size_t)n);
        takeOvers = std::make_unique<std::atomic<int>[]>((size_t)n);
        heardBy = std::make_unique<std::atomic<int>[]>((size_t)n);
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
        acked = std::make_unique<std::atomic<unsigned>[]>((size_t)senders + 1);
        fd = portSocket(true);
        if (fd < 0)
            return false;
        // Every datagram for the port goes to the group's first socket, fd,
        // so that the senders' sockets never take an announcement or a
        // join's answer.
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
        for (;;) {
            if (dok::test::sendFromAddress(fd, master, hostAddr(i), data, len) >= 0)
                return true;
            if (errno != EAGAIN && errno != ENOBUFS)
                return false;
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }

    // Host i's load vector with its next sequence number and the flags,
    // encoded into buf (room for 1,024 bytes), its tmp index (kTmpIndex)
    // the value given; its length, 0 when it cannot be encoded.
    size_t encodeLoad(int i, char* buf, int flags = 0, float tmp = kUsualTmp) {
        int status[4] = {0, 0, 0, 0};
        float li[64] = {0.1f, 0.2f, 0.3f, 5.0f, 1.0f, 2.0f, 1.0f, 0.0f, tmp, 2000.0f, 4000.0f};
        loadVector v = {};
        v.hostNo = i + 1;
        v.status = status;
        v.seqNo = seqNo[(size_t)i].fetch_add(1, std::memory_order_relaxed) + 1;
        v.flags = flags;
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

    // Host i's load vector with its next sequence number and the flags.
    void sendLoad(int i, int flags = 0) {
        char buf[1024];
        const size_t len = encodeLoad(i, buf, flags);
        if (len > 0 && sendFrom(i, buf, len))
            sent++;
    }

    // Host i's load vector with the tmp value given, from its daemon port
    // as any of its updates, not counted in sent: a marker whose value a
    // load query of the host shows once the master has stored it (see
    // hostTmpLoad). False when it could not be sent.
    bool sendMarker(int i, float tmp) {
        char buf[1024];
        const size_t len = encodeLoad(i, buf, 0, tmp);
        return len > 0 && sendFrom(i, buf, len);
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
        std::atomic<unsigned>& ack = acked[(size_t)k + 1];
        while (!stop) {
            const unsigned gen = modeGen.load();
            if (mode.load() != kBurst) {
                ack = gen;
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
            const bool sentBatch = sendBatch(s, hostsOf, batch);
            ack = gen;
            if (!sentBatch)
                return;
        }
    }

    // Reads what waits on the socket: announcements (SEND_CONF answered with
    // the host's static information) and the answers to joins.
    void receive() {
        std::vector<int> now;
        {
            std::lock_guard<std::mutex> lk(listMutex);
            now.swap(toReport);
        }
        for (int host : now)
            report(host);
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
            if (host >= 0 && host == lateHost.load() && !lateStarted.load())
                continue;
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
                    heardBy[(size_t)host]++;
                    masterAnnSDOKConf block{};
                    const bool takeOver = (reg.flags & ANN_SLAVE_CONF) &&
                                          xdr_masterAnnSDOKConf(&xdrs, &block, &hdr) &&
                                          (block.flags & SDOK_CONF_FETCH);
                    if (takeOver)
                        takeOvers[(size_t)host]++;
                    // Counted last: whoever waits for the count sees the
                    // announcement's other counts too.
                    announcements++;
                    checkSum = reg.checkSum;
                    const bool follows = !followsMaster || followsMaster(host, takeOver ? block.hostIndex : -1);
                    if (follows && (reg.flags & SEND_CONF))
                        report(host);
                    xdr_qalfree((xdrproc_t)xdr_masterReg, &reg, &hdr);
                }
            } else if (hdr.refCode == joinRef && host >= 0 && hdr.opCode == DOKE_PROVE_ADDRESS) {
                qalJoinProof proof{};
                if (onJoinProof && xdr_qalJoinProof(&xdrs, &proof, &hdr) && proof.token != nullptr)
                    onJoinProof(host, proof.token);
                xdr_qalfree((xdrproc_t)xdr_qalJoinProof, &proof, &hdr);
            } else if (hdr.refCode == joinRef && host >= 0 && onJoinAnswer) {
                onJoinAnswer(host, hdr.opCode);
            }
            xdr_destroy(&xdrs);
        }
    }

    void answered(int host) {
        std::lock_guard<std::mutex> lk(listMutex);
        toReport.push_back(host);
    }

    // Host i sends its static information, as it does when the master asks.
    void report(int host) {
        if (sendFrom(host, confInfo.data(), confInfo.size()))
            confSent++;
        if (host == lateHost.load() && lateReportedNs.load() == 0)
            lateReportedNs =
                (long)std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        std::lock_guard<std::mutex> lk(listMutex);
        if (!configured[(size_t)host]) {
            configured[(size_t)host] = 1;
            configuredList.push_back(host);
            numConfigured++;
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
            const unsigned gen = modeGen.load();
            const int m = mode.load();
            const size_t count = configuredList.size();
            auto now = Clock::now();
            const double dt = std::chrono::duration<double>(now - last).count();
            last = now;
            if (m != kKeepAlive || count == 0) {
                acked[0] = gen;
                tokens = 0;
                struct pollfd p = {fd, POLLIN, 0};
                poll(&p, 1, 5);
                continue;
            }
            const long r = (long)std::ceil((double)count / exchange);
            tokens = std::min(tokens + dt * (double)r, (double)r * 0.05 + 64);
            for (; tokens >= 1; tokens--)
                sendLoad(configuredList[next++ % count]);
            acked[0] = gen;
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 1);
        }
    }
};


// Whether the process runs (a zombie does not).
inline bool alive(pid_t pid) {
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

// The namespaces of a run: the master's and the simulated hosts' (host 0's
// address and those of hosts 1..count-1 beside it), and the master's route
// to the hosts.
// False with the reason in *why when they cannot be made.
inline bool makeNamespaces(NetnsCluster& cluster, int count, std::string* why) {
    if (!cluster.ok() || !cluster.addHost(kMaster, kMasterAddr) || !cluster.addHost(kSimNs, kHostsGateway)) {
        *why = "the namespaces could not be made";
        return false;
    }
    std::vector<std::string> extra;
    for (int i = 1; i < count; i++)
        extra.push_back(addrText(hostAddr(i)));
    if (!cluster.addAddresses(kSimNs, extra)) {
        *why = "the hosts' addresses could not be added";
        return false;
    }
    auto route = cluster.runOn(kMaster, NetnsCluster::kIp, {"route", "add", "198.19.0.0/16", "via", kHostsGateway}, {});
    if (route->waitExit() != 0) {
        *why = "no route to the hosts: " + route->err();
        return false;
    }
    return true;
}

// Gives the master's namespace a link where no machine answers, for the
// addresses of absentAddr: a pair of virtual interfaces of its own whose far
// end holds no address, reached through a neighbour that never answers.
// What is sent there waits for that neighbour, holding its sender's send
// buffer, until the neighbour is given up (some 3 s, the kernel's default)
// and thrown away, as datagrams to hosts whose machine does not answer on
// the link do; the one neighbour's queue takes a round of any size (its
// bytes raised on this link), and no neighbour entry is made per address.
// False with the reason in *why.
inline bool routeToNoMachine(NetnsCluster& cluster, std::string* why) {
    const std::vector<std::vector<std::string>> steps = {
        {NetnsCluster::kIp, "link", "add", "nomach0", "type", "veth", "peer", "name", "nomach1"},
        {NetnsCluster::kIp, "link", "set", "nomach0", "up"},
        {NetnsCluster::kIp, "link", "set", "nomach1", "up"},
        {"/usr/sbin/sysctl", "-qw", "net.ipv4.neigh.nomach0.unres_qlen_bytes=268435456"},
        {NetnsCluster::kIp, "route", "add", "198.19.128.0/17", "via", "198.18.250.1", "dev", "nomach0", "onlink"},
    };
    for (const auto& step : steps) {
        auto run = cluster.runOn(kMaster, step[0], std::vector<std::string>(step.begin() + 1, step.end()), {});
        if (run->waitExit() != 0) {
            *why = "the link where no machine answers: " + step[1] + " " + step[2] + ": " + run->err();
            return false;
        }
    }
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
// ended (SIGTERM). Null, with the reason in *why, when the log file does not
// appear.
inline dok::test::ProgramRun* startMaster(NetnsCluster& cluster, const std::string& dir, MasterLog* log,
                                          std::string* why, const std::string& wrapper = "") {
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
        *why = "the master's log file cannot be found; its standard error: " + master->err();
        return nullptr;
    }
    return master;
}

// The pid of the master's daemon once it writes its log: a process named
// dok in the master's namespace (a wrapper may have started it as its
// child), else the run's own (a wrapper that runs it in its own process).
inline pid_t daemonPid(const NetnsCluster& cluster, const dok::test::ProgramRun& run) {
    for (const auto& [pid, host] : cluster.processesInside())
        if (host == kMaster && dok::test::readFile("/proc/" + std::to_string(pid) + "/comm") == "dok\n")
            return pid;
    return run.pid();
}

// A load query to the master (over TCP unless options say otherwise) by
// this process's client library (its configuration read, in a namespace
// that reaches the master) in the name of the host asker, of the one host
// named (decisionKind 1), or of the whole cluster when none is: the reply
// decoded into *reply, for the caller to free with xdr_qalfree; false when
// the query failed.
inline bool askLoad(const std::string& asker, const std::string& named, int options, loadReply* reply) {
    char askerName[KX_HOSTNAMELEN + 1];
    char hostName[KX_HOSTNAMELEN + 1];
    snprintf(askerName, sizeof askerName, "%s", asker.c_str());
    snprintf(hostName, sizeof hostName, "%s", named.c_str());
    char* names[2] = {askerName, hostName};
    decisionReq req = {};
    req.decisionKind = named.empty() ? 0 : 1;
    snprintf(req.reqName, sizeof req.reqName, " ");
    req.numHosts = named.empty() ? 99999 : 1;
    snprintf(req.resReq, sizeof req.resReq, " ");
    req.numNames = named.empty() ? 1 : 2;
    req.hostNames = names;
    *reply = {};
    return callDok_(DOK_LOAD_REQ, &req, (xdrproc_t)xdr_decisionReq, reply, (xdrproc_t)xdr_loadReply, kMaster,
                    options, nullptr) >= 0;
}

// One full-cluster load query to the master (askLoad), decoded: its time in
// milliseconds and the hosts it listed (available ones in *available), or a
// negative time when it failed. With watched, whether that host is listed
// available in *watchedAvailable.
inline double loadQuery(const std::string& asker, int* hosts, int* available, int options = CALL_DOK_TCP,
                        const std::string& watched = {}, bool* watchedAvailable = nullptr) {
    loadReply reply;
    auto start = Clock::now();
    const bool answered = askLoad(asker, "", options, &reply);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!answered)
        return -1;
    *hosts = reply.nHost;
    *available = 0;
    if (watchedAvailable != nullptr)
        *watchedAvailable = false;
    for (int i = 0; i < reply.nHost; i++) {
        if (reply.loadEntries[i].status[0] & 0x10000)
            continue;
        (*available)++;
        if (watchedAvailable != nullptr && watched == reply.loadEntries[i].hostName)
            *watchedAvailable = true;
    }
    xdr_qalfree((xdrproc_t)xdr_loadReply, &reply, nullptr);
    return ms;
}

// The tmp index (kTmpIndex) of host `host` as the master holds it, from a
// load query of that host alone over a connection (askLoad): false when the
// query failed or did not list the host.
inline bool hostTmpLoad(const std::string& asker, const std::string& host, float* tmp) {
    loadReply reply;
    if (!askLoad(asker, host, CALL_DOK_TCP, &reply))
        return false;
    bool found = false;
    for (int i = 0; i < reply.nHost && !found; i++) {
        if (host != reply.loadEntries[i].hostName || reply.nIndex <= kTmpIndex)
            continue;
        *tmp = reply.loadEntries[i].li[kTmpIndex];
        found = true;
    }
    xdr_qalfree((xdrproc_t)xdr_loadReply, &reply, nullptr);
    return found;
}

}  // namespace dok::test::sim
