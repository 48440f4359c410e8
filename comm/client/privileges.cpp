// Out-of-memory protection, identity and exec dispatch, process group, the
// executed-command log, the privileged socket pool and descriptor ownership.
#include "comm/client/privileges.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/kernel_files.h"
#include "base/log.h"
#include "base/params.h"
#include "base/toolkit.h"
#include "base/user_identity.h"
#include "comm/client/call_dok.h"
#include "comm/channel/channel.h"
#include "comm/channel/conn_table.h"
#include "comm/channel/socket.h"

// Gathers process-level services: adjusting the kernel's out-of-memory score, switching user ids,
// logging executed commands, and reserving and recognising descriptors. The out-of-memory calls
// share oomFile, which picks the file by kernel version and by what exists, and writeOomValue,
// which leaves errno for the caller to report. opensocks_ records its pool in totsockets_ and
// currentsocket_, and kx_fdbusy later reads both, with the channel and connection tables, to tell
// whether a descriptor is taken.
int kxKernelVersionCode_ = 0;
int totsockets_ = 0;
// Lowest pool descriptor that kx_fdbusy counts as busy; -1 until opensocks_ has reserved at least
// one socket.
int currentsocket_ = -1;
int rootuid_ = 0;
int cli_quib_fd[2] = {-1, -1};

namespace {

// Kernels up to 2.6.10 have neither file in a form worth writing.
constexpr int kOldestOomKernel = 0x2060A;
// First descriptor of the privileged socket pool.
constexpr int kPoolBase = 20;
constexpr int kPoolDefault = 15;
constexpr int kPoolMax = 256;

// The out-of-memory file of the calling process, written into path (size
// bytes), and the value that protects it: oom_score_adj with -1000, else
// oom_adj with -17. False when neither exists (or the kernel is too old to
// bother). System calls and formatting into the caller's buffer only: the
// child of every fork runs it (CancelOomProtect), and in the child of a
// process with other threads an allocation may wait forever on a lock one of
// them held at the fork.
bool oomFile(char* path, size_t size, const char** name, int* protectValue) {
    // Code 0 means the version is unknown, and the files are then probed all the same. Release
    // 2.6.10 gives 2 * 65536 + 6 * 256 + 10 = 132618, which equals the limit and is turned away.
    int code = getKernelVersionCode_();
    if (code != 0 && code <= kOldestOomKernel)
        return false;
    const std::string_view root = dok::kernelFileRoot();
    const struct {
        const char* file;
        int value;
    } kinds[] = {{"oom_score_adj", -1000}, {"oom_adj", -17}};
    for (const auto& k : kinds) {
        const int n = snprintf(path, size, "%.*s/proc/%d/%s", (int)root.size(), root.data(), (int)getpid(), k.file);
        // A cut path could name a different file, so it is refused before the probe.
        if (n < 0 || (size_t)n >= size)
            return false;
        if (access(path, F_OK) == 0) {
            *name = k.file;
            *protectValue = k.value;
            return true;
        }
    }
    return false;
}

enum class OomWrite { Done, OpenFailed, ShortWrite };

OomWrite writeOomValue(const char* path, int value) {
    int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return OomWrite::OpenFailed;
    char text[16];
    int len = snprintf(text, sizeof text, "%d", value);
    ssize_t n = write(fd, text, (size_t)len);
    // close may change errno, which CancelOomProtect reads after this returns.
    int saved = errno;
    close(fd);
    errno = saved;
    return n == len ? OomWrite::Done : OomWrite::ShortWrite;
}

}  // namespace

// Computed once, then served from kxKernelVersionCode_. A failed uname returns 0 and stores
// nothing, so the next call tries again.
int getKernelVersionCode_(void) {
    if (kxKernelVersionCode_ != 0)
        return kxKernelVersionCode_;
    struct utsname un;
    if (uname(&un) != 0)
        return 0;
    // Parts that sscanf does not find stay 0, and text after the third number is ignored:
    // 5.15.0-91 gives 327680 + 3840 + 0 = 331520.
    int major = 0, minor = 0, patch = 0;
    sscanf(un.release, "%d.%d.%d", &major, &minor, &patch);
    kxKernelVersionCode_ = major * 65536 + minor * 256 + patch;
    return kxKernelVersionCode_;
}

// The value is written whatever logFlag says; the flag only decides whether the outcome is logged.
void SetOomProtect(int logFlag) {
    static const char fn[] = "setOomProtect";
    char path[PATH_MAX];
    const char* name = nullptr;
    int value = 0;
    if (!oomFile(path, sizeof path, &name, &value))
        return;
    OomWrite rc = writeOomValue(path, value);
    if (!logFlag)
        return;
    if (rc == OomWrite::Done)
        kx_syslog(LOG_DEBUG, "Set %s to %d.", name, value);
    else if (rc == OomWrite::ShortWrite)
        kx_syslog(LOG_DEBUG, "%s: Write %s failed.", fn, path);
    else
        kx_syslog(LOG_DEBUG, "%s: open %s failed.", fn, path);
}

void CancelOomProtect(void) {
    static const char fn[] = "CancelOomProtect";
    char path[PATH_MAX];
    const char* name = nullptr;
    int value = 0;
    if (!oomFile(path, sizeof path, &name, &value))
        return;
    // 0 is the neutral score in both files, so the protecting value from oomFile is not needed
    // here.
    OomWrite rc = writeOomValue(path, 0);
    // A refusal for lack of permission stays out of the log even when tracing is on.
    if (rc == OomWrite::Done || !dok::debugOn(LC_TRACE) || errno == EACCES)
        return;
    kx_syslog(LOG_DEBUG3, rc == OomWrite::ShortWrite ? "%s: Write %s failed,%s." : "%s: open %s failed,%s.",
              fn, path, strerror(errno));
}

// func is only compared, not called through: setuid gets uid, seteuid gets euid, and another
// function yields -1 with EINVAL. Both int arguments are ignored.
int qalSetXUid(int, uid_t uid, uid_t euid, int, int (*func)(uid_t)) {
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: entering...", "qalSetXUid");
    if (func == setuid)
        return setuid(uid);
    if (func == seteuid)
        return seteuid(euid);
    errno = EINVAL;
    return -1;
}

int qalSetXUid(int, uid_t uid, uid_t euid, int, int (*func)(uid_t, uid_t)) {
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: entering...", "qalSetXUid");
    if (func == setreuid)
        return setreuid(uid, euid);
    errno = EINVAL;
    return -1;
}

int qalExecX(const char* path, char* const argv[], int (*execFunc)(const char*, char* const[])) {
    return execFunc(path, argv);
}

void qalExecLog(const char* cmd) {
    if (!dok::paramIsYes(genParams_[GP_QAL_MLS_LOG].value))
        return;
    char user[40] = "";
    // When the user cannot be found the name is left empty, so the command is still logged.
    if (getQALUser_(user, sizeof user) < 0)
        user[0] = '\0';
    char line[1024];
    snprintf(line, sizeof line, "%s: user - %s cmd - '%s'", "qalExecLog", user, cmd != nullptr ? cmd : "");
    kxSyslogSink(LOG_INFO, line);
}

void qalSetPgid(void) {
    // Makes the caller the leader of a process group numbered by its own pid; the kernel refuses
    // this to a session leader.
    if (setpgid(0, getpid()) < 0)
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "qalSetPgid", "setpgid");
}

int qalNewLabel(void) {
    return 0;
}

int qalVerifyMac(void) {
    return 0;
}

void qalChcap(void) {}

// Reserves descriptors from 20 up and returns how many, or -1 for none. A count of 4 aims at 20 to
// 23, while 0 or 300 falls back to 15, aiming at 20 to 34. dup2 closes whatever a target held, so
// nothing still needed may sit in that range.
int opensocks_(int n) {
    static const char fn[] = "opensocks_";
    totsockets_ = n >= 1 && n <= kPoolMax ? n : kPoolDefault;
    if (dok::debugOn(LC_COMM))
        kx_syslog(LOG_DEBUG, "%s: try to allocate num <%d> of socks", fn, n);
    int family = getMyAddressFamily();
    for (int i = 0; i < totsockets_; i++) {
        int target = kPoolBase + i;
        int s = CreateSock_(family, SOCK_STREAM);
        if (s < 0) {
            if (dok::debugOn(LC_COMM))
                kx_syslog(LOG_DEBUG, "%s: CreateSock_ failed, iter:<%d> %s", fn, i, strerror(errno));
            // Shrinks the pool to the sockets already in place: a failure at i = 3 leaves 20 to
            // 22.
            totsockets_ = i;
            break;
        }
        // Already in its place; going on would end in close(s) and lose the socket.
        if (s == target)
            continue;
        if (dup2(s, target) < 0) {
            if (dok::debugOn(LC_COMM))
                kx_syslog(LOG_DEBUG, "%s: dup2() failed, old:<%d>, new<%d>, iter:<%d>  %s", fn, s, target, i,
                          strerror(errno));
            close(s);
            kxerrno = KXE_SOCKET_FAILED;
            totsockets_ = i;
            break;
        }
        // dup2 does not carry over the close-on-exec flag, so the copy needs its own.
        fcntl(target, F_SETFD, FD_CLOEXEC);
        close(s);
    }
    if (totsockets_ == 0)
        return -1;
    // The sockets reserved before a failure stay usable.
    currentsocket_ = kPoolBase;
    if (dok::debugOn(LC_COMM))
        kx_syslog(LOG_DEBUG, "%s: returning num=<%d>", fn, totsockets_);
    return totsockets_;
}

int kx_fdbusy(int fd) {
    // Must come first: an unset cli_quib_fd holds -1, which a negative fd could otherwise match.
    if (fd < 0)
        return 0;
    for (int slot : {DOK_CHAN_PRIMARY, DOK_CHAN_MASTER, DOK_CHAN_UNBOUND}) {
        // A negative slot has no channel, so chanSock_ is asked only about the others.
        if (dokchans_[slot] >= 0 && chanSock_(dokchans_[slot]) == fd)
            return 1;
    }
    if (fd == cli_quib_fd[0])
        return 1;
    hTabIter iter;
    for (hEnt* e = h_firstEnt_(&conn_table, &iter); e != nullptr; e = h_nextEnt_(&iter)) {
        const connEntry* c = static_cast<const connEntry*>(e->hData);
        if (c != nullptr && (c->sock == fd || c->auxSock == fd))
            return 1;
    }
    // The pool counts only while rootuid_ is set. With currentsocket_ 20 and totsockets_ 15 the
    // busy range is 20 to 34, both ends included.
    if (rootuid_ && totsockets_ > 0 && currentsocket_ >= 0 && fd >= currentsocket_ &&
        fd <= totsockets_ + kPoolBase - 1)
        return 1;
    return 0;
}
