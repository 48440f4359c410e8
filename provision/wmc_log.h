// The provisioning module's log (forwarded to the host program's callback,
// with a keyed form that drops a debug line repeating unchanged and a form
// for the module's own threads), its recursive lock and its switch of the
// effective user.
#pragma once

#include <pthread.h>
#include <stdarg.h>
#include <sys/types.h>

// Size of the module's formatting buffers; a longer line is cut.
inline constexpr int kWmcLogBufSize = 16384;
// Seconds a de-duplication key is kept without a call, and the least time
// between two housekeeping runs.
inline constexpr int kWmcDedupAge = 300;

// One module log line. Levels LOG_DEBUG and above pass only with the debug
// setting; in check-only mode a line passes only with the log-in-check-only
// bit or debug; the host's log_suppress callback may drop it.
void _wmc_syslog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same line for a caller that took its own arguments.
void _wmc_vsyslog(int level, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// A line under a de-duplication key; bit 0x1 of the result says it was
// logged.
int _wmc_syslog_ex(int level, const char* key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The keyed test alone: 1 when the text would be logged under the key now, 0
// when it repeats the last text of the key. Records the text like
// _wmc_syslog_ex.
int _wmc_can_be_logged(int level, const char* key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// A line prefixed by "[<kernel thread id>] ", for the module's own threads.
void wmc_thrd_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Re-evaluates the de-duplication switch (debug setting, host log mask).
void wmc_init_debug_mode(void);
// Sets up (empties) the de-duplication table; 0 or -1 without memory.
int wmc_init_syslog(void);
// The de-duplication table and its switch as in a new process.
void wmc_syslog_reset(void);
// Forgets keys unused for kWmcDedupAge seconds, at most every kWmcDedupAge
// seconds.
void wmc_syslog_houseKeeping(void);
// Number of keys the de-duplication table holds.
int _wmc_syslog_key_count(void);

// A lock its owner thread may take again; other threads wait.
struct wmc_resource_ent_t {
    pthread_mutex_t guard;
    pthread_mutex_t held;
    pthread_t owner;
    int hasOwner;
    int depth;
};
int _wmc_init_resource_ent(wmc_resource_ent_t* lock);
int _wmc_lock_resource_ent(wmc_resource_ent_t* lock);
// A release by a thread that does not own the lock changes nothing (0).
int _wmc_unlock_resource_ent(wmc_resource_ent_t* lock);

// Makes uid the effective user, passing through root when neither the
// current effective user nor uid is root; the effective user found, or -1.
int wmc_chuser(uid_t uid);
// Sets the effective user (for root also the real user); 0 or -1.
int wmc_chuserId(uid_t uid);
