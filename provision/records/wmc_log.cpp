// The provisioning module's log, its de-duplication of repeating debug
// lines, the recursive lock and the switch of the effective user.
#include "provision/wmc_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include "base/containers/hash_table.h"
#include "base/containers/obs_list.h"
#include "base/crypto/passwd_cipher.h"
#include "base/log_mask.h"
#include "base/time/clock.h"
#include "base/toolkit.h"
#include "comm/client/privileges.h"
#include "provision/wmc_params.h"

namespace {

// Writes the module's log lines through the callback in _gparams or to standard error, drops debug
// lines that repeat under a key, and also holds a two-mutex recursive lock and the effective-user
// switch. A keyed call first asks vcanBeLogged, which compares a digest of the formatted text with
// the one stored for that key, and then goes through vsyslogLine as unkeyed calls do. The
// de-duplication state lives in dedup under dedupMutex, while output runs under logMutex. Code
// holding dedupMutex may log, so the order is dedupMutex first; taking it with logMutex held would
// invert that.
pthread_mutex_t logMutex = PTHREAD_MUTEX_INITIALIZER;
// Formats a line for standard error, under logMutex.
char buf[kWmcLogBufSize];

// One key of the de-duplication table, also kept in "logList" in order of
// creation.
struct DedupEntry {
    // Must stay the first member: list entries are cast to DedupEntry, and freeEntry frees the
    // whole entry through this address.
    listEntry_t links;
    hEnt* ent;
    char digest[41];
    // Refreshed by suppressed lines too, so a key in steady use does not age out.
    time_t lastCall;
};

// The tables can be missing while on is true, because wmc_init_syslog drops them without touching
// on; users of tab and list therefore test the pointers.
struct Dedup {
    bool on = false;
    bool checked = false;  // the first keyed call evaluated the switch
    bool forkHandler = false;
    hTab* tab = nullptr;
    list_t* list = nullptr;
    time_t lastHouseKeeping = 0;
    // The keyed test formats here, never in the log's own buffer.
    char text[kWmcLogBufSize] = {};
};
Dedup dedup;
// Guards the de-duplication state: the keyed calls come from the main
// thread, but a library thread may turn debugging on and off.
std::recursive_mutex dedupMutex;

// A fork can happen while another thread holds logMutex. That thread does not exist in the child,
// so the copied mutex would stay locked and the child's first log line would hang.
void reinitLogMutexInChild() {
    pthread_mutex_init(&logMutex, nullptr);
}

void freeEntry(listEntry_t* e) {
    free(e);
}

void freeDedupTable() {
    if (dedup.list != nullptr) {
        listDestroy(dedup.list, freeEntry);
        dedup.list = nullptr;
    }
    if (dedup.tab != nullptr) {
        h_freeRefTab_(dedup.tab);  // the entries went with the list
        free(dedup.tab);
        dedup.tab = nullptr;
    }
}

// Runs under logMutex, which is not recursive, so log_suppress must not log through this module.
// The debug flag overrides the check-only silence but not log_suppress.
bool lineAllowed(int level) {
    if (level >= LOG_DEBUG && !_gparams.debug)
        return false;
    if ((_gparams.mode & WMC_MODE_CHECK_ONLY) != 0 && (_gparams.mode & WMC_MODE_LOG_IN_CHECK_ONLY) == 0 &&
        !_gparams.debug)
        return false;
    if (_gparams.log_suppress != nullptr && _gparams.log_suppress() != 0)
        return false;
    return true;
}

void vsyslogLine(int level, const char* fmt, va_list ap) {
    if (pthread_mutex_lock(&logMutex) != 0)
        return;
    if (lineAllowed(level)) {
        if (_gparams.log_callback != nullptr) {
            // Also called with logMutex held, so the callback must not log back into this module.
            // It gets the raw format and arguments; the cut to the size of buf applies to standard
            // error alone.
            _gparams.log_callback(level, fmt, ap);
        } else {
            vsnprintf(buf, sizeof buf, fmt, ap);
            fprintf(stderr, "%s\n", buf);
        }
    }
    pthread_mutex_unlock(&logMutex);
}

// The keyed test over formatted arguments.
int vcanBeLogged(int level, const char* key, const char* fmt, va_list ap) {
    // Returns 1 to log and 0 to drop. One digest is kept per key, so a line is dropped when it
    // equals the previous one under that key: the texts A, A, B, A give 1, 0, 1, 1. Where the test
    // cannot be made, for want of memory or a digest, the answer is 1, which costs a repeated line
    // and not a lost one.
    std::lock_guard<std::recursive_mutex> lock(dedupMutex);
    if (!dedup.checked) {
        dedup.checked = true;
        wmc_init_debug_mode();
    }
    // In syslog LOG_INFO is 6 and LOG_DEBUG is 7, so debug lines are tested and the more urgent
    // ones pass.
    if (!dedup.on || level <= LOG_INFO || key == nullptr || *key == '\0')
        return 1;
    // Comes before the lookup, so that an entry freed for its age cannot be the one used below.
    wmc_syslog_houseKeeping();
    int n = vsnprintf(dedup.text, sizeof dedup.text, fmt, ap);
    if (n < 0)
        return 1;
    // vsnprintf returns the full length even when it cut the text, and the digest must cover what
    // the buffer holds. Long lines that differ beyond the buffer count as the same.
    size_t len = strnlen(dedup.text, sizeof dedup.text);
    const char* digest = shaDigest(dedup.text, static_cast<int>(len));
    if (digest == nullptr || dedup.tab == nullptr || dedup.list == nullptr)
        return 1;
    int isNew = 0;
    hEnt* ent = h_addEnt_(dedup.tab, key, &isNew);
    if (ent == nullptr)
        return 1;
    int result = 1;
    auto* e = static_cast<DedupEntry*>(ent->hData);
    if (e == nullptr) {
        e = static_cast<DedupEntry*>(calloc(1, sizeof(DedupEntry)));
        if (e == nullptr) {
            h_rmEnt_(dedup.tab, ent);
            return 1;
        }
        e->ent = ent;
        ent->hData = e;
        listInsertEntryAtBack(dedup.list, &e->links);
    } else if (strcmp(e->digest, digest) == 0) {
        result = 0;
    }
    snprintf(e->digest, sizeof e->digest, "%s", digest);
    e->lastCall = kx_time();
    return result;
}

}  // namespace

void _wmc_syslog(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsyslogLine(level, fmt, ap);
    va_end(ap);
}

void _wmc_vsyslog(int level, const char* fmt, va_list ap) {
    vsyslogLine(level, fmt, ap);
}

int _wmc_can_be_logged(int level, const char* key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vcanBeLogged(level, key, fmt, ap);
    va_end(ap);
    return r;
}

// A null key skips the test and logs. The arguments are started twice because formatting them for
// the test uses up the va_list.
int _wmc_syslog_ex(int level, const char* key, const char* fmt, ...) {
    int r = 1;
    va_list ap;
    if (key != nullptr) {
        va_start(ap, fmt);
        r = vcanBeLogged(level, key, fmt, ap);
        va_end(ap);
    }
    if ((r & 0x1) != 0) {
        va_start(ap, fmt);
        vsyslogLine(level, fmt, ap);
        va_end(ap);
    }
    return r;
}

void wmc_thrd_log(int level, const char* fmt, ...) {
    char prefix[32];
    int p = snprintf(prefix, sizeof prefix, "[%ld] ", static_cast<long>(syscall(SYS_gettid)));
    va_list ap, measure;
    va_start(ap, fmt);
    va_copy(measure, ap);
    // Measured first: a line that does not fit the stack buffer gets a heap
    // buffer of its own size (and is dropped without memory).
    int need = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (need < 0) {
        va_end(ap);
        return;
    }
    // With the prefix "[1234] " of 7 characters and a text of 5, the size is 7 + 5 + 1 = 13, the
    // last byte being the terminator.
    size_t size = static_cast<size_t>(p) + static_cast<size_t>(need) + 1;
    char stackBuf[kWmcLogBufSize];
    dok::UniqueMalloc<char> heap;
    char* line = stackBuf;
    if (size > sizeof stackBuf) {
        heap.reset(static_cast<char*>(malloc(size)));
        if (heap == nullptr) {
            va_end(ap);
            return;
        }
        line = heap.get();
    }
    memcpy(line, prefix, static_cast<size_t>(p));
    vsnprintf(line + p, size - static_cast<size_t>(p), fmt, ap);
    va_end(ap);
    // Passed as an argument, since percent signs in the finished line would be read as conversions
    // if it were the format.
    _wmc_syslog(level, "%s", line);
}

int wmc_init_syslog(void) {
    std::lock_guard<std::recursive_mutex> lock(dedupMutex);
    // A pthread_atfork handler cannot be taken back, so the flag keeps repeated initialisation
    // from stacking them up; wmc_syslog_reset leaves it set.
    if (!dedup.forkHandler) {
        dedup.forkHandler = true;
        pthread_atfork(nullptr, nullptr, reinitLogMutexInChild);
    }
    freeDedupTable();
    dedup.lastHouseKeeping = 0;
    if (!_gparams.debug)
        return 0;
    dedup.tab = static_cast<hTab*>(calloc(1, sizeof(hTab)));
    if (dedup.tab != nullptr)
        h_initTab_(dedup.tab, 10240);
    dedup.list = listCreate("logList");
    if (dedup.tab == nullptr || dedup.tab->slotPtr == nullptr || dedup.list == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", "wmc_init_syslog");
        freeDedupTable();
        return -1;
    }
    return 0;
}

void wmc_init_debug_mode(void) {
    std::lock_guard<std::recursive_mutex> lock(dedupMutex);
    dedup.checked = true;
    dedup.on = false;
    if (_gparams.debug && checkLogMask(LOG_DEBUG) && wmc_init_syslog() == 0)
        dedup.on = true;
    if (!dedup.on)
        freeDedupTable();
}

void wmc_syslog_houseKeeping(void) {
    static const char fname[] = "wmc_syslog_houseKeeping";
    std::lock_guard<std::recursive_mutex> lock(dedupMutex);
    if (!dedup.on || dedup.list == nullptr)
        return;
    time_t now = kx_time();
    // Limits the walk to once per kWmcDedupAge however often keyed lines come; zero means that it
    // has not run yet.
    if (dedup.lastHouseKeeping != 0 && now - dedup.lastHouseKeeping < kWmcDedupAge)
        return;
    dedup.lastHouseKeeping = now;
    _wmc_syslog(LOG_DEBUG, "%s: before %d", fname, dedup.list->numEnts);
    listEntry_t* next = nullptr;
    for (listEntry_t* le = dedup.list->forw; le != reinterpret_cast<listEntry_t*>(dedup.list); le = next) {
        next = le->forw;
        auto* e = reinterpret_cast<DedupEntry*>(le);
        if (e->lastCall != 0 && now - e->lastCall > kWmcDedupAge) {
            listRemoveEntry(dedup.list, le);
            h_rmEnt_(dedup.tab, e->ent);
            // Freed last, because next and e->ent are read from the entry before this.
            free(e);
        }
    }
    _wmc_syslog(LOG_DEBUG, "%s: after %d", fname, dedup.list->numEnts);
}

int _wmc_syslog_key_count(void) {
    std::lock_guard<std::recursive_mutex> lock(dedupMutex);
    return dedup.tab != nullptr ? dedup.tab->numEnts : 0;
}

int _wmc_init_resource_ent(wmc_resource_ent_t* lock) {
    if (lock == nullptr)
        return -1;
    *lock = wmc_resource_ent_t{};
    if (pthread_mutex_init(&lock->guard, nullptr) != 0 || pthread_mutex_init(&lock->held, nullptr) != 0)
        return -1;
    return 0;
}

int _wmc_lock_resource_ent(wmc_resource_ent_t* lock) {
    pthread_t self = pthread_self();
    if (pthread_mutex_lock(&lock->guard) != 0)
        return -1;
    if (lock->hasOwner && pthread_equal(lock->owner, self)) {
        lock->depth++;
        pthread_mutex_unlock(&lock->guard);
        return 0;
    }
    // The guard must be free before the wait: the owner needs it to unlock, so waiting for held
    // with guard locked would block both threads.
    pthread_mutex_unlock(&lock->guard);
    if (pthread_mutex_lock(&lock->held) != 0)
        return -1;
    if (pthread_mutex_lock(&lock->guard) != 0)
        return -1;
    lock->depth = 1;
    lock->owner = self;
    lock->hasOwner = 1;
    pthread_mutex_unlock(&lock->guard);
    return 0;
}

// A call by a thread that is not the owner changes nothing and returns 0. After two locks, the
// first unlock brings depth to 1 and keeps held locked; the second releases it.
int _wmc_unlock_resource_ent(wmc_resource_ent_t* lock) {
    if (pthread_mutex_lock(&lock->guard) != 0)
        return -1;
    int rc = 0;
    if (lock->hasOwner && pthread_equal(lock->owner, pthread_self())) {
        if (--lock->depth <= 0) {
            lock->depth = 0;
            lock->hasOwner = 0;
            rc = pthread_mutex_unlock(&lock->held) == 0 ? 0 : -1;
        }
    }
    pthread_mutex_unlock(&lock->guard);
    return rc;
}

int wmc_chuserId(uid_t uid) {
    static const char fname[] = "wmc_chuserId";
    // An id of -1 is left as it is, so the effective user changes alone and the saved one stays
    // available for a later return.
    if (setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0 &&
        qalSetXUid(0, static_cast<uid_t>(-1), uid, 0, seteuid) != 0) {
        _wmc_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "setresuid/seteuid", static_cast<int>(uid));
        return -1;
    }
    if (uid == 0 && setresuid(0, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) != 0 &&
        qalSetXUid(0, 0, static_cast<uid_t>(-1), 0, setreuid) != 0) {
        _wmc_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "setresuid/setreuid", static_cast<int>(uid));
        return -1;
    }
    return 0;
}

// Returns the effective user found at entry, which a caller can pass back later to restore it, or
// -1 on failure. Going from 1000 to 2000 passes through 0, since an unprivileged process may not
// choose another user freely.
int wmc_chuser(uid_t uid) {
    uid_t found = geteuid();
    if (found == uid)
        return static_cast<int>(found);
    if (found != 0 && uid != 0 && wmc_chuserId(0) != 0)
        return -1;
    if (wmc_chuserId(uid) != 0)
        return -1;
    return static_cast<int>(found);
}

// Clearing checked makes the next keyed call evaluate the debug switch again.
void wmc_syslog_reset(void) {
    std::lock_guard<std::recursive_mutex> lock(dedupMutex);
    freeDedupTable();
    dedup.on = false;
    dedup.checked = false;
    dedup.lastHouseKeeping = 0;
}
