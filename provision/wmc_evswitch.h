// Switching the event file: the records of the requests still active carried
// into a new live file, the rest archived in history files "<event file>.1"
// (newest) up to ".maxFiles". Driven by the provisioning manager's periodic
// pass and by the start-up recovery.
#pragma once

// The limits from the settings (maxFiles, minInterval, maxReqs).
void wmc_init_event_parameters(void);
// Each value above 0 replaces its limit (else a warning keeps the old one);
// the last switch time becomes now.
void wmc_event_switch_setting(int maxFiles, int minInterval, int maxReqs);
// One more request cleaned out of the manager.
void wmc_event_counter_increase(void);
// The counter to maxReqs / 2 after a failed start, else to 0.
void wmc_event_reset_counter(int failed);
long wmc_event_counter(void);
// 1 while a switch thread runs or waits to be completed.
int wmc_event_is_switching(void);
// 1 when a switch is due; completes a switch whose thread has ended.
int wmc_event_is_need_switch(void);
// Starts a switch: 0, or -1 (nothing started, the live file untouched).
int wmc_event_switch(void);
// No new switch starts; a running one stops at its next record. 0.
int wmc_event_disable_switch_events(void);
// When a switch is due: the switch started and the counter reset. The event
// stream stays open; the thread moves it to the new file when that replaces
// the live one.
void wmc_event_switch_if_due(void);
// Waits until a running switch thread has ended (its "alive" flag) and
// completes the switch; the answer of wmc_event_is_need_switch.
int wmc_event_switch_wait(void);
// The switch's limits, counter and records as in a new process, once a
// running switch has ended and been completed.
void wmc_event_switch_reset(void);
