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
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/toolkit.h"
#include "base/trusted_dir.h"

namespace {
// The loader takes a name it was given before for the library it loaded
// then, so a descriptor number that once carried another library (still
// loaded, or one that cannot be unloaded) would give that library back.
// Every /proc name is therefore used for one load only; the same file loaded
// again under a new name is still found and shared by the loader itself.
//
// The name is also how every other reader of the loader's list finds the
// file: a debugger attached to this process, a symboliser. It names this
// process ("/proc/<pid>/fd/<n>", not "/proc/self/fd/<n>", which in the
// reader's process is the reader's own descriptor: a debugger that read its
// own pipe there waited for ever), and the descriptor stays open for the
// life of the process, so the name keeps naming the library.
std::mutex namesMutex;
std::set<int> usedNumbers;

// Loads the file open on f through a /proc name not used before.
void* openThroughDescriptor(dok::UniqueFd f, int mode) {
    std::lock_guard<std::mutex> lock(namesMutex);
    std::vector<dok::UniqueFd> held;
    int current = f.get();
    while (usedNumbers.count(current) != 0) {
        int next = fcntl(f.get(), F_DUPFD_CLOEXEC, current + 1);
        if (next < 0)
            return nullptr;
        held.emplace_back(next);
        current = next;
    }
    usedNumbers.insert(current);
    std::string viaFd = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(current);
    void* handle = dlopen(viaFd.c_str(), mode);
    if (handle != nullptr) {
        dok::UniqueFd& named = current == f.get() ? f : held.back();
        named.release();
    }
    return handle;
}
}  // namespace

void* dok::openCheckedLibrary(const std::string& file, const char* caller, int mode) {
    if (file.find('/') == std::string::npos)
        return dlopen(file.c_str(), mode);
    // A library of a directory others could change could be theirs, and a
    // file nobody else may write is so only where nobody else can replace it.
    // The file itself is judged below, as the descriptor that is loaded.
    const size_t slash = file.rfind('/');
    std::string why;
    if (!programDirTrusted(file.substr(0, slash == 0 ? 1 : slash).c_str(), &why)) {
        kx_syslog(LOG_ERR, "%s: Library %s is not loaded: %s", caller, file.c_str(), why.c_str());
        return nullptr;
    }
    UniqueFd f(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!f) {
        if (errno == ELOOP)
            kx_syslog(LOG_WARNING, "%s: Library %s must not be a symbolic link", caller, file.c_str());
        return nullptr;
    }
    struct stat st;
    if (fstat(f.get(), &st) < 0)
        return nullptr;
    switch (programFileFault(st)) {
    case DirFault::None:
        return openThroughDescriptor(std::move(f), mode);
    case DirFault::Owner:
        kx_syslog(LOG_WARNING, "%s: Library %s must be owned by root", caller, file.c_str());
        return nullptr;
    case DirFault::Writable:
        kx_syslog(LOG_WARNING, "%s: Library %s must not be writable by group or other", caller, file.c_str());
        return nullptr;
    default:
        return nullptr;
    }
}
