// The inventory file "vy.inventory" in the module's work directory: the
// machines and templates the provisioning library last reported, one MACHINE
// or TEMPLATE record each, written whole through a temporary file and read
// back into library records when the library cannot be asked.
#pragma once

#include <cstdio>

#include "platform/zur/zur.h"
#include "provision/wmc_event.h"

// Growth step of the replay arrays.
inline constexpr int kWmcInvArrayStep = 100;

// Streams. The names come from wmc_event_init; -1 before it (logged).
int wmc_open_rv_inventory_file_ex(FILE** fp, int write, int tmp);
// The inventory file for reading; the temporary file for writing.
int wmc_open_rv_inventory_file(FILE** fp);
int wmc_open_rv_inventory_tmp_file(FILE** fp);
// Close and clear the stream (the temporary one flushed to disk first); -1
// when none is open or the close fails.
int wmc_close_rv_inventory_file(FILE** fp);
int wmc_close_rv_inventory_tmp_file(FILE** fp);
// Puts the temporary file in the inventory file's place; at every moment
// the inventory file is whole, old or new. 0 (also when there is no
// temporary file) or -1.
int wmc_finalize_rv_inventory_file(void);
// Removes the inventory file; 0, or -1 when it exists and cannot be removed.
int wmc_cleanup_rv_inventory_file(void);

// One record, stamped with the module version and the time, without the
// event-file lock and without a flush; 0 or -1.
int wmc_puteventrec_rv_inventory_file(FILE* fp, wmc_eventrec_t* rec);
// The next record of the stream (see _wmc_get_event_record_ex).
wmc_eventrec_t* wmc_geteventrec_rv_inventory_file(FILE* fp, int* lineNum);

// Writing the file.
int wmc_log_machineLog(FILE* fp, zurMachine_t* machine);
int wmc_log_templateLog(FILE* fp, zurTemplate_t* templ);
// Writes every machine, then every template, and replaces the file; nothing
// in reduced inventory mode. 0 or -1 (the old file stays).
int wmc_log_inventoryLog(int nMachines, zurMachine_t** machines, int nTemplates, zurTemplate_t** templates);

// Reading it back: new library records built from a record; 0 or -1.
int wmc_replay_machineLog(wmc_eventrec_t* rec, zurMachine_t** out);
int wmc_replay_templateLog(wmc_eventrec_t* rec, zurTemplate_t** out);
// Appends entry to *array, growing it by kWmcInvArrayStep slots; 0 or -1.
int wmc_add_entry_into_array(void* entry, void*** array, int* count, int* capacity);
// Reads the file into new arrays of VMs, hypervisors, physical machines and
// templates; a line that cannot be read is logged and skipped. 0, or -1 with
// the out-parameters untouched.
int wmc_replay_inventoryLog(int* nVms, zurMachine_t*** vms, int* nHvs, zurMachine_t*** hvs, int* nPms,
                            zurMachine_t*** pms, int* nTemplates, zurTemplate_t*** templates);

namespace dok {
// Release records built by the replay: through the library when it is
// loaded, else directly (they are plain heap records either way).
void freeReplayedMachine(zurMachine_t* m);
void freeReplayedTemplate(zurTemplate_t* t);
void freeReplayedMachines(int count, zurMachine_t** machines);
void freeReplayedTemplates(int count, zurTemplate_t** templates);
}  // namespace dok
