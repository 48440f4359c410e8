// The library thread: once a second it fetches what the module asked of the
// provisioning library, so that a slow library never holds up the host
// program's main thread. The main thread starts, stops and restarts it
// through a control word under one lock; the thread publishes that it runs
// in an "alive" flag it clears as its very last action, which the liveness
// check reads. The thread is joined once it has left (wmc_join_zurThread,
// and before a new one starts), so that none runs into the process's exit,
// whose destructors would pull the library's data from under it.
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <syslog.h>
#include <utility>

#include "base/daemon_util.h"
#include "base/log_mask.h"
#include "base/time/clock.h"
#include "provision/wmc.h"
#include "base/log.h"
#include "provision/wmc_log.h"
#include "provision/wmc_provmgr.h"
#include "provision/wmc_resmgr.h"
#include "provision/wmc_timing.h"

namespace {

constexpr int kStillAliveAge = 6;

struct ThreadStart {
    int inventoryInterval;
    int actionInterval;
    int mode;
};

struct ThreadState {
    wmc_resource_ent_t lock;
    bool lockReady = false;
    int control = WMC_THREAD_NONE;
    time_t requested = 0;
    int enabled = 0;
    int alive = 0;
    long turns = 0;
    // The thread last started, until it is joined.
    pthread_t tid{};
    bool joinable = false;
    // Wakes a sleeping thread at once when a stop or restart is asked.
    std::mutex sleepMutex;
    std::condition_variable wake;
};

ThreadState& state() {
    static ThreadState s;
    return s;
}

bool threadWanted() {
    return _gparams.disable_asynch != 1 && (_gparams.mode & WMC_MODE_CHECK_ONLY) == 0;
}

int lockThread() {
    if (!state().lockReady)
        return -1;
    return _wmc_lock_resource_ent(&state().lock);
}
void unlockThread() {
    _wmc_unlock_resource_ent(&state().lock);
}

template <typename F>
int timed(const char* name, F&& call) {
    return wmcTimed(timinglevel >= 2 && clockticks > 0, WmcUsage::Thread, wmc_thrd_log, name,
                    std::forward<F>(call));
}

// The provisioning manager's side of the thread: the calls it queued, and the
// library actions' states while any of its actions is outstanding.
int triggerProvRequests() {
    return wmc_trigger_prov_requests();
}
int hasOutstandingRequests() {
    return wmc_provmgr_has_outstanding_requests();
}
int enqueueProvActions() {
    return wmc_enqueue_rv_prov_actions();
}

void* threadMain(void* arg) {
    static const char fname[] = "wmc_zurThreadMain";
    ThreadStart start = *static_cast<ThreadStart*>(arg);
    free(arg);
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    wmc_thrd_log(LOG_DEBUG, "%s: entering ...", fname);
    ThreadState& s = state();
    time_t lastActions = 0;
    time_t lastInventory = 0;
    for (;;) {
        time_t now = kx_time();
        if (lockThread() < 0)
            break;
        int control = s.control;
        s.turns++;
        unlockThread();
        if (control == WMC_THREAD_STOP || control == WMC_THREAD_RESTART)
            break;
        if ((start.mode & WMC_MODE_REDUCED_INVENTORY) == 0) {
            if (timed("wmc_trigger_prov_requests", triggerProvRequests) < 0)
                wmc_thrd_log(LOG_ERR, "%s: failed wmc_trigger_prov_requests()", fname);
            if (hasOutstandingRequests() == 1 &&
                (lastActions == 0 || now - lastActions >= start.actionInterval)) {
                timed("wmc_enqueue_rv_prov_actions", enqueueProvActions);
                lastActions = now;
            }
        }
        if (lastInventory == 0 || now - lastInventory >= start.inventoryInterval) {
            timed("wmc_enqueue_inventory", wmc_enqueue_inventory);
            lastInventory = now;
        }
        std::unique_lock<std::mutex> sleep(s.sleepMutex);
        s.wake.wait_for(sleep, std::chrono::milliseconds(1000), [&s] {
            return s.control == WMC_THREAD_STOP || s.control == WMC_THREAD_RESTART;
        });
    }
    wmc_thrd_log(LOG_DEBUG, "%s: leaving ...", fname);
    if (lockThread() == 0) {
        s.alive = 0;
        unlockThread();
    } else {
        s.alive = 0;
    }
    return nullptr;
}

// Joins the thread last started once it has left; the caller holds the
// lock, which a thread that has cleared its flag no longer takes.
void joinLeftThread(ThreadState& s) {
    if (!s.joinable || s.alive != 0)
        return;
    pthread_join(s.tid, nullptr);
    s.joinable = false;
}

void setControl(int value) {
    ThreadState& s = state();
    {
        std::lock_guard<std::mutex> sleep(s.sleepMutex);
        s.control = value;
        s.requested = kx_time();
    }
    s.wake.notify_all();
}

}  // namespace

int _wmc_init_zurThread_lock(void) {
    ThreadState& s = state();
    if (s.lockReady)
        return 0;
    if (_wmc_init_resource_ent(&s.lock) < 0)
        return -1;
    s.lockReady = true;
    return 0;
}

int wmc_init_zurThread(void) {
    static const char fname[] = "wmc_init_zurThread";
    if (!threadWanted())
        return 0;
    _wmc_syslog(LOG_DEBUG, "%s: entering ...", fname);
    ThreadState& s = state();
    if (lockThread() < 0)
        return -1;
    int result = -1;
    ThreadStart* start = nullptr;
    pthread_attr_t attr;
    bool attrReady = false;
    if (s.control == WMC_THREAD_NONE || s.control == WMC_THREAD_RESTART) {
        joinLeftThread(s);
        start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
        if (start == nullptr) {
            _wmc_syslog(LOG_ERR, "%s: out of memory", fname);
        } else if (wmc_deactivate_zur(), wmc_activate_zur() < 0) {
            _wmc_syslog(LOG_ERR, "%s: failed wmc_activate_zur()", fname);
        } else {
            start->inventoryInterval = _gparams.interval_updating_inventory;
            start->actionInterval =
                _gparams.interval_checking_prov_actions < 1 ? 15 : _gparams.interval_checking_prov_actions;
            start->mode = _gparams.mode;
            attrReady = pthread_attr_init(&attr) == 0;
            size_t stack = 0;
            if (attrReady && pthread_attr_getstacksize(&attr, &stack) == 0 && stack > kWmcThreadStackMax &&
                pthread_attr_setstacksize(&attr, kWmcThreadStackMax) != 0)
                _wmc_syslog(LOG_ERR, "%s: failed pthread_attr_setstacksize()", fname);
            pthread_t tid;
            // The control word goes to "running" before the thread reads it.
            int previous = s.control;
            setControl(WMC_THREAD_RUNNING);
            s.alive = 1;
            if (pthread_create(&tid, attrReady ? &attr : nullptr, threadMain, start) != 0) {
                _wmc_syslog(LOG_ERR, "%s: failed pthread_create()", fname);
                s.alive = 0;
                setControl(previous);
            } else {
                start = nullptr;
                s.tid = tid;
                s.joinable = true;
                s.enabled = 1;
                result = 0;
            }
        }
    }
    free(start);
    if (attrReady)
        pthread_attr_destroy(&attr);
    unlockThread();
    return result;
}

int wmc_fini_zurThread(void) {
    _wmc_syslog(LOG_DEBUG, "%s: entering ...", "wmc_fini_zurThread");
    if (lockThread() < 0)
        return -1;
    if (state().control != WMC_THREAD_NONE)
        setControl(WMC_THREAD_STOP);
    unlockThread();
    return 0;
}

void wmc_join_zurThread(void) {
    ThreadState& s = state();
    if (lockThread() < 0)
        return;
    const bool joinable = s.joinable;
    const pthread_t tid = s.tid;
    s.joinable = false;
    unlockThread();
    // Outside the lock: the thread takes it once more on its way out.
    if (joinable)
        pthread_join(tid, nullptr);
}

int wmc_restart_zurThread(void) {
    if (!threadWanted())
        return wmc_fini_zurThread();
    if (lockThread() < 0)
        return -1;
    bool startNow = state().control == WMC_THREAD_NONE;
    if (!startNow)
        setControl(WMC_THREAD_RESTART);
    unlockThread();
    return startNow ? wmc_init_zurThread() : 0;
}

void wmc_check_zurThreadAlive(void) {
    static const char fname[] = "wmc_check_zurThreadAlive";
    ThreadState& s = state();
    if (!threadWanted() || !s.enabled)
        return;
    if (lockThread() < 0)
        return;
    bool gone = s.alive == 0;
    bool startAgain = false;
    if (gone)
        _wmc_syslog(LOG_DEBUG2, "%s: zur thread is gone", fname);
    if (gone && s.control == WMC_THREAD_RUNNING) {
        setControl(WMC_THREAD_NONE);
        startAgain = true;
    } else if (gone && s.control == WMC_THREAD_STOP) {
        setControl(WMC_THREAD_NONE);
        s.enabled = 0;
    } else if (gone && s.control == WMC_THREAD_RESTART) {
        startAgain = true;
    } else if (!gone && (s.control == WMC_THREAD_STOP || s.control == WMC_THREAD_RESTART) &&
               kx_time() - s.requested >= kStillAliveAge) {
        _wmc_syslog(LOG_DEBUG2, "%s: zur thread still alive ...", fname);
    }
    unlockThread();
    if (startAgain)
        wmc_init_zurThread();
}

int wmc_is_zurThread_enabled(void) {
    return state().enabled;
}

int wmc_zurThread_control(void) {
    return state().control;
}

int wmc_zurThread_alive(void) {
    if (lockThread() < 0)
        return state().alive;
    int alive = state().alive;
    unlockThread();
    return alive;
}

long wmc_zurThread_turns(void) {
    if (lockThread() < 0)
        return state().turns;
    long turns = state().turns;
    unlockThread();
    return turns;
}

void wmc_zurThread_reset(void) {
    if (lockThread() < 0)
        return;
    ThreadState& s = state();
    if (s.alive == 0) {
        s.control = WMC_THREAD_NONE;
        s.requested = 0;
        s.enabled = 0;
    }
    unlockThread();
}
