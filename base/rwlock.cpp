// The read-write lock: readers preferred, cancellation-safe waits.
#include "base/rwlock.h"

#include <cerrno>

namespace {

// What a waiting reader or writer must undo when it is cancelled.
struct Waiter {
    rwl_t* rwl;
    int* waiting;
};

// Cancellation clean-up: lower the waiting count and give the mutex back,
// which pthread_cond_wait re-took for the cancelled thread.
void waitCleanup(void* arg) {
    Waiter* w = static_cast<Waiter*>(arg);
    (*w->waiting)--;
    pthread_mutex_unlock(&w->rwl->mutex);
}

bool readerMustWait(const rwl_t* rwl) {
    return rwl->w_active != 0;
}

// A writer waits for the active writer and for every active reader.
bool writerMustWait(const rwl_t* rwl) {
    return rwl->w_active != 0 || rwl->r_active > 0;
}

// Checks the lock and takes its mutex: 0, or the error to return.
int enter(rwl_t* rwl) {
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    return pthread_mutex_lock(&rwl->mutex);
}

// Releases the mutex after an operation whose main step gave `status`: the
// main step's error first, else the unlock's.
int leave(rwl_t* rwl, int status) {
    int st = pthread_mutex_unlock(&rwl->mutex);
    return status != 0 ? status : st;
}

// Both lock calls: wait on the role's condition (counted as waiting) until the
// role may enter, then take it.
int lock(rwl_t* rwl, bool writer) {
    int st = enter(rwl);
    if (st != 0)
        return st;
    bool (*mustWait)(const rwl_t*) = writer ? writerMustWait : readerMustWait;
    if (mustWait(rwl)) {
        Waiter w{rwl, writer ? &rwl->w_wait : &rwl->r_wait};
        pthread_cond_t* cond = writer ? &rwl->write : &rwl->read;
        (*w.waiting)++;
        pthread_cleanup_push(waitCleanup, &w);
        while (mustWait(rwl)) {
            st = pthread_cond_wait(cond, &rwl->mutex);
            if (st != 0)
                break;
        }
        pthread_cleanup_pop(0);
        (*w.waiting)--;
    }
    if (st == 0) {
        if (writer)
            rwl->w_active = 1;
        else
            rwl->r_active++;
    }
    pthread_mutex_unlock(&rwl->mutex);
    return st;
}

int tryLock(rwl_t* rwl, bool writer) {
    int st = enter(rwl);
    if (st != 0)
        return st;
    if (writer ? writerMustWait(rwl) : readerMustWait(rwl))
        return leave(rwl, EBUSY);
    if (writer)
        rwl->w_active = 1;
    else
        rwl->r_active++;
    return leave(rwl, 0);
}

}  // namespace

int rwl_init(rwl_t* rwl) {
    rwl->r_active = rwl->w_active = 0;
    rwl->r_wait = rwl->w_wait = 0;
    int st = pthread_mutex_init(&rwl->mutex, nullptr);
    if (st != 0)
        return st;
    st = pthread_cond_init(&rwl->read, nullptr);
    if (st != 0) {
        pthread_mutex_destroy(&rwl->mutex);
        return st;
    }
    st = pthread_cond_init(&rwl->write, nullptr);
    if (st != 0) {
        pthread_cond_destroy(&rwl->read);
        pthread_mutex_destroy(&rwl->mutex);
        return st;
    }
    rwl->valid = RWLOCK_VALID;
    return 0;
}

int rwl_destroy(rwl_t* rwl) {
    int st = enter(rwl);
    if (st != 0)
        return st;
    if (rwl->r_active > 0 || rwl->w_active || rwl->r_wait > 0 || rwl->w_wait > 0)
        return leave(rwl, EBUSY);
    rwl->valid = 0;
    st = pthread_mutex_unlock(&rwl->mutex);
    if (st != 0)
        return st;
    int st1 = pthread_mutex_destroy(&rwl->mutex);
    int st2 = pthread_cond_destroy(&rwl->read);
    int st3 = pthread_cond_destroy(&rwl->write);
    return st1 != 0 ? st1 : st2 != 0 ? st2 : st3;
}

int rwl_readlock(rwl_t* rwl) {
    return lock(rwl, false);
}

int rwl_readtrylock(rwl_t* rwl) {
    return tryLock(rwl, false);
}

int rwl_writelock(rwl_t* rwl) {
    return lock(rwl, true);
}

int rwl_writetrylock(rwl_t* rwl) {
    return tryLock(rwl, true);
}

// An unlock without a matching lock is refused: it would drive a count
// negative and let a writer in beside a reader.
int rwl_readunlock(rwl_t* rwl) {
    int st = enter(rwl);
    if (st != 0)
        return st;
    if (rwl->r_active <= 0)
        return leave(rwl, EPERM);
    rwl->r_active--;
    if (rwl->r_active == 0 && rwl->w_wait > 0)
        st = pthread_cond_signal(&rwl->write);
    return leave(rwl, st);
}

int rwl_writeunlock(rwl_t* rwl) {
    int st = enter(rwl);
    if (st != 0)
        return st;
    if (!rwl->w_active)
        return leave(rwl, EPERM);
    rwl->w_active = 0;
    if (rwl->r_wait > 0)
        st = pthread_cond_broadcast(&rwl->read);
    else if (rwl->w_wait > 0)
        st = pthread_cond_signal(&rwl->write);
    return leave(rwl, st);
}
