// The dynamic-hosts example (etc/examples/dynamic-hosts), started the way
// docs/dynamic-hosts.md tells an operator to: the example's four files on
// every host with only the addresses and the directories replaced, the
// master candidates sharing KXB_SHAREDIR. hostD, absent from the cluster
// file, joins: every host lists it, the host cache holds its line, and the
// candidate that takes over from the master lists it too.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;

const std::string kSubnet = "198.18.96.";
const std::vector<std::string> kCandidates = {"hostA", "hostB"};
const std::vector<std::string> kAll = {"hostA", "hostB", "hostD"};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return s;
}

// Every occurrence of from in text replaced by to.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class DynamicHostsExample : public DokCluster {
protected:
    static std::string example(const std::string& file) {
        return dok::test::readFile(std::string(DOK_SOURCE_DIR) + "/etc/examples/dynamic-hosts/" + file);
    }
    std::string share() const { return dirOf("hostA") + "/dok-share"; }

    // The example's file as the operator writes it on the host: its
    // addresses and directories replaced, nothing else.
    std::string onHost(const std::string& host, const std::string& file) const {
        std::string text = replaced(example(file), "192.0.2.", kSubnet);
        text = replaced(text, "/etc/dok/conf", confOf(host));
        text = replaced(text, "/usr/local/sbin", buildServerDir());
        text = replaced(text, "/var/log/dok", logDirOf(host));
        return replaced(text, "/srv/dok-share", share());
    }

    // Whether "dokq master" on the host names the master (in any case: the
    // daemons may hold the names in lower case), waiting up to the time given.
    bool namesMaster(const std::string& host, const std::string& master, std::chrono::seconds within,
                     Answer* a) const {
        return dok::test::waitFor(
            [&] {
                *a = ask(host, {"master"});
                return a->status == 0 && lower(a->out).rfind(lower(master) + " ", 0) == 0;
            },
            waitCeiling(within));
    }
    // Whether "dokq hosts" on the host lists exactly the names (in any case).
    bool listsExactly(const std::string& host, const std::vector<std::string>& names, Answer* a) const {
        Table t;
        return waitForTable(
            host, {"hosts"},
            [&](Table& table) {
                if (table.size() != names.size())
                    return false;
                for (const auto& [name, row] : table)
                    if (std::none_of(names.begin(), names.end(),
                                     [&](const std::string& n) { return lower(n) == lower(name); }))
                        return false;
                return true;
            },
            &t, a);
    }
};

TEST_F(DynamicHostsExample, AHostJoinsAsTheDocsSayAndTheNextMasterListsIt) {
    // The example's addresses, as its hosts file gives them.
    for (const auto& [host, last] : std::vector<std::pair<std::string, std::string>>{
             {"hostA", "11"}, {"hostB", "12"}, {"hostD", "21"}})
        ASSERT_NO_FATAL_FAILURE(addHost(host, kSubnet + last));
    port_ = 36100;  // the example's QAL_DOK_PORT
    std::filesystem::create_directories(share() + "/example");
    chmod((share() + "/example").c_str(), 0755);
    for (const std::string& host : kAll) {
        dok::test::writeFile(etcOf(host) + "/qal.conf", onHost(host, "qal.conf"));
        writeConfiguration(host, onHost(host, "hosts"), onHost(host, "qal.shared"),
                           onHost(host, "qal.cluster.example"), "example");
        std::filesystem::create_directories(logDirOf(host));
    }

    const dok::test::DokStart how = dok::test::DokStart::production();
    ASSERT_NE(start("hostB", how), nullptr);
    ASSERT_NE(start("hostA", how), nullptr);
    Answer a;
    for (const std::string& host : kCandidates)
        ASSERT_TRUE(namesMaster(host, "hostA", dok::test::kEventDeadline, &a)) << host << ": " << a.out << a.err;
    ASSERT_NE(start("hostD", how), nullptr);

    for (const std::string& host : kAll)
        EXPECT_TRUE(listsExactly(host, kAll, &a)) << host << ": " << a.out << a.err << logTail("hostA")
                                                  << logTail("hostD");
    const std::string cache = dok::test::readFile(share() + "/example/logdir/hostcache");
    EXPECT_NE(lower(cache).find("\nhostd\t"), std::string::npos) << cache;
    Table load;
    EXPECT_TRUE(waitForTable(
        "hostB", {"load"},
        [](Table& t) {
            for (auto& [name, row] : t)
                if (lower(name) == "hostd")
                    return !row["STATUS"].empty() && (statusOf(row) & kUnavailable) == 0;
            return false;
        },
        &load, &a))
        << a.out << a.err << logTail("hostA");

    // The master goes: hostB takes over with the example's timings, reads the
    // shared host cache and lists hostD.
    stop("hostA");
    EXPECT_TRUE(namesMaster("hostB", "hostB", std::chrono::seconds(600), &a)) << a.out << a.err << logTail("hostB");
    EXPECT_TRUE(listsExactly("hostB", kAll, &a)) << a.out << a.err << logTail("hostB");
}

}  // namespace
