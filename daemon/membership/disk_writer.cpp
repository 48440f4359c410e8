// Disk work beside the main loop (see disk_writer.h).
#include "daemon/membership/disk_writer.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "base/seams.h"
#include "daemon/runtime/udp_listener.h"

void (*dokJoinWriteHook)(void) = nullptr;

namespace {

struct Writer {
    // Heap-held so that the process's end never destroys a joinable thread.
    std::thread* thread = nullptr;
    std::atomic<bool> ended{false};
    // The process that started it: a forked child has no such thread and
    // forgets it.
    pid_t owner = 0;
};
Writer writer;

void forgetInChild() {
    if (writer.thread != nullptr && writer.owner != getpid()) {
        // The thread stayed in the parent; its object is left alone.
        writer.thread = nullptr;
        writer.ended = false;
    }
}

}  // namespace

bool dok::startDiskWork(std::function<void()> work) {
    forgetInChild();
    if (writer.thread != nullptr)
        return false;
    writer.ended = false;
    // Created with the asynchronous signals blocked: the thread inherits the
    // mask and never takes a signal meant for the main thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        writer.thread = new std::thread([w = std::move(work)] {
            if (dokJoinWriteHook != nullptr)
                dokJoinWriteHook();
            {
                // The work allocates: a fork meanwhile waits for it.
                dok::ForkWaits forks;
                w();
            }
            writer.ended.store(true, std::memory_order_release);
        });
    } catch (...) {
        writer.thread = nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    writer.owner = getpid();
    return writer.thread != nullptr;
}

bool dok::diskWorkStarted(void) {
    forgetInChild();
    return writer.thread != nullptr;
}

bool dok::diskWorkEnded(void) {
    return diskWorkStarted() && writer.ended.load(std::memory_order_acquire);
}

void dok::joinDiskWork(void) {
    if (!diskWorkStarted())
        return;
    writer.thread->join();
    delete writer.thread;
    writer.thread = nullptr;
}
