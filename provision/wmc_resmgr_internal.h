// The resource manager's one state, shared by its source files (not a
// public header).
#pragma once

#include "base/containers/obs_list.h"
#include "base/containers/queue.h"
#include "provision/wmc_log.h"
#include "provision/wmc_resmgr.h"

struct WmcResmgrState {
    int initialised;
    hTab machines;     // machine id -> mcb (owned)
    hTab hnames;       // host-name key -> mcb
    hTab groups;       // name -> rgcb (owned)
    hTab templates;    // library template id -> tcb (owned)
    hTab vyTemplates;  // VY name -> link_t of wmc_template_t (owned)
    hTab libNames;     // library template name -> link_t of tcb
    hTab backlog;      // id -> wmc_backlog_t (owned)
    int backlogMade;
    hTab vmRgSet;
    hTab vmPrefixSet;
    int setsMade;
    char* firstVmPrefix;
    long dynCounter;
    long minTtl;
    list_t* vmList;
    list_t* hostList;
    queueLink_t* queue;
    time_t firstRetrieval;
    time_t lastPass;
    time_t lastBacklogClean;
    wmc_summary_t summary;
    wmc_resource_ent_t machLock;
    wmc_resource_ent_t queueLock;
};
extern WmcResmgrState wmcRm;

// The host-name table key of a control block ("" for none).
const char* wmcHnameKey(const mcb* b);
bool wmcHasText(const char* s);
const char* wmcOrEmpty(const char* s);
// The control block of a machine record (null when not in the table).
mcb* wmcMcbOfMachine(const wmc_machine_t* m);

// The machine-table lock held for a scope.
struct WmcMachLock {
    int rc;
    WmcMachLock() : rc(_wmc_lock_machtab()) {}
    ~WmcMachLock() {
        if (rc == 0)
            _wmc_unlock_machtab();
    }
    WmcMachLock(const WmcMachLock&) = delete;
    WmcMachLock& operator=(const WmcMachLock&) = delete;
};
