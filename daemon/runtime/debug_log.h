// The one guard of debug-class logging in the daemon: the line is formatted
// and written only while one of the named classes is on.
#pragma once

#include "base/log.h"
#include "base/log_mask.h"

#define DOK_DEBUG_LOG(classes, level, ...)        \
    do {                                          \
        if (dok::debugOn(classes))                \
            kx_syslog((level), __VA_ARGS__);      \
    } while (0)

// The same for the classes that exist only as flags of logclassArray
// (LC2_TOPOLOGY and the like).
#define DOK_DEBUG_LOG_FLAG(flag, level, ...)      \
    do {                                          \
        if (logclassFlag(flag))                   \
            kx_syslog((level), __VA_ARGS__);      \
    } while (0)
