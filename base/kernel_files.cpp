// Root directory of the kernel files.
#include "base/kernel_files.h"

// Puts file paths under a configurable root whose trailing slashes are dropped, so "/" becomes
// empty and "/proc/stat" stays as it is.
const char* kxKernelFileRoot_ = "/";

std::string_view dok::kernelFileRoot() {
    std::string_view root = kxKernelFileRoot_ != nullptr ? kxKernelFileRoot_ : "/";
    while (!root.empty() && root.back() == '/')
        root.remove_suffix(1);
    return root;
}

std::string dok::kernelFilePath_(const std::string& absPath) {
    std::string root(kernelFileRoot());
    // A relative path needs the separator: "/mnt/" and "proc/stat" give "/mnt/proc/stat".
    if (!absPath.empty() && absPath.front() != '/')
        return root + "/" + absPath;
    return root + absPath;
}
