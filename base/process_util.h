// Process and terminal helpers: reading a password without echo, describing a
// child's exit status, binding a socket to a free port, and small clean-ups of
// a process's streams and environment.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/socket.h>

// Reads one blank-delimited word from standard input with echo off into dest
// (size bytes, always terminated) and puts the terminal settings back. 0 on
// success (an empty word at end of input too); -1 when the terminal settings
// cannot be read (standard input is no terminal: dest is untouched) or set,
// or when the word does not fit (dest is then empty: a cut password would be
// a different password).
int readPassword(char* dest, size_t size);

// Closes *fp and clears it. A null stream sets kxerrno KXE_NULL_FILE and gives
// 0; a failing close sets kxerrno KXE_FILE_FAILED. Returns fclose's result.
int FCLOSEUP(FILE** fp);

// Nothing to do on this platform; kept for callers of every platform.
void getExeFileName(const char* name);

// Given the environment entry "DISPLAY=<value>", rewrites a display of the
// local machine (":0", "unix:0", "localhost:0") to name the local host, so
// that it still works from another host. Returns the entry itself when nothing
// changes (or no host name is known), else a static area the next call reuses.
char* chDisplay_(char* entry);

// When running as root, sets LD_LIBRARY_PATH and LD_PRELOAD, where they are
// set, to a single blank. 0; -1 or -2 when the first or second cannot be set.
int removeLDenvVariables(void);

// Clock ticks per second, asked of the system once.
int getTicksPerSec(void);

// Text for a wait status ("Exited with code %d", "Terminated by signal %d",
// "Stopped by signal %d", "Core dump" or "Invalid status %d") in a static area
// the next call reuses.
const char* exitStatus2str(int status);

// Logs the allocator's statistics and their change since the previous call at
// the given level; tag names the caller ("_self_" when null).
void dumpmallinfo(int level, const char* tag);

// Binds the socket to an IPv4 or IPv6 address (port in network order). A given
// port is bound as it is. With port 0, when no free port is handed out, other
// ports from 1024 up are tried, at most 100 attempts in all; the port bound
// is written into the address. 0, or -1 with errno from the last bind.
int Bind_(int sock, struct sockaddr* addr, socklen_t addrLen);

// Reads "low-high" into two ports; leaves both unchanged unless the text holds
// two integers from 0 to 65535 (and is at most 511 characters).
void parseQuibPortRange(const char* text, unsigned short* low, unsigned short* high);

// 0 only for "NO" in any case of letters; 1 for everything else, null too.
int isAllowCross(const char* text);
