// A server directory of stand-in site programs for the helper and
// authentication tests, with the settings and variables they read put back
// afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/params.h"
#include "base/str_util.h"
#include "tests/support/record_run.h"
#include "tests/support/env_guard.h"
#include "tests/support/params.h"
#include "tests/support/temp_dir.h"
#include "tests/support/scoped_hook.h"

// The ids record_run reports for a user: "uid euid gid egid groups".
inline std::string idsOf(const char* name) {
    struct passwd* pw = getpwnam(name);
    if (pw == nullptr)
        return "?";
    gid_t groups[64];
    int n = 64;
    getgrouplist(name, pw->pw_gid, groups, &n);
    std::vector<gid_t> g(groups, groups + n);
    std::sort(g.begin(), g.end());
    std::string gs;
    for (gid_t x : g)
        gs += (gs.empty() ? "" : ",") + std::to_string(x);
    std::string u = std::to_string(pw->pw_uid), gr = std::to_string(pw->pw_gid);
    return u + " " + u + " " + gr + " " + gr + " " + gs;
}

class SiteProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tmp.path();
        sbin = dir / "sbin";
        std::filesystem::create_directories(sbin);
        chmod(sbin.c_str(), 0755);
        runs = (dir / "runs").string();
        // Programs that run as another user record into the same file.
        dok::test::writeFile(runs, "", 0666);
        // Every variable a test may set is put back afterwards.
        for (const char* name :
             {"RECORD_ENV", "RECORD_STDIN", "RECORD_PRINT", "RECORD_TEXT", "RECORD_EXIT",
              "RECORD_SIGNAL", "KXB_SUB_ABORT_VALUE", "KXB_MANAGERID", "QALUSER", "USER",
              "LD_LIBRARY_PATH", "QAL_EXECUTE_DOMAIN", "PATH"}) {
            const char* now = getenv(name);
            now != nullptr ? env.set(name, now) : env.unset(name);
        }
        env.set("RECORD_FILE", runs);
        dok::test::setParam(GP_QAL_SERVERDIR, sbin.c_str());
        logged().clear();
    }
    void TearDown() override {
        dok::test::setParam(GP_QAL_SERVERDIR, nullptr);
        dok::test::setParam(GP_QAL_USER_DOMAIN, nullptr);
        dok::test::setParam(SP_QAL_EEXEC_USER, nullptr, sudoParams_);
    }
    // Puts the recording program into the server directory under a name.
    void install(const char* name) {
        std::filesystem::create_symlink(dok::test::recordRunPath(), sbin / name);
    }
    // Empties the record file, keeping it writable for programs run as others.
    void clearRuns() {
        FILE* f = fopen(runs.c_str(), "w");
        if (f != nullptr)
            fclose(f);
    }
    std::vector<dok::test::RecordedRun> recorded() {
        return dok::test::recordedRuns(runs);
    }
    static std::vector<std::string>& logged() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void capture(int, const char* text) {
        logged().push_back(text);
    }
    bool loggedSomething(const std::string& part) {
        for (const std::string& l : logged())
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }

    dok::test::TempDir tmp{0755};
    dok::test::EnvGuard env;
    std::filesystem::path dir, sbin;
    std::string runs;
    dok::test::ScopedHook<void (*)(int, const char*)> sinkHook{kxSyslogSink, capture};
};
