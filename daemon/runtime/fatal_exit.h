// The one exit path of every fatal error in the daemon.
#pragma once

// Logs "<name>: DOK has exited due to a fatal error." at LOG_ERR, releases
// the strict evaluator when it is in use, reports the service as stopping and
// stopped, and ends the process with status 255.
[[noreturn]] void dok_Exit(const char* name);
