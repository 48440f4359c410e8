// What both modes of the load driver read of the daemon they drive and of its
// namespace: its CPU time and memory, and the datagrams the kernel dropped.
#pragma once

#include <string>
#include <sys/types.h>

namespace dok::bench {

// The process's CPU time (utime + stime of every thread), in seconds.
double cpuSeconds(pid_t pid);
// The process's resident set (VmRSS), in kilobytes; -1 when unreadable.
long rssKb(pid_t pid);
// Datagrams dropped for a full receive buffer (Udp RcvbufErrors) in the
// network namespace of the process (0 for this process's own).
long kernelDrops(pid_t pid = 0);
// The machine's 1-minute load average (0 when unreadable).
double loadAverage();
// Packets the machine's input backlogs dropped (every namespace's, summed
// over the processors): a sender on a virtual link outrunning the receive
// path loses them before any socket.
long backlogDrops();

// The N-host mode: dok_load_driver --hosts N1,N2,... [...] (see
// load_driver_hosts.cpp). The process's exit status.
int runHostsMode(int argc, char** argv);
// The join mode: dok_load_driver --join N1,N2,... [...] (see
// load_driver_hosts.cpp). The process's exit status.
int runJoinMode(int argc, char** argv);
// The live mode: dok_load_driver --live N1,N2,... [...] (see
// load_driver_hosts.cpp). The process's exit status.
int runLiveMode(int argc, char** argv);
// The rounds mode: dok_load_driver --rounds N1,N2,... [...] (see
// load_driver_rounds.cpp). The process's exit status.
int runRoundsMode(int argc, char** argv);

}  // namespace dok::bench
