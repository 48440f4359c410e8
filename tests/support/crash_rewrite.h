// Killing the writer of a file in the middle of its rewrites: a forked child
// rewrites the file in a loop through the function given, and is killed with
// SIGKILL at a point that differs from draw to draw; after every kill the file
// must be, byte for byte, one of the contents the writer may leave, and the
// directory may hold nothing a reader would take for the file. Used for every
// file the daemon rewrites.
#pragma once

#include <dirent.h>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/crash_loop.h"

namespace dok::test {

struct CrashRewrite {
    std::string path;                          // the file rewritten
    std::function<void(long round)> rewrite;   // one rewrite (in the child); round counts from 0
    std::vector<std::string> allowed;          // the contents a kill may leave
    // Instead of allowed, for a writer whose file grows: whether a content
    // is one a kill may leave.
    std::function<bool(const std::string&)> accepts;
    // Names in the file's directory a reader ignores besides the file itself
    // (checked by prefix); the atomic helper's temporaries "<file>.tmp." by
    // default. Other names fail the check.
    std::vector<std::string> ignoredPrefixes;
    int kills = 20;                            // child processes killed
    std::function<void()> reset;               // puts the old contents back before each child (may be empty)
};

inline std::string crashRewriteRead(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the kills; each failed check is reported with the draw that found it.
inline void crashRewrite(const CrashRewrite& c) {
    const size_t slash = c.path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : c.path.substr(0, slash);
    const std::string base = slash == std::string::npos ? c.path : c.path.substr(slash + 1);
    std::vector<std::string> ignored = c.ignoredPrefixes;
    if (ignored.empty())
        ignored.push_back(base + ".tmp.");
    for (int k = 0; k < c.kills; k++) {
        SCOPED_TRACE("draw " + std::to_string(k));
        if (c.reset)
            c.reset();
        killMidLoop(c.rewrite, [] {}, (unsigned)k * 7919u + 17u);
        const std::string now = crashRewriteRead(c.path);
        bool known = c.accepts && c.accepts(now);
        for (const std::string& a : c.allowed)
            known = known || a == now;
        EXPECT_TRUE(known) << c.path << " after the kill:\n" << now;
        DIR* d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr) << dir;
        while (struct dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || name == base)
                continue;
            bool fine = false;
            for (const std::string& p : ignored)
                fine = fine || name.compare(0, p.size(), p) == 0;
            EXPECT_TRUE(fine) << "left in " << dir << ": " << name;
            // A killed writer's temporary is nobody's file: it goes.
            if (fine && name.compare(0, base.size() + 5, base + ".tmp.") == 0)
                unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    }
}

}  // namespace dok::test
