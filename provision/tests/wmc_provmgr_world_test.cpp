// The provisioning manager over the shared world file, its tables filled by
// a synchronous inventory pass from the stand-in library: what each opcode
// starts with, deferrals, refused requests, the library's answers as the
// library thread files them, the embedder's absent callbacks and the locks
// in a forked child.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "provision/rv_zur.h"
#include "provision/wmc_conf.h"
#include "provision/tests/wmc_resmgr_fixture.h"
#include "provision/wmc_provmgr.h"
#include "provision/wmc_provmgr_internal.h"
#include "tests/support/fresh_process.h"

namespace dok::test {
namespace {

// World (provision/tests/data/world.txt): hv1 (library id hyp-1) with vm1
// off and vm2 on, hv2 (hyp-2) with vm3 suspended, pm1 (pm-1) off; the
// template "small" (t-small) of group rg1.
class ProvWorld : public ResmgrTest {
protected:
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here, or the configuration would be loaded over a half-built world.
    void SetUp() override {
        ResmgrTest::SetUp();
        if (HasFatalFailure())
            return;
        // The probe's configuration: the templates "small_vm" and
        // "small_plain" over the library's "small", rg1 a group that may
        // create VMs.
        ASSERT_EQ(wmc_init_rv_conf(DOK_TEST_DATA "/inventory/vy_conf.c1.xml", &_gparams), 0) << WmcLogLines::text();
        // The configuration brings its own connect string. It is replaced by the one of this
        // test's world, allocated with strdup because these strings are released with free.
        free(_gparams.connect_string);
        _gparams.connect_string = strdup(world_.connect().c_str());
        fresh();
    }
    // Taken down in the reverse order of SetUp: the manager first, then the configuration, then
    // the world under both.
    void TearDown() override {
        wmc_provmgr_fini();
        wmc_fini_rv_conf();
        ResmgrTest::TearDown();
    }
    // The manager and the tables as the world file has them, afresh.
    void fresh(bool asynchronous = false) {
        // Starts with the two fini calls because it runs again and again: once from SetUp and then
        // in many tests once for each case, on top of a manager that is already up.
        wmc_provmgr_fini();
        _wmc_resmgr_fini();
        // The inventory pass below is to run synchronously whatever the caller asked for. The
        // caller's choice is set only afterwards, but before wmc_provmgr_init, so that the manager
        // comes up in the mode the test wants.
        _gparams.disable_asynch = 1;
        ASSERT_EQ(_wmc_resmgr_init(), 0);
        ASSERT_EQ(wmc_init_resmgr_parameters(), 0);
        // A pass in full mode would power the suspended VM without a job
        // off at once, by a call of its own.
        _gparams.mode |= WMC_MODE_REDUCED_INVENTORY;
        // The result is kept and checked only after the mode bit is cleared again. ASSERT_EQ
        // returns from the function at once, and a failure would otherwise leave the reduced mode
        // on in the global parameters.
        int rc = wmc_update_inventory_ex(0);
        _gparams.mode &= ~WMC_MODE_REDUCED_INVENTORY;
        ASSERT_EQ(rc, 0) << WmcLogLines::text();
        _gparams.disable_asynch = asynchronous ? 0 : 1;
        ASSERT_EQ(wmc_provmgr_init(), 0);
        wmc_init_request_id(0);
        // The tests count log lines exactly, so what the set-up logged must not be among them.
        WmcLogLines::clear();
    }

    // Builds a request from the inside out: the action goes into a step, the step into a
    // sub-request and that into the request, which the caller then passes to submit.
    static wmc_prov_request_t* one(const char* workinfo, wmc_prov_action_t* a) {
        wmc_prov_step_t* st = wmc_create_prov_step();
        wmc_prov_step_addaction(st, a);
        wmc_prov_subrequest_t* s = wmc_create_prov_subrequest();
        wmc_prov_subrequest_addstep(s, st, 1);
        wmc_prov_request_t* r = wmc_create_prov_request("tester", "", workinfo, initLink());
        wmc_prov_request_addsubrequest(r, s);
        return r;
    }
    // One sub-request of two steps of one action each.
    static wmc_prov_request_t* two(const char* workinfo, wmc_prov_action_t* a, wmc_prov_action_t* b) {
        // Takes the request from one() and hangs a second step on its only sub-request. The list
        // starts with a head entry, so the first real element is the one after it.
        wmc_prov_request_t* r = one(workinfo, a);
        auto* s = static_cast<wmc_prov_subrequest_t*>(r->subrequests->next->element);
        wmc_prov_step_t* st = wmc_create_prov_step();
        wmc_prov_step_addaction(st, b);
        wmc_prov_subrequest_addstep(s, st, 1);
        return r;
    }
    static std::string submit(wmc_prov_request_t* r) { return submitProvRequest(r); }
    // Looks the request up by id. It must be registered, since the helpers below go straight into
    // the result.
    static provInfo* req(const std::string& id) { return wmc_get_provInfo_by_id(id.c_str(), nullptr); }
    static subProvInfo* sub1(provInfo* p) { return static_cast<subProvInfo*>(p->subrequests->next->element); }
    // Steps are chained through links of their own, so the link itself is cast to the step.
    // Sub-requests and actions sit in lists whose entries point to them, hence the element field
    // there. All three helpers need a list that is not empty.
    static stepInfo* step1(provInfo* p) { return reinterpret_cast<stepInfo*>(sub1(p)->steps->forw); }
    static actionInfo* action1(provInfo* p) { return static_cast<actionInfo*>(step1(p)->actions->next->element); }
    // The library calls made since the mark, one a line.
    std::string callsSince(size_t mark) const {
        // The mark is the length of the log at an earlier moment, so the text behind it is what
        // was added since. Nothing added means mark equals the size and the result is empty.
        std::string all = world_.callLog();
        return mark < all.size() ? all.substr(mark) : "";
    }
};

int migLimits[3];
// Answers by kind alone, whatever the host. With kind 1 set to 5 and kind 2 set to 7, the
// migration is expected to end in "5 7"; without the callback it ends in "0 0".
void fakeLivemigLimits(const char*, int kind, int* limit) {
    *limit = migLimits[kind];
}

TEST_F(ProvWorld, EachOpcodeStartsWithItsOneCall) {
    // Library ids where the library needs its own (the hypervisor of a
    // power-on or restore, a physical machine), host names where it takes
    // names (move, migration, snapshots); memory 0 takes the VM's maxmem.
    struct Case {
        // In this table mtype is 4 for the cases on VMs and 2 for the one on the physical machine.
        // The text in call must match the log in full, so a second library call would fail the
        // case as well.
        int opcode, mtype;
        const char* machid;
        const char* host;
        long memory;
        int vcpus;
        const char* file;
        bool limits;
        const char* call;
    } cases[] = {
        {PROV_REQ_NEWVM, 4, "vm1", "hv1", 0, 0, "", false, "zur_PowerOnVMOnAHost vm1 hyp-1 mem=2048 vcpus=0\n"},
        {PROV_REQ_POWERON, 4, "vm1", "hv1", 2048, 2, "", false, "zur_PowerOnVMOnAHost vm1 hyp-1 mem=2048 vcpus=2\n"},
        {PROV_REQ_POWERON, 2, "pm1.example", "", 0, 0, "", false, "zur_PowerOnPM pm-1\n"},
        {PROV_REQ_RESTOREVM, 4, "vm3", "hv2", 0, 0, "", false, "zur_RestoreVMOnAHost vm3 hyp-2\n"},
        {PROV_REQ_POWEROFF, 4, "vm2", "", 0, 0, "", false, "zur_ShutdownVM vm2 -\n"},
        {PROV_REQ_POWEROFF_FORCEFULLY, 4, "vm2", "", 0, 0, "", false, "zur_ForceShutdownVM vm2 -\n"},
        {PROV_REQ_SAVEVM, 4, "vm2", "", 0, 0, "", false, "zur_SaveVM vm2 -\n"},
        {PROV_REQ_UNINSTALL_VM, 4, "vm1", "", 0, 0, "", false, "zur_UnInstallVM vm1 -\n"},
        {PROV_REQ_MOVEVM, 4, "vm2", "hv2", 0, 0, "", false, "zur_MoveVM vm2 hv2\n"},
        {PROV_REQ_LIVEMIGRATEVM, 4, "vm2", "hv2", 0, 0, "", false, "zur_MigrateVM vm2 hv2 1 0 0\n"},
        {PROV_REQ_LIVEMIGRATEVM, 4, "vm2", "hv2", 0, 0, "", true, "zur_MigrateVM vm2 hv2 1 5 7\n"},
        {PROV_REQ_CHECKPOINTVM, 4, "vm2", "hv1", 0, 0, "/ck/a", false, "zur_TakeSnapShot4VM vm2 /ck/a hv1\n"},
        {PROV_REQ_RESTARTVM, 4, "vm1", "hv1", 0, 0, "/ck/b", false, "zur_RevertSnapShot4VM vm1 /ck/b hv1\n"},
        {PROV_REQ_DELETE_CHECKPOINT, 4, "vm1", "hv1", 0, 0, "/ck/b", false, "zur_DeleteSnapShot4VM vm1 /ck/b\n"},
    };
    migLimits[1] = 5;
    migLimits[2] = 7;
    // The cases that revert to and delete /ck/b on vm1 need that snapshot to exist in the world.
    // The checkpoint case makes its own, /ck/a on vm2.
    world_.append("snapshot vm1 file=/ck/b");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Each case needs untouched tables: many of them act on the same vm1 or vm2, and the case
        // before has left its request in progress there.
        fresh();
        _gparams.livemig_limits = c.limits ? fakeLivemigLimits : nullptr;
        std::string id = submit(one("job1", wmc_create_prov_action_ex(c.opcode, c.mtype, "", c.memory, c.vcpus, 1,
                                                                      c.machid, c.host, 0x1, "", c.file)));
        ASSERT_NE(id, "") << WmcLogLines::text();
        // Marked after the submit, so that only the calls made by starting the request are
        // compared.
        size_t mark = world_.callLog().size();
        ASSERT_EQ(do_provision_request_by_id(id.c_str()), 0) << WmcLogLines::text();
        EXPECT_EQ(callsSince(mark), c.call);
        actionInfo* a = action1(req(id));
        // fresh() without an argument selects the synchronous mode, so the library has already
        // answered when the start returns: the id is filed, no retry is flagged and the step waits
        // for the action to finish.
        EXPECT_NE(a->zurActionId, nullptr);
        EXPECT_EQ(a->flags & ACTINFO_RETRY, 0u);
        EXPECT_EQ(step1(req(id))->state, PROV_REQ_IN_PROGRESS);
    }
    _gparams.livemig_limits = nullptr;

    // The key a call is filed under.
    EXPECT_STREQ(wmc_rv_prov_req_key("12", 1, 2, 3), "12.1.2.3");
}

TEST_F(ProvWorld, StartsWaitForTheInventoryAndTheGracePeriod) {
    // A machine handed back to its job a moment ago waits out the grace
    // period before it is taken again; the next check starts it after.
    _gparams.reprovision_grace_period = 600;
    // The grace period of 600 seconds runs from this moment, which is the test clock's present
    // time.
    machine("vm2")->latestWorkinfoFinished = clock_.seconds();
    std::string id = submit(one("job1", wmc_create_prov_action(PROV_REQ_POWEROFF, 4, "", 0, 0, 1, "vm2", "", 1)));
    ASSERT_NE(id, "") << WmcLogLines::text();
    size_t mark = world_.callLog().size();
    // A deferral is no failure: the start returns 0 and the action stays new, with a flag that
    // says why it waits.
    ASSERT_EQ(do_provision_request_by_id(id.c_str()), 0);
    actionInfo* a = action1(req(id));
    EXPECT_EQ(a->state, PROV_REQ_NEW);
    EXPECT_NE(a->flags & ACTINFO_IN_GRACE, 0u);
    EXPECT_EQ(WmcLogLines::count("do_provision_action: machine <vm2> is in grace period"), 1) << WmcLogLines::text();
    // Tests the edge of the period. After 599 of the 600 seconds the check still makes no call;
    // one second more makes 600, and at exactly that age the machine is taken.
    clock_.advance(599);
    ASSERT_EQ(check_provision_action(req(id), sub1(req(id)), step1(req(id)), a), 0);
    EXPECT_EQ(callsSince(mark), "");
    clock_.advance(1);
    ASSERT_EQ(check_provision_action(req(id), sub1(req(id)), step1(req(id)), a), 0) << WmcLogLines::text();
    EXPECT_EQ(callsSince(mark), "zur_ShutdownVM vm2 -\n");
    EXPECT_EQ(a->flags & ACTINFO_IN_GRACE, 0u);
    EXPECT_NE(a->zurActionId, nullptr);

    // Before the inventory was ever retrieved nothing starts.
    fresh();
    // Set after fresh(), whose inventory pass would otherwise count as a retrieval. This deferral
    // is marked with the retry flag, not with the grace flag of the first half.
    wmcRm.firstRetrieval = 0;
    id = submit(one("job1", wmc_create_prov_action(PROV_REQ_POWEROFF, 4, "", 0, 0, 1, "vm2", "", 1)));
    mark = world_.callLog().size();
    ASSERT_EQ(do_provision_request_by_id(id.c_str()), 0);
    EXPECT_EQ(action1(req(id))->state, PROV_REQ_NEW);
    EXPECT_NE(action1(req(id))->flags & ACTINFO_RETRY, 0u);
    EXPECT_EQ(callsSince(mark), "");
}

TEST_F(ProvWorld, AnInstallNeedsTheHypervisorsGroupAndAWorkinfo) {
    // A new VM where none is free, in a group that may create VMs: the
    // install step is inserted; it starts only for a hypervisor with a
    // group and a request with a job to hand the new VM to.
    struct Case {
        const char* workinfo;
        // Applied only after the install step has been inserted, so that it is the start of the
        // install that meets a hypervisor without a group.
        bool dropGroup;
        bool installs;
    } cases[] = {{"job1", false, true}, {"QAL", false, false}, {"", false, false}, {"job1", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("workinfo <") + c.workinfo + "> group dropped " + std::to_string(c.dropGroup));
        fresh();
        rgcb* g = wmc_add_resourceGroup("rg1", 5, WMC_RG_CREATE_VM);
        ASSERT_NE(g, nullptr);
        g->rg->attrib |= WMC_RG_CREATE_VM;
        machine("vm1")->pstate = WMC_PSTATE_IN_PROVISION;  // the only VM that could be powered on
        std::string id = submit(one(c.workinfo, wmc_create_prov_action(PROV_REQ_NEWVM, 4, "small_plain", 0, 0, 1, "", "hv1", 0)));
        ASSERT_NE(id, "") << WmcLogLines::text();
        provInfo* p = req(id);
        stepInfo* added = nullptr;
        // With no VM to power on, the step is not started as it stands; an install step comes back
        // through added. The test then starts that step's action itself instead of running the
        // whole request.
        ASSERT_EQ(do_provision_step(p, sub1(p), step1(p), &added), 0) << WmcLogLines::text();
        ASSERT_NE(added, nullptr);
        auto* install = static_cast<actionInfo*>(added->actions->next->element);
        ASSERT_EQ(install->action->opcode, PROV_REQ_INSTALL_VM);
        if (c.dropGroup) {
            // The group name is heap memory owned by the machine entry, so it is freed before the
            // pointer is cleared. A null pointer here means no group.
            free(machine("hv1.example")->resgroup);
            machine("hv1.example")->resgroup = nullptr;
        }
        size_t mark = world_.callLog().size();
        int rc = do_provision_action(p, sub1(p), added, install);
        if (c.installs) {
            EXPECT_EQ(rc, 0) << WmcLogLines::text();
            // rfind with position 0 tests for a prefix: it gives 0 only if the log begins with
            // this text. The rest of the line is left open.
            EXPECT_EQ(callsSince(mark).rfind("zur_InstallVM t-small _vm_qal_dyn__1 hv1 1", 0), 0u) << callsSince(mark);
        } else {
            // An empty workinfo and "QAL" both count as having no job to hand the VM to. These two
            // cases and the missing group end alike: -1, no library call and the same log line.
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(callsSince(mark), "");
            EXPECT_EQ(WmcLogLines::count("do_provision_action: failed to retrieve the host <hv1>"), 1)
                << WmcLogLines::text();
        }
        // The test was handed the inserted step and releases it here, after the last use of
        // install, which belongs to it.
        wmcPmFreeStepInfo(added);
    }
}

TEST_F(ProvWorld, BadRequestsAreRefusedAndTheNextIsServed) {
    // The requests are all built with the table and each is submitted once. Four are turned down
    // at the submit, which then yields an empty id. The unknown template is noticed only at the
    // start, so that request does get an id.
    struct Case {
        const char* what;
        wmc_prov_request_t* request;
        const char* message;
        bool registers;  // refused only when it starts
    } cases[] = {
        {"opcode out of range", one("job1", wmc_create_prov_action(17, 4, "", 0, 0, 1, "vm2", "hv1", 1)),
         "wmc_validate_action: opcode <17> of action is not supported", false},
        {"negative opcode", one("job1", wmc_create_prov_action(-1, 4, "", 0, 0, 1, "vm2", "hv1", 1)),
         "wmc_validate_action: opcode <-1> of action is not supported", false},
        {"machine that does not exist",
         one("job1", wmc_create_prov_action(PROV_REQ_POWEROFF, 4, "", 0, 0, 1, "vm9", "", 1)),
         "wmc_isMachineValid: machine <vm9> not found", false},
        {"save after a power-off",
         two("job1", wmc_create_prov_action(PROV_REQ_POWEROFF, 4, "", 0, 0, 1, "vm2", "", 1),
             wmc_create_prov_action(PROV_REQ_SAVEVM, 4, "", 0, 0, 1, "vm2", "", 0)),
         "machine <vm2> overlapped with the prior steps while the machine would be in <off> state", false},
        {"switch to a template that does not exist",
         one("job1", wmc_create_prov_action(PROV_REQ_SWITCHPM, 2, "nosuch", 0, 0, 1, "pm1.example", "", 1)),
         "wmc_pick_template_by_actionInfo: template name <nosuch> not found", true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // There is no fresh() in this loop, on purpose for the last check below: the same manager
        // goes through all the refusals. The log therefore has to be cleared for each case, or the
        // count of 1 would take in earlier lines.
        WmcLogLines::clear();
        size_t mark = world_.callLog().size();
        std::string id = submit(c.request);
        if (c.registers) {
            ASSERT_NE(id, "") << WmcLogLines::text();
            // A request that fails at its start stays registered in the failed state. It must be
            // deleted and then cleaned, in this order, before the count of requests is back at 0.
            EXPECT_EQ(do_provision_request_by_id(id.c_str()), -1);
            EXPECT_EQ(req(id)->state, PROV_REQ_FAILED);
            ASSERT_EQ(wmc_delete_prov_request(id.c_str(), 0), 0);
            ASSERT_EQ(wmc_clean_prov_request(req(id)), 0);
        } else {
            EXPECT_EQ(id, "");
        }
        EXPECT_EQ(WmcLogLines::count(c.message), 1) << WmcLogLines::text();
        EXPECT_EQ(callsSince(mark), "");
        EXPECT_EQ(wmc_provmgr_requests()->numEnts, 0);
    }
    // The manager goes on serving.
    size_t mark = world_.callLog().size();
    // Uses vm2 again, the machine most of the refused requests named, and another job: a refusal
    // must not leave the machine reserved.
    std::string id = submit(one("job2", wmc_create_prov_action(PROV_REQ_POWEROFF, 4, "", 0, 0, 1, "vm2", "", 1)));
    ASSERT_NE(id, "") << WmcLogLines::text();
    ASSERT_EQ(do_provision_request_by_id(id.c_str()), 0) << WmcLogLines::text();
    EXPECT_EQ(callsSince(mark), "zur_ShutdownVM vm2 -\n");
}

// ---- The library's answers as the library thread files them -------------------------

struct FakeCall {
    // What the next faked library call answers. It is a global because the library's functions are
    // plain pointers that carry no context of the test.
    int rc;
    const char* id;  // null: no action handed back
    const char* text;
};
FakeCall fakeCall;
// Hands a newly allocated action to the caller, who owns it from then on. With a null id, out is
// left untouched.
int fakeShutdown(zurConn_t, const char*, zurAction_t** out) {
    if (fakeCall.id != nullptr) {
        auto* a = static_cast<zurAction_t*>(calloc(1, sizeof(zurAction_t)));
        // An empty id in the table stands for an action that has no id, which is different from no
        // action at all; both must be taken as failures.
        a->id = *fakeCall.id != '\0' ? strdup(fakeCall.id) : nullptr;
        a->state = ZUR_ACTION_QUEUED;
        *out = a;
    }
    return fakeCall.rc;
}
const char* fakeErrmsg() {
    return fakeCall.text;
}
// A fixed number the test can recognise again in the request's errCode.
int fakeErrno() {
    return 42;
}

// Both conditions are needed, a result that is not negative and an action with an id. So 3 with
// "z2" counts, 0 without an action does not, and -1 fails although "z3" came back.
TEST_F(ProvWorld, ACallCountsOnlyWithAnActionThatHasAnId) {
    struct Case {
        FakeCall call;
        bool counts;
        const char* errMessage;  // the request's, when it fails
    } cases[] = {
        {{0, "z1", nullptr}, true, nullptr},
        {{3, "z2", nullptr}, true, nullptr},
        {{0, nullptr, nullptr}, false, nullptr},
        {{0, "", "no id given"}, false, "no id given"},
        {{-1, "z3", "no room on host"}, false, "no room on host"},
        {{-1, nullptr, "no such VM"}, false, "no such VM"},
    };
    // The function table is shared by the whole process, so it is copied whole and put back at the
    // end.
    zurClient_t saved = *zurClient;
    zurClient->ShutdownVM = fakeShutdown;
    zurClient->errmsg = fakeErrmsg;
    zurClient->Geterrno = fakeErrno;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.call.rc) + " " + (c.call.id != nullptr ? c.call.id : "no action"));
        // In asynchronous mode the start only queues the call. The test does the library thread's
        // part itself: the trigger makes the queued call, and the dequeue files its answer in the
        // action. The three must come in this order.
        fresh(true);
        fakeCall = c.call;
        std::string id = submit(one("job1", wmc_create_prov_action(PROV_REQ_POWEROFF, 4, "", 0, 0, 1, "vm2", "", 1)));
        ASSERT_NE(id, "") << WmcLogLines::text();
        ASSERT_EQ(do_provision_request_by_id(id.c_str()), 0) << WmcLogLines::text();
        provInfo* p = req(id);
        actionInfo* a = action1(p);
        ASSERT_NE(a->flags & ACTINFO_QUEUED, 0u);
        // Read after fresh() and before the call is made. The block is that of hv1, because vm2
        // runs there.
        int before = block("hv1.example")->nFailed;
        ASSERT_EQ(wmc_trigger_prov_requests(), 0);
        int rc = wmc_dequeue_rv_prov_reqResult(p, sub1(p), step1(p), a);
        if (c.counts) {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(a->zurActionId, c.call.id);
            EXPECT_EQ(a->state, PROV_REQ_IN_PROGRESS);
            EXPECT_EQ(block("hv1.example")->nFailed, before);
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(a->state, PROV_REQ_FAILED);
        EXPECT_EQ(block("hv1.example")->nFailed, before + 1) << "a VM's failure counts against its hypervisor";
        if (c.errMessage != nullptr) {
            EXPECT_STREQ(p->errMessage, c.errMessage);
            EXPECT_EQ(p->errCode, 42);
        } else {
            // The case with result 0, no action and no library text: the request fails, but there
            // is no message to record.
            EXPECT_EQ(p->errMessage, nullptr);
        }
    }
    *zurClient = saved;
}

TEST_F(ProvWorld, TheActionSnapshotIsReplacedWholeAndKeepsTheFirstOfAnId) {
    // Two records of one id in one fetch: the first is kept.
    world_.append("action dup op=zur_ShutdownVM machine=vm2 state=3");
    world_.append("action dup op=zur_ShutdownVM machine=vm2 state=4 errmsg=second");
    world_.append("action solo op=zur_SaveVM machine=vm2 state=3");
    fresh(true);
    std::string id = submit(one("job1", wmc_create_prov_action(PROV_REQ_POWEROFF, 4, "", 0, 0, 1, "vm2", "", 1)));
    ASSERT_NE(id, "") << WmcLogLines::text();
    provInfo* p = req(id);
    actionInfo* a = action1(p);
    // Points the action at the given id, freeing the one it had, and sums up what the check finds:
    // the state followed by the error text, or "none". The first record of "dup" reads "3"; the
    // second would read "4second".
    auto fetched = [&](const char* zid) {
        free(a->zurActionId);
        a->zurActionId = strdup(zid);
        zurAction_t* za = nullptr;
        EXPECT_EQ(wmc_check_action_by_id(p, sub1(p), step1(p), a, &za), 0);
        std::string what = za == nullptr ? "none" : std::to_string(za->state) + (za->errMessage != nullptr ? za->errMessage : "");
        rv_freeup_action(&za);
        return what;
    };
    ASSERT_EQ(wmc_enqueue_rv_prov_actions(), 0);
    EXPECT_EQ(fetched("dup"), "3");
    EXPECT_EQ(fetched("dup"), "none") << "taken by the check";

    // The next fetch holds only what the library has then.
    world_.rewrite("action solo op=zur_SaveVM machine=vm2 state=3\n", "");
    clock_.advance(15);
    ASSERT_EQ(wmc_enqueue_rv_prov_actions(), 0);
    // "solo" was in the first fetch and was not asked for, so finding it gone shows that the old
    // snapshot was dropped and not added to. "dup" was taken before and is back, because the
    // library still lists it.
    EXPECT_EQ(fetched("solo"), "none");
    EXPECT_EQ(fetched("dup"), "3");
}

// With bulk queries off, the check needs no fetch beforehand. The log must show a single
// zur_CheckAction, for the id that the power-off was given.
TEST_F(ProvWorld, SingleQueriesAskTheLibraryForTheOneAction) {
    _gparams.disable_bulk_query = 1;
    fresh();
    std::string id = submit(one("job1", wmc_create_prov_action(PROV_REQ_POWEROFF, 4, "", 0, 0, 1, "vm2", "", 1)));
    ASSERT_EQ(do_provision_request_by_id(id.c_str()), 0) << WmcLogLines::text();
    provInfo* p = req(id);
    actionInfo* a = action1(p);
    ASSERT_NE(a->zurActionId, nullptr);
    size_t mark = world_.callLog().size();
    zurAction_t* za = nullptr;
    ASSERT_EQ(wmc_check_action_by_id(p, sub1(p), step1(p), a, &za), 0);
    ASSERT_NE(za, nullptr);
    EXPECT_STREQ(za->id, a->zurActionId);
    rv_freeup_action(&za);
    EXPECT_EQ(callsSince(mark), std::string("zur_CheckAction ") + a->zurActionId + "\n");
    _gparams.disable_bulk_query = 0;
}

// ---- The embedder's callbacks --------------------------------------------------------

int ttlAnswer;
// The answer is set for each case, so one function serves for both expired and not expired.
int fakeTtlExpired(link_t*) {
    return ttlAnswer;
}
int aliveAnswer;
int fakeAlive(const char*) {
    return aliveAnswer;
}

// The first row, without callbacks, must give the same three results as the last, where the
// callbacks say "not expired" and "alive". The middle row shows that the opposite answers do
// change them.
TEST_F(ProvWorld, AnAbsentCallbackIsTheAnswerThatChangesNothing) {
    // vm2 is on and carries a job's workinfo; its minimum TTL has not expired.
    ASSERT_EQ(wmc_setworkinfo("vm2", 4, "job9", 0), 0);
    // Either flag on the machine could settle the question by itself; with both cleared, the
    // result depends on the callback.
    machine("vm2")->mflags &= ~static_cast<uint32_t>(TTL_EXPIRED | MAX_LIFETIME_REACHED);
    ASSERT_EQ(wmc_add_machine_in_preinstall_tab("newvm", "job1"), 0);
    struct Case {
        int (*ttl)(link_t*);
        int ttlExpired;
        int (*alive)(const char*);
        int jobAlive;
        int freeOfJobs, ttlTest, heldByTheJob;
    } cases[] = {
        {nullptr, 0, nullptr, 0, 0, 0, 1},              // not expired, alive
        {fakeTtlExpired, 1, fakeAlive, 0, 1, 1, 0},
        {fakeTtlExpired, 0, fakeAlive, 1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ttl != nullptr ? "callbacks set" : "callbacks absent");
        _gparams.is_ttl_expired = c.ttl;
        ttlAnswer = c.ttlExpired;
        _gparams.is_job_alive = c.alive;
        aliveAnswer = c.jobAlive;
        EXPECT_EQ(wmc_isMachineValid("vm2", 4, 0x10, nullptr, 0, 0), c.freeOfJobs);
        EXPECT_EQ(wmc_isMachineValid("vm2", 4, 0x80, nullptr, 0, 0), c.ttlTest);
        EXPECT_EQ(wmc_is_machine_used_by_otherjob("newvm"), c.heldByTheJob);
        // Once the job is reported dead, newvm is no longer held. The entry is put back so that
        // the next row starts from the same table.
        if (c.heldByTheJob == 0) {
            ASSERT_EQ(wmc_add_machine_in_preinstall_tab("newvm", "job1"), 0);
        }
    }
    _gparams.is_ttl_expired = nullptr;
    _gparams.is_job_alive = nullptr;
}

// ---- Locks ---------------------------------------------------------------------------

TEST_F(ProvWorld, TheLocksAreFreeInAForkedChild) {
    // Another thread holds the request and queue locks while this one
    // forks: the child's manager still registers, starts and queues.
    fresh(true);
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    // Only the forking thread lives on in the child. Locks held by this one would stay locked
    // there, with nobody left to release them.
    std::thread holder([&] {
        wmc_provmgr_lock();
        wmcPmLock(WmcPmLock::Queue);
        {
            std::lock_guard<std::mutex> lock(mu);
            held = true;
        }
        cv.notify_all();
        std::unique_lock<std::mutex> lock(mu);
        // The predicate covers a release set before the wait began as well as a spurious wake-up.
        // The locks are then given back in the reverse order of taking.
        cv.wait(lock, [&] { return release; });
        wmcPmUnlock(WmcPmLock::Queue);
        wmc_provmgr_unlock();
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        // Without this wait the fork could come before the holder has both locks, and the test
        // would prove nothing.
        cv.wait(lock, [&] { return held; });
    }
    inForkedChild([this] {
        alarm(60);  // a lock taken over from the parent would hang the child: fail it instead
        std::string id = submit(one("job1", wmc_create_prov_action(PROV_REQ_POWEROFF, 4, "", 0, 0, 1, "vm2", "", 1)));
        ASSERT_NE(id, "");
        ASSERT_EQ(do_provision_request_by_id(id.c_str()), 0);
        // In asynchronous mode the start leaves its call in the queue, and no trigger follows
        // here, so exactly one is waiting.
        EXPECT_EQ(wmc_provmgr_queued_calls(), 1);
    });
    {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
    }
    cv.notify_all();
    // The holder uses mu, cv and the flags by reference, so it must have ended before they go out
    // of scope. The join also ensures that the queue lock is free for the last check.
    holder.join();
    EXPECT_EQ(wmc_provmgr_queued_calls(), 0) << "the child's call stays the child's";
}

}  // namespace
}  // namespace dok::test
