// The external static load programs: every executable whose name begins with
// "esdok." in the server directories runs once per daemon process, all under
// one shared time limit, and the resource values they print become this
// host's static resources (instances or resource maps, flagged
// RSRC_STATIC_REPORTED), which travel to the master with its static
// information.
//
// A program's output: a count N (a decimal integer from 0 to 2147483646),
// then N pairs of words, a resource name and its value; words are separated
// by white space and hold at most 4095 characters. Only user-defined static
// numeric or string resources may be set.
//
// Main thread only.
#pragma once

#include <cstdio>
#include <sys/time.h>
#include <sys/types.h>
#include <vector>

#include "daemon/load/program_reader.h"

struct resItem;

// One started program: its process id (-1 when none) and the read end of
// its pipe as a stream, with the reader over it.
struct esdokProc {
    int pid = -1;
    FILE* fp = nullptr;
    dok::ProgramReader reader;
};

// Bytes of a word buffer: the longest word and its terminating zero.
constexpr int ESDOK_WORD_BUFSIZE = 4096;

// Runs the programs of NUV_SERVERDIR, then of QAL_SERVERDIR (unless it is the
// same directory, by its text or by its device and inode), at the first call
// in the process's life; the limit is esdokTimeout seconds from the start
// for all of them. Later calls, even after a failed run, do nothing. 0; -1
// when the two directories cannot be compared (stat failed; logged).
int doStaticEdok(void);

// Runs the programs of one directory, in directory order, until the deadline,
// and applies the pairs of all of them to the local host in one call of
// updateStaticResPairs. A program that cannot run, answer in time or be
// understood costs its pairs (logged); one that stops in the middle keeps
// the pairs read so far. Every program is killed with SIGKILL once read. A
// directory others could change runs none of them, and a program file others
// could have written (dok::programPathTrusted) is not run ("doStaticEdokDir:
// Can't access <path>: <why>. It is not run.", LOG_ERR). 0; -1 when the
// directory cannot be opened or memory ran out (logged).
int doStaticEdokDir(const char* directory, struct timeval deadline);

// Starts the program at path (mode must begin with 'r'): the environment of
// the external load programs, every processor, its standard output on the
// stream, as the cluster's first administrator when there is one whose user
// id is not 0. 0; -1 when it was not started or not executed (logged), with
// nothing left open.
int pipe_popen(const char* path, const char* mode, esdokProc* proc);

// Closes the stream and kills the program with SIGKILL, whether or not it
// has ended. -1 when no program is recorded, else 0.
int esdokPclose(esdokProc* proc);

// Reads one word into buffer (ESDOK_WORD_BUFSIZE bytes): 1 read, 0 the
// deadline came first (every wait, within a word too, ends at the deadline),
// -1 end of output or an error.
int pipe_selectAndScan(struct timeval deadline, char* buffer, esdokProc* proc);

// pipe_selectAndScan with its warnings: the time-out and the read error,
// naming the program.
int readFromEsdok(const char* path, struct timeval deadline, char* buffer, esdokProc* proc);

// 1 when the resource is neither built in nor dynamic and its values are
// numeric or strings: one a static program may set. 0 otherwise (also null).
int isStaticEdokRes(const resItem* row);

namespace dok {
// Process ids of the programs started in this process, in start order. For
// tests, which collect them.
const std::vector<pid_t>& staticEdokPids(void);
// As in a new process: the programs have not run. For tests.
void resetStaticEdok(void);
}  // namespace dok
