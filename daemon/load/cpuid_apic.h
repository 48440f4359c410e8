// What the processor tells through its cpuid instruction: the vendor, the
// brand string, the cores per package, the field layout of its APIC
// identifiers, and the enumeration of every logical processor's identifier
// that gives the processor counts when the hardware-locality library cannot.
#pragma once

// The processor's brand string (at most 48 characters), filled by
// FillNameString; empty when the processor has none.
extern char NameString[49];

// The registers of a cpuid leaf (sub-leaf 0), and of a leaf and sub-leaf,
// through the cpuid seam.
void cpuid(unsigned leaf, unsigned* eax, unsigned* ebx, unsigned* ecx, unsigned* edx);
void cpuid_count(unsigned leaf, unsigned subleaf, unsigned* eax, unsigned* ebx, unsigned* ecx, unsigned* edx);

// Fills NameString from leaves 0x80000002 to 0x80000004 when the highest
// extended leaf is above 0x80000003 (leading blanks dropped), else empty.
void FillNameString(void);

// Cores per package: AMD from leaf 0x80000008, Intel from the topology leaf
// or leaf 4; 2 for an Intel "Pentium(R) D"; at least 1.
int CoreNumPerCpu(void);

// The APIC enumeration: binds to every configured logical processor in turn,
// splits its APIC identifier into package, core and thread fields and counts
// the distinct values (cores only in processor 0's package). A Xen or VMware
// guest gives the configured processors, 1, 1. A count that covers fewer
// processors than are configured gives getPCTFromCPUINFO's answer instead.
// 0, or -1 when a processor cannot be bound to or memory runs out.
int pcts_cpuid(int* procs, int* cores, int* threads);

namespace dok {

// The affinity mask of the enumeration holds this many CPUs; no processor
// at or above it is ever bound to.
constexpr int kApicMaxCpus = 4096;

// Package, core and thread identifiers are counted up to this bound (one
// set of this many bits per kind).
constexpr unsigned kApicIdSetSize = 1024;

// The three fields of an APIC identifier: thread id = id AND threadMask,
// core id = (id AND coreMask) >> threadShift, package id = (id AND
// packageMask) >> packageShift.
struct ApicMasks {
    unsigned threadMask;
    unsigned coreMask;
    unsigned packageMask;
    int threadShift;
    int packageShift;
};

// Number of significant bits of x: 0 for 0, 1 for 1, 2 for 2 and 3, 3 for 4
// to 7.
int bitWidth(unsigned x);

// True for a GenuineIntel processor whose highest basic leaf is above 10 and
// whose leaf 11 describes the thread level in sub-leaf 0.
bool hasTopologyLeaf(void);

// Logical processors per package from leaf 1 (1 without the
// multi-threading flag).
int getlpp(void);

// The masks from leaf 11, or, without it or with NUV_PCT_LPP or NUV_PCT_NC
// set, from the logical processors per package, cores per package and
// threads per core (NUV_PCT_LPP, NUV_PCT_NC and NUV_PCT_NT replace what the
// processor says).
ApicMasks getApicMasks(void);

// The APIC identifier of logical processor cpu: saves the thread's
// affinity, binds to cpu alone, reads the identifier (EDX of leaf 11 with
// the topology leaf, else bits 31-24 of EBX of leaf 1), and restores the
// saved affinity on every path. -1 when the affinity cannot be read, cpu is
// outside 0 .. kApicMaxCpus - 1, or the binding fails.
int getapicid(int cpu);

}  // namespace dok

namespace dok {
// Prints the detection's intermediate values on standard output while
// NUV_PCT_DEBUG is set (to any value).
void pctDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace dok
