// House keeping by time: dynamic VMs past their life time or idle too long
// are powered off and uninstalled by requests of the module's own ("QAL"),
// handed to the provisioning manager like any other (the hosts on which
// requests keep failing are in wmc_ineligible.cpp).
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "base/time/clock.h"
#include "comm/names/name_service.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_log.h"
#include "provision/wmc_params.h"
#include "provision/wmc_provmgr.h"
#include "provision/wmc_records.h"
#include "provision/wmc_resmgr.h"
#include "provision/wmc_resmgr_internal.h"
#include "provision/wmc_util.h"

namespace {

// The hint every request of the module's own carries, so that the library's
// records show why a machine was touched.
const char kHint[] = "house keeping";

// For log lines only: a null machine id must not reach a %s conversion.
const char* orNull(const char* s) {
    return s != nullptr ? s : "null";
}

// A machine with work on it. The life time check passes over such VMs, so running work is not cut
// off when the limit is reached.
bool hasWorkinfo(const wmc_machine_t* m) {
    return m->workinfoList != nullptr && m->workinfoList->count > 0;
}

// A request of the module's own: one action on one VM.
wmc_prov_request_t* ownRequest(const char* fn, int opcode, const char* machid, const char* hint, int flags) {
    // Built from the inside out: action, step, subrequest, request. Once a piece is added to the
    // next it belongs to it, so each failure below frees just the outermost piece made so far.
    // Returns null on failure, with nothing left for the caller to free.
    wmc_prov_action_t* a = wmc_create_prov_action(opcode, WMC_MTYPE_VM, "", -1, -1, 1, machid, "", flags);
    if (a == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_create_prov_action()", fn);
        return nullptr;
    }
    wmc_prov_step_t* st = wmc_create_prov_step();
    if (st == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_create_prov_step()", fn);
        wmc_free_prov_action(a);
        return nullptr;
    }
    wmc_prov_step_addaction(st, a);
    wmc_prov_subrequest_t* s = wmc_create_prov_subrequest();
    if (s == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_create_prov_subrequest()", fn);
        wmc_free_prov_step(st);
        return nullptr;
    }
    wmc_prov_subrequest_addstep(s, st, 1);
    wmc_prov_request_t* r = wmc_create_prov_request("QAL", hint, "QAL", initLink());
    if (r == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_create_prov_request()", fn);
        wmc_free_prov_subrequest(s);
        return nullptr;
    }
    wmc_prov_request_addsubrequest(r, s);
    return r;
}

// Hands a request of the module's own to the manager: 0 or -1.
int handIn(const char* fn, wmc_prov_request_t* r) {
    wmc_prov_result_t* result = nullptr;
    // The request goes over to the manager with this call and is not touched here afterwards, even
    // when the result is negative. The result record is freed on both outcomes.
    int rc = wmc_provision(r, &result);
    if (rc < 0)
        _wmc_syslog(LOG_ERR, "%s: failed wmc_provision() for", fn);
    wmc_freeup_prov_result(result);
    return rc;
}

// Keeps house keeping away from VMs that were not created dynamically. A VM without a name cannot
// be shown to be dynamic and is left alone.
bool isDynamicVm(const wmc_machine_t* m) {
    return m->mname != nullptr && wmc_is_vm_created_by_dyn(m->mname, 0, nullptr);
}

// The tests every house-keeping request shares: the VM is free to be taken.
bool freeToTake(const wmc_machine_t* m) {
    // A VM is left alone while it is being provisioned, in its grace period, closed by the
    // administrator, ineligible by threshold or used by another job. Only an answer of exactly 1
    // counts as used, and a VM without a name skips that last test.
    return !wmc_isMachineInProvisioning(m->machid) && !wmc_resmgr_is_machine_in_grace_period(m) &&
           (m->mflags & (HCLOSED_BY_ADMIN | INELIGIBLE_BY_THRESHOLD)) == 0 &&
           !(m->mname != nullptr && wmc_is_machine_used_by_otherjob(m->mname) == 1);
}

}  // namespace

// ---- Life time and idle VMs --------------------------------------------------------------

wmc_prov_request_t* _wmc_gen_req_forcepoweroff_vm(const wmc_machine_t* m) {
    // The caller gets a request not yet handed in, or null for a null machine or a failed build.
    return m != nullptr ? ownRequest("_wmc_gen_req_forcepoweroff_vm", PROV_REQ_POWEROFF_FORCEFULLY, m->machid, kHint, 0)
                        : nullptr;
}

wmc_prov_request_t* _wmc_gen_req_uninstall_vm(const wmc_machine_t* m) {
    return m != nullptr ? ownRequest("_wmc_gen_req_uninstall_vm", PROV_REQ_UNINSTALL_VM, m->machid, kHint, 0) : nullptr;
}

void _wmc_reach_max_life_time_vm(const wmc_machine_t* m) {
    static const char fn[] = "_wmc_reach_max_life_time_vm";
    if (m == nullptr || !isDynamicVm(m))
        return;
    // Removal takes two rounds. A VM that is on or suspended is first powered off by force; a
    // later pass finds it off and asks for the uninstall.
    bool off = m->state == WMC_MSTATE_OFF;
    wmc_prov_request_t* r = off ? _wmc_gen_req_uninstall_vm(m) : _wmc_gen_req_forcepoweroff_vm(m);
    if (r == nullptr) {
        _wmc_syslog(LOG_ERR,
                    off ? "%s: failed _wmc_gen_req_uninstall_vm() for machine <%s>"
                        : "%s: failed _wmc_gen_req_forcepoweroff_vm() for machine <%s>",
                    fn, orNull(m->machid));
        return;
    }
    // The outcome is not passed on. The flag that brought the VM here is not cleared, so a later
    // pass can try again.
    handIn(fn, r);
}

void wmc_machine_maxlifetime_check(void) {
    link_t* vms = wmc_getallvms();
    if (vms == nullptr)
        return;
    linkiter_t it;
    traverseInit(vms, &it);
    while (auto* m = static_cast<wmc_machine_t*>(traverseLink(&it))) {
        // Only settled states are acted on. A VM in any other state is left for a later pass.
        if ((m->mflags & MAX_LIFETIME_REACHED) == 0 || hasWorkinfo(m) ||
            (m->state != WMC_MSTATE_ON && m->state != WMC_MSTATE_OFF && m->state != WMC_MSTATE_SUSPEND))
            continue;
        mcb* b = _wmc_getmcbbyid(m->machid);
        // A VM without a control block or a known hypervisor still goes on. Only a hypervisor that
        // is known and not on holds it back, as a request could not be carried out there.
        wmc_machine_t* hv = b != nullptr && wmcHasText(b->hvMachid) ? wmc_getmachinebyid(b->hvMachid) : nullptr;
        if (hv != nullptr && hv->state != WMC_MSTATE_ON)
            continue;
        if (!freeToTake(m))
            continue;
        _wmc_reach_max_life_time_vm(m);
    }
    finLink(vms);
}

// Uninstalls dynamic VMs that have been off for the configured period. Returns 0, also when there
// was nothing to do, or -1 once a request could not be built or handed in.
int wmc_garbage_collection(void) {
    static const char fn[] = "wmc_garbage_collection";
    time_t now = kx_time();
    // The setting is in minutes and the clock in seconds: 30 gives 1800, so a VM powered off at
    // 10000 is taken from 11800 on. Widening before the multiplication keeps a large setting from
    // overflowing an int.
    long period = static_cast<long>(_gparams.vm_uninstall_period) * 60;
    link_t* vms = wmc_getallvms();
    if (vms == nullptr)
        return 0;
    int rc = 0;
    linkiter_t it;
    traverseInit(vms, &it);
    while (auto* m = static_cast<wmc_machine_t*>(traverseLink(&it))) {
        mcb* b = _wmc_getmcbbyid(m->machid);
        // Stricter than the life time check: without a control block, or with one marked stale or
        // excluded, the VM is not touched.
        if (b == nullptr || (b->flags & (WMC_MCB_STALE | WMC_MCB_EXCLUDED)) != 0 || m->state != WMC_MSTATE_OFF)
            continue;
        wmc_machine_t* hv = wmcHasText(b->hvMachid) ? wmc_getmachinebyid(b->hvMachid) : nullptr;
        if (hv != nullptr && hv->state != WMC_MSTATE_ON)
            continue;
        // A power-off time of 0 or below means the idle time is not known, and such a VM is never
        // taken, however long it may have been off.
        if (!isDynamicVm(m) || !freeToTake(m) || m->lastPowerOff <= 0 || now - m->lastPowerOff < period)
            continue;
        wmc_prov_request_t* r = _wmc_gen_req_uninstall_vm(m);
        if (r == nullptr) {
            _wmc_syslog(LOG_ERR, "%s: failed _wmc_gen_req_uninstall_vm() for machine <%s>", fn, orNull(m->machid));
            rc = -1;
            // One failure ends the round, unlike in the life time check, and the remaining VMs
            // wait for the next call. It leaves the loop rather than the function so that the list
            // is still released.
            break;
        }
        if (handIn(fn, r) < 0) {
            rc = -1;
            break;
        }
    }
    finLink(vms);
    return rc;
}

// Puts all the given VMs into one step of a single request, where the periodic checks make one
// request for each VM. None of their tests is applied: the caller has to choose the machines. A
// null or empty list gives -1.
int wmc_shutdown_vms_forcefully(link_t* machines) {
    static const char fn[] = "wmc_shutdown_vms_forcefully";
    if (machines == nullptr || machines->count == 0)
        return -1;
    wmc_prov_step_t* st = wmc_create_prov_step();
    wmc_prov_subrequest_t* s = wmc_create_prov_subrequest();
    wmc_prov_request_t* r = wmc_create_prov_request("QAL", kHint, "QAL", initLink());
    // All three are made before the test, so any of them may be null when they are freed here.
    if (st == nullptr || s == nullptr || r == nullptr) {
        wmc_free_prov_step(st);
        wmc_free_prov_subrequest(s);
        wmc_free_prov_request(r);
        return -1;
    }
    // The pieces are joined before any action exists. From here on freeing the request releases
    // everything, while st stays usable for adding actions.
    wmc_prov_subrequest_addstep(s, st, 1);
    wmc_prov_request_addsubrequest(r, s);
    linkiter_t it;
    traverseInit(machines, &it);
    while (auto* m = static_cast<wmc_machine_t*>(traverseLink(&it))) {
        if (!wmcHasText(m->machid))
            continue;
        wmc_prov_action_t* a =
            wmc_create_prov_action(PROV_REQ_POWEROFF_FORCEFULLY, WMC_MTYPE_VM, "", -1, -1, 1, m->machid, "", 1);
        if (a == nullptr) {
            // Nothing has been handed in yet, so a failure here powers off none of the machines,
            // not even those already added.
            wmc_free_prov_request(r);
            return -1;
        }
        wmc_prov_step_addaction(st, a);
    }
    wmc_prov_result_t* result = nullptr;
    int rc = wmc_provision(r, &result);
    wmc_freeup_prov_result(result);
    if (rc < 0) {
        _wmc_syslog(LOG_DEBUG, "%s: failed wmc_provision()", fn);
        return -1;
    }
    return 0;
}
