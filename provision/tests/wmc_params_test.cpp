// The provisioning module's settings block, its parameter copy and the
// search for the XML configuration file.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "provision/wmc_params.h"
#include "provision/wmc_util.h"
#include "tests/support/fresh_process.h"
#include "tests/support/temp_dir.h"

namespace dok::test {
namespace {

// Exercises the module's global settings block _gparams, from filling and releasing it to the
// caller's parameter copy made from it, along with the configuration file lookup and the state
// bits. The fixture fills init_ before each test, and a test starts by passing it to
// _wmc_gparam_init, which also installs the log callback. Messages logged through that callback
// collect in the lines vector, so tests clear it before a call whose messages they compare.
// TearDown releases the block, which is shared by the whole process.
std::vector<std::string> lines;
void callback(int, const char* fmt, va_list ap) {
    char line[1024];
    // vsnprintf cuts a message longer than 1023 characters instead of overrunning the buffer, so
    // an expected text must stay below that length.
    vsnprintf(line, sizeof line, fmt, ap);
    lines.push_back(line);
}
int hostOk(const char*) {
    return 1;
}

class WmcParams : public ::testing::Test {
protected:
    void SetUp() override {
        lines.clear();
        // The record's fields are plain char*, hence the casts; the literals behind them must be
        // neither written to nor freed.
        init_.lib_path = const_cast<char*>("/lib/zur");
        init_.rv_confdir = const_cast<char*>("/etc/vy");
        init_.cluster_name = const_cast<char*>("c1");
        init_.log_callback = callback;
        init_.is_host_ok = hostOk;
        init_.mode = WMC_MODE_REDUCED_INVENTORY;
        init_.debug = 1;
        init_.event_uid = 42;
    }
    // For ReleasedBlockHoldsNothing this is the second release in a row, so _wmc_gparam_free has
    // to accept a block that is already zeroed.
    void TearDown() override { _wmc_gparam_free(&_gparams); }
    // Value-initialised, so fields that SetUp does not set, such as version and qep_topdir, are
    // null. The first test relies on that for its missing version message.
    wmc_init_params_t init_ = {};
};

TEST_F(WmcParams, InitCopiesTheRecordAndSetsEveryInitialValue) {
    _wmc_gparam_init(&_gparams, &init_);
    const wmc_gparams_t& g = _gparams;
    EXPECT_STREQ(g.lib_path, "/lib/zur");
    // Compares the pointers, not the text: equal text at another address shows that the block does
    // not borrow the caller's string.
    EXPECT_NE(g.lib_path, init_.lib_path);  // a copy
    EXPECT_STREQ(g.rv_confdir, "/etc/vy");
    EXPECT_EQ(g.qep_topdir, nullptr);
    EXPECT_EQ(g.mode, WMC_MODE_REDUCED_INVENTORY);
    EXPECT_EQ(g.debug, 1);
    EXPECT_EQ(g.event_uid, 42);
    EXPECT_EQ(g.is_host_ok, hostOk);
    EXPECT_EQ(g.log_callback, callback);
    EXPECT_EQ(g.version, nullptr);
    // The whole vector is compared, so one additional message during the init would fail here too.
    EXPECT_EQ(lines, std::vector<std::string>{"_wmc_gparam_init: no version number provided"});

    const struct {
        const char* name;
        int value;
        int expected;
    } ints[] = {
        {"interval_updating_inventory", g.interval_updating_inventory, 15},
        {"interval_checking_prov_actions", g.interval_checking_prov_actions, 15},
        {"timeout", g.timeout, 0},
        {"timeout_zurAction", g.timeout_zurAction, 0},
        {"timeout_provisioning_request", g.timeout_provisioning_request, INT_MAX},
        {"provisioning_clean_period", g.provisioning_clean_period, 1800},
        {"max_finished_requests", g.max_finished_requests, 5000},
        {"min_switch_event_interval", g.min_switch_event_interval, -1},
        {"max_event_files", g.max_event_files, -1},
        {"vm_uninstall_period", g.vm_uninstall_period, 1440},
        {"host_ttl", g.host_ttl, 0},
        {"host_maxLifeTime", g.host_maxLifeTime, -1},
        {"uninstall_vm_with_poweroff", g.uninstall_vm_with_poweroff, 0},
        {"reprovision_grace_period", g.reprovision_grace_period, 0},
        {"disable_bulk_query", g.disable_bulk_query, 0},
        {"threshold", g.host_ineligible_threshold_num_failed_requests, 5},
        {"ineligible period", g.time_period_host_ineligible_by_threshold, 3600},
        {"disable_asynch", g.disable_asynch, 0},
        {"livemig_max_down_time", g.livemig_max_down_time, 0},
        {"livemig_max_exec_time", g.livemig_max_exec_time, INT_MAX},
        {"postaction_per_step", g.postaction_per_step, 0},
        {"wmc_status", g.wmc_status, 0},
    };
    // The values were read when the table was built, before the block is released and refilled
    // below; the name tells which setting failed.
    for (const auto& c : ints)
        EXPECT_EQ(c.value, c.expected) << c.name;
    for (const char* s : {g.wmc_workdir, g.vm_resource_groups, g.vm_prefix, g.vmsize_offering, g.logon_name,
                          g.vanto_install_dir, g.connect_string, g.vanto_virt_confdir, g.vanto_kernel_confdir})
        EXPECT_EQ(s, nullptr);
    EXPECT_EQ(g.hv_resgroups, nullptr);

    init_.version = const_cast<char*>("10.1");
    lines.clear();
    _wmc_gparam_free(&_gparams);
    _wmc_gparam_init(&_gparams, &init_);
    EXPECT_STREQ(_gparams.version, "10.1");
    EXPECT_TRUE(lines.empty());
}

TEST_F(WmcParams, ReleasedBlockHoldsNothing) {
    _wmc_gparam_init(&_gparams, &init_);
    // Strings put into the block by hand are heap copies, since the block is released with
    // _wmc_gparam_free and a literal could not be freed.
    _gparams.connect_string = strdup("u::secret");
    _gparams.vm_prefix = strdup("p_");
    _gparams.hv_resgroups = _wmc_convert_stringitems("rg1 rg2");
    _gparams.pm_resgroups = _wmc_convert_stringitems("pmrg");
    _wmc_gparam_free(&_gparams);
    wmc_gparams_t zero;
    // memset also clears padding bytes, which an initialiser need not do; memcmp compares them as
    // well.
    memset(static_cast<void*>(&zero), 0, sizeof zero);
    EXPECT_EQ(memcmp(static_cast<void*>(&_gparams), &zero, sizeof zero), 0);
}

TEST_F(WmcParams, ParameterCopy) {
    _wmc_gparam_init(&_gparams, &init_);
    wmc_rv_params_t* p = wmc_get_rv_params();
    ASSERT_NE(p, nullptr);
    // Unset settings are not copied alike: a null vm_prefix becomes the default prefix, null
    // logon_name, vanto_install_dir and connect_string become empty strings, and
    // vm_resource_groups, wmc_workdir and vmsize_offering stay null.
    EXPECT_STREQ(p->vm_prefix, "_vm_qal_dyn_");
    EXPECT_EQ(p->vm_resource_groups, nullptr);
    EXPECT_EQ(p->wmc_workdir, nullptr);
    EXPECT_EQ(p->vmsize_offering, nullptr);
    EXPECT_STREQ(p->logon_name, "");
    EXPECT_STREQ(p->vanto_install_dir, "");
    EXPECT_STREQ(p->connect_string, "");
    EXPECT_EQ(p->vm_uninstall_period, 1440);
    EXPECT_EQ(p->livemig_max_exec_time, INT_MAX);
    // Two steps are needed: wmc_free_rv_params releases what the structure holds, and the
    // structure itself stays with the caller to free.
    wmc_free_rv_params(p);
    free(p);

    // An empty string counts as unset for these two: the prefix falls back to its default and the
    // resource groups come back null.
    _gparams.vm_prefix = strdup("");
    _gparams.vm_resource_groups = strdup("");
    _gparams.wmc_workdir = strdup("/work");
    _gparams.connect_string = strdup("u::x");
    _gparams.max_finished_requests = 7;
    p = wmc_get_rv_params();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->vm_prefix, "_vm_qal_dyn_");
    EXPECT_EQ(p->vm_resource_groups, nullptr);
    EXPECT_STREQ(p->wmc_workdir, "/work");
    EXPECT_STREQ(p->connect_string, "u::x");
    EXPECT_EQ(p->max_finished_requests, 7);
    wmc_free_rv_params(p);
    // Reading p is still valid here because only its contents were released; the member must be
    // reset to null.
    EXPECT_EQ(p->wmc_workdir, nullptr);
    free(p);
}

TEST_F(WmcParams, ConfigurationFile) {
    _wmc_gparam_init(&_gparams, &init_);
    // Mode 0755 lets another user search the directory, so the check in the child process below
    // fails on the file's own mode 0600 and not on the path.
    TempDir dir(0755);
    lines.clear();
    EXPECT_EQ(wmc_check_rv_conf_file(dir.path().c_str(), "c1", 1), -1);
    EXPECT_EQ(lines, std::vector<std::string>{"wmc_check_rv_conf_file: " + dir.path() +
                                              "/vy_conf.c1.xml does not exist"});
    EXPECT_EQ(wmc_conf_get_rv_conf_file_path(), nullptr);
    EXPECT_EQ(wmc_check_rv_conf_file("", "c1", 0), -1);
    EXPECT_EQ(wmc_check_rv_conf_file(dir.path().c_str(), nullptr, 0), -1);

    writeFile(dir / "vy_conf.c1.xml", "<x/>", 0600);
    ASSERT_EQ(wmc_check_rv_conf_file(dir.path().c_str(), "c1", 1), 0);
    EXPECT_EQ(std::string(wmc_conf_get_rv_conf_file_path()), dir / "vy_conf.c1.xml");

    // A directory name too long for the path buffer is refused.
    std::string huge(kWmcConfPathSize, 'd');
    // The name alone has kWmcConfPathSize characters, leaving no room for the file name or the
    // terminator. The refusal must also drop the path that the successful call before it stored.
    EXPECT_EQ(wmc_check_rv_conf_file(huge.c_str(), "c1", 0), -1);
    EXPECT_EQ(wmc_conf_get_rv_conf_file_path(), nullptr);

    // Only root can switch to another user, so for anyone else the test ends here without the
    // permission part.
    if (getuid() != 0)
        return;
    // Not readable by the effective user.
    inForkedChild([&] {
        // The child changes its own copy of lines and its own effective user; the parent process
        // keeps both as they were.
        lines.clear();
        ASSERT_EQ(seteuid(65534), 0);
        EXPECT_EQ(wmc_check_rv_conf_file(dir.path().c_str(), "c1", 1), -1);
        EXPECT_EQ(lines, std::vector<std::string>{"wmc_check_rv_conf_file: " + dir.path() +
                                                  "/vy_conf.c1.xml not accessible"});
        // With 0 as the last argument the same unreadable file is accepted, so readability matters
        // only when that argument is 1.
        EXPECT_EQ(wmc_check_rv_conf_file(dir.path().c_str(), "c1", 0), 0);
    });
}

TEST(WmcState, BitsSetAndCleared) {
    _wmc_or_state(WMC_STATE_INVENTORY_RETRIEVED | WMC_STATE_FREEZE_EVENTS);
    // An exact comparison, so it holds only if no other state bit was set earlier in the process.
    EXPECT_EQ(wmc_get_state(), WMC_STATE_INVENTORY_RETRIEVED | WMC_STATE_FREEZE_EVENTS);
    EXPECT_EQ(wmc_unset_state(WMC_STATE_FREEZE_EVENTS), 0);
    EXPECT_EQ(wmc_get_state(), WMC_STATE_INVENTORY_RETRIEVED);
    // Clears every bit, which gives the ready check a known start at 0.
    wmc_unset_state(~0);
    EXPECT_EQ(_wmc_isready(), 0);
    _wmc_set_ready();
    EXPECT_EQ(_wmc_isready(), 1);
}

}  // namespace
}  // namespace dok::test
