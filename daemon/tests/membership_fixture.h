// Shared by the tests of hosts joining and leaving a running master: the
// authorisation fixture's master with a working and a configuration
// directory, the cluster "c1", a join range and the range's hosts (their
// addresses on the loopback, their names both ways), the bodies of a join as
// a joining daemon sends it, and the host cache's lines.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "comm/wire/admin_msg.h"
#include "daemon/membership/cluster_file_edit.h"
#include "daemon/membership/removal.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/local_cluster.h"
#include "daemon/runtime/dynamic_host_range.h"
#include "daemon/runtime/expired_dynamic_hosts.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/tests/auth_fixture.h"
#include "daemon/tests/pair_arrays.h"
#include "tests/support/params.h"

namespace daemontest {

// An IPv4 address of a host's list as text ("" for any other family).
inline std::string addressText(const struct sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    return text;
}

class MembershipFixture : public AuthFixture {
protected:
    struct RangeHost {
        std::string name, addr;
    };

    // From a SetUp, after AuthFixture's; a failure here is fatal to the case.
    void setUpMembership(const char* range, const std::vector<RangeHost>& hosts) {
        for (const RangeHost& h : hosts) {
            ASSERT_TRUE(dok::test::addLoopbackAddress(h.addr)) << h.addr;
            nstest::dns().add(h.name, {h.addr});
            nstest::dns().reverse[h.addr] = h.name;
        }
        work_ = dir_ / "work";
        conf_ = dir_ / "conf";
        mkdir(work_.c_str(), 0755);
        mkdir(conf_.c_str(), 0755);
        dokRows_.set(DP_NUV_WORKDIR, work_.c_str());
        dokRows_.set(DP_NUV_CONFDIR, conf_.c_str());
        dokRows_.set(DP_QAL_CONFDIR, conf_.c_str());
        strcpy(myClusterName, "c1");
        dok::resetHostCacheFileName();
        dok::resetClusterFileChange();
        setDynamicHostAddrRange(range);
        numExpiredDynamicHost = 0;
        keepDynamicHost = 0;
    }
    void TearDown() override {
        setDynamicHostAddrRange(nullptr);
        dok::resetHostCacheFileName();
        dok::resetClusterFileChange();
        myClusterName[0] = '\0';
        keepDynamicHost = 0;
        numExpiredDynamicHost = 0;
        updClusterFile = 0;
        AuthFixture::TearDown();
    }

    // A join's body: a first join's, its proof empty, unless given.
    static std::string addBody(const std::string& name, const Pairs& pairs, const char* proof = "") {
        return dok::test::joinBody(name, pairs, proof);
    }
    // The pairs a joining daemon sends: its own, then HOSTNAME and server.
    static Pairs joining(const std::string& name, Pairs own = {}) { return dok::test::joiningPairs(name, own); }
    // The master has fresh answers for the names already, as after the
    // joins of the names that came before: a join a test sends itself within
    // the next seconds is served at once, not answered DOKE_NAME_PENDING
    // while its name is looked up.
    static void namesLookedUp(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            dok::UniqueAddrinfo list;
            dok::nameAddresses(name.c_str(), &list, true);
        }
        takeSenderNames();
    }
    int addHost(RawSender& s, const std::string& name, const Pairs& pairs) {
        return joinReply(s, addBody(name, pairs));
    }
    hostNode* node(const char* name) const { return findHostbyList(local_->servers, name); }
    std::string cachePath() const { return work_ + "/dok/hostcache"; }
    // The cache's lines after its header.
    std::vector<std::string> cachedLines() const {
        std::vector<std::string> out;
        const std::string text = dok::test::readFile(cachePath());
        size_t pos = text.find('\n');
        while (pos != std::string::npos && pos + 1 < text.size()) {
            size_t nl = text.find('\n', pos + 1);
            out.push_back(text.substr(pos + 1, nl - pos - 1));
            pos = nl;
        }
        return out;
    }

    std::string work_, conf_;
};

}  // namespace daemontest
