// The daemon's events: its own event definitions registered with the event
// framework, the site's event plug-ins loaded from the configuration, and the
// raising of an event together with a log line of the matching level.
#pragma once

// The component the daemon raises its events under, and its event codes.
#define DOK_EVENT_COMPONENT "nuv_dok"
enum {
    EVENT_SYS_WYRTAX_DOWN = 1,  // the platform kernel daemon wyrtax went down
    EVENT_SYS_KIV_DOWN = 2,     // the process-execution manager KIV went down
};

// Sets up the event framework under the component "nuv" with the daemon's
// definitions and loads the plug-ins of the plug-in text, a sequence of items
// NAME[ARGUMENTS]: an item's NAME is everything from the end of the previous
// item up to its "[" (blanks included), its ARGUMENTS everything up to the
// next "]"; a "[" without a "]" after it ends the scan. Each plug-in is
// "<libDir>/<NAME>" (NAME alone without a directory), loaded with its
// arguments; one that fails is skipped. The framework's level threshold comes
// from the mask text: "LOG_INFO" 4, "LOG_WARNING" 3, "LOG_ERR" 2, anything
// else 3. Returns the number of plug-ins loaded; 0 when the plug-in text is
// null or empty (the framework then stays unset, and every event is dropped
// by it); -1 when the framework cannot be set up; -2 when memory runs out;
// -3 when none of the plug-ins loads.
int eventinit(const char* libDir, const char* plugins, const char* mask);

// The log level of an event level: 0 LOG_WARNING, 1 LOG_CRIT, 2 LOG_ERR,
// 3 LOG_WARNING, 4 LOG_INFO; -1 for any other.
int event2loglevel(int level);

// Formats the message (at most 16383 characters), logs it as text at the log
// level of the event's level (LOG_WARNING for an event the framework does not
// know, whose level counts as 0), and raises the event with the message as
// its one argument.
void event_trigger_msg(const char* component, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
