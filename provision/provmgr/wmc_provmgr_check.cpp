// Following started requests: what the library reported for each action,
// when an action is really done (its library action complete and its machine
// in the state the opcode leaves it in), lost actions and machines that never
// get there, the post-actions the host program hears of, the VMs one step
// installed handed to the next, and the states rolled up from actions to the
// request.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/str_util.h"
#include "base/time/clock.h"
#include "provision/rv_zur.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_log.h"
#include "provision/wmc_params.h"
#include "provision/wmc_provmgr_internal.h"
#include "provision/wmc_records.h"
#include "provision/wmc_resmgr.h"
#include "provision/wmc_util.h"

namespace {

// Replaces the request's error message with an owned heap copy, or clears it when text is null.
// The old message is freed first, so text must not point into p->errMessage.
void setErr(provInfo* p, const char* text) {
    free(p->errMessage);
    p->errMessage = text != nullptr ? strdup(text) : nullptr;
}

// Stands in for a null string in log calls, because passing a null pointer to a %s conversion is
// undefined.
const char* txt(const char* s) {
    return s != nullptr ? s : "";
}

// A since of 0 means the moment is not known yet and never counts as passed. The comparison is
// strict: with a window of 600, a since of 1000 has not passed at 1600 but has at 1601.
bool lostWindowPassed(time_t since, time_t now) {
    return since != 0 && now - since > wmcPm.lostActionWindow;
}

// Takes an installed VM's name out of the pre-install table once its
// install is over.
void unregInstalledMachine(const wmc_prov_action_t* act, const zurAction_t* za) {
    static const char fn[] = "_wmc_unreg_action_installed_machine";
    if (act == nullptr)
        return;
    // A machine ID reported by zur is preferred over the one in the action. The table is keyed by
    // machine name, so the ID is first resolved to mname; if that fails, the name stays in the
    // table and only a warning is logged.
    if (za != nullptr && wmcHasText(za->machineId)) {
        wmc_machine_t* m = wmc_getmachinebyid(za->machineId);
        if (m == nullptr) {
            _wmc_syslog(LOG_WARNING, " %s: failed wmc_getmachinebyid(%s)", fn, za->machineId);
            return;
        }
        wmc_remove_machine_from_preinstalltab(m->mname);
        return;
    }
    // Here act->machid itself serves as the table key, without a lookup: either zur reported an
    // action that names no machine, or wmc_is_vm_created_by_dyn accepts the value.
    if (za != nullptr || wmc_is_vm_created_by_dyn(act->machid, 0, nullptr)) {
        wmc_remove_machine_from_preinstalltab(act->machid);
        return;
    }
    // What remains is an action checked without a zur record, whose machid is a real machine ID
    // and has to be resolved to the name.
    wmc_machine_t* m = wmc_getmachinebyid(act->machid);
    if (m == nullptr) {
        _wmc_syslog(LOG_WARNING, "%s: failed wmc_getmachinebyid(%s)", fn, txt(act->machid));
        return;
    }
    wmc_remove_machine_from_preinstalltab(m->mname);
}

// The end of an action check: the finish record of a finished action, and
// the library action released.
int endOfCheck(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a, zurAction_t* za, int rc) {
    static const char fn[] = "check_provision_action";
    // An unfinished action skips this block, so the function can close any pass, not just the last
    // one.
    if (wmcPmFinished(a->state)) {
        if (a->action->opcode == PROV_REQ_INSTALL_VM)
            unregInstalledMachine(a->action, za);
        // An action that never got a zur action ID gets no finish record here. A failed write is
        // logged and leaves rc as it was.
        if (wmcHasText(a->zurActionId) &&
            wmc_log_action_fini(p->reqID, s->number, st->number, a->number, a->state) < 0)
            _wmc_syslog(LOG_DEBUG, "%s: failed wmc_log_action_fini()", fn);
    }
    // This releases the zur record through the local copy of the pointer. The caller's own pointer
    // is not reset, so callers return straight after endOfCheck and do not touch the record again.
    rv_freeup_action(&za);
    return rc;
}

const char* requestWorkinfoOrNull(const provInfo* p) {
    return wmcPmRequestWorkinfo(p);
}

}  // namespace

// ---- Post-actions ---------------------------------------------------------------

void wmc_freeup_postaction_data(wmc_postaction_data_t* d) {
    // The record owns both strings, which were copied or handed over when it was built, so they go
    // with it.
    if (d == nullptr)
        return;
    free(d->hostName);
    free(d->workinfo);
    free(d);
}

// Builds the record for one action. On any failure it returns -1 with *out null, and the callers
// take that as an action with nothing to report.
int wmc_construct_post_action_data(provInfo* p, actionInfo* a, wmc_postaction_data_t** out) {
    static const char fn[] = "wmc_construct_post_action_data";
    if (out == nullptr)
        return -1;
    *out = nullptr;
    if (p == nullptr || p->request == nullptr || a == nullptr || a->action == nullptr || !wmcHasText(a->machid))
        return -1;
    // An uninstall uses the host name kept in the action instead of a lookup by machine ID, and
    // may go on without a name. Other opcodes look the name up and are refused when there is none.
    bool uninstall = a->action->opcode == PROV_REQ_UNINSTALL_VM;
    char* host = nullptr;
    if (uninstall)
        host = a->hostName != nullptr ? strdup(a->hostName) : nullptr;
    else
        host = wmc_get_hname_by_machineid(a->machid);
    if (!uninstall && !wmcHasText(host)) {
        free(host);
        return -1;
    }
    auto* d = static_cast<wmc_postaction_data_t*>(calloc(1, sizeof(wmc_postaction_data_t)));
    if (d == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        free(host);
        return -1;
    }
    // From here the record owns host, so the early exits above free it themselves and nothing
    // below does.
    d->hostName = host;
    d->opcode = a->action->opcode;
    // The status comes from the action's state at this moment: 1 for done, 2 for failed, 0 for
    // anything else. Callers must therefore set a->state before they ask for the record.
    d->status = a->state == PROV_REQ_DONE ? 1 : a->state == PROV_REQ_FAILED ? 2 : 0;
    const char* workinfo = requestWorkinfoOrNull(p);
    // The workinfo is copied so that the record does not depend on how long the request lives.
    d->workinfo = workinfo != nullptr ? strdup(workinfo) : nullptr;
    _wmc_syslog(LOG_DEBUG, "%s: %s Host <%s> %s, workinfo <%s>", "wmc_dump_postaction_data",
                txt(wmc_opcode_to_str(d->opcode)), txt(d->hostName), d->status == 1 ? "done" : "failed",
                txt(d->workinfo));
    *out = d;
    return 0;
}

// Reports a single action. Only a null argument gives -1; a host program without a callback, a
// record that cannot be built, or a callback that fails still gives 0, so none of these fails the
// action.
int wmc_do_post_action(provInfo* p, actionInfo* a) {
    static const char fn[] = "wmc_do_post_action";
    if (p == nullptr || a == nullptr)
        return -1;
    if (_gparams.post_action == nullptr)
        return 0;
    wmc_postaction_data_t* d = nullptr;
    if (wmc_construct_post_action_data(p, a, &d) < 0)
        return 0;
    // The callback takes a list, so the one record is wrapped in a list of its own.
    link_t* l = initLink();
    if (l == nullptr) {
        wmc_freeup_postaction_data(d);
        return 0;
    }
    inLink(l, d);
    // The host program owns the records from here on.
    if (_gparams.post_action(l) < 0)
        _wmc_syslog(LOG_DEBUG, "%s: failed wmc_do_post_action()", fn);
    return 0;
}

// Reports a whole step in one callback. Actions whose record cannot be built are left out: a step
// of three actions, one of them without a host name, yields a list of two.
int wmc_do_post_actions(provInfo* p, link_t* actions) {
    static const char fn[] = "wmc_do_post_actions";
    if (p == nullptr || actions == nullptr || actions->count == 0 || _gparams.post_action == nullptr)
        return 0;
    link_t* l = initLink();
    if (l == nullptr)
        return 0;
    linkiter_t it;
    traverseInit(actions, &it);
    while (auto* a = static_cast<actionInfo*>(traverseLink(&it))) {
        wmc_postaction_data_t* d = nullptr;
        if (wmc_construct_post_action_data(p, a, &d) == 0)
            inLink(l, d);
    }
    // The callback gets the list even if no record went into it. As in wmc_do_post_action, the
    // records belong to the host program after this call.
    if (_gparams.post_action(l) < 0)
        _wmc_syslog(LOG_DEBUG, "%s: failed wmc_do_post_action()", fn);
    return 0;
}

// ---- Targets ---------------------------------------------------------------------

int wmc_construct_targetlist(provInfo* p, link_t** out) {
    // Succeeds only if the walk over the last-step actions finds each one done and with a machine
    // ID; otherwise *out stays null and the partial list is dropped.
    static const char fn[] = "wmc_construct_targetlist";
    if (out == nullptr)
        return -1;
    *out = nullptr;
    if (p == nullptr || p->subrequests == nullptr || p->subrequests->count == 0)
        return -1;
    link_t* l = initLink();
    if (l == nullptr)
        return -1;
    bool complete = wmcPmForEachLastStepAction(p, [&](actionInfo* a) {
        // The reason doubles as the log format, so both texts must take the same arguments in the
        // same order: function name, action number, request ID. The state is tested first, so an
        // unfinished action without a machine is reported as not done.
        const char* why = a->state != PROV_REQ_DONE ? "%s: action (%d) of provisioning request (%s) is not done"
                          : !wmcHasText(a->machid) ? "%s: action (%d) of provisioning request (%s) has no machine id"
                                                   : nullptr;
        if (why != nullptr) {
            _wmc_syslog(LOG_DEBUG, why, fn, a->number, p->reqID);
            return false;
        }
        // The list holds the request's own action records, not copies. They must not be freed
        // through the list and are valid only as long as the request keeps them.
        inLink(l, a);
        return true;
    });
    if (!complete) {
        finLink(l);
        return -1;
    }
    *out = l;
    return 0;
}

// ---- Actions ---------------------------------------------------------------------

namespace {

// What a helper of the check returns to let the check go on; anything else
// is the check's result.
constexpr int kGoOn = 1;

// None lets the check go on to the zur action, Wait ends this pass with nothing changed, and
// Restart sends the action through do_provision_action again.
enum class Deferred { None, Wait, Restart };

// A start deferred for a grace period, a retry or a machine's backlog comes
// round again here: it waits while its reason holds, else starts again.
Deferred deferredStart(actionInfo* a) {
    static const char fn[] = "check_provision_action";
    // The reasons are tested in the order grace, retry, backlog, and one call clears at most one
    // flag. An action with both the grace and the retry flag restarts when its grace period ends,
    // and this function leaves the retry flag set for a later pass.
    if ((a->flags & ACTINFO_IN_GRACE) != 0) {
        if (wmc_is_action_in_grace_period(a))
            return Deferred::Wait;
        _wmc_syslog(LOG_DEBUG, "%s: grace period on machine <%s> is expired", fn, txt(a->machid));
        // The flag has to go before the restart; if it stayed, the next pass would find the
        // expired period again and start the action once more.
        a->flags &= ~static_cast<uint32_t>(ACTINFO_IN_GRACE);
        return Deferred::Restart;
    }
    // A retry has no condition to wait for, so it restarts on the first pass that sees the flag.
    if ((a->flags & ACTINFO_RETRY) != 0) {
        a->flags &= ~static_cast<uint32_t>(ACTINFO_RETRY);
        return Deferred::Restart;
    }
    if ((a->flags & ACTINFO_BACKLOG) != 0) {
        // The backlog belongs to the machine, so the action waits until the machine has none left,
        // whichever action caused it.
        if (wmc_has_backlog_by_machid(a->machid))
            return Deferred::Wait;
        a->flags &= ~static_cast<uint32_t>(ACTINFO_BACKLOG);
        return Deferred::Restart;
    }
    return Deferred::None;
}

// Once the inventory has been read long enough ago, an action unchanged for
// longer than the lost-action window counts as lost.
bool pastLostWindow(actionInfo* a, time_t now) {
    // While the inventory's first read time is 0 or too recent, nothing counts as lost, however
    // long the action has been unchanged.
    if (!lostWindowPassed(wmc_get_initialTimeInventoryRetrieved(), now))
        return false;
    // A missing change time starts the count now. If it is set to 5000 here and the window is 600,
    // the action counts as lost from 5601 on, unless lastChange moves in the meantime.
    if (a->lastChange == 0)
        a->lastChange = now;
    return now - a->lastChange > wmcPm.lostActionWindow;
}

// An asynchronous start's zur action ID arrives with its queued result.
int awaitZurActionId(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a, bool lost) {
    static const char fn[] = "check_provision_action";
    // A synchronous start has its ID by the time it is checked, so a missing one means the action
    // was never triggered, and waiting would not help.
    if (!wmcPm.asynchronous) {
        _wmc_syslog(LOG_ERR, "%s: action has not been triggered", fn);
        return -1;
    }
    // The result may have finished the action, so the exit goes through endOfCheck, which takes a
    // finished install's name out of the pre-install table even though there is no zur record.
    if (wmc_dequeue_rv_prov_reqResult(p, s, st, a) < 0)
        return endOfCheck(p, s, st, a, nullptr, -1);
    // The ID arrived with this result, and the caller goes on to follow the zur action in the same
    // pass.
    if (wmcHasText(a->zurActionId))
        return kGoOn;
    // Giving up needs both a queued start and an expired window. The action's state is left alone;
    // the -1 travels up and check_subProvision_request marks the step failed.
    if ((a->flags & ACTINFO_QUEUED) != 0 && lost) {
        _wmc_syslog(LOG_DEBUG,
                    "%s: There is no zur action ID for action (%d) of provisioning request (%s); zur action "
                    "might not be triggered or zur action is lost.",
                    fn, a->number, p->reqID);
        return endOfCheck(p, s, st, a, nullptr, -1);
    }
    // Zero means still waiting: the pass ends without an error and a later one looks at the queue
    // again.
    return 0;
}

// The VM an install made: the request holds it from now on.
int adoptInstalledVm(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a, zurAction_t* za) {
    static const char fn[] = "check_provision_action";
    wmc_machine_t* m = wmc_getmachinebyid(za->machineId);
    // A machine the inventory does not know yet is no failure. With the complete flag cleared, the
    // next pass queries zur again and comes back here.
    if (m == nullptr) {
        a->flags &= ~static_cast<uint32_t>(ACTINFO_ZUR_COMPLETE);  // the inventory has not seen it yet
        return kGoOn;
    }
    // This test comes before any ID is replaced, so a refused host leaves the action's machine IDs
    // as they were.
    if ((m->mflags & HCLOSED_BY_ADMIN) != 0) {
        _wmc_syslog(LOG_ERR, "%s: host <%s> previously hclosed", fn, txt(m->hname));
        return endOfCheck(p, s, st, a, za, -1);
    }
    // The action record and its request data each own a copy, and both are needed: a->machid
    // serves the state check and the hand-on to the next step, while act->machid decides whether
    // handOnMachines offers the VM at all.
    free(a->machid);
    a->machid = strdup(za->machineId);
    free(a->action->machid);
    a->action->machid = strdup(za->machineId);
    wmc_remove_machine_from_preinstalltab(m->mname);
    // Registration uses the new a->machid, so it must follow the replacement above. If it fails,
    // the check ends with -1 and the replaced IDs stay.
    if (wmc_register_machine_by_action(p, a->machid, 0, s->number, st->number, a->action, 0, nullptr) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_register_machine_by_action(%s)", fn, a->machid);
        return endOfCheck(p, s, st, a, za, -1);
    }
    return kGoOn;
}

// Follows the zur action until zur reports it complete; a zur action that
// cannot be found any more fails the action once it counts as lost.
int followZurAction(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a, bool lost, time_t now,
                    zurAction_t** out) {
    static const char fn[] = "check_provision_action";
    // Ownership of the zur record follows the return value. With kGoOn it is the caller's to
    // release through endOfCheck; with any other value endOfCheck has already released it, and
    // *out must not be used.
    zurAction_t* za = nullptr;
    wmc_check_action_by_id(p, s, st, a, &za);
    *out = za;
    if (za == nullptr) {
        // With bulk queries the window need not run out. If a bulk query ran after the step's last
        // check and the action still cannot be found, it counts as lost at once.
        if (!wmcPm.asynchronous && wmcPm.bulkQuery && st->lastCheck != 0 && st->lastCheck < wmcPmLastBulkQuery())
            lost = true;
        // Not found but not yet lost is no error; the action keeps its state and is looked up
        // again on a later pass.
        if (!lost)
            return endOfCheck(p, s, st, a, nullptr, 0);
        _wmc_syslog(LOG_DEBUG, "%s: zur action <%s> of provisioning request <%s> might be lost.", fn,
                    a->zurActionId, p->reqID);
        _wmc_syslog(LOG_ERR, "%s: failed wmc_check_action_by_id(%s)", fn, a->zurActionId);
        // The failed state must be set before endOfCheck, which writes a finish record only for a
        // finished action.
        a->state = PROV_REQ_FAILED;
        char msg[512];
        snprintf(msg, sizeof msg, "zur action %s not found", a->zurActionId);
        setErr(p, msg);
        return endOfCheck(p, s, st, a, nullptr, -1);
    }
    set_action_state_by_ZUR_action(p, a, za);
    // The state may have been finished by zur's report alone. A failure is returned as -1 so that
    // the step fails too; any other finished state returns 0.
    if (wmcPmFinished(a->state))
        return endOfCheck(p, s, st, a, za, a->state == PROV_REQ_FAILED ? -1 : 0);
    // A machine already in the in-provisioning table is not adopted a second time. The slotPtr
    // test keeps the lookup away from a table that has not been set up.
    if (wmcHasText(za->machineId) &&
        (wmcPm.inProvisioning.slotPtr == nullptr || h_getEnt_(&wmcPm.inProvisioning, za->machineId) == nullptr)) {
        int rc = adoptInstalledVm(p, s, st, a, za);
        if (rc != kGoOn)
            return rc;
    }
    // An install without a machine ID leaves nothing whose state could be checked, so it is not
    // accepted as complete and zur is asked again on the next pass.
    if (a->action->opcode == PROV_REQ_INSTALL_VM && !wmcHasText(za->machineId))
        a->flags &= ~static_cast<uint32_t>(ACTINFO_ZUR_COMPLETE);
    // Once the flag is set this function is no longer called for the action, so lastDone stays at
    // the time the latest action of the step turned complete. check_provision_step measures its
    // unexpected-state window from there.
    if ((a->flags & ACTINFO_ZUR_COMPLETE) != 0)
        st->lastDone = now;
    return kGoOn;
}

}  // namespace

// One pass over a started action: a deferred start is retried, the zur
// action is followed to its end, and a machine in the state the action asked
// for makes it done.
int check_provision_action(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a) {
    static const char fn[] = "check_provision_action";
    if (!wmcPmActionWhole(p, s, st, a))
        return -1;
    const wmc_prov_action_t* act = a->action;
    // Idle and use-as-is actions have no zur action to follow, and their state is not changed
    // here. Without the resource manager nothing can be judged, so the pass also ends quietly.
    if (wmcPmFinished(a->state) || act->opcode == PROV_REQ_IDLEVM || act->opcode == PROV_REQ_USEPM ||
        !wmc_resmgr_is_QEP_available())
        return 0;

    // This comes before the lost-window test, so a waiting action returns before pastLostWindow
    // can start its clock.
    switch (deferredStart(a)) {
        case Deferred::Wait:
            return 0;
        case Deferred::Restart:
            if (do_provision_action(p, s, st, a) < 0) {
                _wmc_syslog(LOG_ERR, "%s: failed do_provision_action()", fn);
                return -1;
            }
            return 0;
        case Deferred::None:
            break;
    }

    time_t now = kx_time();
    bool lost = pastLostWindow(a, now);
    if (!wmcHasText(a->zurActionId)) {
        int rc = awaitZurActionId(p, s, st, a, lost);
        if (rc != kGoOn)
            return rc;
    }
    // While the machine has a backlog, the zur action is not queried and its machine state not
    // judged.
    if (wmcHasText(a->machid) && wmc_has_backlog_by_machid(a->machid))
        return 0;

    // This stays null when an earlier pass already saw the zur action complete. endOfCheck accepts
    // that, and for an install the clean-up then works from act->machid.
    zurAction_t* za = nullptr;
    if ((a->flags & ACTINFO_ZUR_COMPLETE) == 0) {
        int rc = followZurAction(p, s, st, a, lost, now, &za);
        if (rc != kGoOn)
            return rc;
    }

    // The flag is tested afresh because followZurAction may have set or cleared it. A zur action
    // that has just completed can thus make its action done in the same pass.
    if ((a->flags & ACTINFO_ZUR_COMPLETE) != 0) {
        // A machine in another state is not a failure yet. The action stays complete but not done,
        // and check_provision_step decides when the wait has been too long.
        if (!wmc_check_machine_state_by_action(act->opcode, act->mtype, a->machid, act->template_)) {
            _wmc_syslog(LOG_DEBUG, "%s: host (%s) is not ready", fn, txt(a->machid));
        } else {
            // The state is set before the post-action because the record takes its status from it;
            // in the other order the host program would be told 0 instead of 1.
            a->state = PROV_REQ_DONE;
            // With postaction_per_step at 0 the report goes out here for each action; at 1
            // check_provision_step sends one list for the whole step.
            if (_gparams.postaction_per_step == 0 && wmc_do_post_action(p, a) < 0) {
                _wmc_syslog(LOG_DEBUG, "%s: failed wmc_do_post_action()", fn);
                a->state = PROV_REQ_FAILED;
                return endOfCheck(p, s, st, a, za, -1);
            }
        }
    }
    return endOfCheck(p, s, st, a, za, 0);
}

// ---- Steps -----------------------------------------------------------------------

namespace {

// A step is checked once per update interval (or bulk query); sooner while
// a queued start still waits for its zur action ID.
bool checkDue(stepInfo* st, time_t now) {
    // A lastCheck of 0 is never recent, which is how other code forces a check. With an interval
    // of 30, a step checked at 100 is recent at 129 and no longer at 130.
    bool recent = st->lastCheck != 0 && now - st->lastCheck < wmcPm.updateInterval;
    if (!wmcPm.asynchronous && wmcPm.bulkQuery) {
        time_t bulk = wmcPmLastBulkQuery();
        // In bulk mode a step is skipped only if it has seen the latest bulk query and is recent.
        // With a query at 100 and an interval of 30 it is skipped at 110, due at once if a new
        // query ran at 115, and otherwise due at 130.
        if (st->lastCheck != 0 && st->lastCheck >= bulk && recent)
            return false;
        // The time of the query is stored, not the current time, so that a later query is
        // recognised as newer.
        st->lastCheck = bulk;
        return true;
    }
    bool waitingForId = false;
    if (wmcPm.asynchronous) {
        linkiter_t it;
        traverseInit(st->actions, &it);
        // One new, queued action without an ID is enough to make the whole step due.
        while (auto* a = static_cast<actionInfo*>(traverseLink(&it)))
            if (a->state == PROV_REQ_NEW && (a->flags & ACTINFO_QUEUED) != 0 && !wmcHasText(a->zurActionId))
                waitingForId = true;
    }
    if (!waitingForId && recent)
        return false;
    st->lastCheck = now;
    return true;
}

// Installed VMs go to the next step's power-ons that have no machine; the
// machines not handed on leave the request.
void handOnMachines(provInfo* p, stepInfo* st, stepInfo* next) {
    static const char fn[] = "check_provision_step";
    linkiter_t it;
    traverseInit(st->actions, &it);
    while (auto* a = static_cast<actionInfo*>(traverseLink(&it))) {
        const wmc_prov_action_t* act = a->action;
        // An install qualifies only if its request data holds a machine ID, which adoptInstalledVm
        // fills in; an action with bit 0x4 qualifies whatever its opcode.
        bool offer = (act->opcode == PROV_REQ_INSTALL_VM && wmcHasText(act->machid)) || (act->flags & 0x4) != 0;
        bool taken = false;
        if (offer && next != nullptr && wmcHasText(a->machid)) {
            linkiter_t ni;
            traverseInit(next->actions, &ni);
            while (auto* n = static_cast<actionInfo*>(traverseLink(&ni))) {
                // Giving the power-on a machine ID also marks it as taken. With installs A, B, C
                // and power-ons X, Y, A goes to X, B finds X filled and goes to Y, and C finds no
                // place and leaves the request.
                if (!wmcHasText(n->machid) && n->action != nullptr && n->action->opcode == PROV_REQ_NEWVM) {
                    n->machid = strdup(a->machid);
                    // If the copy fails the VM counts as not taken and is unregistered below like
                    // any other.
                    taken = n->machid != nullptr;
                    break;
                }
            }
        }
        if (offer && taken)
            _wmc_syslog(LOG_DEBUG, "%s: vm(%s) will be powered on", fn, txt(a->machid));
        else if (offer)
            _wmc_syslog(LOG_DEBUG, "%s: vm(%s) has been installed however will not be powered on", fn,
                        txt(a->machid));
        // The last argument tells a VM that was offered but found no power-on (1) from a machine
        // that was never up for handing on (0). On the last step next is null, so its machines
        // come through here.
        if (!taken) {
            if (wmcHasText(a->machid))
                wmc_provmgr_unregister_aMachine(p, a->machid, st->number, offer ? 1 : 0);
        } else if ((act->flags & 0x4) != 0) {
            wmc_setworkinfo(a->machid, act->mtype, requestWorkinfoOrNull(p), 0);
        }
    }
}

}  // namespace

// Checks the step's actions when due: the step is done when they all are,
// and fails when one fails or when zur finished them all long ago but the
// machines never reached the state asked for.
int check_provision_step(provInfo* p, subProvInfo* s, stepInfo* st, stepInfo* next) {
    static const char fn[] = "check_provision_step";
    if (st == nullptr || st->actions == nullptr || st->actions->count == 0)
        return -1;
    if (wmcPmFinished(st->state))
        return 0;
    time_t now = kx_time();
    // A step that is not due returns 0 as well, so 0 says only that nothing failed; callers read
    // st->state to learn whether the step is done.
    if (!checkDue(st, now))
        return 0;

    // Complete includes done: it also counts actions whose zur action has ended while the machine
    // is not yet in its state. The gap between the two is what the window below is about.
    int done = 0, complete = 0;
    linkiter_t it;
    traverseInit(st->actions, &it);
    while (auto* a = static_cast<actionInfo*>(traverseLink(&it))) {
        // The first failing action ends the pass, and the actions after it are not checked. The
        // step's state is set by check_subProvision_request, not here.
        if (check_provision_action(p, s, st, a) < 0 || a->state == PROV_REQ_FAILED) {
            _wmc_syslog(LOG_DEBUG, "%s: failed check_provision_action()", fn);
            return -1;
        }
        if (a->state == PROV_REQ_DONE)
            ++done;
        if (a->state == PROV_REQ_DONE || (a->flags & ACTINFO_ZUR_COMPLETE) != 0)
            ++complete;
        // Zero makes checkDue treat the step as due on the next pass, without waiting out the
        // update interval for the ID.
        if (wmcPm.asynchronous && !wmcHasText(a->zurActionId))
            st->lastCheck = 0;
    }
    int count = st->actions->count;
    if (done > 0 && done == count) {
        // The report goes out while the step is still in progress, so a failure here can still
        // fail it.
        if (_gparams.postaction_per_step == 1 && wmc_do_post_actions(p, st->actions) < 0) {
            _wmc_syslog(LOG_DEBUG, "%s: failed wmc_do_post_actions()", fn);
            st->state = PROV_REQ_FAILED;
            return -1;
        }
        st->state = PROV_REQ_DONE;
        // The hand-on happens in the same pass that finishes the step, so the next step's
        // power-ons have their machines before that step is checked.
        handOnMachines(p, st, next);
        return 0;
    }
    // Reached only when some action is not done. The step fails if zur has completed them all, the
    // last completion lies further back than the window, and the inventory was first read over 600
    // seconds ago; otherwise it keeps waiting.
    if (complete > 0 && complete == count && st->lastDone != 0 && now - st->lastDone > wmcPm.unexpectedStateWindow &&
        wmc_get_initialTimeInventoryRetrieved() != 0 && now - wmc_get_initialTimeInventoryRetrieved() > 600) {
        _wmc_syslog(LOG_DEBUG,
                    "%s: all zur actions done at least %d seconds ago, however the machines are not in the expected "
                    "state.",
                    fn, wmcPm.unexpectedStateWindow);
        // This text reaches the requester, because check_subProvision_request supplies its general
        // reason only when no message is set.
        setErr(p, "machine in unexpected state.");
        return -1;
    }
    return 0;
}

// ---- Sub-requests and requests ----------------------------------------------------------

int check_subProvision_request(provInfo* p, subProvInfo* s) {
    static const char fn[] = "check_subProvision_request";
    if (s == nullptr || s->steps == nullptr)
        return -1;
    if (wmcPmFinished(s->state))
        return 0;
    list_t* steps = s->steps;
    // The step list is circular and its header closes the ring, so the header's address marks the
    // end. The casts rely on the link fields coming first in both the header and stepInfo.
    auto* end = reinterpret_cast<listEntry_t*>(steps);
    for (listEntry_t* le = steps->forw; le != end; le = le->forw) {
        auto* st = reinterpret_cast<stepInfo*>(le);
        if (wmcPmFinished(st->state))
            continue;
        // Steps run in order, so a step that has not started yet means there is nothing to check
        // behind it either.
        if (st->state != PROV_REQ_IN_PROGRESS)
            break;
        stepInfo* next = le->forw != end ? reinterpret_cast<stepInfo*>(le->forw) : nullptr;
        if (check_provision_step(p, s, st, next) < 0) {
            _wmc_syslog(LOG_ERR, "%s: failed check_provision_step(), %s", fn,
                        wmcHasText(p->errMessage) ? p->errMessage : "no error message available");
            // A failed step always tells its requester why.
            if (!wmcHasText(p->errMessage)) {
                char reason[128];
                snprintf(reason, sizeof reason, "step %d of sub-request %d failed", st->number, s->number);
                setErr(p, reason);
            }
            st->state = PROV_REQ_FAILED;
            s->state = PROV_REQ_FAILED;
            return -1;
        }
        // One step is checked per pass. A step that finishes now does not lead straight into a
        // check of the next.
        break;
    }
    // The second walk rolls the steps up. A failed step found here fails the sub-request but
    // returns 0, which is why check_provision_request also looks at s->state.
    bool allDone = true;
    for (listEntry_t* le = steps->forw; le != end; le = le->forw) {
        auto* st = reinterpret_cast<stepInfo*>(le);
        if (st->state == PROV_REQ_FAILED) {
            s->state = PROV_REQ_FAILED;
            return 0;
        }
        if (st->state != PROV_REQ_DONE)
            allDone = false;
    }
    if (allDone)
        s->state = PROV_REQ_DONE;
    return 0;
}

int check_provision_request(provInfo* p) {
    static const char fn[] = "check_provision_request";
    if (p == nullptr)
        return -1;
    if (wmcPmFinished(p->state))
        return 0;
    if (p->subrequests == nullptr)
        return -1;
    bool failing = false;
    time_t now = kx_time();
    // The time limit is tested before anything else, so an overdue request fails even if its
    // targets are known. With a limit of 1800, a request made at 1000 is still in time at 2800 and
    // fails at 2801.
    if (now - p->requested > wmc_provisioning_timeout_in_sec) {
        _wmc_syslog(LOG_ERR, "%s: request (%s) timed out", fn, p->reqID);
        failing = true;
    } else if (p->targets != nullptr) {
        // Targets are set once the sub-requests are done, so their presence settles the request
        // without another walk.
        p->state = PROV_REQ_DONE;
    } else {
        bool allDone = true;
        linkiter_t it;
        traverseInit(p->subrequests, &it);
        while (auto* s = static_cast<subProvInfo*>(traverseLink(&it))) {
            if (check_subProvision_request(p, s) < 0) {
                _wmc_syslog(LOG_DEBUG, "%s: failed check_subProvision_request()", fn);
                failing = true;
                break;
            }
            if (s->state == PROV_REQ_FAILED) {
                failing = true;
                break;
            }
            if (s->state != PROV_REQ_DONE)
                allDone = false;
        }
        if (!failing && allDone) {
            link_t* targets = nullptr;
            // Finished sub-requests are not enough: a last-step action that is not done or has no
            // machine ID leaves no usable target list, and the request fails.
            if (wmc_construct_targetlist(p, &targets) < 0) {
                failing = true;
            } else {
                p->targets = targets;
                p->state = PROV_REQ_DONE;
            }
        }
    }
    // The state must be final before wmc_finish_prov_request, which reads it to decide on the
    // workinfo and to write the finish record.
    if (failing)
        p->state = PROV_REQ_FAILED;
    // The early return for finished requests at the top keeps this from running twice for one
    // request through this function.
    if (wmcPmFinished(p->state))
        wmc_finish_prov_request(p, now, fn);
    return failing ? -1 : 0;
}

// Closes a request whose p->state is already final. The fn argument is the caller's name and
// serves the log line only.
void wmc_finish_prov_request(provInfo* p, time_t now, const char* fn) {
    p->finished = now;
    // A failed request's machines lose its workinfo, unless the job may
    // still come back to them (live migration, checkpoint, forced
    // power-off).
    int detach = p->state == PROV_REQ_FAILED && wmc_is_migrating_request(nullptr, nullptr, p, 0) == -1 &&
                         !wmc_is_expected_request(p, PROV_REQ_CHECKPOINTVM) &&
                         !wmc_is_expected_request(p, PROV_REQ_POWEROFF_FORCEFULLY)
                     ? 1
                     : 0;
    // A failed request whose last action is a live migration gets detach 0, since
    // wmc_is_migrating_request then returns 0 and not -1. A successful request gets 0 too.
    wmc_provmgr_unregister_machines(p, detach);
    if (wmc_log_provreq_fini(p->reqID, p->state, p->errMessage) < 0)
        _wmc_syslog(LOG_ERR, "%s: call wmc_log_provreq_fini() failed.", fn);
}

int check_provision_request_by_id(const char* reqID) {
    static const char fn[] = "check_provision_request_by_id";
    provInfo* p = wmc_get_provInfo_by_id(reqID, nullptr);
    if (p == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_get_provInfo_by_id()", fn);
        return -1;
    }
    // A failed check is not passed on: -1 from this function means the request is unknown, and
    // callers learn of a failure from p->state.
    if (check_provision_request(p) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed check_provision_request()", fn);
        // check_provision_request can return -1 without setting a state, for instance when there
        // are no sub-requests, so the failure is recorded here.
        p->state = PROV_REQ_FAILED;
    }
    if (wmcPmFinished(p->state))
        p->flags |= PROVINFO_NO_CALLBACK;
    return 0;
}

// ---- Request tests ----------------------------------------------------------------

namespace {
// The most recently added action of a sub-request's last step.
const wmc_prov_action_t* lastAction(subProvInfo* s) {
    stepInfo* last = wmcPmLastStep(s);
    if (last == nullptr || last->actions == nullptr)
        return nullptr;
    // Actions are numbered in the order they were added.
    const actionInfo* newest = nullptr;
    linkiter_t it;
    traverseInit(last->actions, &it);
    while (auto* a = static_cast<actionInfo*>(traverseLink(&it)))
        if (newest == nullptr || a->number > newest->number)
            newest = a;
    return newest != nullptr ? newest->action : nullptr;
}
}  // namespace

// Returns -1 if no sub-request ends in a live migration, 0 if one does and the result fits it or
// check is 0, and -2 if it does but the result does not fit. With check set it may also fill in
// the migration's machine ID.
int wmc_is_migrating_request(const char* dest, wmc_prov_result_t* result, provInfo* p, int check) {
    static const char fn[] = "wmc_is_migrating_request";
    if (p == nullptr || p->subrequests == nullptr || p->subrequests->count == 0)
        return -1;
    wmc_prov_action_t* mig = nullptr;
    linkiter_t it;
    traverseInit(p->subrequests, &it);
    while (auto* s = static_cast<subProvInfo*>(traverseLink(&it))) {
        const wmc_prov_action_t* a = lastAction(s);
        if (a != nullptr && a->opcode == PROV_REQ_LIVEMIGRATEVM) {
            // The const is cast away because the machine ID may be written below.
            mig = const_cast<wmc_prov_action_t*>(a);
            break;
        }
    }
    if (mig == nullptr)
        return -1;
    // Without check, dest and result are not read and may be null, as in the call from
    // wmc_finish_prov_request.
    if (!check)
        return 0;
    if (dest == nullptr || result == nullptr || !wmcHasText(mig->host))
        return -2;
    if (equalHost_(mig->host, dest)) {
        _wmc_syslog(LOG_DEBUG + 2, "%s: same host <%s> ", fn, dest);
        return -2;
    }
    if (result->machines == nullptr || result->machines->count == 0)
        return -2;
    auto* first = static_cast<const char*>(result->machines->next->element);
    if (first == nullptr)
        return -2;
    // The entry may carry a prefix ending in a hash sign: both "4#vm12" and "vm12" give vm12.
    const char* hash = strchr(first, '#');
    const char* vm = hash != nullptr ? hash + 1 : first;
    // The first fitting result fixes the VM, and later results must name the same one or get -2.
    if (!wmcHasText(mig->machid)) {
        free(mig->machid);
        mig->machid = strdup(vm);
        return 0;
    }
    if (strcmp(mig->machid, vm) == 0)
        return 0;
    _wmc_syslog(LOG_DEBUG + 2, "%s: different vm <%s> - the current vm <%s>", fn, vm, mig->machid);
    return -2;
}

int wmc_is_expected_request(provInfo* p, int opcode) {
    if (p == nullptr || p->subrequests == nullptr)
        return 0;
    linkiter_t it;
    traverseInit(p->subrequests, &it);
    while (auto* s = static_cast<subProvInfo*>(traverseLink(&it))) {
        const wmc_prov_action_t* a = lastAction(s);
        if (a == nullptr)
            return 0;
        // One sub-request ending in the opcode is enough; earlier actions of a sub-request are not
        // considered.
        if (a->opcode == opcode) {
            _wmc_syslog(LOG_DEBUG + 2, "%s: expected request, action->reqcode: <%d>", "wmc_is_correct_request",
                        opcode);
            return 1;
        }
    }
    return 0;
}
