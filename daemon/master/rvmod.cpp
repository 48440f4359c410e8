// The provisioning module's glue (see rvmod.h).
#include "daemon/master/rvmod.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/containers/bitset.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/mem_units.h"
#include "base/time/clock.h"
#include "comm/wire/load_vector.h"
#include "daemon/load/edok_values.h"
#include "daemon/load/load_receipt.h"
#include "daemon/load/static_info.h"
#include "daemon/master/decision.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/host_types.h"
#include "daemon/model/load_index.h"
#include "daemon/model/post_read.h"
#include "daemon/model/resource_map.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/shared_by_host.h"
#include "daemon/runtime/dok_params.h"
#include "provision/wmc.h"
#include "provision/wmc_conf.h"
#include "provision/wmc_records.h"
#include "provision/wmc_resmgr.h"

namespace {

// The statInfo layout version updHostConf is given.
constexpr int kStatInfoVersion = 26;

// State kept between calls: rvmod_init fills the first two fields, rvmod_update_inventory keeps
// the refresh time, and _update_hostload owns the load buffer. rvmodReset puts every field back to
// these defaults.
struct Glue {
    bool initialised = false;
    int inventoryInterval = 0;
    // Zero means no refresh has run yet, which makes the next rvmod_update_inventory skip the
    // interval test and take the first-time path.
    time_t lastRefresh = 0;
    // Scratch load vector, allocated on first use by _update_hostload and reused for every host
    // after that.
    float* loads = nullptr;
};

// A function-local static is built on first use, so the state does not depend on the order in
// which global objects are initialised.
Glue& glue() {
    static Glue g;
    return g;
}

bool vyDebug() {
    return logclassFlag(LC2_VY);
}

bool hasText(const char* s) {
    return s != nullptr && *s != '\0';
}

// The text is formatted here and handed on through "%s", so a percent sign in the finished message
// is not read as a format again. A message longer than the buffer is cut.
void rvmod_log_callback(int level, const char* fmt, va_list ap) {
    char buf[16384];
    vsnprintf(buf, sizeof buf, fmt, ap);
    kx_syslog(level, "%s", buf);
}

// These three names are host properties, not entries for the resource bitmap or the shared tables:
// "type" sets the host's type number, "swp" and "tmp" set load values. The loops over
// provisionable resources therefore skip them.
bool isTypeResource(const char* name) {
    return strcmp(name, "type") == 0 || strcmp(name, "swp") == 0 || strcmp(name, "tmp") == 0;
}

// Numeric and string resources are kept as shared-resource instances with a value per host; the
// remaining classes are kept as a bit in the host's bitmap.
bool sharedClass(int cls) {
    return cls == WMC_RES_NUMERIC || cls == WMC_RES_STRING;
}

// Sets or clears one resource's bit in the host's bitmap. Index 37 lies in word 1, bit 5, so
// clearing it masks out 1u << 5. A negative index, a host without a bitmap or an index past the
// last word leaves everything unchanged.
void setResourceBit(hostNode* host, int index, bool on) {
    if (index < 0 || host->resBitMaps == nullptr || index / 32 >= dok::hostResWords())
        return;
    if (on)
        dok::setWordBit(host->resBitMaps, index);
    else
        host->resBitMaps[index / 32] &= ~static_cast<int>(1u << (index % 32));
}

// The host node of a server host of the local cluster, or null.
hostNode* serverHost(const char* name) {
    // Walks the server list and compares the names exactly, with case. A null or empty name, or a
    // cluster that is not set up yet, gives null.
    if (!hasText(name) || myClusterPtr == nullptr)
        return nullptr;
    for (hostNode* h = myClusterPtr->servers; h != nullptr; h = h->next)
        if (h->name != nullptr && strcmp(h->name, name) == 0)
            return h;
    return nullptr;
}

// Static values go first and count as a change only when updHostConf reports a positive result.
// The load is written either way, since it can move while processors and memory stay the same.
void updateStaticAndLoad(hostNode* host, const wmc_machine_t* m, int updateMode) {
    static const char fname[] = "rvmod_update_inventory";
    if (_update_hostinfo(host, m, updateMode) > 0) {
        dok::countHostInfoChange();
        if (vyDebug())
            kx_syslog(LOG_DEBUG, "%s: QAL Quelt host %s configuration changes, need to update qozd", fname,
                      host->name);
    }
    _update_hostload(host, m);
}

}  // namespace

// ---- Start and finish -------------------------------------------------------

int rvmod_init(void) {
    static const char fname[] = "rvmod_init";
    Glue& g = glue();
    wmc_init_params_t init = {};
    init.lib_path = dokParams[DP_QAL_LIBDIR].value;
    init.rv_confdir = dokParams[DP_QAL_CONFDIR].value;
    init.shared_dir = dokParams[DP_KXB_SHAREDIR].value;
    init.cluster_name = myClusterPtr != nullptr ? myClusterPtr->name : nullptr;
    // The module calls back into the daemon through these three functions: for its log lines, to
    // ask whether a host is a provisioning server, and to apply a template's resources to a host.
    init.log_callback = rvmod_log_callback;
    init.is_workload_host = rvmod_is_workload_host;
    init.update_host_resources = rvmod_update_host_resources;
    init.debug = vyDebug() ? 1 : 0;
    init.mode = WMC_MODE_REDUCED_INVENTORY;
    init.resource_table = &allInfo;
    // The event files are written as the daemon's own user: switching the
    // effective user would switch it for the whole process, library thread
    // included.
    init.event_uid = static_cast<int>(geteuid());
    // Without a library directory there is nothing to load, so this returns before wmc_init is
    // called and the module stays off.
    if (!hasText(init.lib_path)) {
        if (vyDebug())
            kx_syslog(LOG_DEBUG,
                      "%s: QAL_LIBDIR is not defined, cannot load ruvane zur library, disable ruvane module", fname);
        return -1;
    }
    int rc = wmc_init(&init);
    if (rc < 0) {
        if (rc != -2)
            kx_syslog(LOG_INFO, "%s: failed to initialize ruvane workload machine controller library", fname);
        return rc;
    }
    wmc_rv_params_t* params = wmc_get_rv_params();
    if (params == nullptr) {
        kx_syslog(LOG_ERR, "%s: failed wmc_get_rv_params", fname);
        return -1;
    }
    // A configured interval shorter than the sample interval, or below 1, is replaced by twice the
    // sample interval. With a sample interval of 15, a setting of 10 or 0 becomes 30, while 15 and
    // 60 are kept.
    int interval = params->interval_updating_inventory;
    int twice = static_cast<int>(2 * sampleIntvl);
    if (interval >= 1 && sampleIntvl > static_cast<float>(interval)) {
        kx_syslog(LOG_WARNING, "%s: %s must be greater than sample interval %d, reset", fname,
                  "VY_INVENTORY_UPDATE_INTERVAL", static_cast<int>(sampleIntvl));
        interval = twice;
    } else if (interval < 1) {
        interval = twice;
    }
    g.inventoryInterval = interval;
    // A failure here is logged but does not stop the start.
    if (rvmod_update_shortInfo() != 0)
        kx_syslog(LOG_ERR, "%s: failed rvmod_update_shortInfo()", fname);
    // Set only after the interval is settled, because rvmod_update_inventory tests this flag
    // before it uses the interval.
    g.initialised = true;
    // The interval was copied out above, so nothing refers to the parameters any more.
    wmc_free_rv_params(params);
    free(params);
    return 0;
}

// Does nothing unless rvmod_init succeeded. The flag and the load buffer stay as they are;
// rvmodReset clears both.
void rvmod_fini(void) {
    if (glue().initialised)
        wmc_fini();
}

int rvmod_is_init(void) {
    return glue().initialised ? 1 : 0;
}

int dok::rvmodInventoryInterval(void) {
    return glue().inventoryInterval;
}

// The order matters: rvmod_fini still needs the initialised flag, and the load buffer must be
// freed before the assignment overwrites its pointer.
void dok::rvmodReset(void) {
    rvmod_fini();
    Glue& g = glue();
    free(g.loads);
    g = Glue{};
}

// Tests one bit of the module's own state, so the answer does not depend on whether the glue has
// applied that inventory to the hosts.
int rvmod_can_reprovision(void) {
    return (wmc_get_state() & WMC_STATE_INVENTORY_RETRIEVED) != 0 ? 1 : 0;
}

// ---- Inventory refresh -----------------------------------------------------------

void rvmod_update_inventory(int updateMode) {
    static const char fname[] = "rvmod_update_inventory";
    Glue& g = glue();
    time_t now = kx_time();
    // With an interval of 30 and a last refresh at 1000, a call at 1029 returns and one at 1030
    // refreshes.
    if (!g.initialised || (g.lastRefresh != 0 && now - g.lastRefresh < g.inventoryInterval))
        return;
    if (g.lastRefresh == 0)
        wmc_update_inventory_first_time();
    else
        wmc_update_inventory(1);
    for (hostNode* h = myClusterPtr != nullptr ? myClusterPtr->servers : nullptr; h != nullptr; h = h->next) {
        // The daemon's own host and hosts that are not provisioning servers are left untouched.
        if (h == myHostPtr || (h->flags & HFLAG_VY_SERVER) == 0)
            continue;
        // Cleared before the lookup, so a host the module does not know stays unusable and
        // rvmod_hostok answers 0 for it.
        h->status[0] &= ~HOST_STAT_VY_USABLE;
        const wmc_machine_t* m = wmc_getmachinebyid(h->name);
        if (m == nullptr) {
            if (vyDebug())
                kx_syslog(LOG_DEBUG, "%s: ruvane module does not know the host %s", fname, h->name);
            continue;
        }
        // A machine of type WMC_MTYPE_HV_AS_PM counts as both, so hv and pm are both true for it.
        const bool hv = (m->type & (WMC_MTYPE_HV | WMC_MTYPE_HV_AS_PM)) != 0;
        const bool pm = (m->type & (WMC_MTYPE_PM | WMC_MTYPE_HV_AS_PM)) != 0;
        // A machine with a hypervisor role is usable only in state WMC_MSTATE_ON. A purely
        // physical one is usable whatever state the module reports.
        if ((hv && m->state == WMC_MSTATE_ON) || (pm && !hv))
            h->status[0] |= HOST_STAT_VY_USABLE;
        // Both role flags are rewritten on each refresh, so a machine that changed its role does
        // not keep the old flag.
        h->flags = hv ? (h->flags | HFLAG_VY_HYPERVISOR) : (h->flags & ~HFLAG_VY_HYPERVISOR);
        h->flags = pm ? (h->flags | HFLAG_VY_PHYSICAL) : (h->flags & ~HFLAG_VY_PHYSICAL);
        // The three cases exclude one another. A machine with none of the type bits matches no
        // case and gets neither static values nor load here.
        const bool hvOnly = (m->type & WMC_MTYPE_HV) != 0 && (m->type & (WMC_MTYPE_PM | WMC_MTYPE_HV_AS_PM)) == 0;
        const bool pmOnly = (m->type & WMC_MTYPE_PM) != 0 && (m->type & (WMC_MTYPE_HV | WMC_MTYPE_HV_AS_PM)) == 0;
        const bool both = (m->type & WMC_MTYPE_HV_AS_PM) != 0 ||
                          ((m->type & WMC_MTYPE_HV) != 0 && (m->type & WMC_MTYPE_PM) != 0);
        if (hvOnly) {
            // The type is set before the state is checked, so a hypervisor that is not on still
            // gets its host type.
            _set_rv_hosttype(h, m->hypertype);
            if (m->state != WMC_MSTATE_ON) {
                if (vyDebug())
                    kx_syslog(LOG_DEBUG, "%s: Quelt host %s is not on state <%d>", fname, h->name, m->state);
                // The master's next check takes the host for unavailable.
                h->inactivityCount = static_cast<short>(retryLimit + hostInactivityLimit);
                // Skips the update, which would otherwise write a fresh load and update time for a
                // machine that is not on.
                continue;
            }
            updateStaticAndLoad(h, m, updateMode);
        } else if (pmOnly) {
            if (vyDebug())
                kx_syslog(LOG_DEBUG2,
                          "%s: QAL Quelt host %s is running in physical machine mode, waiting for slave dok "
                          "reporting machine load information",
                          fname, h->name);
            // Inventory values stand in only while HFLAG_INFO_APPLIED is clear; after that a
            // refresh no longer overwrites the host's static values and load.
            if ((h->flags & HFLAG_INFO_APPLIED) == 0)
                updateStaticAndLoad(h, m, updateMode);
        } else if (both) {
            if ((h->flags & HFLAG_VY_HYPERVISOR) != 0 && (h->flags & HFLAG_VY_PHYSICAL) != 0)
                _set_rv_hosttype(h, m->hypertype);
            if ((h->flags & HFLAG_INFO_APPLIED) == 0)
                updateStaticAndLoad(h, m, updateMode);
        }
    }
    // Stores the time taken at the start, so the next interval counts from there. A nonzero value
    // also marks the first-time inventory as done.
    g.lastRefresh = now;
    wmc_check_zurThreadAlive();
}

void _set_rv_hosttype(hostNode* host, const char* typeName) {
    // Only a host marked for type detection is changed; for other hosts the type they already have
    // stands.
    if (host == nullptr || !hasText(typeName) || (host->flags & HFLAG_DETECT_TYPE) == 0)
        return;
    // An unknown name falls back to type number 0, but the text copied into statInfo still shows
    // the name the module gave.
    int no = typeNameToNo(typeName);
    if (no < 0) {
        if (vyDebug())
            kx_syslog(LOG_DEBUG, "%s: Unknown host type <%s>", "_set_rv_hosttype", typeName);
        no = 0;
    }
    host->typeNo = static_cast<short>(no);
    // A longer name is cut to what the static information holds.
    snprintf(host->statInfo.hostType, sizeof host->statInfo.hostType, "%s", typeName);
    // Marks the type as present in the cluster, so the cluster's type class and bitmap agree with
    // the number just given to the host.
    if (myClusterPtr != nullptr)
        dok::markSlot(no, allInfo.nTypes, &myClusterPtr->typeClass, myClusterPtr->typeBitMaps);
}

int _update_hostinfo(hostNode* host, const wmc_machine_t* m, int updateMode) {
    if (host == nullptr || m == nullptr)
        return 0;
    // Compared in the unit the host stores, or every refresh would count a
    // change.
    int64_t maxMem = m->maxmem;
    // The module's value is taken as megabytes. It is converted only when a unified unit is set
    // and differs from that; 0, -1 and megabytes leave it unchanged.
    if (unifiedUnit != 0 && unifiedUnit != -1 && unifiedUnit != dok::kUnitMega)
        maxMem = static_cast<int64_t>(
            convBase2UnifiedUnit(static_cast<uint64_t>(m->maxmem), dok::kUnitMega, unifiedUnit));
    // When processors and memory both match, 0 is returned and the caller counts no configuration
    // change. A difference in host type alone does not trigger an update here.
    if (host->statInfo.maxCpus == m->ncpus && host->statInfo.maxMem == maxMem)
        return 0;
    // Starts from zeros, so fields the inventory does not supply reach updHostConf as 0.
    statInfo info = {};
    info.hostNo = host->hostNo;
    info.maxCpus = m->ncpus;
    info.maxMem = static_cast<int>(maxMem);
    info.factor = 1.0f;
    snprintf(info.hostType, sizeof info.hostType, "%s", m->hypertype != nullptr ? m->hypertype : "");
    info.pct0 = 1;
    info.pct1 = 1;
    info.pct2 = 1;
    info.pct3 = 0;
    return updHostConf(host, &info, updateMode, kStatInfoVersion);
}

void _update_hostload(hostNode* host, const wmc_machine_t* m) {
    if (host == nullptr || m == nullptr || host->status == nullptr || allInfo.numIndx < 1)
        return;
    Glue& g = glue();
    const int numIndx = allInfo.numIndx;
    // The load is new for every peer cluster.
    host->loadSentMask = 0;
    // Starts at word 1 because word 0 holds the host's state bits, among them HOST_STAT_VY_USABLE,
    // which the refresh has just set. With 11 indices only word 1 is cleared; with 40, words 1 and
    // 2.
    for (int w = 1; w < numIndx / 32 + 2; w++)
        host->status[w] = 0;
    // The buffer outlives the call and is freed by rvmodReset. If the allocation fails, the host
    // keeps its previous load and update time.
    if (g.loads == nullptr) {
        g.loads = static_cast<float*>(calloc(static_cast<size_t>(numIndx) + 1, sizeof(float)));
        if (g.loads == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "_update_hostload", "calloc");
            return;
        }
    }
    // The buffer is shared by all hosts, so values of the host handled before must be wiped first.
    for (int i = 0; i < numIndx; i++)
        g.loads[i] = 0.0f;
    // Memory is the one index the inventory supplies. A value below 1 is stored as INFINIT_LOAD
    // rather than as a real amount.
    if (dok::MEM < numIndx)
        g.loads[dok::MEM] = m->mem >= 1 ? static_cast<float>(m->mem) : INFINIT_LOAD;
    copyIndices(g.loads, numIndx, allInfo.numUsrIndx, host);
    host->lastUpdateTime = kx_time();
    updateLLU(host);
}

// ---- Resources ------------------------------------------------------------------

int rvmod_update_shortInfo(void) {
    // Walks the provisionable resources and adds the Boolean and numeric ones to shortInfo. String
    // resources and the three host properties are left out.
    wmc_res_iter_t it;
    for (wmc_iter_init_resource_provisionable(&it); wmc_iter_more_resource_provisionable(&it);
         wmc_iter_next_resource_provisionable(&it)) {
        const char* name = wmc_iter_get_resource_provisionable(&it);
        int cls = wmc_iter_get_resource_type(&it);
        if (name == nullptr || isTypeResource(name) || (cls != WMC_RES_BOOLEAN && cls != WMC_RES_NUMERIC))
            continue;
        // The search keeps a name from being added twice, whether it was there before or came
        // earlier in this walk.
        bool known = false;
        for (int i = 0; i < shortInfo.nRes && !known; i++)
            known = shortInfo.resName[i] != nullptr && strcmp(shortInfo.resName[i], name) == 0;
        if (!known)
            addNumericResIntoShortInfo(name);
    }
    return 0;
}

int rvmod_update_host_resources(void* machine, void* oldTemplate, void* newTemplate) {
    static const char fname[] = "rvmod_update_host_resources";
    // Works in three steps: withdraw what the old template gave the host, clear the bits of all
    // provisionable resources, then apply the new template. The old template may be null; the
    // machine, its host name and the new template are required.
    auto* m = static_cast<const wmc_machine_t*>(machine);
    auto* oldT = static_cast<const wmc_template_t*>(oldTemplate);
    auto* newT = static_cast<const wmc_template_t*>(newTemplate);
    if (m == nullptr || !hasText(m->hname) || newT == nullptr)
        return -1;
    if (vyDebug())
        kx_syslog(LOG_DEBUG2, "%s: entering ... <%s>", fname, m->hname);
    // Taken before anything changes, so the end of the function can tell whether new shared
    // instances appeared.
    int instances = get_numSharedResInsts();
    hostNode* host = myClusterPtr != nullptr ? findHostbyHash(myClusterPtr, m->hname) : nullptr;
    if (host == nullptr)
        return -1;
    // Removes the host from the shared resources the old template named, so that no former value
    // remains beside the new one.
    for (int i = 0; oldT != nullptr && i < oldT->nres; i++) {
        const wmc_provisionableRes_t* r = oldT->res[i];
        if (r != nullptr && sharedClass(r->type))
            removeHostNodeFromSharedResourceByName(host, r->name);
    }
    wmc_res_iter_t it;
    for (wmc_iter_init_resource_provisionable(&it); wmc_iter_more_resource_provisionable(&it);
         wmc_iter_next_resource_provisionable(&it)) {
        const char* name = wmc_iter_get_resource_provisionable(&it);
        if (name == nullptr || isTypeResource(name))
            continue;
        int index = validResource(name);
        if (index < 0)
            continue;
        // Bits are cleared for every provisionable resource, whether or not the old template is
        // known; the new template sets its own again below.
        setResourceBit(host, index, false);
        // Without an old template it is unknown what the host held, so it is removed from each
        // provisionable shared resource.
        if (oldT == nullptr && sharedClass(wmc_iter_get_resource_type(&it)))
            removeHostNodeFromSharedResourceByName(host, name);
    }
    for (int i = 0; i < newT->nres; i++) {
        const wmc_provisionableRes_t* r = newT->res[i];
        if (r == nullptr || r->name == nullptr)
            continue;
        if (strcmp(r->name, "type") == 0) {
            // Number 0 and unknown names leave the host's present type in place.
            int no = r->value != nullptr ? typeNameToNo(r->value) : -1;
            if (no > 0)
                host->typeNo = static_cast<short>(no);
            continue;
        }
        if (strcmp(r->name, "swp") == 0 || strcmp(r->name, "tmp") == 0) {
            // strtof stops at the first character that is not part of a number, so "512M" gives
            // 512. Missing, unreadable, zero and negative values leave the load unchanged.
            float v = r->value != nullptr ? strtof(r->value, nullptr) : 0.0f;
            int idx = strcmp(r->name, "swp") == 0 ? dok::SWP : dok::TMP;
            if (v > 0 && idx < host->numLoads)
                host->load[idx] = host->rawLoad[idx] = v;
            continue;
        }
        int index = validResource(r->name);
        if (index < 0) {
            if (vyDebug())
                kx_syslog(LOG_DEBUG, "%s: Bad resouce name <%s>", fname, r->name);
        } else if (sharedClass(r->type)) {
            // A missing value is passed as an empty string, so the callee gets no null pointer.
            addHostNodeToSharedResourceByName(host, r->name, r->value != nullptr ? r->value : "");
        } else {
            setResourceBit(host, index, true);
            // resClass is a single word, so only indices 0 to 31 have a bit there; higher ones are
            // recorded in the bitmap alone.
            if (index <= 31)
                host->resClass |= static_cast<int>(1u << index);
        }
    }
    // The per-host bit arrays are rebuilt only when the number of instances grew, for example from
    // 4 to 5.
    if (get_numSharedResInsts() > instances)
        setupHostNodeResBitArrays();
    return 0;
}

int rvmod_update_host_resources_byname(const char* hostName) {
    static const char fname[] = "rvmod_update_host_resources_byname";
    if (!glue().initialised)
        return 0;
    if (!hasText(hostName))
        return -1;
    wmc_machine_t* m = wmc_getmachine_byhname(hostName);
    if (m == nullptr) {
        if (vyDebug())
            kx_syslog(LOG_DEBUG, "%s: machine not found for host %s", fname, hostName);
        return -1;
    }
    if (!hasText(m->templatename)) {
        if (vyDebug())
            kx_syslog(LOG_DEBUG, "%s: empty template name for host %s", fname, hostName);
        return -1;
    }
    // Passes no old template, so the host is first withdrawn from all provisionable shared
    // resources. A template name the module cannot resolve to a template ends in -1 there.
    return rvmod_update_host_resources(m, nullptr, wmc_get_1stTemplate_by_name(m->templatename));
}

int rvmod_can_ve_get_removed(const char* hostName) {
    // A host without a name or without a machine in the module has nothing to protect it, so
    // removal is allowed.
    if (!hasText(hostName))
        return 1;
    const wmc_machine_t* m = wmc_getmachine_byhname(hostName);
    if (m == nullptr) {
        if (vyDebug())
            kx_syslog(LOG_DEBUG, "%s: machine not found for host %s", "rvmod_can_ve_get_removed", hostName);
        return 1;
    }
    if (m->state == WMC_MSTATE_SUSPENDING || m->state == WMC_MSTATE_SUSPEND)
        return 0;
    // The machine's hyperid is looked up among the cluster's servers; a hypervisor outside the
    // cluster does not hold the host back.
    const hostNode* hv = serverHost(m->hyperid);
    if (hv != nullptr && (hv->flags & HFLAG_VY_SERVER) != 0)
        return 0;
    return 1;
}

// Reads the bit left by the last refresh and does not ask the module again.
int rvmod_hostok(hostNode* host) {
    return host != nullptr && host->status != nullptr && (host->status[0] & HOST_STAT_VY_USABLE) != 0 ? 1 : 0;
}

int rvmod_is_workload_host(const char* hostName) {
    const hostNode* h = serverHost(hostName);
    return h != nullptr && (h->flags & HFLAG_VY_SERVER) != 0 ? 1 : 0;
}
