// Tests of the daemon's host-attribute callback over its cluster-model hooks.
#include <gtest/gtest.h>

#include <cstring>

#include "comm/names/host_attrib.h"
#include "comm/names/name_service.h"
#include "tests/support/scoped_hook.h"

namespace {

// Runs getHostAttribDok against a scripted candidate flag and scripted host kinds, and compares
// the returned flags with a table. The flag sits in a file variable because the hook takes no
// arguments, so the loop sets it before each call.
int candidate = 1;

int isCandidate() {
    return candidate;
}

int hostKind(const char* name) {
    if (strcmp(name, "server1") == 0)
        return 1;
    if (strcmp(name, "client1") == 0)
        return 2;
    return 0;
}

TEST(HostAttrib, ServersKeepTheirAddressesClientsMayChangeThem) {
    EXPECT_EQ(getHostAttribDok("server1", 0), -1);  // no model yet: no answer
    dok::test::ScopedHook candidateHook(dokIsMasterCandidateHook, isCandidate);
    dok::test::ScopedHook kindHook(dokLocalHostKindHook, hostKind);
    // With the candidate flag set, kind 1 gives fixed, 2 DHCP and 0 exempt; with it clear, even
    // server1 gives DHCP. A null name gives 0 both ways.
    struct Case {
        int candidate;
        const char* name;
        int flags;
    } cases[] = {
        {1, "server1", NS_HOST_FIXED}, {1, "client1", NS_HOST_DHCP}, {1, "elsewhere", NS_HOST_EXEMPT},
        {1, nullptr, 0},                 {0, "server1", NS_HOST_DHCP},
        {0, "elsewhere", NS_HOST_DHCP},  {0, nullptr, 0},
    };
    for (const Case& c : cases) {
        candidate = c.candidate;
        EXPECT_EQ(getHostAttribDok(c.name, 86400), c.flags) << c.candidate << " " << (c.name ? c.name : "null");
    }
}

}  // namespace
