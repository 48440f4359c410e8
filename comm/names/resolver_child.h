// The time-limited resolver child: a forked name-resolution server that tries
// each resolver call first, so a name server that does not answer cannot
// stall the daemon. The daemon makes the real call only when the child
// reports success in time, or when the child could not be asked at all.
//
// Protocol: the daemon writes a 4-byte length (network order) and that many
// bytes, "NAME<host>" or "ADDR<address without port>", at most 1023; the
// child answers one byte, '1' resolved or '0' not. A longer request is
// refused with '0' without being looked at.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

// Results of one probe.
enum {
    NS_PROBE_RESOLVED = 0,  // resolved in time
    NS_PROBE_FAILED = 1,    // failed in time
    NS_PROBE_TIMEOUT = 2,   // no answer within the time-out
    NS_PROBE_ERROR = 3,     // the probe could not be made
};
// Longest request text.
constexpr int NS_PROBE_MAXTEXT = 1023;

// How one resolver child logs and resolves; the name service and the older
// host cache each have their own.
struct resolverChildOps {
    const char* readFixName;    // names the read helper in messages
    const char* writeFixName;   // names the write helper in messages
    const char* pollName;       // names the readiness test in messages
    const char* timeoutText;    // end of the time-out message
    bool failedInTimeAlways;    // log a failure in time whatever the class
    void (*log)(int level, const char* text);
    bool (*trace)(void);
    // In the child: true when the name (address text) resolves. They log
    // their own failures.
    bool (*resolveName)(const char* name);
    bool (*resolveAddr)(const char* address);
};

// One child: its process, whether it runs, and the daemon's pipe ends.
struct resolverChild {
    const resolverChildOps* ops;
    pid_t pid;
    bool running;
    int requestFd;  // the daemon writes requests here
    int answerFd;   // and reads answers here
};

// The name service's child.
extern resolverChild nsResolverChild;

namespace dok {
// One probe of text (kind 1 "NAME", 0 "ADDR") within timeoutMs: one of the
// NS_PROBE_* results. Starts the child when none runs.
int probeResolverChild(resolverChild* child, const char* text, int kind, int timeoutMs);
// The child's side: reads requests from requestFd and answers each on
// answerFd through the child's resolver calls, until the stream ends or a
// read or write fails. The descriptors stay open.
void answerResolverRequests(resolverChild* child, int requestFd, int answerFd);
// Kills a running child (SIGTERM), closes the daemon's ends, forgets it.
void stopResolverChild(resolverChild* child);
}  // namespace dok

// my_getaddrinfo_ and the resolver's getnameinfo behind a probe when the
// name service's look-up time-out is 0 or more: a failure or silence of the
// child gives EAI_NONAME without asking the resolver.
int nb_my_getaddrinfo_(const char* host, int port, int flags, int family, int sockType,
                       struct addrinfo** result);
int nb_getnameinfo(const struct sockaddr* addr, socklen_t addrLen, char* host, socklen_t hostLen,
                   char* serv, socklen_t servLen, int flags);
// One probe of the name service's child.
int resolveHostByDNS(const char* text, int kind, int timeoutMs);

// Exactly count bytes (read: end of file fails with ECONNRESET): count, or -1.
int my_b_read_fix(int fd, char* buf, int count);
int my_b_write_fix(int fd, const char* buf, int count);
// Waits until fd is readable or the time-out passes (null: no limit): 1, 0 on
// time-out, -1 on error.
int my_rd_select_(int fd, struct timeval* timeout);
