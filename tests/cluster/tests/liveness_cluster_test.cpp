// Liveness across a cluster of real daemons: three master candidates A, B and
// C, each a dok in a network namespace of its own, with one-second exchanges
// and the default limits, or limits a test sets. A host that stops answering
// is declared unavailable once and comes back with its next vector; when the
// master dies the next surviving candidate takes over, and a master that
// comes back takes its role again. Events go to a program that appends its
// arguments to a file of the host.
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;

constexpr int kPort = 36500;

class LivenessCluster : public DokCluster {
protected:
    // The candidates with the Parameters lines given, each posting its
    // events to a file of its own and logging its communication's traces;
    // started hostc, hostb, then hosta, every host naming hosta.
    void startCluster(const std::string& parameters = "") {
        dok::test::DokLayout l;
        l.hosts = dok::test::dokCandidates("198.18.9.");
        l.port = kPort;
        l.clusterFile = dok::test::dokClusterFile({{"hosta", ""}, {"hostb", ""}, {"hostc", ""}}, parameters);
        l.conf = dok::test::kDokDebugLog;
        l.events = true;
        ASSERT_NO_FATAL_FAILURE(build(l));
        ASSERT_NO_FATAL_FAILURE(startAll(dok::test::kDokCandidates));
    }

    // hostc's row of "dokq load" on the host, or an empty row.
    std::map<std::string, std::string> rowOfC(const std::string& host, std::string* out) {
        auto rows = loadTable(host, out);
        return rows.count("hostc") == 1 ? rows["hostc"] : std::map<std::string, std::string>{};
    }
};

// The master's count of a stopped host: past the inactivity limit (3) and the
// retry limit (2) it declares the host unavailable, posts event 1 once, and
// the load query shows the unavailable bit and every value 2^31; after the
// host goes on, its next vector makes it available with its load.
TEST_F(LivenessCluster, AStoppedHostIsDeclaredUnavailableOnceAfterTheLimitsAndComesBack) {
    ASSERT_NO_FATAL_FAILURE(startCluster("HOST_INACTIVITY_LIMIT = 3\nRETRY_LIMIT = 2\n"));
    const pid_t c = daemon("hostc")->pid();
    ASSERT_EQ(::kill(c, SIGSTOP), 0);

    std::string out;
    std::map<std::string, std::string> row;
    const bool declared = dok::test::waitFor([&] {
        row = rowOfC("hostb", &out);
        return (statusOf(row) & kUnavailable) != 0;
    });
    const bool posted = declared && dok::test::waitFor([&] { return eventCount("hosta", "1 c1 hostc") == 1; });
    ::kill(c, SIGCONT);  // never left stopped, also when the test failed
    ASSERT_TRUE(declared) << out << "\n" << logOf("hosta");
    EXPECT_TRUE(posted) << logOf("hosta");
    // Declared on the first count past both limits (3 + 2).
    const std::string log = logOf("hosta");
    EXPECT_NE(log.find("Declaring hostc unavailable inactivity Count=6"), std::string::npos) << log;
    EXPECT_EQ(log.find("Declaring hosta unavailable"), std::string::npos) << log;
    EXPECT_EQ(log.find("Declaring hostb unavailable"), std::string::npos) << log;
    // Every value 2^31, as dokq prints it.
    for (const auto& [column, value] : row) {
        if (column == "HOST_NAME" || column == "STATUS")
            continue;
        EXPECT_EQ(value, "2.14748e+09") << column << "\n" << out;
    }
    // The other hosts stay available.
    auto rows = dok::test::dokqTable(out);
    for (const char* host : {"hosta", "hostb"})
        EXPECT_EQ(statusOf(rows[host]) & kUnavailable, 0u) << host << "\n" << out;

    // Continued, hostc is heard again and listed with its load.
    const bool back = dok::test::waitFor([&] {
        row = rowOfC("hosta", &out);
        return !row.empty() && (statusOf(row) & kUnavailable) == 0;
    });
    ASSERT_TRUE(back) << out << "\n" << logOf("hosta");
    EXPECT_GE(std::stod(row["r1m"]), 0.0) << out;
    EXPECT_LT(std::stod(row["r1m"]), 2147483648.0) << out;
    EXPECT_GT(std::stod(row["mem"]), 0.0) << out;
    EXPECT_EQ(eventCount("hosta", "1 c1 hostc"), 1) << "posted once";
    EXPECT_EQ(masterOf("hostc"), "hosta");
}

// A dies: B, candidate 1, probes it from its eighth silent exchange and takes
// over (event 5 on B); C, finding B alive, never does. A restarted takes the
// role back: B gives in (event 6) and every host follows A.
TEST_F(LivenessCluster, TheNextCandidateTakesOverFromADeadMasterAndGivesInWhenItReturns) {
    ASSERT_NO_FATAL_FAILURE(startCluster());
    stop("hosta");
    ASSERT_TRUE(daemon("hostb")->waitForErr("This is now the master host.")) << logOf("hostb");
    // Its probe of A failed first. (The exchange at which a candidate probes
    // and takes over is shown by the unit tests of the counting.)
    const std::string logB = logOf("hostb");
    const size_t probed = logB.find("probeMasterTcp: Attempting to probe last known master hosta");
    EXPECT_NE(probed, std::string::npos) << logB;
    EXPECT_LT(probed, logB.find("This is now the master host.")) << logB;
    EXPECT_TRUE(dok::test::waitFor([&] { return eventCount("hostb", "5 c1 hostb") == 1; })) << logOf("hostb");
    EXPECT_TRUE(dok::test::waitFor([&] { return allName({"hostb", "hostc"}, "hostb"); }))
        << logOf("hostb") << "\n" << logOf("hostc");
    EXPECT_EQ(logOf("hostc").find("This is now the master host."), std::string::npos) << logOf("hostc");

    start("hosta");
    EXPECT_TRUE(dok::test::waitFor([&] { return allName({"hosta", "hostb", "hostc"}, "hosta"); }))
        << logOf("hosta") << "\n" << logOf("hostb");
    EXPECT_TRUE(daemon("hostb")->waitForErr("Give in master to <hosta>")) << logOf("hostb");
    EXPECT_TRUE(dok::test::waitFor([&] { return eventCount("hostb", "6 c1 hostb") == 1; })) << logOf("hostb");
    EXPECT_EQ(logOf("hostc").find("This is now the master host."), std::string::npos) << logOf("hostc");
}

// A dies, and the others still name it while no candidate has taken over
// (the limits here make that wait long): every query of the master fails at
// once, saying that the master does not answer and which host that is, as
// does "dokq master"; this host's daemon still answers. The client's
// time-outs are far beyond the test's patience, so an answer that waited
// for one would never come.
TEST_F(LivenessCluster, WhileTheMasterIsDeadQueriesSayAtOnceThatItDoesNotAnswer) {
    ASSERT_NO_FATAL_FAILURE(startCluster("HOST_INACTIVITY_LIMIT = 200\n"));
    stop("hosta");
    auto ask = [&](const std::vector<std::string>& words) {
        auto run = cluster_->runOn("hostc", dokqPath(), words,
                                   {"QAL_ENVDIR=" + etcOf("hostc"), "QAL_API_RECVTIMEOUT=900",
                                    "QAL_API_CONNTIMEOUT=900"});
        Answer a;
        a.status = run->waitExit();
        a.out = run->out();
        a.err = run->err();
        return a;
    };
    for (const auto& words : std::vector<std::vector<std::string>>{{"load"}, {"hosts"}, {"place", "-i", "1"},
                                                                   {"master"}}) {
        SCOPED_TRACE(words[0]);
        const Answer a = ask(words);
        EXPECT_EQ(a.status, 1) << a.out;
        EXPECT_EQ(a.err, "dokq: 5 Master DOK is down; try later: the master hosta does not answer\n");
    }
    const Answer ping = ask({"ping"});
    EXPECT_EQ(ping.status, 0) << ping.err;
    EXPECT_EQ(ping.out, "hostc\n");
    EXPECT_EQ(logOf("hostb").find("This is now the master host."), std::string::npos)
        << "asked while no candidate had taken over\n" << logOf("hostb");
}

// A and B die: C probes the master and then B, the candidate above it, and
// takes over.
TEST_F(LivenessCluster, TheLastCandidateTakesOverWhenTheTwoAboveItAreDead) {
    ASSERT_NO_FATAL_FAILURE(startCluster());
    // What C logged before, while it started and no master was known yet,
    // may name any candidate: only what follows the kills counts.
    const size_t before = logOf("hostc").size();
    stop("hosta");
    stop("hostb");
    ASSERT_TRUE(dok::test::waitFor([&] {
        return logOf("hostc").substr(before).find("This is now the master host.") != std::string::npos;
    })) << logOf("hostc");
    const std::string log = logOf("hostc").substr(before);
    EXPECT_NE(log.find("probeMasterTcp: Attempting to probe last known master hosta"), std::string::npos) << log;
    EXPECT_NE(log.find("isHighestCandidate: Attempting to probe master candidate hostb"), std::string::npos) << log;
    EXPECT_EQ(log.find("isHighestCandidate: Attempting to probe master candidate hosta"), std::string::npos)
        << "the lost master is not asked again\n" << log;
    EXPECT_TRUE(dok::test::waitFor([&] { return masterOf("hostc") == "hostc"; })) << log;
}

}  // namespace
