// The program every restart of the daemon runs, and the check it passes
// before the daemon gives its process up for it.
#pragma once

#include <string>

namespace dok {

// The program a restart runs: "dok" in the daemon's own directory when it is
// executable there, else in the server directory (NUV_SERVERDIR), untested
// (getDaemonPath2_, which logs the fall-back; "" where no directory the
// daemon may run programs from gives one). Every restart names it here:
// the one an administrator asks for, the one after a receive error, and the
// one a host outside the master list makes after a change of the master's.
std::string daemonProgramPath(void);

// How long the check's run of the program may take, in its own time (the
// time it waits for a processor on a busy host does not count; runBounded).
inline constexpr int kRestartCheckMs = 5000;

// Why the program at path cannot become the new daemon, "" when it can. It
// must be an executable regular file, and its own run with "-V" (the
// daemon's version banner, printed before anything else is done) must end
// with status 0 within kRestartCheckMs: a file the kernel cannot execute, a
// script whose interpreter is missing, a damaged copy or a program that
// lacks a shared library fails there, while the daemon still runs. The run
// gets an empty standard input and none of the daemon's other descriptors,
// nor QAL_DOK_SOCKETS or QAL_DOK_LOCK; at the limit it is killed with all
// it started. The reason names the exit status or the signal and the first
// line the program wrote.
std::string whyRestartCannotRun(const std::string& path);

// The check every restart makes first: the program and why it cannot run
// ("" when it can). A failure is logged at LOG_ERR, "<caller>: Cannot
// restart: <program> cannot be run: <why>. DOK runs on as it was.": the
// daemon goes on as it is, and tries again at its next occasion.
struct RestartCheck {
    std::string program;
    std::string why;
    bool runs() const { return why.empty(); }
};
RestartCheck checkRestartProgram(const char* caller);

}  // namespace dok
