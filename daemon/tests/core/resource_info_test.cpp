// The resource-information query through the dispatcher on a real socket:
// every resource or the named ones, the host filter, the refusals, the
// non-master's redirection, and the reply's release on every path.
#include <gtest/gtest.h>

#include "base/log_mask.h"
#include "base/toolkit.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/tests/rvmod_fixture.h"
#include "daemon/master/resource_info.h"
#include "daemon/model/resource_instance.h"
#include "daemon/tests/decision_fixture.h"
#include "daemon/tests/dispatch_fixture.h"
#include "daemon/tests/handler_call.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;

// A decoded reply: per resource its name and, per instance, its value and
// hosts.
struct Instance {
    std::string value;
    std::vector<std::string> hosts;
    // Memberwise equality over vectors is ordered, so an expected value fixes the order of the
    // hosts as well as which ones they are.
    bool operator==(const Instance&) const = default;
};
struct Resource {
    std::string name;
    std::vector<Instance> instances;
    bool operator==(const Resource&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails. kBig
// prints as "bigmem{1:hosta,hostb, 2:hostc, }".
void PrintTo(const Resource& r, std::ostream* os) {
    *os << r.name << "{";
    for (const Instance& i : r.instances) {
        *os << i.value << ":";
        for (const std::string& h : i.hosts)
            *os << h << ",";
        *os << " ";
    }
    *os << "}";
}

class ResourceInfo : public DecisionDaemon {
protected:
    void SetUp() override {
        DecisionDaemon::SetUp();
        // A fatal failure or a skip in the base SetUp only returns from that function, so without
        // this check the lines below would go on with a half-built fixture.
        if (HasFatalFailure() || IsSkipped())
            return;
        // bigmem: "1" on hosta and hostb, "2" on hostc; b1: "3" on hostc.
        hostNode* ab[] = {hosta_, hostb_};
        // Hosts are passed as a count and an array. A single host needs no array of its own:
        // &hostc_ with count 1 serves below.
        hostResource* big = addResource("bigmem", 2, ab, "1", -1, nullptr, 0);
        ASSERT_NE(big, nullptr);
        ASSERT_EQ(addHostInstance(big, 1, &hostc_, "2", -1, nullptr, 0), 0);
        ASSERT_NE(addResource("b1", 1, &hostc_, "3", -1, nullptr, 0), nullptr);
    }
    void TearDown() override { DecisionDaemon::TearDown(); }

    // Encodes a request body in XDR form for ask14 or callOnChannel. The names are taken by value
    // because the request struct wants writable char pointers, and ptrs points straight into these
    // copies, so they must not change before encoding ends.
    static std::string body(std::vector<std::string> names, const char* host, int options = 0) {
        std::vector<char*> ptrs;
        for (std::string& n : names)
            ptrs.push_back(n.data());
        std::string h = host;
        struct resourceInfoReq req = {(int)names.size(), ptrs.data(), h.data(), options};
        std::vector<char> buf(8192);
        XDR xdrs;
        xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        EXPECT_TRUE(xdr_resourceInfoReq(&xdrs, &req, nullptr));
        // The position after encoding is the number of bytes written, so the body holds just those
        // and not the rest of the 8192-byte buffer.
        size_t len = xdr_getpos(&xdrs);
        xdr_destroy(&xdrs);
        return std::string(buf.data(), len);
    }

    // The reply's code and, for DOKE_OK, its resources.
    std::pair<int, std::vector<Resource>> ask14(const std::string& b, int ref) {
        // Without an answer the result is code 0 and no resources. An answer's reference code must
        // be the one sent, which ties it to this request.
        auto r = ask(*peer_, RawHeader{DOK_GET_RESOUINFO, ref}, b);
        if (!r.has_value())
            return {0, {}};
        EXPECT_EQ(r->hdr.refCode, ref);
        if (r->hdr.opCode != DOKE_OK) {
            EXPECT_EQ(r->hdr.length, 0u) << "no body";
            return {r->hdr.opCode, {}};
        }
        std::string copy = r->body;
        XDR xdrs;
        xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
        // The reply must start zeroed: XDR decoding allocates where it finds a null pointer and
        // would write through any other value.
        resourceInfoReply reply = {};
        bool ok = xdr_resourceInfoReply(&xdrs, &reply, &r->hdr);
        xdr_destroy(&xdrs);
        EXPECT_TRUE(ok);
        std::vector<Resource> out;
        // Testing ok in the loop condition keeps a reply that failed to decode from being walked,
        // while control still reaches the release below.
        for (int i = 0; ok && i < reply.numResources; i++) {
            Resource res{reply.resInfo[i].resourceName, {}};
            for (int k = 0; k < reply.resInfo[i].numInstances; k++) {
                const resInstanceEntry& e = reply.resInfo[i].instances[k];
                // The value and host names are copied into std::string here, so the result stays
                // valid once the decoded reply is released.
                Instance in{e.value, {}};
                for (int h = 0; h < e.numHosts; h++)
                    in.hosts.emplace_back(e.hostNames[h]);
                res.instances.push_back(in);
            }
            out.push_back(res);
        }
        // Releases what decoding allocated, and has to come after the last read of reply. It also
        // runs when decoding failed partway.
        xdr_qalfree((xdrproc_t)xdr_resourceInfoReply, &reply, &r->hdr);
        return {DOKE_OK, out};
    }
};

const Resource kBig = {"bigmem", {{"1", {"hosta", "hostb"}}, {"2", {"hostc"}}}};
const Resource kB1 = {"b1", {{"3", {"hostc"}}}};

TEST_F(ResourceInfo, EveryResourceOrTheNamedOnesWithTheirInstancesAndHosts) {
    struct Case {
        const char* what;
        // One empty name asks for every resource. Names may repeat, but the answer holds no more
        // entries than there are resources: "b1" asked three times against bigmem and b1 gives two
        // entries.
        std::vector<std::string> names;
        // A single space means no host filter, whereas an empty string is looked up as a host and
        // refused.
        const char* host;
        int code;
        // A filter picks whole instances, not single hosts: hostb keeps instance "1" with hosta
        // still listed. A resource left with no instance stays in the answer, as b1 does under
        // hostb.
        std::vector<Resource> resources;
    } cases[] = {
        {"every resource", {""}, " ", DOKE_OK, {kBig, kB1}},
        {"named, in request order", {"b1", "bigmem"}, " ", DOKE_OK, {kB1, kBig}},
        {"an unknown name among known ones", {"bigmem", "nosuch"}, " ", DOKE_UNKNOWN_RESNAME, {}},
        {"an unknown name", {"nosuch"}, " ", DOKE_UNKNOWN_RESNAME, {}},
        {"names are compared exactly", {"BIGMEM"}, " ", DOKE_UNKNOWN_RESNAME, {}},
        {"the instances holding hostc, with all their hosts", {""}, "hostc", DOKE_OK,
         {{"bigmem", {{"2", {"hostc"}}}}, kB1}},
        {"the instances holding hostb", {""}, "hostb", DOKE_OK, {{"bigmem", {{"1", {"hosta", "hostb"}}}}, {"b1", {}}}},
        {"an empty host name", {""}, "", DOKE_UNKNOWN_HOST, {}},
        {"a host outside the cluster", {""}, "hostd", DOKE_UNKNOWN_HOST, {}},
        {"a name asked more often than there are resources", {"b1", "b1", "b1"}, " ", DOKE_OK, {kB1, kB1}},
    };
    // Each case gets its own reference code, from 11 up, so an answer left over from an earlier
    // case would fail the check in ask14.
    int ref = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok::resetRefusalLines();  // each case's line the first of its sender
        LogCapture log;
        auto [code, resources] = ask14(body(c.names, c.host), ++ref);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(resources, c.resources);
        // The empty host name gets the same code, but the log line is checked for hostd alone.
        if (c.code == DOKE_UNKNOWN_HOST && c.host[0] != '\0' && strcmp(c.host, "hostd") == 0) {
            EXPECT_EQ(log.levelOf("checkResources: Host <hostd>  is not used by cluster <local>"), LOG_ERR)
                << log.text();
        }
    }
}

TEST_F(ResourceInfo, ExpiredHostsJobMachinesAndAClusterWithoutResources) {
    // An expired host is refused as a filter unless the request carries RESINFO_EXPIRED_OK. The
    // bit is cleared again afterwards so that the later queries see hostc as before.
    hostc_->status[0] |= HOST_STAT_EXPIRED;
    EXPECT_EQ(ask14(body({""}, "hostc"), 1).first, DOKE_UNKNOWN_HOST);
    EXPECT_EQ(ask14(body({""}, "hostc", RESINFO_EXPIRED_OK), 2).first, DOKE_OK);
    hostc_->status[0] &= ~HOST_STAT_EXPIRED;

    // Job machines of the provisioning add-on go only while the module runs,
    // without a host filter, on request.
    hostb_->flags |= HFLAG_VY_JOBVM;
    // Only hostb drops out of instance "1"; the instance itself stays with hosta.
    const Resource withoutB = {"bigmem", {{"1", {"hosta"}}, {"2", {"hostc"}}}};
    EXPECT_EQ(ask14(body({"bigmem"}, " ", RESINFO_NO_JOB_VMS), 3).second, std::vector<Resource>{kBig});
    dok::test::RvmodWorld world("");
    ASSERT_EQ(world.start(), 0);
    EXPECT_EQ(ask14(body({"bigmem"}, " ", RESINFO_NO_JOB_VMS), 4).second, std::vector<Resource>{withoutB});
    EXPECT_EQ(ask14(body({"bigmem"}, " "), 5).second, std::vector<Resource>{kBig});
    // With a host filter the option has no effect, so hostb is still listed beside hosta.
    const Resource withB = {"bigmem", {{"1", {"hosta", "hostb"}}}};
    EXPECT_EQ(ask14(body({"bigmem"}, "hosta", RESINFO_NO_JOB_VMS), 6).second, std::vector<Resource>{withB});

    // Only the count becomes zero while the table keeps its entries, so the refusal rests on the
    // count.
    dok::test::ScopedHook<int> none{numHostResources, 0};
    EXPECT_EQ(ask14(body({""}, " "), 7).first, DOKE_NO_SHARED_RES);
}

TEST_F(ResourceInfo, BadDataAndANonMaster) {
    LogCapture log;
    // Three bytes are less than one four-byte XDR unit, so decoding fails at the first field.
    EXPECT_EQ(ask14("abc", 1).first, DOKE_BAD_DATA);
    EXPECT_EQ(log.levelOf("resourceInfoReq: xdr_resourceInfoReq() failed."), LOG_ERR) << log.text();
    masterMe = 0;
    EXPECT_EQ(ask14(body({""}, " "), 2).first, DOKE_MASTER_UNKNOWN) << "the redirection to the master";
}

TEST_F(ResourceInfo, OnAChannelTheAnswerGoesToTheChannel) {
    struct sockaddr_storage from = ipv4Address(kPeerAddr, 4000);
    // Both the full answer and the redirection must come back on the channel, with a header length
    // equal to the bytes of the body.
    for (int master : {1, 0}) {
        masterMe = master;
        auto reply = callOnChannel(resourceInfoReq, requestHeader(DOK_GET_RESOUINFO, 55), body({"b1"}, " "), from);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->hdr.refCode, 55);
        EXPECT_EQ(reply->hdr.opCode, master ? DOKE_OK : DOKE_MASTER_UNKNOWN);
        EXPECT_EQ(reply->body.size(), reply->hdr.length);
    }
}

// The grid-broker form, called as the handler calls it on the grid-broker
// cluster.
TEST_F(ResourceInfo, TheGridBrokerAddsTheRemoteClustersSharedResources) {
    // These arrays have static storage and are lent to the cluster tables, so nothing may pass
    // them to free().
    static char all[] = "all", x1[] = "x1", x2[] = "x2", y[] = "y";
    static char* allHosts[] = {all};
    static char* xs[] = {x1, x2};
    static char* ys[] = {y};
    static resInstanceEntry licInst[] = {{const_cast<char*>("5"), 1, allHosts}, {const_cast<char*>("2"), 2, xs}};
    static resInstanceEntry alphaInst[] = {{const_cast<char*>("1"), 1, ys}};
    static resInfoEntry c2Table[] = {{const_cast<char*>("lic"), 2, licInst}};
    static resInfoEntry c3Table[] = {{const_cast<char*>("alpha"), 1, alphaInst}, {const_cast<char*>("b1"), 1, alphaInst}};
    dok::test::ScopedHook<resInfoEntry*> t2{c2_->sharedRscTable, c2Table};
    // The count goes with the table hooked above and must not exceed its length, or a reader would
    // run past the end.
    dok::test::ScopedHook<int> n2{c2_->numSharedRsc, 1};
    dok::test::ScopedHook<resInfoEntry*> t3{c3_->sharedRscTable, c3Table};
    dok::test::ScopedHook<int> n3{c3_->numSharedRsc, 2};
    // Remote hosts are shown as host@cluster, so x1 becomes "x1@c2", while the host list "all"
    // becomes the bare cluster name "c2".
    const Resource lic = {"lic", {{"5", {"c2"}}, {"2", {"x1@c2", "x2@c2"}}}};
    const Resource alpha = {"alpha", {{"1", {"y@c3"}}}};
    // A remote b1 is not merged with the local one: both are listed, the local one first. Its
    // instance equals alpha's because c3Table uses alphaInst for both.
    const Resource b1Remote = {"b1", {{"1", {"y@c3"}}}};
    struct Case {
        const char* what;
        std::vector<std::string> names;
        int code;
        // In the sorted case b1 comes before bigmem because '1' precedes 'i' in ASCII.
        std::vector<Resource> resources;
    } cases[] = {
        {"every resource, sorted by name", {""}, DOKE_OK, {alpha, kB1, b1Remote, kBig, lic}},
        {"named, in request order", {"lic", "bigmem"}, DOKE_OK, {lic, kBig}},
        {"a name known here and remotely", {"b1"}, DOKE_OK, {kB1, b1Remote}},
        {"a name found nowhere", {"lic", "nosuch"}, DOKE_UNKNOWN_RESNAME, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> names = c.names;
        std::vector<char*> ptrs;
        for (std::string& n : names)
            ptrs.push_back(n.data());
        char host[] = " ";
        struct resourceInfoReq req = {(int)names.size(), ptrs.data(), host, 0};
        resourceInfoReply reply = {};
        int size = 0;
        EXPECT_EQ(checkResources4GB(&req, &reply, &size), c.code);
        std::vector<Resource> got;
        // On a refusal the reply's contents are not read, so got stays empty and matches the
        // case's empty list.
        for (int i = 0; c.code == DOKE_OK && i < reply.numResources; i++) {
            Resource res{reply.resInfo[i].resourceName, {}};
            for (int k = 0; k < reply.resInfo[i].numInstances; k++) {
                const resInstanceEntry& e = reply.resInfo[i].instances[k];
                Instance in{e.value, {}};
                for (int h = 0; h < e.numHosts; h++)
                    in.hosts.emplace_back(e.hostNames[h]);
                res.instances.push_back(in);
            }
            got.push_back(res);
        }
        EXPECT_EQ(got, c.resources);
        // The size must be above zero for refusals too, not just for answers with resources.
        EXPECT_GT(size, 0);
        // The reply is released after a refusal as well, since a name may fail after earlier ones
        // were found, as with "lic" before "nosuch".
        freeResourceInfoReply(&reply);
    }
    dok::test::ScopedHook<int> none{numHostResources, 0};
    // DOKE_NO_SHARED_RES needs the local count and both remote counts at zero. These hooks nest
    // inside n2 and n3, and locals are destroyed in reverse order, so the inner ones go first.
    dok::test::ScopedHook<int> none2{c2_->numSharedRsc, 0};
    dok::test::ScopedHook<int> none3{c3_->numSharedRsc, 0};
    char empty[] = "";
    char* allNames[] = {empty};
    char host[] = " ";
    struct resourceInfoReq req = {1, allNames, host, 0};
    resourceInfoReply reply = {};
    int size = 0;
    EXPECT_EQ(checkResources4GB(&req, &reply, &size), DOKE_NO_SHARED_RES);
    freeResourceInfoReply(&reply);
}

TEST(ResourceInfoReply, FreeingToleratesEmptyAndPartialReplies) {
    freeResourceInfoReply(nullptr);
    resourceInfoReply empty = {};
    freeResourceInfoReply(&empty);
    // A negative count with no table must be taken as nothing to free.
    resourceInfoReply negative = {-3, nullptr, 0};
    freeResourceInfoReply(&negative);
    resourceInfoReply partial = {};
    // Stands for a reply abandoned midway: room for two entries, one counted. calloc leaves the
    // unset pointers null.
    partial.resInfo = static_cast<resInfoEntry*>(calloc(2, sizeof(resInfoEntry)));
    partial.numResources = 1;
    // The name is a string literal, so this test holds only if freeing leaves resource names
    // alone; they belong to the model. The host name below comes from strdup and is the reply's
    // own.
    partial.resInfo[0].resourceName = const_cast<char*>("model's");
    partial.resInfo[0].instances = static_cast<resInstanceEntry*>(calloc(1, sizeof(resInstanceEntry)));
    partial.resInfo[0].numInstances = 1;
    partial.resInfo[0].instances[0].hostNames = static_cast<char**>(calloc(1, sizeof(char*)));
    partial.resInfo[0].instances[0].hostNames[0] = strdup("h");
    partial.resInfo[0].instances[0].numHosts = 1;
    freeResourceInfoReply(&partial);
    // The pointer is cleared as well as freed, so the caller's struct is not left pointing at
    // released memory.
    EXPECT_EQ(partial.resInfo, nullptr);
}

}  // namespace
}  // namespace daemontest
