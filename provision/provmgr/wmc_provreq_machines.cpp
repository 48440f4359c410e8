// The machines of a request: who owns each, the state the registered steps
// leave it in, the overlap rules between steps and sub-requests, and the
// machine's provisioning state set and cleared with the request's workinfo.
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "provision/wmc_log.h"
#include "provision/wmc_provmgr_internal.h"
#include "provision/wmc_records.h"
#include "provision/wmc_resmgr.h"
#include "provision/wmc_util.h"

namespace {

// The states a prior step must leave the machine in for the opcode, as a
// bit set of 1 << state; 0 when the machine may not appear again at all.
unsigned requiredStates(int opcode) {
    // The result is a set of bits, one per allowed state, so an opcode that accepts two states
    // joins them with OR and the caller tests with a single AND. Example: a save followed by a new
    // VM leaves SUSPEND expected, but NEWVM allows OFF alone, so the second step is refused; a
    // power-on followed by a power-off matches ON and passes.
    auto bit = [](int s) { return 1u << s; };
    switch (opcode) {
        case PROV_REQ_NEWVM:
        case PROV_REQ_POWERON:
        case PROV_REQ_UNINSTALL_VM:
            return bit(WMC_MSTATE_OFF);
        case PROV_REQ_POWEROFF:
        case PROV_REQ_SAVEVM:
        case PROV_REQ_USEPM:
        case PROV_REQ_IDLEVM:
        case PROV_REQ_LIVEMIGRATEVM:
            return bit(WMC_MSTATE_ON);
        case PROV_REQ_RESTOREVM:
            return bit(WMC_MSTATE_SUSPEND);
        // A forced power-off also takes a suspended machine, where the ordinary one above needs it
        // running.
        case PROV_REQ_POWEROFF_FORCEFULLY:
            return bit(WMC_MSTATE_SUSPEND) | bit(WMC_MSTATE_ON);
        case PROV_REQ_SWITCHPM:
        case PROV_REQ_SWITCHHV:
            return bit(WMC_MSTATE_ON) | bit(WMC_MSTATE_OFF);
        case PROV_REQ_MOVEVM:
            return bit(WMC_MSTATE_SUSPEND) | bit(WMC_MSTATE_OFF);
        // Opcodes not listed, such as install, checkpoint, restart and checkpoint deletion, end
        // here. They may act on a machine first, but not on one that an earlier step of the
        // request already uses.
        default:
            return 0;
    }
}

// The state the action leaves its machine in; 0 leaves it unchanged.
int leftState(int opcode) {
    // Paired with requiredStates(): the value returned here for one step is what the next step on
    // the same machine is tested against.
    switch (opcode) {
        case PROV_REQ_NEWVM:
        case PROV_REQ_RESTOREVM:
        // A switch accepts a machine that is on or off, but leaves it on, so the step after a
        // switch must be one that starts from ON.
        case PROV_REQ_SWITCHPM:
        case PROV_REQ_SWITCHHV:
        case PROV_REQ_POWERON:
        case PROV_REQ_LIVEMIGRATEVM:
        case PROV_REQ_USEPM:
        case PROV_REQ_IDLEVM:
        case PROV_REQ_CHECKPOINTVM:
            return WMC_MSTATE_ON;
        case PROV_REQ_POWEROFF:
        case PROV_REQ_POWEROFF_FORCEFULLY:
            return WMC_MSTATE_OFF;
        case PROV_REQ_SAVEVM:
            return WMC_MSTATE_SUSPEND;
        // Move and install come here, among others. A machine that was off before a move is still
        // expected to be off after it, so a power-on may follow.
        default:
            return 0;
    }
}

bool carriesWorkinfo(const wmc_prov_action_t* a) {
    // The listed opcodes tie the machine to the request's workinfo by themselves; another opcode
    // does so only when bit 0x4 is set in the action's flags.
    switch (a->opcode) {
        case PROV_REQ_NEWVM:
        case PROV_REQ_INSTALL_VM:
        case PROV_REQ_IDLEVM:
        case PROV_REQ_SWITCHPM:
        case PROV_REQ_USEPM:
        case PROV_REQ_POWERON:
            return true;
        default:
            return (a->flags & 0x4) != 0;
    }
}

}  // namespace

// Records that a step of a sub-request uses the machine, and marks the machine as in provisioning.
// There is one entry per machine name in the request; a later step finds that entry, is tested
// against the state the earlier steps leave, and then moves the entry forward. Returns 0 on
// success and -1 on bad arguments, an overlap, lack of memory or a failed state change.
int wmc_register_machine_by_action(provInfo* p, const char* machid, int check, int subreq, int step,
                                   const wmc_prov_action_t* action, int replay, int* isNew) {
    static const char fn[] = "wmc_register_machine_by_action";
    (void)replay;
    // Cleared before the argument tests, so a caller that gets -1 reads 0 here and never an unset
    // value.
    if (isNew != nullptr)
        *isNew = 0;
    if (p == nullptr || !wmcHasText(machid) || action == nullptr)
        return -1;
    int added = 0;
    // The table hands back the existing entry when the name is already there; added tells the two
    // cases apart, and e->hData holds a record only in the second.
    hEnt* e = h_addEnt_(&p->machines, machid, &added);
    if (e == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    auto* pe = static_cast<provMachineEntry*>(e->hData);
    if (added) {
        pe = static_cast<provMachineEntry*>(calloc(1, sizeof(provMachineEntry)));
        if (pe == nullptr) {
            // The entry has no record yet. Left in the table it would be found by the next
            // registration, which reads the record without testing it for null.
            h_rmEnt_(&p->machines, e);
            _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
            return -1;
        }
        // The first action to name the machine decides which sub-request owns it for the rest of
        // the request.
        pe->subreq = subreq;
        e->hData = pe;
    } else {
        // This rule holds even when check is 0. Steps are ordered only inside one sub-request, so
        // two sub-requests sharing a machine would have no defined order between them.
        if (pe->subreq != subreq) {
            _wmc_syslog(LOG_ERR, "%s: machine <%s> overlapped among sub-requests", fn, machid);
            return -1;
        }
        // The walk in register_machines_in_provisioning() passes 0 here and so skips the tests
        // between steps.
        if (check) {
            // The expected state describes the machine between steps, so it cannot order two
            // actions inside the same one.
            if (pe->step == step) {
                _wmc_syslog(LOG_ERR, "%s: machine <%s> overlapped within a step", fn, machid);
                return -1;
            }
            unsigned required = requiredStates(action->opcode);
            if (required == 0) {
                _wmc_syslog(LOG_ERR, "%s: machine <%s> overlapped with the prior steps", fn, machid);
                return -1;
            }
            // Example: step 1 powers the machine off, so expectedState is OFF. A save in step 2
            // needs ON, the AND gives 0 and the step is refused; a power-on needs OFF and goes
            // through.
            if ((required & (1u << pe->expectedState)) == 0) {
                _wmc_syslog(LOG_ERR,
                            "%s: machine <%s> overlapped with the prior steps while the machine would be in <%s> "
                            "state by the prior steps",
                            fn, wmcOrEmpty(action->machid), wmc_get_machine_state_str(pe->expectedState));
                return -1;
            }
        }
    }
    // A new record comes zeroed from calloc, so its step is 0 and the comparison alone would miss
    // a first registration for step 0. Registering again for the same or an earlier step changes
    // neither the flags nor the expected state.
    if (added || pe->step < step) {
        if (action->opcode != PROV_REQ_UNINSTALL_VM) {
            int left = leftState(action->opcode);
            if (left != 0)
                pe->expectedState = left;
            // These flags stay in the entry until the machine is unregistered, where they decide
            // whether the workinfo is kept or taken away.
            if (action->opcode == PROV_REQ_SAVEVM || action->opcode == PROV_REQ_RESTOREVM)
                pe->flags |= PME_SAVED_OR_RESTORED;
            if (action->opcode == PROV_REQ_SWITCHHV)
                pe->flags |= PME_SWITCHED_TO_HV;
        }
        // The entry's flags are passed by address because the call sets and clears bits in them as
        // well.
        if (wmc_provmgr_set_machine_provisioning_state(p, machid, action, added, &pe->flags) < 0) {
            _wmc_syslog(LOG_ERR, "%s: failed wmc_provmgr_set_machine_provisioning_state(%s)", fn, machid);
            return -1;
        }
    }
    // The step number only rises. wmc_provmgr_unregister_machine_attached() relies on it being the
    // latest step that uses the machine.
    if (pe->step < step)
        pe->step = step;
    if (isNew != nullptr)
        *isNew = added;
    return 0;
}

// Puts the machine name in the table shared by all requests and sets its provisioning state, with
// the workinfo when the action carries one. A machine new to the request gets its state set in
// either case; one that is already known gets it set again only to bring the workinfo. An empty
// name is no error, since an action may not have a machine yet.
int wmc_provmgr_set_machine_provisioning_state(provInfo* p, const char* machid, const wmc_prov_action_t* action,
                                               int isNew, int* entryFlags) {
    static const char fn[] = "wmc_provmgr_set_machine_provisioning_state";
    if (!wmcHasText(machid))
        return 0;
    if (action == nullptr)
        return -1;
    const char* workinfo = carriesWorkinfo(action) ? wmcPmRequestWorkinfo(p) : nullptr;
    int already = 0;
    // A table without slots has not been set up; the name is then not recorded, and the rest of
    // the work goes on.
    if (wmcPm.inProvisioning.slotPtr != nullptr) {
        int added = 0;
        if (h_addEnt_(&wmcPm.inProvisioning, machid, &added) == nullptr)
            return -1;
        already = added ? 0 : 1;
    }
    if (isNew) {
        _wmc_syslog(LOG_DEBUG + 3, "%s: opcode <%s> machine <%s> in provisioning", fn,
                    wmc_opcode_to_str(action->opcode), machid);
        if (already)
            _wmc_syslog(LOG_DEBUG + 3, "%s: machine name <%s> already in provisioning", fn, machid);
    } else {
        // The name is back in the shared table, so a mark left by an earlier unregistration must
        // go. Otherwise the next unregistration would take the machine as finished and leave the
        // name there.
        if (entryFlags != nullptr)
            *entryFlags &= ~PME_UNREGISTERED;
        if (workinfo == nullptr)
            return 0;
    }
    // Remembered so that a later call can still detach the workinfo after the machine itself has
    // been unregistered.
    if (workinfo != nullptr && entryFlags != nullptr)
        *entryFlags |= PME_WITH_WORKINFO;
    return wmc_set_machine_pstate(machid, workinfo, action, WMC_PSTATE_IN_PROVISION, 0);
}

// Takes a machine out of provisioning and, when bit 0x1 of flags is set, detaches its workinfo
// too. The two can happen in separate calls, and the entry's flags keep track of what is left to
// do.
int wmc_provmgr_unregister_machine_attached(const char* machid, provMachineEntry* e, int step,
                                            const char* workinfo, int flags) {
    static const char fn[] = "wmc_provmgr_unregister_machine_attached";
    if (!wmcHasText(machid) || e == nullptr)
        return -1;
    // A step of -1 matches any entry. Otherwise only the latest step may release the machine: if
    // steps 1 and 3 both registered it, a call for step 1 finds 3 and returns 0, leaving it to
    // step 3.
    if (step != -1 && step != e->step)
        return 0;
    int eff = flags;
    // A saved or restored machine stays with the job that asked for it; a
    // machine switched to a hypervisor can no longer serve it.
    if ((e->flags & PME_SAVED_OR_RESTORED) != 0)
        eff &= ~0x1;
    // Tested after the saved-or-restored case, so it wins when both flags are set: a call with 0x1
    // first drops to 0x0, then goes back to 0x1.
    if ((e->flags & PME_SWITCHED_TO_HV) != 0)
        eff |= 0x1;
    if (workinfo != nullptr && strcmp(workinfo, "QAL") == 0)
        workinfo = nullptr;
    bool registered = (e->flags & PME_UNREGISTERED) == 0;
    // The second half serves a machine released earlier with its workinfo kept. Example: a call
    // with flags 0 unregisters it; a later call with 0x1 finds PME_WITH_WORKINFO still set and
    // comes in again to detach it.
    if (registered || ((eff & 0x1) != 0 && (e->flags & PME_WITH_WORKINFO) != 0)) {
        _wmc_syslog(LOG_DEBUG + 3, "%s: machine <%s> not in provisioning", fn, machid);
        if (wmc_unset_machine_pstate(machid, 0, workinfo, eff) < 0)
            _wmc_syslog(LOG_DEBUG, "%s: failed wmc_unset_machine_pstate(%s)", fn, machid);
        // Only a machine still registered gives up its name. The table is keyed by name alone, so
        // after the first release the name could stand for another request.
        if (registered && wmcPm.inProvisioning.slotPtr != nullptr) {
            hEnt* ent = h_getEnt_(&wmcPm.inProvisioning, machid);
            if (ent != nullptr)
                h_rmEnt_(&wmcPm.inProvisioning, ent);
        }
        e->flags |= PME_UNREGISTERED;
        if ((eff & 0x1) != 0 && workinfo != nullptr)
            e->flags &= ~PME_WITH_WORKINFO;
    }
    return 0;
}

// Releases the machines of the request whatever step they reached. One failure is logged and the
// walk goes on, so the others are still released. The entries stay in p->machines with changed
// flags, so the iterator is not disturbed by the removals, which happen in the shared table.
int wmc_provmgr_unregister_machines(provInfo* p, int flags) {
    static const char fn[] = "wmc_provmgr_unregister_machines";
    if (p == nullptr)
        return -1;
    const char* workinfo = p->request != nullptr ? p->request->workinfo : nullptr;
    hTabIter it;
    for (hEnt* e = h_firstEnt_(&p->machines, &it); e != nullptr; e = h_nextEnt_(&it)) {
        if (wmc_provmgr_unregister_machine_attached(e->keyname, static_cast<provMachineEntry*>(e->hData), -1,
                                                    workinfo, flags) < 0)
            _wmc_syslog(LOG_ERR, "%s: failed wmc_provmgr_unregister_machine_attached(%s)", fn, e->keyname);
    }
    return 0;
}

// Releases one machine on behalf of one step. A name the request never registered counts as
// success, so a caller need not know how far the registration came.
int wmc_provmgr_unregister_aMachine(provInfo* p, const char* machid, int step, int flags) {
    static const char fn[] = "wmc_provmgr_unregister_aMachine";
    if (p == nullptr || !wmcHasText(machid))
        return -1;
    hEnt* e = h_getEnt_(&p->machines, machid);
    if (e == nullptr) {
        _wmc_syslog(LOG_DEBUG + 3, "%s: machine <%s> was not registered", fn, machid);
        return 0;
    }
    // Detaching needs the workinfo to take away: a machine the next step
    // refused must not stay with a job nothing runs on it for.
    const char* workinfo = (flags & 0x1) != 0 && p->request != nullptr ? p->request->workinfo : nullptr;
    // The step is passed on, so a machine that a later step has taken over stays registered and
    // the call still returns 0.
    if (wmc_provmgr_unregister_machine_attached(machid, static_cast<provMachineEntry*>(e->hData), step, workinfo,
                                                flags) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_provmgr_unregister_machine_attached(%s)", fn, machid);
        return -1;
    }
    return 0;
}

// Walks sub-requests, their steps and the actions in them, and registers the machines of the work
// that has started but not finished. With replay set it also restores the machine records and the
// transition marks that actions in progress need.
int register_machines_in_provisioning(provInfo* p, int replay) {
    static const char fn[] = "register_machines_in_provisioning";
    if (p == nullptr)
        return -1;
    linkiter_t si;
    traverseInit(p->subrequests, &si);
    while (auto* s = static_cast<subProvInfo*>(traverseLink(&si))) {
        // The step list is circular, with the list header as its end mark, so the walk stops on
        // coming back to the header and an empty list gives no pass at all.
        for (listEntry_t* le = s->steps->forw; le != reinterpret_cast<listEntry_t*>(s->steps); le = le->forw) {
            auto* st = reinterpret_cast<stepInfo*>(le);
            // The first step still new ends the walk of this sub-request only; the outer loop goes
            // on with the next one.
            if (st->state == PROV_REQ_NEW)
                break;
            linkiter_t ai;
            traverseInit(st->actions, &ai);
            while (auto* a = static_cast<actionInfo*>(traverseLink(&ai))) {
                // A finished action no longer holds its machine, and one without a request record
                // has no opcode to register by.
                if (a->action == nullptr || a->state == PROV_REQ_DONE || a->state == PROV_REQ_FAILED)
                    continue;
                int op = a->action->opcode;
                // The record is added before the registration below, which sets state on the
                // machine by its name. Install and uninstall are left out here and in the
                // registration during replay.
                if (replay && op != PROV_REQ_UNINSTALL_VM && op != PROV_REQ_INSTALL_VM && wmcHasText(a->machid))
                    wmc_add_partial_machine(a->machid, a->action->mtype);
                if (!(replay && (op == PROV_REQ_INSTALL_VM || op == PROV_REQ_UNINSTALL_VM)) &&
                    wmcHasText(a->machid) &&
                    wmc_register_machine_by_action(p, a->machid, 0, s->number, st->number, a->action, replay,
                                                   nullptr) < 0) {
                    _wmc_syslog(LOG_ERR, "%s: failed wmc_register_machine_by_action(%s)", fn, a->machid);
                    return -1;
                }
                if (replay && a->state == PROV_REQ_IN_PROGRESS) {
                    // The action id is what an action in progress is followed by, so without one
                    // the replay of the whole request fails.
                    if (!wmcHasText(a->zurActionId)) {
                        _wmc_syslog(LOG_DEBUG,
                                    "%s: no action id is set while the action is in progress for provision "
                                    "reqID <%s>",
                                    fn, p->reqID);
                        return -1;
                    }
                    // A failure to mark the transition is only a warning; the machine is
                    // registered by then and the walk continues.
                    if (op != PROV_REQ_INSTALL_VM && op != PROV_REQ_UNINSTALL_VM &&
                        wmc_set_machine_in_transition_by_machid(a->machid, a->action, 1) < 0)
                        _wmc_syslog(LOG_WARNING, "%s: failed wmc_set_machine_in_transition_by_machid (%s)", fn,
                                    wmcHasText(a->machid) ? a->machid : "machine not be present");
                }
            }
        }
    }
    return 0;
}
