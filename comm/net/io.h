// Moving exactly n bytes through a descriptor (blocking, or non-blocking with a
// time limit), waiting for readability, connect with a time-out, accept that
// ordinary signals cannot interrupt, and the signal-mask helpers they use.
// Every wait uses poll, so descriptors above 1023 work.
#pragma once

#include <csignal>
#include <cstddef>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

// Milliseconds for the non-blocking fixed-length operations: QAL_IO_TIMEOUT
// seconds times 1000 when above 0, else 2000. Kept from the first call after
// the configuration has been read (confInitDone).
int getIoTimeout_(void);

// Blocking read of exactly n bytes: n, or -1 (errno ECONNRESET at end of file;
// at most 3000 read calls, 300000 above 3072000 bytes).
int b_read_fix(int fd, char* buf, int n);
// Blocking write of exactly n bytes: n, or -1 with kxerrno KXE_SOCKET_FAILED
// (at most 3000 write calls). Sockets are written without SIGPIPE (see
// dok::writeNoSigpipe), as are those of the non-blocking writers below.
int b_write_fix(int fd, const char* buf, int n);

// Exactly n bytes through a descriptor the caller has made non-blocking, within
// the I/O time-out (or the caller's, in milliseconds): n, or -1 (errno
// ECONNRESET at end of file, ETIMEDOUT when the time is up). A write that finds
// the peer gone sets kxerrno KXE_CONNECTION_LOST.
int nb_read_fix(int fd, char* buf, int n);
int nb_read_fix2(int fd, char* buf, int n, int timeoutMs);
int nb_write_fix(int fd, const char* buf, int n);
int nb_write_fix2(int fd, const char* buf, int n, int timeoutMs);

// Receives exactly n bytes, waiting for readability before each receive; the
// whole receive is bounded by seconds. n, or -1 (kxerrno KXE_SELECT_FAILED or
// KXE_TIME_OUT; errno ECONNRESET when the peer closed).
int nb_read_timeout(int sock, char* buf, int n, int seconds);

// Waits until fd is readable: 1, 0 on time-out, -1 on error. A null time-out
// waits without limit.
int rd_select_(int fd, struct timeval* timeout);
// Readability wait of seconds (0: without limit): 0 when readable, else -1 with
// kxerrno KXE_SELECT_FAILED or KXE_TIME_OUT.
int detectTimeout_(int fd, int seconds);

// connect bounded by seconds (0: without limit): 0, or -1 with errno ETIMEDOUT
// when the time ran out. A socket the caller made non-blocking gets one plain
// connect. The caller's timers, signal actions and mask are left alone.
int b_connect_(int sock, const struct sockaddr* addr, socklen_t len, int seconds);
// accept with every signal but the fatal ones blocked during the call.
int b_accept_(int sock, struct sockaddr* addr, socklen_t* len);

// Blocks every signal except sig (when not 0) and the fatal ones (SIGHUP,
// SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV, SIGPIPE, SIGTERM);
// set is work space, the previous mask goes to oldSet. Returns the mask call's
// result.
int blockSigs_(int sig, sigset_t* set, sigset_t* oldSet);
// Unblocks one signal.
int unblocksig(int sig);

namespace dok {

// Waits until fd is readable, up to timeout (null: without limit): 0 when
// readable, else -1 with kxerrno KXE_SELECT_FAILED or KXE_TIME_OUT.
int awaitReadable(int fd, struct timeval* timeout);

// One write of up to n bytes to fd: send with MSG_NOSIGNAL on a socket, so
// that a peer that has gone makes the write fail with EPIPE instead of ending
// the process with SIGPIPE; write on anything else (a pipe), with SIGPIPE
// held off for the call so a reader that has gone gives EPIPE too. The
// result of the one send or write.
ssize_t writeNoSigpipe(int fd, const void* buf, size_t n);

}  // namespace dok
