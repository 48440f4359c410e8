// User identities: the five name translations with their built-in defaults,
// the check of the identity library file, user domains and passwd look-ups.
#include "base/user_identity.h"
#include "base/daemon_util.h"
#include "base/dyn_lib.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/mbtext.h"
#include "base/params.h"
#include "base/str_util.h"

// Translates between product user names and operating-system names or uids, and looks up passwd
// records by product name. Each public translation first passes idLibReady, which settles a
// process-wide table of function pointers once, then calls through that table and turns an error
// code into -1 with kxerrno. The passwd look-ups map the product name through the same table
// before they ask the system. Domain prefixes are judged against one configured list, shared by
// the translations and stripDomainFromUsrName. Some look-ups answer the C library's static record,
// others a heap copy that the caller owns.
int nPERF_Getpwqaluser = 0;

namespace {

// Largest scratch buffer a reentrant passwd look-up may grow to.
constexpr size_t kMaxPwScratch = 1 << 20;

// Process-wide switch, changed through setUseDomainName_; it affects only names built from a uid,
// in defGetQALUser.
int useDomainName = 0;

bool hasValue(const char* v) {
    return v != nullptr && *v != '\0';
}

// ---- Answers of the translations ----------------------------------------------

// Empties the caller's buffer; false when there is none to write into.
bool clearAnswer(char* buf, int size) {
    if (buf == nullptr || size < 1)
        return false;
    buf[0] = '\0';
    return true;
}

// Writes text into the buffer when it fits with its terminating zero.
int putAnswer(char* buf, int size, const std::string& text) {
    if (text.size() + 1 > (size_t)size)
        return KXE_BAD_ARGUMENTS;
    memcpy(buf, text.c_str(), text.size() + 1);
    return 0;
}

// ---- Reentrant passwd look-ups ---------------------------------------------------

// A passwd record filled by getpwnam_r / getpwuid_r into a scratch buffer of
// the size the system advises, grown while the record does not fit.
struct PwScratch {
    struct passwd pw = {};
    std::vector<char> buf;
    struct passwd* found = nullptr;

    // Runs call(&pw, buf, size, &found); returns the system error number (0
    // also when there is no such user). May throw std::bad_alloc.
    template <class Call>
    int run(Call call) {
        // sysconf answers -1 when the system has no advice; 1024 bytes is then the start.
        long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
        buf.resize(hint > 0 ? (size_t)hint : 1024);
        int rc;
        // Only ERANGE, meaning the buffer was too small, is worth another try. From 1024 the size
        // doubles ten times to reach 1048576; if the record still does not fit, ERANGE is the
        // answer.
        while ((rc = call(&pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < kMaxPwScratch)
            buf.resize(buf.size() * 2);
        // A failed call leaves no record, so callers need to test found alone; a system error and
        // an unknown user look the same to them.
        if (rc != 0)
            found = nullptr;
        return rc;
    }
    int byName(const char* name) {
        return run([name](passwd* p, char* b, size_t n, passwd** f) { return getpwnam_r(name, p, b, n, f); });
    }
    int byUid(uid_t uid) {
        return run([uid](passwd* p, char* b, size_t n, passwd** f) { return getpwuid_r(uid, p, b, n, f); });
    }
};

// ---- Built-in translations ------------------------------------------------------

// The product name of a uid: the passwd name, with the execution domain in
// front when the use-domain switch asks for it.
int defGetQALUser(uid_t uid, char* buf, int size) {
    static const char fname[] = "defGetQALUser";
    if (!clearAnswer(buf, size))
        return KXE_BAD_ARGUMENTS;
    PwScratch s;
    try {
        s.byUid(uid);
    } catch (const std::bad_alloc&) {
        return KXE_ALLOC_FAILED;
    }
    if (s.found == nullptr)
        return KXE_BAD_USER;
    const char* domain = getenv("QAL_EXECUTE_DOMAIN");
    int rc;
    // domainInUsrDomain_ answers 0 for a null domain, so the string below is never built from an
    // unset variable. With domain CORP and user alice the answer is "CORP\alice", which needs 11
    // bytes.
    if (useDomainName && domainInUsrDomain_(domain))
        rc = putAnswer(buf, size, std::string(domain) + "\\" + s.found->pw_name);
    else
        rc = putAnswer(buf, size, s.found->pw_name);
    if (rc == 0 && dok::debugOn(LC_TRACE)) {
        kx_syslog(LOG_DEBUG, "%s QAL_EXECUTE_DOMAIN=%s", fname, domain != nullptr ? domain : "not defined");
        kx_syslog(LOG_DEBUG, "%s (unix) qalUserName is %s", fname, buf);
    }
    return rc;
}

int defGetCallerQALUser(char* buf, int size) {
    return defGetQALUser(getuid(), buf, size);
}

int defGetQALUserByName(const char* osName, char* buf, int size) {
    if (!clearAnswer(buf, size) || osName == nullptr)
        return KXE_BAD_ARGUMENTS;
    return putAnswer(buf, size, osName);
}

int defGetOSUserName(const char* qalName, char* buf, int size) {
    if (!clearAnswer(buf, size) || qalName == nullptr)
        return KXE_BAD_ARGUMENTS;
    // A name without a backslash is copied unchanged, whether or not user domains are configured.
    const char* bs = jop_strchr(qalName, '\\');
    if (bs == nullptr)
        return putAnswer(buf, size, qalName);
    // Without a configured domain list no prefix can be judged, so a name with a backslash counts
    // as an unknown user.
    if (!hasValue(genParams_[GP_QAL_USER_DOMAIN].value))
        return KXE_BAD_USER;
    // With CORP in the list, "CORP\alice" gives "alice", while "OTHER\alice" is kept whole because
    // its prefix is not a user domain.
    return putAnswer(buf, size, isUsrInUsrDomain_(qalName) ? bs + 1 : qalName);
}

int defGetOSUid(const char* qalName, uid_t* uid) {
    if (uid == nullptr)
        return KXE_BAD_ARGUMENTS;
    *uid = (uid_t)-1;
    if (qalName == nullptr)
        return KXE_BAD_ARGUMENTS;
    // Unlike defGetOSUserName, a prefixed name is not refused when no domain list is set: it is
    // looked up whole. The record is the library's static one, so the uid is copied out at once.
    struct passwd* pw = getpwnamEnforceRetry(stripDomainFromUsrName(qalName));
    if (pw == nullptr)
        return KXE_BAD_USER;
    *uid = pw->pw_uid;
    return 0;
}

// ---- The identity table ------------------------------------------------------------

// Where the translations come from, decided once per process at the first
// translation and never changed afterwards.
struct idLib_t {
    // Read and written under idLibLock; once it is 1 the other fields stay as they are, which lets
    // the translations call the pointers without the lock.
    int initialised;
    int failed;  // the library file is unacceptable: every translation fails
    void* handle;
    // The five pointers stay null when failed is set, so they may be called only after idLibReady
    // has answered true.
    int (*getQALUser)(char*, int);
    int (*getQALUserByName)(const char*, char*, int);
    int (*getQALUserByUid)(uid_t, char*, int);
    int (*getOSUserName)(const char*, char*, int);
    int (*getOSUid)(const char*, uid_t*);
};

idLib_t idLib = {};
// Guards the decision only, never held while logging: a log line may itself
// need a translation (the owner of a new log file).
std::mutex idLibLock;

const char kIdLibName[] = "libnuvid.so";

// What the look at the library file found, kept so that it is logged only
// once the table is settled.
enum class IdLibFinding { NoServerDir, NoMemory, SymLink, NotRootOwned, Writable, NotThere, Acceptable };

// Only examines and reports; it neither logs nor touches the table. The path and the error number
// go out through the arguments because the log line is written later, when errno may have changed.
IdLibFinding examineIdLib(std::string* path, int* statErrno) {
    const char* dir = genParams_[GP_QAL_SERVERDIR].value;
    if (!hasValue(dir))
        return IdLibFinding::NoServerDir;
    try {
        *path = std::string(dir) + "/" + kIdLibName;
    } catch (const std::bad_alloc&) {
        *statErrno = ENOMEM;
        return IdLibFinding::NoMemory;
    }
    // A link is judged itself, never what it points to.
    struct stat st;
    if (lstat(path->c_str(), &st) != 0) {
        *statErrno = errno;
        return IdLibFinding::NotThere;
    }
    // Must come before the owner and mode tests, since lstat describes the link itself and those
    // values would say nothing about its target.
    if (S_ISLNK(st.st_mode))
        return IdLibFinding::SymLink;
    if (st.st_uid != 0)
        return IdLibFinding::NotRootOwned;
    // Mode 0755 passes; 0775 is refused because the group write bit is set.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return IdLibFinding::Writable;
    return IdLibFinding::Acceptable;
}

void installDefaults(idLib_t* lib) {
    lib->getQALUser = defGetCallerQALUser;
    lib->getQALUserByName = defGetQALUserByName;
    lib->getQALUserByUid = defGetQALUser;
    lib->getOSUserName = defGetOSUserName;
    lib->getOSUid = defGetOSUid;
}

void logIdLibFinding(IdLibFinding finding, const std::string& path, int savedErrno) {
    static const char fname[] = "initIdLib";
    switch (finding) {
    case IdLibFinding::NoServerDir:
        if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG, "%s: No id library found, using defaults", fname);
        return;
    case IdLibFinding::NoMemory:
        // The %m in the message prints errno, so the saved value is put back right before the
        // call.
        errno = savedErrno;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return;
    case IdLibFinding::SymLink:
        kx_syslog(LOG_WARNING, "%s: Library %s must not be a symbolic link", fname, path.c_str());
        return;
    case IdLibFinding::NotRootOwned:
        kx_syslog(LOG_WARNING, "%s: Library %s must be owned by root", fname, path.c_str());
        return;
    case IdLibFinding::Writable:
        kx_syslog(LOG_WARNING, "%s: Library %s must not be writable by group or other", fname, path.c_str());
        return;
    // A missing file is no failure: it leaves the switch like an acceptable one and shares the
    // lines after it.
    case IdLibFinding::NotThere:
        if (dok::debugOn(LC_EXEC | LC_TRACE)) {
            errno = savedErrno;
            kx_syslog(LOG_DEBUG, "%s: %s() failed, %m.", fname, "stat");
        }
        break;
    case IdLibFinding::Acceptable:
        break;
    }
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: Loading library from path %s", fname, path.c_str());
    // The identity library is never loaded (the loader calls are inert): the
    // translations come from the defaults, and the file is only checked so that
    // a planted or tampered library stops the translations.
    if (soOpen_(path.c_str()) == nullptr && dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: No id library loaded (%m), using defaults", fname);
}

// Settles the identity table at the first translation. True when the
// translations may be used, else kxerrno is KXE_INTERNAL.
bool idLibReady() {
    {
        // The lock is released before the file is examined, so several threads may examine it at
        // the same time; the second locked section picks one result.
        std::lock_guard<std::mutex> lock(idLibLock);
        if (idLib.initialised) {
            if (idLib.failed)
                kxerrno = KXE_INTERNAL;
            return !idLib.failed;
        }
    }
    std::string path;
    int statErrno = 0;
    IdLibFinding finding = examineIdLib(&path, &statErrno);
    // Having no server directory or no file is acceptable and leads to the defaults; these four
    // findings block every translation.
    bool failed = finding == IdLibFinding::NoMemory || finding == IdLibFinding::SymLink ||
                  finding == IdLibFinding::NotRootOwned || finding == IdLibFinding::Writable;
    bool decided = false;
    {
        std::lock_guard<std::mutex> lock(idLibLock);
        // Another thread may have settled the table since the first test. The first to arrive here
        // wins, and later ones drop their own finding.
        if (!idLib.initialised) {
            idLib = {};
            idLib.initialised = 1;
            idLib.failed = failed ? 1 : 0;
            if (!failed)
                installDefaults(&idLib);
            decided = true;
        }
        // Takes the outcome from the table, not from this thread's own look, so that all threads
        // give the same answer.
        failed = idLib.failed != 0;
    }
    // Only the deciding thread logs, and after the lock is released. If logging needs a
    // translation, that nested call finds the table settled and returns at once instead of
    // deadlocking.
    if (decided)
        logIdLibFinding(finding, path, statErrno);
    if (failed)
        kxerrno = KXE_INTERNAL;
    return !failed;
}

// The table's functions return an error code directly; the public ones return -1 and leave the
// code in kxerrno.
int translated(int rc) {
    if (rc == 0)
        return 0;
    kxerrno = rc;
    return -1;
}

// Maps a product name into a buffer of dok::kOsNameLen bytes; false when it cannot.
bool mapToOsName(const char* qalName, char* osName) {
    return getOSUserName_(qalName, osName, dok::kOsNameLen) == 0;
}

// Owner of a file, following links (the environment files may be links).
bool fileOwner(const std::string& path, uid_t* uid, gid_t* gid) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    *uid = st.st_uid;
    *gid = st.st_gid;
    return true;
}

// A variable set to an empty string counts as unset; both give "/etc".
std::string envDir(const char* var) {
    const char* v = getenv(var);
    return v != nullptr && *v != '\0' ? v : "/etc";
}

}  // namespace

// ---- Translations --------------------------------------------------------------

int getQALUser_(char* buf, int size) {
    if (!idLibReady())
        return -1;
    return translated(idLib.getQALUser(buf, size));
}

int getQALUserByName_(const char* osName, char* buf, int size) {
    if (!idLibReady())
        return -1;
    return translated(idLib.getQALUserByName(osName, buf, size));
}

int getQALUserByUid_(uid_t uid, char* buf, int size) {
    if (!idLibReady())
        return -1;
    return translated(idLib.getQALUserByUid(uid, buf, size));
}

int getOSUserName_(const char* qalName, char* buf, int size) {
    if (!idLibReady())
        return -1;
    return translated(idLib.getOSUserName(qalName, buf, size));
}

int getOSUid_(const char* qalName, uid_t* uid) {
    if (!idLibReady())
        return -1;
    return translated(idLib.getOSUid(qalName, uid));
}

int setUseDomainName_(int on) {
    // The refusal value 3 cannot be mistaken for a previous setting, which is 0 or 1.
    if (on != 0 && on != 1)
        return 3;
    int previous = useDomainName;
    useDomainName = on;
    return previous;
}

// ---- User domains ------------------------------------------------------------------

int domainInUsrDomain_(const char* domain) {
    const char* list = genParams_[GP_QAL_USER_DOMAIN].value;
    if (domain == nullptr || !hasValue(list))
        return 0;
    std::string words;
    try {
        words = list;
    } catch (const std::bad_alloc&) {
        kx_syslog(LOG_ERR, "No enough memory.\n");
        return 0;
    }
    static const char seps[] = ": \t";
    // Walks the words between separators: "CORP:LAB east" gives CORP, LAB and east. Runs of
    // separators are skipped, so no empty word arises and an empty domain never matches. Words are
    // compared whole, so "COR" does not match CORP.
    for (size_t b = words.find_first_not_of(seps); b != std::string::npos;) {
        size_t e = words.find_first_of(seps, b);
        // The last word has no separator after it; ending it at the string's size makes the next
        // search find nothing and stops the loop.
        if (e == std::string::npos)
            e = words.size();
        if (strcasecmp(words.substr(b, e - b).c_str(), domain) == 0)
            return 1;
        b = words.find_first_not_of(seps, e);
    }
    return 0;
}

int isUsrInUsrDomain_(const char* name) {
    if (name == nullptr)
        return 0;
    std::string head(name, strnlen(name, 79));
    const char* start = head.c_str();
    // Leading backslashes are skipped before the domain is cut out; a name made only of them has
    // no domain.
    while (*start == '\\')
        start++;
    if (*start == '\0')
        return 0;
    const char* end = jop_strchr(start, '\\');
    // For "CORP\alice" the first four characters are taken. Without a backslash the whole text is
    // the domain, so callers that mean a prefix must look for the backslash themselves.
    std::string domain(start, end != nullptr ? (size_t)(end - start) : strlen(start));
    return domainInUsrDomain_(domain.c_str());
}

const char* stripDomainFromUsrName(const char* name) {
    // Tested first because isUsrInUsrDomain_ would also accept a bare name that equals a user
    // domain, and then there would be no part after a backslash to return.
    const char* bs = jop_strchr(name, '\\');
    if (bs != nullptr && isUsrInUsrDomain_(name))
        return bs + 1;
    return name;
}

// ---- Passwd look-ups -------------------------------------------------------------

struct passwd* getpwnamEnforceRetry(const char* name) {
    struct passwd* pw = getpwnam(name);
    if (pw == nullptr)
        pw = getpwnam(name);
    return pw;
}

struct group* getgrnamEnforceRetry(const char* name) {
    struct group* gr = getgrnam(name);
    if (gr == nullptr)
        gr = getgrnam(name);
    return gr;
}

struct passwd* getpwqaluser_(const char* qalName) {
    nPERF_Getpwqaluser++;
    char osName[dok::kOsNameLen];
    if (!mapToOsName(qalName, osName)) {
        // Replaces whatever code the translation left, so even a name refused there with
        // KXE_BAD_USER is reported as KXE_INTERNAL.
        kxerrno = KXE_INTERNAL;
        return nullptr;
    }
    // Cleared so that an old error is not taken for one of this look-up; my_getpwnamRetry prints
    // errno through %m.
    errno = 0;
    struct passwd* pw = getpwnamEnforceRetry(osName);
    if (pw == nullptr)
        kxerrno = KXE_BAD_USER;
    return pw;
}

struct passwd* getpwdirqaluser_(const char* qalName) {
    char osName[dok::kOsNameLen];
    if (!mapToOsName(qalName, osName)) {
        kxerrno = KXE_INTERNAL;
        return nullptr;
    }
    struct passwd* pw = getpwnam(osName);
    if (pw == nullptr)
        kxerrno = KXE_BAD_USER;
    return pw;
}

struct passwd* getpwqaluser_r(const char* qalName) {
    // The counter is a plain int, so it is left alone in thread mode, where concurrent increments
    // would race.
    if (!kx_isthreadmode())
        nPERF_Getpwqaluser++;
    char osName[dok::kOsNameLen];
    if (!mapToOsName(qalName, osName)) {
        kxerrno = KXE_INTERNAL;
        return nullptr;
    }
    PwScratch s;
    try {
        s.byName(osName);
    } catch (const std::bad_alloc&) {
        kxerrno = KXE_ALLOC_FAILED;
        return nullptr;
    }
    if (s.found == nullptr) {
        kxerrno = KXE_BAD_USER;
        return nullptr;
    }
    // The found record points into the scratch buffer, which goes away on return, so the caller
    // gets a heap copy.
    struct passwd* copy = duppw(s.found);
    if (copy == nullptr)
        kxerrno = KXE_ALLOC_FAILED;
    return copy;
}

struct passwd* my_getpwnamRetry(const char* qalName, const char* tag) {
    static int retries = 3;
    static bool retriesRead = false;
    if (!retriesRead) {
        retriesRead = true;
        const char* v = genParams_[GP_QAL_GETPWNAM_RETRY].value;
        // Checked before atoi, which would turn text that is no number into 0 and so switch the
        // retries off.
        if (v != nullptr && isint_(v)) {
            retries = atoi(v);
            if (retries < 0)
                retries = 3;
        }
    }
    struct passwd* pw = getpwqaluser_(qalName);
    // The first look-up is not a retry: a setting of 3 allows four look-ups with three one-second
    // waits, and 0 allows just one. An unknown user costs the full wait too, as every null is
    // retried.
    for (int failures = 1; pw == nullptr && failures <= retries; failures++) {
        if (dok::debugOn(LC_EXEC))
            kx_syslog(LOG_DEBUG1, "%s: getpwqaluser_(%s) failed %d times:%m", tag != nullptr ? tag : "",
                      qalName != nullptr ? qalName : "", failures);
        millisleep_(1000);
        pw = getpwqaluser_(qalName);
    }
    return pw;
}

struct passwd* duppw(const struct passwd* pw) {
    if (pw == nullptr)
        return nullptr;
    // calloc leaves the fields that are not copied, such as the home directory and shell, null or
    // zero; readers of a copy must not expect them.
    auto* copy = static_cast<struct passwd*>(calloc(1, sizeof(struct passwd)));
    if (copy != nullptr) {
        // A missing name becomes an empty string, so pw_name of a finished copy is never null.
        copy->pw_name = strdup(pw->pw_name != nullptr ? pw->pw_name : "");
        // Frees the half-made copy and then shares the error path below with a failed calloc.
        if (copy->pw_name == nullptr) {
            free(copy);
            copy = nullptr;
        }
    }
    if (copy == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "duppw", "calloc");
        return nullptr;
    }
    copy->pw_uid = pw->pw_uid;
    copy->pw_gid = pw->pw_gid;
    return copy;
}

// Fits only records made by duppw, whose name is a separate allocation; a static record from
// getpwnam must not be passed.
void freepw(struct passwd* pw) {
    if (pw == nullptr)
        return;
    free(pw->pw_name);
    free(pw);
}

int getAdminID(uid_t* uid, gid_t* gid) {
    if (uid == nullptr || gid == nullptr)
        return -1;
    const char* owner = genParams_[GP_NUV_LOGFILE_OWNER].value;
    if (owner == nullptr || *owner == '\0')
        owner = genParams_[GP_QAL_LOGFILE_OWNER].value;
    // A configured owner that cannot be looked up does not end the search; the configuration files
    // are tried next.
    if (owner != nullptr && *owner != '\0') {
        if (struct passwd* pw = getpwqaluser_(stripDomainFromUsrName(owner))) {
            *uid = pw->pw_uid;
            *gid = pw->pw_gid;
            return 0;
        }
    }
    const char* enableNuv = genParams_[GP_QAL_ENABLE_NUV].value;
    // An unset value counts as enabled; only "n" or "N" skips nuv.conf.
    if (enableNuv == nullptr || strcasecmp(enableNuv, "n") != 0) {
        std::string dir = envDir("NUV_CONFDIR");
        // An overlong directory ends the whole search with -1, without trying qal.conf.
        if (dir.size() > PATH_MAX)
            return -1;
        if (fileOwner(dir + "/nuv.conf", uid, gid))
            return 0;
    }
    if (fileOwner(envDir("QAL_ENVDIR") + "/qal.conf", uid, gid))
        return 0;
    return -1;
}
