// Configuration from the master: the image of the local environment files,
// the configuration stamp, the master's critical text, its application on a
// host (rewriting the local files) and the daemon's re-execution.
#pragma once

#include <string>
#include <vector>

#include "daemon/runtime/restart_program.h"

// The image of the local files: a qal_Vector of heap strings NAME=value;
// block 0 holds nuv.conf (platform layer on) and qal.conf, then every further
// file follows a null entry.
extern void* localConfImage;
// The stamp the master's announcements carry: built with the master's text,
// or the one last received ("%d.%d", at most 100 characters).
extern char confUpdateStamp[101];
// The master's critical text, built once in the daemon's life; never freed.
extern char* criticalConfText;
// The further file names of the last NUV_GET_CONF line received (heap).
extern char* extraConfFiles;
// Set when the configuration-file service must drop its cache.
extern int confCacheStale;
// Set when a critical change re-executes the daemon after the rewrite.
extern int rebootIfConfChange;

// True when the stamp differs from confUpdateStamp.
int needUpdateConf(const char* stamp);
// A different stamp marks the service's cache stale and becomes confUpdateStamp.
void updateConfCache(const char* stamp);
// confUpdateStamp, the critical text being built first while it is empty.
char* getLastConfUpdate(void);
// The critical text, built on first use (a new stamp is taken then); null
// without an image or memory.
char* prepareConf4Send(void);
// Reads the local files into a new image: stored at *image, or with a null
// image in place of localConfImage, whose environment file (nuv.conf with the
// platform layer on, else qal.conf: the one the daemon read its parameters
// from) is then the one recvConfFiles rewrites. 0, or -1 when memory ran out.
int readLocalConfs(void** image);
// A heap text of every entry of block 0, one per line, then an empty line,
// the master list as one NUV_MASTER_LIST line with the list the image gives
// in this daemon's mode (as the master's text carries the list it runs on);
// null for a null image or on exhausted memory.
char* retrieveCriticalConf(void* image);
// Applies a critical text: block 0 and the parameter tables, the local files
// of a host of NUV_GET_CONF=DOK (block 0 into the environment file
// readLocalConfs read at start, the further files into the configuration
// directory), and the re-execution on a critical change, which names the
// changes to the next daemon in dok::kRestartedForVariable. A change the
// restart that started this daemon was made for (dok::takeRestartedFor)
// restarts nothing: it is logged at LOG_ERR.
int recvConfFiles(char* text);
// Compares the master's resource names for this host with the local ones and
// registers the host again when they differ. count -1: no list.
int recvResources(int count, char** names);
// Re-executes the daemon: the parent shuts down, the child starts the daemon
// anew after 3 seconds. Checks the program first (dok::checkRestartProgram):
// one that cannot start is logged and -1 returned, the daemon running on as
// it is; recvConfFiles then tries again with the next configuration it
// takes. Returns otherwise only when the fork failed (its result).
int relife(void);
void setRebootIfConfChange(int on);
// Sets name=value in the block that starts at start: 1 when an entry was
// replaced or inserted (before the block's ending null entry, or at the end),
// 0 when it already held that value or memory ran out.
int setOrInsert(void** image, int start, const char* name, const char* value);
// Adds the valid lines of one file to the block at start.
int readLocalConf(void** image, int start, const char* path);
// Rewrites one local file (atomically) from the block at start; only on a
// host of NUV_GET_CONF=DOK. 0, or -1 when the file could not be written.
int updateLocalConf(void** image, int start, const char* path);

namespace dok {
// The environment variable in which a restart for the master's critical
// settings names them to the next daemon: NAME=value lines.
extern const char* const kRestartedForVariable;
// Takes the settings the restart that started this daemon was made for from
// kRestartedForVariable and removes it from the environment, so that no
// program the daemon starts sees it. Called once at start-up.
void takeRestartedFor(void);
// True for a name that may stand for a file of the configuration directory:
// not empty, no "/", not "." or "..", at most 255 characters.
bool isBareConfName(const char* name);
// Frees an image: its strings and the vector.
void freeConfImage(void* image);
// The re-executed daemon's argument vector: the program's path (the one
// checked), "-m" and the virtual host name when set, "-d" and the
// environment directory when given.
std::vector<std::string> relifeArgs(const std::string& program);
// What the re-executing child needs, made ready before the fork by
// prepareRelife: the child of the fork takes no lock another thread of the
// daemon may hold (the allocator's, the environment's, the listener's), so it
// only closes descriptors, waits and executes. argv points into args, envp
// into this process's environment and socketsText.
struct RelifePlan {
    RestartCheck program;           // checked (dok::checkRestartProgram) before prepareRelife
    std::vector<std::string> args;  // relifeArgs(program.program)
    std::vector<char*> argv;
    std::string socketsText;        // QAL_DOK_SOCKETS=<udp> <tcp>
    std::vector<char*> envp;        // this process's environment, the sockets named
    std::vector<int> sockets;       // the daemon's sockets, to pass to the new daemon
    std::vector<int> kept;          // the sockets and the program's descriptor
};
// Fills *plan in place: the daemon's sockets as dok::handOverSockets readies
// them (the listener ended without taking another datagram, its socket still
// its own, its receive buffer raised: dok::readUdpSocketAgain undoes both
// when the fork fails).
void prepareRelife(RelifePlan* plan);
// What the re-executing child does after the fork: closes every descriptor
// but the daemon's sockets, which pass to the new daemon named in its
// environment, and the program's, waits, executes the program checked
// (dok::execRestartProgram through dokExecHook); logs and exits -1 when that
// fails.
[[noreturn]] void relifeChild(RelifePlan& plan);
// Forgets the image, the stamp, the text and the flags. For tests.
void resetMasterConfState(void);
}  // namespace dok
