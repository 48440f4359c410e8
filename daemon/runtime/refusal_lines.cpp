// Rate-limited refusal lines shared by every request handler (see refusal_lines.h).
#include "daemon/runtime/refusal_lines.h"

#include <string>

#include "base/log.h"
#include "base/refusal_log.h"
#include "base/time/clock.h"
#include "comm/net/sockaddr.h"

namespace {

dok::RefusalLog refusals;

}  // namespace

bool dok::refusalLogged(const struct sockaddr_storage& from, const char* reason, const char* fname) {
    char text[128];
    const char* addr = sockaddr_ntop_address(&from, text, sizeof text, 0);
    if (addr == nullptr)
        addr = "<unknown>";
    long n = refusals.note(std::string(addr) + " " + fname + ": " + reason, kx_time());
    if (n > 1)
        kx_syslog(LOG_WARNING, "%s: %ld requests from %s refused (%s) since the last line", fname, n, addr, reason);
    return n == 1;
}

bool dok::refusalLogged(const struct sockaddr_storage* from, const char* reason, const char* fname) {
    return from == nullptr || refusalLogged(*from, reason, fname);
}

void dok::resetRefusalLines(void) {
    refusals.clear();
}
