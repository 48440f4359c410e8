// Kernel-file reading, refresh cadence and the system-call seams shared by the
// load samplers.
#include "daemon/load/load_common.h"

#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "base/kernel_files.h"
#include "base/toolkit.h"

namespace {

// Signal 0 delivers nothing; kill only checks the target, and errno tells a missing process
// (ESRCH) from one that may not be signalled (EPERM).
int probeProcess(pid_t pid) {
    return kill(pid, 0);
}

long clockTicks() {
    return sysconf(_SC_CLK_TCK);
}

int statfsPath(const char* path, struct statfs* buf) {
    return statfs(path, buf);
}

}  // namespace

// The samplers call through these pointers, so a replacement must keep the convention of the real
// call, errno included.
int (*dokProcessProbeHook)(pid_t pid) = probeProcess;
long (*dokClockTickHook)(void) = clockTicks;
int (*dokStatfsHook)(const char* path, struct statfs* buf) = statfsPath;

// buf must have room for max + 1 bytes. One successful read is taken, so longer text is cut at
// max. failedStep is written only on failure.
ssize_t dok::readKernelText(const char* absPath, char* buf, size_t max, const char** failedStep) {
    buf[0] = '\0';
    UniqueFd fd(open(kernelFilePath_(absPath).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        *failedStep = "open";
        return -1;
    }
    ssize_t n;
    // A signal that interrupts the read before any data came is no failure, so the read is
    // repeated.
    do {
        n = read(fd.get(), buf, max);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        *failedStep = "read";
        return -1;
    }
    buf[n] = '\0';
    return n;
}

int dok::forEachKernelLine(const char* absPath, size_t cut, const std::function<void(std::string_view)>& line) {
    UniqueFile f(fopen(kernelFilePath_(absPath).c_str(), "re"));
    if (!f)
        return -1;
    // getline allocates and grows this one buffer, so the view given to the callback holds only
    // during that call.
    char* text = nullptr;
    size_t size = 0;
    ssize_t n;
    while ((n = getline(&text, &size, f.get())) >= 0) {
        std::string_view v(text, static_cast<size_t>(n));
        // The newline goes before the cut, so it does not count toward the limit.
        if (!v.empty() && v.back() == '\n')
            v.remove_suffix(1);
        line(v.substr(0, cut));
    }
    free(text);
    return 0;
}

bool dok::refreshDue(int& counter, float periodSeconds) {
    // With an interval of 15 and a period of 30 the limit is 2: the counter runs 1, 2, 1, 2, and
    // every second call is due. A counter of 0 makes the first call due.
    if (static_cast<float>(counter) >= periodSeconds / exchIntvl)
        counter = 0;
    // Held below the int range: with no sensible interval the source is read
    // once and kept.
    if (counter < INT_MAX)
        counter++;
    return counter == 1;
}

int dok::clampToInt(double value) {
    // NaN would pass both range tests below and reach the cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value);
}

statInfo* dok::localStatInfo() {
    return myHostPtr != nullptr ? &myHostPtr->statInfo : nullptr;
}
