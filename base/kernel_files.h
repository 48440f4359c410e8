// Where the process finds kernel files (/proc, /sys and the like): one root
// directory in front of every such path, so that tests can point the code at
// a tree of fixture files.
#pragma once

#include "base/seams.h"

#include <string>
#include <string_view>


namespace dok {
// kxKernelFileRoot_ as it goes in front of an absolute path: without its
// trailing slashes ("" for "/"). Allocates nothing, so that a forked child
// of a process with other threads may build a path with it.
std::string_view kernelFileRoot();
// The path of a kernel file given by its absolute path ("/proc/..."), under
// kxKernelFileRoot_.
std::string kernelFilePath_(const std::string& absPath);
}  // namespace dok
