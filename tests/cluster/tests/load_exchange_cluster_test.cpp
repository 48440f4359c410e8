// The load exchange on a cluster of real daemons: three master candidates
// hosta, hostb and hostc, each a dok in a namespace of its own, logging their
// communication; hosta, the master, receives each load update the others
// send, counts its receipts, lists them available, and logs the static
// information each sent with the real counts of this machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "daemon/load/host_model.h"
#include "tests/support/dok_cluster.h"
#include "tests/support/dokq_output.h"
#include "tests/support/netns_cluster.h"
#include "tests/support/wait.h"

namespace {

using dok::test::DokCluster;
using dok::test::NetnsCluster;

constexpr int kPort = 36560;
const char* const kHosts[][2] = {{"hosta", "198.18.22.1"}, {"hostb", "198.18.22.2"}, {"hostc", "198.18.22.3"}};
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

class LoadExchangeCluster : public testing::Test {
protected:
    void SetUp() override {
        std::string why = NetnsCluster::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        cluster_ = std::make_unique<NetnsCluster>();
        ASSERT_TRUE(cluster_->ok());
        std::string hosts;
        for (const auto& h : kHosts) {
            ASSERT_TRUE(cluster_->addHost(h[0], h[1])) << h[0];
            hosts += std::string(h[1]) + " " + h[0] + "\n";
        }
        dok_ = std::make_unique<DokCluster>(*cluster_, kPort);
        for (const auto& h : kHosts) {
            // The master's log also holds the static information it receives
            // (a level-2 debug line).
            std::vector<std::string> extra = dok::test::kDokDebugLog;
            if (h[0] == std::string("hosta"))
                extra[0] = "QAL_LOG_MASK=LOG_DEBUG2";
            dok_->configure(h[0], "hosta hostb hostc", extra);
            dok_->writeConfiguration(h[0], hosts, dok::test::dokClusterShared(getHostModel()),
                                     dok::test::dokClusterFile({"hosta", "hostb", "hostc"}));
        }
        // hostb and hostc first: they know no master until hosta takes over.
        for (const char* host : {"hostc", "hostb"})
            ASSERT_NE(dok_->start(host), nullptr);
        ASSERT_NE(dok_->start("hosta", {"RDOK_LOG=" + std::to_string(kReceiptLogLimit)}), nullptr);
        for (const auto& h : kHosts)
            ASSERT_TRUE(dok_->waitForMaster(h[0], "hosta")) << h[0] << "\n" << dok_->logOf(h[0]);
    }
    void TearDown() override {
        dok_.reset();
        cluster_.reset();
    }

    std::unique_ptr<NetnsCluster> cluster_;
    std::unique_ptr<DokCluster> dok_;
};

TEST_F(LoadExchangeCluster, TheMasterReceivesEachUpdateTheOthersSend) {
    for (const char* host : {"hostb", "hostc"}) {
        SCOPED_TRACE(host);
        const std::string received = std::string("rcvLoadVector: Received load update from host <") + host + ">";
        const std::string sent = "sendLoad: sending to 198.18.22.1 ";
        // Several sends, and each of them received: the sends logged so far
        // all reach the master (a send logged later may still be on its way).
        int sends = 0;
        ASSERT_TRUE(dok::test::waitFor([&] { return (sends = occurrences(dok_->logOf(host), sent)) >= 3; }))
            << dok_->logOf(host);
        EXPECT_TRUE(dok::test::waitFor([&] { return occurrences(dok_->logOf("hosta"), received) >= sends; }))
            << sends << " sent\n" << dok_->logOf("hosta");
        // Nothing is received that was not sent.
        const int receipts = occurrences(dok_->logOf("hosta"), received);
        EXPECT_LE(receipts, occurrences(dok_->logOf(host), sent)) << dok_->logOf("hosta");
    }
    // The master counts its receipts: past the limit, one line.
    const std::string counted = "logcnt: sendcnt=0 recvcnt=" + std::to_string(kReceiptLogLimit + 1) +
                                " sloglimit=0 rloglimit=" + std::to_string(kReceiptLogLimit);
    EXPECT_TRUE(dok_->waitForLog("hosta", counted)) << dok_->logOf("hosta");

    // Their load made hostb and hostc available on the master.
    std::string out;
    std::map<std::string, std::map<std::string, std::string>> rows;
    const bool available = dok::test::waitFor([&] {
        if (dok_->dokq("hostb", {"load"}, &out) != 0)
            return false;
        rows = dok::test::dokqTable(out);
        if (rows.size() != 3)
            return false;
        for (auto& [name, row] : rows)
            if (row["STATUS"].empty() || std::stoul(row["STATUS"], nullptr, 16) & 0x10000)
                return false;
        return true;
    });
    EXPECT_TRUE(available) << out << "\n" << dok_->logOf("hosta");
}

TEST_F(LoadExchangeCluster, TheMasterLogsTheRealCountsEachHostSent) {
    const std::regex line("updHostConf: host <(host[bc])> ncpu <(-?[0-9]+)> maxmem <([0-9]+)> maxswp <[0-9]+> "
                          "maxtmp <[0-9]+> ndisk <-?[0-9]+>");
    std::map<std::string, std::pair<long, long>> seen;
    const bool both = dok::test::waitFor([&] {
        const std::string log = dok_->logOf("hosta");
        for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
            seen[(*it)[1]] = {std::stol((*it)[2]), std::stol((*it)[3])};
        return seen.size() == 2;
    });
    ASSERT_TRUE(both) << dok_->logOf("hosta");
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
    std::map<std::string, std::map<std::string, std::string>> rows;
    ASSERT_TRUE(dok::test::waitFor([&] {
        if (dok_->dokq("hostc", {"hosts"}, &out) != 0)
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
