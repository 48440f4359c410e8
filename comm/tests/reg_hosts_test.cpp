// Tests of the registered-hosts cache: its path, its table, its file and the
// master's record of a registration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "comm/names/name_service.h"
#include "comm/names/reg_hosts.h"
#include "ns_test_util.h"

namespace {

using namespace nstest;

// Drives the registered-hosts cache from its path setup through its in-memory table to its file.
// The path is settled by initialisation and the cluster name, registrations then change the table
// and write the file, and a look-up by address reads back what was kept. Except where no path is
// wanted, the file lies in the test's own temporary directory.
class RegHosts : public NsTest {
protected:
    // A file that is missing or cannot be opened gives an empty string, so a comparison with
    // expected content fails instead of crashing.
    static std::string readFile(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string nameOf(const std::string& addr) {
        struct sockaddr_storage ss = addrOf(addr);
        char buf[64];
        return getNiFromRegHostsCacheFileBySockaddr(&ss, buf, sizeof buf) == 0 ? buf : "<none>";
    }
};

TEST_F(RegHosts, ThePathComesFromTheSharedDirectoryAndTheClusterName) {
    std::string shared = dir_.path() + "/share";
    std::filesystem::create_directories(shared + "/alpha/nuv");
    nsInitParams p = {};
    p.sharedDir = shared.c_str();
    init(p);
    ns_setP4RegHostsCache("alpha");
    ASSERT_NE(regHostsCacheFilePath(), nullptr);
    EXPECT_EQ(std::string(regHostsCacheFilePath()), shared + "/alpha/nuv/reghostscache");
}

TEST_F(RegHosts, WithoutASharedDirectoryTheFileLiesBesideTheConfigurationDirectory) {
    init();
    ns_setP4RegHostsCache("alpha");
    ASSERT_NE(regHostsCacheFilePath(), nullptr);
    // The comparison is of text: the ".." stays in the path as written and is not resolved.
    EXPECT_EQ(std::string(regHostsCacheFilePath()), confDir_ + "/../reghostscache");
}

TEST_F(RegHosts, AClusterNameThatWouldLeaveItsDirectoryIsRefused) {
    std::string shared = dir_.path() + "/share";
    std::filesystem::create_directories(shared);
    nsInitParams p = {};
    p.sharedDir = shared.c_str();
    init(p);
    // A slash, a ".." anywhere in the name (even inside "x..y") and a lone "." are each refused.
    for (const char* bad : {"../../etc", "a/b", "..", "x..y", "."}) {
        // The return value is 0 even for a refused name, so the log line is what shows the
        // refusal.
        EXPECT_EQ(ns_setP4RegHostsCache(bad), 0) << bad;
        EXPECT_EQ(countLogged(std::string("cluster name <") + bad + "> cannot be part of a path"), 1);
    }
    // The path never holds the refused name.
    ASSERT_NE(regHostsCacheFilePath(), nullptr);
    EXPECT_EQ(std::string(regHostsCacheFilePath()), confDir_ + "/../reghostscache");
}

TEST_F(RegHosts, NoPathNoFile) {
    nsInitParams p = {};
    p.hostsDir = nullptr;
    ns_init_(&p);
    EXPECT_EQ(regHostsCacheFilePath(), nullptr);
    // The table works without a file: 1 reports a changed entry, while writing the file out fails
    // with -1.
    EXPECT_EQ(updateRegHostsCacheFileMapItem("h1", "192.0.2.1"), 1);
    EXPECT_EQ(dumpRegHostsCacheFile(), -1);
}

TEST_F(RegHosts, RegistrationsRewriteTheFileWhole) {
    init();
    std::string file = dir_.path() + "/reghostscache";
    struct sockaddr_storage a1 = addrOf("192.0.2.1", 7869);
    struct sockaddr_storage a2 = addrOf("192.0.2.2", 7869);
    ASSERT_EQ(updRegHostsCacheFile("hostA", &a1), 0);
    EXPECT_EQ(readFile(file), "hostA\t192.0.2.1\n");

    // The same registration again changes nothing in the table; the file is
    // still written.
    EXPECT_EQ(updateRegHostsCacheFileMapItem("hostA", "192.0.2.1"), 0);
    // With the old file gone, matching content can only come from a new write.
    std::filesystem::remove(file);
    ASSERT_EQ(updRegHostsCacheFile("hostA", &a1), 0);
    EXPECT_EQ(readFile(file), "hostA\t192.0.2.1\n");

    // A known name from a new address replaces the address.
    ASSERT_EQ(updRegHostsCacheFile("hostA", &a2), 0);
    EXPECT_EQ(readFile(file), "hostA\t192.0.2.2\n");
    EXPECT_EQ(nameOf("192.0.2.2"), "hostA");
    // The table holds one address for hostA, so the earlier one no longer finds it.
    EXPECT_EQ(nameOf("192.0.2.1"), "<none>");

    // Nothing else is left in the directory.
    int files = 0;
    // Only regular files directly in this directory count; a leftover temporary file would make
    // the total 2.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1);

    // A name that would break the file's lines is not recorded.
    for (const char* bad : {"evil\t10.0.0.1", "two words", "x#y", "line\nbreak", ""})
        EXPECT_EQ(updRegHostsCacheFile(bad, &a1), -1) << bad;
    // INET6_ADDRSTRLEN is 46 with the closing zero, so 46 characters are one too many for an
    // address text.
    EXPECT_EQ(updateRegHostsCacheFileMapItem("h", std::string(46, '1').c_str()), -1);
    EXPECT_EQ(readFile(file), "hostA\t192.0.2.2\n");
}

TEST_F(RegHosts, TheFileIsReadLineByLine) {
    init();
    std::string file = dir_.path() + "/reghostscache";
    // Covers a comment line, a name without an address, a blank line, a space as separator, and
    // surplus text after the address.
    writeFile(file,
              "# registered hosts\n"
              "hostA\t192.0.2.1\n"
              "hostB\n"
              "\n"
              "hostC 192.0.2.3 extra # note\n"
              "hostD\t::ffff:192.0.2.4\n");
    // The first call on the file reports 1; the second, with the file untouched, reports 0.
    EXPECT_EQ(setLastModifiedTime4RegHostsCache(file.c_str()), 1);
    EXPECT_EQ(setLastModifiedTime4RegHostsCache(file.c_str()), 0);
    EXPECT_EQ(nameOf("192.0.2.1"), "hostA");
    EXPECT_EQ(nameOf("192.0.2.3"), "hostC");
    // The mapped form is its own text and does not match an IPv4 entry.
    EXPECT_EQ(nameOf("192.0.2.4"), "<none>");
    EXPECT_EQ(nameOf("::ffff:192.0.2.4"), "hostD");
    EXPECT_EQ(setLastModifiedTime4RegHostsCache(nullptr), 0);
    EXPECT_EQ(setLastModifiedTime4RegHostsCache((dir_.path() + "/missing").c_str()), 0);

    // Entries the file no longer holds stay.
    loadRegHostsCacheFile(file.c_str());
    writeFile(file, "hostE 192.0.2.5\n");
    loadRegHostsCacheFile(file.c_str());
    EXPECT_EQ(nameOf("192.0.2.1"), "hostA");
    EXPECT_EQ(nameOf("192.0.2.5"), "hostE");
}

}  // namespace
