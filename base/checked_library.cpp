// Opening a shared library only after checking the file that is loaded.
#include "base/checked_library.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/toolkit.h"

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
    std::string viaFd = "/proc/self/fd/" + std::to_string(f.get());
    return dlopen(viaFd.c_str(), mode);
}
