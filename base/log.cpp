// The logging facility. This first form writes enabled lines to standard error;
// files, rotation and suppression follow.
#include "base/log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "base/errors.h"

namespace {

int curMask = 31;
int dest = 2;
const char* logVersion = "1.2.7";
char logFile[4096];
bool threadMode = false;

const char* defaultHostName() {
    static char name[256];
    if (gethostname(name, sizeof name - 1) != 0)
        return nullptr;
    return name;
}

void defaultSink(int priority, const char* text) {
    syslog(priority, "%s", text);
}

void vlog(int level, const char* fmt, va_list ap) {
    if (level < 0 || level > 30 || (curMask & (1 << level)) == 0)
        return;
    verrlog_(level, stderr, fmt, ap);
}

}  // namespace

const char* (*kxLogHostNameHook)(void) = defaultHostName;
void (*kxSyslogSink)(int, const char*) = defaultSink;

void _kx_openlog(const char*, const char*, int, const char* maskName) {
    char* warning = nullptr;
    curMask = getLogMask(&warning, maskName);
}
void _kx_openperflog(const char* n, const char* d, int s, const char* m) { _kx_openlog(n, d, s, m); }
void _kx_openquerylog(const char* n, const char* d, int s, const char* m) { _kx_openlog(n, d, s, m); }

void kx_syslog(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(level, fmt, ap);
    va_end(ap);
}
void kx_perflog(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(level, fmt, ap);
    va_end(ap);
}
void kx_querylog(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(level, fmt, ap);
    va_end(ap);
}

void verrlog_(int level, FILE* fp, const char* fmt, va_list ap) {
    int saved = errno;
    char work[4096];
    char msg[16384];
    const char* f = err_str_(saved, fmt, work, sizeof work);
    vsnprintf(msg, sizeof msg, f, ap);
    time_t now = time(nullptr);
    char tbuf[32];
    ctime_r(&now, tbuf);
    tbuf[24] = '\0';
    if (level >= 0)
        fprintf(fp, "%s %d %d %s %s\n", tbuf + 4, (int)getpid(), level, logVersion, msg);
    else
        fprintf(fp, "%s %d %s %s\n", tbuf + 4, (int)getpid(), logVersion, msg);
    fflush(fp);
}

void kx_errlog(FILE* fp, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    verrlog_(-1, fp, fmt, ap);
    va_end(ap);
}

void verrlogQuery_(FILE* fp, const char* fmt, va_list ap) { verrlog_(-1, fp, fmt, ap); }

void kx_setlogRotation(int, int) {}
void kx_closelog(void) {}
void kx_closelog_ext(void) { logFile[0] = '\0'; }
void kx_setlogmask(int mask) { curMask = mask; }
void kx_changeHuxLog(int) {}
int getAdminID(unsigned*, unsigned*) { return -1; }
void kx_setthreadmode(void) { threadMode = true; }
int kx_isthreadmode(void) { return threadMode ? 1 : 0; }
void kx_init_safe_syslog(void) {}
const char* getLogFile(void) { return logFile; }
void setLogFile(const char* path) { snprintf(logFile, sizeof logFile, "%s", path ? path : ""); }
void setLogVersion(const char* version) { logVersion = version; }
void setLog_dest(int d) { dest = d; }
int getLog_dest(void) { return dest; }
int getCurLogMask(void) { return curMask; }
int getCurLogClass(void) { return logclass; }

const char* argvmsg_(int count, char** argv) {
    static char buf[128];
    buf[0] = '\0';
    size_t len = 0;
    for (int i = 0; i < count && len < sizeof buf - 1; i++) {
        int n = snprintf(buf + len, sizeof buf - len, i ? " %s" : "%s", argv[i]);
        if (n < 0)
            break;
        len += (size_t)n;
    }
    return buf;
}
