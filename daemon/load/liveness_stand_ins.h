// The first half of every exchange, which counts who is still alive before
// the load vector's send decision: the least of it, with its final signature.
//
// Stand-in until the liveness counting comes: it counts nothing and only
// says whether the decision is to be taken at all; replaced in place.
#pragma once

namespace dok {
// Once per exchange, counts the silence of this host's sibling daemons, of
// the other hosts (on the master) or of the master (elsewhere), and may set
// mustSendLoad and the probe flag (dok::loadProbeFlag). False when the
// exchange ends here and nothing is decided or sent. Here: true on the master
// and while the master is known, false otherwise.
bool countExchangeLiveness(void);
}  // namespace dok
