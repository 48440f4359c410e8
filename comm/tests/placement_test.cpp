// Tests of the placement client against a fake master: the request it sends
// for each way of asking, the flattened reply, and the argument rules.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "base/errors.h"
#include "comm/channel/conn_table.h"
#include "comm/client/placement.h"
#include "comm/tests/dok_client_fixture.h"

using dok::test::Answer;
using dok::test::encodeBody;
using dok::test::ok;
using dok::test::refuse;

namespace {

// Only numbers and names are packed here, with no check on them, so a test can send a count such
// as -1 that a sound master would not. The reply struct merely points into entries, so it has to
// be encoded before the vector goes out of scope. A name too long for hostName is cut to fit.
std::string placeBody(std::vector<std::pair<const char*, int>> hosts) {
    std::vector<placeEntry> entries(hosts.size());
    for (size_t i = 0; i < hosts.size(); i++) {
        memset(&entries[i], 0, sizeof entries[i]);
        snprintf(entries[i].hostName, sizeof entries[i].hostName, "%s", hosts[i].first);
        entries[i].taskCount = hosts[i].second;
    }
    placeReply reply = {(int)hosts.size(), entries.data()};
    return encodeBody((xdrproc_t)xdr_placeReply, &reply);
}

// Each test sets what the master will say with placeAnswer, calls the client, then reads back what
// was sent with lastRequest. The handler stays the same throughout and looks up placeAnswers_ on
// every request, so an answer can be changed in mid-test.
class Placement : public DokClientTest {
protected:
    void SetUp() override {
        DokClientTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked again
        // here before the master is used.
        if (IsSkipped())
            return;
        addHost("ha", "127.0.0.61");
        addHost("hb", "127.0.0.62");
        master_ = &daemon("127.0.0.1");
        // This default places 2 + 1 = 3 tasks. A test that keeps it must ask for at least three,
        // or the client rejects the reply as more than it wanted.
        placeAnswer({ok(placeBody({{"ha", 2}, {"hb", 1}}))});
        // The lookups of master and cluster names get fixed answers, so a refusal set by a test
        // reaches only the placement request and not the steps before it.
        master_->handle([this](const dok::test::Request& r) {
            std::lock_guard<std::mutex> lock(mu_);
            if (r.hdr.opCode == DOK_GET_MASTINFO)
                return std::vector<Answer>{dok::test::masterIs("hosta", kDokPort)};
            if (r.hdr.opCode == DOK_GET_CLUSNAMES)
                return std::vector<Answer>{ok(dok::test::clusterListBody("clusterX"))};
            return placeAnswers_;
        });
    }
    void TearDown() override {
        cleanupPlacement();
        DokClientTest::TearDown();
    }
    void placeAnswer(std::vector<Answer> answers) {
        std::lock_guard<std::mutex> lock(mu_);
        placeAnswers_ = std::move(answers);
    }
    // The last placement request the master received.
    bool lastRequest(decisionReq* req) {
        // The loop runs to the end so that the newest match wins. last_ outlives the call: if
        // nothing new was sent, the earlier request is decoded again.
        for (auto& r : master_->requests())
            if (r.hdr.opCode == DOK_PLACEMENT)
                last_ = r;
        // XDR decoding allocates memory where it finds a null pointer and writes through any
        // other, so the struct must be zeroed first. The caller then owns the result and releases
        // it with xdr_qalfree.
        memset(req, 0, sizeof *req);
        return last_.tcp && dok::test::decodeBody((xdrproc_t)xdr_decisionReq, req, last_);
    }
    static std::vector<std::string> names(char** list, int n) {
        return std::vector<std::string>(list, list + n);
    }

    std::mutex mu_;
    // Guarded by mu_, since the handler reads it while a test may replace it.
    std::vector<Answer> placeAnswers_;
    dok::test::Request last_;
    dok::test::FakeDok* master_ = nullptr;
};

TEST_F(Placement, OneNamePerPlacedTask) {
    int n = 3;
    char** hosts = kx_placereq("select[mem>10]", &n, 1, nullptr);
    ASSERT_NE(hosts, nullptr);
    // The count is passed both ways: n goes in as the number wanted and comes back as the length
    // of the list. Here ha with 2 tasks and hb with 1 become three names in reply order.
    EXPECT_EQ(names(hosts, n), (std::vector<std::string>{"ha", "ha", "hb"}));
    decisionReq req;
    ASSERT_TRUE(lastRequest(&req));
    EXPECT_EQ(req.decisionKind, 0);
    EXPECT_EQ(req.numHosts, 3);
    EXPECT_EQ(req.options, 1);
    EXPECT_STREQ(req.reqName, " ");
    EXPECT_STREQ(req.resReq, "select[mem>10]");
    ASSERT_EQ(req.numNames, 1);
    EXPECT_STREQ(req.hostNames[0], "hosta");
    xdr_qalfree((xdrproc_t)xdr_decisionReq, &req, nullptr);
}

TEST_F(Placement, HowManyHostsAreAskedFor) {
    // A count of 0 is sent as 99999 and bit 1 is taken out of the options, so 1 becomes 0 and 3
    // becomes 2. Other bits pass through.
    struct Case {
        bool nullCount;
        int count;
        int options;
        int sentHosts;
        int sentOptions;
    } cases[] = {
        {true, 0, 1, 1, 1},        // no count: exactly one
        {false, 0, 1, 99999, 0},   // as many as are eligible: not "exactly"
        {false, 0, 3, 99999, 2},
        {false, 5, 1, 5, 1},
    };
    // One task only, because the first case asks for a single host and a larger reply would be
    // rejected.
    placeAnswer({ok(placeBody({{"ha", 1}}))});
    for (const Case& c : cases) {
        // The call writes the resulting count through the pointer, so it gets a copy and the case
        // stays as it was.
        int n = c.count;
        ASSERT_NE(kx_placereq(nullptr, c.nullCount ? nullptr : &n, c.options, "hb"), nullptr);
        decisionReq req;
        ASSERT_TRUE(lastRequest(&req));
        EXPECT_EQ(req.numHosts, c.sentHosts);
        EXPECT_EQ(req.options, c.sentOptions);
        EXPECT_STREQ(req.resReq, "");
        EXPECT_STREQ(req.hostNames[0], "hb");
        xdr_qalfree((xdrproc_t)xdr_decisionReq, &req, nullptr);
    }
}

TEST_F(Placement, ConnectedHostsArePreferred) {
    ASSERT_EQ(connected_("ha", 40, -1, -1), 0);
    int n = 3;
    ASSERT_NE(kx_placereq(nullptr, &n, 0, nullptr), nullptr);
    decisionReq req;
    ASSERT_TRUE(lastRequest(&req));
    // The host in the connection table is added behind the usual first name, which makes two.
    ASSERT_EQ(req.numNames, 2);
    EXPECT_STREQ(req.hostNames[1], "ha");
    xdr_qalfree((xdrproc_t)xdr_decisionReq, &req, nullptr);
}

TEST_F(Placement, AmongNamedHostsAndClusters) {
    char a[] = "ha", cl[] = "clusterX";
    char* list[] = {a, cl};
    placeAnswer({ok(placeBody({{"ha", 1}, {"hb", 1}}))});
    int n = 0;  // as many as listed
    char** hosts = kx_placeofhosts(nullptr, &n, 1, nullptr, list, 2);
    ASSERT_NE(hosts, nullptr);
    EXPECT_EQ(n, 2);
    decisionReq req;
    ASSERT_TRUE(lastRequest(&req));
    EXPECT_EQ(req.decisionKind, 1);
    // With a list, a count of 0 becomes the list's length, here 2, and not 99999 as in
    // kx_placereq. The "exactly" bit is dropped in the same way.
    EXPECT_EQ(req.numHosts, 2);
    EXPECT_EQ(req.options, 0);
    ASSERT_EQ(req.numNames, 3);
    EXPECT_STREQ(req.hostNames[1], "ha");
    EXPECT_STREQ(req.hostNames[2], "clusterX");
    xdr_qalfree((xdrproc_t)xdr_decisionReq, &req, nullptr);

    char bad[] = "unknown-host";
    char* badList[] = {bad};
    // n is 2 from the call before, so it is the name that is refused: it is neither a host added
    // in SetUp nor the cluster the master reports.
    EXPECT_EQ(kx_placeofhosts(nullptr, &n, 0, nullptr, badList, 1), nullptr);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
}

TEST_F(Placement, BadArgumentsSendNothing) {
    char a[] = "ha";
    char* list[] = {a};
    int n = 1;
    // The calls are wrapped so that each one runs inside the loop, after kxerrno has been cleared.
    struct Case {
        std::function<char**()> call;
    } cases[] = {
        {[&] { return kx_placeofhosts(nullptr, &n, 0, nullptr, list, 0); }},
        {[&] { return kx_placeofhosts(nullptr, &n, 0, nullptr, nullptr, 1); }},
        {[&] { return kx_placereq(std::string(512, 'r').c_str(), &n, 0, nullptr); }},
        {[&] {
            int negative = -2;
            return kx_placereq(nullptr, &negative, 0, nullptr);
        }},
    };
    for (auto& c : cases) {
        kxerrno = 0;
        EXPECT_EQ(c.call(), nullptr);
        EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    }
    EXPECT_EQ(master_->count(DOK_PLACEMENT), 0);
    // 511 characters are fine.
    n = 3;
    // The longest accepted string is one shorter than the 512 refused above. n had to be raised to
    // 3 to make room for the default reply.
    ASSERT_NE(kx_placereq(std::string(511, 'r').c_str(), &n, 0, nullptr), nullptr);
}

TEST_F(Placement, RefusalsAndImpossibleReplies) {
    int n = 2;
    placeAnswer({refuse(DOKE_NOT_ENOUGH_HOSTS)});
    EXPECT_EQ(kx_placereq(nullptr, &n, 1, nullptr), nullptr);
    EXPECT_EQ(kxerrno, KXE_TOO_FEW_HOSTS);
    placeAnswer({refuse(DOKE_NO_ELIGIBLE_HOST)});
    EXPECT_EQ(kx_placereq(nullptr, &n, 1, nullptr), nullptr);
    EXPECT_EQ(kxerrno, KXE_NO_ELIGIBLE_HOST);

    // More tasks than asked for, or a negative count, is no placement.
    placeAnswer({ok(placeBody({{"ha", 2}, {"hb", 1}}))});
    EXPECT_EQ(kx_placereq(nullptr, &n, 1, nullptr), nullptr);
    EXPECT_EQ(kxerrno, KXE_DOK_PROTOCOL);
    // The sum, 2 - 1 = 1, would be within the two asked for, so each entry's count has to be
    // checked by itself.
    placeAnswer({ok(placeBody({{"ha", 2}, {"hb", -1}}))});
    EXPECT_EQ(kx_placereq(nullptr, &n, 1, nullptr), nullptr);
    EXPECT_EQ(kxerrno, KXE_DOK_PROTOCOL);

    placeAnswer({ok(placeBody({}))});
    char** hosts = kx_placereq(nullptr, &n, 0, nullptr);
    // An empty placement is a success: the list is not null and n is 0. Null is kept for errors.
    ASSERT_NE(hosts, nullptr);
    EXPECT_EQ(n, 0);
}

TEST_F(Placement, APreparedRequest) {
    decisionReq req;
    memset(&req, 0, sizeof req);
    req.decisionKind = 1;
    req.numHosts = 3;
    strcpy(req.reqName, " ");
    req.numNames = 2;
    // Slot 0 stays null for placement_ to fill in; it goes out as "hosta" below. The call takes
    // over the array and leaves hostNames null, so the caller must not free it.
    req.hostNames = static_cast<char**>(calloc(2, sizeof(char*)));
    req.hostNames[1] = strdup("hb");
    int n = 0;
    // The number wanted comes from req.numHosts, so n may start at 0 and serves only to return the
    // count.
    char** hosts = placement_("order[r1m]", &req, nullptr, &n);
    ASSERT_NE(hosts, nullptr);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(req.hostNames, nullptr);
    decisionReq sent;
    ASSERT_TRUE(lastRequest(&sent));
    ASSERT_EQ(sent.numNames, 2);
    EXPECT_STREQ(sent.hostNames[0], "hosta");
    EXPECT_STREQ(sent.hostNames[1], "hb");
    EXPECT_STREQ(sent.resReq, "order[r1m]");
    xdr_qalfree((xdrproc_t)xdr_decisionReq, &sent, nullptr);
    EXPECT_EQ(cleanupPlacement(), 0);
    // A second cleanup with nothing left to release must succeed as well, since TearDown calls it
    // once more.
    EXPECT_EQ(cleanupPlacement(), 0);
}

}  // namespace
