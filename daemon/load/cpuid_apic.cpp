// The cpuid instruction and the APIC enumeration of the logical processors.
#include "daemon/load/cpuid_apic.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sched.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/log_mask.h"
#include "base/seams.h"
#include "base/toolkit.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/load/cpuinfo_file.h"
#include "daemon/load/guest_probe.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// Turns cpuid answers into processor counts. The readers take registers through dokCpuidHook, and
// pcts_cpuid takes identifiers through dokApicIdHook, so either source can be swapped. pcts_cpuid
// first gets the field layout from getApicMasks, then splits one APIC identifier per configured
// processor and counts the distinct values, turning to getPCTFromCPUINFO when the counts cover too
// few processors. getapicid has to move the calling thread, because cpuid describes the processor
// it runs on. NameString is shared state that each FillNameString call rewrites, including the one
// CoreNumPerCpu makes for Intel.
void realCpuid(unsigned leaf, unsigned subleaf, unsigned regs[4]) {
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
#else
    (void)leaf, (void)subleaf;
    // Zero registers match no vendor and offer no leaves, so getlpp and CoreNumPerCpu both come
    // out as 1.
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
}

}  // namespace

void (*dokCpuidHook)(unsigned leaf, unsigned subleaf, unsigned regs[4]) = realCpuid;
// A replacement must return a negative number for failure, since pcts_cpuid gives up on one.
int (*dokApicIdHook)(int cpu) = dok::getapicid;

// Three leaves of 16 bytes each, plus the terminator.
char NameString[49];

void dok::pctDebug(const char* format, ...) {
    // The variable is looked up at each call, so a change during the run takes effect.
    if (getenv("NUV_PCT_DEBUG") == nullptr)
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

void cpuid_count(unsigned leaf, unsigned subleaf, unsigned* eax, unsigned* ebx, unsigned* ecx, unsigned* edx) {
    // Zeroed first, so a hook that leaves a register alone yields 0 there.
    unsigned regs[4] = {0, 0, 0, 0};
    dokCpuidHook(leaf, subleaf, regs);
    *eax = regs[0];
    *ebx = regs[1];
    *ecx = regs[2];
    *edx = regs[3];
}

void cpuid(unsigned leaf, unsigned* eax, unsigned* ebx, unsigned* ecx, unsigned* edx) {
    cpuid_count(leaf, 0, eax, ebx, ecx, edx);
}

namespace {

constexpr unsigned kExtendedBase = 0x80000000u;
// Sub-leaves of leaf 11 searched for the core level; real processors have
// a handful, the bound only stops a processor (or table) that never ends
// the list.
constexpr unsigned kMaxTopologySubleaves = 64;

struct Vendor {
    unsigned maxBasic = 0;
    bool intel = false;
    bool amd = false;
};

Vendor readVendor() {
    unsigned a, b, c, d;
    cpuid(0, &a, &b, &c, &d);
    char text[13];
    // Leaf 0 spells the vendor in the order EBX, EDX, ECX ("Genu", "ineI", "ntel"), so EDX is
    // copied before ECX.
    memcpy(text, &b, 4);
    memcpy(text + 4, &d, 4);
    memcpy(text + 8, &c, 4);
    text[12] = '\0';
    Vendor v;
    v.maxBasic = a;
    v.intel = strcmp(text, "GenuineIntel") == 0;
    v.amd = strcmp(text, "AuthenticAMD") == 0;
    return v;
}

unsigned maxExtendedLeaf() {
    unsigned a, b, c, d;
    // Callers compare the result with the leaf they need, so an answer below 0x80000000 counts as
    // having no extended leaves.
    cpuid(kExtendedBase, &a, &b, &c, &d);
    return a;
}

unsigned levelType(unsigned ecx) {
    // Bits 15-8 of ECX: 0x0201 gives type 2, the core level, reported by sub-leaf 1.
    return (ecx >> 8) & 0xff;
}

// The first sub-leaf of leaf 11 at the core level (type 2), searched while
// the level type is not 0; 0 when there is none.
unsigned coreLevelSubleaf() {
    // Sub-leaf 0 is the thread level that hasTopologyLeaf checks; starting at 1 also leaves 0 free
    // to mean "none".
    for (unsigned sub = 1; sub < kMaxTopologySubleaves; sub++) {
        unsigned a, b, c, d;
        cpuid_count(11, sub, &a, &b, &c, &d);
        if (levelType(c) == 0)
            return 0;
        if (levelType(c) == 2)
            return sub;
    }
    return 0;
}

// All ones below bit `bits` (any width up to 32).
unsigned lowBits(int bits) {
    if (bits <= 0)
        return 0;
    // Shifting a 32-bit value by 32 is undefined in C++, so the full width is answered separately
    // here and in shiftLeft.
    if (bits >= 32)
        return 0xffffffffu;
    return (1u << bits) - 1;
}

unsigned shiftLeft(unsigned value, int bits) {
    return bits >= 32 ? 0 : value << bits;
}

// An environment override of the enumeration: its value as atoi reads it,
// or -1 when the variable is not set.
int envCount(const char* name) {
    const char* text = getenv(name);
    if (text == nullptr)
        return -1;
    int value = 0;
    dok::parseLeadingNumber(text, value);
    // Callers test for >= 0, so a variable set to a negative number acts as if it were not set.
    return value;
}

}  // namespace

int dok::bitWidth(unsigned x) {
    int width = 0;
    while (x != 0) {
        width++;
        x >>= 1;
    }
    return width;
}

bool dok::hasTopologyLeaf(void) {
    Vendor v = readVendor();
    if (v.maxBasic <= 10 || !v.intel)
        return false;
    unsigned a, b, c, d;
    cpuid_count(11, 0, &a, &b, &c, &d);
    // EBX 0 means the leaf reports no logical processors, and the older leaves are used instead.
    return b != 0 && levelType(c) == 1;
}

int dok::getlpp(void) {
    unsigned a, b, c, d;
    cpuid(1, &a, &b, &c, &d);
    // Without this flag the count in EBX has no meaning.
    if ((d & (1u << 28)) == 0)
        return 1;
    // The field can be 0; getApicMasks raises that to 1.
    return static_cast<int>((b >> 16) & 0xff);
}

void FillNameString(void) {
    // Emptied before the test, so the early return does not leave an older name behind.
    NameString[0] = '\0';
    if (maxExtendedLeaf() <= kExtendedBase + 3)
        return;
    unsigned regs[12];
    for (unsigned i = 0; i < 3; i++)
        cpuid(kExtendedBase + 2 + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2], &regs[4 * i + 3]);
    char raw[49];
    // On x86 the register bytes lie in memory in text order, so one copy of the twelve registers
    // yields the string.
    memcpy(raw, regs, 48);
    raw[48] = '\0';
    const char* start = raw;
    while (*start == ' ')
        start++;
    snprintf(NameString, sizeof NameString, "%s", start);
}

int CoreNumPerCpu(void) {
    Vendor v = readVendor();
    unsigned maxExt = maxExtendedLeaf();
    unsigned a, b, c, d;
    int cores = 1;
    if (v.amd && maxExt > kExtendedBase + 7) {
        cpuid(kExtendedBase + 8, &a, &b, &c, &d);
        // The low byte of ECX holds the cores less one: 7 means 8 cores.
        cores = static_cast<int>(c & 0xff) + 1;
    } else if (v.intel && dok::hasTopologyLeaf()) {
        cpuid_count(11, 0, &a, &b, &c, &d);
        unsigned perCore = b & 0xffff;
        unsigned sub = coreLevelSubleaf();
        // Sub-leaf 0 gives the logical processors per core and the core level those per package:
        // 16 / 2 = 8 cores. Without a core level, or with a zero divisor, cores stays 1.
        if (sub != 0 && perCore != 0) {
            cpuid_count(11, sub, &a, &b, &c, &d);
            cores = static_cast<int>((b & 0xffff) / perCore);
        }
    } else if (v.intel && v.maxBasic > 3) {
        cpuid_count(4, 0, &a, &b, &c, &d);
        // Bits 31-26 of EAX hold the cores less one: 3 means 4.
        cores = static_cast<int>(a >> 26) + 1;
    }
    // The brand string is looked at last because it overrides whatever the leaves said.
    if (v.intel) {
        FillNameString();
        if (strstr(NameString, "Pentium(R) D") != nullptr)
            cores = 2;
    }
    return cores < 1 ? 1 : cores;
}

dok::ApicMasks dok::getApicMasks(void) {
    ApicMasks m{};
    int lppEnv = envCount("NUV_PCT_LPP");
    int ncEnv = envCount("NUV_PCT_NC");
    // Either override forces the layout to be built from counts even when the topology leaf
    // exists. NUV_PCT_NT alone does not; it is read only inside this branch.
    if (lppEnv >= 0 || ncEnv >= 0 || !hasTopologyLeaf()) {
        int lpp = lppEnv >= 0 ? lppEnv : getlpp();
        if (lpp < 1)
            lpp = 1;
        // With a single logical processor per package there can be only one core, so the processor
        // is not asked.
        int nc = ncEnv >= 0 ? ncEnv : (lpp < 2 ? 1 : CoreNumPerCpu());
        if (nc < 1)
            nc = 1;
        // Keeps the quotient lpp / nc at 1 or more.
        if (lpp < nc)
            lpp = nc;
        if (lpp % nc != 0)
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "cores per proc doesn't evenly divide logical procs.");
        int ntEnv = envCount("NUV_PCT_NT");
        int nt = ntEnv >= 0 ? ntEnv : lpp / nc;
        if (nt < 1)
            nt = 1;
        // A field must hold the numbers 0 to count - 1. With lpp 16 and nc 8, nt is 2: the thread
        // field takes 1 bit and the core field 3, so the package shift is 4 and the masks are 0x1,
        // 0xe and 0xfffffff0.
        m.threadShift = bitWidth(static_cast<unsigned>(nt - 1));
        m.packageShift = bitWidth(static_cast<unsigned>(nc - 1)) + m.threadShift;
        m.threadMask = lowBits(m.threadShift);
        m.coreMask = shiftLeft(lowBits(m.packageShift - m.threadShift), m.threadShift);
        m.packageMask = ~(m.coreMask | m.threadMask);
        pctDebug("lpp %d, nc %d, nt %d\n", lpp, nc, nt);
    } else {
        unsigned a, b, c, d;
        cpuid_count(11, 0, &a, &b, &c, &d);
        m.threadShift = static_cast<int>(a & 0x1f);
        // If no core level is found the shifts stay equal, which makes the core mask 0 and each
        // core number 0.
        m.packageShift = m.threadShift;
        unsigned sub = coreLevelSubleaf();
        if (sub != 0) {
            cpuid_count(11, sub, &a, &b, &c, &d);
            // This shift counts from bit 0 and so includes the thread bits, which the core mask
            // has to leave out. Thread shift 1 and package shift 5 give core mask 0x1e and package
            // mask 0xffffffe0.
            m.packageShift = static_cast<int>(a & 0x1f);
        }
        m.threadMask = lowBits(m.threadShift);
        // Both shifts are five-bit fields, so below 32.
        m.coreMask = shiftLeft(lowBits(m.packageShift) >> m.threadShift, m.threadShift);
        m.packageMask = shiftLeft(0xffffffffu, m.packageShift);
    }
    pctDebug("thread mask 0x%x, core mask 0x%x, package mask 0x%x, thread shift %d, package shift %d\n",
             m.threadMask, m.coreMask, m.packageMask, m.threadShift, m.packageShift);
    return m;
}

namespace {

// CPU_FREE is a macro, and the deleter template needs a real function.
void freeCpuSet(cpu_set_t* set) {
    CPU_FREE(set);
}
using CpuSet = std::unique_ptr<cpu_set_t, dok::CallFree<freeCpuSet>>;

}  // namespace

int dok::getapicid(int cpu) {
    // Tested before CPU_SET_S, as the sets have no bit for such a number. No system call has
    // failed here, so EINVAL is logged in place of errno.
    if (cpu < 0 || cpu >= kApicMaxCpus) {
        kx_syslog(LOG_DEBUG, "getapicid: system setaffinity failed with errno <%d>. \n", EINVAL);
        return -1;
    }
    // A size in bytes. The sets are allocated because a plain cpu_set_t stops at 1024 processors.
    const size_t size = CPU_ALLOC_SIZE(kApicMaxCpus);
    CpuSet saved(CPU_ALLOC(kApicMaxCpus));
    CpuSet only(CPU_ALLOC(kApicMaxCpus));
    if (!saved || !only)
        return -1;
    CPU_ZERO_S(size, saved.get());
    if (sched_getaffinity(0, size, saved.get()) != 0) {
        // Nothing is bound to when there is no affinity to come back to.
        kx_syslog(LOG_DEBUG, "getapicid: system setaffinity failed with errno <%d>. \n", errno);
        return -1;
    }
    CPU_ZERO_S(size, only.get());
    CPU_SET_S(static_cast<size_t>(cpu), size, only.get());
    int id = -1;
    // Process 0 means the calling thread, the one that runs cpuid next.
    if (sched_setaffinity(0, size, only.get()) == 0) {
        sched_yield();
        unsigned a, b, c, d;
        // Asked after the binding, so the answer comes from the bound processor, as does the
        // identifier.
        if (hasTopologyLeaf()) {
            cpuid_count(11, 0, &a, &b, &c, &d);
            // Dropping the top bit keeps the identifier from turning negative, which would read as
            // failure.
            id = static_cast<int>(d & 0x7fffffffu);
        } else {
            cpuid(1, &a, &b, &c, &d);
            // Only eight bits wide, so identifiers can repeat on machines with more than 256
            // processors; pcts_cpuid handles such duplicates.
            id = static_cast<int>(b >> 24);
        }
    } else {
        kx_syslog(LOG_DEBUG, "getapicid: system setaffinity failed with errno <%d>. \n", errno);
    }
    // Must come after the identifier is read. It also runs when the binding failed.
    sched_setaffinity(0, size, saved.get());
    sched_yield();
    return id;
}

namespace {

// One bit per identifier 0 .. kApicIdSetSize - 1; larger identifiers are not
// counted.
class IdSet {
public:
    void mark(unsigned id) {
        if (id < dok::kApicIdSetSize)
            bits_[id] = true;
    }
    int count() const {
        int n = 0;
        for (bool b : bits_)
            n += b ? 1 : 0;
        return n;
    }

private:
    bool bits_[dok::kApicIdSetSize] = {};
};

}  // namespace

int pcts_cpuid(int* procs, int* cores, int* threads) {
    // This counts configured processors, offline ones included, and binding to an offline one
    // fails. An error return of -1 becomes 1.
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    int lp = configured < 1 ? 1 : (configured > INT_MAX ? INT_MAX : static_cast<int>(configured));
    if (inside_xen() || inside_vmware()) {
        dok::pctDebug(inside_xen() ? "Xen detected, assuming single core, single thread.\n"
                                   : "VMware detected, assuming single core, single thread.\n");
        *procs = lp;
        *cores = 1;
        *threads = 1;
        return 0;
    }
    if (lp > 255)
        dok::pctDebug("more than 255 logical processors: %d\n", lp);
    dok::ApicMasks m = dok::getApicMasks();
    std::vector<int> seen;
    try {
        // Reserving room for all lp identifiers here means push_back below never has to allocate.
        seen.reserve(static_cast<size_t>(lp));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    auto packages = std::make_unique<IdSet>();
    auto coreIds = std::make_unique<IdSet>();
    auto threadIds = std::make_unique<IdSet>();
    bool duplicates = false;
    unsigned firstPackage = 0;
    for (int n = 0; n < lp; n++) {
        int id = dokApicIdHook(n);
        // One unreadable processor ends the enumeration; the outputs have not been written yet.
        if (id < 0)
            return -1;
        bool again = false;
        for (int s : seen)
            again = again || s == id;
        if (again)
            duplicates = true;
        else
            seen.push_back(id);
        unsigned u = static_cast<unsigned>(id);
        // With thread shift 1 and package shift 4, identifier 0x13 splits into thread 1, core 1
        // and package 1.
        unsigned thread = u & m.threadMask;
        unsigned core = m.threadShift >= 32 ? 0 : (u & m.coreMask) >> m.threadShift;
        // In the layout built from counts this shift is the sum of two widths and may reach 32,
        // where >> would be undefined.
        unsigned package = m.packageShift >= 32 ? 0 : (u & m.packageMask) >> m.packageShift;
        if (n == 0)
            firstPackage = package;
        threadIds->mark(thread);
        packages->mark(package);
        // Core numbers can recur in other packages, and the wanted figure is cores per package, so
        // one package is enough.
        if (package == firstPackage)
            coreIds->mark(core);
        dok::pctDebug("cpu %d: apic id 0x%x, package %u, core %u, thread %u%s\n", n, u, package, core, thread,
                      again ? " (duplicate)" : "");
    }
    *procs = packages->count();
    *cores = coreIds->count();
    *threads = threadIds->count();
    // A count is 0 when no identifier fell below kApicIdSetSize. Raising it to 1 also protects the
    // division below.
    if (*procs == 0)
        *procs = 1;
    if (*cores == 0)
        *cores = 1;
    if (*threads == 0)
        *threads = 1;
    if (duplicates) {
        // The package field was cut off: the processors are counted from the
        // cores and threads of one package.
        *procs = lp / (*cores * *threads);
        dok::pctDebug("duplicate apic ids: packages %d\n", *procs);
    }
    dok::pctDebug("packages %d, cores %d, threads %d, logical processors %d\n", *procs, *cores, *threads, lp);
    // Multiplied as long long so that large counts cannot overflow. For example, 1 x 4 x 2 = 8
    // does not cover 12 processors; the fallback then overwrites the outputs, and its result, even
    // -1, is returned.
    if (static_cast<long long>(*procs) * *cores * *threads < lp)
        return getPCTFromCPUINFO(procs, cores, threads);
    return 0;
}
