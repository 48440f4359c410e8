// Tests of the per-host connection table: recording hosts by official name,
// looking them up by any name, sequence numbers, removal and the snapshots.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/errors.h"
#include "comm/channel/conn_table.h"
#include "comm/tests/ns_test_util.h"

namespace {

// Exercises a table that maps a host to its main and auxiliary descriptors and a sequence number,
// and a second map from descriptor back to host name. Each test records hosts with connected_ and
// then reads them back through the lookups, the reverse map or the snapshots. Both maps are
// process-wide state, so the fixture resets them before and after each test, and sets up the
// resolver that lets an alias reach an entry stored under the official name.
class ConnTable : public nstest::NsTest {
protected:
    void SetUp() override {
        NsTest::SetUp();
        init();
        dok::connTableResetState();
        initconntbl_();
        inithostsock_();
        // The alias resolves to node1.example, so a lookup of "node1" can find an entry recorded
        // under the official name.
        nstest::dns().add("node1", {"192.0.2.1"}, "node1.example");
        nstest::dns().add("node1.example", {"192.0.2.1"});
        nstest::dns().add("node2", {"192.0.2.2"});
    }
    void TearDown() override {
        dok::connTableResetState();
        NsTest::TearDown();
    }
};

TEST_F(ConnTable, AHostIsFoundByAnyOfItsNames) {
    ASSERT_EQ(connected_("node1.example", 7, -1, -1), 0);
    int socks[2] = {0, 0};
    EXPECT_EQ(_isconnected_("node1", socks), 1);
    EXPECT_EQ(socks[0], 7);
    EXPECT_EQ(socks[1], -1);
    EXPECT_EQ(kx_isconnected("node1"), 1);
    EXPECT_EQ(kx_isconnected("node2"), 0);
    EXPECT_EQ(kx_isconnected("unresolvable"), 0);

    // Negative values leave the fields alone.
    ASSERT_EQ(connected_("node1.example", -1, 9, 4), 0);
    EXPECT_EQ(_isconnected_("node1", socks), 1);
    EXPECT_EQ(socks[0], 7);
    EXPECT_EQ(socks[1], 9);
    EXPECT_EQ(_getcurseqno_("node1"), 4);
    // Returns the number just stored; for a host with no entry it returns 0 and creates none, as
    // the next test shows.
    EXPECT_EQ(_setcurseqno_("node1", 12), 12);
    EXPECT_EQ(_gethostdata_("node1")->curSeqNo, 12);
}

TEST_F(ConnTable, AHostNeverRecordedHasNoEntry) {
    EXPECT_EQ(_getcurseqno_("node2"), -1);
    EXPECT_EQ(_setcurseqno_("node2", 5), 0);
    EXPECT_EQ(_getcurseqno_("node2"), -1);
    EXPECT_EQ(_gethostdata_("node2"), nullptr);
    EXPECT_EQ(getConnectionNum_("node2"), -1);
    // The 3s are markers: a failed lookup must leave the caller's array as it was.
    int socks[2] = {3, 3};
    EXPECT_EQ(_isconnected_("node2", socks), 0);
    EXPECT_EQ(socks[0], 3);
}

TEST_F(ConnTable, RemovingAHostForgetsItsDescriptors) {
    ASSERT_EQ(connected_("node1.example", 7, -1, -1), 0);
    ASSERT_EQ(connected_("node1.example", 8, -1, -1), 0);  // a newer connection
    ASSERT_EQ(connected_("node2", 11, -1, -1), 0);
    char buf[65];
    EXPECT_EQ(gethostbysock_(7, buf), 0);
    EXPECT_STREQ(buf, "node1.example");
    EXPECT_EQ(gethostbysock_(8, buf), 0);
    EXPECT_STREQ(buf, "node1.example");

    // This call is the removal: it returns the current descriptor, 8 rather than the older 7, and
    // takes the host out of the table.
    EXPECT_EQ(getConnectionNum_("node1"), 8);
    EXPECT_EQ(kx_isconnected("node1"), 0);
    // Neither descriptor names the removed host any more.
    EXPECT_EQ(gethostbysock_(8, buf), -1);
    EXPECT_STREQ(buf, "QAL_HOST_NULL");
    // Descriptor 7 had been replaced by 8 but still named the host until now, so removal has to
    // clear every descriptor recorded for it, not just the current one.
    EXPECT_EQ(gethostbysock_(7, buf), -1);
    EXPECT_STREQ(buf, "QAL_HOST_NULL");
    EXPECT_EQ(gethostbysock_(11, buf), 0);
    EXPECT_STREQ(buf, "node2");
    EXPECT_EQ(gethostbysock_(11, nullptr), -1);

    EXPECT_EQ(delhostbysock_(11), 0);
    // The first call already dropped the mapping, so a repeat reports -1.
    EXPECT_EQ(delhostbysock_(11), -1);
    EXPECT_EQ(gethostbysock_(11, buf), -1);
}

TEST_F(ConnTable, SnapshotsListEveryHost) {
    char** names = kx_findmyconnections();
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names[0], nullptr);
    // A marker address, never dereferenced: with an empty table the call returns 0 and must not
    // touch the pointer.
    hostConnection* list = reinterpret_cast<hostConnection*>(0x1);
    EXPECT_EQ(_findmyconnections_(&list), 0);
    EXPECT_EQ(list, reinterpret_cast<hostConnection*>(0x1));

    ASSERT_EQ(connected_("node1.example", 7, 70, -1), 0);
    ASSERT_EQ(connected_("node2", 11, -1, -1), 0);
    names = kx_findmyconnections();
    // Collected in a set so that the test does not depend on the snapshot's order.
    std::set<std::string> seen;
    for (int i = 0; names[i] != nullptr; i++)
        seen.insert(names[i]);
    EXPECT_EQ(seen, (std::set<std::string>{"node1.example", "node2"}));
    ASSERT_EQ(_findmyconnections_(&list), 2);
    for (int i = 0; i < 2; i++) {
        if (std::string(list[i].hostName) == "node1.example") {
            EXPECT_EQ(list[i].sock, 7);
            EXPECT_EQ(list[i].auxSock, 70);
        } else {
            EXPECT_EQ(list[i].sock, 11);
        }
    }
}

TEST_F(ConnTable, TheTableHoldsAtMostItsSnapshotsRoom) {
    for (int i = 0; i < CONN_TABLE_MAX; i++)
        ASSERT_EQ(connected_(("h" + std::to_string(i)).c_str(), 100 + i, -1, -1), 0);
    EXPECT_EQ(connected_("one-too-many", 5, -1, -1), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    // A host already there may still be updated.
    EXPECT_EQ(connected_("h3", -1, -1, 9), 0);
    char** names = kx_findmyconnections();
    int n = 0;
    while (names[n] != nullptr)
        n++;
    // The refused host left no trace, and a full table's list still ends in a null pointer.
    EXPECT_EQ(n, CONN_TABLE_MAX);
    // Names longer than a host name are refused.
    EXPECT_EQ(connected_(std::string(65, 'x').c_str(), 5, -1, -1), -1);
}

}  // namespace
