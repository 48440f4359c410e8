// The external static load programs of a cluster of real daemons: the master
// A and the host B each run the "esdok." programs of their server directory
// once at start; the static resources they set reach the master (B's with
// its static information) and its resource query shows them, each for the
// host whose program set it.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;

constexpr int kPort = 36750;

// The lines of a dokq answer after its column names.
std::set<std::string> rowsOf(const std::string& out) {
    std::set<std::string> rows;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line))
        rows.insert(line);
    return rows;
}

class StaticEdokCluster : public DokCluster {};

TEST_F(StaticEdokCluster, TheMastersResourceQueryShowsWhatEachHostsStaticProgramsSet) {
    dok::test::DokLayout l;
    l.hosts = {{"hosta", "198.18.10.1"}, {"hostb", "198.18.10.2"}};
    l.port = kPort;
    l.shared = dok::test::dokSharedFile("statres       Numeric  ()        N           (static number)\n"
                                        "statname      String   ()        ()          (static name)\n");
    l.conf = {"NUV_ESDOK_TIMEOUT=20"};
    l.ownServerDirs = true;
    ASSERT_NO_FATAL_FAILURE(build(l));
    dok::test::writeScript(serverDir("hosta") + "/esdok.site", "echo '1 statres 64'\n");
    // Two programs on B: one value each.
    dok::test::writeScript(serverDir("hostb") + "/esdok.number", "echo '1 statres 125'\n");
    dok::test::writeScript(serverDir("hostb") + "/esdok.name", "echo '1 statname rack7'\n");
    for (const char* host : {"hostb", "hosta"})
        ASSERT_NE(start(host), nullptr);
    ASSERT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta"));

    const std::set<std::string> expected = {"statres 64 hosta", "statres 125 hostb", "statname rack7 hostb"};
    Answer a;
    std::set<std::string> rows;
    const bool all = dok::test::waitFor([&] {
        a = ask("hostb", {"resources", "statres", "statname"});
        rows = rowsOf(a.out);
        for (const std::string& row : expected)
            if (rows.count(row) == 0)
                return false;
        return a.status == 0;
    });
    EXPECT_TRUE(all) << a.out << a.err << "\n" << logOf("hosta") << "\n" << logOf("hostb");
    EXPECT_EQ(rows.size(), expected.size()) << a.out;
}

}  // namespace
