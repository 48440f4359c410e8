// Tests of the query functions against a fake daemon: names of the cluster and
// the master, the tables and index names, cluster names, host information and
// its conversion, CPU factors, cluster descriptions and shared resources.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <memory>

#include "base/errors.h"
#include "comm/client/task_file.h"
#include "comm/client/call_dok.h"
#include "comm/client/cluster_admin.h"
#include "comm/client/eauth.h"
#include "comm/client/query_api.h"
#include "comm/net/sockaddr.h"
#include "comm/tests/dok_client_fixture.h"

using dok::test::Answer;
using dok::test::encodeBody;
using dok::test::ok;
using dok::test::refuse;

namespace {

// The name table every reply of these tests carries.
struct Table {
    // The pointers in info and resNames aim at the arrays of this same object, so a Table has to
    // stay where it was built until the reply that refers to it has been encoded. A copy would
    // still point into the first object.
    char res[3][KX_NAMELEN + 1] = {"r0", "r1", "r2"};
    char types[2][KX_NAMELEN + 1] = {"LINUX", "SOL"};
    char models[2][KX_NAMELEN + 1] = {"M1", "M2"};
    char* resNames[3] = {res[0], res[1], res[2]};
    shortKxInfo info;
    Table() {
        // Clearing the record first leaves null pointers and zero factors in the slots past the
        // two types and two models set below.
        memset(&info, 0, sizeof info);
        info.nRes = 3;
        info.resName = resNames;
        info.nTypes = 2;
        info.hostTypes[0] = types[0];
        info.hostTypes[1] = types[1];
        info.nModels = 2;
        info.hostModels[0] = models[0];
        info.hostModels[1] = models[1];
        info.cpuFactor[0] = 2.5f;
        info.cpuFactor[1] = 3.0f;
    }
};

// Two hosts: hosta known to the tables, hostb with codes the tables lack.
std::string hostInfoBody() {
    // Everything here lives on the stack or in the tree. That is enough because encodeBody turns
    // it into bytes before the function returns, and the string holds no pointers back.
    Table t;
    shortHInfo h[2];
    memset(h, 0, sizeof h);
    char win0[] = "-", win1[] = "8:00-18:00";
    float thr0[2] = {1.5f, 2.5f}, thr1[2] = {3.5f, 4.5f};
    // Bit i of a map stands for name i of the table: 0x5 has bits 0 and 2, so r0 and r2, and 0x2
    // has bit 1, so r1. The conversion test expects exactly these lists.
    int map0[1] = {0x5}, map0b[1] = {0x2};
    xtree tree;
    xtree_init(&tree);
    tree.type = XTREE_HOST;
    // The child is allocated by the tree and goes away with xtree_fini, so the pointer is only
    // good for filling it in.
    xtree* child = nullptr;
    xtree_new_child(&tree, &child);
    child->type = XTREE_CORE;
    child->index = 3;

    strcpy(h[0].hostName, "hosta");
    // Codes are positions in the name table: type 1 is SOL, and model 0 is M1 with the factor 2.5.
    h[0].hostType = 1;
    h[0].hostModel = 0;
    h[0].maxCpus = 8;
    h[0].maxMem = 4096;
    h[0].windows = win0;
    h[0].thresholds = thr0;
    // The conversion test expects isServer 2 for these flags and 1 for the 0x1 of hostb.
    h[0].hostFlags = 0x9;
    h[0].numResWords = 1;
    h[0].resBitMap = map0;
    h[0].resBitMap2 = map0b;
    h[0].statusWord = 0x20000;
    sockaddr_pton(&h[0].addr, "127.0.0.1");
    h[0].procs = 16;
    h[0].tree = &tree;

    strcpy(h[1].hostName, "hostb");
    // The tables hold two types and two models, so 128 and 1500 point far past their ends. The
    // client has to answer "unknown" and a factor of 1.0 instead of indexing with them.
    h[1].hostType = 128;
    h[1].hostModel = 1500;
    h[1].windows = win1;
    h[1].thresholds = thr1;
    h[1].hostFlags = 0x1;
    // With no map words the resources must come from hostAttr. Its value 5 has bits 0 and 2 set,
    // which gives r0 and r2.
    h[1].numResWords = 0;
    h[1].hostAttr = 5;

    // Both counts are 2: the hosts, and the thresholds each of them carries in thr0 and thr1.
    hostInfoReply reply = {2, 2, &t.info, h};
    std::string body = encodeBody((xdrproc_t)xdr_hostInfoReply, &reply);
    // h[0].tree still points at this tree, so it may be released only after the encoding.
    xtree_fini(&tree);
    return body;
}

std::string clusterInfoBody() {
    Table t;
    shortCInfo c;
    memset(&c, 0, sizeof c);
    strcpy(c.clusterName, "clusterX");
    strcpy(c.masterName, "hosta");
    c.status = 1;
    c.numServers = 4;
    int ids[2] = {0, 500};
    char a0[] = "root", a1[] = "adm";
    char* admins[2] = {a0, a1};
    c.nAdmins = 2;
    c.adminIds = ids;
    c.admins = admins;
    // 0x6 has bits 1 and 2 set, so the client should list r1 and r2 but not r0.
    int resMap[1] = {0x6};
    c.nRes = 3;
    c.resBitMap = resMap;
    c.typeClass = 0x3;  // no type map: the class word names them
    // Only bit 1 is set, so of the two models counted M2 alone belongs to the cluster.
    int modelMap[1] = {0x2};
    c.nModels = 2;
    c.modelBitMap = modelMap;
    strcpy(c.clusterText, "text");
    clusterInfoReply reply = {1, &t.info, &c};
    return encodeBody((xdrproc_t)xdr_clusterInfoReply, &reply);
}

// Fixture with one fake local daemon that answers from a table keyed by request code. SetUp fills
// the table with a good answer for each query tested here, and a test swaps single entries with
// setAnswer to provoke failures.
class QueryApi : public DokClientTest {
protected:
    void SetUp() override {
        DokClientTest::SetUp();
        // A skip in the base SetUp only leaves that function, so this one has to stop by itself
        // before it uses a fixture that was not fully set up.
        if (IsSkipped())
            return;
        // hostb gets a loopback address of its own, so a test can start a second daemon there and
        // tell its requests from those sent to the local one.
        addHost("hostb", "127.0.0.50");
        answers_[DOK_GET_CLUSNAME] = {ok(dok::test::nameBody("clusterX"))};
        answers_[DOK_GET_MASTINFO] = {dok::test::masterIs("hosta", kDokPort)};

        char c0[] = "clusterX", c1[] = "other";
        char* names[2] = {c0, c1};
        clusterList list = {2, names};
        answers_[DOK_GET_CLUSNAMES] = {ok(encodeBody((xdrproc_t)xdr_clusterList, &list))};

        // The record borrows the items array on the stack. The unique_ptr frees the record alone,
        // and both are needed only until the encoding below.
        auto info = std::make_unique<kxInfo>();
        memset(info.get(), 0, sizeof(kxInfo));
        resItem items[3];
        memset(items, 0, sizeof items);
        strcpy(items[0].name, "r15s");
        // The flags decide which rows count as indices: kx_indexnames returns r15s (6) and mem
        // (14) but leaves out ncpus (2), the one row without bit 0x4.
        items[0].flags = 6;
        strcpy(items[1].name, "ncpus");
        items[1].flags = 2;
        strcpy(items[2].name, "mem");
        items[2].flags = 14;
        info->nRes = 3;
        info->resItems = items;
        answers_[DOK_GET_INFO] = {ok(encodeBody((xdrproc_t)xdr_kxInfo, info.get()))};

        answers_[DOK_GET_HOSTINFO] = {ok(hostInfoBody())};
        // This differs from the 3.0 that the name table gives M2, so a test can tell that a factor
        // came from this request and not from the host information.
        float factor = 4.5f;
        answers_[DOK_GET_CPUF] = {ok(encodeBody((xdrproc_t)my_xdr_float, &factor))};
        answers_[DOK_GET_CLUSINFO] = {ok(clusterInfoBody())};

        char value[] = "5", host[] = "hosta", res[] = "lic";
        char* hosts[1] = {host};
        resInstanceEntry inst = {value, 1, hosts};
        resInfoEntry entry = {res, 1, &inst};
        resourceInfoReply shared = {1, &entry, 0};
        answers_[DOK_GET_RESOUINFO] = {ok(encodeBody((xdrproc_t)xdr_resourceInfoReply, &shared))};

        // The base fixture hands out the daemon by reference, so this pointer is only borrowed.
        local_ = &daemon("127.0.0.1");
        // The handler returns a copy of the answers made under the lock, so setAnswer may replace
        // the entry while a reply is still being sent.
        local_->handle([this](const dok::test::Request& r) {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = answers_.find(r.hdr.opCode);
            // A request code without an entry gets a refusal, so an unexpected query ends in an
            // error the test can see instead of waiting for a reply.
            return it != answers_.end() ? it->second : std::vector<Answer>{refuse(DOKE_BAD_REQCODE)};
        });
    }
    // Changes the answers to a request code while the daemon runs.
    void setAnswer(int code, std::vector<Answer> answers) {
        // The new list replaces the old one and stays in force for later requests, since the
        // handler does not use answers up.
        std::lock_guard<std::mutex> lock(mu_);
        answers_[code] = std::move(answers);
    }

    // Guards answers_ once the handler is installed. SetUp fills the map without it because no
    // handler reads the map yet.
    std::mutex mu_;
    std::map<int, std::vector<Answer>> answers_;
    dok::test::FakeDok* local_ = nullptr;
};

TEST_F(QueryApi, TheClusterNameIsAskedOnceTheMasterEveryTime) {
    // The first call fetches the name and the second is served from what the client kept, which is
    // why the count below is 1 after two calls.
    ASSERT_NE(kx_getclustername(), nullptr);
    EXPECT_STREQ(kx_getclustername(), "clusterX");
    EXPECT_EQ(local_->count(DOK_GET_CLUSNAME), 1);
    // The task files learn the cluster's name here too.
    ASSERT_NE(kxTaskClusterNameHook, nullptr);
    EXPECT_STREQ(kxTaskClusterNameHook(), "clusterX");
    EXPECT_EQ(local_->count(DOK_GET_CLUSNAME), 1);

    ASSERT_NE(kx_getmastername(), nullptr);
    EXPECT_STREQ(kx_getmastername(), "hosta");
    // The two calls above made two requests: unlike the cluster name, the master's name is not
    // reused.
    EXPECT_EQ(local_->count(DOK_GET_MASTINFO), 2);
    EXPECT_EQ(masterknown_, 1);
    // The call also stores the master's address for the TCP channel, with the port in network
    // order, hence the ntohs.
    EXPECT_EQ(ntohs((uint16_t)sockaddr_getport(&sockIds_[DOK_CHAN_TCP])), kDokPort);

    // A name of the longest length comes back whole.
    const std::string longest = std::string(KX_HOSTNAMELEN - 5, 'm') + ".test";
    // The five characters of ".test" make up for the 5 subtracted, so the name is exactly
    // KX_HOSTNAMELEN long. It needs an address because a master whose name does not resolve is
    // reported as null.
    addHost(longest, "127.0.0.1");
    setAnswer(DOK_GET_MASTINFO, {dok::test::masterIs(longest.c_str(), kDokPort)});
    ASSERT_NE(kx_getmastername(), nullptr);
    EXPECT_EQ(kx_getmastername(), longest);

    // A master name that does not resolve is no master.
    setAnswer(DOK_GET_MASTINFO, {dok::test::masterIs("nowhere", kDokPort)});
    EXPECT_EQ(kx_getmastername(), nullptr);
}

// The daemons name the last master until another takes over: the master
// named answers only when its daemon takes itself for the master, which a
// master that restarts after a reconfiguration does not do at once.
TEST_F(QueryApi, TheMasterNamedAnswersOnlyWhileItTakesItselfForTheMaster) {
    // In the third case hostb does reply properly but names hosta. A good reply is therefore not
    // enough: masterAnswers succeeds only if the host asked names itself.
    struct Case {
        const char* what;
        Answer itsAnswer;  // hostb's answer to the question who the master is
        int result;
        int error;
    } cases[] = {
        {"the master", dok::test::masterIs("hostb", kDokPort), 0, 0},
        {"a master that restarted and knows none", refuse(DOKE_MASTER_UNKNOWN), -1, KXE_MASTER_UNKNOWN},
        {"a master that gave the role to another", dok::test::masterIs("hosta", kDokPort), -1, KXE_MASTER_UNKNOWN},
    };
    // The local daemon keeps naming hostb through all the cases; what varies is how hostb itself
    // answers.
    setAnswer(DOK_GET_MASTINFO, {dok::test::masterIs("hostb", kDokPort)});
    dok::test::FakeDok& named = daemon("127.0.0.50");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        named.always({c.itsAnswer});
        // The counter of hostb's daemon runs on over the cases, so each case compares with its own
        // starting value.
        const int before = named.count(DOK_GET_MASTINFO);
        ASSERT_NE(kx_getmastername(), nullptr);
        // Cleared because the successful case expects 0, and an error left by the case before
        // would spoil that.
        kxerrno = 0;
        EXPECT_EQ(dok::masterAnswers(), c.result);
        EXPECT_EQ(kxerrno, c.error);
        // The two calls together put exactly one question to hostb. The request that learned its
        // name went to the local daemon.
        EXPECT_EQ(named.count(DOK_GET_MASTINFO), before + 1);
    }
}

TEST_F(QueryApi, TablesAndIndexNames) {
    kxInfo* info = kx_info();
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->nRes, 3);
    // The table is fetched over TCP.
    EXPECT_TRUE(local_->requests().back().tcp);
    char** names = kx_indexnames(info);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "r15s");
    // mem is the third row but the second index, because ncpus is passed over. The list ends with
    // a null pointer.
    EXPECT_STREQ(names[1], "mem");
    EXPECT_EQ(names[2], nullptr);
    // Without a table the library asks for one.
    names = kx_indexnames(nullptr);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[1], "mem");
    // One fetch by kx_info and one by the call without a table. The call that was given a table
    // asked for nothing.
    EXPECT_EQ(local_->count(DOK_GET_INFO), 2);
}

TEST_F(QueryApi, ClusterNamesAreFetchedOnceAndCompareExactly) {
    EXPECT_EQ(kx_isclustername("clusterX"), 1);
    EXPECT_EQ(kx_isclustername("ClusterX"), 0);
    EXPECT_EQ(kx_isclustername("other"), 1);
    EXPECT_EQ(kx_isclustername(nullptr), 0);
    // Four look-ups cost one fetch. Neither the name in the wrong case nor the null name makes the
    // client ask again.
    EXPECT_EQ(local_->count(DOK_GET_CLUSNAMES), 1);
    // This drops the kept names too, so the next look-up has to fetch them anew and the count goes
    // to 2.
    free4hostinfo();
    EXPECT_EQ(kx_isclustername("other"), 1);
    EXPECT_EQ(local_->count(DOK_GET_CLUSNAMES), 2);

    // A failed fetch is -1 and is tried again.
    free4hostinfo();
    setAnswer(DOK_GET_CLUSNAMES, {refuse(DOKE_DENIED)});
    EXPECT_EQ(kx_isclustername("other"), -1);
    EXPECT_EQ(kxerrno, KXE_DOK_DENIED);
    EXPECT_EQ(kx_isclustername("other"), -1);
    // Two good fetches earlier plus one for each of the two failed look-ups make 4, so a failure
    // is not remembered as an empty list.
    EXPECT_EQ(local_->count(DOK_GET_CLUSNAMES), 4);
}

TEST_F(QueryApi, HostInformationIsConvertedForTheCaller) {
    char b[] = "hostb";
    char* list[] = {b};
    int n = 0;
    // Only hostb is asked for, yet two hosts come back: the fake daemon sends its fixed reply
    // whatever the request says. What was requested is checked separately from the bytes received.
    hostInfo* h = kx_gethostinfo("select[ok]", &n, list, 1, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(n, 2);

    dok::test::Request sent = local_->requests().back();
    EXPECT_TRUE(sent.tcp);
    decisionReq req;
    // The decoder allocates the names into this record, so it starts zeroed and is given back with
    // xdr_qalfree after the checks.
    memset(&req, 0, sizeof req);
    ASSERT_TRUE(dok::test::decodeBody((xdrproc_t)xdr_decisionReq, &req, sent));
    EXPECT_EQ(req.decisionKind, 1);
    // A name or requirement that was not given travels as a single blank, as resReq does in the
    // second call below.
    EXPECT_STREQ(req.reqName, " ");
    EXPECT_STREQ(req.resReq, "select[ok]");
    // The client puts the local host, hosta, in front of the caller's list, so one name becomes
    // two.
    ASSERT_EQ(req.numNames, 2);
    EXPECT_STREQ(req.hostNames[0], "hosta");
    EXPECT_STREQ(req.hostNames[1], "hostb");
    xdr_qalfree((xdrproc_t)xdr_decisionReq, &req, nullptr);

    EXPECT_STREQ(h[0].hostName, "hosta");
    EXPECT_STREQ(h[0].hostType, "SOL");
    EXPECT_STREQ(h[0].hostModel, "M1");
    EXPECT_FLOAT_EQ(h[0].cpuFactor, 2.5f);
    EXPECT_EQ(h[0].maxCpus, 8);
    ASSERT_EQ(h[0].nRes, 2);
    EXPECT_STREQ(h[0].resources[0], "r0");
    EXPECT_STREQ(h[0].resources[1], "r2");
    ASSERT_EQ(h[0].nRes2, 1);
    EXPECT_STREQ(h[0].resources2[0], "r1");
    EXPECT_EQ(h[0].isServer, 2);
    EXPECT_STREQ(h[0].windows, "-");
    ASSERT_EQ(h[0].numIndx, 2);
    EXPECT_FLOAT_EQ(h[0].busyThreshold[1], 2.5f);
    EXPECT_EQ(h[0].statusWord, 0x20000);
    EXPECT_STREQ(h[0].addrText, "127.0.0.1");
    EXPECT_EQ(h[0].procs, 16);
    // The tree was rebuilt from the wire; the one that was encoded has long been released.
    ASSERT_NE(h[0].tree, nullptr);
    EXPECT_EQ(h[0].tree->type, XTREE_HOST);
    ASSERT_EQ(h[0].tree->children.count, 1);
    EXPECT_EQ(xtree_nth_child(h[0].tree, 0)->index, 3);

    // Codes beyond the tables are unknown; resources from the attribute word.
    EXPECT_STREQ(h[1].hostType, "unknown");
    EXPECT_STREQ(h[1].hostModel, "unknown");
    EXPECT_FLOAT_EQ(h[1].cpuFactor, 1.0f);
    ASSERT_EQ(h[1].nRes, 2);
    EXPECT_STREQ(h[1].resources[0], "r0");
    EXPECT_STREQ(h[1].resources[1], "r2");
    EXPECT_EQ(h[1].nRes2, 0);
    // No second map means a null array along with the count 0, not an empty allocation.
    EXPECT_EQ(h[1].resources2, nullptr);
    EXPECT_EQ(h[1].isServer, 1);
    EXPECT_STREQ(h[1].windows, "8:00-18:00");
    EXPECT_EQ(h[1].tree, nullptr);

    // Every eligible host: no list, kind 0.
    ASSERT_NE(kx_gethostinfo(nullptr, nullptr, nullptr, 0, 0), nullptr);
    // The earlier strings were freed, so the record is cleared again before it takes the second
    // request.
    memset(&req, 0, sizeof req);
    ASSERT_TRUE(dok::test::decodeBody((xdrproc_t)xdr_decisionReq, &req, local_->requests().back()));
    EXPECT_EQ(req.decisionKind, 0);
    EXPECT_STREQ(req.resReq, " ");
    // Without a list one name is still sent, in line with the two sent for a list of one.
    EXPECT_EQ(req.numNames, 1);
    xdr_qalfree((xdrproc_t)xdr_decisionReq, &req, nullptr);
    EXPECT_EQ(free4hostinfo(), 0);
}

TEST_F(QueryApi, BadHostListsAreRefused) {
    // sends = false demands that the local daemon sees no request at all. With true the traffic is
    // left unchecked, because finding the error may take a query for the cluster names first.
    struct Case {
        std::vector<const char*> list;
        int options;
        int error;
        bool sends;
    } cases[] = {
        {{"hostb@nocluster"}, 0, KXE_BAD_CLUSTER, true},
        {{"unknown-host"}, 0, KXE_BAD_HOST, true},
        {{"unknown-host@clusterX"}, 0, KXE_BAD_HOST, true},
        {{"hostb", nullptr}, 0, KXE_BAD_ARGUMENTS, true},
        {{"hosta", "hostb"}, KX_HINFO_LOCAL_ONLY, KXE_BAD_ARGUMENTS, false},
        {{"hostb"}, KX_HINFO_LOCAL_ONLY, KXE_BAD_ARGUMENTS, true},
    };
    for (const Case& c : cases) {
        // Drops what an earlier case may have fetched, so the cases do not depend on their order.
        free4hostinfo();
        std::vector<std::string> copies;
        // list keeps pointers into these strings. Without the reserve a growing vector could move
        // a short string, whose characters sit inside the object, and leave its pointer dangling.
        copies.reserve(c.list.size());
        std::vector<char*> list;
        for (const char* name : c.list) {
            copies.emplace_back(name != nullptr ? name : "");
            // A null name has to reach the function as null; the empty copy is only there for
            // emplace_back.
            list.push_back(name != nullptr ? copies.back().data() : nullptr);
        }
        int before = local_->count();
        kxerrno = 0;
        EXPECT_EQ(kx_gethostinfo(nullptr, nullptr, list.data(), (int)list.size(), c.options), nullptr);
        EXPECT_EQ(kxerrno, c.error) << (c.list[0]);
        // Whatever was asked on the way, the request for host information itself is not sent for a
        // bad list. The count covers all cases so far.
        EXPECT_EQ(local_->count(DOK_GET_HOSTINFO), 0);
        if (!c.sends) {
            EXPECT_EQ(local_->count(), before);
        }
        // The caller's entries are as they were.
        for (size_t i = 0; i < c.list.size(); i++) {
            // An entry such as "hostb@nocluster" must be whole again after the call, even if it
            // was taken apart at the @ to look up both halves.
            if (c.list[i] != nullptr) {
                EXPECT_STREQ(list[i], c.list[i]);
            }
        }
    }
    // A requirement of 512 characters is already too long.
    EXPECT_EQ(kx_gethostinfo(std::string(512, 'x').c_str(), nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    // A count of 1 with no list behind it is an error, while the count 0 with no list asks for all
    // eligible hosts.
    EXPECT_EQ(kx_gethostinfo(nullptr, nullptr, nullptr, 1, 0), nullptr);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
}

TEST_F(QueryApi, HostAtClusterNamesAreQualified) {
    char entry[] = "hostb@clusterX";
    char* list[] = {entry};
    ASSERT_NE(kx_gethostinfo(nullptr, nullptr, list, 1, 0), nullptr);
    decisionReq req;
    memset(&req, 0, sizeof req);
    ASSERT_TRUE(dok::test::decodeBody((xdrproc_t)xdr_decisionReq, &req, local_->requests().back()));
    ASSERT_EQ(req.numNames, 2);
    // The entry goes out with its cluster still attached, behind the local host that takes place
    // 0.
    EXPECT_STREQ(req.hostNames[1], "hostb@clusterX");
    xdr_qalfree((xdrproc_t)xdr_decisionReq, &req, nullptr);
}

TEST_F(QueryApi, TheLocalHostAloneGoesToTheLocalDaemonByUdp) {
    char me[] = "hosta";
    char* list[] = {me};
    ASSERT_NE(kx_gethostinfo(nullptr, nullptr, list, 1, KX_HINFO_LOCAL_ONLY), nullptr);
    dok::test::Request sent = local_->requests().back();
    // A list holding just the local host, with the local-only option, needs no master, so a
    // datagram to the local daemon does.
    EXPECT_FALSE(sent.tcp);
    decisionReq req;
    memset(&req, 0, sizeof req);
    ASSERT_TRUE(dok::test::decodeBody((xdrproc_t)xdr_decisionReq, &req, sent));
    // The option only steers the client's choice of channel and is taken out before the request is
    // sent.
    EXPECT_EQ(req.options & KX_HINFO_LOCAL_ONLY, 0);
    xdr_qalfree((xdrproc_t)xdr_decisionReq, &req, nullptr);
    // The descriptor of the primary channel is still open after the call.
    EXPECT_EQ(dokchans_[DOK_CHAN_PRIMARY] >= 0, true);
}

TEST_F(QueryApi, TypeModelAndFactorsOfAHost) {
    ASSERT_NE(kx_gethosttype(nullptr), nullptr);
    // A null name means the local host. hosta has type code 1, so the answer is SOL.
    EXPECT_STREQ(kx_gethosttype(nullptr), "SOL");
    EXPECT_STREQ(kx_gethostmodel("hosta"), "M1");
    ASSERT_NE(kx_gethostfactor(nullptr), nullptr);
    EXPECT_FLOAT_EQ(*kx_gethostfactor(nullptr), 2.5f);
    float f = -1;
    EXPECT_EQ(kx_gethostfactor4GridBroker(nullptr, &f), -2);  // two hosts answered
    // The output is set to 0 even though the call fails; the -1 put there before shows that it was
    // written.
    EXPECT_EQ(f, 0.0f);

    ASSERT_NE(kx_getmodelfactor("M2"), nullptr);
    EXPECT_FLOAT_EQ(*kx_getmodelfactor("M2"), 4.5f);
    std::string sentModel;
    char buf[KX_NAMELEN + 1] = "";
    // The capacity passed leaves out the last byte of buf, which is kept for the terminator.
    stringLen s = {buf, KX_NAMELEN};
    ASSERT_TRUE(dok::test::decodeBody((xdrproc_t)xdr_stringLen, &s, local_->requests().back()));
    EXPECT_STREQ(buf, "M2");
    EXPECT_EQ(kx_getmodelfactor(std::string(41, 'm').c_str()), nullptr);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);

    // The daemon's refusal code comes back to the caller as the matching library error.
    setAnswer(DOK_GET_CPUF, {refuse(DOKE_UNKNOWN_MODEL)});
    EXPECT_EQ(kx_getmodelfactor("nope"), nullptr);
    EXPECT_EQ(kxerrno, KXE_UNKNOWN_MODEL);
}

// A peer older than version 3 sends neither administrators nor bit maps: the
// records carry counts of 0 and no arrays, and whoever reads them (the
// conversion, the administrator look-ups) works from the class words and the
// primary administrator instead.
TEST_F(QueryApi, ClusterDescriptionsFromAnOldPeer) {
    Table t;
    // Frames an element by hand as an old peer would. The length word counts itself, hence the 4
    // added to the body's size.
    auto element = [](const std::string& body) {
        uint32_t len = htonl((uint32_t)body.size() + 4);
        return std::string(reinterpret_cast<const char*>(&len), 4) + body;
    };
    auto word = [](uint32_t w) {
        w = htonl(w);
        return std::string(reinterpret_cast<const char*>(&w), 4);
    };
    auto text = [&](const std::string& s) {
        // XDR pads strings to a multiple of four: "hosta" has 5 characters and gets 3 zero bytes.
        // The outer modulo keeps "clusterX", with 8, from getting 4 bytes it does not need.
        return word((uint32_t)s.size()) + s + std::string((4 - s.size() % 4) % 4, '\0');
    };
    std::string ints;
    // status, servers, clients, admin uid, resource, type and model classes,
    // then three more words.
    for (uint32_t w : {1u, 4u, 0u, 0u, 0x6u, 0x2u, 0x1u, 0u, 0u, 0u})
        ints += word(w);
    std::string cluster = text("clusterX") + text("hosta") + text("root") + ints;
    // The leading word is the number of clusters, followed by the name table and then the one
    // cluster record.
    std::string body = word(1) + element(encodeBody((xdrproc_t)xdr_shortKxInfo, &t.info)) + element(cluster);
    Answer old = ok(body);
    // The version in the reply's header makes the client read the short form of the record. With a
    // newer version it would look for administrators and bit maps that are not in the body.
    old.version = 2;
    setAnswer(DOK_GET_CLUSINFO, {old});

    int n = 0;
    clusterInfo* c = kx_clusterinfo(nullptr, &n, nullptr, 0, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(c[0].nAdmins, 0);
    EXPECT_EQ(c[0].admins, nullptr);
    // With no maps the class words decide: 0x6 gives r1 and r2, 0x2 gives SOL, and 0x1 gives M1.
    ASSERT_EQ(c[0].nRes, 2);
    EXPECT_STREQ(c[0].resources[1], "r2");
    ASSERT_EQ(c[0].nTypes, 1);
    EXPECT_STREQ(c[0].hostTypes[0], "SOL");
    ASSERT_EQ(c[0].nModels, 1);
    EXPECT_STREQ(c[0].hostModels[0], "M1");
    // The list is null with the count 0, so the result comes from the label, the third string of
    // the record.
    EXPECT_STREQ(dok::getQALAdminFrom(c[0].admins, c[0].nAdmins, c[0].clusterLabel), "root");
    ASSERT_EQ(getQALAdmins_(), 0);
    EXPECT_EQ(isQALAdmin_("root"), 0);
    // The administrators loaded above are kept outside the fixture and would otherwise carry over
    // into a later test.
    dok::clusterAdminResetState();
}

TEST_F(QueryApi, ClusterDescriptions) {
    char name[] = "clusterX";
    char* list[] = {name};
    int n = 0;
    clusterInfo* c = kx_clusterinfo(nullptr, &n, list, 1, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(c[0].clusterName, "clusterX");
    EXPECT_STREQ(c[0].masterName, "hosta");
    EXPECT_EQ(c[0].numServers, 4);
    ASSERT_EQ(c[0].nAdmins, 2);
    EXPECT_STREQ(c[0].admins[1], "adm");
    EXPECT_EQ(c[0].adminIds[1], 500);
    ASSERT_EQ(c[0].nRes, 2);
    EXPECT_STREQ(c[0].resources[0], "r1");
    EXPECT_STREQ(c[0].resources[1], "r2");
    // The record has no type map, so the names come from the class word 0x3, whose bits 0 and 1
    // choose both types.
    ASSERT_EQ(c[0].nTypes, 2);
    EXPECT_STREQ(c[0].hostTypes[1], "SOL");
    ASSERT_EQ(c[0].nModels, 1);
    EXPECT_STREQ(c[0].hostModels[0], "M2");
    EXPECT_STREQ(c[0].clusterText, "text");

    char bad[] = "elsewhere";
    char* badList[] = {bad};
    EXPECT_EQ(kx_clusterinfo(nullptr, &n, badList, 1, 0), nullptr);
    EXPECT_EQ(kxerrno, KXE_BAD_CLUSTER);
    EXPECT_EQ(kx_clusterinfo(nullptr, &n, nullptr, 1, 0), nullptr);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    // The unknown cluster and the missing list were both refused before a description was
    // requested, so the good call remains the only one.
    EXPECT_EQ(local_->count(DOK_GET_CLUSINFO), 1);
}

TEST_F(QueryApi, SharedResources) {
    int n = 0;
    // The count works both ways: 0 with no names asks for all resources, and on return it holds
    // the number of entries found.
    resInfoEntry* r = kx_sharedresourceinfo(nullptr, &n, nullptr, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(r[0].resourceName, "lic");
    ASSERT_EQ(r[0].numInstances, 1);
    EXPECT_STREQ(r[0].instances[0].hostNames[0], "hosta");
    resourceInfoReq req;
    memset(&req, 0, sizeof req);
    ASSERT_TRUE(dok::test::decodeBody((xdrproc_t)xdr_resourceInfoReq, &req, local_->requests().back()));
    // Asking for all resources still sends one name entry, not a count of 0.
    ASSERT_EQ(req.numResources, 1);
    EXPECT_STREQ(req.resourceNames[0], "");
    EXPECT_STREQ(req.hostName, " ");
    xdr_qalfree((xdrproc_t)xdr_resourceInfoReq, &req, nullptr);

    // These lengths lie on either side of the limit: 38 characters are accepted and 39 are
    // refused.
    std::string ok38(38, 'a'), long39(39, 'b');
    char* names[] = {ok38.data(), long39.data()};
    n = 2;
    EXPECT_EQ(kx_sharedresourceinfo(names, &n, nullptr, 0), nullptr);
    EXPECT_EQ(kxerrno, KXE_BAD_RESOURCE_NAME);
    // On a bad name the count comes back as that name's position, here 1 for long39, so the caller
    // can tell which one was wrong.
    EXPECT_EQ(n, 1);

    // The same array now passes, because a count of 1 keeps the call from looking at the long
    // name.
    n = 1;
    ASSERT_NE(kx_sharedresourceinfo(names, &n, "hostb", 0), nullptr);
    memset(&req, 0, sizeof req);
    ASSERT_TRUE(dok::test::decodeBody((xdrproc_t)xdr_resourceInfoReq, &req, local_->requests().back()));
    EXPECT_STREQ(req.hostName, "hostb");
    xdr_qalfree((xdrproc_t)xdr_resourceInfoReq, &req, nullptr);

    n = 0;
    EXPECT_EQ(kx_sharedresourceinfo(nullptr, &n, "unknown-host", 0), nullptr);
    EXPECT_EQ(kxerrno, KXE_BAD_HOST);
    n = -1;
    EXPECT_EQ(kx_sharedresourceinfo(nullptr, &n, nullptr, 0), nullptr);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    // The count is needed even when all resources are wanted, so a null pointer for it is refused.
    EXPECT_EQ(kx_sharedresourceinfo(nullptr, nullptr, nullptr, 0), nullptr);
}

TEST(ExpandList, BitsChooseNames) {
    char a[] = "a", b[] = "b", c[] = "c";
    char* names[] = {a, b, c};
    // A marker value, not a usable pointer. It shows that a call with no names to choose from
    // leaves the output untouched.
    char** out = reinterpret_cast<char**>(0x1);
    EXPECT_EQ(expandList1_(&out, 0, nullptr, names), 0);
    EXPECT_EQ(out, reinterpret_cast<char**>(0x1));
    // Bit 2 is the only one set, so the result is the third name, "c".
    int words[1] = {0x4};
    ASSERT_EQ(expandList1_(&out, 3, words, names), 1);
    EXPECT_STREQ(out[0], "c");
    // Only the array belongs to the caller. Its entries point at the strings of names and must not
    // be freed.
    free(out);
    words[0] = 0x8;  // beyond the names counted
    EXPECT_EQ(expandList1_(&out, 3, words, names), 0);
    // Nothing chosen sets the output to null, so it no longer holds the array freed above.
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(expandList_(&out, 0x5, names), 2);
    EXPECT_STREQ(out[0], "a");
    EXPECT_STREQ(out[1], "c");
    free(out);
    // An empty word clears the output here, whereas expandList1_ with a count of 0 left it alone.
    EXPECT_EQ(expandList_(&out, 0, names), 0);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
