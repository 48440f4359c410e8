// The host records of the host-information answers (fillShortHInfo, the
// one-host reply, the tables by requester version) and the host-information
// query through the dispatcher on a real socket: what it lists, in which
// order, and for whom.
#include <gtest/gtest.h>

#include <cstring>

#include "comm/net/sockaddr.h"
#include "liveconf/liveconf.h"
#include "daemon/load/ncpus.h"
#include "daemon/master/host_info.h"
#include "daemon/master/info_tables.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"
#include "daemon/tests/decision_fixture.h"
#include "daemon/tests/dispatch_fixture.h"
#include "daemon/tests/handler_call.h"
#include "daemon/tests/host_info_reply.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/topology.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;

// Checks the answers at two levels. HostRecords calls the record and table builders directly on
// the fixture's host nodes, while HostInfoQuery encodes a request, sends it from a peer socket
// through the dispatcher and decodes the reply that comes back. Both levels read the same host
// nodes and the global shortInfo and allInfo, so a test first sets these up and then asks. Counts
// and flags changed in the globals go back by scoped hook, the pointer arrays by a saved copy.
class HostRecords : public DecisionSetup<HostModel> {
protected:
    void TearDown() override { DecisionSetup::TearDown(); }
};

TEST_F(HostRecords, ARecordTellsWhatIsKnownOfItsHost) {
    // The node owns its tree.
    dok::test::Tree tree = dok::test::treeNode(XTREE_HOST);
    // The inner call yields the core, which becomes the parent of the processing unit, so the tree
    // is one branch three levels deep.
    dok::test::addNode(dok::test::addNode(tree.get(), XTREE_CORE), XTREE_PU);
    hosta_->topology = tree.release();
    // hostd_ is left out, which is why its row below expects version 0 and no disks.
    for (hostNode* h : {hosta_, hostb_, hostc_, clienta_}) {
        h->peerVersion = 26;
        h->statInfo.nDisks = 3;
        h->statInfo.pct2 = 2;
        h->statInfo.pct3 = 4;
        h->rexPriority = 7;
    }
    hostc_->flags = HFLAG_DYNAMIC_SERVER;
    // hostb shares a resource the table marks shared.
    int shared = 0;
    while (shared < allInfo.nRes && strcmp(allInfo.resItems[shared].name, "bigmem") != 0)
        shared++;
    // A search without a match leaves shared equal to nRes, one past the last entry, so this must
    // stop the test before the hook indexes the table.
    ASSERT_LT(shared, allInfo.nRes);
    dok::test::ScopedHook<int> sharedFlag{allInfo.resItems[shared].flags, allInfo.resItems[shared].flags | RSRC_SHARED};
    ASSERT_NE(addResource("bigmem", 1, &hostb_, "", -1, nullptr, 0), nullptr);
    ASSERT_EQ(hostb_->numInstances, 1);
    ASSERT_EQ(definedSharedResource(hostb_, &allInfo), 1);

    struct Case {
        const char* what;
        hostNode* host;
        bool valid;
        int usable;  // the provisioning module's answer
        // The version is expected in statusWord. It is -1 while the host's information is invalid,
        // even though hosta_ has peerVersion 26 throughout.
        int flags, version, maxMem, maxSwap, nDisks;
        // When false, both processor counts, pct2 and pct3 are 0 and the tree is null. The last
        // row shows that the module's word alone brings these and maxMem back, while the version
        // stays -1 and swap and disks stay 0.
        bool figures;  // processor count, counts and tree are told
        bool addr;
    } cases[] = {
        {"a static server", hosta_, true, 0, 1, 26, 2000, 2000, 3, true, true},
        {"with a shared resource", hostb_, true, 0, 1 | HINFO_SHARED_RESOURCE, 26, 2000, 2000, 3, true, true},
        {"a dynamic server", hostc_, true, 0, 9, 26, 2000, 2000, 3, true, true},
        {"a client", clienta_, true, 0, 0, 26, 2000, 2000, 3, true, true},
        {"a remote host without an address", hostd_, true, 0, 1, 0, 2000, 2000, 0, true, false},
        {"no static information", hosta_, false, 0, 1, -1, 0, 0, 0, false, true},
        {"no information, the module vouches", hosta_, false, 1, 1, -1, 2000, 0, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Several rows share hosta_, so each row sets its own validity and usable bit rather than
        // relying on what the row before left.
        c.host->infoValid = c.valid ? 1 : 0;
        // The last inventory refresh found the host usable, or not.
        c.host->status[0] = c.usable ? (c.host->status[0] | HOST_STAT_VY_USABLE) : (c.host->status[0] & ~HOST_STAT_VY_USABLE);
        shortHInfo r;
        // The garbage fill makes a field that fillShortHInfo leaves unwritten show up as a
        // mismatch, also where the expected value is 0 or null.
        memset(&r, 0x5a, sizeof r);
        ASSERT_EQ(fillShortHInfo(c.host, &r, 0), 0);
        EXPECT_STREQ(r.hostName, c.host->name);
        EXPECT_EQ(r.hostFlags, c.flags);
        EXPECT_EQ(r.statusWord, c.version) << "the daemon version";
        EXPECT_EQ(r.maxMem, c.maxMem);
        EXPECT_EQ(r.maxSwap, c.maxSwap);
        // maxTmp has no column of its own: it follows maxSwap in these rows, 2000 with valid
        // information and 0 without.
        EXPECT_EQ(r.maxTmp, c.maxSwap);
        EXPECT_EQ(r.nDisks, c.nDisks);
        EXPECT_EQ(r.hostWord1, c.host->rexPriority);
        // The division is not rounded up but always gets one more word: 31 resources give 1 word,
        // 32 already give 2.
        EXPECT_EQ(r.numResWords, allInfo.nRes / 32 + 1);
        EXPECT_EQ(r.resBitMap, c.host->resBitMaps);
        EXPECT_EQ(r.resBitMap2, c.host->dedResBitMaps);
        EXPECT_EQ(r.maxCpus, c.figures ? compute_ncpus(c.host) : 0);
        EXPECT_EQ(r.procs, c.figures ? c.host->statInfo.maxCpus : 0);
        EXPECT_EQ(r.pct2, c.figures ? c.host->statInfo.pct2 : 0);
        EXPECT_EQ(r.pct3, c.figures ? c.host->statInfo.pct3 : 0);
        // The pointers are compared, not the contents: the record borrows the tree that the node
        // owns, so whoever holds a record must not free it.
        EXPECT_EQ(r.tree, c.figures ? c.host->topology : nullptr);
        if (c.addr) {
            EXPECT_EQ(memcmp(&r.addr, &c.host->addrs[0], sizeof r.addr), 0);
        } else {
            static const struct sockaddr_storage zero = {};
            EXPECT_EQ(memcmp(&r.addr, &zero, sizeof r.addr), 0) << "128 zero bytes";
        }
        // The last row leaves hosta_ without information. Setting it back means the calls below
        // get -1 for their null argument and nothing else.
        c.host->infoValid = 1;
    }
    EXPECT_EQ(fillShortHInfo(nullptr, nullptr, 0), -1);
    shortHInfo r;
    EXPECT_EQ(fillShortHInfo(nullptr, &r, 0), -1);
    EXPECT_EQ(fillShortHInfo(hosta_, nullptr, 0), -1);
}

// Qualifying takes three things at once: the option, the grid broker role and a host of another
// cluster. Each row that expects a plain name lacks exactly one of them.
TEST_F(HostRecords, OnTheGridBrokerHostsOfOtherClustersAreQualifiedOnRequest) {
    hostd_->cluster = c2_;
    hosta_->cluster = local_;
    // 60 letters and "@c2" make 63 characters, exactly the limit to which the expected name is cut
    // below, so the whole suffix must survive.
    hostNode* longName = remoteServer(c2_, std::string(60, 'x').c_str());
    ASSERT_NE(longName, nullptr);
    longName->cluster = c2_;
    struct Case {
        hostNode* host;
        int options;
        bool gridBroker;
        std::string name;
    } cases[] = {
        {hostd_, DEC_QUALIFIED_NAMES, true, "hostd@c2"},
        {hostd_, 0, true, "hostd"},
        {hostd_, DEC_QUALIFIED_NAMES, false, "hostd"},
        {hosta_, DEC_QUALIFIED_NAMES, true, "hosta"},
        {longName, DEC_QUALIFIED_NAMES, true, std::string(60, 'x') + "@c2"},
    };
    for (const Case& c : cases) {
        char out[KX_HOSTNAMELEN + 1];
        dok::recordHostName(c.host, c.options, c.gridBroker, out, sizeof out);
        std::string expected = c.name.substr(0, 63);
        EXPECT_EQ(out, expected) << c.name;
    }
    // Not the grid broker here: a query's record keeps the plain name.
    shortHInfo r;
    ASSERT_EQ(fillShortHInfo(hostd_, &r, DEC_QUALIFIED_NAMES), 0);
    EXPECT_STREQ(r.hostName, "hostd");
}

TEST_F(HostRecords, OlderRequestersGetTablesTheyCanTake) {
    // More types and models than an old requester takes.
    static char extra[] = "extra";
    dok::test::ScopedHook<int> types{shortInfo.nTypes, 60};
    dok::test::ScopedHook<int> models{shortInfo.nModels, 70};
    // The hooks put back only the counts. The pointer arrays are overwritten in place and need
    // their own copies.
    char* savedTypes[KX_MAXTYPES];
    char* savedModels[KX_MAXMODELS];
    memcpy(savedTypes, shortInfo.hostTypes, sizeof savedTypes);
    memcpy(savedModels, shortInfo.hostModels, sizeof savedModels);
    for (int i = 0; i < 70; i++) {
        // Only empty slots are filled, so real entries stay and no counted slot is null. The bound
        // keeps the loop, which runs to the 70 models, from filling types beyond their count of
        // 60.
        if (i < 60 && shortInfo.hostTypes[i] == nullptr)
            shortInfo.hostTypes[i] = extra;
        if (shortInfo.hostModels[i] == nullptr)
            shortInfo.hostModels[i] = extra;
    }
    struct Case {
        // The rows sit on the steps: version 3 also has its resources limited to 32, version 5
        // only the 25 types and 30 models, and from 6 on the counts are whole.
        int version, types, models, resources;
    } cases[] = {
        {3, 25, 30, std::min(shortInfo.nRes, 32)},
        {5, 25, 30, shortInfo.nRes},
        {6, 60, 70, shortInfo.nRes},
        {17, 60, 70, shortInfo.nRes},
    };
    for (const Case& c : cases) {
        shortKxInfo* t = getCShortInfo(c.version);
        // Each of these calls returns the same global with new counts, so a caller must be done
        // with one table before asking for another version's.
        EXPECT_EQ(t, &oldShortInfo);
        EXPECT_EQ(t->nTypes, c.types) << c.version;
        EXPECT_EQ(t->nModels, c.models) << c.version;
        EXPECT_EQ(t->nRes, c.resources) << c.version;
        EXPECT_EQ(t->hostTypes[0], shortInfo.hostTypes[0]) << "the first entries survive";
    }
    // Version 17 is the last to get the separate table. From 18 on the caller holds the live
    // shortInfo itself, and a change made through the pointer would change it for everyone.
    EXPECT_EQ(getCShortInfo(18), &shortInfo);
    EXPECT_EQ(getCShortInfo(26), &shortInfo);
    // The checks above are EXPECTs, which do not leave the test, so this restoring is reached even
    // when one of them fails.
    memcpy(shortInfo.hostTypes, savedTypes, sizeof savedTypes);
    memcpy(shortInfo.hostModels, savedModels, sizeof savedModels);
}

TEST_F(HostRecords, TheOneHostReplyNamesALocalServerOnly) {
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.version = NUV_XDR_VERSION;
    hostInfoReply* reply = getHostInfoReplay("hostb", &hdr, nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->nHost, 1);
    EXPECT_EQ(reply->nIndex, allInfo.numIndx);
    EXPECT_EQ(reply->shortKxInfo, &shortInfo);
    EXPECT_STREQ(reply->hostMatrix[0].hostName, "hostb");
    dok::freeHostInfoReply(reply);
    // A client, a server of another cluster and an unknown name are refused alike, with a null
    // reply and one common message.
    for (const char* other : {"clienta", "hostd", "nosuch"}) {
        // The buffer starts empty for each name, so a message left by the previous refusal cannot
        // satisfy the check.
        char messages[LIC_MSGBUF_SIZE] = "";
        EXPECT_EQ(getHostInfoReplay(other, &hdr, messages), nullptr) << other;
        EXPECT_STREQ(messages, "Dok encounter with an error during handling the request") << other;
    }
    EXPECT_EQ(getHostInfoReplay(nullptr, &hdr, nullptr), nullptr);
}

// ---- The query through the dispatcher ------------------------------------------------

class HostInfoQuery : public DecisionDaemon {
protected:
    void TearDown() override { DecisionDaemon::TearDown(); }
    // The request leaves from the peer's socket, so the dispatcher sees a sender it knows. The
    // version goes into the header, which lets a test pose as an older requester; no reply gives
    // an empty optional.
    std::optional<RawReply> query(Request& r, int ref, int version = NUV_XDR_VERSION) {
        return ask(*peer_, RawHeader{DOK_GET_HOSTINFO, ref, version}, r.encode());
    }
};

TEST_F(HostInfoQuery, EveryHostOnWhichTheSelectionHoldsInCollectionOrder) {
    hostc_->status[0] |= HOST_STAT_UNAVAIL;
    clienta_->peerVersion = 26;
    // hostb still passes maxmem>1000 below although its record then tells a maxMem of 0, so the
    // selection is not judged by the figures in the record.
    hostb_->infoValid = 0;
    hostd_->statInfo.maxMem = 500;
    struct Case {
        const char* what;
        // The first name is the requester's own and is not itself a wish: {"hostb", "clienta",
        // "hosta"} asks for two hosts, and they come back as hosta, clienta.
        std::vector<std::string> names;
        std::string resReq;
        std::vector<std::string> hosts;
    } cases[] = {
        {"the sender's clusters, clients and the unavailable host included", {}, " ",
         {"hostd", "hosta", "hostb", "hostc", "clienta"}},
        {"the same named by the requester", {"hostb"}, " ", {"hostd", "hosta", "hostb", "hostc", "clienta"}},
        // The evaluator decides: the unavailable hostc fails a selection on
        // its values, hostd has too little memory.
        {"a selection", {"hostb"}, "select[maxmem>1000]", {"hosta", "hostb", "clienta"}},
        {"named hosts in their order of collection", {"hostb", "clienta", "hosta"}, " ", {"hosta", "clienta"}},
    };
    int ref = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request r;
        r.names = c.names;
        r.resReq = c.resReq;
        // Kind 1 goes with hosts named after the requester. With no name or only its own it is 0,
        // and the sender's clusters are listed.
        r.kind = c.names.size() > 1 ? 1 : 0;
        auto reply = query(r, ++ref);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->hdr.refCode, ref);
        auto hosts = decodeHostReply(reply);
        ASSERT_TRUE(hosts.has_value());
        EXPECT_EQ(hosts->names(), c.hosts);
        EXPECT_EQ(hosts->nIndex, allInfo.numIndx);
        for (const HostRecord& h : hosts->hosts) {
            SCOPED_TRACE(h.name);
            EXPECT_EQ(h.flags, h.name == "clienta" ? 0 : 1);
            EXPECT_EQ(h.statusWord, h.name == "hostb" ? -1 : h.name == "clienta" ? 26 : 0);
            EXPECT_EQ(h.maxMem, h.name == "hostb" ? 0 : h.name == "hostd" ? 500 : 2000);
        }
    }
}

TEST_F(HostInfoQuery, TheTopologyTreeTravelsAtVersion26AndOldRequestersGetSmallTables) {
    dok::test::Tree tree = dok::test::treeNode(XTREE_HOST);
    dok::test::addNode(dok::test::addNode(tree.get(), XTREE_CORE), XTREE_PU);
    hosta_->topology = tree.release();
    static char extra[] = "extra";
    // 40 lies above both limits for old requesters, 25 types and 30 models, so one setting shows
    // both cuts.
    dok::test::ScopedHook<int> types{shortInfo.nTypes, 40};
    dok::test::ScopedHook<int> models{shortInfo.nModels, 40};
    char* savedTypes[KX_MAXTYPES];
    char* savedModels[KX_MAXMODELS];
    memcpy(savedTypes, shortInfo.hostTypes, sizeof savedTypes);
    memcpy(savedModels, shortInfo.hostModels, sizeof savedModels);
    for (int i = 0; i < 40; i++) {
        if (shortInfo.hostTypes[i] == nullptr)
            shortInfo.hostTypes[i] = extra;
        if (shortInfo.hostModels[i] == nullptr)
            shortInfo.hostModels[i] = extra;
    }
    Request r;
    r.names = {"hostb", "hosta"};
    r.kind = 1;
    // Both queries must run before the arrays are put back, since the replies are built from the
    // filled tables.
    auto now = decodeHostReply(query(r, 40));
    auto old = decodeHostReply(query(r, 41, 5));
    // Restored before the first ASSERT, which would leave the test and skip this.
    memcpy(shortInfo.hostTypes, savedTypes, sizeof savedTypes);
    memcpy(shortInfo.hostModels, savedModels, sizeof savedModels);
    ASSERT_TRUE(now.has_value());
    ASSERT_EQ(now->hosts.size(), 1u);
    EXPECT_TRUE(now->hosts[0].hasTree);
    EXPECT_EQ(now->nTypes, 40);
    EXPECT_EQ(now->nModels, 40);
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->nTypes, 25);
    EXPECT_EQ(old->nModels, 30);
}

TEST_F(HostInfoQuery, ASenderWithoutANodeAskingAboutItselfIsUnknown) {
    RawSender stranger(kStrangerAddr);
    ASSERT_TRUE(stranger.ok());
    Request r;
    r.names = {};
    // The dispatcher refuses an unknown sender before the handler; the
    // handler itself, given no node, answers 11 instead of reading one.
    auto withoutNode = [](XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
        // The null stands where the sender's node would be; the other arguments pass through
        // unchanged.
        hostInfoReq(xdrs, nullptr, from, hdr, chfd);
    };
    // Calling the handler directly skips the dispatcher's refusal. The address carries the
    // stranger's real port, so that the answer arrives at the socket read below.
    callHandler(withoutNode, requestHeader(DOK_GET_HOSTINFO, 50), r.encode(),
                ipv4Address(kStrangerAddr, stranger.port()));
    auto reply = stranger.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->hdr.opCode, DOKE_UNKNOWN_HOST);
    EXPECT_EQ(reply->hdr.refCode, 50);
}

}  // namespace
}  // namespace daemontest
