// Applying a library batch to the machine table: hypervisors, then VMs
// under them, then physical machines (merged with a hypervisor of the same
// host), each into its resource groups; and the clean-up that removes what
// vanished, keeps what is still in use, re-admits machines whose
// ineligibility ran out, shuts idle suspended VMs down and counts the summary.
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>
#include <vector>

#include "base/time/clock.h"
#include "provision/wmc_params.h"
#include "provision/wmc_resmgr_internal.h"
#include "provision/wmc_util.h"

namespace {

bool knownType(int t) {
    return t == ZUR_MTYPE_HYPERVISOR || t == ZUR_MTYPE_PM || t == ZUR_MTYPE_VM;
}

// Falls back to the name as written when there is no official one, unlike workloadHostName, which
// gives the record up. The resolver's string is the caller's to free.
std::string officialName(const char* host) {
    char* official = _wmc_get_hname(host);
    std::string out = official != nullptr ? official : wmcOrEmpty(host);
    free(official);
    return out;
}

mcb* byHostKey(const std::string& key) {
    hEnt* e = key.empty() ? nullptr : h_getEnt_(&wmcRm.hnames, key.c_str());
    return e != nullptr ? static_cast<mcb*>(e->hData) : nullptr;
}

// Such a block counts as outside the pool: the VM pass takes no VM under a hypervisor marked this
// way, and the physical machine pass replaces the block instead of merging into it.
bool staleOrExcluded(const mcb* b) {
    return (b->flags & (WMC_MCB_STALE | WMC_MCB_EXCLUDED)) != 0;
}

// The block that replaces old (or a new one when old is null), entered into
// the tables; null when it could not be built or entered.
mcb* replaceOrCreate(mcb* old, const zurMachine_t* zm) {
    mcb* n;
    if (old != nullptr) {
        // The successor is built while the old block is still in the tables, because it copies
        // flags and names from it and takes over its work list. If the build fails, the old block
        // stays entered.
        n = _wmc_update_mcb(old, zm);
        if (n == nullptr)
            return nullptr;
        // The old block leaves the tables before its successor enters. From here on a caller may
        // use only the returned block, not old.
        _wmc_resmgr_rmmach_byid(old->machine->machid);
        if (_wmc_resmgr_addmach(n, 0) < 0) {
            _wmc_free_mcb(n);
            return nullptr;
        }
        return n;
    }
    n = _wmc_create_mcb(zm);
    if (n == nullptr)
        return nullptr;
    if (_wmc_resmgr_addmach(n, 1) < 0) {
        _wmc_free_mcb(n);
        return nullptr;
    }
    return n;
}

// The copy is made before the old text is freed, so value may point at the field's own text. A
// null value clears the field.
void setText(char** field, const char* value) {
    char* copy = value != nullptr ? strdup(value) : nullptr;
    free(*field);
    *field = copy;
}

void addRgName(wmc_machine_t* m, const char* name) {
    if (name == nullptr)
        return;
    if (m->rgList == nullptr)
        m->rgList = initLink();
    add_a_name_into_a_link(m->rgList, name);
}

// The configuration file for messages; before the module has found it the
// cluster's name is not known here.
const char* confPathForLog() {
    const char* path = wmc_conf_get_rv_conf_file_path();
    return path != nullptr ? path : "vy_conf.xml";
}

// A host is known by its official name (false when there is none; the
// resolver has said why); one the workload manager does not list is kept
// only as excluded.
bool workloadHostName(const zurMachine_t* zm, const char* kind, const char* fn, std::string* hname, bool* excluded) {
    // False means the caller skips the record; true with excluded set means a block is still made,
    // but flagged. excluded is set to true here and never to false, so the caller must start it at
    // false. Without an is_workload_host callback no host is excluded.
    char* official = _wmc_get_hname(zm->hostName);
    if (official == nullptr)
        return false;
    *hname = official;
    free(official);
    if (_gparams.is_workload_host != nullptr && _gparams.is_workload_host(hname->c_str()) == 0) {
        if (_gparams.debug)
            _wmc_syslog(LOG_DEBUG, "%s: %s id %s hostname %s is not in workload manager list, ignore it", fn, kind,
                        zm->id, hname->c_str());
        *excluded = true;
    }
    return true;
}

}  // namespace

// Returns -1 when the machine lock could not be had, before a record is read, and 0 otherwise,
// even when records were skipped. It has to run before _wmc_resmgr_update_vms, which looks up its
// hypervisors among these blocks.
int _wmc_resmgr_update_hvs(int count, zurMachine_t** records) {
    static const char fn[] = "_wmc_resmgr_update_hvs";
    WmcMachLock lock;
    if (lock.rc < 0)
        return -1;
    for (int i = 0; i < count && records != nullptr; i++) {
        const zurMachine_t* zm = records[i];
        if (zm == nullptr)
            continue;
        bool excluded = false;
        std::string hname;
        // A VM or physical machine record leaves no block here. A record of unknown type passes
        // this test and is caught by the next one, which excludes it instead.
        if (knownType(zm->type) && zm->type != ZUR_MTYPE_HYPERVISOR) {
            // Another kind's record in the hypervisors' array.
            if (_gparams.debug)
                _wmc_syslog(LOG_DEBUG, "%s: machine <%s> host name <%s> type is not hypervisor, ignore it", fn,
                            wmcOrEmpty(zm->id), wmcOrEmpty(zm->hostName));
            continue;
        }
        // A record rejected here or by the group test below still gets a block, but hname stays
        // empty because the resolver step is not reached. byHostKey then finds nothing, so the
        // block is created afresh and carries over no history.
        if (!wmcHasText(zm->id) || !wmcHasText(zm->hostName) || !wmcHasText(zm->resGroup) || !knownType(zm->type)) {
            if (_gparams.debug)
                _wmc_syslog(LOG_DEBUG,
                            "%s: one of following hypervisor fields are not valid, machid <%s>, hostname <%s> "
                            "resGroup <%s> machine type is unknown, ignore it",
                            fn, wmcOrEmpty(zm->id), wmcOrEmpty(zm->hostName), wmcOrEmpty(zm->resGroup));
            excluded = true;
        } else if (!_wmc_is_in_stringitems(_gparams.hv_resgroups, zm->resGroup)) {
            if (_gparams.debug)
                _wmc_syslog(LOG_DEBUG, "%s: hypervisor %s %s resource group %s is not in workload manager list, ignore it",
                            fn, zm->id, zm->hostName, zm->resGroup);
            excluded = true;
        } else if (!workloadHostName(zm, "hypervisor", fn, &hname, &excluded)) {
            continue;
        }
        mcb* b = replaceOrCreate(byHostKey(hname), zm);
        if (b == nullptr)
            continue;
        // An excluded block joins no resource group. Its flag makes the VM pass ignore VMs that
        // name this hypervisor, and the clean-up then removes the block.
        if (excluded) {
            b->flags |= WMC_MCB_EXCLUDED;
            continue;
        }
        wmc_machine_t* m = b->machine;
        wmc_hvRg_t* hvrg = wmc_get_hv_rg_by_rgName(m->resgroup);
        // A hypervisor group may serve as a physical machine group too. The extra type bits are
        // set before wmc_add_resourceGroup below, which is given the machine's type; without a
        // template found by name the type stays as it was.
        if (hvrg != nullptr && (hvrg->flags & WMC_HVRG_ALSO_PM) != 0) {
            wmc_rvConfTemplate_t* conf =
                wmcHasText(hvrg->templateName) ? wmc_get_rvConfTemplate_by_templatename(hvrg->templateName) : nullptr;
            if (conf != nullptr) {
                setText(&m->templatename, hvrg->templateName);
                m->type |= WMC_MTYPE_PM | WMC_MTYPE_HV_AS_PM;
                m->sup_type |= WMC_MTYPE_HV_AS_PM;
                // The flag is provisional: a physical machine record that merges into this block
                // clears it in _wmc_resmgr_update_pms, and if it is still set at clean-up a
                // message is logged.
                if (wmcHasText(conf->vantoTemplateName))
                    b->flags |= WMC_MCB_HV_AND_PM;
            } else if (wmcHasText(hvrg->templateName)) {
                _wmc_syslog(LOG_DEBUG, "%s: template name <%s> not found, perhaps pure hypervisor", fn,
                            hvrg->templateName);
            } else {
                _wmc_syslog(LOG_DEBUG, "%s: template name not configured, perhaps pure hypervisor", fn);
            }
            addRgName(m, hvrg->name);
        }
        rgcb* g = wmc_add_resourceGroup(m->resgroup, static_cast<int>(m->type), 0);
        if (g != nullptr)
            _wmc_resgroup_add_machine(g, b);
    }
    return 0;
}

// The hypervisors must already be in the table: a VM whose hypervisor is not found there is
// skipped, and a block it already has is not renewed.
long _wmc_resmgr_update_vms(int count, zurMachine_t** records) {
    static const char fn[] = "_wmc_resmgr_update_vms";
    WmcMachLock lock;
    time_t now = kx_time();
    long maxSeen = 0;
    long lifetime = _gparams.host_maxLifeTime;
    for (int i = 0; i < count && records != nullptr; i++) {
        const zurMachine_t* zm = records[i];
        if (zm == nullptr)
            continue;
        const char* hv = zm->cell != nullptr && zm->type == ZUR_MTYPE_VM ? zm->cell->hypervisor : nullptr;
        if (!wmcHasText(zm->id) || !wmcHasText(hv) || zm->maxmem <= 0 || zm->ncpus <= 0 || !knownType(zm->type) ||
            zm->type != ZUR_MTYPE_VM) {
            if (_gparams.debug)
                _wmc_syslog(LOG_DEBUG,
                            "%s: one of following vm fields are not valid, machid <%s>, hypervisor name <%s> template "
                            "name <%s> maxmem <%lld> ncpus <%lld> machine type is unknown, ignore it",
                            fn, wmcOrEmpty(zm->id), wmcOrEmpty(zm->type == ZUR_MTYPE_VM ? hv : nullptr),
                            wmcOrEmpty(zm->templateName), static_cast<long long>(zm->maxmem),
                            static_cast<long long>(zm->ncpus));
            continue;
        }
        // A hypervisor's machid is its official host name, so the name in the VM's record goes
        // through the same resolver before the lookup.
        std::string hvName = officialName(hv);
        hEnt* he = h_getEnt_(&wmcRm.machines, hvName.c_str());
        mcb* hvb = he != nullptr ? static_cast<mcb*>(he->hData) : nullptr;
        if (hvb == nullptr) {
            if (_gparams.debug)
                _wmc_syslog(LOG_DEBUG, "%s: vm <%s> hypervisor <%s> does not exist, ignore vm", fn, zm->id,
                            hvName.c_str());
            continue;
        }
        if (staleOrExcluded(hvb)) {
            if (_gparams.debug)
                _wmc_syslog(LOG_DEBUG,
                            "%s: vm <%s> hypervisor <%s> is not part of QAL Quelt resource pool, check hypervisor "
                            "resource group",
                            fn, zm->id, hvName.c_str());
            continue;
        }
        mcb* b = replaceOrCreate(_wmc_getmcbbyid(zm->id), zm);
        if (b == nullptr)
            continue;
        wmc_machine_t* m = b->machine;
        long created = static_cast<long>(m->createTime);
        // host_maxLifeTime is in minutes, the times are in seconds. With a limit of 120, a VM
        // created 7200 seconds ago is marked and one created 7199 seconds ago is not. A creation
        // time of 0 means unknown and does not set the mark.
        if ((m->mflags & MAX_LIFETIME_REACHED) != 0) {
            // The mark is carried over from the old block, so it has to be cleared here once the
            // limit is switched off with -1 or raised past the VM's age.
            if (lifetime == -1 || created < 0 || (created > 0 && now - created < 60 * lifetime))
                m->mflags &= ~static_cast<uint32_t>(MAX_LIFETIME_REACHED);
        } else if (lifetime >= 0 && created > 0 && now - created >= 60 * lifetime) {
            m->mflags |= MAX_LIFETIME_REACHED;
        }
        // The VM takes its hypervisor's group in place of the one in its own record, and
        // _wmc_mach_set_resgroup makes that the only name in its group list.
        _wmc_mach_linkvmhv(b, hvb);
        _wmc_mach_set_resgroup(b, hvb->machine->resgroup);
        rgcb* g = wmc_add_resourceGroup(hvb->machine->resgroup, static_cast<int>(m->type), 0);
        if (g != nullptr)
            _wmc_resgroup_add_machine(g, b);
        long number = 0;
        if (wmc_is_vm_created_by_dyn(m->mname, 1, &number) && number > maxSeen)
            maxSeen = number;
    }
    // The counter only moves up here. With a counter of 7 and VMs numbered 5 and 9 it becomes 9;
    // with a counter of 12 it stays 12.
    if (maxSeen > wmc_get_dyn_vm_counter())
        wmc_set_dyn_vm_counter(maxSeen);
    return 0;
}

namespace {

// Only a complete physical machine record of a resource group the workload
// manager lists is taken.
bool pmRecordUsable(const zurMachine_t* zm, const char* fn) {
    // An unusable physical machine record is dropped without a block, where a hypervisor record
    // can leave an excluded one. This test comes first, so the later messages can print id and
    // host name without a null guard.
    if (!wmcHasText(zm->id) || !wmcHasText(zm->hostName) || !wmcHasText(zm->resGroup) || !knownType(zm->type)) {
        if (_gparams.debug)
            _wmc_syslog(LOG_DEBUG,
                        "%s: one of following physical machine fields are not valid, machid <%s>, hostname <%s> "
                        "resGroup <%s> machine type is unknown, ignore it",
                        fn, wmcOrEmpty(zm->id), wmcOrEmpty(zm->hostName), wmcOrEmpty(zm->resGroup));
        return false;
    }
    if (zm->type != ZUR_MTYPE_PM) {
        if (_gparams.debug)
            _wmc_syslog(LOG_DEBUG, "%s: machine <%s> host name <%s> type is not physical machine, ignore it", fn,
                        zm->id, zm->hostName);
        return false;
    }
    if (!_wmc_is_in_stringitems(_gparams.pm_resgroups, zm->resGroup)) {
        if (_gparams.debug)
            _wmc_syslog(LOG_DEBUG, "%s: physical machine %s %s resource group %s is not in workload manager list, ignore it",
                        fn, zm->id, zm->hostName, zm->resGroup);
        return false;
    }
    return true;
}

// A physical machine also configured in a hypervisor resource group: true
// when it stays a hypervisor (one already known as one, or one whose
// template is the group's).
bool applyHypervisorGroup(mcb* b, const zurMachine_t* zm, const wmc_rvConfTemplate_t* conf, wmc_hvRg_t* hvrg,
                          bool merged, const char* fn) {
    // The result decides whether the caller runs setPmFromRecord: true leaves the machine a
    // hypervisor, false turns it into a plain physical machine. Without a template for the group
    // the answer is merged, so the machine stays as it came. If the template has no id or the
    // group cannot be had, the answer is false.
    wmc_machine_t* m = b->machine;
    _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is also configured as a member of a Hypervisor Resource Group <%s> in %s",
                fn, wmcOrEmpty(m->machid), wmcOrEmpty(hvrg->name), confPathForLog());
    wmc_template_t* t = wmc_pick_1st_template_by_name_and_resource_group(hvrg->templateName, zm->resGroup);
    rgcb* g = t != nullptr && wmcHasText(t->tid) ? wmc_add_resourceGroup(hvrg->name, 5, 0) : nullptr;
    if (t == nullptr) {
        _wmc_syslog(LOG_DEBUG, "%s: template <%s> not found for the machine <%s>", fn, wmcOrEmpty(hvrg->templateName),
                    wmcOrEmpty(m->machid));
        return merged;
    }
    if (g == nullptr)
        return false;
    m->sup_type |= WMC_MTYPE_HV | WMC_MTYPE_PM;
    _wmc_resgroup_add_template(g, t);
    // The record's own template decides: when it maps to the template the hypervisor group names,
    // the machine stays a hypervisor. With another template, or none, even a merged block becomes
    // a physical machine.
    bool configured = conf != nullptr && conf->name != nullptr && hvrg->templateName != nullptr &&
                      strcmp(conf->name, hvrg->templateName) == 0;
    if (configured)
        _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is a hypervisor, resource group name <%s> template name <%s>", fn,
                    wmcOrEmpty(m->machid), hvrg->name, conf->name);
    // A merged block has been through the hypervisor pass, which handled its own group, so only
    // the physical group's name and, on a match, the template are set here.
    if (merged) {
        addRgName(m, zm->resGroup);
        if (configured)
            setText(&m->templatename, conf->name);
        return configured;
    }
    addRgName(m, hvrg->name);
    int type = (hvrg->flags & WMC_HVRG_ALSO_PM) != 0 ? 11 : 1;
    _wmc_resgroup_add_type(g->rg, type);
    _wmc_resgroup_add_machine(g, b);
    // A block built from the physical record alone moves over to the hypervisor group, whose name
    // and type replace its own. Its state is set to off, except while it is being switched, when
    // the present state is kept.
    if (configured) {
        setText(&m->resgroup, hvrg->name);
        _wmc_update_pmmcb(b, zm);
        m->type = static_cast<uint32_t>(type);
        if ((m->pstate & WMC_PSTATE_SWITCHING) == 0)
            m->state = WMC_MSTATE_OFF;
    }
    return configured;
}

// A plain physical machine takes its group, names, state and sizes from the
// record; one being switched stays in provisioning.
void setPmFromRecord(wmc_machine_t* m, const zurMachine_t* zm, const wmc_rvConfTemplate_t* conf) {
    // The type is overwritten as a whole, so hypervisor bits from an earlier merge are dropped,
    // while sup_type is left alone.
    m->type = WMC_MTYPE_PM;
    setText(&m->resgroup, zm->resGroup);
    if (conf != nullptr)
        setText(&m->templatename, conf->name);
    setText(&m->mname, zm->name);
    m->state = (m->pstate & WMC_PSTATE_SWITCHING) != 0 ? WMC_MSTATE_PROVISIONING : get_wmc_mstate(zm);
    m->maxmem = zm->maxmem;
    m->ncpus = zm->ncpus;
    m->mem = zm->mem;
    m->lastPowerOn = zm->lastPowerOn;
    m->lastPowerOff = zm->lastPowerOff;
}

}  // namespace

// A physical machine already known as a hypervisor merges into its block;
// any other replaces or creates one.
void _wmc_resmgr_update_pms(int count, zurMachine_t** records) {
    static const char fn[] = "_wmc_resmgr_update_pms";
    for (int i = 0; i < count && records != nullptr; i++) {
        const zurMachine_t* zm = records[i];
        if (zm == nullptr)
            continue;
        wmc_rvConfTemplate_t* conf =
            wmcHasText(zm->templateName) ? wmc_get_rvConfTemplate_by_key(zm->templateName, zm->scriptName) : nullptr;
        if (!pmRecordUsable(zm, fn))
            continue;
        std::string hname;
        bool excluded = false;
        if (!workloadHostName(zm, "physical machine", fn, &hname, &excluded))
            continue;
        mcb* b = byHostKey(hname);
        bool merged = false;
        // Replacing a stale or excluded block also drops those two flags: the new block starts
        // with flags of 0, and carryOver can pass on only the lost flag.
        if (b == nullptr || staleOrExcluded(b)) {
            b = replaceOrCreate(b, zm);
        } else {
            // A merge changes the block in place, so pointers to it and its VM links stay valid.
            // Clearing the flag notes that a physical machine record has turned up, so the
            // clean-up does not log the machine.
            _wmc_update_pmmcb(b, zm);
            b->flags &= ~static_cast<uint32_t>(WMC_MCB_HV_AND_PM);
            merged = true;
        }
        if (b == nullptr)
            continue;
        if (excluded) {
            b->flags |= WMC_MCB_EXCLUDED;
            continue;
        }
        wmc_hvRg_t* hvrg = wmc_get_hv_rg_by_hostName(hname.c_str());
        // Without a hypervisor group for this host the block stays what it was: a merged one a
        // hypervisor, a new one a physical machine.
        bool stayHv = hvrg != nullptr ? applyHypervisorGroup(b, zm, conf, hvrg, merged, fn) : merged;
        if (!stayHv)
            setPmFromRecord(b->machine, zm, conf);
        rgcb* pg = wmc_add_resourceGroup(zm->resGroup, WMC_MTYPE_PM, WMC_RG_PM);
        // The one case kept out of the physical group is a merged hypervisor whose host has no
        // hypervisor group by name.
        if (pg != nullptr && (!stayHv || hvrg != nullptr))
            _wmc_resgroup_add_machine(pg, b);
    }
}

namespace {

// What one cleaning pass collects: the machines to remove, the closed VMs
// that vanished, the suspended VMs to shut down.
struct CleanPass {
    time_t now;
    bool shutdownSuspended;
    // Table keys are gathered during the walk and their blocks removed after it, so that removal
    // does not disturb the iterator.
    std::vector<std::string> toRemove;
    std::vector<std::string> closedHosts;
    link_t* suspended;
};

// A hypervisor or physical machine: its threshold ineligibility may lapse,
// an excluded one goes, a stale one forgets its VMs, the rest are counted.
// True when it is to be removed.
bool cleanHost(mcb* b, wmc_summary_t& s, time_t now) {
    static const char fn[] = "_wmc_resmgr_clean";
    wmc_machine_t* m = b->machine;
    // The mark lapses at once when no start time is known, otherwise when more than the period has
    // passed: with a period of 300 it stays at 300 seconds and goes at 301.
    if ((m->mflags & INELIGIBLE_BY_THRESHOLD) != 0 &&
        (b->ineligibleSince == 0 || now - b->ineligibleSince > _gparams.time_period_host_ineligible_by_threshold) &&
        wmc_unset_machine_ineligible(b, 0) < 0)
        _wmc_syslog(LOG_ERR, "%s: failed wmc_unset_machine_ineligible(%s)", fn, wmcOrEmpty(m->machid));
    if ((b->flags & WMC_MCB_EXCLUDED) != 0)
        return true;
    if ((b->flags & WMC_MCB_STALE) != 0) {
        wmc_empty_ref_link_t(b->vmlink);
        wmc_empty_ref_link_t(b->allvmlink);
    }
    bool on = m->state == WMC_MSTATE_ON;
    // A hypervisor counts in both the hypervisor and the host totals. One that is on with 8 CPUs
    // adds 1 to each of the four machine counts and 8 to numCpus and numCpusOn.
    if ((m->type & (WMC_MTYPE_HV | WMC_MTYPE_HV_AS_PM)) != 0) {
        s.numHvs++;
        s.numHvsOn += on ? 1 : 0;
    }
    s.numHosts++;
    s.numCpus += m->ncpus;
    if (on) {
        s.numHostsOn++;
        s.numCpusOn += m->ncpus;
    }
    return false;
}

// A VM gone from the inventory goes unless it is in provision or has work;
// an idle suspended one is shut down; the rest are counted. True when it
// is to be removed.
bool cleanVm(mcb* b, bool hasWorkinfo, wmc_summary_t& s, CleanPass& pass) {
    static const char fn[] = "_wmc_resmgr_clean";
    wmc_machine_t* m = b->machine;
    bool remove = false;
    bool inProvision = (m->pstate & WMC_PSTATE_IN_PROVISION) != 0;
    if (staleOrExcluded(b)) {
        if (inProvision) {
            _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is gone while in provision", fn, wmcOrEmpty(m->machid));
        } else if (!hasWorkinfo) {
            remove = true;
            if ((m->mflags & HCLOSED_BY_ADMIN) != 0) {
                _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is gone while hclosed", fn, wmcOrEmpty(b->hname));
                if (wmcHasText(b->hname))
                    pass.closedHosts.push_back(b->hname);
            }
        }
    }
    if (pass.shutdownSuspended && m->state == WMC_MSTATE_SUSPEND && !hasWorkinfo && !inProvision) {
        // With disable_asynch at 1 the shutdown is called during the walk, and success shows in
        // the state at once. Otherwise the VM is queued, and the queue is handed over after the
        // walk.
        if (_gparams.disable_asynch == 1) {
            if (wmc_shutdown_vm_forcefully(m) < 0)
                _wmc_syslog(LOG_DEBUG, "%s: failed wmc_shutdown_vm_forcefully(%s)", fn, wmcOrEmpty(m->machid));
            else
                m->state = WMC_MSTATE_SHUTTING_DOWN;
        } else if (!remove && pass.suspended != nullptr) {
            // The queue holds plain pointers and is used after the removals, so a VM that is about
            // to be removed must not be put in it.
            inLink(pass.suspended, m);
        }
    }
    if (!remove) {
        s.numVms++;
        s.numVmsWithWorkinfo += hasWorkinfo ? 1 : 0;
        s.numVmsOn += m->state == WMC_MSTATE_ON ? 1 : 0;
    }
    return remove;
}

// True when the machine block is to be removed.
bool cleanMachine(mcb* b, wmc_summary_t& s, CleanPass& pass) {
    wmc_machine_t* m = b->machine;
    // A block without a machine has nothing to keep. Returning true here is also what lets the
    // caller use the machine freely after its removal test.
    if (m == nullptr)
        return true;
    bool hasWorkinfo = m->workinfoList != nullptr && m->workinfoList->count > 0;
    // A partial block is worth keeping only while it holds provisioning, work or flags for a
    // machine without a full inventory record. It is left out of the summary either way.
    if ((b->flags & WMC_MCB_PARTIAL) != 0)
        return (m->pstate & WMC_PSTATE_IN_PROVISION) == 0 && !hasWorkinfo && m->mflags == 0;
    // Types with none of these bits go to cleanVm, 0 included, so an excluded record of unknown
    // kind is removed there.
    if ((m->type & (WMC_MTYPE_HV | WMC_MTYPE_PM | WMC_MTYPE_HV_AS_PM)) != 0)
        return cleanHost(b, s, pass.now);
    return cleanVm(b, hasWorkinfo, s, pass);
}

void removeMachines(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
        hEnt* e = h_getEnt_(&wmcRm.machines, id.c_str());
        if (e == nullptr)
            continue;
        auto* b = static_cast<mcb*>(e->hData);
        h_rmEnt_(&wmcRm.machines, e);
        if (b->machine == nullptr)
            _wmc_free_mcb(b);
        else
            _wmc_resmgr_rmmach(b);
    }
}

// A VM closed by the administrator that vanished keeps its closed flag for
// when it comes back.
void keepClosedFlags(const std::vector<std::string>& hosts) {
    static const char fn[] = "_wmc_resmgr_clean";
    for (const std::string& host : hosts) {
        mcb* p = nullptr;
        // The flag makes mflags non-zero, which keeps the partial block through later clean-ups,
        // and carryOver or mergePartial can hand it to the full block when the VM returns. If no
        // partial block can be made, the flag is buried by host name instead.
        if (wmc_create_mcb_partially_byhname(host.c_str(), WMC_MTYPE_VM, &p) == 0 && p != nullptr)
            p->machine->mflags |= HCLOSED_BY_ADMIN;
        else if (wmc_resmgr_bury_machine_mflags(host.c_str(), 0, HCLOSED_BY_ADMIN) < 0)
            _wmc_syslog(LOG_ERR, "%s: failed wmc_resmgr_bury_machine_mflags(%s)", fn, host.c_str());
    }
}

}  // namespace

// After an inventory pass: drops what is gone, recounts the summary, and
// clears the flags whose reason has passed.
void _wmc_resmgr_clean(int fromFile) {
    static const char fn[] = "_wmc_resmgr_clean";
    WmcMachLock lock;
    wmcRm.summary = wmc_summary_t{};
    wmc_summary_t& s = wmcRm.summary;
    CleanPass pass{kx_time(), (_gparams.mode & WMC_MODE_REDUCED_INVENTORY) == 0 && !fromFile, {}, {}, initLink()};
    time_t now = pass.now;
    hTabIter it;
    for (hEnt* e = h_firstEnt_(&wmcRm.machines, &it); e != nullptr; e = h_nextEnt_(&it)) {
        auto* b = static_cast<mcb*>(e->hData);
        wmc_machine_t* m = b->machine;
        bool remove = cleanMachine(b, s, pass);
        if ((b->flags & WMC_MCB_HV_AND_PM) != 0 && m != nullptr)
            _wmc_syslog(LOG_DEBUG,
                        "%s: machine <%s> appears to be a hypervisor, is configured as HV_PM with a VANTO template name "
                        "in %s. However the machine does not belong to a PM Resource Group. Nonetheless VY template "
                        "name <%s> will be kept",
                        fn, wmcOrEmpty(m->machid), confPathForLog(), wmcOrEmpty(m->templatename));
        if (remove) {
            if (_gparams.debug)
                _wmc_syslog(LOG_DEBUG, "%s: machine <%s> will be cleaned up", fn, e->keyname);
            pass.toRemove.push_back(e->keyname);
            continue;
        }
        // A machine that has been on for more than 600 seconds since its last power-on no longer
        // needs the restart. Without a known power-on time the mark stays.
        if (m->state == WMC_MSTATE_ON && m->lastPowerOn > 0 && now - m->lastPowerOn > 600)
            m->mflags &= ~static_cast<uint32_t>(NEED_RESTART);
        // The mark survives only on a named machine outside provisioning for which the check still
        // returns 1. This pass clears it but does not set it.
        if ((m->pstate & WMC_PSTATE_IN_PROVISION) != 0 ||
            (m->mname != nullptr && wmc_resmgr_machine_used_by_otherjob(m->mname) != 1) || m->mname == nullptr)
            m->mflags &= ~static_cast<uint32_t>(USED_BY_OTHER_JOB);
    }
    // Order matters from here: vanished blocks go first, then closed VMs come back as partial
    // blocks under their host names, and the queued shutdowns run last, on machines that were not
    // removed.
    removeMachines(pass.toRemove);
    keepClosedFlags(pass.closedHosts);
    if (pass.suspended != nullptr && pass.suspended->count > 0)
        wmc_resmgr_shutdown_vms_forcefully(pass.suspended);
    finLink(pass.suspended);
}
