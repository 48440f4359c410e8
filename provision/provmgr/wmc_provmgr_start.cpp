// Starting requests: steps one after the other within a sub-request, the
// actions of a step together; the steps the manager inserts where a machine
// first needs work the request did not ask for; and the library call each
// action becomes.
#include <strings.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "provision/rv_zur.h"
#include "provision/wmc_conf.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_log.h"
#include "provision/wmc_params.h"
#include "provision/wmc_provmgr_internal.h"
#include "provision/wmc_records.h"
#include "provision/wmc_resmgr.h"
#include "provision/wmc_util.h"

namespace {

// The old text is freed before the new one is copied, so text must not point into p->errMessage. A
// null text clears the message, which do_subProvision_request uses after a successful insertion.
void setErr(provInfo* p, const char* text) {
    free(p->errMessage);
    p->errMessage = text != nullptr ? strdup(text) : nullptr;
}

// A host with no machine record counts as not excluded; finding a machine then goes on and may
// still fail for other reasons.
bool hvExcluded(const char* host) {
    wmc_machine_t* m = wmc_get_machine_by_id(host, 0);
    return m != nullptr && (m->mflags & INELIGIBLE_BY_THRESHOLD) != 0;
}

// Logs why a step cannot start and keeps the reason with the request, for
// the requester and the request's finish record: -1.
__attribute__((format(printf, 3, 4))) int stepFails(provInfo* p, const char* fn, const char* fmt, ...) {
    // Longer reasons are cut to 1023 characters by vsnprintf, in the log as well as in the
    // request.
    char reason[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, sizeof reason, fmt, ap);
    va_end(ap);
    _wmc_syslog(LOG_ERR, "%s: %s", fn, reason);
    setErr(p, reason);
    return -1;
}

// Builds an action the manager adds on its own. The result may be null and belongs to the caller;
// StepInserts::insert accepts both cases and frees it, so the two calls can be nested.
wmc_prov_action_t* inserted(int opcode, int mtype, const char* template_, const char* machid, const char* host) {
    return wmc_create_prov_action(opcode, mtype, template_, -1, -1, 1, machid, host, 0);
}

// ---- The starters -------------------------------------------------------------
// One starter per opcode fills the library request of an action whose
// machine is known: kCall to hand it to the library, kNoCall when it cannot
// be made (the action is tried again), or -1 (through stepFails) when the
// step cannot start.

enum { kCall = 0, kNoCall = 1 };

// What a starter reads and fills.
struct StartCtx {
    provInfo* p;
    actionInfo* a;
    const wmc_prov_action_t* act;
    wmc_machine_t* m;         // the action's machine, null when unknown
    const char* pmid;         // its physical machine id, for a PM action
    // Borrowed from actionInfo::hostMachid, which keeps ownership. It can be null when the action
    // names no host.
    char* hostMachid;         // the library's id of the action's host
    // The starters store pointers into the action, the machine and the template here without
    // copying them, so those must outlive the hand-over in callZur.
    wmc_rv_prov_req_t* req;
};

// A VM's memory and processors: the action's, else the machine's maximum.
int vmMemory(StartCtx& c) {
    c.req->vcpus = c.act->vcpus;
    if (c.act->memory > 0)
        c.req->memory = static_cast<int>(c.act->memory);
    else if (c.m != nullptr)
        c.req->memory = static_cast<int>(c.m->maxmem);
    else
        return kNoCall;
    return kCall;
}

int startNewVm(StartCtx& c) {
    c.req->machid = c.a->machid;
    c.req->host = c.hostMachid;
    return vmMemory(c);
}

// Needs three things before the request can be filled: a host record with a resource group, the
// requester's workinfo, and a template of the wanted name in that resource group. Lacking one
// fails the step with a reason instead of leaving the action to be retried. The machine id is the
// action's own, since the VM does not exist yet and actionInfo carries no machine.
int startInstallVm(StartCtx& c) {
    static const char fn[] = "do_provision_action";
    const wmc_prov_action_t* act = c.act;
    wmc_machine_t* hv = wmc_getmachine_byhname(act->host);
    if (hv == nullptr || !wmcHasText(hv->resgroup))
        return stepFails(c.p, fn, "failed to retrieve the host <%s>", wmcHasText(act->host) ? act->host : "null");
    // The new VM's workinfo waits in the pre-install table: an install
    // without one cannot be handed to its job.
    if (wmcPmRequestWorkinfo(c.p) == nullptr)
        return stepFails(c.p, fn, "failed to retrieve the host <%s>", act->host);
    // The lookup takes the resource group from the host, so a template of the right name in
    // another group does not match.
    wmc_template_t* t = wmc_pick_1st_template_by_name_and_resource_group(act->template_, hv->resgroup);
    if (t == nullptr)
        return stepFails(c.p, fn, "failed to retrieve the template ID by template <%s>, resource group <%s>",
                         wmcOrEmpty(act->template_), hv->resgroup);
    c.req->machid = act->machid;
    c.req->host = act->host;
    c.req->tid = t->tid;
    c.req->ppsName = t->ppsName;
    c.req->ppsArgs = t->ppsArgs;
    c.req->flags = 0x1;
    _wmc_syslog(LOG_DEBUG, "%s: rv_install_vm request looks like: rv_install_vm(%s, %s, %s, %d, %s, %s, ...)", fn,
                wmcOrEmpty(t->tid), wmcOrEmpty(act->machid), wmcOrEmpty(act->host), 1, wmcOrEmpty(t->ppsName),
                wmcOrEmpty(t->ppsArgs));
    return kCall;
}

int startUninstallVm(StartCtx& c) {
    c.req->machid = c.act->machid;
    return kCall;
}

// Power-off, forced power-off and save name the machine only.
int startOnMachine(StartCtx& c) {
    c.req->machid = c.a->machid;
    return kCall;
}

int startRestoreVm(StartCtx& c) {
    c.req->machid = c.a->machid;
    c.req->host = c.hostMachid;
    return kCall;
}

// A switch to a hypervisor or a physical machine installs the template
// the action names on the physical machine.
int startSwitch(StartCtx& c) {
    c.req->machid = const_cast<char*>(c.pmid);
    wmc_template_t* t = wmc_pick_template_by_actionInfo(c.a);
    if (t == nullptr)
        return stepFails(c.p, "do_provision_action", "failed wmc_pick_template_by_actionInfo()");
    c.req->tid = t->tid;
    c.req->ppsName = t->ppsName;
    c.req->ppsArgs = t->ppsArgs;
    return kCall;
}

int startPowerOn(StartCtx& c) {
    // A physical machine is powered on by its physical id alone. A VM also needs the host to run
    // on and a memory size, so only the VM path can end in kNoCall.
    if ((c.act->mtype & WMC_MTYPE_PM) != 0) {
        c.req->machid = const_cast<char*>(c.pmid);
        return kCall;
    }
    c.req->machid = c.a->machid;
    c.req->host = c.hostMachid;
    return vmMemory(c);
}

int startMoveVm(StartCtx& c) {
    c.req->machid = c.a->machid;
    // The host goes out as the action names it, whereas restore and power-on pass the id looked up
    // in do_provision_action.
    c.req->host = c.act->host;
    return kCall;
}

int startLiveMigrateVm(StartCtx& c) {
    c.req->machid = c.a->machid;
    c.req->host = c.act->host;
    const char* workinfo = wmcPmRequestWorkinfo(c.p);
    // The callback is optional. Without it both limits keep the zero that do_provision_action gave
    // the whole request.
    if (_gparams.livemig_limits != nullptr) {
        int limit = 0;
        _gparams.livemig_limits(workinfo, 1, &limit);
        c.req->migLimit1 = limit;
        _gparams.livemig_limits(workinfo, 2, &limit);
        c.req->migLimit2 = limit;
    }
    return kCall;
}

// Checkpoint, restart and checkpoint deletion name the checkpoint file.
int startCheckpoint(StartCtx& c) {
    c.req->machid = c.a->machid;
    c.req->host = c.act->host;
    c.req->chkpntfilename = c.act->chkpntfilename;
    return kCall;
}

// Reached for opcodes outside the table and for rows that have no library call. kNoCall means the
// action is flagged for retry; the step itself does not fail.
int startUnsupported(StartCtx&) {
    _wmc_syslog(LOG_ERR, "%s: provision action unsupported", "do_provision_action");
    return kNoCall;
}

struct StarterRow {
    int opcode;
    int (*start)(StartCtx&);
    const char* failureNote;  // added to the line of a failed hand-over
};

// Indexed by opcode. Idle-VM and use-PM need no library call: they are done
// before a starter is looked for.
constexpr StarterRow kStarters[] = {
    {PROV_REQ_NEWVM, startNewVm, ""},
    {PROV_REQ_IDLEVM, startUnsupported, ""},
    {PROV_REQ_POWEROFF, startOnMachine, ""},
    {PROV_REQ_SWITCHPM, startSwitch, ""},
    {PROV_REQ_SAVEVM, startOnMachine, ""},
    {PROV_REQ_RESTOREVM, startRestoreVm, ""},
    {PROV_REQ_POWEROFF_FORCEFULLY, startOnMachine, ""},
    {PROV_REQ_POWERON, startPowerOn, ""},
    {PROV_REQ_USEPM, startUnsupported, ""},
    {PROV_REQ_INSTALL_VM, startInstallVm, ""},
    {PROV_REQ_UNINSTALL_VM, startUninstallVm, ""},
    {PROV_REQ_SWITCHHV, startSwitch, ""},
    {PROV_REQ_MOVEVM, startMoveVm, ""},
    {PROV_REQ_LIVEMIGRATEVM, startLiveMigrateVm, ""},
    {PROV_REQ_CHECKPOINTVM, startCheckpoint, " : WMC_PROV_REQ_CHECKPOINTVM"},
    {PROV_REQ_RESTARTVM, startCheckpoint, " : WMC_PROV_REQ_RESTARTVM"},
    {PROV_REQ_DELETE_CHECKPOINT, startCheckpoint, " : WMC_PROV_REQ_DELETE_CHECKPOINT"},
};

// Evaluated at compile time. starterOf and callZur index kStarters directly with the opcode, so a
// row out of place would start the wrong operation; this turns such a slip, or a null starter,
// into a build error.
constexpr bool startersInOpcodeOrder() {
    for (size_t i = 0; i < std::size(kStarters); i++)
        if (kStarters[i].opcode != static_cast<int>(i) || kStarters[i].start == nullptr)
            return false;
    return true;
}
static_assert(startersInOpcodeOrder(), "kStarters: one row per opcode, in opcode order");
// Ties the table's end to the last opcode: adding or dropping a row stops the build until this
// line agrees with it.
static_assert(std::size(kStarters) == PROV_REQ_DELETE_CHECKPOINT + 1, "kStarters: every opcode has its starter");

// Negative opcodes and those past the table get startUnsupported, so the array is read only within
// its bounds.
int (*starterOf(int opcode))(StartCtx&) {
    if (opcode < 0 || opcode >= static_cast<int>(std::size(kStarters)))
        return startUnsupported;
    return kStarters[opcode].start;
}

}  // namespace

// Cuts a blank-separated list at its first blank: "tmplA tmplB" gives n = 5 and returns "tmplA". A
// list without a blank is returned as the caller's own pointer; otherwise the result sits in a
// static buffer that the next such call overwrites. Callers must neither free it nor hold on to
// it.
const char* _get_first_template(const char* list) {
    static char first[512];
    if (list == nullptr)
        return nullptr;
    const char* blank = strchr(list, ' ');
    if (blank == nullptr)
        return list;
    size_t n = static_cast<size_t>(blank - list);
    // A first name of 512 bytes or more is cut to 511, leaving room for the terminator.
    if (n >= sizeof first)
        n = sizeof first - 1;
    memcpy(first, list, n);
    first[n] = '\0';
    return first;
}

// Records which workinfo a VM is being installed for, keyed by machine name. callZur adds the
// entry once the install is handed over, and wmc_is_machine_used_by_otherjob reads it to keep the
// machine from others. The table holds its own copy of the text.
int wmc_add_machine_in_preinstall_tab(const char* name, const char* workinfo) {
    static const char fn[] = "wmc_add_machine_in_preinstall_tab";
    if (!wmcHasText(name) || !wmcHasText(workinfo) || wmcPm.preInstall.slotPtr == nullptr)
        return -1;
    hEnt* e = h_addEnt_(&wmcPm.preInstall, name, nullptr);
    char* copy = strdup(workinfo);
    // Both results are tested together so that the copy is released whichever one failed; free
    // accepts the null that a failed strdup leaves.
    if (e == nullptr || copy == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        free(copy);
        return -1;
    }
    if (e->hData != nullptr)
        _wmc_syslog(LOG_DEBUG,
                    "%s: workinfo <%s> already assigned, possibly machineName <%s> is not unique, may cause an issue "
                    "in VANTO install machine",
                    fn, static_cast<char*>(e->hData), name);
    // A second install under the same name replaces the earlier workinfo: the last caller wins,
    // with only a debug line to show it.
    free(e->hData);
    e->hData = copy;
    return 0;
}

void wmc_remove_machine_from_preinstalltab(const char* name) {
    if (!wmcHasText(name) || wmcPm.preInstall.slotPtr == nullptr)
        return;
    hEnt* e = h_getEnt_(&wmcPm.preInstall, name);
    if (e == nullptr)
        return;
    h_delEnt_(&wmcPm.preInstall, e);
}

// Answers 1 while the job recorded for the machine is alive. The query also has a side effect:
// once that job is gone, the entry is dropped and the machine becomes usable. An entry without
// workinfo holds nothing back.
int wmc_is_machine_used_by_otherjob(const char* name) {
    if (!wmcPm.initialised || !wmcHasText(name) || wmcPm.preInstall.slotPtr == nullptr)
        return 0;
    hEnt* e = h_getEnt_(&wmcPm.preInstall, name);
    if (e == nullptr || e->hData == nullptr)
        return 0;
    // The job the machine is installed for keeps it while it lives; an
    // absent callback counts as alive.
    if (_gparams.is_job_alive == nullptr || _gparams.is_job_alive(static_cast<char*>(e->hData)) != 0)
        return 1;
    wmc_remove_machine_from_preinstalltab(name);
    return 0;
}

// Gives the action a machine unless it already has one, and registers that choice with the
// request. The result matters to chooseMachine: 0 is success, -1 a failure after which a new VM
// may still be installed, and -2 an excluded hypervisor, where installing is ruled out too.
int wmc_find_machine_for_action(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a) {
    static const char fn[] = "wmc_find_machine_for_action";
    if (a == nullptr || a->action == nullptr)
        return -1;
    if (wmcHasText(a->machid))
        return 0;
    const wmc_prov_action_t* act = a->action;
    if ((act->mtype & WMC_MTYPE_VM) != 0) {
        if (!wmcHasText(act->host)) {
            _wmc_syslog(LOG_DEBUG, "%s: no hypervisor name is specified", fn);
            return -1;
        }
        // Idle-VM actions are exempt from the exclusion; other VM actions may not use a hypervisor
        // that is ineligible by threshold.
        if (act->opcode != PROV_REQ_IDLEVM && hvExcluded(act->host)) {
            _wmc_syslog(LOG_DEBUG, "%s: hypervisor <%s> excluded", fn, act->host);
            return -2;
        }
    }
    char* pick = wmc_pick_a_machine_by_action(act);
    if (pick == nullptr) {
        _wmc_syslog(LOG_DEBUG, "%s: no machines available", fn);
        // This message may be provisional. For a new VM the caller can go on to insert an install,
        // and do_subProvision_request clears the text once that step is in place.
        if (p != nullptr)
            setErr(p, "No machines available");
        return -1;
    }
    // The picked string is stored without a copy, so it belongs to the action from here on.
    a->machid = pick;
    // Registration needs the request, sub-request and step; when one of them is null the machine
    // is chosen but not registered.
    if (p != nullptr && s != nullptr && st != nullptr &&
        wmc_register_machine_by_action(p, pick, 0, s->number, st->number, act, 0, nullptr) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_register_machine_by_action(%s)", fn, pick);
        return -1;
    }
    return 0;
}

// Looks the request up and starts it under the manager's lock, which is held until the states are
// settled. Each path after the lock leaves through the unlock at the end, so a new early return in
// between would keep the manager locked.
int do_provision_request_by_id(const char* reqID) {
    static const char fn[] = "do_provision_request_by_id";
    if (wmc_provmgr_lock() != 0)
        return -1;
    provInfo* p = wmc_get_provInfo_by_id(reqID, nullptr);
    int rc = 0;
    if (p == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_get_provInfo_by_id()", fn);
        rc = -1;
    } else {
        // Set before the start because do_provision_request skips a request in a finished state. A
        // failed start then turns it into PROV_REQ_FAILED.
        p->state = PROV_REQ_IN_PROGRESS;
        if (do_provision_request(p) < 0) {
            _wmc_syslog(LOG_DEBUG, "%s: failed do_provision_request()", fn);
            p->state = PROV_REQ_FAILED;
            // If the request is in a finished state when the start returns, the sub-requests keep
            // their own states.
            rc = -1;
        } else if (!wmcPmFinished(p->state)) {
            linkiter_t it;
            traverseInit(p->subrequests, &it);
            while (auto* s = static_cast<subProvInfo*>(traverseLink(&it)))
                s->state = PROV_REQ_IN_PROGRESS;
        }
    }
    wmc_provmgr_unlock();
    return rc;
}

// Starts the current step of each unfinished sub-request in a single pass, so sub-requests run
// side by side while the steps inside one wait for each other. The first failure ends the pass;
// sub-requests started before it are not undone here.
int do_provision_request(provInfo* p) {
    static const char fn[] = "do_provision_request";
    if (p == nullptr || p->subrequests == nullptr)
        return -1;
    if (wmcPmFinished(p->state))
        return 0;
    linkiter_t it;
    traverseInit(p->subrequests, &it);
    while (auto* s = static_cast<subProvInfo*>(traverseLink(&it))) {
        if (wmcPmFinished(s->state))
            continue;
        if (do_subProvision_request(p, s) < 0) {
            _wmc_syslog(LOG_DEBUG, "%s: failed do_subProvision_request()", fn);
            return -1;
        }
    }
    return 0;
}

// Finds the first unfinished step and tries to start it. If that step needs other work first, the
// work is linked in front and the search repeats, so the new step is tried next. For example, a
// new-VM step 1 without a VM yields an install step 1 and becomes step 2; the install starts now,
// and step 2 gets its turn in a later call, after the install has finished.
int do_subProvision_request(provInfo* p, subProvInfo* s) {
    static const char fn[] = "do_subProvision_request";
    if (s == nullptr || s->steps == nullptr)
        return -1;
    if (wmcPmFinished(s->state))
        return 0;
    // Each insertion puts a new step in front; every step can insert only
    // once (its actions are then prepared), so the walk ends.
    for (;;) {
        stepInfo* next = nullptr;
        // The list is circular with its header as the end mark. The cast from entry to step relies
        // on links being the first member of stepInfo.
        for (listEntry_t* le = s->steps->forw; le != reinterpret_cast<listEntry_t*>(s->steps); le = le->forw) {
            auto* st = reinterpret_cast<stepInfo*>(le);
            if (wmcPmFinished(st->state))
                continue;
            // A running step holds back those behind it: nothing more starts in this sub-request
            // until it finishes.
            if (st->state == PROV_REQ_IN_PROGRESS)
                return 0;
            next = st;
            break;
        }
        if (next == nullptr)
            return 0;
        stepInfo* added = nullptr;
        if (do_provision_step(p, s, next, &added) < 0) {
            _wmc_syslog(LOG_DEBUG, "%s: failed do_provision_step()", fn);
            // A failed step always tells its requester why.
            if (!wmcHasText(p->errMessage)) {
                // Some failure paths only write to the log, so a general reason is made up here
                // when none was recorded.
                char reason[128];
                snprintf(reason, sizeof reason, "step %d of sub-request %d could not be started", next->number,
                         s->number);
                setErr(p, reason);
            }
            return -1;
        }
        if (added == nullptr) {
            next->state = PROV_REQ_IN_PROGRESS;
            return 0;
        }
        // Preparing the step may have left a message such as "No machines available" although an
        // insertion solved the problem. It is cleared so that it does not appear as the reason for
        // a later failure.
        setErr(p, nullptr);
        listInsertEntryBefore(s->steps, &next->links, &added->links);
        // The added step was created with the number of next, so next and the steps behind it must
        // move up by one to keep numbers unique.
        make_stepId_in_order(p, s, next, 0);
    }
}

// Raises the number of from and of each step behind it by one. With steps 1, 2, 3 and a new step 2
// put before the old 2, the old ones become 3 and 4. Outside replay, machines already chosen are
// registered again, since a registration carries the step number and would otherwise point at the
// wrong step. A failed registration is only logged.
void make_stepId_in_order(provInfo* p, subProvInfo* s, stepInfo* from, int replay) {
    static const char fn[] = "make_stepId_in_order";
    if (s == nullptr || s->steps == nullptr || s->steps->numEnts == 0 || from == nullptr)
        return;
    for (listEntry_t* le = &from->links; le != reinterpret_cast<listEntry_t*>(s->steps); le = le->forw) {
        auto* st = reinterpret_cast<stepInfo*>(le);
        ++st->number;
        if (replay)
            continue;
        linkiter_t it;
        traverseInit(st->actions, &it);
        while (auto* a = static_cast<actionInfo*>(traverseLink(&it)))
            if (wmcHasText(a->machid) &&
                wmc_register_machine_by_action(p, a->machid, 0, s->number, st->number, a->action, 0, nullptr) < 0)
                _wmc_syslog(LOG_ERR, "%s: failed wmc_register_machine_by_action(%s)", fn, a->machid);
    }
}

// Adds a private copy of the action to a step, creating the step when *step is null. Repeated
// calls with the same step pointer therefore gather their actions in one step. The caller keeps
// its own action, and on failure also any step made here, which do_provision_step then frees.
int wmc_insert_actionInStep(provInfo* p, subProvInfo* s, int stepNumber, const wmc_prov_action_t* action, int number,
                            stepInfo** step) {
    static const char fn[] = "wmc_insert_actionInStep";
    wmc_prov_action_t* copy = nullptr;
    if (p == nullptr || s == nullptr || step == nullptr || wmc_copy_prov_action(action, &copy) < 0)
        return -1;
    _wmc_syslog(LOG_DEBUG, "%s: entering ... ", fn);
    _wmc_dump_prov_action(copy, LOG_DEBUG, fn);
    if (*step == nullptr) {
        if ((*step = create_stepInfo(stepNumber)) == nullptr) {
            _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
            wmc_free_prov_action(copy);
            return -1;
        }
        // The step is logged when it is created, ahead of its first action, and only for requests
        // that are logged already. A failed log write does not undo the insertion.
        if ((p->flags & PROVINFO_LOGGED) != 0 && wmc_log_step_insert(p->reqID, s->number, stepNumber) < 0)
            _wmc_syslog(LOG_ERR, "%s: call wmc_log_step_insert() failed", fn);
    }
    actionInfo* a = nullptr;
    if (wmc_register_action(p, s, *step, copy, number, &a, 0) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_register_action()", fn);
        wmc_free_prov_action(copy);
        return -1;
    }
    // Marks the action as the manager's own. prepareAction uses this to tell a move made for a
    // switch, which may need a power-off first, from a move the requester asked for.
    a->flags |= ACTINFO_INSERTED;
    inLink((*step)->actions, a);
    if ((p->flags & PROVINFO_LOGGED) != 0 &&
        wmc_log_action_new(p->reqID, s->number, (*step)->number, number, copy) < 0)
        _wmc_syslog(LOG_ERR, "%s: failed wmc_log_action_new()", fn);
    return 0;
}

namespace {

// An action that names no machine gets one (a new VM's install takes the
// one it creates); a physical machine of the request's last step is a
// target host. 0, or -1 when the step cannot go on.
int chooseMachine(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a) {
    static const char fn[] = "do_provision_step";
    const wmc_prov_action_t* act = a->action;
    if (act->opcode == PROV_REQ_INSTALL_VM) {
        if (!wmc_check_resgroup_can_createvm_by_host(act->host))
            return stepFails(p, fn, "install vm not supported on hypervisor <%s>", act->host);
    } else {
        int rc = wmc_find_machine_for_action(p, s, st, a);
        if (rc < 0 || !wmcHasText(a->machid)) {
            // Only a new VM may go on without a machine, and not when its hypervisor is excluded,
            // because an install would land on that same host.
            if (rc == -2 || act->opcode != PROV_REQ_NEWVM) {
                _wmc_syslog(LOG_DEBUG, "%s: failed wmc_find_machine_for_action()", fn);
                return -1;
            }
            if (!wmc_check_resgroup_can_createvm_by_host(act->host)) {
                _wmc_syslog(LOG_DEBUG, "%s: install vm not supported on hypervisor <%s>", fn, act->host);
                return -1;
            }
            _wmc_syslog(LOG_DEBUG, "%s: failed wmc_find_machine_for_action(), will install a vm", fn);
        }
    }
    // The type must be exactly WMC_MTYPE_PM here, unlike the bit tests used elsewhere. The table
    // serves as a set: the machine id is the key and no data is attached.
    if ((a->flags & ACTINFO_LAST_STEP) != 0 && act->mtype == WMC_MTYPE_PM && wmcHasText(a->machid))
        h_addEnt_(&p->targetHosts, a->machid, nullptr);
    return 0;
}

}  // namespace

namespace {

// The actions a step needs before its own (an install for a new VM, a
// forced power-off, the moves off a hypervisor) collect in a step of their
// own, numbered in the order they are found.
struct StepInserts {
    provInfo* p;
    subProvInfo* s;
    // Number of the step being prepared. The inserted step takes it over, and the prepared one is
    // renumbered afterwards.
    int step;
    // Stays null until the first insertion. do_provision_step either hands it to its caller or
    // frees it when preparation fails.
    stepInfo* added = nullptr;
    int n = 0;

    // Takes ownership of na and frees it whatever the outcome, as the step holds its own copy. A
    // null na, from a failed creation, is reported as -1.
    int insert(wmc_prov_action_t* na) {
        int rc = na != nullptr ? wmc_insert_actionInStep(p, s, step, na, ++n, &added) : -1;
        wmc_free_prov_action(na);
        if (rc < 0)
            _wmc_syslog(LOG_ERR, "%s: failed wmc_insert_actionInStep()", "do_provision_step");
        return rc;
    }
};

// A new VM that does not exist yet is installed first, on a generated name.
int insertInstallVm(StepInserts& ins, const wmc_prov_action_t* act, bool prepared) {
    static const char fn[] = "do_provision_step";
    // An action already prepared has had its install inserted before. If there is still no VM,
    // failing here prevents installing again and again.
    if (prepared)
        return stepFails(ins.p, fn, "failed to get a vm by install vm");
    const char* name = wmc_gen_dyn_vm_name();
    if (name == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_gen_dyn_vm_name()", fn);
        return -1;
    }
    const char* tmpl = _get_first_template(act->template_);
    // The generated name becomes the machine id of the install only. The new-VM action keeps an
    // empty machid and looks for a machine again when its step comes back for preparation.
    return ins.insert(inserted(PROV_REQ_INSTALL_VM, act->mtype, tmpl, name, act->host));
}

// A hypervisor switched to a physical machine first moves its VMs to
// another hypervisor.
int insertMovesOffHypervisor(StepInserts& ins, wmc_machine_t* m, const actionInfo* a) {
    static const char fn[] = "do_provision_step";
    const char* other = wmc_pick_hypervisorNameByMachineExcept(m);
    if (other == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_pick_hypervisorNameByMachineExcept()", fn);
        setErr(ins.p,
               "Cannot switch the hypervisor to a physical machine; No other hyperviosors are currently "
               "available.");
        return -1;
    }
    mcb* b = _wmc_getmcbbyid(a->machid);
    if (b == nullptr)
        return stepFails(ins.p, fn, "failed _wmc_getmcbbyid(%s)", a->machid);
    linkiter_t vi;
    traverseInit(b->allvmlink, &vi);
    while (auto* v = static_cast<mcb*>(traverseLink(&vi))) {
        if (v->machine == nullptr || !wmcHasText(v->machine->machid))
            continue;
        if (ins.insert(inserted(PROV_REQ_MOVEVM, WMC_MTYPE_VM, "", v->machine->machid, other)) < 0)
            return -1;
    }
    return 0;
}

// A VM moved on behalf of a switch is powered off before it moves.
int insertPowerOffBeforeMove(StepInserts& ins, const wmc_prov_action_t* act, bool prepared) {
    static const char fn[] = "do_provision_step";
    if (prepared)
        return stepFails(ins.p, fn, "failed to get a vm by power off");
    wmc_prov_action_t* off = inserted(PROV_REQ_POWEROFF_FORCEFULLY, WMC_MTYPE_VM, "", act->machid, "");
    // The machine is checked against the power-off before anything is inserted, so an unsuitable
    // VM fails the step now. Until insert takes it over, off must be freed here.
    if (off == nullptr || wmc_validate_machine_by_action(off->machid, off) < 0) {
        stepFails(ins.p, fn, "failed wmc_validate_machine_by_action(%s, WMC_PROV_REQ_POWEROFF_FORCEFULLY)",
                  wmcOrEmpty(act->machid));
        wmc_free_prov_action(off);
        return -1;
    }
    return ins.insert(off);
}

// Chooses the action's machine and collects the actions it needs first;
// the action is then prepared. 0, or -1 when the step cannot go on.
int prepareAction(StepInserts& ins, stepInfo* st, actionInfo* a) {
    static const char fn[] = "do_provision_step";
    const wmc_prov_action_t* act = a->action;
    bool prepared = (a->flags & ACTINFO_PREPARED) != 0;
    if (!wmcHasText(a->machid) && chooseMachine(ins.p, ins.s, st, a) < 0)
        return -1;
    wmc_machine_t* m = wmc_getmachinebyid(a->machid);
    // Only a new VM and an install may lack a machine record. The branches below for switch and
    // move rely on this when they use m without testing it.
    if (m == nullptr && act->opcode != PROV_REQ_NEWVM && act->opcode != PROV_REQ_INSTALL_VM)
        return stepFails(ins.p, fn, "failed wmc_getmachinebyid(%s)", wmcOrEmpty(a->machid));
    int rc = 0;
    if (act->opcode == PROV_REQ_NEWVM && m == nullptr) {
        rc = insertInstallVm(ins, act, prepared);
    } else if (act->opcode == PROV_REQ_NEWVM &&
               (m->state == WMC_MSTATE_SUSPEND ||
                (m->state == WMC_MSTATE_ON && !wmc_check_resgroup_can_createvm_by_host(act->host)))) {
        if (prepared)
            return stepFails(ins.p, fn, "failed to get a vm by power off vm");
        rc = ins.insert(inserted(PROV_REQ_POWEROFF_FORCEFULLY, act->mtype, "", a->machid, ""));
    } else if (act->opcode == PROV_REQ_SWITCHPM && (m->type & WMC_MTYPE_HV) != 0 && !prepared) {
        rc = insertMovesOffHypervisor(ins, m, a);
    } else if (act->opcode == PROV_REQ_MOVEVM && (a->flags & ACTINFO_INSERTED) != 0 &&
               m->state != WMC_MSTATE_OFF && m->state != WMC_MSTATE_SUSPEND) {
        rc = insertPowerOffBeforeMove(ins, act, prepared);
    }
    if (rc < 0)
        return -1;
    a->flags |= ACTINFO_PREPARED;
    return 0;
}

}  // namespace

// Prepares every action of the step; when some need others first, those
// come back as a new step to run before this one, else the step's actions
// start.
int do_provision_step(provInfo* p, subProvInfo* s, stepInfo* st, stepInfo** out) {
    static const char fn[] = "do_provision_step";
    if (out != nullptr)
        *out = nullptr;
    if (st == nullptr || st->actions == nullptr || st->actions->count == 0)
        return -1;
    if (wmcPmFinished(st->state) || st->state == PROV_REQ_IN_PROGRESS)
        return 0;
    StepInserts ins{p, s, st->number};
    linkiter_t it;
    traverseInit(st->actions, &it);
    while (auto* a = static_cast<actionInfo*>(traverseLink(&it))) {
        if (prepareAction(ins, st, a) < 0) {
            // On failure the collected step has not been linked into the sub-request yet, so it is
            // released here.
            wmcPmFreeStepInfo(ins.added);
            return -1;
        }
    }
    // The step's own state stays unchanged, so the caller finds it again after the inserted step
    // is done.
    if (ins.added != nullptr) {
        if (out != nullptr)
            *out = ins.added;
        return 0;
    }
    traverseInit(st->actions, &it);
    while (auto* a = static_cast<actionInfo*>(traverseLink(&it))) {
        if (do_provision_action(p, s, st, a) < 0) {
            _wmc_syslog(LOG_ERR, "%s: failed do_provision_action()", fn);
            return -1;
        }
    }
    st->state = PROV_REQ_IN_PROGRESS;
    return 0;
}

// Besides answering, this keeps the machine's state in line: outside the grace period it clears
// WMC_PSTATE_IN_GRACE, and inside it marks the machine as in transition for this action.
int wmc_is_action_in_grace_period(actionInfo* a) {
    if (a == nullptr || !wmcHasText(a->machid))
        return 0;
    wmc_machine_t* m = wmc_getmachinebyid(a->machid);
    if (m == nullptr)
        return 0;
    int in = m->qepState == WMC_MSTATE_ON ? wmc_resmgr_is_machine_in_grace_period(m) : 0;
    if (!in)
        m->pstate &= ~static_cast<uint32_t>(WMC_PSTATE_IN_GRACE);
    else if ((a->flags & ACTINFO_IN_GRACE) == 0)
        wmc_set_machine_in_transition(m, a->action);
    return in ? 1 : 0;
}

// For a switch to a hypervisor the configured template decides, and a name in the action can only
// confirm it. For a switch to a physical machine the action must name one. Among templates of that
// name, the first with an id and a resource group the machine belongs to is returned; null means
// none fits.
wmc_template_t* wmc_pick_template_by_actionInfo(actionInfo* a) {
    static const char fn[] = "wmc_pick_template_by_actionInfo";
    if (a == nullptr || a->action == nullptr || !wmcHasText(a->machid) ||
        (a->action->opcode != PROV_REQ_SWITCHPM && a->action->opcode != PROV_REQ_SWITCHHV)) {
        _wmc_syslog(LOG_ERR, "%s: action is not valid", fn);
        return nullptr;
    }
    const char* name = a->action->template_;
    if (a->action->opcode == PROV_REQ_SWITCHHV) {
        char* hname = wmc_get_hname_by_machineid(a->machid);
        // The configuration is looked up by host name; when the machine has none, its id is tried
        // instead.
        wmc_hvRg_t* rg = wmc_get_hv_rg_by_hostName(hname != nullptr ? hname : a->machid);
        free(hname);
        if (rg == nullptr) {
            _wmc_syslog(LOG_ERR, "%s: machine <%s> not allowed to switch to a hypervisor", fn, a->machid);
            return nullptr;
        }
        // An empty name or "any", in either case, accepts the configured template. Another name
        // must match it exactly, including case.
        if (!wmcHasText(name) || strcasecmp(name, "any") == 0) {
            _wmc_syslog(LOG_DEBUG, "%s: template name not specified to switch machine <%s> to a hypervisor", fn,
                        a->machid);
        } else if (rg->templateName == nullptr || strcmp(name, rg->templateName) != 0) {
            _wmc_syslog(LOG_ERR, "%s: template name <%s> not configured to switch machine <%s> to a hypervisor", fn,
                        name, a->machid);
            return nullptr;
        }
        name = rg->templateName;
    } else if (!wmcHasText(name)) {
        _wmc_syslog(LOG_ERR, "%s: no template name is specified", fn);
        return nullptr;
    }
    _wmc_syslog(LOG_DEBUG, "%s: target template name <%s>", fn, wmcOrEmpty(name));
    // Held while the template list and the machine's resource groups are compared, and released on
    // each return by the lock object.
    WmcMachLock lock;
    link_t* ts = wmc_get_templatelink_by_name(name);
    if (ts == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: template name <%s> not found", fn, wmcOrEmpty(name));
        return nullptr;
    }
    wmc_machine_t* m = wmc_getmachinebyid(a->machid);
    if (m == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: machine <%s> not found", fn, a->machid);
        return nullptr;
    }
    linkiter_t it;
    traverseInit(ts, &it);
    while (auto* t = static_cast<wmc_template_t*>(traverseLink(&it))) {
        if (!wmcHasText(t->tid) || !wmcHasText(t->resgroup) || !_wmc_is_in_stringitems(m->rgList, t->resgroup))
            continue;
        _wmc_syslog(LOG_DEBUG, "%s: <%s> picked", fn, t->tid);
        return t;
    }
    return nullptr;
}

namespace {

// A start waits (started again by the next check) while zur is not
// available, the machine has a backlog, or it is in its grace period.
bool deferred(actionInfo* a, const char* machid) {
    static const char fn[] = "do_provision_action";
    if (!wmc_resmgr_is_QEP_available()) {
        a->flags |= ACTINFO_RETRY;
        return true;
    }
    if (wmc_has_backlog_by_machid(machid)) {
        a->flags |= ACTINFO_BACKLOG;
        return true;
    }
    // Restoring a VM does not wait for the grace period.
    if (a->action->opcode != PROV_REQ_RESTOREVM && wmc_is_action_in_grace_period(a)) {
        _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is in grace period", fn, machid);
        a->flags |= ACTINFO_IN_GRACE;
        return true;
    }
    // The reasons for waiting no longer hold, so their flags go. ACTINFO_RETRY is not touched
    // here.
    a->flags &= ~static_cast<uint32_t>(ACTINFO_IN_GRACE | ACTINFO_BACKLOG);
    return false;
}

// Makes (or queues) the zur call the starter prepared: true when the start
// counts as done, else it is retried.
bool callZur(provInfo* p, actionInfo* a, const char* machid, const char* key, const wmc_rv_prov_req_t& req,
             zurAction_t** za) {
    static const char fn[] = "do_provision_action";
    const wmc_prov_action_t* act = a->action;
    if (wmc_enqueue_rv_prov_req(key, &req, za) < 0) {
        // Indexing by opcode is within bounds here, because an opcode outside the table ends in
        // startUnsupported and never gets this far.
        _wmc_syslog(LOG_ERR, "%s: failed wmc_enqueue_rv_prov_req()%s", fn, kStarters[act->opcode].failureNote);
    } else if (act->opcode == PROV_REQ_INSTALL_VM &&
               wmc_add_machine_in_preinstall_tab(act->machid, wmcPmRequestWorkinfo(p)) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_add_machine_in_preinstall_tab()", fn);
    } else if (wmcPm.asynchronous) {
        a->flags |= ACTINFO_QUEUED;
        return true;
    } else if (*za == nullptr || !wmcHasText((*za)->id)) {
        _wmc_syslog(LOG_ERR, "%s: no action id returned", fn);
    } else if (wmc_set_machine_in_transition_by_machid(machid, act, 0) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_set_machine_in_transition_by_machid (%s)", fn, wmcOrEmpty(machid));
    } else {
        return true;
    }
    return false;
}

}  // namespace

// Starts one action, and does nothing for one that is finished, running or queued, so it can be
// called repeatedly. -1 means the step cannot go on; 0 also covers an action that has to wait or
// be retried, which its flags show.
int do_provision_action(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a) {
    static const char fn[] = "do_provision_action";
    if (!wmcPmActionWhole(p, s, st, a))
        return -1;
    const wmc_prov_action_t* act = a->action;
    // An install is the exception because its machine id is held in the action itself; machid
    // below falls back to that.
    if (!wmcHasText(a->machid) && act->opcode != PROV_REQ_INSTALL_VM)
        return -1;
    if (wmcPmFinished(a->state) || a->state == PROV_REQ_IN_PROGRESS || (a->flags & ACTINFO_QUEUED) != 0)
        return 0;
    const char* machid = wmcHasText(a->machid) ? a->machid : act->machid;
    bool done = false;     // the start counts as done
    bool started = false;  // a library action came back
    zurAction_t* za = nullptr;
    // Zeroed because each starter fills only the fields its call needs.
    wmc_rv_prov_req_t req = {};
    char* hostMachid = nullptr;
    // These two are complete without a library call, but their trigger is still logged further
    // down.
    if (act->opcode == PROV_REQ_IDLEVM || act->opcode == PROV_REQ_USEPM) {
        a->state = PROV_REQ_DONE;
        done = true;
    } else {
        req.opcode = act->opcode;
        req.mtype = act->mtype;
        // The key is built from the request id and the sub-request, step and action numbers, which
        // together name this action.
        const char* key = wmc_rv_prov_req_key(p->reqID, s->number, st->number, a->number);
        if (deferred(a, machid))
            return 0;
        wmc_machine_t* m = wmc_getmachinebyid(machid);
        const char* pmid = nullptr;
        // A physical machine is addressed by its pmid and must support the type. For other actions
        // the host name is translated to the library's id, or used as it stands when there is
        // none.
        if ((act->mtype & WMC_MTYPE_PM) != 0) {
            if (m == nullptr)
                return stepFails(p, fn, "machine <%s> not found", machid);
            if ((m->sup_type & WMC_MTYPE_PM) == 0 || !wmcHasText(m->pmid))
                return stepFails(p, fn, "machine <%s> not a PM", machid);
            pmid = m->pmid;
        } else if (wmcHasText(act->host)) {
            char* id = wmc_get_ZUR_machineId(act->host);
            // A retried action comes through here again, so the id of the earlier try is released
            // first.
            free(a->hostMachid);
            a->hostMachid = id != nullptr ? id : strdup(act->host);
        }
        hostMachid = a->hostMachid;
        StartCtx c{p, a, act, m, pmid, hostMachid, &req};
        int how = starterOf(act->opcode)(c);
        // The starter has already recorded its reason through stepFails.
        if (how < 0)
            return -1;
        if (how == kCall)
            done = callZur(p, a, machid, key, req, &za);
    }
    // Judged by za and not by done: the library may have returned an action although a later part
    // of callZur failed.
    started = za != nullptr;
    if (started) {
        free(a->zurActionId);
        // Copied because za is released at the end, while the id stays with the action. The state
        // update also has to come before that release.
        a->zurActionId = wmcHasText(za->id) ? strdup(za->id) : nullptr;
        set_action_state_by_ZUR_action(p, a, za);
    }
    if (started || ((act->opcode == PROV_REQ_IDLEVM || act->opcode == PROV_REQ_USEPM) && a->state == PROV_REQ_DONE)) {
        if (wmc_log_action_trigger(p->reqID, s->number, st->number, a->number, a->zurActionId, a->machid) < 0)
            _wmc_syslog(LOG_ERR, "    %s: failed wmc_log_action_trigger()", fn);
    }
    // If the library returned an action, a retry would start the same work twice, so the flag is
    // set only when nothing came back and the start does not count as done.
    if (!done && !started)
        a->flags |= ACTINFO_RETRY;
    rv_freeup_action(&za);
    return 0;
}
