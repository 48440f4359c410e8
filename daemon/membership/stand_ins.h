// Stand-ins, with their final names and signatures, for what the daemon core
// uses of dynamic membership that is not built yet: the join request and the
// time it started the automatic shutdown. Each is replaced in place by the
// part that builds it.
#pragma once

#include <ctime>

// When the master refused this host outright and the automatic shutdown
// began (0: not begun).
extern time_t startShutdownDok;

// Asks the master to add this host; 0 when added, non-zero otherwise. A
// refusal with automatic shutdown enabled sets startShutdownDok to now (once).
// Here it answers as the test said (dok::setAddDynamicHostAnswer; 1, not
// added, until then) without asking anyone.
int addDynamicHost(void);

namespace dok {
// What the stand-in answers: added (0), refused (1) or refused outright by
// the master (2, which begins the automatic shutdown when enabled). For
// tests.
enum class JoinAnswer { Added, NotAdded, Refused };
void setAddDynamicHostAnswer(JoinAnswer answer);
// Calls of addDynamicHost so far; and forgetting them, the answer and
// startShutdownDok. For tests.
int addDynamicHostCalls(void);
void resetMembershipStandIns(void);
}  // namespace dok
