// Request 35's conversion into an engine request and the host key list it
// fills, and the handler's refusal on a host that is not the master.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comm/wire/admin_msg.h"
#include "daemon/membership/live_reconfig.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/tests/handler_call.h"
#include "daemon/tests/raw_request.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {
namespace {

struct HostKeys {
    keyList* keys = LiC_init_host_keylist();
    ~HostKeys() {
        for (int i = 0; i < LIC_HOST_KEYS; i++) {
            free(keys[i].val);
            keys[i].val = nullptr;
        }
    }
    const char* value(const char* key) const {
        for (int i = 0; keys[i].key != nullptr; i++)
            if (strcmp(keys[i].key, key) == 0)
                return keys[i].val;
        return nullptr;
    }
};

TEST(LiveReconfig, TheRequestFillsTheHostKeysAndItsPairsText) {
    HostKeys hk;
    std::vector<std::string> names;
    for (int i = 0; hk.keys[i].key != nullptr; i++)
        names.emplace_back(hk.keys[i].key);
    EXPECT_EQ(names, (std::vector<std::string>{"hostname", "model", "type", "server", "r1m", "mem", "swp", "tmp",
                                               "resources"}));

    // A resource list longer than any fixed buffer is kept whole.
    const std::string many(6000, 'r');
    const char* k[] = {"MODEL", "type", "nosuch", "resources"};
    const char* v[] = {"m1", "-", "x", many.c_str()};
    qalLiveConf wire{Lic_ACTION_CREATE, LiC_OBJECT_HOST, const_cast<char*>("hostg"), 4, const_cast<char**>(k),
                     const_cast<char**>(v)};
    liveConfReq req{};
    ASSERT_EQ(LiC_kxReq2KxbReq(&wire, &req, hk.keys), 0);
    EXPECT_EQ(req.action, Lic_ACTION_CREATE);
    EXPECT_EQ(req.objectType, LiC_OBJECT_HOST);
    EXPECT_STREQ(req.identity, "hostg");
    EXPECT_EQ(std::string(req.keyValues), "MODEL=m1 ;type=- ;nosuch=x ;resources=" + many);
    EXPECT_STREQ(hk.value("hostname"), "hostg");
    EXPECT_STREQ(hk.value("model"), "m1");
    EXPECT_STREQ(hk.value("type"), "");  // "-" stands for an empty value
    EXPECT_EQ(std::string(hk.value("resources")), many);
    EXPECT_EQ(hk.value("server"), nullptr);
    free(req.identity);
    free(req.keyValues);

    EXPECT_EQ(LiC_kxReq2KxbReq(nullptr, &req, hk.keys), -1);
    EXPECT_EQ(LiC_kxReq2KxbReq(&wire, nullptr, hk.keys), -1);
}

// A host that is not the master answers under DOKE_OK with status -1 and
// the reason, and changes nothing.
TEST(LiveReconfig, OnlyTheMasterServesTheRequest) {
    dok::test::ScopedHook<int> notMaster(masterMe, 0);
    struct sockaddr_storage from = {};
    from.ss_family = AF_INET;
    std::optional<RawReply> reply = replyOnChannel([&](int chfd) {
        callHandler(LiC_liveReconfReq, requestHeader(DOK_LIVE_CONF, 77), "", from, chfd);
    });
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->hdr.opCode, DOKE_OK);
    EXPECT_EQ(reply->hdr.refCode, 77);
    liveHostReplay answer{};
    XDR xdrs;
    std::string body = reply->body;
    xdrmem_create(&xdrs, body.data(), (u_int)body.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_liveHostReplay(&xdrs, &answer, &reply->hdr));
    EXPECT_EQ(answer.status, -1);
    EXPECT_STREQ(answer.errMsg, "Dok encounter with an error during handling the request");
    xdr_qalfree((xdrproc_t)xdr_liveHostReplay, &answer, &reply->hdr);
}

}  // namespace
}  // namespace daemontest
