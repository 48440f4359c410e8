// The module's life cycle over the stand-in library: init and its modes, the
// work directory, the library connection, the library thread's stop and
// restart, and the snapshot that writes the tables back as library records.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "comm/names/name_service.h"
#include "provision/tests/wmc_test_log.h"
#include "provision/tests/zur_fixture.h"
#include "provision/wmc.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_invfile.h"
#include "provision/wmc_records.h"
#include "provision/wmc_resmgr.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using dok::test::FakeClock;
using dok::test::WmcLogLines;
using dok::test::ZurWorld;

// A configuration directory with the cluster "c1"'s file, the shared
// directory the work directory goes under, and the init record over them.
class Module : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(shared() + "/c1");
        writeConf("");
        init_.lib_path = const_cast<char*>(libDir_.c_str());
        init_.rv_confdir = const_cast<char*>(confDir_.c_str());
        init_.cluster_name = const_cast<char*>("c1");
        init_.shared_dir = const_cast<char*>(sharedDir_.c_str());
        init_.log_callback = &WmcLogLines::callback;
        init_.debug = 1;
        init_.event_uid = static_cast<int>(geteuid());
    }
    void TearDown() override {
        wmc_fini();
        wmc_last_logoff = 0;
    }
    void writeConf(const std::string& extra) {
        dok::test::writeFile(confDir_ + "/vy_conf.c1.xml",
                             "<?xml version=\"1.0\"?>\n<vy_conf><ParametersConf>\n"
                             "<Parameter name=\"VY_CONNECT_STRING\"><Value>" +
                                 world_.connect() + "</Value></Parameter>\n" + extra +
                                 "</ParametersConf></vy_conf>\n");
    }
    std::string shared() const { return sharedDir_; }
    std::string workdir() const { return sharedDir_ + "/c1/vy"; }

    WmcLogLines log_;
    ZurWorld world_;
    std::string libDir_ = world_.libDir();
    std::string confDir_ = world_.dir().path();
    std::string sharedDir_ = world_.dir().path() + "/share";
    wmc_init_params_t init_ = {};
};

TEST_F(Module, InitAnswersByWhatItIsGiven) {
    struct Case {
        const char* what;
        bool noConfDir;
        bool noFile;
        int mode;
        int result;
        const char* line;  // null: no message but the debug ones
    } cases[] = {
        {"no configuration directory", true, false, 0, -1, "wmc_init_conf: VY_CONFDIR not given"},
        {"no XML file", false, true, 0, -2, nullptr},
        {"check only", false, false, WMC_MODE_CHECK_ONLY, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WmcLogLines::clear();
        wmc_init_params_t init = init_;
        init.mode = c.mode;
        if (c.noConfDir)
            init.rv_confdir = nullptr;
        if (c.noFile)
            init.cluster_name = const_cast<char*>("c2");
        EXPECT_EQ(wmc_init(&init), c.result);
        if (c.line != nullptr)
            EXPECT_EQ(WmcLogLines::count(c.line), 1) << WmcLogLines::text();
        else
            EXPECT_EQ(WmcLogLines::count("failed"), 0) << WmcLogLines::text();
        // Check-only reads the file and starts nothing.
        EXPECT_EQ(wmc_resmgr_is_initialised(), 0);
        EXPECT_EQ(wmc_is_zurThread_enabled(), 0);
        EXPECT_FALSE(std::filesystem::exists(workdir()));
        wmc_fini();
    }
}

TEST_F(Module, ReducedModeStartsTheThreadAndOpensNoEventFile) {
    init_.mode = WMC_MODE_REDUCED_INVENTORY;
    ASSERT_EQ(wmc_init(&init_), 0) << WmcLogLines::text();
    EXPECT_EQ(wmc_initialized, 1);
    EXPECT_EQ(wmc_is_zurThread_enabled(), 1);
    EXPECT_TRUE(dok::eventLogInitialised());
    EXPECT_FALSE(std::filesystem::exists(workdir())) << "no work directory test";
    // The thread fetches the inventory; the periodic pass applies it.
    ASSERT_TRUE(dok::test::waitFor([] { return wmc_inventory_queue_length() > 0; }));
    wmc_periodic();
    EXPECT_NE(wmc_get_state() & WMC_STATE_INVENTORY_RETRIEVED, 0);
    // The snapshot writes nothing in this mode.
    EXPECT_EQ(wmc_resmgr_log_inventoryLog(), 0);
    EXPECT_FALSE(std::filesystem::exists(workdir() + "/vy.inventory"));
    // Finishing waits for the thread to leave.
    wmc_fini();
    EXPECT_EQ(wmc_zurThread_alive(), 0);
    EXPECT_EQ(wmc_is_zurThread_enabled(), 0);
}

TEST_F(Module, FullModeMakesTheWorkDirectoryOrRefusesIt) {
    writeConf("<Parameter name=\"VY_DISABLE_ASYNCHRONOUS_QUERY\"><Value>Y</Value></Parameter>\n");
    ASSERT_EQ(wmc_init(&init_), 0) << WmcLogLines::text();
    struct stat st;
    ASSERT_EQ(stat(workdir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(std::filesystem::exists(workdir() + "/vy.events")) << "opened for appending";
    EXPECT_EQ(wmc_is_zurThread_enabled(), 0) << "synchronous: no thread";
    EXPECT_EQ(WmcLogLines::count("wmc_conf_dump_params: lib_path <" + libDir_ + ">"), 1) << WmcLogLines::text();
    // Freezing writes the inventory file.
    wmc_periodic();
    wmc_set_state(WMC_STATE_FREEZE_EVENTS);
    EXPECT_TRUE(std::filesystem::exists(workdir() + "/vy.inventory"));
    wmc_unset_state(WMC_STATE_FREEZE_EVENTS);
    wmc_fini();

    // A file where the directory should be.
    std::filesystem::remove_all(workdir());
    dok::test::writeFile(workdir(), "");
    WmcLogLines::clear();
    EXPECT_EQ(wmc_init(&init_), -1);
    EXPECT_EQ(WmcLogLines::count("_wmc_gparam_check: " + workdir() + " is not a directory; ignored"), 1)
        << WmcLogLines::text();
}

TEST_F(Module, LogoffOnlyAfterThreeMinutesWithoutCalls) {
    writeConf("<Parameter name=\"VY_DISABLE_ASYNCHRONOUS_QUERY\"><Value>Y</Value></Parameter>\n");
    FakeClock clock(1700000000);
    ASSERT_EQ(wmc_init(&init_), 0) << WmcLogLines::text();
    ASSERT_NE(_gparams.wmc_status & WMC_STATUS_LOGGED_ON, 0);
    // The log-on line shows the connect string's user only.
    EXPECT_EQ(WmcLogLines::count("wmc_logon: done successfully (test::...)"), 1) << WmcLogLines::text();
    for (int i = 0; i < 20; i++) {
        wmc_logoff();
        clock.advance(15);
    }
    EXPECT_NE(_gparams.wmc_status & WMC_STATUS_LOGGED_ON, 0);
    clock.advance(181 - 15);
    wmc_logoff();
    EXPECT_EQ(_gparams.wmc_status & WMC_STATUS_LOGGED_ON, 0);
    // The next log-on connects again.
    EXPECT_EQ(wmc_logon(), 0);
    EXPECT_NE(_gparams.wmc_status & WMC_STATUS_LOGGED_ON, 0);
}

TEST_F(Module, TheThreadRestartsWhenAskedAndStaysAwayWhenStopped) {
    init_.mode = WMC_MODE_REDUCED_INVENTORY;
    ASSERT_EQ(wmc_init(&init_), 0) << WmcLogLines::text();
    ASSERT_EQ(wmc_zurThread_control(), WMC_THREAD_RUNNING);
    // A restart: the thread leaves, the next check starts another.
    ASSERT_EQ(wmc_restart_zurThread(), 0);
    ASSERT_TRUE(dok::test::waitFor([] { return wmc_zurThread_alive() == 0; }));
    wmc_check_zurThreadAlive();
    EXPECT_EQ(wmc_zurThread_control(), WMC_THREAD_RUNNING);
    EXPECT_EQ(wmc_zurThread_alive(), 1);
    long turns = wmc_zurThread_turns();
    ASSERT_TRUE(dok::test::waitFor([turns] { return wmc_zurThread_turns() > turns; }));
    // A stop: one "gone", and no new thread.
    WmcLogLines::clear();
    ASSERT_EQ(wmc_fini_zurThread(), 0);
    ASSERT_TRUE(dok::test::waitFor([] { return wmc_zurThread_alive() == 0; }));
    wmc_check_zurThreadAlive();
    wmc_check_zurThreadAlive();
    EXPECT_EQ(WmcLogLines::count("wmc_check_zurThreadAlive: zur thread is gone"), 1) << WmcLogLines::text();
    EXPECT_EQ(wmc_is_zurThread_enabled(), 0);
    EXPECT_EQ(wmc_zurThread_control(), WMC_THREAD_NONE);
}

TEST_F(Module, ReconfigurationKeepsTheRunningPartsAndRestartsTheThread) {
    // Hypervisors are known by their official names.
    world_.env().set("DISABLE_HNAME_SERVER", "1");
    dok::test::writeFile(world_.dir().path() + "/hosts", "10.0.0.1 hv1.example hv1\n10.0.0.2 hv2.example hv2\n");
    nsInitParams ns = {};
    const std::string hostsDir = world_.dir().path();
    ns.hostsDir = hostsDir.c_str();
    ns_init_(&ns);
    init_.mode = WMC_MODE_REDUCED_INVENTORY;
    // On a module not running, a reconfiguration starts it.
    ASSERT_EQ(wmc_reconfig(&init_), 0) << WmcLogLines::text();
    ASSERT_EQ(wmc_initialized, 1);
    ASSERT_TRUE(dok::test::waitFor([] { return wmc_inventory_queue_length() > 0; }));
    wmc_periodic();
    const wmc_machine_t* hv1 = wmc_getmachine_byhname("hv1");
    ASSERT_NE(hv1, nullptr);

    writeConf("<Parameter name=\"VY_INVENTORY_UPDATE_INTERVAL\"><Value>45</Value></Parameter>\n");
    ASSERT_EQ(wmc_reconfig(&init_), 0) << WmcLogLines::text();
    EXPECT_EQ(_gparams.interval_updating_inventory, 45);
    // The tables, the event log and the state stay as they were.
    EXPECT_EQ(wmc_resmgr_is_initialised(), 1);
    EXPECT_EQ(wmc_getmachine_byhname("hv1"), hv1);
    EXPECT_TRUE(dok::eventLogInitialised());
    EXPECT_NE(wmc_get_state() & WMC_STATE_INVENTORY_RETRIEVED, 0);
    // The thread left before the settings were read again, and runs anew.
    EXPECT_EQ(wmc_zurThread_control(), WMC_THREAD_RUNNING);
    EXPECT_EQ(wmc_zurThread_alive(), 1);
    EXPECT_EQ(wmc_is_zurThread_enabled(), 1);
}

// The settings block the library thread logs through is released by a
// reconfiguration only once the thread has left, whatever library call it is
// in; under the sanitizers a release beneath it would be a failing test too.
TEST_F(Module, AReconfigurationWaitsForTheThreadToLeaveItsLibraryCall) {
    const std::string hold = world_.dir().path() + "/hold";
    dok::test::writeFile(hold, "");
    world_.append("option hold=" + hold);
    init_.mode = WMC_MODE_REDUCED_INVENTORY;
    ASSERT_EQ(wmc_init(&init_), 0) << WmcLogLines::text();
    ASSERT_TRUE(dok::test::waitFor([this] { return world_.callLog().find(" held\n") != std::string::npos; }))
        << world_.callLog();
    writeConf("<Parameter name=\"VY_INVENTORY_UPDATE_INTERVAL\"><Value>45</Value></Parameter>\n");
    WmcLogLines::clear();
    std::atomic<int> rc{1};
    // The hold goes and the reconfiguration is waited for however the test
    // ends.
    struct Reconfig {
        std::string hold;
        std::thread thread;
        ~Reconfig() {
            unlink(hold.c_str());
            if (thread.joinable())
                thread.join();
        }
    } reconfig{hold, std::thread([this, &rc] { rc = wmc_reconfig(&init_); })};
    // It asked the thread to stop and waits while the library holds it.
    ASSERT_TRUE(dok::test::waitFor([] { return WmcLogLines::count("wmc_fini_zurThread: entering ...") == 1; }))
        << WmcLogLines::text();
    EXPECT_EQ(rc, 1) << "returned while the thread was in the library";
    EXPECT_EQ(WmcLogLines::count("wmc_conf_dump_params"), 0) << "the settings were read again beneath the thread";

    ASSERT_EQ(unlink(hold.c_str()), 0);
    reconfig.thread.join();
    EXPECT_EQ(rc, 0) << WmcLogLines::text();
    EXPECT_EQ(_gparams.interval_updating_inventory, 45);
    const std::vector<std::string> lines = WmcLogLines::lines();
    auto at = [&lines](const std::string& part) {
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].find(part) != std::string::npos)
                return i;
        return lines.size();
    };
    EXPECT_LT(at("wmc_zurThreadMain: leaving ..."), at("wmc_conf_dump_params")) << WmcLogLines::text();
    EXPECT_LT(at("wmc_conf_dump_params"), lines.size()) << WmcLogLines::text();
    EXPECT_EQ(wmc_zurThread_control(), WMC_THREAD_RUNNING);
    EXPECT_EQ(wmc_zurThread_alive(), 1);
}

TEST_F(Module, ASlowLibraryHoldsUpNeitherThePassNorTheChecks) {
    // Every query waits in the library while the hold file exists: the
    // checks below run while it waits, however slow the machine.
    const std::string hold = world_.dir().path() + "/hold";
    dok::test::writeFile(hold, "");
    world_.append("option hold=" + hold);
    FakeClock clock(1700000000);
    init_.mode = WMC_MODE_REDUCED_INVENTORY;
    ASSERT_EQ(wmc_init(&init_), 0) << WmcLogLines::text();
    const auto inDelay = [this] {
        const std::string calls = world_.callLog();
        return calls.find("zur_GetHypervisors\n") != std::string::npos &&
               calls.find("delay over") == std::string::npos;
    };
    ASSERT_TRUE(dok::test::waitFor(inDelay)) << world_.callLog();
    // The pass finds nothing queued yet and returns while the thread waits.
    wmc_periodic();
    EXPECT_EQ(world_.callLog().find("delay over"), std::string::npos) << "the pass waited for the library";
    EXPECT_EQ(wmc_getmachine_byhname("hv1"), nullptr);
    // A stop the thread cannot see yet: six seconds on, the check says so.
    ASSERT_EQ(wmc_fini_zurThread(), 0);
    clock.advance(6);
    WmcLogLines::clear();
    wmc_check_zurThreadAlive();
    ASSERT_EQ(world_.callLog().find("delay over"), std::string::npos) << "the library answered too early to tell";
    EXPECT_EQ(WmcLogLines::count("wmc_check_zurThreadAlive: zur thread still alive ..."), 1) << WmcLogLines::text();
    EXPECT_EQ(wmc_is_zurThread_enabled(), 1);
    // Once the library answers, the thread sees the stop and leaves.
    ASSERT_EQ(unlink(hold.c_str()), 0);
    ASSERT_TRUE(dok::test::waitFor([] { return wmc_zurThread_alive() == 0; }));
    wmc_check_zurThreadAlive();
    EXPECT_EQ(WmcLogLines::count("zur thread is gone"), 1) << WmcLogLines::text();
    EXPECT_EQ(wmc_is_zurThread_enabled(), 0);
    wmc_fini();
}

TEST(Snapshot, ModuleStatesGoBackToLibraryStates) {
    struct Case {
        uint32_t type;
        int state;
        int libType;
        int libState;
    } cases[] = {
        {WMC_MTYPE_VM, WMC_MSTATE_MIGRATING, ZUR_MTYPE_VM, 0},
        {WMC_MTYPE_VM, WMC_MSTATE_PROVISIONING, ZUR_MTYPE_VM, 0},
        {WMC_MTYPE_VM, WMC_MSTATE_PAUSED, ZUR_MTYPE_VM, 6},
        {WMC_MTYPE_HV, WMC_MSTATE_MAINTENANCE, ZUR_MTYPE_HYPERVISOR, 4},
        {WMC_MTYPE_HV | WMC_MTYPE_PM, WMC_MSTATE_OFF, ZUR_MTYPE_HYPERVISOR, 3},
        {WMC_MTYPE_PM, WMC_MSTATE_PROVISIONING, ZUR_MTYPE_PM, 7},
        {WMC_MTYPE_PM, WMC_MSTATE_STARTING, ZUR_MTYPE_PM, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.state));
        wmc_machine_t m = {};
        m.machid = const_cast<char*>("m1");
        m.type = c.type;
        m.state = c.state;
        m.hypertype = const_cast<char*>("kvm");
        m.hname = const_cast<char*>("h1");
        m.ncpus = 4;
        m.maxmem = 1024;
        mcb b = {};
        b.machine = &m;
        b.hvMachid = const_cast<char*>("hv9");
        zurMachine_t* zm = nullptr;
        ASSERT_EQ(wmc_fillMachineByMcb(&b, &zm), 0);
        EXPECT_EQ(zm->type, c.libType);
        EXPECT_EQ(zm->state, c.libState);
        EXPECT_STREQ(zm->hostName, "h1");
        EXPECT_EQ(zm->ncpus, 4);
        if (c.libType == ZUR_MTYPE_PM)
            EXPECT_EQ(zm->cell->pmFlag, 3) << "never provisioning";
        else if (c.libType == ZUR_MTYPE_HYPERVISOR)
            EXPECT_STREQ(zm->cell->hvType, "kvm");
        else
            EXPECT_STREQ(zm->cell->hypervisor, "hv9");
        dok::freeReplayedMachine(zm);
    }
}

}  // namespace
