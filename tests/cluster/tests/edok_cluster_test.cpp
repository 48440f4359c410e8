// The external load programs of a cluster of real daemons: A the master, B
// and C sharing the dynamic resource "sharedres" (B listed first), each of B
// and C with a program of the test's (a script in its server directory) that
// reports the site-defined index "myidx" and a value of "sharedres". The
// master asks only B, the first valid host of the instance, to run its
// program; its load query shows B's index and its resource query B's value.
// When every host runs its program, a later report of C does not replace B's
// value. The restart request to B's daemon (in production mode), sent for an
// ordinary user, for root from an ordinary port and for root from a
// privileged port: the first two refused, and the program started next sees
// only the last one's variable.
#include <pwd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "comm/wire/admin_msg.h"
#include "tests/support/dok_cluster.h"
#include "tests/support/fake_dok.h"

namespace {

using dok::test::DokCluster;

constexpr int kPort = 36650;

// The cluster file. With everyHostRuns, "myidx" is mapped to every host by
// default, which makes every server host run its program; without it only
// the hosts the master asks through its announcements (the first valid host
// of each shared instance) run theirs.
std::string clusterFile(bool everyHostRuns) {
    return dok::test::dokClusterFile(
        {{"hosta", ""}, {"hostb", ""}, {"hostc", ""}}, "",
        std::string("\nBegin ResourceMap\nRESOURCENAME  LOCATION\nsharedres     ([hostb hostc])\n") +
            (everyHostRuns ? "myidx         [default]\n" : "") + "End ResourceMap\n");
}

// The programs record their environment once per start (a file per
// process in their server directory, complete once it bears its name). Then
// B's reports the same two values every half second; C's a count that grows,
// in the index and in the resource's value.
std::string programOfB(const std::string& dir) {
    return "env > " + dir + "/tmp.$$ && mv " + dir + "/tmp.$$ " + dir + "/env.$$\n"
           "while :; do echo '2 myidx 3.5 sharedres fromb'; sleep 0.5; done\n";
}
std::string programOfC(const std::string& dir) {
    return "env > " + dir + "/tmp.$$ && mv " + dir + "/tmp.$$ " + dir + "/env.$$\n"
           "n=0\nwhile :; do n=$((n+1)); echo \"2 myidx $n sharedres fromc$n\"; sleep 0.5; done\n";
}

// The host's "myidx" in a load table: the count C's program reports, or -1
// while the host or a reported value (below a million) is missing.
double reported(std::map<std::string, std::map<std::string, std::string>>& table, const std::string& host) {
    if (table.count(host) == 0 || table[host].count("myidx") == 0)
        return -1;
    double v = std::stod(table[host]["myidx"]);
    return v > 0 && v < 1e6 ? v : -1;
}

class EdokCluster : public DokCluster {
protected:
    // B's daemon runs in debug mode, or as in production.
    void startCluster(bool everyHostRuns, bool productionB = false) {
        dok::test::DokLayout l;
        l.hosts = dok::test::dokCandidates("198.18.9.");
        l.port = kPort;
        l.shared = dok::test::dokSharedFile("myidx         Numeric  30        Y           (site index)\n"
                                            "sharedres     String   30        ()          (shared value)\n");
        l.clusterFile = clusterFile(everyHostRuns);
        l.ownServerDirs = true;
        ASSERT_NO_FATAL_FAILURE(build(l));
        dok::test::writeScript(serverDir("hostb") + "/edok", programOfB(serverDir("hostb")));
        dok::test::writeScript(serverDir("hostc") + "/edok", programOfC(serverDir("hostc")));
        // A first, so that it takes the master role at once: a host that
        // held the role while A was slow to start (on a loaded machine) asks
        // B to start its program as well, and B would count two starts.
        for (const char* host : {"hosta", "hostb", "hostc"})
            ASSERT_NE(start(host, host == std::string("hostb") && productionB ? dok::test::DokStart::production()
                                                                               : dok::test::DokStart()),
                      nullptr);
        ASSERT_TRUE(waitForMaster(dok::test::kDokCandidates, "hosta"));
    }

    // A restart request (code 57, or 36 which has no port rule) for the
    // programs' variable name with value "yes", as the block's user claims,
    // over a connection from a port of host B (privileged or not) to B's
    // daemon; the reply's code, or -1 when none came.
    int restartRequest(int uid, const std::string& user, const std::string& name, int code = DOK_EDOK_RESTART,
                       Port port = Port::Privileged) {
        std::string n = name, v = "yes";
        nuvEdokEnv env = {n.data(), v.data()};
        std::string body =
            dok::test::authBody(uid, user) + dok::test::encodeBody((xdrproc_t)xdr_nuvEdokEnv, &env);
        auto reply = requestOverConnection("hostb", "hostb", code, body, port == Port::Privileged);
        return reply.has_value() ? reply->hdr.opCode : -1;
    }

    // Waits until the load query on C shows B's index and the resource query
    // B's value of the shared resource, for the instance of B and C.
    void waitForValuesOfB(Table* load, Answer* a) {
        Table res;
        ASSERT_TRUE(waitForTable(
            "hostc", {"load"}, [](Table& t) { return t.count("hostb") == 1 && t["hostb"]["myidx"] == "3.5"; }, load, a))
            << a->out << a->err << "\n" << logOf("hosta") << "\n" << logOf("hostb");
        ASSERT_TRUE(waitForTable(
            "hostc", {"resources", "sharedres"}, [](Table& t) { return t["sharedres"]["VALUE"] == "fromb"; }, &res, a))
            << a->out << a->err << "\n" << logOf("hosta");
        EXPECT_EQ(res["sharedres"]["HOSTS"], "hostb,hostc") << a->out;
    }

    // The environment files the host's program wrote, one per start.
    std::set<std::string> startsOn(const std::string& host) const {
        std::set<std::string> starts;
        for (const std::string& name : dok::test::namesIn(serverDir(host)))
            if (name.rfind("env.", 0) == 0)
                starts.insert(name);
        return starts;
    }
};

TEST_F(EdokCluster, OnlyTheFirstValidHostOfAnInstanceIsAskedToRunItsProgram) {
    ASSERT_NO_FATAL_FAILURE(startCluster(false));
    Table load;
    Answer a;
    ASSERT_NO_FATAL_FAILURE(waitForValuesOfB(&load, &a));
    // The master's announcements that asked B went to C in the same rounds;
    // C, second in the instance, was not asked and started nothing.
    EXPECT_EQ(startsOn("hostb").size(), 1u);
    EXPECT_TRUE(startsOn("hostc").empty());
    EXPECT_EQ(logOf("hostc").find("Started EDOK"), std::string::npos) << logOf("hostc");
    EXPECT_NE(logOf("hostb").find("getusr: Started EDOK " + serverDir("hostb") + "/edok pid "), std::string::npos)
        << logOf("hostb");
}

TEST_F(EdokCluster, TheMasterKeepsTheFirstListedHostsValueWhenEveryHostReports) {
    ASSERT_NO_FATAL_FAILURE(startCluster(true));
    Table load;
    Answer a;
    ASSERT_NO_FATAL_FAILURE(waitForValuesOfB(&load, &a));

    // C goes on reporting other values: once the master holds a later index
    // value of C, it has had C's later resource values too, and kept B's.
    ASSERT_TRUE(waitForTable(
        "hosta", {"load"}, [](Table& t) { return reported(t, "hostc") > 0; }, &load, &a))
        << a.out << "\n" << logOf("hostc");
    EXPECT_EQ(startsOn("hostc").size(), 1u);
    const double seen = reported(load, "hostc");
    ASSERT_TRUE(waitForTable(
        "hosta", {"load"}, [&](Table& t) { return reported(t, "hostc") > seen + 2; }, &load, &a))
        << a.out;
    Answer r = ask("hosta", {"resources", "sharedres"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dok::test::dokqTable(r.out)["sharedres"]["VALUE"], "fromb") << r.out;
    EXPECT_EQ(load["hostb"]["myidx"], "3.5") << a.out;
}

TEST_F(EdokCluster, TheRestartRequestOfAnAdministratorAloneReachesTheNextProgram) {
    // Not in the debug mode, which would let anybody's request pass.
    ASSERT_NO_FATAL_FAILURE(startCluster(false, true));
    ASSERT_TRUE(dok::test::waitFor([&] { return startsOn("hostb").size() == 1; })) << logOf("hostb");
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(restartRequest((int)nobody->pw_uid, "nobody", "USERVAR"), DOKE_DENIED)
        << logOf("hostb");
    // Without external authentication only a privileged port proves the
    // claim, also for the request without a port rule.
    EXPECT_EQ(restartRequest(0, "root", "USERVAR", DOK_EDOK_RESTART_NO_CHECK_PORT,
                             Port::Ordinary),
              DOKE_DENIED);
    EXPECT_EQ(restartRequest(0, "root", "ADMINVAR"), DOKE_OK) << logOf("hostb");

    // The program is stopped at once and started again once 90 seconds have
    // passed since its previous start. The start that carries the variable
    // is the event: on a busy machine the program may have been started
    // more than once before the request.
    std::set<std::string> starts;
    std::string newest;
    ASSERT_TRUE(dok::test::waitFor(
        [&] {
            starts = startsOn("hostb");
            for (const std::string& name : starts) {
                std::string env = dok::test::readFile(serverDir("hostb") + "/" + name);
                if (env.find("NUV_EDOKENV_ADMINVAR=") != std::string::npos)
                    newest = env;
            }
            return !newest.empty();
        },
        std::chrono::seconds(300)))
        << logOf("hostb");
    for (const std::string& name : starts) {
        std::string env = dok::test::readFile(serverDir("hostb") + "/" + name);
        EXPECT_EQ(env.find("NUV_EDOKENV_USERVAR"), std::string::npos) << env;
    }
    EXPECT_GE(starts.size(), 2u);
    EXPECT_NE(("\n" + newest).find("\nNUV_EDOKENV_ADMINVAR=yes\n"), std::string::npos) << newest;
}

}  // namespace
