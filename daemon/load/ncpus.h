// Processor counts in use: this host's counts in its static information and
// the samplers' CPU count, the totals of cores and threads, the 120-second
// check for changed hardware, and the CPU count of any host that placement
// and the queries use.
#pragma once

struct hostNode;
struct statInfo;
struct xtree;

// The local CPU count of the samplers (physical processors); 1 at first.
extern int ncpus;
// The physical processors of the last detection in use; 1 at first.
extern int ecpus;
// The local host's total cores and threads in use; 1 at first.
extern int eCores;
extern int eThreads;

// Counts of the local machine: 1, 1, 1, then getPcts, then the environment
// overrides QAL_NCPUS, QAL_NCORES_PER_PROC and QAL_NTHREADS_PER_CORE; a
// count below 1 becomes 1 with a warning.
void detect_pcts(int* procs, int* cores, int* threads);

// Fills this host's static information at start-up: maxCpus, cores per
// processor and threads per core from detect_pcts, the TCP port and the host
// number, and marks it valid; ncpus = maxCpus.
void initConfInfo(void);

// The periodic check: detects the counts and a fresh tree; when they differ
// from those in use, or the master has not yet had the current ones,
// re-initialises the samplers, takes the new counts and tree, and sends the
// static information to a known master (else keeps it to send at a later
// check). 0.
int checkNcpus(void);

// At its first call only: eCores and eThreads from topHost's totals.
void initNumofCoresThreads(void);

// The CPU count of a host: physical processors, cores or threads, chosen by
// NUV_DEFINE_NCPUS and the host's define_ncpus_* resources (cores by
// default), counted on its topology tree when it has one.
int compute_ncpus(hostNode* host);

namespace dok {

// What compute_ncpus reads of a host's node: its static information (null
// for no host), its topology tree (may be null) and its resource bit array
// (bit i: the host has the resource of position i; may be null).
struct HostCpuFacts {
    const statInfo* info;
    xtree* topology;
    const int* resBitMaps;
};

// compute_ncpus on the facts of a host; 1 without static information.
int ncpusOf(const HostCpuFacts& host);

// Back to the state of a new process: the counts in use 1, the resend flag
// set, the totals not yet taken. For tests.
void resetNcpus(void);

}  // namespace dok
