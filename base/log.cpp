// The logging facility: log files per kind, line layout, repeat suppression,
// size rotation of the daemon log and the system-logger fallback.
#include "base/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/time/clock.h"
#include "base/crit_sect.h"
#include "base/time/date_fmt.h"
#include "base/errors.h"
#include "base/params.h"
#include "base/toolkit.h"

namespace {

enum { KIND_DOK = 0, KIND_PERF = 1, KIND_QUERY = 2 };
enum { DEST_SYSLOG = 0, DEST_FILE = 1, DEST_STDERR = 2 };

constexpr size_t kPathLen = 4096;
const char* const kKindSuffix[] = {"log", "perflog", "querylog"};

// Paths of the open log files, one per kind; empty when that kind's lines go
// to the system logger.
char logPaths[3][kPathLen];
// Last path component of the name given to the open call.
char logName[256];
// Its first 9 characters: the system logger's identifier after a fallback
// taken while writing, and the stem of rotated file names.
char logIdent[10];
char logDir[kPathLen + 1];
// The mask and version of a process that set none.
constexpr int kDefaultMask = 31;  // LOG_WARNING
const char kDefaultVersion[] = "1.2.7";
int curMask = kDefaultMask;
int dest = DEST_SYSLOG;
int rotateSizeMB = 0;
int rotateCount = 0;
time_t lastRotateCheck = 0;
const char* logVersion = kDefaultVersion;

// Held by every write. Recursive from the start, not only after
// kx_init_safe_syslog: a hook called while a line is written (the host name
// during rotation) may itself log.
pthread_mutex_t logMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_once_t safeSyslogOnce = PTHREAD_ONCE_INIT;

// Repeat suppression of the lines written to files and standard error.
struct {
    char last[16384];
    bool have;
    int count;
    time_t lastWritten;
    time_t latestRepeat;
} streamRepeat;

// Repeat suppression of the lines sent to the system logger.
struct {
    char last[32768];
    bool have;
    int count;
} syslogRepeat;

// Identifier given to the last openlog; the default sink gives it again since
// closelog makes the C library forget it.
const char* syslogIdent = nullptr;

// Told every daemon-log line at LOG_ERR or more severe (setLogErrorTap);
// read and changed under logMutex.
void (*errorTap)(const char* text) = nullptr;

const char* defaultHostName() {
    static char name[256];
    if (gethostname(name, sizeof name - 1) != 0)
        return nullptr;
    name[sizeof name - 1] = '\0';
    return name;
}

void defaultSink(int priority, const char* text) {
    if (syslogIdent != nullptr)
        openlog(syslogIdent, LOG_PID, LOG_DAEMON);
    syslog(priority, "%s", text);
}

bool levelEnabled(int level) {
    return level >= 0 && level < 31 && (curMask & (1 << level)) != 0;
}

// The log owner, through the hook the configuration library installs.
int logOwner(uid_t* uid, gid_t* gid) {
    return kxLogOwnerHook != nullptr ? kxLogOwnerHook(uid, gid) : -1;
}

const char* tempDir() {
    return kxTmpDir_ != nullptr && *kxTmpDir_ != '\0' ? kxTmpDir_ : nullptr;
}

void openSyslog(const char* ident) {
    syslogIdent = ident;
    openlog(ident, LOG_PID, LOG_DAEMON);
    setlogmask(curMask);
}

bool setLogDir(const char* dir) {
    size_t n = strlen(dir);
    if (n >= sizeof logDir)
        return false;
    memcpy(logDir, dir, n + 1);
    return true;
}

// Builds the path of one kind in the current log directory; false (and an
// empty path) when it does not fit.
bool buildPath(int kind, const char* host) {
    int n = snprintf(logPaths[kind], kPathLen, "%s/%s.%s.%s", logDir, logName, kKindSuffix[kind],
                     host);
    if (n < 0 || (size_t)n >= kPathLen) {
        logPaths[kind][0] = '\0';
        return false;
    }
    return true;
}

// Only the daemon log of processes that run as other users is shared by
// them, so only it is world-writable.
mode_t fileMode(int kind) {
    return kind == KIND_DOK && strcmp(logName, "hux") == 0 ? 0666 : 0644;
}

// A root process writes only files owned by root, by itself or by the log
// owner: a file another user planted in a shared directory is not its log.
bool ownerAccepted(uid_t owner) {
    // The owner found by getAdminID, remembered so that a log owned by the
    // administrator does not cost a user look-up per line.
    static uid_t knownAdmin = 0;
    if (geteuid() != 0 || owner == 0 || owner == geteuid() || owner == knownAdmin)
        return true;
    uid_t uid;
    gid_t gid;
    if (logOwner(&uid, &gid) != 0 || owner != uid)
        return false;
    knownAdmin = uid;
    return true;
}

// Opens a log file for appending without following a symbolic link, creating
// it with `mode` (less the umask) when it is missing; a file a root process
// creates gets the log owner (getAdminID). Accepts only a regular file with
// exactly one link and an accepted owner. *created tells whether this call
// made the file. Returns the descriptor, or -1.
int openLogFd(const char* path, mode_t mode, bool* created) {
    // O_NONBLOCK keeps a planted FIFO from blocking the open; it is dropped
    // once the file is known to be regular.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    *created = false;
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; attempt++) {
        fd = open(path, flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            *created = true;
        } else if (errno == EEXIST) {
            fd = open(path, flags);
            if (fd < 0 && errno != ENOENT)  // ENOENT: removed meanwhile, try again
                return -1;
        } else {
            return -1;
        }
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (!*created && !ownerAccepted(st.st_uid)) || fcntl(fd, F_SETFL, O_APPEND) != 0) {
        close(fd);
        return -1;
    }
    uid_t uid;
    gid_t gid;
    if (*created && geteuid() == 0 && logOwner(&uid, &gid) == 0 && fchown(fd, uid, gid) != 0) {
        // The file stays root's; it is still a usable log.
    }
    return fd;
}

// Open time: creates or checks the file of one kind and sets its mode; when
// the log directory does not serve, moves it to the temporary directory.
bool prepareLogFile(int kind, const char* host) {
    mode_t mode = fileMode(kind);
    bool created;
    int fd = openLogFd(logPaths[kind], mode, &created);
    if (fd < 0) {
        const char* tmp = tempDir();
        if (tmp == nullptr || !setLogDir(tmp) || !buildPath(kind, host))
            return false;
        fd = openLogFd(logPaths[kind], mode, &created);
        if (fd < 0)
            return false;
    }
    if (fchmod(fd, mode) != 0) {
        // Someone else's file keeps its mode; it is still usable.
    }
    close(fd);
    if (kind == KIND_DOK)
        dest = DEST_FILE;
    return true;
}

// Open time, when the log path cannot even be looked up: the file goes to the
// temporary directory with mode 0644.
bool useTempDir(int kind, const char* host) {
    const char* tmp = tempDir();
    if (tmp == nullptr || !setLogDir(tmp) || !buildPath(kind, host))
        return false;
    bool created;
    int fd = openLogFd(logPaths[kind], 0644, &created);
    if (fd < 0)
        return false;
    if (fchmod(fd, 0644) != 0) {
        // As above: a file we do not own keeps its mode.
    }
    close(fd);
    dest = DEST_FILE;
    return true;
}

void fallBackToSyslog(int kind, const char* warning) {
    dest = DEST_SYSLOG;
    logPaths[kind][0] = '\0';
    openSyslog(logName);
    if (warning != nullptr)
        kx_syslog(LOG_ERR, "%s", warning);
}

void openKind(int kind, const char* name, const char* dir, int toStderr, const char* maskName) {
    dok::MutexLock lock(&logMutex);
    const char* base = name != nullptr ? strrchr(name, '/') : nullptr;
    base = base != nullptr ? base + 1 : (name != nullptr ? name : "");
    snprintf(logName, sizeof logName, "%s", base);
    if (dir != nullptr && strlen(dir) > kPathLen) {
        fallBackToSyslog(kind, nullptr);
        return;
    }
    snprintf(logIdent, sizeof logIdent, "%.9s", logName);
    char* warning = nullptr;
    curMask = getLogMask(&warning, maskName);
    if (toStderr) {
        dest = DEST_STDERR;
        return;
    }
    const char* host = dok::logHostName();
    if (dir == nullptr || *dir == '\0' || host == nullptr || !setLogDir(dir) ||
        !buildPath(kind, host)) {
        fallBackToSyslog(kind, warning);
        return;
    }
    struct stat st;
    bool ok;
    if (lstat(logPaths[kind], &st) == 0)
        ok = S_ISREG(st.st_mode) && st.st_nlink == 1 && prepareLogFile(kind, host);
    else if (errno == ENOENT)
        ok = prepareLogFile(kind, host);
    else
        ok = useTempDir(kind, host);
    if (!ok) {
        fallBackToSyslog(kind, warning);
        return;
    }
    if (warning != nullptr)
        kx_syslog(LOG_ERR, "%s", warning);
}

// Rotation step: at most once a second, when the daemon log has grown past the
// rotation size, shifts the numbered copies up by one, dropping the oldest,
// and makes the log copy 1. True when the log was moved away.
bool rotateDaemonLog(time_t now) {
    lastRotateCheck = now;
    if (rotateSizeMB <= 0 || rotateCount <= 0)
        return false;
    const char* host = dok::logHostName();
    struct stat st;
    if (host == nullptr || logPaths[KIND_DOK][0] == '\0' || lstat(logPaths[KIND_DOK], &st) != 0)
        return false;
    if (st.st_size <= (off_t)rotateSizeMB << 20)
        return false;
    std::string stem = std::string(logDir) + "/" + logIdent + ".log." + host + ".";
    unlink((stem + std::to_string(rotateCount)).c_str());
    for (int i = rotateCount; i >= 2; i--)
        rename((stem + std::to_string(i - 1)).c_str(), (stem + std::to_string(i)).c_str());
    return rename(logPaths[KIND_DOK], (stem + "1").c_str()) == 0;
}

// Opens the file of one kind for one line, rotating the daemon log first when
// it is due. -1 when the file is not usable.
int openForLine(int kind) {
    mode_t mode = fileMode(kind);
    bool created;
    int fd = openLogFd(logPaths[kind], mode, &created);
    if (fd < 0 || created)
        return fd;
    time_t now = kx_time();
    if (now - lastRotateCheck >= 1 || now < lastRotateCheck) {
        if (rotateDaemonLog(now) && kind == KIND_DOK) {
            close(fd);
            fd = openLogFd(logPaths[kind], mode, &created);
        }
    }
    return fd;
}

// One line to the system logger; of a run of equal lines only every eleventh
// is sent after the first.
void syslogLine(int level, int savedErrno, const char* fmt, va_list ap) {
    char work[4096];
    char text[sizeof syslogRepeat.last];
    const char* f = err_str_(savedErrno, fmt, work, sizeof work);
    errno = savedErrno;
    vsnprintf(text, sizeof text, f, ap);
    int priority = level > LOG_DEBUG ? LOG_DEBUG : level;
    if (syslogRepeat.have && strcmp(text, syslogRepeat.last) == 0) {
        if (++syslogRepeat.count > 10) {
            kxSyslogSink(priority, text);
            syslogRepeat.count = 0;
        }
    } else {
        kxSyslogSink(priority, text);
        memcpy(syslogRepeat.last, text, sizeof text);
        syslogRepeat.have = true;
        syslogRepeat.count = 0;
    }
    closelog();
}

// Formats a message after expanding "%M", "%m" or "%k" with the errno the
// caller had, and returns the time the line is written at.
time_t formatMessage(int savedErrno, char* out, size_t size, const char* fmt, va_list ap) {
    char work[4096];
    const char* f = err_str_(savedErrno, fmt, work, sizeof work);
    errno = savedErrno;
    vsnprintf(out, size, f != nullptr ? f : "", ap);
    return kx_time();
}

void writeLine(int kind, int level, const char* fmt, va_list ap) {
    int savedErrno = errno;
    {
        dok::MutexLock lock(&logMutex);
        if (kind == KIND_DOK && level <= LOG_ERR && errorTap != nullptr) {
            char text[4096];
            va_list copy;
            va_copy(copy, ap);
            formatMessage(savedErrno, text, sizeof text, fmt, copy);
            va_end(copy);
            errorTap(text);
        }
        if (kind == KIND_DOK && dest == DEST_STDERR) {
            if (levelEnabled(level)) {
                dok::CritSectLock cs(&sysLogCs);
                errno = savedErrno;
                verrlog_(level, stderr, fmt, ap);
            }
        } else if (levelEnabled(level)) {
            bool written = false;
            if (logPaths[kind][0] != '\0') {
                dok::CritSectLock cs(&sysLogCs);
                dok::UniqueFd fd(openForLine(kind));
                dok::UniqueFile fp(fd ? fdopen(fd.get(), "a") : nullptr);
                if (fp != nullptr) {
                    fd.release();  // the stream owns it now
                    if (dest == DEST_SYSLOG) {
                        closelog();
                        dest = DEST_FILE;
                    }
                    errno = savedErrno;
                    if (kind == KIND_QUERY)
                        verrlogQuery_(fp.get(), fmt, ap);
                    else
                        verrlog_(level, fp.get(), fmt, ap);
                    written = true;
                } else if (dest == DEST_FILE) {
                    dest = DEST_SYSLOG;
                    openSyslog(logIdent);
                    // Said once, when the lines move: whoever reads the
                    // system log learns where they come from and why.
                    char told[kPathLen + 160];
                    snprintf(told, sizeof told,
                             "log file %s cannot be written or is refused (a link, another owner or not a regular "
                             "file); lines go to the system logger",
                             logPaths[kind]);
                    kxSyslogSink(LOG_ERR, told);
                }
            }
            if (!written)
                syslogLine(level, savedErrno, fmt, ap);
        }
    }
    errno = savedErrno;
}

void forkPrepare() {
    pthread_mutex_lock(&logMutex);
}

void forkParent() {
    pthread_mutex_unlock(&logMutex);
}

// The child has one thread; whoever held the mutex in the parent is not in it.
void forkChild() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&logMutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void registerForkHandlers() {
    pthread_atfork(forkPrepare, forkParent, forkChild);
}

}  // namespace

pthread_mutex_t sysLogCs = PTHREAD_MUTEX_INITIALIZER;

const char* dok::logHostName() {
    return kxLogHostNameHook != nullptr ? kxLogHostNameHook() : nullptr;
}

const char* (*kxLogHostNameHook)(void) = defaultHostName;
void (*kxSyslogSink)(int, const char*) = defaultSink;
int (*kxLogOwnerHook)(uid_t*, gid_t*) = nullptr;

void _kx_openlog(const char* name, const char* dir, int toStderr, const char* maskName) {
    openKind(KIND_DOK, name, dir, toStderr, maskName);
}

void _kx_openperflog(const char* name, const char* dir, int toStderr, const char* maskName) {
    openKind(KIND_PERF, name, dir, toStderr, maskName);
}

void _kx_openquerylog(const char* name, const char* dir, int toStderr, const char* maskName) {
    openKind(KIND_QUERY, name, dir, toStderr, maskName);
}

void kx_syslog(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeLine(KIND_DOK, level, fmt, ap);
    va_end(ap);
}

void kx_perflog(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeLine(KIND_PERF, level, fmt, ap);
    va_end(ap);
}

void kx_querylog(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeLine(KIND_QUERY, level, fmt, ap);
    va_end(ap);
}

void verrlog_(int level, FILE* fp, const char* fmt, va_list ap) {
    int savedErrno = errno;
    if (fp == nullptr)
        return;
    dok::MutexLock lock(&logMutex);
    char msg[sizeof streamRepeat.last];
    time_t now = formatMessage(savedErrno, msg, sizeof msg, fmt, ap);
    if (streamRepeat.have && strcmp(msg, streamRepeat.last) == 0 &&
        now - streamRepeat.lastWritten <= 599) {
        streamRepeat.count++;
        streamRepeat.latestRepeat = now;
        errno = savedErrno;
        return;
    }
    int pid = (int)getpid();
    if (streamRepeat.count > 0)
        fprintf(fp, "%s %d Last message repeated %d time(s).\n",
                i18n_ctime(0, 2, &streamRepeat.latestRepeat), pid, streamRepeat.count);
    const char* version = logVersion != nullptr ? logVersion : "";
    if (level >= 0)
        fprintf(fp, "%s %d %d %s %s\n", i18n_ctime(0, 2, &now), pid, level, version, msg);
    else
        fprintf(fp, "%s %d %s %s\n", i18n_ctime(0, 2, &now), pid, version, msg);
    fflush(fp);
    memcpy(streamRepeat.last, msg, sizeof msg);
    streamRepeat.have = true;
    streamRepeat.count = 0;
    streamRepeat.lastWritten = now;
    errno = savedErrno;
}

void kx_errlog(FILE* fp, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    verrlog_(-1, fp, fmt, ap);
    va_end(ap);
}

void verrlogQuery_(FILE* fp, const char* fmt, va_list ap) {
    int savedErrno = errno;
    if (fp == nullptr)
        return;
    dok::MutexLock lock(&logMutex);
    char msg[sizeof streamRepeat.last];
    time_t now = formatMessage(savedErrno, msg, sizeof msg, fmt, ap);
    fprintf(fp, "%s %s \n", i18n_ctime(0, 2, &now), msg);
    fflush(fp);
    errno = savedErrno;
}

void kx_setlogRotation(int sizeMB, int count) {
    if (sizeMB <= 0 || count <= 0)
        return;
    dok::MutexLock lock(&logMutex);
    rotateSizeMB = sizeMB;
    rotateCount = count;
}

void kx_closelog(void) {
    dok::MutexLock lock(&logMutex);
    if (dest == DEST_SYSLOG)
        closelog();
}

void kx_closelog_ext(void) {
    dok::MutexLock lock(&logMutex);
    logPaths[KIND_DOK][0] = '\0';
}

void dok::resetLog(void) {
    dok::MutexLock lock(&logMutex);
    for (char* path : logPaths)
        path[0] = '\0';
    logName[0] = '\0';
    logIdent[0] = '\0';
    logDir[0] = '\0';
    curMask = kDefaultMask;
    dest = DEST_SYSLOG;
    rotateSizeMB = 0;
    rotateCount = 0;
    lastRotateCheck = 0;
    logVersion = kDefaultVersion;
    streamRepeat = {};
    syslogRepeat = {};
    syslogIdent = nullptr;
    errorTap = nullptr;
}

void dok::setLogErrorTap(void (*tap)(const char* text)) {
    dok::MutexLock lock(&logMutex);
    errorTap = tap;
}

void kx_setlogmask(int mask) {
    dok::MutexLock lock(&logMutex);
    curMask = mask;
    setlogmask(mask);
}

void kx_changeHuxLog(int flag) {
    dok::MutexLock lock(&logMutex);
    if (flag != 1 || logPaths[KIND_DOK][0] == '\0' || (curMask >= 255 && curMask <= 2047))
        return;
    int fd = open(logPaths[KIND_DOK], O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fchmod(fd, 0644) != 0) {
            // Not ours to change; the mode stays.
        }
        close(fd);
    }
    dest = DEST_SYSLOG;
}

void kx_setthreadmode(void) {
    dok::MutexLock lock(&logMutex);
    if (kx_isthreadmode())
        return;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&sysLogCs, &attr);
    pthread_mutexattr_destroy(&attr);
    dok::markThreadMode();
}

void kx_init_safe_syslog(void) {
    pthread_once(&safeSyslogOnce, registerForkHandlers);
}

const char* getLogFile(void) {
    return logPaths[KIND_DOK];
}

void setLogFile(const char* path) {
    dok::MutexLock lock(&logMutex);
    snprintf(logPaths[KIND_DOK], kPathLen, "%s", path != nullptr ? path : "");
}

void setLogVersion(const char* version) {
    dok::MutexLock lock(&logMutex);
    logVersion = version;
}

void setLog_dest(int d) {
    dok::MutexLock lock(&logMutex);
    dest = d;
}

int getLog_dest(void) {
    return dest;
}

int getCurLogMask(void) {
    return curMask;
}

int getCurLogClass(void) {
    return logclass;
}

const char* argvmsg_(int count, char** argv) {
    static char buf[128];
    buf[0] = '\0';
    size_t len = 0;
    for (int i = 0; i < count && argv != nullptr && argv[i] != nullptr && len < sizeof buf - 1;
         i++) {
        int n = snprintf(buf + len, sizeof buf - len, i ? " %s" : "%s", argv[i]);
        if (n < 0)
            break;
        len += (size_t)n;
    }
    return buf;
}
