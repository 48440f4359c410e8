// Disk work done beside the main loop: the writes and syncs of a batch of
// joins run on a thread of their own while the main loop goes on serving, and
// the main loop takes the results once the work has ended. One piece of work
// at a time; each runs on a thread started for it and joined when its
// results are taken, so no thread outlives its work (nor a fork).
//
// The work touches only what it was given: no model, no name cache, no log
// (its failures are results for the main thread to log). The thread starts
// with every asynchronous signal blocked, so signals stay the main thread's,
// and a fork waits while it works (dok::ForkWaits), as for the listener.
#pragma once

#include <functional>

namespace dok {

// Starts the work on a thread of its own. False when work is still
// unjoined or no thread could be had: nothing ran then.
bool startDiskWork(std::function<void()> work);

// Whether work was started and not joined yet.
bool diskWorkStarted(void);

// Whether the started work has ended: its results may be read once it is
// joined. False when none was started.
bool diskWorkEnded(void);

// Waits until the started work has ended and joins its thread. Nothing when
// none was started.
void joinDiskWork(void);

}  // namespace dok
