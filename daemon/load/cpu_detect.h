// Processor detection: this machine's processor counts (physical
// processors, cores per processor, threads per core) from the first source
// that answers among the hardware-locality library, the virtualisation host,
// the APIC enumeration and "/proc/cpuinfo", and its memory size.
#pragma once

#include <cstdint>
#include <string_view>

// A host's processor counts.
struct pctInfo {
    int procs;    // physical processors
    int cores;    // cores per processor
    int threads;  // threads per core
};

// Total cores and threads as the hardware-locality library counted them at
// the last successful getPctsFromHwloc (1 before it).
extern int newTotalCores;
extern int newTotalThreads;

// Fills the three counts from the first source that answers: the library;
// on a Xen or VMware host in virtual-machine mode the host's processor count
// (cores and threads left as given); the APIC enumeration; else
// "/proc/cpuinfo" (cores from its "cpu cores", else from cpuid; threads 1).
// A null pointer stands for a scratch count.
void getPcts(int* procs, int* cores, int* threads);

// Counts packages, cores and processing units of a whole-system topology and
// completes them as reCalcTotalPCT does; sets newTotalCores and
// newTotalThreads, procs = packages, cores = core total / packages, threads
// = thread total / core total. 0, or -1 when the library fails, a kind sits
// at several depths or nothing is counted (outputs then untouched).
int getPctsFromHwloc(int* procs, int* cores, int* threads);

// The machine's memory in KiB from the library, or all ones when the library
// fails.
uint64_t getMaxMemFromHwloc(void);

// Number of "cpu_sibling_map[" lines in the kernel's message buffer; -1
// when the buffer cannot be read.
int ht_os_cpus(void);

namespace dok {

// The processor count of the virtualisation host the daemon samples in
// virtual-machine mode (a Xen management domain or a VMware service
// console): 0 with *procs set there, -1 ("not a hypervisor host") elsewhere.
int hypervisorHostPcts(int* procs);

// The "cpu_sibling_map[" lines of a kernel log text, each line's priority
// marker ("<6>") skipped.
int countSiblingMapLines(std::string_view log);

// Puts the detected totals back as in a new process.
void resetCpuDetect(void);
}  // namespace dok
