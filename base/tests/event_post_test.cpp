// Tests of event posting: the receiver and program settings, one event per
// posting child, and several events posted from one child in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/errors.h"
#include "base/event_post.h"
#include "base/params.h"
#include "tests/support/log_capture.h"
#include "tests/support/record_run.h"
#include "tests/support/params.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Collects every child (and, as a subreaper, every grandchild) that ended.
int reapAll() {
    int n = 0;
    while (waitpid(-1, nullptr, 0) > 0)
        n++;
    return n;
}

class EventPosting : public ::testing::Test {
protected:
    void SetUp() override {
        // Posting children of the multi-event child become ours when it ends.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        dir = fs::temp_directory_path() / ("evpost." + std::to_string(getpid()));
        fs::create_directories(dir / "sbin" / "bin");
        fs::create_symlink(dok::test::recordRunPath(), dir / "sbin" / "genevent");
        fs::create_symlink(dok::test::recordRunPath(), dir / "sbin" / "bin" / "notify");
        fs::create_symlink(dok::test::recordRunPath(), dir / "elsewhere");
        runs = (dir / "runs").string();
        setenv("RECORD_FILE", runs.c_str(), 1);
        dok::test::setParam(GP_QAL_SERVERDIR, (dir / "sbin").c_str());
        dok::test::setParam(GP_QAL_EVENT_RECEIVER, "receiver-1");
        dok::test::setParam(GP_QAL_EVENT_PROGRAM, nullptr);
    }
    void TearDown() override {
        reapAll();
        dok::test::setParam(GP_QAL_SERVERDIR, nullptr);
        dok::test::setParam(GP_QAL_EVENT_RECEIVER, nullptr);
        dok::test::setParam(GP_QAL_EVENT_PROGRAM, nullptr);
        unsetenv("RECORD_FILE");
        fs::remove_all(dir);
    }
    fs::path dir;
    std::string runs;
};

TEST_F(EventPosting, NothingWithoutAReceiver) {
    dok::test::setParam(GP_QAL_EVENT_RECEIVER, nullptr);
    char host[] = "hosta";
    char* args[] = {host, host};
    kxerrno = KXE_BAD_USER;
    EXPECT_EQ(kx_postevent(1, "c", args, 1), 0);
    EXPECT_EQ(kxerrno, KXE_NO_ERROR);
    EXPECT_EQ(kx_postmultievent(1, "c", args, 1, 2), 0);
    EXPECT_EQ(reapAll(), 0);  // no child was started
}

TEST_F(EventPosting, CommandLineOfTheEventProgram) {
    const std::string cluster50(50, 'k');
    char host[] = "hosta";
    char* args[] = {host};
    struct Case {
        const char* program;  // QAL_EVENT_PROGRAM, or null
        const char* cluster;
        std::string argv;
    } cases[] = {
        {nullptr, cluster50.c_str(), "genevent|receiver-1|" + std::string(40, 'k') + "|1|hosta"},
        {nullptr, nullptr, "genevent|receiver-1|nocluster|1|hosta"},
        {"bin/notify", "c1", "notify|receiver-1|c1|1|hosta"},
        {"", "c1", ""},  // the server directory itself, no regular file: refused
    };
    std::string absolute = (dir / "elsewhere").string();
    size_t expected = 0;
    for (const Case& c : cases) {
        dok::test::setParam(GP_QAL_EVENT_PROGRAM, c.program);
        ASSERT_EQ(kx_postevent(1, c.cluster, args, 1), c.argv.empty() ? -1 : 0) << c.argv;
        if (!c.argv.empty())
            expected++;
    }
    dok::test::setParam(GP_QAL_EVENT_PROGRAM, absolute.c_str());
    ASSERT_EQ(kx_postevent(5, "c2", nullptr, 0), 0);
    expected++;
    EXPECT_EQ(reapAll(), 4);

    std::vector<dok::test::RecordedRun> got = dok::test::recordedRuns(runs);
    ASSERT_EQ(got.size(), expected);
    std::vector<std::string> argvs;
    for (const dok::test::RecordedRun& r : got) {
        argvs.push_back(r.at("argv"));
        EXPECT_EQ(r.at("fds"), "") << "the event program inherits no descriptors";
    }
    std::vector<std::string> want = {cases[0].argv, cases[1].argv, cases[2].argv,
                                     "elsewhere|receiver-1|c2|5"};
    std::sort(argvs.begin(), argvs.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(argvs, want);
}

TEST_F(EventPosting, TheEventProgramInheritsNoSignalState) {
    {
        dok::test::InheritableState parent;
        ASSERT_EQ(kx_postevent(2, "c1", nullptr, 0), 0);
    }
    EXPECT_EQ(reapAll(), 1);
    std::vector<dok::test::RecordedRun> got = dok::test::recordedRuns(runs);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("fds"), "");
    EXPECT_EQ(got[0].at("blocked"), "");
    EXPECT_EQ(got[0].at("ignored"), "");
}

// The program runs as root: one in a directory others could change (a
// user's, or one others may write), there or above it, or a file others
// could have written (a user's, one others may write, a link to a user's
// file), could be anybody's, whether the server directory holds it or an
// absolute setting names it. Nothing is started, and the log names the
// entry at fault and why.
TEST_F(EventPosting, NoProgramOthersCouldChangeIsStarted) {
    if (geteuid() != 0)
        GTEST_SKIP() << dok::test::kOthersDirsNeedRoot;
    const std::string absolute = (dir / "elsewhere").string();
    struct Case {
        const char* program;  // QAL_EVENT_PROGRAM, or null
        fs::path others;      // the directory made others'
        fs::path path;        // the program's path
    } cases[] = {
        {nullptr, dir / "sbin", dir / "sbin" / "genevent"},
        {"bin/notify", dir / "sbin", dir / "sbin" / "bin" / "notify"},
        {absolute.c_str(), dir, dir / "elsewhere"},
    };
    for (const Case& c : cases) {
        for (const dok::test::OthersProgram& row : dok::test::othersPrograms(c.others.string(), c.path.string())) {
            SCOPED_TRACE(c.path.string() + ", " + row.what);
            dok::test::setParam(GP_QAL_EVENT_PROGRAM, c.program);
            const std::string why = row.make();
            ASSERT_FALSE(why.empty());
            dok::test::LogCapture log;
            kxerrno = 0;
            EXPECT_EQ(kx_postevent(1, "c1", nullptr, 0), -1);
            EXPECT_EQ(kxerrno, KXE_DIRECTORY_ACCESS);
            EXPECT_EQ(reapAll(), 0) << "a posting child was started";
            EXPECT_EQ(log.levelOf("kx_postevent(): Can't access " + c.path.string() + ": " + why + "."), LOG_ERR)
                << log.text();
            ASSERT_TRUE(row.undo());
        }
    }
    EXPECT_TRUE(dok::test::recordedRuns(runs).empty());
}

TEST_F(EventPosting, BadArgumentsStartNothing) {
    kxerrno = 0;
    EXPECT_EQ(kx_postevent(2, "c", nullptr, 2), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    char a[] = "a";
    char* args[] = {a, a, a, a, a};
    kxerrno = 0;
    EXPECT_EQ(kx_postmultievent(2, "c", args, 2, 5), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    kxerrno = 0;
    EXPECT_EQ(kx_postmultievent(2, "c", args, -1, 5), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_ARGUMENTS);
    EXPECT_EQ(reapAll(), 0);
}

TEST_F(EventPosting, MultipleEventsFromOneChild) {
    char h1[] = "h1", h2[] = "h2", h3[] = "h3", x1[] = "x1", x2[] = "x2", x3[] = "x3";
    char* args[] = {h1, x1, h2, x2, h3, x3};
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kx_postmultievent(6, "c", args, 2, 6), 0);
    std::vector<dok::test::RecordedRun> got = dok::test::awaitRuns(runs, 3);
    ASSERT_EQ(got.size(), 3u);
    // Each event once; the posting programs may record in any order.
    std::multiset<std::string> argvs;
    for (const dok::test::RecordedRun& r : got)
        argvs.insert(r.at("argv"));
    EXPECT_EQ(argvs, (std::multiset<std::string>{"genevent|receiver-1|c|6|h1|x1", "genevent|receiver-1|c|6|h2|x2",
                                                 "genevent|receiver-1|c|6|h3|x3"}));
    // The third is started after two pauses of half a second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    reapAll();

    // A per-event count of 0 posts one event without arguments.
    fs::remove(runs);
    ASSERT_EQ(kx_postmultievent(6, "c", args, 0, 6), 0);
    got = dok::test::awaitRuns(runs, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("argv"), "genevent|receiver-1|c|6");
}

}  // namespace
