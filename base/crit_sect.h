// Critical sections that lock only in thread mode (kx_setthreadmode), so the
// same library code runs unlocked in the single-threaded daemon and locked in
// a multi-threaded program.
#pragma once

#include <pthread.h>

// Does nothing: the caller owns and initialises the mutex.
void critSectInit_(pthread_mutex_t* mutex);
// In thread mode locks the mutex and returns the lock's result; otherwise 0.
int critSectEnter_(pthread_mutex_t* mutex);
// In thread mode unlocks the mutex and returns the unlock's result; otherwise 0.
int critSectLeave_(pthread_mutex_t* mutex);

// 1 once kx_setthreadmode has made the critical sections real locks, else 0.
int kx_isthreadmode(void);

namespace dok {
// Records thread mode; kx_setthreadmode calls it once its locks are ready.
void markThreadMode();
}  // namespace dok
