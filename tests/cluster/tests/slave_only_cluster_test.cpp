// A host outside the master list among real daemons: master candidate A,
// host C outside the master list and a namespace X that is no cluster host,
// each in a network namespace of its own. C starts unconfigured with the
// candidates and itself; it answers the ready requests only, the shutdown
// code only to itself. With QAL_GET_CONF=DOK, C first waits for a master's
// announcement, served meanwhile only for the shutdown requests, and takes
// the configuration from a test master in A's namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comm/wire/admin_msg.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "daemon/tests/raw_request.h"
#include "tests/support/dok_cluster.h"
#include "tests/support/fake_dok.h"
#include "tests/support/netns_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using daemontest::RawHeader;
using daemontest::RawReply;
using daemontest::RawSender;
using dok::test::NetnsCluster;

constexpr int kPort = 36535;
const char kA[] = "198.18.35.1";
const char kC[] = "198.18.35.3";
const char kX[] = "198.18.35.9";

std::string buildPath(const std::string& relative) {
    return std::string(DOK_BUILD_DIR) + "/" + relative;
}

const char kShared[] =
    "Begin Cluster\nCLUSTERNAME\nc1\nEnd Cluster\n\n"
    "Begin HostType\nTYPENAME\nX86_64\nEnd HostType\n\n"
    "Begin Resource\nRESOURCENAME  TYPE     INTERVAL  INCREASING  DESCRIPTION\n"
    "bigmem        Boolean  ()        ()          (big memory)\nEnd Resource\n";

// Only A is in the cluster file: C is known to nobody but itself.
const char kClusterFile[] =
    "Begin ClusterAdmins\nADMINISTRATORS = root\nEnd ClusterAdmins\n\n"
    "Begin Parameters\nEXINTERVAL = 1\nEDOK_POLL_INTERVAL = 0.5\nPROBE_TIMEOUT = 1\nEnd Parameters\n\n"
    "Begin Host\nHOSTNAME  MODEL  TYPE  SERVER  RESOURCES\nhosta     !      !     1       ()\nEnd Host\n";

// The body of a control request: root's authentication block.
std::string rootBlock() {
    qalAuth a;
    memset(&a, 0, sizeof a);
    snprintf(a.user, sizeof a.user, "%s", "root");
    a.options = 2;
    return dok::test::encodeBody((xdrproc_t)xdr_qalAuth, &a);
}

class SlaveOnlyCluster : public testing::Test {
protected:
    void SetUp() override {
        std::string why = NetnsCluster::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        cluster_ = std::make_unique<NetnsCluster>();
        ASSERT_TRUE(cluster_->ok());
        ASSERT_TRUE(cluster_->addHost("hosta", kA));
        ASSERT_TRUE(cluster_->addHost("hostc", kC));
        ASSERT_TRUE(cluster_->addHost("hostx", kX));
        // X has no name in the cluster.
        const std::string hosts = std::string(kA) + " hosta\n" + kC + " hostc\n";
        for (const char* h : {"hosta", "hostc"}) {
            const std::string dir = cluster_->dirOf(h);
            dok::test::writeFile(dir + "/conf/hosts", hosts);
            dok::test::writeFile(dir + "/conf/qal.shared", kShared);
            dok::test::writeFile(dir + "/conf/qal.cluster.c1", kClusterFile);
            std::filesystem::create_directories(dir + "/log");
            writeConf(h, "");
        }
    }
    void TearDown() override { cluster_.reset(); }

    // The host's environment file with the extra lines.
    void writeConf(const std::string& host, const std::string& extra, bool port = true) {
        const std::string dir = cluster_->dirOf(host);
        std::string text = "QAL_ENABLE_NUV=n\nQAL_MASTER_LIST=\"hosta\"\nQAL_CONFDIR=" + dir +
                           "/conf\nQAL_SERVERDIR=" + buildPath("daemon") + "\nQAL_LOGDIR=" + dir + "/log\n";
        if (port)
            text += "QAL_DOK_PORT=" + std::to_string(kPort) + "\n";
        dok::test::writeFile(dir + "/etc/qal.conf", text + extra);
    }

    // The daemon in debug mode (-2: in the foreground, logging to standard
    // error, the request checks off), or as in service (-D: in the
    // foreground, the request checks on).
    dok::test::ProgramRun* start(const std::string& host, const std::string& program = "daemon/dok",
                                 bool debug = true) {
        auto* run = cluster_->start(host, buildPath(program), {debug ? "-2" : "-D", "-d", cluster_->dirOf(host) + "/etc"},
                                    {});
        if (debug) {
            EXPECT_TRUE(run->waitForErr("Dok starting")) << run->err();
        }
        return run;
    }

    // A socket in the host's namespace on the address and the kind of port.
    std::unique_ptr<RawSender> sender(const std::string& host, const std::string& address,
                                      RawSender::Port kind = RawSender::Port::Ordinary) {
        std::unique_ptr<RawSender> s;
        EXPECT_TRUE(cluster_->inHost(host, [&] { s = std::make_unique<RawSender>(address, kind, kPort); }));
        EXPECT_TRUE(s != nullptr && s->ok()) << host;
        return s;
    }

    static std::string request(int code, int refCode, const std::string& body = "") {
        RawHeader h;
        h.opCode = code;
        h.refCode = refCode;
        return daemontest::rawRequest(h, body);
    }

    // Sends the request and returns the reply with its reference number
    // (other replies are skipped), or none within the wait (the event
    // deadline by default).
    static std::optional<RawReply> ask(RawSender& s, const std::string& to, int code, const std::string& body = "",
                                       std::chrono::milliseconds wait = dok::test::kEventDeadline) {
        static int ref = 100;
        const int refCode = ++ref;
        s.send(request(code, refCode, body), daemontest::ipv4Address(to, kPort));
        std::optional<RawReply> r;
        dok::test::waitFor([&] { return (r = s.receiveNow()).has_value() && r->hdr.refCode == refCode; }, wait);
        return r.has_value() && r->hdr.refCode == refCode ? r : std::nullopt;
    }
    // Asks again until a reply comes (a daemon may still be opening its
    // socket), or none at the event deadline.
    static std::optional<RawReply> askUntilAnswered(RawSender& s, const std::string& to, int code) {
        std::optional<RawReply> r;
        dok::test::waitFor([&] { return (r = ask(s, to, code, "", std::chrono::milliseconds(500))).has_value(); });
        return r;
    }

    // The code C gives its own shutdown-code request, asked from its own
    // namespace until it answers; -1 for no reply.
    int shutdownCodeOfC() {
        auto self = sender("hostc", kC);
        auto r = askUntilAnswered(*self, kC, DOK_GET_SHUTDOWNCODE);
        return r.has_value() ? r->hdr.opCode : -1;
    }

    // A master in A's namespace on the daemon port whose dynamic joins are
    // disabled: it refuses every request to join outright.
    std::unique_ptr<dok::test::FakeDok> refusingMaster() {
        std::unique_ptr<dok::test::FakeDok> m;
        EXPECT_TRUE(cluster_->inHost("hosta", [&] { m = std::make_unique<dok::test::FakeDok>(kA, kPort); }));
        if (m != nullptr)
            m->always({dok::test::refuse(DOKE_ADDHOST_DENIED)});
        return m;
    }

    std::unique_ptr<NetnsCluster> cluster_;
};

// C unconfigured: it answers a ping from A and tells A its configuration is
// not ready; X, no cluster host, gets nothing; the shutdown code goes to C
// itself only; the check mode names it a slave-only host.
TEST_F(SlaveOnlyCluster, AHostOutsideTheMasterListStartsUnconfiguredWithTheCandidatesAndItself) {
    start("hosta");
    auto* c = start("hostc");
    auto fromA = sender("hosta", kA);
    auto ping = askUntilAnswered(*fromA, kC, DOK_PING);
    ASSERT_TRUE(ping.has_value()) << c->err();
    EXPECT_EQ(ping->hdr.opCode, DOKE_OK);
    auto info = ask(*fromA, kC, DOK_GET_HOSTINFO);
    ASSERT_TRUE(info.has_value()) << c->err();
    EXPECT_EQ(info->hdr.opCode, DOKE_CONF_NOT_READY);
    EXPECT_EQ(shutdownCodeOfC(), DOKE_OK);

    // X, no cluster host, is refused before any handler: the dispatcher
    // answers a client outside the cluster that its host is unknown. A's
    // shutdown-code request goes unanswered. The refusal is logged for X's
    // first request only: later ones of the interval are counted, not logged.
    auto fromX = sender("hostx", kX);
    for (int code : {DOK_GET_HOSTINFO, DOK_GET_SHUTDOWNCODE}) {
        SCOPED_TRACE(code);
        auto r = ask(*fromX, kC, code);
        ASSERT_TRUE(r.has_value()) << c->err();
        EXPECT_EQ(r->hdr.opCode, DOKE_UNKNOWN_HOST);
        if (code == DOK_GET_HOSTINFO) {
            EXPECT_TRUE(c->waitForErr("dispatchUdpRequest: Received request <" + std::to_string(code) +
                                      "> from non-QAL host " + kX))
                << c->err();
        }
    }
    auto otherA = sender("hosta", kA);
    otherA->send(request(DOK_GET_SHUTDOWNCODE, 3), daemontest::ipv4Address(kC, kPort));
    EXPECT_TRUE(c->waitForErr("getShutdownCodeReq(): Request from non-local host: <hosta>")) << c->err();
    // Everything sent before has been handled once a later ping is answered.
    ASSERT_TRUE(ask(*fromA, kC, DOK_PING).has_value());
    EXPECT_FALSE(otherA->receiveNow().has_value());

    auto check = cluster_->runOn("hostc", buildPath("daemon/dok"), {"-C", "-d", cluster_->dirOf("hostc") + "/etc"}, {});
    EXPECT_EQ(check->waitExit(), 248) << check->err();
    EXPECT_EQ(check->out(), "Current host is a slave-only DOK host\n");
}

// A refusal of the master with the automatic shutdown on changes the code C
// gives itself to 39.
TEST_F(SlaveOnlyCluster, ARefusedHostWithAutomaticShutdownAnswersItsShutdownCode) {
    writeConf("hostc", "QAL_DYNAMIC_HOST_WAIT_TIME=1\nNUV_ENABLE_AUTO_DAEMON_SHUTDOWN=y\nDAEMON_SHUTDOWN_DELAY=3600\n");
    auto master = refusingMaster();
    ASSERT_NE(master, nullptr);
    auto* c = start("hostc");
    EXPECT_TRUE(dok::test::waitFor([&] { return shutdownCodeOfC() == DOKE_NOT_CONSUMABLE; })) << c->err();
    EXPECT_GE(master->count(DOK_ADD_HOST), 1);
    EXPECT_TRUE(c->waitForErr("hostc: Dynamic add Host request disabled by Master DOK")) << c->err();
    auto fromA = sender("hosta", kA);
    auto r = ask(*fromA, kC, DOK_PING);
    ASSERT_TRUE(r.has_value()) << "still running\n" << c->err();
}

// The test master on A's address and the daemon port: it tells who the
// master is (itself), answers a configuration request over TCP as the test
// sets, and takes every request to join.
class TestMaster {
public:
    explicit TestMaster(NetnsCluster& cluster) {
        EXPECT_TRUE(cluster.inHost("hosta", [&] { dok_ = std::make_unique<dok::test::FakeDok>(kA, kPort); }));
        if (dok_ == nullptr)
            return;
        dok_->handle([this](const dok::test::Request& r) -> std::vector<dok::test::Answer> {
            switch (r.hdr.opCode) {
            case DOK_GET_MASTINFO:
                return {dok::test::masterIs("hosta", kPort)};
            case DOK_GET_CONF: {
                std::lock_guard<std::mutex> lock(mu_);
                return {confAnswer_};
            }
            case DOK_ADD_HOST:
                return {dok::test::ok()};
            default:
                return {};
            }
        });
    }
    bool ok() const { return dok_ != nullptr; }
    dok::test::FakeDok& fake() { return *dok_; }

    // What the next configuration requests get: a code alone, or OK with
    // the text and C's resource list.
    void answerConf(int code, const char* text = nullptr) {
        dok::test::Answer a = dok::test::refuse(code);
        if (text != nullptr) {
            qalConfFile conf;
            memset(&conf, 0, sizeof conf);
            snprintf(conf.fileName, sizeof conf.fileName, "%s", "all");
            std::string contents = text;
            conf.contents = contents.data();
            conf.length = (int)contents.size() + 1;
            char resource[] = "bigmem";
            char* extra[] = {resource};
            conf.numExtra = 1;
            conf.extra = extra;
            a.body = dok::test::encodeBody((xdrproc_t)xdr_qalConfFile, &conf);
        }
        std::lock_guard<std::mutex> lock(mu_);
        confAnswer_ = a;
    }

    // The configuration requests received so far, each with its file name
    // and whether it came over TCP.
    std::vector<std::pair<std::string, bool>> confRequests() const {
        std::vector<std::pair<std::string, bool>> found;
        for (const dok::test::Request& r : dok_->requests()) {
            if (r.hdr.opCode != DOK_GET_CONF)
                continue;
            qalConfFile conf;
            memset(&conf, 0, sizeof conf);
            std::string name = dok::test::decodeBody((xdrproc_t)xdr_qalConfFile, &conf, r) ? conf.fileName : "?";
            NUVHeader hdr = r.hdr;
            xdr_qalfree((xdrproc_t)xdr_qalConfFile, &conf, &hdr);
            found.emplace_back(name, r.tcp);
        }
        return found;
    }

private:
    std::unique_ptr<dok::test::FakeDok> dok_;
    std::mutex mu_;
    dok::test::Answer confAnswer_ = dok::test::refuse(DOKE_BAD_DATA);
};

class GetConfRoad : public SlaveOnlyCluster {
protected:
    void SetUp() override {
        SlaveOnlyCluster::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        writeConf("hostc", "QAL_GET_CONF=DOK\nQAL_DEBUG_DOK=LC_TRACE\n");
    }

    // Waits until C serves its own shutdown-code request: it is in the wait
    // with its sockets open.
    void awaitTheWait(dok::test::ProgramRun* c) {
        ASSERT_EQ(shutdownCodeOfC(), DOKE_OK) << c->err();
    }
};

TEST_F(GetConfRoad, CWaitsForTheAnnouncementAndTakesTheConfigurationFromTheMaster) {
    TestMaster master(*cluster_);
    ASSERT_TRUE(master.ok());
    auto* c = start("hostc");
    awaitTheWait(c);

    // Any other request during the wait is dropped without a reply; the
    // shutdown code goes to C itself only, X without a name gets nothing.
    auto fromA = sender("hosta", kA);
    auto fromX = sender("hostx", kX);
    fromA->send(request(DOK_PING, 5), daemontest::ipv4Address(kC, kPort));
    fromA->send(request(DOK_GET_HOSTINFO, 6), daemontest::ipv4Address(kC, kPort));
    fromA->send(request(DOK_GET_SHUTDOWNCODE, 7), daemontest::ipv4Address(kC, kPort));
    fromX->send(request(DOK_GET_SHUTDOWNCODE, 8), daemontest::ipv4Address(kC, kPort));
    EXPECT_TRUE(c->waitForErr(std::string("getShutdownCodeReq(): Cannot get host name for ") + kX)) << c->err();
    EXPECT_TRUE(c->waitForErr("getShutdownCodeReq(): Request from non-local host: <hosta>")) << c->err();
    ASSERT_EQ(shutdownCodeOfC(), DOKE_OK);
    EXPECT_FALSE(fromA->receiveNow().has_value());
    EXPECT_FALSE(fromX->receiveNow().has_value());
    for (int code : {DOK_PING, DOK_GET_HOSTINFO})
        EXPECT_NE(c->err().find("waitmasterann: request <" + std::to_string(code) +
                                "> dropped while waiting for the master"),
                  std::string::npos)
            << c->err();

    // An announcement counts only from a master candidate's daemon port: a
    // user's program on A cannot set the fetch off.
    fromA->send(request(DOK_MASTER_ANN, 10), daemontest::ipv4Address(kC, kPort));
    EXPECT_TRUE(c->waitForErr(std::string("waitmasterann: announcement from ") + kA + ":" +
                              std::to_string(fromA->port()) + " ignored: not a master candidate's daemon"))
        << c->err();
    ASSERT_EQ(shutdownCodeOfC(), DOKE_OK) << "still waiting";
    EXPECT_EQ(master.fake().count(DOK_GET_CONF), 0);

    // A failed request waits for the next announcement. The configuration
    // comes over TCP, never in a datagram anyone could forge.
    auto announce = [&] {
        EXPECT_TRUE(master.fake().sendFromDaemonPort(request(DOK_MASTER_ANN, 9), daemontest::ipv4Address(kC, kPort)));
    };
    master.answerConf(DOKE_BAD_DATA);
    announce();
    ASSERT_TRUE(master.fake().awaitRequests(1, DOK_GET_CONF)) << c->err();
    EXPECT_EQ(master.confRequests().front(), std::make_pair(std::string("all"), true));
    EXPECT_TRUE(c->waitForErr("waitmasterann: callDok_ getconf failed")) << c->err();
    ASSERT_EQ(shutdownCodeOfC(), DOKE_OK) << "still waiting";

    // The next announcement brings the configuration: the text names a
    // further file, which C writes from the master's block; C's resources
    // differ from the master's list (bigmem), so it registers again. Then
    // start-up goes on and C serves as an unconfigured host outside the
    // master list.
    master.answerConf(DOKE_OK, "NUV_GET_CONF=extra.conf\nLAST_UPDATE=20261213\n\nEXTRA_KEY=1\n\n");
    const int joins = master.fake().count(DOK_ADD_HOST);
    announce();
    ASSERT_TRUE(master.fake().awaitRequests(2, DOK_GET_CONF)) << c->err();
    EXPECT_EQ(master.confRequests().back(), std::make_pair(std::string("all"), true));
    ASSERT_TRUE(master.fake().awaitRequests(joins + 1, DOK_ADD_HOST)) << c->err();
    auto ping = askUntilAnswered(*fromA, kC, DOK_PING);
    ASSERT_TRUE(ping.has_value()) << c->err();
    EXPECT_EQ(ping->hdr.opCode, DOKE_OK);
    auto info = ask(*fromA, kC, DOK_GET_HOSTINFO);
    ASSERT_TRUE(info.has_value()) << c->err();
    EXPECT_EQ(info->hdr.opCode, DOKE_CONF_NOT_READY);
    EXPECT_EQ(c->err().find("DOK has exited"), std::string::npos) << c->err();
    EXPECT_NE(dok::test::readFile(cluster_->dirOf("hostc") + "/conf/extra.conf").find("EXTRA_KEY=1"),
              std::string::npos);
}

// The join attempts go on during the wait: refused by the master with the
// automatic shutdown on, C answers itself 39 while it still waits.
TEST_F(GetConfRoad, TheWaitTriesToJoinAndARefusalChangesTheShutdownCode) {
    writeConf("hostc", "QAL_GET_CONF=DOK\nQAL_DEBUG_DOK=LC_TRACE\nQAL_DYNAMIC_HOST_WAIT_TIME=1\n"
                       "NUV_ENABLE_AUTO_DAEMON_SHUTDOWN=y\nDAEMON_SHUTDOWN_DELAY=3600\n");
    auto master = refusingMaster();
    ASSERT_NE(master, nullptr);
    auto* c = start("hostc");
    EXPECT_TRUE(dok::test::waitFor([&] { return shutdownCodeOfC() == DOKE_NOT_CONSUMABLE; })) << c->err();
    EXPECT_TRUE(c->waitForErr("waitmasterann(): Add host <hostc> failed, will try later.")) << c->err();
    EXPECT_GE(master->count(DOK_ADD_HOST), 1);
    // Still waiting: a ping is dropped.
    auto fromA = sender("hosta", kA);
    fromA->send(request(DOK_PING, 5), daemontest::ipv4Address(kC, kPort));
    ASSERT_EQ(shutdownCodeOfC(), DOKE_NOT_CONSUMABLE);
    EXPECT_FALSE(fromA->receiveNow().has_value());
}

// A shutdown request during the wait is served as at any other time: over a
// connection only. A datagram is refused, even root's claim from a
// privileged port (any root of the network forges one); dokadmin shutdown,
// run by root on A, stops C.
TEST_F(GetConfRoad, AShutdownRequestDuringTheWaitEndsTheDaemon) {
    auto* c = start("hostc", "daemon/dok", false);
    awaitTheWait(c);
    for (auto port : {RawSender::Port::Ordinary, RawSender::Port::Privileged}) {
        auto claim = sender("hosta", kA, port);
        auto refused = ask(*claim, kC, DOK_SHUTDOWN, rootBlock());
        ASSERT_TRUE(refused.has_value()) << c->err();
        EXPECT_EQ(refused->hdr.opCode, DOKE_DENIED);
        ASSERT_EQ(shutdownCodeOfC(), DOKE_OK) << "still waiting";
    }
    auto admin = cluster_->runOn("hosta", buildPath("tools/dokadmin"), {"shutdown", "hostc"},
                                 {"QAL_ENVDIR=" + cluster_->dirOf("hosta") + "/etc"});
    EXPECT_EQ(admin->waitExit(), 0) << admin->err();
    EXPECT_EQ(admin->out(), "OK\n");
    EXPECT_EQ(c->waitExit(), 0);
}

TEST_F(GetConfRoad, WithoutAPortTheDaemonEnds) {
    writeConf("hostc", "QAL_GET_CONF=DOK\n", false);
    auto run = cluster_->runOn("hostc", buildPath("daemon/dok"), {"-2", "-d", cluster_->dirOf("hostc") + "/etc"}, {});
    EXPECT_EQ(run->waitExit(), 255) << run->err();
    EXPECT_NE(run->err().find("dok port is not defined."), std::string::npos) << run->err();
}


// A real master on A and host D (in C's namespace) that the cluster file
// lists but the master list leaves out. D's environment file, in its
// configuration directory, holds the master list and NUV_GET_CONF=DOK alone
// besides the directories and the port: it takes "all" from the master at
// start-up. A critical value changed on the master (the list, A restarted to
// build a new text) makes D rewrite its file and execute itself again.
class MasterConfRoad : public SlaveOnlyCluster {
protected:
    void SetUp() override {
        SlaveOnlyCluster::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const std::string hosts =
            std::string(kA) + " hosta\n198.18.35.2 hostb\n" + kC + " hostc\n198.18.35.4 hostd\n";
        for (const char* h : {"hosta", "hostc"}) {
            dok::test::writeFile(cluster_->dirOf(h) + "/conf/hosts", hosts);
            dok::test::writeFile(cluster_->dirOf(h) + "/conf/qal.shared", dok::test::dokSharedFile());
            dok::test::writeFile(cluster_->dirOf(h) + "/conf/qal.cluster.c1", dok::test::dokClusterFile({{"hosta", ""}, {"hostc", ""}}));
        }
        writeMasterConf("hosta");
        const std::string d = cluster_->dirOf("hostc");
        dok::test::writeFile(dFile(), "QAL_ENABLE_NUV=n\nQAL_CONFDIR=" + d + "/conf\nQAL_SERVERDIR=" +
                                          buildPath("daemon") + "\nQAL_LOGDIR=" + d + "/log\nQAL_DOK_PORT=" +
                                          std::to_string(kPort) +
                                          "\nQAL_MASTER_LIST=hosta\nQAL_GET_CONF=DOK\n"
                                          "QAL_DEBUG_DOK=\"LC_TRACE LC_EXEC\"\nQAL_LOG_MASK=LOG_DEBUG2\n");
    }
    void TearDown() override {
        // The re-executed daemon is no child of the test: ended by its pid.
        for (pid_t pid : daemonsOfD())
            kill(pid, SIGKILL);
        SlaveOnlyCluster::TearDown();
    }

    // The master's environment file with the master list, in QAL_MASTER_LIST
    // and, unless told otherwise, in a NUV_MASTER_LIST line too, and the
    // extra lines.
    void writeMasterConf(const std::string& masters, bool nuvLine = true, const std::string& extra = "") {
        const std::string dir = cluster_->dirOf("hosta");
        const std::string nuv = nuvLine ? "NUV_MASTER_LIST=\"" + masters + "\"\n" : "";
        dok::test::writeFile(dir + "/etc/qal.conf", "QAL_ENABLE_NUV=n\nQAL_MASTER_LIST=\"" + masters +
                                                        "\"\n" + nuv + "QAL_CONFDIR=" + dir + "/conf\nQAL_SERVERDIR=" +
                                                        buildPath("daemon") + "\nQAL_LOGDIR=" + dir +
                                                        "/log\nQAL_DOK_PORT=" + std::to_string(kPort) + "\n" +
                                                        extra);
    }
    // D's environment directory (-d): its configuration directory unless a
    // test sets another.
    std::string dEnvDir() const { return dEnvDir_.empty() ? cluster_->dirOf("hostc") + "/conf" : dEnvDir_; }
    std::string dFile() const { return dEnvDir() + "/qal.conf"; }

    // D's daemon, from its environment directory, in debug mode.
    dok::test::ProgramRun* startD() {
        auto* run = cluster_->start("hostc", buildPath("daemon/dok"), {"-2", "-d", dEnvDir()}, {});
        EXPECT_TRUE(run->waitForErr("Dok starting")) << run->err();
        return run;
    }

    // The pids of the daemons started from D's environment directory.
    std::vector<pid_t> daemonsOfD() const {
        std::vector<pid_t> found;
        if (cluster_ == nullptr)
            return found;
        const std::string mark = "-d " + dEnvDir();
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string cmd = dok::test::readFile(e.path().string() + "/cmdline");
            for (char& ch : cmd)
                if (ch == '\0')
                    ch = ' ';
            if (cmd.find(buildPath("daemon/dok")) != std::string::npos && cmd.find(mark) != std::string::npos)
                found.push_back((pid_t)std::stoi(name));
        }
        return found;
    }

    std::string dEnvDir_;

    // The text of D's log files in its log directory.
    std::string logOfD() const {
        std::string text;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(cluster_->dirOf("hostc") + "/log", ec))
            text += dok::test::readFile(e.path().string());
        return text;
    }
    // How many times D's log files hold the text.
    size_t countInLogOfD(const std::string& text) const {
        const std::string log = logOfD();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    }
    // Waits until D answers dokq ping, asked on A. Every daemon of D that
    // restarts for the master's settings does so before it serves anything:
    // a ping answered comes from one past that decision.
    bool awaitDAnswering() {
        return dok::test::waitFor([&] {
            auto run = cluster_->runOn("hosta", buildPath("tools/dokq"), {"ping", "hostc"},
                                       {"QAL_ENVDIR=" + cluster_->dirOf("hosta") + "/etc", "QAL_API_RECVTIMEOUT=2"});
            return run->waitExit() == 0 && run->out().find("hostc") != std::string::npos;
        });
    }
};

// The master's text carries its list, which differs from the one in D's
// file: D takes "all", writes the list into its file and executes itself
// again; the new daemon serves. The list edited on the master, restarted so
// that it builds a new text: D, told by the new stamp, writes the new list
// and executes itself once more.
TEST_F(MasterConfRoad, DTakesTheConfigurationAndExecutesItselfAgainOnEachCriticalChange) {
    writeMasterConf("hosta hostb");
    start("hosta");
    auto* d = startD();
    auto fromA = sender("hosta", kA);

    // Waits for D's file to hold the line and for a daemon of D other than
    // those given to answer A's ping; its pids then.
    auto awaitNewDaemon = [&](const std::string& line, const std::vector<pid_t>& before) {
        EXPECT_TRUE(dok::test::waitFor([&] { return dok::test::readFile(dFile()).find(line) != std::string::npos; }))
            << dok::test::readFile(dFile());
        std::vector<pid_t> now;
        EXPECT_TRUE(dok::test::waitFor([&] {
            now = daemonsOfD();
            if (now.empty())
                return false;
            for (pid_t p : now)
                for (pid_t old : before)
                    if (p == old)
                        return false;
            return true;
        }));
        EXPECT_TRUE(askUntilAnswered(*fromA, kC, DOK_PING).has_value()) << logOfD();
        return now;
    };

    ASSERT_TRUE(d->waitForErr("recvConfFiles: local qal.conf has been updated according to master dok")) << d->err();
    const pid_t first = d->pid();
    EXPECT_EQ(d->waitExit(), 0) << d->err();
    std::vector<pid_t> second = awaitNewDaemon("\nQAL_MASTER_LIST=\"hosta hostb\"\n", {first});
    ASSERT_FALSE(second.empty());

    writeMasterConf("hosta hostd");
    cluster_->start("hosta", buildPath("daemon/dok"), {"-2", "-d", cluster_->dirOf("hosta") + "/etc"}, {});
    std::vector<pid_t> third = awaitNewDaemon("\nQAL_MASTER_LIST=\"hosta hostd\"\n", second);
    ASSERT_FALSE(third.empty());
}

// The master names further files: its hosts file, which holds one setting
// beside its hosts, and an environment file. D's hosts file is the cluster's
// configuration, never written as a further file: it stays as it was, byte
// for byte, and D says so. D's environment file takes the master's value and
// keeps its comment.
TEST_F(MasterConfRoad, AFurtherFileNamedHostsLeavesTheHostsFileAsItIsAndAnEnvironmentFileTakesTheMastersValue) {
    const std::string a = cluster_->dirOf("hosta") + "/conf";
    const std::string c = cluster_->dirOf("hostc") + "/conf";
    dok::test::writeFile(a + "/hosts", dok::test::readFile(a + "/hosts") + "HOSTS_SETTING=1\n");
    dok::test::writeFile(a + "/extra.conf", "EXTRA_KEY=master\n");
    dok::test::writeFile(c + "/extra.conf", "# D's own\nEXTRA_KEY=host\n");
    const std::string hostsBefore = dok::test::readFile(c + "/hosts");
    writeMasterConf("hosta", true, "QAL_GET_CONF=\"hosts extra.conf\"\nNUV_GET_CONF=\"hosts extra.conf\"\n");
    start("hosta");
    auto* d = startD();

    // D writes its further files in the master's order: hosts first.
    EXPECT_TRUE(dok::test::waitFor([&] {
        return dok::test::readFile(c + "/extra.conf").find("EXTRA_KEY=master") != std::string::npos;
    })) << d->err();
    EXPECT_EQ(dok::test::readFile(c + "/extra.conf"), "# D's own\nEXTRA_KEY=master\n");
    EXPECT_EQ(dok::test::readFile(c + "/hosts"), hostsBefore) << "D's hosts file written from the master's";
    EXPECT_NE(d->err().find("recvConfFiles: further configuration file " + c +
                            "/hosts is left as it is: the daemon reads it as the cluster's configuration"),
              std::string::npos)
        << d->err();
}

// The layout of a host outside the master list whose environment file is
// its own (-d names its own directory) while QAL_CONFDIR names the cluster's
// shared configuration directory, which also holds the master's environment
// file: the master A reads it there (-d names that directory), D reads only
// its own.
class SharedConfDirRoad : public MasterConfRoad {
protected:
    void SetUp() override {
        MasterConfRoad::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const std::string shared = sharedDir();
        writeSharedMasterConf("hosta");
        const std::string d = cluster_->dirOf("hostc");
        dEnvDir_ = d + "/etc";
        dok::test::writeFile(dFile(), "QAL_ENABLE_NUV=n\nQAL_CONFDIR=" + shared + "\nQAL_SERVERDIR=" +
                                          buildPath("daemon") + "\nQAL_LOGDIR=" + d + "/log\nQAL_DOK_PORT=" +
                                          std::to_string(kPort) + "\nQAL_MASTER_LIST=hosta\nQAL_GET_CONF=DOK\n"
                                          "QAL_DEBUG_DOK=\"LC_TRACE LC_EXEC\"\nQAL_LOG_MASK=LOG_DEBUG2\n");
    }
    std::string sharedDir() const { return cluster_->dirOf("hosta") + "/conf"; }
    // The master's environment file in the shared directory, with the list.
    void writeSharedMasterConf(const std::string& masters) {
        const std::string shared = sharedDir();
        dok::test::writeFile(shared + "/qal.conf",
                             "# the master's environment file\nQAL_ENABLE_NUV=n\nQAL_MASTER_LIST=\"" + masters +
                                 "\"\nNUV_MASTER_LIST=\"" + masters + "\"\nQAL_CONFDIR=" + shared +
                                 "\nQAL_SERVERDIR=" + buildPath("daemon") + "\nQAL_LOGDIR=" +
                                 cluster_->dirOf("hosta") + "/log\nQAL_DOK_PORT=" + std::to_string(kPort) + "\n");
    }
};

// The master's file carries a list other than D's: D writes it into its own
// file, never into the master's, executes itself again once and the new
// daemon, which finds its file as the master's text, serves.
TEST_F(SharedConfDirRoad, DWritesTheMastersSettingsIntoItsOwnFileAndRestartsOnce) {
    writeSharedMasterConf("hosta hostb");
    const std::string masterFile = sharedDir() + "/qal.conf";
    const std::string masterBefore = dok::test::readFile(masterFile);
    cluster_->start("hosta", buildPath("daemon/dok"), {"-2", "-d", sharedDir()}, {});
    auto* d = startD();
    ASSERT_TRUE(d->waitForErr("recvConfFiles: local qal.conf has been updated according to master dok")) << d->err();
    EXPECT_EQ(dok::test::readFile(masterFile), masterBefore) << "the master's file rewritten by D";
    EXPECT_NE(dok::test::readFile(dFile()).find("\nQAL_MASTER_LIST=\"hosta hostb\"\n"), std::string::npos)
        << dok::test::readFile(dFile());
    EXPECT_EQ(d->waitExit(), 0) << d->err();

    ASSERT_TRUE(awaitDAnswering()) << logOfD();
    // The daemons after the first one run without -2, logging to D's log
    // directory: one started, and found nothing to write. (Its processes
    // are no count of its starts: it forks children of its own.)
    EXPECT_EQ(countInLogOfD("Dok starting"), 1u) << logOfD();
    EXPECT_EQ(countInLogOfD("has been updated according to master dok"), 0u) << logOfD();
    EXPECT_EQ(dok::test::readFile(masterFile), masterBefore);
}

// D with the platform layer on keeps a master list in its qal.conf too,
// which its image reads after nuv.conf: what D writes into nuv.conf, the
// file it takes the master's settings into, is overridden again at every
// start. D restarts once for the master's list, then says why it does not
// restart again, and serves.
TEST_F(SharedConfDirRoad, ADifferenceThatSurvivesTheRestartRestartsNothingAgain) {
    const std::string d = cluster_->dirOf("hostc");
    dok::test::writeFile(dEnvDir_ + "/nuv.conf", "NUV_CONFDIR=" + sharedDir() + "\nNUV_SERVERDIR=" +
                                                     buildPath("daemon") +
                                                     "\nNUV_GET_CONF=DOK\nNUV_LOG_MASK=LOG_INFO\n");
    dok::test::writeFile(dFile(), "QAL_CONFDIR=" + sharedDir() + "\nQAL_SERVERDIR=" + buildPath("daemon") +
                                      "\nQAL_LOGDIR=" + d + "/log\nQAL_DOK_PORT=" + std::to_string(kPort) +
                                      "\nQAL_MASTER_LIST=\"hosta hostb\"\nNUV_MASTER_LIST=\"hosta hostb\"\n"
                                      "QAL_GET_CONF=DOK\n");
    cluster_->start("hosta", buildPath("daemon/dok"), {"-2", "-d", sharedDir()}, {});
    auto* first = startD();
    ASSERT_TRUE(first->waitForErr("recvConfFiles: local nuv.conf has been updated according to master dok"))
        << first->err();
    EXPECT_EQ(first->waitExit(), 0) << first->err();
    ASSERT_TRUE(awaitDAnswering()) << logOfD();
    EXPECT_EQ(countInLogOfD("recvConfFiles: this host restarted for the master's critical settings "
                            "<NUV_MASTER_LIST=hosta> and still differs from the master in them: it does not restart "
                            "again for them. The environment file it reads (" + dEnvDir_ + "/nuv.conf)"),
              1u)
        << logOfD();
    EXPECT_EQ(countInLogOfD("Dok starting"), 1u) << logOfD();
}


// The examples' mode: no platform layer, and the master's environment file
// holds QAL_MASTER_LIST alone, the list every daemon there runs on. D's
// file holds the list it needs to find the master, hosta, and its daemons
// log the parameters they run on.
class PlainMasterListRoad : public MasterConfRoad {
protected:
    void SetUp() override {
        MasterConfRoad::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        writeMasterConf("hosta hostb", false);
        // At LOG_DEBUG exactly a daemon logs the parameters it runs on.
        std::string d = dok::test::readFile(dFile());
        const std::string mask = "QAL_LOG_MASK=LOG_DEBUG2\n";
        ASSERT_NE(d.find(mask), std::string::npos) << d;
        d.replace(d.find(mask), mask.size(), "QAL_LOG_MASK=LOG_DEBUG\n");
        dok::test::writeFile(dFile(), d);
    }
};

// The master runs on "hosta hostb" when D starts: D, whose file says hosta,
// restarts once and its next daemon runs on the master's list, in the
// setting it reads. The list changed on the master and the master
// restarted with reconfig: D restarts once more and runs on the new list.
// A daemon of D that restarts does so before it serves anything, so D
// answering after each restart shows that no other restart followed.
TEST_F(PlainMasterListRoad, DRunsOnTheMastersListAfterOneRestartAtItsStartAndAfterTheMastersReconfig) {
    start("hosta");
    auto* d = startD();
    ASSERT_TRUE(d->waitForErr("recvConfFiles: local qal.conf has been updated according to master dok")) << d->err();
    EXPECT_EQ(d->waitExit(), 0) << d->err();
    EXPECT_NE(d->err().find("Dok restarting: its critical settings <QAL_MASTER_LIST=hosta hostb> changed"),
              std::string::npos)
        << d->err();
    EXPECT_EQ(d->err().find("shutdown request received"), std::string::npos) << d->err();
    EXPECT_NE(dok::test::readFile(dFile()).find("\nQAL_MASTER_LIST=\"hosta hostb\"\n"), std::string::npos)
        << dok::test::readFile(dFile());
    ASSERT_TRUE(awaitDAnswering()) << logOfD();
    EXPECT_EQ(countInLogOfD("Dok starting"), 1u) << logOfD();
    for (const char* row : {" QAL_MASTER_LIST=hosta hostb\n", " NUV_MASTER_LIST=hosta hostb\n"})
        EXPECT_EQ(countInLogOfD(row), 2u) << row << logOfD();  // in each of the two tables
    EXPECT_EQ(countInLogOfD("has been updated according to master dok"), 0u) << logOfD();

    writeMasterConf("hosta hostd", false);
    auto admin = cluster_->runOn("hosta", buildPath("tools/dokadmin"), {"reconfig", "hosta"},
                                 {"QAL_ENVDIR=" + cluster_->dirOf("hosta") + "/etc"});
    ASSERT_EQ(admin->waitExit(), 0) << admin->err();
    EXPECT_TRUE(dok::test::waitFor([&] { return countInLogOfD("Dok starting") >= 2; })) << logOfD();
    ASSERT_TRUE(awaitDAnswering()) << logOfD();
    EXPECT_EQ(countInLogOfD("Dok starting"), 2u) << logOfD();
    for (const char* row : {" QAL_MASTER_LIST=hosta hostd\n", " NUV_MASTER_LIST=hosta hostd\n"})
        EXPECT_EQ(countInLogOfD(row), 2u) << row << logOfD();
    EXPECT_NE(dok::test::readFile(dFile()).find("\nQAL_MASTER_LIST=\"hosta hostd\"\n"), std::string::npos)
        << dok::test::readFile(dFile());
    EXPECT_EQ(countInLogOfD("still differs from the master"), 0u) << logOfD();
}

// D runs from a copy of the daemon in a directory of its own, and its
// server directory holds no dok: with the copy removed no restart of D can
// start. The master's list changes meanwhile: D's restart for it is
// refused and D runs on. The copy back, the restart is owed: it comes at
// the master's next announcement to D, which a master sends a host that
// reports its load only as either starts or when asked (dokadmin
// announce). The restart's log line says why D goes.
TEST_F(PlainMasterListRoad, AnOwedRestartIsMadeAtTheMastersNextAnnouncementToTheHost) {
    const std::string d = cluster_->dirOf("hostc");
    const std::string inst = d + "/inst";
    const std::string program = inst + "/dok";
    std::filesystem::create_directories(inst);
    std::filesystem::create_directories(d + "/noserver");
    auto putProgram = [&] {
        std::filesystem::copy_file(buildPath("daemon/dok"), program);
        std::filesystem::permissions(program, std::filesystem::perms(0755));
    };
    putProgram();
    std::string file = dok::test::readFile(dFile());
    const std::string serverDir = "QAL_SERVERDIR=" + buildPath("daemon") + "\n";
    ASSERT_NE(file.find(serverDir), std::string::npos) << file;
    file.replace(file.find(serverDir), serverDir.size(), "QAL_SERVERDIR=" + d + "/noserver\n");
    dok::test::writeFile(dFile(), file);

    start("hosta");
    auto* first = cluster_->start("hostc", program, {"-2", "-d", dEnvDir()}, {});
    ASSERT_TRUE(first->waitForErr("Dok starting")) << first->err();
    EXPECT_EQ(first->waitExit(), 0) << first->err();
    ASSERT_TRUE(awaitDAnswering()) << logOfD();
    ASSERT_EQ(countInLogOfD("Dok starting"), 1u) << logOfD();

    std::filesystem::remove(program);
    writeMasterConf("hosta hostd", false);
    auto reconfig = cluster_->runOn("hosta", buildPath("tools/dokadmin"), {"reconfig", "hosta"},
                                    {"QAL_ENVDIR=" + cluster_->dirOf("hosta") + "/etc"});
    ASSERT_EQ(reconfig->waitExit(), 0) << reconfig->err();
    EXPECT_TRUE(dok::test::waitFor([&] {
        return countInLogOfD("relife: Cannot restart: " + d + "/noserver/dok cannot be run: No such file or "
                             "directory. DOK runs on as it was.") >= 1;
    })) << logOfD();
    EXPECT_TRUE(awaitDAnswering()) << logOfD();
    EXPECT_EQ(countInLogOfD("Dok starting"), 1u) << logOfD();

    // The master may still announce itself to D, which it has just heard
    // from again: that announcement makes the restart as well.
    putProgram();
    auto announce = cluster_->runOn("hosta", buildPath("tools/dokadmin"), {"announce", "hostc"},
                                    {"QAL_ENVDIR=" + cluster_->dirOf("hosta") + "/etc"});
    EXPECT_EQ(announce->waitExit(), 0) << announce->out() << announce->err();
    EXPECT_TRUE(dok::test::waitFor([&] { return countInLogOfD("Dok starting") >= 2; })) << logOfD();
    ASSERT_TRUE(awaitDAnswering()) << logOfD();
    EXPECT_EQ(countInLogOfD("Dok starting"), 2u) << logOfD();
    EXPECT_EQ(countInLogOfD(" QAL_MASTER_LIST=hosta hostd\n"), 2u) << logOfD();
    EXPECT_EQ(countInLogOfD("Dok restarting: its critical settings <QAL_MASTER_LIST=hosta hostd> changed"), 1u)
        << logOfD();
    EXPECT_EQ(countInLogOfD("shutdown request received"), 0u) << logOfD();
}

}  // namespace
