// A cache of passwd look-ups by operating-system user name: a known user is
// remembered for a day, an unknown one for a minute.
#pragma once

#include <pwd.h>

// Lifetimes of cache entries, in seconds.
#define USER_CACHE_POSITIVE_TTL 86400
#define USER_CACHE_NEGATIVE_TTL 60

// Cached getpwqaluser_ for single-threaded callers. A cache hit answers the
// cache's own private copy (name, uid, gid; the caller must not free or keep
// it past the next call); a miss answers getpwqaluser_'s static record. Null
// for an unknown user (a cached miss leaves kxerrno as it was) or, with
// kxerrno KXE_INTERNAL, a name that cannot be translated.
struct passwd* getpwqaluserEnh(const char* qalName);

// The same for threads: requires thread mode (kx_setthreadmode), else null.
// Always answers a private copy that the caller frees with freepw.
struct passwd* getpwqaluserEnh_mt(const char* qalName);

// Fills the cache anew from the whole passwd database (the first record of a
// name wins). 0, or -1 when memory runs out. Single-threaded callers only.
int initUserTable(void);
