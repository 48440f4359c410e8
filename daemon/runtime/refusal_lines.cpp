// Rate-limited refusal lines shared by every request handler (see refusal_lines.h).
#include "daemon/runtime/refusal_lines.h"

#include <string>
#include <unordered_map>

#include "base/log.h"
#include "base/refusal_log.h"
#include "base/time/clock.h"
#include "comm/net/sockaddr.h"

namespace {

dok::RefusalLog refusals;

// The lines of one function and reason over all senders in the current
// interval, and the refusals left out for want of room among them.
struct ReasonWindow {
    time_t start = 0;
    int lines = 0;
    long folded = 0;
    long foldedSenders = 0;
};
std::unordered_map<std::string, ReasonWindow> reasons;

// Whether a line of the function and reason may be written now: at most
// kRefusalLinesPerReason in an interval, whatever the senders; a line
// beyond is folded, and the first line of a later interval is preceded by
// the count of what was folded. refusalsMeant: the refusals the line would
// have reported.
bool reasonHasRoom(const char* reason, const char* fname, long refusalsMeant, time_t now) {
    ReasonWindow& w = reasons[std::string(fname) + ": " + reason];
    if (now - w.start >= dok::kRefusalInterval) {
        if (w.folded > 0)
            kx_syslog(LOG_WARNING, "%s: %ld more requests from %ld senders refused (%s) without a line of their own",
                      fname, w.folded, w.foldedSenders, reason);
        w = ReasonWindow();
        w.start = now;
    }
    if (w.lines < dok::kRefusalLinesPerReason) {
        w.lines++;
        return true;
    }
    w.folded += refusalsMeant;
    w.foldedSenders++;
    return false;
}

}  // namespace

bool dok::refusalLogged(const struct sockaddr_storage& from, const char* reason, const char* fname) {
    char text[128];
    const char* addr = sockaddr_ntop_address(&from, text, sizeof text, 0);
    if (addr == nullptr)
        addr = "<unknown>";
    const time_t now = kx_time();
    long n = refusals.note(std::string(addr) + " " + fname + ": " + reason, now);
    if (n < 1 || !reasonHasRoom(reason, fname, n, now))
        return false;
    if (n > 1)
        kx_syslog(LOG_WARNING, "%s: %ld requests from %s refused (%s) since the last line", fname, n, addr, reason);
    return n == 1;
}

bool dok::refusalLogged(const struct sockaddr_storage* from, const char* reason, const char* fname) {
    return from == nullptr || refusalLogged(*from, reason, fname);
}

void dok::resetRefusalLines(void) {
    refusals.clear();
    reasons.clear();
}
