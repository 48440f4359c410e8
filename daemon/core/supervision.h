// Starting the sibling daemons that the main loop restarts whenever they are
// gone: the process-information daemon ZEB on every host and the licence
// broker yxd on the hosts listed for it; and the sibling-daemon step of every
// turn of the main loop, which also runs the supervision of KIV and wyrtax
// (kservice.h).
#pragma once

// Starts ZEB, at most once per 120 seconds: "zeb" of the daemon's directory
// (else of NUV_SERVERDIR) with the daemon's own arguments after the path,
// bound to every processor, with every descriptor from 0 (from 3 at debug
// level 2 or more) closed and signals 1 to 64 at their defaults. zebPid is
// the child, or stays -1 when the fork fails. A child that cannot run the
// binary logs "startZEB: execv(<path>) failed, <reason>." and exits with -1.
// Where getDaemonPath2_ gives no program (neither directory may serve, or
// the zeb there is one others could have written) nothing is forked, and
// "startZEB: zeb is not started: no directory the daemon may run programs
// from holds one it may run" is logged (LOG_ERR).
// While the binary stays missing (or refused) after such a try, later tries
// start nothing and say nothing; once it is there again the next try runs
// it.
void startZEB(int argc, char** argv);

// 1 when one of the blank-separated words of QAL_YORBEX_HOSTS names this
// host, else 0 (also when the setting is unset or empty).
int isYxdHost(void);

// Starts yxd, at most once per 120 seconds: "yxd" of the daemon's directory
// (else of QAL_SERVERDIR) with no arguments, bound to every processor, with
// every descriptor from 0 (from 3 in debug mode) closed, signals 1 to 64 at
// their defaults, STARTED_BY_FOD "yes", LD_LIBRARY_PATH taken from QAL_LIBDIR
// when the environment has none, and QAL_LIBDIR as its working directory. A
// missing binary is logged "startYXD: Cannot access <path>, unable to start
// Yorbex" (LOG_ERR). 0 when the child was started (yxdPid), -1 otherwise.
int startYXD(void);

namespace dok {
// The sibling daemons' step of a turn of the main loop: starts ZEB when it
// is not running and the configuration is ready, in a desktop cluster only
// on the master or while the desktop window is not closed; reports an end of
// yxd that the reaper recorded; starts yxd when it is not running on a host
// listed for it (yxdHost, as isYxdHost answered at start-up); in platform
// mode reports ended platform daemons, runs their supervision and reports
// again. argc and argv are the daemon's own.
void siblingDaemonsTurn(int argc, char** argv, int yxdHost);

// Forgets the siblings' last starts, as in a new process.
void resetSupervision(void);
}  // namespace dok
