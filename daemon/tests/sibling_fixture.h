// Shared by the tests of the sibling daemons' supervision and the desktop
// window: the stand-in sibling daemon installed in a server directory under
// every name the daemon starts, its records, this host's node and cluster, a
// settable clock at a fixed start, the reaper run until the test's event, and
// every child stopped and collected at the end.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "base/daemon_util.h"
#include "base/event_plugin.h"
#include "base/log.h"
#include "base/params.h"
#include "daemon/core/events.h"
#include "daemon/core/kservice.h"
#include "daemon/load/ext_load.h"
#include "daemon/core/signals.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_proc.h"
#include "tests/support/log_capture.h"
#include "tests/support/record_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace daemontest {

using dok::test::RecordedRun;

// The names the stand-in is installed under: the sibling daemons, the
// wrapper, and "edok" for the external load program.
inline const char* const kSiblingNames[] = {"zeb", "yxd", "kiv", "wyrtax", "daemons.wrap", "edok"};

// The lines fn logs at exactly the given level.
inline std::string linesAtLevel(int level, const std::function<void()>& fn, int classes = -1) {
    dok::test::LogCapture log(classes);
    kx_setlogmask(1 << level);
    fn();
    return log.text();
}

inline int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

class SiblingFixture : public testing::Test {
protected:
    // Far from 0, so that a first start is never held back by a guard.
    static constexpr time_t kStart = 1700000000;

    void SetUp() override {
        for (const char* name : kSiblingNames)
            install(name);
        dok::test::saveDaemonDirAt(server.path());
        dok::test::writeFile(records, "", 0666);
        env.set("SIBLING_RECORD_FILE", records);
        env.set("SIBLING_DIE_WITH_PARENT", "1");
        for (const char* var : {"VIRTUAL_HOSTNAME", "NUV_EXEC", "LD_LIBRARY_PATH", "QAL_LIBDIR", "NUV_TMPDIR",
                                "NUV_LOGDIR", "EVENT_RECORD_FILE"})
            env.unset(var);
        clock.set(kStart);

        status.assign(4, 0);
        host.name = hostName;
        host.status = status.data();
        cluster.name = clusterName;
        myHostPtr = &host;
        myClusterPtr = &cluster;
        nuvEnabled = 1;
        masterMe = 0;
        dokConfReady = 1;
        dok_debug = 0;
        dok::resetKservices();
        zebPid = yxdPid = edok_pid = -1;
    }

    void TearDown() override {
        stopChildren();
        event_fini();
        dok::resetKservices();
        zebPid = yxdPid = edok_pid = -1;
        myHostPtr = nullptr;
        myClusterPtr = nullptr;
        nuvEnabled = 0;
        masterMe = dokConfReady = dok_debug = 0;
        saveDaemonDir_(nullptr);
    }

    // Sends a child of the test a signal; a pid that is no child's (0 or
    // below would signal whole groups of processes) is a failure and nothing
    // is sent.
    static void signalChild(int pid, int sig) {
        if (pid <= 0 || parentOf(pid) != getpid()) {
            ADD_FAILURE() << "no child of the test: " << pid;
            return;
        }
        kill(pid, sig);
    }

    // Ends every child of this process and collects it.
    static void stopChildren() {
        do {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
                pid_t pid = (pid_t)atoi(entry.path().filename().c_str());
                if (pid > 0 && parentOf(pid) == getpid())
                    kill(pid, SIGKILL);
            }
        } while (waitpid(-1, nullptr, 0) > 0);
    }
    static pid_t parentOf(pid_t pid) {
        std::string stat = dok::test::readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t end = stat.rfind(')');
        int ppid = -1;
        char state;
        if (end == std::string::npos || sscanf(stat.c_str() + end + 1, " %c %d", &state, &ppid) != 2)
            return -1;
        return (pid_t)ppid;
    }

    void install(const std::string& name) {
        std::string to = server / name;
        std::filesystem::copy_file(std::string(DOK_BUILD_DIR) + "/platform/siblings/sibling_daemon", to,
                                   std::filesystem::copy_options::overwrite_existing);
        chmod(to.c_str(), 0755);
    }
    void uninstall(const std::string& name) { std::filesystem::remove(server / name); }

    // Loads the recording event plug-in; its calls go to events.
    void recordEvents() {
        std::string plugin = "event_recorder[rec " + events + "]";
        ASSERT_EQ(eventinit((std::string(DOK_BUILD_DIR) + "/base").c_str(), plugin.c_str(), nullptr), 1);
    }
    // The events the plug-in received, one line each.
    std::vector<std::string> triggered() const {
        std::vector<std::string> out;
        std::string text = dok::test::readFile(events);
        for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
            if (text.compare(pos, 8, "trigger ") == 0)
                out.push_back(text.substr(pos, nl - pos));
        return out;
    }

    // The records of one kind ("start" or "sigterm") of the daemon of a role.
    std::vector<RecordedRun> recorded(const std::string& event, const std::string& role) const {
        std::vector<RecordedRun> out;
        for (RecordedRun& r : dok::test::recordedRuns(records))
            if (r["event"] == event && r["role"] == role)
                out.push_back(r);
        return out;
    }
    // Waits until the daemon of the role has n such records; returns them.
    std::vector<RecordedRun> awaitRecorded(const std::string& event, const std::string& role, size_t n) const {
        std::vector<RecordedRun> got;
        dok::test::waitFor([&] {
            got = recorded(event, role);
            return got.size() >= n;
        });
        return got;
    }

    // Runs the reaper until done() holds: false at the deadline.
    static bool reapUntil(const std::function<bool()>& done) {
        return dok::test::waitFor([&] {
            child_handler(SIGCHLD);
            return done();
        });
    }

    bool kivDown() const { return (status[0] & HOST_STAT_NO_KIV) != 0; }

    dok::test::TempDir server{0755, "dok-siblings"};
    std::string records = server / "records";
    std::string events = server / "events";
    dok::test::EnvGuard env;
    dok::test::FakeClock clock;
    char hostName[8] = "hosta";
    char clusterName[8] = "c1";
    std::vector<int> status;
    hostNode host = {};
    clusterNode cluster = {};
};

}  // namespace daemontest
