// The resource manager in the test's process: settings, the machine table,
// the batch queue and the pass with its bookkeeping, templates and resource
// groups, dynamic VM names and look-ups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "provision/tests/wmc_resmgr_fixture.h"
#include "provision/wmc_conf.h"

namespace dok::test {
namespace {

TEST_F(ResmgrTest, SettingsGivePrefixesAndGroups) {
    EXPECT_STREQ(wmc_gen_dyn_vm_name(), "_vm_qal_dyn__1");
    EXPECT_EQ(wmc_is_vm_created_by_dyn("_vm_qal_dyn__3", 0, nullptr), 1);

    // Both settings are lists separated by blanks. Configured prefixes replace the built-in one,
    // which is why _vm_qal_dyn__4 is no longer recognised below.
    _gparams.vm_prefix = strdup("dynA dynB");
    _gparams.vm_resource_groups = strdup("vmrg other");
    ASSERT_EQ(wmc_init_resmgr_parameters(), 0);
    EXPECT_EQ(wmc_is_vm_created_by_dyn("dynB_4", 0, nullptr), 1);
    EXPECT_EQ(wmc_is_vm_created_by_dyn("_vm_qal_dyn__4", 0, nullptr), 0);
    // With the second argument 1 only the first prefix counts. dynB is the second, so the name
    // that passed above is refused here.
    EXPECT_EQ(wmc_is_vm_created_by_dyn("dynB_4", 1, nullptr), 0);
    // New names take the first prefix, and reading the settings again does not restart the
    // counter: the built-in prefix used 1, so dynA gets 2.
    EXPECT_STREQ(wmc_gen_dyn_vm_name(), "dynA_2");
    ASSERT_NE(wmc_add_resourceGroup("vmrg", 1, 0), nullptr);
    ASSERT_NE(wmc_add_resourceGroup("plain", 1, 0), nullptr);
    EXPECT_EQ(wmc_can_rg_create_vm("vmrg"), 1);
    // "plain" is in the group table but not in the configured list, and "nosuch" is not in the
    // table at all. Both answer 0.
    EXPECT_EQ(wmc_can_rg_create_vm("plain"), 0);
    EXPECT_EQ(wmc_can_rg_create_vm("nosuch"), 0);
}

// The minimum TTL in seconds and the maximum life time in minutes, as the
// configuration file gives them.
TEST_F(ResmgrTest, TheMinimumTtlAndTheMaximumLifeTimeFromTheConfiguration) {
    // Both values are given in minutes, but the TTL is kept in seconds: "5" becomes 5 * 60 = 300.
    // The defaults differ, 0 for the TTL and -1 for the life time, and text that is no valid
    // number falls back to them. "INFINIT" is accepted in either case and gives -1. In the fifth
    // row 10 minutes of TTL exceed 5 of life, so only the life time goes back to -1.
    struct Case {
        const char* ttl;   // VY_MACHINE_MIN_TTL, null: not set
        const char* life;  // VY_MACHINE_MAX_LIFETIME, null: not set
        long seconds;
        int minutes;
    } cases[] = {
        {nullptr, nullptr, 0, -1},
        {"5", "30", 300, 30},
        {"INFINIT", "infinit", -1, -1},
        {"0", "0", 0, 0},
        {"10", "5", 600, -1},  // a life time shorter than the TTL is dropped
        {"forever", "-5", 0, -1},
    };
    TempDir dir;
    const std::string path = dir / "vy_conf.c1.xml";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ttl != nullptr ? c.ttl : "-") + " " + (c.life != nullptr ? c.life : "-"));
        std::string params = "<Parameter name=\"VY_CONNECT_STRING\"><Value>" + world_.connect() + "</Value></Parameter>\n";
        for (auto [key, v] : {std::pair{"VY_MACHINE_MIN_TTL", c.ttl}, {"VY_MACHINE_MAX_LIFETIME", c.life}})
            if (v != nullptr)
                params += std::string("<Parameter name=\"") + key + "\"><Value>" + v + "</Value></Parameter>\n";
        writeFile(path, "<?xml version=\"1.0\"?>\n<vy_conf><ParametersConf>\n" + params + "</ParametersConf></vy_conf>\n");
        // The settings block outlives each round, so a value left by the case before could pass
        // for one that this file gave.
        _gparams.host_ttl = 0;
        _gparams.host_maxLifeTime = -1;
        ASSERT_EQ(wmc_init_rv_conf(path.c_str(), &_gparams), 0) << WmcLogLines::text();
        ASSERT_EQ(wmc_init_resmgr_parameters(), 0);
        EXPECT_EQ(wmc_get_host_TTL(), c.seconds);
        EXPECT_EQ(wmc_get_global_max_life_time(), c.minutes);
        wmc_fini_rv_conf();
    }
}

TEST_F(ResmgrTest, MachineTableRefusesASecondIdAndForgetsPartialHostNames) {
    mcb* first = nullptr;
    // A machine known by host name only gets a made-up id, "#" followed by the name, and can be
    // found by either.
    ASSERT_EQ(wmc_create_mcb_partially_byhname("vm9.example", 0, &first), 0);
    EXPECT_STREQ(first->machine->machid, "#vm9.example");
    EXPECT_EQ(wmc_getmcb_byhname("vm9.example"), first);

    // Built on the heap because _wmc_free_mcb() releases it below. The refused add leaves the
    // block with the caller, and the first entry stays in the table.
    mcb* twin = static_cast<mcb*>(calloc(1, sizeof(mcb)));
    twin->flags = 0x10;
    twin->machine = static_cast<wmc_machine_t*>(calloc(1, sizeof(wmc_machine_t)));
    twin->machine->machid = strdup("#vm9.example");
    EXPECT_EQ(_wmc_resmgr_addmach(twin, 1), -1);
    EXPECT_EQ(block("#vm9.example"), first);
    EXPECT_EQ(WmcLogLines::count("machine #vm9.example already exists in machine table, ignore it"), 1);
    _wmc_free_mcb(twin);

    // Removal by id must clear the host name entry too, or the name look-up would still lead to
    // the removed block.
    _wmc_resmgr_rmmach_byid("#vm9.example");
    EXPECT_EQ(block("#vm9.example"), nullptr);
    EXPECT_EQ(wmc_getmcb_byhname("vm9.example"), nullptr);
}

TEST_F(ResmgrTest, OnlyTheLatestBatchIsQueuedAndSortedByRecordType) {
    Batch older;
    older.hvs({libHv("hyp-1", "hv1")});
    ASSERT_EQ(wmc_enqueue_inventory_batch(&older.b, 1), 0);
    // The hypervisors handed over in the VM slot, a record of no known type
    // in the physical-machine slot.
    Batch latest;
    latest.vms({libHv("hyp-2", "hv2")}).pms({libMachine(0, "odd", "pm1", "pmrg", 1)});
    latest.templates({libTemplate("t1", "small", "rg1")});
    ASSERT_EQ(wmc_enqueue_inventory_batch(&latest.b, 1), 0);
    // One entry per record type, four in all, even though the hypervisor slot was left empty. The
    // older batch has been replaced, otherwise its entries would add to the length.
    EXPECT_EQ(wmc_inventory_queue_length(), 4);

    wmc_inventory_batch_t got = {};
    ASSERT_EQ(wmc_retrieve_inventory(&got), 0);
    // The type in the record decides where it ends up, not the slot it came in: hyp-2 moves from
    // the VM slot to the hypervisors, and the record of type 0 is dropped, which leaves pmCount at
    // 0.
    EXPECT_EQ(got.hvCount, 1);
    ASSERT_NE(got.hvs, nullptr);
    EXPECT_STREQ(got.hvs[0]->id, "hyp-2");
    EXPECT_EQ(got.vmCount, 0);
    EXPECT_EQ(got.pmCount, 0);
    EXPECT_EQ(got.templateCount, 1);
    wmc_free_inventory_batch(&got);
    // An empty queue answers 1, which keeps "nothing there" apart from a failure.
    EXPECT_EQ(wmc_retrieve_inventory(&got), 1);

    // A failed query queues one entry of status 2; the pass fails with it.
    world_.env().set("ZUR_FAIL", "zur_GetVMs");
    ASSERT_EQ(rv_logon(_gparams.connect_string), 0);
    // Set by hand because the test calls rv_logon() directly. TearDown logs off only when this
    // flag is on.
    _gparams.wmc_status |= WMC_STATUS_LOGGED_ON;
    // Queueing itself succeeds although the VM query failed. The failure travels as the queued
    // entry and reaches the caller only when the pass takes it out.
    ASSERT_EQ(wmc_enqueue_inventory(), 0);
    EXPECT_EQ(WmcLogLines::count("wmc_query_inventory: failed rv_get_vms(), "), 1);
    EXPECT_EQ(wmc_inventory_queue_length(), 1);
    EXPECT_EQ(wmc_update_inventory_ex(0), -1);
    EXPECT_EQ(WmcLogLines::count("wmc_update_inventory_ex: failed wmc_retrieve_inventory()"), 1);
    EXPECT_EQ(wmc_resmgr_is_QEP_available(), 0);
}

// The library thread needs the queue lock only: it queues while the main
// thread holds the machine table, and the pass takes the queue inside it.
TEST_F(ResmgrTest, LibraryThreadQueuesWhileTheTablesAreHeld) {
    ASSERT_EQ(rv_logon(_gparams.connect_string), 0);
    _gparams.wmc_status |= WMC_STATUS_LOGGED_ON;
    ASSERT_EQ(_wmc_lock_machtab(), 0);
    std::thread producer([] { EXPECT_EQ(wmc_enqueue_inventory(), 0); });
    // Joined while this thread still holds the table lock: if queueing needed that lock as well,
    // the join would never return.
    producer.join();
    EXPECT_EQ(wmc_inventory_queue_length(), 4);
    // Called with the table lock already held by this thread, so the pass must be able to run
    // inside it.
    EXPECT_EQ(wmc_update_inventory_ex(0), 0);
    EXPECT_EQ(wmc_inventory_queue_length(), 0);
    EXPECT_NE(machine("hv1.example"), nullptr);
    ASSERT_EQ(_wmc_unlock_machtab(), 0);
}

TEST_F(ResmgrTest, PassBookkeeping) {
    // Nothing queued yet: nothing changes, not even the bookkeeping.
    EXPECT_EQ(wmc_update_inventory_ex(0), 0);
    EXPECT_EQ(WmcLogLines::count("wmc_update_inventory_ex: inventory not retrieved yet"), 1);
    EXPECT_EQ(wmc_get_initialTimeInventoryRetrieved(), 0);
    EXPECT_EQ(wmc_get_state() & WMC_STATE_INVENTORY_RETRIEVED, 0);

    int cleaned = 0;
    // The hook is a plain function pointer, so its lambda can capture nothing and reaches the
    // local counter through a static pointer.
    static int* cleanedp;
    cleanedp = &cleaned;
    wmc_resmgr_hooks_t hooks = {};
    hooks.cleanup_inventory_file = [] { return ++*cleanedp, 0; };
    wmc_set_resmgr_hooks(&hooks);
    Batch b;
    b.hvs({libHv("hyp-1", "hv1")});
    EXPECT_EQ(pass(b), 0);
    EXPECT_EQ(wmc_get_initialTimeInventoryRetrieved(), clock_.seconds());
    EXPECT_NE(wmc_get_state() & WMC_STATE_INVENTORY_RETRIEVED, 0);
    EXPECT_EQ(cleaned, 1);
    EXPECT_NE(machine("hv1.example"), nullptr);

    // The skip rule: within the interval the call answers the interval.
    _gparams.disable_asynch = 1;
    // The first call still does a pass, although one ran just above through
    // wmc_update_inventory_ex().
    EXPECT_EQ(wmc_update_inventory(0), 0);
    std::string calls = world_.callLog();
    // Answers the whole interval, not what is left of it: 59 seconds later the result is still 60.
    // At 60 seconds the next pass is due and the answer is 0 again. The unchanged call log proves
    // that the skipped call never reached the library.
    EXPECT_EQ(wmc_update_inventory(0), 60);
    EXPECT_EQ(world_.callLog(), calls);
    clock_.advance(59);
    EXPECT_EQ(wmc_update_inventory(0), 60);
    clock_.advance(1);
    EXPECT_EQ(wmc_update_inventory(0), 0);
    // No time has passed since the last pass, but the argument 1 overrides the interval.
    EXPECT_EQ(wmc_update_inventory(1), 0);
}

TEST_F(ResmgrTest, SynchronousPassQueriesInOrderAndTimesTheCalls) {
    // With this set the pass queries the library itself, where otherwise it would only take what
    // is queued.
    _gparams.disable_asynch = 1;
    wmc_set_query_timing(2, 1);
    EXPECT_EQ(wmc_update_inventory_ex(0), 0);
    std::string calls = world_.callLog();
    size_t hv = calls.find("zur_GetHypervisors"), vm = calls.find("zur_GetVMs"), pm = calls.find("zur_GetPMs"),
           tm = calls.find("zur_GetTemplates");
    // Checking the last position is enough. npos is the largest size_t, so if one of the other
    // three calls were missing, its own "less than" check below would fail.
    ASSERT_NE(tm, std::string::npos) << calls;
    EXPECT_LT(hv, vm);
    EXPECT_LT(vm, pm);
    EXPECT_LT(pm, tm);
    for (const char* r : {"rv_get_hypervisors", "rv_get_vms", "rv_get_pms", "rv_get_templates"})
        EXPECT_EQ(WmcLogLines::count(std::string("L1 ") + r + " rtime "), 1) << r;
    EXPECT_NE(machine("hv2.example"), nullptr);
    EXPECT_NE(machine("vm2"), nullptr);

    // The same pass with 1 in place of 2 as first argument writes no timing lines.
    wmc_set_query_timing(1, 1);
    WmcLogLines::clear();
    EXPECT_EQ(wmc_update_inventory_ex(0), 0);
    EXPECT_EQ(WmcLogLines::count(" rtime "), 0);
}

TEST_F(ResmgrTest, FailedLogonAndReplayNeverMarkTheInventoryRetrieved) {
    static Batch* replayed;
    Batch fromFile;
    fromFile.hvs({libHv("hyp-1", "hv1")}).vms({libVm("vm1", "hv1", "vm1")});
    replayed = &fromFile;
    wmc_resmgr_hooks_t hooks = {};
    hooks.replay_inventory = [](wmc_inventory_batch_t* out) {
        // The hook hands its batch out once. The hypervisor array tells whether it is still there,
        // so a second call fails.
        if (replayed->b.hvs == nullptr)
            return -1;
        *out = replayed->b;
        // Emptied after the copy so that the records have one holder only and are not handed out
        // twice.
        replayed->b = {};
        return 0;
    };
    wmc_set_resmgr_hooks(&hooks);
    free(_gparams.connect_string);
    // A world file that does not exist makes the logon fail, which sends the first pass to the
    // replay hook. The pass applies the replayed records but still answers -1, and neither the
    // time nor the state flag is set.
    _gparams.connect_string = strdup("test::/nonexistent/world.txt");

    EXPECT_EQ(wmc_update_inventory_first_time(), -1);
    EXPECT_EQ(wmc_get_initialTimeInventoryRetrieved(), 0);
    EXPECT_EQ(wmc_get_state() & WMC_STATE_INVENTORY_RETRIEVED, 0);
    // The replayed batch was applied all the same.
    EXPECT_NE(machine("vm1"), nullptr);
    EXPECT_EQ(WmcLogLines::count("wmc_update_inventory_ex: failed wmc_logon()"), 1);

    // Without a batch to replay the file pass fails too.
    EXPECT_EQ(wmc_update_inventory_ex(1), -1);
    EXPECT_EQ(WmcLogLines::count("failed wmc_replay_inventoryLog()"), 1);
}

TEST_F(ResmgrTest, TemplatesAndGroups) {
    _gparams.vm_resource_groups = strdup("rg2");
    ASSERT_EQ(wmc_init_resmgr_parameters(), 0);
    Batch b;
    // The first record of an id wins and a later one is only logged, so t1 keeps the name "small".
    // A record without an id is skipped.
    b.templates({libTemplate("t1", "small", "rg1"), libTemplate("t1", "small-again", "rg1"),
                 libTemplate(nullptr, "noid", "rg1")});
    b.hvs({libHv("hyp-1", "hv1", "g1"), libHv("hyp-2", "hv2", "rg2", 3)});
    b.pms({libPm("pm-1", "pm1", "g1")});
    ASSERT_EQ(pass(b), 0);
    EXPECT_NE(_wmc_resmgr_get_tcb("t1"), nullptr);
    EXPECT_STREQ(_wmc_resmgr_get_tcb("t1")->tmpl->tname, "small");
    EXPECT_EQ(WmcLogLines::count("same template <t1> name <small-again> appear twice, ignore this one"), 1);
    EXPECT_EQ(WmcLogLines::count("templateID <>, templateName <noid> , ignore it"), 1);

    // Made by a hypervisor, joined by a physical machine: attributes kept,
    // type widened.
    rgcb* g1 = _wmc_resmgr_get_rg("g1");
    ASSERT_NE(g1, nullptr);
    EXPECT_EQ(g1->rg->attrib, 0);
    // The type is a set of bits: 3 for a group with a hypervisor and a physical machine, while
    // rg1, known from templates alone, prints as 4 further down.
    EXPECT_EQ(g1->rg->type, 3);
    EXPECT_EQ(_wmc_resmgr_get_rg("pmrg"), nullptr);
    ASSERT_NE(_wmc_resmgr_get_rg("rg2"), nullptr);
    EXPECT_EQ(_wmc_resmgr_get_rg("rg2")->rg->attrib, WMC_RG_CREATE_VM);
    EXPECT_EQ(wmc_check_resgroup_can_createvm_by_host("hv2"), 1);
    EXPECT_EQ(wmc_check_resgroup_can_createvm_by_host("hv1"), 0);
    char* group = wmc_get_hv_resgroup("hv1");
    EXPECT_STREQ(group, "g1");
    free(group);
    EXPECT_EQ(wmc_get_hv_resgroup("pm1"), nullptr);
    EXPECT_EQ(WmcLogLines::count("wmc_get_hv_resgroup: machine <pm1> is not a hypervisor"), 1);

    // Template picks by name and group; "ANY" as "any".
    wmc_template_t vy = {};
    vy.name = strdup("small_vm");
    vy.tid = strdup("t1");
    vy.resgroup = strdup("rg1");
    vy.kind = 1;
    // The table keeps the pointer it is given, as the picks below return this same address, so the
    // template must be on the heap. The strings are shared with vy and now belong to the copy.
    auto* copy = static_cast<wmc_template_t*>(malloc(sizeof vy));
    *copy = vy;
    ASSERT_EQ(wmc_add_template_by_name(copy), 0);
    EXPECT_EQ(wmc_pick_1st_template_by_name_and_resource_group("small_vm", "rg1"), copy);
    EXPECT_EQ(wmc_pick_1st_template_by_name_and_resource_group("ANY", "rg1"), copy);
    EXPECT_EQ(wmc_pick_1st_template_by_name_and_resource_group("small_vm", "g1"), nullptr);
    EXPECT_EQ(wmc_pick_1st_template_by_name_and_resource_group("nosuch", "rg1"), nullptr);
    EXPECT_EQ(WmcLogLines::count("template name <nosuch> not found"), 1);
    // The library id of a configured template, by its VY name and group.
    struct IdCase {
        const char* name;
        const char* group;
        const char* tid;
    } ids[] = {
        {"small_vm", "rg1", "t1"}, {"ANY", "rg1", "t1"},  {"small_vm", "g1", nullptr},
        {"nosuch", "rg1", nullptr}, {"any", "g1", nullptr},
        {"small", "rg1", nullptr},  // the library's own name is no VY name
        {"", "rg1", nullptr},       {"small_vm", "", nullptr},
    };
    // EXPECT_STREQ takes two null pointers as equal, so a null tid in the table means that no id
    // may be found.
    for (const IdCase& c : ids)
        EXPECT_STREQ(wmc_get_templateID_by_name(c.name, c.group), c.tid) << c.name << " " << c.group;
    EXPECT_EQ(wmc_get_1stTemplate_by_name("small_vm"), copy);
    EXPECT_EQ(wmc_tmpl_has_mtype_by_name("small_vm", WMC_MTYPE_HV), 1);
    EXPECT_EQ(wmc_tmpl_has_mtype_by_name("small_vm", WMC_MTYPE_PM), 0);

    // The group print, all lines at once.
    WmcLogLines::clear();
    wmc_print_resgroup(LOG_DEBUG, _wmc_resmgr_get_rg("rg1")->rg);
    EXPECT_EQ(WmcLogLines::lines(),
              (std::vector<std::string>{"wmc_print_resgroup: name <rg1> attrib <0x0> type <4> hvtemplate <> numtmpl <1> "
                                        "numvm <0> numhost <0>",
                                        "wmc_print_resgroup: templates: ", "wmc_print_resgroup: small_vm"}));
    WmcLogLines::clear();
    // Nothing about the group has changed since the last print, so the second call writes no line.
    wmc_print_resgroup(LOG_DEBUG, _wmc_resmgr_get_rg("rg1")->rg);
    EXPECT_TRUE(WmcLogLines::lines().empty());
}

TEST_F(ResmgrTest, OtherHypervisorPickSkipsThoseNotConnected) {
    Batch b;
    b.hvs({libHv("hyp-1", "hv1"), libHv("hyp-2", "hv2", "rg1", 3)});
    ASSERT_EQ(pass(b), 0);
    // Without hv1 only hv2 is left, and its library state 3 means off, so there is no pick. The
    // other way round works: the machine to be left out need not be connected itself.
    EXPECT_EQ(wmc_pick_hypervisorNameByMachineExcept(machine("hv1.example")), nullptr);
    EXPECT_EQ(WmcLogLines::count("hypervisor <hv2.example> not connected"), 1);
    EXPECT_STREQ(wmc_pick_hypervisorNameByMachineExcept(machine("hv2.example")), "hv1.example");
}

TEST_F(ResmgrTest, DynamicNamesAndLookups) {
    // The counter holds the last number used. From 999999 the next name gets 1000000, and after
    // that the numbers start again at 1.
    wmc_set_dyn_vm_counter(999999);
    EXPECT_STREQ(wmc_gen_dyn_vm_name(), "_vm_qal_dyn__1000000");
    EXPECT_STREQ(wmc_gen_dyn_vm_name(), "_vm_qal_dyn__1");
    wmc_set_dyn_vm_counter(41);
    EXPECT_STREQ(wmc_gen_dyn_vm_name(), "_vm_qal_dyn__42");

    // Upper case matches only when the first prefix alone is compared. A suffix that is no number
    // still counts as a dynamic name, with number 0, while a refused name leaves the number
    // untouched.
    struct Case {
        const char* name;
        int firstOnly;
        int answer;
        long number;
    } names[] = {
        {"_VM_QAL_DYN__12", 1, 1, 12}, {"_VM_QAL_DYN__12", 0, 0, -1}, {"_vm_qal_dyn__x", 0, 1, 0},
        {"_12", 0, 0, -1},              {"plain", 0, 0, -1},           {"", 0, 0, -1},
    };
    for (const Case& c : names) {
        // Starts at -1 because 0 is a real result, as for "_vm_qal_dyn__x".
        long n = -1;
        EXPECT_EQ(wmc_is_vm_created_by_dyn(c.name, c.firstOnly, &n), c.answer) << c.name;
        EXPECT_EQ(n, c.number) << c.name;
    }

    Batch b;
    b.hvs({libHv("hyp-1", "hv1")}).vms({libVm("vm1", "hv1", "vm1"), libVm("vmx", "hv1")});
    ASSERT_EQ(pass(b), 0);
    // Type 0 accepts any machine type. The short name finds the hypervisor that is filed under its
    // full host name, and asking for a VM rules it out.
    EXPECT_EQ(wmc_get_machine_by_id("hv1", 0), machine("hv1.example"));
    EXPECT_EQ(wmc_get_machine_by_id("hv1", WMC_MTYPE_VM), nullptr);
    EXPECT_EQ(wmc_getmachine_byhname("vm1"), machine("vm1"));
    char* h = wmc_get_hname_by_machineid("vm1");
    EXPECT_STREQ(h, "vm1.example");
    free(h);
    WmcLogLines::clear();
    // vmx was built without a host name, which is a normal condition: the answer is null and
    // nothing is logged.
    EXPECT_EQ(wmc_get_hname_by_machineid("vmx"), nullptr);
    EXPECT_TRUE(WmcLogLines::lines().empty()) << WmcLogLines::text();
    // The library's own id, which differs from the id in the machine table, hv1.example. The
    // caller frees the string.
    char* zid = wmc_get_ZUR_machineId("hv1");
    EXPECT_STREQ(zid, "hyp-1");
    free(zid);
    link_t* vms = wmc_getallvms();
    EXPECT_EQ(vms->count, 2);
    finLink(vms);
    // Only the hypervisor counts as a host here, the two VMs do not.
    link_t* hosts = wmc_getallhosts();
    EXPECT_EQ(hosts->count, 1);
    finLink(hosts);
}

}  // namespace
}  // namespace dok::test
