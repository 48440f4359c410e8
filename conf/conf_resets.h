// The configuration library's modules that keep state for the life of a
// process enter their resets in the one list (base/state_resets.h).
#pragma once

namespace dok {
// Enters the resets of the runtime library's modules, then of this library's
// that hold state, each before the modules that build on it. Idempotent.
// The communication library's enterCommResets calls it, and the test
// programs of this library before their cases run.
void enterConfResets(void);
}  // namespace dok
