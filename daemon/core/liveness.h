// The first half of every exchange: who is still alive. The sibling daemons
// on this host, the other server hosts on the master, the master elsewhere;
// it asks silent hosts for their load, declares them unavailable, removes
// dynamic hosts that stayed away, probes and forgets a silent master, takes
// its place or joins the cluster again.
#pragma once

namespace dok {
// Once per exchange, before the send decision. May set mustSendLoad and the
// probe flag (dok::loadProbeFlag). False when the exchange ends here and
// nothing is decided or sent (the master is unknown on this host).
bool countExchangeLiveness(void);

// Failed joins in a row of a host outside the master list after a
// successful probe, plus one (1 at first). For tests: back to 1.
int joinFailureCount(void);
void resetLiveness(void);
}  // namespace dok

// True when dynamicHostTimeout is not -1 and count exchanges (count times
// exchIntvl seconds, in minutes, single precision) exceed it.
bool dynamicHostExpired(int count);
