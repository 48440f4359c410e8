// Where the process finds kernel files (/proc, /sys and the like): one root
// directory in front of every such path, so that tests can point the code at
// a tree of fixture files.
#pragma once

#include "base/seams.h"

#include <string>


namespace dok {
// The path of a kernel file given by its absolute path ("/proc/..."), under
// kxKernelFileRoot_.
std::string kernelFilePath_(const std::string& absPath);
}  // namespace dok
