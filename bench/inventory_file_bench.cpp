// Writing and replaying the provisioning module's inventory file as the
// resource manager does when the library stops answering and at start-up:
// 10,000 machines (hypervisors, physical machines and VMs) and 1,000
// templates.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "provision/wmc_eventlog.h"
#include "provision/wmc_invfile.h"
#include "provision/wmc_params.h"

namespace {

void quiet(int, const char*, va_list) {}

// Owns its entries: the destructor hands each one to the same functions that free a single
// replayed machine or template.
struct Inventory {
    std::vector<zurMachine_t*> machines;
    std::vector<zurTemplate_t*> templates;
    ~Inventory() {
        for (zurMachine_t* m : machines)
            dok::freeReplayedMachine(m);
        for (zurTemplate_t* t : templates)
            dok::freeReplayedTemplate(t);
    }
};

// The last digit of i picks the type: 0 a hypervisor, 1 a physical machine, 2 to 9 a VM. Indices 0
// to 9,999 so give 1,000 hypervisors, 1,000 physical machines and 8,000 VMs. Fields not set here
// stay zero from calloc.
zurMachine_t* machine(int i) {
    auto* m = static_cast<zurMachine_t*>(calloc(1, sizeof(zurMachine_t)));
    int type = i % 10 == 0 ? ZUR_MTYPE_HYPERVISOR : i % 10 == 1 ? ZUR_MTYPE_PM : ZUR_MTYPE_VM;
    std::string n = std::to_string(i);
    m->id = strdup(("machine-id-" + n).c_str());
    m->name = strdup(("host" + n + ".example").c_str());
    m->type = type;
    m->state = 1;
    m->hostName = strdup(m->name);
    m->resGroup = strdup(("grp" + std::to_string(i % 200)).c_str());
    // Wraps at 1,000 so that the name is always one that templ() gives for indices 0 to 999:
    // machine 2,345 names tmpl345.
    m->templateName = strdup(("tmpl" + std::to_string(i % 1000)).c_str());
    m->scriptName = strdup("/opt/provision/setup.sh");
    m->scriptArgs = strdup("-v --site east");
    m->maxmem = 262144;
    m->ncpus = 32;
    m->createTime = 1700000000 + i;
    m->lastPowerOn = 1700001000 + i;
    m->cell = static_cast<zurMachineCell*>(calloc(1, sizeof(zurMachineCell)));
    // A VM names the hypervisor that opens its block of ten: machine 57 gets host50.example, the
    // name of machine 50. A physical machine's cell stays zeroed.
    if (type == ZUR_MTYPE_HYPERVISOR)
        m->cell->hvType = strdup("KVM");
    else if (type == ZUR_MTYPE_VM)
        m->cell->hypervisor = strdup(("host" + std::to_string(i - i % 10) + ".example").c_str());
    return m;
}

// Even indices give a template of a resource group, odd ones a template with a host list, so that
// both forms are written and replayed.
zurTemplate_t* templ(int i) {
    auto* t = static_cast<zurTemplate_t*>(calloc(1, sizeof(zurTemplate_t)));
    t->id = strdup(("template-id-" + std::to_string(i)).c_str());
    t->name = strdup(("tmpl" + std::to_string(i)).c_str());
    t->kind = 1;
    if (i % 2 == 0) {
        t->type = ZUR_TTYPE_RESGROUP;
        t->resGroup = strdup(("grp" + std::to_string(i % 200)).c_str());
    } else {
        t->type = ZUR_TTYPE_HOSTLIST;
        // Six slots for five names: the last stays null and ends the list. Template 1 lists host5
        // to host9, and template 999 ends at host4999, within the machines' names.
        t->hosts = static_cast<char**>(calloc(6, sizeof(char*)));
        for (int h = 0; h < 5; h++)
            t->hosts[h] = strdup(("host" + std::to_string(i * 5 + h) + ".example").c_str());
    }
    return t;
}

// Built on the first call and kept until exit, so later writes reuse the same entries.
const Inventory& inventory() {
    static Inventory inv = [] {
        Inventory v;
        for (int i = 0; i < 10000; i++)
            v.machines.push_back(machine(i));
        for (int i = 0; i < 1000; i++)
            v.templates.push_back(templ(i));
        return v;
    }();
    return inv;
}

// The library may call a benchmark function several times while it settles the iteration count;
// the flag keeps the parameters and the event log's directory from being set up again.
void setUp() {
    static bool done = false;
    if (done)
        return;
    done = true;
    wmc_init_params_t init = {};
    init.log_callback = quiet;
    _wmc_gparam_init(&_gparams, &init);
    // A writable array, since mkdtemp puts the directory's real name over the X's.
    char dir[] = "/tmp/dok-bench-inventory-XXXXXX";
    if (mkdtemp(dir) == nullptr || wmc_event_init("10.1", dir, nullptr) != 0)
        abort();
}

void writeOnce() {
    const Inventory& inv = inventory();
    if (wmc_log_inventoryLog(static_cast<int>(inv.machines.size()), const_cast<zurMachine_t**>(inv.machines.data()),
                             static_cast<int>(inv.templates.size()),
                             const_cast<zurTemplate_t**>(inv.templates.data())) != 0)
        abort();
}

void BM_InventoryWrite(benchmark::State& state) {
    setUp();
    for (auto _ : state)
        writeOnce();
    // Items are entries: 10,000 machines and 1,000 templates a pass.
    state.SetItemsProcessed(state.iterations() * 11000);
}
BENCHMARK(BM_InventoryWrite)->Unit(benchmark::kMillisecond);

void BM_InventoryReplay(benchmark::State& state) {
    setUp();
    // Gives the replay a file to read, before timing starts.
    writeOnce();
    for (auto _ : state) {
        int nVms = 0, nHvs = 0, nPms = 0, nTpls = 0;
        zurMachine_t **vms = nullptr, **hvs = nullptr, **pms = nullptr;
        zurTemplate_t** tpls = nullptr;
        // The counts are checked too, so that a partial replay aborts and is not timed as a whole
        // one.
        if (wmc_replay_inventoryLog(&nVms, &vms, &nHvs, &hvs, &nPms, &pms, &nTpls, &tpls) != 0 ||
            nVms + nHvs + nPms != 10000 || nTpls != 1000)
            abort();
        // Each pass frees what it replayed inside the loop, so its time includes the freeing.
        dok::freeReplayedMachines(nVms, vms);
        dok::freeReplayedMachines(nHvs, hvs);
        dok::freeReplayedMachines(nPms, pms);
        dok::freeReplayedTemplates(nTpls, tpls);
    }
    state.SetItemsProcessed(state.iterations() * 11000);
}
BENCHMARK(BM_InventoryReplay)->Unit(benchmark::kMillisecond);

}  // namespace
