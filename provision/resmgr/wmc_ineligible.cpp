// Hosts on which requests keep failing: each failure counted against its
// host, and a host past the limit left out of provisioning for a while,
// logged as an event so that a restart keeps it out too.
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "base/time/clock.h"
#include "comm/names/name_service.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_log.h"
#include "provision/wmc_params.h"
#include "provision/wmc_records.h"
#include "provision/wmc_resmgr.h"
#include "provision/wmc_resmgr_internal.h"
#include "provision/wmc_util.h"

namespace {

// Failures reported by host name are resolved to a machine block and counted there; at the
// threshold the block gets a start time and the INELIGIBLE_BY_THRESHOLD flag. The queries later
// read that flag, and for a VM they read it from its hypervisor, since VMs are never flagged
// themselves. The entry points that change state by host name hold WmcMachLock across lookup and
// change, while the functions taking a block directly, and the queries, take no lock of their own.
const char* orNull(const char* s) {
    return s != nullptr ? s : "null";
}

mcb* blockByHostName(const char* fn, const char* name) {
    char official[1025];
    // Blocks are looked up by the resolved name; when resolution fails, the name as given is still
    // tried.
    const char* found = ns_getHostNameByName_(name, official, sizeof official) != nullptr ? official : name;
    mcb* b = _wmc_getmcbbyid(found);
    if (b == nullptr)
        _wmc_syslog(LOG_ERR, "%s: failed _wmc_getmcbbyid(%s)", fn, found);
    return b;
}

}  // namespace

// ---- Failures and ineligibility ------------------------------------------------------

int wmc_set_machine_ineligible(mcb* b, time_t since, int replaying) {
    static const char fn[] = "wmc_set_machine_ineligible_by_hname";
    if (b == nullptr || b->machine == nullptr)
        return -1;
    wmc_machine_t* m = b->machine;
    _wmc_syslog(LOG_DEBUG, "%s: machine <%s> will be ineligible to re-provision for a while", fn, orNull(m->machid));
    if (!wmcHasText(m->machid))
        return -1;
    if (m->type == WMC_MTYPE_VM) {
        _wmc_syslog(LOG_DEBUG, "%s: vm <%s> cannot be excluded", fn, m->machid);
        return -1;
    }
    // A time below 1 means "from now"; a replayed event can pass its own time so that the period
    // is not restarted.
    b->ineligibleSince = since >= 1 ? since : kx_time();
    m->mflags |= INELIGIBLE_BY_THRESHOLD;
    // While replaying, the event came from the log and must not be written again. A failed write
    // is only reported: the host stays flagged and the call still returns 0.
    if (!replaying && wmc_log_host_ineligible(m->machid) < 0)
        _wmc_syslog(LOG_DEBUG, "%s: failed wmc_log_host_ineligible(%s)", fn, m->machid);
    return 0;
}

int wmc_handle_failure_on_host(mcb* b, time_t when) {
    static const char fn[] = "wmc_handle_failure_on_host";
    if (b == nullptr || b->machine == nullptr)
        return -1;
    if (b->machine->type == WMC_MTYPE_VM) {
        _wmc_syslog(LOG_DEBUG, "%s: vm cannot be excluded", fn);
        return -1;
    }
    ++b->nFailed;
    // With a threshold of 3, the first two failures return 0 and the third flags the host. The
    // count is not reset here, so each later failure flags it again with a newer start time.
    if (b->nFailed < _gparams.host_ineligible_threshold_num_failed_requests)
        return 0;
    return wmc_set_machine_ineligible(b, when, 0);
}

int wmc_handle_failure_on_host_by_hname(const char* host, time_t when) {
    if (!wmcHasText(host))
        return -1;
    WmcMachLock lock;
    mcb* b = blockByHostName("wmc_handle_failure_on_host_by_hname", host);
    return b != nullptr ? wmc_handle_failure_on_host(b, when) : -1;
}

// Sets or clears the state depending on set; when matters only for setting. Returns -1 if the host
// is empty or unknown, or if the change is refused, as it is when setting a VM.
int wmc_handle_machine_ineligible_by_hname(const char* host, time_t when, int set) {
    static const char fn[] = "wmc_handle_machine_ineligible_by_hname";
    WmcMachLock lock;
    mcb* b = wmcHasText(host) ? blockByHostName(fn, host) : nullptr;
    if (b == nullptr)
        return -1;
    if (set && wmc_set_machine_ineligible(b, when, 0) < 0) {
        _wmc_syslog(LOG_ERR, "    %s: failed wmc_set_machine_ineligible(%s)", fn, host);
        return -1;
    }
    if (!set && wmc_unset_machine_ineligible(b, 0) < 0) {
        _wmc_syslog(LOG_ERR, "    %s: failed wmc_unset_machine_ineligible(%s)", fn, host);
        return -1;
    }
    return 0;
}

int wmc_set_machine_ineligible_to_provision_by_hname(const char* host, time_t since) {
    return wmc_handle_machine_ineligible_by_hname(host, since, 1);
}

int wmc_unset_machine_ineligible_to_provision_by_hname(const char* host) {
    return wmc_handle_machine_ineligible_by_hname(host, 0, 0);
}

// Returns 1 for ineligible. A null machine counts as ineligible, but a VM whose hypervisor is
// unnamed or cannot be found counts as eligible.
int wmc_resmgr_is_machine_ineligible(const wmc_machine_t* m) {
    static const char fn[] = "wmc_resmgr_is_machine_ineligible";
    if (m == nullptr)
        return 1;
    if (m->type != WMC_MTYPE_VM)
        return (m->mflags & INELIGIBLE_BY_THRESHOLD) != 0 ? 1 : 0;
    // A VM is as eligible as its hypervisor.
    if (!wmcHasText(m->hyperid))
        return 0;
    mcb* hv = _wmc_getmcbbyid(m->hyperid);
    if (hv == nullptr || hv->machine == nullptr) {
        wmc_thrd_log(LOG_DEBUG, "%s: failed _wmc_getmcbbyid(%s)", fn, m->hyperid);
        return 0;
    }
    // Only one level is followed: a hypervisor that is itself a VM is logged as an error and does
    // not exclude the guest.
    if (hv->machine->type == WMC_MTYPE_VM) {
        wmc_thrd_log(LOG_ERR, "%s: non-sense;%s hypervisor is refering to another vm %s ", fn, orNull(m->machid),
                     m->hyperid);
        return 0;
    }
    return (hv->machine->mflags & INELIGIBLE_BY_THRESHOLD) != 0 ? 1 : 0;
}

int wmc_resmgr_is_machine_ineligible_by_name(const char* id) {
    static const char fn[] = "wmc_resmgr_is_machine_ineligible_by_name";
    if (id == nullptr)
        return 1;
    mcb* b = _wmc_getmcbbyid(id);
    // An unknown id is reported as ineligible, so a machine without a block is not picked.
    if (b == nullptr) {
        wmc_thrd_log(LOG_ERR, "%s: failed _wmc_getmcbbyid(%s)", fn, id);
        return 1;
    }
    return wmc_resmgr_is_machine_ineligible(b->machine);
}
