// A writer of the live copy and its backup killed at arbitrary moments
// leaves each file exactly old or new, and a reader never sees a partial one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "liveconf/engine_state.h"
#include "liveconf/liveconf.h"
#include "liveconf/tests/engine_fixture.h"
#include "tests/support/crash_loop.h"
#include "tests/support/temp_dir.h"

namespace dok::test {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

list_t* commentList(const std::string& text) {
    list_t* l = listCreate("lineList");
    auto* e = static_cast<lineEntry*>(calloc(1, sizeof(lineEntry)));
    e->kind = LIC_LINE_COMMENT;
    e->data = strdup(text.c_str());
    listInsertEntryAtBack(l, reinterpret_cast<listEntry_t*>(e));
    return l;
}

TEST(LiveCrashSafety, FilesAreOldOrNewAfterAKill) {
    TempDir tmp;
    // Large enough that a write takes many system calls.
    const std::string a(300000, 'a'), b(200000, 'b');
    const std::string live = tmp.path() + "/N", bak = tmp.path() + "/N.bak";
    const std::string srcA = tmp.path() + "/srcA", srcB = tmp.path() + "/srcB";
    std::ofstream(srcA, std::ios::binary) << a;
    std::ofstream(srcB, std::ios::binary) << b;
    list_t* la = commentList(a);
    list_t* lb = commentList(b);
    auto whole = [&](const std::string& path) {
        std::string t = slurp(path);
        return t == a || t == b;
    };
    for (unsigned draw = 1; draw <= 20; draw++) {
        SCOPED_TRACE(draw);
        ASSERT_EQ(LiC_writeLineList(live.c_str(), la), 0);
        ASSERT_EQ(LiC_copyFile(srcA.c_str(), bak.c_str()), 0);
        killMidLoop(
            [&](long i) {
                LiC_writeLineList(live.c_str(), i % 2 ? la : lb);
                LiC_copyFile(i % 2 ? srcA.c_str() : srcB.c_str(), bak.c_str());
            },
            [&] {
                EXPECT_TRUE(whole(live));
                EXPECT_TRUE(whole(bak));
            },
            draw);
        EXPECT_TRUE(whole(live));
        EXPECT_TRUE(whole(bak));
        // Temporary files a killed writer left are its own; the live ones stay whole.
        for (auto& entry : std::filesystem::directory_iterator(tmp.path()))
            if (entry.path().filename().string().find(".tmp.") != std::string::npos)
                std::filesystem::remove(entry.path());
    }
    dok::lic::freeLineList(la);
    dok::lic::freeLineList(lb);
}

using CreateCrash = LiveEngine;

// Requests that create and delete a group, each written at once, killed at
// arbitrary moments: the live copy is the file before or after a request, its
// backup the file as first read, and a new engine reads the copy back whole.
TEST_F(CreateCrash, LiveCopyIsOldOrNewAfterAKill) {
    start(2);
    std::string file = "Begin UserGroup\nGROUP_NAME GROUP_MEMBER\n";
    for (int i = 0; i < 6000; i++)
        file += "g" + std::to_string(i) + " (u1 u2 u3)\n";
    file += "End UserGroup\n";
    feed(file);
    LiC_CreateObjectConfControlSum();
    std::string name = "GROUP_NAME", member = "GROUP_MEMBER", gx = "gx", users = "a b";
    keyList keys[] = {{name.c_str(), gx.data(), -1}, {member.c_str(), users.data(), -1}, {nullptr, nullptr, -1}};
    liveConfReq create{Lic_ACTION_CREATE, LiC_OBJECT_USERGROUP, gx.data(), nullptr, nullptr, 0};
    liveConfReq drop{Lic_ACTION_DELETE, LiC_OBJECT_USERGROUP, gx.data(), nullptr, nullptr, 0};
    const std::string live = workDir_ + "/" + fileName_;
    ASSERT_EQ(LiC_confMappingReq(keys, 2, &create, 0, 1), 0);
    const std::string withGx = slurp(live);
    ASSERT_NE(withGx, file);
    ASSERT_EQ(LiC_confMappingReq(keys, 2, &drop, 0, 1), 0);
    ASSERT_TRUE(slurp(live) == file);
    auto whole = [&] {
        std::string t = slurp(live);
        return t == file || t == withGx;
    };
    for (unsigned draw = 1; draw <= 10; draw++) {
        SCOPED_TRACE(draw);
        killMidLoop([&](long i) { LiC_confMappingReq(keys, 2, i % 2 ? &drop : &create, 0, 1); },
                    [&] { EXPECT_TRUE(whole()); }, draw);
        EXPECT_TRUE(whole());
        EXPECT_TRUE(slurp(live + ".bak") == file);
        for (auto& entry : std::filesystem::directory_iterator(workDir_))
            if (entry.path().filename().string().find(".tmp.") != std::string::npos)
                std::filesystem::remove(entry.path());
    }
    const std::string left = slurp(live);
    TearDown();
    start(2);
    feed(left);
    EXPECT_TRUE(text() == left);
    EXPECT_NE(LiC_findItem(LiC_OBJECT_USERGROUP, "g5999"), nullptr);
}

}  // namespace
}  // namespace dok::test
