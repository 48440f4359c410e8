// Root on a machine outside the cluster, on the same network, forges
// datagrams with a cluster host's address and a privileged port: a request
// that would change a file, the membership, a lock or the daemon's run state
// changes nothing. The daemon answers the forged address that such a request
// comes only over a connection (the test listens there, in hostb's
// namespace, for the event), and the same requests from root on a cluster
// host, sent by dokadmin over a connection, are served. hosta and hostb are
// the master candidates, hostc a server outside the master list, hostx the
// outsider.
#include <string>
#include <vector>

#include "comm/wire/admin_msg.h"
#include "comm/wire/announce_msg.h"
#include "daemon/load/host_model.h"
#include "daemon/tests/announce_bytes.h"
#include "tests/support/dok_cluster.h"
#include "tests/support/fake_dok.h"

namespace {

using dok::test::DokCluster;
using dok::test::DokStart;

const std::string kNet = "198.18.114.";
constexpr int kPort = 37104;
constexpr unsigned kLocked = 0x20000;

std::string updConf(std::string key, std::string value) {
    char* keys[] = {key.data()};
    char* values[] = {value.data()};
    qalUpdConf body{1, keys, values};
    return dok::test::encodeBody((xdrproc_t)xdr_qalUpdConf, &body);
}

std::string admins(std::string name) {
    char* names[] = {name.data()};
    qalUpdAdmins body{1, names};
    return dok::test::encodeBody((xdrproc_t)xdr_qalUpdAdmins, &body);
}

std::string removal(std::string name) {
    qalRemoveHost body{name.data()};
    return dok::test::authBody(0, "root") + dok::test::encodeBody((xdrproc_t)xdr_qalRemoveHost, &body);
}

std::string removalNotice(std::string name) {
    qalRemoveHost body{name.data()};
    return dok::test::encodeBody((xdrproc_t)xdr_qalRemoveHost, &body);
}

std::string announceTo(std::string name, int count) {
    char* names[] = {name.data()};
    dokHostAnnReq body{1, names, count};
    return dok::test::authBody(0, "root") + dok::test::encodeBody((xdrproc_t)xdr_dokHostAnnReq, &body);
}

std::string lockFor(int seconds) {
    struct dokLock body{};
    body.op = 1;
    body.time = seconds;
    snprintf(body.userName, sizeof body.userName, "root");
    return dok::test::encodeBody((xdrproc_t)xdr_dokLock, &body);
}

// A host's static information as its daemon sends it (the figures, no
// tree), claiming 999 processors and 777777 MB of memory of this machine's
// type and model.
struct ClaimedFigures {
    statInfo info{};
    int tree = 0;
};

bool_t xdrClaimedFigures(XDR* xdrs, ClaimedFigures* c, NUVHeader* hdr) {
    return xdr_statInfo(xdrs, &c->info, hdr) && xdr_int(xdrs, &c->tree);
}

std::string claimedFigures() {
    ClaimedFigures c;
    c.info.maxCpus = 999;
    c.info.maxMem = 777777;
    c.info.portno = htons(kPort);
    snprintf(c.info.hostType, sizeof c.info.hostType, "X86_64");
    snprintf(c.info.hostArch, sizeof c.info.hostArch, "%s", getHostModel());
    return dok::test::encodeBody((xdrproc_t)xdrClaimedFigures, &c);
}

class ForgedRequestCluster : public DokCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = dok::test::dokCandidates(kNet);
        l.others = {{"hostx", kNet + "9"}};
        l.port = kPort;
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
    bool listed(const std::string& host) {
        Answer a = ask("hosta", {"hosts"});
        return a.status == 0 && dok::test::dokqTable(a.out).count(host) != 0;
    }
    bool locked(const std::string& host) {
        Table t = loadTable("hostb");
        return t.count(host) != 0 && (statusOf(t[host]) & kLocked) != 0;
    }
};

TEST_F(ForgedRequestCluster, AForgedDatagramChangesNothingARootConnectionDoes) {
    const std::string envA = etcOf("hosta") + "/qal.conf";
    const std::string clusterA = confOf("hosta") + "/qal.cluster.c1";
    const std::string envBefore = dok::test::readFile(envA);
    const std::string clusterBefore = dok::test::readFile(clusterA);
    struct Case {
        const char* what;
        int code;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"environment file", DOK_UPDATE_CONF, updConf("QAL_FORGED", "yes")},
        {"administrators", DOK_UPDATE_ADMINS, admins("spoofed_admin")},
        {"removal", DOK_DYN_REMOVE_HOST, removal("hostc")},
        {"lock", DOK_LOCK_HOST, lockFor(3600)},
        {"reconfiguration", DOK_REBOOT, dok::test::authBody(0, "root")},
        {"shutdown", DOK_SHUTDOWN, dok::test::authBody(0, "root")},
        {"debug", DOK_DEBUGREQ, ""},
        {"activation", DOK_ACTIVE_MODE, dok::test::authBody(0, "root")},
        {"deactivation", DOK_INACTIVE_MODE, dok::test::authBody(0, "root")},
        {"external load variable", DOK_EDOK_RESTART, dok::test::authBody(0, "root")},
        {"external load variable, any port", DOK_EDOK_RESTART_NO_CHECK_PORT, dok::test::authBody(0, "root")},
        {"registration", DOK_REG_HOST, ""},
        {"password set", DOK_SET_PASSWD, ""},
        {"password removal", DOK_REMOVE_PASSWD, ""},
        {"the candidates' removal notice", DOK_REMOVE_HOST, removalNotice("hostc")},
        {"password file reload", DOK_RELOAD_PASSWD, dok::test::authBody(0, "root")},
        {"forced announcements", DOK_ANNOUNCE_HOSTS, announceTo("hostb", 1000000)},
    };
    // The answers to the forged address arrive at hostb, where the test
    // listens on the privileged port the forger claims.
    auto atB = senderIn("hostb", Port::Privileged);
    ASSERT_TRUE(atB && atB->ok());
    for (const Case& c : cases) {
        forge("hostx", addressOf("hostb"), atB->port(), "hosta", c.code, c.body);
        auto reply = atB->receive();
        ASSERT_TRUE(reply.has_value()) << c.what << ": no answer\n" << logTail("hosta");
        EXPECT_EQ(reply->hdr.opCode, DOKE_DENIED) << c.what;
    }
    EXPECT_TRUE(waitForLog("hosta", "is served only over a connection, which proves the sender's address"))
        << logTail("hosta");
    EXPECT_EQ(dok::test::readFile(envA), envBefore);
    EXPECT_EQ(dok::test::readFile(clusterA), clusterBefore);
    EXPECT_TRUE(listed("hostc"));
    EXPECT_FALSE(locked("hosta"));
    EXPECT_EQ(ask("hosta", {"ping", "hosta"}).status, 0);
    EXPECT_EQ(logOf("hosta").find("Restarting DOK"), std::string::npos);

    // Root on hostb asks for the same changes over a connection: served.
    EXPECT_EQ(admin("hostb", {"setconf", "hosta", "QAL_REAL=yes"}).out, "OK\n");
    EXPECT_NE(dok::test::readFile(envA).find("\nQAL_REAL=yes\n"), std::string::npos);
    EXPECT_EQ(admin("hostb", {"addadmins", "hosta", "alice"}).out, "OK\n");
    EXPECT_NE(dok::test::readFile(clusterA).find("alice"), std::string::npos);
    EXPECT_EQ(admin("hostb", {"lock", "hosta"}).out, "OK\n");
    EXPECT_TRUE(eventually([&] { return locked("hosta"); }));
    EXPECT_EQ(admin("hostb", {"unlock", "hosta"}).out, "OK\n");
    EXPECT_EQ(admin("hostb", {"rmhost", "hostc"}).out, "OK\n");
    EXPECT_TRUE(eventually([&] { return !listed("hostc"); }));
    // The master tells the other candidate over a connection.
    EXPECT_TRUE(waitForLog("hostb", "removeHostReq: Host hostc removed on the notice of <" + addressOf("hosta")))
        << logTail("hostb");
}

// A user of hostc (outside the master list, so that its daemon's figures are
// not kept as a candidate's) connects to the master from an ordinary port
// (the port policy lets any in, as by default) and sends the static
// information only hostc's daemon sends: refused, and hostc's figures stay
// those its daemon reported.
TEST_F(ForgedRequestCluster, AUsersConnectionStatesNothingOfItsHost) {
    Table hosts;
    Answer a;
    ASSERT_TRUE(waitForHostInfo("hosta", dok::test::kDokCandidates, &hosts, &a)) << a.out << a.err;
    const auto reported = hosts["hostc"];
    ASSERT_NE(reported.at("NCPUS"), "999");
    EXPECT_FALSE(requestOverConnection("hostc", "hosta", DOK_CONF_INFO, claimedFigures(), false).has_value());
    EXPECT_TRUE(waitForLog("hosta", "is sent only by the daemon of a cluster host; refused")) << logTail("hosta");
    Answer after = ask("hosta", {"hosts"});
    Table now = dok::test::dokqTable(after.out);
    EXPECT_EQ(now["hostc"]["NCPUS"], reported.at("NCPUS")) << after.out;
    EXPECT_EQ(now["hostc"]["MAXMEM"], reported.at("MAXMEM")) << after.out;
}

// hosta's daemon is down, so hostb, the second candidate, is the master of
// hostb and hostc. An outsider forges master announcements: from hostb's
// address, which would give hostc another TCP port for its master, the
// master's lock, another configuration stamp and a slave block that puts it
// in multi-cluster mode; and from hosta's (the better-ranked candidate),
// which would make the hosts take hosta as master and hostb give in. Neither
// is taken from the datagram: each host asks the sender over a connection,
// hostb answers what it announces and hosta does not answer. Right after
// each forged announcement the outsider asks, from the same address, the
// master's information: the host answers it once it has dealt with the
// announcement, before the master's next real one can undo what it did.
// When hosta's daemon starts, its real take-over goes through.
class ForgedAnnouncementCluster : public ForgedRequestCluster {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DokCluster::SetUp());
        if (IsSkipped())
            return;
        for (const char* host : {"hostc", "hostb"})
            ASSERT_NE(start(host, DokStart::production()), nullptr);
        ASSERT_TRUE(waitForMaster({"hostb", "hostc"}, "hostb"));
    }
    // An announcement naming master, as the master's daemon sends it to host
    // (hostc is outside the master list: its announcements carry a block).
    static std::string announcement(const std::string& master, const std::string& host,
                                    void (*change)(daemontest::AnnSpec&) = nullptr) {
        daemontest::AnnSpec a;
        a.cluster = "c1";
        a.master = master;
        a.port = kPort;
        if (host == "hostc") {
            a.flags = ANN_SLAVE_CONF;
            a.block = masterAnnSDOKConf{0, 2};
        }
        if (change != nullptr)
            change(a);
        return daemontest::announcementBytes(a);
    }
    // Forges the announcement to host from sender's address, then the
    // question of the master's information: the master host names right after
    // it dealt with the announcement and that master's TCP port, "<name>
    // <port>".
    std::string masterAfter(const std::string& sender, const std::string& host, const std::string& bytes) {
        auto at = senderIn(sender, Port::Privileged);
        if (at == nullptr || !at->ok())
            return "no socket in " + sender;
        forgeMessage("hostx", addressOf(sender), kPort, host, bytes);
        forge("hostx", addressOf(sender), at->port(), host, DOK_GET_MASTINFO);
        auto reply = at->receive();
        if (!reply)
            return "no answer";
        const masterInfo info = masterInfoIn(*reply);
        return std::string(info.masterName) + " " + std::to_string(ntohs(info.portno));
    }
};

TEST_F(ForgedAnnouncementCluster, AForgedAnnouncementChangesNothingARealTakeOverDoes) {
    // From the master's address, every change at once.
    const std::string hostb = "hostb " + std::to_string(kPort);
    EXPECT_EQ(masterAfter("hostb", "hostc", announcement("hostb", "hostc", [](daemontest::AnnSpec& a) {
                              a.port = 1;
                              a.flags |= ANN_LOCKED_MASTER;
                              a.stamp = "1.5";
                              a.checkSum = 4321;
                              a.block = masterAnnSDOKConf{SDOK_CONF_MULTI_CLUSTER, 0};
                          })),
              hostb)
        << logTail("hostc");

    // From the better-ranked candidate's address, whose daemon is down.
    for (const std::string host : {"hostb", "hostc"})
        EXPECT_EQ(masterAfter("hosta", host, announcement("hosta", host)), hostb) << logTail(host);
    for (const std::string host : {"hostb", "hostc"})
        EXPECT_TRUE(waitForLog(host, "confirmAnnouncement: the announcement of hosta was not confirmed by " +
                                         addressOf("hosta")))
            << logTail(host);
    // Once hostb has found the announcement unconfirmed, it has decided:
    // it kept the role.
    EXPECT_EQ(logOf("hostb").find("Give in master"), std::string::npos) << logTail("hostb");
    EXPECT_EQ(masterOf("hostb"), "hostb");
    EXPECT_EQ(masterOf("hostc"), "hostb");

    // The real candidate takes over: its announcements are confirmed.
    ASSERT_NE(start("hosta", DokStart::production()), nullptr);
    EXPECT_TRUE(waitForMaster({"hosta", "hostb", "hostc"}, "hosta"));
    EXPECT_TRUE(waitForLog("hostb", "Give in master to <hosta>")) << logTail("hostb");
}

}  // namespace
