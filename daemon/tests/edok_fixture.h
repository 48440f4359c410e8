// Shared by the tests of the external load program and its values: a model
// with site-defined indices and dynamic resources, this host and a second
// one in the local cluster, resource instances and shared-resource
// instances made by hand, the program's settings of a test, a server
// directory for the stand-in programs, a settable clock, and the children
// started, collected at the end.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/params.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/edok_restart.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster_params.h"
#include "daemon/load/edok_values.h"
#include "daemon/load/ext_load.h"
#include "daemon/load/load_exchange.h"
#include "daemon/model/post_read.h"
#include "daemon/model/resource_instance.h"
#include "daemon/tests/host_fixture.h"
#include "resreq/name_tables.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/params.h"
#include "tests/support/record_run.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace daemontest {

// How often part occurs in text.
inline int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

class EdokModel : public HostModel {
protected:
    static constexpr time_t kNow = 1700000000;
    static constexpr float kMissing = 2147483648.0f;

    void SetUp() override {
        SharedModel::SetUp();
        resetHostState();
        resetStores();
        if (const char* predefined = predefinedResources())
            setParam(DP_NUV_PREDEFINED_RESOURCES, predefined);
        const std::string resources = section(
            "Resource", "RESOURCENAME TYPE INTERVAL INCREASING RELEASE CONSUMABLE DESCRIPTION\n"
                        "myidx Numeric 30 Y - - (site index)\n"
                        "scode Numeric 30 Y - - (status code)\n"
                        "ngpus Numeric 30 N - - (GPUs)\n"
                        "dstr String 30 - - - (dynamic string)\n"
                        "dnum Numeric 30 Y - - (dynamic number with instances)\n"
                        "shr String 30 - - - (shared here)\n"
                        "shrAll String 30 - - - (shared by every host)\n"
                        "shrElse String 30 - - - (shared elsewhere)\n"
                        "ext1 String 30 - - - (external object)\n"
                        "stat String - - - - (static)\n"
                        "bigmem Boolean - - - - (big memory)\n");
        ASSERT_EQ(readSharedText(clusterSection() + typeSection() + modelSection() + resources), 0);
        reCheckRes();
        for (const char* name : {"shr", "shrAll", "shrElse"})
            row(name).flags |= RSRC_SHARED;
        row("ext1").flags |= RSRC_EXTERNAL;
        ASSERT_EQ(initParse(&allInfo), 0);
        local_ = addCluster("local", nullptr, "f", 1);
        ASSERT_NE(local_, nullptr);
        myClusterPtr = local_;
        local_->numIndx = allInfo.numIndx;
        local_->loadIndexNames = static_cast<char**>(calloc(static_cast<size_t>(allInfo.numIndx), sizeof(char*)));
        for (int i = 0; i < allInfo.numIndx; i++)
            local_->loadIndexNames[i] = strdup(allInfo.resItems[i].name);
        // The configuration defines site indices: every server runs its program.
        defaultRunEdok = 1;
        me = server("hosta", "198.18.0.1");
        other = server("hostb", "198.18.0.2");
        ASSERT_NE(me, nullptr);
        ASSERT_NE(other, nullptr);
        myHostPtr = me;
        // As the configuration step counts them.
        local_->numServers = 2;
        setParam(DP_NUV_SERVERDIR, serverDir.path().c_str());
        for (const char* var : {"NUV_MASTER", "QAL_MASTER", "QAL_RESOURCES", "NUV_RESOURCES"})
            env.unset(var);
    }

    void TearDown() override {
        dok::resetExtLoad();
        collectChildren();
        detachInstances();
        for (hostNode* h : {me, other}) {
            if (h == nullptr)
                continue;
            free(h->callEdokBits);
            h->callEdokBits = nullptr;
            h->callEdokWords = 0;
        }
        for (resourceInstance* inst : instances_)
            freeInstance(inst);
        instances_.clear();
        for (auto& s : shared_)
            free(s->hosts);
        shared_.clear();
        sharedResourceHead = nullptr;
        myHostPtr = nullptr;
        resetStores();
        dok::freeParseTables();
        HostModel::TearDown();
    }

    // NUV_PREDEFINED_RESOURCES of the model; null: none.
    virtual const char* predefinedResources() const { return nullptr; }

    static void resetStores() {
        dok::resetExtLoad();
        dok::resetEdokValues();
        setToStopCurrentEDOKs(0);
    }

    static resItem& row(const char* name) {
        int r = resNameDefined(name);
        EXPECT_GE(r, 0) << name;
        return allInfo.resItems[r < 0 ? 0 : r];
    }
    static int index(const char* name) { return resNameDefined(name); }

    // An instance of the resource over the hosts with the value, listed in
    // each of its hosts as the resource maps list it.
    resourceInstance* instance(const char* name, const std::vector<hostNode*>& hosts, const char* value) {
        auto* inst = static_cast<resourceInstance*>(calloc(1, sizeof(resourceInstance)));
        inst->resName = row(name).name;
        inst->numHosts = static_cast<int>(hosts.size());
        inst->hosts = static_cast<hostNode**>(calloc(hosts.size() + 1, sizeof(hostNode*)));
        for (size_t i = 0; i < hosts.size(); i++) {
            inst->hosts[i] = hosts[i];
            hostNode* h = hosts[i];
            h->instances = static_cast<resourceInstance**>(
                realloc(h->instances, sizeof(resourceInstance*) * static_cast<size_t>(h->numInstances + 1)));
            h->instances[h->numInstances++] = inst;
        }
        inst->orgValue = strdup(value);
        inst->value = strdup(value);
        instances_.push_back(inst);
        return inst;
    }

    // No host lists an instance any more (the instances live until the end).
    void detachInstances() {
        for (hostNode* h : {me, other}) {
            if (h == nullptr)
                continue;
            free(h->instances);
            h->instances = nullptr;
            h->numInstances = 0;
        }
    }

    // A shared-resource instance over n hosts, at the head of the list.
    void sharedInstance(const char* name, int numHosts) {
        auto s = std::make_unique<sharedResourceInstance>();
        s->resName = row(name).name;
        s->numHosts = numHosts;
        s->hosts = static_cast<hostNode**>(calloc(static_cast<size_t>(numHosts) + 1, sizeof(hostNode*)));
        s->next = sharedResourceHead;
        sharedResourceHead = s.get();
        shared_.push_back(std::move(s));
    }

    // This host's shared-resource report mask: the bits given, in words words.
    void callEdokMask(int words, const std::vector<int>& bits) {
        free(me->callEdokBits);
        me->callEdokBits = static_cast<int*>(calloc(static_cast<size_t>(words) + 2, sizeof(int)));
        me->callEdokWords = words;
        for (int b : bits)
            me->callEdokBits[b / 32] |= 1 << (b % 32);
    }

    // The stand-in program "medok" (or name) in the server directory.
    std::string program(const std::string& body, const std::string& name = "medok") {
        return dok::test::writeScript(serverDir / name, body);
    }
    // A program that relays what the test writes into its feed (the test
    // holds the feed open, so the program waits for more), and ends when the
    // test closes it.
    void relayProgram(const std::string& name = "medok") {
        std::string fifo = serverDir / "feed";
        if (access(fifo.c_str(), F_OK) != 0) {
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        }
        if (feed_ < 0)
            feed_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(feed_, 0);
        program("exec cat " + fifo + "\n", name);
    }
    // Writes text to the relay program.
    void feed(const std::string& text) {
        ASSERT_EQ(write(feed_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The relay program sees the end of its input and ends. Its input is
    // closed only once the running program holds the feed open, for data the
    // feed still holds is dropped when nobody holds it.
    void endFeed() {
        if (feed_ >= 0 && edok_pid > 0) {
            EXPECT_TRUE(dok::test::waitFor([&] { return holdsFeed(edok_pid); }));
        }
        closeFeed();
    }
    void closeFeed() {
        if (feed_ >= 0)
            close(feed_);
        feed_ = -1;
    }
    // Whether the process has the feed open.
    bool holdsFeed(pid_t pid) const {
        std::error_code ec;
        std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
            std::error_code lc;
            if (std::filesystem::read_symlink(e.path(), lc) == serverDir / "feed")
                return true;
        }
        return false;
    }
    // A program that records its start (argv, descriptors, signals, CPUs and
    // the variables named) in the file runs() reads, prints report and ends.
    void recordingProgram(const std::string& vars, const std::string& report = "0\n") {
        env.set("RECORD_FILE", serverDir / "runs");
        env.set("RECORD_ENV", vars);
        env.set("RECORD_TEXT", report);
        program("exec " + dok::test::recordRunPath() + " \"$@\"\n");
    }
    std::vector<dok::test::RecordedRun> runs(size_t n) const {
        return dok::test::awaitRuns(serverDir / "runs", n);
    }

    // A recording program that then relays the feed, so it keeps running.
    void recordingRelay(const std::string& vars) {
        relayProgram();
        env.set("RECORD_FILE", serverDir / "runs");
        env.set("RECORD_ENV", vars);
        env.unset("RECORD_TEXT");
        program(dok::test::recordRunPath() + " \"$@\"\nexec cat " + serverDir / "feed" + "\n");
    }

    // The argument vector is built again at the next start.
    void forgetArgv() {
        if (local_->edokArgv == nullptr)
            return;
        free(local_->edokArgv[0]);
        free(local_->edokArgv);
        local_->edokArgv = nullptr;
    }
    // The supervisor as in a new process, its children ended and collected.
    void freshStart() {
        dok::resetExtLoad();
        collectChildren();
        forgetArgv();
        edok_pid = -1;
    }

    // One supervisor turn; the child it started is remembered for the end.
    void turn() {
        getusr();
        if (edok_pid > 0)
            children_.insert(edok_pid);
    }
    // Turns until cond holds (false at the deadline).
    bool turnsUntil(const std::function<bool()>& cond) {
        return dok::test::waitFor([&] {
            turn();
            return cond();
        });
    }
    // Ends and collects every child the tests started that is still this
    // process's child.
    void collectChildren() {
        closeFeed();
        for (pid_t pid : children_) {
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
        children_.clear();
    }

    dok::test::TempDir serverDir{0755, "dok-edok"};
    dok::test::EnvGuard env;
    dok::test::FakeClock clock{kNow};
    hostNode* me = nullptr;
    hostNode* other = nullptr;
    std::set<pid_t> children_;

    dok::test::ScopedHook<int> pid{edok_pid, -1};
    dok::test::ScopedHook<int> restarts{EDOKrestarts, -1};
    dok::test::ScopedHook<int> blockTime{EDOKblocktime, 5};
    dok::test::ScopedHook<int> debug{EDOKdebug, 0};
    dok::test::ScopedHook<int> repeat{edokRepeatIntvl, 12};
    dok::test::ScopedHook<float> sample{sampleIntvl, 5.0f};
    dok::test::ScopedHook<int> logSize{logFileMaxSize, 0};
    dok::test::ScopedHook<int> logRotate{logFileMaxRotate, 0};
    dok::test::ScopedHook<int> master{masterMe, 0};
    dok::test::ScopedHook<int> mustSend{mustSendLoad, 0};
    dok::test::ScopedHook<int> platform{nuvEnabled, 1};

private:
    std::vector<resourceInstance*> instances_;
    std::vector<std::unique_ptr<sharedResourceInstance>> shared_;
    int feed_ = -1;
};

}  // namespace daemontest
