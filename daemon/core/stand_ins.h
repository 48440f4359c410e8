// What the load subsystem reads of the daemon core before the core's start-up
// and control requests are built: the least state, with its final name, to be
// replaced in place by the part that builds it.
#pragma once

#include "comm/wire/admin_msg.h"

// This host's lock state: op holds the flag word (1 locked by the
// administrator, 2 by the master), time the end of the administrator's lock
// (0: none); uid and userName are not used. Unlocked here until the lock
// request and the start-up's restore set it.
extern struct dokLock dokLock;
