// Machines through passes: transitions, provisioning state, workinfo and
// backlogs, partial blocks and flags, and what the application and the
// clean-up make of hypervisors, VMs and physical machines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "provision/tests/wmc_resmgr_fixture.h"
#include "provision/wmc_eventlog.h"

namespace dok::test {
namespace {

// Feeds hand-made library batches through passes of the resource manager and checks what becomes
// of machine states, flags, workinfo and backlogs. A test fills a Batch with libHv, libVm and
// libPm records, hands it to pass(), then finds the results with machine() and block(). Between
// passes it often sets fields directly to prepare the next step, and looks machines up again
// afterwards, because a pass may remove them. Time comes from the fixture's clock, moved by hand,
// so limits are tested to the second. The actions built here are freed by the test that made them.
wmc_prov_action_t* action(int opcode, const char* host = "", const char* templ = "", long memory = 0, int vcpus = 0) {
    return wmc_create_prov_action(opcode, 4, templ, memory, vcpus, 1, "", host, 0);
}

TEST_F(ResmgrTest, TransitionsPerOpcode) {
    Batch b;
    b.hvs({libHv("hyp-1", "hv1")}).vms({libVm("vm1", "hv1", "vm1")});
    ASSERT_EQ(pass(b), 0);
    wmc_machine_t* m = machine("vm1");
    ASSERT_NE(m, nullptr);
    struct Case {
        int opcode;
        int state;        // -1: unchanged
        uint32_t pstate;  // bits added
        // Null means that the machine stays on hv1.example, which the loop sets before each case.
        const char* hyperid;
    } cases[] = {
        {PROV_REQ_NEWVM, 5, 0x8, "hv2"},          {PROV_REQ_POWEROFF, 6, 0x8, nullptr},
        {PROV_REQ_POWEROFF_FORCEFULLY, 6, 0x8, nullptr}, {PROV_REQ_SAVEVM, 3, 0x8, nullptr},
        {PROV_REQ_RESTOREVM, 5, 0x8, "hv2"},      {PROV_REQ_POWERON, 5, 0x8, nullptr},
        {PROV_REQ_UNINSTALL_VM, 12, 0x8, nullptr}, {PROV_REQ_SWITCHPM, 18, 0xa, nullptr},
        {PROV_REQ_SWITCHHV, 18, 0xa, nullptr},    {PROV_REQ_MOVEVM, 17, 0x8, "hv2"},
        {PROV_REQ_LIVEMIGRATEVM, 8, 0x8, nullptr}, {PROV_REQ_CHECKPOINTVM, 20, 0x8, nullptr},
        {PROV_REQ_RESTARTVM, 21, 0x8, nullptr},   {PROV_REQ_DELETE_CHECKPOINT, 22, 0x8, nullptr},
        {PROV_REQ_IDLEVM, -1, 0, nullptr},         {PROV_REQ_USEPM, -1, 0, nullptr},
        {PROV_REQ_INSTALL_VM, -1, 0, nullptr},
    };
    for (const Case& c : cases) {
        // Each case starts from the same values, so nothing left by the opcode before can pass for
        // an effect of this one. The machine owns its texts, hence the free and strdup.
        m->state = 1;
        m->pstate = 0;
        free(m->hyperid);
        m->hyperid = strdup("hv1.example");
        free(m->templatename);
        m->templatename = nullptr;
        // Every opcode gets the same host, template, memory and CPU count, so the table shows
        // which of them an opcode makes use of. 0x100000800 is 2^32 + 2048, which leaves 2048 as
        // maxmem.
        wmc_prov_action_t* a = action(c.opcode, "hv2", "big", 0x100000800L, 3);
        EXPECT_EQ(wmc_set_machine_in_transition(m, a), 0) << c.opcode;
        EXPECT_EQ(m->state, c.state < 0 ? 1 : c.state) << c.opcode;
        EXPECT_EQ(m->pstate, c.pstate) << c.opcode;
        EXPECT_STREQ(m->hyperid, c.hyperid != nullptr ? c.hyperid : "hv1.example") << c.opcode;
        // PROV_REQ_SWITCHPM alone records the template; even PROV_REQ_NEWVM leaves the name null.
        EXPECT_STREQ(m->templatename, c.opcode == PROV_REQ_SWITCHPM ? "big" : nullptr) << c.opcode;
        if (c.opcode == PROV_REQ_NEWVM) {
            EXPECT_EQ(m->ncpus, 3);
            EXPECT_EQ(m->maxmem, 0x800);  // the memory's low 32 bits
        }
        wmc_free_prov_action(a);
    }
    // In the grace period the transition says so; "any" is no template.
    _gparams.reprovision_grace_period = 600;
    // 599 seconds after the last workinfo finished, one second inside the period of 600.
    m->latestWorkinfoFinished = clock_.seconds() - 599;
    m->pstate = 0;
    wmc_prov_action_t* a = action(PROV_REQ_SWITCHPM, "", "ANY");
    EXPECT_EQ(wmc_set_machine_in_transition(m, a), 0);
    // 0xe is the 0xa that this opcode gives in the table plus 0x4 for the grace period.
    EXPECT_EQ(m->pstate, 0xeu);
    EXPECT_EQ(m->templatename, nullptr);
    // The last argument decides how an unknown machine is reported: 1 gives 0, while 0 gives -1.
    EXPECT_EQ(wmc_set_machine_in_transition_by_machid("nosuch", a, 1), 0);
    EXPECT_EQ(wmc_set_machine_in_transition_by_machid("nosuch", a, 0), -1);
    EXPECT_EQ(wmc_set_machine_in_transition(nullptr, a), -1);
    wmc_free_prov_action(a);
}

TEST_F(ResmgrTest, ProvisioningStateWorkinfoAndBacklog) {
    _gparams.reprovision_grace_period = 600;
    Batch b;
    b.hvs({libHv("hyp-1", "hv1")}).vms({libVm("vm1", "hv1", "vm1"), libVm("vm2", "hv1", "vm2")});
    ASSERT_EQ(pass(b), 0);

    // Unset with clearBits 0 and flags 0x2: kept state on a fresh block,
    // nothing on a stale one.
    machine("vm1")->pstate = 0x9;
    EXPECT_EQ(wmc_unset_machine_pstate("vm1", 0, nullptr, 0x2), 0);
    EXPECT_EQ(machine("vm1")->pstate, 0x10u);
    block("vm2")->flags |= 0x1;
    machine("vm2")->pstate = 0x9;
    EXPECT_EQ(wmc_unset_machine_pstate("vm2", 0, nullptr, 0x2), 0);
    EXPECT_EQ(machine("vm2")->pstate, 0u);

    // Workinfo: once however often attached, the list released when the
    // last one goes; the module's own "QAL" is attached like any.
    wmc_prov_action_t* poweron = action(PROV_REQ_POWERON);
    ASSERT_EQ(wmc_set_machine_pstate("vm1", "job1", poweron, 0x1, 0), 0);
    ASSERT_EQ(wmc_setworkinfo("vm1", 4, "job1", 0), 0);
    ASSERT_EQ(wmc_setworkinfo("vm1", 4, "QAL", 0), 0);
    ASSERT_NE(machine("vm1")->workinfoList, nullptr);
    // job1 came in twice, with the provisioning state and by wmc_setworkinfo, and counts once;
    // with QAL that makes 2.
    EXPECT_EQ(machine("vm1")->workinfoList->count, 2);
    // The one attached last stands first in the list.
    EXPECT_STREQ(wmc_get_firstWorkinfoByMachine(machine("vm1")), "QAL");
    EXPECT_EQ(wmc_unsetworkinfo("vm1", 4, "QAL", 0, 0), 0);
    // The last one goes with a finished time, which is kept on the machine and starts its grace
    // period. QAL was taken off with time 0.
    EXPECT_EQ(wmc_unsetworkinfo("vm1", 4, "job1", 0, clock_.seconds()), 0);
    EXPECT_EQ(machine("vm1")->workinfoList, nullptr);
    EXPECT_EQ(machine("vm1")->latestWorkinfoFinished, clock_.seconds());
    EXPECT_EQ(wmc_resmgr_is_machine_in_grace_period(machine("vm1")), 1);

    // Marks for a machine not there yet wait in the backlog, except "QAL".
    EXPECT_EQ(wmc_set_machine_pstate("vm7", "job7", poweron, 0x1, 0), 0);
    EXPECT_EQ(wmc_has_backlog_by_machid("vm7"), 1);
    EXPECT_EQ(wmc_set_machine_pstate("vm8", "QAL", poweron, 0, 0), 0);
    EXPECT_EQ(wmc_has_backlog_by_machid("vm8"), 0);
    // -1 says that the machine is not there, yet the workinfo is kept in the backlog all the same.
    // wmc_set_machine_pstate returns 0 in the same situation.
    EXPECT_EQ(wmc_setworkinfo("vm9", 4, "job9", 0), -1);
    EXPECT_EQ(wmc_has_backlog_by_machid("vm9"), 1);
    // ... and come back with the machine.
    Batch again;
    // vm7 comes without a host name; the backlog is found by machine id, so that does not matter.
    again.hvs({libHv("hyp-1", "hv1")}).vms({libVm("vm7", "hv1", nullptr)});
    ASSERT_EQ(pass(again), 0);
    ASSERT_NE(machine("vm7"), nullptr);
    EXPECT_EQ(machine("vm7")->pstate, 0x1u);
    EXPECT_STREQ(wmc_get_firstWorkinfoByMachine(machine("vm7")), "job7");
    // The entry is used up once its state and workinfo have moved to the machine.
    EXPECT_EQ(wmc_has_backlog_by_machid("vm7"), 0);

    // An entry left with only a finished time goes at the first change once
    // the grace period has passed, not before.
    time_t finished = clock_.seconds();
    // Again -1 for the missing machine, while the entry loses its workinfo and keeps the finished
    // time.
    ASSERT_EQ(wmc_unsetworkinfo("vm9", 4, "job9", 0, finished), -1);
    ASSERT_NE(wmc_get_backlog("vm9"), nullptr);
    EXPECT_EQ(wmc_get_backlog("vm9")->workinfoList, nullptr);
    clock_.advance(599);
    // This call leaves no flag that would hold the entry, so it just makes the backlog look again
    // at whether the entry is needed. At 599 seconds it is, at 600 it is not.
    wmc_resmgr_bury_machine_mflags("vm9", 1, 0x4);
    EXPECT_EQ(wmc_has_backlog_by_machid("vm9"), 1);
    clock_.advance(1);
    wmc_resmgr_bury_machine_mflags("vm9", 1, 0x4);
    EXPECT_EQ(wmc_has_backlog_by_machid("vm9"), 0);
    EXPECT_EQ(WmcLogLines::count("no backlog is necessary for <vm9>"), 1);

    // The clean-up times entries out after the request time-out.
    _gparams.timeout_provisioning_request = 100;
    wmc_resmgr_bury_machine_mflags("gone", 0, 0x4);
    // The result is the number of entries left. vm7 and vm9 are gone by now, so the one counted is
    // the entry made just above.
    EXPECT_EQ(wmc_cleanup_backlog(), 1);
    // One second beyond the time-out of 100.
    clock_.advance(101);
    EXPECT_EQ(wmc_cleanup_backlog(), 0);
    EXPECT_EQ(WmcLogLines::count("while waiting for the machine (gone) to appear"), 1);
    wmc_free_prov_action(poweron);
}

TEST_F(ResmgrTest, PartialBlocksCloseAndRestartFlags) {
    std::string longHost(70, 'h');
    mcb* p = nullptr;
    ASSERT_EQ(wmc_create_mcb_partially_byhname(longHost.c_str(), 4, &p), 0);
    // For type 4 the id is made from the host name with a # in front and is cut: 1 + 62 characters
    // remain of the 70. For type 2, below, the host name itself is the id.
    EXPECT_EQ(std::string(p->machine->machid), "#" + longHost.substr(0, 62));
    ASSERT_EQ(wmc_create_mcb_partially_byhname("pmx", 2, &p), 0);
    EXPECT_STREQ(p->machine->machid, "pmx");
    EXPECT_EQ(wmc_add_partial_machine("pmx", 2), 0);
    EXPECT_EQ(wmc_add_partial_machine("vmz", 4), 0);
    // 0x10 marks a partial block. Here vmz is a machine id, so it gets no # in front.
    EXPECT_EQ(block("vmz")->flags, 0x10u);

    Batch b;
    // State 3 in the library record is what gives hv1 its restart mark, without any call to set
    // it.
    b.hvs({libHv("hyp-1", "hv1", "rg1", 3)});
    ASSERT_EQ(pass(b), 0);
    // Partial blocks that carry nothing are gone after a pass.
    EXPECT_EQ(block("vmz"), nullptr);
    EXPECT_EQ(wmc_need_restart_by_hname("hv1"), 1);
    EXPECT_EQ(wmc_unset_need_restart_by_hname("hv1"), 0);
    EXPECT_EQ(wmc_need_restart_by_hname("hv1"), 0);
    EXPECT_EQ(wmc_unset_need_restart_by_hname(""), -1);

    EXPECT_EQ(wmc_set_host_closed("hv1"), 0);
    EXPECT_NE(machine("hv1.example")->mflags & 0x4, 0u);
    EXPECT_EQ(wmc_unset_host_closed("hv1"), 0);
    EXPECT_EQ(machine("hv1.example")->mflags & 0x4, 0u);
    // A host not known becomes a partial block carrying the flag.
    EXPECT_EQ(wmc_set_host_closed("vm5"), 0);
    ASSERT_NE(block("#vm5"), nullptr);
    EXPECT_EQ(block("#vm5")->machine->mflags, 0x4u);
}

TEST_F(ResmgrTest, ApplicationExcludesRemovesAndCarries) {
    // The hook is a plain function pointer, so its lambda cannot capture and reads a static
    // instead. A static keeps its value between runs of the test, hence the assignment below.
    static const char* refused;
    refused = nullptr;
    _gparams.is_workload_host = [](const char* h) { return refused != nullptr && strcmp(h, refused) == 0 ? 0 : 1; };
    Batch b;
    b.hvs({libHv("hyp-1", "hv1"), libHv("hyp-2", "hv2")});
    // The VMs on hv2 play three parts: vmA has nothing to keep it, vmB gets workinfo and vmC a
    // provisioning state.
    b.vms({libVm("vm1", "hv1", "vm1"), libVm("vmA", "hv2"), libVm("vmB", "hv2"), libVm("vmC", "hv2")});
    ASSERT_EQ(pass(b), 0);
    ASSERT_EQ(wmc_set_host_closed("vm1"), 0);
    ASSERT_EQ(wmc_setworkinfo("vmB", 4, "jobB", 0), 0);
    machine("vmC")->pstate = 0x1;

    // hv2 stays away: its VMs are skipped and go unless still in use; vm1
    // vanishes closed and leaves its flag on a partial block.
    Batch second;
    second.hvs({libHv("hyp-1", "hv1")});
    // The batch still lists the VMs on hv2 but not hv2 itself, and leaves vm1 out altogether.
    second.vms({libVm("vmA", "hv2"), libVm("vmB", "hv2"), libVm("vmC", "hv2")});
    ASSERT_EQ(pass(second), 0);
    EXPECT_NE(block("hv2.example"), nullptr);
    // hv2 is kept with flag 0x1, the mark of a stale block, while vmB and vmC still refer to it.
    EXPECT_EQ(block("hv2.example")->flags & 0x1, 0x1u);
    EXPECT_EQ(machine("vmA"), nullptr);
    EXPECT_NE(machine("vmB"), nullptr);
    EXPECT_NE(machine("vmC"), nullptr);
    EXPECT_EQ(WmcLogLines::count("vm <vmA> hypervisor <hv2.example> is not part of QAL Quelt resource pool"), 1);
    EXPECT_EQ(WmcLogLines::count("machine <vmC> is gone while in provision"), 1);
    EXPECT_EQ(machine("vm1"), nullptr);
    EXPECT_EQ(WmcLogLines::count("machine <vm1.example> is gone while hclosed"), 1);
    // The id of the partial block is # and the official host name, not the machine id vm1.
    ASSERT_NE(block("#vm1.example"), nullptr);
    EXPECT_EQ(block("#vm1.example")->machine->mflags & 0x4, 0x4u);
    wmc_summary_t s = {};
    ASSERT_EQ(wmc_get_current_summary(&s), 0);
    // The stale hv2 and its two remaining VMs are counted; the partial block left by vm1 is not.
    EXPECT_EQ(s.numHosts, 2);
    EXPECT_EQ(s.numHostsOn, 2);
    EXPECT_EQ(s.numCpus, 8);
    EXPECT_EQ(s.numHvs, 2);
    EXPECT_EQ(s.numVms, 2);
    // vmB alone has workinfo; vmC is held by its provisioning state.
    EXPECT_EQ(s.numVmsWithWorkinfo, 1);
    EXPECT_EQ(s.numVmsOn, 2);
    EXPECT_EQ(wmc_get_current_summary(nullptr), -1);

    // A hypervisor the host program does not take is excluded and removed.
    refused = "hv1.example";
    Batch third;
    third.hvs({libHv("hyp-1", "hv1")});
    ASSERT_EQ(pass(third), 0);
    EXPECT_EQ(block("hv1.example"), nullptr);
    EXPECT_EQ(WmcLogLines::count("hypervisor id hyp-1 hostname hv1.example is not in workload manager list"), 1);
}

TEST_F(ResmgrTest, TimeRulesOfTheCleanUp) {
    _gparams.time_period_host_ineligible_by_threshold = 3600;
    time_t now = clock_.seconds();
    // Two hypervisors in the same state with power-on times of their own, so one pass tests both
    // sides of a limit.
    auto hvs = [&](int state, long onA, long onB) {
        Batch b;
        zurMachine_t* a = libHv("hyp-1", "hv1", "rg1", state);
        zurMachine_t* c = libHv("hyp-2", "hv2", "rg1", state);
        a->lastPowerOn = onA;
        c->lastPowerOn = onB;
        b.hvs({a, c});
        return b;
    };
    Batch off = hvs(3, 0, 0);
    ASSERT_EQ(pass(off), 0);
    // Being seen in state 3 sets the restart mark, which the next batch then tries to clear.
    EXPECT_NE(machine("hv1.example")->mflags & NEED_RESTART, 0u);
    // Switched on 600 and 601 seconds ago.
    Batch on = hvs(1, now - 600, now - 601);
    ASSERT_EQ(pass(on), 0);
    // A hypervisor has to be on for more than 600 seconds to lose the mark: exactly 600 keeps it,
    // 601 clears it.
    EXPECT_NE(machine("hv1.example")->mflags & NEED_RESTART, 0u);
    EXPECT_EQ(machine("hv2.example")->mflags & NEED_RESTART, 0u);

    // Ineligible from now: still at exactly the period, lifted just after.
    machine("hv1.example")->mflags |= INELIGIBLE_BY_THRESHOLD;
    block("hv1.example")->ineligibleSince = now;
    block("hv1.example")->nFailed = 5;
    clock_.advance(3600);
    // The power-on times are still counted from the first now, so the reported records stay the
    // same while the clock moves on.
    Batch p1 = hvs(1, now - 600, now - 601);
    ASSERT_EQ(pass(p1), 0);
    EXPECT_NE(machine("hv1.example")->mflags & INELIGIBLE_BY_THRESHOLD, 0u);
    clock_.advance(1);
    Batch p2 = hvs(1, now - 600, now - 601);
    ASSERT_EQ(pass(p2), 0);
    EXPECT_EQ(machine("hv1.example")->mflags & INELIGIBLE_BY_THRESHOLD, 0u);
    // The failures counted so far, 5 here, are forgotten together with the mark.
    EXPECT_EQ(block("hv1.example")->nFailed, 0);

    // The life time of VMs: reached after 1 minute, cleared with -1.
    _gparams.host_maxLifeTime = 1;
    auto vm = [&](long created) {
        Batch b;
        zurMachine_t* v = libVm("vm1", "hv1", "vm1");
        v->createTime = created;
        b.hvs({libHv("hyp-1", "hv1")}).vms({v});
        return b;
    };
    // The setting is in minutes, so the limit is 60 seconds. An age of exactly 60 already reaches
    // it, unlike the two limits above, which have to be exceeded.
    Batch young = vm(clock_.seconds() - 59);
    ASSERT_EQ(pass(young), 0);
    EXPECT_EQ(machine("vm1")->mflags & MAX_LIFETIME_REACHED, 0u);
    Batch old = vm(clock_.seconds() - 60);
    ASSERT_EQ(pass(old), 0);
    EXPECT_NE(machine("vm1")->mflags & MAX_LIFETIME_REACHED, 0u);
    _gparams.host_maxLifeTime = -1;
    Batch unlimited = vm(clock_.seconds() - 60);
    // The VM carries the mark from the pass before, so this shows that -1 takes it off as well as
    // not setting it.
    ASSERT_EQ(pass(unlimited), 0);
    EXPECT_EQ(machine("vm1")->mflags & MAX_LIFETIME_REACHED, 0u);
}

// Left out of provisioning and taken back by host name, each change with its
// host-control record, so that a restart knows it.
TEST_F(ResmgrTest, MachinesAreLeftOutAndTakenBackByHostName) {
    TempDir work;
    ASSERT_EQ(wmc_event_init("1.0", work.path().c_str(), nullptr), 0);
    // The event file has to be open before the first change, as the records checked below are
    // appended to it.
    ASSERT_EQ(wmc_event_open_append(0), 0);
    Batch b;
    b.hvs({libHv("hyp-1", "hv1")}).vms({libVm("vm1", "hv1", "vm1")}).pms({libPm("pm-1", "pm1")});
    ASSERT_EQ(pass(b), 0);
    // Taking hv1 back must set this to 0; it is checked after the loop.
    block("hv1.example")->nFailed = 3;
    const time_t now = clock_.seconds();
    // The cases run in order on the same machines, and each one starts from what those before it
    // left. vm1 answers 1 from the first case until hv1 is taken back.
    struct Case {
        const char* what;
        bool set;
        const char* host;
        // 0 stands for the present moment, as the second case shows: its ineligibleSince is now.
        time_t since;
        int rc;
        const char* machine;  // its state afterwards
        int ineligible;
        time_t ineligibleSince;
        int vm;               // what vm1, on hv1, answers
        const char* record;   // the host-control record written; null: none
    } cases[] = {
        {"a hypervisor by its short name, from a time", true, "hv1", now - 100, 0, "hv1.example", 1, now - 100, 1,
         "\"hv1.example\" 1"},
        {"a physical machine by its official name, from now", true, "pm1.example", 0, 0, "pm1.example", 1, now, 1,
         "\"pm1.example\" 1"},
        {"a VM is never left out itself", true, "vm1", 0, -1, "vm1", 0, 0, 1, nullptr},
        {"an unknown host", true, "nosuch", 0, -1, nullptr, 0, 0, 1, nullptr},
        {"no name", true, "", 0, -1, nullptr, 0, 0, 1, nullptr},
        {"the hypervisor taken back, its failures forgotten", false, "hv1", 0, 0, "hv1.example", 0, 0, 0,
         "\"hv1.example\" 2"},
        {"an unknown host taken back", false, "nosuch", 0, -1, nullptr, 0, 0, 0, nullptr},
    };
    const std::string events = work / "vy.events";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file grows from case to case, so just the part behind this text is looked at. A
        // refused change must add nothing.
        const std::string before = readFile(events);
        int rc = c.set ? wmc_set_machine_ineligible_to_provision_by_hname(c.host, c.since)
                       : wmc_unset_machine_ineligible_to_provision_by_hname(c.host);
        EXPECT_EQ(rc, c.rc) << WmcLogLines::text();
        if (c.machine != nullptr) {
            EXPECT_EQ((machine(c.machine)->mflags & INELIGIBLE_BY_THRESHOLD) != 0, c.ineligible != 0);
            EXPECT_EQ(block(c.machine)->ineligibleSince, c.ineligibleSince);
        }
        // vm1 is never marked itself; it answers for the hypervisor it runs on.
        EXPECT_EQ(wmc_resmgr_is_machine_ineligible(machine("vm1")), c.vm);
        const std::string added = readFile(events).substr(before.size());
        if (c.record == nullptr) {
            EXPECT_EQ(added, "");
        } else {
            // rfind with position 0 tests whether the added text begins with this. The record ends
            // in the official host name and 1 for left out or 2 for taken back.
            EXPECT_EQ(added.rfind("\"HOSTCTRL\" \"1.0\" ", 0), 0u) << added;
            EXPECT_NE(added.find(std::string(c.record) + "\n"), std::string::npos) << added;
        }
    }
    EXPECT_EQ(block("hv1.example")->nFailed, 0);
    // Taking hv1 back leaves the mark on pm1 alone.
    EXPECT_EQ(machine("pm1.example")->mflags & INELIGIBLE_BY_THRESHOLD, INELIGIBLE_BY_THRESHOLD);
    wmc_event_fini(0);
}

TEST_F(ResmgrTest, SuspendedVmsShutDownOnlyByLibraryPassesOutsideReducedMode) {
    _gparams.disable_asynch = 1;
    // Counts the calls in the log since the start of the test, so the numbers expected below add
    // up over the passes.
    auto shutdowns = [&] {
        std::string calls = world_.callLog();
        int n = 0;
        for (size_t at = calls.find("zur_ForceShutdownVM vm3"); at != std::string::npos;
             at = calls.find("zur_ForceShutdownVM vm3", at + 1))
            n++;
        return n;
    };
    _gparams.mode = WMC_MODE_REDUCED_INVENTORY;
    ASSERT_EQ(wmc_update_inventory_ex(0), 0);
    EXPECT_EQ(shutdowns(), 0);
    // In reduced mode the pass does see vm3 as suspended; it just leaves it so.
    EXPECT_EQ(machine("vm3")->state, WMC_MSTATE_SUSPEND);

    // The replay hook is a plain function pointer too, and reaches the batch through this static.
    static Batch* replayed;
    Batch fromFile;
    fromFile.hvs({libHv("hyp-2", "hv2")}).vms({libVm("vm3", "hv2", nullptr, 4)});
    replayed = &fromFile;
    wmc_resmgr_hooks_t hooks = {};
    hooks.replay_inventory = [](wmc_inventory_batch_t* out) {
        *out = replayed->b;
        // Emptied once handed over, so that the records belong to the pass and no longer to
        // fromFile.
        replayed->b = {};
        return 0;
    };
    wmc_set_resmgr_hooks(&hooks);
    _gparams.mode = 0;
    // A pass fed from the replay hook ends with -100 rather than 0, and it shuts nothing down
    // although vm3 is in the batch.
    ASSERT_EQ(wmc_update_inventory_ex(1), -100);
    EXPECT_EQ(shutdowns(), 0);

    ASSERT_EQ(wmc_update_inventory_ex(0), 0);
    // The first pass over the library in full mode makes the one call, and the machine's state
    // follows it at once.
    EXPECT_EQ(shutdowns(), 1);
    EXPECT_EQ(machine("vm3")->state, WMC_MSTATE_SHUTTING_DOWN);
}

TEST_F(ResmgrTest, BadRecordsAreLeftOut) {
    Batch b;
    zurMachine_t* noName = libHv("hyp-3", "hv1");
    free(noName->name);
    noName->name = nullptr;
    // One good hypervisor, then a VM in the wrong list, a host name that cannot be resolved and a
    // record without a host name.
    b.hvs({libHv("hyp-2", "hv2"), libVm("vmInHvs", "hv2", "vm2"), libHv("hyp-x", "nosuchhost"),
           libHv("hyp-4", nullptr)});
    // After the good VM: one without an id, one whose hypervisor was never reported, and a
    // hypervisor in the wrong list.
    b.vms({libVm("vm1", "hv2", "vm1"), libVm(nullptr, "hv2"), libVm("vmOrphan", "hv9"), libHv("hyp-1", "hv1")});
    b.pms({libPm("pm-1", "pm1"), libVm("vmInPms", "hv2", "vm2")});
    ASSERT_EQ(pass(b), 0);
    EXPECT_NE(machine("hv2.example"), nullptr);
    EXPECT_NE(machine("vm1"), nullptr);
    EXPECT_NE(machine("pm1.example"), nullptr);
    // hv1.example is among them because hyp-1 came in the list of VMs and is not taken from there.
    for (const char* id : {"vmInHvs", "vmOrphan", "vmInPms", "hv1.example", "nosuchhost"})
        EXPECT_EQ(machine(id), nullptr) << id;
    EXPECT_EQ(WmcLogLines::count("machine <vmInHvs> host name <vm2> type is not hypervisor, ignore it"), 1);
    EXPECT_EQ(WmcLogLines::count("vm <vmOrphan> hypervisor <hv9> does not exist, ignore vm"), 1);
    EXPECT_EQ(WmcLogLines::count("machine <vmInPms> host name <vm2> type is not physical machine"), 1);
    EXPECT_EQ(WmcLogLines::count("machid <hyp-4>, hostname <> resGroup <rg1>"), 1);
    EXPECT_EQ(WmcLogLines::count("vm fields are not valid, machid <>"), 1);
    // The hypervisor among the VMs is reported for its missing hypervisor name, not for its type.
    EXPECT_EQ(WmcLogLines::count("machid <hyp-1>, hypervisor name <>"), 1);
    EXPECT_EQ(WmcLogLines::count("nosuchhost"), 1);
    // A second pass over a batch without names does not crash either.
    Batch second;
    second.hvs({noName});
    EXPECT_EQ(pass(second), 0);
}

}  // namespace
}  // namespace dok::test
