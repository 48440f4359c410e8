// Loading a shared library that puts code into a privileged process: only a
// file that nobody but root or this process's user can have changed.
#pragma once

#include <dlfcn.h>
#include <string>

namespace dok {
// Opens a library for loading with the given binding mode (RTLD_NOW or
// RTLD_LAZY, possibly with other dlopen flags). A library named by a
// path is loaded only from a directory nobody else can change
// (dok::programDirTrusted; refused at LOG_ERR as "<caller>: Library <file>
// is not loaded: <why>"). It is opened without following a symbolic link
// and checked as the file actually opened (dok::programFileFault: regular,
// owned by root or by this process, not writable by group or others), then
// loaded through the open descriptor, which is the file checked; a refusal
// is logged as "<caller>: Library <file> must ...". A
// bare name is left to the loader's search of the system's library
// directories. The handle, or null (dlerror() may say why).
void* openCheckedLibrary(const std::string& file, const char* caller, int mode = RTLD_NOW);
}  // namespace dok
