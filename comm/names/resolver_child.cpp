// The time-limited resolver child: the probe, the child's loop, and the name
// service's guarded resolver calls.
#include "comm/names/resolver_child.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "comm/net/io.h"
#include "comm/names/ns_internal.h"
#include "comm/net/resolver_hook.h"
#include "comm/net/sockaddr.h"

namespace {

const char fname[] = "resolveHostByDNS";
// A request longer than this is surely not ours: the child stops.
const uint32_t MAX_DISCARD = 1u << 20;

void logf(const resolverChild* c, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void logf(const resolverChild* c, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    dok::nsVLogTo(c->ops->log, level, fmt, ap);
    va_end(ap);
}

bool traceOn(const resolverChild* c) {
    return c->ops->trace != nullptr && c->ops->trace();
}

void closeFd(int* fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void closeEnds(resolverChild* c) {
    closeFd(&c->requestFd);
    closeFd(&c->answerFd);
    c->running = false;
}

void killAndForget(resolverChild* c) {
    closeEnds(c);
    if (c->pid > 0)
        kill(c->pid, SIGTERM);
    c->pid = -1;
}

// How the length word of the next request was read.
enum class NextRequest { Read, DaemonGone, Failed };

// Reads the length word of the next request. DaemonGone: the daemon closed
// its end between two requests, as it does when it exits or restarts (the
// pipe is close-on-exec) or lets the child go: the child's normal end, no
// fault of anybody's. An end of file inside the word, or a failed read, is a
// failure (errno kept).
NextRequest readRequestLength(int fd, uint32_t* netLen) {
    char* word = reinterpret_cast<char*>(netLen);
    ssize_t cc;
    do
        cc = read(fd, word, sizeof *netLen);
    while (cc < 0 && errno == EINTR);
    if (cc == 0)
        return NextRequest::DaemonGone;
    if (cc < 0)
        return NextRequest::Failed;
    const int rest = (int)sizeof *netLen - (int)cc;
    if (rest > 0 && my_b_read_fix(fd, word + cc, rest) != rest)
        return NextRequest::Failed;
    return NextRequest::Read;
}

void noteDaemonGone(const resolverChild* c, const char* what) {
    if (traceOn(c))
        logf(c, LOG_DEBUG, "%s: the daemon closed its end of the %s pipe; name resolution server <%d> ends", fname,
             what, (int)getpid());
}

}  // namespace

void dok::answerResolverRequests(resolverChild* c, int requestFd, int answerFd) {
    for (;;) {
        uint32_t netLen = 0;
        const NextRequest next = readRequestLength(requestFd, &netLen);
        if (next == NextRequest::DaemonGone) {
            noteDaemonGone(c, "request");
            break;
        }
        if (next == NextRequest::Failed) {
            logf(c, LOG_ERR, "%s: %s failed, cc=%d: %s", fname, c->ops->readFixName, -1, strerror(errno));
            break;
        }
        int cc = 0;
        uint32_t len = ntohl(netLen);
        char buf[NS_PROBE_MAXTEXT + 1];
        memset(buf, 0, sizeof buf);
        bool ok = false;
        if (len > (uint32_t)NS_PROBE_MAXTEXT) {
            // Refused: skipped unread, so the next request is read in step.
            logf(c, LOG_ERR, "%s: request of %u bytes is longer than %d, refused", fname, len,
                 NS_PROBE_MAXTEXT);
            if (len > MAX_DISCARD)
                break;
            bool lost = false;
            for (uint32_t left = len; left > 0 && !lost;) {
                int n = left > sizeof buf ? (int)sizeof buf : (int)left;
                lost = my_b_read_fix(requestFd, buf, n) != n;
                left -= (uint32_t)n;
            }
            if (lost) {
                logf(c, LOG_ERR, "%s: %s failed, cc=%d: %s", fname, c->ops->readFixName, -1,
                     strerror(errno));
                break;
            }
            // The skipped bytes are no request text (nor zero-ended): the
            // answer's failure below names an empty request.
            buf[0] = '\0';
        } else {
            cc = my_b_read_fix(requestFd, buf, (int)len);
            if (cc != (int)len) {
                logf(c, LOG_ERR, "%s: %s failed, cc=%d: %s", fname, c->ops->readFixName, cc,
                     strerror(errno));
                break;
            }
            if (traceOn(c))
                logf(c, LOG_DEBUG, "%s: got host <%s>", fname, buf);
            if (strncmp(buf, "NAME", 4) == 0)
                ok = c->ops->resolveName(buf + 4);
            else if (len >= 4)
                ok = c->ops->resolveAddr(buf + 4);
        }
        char answer = ok ? '1' : '0';
        cc = my_b_write_fix(answerFd, &answer, 1);
        if (cc != 1 && errno == EPIPE) {
            // The daemon went while the child looked the name up.
            noteDaemonGone(c, "answer");
            break;
        }
        if (cc != 1) {
            logf(c, LOG_ERR, "%s: %s <%s> failed, cc=%d: %s", fname, c->ops->writeFixName, buf, cc,
                 strerror(errno));
            break;
        }
    }
}

namespace {

// The child: answers requests until the daemon closes its end.
// Closes the sockets the child inherited (a daemon's listening sockets and
// connections): a connection the parent closes must end for its peer then,
// not when the child does. Files such as the log stay open.
void closeInheritedSockets(void) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return;
    const int own = dirfd(dir);
    for (struct dirent* d = readdir(dir); d != nullptr; d = readdir(dir)) {
        const int fd = atoi(d->d_name);
        struct stat st;
        if (fd > 2 && fd != own && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
            close(fd);
    }
    closedir(dir);
}

[[noreturn]] void childLoop(resolverChild* c, int requestFd, int answerFd) {
    dok::answerResolverRequests(c, requestFd, answerFd);
    close(requestFd);
    close(answerFd);
    _exit(255);
}

bool startChild(resolverChild* c) {
    // Close-on-exec: a daemon that re-executes itself drops its ends, so the
    // child reads the end of its pipe and goes away.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) < 0) {
        logf(c, LOG_ERR, "%s: %s() failed, %s", fname, "pipe(in)", strerror(errno));
        return false;
    }
    if (pipe2(out, O_CLOEXEC) < 0) {
        logf(c, LOG_ERR, "%s: %s() failed, %s", fname, "pipe(out)", strerror(errno));
        close(in[0]);
        close(in[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        logf(c, LOG_ERR, "%s: %s() failed, %s", fname, "fork", strerror(errno));
        for (int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        return false;
    }
    if (pid == 0) {
        close(in[1]);
        close(out[0]);
        for (int sig = 1; sig <= 64; sig++)
            signal(sig, SIG_DFL);
        closeInheritedSockets();
        childLoop(c, in[0], out[1]);
    }
    close(in[0]);
    close(out[1]);
    c->requestFd = in[1];
    c->answerFd = out[0];
    c->pid = pid;
    c->running = true;
    logf(c, LOG_INFO, "%s: new name resolution server <%d> created", fname, (int)pid);
    return true;
}

// Readiness of the answer pipe within ms (0: a test without waiting).
int waitAnswer(int fd, int ms) {
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return my_rd_select_(fd, &tv);
}

// ---- The name service's child ------------------------------------------------

void nsChildLog(int level, const char* text) {
    if (nsLogFunction != nullptr)
        nsLogFunction(level, text);
}

bool nsChildTrace(void) {
    return dok::debugOn(LC_TRACE, nsLogClass);
}

bool nsChildResolveName(const char* name) {
    struct addrinfo* list = nullptr;
    if (my_getaddrinfo_(name, -1, AI_CANONNAME, AF_UNSPEC, SOCK_STREAM, &list) == 0) {
        dok::my_freeaddrinfo_(list);
        return true;
    }
    // A name that does not resolve is no error of the daemon's, and anybody
    // may make the daemon look one up: the caller reports it as it sees fit.
    if (nsChildTrace())
        dok::nsLog(LOG_DEBUG, "%s: getaddrinfo(%s) failed", fname, name);
    return false;
}

bool nsChildResolveAddr(const char* address) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    char host[NI_MAXHOST];
    if (sockaddr_pton(&ss, address) == 0 &&
        dok::my_getnameinfo_(reinterpret_cast<struct sockaddr*>(&ss), (socklen_t)sockaddr_size(&ss), host,
                        sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
        return true;
    if (nsChildTrace())
        dok::nsLog(LOG_DEBUG, "%s: getnameinfo() failed for %s", fname, address);
    return false;
}

const resolverChildOps nsChildOps = {
    "my_b_read_fix", "my_b_write_fix", "my_rd_select_", "communication  timeout", false,
    nsChildLog,      nsChildTrace,     nsChildResolveName, nsChildResolveAddr,
};

// Whether the real call may go ahead: the time-out is off (a child left from
// before is stopped), or the probe resolved or could not be made.
bool guardAllows(const char* text, int kind) {
    int timeout = nsConf.lookupTimeout;
    if (timeout < 0) {
        dok::stopResolverChild(&nsResolverChild);
        return true;
    }
    int r = resolveHostByDNS(text, kind, timeout);
    return r == NS_PROBE_RESOLVED || r == NS_PROBE_ERROR;
}

}  // namespace

resolverChild nsResolverChild = {&nsChildOps, -1, false, -1, -1};

int dok::probeResolverChild(resolverChild* c, const char* text, int kind, int timeoutMs) {
    if (traceOn(c))
        logf(c, LOG_DEBUG, "%s: Entering ...", fname);
    if (text == nullptr)
        return NS_PROBE_ERROR;

    if (c->running) {
        int r = waitAnswer(c->answerFd, 0);
        if (r > 0) {
            // A late answer, or the child has ended.
            logf(c, LOG_ERR, "%s: got exception", c->ops->pollName);
            closeEnds(c);
        } else if (r < 0) {
            if (traceOn(c))
                logf(c, LOG_ERR, "%s: %s() failed, %s", fname, c->ops->pollName, strerror(errno));
            closeEnds(c);
        }
    }
    if (!c->running && !startChild(c))
        return NS_PROBE_ERROR;

    std::string request = std::string(kind == 1 ? "NAME" : "ADDR") + text;
    uint32_t netLen = htonl((uint32_t)request.size());
    int cc = writeNoSigpipe(c->requestFd, reinterpret_cast<const char*>(&netLen), sizeof netLen);
    if (cc == (int)sizeof netLen)
        cc = writeNoSigpipe(c->requestFd, request.data(), (int)request.size());
    if (cc < 0) {
        logf(c, LOG_ERR, "%s: %s <%s> failed, cc=%d: %s", fname, c->ops->writeFixName, request.c_str(),
             cc, strerror(errno));
        // The child ends when it reads the end of the pipe.
        closeEnds(c);
        return NS_PROBE_ERROR;
    }
    if (traceOn(c))
        logf(c, LOG_DEBUG, "%s: %s <%s> ok", fname, c->ops->writeFixName, text);

    int r = waitAnswer(c->answerFd, timeoutMs);
    if (r == 0) {
        logf(c, LOG_ERR, "%s: failed to resolve host <%s>: %s", fname, text, c->ops->timeoutText);
        killAndForget(c);
        return NS_PROBE_TIMEOUT;
    }
    if (r < 0) {
        logf(c, LOG_ERR, "%s: %s() failed, %s", fname, "rd_select", strerror(errno));
        killAndForget(c);
        return NS_PROBE_ERROR;
    }
    char answer = 0;
    cc = my_b_read_fix(c->answerFd, &answer, 1);
    if (cc != 1) {
        logf(c, LOG_ERR, "%s: %s failed, cc=%d: %s", fname, c->ops->readFixName, cc, strerror(errno));
        killAndForget(c);
        return NS_PROBE_ERROR;
    }
    if (answer == '0') {
        if (c->ops->failedInTimeAlways || traceOn(c))
            logf(c, LOG_INFO, "%s: host <%s> resolution failed, in time", fname, text);
        return NS_PROBE_FAILED;
    }
    if (traceOn(c))
        logf(c, LOG_DEBUG, "%s: host <%s> successfully resolved in time", fname, text);
    return NS_PROBE_RESOLVED;
}

void dok::stopResolverChild(resolverChild* c) {
    if (c->pid > 0 || c->running)
        killAndForget(c);
}

int resolveHostByDNS(const char* text, int kind, int timeoutMs) {
    return dok::probeResolverChild(&nsResolverChild, text, kind, timeoutMs);
}

int nb_my_getaddrinfo_(const char* host, int port, int flags, int family, int sockType,
                       struct addrinfo** result) {
    if (dok::debugOn(LC_TRACE, nsLogClass))
        dok::nsLog(LOG_DEBUG, "%s: Entering ... for %s", "nb_my_getaddrinfo_()", host != nullptr ? host : "");
    if (host != nullptr && !guardAllows(host, 1))
        return EAI_NONAME;
    return my_getaddrinfo_(host, port, flags, family, sockType, result);
}

int nb_getnameinfo(const struct sockaddr* addr, socklen_t addrLen, char* host, socklen_t hostLen,
                   char* serv, socklen_t servLen, int flags) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    if (addr != nullptr)
        memcpy(&ss, addr, addrLen < sizeof ss ? addrLen : sizeof ss);
    char text[INET6_ADDRSTRLEN + 8];
    const char* address = addr != nullptr ? sockaddr_ntop_address(&ss, text, sizeof text, 0) : nullptr;
    if (dok::debugOn(LC_TRACE, nsLogClass))
        dok::nsLog(LOG_DEBUG, "%s: Entering ... for %s", "nb_getnameinfo()",
              address != nullptr ? address : "<unknown>");
    if (addr != nullptr && !guardAllows(address, 0))
        return EAI_NONAME;
    return dok::my_getnameinfo_(addr, addrLen, host, hostLen, serv, servLen, flags);
}

int my_b_read_fix(int fd, char* buf, int count) {
    return b_read_fix(fd, buf, count);
}

int my_b_write_fix(int fd, const char* buf, int count) {
    return b_write_fix(fd, buf, count);
}

int my_rd_select_(int fd, struct timeval* timeout) {
    return rd_select_(fd, timeout);
}
