// Tests of the table, CPU-factor, configuration-display, cluster-list and
// cluster-information answers: raw requests through the dispatcher on a real
// socket, the channel forms on a socket pair read by a thread of the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <optional>
#include <sys/socket.h>

#include "base/errors.h"
#include "base/params.h"
#include "comm/client/call_dok.h"
#include "comm/client/comm_init.h"
#include "conf/env_file.h"
#include "tests/support/env_guard.h"
#include "comm/channel/channel.h"
#include "comm/wire/cinfo_msg.h"
#include "comm/wire/codec.h"
#include "comm/wire/query_msg.h"
#include "conf/param_display.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/expired_dynamic_hosts.h"
#include "daemon/master/cluster_info.h"
#include "daemon/master/info_tables.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_table.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/yv_network.h"
#include "daemon/tests/dispatch_fixture.h"
#include "daemon/tests/handler_call.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"

namespace daemontest {
namespace {

// The body of a request: the record encoded through its codec.
template <class T>
std::string encodeBody(T* record, bool_t (*codec)(XDR*, T*, NUVHeader*)) {
    // 64 KB of scratch space. A record that needs more makes the codec return false, which is
    // recorded as a failure without stopping the test.
    std::vector<char> buf(1 << 16);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(codec(&xdrs, record, nullptr));
    // The position of the stream is the number of bytes written, so the body is cut to the encoded
    // length and not to the size of the buffer.
    std::string out(buf.data(), xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return out;
}

// Decodes with the header of the reply, so that the codec can follow the version it names. Memory
// the codec allocates belongs to the caller, who frees it after looking at the record. The
// const_cast is harmless because a decoding stream only reads its buffer.
template <class T>
bool decodeBody(const std::string& body, NUVHeader* hdr, T* record, bool_t (*codec)(XDR*, T*, NUVHeader*)) {
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(body.data()), (u_int)body.size(), XDR_DECODE);
    bool ok = codec(&xdrs, record, hdr);
    xdr_destroy(&xdrs);
    return ok;
}

// A string as one XDR string.
std::string stringBody(const std::string& text) {
    char* p = const_cast<char*>(text.c_str());
    std::vector<char> buf(256);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    // The limit of 128 is this helper's own and wider than what the daemon takes: a model name of
    // 41 characters is encoded here without complaint (4 bytes of length, 41 of text, 3 of
    // padding), so its refusal comes from the daemon.
    EXPECT_TRUE(xdr_string(&xdrs, &p, 128));
    std::string out(buf.data(), xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return out;
}

// Starts the daemon with no master known and undoes the global changes that the tests make
// directly between requests: appended resource rows, multi-cluster mode and the dynamic host and
// job machine counts.
class InfoAnswers : public DispatchFixture {
protected:
    void SetUp() override {
        DispatchFixture::SetUp();
        // A fatal failure or a skip in the base class returns from that function only, so it has
        // to be checked here before the model is touched.
        if (HasFatalFailure() || IsSkipped())
            return;
        // Taken before a test can append rows; TearDown sets the count back to it, which drops
        // whatever row() added.
        savedRes_ = allInfo.nRes;
        // No master known: the wrong-master reply is DOKE_MASTER_UNKNOWN
        // without a body.
        myClusterPtr->masterKnown = 0;
        startDaemon();
    }
    void TearDown() override {
        allInfo.nRes = savedRes_;
        fendrelMode = 0;
        keepDynamicHost = 0;
        numExpiredDynamicHost = 0;
        numVYvmjobContainers = 0;
        DispatchFixture::TearDown();
    }
    // The row of a resource, appended when the table lacks it.
    int row(const char* name) {
        // Looking the name up first keeps it unique: asking twice for one name gives the same
        // index and leaves the table as it is.
        int r = resNameDefined(name);
        if (r >= 0)
            return r;
        // The table is grown only when it is full. A failure to grow gives -1, which the tests
        // catch with ASSERT_GE before they use the index.
        if (allInfo.nRes >= sizeOfResTable && doubleResTable("test", 0) < 0)
            return -1;
        initResItem(&allInfo.resItems[allInfo.nRes]);
        snprintf(allInfo.resItems[allInfo.nRes].name, sizeof allInfo.resItems[0].name, "%s", name);
        // The index is the count before the increment: with 40 rows the new one is row 40 and the
        // count becomes 41.
        return allInfo.nRes++;
    }
    // The version defaults to the current one; tests pass an older number to get the answer laid
    // out for an older peer.
    RawHeader req(int code, int ref, int version = NUV_XDR_VERSION) {
        RawHeader h;
        h.opCode = code;
        h.refCode = ref;
        h.version = version;
        return h;
    }
    int savedRes_ = 0;
};

// ---- The tables ----------------------------------------------------------------

TEST_F(InfoAnswers, TheTablesGoOutWithTheNetworkResourcesShownAsBuiltIn) {
    int orsk = row(orsk_enabled);
    int net = row(YVNetworkResName);
    ASSERT_GE(orsk, 0);
    ASSERT_GE(net, 0);
    // The two rows start out differently, one without the flag and one with it. That shows both
    // that the answer sets the flag and that the daemon's own table is not left changed in either
    // direction.
    allInfo.resItems[orsk].flags &= ~RSRC_BUILTIN;
    allInfo.resItems[net].flags |= RSRC_BUILTIN;  // already built-in: keeps it
    // Version 3 is answered with 32 rows at most, so the table needs more than 32 for the cut to
    // show.
    ASSERT_GT(allInfo.nRes, 32);
    RawSender peer(kPeerAddr);
    for (int version : {NUV_XDR_VERSION, 4, 3}) {
        SCOPED_TRACE("version " + std::to_string(version));
        auto r = ask(peer, req(DOK_GET_INFO, 310, version));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, DOKE_OK);
        EXPECT_EQ(r->hdr.refCode, 310);
        auto info = std::make_unique<kxInfo>();
        ASSERT_TRUE(decodeBody(r->body, &r->hdr, info.get(), xdr_kxInfo));
        EXPECT_EQ(info->nRes, version == 3 ? 32 : allInfo.nRes);
        EXPECT_EQ(info->nModels, allInfo.nModels);
        // The loop runs over the rows received. In the version 3 round a network row at index 32
        // or above is therefore not looked at; the other two rounds cover it.
        for (int i = 0; i < info->nRes; i++) {
            if (i == orsk || i == net) {
                EXPECT_TRUE(info->resItems[i].flags & RSRC_BUILTIN) << info->resItems[i].name;
            } else {
                EXPECT_EQ(info->resItems[i].flags, allInfo.resItems[i].flags) << info->resItems[i].name;
            }
        }
        // Freed with the header it was decoded with, so that the codec walks the record by the
        // same version.
        xdr_qalfree((xdrproc_t)xdr_kxInfo, info.get(), &r->hdr);
        EXPECT_FALSE(allInfo.resItems[orsk].flags & RSRC_BUILTIN) << "the daemon's own row is as before";
        EXPECT_TRUE(allInfo.resItems[net].flags & RSRC_BUILTIN) << "a row that had the flag keeps it";
    }
    // One request for each of the three versions in the loop.
    EXPECT_EQ(oUdpCnt[DOK_GET_INFO], 3);
}

// Asks once with the small table, then makes the tables as large as they get here and asks again.
// A buffer size settled at the first request would be too small for the second, so the first call
// must stay although its content is not checked.
TEST_F(InfoAnswers, ATableGrownSinceTheLastRequestStillGoesOutWhole) {
    auto first = replyOnChannel([](int chfd) {
        NUVHeader hdr = requestHeader(DOK_GET_INFO, 11);
        struct sockaddr_storage from = ipv4Address(kPeerAddr, 5000);
        infoReq(nullptr, &from, &hdr, chfd);
    });
    ASSERT_TRUE(first.has_value());
    // Rows as long as a row can be, and full type and model tables.
    const std::string description(KX_LINELEN, 'd');
    for (int i = 0; i < 700; i++) {
        // Counting from 10000 keeps the number at five digits, 10000 to 10699, so the names differ
        // and are equally long.
        int r = row(("grown_resource_name_of_forty_chars_" + std::to_string(10000 + i)).c_str());
        ASSERT_GE(r, 0);
        snprintf(allInfo.resItems[r].description, sizeof allInfo.resItems[r].description, "%s", description.c_str());
    }
    // Every row's description as long as it can be (the model is made afresh
    // for every test).
    for (int i = 0; i < allInfo.nRes; i++)
        snprintf(allInfo.resItems[i].description, sizeof allInfo.resItems[i].description, "%s", description.c_str());
    // Copied after the rows are added but before the type and model tables are overwritten, since
    // those two are what the copy is there to restore.
    auto saved = std::make_unique<kxInfo>(allInfo);
    allInfo.nTypes = KX_MAXTYPES;
    for (int i = 0; i < KX_MAXTYPES; i++)
        snprintf(allInfo.hostTypes[i], sizeof allInfo.hostTypes[i], "%040d", i);
    allInfo.nModels = KX_MAXMODELS;
    for (int i = 0; i < KX_MAXMODELS; i++) {
        // Zero padding fills the width: index 7 becomes 39 zeros and a 7. snprintf cuts the text
        // where the field is shorter.
        snprintf(allInfo.hostModels[i], sizeof allInfo.hostModels[i], "%040d", i);
        snprintf(allInfo.hostArchs[i], sizeof allInfo.hostArchs[i], "%0128d", i);
    }
    auto second = replyOnChannel([](int chfd) {
        NUVHeader hdr = requestHeader(DOK_GET_INFO, 12);
        struct sockaddr_storage from = ipv4Address(kPeerAddr, 5000);
        infoReq(nullptr, &from, &hdr, chfd);
    });
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->hdr.opCode, DOKE_OK);
    EXPECT_EQ(second->hdr.refCode, 12);
    auto info = std::make_unique<kxInfo>();
    ASSERT_TRUE(decodeBody(second->body, &second->hdr, info.get(), xdr_kxInfo));
    EXPECT_EQ(info->nRes, allInfo.nRes);
    // The last row is compared because a reply cut short would lose its end first. The model count
    // below checks what comes with the rows.
    EXPECT_EQ(std::string(info->resItems[info->nRes - 1].description), description);
    EXPECT_EQ(info->nModels, KX_MAXMODELS) << "full rows and full tables fit";
    xdr_qalfree((xdrproc_t)xdr_kxInfo, info.get(), &second->hdr);
    // The current row count and row pointer go into the copy first, so that assigning it back
    // restores the types and models without bringing back an older view of the rows. TearDown then
    // lowers the count.
    saved->nRes = allInfo.nRes;
    saved->resItems = allInfo.resItems;
    allInfo = *saved;
}

// ---- CPU factor ----------------------------------------------------------------

TEST_F(InfoAnswers, TheCpuFactorOfAModelIsAnsweredByTheMasterOnly) {
    RawSender peer(kPeerAddr);
    // The factor is compared only where the reply is DOKE_OK; the 0 in the other cases is a
    // filler.
    struct Case {
        const char* what;
        int master;
        std::string body;
        int reply;
        float factor;
    } cases[] = {
        {"a known model", 1, "m1", DOKE_OK, 10.0f},
        {"an unknown model", 1, "nosuchmodel", DOKE_UNKNOWN_MODEL, 0},
        {"a name too long", 1, std::string(41, 'm'), DOKE_BAD_DATA, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        masterMe = c.master;
        auto r = ask(peer, req(DOK_GET_CPUF, 320), stringBody(c.body));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, c.reply);
        EXPECT_EQ(r->hdr.refCode, 320);
        if (c.reply == DOKE_OK) {
            float f = 0;
            // The lambda gives xdr_float the three-parameter shape of a codec. T has to be named,
            // since it cannot be deduced from a lambda.
            ASSERT_TRUE(decodeBody<float>(r->body, &r->hdr, &f, [](XDR* x, float* v, NUVHeader*) { return xdr_float(x, v); }));
            // Exact comparison works here: 10.0 has an exact float value and XDR carries the same
            // 32 bits.
            EXPECT_EQ(f, c.factor);
        } else {
            EXPECT_TRUE(r->body.empty());
        }
    }

    // A host that is not the master gives the wrong-master reply only.
    masterMe = 0;
    auto r = ask(peer, req(DOK_GET_CPUF, 321), stringBody("m1"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, DOKE_MASTER_UNKNOWN) << "the wrong-master reply while no master is known";
    // A handler that went on after the wrong-master reply would send a second datagram, which the
    // ask above would not notice.
    EXPECT_TRUE(silentTowards(peer)) << "nothing after the wrong-master reply";
}

// ---- Configuration display -------------------------------------------------------

TEST_F(InfoAnswers, TheConfigurationIsListedOnAChannelAndADatagramIsRefused) {
    dok::test::ParamRow port(genParams_, GP_QAL_DOK_PORT, "36200");
    dok::test::LogCapture log;
    NUVHeader hdr = requestHeader(DOK_CMD_SHOWCONF, 330);
    struct sockaddr_storage from = ipv4Address(kPeerAddr, 5000);
    RawSender peer(kPeerAddr);
    // The address now carries the port of the peer's own socket, so a reply sent by mistake would
    // arrive where the silence check below listens.
    from = ipv4Address(kPeerAddr, peer.port());
    // Called directly with -1 in place of a channel, which is the datagram form of the request.
    showconfReq(nullptr, &from, &hdr, -1);
    EXPECT_TRUE(log.contains("showconfReq Error !")) << log.text();
    EXPECT_TRUE(silentTowards(peer));

    auto r = replyOnChannel([&](int chfd) { showconfReq(nullptr, &from, &hdr, chfd); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, DOKE_OK);
    EXPECT_EQ(r->hdr.refCode, 330);
    PKVPs list;
    ASSERT_TRUE(decodeBody(r->body, &r->hdr, &list, xdr_PKVPs));
    bool found = false;
    // Only one key is looked for, so the test does not depend on the order or number of the other
    // rows.
    for (int i = 0; i < list.count; i++) {
        if (std::string(list.params[i].key) == "QAL_DOK_PORT")
            found = std::string(list.params[i].value) == "36200";
    }
    EXPECT_TRUE(found) << "the rows of the general table are listed";
    free_PKVPs(&list);
}

// ---- Cluster list ------------------------------------------------------------------

TEST_F(InfoAnswers, TheClusterListHoldsTheLocalClusterOrEveryClusterInMultiClusterMode) {
    ASSERT_NE(addCluster("remote1", "hostr1", "f", 2), nullptr);
    ASSERT_NE(addCluster("remote2", "hostr2", "f", 3), nullptr);
    RawSender peer(kPeerAddr);
    // Failures come back as text in the list, such as "reply" and a code, because ASSERT macros
    // cannot be used in a lambda that returns a value. They also let the refused case below be
    // compared like the others.
    auto names = [&](int ref) -> std::vector<std::string> {
        auto r = ask(peer, req(DOK_GET_CLUSNAMES, ref));
        EXPECT_TRUE(r.has_value());
        if (!r.has_value())
            return {"no reply"};
        if (r->hdr.opCode != DOKE_OK)
            return {"reply " + std::to_string(r->hdr.opCode)};
        EXPECT_EQ(r->hdr.refCode, ref);
        // The name pointer starts null so that the codec allocates the array. The names are copied
        // into strings before xdr_qalfree releases it.
        clusterList list = {0, nullptr};
        EXPECT_TRUE(decodeBody(r->body, &r->hdr, &list, xdr_clusterList));
        std::vector<std::string> out;
        for (int i = 0; i < list.numClusters; i++)
            out.emplace_back(list.clusterNames[i]);
        xdr_qalfree((xdrproc_t)xdr_clusterList, &list, &r->hdr);
        return out;
    };
    // The remote clusters are already in the list at this point, so the single name shows that the
    // mode decides and not the length of the list.
    isMasterCandidate = 0;
    EXPECT_EQ(names(340), std::vector<std::string>{"local"}) << "any host, without remote clusters";
    fendrelMode = 1;
    isMasterCandidate = 1;
    std::vector<std::string> inListOrder;
    // The expected order is read from the daemon's own list instead of being written down, so the
    // test does not fix where addCluster inserts. The check of the three names afterwards keeps an
    // empty or partial list from passing.
    for (clusterNode* c = targetClusterList; c != nullptr; c = c->next)
        inListOrder.emplace_back(c->name);
    EXPECT_EQ(names(341), inListOrder);
    for (const char* n : {"local", "remote1", "remote2"})
        EXPECT_NE(std::find(inListOrder.begin(), inListOrder.end(), n), inListOrder.end()) << n;
    // Multi-cluster mode is still on, and now the host is no candidate: the list is refused,
    // unlike in the first request.
    isMasterCandidate = 0;
    EXPECT_EQ(names(342), std::vector<std::string>{"reply " + std::to_string(DOKE_MASTER_UNKNOWN)});
}

// ---- Cluster information ---------------------------------------------------------------

class ClusterInformation : public InfoAnswers {
protected:
    // Asks by datagram for the named clusters; the reply decoded, or its code
    // alone (numClusters -1) when it carries no body.
    struct Answer {
        int code = -1;
        std::vector<shortCInfo> clusters;
        // Stays -1 when the reply has no body, which tells that case from a table with 0 rows.
        int nTableRes = -1;
    };
    // The names are taken by value because the request needs writable char pointers. They point
    // into these strings, which must stay unchanged until the request is encoded. No names gives a
    // count of 0, which asks without naming a cluster.
    std::optional<Answer> clusterInfo(std::vector<std::string> named, int options = 0,
                                      int version = NUV_XDR_VERSION) {
        std::vector<char*> names;
        for (std::string& n : named)
            names.push_back(n.data());
        char empty[] = "";
        clusterInfoReq request = {empty, (int)names.size(), options, names.data()};
        // The same socket serves all requests of a test, so a silence check on it sees any surplus
        // reply to the earlier ones.
        if (peer_ == nullptr)
            peer_ = std::make_unique<RawSender>(kPeerAddr);
        auto r = ask(*peer_, req(DOK_GET_CLUSINFO, 350, version), encodeBody(&request, xdr_clusterInfoReq));
        // No reply at all gives nullopt; a reply without a body gives an Answer with its code
        // alone.
        if (!r.has_value())
            return std::nullopt;
        EXPECT_EQ(r->hdr.refCode, 350);
        Answer a;
        a.code = r->hdr.opCode;
        if (r->body.empty())
            return a;
        shortKxInfo table;
        clusterInfoReply reply = {0, &table, nullptr};
        EXPECT_TRUE(decodeBody(r->body, &r->hdr, &reply, xdr_clusterInfoReply));
        a.nTableRes = table.nRes;
        for (int i = 0; i < reply.numClusters; i++)
            a.clusters.push_back(reply.clusterMatrix[i]);
        return a;
    }
    std::unique_ptr<RawSender> peer_;  // made once the test's addresses exist
};

TEST_F(ClusterInformation, TheGuardsGiveTheWrongMasterReplyOnly) {
    // The cases together: a host outside the master list is refused, and a candidate answers for
    // itself only in single-cluster mode and when the master alone is not asked for (options 1).
    // With either of those, it has to be the master.
    struct Case {
        const char* what;
        int candidate, master, multi, options;
        bool answered;
    } cases[] = {
        {"outside the master list", 0, 0, 0, 0, false},
        {"a candidate, single cluster", 1, 0, 0, 0, true},
        {"a candidate asked for the master alone", 1, 0, 0, 1, false},
        {"a candidate, multi-cluster", 1, 0, 1, 0, false},
        {"the master, multi-cluster, master alone", 1, 1, 1, 1, true},
    };
    myClusterPtr->status |= CLUST_INFO_AVAIL;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        isMasterCandidate = c.candidate;
        masterMe = c.master;
        fendrelMode = c.multi;
        auto a = clusterInfo({}, c.options);
        ASSERT_TRUE(a.has_value());
        if (c.answered) {
            EXPECT_EQ(a->code, DOKE_OK);
        } else {
            EXPECT_EQ(a->code, DOKE_MASTER_UNKNOWN) << "the wrong-master reply while no master is known";
        }
        EXPECT_TRUE(silentTowards(*peer_)) << "one reply";
    }
}

TEST_F(ClusterInformation, StatusCountsAndBitMapsFollowTheRecordAndTheVersion) {
    clusterNode* local = myClusterPtr;
    local->managerName = strdup("admin1");
    local->managerId = 501;
    // Without a remote master name the reply takes the name from masterPtr, here the local node
    // "hosta". The next test covers the other source.
    local->rmtMasterName = nullptr;
    local->masterPtr = localNode_;
    keepDynamicHost = 1;
    numExpiredDynamicHost = 3;
    numVYvmjobContainers = 1;
    // The expected status is a sum of bits: 1 for available, 4 for importing and 8 for exporting,
    // so both ways gives 1 + 4 + 8 = 13. An unavailable cluster gives 2. Version 7 still gets the
    // resources but no types or models, and version 3 gets none of the three.
    struct Case {
        const char* what;
        int status;
        int version;
        int expectStatus, nRes, nTypes;
    } cases[] = {
        {"available", CLUST_INFO_AVAIL, NUV_XDR_VERSION, 1, allInfo.nRes, allInfo.nTypes},
        {"importing", CLUST_INFO_AVAIL | CLUST_IMPORT_WORK, NUV_XDR_VERSION, 5, allInfo.nRes, allInfo.nTypes},
        {"both ways", CLUST_INFO_AVAIL | CLUST_IMPORT_WORK | CLUST_EXPORT_WORK, NUV_XDR_VERSION, 13, allInfo.nRes,
         allInfo.nTypes},
        {"version 7", CLUST_INFO_AVAIL, 7, 1, allInfo.nRes, 0},
        {"version 3", CLUST_INFO_AVAIL, 3, 1, 0, 0},
        {"not known", 0, NUV_XDR_VERSION, 2, 0, 0},
    };
    local->numServers = 10;
    const int servers = local->numServers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the three bits under test are replaced; the other status bits of the cluster stay
        // as the fixture left them.
        local->status = (local->status & ~(CLUST_INFO_AVAIL | CLUST_IMPORT_WORK | CLUST_EXPORT_WORK)) | c.status;
        auto a = clusterInfo({}, 0, c.version);
        ASSERT_TRUE(a.has_value());
        ASSERT_EQ(a->code, DOKE_OK);
        ASSERT_EQ(a->clusters.size(), 1u);
        const shortCInfo& info = a->clusters[0];
        EXPECT_STREQ(info.clusterName, "local");
        EXPECT_EQ(info.status, c.expectStatus);
        EXPECT_EQ(info.nRes, c.nRes);
        EXPECT_EQ(info.nTypes, c.nTypes);
        EXPECT_EQ(info.nModels, c.nTypes == 0 ? 0 : allInfo.nModels);
        // The record still holds its 10 servers and its master here, so the empty fields show that
        // they are withheld while the cluster is not available.
        if (c.expectStatus == 2) {
            EXPECT_STREQ(info.masterName, "");
            EXPECT_EQ(info.numServers, 0);
        } else {
            EXPECT_STREQ(info.masterName, "hosta");
            EXPECT_STREQ(info.clusterLabel, "admin1");
            EXPECT_EQ(info.adminUid, 501);
            // 10 servers less 3 expired hosts and 1 job machine gives 6.
            EXPECT_EQ(info.numServers, servers - 3 - 1) << "expired dynamic hosts and job machines are not counted";
        }
    }
    keepDynamicHost = 0;
    // The last case of the table cleared this bit, and without it the count would be reported as
    // 0. With expired hosts no longer subtracted the expected number is 10 - 1 = 9.
    local->status |= CLUST_INFO_AVAIL;
    auto a = clusterInfo({});
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->clusters.at(0).numServers, servers - 1) << "expired hosts count while they are not kept";
}

TEST_F(ClusterInformation, TheLocalClusterComesFirstAndUnknownNamesGetCode20) {
    clusterNode* r1 = addCluster("remote1", "hostr1", "f", 2);
    clusterNode* r2 = addCluster("remote2", "hostr2", "f", 3);
    clusterNode* r3 = addCluster("remote3", "hostr3", "f", 4);
    ASSERT_TRUE(r1 && r2 && r3);
    // Three different states: remote1 is available, remote2 takes part but is unavailable, and
    // remote3 does not take part, so it must be missing from the expected list.
    r3->status &= ~CLUST_ACTIVE;     // never reported
    r2->status &= ~CLUST_INFO_AVAIL;  // reported unavailable
    r1->status |= CLUST_INFO_AVAIL;
    r1->rmtMasterName = strdup("r1master");
    fendrelMode = 1;
    myClusterPtr->status |= CLUST_ACTIVE | CLUST_INFO_AVAIL;

    std::vector<std::string> expected;
    for (clusterNode* c = targetClusterList; c != nullptr; c = c->next)
        if (c->status & CLUST_ACTIVE)
            expected.emplace_back(c->name);
    auto local = std::find(expected.begin(), expected.end(), "local");
    ASSERT_NE(local, expected.end());
    // A swap and not a shift: from A, B, local the expected order is local, B, A. The cluster that
    // stood first takes the place of the local one.
    std::iter_swap(expected.begin(), local);

    auto a = clusterInfo({});
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->code, DOKE_OK);
    std::vector<std::string> got;
    for (const shortCInfo& c : a->clusters)
        got.emplace_back(c.clusterName);
    EXPECT_EQ(got, expected);
    for (const shortCInfo& c : a->clusters) {
        if (std::string(c.clusterName) == "remote1") {
            // The mask keeps the available and unavailable bits and drops the import and export
            // bits, which this test does not set up.
            EXPECT_EQ(c.status & 3, 1);
            EXPECT_STREQ(c.masterName, "r1master");
        }
        if (std::string(c.clusterName) == "remote2") {
            EXPECT_EQ(c.status, 2);
        }
    }

    a = clusterInfo({"remote3"});
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->code, DOKE_NO_CLUSTER) << "a cluster not taking part is not reported, not even named";
    EXPECT_TRUE(a->clusters.empty());
    // The body is present although no cluster was selected, so this is the row count of the table
    // and not the -1 of an empty body.
    EXPECT_EQ(a->nTableRes, shortInfo.nRes) << "the table is still encoded";

    // Named in the opposite order on purpose: the local cluster is moved to the front here too.
    a = clusterInfo({"remote1", "local"});
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->clusters.size(), 2u);
    EXPECT_STREQ(a->clusters[0].clusterName, "local");
    EXPECT_STREQ(a->clusters[1].clusterName, "remote1");
}

// One request meets both limits. The 405 remote clusters and the local one exceed 400, and 400
// clusters in 16384 bytes would leave only about 40 bytes each, with the resource table still to
// fit in.
TEST_F(ClusterInformation, ATooLargeDatagramIsNotSentAndFourHundredClustersAreTheMost) {
    for (int i = 0; i < 405; i++)
        ASSERT_NE(addCluster(("remote_cluster_" + std::to_string(i)).c_str(), "hostr", "f", 2), nullptr);
    fendrelMode = 1;
    myClusterPtr->status |= CLUST_ACTIVE;
    char empty[] = "";
    clusterInfoReq request = {empty, 0, 0, nullptr};
    std::string body = encodeBody(&request, xdr_clusterInfoReq);
    dok::test::LogCapture log;
    RawSender peer(kPeerAddr);
    // The local record named request hides the fixture's method, hence the explicit this.
    EXPECT_EQ(this->request(peer, req(DOK_GET_CLUSINFO, 359), body), 1);
    EXPECT_TRUE(silentTowards(peer)) << "no reply cut short";
    EXPECT_TRUE(log.contains("more than 400 clusters")) << log.text();
    EXPECT_TRUE(log.contains("larger than a datagram of 16384 bytes")) << log.text();

    // Over a channel the whole selection goes out.
    auto r = callOnChannel(clusInfoReq, requestHeader(DOK_GET_CLUSINFO, 360), body, ipv4Address(kPeerAddr, 5000));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, DOKE_OK);
    shortKxInfo table;
    clusterInfoReply reply = {0, &table, nullptr};
    ASSERT_TRUE(decodeBody(r->body, &r->hdr, &reply, xdr_clusterInfoReply));
    EXPECT_EQ(reply.numClusters, kMaxInfoClusters) << "the first 400 of the list";
}

}  // namespace
}  // namespace daemontest

namespace daemontest {
namespace {

// ---- Through the client library ---------------------------------------------------------

class ClusterInfoClient : public InfoAnswers {
protected:
    void SetUp() override {
        InfoAnswers::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        // The test directory has to be in place before initenv_ reads the configuration.
        dok::test::useTestEnvDir();
        ASSERT_EQ(initenv_(nullptr, nullptr), 0);
        // Points the client library at the port of the test daemon, once the environment has been
        // loaded.
        port_.emplace(genParams_, GP_QAL_DOK_PORT, std::to_string(kDokPort).c_str());
    }
    void TearDown() override {
        // The port row is given up before the base class takes the rest of the fixture down, the
        // reverse of the order in SetUp.
        port_.reset();
        InfoAnswers::TearDown();
    }
    // Optional because the row can be made only after SetUp has loaded the environment, not when
    // the fixture is constructed.
    std::optional<dok::test::ParamRow> port_;
};

TEST_F(ClusterInfoClient, ANamedClusterIsDescribedAndNoSelectedOneIsLibraryError10020) {
    // With remote clusters configured, names select.
    fendrelMode = 1;
    myClusterPtr->status |= CLUST_INFO_AVAIL | CLUST_ACTIVE;
    // The client code returns its findings as one string, and the comparison is made in the test
    // body.
    std::string out = throughClient([] {
        dok::commInit_();
        std::string said;
        for (const char* name : {"local", "nosuchcluster"}) {
            char empty[] = "";
            char* names[] = {const_cast<char*>(name)};
            clusterInfoReq request = {empty, 1, 0, names};
            shortKxInfo table;
            clusterInfoReply reply = {0, &table, nullptr};
            int rc = callDok_(DOK_GET_CLUSINFO, &request, (xdrproc_t)xdr_clusterInfoReq, &reply,
                              (xdrproc_t)xdr_clusterInfoReply, nullptr, CALL_DOK_LOCAL, nullptr);
            // The matrix is read only after a successful call, since its pointer starts null and a
            // failed call gives no cluster to read. On failure the library's error number is
            // reported instead.
            said += std::string(name) + ": " +
                    (rc < 0 ? "error " + std::to_string(kxerrno)
                            : std::to_string(reply.numClusters) + " " + reply.clusterMatrix[0].clusterName) +
                    "; ";
        }
        return said;
    });
    EXPECT_EQ(out, "local: 1 local; nosuchcluster: error 10020; ");
}

}  // namespace
}  // namespace daemontest
