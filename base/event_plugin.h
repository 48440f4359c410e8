// Event framework: a process-wide table of event definitions and the site
// plug-ins (shared libraries loaded at run time) that receive the events.
#pragma once

#include <cstddef>

// One event definition. The caller's table and the framework's copy have the
// same fields; an event is identified by (component, code).
struct eventDef_t {
    const char* component;  // component that raises the event, e.g. "nuv_dok"
    int code;           // unique within the component
    const char* name;       // e.g. "EVENT_SYS_KIV_DOWN"
    int level;          // 0 "NULL", 1 "Critical", 2 "Error", 3 "Warning", 4 "Information"
    int status;         // non-zero: enabled; 0: never delivered
    const char* description;  // one line for people, or null
    int kind;           // carried along, never interpreted
};

struct eventPluginInfo_t;

// Called for each delivered event with (component, code, event name, level,
// argument count, arguments); the result is ignored.
typedef int (*eventTriggerFn_t)(const char* component, int code, const char* name, int level,
                                int argc, const char** argv);
// Called with the plug-in's own info record before its library is closed.
typedef int (*eventFiniFn_t)(eventPluginInfo_t* info);

// What a plug-in tells the framework about itself; all null before its
// initialisation. The name must be allocated with the strdup of the services
// table (the framework frees it with free) and be unique among the loaded
// plug-ins; trigger is required, fini is optional.
struct eventPluginInfo_t {
    char* name;
    eventTriggerFn_t trigger;
    eventFiniFn_t fini;
};

// Look-ups a plug-in may use to translate codes, names and levels itself.
struct eventServices_t {
    int (*event_getname4code)(const char* component, int code, const char** name);
    int (*event_getcode4name)(const char* name, const char** component, int* code);
    int (*event_getname4level)(unsigned int level, const char** name);
    int (*event_getlevel4name)(const char* name, int* level);
    char* (*strdup)(const char* s);
};

// The entry point every plug-in exports under the name "event_plugin_initialize":
// (services, argument text given to event_loadplugin, zeroed info) -> 0 on success.
typedef int (*eventPluginInitFn_t)(eventServices_t* services, const char* arg,
                                   eventPluginInfo_t* info);

// Result codes of the framework's operations.
enum {
    EVENT_OK = 0,
    EVENT_NO_MEMORY = 1,
    EVENT_NULL_ARG = 2,
    EVENT_NO_EVENT = 3,
    EVENT_BAD_LEVEL = 4,
    EVENT_NO_NAME = 5,
    EVENT_PLUGIN_OPEN = 6,
    EVENT_PLUGIN_NO_INIT = 7,
    EVENT_PLUGIN_NO_NAME = 8,
    EVENT_PLUGIN_INIT = 9,
    EVENT_PLUGIN_DUP = 11,
};

// At most this many string arguments reach the plug-ins per event.
#define EVENT_MAX_ARGS 32

// Keeps a copy of the component name (null: ""), empties the plug-in table,
// sets the threshold (3 when 0 is given) and copies the definitions. 0; 1 when
// memory runs out; 2 when a definition lacks its component or name. On failure
// the definitions held before stay as they were.
int event_init(const char* component, int count, const eventDef_t* defs, int threshold);

// Loads "<name>.so" and registers it: 0, 1, 2 (null name), 6 (cannot be opened,
// or the file is unsafe to load: a symbolic link, owned by someone other than
// root or this process, or writable by group or others), 7 (no entry point),
// 8 (no name), 9 (initialisation failed or no trigger), 11 (a plug-in of that
// name is already loaded). A refused plug-in leaves no trace; its library is
// closed.
int event_loadplugin(const char* name, const char* arg);

// Delivers the event to every plug-in, in load order, when it is enabled and
// its level is at most the threshold; passes at most 32 of the argc string
// arguments. 0 (also when the event is dropped), 3 when it is not defined.
int event_trigger(const char* component, int code, int argc, ...);

// Finishes and unloads every plug-in and frees every definition. 0.
int event_fini(void);

int event_getthreshold(void);
void event_setthreshold(int level);

int event_getstatus4code(const char* component, int code, int* status);
int event_setstatus4code(const char* component, int code, int status);
int event_getlevel4code(const char* component, int code, int* level);
int event_setlevel4code(const char* component, int code, int level);
// The name and description handed out are the framework's copies (the
// description may be null); callers do not free them.
int event_getname4code(const char* component, int code, const char** name);
int event_getcode4name(const char* name, const char** component, int* code);
int event_getname4level(unsigned int level, const char** name);
int event_getlevel4name(const char* name, int* level);
int event_getdesc4code(const char* component, int code, const char** description);
