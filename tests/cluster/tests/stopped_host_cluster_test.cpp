// A silent host on a cluster of real daemons: the daemon of hostc is stopped
// (SIGSTOP), the master counts the exchanges without its load and, past the
// host inactivity limit and the retry limit, declares it unavailable, which a
// load query shows (the unavailable bit, every value 2^31); once the daemon
// continues (SIGCONT) its load reaches the master again and the host is
// listed as available.
#include <csignal>
#include <string>

#include "tests/cluster/candidate_cluster.h"

namespace {

using dok::test::CandidateCluster;
using dok::test::CandidateLayout;

constexpr unsigned kUnavailable = 0x10000;

class StoppedHostCluster : public CandidateCluster {
protected:
    // Inactivity limit 3 and retry limit 2: a host silent for more than five
    // exchanges is declared unavailable.
    CandidateLayout layout() const override {
        return dok::test::candidateLayout("198.18.8.", 36460, "HOST_INACTIVITY_LIMIT = 3\nRETRY_LIMIT = 2\n");
    }

    // hostc's row of "dokq load" on hostb, or an empty row.
    std::map<std::string, std::string> rowOfC(std::string* out) {
        auto rows = loadTable("hostb", out);
        return rows.count("hostc") == 1 ? rows["hostc"] : std::map<std::string, std::string>{};
    }
    static unsigned statusOf(const std::map<std::string, std::string>& row) {
        auto it = row.find("STATUS");
        return it == row.end() ? 0u : (unsigned)std::stoul(it->second, nullptr, 16);
    }
};

TEST_F(StoppedHostCluster, AStoppedHostIsDeclaredUnavailableAfterTheLimitsAndReturnsWhenItContinues) {
    ASSERT_NO_FATAL_FAILURE(startCandidates());
    const pid_t c = daemons_["hostc"]->pid();
    ASSERT_EQ(kill(c, SIGSTOP), 0);

    std::string out;
    std::map<std::string, std::string> row;
    const bool declared = dok::test::waitFor([&] {
        row = rowOfC(&out);
        return (statusOf(row) & kUnavailable) != 0;
    });
    kill(c, SIGCONT);  // never left stopped, also when the test failed
    ASSERT_TRUE(declared) << out << "\n" << logOf("hosta");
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
        row = rowOfC(&out);
        return !row.empty() && (statusOf(row) & kUnavailable) == 0;
    });
    ASSERT_TRUE(back) << out << "\n" << logOf("hosta");
    EXPECT_GE(std::stod(row["r1m"]), 0.0) << out;
    EXPECT_LT(std::stod(row["r1m"]), 2147483648.0) << out;
    EXPECT_GT(std::stod(row["mem"]), 0.0) << out;
}

}  // namespace
