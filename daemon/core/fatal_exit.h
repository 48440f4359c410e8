// The one exit path of every fatal error in the daemon.
#pragma once

// Logs "<name>: DOK has exited due to a fatal error." at LOG_ERR, reports the
// service as stopping and stopped, frees the strict parser when it is in use,
// and ends the process with status 255.
[[noreturn]] void dok_Exit(const char* name);
