// The samplers of the kernel's counters and figures: CPU time, paging and
// disk I/O rates, memory and swap, and the free space of /tmp. Each keeps its
// state for the life of the daemon (dok::resetKernelStats starts it again).
#pragma once

struct statfs;

// Idle and total CPU time (clock ticks per processor thread) since the
// previous call or the baseline: the "cpu" line of "/proc/stat" summed over
// seven fields (four when fewer are given), divided by this host's cores per
// processor times threads per core; a total of 0 is given as 1. 0; -1, logged,
// with the outputs untouched and the baseline kept when the file cannot be
// read.
int cpuTime(double* itime, double* etime);

// With swap set, *a and *b become the swap-in and swap-out page counters of
// "/proc/vmstat"; otherwise the page-in and page-out counters. An output whose
// line is missing keeps the caller's value. 0; -1, logged, when the file
// cannot be opened.
int getPage(double* a, double* b, int swap);

// The smoothed paging rate (swap-ins and swap-outs per second) over an
// interval in seconds. The first reading only keeps the counters, so the rate
// stays 0 until the second. 0, changing nothing, when the counters cannot be
// read.
float getpaging(double interval);

// The smoothed disk I/O rate (page-ins and page-outs per second, signed) over
// an interval in seconds. The first reading smooths a rate of 0 and makes
// this host's disk count 1 when it is 0. 0, changing nothing, when the
// counters cannot be read.
float getIoRate(double interval);

// Reads the figures of "/proc/meminfo" (dok::meminfo) whose names match
// exactly, colon included; a figure the file lacks keeps its earlier value.
// 0; -1, logged, when the file cannot be opened.
int readMeminfo(void);

// Free swap in megabytes (or in the unit of unifiedUnit when that is set),
// re-read from "/proc/meminfo" every ceil(45 / exchIntvl) calls and kept in
// between; 0 when the re-read fails (the kept value stays).
float getswap(void);

// Free space of /tmp in megabytes, re-read every ceil(120 / exchIntvl) calls;
// the kept value when the re-read fails (logged).
float tmpspace(void);

// Available memory: free memory plus buffers and page cache, less 2
// megabytes, in megabytes (or the unit of unifiedUnit), with factor times the
// extra load of mem added; never below 0. 0 when "/proc/meminfo" cannot be
// read.
int realMem(float factor);

namespace dok {

// The figures of "/proc/meminfo" in kilobytes, 0 until read.
struct MeminfoFigures {
    long long memTotal = 0;
    long long memFree = 0;
    long long memShared = 0;
    long long buffers = 0;
    long long cached = 0;
    long long swapTotal = 0;
    long long swapFree = 0;
};
// The figures as readMeminfo last left them.
const MeminfoFigures& meminfo();

// Reads the "cpu" line of "/proc/stat": idle and total clock ticks since
// boot, not divided. 0; -1 when the file cannot be opened or read or holds no
// such line, logged as "<caller>: <step>(/proc/stat) failed, ...".
int readCpuStat(const char* caller, double* idle, double* total);

// The kept idle and total that cpuTime measures from (the samplers' set-up
// takes them, from the kernel or the hypervisor).
void setCpuTimeBaseline(double idle, double total);

// cpuTime with the divisor given: cores per processor times threads per
// core, each counting as 1 when it is not above 0.
int cpuTimePerThread(double* itime, double* etime, int coresPerProc, int threadsPerCore);

// getIoRate with the disk count given (null: none to complete).
float ioRate(double interval, int* nDisks);

// The file-system figures of /tmp (under the kernel-file root). 0; -1 with
// errno set when statfs fails or gives no positive block size.
int statfsTmp(struct statfs* fs);

// Every kept value and counter of these samplers back to its start.
void resetKernelStats();

}  // namespace dok
