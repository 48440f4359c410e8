// The administration tool's control commands against daemons started as in
// production (no debug level, so every check of the sender applies): lock
// and unlock as the status word shows them, a reconfiguration that restarts
// the daemon and keeps its lock, a shutdown sent from another host, and the
// refusals a user who is not root, a wrong command line and administrators
// added on a host outside the master list get.
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;
using dok::test::DokStart;

constexpr unsigned kLocked = 0x20000;

class AdminToolCluster : public DokCluster {
protected:
    // hostc is outside the master list; the log keeps the information lines
    // a restart and a stop write.
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = dok::test::dokCandidates("198.18.97.");
        l.port = 36970;
        l.masterList = "hosta hostb";
        l.conf = {"QAL_LOG_MASK=LOG_INFO"};
        return l;
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DokCluster::SetUp());
        if (IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(startAll(dok::test::kDokCandidates, DokStart::production()));
    }
    // Waits until the master's load table shows hostc locked, or not.
    bool waitForLock(bool locked) const {
        Table rows;
        Answer a;
        bool seen = waitForTable(
            "hostb", {"load"},
            [&](Table& t) { return t.count("hostc") != 0 && ((statusOf(t["hostc"]) & kLocked) != 0) == locked; },
            &rows, &a);
        if (!seen)
            ADD_FAILURE() << "hostc never " << (locked ? "locked" : "unlocked") << ": " << a.out << a.err;
        return seen;
    }
    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            n++;
        return n;
    }
    void expectLine(const Answer& a, int status, const std::string& out, const std::string& err) const {
        EXPECT_EQ(a.status, status) << a.out << a.err;
        EXPECT_EQ(a.out, out);
        EXPECT_EQ(a.err, err);
    }
};

TEST_F(AdminToolCluster, ALockHoldsUntilUnlockedAndThroughARestart) {
    expectLine(admin("hostc", {"lock"}), 0, "OK\n", "");
    ASSERT_TRUE(waitForLock(true));
    expectLine(admin("hostc", {"lock"}), 1, "", "dokadmin: 17 Host already locked\n");
    // The locked host is passed over, also by a placement that overlooks
    // the companion daemons.
    Answer placed = ask("hosta", {"place", "-i", "4"});
    ASSERT_EQ(placed.status, 0) << placed.err;
    EXPECT_EQ(dok::test::dokqTable(placed.out).count("hostc"), 0u) << placed.out;

    // A restart: the daemon starts again from its files and keeps the lock.
    expectLine(admin("hostc", {"reconfig"}), 0, "OK\n", "");
    EXPECT_EQ(daemon("hostc")->waitExit(), 0) << "the old process ends once it has started the new one";
    EXPECT_TRUE(eventually([&] { return count(logOf("hostc"), "Dok starting...") == 2; })) << logTail("hostc");
    EXPECT_NE(logOf("hostc").find("Restarting DOK"), std::string::npos) << logTail("hostc");
    // Until the new process listens, nothing answers on its port ("DOK is
    // down"); until the master has given it its configuration, a host
    // outside the master list refuses requests; then it answers that it is
    // still locked.
    Answer again;
    EXPECT_TRUE(eventually([&] {
        again = admin("hostc", {"lock"});
        return again.err != "dokadmin: 5 DOK is down; try later\n" &&
               again.err != "dokadmin: 101 Slave DOK configuration is not ready yet\n";
    })) << logTail("hostc");
    expectLine(again, 1, "", "dokadmin: 17 Host already locked\n");

    // Unlocked from the master's host.
    expectLine(admin("hosta", {"unlock", "hostc"}), 0, "OK\n", "");
    EXPECT_TRUE(waitForLock(false));
    expectLine(admin("hostc", {"unlock"}), 1, "", "dokadmin: 18 Host was not locked\n");

    // A lock for a while ends by itself.
    expectLine(admin("hostc", {"lock", "-t", "1"}), 0, "OK\n", "");
    EXPECT_TRUE(waitForLock(false));
}

TEST_F(AdminToolCluster, AShutdownFromAnotherHostAndTheRefusals) {
    // A user who is not root cannot prove who it is: refused, nothing changed.
    auto asNobody = cluster_->runOn(
        "hostc", "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", dokadminPath(), "lock"}, {"QAL_ENVDIR=" + etcOf("hostc")});
    EXPECT_EQ(asNobody->waitExit(), 1);
    EXPECT_EQ(asNobody->err(), "dokadmin: 14 Operation permission denied by DOK\n");
    expectLine(admin("hostc", {"unlock"}), 1, "", "dokadmin: 18 Host was not locked\n");
    // A wrong command line sends nothing.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"lock", "-t", "0"}, {"lock", "-t", "x"}, {"shutdown", "a", "b"}, {"reboot"}}) {
        Answer a = admin("hostc", words);
        EXPECT_EQ(a.status, 2) << words[0] << ": " << a.err;
    }

    // A host outside the master list reads no cluster file: no
    // administrators to add there, and its log says so.
    expectLine(admin("hostc", {"addadmins", "hostc", "alice"}), 1, "", "dokadmin: 3 Bad arguments\n");
    EXPECT_TRUE(waitForLog("hostc", "updateConfAdmins: no administrators added: this host reads no cluster file"))
        << logTail("hostc");

    expectLine(admin("hostb", {"shutdown", "hostc"}), 0, "OK\n", "");
    EXPECT_EQ(daemon("hostc")->waitExit(), 0);
    EXPECT_NE(logOf("hostc").find("Dok shutting down: shutdown request received"), std::string::npos)
        << logTail("hostc");
    // Nothing listens there any more.
    expectLine(admin("hostb", {"shutdown", "hostc"}), 1, "", "dokadmin: 5 DOK is down; try later\n");
}

}  // namespace
