// The program a restart runs and its check run (see restart_program.h).
#include "daemon/runtime/restart_program.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/child_pipe.h"
#include "base/daemon_util.h"
#include "base/log.h"
#include "base/trusted_dir.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/dok_params.h"

namespace {

// Why the trial run did not pass, "" when it did.
std::string whyRunFailed(const dok::BoundedRun& run) {
    std::string why;
    if (run.execErrno == ENOENT)
        // The file is there: what is missing is what it names.
        return std::string("it cannot be executed: ") + strerror(ENOENT) +
               " (the interpreter or loader it names is missing)";
    if (run.execErrno != 0)
        return std::string("it cannot be executed: ") + strerror(run.execErrno);
    if (run.timedOut)
        why = "its check run (-V) did not end within " + std::to_string(dok::kRestartCheckMs / 1000) +
              " seconds and was killed";
    else if (WIFSIGNALED(run.status))
        why = "its check run (-V) was ended by signal " + std::to_string(WTERMSIG(run.status)) + " (" +
              strsignal(WTERMSIG(run.status)) + ")";
    else if (WIFEXITED(run.status) && WEXITSTATUS(run.status) != 0)
        why = "its check run (-V) exited with status " + std::to_string(WEXITSTATUS(run.status));
    if (!why.empty() && !run.firstLine.empty())
        why += ": " + run.firstLine;
    return why;
}

// The file's name through the descriptor of it of the process that opens
// the name.
std::string throughDescriptor(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Whether the file open on fd begins with "#!".
bool isScript(int fd) {
    dok::UniqueFd readable(open(throughDescriptor(fd).c_str(), O_RDONLY | O_CLOEXEC));
    char head[2];
    return readable && pread(readable.get(), head, sizeof head, 0) == (ssize_t)sizeof head && head[0] == '#' &&
           head[1] == '!';
}

// The program's own run with "-V", through the run's own copy of the
// descriptor checked, /proc/self/fd/<n>: a name under this process's entry
// would take the right to look into the daemon's descriptors, which a daemon
// that has once changed its effective user (it is no longer dumpable then)
// grants only to a holder of CAP_SYS_PTRACE, which a container's root lacks.
// A binary's copy goes at its exec; a script's stays open in it, as its
// interpreter opens that name after the exec.
void runCheck(dok::RestartCheck& check) {
    dok::UniqueFd through(fcntl(check.file.get(), check.script ? F_DUPFD : F_DUPFD_CLOEXEC, 3));
    if (!through) {
        check.why = std::string("its check run (-V) could not be started: ") + strerror(errno);
        return;
    }
    dok::SpawnEnvironment env;
    env.unset(dok::kHandedSocketsVariable);
    env.unset("QAL_DOK_LOCK");
    dok::SpawnOptions options;
    options.envp = env.envp();
    options.keptFd = through.get();
    const std::string file = throughDescriptor(through.get());
    std::string program = check.program;
    char version[] = "-V";
    char* argv[] = {program.data(), version, nullptr};
    dok::BoundedRun run;
    if (!dok::runBounded(file.c_str(), argv, options, dok::kRestartCheckMs, &run)) {
        check.why = std::string("its check run (-V) could not be started: ") + strerror(errno);
        return;
    }
    check.why = whyRunFailed(run);
}

}  // namespace

std::string dok::daemonProgramPath(void) {
    const char* dir = dokParams[DP_NUV_SERVERDIR].value;
    std::string path = getDaemonPath2_("/dok", dir != nullptr ? dir : "");
    char lookedFor[PATH_MAX];
    if (path.empty() && joinProgramPath(lookedFor, sizeof lookedFor, dir != nullptr ? dir : "", "/dok"))
        path = lookedFor;
    return path;
}

dok::RestartCheck dok::openRestartProgram(const std::string& path) {
    RestartCheck check;
    check.program = path;
    // No directory the daemon may run programs from gave one.
    if (path.empty()) {
        check.why = "no directory the daemon may run programs from holds it";
        return check;
    }
    DirTrust trust;
    check.file.reset(openTrustedFile(path.c_str(), &trust));
    if (!check.file) {
        if (trust.fault == DirFault::Missing && !trust.othersMayCreate)
            check.why = strerror(ENOENT);
        else if (trust.fault == DirFault::NotRegular && path == trust.at)
            check.why = "not a regular file";
        else
            check.why = describeDirFault(trust);
        return check;
    }
    check.execName = throughDescriptor(check.file.get());
    if (access(check.execName.c_str(), X_OK) != 0) {
        check.why = strerror(errno);
        return check;
    }
    check.script = isScript(check.file.get());
    if (check.script)
        check.execName = path;
    return check;
}

std::string dok::whyRestartCannotRun(const std::string& path) {
    RestartCheck check = openRestartProgram(path);
    // The program's own run is the only proof that it starts: the kernel,
    // the interpreter a script names and the dynamic loader all have their
    // say there, and none of them in a look at the file.
    if (check.runs())
        runCheck(check);
    return check.why;
}

dok::RestartCheck dok::checkRestartProgram(const char* caller) {
    RestartCheck check = openRestartProgram(daemonProgramPath());
    if (check.runs())
        runCheck(check);
    if (!check.runs())
        kx_syslog(LOG_ERR, "%s: Cannot restart: %s cannot be run: %s. DOK runs on as it was.", caller,
                  check.program.c_str(), check.why.c_str());
    return check;
}

int dok::execRestartProgram(const RestartCheck& check, char* const argv[],
                            int (*exec)(const char* path, char* const argv[])) {
    if (check.script) {
        DirTrust trust;
        UniqueFd now(openTrustedFile(check.program.c_str(), &trust));
        struct stat a, b;
        if (!now || fstat(now.get(), &a) != 0 || fstat(check.file.get(), &b) != 0 || a.st_dev != b.st_dev ||
            a.st_ino != b.st_ino) {
            errno = ESTALE;
            return -1;
        }
    }
    return exec(check.execName.c_str(), argv);
}

void dok::takeProgramName(const char* argv0) {
    // The name the process was executed by: a restart's is the checked
    // descriptor's, "/proc/self/fd/<n>", whose last part the kernel took.
    const char* executed = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (executed == nullptr || argv0 == nullptr || strncmp(executed, "/proc/", 6) != 0 ||
        strstr(executed, "/fd/") == nullptr)
        return;
    const char* slash = strrchr(argv0, '/');
    const char* name = slash != nullptr ? slash + 1 : argv0;
    if (*name != '\0')
        prctl(PR_SET_NAME, name);
}
