// End-to-end runs of liveconf_apply over the fixture files: round trips,
// a batch of updates through the update thread, refused and failing requests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kData = DOK_TEST_DATA;
const std::string kTool = std::string(DOK_BUILD_DIR) + "/liveconf/liveconf_apply";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ApplyRun {
    int exit;
    std::string out;
};

ApplyRun apply(const std::vector<std::string>& args) {
    dok::test::ProgramRun p(kTool, args, {});
    int rc = p.waitExit();
    return {rc, p.out()};
}

long long mtimeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mtime;
}

// A private copy of a fixture with an old modification time, so that a copy
// that keeps times is told from one that does not.
std::string stage(const std::string& dir, const std::string& name) {
    std::string path = dir + "/" + name;
    std::filesystem::copy_file(kData + "/" + name, path);
    struct timeval tv[2] = {{1000000000, 0}, {1000000000, 0}};
    utimes(path.c_str(), tv);
    return path;
}

TEST(LiveconfApply, RoundTripKeepsEveryCharacter) {
    struct Case {
        const char* name;
        const char* expected;  // differs only by the names after a bare End
    };
    const Case cases[] = {
        {"comments_only.conf", nullptr},
        {"hosts_mixed.conf", "hosts_mixed.expected"},
        {"bad_rows.conf", nullptr},
        {"unterminated.conf", nullptr},
        {"continued_end.conf", nullptr},
        {"reopened.conf", "reopened.expected"},  // a block never closed; a bare End outside is dropped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dok::test::TempDir tmp;
        std::string work = tmp.path() + "/live";
        std::string input = stage(tmp.path(), c.name);
        ApplyRun r = apply({"--mode", "1", "--workdir", work, "--roundtrip", input});
        EXPECT_EQ(r.out, "roundtrip ok\n");
        EXPECT_EQ(slurp(work + "/" + c.name), slurp(kData + "/" + (c.expected ? c.expected : c.name)));
    }
}

TEST(LiveconfApply, BatchOfUpdatesThroughTheThread) {
    dok::test::TempDir tmp;
    std::string work = tmp.path() + "/live";
    std::string input = stage(tmp.path(), "batch.conf");
    ApplyRun r = apply({"--mode", "2", "--workdir", work, "--thread", input, kData + "/batch_updates.req"});
    EXPECT_EQ(r.exit, 0);
    // Seven requests, queued together: the file is written once.
    EXPECT_EQ(r.out, slurp(kData + "/batch_updates.out"));
    EXPECT_EQ(slurp(work + "/batch.conf"), slurp(kData + "/batch_updates.expected"));
    EXPECT_EQ(slurp(work + "/batch.conf.bak"), slurp(input));
    EXPECT_EQ(mtimeOf(work + "/batch.conf.bak"), mtimeOf(input));
}

TEST(LiveconfApply, RingIsRefusedAndNothingIsWritten) {
    dok::test::TempDir tmp;
    std::string work = tmp.path() + "/live";
    std::string input = stage(tmp.path(), "batch.conf");
    ApplyRun r = apply({"--mode", "2", "--workdir", work, "--thread", input, kData + "/batch_ring.req"});
    EXPECT_EQ(r.out,
              "1 failed 1 Live reconfiguration disabled because of internal persistence failure.\n"
              "1 message LiC_reOrderGroup: group<g1@UserGroup> is in a ring\n"
              "written 0\n");
    EXPECT_TRUE(std::filesystem::is_empty(work));
}

TEST(LiveconfApply, UnsupportedRequestsAreRefused) {
    dok::test::TempDir tmp;
    std::string work = tmp.path() + "/live";
    std::string input = stage(tmp.path(), "batch.conf");
    ApplyRun r = apply({"--mode", "2", "--workdir", work, input, kData + "/batch_refused.req"});
    EXPECT_EQ(r.out,
              "1 refused Live reconfiguration does not support <disable> for the object <queue> \n"
              "2 refused invalid Live Reconfig Request\n"
              "3 refused Live reconfiguration does not support <delete> for the object <host> \n"
              "4 ok\n"
              "written 1\n");
}

// Someone else's edit, a live copy made by hand, a read-only live copy and a
// live directory that cannot be made.
TEST(LiveconfApply, ForeignChangesDisableTheEngine) {
    dok::test::TempDir tmp(0755);  // the manager user of one run must reach it
    std::string work = tmp.path() + "/live";
    std::string input = stage(tmp.path(), "batch.conf");
    std::string req = tmp.path() + "/req";
    const std::string update = "update queue normal PRIORITY=50\n";

    std::ofstream(req) << "@touch " << input << "\n" << update;
    ApplyRun r = apply({"--mode", "2", "--workdir", work, input, req});
    EXPECT_EQ(r.out, "1 failed 8 Live reconfiguration disabled due to manual change in configuration file <" +
                         input + ">.\nwritten 0\n");
    EXPECT_FALSE(std::filesystem::exists(work + "/batch.conf"));

    std::ofstream(req) << "@write " << work << "/batch.conf by-hand\n" << update;
    r = apply({"--mode", "2", "--workdir", work, input, req});
    EXPECT_EQ(r.out, "1 failed 8 Live reconfiguration disabled due to manual change in configuration file <" +
                         work + "/batch.conf>.\nwritten 0\n");
    std::filesystem::remove(work + "/batch.conf");

    // The engine reads its file from the live directory; the copy turns read-only.
    std::string live = work + "/batch.conf";
    std::filesystem::copy_file(input, live);
    chmod(work.c_str(), 0777);
    chmod(live.c_str(), 0644);
    std::ofstream(req) << "@chmod 0444 " << live << "\n" << update;
    r = apply({"--mode", "2", "--workdir", work, "--manager-uid", "65534", live, req});
    EXPECT_EQ(r.out, "1 failed 4 Live reconfiguration cannot access <" + live + ">.\nwritten 0\n");

    std::ofstream(tmp.path() + "/plain") << "x\n";
    r = apply({"--mode", "2", "--workdir", tmp.path() + "/plain/live", input, req});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "init failed 7 Live reconfiguration cannot create <" + tmp.path() + "/plain/live>.\n");
}

}  // namespace

namespace {

// Requests applied one by one (or queued together for the update thread):
// each run's output and the live copy it leaves, against golden files.
TEST(LiveconfApply, ActionsAgainstGoldenFiles) {
    struct Case {
        const char* mode;
        const char* input;
        const char* requests;  // NAME.req, with NAME.out and NAME.expected
        bool thread;
        bool writes;
    };
    const Case cases[] = {
        {"2", "batch.conf", "create_delete", false, true},
        {"2", "batch.conf", "create_refused", false, false},
        {"1", "hosts_mixed.conf", "hosts_create", false, true},
        {"2", "members.conf", "members", false, true},
        {"2", "refs.conf", "refs", false, false},
        // Every action queued together: applied in order, the file written once.
        {"2", "batch.conf", "all_actions", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requests);
        dok::test::TempDir tmp;
        std::string work = tmp.path() + "/live";
        std::string input = stage(tmp.path(), c.input);
        std::vector<std::string> args = {"--mode", c.mode, "--workdir", work};
        if (c.thread)
            args.push_back("--thread");
        args.push_back(input);
        args.push_back(kData + "/" + c.requests + ".req");
        ApplyRun r = apply(args);
        EXPECT_EQ(r.exit, 0);
        EXPECT_EQ(r.out, slurp(kData + "/" + c.requests + ".out"));
        if (c.writes) {
            EXPECT_EQ(slurp(work + "/" + c.input), slurp(kData + "/" + c.requests + ".expected"));
            EXPECT_EQ(slurp(work + "/" + c.input + ".bak"), slurp(input));
        } else {
            EXPECT_FALSE(std::filesystem::exists(work + "/" + c.input));
        }
    }
}

// A request far longer than any fixed buffer: every character of it lands in the file.
TEST(LiveconfApply, LongRequestIsHandledWhole) {
    dok::test::TempDir tmp;
    std::string work = tmp.path() + "/live";
    std::string input = stage(tmp.path(), "batch.conf");
    std::string members, more;
    for (int i = 0; i < 1500; i++) {
        members += (i ? " u" : "u") + std::to_string(i);
        more += (i ? " v" : "v") + std::to_string(i);
    }
    std::string req = tmp.path() + "/req";
    std::ofstream(req) << "create usergroup big GROUP_NAME=big GROUP_MEMBER=\"" << members << "\"\n"
                       << "addmember queue short USERS=\"" << more << "\"\n";
    ApplyRun r = apply({"--mode", "2", "--workdir", work, input, req});
    EXPECT_EQ(r.out, "1 ok\n2 ok\nwritten 2\n");
    std::string live = slurp(work + "/batch.conf");
    EXPECT_NE(live.find("big\t(" + members + ")\t()\n"), std::string::npos);
    EXPECT_NE(live.find("USERS        = u1 u2 " + more + "\n"), std::string::npos);
}

}  // namespace
