// Placement once the remote-execution server's silence has marked every host:
// no such server runs here, so each daemon sets the bit 0x100000 after its
// inactivity limit of exchanges. From then on a placement that heeds the bit
// finds no host (and dokq names -i, unless another bit holds a host back as
// well), and one that asks for the relaxed status mask ("dokq place -i")
// still places on every host, the host outside the master list among them.
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;

constexpr unsigned kNoHux = 0x100000;

class RemoteExecBitCluster : public DokCluster {
protected:
    // hostc is outside the master list: it takes its exchange interval (one
    // second, from the cluster file) from the master.
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = dok::test::dokCandidates("198.18.61.");
        l.port = 36610;
        l.masterList = "hosta hostb";
        return l;
    }
};

TEST_F(RemoteExecBitCluster, PlacementWithTheRelaxedMaskGoesOnAfterTheInactivityLimit) {
    ASSERT_NO_FATAL_FAILURE(startAll(dok::test::kDokCandidates));
    std::string out;
    ASSERT_EQ(dokq("hostb", {"place", "-i", "3"}, &out), 0) << out;

    // Each host passes its limit of exchanges on its own; the wait is for the
    // bit, bounded well beyond the 180 exchanges it takes.
    Table rows;
    Answer a;
    const bool allMarked = waitForTable(
        "hostb", {"load", "-i"},
        [&](Table& t) {
            if (t.size() != dok::test::kDokCandidates.size())
                return false;
            for (const std::string& h : dok::test::kDokCandidates)
                if ((statusOf(t[h]) & kNoHux) == 0 || (statusOf(t[h]) & kUnavailable) != 0)
                    return false;
            return true;
        },
        &rows, &a, std::chrono::minutes(10));
    ASSERT_TRUE(allMarked) << a.out << a.err << "\n" << logTail("hosta") << logTail("hostc");

    // Heeding the bit, no host is eligible, and the tool says that the bit
    // alone holds every host back and what overlooks it.
    const std::string hint =
        "dokq: 10 Not enough host(s) currently eligible: every host is held back only because its "
        "remote-execution server does not report (status 0x100000); -i (--ignore-daemons) overlooks that\n";
    Answer strict = ask("hostb", {"place", "1"});
    EXPECT_EQ(strict.status, 1) << strict.out;
    EXPECT_EQ(strict.err, hint);
    // A host refused for another reason as well: no such hint.
    Answer locked = admin("hostc", {"lock"});
    ASSERT_EQ(locked.status, 0) << locked.err;
    ASSERT_TRUE(waitForTable(
        "hostb", {"load", "-i"}, [&](Table& t) { return t.count("hostc") != 0 && (statusOf(t["hostc"]) & 0x20000) != 0; },
        &rows, &a))
        << a.out << a.err;
    Answer mixed = ask("hostb", {"place", "1"});
    EXPECT_EQ(mixed.status, 1) << mixed.out;
    EXPECT_EQ(mixed.err, "dokq: 10 Not enough host(s) currently eligible\n");
    ASSERT_EQ(admin("hostc", {"unlock"}).status, 0);
    ASSERT_TRUE(waitForTable(
        "hostb", {"load", "-i"}, [&](Table& t) { return t.count("hostc") != 0 && (statusOf(t["hostc"]) & 0x20000) == 0; },
        &rows, &a))
        << a.out << a.err;

    // Overlooking it, every host is, and as many tasks as asked are placed.
    Answer relaxed = ask("hostb", {"place", "-i", "3"});
    ASSERT_EQ(relaxed.status, 0) << relaxed.err;
    EXPECT_EQ(relaxed.err, "");
    Table placed = dok::test::dokqTable(relaxed.out);
    int tasks = 0;
    for (auto& [host, row] : placed)
        tasks += std::stoi(row["TASKS"]);
    EXPECT_EQ(tasks, 3) << relaxed.out;
    for (const char* h : {"hosta", "hostc"}) {
        Answer mine = ask(h, {"place", "--ignore-daemons", "1", "select[type==any]"});
        EXPECT_EQ(mine.status, 0) << h << ": " << mine.err;
    }
}

}  // namespace
