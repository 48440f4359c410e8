// Hosts that join at run time: the entry built from a host's pairs, its
// addition to the model or the refresh of a host already there, and the
// resource-map instances and predefined maps it takes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "comm/names/name_service.h"
#include "conf/builtin_res.h"
#include "daemon/model/host_entry_ops.h"
#include "daemon/model/host_table.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/rsrcmap_list.h"
#include "daemon/runtime/expired_dynamic_hosts.h"
#include "daemon/tests/cluster_section_fixture.h"
#include "daemon/tests/pair_arrays.h"
#include "liveconf/liveconf.h"
#include "tests/support/env_guard.h"

namespace daemontest {
namespace {

// Fixture for hosts joining at run time. entryOf stops at the hostEntry built from the pairs,
// while join runs dynamicAddHost and so changes the local cluster. The fake name service knows h1
// and h2 at the start of each test; a test that needs another name must add it or pass an address.
class HostEntryOps : public ClusterSections {
protected:
    void SetUp() override {
        ClusterSections::SetUp();
        dok::resetHostEntryOps();
        // A global counter that outlives a test, so it is zeroed here and again in TearDown; a
        // count left behind would shift the expiry checks of a later test.
        numExpiredDynamicHost = 0;
        nstest::dns().add("h1", {"198.18.0.11"});
        nstest::dns().add("h2", {"198.18.0.12"});
    }
    void TearDown() override {
        numExpiredDynamicHost = 0;
        ClusterSections::TearDown();
    }
    // The entry of the pairs; the result of createHostEntry in *ok.
    hostEntry entryOf(const std::string& host, const Pairs& pairs, int* ok, char* liveMsg = nullptr) {
        PairArrays a(pairs);
        // The arrays belong to the local a and are gone once this helper returns, so callers can
        // use the entry only because its content does not lean on them. The entry goes back by
        // plain copy, and the caller releases it once with dok::freeHostEntry, after a refusal
        // too.
        hostEntry e{};
        *ok = createHostEntry(&e, host.c_str(), a.count(), a.names.data(), a.values.data(), liveMsg);
        return e;
    }
    hostNode* join(const std::string& host, const Pairs& pairs, const std::string& addr = "", int* reply = nullptr) {
        PairArrays a(pairs);
        // Zeroed, so a join without an address still hands over a valid pointer, to a record with
        // no address family set.
        struct sockaddr_storage ss{};
        if (!addr.empty())
            ss = nstest::addrOf(addr);
        int code = 0;
        return dynamicAddHost(host.c_str(), nullptr, &ss, a.count(), a.names.data(), a.values.data(),
                              reply != nullptr ? reply : &code, 0);
    }
    static std::vector<std::string> resources(const hostEntry& e) {
        std::vector<std::string> out;
        for (int i = 0; i < e.nRes; i++)
            out.emplace_back(e.resList[i]);
        return out;
    }
    static bool hasResource(const hostNode* node, const char* name) {
        int i = validResource(name);
        // The bitmap holds 32 resources a word: index 37 is bit 5 of word 1. The null and
        // negative-index tests come first, so a failed join or an unknown name gives false before
        // the array is read.
        return node != nullptr && i >= 0 && ((node->resBitMaps[i / 32] >> (i % 32)) & 1);
    }
};

TEST_F(HostEntryOps, EntriesFromPairs) {
    // One character over the limit: the longest type allowed is 39, as the live message in the
    // next test says.
    const std::string type40(40, 't');
    // In rows with ok 0 the type, model, res and server columns are not compared. A null message
    // leaves the log unchecked; it does not demand silence.
    struct Case {
        const char* what;
        std::string host;
        Pairs pairs;
        int ok;
        const char* type;
        const char* model;
        std::vector<std::string> res;
        int server;
        const char* message;
        int level;
    } cases[] = {
        {"nothing given", "h1", {}, 1, "", "", {}, 1, nullptr, 0},
        {"type and model \"!\"", "h1", {{"TYPE", "!"}, {"model", "!"}}, 1, "", "", {}, 1, nullptr, 0},
        {"the first non-empty value counts", "h1", {{"TYPE", ""}, {"type", "LINUX64"}, {"TYPE", "X"}}, 1,
         "LINUX64", "", {}, 1, nullptr, 0},
        {"a 40-character type", "h1", {{"TYPE", type40}}, 0, "", "", {}, 0,
         "createHostEntry: Host type too long, ignoring line", LOG_ERR},
        {"a 40-character model", "h1", {{"MODEL", type40}}, 0, "", "", {}, 0,
         "createHostEntry: Host model too long, ignoring line", LOG_ERR},
        {"a 64-character HOSTNAME", "h1", {{"HOSTNAME", std::string(64, 'h')}}, 0, "", "", {}, 0,
         "createHostEntry:  Host name too long, ignoring line", LOG_ERR},
        {"a 64-character host name", std::string(64, 'h'), {}, 0, "", "", {}, 0,
         "createHostEntry:  Host name too long, ignoring line", LOG_ERR},
        {"SERVER wins over R", "h1", {{"SERVER", "2"}, {"R", "1"}}, 1, "", "", {}, 2, nullptr, 0},
        {"RESOURCE pairs replace RESOURCES", "h1",
         {{"RESOURCES", "bool1"}, {"RESOURCE", "nosuch"}, {"RESOURCE", "bigmem"}}, 1, "", "", {"bigmem"}, 1,
         "createHostEntry: Invalid resource name nosuch for host h1, ignoring.", LOG_WARNING},
        {"only unknown RESOURCE pairs leave no resources", "h1", {{"RESOURCES", "bool1"}, {"RESOURCE", "nosuch"}},
         1, "", "", {}, 1, "Invalid resource name nosuch", LOG_WARNING},
        {"RESOURCES words", "h1", {{"resources", "bigmem !bool1"}}, 1, "", "", {"bigmem", "!bool1"}, 1, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each row, because a refused row expects exactly -2 and a value left by the
        // row before would pass for it.
        dok_CheckError = 0;
        LevelLog log;
        // Neither of the two results, so a call that never stores its result fails the comparison.
        int ok = -1;
        hostEntry e = entryOf(c.host, c.pairs, &ok);
        EXPECT_EQ(ok, c.ok);
        if (c.message != nullptr) {
            EXPECT_EQ(log.levelOf(c.message), c.level) << log.all();
        }
        if (ok == 1) {
            EXPECT_STREQ(e.hostName, c.host.c_str());
            EXPECT_STREQ(e.hostType, c.type);
            EXPECT_STREQ(e.hostModel, c.model);
            // Order counts: the names must come in the order of the pairs or words, with a leading
            // "!" kept as part of the name.
            EXPECT_EQ(resources(e), c.res);
            EXPECT_EQ(e.server, c.server);
        } else {
            EXPECT_EQ(dok_CheckError, -2);
            EXPECT_EQ(e.busyThreshold, nullptr) << "nothing kept";
        }
        dok::freeHostEntry(&e);
    }
}

TEST_F(HostEntryOps, ARefusalOfALiveRequestGoesToItsMessages) {
    std::string msg(LIC_MSGBUF_SIZE, '\0');
    int ok = -1;
    hostEntry e = entryOf("h1", {{"TYPE", std::string(40, 't')}}, &ok, msg.data());
    EXPECT_EQ(ok, 0);
    // Compared as a C string, since msg keeps its full LIC_MSGBUF_SIZE length and has zeros after
    // the text.
    EXPECT_STREQ(msg.c_str(), "Host type longer than the maximum allowed length 39");
    dok::freeHostEntry(&e);
}

// A ut threshold above 1 is read as a percentage and divided by 100, with or without the sign:
// "70%" and "70" both give 0.7 and the same log line. 1 itself is not above the limit, so it stays
// 1.0, meaning fully used, and nothing is logged.
TEST_F(HostEntryOps, ThresholdsByIndexAndOrder) {
    struct Case {
        const char* ut;
        float expected;
        bool logged;
    } cases[] = {{"70%", 0.7f, true}, {"70", 0.7f, true}, {"0.7", 0.7f, false}, {"1", 1.0f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ut);
        LevelLog log;
        int ok = 0;
        hostEntry e = entryOf("h1", {{"ut", c.ut}, {"r1m", "3.5"}}, &ok);
        // Must stop the test here: a refused entry has a null busyThreshold, which the lines below
        // index.
        ASSERT_EQ(ok, 1);
        EXPECT_FLOAT_EQ(e.busyThreshold[dok::UT], c.expected);
        EXPECT_FLOAT_EQ(e.busyThreshold[dok::R1M], 3.5f);
        // levelOf gives -1 when no such line was logged, which is what the rows already given as
        // fractions expect.
        EXPECT_EQ(log.levelOf("createHostEntry: value for threshold ut <70.00> is greater than 1, assumming < 70.0%>"),
                  c.logged ? LOG_INFO : -1)
            << log.all();
        // No value: none in the index's direction.
        EXPECT_EQ(e.busyThreshold[dok::PG], INFINIT_LOAD);
        EXPECT_EQ(e.busyThreshold[dok::MEM], -INFINIT_LOAD);
        int up = validLoadIndex("uidx");
        int down = validLoadIndex("didx");
        // The positions of these two indices are looked up by name, and a negative answer would
        // read before the start of the array.
        ASSERT_GE(up, 0);
        ASSERT_GE(down, 0);
        EXPECT_EQ(e.busyThreshold[up], INFINIT_LOAD);
        EXPECT_EQ(e.busyThreshold[down], -INFINIT_LOAD);
        dok::freeHostEntry(&e);
    }
}

TEST_F(HostEntryOps, ANewHostJoinsAndAnExistingOneIsRefreshed) {
    const int before = local_->numServers;
    hostNode* h1 = join("h1", {{"RESOURCE", "bigmem"}, {"SERVER", "2"}});
    ASSERT_NE(h1, nullptr);
    EXPECT_TRUE(h1->flags & HFLAG_DYNAMIC_SERVER);
    EXPECT_TRUE(hasResource(h1, "bigmem"));
    EXPECT_EQ(local_->numServers, before + 1);
    // Every host's instance bitmap has room for the instances.
    for (hostNode* h = local_->servers; h != nullptr; h = h->next)
        EXPECT_NE(h->resBitMaps, nullptr) << h->name;

    // Back after it expired: the same node, the mark and its count gone.
    h1->status[0] |= HOST_STAT_EXPIRED;
    // Mark and count are set as a pair, as if the host had expired. The rejoin has to undo both:
    // clearing only the bit would leave the count at 1 with no expired host.
    numExpiredDynamicHost = 1;
    h1->inactivityCount = 9;
    EXPECT_EQ(join("h1", {}), h1);
    EXPECT_EQ(h1->status[0] & HOST_STAT_EXPIRED, 0);
    EXPECT_EQ(numExpiredDynamicHost, 0);
    EXPECT_EQ(h1->inactivityCount, 0);
    // Still one more than at the start, not two: a refresh must not count the host a second time.
    EXPECT_EQ(local_->numServers, before + 1);

    // A host known only by its address takes its new one.
    hostNode* h3 = join("h3", {}, "198.18.0.33");
    ASSERT_NE(h3, nullptr);
    // Holds because h3 was never given to the name service in this test, so the address passed to
    // join is all that is known of it.
    ASSERT_TRUE(h3->flags & HFLAG_ADDR_ONLY);
    EXPECT_EQ(join("h3", {}, "198.18.0.34"), h3);
    struct sockaddr_storage now = nstest::addrOf("198.18.0.34");
    EXPECT_EQ(sockaddr_cmpaddr(&h3->addrs[0], &now), 0);
    // The senders' index follows: the new address finds it, the old one no
    // longer does.
    struct sockaddr_storage old = nstest::addrOf("198.18.0.33");
    EXPECT_EQ(dok::nodeByAddrKey(&local_->addrTable, &now), h3);
    EXPECT_EQ(dok::nodeByAddrKey(&local_->addrTable, &old), nullptr);
}

TEST_F(HostEntryOps, ARefusedHostLeavesNoNodeAndMarksTheChecksum) {
    disableNotDNSHost = 1;
    // Read before the join, as the refused name still changes the checksum although no node is
    // added.
    const unsigned short sum = local_->checkSum;
    int reply = 0;
    EXPECT_EQ(join("\xe9tranger", {}, "", &reply), nullptr);
    EXPECT_EQ(findHostbyList(local_->servers, "\xe9tranger"), nullptr);
    // The byte 0xe9 is -23 as signed and 233 as unsigned. From a sum of 10 the signed reading
    // gives -13, which wraps to 65523 in an unsigned short; the unsigned one would give 243.
    EXPECT_EQ(local_->checkSum, (unsigned short)(sum + (signed char)'\xe9')) << "the first byte taken as signed";
    EXPECT_EQ(dok_CheckError, -2);
    // An entry that cannot be built is bad data.
    EXPECT_EQ(join("h2", {{"TYPE", std::string(40, 't')}}, "", &reply), nullptr);
    EXPECT_EQ(reply, DOKE_BAD_DATA);
}

TEST_F(HostEntryOps, TheCacheReplacesAHostWhoseResourcesChangedUnlessTold) {
    // The empty string stands for the variable being unset, the round in which the host is
    // replaced; with "Y" the old node's resources stay.
    for (const char* setting : {"", "Y"}) {
        SCOPED_TRACE(setting);
        dok::test::EnvGuard env;
        if (setting[0] != '\0')
            env.set("NUV_INTERNAL_NOT_UPDATE_BY_HOSTCACHE", setting);
        else
            env.unset("NUV_INTERNAL_NOT_UPDATE_BY_HOSTCACHE");
        // Comes after the environment is changed, so that nothing kept from the round before
        // decides this one.
        dok::resetHostEntryOps();
        hostNode* old = join("h1", {{"RESOURCE", "bigmem"}});
        ASSERT_NE(old, nullptr);
        int ok = 0;
        hostEntry e = entryOf("h1", {{"RESOURCE", "bool1"}}, &ok);
        ASSERT_EQ(ok, 1);
        int reply = 0;
        // Only the returned node is read from here on; in the replacing round old may no longer
        // exist.
        hostNode* now = dok::cacheHostJoin("h1", &e, &e.addr, &reply);
        ASSERT_NE(now, nullptr);
        bool replaced = setting[0] == '\0';
        EXPECT_EQ(hasResource(now, "bool1"), replaced);
        EXPECT_EQ(hasResource(now, "bigmem"), !replaced);
        // Exactly one h1: a replacement must not leave the old node beside the new one.
        EXPECT_EQ(names(local_->servers), std::vector<std::string>{"h1"});
        dok::freeHostEntry(&e);
        // The next round needs h1 to join as a new host with bigmem, so the cluster is emptied and
        // its count set back.
        dok::freeClusterHosts(local_);
        local_->numServers = 0;
    }
}

// In "4*mem2" the part before the star is the value and the part after it the resource. An unknown
// resource returns 1, yet a built-in index returns 0 though its line is ignored too, so a caller
// cannot tell from 0 that an instance was added.
TEST_F(HostEntryOps, ResourceMapPairsGiveTheHostItsInstances) {
    hostNode* h1 = join("h1", {});
    ASSERT_NE(h1, nullptr);
    struct Case {
        const char* value;
        const char* res;
        const char* orgValue;
        int rc;
        const char* message;
    } cases[] = {
        {"4*mem2", "mem2", "4", 0, nullptr},
        // A bare name maps the host alone ("[h1]"): a value-less map, which
        // the model takes without an instance of a value.
        {"str1", nullptr, nullptr, 0, nullptr},
        {"2*nosuch", nullptr, nullptr, 1, "dynamicAddResourceMap: (0): Resource name <nosuch> is  not defined; ignoring line"},
        {"1*r1m", nullptr, nullptr, 0, "Built-in resource r1m can't be redefined as shared resource here. Ignoring line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        PairArrays a(Pairs{{"RESOURCEMAP", c.value}});
        LevelLog log;
        // Taken afresh for each row, since an instance added by an earlier row stays on h1.
        int before = h1->numInstances;
        EXPECT_EQ(dynamicAddResourceMap("local", h1, a.count(), a.names.data(), a.values.data(), 0), c.rc);
        if (c.message != nullptr) {
            EXPECT_EQ(log.levelOf(c.message), LOG_ERR) << log.all();
            EXPECT_EQ(h1->numInstances, before);
            continue;
        }
        if (c.res == nullptr) {
            EXPECT_EQ(log.levelOf("addResourceMap() failed"), -1) << log.all();
            continue;
        }
        ASSERT_EQ(h1->numInstances, before + 1);
        // A new instance is appended, so the old count is its index; the assertion above keeps
        // this read within the array.
        resourceInstance* inst = h1->instances[before];
        EXPECT_STREQ(inst->resName, c.res);
        EXPECT_STREQ(inst->orgValue, c.orgValue);
        // Mapping also changes the resource's own row in allInfo: it becomes shared and mapped,
        // but not global.
        const resItem& item = allInfo.resItems[resNameDefined(c.res)];
        EXPECT_TRUE(item.flags & RSRC_IN_MAP);
        EXPECT_TRUE(item.flags & RSRC_SHARED);
        EXPECT_FALSE(item.flags & RSRC_GLOBAL);
    }
    // Writing the instance into the cluster file without a change begun is a
    // failure, not a silent success.
    PairArrays a(Pairs{{"RESOURCEMAP", "5*mem2"}});
    // The last argument, 0 in the calls above, asks for the write to the cluster file. Its failure
    // is -1, distinct from the 1 of an undefined resource.
    EXPECT_EQ(dynamicAddResourceMap("local", h1, a.count(), a.names.data(), a.values.data(), 1), -1);
}

TEST_F(HostEntryOps, PredefinedMapsGiveNewHostsTheirShare) {
    hostNode* h1 = join("h1", {});
    hostNode* h2 = join("h2", {});
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    // A map over every host but h2, with an instance over h1 so far.
    char* excluded[] = {const_cast<char*>("h2.example.com")};
    // &h1 serves as an array of one host. The exclusion is written as h2.example.com while the
    // host is named h2, so the checks below also cover matching a qualified name to a short one.
    hostResource* shared = addResource("mem2", 1, &h1, "8", RSRCMAP_ALL, excluded, 1);
    ASSERT_NE(shared, nullptr);
    // Default maps: one with a plain number, one with a text.
    ASSERT_EQ(setrsrcmapEnt(nullptr, "16", RSRCMAP_DEFAULT, nullptr, nullptr, "str1", nullptr, 0), 1);

    // h3 is not in the model yet: the question is answered from the maps and the name alone.
    EXPECT_EQ(isInPredefinedRsrcmap("mem2", "h3"), 1);
    EXPECT_EQ(isInPredefinedRsrcmap("mem2", "h2"), 0) << "excluded by its short name";
    EXPECT_EQ(isInPredefinedRsrcmap("str1", "h2"), 1);
    EXPECT_EQ(isInPredefinedRsrcmap("bool1", "h3"), 0);
    EXPECT_EQ(isInPredefinedRsrcmap(nullptr, "h3"), 1);

    nstest::dns().add("h3", {"198.18.0.13"});
    hostNode* h3 = join("h3", {});
    ASSERT_NE(h3, nullptr);
    ASSERT_EQ(addToPredefinedRsrcmap(h3), 0);
    ASSERT_EQ(addToPredefinedRsrcmap(h2), 0);
    // The instance that began with h1 alone must itself gain h3; a separate instance for h3 would
    // not satisfy this check.
    resourceInstance* all = shared->instances[0];
    EXPECT_NE(findHostInArray(all->hosts, all->numHosts, h3), nullptr);
    EXPECT_EQ(findHostInArray(all->hosts, all->numHosts, h2), nullptr) << "excluded";
    ASSERT_NE(inHostResourcs("str1"), nullptr) << "created from the plain number";
    EXPECT_NE(isInHostList(inHostResourcs("str1"), h3), nullptr);
    EXPECT_EQ(addToPredefinedRsrcmap(nullptr), -1);

    // A default map whose value is no number gives a new host nothing while
    // nobody has the resource.
    dok::freeResourceInstances();
    // Follows the release of all instances, so str1 has no holder again. The pointers shared and
    // all must not be used after that release.
    ASSERT_EQ(setrsrcmapEnt(nullptr, "abc", RSRCMAP_DEFAULT, nullptr, nullptr, "str1", nullptr, 0), 1);
    ASSERT_EQ(addToPredefinedRsrcmap(h3), 0);
    EXPECT_EQ(inHostResourcs("str1"), nullptr);
    // Zero overall, so h3 has also lost the instances it held before the release, and not just
    // failed to get str1.
    EXPECT_EQ(h3->numInstances, 0);
}

}  // namespace
}  // namespace daemontest
