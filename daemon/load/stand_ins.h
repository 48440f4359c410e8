// What the load sampling cycle calls of parts of the load subsystem that
// are not built yet: the least state and calls, with their
// final names, each to be replaced in place by the part that builds it.
#pragma once

#include <functional>
#include <string>
#include <vector>

// ---- Load exchange ---------------------------------------------------------
// Set: the next exchange sends this host's load whatever the thresholds.
extern int mustSendLoad;
// The exchange: decides and sends this host's load vector. Here it records
// its call and runs sendLoadProbe.
void sendLoad(void);

namespace dok {
// The stand-ins above called so far, by name, in call order, and forgetting
// them; what sendLoad runs when called (a test reads the vector there). For
// tests, until the parts are built.
const std::vector<std::string>& loadStandInCalls(void);
void clearLoadStandInCalls(void);
extern std::function<void()> sendLoadProbe;
}  // namespace dok
