// Tests of the minimal configuration the master packs for a host outside the
// master list: its bytes in wire order from the master's model, the size
// bound over generated records, and the temporary shared-instance list.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/toolkit.h"
#include "comm/wire/announce_msg.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/master/min_sdok_conf.h"
#include "daemon/master/min_sdok_unpack.h"
#include "daemon/master/min_sdok_fetch.h"
#include "daemon/runtime/config_handover.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster_params.h"
#include "tests/support/log_capture.h"
#include "daemon/model/cluster_admins.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/shared_inst_list.h"
#include "daemon/model/shared_sections.h"
#include "daemon/tests/exchange_fixture.h"
#include "tests/support/fresh_process.h"
#include "tests/support/params.h"
#include "tests/support/scoped_hook.h"

namespace {

using daemontest::ExchangeModel;
using dok::test::ScopedHook;

// Reads an encoded record back word by word.
class Words {
public:
    explicit Words(const std::string& bytes) : bytes_(bytes) {}
    uint32_t next() {
        uint32_t w = 0;
        if (pos_ + 4 <= bytes_.size())
            memcpy(&w, bytes_.data() + pos_, 4);
        pos_ += 4;
        return ntohl(w);
    }
    int i() { return (int)next(); }
    float f() {
        uint32_t w = next();
        float v;
        memcpy(&v, &w, 4);
        return v;
    }
    std::string text() {
        uint32_t n = next();
        std::string s = pos_ + n <= bytes_.size() ? bytes_.substr(pos_, n) : "";
        pos_ += (n + 3) & ~3u;
        return s;
    }
    bool atEnd() const { return pos_ == bytes_.size(); }

private:
    std::string bytes_;
    size_t pos_ = 0;
};

std::string encode(minSDokConfData* data, int version = NUV_XDR_VERSION) {
    std::vector<char> buf(1 << 20);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.version = (unsigned char)version;
    bool ok = xdr_minSDokConfData(&xdrs, data, &hdr);
    std::string out(buf.data(), ok ? xdr_getpos(&xdrs) : 0);
    xdr_destroy(&xdrs);
    EXPECT_TRUE(ok);
    return out;
}

class MinConfPack : public ExchangeModel {
protected:
    void SetUp() override {
        ExchangeModel::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        freeTmpSharedResInst();
        int ids[2] = {501, 502};
        int gids[2] = {-1, -1};
        char adm[] = "adm";
        char ops[] = "opsuser";
        char* names[2] = {adm, ops};
        adminList list{2, ids, gids, names};
        ASSERT_EQ(setAdmins(&list, 3), 0);
    }
    void TearDown() override {
        ExchangeModel::TearDown();
    }
    ScopedHook<int> runEdok_{defaultRunEdok, 1};
    ScopedHook<int> restarts_{EDOKrestarts, 7};
    ScopedHook<int> debug_{EDOKdebug, 1};
    ScopedHook<int> block_{EDOKblocktime, 30};
};

// Every part of the record in the order it travels, taken from the master's
// model for hostb.
TEST_F(MinConfPack, TheRecordCarriesTheMastersConfigurationInWireOrder) {
    resourceInstance* lic = mapResource("lic", "[hostb]");
    ASSERT_NE(lic, nullptr);
    ASSERT_TRUE(dok::setText(&lic->value, "4"));
    local_->checkSum = 0x1234;
    ASSERT_TRUE(dok::setText(&local_->edokArgs, "-x"));
    ASSERT_TRUE(dok::setText(&peerNode_->windows, "8:00-17:00"));
    peerNode_->week[1] = static_cast<windowInterval_t*>(calloc(1, sizeof(windowInterval_t)));
    peerNode_->week[1]->begin = 8.0f;
    peerNode_->week[1]->end = 17.0f;
    peerNode_->windowEdge = 4242;
    peerNode_->rexPriority = -3;
    peerNode_->busyThreshold[0] = 2.5f;

    minSDokConfData data;
    ASSERT_EQ(packMinSDokConfData(&data, peerNode_), 0);
    std::string bytes = encode(&data);
    EXPECT_GE(estimateMinSDokConfSize(&data), (int)bytes.size());

    Words w(bytes);
    EXPECT_EQ(w.i(), 1) << "defaultRunEdok";
    ASSERT_EQ(w.i(), 2);
    EXPECT_EQ(w.i(), 501);
    EXPECT_EQ(w.text(), "adm");
    EXPECT_EQ(w.i(), 502);
    EXPECT_EQ(w.text(), "opsuser");
    EXPECT_EQ(w.f(), exchIntvl);
    EXPECT_EQ(w.f(), sampleIntvl);
    EXPECT_EQ(w.i(), hostInactivityLimit);
    EXPECT_EQ(w.i(), masterInactivityLimit);
    EXPECT_EQ(w.i(), retryLimit);
    EXPECT_EQ(w.i(), keepTime);
    ASSERT_EQ(w.i(), allInfo.nRes);
    EXPECT_EQ(w.i(), allInfo.numIndx);
    EXPECT_EQ(w.i(), allInfo.numUsrIndx);
    ASSERT_GT(allInfo.nRes, 11);
    for (int r = 11; r < allInfo.nRes; r++) {
        SCOPED_TRACE(r);
        EXPECT_EQ(w.text(), allInfo.resItems[r].name) << "the row's name, no description";
        EXPECT_EQ(w.i(), allInfo.resItems[r].valueType);
        EXPECT_EQ(w.i(), allInfo.resItems[r].orderType);
        EXPECT_EQ(w.i(), allInfo.resItems[r].flags);
        EXPECT_EQ(w.i(), allInfo.resItems[r].interval);
    }
    EXPECT_EQ(w.i(), 0x1234);
    EXPECT_EQ(w.text(), "-x");
    EXPECT_EQ(w.text(), "8:00-17:00");
    // The time, as the codec writes it.
    std::string rest;
    (void)rest;
    int edge = w.i();
    if (edge == 0)
        edge = w.i();  // a 64-bit time's high word
    EXPECT_EQ(edge, 4242);
    EXPECT_EQ(w.i(), -3) << "rexPri";
    EXPECT_EQ(w.i(), 0) << "reserved";
    ASSERT_EQ(w.i(), 1) << "one instance";
    const std::vector<int> perDay = {0, 1, 0, 0, 0, 0, 0, 0};
    for (int day = 0; day < 8; day++)
        EXPECT_EQ(w.i(), perDay[(size_t)day]) << day;
    EXPECT_EQ(w.f(), 8.0f);
    EXPECT_EQ(w.f(), 17.0f);
    EXPECT_EQ(w.f(), 2.5f) << "numIndx thresholds, no count of their own";
    for (int i = 1; i < allInfo.numIndx; i++)
        w.f();
    EXPECT_EQ(w.text(), "lic");
    EXPECT_EQ(w.text(), "4");
    // lic's instance covers one of the three hosts: listed.
    EXPECT_EQ(w.i(), 1) << "one shared instance";
    EXPECT_EQ(w.text(), "lic");
    EXPECT_EQ(w.i(), 7);
    EXPECT_EQ(w.i(), 1);
    EXPECT_EQ(w.i(), 30);
    EXPECT_TRUE(w.atEnd());

    // A version-13 peer gets no trailing ints.
    EXPECT_EQ(encode(&data, 13).size() + 12, bytes.size());
    EXPECT_EQ(packMinSDokConfData(nullptr, peerNode_), -1);
    EXPECT_EQ(packMinSDokConfData(&data, nullptr), -1);
}

// The bound is never below the encoded size, whatever the texts' lengths.
TEST(MinConfEstimate, NeverBelowTheEncodedSizeOverGeneratedRecords) {
    std::mt19937 rng(4711);
    auto text = [&](int max) { return std::string((size_t)(rng() % (unsigned)(max + 1)), 'x'); };
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE(round);
        int admins = (int)(rng() % 4), rows = 11 + (int)(rng() % 6), insts = (int)(rng() % 5),
            indices = 11 + (int)(rng() % 4), shared = (int)(rng() % 4);
        std::vector<std::string> names, instNames, values, sharedNames;
        std::vector<int> ids((size_t)admins + 1, 1);
        std::vector<char*> adminPtrs;
        for (int i = 0; i < admins; i++)
            names.push_back(text(20));
        for (auto& n : names)
            adminPtrs.push_back(n.data());
        std::vector<sdokResItem> items((size_t)(rows - 11) + 1);
        for (auto& it : items) {
            std::string n = text(KX_NAMELEN);
            snprintf(it.name, sizeof it.name, "%s", n.c_str());
        }
        for (int i = 0; i < insts; i++) {
            instNames.push_back(text(30));
            values.push_back(text(30));
        }
        std::vector<resPair> pairs;
        for (int i = 0; i < insts; i++)
            pairs.push_back({instNames[(size_t)i].data(), values[(size_t)i].data()});
        for (int i = 0; i < shared; i++)
            sharedNames.push_back(text(30));
        std::vector<sdokNameLink> links(sharedNames.size());
        int sharedSize = 0;
        for (size_t i = 0; i < links.size(); i++) {
            links[i].name = sharedNames[i].data();
            links[i].next = i + 1 < links.size() ? &links[i + 1] : nullptr;
            sharedSize += 4 + (int)((sharedNames[i].size() + 4) & ~(size_t)3);
        }
        std::vector<windowInterval_t> spans(3);
        spans[0].next = &spans[1];
        spans[1].next = nullptr;
        spans[2].next = nullptr;
        std::vector<float> thresholds((size_t)indices, 1.0f);
        std::string cl = text(50), win = text(50);

        minSDokConfData d{};
        d.nClusAdmins = admins;
        d.clusAdminIds = ids.data();
        d.clusAdminNames = adminPtrs.data();
        d.nRes = rows;
        d.resItems = items.data();
        d.numIndx = indices;
        d.clusterText = cl.data();
        d.windowText = win.data();
        if (rng() % 2) {
            d.windowCounts[3] = 2;
            d.windowLists[3] = &spans[0];
        }
        d.thresholds = thresholds.data();
        d.numResInstances = insts;
        d.resInstances = pairs.empty() ? nullptr : pairs.data();
        d.sharedResNames = links.empty() ? nullptr : links.data();
        ScopedHook<int> size{sharedInstSize, sharedSize};
        EXPECT_GE(estimateMinSDokConfSize(&d), (int)encode(&d).size());
    }
}

// The shared-instance list: an instance over every host is left out; one
// name is listed once unless QAL_USE_SLAVE_PLUGIN begins with 'y'; built
// once and kept until freed.
TEST_F(MinConfPack, TheSharedListLeavesOutWholeClusterInstancesAndRepeatedNames) {
    struct Row {
        const char* plugin;
        std::vector<std::string> names;
    };
    const std::vector<Row> rows = {
        {nullptr, {"site"}},
        {"n", {"site"}},
        {"yes", {"site", "site"}},
        {"Y", {"site", "site"}},
    };
    EXPECT_EQ(packSharedResInst(), nullptr) << "no shared instances yet";
    ASSERT_NE(mapResource("site", "[hosta hostb]"), nullptr);
    ASSERT_NE(mapResource("site", "[hostc]"), nullptr);
    ASSERT_NE(mapResource("lic", "[all]"), nullptr);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.plugin != nullptr ? r.plugin : "unset");
        dok::test::ParamRows params(dokParams);
        params.set(DP_QAL_USE_SLAVE_PLUGIN, r.plugin);
        freeTmpSharedResInst();
        sdokNameLink* list = packSharedResInst();
        std::vector<std::string> got;
        int size = 0;
        for (sdokNameLink* l = list; l != nullptr; l = l->next) {
            got.push_back(l->name);
            size += 4 + (int)((strlen(l->name) + 4) & ~(size_t)3);
        }
        EXPECT_EQ(got, r.names);
        EXPECT_EQ(sharedInstSize, size);
        EXPECT_EQ(packSharedResInst(), list) << "kept between requests";
    }
}

// The list refers to the instances' names: a host freed with the last
// instance of its resource takes the name away, and the list with it.
TEST_F(MinConfPack, FreeingAHostDropsTheSharedListThatNamedItsInstances) {
    ASSERT_NE(mapResource("dstr", "[hostc]"), nullptr);
    ASSERT_NE(mapResource("site", "[hosta hostb]"), nullptr);
    freeTmpSharedResInst();
    std::vector<std::string> before;
    for (sdokNameLink* l = packSharedResInst(); l != nullptr; l = l->next)
        before.push_back(l->name);
    EXPECT_EQ(before, (std::vector<std::string>{"site", "dstr"}));

    hostNode* hostc = findHostbyHash(local_, "hostc");
    ASSERT_NE(hostc, nullptr);
    removeHost(local_, hostc);
    freeHostNodes(hostc, 0);
    std::vector<std::string> after;
    for (sdokNameLink* l = packSharedResInst(); l != nullptr; l = l->next)
        after.push_back(l->name);
    EXPECT_EQ(after, (std::vector<std::string>{"site"}));
}

// A record packed for this host, sent as a peer of the version writes it and
// decoded again; the receiver's view.
struct Received {
    minSDokConfData c{};
    NUVHeader hdr{};
    bool ok = false;
    Received(minSDokConfData* packed, int version) {
        std::string bytes = encode(packed, version);
        initNUVHeader_(&hdr);
        hdr.version = (unsigned char)version;
        XDR xdrs;
        xdrmem_create(&xdrs, bytes.data(), (u_int)bytes.size(), XDR_DECODE);
        ok = xdr_minSDokConfData(&xdrs, &c, &hdr);
        xdr_destroy(&xdrs);
    }
    ~Received() {
        XDR release;
        release.x_op = XDR_FREE;
        xdr_minSDokConfData(&release, &c, &hdr);
    }
};

// The refusals: the record's shape first, then no administrators and no load
// indices; nothing is refused for an unknown resource, which is logged and
// skipped.
TEST_F(MinConfPack, InstallingARecordRefusesBadShapesAndSkipsUnknownResources) {
    struct Row {
        const char* name;
        void (*spoil)(minSDokConfData*);
        int expect;
    };
    const std::vector<Row> rows = {
        {"as sent", [](minSDokConfData*) {}, 0},
        {"no administrators", [](minSDokConfData* d) { d->nClusAdmins = 0; }, -1},
        {"rows below 11", [](minSDokConfData* d) { d->nRes = 10; }, -1},
        {"more indices than rows", [](minSDokConfData* d) { d->numIndx = d->nRes + 1; }, -1},
        {"more user indices than indices", [](minSDokConfData* d) { d->numUsrIndx = d->numIndx + 1; }, -1},
        {"no load indices", [](minSDokConfData* d) { d->numIndx = 0, d->numUsrIndx = 0; }, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        minSDokConfData packed;
        ASSERT_EQ(packMinSDokConfData(&packed, localNode_), 0);
        Received got(&packed, NUV_XDR_VERSION);
        ASSERT_TRUE(got.ok);
        int nRes = got.c.nRes, numIndx = got.c.numIndx, usr = got.c.numUsrIndx, admins = got.c.nClusAdmins;
        r.spoil(&got.c);
        EXPECT_EQ(unpackMinSDokConfData(&got.c), r.expect);
        got.c.nRes = nRes, got.c.numIndx = numIndx, got.c.numUsrIndx = usr, got.c.nClusAdmins = admins;
        // A refusal keeps what was installed before it: the counts of the
        // record without load indices are this host's again.
        allInfo.numIndx = numIndx;
        allInfo.numUsrIndx = usr;
    }

    // An instance of a resource this host does not know, before one it
    // knows: hostb's record, installed on this host (hosta).
    resourceInstance* lic = mapResource("lic", "[hostb]");
    ASSERT_NE(lic, nullptr);
    minSDokConfData packed;
    ASSERT_EQ(packMinSDokConfData(&packed, peerNode_), 0);
    char unknown[] = "nosuch";
    char value[] = "3";
    std::vector<resPair> pairs(packed.resInstances, packed.resInstances + packed.numResInstances);
    pairs.insert(pairs.begin(), resPair{unknown, value});
    packed.resInstances = pairs.data();
    packed.numResInstances = (int)pairs.size();
    Received got(&packed, NUV_XDR_VERSION);
    ASSERT_TRUE(got.ok);
    dok::test::LogCapture log;
    EXPECT_EQ(unpackMinSDokConfData(&got.c), 0) << log.text();
    EXPECT_NE(log.text().find("unpackMinSDokConfData: Master DOK sent a resource instance <nosuch> but there is no "
                              "type definition for the resource. The resource instance 3@[hosta] will be ignored."),
              std::string::npos)
        << log.text();
    EXPECT_EQ(nClusAdmins, 2);
    EXPECT_EQ(EDOKrestarts, 7);
    bool licHere = false;
    for (int i = 0; i < localNode_->numInstances; i++)
        licHere = licHere || strcmp(localNode_->instances[i]->resName, "lic") == 0;
    EXPECT_TRUE(licHere) << "the known resource is installed";
}

// A peer of version 13 sends no settings of the external load program.
TEST_F(MinConfPack, AVersion13RecordLeavesTheProgramSettingsAtTheirDefaults) {
    minSDokConfData packed;
    ASSERT_EQ(packMinSDokConfData(&packed, localNode_), 0);
    Received got(&packed, 13);
    ASSERT_TRUE(got.ok);
    ASSERT_EQ(unpackMinSDokConfData(&got.c), 0);
    EXPECT_EQ(EDOKrestarts, -1);
    EXPECT_EQ(EDOKdebug, 0);
    EXPECT_EQ(EDOKblocktime, -1);
}

// The master's exchange interval brings the remote-execution server's
// inactivity limit that goes with it, as the cluster file's would: the same
// seconds of silence on every host, whether it read the file or got the
// record.
TEST_F(MinConfPack, TheIntervalReceivedSetsTheInactivityLimitWithIt) {
    struct Row {
        float interval;
        int limit;
    };
    dok::test::ScopedHook keepInterval(exchIntvl, exchIntvl);
    dok::test::ScopedHook keepLimit(huxInactivityLimit, huxInactivityLimit);
    for (const Row& r : {Row{1.0f, 180}, Row{0.5f, 360}, Row{10.0f, 18}, Row{15.0f, 9}, Row{30.0f, 9}}) {
        SCOPED_TRACE(r.interval);
        huxInactivityLimit = 9;
        minSDokConfData packed;
        ASSERT_EQ(packMinSDokConfData(&packed, localNode_), 0);
        Received got(&packed, NUV_XDR_VERSION);
        ASSERT_TRUE(got.ok);
        got.c.exchIntvl = r.interval;
        ASSERT_EQ(unpackMinSDokConfData(&got.c), 0);
        EXPECT_EQ(exchIntvl, r.interval);
        EXPECT_EQ(huxInactivityLimit, r.limit);
    }
}

// From an announcement: the record at the stream's position is decoded,
// installed and the start-up completed (the configuration ready, the cluster
// as the cluster file would leave it); a record that does not decode is
// refused. Completing the start-up sets up the samplers and evaluators of
// this process, so it runs in a copy of it.
TEST_F(MinConfPack, TheRecordInAnAnnouncementConfiguresTheHost) {
    minSDokConfData packed;
    ASSERT_EQ(packMinSDokConfData(&packed, localNode_), 0);
    std::string bytes = encode(&packed);
    dok::test::inForkedChild([&] {
        dokConfReady = 0;
        hiddenLog = 1;
        dok::test::LogCapture log(LC_COMM);
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        std::string cut = bytes.substr(0, bytes.size() / 2);
        XDR xdrs;
        xdrmem_create(&xdrs, cut.data(), (u_int)cut.size(), XDR_DECODE);
        EXPECT_EQ(getMinSDokConfUDP(&xdrs, &hdr), -1);
        xdr_destroy(&xdrs);
        EXPECT_TRUE(log.contains("getMinSDokConfUDP: xdr_minSDokConfData() failed."));
        EXPECT_EQ(dokConfReady, 0);

        xdrmem_create(&xdrs, bytes.data(), (u_int)bytes.size(), XDR_DECODE);
        EXPECT_EQ(getMinSDokConfUDP(&xdrs, &hdr), 0) << log.text();
        xdr_destroy(&xdrs);
        EXPECT_TRUE(log.contains("getMinSDokConfUDP: minSDokConfData unpacked, and length = " +
                                 std::to_string(bytes.size())))
            << log.text();
        EXPECT_EQ(dokConfReady, 1);
        EXPECT_EQ(hiddenLog, 0);
        EXPECT_EQ(myClusterPtr->status, 0xc090001);
    });
}

}  // namespace
