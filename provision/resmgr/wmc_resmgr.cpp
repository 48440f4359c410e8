// The resource manager's tables and locks, the queue between the library
// thread and the main thread, the inventory pass with its bookkeeping, the
// template tables, the machine table's entries and look-ups, and dynamic VM
// names.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <syslog.h>
#include <utility>

#include "base/time/clock.h"
#include "base/log.h"
#include "provision/rv_zur.h"
#include "provision/wmc_params.h"
#include "provision/wmc_resmgr_internal.h"
#include "provision/wmc_timing.h"
#include "provision/wmc_util.h"

// Keeps an in-memory picture of machines, groups and templates and renews it in passes.
// wmc_enqueue_inventory queries the library and leaves four arrays in a queue;
// wmc_update_inventory takes them out again and applyBatch rebuilds the tables from them, or
// queries directly when queuing is off. The tables are shared state under the machine lock, the
// queue has a lock of its own. _wmc_resmgr_init must run before anything else, and
// wmc_init_resmgr_parameters before group rights and VM prefixes mean anything. The machine table
// owns the control blocks; the name table and the two lists merely refer to them.
WmcResmgrState wmcRm;

namespace {

// A hook that is not set leaves its user with a fallback: a direct logon, a neutral answer or a
// step left out.
wmc_resmgr_hooks_t hooks = {};
// Also tells _wmc_resmgr_init whether the locks were set up. It stays true after _wmc_resmgr_fini,
// so a later initialisation does not reset a lock that another thread may hold.
bool forkHandlerSet = false;
int timingLevel = 0;
int clockTicks = 0;
// Entries in the inventory queue (under the queue lock).
int queued = 0;

// A forked child has just the thread that called fork. If another thread held the machine lock at
// that moment, nobody in the child could release it, so the child starts with a new one.
void reinitLockInChild() {
    _wmc_init_resource_ent(&wmcRm.machLock);
}

bool asyncQuery() {
    // Just the value 1 turns queuing off; 0 and other values leave it on.
    return _gparams.disable_asynch != 1;
}

// For the lists of vyTemplates, which own their templates. The lists of libNames hold control
// blocks owned by the templates table, so they go through finLinkData, which leaves the entries
// alone.
void freeTemplateList(void* p) {
    auto* l = static_cast<link_t*>(p);
    for (void* t = popLink(l); t != nullptr; t = popLink(l))
        wmc_free_template(static_cast<wmc_template_t*>(t));
    finLink(l);
}
void freeTcb(void* p) {
    _wmc_free_tcb(static_cast<tcb*>(p));
}
void freeRgcb(void* p) {
    _wmc_free_rgcb(static_cast<rgcb*>(p));
}
void finLinkData(void* p) {
    finLink(static_cast<link_t*>(p));
}
void freeBacklog(void* p) {
    auto* e = static_cast<wmc_backlog_t*>(p);
    if (e->workinfoList != nullptr)
        freeLink(e->workinfoList, nullptr);
    free(e);
}

void emptyTab(hTab* t, void (*freeFunc)(void*)) {
    if (t->slotPtr == nullptr)
        return;
    // The size is read before the table is torn down, so that the new one starts with the same
    // number of slots. A table that was not set up stays that way.
    int size = t->size;
    h_freeTab_(t, freeFunc);
    h_initTab_(t, size);
}

void freeInventoryEntry(wmc_inventory_t* e) {
    if (e == nullptr)
        return;
    // The kind decides which library function gets the array back, since the entry holds it as
    // untyped pointers. A failure marker has no records, so just the entry itself is freed.
    if (e->kind == WMC_INV_TEMPLATES)
        rv_freeup_templates(e->count, reinterpret_cast<zurTemplate_t**>(e->records));
    else if (e->records != nullptr)
        rv_freeup_machines(e->count, reinterpret_cast<zurMachine_t**>(e->records));
    free(e);
}

// The caller must hold the queue lock: both the queue and its counter change here.
void drainQueue() {
    if (wmcRm.queue == nullptr)
        return;
    for (void* e = dequeue_queueLink(wmcRm.queue); e != nullptr; e = dequeue_queueLink(wmcRm.queue))
        freeInventoryEntry(static_cast<wmc_inventory_t*>(e));
    queued = 0;
}

int lockQueue() {
    return _wmc_lock_resource_ent(&wmcRm.queueLock);
}
int unlockQueue() {
    return _wmc_unlock_resource_ent(&wmcRm.queueLock);
}

// Logged on through the hook, else straight to the library with the
// settings' connect string.
int logon() {
    // A logon hook replaces everything below, including the status flag. Without one, the flag
    // spares a second logon when a pass finds the session still open.
    if (hooks.logon != nullptr)
        return hooks.logon();
    if ((_gparams.wmc_status & WMC_STATUS_LOGGED_ON) != 0)
        return 0;
    if (zurClient == nullptr || !wmcHasText(_gparams.connect_string))
        return -1;
    if (rv_logon(_gparams.connect_string) < 0)
        return -1;
    _gparams.wmc_status |= WMC_STATUS_LOGGED_ON;
    return 0;
}
void logoff() {
    if (hooks.logoff != nullptr) {
        hooks.logoff();
        return;
    }
    if ((_gparams.wmc_status & WMC_STATUS_LOGGED_ON) != 0) {
        // The flag is cleared along with the session, so that the next logon really goes to the
        // library.
        _gparams.wmc_status &= ~WMC_STATUS_LOGGED_ON;
        rv_logoff();
    }
}

// One library call of the query, timed when the settings ask for it.
template <typename F>
int timedCall(const char* routine, F&& call) {
    // Timing needs a level of at least 2 and at least one clock tick, both from
    // wmc_set_query_timing; the call itself runs either way.
    return wmcTimed(timingLevel >= 2 && clockTicks >= 1, WmcUsage::Thread, wmc_thrd_log, routine,
                    std::forward<F>(call));
}

// The text before the last "_" of a name (at most 511 characters) and the
// number after it; false for a name without such a "_".
bool splitDynName(const char* name, std::string* prefix, const char** number) {
    if (!wmcHasText(name))
        return false;
    // The last "_" counts, so "dyn_vm_17" splits into "dyn_vm" and "17". "_5" is refused because
    // its prefix would be empty, while "dyn_" passes with an empty number. The number points into
    // the name given and lives as long as that does.
    const char* last = strrchr(name, '_');
    if (last == nullptr || last == name)
        return false;
    size_t len = static_cast<size_t>(last - name);
    if (len > 511)
        len = 511;
    prefix->assign(name, len);
    *number = last + 1;
    return true;
}

// templateLists says what the table's data is: true for lists of templates, whose entries are
// added one by one, false for control blocks, of which the machine is added. A wrong flag would
// cast the data to the wrong type.
void collect(hTab* t, link_t* out, bool templateLists) {
    hTabIter it;
    for (hEnt* e = h_firstEnt_(t, &it); e != nullptr; e = h_nextEnt_(&it)) {
        if (templateLists) {
            linkiter_t li;
            traverseInit(static_cast<link_t*>(e->hData), &li);
            for (void* p = traverseLink(&li); p != nullptr; p = traverseLink(&li))
                inLink(out, p);
        } else {
            inLink(out, static_cast<mcb*>(e->hData)->machine);
        }
    }
}

void collectList(list_t* l, link_t* out) {
    // The list is a ring whose head ends the walk. The cast from a list entry to a control block
    // holds only while links is the first member of mcb.
    for (listEntry_t* e = l->forw; e != reinterpret_cast<listEntry_t*>(l); e = e->forw)
        inLink(out, reinterpret_cast<mcb*>(e)->machine);
}


// What the records ask of the tables.
void recTemplatesByTname(const char* tname, link_t* out) {
    // Adds the template of each control block listed under the name. The out list borrows them;
    // the templates table remains the owner.
    linkiter_t it;
    traverseInit(_wmc_get_QEPtemplates_by_name(tname), &it);
    for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it))
        inLink(out, static_cast<tcb*>(p)->tmpl);
}
mcb* recMcbByHname(const char* hname) {
    // The name is looked up just as given, whereas wmc_getmcb_byhname first turns it into the
    // official host name.
    hEnt* e = wmcHasText(hname) ? h_getEnt_(&wmcRm.hnames, hname) : nullptr;
    return e != nullptr ? static_cast<mcb*>(e->hData) : nullptr;
}
const char* recHnameByMachineid(const char* id) {
    mcb* b = _wmc_getmcbbyid(id);
    if (b == nullptr || b->machine == nullptr)
        return nullptr;
    // Hosts go by their machine id as host name, VMs have a separate hname, which may still be
    // null.
    return b->machine->type == WMC_MTYPE_VM ? b->machine->hname : b->machine->machid;
}

}  // namespace

// ---- Shared helpers ---------------------------------------------------------

bool wmcHasText(const char* s) {
    return s != nullptr && *s != '\0';
}
const char* wmcOrEmpty(const char* s) {
    return s != nullptr ? s : "";
}

// The key of a machine in the hnames table, or "" when it has none. Adding and removing both work
// it out afresh, so a change of hname, type or the partial flag in between must move the entry, or
// removal looks under the wrong key.
const char* wmcHnameKey(const mcb* b) {
    if (b == nullptr || b->machine == nullptr)
        return "";
    const wmc_machine_t* m = b->machine;
    if (m->type == WMC_MTYPE_VM)
        return wmcOrEmpty(m->hname);
    // A partial block of type 0 is not yet known to be a VM or a host, so it goes by its hname.
    if ((b->flags & WMC_MCB_PARTIAL) != 0 && m->type == 0)
        return wmcOrEmpty(m->hname);
    return wmcOrEmpty(m->machid);
}

mcb* wmcMcbOfMachine(const wmc_machine_t* m) {
    if (m == nullptr || m->machid == nullptr || wmcRm.machines.slotPtr == nullptr)
        return nullptr;
    hEnt* e = h_getEnt_(&wmcRm.machines, m->machid);
    // The block must point to this very record. A copy with the same id, or a record since
    // replaced in the table, gives null.
    return e != nullptr && static_cast<mcb*>(e->hData)->machine == m ? static_cast<mcb*>(e->hData) : nullptr;
}

void wmc_set_resmgr_hooks(const wmc_resmgr_hooks_t* h) {
    // The structure is copied, so the caller's may go out of scope; null takes all hooks away.
    hooks = h != nullptr ? *h : wmc_resmgr_hooks_t{};
}

int wmc_resmgr_machine_used_by_otherjob(const char* mname) {
    return hooks.machine_used_by_otherjob != nullptr ? hooks.machine_used_by_otherjob(mname) : 0;
}

int wmc_resmgr_shutdown_vms_forcefully(link_t* machines) {
    // Without a hook nothing was shut down, so the answer is failure, whereas the question above
    // falls back to "not in use".
    return hooks.shutdown_vms_forcefully != nullptr ? hooks.shutdown_vms_forcefully(machines) : -1;
}

void wmc_set_query_timing(int level, int ticks) {
    timingLevel = level;
    clockTicks = ticks;
}

int _wmc_lock_machtab(void) {
    return _wmc_lock_resource_ent(&wmcRm.machLock);
}
int _wmc_unlock_machtab(void) {
    return _wmc_unlock_resource_ent(&wmcRm.machLock);
}

int wmc_resmgr_is_initialised(void) {
    return wmcRm.initialised;
}

// The batch is zeroed at the end, so a second call finds counts of 0 and null arrays.
// wmc_update_inventory_ex relies on this: after a failed replay it frees the batch at once and
// again on its way out.
void wmc_free_inventory_batch(wmc_inventory_batch_t* b) {
    if (b == nullptr)
        return;
    rv_freeup_machines(b->vmCount, b->vms);
    rv_freeup_machines(b->hvCount, b->hvs);
    rv_freeup_machines(b->pmCount, b->pms);
    rv_freeup_templates(b->templateCount, b->templates);
    *b = wmc_inventory_batch_t{};
}

// ---- Initialisation ----------------------------------------------------------

int _wmc_resmgr_init(void) {
    static const char fn[] = "_wmc_resmgr_init";
    if (!forkHandlerSet) {
        // The locks live in static storage, so they can be set up before the
        // first lock below.
        _wmc_init_resource_ent(&wmcRm.machLock);
        _wmc_init_resource_ent(&wmcRm.queueLock);
    }
    // A repeated initialisation first gives up the old tables, otherwise they would be overwritten
    // and leak.
    if (wmcRm.initialised)
        _wmc_resmgr_fini();
    _wmc_lock_machtab();
    h_initTab_(&wmcRm.machines, 10000);
    h_initTab_(&wmcRm.groups, 10);
    h_initTab_(&wmcRm.templates, 100);
    h_initTab_(&wmcRm.hnames, 10000);
    h_initTab_(&wmcRm.vyTemplates, 100);
    h_initTab_(&wmcRm.libNames, 100);
    wmcRm.vmList = listCreate("virtual machine list");
    wmcRm.hostList = listCreate("physical host list");
    bool ok = wmcRm.machines.slotPtr != nullptr && wmcRm.groups.slotPtr != nullptr &&
              wmcRm.templates.slotPtr != nullptr && wmcRm.hnames.slotPtr != nullptr &&
              wmcRm.vyTemplates.slotPtr != nullptr && wmcRm.libNames.slotPtr != nullptr &&
              wmcRm.vmList != nullptr && wmcRm.hostList != nullptr;
    // The queue exists only when queries run on their own thread. Other code takes a null queue as
    // a sign that nothing can be queued.
    if (ok && asyncQuery() && wmcRm.queue == nullptr)
        ok = (wmcRm.queue = init_queueLink()) != nullptr;
    wmcRm.summary = wmc_summary_t{};
    // Set even if an allocation failed, because _wmc_resmgr_fini below may otherwise take the
    // tables for not set up and return without freeing the rest.
    wmcRm.initialised = 1;
    // The record code gets its look-ups as function pointers into these tables; _wmc_resmgr_fini
    // takes them back so that it does not ask freed tables.
    wmc_record_tables_t tables = {};
    tables.templates_by_tname = recTemplatesByTname;
    tables.add_template_by_name = wmc_add_template_by_name;
    tables.first_template_by_name = wmc_get_1stTemplate_by_name;
    tables.mcb_by_hname = recMcbByHname;
    tables.hname_by_machineid = recHnameByMachineid;
    tables.machine_used_by_otherjob = wmc_resmgr_machine_used_by_otherjob;
    wmc_set_record_tables(&tables);
    // A fork handler cannot be taken back once registered, so it is registered once for the life
    // of the process.
    if (!forkHandlerSet) {
        pthread_atfork(nullptr, nullptr, reinitLockInChild);
        forkHandlerSet = true;
    }
    _wmc_unlock_machtab();
    if (!ok) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        _wmc_resmgr_fini();
        return -1;
    }
    return 0;
}

int _wmc_resmgr_fini(void) {
    WmcMachLock lock;
    // Makes a second call harmless, and one before the first initialisation too.
    if (!wmcRm.initialised && wmcRm.machines.slotPtr == nullptr)
        return 0;
    // Control blocks are owned by the machine table; the lists only link them.
    if (wmcRm.vmList != nullptr) {
        // The lists are emptied before they are destroyed so that the control blocks survive until
        // the machine table frees them. Freeing them in both places would be a double free.
        listRemoveAllEntries(wmcRm.vmList);
        listDestroy(wmcRm.vmList, nullptr);
    }
    if (wmcRm.hostList != nullptr) {
        listRemoveAllEntries(wmcRm.hostList);
        listDestroy(wmcRm.hostList, nullptr);
    }
    wmcRm.vmList = wmcRm.hostList = nullptr;
    h_freeRefTab_(&wmcRm.hnames);
    if (wmcRm.machines.slotPtr != nullptr)
        h_freeTab_(&wmcRm.machines, [](void* p) { _wmc_free_mcb(static_cast<mcb*>(p)); });
    // Groups go before the configured templates, since their lists refer to the templates that
    // freeTemplateList frees.
    if (wmcRm.groups.slotPtr != nullptr)
        h_freeTab_(&wmcRm.groups, freeRgcb);
    if (wmcRm.templates.slotPtr != nullptr)
        h_freeTab_(&wmcRm.templates, freeTcb);
    if (wmcRm.vyTemplates.slotPtr != nullptr)
        h_freeTab_(&wmcRm.vyTemplates, freeTemplateList);
    if (wmcRm.libNames.slotPtr != nullptr)
        h_freeTab_(&wmcRm.libNames, finLinkData);
    if (wmcRm.backlog.slotPtr != nullptr)
        h_freeTab_(&wmcRm.backlog, freeBacklog);
    wmcRm.backlogMade = 0;
    if (wmcRm.setsMade) {
        h_freeRefTab_(&wmcRm.vmRgSet);
        h_freeRefTab_(&wmcRm.vmPrefixSet);
        wmcRm.setsMade = 0;
    }
    free(wmcRm.firstVmPrefix);
    wmcRm.firstVmPrefix = nullptr;
    if (wmcRm.queue != nullptr) {
        // The queue is drained and its pointer cleared under the queue lock, because the querying
        // thread may be adding entries.
        lockQueue();
        drainQueue();
        fin_queueLink(wmcRm.queue);
        wmcRm.queue = nullptr;
        unlockQueue();
    }
    wmcRm.initialised = 0;
    wmc_set_record_tables(nullptr);
    // With the times back at 0 the library counts as not available, and the next
    // wmc_update_inventory runs without waiting for its interval.
    wmcRm.firstRetrieval = wmcRm.lastPass = wmcRm.lastBacklogClean = 0;
    wmcRm.dynCounter = 0;
    return 0;
}

int wmc_init_resmgr_parameters(void) {
    WmcMachLock lock;
    // The sets are rebuilt from the settings on each call, so that words taken out of a setting
    // disappear as well.
    if (wmcRm.setsMade) {
        h_freeRefTab_(&wmcRm.vmRgSet);
        h_freeRefTab_(&wmcRm.vmPrefixSet);
    }
    h_initTab_(&wmcRm.vmRgSet, 10);
    h_initTab_(&wmcRm.vmPrefixSet, 10);
    // Set before the allocations are checked, so that a later call or _wmc_resmgr_fini releases
    // whatever was made.
    wmcRm.setsMade = 1;
    free(wmcRm.firstVmPrefix);
    wmcRm.firstVmPrefix = nullptr;
    if (wmcRm.vmRgSet.slotPtr == nullptr || wmcRm.vmPrefixSet.slotPtr == nullptr)
        return -1;
    // Splits a setting at blanks, tabs and newlines. strtok_r writes into its text, hence the
    // copy, which holds up to 511 characters. With vm_prefix "dyn tmp" both words go into the set
    // and the first, "dyn", becomes the prefix for new names.
    auto addWords = [](const char* setting, hTab* set, char** first) {
        char buf[512];
        snprintf(buf, sizeof buf, "%s", wmcOrEmpty(setting));
        char* save = nullptr;
        for (char* w = strtok_r(buf, " \t\n", &save); w != nullptr; w = strtok_r(nullptr, " \t\n", &save)) {
            if (h_addEnt_(set, w, nullptr) == nullptr)
                return false;
            if (first != nullptr && *first == nullptr && (*first = strdup(w)) == nullptr)
                return false;
        }
        return true;
    };
    if (!addWords(_gparams.vm_resource_groups, &wmcRm.vmRgSet, nullptr) ||
        !addWords(_gparams.vm_prefix, &wmcRm.vmPrefixSet, &wmcRm.firstVmPrefix))
        return -1;
    // Without a configured prefix the default goes into both places, so that names made by
    // wmc_gen_dyn_vm_name are recognised by wmc_is_vm_created_by_dyn.
    if (wmcRm.firstVmPrefix == nullptr) {
        if (h_addEnt_(&wmcRm.vmPrefixSet, kWmcDefaultVmPrefix, nullptr) == nullptr ||
            (wmcRm.firstVmPrefix = strdup(kWmcDefaultVmPrefix)) == nullptr)
            return -1;
    }
    // -1 is passed on unchanged, other values are multiplied by 60, so a setting of 30 becomes
    // 1800. The cast comes first so that the product is worked out as a long.
    wmcRm.minTtl = _gparams.host_ttl == -1 ? -1 : static_cast<long>(_gparams.host_ttl) * 60;
    return 0;
}

long wmc_get_host_TTL(void) {
    return wmcRm.minTtl;
}

int wmc_get_global_max_life_time(void) {
    return _gparams.host_maxLifeTime;
}

// ---- Query and queue ----------------------------------------------------

int wmc_query_inventory(wmc_inventory_batch_t* out) {
    static const char fn[] = "wmc_query_inventory";
    if (out == nullptr)
        return -1;
    // The four arrays are gathered in a local batch and handed over only when all calls succeeded.
    // The chain stops at the first failure, and out is left untouched then.
    wmc_inventory_batch_t b = {};
    const char* failed = nullptr;
    if (timedCall("rv_get_hypervisors", [&] { return rv_get_hypervisors(&b.hvCount, &b.hvs); }) < 0)
        failed = "rv_get_hypervisors";
    else if (timedCall("rv_get_vms", [&] { return rv_get_vms(&b.vmCount, &b.vms); }) < 0)
        failed = "rv_get_vms";
    else if (timedCall("rv_get_pms", [&] { return rv_get_pms(&b.pmCount, &b.pms); }) < 0)
        failed = "rv_get_pms";
    else if (timedCall("rv_get_templates", [&] { return rv_get_templates(&b.templateCount, &b.templates); }) < 0)
        failed = "rv_get_templates";
    if (failed != nullptr) {
        // The message is fetched before the arrays are given back, while the failed call is still
        // the latest one made to the library.
        const char* msg = rv_get_errmsg();
        _wmc_syslog(LOG_ERR, "%s: failed %s(), %s", fn, failed, wmcOrEmpty(msg));
        wmc_free_inventory_batch(&b);
        return -1;
    }
    *out = b;
    return 0;
}

int wmc_create_inventory(int kind, int status, int count, void** records, wmc_inventory_t** out) {
    if (out == nullptr)
        return -1;
    // The entry takes over the records without copying them. On -1 they still belong to the
    // caller.
    auto* e = static_cast<wmc_inventory_t*>(calloc(1, sizeof(wmc_inventory_t)));
    if (e == nullptr)
        return -1;
    e->kind = kind;
    e->status = status;
    e->count = count;
    e->records = records;
    *out = e;
    return 0;
}

int wmc_enqueue_inventory_batch(wmc_inventory_batch_t* batch, int status) {
    static const char fn[] = "wmc_enqueue_inventory";
    // The batch is used up on every path: its arrays are either in the queue or freed when the
    // function returns, so the caller must not free them again.
    if (wmcRm.queue == nullptr) {
        wmc_free_inventory_batch(batch);
        return -1;
    }
    if (lockQueue() < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed _wmc_lock_inventory_ent()", fn);
        wmc_free_inventory_batch(batch);
        return -1;
    }
    // Only the latest batch stays queued.
    drainQueue();
    int rc = 0;
    if (status == WMC_INV_DATA && batch != nullptr) {
        // Each piece points at the count and the array inside the batch, so that the loop can
        // clear both once the queue has taken them. Empty arrays are queued too, so a full batch
        // makes four entries.
        struct Piece {
            int kind;
            int* count;
            void*** records;
        } pieces[] = {
            {WMC_INV_MACHINES, &batch->pmCount, reinterpret_cast<void***>(&batch->pms)},
            {WMC_INV_MACHINES, &batch->hvCount, reinterpret_cast<void***>(&batch->hvs)},
            {WMC_INV_MACHINES, &batch->vmCount, reinterpret_cast<void***>(&batch->vms)},
            {WMC_INV_TEMPLATES, &batch->templateCount, reinterpret_cast<void***>(&batch->templates)},
        };
        for (Piece& p : pieces) {
            wmc_inventory_t* e = nullptr;
            if (wmc_create_inventory(p.kind, WMC_INV_DATA, *p.count, *p.records, &e) < 0 ||
                enqueue_queueLink(wmcRm.queue, e) < 0) {
                // Only the entry is freed. Its records were not cleared from the batch yet and go
                // with the wmc_free_inventory_batch call below; arrays queued earlier were cleared
                // there and are freed by drainQueue, so nothing is freed twice.
                free(e);
                _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
                _wmc_syslog(LOG_ERR, "%s: failed wmc_create_inventory()", fn);
                // A batch queued in part would make the pass take the machines
                // of the missing arrays for vanished: drop all of it.
                drainQueue();
                rc = -1;
                break;
            }
            queued++;
            *p.count = 0;
            *p.records = nullptr;
        }
    } else {
        // A failed query leaves a marker in the queue. Without it the reader could not tell a
        // failure from a query that is still running.
        wmc_inventory_t* e = nullptr;
        if (wmc_create_inventory(WMC_INV_NONE, WMC_INV_FAILED, 0, nullptr, &e) < 0 ||
            enqueue_queueLink(wmcRm.queue, e) < 0) {
            free(e);
            _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
            _wmc_syslog(LOG_ERR, "%s: failed wmc_create_inventory()", fn);
            rc = -1;
        } else {
            queued++;
        }
    }
    wmc_free_inventory_batch(batch);
    unlockQueue();
    return rc;
}

int wmc_enqueue_inventory(void) {
    wmc_inventory_batch_t batch = {};
    int status = WMC_INV_DATA;
    // A failure is queued as well, so that the pass learns of it and can log off and change state.
    if (wmc_query_inventory(&batch) < 0) {
        _wmc_syslog(LOG_DEBUG, "%s: failed wmc_query_inventory()", "wmc_enqueue_inventory");
        status = WMC_INV_FAILED;
    }
    return wmc_enqueue_inventory_batch(&batch, status);
}

int wmc_inventory_queue_length(void) {
    lockQueue();
    // The number counts entries, not batches: 4 after a full batch, 1 after a failure, 0 once a
    // pass has taken them.
    int n = queued;
    unlockQueue();
    return n;
}

// Returns 0 with a batch, 1 when nothing was queued yet and -1 on failure. The caller owns the
// arrays in out and gives them back with wmc_free_inventory_batch.
int wmc_retrieve_inventory(wmc_inventory_batch_t* out) {
    if (out == nullptr)
        return -1;
    *out = wmc_inventory_batch_t{};
    if (!asyncQuery())
        return wmc_query_inventory(out);
    if (wmcRm.queue == nullptr || lockQueue() < 0)
        return -1;
    int taken = 0;
    bool failed = false;
    for (void* p = dequeue_queueLink(wmcRm.queue); p != nullptr; p = dequeue_queueLink(wmcRm.queue)) {
        auto* e = static_cast<wmc_inventory_t*>(p);
        taken++;
        if (e->status == WMC_INV_FAILED) {
            failed = true;
        } else if (e->kind == WMC_INV_MACHINES && e->count > 0 && e->records != nullptr) {
            auto** recs = reinterpret_cast<zurMachine_t**>(e->records);
            // Entries of machines do not say which of the three arrays they carry, so the type of
            // the first record decides for the whole array.
            int type = recs[0] != nullptr ? recs[0]->type : 0;
            int* count = nullptr;
            zurMachine_t*** arr = nullptr;
            if (type == ZUR_MTYPE_VM) {
                count = &out->vmCount;
                arr = &out->vms;
            } else if (type == ZUR_MTYPE_HYPERVISOR) {
                count = &out->hvCount;
                arr = &out->hvs;
            } else if (type == ZUR_MTYPE_PM) {
                count = &out->pmCount;
                arr = &out->pms;
            }
            // An unknown type, or a second array of a type already taken, is dropped. Overwriting
            // the pointer in out would leak the first array.
            if (arr == nullptr || *arr != nullptr) {
                freeInventoryEntry(e);
                continue;
            }
            *count = e->count;
            *arr = recs;
            // The array now belongs to out, so just the entry is freed and freeInventoryEntry is
            // skipped.
            free(e);
            continue;
        } else if (e->kind == WMC_INV_TEMPLATES && e->count > 0 && out->templates == nullptr) {
            out->templateCount = e->count;
            out->templates = reinterpret_cast<zurTemplate_t**>(e->records);
            free(e);
            continue;
        }
        freeInventoryEntry(e);
    }
    queued = 0;
    unlockQueue();
    if (taken == 0)
        return 1;
    // One failed entry spoils the batch: applying part of it would make the machines of the other
    // arrays look vanished.
    if (failed) {
        wmc_free_inventory_batch(out);
        return -1;
    }
    return 0;
}

// ---- The pass -------------------------------------------------------------

namespace {

void applyBatch(const wmc_inventory_batch_t& b, int fromFile) {
    hTabIter it;
    // Machines live on from pass to pass, unlike groups and templates. They are marked here, ahead
    // of the updates, so that the cleaning at the end can tell which of them the batch did not
    // bring again.
    for (hEnt* e = h_firstEnt_(&wmcRm.machines, &it); e != nullptr; e = h_nextEnt_(&it))
        static_cast<mcb*>(e->hData)->flags |= WMC_MCB_STALE;
    // Groups are emptied before the configured templates because their lists point to those
    // templates. The updates below fill the tables again.
    emptyTab(&wmcRm.groups, freeRgcb);
    emptyTab(&wmcRm.templates, freeTcb);
    emptyTab(&wmcRm.vyTemplates, freeTemplateList);
    emptyTab(&wmcRm.libNames, finLinkData);
    _wmc_resmgr_update_templates(b.templateCount, b.templates);
    _wmc_resmgr_update_hvs(b.hvCount, b.hvs);
    _wmc_resmgr_update_vms(b.vmCount, b.vms);
    _wmc_resmgr_update_pms(b.pmCount, b.pms);
    // This runs after the updates because the group table was emptied above and the groups and
    // their types are known only now. Groups without a hypervisor bit are passed over.
    for (hEnt* e = h_firstEnt_(&wmcRm.groups, &it); e != nullptr; e = h_nextEnt_(&it)) {
        wmc_resgroup_t* rg = static_cast<rgcb*>(e->hData)->rg;
        if ((rg->type & (WMC_MTYPE_HV | WMC_MTYPE_HV_AS_PM)) == 0)
            continue;
        wmc_hvRg_t* conf = wmc_get_hv_rg_by_rgName(rg->name);
        if (conf != nullptr && wmcHasText(conf->templateName)) {
            // The copy is made before the old text is freed, so that the group keeps its former
            // template when memory runs out.
            char* copy = strdup(conf->templateName);
            if (copy != nullptr) {
                free(rg->hvtemplate);
                rg->hvtemplate = copy;
            }
        }
    }
    wmc_update_host_TTL();
    _wmc_resmgr_clean(fromFile);
    if (_gparams.debug) {
        _wmc_resmgr_print_rgtab(LOG_DEBUG2);
        _wmc_resmgr_print_machtab(LOG_DEBUG2);
        _wmc_resmgr_print_tmpltab(LOG_DEBUG2);
    }
}

}  // namespace

int wmc_update_inventory_ex(int fromFile) {
    static const char fn[] = "wmc_update_inventory_ex";
    // The lock is held for the whole pass, so that threads taking it see the tables before or
    // after a change, not the half-emptied state in applyBatch.
    WmcMachLock lock;
    int result = 0;
    wmc_inventory_batch_t batch = {};
    bool skipBookkeeping = false;
    if (!_wmc_isready() || !wmcRm.initialised) {
        // Nothing to apply and nothing learnt: the retrieval state stays.
        skipBookkeeping = true;
    } else if (fromFile) {
        if (hooks.replay_inventory == nullptr || hooks.replay_inventory(&batch) < 0) {
            _wmc_syslog(LOG_ERR, "%s: failed wmc_replay_inventoryLog()", fn);
            wmc_free_inventory_batch(&batch);
            result = -1;
        } else {
            applyBatch(batch, 1);
            // A replay from the file ends with -100 to keep it apart from a live pass. Being
            // negative, it also takes the branch for failures below, so replayed data does not
            // count as retrieved and the session is logged off.
            result = -100;
        }
    } else if (logon() < 0) {
        // A pass that cannot log on retrieved nothing.
        _wmc_syslog(LOG_DEBUG2, "%s: failed wmc_logon()", fn);
        result = -1;
    } else {
        int rc = wmc_retrieve_inventory(&batch);
        if (rc < 0) {
            _wmc_syslog(LOG_ERR, "%s: failed wmc_retrieve_inventory()", fn);
            result = -1;
        } else if (rc == 1) {
            _wmc_syslog(LOG_DEBUG2, "%s: inventory not retrieved yet", fn);
            // The querying thread has queued nothing yet. Neither success nor failure is known, so
            // the state stays, and the batch is still empty.
            return 0;
        } else {
            applyBatch(batch, 0);
        }
    }
    if (skipBookkeeping) {
        // as for "not retrieved yet": no file is written or deleted
    } else if (result < 0) {
        // The inventory is written when a good state turns bad. firstRetrieval is cleared right
        // after, so further failures in a row do not write again.
        if (!fromFile && wmcRm.firstRetrieval != 0 && hooks.write_inventory != nullptr &&
            hooks.write_inventory() < 0)
            _wmc_syslog(LOG_ERR, "%s: failed wmc_resmgr_log_inventoryLog()", fn);
        wmcRm.firstRetrieval = 0;
        wmc_unset_state(WMC_STATE_INVENTORY_RETRIEVED);
        // Logging off makes the next pass log on afresh instead of going on with a session that
        // may be broken.
        logoff();
    } else if (wmcRm.firstRetrieval == 0) {
        if ((wmc_get_state() & (WMC_STATE_FREEZE_EVENTS | WMC_STATE_SHUTDOWN)) == 0 &&
            hooks.cleanup_inventory_file != nullptr)
            hooks.cleanup_inventory_file();
        // Kept through later good passes, so it gives the start of the current good period rather
        // than the time of the last pass.
        wmcRm.firstRetrieval = kx_time();
        _wmc_or_state(WMC_STATE_INVENTORY_RETRIEVED);
    }
    wmc_free_inventory_batch(&batch);
    if (_gparams.debug)
        wmc_dump_backlogs();
    return result;
}

int wmc_update_inventory(int force) {
    time_t now = kx_time();
    long interval = _gparams.interval_updating_inventory;
    // A skipped pass returns the interval, a positive number, which sets it apart from 0 and the
    // negative failures. With an interval of 60 and a last pass at 1000, a call at 1030 returns 60
    // and one at 1060 runs.
    if (!force && wmcRm.lastPass != 0 && now - wmcRm.lastPass < interval)
        return static_cast<int>(interval);
    // Noted before the pass, so a failed one also waits out the interval unless the caller forces
    // it.
    wmcRm.lastPass = now;
    return wmc_update_inventory_ex(0);
}

int wmc_update_inventory_first_time(void) {
    // An empty queue gives 0 as well, so the inventory file is tried only after a real failure,
    // not while the first query is still running.
    int rc = wmc_update_inventory_ex(0);
    if (rc >= 0)
        return 0;
    return wmc_update_inventory_ex(1) >= 0 ? 0 : -1;
}

int wmc_resmgr_is_QEP_available(void) {
    return wmcRm.firstRetrieval != 0 ? 1 : 0;
}

time_t wmc_get_initialTimeInventoryRetrieved(void) {
    return wmcRm.firstRetrieval;
}

int wmc_get_current_summary(wmc_summary_t* out) {
    if (out == nullptr)
        return -1;
    *out = wmcRm.summary;
    return 0;
}

// ---- Templates --------------------------------------------------------------

int _wmc_add_QEPtemplate_by_name(tcb* b) {
    if (b == nullptr || b->tmpl == nullptr || !wmcHasText(b->tmpl->tname))
        return -1;
    int isNew = 0;
    hEnt* e = h_addEnt_(&wmcRm.libNames, b->tmpl->tname, &isNew);
    if (e == nullptr)
        return -1;
    // Several library templates can share a tname, so each entry holds a list. If the list cannot
    // be made, the entry is removed again, because the readers expect a list in every entry they
    // find.
    if (e->hData == nullptr && (e->hData = initLink()) == nullptr) {
        h_rmEnt_(&wmcRm.libNames, e);
        return -1;
    }
    return inLink(static_cast<link_t*>(e->hData), b);
}

int _wmc_resmgr_addtmpl(tcb* b) {
    static const char fn[] = "_wmc_resmgr_addtmpl";
    if (b == nullptr || b->tmpl == nullptr || b->tmpl->tid == nullptr)
        return -1;
    // On 0 the table owns the control block; on -1 it stays with the caller, who frees it as
    // _wmc_resmgr_update_templates does.
    WmcMachLock lock;
    int isNew = 0;
    hEnt* e = h_addEnt_(&wmcRm.templates, b->tmpl->tid, &isNew);
    if (e == nullptr)
        return -1;
    if (!isNew) {
        if (_gparams.debug)
            _wmc_syslog(LOG_DEBUG, "%s: template %s already exists, ignore it", fn, b->tmpl->tid);
        return -1;
    }
    e->hData = b;
    // A failure here is logged and no more: the template can still be found by its tid, just not
    // by its tname.
    if (_wmc_add_QEPtemplate_by_name(b) < 0)
        _wmc_syslog(LOG_ERR, "%s: failed _wmc_add_QEPtemplate_by_name(%s)", fn, wmcOrEmpty(b->tmpl->tname));
    return 0;
}

int _wmc_resmgr_update_templates(int count, zurTemplate_t** records) {
    static const char fn[] = "_wmc_resmgr_update_templates";
    WmcMachLock lock;
    for (int i = 0; i < count && records != nullptr; i++) {
        const zurTemplate_t* zt = records[i];
        if (zt == nullptr || !wmcHasText(zt->id) || !wmcHasText(zt->name)) {
            if (_gparams.debug)
                _wmc_syslog(LOG_DEBUG,
                            "%s: one of following template fields are not valid, templateID <%s>, templateName <%s> "
                            ", ignore it",
                            fn, zt != nullptr ? wmcOrEmpty(zt->id) : "", zt != nullptr ? wmcOrEmpty(zt->name) : "");
            continue;
        }
        // The first record of an id wins. Testing before the control block is made saves building
        // one that would be thrown away.
        if (h_getEnt_(&wmcRm.templates, zt->id) != nullptr) {
            if (_gparams.debug)
                _wmc_syslog(LOG_DEBUG, "%s: same template <%s> name <%s> appear twice, ignore this one", fn, zt->id,
                            zt->name);
            continue;
        }
        tcb* b = _wmc_create_tcb(zt);
        if (b == nullptr) {
            _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
            continue;
        }
        if (_wmc_resmgr_addtmpl(b) < 0)
            _wmc_free_tcb(b);
    }
    // This waits until the loop is done, so that all records of the batch can be found by id and
    // by name.
    wmc_populate_rvTemplates();
    return 0;
}

int wmc_add_template_by_name(wmc_template_t* t) {
    if (t == nullptr || !wmcHasText(t->name))
        return -1;
    // On 0 the list of that name owns the template and frees it later. With -2, for an id already
    // in the list, and with -1 it was not added and stays with the caller.
    WmcMachLock lock;
    int isNew = 0;
    hEnt* e = h_addEnt_(&wmcRm.vyTemplates, t->name, &isNew);
    if (e == nullptr)
        return -1;
    if (e->hData == nullptr && (e->hData = initLink()) == nullptr) {
        h_rmEnt_(&wmcRm.vyTemplates, e);
        return -1;
    }
    auto* list = static_cast<link_t*>(e->hData);
    linkiter_t it;
    traverseInit(list, &it);
    for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it))
        if (wmc_compare_template_with_id(static_cast<wmc_template_t*>(p), t) == 0)
            return -2;
    if (inLink(list, t) < 0)
        return -1;
    if (wmcHasText(t->resgroup)) {
        // The group is made if it does not exist yet. Bit 0x1 of kind makes it a VM group,
        // otherwise it gets the type of physical machines. A failure here does not undo the entry
        // by name.
        rgcb* g = wmc_add_resourceGroup(t->resgroup, (t->kind & 0x1) != 0 ? WMC_MTYPE_VM : WMC_MTYPE_PM, 0);
        if (g != nullptr)
            _wmc_resgroup_add_template(g, t);
    }
    return 0;
}

tcb* _wmc_resmgr_get_tcb(const char* tid) {
    WmcMachLock lock;
    if (!wmcRm.initialised || !wmcHasText(tid))
        return nullptr;
    hEnt* e = h_getEnt_(&wmcRm.templates, tid);
    return e != nullptr ? static_cast<tcb*>(e->hData) : nullptr;
}

link_t* _wmc_get_QEPtemplates_by_name(const char* tname) {
    if (!wmcRm.initialised || !wmcHasText(tname))
        return nullptr;
    hEnt* e = h_getEnt_(&wmcRm.libNames, tname);
    return e != nullptr ? static_cast<link_t*>(e->hData) : nullptr;
}

link_t* wmc_get_templatelink_by_name(const char* name) {
    if (!wmcRm.initialised || !wmcHasText(name))
        return nullptr;
    // The list is the table's own and must not be given back with finLink, unlike the one from
    // wmc_getalltmpl.
    hEnt* e = h_getEnt_(&wmcRm.vyTemplates, name);
    return e != nullptr ? static_cast<link_t*>(e->hData) : nullptr;
}

wmc_template_t* wmc_get_1stTemplate_by_name(const char* name) {
    WmcMachLock lock;
    return static_cast<wmc_template_t*>(visitLink(wmc_get_templatelink_by_name(name)));
}

const char* wmc_get_templateID_by_name(const char* name, const char* group) {
    if (!wmcHasText(name) || !wmcHasText(group))
        return nullptr;
    WmcMachLock lock;
    if (lock.rc < 0 || !wmcRm.initialised)
        return nullptr;
    // The configured templates carry the VY names; the library's records
    // only their own.
    const char* found = nullptr;
    // Takes the first template of the list that belongs to the group and has an id. found is
    // shared with the loops outside, which stop as soon as it is set. The id returned is borrowed
    // from the template.
    auto firstOfGroup = [&](link_t* list) {
        linkiter_t it;
        traverseInit(list, &it);
        for (void* p = traverseLink(&it); p != nullptr && found == nullptr; p = traverseLink(&it)) {
            auto* t = static_cast<wmc_template_t*>(p);
            if (wmcHasText(t->name) && wmcHasText(t->resgroup) && wmcHasText(t->tid) && strcmp(t->resgroup, group) == 0)
                found = t->tid;
        }
    };
    if (strcasecmp(name, "any") != 0) {
        firstOfGroup(wmc_get_templatelink_by_name(name));
        return found;
    }
    // For "any" all names are searched in the order of the hash table, so with several matches it
    // is not the order of the settings that decides.
    hTabIter it;
    for (hEnt* e = h_firstEnt_(&wmcRm.vyTemplates, &it); e != nullptr && found == nullptr; e = h_nextEnt_(&it))
        firstOfGroup(static_cast<link_t*>(e->hData));
    return found;
}

int wmc_tmpl_has_mtype_by_name(const char* name, int mtype) {
    if (!wmcHasText(name) || (mtype & (WMC_MTYPE_HV | WMC_MTYPE_PM)) == 0)
        return 0;
    // If both bits are asked for, the hypervisor bit decides. A set bit in kind or tattrib rules a
    // template out: for physical machines, 0x1, a template of kind 0x1 does not count, while one
    // with kind 0 and tattrib 0 gives 1.
    uint32_t wanted = (mtype & WMC_MTYPE_HV) != 0 ? 0x2 : 0x1;
    WmcMachLock lock;
    link_t* all = nullptr;
    link_t* candidates;
    if (strcasecmp(name, "any") == 0)
        candidates = all = wmc_getalltmpl();
    else
        candidates = wmc_get_templatelink_by_name(name);
    int answer = 0;
    linkiter_t it;
    traverseInit(candidates, &it);
    for (void* p = traverseLink(&it); p != nullptr && answer == 0; p = traverseLink(&it)) {
        auto* t = static_cast<wmc_template_t*>(p);
        if ((static_cast<uint32_t>(t->kind) & wanted) == 0 && (t->tattrib & wanted) == 0)
            answer = 1;
    }
    finLink(all);
    return answer;
}

int wmc_reset_alltemplate_res_attributes(void) {
    if (_wmc_lock_machtab() < 0)
        return -1;
    hTabIter it;
    for (hEnt* e = h_firstEnt_(&wmcRm.groups, &it); e != nullptr; e = h_nextEnt_(&it)) {
        wmc_resgroup_t* rg = static_cast<rgcb*>(e->hData)->rg;
        // The groups let go of their templates first, since emptyTab below frees them and the
        // lists would point to freed memory.
        finLink(rg->templates);
        rg->templates = initLink();
    }
    emptyTab(&wmcRm.vyTemplates, freeTemplateList);
    for (hEnt* e = h_firstEnt_(&wmcRm.templates, &it); e != nullptr; e = h_nextEnt_(&it)) {
        wmc_template_t* t = static_cast<tcb*>(e->hData)->tmpl;
        // The library's templates stay, but lose their resources. The count has to go back to 0
        // together with the pointer, or a reader would walk a null array.
        free(t->res);
        t->res = nullptr;
        t->nres = 0;
    }
    return _wmc_unlock_machtab();
}

// ---- Machine table -----------------------------------------------------------

int _wmc_resmgr_addmach(mcb* b, int isNew) {
    static const char fn[] = "_wmc_resmgr_addmach";
    if (b == nullptr || b->machine == nullptr || b->machine->machid == nullptr)
        return -1;
    // A partial block may have type 0. It gets an entry by id and one by name, but does not join
    // the VM or host list and has no backlog restored.
    bool partial = (b->flags & WMC_MCB_PARTIAL) != 0;
    if (!partial && b->machine->type == 0)
        return -1;
    WmcMachLock lock;
    int fresh = 0;
    hEnt* e = h_addEnt_(&wmcRm.machines, b->machine->machid, &fresh);
    if (e == nullptr)
        return -1;
    if (!fresh) {
        _wmc_syslog(LOG_DEBUG, "%s: machine %s already exists in machine table, ignore it", fn, b->machine->machid);
        return -1;
    }
    // From here on the table owns the block. On the earlier -1 returns it stays with the caller.
    e->hData = b;
    const char* key = wmcHnameKey(b);
    if (*key != '\0') {
        // If two machines share a name, the later one takes over the entry. _wmc_resmgr_rmmach
        // allows for that.
        hEnt* h = h_addEnt_(&wmcRm.hnames, key, nullptr);
        if (h != nullptr)
            h->hData = b;
    }
    if (partial)
        return 0;
    uint32_t type = b->machine->type;
    if (isNew && (type & (WMC_MTYPE_VM | WMC_MTYPE_HV | WMC_MTYPE_PM | WMC_MTYPE_HV_AS_PM)) != 0)
        _wmc_restore_backlog(b);
    // Only exactly the VM type goes to the VM list; _wmc_resmgr_rmmach must choose the list in the
    // same way, so the type may not cross that line while the block is linked.
    listInsertEntryAtBack(type == WMC_MTYPE_VM ? wmcRm.vmList : wmcRm.hostList, &b->links);
    return 0;
}

void _wmc_resmgr_rmmach(mcb* b) {
    if (b == nullptr)
        return;
    // The entry in the machine table is not touched here and the block is freed at the end, so the
    // caller has to remove that entry itself, as _wmc_resmgr_rmmach_byid does.
    WmcMachLock lock;
    const char* key = wmcHnameKey(b);
    if (*key != '\0') {
        hEnt* h = h_getEnt_(&wmcRm.hnames, key);
        // The entry may meanwhile belong to another machine of the same name, which must stay
        // reachable.
        if (h != nullptr && h->hData == b)
            h_rmEnt_(&wmcRm.hnames, h);
    }
    if ((b->flags & WMC_MCB_PARTIAL) == 0 && b->machine != nullptr) {
        list_t* l = b->machine->type == WMC_MTYPE_VM ? wmcRm.vmList : wmcRm.hostList;
        // A null forw marks a block that was not linked into a list.
        if (b->links.forw != nullptr && l != nullptr)
            listRemoveEntry(l, &b->links);
        if ((b->machine->type & WMC_MTYPE_HV) != 0) {
            linkiter_t it;
            // VMs point back to their hypervisor. These pointers are cleared before the block is
            // freed, or they would refer to freed memory. In allvmlink a VM may already point to
            // another hypervisor, and that pointer is kept.
            traverseInit(b->allvmlink, &it);
            for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it))
                if (static_cast<mcb*>(p)->hyper == b)
                    static_cast<mcb*>(p)->hyper = nullptr;
            traverseInit(b->vmlink, &it);
            for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it))
                static_cast<mcb*>(p)->hyper = nullptr;
        }
    }
    _wmc_free_mcb(b);
}

void _wmc_resmgr_rmmach_byid(const char* machid) {
    if (!wmcHasText(machid))
        return;
    WmcMachLock lock;
    hEnt* e = h_getEnt_(&wmcRm.machines, machid);
    if (e == nullptr)
        return;
    // The block is fetched before the entry goes, since the entry cannot be read afterwards.
    auto* b = static_cast<mcb*>(e->hData);
    h_rmEnt_(&wmcRm.machines, e);
    _wmc_resmgr_rmmach(b);
}

mcb* _wmc_getmcbbyid(const char* machid) {
    if (machid == nullptr)
        return nullptr;
    WmcMachLock lock;
    if (!wmcRm.initialised)
        return nullptr;
    hEnt* e = h_getEnt_(&wmcRm.machines, machid);
    return e != nullptr ? static_cast<mcb*>(e->hData) : nullptr;
}

wmc_machine_t* wmc_getmachinebyid(const char* machid) {
    mcb* b = _wmc_getmcbbyid(machid);
    return b != nullptr ? b->machine : nullptr;
}

mcb* wmc_getmcb_byhname(const char* host) {
    if (!wmcHasText(host))
        return nullptr;
    WmcMachLock lock;
    if (!wmcRm.initialised)
        return nullptr;
    // The table is asked with the official host name, or with the name as given when none is
    // found. The official name is a copy and is freed after the look-up.
    char* official = _wmc_get_hname(host);
    hEnt* e = h_getEnt_(&wmcRm.hnames, official != nullptr ? official : host);
    free(official);
    return e != nullptr ? static_cast<mcb*>(e->hData) : nullptr;
}

wmc_machine_t* wmc_getmachine_byhname(const char* host) {
    mcb* b = wmc_getmcb_byhname(host);
    return b != nullptr ? b->machine : nullptr;
}

wmc_machine_t* wmc_get_machine_by_id_ex(const char* id, int mtype, int report) {
    if (!wmcHasText(id))
        return nullptr;
    mcb* b = _wmc_getmcbbyid(id);
    // Hosts have their host name as machine id, so a miss is tried again with the official name. A
    // VM id is no host name, so the VM bit turns this off. mtype does not filter the result: a
    // machine of another type is returned too.
    if (b == nullptr && (mtype & WMC_MTYPE_VM) == 0) {
        char* official = _wmc_get_hname(id);
        if (official != nullptr)
            b = _wmc_getmcbbyid(official);
        free(official);
    }
    if (b == nullptr || b->machine == nullptr) {
        if (report)
            _wmc_syslog(LOG_ERR, "%s: machine <%s> not found", "wmc_get_machine_by_id_ex", id);
        return nullptr;
    }
    return b->machine;
}

wmc_machine_t* wmc_get_machine_by_id(const char* id, int mtype) {
    return wmc_get_machine_by_id_ex(id, mtype, 0);
}

char* wmc_get_hname_by_machineid(const char* id) {
    WmcMachLock lock;
    mcb* b = _wmc_getmcbbyid(id);
    if (b == nullptr || b->machine == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: machine <%s> not found", "wmc_get_hname_by_machineid", wmcOrEmpty(id));
        return nullptr;
    }
    const wmc_machine_t* m = b->machine;
    // A VM may have no host name yet, which gives null without a log entry. The caller frees the
    // name returned.
    if (m->type == WMC_MTYPE_VM)
        return wmcHasText(m->hname) ? strdup(m->hname) : nullptr;
    return _wmc_strdup(m->machid);
}

char* wmc_get_ZUR_machineId(const char* host) {
    if (!wmcHasText(host))
        return nullptr;
    WmcMachLock lock;
    char* official = _wmc_get_hname(host);
    mcb* b = _wmc_getmcbbyid(official != nullptr ? official : host);
    free(official);
    if (b == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: machine <%s> not found", "wmc_get_ZUR_machineId", host);
        return nullptr;
    }
    // machineId is a second id kept in the control block, apart from the machid used as table key.
    // The caller frees the copy; null can also mean that the machine is known but has no such id.
    return wmcHasText(b->machineId) ? strdup(b->machineId) : nullptr;
}

link_t* wmc_getallmachines(void) {
    WmcMachLock lock;
    if (lock.rc < 0 || !wmcRm.initialised)
        return nullptr;
    // This walks the table, so partial blocks are included, which wmc_getallvms and
    // wmc_getallhosts leave out because they walk the lists. The caller gives the list back with
    // finLink; the machines stay with the table.
    link_t* out = initLink();
    if (out != nullptr)
        collect(&wmcRm.machines, out, false);
    return out;
}

link_t* wmc_getallvms(void) {
    WmcMachLock lock;
    if (lock.rc < 0 || !wmcRm.initialised)
        return nullptr;
    link_t* out = initLink();
    if (out != nullptr)
        collectList(wmcRm.vmList, out);
    return out;
}

link_t* wmc_getallhosts(void) {
    WmcMachLock lock;
    if (lock.rc < 0 || !wmcRm.initialised)
        return nullptr;
    link_t* out = initLink();
    if (out != nullptr)
        collectList(wmcRm.hostList, out);
    return out;
}

link_t* wmc_getalltmpl(void) {
    WmcMachLock lock;
    if (lock.rc < 0 || !wmcRm.initialised)
        return nullptr;
    link_t* out = initLink();
    if (out != nullptr)
        collect(&wmcRm.vyTemplates, out, true);
    return out;
}

// ---- Dynamic VM names --------------------------------------------------------

const char* wmc_gen_dyn_vm_name(void) {
    // The buffer is static, so the next call overwrites the name and a caller that needs it longer
    // must copy it. With prefix "dyn" and the counter at 41 the name is "dyn_42" and the counter
    // becomes 42.
    static char name[512];
    long n = wmcRm.dynCounter + 1;
    wmc_set_dyn_vm_counter(n);
    snprintf(name, sizeof name, "%s_%ld", wmcRm.firstVmPrefix != nullptr ? wmcRm.firstVmPrefix : kWmcDefaultVmPrefix,
             n);
    return name;
}

long wmc_get_dyn_vm_counter(void) {
    return wmcRm.dynCounter;
}

void wmc_set_dyn_vm_counter(long value) {
    // Values above 999999 start the count again. From 999999 the next name still ends in 1000000,
    // the counter falls to 0, and the name after that ends in 1.
    wmcRm.dynCounter = value > 999999 ? 0 : value;
}

int wmc_is_vm_created_by_dyn(const char* name, int firstPrefixOnly, long* number) {
    std::string prefix;
    const char* digits = nullptr;
    if (!splitDynName(name, &prefix, &digits))
        return 0;
    // With firstPrefixOnly the prefix must be the one used for new names, compared without regard
    // to case. Otherwise any prefix in the configured set will do.
    if (firstPrefixOnly) {
        if (wmcRm.firstVmPrefix == nullptr || strcasecmp(prefix.c_str(), wmcRm.firstVmPrefix) != 0)
            return 0;
    } else if (!wmcRm.setsMade || h_getEnt_(&wmcRm.vmPrefixSet, prefix.c_str()) == nullptr) {
        return 0;
    }
    if (number != nullptr) {
        char* end = nullptr;
        // The whole rest must be a number, or 0 is reported: "dyn_0042" gives 42, "dyn_42x" gives
        // 0. The answer is still 1 in both cases, since the prefix alone decides it.
        long v = strtol(digits, &end, 10);
        *number = end != digits && *end == '\0' ? v : 0;
    }
    return 1;
}

// ---- Prints -------------------------------------------------------------------

void _wmc_resmgr_print_rgtab(int level) {
    // The lock keeps a pass from emptying the table during the walk; the two prints below take it
    // for the same reason.
    WmcMachLock lock;
    _wmc_syslog(level, "%s: print out all resource group", "_wmc_resmgr_print_rgtab");
    hTabIter it;
    for (hEnt* e = h_firstEnt_(&wmcRm.groups, &it); e != nullptr; e = h_nextEnt_(&it))
        wmc_print_resgroup(level, static_cast<rgcb*>(e->hData)->rg);
}

void _wmc_resmgr_print_machtab(int level) {
    static const char fn[] = "_wmc_resmgr_print_machtab";
    WmcMachLock lock;
    _wmc_syslog_ex(level, fn, "%s: # of all machines %d", fn, wmcRm.machines.numEnts);
    hTabIter it;
    for (hEnt* e = h_firstEnt_(&wmcRm.machines, &it); e != nullptr; e = h_nextEnt_(&it))
        _wmc_print_mcb(level, static_cast<mcb*>(e->hData));
}

void _wmc_resmgr_print_tmpltab(int level) {
    static const char fn[] = "_wmc_resmgr_print_tmpltab";
    WmcMachLock lock;
    _wmc_syslog_ex(level, fn, "%s: # of all templates %d", fn, wmcRm.templates.numEnts);
    hTabIter it;
    for (hEnt* e = h_firstEnt_(&wmcRm.templates, &it); e != nullptr; e = h_nextEnt_(&it))
        _wmc_print_tcb(level, static_cast<tcb*>(e->hData));
}

void wmc_dump_inventory(void) {
    if (_gparams.debug)
        _wmc_resmgr_print_machtab(LOG_DEBUG2);
}
