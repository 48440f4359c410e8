// Tests of the read-write lock (sharing, writer hand-over, refusals,
// cancelled waiters) and of the critical section in thread mode.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "base/crit_sect.h"
#include "base/log.h"
#include "base/rwlock.h"
#include "tests/support/fresh_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// Reads the lock's counts under its own mutex.
struct Counts {
    int r_active, w_active, r_wait, w_wait;
};
// The four values are copied in one hold of the mutex, so they belong to the same moment.
// Returning them by value lets a test examine them after the mutex is free again.
Counts counts(rwl_t* rwl) {
    pthread_mutex_lock(&rwl->mutex);
    Counts c{rwl->r_active, rwl->w_active, rwl->r_wait, rwl->w_wait};
    pthread_mutex_unlock(&rwl->mutex);
    return c;
}

// Waits until a condition on the counts holds (false at the deadline).
bool waitFor(rwl_t* rwl, const std::function<bool(const Counts&)>& ok) {
    // The counts are read anew each time the condition is evaluated, and the condition runs with
    // the mutex released, so it cannot hold up the threads it is watching.
    return dok::test::waitFor([&] { return ok(counts(rwl)); });
}

// Gives each case a freshly initialised lock and destroys it afterwards. Since destroy answers
// EBUSY for a lock in use, a case that forgets to release a hold fails in TearDown even if its own
// checks passed.
class RwLock : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(rwl_init(&lock), 0); }
    void TearDown() override {
        // Lets a case destroy the lock itself: a second destroy would return EINVAL and fail here.
        if (lock.valid == RWLOCK_VALID) {
            EXPECT_EQ(rwl_destroy(&lock), 0);
        }
    }
    rwl_t lock;
};

TEST(RwLockInvalid, EveryOperationOnAnUninitialisedLockIsEinval) {
    rwl_t zero;
    // Stack memory could hold the valid marker by chance, so the structure is cleared to make the
    // refusals certain.
    memset(&zero, 0, sizeof zero);
    int (*ops[])(rwl_t*) = {rwl_destroy,     rwl_readlock,  rwl_readtrylock,  rwl_readunlock,
                            rwl_writelock,   rwl_writetrylock, rwl_writeunlock};
    for (auto op : ops)
        EXPECT_EQ(op(&zero), EINVAL);
    // A refused call that had counted itself in before checking the marker would leave a 1 in this
    // sum.
    EXPECT_EQ(zero.r_active + zero.w_active + zero.r_wait + zero.w_wait + zero.valid, 0);

    rwl_t once;
    ASSERT_EQ(rwl_init(&once), 0);
    // The marker is spelled out as a number here, so a changed RWLOCK_VALID shows up as a failure
    // instead of passing unnoticed.
    EXPECT_EQ(once.valid, 0xfacade);
    EXPECT_EQ(rwl_destroy(&once), 0);
    // A destroyed lock answers as one that was never initialised: destroy has to take the marker
    // away, or these two calls would work on a dead mutex.
    EXPECT_EQ(rwl_readlock(&once), EINVAL);
    EXPECT_EQ(rwl_destroy(&once), EINVAL);
}

// Holds are counted, not tied to threads: this one thread takes three read holds and gives one
// back, so r_active goes 1, 2, 3, 2 before the writer arrives. Only the release that brings it to
// 0 may let the writer in.
TEST_F(RwLock, ReadersShareAndKeepWritersOut) {
    ASSERT_EQ(rwl_readlock(&lock), 0);
    ASSERT_EQ(rwl_readlock(&lock), 0);
    EXPECT_EQ(rwl_writetrylock(&lock), EBUSY);
    EXPECT_EQ(rwl_readtrylock(&lock), 0);
    EXPECT_EQ(rwl_readunlock(&lock), 0);

    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        EXPECT_EQ(rwl_writelock(&lock), 0);
        writerIn = true;
        EXPECT_EQ(rwl_writeunlock(&lock), 0);
    });
    // Without this wait both read holds might be gone before the writer asks, and the check below
    // would show nothing.
    EXPECT_TRUE(waitFor(&lock, [](const Counts& c) { return c.w_wait == 1; }));
    EXPECT_EQ(rwl_readunlock(&lock), 0);
    // One read hold is still out, so this holds however the threads are scheduled.
    EXPECT_FALSE(writerIn);
    EXPECT_EQ(rwl_readunlock(&lock), 0);
    writer.join();
    EXPECT_TRUE(writerIn);
}

TEST_F(RwLock, ReadersGoFirstWhenAWriterLeaves) {
    ASSERT_EQ(rwl_writelock(&lock), 0);
    // Both try forms are refused even to the thread that has the write hold; the lock is not
    // recursive.
    EXPECT_EQ(rwl_readtrylock(&lock), EBUSY);
    EXPECT_EQ(rwl_writetrylock(&lock), EBUSY);

    std::atomic<bool> readerIn{false}, readerMayLeave{false}, writerIn{false};
    std::thread writer([&] {
        EXPECT_EQ(rwl_writelock(&lock), 0);
        writerIn = true;
        EXPECT_EQ(rwl_writeunlock(&lock), 0);
    });
    // The writer is queued before the reader thread even starts. By order of arrival it would be
    // next, so the reader entering first can only come from the preference for readers.
    EXPECT_TRUE(waitFor(&lock, [](const Counts& c) { return c.w_wait == 1; }));
    std::thread reader([&] {
        EXPECT_EQ(rwl_readlock(&lock), 0);
        readerIn = true;
        // Keeps the read hold until the main thread has looked at the counts. The wait has a
        // deadline, so a failed case still ends.
        dok::test::waitFor([&] { return readerMayLeave.load(); });
        EXPECT_EQ(rwl_readunlock(&lock), 0);
    });
    EXPECT_TRUE(waitFor(&lock, [](const Counts& c) { return c.r_wait == 1; }));

    EXPECT_EQ(rwl_writeunlock(&lock), 0);
    EXPECT_TRUE(waitFor(&lock, [](const Counts& c) { return c.r_active == 1; }));
    // The lock counts the reader in before its thread says so.
    EXPECT_TRUE(dok::test::waitFor([&] { return readerIn.load(); }));
    EXPECT_FALSE(writerIn);
    // The writer was passed over, not turned away: it is still counted as waiting.
    EXPECT_EQ(counts(&lock).w_wait, 1);

    // Must come before the join, which would otherwise last until the reader's own wait runs out.
    readerMayLeave = true;
    reader.join();
    writer.join();
    EXPECT_TRUE(writerIn);
}

TEST_F(RwLock, DestroyOfALockInUseIsRefused) {
    ASSERT_EQ(rwl_readlock(&lock), 0);
    EXPECT_EQ(rwl_destroy(&lock), EBUSY);
    // A refused destroy has to leave the marker in place, or the unlock that follows would return
    // EINVAL.
    EXPECT_EQ(lock.valid, RWLOCK_VALID);
    EXPECT_EQ(rwl_readunlock(&lock), 0);
    ASSERT_EQ(rwl_writelock(&lock), 0);
    EXPECT_EQ(rwl_destroy(&lock), EBUSY);
    EXPECT_EQ(rwl_writeunlock(&lock), 0);

    // A waiting writer counts as in use too.
    ASSERT_EQ(rwl_readlock(&lock), 0);
    std::thread writer([&] {
        EXPECT_EQ(rwl_writelock(&lock), 0);
        EXPECT_EQ(rwl_writeunlock(&lock), 0);
    });
    EXPECT_TRUE(waitFor(&lock, [](const Counts& c) { return c.w_wait == 1; }));
    EXPECT_EQ(rwl_destroy(&lock), EBUSY);
    EXPECT_EQ(rwl_readunlock(&lock), 0);
    writer.join();
}

TEST_F(RwLock, UnlockWithoutTheLockIsRefusedAndChangesNothing) {
    EXPECT_EQ(rwl_readunlock(&lock), EPERM);
    EXPECT_EQ(rwl_writeunlock(&lock), EPERM);
    ASSERT_EQ(rwl_readlock(&lock), 0);
    EXPECT_EQ(rwl_writeunlock(&lock), EPERM);
    // The refused write unlock did not take the read hold away.
    EXPECT_EQ(counts(&lock).r_active, 1);
    EXPECT_EQ(rwl_readunlock(&lock), 0);
    // Succeeds only if the earlier refusals left no count behind: a stray r_active would give
    // EBUSY.
    EXPECT_EQ(rwl_writetrylock(&lock), 0);
    EXPECT_EQ(rwl_readunlock(&lock), EPERM);
    EXPECT_EQ(rwl_writeunlock(&lock), 0);
}

TEST_F(RwLock, CancelledWaitersLeaveTheCountsConsistent) {
    ASSERT_EQ(rwl_writelock(&lock), 0);
    // A lambda without captures converts to the plain function pointer that pthread_create takes.
    // Raw threads are used because std::thread has no cancel operation.
    auto waitRead = [](void* arg) -> void* {
        rwl_readlock(static_cast<rwl_t*>(arg));
        return nullptr;
    };
    auto waitWrite = [](void* arg) -> void* {
        rwl_writelock(static_cast<rwl_t*>(arg));
        return nullptr;
    };
    pthread_t r, w;
    ASSERT_EQ(pthread_create(&r, nullptr, waitRead, &lock), 0);
    ASSERT_EQ(pthread_create(&w, nullptr, waitWrite, &lock), 0);
    // Both threads must be queued before they are cancelled. One cancelled earlier might never
    // have counted itself, and the zeros below would prove nothing.
    EXPECT_TRUE(waitFor(&lock, [](const Counts& c) { return c.r_wait == 1 && c.w_wait == 1; }));
    pthread_cancel(r);
    pthread_cancel(w);
    void* res;
    pthread_join(r, &res);
    // A null result would mean that the thread had come back from the lock call instead of being
    // cancelled in it.
    EXPECT_EQ(res, PTHREAD_CANCELED);
    pthread_join(w, &res);
    EXPECT_EQ(res, PTHREAD_CANCELED);
    // This takes the lock's mutex, so it also shows that neither cancelled thread ended while
    // holding it.
    Counts c = counts(&lock);
    EXPECT_EQ(c.r_wait, 0);
    EXPECT_EQ(c.w_wait, 0);
    EXPECT_EQ(rwl_writeunlock(&lock), 0);
    EXPECT_EQ(rwl_readtrylock(&lock), 0);
    EXPECT_EQ(rwl_readunlock(&lock), 0);
}

// Thread mode, once set, is the process's for good: the case runs in a
// process of its own, which starts outside it.
TEST(CriticalSection, LocksOnlyInThreadMode) {
    dok::test::inFreshProcess([] {
        pthread_mutex_t m;
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // With this type, an unlock by a thread that does not hold the mutex returns EPERM instead
        // of being undefined, which the checks below rely on.
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&m, &attr);
        pthread_mutexattr_destroy(&attr);
        critSectInit_(&m);

        // Held by another thread: a real lock would block, a real unlock fail.
        ASSERT_EQ(kx_isthreadmode(), 0);
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            pthread_mutex_lock(&m);
            held = true;
            dok::test::waitFor([&] { return release.load(); });
            pthread_mutex_unlock(&m);
        });
        EXPECT_TRUE(dok::test::waitFor([&] { return held.load(); }));
        EXPECT_EQ(critSectEnter_(&m), 0);
        EXPECT_EQ(critSectLeave_(&m), 0);
        // The holder must let go before the switch to thread mode, since from then on
        // critSectEnter_ really locks and would wait for it.
        release = true;
        holder.join();
        kx_setthreadmode();

        ASSERT_EQ(kx_isthreadmode(), 1);
        EXPECT_EQ(critSectEnter_(&m), 0);
        // Tried from a second thread to show that the section now keeps others out.
        std::thread other([&] { EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY); });
        other.join();
        EXPECT_EQ(critSectLeave_(&m), 0);
        // The mutex is already free, so its own EPERM comes through to the caller.
        EXPECT_EQ(critSectLeave_(&m), EPERM);
        pthread_mutex_destroy(&m);

        // The log's own section is recursive in thread mode.
        EXPECT_EQ(critSectEnter_(&sysLogCs), 0);
        EXPECT_EQ(critSectEnter_(&sysLogCs), 0);
        EXPECT_EQ(critSectLeave_(&sysLogCs), 0);
        EXPECT_EQ(critSectLeave_(&sysLogCs), 0);
    });
}

}  // namespace
