// Portable signal numbering shared between hosts, signal names as users write
// them, and handler installation with sigaction semantics.
#pragma once

#include <csignal>

// A signal handler as Signal_ installs and returns it.
typedef void (*SIGFUNCTYPE)(int);

// Local signal number of each portable number (index = portable number).
// Several portable numbers may share a local one; look-ups by local number
// take the first matching row.
extern int sig_map[];
// Number of rows of sig_map and sigSymbol (32).
extern int NSIG_MAP;
// Short name of each portable number ("HUP", "INT", ...; row 0 is "").
extern const char* sigSymbol[];

// Portable number of a local signal: the first row holding it; 0 for a local
// number from 0 to 31 that no row holds; any other number unchanged.
int sig_encode(int sig);
// Local number of a portable one: the row's value for 0 to 31; 0 above 64;
// anything else (negative, 32 to 64) unchanged.
int sig_decode(int sig);

// Local signal number named by a text: a decimal number up to 65 (taken as it
// is), or a short name with or without "SIG" in front (case-sensitive). -1 when
// the text names no signal.
int getSigVal(const char* text);
// Short name of a portable number ("UNKNOWN" outside 0 to 31) in a static
// buffer that the next call overwrites.
char* getSigSymbol(int sig);
// Short names of portable numbers 1 to 31, each followed by a blank, in one
// static buffer.
char* getSigSymbolList(void);

// Installs a handler (SIG_DFL and SIG_IGN too) with the signal itself blocked
// while it runs and no flags, so an interrupted system call is not restarted.
// Returns the previous handler, or SIG_ERR.
SIGFUNCTYPE Signal_(int sig, SIGFUNCTYPE handler);
// As Signal_, with sig2 blocked too while the handler runs.
SIGFUNCTYPE Signal_mask(int sig, SIGFUNCTYPE handler, int sig2);

// Fills *newMask with every signal but SIGTRAP and SIGBUS and adds it to the
// process's blocked set, the previous set going to *oldMask. Returns
// sigprocmask's result.
int blockALL_SIGS_(sigset_t* newMask, sigset_t* oldMask);

namespace dok {

// Holds the reaper off for the life of the object: SIGCHLD stays blocked on
// the calling thread (the daemon's other threads block every signal), so that
// a child's pid is recorded before its end can be, what the reaper records is
// read and cleared whole, and a child its starter waits for is collected by
// that wait alone.
class ReaperHeld {
public:
    ReaperHeld();
    ~ReaperHeld();
    ReaperHeld(const ReaperHeld&) = delete;
    ReaperHeld& operator=(const ReaperHeld&) = delete;

private:
    sigset_t saved_;
};

}  // namespace dok
