// Log masks (which levels are written), debug classes (which areas log extra
// debug lines) and the timing level, with their names.
#pragma once

// Debug class bits of logclass. Four pairs share a bit.
enum {
    LC_SCHED = 0x1,
    LC_EXEC = 0x2,
    LC_TRACE = 0x4,
    LC_COMM = 0x8,
    LC_XDR = 0x10,
    LC_CHKPNT = 0x20,
    LC_FILE = 0x80,
    LC_AFS = 0x100,
    LC_AUTH = 0x200,
    LC_HANG = 0x400,
    LC_MULTI = 0x800,
    LC_SIGNAL = 0x1000,
    LC_DCE = 0x2000,
    LC_ZEB = 0x4000,
    LC_MEMORY = 0x4000,
    LC_SYS = 0x8000,
    LC_JLIMIT = 0x10000,
    LC_FAIR = 0x20000,
    LC_PREEMPT = 0x40000,
    LC_PEND = 0x80000,
    LC_EEVENTD = 0x100000,
    LC_LOADINDX = 0x200000,
    LC_RESOURCE = 0x200000,
    LC_JGRP = 0x400000,
    LC_JARRAY = 0x800000,
    LC_MPI = 0x1000000,
    LC_EDOK = 0x2000000,
    LC_M_LOG = 0x4000000,
    LC_RESREQ = 0x4000000,
    LC_PERFM = 0x8000000,
    LC_DLOG = 0x10000000,
    LC_ADVRSV = 0x10000000,
    LC_HPC = 0x20000000,
    LC_YORBEX = 0x40000000,
    LC_XDRVERSION = (int)0x80000000u,
};

// Flag numbers of logclassArray (one per class, both bit classes and the
// classes that exist only as flags).
enum {
    LC2_SCHED = 1, LC2_EXEC = 2, LC2_TRACE = 3, LC2_COMM = 4, LC2_XDR = 5,
    LC2_CHKPNT = 6, LC2_FILE = 9, LC2_AFS = 10, LC2_AUTH = 11, LC2_HANG = 12,
    LC2_MULTI = 13, LC2_SIGNAL = 14, LC2_DCE = 15, LC2_ZEB = 16, LC2_MEMORY = 17,
    LC2_SYS = 18, LC2_JLIMIT = 19, LC2_FAIR = 20, LC2_PREEMPT = 21, LC2_PEND = 22,
    LC2_EEVENTD = 23, LC2_LOADINDX = 24, LC2_RESOURCE = 25, LC2_JGRP = 26,
    LC2_JARRAY = 27, LC2_MPI = 28, LC2_EDOK = 29, LC2_M_LOG = 30, LC2_PERFM = 31,
    LC2_DLOG = 32, LC2_HPC = 33, LC2_YORBEX = 34, LC2_XDRVERSION = 35,
    LC2_ADVRSV = 37, LC2_RESREQ = 38,
    LC2_USER1 = 39, LC2_USER2 = 40, LC2_SCHMOD_DEFAULT = 41, LC2_SCHMOD_FCFS = 42,
    LC2_SCHMOD_FAIRSHARE = 43, LC2_SCHMOD_LIMIT = 44, LC2_SCHMOD_PARALLEL = 45,
    LC2_SCHMOD_RESERVE = 46, LC2_SCHMOD_JX = 47, LC2_SCHMOD_PREEMPTION = 48,
    LC2_SCHMOD_ADVRSV = 49, LC2_SCHMOD_PS = 50, LC2_SCHMOD_APS = 51,
    LC2_SCHMOD_CPUSET = 52, LC2_GUARANTEE = 53, LC2_INTERNAL_TEST = 54,
    LC2_LIVECONF = 55, LC2_PERFTIME = 56, LC2_JX_RESOURCE = 57, LC2_KRB = 59,
    LC2_VY = 60, LC2_CGROUP = 61, LC2_TOPOLOGY = 62, LC2_AFFINITY = 63,
    LC2_QAL_YV = 64, LC2_G_FAIR = 65, LC2_HOST_POWER = 66, LC2_FANOUT = 67,
    LC2_TWLAUNCH = 68,
};

#define LOGCLASS_FLAGS 1024

// Debug class bits, one per class (see above).
extern int logclass;

namespace dok {
// The one guard of debug-class logging: true while one of classes is on in
// the class word (the process's logclass unless a layer keeps its own).
inline bool debugOn(int classes, int word = logclass) {
    return (word & classes) != 0;
}
}  // namespace dok

// 1024 flags, one per class number: '1' when enabled, 0 otherwise.
extern char* logclassArray;
// 0 (off) or the level of timing lines.
extern int timinglevel;

// True when the flag of a class number is set.
bool logclassFlag(int flag);

// The mask for a mask name (LOG_EMERG ... LOG_DEBUG3); *warning becomes null or
// a static text to log at level 3 once the log is usable.
int getLogMask(char** warning, const char* maskName);
// 1 when the name is exactly one of the eleven mask names.
int isLogMaskValid(const char* maskName);
// 1 when the current mask enables every level up to and including this one.
int checkLogMask(int level);
// Sets timinglevel, logclass and logclassArray from a blank-separated class list
// and a timing text. Always 0.
int getLogClass_(const char* classList, const char* timing);
// Display texts: each stores a new heap text in *text after freeing the old one;
// an out-of-range value leaves *text untouched.
void putLogClass(int bits, char** text);
void _putMaskLevel(int debugLevel, char** text);
void putTimeLevel(int timingLevel, char** text);
// Empties the DYN_DBG_* variables that are present in the environment.
void cleanDynDbgEnv(void);
