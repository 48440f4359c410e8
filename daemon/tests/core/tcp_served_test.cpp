// Tests of two requests the master serves on a host's TCP channel, over real
// connections: the minimal configuration of a host outside the master list
// (written by the daemon, or by a forked child with SDOKCONF_MDOK_FORK) and
// the configuration-file service.
#include <arpa/inet.h>
#include <sys/wait.h>

#include "comm/wire/admin_msg.h"
#include "comm/wire/announce_msg.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/master/conf_from_master.h"
#include "daemon/master/conf_service.h"
#include "daemon/master/min_sdok_conf.h"
#include "daemon/master/min_sdok_serve.h"
#include "daemon/model/cluster_admins.h"
#include "daemon/model/shared_inst_list.h"
#include "daemon/tests/tcp_fixture.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"
#include "tests/support/temp_dir.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;

class TcpServed : public TcpFixture {
protected:
    void SetUp() override {
        TcpFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        startTcpDaemon();
        freeTmpSharedResInst();
        int ids[1] = {501};
        int gids[1] = {-1};
        char adm[] = "adm";
        char* names[1] = {adm};
        adminList list{1, ids, gids, names};
        ASSERT_EQ(setAdmins(&list, 3), 0);
        masterMe = 1;
        dokConfReady = 1;
        env_.unset("SDOKCONF_MDOK_FORK");
    }
    void TearDown() override {
        TcpFixture::TearDown();
    }

    // The record the master packs for the node, encoded as it travels.
    static std::string recordFor(hostNode* node) {
        minSDokConfData data;
        EXPECT_EQ(packMinSDokConfData(&data, node), 0);
        std::vector<char> buf(1 << 20);
        XDR xdrs;
        xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        EXPECT_TRUE(xdr_minSDokConfData(&xdrs, &data, &hdr));
        std::string out(buf.data(), xdr_getpos(&xdrs));
        xdr_destroy(&xdrs);
        return out;
    }

    // hostb asks for its record; the reply read whole.
    std::optional<RawReply> askRecord() {
        int ch = -1;
        auto client = connected(kPeerAddr, &ch);
        if (ch < 0)
            return std::nullopt;
        client->send(rawRequest(tcpReq(DOK_SDOKCONF_REQ, 55)));
        EXPECT_TRUE(readOne(DOK_SDOKCONF_REQ));
        auto reply = client->receive();
        EXPECT_TRUE(client->closedByDaemon());
        EXPECT_EQ(clientMap[ch], nullptr) << "the channel is shut after the handler";
        return reply;
    }

    dok::test::EnvGuard env_;
};

// ---- The minimal configuration -----------------------------------------------------

// Written by the daemon itself: a DOKE_OK reply with reference number 0 whose
// body is the record packed for the requesting host.
TEST_F(TcpServed, TheMasterWritesTheRequestersRecordOnItsChannel) {
    LogCapture log(LC_COMM);
    auto reply = askRecord();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->hdr.opCode, DOKE_OK);
    EXPECT_EQ(reply->hdr.refCode, 0);
    EXPECT_EQ(reply->body, recordFor(peerNode_));
    EXPECT_TRUE(QueryChildren::pids().empty()) << "no child without SDOKCONF_MDOK_FORK";
    EXPECT_TRUE(log.contains("sendMinSDokConfTCP: minSDokConfData is packed and sent via Blocking TCP. bufSize = 8192"))
        << log.text();
}

// With SDOKCONF_MDOK_FORK a child writes the same record and ends with 0;
// configuring the host anew in the parent meanwhile does not touch it. A
// failed fork is logged and the channel shut without an answer.
TEST_F(TcpServed, WithTheForkSettingAChildWritesTheRecordAndExitsWithZero) {
    env_.set("SDOKCONF_MDOK_FORK", "");
    const std::string expected = recordFor(peerNode_);
    closeGate();
    int ch = -1;
    auto client = connected(kPeerAddr, &ch);
    ASSERT_GE(ch, 0);
    client->send(rawRequest(tcpReq(DOK_SDOKCONF_REQ, 55)));
    ASSERT_TRUE(readOne(DOK_SDOKCONF_REQ));
    pid_t child = childInGate();
    ASSERT_GT(child, 0);
    EXPECT_EQ(clientMap[ch], nullptr) << "the parent went on and shut its copy of the channel";
    // The parent's model changes after the fork; the child writes what it had.
    peerNode_->rexPriority += 5;
    openGate();
    auto reply = client->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->hdr.opCode, DOKE_OK);
    peerNode_->rexPriority -= 5;
    EXPECT_EQ(reply->body, expected);
    EXPECT_TRUE(client->closedByDaemon());
    std::vector<int> statuses = reapChildren();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(WIFEXITED(statuses[0]) && WEXITSTATUS(statuses[0]) == 0) << statuses[0];

    dok::test::ScopedHook<pid_t (*)(void)> failing{dokQueryForkHook, [] { return (pid_t)-1; }};
    LogCapture log;
    auto none = askRecord();
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(log.contains("sendMinSDokConfTCP: fork() failed.")) << log.text();
}

TEST_F(TcpServed, AChannelWithoutAClientHostIsRefused) {
    LogCapture log;
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_SDOKCONF_REQ;
    // A channel number without a client record.
    sendMinSDokConfTCP(nullptr, &hdr, 3);
    EXPECT_TRUE(log.contains("the fromHost is NULL")) << log.text();
}

// ---- The configuration-file service ------------------------------------------------

// A host asks for a file over its TCP connection and hears the file's
// logical lines on it, as it would in a datagram; a refused name answers
// DOKE_BAD_DATA on the channel too.
TEST_F(TcpServed, TheConfigurationFileServiceAnswersOnTheChannel) {
    dok::test::TempDir dir;
    dok::test::writeFile(dir / "qal.shared", "# comment\nA=1\n\nB=2 # tail\n");
    dok::test::ParamRows rows(dokParams);
    rows.set(DP_NUV_CONFDIR, dir.path().c_str());
    rows.set(DP_QAL_CONFDIR, dir.path().c_str());
    dok::dropConfFileCache();
    struct Case {
        const char* name;
        int code;
        std::string text;
    } cases[] = {
        {"qal.shared", DOKE_OK, "A=1\nB=2\n"},
        {"../qal.shared", DOKE_BAD_DATA, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qalConfFile req;
        memset(&req, 0, sizeof req);
        snprintf(req.fileName, sizeof req.fileName, "%s", c.name);
        req.numExtra = -1;
        char body[4096];
        XDR enc;
        xdrmem_create(&enc, body, sizeof body, XDR_ENCODE);
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        ASSERT_TRUE(xdr_qalConfFile(&enc, &req, &hdr));
        std::string bytes(body, xdr_getpos(&enc));
        xdr_destroy(&enc);

        int ch = -1;
        auto client = connected(kPeerAddr, &ch);
        ASSERT_GE(ch, 0);
        client->send(rawRequest(tcpReq(DOK_GET_CONF, 66), bytes));
        ASSERT_TRUE(readOne(DOK_GET_CONF));
        auto reply = client->receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->hdr.opCode, c.code);
        EXPECT_EQ(reply->hdr.refCode, 66);
        if (c.code == DOKE_OK) {
            XDR dec;
            xdrmem_create(&dec, reply->body.data(), (u_int)reply->body.size(), XDR_DECODE);
            qalConfFile got;
            memset(&got, 0, sizeof got);
            ASSERT_TRUE(xdr_qalConfFile(&dec, &got, &reply->hdr));
            EXPECT_STREQ(got.fileName, c.name);
            EXPECT_EQ(std::string(got.contents != nullptr ? got.contents : ""), c.text);
            xdr_qalfree((xdrproc_t)xdr_qalConfFile, &got, &reply->hdr);
            xdr_destroy(&dec);
        }
        EXPECT_TRUE(client->closedByDaemon());
        EXPECT_TRUE(QueryChildren::pids().empty()) << "served by the daemon, whose cache keeps the file";
    }
    EXPECT_EQ(dok::confFileCacheSize(), 1);
}

}  // namespace
}  // namespace daemontest
