// The load exchange on a cluster of real daemons: three master candidates
// hosta, hostb and hostc, each a dok in a namespace of its own, logging their
// communication; hosta, the master, receives each load update the others
// send, counts its receipts, lists them available, and logs the static
// information each sent with the real counts of this machine.
#include <unistd.h>

#include <cctype>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;

constexpr int kPort = 36560;
// The master logs its counter line once it has received more updates than
// this.
constexpr int kReceiptLogLimit = 4;

// How many times the text occurs in the log.
int occurrences(const std::string& log, const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
        n++;
    return n;
}

class LoadExchangeCluster : public DokCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = dok::test::dokCandidates("198.18.22.");
        l.port = kPort;
        l.conf = dok::test::kDokDebugLog;
        return l;
    }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DokCluster::SetUp());
        if (IsSkipped())
            return;
        // The master's log also holds the static information it receives
        // (a level-2 debug line).
        setConf("hosta", {"QAL_LOG_MASK=LOG_DEBUG2"});
        // hostb and hostc first: they know no master until hosta takes over.
        for (const char* host : {"hostc", "hostb"})
            ASSERT_NE(start(host, dok::test::DokStart::production()), nullptr);
        ASSERT_NE(start("hosta", dok::test::DokStart::production({"RDOK_LOG=" + std::to_string(kReceiptLogLimit)})),
                  nullptr);
        ASSERT_TRUE(waitForMaster({"hosta", "hostb", "hostc"}, "hosta"));
    }
};

TEST_F(LoadExchangeCluster, TheMasterReceivesEachUpdateTheOthersSend) {
    for (const char* host : {"hostb", "hostc"}) {
        SCOPED_TRACE(host);
        const std::string received = std::string("rcvLoadVector: Received load update from host <") + host + ">";
        const std::string sent = "sendLoad: sending to 198.18.22.1 ";
        // Several sends, and each of them received: the sends logged so far
        // all reach the master (a send logged later may still be on its way).
        int sends = 0;
        ASSERT_TRUE(dok::test::waitFor([&] { return (sends = occurrences(logOf(host), sent)) >= 3; }))
            << logOf(host);
        EXPECT_TRUE(dok::test::waitFor([&] { return occurrences(logOf("hosta"), received) >= sends; }))
            << sends << " sent\n" << logOf("hosta");
        // Nothing is received that was not sent.
        const int receipts = occurrences(logOf("hosta"), received);
        EXPECT_LE(receipts, occurrences(logOf(host), sent)) << logOf("hosta");
    }
    // The master counts its receipts: past the limit, one line.
    const std::string counted = "logcnt: sendcnt=0 recvcnt=" + std::to_string(kReceiptLogLimit + 1) +
                                " sloglimit=0 rloglimit=" + std::to_string(kReceiptLogLimit);
    EXPECT_TRUE(waitForLog("hosta", counted)) << logOf("hosta");

    // Their load made hostb and hostc available on the master.
    EXPECT_TRUE(waitForAvailable("hostb", dok::test::kDokCandidates));
}

TEST_F(LoadExchangeCluster, TheMasterLogsTheRealCountsEachHostSent) {
    const std::regex line("updHostConf: host <(host[bc])> ncpu <(-?[0-9]+)> maxmem <([0-9]+)> maxswp <[0-9]+> "
                          "maxtmp <[0-9]+> ndisk <-?[0-9]+>");
    std::map<std::string, std::pair<long, long>> seen;
    const bool both = dok::test::waitFor([&] {
        const std::string log = logOf("hosta");
        for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
            seen[(*it)[1]] = {std::stol((*it)[2]), std::stol((*it)[3])};
        return seen.size() == 2;
    });
    ASSERT_TRUE(both) << logOf("hosta");
    // The counts are this machine's: ncpu is its processors (packages),
    // at most the logical processors online.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    for (const auto& [host, counts] : seen) {
        SCOPED_TRACE(host);
        EXPECT_GT(counts.first, 0) << "ncpu";
        EXPECT_LE(counts.first, online) << "ncpu";
        EXPECT_GT(counts.second, 0) << "maxmem";
    }
    // The host query shows the same memory, and the processors counted from
    // them.
    std::string out;
    Table rows;
    ASSERT_TRUE(dok::test::waitFor([&] {
        if (dokq("hostc", {"hosts"}, &out) != 0)
            return false;
        rows = dok::test::dokqTable(out);
        return rows.size() == 3 && isdigit((unsigned char)rows["hostb"]["MAXMEM"][0]) &&
               isdigit((unsigned char)rows["hostc"]["MAXMEM"][0]);
    })) << out;
    for (const auto& [host, counts] : seen) {
        SCOPED_TRACE(host);
        EXPECT_EQ(std::stol(rows[host]["MAXMEM"]), counts.second) << out;
        EXPECT_GE(std::stol(rows[host]["NCPUS"]), counts.first) << out;
    }
}

}  // namespace
