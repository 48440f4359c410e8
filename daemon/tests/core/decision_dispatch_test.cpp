// The requirement check and the fronts of the placement, load and
// host-information queries through the dispatcher on a real socket: the
// serve-locally rule and the redirection, the refusals and their codes, what
// the answers are handed, the dedicated-resource switch, the TCP channel, and
// the client library's requirement check against the master and a candidate.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/socket.h>

#include "base/errors.h"
#include "base/params.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "comm/client/call_dok.h"
#include "comm/client/comm_init.h"
#include "comm/wire/codec.h"
#include "conf/env_file.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/tests/decision_fixture.h"
#include "daemon/tests/dispatch_fixture.h"
#include "daemon/tests/handler_call.h"
#include "daemon/tests/host_info_reply.h"
#include "daemon/tests/load_reply.h"
#include "daemon/tests/place_reply.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;

// A requirement-check body: the text as an XDR string.
std::string checkBody(const std::string& text) {
    std::vector<char> buf(2048);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    std::string copy = text;
    stringLen s = {copy.data(), (int)copy.size()};
    EXPECT_TRUE(xdr_stringLen(&xdrs, &s));
    size_t len = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    return std::string(buf.data(), len);
}

RawHeader header(int code, int ref) {
    RawHeader h;
    h.opCode = code;
    h.refCode = ref;
    return h;
}

std::string addrOf(const std::string& address, int port) {
    return address + ":" + std::to_string(port);
}

class DecisionDispatch : public DecisionDaemon {
protected:
    // The reply to a request from hostb.
    std::optional<RawReply> query(int code, Request& r, int ref = 90) {
        return ask(*peer_, header(code, ref), r.encode());
    }
    std::optional<RawReply> check(const std::string& text, int ref = 91) {
        return ask(*peer_, header(DOK_CHK_RESREQ, ref), checkBody(text));
    }
    // The code of a header-only reply to a request, 0 when none or another.
    int headerOnly(const std::optional<RawReply>& r, int ref) {
        if (!r.has_value())
            return 0;
        EXPECT_EQ(r->hdr.refCode, ref);
        EXPECT_EQ(r->size, 16u) << "a header alone";
        EXPECT_EQ(r->hdr.length, 0u);
        return r->hdr.opCode;
    }

    // The hosts of a load reply in reply order; "refused <code>" when it was
    // refused, nothing when none came.
    std::vector<std::string> loadHosts(const std::optional<RawReply>& r, int ref) {
        if (!r.has_value())
            return {};
        EXPECT_EQ(r->hdr.refCode, ref);
        if (r->hdr.opCode != DOKE_OK)
            return {"refused " + std::to_string(r->hdr.opCode)};
        auto load = decodeLoad(r->body, r->hdr);
        return load.has_value() ? load->names() : std::vector<std::string>{"undecodable"};
    }

    // The hosts of a placement reply, sorted by name; "refused <code>" when
    // it was refused, nothing when none came.
    std::vector<std::string> placed(const std::optional<RawReply>& r, int ref) {
        if (!r.has_value())
            return {};
        EXPECT_EQ(r->hdr.refCode, ref);
        if (r->hdr.opCode != DOKE_OK)
            return {"refused " + std::to_string(r->hdr.opCode)};
        auto place = decodePlace(r->body, r->hdr);
        if (!place.has_value())
            return {"undecodable"};
        std::vector<std::string> names;
        for (const auto& [name, tasks] : *place)
            names.push_back(name);
        std::sort(names.begin(), names.end());
        return names;
    }
};

// ---- The requirement check ----------------------------------------------------------

TEST_F(DecisionDispatch, TheRequirementCheckAnswersWithAHeaderAlone) {
    dok::test::ScopedHook<char*> strict{genParams_[GP_QAL_STRICT_RESREQ].value, const_cast<char*>("y")};
    hosta_->load[kR1m] = 5.0f;
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"select[mem>0]", DOKE_OK},
        {"select[r1m<1] order[r1m] rusage[mem=10] span[hosts=1]", DOKE_OK},  // false here: no failure
        {"select[mem>", DOKE_BAD_RESREQ},
        {"select[nosuch>0]", DOKE_UNKNOWN_RESNAME},
        {"select[type==nosuch]", DOKE_UNKNOWN_RESVALUE},
        {"rusage[maxmem=1]", DOKE_UNRESOLVABLE_HOST},
        {"filter[bigmem]", DOKE_OK},  // no filter section in a check
    };
    int ref = 100;
    for (int master : {1, 0}) {
        // A master candidate answers, the master or not.
        masterMe = master;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.text) + (master ? " (master)" : " (candidate)"));
            const int before = oUdpCnt[DOK_CHK_RESREQ];
            ++ref;
            EXPECT_EQ(headerOnly(check(c.text, ref), ref), c.code);
            EXPECT_EQ(oUdpCnt[DOK_CHK_RESREQ], before + 1);
            EXPECT_EQ(ignDedicatedResource, 1);
        }
    }
    masterMe = 1;
    useStrictParser();
    EXPECT_EQ(headerOnly(check("select[mem>0 && r1m<1]", 200), 200), DOKE_OK);
    EXPECT_EQ(headerOnly(check("select[nosuch>0]", 201), 201), DOKE_UNKNOWN_RESNAME);
}

TEST_F(DecisionDispatch, AnUndecodableCheckIsBadDataAndAHostOutsideTheMasterListRedirects) {
    LogCapture log;
    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"no body", ""},
        {"a length past the end", std::string("\0\0\x03\xe8", 4) + "abc"},
        {"513 characters", checkBody(std::string(513, 'x'))},
    };
    int ref = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++ref;
        EXPECT_EQ(headerOnly(ask(*peer_, header(DOK_CHK_RESREQ, ref), c.body), ref), DOKE_BAD_DATA);
    }
    EXPECT_EQ(log.levelOf("chkResReq: xdr_string() failed."), LOG_ERR) << log.text();
    EXPECT_EQ(headerOnly(check(std::string(512, ' '), 20), 20), DOKE_OK) << "512 characters fit";

    isMasterCandidate = 0;
    masterMe = 0;
    EXPECT_EQ(headerOnly(check("select[mem>0]", 21), 21), DOKE_MASTER_UNKNOWN);
    EXPECT_EQ(oUdpCnt[DOK_CHK_RESREQ], 5);
}

// ---- The serve-locally rule ---------------------------------------------------------

TEST_F(DecisionDispatch, ANonMasterServesOnlyARequestAboutItself) {
    masterMe = 0;
    struct Case {
        const char* what;
        int code;
        int kind;
        std::vector<std::string> names;
        int numHosts;
        const char* answer;  // the answer that is handed the candidates; null: redirected
                             // ("load": the load query's own reply)
    } cases[] = {
        {"placement of this host", DOK_PLACEMENT, 1, {"hostb", "hosta"}, 1, "answerPlacement"},
        {"placement, qualified name", DOK_PLACEMENT, 1, {"hostb", "HOSTA.example.com"}, 1, "answerPlacement"},
        {"placement of two hosts", DOK_PLACEMENT, 1, {"hostb", "hosta"}, 2, nullptr},
        {"placement preferring this host", DOK_PLACEMENT, 0, {"hostb", "hosta"}, 1, nullptr},
        {"placement of another host", DOK_PLACEMENT, 1, {"hostb", "hostc"}, 1, nullptr},
        {"placement of three names", DOK_PLACEMENT, 1, {"hostb", "hosta", "hostc"}, 1, nullptr},
        {"load of this host", DOK_LOAD_REQ, 1, {"hostb", "hosta"}, 1, "load"},
        {"load of three hosts", DOK_LOAD_REQ, 1, {"hostb", "hosta"}, 3, nullptr},
        {"load of the cluster", DOK_LOAD_REQ, 0, {"hostb"}, 1, nullptr},
        {"host information, any number", DOK_GET_HOSTINFO, 1, {"hostb", "hosta"}, 7, "answerHostInfo"},
        {"host information preferring", DOK_GET_HOSTINFO, 0, {"hostb", "hosta"}, 1, nullptr},
        {"host information of the sender", DOK_GET_HOSTINFO, 1, {"hostb"}, 1, nullptr},
    };
    int ref = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request r;
        r.kind = c.kind;
        r.names = c.names;
        r.numHosts = c.numHosts;
        auto reply = query(c.code, r, ++ref);
        if (c.answer != nullptr && strcmp(c.answer, "load") == 0) {
            EXPECT_EQ(loadHosts(reply, ref), std::vector<std::string>{"hosta"});
        } else if (c.answer != nullptr && c.code == DOK_GET_HOSTINFO) {
            auto hosts = decodeHostReply(reply);
            ASSERT_TRUE(hosts.has_value()) << "the host-information answer";
            EXPECT_EQ(hosts->names(), std::vector<std::string>{"hosta"});
        } else if (c.answer != nullptr) {
            EXPECT_EQ(placed(reply, ref), std::vector<std::string>{"hosta"});
        } else {
            EXPECT_EQ(headerOnly(reply, ref), DOKE_MASTER_UNKNOWN);
        }
        EXPECT_EQ(ignDedicatedResource, 1);
    }
}

TEST_F(DecisionDispatch, OnATcpChannelTheAnswerGoesToTheChannel) {
    struct sockaddr_storage from = ipv4Address(kPeerAddr, 4000);
    auto run = [&](void (*handler)(XDR*, struct sockaddr_storage*, NUVHeader*, int), int code, Request& r) {
        auto reply = callOnChannel(handler, requestHeader(code, 55), r.encode(), from);
        EXPECT_TRUE(reply.has_value());
        if (!reply.has_value())
            return 0;
        EXPECT_EQ(reply->hdr.refCode, 55);
        // The body, when one follows, is read whole.
        EXPECT_EQ(reply->body.size(), reply->hdr.length);
        return (int)reply->hdr.opCode;
    };
    Request other;
    other.names = {"hostb", "nosuch"};
    EXPECT_EQ(run(placeReq, DOK_PLACEMENT, other), DOKE_UNKNOWN_HOST);
    Request all;
    all.names = {"hostb"};
    EXPECT_EQ(run(loadReq, DOK_LOAD_REQ, all), DOKE_OK);
    masterMe = 0;
    EXPECT_EQ(run(loadReq, DOK_LOAD_REQ, all), DOKE_MASTER_UNKNOWN);
    EXPECT_EQ(oUdpCnt[DOK_LOAD_REQ], 0) << "nothing went by datagram";
}

// ---- Refusals -------------------------------------------------------------------------

TEST_F(DecisionDispatch, EachFailingStepRefusesWithItsCode) {
    dok::test::ScopedHook<char*> strict{genParams_[GP_QAL_STRICT_RESREQ].value, const_cast<char*>("y")};
    struct Case {
        const char* what;
        int code;
        std::vector<std::string> names;
        const char* resReq;
        int options;
        int numHosts;
        int reply;
    } cases[] = {
        {"an unknown name", DOK_PLACEMENT, {"hostb", "nosuch"}, " ", 0, 1, DOKE_UNKNOWN_HOST},
        {"an unknown requester", DOK_LOAD_REQ, {"nosuch"}, " ", 0, 1, DOKE_UNKNOWN_HOST},
        {"an unknown name", DOK_GET_HOSTINFO, {"hostb", "hoste@c2"}, " ", 0, 1, DOKE_UNKNOWN_HOST},
        {"an unknown resource", DOK_PLACEMENT, {"hostb"}, "select[nosuch>0]", 0, 1, DOKE_UNKNOWN_RESNAME},
        {"an unknown value", DOK_LOAD_REQ, {"hostb"}, "select[type==nosuch]", 0, 1, DOKE_UNKNOWN_RESVALUE},
        {"a bad filter", DOK_LOAD_REQ, {"hostb"}, "filter[bigmem]", 0, 1, DOKE_BAD_INDEX_NAMES},
        {"no filter in placement", DOK_PLACEMENT, {"hostb"}, "filter[bigmem]", 0, 1, DOKE_OK},
        {"not consumable", DOK_PLACEMENT, {"hostb"}, "rusage[maxmem=1]", 0, 1, DOKE_UNRESOLVABLE_HOST},
        {"a syntax error", DOK_GET_HOSTINFO, {"hostb"}, "select[mem>", 0, 1, DOKE_BAD_RESREQ},
        {"no host qualifies", DOK_PLACEMENT, {"hostb"}, "select[r1m>100]", 0, 1, DOKE_NOT_ENOUGH_HOSTS},
        {"no host qualifies", DOK_LOAD_REQ, {"hostb"}, "select[r1m>100]", 0, 1, DOKE_NOT_ENOUGH_HOSTS},
        {"no host qualifies", DOK_GET_HOSTINFO, {"hostb"}, "select[r1m>100]", 0, 1, DOKE_NOT_ENOUGH_HOSTS},
        {"too few for an exact load query", DOK_LOAD_REQ, {"hostb"}, " ", DEC_EXACT_COUNT, 5, DOKE_NOT_ENOUGH_HOSTS},
        {"exactly enough", DOK_LOAD_REQ, {"hostb"}, " ", DEC_EXACT_COUNT, 4, DOKE_OK},
        {"placement counts slots, not hosts", DOK_PLACEMENT, {"hostb"}, " ", DEC_EXACT_COUNT, 16, DOKE_OK},
        {"too few slots for an exact placement", DOK_PLACEMENT, {"hostb"}, " ", DEC_EXACT_COUNT, 17,
         DOKE_NOT_ENOUGH_HOSTS},
    };
    int ref = 400;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + dokReqNames[(size_t)c.code]);
        dok::resetRefusalLines();  // each case's line the first of its sender
        LogCapture log;
        Request r;
        r.names = c.names;
        r.resReq = c.resReq;
        r.options = c.options;
        r.numHosts = c.numHosts;
        const int before = oUdpCnt[c.code];
        ++ref;
        auto reply = query(c.code, r, ref);
        if (c.reply == DOKE_OK && c.code == DOK_PLACEMENT)
            EXPECT_EQ(placed(reply, ref).size(), c.numHosts == 1 ? 1u : 4u);
        else if (c.reply == DOKE_OK)
            EXPECT_EQ(loadHosts(reply, ref).size(), 4u);
        else
            EXPECT_EQ(headerOnly(reply, ref), c.reply);
        EXPECT_EQ(oUdpCnt[c.code], before + 1);
        EXPECT_EQ(ignDedicatedResource, 1);
        if (c.reply == DOKE_UNKNOWN_HOST) {
            const std::string handler = c.code == DOK_PLACEMENT ? "placeReq" : c.code == DOK_LOAD_REQ ? "loadReq"
                                                                                                   : "hostInfoReq";
            EXPECT_EQ(log.levelOf(handler + ": validHosts() failed for bad cluster/host name requested from <" +
                                  addrOf(kPeerAddr, peer_->port()) + ">"),
                      LOG_INFO)
                << log.text();
        }
    }
}

TEST_F(DecisionDispatch, AnUndecodableRequestIsBadDataBeforeAnythingIsAllocated) {
    Request good;
    good.names = {"hostb", "hosta", "hostc"};
    const std::string body = good.encode();
    // The count of names stands before the three names, each a length word
    // and five characters padded to eight.
    std::string huge = body;
    const size_t countAt = body.size() - 4 - 3 * 12;
    ASSERT_EQ(huge.substr(countAt, 4), std::string("\0\0\0\3", 4));
    huge.replace(countAt, 4, std::string("\x05\xf5\xe1\x00", 4));  // 100,000,000 names
    // The encoder keeps to 64 characters: the 65-character name is written
    // over a one-character one (a length word and four bytes).
    Request shortName;
    shortName.names = {"hostb", "h"};
    std::string longName = shortName.encode();
    longName.resize(longName.size() - 8);
    longName += std::string("\0\0\0\x41", 4) + std::string(65, 'h') + std::string(3, '\0');
    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"three bytes", "abc"},
        {"cut short", body.substr(0, body.size() - 2)},
        {"a count the bytes cannot hold", huge},
        {"a name of 65 characters", longName},
    };
    int ref = 500;
    for (int code : {DOK_PLACEMENT, DOK_LOAD_REQ, DOK_GET_HOSTINFO}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + dokReqNames[(size_t)code]);
            dok::resetRefusalLines();  // each case's line the first of its sender
            LogCapture log;
            ++ref;
            EXPECT_EQ(headerOnly(ask(*peer_, header(code, ref), c.body), ref), DOKE_BAD_DATA);
            const std::string handler = code == DOK_PLACEMENT ? "placeReq" : code == DOK_LOAD_REQ ? "loadReq"
                                                                                                : "hostInfoReq";
            EXPECT_EQ(log.levelOf(handler + ": xdr_decisionReq(" + addrOf(kPeerAddr, peer_->port()) + ") failed."),
                      LOG_ERR)
                << log.text();
            EXPECT_TRUE(log.contains(handler + ": Header: opCode=" + std::to_string(code) + " refCode=" +
                                     std::to_string(ref) + " version=26 pktNum=0 length=" +
                                     std::to_string(c.body.size()) + " "))
                << log.text();
        }
    }
}

// ---- What the answers are handed ------------------------------------------------------

TEST_F(DecisionDispatch, TheAnswersGetTheCollectedCandidatesAndTheRequester) {
    Request all;
    all.names = {"hostb"};
    Request loadAll = all;
    loadAll.numHosts = 99;
    loadAll.options = DEC_NO_ORDER;
    EXPECT_EQ(loadHosts(query(DOK_LOAD_REQ, loadAll, 1), 1),
              (std::vector<std::string>{"hostd", "hosta", "hostb", "hostc"}));
    EXPECT_EQ(fromHostPtr, hostb_);
    // A requester that fails the selection is forgotten.
    hostb_->load[kR1m] = 4.0f;
    all.resReq = "select[r1m<1]";
    all.numHosts = 99;
    // Every collected host takes tasks: the reply names the collection.
    EXPECT_EQ(placed(query(DOK_PLACEMENT, all, 2), 2), (std::vector<std::string>{"hosta", "hostc", "hostd"}));
    EXPECT_EQ(fromHostPtr, nullptr);
    // A host-information request without names asks about its sender,
    // clients included.
    Request none;
    none.names = {};
    LogCapture log(LC_TRACE);
    auto hostInfo = query(DOK_GET_HOSTINFO, none, 3);
    ASSERT_TRUE(hostInfo.has_value());
    EXPECT_EQ(hostInfo->hdr.opCode, DOKE_OK) << "the host-information answer";
    EXPECT_EQ(fromHostPtr, hostb_) << "the sender's node";
    EXPECT_TRUE(log.contains("hostInfoReq: The preferred hosts is NULL for this request which come from " +
                             addrOf(kPeerAddr, peer_->port()) + " <hostb>, add the from host to default value."))
        << log.text();
}

TEST_F(DecisionDispatch, DedicatedResourcesCountForPlacementAndOnRequest) {
    // hostc dedicates a resource that no selection below names.
    const int r = validResource("b3");
    ASSERT_GE(r, 0);
    hostc_->resBitMaps[r / 32] |= 1 << (r % 32);
    hostc_->dedResBitMaps[r / 32] |= 1 << (r % 32);
    struct Case {
        int code;
        int options;
        const char* answer;  // null: the load query's own reply
        std::vector<std::string> hosts;
    } cases[] = {
        {DOK_LOAD_REQ, 0, nullptr, {"hostd", "hosta", "hostb", "hostc"}},
        {DOK_LOAD_REQ, DEC_DEDICATED, nullptr, {"hostd", "hosta", "hostb"}},
        {DOK_PLACEMENT, 0, "placement", {"hosta", "hostb", "hostd"}},
        {DOK_GET_HOSTINFO, DEC_DEDICATED, "answerHostInfo", {"hostd", "hosta", "hostb", "hostc", "clienta"}},
    };
    int ref = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(dokReqNames[(size_t)c.code]) + " " + std::to_string(c.options));
        Request req;
        req.names = {"hostb"};
        req.options = c.options;
        ++ref;
        if (c.answer == nullptr) {
            req.numHosts = 99;
            req.options |= DEC_NO_ORDER;
            EXPECT_EQ(loadHosts(query(c.code, req, ref), ref), c.hosts);
        } else if (c.code == DOK_GET_HOSTINFO) {
            auto hosts = decodeHostReply(query(c.code, req, ref));
            ASSERT_TRUE(hosts.has_value()) << "the host-information answer";
            EXPECT_EQ(hosts->names(), c.hosts);
        } else {
            req.numHosts = 99;
            EXPECT_EQ(placed(query(c.code, req, ref), ref), c.hosts);
        }
        EXPECT_EQ(ignDedicatedResource, 1) << "back at rest";
    }
    // Named, the dedicated resource lets its host be chosen.
    Request named;
    named.names = {"hostb"};
    named.resReq = "select[b3]";
    named.numHosts = 99;
    EXPECT_EQ(placed(query(DOK_PLACEMENT, named, 700), 700), std::vector<std::string>{"hostc"});
}

// ---- The client library --------------------------------------------------------------

class DecisionClient : public DecisionDispatch {
protected:
    void SetUp() override {
        DecisionDispatch::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        dok::test::useTestEnvDir();
        ASSERT_EQ(initenv_(nullptr, nullptr), 0);
        port_.emplace(genParams_, GP_QAL_DOK_PORT, std::to_string(kDokPort).c_str());
    }
    void TearDown() override {
        port_.reset();
        DecisionDispatch::TearDown();
    }

    // What the client library makes of a requirement check sent to hosta:
    // "ok" or the library error.
    std::string checkThroughClient(const std::string& text) {
        return throughClient([text] {
            dok::commInit_();
            char buf[KX_RESREQLEN + 1];
            snprintf(buf, sizeof buf, "%s", text.c_str());
            stringLen s = {buf, KX_RESREQLEN};
            return callDok_(DOK_CHK_RESREQ, &s, (xdrproc_t)xdr_stringLen, nullptr, nullptr, "hosta", 0, nullptr) == 0
                       ? std::string("ok")
                       : "error " + std::to_string(kxerrno);
        });
    }

    std::optional<dok::test::ParamRow> port_;
};

TEST_F(DecisionClient, TheMasterAndACandidateCheckARequirement) {
    EXPECT_EQ(checkThroughClient("select[mem>0]"), "ok");
    EXPECT_EQ(checkThroughClient("select[nosuch>0]"), "error " + std::to_string(KXE_UNKNOWN_RESOURCE));
    EXPECT_EQ(checkThroughClient("select[mem>"), "error " + std::to_string(KXE_BAD_RESREQ));
    masterMe = 0;
    EXPECT_EQ(checkThroughClient("select[mem>0]"), "ok") << "another candidate";
    isMasterCandidate = 0;
    EXPECT_EQ(checkThroughClient("select[mem>0]"), "error " + std::to_string(KXE_MASTER_UNKNOWN))
        << "a host outside the master list redirects";
}

}  // namespace
}  // namespace daemontest
