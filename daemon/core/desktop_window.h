// The desktop window: in a desktop cluster the daemon follows the window on
// every periodic pass; when it closes, a host that is not the master stops
// its external load program and ZEB, which stay stopped while it is closed.
#pragma once

// The window as the daemon last saw it: -1 not yet known, 0 open, 1 closed.
extern int dtWindowState;

// One pass: a window found open after being unknown or closed is logged
// "checkDesktopWindow: Opening Desktop Window" (LOG_ERR); one found closed
// after being unknown or open is logged "checkDesktopWindow: Closing Desktop
// Window" (LOG_ERR), and on a host that is not the master the external load
// program and ZEB, where they run, are each sent SIGTERM and given 2 seconds
// (dokTermPauseHook), and both pids are set to -1. Called by the periodic
// work while isDesktopCluster() is 1.
void checkDesktopWindow(void);

namespace dok {
// Forgets the desktop window's state, as in a new process.
void resetDesktopWindow(void);
}  // namespace dok
