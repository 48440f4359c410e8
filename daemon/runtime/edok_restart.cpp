// The stop flag of the external load programs and the variables of the
// restart request (see edok_restart.h).
#include "daemon/runtime/edok_restart.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "comm/wire/header.h"

namespace {

int stopCurrentEdoks = 0;

bool validEnvName(const char* name) {
    if (name == nullptr || *name == '\0')
        return false;
    for (const char* p = name; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!(isascii(c) && (isalnum(c) || c == '_')))
            return false;
    }
    return true;
}

// A value the load programs read as one line: no newline nor other control
// character that could start a line or a setting of its own.
bool validEnvValue(const char* value) {
    for (const char* p = value; p != nullptr && *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

}  // namespace

void setToStopCurrentEDOKs(int value) {
    stopCurrentEdoks = value;
}

int isToStopCurrentEDOKs(void) {
    return stopCurrentEdoks;
}

int dok::putEdokEnv(const char* name, const char* value) {
    if (!validEnvName(name) || !validEnvValue(value))
        return DOKE_BAD_DATA;
    std::string var = std::string("NUV_EDOKENV_") + name;
    if (setenv(var.c_str(), value != nullptr ? value : "", 1) != 0)
        return DOKE_BAD_DATA;
    return DOKE_OK;
}

void dok::resetEdokRestart(void) {
    stopCurrentEdoks = 0;
}
