// Files of the system replaced for the rest of one process: the process
// enters a mount namespace of its own and temporary copies are bound over the
// files, so that a test can name the users and groups the system knows
// without touching the machine's own files. Needs root; use it in a process
// of the test's own (inFreshProcess).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dok::test {

// Binds a temporary file holding each text over its path. False (and nothing
// replaced from the failing file on) when the namespace or a mount cannot be
// had, as for a user other than root.
inline bool replaceFilesPrivately(const std::map<std::string, std::string>& files) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const auto& [path, text] : files) {
        char copy[] = "/tmp/dok_private.XXXXXX";
        int fd = mkstemp(copy);
        if (fd < 0)
            return false;
        bool written = write(fd, text.data(), text.size()) == (ssize_t)text.size();
        close(fd);
        chmod(copy, 0644);
        bool bound = written && mount(copy, path.c_str(), nullptr, MS_BIND, nullptr) == 0;
        unlink(copy);
        if (!bound)
            return false;
    }
    return true;
}

}  // namespace dok::test
