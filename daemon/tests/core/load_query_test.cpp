// The load query through the dispatcher on a real socket and on a TCP
// channel: the reply's bytes, what each host reports by its state and the
// client's version, which hosts a request keeps and in what order, the
// refusals, and a reply too large for a datagram.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <unistd.h>

#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "comm/wire/codec.h"
#include "daemon/model/load_index.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/tests/rvmod_fixture.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/core/udp_dispatch.h"
#include "daemon/master/host_data.h"
#include "daemon/master/load_query.h"
#include "daemon/tests/decision_fixture.h"
#include "daemon/tests/dispatch_fixture.h"
#include "daemon/tests/handler_call.h"
#include "daemon/tests/load_reply.h"
#include "daemon/master/decision.h"
#include "tests/support/fresh_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;

const float kMissing = 2147483648.0f;

class LoadQuery : public DecisionDaemon {
protected:

    // A request from hostb for every host, however many.
    static Request all(const std::string& resReq = " ", int options = 0) {
        Request r;
        r.names = {"hostb"};
        r.numHosts = 99999;
        r.resReq = resReq;
        r.options = options;
        return r;
    }

    // The reply to the request, decoded; none when it was not DOKE_OK.
    std::optional<Load> load(Request& r, int version = NUV_XDR_VERSION, int ref = 90) {
        auto reply = ask(*peer_, RawHeader{DOK_LOAD_REQ, ref, version}, r.encode());
        if (!reply.has_value())
            return std::nullopt;
        EXPECT_EQ(reply->hdr.refCode, ref);
        if (reply->hdr.opCode != DOKE_OK) {
            ADD_FAILURE() << "reply code " << reply->hdr.opCode;
            return std::nullopt;
        }
        return decodeLoad(reply->body, reply->hdr);
    }
    // The code of a header-only reply, 0 when none or another.
    int refusal(Request& r, int ref) {
        auto reply = ask(*peer_, RawHeader{DOK_LOAD_REQ, ref}, r.encode());
        if (!reply.has_value())
            return 0;
        EXPECT_EQ(reply->size, 16u) << "a header alone";
        return reply->hdr.opCode;
    }

    // Serves the request on a TCP channel as the forked child of a client
    // does: the reply's header and body as the client reads them.
    static std::optional<RawReply> overChannel(Request& r, int ref) {
        return callOnChannel(loadReq, requestHeader(DOK_LOAD_REQ, ref), r.encode(), ipv4Address(kPeerAddr, 4000));
    }
};

// ---- The reply ------------------------------------------------------------------------

TEST_F(LoadQuery, TheReplyBytesAreNamesEntriesFlagsAndTheCountAtArrival) {
    hosta_->rawLoad[dok::R1M] = 1.5f;
    hosta_->load[dok::UT] = 0.25f;
    hosta_->status[1] = (1 << dok::UT) | (1 << dok::PG);  // busy on ut (reported) and pg (not)
    updHostInfoCnt = 7;
    Request r;
    r.kind = 1;
    r.names = {"hostb", "hosta"};
    r.resReq = "filter[r1m:ut]";
    auto reply = ask(*peer_, RawHeader{DOK_LOAD_REQ, 31}, r.encode());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->hdr.opCode, DOKE_OK);
    const std::string golden = std::string(
        "\0\0\0\1"                          // one host
        "\0\0\0\2"                          // two indices
        "\0\0\0\3r1m\0"                     // their names
        "\0\0\0\2ut\0\0"
        "\0\0\0\x20"                        // the entry's length, its own word included
        "\0\0\0\5hosta\0\0\0"
        "\0\0\0\0"                          // status word 0
        "\0\0\0\2"                          // busy on the second reported index
        "\x3f\xc0\0\0"                      // r1m 1.5 (raw)
        "\x3e\x80\0\0"                      // ut 0.25
        "\0\0\0\0"                          // flags
        "\0\0\0\7",                         // updHostInfoCnt
        64);
    EXPECT_EQ(reply->body, golden);
    EXPECT_EQ(reply->hdr.length, golden.size());
}

TEST_F(LoadQuery, EachHostReportsByItsStateAndTheClientsVersion) {
    hosta_->status[0] = HOST_STAT_NO_KIV;
    hosta_->rawLoad[dok::R15S] = 0.5f;
    hosta_->status[1] = 1 << dok::MEM;
    hostb_->status[0] = HOST_STAT_UNAVAIL | HOST_STAT_VY_USABLE;
    hostc_->status[0] = HOST_STAT_UNAVAIL;
    hostc_->status[1] = (1 << dok::R15S) | (1 << dok::MEM);
    struct Case {
        int version;
        int kivBit;
    } cases[] = {{15, 0}, {16, HOST_STAT_NO_KIV}, {NUV_XDR_VERSION, HOST_STAT_NO_KIV}};
    int ref = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Request r = all("filter[r15s:mem]", DEC_NO_ORDER);
        auto got = load(r, c.version, ++ref);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->indices, (std::vector<std::string>{"r15s", "mem"}));
        EXPECT_EQ(got->names(), (std::vector<std::string>{"hostd", "hosta", "hostb", "hostc"}));
        const LoadHost* a = got->host("hosta");
        const LoadHost* b = got->host("hostb");
        const LoadHost* cc = got->host("hostc");
        ASSERT_TRUE(a != nullptr && b != nullptr && cc != nullptr);
        EXPECT_EQ(a->status, (std::vector<int>{c.kivBit, 0x2}));
        EXPECT_EQ(a->values, (std::vector<float>{0.5f, 500.0f}));
        EXPECT_EQ(b->status, (std::vector<int>{HOST_STAT_UNAVAIL | HOST_STAT_VY_USABLE, 0}));
        EXPECT_EQ(b->values, (std::vector<float>{0.0f, 0.0f})) << "an unavailable provisioning host that is usable";
        EXPECT_EQ(cc->status, (std::vector<int>{HOST_STAT_UNAVAIL, 0})) << "no busy bits";
        EXPECT_EQ(cc->values, (std::vector<float>{kMissing, kMissing}));
    }
}

TEST_F(LoadQuery, TheDefaultFilterReportsEveryIndexWithItsBusyWords) {
    hostc_->status[1] = 1 << dok::IT;
    Request r = all(" ", DEC_NO_ORDER);
    auto got = load(r);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ((int)got->indices.size(), allInfo.numIndx);
    EXPECT_EQ(got->indices[0], "r15s");
    EXPECT_EQ(got->indices[(size_t)dok::MEM], "mem");
    const LoadHost* c = got->host("hostc");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ((int)c->status.size(), allInfo.numIndx / 32 + 2);
    EXPECT_EQ(c->status[1], 1 << dok::IT);
    EXPECT_EQ(c->values[(size_t)dok::MEM], 500.0f);
}

TEST_F(LoadQuery, FlagsSaySharedResourcesAndProvisioningThatCannotReprovision) {
    // Not started; started with an inventory retrieved; started with a
    // library that fails every query.
    struct Case {
        bool start;
        const char* fail;
        int flags;
    } cases[] = {{false, nullptr, 0}, {true, nullptr, 0}, {true, "zur_GetHypervisors", 0x2}};
    int ref = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(ref);
        dok::test::RvmodWorld world("hypervisor hosta name=hosta host=hosta state=on maxmem=4096 mem=1024 ncpus=4\n");
        if (c.fail != nullptr)
            world.env().set("ZUR_FAIL", c.fail);
        if (c.start) {
            ASSERT_EQ(world.start(), 0);
            rvmod_update_inventory(0);
        }
        Request r = all();
        auto got = load(r, NUV_XDR_VERSION, ++ref);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->flags, c.flags);
    }
}

// The shared-resource flag: set when a reported host defines a resource the
// table marks shared, whichever host it is; not for a resource the table
// does not mark, nor for a shared one no host defines.
TEST_F(LoadQuery, TheSharedResourceFlagFollowsTheHostsAndTheTable) {
    int bigmem = 0;
    while (bigmem < allInfo.nRes && strcmp(allInfo.resItems[bigmem].name, "bigmem") != 0)
        bigmem++;
    ASSERT_LT(bigmem, allInfo.nRes);
    const int vnode = validResource("vnode");
    ASSERT_GE(vnode, 0);
    ASSERT_NE(addResource("bigmem", 1, &hostc_, "", -1, nullptr, 0), nullptr);
    const struct {
        const char* what;
        int sharedRow;  // -1: none marked
        int flags;
    } cases[] = {
        {"nothing shared", -1, 0},
        {"the resource of hostc shared", bigmem, 0x1},
        {"a resource no host defines shared", vnode, 0},
    };
    int ref = 65;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int row = c.sharedRow >= 0 ? c.sharedRow : bigmem;
        dok::test::ScopedHook<int> flag{allInfo.resItems[row].flags,
                                        c.sharedRow >= 0 ? allInfo.resItems[row].flags | RSRC_SHARED
                                                         : allInfo.resItems[row].flags & ~RSRC_SHARED};
        Request r = all();
        auto got = load(r, NUV_XDR_VERSION, ++ref);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->flags, c.flags);
    }
}

TEST_F(LoadQuery, RunQueuesAsAskedNormalisedOrEffective) {
    hosta_->rawLoad[dok::R1M] = 3.0f;
    hosta_->load[dok::R1M] = 0.3f;
    const struct {
        int options;
        float r1m;
    } cases[] = {{0, 3.0f}, {DEC_NORMALISED_RQ, 0.3f}, {DEC_EFFECTIVE_RQ, 0.0f}};
    int ref = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        Request r;
        r.kind = 1;
        r.names = {"hostb", "hosta"};
        r.resReq = "filter[r1m]";
        r.options = c.options;
        auto got = load(r, NUV_XDR_VERSION, ++ref);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->hosts.size(), 1u);
        EXPECT_EQ(got->hosts[0].values, std::vector<float>{c.r1m});
    }
}

// ---- Which hosts, in what order -------------------------------------------------------

TEST_F(LoadQuery, BadHostsAreDroppedOrKeptByTheOptionsAndTheGoodComeFirst) {
    hostNode* hostf = ensureServer("hostf", "198.18.0.6");
    ASSERT_NE(hostf, nullptr);
    available(hostf);
    struct Case {
        const char* what;
        std::vector<hostNode*> busy;
        int numHosts;
        int options;
        int code;
        std::vector<std::string> hosts;
    } cases[] = {
        {"numHosts 3, two busy: both dropped", {hosta_, hostc_}, 3, 0, DOKE_OK, {"hostd", "hostb", "hostf"}},
        {"the first four busy: two stay, the good host first",
         {hostd_, hosta_, hostb_, hostc_}, 3, 0, DOKE_OK, {"hostf", "hostb", "hostc"}},
        {"good only, all busy", {hostd_, hosta_, hostb_, hostc_, hostf}, 3, DEC_GOOD_ONLY, DOKE_NOT_ENOUGH_HOSTS, {}},
        {"good only drops every busy host", {hosta_}, 99, DEC_GOOD_ONLY, DOKE_OK, {"hostd", "hostb", "hostc", "hostf"}},
        {"good only and exact: too few", {hosta_}, 5, DEC_GOOD_ONLY | DEC_EXACT_COUNT, DOKE_NOT_ENOUGH_HOSTS, {}},
        {"fewer wanted than good", {}, 2, 0, DOKE_OK, {"hostd", "hosta"}},
        {"no host wanted", {hosta_}, 0, 0, DOKE_OK, {}},
        {"a count below 0", {}, INT_MIN, 0, DOKE_OK, {}},
    };
    int ref = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (hostNode* h : allHosts())
            h->status[0] = 0;
        hostf->status[0] = 0;
        for (hostNode* h : c.busy)
            h->status[0] = HOST_STAT_BUSY;
        Request r = all(" ", c.options);
        r.numHosts = c.numHosts;
        ++ref;
        if (c.code != DOKE_OK) {
            EXPECT_EQ(refusal(r, ref), c.code);
            continue;
        }
        auto got = load(r, NUV_XDR_VERSION, ref);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->names(), c.hosts);
    }
}

TEST_F(LoadQuery, WithoutOrderTheHostsComeInCollectionOrder) {
    hostd_->rawLoad[dok::R15S] = hostd_->load[dok::R15S] = 5.0f;
    hosta_->rawLoad[dok::R15S] = hosta_->load[dok::R15S] = 2.0f;
    Request ordered = all();
    auto got = load(ordered, NUV_XDR_VERSION, 1);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->names(), (std::vector<std::string>{"hostb", "hostc", "hosta", "hostd"}));
    Request unordered = all(" ", DEC_NO_ORDER);
    got = load(unordered, NUV_XDR_VERSION, 2);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->names(), (std::vector<std::string>{"hostd", "hosta", "hostb", "hostc"}));
    // An order section of its own.
    Request byMem = all("order[-r15s]");
    got = load(byMem, NUV_XDR_VERSION, 3);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->names(), (std::vector<std::string>{"hostd", "hosta", "hostb", "hostc"}));
}

// The default selection is judged without the interpreter: it keeps the hosts,
// in the order, that the same selection spelt so that the interpreter judges
// it keeps, with and without the requester's type as the restriction.
TEST_F(LoadQuery, TheDefaultSelectionKeepsWhatTheInterpreterKeeps) {
    nstest::dns().add("hostm", {"198.18.0.20"});
    Entry e;
    e.name = "hostm";
    e.type = "LINUX64";
    e.model = "m1";
    hostNode* m = add(e);
    ASSERT_NE(m, nullptr);
    available(m);
    ASSERT_STRNE(dok::hostTypeName(m), dok::hostTypeName(hostb_)) << "another type than the requester's";
    m->rawLoad[dok::R15S] = m->load[dok::R15S] = 0.5f;
    hostd_->rawLoad[dok::R15S] = hostd_->load[dok::R15S] = 5.0f;
    hosta_->status[0] = HOST_STAT_BUSY;
    struct Case {
        int options;
        const char* spelt;
        bool withM;
    } cases[] = {
        {0, "select[type==any && type==any]", true},
        {DEC_REQUESTER_TYPE, "select[type==local && type==local]", false},
    };
    int ref = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spelt);
        Request byDefault = all(" ", c.options);
        auto fast = load(byDefault, NUV_XDR_VERSION, ++ref);
        Request spelt = all(c.spelt, c.options);
        auto slow = load(spelt, NUV_XDR_VERSION, ++ref);
        ASSERT_TRUE(fast.has_value());
        ASSERT_TRUE(slow.has_value());
        EXPECT_EQ(fast->names(), slow->names());
        EXPECT_EQ(fast->host("hostm") != nullptr, c.withM);
        EXPECT_EQ(fast->names().size(), c.withM ? 5u : 4u);
    }
}

// ---- Refusals -------------------------------------------------------------------------

TEST_F(LoadQuery, RefusalsAreHeadersAlone) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        const char* resReq;
        int code;
    } cases[] = {
        {"an unknown name", {"hostb", "nosuch"}, " ", DOKE_UNKNOWN_HOST},
        {"a syntax error", {"hostb"}, "select[mem>", DOKE_BAD_RESREQ},
        {"an unknown resource", {"hostb"}, "select[nosuch>0]", DOKE_UNKNOWN_RESNAME},
        {"an unknown value", {"hostb"}, "select[type==nosuch]", DOKE_UNKNOWN_RESVALUE},
        {"a filter of no load index", {"hostb"}, "filter[bigmem]", DOKE_BAD_INDEX_NAMES},
        {"no host qualifies", {"hostb"}, "select[r1m>100]", DOKE_NOT_ENOUGH_HOSTS},
    };
    int ref = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request r = all(c.resReq);
        r.names = c.names;
        EXPECT_EQ(refusal(r, ++ref), c.code);
    }
    auto bad = ask(*peer_, RawHeader{DOK_LOAD_REQ, ++ref}, "abc");
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->hdr.opCode, DOKE_BAD_DATA);
    EXPECT_EQ(bad->size, 16u);
}

// Selections built to hold the master in one big-number operation are
// refused at once, by both syntaxes. Asked in a forked copy under an alarm
// that only a hang runs into.
TEST_F(LoadQuery, SelectionsThatWouldHoldTheMasterAreRefusedAtOnce) {
    const char* const selects[] = {
        "select[(1<<(30000000+ncpus*0))/3>1]", "select[mem < < 30000000 > 1]", "select[mem>>1<1]",
        "select[3**30000000>1]", "select[mem>999999999999999999999999]",
    };
    for (bool strict : {false, true}) {
        if (strict)
            useStrictParser();
        dok::test::inForkedChild([&] {
            signal(SIGALRM, SIG_DFL);
            int ref = 300;
            for (const char* select : selects) {
                SCOPED_TRACE(std::string(select) + (strict ? " strict" : " classic"));
                fprintf(stderr, "asking %s\n", select);
                alarm((unsigned)dok::test::kEventDeadline.count());
                Request r = all(select);
                EXPECT_EQ(refusal(r, ++ref), DOKE_BAD_RESREQ);
                alarm(0);
            }
        });
    }
}

// ---- The reply's bytes, host by host --------------------------------------------------

// With 30 load indices more, 43 in all: the busy bits of a host take two words.
class LoadQueryManyIndices : public LoadQuery {
protected:
    std::string moreSections() const override {
        std::string rows;
        for (int i = 0; i < 30; i++)
            rows += "x" + std::to_string(i) + " 30 y (filler)\n";
        return section("NewIndex", "NAME INTERVAL INCREASING DESCRIPTION\n" + rows);
    }

    // The bytes buildLoadAnswer gives for the request from the peer speaking
    // version, into answer, after adjust changed what the query collected;
    // none when it gave none.
    static std::optional<std::string> built(Request& r, int version, dok::LoadAnswer& answer,
                                            const std::function<void(dok::DecisionQuery&)>& adjust) {
        std::string body = r.encode();
        XDR xdrs;
        xdrmem_create(&xdrs, body.data(), (u_int)body.size(), XDR_DECODE);
        NUVHeader hdr = requestHeader(DOK_LOAD_REQ, 80, version);
        struct sockaddr_storage from = ipv4Address(kPeerAddr, 4000);
        std::optional<std::string> out;
        {
            dok::DecisionQuery query(dok::DecisionKind::LoadQuery, "loadReq", &xdrs, &from, &hdr, -1);
            const int n = query.collect();
            if (adjust)
                adjust(query);
            if (n > 0 && dok::buildLoadAnswer(query, n, answer))
                out = std::string(answer.buf.data(), (size_t)answer.len);
        }
        xdr_destroy(&xdrs);
        return out;
    }

    // What xdr_loadReply encodes from the records of the reply these bytes
    // carry, with the same header; empty when they do not decode.
    static std::string recordEncoded(const std::string& bytes) {
        auto raw = decodeReply(bytes);
        if (!raw.has_value())
            return "";
        std::string copy = raw->body;
        XDR xdrs;
        xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
        loadReply reply = {};
        const bool ok = xdr_loadReply(&xdrs, &reply, &raw->hdr) && xdr_getpos(&xdrs) == copy.size();
        xdr_destroy(&xdrs);
        std::string out;
        if (ok) {
            std::vector<char> buf(bytes.size() + 64);
            const int len = dok::encodeReply(buf.data(), (int)buf.size(), &raw->hdr, raw->hdr.opCode, &reply,
                                             (xdrproc_t)xdr_loadReply);
            if (len > 0)
                out.assign(buf.data(), (size_t)len);
        }
        xdr_qalfree((xdrproc_t)xdr_loadReply, &reply, &raw->hdr);
        return out;
    }
};

// Every reply, whatever its indices, names, states, flags and size, is byte
// for byte what xdr_loadReply gives for the records it carries, and carries
// what the hosts report (the shared-resource flag only when a reported host
// defines the resource). One answer buffer serves every case, a small reply
// after a large one.
TEST_F(LoadQueryManyIndices, TheReplyIsWhatTheRecordEncoderGivesForItsHosts) {
    ASSERT_EQ(allInfo.numIndx, 43);
    // The row of a resource by its name.
    const auto row = [](const char* name) {
        int r = 0;
        while (r < allInfo.nRes && strcmp(allInfo.resItems[r].name, name) != 0)
            r++;
        return r;
    };
    const int x27 = row("x27");
    ASSERT_EQ(x27, 40);
    // hosta: no process-execution manager, busy on r1m and x27; hostb
    // unavailable but usable; hostc unavailable; hostd of the equivalent
    // cluster c2.
    hosta_->status[0] = HOST_STAT_NO_KIV;
    hosta_->status[1] = 1 << dok::R1M;
    hosta_->status[1 + x27 / 32] = 1 << (x27 % 32);
    hostb_->status[0] = HOST_STAT_UNAVAIL | HOST_STAT_VY_USABLE;
    hostc_->status[0] = HOST_STAT_UNAVAIL;
    hostd_->cluster = c2_;
    // Enough servers more for a reply larger than a datagram.
    for (int i = 0; i < 300; i++) {
        hostNode* h = ensureServer("filler" + std::to_string(i),
                                   "198.18." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
        ASSERT_NE(h, nullptr);
        available(h);
    }
    // The grid broker, so that names may be qualified.
    dok::test::ScopedHook<char*> broker{dokParams[DP_QAL_TELQ].value, const_cast<char*>("local")};
    // Both flags: hostc defines a resource the table marks shared, and the
    // provisioning library fails every query.
    const int bigmem = row("bigmem");
    ASSERT_LT(bigmem, allInfo.nRes);
    ASSERT_NE(addResource("bigmem", 1, &hostc_, "", -1, nullptr, 0), nullptr);
    dok::test::ScopedHook<int> shared{allInfo.resItems[bigmem].flags, allInfo.resItems[bigmem].flags | RSRC_SHARED};
    dok::test::RvmodWorld world("hypervisor hosta name=hosta host=hosta state=on maxmem=4096 mem=1024 ncpus=4\n");
    world.env().set("ZUR_FAIL", "zur_GetHypervisors");
    ASSERT_EQ(world.start(), 0);
    rvmod_update_inventory(0);

    const auto noIndex = [](dok::DecisionQuery& q) { q.val.numIndices = 0; };
    struct Case {
        const char* what;
        std::string resReq;
        int options;
        int numHosts;
        int version;
        std::function<void(dok::DecisionQuery&)> adjust;
        size_t indices;
        size_t hosts;
        std::string qualified;  // a name the reply carries
        std::vector<int> hostaStatus;
        int flags = 0x3;
    } cases[] = {
        {"every index, ordered", " ", 0, 99999, NUV_XDR_VERSION, nullptr, 43, 304, "hostd",
         {HOST_STAT_NO_KIV, 1 << dok::R1M, 1 << (x27 % 32)}},
        {"every index, qualified names", " ", DEC_QUALIFIED_NAMES | DEC_NO_ORDER, 99999, NUV_XDR_VERSION, nullptr, 43,
         304, "hostd@c2", {HOST_STAT_NO_KIV, 1 << dok::R1M, 1 << (x27 % 32)}},
        {"two hosts after many, none of them hostc", " ", DEC_NO_ORDER, 2, NUV_XDR_VERSION, nullptr, 43, 2, "hostd",
         {HOST_STAT_NO_KIV, 1 << dok::R1M, 1 << (x27 % 32)}, 0x2},
        {"a client without the bit", " ", DEC_NO_ORDER, 99999, 15, nullptr, 43, 304, "hostd", {0, 1 << dok::R1M, 1 << (x27 % 32)}},
        {"one index past the 32nd", "filter[x27]", DEC_NO_ORDER, 99999, NUV_XDR_VERSION, nullptr, 1, 304, "hostd",
         {HOST_STAT_NO_KIV, 1}},
        {"the index twice and r1m", "filter[x27:r1m:x27]", DEC_NO_ORDER, 99999, NUV_XDR_VERSION, nullptr, 3, 304,
         "hostd", {HOST_STAT_NO_KIV, 0x7}},
        {"no index", " ", DEC_NO_ORDER, 99999, NUV_XDR_VERSION, noIndex, 0, 304, "hostd", {HOST_STAT_NO_KIV, 0}},
    };
    dok::LoadAnswer answer;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request r = all(c.resReq, c.options);
        r.numHosts = c.numHosts;
        auto bytes = built(r, c.version, answer, c.adjust);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes, recordEncoded(*bytes));
        auto raw = decodeReply(*bytes);
        ASSERT_TRUE(raw.has_value());
        EXPECT_EQ(raw->hdr.length, raw->body.size());
        auto got = decodeLoad(raw->body, raw->hdr);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->indices.size(), c.indices);
        EXPECT_EQ(got->hosts.size(), c.hosts);
        EXPECT_EQ(got->flags, c.flags);
        if (c.hosts > 2) {
            EXPECT_NE(got->host(c.qualified), nullptr);
        }
        const LoadHost* a = got->host("hosta");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->status, c.hostaStatus);
        const LoadHost* unavailable = got->host("hostc");
        if (unavailable != nullptr) {
            EXPECT_EQ(unavailable->values, std::vector<float>(c.indices, kMissing));
        }
    }
    EXPECT_GT(answer.buf.size(), (size_t)maxBufferSize) << "a reply larger than a datagram was built";
}

// ---- Datagram and channel -------------------------------------------------------------

TEST_F(LoadQuery, AReplyTooLargeForADatagramSaysAskOverTcpAndTheChannelGetsItWhole) {
    // hosta, hostb, hostc and hostd beside them.
    const size_t hosts = 4 + manyServersOfC2(200).size();
    Request r = all(" ", DEC_NO_ORDER);
    const int before = oUdpCnt[DOK_LOAD_REQ];
    LogCapture log(LC_COMM);
    auto told = ask(*peer_, RawHeader{DOK_LOAD_REQ, 7}, r.encode());
    ASSERT_TRUE(told.has_value()) << "a datagram query is always answered";
    EXPECT_EQ(told->hdr.opCode, DOKE_REPLY_TOO_LARGE);
    EXPECT_EQ(told->hdr.refCode, 7);
    EXPECT_EQ(told->size, 16u) << "a header alone";
    EXPECT_EQ(oUdpCnt[DOK_LOAD_REQ], before + 1);
    EXPECT_TRUE(log.contains("more than a datagram of 8192 bytes; told to ask over TCP")) << log.text();
    EXPECT_FALSE(log.contains("not sent") || log.contains("Failed in sending")) << log.text();

    auto whole = overChannel(r, 55);
    ASSERT_TRUE(whole.has_value());
    ASSERT_GT(whole->size, (size_t)DOK_REPLY_DATAGRAM_MAX);
    EXPECT_EQ(whole->hdr.opCode, DOKE_OK);
    EXPECT_EQ(whole->hdr.refCode, 55);
    EXPECT_EQ(whole->hdr.length, whole->body.size());
    auto got = decodeLoad(whole->body, whole->hdr);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->hosts.size(), hosts);
    EXPECT_NE(got->host("c2-server-with-a-forty-character-nam0199"), nullptr);
    EXPECT_EQ(oUdpCnt[DOK_LOAD_REQ], before + 1) << "nothing more went by datagram";
}

TEST_F(LoadQuery, ARefusalOnAChannelGoesToTheChannel) {
    Request r = all("select[r1m>100]");
    auto reply = overChannel(r, 56);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->size, 16u);
    EXPECT_EQ(reply->hdr.opCode, DOKE_NOT_ENOUGH_HOSTS);
    EXPECT_EQ(reply->hdr.refCode, 56);
    EXPECT_EQ(oUdpCnt[DOK_LOAD_REQ], 0) << "nothing went by datagram";
}

}  // namespace
}  // namespace daemontest
