// Fixed-length and time-limited I/O on descriptors, with poll for every wait.
#include "comm/net/io.h"
#include "base/daemon_util.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/params.h"
#include "conf/env_file.h"

namespace {

// The caps count calls, not time, and bound the blocking loops when data moves in tiny pieces. At
// 3000 calls, 3072000 bytes need an average of 1024 bytes a call; a larger read gets 300000 calls.
// Calls broken off by a signal count as well.
const int B_IO_MAX_CALLS = 3000;
const int B_IO_MAX_CALLS_LARGE = 300000;
const int B_IO_LARGE = 3072000;
const int DEFAULT_IO_TIMEOUT_MS = 2000;

// The monotonic clock keeps deadlines right when the system time is set. Its values mean something
// only when compared with each other.
long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// poll takes a negative time-out as "no limit", so a deadline already passed must become 0, which
// looks once and returns.
int toPollTimeout(long long ms) {
    if (ms < 0)
        return 0;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

// Waits for events on one descriptor until the deadline (-1: none); repeats
// after signals with the time still left. poll's count, or -1.
int pollUntil(int fd, short events, long long deadline) {
    for (;;) {
        // A hang-up or error on the descriptor also makes poll return 1, even though it was not
        // asked for. The read or getsockopt that follows brings out the real state.
        struct pollfd p = {fd, events, 0};
        int timeout = deadline < 0 ? -1 : toPollTimeout(deadline - nowMs());
        int rc = poll(&p, 1, timeout);
        if (rc >= 0 || errno != EINTR)
            return rc;
    }
}

// The loop shared by the non-blocking reads and writes: tries until n bytes
// moved, sleeping between unproductive tries, and gives up with
// ETIMEDOUT when more than timeoutMs have passed.
template <class Op>
int nbTransfer(int n, int timeoutMs, int pause, bool isWrite, Op op) {
    // The clock is looked at only after a try that moved nothing, so a transfer that keeps
    // progressing may run past timeoutMs. Progress does not restart the clock either.
    long long start = nowMs();
    int done = 0;
    while (done < n) {
        ssize_t cc = op(done);
        if (cc > 0) {
            done += (int)cc;
            continue;
        }
        // End of file before n bytes is a failure even when part has arrived; the count of those
        // bytes is not reported. A write that returns 0 is instead retried after the pause.
        if (cc == 0 && !isWrite) {
            errno = ECONNRESET;
            return -1;
        }
        if (cc < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            if (isWrite && errno == EPIPE)
                kxerrno = KXE_CONNECTION_LOST;
            return -1;
        }
        if (nowMs() - start > timeoutMs) {
            errno = ETIMEDOUT;
            return -1;
        }
        // At least 1 ms, because a short limit can give a pause of 0 (timeoutMs 1 / 2) and the
        // loop would spin. The pause is not cut to the time left, so giving up can come about one
        // pause late.
        millisleep_(pause > 0 ? pause : 1);
    }
    return n;
}

int nbRead(int fd, char* buf, int n, int timeoutMs, int pause) {
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "nb_read_fix: Entering this routine...");
    // The operation receives the number of bytes already moved, so each try continues behind them
    // in buf.
    return nbTransfer(n, timeoutMs, pause, false,
                      [&](int done) { return read(fd, buf + done, (size_t)(n - done)); });
}

int nbWrite(int fd, const char* buf, int n, int timeoutMs, int pause) {
    return nbTransfer(n, timeoutMs, pause, true,
                      [&](int done) { return dok::writeNoSigpipe(fd, buf + done, (size_t)(n - done)); });
}

void addFatalSignals(sigset_t* set) {
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV, SIGPIPE, SIGTERM})
        sigdelset(set, s);
}

}  // namespace

ssize_t dok::writeNoSigpipe(int fd, const void* buf, size_t n) {
    // The send doubles as the test for a socket: ENOTSOCK alone leads to the write path, while
    // other errors go straight back to the caller.
    ssize_t cc = send(fd, buf, n, MSG_NOSIGNAL);
    if (cc >= 0 || errno != ENOTSOCK)
        return cc;
    // Not a socket (a pipe to a child): hold SIGPIPE off for the write and
    // take back the one it raised, unless one was already pending.
    sigset_t pipeSet, oldSet, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // Standard signals do not queue, so a SIGPIPE already pending merges with the one from the
    // write. Taking it back would then swallow a signal that belongs to the caller.
    sigpending(&pending);
    bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    cc = write(fd, buf, n);
    int saved = errno;
    if (cc < 0 && saved == EPIPE && !alreadyPending) {
        // The zero time-out makes sigtimedwait collect without waiting. This has to happen before
        // the old mask returns, or the pending SIGPIPE would be delivered at that moment.
        struct timespec zero = {0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    // The loops above this function choose between retry and failure by errno, so the value from
    // the write must survive the signal calls.
    errno = saved;
    return cc;
}

int getIoTimeout_(void) {
    // 0 means nothing is kept yet. Relaxed order is enough because the number stands alone: a
    // thread that misses the store works the value out again.
    static std::atomic<int> cached{0};
    int timeout = cached.load(std::memory_order_relaxed);
    if (timeout >= 1)
        return timeout;
    const char* v = genParams_[GP_QAL_IO_TIMEOUT].value;
    // The product is formed in long long so that it cannot overflow: "30" gives 30000, while
    // "3000000" gives 3000000000, which is above INT_MAX and falls back to 2000. Text without a
    // leading number counts as 0 and also gets the default.
    long long ms = v != nullptr ? (long long)atoi(v) * 1000 : 0;
    timeout = ms > 0 && ms <= INT_MAX ? (int)ms : DEFAULT_IO_TIMEOUT_MS;
    // Kept for good only once the configuration has been read, so that a
    // transfer before it does not fix the default.
    if (confInitDone)
        cached.store(timeout, std::memory_order_relaxed);
    return timeout;
}

int b_read_fix(int fd, char* buf, int n) {
    int maxCalls = n > B_IO_LARGE ? B_IO_MAX_CALLS_LARGE : B_IO_MAX_CALLS;
    int done = 0;
    for (int calls = 0; done < n && calls < maxCalls; calls++) {
        ssize_t cc = read(fd, buf + done, (size_t)(n - done));
        if (cc > 0) {
            done += (int)cc;
        } else if (cc == 0) {
            errno = ECONNRESET;
            return -1;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    // A short count here means the call limit ran out, and no errno is set for that case. With n
    // equal to 0 the result is 0 without any read.
    return done == n ? n : -1;
}

int b_write_fix(int fd, const char* buf, int n) {
    int done = 0;
    for (int calls = 0; done < n && calls < B_IO_MAX_CALLS; calls++) {
        ssize_t cc = dok::writeNoSigpipe(fd, buf + done, (size_t)(n - done));
        // A write that returns 0 enters neither branch but uses up a call, so the limit ends a run
        // of them. EAGAIN counts as a failure here, which is why the descriptor should be a
        // blocking one.
        if (cc > 0) {
            done += (int)cc;
        } else if (cc < 0 && errno != EINTR) {
            kxerrno = KXE_SOCKET_FAILED;
            return -1;
        }
    }
    if (done < n) {
        kxerrno = KXE_SOCKET_FAILED;
        if (dok::debugOn(LC_COMM))
            kx_syslog(LOG_DEBUG2, "b_write_fix(): sent %d bytes out of %d bytes", done, n);
        return -1;
    }
    return n;
}

int nb_read_fix(int fd, char* buf, int n) {
    int t = getIoTimeout_();
    // With the default of 2000 ms the pause is 100 ms, about twenty tries on an idle descriptor.
    return nbRead(fd, buf, n, t, t / 20);
}

int nb_read_fix2(int fd, char* buf, int n, int timeoutMs) {
    // Half the limit as the pause means very few tries: for 1000 ms, one at the start, one near
    // 500 ms and one near 1000 ms.
    return nbRead(fd, buf, n, timeoutMs, timeoutMs / 2);
}

int nb_write_fix(int fd, const char* buf, int n) {
    int t = getIoTimeout_();
    return nbWrite(fd, buf, n, t, t / 20);
}

int nb_write_fix2(int fd, const char* buf, int n, int timeoutMs) {
    return nbWrite(fd, buf, n, timeoutMs, timeoutMs / 2);
}

int nb_read_timeout(int sock, char* buf, int n, int seconds) {
    // One deadline bounds the whole receive, however many waits it takes.
    long long deadline = nowMs() + (long long)seconds * 1000;
    int done = 0;
    while (done < n) {
        long long left = deadline - nowMs();
        // Past the deadline the wait becomes a single look, so bytes that have already arrived are
        // still taken.
        if (left < 0)
            left = 0;
        // 1500 ms left becomes 1 second and 500000 microseconds.
        struct timeval tv = {(time_t)(left / 1000), (suseconds_t)((left % 1000) * 1000)};
        if (dok::awaitReadable(sock, &tv) < 0)
            return -1;
        ssize_t cc = recv(sock, buf + done, (size_t)(n - done), 0);
        if (cc > 0) {
            done += (int)cc;
        } else if (cc == 0) {
            errno = ECONNRESET;
            return -1;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // A socket reported readable can still have nothing to give; EAGAIN and EINTR
            // therefore lead back to the wait, under the same deadline.
            return -1;
        }
    }
    return n;
}

int rd_select_(int fd, struct timeval* timeout) {
    if (fd >= 1024 && dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "rd_select_: rd <%d>, using poll()", fd);
    long long deadline = -1;
    // The caller's timeval is read but not changed. Parts of a millisecond are dropped, so 999
    // microseconds count as 0.
    if (timeout != nullptr)
        deadline = nowMs() + (long long)timeout->tv_sec * 1000 + timeout->tv_usec / 1000;
    return pollUntil(fd, POLLIN, deadline);
}

int dok::awaitReadable(int fd, struct timeval* timeout) {
    int rc = rd_select_(fd, timeout);
    if (rc > 0)
        return 0;
    // poll sets no errno when time runs out, so kxerrno is what tells a time-out from an error.
    kxerrno = rc < 0 ? KXE_SELECT_FAILED : KXE_TIME_OUT;
    return -1;
}

int detectTimeout_(int fd, int seconds) {
    struct timeval tv = {seconds, 0};
    // A negative number of seconds waits without limit too.
    return dok::awaitReadable(fd, seconds > 0 ? &tv : nullptr);
}

int b_connect_(int sock, const struct sockaddr* addr, socklen_t len, int seconds) {
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0)
        return -1;
    // seconds plays no part here: EINPROGRESS goes back to the caller, who does the waiting.
    if (flags & O_NONBLOCK)
        return connect(sock, addr, len);

    // Connect without blocking and wait for the outcome with poll; no alarm
    // and no signal handler are needed, so the caller's are never disturbed.
    if (fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    int rc = connect(sock, addr, len);
    int err = rc == 0 ? 0 : errno;
    // A connect interrupted by a signal goes on in the background, and calling it again would
    // report EALREADY. EINTR is therefore waited out just like EINPROGRESS.
    if (rc < 0 && (err == EINPROGRESS || err == EINTR)) {
        long long deadline = seconds > 0 ? nowMs() + (long long)seconds * 1000 : -1;
        int ready = pollUntil(sock, POLLOUT, deadline);
        if (ready == 0) {
            err = ETIMEDOUT;
        } else if (ready < 0) {
            err = errno;
        } else {
            // Being writable says only that the attempt has ended. SO_ERROR replaces the
            // EINPROGRESS held in err with the outcome: 0 when connected, or for instance
            // ECONNREFUSED.
            socklen_t errLen = sizeof err;
            if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &errLen) < 0)
                err = errno;
        }
    }
    // The old flags return on success and failure alike, and before errno is set, since fcntl
    // could change it. The socket stays open after a failure; closing it is up to the caller.
    fcntl(sock, F_SETFL, flags);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int b_accept_(int sock, struct sockaddr* addr, socklen_t* len) {
    sigset_t set;
    sigset_t old;
    blockSigs_(0, &set, &old);
    // Setting close-on-exec within accept4 leaves no gap in which another thread could fork and
    // exec with the new descriptor open.
    int fd = accept4(sock, addr, len, SOCK_CLOEXEC);
    int saved = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return fd;
}

int blockSigs_(int sig, sigset_t* set, sigset_t* oldSet) {
    sigfillset(set);
    if (sig != 0)
        sigdelset(set, sig);
    addFatalSignals(set);
    // SIG_BLOCK adds to the current mask, so a signal that was blocked before stays blocked, even
    // sig or a fatal one.
    return sigprocmask(SIG_BLOCK, set, oldSet);
}

int unblocksig(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    return sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
