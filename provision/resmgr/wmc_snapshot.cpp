// The inventory snapshot: the machine and template tables turned back into
// library records and written as the inventory file, so that a later start
// can replay them through the same inventory pass. The module states map back
// to the library's state numbers kind by kind; a state the library has no
// number for is written as 0 (unknown).
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "provision/wmc_invfile.h"
#include "provision/wmc_log.h"
#include "provision/wmc_resmgr_internal.h"
#include "provision/wmc_util.h"

namespace {

// Turns the live machine and template tables into separately allocated library records and hands
// both arrays to the inventory writer in one call. The table walk passes each entry to a fill
// function, which allocates a zeroed record, picks its type, and copies texts and numbers into it.
// A fill function either delivers a complete record or releases the partial one and reports -1.
// The records exist only for the duration of the write and are released afterwards.
struct StateMap {
    int module;
    int library;
};

constexpr StateMap kHvStates[] = {{1, 1}, {5, 2}, {2, 3}, {19, 4}};
constexpr StateMap kPmStates[] = {{1, 1}, {5, 3}, {2, 2}, {10, 5}, {6, 4}, {18, 7}};
constexpr StateMap kVmStates[] = {{1, 1},   {5, 5},   {2, 2},   {3, 3},   {4, 4},   {6, 7},
                                  {7, 9},   {9, 6},   {10, 8},  {11, 10}, {12, 11}, {13, 12},
                                  {14, 13}, {15, 14}, {16, 16}, {17, 17}};
// The physical machine's provisioning indicator: not provisioning.
constexpr int kPmNotProvisioning = 3;

// The table is chosen by machine kind because the same module number means different things: state
// 5 becomes 2 for a hypervisor, 3 for a physical machine and 5 for a virtual one.
template <size_t N>
int mapState(const StateMap (&map)[N], int module) {
    for (const StateMap& m : map)
        if (m.module == module)
            return m.library;
    return 0;
}

// A heap copy of a non-empty text into *out; false when memory ran out.
bool copyText(const char* text, char** out) {
    // An absent text counts as success and leaves *out untouched, so the field stays null in a
    // zeroed record.
    if (!wmcHasText(text))
        return true;
    *out = strdup(text);
    return *out != nullptr;
}

}  // namespace

// Returns 0 with a new record in *out, which the caller must release, or -1 with *out unchanged.
// The ok flag carries the first failed allocation past the remaining steps to a single cleanup
// point.
int wmc_fillMachineByMcb(const mcb* b, zurMachine_t** out) {
    static const char fname[] = "wmc_fillMachineByMcb";
    if (b == nullptr || b->machine == nullptr || out == nullptr)
        return -1;
    const wmc_machine_t* m = b->machine;
    // Zeroed memory matters: fields not yet reached are null when a half-filled record goes to
    // cleanup.
    auto* zm = static_cast<zurMachine_t*>(calloc(1, sizeof(zurMachine_t)));
    bool ok = zm != nullptr;
    if (ok) {
        zm->cell = static_cast<zurMachineCell*>(calloc(1, sizeof(zurMachineCell)));
        ok = zm->cell != nullptr;
    }
    if (ok) {
        // The hypervisor test looks for either bit, so other bits may be set too, while a virtual
        // machine must match exactly. Whatever remains is treated as physical. The switch below
        // relies on this choice.
        if ((m->type & (WMC_MTYPE_HV | WMC_MTYPE_HV_AS_PM)) != 0)
            zm->type = ZUR_MTYPE_HYPERVISOR;
        else if (m->type == WMC_MTYPE_VM)
            zm->type = ZUR_MTYPE_VM;
        else
            zm->type = ZUR_MTYPE_PM;
        ok = copyText(m->machid, &zm->id) && copyText(m->mname, &zm->name);
    }
    if (ok) {
        switch (zm->type) {
        case ZUR_MTYPE_HYPERVISOR:
            zm->state = mapState(kHvStates, m->state);
            ok = copyText(m->hypertype, &zm->cell->hvType);
            break;
        case ZUR_MTYPE_PM:
            zm->state = mapState(kPmStates, m->state);
            zm->cell->pmFlag = kPmNotProvisioning;
            break;
        default:
            zm->state = mapState(kVmStates, m->state);
            ok = copyText(b->hvMachid, &zm->cell->hypervisor);
            break;
        }
    }
    ok = ok && copyText(m->hname, &zm->hostName) && copyText(m->resgroup, &zm->resGroup) &&
         copyText(m->qepTemplateName, &zm->templateName) && copyText(m->qepTemplate2, &zm->template2) &&
         copyText(m->ppsName, &zm->scriptName) && copyText(m->ppsArgs, &zm->scriptArgs);
    if (!ok) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
        dok::freeReplayedMachine(zm);
        return -1;
    }
    // Plain numbers cannot fail to copy, so they wait until the record is known to be complete.
    zm->lastPowerOff = m->lastPowerOff;
    zm->lastPowerOn = m->lastPowerOn;
    zm->createTime = m->createTime;
    zm->ncpus = m->ncpus;
    zm->maxmem = m->maxmem;
    *out = zm;
    return 0;
}

// Follows the same contract as the machine fill: *out is set only on success.
int wmc_fillTemplateByTcb(const wmc_template_t* t, zurTemplate_t** out) {
    static const char fname[] = "wmc_fillTemplateByTcb";
    if (t == nullptr || out == nullptr)
        return -1;
    auto* zt = static_cast<zurTemplate_t*>(calloc(1, sizeof(zurTemplate_t)));
    bool ok = zt != nullptr && copyText(t->tid, &zt->id) && copyText(t->tname, &zt->name);
    if (ok) {
        zt->kind = t->kind;
        zt->hypertype = t->hypertype;
        // The resource group bit wins when both are set; with neither, the type keeps its zero
        // from calloc.
        if ((t->tattrib & WMC_TATTR_RESGROUP) != 0)
            zt->type = ZUR_TTYPE_RESGROUP;
        else if ((t->tattrib & WMC_TATTR_HOSTLIST) != 0)
            zt->type = ZUR_TTYPE_HOSTLIST;
        if (zt->type == ZUR_TTYPE_HOSTLIST && t->hosts != nullptr && t->hosts->count > 0) {
            // One extra slot keeps a null after the last name: three hosts give four slots, with
            // index 3 left null.
            zt->hosts = static_cast<char**>(calloc(static_cast<size_t>(t->hosts->count) + 1, sizeof(char*)));
            ok = zt->hosts != nullptr;
            int i = 0;
            // Bounded by both the list's end and its count, so a list longer than its count cannot
            // overrun the array. A failed copy ends the loop through ok.
            for (link_t* l = t->hosts->next; ok && l != nullptr && i < t->hosts->count; l = l->next, i++)
                ok = (zt->hosts[i] = strdup(static_cast<const char*>(l->element))) != nullptr;
        } else if (zt->type != ZUR_TTYPE_HOSTLIST) {
            ok = copyText(t->resgroup, &zt->resGroup);
        }
    }
    if (!ok) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
        dok::freeReplayedTemplate(zt);
        return -1;
    }
    *out = zt;
    return 0;
}

int wmc_resmgr_log_inventoryLog(void) {
    static const char fname[] = "wmc_resmgr_log_inventoryLog";
    // In reduced inventory mode nothing is written, and that counts as success.
    if ((_gparams.mode & WMC_MODE_REDUCED_INVENTORY) != 0)
        return 0;
    int nMachines = 0, nTemplates = 0;
    zurMachine_t** machines = nullptr;
    zurTemplate_t** templates = nullptr;
    bool ok = true;
    // An empty table gets no array; its pointer stays null and its count 0.
    if (wmcRm.machines.numEnts > 0) {
        machines = static_cast<zurMachine_t**>(calloc(static_cast<size_t>(wmcRm.machines.numEnts), sizeof(void*)));
        ok = machines != nullptr;
    }
    if (ok && wmcRm.templates.numEnts > 0) {
        templates = static_cast<zurTemplate_t**>(calloc(static_cast<size_t>(wmcRm.templates.numEnts), sizeof(void*)));
        ok = templates != nullptr;
    }
    if (!ok) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
        free(machines);
        free(templates);
        return -1;
    }
    hTabIter it;
    // The numEnts bound keeps the walk inside the array sized from that same number.
    for (hEnt* e = h_firstEnt_(&wmcRm.machines, &it); e != nullptr && nMachines < wmcRm.machines.numEnts; e = h_nextEnt_(&it)) {
        zurMachine_t* zm = nullptr;
        // The count advances only for a filled record, so the array has no gaps and the count
        // matches what is passed on.
        if (wmc_fillMachineByMcb(static_cast<const mcb*>(e->hData), &zm) == 0)
            machines[nMachines++] = zm;
    }
    for (hEnt* e = h_firstEnt_(&wmcRm.templates, &it); e != nullptr && nTemplates < wmcRm.templates.numEnts; e = h_nextEnt_(&it)) {
        const auto* b = static_cast<const tcb*>(e->hData);
        zurTemplate_t* zt = nullptr;
        if (b != nullptr && wmc_fillTemplateByTcb(b->tmpl, &zt) == 0)
            templates[nTemplates++] = zt;
    }
    int result = 0;
    if (wmc_log_inventoryLog(nMachines, machines, nTemplates, templates) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_log_inventoryLog()", fname);
        result = -1;
    }
    // Release follows a failed write as well, which is why the outcome is kept in result instead
    // of returning at once.
    dok::freeReplayedMachines(nMachines, machines);
    dok::freeReplayedTemplates(nTemplates, templates);
    return result;
}
