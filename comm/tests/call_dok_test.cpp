// Tests of the client's call to the daemon against fake daemons on loopback
// addresses: reply codes, retries, the daemon port, stale and foreign replies,
// following the master, multicast and server-host searches, and TCP calls.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/errors.h"
#include "base/log.h"
#include "comm/client/call_dok.h"
#include "comm/channel/channel.h"
#include "comm/names/host_cache.h"
#include "comm/client/query_api.h"
#include "comm/net/sockaddr.h"
#include "comm/tests/dok_client_fixture.h"
#include "tests/support/config_file.h"
#include "tests/support/fresh_process.h"
#include "tests/support/params.h"
#include "tests/support/log_capture.h"

using dok::test::Answer;
using dok::test::ok;
using dok::test::redirect;
using dok::test::refuse;

namespace {

std::string addrOfSlot(int slot) {
    char buf[64] = "";
    sockaddr_ntop_address(&sockIds_[slot], buf, sizeof buf, 0);
    return buf;
}

class CallDok : public DokClientTest {
protected:
    // Asks for the cluster name (no body) with the options; the answer in
    // *name. callDok_'s result.
    int askName(std::string* name, int options = 0, const char* host = nullptr, int code = DOK_GET_CLUSNAME) {
        char buf[KX_NAMELEN + 1] = "";
        stringLen s = {buf, KX_NAMELEN};
        int rc = callDok_(code, nullptr, nullptr, &s, (xdrproc_t)xdr_stringLen, host, options, nullptr);
        *name = buf;
        return rc;
    }
};

TEST(ReplyCodes, EveryRefusalHasItsErrorNumber) {
    struct Case {
        int reply;
        int error;
    } cases[] = {
        {2, 4},     {3, 21},    {4, 10},    {5, 11},    {6, 3},     {7, 6},     {8, 4},     {9, 14},
        {10, 15},   {11, 16},   {12, 19},   {13, 17},   {14, 18},   {15, 56},   {16, 57},   {17, 58},
        {18, 59},   {21, 66},   {22, 64},   {24, 90},   {25, 89},   {26, 101},  {28, 111},  {29, 118},
        {30, 119},  {31, 120},  {32, 121},  {33, 25},   {34, 80},   {35, 122},  {37, 123},  {38, 124},
        {39, 125},  {40, 127},  {41, 128},  {44, 135},  {45, 137},  {46, 138},  {47, 139},  {48, 2},
        {36, 10036},
        {20, 10020}, {1, 10001}, {99, 10099},
    };
    for (const Case& c : cases) {
        kxerrno = 0;
        err_return_(c.reply);
        EXPECT_EQ(kxerrno, c.error) << "reply code " << c.reply;
    }
}

TEST_F(CallDok, RefusalsReachTheCallerAsErrorNumbers) {
    // The code lives as long as the daemon's thread, not on this stack.
    auto code = std::make_shared<std::atomic<int>>(0);
    daemon("127.0.0.1").handle([code](const dok::test::Request&) { return std::vector<Answer>{refuse(code->load())}; });
    for (int c = 3; c <= 50; c++) {
        // 26 and 8 are answered by the leg itself; both map as the table says.
        *code = c;
        kxerrno = 0;
        std::string name;
        EXPECT_EQ(askName(&name), -1) << c;
        int before = kxerrno;
        err_return_(c);
        EXPECT_EQ(before, kxerrno) << "reply code " << c;
    }
}

TEST_F(CallDok, AnAnswerIsDecodedAndItsHeaderHandedOut) {
    daemon("127.0.0.1").always({ok(dok::test::nameBody("clusterX"))});
    char buf[KX_NAMELEN + 1] = "";
    stringLen s = {buf, KX_NAMELEN};
    NUVHeader hdr;
    ASSERT_EQ(callDok_(DOK_GET_CLUSNAME, nullptr, nullptr, &s, (xdrproc_t)xdr_stringLen, nullptr, 0, &hdr), 0);
    EXPECT_STREQ(buf, "clusterX");
    EXPECT_EQ(hdr.opCode, DOKE_OK);
    EXPECT_EQ(qal_dok_version, NUV_XDR_VERSION);

    // A body that does not decode is an XDR failure.
    daemons_.clear();
    daemon("127.0.0.1").always({ok(std::string("\0\0\0\x05", 4))});
    EXPECT_EQ(callDok_(DOK_GET_CLUSNAME, nullptr, nullptr, &s, (xdrproc_t)xdr_stringLen, nullptr, 0, &hdr), -1);
    EXPECT_EQ(kxerrno, KXE_XDR_ERROR);
}

TEST_F(CallDok, AttemptsFollowTheCountSetting) {
    auto& local = daemon("127.0.0.1");
    local.always({refuse(DOKE_MASTER_UNKNOWN)});
    struct Case {
        const char* value;
        int attempts;
        bool reported;
    } cases[] = {{"3", 3, false}, {"0", 1, true}, {"70000", 1, true}, {"2x", 1, true}, {nullptr, 1, false}};
    for (const Case& c : cases) {
        resetClient();
        setRow(GP_QAL_DOK_API_NTRIES, c.value);
        int before = local.count();
        std::string name;
        std::string log = dok::test::captureLog([&] { EXPECT_EQ(askName(&name), -1); }, LC_COMM);
        EXPECT_EQ(kxerrno, KXE_MASTER_UNKNOWN);
        EXPECT_EQ(local.count() - before, c.attempts) << (c.value ? c.value : "unset");
        EXPECT_EQ(getRetryNum(), c.attempts);
        size_t still = 0;
        for (size_t at = log.find("QAL daemon (DOK) not responding ... still trying"); at != std::string::npos;
             at = log.find("QAL daemon (DOK) not responding ... still trying", at + 1))
            still++;
        EXPECT_EQ(still, (size_t)c.attempts - 1);
        EXPECT_EQ(log.find("The value you set for QAL_DOK_API_NTRIES") != std::string::npos, c.reported)
            << (c.value ? c.value : "unset");
    }
}

TEST_F(CallDok, TheDaemonPortComesFromTheSettings) {
    // No port configured, the daemon in debug mode: the debug port.
    setRow(GP_QAL_DOK_PORT, nullptr);
    setRow(GP_QAL_DOK_DEBUG, "y");
    dok::test::FakeDok debugDaemon("127.0.0.1", DOK_DEBUG_PORT);
    debugDaemon.always({ok(dok::test::nameBody("debugCluster"))});
    std::string name;
    ASSERT_EQ(askName(&name), 0);
    EXPECT_EQ(name, "debugCluster");

    struct Case {
        const char* port;
        const char* debug;
    } bad[] = {{"65536", nullptr}, {"0", nullptr}, {"7x", nullptr}, {nullptr, nullptr}};
    for (const Case& c : bad) {
        resetClient();
        dok::test::setParam(GP_NUV_DOK_PORT, nullptr);
        dok::test::setParam(GP_NUV_DOK_DEBUG, nullptr);
        setRow(GP_QAL_DOK_PORT, c.port);
        setRow(GP_QAL_DOK_DEBUG, c.debug);
        kxerrno = 0;
        EXPECT_EQ(askName(&name), -1);
        EXPECT_EQ(kxerrno, KXE_DOK_NOT_SERVICE) << (c.port ? c.port : "no port");
    }
}

TEST_F(CallDok, AStaleReferenceNumberIsIgnored) {
    Answer stale = ok(dok::test::nameBody("stale"));
    stale.refDelta = 1;
    daemon("127.0.0.1").always({stale, ok(dok::test::nameBody("right"))});
    std::string name;
    ASSERT_EQ(askName(&name), 0);
    EXPECT_EQ(name, "right");
}

TEST_F(CallDok, ARedirectMovesTheCallToTheMaster) {
    addHost("master1", "127.0.0.3");
    auto& local = daemon("127.0.0.1");
    auto& master = daemon("127.0.0.3");
    local.always({redirect("master1", 7777)});
    master.always({ok(dok::test::nameBody("fromMaster"))});

    std::string name;
    ASSERT_EQ(askName(&name), 0);
    EXPECT_EQ(name, "fromMaster");
    EXPECT_EQ(local.count(), 1);
    EXPECT_EQ(master.count(), 1);
    EXPECT_EQ(addrOfSlot(DOK_CHAN_MASTER), "127.0.0.3");
    EXPECT_EQ(ntohs((uint16_t)sockaddr_getport(&sockIds_[DOK_CHAN_MASTER])), kDokPort);
    EXPECT_EQ(addrOfSlot(DOK_CHAN_TCP), "127.0.0.3");
    EXPECT_EQ(ntohs((uint16_t)sockaddr_getport(&sockIds_[DOK_CHAN_TCP])), 7777);
    EXPECT_EQ(masterknown_, 1);

    // Later calls go to the master straight away.
    ASSERT_EQ(askName(&name), 0);
    EXPECT_EQ(local.count(), 1);
    EXPECT_EQ(master.count(), 2);

    // A master that names itself again is a loop, not a master.
    master.always({redirect("master1", 7777)});
    EXPECT_EQ(askName(&name), -1);
    EXPECT_EQ(kxerrno, KXE_TIME_OUT);

    // A master name nobody knows.
    master.always({redirect("nowhere", 7777)});
    EXPECT_EQ(askName(&name), -1);
    EXPECT_EQ(kxerrno, KXE_MASTER_UNKNOWN);
}

TEST_F(CallDok, RepliesFromAnotherAddressAreIgnored) {
    addHost("evil", "127.0.0.9");
    auto& local = daemon("127.0.0.1");
    auto& evil = daemon("127.0.0.9");
    local.altSource("127.0.0.2");
    Answer forged = redirect("evil", kDokPort);
    forged.fromAlt = true;
    Answer forgedOk = ok(dok::test::nameBody("forged"));
    forgedOk.fromAlt = true;
    local.always({forged, forgedOk, ok(dok::test::nameBody("genuine"))});
    evil.always({ok(dok::test::nameBody("evil"))});

    std::string name;
    std::string log = dok::test::captureLog([&] { ASSERT_EQ(askName(&name), 0); });
    EXPECT_EQ(name, "genuine");
    EXPECT_EQ(evil.count(), 0);
    EXPECT_EQ(addrOfSlot(DOK_CHAN_MASTER), "127.0.0.1");
    EXPECT_NE(log.find("Ignored a reply from <127.0.0.2"), std::string::npos) << log;

    // A host may answer from any address the name service knows for it.
    nstest::dns().add("hosta", {"127.0.0.1", "127.0.0.2"});
    ns_deleteEntryByName_("hosta");
    local.always({forgedOk});
    ASSERT_EQ(askName(&name), 0);
    EXPECT_EQ(name, "forged");
}

TEST_F(CallDok, MasterCandidatesAreAskedAfterTheLocalHostInListOrder) {
    addHost("ha", "127.0.0.11");
    addHost("hb", "127.0.0.12");
    addHost("hc", "127.0.0.13");
    setRow(GP_QAL_MASTER_LIST, "ha hb hc");
    auto& hosta = daemon("127.0.0.1");
    daemon("127.0.0.11");
    auto& hb = daemon("127.0.0.12");
    auto& hc = daemon("127.0.0.13");
    hc.always({ok(dok::test::nameBody("fromHc"))});

    std::string name;
    ASSERT_EQ(askName(&name), 0);
    EXPECT_EQ(name, "fromHc");
    // The answer may come before the silent daemons' threads have recorded
    // what they were sent; the kernel's receive stamps give the order.
    ASSERT_TRUE(hosta.awaitRequests(1));
    ASSERT_TRUE(hb.awaitRequests(1));
    ASSERT_TRUE(hc.awaitRequests(1));
    dok::test::Request first = hosta.requests()[0];
    dok::test::Request second = hb.requests()[0];
    dok::test::Request third = hc.requests()[0];
    EXPECT_TRUE(dok::test::receivedBefore(first, second)) << "the local host first";
    EXPECT_TRUE(dok::test::receivedBefore(second, third)) << "then the list from its second host on";
    EXPECT_STREQ(dokMasterList, "hb hc ha");
}

TEST_F(CallDok, ANamedHostThatIsSilentFailsWithoutFallingBack) {
    quietLimits();
    addHost("quiet", "127.0.0.20");
    auto& local = daemon("127.0.0.1");
    local.always({ok(dok::test::nameBody("local"))});
    daemon("127.0.0.20");
    std::string name;
    EXPECT_EQ(askName(&name, 0, "quiet"), -1);
    EXPECT_EQ(kxerrno, KXE_TIME_OUT);
    EXPECT_EQ(local.count(), 0);

    EXPECT_EQ(askName(&name, 0, "unknown-host"), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_HOST);
}

TEST_F(CallDok, ANamedHostIsAskedOnItsOwnOrThroughThePrimarySocket) {
    addHost("other", "127.0.0.21");
    auto& other = daemon("127.0.0.21");
    other.always({ok(dok::test::nameBody("other"))});
    std::string name;
    ASSERT_EQ(askName(&name, 0, "other"), 0);
    EXPECT_EQ(name, "other");
    EXPECT_GE(dokchans_[DOK_CHAN_UNBOUND], 0);
    EXPECT_EQ(dokchans_[DOK_CHAN_PRIMARY], -1);

    ASSERT_EQ(askName(&name, CALL_DOK_HOST_PRIMARY, "other"), 0);
    EXPECT_EQ(addrOfSlot(DOK_CHAN_PRIMARY), "127.0.0.21");
    EXPECT_EQ(other.count(), 2);
}

TEST_F(CallDok, InAVirtualClusterAHostNamesItsOwnPort) {
    addHost("vhost", "127.0.0.22");
    dok::test::FakeDok own("127.0.0.22", kDokPort + 7);
    own.always({ok(dok::test::nameBody("ownPort"))});
    virtualCluster = 1;
    std::string name;
    int rc = askName(&name, 0, "vhost:36107");
    int longName = askName(&name, 0, (std::string(65, 'v') + ":36107").c_str());
    int err = kxerrno;
    virtualCluster = 0;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(own.count(), 1);
    // The name part must fit a host name.
    EXPECT_EQ(longName, -1);
    EXPECT_EQ(err, KXE_BAD_HOST);
}

TEST_F(CallDok, SilentMasterAndLocalDaemonMeanTheDaemonIsDown) {
    quietLimits();
    auto& local = daemon("127.0.0.1");
    std::string name;
    EXPECT_EQ(askName(&name), -1);
    EXPECT_EQ(kxerrno, KXE_DOK_DOWN);
    // Once on the MASTER socket (at the local host until a master is known),
    // twice on the PRIMARY socket. The daemon's thread may record the last
    // one after the call has given up.
    EXPECT_TRUE(local.awaitRequests(3));
    EXPECT_EQ(local.count(), 3);
}

TEST_F(CallDok, ServerHostsAreAskedInTurnWhenNoMasterIsKnown) {
    // Every host here answers: a reply slow to come must not be taken for
    // silence and send the request on to the next host.
    dok::test::ScopedHook spacing(callDokSpacingMs, 1000 * std::stoi(kAnsweringLimit));
    addHost("h1", "127.0.0.31");
    addHost("h2", "127.0.0.32");
    auto& local = daemon("127.0.0.1");
    auto& h1 = daemon("127.0.0.31");
    auto& h2 = daemon("127.0.0.32");
    local.always({ok(dok::test::nameBody("local"))});
    std::string name;
    ASSERT_EQ(askName(&name), 0);  // the MASTER socket is open from now on

    setRow(GP_QAL_SERVER_HOSTS, "h1 h2");
    local.always({refuse(DOKE_MASTER_UNKNOWN)});
    h1.always({refuse(DOKE_MASTER_UNKNOWN)});
    h2.always({ok(dok::test::nameBody("fromH2"))});
    ASSERT_EQ(askName(&name), 0);
    EXPECT_EQ(name, "fromH2");
    EXPECT_EQ(h1.count(), 1);
    EXPECT_EQ(h2.count(), 1);

    // Not for load requests.
    EXPECT_EQ(askName(&name, 0, nullptr, DOK_LOAD_REQ), -1);
    EXPECT_EQ(kxerrno, KXE_MASTER_UNKNOWN);
    EXPECT_EQ(h1.count(), 1);
    EXPECT_EQ(h2.count(), 1);

    // Every server host without a master: the call fails.
    h2.always({refuse(DOKE_CONF_NOT_READY)});
    EXPECT_EQ(askName(&name), -1);
    EXPECT_EQ(kxerrno, KXE_SLAVE_CONF_NOT_READY);
    // A server host that redirects ends the search.
    h1.always({redirect("h2", kDokPort)});
    EXPECT_EQ(askName(&name), -1);
    EXPECT_EQ(kxerrno, KXE_MASTER_UNKNOWN);
    EXPECT_EQ(h2.count(), 2);
}

// Where nobody listens on the daemon port the kernel says so at once: the
// call fails with "DOK is down" instead of waiting out its time-outs, while
// a host that answers among those asked still gets its answer.
TEST_F(CallDok, APortWithoutADaemonMeansTheDaemonIsDownAtOnce) {
    addHost("nobody", "127.0.0.40");
    addHost("hb", "127.0.0.41");
    addHost("hc", "127.0.0.42");
    std::string name;

    // A named host.
    EXPECT_EQ(askName(&name, 0, "nobody"), -1);
    EXPECT_EQ(kxerrno, KXE_DOK_DOWN);
    EXPECT_EQ(askName(&name, CALL_DOK_HOST_PRIMARY, "nobody"), -1);
    EXPECT_EQ(kxerrno, KXE_DOK_DOWN);

    // The master slot at the local host, then the local daemon.
    EXPECT_EQ(askName(&name), -1);
    EXPECT_EQ(kxerrno, KXE_DOK_DOWN);

    // A search of the master list: every host refuses.
    setRow(GP_QAL_MASTER_LIST, "hb hc");
    resetClient();
    EXPECT_EQ(askName(&name), -1);
    EXPECT_EQ(kxerrno, KXE_DOK_DOWN);

    // One host refusing does not end the search.
    resetClient();
    auto& hc = daemon("127.0.0.42");
    hc.always({ok(dok::test::nameBody("fromHc"))});
    ASSERT_EQ(askName(&name), 0);
    EXPECT_EQ(name, "fromHc");

    // A refusal of a request that did not wait says nothing of the next one.
    setRow(GP_QAL_MASTER_LIST, nullptr);
    resetClient();
    addHost("other", "127.0.0.43");
    daemon("127.0.0.43").always({ok(dok::test::nameBody("other"))});
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(callDok_(DOK_GET_CLUSNAME, nullptr, nullptr, nullptr, nullptr, "nobody", CALL_DOK_NOWAIT, nullptr),
                  0);
        ASSERT_EQ(askName(&name, 0, "other"), 0);
        EXPECT_EQ(name, "other");
    }
}

TEST_F(CallDok, AnAnswerTooLargeForADatagramIsAskedAgainOverTcpAtOnce) {
    addHost("master1", "127.0.0.3");
    // Each daemon says its answer does not fit a datagram and gives it whole
    // over TCP.
    auto wholeOverTcp = [](const char* text) {
        return [text](const dok::test::Request& req) {
            return std::vector<Answer>{req.tcp ? ok(dok::test::nameBody(text)) : refuse(DOKE_REPLY_TOO_LARGE)};
        };
    };
    auto& local = daemon("127.0.0.1");
    auto& master = daemon("127.0.0.3");
    local.handle(wholeOverTcp("fromLocal"));
    master.handle(wholeOverTcp("fromMaster1"));
    struct Case {
        const char* host;
        dok::test::FakeDok* asked;
        const char* answer;
    } cases[] = {{nullptr, &local, "fromLocal"}, {"master1", &master, "fromMaster1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host != nullptr ? c.host : "the local daemon");
        const int connections = c.asked->connections();
        std::string name;
        ASSERT_EQ(askName(&name, 0, c.host), 0) << kx_sysmsg();
        EXPECT_EQ(name, c.answer);
        EXPECT_EQ(c.asked->connections(), connections + 1) << "the same daemon, over TCP";
        std::vector<dok::test::Request> asked = c.asked->requests();
        ASSERT_GE(asked.size(), 2u);
        EXPECT_FALSE(asked[asked.size() - 2].tcp);
        EXPECT_TRUE(asked.back().tcp);
        EXPECT_EQ(asked.back().hdr.refCode, asked[asked.size() - 2].hdr.refCode) << "the same request";
    }
    EXPECT_EQ(local.count() + master.count(), 4) << "no further attempt";

    // A daemon that cannot give it over TCP either fails the call.
    master.always({refuse(DOKE_REPLY_TOO_LARGE)});
    std::string name;
    EXPECT_EQ(askName(&name, 0, "master1"), -1);
    EXPECT_EQ(kxerrno, KXE_MSG_FAILED);
}

TEST_F(CallDok, SendOnlyDoesNotWait) {
    auto& local = daemon("127.0.0.1");
    EXPECT_EQ(callDok_(DOK_RELOAD_PASSWD, nullptr, nullptr, nullptr, nullptr, nullptr, CALL_DOK_NOWAIT, nullptr), 0);
    EXPECT_TRUE(local.awaitRequests(1));
    EXPECT_EQ(local.count(DOK_RELOAD_PASSWD), 1);
}

class CallDokTcp : public CallDok {
protected:
    void SetUp() override {
        CallDok::SetUp();
        if (IsSkipped())
            return;
        addHost("master1", "127.0.0.3");
        addHost("master2", "127.0.0.4");
        local_ = &daemon("127.0.0.1");
        master_ = &daemon("127.0.0.3");
        local_->always({dok::test::masterIs("master1", kDokPort)});
        master_->always({ok(dok::test::nameBody("viaTcp"))});
    }
    dok::test::FakeDok* local_ = nullptr;
    dok::test::FakeDok* master_ = nullptr;
};

TEST_F(CallDokTcp, TheConnectionIsClosedUnlessAskedToKeepIt) {
    std::string name;
    ASSERT_EQ(askName(&name, CALL_DOK_TCP), 0);
    EXPECT_EQ(name, "viaTcp");
    EXPECT_EQ(local_->count(DOK_GET_MASTINFO), 1);  // asked who the master is
    EXPECT_EQ(dokchans_[DOK_CHAN_TCP], -1);
    EXPECT_EQ(master_->connections(), 1);

    ASSERT_EQ(askName(&name, CALL_DOK_TCP | CALL_DOK_KEEP_CONN), 0);
    EXPECT_GE(dokchans_[DOK_CHAN_TCP], 0);
    ASSERT_EQ(askName(&name, CALL_DOK_TCP | CALL_DOK_KEEP_CONN), 0);
    EXPECT_EQ(master_->connections(), 2);
    EXPECT_EQ(master_->count(), 3);
    EXPECT_EQ(local_->count(DOK_GET_MASTINFO), 1);
    ASSERT_EQ(askName(&name, CALL_DOK_TCP), 0);
    EXPECT_EQ(dokchans_[DOK_CHAN_TCP], -1);
    EXPECT_EQ(master_->connections(), 2);
}

TEST_F(CallDokTcp, ARedirectOverTcpIsFollowedOnce) {
    auto& master2 = daemon("127.0.0.4");
    master_->always({redirect("master2", kDokPort)});
    master2.always({ok(dok::test::nameBody("fromMaster2"))});
    std::string name;
    ASSERT_EQ(askName(&name, CALL_DOK_TCP), 0);
    EXPECT_EQ(name, "fromMaster2");
    EXPECT_EQ(addrOfSlot(DOK_CHAN_MASTER), "127.0.0.4");

    // Redirected again and again: the daemon is taken as down.
    master2.always({redirect("master1", kDokPort)});
    EXPECT_EQ(askName(&name, CALL_DOK_TCP), -1);
    EXPECT_EQ(kxerrno, KXE_DOK_DOWN);
}

TEST_F(CallDokTcp, NestedCallsOfATcpCallMakeOneAttemptEach) {
    setRow(GP_QAL_DOK_API_NTRIES, "3");
    local_->always({refuse(DOKE_MASTER_UNKNOWN)});
    std::string name;
    EXPECT_EQ(askName(&name, CALL_DOK_TCP), -1);
    EXPECT_EQ(kxerrno, KXE_MASTER_UNKNOWN);
    // Three TCP attempts, each asking once who the master is.
    EXPECT_EQ(local_->count(DOK_GET_MASTINFO), 3);
    EXPECT_EQ(dokTcpCallActive, 0);
}

TEST_F(CallDokTcp, ARefusedConnectionMeansTheMasterIsDown) {
    setRow(GP_QAL_MASTER_LIST, "hostz");  // this host is no master candidate
    addHost("hostz", "127.0.0.40");
    addHost("gone", "127.0.0.5");
    local_->always({dok::test::masterIs("gone", kDokPort)});
    std::string name;
    EXPECT_EQ(askName(&name, CALL_DOK_TCP), -1);
    EXPECT_EQ(kxerrno, KXE_DOK_DOWN);
    EXPECT_EQ(masterDokDown, 1);
    // Asked once more who the master is before giving up.
    EXPECT_EQ(local_->count(DOK_GET_MASTINFO), 2);
    EXPECT_TRUE(sockaddr_isaddrspecial(&sockIds_[DOK_CHAN_TCP], SOCKADDR_ANY));
}

TEST_F(CallDokTcp, OneExchangeWithANamedHost) {
    char sbuf[256];
    XDR xdrs;
    xdrmem_create(&xdrs, sbuf, sizeof sbuf, XDR_ENCODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_GET_CLUSNAME;
    ASSERT_TRUE(xdr_encodeMsg_NUV(&xdrs, nullptr, &hdr, nullptr, 0, nullptr));
    char* reply = nullptr;
    NUVHeader rhdr;
    int n = cmdCallDOK_("master1", sbuf, (int)xdr_getpos(&xdrs), &reply, &rhdr, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(rhdr.opCode, DOKE_OK);
    EXPECT_EQ(n, (int)dok::test::nameBody("viaTcp").size());
    free(reply);
    EXPECT_EQ(master_->connections(), 1);

    EXPECT_EQ(cmdCallDOK_("unknown-host", sbuf, (int)xdr_getpos(&xdrs), &reply, &rhdr, 0), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_HOST);
    addHost("nobody", "127.0.0.6");
    EXPECT_EQ(cmdCallDOK_("nobody", sbuf, (int)xdr_getpos(&xdrs), &reply, &rhdr, 0), -1);
    EXPECT_EQ(kxerrno, KXE_DOK_DOWN);
}

// A call before the configuration is read (while it is fetched from the
// master, say) must not fix the default time-outs.
void callTimeOutsRun() {
    dok::test::setParam(GP_QAL_DOK_PORT, "36100");
    char req[16] = {};
    char* reply = nullptr;
    NUVHeader hdr;
    auto call = [&] {
        cmdCallDOK_(nullptr, req, 0, &reply, &hdr, 0);  // no host: only the settings are read
        return std::to_string(dokConnTimeout) + "/" + std::to_string(dokRecvTimeout);
    };
    std::string before = call();
    int rc = dok::test::readConfigurationWith("QAL_DOK_PORT=36100\nQAL_API_CONNTIMEOUT=4\nQAL_API_RECVTIMEOUT=3\n");
    std::string after = call();
    dok::test::setParam(GP_QAL_API_RECVTIMEOUT, "9");
    fprintf(stderr, "rc=%d timeouts=%s,%s,%s\n", rc, before.c_str(), after.c_str(), call().c_str());
}

TEST(CallTimeOuts, DecidedOnlyOnceTheConfigurationIsRead) {
    dok::test::inFreshProcess(callTimeOutsRun, "rc=0 timeouts=5/20,4/3,4/3");
}

TEST_F(CallDok, ForgettingTheChannelsLetsTheNextCallMakeThemAgain) {
    daemon("127.0.0.1").always({ok(dok::test::nameBody("x"))});
    std::string name;
    ASSERT_EQ(askName(&name), 0);
    ASSERT_GE(dokchans_[DOK_CHAN_MASTER], 0);
    chanCloseAll_();
    for (int ch : dokchans_)
        EXPECT_EQ(ch, -1);
    ASSERT_EQ(askName(&name), 0);
}

}  // namespace
