// Inert dynamic-library calls (see dyn_lib.h).
#include "base/dyn_lib.h"

#include <cerrno>

void* soOpen_(const char*) {
    errno = ENOTSUP;
    return nullptr;
}

void* soSym_(int, const char*) {
    return nullptr;
}

void soClose_(int) {}
