// Test program that stands in for a debugger that stalls once it has
// attached: as the system debugger does, it attaches to every thread of the
// process its last argument names (each stops), prints "debugger <its pid>"
// and "attached", and then waits for ever, leaving that process stopped.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const pid_t pid = atoi(argv[argc - 1]);
    printf("debugger %d\n", (int)getpid());
    fflush(stdout);
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/%d/task", (int)pid);
    DIR* tasks = opendir(dir);
    if (tasks == nullptr)
        return 1;
    while (struct dirent* e = readdir(tasks)) {
        const pid_t tid = atoi(e->d_name);
        if (tid <= 0)
            continue;
        int status = 0;
        if (ptrace(PTRACE_ATTACH, tid, nullptr, nullptr) != 0 || waitpid(tid, &status, __WALL) != tid) {
            perror("attach");
            return 1;
        }
    }
    closedir(tasks);
    printf("attached\n");
    fflush(stdout);
    for (;;)
        pause();
}
