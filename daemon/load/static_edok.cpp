// The external static load programs: their run once per process, their start
// as the cluster's administrator, the bounded reading of their words and the
// checks of what they report (see static_edok.h).
#include "daemon/load/static_edok.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/child_pipe.h"
#include "base/log.h"
#include "base/time/clock.h"
#include "base/toolkit.h"
#include "base/trusted_dir.h"
#include "comm/wire/load_vector.h"
#include "conf/builtin_res.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/copy_res_values.h"
#include "daemon/load/ext_load.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_table.h"
#include "daemon/model/resource_table.h"

namespace {

// Runs each external program at most once per process and turns the words it prints into resource
// pairs for the local host. Control goes from doStaticEdok, which fixes one deadline, through
// doStaticEdokDir for a directory to runProgram for a file, which starts it with pipe_popen, reads
// it word by word and ends it with esdokPclose. Accepted pairs gather in one KeptPairs per
// directory and are applied together after its last program. In the helpers a false result means
// memory ran out and stops the directory, while a program's own failure is logged and the next one
// follows.
const char kRun[] = "doStaticEdok";
const char kDir[] = "doStaticEdokDir";
const char kPrefix[] = "esdok.";
// The longest path of a program.
constexpr size_t kMaxPath = 4095;
// The largest count of pairs a program may announce.
constexpr int kMaxCount = 2147483646;

// Shared by the whole process: doStaticEdok sets ran and pipe_popen appends to pids.
struct StaticEdokState {
    bool ran = false;
    std::vector<pid_t> pids;
};

StaticEdokState& state() {
    static StaticEdokState s;
    return s;
}

// The pairs kept from the programs of one directory, each name and value a
// heap copy, freed with the holder.
class KeptPairs {
public:
    KeptPairs() = default;
    // A copy would hold the same heap strings and free them a second time.
    KeptPairs(const KeptPairs&) = delete;
    KeptPairs& operator=(const KeptPairs&) = delete;
    ~KeptPairs() {
        for (resPair& p : pairs_) {
            free(p.name);
            free(p.value);
        }
    }
    // False when memory ran out (nothing kept).
    bool add(const char* name, const char* value) {
        // Both copies are attempted before the check; free accepts null, so whichever one
        // succeeded is released.
        resPair p{strdup(name), strdup(value)};
        if (p.name == nullptr || p.value == nullptr) {
            free(p.name);
            free(p.value);
            return false;
        }
        pairs_.push_back(p);
        return true;
    }
    int count() const { return static_cast<int>(pairs_.size()); }
    // The pointer holds only until the next add, which may move the array.
    resPair* data() { return pairs_.data(); }

private:
    std::vector<resPair> pairs_;
};

// Whether the deadline's second is still ahead of the current one.
bool secondsLeft(const struct timeval& deadline) {
    // Compares whole seconds, so a started second counts as used up: with a deadline of 110.9 and
    // a clock at 110.1 the answer is false, though 0.8 seconds remain. pipe_selectAndScan compares
    // the microseconds too.
    struct timeval now;
    kx_gettimeofday(&now);
    return deadline.tv_sec > now.tv_sec;
}

// Gives null for an empty value as for an unset one, so the caller has one case to test.
const char* dirParam(int row) {
    const char* v = dokParams[row].value;
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// The user the programs run as: the cluster's first administrator unless
// there is none or it is root. False (logged) when that user cannot be had.
bool programUser(dok::SpawnUser* user, bool* switchUser) {
    *switchUser = false;
    // Returning true with switchUser still false means the program keeps the daemon's own user.
    const clusterNode* c = myClusterPtr;
    if (c == nullptr || c->nAdmins <= 0 || c->adminIds == nullptr || c->adminIds[0] == 0)
        return true;
    uid_t uid = static_cast<uid_t>(c->adminIds[0]);
    if (!dok::childUserOf(uid, user, switchUser)) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", "pipe_popen", "getpwuid", static_cast<int>(uid));
        return false;
    }
    return true;
}

// Reads one program's count and pairs into kept. False when memory ran out.
bool readProgram(const char* path, const struct timeval& deadline, esdokProc& proc, KeptPairs& kept) {
    char word[ESDOK_WORD_BUFSIZE];
    // A failed read ends this program only, hence true; readFromEsdok has already logged it.
    if (readFromEsdok(path, deadline, word, &proc) != 1)
        return true;
    int count = 0;
    // Accepts 0 to kMaxCount, so "-1" and "2147483647" are both refused. The count only bounds the
    // loop and reserves no memory, so a large one costs nothing until pairs really arrive.
    if (!dok::parseNumber(word, count) || count < 0 || count > kMaxCount) {
        kx_syslog(LOG_WARNING,
                  "%s: The external static DOK program <%s> returned an invalid number of resource pairs <%s>. The "
                  "resource pairs returned by this program will not be available.",
                  kDir, path, word);
        return true;
    }
    char value[ESDOK_WORD_BUFSIZE];
    for (int i = 0; i < count; i++) {
        // Name and value are both read before either is judged, so a refused pair is consumed
        // whole and the next read starts at a name. If the output ends after a name, that name is
        // dropped.
        if (readFromEsdok(path, deadline, word, &proc) != 1 || readFromEsdok(path, deadline, value, &proc) != 1)
            return true;
        int row = resNameDefined(word);
        if (row < 0) {
            kx_syslog(LOG_WARNING,
                      "%s: The external static DOK program <%s> is reporting an undefined resource <%s>. The resource "
                      "will be ignored.",
                      kDir, path, word);
            continue;
        }
        // Comes after the check of row, which is used as an index here.
        if (!isStaticEdokRes(&allInfo.resItems[row])) {
            kx_syslog(LOG_WARNING,
                      "%s: The external static DOK program <%s> reported a resource <%s> that is not a user-defined, "
                      "static, numeric or string resource. Only user-defined, static, numeric or string resources can "
                      "be set with a external static DOK program. The reported value for the resource <%s> will not be "
                      "used.",
                      kDir, path, word, word);
            continue;
        }
        if (!kept.add(word, value)) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kDir, "malloc");
            return false;
        }
    }
    return true;
}

// Runs one program and keeps its pairs. False when memory ran out.
bool runProgram(const char* path, const struct timeval& deadline, KeptPairs& kept) {
    if (access(path, X_OK) != 0) {
        kx_syslog(LOG_WARNING, "%s: External static DOK program <%s> is not executable.  Skipping.", kDir, path);
        return true;
    }
    // Run as root (or the administrator), a file others could have written,
    // or a link to one, could be theirs.
    std::string why;
    if (!dok::programPathTrusted(path, &why)) {
        kx_syslog(LOG_ERR, "%s: Can't access %s: %s. It is not run.", kDir, path, why.c_str());
        return true;
    }
    // Asked again for each program, since those before it draw on the same deadline.
    if (!secondsLeft(deadline)) {
        kx_syslog(LOG_ERR, "%s: The external static DOK timeout has already expired, the program <%s> will not be run.",
                  kDir, path);
        return true;
    }
    esdokProc proc;
    if (pipe_popen(path, "r", &proc) != 0) {
        kx_syslog(LOG_WARNING, "%s: The external static DOK program <%s> can not be executed.  Skipping", kDir, path);
        return true;
    }
    // The result is held back so that the program is closed and killed even when memory ran out.
    bool ok = readProgram(path, deadline, proc, kept);
    esdokPclose(&proc);
    return ok;
}

}  // namespace

int doStaticEdok(void) {
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "Entering %s...", "doStaticEdok()");
    StaticEdokState& s = state();
    if (s.ran)
        return 0;
    // Set before the work, so the early return below also counts as the one run.
    s.ran = true;
    const char* first = dirParam(DP_NUV_SERVERDIR);
    const char* second = dirParam(DP_QAL_SERVERDIR);
    if (first != nullptr && second != nullptr) {
        // Equal text settles it without stat; otherwise device and inode reveal one directory
        // under two paths, such as a symbolic link. With only one directory set, neither test is
        // needed.
        if (strcmp(first, second) == 0) {
            second = nullptr;
        } else {
            struct stat a, b;
            if (stat(first, &a) != 0 || stat(second, &b) != 0) {
                kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kRun, "stat");
                return -1;
            }
            if (a.st_dev == b.st_dev && a.st_ino == b.st_ino)
                second = nullptr;
        }
    }
    struct timeval deadline;
    kx_gettimeofday(&deadline);
    // An absolute time, so waits do not add up: a start at 100.4 with a limit of 10 gives 110.4
    // for both directories together.
    deadline.tv_sec += esdokTimeout;
    if (first != nullptr)
        doStaticEdokDir(first, deadline);
    if (second != nullptr) {
        if (secondsLeft(deadline))
            doStaticEdokDir(second, deadline);
        else
            kx_syslog(LOG_WARNING, "%s: Static EDOK timeout has already expired, skipping programs in directory <%s>.",
                      kRun, second);
    }
    return 0;
}

int doStaticEdokDir(const char* directory, struct timeval deadline) {
    if (directory == nullptr)
        return -1;
    // Its programs run as root (or as the user configured for them): in a
    // directory others could change they could be anybody's.
    std::string why;
    if (!dok::programDirTrusted(directory, &why)) {
        kx_syslog(LOG_ERR, "%s: Can't access %s: %s. Its programs are not run.", kDir, directory, why.c_str());
        return -1;
    }
    dok::UniqueDir dir(opendir(directory));
    if (dir == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kDir, "opendir");
        return -1;
    }
    KeptPairs kept;
    while (const struct dirent* entry = readdir(dir.get())) {
        // The size less its terminating zero is 6, so "esdok.a" matches and "esdok" does not.
        if (strncmp(entry->d_name, kPrefix, sizeof kPrefix - 1) != 0)
            continue;
        std::string path = std::string(directory) + "/" + entry->d_name;
        if (path.size() > kMaxPath) {
            kx_syslog(LOG_WARNING, "%s: External static DOK program <%s> is not executable.  Skipping.", kDir,
                      path.substr(0, kMaxPath).c_str());
            continue;
        }
        // Leaves without applying anything, so pairs kept from earlier programs of this directory
        // are lost too.
        if (!runProgram(path.c_str(), deadline, kept))
            return -1;
    }
    dir.reset();
    // With no pairs the host is left untouched. The strings still belong to kept, which frees them
    // when this method returns.
    if (kept.count() > 0)
        updateStaticResPairs(myHostPtr, kept.count(), kept.data());
    return 0;
}

int pipe_popen(const char* path, const char* mode, esdokProc* proc) {
    static const char fname[] = "pipe_popen";
    if (path == nullptr || mode == nullptr || mode[0] != 'r' || proc == nullptr)
        return -1;
    dok::SpawnUser user;
    bool switchUser = false;
    if (!programUser(&user, &switchUser))
        return -1;
    // argv needs writable characters, which path does not offer.
    std::string program = path;
    char* argv[] = {program.data(), nullptr};
    int fd = -1;
    bool ran = false;
    pid_t pid = dok::startLoadProgram(fname, argv, dok::edokEnvironment(), switchUser ? &user : nullptr, &fd, &ran);
    if (pid < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "fork");
        return -1;
    }
    // Recorded before ran is tested, so a process that started but did not execute the program is
    // listed too.
    state().pids.push_back(pid);
    // Closes the descriptor on the early returns below.
    dok::UniqueFd owned(fd);
    if (!ran)
        return -1;
    int flags = fcntl(fd, F_GETFL);
    // Non-blocking, so that a silent program cannot hold a read beyond the deadline.
    FILE* fp = flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? fdopen(fd, "r") : nullptr;
    if (fp == nullptr) {
        kill(pid, SIGKILL);
        return -1;
    }
    // The stream now owns the descriptor and fclose will close it; keeping it here as well would
    // close it twice.
    owned.release();
    proc->pid = pid;
    proc->fp = fp;
    proc->reader.attach(fd);
    return 0;
}

int esdokPclose(esdokProc* proc) {
    if (proc == nullptr)
        return -1;
    if (proc->fp != nullptr)
        fclose(proc->fp);
    proc->fp = nullptr;
    proc->reader.detach();
    int pid = proc->pid;
    // Forgotten before the kill, so a second call returns -1 instead of signalling a number the
    // system may have given to another process.
    proc->pid = -1;
    // Also keeps 0 and -1 away from kill, which would take them as the caller's process group and
    // as every process it may signal.
    if (pid <= 0)
        return -1;
    kill(pid, SIGKILL);
    return 0;
}

int pipe_selectAndScan(struct timeval deadline, char* buffer, esdokProc* proc) {
    if (buffer == nullptr || proc == nullptr || proc->fp == nullptr)
        return -1;
    // Leaves an empty string in the buffer for the time-out and error results.
    buffer[0] = '\0';
    struct timeval now;
    kx_gettimeofday(&now);
    // A clock equal to the deadline is already late, even if a word is waiting.
    if (!timercmp(&now, &deadline, <))
        return 0;
    std::string word;
    dok::ReadWait wait;
    wait.kind = dok::ReadWait::kUntil;
    wait.until = deadline;
    // The limit of 4095 leaves one byte for the terminating zero copied below.
    switch (proc->reader.readWord(ESDOK_WORD_BUFSIZE - 1, wait, word)) {
    case dok::ReadResult::kOk:
        memcpy(buffer, word.c_str(), word.size() + 1);
        return 1;
    case dok::ReadResult::kLate:
        return 0;
    default:
        return -1;
    }
}

int readFromEsdok(const char* path, struct timeval deadline, char* buffer, esdokProc* proc) {
    static const char fname[] = "readFromEsdok";
    int rc = pipe_selectAndScan(deadline, buffer, proc);
    if (rc == 0)
        kx_syslog(LOG_WARNING,
                  "%s: The external static DOK program time-out expired before the program <%s> responded. The "
                  "resources it reports will not be available.",
                  fname, path);
    else if (rc < 0)
        kx_syslog(LOG_WARNING, "%s: Error reading from external static DOK program <%s>", fname, path);
    return rc;
}

int isStaticEdokRes(const resItem* row) {
    // Either flag alone is enough to refuse the resource.
    if (row == nullptr || (row->flags & (RSRC_BUILTIN | RSRC_DYNAMIC)) != 0)
        return 0;
    return row->valueType == dok::VT_NUMERIC || row->valueType == dok::VT_STRING ? 1 : 0;
}

// Refers to the live list, which grows with later starts and is emptied by resetStaticEdok.
const std::vector<pid_t>& dok::staticEdokPids(void) {
    return state().pids;
}

// Drops the record only; no process is signalled or waited for.
void dok::resetStaticEdok(void) {
    state() = StaticEdokState{};
}
