// Helpers of the name-service tests: a resolver of the test's own behind the
// resolver hook (answers given addresses, fails, or is slow), a settable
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

namespace nstest {

// What the fake resolver knows. Names are looked up as given.
struct FakeDns {
    std::map<std::string, std::vector<std::string>> addrs;  // name -> address texts
    std::map<std::string, std::string> canon;              // name -> canonical name
    std::map<std::string, std::string> reverse;            // address text -> name
    int delayMs = 0;                                        // every call waits this long
    std::map<std::string, int> forwardCalls;
    std::map<std::string, int> reverseCalls;

    void add(const std::string& name, std::vector<std::string> a, const std::string& c = "") {
        addrs[name] = std::move(a);
        if (!c.empty())
            canon[name] = c;
    }
};

inline FakeDns& dns() {
    static FakeDns d;
    return d;
}

inline void fakeFree(struct addrinfo* list) {
    while (list != nullptr) {
        struct addrinfo* next = list->ai_next;
        free(list->ai_addr);
        free(list->ai_canonname);
        free(list);
        list = next;
    }
}

inline int fakeGetaddrinfo(const char* host, const char*, const struct addrinfo* hints,
                           struct addrinfo** result) {
    FakeDns& d = dns();
    if (d.delayMs > 0)
        poll(nullptr, 0, d.delayMs);
    std::string name = host != nullptr ? host : "";
    d.forwardCalls[name]++;
    auto it = d.addrs.find(name);
    if (it == d.addrs.end())
        return EAI_NONAME;
    int family = hints != nullptr ? hints->ai_family : AF_UNSPEC;
    struct addrinfo* head = nullptr;
    struct addrinfo** tail = &head;
    for (const std::string& text : it->second) {
        struct sockaddr_storage ss;
        memset(&ss, 0, sizeof ss);
        auto* v4 = reinterpret_cast<struct sockaddr_in*>(&ss);
        auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
        socklen_t len;
        if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            len = sizeof(struct sockaddr_in);
        } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            len = sizeof(struct sockaddr_in6);
        } else {
            continue;
        }
        if (family != AF_UNSPEC && family != ss.ss_family)
            continue;
        auto* ai = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo)));
        ai->ai_family = ss.ss_family;
        ai->ai_socktype = SOCK_STREAM;
        ai->ai_addrlen = len;
        ai->ai_addr = static_cast<struct sockaddr*>(malloc(len));
        memcpy(ai->ai_addr, &ss, len);
        *tail = ai;
        tail = &ai->ai_next;
    }
    if (head == nullptr)
        return EAI_NONAME;
    if (hints != nullptr && (hints->ai_flags & AI_CANONNAME)) {
        auto c = d.canon.find(name);
        head->ai_canonname = strdup(c != d.canon.end() ? c->second.c_str() : name.c_str());
    }
    *result = head;
    return 0;
}

inline int fakeGetnameinfo(const struct sockaddr* addr, socklen_t, char* host, socklen_t hostLen, char*,
                           socklen_t, int) {
    FakeDns& d = dns();
    if (d.delayMs > 0)
        poll(nullptr, 0, d.delayMs);
    char text[INET6_ADDRSTRLEN] = "";
    if (addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr, text, sizeof text);
    else if (addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
    d.reverseCalls[text]++;
    auto it = d.reverse.find(text);
    if (it == d.reverse.end())
        return EAI_NONAME;
    snprintf(host, hostLen, "%s", it->second.c_str());
    return 0;
}

inline const nsResolver fakeResolver = {fakeGetaddrinfo, fakeFree, fakeGetnameinfo};

// The test's clock.
inline time_t& fakeNow() {
    static time_t now = 1700000000;
    return now;
}
inline void fakeClock(struct timeval* tv) {
    tv->tv_sec = fakeNow();
    tv->tv_usec = 0;
}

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

inline struct sockaddr_storage addrOf(const std::string& text, int port = 0) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    auto* v4 = reinterpret_cast<struct sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons((uint16_t)port);
    } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((uint16_t)port);
    }
    return ss;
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
struct Answer {
    bool ok = false;
    std::vector<std::string> addrs;
    std::string official;
};
inline Answer answer(struct addrinfo* list) {
    Answer a;
    if (list == nullptr)
        return a;
    a.ok = true;
    a.addrs = texts(list);
    a.official = list->ai_canonname != nullptr ? list->ai_canonname : "";
    ns_freeaddrinfo(list);
    return a;
}
inline Answer lookup(const char* name) {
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
        fakeNow() = 1700000000;
        oldResolver_ = nsResolverHook;
        nsResolverHook = &fakeResolver;
        oldClock_ = kxClockHook;
        kxClockHook = fakeClock;
        char tmpl[] = "/tmp/ns_test.XXXXXX";
        const char* d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir_ = d;
        confDir_ = dir_ + "/conf";
        std::filesystem::create_directories(confDir_);
    }
    void TearDown() override {
        dok::ns_resetState();
        nsResolverHook = oldResolver_;
        kxClockHook = oldClock_;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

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

    std::string dir_;
    std::string confDir_;
    const nsResolver* oldResolver_ = nullptr;
    void (*oldClock_)(struct timeval*) = nullptr;
};

// Reaps a child that was told to end, within a generous time: true when it did.
inline bool childEnded(pid_t pid) {
    for (int i = 0; i < 500; i++) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        poll(nullptr, 0, 10);
    }
    return false;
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
