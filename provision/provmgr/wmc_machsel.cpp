// Machine selection for actions that name no machine: candidates from a
// resource group, from a hypervisor's VMs or from a template's hosts, each
// tested for the action; the machine tests themselves; and whether a VM
// fits on a hypervisor.
#include <strings.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "provision/wmc_log.h"
#include "provision/wmc_params.h"
#include "provision/wmc_provmgr_internal.h"
#include "provision/wmc_records.h"
#include "provision/wmc_resmgr.h"
#include "provision/wmc_util.h"

namespace {

// An absent callback counts as "not expired": it changes nothing.
int ttlExpired(link_t* workinfos) {
    return _gparams.is_ttl_expired != nullptr ? _gparams.is_ttl_expired(workinfos) : 0;
}

// Both a missing list and an empty one mean the machine has no work.
bool hasWorkinfo(const wmc_machine_t* m) {
    return m->workinfoList != nullptr && m->workinfoList->count > 0;
}

// A VM is judged by the flag on its hypervisor, not by its own, so a VM with no hypervisor record
// attached counts as eligible. Other machines are judged by their own flag.
bool ineligible(const mcb* b) {
    if ((b->machine->type & WMC_MTYPE_VM) != 0)
        return b->hyper != nullptr && b->hyper->machine != nullptr &&
               (b->hyper->machine->mflags & INELIGIBLE_BY_THRESHOLD) != 0;
    return (b->machine->mflags & INELIGIBLE_BY_THRESHOLD) != 0;
}

// The state tests: only the first row the flags match applies.
bool stateRefused(const char* fn, const char* id, const wmc_machine_t* m, int flags) {
    int s = m->state;
    // The bits widen each other when paired: 0x2 alone accepts ON, 0x2 with 0x4 accepts ON or OFF.
    // With all three set (0x26) the ON and OFF row comes first, so a suspended machine is refused.
    // With none set, any state passes.
    bool on = (flags & 0x2) != 0, off = (flags & 0x4) != 0, susp = (flags & 0x20) != 0;
    if (on && off) {
        if (s != WMC_MSTATE_ON && s != WMC_MSTATE_OFF) {
            _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is not ON or OFF", fn, id);
            return true;
        }
    } else if (on && susp) {
        if (s != WMC_MSTATE_ON && s != WMC_MSTATE_SUSPEND) {
            _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is not ON or SUSPENDED", fn, id);
            return true;
        }
    } else if (off && susp) {
        if (s != WMC_MSTATE_OFF && s != WMC_MSTATE_SUSPEND) {
            _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is not OFF or SUSPENDED", fn, id);
            return true;
        }
    } else if (off) {
        if (s != WMC_MSTATE_OFF) {
            // A machine that is not OFF still passes when its time to live has run out and its
            // hypervisor is known and not ON. If the hypervisor cannot be found, or there is no
            // expiry callback, the refusal stands.
            wmc_machine_t* hv = wmcHasText(m->hyperid) ? wmc_getmachine_byhname(m->hyperid) : nullptr;
            bool excused = ttlExpired(m->workinfoList) != 0 && hv != nullptr && hv->state != WMC_MSTATE_ON;
            if (!excused) {
                _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is not OFF", fn, id);
                return true;
            }
        }
    } else if (on) {
        if (s != WMC_MSTATE_ON) {
            _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is not ON", fn, id);
            return true;
        }
    } else if (susp) {
        if (s != WMC_MSTATE_SUSPEND) {
            _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is not SUSPENDED", fn, id);
            return true;
        }
    }
    return false;
}

// How the picking loop chooses among machines that pass: kFirst stops at the first one,
// kEarliestPowerOn scans the whole list for the smallest lastPowerOn, and kTtl stops at the first
// one without TTL_EXPIRED but falls back to the first expired one.
enum Preference { kFirst, kEarliestPowerOn, kTtl };

// An opcode not named here gets kFirst, so for a new opcode the order of the machine list decides
// unless it is added.
Preference preferenceOf(int opcode) {
    switch (opcode) {
        case PROV_REQ_IDLEVM:
        case PROV_REQ_USEPM:
            return kTtl;
        case PROV_REQ_POWEROFF:
        case PROV_REQ_SWITCHPM:
        case PROV_REQ_POWEROFF_FORCEFULLY:
            return kEarliestPowerOn;
        default:
            return kFirst;
    }
}

// A missing name means "any" here, unlike in _wmc_is_template_any, where null and the empty string
// give 0.
bool isAny(const char* name) {
    return !wmcHasText(name) || strcasecmp(name, "any") == 0;
}

bool isSwitch(int opcode) {
    return opcode == PROV_REQ_SWITCHPM || opcode == PROV_REQ_SWITCHHV;
}

// A link of the machine records of a link of control blocks (the caller
// frees the head).
link_t* machinesOf(link_t* blocks) {
    // The new link holds pointers to the machine records themselves, not copies, so it must not be
    // used once the machine lock is released.
    link_t* out = initLink();
    if (out == nullptr)
        return nullptr;
    linkiter_t it;
    traverseInit(blocks, &it);
    while (auto* b = static_cast<mcb*>(traverseLink(&it)))
        if (b->machine != nullptr)
            enqueueLink(out, b->machine);
    return out;
}

// Tries one group for the action and returns a picked id the caller must free, or null. Callers in
// this file hold the machine lock, which the records reached through the group depend on.
char* pickFromGroup(rgcb* g, const wmc_prov_action_t* a) {
    static const char fn[] = "wmc_pick_a_machine_by_rg";
    wmc_resgroup_t* rg = g->rg;
    if (!is_mtype_compat(a->mtype, rg->type)) {
        _wmc_syslog(LOG_DEBUG, "%s: %s is not supported in resource group <%s>", fn,
                    (a->mtype & WMC_MTYPE_VM) != 0 ? "vm" : "pm", rg->name);
        return nullptr;
    }
    // For a VM the group's templates are not looked at here; the whole action goes along to the
    // test of each candidate.
    if ((a->mtype & WMC_MTYPE_VM) != 0)
        return wmc_pick_a_machine_from_mlist_by_action(rg->vms, a);
    // A switch action on a physical machine is served only by groups carrying the WMC_RG_PM
    // attribute.
    if (isSwitch(a->opcode) && (rg->attrib & WMC_RG_PM) == 0)
        return nullptr;
    if (isAny(a->template_))
        return wmc_pick_a_machine_from_mlist_by_action(rg->hosts, a);
    linkiter_t it;
    traverseInit(rg->templates, &it);
    // Several templates of a group may match the name, as the comparison ignores case. One that
    // yields no machine does not end the search; the next match is tried.
    while (auto* t = static_cast<wmc_template_t*>(traverseLink(&it))) {
        if (t->name == nullptr || strcasecmp(t->name, a->template_) != 0)
            continue;
        char* pick = nullptr;
        // A template with its own host list narrows the candidates to those hosts; otherwise all
        // hosts of the group are candidates. Listed names without a machine record are dropped.
        if ((t->tattrib & WMC_TATTR_HOSTLIST) != 0) {
            link_t* hosts = initLink();
            linkiter_t hi;
            traverseInit(t->hosts, &hi);
            while (auto* h = static_cast<char*>(traverseLink(&hi)))
                if (wmc_machine_t* m = wmc_getmachine_byhname(h); m != nullptr && hosts != nullptr)
                    enqueueLink(hosts, m);
            pick = wmc_pick_a_machine_from_mlist_by_action(hosts, a);
            // Freeing the link here does not affect pick, which is a separate copy of the id.
            finLink(hosts);
        } else {
            pick = wmc_pick_a_machine_from_mlist_by_action(rg->hosts, a);
        }
        if (pick != nullptr)
            return pick;
    }
    // Reached both when no template bears the name and when matching ones had no machine to offer.
    _wmc_syslog(LOG_DEBUG, "%s: template name <%s> not supported in rg <%s>", fn, a->template_, rg->name);
    return nullptr;
}

}  // namespace

// Null gives 0: a name that was not given is not the explicit word "any".
int _wmc_is_template_any(const char* name) {
    return name != nullptr && strcasecmp(name, "any") == 0 ? 1 : 0;
}

// An empty list puts no limit on the template and accepts every machine. Otherwise one word must
// match, ignoring case, or be "any". A null machineTemplate can match only through "any".
int _wmc_is_template_in_list(const char* machineTemplate, const char* list) {
    if (list == nullptr || *list == '\0')
        return 1;
    std::string words(list);
    size_t start = 0;
    // Words are cut at single spaces. For "small any" and a machine of template "large", the first
    // word is [0, 5) and fails, start becomes 6, and "any" gives 1. After the last word end equals
    // the size, so start passes it and the loop ends. Two spaces in a row merely give an empty
    // word.
    while (start <= words.size()) {
        size_t end = words.find(' ', start);
        if (end == std::string::npos)
            end = words.size();
        std::string w = words.substr(start, end - start);
        if (strcasecmp(w.c_str(), "any") == 0 || (machineTemplate != nullptr && strcasecmp(w.c_str(), machineTemplate) == 0))
            return 1;
        start = end + 1;
    }
    return 0;
}

namespace {

// The machine is of the kind, size and template asked for.
bool fitsAsked(const char* fn, const char* id, const wmc_machine_t* m, int mtype, const char* templates, int vcpus,
               long memory) {
    // An mtype with neither kind of bit accepts both kinds of machine. One with the VM bit and a
    // PM or HV bit together accepts none, since each of the two tests refuses the other kind.
    bool isVm = (m->type & WMC_MTYPE_VM) != 0;
    if ((mtype & WMC_MTYPE_VM) != 0 && !isVm) {
        _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is not a VM", fn, id);
        return false;
    }
    if ((mtype & (WMC_MTYPE_HV | WMC_MTYPE_PM)) != 0 && isVm) {
        _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is a VM", fn, id);
        return false;
    }
    // The count must be equal, not just sufficient. Zero or a negative value means that any number
    // of cpus will do.
    if (vcpus >= 1 && vcpus != m->ncpus) {
        _wmc_syslog(LOG_DEBUG, "%s: machine <%s> has <%d> cpus", fn, id, m->ncpus);
        return false;
    }
    // Only the low 32 bits of the memory size count, taken as signed.
    int mem = static_cast<int>(static_cast<uint32_t>(memory));
    // The machine's size is cut the same way before comparing. A request of 4294969344 becomes
    // 2048 and matches a maxmem of 2048, while 4294967296 becomes 0 and -1 stays -1, and both skip
    // the test.
    if (mem >= 1 && mem != static_cast<int>(static_cast<uint32_t>(m->maxmem))) {
        _wmc_syslog(LOG_DEBUG, "%s: machine <%s> has <%d> mem", fn, id, static_cast<int>(m->maxmem));
        return false;
    }
    if (templates != nullptr && *templates != '\0') {
        // This comes before the list is searched, so a machine without a template name is refused
        // even when the list says "any".
        if (!wmcHasText(m->templatename)) {
            _wmc_syslog(LOG_DEBUG, "%s: no template name for machine <%s>", fn, id);
            return false;
        }
        if (_wmc_is_template_in_list(m->templatename, templates) == 0) {
            _wmc_syslog(LOG_DEBUG, "%s: machine <%s> has <%s> template while seeking <%s> template", fn, id,
                        m->templatename, templates);
            return false;
        }
    }
    return true;
}

// The machine's life time, provisioning, work, state and health allow what
// the flags ask.
bool usableNow(const char* fn, const char* id, mcb* b, wmc_machine_t* m, int flags) {
    // Each test applies only when its bit is set in flags, so a caller passing 0 gets true for any
    // machine.
    if ((flags & 0x100) != 0 && (m->mflags & MAX_LIFETIME_REACHED) != 0) {
        _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is reached its max life time", fn, id);
        return false;
    }
    if ((flags & 0x1) != 0 && (m->pstate & WMC_PSTATE_IN_PROVISION) != 0) {
        _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is in provisioning state", fn, id);
        return false;
    }
    // Work whose time to live has run out does not count as work. Without an expiry callback
    // nothing is expired, so any workinfo refuses the machine.
    if ((flags & 0x10) != 0 && hasWorkinfo(m) && ttlExpired(m->workinfoList) == 0) {
        _wmc_syslog(LOG_DEBUG, "%s: machine <%s> has workinfo ", fn, id);
        return false;
    }
    // This bit asks for an expired machine. One sign is enough: either of the two flags on the
    // machine, or the callback's answer for its workinfo.
    if ((flags & 0x80) != 0 && (m->mflags & (TTL_EXPIRED | MAX_LIFETIME_REACHED)) == 0 &&
        ttlExpired(m->workinfoList) == 0) {
        _wmc_syslog(LOG_DEBUG, "%s: machine <%s>'s TTL not expired yet", fn, id);
        return false;
    }
    if (stateRefused(fn, id, m, flags))
        return false;
    if ((flags & 0x8) != 0 && !wmcHasText(m->hname)) {
        _wmc_syslog(LOG_DEBUG, "%s: host name not set for machine <%s>", fn, id);
        return false;
    }
    if ((flags & 0x200) != 0 && (m->mflags & HCLOSED_BY_ADMIN) != 0) {
        _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is hclosed", fn, id);
        return false;
    }
    if ((flags & 0x400) != 0 && ineligible(b)) {
        // The text is put together only when debugging is on. For a VM it names the hypervisor, as
        // that is where the flag was found.
        if (_gparams.debug != 0) {
            char why[512];
            if ((m->type & WMC_MTYPE_VM) != 0)
                snprintf(why, sizeof why, "hypervisor <%s> of vm %s excluded due to too many failures",
                         wmcOrEmpty(m->hyperid), id);
            else
                snprintf(why, sizeof why, "pm <%s> excluded due to too many failures", id);
            _wmc_syslog(LOG_DEBUG, "%s: %s", fn, why);
        }
        return false;
    }
    // Without a callback the host's health is not tested; with one, only an answer of 0 refuses
    // the machine.
    if ((flags & 0x800) != 0 && _gparams.is_host_ok != nullptr && _gparams.is_host_ok(wmcOrEmpty(m->hname)) == 0) {
        _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is not ok status", fn, id);
        return false;
    }
    return true;
}

}  // namespace

// 1 when the machine may serve: it exists (or, asked with 0x40, is gone),
// no other job made it, it fits what is asked and is usable now.
int wmc_isMachineValid(const char* id, int mtype, int flags, const char* templates, int vcpus, long memory) {
    static const char fn[] = "wmc_isMachineValid";
    // The lock is held until return, because the control block and machine record are used in
    // place by all the tests below.
    WmcMachLock lock;
    if (lock.rc != 0 || !wmc_resmgr_is_initialised() || id == nullptr)
        return 0;
    mcb* b = _wmc_getmcbbyid(id);
    // A block still in the table but marked stale or excluded counts as gone too. This value
    // serves only the 0x40 test; the ordinary path below asks only whether the block and its
    // machine record exist.
    bool gone = b == nullptr || b->machine == nullptr || (b->flags & (WMC_MCB_STALE | WMC_MCB_EXCLUDED)) != 0;
    // This test asks for a machine that is gone.
    if ((flags & 0x40) != 0) {
        // The answer here rests on absence alone: type, size, template and the other flag bits are
        // ignored.
        if (!gone)
            _wmc_syslog(LOG_DEBUG, "%s: machine <%s> still exists", fn, id);
        return gone ? 1 : 0;
    }
    if (b == nullptr || b->machine == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: machine <%s> not found", fn, id);
        return 0;
    }
    wmc_machine_t* m = b->machine;
    // A machine without a name cannot be looked up among other jobs' machines and passes. Only an
    // answer of exactly 1 refuses.
    if (m->mname != nullptr && wmc_is_machine_used_by_otherjob(m->mname) == 1) {
        _wmc_syslog(LOG_DEBUG, "%s: machine id <%s> machine name <%s> is created by other job", fn, id, m->mname);
        return 0;
    }
    // The fixed properties are tested first, so the expiry and host callbacks are not called for a
    // machine of the wrong kind or size.
    return fitsAsked(fn, id, m, mtype, templates, vcpus, memory) && usableNow(fn, id, b, m, flags) ? 1 : 0;
}

// Walks the list, keeps the machines the action's test accepts and chooses by the opcode's
// preference. The result is a fresh copy of the id that the caller must free. It takes no lock
// itself, so the caller must hold it while the listed records are read.
char* wmc_pick_a_machine_from_mlist_by_action(link_t* machines, const wmc_prov_action_t* action) {
    static const char fn[] = "wmc_pick_a_machine_from_mlist_by_action";
    if (machines == nullptr || machines->count == 0 || action == nullptr)
        return nullptr;
    // A shallow copy: the caller's action stays unchanged when the second attempt alters the
    // opcode and sizes, but the strings are still the caller's. The machid is cleared because each
    // candidate's id is passed separately.
    wmc_prov_action_t copy = *action;
    copy.machid = nullptr;
    Preference pref = preferenceOf(action->opcode);
    // The second attempt is reached only by a NEWVM action that found nothing; for every other
    // opcode the first attempt returns.
    for (int attempt = 0; attempt < 2; ++attempt) {
        wmc_machine_t* pick = nullptr;
        linkiter_t it;
        traverseInit(machines, &it);
        while (auto* m = static_cast<wmc_machine_t*>(traverseLink(&it))) {
            if (!is_mtype_compat(copy.mtype, static_cast<int>(m->type)) || !wmcHasText(m->machid) ||
                wmc_validate_machine_by_action(m->machid, &copy) < 0)
                continue;
            if (pref == kFirst) {
                pick = m;
                break;
            }
            if (pref == kTtl) {
                // A machine whose time to live has not run out ends the search at once. An expired
                // one is only remembered, and only the first of them, in case nothing better
                // follows. With the list expired, expired, live, the third is picked.
                if ((m->mflags & TTL_EXPIRED) == 0) {
                    pick = m;
                    break;
                }
                if (pick == nullptr)
                    pick = m;
                continue;
            }
            // Of equal power-on times the later machine in the list wins.
            if (pick == nullptr || !(pick->lastPowerOn < m->lastPowerOn))
                pick = m;
        }
        if (pick != nullptr)
            return strdup(pick->machid);
        // The opcode is read from the caller's action, not from the copy. A nonzero answer for the
        // host also ends the search, so VMs to power off are sought only when that check gives 0.
        if (attempt > 0 || action->opcode != PROV_REQ_NEWVM || wmc_check_resgroup_can_createvm_by_host(action->host))
            return nullptr;
        _wmc_syslog(LOG_DEBUG,
                    "%s: no vms available to be power-ed on per NEWVM, trying to find a vm to be power-ed off instead",
                    fn);
        copy.opcode = PROV_REQ_POWEROFF_FORCEFULLY;
        // Sizes below 1 are not compared in fitsAsked, so a VM of any size may be powered off, not
        // just one the size of the VM wanted.
        copy.vcpus = -1;
        copy.memory = -1;
        // This gives kFirst, so the second attempt takes the first acceptable VM in the list. A
        // POWEROFF_FORCEFULLY asked for directly would go by the earliest power-on instead.
        pref = preferenceOf(PROV_REQ_NEWVM);
    }
    return nullptr;
}

// Takes no lock, so the caller must hold the machine lock for the call and for as long as it uses
// the result.
link_t* wmc_get_vmlist_on_hv(const char* hvname) {
    static const char fn[] = "wmc_get_vmlist_on_hv";
    if (!wmcHasText(hvname))
        return nullptr;
    mcb* b = wmc_getmcb_byhname(hvname);
    if (b == nullptr || b->machine == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: hypervisor <%s> not found", fn, hvname);
        return nullptr;
    }
    if ((b->machine->type & WMC_MTYPE_HV) == 0) {
        _wmc_syslog(LOG_DEBUG, "%s: <%s> is not a hypervisor", fn, hvname);
        return nullptr;
    }
    // This is the hypervisor's own link of control blocks, not a copy: the caller must not free
    // it. A caller that needs machine records converts it first with machinesOf.
    return b->vmlink;
}

char* wmc_pick_a_machine_on_hv_by_action(const wmc_prov_action_t* action) {
    static const char fn[] = "wmc_pick_a_machine_on_hv_by_action";
    if (action == nullptr || !wmcHasText(action->host))
        return nullptr;
    _wmc_syslog(LOG_DEBUG, "%s: entering ...", fn);
    WmcMachLock lock;
    if (lock.rc != 0 || !wmc_resmgr_is_initialised())
        return nullptr;
    link_t* blocks = wmc_get_vmlist_on_hv(action->host);
    if (blocks == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_get_vmlist_on_hv(%s)", fn, action->host);
        return nullptr;
    }
    // The picking loop expects machine records as list entries, while the hypervisor's link holds
    // control blocks; passing that link directly would read the wrong type.
    link_t* machines = machinesOf(blocks);
    char* pick = wmc_pick_a_machine_from_mlist_by_action(machines, action);
    finLink(machines);
    return pick;
}

// Narrows the search by what is given: a named group is the only one tried, else a named template
// leads to the groups holding it, else all groups are tried in table order. The first pick wins,
// and the caller must free it.
char* wmc_pick_a_machine_by_rg(const char* group, const wmc_prov_action_t* a) {
    static const char fn[] = "wmc_pick_a_machine_by_rg";
    if (a == nullptr || (a->mtype & (WMC_MTYPE_PM | WMC_MTYPE_VM)) == 0)
        return nullptr;
    _wmc_syslog(LOG_DEBUG, "%s: entering ...", fn);
    WmcMachLock lock;
    if (lock.rc != 0 || !wmc_resmgr_is_initialised())
        return nullptr;
    if (!isAny(group)) {
        rgcb* g = _wmc_resmgr_get_rg(group);
        return g != nullptr ? pickFromGroup(g, a) : nullptr;
    }
    if (!isAny(a->template_)) {
        if (h_TabEmpty_(&wmcRm.vyTemplates)) {
            _wmc_syslog(LOG_DEBUG, "%s: no templates available", fn);
            return nullptr;
        }
        link_t* ts = wmc_get_templatelink_by_name(a->template_);
        if (ts == nullptr) {
            _wmc_syslog(LOG_DEBUG, "%s: template name <%s> not found", fn, a->template_);
            return nullptr;
        }
        linkiter_t it;
        traverseInit(ts, &it);
        while (auto* t = static_cast<wmc_template_t*>(traverseLink(&it))) {
            // A template that belongs to no group leads to no candidates.
            if (!wmcHasText(t->resgroup))
                continue;
            // The call enters this function again with the lock still held, so WmcMachLock must
            // allow nesting in one thread. Inside the group the template is looked up again by
            // name.
            if (char* pick = wmc_pick_a_machine_by_rg(t->resgroup, a); pick != nullptr)
                return pick;
        }
        return nullptr;
    }
    hTabIter it;
    for (hEnt* e = h_firstEnt_(&wmcRm.groups, &it); e != nullptr; e = h_nextEnt_(&it)) {
        auto* g = static_cast<rgcb*>(e->hData);
        // Unlike the test in pickFromGroup, which comes after the VM case has returned, this one
        // also skips the group when the action is for a VM.
        if (isSwitch(a->opcode) && (g->rg->attrib & WMC_RG_PM) == 0)
            continue;
        if (char* pick = pickFromGroup(g, a); pick != nullptr)
            return pick;
    }
    return nullptr;
}

char* wmc_pick_a_machine_by_action(const wmc_prov_action_t* a) {
    static const char fn[] = "wmc_pick_a_machine_by_action";
    if (a == nullptr || (a->mtype & (WMC_MTYPE_PM | WMC_MTYPE_VM)) == 0)
        return nullptr;
    _wmc_dump_prov_action(a, LOG_DEBUG, fn);
    char* pick = nullptr;
    // The physical case comes first, so an mtype with both bits is treated as physical. It
    // searches without a group name and does not need a->host; the VM cases below do.
    if ((a->mtype & WMC_MTYPE_PM) != 0) {
        pick = wmc_pick_a_machine_by_rg(nullptr, a);
        if (pick == nullptr)
            _wmc_syslog(LOG_DEBUG, "%s: failed wmc_pick_a_machine()", fn);
    } else if (!wmcHasText(a->host)) {
        _wmc_syslog(LOG_DEBUG, "%s: no hypervisor name specified", fn);
        return nullptr;
    } else if (a->opcode != PROV_REQ_NEWVM) {
        // Opcodes other than NEWVM choose among the VMs already on the named hypervisor.
        pick = wmc_pick_a_machine_on_hv_by_action(a);
        if (pick == nullptr)
            _wmc_syslog(LOG_DEBUG, "%s: failed wmc_pick_a_machine_on_hv_by_action()", fn);
    } else {
        // A new VM need not be on the named hypervisor yet, so the candidates come from the whole
        // resource group that hypervisor belongs to.
        char* group = wmc_get_hv_resgroup(a->host);
        if (group == nullptr) {
            _wmc_syslog(LOG_DEBUG, "%s: no resource group name found for hypervisor (%s)", fn, a->host);
            return nullptr;
        }
        pick = wmc_pick_a_machine_by_rg(group, a);
        // The group name is this function's to free, and it is freed before the result is looked
        // at so that both outcomes release it.
        free(group);
        if (pick == nullptr)
            _wmc_syslog(LOG_DEBUG, "%s: failed wmc_pick_a_machine()", fn);
    }
    if (pick != nullptr)
        _wmc_syslog(LOG_DEBUG, "%s: <%s> picked", fn, pick);
    return pick;
}

char* wmc_get_an_idle_vm_on_hv(const char* template_, int vcpus, long memory, const char* hvname) {
    if (!wmcHasText(hvname))
        return nullptr;
    // The query carries no machine type, so no machine is compatible and
    // nothing is ever picked; nothing in the module relies on it.
    wmc_prov_action_t a = {};
    a.opcode = PROV_REQ_IDLEVM;
    // The casts only suit the field types. The strings remain the caller's and must last until the
    // call returns.
    a.template_ = const_cast<char*>(template_ != nullptr ? template_ : "");
    a.vcpus = vcpus;
    a.memory = memory;
    a.num = 1;
    a.host = const_cast<char*>(hvname);
    return wmc_pick_a_machine_on_hv_by_action(&a);
}

int wmc_is_affordable_vm_on_hv(const char* hvid, const wmc_machine_t* vm) {
    static const char fn[] = "wmc_is_affordable_vm_on_hv";
    _wmc_syslog(LOG_DEBUG, "%s: entering ...", fn);
    if (!wmcHasText(hvid) || vm == nullptr)
        return 0;
    WmcMachLock lock;
    if (lock.rc != 0 || !wmc_resmgr_is_initialised())
        return 0;
    // The hypervisor is found by its machine id here, whereas wmc_get_vmlist_on_hv takes a host
    // name.
    mcb* b = _wmc_getmcbbyid(hvid);
    if (b == nullptr || b->machine == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: hypervisor <%s> not found", fn, hvid);
        return 0;
    }
    if ((b->machine->type & WMC_MTYPE_HV) == 0) {
        _wmc_syslog(LOG_DEBUG, "%s: <%s> is not a hypervisor", fn, hvid);
        return 0;
    }
    // The sums count every VM linked to the hypervisor, whatever its state, so a VM that is off
    // still takes up its share. If vm is itself on the link, it is counted there too.
    int memSum = 0, cpuSum = 0;
    linkiter_t it;
    traverseInit(b->vmlink, &it);
    while (auto* v = static_cast<mcb*>(traverseLink(&it))) {
        if (v->machine == nullptr)
            continue;
        memSum += static_cast<int>(v->machine->maxmem);
        cpuSum += v->machine->ncpus;
    }
    // Both resources must suffice, and an exact fit is enough. With 16384 memory and 8 cpus, and
    // VMs of 4096 with 2 and 8192 with 4, there remain 4096 and 2: a VM of 4096 with 2 cpus fits,
    // one with 3 cpus does not.
    return b->machine->maxmem - memSum >= vm->maxmem && b->machine->ncpus - cpuSum >= vm->ncpus ? 1 : 0;
}
