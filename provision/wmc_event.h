// The provisioning module's event records: one record per text line, the
// record types of the event file and of the inventory file, and the codec that
// writes one record to a stream and reads the next one back.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/containers/link.h"
#include "provision/wmc_request.h"

struct lineFile;

// The action state that counts as done in ACTION_FINI.
inline constexpr int kWmcActionDone = PROV_REQ_DONE;

// Record types: the number is what memory carries, the name what the file
// carries.
enum wmc_event_type {
    WMC_EVENT_PROVREQ_NEW = 1,
    WMC_EVENT_PROVREQ_FINI = 2,
    WMC_EVENT_PROVREQ_DEL = 3,
    WMC_EVENT_PROVREQ_CLEAN = 4,
    WMC_EVENT_PROVREQ_SETWORKINFO = 5,
    WMC_EVENT_SET_INSERT = 6,
    WMC_EVENT_ACTION_NEW = 7,
    WMC_EVENT_ACTION_TRIGGER = 8,
    WMC_EVENT_ACTION_FINI = 9,
    WMC_EVENT_SWITCH_LOG = 10,
    WMC_EVENT_MACHINE = 11,
    WMC_EVENT_TEMPLATE = 12,
    WMC_EVENT_HOSTCTRL = 13,
};
inline constexpr int kWmcEventTypeCount = 13;

// Capacities of the text fields, terminating NUL included; a value read must
// be shorter.
inline constexpr int kWmcEvTypeNameCap = 20;
inline constexpr int kWmcEvVersionCap = 12;
inline constexpr int kWmcEvReqIdCap = 64;
inline constexpr int kWmcEvWorkinfoCap = 24;
inline constexpr int kWmcEvMessageCap = 1024;
inline constexpr int kWmcEvTemplateCap = 128;
inline constexpr int kWmcEvIdCap = 40;
inline constexpr int kWmcEvHostCap = 1025;
inline constexpr int kWmcEvTextCap = 64;
inline constexpr int kWmcEvScriptCap = 512;
inline constexpr int kWmcEvScriptArgsCap = 4096;
inline constexpr int kWmcEvHvTypeCap = 512;

// The header line of every file: "#", a decimal, blanks to column 79 and a
// newline, 80 bytes in all.
inline constexpr int kWmcEvHeaderLen = 80;

struct wmc_ev_provreq_new_t {
    char reqID[kWmcEvReqIdCap];
    char workinfo[kWmcEvWorkinfoCap];
    char who[kWmcEvReqIdCap];
    int numSubReqs;
};
struct wmc_ev_provreq_fini_t {
    char reqID[kWmcEvReqIdCap];
    int failed;
    char message[kWmcEvMessageCap];
};
struct wmc_ev_provreq_del_t {
    char reqID[kWmcEvReqIdCap];
    int flags;
};
struct wmc_ev_provreq_clean_t {
    char reqID[kWmcEvReqIdCap];
};
struct wmc_ev_setworkinfo_t {
    char machine[kWmcEvReqIdCap];
    char workinfo[kWmcEvWorkinfoCap];
};
struct wmc_ev_step_insert_t {
    char reqID[kWmcEvReqIdCap];
    int subreqID;
    int stepID;
};
struct wmc_ev_action_new_t {
    char reqID[kWmcEvReqIdCap];
    int subreqID;
    int stepID;
    int actionID;
    int opcode;
    int mtype;
    char machid[kWmcEvReqIdCap];
    int vcpus;
    int memory;
    char templateName[kWmcEvTemplateCap];
    char host[kWmcEvReqIdCap];
    char sourcehv[kWmcEvReqIdCap];
    char chkpntfilename[kWmcEvReqIdCap];
};
struct wmc_ev_action_trigger_t {
    char reqID[kWmcEvReqIdCap];
    int subreqID;
    int stepID;
    int actionID;
    char zurActionId[kWmcEvReqIdCap];
    char machid[kWmcEvReqIdCap];
};
struct wmc_ev_action_fini_t {
    char reqID[kWmcEvReqIdCap];
    int subreqID;
    int stepID;
    int actionID;
    int failed;
};
struct wmc_ev_switch_log_t {
    char reqID[kWmcEvReqIdCap];  // the most recent request id, "0" for none
};
struct wmc_ev_machine_t {
    char id[kWmcEvIdCap];
    char name[kWmcEvHostCap];
    int mtype;  // 1 hypervisor, 2 physical machine, 3 VM
    int state;
    char hostName[kWmcEvHostCap];
    char text[kWmcEvTextCap];
    char resGroup[kWmcEvTemplateCap];
    char templateName[kWmcEvTemplateCap];
    char template2[kWmcEvIdCap];
    char scriptName[kWmcEvScriptCap];
    char scriptArgs[kWmcEvScriptArgsCap];
    char hvType[kWmcEvHvTypeCap];  // hypervisors only
    char hypervisor[kWmcEvIdCap];  // VMs only: the hypervisor's host name
    int pmFlag;                    // physical machines only
    int64_t createTime;
    int64_t lastPowerOff;
    int64_t lastPowerOn;
    int ncpus;
    int intAfterNcpus;
    int maxmem;
};
struct wmc_ev_template_t {
    char id[kWmcEvIdCap];
    char name[kWmcEvTemplateCap];
    int kind;
    int ttype;  // 1 resource-group template, 2 host-list template
    char resGroup[kWmcEvTemplateCap];
    int nhosts;
    char** hosts;  // nhosts heap names (each shorter than kWmcEvIdCap), owned by the record
};
struct wmc_ev_hostctrl_t {
    char host[kWmcEvHostCap];
    int opCode;  // 1 ineligible, 2 eligible again
};

// One record: zero-filled, large enough for any body.
struct wmc_eventrec_t {
    char version[kWmcEvVersionCap];
    int32_t type;
    int64_t time;
    union {
        wmc_ev_provreq_new_t provreqNew;
        wmc_ev_provreq_fini_t provreqFini;
        wmc_ev_provreq_del_t provreqDel;
        wmc_ev_provreq_clean_t provreqClean;
        wmc_ev_setworkinfo_t setWorkinfo;
        wmc_ev_step_insert_t stepInsert;
        wmc_ev_action_new_t actionNew;
        wmc_ev_action_trigger_t actionTrigger;
        wmc_ev_action_fini_t actionFini;
        wmc_ev_switch_log_t switchLog;
        wmc_ev_machine_t machine;
        wmc_ev_template_t tmpl;
        wmc_ev_hostctrl_t hostCtrl;
    };
};

// Writes one record line; 0, or -1 (an unknown type or a failed write,
// which may leave part of the line in the stream).
int _wmc_puteventrec(FILE* fp, wmc_eventrec_t* rec);
// The next record of the stream, or null at the end of the file and for a
// rejected line (logged). *lineNum grows by one for each call that read a
// line other than a "#" line. The record belongs to the calling thread's
// reading context and lives until that thread's next read. A last line
// without its newline was cut short by a writer that stopped and is not read.
wmc_eventrec_t* _wmc_get_event_record_ex(FILE* fp, int* lineNum);
// The same over a line-file handle: 0 with a new record in *out (the caller
// releases it with dok::freeEventRecord), 2 at the end of the file, -1 for a
// rejected line.
int _wmc_get_event_record_by_handler(lineFile* lf, int* lineNum, wmc_eventrec_t** out);
// The type number of a type name (exact), -1 for any other text.
int wmc_get_event_type(const char* name);
// The reqID of types 1 to 4 and 6 to 9; null for the others.
const char* wmc_event_retrieve_req_id(wmc_eventrec_t* rec);
// Parses the quoted text at *cursor into dest (capacity cap, the value must
// be shorter; not empty when nonEmpty) and moves *cursor past it and its
// separator; 0 or -1.
int _wmc_copyQStr(char** cursor, int cap, int nonEmpty, char* dest, const char* caller);
// Reads one physical line into a new buffer (*line, the caller frees it),
// white space as blanks, trailing blanks removed; 0, or -1 at the end of the
// file (kxerrno 98 without memory).
int _wmc_getEventLine(FILE* fp, char** line);
// The text with newlines, carriage returns and both quote characters turned
// into blanks; the copy belongs to the calling thread until its next call.
const char* _wmc_event_translate_to_safe_message(const char* text);

namespace dok {
// A new zero-filled record; null without memory.
wmc_eventrec_t* newEventRecord();
// Releases a record and the host names of a TEMPLATE body.
void freeEventRecord(wmc_eventrec_t* rec);
// The bytes of a record of the type up to the end of its own body (the
// whole record for a type outside 1..13): what a copy that is only read by
// its type needs.
size_t eventRecordSize(int type);
// The file name of a record type, null outside 1..13.
const char* eventTypeName(int type);
// The next record that reads, passing over rejected lines (each logged by
// the reader); null at the end of the file. The record is the reading
// context's, as with _wmc_get_event_record_ex.
wmc_eventrec_t* nextEventRecord(FILE* fp, int* lineNum);
// Copies text (null as empty) into a field of capacity cap, cut to cap - 1
// characters with a warning naming what and caller when longer.
void copyEventField(char* dest, int cap, const char* text, const char* caller, const char* what);
}  // namespace dok
