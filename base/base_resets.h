// The runtime library's modules that keep state for the life of a process
// enter their resets in the one list (base/state_resets.h).
#pragma once

namespace dok {
// Enters the resets of this library's modules that hold state. Idempotent.
// The libraries above call it from their own (conf's enterConfResets), and
// the test programs of this library before their cases run.
void enterBaseResets(void);
}  // namespace dok
