// Root directory of the kernel files.
#include "base/kernel_files.h"

const char* kxKernelFileRoot_ = "/";

std::string dok::kernelFilePath_(const std::string& absPath) {
    std::string root = kxKernelFileRoot_ != nullptr ? kxKernelFileRoot_ : "/";
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    if (!absPath.empty() && absPath.front() != '/')
        return root + "/" + absPath;
    return root + absPath;
}
