// The daemon's modules keep their state in file-level variables, each with a
// reset that puts it back as in a new process. Each floor's explicit init
// enters its modules' resets here, lowest floor first and, within a floor,
// a module before the ones that build on it; dok::resetDaemonState runs them
// all in the opposite order, so that what refers to a record is undone
// before the record goes (hosts before the resource instances they hold,
// clusters before the tables their hosts index). The tests start every case
// from it (dok::test::freshDaemonState).
#pragma once

#include <cstddef>

namespace dok {

using StateReset = void (*)(void);

// Enters a reset under the module's name. Entering the same function again
// changes nothing, so a floor's init may run twice. False when the list is
// full (the daemon has far fewer modules than it holds).
bool addStateReset(const char* module, StateReset reset);
// Runs every reset entered, the last entered first.
void resetDaemonState(void);
// How many resets are entered, and the module name of the nth (in the order
// entered; null past the end).
size_t stateResetCount(void);
const char* stateResetModule(size_t n);

}  // namespace dok
