// The rate limit of every log line an outside sender can make the daemon
// write: per sender address, function and reason, the first line is written
// and the others only counted, and after a quiet minute one summary line
// gives their number. Any port will do for a flood, so senders are told
// apart by address alone; and since an address can be made up, the lines of
// one function and reason over all senders are limited too: beyond
// kRefusalLinesPerReason a minute they are folded into one count, written
// with the first line of a later minute. Main thread only.
#pragma once

#include <sys/socket.h>

namespace dok {

constexpr long kRefusalInterval = 60;
constexpr int kRefusalLinesPerReason = 20;

// Whether the caller writes its line for this refusal of the sender now
// (the first of the address, function and reason, or the first after a quiet
// interval). When lines were left out since the last one, writes the summary
// "<fname>: <n> requests from <address> refused (<reason>) since the last
// line" instead and returns false. fname and reason are part of the key:
// one text per cause, not one per request.
bool refusalLogged(const struct sockaddr_storage& from, const char* reason, const char* fname);
// The same for a handler's sender, which a remote cluster's channel does not
// have: without one (null) the line is always written.
bool refusalLogged(const struct sockaddr_storage* from, const char* reason, const char* fname);

// Forgets every count (the daemon's state reset).
void resetRefusalLines(void);

}  // namespace dok
