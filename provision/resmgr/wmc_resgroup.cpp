// Resource groups: the group record and its control block, the group table
// of the resource manager, and the questions the rest of the module asks of
// groups (may a group create VMs, which template or other hypervisor of a
// group to take).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <syslog.h>
#include <utility>
#include <vector>

#include "provision/wmc_params.h"
#include "provision/wmc_resmgr_internal.h"
#include "provision/wmc_util.h"

namespace {


// Lines of up to ten words with their de-duplication keys.
void wordLines(std::vector<std::pair<std::string, std::string>>* out, const char* fn, const std::string& keyBase,
               const char* what, const std::vector<std::string>& words) {
    // Words are joined until ten are gathered or the input ends, then the line goes out and the
    // buffer starts again. With 23 words that gives lines of 10, 10 and 3 words, keyed with the
    // numbers 1, 2 and 3. An empty list gives no line.
    std::string line;
    int n = 0, lineNo = 0;
    for (const std::string& w : words) {
        line += (line.empty() ? "" : " ") + w;
        if (++n % 10 == 0 || n == static_cast<int>(words.size())) {
            char key[1024];
            snprintf(key, sizeof key, "%s %s %d", keyBase.c_str(), what, ++lineNo);
            out->emplace_back(key, std::string(fn) + ": " + line);
            line.clear();
        }
    }
}

// A machine without an id adds an empty word, so the result still has one word for each linked
// machine.
std::vector<std::string> machineIds(const link_t* l) {
    std::vector<std::string> out;
    linkiter_t it;
    traverseInit(l, &it);
    for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it))
        out.push_back(wmcOrEmpty(static_cast<wmc_machine_t*>(p)->machid));
    return out;
}

}  // namespace

// Returns a group with empty lists, or null for a null name or when memory runs out. calloc leaves
// hvtemplate null, so a new group has no hypervisor template until a pass copies one in.
wmc_resgroup_t* _wmc_create_resgroup(const char* name, int type, int attrib) {
    if (name == nullptr)
        return nullptr;
    auto* rg = static_cast<wmc_resgroup_t*>(calloc(1, sizeof(wmc_resgroup_t)));
    if (rg == nullptr)
        return nullptr;
    rg->name = strdup(name);
    rg->templates = initLink();
    rg->vms = initLink();
    rg->hosts = initLink();
    rg->type = type;
    rg->attrib = attrib;
    if (rg->name == nullptr || rg->templates == nullptr || rg->vms == nullptr || rg->hosts == nullptr) {
        _wmc_free_resgroup(rg);
        return nullptr;
    }
    return rg;
}

// The lists are given up without a loop that frees their contents, because the templates and
// machines in them belong to other tables of the resource manager.
void _wmc_free_resgroup(wmc_resgroup_t* rg) {
    if (rg == nullptr)
        return;
    free(rg->name);
    free(rg->hvtemplate);
    finLink(rg->templates);
    finLink(rg->vms);
    finLink(rg->hosts);
    free(rg);
}

rgcb* _wmc_create_rgcb(const char* name, int type, int attrib) {
    if (name == nullptr)
        return nullptr;
    auto* g = static_cast<rgcb*>(calloc(1, sizeof(rgcb)));
    if (g == nullptr)
        return nullptr;
    g->rg = _wmc_create_resgroup(name, type, attrib);
    // Both tables are set up before any result is looked at, so _wmc_free_rgcb finds them
    // initialised whichever step failed. A failed h_initTab_ shows as a null slotPtr.
    h_initTab_(&g->vmTab, 200);
    h_initTab_(&g->hostTab, 200);
    if (g->rg == nullptr || g->vmTab.slotPtr == nullptr || g->hostTab.slotPtr == nullptr) {
        _wmc_free_rgcb(g);
        return nullptr;
    }
    return g;
}

void _wmc_free_rgcb(rgcb* g) {
    if (g == nullptr)
        return;
    _wmc_free_resgroup(g->rg);
    // The two tables hold borrowed control blocks, so they are released without a function that
    // would free the data. The blocks themselves go with the machine table.
    h_freeRefTab_(&g->vmTab);
    h_freeRefTab_(&g->hostTab);
    free(g);
}

int _wmc_resgroup_add_type(wmc_resgroup_t* rg, int type) {
    if (rg == nullptr || type < 0)
        return -1;
    // Types are bits, so one group can serve several kinds of machines. A bit that is already set,
    // or a type of 0, changes nothing.
    rg->type |= type;
    return 0;
}

int _wmc_resgroup_add_machine(rgcb* g, mcb* b) {
    if (g == nullptr || b == nullptr || b->machine == nullptr || b->machine->machid == nullptr)
        return -1;
    // Whatever is not exactly a VM counts as a host, so physical machines and hypervisors share
    // hostTab and the hosts list. Code that wants a hypervisor has to test the type bits itself,
    // as wmc_pick_hypervisorNameByMachineExcept does.
    bool vm = b->machine->type == WMC_MTYPE_VM;
    hEnt* e = h_addEnt_(vm ? &g->vmTab : &g->hostTab, b->machine->machid, nullptr);
    if (e == nullptr)
        return -1;
    // The table leads from the machine id to the control block, while the list takes the machine
    // record, which is what the walks over hosts and vms expect to find there.
    e->hData = b;
    return inLink(vm ? g->rg->vms : g->rg->hosts, b->machine);
}

int _wmc_resgroup_add_template(rgcb* g, wmc_template_t* t) {
    if (g == nullptr || t == nullptr)
        return -1;
    // A template of the same name gives -2, apart from -1 for bad arguments, and the group keeps
    // the one it has.
    linkiter_t it;
    traverseInit(g->rg->templates, &it);
    for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it))
        if (wmc_compare_template_with_name(static_cast<wmc_template_t*>(p), t) == 0)
            return -2;
    return inLink(g->rg->templates, t);
}

void wmc_print_resgroup(int level, const wmc_resgroup_t* rg) {
    static const char fn[] = "wmc_print_resgroup";
    if (rg == nullptr)
        return;
    // The group name in the key keeps the lines of two groups apart. The headings below take
    // number 0, and wordLines counts on from 1.
    std::string keyBase = std::string(fn) + " " + wmcOrEmpty(rg->name);
    std::vector<std::pair<std::string, std::string>> lines;
    char line[2048];
    snprintf(line, sizeof line,
             "%s: name <%s> attrib <0x%x> type <%d> hvtemplate <%s> numtmpl <%d> numvm <%d> numhost <%d>", fn,
             wmcOrEmpty(rg->name), static_cast<unsigned>(rg->attrib), rg->type, wmcOrEmpty(rg->hvtemplate),
             rg->templates->count, rg->vms->count, rg->hosts->count);
    lines.emplace_back(keyBase, line);
    if (rg->templates->count > 0) {
        std::vector<std::string> names;
        linkiter_t it;
        traverseInit(rg->templates, &it);
        for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it))
            names.push_back(wmcOrEmpty(static_cast<wmc_template_t*>(p)->name));
        lines.emplace_back(keyBase + " templates 0", std::string(fn) + ": templates: ");
        wordLines(&lines, fn, keyBase, "templates", names);
    }
    if (rg->vms->count > 0) {
        lines.emplace_back(keyBase + " vms 0", std::string(fn) + ": vms:");
        wordLines(&lines, fn, keyBase, "vms", machineIds(rg->vms));
    }
    if (rg->hosts->count > 0) {
        lines.emplace_back(keyBase + " hosts 0", std::string(fn) + ": hosts:");
        wordLines(&lines, fn, keyBase, "hosts", machineIds(rg->hosts));
    }
    printAllOrNothing(level, lines);
}

// ---- The group table ------------------------------------------------------

int _wmc_resmgr_add_rg(rgcb* g) {
    // On success the table owns the control block and later frees it through freeRgcb. On -1 it
    // still belongs to the caller, which is why wmc_add_resourceGroup frees it then.
    if (g == nullptr || g->rg == nullptr)
        return -1;
    WmcMachLock lock;
    int isNew = 0;
    hEnt* e = h_addEnt_(&wmcRm.groups, g->rg->name, &isNew);
    if (e == nullptr)
        return -1;
    // For a known name h_addEnt_ hands back the existing entry. Its data must stay as it is, or
    // the control block already stored there would be lost.
    if (!isNew) {
        if (_gparams.debug)
            _wmc_syslog(LOG_DEBUG, "%s: resource group %s already exists, ignore it", "_wmc_resmgr_add_rg",
                        g->rg->name);
        return -1;
    }
    e->hData = g;
    return 0;
}

rgcb* _wmc_resmgr_get_rg(const char* name) {
    if (!wmcHasText(name))
        return nullptr;
    // The control block returned still belongs to the table. A pass empties the group table, so a
    // pointer must not be kept from one pass to the next; look the group up again by name.
    WmcMachLock lock;
    if (!wmcRm.initialised)
        return nullptr;
    hEnt* e = h_getEnt_(&wmcRm.groups, name);
    return e != nullptr ? static_cast<rgcb*>(e->hData) : nullptr;
}

void _wmc_resmgr_rm_rg(const char* name) {
    WmcMachLock lock;
    hEnt* e = wmcHasText(name) && wmcRm.initialised ? h_getEnt_(&wmcRm.groups, name) : nullptr;
    if (e == nullptr)
        return;
    // h_rmEnt_ takes out the entry and leaves its data alone, so the control block has to be freed
    // here.
    _wmc_free_rgcb(static_cast<rgcb*>(e->hData));
    h_rmEnt_(&wmcRm.groups, e);
}

// Finds the group or makes it. A known group gains the type bits, and attrib is ignored for it.
// The lock spans the look-up and the insertion so that no other thread adds the same name in
// between; the calls below take it again, so it must allow nesting.
rgcb* wmc_add_resourceGroup(const char* name, int type, int attrib) {
    if (!wmcHasText(name))
        return nullptr;
    WmcMachLock lock;
    rgcb* g = _wmc_resmgr_get_rg(name);
    if (g != nullptr) {
        _wmc_resgroup_add_type(g->rg, type);
        return g;
    }
    // A group named in the vm_resource_groups setting may create VMs. The set is asked when a
    // group is made, so a changed setting shows after a pass has emptied the group table and the
    // groups come in anew.
    if (wmcRm.setsMade && h_getEnt_(&wmcRm.vmRgSet, name) != nullptr)
        attrib |= WMC_RG_CREATE_VM;
    g = _wmc_create_rgcb(name, type, attrib);
    if (g == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", "wmc_add_resourceGroup");
        return nullptr;
    }
    if (_wmc_resmgr_add_rg(g) < 0) {
        _wmc_free_rgcb(g);
        return nullptr;
    }
    return g;
}

link_t* wmc_getallrg(void) {
    WmcMachLock lock;
    if (lock.rc < 0)
        return nullptr;
    // The caller gets a new list to give back with finLink, while the groups in it stay with the
    // table. Before initialisation the list is empty; null means that the lock or the memory
    // failed.
    link_t* out = initLink();
    hTabIter it;
    for (hEnt* e = out != nullptr && wmcRm.initialised ? h_firstEnt_(&wmcRm.groups, &it) : nullptr; e != nullptr;
         e = h_nextEnt_(&it))
        inLink(out, static_cast<rgcb*>(e->hData)->rg);
    return out;
}

int wmc_can_rg_create_vm(const char* name) {
    // An unknown group, a null name and an empty name all answer 0.
    rgcb* g = _wmc_resmgr_get_rg(name);
    return g != nullptr && (g->rg->attrib & WMC_RG_CREATE_VM) != 0 ? 1 : 0;
}

char* wmc_get_hv_resgroup(const char* host) {
    static const char fn[] = "wmc_get_hv_resgroup";
    WmcMachLock lock;
    // Type 0 lacks the VM bit, so the look-up also tries the official host name when the text
    // given is no machine id.
    wmc_machine_t* m = wmc_get_machine_by_id(host, 0);
    if (m == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: machine <%s> not found", fn, wmcOrEmpty(host));
        return nullptr;
    }
    if ((m->type & WMC_MTYPE_HV) == 0) {
        _wmc_syslog(LOG_ERR, "%s: machine <%s> is not a hypervisor", fn, wmcOrEmpty(host));
        return nullptr;
    }
    // The caller frees the copy. Null stands for an error as well as for a hypervisor without a
    // group, but only the errors are logged.
    return wmcHasText(m->resgroup) ? strdup(m->resgroup) : nullptr;
}

int wmc_check_resgroup_can_createvm_by_host(const char* host) {
    if (!wmcHasText(host))
        return 0;
    // A null group needs no test of its own: wmc_can_rg_create_vm answers 0 for it and free
    // accepts it.
    char* group = wmc_get_hv_resgroup(host);
    int answer = wmc_can_rg_create_vm(group);
    free(group);
    return answer;
}

int wmc_can_uninstall_vm_on_hypervisor(const char* vmid, const char* hypervisor) {
    // The answer is 1 only if the setting is on, the VM's name has the form of a dynamic name with
    // a configured prefix, and the hypervisor's group may create VMs.
    if (_gparams.uninstall_vm_with_poweroff == 0 || !wmcHasText(vmid) || !wmcHasText(hypervisor))
        return 0;
    WmcMachLock lock;
    wmc_machine_t* vm = wmc_getmachinebyid(vmid);
    if (vm == nullptr || !wmc_is_vm_created_by_dyn(vm->mname, 0, nullptr))
        return 0;
    return wmc_check_resgroup_can_createvm_by_host(hypervisor);
}

wmc_template_t* wmc_pick_1st_template_by_name_and_resource_group(const char* name, const char* group) {
    static const char fn[] = "wmc_pick_1st_template_by_name_and_resource_group";
    if (!wmcHasText(name) || !wmcHasText(group))
        return nullptr;
    link_t* candidates;
    // For "any", in upper or lower case, the group's own list is searched. For a real name the
    // list holds the templates of that name from whatever group, which is why the loop below
    // compares the group.
    if (strcasecmp(name, "any") != 0) {
        candidates = wmc_get_templatelink_by_name(name);
        if (candidates == nullptr) {
            _wmc_syslog(LOG_DEBUG, "%s: template name <%s> not found", fn, name);
            return nullptr;
        }
    } else {
        rgcb* g = _wmc_resmgr_get_rg(group);
        if (g == nullptr || g->rg->templates->count == 0) {
            _wmc_syslog(LOG_DEBUG, "%s: no template found in resource group <%s>", fn, group);
            return nullptr;
        }
        candidates = g->rg->templates;
    }
    linkiter_t it;
    traverseInit(candidates, &it);
    for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it)) {
        auto* t = static_cast<wmc_template_t*>(p);
        // Templates without a tid are passed over, and the group name must match in case as well.
        // The first match in list order wins and stays owned by the tables.
        if (wmcHasText(t->tid) && t->resgroup != nullptr && strcmp(t->resgroup, group) == 0)
            return t;
    }
    return nullptr;
}

const char* wmc_pick_hypervisorNameByMachineExcept(const wmc_machine_t* m) {
    static const char fn[] = "wmc_pick_hypervisorNameByMachineExcept";
    if (m == nullptr || (m->type & WMC_MTYPE_HV) == 0 || !wmcHasText(m->machid) || !wmcHasText(m->resgroup))
        return nullptr;
    rgcb* g = _wmc_resmgr_get_rg(m->resgroup);
    if (g == nullptr) {
        _wmc_syslog(LOG_DEBUG, "%s: resource group <%s> not found", fn, m->resgroup);
        return nullptr;
    }
    if (g->rg->hosts->count == 0) {
        _wmc_syslog(LOG_DEBUG, "%s: no hosts found in resource group <%s>", fn, m->resgroup);
        return nullptr;
    }
    linkiter_t it;
    traverseInit(g->rg->hosts, &it);
    for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it)) {
        auto* h = static_cast<wmc_machine_t*>(p);
        // The hosts list also holds physical machines, hence the type test. The machine asked
        // about is skipped because another one is wanted.
        if (!wmcHasText(h->machid) || (h->type & WMC_MTYPE_HV) == 0 || strcmp(h->machid, m->machid) == 0)
            continue;
        // The first connected hypervisor in list order is taken, with no weighing of load. The
        // name belongs to its machine record, so the caller must not free it.
        if (h->state == WMC_MSTATE_ON) {
            _wmc_syslog(LOG_DEBUG, "%s: <%s> picked", fn, h->machid);
            return h->machid;
        }
        _wmc_syslog(LOG_DEBUG, "%s: hypervisor <%s> not connected", fn, h->machid);
    }
    return nullptr;
}
