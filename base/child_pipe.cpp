// Running a program without a shell and reading its output through a pipe.
#include "base/child_pipe.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/child_proc.h"

namespace {

// fork(2) without the C library's fork handlers: those take the allocator's
// and the log's locks, which a process that crashed while holding one of
// them would wait for forever. The child only sets up descriptors and execs.
pid_t forkForExec() {
    return (pid_t)syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
}

}  // namespace

pid_t dok::spawnOutputReader(const char* path, char* const argv[], int mergeStderr, int* readFd) {
    if (path == nullptr || argv == nullptr || argv[0] == nullptr || readFd == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = forkForExec();
    if (pid < 0) {
        int saved = errno;
        close(fds[0]);
        close(fds[1]);
        errno = saved;
        return -1;
    }
    if (pid == 0) {
        // dup2 onto the descriptor itself would keep its close-on-exec flag.
        const int targets[] = {STDOUT_FILENO, STDERR_FILENO};
        for (int i = 0; i < (mergeStderr ? 2 : 1); i++) {
            int target = targets[i];
            if (fds[1] == target ? fcntl(target, F_SETFD, 0) != 0 : dup2(fds[1], target) < 0)
                _exit(127);
        }
        dok::prepareChildForExec(3);
        execv(path, argv);
        _exit(127);
    }
    close(fds[1]);
    *readFd = fds[0];
    return pid;
}

int dok::waitOutputReader(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}
