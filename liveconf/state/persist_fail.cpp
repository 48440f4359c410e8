// The persistence-failure state of the engine (why live reconfiguration is
// off and what the operator must do), the requester's message buffer and the
// engine's sleep.
#include <sys/select.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/log_mask.h"
#include "base/seams.h"
#include "liveconf/state/state.h"

// Records why live reconfiguration is off, as a numeric code and a text in the shared state, the
// text built from the code, an optional path and the current mode. A failure that disables the
// engine holds until code 0 clears it, and the queries read back the code, the text or a yes/no
// answer. Beside that, it gathers messages for a requester in the caller's buffer, and provides
// the default sleep behind a replaceable hook.
void (*licSleepHook)(double seconds) = LiC_mySleep;

using namespace dok::lic;

namespace {

const char* const kR1 = "You must run kxadmin dokrestart or kxadmin reconfig to use twconf.";
const char* const kR2 = "You must run twadmin qozrestart or twadmin reconfig to use twconf.";
const char* const kR3 =
    "You must make QAL_LIVE_CONFDIR accessible and run kxadmin dokrestart or kxadmin reconfig to use twconf.";
const char* const kR4 =
    "You must make QAL_LIVE_CONFDIR accessible and run twadmin qozrestart or twadmin reconfig to use twconf.";

// Some texts, such as those of codes 4 and 7, stop short because LiC_setPersistFail adds the path
// after them. Code 6 has no text and falls to the empty default.
const char* reasonOf(int code) {
    switch (code) {
    case 1: return "Live reconfiguration disabled because of internal persistence failure.";
    case 2: return "Live reconfiguration disabled because QAL_LIVE_CONFDIR parameter is not defined in qal.conf.";
    case 3: return "Live reconfiguration disabled because QAL_LIVE_CONFDIR directory does not exist.";
    case 4: return "Live reconfiguration cannot access";
    case 5: return "Live reconfiguration disabled due to error writing configuration file";
    case 7: return "Live reconfiguration cannot create";
    case 8: return "Live reconfiguration disabled due to manual change in configuration file";
    case 9: return "Live reconfiguration disabled by incomplete operation.";
    case 10: return "Live reconfiguration disabled by primary QAL administrator";
    case 11:
        return "Live reconfiguration disabled because request was made to reorder user group, but kxb.users "
               "contains time-based configuration.";
    case 12:
        return "Live reconfiguration disabled because request was made to reorder host group, but kxb.hosts "
               "contains time-based configuration.";
    default: return "";
    }
}

// Mode 2 selects the twadmin wording, every other mode the kxadmin one. Codes 11 and 12 have a
// remedy in mode 2 only.
const char* remedyOf(int code, int mode) {
    bool dok = mode != 2;
    switch (code) {
    case 1: case 8: case 9: case 10: return dok ? kR1 : kR2;
    case 2:
        return dok ? "You must configure QAL_LIVE_CONFDIR and run kxadmin dokrestart or kxadmin reconfig to use twconf."
                   : "You must configure QAL_LIVE_CONFDIR, run kxadmin reconfig and twadmin qozrestart to use twconf.";
    case 3: case 4: case 5: case 7: return dok ? kR3 : kR4;
    case 11:
        return dok ? "" : "To complete this request, remove time-based configuration from kxb.users and run twadmin "
                          "qozrestart or twadmin reconfig. After removing time-based configuration, run twconf again.";
    case 12:
        return dok ? "" : "To complete this request, remove time-based configuration from kxb.hosts and run twadmin "
                          "qozrestart or twadmin reconfig. After removing time-based configuration, run twconf again.";
    default: return "";
    }
}

// Codes 3, 4 and 7 have a message but are absent here, so a later failure may replace them.
bool isDisabling(int code) {
    return code == 1 || code == 2 || code == 5 || code == 8 || code == 9 || code == 10 || code == 11 ||
           code == 12;
}

}  // namespace

void LiC_setPersistFail(int code, const char* path) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    // The first disabling failure wins: with 8 set, a later 12 is ignored and the text stays,
    // while a 4 gives way to 12. Code 0 always passes, which is how the state is cleared.
    if (code != 0 && isDisabling(g.persistFailFlag))
        return;
    if (debugOn())
        kx_syslog(LOG_DEBUG, "Set persist fail flag %d->%d", g.persistFailFlag, code);
    g.persistFailFlag = code;
    if (path != nullptr)
        snprintf(g.persistFailMsg, sizeof g.persistFailMsg, "%s <%s>.\n%s", reasonOf(code), path,
                 remedyOf(code, g.mode));
    else
        snprintf(g.persistFailMsg, sizeof g.persistFailMsg, "%s\n%s", reasonOf(code), remedyOf(code, g.mode));
}

void LiC_setPersistFailString(const char* text) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    snprintf(g.persistFailMsg, sizeof g.persistFailMsg, "%s", text != nullptr ? text : "");
}

// Hands out the shared buffer itself, so the next failure set changes the text under the caller;
// copy it to keep it.
const char* LiC_getPersistFailString(void) {
    return g.persistFailMsg;
}

int LiC_checkPersistFail(void) {
    return g.persistFailFlag;
}

int LiC_isPersistDisabled(void) {
    return isDisabling(g.persistFailFlag) ? 1 : 0;
}

void LiC_msglog(int level, const char* fname, char* msgBuf, const char* fmt, ...) {
    if (msgBuf == nullptr || fmt == nullptr)
        return;
    char message[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    // LOG_DEBUG is numerically above LOG_INFO, so debug messages need the class flag. A null
    // buffer has returned already, and such a call logs nothing.
    if (level <= LOG_INFO || logclassFlag(LC2_LIVECONF))
        kx_syslog(level, "%s: %s", fname != nullptr ? fname : "", message);
    // The buffer must hold a terminated string on entry, because messages add up: "a" and then "b"
    // leave "a; b". Once 4095 characters or more are in it, further messages are not added.
    size_t used = strnlen(msgBuf, LIC_MSGBUF_SIZE - 1);
    if (used == 0)
        snprintf(msgBuf, 4096, "%s", message);
    else if (used < 4095)
        snprintf(msgBuf + used, LIC_MSGBUF_SIZE - used, "; %.4094s", message);
}

// With no descriptors to watch, select simply waits for the timeout. From 1 up only whole seconds
// count (2.7 waits 2 s); below that, 0.25 becomes 250000 microseconds.
void LiC_mySleep(double seconds) {
    struct timeval tv;
    if (seconds >= 1) {
        tv.tv_sec = static_cast<long>(seconds);
        tv.tv_usec = 0;
    } else {
        tv.tv_sec = 0;
        tv.tv_usec = static_cast<long>(seconds * 1000000);
    }
    select(0, nullptr, nullptr, nullptr, &tv);
}

