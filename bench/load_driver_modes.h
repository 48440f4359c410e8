// What the load driver's modes share: the options every mode takes (the
// exchange interval and the port beside the N-host mode's own), the failure
// line, the master's stop and survival, and each size run in a child process
// of its own.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/model/load_index.h"
#include "tests/support/netns_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_cluster.h"

namespace dok::bench::modes {

using dok::test::NetnsCluster;
using dok::test::sim::alive;
using dok::test::sim::MasterLog;

struct HostsOptions {
    std::vector<int> sizes = {1000, 10000};
    double seconds = 5.0;
    long rate = 0;  // 0: as fast as the master takes them
    int queries = 100;
    int exchange = 3;
    int port = 36120;
    int senders = 0;  // 0: one at the master's own pace, four at a set rate
    int dokqRuns = 20;  // runs of each dokq command timed
};

inline bool fail(const char* what, const MasterLog* master = nullptr) {
    fprintf(stderr, "load driver: %s\n", what);
    if (master != nullptr) {
        size_t size = master->size();
        std::string log = master->from(size > 4000 ? size - 4000 : 0);
        fprintf(stderr, "%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    }
    return false;
}

// Stops the master as a service manager does (SIGTERM) and waits until its
// run has ended, a heap trace written; false (said) when it does not end.
inline bool stopMaster(dok::test::ProgramRun& run, pid_t pid, const MasterLog& log) {
    kill(pid, SIGTERM);
    return run.waitExit(std::chrono::minutes(10)) == 0 || fail("the master did not end cleanly on SIGTERM", &log);
}

// One size run in a child process of its own (the client library keeps
// process-wide state, the namespaces are the child's), its result passed
// back as bytes; a result that is not ok when the child gave none.
template <class Result>
Result inChild(int n, const std::function<bool(Result*)>& run) {
    int fds[2];
    if (pipe(fds) != 0)
        return Result{n};
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        Result r;
        bool ok = run(&r);
        r.ok = ok && r.ok;
        ssize_t w = write(fds[1], &r, sizeof r);
        _exit(w == (ssize_t)sizeof r && r.ok ? 0 : 1);
    }
    close(fds[1]);
    Result r;
    ssize_t got = read(fds[0], &r, sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != (ssize_t)sizeof r)
        r = Result{n};
    return r;
}

// Each size in turn, each in a child of its own; nothing (said) when the
// driver cannot have namespaces.
template <class Result>
std::vector<Result> eachSize(const std::vector<int>& sizes, const std::function<bool(int, Result*)>& run) {
    std::vector<Result> results;
    std::string why = NetnsCluster::unavailable();
    if (!why.empty()) {
        fprintf(stderr, "load driver: %s\n", why.c_str());
        return results;
    }
    initLiStruct();
    for (int n : sizes)
        results.push_back(inChild<Result>(n, [&](Result* r) { return run(n, r); }));
    return results;
}

// The end of a size's run: the master's log printed on request
// (DOK_LOAD_DRIVER_LOG); false (said) when the master has ended.
inline bool masterSurvived(pid_t pid, const MasterLog& log) {
    if (getenv("DOK_LOAD_DRIVER_LOG") != nullptr)
        fprintf(stderr, "%s", log.from(0).c_str());
    return alive(pid) || fail("the master ended", &log);
}

// The host counts of a comma-separated list, each kept to 1..60,000.
inline std::vector<int> sizesOf(const char* list) {
    std::vector<int> sizes;
    std::istringstream in(list);
    for (std::string n; std::getline(in, n, ',');)
        sizes.push_back(std::max(1, std::min(60000, atoi(n.c_str()))));
    return sizes;
}

// Takes the options every mode shares (the exchange interval and the port);
// false for another key.
inline bool hostsOption(const std::string& key, const char* v, HostsOptions& hosts) {
    if (key == "--exchange")
        hosts.exchange = std::max(1, atoi(v));
    else if (key == "--port")
        hosts.port = atoi(v);
    else
        return false;
    return true;
}

}  // namespace dok::bench::modes
