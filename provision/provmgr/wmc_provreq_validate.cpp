// The shape of a request before it is registered, and the machine tests per
// opcode: what a named machine must be to serve an action, and what a
// finished action must have left it as.
#include <syslog.h>

#include "provision/wmc_log.h"
#include "provision/wmc_provmgr_internal.h"
#include "provision/wmc_records.h"
#include "provision/wmc_resmgr.h"
#include "provision/wmc_util.h"

// Accepts a request only when each sub-request passes; the first failure ends the check. Nothing
// is changed, so a refused request leaves no state to undo.
int wmc_validate_provReq(const wmc_prov_request_t* request) {
    static const char fn[] = "wmc_validate_provReq";
    if (request == nullptr || request->subrequests == nullptr)
        return -1;
    linkiter_t it;
    traverseInit(request->subrequests, &it);
    while (auto* sub = static_cast<wmc_prov_subrequest_t*>(traverseLink(&it))) {
        if (wmc_validate_subrequest(sub) < 0) {
            _wmc_syslog(LOG_DEBUG, "%s: failed wmc_validate_subrequest()", fn);
            return -1;
        }
    }
    return 0;
}

// Requires an action in the last step, then checks the actions of the steps from first to last.
int wmc_validate_subrequest(wmc_prov_subrequest_t* sub) {
    static const char fn[] = "wmc_validate_subrequest";
    list_t* steps = sub != nullptr ? sub->steps : nullptr;
    // The count is tested before back is used: in an empty circular list back leads to the header
    // itself, which is not a step. The cast works because a step begins with its list links.
    auto* last = steps != nullptr && steps->numEnts > 0 ? reinterpret_cast<wmc_prov_step_t*>(steps->back) : nullptr;
    // Only the last step is tested for being non-empty. An earlier step with an empty action list
    // goes through the loop below without complaint.
    if (last == nullptr || last->actions == nullptr || last->actions->count == 0) {
        _wmc_syslog(LOG_ERR, "%s: provision request does not contain any action in the final step", fn);
        return -1;
    }
    for (listEntry_t* e = steps->forw; e != reinterpret_cast<listEntry_t*>(steps); e = e->forw) {
        linkiter_t it;
        traverseInit(reinterpret_cast<wmc_prov_step_t*>(e)->actions, &it);
        while (auto* a = static_cast<wmc_prov_action_t*>(traverseLink(&it))) {
            if (wmc_validate_action(a) < 0) {
                _wmc_syslog(LOG_ERR, "%s: failed wmc_validate_action()", fn);
                return -1;
            }
        }
    }
    return 0;
}

// Checks one action by its own fields, and looks up a machine only for a save that names one. What
// a named machine must be for other opcodes is left to wmc_validate_machine_by_action().
int wmc_validate_action(const wmc_prov_action_t* a) {
    static const char fn[] = "wmc_validate_action";
    if (a == nullptr)
        return -1;
    // Only a known operation can ever start: a request for another would
    // wait, with its machines held, for a call that is never made.
    const char* name = wmc_opcode_to_str(a->opcode);
    if (name == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: opcode <%d> of action is not supported", fn, a->opcode);
        return -1;
    }
    bool hasMachid = wmcHasText(a->machid);
    bool hasHost = wmcHasText(a->host);
    if (a->num < 1) {
        _wmc_syslog(LOG_DEBUG, "%s: num <%d> of action must be a positive number", fn, a->num);
        return -1;
    }
    // One name stands for one machine. A num of 3 is accepted without a name, as three machines to
    // be chosen, and refused with one.
    if (a->num > 1 && hasMachid) {
        _wmc_syslog(LOG_DEBUG, "%s: machine <%s> cannot be used more than once, action->num <%d>", fn, a->machid,
                    a->num);
        return -1;
    }
    // These two place a VM on a host, so the host is needed even when the machine is named.
    if (!hasHost && (a->opcode == PROV_REQ_NEWVM || a->opcode == PROV_REQ_RESTOREVM)) {
        _wmc_syslog(LOG_DEBUG, "%s: hypervisor name not specified for action <%s>", fn, name);
        return -1;
    }
    // Without a name the machine has to be chosen later, so the action must at least give its type
    // and, for a VM, its host. The VM bit is tested first, so a type with both bits set follows
    // the VM rules.
    if (!hasMachid) {
        if ((a->mtype & WMC_MTYPE_VM) != 0) {
            // A save or a restore concerns the contents of one particular VM, so no other machine
            // can be chosen in its place.
            if (a->opcode == PROV_REQ_SAVEVM || a->opcode == PROV_REQ_RESTOREVM) {
                _wmc_syslog(LOG_DEBUG, "%s: machine id not specified for action <%s>", fn, name);
                return -1;
            }
            if (!hasHost) {
                _wmc_syslog(LOG_DEBUG, "%s: hypervisor name not specified for action <%s>", fn, name);
                return -1;
            }
        } else if ((a->mtype & WMC_MTYPE_PM) == 0) {
            _wmc_syslog(LOG_ERR, "%s: machine type not specified", fn);
            return -1;
        }
    } else if (a->opcode == PROV_REQ_SAVEVM) {
        // Held to the end of this block, since the machine record and its template are read
        // through pointers after the lookups.
        WmcMachLock lock;
        wmc_machine_t* m = wmc_getmachinebyid(a->machid);
        if (m == nullptr) {
            _wmc_syslog(LOG_DEBUG, "%s: machine <%s> not found", fn, a->machid);
            return -1;
        }
        // The template is looked up by name within the machine's own resource group, so the same
        // name in another group does not count.
        wmc_template_t* t = wmc_pick_1st_template_by_name_and_resource_group(m->templatename, m->resgroup);
        if (t == nullptr) {
            _wmc_syslog(LOG_DEBUG, "%s: template <%s> not found in resgroup <%s>", fn, wmcOrEmpty(m->templatename),
                        wmcOrEmpty(m->resgroup));
            return -1;
        }
        // A VM whose template is tied to a list of hosts cannot be saved.
        if ((t->tattrib & WMC_TATTR_HOSTLIST) != 0) {
            _wmc_syslog(LOG_DEBUG, "%s: VANTO template <%s> is host-based", fn, wmcOrEmpty(t->name));
            return -1;
        }
    }
    // Asked for whether or not the machine is named: the template is what the physical machine is
    // switched to.
    if (a->opcode == PROV_REQ_SWITCHPM && !wmcHasText(a->template_)) {
        _wmc_syslog(LOG_ERR, "%s: template name not specified", fn);
        return -1;
    }
    return 0;
}

// Turns an action into the arguments for wmc_isMachineValid(): the test bits, and the template and
// sizes to compare. The action's own values are the starting point, and the cases below take away
// those that do not matter for their opcode.
wmc_machine_test_t wmc_machine_test_by_action(const wmc_prov_action_t* a) {
    bool force = (a->flags & 0x1) != 0;
    wmc_machine_test_t t = {0, a->template_, a->vcpus, a->memory};
    // Drops the template and both sizes. It works on t by reference, so it can be called after the
    // bits are set; -1 stands for a size that is not given.
    auto none = [&t] {
        t.template_ = nullptr;
        t.vcpus = -1;
        t.memory = -1;
    };
    switch (a->opcode) {
        case PROV_REQ_IDLEVM:
            t.bits = 0x313;
            break;
        case PROV_REQ_NEWVM:
            t.bits = 0x735;
            // The template still counts for a new VM while the sizes do not, so none() would drop
            // too much here.
            t.vcpus = -1;
            t.memory = -1;
            break;
        case PROV_REQ_POWEROFF:
            // The forced form lacks one bit: 0x7B3 without 0x80 is 0x733. The forced power-off
            // (0x6B3 and 0x633) and the switches (0x697 and 0x617) drop the same bit.
            t.bits = force ? 0x733 : 0x7B3;
            break;
        case PROV_REQ_POWEROFF_FORCEFULLY:
            t.bits = force ? 0x633 : 0x6B3;
            break;
        case PROV_REQ_SAVEVM:
            t.bits = 0x603;
            none();
            break;
        case PROV_REQ_UNINSTALL_VM:
            t.bits = 0x615;
            none();
            break;
        case PROV_REQ_RESTOREVM:
            t.bits = 0x621;
            none();
            break;
        case PROV_REQ_CHECKPOINTVM:
            t.bits = 0x203;
            none();
            break;
        case PROV_REQ_RESTARTVM:
            t.bits = 0x605;
            none();
            break;
        case PROV_REQ_DELETE_CHECKPOINT:
            t.bits = 0x201;
            none();
            break;
        case PROV_REQ_SWITCHPM:
        case PROV_REQ_SWITCHHV:
            t.bits = force ? 0x617 : 0x697;
            // The template names what the machine is to become, so it is not compared with what
            // the machine is now. The sizes stay in the test.
            t.template_ = nullptr;
            break;
        case PROV_REQ_POWERON:
            // A VM is tested with one bit more than a physical machine: 0x615 against 0x605, a
            // difference of 0x10.
            t.bits = (a->mtype & WMC_MTYPE_VM) != 0 ? 0x615 : 0x605;
            break;
        case PROV_REQ_USEPM:
            t.bits = 0xA03;
            break;
        default:  // install, move, live migration
            t.bits = 0x203;
            break;
    }
    return t;
}

// The test before an action starts: the machine must fit the action and must not be in
// provisioning already. Any answer other than 1 from the first test is a refusal, errors included.
int wmc_validate_machine_by_action(const char* machid, const wmc_prov_action_t* a) {
    static const char fn[] = "wmc_validate_machine_by_action";
    if (!wmcHasText(machid) || a == nullptr)
        return -1;
    wmc_machine_test_t t = wmc_machine_test_by_action(a);
    if (wmc_isMachineValid(machid, a->mtype, t.bits, t.template_, t.vcpus, t.memory) != 1) {
        _wmc_syslog(LOG_DEBUG, "%s: machine (%s) not valid", fn, machid);
        return -1;
    }
    // A machine that fits is still refused while it is in provisioning, so that two actions do not
    // work on it at once.
    if (wmc_isMachineInProvisioning(machid) == 1) {
        _wmc_syslog(LOG_DEBUG, "%s: machine (%s) already in provisioning", fn, machid);
        return -1;
    }
    return 0;
}

// Gives the test bits for a machine after its action has finished, in contrast to
// wmc_machine_test_by_action(), which describes it beforehand.
int wmc_state_test_bits_by_opcode(int opcode) {
    switch (opcode) {
        case PROV_REQ_POWEROFF:
        case PROV_REQ_POWEROFF_FORCEFULLY:
        case PROV_REQ_INSTALL_VM:
            return 0x4;
        case PROV_REQ_SAVEVM:
            return 0x20;
        case PROV_REQ_UNINSTALL_VM:
            return 0x40;
        case PROV_REQ_MOVEVM:
            // A move accepts a stopped or a suspended machine and leaves it so: 0x24 is the 0x4 of
            // a power-off together with the 0x20 of a save.
            return 0x24;
        case PROV_REQ_LIVEMIGRATEVM:
            return 0x2;
        case PROV_REQ_DELETE_CHECKPOINT:
            // Deleting a checkpoint adds no state bit to the test, whatever the machine is doing.
            return 0;
        default:
            return 0xA;
    }
}

// Answers yes or no, 1 or 0, with no error value: a missing name and a failed test both give 0.
// The sizes are passed as -1, so only the type, the state and the template take part.
int wmc_check_machine_state_by_action(int opcode, int mtype, const char* machid, const char* template_) {
    if (!wmcHasText(machid))
        return 0;
    return wmc_isMachineValid(machid, mtype, wmc_state_test_bits_by_opcode(opcode), template_, -1, -1) == 1 ? 1 : 0;
}
