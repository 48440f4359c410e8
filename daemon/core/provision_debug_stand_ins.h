// Stand-ins, with their final signatures, for the provisioning module's debug
// switch that the daemon flips when it reopens its log. Each records its
// call; the provisioning module replaces them in place.
#pragma once

#include <string>
#include <vector>

// Switch the provisioning module's debug logging on or off. Nothing here.
void wmc_setdebug_on(void);
void wmc_setdebug_off(void);

namespace dok {
// The stand-ins called so far, by name, in call order; and forgetting them.
// For tests.
const std::vector<std::string>& provisionDebugCalls(void);
void clearProvisionDebugCalls(void);
}  // namespace dok
