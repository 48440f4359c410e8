// Tests of the ping, cluster-name and master-information answers and of
// taking the master role: the client library in a forked child asks the real
// socket (read by the listener thread or as a channel), raw requests show the
// master-information cases, and the take-over's marks on the cluster and its
// hosts.
#include <arpa/inet.h>
#include <optional>

#include "base/errors.h"
#include "base/log_mask.h"
#include "base/params.h"
#include "tests/support/env_guard.h"
#include "comm/client/call_dok.h"
#include "comm/client/comm_init.h"
#include "comm/client/query_api.h"
#include "comm/wire/codec.h"
#include "comm/wire/query_msg.h"
#include "conf/env_file.h"
#include "daemon/master/master_role.h"
#include "daemon/model/resource_table.h"
#include "daemon/tests/dispatch_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"

namespace daemontest {
namespace {

// Expects the address in network byte order, as in_addr holds it. INET_ADDRSTRLEN has room for the
// longest dotted quad with its terminator, and the buffer starts empty, so a failed conversion
// would give "" and not stray bytes.
std::string addrText(struct in_addr a) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// ---- Through the client library ----------------------------------------------

class ClusterQueries : public DispatchFixture, public testing::WithParamInterface<DaemonMode> {
protected:
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // asked for here before the rest runs. The daemon is started last, once the port row is in
    // place.
    void SetUp() override {
        DispatchFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        // The client's settings, read as a program reads them.
        dok::test::useTestEnvDir();
        ASSERT_EQ(initenv_(nullptr, nullptr), 0);
        // Set after initenv_, so that the port of this test's daemon is the last value written to
        // the row before the client library is used.
        port_.emplace(genParams_, GP_QAL_DOK_PORT, std::to_string(kDokPort).c_str());
        startDaemon(GetParam());
    }
    void TearDown() override {
        // Ends the row before the base class tears down; left to the member's own destructor it
        // would live until after TearDown. Resetting an empty optional, as after an early return
        // from SetUp, does nothing.
        port_.reset();
        DispatchFixture::TearDown();
    }

    // What the client says of the master: its name with the address and
    // port it learnt, or the library error.
    static std::string masterAsTheClientSeesIt() {
        // Runs inside the forked child, so what the library learns here stays there. masterInfo_
        // is read only after kx_getmastername has succeeded; before that it says nothing of this
        // daemon's master. Its port is in network order, hence the ntohs.
        dok::commInit_();
        const char* master = kx_getmastername();
        if (master == nullptr)
            return "error " + std::to_string(kxerrno);
        return std::string(master) + " " + addrText(masterInfo_.addr) + ":" + std::to_string(ntohs(masterInfo_.portno));
    }

    // Optional because the row must be built in the middle of SetUp, not together with the
    // fixture.
    std::optional<dok::test::ParamRow> port_;
};

// Asks twice, before and after the host becomes master, with the change made in the test process
// between the two children. The second child does not inherit what the first one learnt, so its
// answer must come from the daemon.
TEST_P(ClusterQueries, TheClientHearsTheHostTheClusterAndTheMaster) {
    std::string before = throughClient([] {
        dok::commInit_();
        char name[KX_HOSTNAMELEN + 1] = "";
        // The length given is one less than the buffer, which is zeroed, so a name of the full
        // KX_HOSTNAMELEN characters still ends in a null.
        stringLen s = {name, KX_HOSTNAMELEN};
        std::string out = callDok_(DOK_PING, nullptr, nullptr, &s, (xdrproc_t)xdr_stringLen, nullptr, CALL_DOK_LOCAL,
                                   nullptr) == 0
                              ? std::string("ping ") + name
                              : "ping error " + std::to_string(kxerrno);
        // Asked in the first child only, which is why its counter below stands at 1.
        const char* cluster = kx_getclustername();
        out += cluster != nullptr ? std::string(", cluster ") + cluster : ", cluster error " + std::to_string(kxerrno);
        return out + ", master " + masterAsTheClientSeesIt();
    });
    // The host and cluster names are answered while no master is known; only the third question
    // ends in an error.
    EXPECT_EQ(before, "ping hosta, cluster local, master error " + std::to_string(KXE_MASTER_UNKNOWN));

    initNewMaster(1);
    std::string after = throughClient([] { return masterAsTheClientSeesIt(); });
    // The address comes with the daemon's TCP port, not with kDokPort, which the client used to
    // reach it.
    EXPECT_EQ(after, "hosta " + kLocalAddr + ":" + std::to_string(kDokTcpPort));

    // Every answer went out as a datagram and was counted.
    EXPECT_EQ(oUdpCnt[DOK_PING], 1);
    EXPECT_EQ(oUdpCnt[DOK_GET_CLUSNAME], 1);
    // One question from each child. The first was answered with an error, and that answer counts
    // as well.
    EXPECT_EQ(oUdpCnt[DOK_GET_MASTINFO], 2);
    EXPECT_EQ(ioCounters.udpIn[DOK_GET_MASTINFO], 2);
}

// Runs the same test once for each way the socket is read; modeName gives the two runs their
// names.
INSTANTIATE_TEST_SUITE_P(Daemon, ClusterQueries, testing::Values(DaemonMode::Listener, DaemonMode::Channel),
                         modeName);

// ---- Master information --------------------------------------------------------

class MasterInfo : public DispatchFixture {
protected:
    void SetUp() override {
        DispatchFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        startDaemon();
    }
};

// The current master is named only when masterKnown is set and masterPtr is not null; otherwise
// the previous master is, if there is one. The last row has masterPtr set but masterKnown 0, and
// so expects the previous host.
TEST_F(MasterInfo, TheMasterOrElseThePreviousOneIsNamed) {
    // Kept in network order like the ports on the wire. It differs from the local host's 36201, so
    // an answer mixing one host's name with the other's port would show.
    peerNode_->statInfo.portno = htons(36300);
    // A host known by IPv6 addresses only.
    hostNode* v6 = initHostNode();
    ASSERT_NE(v6, nullptr);
    // The name and the address array are allocated on the heap because the node is handed to
    // freeHostNodes at the end.
    v6->name = strdup("hostv6");
    v6->numAddrs = 1;
    v6->addrs = static_cast<struct sockaddr_storage*>(calloc(1, sizeof(struct sockaddr_storage)));
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&v6->addrs[0]);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::5", &in6->sin6_addr);

    struct Case {
        const char* what;
        bool known;
        hostNode* master;
        hostNode* previous;
        int reply;
        std::string named;  // "name address:port"
    } cases[] = {
        {"never any master", false, nullptr, nullptr, DOKE_MASTER_UNKNOWN, ""},
        {"the master", true, localNode_, nullptr, DOKE_OK, "hosta " + kLocalAddr + ":36201"},
        {"the master, not the previous one", true, localNode_, peerNode_, DOKE_OK, "hosta " + kLocalAddr + ":36201"},
        {"the master lost, the previous one", false, nullptr, peerNode_, DOKE_OK, "hostb " + kPeerAddr + ":36300"},
        {"a previous master without IPv4", false, localNode_, v6, DOKE_OK, "hostv6 0.0.0.0:0"},
    };
    RawSender stranger(kStrangerAddr);
    RawSender peer(kPeerAddr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        myClusterPtr->masterKnown = c.known ? 1 : 0;
        myClusterPtr->masterPtr = c.master;
        myClusterPtr->prevMasterPtr = c.previous;
        // Both forms: the second serves senders it does not look up.
        for (auto [sender, code] : {std::pair{&peer, (int)DOK_GET_MASTINFO}, {&stranger, (int)DOK_GET_MASTINFO1}}) {
            RawHeader h;
            h.opCode = code;
            // Differs between the two request codes, so an answer to the other form could not pass
            // for this one.
            h.refCode = 900 + code;
            auto r = ask(*sender, h);
            ASSERT_TRUE(r.has_value()) << code;
            EXPECT_EQ(r->hdr.opCode, c.reply);
            EXPECT_EQ(r->hdr.refCode, 900 + code);
            if (c.reply != DOKE_OK) {
                // Sixteen bytes are the header alone.
                EXPECT_EQ(r->size, 16u) << "no body";
                continue;
            }
            masterInfo info;
            memset(&info, 0, sizeof info);
            XDR xdrs;
            xdrmem_create(&xdrs, r->body.data(), (u_int)r->body.size(), XDR_DECODE);
            ASSERT_TRUE(xdr_masterInfo(&xdrs, &info, &r->hdr));
            xdr_destroy(&xdrs);
            EXPECT_EQ(std::string(info.masterName) + " " + addrText(info.addr) + ":" +
                          std::to_string(ntohs(info.portno)),
                      c.named);
        }
    }
    // The last case leaves prevMasterPtr at v6. Both pointers are cleared before the node is
    // freed, so that the cluster does not keep an address of freed memory into the teardown.
    myClusterPtr->masterPtr = nullptr;
    myClusterPtr->prevMasterPtr = nullptr;
    freeHostNodes(v6, 0);
}

// Level 1 expects no timing line for the three requests. Level 2 expects one for both forms of the
// master request and still none for the cluster name.
TEST_F(MasterInfo, FromTimingLevelTwoTheAnswerIsTimed) {
    RawSender peer(kPeerAddr);
    for (int level : {1, 2}) {
        timinglevel = level;
        for (int code : {DOK_GET_MASTINFO, DOK_GET_MASTINFO1, DOK_GET_CLUSNAME}) {
            SCOPED_TRACE(std::to_string(level) + " " + std::to_string(code));
            // A capture of each answer's own lines: the log writes one of a
            // run of equal lines, and two answers may well take equal times.
            dok::test::LogCapture log;
            RawHeader h;
            h.opCode = code;
            ASSERT_TRUE(ask(peer, h).has_value());
            const bool timed = level == 2 && code != DOK_GET_CLUSNAME;
            EXPECT_EQ(log.contains("L1 masterInfoReq rtime "), timed) << log.text();
        }
    }
    timinglevel = 0;
}

// An XDR string is a four-byte length and the characters padded to a multiple of four: "hosta"
// takes 4 + 8 = 12 bytes. The header's length must equal this body size, without the header
// itself.
TEST_F(MasterInfo, ThePingAndTheClusterNameAreOneStringEach) {
    RawSender peer(kPeerAddr);
    struct Case {
        int code;
        const char* text;
    } cases[] = {{DOK_PING, "hosta"}, {DOK_GET_CLUSNAME, "local"}, {DOK_GET_CLUSNAME1, "local"}};
    for (const Case& c : cases) {
        RawHeader h;
        h.opCode = c.code;
        auto r = ask(peer, h);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, DOKE_OK);
        EXPECT_EQ(r->hdr.length, r->body.size());
        // A null pointer makes xdr_string allocate the text, which is why it is freed below; 64 is
        // the longest name it accepts.
        char* text = nullptr;
        XDR xdrs;
        xdrmem_create(&xdrs, r->body.data(), (u_int)r->body.size(), XDR_DECODE);
        ASSERT_TRUE(xdr_string(&xdrs, &text, 64));
        EXPECT_EQ(xdr_getpos(&xdrs), r->body.size()) << "nothing after the name";
        xdr_destroy(&xdrs);
        EXPECT_STREQ(text, c.text);
        free(text);
    }
}

// ---- Taking the master role --------------------------------------------------------

TEST_F(MasterInfo, TakingTheRoleMakesThisHostTheKnownMasterAndTheOthersUnavailable) {
    // Starts from another host as the known master, with marks on the servers that differ from the
    // expected results, so that a field left untouched would show. status[0] goes from 0 to
    // exactly HOST_STAT_UNAVAIL on the other hosts.
    masterMe = 0;
    myClusterPtr->masterPtr = peerNode_;
    myClusterPtr->masterKnown = 1;
    myClusterPtr->masterInactivityCount = 9;
    for (hostNode* n = myClusterPtr->servers; n != nullptr; n = n->next) {
        n->status[0] = 0;
        n->status[1] = 0x5;
        n->infoValid = 1;
        n->inactivityCount = 3;
        n->lastSeqNo = 12;
    }
    dok::test::LogCapture log;
    initNewMaster(1);
    EXPECT_EQ(myClusterPtr->masterPtr, localNode_);
    // The host that held the role is kept as the previous master, the one named when the current
    // one is lost.
    EXPECT_EQ(myClusterPtr->prevMasterPtr, peerNode_);
    EXPECT_EQ(myClusterPtr->masterKnown, 1);
    EXPECT_EQ(myClusterPtr->masterInactivityCount, 0);
    EXPECT_EQ(masterMe, 1);
    EXPECT_EQ(daemonId, 4);
    EXPECT_TRUE(log.contains("initNewMaster: This is now the master host.")) << log.text();
    for (hostNode* n = myClusterPtr->servers; n != nullptr; n = n->next) {
        SCOPED_TRACE(n->name);
        if (n == localNode_) {
            EXPECT_EQ(n->status[0], 0) << "this host is left as it is";
            EXPECT_EQ(n->infoValid, 1);
            continue;
        }
        EXPECT_EQ(n->status[0], HOST_STAT_UNAVAIL);
        EXPECT_EQ(n->status[1], 0) << "no busy bits";
        EXPECT_EQ(n->infoValid, 0);
        EXPECT_EQ(n->inactivityCount, 0);
        EXPECT_EQ(n->lastSeqNo, 0);
    }
}

}  // namespace
}  // namespace daemontest
