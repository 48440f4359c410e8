// Site helper programs run on a user's behalf (see ext_helper.h).
#include "comm/client/ext_helper.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <grp.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/child_pipe.h"
#include "base/child_proc.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/params.h"
#include "base/str_util.h"
#include "base/user_identity.h"
#include "comm/net/io.h"
#include "comm/client/privileges.h"

namespace {

// Works out a helper's path and the user it runs as, starts it as a child process, and either
// collects its standard output or feeds its standard input. The esub, mesub and egroup runners all
// end in getEData, which resolves the user, spawns, drains the pipe and then waits. runEexec_
// spawns for itself because it writes to its child instead of reading from it. On both paths the
// user is settled before the spawn, and the pipe is closed before the child is waited for.
// Failures travel in kxerrno, while errno carries the system's reason into the log texts.
constexpr size_t readChunk = 8192;
constexpr int userNameSize = 40;

// The local user of a product user name, looked up before the child is made.
// 0, or -1 with kxerrno set.
int productUser(const char* name, dok::SpawnUser* user, bool* needed) {
    uid_t uid;
    if (getOSUid_(name, &uid) < 0)
        return -1;
    // A name that has a uid can still fail here; this case is reported as KXE_BAD_USER, while a
    // getOSUid_ failure leaves kxerrno as that call left it.
    if (!dok::childUserOf(uid, user, needed)) {
        kxerrno = KXE_BAD_USER;
        return -1;
    }
    return 0;
}

std::string serverDir() {
    const char* dir = genParams_[GP_QAL_SERVERDIR].value;
    return dir != nullptr ? dir : "";
}

// "<dir>/<name>", or the bare name for an empty directory.
std::string inDir(const std::string& dir, const char* name) {
    return dir.empty() ? std::string(name) : dir + "/" + name;
}

// Tells only that stat succeeds, not that the file may be executed: a program without execute
// permission passes here and fails later in the child. errno stays as stat set it, for the
// callers' %m texts.
bool canExamine(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Frees nothing, so a caller that owns out->data must free it first.
void clearOutput(lenData* out) {
    out->len = 0;
    out->data = nullptr;
}

// After a memory failure in the parent: the child's output can no longer be
// kept, so the child is ended at once.
void abandonChild(int fd, pid_t pid, lenData* out) {
    close(fd);
    // Without the kill, the wait below would last as long as the helper chose to run.
    kill(pid, SIGKILL);
    dok::waitOutputReader(pid);
    clearOutput(out);
}

// Reads the child's output to its end into out; false only when memory ran
// out (the output is then cleared and the child ended).
bool collectOutput(int fd, pid_t pid, const char* path, lenData* out) {
    static const char fname[] = "getEData";
    // One byte beyond the data is always kept for the closing zero. With cap 8193 the first reads
    // take at most 8192 bytes; once len is 8192, len + 1 equals cap and the buffer grows to 8192 +
    // 8192 + 1 = 16385.
    size_t cap = readChunk + 1;
    char* buf = static_cast<char*>(malloc(cap));
    if (buf == nullptr) {
        if (dok::debugOn(LC_TRACE | LC_AUTH))
            kx_syslog(LOG_DEBUG, "%s: malloc failed: %m", fname);
        kxerrno = KXE_NO_MEMORY;
        abandonChild(fd, pid, out);
        return false;
    }
    size_t len = 0;
    for (;;) {
        if (len + 1 == cap) {
            // The length travels as an int; more than that is no helper's answer.
            char* grown = len < (size_t)INT_MAX - readChunk - 1
                              ? static_cast<char*>(realloc(buf, len + readChunk + 1))
                              : nullptr;
            if (grown == nullptr) {
                if (dok::debugOn(LC_TRACE | LC_AUTH))
                    kx_syslog(LOG_DEBUG, "%s: realloc failed: %m", fname);
                kxerrno = KXE_NO_MEMORY;
                // A failed realloc leaves the old block allocated, and the size limit above skips
                // realloc altogether, so buf is still owned here in both cases.
                free(buf);
                abandonChild(fd, pid, out);
                return false;
            }
            buf = grown;
            cap = len + readChunk + 1;
        }
        ssize_t n = read(fd, buf + len, cap - 1 - len);
        if (n > 0) {
            len += (size_t)n;
            continue;
        }
        if (n == 0)
            break;
        if (dok::debugOn(LC_TRACE | LC_AUTH))
            kx_syslog(LOG_DEBUG, "%s: read error: %m", fname);
        // An interrupted read has lost nothing, so it is simply repeated; other errors end the
        // loop and what was read so far is returned as the output.
        if (errno == EINTR)
            continue;
        kx_syslog(LOG_ERR, "%s: <%s> read(%d): %m", fname, path, (int)(cap - 1 - len));
        break;
    }
    close(fd);
    // In bounds even when the buffer is full, because each read asks for at most cap - 1 - len
    // bytes.
    buf[len] = '\0';
    out->data = buf;
    out->len = (int)len;
    return true;
}

}  // namespace

// When needed and setGroups are both false, options.user is null and the child keeps the identity
// of the calling process. Otherwise options holds the address of user, not a copy.
dok::SpawnOptions dok::helperOptions(const SpawnUser& user, bool needed) {
    SpawnOptions options;
    options.searchPath = true;
    options.failureStatus = 255;
    // With root privileges the switch is always made, so that the program
    // never keeps the caller's supplementary groups.
    options.user = needed || user.setGroups ? &user : nullptr;
    return options;
}

bool dok::logHelperFailures(const char* tag, const SpawnFailures& failed) {
    if (failed.userErrno != 0) {
        // The child's error number arrives in the struct, and %m prints errno, so it has to be put
        // there before each log call.
        errno = failed.userErrno;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", tag, failed.userCall);
    }
    if (failed.pgidErrno != 0) {
        errno = failed.pgidErrno;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", tag, "setpgid");
    }
    return failed.userErrno != 0 || failed.pgidErrno != 0;
}

bool dok::logHelperUnrun(const char* tag, const SpawnFailures& failed, const char* program) {
    bool unrun = logHelperFailures(tag, failed);
    if (failed.execErrno != 0) {
        errno = failed.execErrno;
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", tag, "execvp", program);
        unrun = true;
    }
    return unrun;
}

// EMFILE is the process's own descriptor limit and ENFILE the system-wide one; callers report any
// other error as a failed fork.
bool dok::spawnPipeShortage(int err) {
    return err == EMFILE || err == ENFILE;
}

int getEData(lenData* out, char** argv, const char* user, int /*groupMode*/) {
    static const char fname[] = "getEData";
    if (out == nullptr || argv == nullptr || argv[0] == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    // Everything the child needs is looked up here: the process may have
    // other threads, so its child makes system calls only.
    dok::SpawnUser su;
    bool needed = false;
    if (productUser(user, &su, &needed) < 0) {
        if (dok::debugOn(LC_TRACE | LC_AUTH))
            kx_syslog(LOG_DEBUG, "%s: %s(%s) failed. %s", fname, "getOSUid_",
                      user != nullptr ? user : "", kx_sysmsg());
        return -1;
    }
    dok::SpawnOptions options = dok::helperOptions(su, needed);
    dok::SpawnFailures failed;
    int fd = -1;
    pid_t pid = dok::spawnProgram(argv[0], argv, options, &fd, &failed);
    if (pid < 0) {
        // errno is judged first, before a log call can change it.
        bool pipes = dok::spawnPipeShortage(errno);
        if (dok::debugOn(LC_TRACE | LC_AUTH))
            kx_syslog(LOG_DEBUG, pipes ? "%s: pipe failed: %m" : "%s: fork failed aborting child", fname);
        kxerrno = pipes ? KXE_PIPE_FAILED : KXE_FORK_FAILED;
        return -1;
    }
    // A child that could not run the program is not an error return here: it exits with 255 and
    // writes nothing, so the caller gets 0 with null data, unless KXB_SUB_ABORT_VALUE is 255.
    dok::logHelperFailures(fname, failed);
    if (failed.execErrno != 0 && dok::debugOn(LC_TRACE | LC_AUTH)) {
        errno = failed.execErrno;
        kx_syslog(LOG_DEBUG, "%s: execvp(%s) failed: %m", fname, argv[0]);
    }

    // Failures before this point leave out as the caller passed it; from here on it is either
    // empty or owns a heap buffer.
    clearOutput(out);
    // On failure collectOutput has already ended and waited for the child, so the wait below must
    // not be reached.
    if (!collectOutput(fd, pid, argv[0], out))
        return -1;
    int status = dok::waitOutputReader(pid);

    // Exit status and signals matter only while this variable is set. With "97", exit 97 or death
    // by a signal drops the output and gives -1, while exit 1 still gives 0 with the output kept.
    const char* abortValue = getenv("KXB_SUB_ABORT_VALUE");
    if (abortValue != nullptr &&
        ((WIFEXITED(status) && WEXITSTATUS(status) == atoi(abortValue)) || WIFSIGNALED(status))) {
        free(out->data);
        clearOutput(out);
        return -1;
    }
    // An empty answer still has a buffer holding just the zero byte; it is freed so that null data
    // means nothing was read, which runEGroup_ passes on as its null result.
    if (out->len == 0) {
        free(out->data);
        out->data = nullptr;
    }
    return 0;
}

int runEClient_(lenData* out, char** argv) {
    char user[userNameSize];
    if (getQALUser_(user, sizeof user) < 0)
        return -1;
    return getEData(out, argv, user, 0);
}

namespace {

// esub and mesub differ only in their name and log texts.
int runSubmissionHook(lenData* out, const char* dir, const char* name, const char* pathMsg,
                      const char* statMsg, const char* failMsg) {
    // getEData can fail before it touches out, so it is emptied here to give callers a defined
    // value on each error return.
    clearOutput(out);
    std::string path = dir != nullptr ? inDir(dir, name) : serverDir() + "/" + name;
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, pathMsg, path.c_str());
    if (!canExamine(path)) {
        if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG, statMsg, path.c_str());
        kxerrno = KXE_ESUB_ACCESS;
        return -1;
    }
    // The vector stores pointers into path and remote, so both strings must stay alive and
    // unchanged until runEClient_ returns.
    std::string remote = "-r";
    std::vector<char*> argv = {path.data()};
    if (dir != nullptr)
        argv.push_back(remote.data());
    argv.push_back(nullptr);
    if (runEClient_(out, argv.data()) < 0) {
        if (failMsg != nullptr && dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG, failMsg, path.c_str());
        return -2;
    }
    return 0;
}

}  // namespace

int runEsub_(lenData* out, const char* dir) {
    return runSubmissionHook(out, dir, "esub", "runEsub(): esub=<%s>",
                             "runEsub: stat(%s) failed: %m", nullptr);
}

int runMEsub_(lenData* out, const char* dir) {
    return runSubmissionHook(out, dir, "mesub", "runMEsub_(): mesub=<%s>",
                             "runMEsub_(): stat(%s) failed: %m", "runMEsub_(): runEClient <%s>");
}

char* runEGroup_(const char* arg1, const char* arg2, char** errText) {
    static const char fname[] = "runEGroup";
    std::string path = serverDir() + "/egroup";
    char user[userNameSize];
    const char* manager = getenv("KXB_MANAGERID");
    // KXB_MANAGERID counts only when the real uid is root; for others it is ignored and the
    // caller's own name is used. A value that is not a number, or is negative, becomes -1 and is
    // refused.
    if (getuid() == 0 && manager != nullptr) {
        int uid = isint_(manager) ? atoi(manager) : -1;
        if (uid < 0 || getQALUserByUid_((uid_t)uid, user, sizeof user) < 0) {
            if (uid < 0)
                kxerrno = KXE_BAD_USER;
            kx_syslog(LOG_ERR, "%s: %s(%d) failed. %s.", fname, "getQALUserByUid_", uid, kx_sysmsg());
            return nullptr;
        }
    } else if (getQALUser_(user, sizeof user) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed. %s.", fname, "getQALUser_", kx_sysmsg());
        return nullptr;
    }
    struct stat st;
    if (stat(path.c_str(), &st) < 0) {
        // A caller that passes errText gets the reason as text and nothing is logged for it;
        // without errText the reason goes to the log.
        if (errText != nullptr) {
            std::string text = "Checking file " + path + ", " + strerror(errno);
            *errText = putstr_(text.c_str());
            if (*errText == nullptr) {
                if (dok::debugOn(LC_TRACE | LC_AUTH))
                    kx_syslog(LOG_DEBUG, "%s: malloc failed: %m", fname);
                kxerrno = KXE_NO_MEMORY;
            }
        } else {
            kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "stat", path.c_str());
        }
        return nullptr;
    }
    // Null arguments become empty strings, since a null entry would end the argument vector early
    // and egroup would see fewer arguments.
    std::string a1 = arg1 != nullptr ? arg1 : "", a2 = arg2 != nullptr ? arg2 : "";
    char* argv[] = {path.data(), a1.data(), a2.data(), nullptr};
    lenData out;
    if (getEData(&out, argv, user, 1) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "getEData", path.c_str());
        return nullptr;
    }
    // The buffer passes to the caller without its length, so a zero byte within the output ends
    // the text for it.
    return out.data;
}

namespace {

// Who eexec runs as, decided before the child is made. Names from the
// environment are only believed when the real user is root, and never make
// the program root. False (logged) when there is no such user.
bool eexecUser(dok::SpawnUser* u, bool* needed) {
    static const char fname[] = "runEexec";
    const char* configured = sudoParams_[SP_QAL_EEXEC_USER].value;
    bool rootCaller = getuid() == 0;
    // A configured name is final: if it cannot be resolved the run is refused, with no fallback to
    // the caller or the environment.
    if (configured != nullptr && configured[0] != '\0') {
        if (productUser(configured, u, needed) < 0) {
            kx_syslog(LOG_ERR, "%s: %s(%s) failed. %s", fname, "getOSUid_", configured, kx_sysmsg());
            return false;
        }
        return true;
    }
    if (!rootCaller) {
        if (!dok::childUserOf(getuid(), u, needed)) {
            kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "getpwuid", (int)getuid());
            return false;
        }
        return true;
    }
    // USER is consulted only when QALUSER is unset. A QALUSER that is set but unknown is refused,
    // even if USER would resolve.
    const char* name = getenv("QALUSER");
    const char* var = "QALUSER";
    if (name == nullptr) {
        name = getenv("USER");
        var = "USER";
    }
    if (name == nullptr || productUser(name, u, needed) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "getpwnam", name != nullptr ? name : "");
        return false;
    }
    if (u->uid == 0) {
        kx_syslog(LOG_ERR, "%s: %s names the root user <%s>; eexec is not run as root", fname, var,
                  name);
        return false;
    }
    return true;
}

}  // namespace

int runEexec_(const char* option, int jobId, lenData* data, const char* dir) {
    static const char fname[] = "runEexec";
    const char* opt = option != nullptr ? option : "";
    bool remote = strcmp(opt, "-r") == 0;
    // Option "-r" without a dir still runs the server directory's eexec, and still passes it "-r".
    std::string path = remote && dir != nullptr ? inDir(dir, "eexec") : serverDir() + "/eexec";
    // Missing data counts as length 0, so nothing is written and eexec sees an immediate end of
    // input.
    int dataLen = data != nullptr && data->data != nullptr ? data->len : 0;
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG,
                  "%s: eexec path, option and data length of job/task <%d> are <%s>, <%s> and <%d>",
                  fname, jobId, path.c_str(), opt, dataLen);
    if (!canExamine(path)) {
        if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG, "%s: Job/task <%d> eexec will not be run, stat(%s) failed: %m",
                      fname, jobId, path.c_str());
        kxerrno = KXE_ESUB_ACCESS;
        return -1;
    }
    std::string remoteOpt = "-r";
    std::vector<char*> argv = {path.data()};
    if (remote)
        argv.push_back(remoteOpt.data());
    argv.push_back(nullptr);

    // The user, the environment and the program's names are made here: the
    // process may have other threads, so its child makes system calls only.
    dok::SpawnUser su;
    bool needed = false;
    // Having no usable user counts as nothing to run, so the caller gets 0 as after a normal run.
    if (!eexecUser(&su, &needed))
        return 0;
    dok::SpawnOptions options = dok::helperOptions(su, needed);
    // Loader variables only matter to a program that runs as root.
    dok::SpawnEnvironment env;
    // Without a user switch the child keeps the effective uid of this process, so that is the
    // identity to test for root.
    uid_t runsAs = options.user != nullptr ? su.uid : geteuid();
    if (runsAs == 0) {
        for (const char* name : {"LD_LIBRARY_PATH", "LD_PRELOAD"})
            if (env.has(name))
                env.set(name, " ");
    }
    options.envp = env.envp();
    options.ownProcessGroup = true;
    int writeFd = -1;
    options.stdinPipe = &writeFd;
    dok::SpawnFailures failed;
    // No output descriptor is requested, because eexec's output is not collected; only its
    // standard input is piped, through writeFd.
    pid_t pid = dok::spawnProgram(argv[0], argv.data(), options, nullptr, &failed);
    if (pid < 0) {
        if (dok::spawnPipeShortage(errno)) {
            kxerrno = KXE_PIPE_FAILED;
            return -1;
        }
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "fork");
        kxerrno = KXE_FORK_FAILED;
        return -1;
    }
    bool unrun = dok::logHelperUnrun(fname, failed, argv[0]);

    if (dataLen > 0 && !unrun) {
        PipeWriteGuard guard;  // eexec may end without reading everything
        int written = b_write_fix(writeFd, data->data, dataLen);
        // With option "-p" a short write is not logged; for other options it is logged, but the
        // result stays 0.
        if (written != dataLen && strcmp(opt, "-p") != 0)
            kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "b_write_fix", dataLen);
    }
    // Must come before the wait: an eexec that reads to the end of its input would never see that
    // end while this descriptor is open, and both processes would block.
    close(writeFd);
    dok::waitOutputReader(pid);
    return 0;
}
