// The provisioning module's event log: the names of the event and inventory
// files in the work directory, the one stream of the live event file, the user
// the files are touched as, the lock around every open, close and write, and
// the logging operations that append one record each.
#pragma once

#include <cstdio>
#include <ctime>
#include <sys/types.h>

#include "provision/wmc_event.h"
#include "provision/wmc_log.h"

// Open modes of _wmc_open_event_file.
enum { WMC_EVENT_OPEN_READ = 1, WMC_EVENT_OPEN_APPEND = 2, WMC_EVENT_OPEN_WRITE = 3 };

// Longest derived path (history names included) plus one.
inline constexpr int kWmcEvPathMax = 256;

// Set-up and files.
// Builds every file name, initialises the locks and marks the module
// initialised; -1 for an empty version or directory (logged) or a path too
// long.
int wmc_event_init(const char* version, const char* workdir, const char* name);
// The user to return to and the user the files are created, moved and closed
// as.
void wmc_event_set_user(uid_t daemonUid, uid_t eventUid);
// "vy.events".
const char* wmc_event_get_filename(void);
// Closes the event stream and forgets every name.
void wmc_event_fini(int asEventUser);
// A stream in the mode (1 read, 2 append, 3 write; the header is written
// into an empty file), 0644; null on failure (logged).
FILE* _wmc_open_event_file(const char* path, int mode, int asEventUser);
// Closes *fp (a stream not open is left alone: 0) and clears it; -1 after a
// failed close.
int _wmc_event_close_file(FILE** fp, const char* path, int asEventUser);
int wmc_event_open_read(int asEventUser);
int wmc_event_open_append(int asEventUser);
int wmc_event_close_file(int asEventUser);
// 1 when the event stream is at its end or closed.
int wmc_event_is_EOF(void);
// The next record of the event stream (see _wmc_get_event_record_ex).
wmc_eventrec_t* wmc_get_event_record(int* lineNum);
// Closes the event stream, stores the event file's size and reopens it for
// appending; 0 or -1.
int wmc_getCurVyEventLogPos(long* size);

// Writing: stamps the module version and the time (0: now) into the record,
// writes it to the event stream and flushes it under the event-file lock. A
// record that cannot be written whole leaves nothing of itself in the file.
int _wmc_puteventrec_ex2(wmc_eventrec_t* rec, const char* caller, time_t when);
int _wmc_puteventrec_ex(wmc_eventrec_t* rec, const char* caller);

// Logging operations: 0, or -1 (bad arguments, module not initialised or
// event file not open, failed write).
int wmc_log_provreq_new(const char* reqID, wmc_prov_request_t* req);
int wmc_log_provreq_fini(const char* reqID, int state, const char* message);
int wmc_log_provreq_del(const char* reqID, int flags);
int wmc_log_set_workinfo(const char* machine, const char* workinfo);
int wmc_log_step_insert(const char* reqID, int subreqID, int stepID);
int wmc_log_action_new(const char* reqID, int subreqID, int stepID, int actionID, wmc_prov_action_t* action);
int wmc_log_action_trigger_ex(const char* reqID, int subreqID, int stepID, int actionID, const char* zurActionId,
                              const char* machid, time_t when);
int wmc_log_action_trigger(const char* reqID, int subreqID, int stepID, int actionID, const char* zurActionId,
                           const char* machid);
int wmc_log_action_fini(const char* reqID, int subreqID, int stepID, int actionID, int state);
int wmc_log_provreq_clean(const char* reqID);
int wmc_log_switchLog(const char* text);
int wmc_log_hostControlLog(const char* host, int opCode);
int wmc_log_host_ineligible(const char* host);
int wmc_log_host_eligible(const char* host);

namespace dok {
// What the inventory file and the switch share of the event log.
struct EventLogFiles {
    const char* eventFile;
    const char* switchTemp;   // "<event file>.temp"
    const char* switchTemp1;  // "<event file>.temp.1"
    const char* switchZero;   // "<event file>.0"
    const char* inventory;    // "<workdir>/vy.inventory"
    const char* inventoryTmp;
    const char* inventoryBack;
};
// The names built by wmc_event_init; every one null before it.
EventLogFiles eventLogFiles();
// Whether wmc_event_init succeeded (and fini has not run since).
bool eventLogInitialised();
// The module version stamped into records.
const char* eventLogVersion();
// The lock around every open, close and write of the module's files.
wmc_resource_ent_t* eventFileLock();
// Whether the event stream is open for appending.
bool eventStreamAppending();
// Under the event-file lock: when the event stream is open for appending,
// closes it and appends to fresh from now on (true); otherwise false, and
// fresh stays the caller's.
bool replaceAppendStream(FILE* fresh);
// Switches to the event user (when asked) and back when it goes.
class AsEventUser {
public:
    explicit AsEventUser(int asEventUser);
    ~AsEventUser();
    AsEventUser(const AsEventUser&) = delete;
    AsEventUser& operator=(const AsEventUser&) = delete;

private:
    int previous_ = -1;
};
}  // namespace dok
