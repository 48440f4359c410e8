// The provisioning module's resets (see wmc_state_resets.h). Entered from the
// settings up: the resets run in the opposite order, so the module finishes
// (its library thread stopped) before the requests, tables and settings it
// works on go.
#include "provision/wmc_state_resets.h"

#include <climits>

#include "base/state_resets.h"
#include "provision/rv_zur.h"
#include "provision/wmc.h"
#include "provision/wmc_conf.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_log.h"
#include "provision/wmc_evswitch.h"
#include "provision/wmc_params.h"
#include "provision/wmc_provmgr.h"
#include "provision/wmc_provmgr_internal.h"
#include "provision/wmc_records.h"
#include "provision/wmc_resmgr.h"

namespace {

void closeLibrary() {
    rv_fini_zur();
}

void clearRecordTables() {
    wmc_set_record_tables(nullptr);
}

void closeEventLog() {
    wmc_event_fini(0);
}

void dropMachineTables() {
    _wmc_resmgr_fini();
    wmc_set_resmgr_hooks(nullptr);
}

// The manager's requests, and its settings back to their defaults.
void dropRequests() {
    wmc_provmgr_fini();
    wmc_provisioning_max_requests_finished = 5000;
    wmc_provisioning_timeout_in_sec = INT_MAX;
    wmc_provisioning_clean_period_in_sec = 1800;
    hasOutstandingProvActions = 0;
}

}  // namespace

void wmc_enter_state_resets(void) {
    dok::addStateReset("wmc_params", _wmc_params_reset);
    dok::addStateReset("wmc_log", wmc_syslog_reset);
    dok::addStateReset("rv_zur", closeLibrary);
    dok::addStateReset("wmc_provres", wmc_finiProvisionableResTab);
    dok::addStateReset("wmc_conf", wmc_fini_rv_conf);
    dok::addStateReset("wmc_templates", clearRecordTables);
    dok::addStateReset("wmc_eventlog", closeEventLog);
    dok::addStateReset("wmc_evswitch", wmc_event_switch_reset);
    dok::addStateReset("wmc_resmgr", dropMachineTables);
    dok::addStateReset("wmc_provmgr_calls", wmcPmResetFetchTimes);
    dok::addStateReset("wmc_provmgr_replay", wmcPmResetReplay);
    dok::addStateReset("wmc_provmgr", dropRequests);
    dok::addStateReset("wmc_zurthread", wmc_zurThread_reset);
    dok::addStateReset("wmc", wmc_fini);
}
