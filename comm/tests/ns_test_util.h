// Helpers of the name-service tests: a resolver of the test's own behind the
// resolver hook (answers given addresses, fails, or is slow), the settable
// clock, captured diagnostics and a hosts-file directory.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "base/time/clock.h"
#include "base/log.h"
#include "comm/names/name_service.h"
#include "comm/net/resolver_hook.h"
#include "comm/net/sockaddr.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace nstest {

using dok::test::dns;
using dok::test::FakeDns;
using dok::test::fakeResolver;
using dok::test::addrOf;

// When every name-service test starts, on the test's clock.
constexpr time_t kNsTestStart = 1700000000;

inline std::vector<std::string>& logged() {
    static std::vector<std::string> lines;
    return lines;
}
inline void captureLog(int level, const char* text) {
    logged().push_back(std::to_string(level) + " " + text);
}
// Number of captured lines holding the text.
inline int countLogged(const std::string& text) {
    int n = 0;
    for (const std::string& l : logged())
        n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}
inline std::string allLogged() {
    std::string all;
    for (const std::string& l : logged())
        all += l + "\n";
    return all;
}

// Address texts of a list, in order.
inline std::vector<std::string> texts(const struct addrinfo* list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->ai_next) {
        char buf[INET6_ADDRSTRLEN + 8] = "";
        if (list->ai_addr != nullptr)
            sockaddr_ntop_address(reinterpret_cast<const struct sockaddr_storage*>(list->ai_addr), buf,
                                  sizeof buf, 0);
        out.emplace_back(buf);
    }
    return out;
}

// A look-up's addresses and official name, the list freed.
struct Lookup {
    bool ok = false;
    std::vector<std::string> addrs;
    std::string official;
};
inline Lookup answer(struct addrinfo* list) {
    Lookup a;
    if (list == nullptr)
        return a;
    a.ok = true;
    a.addrs = texts(list);
    a.official = list->ai_canonname != nullptr ? list->ai_canonname : "";
    ns_freeaddrinfo(list);
    return a;
}
inline Lookup lookup(const char* name) {
    return answer(ns_getAddrinfoByName_(name));
}

// Every name-service test starts from a new process's state, with the fake
// resolver, the test clock and captured diagnostics, and a directory for the
// cluster's hosts file.
class NsTest : public testing::Test {
protected:
    void SetUp() override {
        dok::ns_resetState();
        dns() = FakeDns();
        logged().clear();
        clock_.set(kNsTestStart);
        confDir_ = dir_ / "conf";
        std::filesystem::create_directories(confDir_);
    }
    void TearDown() override { dok::ns_resetState(); }

    void writeHosts(const std::string& content) { writeFile(confDir_ + "/hosts", content); }
    static void writeFile(const std::string& path, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }

    // Configures the layer with the hosts-file directory and the settings given.
    void init(nsInitParams p = {}, int logClass = 0) {
        if (p.hostsDir == nullptr)
            p.hostsDir = confDir_.c_str();
        p.logFunc = captureLog;
        p.logClass = logClass;
        ns_init_(&p);
    }

    dok::test::TempDir dir_{0700, "ns_test"};
    std::string confDir_;
    dok::test::ScopedHook<const nsResolver*> resolver_{nsResolverHook, &fakeResolver};
    dok::test::FakeClock clock_;
};

// Reaps a child that was told to end: true once it has (false at the
// deadline of a failed wait).
inline bool childEnded(pid_t pid) {
    return dok::test::waitFor([pid] {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

// The process ids of the resolver children started so far, from their log lines.
inline std::vector<pid_t> startedChildren() {
    std::vector<pid_t> pids;
    const std::string tag = "new name resolution server <";
    for (const std::string& l : logged()) {
        size_t at = l.find(tag);
        if (at != std::string::npos)
            pids.push_back((pid_t)atoi(l.c_str() + at + tag.size()));
    }
    return pids;
}

}  // namespace nstest
