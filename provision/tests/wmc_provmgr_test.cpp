// The provisioning manager over the resource manager's tables: parameters,
// registration and numbering, the machines of a request with the overlap
// rules, validation, the machine tests per opcode and machine selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>
#include <map>
#include <sstream>
#include <fcntl.h>
#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <cstring>
#include <string>
#include <vector>

#include "provision/tests/wmc_resmgr_fixture.h"
#include "provision/wmc_provmgr_internal.h"
#include "provision/wmc_event.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_evswitch.h"
#include "base/time/clock.h"
#include "provision/rv_zur.h"
#include "provision/wmc_provmgr.h"
#include "tests/support/crash_loop.h"
#include "tests/support/wait.h"

namespace dok::test {
namespace {

// World: hypervisors hyp-1 (hv1) and hyp-2 (hv2); on hv1 the VMs vm1 (on),
// vm2 (off), vm3 (suspended) and vm4 (on); the physical machine pm1.
class ProvmgrTest : public ResmgrTest {
protected:
    // A fatal failure in the base SetUp returns from that function alone, hence the check. The
    // inventory pass comes before the manager starts because requests are tested against those
    // machines. Setting the last id to 0 makes the first request "1", which many tests rely on,
    // and clearing the log lets them count their own messages.
    void SetUp() override {
        ResmgrTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(passWorld(), 0);
        ASSERT_EQ(wmc_provmgr_init(), 0);
        wmc_init_request_id(0);
        WmcLogLines::clear();
    }
    // The manager goes down before the machine tables its requests refer to. Its result is not
    // looked at, as a test may have stopped and restarted it.
    void TearDown() override {
        wmc_provmgr_fini();
        ResmgrTest::TearDown();
    }
    // An inventory pass over the world described above.
    int passWorld() {
        // The last argument of libVm is the state: 1 on, 2 off, 4 suspended. The one before it is
        // the host name, left null for vm3 and vm4, so vm4 is running but has no name to be
        // reached by. That difference decides several of the expected results further down.
        Batch b;
        b.hvs({libHv("hyp-1", "hv1"), libHv("hyp-2", "hv2")})
            .vms({libVm("vm1", "hv1", "vm1", 1), libVm("vm2", "hv1", "vm2", 2), libVm("vm3", "hv1", nullptr, 4),
                  libVm("vm4", "hv1", nullptr, 1)})
            .pms({libPm("pm1", "pm1")});
        return pass(b);
    }

    // The defaults describe one action on a VM (machine type 4) at hv1. Passing nullptr as the
    // machine leaves the choice to the manager, and num above 1 asks for several machines from one
    // action.
    static wmc_prov_action_t* act(int opcode, const char* machid, int num = 1, int flags = 0, int mtype = 4,
                                  const char* host = "hv1") {
        return wmc_create_prov_action(opcode, mtype, "", 0, 0, num, machid, host, flags);
    }
    // A sub-request of steps, each step its actions in the order added.
    static wmc_prov_subrequest_t* sub(std::vector<std::vector<wmc_prov_action_t*>> steps) {
        // The order of the vectors becomes the order of steps and actions, and the numbering tests
        // depend on it. An empty inner vector gives a step without actions and an empty outer one
        // a sub-request without steps; BadRequestsRegisterNothing uses both.
        wmc_prov_subrequest_t* s = wmc_create_prov_subrequest();
        for (auto& actions : steps) {
            wmc_prov_step_t* st = wmc_create_prov_step();
            for (wmc_prov_action_t* a : actions)
                wmc_prov_step_addaction(st, a);
            wmc_prov_subrequest_addstep(s, st, 1);
        }
        return s;
    }
    static wmc_prov_request_t* request(const char* workinfo, std::vector<wmc_prov_subrequest_t*> subs) {
        wmc_prov_request_t* r = wmc_create_prov_request("tester", "", workinfo, initLink());
        for (wmc_prov_subrequest_t* s : subs)
            wmc_prov_request_addsubrequest(r, s);
        return r;
    }
    // Gives the new request's id as text, or an empty string when it was refused; the tests tell
    // acceptance from refusal by that.
    static std::string submit(wmc_prov_request_t* r) { return submitProvRequest(r); }
    // Collects the action numbers in list order, so one comparison checks both the numbering and
    // the order of linking.
    static std::vector<int> numbers(link_t* actions) {
        std::vector<int> out;
        linkiter_t it;
        traverseInit(actions, &it);
        while (auto* a = static_cast<actionInfo*>(traverseLink(&it)))
            out.push_back(a->number);
        return out;
    }
    static bool hasWorkinfo(const char* id, const char* workinfo) {
        wmc_machine_t* m = machine(id);
        linkiter_t it;
        traverseInit(m->workinfoList, &it);
        while (auto* w = static_cast<char*>(traverseLink(&it)))
            if (strcmp(w, workinfo) == 0)
                return true;
        return false;
    }
};

// The function returns the window after which a lost action fails. The figures fit four check
// intervals with a floor of 60: 20 gives 80, 14 would give 56 and becomes 60, and 0 falls back to
// an interval of 15. The window for unexpected states follows the request timeout up to 1800: 600
// stays 600, while 0 and 2000 both give 1800.
TEST_F(ProvmgrTest, WindowsFollowTheSettings) {
    struct Case {
        int interval, timeout;
        int updateInterval, lost, unexpected;
    } cases[] = {
        {20, 600, 20, 80, 600},
        {14, 0, 14, 60, 1800},
        {0, 2000, 15, 60, 1800},
    };
    for (const Case& c : cases) {
        _gparams.interval_checking_prov_actions = c.interval;
        _gparams.timeout_provisioning_request = c.timeout;
        EXPECT_EQ(wmc_init_provision_parameters(), c.lost) << c.interval;
        EXPECT_EQ(wmc_provmgr_update_interval(), c.updateInterval) << c.interval;
        EXPECT_EQ(wmc_provmgr_unexpected_state_window(), c.unexpected) << c.timeout;
    }
}

TEST_F(ProvmgrTest, RegistrationNumbersInTheOrderAdded) {
    wmc_prov_action_t* x = act(PROV_REQ_POWEROFF, nullptr, 2);
    wmc_prov_action_t* y = act(PROV_REQ_POWEROFF, nullptr, 1);
    // The second step shows how a count is expanded: x asks for two machines and becomes actions 1
    // and 2, both pointing to the same wmc_prov_action_t, and y becomes action 3. That is why a3
    // is found three links on and belongs to y.
    wmc_prov_subrequest_t* a = sub({{act(PROV_REQ_POWEROFF, nullptr)}, {x, y}});
    wmc_prov_subrequest_t* b = sub({{act(PROV_REQ_POWEROFF, "vm1", 1, 1)}});
    std::string id = submit(request("job1", {a, b}));
    ASSERT_EQ(id, "1") << WmcLogLines::text();
    provInfo* p = wmc_get_provInfo_by_id("1", nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->state, PROV_REQ_NEW);
    EXPECT_EQ(p->flags, static_cast<uint32_t>(PROVINFO_OTHER_OPCODES | PROVINFO_VM_ACTIONS));

    // In a link_t the head carries no element, so the first entry is next->element. Steps are kept
    // differently, in a circular list whose entries begin with their links; forw and back of the
    // list head can therefore be cast straight to the first and last step.
    auto* s1 = static_cast<subProvInfo*>(p->subrequests->next->element);
    auto* s2 = static_cast<subProvInfo*>(p->subrequests->next->next->element);
    EXPECT_EQ(s1->number, 1);
    EXPECT_EQ(s2->number, 2);
    ASSERT_EQ(s1->steps->numEnts, 2);
    auto* first = reinterpret_cast<stepInfo*>(s1->steps->forw);
    auto* last = reinterpret_cast<stepInfo*>(s1->steps->back);
    EXPECT_EQ(first->number, 1);
    EXPECT_EQ(last->number, 2);
    EXPECT_EQ(numbers(last->actions), (std::vector<int>{1, 2, 3}));
    auto* a1 = static_cast<actionInfo*>(last->actions->next->element);
    auto* a3 = static_cast<actionInfo*>(last->actions->next->next->next->element);
    EXPECT_EQ(a1->action, x);
    EXPECT_EQ(a3->action, y);
    // The flag marks actions of the final step of a sub-request. The action of step 1 is expected
    // to have no flags at all, which shows that the mark is not given to earlier steps.
    EXPECT_EQ(a1->flags, static_cast<uint32_t>(ACTINFO_LAST_STEP));
    for (int state : {s1->state, s2->state, first->state, last->state, a1->state, a3->state})
        EXPECT_EQ(state, PROV_REQ_NEW);
    EXPECT_EQ(static_cast<actionInfo*>(first->actions->next->element)->flags, 0u);

    // The workinfo is attached to the request and the machine; ids go on
    // from the most recent one, whoever set it.
    ASSERT_NE(wmc_provmgr_reqIds_of_workinfo("job1"), nullptr);
    EXPECT_STREQ(static_cast<char*>(wmc_provmgr_reqIds_of_workinfo("job1")->next->element), "1");
    EXPECT_EQ(wmc_isMachineInProvisioning("vm1"), 1);
    EXPECT_EQ(machine("vm1")->pstate & WMC_PSTATE_IN_PROVISION, static_cast<uint32_t>(WMC_PSTATE_IN_PROVISION));
    // A second request for job1 is accepted here although the first is still open. Registration
    // itself does not refuse it; the refusal of a job with an active request is seen when going
    // through wmc_provision.
    EXPECT_EQ(submit(request("job1", {sub({{act(PROV_REQ_POWEROFF, nullptr)}})})), "2");
    set_the_most_recent_request_id(41);
    EXPECT_EQ(submit(request("job1", {sub({{act(PROV_REQ_POWEROFF, nullptr)}})})), "42");
    EXPECT_EQ(wmc_provmgr_requests()->numEnts, 3);

    // The numbers in angle brackets are the path down the request: <1 1 2> is request 1,
    // sub-request 1, step 2, and a fourth number is the action. Dumping twice must leave the count
    // of the action line at 1.
    wmc_dump_provInfo(p);
    EXPECT_EQ(WmcLogLines::count("wmc_dump_provInfo: <1> provision request state <PROV_REQ_NEW> workinfo <job1>"), 1)
        << WmcLogLines::text();
    EXPECT_EQ(WmcLogLines::count("wmc_dump_provInfo: <1 1 2> step state <PROV_REQ_NEW> zur actions done <0>"), 1);
    wmc_dump_provInfo(p);
    EXPECT_EQ(WmcLogLines::count("wmc_dump_provInfo: <1 1 2 3> action state"), 1);  // unchanged: not repeated
}

// With the workinfo QAL nothing is attached, neither to the lookup by workinfo nor to the
// machine's list, yet vm2 is still marked as in provisioning. The hold on a machine thus does not
// depend on a workinfo.
TEST_F(ProvmgrTest, QalRequestsCarryNoWorkinfo) {
    std::string id = submit(request("QAL", {sub({{act(PROV_REQ_NEWVM, "vm2")}})}));
    ASSERT_EQ(id, "1") << WmcLogLines::text();
    EXPECT_EQ(wmc_provmgr_reqIds_of_workinfo("QAL"), nullptr);
    EXPECT_EQ(machine("vm2")->workinfoList, nullptr);
    EXPECT_EQ(machine("vm2")->pstate & WMC_PSTATE_IN_PROVISION, static_cast<uint32_t>(WMC_PSTATE_IN_PROVISION));
    provInfo* p = wmc_get_provInfo_by_id("1", nullptr);
    // PROV_REQ_NEWVM counts as a target opcode, where the power-offs of the test above gave
    // PROVINFO_OTHER_OPCODES.
    EXPECT_EQ(p->flags, static_cast<uint32_t>(PROVINFO_TARGET_OPCODES | PROVINFO_VM_ACTIONS));
}

TEST_F(ProvmgrTest, CreationRecordsGoToTheEventLog) {
    TempDir work;
    ASSERT_EQ(wmc_event_init("9.2", work.path().c_str(), nullptr), 0);
    ASSERT_EQ(wmc_event_open_append(0), 0);
    // One action with a count of 2 has to leave two ACTION_NEW records beside a single
    // PROVREQ_NEW, since the records are written per numbered action and not per action asked for.
    std::string id = submit(request("job1", {sub({{act(PROV_REQ_POWEROFF, nullptr, 2)}})}));
    ASSERT_EQ(id, "1");
    EXPECT_NE(wmc_get_provInfo_by_id("1", nullptr)->flags & PROVINFO_LOGGED, 0u);
    // The event file is closed before it is read, so the check does not depend on what the stream
    // may still hold.
    wmc_event_fini(0);
    std::string events = readFile(work / "vy.events");
    auto count = [&events](const std::string& what) {
        // The search goes on one character after each hit, so a repeated record name on a later
        // line is counted as well.
        int n = 0;
        for (size_t at = events.find(what); at != std::string::npos; at = events.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("PROVREQ_NEW"), 1) << events;
    EXPECT_EQ(count("ACTION_NEW"), 2) << events;
}

TEST_F(ProvmgrTest, FailedAcceptanceUndoesTheMachinesAndFreesOnce) {
    ASSERT_EQ(submit(request("job1", {sub({{act(PROV_REQ_POWEROFF, nullptr)}})})), "1");
    // Putting the last id back to 0 makes the next request want id 1 again, which is taken. The
    // failure comes late, when vm2 has already been claimed for job2, so the checks below look for
    // traces of that claim: the hold, the pstate bits and the workinfo.
    set_the_most_recent_request_id(0);
    wmc_prov_request_t* r = request("job2", {sub({{act(PROV_REQ_NEWVM, "vm2")}})});
    char* id = nullptr;
    EXPECT_EQ(register_provision_request(r, &id), -1);
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(WmcLogLines::count("duplicate provision request 1"), 1) << WmcLogLines::text();
    EXPECT_EQ(wmc_isMachineInProvisioning("vm2"), 0);
    EXPECT_EQ(machine("vm2")->pstate, 0u);
    EXPECT_FALSE(hasWorkinfo("vm2", "job2"));
    // The request registered first must survive the failure of the one that collided with it.
    EXPECT_EQ(wmc_provmgr_requests()->numEnts, 1);
}

TEST_F(ProvmgrTest, BadRequestsRegisterNothing) {
    struct Case {
        const char* what;
        wmc_prov_request_t* r;
        const char* message;
    } cases[] = {
        {"newvm without host", request("j", {sub({{act(PROV_REQ_NEWVM, nullptr, 1, 0, 4, "")}})}),
         "hypervisor name not specified for action <"},
        {"vm poweroff without machine or host", request("j", {sub({{act(PROV_REQ_POWEROFF, nullptr, 1, 0, 4, "")}})}),
         "hypervisor name not specified for action <"},
        {"no machine type", request("j", {sub({{act(PROV_REQ_POWEROFF, nullptr, 1, 0, 0, "")}})}),
         "machine type not specified"},
        {"last step empty", request("j", {sub({{act(PROV_REQ_POWEROFF, nullptr)}, {}})}),
         "does not contain any action in the final step"},
        {"no step", request("j", {sub({})}), "does not contain any action in the final step"},
        {"machine used twice", request("j", {sub({{act(PROV_REQ_POWEROFF, "vm1", 2)}})}),
         "cannot be used more than once"},
        {"unknown machine", request("j", {sub({{act(PROV_REQ_POWEROFF, "nosuch", 1, 1)}})}),
         "machine <nosuch> not found"},
        {"switch without template", request("j", {sub({{act(PROV_REQ_SWITCHPM, "pm1", 1, 1, 2, "")}})}),
         "template name not specified"},
    };
    // The requests are all built before the first is submitted. Every refusal has to log its
    // reason exactly once, which also catches a check that runs twice for the same action.
    for (Case& c : cases) {
        WmcLogLines::clear();
        EXPECT_EQ(submit(c.r), "") << c.what;
        EXPECT_EQ(WmcLogLines::count(c.message), 1) << c.what << "\n" << WmcLogLines::text();
    }
    EXPECT_EQ(wmc_provmgr_requests()->numEnts, 0);
    // A refused request uses up no id: after eight refusals the most recent one is still 0.
    EXPECT_EQ(get_the_most_recent_request_id(), 0);
}

TEST_F(ProvmgrTest, OverlapRulesAcrossStepsAndSubRequests) {
    struct Case {
        const char* what;
        std::vector<wmc_prov_subrequest_t*> subs;
        const char* message;  // null: accepted
    } cases[] = {
        {"two sub-requests", {sub({{act(PROV_REQ_POWEROFF, "vm1", 1, 1)}}), sub({{act(PROV_REQ_POWEROFF, "vm1", 1, 1)}})},
         "machine <vm1> overlapped among sub-requests"},
        {"one step", {sub({{act(PROV_REQ_POWEROFF, "vm1", 1, 1), act(PROV_REQ_POWEROFF, "vm1", 1, 1)}})},
         "machine <vm1> overlapped within a step"},
        {"restore after power-off",
         {sub({{act(PROV_REQ_POWEROFF, "vm1", 1, 1)}, {act(PROV_REQ_RESTOREVM, "vm1")}})},
         "machine <vm1> overlapped with the prior steps while the machine would be in <off> state"},
        {"checkpoint after power-off",
         {sub({{act(PROV_REQ_POWEROFF, "vm1", 1, 1)}, {act(PROV_REQ_CHECKPOINTVM, "vm1")}})},
         "machine <vm1> overlapped with the prior steps"},
        {"new VM after power-off", {sub({{act(PROV_REQ_POWEROFF, "vm1", 1, 1)}, {act(PROV_REQ_NEWVM, "vm1")}})},
         nullptr},
    };
    // What is allowed depends on the state the earlier step leaves the machine in. After a
    // power-off vm1 would be off: a restore needs it suspended and a checkpoint needs it running,
    // while a new VM can be started from an off machine. The accepted case has to stay last,
    // because it keeps vm1 held and the refusals before it check that vm1 is free.
    for (Case& c : cases) {
        WmcLogLines::clear();
        std::string id = submit(request("job1", c.subs));
        if (c.message == nullptr) {
            EXPECT_NE(id, "") << c.what << "\n" << WmcLogLines::text();
            continue;
        }
        EXPECT_EQ(id, "") << c.what;
        EXPECT_EQ(WmcLogLines::count(c.message), 1) << c.what << "\n" << WmcLogLines::text();
        // Refusal may come after part of the request has claimed vm1, so both the hold and the
        // pstate are checked for being undone.
        EXPECT_EQ(wmc_isMachineInProvisioning("vm1"), 0) << c.what;
        EXPECT_EQ(machine("vm1")->pstate, 0u) << c.what;
    }
    // A machine a running request holds is refused to the next.
    WmcLogLines::clear();
    // Runs while the last case of the table still holds vm1. The machine is refused as not valid,
    // before the overlap rules within a request would matter.
    EXPECT_EQ(submit(request("job2", {sub({{act(PROV_REQ_POWEROFF, "vm1", 1, 1)}})})), "");
    EXPECT_EQ(WmcLogLines::count("machine (vm1) not valid"), 1) << WmcLogLines::text();
}

TEST_F(ProvmgrTest, UnregisteringKeepsOrDropsTheWorkinfo) {
    // The requests here have no sub-requests, and the machines are registered by hand, so that
    // registering and unregistering can be tested apart from the rest of a request's life.
    wmc_prov_request_t* r = request("job1", {});
    provInfo* p = create_provInfo("7");
    p->request = r;
    // Saved with the workinfo: a failed request leaves it for the job to
    // restore; a machine switched to a hypervisor can never serve the job.
    wmc_prov_action_t* save = act(PROV_REQ_SAVEVM, "vm1", 1, 0x4);
    wmc_prov_action_t* toHv = act(PROV_REQ_SWITCHHV, "vm4", 1, 0x4);
    ASSERT_EQ(wmc_register_machine_by_action(p, "vm1", 1, 1, 1, save, 0, nullptr), 0);
    ASSERT_EQ(wmc_register_machine_by_action(p, "vm4", 1, 1, 1, toHv, 0, nullptr), 0);
    EXPECT_TRUE(hasWorkinfo("vm1", "job1"));
    EXPECT_TRUE(hasWorkinfo("vm4", "job1"));
    EXPECT_EQ(machine("vm4")->state, WMC_MSTATE_PROVISIONING);
    // With flag 1 the workinfo is detached except where the job may come back for it. Both
    // machines lose their hold; vm1, which was saved, keeps job1 on its list and vm4 does not.
    EXPECT_EQ(wmc_provmgr_unregister_machines(p, 1), 0);
    EXPECT_TRUE(hasWorkinfo("vm1", "job1"));
    EXPECT_FALSE(hasWorkinfo("vm4", "job1"));
    EXPECT_EQ(machine("vm1")->pstate, 0u);
    EXPECT_EQ(wmc_isMachineInProvisioning("vm1"), 0);
    // The entry is not removed from the request's own machine table but marked PME_UNREGISTERED,
    // so the request still knows which machines it had and how they were used.
    auto* e = static_cast<provMachineEntry*>(h_getEnt_(&p->machines, "vm1")->hData);
    EXPECT_EQ(e->flags, PME_SAVED_OR_RESTORED | PME_WITH_WORKINFO | PME_UNREGISTERED);

    // Flags 0 on a fresh switch: the workinfo still goes.
    provInfo* q = create_provInfo("8");
    q->request = request("job3", {});
    ASSERT_EQ(wmc_register_machine_by_action(q, "vm2", 1, 1, 1, toHv, 0, nullptr), 0);
    EXPECT_TRUE(hasWorkinfo("vm2", "job3"));
    EXPECT_EQ(wmc_provmgr_unregister_machines(q, 0), 0);
    EXPECT_FALSE(hasWorkinfo("vm2", "job3"));

    // One machine at the end of its step, only for that step.
    provInfo* s = create_provInfo("9");
    s->request = request("job4", {});
    wmc_prov_action_t* off = act(PROV_REQ_POWEROFF, "vm3", 1, 1);
    // The last of the three numbers is the step, here 2. Unregistering for step 1 answers 0 but
    // leaves vm3 held; doing it for step 2 releases it. A name the request does not know is also
    // answered with 0.
    ASSERT_EQ(wmc_register_machine_by_action(s, "vm3", 1, 1, 2, off, 0, nullptr), 0);
    EXPECT_EQ(wmc_provmgr_unregister_aMachine(s, "vm3", 1, 0), 0);
    EXPECT_EQ(wmc_isMachineInProvisioning("vm3"), 1);
    EXPECT_EQ(wmc_provmgr_unregister_aMachine(s, "vm3", 2, 0), 0);
    EXPECT_EQ(wmc_isMachineInProvisioning("vm3"), 0);
    EXPECT_EQ(wmc_provmgr_unregister_aMachine(s, "nosuch", 2, 0), 0);

    // The actions belong to no step, so freeing the requests would not reach them and they are
    // freed here. toHv was used for both p and q and must be freed once.
    for (wmc_prov_action_t* a : {save, toHv, off})
        wmc_free_prov_action(a);
    wmc_freeup_provInfo(p);
    wmc_freeup_provInfo(q);
    wmc_freeup_provInfo(s);
}

TEST_F(ProvmgrTest, NamedMachinesPerOpcode) {
    // The three flags set vm1 and vm3 apart by their TTL and close vm4 by the administrator. No
    // row of the table accepts vm4, although it is running like vm1.
    machine("vm1")->mflags |= TTL_EXPIRED;
    machine("vm3")->mflags &= ~static_cast<uint32_t>(TTL_EXPIRED);
    machine("vm4")->mflags |= HCLOSED_BY_ADMIN;
    // Which of vm1 (on), vm2 (off), vm3 (suspended), vm4 (on, closed) may
    // serve each opcode.
    struct Case {
        int opcode;
        int flags;
        const char* accepted;
        const char* templ = "";  // the action's template and CPUs: tested
        int vcpus = 0;           // only by the opcodes that take them
    } cases[] = {
        {PROV_REQ_IDLEVM, 0, "vm1"},
        {PROV_REQ_NEWVM, 0, "vm2 vm3"},
        {PROV_REQ_POWEROFF, 0, "vm1"},
        {PROV_REQ_POWEROFF, 1, "vm1 vm3"},
        {PROV_REQ_POWEROFF_FORCEFULLY, 1, "vm1 vm3"},
        {PROV_REQ_SAVEVM, 0, "vm1"},
        {PROV_REQ_RESTOREVM, 0, "vm3"},
        {PROV_REQ_UNINSTALL_VM, 0, "vm2"},
        {PROV_REQ_RESTARTVM, 0, "vm2"},
        {PROV_REQ_DELETE_CHECKPOINT, 0, "vm1 vm2 vm3"},
        {PROV_REQ_POWERON, 0, "vm2"},
        {PROV_REQ_MOVEVM, 0, "vm1"},
        {PROV_REQ_POWEROFF_FORCEFULLY, 0, "vm1"},
        {PROV_REQ_CHECKPOINTVM, 0, "vm1"},
        {PROV_REQ_INSTALL_VM, 0, "vm1"},
        {PROV_REQ_LIVEMIGRATEVM, 0, "vm1"},
        {PROV_REQ_SWITCHPM, 0, "vm1 vm2"},
        {PROV_REQ_SWITCHHV, 1, "vm1 vm2"},
        {PROV_REQ_USEPM, 0, "vm1"},
        // A template no machine has, or a CPU count none has.
        {PROV_REQ_NEWVM, 0, "", "big", 0},
        {PROV_REQ_NEWVM, 0, "vm2 vm3", "", 9},
        {PROV_REQ_IDLEVM, 0, "", "big", 0},
        {PROV_REQ_POWEROFF, 1, "", "", 9},
        {PROV_REQ_SAVEVM, 0, "vm1", "big", 9},
        {PROV_REQ_RESTOREVM, 0, "vm3", "big", 9},
        {PROV_REQ_SWITCHPM, 0, "vm1 vm2", "big", 0},
        {PROV_REQ_SWITCHPM, 0, "", "", 9},
    };
    // Each machine is tried with a fresh action and the accepted ones are joined in a fixed order,
    // so a row fails as a whole with the full list shown. Flag 1 adds vm3 to the power-offs. Of
    // the rows with a template or CPU count, the save and restore ignore both, a new VM minds the
    // template but not the CPUs, and a switch minds the CPUs but not the template.
    for (const Case& c : cases) {
        std::string got;
        for (const char* id : {"vm1", "vm2", "vm3", "vm4"}) {
            wmc_prov_action_t* a = wmc_create_prov_action(c.opcode, 4, c.templ, 0, c.vcpus, 1, id, "hv1", c.flags);
            if (wmc_validate_machine_by_action(id, a) == 0)
                got += got.empty() ? id : std::string(" ") + id;
            wmc_free_prov_action(a);
        }
        EXPECT_EQ(got, c.accepted) << wmc_opcode_to_str(c.opcode) << " flags " << c.flags << " template <" << c.templ
                                   << "> vcpus " << c.vcpus;
    }
    // A machine already in provisioning is refused whatever its state.
    machine("vm2")->pstate = WMC_PSTATE_IN_PROVISION;
    wmc_prov_action_t* a = act(PROV_REQ_UNINSTALL_VM, "vm2");
    EXPECT_EQ(wmc_validate_machine_by_action("vm2", a), -1);
    wmc_free_prov_action(a);
}

TEST_F(ProvmgrTest, MachineValidityDetails) {
    // "Gone" is what 0x40 asks for: a missing id passes silently.
    EXPECT_EQ(wmc_isMachineValid("nosuch", 4, 0x40, nullptr, 0, 0), 1);
    EXPECT_TRUE(WmcLogLines::lines().empty()) << WmcLogLines::text();
    // 0x40 turns the test round: a machine that exists fails it. Without the bit a missing id is
    // not valid.
    EXPECT_EQ(wmc_isMachineValid("vm1", 4, 0x40, nullptr, 0, 0), 0);
    EXPECT_EQ(wmc_isMachineValid("nosuch", 4, 0, nullptr, 0, 0), 0);

    // Memory is compared on its low 32 bits, signed: the high bits never
    // matter and a value reading as negative is not tested.
    struct Mem {
        long memory;
        int valid;
    } mems[] = {{4096, 1}, {(1L << 32) + 4096, 1}, {(1L << 32), 1}, {0xFFFFFFFFL, 1}, {2048, 0}, {(1L << 32) + 2048, 0}};
    // vm1 has 4096. 2^32 + 4096 is cut to 4096 and fits; 2^32 is cut to 0 and 0xFFFFFFFF reads as
    // -1, and neither is compared. 2^32 + 2048 is cut to 2048 and is refused just as plain 2048
    // is.
    for (const Mem& m : mems)
        EXPECT_EQ(wmc_isMachineValid("vm1", 4, 0, nullptr, 0, m.memory), m.valid) << m.memory;

    // Only the first matching state row applies: on-or-off does not also
    // test "on".
    EXPECT_EQ(wmc_isMachineValid("vm2", 4, 0x6, nullptr, 0, 0), 1);
    // vm3 is suspended: 0x6 refuses it while 0x22 accepts it, though the two values share the bit
    // 0x2. The combination has to be looked up as a whole and not bit by bit.
    EXPECT_EQ(wmc_isMachineValid("vm3", 4, 0x6, nullptr, 0, 0), 0);
    EXPECT_EQ(wmc_isMachineValid("vm3", 4, 0x22, nullptr, 0, 0), 1);

    struct Tmpl {
        const char* machineTemplate;
        const char* list;
        int valid;
    } tmpls[] = {
        {"small", "big any", 1}, {"small", "big SMALL", 1}, {"small", "big", 0}, {"", "big any", 0}, {"", "", 1},
    };
    // The list is split at blanks and compared without regard to case. The word any accepts a
    // machine that has some template but not one whose template is empty, and an empty list asks
    // for nothing. The machine record owns its string, so the old one is freed and the new one is
    // allocated.
    for (const Tmpl& t : tmpls) {
        free(machine("vm1")->templatename);
        machine("vm1")->templatename = strdup(t.machineTemplate);
        EXPECT_EQ(wmc_isMachineValid("vm1", 4, 0, t.list, 0, 0), t.valid) << t.machineTemplate << "/" << t.list;
    }

    // Finished actions: an install counts once the VM is off, an uninstall
    // once it is gone.
    EXPECT_EQ(wmc_check_machine_state_by_action(PROV_REQ_INSTALL_VM, 4, "vm1", nullptr), 0);
    EXPECT_EQ(wmc_check_machine_state_by_action(PROV_REQ_INSTALL_VM, 4, "vm2", nullptr), 1);
    EXPECT_EQ(wmc_check_machine_state_by_action(PROV_REQ_UNINSTALL_VM, 4, "vm2", nullptr), 0);
    EXPECT_EQ(wmc_check_machine_state_by_action(PROV_REQ_UNINSTALL_VM, 4, "vm-gone", nullptr), 1);
    EXPECT_EQ(wmc_check_machine_state_by_action(PROV_REQ_SAVEVM, 4, "vm3", nullptr), 1);
    EXPECT_EQ(wmc_check_machine_state_by_action(PROV_REQ_IDLEVM, 4, "vm4", nullptr), 0);  // no host name

    // Where each finished action must have left its machine, over vm1 (on),
    // vm2 (off), vm3 (suspended), vm4 (on, no host name) and one gone.
    struct Reached {
        int opcode;
        const char* reached;
    } reached[] = {
        {PROV_REQ_POWEROFF, "vm2"},
        {PROV_REQ_POWEROFF_FORCEFULLY, "vm2"},
        {PROV_REQ_INSTALL_VM, "vm2"},
        {PROV_REQ_SAVEVM, "vm3"},
        {PROV_REQ_UNINSTALL_VM, "gone"},
        {PROV_REQ_MOVEVM, "vm2 vm3"},
        {PROV_REQ_LIVEMIGRATEVM, "vm1 vm4"},
        {PROV_REQ_DELETE_CHECKPOINT, "vm1 vm2 vm3 vm4"},
        {PROV_REQ_NEWVM, "vm1"},
        {PROV_REQ_POWERON, "vm1"},
        {PROV_REQ_RESTOREVM, "vm1"},
        {PROV_REQ_SWITCHPM, "vm1"},
        {PROV_REQ_CHECKPOINTVM, "vm1"},
        {PROV_REQ_RESTARTVM, "vm1"},
    };
    // The states differ by what the action is for. A move leaves the VM off or suspended, a live
    // migration leaves it running whether or not it has a host name, and deleting a checkpoint is
    // satisfied by any machine that exists. A start, restore, restart or checkpoint accepts vm1
    // but not vm4, which runs without a host name.
    for (const Reached& r : reached) {
        std::string got;
        for (const char* id : {"vm1", "vm2", "vm3", "vm4", "gone"})
            if (wmc_check_machine_state_by_action(r.opcode, 4, id, nullptr) == 1)
                got += got.empty() ? id : std::string(" ") + id;
        EXPECT_EQ(got, r.reached) << wmc_opcode_to_str(r.opcode);
    }
}

TEST_F(ProvmgrTest, SelectionPreferences) {
    link_t* list = initLink();
    enqueueLink(list, machine("vm1"));
    enqueueLink(list, machine("vm4"));
    machine("vm1")->lastPowerOn = 100;
    machine("vm4")->lastPowerOn = 100;
    wmc_prov_action_t* off = act(PROV_REQ_POWEROFF, nullptr, 1, 1);
    char* pick = wmc_pick_a_machine_from_mlist_by_action(list, off);
    EXPECT_STREQ(pick, "vm4");  // equal times: the later one
    free(pick);
    // The machine powered on earlier is preferred: 99 lies before 100, so vm1 now wins where vm4
    // won the tie. The pick is returned as an allocated string that the caller frees.
    machine("vm1")->lastPowerOn = 99;
    pick = wmc_pick_a_machine_from_mlist_by_action(list, off);
    EXPECT_STREQ(pick, "vm1");
    free(pick);

    // Idle VMs: one whose minimum TTL has not expired is preferred.
    machine("vm1")->mflags |= TTL_EXPIRED;
    machine("vm4")->mflags &= ~static_cast<uint32_t>(TTL_EXPIRED);
    wmc_prov_action_t* idle = act(PROV_REQ_IDLEVM, nullptr);
    pick = wmc_pick_a_machine_from_mlist_by_action(list, idle);
    EXPECT_STREQ(pick, "vm4");
    free(pick);
    machine("vm4")->mflags |= TTL_EXPIRED;
    // With both TTLs expired there is no preferred machine left. The selection still returns one,
    // so the TTL orders the candidates here and does not exclude them.
    pick = wmc_pick_a_machine_from_mlist_by_action(list, idle);
    EXPECT_STREQ(pick, "vm1");
    free(pick);
    // Releases the list alone; the machines in it belong to the tables and are used again below.
    finLink(list);

    // A new VM where none is off: a group that may create VMs gives none;
    // one that may not looks for a VM to power off instead.
    link_t* onOnly = initLink();
    enqueueLink(onOnly, machine("vm1"));
    wmc_prov_action_t* newvm = act(PROV_REQ_NEWVM, nullptr);
    // The group of the hypervisor decides what happens when no VM is off. In "creating", which has
    // WMC_RG_CREATE_VM, the pick is null, leaving room for an install; back in rg1 the search
    // falls through to a running VM that could be powered off, and says so in the log.
    free(machine("hv1.example")->resgroup);
    machine("hv1.example")->resgroup = strdup("creating");
    ASSERT_NE(wmc_add_resourceGroup("creating", 5, WMC_RG_CREATE_VM), nullptr);
    WmcLogLines::clear();
    EXPECT_EQ(wmc_pick_a_machine_from_mlist_by_action(onOnly, newvm), nullptr);
    EXPECT_EQ(WmcLogLines::count("trying to find a vm to be power-ed off instead"), 0);
    free(machine("hv1.example")->resgroup);
    machine("hv1.example")->resgroup = strdup("rg1");
    pick = wmc_pick_a_machine_from_mlist_by_action(onOnly, newvm);
    EXPECT_STREQ(pick, "vm1");
    EXPECT_EQ(WmcLogLines::count("trying to find a vm to be power-ed off instead"), 1) << WmcLogLines::text();
    free(pick);
    finLink(onOnly);

    // The hypervisor's own VMs, for an action naming the hypervisor.
    machine("vm4")->mflags |= HCLOSED_BY_ADMIN;
    // The action names hv1 but no machine, so the candidates come from the VMs on that hypervisor.
    // vm4 was just closed by the administrator, which leaves vm1.
    wmc_prov_action_t* restore = act(PROV_REQ_IDLEVM, nullptr, 1, 0, 4, "hv1");
    pick = wmc_pick_a_machine_by_action(restore);
    EXPECT_STREQ(pick, "vm1");
    free(pick);
    EXPECT_EQ(wmc_get_an_idle_vm_on_hv("", 0, 0, "hv1"), nullptr);

    for (wmc_prov_action_t* a : {off, idle, newvm, restore})
        wmc_free_prov_action(a);
}

// A switch takes its machine from groups that have WMC_RG_PM set. The group plainpm holds pm1 but
// lacks the attribute, so the same call gives nothing first and pm1 once the attribute is set.
TEST_F(ProvmgrTest, SwitchesPickOnlyFromPhysicalMachineGroups) {
    rgcb* plain = wmc_add_resourceGroup("plainpm", WMC_MTYPE_PM, 0);
    ASSERT_NE(plain, nullptr);
    mcb* pm = wmc_getmcb_byhname("pm1");
    ASSERT_NE(pm, nullptr);
    ASSERT_EQ(_wmc_resgroup_add_machine(plain, pm), 0);
    pm->machine->mflags |= TTL_EXPIRED;
    wmc_prov_action_t* sw = wmc_create_prov_action(PROV_REQ_SWITCHPM, WMC_MTYPE_PM, "any", 0, 0, 1, "", "", 0);
    EXPECT_EQ(wmc_pick_a_machine_by_rg("plainpm", sw), nullptr);
    // Takes the attribute away from whatever groups exist, so the search over all groups cannot
    // find a machine elsewhere. The list gives access to the live groups, so the change takes
    // effect at once, and finLink then drops the list without touching them.
    link_t* groups = wmc_getallrg();
    linkiter_t it;
    traverseInit(groups, &it);
    while (auto* g = static_cast<wmc_resgroup_t*>(traverseLink(&it)))
        g->attrib &= ~WMC_RG_PM;
    finLink(groups);
    EXPECT_EQ(wmc_pick_a_machine_by_rg(nullptr, sw), nullptr);
    plain->rg->attrib |= WMC_RG_PM;
    char* pick = wmc_pick_a_machine_by_rg(nullptr, sw);
    EXPECT_STREQ(pick, pm->machine->machid);
    free(pick);
    wmc_free_prov_action(sw);
}

TEST_F(ProvmgrTest, AffordabilityCountsTheVmsPlaced) {
    // hv1 has 4 CPUs and 4096 of memory; the VMs placed on it (vm1 and vm4,
    // the ones running) 4 CPUs and 4096 each, and so does vm2.
    wmc_machine_t* small = machine("vm2");
    wmc_machine_t* hv = machine("hv1.example");
    struct Case {
        long maxmem;
        int ncpus;
        int affordable;
    } cases[] = {{4096, 4, 0}, {3 * 4096, 12, 1}, {3 * 4096 - 1, 12, 0}, {3 * 4096, 11, 0}};
    // Two running VMs plus vm2 need 3 * 4096 = 12288 of memory and 12 CPUs. Exactly that much is
    // enough; one unit of memory less, or 11 CPUs, is not. vm2 and vm3 are not counted as placed,
    // the one being off and the other suspended.
    for (const Case& c : cases) {
        hv->maxmem = c.maxmem;
        hv->ncpus = c.ncpus;
        EXPECT_EQ(wmc_is_affordable_vm_on_hv("hv1.example", small), c.affordable) << c.maxmem << " " << c.ncpus;
    }
    // Asked about a host that is itself a VM, the answer is no.
    EXPECT_EQ(wmc_is_affordable_vm_on_hv("vm1", small), 0);
}

TEST_F(ProvmgrTest, NotRunningAnswersItsFailures) {
    // Stopping succeeds once and answers -1 afterwards. While the manager is stopped, registering
    // fails and a lookup finds nothing.
    ASSERT_EQ(wmc_provmgr_fini(), 0);
    EXPECT_EQ(wmc_provmgr_fini(), -1);
    wmc_prov_request_t* r = request("j", {sub({{act(PROV_REQ_POWEROFF, nullptr)}})});
    char* id = nullptr;
    EXPECT_EQ(register_provision_request(r, &id), -1);
    EXPECT_EQ(wmc_get_provInfo_by_id("1", nullptr), nullptr);
    // The request stays with the caller when the manager is not running, so the test frees it.
    wmc_free_prov_request(r);
    // Started again so that TearDown finds a running manager.
    ASSERT_EQ(wmc_provmgr_init(), 0);
}

// The library calls against the stand-in library over the shared world
// file (vm1 off and vm2 on on hv1, vm3 suspended on hv2); the requests
// themselves are checked against the fixture's own tables.
class ProvmgrCallTest : public ProvmgrTest {
protected:
    void SetUp() override {
        ProvmgrTest::SetUp();
        if (HasFatalFailure())
            return;
        // The tests of this class run library calls on their own thread, which needs a connection
        // to the world before the first of them.
        ASSERT_EQ(rv_logon(world_.connect().c_str()), 0);
    }
    // The request keeps the bare pointers it is given, so the strings must outlive it; the tests
    // pass literals.
    static wmc_rv_prov_req_t call(int opcode, const char* machid, const char* host, int mtype = 4) {
        wmc_rv_prov_req_t r = {};
        r.opcode = opcode;
        r.machid = const_cast<char*>(machid);
        r.host = const_cast<char*>(host);
        r.mtype = mtype;
        return r;
    }
    // A registered request whose one action is in progress in its first step.
    provInfo* running(wmc_prov_action_t* a) {
        // The states of the request, sub-request and step are set by hand so that no library call
        // is made. The action itself is left at PROV_REQ_NEW. A function returning a value cannot
        // use ASSERT, so it records the failure and returns null, which the callers check.
        std::string id = submit(request("job1", {sub({{a}})}));
        provInfo* p = wmc_get_provInfo_by_id(id.c_str(), nullptr);
        EXPECT_NE(p, nullptr) << WmcLogLines::text();
        if (p == nullptr)
            return nullptr;
        p->state = PROV_REQ_IN_PROGRESS;
        sub1(p)->state = PROV_REQ_IN_PROGRESS;
        step1(p)->state = PROV_REQ_IN_PROGRESS;
        return p;
    }
    // Looks the step up anew on each use, so after a step is inserted in front, step1 gives the
    // inserted one.
    static subProvInfo* sub1(provInfo* p) { return static_cast<subProvInfo*>(p->subrequests->next->element); }
    static stepInfo* step1(provInfo* p) { return reinterpret_cast<stepInfo*>(sub1(p)->steps->forw); }
    static actionInfo* action1(provInfo* p) { return static_cast<actionInfo*>(step1(p)->actions->next->element); }
};

TEST_F(ProvmgrCallTest, ArgumentsPerOpcode) {
    wmc_rv_prov_req_t install = call(PROV_REQ_INSTALL_VM, "_vm_qal_dyn__1", "hv1");
    install.tid = const_cast<char*>("t-small");
    wmc_rv_prov_req_t poweron = call(PROV_REQ_POWERON, "vm1", "hyp-1");
    poweron.memory = 2048;
    poweron.vcpus = 2;
    struct Case {
        wmc_rv_prov_req_t req;
        const char* line;
    } cases[] = {
        {poweron, "zur_PowerOnVMOnAHost vm1 hyp-1 mem=2048 vcpus=2\n"},
        {call(PROV_REQ_POWEROFF, "vm2", "hv1"), "zur_ShutdownVM vm2"},
        {call(PROV_REQ_RESTOREVM, "vm3", "hyp-2"), "zur_RestoreVMOnAHost vm3 hyp-2"},
        {call(PROV_REQ_MOVEVM, "vm3", "hv1"), "zur_MoveVM vm3 hv1"},
        {install, "zur_InstallVM t-small _vm_qal_dyn__1 hv1"},
    };
    // The host is handed on as given, be it the library's id (hyp-1) or a host name (hv1). The
    // expected power-on line ends with its newline, which also proves that nothing follows the
    // memory and the CPU count. The action returned by the library is the caller's to free.
    for (const Case& c : cases) {
        zurAction_t* a = nullptr;
        EXPECT_EQ(wmc_do_rv_prov_req(&c.req, &a), 0) << c.line << "\n" << world_.callLog();
        EXPECT_NE(a, nullptr);
        rv_freeup_action(&a);
        EXPECT_NE(world_.callLog().find(c.line), std::string::npos) << c.line << "\n" << world_.callLog();
    }
    // PROV_REQ_IDLEVM has no library call behind it, so the answer is -1 and the output stays
    // null.
    wmc_rv_prov_req_t unsupported = call(PROV_REQ_IDLEVM, "vm2", "hv1");
    zurAction_t* a = nullptr;
    EXPECT_EQ(wmc_do_rv_prov_req(&unsupported, &a), -1);
    EXPECT_EQ(a, nullptr);
    // The key joins request id, sub-request, step and action with dots. Queued calls and their
    // results are matched by it.
    EXPECT_STREQ(wmc_rv_prov_req_key("12", 1, 2, 3), "12.1.2.3");
}

TEST_F(ProvmgrCallTest, QueuedCallsAndTheirResults) {
    ASSERT_EQ(wmc_provmgr_asynchronous(), 1);
    provInfo* p = running(act(PROV_REQ_POWEROFF, "vm1", 1, 1));
    ASSERT_NE(p, nullptr);
    actionInfo* ai = action1(p);
    std::string key = wmc_rv_prov_req_key(p->reqID, 1, 1, 1);
    // The queued call names vm2 although the action is for vm1, and the second call under the same
    // key names vm1. The library's log can then tell which of the two was kept: vm2 is shut down,
    // vm1 is not.
    wmc_rv_prov_req_t req = call(PROV_REQ_POWEROFF, "vm2", "hv1");
    zurAction_t* out = nullptr;
    ASSERT_EQ(wmc_enqueue_rv_prov_req(key.c_str(), &req, &out), 0);
    EXPECT_EQ(out, nullptr);
    wmc_rv_prov_req_t other = call(PROV_REQ_POWEROFF, "vm1", "hv1");
    EXPECT_EQ(wmc_enqueue_rv_prov_req(key.c_str(), &other, &out), -1);
    EXPECT_EQ(wmc_provmgr_queued_calls(), 1);
    // Queuing alone must not reach the library; the call is made when the queue is worked off by
    // wmc_trigger_prov_requests, here on the test's own thread.
    EXPECT_EQ(world_.callLog().find("zur_ShutdownVM"), std::string::npos);

    ASSERT_EQ(wmc_trigger_prov_requests(), 0);
    EXPECT_EQ(wmc_provmgr_queued_calls(), 0);
    std::string log = world_.callLog();
    EXPECT_NE(log.find("zur_ShutdownVM vm2"), std::string::npos) << log;
    EXPECT_EQ(log.find("zur_ShutdownVM vm1"), std::string::npos) << log;

    // Picking up the result moves the library's action id into the action and sets it in progress.
    // Later checks find the library action by that id.
    ASSERT_EQ(wmc_dequeue_rv_prov_reqResult(p, sub1(p), step1(p), ai), 0);
    ASSERT_NE(ai->zurActionId, nullptr);
    EXPECT_EQ(ai->state, PROV_REQ_IN_PROGRESS);

    // The snapshot is taken whole; a check takes its action out of it.
    ASSERT_EQ(wmc_enqueue_rv_prov_actions(), 0);
    zurAction_t* za = nullptr;
    ASSERT_EQ(wmc_check_action_by_id(p, sub1(p), step1(p), ai, &za), 0);
    ASSERT_NE(za, nullptr);
    EXPECT_STREQ(za->id, ai->zurActionId);
    rv_freeup_action(&za);
    // The second check after the action was taken still answers 0, with a null action. In this
    // mode a missing entry means that there is no news yet, not that the action is lost.
    ASSERT_EQ(wmc_check_action_by_id(p, sub1(p), step1(p), ai, &za), 0);
    EXPECT_EQ(za, nullptr);
    EXPECT_EQ(wmc_enqueue_rv_prov_actions(), 0);  // within the interval: no fetch
    ASSERT_EQ(wmc_check_action_by_id(p, sub1(p), step1(p), ai, &za), 0);
    EXPECT_EQ(za, nullptr);
    // 15 seconds is the check interval used when none is configured. Once it has passed the next
    // enqueue fetches a new snapshot, and the action is found again.
    FakeClock::advanceMs(15000);
    ASSERT_EQ(wmc_enqueue_rv_prov_actions(), 0);
    ASSERT_EQ(wmc_check_action_by_id(p, sub1(p), step1(p), ai, &za), 0);
    EXPECT_NE(za, nullptr);
    rv_freeup_action(&za);
}

TEST_F(ProvmgrCallTest, FailedCallFailsTheActionAndCountsAgainstTheHypervisor) {
    provInfo* p = running(act(PROV_REQ_POWEROFF, "vm1", 1, 1, 4, ""));
    ASSERT_NE(p, nullptr);
    // Makes the library fail this one function. Neither the action nor the call names a host, so
    // the failure has to find its hypervisor through the machine, whose VM runs on hv1.
    env_.set("ZUR_FAIL", "zur_ShutdownVM");
    wmc_rv_prov_req_t req = call(PROV_REQ_POWEROFF, "vm2", "");
    ASSERT_EQ(wmc_enqueue_rv_prov_req(wmc_rv_prov_req_key(p->reqID, 1, 1, 1), &req, nullptr), 0);
    ASSERT_EQ(wmc_trigger_prov_requests(), 0);
    mcb* hv = block("hv1.example");
    int before = hv->nFailed;
    EXPECT_EQ(wmc_dequeue_rv_prov_reqResult(p, sub1(p), step1(p), action1(p)), -1);
    EXPECT_EQ(action1(p)->state, PROV_REQ_FAILED);
    EXPECT_EQ(hv->nFailed, before + 1);
    // Nothing left to pick up.
    EXPECT_EQ(wmc_dequeue_rv_prov_reqResult(p, sub1(p), step1(p), action1(p)), 0);
}

TEST_F(ProvmgrCallTest, LibraryStatesMapOntoActions) {
    provInfo* p = running(act(PROV_REQ_POWEROFF, "vm4", 1, 1));
    ASSERT_NE(p, nullptr);
    actionInfo* ai = action1(p);
    // The transition bit is set by hand to show that completion in the library clears it, even
    // though the action itself has to wait until the inventory shows the machine off.
    machine("vm4")->pstate |= WMC_PSTATE_TRANSITION;
    zurAction_t za = {};
    za.state = ZUR_ACTION_QUEUED;
    EXPECT_EQ(set_action_state_by_ZUR_action(p, ai, &za), 0);
    EXPECT_EQ(ai->state, PROV_REQ_IN_PROGRESS);
    EXPECT_EQ(ai->lastChange, kx_time());

    // Complete in the library: done only once the machine shows off.
    za.state = ZUR_ACTION_COMPLETE;
    EXPECT_EQ(set_action_state_by_ZUR_action(p, ai, &za), 0);
    EXPECT_EQ(ai->state, PROV_REQ_IN_PROGRESS);
    EXPECT_NE(ai->flags & ACTINFO_ZUR_COMPLETE, 0u);
    EXPECT_EQ(machine("vm4")->pstate & WMC_PSTATE_TRANSITION, 0u);
    // An action completed in the library is no longer outstanding, although its own state is still
    // in progress.
    EXPECT_EQ(wmc_provmgr_has_outstanding_actions(), 0);

    // A failure reported after the completion still fails the action. Its code and text are
    // recorded on the request, where the requester's result can show them.
    za.state = ZUR_ACTION_FAILED;
    za.errCode = 28;
    za.errMessage = const_cast<char*>("no room on host");
    EXPECT_EQ(set_action_state_by_ZUR_action(p, ai, &za), 0);
    EXPECT_EQ(ai->state, PROV_REQ_FAILED);
    EXPECT_STREQ(p->errMessage, "no room on host");
    EXPECT_EQ(p->errCode, 28);
    EXPECT_EQ(set_action_state_by_ZUR_action(p, ai, nullptr), -1);
}

TEST_F(ProvmgrCallTest, BulkQueryLooksAgainOnlyAfterTheNextQuery) {
    // The mode is read when the manager starts, and SetUp has already started it, so it is stopped
    // and started again. The id counter is then put back to 0.
    _gparams.disable_asynch = 1;
    ASSERT_EQ(wmc_provmgr_fini(), 0);
    ASSERT_EQ(wmc_provmgr_init(), 0);
    wmc_init_request_id(0);
    ASSERT_EQ(wmc_provmgr_asynchronous(), 0);
    provInfo* p = running(act(PROV_REQ_POWEROFF, "vm1", 1, 1));
    ASSERT_NE(p, nullptr);
    actionInfo* ai = action1(p);
    wmc_rv_prov_req_t req = call(PROV_REQ_POWEROFF, "vm2", "hv1");
    zurAction_t* out = nullptr;
    // In synchronous mode nothing is queued: the call returns with the library's action in out,
    // and the key plays no part in finding it later.
    ASSERT_EQ(wmc_enqueue_rv_prov_req("k", &req, &out), 0);  // made at once
    ASSERT_NE(out, nullptr);
    // The action keeps its own copy of the id because out is freed on the next line.
    ai->zurActionId = strdup(out->id);
    rv_freeup_action(&out);

    zurAction_t* za = nullptr;
    EXPECT_EQ(wmc_check_action_by_id(p, sub1(p), step1(p), ai, &za), 0);  // no bulk query yet
    EXPECT_EQ(za, nullptr);
    ASSERT_EQ(wmc_query_zurActions(), 0);
    ASSERT_EQ(wmc_check_action_by_id(p, sub1(p), step1(p), ai, &za), 0);
    ASSERT_NE(za, nullptr);
    rv_freeup_action(&za);
    // Unlike the queued mode, a check after the action was taken answers -1. The next query comes
    // within the interval and fetches nothing, so the answer stays -1 until 15 seconds have
    // passed.
    EXPECT_EQ(wmc_check_action_by_id(p, sub1(p), step1(p), ai, &za), -1);  // taken: missing until the next query
    ASSERT_EQ(wmc_query_zurActions(), 0);
    EXPECT_EQ(wmc_check_action_by_id(p, sub1(p), step1(p), ai, &za), -1);
    FakeClock::advanceMs(15000);
    ASSERT_EQ(wmc_query_zurActions(), 0);
    ASSERT_EQ(wmc_check_action_by_id(p, sub1(p), step1(p), ai, &za), 0);
    EXPECT_NE(za, nullptr);
    rv_freeup_action(&za);
}

TEST_F(ProvmgrCallTest, NewVmWithoutAFreeVmInsertsAnInstallStep) {
    // The hypervisor moves to a group that may create VMs. With vm2 marked as in provisioning no
    // machine can be powered on, and the two together leave an install as the way to serve the
    // request.
    free(machine("hv1.example")->resgroup);
    machine("hv1.example")->resgroup = strdup("creating");
    ASSERT_NE(wmc_add_resourceGroup("creating", 5, WMC_RG_CREATE_VM), nullptr);
    machine("vm2")->pstate = WMC_PSTATE_IN_PROVISION;  // the only VM that could be powered on
    wmc_prov_action_t* newvm = wmc_create_prov_action(PROV_REQ_NEWVM, 4, "t1 t2", 0, 0, 1, "", "hv1", 0);
    std::string id = submit(request("job1", {sub({{newvm}})}));
    ASSERT_EQ(id, "1") << WmcLogLines::text();
    provInfo* p = wmc_get_provInfo_by_id("1", nullptr);
    stepInfo* added = nullptr;
    // The step to insert comes back through added and is not linked yet; the asking step stays at
    // PROV_REQ_NEW and is tried again later. From the list "t1 t2" the first template is used, and
    // the new VM gets the first dynamic name.
    ASSERT_EQ(do_provision_step(p, sub1(p), step1(p), &added), 0) << WmcLogLines::text();
    ASSERT_NE(added, nullptr);
    ASSERT_EQ(added->actions->count, 1);
    auto* install = static_cast<actionInfo*>(added->actions->next->element);
    EXPECT_EQ(install->action->opcode, PROV_REQ_INSTALL_VM);
    EXPECT_STREQ(install->action->machid, "_vm_qal_dyn__1");
    EXPECT_STREQ(install->action->template_, "t1");
    EXPECT_STREQ(install->action->host, "hv1");
    EXPECT_EQ(install->flags & ACTINFO_INSERTED, static_cast<uint32_t>(ACTINFO_INSERTED));
    EXPECT_EQ(step1(p)->state, PROV_REQ_NEW);

    // In front of the step that asked for it, which moves up by one.
    stepInfo* asking = step1(p);
    listInsertEntryBefore(sub1(p)->steps, &asking->links, &added->links);
    // Renumbering follows the linking, starting at the asking step. Without it two steps would
    // carry the number 1 and the keys of their calls would collide.
    make_stepId_in_order(p, sub1(p), asking, 0);
    EXPECT_EQ(added->number, 1);
    EXPECT_EQ(asking->number, 2);
    EXPECT_EQ(step1(p), added);
}

TEST_F(ProvmgrCallTest, SwitchingAHypervisorMovesItsVmsFirst) {
    // Both hypervisors go into one group and hv1 is told it belongs there, so that hv2 is found as
    // the place for its VMs.
    rgcb* g = wmc_add_resourceGroup("hvs", WMC_MTYPE_HV, 0);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(_wmc_resgroup_add_machine(g, block("hv1.example")), 0);
    ASSERT_EQ(_wmc_resgroup_add_machine(g, block("hv2.example")), 0);
    free(machine("hv1.example")->resgroup);
    machine("hv1.example")->resgroup = strdup("hvs");
    wmc_prov_action_t* sw = wmc_create_prov_action(PROV_REQ_SWITCHPM, 2, "rhel", 0, 0, 1, "hv1.example", "", 1);
    ASSERT_EQ(submit(request("job1", {sub({{sw}})})), "1") << WmcLogLines::text();
    provInfo* p = wmc_get_provInfo_by_id("1", nullptr);
    ASSERT_NE(p, nullptr);
    stepInfo* added = nullptr;
    ASSERT_EQ(do_provision_step(p, sub1(p), step1(p), &added), 0) << WmcLogLines::text();
    ASSERT_NE(added, nullptr);
    // The count includes vm2, which is off, and vm3, which is suspended: the hypervisor must be
    // empty before it can be switched. Every move goes to hv2.
    EXPECT_EQ(added->actions->count, 4);  // every VM of hv1
    linkiter_t it;
    traverseInit(added->actions, &it);
    while (auto* a = static_cast<actionInfo*>(traverseLink(&it))) {
        EXPECT_EQ(a->action->opcode, PROV_REQ_MOVEVM);
        EXPECT_STREQ(a->action->host, "hv2.example");
    }
    // The step was never linked into the sub-request, so nobody else would free it.
    wmcPmFreeStepInfo(added);

    // With no other hypervisor on, the switch cannot start.
    action1(p)->flags &= ~static_cast<uint32_t>(ACTINFO_PREPARED);
    // The flag cleared above makes the manager prepare the switch again. With hv2 off there is
    // nowhere to move the VMs, so the whole request fails and no call is queued.
    machine("hv2.example")->state = WMC_MSTATE_OFF;
    EXPECT_EQ(do_provision_request_by_id(p->reqID), -1);
    EXPECT_EQ(p->state, PROV_REQ_FAILED);
    EXPECT_STREQ(p->errMessage,
                 "Cannot switch the hypervisor to a physical machine; No other hyperviosors are currently available.");
    EXPECT_EQ(wmc_provmgr_queued_calls(), 0);
}

TEST_F(ProvmgrCallTest, StartingMakesOneCallOrDefers) {
    _gparams.disable_asynch = 1;
    ASSERT_EQ(wmc_provmgr_fini(), 0);
    ASSERT_EQ(wmc_provmgr_init(), 0);
    wmc_init_request_id(0);
    // A power-on with memory 0 takes the machine's maximum memory.
    std::string id = submit(request("job1", {sub({{act(PROV_REQ_POWERON, "vm2")}})}));
    ASSERT_EQ(id, "1") << WmcLogLines::text();
    EXPECT_EQ(do_provision_request_by_id("1"), 0) << WmcLogLines::text();
    // The request names hv1, but the library is given its own id hyp-1. mem=4096 is the maximum
    // memory of vm2, as the action asked for 0.
    EXPECT_NE(world_.callLog().find("zur_PowerOnVMOnAHost vm2 hyp-1 mem=4096"), std::string::npos)
        << world_.callLog();

    // Nothing starts before the inventory was ever retrieved.
    id = submit(request("job1", {sub({{act(PROV_REQ_POWEROFF, "vm1", 1, 1)}})}));
    ASSERT_EQ(id, "2") << WmcLogLines::text();
    // Pretends that no inventory has arrived. Starting then succeeds without a library call: the
    // action stays new and is marked for a retry, since the state of its machine cannot be trusted
    // to be known yet.
    wmcRm.firstRetrieval = 0;
    std::string before = world_.callLog();
    EXPECT_EQ(do_provision_request_by_id("2"), 0);
    provInfo* p = wmc_get_provInfo_by_id("2", nullptr);
    EXPECT_EQ(action1(p)->state, PROV_REQ_NEW);
    EXPECT_NE(action1(p)->flags & ACTINFO_RETRY, 0u);
    EXPECT_EQ(world_.callLog(), before);
}


// ---- Following requests to their end ---------------------------------------------------

class ProvmgrCheckTest : public ProvmgrCallTest {
protected:
    // Both settings are read when the manager starts, so it is restarted after they change.
    // Restarting drops requests registered before, and the ids begin at 1 again.
    void synchronous(bool bulk) {
        _gparams.disable_asynch = 1;
        _gparams.disable_bulk_query = bulk ? 0 : 1;
        ASSERT_EQ(wmc_provmgr_fini(), 0);
        ASSERT_EQ(wmc_provmgr_init(), 0);
        wmc_init_request_id(0);
    }
    static std::string lostMessage(provInfo* p) { return p->errMessage != nullptr ? p->errMessage : ""; }
};

TEST_F(ProvmgrCheckTest, StepsArePacedByTheUpdateInterval) {
    synchronous(false);
    provInfo* p = running(act(PROV_REQ_POWEROFF, "vm4", 1, 1));
    ASSERT_NE(p, nullptr);
    stepInfo* st = step1(p);
    // The library does not know this id, but within the window for lost actions that is no
    // failure, so the step can be checked repeatedly without changing state.
    action1(p)->zurActionId = strdup("unknown-to-the-library");
    time_t t = kx_time();
    ASSERT_EQ(check_provision_step(p, sub1(p), st, nullptr), 0);
    EXPECT_EQ(st->lastCheck, t);
    // With an interval of 15, a check at t+14 returns without examining the step and leaves
    // lastCheck at t. One second later the step is due and lastCheck becomes t+15.
    clock_.advance(14);
    ASSERT_EQ(check_provision_step(p, sub1(p), st, nullptr), 0);
    EXPECT_EQ(st->lastCheck, t) << "not examined before t+15";
    clock_.advance(1);
    ASSERT_EQ(check_provision_step(p, sub1(p), st, nullptr), 0);
    EXPECT_EQ(st->lastCheck, t + 15);

    // Asynchronous: a queued action still waiting for its library id has
    // its step examined at every pass.
    _gparams.disable_asynch = 0;
    ASSERT_EQ(wmc_provmgr_fini(), 0);
    ASSERT_EQ(wmc_provmgr_init(), 0);
    // The restart dropped the earlier request, so st must not be used any more and a new request
    // is set up.
    p = running(act(PROV_REQ_POWEROFF, "vm1", 1, 1));
    ASSERT_NE(p, nullptr);
    action1(p)->flags |= ACTINFO_QUEUED;
    for (int i = 0; i < 3; i++) {
        WmcLogLines::clear();
        // The clock moves by one second, far less than the interval. lastCheck is reset to 0 each
        // time, so the step is due again at the next pass and the library's id is picked up
        // without delay.
        clock_.advance(1);
        ASSERT_EQ(check_provision_step(p, sub1(p), step1(p), nullptr), 0);
        EXPECT_EQ(step1(p)->lastCheck, 0) << "reset while the id is missing";
        EXPECT_EQ(WmcLogLines::count("wmc_dequeue_rv_prov_reqResult"), 0);
    }
}

TEST_F(ProvmgrCheckTest, ACompleteLibraryActionWaitsForTheMachine) {
    provInfo* p = running(act(PROV_REQ_POWEROFF, "vm4", 1, 1));
    ASSERT_NE(p, nullptr);
    actionInfo* a = action1(p);
    a->zurActionId = strdup("a-1");
    // The library is done with the action, so what is missing is the inventory's word that vm4 is
    // off. Both rounds move the clock by the full interval, otherwise the step would not be
    // examined and the message would not appear.
    a->flags |= ACTINFO_ZUR_COMPLETE;
    for (int i = 0; i < 2; i++) {
        WmcLogLines::clear();
        clock_.advance(15);
        ASSERT_EQ(check_provision_request(p), 0);
        EXPECT_EQ(a->state, PROV_REQ_NEW);
        EXPECT_EQ(p->state, PROV_REQ_IN_PROGRESS);
        EXPECT_EQ(WmcLogLines::count("check_provision_action: host (vm4) is not ready"), 1) << WmcLogLines::text();
    }
    // Once the machine shows off, a single check carries the result upwards from action to step,
    // sub-request and request. It also records the target and releases vm4.
    machine("vm4")->state = WMC_MSTATE_OFF;
    clock_.advance(15);
    ASSERT_EQ(check_provision_request(p), 0) << WmcLogLines::text();
    EXPECT_EQ(a->state, PROV_REQ_DONE);
    EXPECT_EQ(step1(p)->state, PROV_REQ_DONE);
    EXPECT_EQ(sub1(p)->state, PROV_REQ_DONE);
    EXPECT_EQ(p->state, PROV_REQ_DONE);
    ASSERT_NE(p->targets, nullptr);
    EXPECT_EQ(p->targets->count, 1);
    EXPECT_EQ(wmc_isMachineInProvisioning("vm4"), 0);
}

TEST_F(ProvmgrCheckTest, LostActionsFailAfterTheWindow) {
    // The first inventory is dated well before the action's last change, so the wait for the lost
    // action is measured from that change.
    wmcRm.firstRetrieval = kx_time() - 1000;
    provInfo* p = running(act(PROV_REQ_POWEROFF, "vm4", 1, 1));
    ASSERT_NE(p, nullptr);
    actionInfo* a = action1(p);
    a->zurActionId = strdup("gone");
    a->lastChange = kx_time();
    // The window is four intervals of 15, which is 60 seconds. At exactly 60 the action is still
    // waited for; the next check, at 75, fails it and with it the request, whose message names the
    // library's id.
    clock_.advance(60);
    ASSERT_EQ(check_provision_request(p), 0) << "within the window";
    EXPECT_EQ(p->state, PROV_REQ_IN_PROGRESS);
    clock_.advance(15);
    EXPECT_EQ(check_provision_request(p), -1);
    EXPECT_EQ(a->state, PROV_REQ_FAILED);
    EXPECT_EQ(p->state, PROV_REQ_FAILED);
    EXPECT_EQ(lostMessage(p), "zur action gone not found");
    EXPECT_EQ(p->finished, kx_time());
}

TEST_F(ProvmgrCheckTest, TimedOutRequestsFailAndDetachTheWorkinfoUnlessTheJobMayReturn) {
    // The timeout takes effect through wmc_init_provision_parameters, so that is called after the
    // setting changes.
    _gparams.timeout_provisioning_request = 600;
    wmc_init_provision_parameters();
    struct Case {
        int opcode;
        bool keeps;
    } cases[] = {{PROV_REQ_POWEROFF, false}, {PROV_REQ_POWEROFF_FORCEFULLY, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opcode);
        // The flags 0x5 combine 1 with 4, and the 4 attaches the workinfo to the machine. The
        // timeout at 601 seconds releases vm4 in both cases, but detaches the workinfo for a plain
        // power-off and leaves it for a forced one.
        provInfo* p = running(act(c.opcode, "vm4", 1, 0x5));
        ASSERT_NE(p, nullptr);
        action1(p)->zurActionId = strdup("running");
        ASSERT_TRUE(hasWorkinfo("vm4", "job1"));
        clock_.advance(601);
        EXPECT_EQ(check_provision_request(p), -1);
        EXPECT_EQ(WmcLogLines::count(std::string("check_provision_request: request (") + p->reqID + ") timed out"), 1);
        EXPECT_EQ(p->state, PROV_REQ_FAILED);
        EXPECT_EQ(wmc_isMachineInProvisioning("vm4"), 0);
        EXPECT_EQ(hasWorkinfo("vm4", "job1"), c.keeps);
        EXPECT_EQ(check_provision_request(p), 0) << "finished: nothing more";
        // vm4 and job1 are used again by the next case, so the request is deleted and cleaned
        // here.
        ASSERT_EQ(wmc_delete_prov_request(p->reqID, 1), 0);
        wmc_clean_prov_request(p);
    }
}

TEST_F(ProvmgrCheckTest, MachinesOfADoneStepGoToTheNextStepsPowerOn) {
    // Two machines offered (action flags 0x4), one power-on without a
    // machine to take them.
    wmc_prov_action_t* on = wmc_create_prov_action(PROV_REQ_NEWVM, 4, "small", 0, 0, 1, "", "hv1", 0);
    std::string id = submit(request("job1", {sub({{act(PROV_REQ_POWEROFF, "vm1", 1, 5), act(PROV_REQ_POWEROFF, "vm4", 1, 5)}, {on}})}));
    ASSERT_FALSE(id.empty()) << WmcLogLines::text();
    provInfo* p = wmc_get_provInfo_by_id(id.c_str(), nullptr);
    stepInfo* first = step1(p);
    auto* next = reinterpret_cast<stepInfo*>(first->links.forw);
    // The step is put into its finished condition by hand, without a library call, so that the
    // check has just the hand-over to the next step left to do.
    first->state = PROV_REQ_IN_PROGRESS;
    linkiter_t it;
    traverseInit(first->actions, &it);
    while (auto* a = static_cast<actionInfo*>(traverseLink(&it)))
        a->state = PROV_REQ_DONE;
    ASSERT_TRUE(hasWorkinfo("vm4", "job1"));
    ASSERT_EQ(check_provision_step(p, sub1(p), first, next), 0) << WmcLogLines::text();
    EXPECT_EQ(first->state, PROV_REQ_DONE);
    auto* power = static_cast<actionInfo*>(next->actions->next->element);
    ASSERT_NE(power->machid, nullptr);
    // Which of the two is taken is left open. The test derives the other one and asks for opposite
    // outcomes: the taken machine keeps job1 and its hold, the one left over loses both.
    std::string taken = power->machid, left = taken == "vm1" ? "vm4" : "vm1";
    EXPECT_EQ(WmcLogLines::count("check_provision_step: vm(" + taken + ") will be powered on"), 1)
        << WmcLogLines::text();
    EXPECT_EQ(WmcLogLines::count("check_provision_step: vm(" + left + ") has been installed however will not be powered on"),
              1);
    EXPECT_TRUE(hasWorkinfo(taken.c_str(), "job1"));
    EXPECT_EQ(wmc_isMachineInProvisioning(taken.c_str()), 1);
    EXPECT_FALSE(hasWorkinfo(left.c_str(), "job1")) << "refused: the workinfo goes";
    EXPECT_EQ(wmc_isMachineInProvisioning(left.c_str()), 0);
}

TEST_F(ProvmgrCheckTest, DeletingARunningRequestCancelsItsCalls) {
    provInfo* p = nullptr;
    std::string id = submit(request("job1", {sub({{act(PROV_REQ_POWEROFF, "vm4", 1, 1)}})}));
    // Starting the request queues one call, and nothing triggers the queue in this test. The
    // deletion must take the call out again, or a job that has ended would still have a VM powered
    // off.
    ASSERT_EQ(do_provision_request_by_id(id.c_str()), 0) << WmcLogLines::text();
    ASSERT_EQ(wmc_provmgr_queued_calls(), 1);
    p = wmc_get_provInfo_by_id(id.c_str(), nullptr);
    ASSERT_EQ(wmc_delete_prov_request(id.c_str(), 0), 0);
    EXPECT_EQ(wmc_provmgr_queued_calls(), 0);
    EXPECT_EQ(p->state, PROV_REQ_FAILED);
    EXPECT_STREQ(p->errMessage, "QAL job has exited; No longer needed.");
    EXPECT_EQ(wmc_isMachineInProvisioning("vm4"), 0);
    EXPECT_EQ(wmc_delete_prov_request(id.c_str(), 0), -1) << "deleted once";
    EXPECT_EQ(wmc_delete_prov_request("999", 0), -1);
    EXPECT_EQ(WmcLogLines::count("wmc_delete_prov_request_ex: request (999) not found"), 1);
}

int execHostsCount = 0;
const char* execHosts[4];
// Returns a fresh array with copied names from the C heap on every call. The array and execHosts
// both have four places, so a case may list no more than four hosts.
int fakeExecHosts(const char*, int* count, char*** hosts) {
    *count = execHostsCount;
    *hosts = static_cast<char**>(calloc(4, sizeof(char*)));
    for (int i = 0; i < execHostsCount; i++)
        (*hosts)[i] = strdup(execHosts[i]);
    return 0;
}

TEST_F(ProvmgrCheckTest, TargetHostNamesFollowTheJobsExecutionHosts) {
    // The names cross over on purpose: vma runs on hv2 and has the host name vm1, vmb runs on hv1
    // and has the name vm2. A result in execution-host order therefore differs from one in target
    // order.
    Batch b;
    b.hvs({libHv("hyp-1", "hv1"), libHv("hyp-2", "hv2")})
        .vms({libVm("vma", "hv2", "vm1", 1), libVm("vmb", "hv1", "vm2", 1)});
    ASSERT_EQ(pass(b), 0);
    _gparams.get_exec_hosts = fakeExecHosts;
    struct Case {
        int vcpusA;
        std::vector<const char*> exec;
        std::vector<std::string> names;
        bool callback = true;
    } cases[] = {
        {1, {"hv1", "hv2"}, {"vm2.example", "vm1.example"}},
        {2, {"hv2", "hv2", "hv1"}, {"vm1.example", "vm1.example", "vm2.example"}},
        {2, {"hv1", "hv2", "hv2"}, {"vm1.example", "vm1.example", "vm2.example"}},
        {1, {"hv1"}, {"vm1.example", "vm2.example"}},
        // Without the callback the job's hosts are unknown: target order.
        {1, {"hv2", "hv1"}, {"vm1.example", "vm2.example"}, false},
    };
    // With hv1, hv2 and one CPU each, vmb's name comes first. With two CPUs for vma its name is
    // listed twice, and hv2, hv2, hv1 gives the same list as hv1, hv2, hv2. One execution host for
    // two targets does not fit, so the names come in target order, as they do without the
    // callback.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exec.size());
        _gparams.get_exec_hosts = c.callback ? fakeExecHosts : nullptr;
        execHostsCount = static_cast<int>(c.exec.size());
        for (size_t i = 0; i < c.exec.size(); i++)
            execHosts[i] = c.exec[i];
        wmc_prov_action_t* a = wmc_create_prov_action(PROV_REQ_IDLEVM, 4, "", 0, c.vcpusA, 1, "vma", "", 0);
        wmc_prov_action_t* b2 = wmc_create_prov_action(PROV_REQ_IDLEVM, 4, "", 0, 1, 1, "vmb", "", 0);
        // Built on the stack with borrowed literals, so it must not go to wmc_freeup_provInfo. The
        // parts that were allocated are released one by one at the end of the loop.
        provInfo p = {};
        p.reqID = const_cast<char*>("7");
        p.state = PROV_REQ_DONE;
        p.request = wmc_create_prov_request("t", "", "job1", initLink());
        actionInfo ia = {}, ib = {};
        ia.action = a;
        ia.machid = const_cast<char*>("vma");
        ib.action = b2;
        ib.machid = const_cast<char*>("vmb");
        p.targets = initLink();
        // inLink puts an entry at the front, so adding b first and a second gives the order a, b.
        inLink(p.targets, &ib);
        inLink(p.targets, &ia);  // walk order: a, then b
        int n = 0;
        char** names = nullptr;
        ASSERT_EQ(wmc_construct_targetHostnames(&p, &n, &names), 0) << WmcLogLines::text();
        std::vector<std::string> got(names, names + n);
        EXPECT_EQ(got, c.names);
        for (int i = 0; i < n; i++)
            free(names[i]);
        free(names);
        finLink(p.targets);
        wmc_free_prov_request(p.request);
        wmc_free_prov_action(a);
        wmc_free_prov_action(b2);
    }
    _gparams.get_exec_hosts = nullptr;
}

int callbacks = 0;
// Owns the result it is handed and frees it, like a requester's callback would have to.
int countCallback(int64_t, void* r) {
    ++callbacks;
    wmc_freeup_prov_result(static_cast<wmc_prov_result_t*>(r));
    return 0;
}

TEST_F(ProvmgrCheckTest, RequestsFinishedAtOnceAndWithoutAJob) {
    _gparams.prov_callback = countCallback;
    callbacks = 0;
    // A request with a workinfo stays until its requester deletes it, while one marked QAL has
    // nobody to do so and is deleted by the first pass after it finished. With a clean period of 0
    // it is gone in that same pass; with 60 it stays for the period.
    struct Case {
        const char* workinfo;
        const char* vm;
        int cleanPeriod;
        bool deletedAtFirstPass;
        int passesToClean;
    } cases[] = {{"job1", "vm1", 0, false, -1}, {"QAL", "vm4", 0, true, 1}, {"QAL", "vm4", 60, true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.workinfo) + " " + std::to_string(c.cleanPeriod));
        wmc_provisioning_clean_period_in_sec = c.cleanPeriod;
        wmc_prov_result_t* r = nullptr;
        ASSERT_EQ(wmc_provision(request(c.workinfo, {sub({{act(PROV_REQ_IDLEVM, c.vm)}})}), &r), 0)
            << WmcLogLines::text();
        ASSERT_NE(r, nullptr);
        // An idle VM needs no library call, so the request is finished inside wmc_provision and
        // the result is returned directly. The flag PROVINFO_NO_CALLBACK keeps the next pass from
        // delivering it a second time.
        EXPECT_EQ(r->prstate, 1);
        std::string id = r->reqID;
        wmc_freeup_prov_result(r);
        provInfo* p = wmc_get_provInfo_by_id(id.c_str(), nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_NE(p->flags & PROVINFO_NO_CALLBACK, 0u);
        ASSERT_EQ(wmc_check_provision_requests(), 0);
        EXPECT_EQ(callbacks, 0) << "the result went back through wmc_provision";
        p = wmc_get_provInfo_by_id(id.c_str(), nullptr);
        if (!c.deletedAtFirstPass) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->flags & PROVINFO_DELETED, 0u);
            EXPECT_EQ(wmc_delete_prov_request_ex(id.c_str(), 0, 1), 0);
            // Repeating the deletion on behalf of the requester is answered with 0, unlike
            // wmc_delete_prov_request, which answers -1 the second time.
            EXPECT_EQ(wmc_delete_prov_request_ex(id.c_str(), 0, 1), 0);
            ASSERT_EQ(wmc_check_provision_requests(), 0);
            EXPECT_EQ(wmc_get_provInfo_by_id(id.c_str(), nullptr), nullptr);
            continue;
        }
        if (c.passesToClean == 1) {
            EXPECT_EQ(p, nullptr) << "deleted and cleaned in the pass it finished";
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_NE(p->flags & PROVINFO_DELETED, 0u);
        // 59 seconds after the deletion the request can still be looked up; the 60th second makes
        // it due.
        clock_.advance(59);
        ASSERT_EQ(wmc_check_provision_requests(), 0);
        EXPECT_NE(wmc_get_provInfo_by_id(id.c_str(), nullptr), nullptr);
        clock_.advance(1);
        ASSERT_EQ(wmc_check_provision_requests(), 0);
        EXPECT_EQ(wmc_get_provInfo_by_id(id.c_str(), nullptr), nullptr);
    }
    _gparams.prov_callback = nullptr;
}

// ---- Start-up from the event file -----------------------------------------------------

class ProvmgrReplayTest : public ProvmgrTest {
protected:
    // The event file is closed before the manager and the tables go down.
    void TearDown() override {
        wmc_event_fini(0);
        ProvmgrTest::TearDown();
    }
    // Replays an event file of these lines (the time "T" stands for now).
    int replayLines(const std::string& lines) {
        // Writes a header line and then the given lines, replacing the first " T " of each by the
        // fake clock's time so the records count as recent. A last line without a newline is taken
        // too. The recovery then reads the file and opens it for appending, and its result is what
        // the caller checks.
        std::string text = "#80\n";
        std::string now = std::to_string(kx_time());
        for (size_t at = 0; at < lines.size();) {
            size_t nl = lines.find('\n', at);
            std::string l = lines.substr(at, nl - at);
            size_t t = l.find(" T ");
            if (t != std::string::npos)
                l.replace(t, 3, " " + now + " ");
            text += l + "\n";
            at = nl == std::string::npos ? lines.size() : nl + 1;
        }
        writeFile(work_ / "vy.events", text);
        EXPECT_EQ(wmc_event_init("1.0", work_.path().c_str(), nullptr), 0);
        return wmc_init_event_with_recovery();
    }
    static provInfo* req(const char* id) { return wmc_get_provInfo_by_id(id, nullptr); }
    TempDir work_;
};

TEST_F(ProvmgrReplayTest, RequestsComeBackAsTheyWere) {
    ASSERT_EQ(replayLines("\"PROVREQ_NEW\" \"1.0\" T \"5\" \"job1\" \"probe\" 1\n"
                          "\"ACTION_NEW\" \"1.0\" T \"5\" 1 1 1 2 4 \"vm4\" 0 0 \"\" \"hv1\" \"\" \"\"\n"
                          "\"ACTION_NEW\" \"1.0\" T \"5\" 1 2 1 7 4 \"vm1\" 0 0 \"\" \"hv1\" \"\" \"\"\n"
                          "\"ACTION_TRIGGER\" \"1.0\" T \"5\" 1 1 1 \"a1\" \"vm4\"\n"
                          "\"ACTION_FINI\" \"1.0\" T \"5\" 1 1 1 0\n"
                          "\"ACTION_TRIGGER\" \"1.0\" T \"5\" 1 2 1 \"a2\" \"vm1\"\n"
                          "\"PROVREQ_NEW\" \"1.0\" T \"6\" \"job2\" \"probe\" 1\n"
                          "\"ACTION_NEW\" \"1.0\" T \"6\" 1 1 1 2 4 \"vm2\" 0 0 \"\" \"hv1\" \"\" \"\"\n"
                          "\"PROVREQ_FINI\" \"1.0\" 1700000123 \"6\" 1 \"x\"\n"
                          "\"PROVREQ_NEW\" \"1.0\" T \"7\" \"job3\" \"probe\" 1\n"
                          "\"ACTION_NEW\" \"1.0\" T \"7\" 1 1 1 2 4 \"vm2\" 0 0 \"\" \"hv1\" \"\" \"\"\n"
                          "\"PROVREQ_FINI\" \"1.0\" T \"7\" 0 \"\"\n"
                          "\"PROVREQ_CLEAN\" \"1.0\" T \"7\"\n"
                          "\"PROVREQ_NEW\" \"1.0\" T \"0\" \"job4\" \"probe\" 1\n"
                          "not a record\n"
                          "\"NO_SUCH_TYPE\" \"1.0\" T \"8\"\n"
                          "\"SWITCH_LOG\" \"1.0\" T \"1234\"\n"),
              0)
        << WmcLogLines::text();
    // Request 5 was cut off in its second step. The record with state 0 ends its first action, and
    // the last trigger record leaves the second one running, with the library's id a2 to follow it
    // by. Flags such as ACTINFO_LAST_STEP are not in the file and have to be worked out again.
    provInfo* p = req("5");
    ASSERT_NE(p, nullptr) << WmcLogLines::text();
    EXPECT_EQ(p->state, PROV_REQ_IN_PROGRESS);
    ASSERT_EQ(p->subrequests->count, 1);
    auto* s = static_cast<subProvInfo*>(p->subrequests->next->element);
    ASSERT_EQ(s->steps->numEnts, 2);
    auto* first = reinterpret_cast<stepInfo*>(s->steps->forw);
    auto* second = reinterpret_cast<stepInfo*>(s->steps->back);
    auto* done = static_cast<actionInfo*>(first->actions->next->element);
    auto* running = static_cast<actionInfo*>(second->actions->next->element);
    EXPECT_EQ(done->state, PROV_REQ_DONE);
    EXPECT_EQ(running->state, PROV_REQ_IN_PROGRESS);
    EXPECT_STREQ(running->zurActionId, "a2");
    EXPECT_NE(running->flags & ACTINFO_LAST_STEP, 0u);
    EXPECT_EQ(second->state, PROV_REQ_IN_PROGRESS);
    EXPECT_EQ(wmc_isMachineInProvisioning("vm1"), 1) << "the running action's machine is held again";
    EXPECT_NE(p->flags & PROVINFO_LOGGED, 0u);

    p = req("6");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->state, PROV_REQ_FAILED);
    EXPECT_STREQ(p->errMessage, "x");
    // The time of the finish comes from the record itself and not from the moment of the replay,
    // which matters for anything counted from it.
    EXPECT_EQ(p->finished, 1700000123);
    EXPECT_EQ(req("7"), nullptr) << "cleaned";
    // The one PROVREQ_CLEAN record counts towards the next file switch, just as if it had been
    // written in this run.
    EXPECT_EQ(wmc_event_counter(), 1);
    EXPECT_EQ(req("0"), nullptr);
    // The SWITCH_LOG record carries 1234, which is higher than any id in the file, so numbering
    // goes on from there. The two unreadable lines before it did not stop the replay.
    EXPECT_EQ(get_the_most_recent_request_id(), 1234);
    // The file is open for appending again.
    EXPECT_EQ(wmc_log_provreq_clean("6"), 0);
}

TEST_F(ProvmgrReplayTest, InconsistentOrStaleRequestsAreDropped) {
    ASSERT_EQ(replayLines("\"PROVREQ_NEW\" \"1.0\" T \"1\" \"job1\" \"probe\" 1\n"
                          "\"ACTION_NEW\" \"1.0\" T \"1\" 3 2 1 2 4 \"vm4\" 0 0 \"\" \"hv1\" \"\" \"\"\n"
                          "\"PROVREQ_NEW\" \"1.0\" T \"2\" \"job2\" \"probe\" 1\n"
                          "\"ACTION_NEW\" \"1.0\" T \"2\" 1 1 1 2 4 \"vm4\" 0 0 \"\" \"hv1\" \"\" \"\"\n"
                          "\"ACTION_TRIGGER\" \"1.0\" T \"2\" 1 1 1 \"a1\" \"vm4\"\n"
                          "\"PROVREQ_NEW\" \"1.0\" T \"3\" \"job2\" \"probe\" 1\n"
                          "\"ACTION_NEW\" \"1.0\" T \"3\" 1 1 1 2 4 \"vm1\" 0 0 \"\" \"hv1\" \"\" \"\"\n"
                          "\"ACTION_TRIGGER\" \"1.0\" T \"3\" 1 1 1 \"a2\" \"vm1\"\n"
                          "\"HOSTCTRL\" \"1.0\" 1000 \"hv2.example\" 1\n"
                          "\"HOSTCTRL\" \"1.0\" T \"hv1.example\" 1\n"),
              0)
        << WmcLogLines::text();
    EXPECT_EQ(req("1"), nullptr) << "a step 2 of a sub-request it never had";
    ASSERT_NE(req("2"), nullptr);
    EXPECT_EQ(req("2")->state, PROV_REQ_FAILED) << "an older open request of the same job";
    ASSERT_NE(req("3"), nullptr);
    // Requests 2 and 3 are for the same job, which can have one open request. The later one stays
    // in progress and the earlier one is failed.
    EXPECT_EQ(req("3")->state, PROV_REQ_IN_PROGRESS);
    // The two host records differ in their age: the one from now makes hv1 ineligible again, and
    // the one from time 1000 is ignored.
    EXPECT_NE(machine("hv1.example")->mflags & INELIGIBLE_BY_THRESHOLD, 0u);
    EXPECT_EQ(machine("hv2.example")->mflags & INELIGIBLE_BY_THRESHOLD, 0u) << "too old to count";
}

int notReceived(const char*, int64_t) {
    return 0;
}

TEST_F(ProvmgrReplayTest, RequestsTheJobNeverHeardOfAreRemoved) {
    // The recovery asks this hook about each restored request. An answer of 0 means that the job
    // never got the id and so would never delete the request, which is why it is removed along
    // with the lookup by workinfo.
    _gparams.is_reqId_received_by_job = notReceived;
    ASSERT_EQ(replayLines("\"PROVREQ_NEW\" \"1.0\" T \"4\" \"job1\" \"probe\" 1\n"
                          "\"ACTION_NEW\" \"1.0\" T \"4\" 1 1 1 2 4 \"vm4\" 0 0 \"\" \"hv1\" \"\" \"\"\n"),
              0);
    _gparams.is_reqId_received_by_job = nullptr;
    EXPECT_EQ(req("4"), nullptr);
    EXPECT_EQ(WmcLogLines::count("wmc_post_replay: job <job1> did not receive the provision reqID <4>"), 1)
        << WmcLogLines::text();
    EXPECT_EQ(wmc_provmgr_reqIds_of_workinfo("job1"), nullptr);
}

// Each kind of deletion is on disk before it is acknowledged: once the
// module restarts and replays its event file, no deleted request is back in
// play, holds its machine or is handed back again.
TEST_F(ProvmgrReplayTest, EveryDeletionSurvivesARestart) {
    ASSERT_EQ(rv_logon(world_.connect().c_str()), 0);
    Batch more;
    // Each case gets a running VM of its own, because a machine held by one request would be
    // refused to the next.
    more.hvs({libHv("hyp-1", "hv1"), libHv("hyp-2", "hv2")})
        .vms({libVm("vm1", "hv1", "vm1", 1), libVm("vm4", "hv1", nullptr, 1), libVm("vm5", "hv1", nullptr, 1),
              libVm("vm6", "hv1", nullptr, 1), libVm("vm7", "hv1", nullptr, 1), libVm("vm8", "hv1", nullptr, 1)});
    ASSERT_EQ(pass(more), 0);
    _gparams.prov_callback = countCallback;
    ASSERT_EQ(replayLines(""), 0) << WmcLogLines::text();  // an empty event file, open for appending
    // A request finished inside wmc_provision, and one registered, not finished.
    auto finishedOn = [&](const char* job, const char* vm) {
        wmc_prov_result_t* r = nullptr;
        EXPECT_EQ(wmc_provision(request(job, {sub({{act(PROV_REQ_IDLEVM, vm)}})}), &r), 0) << WmcLogLines::text();
        std::string id = r != nullptr ? r->reqID : "";
        wmc_freeup_prov_result(r);
        return id;
    };
    // Registered through submit and not started, so the request stays new and its machine stays
    // held until the deletion.
    auto unfinishedOn = [&](const char* job, const char* vm) {
        return submit(request(job, {sub({{act(PROV_REQ_POWEROFF, vm, 1, 1)}})}));
    };
    // The initialisers themselves register the requests, in the order listed, before the loop
    // deletes the first one. Jobs differ per case because wmc_provision refuses a job that has an
    // active request.
    struct Case {
        const char* what;
        std::string id;
        const char* vm;
        int flags;
        int byRequester;
    } cases[] = {
        {"finished, by its requester", finishedOn("job1", "vm1"), "vm1", 0, 1},
        {"unfinished, by its requester", unfinishedOn("job2", "vm4"), "vm4", 0, 1},
        {"finished, by the manager", finishedOn("job3", "vm5"), "vm5", 0, 0},
        {"unfinished, by the manager", unfinishedOn("job4", "vm6"), "vm6", 0, 0},
        {"unfinished, by the manager detaching the workinfo", unfinishedOn("job5", "vm7"), "vm7", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.id.empty()) << WmcLogLines::text();
        EXPECT_EQ(wmc_delete_prov_request_ex(c.id.c_str(), c.flags, c.byRequester), 0) << WmcLogLines::text();
    }
    // A deletion that could not be written is not acknowledged, and may be
    // asked again.
    const std::string late = finishedOn("job6", "vm8");
    // Closing the stream makes the write fail. The deletion must then leave PROVINFO_DELETED
    // unset: with the flag set but no record on disk, the request would come back after a restart
    // although its requester had been told otherwise.
    wmc_event_close_file(0);
    EXPECT_EQ(wmc_delete_prov_request_ex(late.c_str(), 0, 1), -1);
    EXPECT_EQ(req(late.c_str())->flags & PROVINFO_DELETED, 0u);
    ASSERT_EQ(wmc_event_open_append(0), 0);
    EXPECT_EQ(wmc_delete_prov_request_ex(late.c_str(), 0, 1), 0);

    wmc_event_close_file(0);
    // Stopping and starting the manager forgets the requests in memory, so what follows comes from
    // the event file alone.
    wmc_provmgr_fini();
    ASSERT_EQ(wmc_provmgr_init(), 0);
    ASSERT_EQ(wmc_init_event_with_recovery(), 0) << WmcLogLines::text();
    callbacks = 0;
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    EXPECT_EQ(callbacks, 0) << "nothing deleted is handed back again";
    std::vector<std::pair<std::string, const char*>> all = {{late, "vm8"}};
    for (const Case& c : cases)
        all.emplace_back(c.id, c.vm);
    for (const auto& [id, vm] : all) {
        SCOPED_TRACE(id);
        provInfo* p = req(id.c_str());
        // Both outcomes are good: the request may be gone, or present and marked as deleted to be
        // cleaned later. In neither may its machine be held.
        EXPECT_TRUE(p == nullptr || (p->flags & PROVINFO_DELETED) != 0) << "came back";
        EXPECT_EQ(wmc_isMachineInProvisioning(vm), 0);
    }
    _gparams.prov_callback = nullptr;
}

// A byte range of the file replays its records and nothing else; a line the
// range cuts is not read even where its cut numbers would still parse.
TEST_F(ProvmgrReplayTest, ARangeReplaysItsWholeLinesOnly) {
    const std::string first = "\"PROVREQ_NEW\" \"1.0\" T \"5\" \"job1\" \"probe\" 1\n"
                              "\"ACTION_NEW\" \"1.0\" T \"5\" 1 1 1 2 4 \"vm4\" 0 0 \"\" \"hv1\" \"\" \"\"\n";
    const std::string second = "\"PROVREQ_NEW\" \"1.0\" T \"6\" \"job2\" \"probe\" 1\n"
                               "\"ACTION_NEW\" \"1.0\" T \"6\" 1 1 1 2 4 \"vm1\" 0 0 \"\" \"hv1\" \"\" \"\"\n"
                               "\"PROVREQ_NEW\" \"1.0\" T \"7\" \"job3\" \"probe\" 10\n";
    ASSERT_EQ(replayLines(""), 0) << WmcLogLines::text();  // an empty file, open for appending
    const std::string now = std::to_string(kx_time());
    auto stamped = [&](std::string text) {
        // Stamps every line of the text. The search can start from the beginning each time because
        // the replacement contains no " T " and the loop thus comes to an end.
        for (size_t t = text.find(" T "); t != std::string::npos; t = text.find(" T "))
            text.replace(t, 3, " " + now + " ");
        return text;
    };
    const std::string header = "#80\n";
    writeFile(work_ / "vy.events", header + stamped(first) + stamped(second));
    const long secondAt = static_cast<long>(header.size() + stamped(first).size());
    // Two characters are taken off: the newline and the 0 of "10". What remains ends in 1, which
    // would read as a complete record with a wrong number, so the replay has to notice the missing
    // newline and not rely on the parse.
    const long cut = static_cast<long>(header.size() + stamped(first + second).size()) - 2;  // "... 1" of "10"

    struct Case {
        long start, limit;
        int rc;
        std::vector<std::string> present;
        int lines;
        bool cutLogged;
    } cases[] = {
        {0, 0, 0, {"5", "6", "7"}, 5, false},
        {secondAt, 0, 0, {"6", "7"}, 3, false},
        {0, secondAt, 0, {"5"}, 2, false},
        {secondAt, cut - secondAt, 0, {"6"}, 2, true},
        {1 << 20, 0, 0, {}, 0, false},
        {-1, 0, -1, {}, 0, false},
    };
    // The limit is a length counted from the start, and 0 means up to the end of the file. The
    // header is not among the lines counted: the full file has 5, the second part 3. A start
    // beyond the end replays nothing and succeeds, and a negative one is an error.
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + " limit " + std::to_string(c.limit));
        // Restarted per case, so the requests found afterwards can only come from the range
        // replayed.
        wmc_provmgr_fini();
        ASSERT_EQ(wmc_provmgr_init(), 0);
        WmcLogLines::clear();
        EXPECT_EQ(wmc_replay_events(c.start, c.limit, 0), c.rc) << WmcLogLines::text();
        for (const char* id : {"5", "6", "7"}) {
            bool wanted = std::find(c.present.begin(), c.present.end(), id) != c.present.end();
            EXPECT_EQ(req(id) != nullptr, wanted) << id << "\n" << WmcLogLines::text();
        }
        if (c.rc == 0) {
            EXPECT_EQ(WmcLogLines::count("wmc_replay_events: Replaying events finished, " + std::to_string(c.lines) +
                                         " lines replayed"),
                      1)
                << WmcLogLines::text();
        }
        EXPECT_EQ(WmcLogLines::count("is incomplete; ignored"), c.cutLogged ? 1 : 0) << WmcLogLines::text();
        EXPECT_EQ(wmc_log_provreq_clean("5"), -1) << "the stream stays closed";
    }
    EXPECT_EQ(readFile(work_ / "vy.events"), header + stamped(first) + stamped(second)) << "only read";
}

// A writer that stopped mid-record left a last line without its newline: the
// line is passed over, and what is appended after the restart starts a line
// of its own instead of being swallowed by it.
TEST_F(ProvmgrReplayTest, AppendingAfterACutLastLineStartsANewLine) {
    const std::string now = std::to_string(kx_time());
    writeFile(work_ / "vy.events", "#80\n\"PROVREQ_NEW\" \"1.0\" " + now +
                                       " \"5\" \"job1\" \"probe\" 1\n"
                                       "\"ACTION_NEW\" \"1.0\" " + now +
                                       " \"5\" 1 1 1 2 4 \"vm4\" 0 0 \"\" \"hv1\" \"\" \"\"\n"
                                       "\"PROVREQ_NEW\" \"1.0\" " + now + " \"6\" \"jo");
    ASSERT_EQ(wmc_event_init("1.0", work_.path().c_str(), nullptr), 0);
    ASSERT_EQ(wmc_init_event_with_recovery(), 0) << WmcLogLines::text();
    ASSERT_NE(req("5"), nullptr);
    EXPECT_EQ(req("6"), nullptr);
    // The first write after the recovery. It must put a newline in front of itself, as the cut
    // record would otherwise run into it and both would be unreadable.
    ASSERT_EQ(wmc_log_provreq_fini("5", PROV_REQ_DONE, ""), 0);
    wmc_event_close_file(0);
    std::string live = readFile(work_ / "vy.events");
    EXPECT_NE(live.find("\"jo\n\"PROVREQ_FINI\" "), std::string::npos) << live;

    // The second restart proves the point from the reading side: request 5 comes back as done,
    // which is known only from the record behind the cut line.
    wmc_provmgr_fini();
    ASSERT_EQ(wmc_provmgr_init(), 0);
    ASSERT_EQ(wmc_init_event_with_recovery(), 0) << WmcLogLines::text();
    ASSERT_NE(req("5"), nullptr);
    EXPECT_EQ(req("5")->state, PROV_REQ_DONE) << "the record after the cut line is read";
}

// ---- House keeping -----------------------------------------------------------------------

TEST_F(ProvmgrCallTest, FailuresMakeAHostIneligibleAndItsVmsAnswerForIt) {
    struct Case {
        int threshold;
        int failuresToIneligible;
    } cases[] = {{5, 5}, {0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        _gparams.host_ineligible_threshold_num_failed_requests = c.threshold;
        mcb* hv = block("hv1.example");
        // Makes the host eligible again and forgets its failures, so each case counts from zero.
        ASSERT_EQ(wmc_unset_machine_ineligible(hv, 1), 0);
        // One failure fewer than needed, none of which may change anything; the next one tips the
        // host over. A threshold of 5 takes five failures, and 0 behaves like 1.
        for (int i = 1; i < c.failuresToIneligible; i++)
            EXPECT_EQ(wmc_handle_failure_on_host_by_hname("hv1", kx_time()), 0);
        EXPECT_EQ(wmc_resmgr_is_machine_ineligible(machine("hv1.example")), 0);
        EXPECT_EQ(wmc_handle_failure_on_host_by_hname("hv1", kx_time()), 0);
        EXPECT_EQ(wmc_resmgr_is_machine_ineligible(machine("hv1.example")), 1);
        EXPECT_EQ(hv->ineligibleSince, kx_time());
        EXPECT_EQ(wmc_resmgr_is_machine_ineligible(machine("vm1")), 1) << "a VM answers for its hypervisor";
        EXPECT_EQ(wmc_handle_failure_on_host(block("vm1"), kx_time()), -1) << "a VM is never left out itself";
    }
    // A machine that is not known is reported as ineligible, so a caller asking by name will not
    // use it.
    EXPECT_EQ(wmc_resmgr_is_machine_ineligible_by_name("no-such-machine"), 1);
    EXPECT_EQ(wmc_resmgr_is_machine_ineligible_by_name("hv2.example"), 0);
}

TEST_F(ProvmgrCallTest, DynamicVmsPastTheirTimeArePoweredOffThenUninstalled) {
    Batch b;
    zurMachine_t* dyn = libVm("_vm_qal_dyn__7", "hv1", nullptr, 1);
    zurMachine_t* idle = libVm("_vm_qal_dyn__8", "hv1", nullptr, 2);
    b.hvs({libHv("hyp-1", "hv1"), libHv("hyp-2", "hv2")}).vms({dyn, idle, libVm("vm1", "hv1", "vm1", 1)});
    ASSERT_EQ(pass(b), 0);
    _gparams.vm_uninstall_period = 60;
    // The period of 60 runs out after 3600 seconds. The machine went off one second less than that
    // ago, so the first collections find nothing and a single second makes it due.
    machine("_vm_qal_dyn__8")->lastPowerOff = kx_time() - 3600 + 1;
    // New requests are put at the back of the circular list, so back is the latest one. On an
    // empty list it would be the head itself, hence the test of the count.
    auto lastRequest = []() -> provInfo* {
        list_t* l = wmc_provmgr_requests();
        return l->numEnts > 0 ? reinterpret_cast<provInfo*>(l->back) : nullptr;
    };
    auto opcodeOf = [](provInfo* p) {
        auto* s = static_cast<subProvInfo*>(p->subrequests->next->element);
        auto* st = reinterpret_cast<stepInfo*>(s->steps->forw);
        return static_cast<actionInfo*>(st->actions->next->element)->action->opcode;
    };

    // Nothing to do yet.
    wmc_machine_maxlifetime_check();
    EXPECT_EQ(wmc_garbage_collection(), 0);
    EXPECT_EQ(lastRequest(), nullptr);

    machine("_vm_qal_dyn__7")->mflags |= MAX_LIFETIME_REACHED;
    machine("vm1")->mflags |= MAX_LIFETIME_REACHED;  // not a dynamic VM: left alone
    wmc_machine_maxlifetime_check();
    provInfo* p = lastRequest();
    ASSERT_NE(p, nullptr) << WmcLogLines::text();
    EXPECT_EQ(wmc_provmgr_requests()->numEnts, 1);
    EXPECT_STREQ(p->request->who, "QAL");
    EXPECT_STREQ(p->request->hint, "house keeping");
    EXPECT_STREQ(p->request->workinfo, "QAL");
    EXPECT_EQ(opcodeOf(p), PROV_REQ_POWEROFF_FORCEFULLY);
    // The VM is still marked as past its lifetime, but a request already holds it, so a repeated
    // check must not add another.
    wmc_machine_maxlifetime_check();
    EXPECT_EQ(wmc_provmgr_requests()->numEnts, 1) << "held by its request";

    // Once off and free, it is uninstalled.
    ASSERT_EQ(wmc_delete_prov_request(p->reqID, 0), 0);
    ASSERT_EQ(wmc_clean_prov_request(p), 0);
    machine("_vm_qal_dyn__7")->state = WMC_MSTATE_OFF;
    wmc_machine_maxlifetime_check();
    p = lastRequest();
    ASSERT_NE(p, nullptr) << WmcLogLines::text();
    EXPECT_EQ(opcodeOf(p), PROV_REQ_UNINSTALL_VM);
    EXPECT_STREQ(p->request->hint, "house keeping");

    // An idle dynamic VM: not a second before the period, then uninstalled.
    EXPECT_EQ(wmc_garbage_collection(), 0);
    EXPECT_EQ(wmc_provmgr_requests()->numEnts, 1);
    clock_.advance(1);
    EXPECT_EQ(wmc_garbage_collection(), 0);
    ASSERT_EQ(wmc_provmgr_requests()->numEnts, 2) << WmcLogLines::text();
    EXPECT_EQ(opcodeOf(lastRequest()), PROV_REQ_UNINSTALL_VM);
}

// ---- Queries ----------------------------------------------------------------------------

TEST(WorkinfoLow20, BothDirections) {
    struct Case {
        const char* asked;
        const char* stored;
        int direction;
        int match;
    } cases[] = {
        {"1234", "5244114", WMC_LOW20_ASKED_SHORT, 1},  // 1234 + 5 * 2^20
        {"1234", "1235", WMC_LOW20_ASKED_SHORT, 0},
        {"2000000", "951424", WMC_LOW20_ASKED_SHORT, 0},  // a long id asked finds only itself
        {"-1", "-1", WMC_LOW20_ASKED_SHORT, 1},
        {"1234", "-1", WMC_LOW20_ASKED_SHORT, 0},
        {"5244114", "1234", WMC_LOW20_ASKED_LONG, 1},
        {"1235", "1234", WMC_LOW20_ASKED_LONG, 0},
        {"1234", "1234", WMC_LOW20_ASKED_LONG, 0},  // short read: exact matches only, decided elsewhere
    };
    // A short id is compared with the low 20 bits of the stored one: 5244114 minus 5 * 1048576 is
    // 1234. The other direction cuts the asked id in the same way. 2000000 has 951424 in its low
    // 20 bits, but as a long id it does not match that in the first direction, and a -1 matches
    // nothing but another -1.
    for (const Case& c : cases)
        EXPECT_EQ(wmc_workinfo_low20_match(c.asked, c.stored, c.direction), c.match)
            << c.asked << " " << c.stored << " " << c.direction;
}

TEST_F(ProvmgrTest, ActiveRequestsByIdOrWorkinfo) {
    ASSERT_EQ(submit(request("5244114", {sub({{act(PROV_REQ_POWEROFF, "vm1", 1, 1)}})})), "1");
    ASSERT_EQ(submit(request("2000000", {sub({{act(PROV_REQ_POWEROFF, "vm4", 1, 1)}})})), "2");
    // Asking by id and workinfo together is an error, -1, and finding nothing is -2. Giving
    // neither lists everything. 3048576 is 2000000 + 2^20 and shares its low 20 bits, yet finds
    // nothing because both ids are long.
    struct Case {
        const char* reqID;
        const char* workinfo;
        int rc;
        std::vector<std::string> ids;
    } cases[] = {
        {"1", "5244114", -1, {}},
        {"999", nullptr, -2, {}},
        {"2", nullptr, 0, {"2"}},
        {nullptr, "1234", 0, {"1"}},
        {nullptr, "5244114", 0, {"1"}},
        {nullptr, "951424", 0, {"2"}},    // 2000000's low 20 bits
        {nullptr, "2000000", 0, {"2"}},
        {nullptr, "3048576", -2, {}},  // a long id asked finds only itself
        {nullptr, nullptr, 0, {"1", "2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reqID != nullptr ? c.reqID : "-") + " " + (c.workinfo != nullptr ? c.workinfo : "-"));
        // Starts at a value that no answer has, so the check for 0 after a failure proves that the
        // function wrote it.
        int n = -7;
        wmc_active_provision_t** arr = nullptr;
        EXPECT_EQ(wmc_query_active_prov_requests(c.reqID, c.workinfo, &n, &arr), c.rc);
        std::vector<std::string> ids;
        for (int i = 0; i < (c.rc == 0 ? n : 0); i++) {
            ids.push_back(arr[i]->reqID);
            EXPECT_EQ(arr[i]->numActions, 1);
            EXPECT_EQ(arr[i]->actions[0].opcode, PROV_REQ_POWEROFF);
            EXPECT_STREQ(arr[i]->actions[0].host, "hv1");
            // The entries and the array around them are released separately, both by the caller.
            wmc_freeup_active_provision(arr[i]);
        }
        free(arr);
        EXPECT_EQ(ids, c.ids);
        if (c.rc != 0) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(arr, nullptr);
        }
    }
    EXPECT_EQ(wmc_is_active_provReq("2"), 1);
    EXPECT_EQ(wmc_is_active_provReq("3"), 0);
}

int jobAlive = 1;
int fakeJobAlive(const char*) {
    return jobAlive;
}

TEST_F(ProvmgrTest, PreInstalledMachinesBelongToTheirJobWhileItLives) {
    _gparams.is_job_alive = fakeJobAlive;
    // The second assignment succeeds but warns, since two jobs share one machine name.
    ASSERT_EQ(wmc_add_machine_in_preinstall_tab("newvm", "job1"), 0);
    ASSERT_EQ(wmc_add_machine_in_preinstall_tab("newvm", "job2"), 0);
    EXPECT_EQ(WmcLogLines::count("workinfo <job1> already assigned, possibly machineName <newvm> is not unique"), 1)
        << WmcLogLines::text();
    jobAlive = 1;
    EXPECT_EQ(wmc_is_machine_used_by_otherjob("newvm"), 1);
    // Once the job has ended, asking is what releases the machine. The last check sets the job
    // alive again and still gets 0, which shows that the entry was removed and not just skipped.
    jobAlive = 0;
    EXPECT_EQ(wmc_is_machine_used_by_otherjob("newvm"), 0) << "released once its job has ended";
    jobAlive = 1;
    EXPECT_EQ(wmc_is_machine_used_by_otherjob("newvm"), 0) << "and no longer held";
    _gparams.is_job_alive = nullptr;
}

// ---- Event-file switching ---------------------------------------------------------------

TEST(EventSwitch, DueAfterEnoughCleanedRequestsAndTheInterval) {
    FakeClock clock(1700000000);
    TempDir work;
    ASSERT_EQ(wmc_event_init("1.0", work.path().c_str(), nullptr), 0);
    wmc_init_event_parameters();
    wmc_event_switch_setting(10, 600, 5000);
    wmc_event_reset_counter(0);
    EXPECT_EQ(wmc_event_is_need_switch(), 0) << "a counter of 0";
    // Two conditions have to hold together, 5000 cleaned requests and 600 seconds. After 4999 the
    // time has passed and the count is one short; the next increase makes the switch due.
    for (int i = 0; i < 4999; i++)
        wmc_event_counter_increase();
    clock.advance(600);
    EXPECT_EQ(wmc_event_is_need_switch(), 0);
    wmc_event_counter_increase();
    EXPECT_EQ(wmc_event_is_need_switch(), 1);
    wmc_event_switch_setting(0, 600, 5000);  // keeps maxFiles, and the last switch is now
    EXPECT_EQ(wmc_event_is_need_switch(), 0);
    // With 1 the counter starts at half of the 5000 instead of 0, so after a failed start another
    // 2500 cleaned requests are enough.
    wmc_event_reset_counter(1);
    EXPECT_EQ(wmc_event_counter(), 2500) << "a failed start tries again after half as many";
    wmc_event_reset_counter(0);
    wmc_event_fini(0);
}

TEST_F(ProvmgrTest, SwitchCarriesTheActiveRequestsAndArchivesTheRest) {
    TempDir work;
    ASSERT_EQ(wmc_event_init("1.0", work.path().c_str(), nullptr), 0);
    ASSERT_EQ(wmc_event_open_append(0), 0);
    wmc_init_event_parameters();
    // Ten history files fill the limit set below, so the switch has to drop the oldest to make
    // room.
    for (int i = 1; i <= 10; i++)
        writeFile(work / ("vy.events." + std::to_string(i)), "old" + std::to_string(i) + "\n");
    std::string active = submit(request("job1", {sub({{act(PROV_REQ_POWEROFF, "vm1", 1, 1)}})}));
    std::string gone = submit(request("job2", {sub({{act(PROV_REQ_POWEROFF, "vm4", 1, 1)}})}));
    ASSERT_EQ(active, "1");
    ASSERT_EQ(gone, "2");
    // hv1 is ineligible in the tables while hv2 is not, but both get a host record in the file.
    // The switch goes by the tables, so one HOSTCTRL record is expected in the new file.
    ASSERT_EQ(wmc_set_machine_ineligible(block("hv1.example"), kx_time(), 0), 0);
    clock_.advance(5);
    ASSERT_EQ(wmc_log_hostControlLog("hv1.example", 1), 0);
    ASSERT_EQ(wmc_log_hostControlLog("hv2.example", 1), 0);  // eligible again since
    // The cleaned request serves twice: its records must not be carried over, and its cleaning is
    // the one count that the switch needs.
    ASSERT_EQ(wmc_delete_prov_request(gone.c_str(), 0), 0);
    ASSERT_EQ(wmc_clean_prov_request(wmc_get_provInfo_by_id(gone.c_str(), nullptr)), 0);

    wmc_event_switch_setting(10, 1, 1);
    clock_.advance(1);
    wmc_event_switch_if_due();
    ASSERT_EQ(wmc_event_is_switching(), 1) << WmcLogLines::text();
    // This record is appended while the thread copies. It has to arrive in the new file once and
    // after the ACTION_NEW it refers to.
    EXPECT_EQ(wmc_log_action_fini(active.c_str(), 1, 1, 1, 2), 0) << "written while the thread copies";
    EXPECT_EQ(wmc_event_switch_wait(), 0);
    EXPECT_EQ(wmc_event_is_switching(), 0);
    wmc_event_close_file(0);

    std::string live = readFile(work / "vy.events");
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(live, "\"PROVREQ_NEW\" \"1.0\""), 1) << live;
    EXPECT_EQ(count(live, "\"ACTION_NEW\""), 1) << live;
    EXPECT_EQ(count(live, "\"job2\""), 0) << "a cleaned request is not carried" << live;
    EXPECT_EQ(count(live, "\"PROVREQ_CLEAN\""), 0) << live;
    EXPECT_EQ(count(live, "\"HOSTCTRL\""), 1) << live;
    EXPECT_EQ(count(live, "\"hv1.example\" 1"), 1) << live;
    EXPECT_EQ(count(live, "\"ACTION_FINI\""), 1) << "the record written during the switch" << live;
    EXPECT_LT(live.find("\"ACTION_NEW\""), live.find("\"ACTION_FINI\""));
    EXPECT_EQ(count(live, "\"SWITCH_LOG\" \"1.0\""), 1) << live;
    std::string archive = readFile(work / "vy.events.1");
    EXPECT_EQ(count(archive, "\"PROVREQ_CLEAN\" \"1.0\""), 1) << archive;
    // The history moves up by one: the replaced file becomes .1, the old .9 becomes .10, and what
    // was in .10 is gone.
    EXPECT_EQ(readFile(work / "vy.events.10"), "old9\n") << "the oldest is lost";
    EXPECT_FALSE(std::filesystem::exists(work / "vy.events.11"));
    EXPECT_FALSE(std::filesystem::exists(work / "vy.events.temp"));
    struct stat st;
    ASSERT_EQ(stat((work / "vy.events").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Replaying the new file brings the active request back.
    wmc_provmgr_fini();
    ASSERT_EQ(wmc_provmgr_init(), 0);
    ASSERT_EQ(wmc_init_event_with_recovery(), 0) << WmcLogLines::text();
    EXPECT_NE(wmc_get_provInfo_by_id(active.c_str(), nullptr), nullptr);
    // Request 2 was not carried over, so its id is known from the SWITCH_LOG record alone. Without
    // it the next request would be numbered 2 again.
    EXPECT_EQ(get_the_most_recent_request_id(), 2);
    wmc_event_fini(0);
}

TEST_F(ProvmgrTest, ASwitchWithNothingNewLeavesTheFilesButLogsTheSwitch) {
    TempDir work;
    ASSERT_EQ(wmc_event_init("1.0", work.path().c_str(), nullptr), 0);
    ASSERT_EQ(wmc_event_open_append(0), 0);
    writeFile(work / "vy.events.1", "old1\n");
    // Closed for the reading of the starting contents and opened again for the switch.
    wmc_event_close_file(0);
    const std::string before = readFile(work / "vy.events");
    ASSERT_EQ(wmc_event_open_append(0), 0);
    wmc_event_switch_setting(10, 1, 1);
    wmc_event_counter_increase();
    clock_.advance(1);
    wmc_event_switch_if_due();
    ASSERT_EQ(wmc_event_is_switching(), 1) << WmcLogLines::text();
    EXPECT_EQ(wmc_event_switch_wait(), 0);
    wmc_event_close_file(0);
    EXPECT_EQ(WmcLogLines::count("_wmc_event_switch_postaction: No events switched"), 1) << WmcLogLines::text();
    const std::string live = readFile(work / "vy.events");
    // The old contents must still be there byte for byte, followed by exactly one line, the record
    // of the switch. The existing history file has not moved either, and no working file is left.
    ASSERT_EQ(live.compare(0, before.size(), before), 0) << live;
    EXPECT_EQ(live.substr(before.size()).rfind("\"SWITCH_LOG\" \"1.0\" ", 0), 0u) << live;
    EXPECT_EQ(std::count(live.begin() + static_cast<long>(before.size()), live.end(), '\n'), 1) << live;
    EXPECT_EQ(readFile(work / "vy.events.1"), "old1\n");
    for (const char* left : {"vy.events.2", "vy.events.0", "vy.events.temp", "vy.events.temp.1"})
        EXPECT_FALSE(std::filesystem::exists(work / left)) << left;
    wmc_event_fini(0);
}

// The switch thread takes no signal meant for the host program and leaves
// the program's handlers as they are.
std::atomic<long> termTakenBy{0};
// Stores the id of the thread that ran the handler and does nothing else, as little may be done
// inside a signal handler.
void takeTerm(int) {
    termTakenBy = static_cast<long>(syscall(SYS_gettid));
}

TEST_F(ProvmgrTest, TheSwitchThreadBlocksTheProgramsSignals) {
    TempDir work;
    ASSERT_EQ(wmc_event_init("1.0", work.path().c_str(), nullptr), 0);
    ASSERT_EQ(wmc_event_open_append(0), 0);
    ASSERT_EQ(submit(request("job1", {sub({{act(PROV_REQ_POWEROFF, "vm1", 1, 1)}})})), "1");
    struct sigaction mine = {}, oldTerm = {}, oldInt = {}, nowTerm = {}, nowInt = {};
    mine.sa_handler = takeTerm;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &mine, &oldTerm), 0);
    sigaction(SIGINT, nullptr, &oldInt);
    termTakenBy = 0;
    wmc_event_switch_setting(10, 1, 1);
    wmc_event_counter_increase();
    clock_.advance(1);
    // Held here, the event-file lock keeps the thread from completing.
    _wmc_lock_resource_ent(dok::eventFileLock());
    wmc_event_switch_if_due();
    ASSERT_EQ(wmc_event_is_switching(), 1) << WmcLogLines::text();
    std::string entering;
    // The wait ends when the thread has logged its entry. Its line begins with the thread id,
    // which is then used to find the thread under /proc.
    ASSERT_TRUE(waitFor([&] {
        for (const std::string& l : WmcLogLines::lines())
            if (l.find("_wmc_event_switch_thread: entering ...") != std::string::npos)
                entering = l;
        return !entering.empty();
    }));
    const long tid = atol(entering.c_str() + 1);  // "[tid] ..."
    std::string status = readFile("/proc/self/task/" + std::to_string(tid) + "/status");
    size_t at = status.find("SigBlk:");
    ASSERT_NE(at, std::string::npos) << status;
    // SigBlk is a hexadecimal mask in which signal n is bit n - 1; SIGTERM, number 15, is bit 14,
    // or 0x4000.
    unsigned long long blocked = strtoull(status.c_str() + at + 7, nullptr, 16);
    for (int sig : {SIGTERM, SIGINT, SIGCHLD, SIGALRM, SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN, SIGTSTP})
        EXPECT_NE(blocked & (1ull << (sig - 1)), 0u) << strsignal(sig);
    // Sent to the whole process, so the kernel may give it to any thread that does not block it.
    // The thread being alive at this moment, held by the lock, is what makes the check meaningful.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(waitFor([] { return termTakenBy.load() != 0; }));
    EXPECT_NE(termTakenBy.load(), tid) << "the switch thread took SIGTERM";
    // Has to come before the wait, since the thread needs this lock to finish.
    _wmc_unlock_resource_ent(dok::eventFileLock());
    EXPECT_EQ(wmc_event_switch_wait(), 0);
    sigaction(SIGTERM, nullptr, &nowTerm);
    sigaction(SIGINT, nullptr, &nowInt);
    EXPECT_EQ(nowTerm.sa_handler, takeTerm) << "the program's handler stays";
    EXPECT_EQ(nowInt.sa_handler, oldInt.sa_handler);
    // Put back so that later tests in the same program have the original handler.
    sigaction(SIGTERM, &oldTerm, nullptr);
    wmc_event_close_file(0);
    EXPECT_NE(readFile(work / "vy.events").find("\"SWITCH_LOG\""), std::string::npos) << "and the switch completes";
    wmc_event_fini(0);
}

// ---- Killed at any moment --------------------------------------------------------------

// A writer killed (SIGKILL) at arbitrary moments while it registers,
// advances, deletes and cleans requests, a switch after every clean running
// while the writer appends:
// after each kill the live file and the history files hold whole records
// only, and a restart brings back every request the writer had registered
// and not begun to clean, at the step it had reached.
class ProvmgrCrashTest : public ProvmgrTest {
protected:
    static constexpr int kVms = 500;
    // Replaces the small world with 500 running VMs on one hypervisor. The array has one place
    // more than there are VMs and calloc leaves it null.
    void SetUp() override {
        ProvmgrTest::SetUp();
        if (HasFatalFailure())
            return;
        Batch b;
        b.hvs({libHv("hyp-1", "hv1")});
        b.b.vms = static_cast<zurMachine_t**>(calloc(kVms + 1, sizeof(zurMachine_t*)));
        b.b.vmCount = kVms;
        for (int i = 0; i < kVms; i++)
            b.b.vms[i] = libVm(("v" + std::to_string(i)).c_str(), "hv1", nullptr, 1);
        ASSERT_EQ(pass(b), 0);
    }
    std::string path(const char* name) const { return work_ / name; }
    // One line per event, each line one write, so a kill leaves whole lines.
    void note(const std::string& line) const {
        // Opened and closed for each line, so the writer, the restarting child and the parent
        // share no stream. A completed write stays after the process is killed. On an error the
        // child leaves by _exit, which skips the test program's own clean-up.
        int fd = open(path("journal").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::string l = line + "\n";
        if (fd >= 0 && write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            _exit(4);
        close(fd);
    }
    struct Expected {
        bool triggered = false;
    };
    // Registered and never cleaned, by the writer's own account.
    std::map<std::string, Expected> expected() const {
        std::map<std::string, Expected> out;
        std::istringstream in(readFile(path("journal")));
        // Replays the journal: + adds a request, - removes it and t notes the trigger. The writer
        // notes a + or t after the event-file record and a - before the deletion. A kill between
        // the two thus leaves the journal asking for less than the file holds, not for more.
        for (std::string op, id; in >> op >> id;) {
            if (op == "+")
                out[id];
            else if (op == "-")
                out.erase(id);
            else if (op == "t" && out.count(id) != 0)
                out[id].triggered = true;
        }
        return out;
    }
    static provInfo* oldest() {
        provInfo* best = nullptr;
        list_t* all = wmc_provmgr_requests();
        // The list is circular with its head as the end mark. Ids are compared as numbers, since
        // as text "10" would come before "9".
        for (listEntry_t* le = all->forw; le != reinterpret_cast<listEntry_t*>(all); le = le->forw) {
            auto* p = reinterpret_cast<provInfo*>(le);
            if (best == nullptr || atoll(p->reqID) < atoll(best->reqID))
                best = p;
        }
        return best;
    }
    // One round of the writer, in the child.
    void writerRound(long round) {
        // The first round is the start of a fresh process over the files of the one before. The
        // fake clock begins again at its base time in each child, so it is moved past the latest
        // record. The switch settings allow three history files and ask for one second and one
        // cleaned request.
        if (round == 0) {
            if (wmc_event_init("1.0", work_.path().c_str(), nullptr) != 0)
                _exit(3);
            // The clock goes on from the last record, as it would.
            clock_.set(static_cast<time_t>(latestTime(path("vy.events"))) + 1);
            wmc_init_event_parameters();
            wmc_event_switch_setting(3, 1, 1);
            clock_.advance(1);
            // A switch due after the replay starts here too.
            if (wmc_init_event_with_recovery() != 0)
                _exit(3);
        }
        if (wmc_provmgr_requests()->numEnts >= 2) {
            // The id is copied before the deletion because the request it comes from is freed by
            // the cleaning. Removing the oldest whenever two exist keeps the number of open
            // requests small and makes a switch due in each such round.
            std::string id = oldest()->reqID;
            note("- " + id);
            wmc_delete_prov_request(id.c_str(), 0);
            if (provInfo* p = wmc_get_provInfo_by_id(id.c_str(), nullptr))
                wmc_clean_prov_request(p);
        }
        // The switch the clean made due runs while the round appends.
        clock_.advance(1);
        wmc_event_switch_if_due();
        // Every request powers off a VM of its own: one that was being
        // powered off when the writer stopped shows so after its restart.
        const int64_t next = get_the_most_recent_request_id() + 1;
        const std::string job = "job" + std::to_string(next), vm = "v" + std::to_string(next % kVms);
        std::string id = submit(request(job.c_str(), {sub({{act(PROV_REQ_POWEROFF, vm.c_str(), 1, 1)}})}));
        if (!id.empty()) {
            note("+ " + id);
            if (wmc_log_action_trigger(id.c_str(), 1, 1, 1, ("z" + id).c_str(), vm.c_str()) == 0)
                note("t " + id);
        }
        // The round ends with no switch running, so the next one can start its own.
        wmc_event_switch_wait();
    }
    static int64_t latestTime(const std::string& file) {
        // Starts from the clock's base time, so a missing or empty file gives a usable value. The
        // reader returns null for a line it cannot read as well as at the end, which is why feof
        // ends the loop.
        int64_t latest = 1700000000;
        FILE* fp = fopen(file.c_str(), "r");
        int lines = 0;
        while (fp != nullptr && !feof(fp))
            if (wmc_eventrec_t* r = _wmc_get_event_record_ex(fp, &lines))
                latest = std::max(latest, r->time);
        if (fp != nullptr)
            fclose(fp);
        return latest;
    }
    // What is not a whole record in an event file ("" when all are).
    static std::string brokenLines(const std::string& file) {
        std::string text = readFile(file);
        if (!text.empty() && text.back() != '\n')
            return file + ": the last line has no newline";
        if (text.rfind("#", 0) != 0)
            return file + ": no header";
        FILE* fp = fopen(file.c_str(), "r");
        int lines = 0, records = 0;
        // Counts the records that read against the lines seen. A null result is either a bad line,
        // which leaves records behind lines, or the end of the file.
        for (;;) {
            if (_wmc_get_event_record_ex(fp, &lines) != nullptr)
                ++records;
            else if (feof(fp))
                break;
        }
        fclose(fp);
        return records == lines ? "" : file + ": " + std::to_string(lines - records) + " lines do not read";
    }
    // A restart over the files, in a child of its own: "" or what is wrong.
    std::string restartAndCheck() {
        const std::string verdict = path("verdict");
        unlink(verdict.c_str());
        // Recovering in a child leaves the parent's manager and tables as SetUp made them for the
        // next draw. The child cannot return text, so it writes its findings to a file; the old
        // one is removed first, and the exit status tells a crash from an empty verdict.
        pid_t pid = fork();
        if (pid == 0) {
            std::string why;
            if (wmc_event_init("1.0", work_.path().c_str(), nullptr) != 0 || wmc_init_event_with_recovery() != 0)
                why = "the recovery failed";
            for (const auto& [id, e] : expected()) {
                provInfo* p = wmc_get_provInfo_by_id(id.c_str(), nullptr);
                if (p == nullptr) {
                    why += " request " + id + " lost";
                    continue;
                }
                if (p->subrequests == nullptr || p->subrequests->count != 1) {
                    why += " request " + id + " without its sub-request";
                    continue;
                }
                auto* s = static_cast<subProvInfo*>(p->subrequests->next->element);
                auto* a = static_cast<actionInfo*>(reinterpret_cast<stepInfo*>(s->steps->forw)->actions->next->element);
                // A request whose trigger was noted must come back with the same library id and
                // with both action and request in progress. If the kill came before that note,
                // being present with its one sub-request is enough.
                if (e.triggered && (a->zurActionId == nullptr || "z" + id != a->zurActionId ||
                                    a->state != PROV_REQ_IN_PROGRESS || p->state != PROV_REQ_IN_PROGRESS))
                    why += " request " + id + " not at its step";
            }
            writeFile(verdict, why);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "the restart died";
        return readFile(verdict);
    }
    TempDir work_;
};

TEST_F(ProvmgrCrashTest, KillsDuringAppendsAndSwitchesLoseNoActiveRequest) {
    int switches = 0;
    for (unsigned draw = 0; draw < 12; draw++) {
        SCOPED_TRACE("draw " + std::to_string(draw));
        // Every other kill waits until a switch is under way (its new file
        // exists), the others land wherever the writer is.
        auto aim = [this, draw] {
            // The result of the wait is not used: if no switch comes up in time, the kill simply
            // lands wherever the writer is.
            if (draw % 2 == 1)
                waitFor([this] { return std::filesystem::exists(path("vy.events.temp.1")); });
        };
        // The last argument differs per draw but is the same in every run, which varies the
        // moments of the kills between draws.
        int rounds = killMidLoop([this](long round) { writerRound(round); }, aim, draw * 7919u + 3u);
        ASSERT_GT(rounds, 0) << "the writer stopped before its first round";
        EXPECT_EQ(brokenLines(path("vy.events")), "");
        // The settings allow three history files, so .1 to .3 may exist and .4 must not. Each one
        // found counts as a sign that a switch was completed.
        for (int n = 1; n <= 3; n++) {
            std::string history = path(("vy.events." + std::to_string(n)).c_str());
            if (std::filesystem::exists(history)) {
                ++switches;
                EXPECT_EQ(brokenLines(history), "");
            }
        }
        EXPECT_FALSE(std::filesystem::exists(path("vy.events.4")));
        EXPECT_EQ(restartAndCheck(), "") << readFile(path("journal"));
    }
    // Guards against a test that passes because nothing was ever switched.
    EXPECT_GT(switches, 0) << "no switch happened";
    EXPECT_GE(expected().size(), 1u);
}

// Occurrences of what in text.
int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The settings that make the next check start a switch, after one cleaned
// request and a second.
void makeSwitchDue(FakeClock& clock) {
    wmc_init_event_parameters();
    // The setting takes the present moment as the time of the last switch, so the clock has to
    // move after it.
    wmc_event_switch_setting(10, 1, 1);
    wmc_event_counter_increase();
    clock.advance(1);
}

// The thread replaces the live file only under the event-file lock, after
// copying what the pass appended since its last catch-up; from then on the
// pass's stream appends to the new file, before the pass has heard the
// switch is over.
TEST_F(ProvmgrTest, RecordsWrittenAroundTheHandOverLandOnceInTheNewFile) {
    TempDir work;
    ASSERT_EQ(wmc_event_init("1.0", work.path().c_str(), nullptr), 0);
    ASSERT_EQ(wmc_event_open_append(0), 0);
    std::string active = submit(request("job1", {sub({{act(PROV_REQ_POWEROFF, "vm1", 1, 1)}})}));
    ASSERT_EQ(active, "1");
    wmc_event_close_file(0);
    const std::string before = readFile(work / "vy.events");
    ASSERT_EQ(wmc_event_open_append(0), 0);
    makeSwitchDue(clock_);
    // With the lock held by the test, the thread can copy but not replace the live file. The state
    // just before the hand-over thus lasts as long as the test needs it.
    _wmc_lock_resource_ent(dok::eventFileLock());
    wmc_event_switch_if_due();
    ASSERT_EQ(wmc_event_is_switching(), 1) << WmcLogLines::text();
    ASSERT_TRUE(waitFor([] { return WmcLogLines::count("_wmc_event_switch_thread: handing over") == 1; }))
        << WmcLogLines::text();
    // The thread has made its copy durable and waits for the lock.
    EXPECT_EQ(wmc_log_action_trigger(active.c_str(), 1, 1, 1, "during-hand-over", "vm1"), 0);
    // The old contents still lead the file, so the record went to the old file. The thread has to
    // catch up with it after it gets the lock.
    EXPECT_EQ(readFile(work / "vy.events").substr(0, before.size()), before) << "replaced without the lock";
    _wmc_unlock_resource_ent(dok::eventFileLock());
    ASSERT_TRUE(waitFor([] { return WmcLogLines::count("_wmc_event_switch_thread: leaving ...") == 1; }));
    // The thread is finished, yet the switch counts as under way until wmc_event_switch_wait
    // collects it. A record written in between must already go to the new file.
    EXPECT_EQ(wmc_event_is_switching(), 1) << "no pass has noted the end yet";
    EXPECT_EQ(wmc_log_action_trigger(active.c_str(), 1, 1, 1, "after-hand-over", "vm1"), 0);
    EXPECT_EQ(wmc_event_switch_wait(), 0);
    EXPECT_EQ(wmc_log_action_trigger(active.c_str(), 1, 1, 1, "after-the-end", "vm1"), 0);
    wmc_event_close_file(0);

    const std::string live = readFile(work / "vy.events");
    EXPECT_EQ(occurrences(live, "\"PROVREQ_NEW\""), 1) << live;
    // Each marker is looked for once and behind the one before it. SWITCH_LOG stands between the
    // last two because it is written when the end of the switch is noted.
    size_t at = 0;
    for (const char* id : {"during-hand-over", "after-hand-over", "SWITCH_LOG", "after-the-end"}) {
        EXPECT_EQ(occurrences(live, id), 1) << id << "\n" << live;
        EXPECT_GT(live.find(id), at) << id << " out of order\n" << live;
        at = live.find(id);
    }
    EXPECT_EQ(occurrences(readFile(work / "vy.events.1"), "\"PROVREQ_NEW\""), 1);
    for (const char* left : {"vy.events.0", "vy.events.temp", "vy.events.temp.1", "vy.events.2"})
        EXPECT_FALSE(std::filesystem::exists(work / left)) << left;
    wmc_event_fini(0);
}

// A line that does not read is passed over: the active request's records
// after it are carried too.
TEST_F(ProvmgrTest, ASwitchCarriesTheRecordsAfterADamagedLine) {
    TempDir work;
    ASSERT_EQ(wmc_event_init("1.0", work.path().c_str(), nullptr), 0);
    ASSERT_EQ(wmc_event_open_append(0), 0);
    std::string active = submit(request("job1", {sub({{act(PROV_REQ_POWEROFF, "vm1", 1, 1)}})}));
    wmc_event_close_file(0);
    // The damaged line is added by hand while the stream is closed; the record that matters is
    // then logged normally behind it.
    writeFile(work / "vy.events", readFile(work / "vy.events") + "\"ACTION_TRIGGER\" damaged\n");
    ASSERT_EQ(wmc_event_open_append(0), 0);
    EXPECT_EQ(wmc_log_action_trigger(active.c_str(), 1, 1, 1, "after-the-damage", "vm1"), 0);
    makeSwitchDue(clock_);
    wmc_event_switch_if_due();
    EXPECT_EQ(wmc_event_switch_wait(), 0);
    wmc_event_close_file(0);
    const std::string live = readFile(work / "vy.events");
    EXPECT_EQ(occurrences(live, "after-the-damage"), 1) << live;
    // The line that does not read is not copied, so the new file is free of it.
    EXPECT_EQ(occurrences(live, "damaged"), 0) << live;
    wmc_event_fini(0);
}

// A switch killed after its new file replaced the live one and before the
// history shift leaves the archive ".0" alone; one killed before the
// replacement leaves it beside the new file ".temp.1", its records still in
// the live file. The next switch keeps the first in the history and drops
// the second.
TEST_F(ProvmgrTest, TheNextSwitchKeepsAnArchiveItsSwitchLeftAfterTheReplacement) {
    struct Case {
        const char* name;
        const char* job;
        const char* vm;
        bool newFileLeft;
        const char* expect2;  // vy.events.2 after the switch
        const char* expect3;
    };
    // In the first case the left-over archive becomes .2 and pushes old1 to .3. In the second it
    // is dropped, so old1 becomes .2 and there is no .3. Job and VM differ per case because the
    // manager still holds the first request while the second runs.
    const Case cases[] = {
        {"killed after the replacement", "job1", "vm1", false, "archived\n", "old1\n"},
        {"killed before the replacement", "job2", "vm4", true, "old1\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        ASSERT_EQ(wmc_event_init("1.0", work.path().c_str(), nullptr), 0);
        ASSERT_EQ(wmc_event_open_append(0), 0);
        ASSERT_FALSE(submit(request(c.job, {sub({{act(PROV_REQ_POWEROFF, c.vm, 1, 1)}})})).empty());
        writeFile(work / "vy.events.1", "old1\n");
        writeFile(work / "vy.events.0", "archived\n");
        if (c.newFileLeft)
            writeFile(work / "vy.events.temp.1", "#80\n");
        makeSwitchDue(clock_);
        wmc_event_switch_if_due();
        ASSERT_EQ(wmc_event_is_switching(), 1) << WmcLogLines::text();
        EXPECT_EQ(wmc_event_switch_wait(), 0);
        // The file replaced by this switch is the newest archive in both cases, ahead of whatever
        // was left over.
        EXPECT_NE(readFile(work / "vy.events.1").find("\"PROVREQ_NEW\""), std::string::npos) << "the new archive";
        EXPECT_EQ(readFile(work / "vy.events.2"), c.expect2);
        if (c.expect3 != nullptr)
            EXPECT_EQ(readFile(work / "vy.events.3"), c.expect3);
        else
            EXPECT_FALSE(std::filesystem::exists(work / "vy.events.3"));
        wmc_event_fini(0);
    }
}

TEST_F(ProvmgrTest, ADisabledSwitchLeavesTheLiveFile) {
    TempDir work;
    ASSERT_EQ(wmc_event_init("1.0", work.path().c_str(), nullptr), 0);
    ASSERT_EQ(wmc_event_open_append(0), 0);
    ASSERT_EQ(submit(request("job1", {sub({{act(PROV_REQ_POWEROFF, "vm1", 1, 1)}})})), "1");
    wmc_event_close_file(0);
    std::string before = readFile(work / "vy.events");
    ASSERT_EQ(wmc_event_open_append(0), 0);
    wmc_event_switch_setting(10, 1, 1);
    wmc_event_counter_increase();
    clock_.advance(1);
    // Count and time already make the switch due, so the disabling is the one reason left why none
    // starts.
    EXPECT_EQ(wmc_event_disable_switch_events(), 0);
    wmc_event_switch_if_due();
    EXPECT_EQ(wmc_event_is_switching(), 0);
    wmc_event_close_file(0);
    EXPECT_EQ(readFile(work / "vy.events"), before);
    wmc_event_fini(0);
}

}  // namespace
}  // namespace dok::test
