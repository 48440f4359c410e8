// A cluster of hosts in network namespaces for the tests that run several
// daemons: one namespace per host, each with its own address (in
// 198.18.0.0/15) on a veth pair whose other end sits on a bridge in a
// namespace of its own; a directory per host holding the configuration the
// test generates (one hosts file and the same cluster files for every host);
// programs started in a host's namespace under its own UTS name
// (ip netns exec <ns> unshare --uts); sockets opened from inside a host's
// namespace; and everything undone when the cluster goes out of scope, also
// when the test failed: the programs killed by their pids, the namespaces
// deleted. A program the cluster did not start itself (a daemon that
// restarted under a new pid, the children a killed daemon left behind) is
// found by its namespace and killed too: nothing a test ran in a host
// outlives the test. Needs root and the ip and unshare programs.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace dok::test {

class NetnsCluster {
public:
    static constexpr const char* kIp = "/usr/sbin/ip";
    static constexpr const char* kUnshare = "/usr/bin/unshare";
    static constexpr const char* kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

    // Why the harness cannot run here, or "" when it can.
    static std::string unavailable() {
        if (geteuid() != 0)
            return "namespaces of hosts need root";
        if (access(kIp, X_OK) != 0 || access(kUnshare, X_OK) != 0)
            return "the ip and unshare programs are missing";
        return "";
    }

    // Namespaces get names of this process's own ("dok<pid>-<host>"), so
    // that tests running at the same time never meet.
    NetnsCluster() : prefix_("dok" + std::to_string(getpid()) + "-"), bridgeNs_(prefix_ + "br") {
        // Names of this pid left by a test process that was killed before
        // its clean-up (no live process has this pid but this one).
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec))
            if (e.path().filename().string().rfind(prefix_, 0) == 0)
                ip({"netns", "del", e.path().filename().string()});
        ok_ = ip({"netns", "add", bridgeNs_}) && ip({"-n", bridgeNs_, "link", "set", "lo", "up"}) &&
              ip({"-n", bridgeNs_, "link", "add", "br0", "type", "bridge"}) &&
              ip({"-n", bridgeNs_, "link", "set", "br0", "up"});
        if (ok_)
            namespaces_.push_back(bridgeNs_);
        EXPECT_TRUE(ok_) << "the bridge namespace could not be made";
    }
    ~NetnsCluster() {
        for (auto& [name, run] : runs_)
            run.reset();  // killed by its pid and reaped
        endEverythingInside();
        for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
            ip({"netns", "del", *it});
    }
    NetnsCluster(const NetnsCluster&) = delete;
    NetnsCluster& operator=(const NetnsCluster&) = delete;

    bool ok() const { return ok_; }

    // A host: its namespace, a veth pair from its eth0 (the address, /15,
    // up) to the bridge, its loopback up, and its directory.
    bool addHost(const std::string& name, const std::string& address) {
        const std::string ns = nsOf(name);
        const std::string peer = "p" + std::to_string(hosts_.size()) + "-" + std::to_string(getpid() % 100000);
        bool ok = ip({"netns", "add", ns});
        if (ok)
            namespaces_.push_back(ns);
        ok = ok && ip({"-n", bridgeNs_, "link", "add", peer, "type", "veth", "peer", "name", "eth0", "netns", ns}) &&
             ip({"-n", bridgeNs_, "link", "set", peer, "master", "br0", "up"}) &&
             ip({"-n", ns, "addr", "add", address + "/15", "dev", "eth0"}) &&
             ip({"-n", ns, "link", "set", "eth0", "up"}) && ip({"-n", ns, "link", "set", "lo", "up"});
        if (ok) {
            hosts_[name] = address;
            ports_[name] = peer;
            std::filesystem::create_directories(dirOf(name));
        }
        return ok;
    }

    // More addresses (each /15) on the host's eth0, in one ip batch: one
    // namespace standing for many hosts.
    bool addAddresses(const std::string& name, const std::vector<std::string>& addresses) {
        if (addresses.empty())
            return true;
        std::string batch;
        for (const std::string& a : addresses)
            batch += "addr add " + a + "/15 dev eth0\n";
        const std::string path = root_ / ("batch-" + name);
        writeFile(path, batch);
        return ip({"-n", nsOf(name), "-batch", path});
    }

    // Takes the host's link down or brings it up again: what is sent to the
    // host while it is down is lost, as on a network that drops it.
    bool setLinkUp(const std::string& name, bool up) const {
        return ip({"-n", nsOf(name), "link", "set", "eth0", up ? "up" : "down"});
    }

    // Takes the host's port on the bridge down or brings it up again: the
    // host's link loses its carrier, as when its cable or switch fails, and
    // nothing passes either way; unlike its own link going down, the host
    // keeps the neighbour entries it made by hand (permanent ones).
    bool setBridgePortUp(const std::string& name, bool up) const {
        return ip({"-n", bridgeNs_, "link", "set", ports_.at(name), up ? "up" : "down"});
    }

    const std::string& addressOf(const std::string& name) const { return hosts_.at(name); }
    // The names of the hosts made so far.
    std::vector<std::string> hostNames() const {
        std::vector<std::string> names;
        for (const auto& [name, address] : hosts_)
            names.push_back(name);
        return names;
    }
    std::string nsOf(const std::string& name) const { return prefix_ + name; }
    std::string dirOf(const std::string& name) const { return root_ / name; }

    // The hosts file naming every host, one "address name" line each.
    std::string hostsFile() const {
        std::string text;
        for (const auto& [name, address] : hosts_)
            text += address + " " + name + "\n";
        return text;
    }
    // Writes the file (a path relative to a host's directory) for every host.
    void writeEverywhere(const std::string& relative, const std::string& content) const {
        for (const auto& [name, address] : hosts_)
            writeFile(dirOf(name) + "/" + relative, content);
    }

    // Starts the program in the host's namespace with the host's name as its
    // UTS name: ip netns exec <ns> unshare --uts sh -c 'hostname <name> &&
    // exec "$0" "$@"' <path> <args>; ip, unshare and sh each exec the next,
    // so the run's pid is the program's. The environment is env, with a
    // PATH of the system's directories unless env gives one; a path without
    // "/" is looked for on that PATH, and started by that bare name. The
    // working directory is workDir ("" for the test's own). The cluster
    // keeps the run (one per host, the host's daemon) and ends it with
    // itself.
    ProgramRun* start(const std::string& name, const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& workDir = "") {
        auto& run = runs_[name];
        run = runOn(name, path, args, env, workDir);
        return run.get();
    }
    // The same for a program beside the host's own (a client on that host):
    // the caller owns the run, which the host's stop leaves alone.
    std::unique_ptr<ProgramRun> runOn(const std::string& name, const std::string& path,
                                      const std::vector<std::string>& args, const std::vector<std::string>& env,
                                      const std::string& workDir = "") const {
        std::vector<std::string> words = {"netns", "exec", nsOf(name), kUnshare, "--uts", "/bin/sh", "-c",
                                          "hostname " + name + " && exec \"$0\" \"$@\"", path};
        words.insert(words.end(), args.begin(), args.end());
        return std::make_unique<ProgramRun>(kIp, words, withPath(env), workDir);
    }
    // Starts the host's program as start() does, but seeing a machine whose
    // load does not follow the real one's: a process table of its own (a PID
    // namespace with its own /proc, so the run queue it counts holds its own
    // threads alone) and loadavg, written to the host's directory, bound
    // over /proc/loadavg. The run's pid is that of the unshare program,
    // which kills the host's program when it ends.
    ProgramRun* startWithFixedLoad(const std::string& name, const std::string& loadavg, const std::string& path,
                                   const std::vector<std::string>& args, const std::vector<std::string>& env,
                                   const std::string& workDir = "") {
        const std::string file = dirOf(name) + "/loadavg";
        writeFile(file, loadavg);
        std::vector<std::string> words = {"netns", "exec", nsOf(name), kUnshare, "--uts", "--pid", "--mount-proc",
                                          "--kill-child", "/bin/sh", "-c",
                                          "mount --bind \"$1\" /proc/loadavg && hostname " + name +
                                              " && shift && exec \"$@\"",
                                          "sh", file, path};
        words.insert(words.end(), args.begin(), args.end());
        auto& run = runs_[name];
        run = std::make_unique<ProgramRun>(kIp, words, withPath(env), workDir);
        return run.get();
    }
    // Ends the host's program (SIGKILL by its pid) and reaps it, then every
    // other process in the host's namespace (SIGKILL until none is left): a
    // daemon the program re-executed or forked would hold its port into the
    // host's next start. A client of the host's (runOn) ends too; its run
    // still reaps it.
    void stop(const std::string& name) {
        auto it = runs_.find(name);
        if (it != runs_.end())
            it->second.reset();
        std::string left;
        const bool gone = waitFor(
            [&] {
                left.clear();
                for (const auto& [pid, host] : processesInside()) {
                    if (host != name)
                        continue;
                    left += " " + std::to_string(pid) + " " + commandOf(pid);
                    kill(pid, SIGKILL);
                }
                return left.empty();
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(gone) << "still running in " << name << " after its stop:" << left;
    }

    // Every process inside one of the cluster's namespaces, with the host
    // it is in.
    std::vector<std::pair<pid_t, std::string>> processesInside() const {
        std::map<std::pair<dev_t, ino_t>, std::string> ours;
        for (const std::string& ns : namespaces_) {
            struct stat st;
            if (stat(("/run/netns/" + ns).c_str(), &st) == 0)
                ours[{st.st_dev, st.st_ino}] = ns.substr(prefix_.size());
        }
        std::vector<std::pair<pid_t, std::string>> inside;
        DIR* proc = opendir("/proc");
        if (proc == nullptr)
            return inside;
        while (const struct dirent* e = readdir(proc)) {
            char* end = nullptr;
            const long pid = strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end != '\0')
                continue;
            // A zombie has left its namespaces: it is not counted.
            struct stat st;
            if (stat(("/proc/" + std::string(e->d_name) + "/ns/net").c_str(), &st) != 0)
                continue;
            auto it = ours.find({st.st_dev, st.st_ino});
            if (it != ours.end())
                inside.emplace_back((pid_t)pid, it->second);
        }
        closedir(proc);
        return inside;
    }

    // Kills (SIGKILL) every process inside the cluster's namespaces until
    // none is left, reaping those that are this process's children; what it
    // found is named on standard output, and anything that outlives the
    // sweep is a failure. The runs the cluster kept are killed before, so
    // what it finds was started by them (or is the program of a run given
    // a process table of its own, on its way out).
    void endEverythingInside() {
        std::set<std::string> killed;
        const bool gone = waitFor(
            [&] {
                const auto inside = processesInside();
                for (const auto& [pid, host] : inside) {
                    killed.insert(host + ": " + std::to_string(pid) + " " + commandOf(pid));
                    kill(pid, SIGKILL);
                }
                for (const auto& [pid, host] : inside)
                    waitpid(pid, nullptr, WNOHANG);
                return inside.empty();
            },
            std::chrono::seconds(60));
        std::string names;
        for (const std::string& k : killed)
            names += "\n  " + k;
        if (!killed.empty())
            std::cout << "[ NOTE     ] still running in the hosts at the end, killed:" << names << "\n";
        EXPECT_TRUE(gone) << "processes outlived the test in its hosts:" << names;
    }

    // Runs fn on this thread inside the host's network namespace (sockets it
    // opens stay in that namespace), then returns to the namespace the thread
    // was in. False when the namespaces could not be entered.
    bool inHost(const std::string& name, const std::function<void()>& fn) const {
        int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int there = open(("/run/netns/" + nsOf(name)).c_str(), O_RDONLY | O_CLOEXEC);
        bool entered = home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
        if (entered) {
            fn();
            EXPECT_EQ(setns(home, CLONE_NEWNET), 0) << "back to the test's namespace";
        }
        if (home >= 0)
            close(home);
        if (there >= 0)
            close(there);
        return entered;
    }

private:
    // The program's name as the kernel shows it ("" once it is gone).
    static std::string commandOf(pid_t pid) {
        std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        return comm;
    }
    // env, with a PATH of the system's directories unless env gives one.
    static std::vector<std::string> withPath(const std::vector<std::string>& env) {
        std::vector<std::string> environment = env;
        bool hasPath = false;
        for (const std::string& e : env)
            hasPath = hasPath || e.rfind("PATH=", 0) == 0;
        if (!hasPath)
            environment.push_back(kPath);
        return environment;
    }
    // Runs ip with the words; true when it exited 0.
    static bool ip(const std::vector<std::string>& words) {
        ProgramRun run(kIp, words, {kPath});
        int status = run.waitExit();
        EXPECT_EQ(status, 0) << "ip failed: " << run.err();
        return status == 0;
    }

    std::string prefix_;
    std::string bridgeNs_;
    bool ok_ = false;
    std::vector<std::string> namespaces_;
    std::map<std::string, std::string> hosts_;
    std::map<std::string, std::string> ports_;  // each host's end of its link on the bridge
    std::map<std::string, std::unique_ptr<ProgramRun>> runs_;
    TempDir root_{0755, "dok-cluster"};
};

}  // namespace dok::test
