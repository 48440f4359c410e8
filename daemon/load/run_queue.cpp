// Run-queue samplers: runnable threads counted over "/proc", and the kernel's
// load averages.
#include "daemon/load/run_queue.h"
#include "daemon/load/vmware_host.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "base/kernel_files.h"
#include "base/log.h"
#include "base/toolkit.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/load/load_common.h"

namespace {

const char* const kFname = "queueLength";

bool startsWithDigit(const char* name) {
    return isdigit(static_cast<unsigned char>(name[0])) != 0;
}

// One walk of the process table; the directory descriptors of the walk and
// the kernel-file path of "/proc" for the trace lines.
class RunQueueWalk {
public:
    RunQueueWalk(std::string procPath) : procPath_(std::move(procPath)), trace_(dok::debugOn(LC_TRACE)) {}

    // The runnable threads under the open "/proc" directory.
    long count(DIR* proc) {
        long n = 0;
        int procFd = dirfd(proc);
        while (const struct dirent* e = readdir(proc)) {
            if (!startsWithDigit(e->d_name))
                continue;
            dok::TaskStat st;
            std::string rel = std::string(e->d_name) + "/stat";
            if (!readStat(procFd, rel, &st))
                continue;
            if (st.threads > 1) {
                n += countThreads(procFd, e->d_name, st);
            } else if (runnable(st)) {
                if (trace_)
                    kx_syslog(LOG_DEBUG3, "%s: PROCESS <%s>, adding", kFname, e->d_name);
                n++;
            }
        }
        return n;
    }

private:
    static bool runnable(const dok::TaskStat& st) { return st.state == 'R' && st.rss != 0; }

    // The runnable threads of a process with several; the process itself by
    // the same rule when its task directory cannot be listed.
    long countThreads(int procFd, const char* pid, const dok::TaskStat& process) {
        std::string rel = std::string(pid) + "/task";
        int fd = openat(procFd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dok::UniqueDir tasks(fd >= 0 ? fdopendir(fd) : nullptr);
        if (!tasks) {
            int saved = errno;
            if (fd >= 0)
                close(fd);
            if (trace_) {
                std::string path = procPath_ + "/" + rel;
                errno = saved;
                kx_syslog(LOG_DEBUG3, "%s: %s(%s) failed, %m.", kFname, "opendir", path.c_str());
            }
            return runnable(process) ? 1 : 0;
        }
        long n = 0;
        int taskFd = dirfd(tasks.get());
        while (const struct dirent* e = readdir(tasks.get())) {
            if (!startsWithDigit(e->d_name))
                continue;
            dok::TaskStat st;
            std::string taskRel = std::string(e->d_name) + "/stat";
            if (!readStat(taskFd, taskRel, &st, rel) || !runnable(st))
                continue;
            if (trace_)
                kx_syslog(LOG_DEBUG3, "%s: PROCESS <%s>, THREAD <%s> adding", kFname, pid, e->d_name);
            n++;
        }
        return n;
    }

    // Reads and parses one stat file relative to dirFd (parent: its folder
    // below "/proc", for the trace lines). A task that has gone meanwhile,
    // or whose line is short, is skipped.
    bool readStat(int dirFd, const std::string& rel, dok::TaskStat* st, const std::string& parent = "") {
        char buf[dok::kKernelReadMax + 1];
        dok::UniqueFd fd(openat(dirFd, rel.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            traceFailure(LOG_DEBUG3, "%s: cannot open [%s], %m", parent, rel);
            return false;
        }
        ssize_t n;
        do {
            n = read(fd.get(), buf, dok::kKernelReadMax);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            traceFailure(LOG_DEBUG, "%s: cannot read [%s], %m", parent, rel);
            return false;
        }
        return dok::parseTaskStat(std::string_view(buf, static_cast<size_t>(n)), st);
    }

    void traceFailure(int level, const char* fmt, const std::string& parent, const std::string& rel) const {
        if (!trace_)
            return;
        int saved = errno;
        std::string path = procPath_ + "/" + (parent.empty() ? rel : parent + "/" + rel);
        errno = saved;
        kx_syslog(level, fmt, kFname, path.c_str());
    }

    std::string procPath_;
    bool trace_;
};

// The number of the text at the start of s (digits only), or false.
bool leadingNumber(std::string_view s, long* out) {
    return dok::parseLeadingNumber(s, *out) > 0;
}

}  // namespace

bool dok::parseTaskStat(std::string_view line, TaskStat* out) {
    size_t close = line.rfind(')');
    if (close == std::string_view::npos)
        return false;
    // Fields from 3 on, each the start of a word after the command name.
    std::string_view fields[22];
    size_t found = 0;
    size_t i = close + 1;
    while (found < 22) {
        while (i < line.size() && dok::isBlank(line[i]))
            i++;
        if (i >= line.size())
            return false;
        size_t start = i;
        while (i < line.size() && !dok::isBlank(line[i]))
            i++;
        fields[found++] = line.substr(start, i - start);
    }
    TaskStat st{fields[0][0], 0, 0};
    if (!leadingNumber(fields[17], &st.threads) || !leadingNumber(fields[21], &st.rss))
        return false;
    *out = st;
    return true;
}

float queueLength(void) {
    if (isVMwareHost())
        return dok::vmwareQueueLength();
    std::string procPath = dok::kernelFilePath_("/proc");
    dok::UniqueDir proc(opendir(procPath.c_str()));
    if (!proc) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", kFname, "opendir", "/proc");
        return 0.0f;
    }
    long n = RunQueueWalk(procPath).count(proc.get());
    // The sampler itself is running while it counts.
    return n > 0 ? static_cast<float>(n - 1) : 0.0f;
}

int queueLengthEx(float* rq, float* avg1, float* avg15) {
    if (isVMwareHost())
        return dok::vmwareQueueLengthEx(rq, avg1, avg15);
    const char* fname = "queueLengthEx";
    char buf[41];
    const char* step = nullptr;
    if (dok::readKernelText("/proc/loadavg", buf, 40, &step) < 0) {
        if (step[0] == 'o')
            kx_syslog(LOG_ERR, "%s: %m", fname);
        else
            kx_syslog(LOG_ERR, "%s:%m", fname);
        return -1;
    }
    double a1, a5, a15;
    if (sscanf(buf, "%lf %lf %lf", &a1, &a5, &a15) != 3) {
        errno = EINVAL;
        kx_syslog(LOG_ERR, "%s: %m", fname);
        return -1;
    }
    *rq = queueLength();
    *avg1 = static_cast<float>(a1);
    *avg15 = static_cast<float>(a15);
    return 0;
}
