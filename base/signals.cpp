// Portable signal numbering, signal names and handler installation (see
// signals.h).
#include "base/signals.h"

#include <cstdio>
#include <pthread.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/str_util.h"

// Peers exchange signals in this numbering, so the rows and their order are
// fixed; the Linux numbers for signals this platform lacks (EMT, LOST) or
// spells differently repeat other rows, and SYS travels as the local 29.
int sig_map[] = {
    0,  SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGIOT,  SIGBUS,
    SIGFPE,  SIGKILL, SIGBUS,  SIGSEGV, SIGIO,   SIGPIPE, SIGALRM, SIGTERM,
    SIGSTOP, SIGTSTP, SIGCONT, SIGCHLD, SIGTTIN, SIGTTOU, SIGIO,   SIGXCPU,
    SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, SIGIO, SIGURG, SIGUSR1, SIGUSR2,
};

int NSIG_MAP = (int)(sizeof sig_map / sizeof sig_map[0]);

const char* sigSymbol[] = {
    "",     "HUP",  "INT",  "QUIT", "ILL",  "TRAP", "IOT",    "EMT",
    "FPE",  "KILL", "BUS",  "SEGV", "SYS",  "PIPE", "ALRM",   "TERM",
    "STOP", "TSTP", "CONT", "CHLD", "TTIN", "TTOU", "IO",     "XCPU",
    "XFSZ", "VTALRM", "PROF", "WINCH", "LOST", "URG", "USR1", "USR2",
};

static_assert(sizeof sig_map / sizeof sig_map[0] == 32);
static_assert(sizeof sigSymbol / sizeof sigSymbol[0] == 32);

int sig_encode(int sig) {
    for (int i = 0; i < NSIG_MAP; i++)
        if (sig_map[i] == sig)
            return i;
    if (sig >= 0 && sig < NSIG_MAP)
        return 0;
    return sig;
}

int sig_decode(int sig) {
    if (sig >= 0 && sig < NSIG_MAP)
        return sig_map[sig];
    if (sig > 64)
        return 0;
    return sig;
}

int getSigVal(const char* text) {
    if (text == nullptr || *text == '\0')
        return -1;
    if (isint_(text)) {
        long v = strtol(text, nullptr, 10);
        return v > 65 ? -1 : (int)v;
    }
    for (int i = 0; i < NSIG_MAP; i++) {
        if (strcmp(text, sigSymbol[i]) == 0)
            return sig_map[i];
        std::string full = std::string("SIG") + sigSymbol[i];
        if (full == text)
            return sig_map[i];
    }
    return -1;
}

char* getSigSymbol(int sig) {
    static char symbol[32];
    const char* name = (sig >= 0 && sig < NSIG_MAP) ? sigSymbol[sig] : "UNKNOWN";
    snprintf(symbol, sizeof symbol, "%s", name);
    return symbol;
}

char* getSigSymbolList(void) {
    // Every name is at most 6 characters plus its blank.
    static char list[32 * 8];
    size_t len = 0;
    list[0] = '\0';
    for (int i = 1; i < NSIG_MAP; i++)
        len += (size_t)snprintf(list + len, sizeof list - len, "%s ", sigSymbol[i]);
    return list;
}

namespace {

SIGFUNCTYPE install(int sig, SIGFUNCTYPE handler, const sigset_t& mask) {
    struct sigaction act;
    struct sigaction old;
    memset(&act, 0, sizeof act);
    act.sa_handler = handler;
    act.sa_mask = mask;
    act.sa_flags = 0;
    if (sigaction(sig, &act, &old) < 0)
        return SIG_ERR;
    return old.sa_handler;
}

}  // namespace

SIGFUNCTYPE Signal_(int sig, SIGFUNCTYPE handler) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, sig);
    return install(sig, handler, mask);
}

SIGFUNCTYPE Signal_mask(int sig, SIGFUNCTYPE handler, int sig2) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, sig);
    sigaddset(&mask, sig2);
    return install(sig, handler, mask);
}

int blockALL_SIGS_(sigset_t* newMask, sigset_t* oldMask) {
    sigfillset(newMask);
    sigdelset(newMask, SIGTRAP);
    sigdelset(newMask, SIGBUS);
    return sigprocmask(SIG_BLOCK, newMask, oldMask);
}

dok::ReaperHeld::ReaperHeld() {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, &saved_);
}

dok::ReaperHeld::~ReaperHeld() {
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}
