// A cache of passwd look-ups by operating-system user name, with a day's
// lifetime for known users and a minute's for unknown ones.
#include "base/user_cache.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "base/time/clock.h"
#include "base/errors.h"
#include "base/containers/hash_table.h"
#include "base/log.h"
#include "base/rwlock.h"
#include "base/user_identity.h"

namespace {

// One cached answer. pw is a private copy (name, uid, gid) for a known user,
// null for one the database does not know.
struct userCacheEntry {
    time_t cached;
    struct passwd* pw;
};

hTab userCache = {};
bool userCacheExists = false;
// Guards userCache for the thread-mode look-up; made valid with the cache.
rwl_t rwlock_userCache;
pthread_once_t userCacheOnce = PTHREAD_ONCE_INIT;

// Creates the cache unless it exists; false when memory runs out.
bool inituserCache(const char* fname) {
    if (userCacheExists)
        return true;
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG3, "%s: initFlag, h_initTab", fname);
    h_initTab_(&userCache, 10000);
    userCacheExists = userCache.slotPtr != nullptr;
    return userCacheExists;
}

void initUserCacheOnce() {
    rwl_init(&rwlock_userCache);
    inituserCache("inituserCache");
}

void freeUserCacheEntry(void* data) {
    auto* e = static_cast<userCacheEntry*>(data);
    freepw(e->pw);
    free(e);
}

// Makes the entry say what the database answered (a record, or null for no
// such user), as of now. 0, KXE_BAD_ARGUMENTS for a null entry, or
// KXE_ALLOC_FAILED with the entry unchanged.
int updateUserCacheEntry(userCacheEntry* e, const struct passwd* pw) {
    static const char fname[] = "updateUserCacheEntry";
    if (e == nullptr)
        return KXE_BAD_ARGUMENTS;
    if (pw != nullptr) {
        struct passwd* copy = e->pw;
        if (copy == nullptr)
            copy = static_cast<struct passwd*>(calloc(1, sizeof(struct passwd)));
        char* name = copy != nullptr ? strdup(pw->pw_name != nullptr ? pw->pw_name : "") : nullptr;
        if (name == nullptr) {
            if (copy != e->pw)
                free(copy);
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
            return KXE_ALLOC_FAILED;
        }
        free(copy->pw_name);
        copy->pw_name = name;
        copy->pw_uid = pw->pw_uid;
        copy->pw_gid = pw->pw_gid;
        e->pw = copy;
    } else {
        freepw(e->pw);
        e->pw = nullptr;
    }
    e->cached = kx_time();
    return 0;
}

enum class Cached { No, Known, Unknown };

// What a cache entry still tells. An entry stamped in the future (the clock
// was set back) is treated as stale rather than trusted for that long.
Cached consult(const hEnt* ent) {
    if (ent == nullptr || ent->hData == nullptr)
        return Cached::No;
    auto* e = static_cast<const userCacheEntry*>(ent->hData);
    time_t age = kx_time() - e->cached;
    if (age < 0)
        return Cached::No;
    if (e->pw != nullptr)
        return age < USER_CACHE_POSITIVE_TTL ? Cached::Known : Cached::No;
    return age < USER_CACHE_NEGATIVE_TTL ? Cached::Unknown : Cached::No;
}

// Records the database's answer for osName (null: no such user).
void remember(const char* osName, const struct passwd* pw, const char* fname) {
    hEnt* ent = userCacheExists ? h_addEnt_(&userCache, osName, nullptr) : nullptr;
    if (ent == nullptr) {
        kx_syslog(LOG_ERR, "%s: h_addEnt_() failed", fname);
        return;
    }
    if (ent->hData == nullptr) {
        ent->hData = calloc(1, sizeof(userCacheEntry));
        if (ent->hData == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
            kxerrno = KXE_ALLOC_FAILED;
            return;
        }
    }
    updateUserCacheEntry(static_cast<userCacheEntry*>(ent->hData), pw);
}

}  // namespace

struct passwd* getpwqaluserEnh(const char* qalName) {
    static const char fname[] = "getpwqaluserEnh";
    nPERF_Getpwqaluser++;
    char osName[dok::kOsNameLen];
    if (getOSUserName_(qalName, osName, sizeof osName) != 0) {
        kxerrno = KXE_INTERNAL;
        return nullptr;
    }
    inituserCache(fname);
    hEnt* ent = userCacheExists ? h_getEnt_(&userCache, osName) : nullptr;
    switch (consult(ent)) {
    case Cached::Known:
        return static_cast<userCacheEntry*>(ent->hData)->pw;
    case Cached::Unknown:
        return nullptr;
    case Cached::No:
        break;
    }
    struct passwd* pw = getpwqaluser_(qalName);
    remember(osName, pw, fname);
    return pw;
}

struct passwd* getpwqaluserEnh_mt(const char* qalName) {
    static const char fname[] = "getpwqaluserEnh_mt";
    char osName[dok::kOsNameLen];
    if (getOSUserName_(qalName, osName, sizeof osName) != 0) {
        kxerrno = KXE_INTERNAL;
        return nullptr;
    }
    if (!kx_isthreadmode()) {
        kx_syslog(LOG_ERR, "%s: Must work under thread mode", fname);
        return nullptr;
    }
    pthread_once(&userCacheOnce, initUserCacheOnce);

    rwl_readlock(&rwlock_userCache);
    hEnt* ent = userCacheExists ? h_getEnt_(&userCache, osName) : nullptr;
    Cached cached = consult(ent);
    struct passwd* copy = nullptr;
    if (cached == Cached::Known)
        copy = duppw(static_cast<userCacheEntry*>(ent->hData)->pw);
    rwl_readunlock(&rwlock_userCache);
    if (cached == Cached::Known) {
        if (copy == nullptr)
            kxerrno = KXE_ALLOC_FAILED;
        return copy;
    }
    if (cached == Cached::Unknown)
        return nullptr;

    struct passwd* pw = getpwqaluser_r(qalName);
    // Only an answer of the database is remembered, not a lack of memory.
    if (pw != nullptr || kxerrno == KXE_BAD_USER) {
        rwl_writelock(&rwlock_userCache);
        remember(osName, pw, fname);
        rwl_writeunlock(&rwlock_userCache);
    }
    return pw;
}

int initUserTable(void) {
    static const char fname[] = "initUserTable";
    bool trace = dok::debugOn(LC_TRACE);
    if (userCacheExists) {
        if (trace)
            kx_syslog(LOG_DEBUG3, "%s: rebuild userCache", fname);
        h_freeTab_(&userCache, freeUserCacheEntry);
        userCacheExists = false;
        h_initTab_(&userCache, 10000);
        userCacheExists = userCache.slotPtr != nullptr;
    } else {
        inituserCache(fname);
    }
    if (!userCacheExists) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        return -1;
    }

    if (trace)
        kx_syslog(LOG_DEBUG3, "%s: getpwent(), all table start", fname);
    int rc = 0;
    setpwent();
    while (struct passwd* pw = getpwent()) {
        if (trace)
            kx_syslog(LOG_DEBUG3, "%s: getpwent() ent=%s", fname, pw->pw_name);
        int isNew = 0;
        hEnt* ent = h_addEnt_(&userCache, pw->pw_name, &isNew);
        if (ent != nullptr && !isNew)
            continue;
        auto* e = ent != nullptr ? static_cast<userCacheEntry*>(calloc(1, sizeof(userCacheEntry))) : nullptr;
        if (e == nullptr || updateUserCacheEntry(e, pw) != 0) {
            free(e);
            h_rmEnt_(&userCache, ent);
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
            rc = -1;
            break;
        }
        ent->hData = e;
    }
    endpwent();
    if (rc == 0 && trace)
        kx_syslog(LOG_DEBUG3, "%s: getpwent(), all table over", fname);
    return rc;
}
