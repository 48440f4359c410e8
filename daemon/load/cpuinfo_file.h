// Processor counts read from "/proc/cpuinfo" (under the kernel-file root):
// the fallback of the APIC enumeration and the last resort of getPcts.
#pragma once

#include <cstdio>

// procs = the largest "physical id" + 1, cores = the first "cpu cores",
// threads = the "processor" lines / (procs x cores). 0 when procs x cores is
// not 0, else -1 (the outputs are written either way); -1 with "%s: %s()
// failed." when the file cannot be opened (outputs untouched). Lines are
// read 512 bytes at a time.
int getPCTFromCPUINFO(int* procs, int* cores, int* threads);

// The last-resort processor count: the "processor" lines divided by what the
// siblings, the vendor's dual-core marks, the physical ids and the cores per
// package say is one processor's share (QAL_SIBLINGS_ADJUST "y" takes
// siblings 2 for 1). 1 with two error lines when the file cannot be opened.
int numCpus_cpuinfo(void);

// The first "cpu cores" value, or -1 when there is none or the file cannot
// be opened.
int numCoresPerCPU_cpuinfo(void);

// The readers numCpus_cpuinfo combines; each rewinds the open file first.
// 1 for an AuthenticAMD processor whose model number after "Processor" is
// above 59 or that has more than one core, else 0.
int isAmdDualCoreProcessor(FILE* fp);
// 1 for a GenuineIntel processor with siblings 4, a model name holding
// "Intel" and "D", more than one core or a core id above 0, else 0.
int isIntelDualCoreProcessor(FILE* fp);
// The largest siblings value; 0 when lines were read but none gave a
// positive one; -1 for an empty file.
int issiblings(FILE* fp);
// 1 when every "physical id" value is distinct, 0 when one repeats, -1 when
// there is none (at most 128 distinct values are remembered).
int numPhysicalIdEqualCpu(FILE* fp);
