// Tests of the parallel environment's network windows: the query thread over
// the stand-in network library (its answers, its failures and the waits
// between queries), the copy into this host's two instances, the external
// load program's values taking precedence, the texts shared under the mutex,
// and the thread's end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/seams.h"
#include "daemon/load/edok_values.h"
#include "daemon/load/network_windows.h"
#include "daemon/model/yv_network.h"
#include "daemon/tests/map_fixture.h"
#include "resreq/name_tables.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace daemontest {
namespace {

// What the query thread's waits record, and what the test does on that
// thread at each wait. Shared with the thread under mu.
struct Waits {
    std::mutex mu;
    std::vector<int> seconds;
    // Waits that return at once; the one after them lasts until the stop.
    size_t quick = 0;
    // Run on the query thread at each wait, with the number of the wait (1 up).
    std::function<void(size_t)> onWait;
};

Waits& waits() {
    static Waits w;
    return w;
}

bool recordWait(int seconds) {
    Waits& w = waits();
    std::function<void(size_t)> action;
    size_t n;
    bool last;
    {
        std::lock_guard<std::mutex> lock(w.mu);
        w.seconds.push_back(seconds);
        n = w.seconds.size();
        action = w.onWait;
        last = n > w.quick;
    }
    if (action)
        action(n);
    return dok::networkWindowsWait(last ? 3600 : 0);
}

// A shared library without the entry point.
std::string otherLibrary() {
    return std::string(DOK_BUILD_DIR) + "/base/event_recorder.so";
}

class NetworkWindows : public MapModel {
protected:
    void SetUp() override {
        MapModel::SetUp();
        dok::resetNetworkWindows();
        setParam(DP_QAL_YV_NETWORK_NUM, "2");
        setParam(DP_QAL_YV_NETWORK_UPDATE_INTERVAL, "1");
        ASSERT_EQ(initallInfo4YVNetwork(), 0);
        inithostRes4YVNetwork();
        ASSERT_EQ(initParse(&allInfo), 0);
        myHostPtr = h1_;
        env.set("LUMB_NETWORKS_FILE", networks());
        Waits& w = waits();
        std::lock_guard<std::mutex> lock(w.mu);
        w.seconds.clear();
        w.quick = 0;
        w.onWait = nullptr;
    }
    void TearDown() override {
        // The thread ends before anything it reads goes.
        dok::resetNetworkWindows();
        {
            Waits& w = waits();
            std::lock_guard<std::mutex> lock(w.mu);
            w.onWait = nullptr;
        }
        dok::freeParseTables();
        myHostPtr = nullptr;
        MapModel::TearDown();
    }

    std::string networks() const { return root / "networks"; }
    void answer(const std::string& lines) const { dok::test::writeFile(networks(), lines); }
    // The library under the kernel-file root: the stand-in, or another file.
    // A library once loaded stays known to the loader under its path, so a
    // test that installs another one uses a kernel-file root of its own.
    void installLibrary(const std::string& target = std::string(DOK_BUILD_DIR) + "/platform/lumb/liblumb.so") const {
        std::string dir = std::string(kxKernelFileRoot_) + "/usr/lib64";
        std::filesystem::create_directories(dir);
        std::filesystem::remove(dir + "/liblumb.so");
        std::filesystem::create_symlink(target, dir + "/liblumb.so");
    }
    // The thread waits at once this many times, then until it is stopped.
    static void quickWaits(size_t n, std::function<void(size_t)> onWait = nullptr) {
        Waits& w = waits();
        std::lock_guard<std::mutex> lock(w.mu);
        w.quick = n;
        w.onWait = std::move(onWait);
    }
    static std::vector<int> waited() {
        Waits& w = waits();
        std::lock_guard<std::mutex> lock(w.mu);
        return w.seconds;
    }
    // Waits until the thread has waited n times.
    static bool awaitWaits(size_t n) {
        return dok::test::waitFor([n] { return waited().size() >= n; });
    }
    static std::pair<std::string, std::string> texts() {
        std::pair<std::string, std::string> t;
        dok::networkWindowsTexts(&t.first, &t.second);
        return t;
    }
    // This host's values of the two resources, network first.
    std::pair<std::string, std::string> values() const {
        std::pair<std::string, std::string> v;
        for (int i = 0; i < h1_->numInstances; i++) {
            const resourceInstance* inst = h1_->instances[i];
            if (strcmp(inst->resName, "yv_network") == 0)
                v.first = inst->value;
            else if (strcmp(inst->resName, "orsk") == 0)
                v.second = inst->value;
        }
        return v;
    }

    dok::test::TempDir root{0755, "dok-lumb"};
    dok::test::EnvGuard env;
    dok::test::ScopedHook<const char*> kernelRoot{kxKernelFileRoot_, root.path().c_str()};
    dok::test::ScopedHook<bool (*)(int)> wait{dokNetworkWaitHook, recordWait};
};

using Texts = std::pair<std::string, std::string>;

// Each network as "ID=<id>:win=<total windows>", at most the eight the query
// record holds; none gives "-"; the service answered gives "Y".
TEST_F(NetworkWindows, TheLibrarysNetworksBecomeTheTwoValues) {
    installLibrary();
    std::string ten, tenText;
    for (int i = 1; i <= 10; i++) {
        ten += std::to_string(100 + i) + " " + std::to_string(i) + " 0\n";
        if (i <= 8)
            tenText += (i > 1 ? ";" : "") + std::string("ID=") + std::to_string(100 + i) + ":win=" + std::to_string(i);
    }
    struct Case {
        std::string lines;
        Texts want;
    } cases[] = {
        {"5 16 10\n9 32 30\n", {"ID=5:win=16;ID=9:win=32", "Y"}},
        {"18446744073709551615 65535 1\n", {"ID=18446744073709551615:win=65535", "Y"}},
        {"", {"-", "Y"}},
        {ten, {tenText, "Y"}},
        {"fail\n", {"-", "N"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        dok::resetNetworkWindows();
        {
            std::lock_guard<std::mutex> lock(waits().mu);
            waits().seconds.clear();
        }
        answer(c.lines);
        fill_networks_info();
        EXPECT_TRUE(dok::networkWindowsStarted());
        ASSERT_TRUE(awaitWaits(1));
        EXPECT_EQ(texts(), c.want);
        fill_networks_info();
        EXPECT_EQ(values(), c.want);
    }
    for (hostNode* other : {h2_, h3_})
        for (int i = 0; i < other->numInstances; i++)
            EXPECT_STREQ(other->instances[i]->value, "-");
}

// The values this host's external load program reports win at every turn.
TEST_F(NetworkWindows, TheExternalLoadProgramsValueWins) {
    installLibrary();
    answer("5 16 10\n");
    quickWaits(3);
    ASSERT_EQ(saveSBValue("yv_network", "ID=7:win=1"), 0);
    fill_networks_info();
    for (size_t turn = 1; turn <= 4; turn++) {
        ASSERT_TRUE(awaitWaits(turn));
        fill_networks_info();
        EXPECT_EQ(values().first, "ID=7:win=1");
        EXPECT_EQ(values().second, "Y") << "the program did not report the service";
    }
    EXPECT_EQ(texts().first, "ID=5:win=16");
}

// Without the library both read "-" and "N" and the thread asks again after
// the interval, one second later after each failure in a row; a success
// brings the interval back.
TEST_F(NetworkWindows, FailuresAreRetriedOneSecondLaterEachTime) {
    struct Case {
        const char* interval;
        std::vector<int> want;
    } cases[] = {{"1", {1, 2, 3, 1, 1}}, {"15", {15, 16, 17, 15, 15}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        dok::resetNetworkWindows();
        std::filesystem::remove_all(root / "usr");
        answer("5 16 10\n");
        setParam(DP_QAL_YV_NETWORK_UPDATE_INTERVAL, c.interval);
        {
            std::lock_guard<std::mutex> lock(waits().mu);
            waits().seconds.clear();
        }
        dok::test::LogCapture log(LC_TRACE);
        Texts seen;
        // The library comes during the third wait.
        quickWaits(4, [this, &seen](size_t n) {
            if (n == 3) {
                seen = texts();
                installLibrary();
            }
        });
        fill_networks_info();
        ASSERT_TRUE(awaitWaits(5));
        EXPECT_EQ(waited(), c.want);
        EXPECT_EQ(seen, (Texts{"-", "N"}));
        EXPECT_EQ(texts(), (Texts{"ID=5:win=16", "Y"}));
        EXPECT_TRUE(log.contains("load_vorp_functions: Couldn't open LUMB lib: ")) << log.text();
        EXPECT_TRUE(log.contains("load_networks_info: load_vorp_functions(ret 1) or vorp_command(ret 0) failed."))
            << log.text();
        dok::resetNetworkWindows();
    }
}

// A library without the entry point stays open and keeps failing; so does a
// command that fails.
TEST_F(NetworkWindows, AMissingEntryPointOrAFailedCommandIsAFailure) {
    struct Case {
        bool entryPoint;
        std::string line;
    } cases[] = {{false, "load_vorp_functions:  couldn't find lumb_command."},
                 {true, "load_networks_info: load_vorp_functions(ret 0) or vorp_command(ret 1) failed."}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        dok::resetNetworkWindows();
        std::string caseRoot = root / ("case" + std::to_string(++n));
        kxKernelFileRoot_ = caseRoot.c_str();
        {
            std::lock_guard<std::mutex> lock(waits().mu);
            waits().seconds.clear();
        }
        if (c.entryPoint)
            installLibrary();
        else
            installLibrary(otherLibrary());
        answer("fail\n");
        dok::test::LogCapture log(LC_TRACE);
        quickWaits(2);
        fill_networks_info();
        ASSERT_TRUE(awaitWaits(3));
        EXPECT_EQ(waited(), (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(texts(), (Texts{"-", "N"}));
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        if (!c.entryPoint) {
            EXPECT_TRUE(log.contains("load_networks_info: load_vorp_functions(ret 2) or vorp_command(ret 0) failed."))
                << log.text();
            EXPECT_TRUE(log.contains("load_vorp_functions: " + caseRoot + "/usr/lib64/liblumb.so already loaded."))
                << log.text();
        }
        dok::resetNetworkWindows();
    }
}

// The thread replaces the texts while the main thread copies them: every copy
// is one whole text.
TEST_F(NetworkWindows, TheTextsAreExchangedUnderTheMutex) {
    installLibrary();
    answer("5 16 10\n");
    constexpr size_t kRounds = 300;
    quickWaits(kRounds, [this](size_t n) { answer(n % 2 == 0 ? "5 16 10\n" : "fail\n"); });
    fill_networks_info();
    std::set<std::string> nets, services;
    auto until = std::chrono::steady_clock::now() + dok::test::kEventDeadline;
    while (waited().size() < kRounds && std::chrono::steady_clock::now() < until) {
        fill_networks_info();
        nets.insert(values().first);
        services.insert(values().second);
    }
    EXPECT_GE(waited().size(), kRounds);
    for (const std::string& v : nets)
        EXPECT_TRUE(v == "-" || v == "ID=5:win=16") << v;
    for (const std::string& v : services)
        EXPECT_TRUE(v == "-" || v == "N" || v == "Y") << v;
}

// The thread ends when asked, and only one is started.
TEST_F(NetworkWindows, TheThreadEndsWhenStopped) {
    const auto threads = dok::test::threadsOfThisProcess;
    // The real wait, of the configured 15 seconds.
    dokNetworkWaitHook = dok::networkWindowsWait;
    setParam(DP_QAL_YV_NETWORK_UPDATE_INTERVAL, "15");
    size_t before = threads();
    fill_networks_info();
    fill_networks_info();
    ASSERT_TRUE(dok::test::waitFor([] { return texts() == Texts{"-", "N"}; }));
    EXPECT_EQ(threads(), before + 1);
    dok::stopNetworkWindows();
    EXPECT_TRUE(dok::test::waitFor([&] { return threads() == before; }))
        << threads() << " threads, " << before << " before the query thread started";
    EXPECT_TRUE(dok::networkWindowsStarted()) << "it runs once per process";
}

}  // namespace
}  // namespace daemontest
