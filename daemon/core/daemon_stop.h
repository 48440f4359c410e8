// The daemon's two ways out that leave the host served: the re-execution that
// makes a new process read the configuration again (and take over the
// daemon's sockets), and the orderly stop (which closes them). Both stop the
// children one after the other.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "comm/wire/admin_msg.h"
#include "daemon/runtime/restart_program.h"

// Set by an accepted reconfiguration or shutdown request of version 26 or
// later to 1 and the requester's user id: the stop then writes the audit
// lines that name the user. Both are cleared once the lines are written.
extern int stoppedByUidSet;
extern int stoppedByUid;

// Re-executes the daemon: stops the UDP listener without its taking another
// datagram and serves what the daemon took from its socket and has not
// served (dok::serveTakenDatagrams), so that the restart loses none: what
// arrives from then on waits in the socket for the new daemon. Then stops the
// external load program, yxd and the platform daemons (2 seconds each),
// readies its sockets for the new daemon (dok::handOverSockets), names those
// in QAL_DOK_SOCKETS, carries the lock state in QAL_DOK_LOCK and the last
// active time, and forks; the parent writes the audit lines of a requested
// stop and exits 0, the child (which takes no lock: everything is ready
// before the fork) closes its descriptors but the sockets and executes the
// program its caller checked (dok::checkRestartProgram), the very file
// checked (dok::execRestartProgram: never through a shell, which would take
// a file the kernel cannot execute), with the options the running one had:
// its port is never free meanwhile.
// A daemon in the foreground (-D) does not fork: it writes the audit lines
// and executes the binary itself, keeping its pid and its standard
// descriptors, so that whoever waits on it (a service manager) keeps it.
// A failed fork or exec ends the daemon through dok_Exit. Never returns.
[[noreturn]] void reconfig(dok::RestartCheck& program);

// Stops the daemon: closes its sockets, stops its children (2 seconds each),
// posts the host-down event on the master, writes the audit lines of a
// requested stop and exits 0 (through dokShutdownExitHook: returns only
// where a test's hook does).
void shutdownDok(void);

// The end of the process once a requested or automatic shutdown has stopped
// everything (status 0); the default is exit. A test that serves requests in
// its own process points it at a function that returns, so that a stop it
// did not expect fails its checks instead of ending the test program:
// shutdownDok then returns with the daemon's sockets closed.
extern void (*dokShutdownExitHook)(int status);

namespace dok {

// shutdownDok for the restart relife makes: the line that says why the
// daemon is gone (LOG_WARNING) is why, not a shutdown request's.
void shutdownForRestart(const char* why);

// The arguments of the re-executed daemon after the path: "-<level>" when the
// debug level is set, "-d <dir>" unless the environment directory is unset or
// "/etc" (any case), "-m <host>" for a virtual host, "-vm" and "-D" when the
// running daemon had them.
std::vector<std::string> reconfigArgs(void);

// The QAL_DOK_LOCK text that carries a lock state to the re-executed daemon
// at time now: an administrator's lock that has ended is dropped, a master's
// lock alone travels with end time 0, nothing locked is "QAL_DOK_LOCK=".
std::string lockStateText(const struct dokLock& lock, time_t now);

// Forgets who stopped the daemon, as in a new process.
void resetDaemonStop(void);
}  // namespace dok
