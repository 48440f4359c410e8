// The program a restart runs and its check run (see restart_program.h).
#include "daemon/runtime/restart_program.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/child_pipe.h"
#include "base/daemon_util.h"
#include "base/log.h"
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

}  // namespace

std::string dok::daemonProgramPath(void) {
    const char* dir = dokParams[DP_NUV_SERVERDIR].value;
    return getDaemonPath2_("/dok", dir != nullptr ? dir : "");
}

std::string dok::whyRestartCannotRun(const std::string& path) {
    // No directory the daemon may run programs from gave one.
    if (path.empty())
        return "no directory the daemon may run programs from holds it";
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (access(path.c_str(), X_OK) != 0)
        return strerror(errno);
    // The program's own run is the only proof that it starts: the kernel,
    // the interpreter a script names and the dynamic loader all have their
    // say there, and none of them in a look at the file.
    SpawnEnvironment env;
    env.unset(kHandedSocketsVariable);
    env.unset("QAL_DOK_LOCK");
    SpawnOptions options;
    options.envp = env.envp();
    std::string program = path;
    char version[] = "-V";
    char* argv[] = {program.data(), version, nullptr};
    BoundedRun run;
    if (!runBounded(path.c_str(), argv, options, kRestartCheckMs, &run))
        return std::string("its check run (-V) could not be started: ") + strerror(errno);
    return whyRunFailed(run);
}

dok::RestartCheck dok::checkRestartProgram(const char* caller) {
    RestartCheck check;
    check.program = daemonProgramPath();
    check.why = whyRestartCannotRun(check.program);
    if (!check.runs())
        kx_syslog(LOG_ERR, "%s: Cannot restart: %s cannot be run: %s. DOK runs on as it was.", caller,
                  check.program.c_str(), check.why.c_str());
    return check;
}
