// The provisioning library's interface as the provisioning module calls it:
// its three record layouts (machine, template, action) and the types of its 29
// routines. The module and our own stand-in of the library both include it.
#pragma once

#include <cstddef>

// Library machine types (zurMachine_t::type).
enum { ZUR_MTYPE_HYPERVISOR = 1, ZUR_MTYPE_PM = 2, ZUR_MTYPE_VM = 3 };
// Library template types (zurTemplate_t::type).
enum { ZUR_TTYPE_RESGROUP = 1, ZUR_TTYPE_HOSTLIST = 2 };
// Library action states (zurAction_t::state).
enum { ZUR_ACTION_QUEUED = 1, ZUR_ACTION_RUNNING = 2, ZUR_ACTION_COMPLETE = 3, ZUR_ACTION_FAILED = 4 };

// The type-specific part of a machine, one 8-byte cell: a hypervisor's type
// text, a VM's hypervisor (a name that resolves as a host name), a physical
// machine's provisioning indicator.
union zurMachineCell {
    char* hvType;
    char* hypervisor;
    int pmFlag;
    long pad;
};

// One machine: 160 bytes. Texts are heap strings (null when absent).
struct zurMachine_t {
    char* id;               // 0
    char* name;             // 8
    int type;               // 16: ZUR_MTYPE_*
    int reserved1;          // 20
    char* reserved2;        // 24
    int state;              // 32
    int reserved3;          // 36
    char* hostName;         // 40
    char* text;             // 48
    char* resGroup;         // 56
    char* templateName;     // 64
    char* template2;        // 72: the second template text
    long maxmem;            // 80
    int ncpus;              // 88
    int int92;              // 92
    long mem;               // 96
    long lastPowerOn;       // 104
    long lastPowerOff;      // 112
    char* scriptName;       // 120: post-provisioning script
    char* scriptArgs;       // 128
    zurMachineCell* cell;   // 136: heap cell, see zurMachineCell
    long createTime;        // 144
    char* destHyperId;      // 152: where a migration takes the VM
};

// One template: 40 bytes.
struct zurTemplate_t {
    char* id;               // 0
    char* name;             // 8
    int type;               // 16: ZUR_TTYPE_*
    int kind;               // 20
    int hypertype;          // 24
    int reserved;           // 28
    union {                 // 32
        char* resGroup;     // type 1
        char** hosts;       // type 2: heap array of heap names, null-ended
    };
};

// One action: 80 bytes. CheckAction refreshes a record from its id.
struct zurAction_t {
    char* id;               // 0
    char* machineId;        // 8: the new machine's id after an install
    char* machine;          // 16: the machine acted on
    char* operation;        // 24: the routine that started it
    int state;              // 32: ZUR_ACTION_*
    int observations;       // 36: checks seen so far
    long created;           // 40
    long finished;          // 48
    int errCode;            // 56
    int reserved;           // 60
    char* errMessage;       // 64
    char* reserved2;        // 72
};

static_assert(sizeof(zurMachineCell) == 8, "the type-specific cell is 8 bytes");
static_assert(sizeof(zurMachine_t) == 160, "a machine record is 160 bytes");
static_assert(offsetof(zurMachine_t, type) == 16 && offsetof(zurMachine_t, state) == 32 &&
                  offsetof(zurMachine_t, hostName) == 40 && offsetof(zurMachine_t, text) == 48 &&
                  offsetof(zurMachine_t, resGroup) == 56 && offsetof(zurMachine_t, templateName) == 64 &&
                  offsetof(zurMachine_t, template2) == 72 && offsetof(zurMachine_t, maxmem) == 80 &&
                  offsetof(zurMachine_t, ncpus) == 88 && offsetof(zurMachine_t, int92) == 92 &&
                  offsetof(zurMachine_t, mem) == 96 && offsetof(zurMachine_t, lastPowerOn) == 104 &&
                  offsetof(zurMachine_t, lastPowerOff) == 112 && offsetof(zurMachine_t, scriptName) == 120 &&
                  offsetof(zurMachine_t, scriptArgs) == 128 && offsetof(zurMachine_t, cell) == 136 &&
                  offsetof(zurMachine_t, createTime) == 144 && offsetof(zurMachine_t, destHyperId) == 152,
              "machine record field offsets");
static_assert(sizeof(zurTemplate_t) == 40, "a template record is 40 bytes");
static_assert(offsetof(zurTemplate_t, name) == 8 && offsetof(zurTemplate_t, type) == 16 &&
                  offsetof(zurTemplate_t, kind) == 20 && offsetof(zurTemplate_t, hypertype) == 24 &&
                  offsetof(zurTemplate_t, resGroup) == 32 && offsetof(zurTemplate_t, hosts) == 32,
              "template record field offsets");
static_assert(sizeof(zurAction_t) == 80, "an action record is 80 bytes");
static_assert(offsetof(zurAction_t, machineId) == 8 && offsetof(zurAction_t, state) == 32 &&
                  offsetof(zurAction_t, errCode) == 56 && offsetof(zurAction_t, errMessage) == 64,
              "action record field offsets");

// The connection handle: opaque to the caller.
typedef void* zurConn_t;

// Routine types, in the order the module looks them up. Results are 0 or
// above on success, negative on failure (then zur_Geterrno and zur_errmsg
// tell why, for the calling thread). Arrays handed out are freed by the caller
// with free(), their records with the freeup routines.
typedef int (*zur_Logon_t)(const char* connect, zurConn_t* conn);
typedef int (*zur_Logoff_t)(zurConn_t* conn);
typedef int (*zur_GetMachines_t)(zurConn_t conn, int* count, zurMachine_t*** machines);
typedef int (*zur_GetVM_t)(zurConn_t conn, const char* id, zurMachine_t** vm);
typedef int (*zur_PowerOnVMOnAHost_t)(zurConn_t conn, const char* vm, const char* host, long mem, int vcpus,
                                      zurAction_t** action);
typedef int (*zur_VMAction_t)(zurConn_t conn, const char* vm, zurAction_t** action);
typedef int (*zur_VMHostAction_t)(zurConn_t conn, const char* vm, const char* host, zurAction_t** action);
typedef int (*zur_CheckAction_t)(zurConn_t conn, zurAction_t* action);
typedef int (*zur_InstallVM_t)(zurConn_t conn, const char* templ, const char* vm, const char* hypervisor, int flag,
                               const char* script, const char* scriptArgs, zurAction_t** action);
typedef int (*zur_GetTemplates_t)(zurConn_t conn, int* count, zurTemplate_t*** templates);
typedef int (*zur_Geterrno_t)(void);
typedef const char* (*zur_errmsg_t)(void);
typedef int (*zur_freeupMachine_t)(zurMachine_t** machine);
typedef int (*zur_freeupAction_t)(zurAction_t** action);
typedef int (*zur_freeupConnectionInfo_t)(zurConn_t* conn);
typedef int (*zur_freeupTemplate_t)(zurTemplate_t** templ);
typedef int (*zur_SwitchPM_t)(zurConn_t conn, const char* machine, const char* templ, const char* script,
                              const char* scriptArgs, zurAction_t** action);
typedef int (*zur_GetActions_t)(zurConn_t conn, int* count, zurAction_t*** actions);
typedef int (*zur_MigrateVM_t)(zurConn_t conn, const char* vm, const char* hypervisor, int live, int limit1,
                               int limit2, zurAction_t** action);
typedef int (*zur_SnapShot_t)(zurConn_t conn, const char* vm, const char* file, const char* host,
                              zurAction_t** action);
typedef int (*zur_DeleteSnapShot_t)(zurConn_t conn, const char* vm, const char* file, zurAction_t** action);

// The 29 routine names in lookup order.
inline constexpr const char* kZurRoutineNames[] = {
    "zur_Logon",           "zur_Logoff",           "zur_GetHypervisors",       "zur_GetPMs",
    "zur_GetVMs",          "zur_GetVM",            "zur_PowerOnVMOnAHost",     "zur_ShutdownVM",
    "zur_ForceShutdownVM", "zur_SaveVM",           "zur_RestoreVMOnAHost",     "zur_CheckAction",
    "zur_InstallVM",       "zur_UnInstallVM",      "zur_GetTemplates",         "zur_Geterrno",
    "zur_errmsg",          "zur_freeupMachine",    "zur_freeupAction",         "zur_freeupConnectionInfo",
    "zur_freeupTemplate",  "zur_SwitchPM",         "zur_PowerOnPM",            "zur_MoveVM",
    "zur_GetActions",      "zur_MigrateVM",        "zur_TakeSnapShot4VM",      "zur_RevertSnapShot4VM",
    "zur_DeleteSnapShot4VM",
};
inline constexpr int kZurRoutineCount = sizeof(kZurRoutineNames) / sizeof(kZurRoutineNames[0]);
static_assert(kZurRoutineCount == 29, "the library has 29 routines");
