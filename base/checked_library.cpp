// Opening a shared library only after checking the file that is loaded.
#include "base/checked_library.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/toolkit.h"

namespace {
// The loader takes a name it was given before for the library it loaded
// then, so a descriptor number that once carried another library (still
// loaded, or one that cannot be unloaded) would give that library back.
// Every /proc name is therefore used for one load only; the same file loaded
// again under a new name is still found and shared by the loader itself.
std::mutex namesMutex;
std::set<int> usedNumbers;

// Loads the file open on fd through a /proc name not used before.
void* openThroughDescriptor(int fd, int mode) {
    std::lock_guard<std::mutex> lock(namesMutex);
    std::vector<dok::UniqueFd> held;
    int current = fd;
    while (usedNumbers.count(current) != 0) {
        int next = fcntl(fd, F_DUPFD_CLOEXEC, current + 1);
        if (next < 0)
            return nullptr;
        held.emplace_back(next);
        current = next;
    }
    usedNumbers.insert(current);
    std::string viaFd = "/proc/self/fd/" + std::to_string(current);
    return dlopen(viaFd.c_str(), mode);
}
}  // namespace

void* dok::openCheckedLibrary(const std::string& file, const char* caller, int mode) {
    if (file.find('/') == std::string::npos)
        return dlopen(file.c_str(), mode);
    UniqueFd f(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!f) {
        if (errno == ELOOP)
            kx_syslog(LOG_WARNING, "%s: Library %s must not be a symbolic link", caller, file.c_str());
        return nullptr;
    }
    struct stat st;
    if (fstat(f.get(), &st) < 0 || !S_ISREG(st.st_mode))
        return nullptr;
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        kx_syslog(LOG_WARNING, "%s: Library %s must be owned by root", caller, file.c_str());
        return nullptr;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        kx_syslog(LOG_WARNING, "%s: Library %s must not be writable by group or other", caller, file.c_str());
        return nullptr;
    }
    return openThroughDescriptor(f.get(), mode);
}
