// The external load program of a server host: the supervisor turn that starts,
// restarts and stops it, the reader of its reports, and how it is started
// (argument vector, environment, resource lists, the child's set-up).
//
// A report on the program's standard output is a count N followed by N pairs
// of words, a name and a value, all separated by white space. A name is read
// up to 40 characters and a value up to 4096 (a longer word goes on as the
// next word); a stored name keeps 39 characters, a stored value 4095.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct hostNode;
namespace dok {
struct SpawnUser;
}

// Process id of the running program (or of its launcher); -1 while none runs.
// Set by dok_popen; cleared by dok_pclose, killEdok and the reaper.
extern int edok_pid;

// One supervisor turn, once per sample turn before the samplers: handles a
// stop request and the desktop window, starts the program when it is wanted
// and down (at most every 90 seconds, within the start allowance
// EDOKrestarts), and reads at most one report, whose pairs go to the value
// store. Main thread only.
void getusr(void);

// Starts argv[0] with argv, its standard output on a pipe whose read end is
// returned as a stream; records the child in edok_pid. The child may run on
// every processor, gets the programs' variables (setMEdokEnvironment), the
// list KX_EDOK_RESOURCES and, with GPUs enabled, LD_LIBRARY_PATH = NUV_LIBDIR,
// and inherits no descriptor from 2 up, no signal handler and no blocked
// signal. A mode that does not begin with 'r' gives null at once; so does a
// failed pipe or fork.
FILE* dok_popen(char** argv, const char* mode);
// Closes the stream (when not null) and sends SIGTERM to the recorded child,
// which the reaper collects. 0; -1 when no child was recorded.
int dok_pclose(FILE* stream);
// Sends SIGTERM to the recorded child and forgets it; the stream stays open.
void killEdok(void);

// The names given to the program in KX_EDOK_RESOURCES: every load index that
// is not an external-object resource, then this host's instances of
// resources that are not external-object resources and have an update
// interval, blank-separated. A heap text the caller frees; null when empty.
char* getEdokRes(void);
// Sets the programs' variables in the calling process's environment.
void setMEdokEnvironment(void);
// 1 when one of the host's resource instances bears the name of resource row
// row, else 0.
int isResourceSharedByHost(const hostNode* host, int row);
// 1 when the shared resource of row row is shared by every host: on a master
// candidate, when an instance of it holds as many hosts as the local cluster
// has servers; on another host, when the list (which leaves such instances
// out) holds no instance of it.
int isResourceSharedInAllHosts(int row);

namespace dok {
// The one start of a load program (the external load program and the
// external static load programs): argv[0] runs with argv and the daemon's
// environment with vars set over it, on every processor, with its standard
// output on a pipe whose read end (close-on-exec) goes to *readFd, without
// any descriptor from 2 up, signal handler or blocked signal, as user when
// not null. A failed widening of the processors, switch of user or exec is
// logged under tag; *ran tells whether the program was executed (when not,
// its child has ended with status 127). The child's pid; -1 (nothing left
// open) when the pipe or the fork failed.
pid_t startLoadProgram(const char* tag, char** argv, std::vector<std::pair<std::string, std::string>> vars,
                       const SpawnUser* user, int* readFd, bool* ran);
// The variables setMEdokEnvironment sets, in order, as name and value.
std::vector<std::pair<std::string, std::string>> edokEnvironment(void);
// The resources the program is asked to report (QAL_RESOURCES and
// NUV_RESOURCES): every dynamic resource after the built-in indices that is
// neither built in nor an external-object resource and, when shared, has an
// instance on this host; a host that is not the master leaves out those
// shared by every host. Blank-separated; empty when none.
std::string edokResourceList(void);
// The program's stream; null while none is open. For tests.
FILE* currentEdokStream(void);
// Bytes of the report text buffer (0 before the first report). For tests.
size_t edokReportTextCapacity(void);
// The supervisor as in a new process: the stream closed, the start time, the
// remembered turn state and the report text forgotten. The child is neither
// signalled nor waited for. For tests.
void resetExtLoad(void);
}  // namespace dok
