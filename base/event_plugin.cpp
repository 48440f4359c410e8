// Event framework: copies the caller's event definitions, loads site plug-ins
// with dlopen and hands them every enabled event at or below the threshold.
#include "base/event_plugin.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/checked_library.h"
#include "base/log.h"
#include "base/toolkit.h"

namespace {

// The index is the level number, and event_getname4level and event_getlevel4name both rely on this
// order. A lower number is more severe, apart from the "NULL" entry at 0.
const char* const levelNames[] = {"NULL", "Critical", "Error", "Warning", "Information"};
constexpr unsigned int nLevels = sizeof(levelNames) / sizeof(levelNames[0]);

// Lets levels up to 3 ("Warning") through and drops 4 ("Information").
constexpr int defaultThreshold = 3;
// The table grows by this many entries at a time: 0, 10, 20 and so on.
constexpr int pluginTableStep = 10;

// Each table entry owns its file string, its open library handle and the name inside info;
// event_fini releases all three.
struct eventPlugin_t {
    char* file;  // "<name>.so" as given to event_loadplugin
    void* handle;
    eventPluginInfo_t info;
};

// One framework per process, used from one thread.
char* componentName = nullptr;
// The highest level number still delivered, so raising it lets less severe events through.
int threshold = defaultThreshold;
// The framework's own copy, strings included. It is null with nDefs 0 until event_init succeeds,
// which makes look-ups before then find nothing.
eventDef_t* defs = nullptr;
int nDefs = 0;
// The first nPlugins entries are in use and pluginCapacity are allocated. A null table needs no
// special case, since realloc on null allocates.
eventPlugin_t* plugins = nullptr;
int nPlugins = 0;
int pluginCapacity = 0;

// Also works on entries copied only in part, because free accepts null. The const_cast is needed
// since the fields are const for readers although the memory is owned here.
void freeDefs(eventDef_t* d, int n) {
    for (int i = 0; i < n; i++) {
        free(const_cast<char*>(d[i].component));
        free(const_cast<char*>(d[i].name));
        free(const_cast<char*>(d[i].description));
    }
    free(d);
}

// Returns the first match in table order, so a repeated (component, code) pair hides the later
// one. The pointer is good until the definitions are replaced or freed.
eventDef_t* findDef(const char* component, int code) {
    if (component == nullptr)
        return nullptr;
    for (int i = 0; i < nDefs; i++)
        if (defs[i].code == code && strcmp(defs[i].component, component) == 0)
            return &defs[i];
    return nullptr;
}

// The definition of (component, code) for a getter that stores into out:
// *rc becomes 2 for a null component or out, 3 when there is none.
template <typename T>
const eventDef_t* defFor(const char* component, int code, T* out, int* rc) {
    *rc = EVENT_NULL_ARG;
    if (component == nullptr || out == nullptr)
        return nullptr;
    const eventDef_t* d = findDef(component, code);
    *rc = d != nullptr ? EVENT_OK : EVENT_NO_EVENT;
    return d;
}

// Runs a plug-in's own clean-up: its finaliser (when it set one), then forgets
// its trigger and frees its name.
void cleanupPlugin(eventPluginInfo_t* info) {
    // Must run while the library is still open, because the finaliser's code lives in it. It also
    // sees the name, which is freed only afterwards.
    if (info->fini != nullptr)
        info->fini(info);
    info->fini = nullptr;
    info->trigger = nullptr;
    free(info->name);
    info->name = nullptr;
}

// Static, so a plug-in may keep the pointer after its initialisation. The order must match the
// fields of eventServices_t.
eventServices_t services = {
    event_getname4code, event_getcode4name, event_getname4level, event_getlevel4name, strdup,
};

// Opens a plug-in library for loading (see dok::openCheckedLibrary).
void* openPluginLibrary(const std::string& file) {
    return dok::openCheckedLibrary(file, "event_loadplugin");
}

}  // namespace

int event_init(const char* component, int count, const eventDef_t* table, int level) {
    char* comp = strdup(component != nullptr ? component : "");
    if (comp == nullptr)
        return EVENT_NO_MEMORY;
    // The old name goes only once the new copy exists, so running out of memory above changes
    // nothing.
    free(componentName);
    componentName = comp;

    free(plugins);
    plugins = nullptr;
    nPlugins = 0;
    pluginCapacity = 0;

    // Set before the definitions are checked, so a call that fails further down has still changed
    // the threshold.
    threshold = level != 0 ? level : defaultThreshold;

    // A null table is accepted when count is 0, which gives an empty set of definitions.
    if (count < 0 || (count > 0 && table == nullptr))
        return EVENT_NULL_ARG;
    // Asks for at least one entry because calloc may return null for a size of 0, which would look
    // like lack of memory.
    eventDef_t* copy = static_cast<eventDef_t*>(calloc(count > 0 ? count : 1, sizeof(eventDef_t)));
    if (copy == nullptr)
        return EVENT_NO_MEMORY;
    for (int i = 0; i < count; i++) {
        const eventDef_t& d = table[i];
        if (d.component == nullptr || d.name == nullptr) {
            // Entry i has not been touched yet, so only the i entries before it hold strings.
            freeDefs(copy, i);
            return EVENT_NULL_ARG;
        }
        // Deep copies let the caller change or free its table after this call.
        copy[i].component = strdup(d.component);
        copy[i].name = strdup(d.name);
        copy[i].description = d.description != nullptr ? strdup(d.description) : nullptr;
        copy[i].code = d.code;
        copy[i].level = d.level;
        copy[i].status = d.status;
        copy[i].kind = d.kind;
        if (copy[i].component == nullptr || copy[i].name == nullptr ||
            (d.description != nullptr && copy[i].description == nullptr)) {
            // Here entry i may hold some of its strings, so it is included.
            freeDefs(copy, i + 1);
            return EVENT_NO_MEMORY;
        }
    }
    // The old definitions are dropped only when the new set is complete.
    freeDefs(defs, nDefs);
    defs = copy;
    nDefs = count;
    return EVENT_OK;
}

int event_loadplugin(const char* name, const char* arg) {
    if (name == nullptr)
        return EVENT_NULL_ARG;
    std::string file = std::string(name) + ".so";
    void* handle = openPluginLibrary(file);
    if (handle == nullptr)
        return EVENT_PLUGIN_OPEN;
    auto init = reinterpret_cast<eventPluginInitFn_t>(dlsym(handle, "event_plugin_initialize"));
    if (init == nullptr) {
        dlclose(handle);
        return EVENT_PLUGIN_NO_INIT;
    }
    // Starts all null so that whatever the plug-in leaves unset can be recognised below.
    eventPluginInfo_t info = {nullptr, nullptr, nullptr};
    // After a non-zero result cleanupPlugin is not run, so the finaliser is not called for an
    // initialisation that reported failure.
    if (init(&services, arg, &info) != 0) {
        dlclose(handle);
        return EVENT_PLUGIN_INIT;
    }

    // From here on the plug-in is initialised, so a refusal is noted instead of returned at once;
    // a single exit below then undoes everything.
    int refusal = EVENT_OK;
    if (info.name == nullptr)
        refusal = EVENT_PLUGIN_NO_NAME;
    else if (info.trigger == nullptr)
        refusal = EVENT_PLUGIN_INIT;
    else
        for (int i = 0; i < nPlugins; i++)
            if (strcmp(plugins[i].info.name, info.name) == 0)
                refusal = EVENT_PLUGIN_DUP;
    char* fileCopy = nullptr;
    // If realloc fails the old table remains valid, and plug-ins already loaded are unaffected.
    if (refusal == EVENT_OK && nPlugins == pluginCapacity) {
        auto grown = static_cast<eventPlugin_t*>(
            realloc(plugins, sizeof(eventPlugin_t) * (pluginCapacity + pluginTableStep)));
        if (grown == nullptr) {
            refusal = EVENT_NO_MEMORY;
        } else {
            plugins = grown;
            pluginCapacity += pluginTableStep;
        }
    }
    if (refusal == EVENT_OK && (fileCopy = strdup(file.c_str())) == nullptr)
        refusal = EVENT_NO_MEMORY;
    if (refusal != EVENT_OK) {
        // The clean-up comes before dlclose because it calls into the library.
        cleanupPlugin(&info);
        dlclose(handle);
        return refusal;
    }
    // The table entry takes over the file string, handle and name. The count goes up last, once
    // the entry is complete.
    plugins[nPlugins].file = fileCopy;
    plugins[nPlugins].handle = handle;
    plugins[nPlugins].info = info;
    nPlugins++;
    return EVENT_OK;
}

// The variable arguments must all be const char* and at least as many as argc says, up to the
// limit.
int event_trigger(const char* component, int code, int argc, ...) {
    const eventDef_t* d = findDef(component, code);
    if (d == nullptr)
        return EVENT_NO_EVENT;
    // With the threshold at 3, a level 3 event passes and a level 4 event is dropped. Dropping
    // counts as success.
    if (d->status == 0 || d->level > threshold)
        return EVENT_OK;
    // One slot more than the limit, for the closing null.
    const char* argv[EVENT_MAX_ARGS + 1];
    int n = 0;
    va_list ap;
    va_start(ap, argc);
    // With argc 40, the first 32 are read and the rest ignored; a negative argc reads none.
    // Plug-ins receive n, the number actually stored.
    for (; n < argc && n < EVENT_MAX_ARGS; n++)
        argv[n] = va_arg(ap, const char*);
    va_end(ap);
    argv[n] = nullptr;
    // A plug-in's trigger may not unload plug-ins, so the table stays put.
    for (int i = 0; i < nPlugins; i++)
        plugins[i].info.trigger(component, code, d->name, d->level, n, argv);
    return EVENT_OK;
}

int event_fini(void) {
    for (int i = 0; i < nPlugins; i++) {
        cleanupPlugin(&plugins[i].info);
        dlclose(plugins[i].handle);
        free(plugins[i].file);
    }
    free(plugins);
    // Resetting pointers and counts makes a second call harmless and lets event_init start afresh.
    plugins = nullptr;
    nPlugins = 0;
    pluginCapacity = 0;
    freeDefs(defs, nDefs);
    defs = nullptr;
    nDefs = 0;
    return EVENT_OK;
}

int event_getthreshold(void) {
    return threshold;
}

void event_setthreshold(int level) {
    // Stored as given: unlike in event_init, 0 does not stand for the default.
    threshold = level;
}

int event_getstatus4code(const char* component, int code, int* status) {
    int rc;
    // The output is written only when the definition exists; otherwise it keeps the caller's
    // value. The other getters built on defFor do the same.
    if (const eventDef_t* d = defFor(component, code, status, &rc))
        *status = d->status;
    return rc;
}

int event_setstatus4code(const char* component, int code, int status) {
    // A null component is reported as 3 here, since findDef simply finds nothing, whereas the
    // getters report 2.
    eventDef_t* d = findDef(component, code);
    if (d == nullptr)
        return EVENT_NO_EVENT;
    d->status = status;
    return EVENT_OK;
}

int event_getlevel4code(const char* component, int code, int* level) {
    int rc;
    if (const eventDef_t* d = defFor(component, code, level, &rc))
        *level = d->level;
    return rc;
}

int event_setlevel4code(const char* component, int code, int level) {
    eventDef_t* d = findDef(component, code);
    if (d == nullptr)
        return EVENT_NO_EVENT;
    // No range check is made: a level above 4 is stored, but event_getname4level has no name for
    // it.
    d->level = level;
    return EVENT_OK;
}

int event_getname4code(const char* component, int code, const char** name) {
    int rc;
    if (const eventDef_t* d = defFor(component, code, name, &rc))
        *name = d->name;
    return rc;
}

int event_getcode4name(const char* name, const char** component, int* code) {
    if (name == nullptr || component == nullptr || code == nullptr)
        return EVENT_NULL_ARG;
    // Names need not be unique across components; the first one in table order is returned.
    for (int i = 0; i < nDefs; i++)
        if (strcmp(defs[i].name, name) == 0) {
            *component = defs[i].component;
            *code = defs[i].code;
            return EVENT_OK;
        }
    return EVENT_NO_NAME;
}

int event_getname4level(unsigned int level, const char** name) {
    if (name == nullptr)
        return EVENT_NULL_ARG;
    // As the level is unsigned, a negative argument turns into a very large number and is refused
    // by this one test.
    if (level >= nLevels)
        return EVENT_BAD_LEVEL;
    *name = levelNames[level];
    return EVENT_OK;
}

int event_getlevel4name(const char* name, int* level) {
    if (level == nullptr)
        return EVENT_NULL_ARG;
    // A null name counts as an unknown name (5), not as a null argument (2).
    if (name == nullptr)
        return EVENT_NO_NAME;
    // The comparison is exact and case-sensitive: "Warning" gives 3 and "warning" is not found.
    for (unsigned int i = 0; i < nLevels; i++)
        if (strcmp(levelNames[i], name) == 0) {
            *level = (int)i;
            return EVENT_OK;
        }
    return EVENT_NO_NAME;
}

int event_getdesc4code(const char* component, int code, const char** description) {
    int rc;
    if (const eventDef_t* d = defFor(component, code, description, &rc))
        *description = d->description;
    return rc;
}
