// Log set-up of command-line tools from the command-debugging keys.
#include "conf/cmd_debug.h"

#include <cerrno>
#include <cstdlib>

#include "base/errors.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/mbtext.h"
#include "base/params.h"
#include "conf/env_file.h"

namespace {

// Sets up the log of a command-line tool from a small table of keys. The enum gives the row
// numbers of debugParams, so the two must keep the same order. The table is static and is emptied
// on entry and before each return, so the values of one call do not reach the next.
enum { DEBUG_CMD, TIME_CMD, CMD_LOGDIR, CMD_LOG_MASK, LOG_MASK };

confParam debugParams[] = {
    {"QAL_DEBUG_CMD", nullptr}, {"QAL_TIME_CMD", nullptr}, {"QAL_CMD_LOGDIR", nullptr},
    {"QAL_CMD_LOG_MASK", nullptr}, {"QAL_LOG_MASK", nullptr}, {nullptr, nullptr},
};

void freeDebugParams() {
    for (confParam* p = debugParams; p->name != nullptr; p++) {
        free(p->value);
        p->value = nullptr;
    }
}

}  // namespace

int _kx_initdebug(const char* cmdPath) {
    static const char fname[] = "_kx_initdebug";
    freeDebugParams();
    if (initenv_(debugParams, nullptr) < 0) {
        // Opening the log may change errno, which %m prints below, so it is kept here and put back
        // just before the message.
        int saved = errno;
        if (kxerrno == KXE_QAL_CONF_OPEN || kxerrno == KXE_NUV_CONF_OPEN) {
            _kx_openlog(cmdPath != nullptr ? cmdPath : "kxcmd", nullptr, 1, nullptr);
            errno = saved;
            kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "initenv_:fopen", confFullPath);
        }
        freeDebugParams();
        return -1;
    }
    const char* mask = debugParams[CMD_LOG_MASK].value;
    if (mask == nullptr)
        mask = debugParams[LOG_MASK].value;
    const char* name = "kxcmd";
    if (cmdPath != nullptr) {
        // "/usr/bin/kxtool" gives "kxtool"; a path without a slash is taken whole.
        const char* slash = jop_strrchr(cmdPath, '/');
        name = slash != nullptr ? slash + 1 : cmdPath;
    }
    const char* dir = debugParams[CMD_LOGDIR].value;
    bool noDir = dir == nullptr || *dir == '\0';
    _kx_openlog(name, noDir ? nullptr : dir, noDir ? 1 : 0, mask);
    getLogClass_(debugParams[DEBUG_CMD].value, debugParams[TIME_CMD].value);
    freeDebugParams();
    return 0;
}
