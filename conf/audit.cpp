// Configuration-change audit: the decision whether auditing is on, event
// lines of the daemons and snapshots of the audited configuration files.
#include "conf/audit.h"
#include "base/daemon_util.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/time/clock.h"
#include "base/crit_sect.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/params.h"
#include "base/toolkit.h"
#include "base/user_identity.h"
#include "conf/env_file.h"

int (*kxAuditReadSharedHook)(const char*, char***) = nullptr;
const auditClusterConf* (*kxAuditReadClusterHook)(const char*) = nullptr;
pthread_mutex_t auditLogLock = PTHREAD_MUTEX_INITIALIZER;

namespace {

const char defaultAuditDir[] = "/var/log/qal_audit";
const char timestampFile[] = ".auditts";
const char snapshotRootDir[] = "config_snapshot";
const char snapshotDirPrefix[] = "snapshot_";
const char auditLogInfix[] = "audit.log";
const char QAL_AUDIT_ON[] = "Y";
// The version text of every log line.
const char LOG_VERSION[] = "1.2.7";

enum { AUDIT_UNDECIDED = 0, AUDIT_ENABLED = 1, AUDIT_DISABLED = 2 };

constexpr int kAuditedFiles = 11;
constexpr size_t kTimestampSize = kAuditedFiles * sizeof(int64_t);
constexpr size_t kDirTextSize = 256;
constexpr int kMaxSnapshotSuffix = 97;
constexpr int kLockRetries = 100;
constexpr int kLockRetryMs = 500;

// The audited files in the order of their slots in the timestamp file; slot
// 10 is the local cluster file, named once the cluster is known.
const char* const batchFiles[] = {
    "kxb.hosts", "kxb.modules", "kxb.nqsmaps", "kxb.params",
    "kxb.queues", "kxb.resources", "kxb.serviceclasses", "kxb.users",
};

int auditState = AUDIT_UNDECIDED;
char auditDir[kDirTextSize];
char qalConfDir[kDirTextSize];
char batchConfDir[kDirTextSize];
char qalClusterFile[kDirTextSize];
uid_t auditUid;
gid_t auditGid;

// Copies text into a directory-text buffer; false when it does not fit (a
// cut path would name another place).
bool setDirText(char* dest, const std::string& text) {
    if (text.size() >= kDirTextSize)
        return false;
    memcpy(dest, text.c_str(), text.size() + 1);
    return true;
}

// Owner of audit files: the log-file owner, else this process's user.
void findAuditOwner() {
    if (getAdminID(&auditUid, &auditGid) != 0) {
        auditUid = getuid();
        auditGid = getgid();
    }
}

// Blocks SIGCHLD for its lifetime, so that a child's exit handler cannot
// interrupt an audit write.
class ChildSignalBlock {
public:
    ChildSignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~ChildSignalBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    ChildSignalBlock(const ChildSignalBlock&) = delete;
    ChildSignalBlock& operator=(const ChildSignalBlock&) = delete;

private:
    sigset_t saved_;
};

// Gives a directory this process has just made to uid and gid, through a
// descriptor of the directory itself (never through a link in its place).
bool giveMadeDir(const char* path, uid_t uid, gid_t gid) {
    dok::UniqueFd made(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return made.get() >= 0 && fchown(made.get(), uid, gid) == 0;
}

// Copies src to dest (see localCopyFile); with giveAway the copy then
// belongs to the audit owner, changed through its descriptor, so that a name
// swapped in after the copy never has its file given away. A failed owner
// change leaves the copy this process's and is not reported.
int copyFile(const char* src, const char* dest, bool giveAway) {
    if (src == nullptr || dest == nullptr || src == dest)
        return -1;
    dok::UniqueFd in(open(src, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return -1;
    dok::UniqueFd out(open(dest, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    struct stat st;
    // Truncated only once it is known to be a plain file of its own.
    if (out.get() < 0 || fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        ftruncate(out.get(), 0) != 0)
        return -1;
    char buf[512];
    for (;;) {
        ssize_t n = read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        if (write(out.get(), buf, (size_t)n) != n)
            return -1;
    }
    if (giveAway)
        (void)!fchown(out.get(), auditUid, auditGid);
    return 0;
}

// Opens an audit file that must exist: never through a symbolic link, and
// only a regular file with one link that belongs to the audit owner, to root
// or to this process's user. -1 otherwise.
int openAuditFile(const char* path, int flags) {
    int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_uid != auditUid && st.st_uid != 0 && st.st_uid != geteuid()) ||
        fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const void* data, size_t len, off_t offset) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
        offset += n;
    }
    return true;
}

// A name that is safe as one component of a path.
bool plainName(const char* name) {
    return name != nullptr && *name != '\0' && strchr(name, '/') == nullptr &&
           strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strlen(name) < kDirTextSize;
}

// Step 4 of the decision: a timestamp file of exactly 88 bytes.
bool prepareTimestampFile(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && st.st_size == (off_t)kTimestampSize)
            return true;
        if (unlink(path.c_str()) != 0)
            return false;
    } else if (errno != ENOENT) {
        return false;
    }
    if (createFile(path.c_str(), auditUid, auditGid, 0644, AUDIT_CREATE_FILE) != 0)
        return false;
    dok::UniqueFd fd(openAuditFile(path.c_str(), O_WRONLY));
    static const char zeros[kTimestampSize] = {};
    if (fd.get() < 0)
        return false;
    if (!writeAll(fd.get(), zeros, sizeof zeros, 0) || ftruncate(fd.get(), sizeof zeros) != 0) {
        unlink(path.c_str());
        return false;
    }
    return true;
}

// Steps 6 to 8: the configuration directories and the local cluster.
bool findConfiguration() {
    confParam dirs[] = {{"QAL_CONFDIR", nullptr}, {"KXB_CONFDIR", nullptr}, {nullptr, nullptr}};
    const char* envDir = getenv("NUV_ENVDIR");
    if (envDir == nullptr)
        envDir = getenv("NUV_CONFDIR");
    if (envDir == nullptr)
        envDir = "/etc";
    int rc = initenv_(dirs, envDir);
    std::string qalDir = dirs[0].value != nullptr ? dirs[0].value : "";
    std::string kxbDir = dirs[1].value != nullptr ? dirs[1].value : "";
    free(dirs[0].value);
    free(dirs[1].value);
    if (rc < 0 || qalDir.empty() || kxbDir.empty() || !setDirText(qalConfDir, qalDir))
        return false;

    char** clusters = nullptr;
    int numClusters = kxAuditReadSharedHook != nullptr
                          ? kxAuditReadSharedHook((qalDir + "/qal.shared").c_str(), &clusters)
                          : -1;
    if (numClusters < 0)
        return false;
    for (int i = 0; i < numClusters && clusters != nullptr; i++) {
        const char* name = clusters[i];
        // The name becomes part of paths.
        if (!plainName(name))
            continue;
        std::string clusterFile = std::string("qal.cluster.") + name;
        if (findLocalCluster((qalDir + "/" + clusterFile).c_str()) == nullptr)
            continue;
        return setDirText(qalClusterFile, clusterFile) &&
               setDirText(batchConfDir, kxbDir + "/" + name + "/configdir");
    }
    return false;
}

// The decision, taken once (inside the audit lock, SIGCHLD blocked).
int initAuditConf() {
    ChildSignalBlock noChild;
    dok::CritSectLock lock(&auditLogLock);
    if (auditState != AUDIT_UNDECIDED)
        return auditState;
    findAuditOwner();
    auditState = AUDIT_DISABLED;
    const char* enable = sudoParams_[SP_QAL_AUDIT_ENABLE].value;
    if (enable == nullptr || strcasecmp(enable, QAL_AUDIT_ON) != 0) {
        auditDir[0] = '\0';
        return auditState;
    }
    const char* dir = sudoParams_[SP_QAL_AUDIT_DIR].value;
    if (dir == nullptr || *dir == '\0' || !setDirText(auditDir, dir) ||
        createFile(auditDir, auditUid, auditGid, 0755, AUDIT_CREATE_DIR) != 0) {
        if (!setDirText(auditDir, defaultAuditDir) ||
            createFile(auditDir, auditUid, auditGid, 0755, AUDIT_CREATE_DIR) != 0) {
            auditDir[0] = '\0';
            return auditState;
        }
    }
    std::string base = auditDir;
    if (!prepareTimestampFile(base + "/" + timestampFile) ||
        createFile((base + "/" + snapshotRootDir).c_str(), auditUid, auditGid, 0755,
                   AUDIT_CREATE_DIR) != 0 ||
        !findConfiguration()) {
        auditDir[0] = '\0';
        return auditState;
    }
    auditState = AUDIT_ENABLED;
    return auditState;
}

// Full path of audited file slot.
std::string auditedFilePath(int slot) {
    if (slot < 8)
        return std::string(batchConfDir) + "/" + batchFiles[slot];
    if (slot == 8)
        return std::string(qalConfDir) + "/qal.conf";
    if (slot == 9)
        return std::string(qalConfDir) + "/qal.shared";
    return std::string(qalConfDir) + "/" + qalClusterFile;
}

// Makes the snapshot directory of this backup; empty when no name is free
// or it cannot be made.
std::string makeSnapshotDir() {
    time_t now = kx_time();
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%.04d%.2d%.2d_%.2d%.2d%.2d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string base = std::string(auditDir) + "/" + snapshotRootDir + "/" + snapshotDirPrefix + stamp;
    // mkdir itself tells whether a name is taken, so no one can slip a link in
    // between a look and the making.
    for (int suffix = 0; suffix <= kMaxSnapshotSuffix; suffix++) {
        std::string dir = suffix == 0 ? base : base + "." + std::to_string(suffix);
        if (mkdir(dir.c_str(), 0755) == 0)
            return giveMadeDir(dir.c_str(), auditUid, auditGid) ? dir : "";
        if (errno != EEXIST)
            return "";
    }
    return "";
}

// Takes the record lock of the timestamp file, waiting for other backups.
bool lockTimestampFile(int fd) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    for (int retry = 0;; retry++) {
        if (fcntl(fd, F_SETLK, &fl) == 0)
            return true;
        if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || retry >= kLockRetries)
            return false;
        millisleep_(kLockRetryMs);
    }
}

void unlockTimestampFile(int fd) {
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fcntl(fd, F_SETLK, &fl);
}

}  // namespace

int isAuditEnabled(void) {
    int state = auditState != AUDIT_UNDECIDED ? auditState : initAuditConf();
    return state == AUDIT_ENABLED ? 1 : 0;
}

void dok::resetAuditState(void) {
    dok::CritSectLock lock(&auditLogLock);
    auditState = AUDIT_UNDECIDED;
    auditDir[0] = qalConfDir[0] = batchConfDir[0] = qalClusterFile[0] = '\0';
}

int createFile(const char* path, uid_t uid, gid_t gid, mode_t mode, int flags) {
    if (path == nullptr)
        return -1;
    if ((flags & (AUDIT_CREATE_FILE | AUDIT_CREATE_DIR)) == 0)
        return -2;
    // Only what this call made is given away: a name that exists already may
    // be someone else's file (or a hard link to one) and keeps its owner.
    if (flags & AUDIT_CREATE_FILE) {
        dok::UniqueFd made(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
        if (made.get() < 0)
            return errno == EEXIST ? 0 : -3;
        if (!(flags & AUDIT_KEEP_OWNER) && fchown(made.get(), uid, gid) != 0)
            return -4;
        return 0;
    }
    if (mkdir(path, mode) != 0)
        return errno == EEXIST ? 0 : -3;
    if (!(flags & AUDIT_KEEP_OWNER) && !giveMadeDir(path, uid, gid))
        return -4;
    return 0;
}

int localCopyFile(const char* src, const char* dest) {
    return copyFile(src, dest, false);
}

const auditClusterConf* findLocalCluster(const char* path) {
    const auditClusterConf* conf = kxAuditReadClusterHook != nullptr ? kxAuditReadClusterHook(path)
                                                                      : nullptr;
    if (conf == nullptr) {
        if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG, "kx_readcluster <%s> failed: %s", path, kx_sysmsg());
        if (kxerrno == 0)
            kxerrno = KXE_BAD_ENVIRONMENT;
        return nullptr;
    }
    const char* myName = dok::logHostName();
    if (myName == nullptr) {
        kx_perror("kx_getmyhostname2");
        return nullptr;
    }
    for (int i = 0; i < conf->numHosts && conf->hostNames != nullptr; i++) {
        const char* host = conf->hostNames[i];
        if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG, " Host[%d]: %s", i, host != nullptr ? host : "");
        if (host == nullptr || strcasecmp(host, myName) != 0)
            continue;
        if (dok::debugOn(LC_TRACE)) {
            kx_syslog(LOG_DEBUG, "Local host %s belongs to cluster %s, nAdmins %d", myName,
                      conf->clusterName != nullptr ? conf->clusterName : "", conf->nAdmins);
            for (int j = 0; j < conf->nAdmins && conf->admins != nullptr; j++)
                kx_syslog(LOG_DEBUG, "Admin[%d]: %s", j,
                          conf->admins[j] != nullptr ? conf->admins[j] : "");
        }
        return conf;
    }
    return nullptr;
}

int kx_CC_logEvent(int kind, const char* fmt, const char* daemonName, ...) {
    if (!isAuditEnabled())
        return 0;
    const char* host = dok::logHostName();
    if (fmt == nullptr || daemonName == nullptr || host == nullptr)
        return -1;
    std::string path = std::string(auditDir) + "/" + daemonName + "." + auditLogInfix + "." + host;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT ||
            createFile(path.c_str(), auditUid, auditGid, 0644, AUDIT_CREATE_FILE) != 0)
            return -1;
    }

    time_t now = kx_time();
    struct tm tm;
    char when[40] = "";
    if (localtime_r(&now, &tm) != nullptr)
        strftime(when, sizeof when, "%b %d %T %Y", &tm);
    char event[512];
    va_list ap;
    va_start(ap, daemonName);
    // The format may read an int argument with "%d" or "%ld": it is passed
    // as a long, which serves both.
    switch (kind) {
    case 1:
        snprintf(event, sizeof event, fmt, daemonName);
        break;
    case 2:
    case 3: {
        long n = va_arg(ap, int);
        snprintf(event, sizeof event, fmt, n);
        break;
    }
    case 4:
    case 5:
    case 7:
    case 9: {
        const char* text = va_arg(ap, const char*);
        long n = va_arg(ap, int);
        snprintf(event, sizeof event, fmt, text, n);
        break;
    }
    case 6: {
        long n = va_arg(ap, int);
        snprintf(event, sizeof event, fmt, daemonName, n);
        break;
    }
    case 8: {
        const char* text1 = va_arg(ap, const char*);
        const char* text2 = va_arg(ap, const char*);
        long n = va_arg(ap, int);
        snprintf(event, sizeof event, fmt, text1, text2, n);
        break;
    }
    default:
        va_end(ap);
        return -1;
    }
    va_end(ap);
    std::string line = std::string(when) + " " + std::to_string((long)getpid()) + " " +
                       LOG_VERSION + " " + event + "\n";

    ChildSignalBlock noChild;
    dok::CritSectLock lock(&auditLogLock);
    dok::UniqueFd fd(openAuditFile(path.c_str(), O_WRONLY | O_APPEND));
    if (fd.get() < 0)
        return -1;
    // One write, so that lines of several processes do not mix.
    return write(fd.get(), line.data(), line.size()) == (ssize_t)line.size() ? 0 : -1;
}

int kx_CC_bkConfig(void) {
    if (!isAuditEnabled())
        return 0;
    findAuditOwner();
    std::string tsPath = std::string(auditDir) + "/" + timestampFile;
    dok::UniqueFd fd(openAuditFile(tsPath.c_str(), O_RDWR));
    if (fd.get() < 0 || !lockTimestampFile(fd.get()))
        return -1;

    int64_t stored[kAuditedFiles] = {};
    if (pread(fd.get(), stored, sizeof stored, 0) < 0)
        memset(stored, 0, sizeof stored);

    int result = 0;
    std::string snapshotDir;
    for (int slot = 0; slot < kAuditedFiles; slot++) {
        std::string source = auditedFilePath(slot);
        struct stat st;
        if (stat(source.c_str(), &st) != 0) {
            result = -1;
            continue;
        }
        int64_t mtime = (int64_t)st.st_mtime;
        if (mtime == stored[slot])
            continue;
        if (snapshotDir.empty()) {
            snapshotDir = makeSnapshotDir();
            if (snapshotDir.empty()) {
                result = -1;
                break;
            }
        }
        const char* name = strrchr(source.c_str(), '/') + 1;
        std::string copy = snapshotDir + "/" + name;
        if (copyFile(source.c_str(), copy.c_str(), true) != 0) {
            result = -1;
            continue;
        }
        if (!writeAll(fd.get(), &mtime, sizeof mtime, (off_t)(slot * sizeof mtime))) {
            result = -1;
            break;
        }
    }
    unlockTimestampFile(fd.get());
    return result;
}
