// The provisioning manager: the requests the module accepted, their machines
// and their library actions, from acceptance to clean-up.
#pragma once

// Finished requests kept before the oldest are cleaned out; the event log's
// switching reads it too.
extern int wmc_provisioning_max_requests_finished;

// Starts the manager (finishing a running one first): 0, or -1.
int wmc_provmgr_init(void);
// Finishes it: 0; -1 when it was not running.
int wmc_provmgr_fini(void);
// Sets the manager's parameters from the settings block; returns the
// lost-action window in seconds.
int wmc_init_provision_parameters(void);
