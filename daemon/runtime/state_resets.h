// The daemon's floors enter their modules' resets in the one list of every
// library's resets (base/state_resets.h); the daemon's code includes it
// through here.
#pragma once

#include "base/state_resets.h"
