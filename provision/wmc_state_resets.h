// The provisioning module's resets, entered in the list of every library's
// resets (base/state_resets.h) for the test programs' main: the module
// finished, its tables, requests, event log, settings and library connection
// as in a new process.
#pragma once

// Enters the module's resets; entering them again changes nothing. Called by
// the init of the daemon's floor that runs the module and by the module's
// own test program.
void wmc_enter_state_resets(void);
