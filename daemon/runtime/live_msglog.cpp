// The message log of a live-configuration request: log the message and add it
// to the requester's reply text.
#include "daemon/runtime/live_msglog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/log_mask.h"

namespace {

// Longest message and longest reply text kept, in characters.
const size_t kMessageMax = 4095;

}  // namespace

void LiC_msglog(int level, const char* fname, char* msgBuf, const char* fmt, ...) {
    if (msgBuf == nullptr || fmt == nullptr)
        return;
    char message[kMessageMax + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    if (level <= LOG_INFO || logclassFlag(LC2_LIVECONF))
        kx_syslog(level, "%s: %s", fname != nullptr ? fname : "", message);
    size_t used = strnlen(msgBuf, LIC_MSGBUF_SIZE - 1);
    if (used == 0) {
        snprintf(msgBuf, kMessageMax + 1, "%s", message);
    } else if (used < kMessageMax) {
        // "; " and at most 4094 characters more stay within the 8192 bytes.
        snprintf(msgBuf + used, LIC_MSGBUF_SIZE - used, "; %.4094s", message);
    }
}
