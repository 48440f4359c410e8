// Posting events to the site's event program (see event_post.h).
#include "base/event_post.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/child_proc.h"
#include "base/daemon_util.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/params.h"
#include "base/trusted_dir.h"

namespace {

// Starts the site's event program once per event, in a child process the caller does not wait for.
// kx_postevent checks its input and builds the path and argument vector before forking, so those
// failures still reach the caller as -1 with kxerrno, while the child only has to call execv.
// kx_postmultievent forks a background child that calls kx_postevent for one argument group after
// another, so there the program runs as a grandchild of the caller.
constexpr size_t maxProgramPath = 4095;
constexpr size_t maxClusterText = 40;
constexpr int postingPauseMs = 500;

const char* param(int row) {
    return genParams_[row].value;
}

// The event program: QAL_EVENT_PROGRAM as it is when absolute (or a drive
// path), else under the server directory; "genevent" there by default.
std::string eventProgram() {
    const char* prog = param(GP_QAL_EVENT_PROGRAM);
    const char* dir = param(GP_QAL_SERVERDIR);
    // The test for an empty string comes before prog[1] is read. With the server directory
    // "/srv/q", "bin/ev" becomes "/srv/q/bin/ev", while "/bin/ev" and "C:ev" are returned
    // unchanged.
    if (prog != nullptr && (prog[0] == '/' || (prog[0] != '\0' && prog[1] == ':')))
        return prog;
    return std::string(dir != nullptr ? dir : "") + "/" + (prog != nullptr ? prog : "genevent");
}

// Forks a posting child, which starts with no descriptors open and no signal
// state of the parent. The child's pid (0 in the child), or -1 with kxerrno
// KXE_FORK_FAILED.
pid_t forkPoster(const char* fname) {
    pid_t pid = fork();
    if (pid < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "fork");
        kxerrno = KXE_FORK_FAILED;
    } else if (pid == 0) {
        dok::prepareChildForExec(0);
    }
    return pid;
}

}  // namespace

int kx_postevent(int number, const char* cluster, char** args, int nArgs) {
    static const char fname[] = "kx_postevent()";
    kxerrno = KXE_NO_ERROR;
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: posting event number %d", fname, number);
    // An unset receiver ends the call with 0 before the arguments are looked at, so even a bad
    // argument list is no error then.
    const char* receiver = param(GP_QAL_EVENT_RECEIVER);
    if (receiver == nullptr)
        return 0;
    if (nArgs != 0 && args == nullptr) {
        kx_syslog(LOG_ERR, "%s: event_arguments list is NULL when num_args is non-zero", fname);
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    if (nArgs < 0) {
        kx_syslog(LOG_ERR, "%s: negative number of event arguments (%d)", fname, nArgs);
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    std::string path = eventProgram();
    if (path.size() > maxProgramPath) {
        // A cut path would name some other program.
        kx_syslog(LOG_ERR, "%s: event program path <%.64s...> is too long", fname, path.c_str());
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    // The program runs as root: from a directory others could change it
    // could be anybody's.
    std::string why;
    if (!dok::programPathTrusted(path, &why)) {
        kx_syslog(LOG_ERR, "%s: Can't access %s: %s.", fname, path.c_str(), why.c_str());
        kxerrno = KXE_DIRECTORY_ACCESS;
        return -1;
    }
    std::string clusterText =
        cluster != nullptr ? std::string(cluster).substr(0, maxClusterText) : "nocluster";
    std::string numberText = std::to_string(number);
    size_t slash = path.rfind('/');
    std::string baseName = slash == std::string::npos ? path : path.substr(slash + 1);

    std::vector<char*> argv;
    try {
        // The 5 extra slots are base name, receiver, cluster, number and the closing null. The
        // count is known not to be negative here, and with the room reserved the push_back calls
        // below do not allocate.
        argv.reserve(nArgs + 5);
    } catch (const std::bad_alloc&) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    // argv holds bare pointers into baseName, clusterText and numberText, so these strings must
    // stay alive and unchanged until execv.
    argv.push_back(baseName.data());
    argv.push_back(const_cast<char*>(receiver));
    argv.push_back(clusterText.data());
    argv.push_back(numberText.data());
    for (int i = 0; i < nArgs; i++)
        argv.push_back(args[i]);
    argv.push_back(nullptr);

    pid_t pid = forkPoster(fname);
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execv(path.c_str(), argv.data());
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "execv");
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which exit
        // would run and flush a second time.
        _exit(1);
    }
    return 0;
}

int kx_postmultievent(int number, const char* cluster, char** args, int perEvent, int total) {
    static const char fname[] = "kx_postmultievent()";
    kxerrno = KXE_NO_ERROR;
    if (param(GP_QAL_EVENT_RECEIVER) == nullptr)
        return 0;
    // This runs before the counts are checked, hence the guard against dividing by zero.
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: posting event number %d %d times", fname, number,
                  perEvent != 0 ? total / perEvent : 1);
    if (total == 0 || perEvent == 0 || args == nullptr)
        return kx_postevent(number, cluster, nullptr, 0);
    if (total < 0 || perEvent < 0 || total % perEvent != 0) {
        kx_syslog(LOG_ERR,
                  "%s: size of event_arguments (%d) is not a multiple of the number of arguments "
                  "per event (%d) for event %d",
                  fname, total, perEvent, number);
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    pid_t pid = forkPoster(fname);
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // With total 6 and perEvent 2 the groups start at args + 0, + 2 and + 4. A failed post
        // does not stop the later ones, and the caller, which already has its 0, learns of it only
        // through the log.
        for (int i = 0; i < total; i += perEvent) {
            kx_postevent(number, cluster, args + i, perEvent);
            millisleep_(postingPauseMs);
        }
        _exit(0);
    }
    return 0;
}
