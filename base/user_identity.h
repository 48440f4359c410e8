// User identities: translation between the cluster's user names (which may
// carry a "DOMAIN\" prefix) and the local passwd database, and passwd look-ups.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

// ---- Name translation --------------------------------------------------------
// Each writes its answer into the caller's buffer (size bytes, answer and its
// terminating zero) and returns 0, or -1 with kxerrno set: KXE_BAD_ARGUMENTS
// when the buffer is too small (it is then empty), KXE_BAD_USER for an unknown
// user or a domain name without QAL_USER_DOMAIN, KXE_INTERNAL while the
// identity library in QAL_SERVERDIR is unacceptable (see below).
//
// The identity library ("libnuvid.so" in QAL_SERVERDIR) is checked on the
// first translation and never loaded: when the file exists it must be a
// regular file owned by root and not writable by group or others, or every
// translation fails with KXE_INTERNAL for the rest of the process. Otherwise
// the built-in translations below serve.

// The product user name of the process's real user: the passwd name, or
// "DOMAIN\name" when the use-domain switch is on and QAL_EXECUTE_DOMAIN names
// one of the user domains.
int getQALUser_(char* buf, int size);
// The product user name of an operating-system user: the name itself.
int getQALUserByName_(const char* osName, char* buf, int size);
// The product user name of a uid, formed as by getQALUser_.
int getQALUserByUid_(uid_t uid, char* buf, int size);
// The operating-system user name of a product user name: the part after the
// first backslash when the domain before it is a user domain, the whole name
// otherwise (or when there is no backslash).
int getOSUserName_(const char* qalName, char* buf, int size);
namespace dok {
// The size of the buffers the look-ups map product names into.
constexpr int kOsNameLen = 40;
}  // namespace dok
// The uid of a product user name (domain stripped as above); *uid is -1 on
// failure.
int getOSUid_(const char* qalName, uid_t* uid);

// Sets the use-domain switch (0 or 1) and returns its previous value; any
// other value returns 3 and changes nothing.
int setUseDomainName_(int on);

// ---- User domains (QAL_USER_DOMAIN: names separated by ":" or blanks) ------
// 1 when the domain is one of the user domains (case ignored), else 0.
int domainInUsrDomain_(const char* domain);
// 1 when the domain part of a name (the first piece of its first 79
// characters that holds no backslash) is a user domain. A name without a
// backslash is tested as a domain itself.
int isUsrInUsrDomain_(const char* name);
// The part of the name after its first backslash when its domain is a user
// domain, else the name itself. Points into the argument; nothing is copied.
const char* stripDomainFromUsrName(const char* name);

// ---- Passwd look-ups ---------------------------------------------------------
// Records marked "static" are the system library's own, overwritten by the
// next passwd call; "private copies" hold only the name, uid and gid and are
// freed with freepw.

// getpwnam / getgrnam, asked a second time when the first answer is null.
struct passwd* getpwnamEnforceRetry(const char* name);
struct group* getgrnamEnforceRetry(const char* name);

// The (static) passwd record of a product user, or null with kxerrno
// KXE_INTERNAL when the name cannot be translated, KXE_BAD_USER when no such
// user exists. Counts one look-up in nPERF_Getpwqaluser.
struct passwd* getpwqaluser_(const char* qalName);
// The same with a single getpwnam and no counting.
struct passwd* getpwdirqaluser_(const char* qalName);
// Thread-safe look-up: a private copy, or null with kxerrno KXE_INTERNAL,
// KXE_BAD_USER or KXE_ALLOC_FAILED. Counts outside thread mode only.
struct passwd* getpwqaluser_r(const char* qalName);
// getpwqaluser_ tried again, one second apart, up to QAL_GETPWNAM_RETRY times
// (3 when unset, not an integer or negative; read at the first call). tag
// names the caller in the debug lines.
struct passwd* my_getpwnamRetry(const char* qalName, const char* tag);

// A private copy of the record's name, uid and gid (null for null, or when
// memory runs out). The caller frees it with freepw.
struct passwd* duppw(const struct passwd* pw);
// Frees a private copy; null is ignored.
void freepw(struct passwd* pw);

// Passwd look-ups made through getpwqaluser_ and its relatives (statistics).
extern int nPERF_Getpwqaluser;

// Owner for log files a root process creates: the user NUV_LOGFILE_OWNER or
// QAL_LOGFILE_OWNER names (a user-domain prefix dropped), else the owner of nuv.conf in $NUV_CONFDIR (unless
// QAL_ENABLE_NUV is "n"), else of qal.conf in $QAL_ENVDIR ("/etc" by default).
// 0 on success, -1 when none is found.
int getAdminID(uid_t* uid, gid_t* gid);
