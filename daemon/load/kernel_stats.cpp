// Samplers of the kernel's counters and figures: CPU time from "/proc/stat",
// paging and I/O rates from "/proc/vmstat", memory and swap from
// "/proc/meminfo", and the free space of /tmp.
#include "daemon/load/kernel_stats.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/statfs.h>

#include "base/kernel_files.h"
#include "base/log.h"
#include "base/mem_units.h"
#include "base/toolkit.h"
#include "comm/wire/announce_msg.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/load/load_common.h"
#include "daemon/load/vmware_host.h"
#include "daemon/load/xen_host.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_table.h"

namespace {

// The cut of the lines of "/proc/vmstat" and "/proc/meminfo".
constexpr size_t kCounterLineCut = 79;

// The counters start at 0 and the first flags at true, so a fresh or reset state makes every
// sampler read its source at its next call.
struct KernelStatsState {
    // Raw summed ticks as last read, before any division by cores or threads, so the next
    // difference is taken between like figures.
    double keptIdle = 0.0;
    double keptTotal = 0.0;

    // The swap-in plus swap-out counter of the last successful reading; pg is the smoothed rate
    // built from its changes.
    double pagingSum = 0.0;
    float pg = 0.0f;
    bool pagingFirst = true;

    double ioSum = 0.0;
    float io = 0.0f;
    bool ioFirst = true;

    // Call counters for dok::refreshDue. Each is paired with the value that is handed out between
    // two refreshes.
    int swapCounter = 0;
    float swapFree = 0.0f;
    int tmpCounter = 0;
    float tmpFree = 0.0f;

    dok::MeminfoFigures mem;
};

// Built at first use and then shared by all samplers of this file, so dok::resetKernelStats can
// restart them together.
KernelStatsState& state() {
    static KernelStatsState s;
    return s;
}

// Splits "<name> <number>..." into its first word and the number after it;
// false when either is missing.
template <typename T>
bool nameAndNumber(std::string_view line, std::string_view* name, T* number) {
    // For "MemFree:   1234 kB" the name becomes "MemFree:", colon included, and the number 1234;
    // the unit after it is ignored.
    size_t i = 0;
    while (i < line.size() && dok::isBlank(line[i]))
        i++;
    size_t start = i;
    while (i < line.size() && !dok::isBlank(line[i]))
        i++;
    if (i == start)
        return false;
    *name = line.substr(start, i - start);
    return dok::parseLeadingNumber(line.substr(i), *number) > 0;
}

// Adds two figures and holds the result at the end of the range instead of overflowing. A sum can
// only overflow when both have the same sign, so the sign of b tells which end: LLONG_MAX plus 1
// stays LLONG_MAX.
long long addHeld(long long a, long long b) {
    long long sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? LLONG_MAX : LLONG_MIN;
    return sum;
}

// A whole number of megabytes converted to unifiedUnit, its sign kept (the
// extra load of a decreasing index such as mem is negative).
double megabytesToUnit(double megabytes) {
    // Rounds toward zero on both sides: 1.5 becomes 1 and -1.5 becomes -1.
    double whole = std::trunc(megabytes);
    // Written as a negated comparison so that NaN is caught too. Such a value is returned
    // unconverted, because casting it to a 64-bit integer would be undefined.
    if (!(std::fabs(whole) < 9.0e18))
        return whole;
    // The conversion takes an unsigned amount, so only the magnitude goes through it and the sign
    // is put back afterwards.
    uint64_t magnitude = convBase2UnifiedUnit(static_cast<uint64_t>(std::fabs(whole)), dok::kUnitMega, unifiedUnit);
    return whole < 0 ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
}

}  // namespace

// Refers to the live state, not to a snapshot: a later readMeminfo or reset shows through a
// reference the caller still holds.
const dok::MeminfoFigures& dok::meminfo() {
    return state().mem;
}

// The CPU baseline goes back to 0 as well, so without a following setCpuTimeBaseline the next
// cpuTime measures from the start of the counters.
void dok::resetKernelStats() {
    state() = KernelStatsState{};
    resetVmwareState();
}

// Takes undivided sums, as readCpuStat delivers them; cpuTimePerThread divides only the
// differences.
void dok::setCpuTimeBaseline(double idle, double total) {
    state().keptIdle = idle;
    state().keptTotal = total;
}

int dok::readCpuStat(const char* caller, double* idle, double* total) {
    // One byte more than the read limit, for the terminator that readKernelText writes.
    char buf[kKernelReadMax + 1];
    const char* step = nullptr;
    if (readKernelText("/proc/stat", buf, kKernelReadMax, &step) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", caller, step, "/proc/stat");
        return -1;
    }
    // Left unset on purpose of the scan: an element may only be read when the count n covers it.
    double f[7];
    int n = sscanf(buf, "cpu  %lf %lf %lf %lf %lf %lf %lf", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]);
    // Also catches the negative result sscanf gives for empty text. The outputs are not yet
    // written here, so the caller's values survive.
    if (n < 4) {
        // A file without its "cpu" line gives no time to measure from.
        errno = EINVAL;
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", caller, "read", "/proc/stat");
        return -1;
    }
    *idle = f[3];
    *total = f[0] + f[1] + f[2] + f[3];
    // The last three fields count only when all are there. "cpu  100 5 50 800 20 3 2" gives idle
    // 800 and total 955 + 25 = 980; with five or six fields the total stays 955.
    if (n == 7)
        *total += f[4] + f[5] + f[6];
    return 0;
}

int dok::cpuTimePerThread(double* itime, double* etime, int coresPerProc, int threadsPerCore) {
    double idle, total;
    // The VMware host's sums are per logical processor already.
    bool vmware = isVMwareHost() != 0;
    if (vmware) {
        if (vmwareCpuTime("cpuTime", &idle, &total) != 0)
            return -1;
        // Overrides the caller's divisor, so the division below leaves the host's figures as they
        // are.
        coresPerProc = 1;
        threadsPerCore = 1;
    } else if (readCpuStat("cpuTime", &idle, &total) != 0) {
        return -1;
    }
    KernelStatsState& s = state();
    double di = idle - s.keptIdle;
    double dt = total - s.keptTotal;
    // Kept before the division, and only after a successful read: a failed call leaves the
    // baseline, and the next good one covers the whole span since then.
    s.keptIdle = idle;
    s.keptTotal = total;
    // Together with the cycle's division by the processor count this gives
    // seconds; an unknown count divides by nothing.
    double perThread = static_cast<double>(coresPerProc > 0 ? coresPerProc : 1) * (threadsPerCore > 0 ? threadsPerCore : 1);
    // With 2 cores of 2 threads, idle going from 1000 to 1800 and total from 2000 to 3000 gives
    // 800 / 4 = 200 and 1000 / 4 = 250.
    di /= perThread;
    dt /= perThread;
    // Keeps the total usable as a divisor when no tick has passed between two calls.
    if (dt == 0.0)
        dt = 1.0;
    *itime = di;
    *etime = dt;
    return 0;
}

int cpuTime(double* itime, double* etime) {
    // Before this host's own record exists, both divisors count as 1.
    const statInfo* info = dok::localStatInfo();
    return dok::cpuTimePerThread(itime, etime, info != nullptr ? info->pct2 : 1, info != nullptr ? info->pct3 : 1);
}

int getPage(double* a, double* b, int swap) {
    const char* keyA = swap ? "pswpin" : "pgpgin";
    const char* keyB = swap ? "pswpout" : "pgpgout";
    // Whole names are compared, so a longer counter name that merely begins with one of the keys
    // does not match.
    int rc = dok::forEachKernelLine("/proc/vmstat", kCounterLineCut, [&](std::string_view line) {
        std::string_view name;
        double value;
        if (!nameAndNumber(line, &name, &value))
            return;
        if (name == keyA)
            *a = value;
        else if (name == keyB)
            *b = value;
    });
    if (rc < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", "getPage", "fopen", "/proc/vmstat");
        return -1;
    }
    return 0;
}

float getpaging(double interval) {
    double in = 0.0, out = 0.0;
    if (getPage(&in, &out, 1) != 0)
        return 0.0f;
    KernelStatsState& s = state();
    double sum = in + out;
    // The counters have run since boot, so the first reading has nothing to be compared with and
    // only sets the base.
    if (s.pagingFirst) {
        s.pagingFirst = false;
    } else if (interval > 0.0) {
        // The absolute change: counters that went back (a reset) still give
        // a rate.
        double rate = std::fabs(sum - s.pagingSum) / interval;
        s.pg = dok::smoothLoad(s.pg, static_cast<float>(rate), dok::kRateSmoothing);
    }
    // Kept even when the interval is not above 0, so the next change is measured from this
    // reading. A sum going from 1000 to 1600 in 15 seconds is a rate of 40 before smoothing.
    s.pagingSum = sum;
    return s.pg;
}

float dok::ioRate(double interval, int* nDisks) {
    double in = 0.0, out = 0.0;
    if (getPage(&in, &out, 0) != 0)
        return 0.0f;
    KernelStatsState& s = state();
    double sum = in + out;
    // Stays 0 at the first reading and is smoothed in as such, unlike in getpaging.
    double rate = 0.0;
    if (s.ioFirst) {
        s.ioFirst = false;
        if (nDisks != nullptr && *nDisks == 0)
            *nDisks = 1;
    } else if (interval > 0.0) {
        // Signed: counters that went back give a negative rate. From 3000 to 4500 in 15 seconds is
        // 100.
        rate = (sum - s.ioSum) / interval;
        if (rate > 100000.0)
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "readLoad: IO rate=%f bread=%d bwrite=%d", rate, dok::clampToInt(in),
                          dok::clampToInt(out));
    } else {
        // No time has passed to spread the change over.
        s.ioSum = sum;
        return s.io;
    }
    s.ioSum = sum;
    s.io = dok::smoothLoad(s.io, static_cast<float>(rate), dok::kRateSmoothing);
    return s.io;
}

float getIoRate(double interval) {
    statInfo* info = dok::localStatInfo();
    // Hands over the address of the count in this host's record, so that ioRate can complete it in
    // place.
    return dok::ioRate(interval, info != nullptr ? &info->nDisks : nullptr);
}

int readMeminfo(void) {
    dok::MeminfoFigures& m = state().mem;
    // Ties each name to the field it fills. The whole first word must match, so "SwapCached:" does
    // not land in cached.
    const struct {
        const char* name;
        long long* figure;
    } keys[] = {
        {"MemTotal:", &m.memTotal}, {"MemFree:", &m.memFree},     {"MemShared:", &m.memShared}, {"Buffers:", &m.buffers},
        {"Cached:", &m.cached},     {"SwapTotal:", &m.swapTotal}, {"SwapFree:", &m.swapFree},
    };
    int rc = dok::forEachKernelLine("/proc/meminfo", kCounterLineCut, [&](std::string_view line) {
        std::string_view name;
        long long value;
        if (!nameAndNumber(line, &name, &value))
            return;
        for (const auto& k : keys) {
            if (name == k.name) {
                *k.figure = value;
                return;
            }
        }
    });
    if (rc < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", "readMeminfo", "fopen", "/proc/meminfo");
        return -1;
    }
    return 0;
}

float getswap(void) {
    KernelStatsState& s = state();
    // The counter advances before the read, so a failed read is not retried at the next call; the
    // kept value is returned until the next refresh is due.
    if (!dok::refreshDue(s.swapCounter, 45.0f))
        return s.swapFree;
    if (isVMwareHost()) {
        s.swapFree = dok::vmwareSwap();
        return s.swapFree;
    }
    if (readMeminfo() != 0)
        return 0.0f;
    long long kb = s.mem.swapFree;
    // 2097152 kilobytes give 2048 megabytes; the plain path drops the fraction, while the
    // converted path keeps it up to the conversion.
    if (!dok::inUnifiedUnit())
        s.swapFree = static_cast<float>(kb >> 10);
    else
        s.swapFree = convFloat2UnifiedUnit(static_cast<float>(kb / 1024.0), dok::kUnitMega, unifiedUnit);
    return s.swapFree;
}

float tmpspace(void) {
    KernelStatsState& s = state();
    if (!dok::refreshDue(s.tmpCounter, 120.0f))
        return s.tmpFree;
    struct statfs fs{};
    if (dok::statfsTmp(&fs) != 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", "tmpspace()", "statfs", "/tmp");
        return s.tmpFree;
    }
    if (fs.f_bavail == 0)
        s.tmpFree = 0.0f;
    else
        s.tmpFree = static_cast<float>(fs.f_bavail) / (1048576.0f / static_cast<float>(fs.f_bsize));
    // The divisor is the number of blocks in a megabyte: with 4096-byte blocks it is 256, so
    // 512000 free blocks are 2000 megabytes.
    return s.tmpFree;
}

int dok::statfsTmp(struct statfs* fs) {
    std::string path = kernelFilePath_("/tmp");
    if (dokStatfsHook(path.c_str(), fs) != 0)
        return -1;
    // tmpspace divides by a figure derived from the block size, so a size that is not positive is
    // turned into a failure here.
    if (fs->f_bsize <= 0) {
        // No block size to count megabytes with.
        errno = EINVAL;
        return -1;
    }
    return 0;
}

namespace {

// The rest of realMem over an available amount: in megabytes (plain) or in
// kilobytes (converted to unifiedUnit), less 2 megabytes, plus factor times
// the extra load of mem, not below 0.
int availableMemory(long long megabytes, long long kb, float factor) {
    // The extra load is read only when the array exists and the index count reaches mem; otherwise
    // nothing is added.
    double extra = (extraload != nullptr && allInfo.numIndx > dok::MEM) ? extraload[dok::MEM] : 0.0;
    double m;
    if (!dok::inUnifiedUnit()) {
        // 3072 megabytes with an extra load of -500 and a factor of 0.5 give -250 + 3070 = 2820.
        m = static_cast<double>(static_cast<float>(extra) * factor) + static_cast<double>(megabytes - 2);
    } else {
        double amount = kb < 0 ? 0.0 : static_cast<double>(convBase2UnifiedUnit(static_cast<uint64_t>(kb), dok::kUnitKilo, unifiedUnit));
        if (unifiedUnit == dok::kUnitKilo)
            amount -= 2048;
        else if (unifiedUnit == dok::kUnitMega)
            amount -= 2;
        m = megabytesToUnit(extra) * factor + amount;
    }
    // Clamped before the sign test, because converting a double outside the int range is
    // undefined.
    int result = dok::clampToInt(m);
    return result < 0 ? 0 : result;
}

}  // namespace

int realMem(float factor) {
    if (isXenHost()) {
        // The hypervisor's free memory as it stands: nothing is deducted or
        // added.
        long long mb = getXenFreeMem();
        if (dok::inUnifiedUnit())
            mb = static_cast<long long>(convBase2UnifiedUnit(mb < 0 ? 0 : static_cast<uint64_t>(mb), dok::kUnitMega, unifiedUnit));
        return dok::clampToInt(static_cast<double>(mb));
    }
    if (isVMwareHost()) {
        unsigned long long amount = 0;
        if (!dok::vmwareUnreservedMemory(&amount))
            return 0;
        long long held = amount > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(amount);
        // The same amount serves as both arguments, since availableMemory uses just one of them,
        // depending on whether a unified unit is set.
        return availableMemory(held, held, factor);
    }
    if (readMeminfo() != 0)
        return 0;
    const dok::MeminfoFigures& f = state().mem;
    // Summed in kilobytes before the shift, so the parts below a megabyte add up: three figures of
    // 600 kilobytes make 1 megabyte, not 0.
    long long kb = addHeld(addHeld(f.memFree, f.buffers), f.cached);
    return availableMemory(kb >> 10, kb, factor);
}
