// The host cache file: where it lies, the lines its writers append, replace
// and drop, the reader in both modes with its refusals, the administrator's
// uid around every write, and the file whole after a writer killed anywhere.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/containers/link.h"
#include "base/toolkit.h"
#include "comm/names/name_service.h"
#include "conf/mode.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/host_entry_ops.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/local_cluster.h"
#include "daemon/model/resource_table.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/dynamic_host_range.h"
#include "daemon/tests/cluster_section_fixture.h"
#include "daemon/tests/pair_arrays.h"
#include "tests/support/crash_rewrite.h"

namespace daemontest {
namespace {

// The keyword line a new cache file begins with; the expected file contents below are built on it.
const std::string kHeader = "HOSTNAME  MODEL   TYPE    RESOURCES       IPADDRESS\n";

// Points the cache into a directory of the test's own and offers short forms of the writer and of
// whole-file reads and writes. The tests compare the complete text of the file, so a stray or
// half-written line shows up as well as a missing one.
class HostCache : public ClusterSections {
protected:
    void SetUp() override {
        ClusterSections::SetUp();
        work_ = dir_ / "work";
        path_ = work_ + "/dok/hostcache";
        // Only the work directory is made; the dok directory below it is left for the first write
        // to create.
        mkdir(work_.c_str(), 0755);
        setParam(DP_NUV_WORKDIR, work_.c_str());
        // The file name is settled at its first use and then kept, so it has to be forgotten after
        // the work directory has been set, or a place from an earlier test would remain in force.
        dok::resetHostCacheFileName();
        dok::resetHostEntryOps();
        // These names resolve. The reader's tests rely on others, such as nowhere, not doing so.
        nstest::dns().add("hostd", {"198.18.0.4"});
        nstest::dns().add("hoste", {"198.18.0.5"});
        nstest::dns().add("h1", {"198.18.0.11"});
        nstest::dns().add("h2", {"198.18.0.12"});
    }
    void TearDown() override {
        // The list is global, so it is freed and cleared here; otherwise names collected by one
        // test would appear in the next.
        freeLink(hostCacheNamesToRemove, nullptr);
        hostCacheNamesToRemove = nullptr;
        ClusterSections::TearDown();
    }

    // Returns what the writer returns: 1 when the line was written, 0 when it was not. Without an
    // address the structure stays zeroed.
    int add(const std::string& host, const Pairs& pairs, int flags = 0, const std::string& addr = "") {
        PairArrays a(pairs);
        struct sockaddr_storage ss{};
        if (!addr.empty())
            ss = nstest::addrOf(addr);
        return addHostToCacheFile(host.c_str(), &ss, a.count(), a.names.data(), a.values.data(), flags);
    }
    std::string cache() const { return dok::test::readFile(path_); }
    void writeCache(const std::string& text) { writeFile(path_, text); }

    // The bitmap holds 32 resources to a word: resource 37 is bit 5 of word 1. An unknown name, a
    // missing node and a node without a bitmap all count as not having the resource.
    static bool hasResource(const hostNode* node, const char* name) {
        int i = validResource(name);
        return node != nullptr && i >= 0 && node->resBitMaps != nullptr && ((node->resBitMaps[i / 32] >> (i % 32)) & 1);
    }

    // The most urgent level logged at LOG_WARNING or above, or -1.
    static int worstLevel(const LevelLog& log) {
        std::istringstream lines(log.all());
        int worst = -1;
        for (std::string line; std::getline(lines, line);) {
            int level = atoi(line.c_str());
            if (level <= LOG_WARNING && (worst < 0 || level < worst))
                worst = level;
        }
        return worst;
    }

    std::string work_;
    std::string path_;
};

// Without a place the cache is not used; the missing setting is a warning
// only for a cluster hosts may join, whose joined hosts it would keep.
TEST_F(HostCache, PlaceIsSettledOnceAndWithoutOneNothingHappens) {
    const char* range = "198.18.0.*";
    struct Case {
        const char* what;
        const char* workdir;
        const char* sharedir;
        const char* cluster;
        bool platform;
        // Null means that no host may join, which turns the warning about a missing setting into
        // silence.
        const char* joinRange;
        std::string expected;
        const char* why;
        int level;  // of the line saying why, -1 for none
    } cases[] = {
        {"work directory", "/w", "/s", "local", true, range, "/w/dok/hostcache", nullptr, -1},
        {"share directory in plain mode", nullptr, "/s", "local", false, range, "/s/local/logdir/hostcache",
         nullptr, -1},
        {"platform mode needs the work directory", nullptr, "/s", "local", true, nullptr, "",
         "NUV_WORKDIR is not defined and Nuv is enabled.", LOG_WARNING},
        {"no share directory", nullptr, nullptr, "local", false, range, "",
         "cannot open hostcache(KXB_SHAREDIR/local/logdir/hostcache) file, KXB_SHAREDIR not defined.", LOG_WARNING},
        {"no cluster name", nullptr, "/s", "", false, range, "",
         "cannot open hostcache(KXB_SHAREDIR/clustername/logdir/hostcache) file, cannot get cluster name.",
         LOG_WARNING},
        {"no share directory where no host joins", nullptr, nullptr, "local", false, nullptr, "",
         "KXB_SHAREDIR not defined", -1},
        {"no cluster name where no host joins", nullptr, "/s", "", false, nullptr, "", "cannot get cluster name",
         -1},
    };
    // The cases switch the global mode back and forth, so the value found here is put back at the
    // end.
    const int savedMode = nuvModeFlag;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setParam(DP_NUV_WORKDIR, c.workdir);
        setParam(DP_KXB_SHAREDIR, c.sharedir);
        setDynamicHostAddrRange(c.joinRange);
        snprintf(myClusterName, sizeof myClusterName, "%s", c.cluster);
        if (c.platform)
            setNuvMode();
        else
            unsetNuvMode();
        // Without this, each case would still see the place settled by the one before it.
        dok::resetHostCacheFileName();
        LevelLog log;
        EXPECT_EQ(getHostCacheFileName(), c.expected);
        // Settled: a later change of the settings does not move it.
        setParam(DP_NUV_WORKDIR, "/elsewhere");
        EXPECT_EQ(getHostCacheFileName(), c.expected);
        // With no place, the writers report 0 for nothing written and the reader reports -1; none
        // of them invents a file.
        if (c.expected.empty()) {
            EXPECT_EQ(add("h1", {}), 0);
            EXPECT_EQ(removeHostFromCacheFile("h1"), 0);
            EXPECT_EQ(readHostCache(local_, 1), -1);
        }
        // An expected level of -1 means that the text must not be logged at all. Those cases look
        // for just a part of the message, so a differently worded warning would be caught too.
        if (c.why != nullptr) {
            EXPECT_EQ(log.levelOf(c.why), c.level) << log.all();
        }
    }
    // The fixture's cluster name is a global buffer that the cases overwrote.
    myClusterName[0] = '\0';
    nuvModeFlag = savedMode;
}

// A cache whose directory cannot be made says which directory and why.
TEST_F(HostCache, ADirectoryThatCannotBeMadeIsNamedWithItsError) {
    // This directory is never made. Creating dok inside it fails because its parent does not
    // exist, and the error text has to say so.
    const std::string missing = work_ + "/missing";
    setParam(DP_NUV_WORKDIR, missing.c_str());
    dok::resetHostCacheFileName();
    LevelLog log;
    add("h1", {});
    EXPECT_EQ(log.levelOf("openHostCacheFile: mkdir(" + missing + "/dok) failed. No such file or directory"), LOG_ERR)
        << log.all();
}

// Keys are matched in either case. A missing model or type is written as an exclamation mark and a
// missing address as a dash, a map of 4*mem2 becomes mem2=4, and a pair such as ND that has no
// column leaves no trace.
TEST_F(HostCache, LinesCarryTheColumnsOfThePairs) {
    struct Case {
        const char* host;
        Pairs pairs;
        int flags;
        const char* addr;
        std::string line;
    } cases[] = {
        {"h1", {{"HOSTNAME", "h1"}, {"RESOURCE", "bigmem"}, {"RESOURCEMAP", "4*mem2"}}, 0, "",
         "h1\t!\t!\t(bigmem mem2=4 )\t-\n"},
        {"h2", {{"model", "m1"}, {"TYPE", "LINUX64"}, {"resource", "!bigmem"}, {"ND", "2"}}, 0, "",
         "h2\tm1\tLINUX64\t(!bigmem )\t-\n"},
        // Only a host known by its address has it written.
        {"h3", {}, HFLAG_ADDR_ONLY, "198.18.0.9", "h3\t!\t!\t()\t198.18.0.9\n"},
        {"h4", {{"RESOURCE", "bigmem"}}, 0, "198.18.0.9", "h4\t!\t!\t(bigmem )\t-\n"},
    };
    // Grows by one line per case and is compared with the whole file, which also shows that an
    // append leaves the earlier lines alone.
    std::string expected = kHeader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        ASSERT_EQ(add(c.host, c.pairs, c.flags, c.addr), 1);
        expected += c.line;
        EXPECT_EQ(cache(), expected);
    }
    struct stat st;
    // The directory was created by the first write, open to its owner alone.
    ASSERT_EQ(stat((work_ + "/dok").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HostCache, ValuesThatWouldNotReadBackAreNotWritten) {
    // Each of these would change the shape of the line when read back: a blank adds a column, a
    // number sign starts a comment, and a line break would bring in a second host, h9.
    struct Case {
        const char* what;
        std::string host;
        Pairs pairs;
    } cases[] = {
        {"a blank in the type", "h1", {{"TYPE", "LINUX 64"}}},
        {"a comment in the model", "h1", {{"MODEL", "m1#x"}}},
        {"a parenthesis in the model", "h1", {{"MODEL", "m(1"}}},
        {"a line break in the type", "h1", {{"TYPE", "LINUX64\nh9 ! ! () -"}}},
        {"a HOSTNAME pair for another host", "h1", {{"HOSTNAME", "h2"}}},
        {"a host name over 63 characters", std::string(64, 'h'), {}},
    };
    // The file exists beforehand, so both a stray append and a truncation would show in the
    // comparison.
    writeCache(kHeader);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(add(c.host, c.pairs), 0);
        EXPECT_EQ(cache(), kHeader);
    }
    // The qualified form of the host's own name is the host.
    EXPECT_EQ(add("h1", {{"HOSTNAME", "h1.example.com"}}), 1);
}

// Null and the empty string differ: null means that no resource pair was given, while an empty
// string means that there were some but none was defined. Unknown names are left out and the rest
// are kept.
TEST_F(HostCache, ResourcesColumnFromThePairs) {
    struct Case {
        Pairs pairs;
        const char* text;  // null: none
    } cases[] = {
        {{{"RESOURCEMAP", "4*mem2"}}, "mem2=4 "},
        {{{"RESOURCE", "!bigmem"}, {"RESOURCEMAP", "str1"}}, "!bigmem str1 "},
        {{{"RESOURCE", "nosuch"}, {"RESOURCE", "bigmem"}, {"RESOURCEMAP", "2*nosuch"}}, "bigmem "},
        {{{"RESOURCE", "nosuch"}}, ""},
        {{{"MODEL", "m1"}}, nullptr},
        {{}, nullptr},
    };
    for (const Case& c : cases) {
        PairArrays a(c.pairs);
        LevelLog log;
        // The text is allocated for the caller, and the holder frees it when the case ends.
        dok::UniqueMalloc<char> text(getRsrcStr(a.count(), a.names.data(), a.values.data()));
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr);
            continue;
        }
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text.get(), c.text);
        // Reading the first pair is possible here because the case without pairs has already left
        // the loop body above.
        if (c.pairs[0].second == "nosuch") {
            EXPECT_EQ(log.levelOf("resource nosuch not defined; ignored"), LOG_WARNING) << log.all();
        }
    }
}

TEST_F(HostCache, RemovalDropsEveryLineOfTheHostByEitherName) {
    const std::string h2 = "h2\t!\t!\t()\t-\n";
    // The host appears twice, under its short and its qualified name, with another host between
    // them that must survive.
    writeCache(kHeader + "h1\t!\t!\t()\t-\n" + h2 + "h1.example.com\tm1\t!\t()\t-\n");
    // The name is matched without regard to case or domain, so both lines go in one call.
    EXPECT_EQ(removeHostFromCacheFile("H1.example.com"), 1);
    EXPECT_EQ(cache(), kHeader + h2);
    // A host that is not in the file is no failure: the result is 1 and the contents stay as they
    // were.
    EXPECT_EQ(removeHostFromCacheFile("h9"), 1);
    EXPECT_EQ(cache(), kHeader + h2);
    EXPECT_EQ(removeHostFromCacheFile("h2"), 1);
    EXPECT_EQ(cache(), kHeader);
}

// One line is read in both modes. The boolean bigmem is taken either way, but mem2=4 becomes a
// resource instance only in the static read.
TEST_F(HostCache, StaticAndDynamicReadsOfTheResourcesColumn) {
    const std::string text = kHeader + "h1\tm1\t!\t(mem2=4 bigmem)\t-\n";
    {
        SCOPED_TRACE("static");
        writeCache(text);
        ASSERT_EQ(readHostCache(local_, 0), 0);
        hostNode* h1 = findHostbyList(local_->servers, "h1");
        ASSERT_NE(h1, nullptr);
        EXPECT_TRUE(h1->flags & HFLAG_DYNAMIC_SERVER);
        EXPECT_TRUE(hasResource(h1, "bigmem"));
        ASSERT_EQ(h1->numInstances, 1) << "mem2 a value of the host";
        EXPECT_STREQ(h1->instances[0]->resName, "mem2");
        EXPECT_STREQ(h1->instances[0]->orgValue, "4");
    }
    // The first read's hosts and instances are cleared, so the second finds no h1 already defined
    // and its instance count is its own.
    dok::freeClusterHosts(local_);
    dok::freeResourceInstances();
    {
        SCOPED_TRACE("dynamic");
        ASSERT_EQ(readHostCache(local_, 1), 0);
        hostNode* h1 = findHostbyList(local_->servers, "h1");
        ASSERT_NE(h1, nullptr);
        EXPECT_TRUE(h1->flags & HFLAG_DYNAMIC_SERVER);
        EXPECT_TRUE(hasResource(h1, "bigmem"));
        EXPECT_EQ(h1->numInstances, 0) << "no resource map from the cache in dynamic mode";
        EXPECT_EQ(local_->numServers, 1);
    }
}

// A bad keyword line costs the whole file and returns -1, since no column can be trusted without
// it. A bad host line costs only itself: the read returns 0 and h2 after it is still added. A last
// line without its newline is dropped silently, as an interrupted append can leave one.
TEST_F(HostCache, ReaderRefusesTheFileOrTheLineAndKeepsTheRest) {
    // Longer than the 511 characters a line may have. The excess must not be taken for a further
    // host line, so h2 alone remains.
    const std::string longName(600, 'x');
    struct Case {
        const char* what;
        std::string text;
        int rc;
        std::vector<std::string> hosts;  // the servers afterwards
        const char* message;             // null: nothing logged at LOG_ERR or above
        int level;
    } cases[] = {
        {"only the header", kHeader, 0, {}, nullptr, 0},
        {"an empty file", "", 0, {}, "no dynamic and/or virtual hosts found for cluster local.", LOG_INFO},
        {"a bad keyword line", "HOSTNAME MODEL TYPE RESOURCES NOSUCH\nh1 ! ! () -\n", -1, {},
         "keyword line format error, ignoring the whole cache file.", LOG_ERR},
        {"a key missing", "HOSTNAME MODEL TYPE\nh1 ! !\n", -1, {},
         "keyword line: key RESOURCES is missing, ignoring the whole cache file.", LOG_ERR},
        {"values that do not match", kHeader + "h1\t!\t()\n" + "h2\t!\t!\t()\t-\n", 0, {"h2"},
         "values do not match keys in hostcache file, ignoring line", LOG_ERR},
        {"a long type", kHeader + "h1\t!\t" + std::string(40, 't') + "\t()\t-\nh2\t!\t!\t()\t-\n", 0, {"h2"},
         "Host type too long, ignoring line", LOG_ERR},
        {"a malformed address", kHeader + "h1\t!\t!\t()\t300.1.1.1\nh2\t!\t!\t()\t-\n", 0, {"h2"},
         "IP address in hostcache is malformed", LOG_ERR},
        {"a name nobody resolves", kHeader + "nowhere\t!\t!\t()\t-\nh2\t!\t!\t()\t-\n", 0, {"h2"},
         "Duplicate entry for nowhere", LOG_ERR},
        {"a name known by its address", kHeader + "nowhere\t!\t!\t()\t198.18.0.77\n", 0, {"nowhere"}, nullptr, 0},
        {"a line longer than 511 characters", kHeader + longName + "\t!\t!\t()\t-\nh2\t!\t!\t()\t-\n", 0, {"h2"},
         "Host name too long, ignoring line", LOG_ERR},
        {"a last line without its newline", kHeader + "h2\t!\t!\t()\t-\nh1\t!\t!\t()\t-", 0, {"h2"}, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Several cases add h2, which would be a duplicate if the hosts of the case before were
        // still there.
        dok::freeClusterHosts(local_);
        writeCache(c.text);
        LevelLog log;
        EXPECT_EQ(readHostCache(local_, 1), c.rc);
        EXPECT_EQ(names(local_->servers), c.hosts);
        if (c.message != nullptr) {
            EXPECT_EQ(log.levelOf(c.message), c.level) << log.all();
        } else {
            // Stricter than the absence of errors: a warning fails the case as well.
            EXPECT_EQ(worstLevel(log), -1) << log.all();
        }
    }
}

TEST_F(HostCache, StaticReadCollectsTheClusterFilesHostsForRemoval) {
    nstest::dns().add("hosta", {"198.18.0.1"});
    server("hosta", "198.18.0.1");
    // Marks hosta as named in the cluster file, which makes its line in the cache superfluous.
    local_->servers->inClusterFile = 1;
    writeCache(kHeader + "hosta\t!\t!\t()\t-\nh1\t!\t!\t()\t-\n");
    ASSERT_EQ(readHostCache(local_, 0), 0);
    ASSERT_NE(hostCacheNamesToRemove, nullptr);
    // hosta is collected for removal and not added a second time, while h1, known only from the
    // cache, joins the servers behind it.
    ASSERT_EQ(hostCacheNamesToRemove->count, 1);
    EXPECT_STREQ(static_cast<char*>(visitLink(hostCacheNamesToRemove)), "hosta");
    EXPECT_EQ(names(local_->servers), (std::vector<std::string>{"hosta", "h1"}));
}

TEST_F(HostCache, WritesRunAsTheFirstAdministrator) {
    // Only root can take on another user's effective uid and return, which is what the writes
    // below do.
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The administrator passes through the test's directory into its own.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    // The administrator must own the work directory to create dok and the cache file in it.
    ASSERT_EQ(chown(work_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // A local array that the cluster points to for the length of this test. The restore object is
    // declared after it and so runs before it goes away, even when an assertion returns early.
    int ids[1] = {(int)nobody->pw_uid};
    local_->nAdmins = 1;
    local_->adminIds = ids;
    local_->managerId = (int)nobody->pw_uid;
    dok::OnScopeExit restore([&] {
        local_->nAdmins = 0;
        local_->adminIds = nullptr;
        local_->managerId = -1;
    });
    EXPECT_EQ(add("h1", {{"RESOURCE", "bigmem"}}), 1);
    // A write that stayed the administrator would leave the rest of the daemon without root, so
    // the uid is checked after each kind of call, whether it succeeds or not.
    EXPECT_EQ(geteuid(), 0u);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << "created by the administrator";
    // Refused and failed writes also come back to root.
    EXPECT_EQ(add("h1", {{"TYPE", "a b"}}), 0);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(removeHostFromCacheFile("h1"), 1);
    EXPECT_EQ(geteuid(), 0u);
    // Looked up afresh, because a rewrite may put a new file under the same name; its owner must
    // still be the administrator.
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << "the rewrite keeps the owner";
    EXPECT_EQ(cache(), kHeader);
    ASSERT_EQ(readHostCache(local_, 1), 0);
    EXPECT_EQ(geteuid(), 0u);
}

TEST_F(HostCache, LinksAndForeignFilesAreNotUsed) {
    // Made by hand, since the link has to be in place before any cache call could create the
    // directory.
    ASSERT_EQ(mkdir((work_ + "/dok").c_str(), 0700), 0);
    const std::string elsewhere = dir_ / "elsewhere";
    writeFile(elsewhere, kHeader + "h1\t!\t!\t()\t-\n");
    ASSERT_EQ(symlink(elsewhere.c_str(), path_.c_str()), 0);
    // The link's target is a well-formed cache naming h1, so the -1 and the empty server list come
    // from the link and not from the contents.
    EXPECT_EQ(readHostCache(local_, 1), -1);
    EXPECT_EQ(local_->servers, nullptr);
    EXPECT_EQ(add("h2", {}), 0);
    // The refused write must not have reached the target through the link either.
    EXPECT_EQ(dok::test::readFile(elsewhere), kHeader + "h1\t!\t!\t()\t-\n");
}

// Repeats a rewrite that is killed part-way and checks what the file holds. Appending may repeat
// without limit and needs a predicate; replacement and removal can leave just four different
// files, which are listed.
TEST_F(HostCache, AKilledWriterLeavesTheOldOrTheNewFile) {
    const std::string h2 = "h2\t!\t!\t()\t-\n";
    const std::string h1a = "h1\tm1\t!\t(bigmem )\t-\n";
    const std::string h1b = "h1\t!\t!\t(!bigmem )\t-\n";
    {
        SCOPED_TRACE("append");
        // The old file and any number of whole lines after it.
        auto grownWhole = [&](const std::string& now) {
            std::string rest = now;
            if (rest.compare(0, kHeader.size() + h2.size(), kHeader + h2) != 0)
                return false;
            rest.erase(0, kHeader.size() + h2.size());
            // Walks the remainder one line at a time. A line cut short differs from the full one
            // in its length, so it fails the comparison.
            for (size_t at = 0; at < rest.size(); at += h1b.size())
                if (rest.compare(at, h1b.size(), h1b) != 0)
                    return false;
            return rest.size() % h1b.size() == 0;
        };
        dok::test::CrashRewrite c;
        c.path = path_;
        // A writer that reports failure ends at once with status 3, so a refused write cannot pass
        // for an untouched file.
        c.rewrite = [&](long) {
            if (add("h1", {{"RESOURCE", "!bigmem"}}) != 1)
                _exit(3);
        };
        c.accepts = grownWhole;
        c.kills = 10;
        // Puts back the starting contents, the part that the predicate above demands at the front
        // of the file.
        c.reset = [&] { writeCache(kHeader + h2); };
        dok::test::crashRewrite(c);
    }
    {
        SCOPED_TRACE("replacement and removal");
        dok::test::CrashRewrite c;
        c.path = path_;
        // The rounds take turns: 0 writes h1 with model m1 and bigmem, 1 writes it with !bigmem, 2
        // removes it, and 3 begins again.
        c.rewrite = [&](long round) {
            PairArrays a(round % 3 == 0 ? Pairs{{"MODEL", "m1"}, {"RESOURCE", "bigmem"}} : Pairs{{"RESOURCE", "!bigmem"}});
            struct sockaddr_storage none{};
            if (round % 3 == 2)
                removeHostFromCacheFile("h1");
            else
                dok::replaceHostInCacheFile("h1", &none, a.count(), a.names.data(), a.values.data(), 0);
        };
        // The starting file, then h1 in either form behind h2, as a replacement drops the old line
        // and adds the new one at the end, and last the file after a removal. A file with two h1
        // lines, or one without h2, would show a rewrite caught half done.
        c.allowed = {kHeader + h1a + h2, kHeader + h2 + h1a, kHeader + h2 + h1b, kHeader + h2};
        c.kills = 20;
        c.reset = [&] { writeCache(kHeader + h1a + h2); };
        dok::test::crashRewrite(c);
    }
}

}  // namespace
}  // namespace daemontest
