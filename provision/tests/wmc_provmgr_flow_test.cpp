// Requests through the whole module in full mode over the stand-in library:
// handed in by wmc_provision, called by the library thread, followed by the
// periodic passes and handed back through prov_callback.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "comm/names/name_service.h"
#include "provision/tests/wmc_test_log.h"
#include "provision/tests/zur_fixture.h"
#include "provision/wmc.h"
#include "provision/wmc_provmgr.h"
#include "provision/wmc_resmgr.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wait.h"

namespace {

using dok::test::FakeClock;
using dok::test::WmcLogLines;
using dok::test::ZurWorld;

// What prov_callback was handed, one line per call.
struct Handed {
    // Function-local statics are built on first use under the language's own guard, so the lock
    // and the list exist whichever thread reaches them first.
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static int answer;
    // Turns the result into one line in a fixed order: request id, prstate, flags, the machine
    // entries, then a host= part per target host and an err= part when there is a message. The
    // test compares the whole line, so a new field changes its expected text.
    static int callback(int64_t reqID, void* data) {
        auto* r = static_cast<wmc_prov_result_t*>(data);
        std::string line = std::to_string(reqID) + " " + std::to_string(r->prstate) + " " + std::to_string(r->flags);
        linkiter_t it;
        traverseInit(r->machines, &it);
        while (auto* m = static_cast<char*>(traverseLink(&it)))
            line += std::string(" ") + m;
        for (int i = 0; i < r->numTargetHosts; i++)
            line += std::string(" host=") + r->targetHosts[i];
        if (r->errMessage != nullptr)
            line += std::string(" err=") + r->errMessage;
        // The callback frees the result, so whatever is wanted from r has to be in line before
        // this. The lock is taken afterwards and covers the shared list alone.
        wmc_freeup_prov_result(r);
        std::lock_guard<std::mutex> lock(mu());
        lines().push_back(line);
        return answer;
    }
    // Hands out a copy made under the lock, so a test can index it while the module may still be
    // calling back.
    static std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mu());
        return lines();
    }
};
int Handed::answer = 0;

class ProvFlow : public testing::Test {
protected:
    // The order matters: the hosts file has to exist before ns_init_ is pointed at its directory,
    // and the configuration file and shared directory before wmc_init gets their paths. Both carry
    // c1 in their names because that is the cluster_name passed below.
    void SetUp() override {
        world_.env().set("DISABLE_HNAME_SERVER", "1");
        dok::test::writeFile(hosts_ / "hosts", "10.0.0.1 hv1.example hv1\n10.0.0.2 hv2.example hv2\n"
                                               "10.0.0.3 pm1.example pm1\n10.0.0.11 vm1.example vm1\n"
                                               "10.0.0.12 vm2.example vm2\n");
        nsInitParams ns = {};
        ns.hostsDir = hosts_.path().c_str();
        ns_init_(&ns);
        std::filesystem::create_directories(sharedDir_ + "/c1");
        dok::test::writeFile(confDir_ + "/vy_conf.c1.xml",
                             "<?xml version=\"1.0\"?>\n<vy_conf><ParametersConf>\n"
                             "<Parameter name=\"VY_CONNECT_STRING\"><Value>" +
                                 world_.connect() +
                                 "</Value></Parameter>\n"
                                 "<Parameter name=\"VY_CLEAN_PERIOD\"><Value>60</Value></Parameter>\n"
                                 "</ParametersConf></vy_conf>\n");
        init_.lib_path = const_cast<char*>(libDir_.c_str());
        init_.rv_confdir = const_cast<char*>(confDir_.c_str());
        init_.cluster_name = const_cast<char*>("c1");
        init_.shared_dir = const_cast<char*>(sharedDir_.c_str());
        init_.log_callback = &WmcLogLines::callback;
        init_.debug = 1;
        init_.event_uid = static_cast<int>(geteuid());
        init_.prov_callback = &Handed::callback;
        // These are static and outlive a test, so lines left by an earlier one would be counted
        // without the reset.
        Handed::lines().clear();
        Handed::answer = 0;
        ASSERT_EQ(wmc_init(&init_), 0) << WmcLogLines::text();
        // The library thread fetches the inventory by itself, and the pass can take it over once
        // it is queued. A pass made before that would have nothing to process.
        ASSERT_TRUE(dok::test::waitFor([] { return wmc_inventory_queue_length() > 0; }));
        wmc_periodic();
        ASSERT_NE(wmc_get_state() & WMC_STATE_INVENTORY_RETRIEVED, 0) << WmcLogLines::text();
    }
    void TearDown() override {
        wmc_fini();
        dok::ns_resetState();
    }

    // Built from the inside out: action into step, step into sub-request, sub-request into
    // request. The callers give the result to wmc_provision and do not free it, even when it is
    // refused.
    static wmc_prov_request_t* powerOff(const char* workinfo, const char* vm) {
        wmc_prov_step_t* st = wmc_create_prov_step();
        wmc_prov_step_addaction(st, wmc_create_prov_action(PROV_REQ_POWEROFF, 4, "", 0, 0, 1, vm, "hv1", 1));
        wmc_prov_subrequest_t* s = wmc_create_prov_subrequest();
        wmc_prov_subrequest_addstep(s, st, 1);
        wmc_prov_request_t* r = wmc_create_prov_request("tester", "", workinfo, initLink());
        wmc_prov_request_addsubrequest(r, s);
        return r;
    }
    // One pass after the library thread has fetched what moved since.
    void pass() {
        // The count is read before the clock moves, and two further turns are awaited: with 7
        // read, the wait ends at 9. A turn already under way may have looked at the old time; the
        // one after it starts with the new time.
        long turns = wmc_zurThread_turns();
        clock_.advance(16);
        ASSERT_TRUE(dok::test::waitFor([turns] { return wmc_zurThread_turns() > turns + 1; }));
        wmc_periodic();
    }
    std::string events() const { return dok::test::readFile(sharedDir_ + "/c1/vy/vy.events"); }

    FakeClock clock_{1700000000};
    WmcLogLines log_;
    ZurWorld world_;
    dok::test::TempDir hosts_;
    // These strings are initialised from world_, which therefore has to be declared above them.
    // init_ keeps plain pointers into them, so they must live as long as the module runs.
    std::string libDir_ = world_.libDir();
    std::string confDir_ = world_.dir().path();
    std::string sharedDir_ = world_.dir().path() + "/share";
    wmc_init_params_t init_ = {};
};

TEST_F(ProvFlow, TheThreadCallsAndThePassesHandTheResultBack) {
    wmc_prov_result_t* first = nullptr;
    ASSERT_EQ(wmc_provision(powerOff("1234", "vm2"), &first), 0) << WmcLogLines::text();
    ASSERT_NE(first, nullptr);
    // The module's own house keeping may have asked before (the suspended
    // VM without a job).
    std::string id = first->reqID;
    EXPECT_EQ(first->prstate, 0);
    wmc_freeup_prov_result(first);

    // The main thread only queued the call: the library thread makes it
    // without another pass.
    ASSERT_TRUE(dok::test::waitFor([this] { return world_.callLog().find("zur_ShutdownVM vm2") != std::string::npos; }))
        << world_.callLog();
    // A second request for the same job is refused while the first runs.
    wmc_prov_result_t* second = nullptr;
    EXPECT_EQ(wmc_provision(powerOff("1234", "vm1"), &second), -1);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(WmcLogLines::count("an active provision request is still in progress for workinfo <1234>"), 1);

    // At most 20 passes, so a request that hangs fails the size check below instead of looping for
    // ever.
    for (int k = 0; k < 20 && Handed::all().empty(); k++)
        pass();
    ASSERT_EQ(Handed::all().size(), 1u) << WmcLogLines::text();
    // Read against callback's format: prstate 1 where the first answer had 0, flags 5, the single
    // machine entry 0#vm2, and the host name that the hosts file gives for vm2.
    EXPECT_EQ(Handed::all()[0], id + " 1 5 0#vm2 host=vm2.example");
    pass();
    EXPECT_EQ(Handed::all().size(), 1u) << "handed back once";

    // Deleted by its requester, cleaned after the clean period.
    EXPECT_EQ(wmc_delete_prov_request(id.c_str(), 0), 0);
    EXPECT_EQ(wmc_delete_prov_request(id.c_str(), 0), -1);
    std::string log = events();
    EXPECT_NE(log.find("PROVREQ_FINI"), std::string::npos) << log;
    EXPECT_EQ(log.find("PROVREQ_CLEAN"), std::string::npos) << log;
    // 60 is the VY_CLEAN_PERIOD written in SetUp. The deletion logs PROVREQ_FINI at once, while
    // PROVREQ_CLEAN appears with the first pass after the period, and from then on the id is
    // unknown.
    clock_.advance(60);
    wmc_periodic();
    EXPECT_NE(events().find("PROVREQ_CLEAN"), std::string::npos) << events();
    EXPECT_EQ(wmc_get_provInfo_by_id(id.c_str(), nullptr), nullptr);
    EXPECT_EQ(wmc_delete_prov_request(id.c_str(), 0), -1);
}

}  // namespace
