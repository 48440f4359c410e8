// Shared by the tests of the daemon's TCP side: the dispatch fixture's
// namespace, hosts and UDP socket, with the daemon's listening TCP channel on
// the same port; turns of the main loop's TCP part (the wait, the accept, the
// ready channels) run until an event the test names; raw TCP clients on an
// address and source port of the test's choice; the query children the
// daemon forks, recorded and reaped, and held on request in a gate so that
// a test can look at one while the daemon goes on serving; remote clusters
// built by hand.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/seams.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_io.h"
#include "comm/channel/channel_sock.h"
#include "comm/wire/codec.h"
#include "comm/wire/query_msg.h"
#include "daemon/core/client_queries.h"
#include "daemon/core/tcp_dispatch.h"
#include "daemon/master/call_master.h"
#include "daemon/membership/live_reconfig.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/tests/channel_queue.h"
#include "daemon/tests/dispatch_fixture.h"
#include "tests/support/fake_dok.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {

// A client's end of a TCP connection to the daemon, from an address and a
// source port of the test's choice (0: any), sending raw requests and reading
// whole replies or the daemon's close.
class TcpClient {
public:
    TcpClient(const std::string& address, int port = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_storage self = ipv4Address(address, port);
        struct sockaddr_storage daemon = ipv4Address(kLocalAddr, kDokPort);
        if (bind(fd_, reinterpret_cast<struct sockaddr*>(&self), sizeof(struct sockaddr_in)) != 0 ||
            connect(fd_, reinterpret_cast<struct sockaddr*>(&daemon), sizeof(struct sockaddr_in)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~TcpClient() {
        if (fd_ >= 0)
            close(fd_);
    }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    int port() const { return boundPort(fd_); }
    // The address and port this end is bound to.
    struct sockaddr_in local() const {
        struct sockaddr_in self = {};
        socklen_t len = sizeof self;
        if (fd_ >= 0)
            getsockname(fd_, reinterpret_cast<struct sockaddr*>(&self), &len);
        return self;
    }

    void send(const std::string& bytes) {
        EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()) << strerror(errno);
    }

    // The next whole reply; none when the daemon closed the connection first
    // (or nothing came within the event deadline).
    std::optional<RawReply> receive() {
        std::string head;
        if (!readExactly(16, head))
            return std::nullopt;
        uint32_t words[4];
        memcpy(words, head.data(), sizeof words);
        std::string body;
        if (!readExactly(ntohl(words[2]), body))
            return std::nullopt;
        RawReply r;
        r.size = head.size() + body.size();
        XDR xdrs;
        xdrmem_create(&xdrs, head.data(), (u_int)head.size(), XDR_DECODE);
        initNUVHeader_(&r.hdr);
        EXPECT_TRUE(xdr_NUVHeader(&xdrs, &r.hdr));
        xdr_destroy(&xdrs);
        r.body = body;
        return r;
    }
    // True once the daemon has closed its end and nothing more is to be
    // read (waited for within the event deadline).
    bool closedByDaemon() {
        std::string rest;
        return !readExactly(1, rest) && eof_;
    }
    // True while the connection is open with nothing to read.
    bool openAndQuiet() const {
        struct pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

private:
    bool readExactly(size_t n, std::string& out) {
        out.clear();
        while (out.size() < n) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, (int)dok::test::kEventDeadline.count() * 1000) != 1)
                return false;
            char buf[4096];
            ssize_t got = read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) {
                eof_ = got == 0 || errno == ECONNRESET;
                return false;
            }
            out.append(buf, (size_t)got);
        }
        return true;
    }

    int fd_ = -1;
    bool eof_ = false;
};

// The body of a decision request naming hosts (the requester first).
inline std::string decisionBody(const std::vector<std::string>& names, int options = 0, int kind = 1,
                                int numHosts = 1) {
    decisionReq req;
    memset(&req, 0, sizeof req);
    req.decisionKind = kind;
    req.options = options;
    strcpy(req.reqName, " ");
    req.numHosts = numHosts;
    strcpy(req.resReq, " ");
    std::vector<std::string> copies(names);
    std::vector<char*> pointers;
    for (std::string& n : copies)
        pointers.push_back(n.data());
    req.numNames = (int)pointers.size();
    req.hostNames = pointers.data();
    char buf[8192];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    EXPECT_TRUE(xdr_decisionReq(&xdrs, &req, &hdr));
    std::string body(buf, xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return body;
}

// The sender's name a host asks the master about (DOK_VALID_HOST), as a
// stand-in master reads it; "" for another request or one it cannot read.
inline std::string nameAskedAbout(const dok::test::Request& r) {
    if (r.hdr.opCode != DOK_VALID_HOST)
        return "";
    decisionReq req = {};
    std::string asked;
    if (dok::test::decodeBody((xdrproc_t)xdr_decisionReq, &req, r) && req.numNames == 2)
        asked = req.hostNames[1];
    XDR release;
    release.x_op = XDR_FREE;
    xdr_decisionReq(&release, &req, nullptr);
    return asked;
}

// The address a host asks the master about (DOK_VALID_HOST): the question's
// first name, which a host that is not the master fills with the sender's
// numeric address, as the master reads it (dok::questionAddress); "" for
// another request, one it cannot read or one that carries no address.
inline std::string addressAskedAbout(const dok::test::Request& r) {
    if (r.hdr.opCode != DOK_VALID_HOST)
        return "";
    decisionReq req = {};
    std::string asked;
    struct sockaddr_storage address;
    if (dok::test::decodeBody((xdrproc_t)xdr_decisionReq, &req, r) && dok::questionAddress(req, &address))
        asked = dok::questionAddressText(&address);
    XDR release;
    release.x_op = XDR_FREE;
    xdr_decisionReq(&release, &req, nullptr);
    return asked;
}

inline RawHeader tcpReq(int code, int ref = 77) {
    RawHeader h;
    h.opCode = code;
    h.refCode = ref;
    return h;
}

// The query children: every fork is recorded; a child may be held in the
// gate just before its handler, where it tells its pid and waits for the
// word to go on.
struct QueryChildren {
    static std::vector<pid_t>& pids() {
        static std::vector<pid_t> all;
        return all;
    }
    static pid_t recordedFork() {
        pid_t pid = fork();
        if (pid > 0)
            pids().push_back(pid);
        return pid;
    }
    static int* gate() {
        static int fds[4] = {-1, -1, -1, -1};  // pid pipe (read, write), go pipe (read, write)
        return fds;
    }
    // In the child: its own copies of the test's ends go first, so that the
    // test closing the go pipe's write end is the word to go on.
    static void holdInGate(int) {
        close(gate()[0]);
        close(gate()[3]);
        pid_t self = getpid();
        ssize_t ignored = write(gate()[1], &self, sizeof self);
        char go;
        ignored = read(gate()[2], &go, 1);
        (void)ignored;
    }
};

class TcpFixture : public DispatchFixture {
protected:
    void SetUp() override {
        DispatchFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        dok::resetTcpDispatch();
        memset(iTcpCnt, 0, sizeof iTcpCnt);
        QueryChildren::pids().clear();
        forkHook_.emplace(dokQueryForkHook, &QueryChildren::recordedFork);
    }
    void TearDown() override {
        openGate();
        reapChildren();
        dok::resetTcpDispatch();
        if (dokTcpSock >= 0)
            chanClose_(dokTcpSock);
        dokTcpSock = -1;
        childHook_.reset();
        forkHook_.reset();
        jxUsePrivilegedPorts = 1;
        dok_debug = 0;
        DispatchFixture::TearDown();
    }

    // The daemon's UDP socket (as the mode says) and its listening TCP
    // channel on the same port.
    void startTcpDaemon(DaemonMode mode = DaemonMode::Channel) {
        ASSERT_EQ(chanInit_(), 0);
        startDaemon(mode);
        dokTcpSock = chanServSocketExt_(SOCK_STREAM, kDokPort, 64, CHAN_OPT_REUSEADDR);
        ASSERT_GE(dokTcpSock, 0);
    }

    // One turn of the loop's TCP part: the wait, the answers about senders
    // that came meanwhile (the changes that waited for them served), the
    // accept when the listening channel is ready, the ready channels. A
    // datagram waiting on a UDP channel socket ends the wait too, and so does
    // the test's own descriptor wakeFd (when not -1); the test serves them
    // itself.
    void tcpTurn(int wakeFd = -1) {
        Masks sockmask, chanmask;
        memset(&sockmask, 0, sizeof sockmask);
        memset(&chanmask, 0, sizeof chanmask);
        if (wakeFd >= 0)
            FD_SET(wakeFd, &sockmask.rmask);
        FD_SET(dok::senderAnswersFd(), &sockmask.rmask);
        struct timeval deadline = {(time_t)dok::test::kEventDeadline.count(), 0};
        const int ready = chanSelect_(&sockmask, &chanmask, &deadline);
        dok::serveNamedSenders([](char* buf, int len, struct sockaddr_storage* from) {
            dok::serveHeldUdpRequest(buf, len, from);
        });
        dok::serveHeldChanges();
        if (ready <= 0)
            return;
        if (FD_ISSET(dokTcpSock, &chanmask.rmask))
            doAcceptConn(&chanmask);
        clusterIO(&chanmask);
    }
    // Turns until done() holds; false when it never did. A wait ends also
    // when wakeFd (when not -1) is readable.
    bool turnUntil(const std::function<bool()>& done, int wakeFd = -1) {
        auto until = std::chrono::steady_clock::now() + dok::test::kEventDeadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            tcpTurn(wakeFd);
        }
        return true;
    }
    // Turns until the daemon has dealt with one more connection.
    bool acceptOne() {
        const int seen = ioCounters.tcpConnects + ioCounters.tcpRejected;
        return turnUntil([&] { return ioCounters.tcpConnects + ioCounters.tcpRejected > seen; });
    }
    // Turns until one more request of the code has been read.
    bool readOne(int code) {
        const int seen = iTcpCnt[code];
        return turnUntil([&] { return iTcpCnt[code] > seen; });
    }

    // The daemon's channel of a client's connection, -1 when it has none:
    // the peer's address and port both, as clients of other addresses may
    // have been given the same port.
    static int channelOf(const TcpClient& client) {
        const struct sockaddr_in self = client.local();
        for (int c = 0; c < chanIndex; c++) {
            int sock = chanSock_(c);
            struct sockaddr_in peer = {};
            socklen_t len = sizeof peer;
            if (sock >= 0 && getpeername(sock, reinterpret_cast<struct sockaddr*>(&peer), &len) == 0 &&
                peer.sin_port == self.sin_port && peer.sin_addr.s_addr == self.sin_addr.s_addr)
                return c;
        }
        return -1;
    }
    // A client connected and accepted; its channel in *channel.
    std::unique_ptr<TcpClient> connected(const std::string& address, int* channel, int port = 0) {
        auto client = std::make_unique<TcpClient>(address, port);
        EXPECT_TRUE(client->ok()) << address << ":" << port << ": " << strerror(errno);
        EXPECT_TRUE(acceptOne());
        *channel = channelOf(*client);
        EXPECT_GE(*channel, 0) << "the connection is kept";
        return client;
    }

    // This host is not the master: hostb (at kPeerAddr) is, a stand-in
    // daemon listening on the TCP port given; the caller says what it answers.
    std::unique_ptr<dok::test::FakeDok> underAStandInMaster(int port) {
        masterMe = 0;
        isMasterCandidate = 0;
        myClusterPtr->masterPtr = peerNode_;
        myClusterPtr->masterKnown = 1;
        peerNode_->statInfo.portno = htons((uint16_t)port);
        return std::make_unique<dok::test::FakeDok>(kPeerAddr, port);
    }

    // Children stop in the gate until openGate.
    void closeGate() {
        int* g = QueryChildren::gate();
        ASSERT_EQ(pipe2(g, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(g + 2, O_CLOEXEC), 0);
        childHook_.emplace(dokQueryChildHook, &QueryChildren::holdInGate);
    }
    // The pid of the next child that reached the gate; -1 when none came.
    pid_t childInGate() {
        struct pollfd p = {QueryChildren::gate()[0], POLLIN, 0};
        pid_t pid = -1;
        if (poll(&p, 1, (int)dok::test::kEventDeadline.count() * 1000) != 1 ||
            read(QueryChildren::gate()[0], &pid, sizeof pid) != (ssize_t)sizeof pid)
            return -1;
        return pid;
    }
    // Lets every held child (and every later one) go on.
    void openGate() {
        int* g = QueryChildren::gate();
        for (int i = 0; i < 4; i++) {
            if (g[i] >= 0)
                close(g[i]);
            g[i] = -1;
        }
    }
    // Waits for every child; the exit statuses in order of forking.
    std::vector<int> reapChildren() {
        std::vector<int> statuses;
        for (pid_t pid : QueryChildren::pids()) {
            int status = -1;
            waitpid(pid, &status, 0);
            statuses.push_back(status);
        }
        QueryChildren::pids().clear();
        return statuses;
    }

    // The sockets (by inode) a process holds.
    static std::set<ino_t> socketsOf(pid_t pid) {
        std::set<ino_t> out;
        std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* d = opendir(dir.c_str());
        if (d == nullptr)
            return out;
        while (struct dirent* e = readdir(d)) {
            struct stat st;
            if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
                out.insert(st.st_ino);
        }
        closedir(d);
        return out;
    }
    static ino_t inodeOf(int fd) {
        struct stat st;
        return fstat(fd, &st) == 0 ? st.st_ino : 0;
    }

    // A remote cluster with one server, connected and taking part in the
    // exchange, equivalent and with the given cache interval; its data as
    // old as the times say.

    clusterNode* remoteCluster(const std::string& name, const std::string& host, int cacheInterval = 60) {
        clusterNode* c = addCluster(name.c_str(), nullptr, "f", 3);
        EXPECT_NE(c, nullptr);
        if (c == nullptr)
            return nullptr;
        hostNode* h = initHostNode();
        h->name = strdup(host.c_str());
        c->servers = c->serversTail = h;
        c->numServers = 1;
        c->status = CLUST_ACTIVE | CLUST_CONNECT | CLUST_EQUIV;
        c->cacheInterval = cacheInterval;
        return c;
    }

    std::optional<dok::test::ScopedHook<pid_t (*)(void)>> forkHook_;
    std::optional<dok::test::ScopedHook<void (*)(int)>> childHook_;
};

}  // namespace daemontest
