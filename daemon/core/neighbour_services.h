// What the daemon core uses of the load-information subsystem before its
// daemon parts exist: the least state, with its final names, each to be
// replaced in place by the real one.
#pragma once

// Process id of the running external load program (or its launcher); -1 while
// none runs. The reaper clears it when that child ends.
extern int edok_pid;
// Set once this host's own load has been read for the first time.
extern int flagLLU;
