// The process-wide logging facility: the daemon log (kind 0), the performance
// log (kind 1) and the query log (kind 2), with levels, debug classes, repeat
// suppression, size rotation and a system-logger fallback.
#pragma once

#include "base/crit_sect.h"
#include "base/seams.h"

#include <cstdarg>
#include <cstdio>
#include <pthread.h>
#include <sys/types.h>
#include <syslog.h>

#include "base/log_mask.h"

// Levels beyond the system logger's LOG_DEBUG (7).
#define LOG_DEBUG1 8
#define LOG_DEBUG2 9
#define LOG_DEBUG3 10

// Opens the log of one kind: name (may be a path; its last component is used),
// log directory (may be null), standard-error flag, mask name (null =
// LOG_WARNING). The files are "<dir>/<name>.log.<host>", "<dir>/<name>.perflog.<host>"
// and "<dir>/<name>.querylog.<host>". When no usable file can be had the lines
// go to the system logger. The three kinds share the name, directory and mask.
void _kx_openlog(const char* name, const char* logDir, int toStderr, const char* maskName);
void _kx_openperflog(const char* name, const char* logDir, int toStderr, const char* maskName);
void _kx_openquerylog(const char* name, const char* logDir, int toStderr, const char* maskName);

// Writes one line at a level when the level's bit is set in the current mask.
// The format may hold "%m" (the caller's errno text); the library's error
// text goes in as an argument ("%s", kx_sysmsg()), so that the compiler checks
// every format. "%M" and "%k" are still expanded for formats that come from
// elsewhere. Never fails towards the caller and leaves errno as it was.
void kx_syslog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void kx_perflog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void kx_querylog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Formats and writes one line "<date> <pid> <level> <version> <message>" to an
// open stream, counting a line equal to the last one written within 599
// seconds instead of writing it (the count is written as "Last message
// repeated %d time(s)." before the next different line). One suppression
// state serves every stream. A negative level leaves the level column out.
void verrlog_(int level, FILE* fp, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
void kx_errlog(FILE* fp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes one query-log line "<date> <message> " without suppression.
void verrlogQuery_(FILE* fp, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// Rotates the daemon log when it grows past sizeMB megabytes, keeping count
// numbered copies; ignored unless both are above 0.
void kx_setlogRotation(int sizeMB, int count);
// Closes the system logger connection when it is the destination.
void kx_closelog(void);
// Forgets the daemon log file, so later daemon lines go to the system logger.
void kx_closelog_ext(void);
// Sets the current mask and the system logger's mask.
void kx_setlogmask(int mask);
// With flag 1, an open daemon log file and a mask that is not a debug mask
// (below 255 or above 2047): sets the file's mode to 0644 and the destination
// to the system logger until the next line finds the file.
void kx_changeHuxLog(int flag);

// Thread mode makes the library's critical sections (sysLogCs among them) real
// recursive locks; it cannot be switched off.
void kx_setthreadmode(void);
// Makes the logging mutex fork-safe: a fork waits for a line being written and
// the child starts with a free mutex. Called once by the environment reader.
void kx_init_safe_syslog(void);
// Full path of the daemon log file; empty while lines go to the system logger.
const char* getLogFile(void);
void setLogFile(const char* path);
// Replaces the version text written into every line (default "1.2.7"); the
// text must outlive its use.
void setLogVersion(const char* version);
// Destination: 0 system logger, 1 file, 2 standard error.
void setLog_dest(int dest);
int getLog_dest(void);
int getCurLogMask(void);
int getCurLogClass(void);

// Joins the first count arguments with blanks into a static 128-byte text (cut
// at 127 characters); a null argument ends the list.
const char* argvmsg_(int count, char** argv);

// The logging facility's critical section around file writes (a real lock only
// in thread mode); others that must not interleave with a log write enter it
// with critSectEnter_.
extern pthread_mutex_t sysLogCs;

namespace dok {
// The host name log lines carry: what kxLogHostNameHook answers; null when no
// hook is installed.
const char* logHostName();
// The log as in a new process: no log opened (the system logger, at the
// default mask), no rotation, and no line remembered as the last written, so
// the next line is written whatever came before.
void resetLog(void);
// While tap is set, every daemon-log line at LOG_ERR or more severe is also
// handed to it as its message text (no date or level), whatever the mask and
// wherever the line goes; null stops it. The tap runs under the log's lock:
// once this returns, no line is being handed to the tap set before.
void setLogErrorTap(void (*tap)(const char* text));
}  // namespace dok


