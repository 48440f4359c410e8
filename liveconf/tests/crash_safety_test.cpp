// A writer of the live copy and its backup killed at arbitrary moments
// leaves each file exactly old or new, and a reader never sees a partial one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "liveconf/engine_state.h"
#include "liveconf/liveconf.h"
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

}  // namespace
}  // namespace dok::test
