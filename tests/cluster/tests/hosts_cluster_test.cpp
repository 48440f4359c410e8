// Host information across a cluster of real daemons: three master candidates,
// each a dok in a network namespace of its own, elect the first; "dokq hosts"
// on another host then lists every host with the static information each sent
// to the master (processors, memory, daemon version, topology tree), the
// proof that it travelled from the master's request to the host's answer and
// on with the load updates.
#include <map>
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;

constexpr int kPort = 36450;

class HostsCluster : public DokCluster {};

TEST_F(HostsCluster, AHostQueryListsEveryHostWithTheStaticInformationItSent) {
    dok::test::DokLayout l;
    l.hosts = dok::test::dokCandidates("198.18.7.");
    l.port = kPort;
    l.clusterFile = dok::test::dokClusterFile({{"hosta", ""}, {"hostb", ""}, {"hostc", "bigmem"}});
    ASSERT_NO_FATAL_FAILURE(build(l));
    // The load of every host reaches the master: a load query lists all three.
    ASSERT_NO_FATAL_FAILURE(startAll(dok::test::kDokCandidates));
    Table hosts;
    Answer a;
    ASSERT_TRUE(waitForHostInfo("hostb", dok::test::kDokCandidates, &hosts, &a)) << a.out << a.err << "\n"
                                                                                   << logOf("hosta");
    const std::string& out = a.out;
    for (const auto& h : l.hosts) {
        SCOPED_TRACE(h.name);
        auto& row = hosts[h.name];
        EXPECT_GT(std::stoi(row["NCPUS"]), 0) << out;
        EXPECT_GT(std::stoi(row["MAXMEM"]), 0) << out;
        EXPECT_EQ(row["TREE"], "yes") << out;
        EXPECT_EQ(row["ADDRESS"], h.address) << out;
    }
    EXPECT_NE(hosts["hostc"]["RESOURCES"].find("bigmem"), std::string::npos) << out;
}

}  // namespace
