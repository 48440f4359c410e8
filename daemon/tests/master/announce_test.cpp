// Tests of the master's announcements: the cycle's length and slices over
// synthetic server lists, which hosts each call reaches, the variant each
// host receives, the shared-resource masks, golden bytes decoded back with
// the codecs, and the one announcement to one host.
#include "daemon/tests/announce_fixture.h"

#include <map>

#include "base/log_mask.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/model/resource_instance.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"

namespace daemontest {
namespace {

using dok::test::ScopedHook;

class Announce : public AnnounceModel {
protected:
    void TearDown() override {
        hostInactivityLimit = 5;
        exchIntvl = 15.0f;
        sampleIntvl = 5.0f;
        AnnounceModel::TearDown();
    }

    // Every host but this one silent for three intervals and available, so
    // that each host of a slice counts once.
    void allSilent() {
        allUpdating();
        for (hostNode* h : hosts_)
            h->inactivityCount = 3;
    }

    std::vector<std::string> call() {
        announceMaster(local_, 1, 0);
        return takeDestinations();
    }

    // The announcement recorded for the host (the last one, when several).
    std::optional<Announcement> announcementTo(const hostNode* host) const {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(&host->addrs[0])->sin_addr, text,
                  sizeof text);
        std::optional<Announcement> found;
        for (const SentDgram& d : sentDgrams()) {
            if (d.to == text)
                found = decodeAnnouncement(d.bytes);
        }
        return found;
    }
};

// ---- The cycle ---------------------------------------------------------------------

TEST_F(Announce, TheCycleIsTheSilenceLimitInSampleIntervalsInSinglePrecision) {
    // More hosts than calls, so that every call of a cycle has a slice.
    makeCluster(24, 1);
    allSilent();
    struct Case {
        short limit;
        float exch;
        float sample;
        int periods;
    } cases[] = {
        {5, 15.0f, 5.0f, 12},  // the defaults
        {3, 1.0f, 0.5f, 4},
        {2, 0.3f, 0.1f, 3},    // 2.9999999999999996 in double precision
        {2, 0.9f, 0.3f, 2},    // 3 in double precision
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.periods);
        hostInactivityLimit = c.limit;
        exchIntvl = c.exch;
        sampleIntvl = c.sample;
        // Just before a cycle ends: the next call starts a new one.
        dok::resetAnnounce();
        dok::announceCycle() = {c.periods - 1, 0};
        std::vector<int> growth;  // calls after which the sequence number grew
        for (int n = 1; n <= 2 * c.periods + 1; n++) {
            unsigned before = masterAnnSeqNo;
            call();
            if (masterAnnSeqNo != before)
                growth.push_back(n);
        }
        EXPECT_EQ(growth, (std::vector<int>{1, c.periods + 1, 2 * c.periods + 1}));
    }
}

TEST_F(Announce, ACycleCoversTheListInSlicesAndItsLastCallTakesTheRest) {
    struct Case {
        int hosts;
        int slice;
        int last;  // hosts of the last call
    } cases[] = {{24, 2, 2}, {29, 2, 7}, {36, 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hosts);
        hosts_.clear();
        dok::freeClusters();
        local_ = addCluster("local", nullptr, "f", 1);
        myClusterPtr = local_;
        makeCluster(c.hosts, 1);
        allSilent();
        dok::resetAnnounce();
        dok::announceCycle() = {11, 0};
        std::vector<std::string> covered;
        for (int n = 0; n < 12; n++) {
            std::vector<std::string> got = call();
            int from = n * c.slice;
            int to = n == 11 ? c.hosts : from + c.slice;
            EXPECT_EQ(to - from, n == 11 ? c.last : c.slice);
            // This host, first of the list, counts in its slice but hears
            // nothing.
            EXPECT_EQ(got, range(std::max(from, 1), to)) << "call " << n + 1;
            covered.insert(covered.end(), got.begin(), got.end());
            EXPECT_EQ(masterAnnSeqNo, 1u) << "one cycle";
        }
        EXPECT_EQ(covered, range(1, c.hosts));
        // The next call starts the next cycle.
        EXPECT_EQ(call(), range(1, c.slice));
        EXPECT_EQ(masterAnnSeqNo, 2u);
    }
}

TEST_F(Announce, FewerHostsThanCallsTakeOneAndTheCallPastTheEndSendsNothing) {
    makeCluster(5, 2);
    allSilent();
    // From a take-over's counters: every call takes one host, the candidate
    // h01 hears every call, and the call that finds the slice past the end
    // sends nothing, not even to the candidate.
    const std::vector<std::vector<std::string>> expected = {
        {"h01"}, {"h01"}, {"h01", "h02"}, {"h01", "h03"}, {"h01", "h04"}, {}, {"h01"}, {"h01"},
    };
    for (size_t n = 0; n < expected.size(); n++)
        EXPECT_EQ(call(), expected[n]) << "call " << n + 1;
    EXPECT_EQ(masterAnnSeqNo, 0u) << "the cycle never reached its end";
}

TEST_F(Announce, ACallThatBeginsAtOrPastTheEndOfTheList) {
    makeCluster(6, 3);
    allSilent();
    struct Case {
        const char* what;
        int hostCnt;
        std::vector<std::string> sent;
        int cntAfter;
        int hostCntAfter;
    } cases[] = {
        // The slice starts past the end: counters reset, nothing sent.
        {"at the end", 6, {}, 0, 0},
        // Restarted at the head: h00 (this host) takes the slice of one.
        {"past the end", 9, {"h01", "h02"}, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        masterAnnSeqNo = 41;
        dok::announceCycle() = {3, c.hostCnt};
        EXPECT_EQ(call(), c.sent);
        EXPECT_EQ(dok::announceCycle().cnt, c.cntAfter);
        EXPECT_EQ(dok::announceCycle().hostCnt, c.hostCntAfter);
        EXPECT_EQ(masterAnnSeqNo, 41u);
    }
}

TEST_F(Announce, TheSliceSkipsRecentHostsCountsSilentUnavailableOnesHalfAndForcedHostsHearUntilTheirCountEnds) {
    makeCluster(24, 2);
    allSilent();
    auto set = [&](int i, bool unavailable, int inactivity) {
        if (unavailable)
            hosts_[i]->status[0] |= HOST_STAT_UNAVAIL;
        hosts_[i]->inactivityCount = (short)inactivity;
    };
    set(4, false, 0);  // available, updated lately: skipped, not counted
    set(5, true, 2);   // unavailable, updated lately: counted
    set(6, true, 3);   // unavailable and silent: the first is not counted
    set(7, true, 4);   // the second is
    set(10, false, 1);
    hosts_[10]->announceCount = 2;
    dok::announceCycle() = {2, 4};
    EXPECT_EQ(call(), (std::vector<std::string>{"h01", "h05", "h06", "h07", "h10"}));
    EXPECT_EQ(dok::announceCycle().hostCnt, 8);
    EXPECT_EQ(hosts_[10]->announceCount, 1);
    EXPECT_EQ(call(), (std::vector<std::string>{"h01", "h08", "h09", "h10"}));
    EXPECT_EQ(hosts_[10]->announceCount, 0);
    // h10's own slice: it updated lately and is owed nothing more.
    EXPECT_EQ(call(), (std::vector<std::string>{"h01", "h11", "h12"}));
}

TEST_F(Announce, NeverToThisHostAnExpiredDynamicHostOrAHypervisorOnlyProvisioningHost) {
    makeCluster(8, 5);
    allSilent();
    hosts_[2]->status[0] |= HOST_STAT_EXPIRED;
    hosts_[3]->flags |= HFLAG_VY_SERVER | HFLAG_VY_HYPERVISOR;
    hosts_[4]->flags |= HFLAG_VY_SERVER | HFLAG_VY_HYPERVISOR | HFLAG_VY_PHYSICAL;
    hosts_[5]->flags |= HFLAG_VY_SERVER;
    for (hostNode* h : hosts_)
        h->announceCount = 3;
    for (int all : {1, 0}) {
        SCOPED_TRACE(all);
        dok::announceCycle() = {10, 0};  // a normal call that takes every host
        announceMaster(local_, 1, all);
        EXPECT_EQ(takeDestinations(), (std::vector<std::string>{"h01", "h04", "h05", "h06", "h07"}));
    }
}

// ---- What each host receives ------------------------------------------------------

TEST_F(Announce, EachHostReceivesTheVariantOfItsKindAndState) {
    // h00 .. h06 master candidates, h07 .. h11 outside the master list.
    makeCluster(12, 7);
    struct Host {
        int index;
        bool valid;
        bool locked;
        bool mask;
        int vyFlags;
        int flags;  // expected
    } table[] = {
        {1, true, false, false, 0, 0},
        {2, true, true, false, 0, ANN_LOCKED_MASTER},
        {3, true, false, true, 0, ANN_EDOK_MASK},
        {4, true, true, true, 0, ANN_EDOK_MASK | ANN_LOCKED_MASTER},
        {5, false, true, true, 0, SEND_CONF},
        // A provisioning host is asked until its own daemon has reported.
        {6, true, false, false, HFLAG_VY_SERVER | HFLAG_VY_PHYSICAL, SEND_CONF},
        {7, true, false, false, 0, ANN_SLAVE_CONF},
        {8, true, true, false, 0, ANN_SLAVE_CONF | ANN_LOCKED_MASTER},
        {9, true, false, true, 0, ANN_SLAVE_CONF | ANN_EDOK_MASK},
        {10, true, true, true, 0, ANN_SLAVE_CONF | ANN_EDOK_MASK | ANN_LOCKED_MASTER},
        {11, false, true, true, 0, ANN_SLAVE_CONF | SEND_CONF},
    };
    struct Mode {
        bool takeOver;
        int multiCluster;
        int blockFlags;
    } modes[] = {{true, 0, SDOK_CONF_FETCH}, {false, 1, SDOK_CONF_MULTI_CLUSTER}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.takeOver ? "take-over" : "cycle");
        fendrelMode = m.multiCluster;
        for (const Host& t : table) {
            hostNode* h = hosts_[t.index];
            h->infoValid = t.valid ? 1 : 0;
            h->status[0] = t.locked ? HOST_STAT_LOCKED_MASTER : 0;
            h->inactivityCount = 3;
            h->flags |= t.vyFlags;
            giveMask(h, {t.mask ? 0x100 | t.index : 0, 0});
            h->callEdok = t.mask ? 1 : 0;
        }
        dok::announceCycle() = {10, 0};
        announceMaster(local_, 1, m.takeOver ? 1 : 0);
        for (const Host& t : table) {
            hostNode* h = hosts_[t.index];
            SCOPED_TRACE(h->name);
            auto a = announcementTo(h);
            ASSERT_TRUE(a.has_value());
            EXPECT_TRUE(a->complete);
            EXPECT_EQ(a->hdr.opCode, DOK_MASTER_ANN);
            EXPECT_EQ(a->hdr.refCode, 0);
            EXPECT_EQ(a->reg.flags, t.flags);
            EXPECT_STREQ(a->reg.clusterName, "local");
            EXPECT_STREQ(a->reg.masterName, "h00");
            EXPECT_EQ(ntohs(a->reg.portno), kTcpPort);
            EXPECT_EQ(a->reg.checkSum, 0xbeef);
            EXPECT_EQ(a->stamp, "1700000000.250000");
            bool carried = (t.flags & ANN_EDOK_MASK) != 0;
            const std::vector<int> mask = {0x100 | t.index, 0};
            EXPECT_EQ(a->mask, carried ? mask : std::vector<int>());
            // A carried mask is spent; one that did not go stays.
            EXPECT_EQ(h->callEdok, t.mask && !carried ? 1 : 0);
            EXPECT_EQ(h->callEdokWords, carried ? 0 : 2);
            EXPECT_EQ(a->hasBlock, t.index >= 7);
            if (a->hasBlock) {
                // A host without information gets its configuration in the
                // announcement, which has room for it.
                EXPECT_EQ(a->block.flags, t.valid ? m.blockFlags : m.blockFlags | SDOK_CONF_FOLLOWS);
                EXPECT_EQ(a->minConfBytes > 0, !t.valid);
                EXPECT_EQ(a->block.hostIndex, t.index);
            }
        }
        sentDgrams().clear();
    }
    EXPECT_GT(dok::minConfPacks(), 0) << "asked for the hosts without information";
    EXPECT_EQ(oUdpCnt[DOK_MASTER_ANN], 2 * 11);
}

TEST_F(Announce, SharedResourcesAreReportedByTheFirstHostWithInformation) {
    makeCluster(10, 1);
    allUpdating();
    hosts_[5]->infoValid = 0;
    // 34 instances: bit k of the mask is the k-th instance of the list.
    std::vector<sharedResourceInstance> nodes(34);
    std::vector<std::vector<hostNode*>> owners(nodes.size());
    std::vector<std::string> names(nodes.size());
    for (size_t k = 0; k < nodes.size(); k++) {
        names[k] = k == 1 ? "orsk" : k == 2 ? "yv_network" : "r" + std::to_string(k);
        if (k == 0 || k == 33)
            owners[k] = {hosts_[5], hosts_[6], hosts_[7]};  // h05 has no information
        else if (k == 1 || k == 2)
            owners[k] = {hosts_[7], hosts_[6]};
        else
            owners[k] = {hosts_[8]};
        nodes[k].resName = names[k].data();
        nodes[k].numHosts = (int)owners[k].size();
        nodes[k].hosts = owners[k].data();
        nodes[k].next = k + 1 < nodes.size() ? &nodes[k + 1] : nullptr;
    }
    ScopedHook<sharedResourceInstance*> head(sharedResourceHead, &nodes[0]);
    struct Case {
        const char* network;  // QAL_YV_NETWORK_NUM
        std::map<int, std::vector<int>> masks;  // host index -> words
    } cases[] = {
        {nullptr, {{6, {0x1, 0x2, 0}}, {7, {0x6, 0}}, {8, {(int)0xfffffff8u, 0x1, 0}}}},
        // The network resources are left out, and still counted.
        {"2", {{6, {0x1, 0x2, 0}}, {8, {(int)0xfffffff8u, 0x1, 0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.network != nullptr ? c.network : "unset");
        dok::test::ParamRow network(dokParams, DP_QAL_YV_NETWORK_NUM, c.network);
        for (hostNode* h : hosts_)
            h->callEdok = h->callEdokWords = 0;
        markCallEdokHosts(local_);
        for (int i = 0; i < (int)hosts_.size(); i++) {
            SCOPED_TRACE(hosts_[i]->name);
            auto it = c.masks.find(i);
            hostNode* h = hosts_[i];
            EXPECT_EQ(h->callEdok, it != c.masks.end() ? 1 : 0);
            if (it == c.masks.end())
                continue;
            EXPECT_EQ(std::vector<int>(h->callEdokBits, h->callEdokBits + h->callEdokWords), it->second);
        }
        // The mask goes with the host's next announcement and is then spent.
        announceMasterToHost(hosts_[6], 0);
        auto a = announcementTo(hosts_[6]);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->reg.flags, ANN_EDOK_MASK | ANN_SLAVE_CONF);
        EXPECT_EQ(a->mask, (std::vector<int>{0x1, 0x2, 0}));
        EXPECT_EQ(hosts_[6]->callEdok, 0);
        EXPECT_EQ(hosts_[6]->callEdokWords, 0);
        sentDgrams().clear();
    }
}

// ---- Golden bytes ------------------------------------------------------------------

std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ' || hex[i] == '\n') {
            i++;
            continue;
        }
        out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

TEST_F(Announce, GoldenBytesOfAPlainAndOfAPerHostMaskAnnouncement) {
    makeCluster(6, 2);
    allSilent();
    giveMask(hosts_[5], {(int)0x80000001u, 0x2});
    announceMaster(local_, 1, 1);
    const std::string common =
        "00000005 6c6f6361 6c000000"  // cluster name "local"
        "00000003 68303000";           // master name "h00"
    const std::string stamp = "00000011 31373030 30303030 30302e32 35303030 30000000";  // "1700000000.250000"
    const std::string plain = fromHex(
        "00670000 1a000000 00000048 00000000"  // DOK_MASTER_ANN, reference 0, version 26, 72 bytes
        + common +
        "00000000"           // flags
        "00000000"           // sequence number
        "0000beef"           // checksum
        "00000002 8d690000"  // TCP port 36201
        "00000000"           // reserved
        "00000000"           // no mask
        + stamp);
    const std::string perHost = fromHex(
        "00670000 1a000000 00000058 00000000"  // 88 bytes
        + common +
        "00000090"                    // ANN_SLAVE_CONF | ANN_EDOK_MASK
        "00000000 0000beef 00000002 8d690000 00000000"
        "00000002 80000001 00000002"  // the mask
        "00000002 00000005"           // block: take-over, host number 5
        + stamp);
    std::map<std::string, std::string> sent;
    for (const SentDgram& d : sentDgrams())
        sent[nameAt(d.to)] = d.bytes;
    EXPECT_EQ(sent["h01"], plain);
    EXPECT_EQ(sent["h05"], perHost);
    struct Case {
        const std::string* bytes;
        int flags;
        std::vector<int> mask;
        bool block;
    } cases[] = {{&plain, 0, {}, false}, {&perHost, 0x90, {(int)0x80000001u, 2}, true}};
    for (const Case& c : cases) {
        auto a = decodeAnnouncement(*c.bytes);
        ASSERT_TRUE(a.has_value());
        EXPECT_TRUE(a->complete);
        EXPECT_EQ(a->hdr.version, 26);
        EXPECT_STREQ(a->reg.clusterName, "local");
        EXPECT_STREQ(a->reg.masterName, "h00");
        EXPECT_EQ(a->reg.flags, c.flags);
        EXPECT_EQ(a->reg.seqNo, 0u);
        EXPECT_EQ(ntohs(a->reg.portno), 36201);
        EXPECT_EQ(a->mask, c.mask);
        EXPECT_EQ(a->hasBlock, c.block);
        if (c.block) {
            EXPECT_EQ(a->block.flags, SDOK_CONF_FETCH);
            EXPECT_EQ(a->block.hostIndex, 5);
        }
        EXPECT_EQ(a->stamp, "1700000000.250000");
    }
}

// ---- One announcement to one host -------------------------------------------------

TEST_F(Announce, ToOneHostTheCallersFlagsGoToTheDaemonPort) {
    makeCluster(6, 3);
    allUpdating();
    hosts_[1]->infoValid = 0;
    hosts_[1]->status[0] |= HOST_STAT_LOCKED_MASTER;
    hosts_[4]->status[0] |= HOST_STAT_LOCKED_MASTER;
    struct Case {
        int host;
        int flags;
        bool mask;
        int sent;  // flags received
    } cases[] = {
        // Neither SEND_CONF nor the lock is added.
        {1, 0, false, 0},
        {1, ANN_PROBE, false, ANN_PROBE},
        {2, SEND_CONF, false, SEND_CONF},
        {2, 0, true, ANN_EDOK_MASK},
        {4, 0, false, ANN_SLAVE_CONF},
        {4, SEND_CONF, false, ANN_SLAVE_CONF | SEND_CONF},
        {5, ANN_PROBE, true, ANN_SLAVE_CONF | ANN_EDOK_MASK | ANN_PROBE},
    };
    for (const Case& c : cases) {
        hostNode* h = hosts_[c.host];
        SCOPED_TRACE(std::string(h->name) + " " + std::to_string(c.flags));
        giveMask(h, c.mask ? std::vector<int>{0x4, 0} : std::vector<int>{});
        announceMasterToHost(h, c.flags);
        ASSERT_EQ(sentDgrams().size(), 1u);
        EXPECT_EQ(sentDgrams()[0].port, kDokPort);
        auto a = decodeAnnouncement(sentDgrams()[0].bytes);
        ASSERT_TRUE(a.has_value());
        EXPECT_TRUE(a->complete);
        EXPECT_EQ(a->reg.flags, c.sent);
        EXPECT_STREQ(a->reg.masterName, "h00");
        EXPECT_EQ(a->hasBlock, c.host >= 3);
        if (a->hasBlock) {
            EXPECT_EQ(a->block.flags, 0) << "neither a take-over nor multi-cluster";
            EXPECT_EQ(a->block.hostIndex, c.host);
        }
        sentDgrams().clear();
    }
    // The cycle's own announcements go to the configured port.
    dok::announceCycle() = {10, 0};
    announceMaster(local_, 1, 0);
    ASSERT_FALSE(sentDgrams().empty());
    for (const SentDgram& d : sentDgrams())
        EXPECT_EQ(d.port, kConfPort);
}

TEST_F(Announce, TheWhoIsMasterQuestionCarriesOnlyThisHostsName) {
    makeCluster(6, 3);
    allUpdating();
    masterMe = 0;
    masterAnnSeqNo = 9;
    giveMask(hosts_[4], {0x4, 0});
    for (int host : {1, 4}) {
        announceMasterToHost(hosts_[host], ANN_WHO_IS_MASTER);
        ASSERT_EQ(sentDgrams().size(), 1u);
        auto a = decodeAnnouncement(sentDgrams()[0].bytes);
        ASSERT_TRUE(a.has_value());
        EXPECT_TRUE(a->complete);
        EXPECT_EQ(a->reg.flags, ANN_WHO_IS_MASTER);
        EXPECT_STREQ(a->reg.clusterName, "");
        EXPECT_STREQ(a->reg.masterName, "h00");
        EXPECT_EQ(a->reg.seqNo, 0u);
        EXPECT_EQ(a->reg.checkSum, 0);
        EXPECT_EQ(a->reg.portno, 0);
        EXPECT_TRUE(a->mask.empty());
        EXPECT_FALSE(a->hasBlock);
        EXPECT_EQ(a->stamp, "1700000000.250000");
        sentDgrams().clear();
    }
    EXPECT_EQ(hosts_[4]->callEdok, 1) << "no mask went";
}

TEST_F(Announce, ARelayNamesTheKnownMasterWithThisHostsSequenceNumber) {
    makeCluster(6, 3);
    allUpdating();
    masterMe = 0;
    masterAnnSeqNo = 9;
    local_->masterPtr = hosts_[1];
    hosts_[1]->statInfo.portno = htons(36999);
    announceMasterToHost(hosts_[2], 0);
    ASSERT_EQ(sentDgrams().size(), 1u);
    auto a = decodeAnnouncement(sentDgrams()[0].bytes);
    ASSERT_TRUE(a.has_value());
    EXPECT_STREQ(a->reg.masterName, "h01");
    EXPECT_EQ(ntohs(a->reg.portno), 36999);
    EXPECT_EQ(a->reg.seqNo, 9u);
    EXPECT_EQ(a->reg.checkSum, 0xbeef);
}

TEST_F(Announce, ToOneHostNothingGoesToVirtualOrNonPhysicalProvisioningHosts) {
    makeCluster(6, 3);
    allUpdating();
    hosts_[1]->flags |= HFLAG_VY_SERVER;
    hosts_[2]->flags |= HFLAG_VY_SERVER | HFLAG_VY_HYPERVISOR;
    hosts_[3]->flags |= HFLAG_VNODE;
    hosts_[4]->flags |= HFLAG_VY_SERVER | HFLAG_VY_PHYSICAL | HFLAG_VY_HYPERVISOR;
    for (hostNode* h : hosts_)
        announceMasterToHost(h, 0);
    EXPECT_EQ(takeDestinations(), (std::vector<std::string>{"h00", "h04", "h05"}));
    EXPECT_EQ(oUdpCnt[DOK_MASTER_ANN], 3);
}

}  // namespace
}  // namespace daemontest
