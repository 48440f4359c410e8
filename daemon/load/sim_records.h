// The records the daemon and a host-attribute plug-in exchange: the
// initialisation record the daemon passes and the host record the plug-in
// returns. Their layouts are fixed: plug-ins built elsewhere rely on them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct hostNode;

// The log callback a plug-in is given: a syslog level, a format and its
// arguments.
typedef void (*simLogFunc)(int level, const char* format, va_list args);

struct simInitRecord {
    char* confDir;          // the QAL_CONFDIR value
    char* clusterName;
    int logClass;           // the daemon's current log class
    int pad0;
    simLogFunc logFunc;
    int zarlPort;           // KXB_ZARL_PORT, -1 when unset
    int zarlTimeout;        // KXB_ZARL_TIMEOUT, -1 when unset
    int frontNodePoll;      // QAL_CRAYLINUX_FRONT_NODES_POLL_INTERVAL, -1 when unset
    int pad1;
    char* frontNodes;       // QAL_CRAYLINUX_FRONT_NODES, may be null
    int unifiedUnit;        // the unit of limits
    int reserved;           // 0
};

struct simHostAttr {
    char unread0[8];
    int procs;              // physical processors
    int cores;              // cores per processor
    int threads;            // threads per core
    int unread1;
    int64_t maxMem;         // megabytes
    int maxSwap;
    int unread2;
    int maxTmp;
    int unread3;
    int nDisks;
    int unread4;
    char* hostType;
    char* hostModel;
    float load[11];         // r15s, r1m, r15m, ut, pg, io, ls, it, tmp, swp, mem
    int numaNodes;
};

static_assert(sizeof(simInitRecord) == 64);
static_assert(offsetof(simInitRecord, confDir) == 0);
static_assert(offsetof(simInitRecord, clusterName) == 8);
static_assert(offsetof(simInitRecord, logClass) == 16);
static_assert(offsetof(simInitRecord, logFunc) == 24);
static_assert(offsetof(simInitRecord, zarlPort) == 32);
static_assert(offsetof(simInitRecord, zarlTimeout) == 36);
static_assert(offsetof(simInitRecord, frontNodePoll) == 40);
static_assert(offsetof(simInitRecord, frontNodes) == 48);
static_assert(offsetof(simInitRecord, unifiedUnit) == 56);
static_assert(offsetof(simInitRecord, reserved) == 60);

static_assert(sizeof(simHostAttr) == 120);
static_assert(offsetof(simHostAttr, procs) == 8);
static_assert(offsetof(simHostAttr, cores) == 12);
static_assert(offsetof(simHostAttr, threads) == 16);
static_assert(offsetof(simHostAttr, maxMem) == 24);
static_assert(offsetof(simHostAttr, maxSwap) == 32);
static_assert(offsetof(simHostAttr, maxTmp) == 40);
static_assert(offsetof(simHostAttr, nDisks) == 48);
static_assert(offsetof(simHostAttr, hostType) == 56);
static_assert(offsetof(simHostAttr, hostModel) == 64);
static_assert(offsetof(simHostAttr, load) == 72);
static_assert(offsetof(simHostAttr, numaNodes) == 116);

// The plug-in's entry points.
typedef const char* (*simGetVersionFunc)(void);
typedef int (*simInitFunc)(simInitRecord* record);
typedef int (*simFinFunc)(void);
// mode: 0 all attributes, 1 configuration, 2 load.
typedef int (*simGetHostAttrFunc)(const char* name, simHostAttr** record, int mode, hostNode* host);
