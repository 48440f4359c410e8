// The "/proc/cpuinfo" readers of the processor detection.
#include "daemon/load/cpuinfo_file.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/kernel_files.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/toolkit.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/load/cpuid_apic.h"
#include "daemon/load/load_common.h"

namespace {

// Derives processor counts from the kernel's cpuinfo text in two ways. getPCTFromCPUINFO gathers
// physical ids, cores and processor lines in one pass and computes the three counts.
// numCpus_cpuinfo counts processor lines, then divides by a share chosen from what several readers
// find in the same open file. Each pass goes through eachLine, which rewinds first, so the readers
// can run in any order, but one must not be started from another's callback. Lines are recognised
// by their prefix.
constexpr const char* kCpuinfo = "/proc/cpuinfo";
constexpr size_t kLineMax = 8192;
constexpr size_t kShortLineMax = 512;
constexpr size_t kMaxPhysicalIds = 128;

dok::UniqueFile openCpuinfo() {
    // The "e" mode sets close-on-exec, so programs the daemon starts do not inherit the
    // descriptor.
    return dok::UniqueFile(fopen(dok::kernelFilePath_(kCpuinfo).c_str(), "re"));
}

// The integer after the first ": " of the line, as atoi reads it (0 when
// there is none).
int valueAfterColon(const char* line) {
    // Both characters are needed: "cpu cores : 4" gives 4, while a line ending right after its
    // colon gives 0.
    const char* colon = strstr(line, ": ");
    if (colon == nullptr)
        return 0;
    int value = 0;
    dok::parseLeadingNumber(std::string_view(colon + 2), value);
    return value;
}

// Calls line(text) for every line of the open file from its start.
template <typename F>
void eachLine(FILE* fp, size_t size, F&& line) {
    rewind(fp);
    std::vector<char> buf(size);
    // fgets hands over a line longer than the buffer in pieces, and each piece reaches the
    // callback as a line of its own.
    while (fgets(buf.data(), static_cast<int>(size), fp) != nullptr)
        line(static_cast<const char*>(buf.data()));
}

}  // namespace

int getPCTFromCPUINFO(int* procs, int* cores, int* threads) {
    dok::UniqueFile fp = openCpuinfo();
    if (!fp) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "getPCTFromCPUINFO", "fopen");
        return -1;
    }
    // With no "physical id" line this stays -1, which makes procs 0 and leads to the -1 return.
    int largestId = -1;
    int coresPer = 0;
    long long logical = 0;
    eachLine(fp.get(), kShortLineMax, [&](const char* line) {
        if (dok::startsWith(line, "processor") && strchr(line, ':') != nullptr) {
            logical++;
        } else if (dok::startsWith(line, "physical id")) {
            int id = valueAfterColon(line);
            if (id > largestId)
                largestId = id;
        } else if (dok::startsWith(line, "cpu cores") && coresPer == 0) {
            // The first non-zero value is kept; later processors' lines are ignored.
            coresPer = valueAfterColon(line);
        }
    });
    *procs = largestId + 1;
    *cores = coresPer;
    *threads = 0;
    // Widened before multiplying to avoid overflow, and tested before it is used as a divisor.
    long long perThread = static_cast<long long>(*procs) * *cores;
    if (perThread == 0)
        return -1;
    *threads = dok::clampToInt(static_cast<double>(logical / perThread));
    return 0;
}

int issiblings(FILE* fp) {
    bool anyLine = false;
    int largest = 0;
    eachLine(fp, kLineMax, [&](const char* line) {
        anyLine = true;
        if (dok::startsWith(line, "siblings") || dok::startsWith(line, "Number of siblings")) {
            int v = valueAfterColon(line);
            if (v > largest)
                largest = v;
        }
    });
    // Separates an empty file from one without siblings, because numCpus_cpuinfo still adjusts its
    // count in the second case.
    return anyLine ? largest : -1;
}

int isAmdDualCoreProcessor(FILE* fp) {
    bool amd = false;
    eachLine(fp, kLineMax, [&](const char* line) {
        if (dok::startsWith(line, "vendor_id") && strstr(line, "AuthenticAMD") != nullptr)
            amd = true;
    });
    if (!amd)
        return 0;
    int dualCore = 0;
    eachLine(fp, kLineMax, [&](const char* line) {
        if (dok::startsWith(line, "model name")) {
            const char* word = strstr(line, "Processor");
            if (word == nullptr)
                return;
            // "Processor 275": the last two of the three characters after the
            // blank.
            const char* after = word + strlen("Processor");
            // The blank and three model characters must all be present, or the indexing below
            // would pass the end of the text.
            if (strnlen(after, 4) < 4)
                return;
            char model[3] = {after[2], after[3], '\0'};
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: model number is %s", "isAmdDualCoreProcessor", model);
            int number = 0;
            dok::parseLeadingNumber(std::string_view(model), number);
            // "Processor 275" yields 75 and sets the flag; "Processor 246" yields 46 and does not.
            if (number > 59)
                dualCore = 1;
        } else if (dok::startsWith(line, "cpu cores") && valueAfterColon(line) > 1) {
            dualCore = 1;
        }
    });
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: dualCoreFlag is %d", "isAmdDualCoreProcessor", dualCore);
    return dualCore;
}

int isIntelDualCoreProcessor(FILE* fp) {
    bool intel = false;
    eachLine(fp, kLineMax, [&](const char* line) {
        if (dok::startsWith(line, "vendor") && strstr(line, "GenuineIntel") != nullptr)
            intel = true;
    });
    if (!intel)
        return 0;
    int dualCore = 0;
    eachLine(fp, kLineMax, [&](const char* line) {
        // The marks are alternatives: one matching line is enough, and nothing resets the flag.
        // The "D" test accepts a capital D anywhere in the line.
        if ((dok::startsWith(line, "siblings") || dok::startsWith(line, "Number of siblings")) && valueAfterColon(line) == 4)
            dualCore = 1;
        else if (dok::startsWith(line, "model name") && strstr(line, "Intel") != nullptr && strchr(line, 'D') != nullptr)
            dualCore = 1;
        else if (dok::startsWith(line, "cpu cores") && valueAfterColon(line) > 1)
            dualCore = 1;
        else if (dok::startsWith(line, "core id") && valueAfterColon(line) > 0)
            dualCore = 1;
    });
    return dualCore;
}

int numPhysicalIdEqualCpu(FILE* fp) {
    std::vector<int> ids;
    bool repeated = false;
    bool any = false;
    eachLine(fp, kLineMax, [&](const char* line) {
        if (!dok::startsWith(line, "physical id"))
            return;
        any = true;
        int id = valueAfterColon(line);
        // Compared before the id is stored, so it cannot match itself. Ids past the limit are
        // still compared with the remembered ones.
        for (int seen : ids)
            repeated = repeated || seen == id;
        if (ids.size() < kMaxPhysicalIds)
            ids.push_back(id);
    });
    if (!any) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG3, "%s: No physical id field", "numPhysicalIdEqualCpu");
        return -1;
    }
    if (repeated) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG3, "%s: Number of physical id not equal to number of cpu",
                      "numPhysicalIdEqualCpu");
        return 0;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG3, "%s: Number of physical id equals to number of cpu", "numPhysicalIdEqualCpu");
    return 1;
}

int numCoresPerCPU_cpuinfo(void) {
    dok::UniqueFile fp = openCpuinfo();
    if (!fp) {
        dok::pctDebug("fopen cpuinfo file error\n");
        return -1;
    }
    int cores = -1;
    eachLine(fp.get(), kLineMax, [&](const char* line) {
        // A negative value marks "not found yet", so only the first such line counts.
        if (cores < 0 && dok::startsWith(line, "cpu cores"))
            cores = valueAfterColon(line);
    });
    return cores;
}

int numCpus_cpuinfo(void) {
    dok::UniqueFile fp = openCpuinfo();
    if (!fp) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", "numCpus_cpuinfo", "fopen", kCpuinfo);
        kx_syslog(LOG_ERR, "%s: assuming one CPU only", "numCpus_cpuinfo");
        return 1;
    }
    int n = 0;
    eachLine(fp.get(), kLineMax, [&](const char* line) {
        if (dok::startsWith(line, "processor"))
            n++;
    });
    int amd = isAmdDualCoreProcessor(fp.get());
    int intel = isIntelDualCoreProcessor(fp.get());
    int s = issiblings(fp.get());
    // Comes from cpuid and not from the file, so it can reveal several cores where the text does
    // not.
    int c = CoreNumPerCpu();
    if (s > 0) {
        // Siblings 1 rules out extra threads but not extra cores: 4 lines on a dual-core AMD
        // machine make 2 processors.
        if (s == 1 && amd)
            return n / 2;
        if (s == 1 && c > 1)
            return n / c;
        // Must precede the general division, which would halve the count for siblings 2.
        if (s == 2 && dok::paramIsYes(getenv("QAL_SIBLINGS_ADJUST"))) {
            kx_syslog(LOG_INFO, "siblings is taken for 1 not 2 because QAL_SIBLINGS_ADJUST is set");
            return n;
        }
        // If each line has its own physical id, the siblings are not listed as separate
        // processors, and dividing would count too few: 2 lines with ids 0 and 1 and siblings 2
        // stay 2. A dual-core mark, a repeated id or no id at all leads to the division, as in 8 /
        // 4 = 2.
        if (intel || amd || numPhysicalIdEqualCpu(fp.get()) != 1)
            return n / s;
        return n;
    }
    // Lines were read but gave no siblings value, so only the core counts can reduce n. For -1 it
    // is returned undivided.
    if (s == 0) {
        if (amd)
            return n / 2;
        if (c > 1)
            return n / c;
    }
    return n;
}
