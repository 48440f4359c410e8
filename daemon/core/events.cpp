// The daemon's event definitions, the loading of the site's event plug-ins
// and the raising of the daemon's events (see events.h).
#include "daemon/core/events.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/event_plugin.h"
#include "base/log.h"
#include "base/toolkit.h"
#include "daemon/runtime/debug_log.h"

namespace {

// The framework registers itself under this component name.
const char kFrameworkComponent[] = "nuv";

const eventDef_t kDokEvents[] = {
    {DOK_EVENT_COMPONENT, EVENT_SYS_WYRTAX_DOWN, "EVENT_SYS_WYRTAX_DOWN", 2, 1, "When the wyrtax goes down.", 2},
    {DOK_EVENT_COMPONENT, EVENT_SYS_KIV_DOWN, "EVENT_SYS_KIV_DOWN", 2, 1, "When the kiv goes down.", 2},
};

constexpr int kDefaultThreshold = 3;
// The longest plug-in path, and the longest message of an event.
constexpr size_t kMaxPluginPath = 4096;
constexpr size_t kMessageSize = 16384;

int thresholdOf(const char* mask) {
    struct Level {
        const char* name;
        int threshold;
    };
    static const Level levels[] = {{"LOG_INFO", 4}, {"LOG_WARNING", 3}, {"LOG_ERR", 2}};
    if (mask != nullptr)
        for (const Level& l : levels)
            if (strcmp(mask, l.name) == 0)
                return l.threshold;
    return kDefaultThreshold;
}

// Loads one plug-in; true when it was loaded.
bool loadOne(const char* libDir, const char* name, const char* args) {
    char path[kMaxPluginPath];
    int n = libDir != nullptr && *libDir != '\0' ? snprintf(path, sizeof path, "%s/%s", libDir, name)
                                                 : snprintf(path, sizeof path, "%s", name);
    // A cut path could name another library: one that does not fit is not
    // loaded at all.
    if (n < 0 || (size_t)n >= sizeof path)
        return false;
    return event_loadplugin(path, args) == EVENT_OK;
}

}  // namespace

int eventinit(const char* libDir, const char* plugins, const char* mask) {
    if (plugins == nullptr || *plugins == '\0')
        return 0;
    int count = (int)(sizeof kDokEvents / sizeof kDokEvents[0]);
    if (event_init(kFrameworkComponent, count, kDokEvents, thresholdOf(mask)) != EVENT_OK)
        return -1;
    dok::UniqueMalloc<char> copy(strdup(plugins));
    if (copy == nullptr)
        return -2;
    int loaded = 0;
    char* item = copy.get();
    for (;;) {
        char* open = strchr(item, '[');
        char* close = open != nullptr ? strchr(open + 1, ']') : nullptr;
        if (close == nullptr)
            break;
        *open = '\0';
        *close = '\0';
        if (loadOne(libDir, item, open + 1))
            loaded++;
        item = close + 1;
    }
    return loaded > 0 ? loaded : -3;
}

int event2loglevel(int level) {
    switch (level) {
    case 0:
        return LOG_WARNING;
    case 1:
        return LOG_CRIT;
    case 2:
        return LOG_ERR;
    case 3:
        return LOG_WARNING;
    case 4:
        return LOG_INFO;
    default:
        return -1;
    }
}

void event_trigger_msg(const char* component, int code, const char* format, ...) {
    char message[kMessageSize];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);

    int eventLevel = 0;
    event_getlevel4code(component, code, &eventLevel);
    int level = event2loglevel(eventLevel);
    if (level < 0) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "Can't find consistent log level with event level");
        level = LOG_WARNING;
    }
    kx_syslog(level, "%s", message);
    event_trigger(component, code, 1, message);
}
