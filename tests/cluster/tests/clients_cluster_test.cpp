// Clients and shared resources on a cluster of real daemons: "dokq resources"
// lists the shared resources the master holds with their hosts, and a
// datagram query from an address outside the host table reaches a candidate
// that is not the master, which asks the master whether the sender may be
// served: inside the configured floating-client range the master admits it
// (and lists it among its hosts from then on) and the candidate answers;
// outside the range the master refuses it and so does the candidate.
#include <string>

#include "base/errors.h"
#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;

constexpr int kPort = 36480;
const char kRoamerAddr[] = "198.18.11.5";    // in the floating-client range
const char kStrangerAddr[] = "198.18.12.5";  // outside it

class ClientsCluster : public DokCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = dok::test::dokCandidates("198.18.10.");
        l.port = kPort;
        l.shared = dok::test::dokSharedFile(dok::test::kBigmemResource +
                                            "licenses      Numeric  ()        N           (floating licences)\n");
        l.clusterFile = dok::test::dokClusterFile(
            {{"hosta", "bigmem"}, {"hostb", ""}, {"hostc", ""}},
            "FLOAT_CLIENTS = 5\nFLOAT_CLIENTS_ADDR_RANGE = 198.18.11.*\n",
            "\nBegin ResourceMap\nRESOURCENAME  LOCATION\n"
            "licenses      (4@[hosta hostb] 2@[hostc])\nEnd ResourceMap\n");
        l.conf = dok::test::kDokDebugLog;
        // Named in the hosts file, absent from the cluster file.
        l.others = {{"roamer", kRoamerAddr}, {"stranger", kStrangerAddr}};
        return l;
    }
};

TEST_F(ClientsCluster, TheSharedResourcesAreListedWithTheirHosts) {
    ASSERT_NO_FATAL_FAILURE(startAll(dok::test::kDokCandidates));
    std::string out;
    ASSERT_EQ(dokq("hostb", {"resources"}, &out), 0) << out << "\n" << logOf("hosta");
    EXPECT_EQ(out, "RESOURCE VALUE HOSTS\nlicenses 4 hosta,hostb\nlicenses 2 hostc\n");
    EXPECT_EQ(dokq("hostc", {"resources", "licenses"}, &out), 0) << out;
    EXPECT_EQ(out, "RESOURCE VALUE HOSTS\nlicenses 4 hosta,hostb\nlicenses 2 hostc\n");
    // An unknown name: the library's error.
    EXPECT_EQ(dokq("hostb", {"resources", "licenses", "nosuch"}, &out), 1) << out;
    kxerrno = KXE_UNKNOWN_RESOURCE;
    EXPECT_EQ(out, "dokq: " + std::to_string(KXE_UNKNOWN_RESOURCE) + " " + kx_sysmsg() + "\n");
}

TEST_F(ClientsCluster, ACandidateServesAFloatingClientOnlyWhenTheMasterAdmitsIt) {
    ASSERT_NO_FATAL_FAILURE(startAll(dok::test::kDokCandidates));
    std::string out;
    ASSERT_EQ(dokq("hosta", {"hosts"}, &out), 0) << out;
    EXPECT_EQ(dok::test::dokqTable(out).count("roamer"), 0u) << out;

    // Outside the range: the master refuses the name, and the candidate the
    // request with the master's answer.
    auto refused = request("stranger", "hostb", DOK_GET_CLUSNAME);
    ASSERT_TRUE(refused.has_value()) << logOf("hostb");
    EXPECT_EQ(refused->hdr.opCode, DOKE_UNKNOWN_HOST);
    EXPECT_EQ(refused->body, "");
    EXPECT_NE(logOf("hosta").find("validateHostReq: <stranger> is non-QAL host"), std::string::npos)
        << logOf("hosta");

    // Inside it: admitted by the master, served by the candidate.
    auto served = request("roamer", "hostb", DOK_GET_CLUSNAME);
    ASSERT_TRUE(served.has_value()) << logOf("hostb");
    EXPECT_EQ(served->hdr.opCode, DOKE_OK) << logOf("hostb") << "\n" << logOf("hosta");
    EXPECT_EQ(clusterNamed(*served), "c1");
    EXPECT_EQ(logOf("hosta").find("<roamer> is non-QAL host"), std::string::npos) << logOf("hosta");
    // The master holds the client from then on.
    ASSERT_EQ(dokq("hosta", {"hosts"}, &out), 0) << out;
    auto hosts = dok::test::dokqTable(out);
    ASSERT_EQ(hosts.count("roamer"), 1u) << out;
    EXPECT_EQ(hosts["roamer"]["SERVER"], "0") << out;
    EXPECT_EQ(hosts["roamer"]["ADDRESS"], kRoamerAddr) << out;
}

}  // namespace
