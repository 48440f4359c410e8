// Stand-ins, with their final signatures, for the provisioning module's debug
// switch that the daemon flips when it reopens its log. Each tells a test of its
// call; the provisioning module replaces them in place.
#pragma once

#include <string>
#include <vector>

// Switch the provisioning module's debug logging on or off. Nothing here.
void wmc_setdebug_on(void);
void wmc_setdebug_off(void);
