// Tests of the cluster list: addCluster's records, master addresses and
// refusals, the Cluster section, and the exact and case-blind look-ups.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "daemon/model/cluster_admins.h"
#include "daemon/model/host_lookup.h"
#include "daemon/tests/shared_fixture.h"

namespace daemontest {
namespace {

// Exercises the list of clusters from building it to freeing it. Records are made by addCluster,
// directly or through the doclist section reader, and are reached through targetClusterList, the
// name table and myClusterPtr. Master addresses come from the test's own DNS table, filled with
// nstest::dns() before a cluster is added, or from host names that findClusterServers reads in the
// cluster's own file. The global fendrelMode changes the rules: when it is set, a cluster needs a
// master address to stay. Failures show as a null record, a log line and dok_CheckError.
class Cluster : public SharedModel {};

// Reads the storage as an IPv4 address without looking at its family, so it suits only tests whose
// DNS entries are IPv4.
std::string addrText(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    return buf;
}

// Numbers count up from 0 while the list grows at its head, so walking the list meets the clusters
// in falling order of number.
TEST_F(Cluster, NewClustersAreNumberedInOrderAndListedNewestFirst) {
    nstest::dns().add("hosta", {"198.18.0.1"});
    clusterNode* a = addCluster("ca", "hosta", "f", 1);
    clusterNode* b = addCluster("cb", "hosta", "f", 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->clusterNo, 0);
    EXPECT_EQ(b->clusterNo, 1);
    EXPECT_EQ(a->status, 0xc010002);
    EXPECT_EQ(a->chanfd, -1);
    EXPECT_EQ(a->cacheInterval, 60);
    EXPECT_EQ(targetClusterList, b);
    EXPECT_EQ(b->next, a);
    hEnt* ent = h_getEnt_(&clusterNameTbl, "ca");
    ASSERT_NE(ent, nullptr);
    // The name table points to the record itself, not to a copy, so both ways of finding a cluster
    // see the same changes.
    EXPECT_EQ(ent->hData, a);
    // The per-cluster tables exist as soon as the record is made, before any host is known.
    EXPECT_EQ(a->serverTable.size, 5471);
    EXPECT_EQ(a->clientTable.size, 1361);
    EXPECT_EQ(a->addrTable.size, 5471);
}

// Two more servers than fit are given, each with one address, so the tenth slot must hold s10 and
// the last two names must be dropped without failing the cluster.
TEST_F(Cluster, TwelveServersStoreTheFirstTenAddresses) {
    std::string servers;
    for (int i = 1; i <= 12; i++) {
        std::string name = "s" + std::to_string(i);
        nstest::dns().add(name, {"198.18.0." + std::to_string(i)});
        // Names are separated by spaces; the one left at the end must not count as another server.
        servers += name + " ";
    }
    clusterNode* c = addCluster("big", servers.c_str(), "f", 1);
    ASSERT_NE(c, nullptr);
    // Asserted rather than expected, because the checks below read slots 0 and 9.
    ASSERT_EQ(c->numMasterAddrs, 10);
    EXPECT_EQ(addrText(c->masterAddrs[0]), "198.18.0.1");
    EXPECT_EQ(addrText(c->masterAddrs[9]), "198.18.0.10");
    EXPECT_EQ(nstest::dns().forwardCalls.count("s11"), 0u) << "no look-up once ten are stored";
}

// A bad server costs only that server, while a bad name costs the whole cluster. Both set
// dok_CheckError to -2, so the code alone does not tell whether the cluster was kept.
TEST_F(Cluster, RefusedNamesAndUnresolvableServers) {
    LevelLog log;
    nstest::dns().add("good", {"198.18.0.7"});
    clusterNode* c = addCluster("c1", "nosuch good", "/f", 3);
    ASSERT_NE(c, nullptr);
    // "nosuch" is skipped and "good" still resolves, which leaves one address.
    EXPECT_EQ(c->numMasterAddrs, 1);
    EXPECT_TRUE(log.has("addCluster(): /f around line 3: Invalid host nosuch for cluster c1, ignoring"));
    EXPECT_EQ(dok_CheckError, -2);

    // Without multi-cluster mode a cluster without any master address stays.
    EXPECT_NE(addCluster("c2", nullptr, "/f", 4), nullptr);

    struct Case {
        std::string name;
        std::string text;
    };
    // One character over the limit of 39; the name of exactly 39 at the end of the test must pass.
    const std::string forty(40, 'x');
    const Case cases[] = {
        {"c1", "addCluster(): /f around line 5: Ignoring duplicate cluster c1"},
        {forty, "addCluster(): /f around line 5: Name " + forty + " is too long (maximum is 39 chars); ignoring cluster"},
    };
    for (const Case& k : cases) {
        // Cleared for every row, since the -2 from the unresolvable server above would otherwise
        // satisfy the check by itself.
        dok_CheckError = 0;
        // The server resolves, so the name is the only possible reason for refusing. The first row
        // is a duplicate because c1 was added at the start of the test.
        EXPECT_EQ(addCluster(k.name.c_str(), "good", "/f", 5), nullptr) << k.name;
        EXPECT_TRUE(log.has(k.text)) << log.all();
        EXPECT_EQ(dok_CheckError, -2);
    }
    EXPECT_NE(addCluster(std::string(39, 'y').c_str(), "good", "/f", 6), nullptr);
}

// The counterpart of c2 in the test above, which stays without any address because fendrelMode is
// off there. Here the cluster is not left in the list either.
TEST_F(Cluster, MultiClusterModeDropsAClusterWithoutMasterAddresses) {
    LevelLog log;
    fendrelMode = 1;
    EXPECT_EQ(addCluster("lonely", "nosuch", "/f", 2), nullptr);
    EXPECT_TRUE(log.has("addCluster(): /f around line 2: No server hosts found for cluster lonely, ignoring cluster"));
    EXPECT_EQ(targetClusterList, nullptr);
}

// Thirteen servers pass through two limits: the file reader returns the first eleven names, then
// addCluster stores ten addresses.
TEST_F(Cluster, ServersFromTheClustersOwnFileInMultiClusterMode) {
    std::string hosts = "HOSTNAME model type server\n";
    for (int i = 1; i <= 13; i++) {
        // A row commented as a vnode goes in after s1. It is marked as a server like the others
        // but must not appear among the names.
        if (i == 2)
            hosts += "vnode1 ! ! 1   # vnode\n";
        hosts += "s" + std::to_string(i) + " ! ! 1\n";
        nstest::dns().add("s" + std::to_string(i), {"198.18.1." + std::to_string(i)});
    }
    TempDir conf;
    // The ClusterAdmins section stands first, so the search has to pass over another section to
    // reach Host.
    writeFile(conf / "nuv.cluster.far", "Begin ClusterAdmins\nADMINISTRATORS = root\nEnd ClusterAdmins\n"
                                        "Begin Host\n" + hosts + "End Host\n");
    setParam(DP_NUV_CONFDIR, conf.path().c_str());

    EXPECT_STREQ(findClusterServers("far"), "") << "only in multi-cluster mode";
    fendrelMode = 1;
    // s12 and s13 are cut off, and vnode1 uses up none of the eleven places.
    EXPECT_STREQ(findClusterServers("far"), "s1 s2 s3 s4 s5 s6 s7 s8 s9 s10 s11 ");
    // A cluster name with a path in it gives an empty list, not a null pointer.
    EXPECT_STREQ(findClusterServers("../far"), "");
    // With no servers given, the ten addresses can only come from the names in the file.
    clusterNode* c = addCluster("far", nullptr, "f", 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->numMasterAddrs, 10);
}

// The search goes through the live directory, then the NUV_ one, then the QAL_ one, and the first
// file that opens wins. The caller gets the open file, which it must close, with the path and the
// prefix of the name found.
TEST_F(Cluster, ClusterFilesAreLookedForInOrder) {
    TempDir live, nuv, qal;
    setParam(DP_QAL_LIVE_CONFDIR, live.path().c_str());
    setParam(DP_NUV_CONFDIR, nuv.path().c_str());
    setParam(DP_QAL_CONFDIR, qal.path().c_str());
    writeFile(qal / "qal.cluster.c1", "x\n");
    char path[4096];
    // Has room for the three letters of "qal" or "nuv" and the ending null.
    char prefix[5] = "";
    FILE* fp = openClusterFile("c1", path, prefix);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_EQ(std::string(path), qal / "qal.cluster.c1");
    EXPECT_STREQ(prefix, "qal");

    // The QAL_ file is still there, so "nuv" shows that order decides, not which file is the only
    // one.
    writeFile(nuv / "nuv.cluster.c1", "x\n");
    fp = openClusterFile("c1", path, prefix);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_STREQ(prefix, "nuv");

    // A failure other than a missing file is logged with every kept path.
    LevelLog log;
    writeFile(dir_ / "plain", "x\n");
    // A plain file in place of the directory makes open fail with "Not a directory", which is a
    // different failure from a missing file.
    setParam(DP_QAL_LIVE_CONFDIR, (dir_ / "plain").c_str());
    // A caller that does not need the prefix may pass null.
    EXPECT_EQ(openClusterFile("c2", path, nullptr), nullptr);
    EXPECT_TRUE(log.has("openClusterFile: open(" + dir_ / "plain/qal.cluster.c2" + ") failed. Not a directory"));
    EXPECT_TRUE(log.has("openClusterFile: open(" + qal / "qal.cluster.c2" + ") failed. No such file or directory"));
    // The NUV_ file is missing too, but its path is not among those reported.
    EXPECT_FALSE(log.has(nuv / "nuv.cluster.c2"));
}

// The result is 1 for a readable section and 0 otherwise. A 0 does not mean that nothing was
// added: when the text ends without an End line, c1, read before that, stays in the list.
TEST_F(Cluster, TheClusterSectionAndItsServersColumn) {
    nstest::dns().add("hosta", {"198.18.0.1"});
    struct Case {
        // A dash in the SERVERS column stands for no servers; the cluster of that row is still
        // added.
        std::string body;
        int result;
        int clusters;
        int serversSet;
    };
    const Case cases[] = {
        {"CLUSTERNAME\nc1\nc2\nEnd Cluster\n", 1, 2, 0},
        {"CLUSTERNAME SERVERS\nc1 hosta\nc2 -\nEnd Cluster\n", 1, 2, 1},
        {"End Cluster\n", 0, 0, 0},
        {"SERVERS\nhosta\nEnd Cluster\n", 0, 0, 0},
        {"CLUSTERNAME = c1\nEnd Cluster\n", 0, 0, 0},
        {"CLUSTERNAME\nc1\n", 0, 1, 0},
    };
    for (const Case& c : cases) {
        // Empties the list and clears jxServersSet, so each row counts only its own clusters.
        resetShared();
        EXPECT_EQ(readWith(doclist, c.body), c.result) << c.body;
        int n = 0;
        for (clusterNode* p = targetClusterList; p != nullptr; p = p->next)
            n++;
        EXPECT_EQ(n, c.clusters) << c.body;
        EXPECT_EQ(jxServersSet, c.serversSet) << c.body;
    }
}

// The second c1 is the duplicate. It is skipped with a message, and the section still returns 1.
// Lines count from the column headings: headings 1, first c1 2, second c1 3.
TEST_F(Cluster, ARefusedRowIsReportedByTheSection) {
    LevelLog log;
    EXPECT_EQ(readWith(doclist, "CLUSTERNAME\nc1\nc1\nEnd Cluster\n"), 1);
    EXPECT_TRUE(log.has("doclist(): " + lastPath_ + " around line 3: Ignoring cluster c1")) << log.all();
}

// The local cluster is told apart by myClusterPtr, which must be set before the call.
TEST_F(Cluster, EquivalenceMarksEveryClusterButTheLocalOne) {
    clusterNode* local = addCluster("here", nullptr, "f", 1);
    clusterNode* other = addCluster("there", nullptr, "f", 2);
    ASSERT_NE(other, nullptr);
    // The two start from different states: a fixed status that must come back unchanged, and one
    // with CLUST_ACTIVE removed, so that finding the bit afterwards proves the call set it.
    local->status = 0xc090001;
    other->status &= ~CLUST_ACTIVE;
    myClusterPtr = local;
    setRmtClusterEquiv();
    EXPECT_EQ(local->status, 0xc090001);
    EXPECT_EQ(other->status & (CLUST_ACTIVE | CLUST_EQUIV), CLUST_ACTIVE | CLUST_EQUIV);
}

// A remote cluster's record owns what its master described: freeing the
// record frees the administrators, the table copy and the shared-resource
// table with every instance (a leak shows at the end of the process). The
// local cluster's administrators belong to the cluster file's reader.
TEST_F(Cluster, AFreedClusterTakesItsRemoteDescriptionWithIt) {
    nstest::dns().add("hosta", {"198.18.0.1"});
    clusterNode* remote = addCluster("cr", "hosta", "f", 1);
    ASSERT_NE(remote, nullptr);
    remote->nAdmins = 1;
    // Everything hung on the record is allocated with calloc or strdup, since the record's release
    // hands it to free.
    remote->admins = static_cast<char**>(calloc(1, sizeof(char*)));
    remote->admins[0] = strdup("admin1");
    remote->adminIds = static_cast<int*>(calloc(1, sizeof(int)));
    char res[] = "lic";
    char type[] = "X86_64";
    char model[] = "m1";
    char* resNames[] = {res};
    shortKxInfo table = {};
    table.nRes = 1;
    table.resName = resNames;
    table.nTypes = 1;
    table.hostTypes[0] = type;
    table.nModels = 1;
    table.hostModels[0] = model;
    table.cpuFactor[0] = 1.0f;
    // The table above points to arrays on the stack. The record gets a duplicate, which can be
    // freed with it.
    remote->rmtShortInfo = shortKxInfoDup(&table);
    ASSERT_NE(remote->rmtShortInfo, nullptr);
    auto* entry = static_cast<resInfoEntry*>(calloc(1, sizeof(resInfoEntry)));
    entry->resourceName = strdup("lic");
    entry->numInstances = 1;
    entry->instances = static_cast<resInstanceEntry*>(calloc(1, sizeof(resInstanceEntry)));
    entry->instances[0].value = strdup("3");
    entry->instances[0].numHosts = 1;
    entry->instances[0].hostNames = static_cast<char**>(calloc(1, sizeof(char*)));
    entry->instances[0].hostNames[0] = strdup("hosta");
    remote->numSharedRsc = 1;
    remote->sharedRscTable = entry;

    clusterNode* local = addCluster("cl", "hosta", "f", 2);
    ASSERT_NE(local, nullptr);
    myClusterPtr = local;
    char admins[] = "root";
    // The administrators are first set for the reader and then shared with the local record, so
    // two places refer to one list.
    ASSERT_EQ(setAdmins(getAdmins(admins, "f", nullptr, "clusteradmins"), 3), 0);
    dok::shareAdminsWithCluster(local);
    // Frees both clusters in one go. If the local one also released the shared list, the reset at
    // the end would free it a second time.
    dok::freeClusters();
    // The record it pointed to is gone.
    myClusterPtr = nullptr;
    // Still the reader's: freed once, here.
    EXPECT_EQ(nClusAdmins, 1);
    dok::resetClusterAdmins();
}

// getLoadIndexByName ignores case, whereas the valid... functions need the exact spelling. All
// give the position in their table, or -1 when the name is not found.
TEST_F(Cluster, LookUpsByName) {
    ASSERT_EQ(readSharedText(validSections() + section("Resource", "RESOURCENAME TYPE DESCRIPTION\nosname String (os)\n") +
                             section("NewIndex", "NAME INTERVAL INCREASING DESCRIPTION\ntlu 30 y (last update)\n")),
              0);
    reCheckRes();
    // The cluster file's list of index names stands in for the local cluster's.
    clusterNode* c = addCluster("local", nullptr, "f", 1);
    myClusterPtr = c;
    c->numIndx = allInfo.numIndx;
    // Sized by allInfo.numIndx, which already includes the index added by the NewIndex section.
    // Each name is a copy, so the cluster's list does not share strings with the li table.
    c->loadIndexNames = static_cast<char**>(calloc((size_t)allInfo.numIndx, sizeof(char*)));
    for (int i = 0; i < allInfo.numIndx; i++)
        c->loadIndexNames[i] = putstr_(li[i].name);

    // tlu comes from the NewIndex section and takes position 11.
    EXPECT_EQ(getLoadIndexByName("tlu"), 11);
    EXPECT_EQ(getLoadIndexByName("TLU"), 11);
    EXPECT_EQ(getLoadIndexByName("smp"), 9);
    EXPECT_EQ(getLoadIndexByName("swp"), -1);
    EXPECT_EQ(getLoadIndexByName("nosuch"), -1);

    // One signature for all the look-ups lets a single table cover them.
    struct Case {
        int (*lookUp)(const char*);
        const char* name;
        int expected;
    };
    // The built-in index is stored as R1M, so r1m fails here. It also fails as a resource in the
    // row below, just as BIGMEM does for bigmem.
    const Case cases[] = {
        {validLoadIndex, "R1M", 1},      {validLoadIndex, "r1m", -1},  {validLoadIndex, "tlu", 11},
        {validHostType, "LINUX64", 2},   {validHostType, "linux64", -1}, {validHostType, "DEFAULT", 1},
        {validHostModel, "m1", 2},       {validHostModel, "M1", -1},
        {validResource, "bigmem", 0},    {validResource, "BIGMEM", -1}, {validResource, "r1m", -1},
    };
    for (const Case& k : cases)
        EXPECT_EQ(k.lookUp(k.name), k.expected) << k.name;
}

}  // namespace
}  // namespace daemontest
