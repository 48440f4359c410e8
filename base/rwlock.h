// A read-write lock made of one mutex and two condition variables. Readers are
// held back only by an active writer; when a writer leaves, waiting readers go
// before waiting writers. Waits are cancellation points that leave the counts
// consistent. Not recursive.
#pragma once

#include <pthread.h>

// Value of rwl_t.valid while the lock is initialised.
#define RWLOCK_VALID 0xfacade

struct rwl_t {
    pthread_mutex_t mutex;  // guards every other field
    pthread_cond_t read;    // waiting readers sleep here
    pthread_cond_t write;   // waiting writers sleep here
    int valid;              // RWLOCK_VALID while initialised
    int r_active;           // readers holding the lock
    int w_active;           // 1 while a writer holds the lock
    int r_wait;             // readers waiting
    int w_wait;             // writers waiting
};

// Every operation returns 0 or a system error number (never -1): EINVAL for a
// lock that is not initialised, EBUSY for a try that would wait or a destroy
// of a lock in use, EPERM for an unlock of a lock not held that way, or the
// error of the failing mutex or condition call.
int rwl_init(rwl_t* rwl);
int rwl_destroy(rwl_t* rwl);
int rwl_readlock(rwl_t* rwl);
int rwl_readtrylock(rwl_t* rwl);
int rwl_readunlock(rwl_t* rwl);
int rwl_writelock(rwl_t* rwl);
int rwl_writetrylock(rwl_t* rwl);
int rwl_writeunlock(rwl_t* rwl);
