// The communication library's modules that keep state for the life of a
// process enter their resets in the one list (base/state_resets.h).
#pragma once

namespace dok {
// Enters the resets of the libraries below (conf's enterConfResets), then of
// this library's modules that hold state, bottom up. Idempotent. The
// daemon's lowest floor calls it from its init, and the test programs of
// this library before their cases run. What commInit_ installs stays: a
// program installs it once.
void enterCommResets(void);
}  // namespace dok
