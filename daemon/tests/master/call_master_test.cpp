// Tests of the TCP call to the master against a scripted master, of the
// host-validation question built on it, and of the wrong-master reply by
// datagram and on a channel.
#include "daemon/tests/master_net_fixture.h"

#include <sys/socket.h>

#include "base/errors.h"
#include "comm/channel/channel_sock.h"
#include "comm/wire/query_msg.h"
#include "daemon/master/call_master.h"
#include "daemon/master/wrong_master.h"
#include "daemon/tests/handler_call.h"
#include "tests/support/log_capture.h"

namespace daemontest {
namespace {

// Each call is pointed at a listener playing the master, and both ends are checked: what the
// caller got back and which bytes the listener read. The fixture makes h00 an ordinary host that
// knows h01 as its master; tests steer a call by changing that master's port or the cluster's
// master pointer before calling. Host validation goes over the same call, so its tests decode the
// request it sends. The wrong-master test needs no listener: it sends the same reply by datagram
// and on a channel and decodes both with one set of checks.
bool_t xdrOneInt(XDR* xdrs, int* value, NUVHeader*) {
    return xdr_int(xdrs, value);
}

// XDR writes an int as four bytes, high byte first, which is what htonl leaves in memory: 42
// becomes 00 00 00 2a. Expected bytes are thus built without the encoder under test.
std::string intBytes(int value) {
    uint32_t word = htonl((uint32_t)value);
    return std::string(reinterpret_cast<const char*>(&word), 4);
}

// A body larger than any request buffer.
struct BigBody {
    std::string text = std::string(40000, 'x');
};

// For encoding only: xdr_string wants the address of a char pointer, and the local one lends it
// the string's own storage. With ~0u as the limit the length is never refused, so encoding can
// fail only for lack of room: 40000 letters need 40004 bytes with the length word.
bool_t xdrBigBody(XDR* xdrs, BigBody* body, NUVHeader*) {
    char* p = body->text.data();
    return xdr_string(xdrs, &p, ~0u);
}

class CallMaster : public MasterNet {
protected:
    // h00 this host, h01 the master, h02 another candidate.
    void SetUp() override {
        // A fatal failure or a skip in the base SetUp returns from that function only. Without the
        // check below, this one would go on to build a cluster on a fixture that is not ready.
        MasterNet::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        makeReachableCluster(4, 3);
        masterMe = 0;
        master_ = hosts_[1];
        local_->masterPtr = master_;
        local_->masterKnown = 1;
    }
    hostNode* master_ = nullptr;
};

// The reply body starts as 12345, so a case that expects 12345 proves the call left the caller's
// variable alone. A refusal code without a body is still result 0, with the code in the header;
// the same code with a body is result 3, and so is any reply that is cut short, too long,
// undecodable or absent.
TEST_F(CallMaster, EachResultOfTheCallAgainstAScriptedMaster) {
    struct Case {
        const char* what;
        // The third argument of replyBytes is the length the header announces when it differs from
        // the body sent: 10 bytes under a length of 100, or none under 0x1000001, one more than 16
        // MiB.
        std::string answer;
        bool silent;
        int result;
        int value;     // the reply body after the call
        int replyCode; // the reply header's code, when 0
    } cases[] = {
        {"a reply with a body", replyBytes(DOKE_OK, intBytes(42)), false, 0, 42, DOKE_OK},
        {"a reply of length 0", replyBytes(DOKE_OK, ""), false, 0, 12345, DOKE_OK},
        {"another code without a body", replyBytes(DOKE_DENIED, ""), false, 0, 12345, DOKE_DENIED},
        {"another code with a body", replyBytes(DOKE_DENIED, intBytes(42)), false, 3, 12345, 0},
        {"a short body", replyBytes(DOKE_OK, std::string(10, 'y'), 100), false, 3, 12345, 0},
        {"a body above 16 MiB", replyBytes(DOKE_OK, "", 0x1000001), false, 3, 12345, 0},
        {"a body that does not decode", replyBytes(DOKE_OK, "ab"), false, 3, 12345, 0},
        {"no reply in time", "", true, 3, 12345, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new listener for each case, hence a new port, which has to be stored in the master's
        // node before the call. The node keeps it in network byte order.
        ScriptedMaster scripted(addressOf(1));
        ASSERT_TRUE(scripted.ok());
        master_->statInfo.portno = htons((uint16_t)scripted.port());
        scripted.serve(c.answer, c.silent);
        int request = 7;
        int value = 12345;
        NUVHeader hdr;
        hdr.opCode = 0;
        dok::test::LogCapture log(LC_TRACE | LC_COMM);
        int result = callMasterTcp(DOK_REG_HOST, nullptr, &request, (xdrproc_t)xdrOneInt, &value,
                                   (xdrproc_t)xdrOneInt, 1, 0, &hdr);
        EXPECT_EQ(result, c.result) << log.text();
        EXPECT_EQ(value, c.value);
        // The header is compared only after a result of 0; on a failure its content is not part of
        // what is tested.
        if (c.result == 0) {
            EXPECT_EQ(hdr.opCode, c.replyCode);
        }
        // The master read the request: the code, then the body.
        EXPECT_EQ(scripted.request(), replyBytes(DOK_REG_HOST, intBytes(7)));
        if (std::string(c.what) == "a short body") {
            EXPECT_TRUE(log.contains("callMasterTcp: read only 10 bytes")) << log.text();
        }
    }
}

// The host is named explicitly here. That is accepted because it is the known master; naming a
// different host while a master is known gives -1, as the next test shows.
TEST_F(CallMaster, WithoutAReplyWantedTheCallEndsOnceWritten) {
    ScriptedMaster scripted(addressOf(1));
    ASSERT_TRUE(scripted.ok());
    master_->statInfo.portno = htons((uint16_t)scripted.port());
    scripted.serve("");
    int request = 9;
    EXPECT_EQ(callMasterTcp(DOK_REG_HOST, master_, &request, (xdrproc_t)xdrOneInt, nullptr, nullptr, 0, 0, nullptr),
              0);
    EXPECT_EQ(scripted.request(), replyBytes(DOK_REG_HOST, intBytes(9)));
}

TEST_F(CallMaster, NoUsableMasterNoConnectionAndNoRequest) {
    // The listener lives only in the inner block. Its port number outlasts it, which gives a port
    // where a connection finds nobody listening.
    int closedPort;
    {
        TcpListener gone(addressOf(1));
        closedPort = gone.port();
    }
    master_->statInfo.portno = htons((uint16_t)closedPort);
    hosts_[3]->statInfo.portno = htons((uint16_t)closedPort);
    // A master whose name no name service knows.
    struct Ghost {
        hostNode* node = initHostNode();
        ~Ghost() { freeHostNodes(node, 0); }
    } ghost;
    ASSERT_NE(ghost.node, nullptr);
    ghost.node->name = strdup("ghost");
    struct Case {
        const char* what;
        bool known;
        // What the cluster's master pointer is set to, as opposed to the host passed in the call,
        // which is the next field.
        hostNode* known_;
        hostNode* given;
        bool big;
        // -1 when no usable master is found and nothing is tried, 1 when the connection fails. The
        // request that cannot be encoded, after the loop, gives 2.
        int result;
        const char* logged;
        int level;  // of the line logged; -1 for nothing logged
    } cases[] = {
        {"no master and none given", false, nullptr, nullptr, false, -1, "callMasterTcp: No Master Information.",
         LOG_ERR},
        {"another host than the master given", true, hosts_[1], hosts_[3], false, -1,
         "callMasterTcp: Bad Master Information passed.", LOG_ERR},
        {"the master is this host", true, hosts_[0], nullptr, false, -1, "", -1},
        {"the master's name does not resolve", true, ghost.node, nullptr, false, -1,
         "callMasterTcp: ns_getAddrinfoByName_() failed.", LOG_ERR},
        // A master whose daemon is gone is what a take-over follows: a
        // warning, not an error of this daemon.
        {"nobody listens", true, hosts_[1], nullptr, false, 1,
         "callMasterTcp: ReqCode <39>, chanConnectExt_(198.18.1.2) failed.", LOG_WARNING},
        {"a given host while no master is known", false, nullptr, hosts_[3], false, 1, "chanConnectExt_(198.18.1.4)",
         LOG_WARNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        local_->masterKnown = c.known ? 1 : 0;
        local_->masterPtr = c.known_;
        int request = 1;
        dok::test::LogCapture log;
        EXPECT_EQ(callMasterTcp(DOK_REG_HOST, c.given, &request, (xdrproc_t)xdrOneInt, nullptr, nullptr, 0, 1,
                                nullptr),
                  c.result);
        EXPECT_EQ(log.levelOf(c.logged), c.level) << log.text();
    }
    // A request that cannot be encoded is not sent.
    ScriptedMaster scripted(addressOf(1));
    ASSERT_TRUE(scripted.ok());
    master_->statInfo.portno = htons((uint16_t)scripted.port());
    // The last case left the cluster with no known master. Without restoring it the call would end
    // at -1 and never reach the encoding.
    local_->masterKnown = 1;
    local_->masterPtr = master_;
    scripted.serve("");
    BigBody big;
    // Cleared so that a code left by the failed calls above cannot pass for the one expected here.
    kxerrno = 0;
    EXPECT_EQ(callMasterTcp(DOK_REG_HOST, nullptr, &big, (xdrproc_t)xdrBigBody, nullptr, nullptr, 0, 0, nullptr), 2);
    EXPECT_EQ(kxerrno, KXE_DOK_PROTOCOL);
    // The listener was there to be reached, so an empty request shows that not even the header was
    // written.
    EXPECT_EQ(scripted.request(), "");
}

// ---- Host validation ----------------------------------------------------------------

TEST_F(CallMaster, ValidationAsksTheMasterAboutANameAndGivesItsReplyCode) {
    nstest::dns().reverse[addressOf(2)] = "h02";
    struct Case {
        const char* what;
        bool byAddress;
        int code;  // the master's reply
        int result;
    } cases[] = {
        {"by name, admitted", false, DOKE_OK, DOKE_OK},
        {"by name, refused", false, DOKE_NON_CLUSTER_HOST, DOKE_NON_CLUSTER_HOST},
        {"by address", true, DOKE_OK, DOKE_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedMaster scripted(addressOf(1));
        ASSERT_TRUE(scripted.ok());
        master_->statInfo.portno = htons((uint16_t)scripted.port());
        // A bare code with no body is enough: the TCP call returns 0 for it and hands the code
        // over in the header, and validation returns that code, whether it admits or refuses.
        scripted.serve(replyBytes(c.code, ""));
        struct sockaddr_storage from = ipv4Address(addressOf(2), 4000);
        int result = c.byAddress ? validateHostbyAddr(&from, 1) : validateHost("h02", 1);
        EXPECT_EQ(result, c.result);
        // The request: DOK_VALID_HOST with this host (by address: the
        // address asked about) and the name asked about.
        std::string bytes = scripted.request();
        ASSERT_GT(bytes.size(), 16u);
        NUVHeader hdr;
        decisionReq req;
        // The XDR decoder allocates a string where it finds a null pointer and writes through any
        // other, so the structure must start zeroed.
        memset(&req, 0, sizeof req);
        XDR xdrs;
        xdrmem_create(&xdrs, bytes.data(), (u_int)bytes.size(), XDR_DECODE);
        ASSERT_TRUE(xdr_NUVHeader(&xdrs, &hdr));
        ASSERT_TRUE(xdr_decisionReq(&xdrs, &req, &hdr));
        // The decoder must stop exactly at the end; a smaller position would mean bytes the
        // request should not carry.
        EXPECT_EQ(xdr_getpos(&xdrs), bytes.size());
        xdr_destroy(&xdrs);
        EXPECT_EQ(hdr.opCode, DOK_VALID_HOST);
        EXPECT_EQ(req.decisionKind, 1);
        EXPECT_EQ(req.options, 1);
        EXPECT_STREQ(req.reqName, " ");
        EXPECT_EQ(req.numHosts, 0);
        EXPECT_STREQ(req.resReq, " ");
        ASSERT_EQ(req.numNames, 2);
        EXPECT_EQ(std::string(req.hostNames[0]), c.byAddress ? addressOf(2) : "h00");
        EXPECT_STREQ(req.hostNames[1], "h02");
        // XDR_FREE makes the same routine release the strings that decoding allocated; the stream
        // needs no buffer for that.
        XDR release;
        release.x_op = XDR_FREE;
        xdr_decisionReq(&release, &req, &hdr);
    }
}

// Three failures that differ for the caller: an address without a name gives DOKE_UNKNOWN_HOST, a
// null name gives -1 with kxerrno set, and an unknown master gives the -1 of the TCP call.
TEST_F(CallMaster, ValidationWithoutANameOrMaster) {
    struct sockaddr_storage nameless = ipv4Address("198.18.9.9", 4000);
    dok::test::LogCapture log;
    EXPECT_EQ(validateHostbyAddr(&nameless, 1), DOKE_UNKNOWN_HOST);
    EXPECT_TRUE(log.contains("validateHostbyAddr: Invalid hostAddr. Ignoring host ")) << log.text();
    kxerrno = 0;
    EXPECT_EQ(validateHost(nullptr, 1), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    local_->masterKnown = 0;
    EXPECT_EQ(validateHost("h02", 1), -1);
}

// ---- The wrong-master reply -----------------------------------------------------------

TEST_F(CallMaster, TheWrongMasterReplyNamesTheMasterByDatagramOrOnTheChannel) {
    master_->statInfo.portno = htons(36211);
    hostNode* v6 = hosts_[2];
    v6->statInfo.portno = htons(36212);
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&v6->addrs[0]);
    memset(&v6->addrs[0], 0, sizeof v6->addrs[0]);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::5", &in6->sin6_addr);
    struct Case {
        const char* what;
        hostNode* master;
        int code;
        std::string named;  // "name address port"
    } cases[] = {
        {"the master", master_, DOKE_WRONG_MASTER, "h01 198.18.1.2 36211"},
        {"a master without IPv4", v6, DOKE_WRONG_MASTER, "h02 0.0.0.0 36212"},
        {"no master known", nullptr, DOKE_MASTER_UNKNOWN, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        local_->masterKnown = c.master != nullptr ? 1 : 0;
        local_->masterPtr = c.master;
        for (bool channel : {false, true}) {
            SCOPED_TRACE(channel ? "channel" : "datagram");
            // The reference 615 must come back in the reply. The request's code also picks the
            // counter checked below: a datagram reply adds one to it, a channel reply none.
            NUVHeader req = requestHeader(DOK_PLACEMENT, 615);
            struct sockaddr_storage from = ipv4Address("198.18.1.4", 4321);
            std::vector<char> buf(8192);
            std::optional<RawReply> got;
            memset(oUdpCnt, 0, sizeof oUdpCnt);
            if (channel) {
                got = replyOnChannel([&](int ch) { wrongMaster(&from, buf.data(), &req, ch); });
                EXPECT_TRUE(sentDgrams().empty());
                EXPECT_EQ(oUdpCnt[DOK_PLACEMENT], 0);
            } else {
                // Channel -1 selects the datagram, which goes to the address and port in from.
                wrongMaster(&from, buf.data(), &req, -1);
                ASSERT_EQ(sentDgrams().size(), 1u);
                EXPECT_EQ(sentDgrams()[0].to, "198.18.1.4");
                EXPECT_EQ(sentDgrams()[0].port, 4321);
                got = decodeReply(sentDgrams()[0].bytes);
                // Emptied because the channel pass follows and expects that no datagram was sent.
                sentDgrams().clear();
                EXPECT_EQ(oUdpCnt[DOK_PLACEMENT], 1);
            }
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->hdr.opCode, c.code);
            EXPECT_EQ(got->hdr.refCode, 615);
            if (c.master == nullptr) {
                // 16 bytes is the header alone: with no master to name, the code is the whole
                // answer.
                EXPECT_EQ(got->size, 16u) << "no body";
            } else {
                masterInfo info;
                memset(&info, 0, sizeof info);
                XDR xdrs;
                xdrmem_create(&xdrs, got->body.data(), (u_int)got->body.size(), XDR_DECODE);
                ASSERT_TRUE(xdr_masterInfo(&xdrs, &info, &got->hdr));
                EXPECT_EQ(xdr_getpos(&xdrs), got->body.size());
                xdr_destroy(&xdrs);
                char addr[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &info.addr, addr, sizeof addr);
                EXPECT_EQ(std::string(info.masterName) + " " + addr + " " + std::to_string(ntohs(info.portno)),
                          c.named);
            }
        }
    }
}

}  // namespace
}  // namespace daemontest
