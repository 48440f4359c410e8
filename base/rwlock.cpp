// The read-write lock: readers preferred, cancellation-safe waits.
#include "base/rwlock.h"

#include <cerrno>

namespace {

// Cancellation clean-up of a waiting reader or writer: undo its waiting count
// and give the mutex back, which pthread_cond_wait re-took for it.
void readWaitCleanup(void* arg) {
    rwl_t* rwl = static_cast<rwl_t*>(arg);
    rwl->r_wait--;
    pthread_mutex_unlock(&rwl->mutex);
}

void writeWaitCleanup(void* arg) {
    rwl_t* rwl = static_cast<rwl_t*>(arg);
    rwl->w_wait--;
    pthread_mutex_unlock(&rwl->mutex);
}

// The result of an operation whose main step gave `status`, once the mutex is
// released: the main step's error first, else the unlock's.
int finish(rwl_t* rwl, int status) {
    int st = pthread_mutex_unlock(&rwl->mutex);
    return status != 0 ? status : st;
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
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int st = pthread_mutex_lock(&rwl->mutex);
    if (st != 0)
        return st;
    if (rwl->r_active > 0 || rwl->w_active || rwl->r_wait > 0 || rwl->w_wait > 0) {
        pthread_mutex_unlock(&rwl->mutex);
        return EBUSY;
    }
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
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int st = pthread_mutex_lock(&rwl->mutex);
    if (st != 0)
        return st;
    if (rwl->w_active) {
        rwl->r_wait++;
        pthread_cleanup_push(readWaitCleanup, rwl);
        while (rwl->w_active) {
            st = pthread_cond_wait(&rwl->read, &rwl->mutex);
            if (st != 0)
                break;
        }
        pthread_cleanup_pop(0);
        rwl->r_wait--;
    }
    if (st == 0)
        rwl->r_active++;
    pthread_mutex_unlock(&rwl->mutex);
    return st;
}

int rwl_readtrylock(rwl_t* rwl) {
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int st = pthread_mutex_lock(&rwl->mutex);
    if (st != 0)
        return st;
    int status = 0;
    if (rwl->w_active)
        status = EBUSY;
    else
        rwl->r_active++;
    return finish(rwl, status);
}

int rwl_readunlock(rwl_t* rwl) {
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int st = pthread_mutex_lock(&rwl->mutex);
    if (st != 0)
        return st;
    // An unlock without a matching lock would drive the count negative and let
    // a writer in beside a reader.
    if (rwl->r_active <= 0)
        return finish(rwl, EPERM);
    int status = 0;
    rwl->r_active--;
    if (rwl->r_active == 0 && rwl->w_wait > 0)
        status = pthread_cond_signal(&rwl->write);
    return finish(rwl, status);
}

int rwl_writelock(rwl_t* rwl) {
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int st = pthread_mutex_lock(&rwl->mutex);
    if (st != 0)
        return st;
    if (rwl->w_active || rwl->r_active > 0) {
        rwl->w_wait++;
        pthread_cleanup_push(writeWaitCleanup, rwl);
        while (rwl->w_active || rwl->r_active > 0) {
            st = pthread_cond_wait(&rwl->write, &rwl->mutex);
            if (st != 0)
                break;
        }
        pthread_cleanup_pop(0);
        rwl->w_wait--;
    }
    if (st == 0)
        rwl->w_active = 1;
    pthread_mutex_unlock(&rwl->mutex);
    return st;
}

int rwl_writetrylock(rwl_t* rwl) {
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int st = pthread_mutex_lock(&rwl->mutex);
    if (st != 0)
        return st;
    int status = 0;
    if (rwl->w_active || rwl->r_active > 0)
        status = EBUSY;
    else
        rwl->w_active = 1;
    return finish(rwl, status);
}

int rwl_writeunlock(rwl_t* rwl) {
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int st = pthread_mutex_lock(&rwl->mutex);
    if (st != 0)
        return st;
    if (!rwl->w_active)
        return finish(rwl, EPERM);
    int status = 0;
    rwl->w_active = 0;
    if (rwl->r_wait > 0)
        status = pthread_cond_broadcast(&rwl->read);
    else if (rwl->w_wait > 0)
        status = pthread_cond_signal(&rwl->write);
    return finish(rwl, status);
}
