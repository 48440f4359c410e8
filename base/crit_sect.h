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
