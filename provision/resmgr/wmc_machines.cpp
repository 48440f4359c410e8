// Machine records and machine control blocks: the library's machines
// translated into module states and types, the successor rule that carries a
// machine's history from one inventory pass to the next, VM-to-hypervisor
// links, and the all-or-nothing debug prints.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <syslog.h>
#include <utility>
#include <vector>

#include "base/time/clock.h"
#include "provision/wmc_log.h"
#include "provision/wmc_records.h"
#include "provision/wmc_util.h"

namespace {

// Stands for no usable value when it arrives as a size: memValue and the ncpus test in
// _wmc_create_machine_byzur turn it into 0.
constexpr int kIntMax = 2147483647;

bool hasText(const char* s) {
    return s != nullptr && *s != '\0';
}
// Empty text becomes null, so fields filled through here hold either real text or null. The copy
// belongs to the caller.
char* copyNonEmpty(const char* s) {
    return hasText(s) ? strdup(s) : nullptr;
}
const char* orEmpty(const char* s) {
    return s != nullptr ? s : "";
}

// The official name of a host, or a copy of the name when it does not
// resolve; null for no name.
char* officialOrAsWritten(const char* host) {
    if (!hasText(host))
        return nullptr;
    char* official = _wmc_get_hname(host);
    return official != nullptr ? official : strdup(host);
}

uint32_t mapType(int zurType) {
    switch (zurType) {
    case ZUR_MTYPE_HYPERVISOR:
        return WMC_MTYPE_HV;
    case ZUR_MTYPE_PM:
        return WMC_MTYPE_PM;
    case ZUR_MTYPE_VM:
        return WMC_MTYPE_VM;
    }
    return 0;
}

// Sizes outside 1 to 2147483646 are stored as 0: 4096 stays 4096, while -1, 0 and 2147483647 all
// become 0.
int64_t memValue(long v) {
    return v >= 1 && v <= kIntMax - 1 ? v : 0;
}

int pmFlag(const zurMachine_t* zm) {
    return zm->cell != nullptr ? zm->cell->pmFlag : 0;
}

wmc_template_t* firstTemplate(const char* name) {
    const wmc_record_tables_t* t = wmcRecordTables();
    return hasText(name) && t->first_template_by_name != nullptr ? t->first_template_by_name(name) : nullptr;
}

// Puts ten words on a line and gives each line a key made of the list's name, its last word and
// the running count. A list of 23 words gives lines of 10, 10 and 3 with counts 10, 20 and 23; one
// of 20 gives two lines and no empty third. With blocks set, the entries are machine blocks and
// their machids are printed.
void joinWords(std::vector<std::pair<std::string, std::string>>* out, const char* fn, const std::string& keyBase,
               const char* what, link_t* list, bool blocks) {
    std::string line;
    int n = 0;
    std::string last;
    linkiter_t it;
    traverseInit(list, &it);
    auto flush = [&]() {
        char key[1024];
        snprintf(key, sizeof key, "%s %s %s %d", keyBase.c_str(), what, last.c_str(), n);
        out->emplace_back(key, std::string(fn) + ": " + line);
        line.clear();
    };
    for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it)) {
        const char* word = blocks ? orEmpty(static_cast<mcb*>(p)->machine != nullptr
                                                ? static_cast<mcb*>(p)->machine->machid
                                                : nullptr)
                                  : static_cast<const char*>(p);
        line += (line.empty() ? "" : " ") + std::string(word);
        last = word;
        if (++n % 10 == 0)
            flush();
    }
    if (!line.empty())
        flush();
}

// The lines of a machine print with their de-duplication keys.
void machineLines(const wmc_machine_t* m, std::vector<std::pair<std::string, std::string>>* out) {
    static const char fn[] = "wmc_print_machine";
    std::string id = m->machid != nullptr ? m->machid : "null";
    std::string workinfo;
    linkiter_t it;
    traverseInit(m->workinfoList, &it);
    for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it))
        workinfo += (workinfo.empty() ? "" : ", ") + std::string(static_cast<char*>(p));
    char finished[128] = "";
    if (m->latestWorkinfoFinished > 0) {
        time_t t = static_cast<time_t>(m->latestWorkinfoFinished);
        struct tm tmv;
        localtime_r(&t, &tmv);
        size_t len = strftime(finished, sizeof finished, "%Y-%m-%d %H:%M:%S", &tmv);
        if (kx_time() - t < _gparams.reprovision_grace_period)
            snprintf(finished + len, sizeof finished - len, "; in grace period");
    }
    char line[kWmcLogBufSize];
    snprintf(line, sizeof line,
             "%s: machid <%s> mname <%s> type <0x%x> sup_type <0x%x> state <%s> QEP state <%s> pstate <0x%x><%s> hname "
             "<%s> resgroup <%s> templatename <%s> QEP template name <%s> PostProvisioningScript name <%s> maxmem "
             "<%ld> ncpus <%d> mem <%ld> lastPowerOn <%ld> lastPowerOff <%ld> flags <0x%x> hvid <%s> hypertype <%s> "
             "hyperid <%s> destHyperid <%s> pmid <%s> workinfo <%s> numrg %d latest workinfo finished <%s> %s %s ",
             fn, orEmpty(m->machid), orEmpty(m->mname), m->type, m->sup_type, wmc_get_machine_state_str(m->state),
             wmc_get_machine_state_str(m->qepState), m->pstate, wmc_get_machine_pstate_str(m->pstate),
             orEmpty(m->hname), orEmpty(m->resgroup), orEmpty(m->templatename), orEmpty(m->qepTemplateName),
             orEmpty(m->ppsName), static_cast<long>(m->maxmem), m->ncpus, static_cast<long>(m->mem),
             static_cast<long>(m->lastPowerOn), static_cast<long>(m->lastPowerOff), m->mflags, orEmpty(m->hvid),
             orEmpty(m->hypertype), orEmpty(m->hyperid), orEmpty(m->destHyperid), orEmpty(m->pmid),
             workinfo.c_str(), m->rgList != nullptr ? m->rgList->count : 0, finished,
             (m->mflags & HCLOSED_BY_ADMIN) != 0 ? "HCLOSED_BY_ADMIN" : "",
             (m->mflags & INELIGIBLE_BY_THRESHOLD) != 0 ? "INELIGIBLE_BY_THRESHOLD" : "");
    std::string keyBase = std::string(fn) + " " + id;
    // The key is built from the function and machine id, not from the text, so it stays the same
    // from print to print while the values in the line change.
    out->emplace_back(keyBase, line);
    if (m->rgList != nullptr && m->rgList->count > 0) {
        char key[1024];
        snprintf(key, sizeof key, "%s resgroup %d", keyBase.c_str(), 0);
        out->emplace_back(key, std::string(fn) + ": resource groups");
        joinWords(out, fn, keyBase, "resgroup", m->rgList, false);
    }
}

}  // namespace

void printAllOrNothing(int level, const std::vector<std::pair<std::string, std::string>>& lines) {
    bool any = false;
    // There is no early exit: each line is offered to the log filter even after one has been
    // accepted. One accepted line is then enough to print the whole set, so a changed line never
    // appears without its context.
    for (const auto& [key, text] : lines)
        if (_wmc_can_be_logged(level, key.c_str(), "%s", text.c_str()) != 0)
            any = true;
    if (!any)
        return;
    for (const auto& l : lines)
        _wmc_syslog(level, "%s", l.second.c_str());
}

// The position in the table is the module's state number, so entries must keep their order: 5 is
// starting and 18 is provisioning. A number outside the table reads as unknown.
const char* wmc_get_machine_state_str(int state) {
    static const char* const names[] = {"unknown",      "on",        "off",           "suspending",   "suspend",
                                        "starting",     "shutting down", "installing", "migrating",    "paused",
                                        "rebooting",    "cloning",   "uninstalling",  "exporting",    "importing",
                                        "uninstalled",  "converting", "moving",       "provisioning", "maintenance",
                                        "checkpointing", "restarting", "deleting checkpoint"};
    return state >= 0 && state < static_cast<int>(sizeof names / sizeof names[0]) ? names[state] : "unknown";
}

const char* wmc_get_machine_pstate_str(uint32_t pstate) {
    return (pstate & WMC_PSTATE_IN_PROVISION) != 0 ? "in_provision" : "";
}

int get_wmc_mstate(const zurMachine_t* zm) {
    if (zm == nullptr)
        return 0;
    switch (zm->type) {
    case ZUR_MTYPE_VM: {
        // Indexed by the library's VM state, giving the module's. Library state 7 gives 6,
        // shutting down, and 15 gives 8, migrating; 5 and 18 both give starting. The table needs
        // an entry for each index the range test lets through.
        static const int vm[] = {0, 1, 2, 3, 4, 5, 9, 6, 10, 7, 11, 12, 13, 14, 15, 8, 16, 17, 5, 20, 21, 21};
        if (zm->state >= 1 && zm->state <= 21)
            return vm[zm->state];
        _wmc_syslog(LOG_DEBUG, "%s: machid <%s> mstate <%d>", "get_wmc_mstate", orEmpty(zm->id), zm->state);
        return 0;
    }
    case ZUR_MTYPE_HYPERVISOR: {
        static const int hv[] = {0, 1, 5, 2, 19};
        return zm->state >= 1 && zm->state <= 4 ? hv[zm->state] : 0;
    }
    case ZUR_MTYPE_PM: {
        // The cell's flag comes before the library state: 0, which also stands for a missing cell,
        // gives unknown, and 2 gives provisioning whatever zm->state says. Only other values reach
        // the table.
        int flag = pmFlag(zm);
        if (flag == 0)
            return 0;
        if (flag == 2)
            return WMC_MSTATE_PROVISIONING;
        static const int pm[] = {0, 1, 2, 5, 6, 10, 2, 18};
        return zm->state >= 1 && zm->state <= 7 ? pm[zm->state] : 0;
    }
    }
    return 0;
}

// Tells whether a VM occupies its hypervisor. On, suspending, starting, shutting down, installing,
// migrating, checkpointing and restarting count; off, suspended and paused do not.
// _wmc_mach_linkvmhv uses the answer to choose the lists, and _wmc_update_mcb to drop the
// hypervisor's name.
int wmc_is_vmonhv(const wmc_machine_t* m) {
    if (m == nullptr || (m->type & WMC_MTYPE_VM) == 0)
        return 0;
    switch (m->state) {
    case 1: case 3: case 5: case 6: case 7: case 8: case 20: case 21:
        return 1;
    }
    return 0;
}

wmc_machine_t* _wmc_create_machine_byzur(const zurMachine_t* zm) {
    static const char fn[] = "_wmc_create_machine_byzur";
    if (zm == nullptr)
        return nullptr;
    auto* m = static_cast<wmc_machine_t*>(calloc(1, sizeof(wmc_machine_t)));
    if (m == nullptr)
        return nullptr;
    // A VM is identified by its inventory id and may lack a host name. Other machines are
    // identified by their official host name, with no fall-back to the name as written, and keep
    // the inventory id in hvid or pmid further down.
    if (zm->type == ZUR_MTYPE_VM) {
        m->machid = _wmc_strdup(zm->id);
        m->hname = officialOrAsWritten(zm->hostName);
    } else {
        m->hname = hasText(zm->hostName) ? _wmc_get_hname(zm->hostName) : nullptr;
        m->machid = _wmc_strdup(m->hname);
    }
    if (m->machid == nullptr) {
        wmc_free_machine(m);
        return nullptr;
    }
    // templatename holds the name from the module's own configuration, not the one in the record.
    // A pair of template and script that is not configured leaves it null and does not stop the
    // machine from being built.
    if (hasText(zm->templateName)) {
        wmc_rvConfTemplate_t* conf = wmc_get_rvConfTemplate_by_key(zm->templateName, zm->scriptName);
        if (conf != nullptr)
            m->templatename = _wmc_strdup(conf->name);
        else
            _wmc_syslog(LOG_DEBUG,
                        "%s: Unknown VY template for the machine <%s>, with the ZUR template name <%s> and the post "
                        "provisioning script name <%s>",
                        fn, m->machid, zm->templateName, orEmpty(zm->scriptName));
    }
    m->resgroup = _wmc_strdup(zm->resGroup);
    m->mname = _wmc_strdup(zm->name);
    m->type = m->sup_type = mapType(zm->type);
    // Both start equal, but qepState keeps what the inventory said while state may later be
    // overridden by keepProvisionedState. The lost-machine test in carryOver therefore reads
    // qepState.
    m->state = m->qepState = get_wmc_mstate(zm);
    m->destHyperid = _wmc_strdup(zm->destHyperId);
    m->maxmem = memValue(zm->maxmem);
    m->ncpus = zm->ncpus >= 1 && zm->ncpus != kIntMax ? zm->ncpus : 0;
    m->mem = memValue(zm->mem);
    m->lastPowerOn = zm->lastPowerOn > 0 ? zm->lastPowerOn : 0;
    m->lastPowerOff = zm->lastPowerOff > 0 ? zm->lastPowerOff : 0;
    m->createTime = zm->createTime > 0 ? zm->createTime : 0;
    m->rgList = initLink();
    if (m->rgList != nullptr && zm->resGroup != nullptr) {
        char* g = strdup(zm->resGroup);
        if (g != nullptr && inLink(m->rgList, g) < 0)
            free(g);
    }
    if ((m->type & WMC_MTYPE_HV) != 0) {
        m->hypertype = zm->cell != nullptr ? _wmc_strdup(zm->cell->hvType) : nullptr;
        m->hvid = _wmc_strdup(zm->id);
    } else if ((m->type & WMC_MTYPE_PM) != 0) {
        m->pmid = _wmc_strdup(zm->id);
        int flag = pmFlag(zm);
        if (flag == 0)
            m->state = 0;
        else if (flag == 2)
            m->state = WMC_MSTATE_PROVISIONING;
    } else if ((m->type & WMC_MTYPE_VM) != 0) {
        // The name is resolved as a hypervisor's own machid is, so the two can be compared when
        // the host resolves.
        m->hyperid = officialOrAsWritten(zm->cell != nullptr ? zm->cell->hypervisor : nullptr);
    }
    return m;
}

mcb* _wmc_create_mcb_ex(const zurMachine_t* zm, int skipFirstSight) {
    if (zm == nullptr)
        return nullptr;
    auto* b = static_cast<mcb*>(calloc(1, sizeof(mcb)));
    if (b == nullptr)
        return nullptr;
    b->machine = _wmc_create_machine_byzur(zm);
    if (b->machine == nullptr) {
        free(b);
        return nullptr;
    }
    wmc_machine_t* m = b->machine;
    // This is the inventory id for every kind of machine, whereas machid is the host name for
    // hypervisors and physical machines.
    b->machineId = _wmc_strdup(zm->id);
    if (zm->type == ZUR_MTYPE_VM && hasText(zm->hostName))
        b->hname = _wmc_strdup(m->hname);
    b->vmlink = initLink();
    b->allvmlink = initLink();
    m->qepTemplate2 = copyNonEmpty(zm->template2);
    m->qepTemplateName = copyNonEmpty(zm->templateName);
    m->ppsName = copyNonEmpty(zm->scriptName);
    m->ppsArgs = copyNonEmpty(zm->scriptArgs);
    // Past this point come the steps for a machine seen for the first time: announcing its
    // resources, marking a needed restart and checking for use by another job. A successor of a
    // full block skips them, since carryOver brings the old flags.
    if (skipFirstSight)
        return b;
    if (_gparams.update_host_resources != nullptr) {
        // The machine's own template comes first. A hypervisor without one takes its group's,
        // provided the group also serves physical machines; if neither is found, no resources are
        // announced.
        wmc_template_t* initial = nullptr;
        if (m->templatename != nullptr) {
            initial = firstTemplate(m->templatename);
        } else if ((m->type & (WMC_MTYPE_HV | WMC_MTYPE_HV_AS_PM)) != 0) {
            wmc_hvRg_t* g = wmc_get_hv_rg_by_rgName(m->resgroup);
            if (g != nullptr && (g->flags & WMC_HVRG_ALSO_PM) != 0)
                initial = firstTemplate(g->templateName);
        }
        if (initial != nullptr)
            _gparams.update_host_resources(m, nullptr, initial);
    }
    if (m->state == WMC_MSTATE_OFF || m->state == WMC_MSTATE_STARTING || m->state == WMC_MSTATE_SHUTTING_DOWN)
        m->mflags |= NEED_RESTART;
    const wmc_record_tables_t* t = wmcRecordTables();
    if (t->machine_used_by_otherjob != nullptr && m->mname != nullptr && t->machine_used_by_otherjob(m->mname) == 1)
        m->mflags |= USED_BY_OTHER_JOB;
    return b;
}

mcb* _wmc_create_mcb(const zurMachine_t* zm) {
    return _wmc_create_mcb_ex(zm, 0);
}

namespace {

// What the new block keeps of the old one: flags, lost state, the last
// work's end, host name, work, failures and the previous state.
void carryOver(const mcb* o, mcb* n) {
    wmc_machine_t* om = o->machine;
    wmc_machine_t* nm = n->machine;
    nm->pstate = om->pstate;
    nm->mflags = om->mflags;
    // A machine is lost when its inventory state falls from on to unknown, and stays lost while it
    // remains unknown. Going on, unknown, unknown keeps the flag; a following on drops it, because
    // the new block starts without flags.
    if ((o->flags & WMC_MCB_LOST) != 0 && nm->qepState == 0)
        n->flags |= WMC_MCB_LOST;
    if (om->qepState == WMC_MSTATE_ON && nm->qepState == 0)
        n->flags |= WMC_MCB_LOST;
    // The end of the last work is kept only while the machine is on or lost, so the lost flag has
    // to be settled first.
    if (om->latestWorkinfoFinished > 0 &&
        (nm->qepState == WMC_MSTATE_ON || (nm->qepState == 0 && (n->flags & WMC_MCB_LOST) != 0)))
        nm->latestWorkinfoFinished = om->latestWorkinfoFinished;
    if (!hasText(n->hname) && hasText(o->hname)) {
        free(n->hname);
        n->hname = strdup(o->hname);
    }
    // The list is moved, not copied: the old block's pointer is cleared so that freeing the old
    // block does not free the work now held by the new one.
    if (om->workinfoList != nullptr) {
        nm->workinfoList = om->workinfoList;
        om->workinfoList = nullptr;
    }
    if (o->nFailed > 0)
        n->nFailed = o->nFailed;
    if (o->ineligibleSince > 0)
        n->ineligibleSince = o->ineligibleSince;
    // For now this is the state seen in the pass before, which reportStateChange compares with the
    // new one. _wmc_update_mcb overwrites it afterwards.
    nm->prevState = om->prevState;
}

// A machine with work whose state changed tells the workload manager.
void reportStateChange(const mcb* n) {
    static const char fn[] = "_wmc_update_mcb";
    const wmc_machine_t* nm = n->machine;
    if (_gparams.mod_host_state == nullptr || nm->workinfoList == nullptr || nm->workinfoList->count <= 0 ||
        nm->state == nm->prevState)
        return;
    // A change is reported when the machine leaves off or suspend, or leaves on without being
    // lost, suspending or suspended. So on to off and off to starting are reported, while on to
    // suspending, or on to unknown with the lost flag, is not.
    if (!((nm->prevState == WMC_MSTATE_ON && (n->flags & WMC_MCB_LOST) == 0 && nm->state != 3 && nm->state != 4) ||
          nm->prevState == WMC_MSTATE_OFF || nm->prevState == WMC_MSTATE_SUSPEND))
        return;
    const wmc_record_tables_t* t = wmcRecordTables();
    const char* host = t->hname_by_machineid != nullptr ? t->hname_by_machineid(nm->machid) : nullptr;
    if (host != nullptr) {
        int rc = _gparams.mod_host_state(host, static_cast<int>(nm->type), nm->state, nm->prevState);
        _wmc_syslog(LOG_DEBUG, rc < 0 ? "%s: failed mod_host_state(%s) %s -> %s" : "%s: done mod_host_state(%s) %s -> %s",
                    fn, host, wmc_get_machine_state_str(nm->prevState), wmc_get_machine_state_str(nm->state));
    }
}

// A machine in provision keeps the state the provisioning gave it (a VM
// starting keeps its hypervisor, template and size); one asked to keep its
// state keeps it once.
void keepProvisionedState(const wmc_machine_t* om, wmc_machine_t* nm) {
    if ((nm->pstate & WMC_PSTATE_IN_PROVISION) != 0) {
        if ((nm->pstate & (WMC_PSTATE_IN_GRACE | WMC_PSTATE_TRANSITION)) != 0)
            nm->state = om->state;
        if (nm->type == WMC_MTYPE_VM) {
            // The inventory may not yet show where a starting VM is placed, so the old values win.
            // The strings are copied because both blocks own and free theirs.
            if (nm->state == WMC_MSTATE_STARTING) {
                free(nm->hyperid);
                nm->hyperid = _wmc_strdup(om->hyperid);
                free(nm->templatename);
                nm->templatename = _wmc_strdup(om->templatename);
                nm->ncpus = om->ncpus;
                nm->maxmem = om->maxmem;
            }
        } else if ((nm->pstate & WMC_PSTATE_SWITCHING) != 0) {
            nm->state = WMC_MSTATE_PROVISIONING;
        }
    } else if ((nm->pstate & WMC_PSTATE_KEEP_STATE) != 0) {
        // Clearing the bit makes this a one-time exception: the next pass takes the inventory's
        // state again.
        nm->state = om->state;
        nm->pstate &= ~static_cast<uint32_t>(WMC_PSTATE_KEEP_STATE);
    }
}

// A partial block's flags pass to the full one, with those of another
// partial block of the same host name.
void mergePartial(mcb* o, mcb* n) {
    wmc_machine_t* nm = n->machine;
    // carryOver has already copied these flags, so the old block gives them up. Another partial
    // block of the same host has its mflags added and then zeroed, which lets cleanMachine drop it
    // once it has no work and is not in provision.
    o->machine->mflags = 0;
    o->machine->pstate = 0;
    const wmc_record_tables_t* t = wmcRecordTables();
    mcb* other = t->mcb_by_hname != nullptr && nm->hname != nullptr ? t->mcb_by_hname(nm->hname) : nullptr;
    if (other != nullptr && other != o && (other->flags & WMC_MCB_PARTIAL) != 0 && other->machine != nullptr) {
        nm->mflags |= other->machine->mflags;
        other->machine->mflags = 0;
    }
}

}  // namespace

// A new block for the machine from its inventory record, carrying over what
// the old block knew.
mcb* _wmc_update_mcb(mcb* o, const zurMachine_t* zm) {
    if (o == nullptr || zm == nullptr || o->machine == nullptr)
        return nullptr;
    // A partial block was made without a full inventory record, so this record is the first real
    // sight of the machine and the first-sight steps run. For a full block they are skipped.
    bool partial = (o->flags & WMC_MCB_PARTIAL) != 0;
    mcb* n = _wmc_create_mcb_ex(zm, partial ? 0 : 1);
    if (n == nullptr)
        return nullptr;
    wmc_machine_t* om = o->machine;
    wmc_machine_t* nm = n->machine;
    carryOver(o, n);
    // The report has to come before the two steps below: it needs the old prevState and the state
    // as the inventory gave it, not the one provisioning may put in its place.
    reportStateChange(n);
    // A machine that came on from off, starting or shutting down needs a
    // restart.
    if (nm->state != nm->prevState && nm->state == WMC_MSTATE_ON &&
        (om->state == WMC_MSTATE_OFF || om->state == WMC_MSTATE_STARTING || om->state == WMC_MSTATE_SHUTTING_DOWN))
        nm->mflags |= NEED_RESTART;
    // The inventory's state is remembered before keepProvisionedState can replace it, so the next
    // pass compares one inventory state with another.
    nm->prevState = nm->state;
    keepProvisionedState(om, nm);
    // Checked after the state is final, because a VM kept as starting still needs its hypervisor's
    // name. Machines that are not VMs lose the field as well.
    if (!wmc_is_vmonhv(nm)) {
        free(nm->hyperid);
        nm->hyperid = nullptr;
    }
    // Resources are announced again only when the template is new or differs by name. The former
    // template is passed as null when the machine had none.
    if (_gparams.update_host_resources != nullptr && nm->templatename != nullptr &&
        (om->templatename == nullptr || strcmp(om->templatename, nm->templatename) != 0))
        _gparams.update_host_resources(nm, firstTemplate(om->templatename), firstTemplate(nm->templatename));
    if (partial)
        mergePartial(o, n);
    return n;
}

void _wmc_mach_linkvmhv(mcb* vm, mcb* hv) {
    if (vm == nullptr || hv == nullptr || vm->machine == nullptr || hv->machine == nullptr)
        return;
    // A VM that occupies the hypervisor goes into both lists and gets the hyper pointer; one that
    // is off or suspended goes into allvmlink only. hvMachid is a copy of its own, so it does not
    // depend on the hypervisor's block staying in memory, while hyper does.
    if (wmc_is_vmonhv(vm->machine)) {
        vm->hyper = hv;
        inLink(hv->vmlink, vm);
    }
    inLink(hv->allvmlink, vm);
    char* id = _wmc_strdup(hv->machine->machid);
    free(vm->hvMachid);
    vm->hvMachid = id;
}

int _wmc_set_machine_pmid(mcb* b, const char* id) {
    if (b == nullptr || b->machine == nullptr || id == nullptr)
        return -1;
    // The copy is made before the old id is freed, so a failed allocation leaves the present id in
    // place.
    char* copy = strdup(id);
    if (copy == nullptr)
        return -1;
    free(b->machine->pmid);
    b->machine->pmid = copy;
    return 0;
}

void _wmc_update_pmmcb(mcb* b, const zurMachine_t* zm) {
    if (b == nullptr || b->machine == nullptr || zm == nullptr || zm->type != ZUR_MTYPE_PM)
        return;
    wmc_machine_t* m = b->machine;
    _wmc_set_machine_pmid(b, zm->id);
    // These four follow the record exactly: a missing or empty value clears the field instead of
    // keeping the old text.
    std::pair<char**, const char*> fields[] = {{&m->qepTemplate2, zm->template2},
                                               {&m->qepTemplateName, zm->templateName},
                                               {&m->ppsName, zm->scriptName},
                                               {&m->ppsArgs, zm->scriptArgs}};
    for (auto& [field, value] : fields) {
        free(*field);
        *field = copyNonEmpty(value);
    }
    // The sizes are only filled in, not replaced: with 8 CPUs known, a record saying 4 changes
    // nothing, while a block with 0 takes the 4. setPmFromRecord is the one that overwrites them.
    if (m->ncpus < 1)
        m->ncpus = zm->ncpus;
    if (m->maxmem < 1)
        m->maxmem = zm->maxmem;
}

void _wmc_mach_set_resgroup(mcb* b, const char* name) {
    if (b == nullptr || b->machine == nullptr || name == nullptr)
        return;
    wmc_machine_t* m = b->machine;
    // The old text and the old list entries are freed before name is copied, so name must not
    // point into this machine's own resgroup or group list. The VM pass hands in the hypervisor's
    // text, which belongs to another block.
    free(m->resgroup);
    m->resgroup = strdup(name);
    if (m->rgList == nullptr)
        m->rgList = initLink();
    // The list is emptied first, so the machine ends up with this one group and not with those it
    // had before.
    for (void* p = popLink(m->rgList); p != nullptr; p = popLink(m->rgList))
        free(p);
    char* g = strdup(name);
    if (g != nullptr && inLink(m->rgList, g) < 0)
        free(g);
}

void wmc_free_machine(wmc_machine_t* m) {
    if (m == nullptr)
        return;
    // The record owns these strings, so a new text field needs an entry here too, and what is
    // stored in one must be a heap copy not shared with another record.
    for (char* s : {m->machid, m->mname, m->hname, m->resgroup, m->templatename, m->hvid, m->hypertype, m->hyperid,
                    m->destHyperid, m->pmid, m->qepTemplate2, m->qepTemplateName, m->ppsName, m->ppsArgs})
        free(s);
    if (m->workinfoList != nullptr)
        freeLink(m->workinfoList, nullptr);
    if (m->rgList != nullptr)
        freeLink(m->rgList, nullptr);
    free(m);
}

// Frees the block and what it owns, but takes it out of no table and no hypervisor's VM list; that
// has to be done before. hyper is not freed, as it points at another machine's block.
void _wmc_free_mcb(mcb* b) {
    if (b == nullptr)
        return;
    wmc_free_machine(b->machine);
    finLink(b->vmlink);
    finLink(b->allvmlink);
    free(b->machineId);
    free(b->hvMachid);
    free(b->hname);
    free(b);
}

void wmc_print_machine(int level, const wmc_machine_t* m) {
    if (m == nullptr)
        return;
    std::vector<std::pair<std::string, std::string>> lines;
    machineLines(m, &lines);
    printAllOrNothing(level, lines);
}

void _wmc_print_mcb(int level, const mcb* b) {
    static const char fn[] = "_wmc_print_mcb";
    if (b == nullptr)
        return;
    std::string id = b->machineId != nullptr ? b->machineId : "null";
    std::vector<std::pair<std::string, std::string>> lines;
    char line[2048];
    snprintf(line, sizeof line, "%s: machine id <%s> flag <0x%x> hyper <%s> nFailed <%d> numvm <%d>", fn, id.c_str(),
             b->flags,
             b->hyper != nullptr && b->hyper->machine != nullptr && b->hyper->machine->machid != nullptr
                 ? b->hyper->machine->machid
                 : "null",
             b->nFailed, b->vmlink != nullptr ? b->vmlink->count : 0);
    std::string keyBase = std::string(fn) + " " + id;
    lines.emplace_back(keyBase, line);
    // The machine's lines join the same set, so a change in the block or in its machine prints
    // both together.
    if (b->machine != nullptr)
        machineLines(b->machine, &lines);
    if (b->vmlink != nullptr && b->vmlink->count > 0) {
        lines.emplace_back(keyBase + " vmlink 0", std::string(fn) + ": vm on hypervisor");
        joinWords(&lines, fn, keyBase, "vmlink", b->vmlink, true);
    }
    printAllOrNothing(level, lines);
}
