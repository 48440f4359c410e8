// The modules of the daemon's floors, the provisioning module, the
// live-configuration engine and those of the libraries below them that keep
// state for the life of a process (base_resets.h, conf/conf_resets.h,
// comm/client/comm_resets.h) keep their state in file-level variables, each
// with a reset that puts it back as in a new process. A library's explicit
// init enters its modules' resets here, lowest first and, within a library,
// a module before the ones that build on it; dok::resetState runs them all
// in the opposite order, so that what refers to a record is undone before the
// record goes (hosts before the resource instances they hold, clusters before
// the tables their hosts index). Nothing in the product runs them: the test
// programs' main runs them before every case (tests/support/suite_main.h).
// The entries are function pointers into the libraries, entered by their
// explicit inits (each daemon floor's dok::init<Floor>Floor, the runtime
// floor's with the communication library's dok::enterCommResets, which enters
// the configuration and runtime libraries' first, the model floor's with the
// engine's LiC_enterStateResets, the master floor's with the provisioning
// module's wmc_enter_state_resets), never by static initialisers of the
// product; while the list is empty a reset runs nothing.
#pragma once

#include <cstddef>

namespace dok {

using StateReset = void (*)(void);

// Enters a reset under the module's name (the file that holds the state,
// without its extension; scripts/check_state_resets matches it against the
// objects that hold writable data; a module of the libraries below the
// daemon's floors is named by its path in the tree, "conf/env_file", so that
// no two names meet). Entering the same function again changes nothing, so
// an init may run twice. False when the list is full (the libraries have far
// fewer modules than it holds).
bool addStateReset(const char* module, StateReset reset);
// Runs every reset entered, the last entered first.
void resetState(void);
// How many resets are entered, and the module name of the nth (in the order
// entered; null past the end).
size_t stateResetCount(void);
const char* stateResetModule(size_t n);

}  // namespace dok
