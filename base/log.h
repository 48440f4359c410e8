// The process-wide logging facility: the daemon log (kind 0), the performance
// log (kind 1) and the query log (kind 2), with levels, debug classes, repeat
// suppression, size rotation and a system-logger fallback.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

#include "base/log_mask.h"

// Levels beyond the system logger's LOG_DEBUG (7).
#define LOG_DEBUG1 8
#define LOG_DEBUG2 9
#define LOG_DEBUG3 10

// Opens the log of one kind: name (may be a path; its last component is used),
// log directory (may be null), standard-error flag, mask name (null = LOG_WARNING).
void _kx_openlog(const char* name, const char* logDir, int toStderr, const char* maskName);
void _kx_openperflog(const char* name, const char* logDir, int toStderr, const char* maskName);
void _kx_openquerylog(const char* name, const char* logDir, int toStderr, const char* maskName);

// Writes one line at a level. The format may hold "%M", "%m" and "%k".
void kx_syslog(int level, const char* fmt, ...);
void kx_perflog(int level, const char* fmt, ...);
void kx_querylog(int level, const char* fmt, ...);

// Formats and writes one line to an open stream with repeat suppression; a
// negative level leaves the level column out.
void verrlog_(int level, FILE* fp, const char* fmt, va_list ap);
void kx_errlog(FILE* fp, const char* fmt, ...);
void verrlogQuery_(FILE* fp, const char* fmt, va_list ap);

void kx_setlogRotation(int sizeMB, int count);
void kx_closelog(void);
void kx_closelog_ext(void);
void kx_setlogmask(int mask);
void kx_changeHuxLog(int flag);
int getAdminID(unsigned* uid, unsigned* gid);

void kx_setthreadmode(void);
int kx_isthreadmode(void);
void kx_init_safe_syslog(void);
const char* getLogFile(void);
void setLogFile(const char* path);
void setLogVersion(const char* version);
void setLog_dest(int dest);
int getLog_dest(void);
int getCurLogMask(void);
int getCurLogClass(void);

// Joins the first count arguments with blanks into a static 128-byte text.
const char* argvmsg_(int count, char** argv);

// Local host name used in log file names; the name service replaces the
// default (gethostname) with its own once it is configured. Returns null when
// no name is available.
extern const char* (*kxLogHostNameHook)(void);

// Where lines go when the system logger is the destination; tests point it
// elsewhere (this machine may have no system logger). The default calls
// syslog(3).
extern void (*kxSyslogSink)(int priority, const char* text);
