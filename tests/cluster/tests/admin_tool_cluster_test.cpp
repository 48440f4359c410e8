// The administration tool's control commands against daemons started as in
// production (no debug level, so every check of the sender applies): lock
// and unlock as the status word shows them, a reconfiguration that restarts
// the daemon and keeps its lock, a shutdown sent from another host, and the
// refusals a user who is not root, a wrong command line and administrators
// added on a host outside the master list get; and the control commands
// between ordinary hosts of every kind (of the cluster file, added live,
// joined), which each host judges by what the master knows; and a host
// started beside a running master brought in by "announce" long before the
// master's announcement cycle would reach it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/toolkit.h"
#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;
using dok::test::DokStart;

constexpr unsigned kLocked = 0x20000;
constexpr int kAdminPort = 36970;

class AdminToolCluster : public DokCluster {
protected:
    // hostc is outside the master list; the log keeps the information lines
    // a restart and a stop write.
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = dok::test::dokCandidates("198.18.97.");
        l.port = kAdminPort;
        l.masterList = "hosta hostb";
        l.conf = {"QAL_LOG_MASK=LOG_INFO"};
        return l;
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DokCluster::SetUp());
        if (IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(startAll(dok::test::kDokCandidates, DokStart::production()));
    }
    // Waits until the master's load table shows hostc locked, or not.
    bool waitForLock(bool locked) const {
        Table rows;
        Answer a;
        bool seen = waitForTable(
            "hostb", {"load"},
            [&](Table& t) { return t.count("hostc") != 0 && ((statusOf(t["hostc"]) & kLocked) != 0) == locked; },
            &rows, &a);
        if (!seen)
            ADD_FAILURE() << "hostc never " << (locked ? "locked" : "unlocked") << ": " << a.out << a.err;
        return seen;
    }
    // Whether the process itself holds the socket of the daemons' UDP port
    // in its host's namespace (IPv4 or IPv6): /proc's table of the
    // namespace names the socket's inode, and one of the process's
    // descriptors must be that socket.
    bool holdsDaemonPort(pid_t pid) const {
        const std::string proc = "/proc/" + std::to_string(pid);
        std::vector<std::string> inodes;
        for (const auto& row : dok::test::udpRowsOnPort(pid, kAdminPort, {"/net/udp", "/net/udp6"}))
            if (row.size() > 9)
                inodes.push_back("socket:[" + row[9] + "]");
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
            const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            if (!ec && std::find(inodes.begin(), inodes.end(), target) != inodes.end())
                return true;
        }
        return false;
    }
    void expectLine(const Answer& a, int status, const std::string& out, const std::string& err) const {
        EXPECT_EQ(a.status, status) << a.out << a.err;
        EXPECT_EQ(a.out, out);
        EXPECT_EQ(a.err, err);
    }
};

TEST_F(AdminToolCluster, ALockHoldsUntilUnlockedAndThroughARestart) {
    expectLine(admin("hostc", {"lock"}), 0, "OK\n", "");
    ASSERT_TRUE(waitForLock(true));
    expectLine(admin("hostc", {"lock"}), 1, "", "dokadmin: 17 Host already locked\n");
    // The locked host is passed over, also by a placement that overlooks
    // the companion daemons.
    Answer placed = ask("hosta", {"place", "-i", "4"});
    ASSERT_EQ(placed.status, 0) << placed.err;
    EXPECT_EQ(dok::test::dokqTable(placed.out).count("hostc"), 0u) << placed.out;

    // A restart: the daemon starts again from its files and keeps the lock.
    // Started in the foreground (-D), as a service manager starts it, the
    // process the test waits on becomes the new daemon: it never ends, and
    // it is what holds the daemon's port again.
    const pid_t pid = daemon("hostc")->pid();
    expectLine(admin("hostc", {"reconfig"}), 0, "OK\n", "");
    EXPECT_TRUE(eventually([&] { return dok::test::countOf(logOf("hostc"), "Dok starting...") == 2; })) << logTail("hostc");
    EXPECT_TRUE(eventually([&] { return holdsDaemonPort(pid); })) << "the started process does not serve\n"
                                                                   << logTail("hostc");
    EXPECT_FALSE(dok::test::processEnded(pid)) << "the started process ended";
    EXPECT_NE(logOf("hostc").find("Restarting DOK"), std::string::npos) << logTail("hostc");
    // Until the new process listens, nothing answers on its port ("DOK is
    // down"); until the master has given it its configuration, a host
    // outside the master list refuses requests; then it answers that it is
    // still locked.
    Answer again;
    EXPECT_TRUE(eventually([&] {
        again = admin("hostc", {"lock"});
        return again.err != "dokadmin: 5 DOK is down; try later\n" &&
               again.err != "dokadmin: 101 Slave DOK configuration is not ready yet\n";
    })) << logTail("hostc");
    expectLine(again, 1, "", "dokadmin: 17 Host already locked\n");

    // Unlocked from the master's host.
    expectLine(admin("hosta", {"unlock", "hostc"}), 0, "OK\n", "");
    EXPECT_TRUE(waitForLock(false));
    expectLine(admin("hostc", {"unlock"}), 1, "", "dokadmin: 18 Host was not locked\n");

    // A lock for a while ends by itself.
    expectLine(admin("hostc", {"lock", "-t", "1"}), 0, "OK\n", "");
    EXPECT_TRUE(waitForLock(false));
}

TEST_F(AdminToolCluster, AShutdownFromAnotherHostAndTheRefusals) {
    // A user who is not root cannot prove who it is: refused, nothing changed.
    auto asNobody = cluster_->runOn(
        "hostc", "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", dokadminPath(), "lock"}, {"QAL_ENVDIR=" + etcOf("hostc")});
    EXPECT_EQ(asNobody->waitExit(), 1);
    EXPECT_EQ(asNobody->err(), "dokadmin: 14 Operation permission denied by DOK\n");
    expectLine(admin("hostc", {"unlock"}), 1, "", "dokadmin: 18 Host was not locked\n");
    // A wrong command line prints the usage (a bad number with its own line
    // first) and sends nothing.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"lock", "-t", "0"}, {"lock", "-t", "x"}, {"shutdown", "a", "b"}, {"reboot"},
          {"announce", "-n", "0", "hosta"}, {"announce", "-n", "x", "hosta"}, {"announce", "-n", "2"},
          {"announce", "-x"}}) {
        Answer a = admin("hostc", words);
        EXPECT_EQ(a.status, 2) << words[0] << ": " << a.err;
        EXPECT_NE(a.err.find("Usage: dokadmin"), std::string::npos) << words[0] << " " << words.back() << ": "
                                                                    << a.err;
    }

    // A host outside the master list reads no cluster file: no
    // administrators to add there, and its log says so.
    expectLine(admin("hostc", {"addadmins", "hostc", "alice"}), 1, "", "dokadmin: 3 Bad arguments\n");
    EXPECT_TRUE(waitForLog("hostc", "updateConfAdmins: no administrators added: this host reads no cluster file"))
        << logTail("hostc");

    expectLine(admin("hostb", {"shutdown", "hostc"}), 0, "OK\n", "");
    EXPECT_EQ(daemon("hostc")->waitExit(), 0);
    EXPECT_NE(logOf("hostc").find("Dok shutting down: shutdown request received"), std::string::npos)
        << logTail("hostc");
    // Nothing listens there any more.
    expectLine(admin("hostb", {"shutdown", "hostc"}), 1, "", "dokadmin: 5 DOK is down; try later\n");
}

// Root's requests leave from the privileged ports 512-1023. When every one
// is held the tool gives up and says so and what to do; a port whose last
// connection waits out its close (TIME_WAIT, a minute) is taken again for any
// other peer, and only that same peer's refuses it.
TEST_F(AdminToolCluster, RootToolsReusePortsWaitingOutTheirCloseAndSayWhenNoneIsLeft) {
    constexpr int kLowest = 512;
    constexpr int kHighest = 1023;
    constexpr int kOtherPeerPort = 36999;
    auto wildcard = [](int port) {
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        return a;
    };
    auto streamSocket = [](bool reuse) {
        dok::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int on = 1;
        if (reuse)
            setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        return fd;
    };
    auto bindTo = [](const dok::UniqueFd& fd, const struct sockaddr_in& a) {
        return bind(fd.get(), reinterpret_cast<const struct sockaddr*>(&a), sizeof a) == 0;
    };
    // A plain bind (without address reuse) of the port fails: something holds it.
    auto taken = [&](int port) {
        dok::UniqueFd fd = streamSocket(false);
        return !bindTo(fd, wildcard(port)) && errno == EADDRINUSE;
    };

    // Every privileged port of hostc held: by a listening socket, or where a
    // tool's connection of the set-up still waits out its close, by an open
    // connection to hostb's daemon.
    struct sockaddr_in daemonB = wildcard(kAdminPort);
    inet_pton(AF_INET, addressOf("hostb").c_str(), &daemonB.sin_addr);
    auto connectTo = [](const dok::UniqueFd& fd, const struct sockaddr_in& peer) {
        return connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&peer), sizeof peer) == 0;
    };
    std::vector<dok::UniqueFd> held;
    ASSERT_TRUE(cluster_->inHost("hostc", [&] {
        for (int port = kLowest; port <= kHighest; port++) {
            dok::UniqueFd fd = streamSocket(false);
            if (!bindTo(fd, wildcard(port)) || listen(fd.get(), 1) != 0) {
                // A port a socket without address reuse left waiting (a
                // daemon's own) is held once it comes free; one waiting on a
                // connection to hostb is held for hostb already.
                ASSERT_TRUE(dok::test::waitFor([&] {
                    fd = streamSocket(true);
                    return bindTo(fd, wildcard(port)) && (connectTo(fd, daemonB) || errno == EADDRNOTAVAIL);
                })) << port;
            }
            held.push_back(std::move(fd));
        }
    }));
    expectLine(admin("hostc", {"lock", "hostb"}), 1, "",
               "dokadmin: 7 A socket operation has failed: no privileged port is free (512-1023 are all in use, or "
               "wait out closed connections to this daemon for up to a minute); try again in a minute, or run "
               "fewer commands as root at once\n");
    held.clear();

    // Every privileged port of hostc carries a connection that hostc closed
    // first, as a tool closes: the 64 highest to hostb's daemon, the others
    // to another peer (a listener of the test on hostc).
    constexpr int kFirstToOtherPeer = 959;
    int freeTooSoon = 0;
    ASSERT_TRUE(cluster_->inHost("hostc", [&] {
        dok::UniqueFd listener = streamSocket(true);
        struct sockaddr_in otherPeer = wildcard(kOtherPeerPort);
        inet_pton(AF_INET, addressOf("hostc").c_str(), &otherPeer.sin_addr);
        ASSERT_TRUE(bindTo(listener, otherPeer));
        ASSERT_EQ(listen(listener.get(), 1024), 0);
        for (int port = kLowest; port <= kHighest; port++) {
            const bool toOther = port <= kFirstToOtherPeer;
            const struct sockaddr_in& peer = toOther ? otherPeer : daemonB;
            dok::UniqueFd client;
            ASSERT_TRUE(dok::test::waitFor([&] {
                client = streamSocket(true);
                return bindTo(client, wildcard(port));
            })) << port;
            // A port whose last connection to hostb waits yet is refused
            // there already.
            const bool connected = connectTo(client, peer);
            ASSERT_TRUE(connected || (!toOther && errno == EADDRNOTAVAIL)) << port << ": " << strerror(errno);
            dok::UniqueFd served(toOther ? accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1);
            client.reset();
        }
        // The daemon may close some first (those wait out nothing here), but
        // not the first, at 1023, where every tool starts.
        for (int port = kLowest; port <= kFirstToOtherPeer && freeTooSoon == 0; port++)
            if (!taken(port))
                freeTooSoon = port;
        if (freeTooSoon == 0 && !taken(kHighest))
            freeTooSoon = kHighest;
    }));
    // A closed connection's port waits a minute: a machine that took longer
    // to make the 512 connections cannot give this set-up.
    if (freeTooSoon != 0)
        GTEST_SKIP() << "port " << freeTooSoon
                     << " went free before the set-up ended: this machine took more than the minute a closed "
                        "connection's port waits to make the 512 connections";
    // The tool works, to hostb's daemon as to its own host's, also run after
    // run: each next run meets the ports its predecessors' connections
    // still hold.
    for (const char* host : {"hostb", "hostc"}) {
        for (int round = 0; round < 2; round++) {
            expectLine(admin("hostc", {"lock", host}), 0, "OK\n", "");
            expectLine(admin("hostc", {"unlock", host}), 0, "OK\n", "");
        }
    }
}

}  // namespace

namespace {

// Control requests between ordinary hosts of every kind: hosta is the
// master, hostb the other master candidate; hostc and hoste are ordinary
// hosts of the cluster file, hostf is added live and hostg joins (its address
// is in the range); hostx, in the hosts file, is no host of the cluster. Each
// ordinary host keeps no more of the cluster than the candidates and itself,
// and hostb no more than the cluster file, so each must ask the master about
// a sender it does not know.
class OrdinaryHostsControlCluster : public DokCluster {
protected:
    static inline const std::string kNet = "198.18.98.";
    std::string liveDir() const { return dirOf("hosta") + "/live"; }

    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", kNet + "1"}, {"hostb", kNet + "2"}, {"hostc", kNet + "3"},
                   {"hoste", kNet + "5"}, {"hostf", kNet + "6"}, {"hostg", kNet + "7"}};
        l.others = {{"hostx", kNet + "9"}};
        l.port = 36980;
        l.masterList = "hosta hostb";
        l.conf = {"QAL_LOG_MASK=LOG_INFO"};
        l.clusterFile = dok::test::dokClusterFile({{"hosta", ""}, {"hostb", ""}, {"hostc", ""}, {"hoste", ""}},
                                                  "QAL_HOST_ADDR_RANGE = " + kNet + "7\n");
        return l;
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DokCluster::SetUp());
        if (IsSkipped())
            return;
        std::filesystem::create_directories(liveDir());
        setConf("hosta", {"QAL_LIVE_CONFDIR=" + liveDir()});
        setConf("hostg", {"QAL_DYNAMIC_HOST_WAIT_TIME=1"});
        ASSERT_NE(start("hosta", DokStart::production()), nullptr);
        ASSERT_TRUE(waitForMaster({"hosta"}, "hosta"));
        Answer added = admin("hosta", {"livehost", "hostf"});
        ASSERT_EQ(added.status, 0) << added.out << added.err << logTail("hosta");
        for (const char* h : {"hostb", "hostc", "hoste", "hostf", "hostg"})
            ASSERT_NE(start(h, DokStart::production()), nullptr);
        ASSERT_TRUE(waitForMaster({"hostb"}, "hosta"));
        ASSERT_TRUE(waitForAvailable("hosta", {"hosta", "hostb", "hostc", "hoste", "hostf", "hostg"}));
    }
    // Whether the answer was the one expected (the failure recorded if not).
    bool expectLine(const Answer& a, const std::string& out, const std::string& err, const std::string& what) const {
        EXPECT_EQ(a.out + a.err, out + err) << what << "\n" << logTail(what.substr(what.rfind(' ') + 1));
        EXPECT_EQ(a.status, err.empty() ? 0 : 1) << what;
        return a.out + a.err == out + err && a.status == (err.empty() ? 0 : 1);
    }
};

TEST_F(OrdinaryHostsControlCluster, RootOfAnyHostControlsAnyOtherAndOthersAreToldNo) {
    struct Case {
        std::string from, to;
    };
    // Each kind of ordinary host asks, and is asked by, another kind.
    const std::vector<Case> cases = {{"hostc", "hoste"}, {"hostc", "hostf"}, {"hostc", "hostg"},
                                     {"hostf", "hostg"}, {"hostg", "hostc"}, {"hoste", "hostf"}};
    for (const Case& c : cases) {
        const std::string what = c.from + " -> " + c.to;
        expectLine(admin(c.from, {"lock", c.to}), "OK\n", "", "lock " + what);
        expectLine(admin(c.from, {"lock", c.to}), "", "dokadmin: 17 Host already locked\n", "lock again " + what);
        expectLine(runToolAsNobody(c.from, dokadminPath(), {"unlock", c.to}), "",
                   "dokadmin: 14 Operation permission denied by DOK\n", "unlock as nobody " + what);
        expectLine(admin(c.from, {"unlock", c.to}), "OK\n", "", "unlock " + what);
    }
    // A restart of every kind from an ordinary host, then the stop of each
    // once the new daemon serves again.
    for (const char* to : {"hoste", "hostf", "hostg"}) {
        if (expectLine(admin("hostc", {"reconfig", to}), "OK\n", "", std::string("reconfig hostc -> ") + to)) {
            EXPECT_TRUE(waitForLog(to, "Restarting DOK")) << logTail(to);
        }
    }
    for (const char* to : {"hoste", "hostf", "hostg"}) {
        Answer a;
        EXPECT_TRUE(eventually([&] {
            a = admin("hostc", {"shutdown", to});
            // Until the new daemon serves and knows its master again, each
            // answer says to try again.
            return a.err != "dokadmin: 5 DOK is down; try later\n" &&
                   a.err != "dokadmin: 101 Slave DOK configuration is not ready yet\n" &&
                   a.err != "dokadmin: 4 Cannot locate master DOK now, try later\n";
        })) << to << ": " << a.err;
        if (expectLine(a, "OK\n", "", std::string("shutdown hostc -> ") + to)) {
            EXPECT_TRUE(waitForLog(to, "Dok shutting down: shutdown request received")) << logTail(to);
        }
    }
    EXPECT_EQ(logOf("hoste").find("Invalid opCode"), std::string::npos) << logTail("hoste");
}

// The files of a host (its environment file and, on a master candidate, the
// cluster file's administrators) are changed by root of any host of the
// cluster, judged as the other changes are: from a host added live and from
// one that joined, to an ordinary host and to the candidate that is not the
// master, neither of which knew the sender when it started. A machine
// outside the cluster is refused everywhere and changes nothing, also where
// it asks the master to remove or announce to a host.
TEST_F(OrdinaryHostsControlCluster, RootOfAnyHostChangesTheFilesOfAnother) {
    struct Case {
        std::string from, to;
    };
    const std::vector<Case> cases = {{"hostf", "hostc"}, {"hostf", "hostb"}, {"hostg", "hostc"}, {"hostg", "hostb"}};
    for (const Case& c : cases) {
        const std::string what = c.from + " -> " + c.to;
        const std::string key = "QAL_SET_BY_" + c.from;
        expectLine(admin(c.from, {"setconf", c.to, key + "=yes"}), "OK\n", "", "setconf " + what);
        EXPECT_NE(dok::test::readFile(etcOf(c.to) + "/qal.conf").find("\n" + key + "=yes\n"), std::string::npos)
            << what;
        const std::string admin_ = "admin_" + c.from;
        if (c.to == "hostb") {
            expectLine(admin(c.from, {"addadmins", c.to, admin_}), "OK\n", "", "addadmins " + what);
            EXPECT_NE(dok::test::readFile(confOf(c.to) + "/qal.cluster.c1").find(" " + admin_), std::string::npos)
                << what;
        } else {
            // A host outside the master list reads no cluster file: past the
            // sender's check, it says so.
            expectLine(admin(c.from, {"addadmins", c.to, admin_}), "", "dokadmin: 3 Bad arguments\n",
                       "addadmins " + what);
        }
        EXPECT_EQ(logOf(c.to).find("refused: not a privileged port of a host of the cluster"), std::string::npos)
            << logTail(c.to);
    }
    EXPECT_TRUE(waitForLog("hostc", "updateConfAdmins: no administrators added: this host reads no cluster file"))
        << logTail("hostc");

    // hostx is in the hosts file, outside the cluster.
    for (const std::string to : {"hostc", "hostb", "hosta"}) {
        // The master reads the live copy live reconfiguration wrote.
        const std::string clusterFile = (to == "hosta" ? liveDir() : confOf(to)) + "/qal.cluster.c1";
        const std::string clusterBefore = dok::test::readFile(clusterFile);
        for (const std::vector<std::string>& words : {std::vector<std::string>{"setconf", to, "QAL_SET_BY_hostx=yes"},
                                                      {"addadmins", to, "admin_hostx"}}) {
            auto run = cluster_->runOn("hostx", dokadminPath(), words, {"QAL_ENVDIR=" + etcOf("hostc")});
            expectLine(Answer{run->waitExit(), run->out(), run->err()}, "",
                       "dokadmin: 57 Request from a non-QAL host rejected\n", words[0] + " hostx -> " + to);
        }
        EXPECT_EQ(dok::test::readFile(etcOf(to) + "/qal.conf").find("hostx"), std::string::npos) << to;
        EXPECT_EQ(dok::test::readFile(clusterFile), clusterBefore) << to;
    }
    // Its root's changes at the master hear the same when they ask who the
    // master is, whichever candidate answers first: the master, or hostb
    // with the master's word on hostx (told to try again while the master
    // still looks the address up).
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"rmhost", "hoste"}, {"announce", "hoste"}}) {
        Answer a;
        EXPECT_TRUE(eventually([&] {
            auto run = cluster_->runOn("hostx", dokadminPath(), words, {"QAL_ENVDIR=" + etcOf("hostc")});
            a = Answer{run->waitExit(), run->out(), run->err()};
            return a.err.find("try again") == std::string::npos;
        })) << a.err;
        expectLine(a, "", "dokadmin: 57 Request from a non-QAL host rejected\n", words[0] + " hostx -> hosta");
    }
    EXPECT_TRUE(waitForAvailable("hosta", {"hosta", "hostb", "hostc", "hoste", "hostf", "hostg"}));
}

}  // namespace

namespace {

// hosta is the master; hostc, an ordinary host listed next, sends the
// request; hostb, an ordinary host, is listed after hosts with no machine
// (addresses no route leads to). Each sample interval (0.5 s) the master
// announces itself to the next slice of its hosts, one host or, once they
// are unavailable, two (the cycle, 1000 x 0.5 s, is longer than the walk):
// hostb's turn comes some 250 s or more after the master's start, beyond any
// wait of the test. Until an announcement reaches it, hostb sends the master
// nothing.
class AnnounceToolCluster : public DokCluster {
protected:
    static constexpr int kAbsent = 1000;
    static inline const std::string kNet = "198.18.99.";

    static std::string absentName(int i) { return "absent" + std::to_string(i); }

    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", kNet + "1"}, {"hostb", kNet + "2"}, {"hostc", kNet + "3"}};
        l.port = 36990;
        l.masterList = "hosta";
        std::vector<dok::test::DokServer> servers = {{"hosta", ""}, {"hostc", ""}};
        for (int i = 0; i < kAbsent; i++) {
            servers.push_back({absentName(i), ""});
            l.extraHostLines += "10.99." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " " +
                                absentName(i) + "\n";
        }
        servers.push_back({"hostb", ""});
        l.clusterFile = dok::test::dokClusterFile(servers, "HOST_INACTIVITY_LIMIT = 1001\n");
        return l;
    }
    // hostb's row of the master's load table: whether it is available.
    bool hostbAvailable(Table& t) const {
        return t.count("hostb") != 0 && !t["hostb"]["STATUS"].empty() && (statusOf(t["hostb"]) & kUnavailable) == 0;
    }
};

TEST_F(AnnounceToolCluster, AHostStartedBesideARunningMasterComesInOnceAnnounced) {
    // hostc and hostb in debug mode: a host that knows no master answers no
    // ping, for which a start as in production would wait. hostc, up before
    // the master, hears its take-over, which goes to every host at once.
    ASSERT_NE(start("hostc"), nullptr);
    ASSERT_NE(start("hosta", DokStart::production()), nullptr);
    ASSERT_TRUE(waitForMaster({"hosta", "hostc"}, "hosta"));
    ASSERT_NE(start("hostb"), nullptr);
    Answer a = ask("hosta", {"load"});
    ASSERT_EQ(a.status, 0) << a.err;
    Table before = dok::test::dokqTable(a.out);
    ASSERT_FALSE(hostbAvailable(before)) << a.out;

    const Answer announced = admin("hostc", {"announce", "hostb"});
    ASSERT_EQ(announced.out + announced.err, "OK\n");
    ASSERT_EQ(announced.status, 0);
    Table rows;
    EXPECT_TRUE(waitForTable("hosta", {"load"}, [&](Table& t) { return hostbAvailable(t); }, &rows, &a))
        << "hostb never reported to the master: " << a.out.substr(0, 2000) << a.err << "\n"
        << logTail("hostb");
}

}  // namespace
