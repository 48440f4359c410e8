// The program every restart of the daemon runs, and the check it passes
// before the daemon gives its process up for it.
#pragma once

#include <string>
#include <unistd.h>

#include "base/toolkit.h"

namespace dok {

// The program a restart runs: "dok" in the daemon's own directory when it is
// executable there and that directory may serve, else in the server
// directory (NUV_SERVERDIR) (getDaemonPath2_, which logs the fall-back).
// Where no directory may serve, the server directory's all the same, so
// that its check refuses it naming it and why. Every restart names it here:
// the one an administrator asks for, the one after a receive error, and the
// one a host outside the master list makes after a change of the master's.
// Only its check (openRestartProgram) says whether it may run.
std::string daemonProgramPath(void);

// How long the check's run of the program may take, in its own time (the
// time it waits for a processor on a busy host does not count; runBounded).
inline constexpr int kRestartCheckMs = 5000;

// The program a restart runs, opened once: its check run and the restart
// itself execute the file open here, so that a file put in its place after
// the check is not what runs.
struct RestartCheck {
    std::string program;  // its path
    std::string why;      // why it cannot run; "" when it can
    UniqueFd file;        // the file checked (O_PATH, close-on-exec)
    bool script = false;  // it begins with "#!"
    // What the restart executes: "/proc/self/fd/<file>"; for a script, whose
    // interpreter opens it by name, its path (see execRestartProgram).
    std::string execName;
    bool runs() const { return why.empty(); }
};

// Opens the program at path for a restart, without running it: the file,
// every link followed, must pass dok::openTrustedFile (a regular file in a
// directory, and with an owner and a mode, such that nobody but root, or the
// daemon's own user in single-user mode, can have put it there or written
// it) and be executable. Otherwise why says so: "No such file or directory",
// "not a regular file", "Permission denied", or the entry at fault and why
// ("<entry> is owned by uid <n>, not by root", "<entry> is writable by group
// or others"; dok::describeDirFault); "no directory the daemon may run
// programs from holds it" for an empty path.
RestartCheck openRestartProgram(const std::string& path);

// Why the program at path cannot become the new daemon, "" when it can. It
// must open (openRestartProgram), and its own run with "-V" (the daemon's
// version banner, printed before anything else is done) must end with
// status 0 within kRestartCheckMs: a file the kernel cannot execute, a
// script whose interpreter is missing, a damaged copy or a program that
// lacks a shared library fails there, while the daemon still runs. The run
// executes the file opened, through its own copy of the descriptor
// (/proc/self/fd/<n>, with the program's path as its argv[0]: no right to
// look into the daemon's descriptors is needed, which a daemon no longer
// dumpable grants only with CAP_SYS_PTRACE; a script keeps that copy open,
// for its interpreter); it gets an
// empty standard input and none of the daemon's other descriptors, nor
// QAL_DOK_SOCKETS or QAL_DOK_LOCK; at the limit it is killed with all it
// started. The reason names the exit status or the signal and the first
// line the program wrote.
std::string whyRestartCannotRun(const std::string& path);

// The check every restart makes first: the program (daemonProgramPath),
// opened, and why it cannot run ("" when it can), as whyRestartCannotRun
// judges it. A failure is logged at LOG_ERR, "<caller>: Cannot restart:
// <program> cannot be run: <why>. DOK runs on as it was.": the daemon goes
// on as it is, and tries again at its next occasion. The file stays open in
// the result for the restart to execute (execRestartProgram).
RestartCheck checkRestartProgram(const char* caller);

// Executes the program checked with argv and the process's environment,
// through exec (execv; a test's stand-in): the descriptor checked, named
// /proc/self/fd/<n>, so that the very file checked runs, and, as the
// descriptor is close-on-exec, the new image keeps no copy of it. A script
// (#!) cannot start so: its interpreter opens it by name after the exec has
// closed that descriptor, and one left open would stay open in it and in
// whatever it runs. A script is therefore executed by its path, once that
// path passes dok::openTrustedFile again and still names the file checked;
// otherwise errno is ESTALE and nothing runs. The caller keeps the
// descriptor open until then. System calls only (the child of a fork may
// call it); returns only on failure, -1 with errno set.
int execRestartProgram(const RestartCheck& check, char* const argv[],
                       int (*exec)(const char* path, char* const argv[]) = execv);

// Names the process after its program again, once, at the start of a
// daemon a restart executed through the checked descriptor: the kernel names
// such a process by the descriptor's number ("11"), which is what ps, pgrep,
// top and killall would show and match. The name is argv0's last part (the
// program's path, as the restart passes it), cut to 15 characters as the
// kernel cuts it. A process executed by any other name is left as the
// kernel named it.
void takeProgramName(const char* argv0);

}  // namespace dok
