// Number and string helpers.
#include "base/str_util.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

char* putstr_(const char* s) {
    return strdup(s != nullptr ? s : "");
}

int isint_(const char* s) {
    if (s == nullptr || *s == '\0')
        return 0;
    if (errno == ERANGE)
        errno = 0;
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    if (errno == ERANGE)
        return 0;
    if (end == s || *end != '\0')
        return 0;
    if (v < -2147483646L || v > 2147483647L)
        return 0;
    return 1;
}

int putEnv(const char* name, const char* value) {
    if (name == nullptr || *name == '\0')
        return 0;
    return setenv(name, value != nullptr ? value : "", 1) == 0 ? 0 : -1;
}
