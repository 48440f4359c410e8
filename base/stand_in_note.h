// The one report of the stand-ins for parts of the daemon not built yet: each
// call is passed to dokStandInCallHook (base/seams.h) when a test installed
// it, and otherwise leaves no trace. Product code keeps no history of calls,
// so no sender can grow the daemon's memory by calling a stand-in.
#pragma once

namespace dok {
// standIn names the group of stand-ins ("request", "tcp", "startup",
// "provision", "hostcache", "removal"), detail the call (a function or a host
// name).
void noteStandInCall(const char* standIn, const char* detail);
}  // namespace dok
