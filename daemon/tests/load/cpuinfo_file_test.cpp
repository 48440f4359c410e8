// The "/proc/cpuinfo" readers: the counts of the enumeration's fallback, the
// last resort's decision table (siblings, vendors, physical ids, cores per
// package, QAL_SIBLINGS_ADJUST) and the readers it combines.
#include <gtest/gtest.h>

#include "base/toolkit.h"
#include "daemon/load/cpuinfo_file.h"
#include "daemon/tests/cpu_fixture.h"
#include "daemon/tests/model_fixture.h"
#include "tests/support/log_capture.h"

namespace daemontest {
namespace {

using CpuinfoFile = CpuTest;

// The expected counts follow one sum: packages are the largest physical id plus one, cores are the
// first "cpu cores" value, and threads are processors divided by packages and cores. In the first
// case the ids are 0 and 1, so 16 / 2 / 4 gives 2 threads. When either key is missing the result
// is -1 and threads is 0, yet the count that was found is still stored.
TEST_F(CpuinfoFile, CountsFromPhysicalIdsCoresAndProcessors) {
    const struct {
        const char* what;
        std::string text;
        int rc, procs, cores, threads;
    } cases[] = {
        {"2 packages of 4 cores, 16 processors",
         cpuinfoText(16, [](int i) { return "physical id\t: " + std::to_string(i / 8) + "\ncpu cores\t: 4"; }), 0, 2,
         4, 2},
        {"the first cpu cores line counts",
         cpuinfoText(4, [](int i) { return "physical id\t: 0\ncpu cores\t: " + std::to_string(i + 2); }), 0, 1, 2, 2},
        {"the largest id, not the number of ids",
         cpuinfoText(4, [](int i) { return "physical id\t: " + std::to_string(i == 3 ? 3 : 0) + "\ncpu cores\t: 1"; }),
         0, 4, 1, 1},
        {"processor lines without a colon do not count",
         "processor\nprocessor\t: 0\nphysical id\t: 0\ncpu cores\t: 1\n", 0, 1, 1, 1},
        {"no physical id", cpuinfoText(4, [](int) { return "cpu cores\t: 2"; }), -1, 0, 2, 0},
        {"no cpu cores", cpuinfoText(4, [](int) { return "physical id\t: 0"; }), -1, 1, 0, 0},
    };
    for (const auto& c : cases) {
        proc.write("/proc/cpuinfo", c.text);
        // No case expects 9, so a count that the reader left unwritten shows up at once, in the -1
        // cases too.
        int procs = 9, cores = 9, threads = 9;
        EXPECT_EQ(getPCTFromCPUINFO(&procs, &cores, &threads), c.rc) << c.what;
        EXPECT_EQ(procs, c.procs) << c.what;
        EXPECT_EQ(cores, c.cores) << c.what;
        EXPECT_EQ(threads, c.threads) << c.what;
    }
}

// Nothing writes "/proc/cpuinfo" here, so each reader fails at the open. They differ in what the
// caller then gets: getPCTFromCPUINFO() and numCoresPerCPU_cpuinfo() return -1, while
// numCpus_cpuinfo() falls back to one CPU. The 9 shows that a failed open returns before any count
// is stored, unlike a file that lacks a key.
TEST_F(CpuinfoFile, MissingFileLeavesTheCountsAlone) {
    LevelLog log;
    int procs = 9, cores = 9, threads = 9;
    EXPECT_EQ(getPCTFromCPUINFO(&procs, &cores, &threads), -1);
    EXPECT_EQ(procs, 9);
    EXPECT_EQ(log.levelOf("getPCTFromCPUINFO: fopen() failed."), LOG_ERR) << log.all();
    EXPECT_EQ(numCoresPerCPU_cpuinfo(), -1);
    EXPECT_EQ(numCpus_cpuinfo(), 1);
    EXPECT_EQ(log.levelOf("numCpus_cpuinfo: fopen(/proc/cpuinfo) failed, "), LOG_ERR) << log.all();
    EXPECT_EQ(log.levelOf("numCpus_cpuinfo: assuming one CPU only"), LOG_ERR) << log.all();
}

// Eight processors described by the same lines each; cpuid gives the cores
// per package.
TEST_F(CpuinfoFile, LastResortProcessorCount) {
    const std::string amd = "vendor_id\t: AuthenticAMD\n";
    const std::string intel = "vendor_id\t: GenuineIntel\n";
    const std::string other = "vendor_id\t: CentaurHauls\n";
    const struct {
        const char* what;
        // An "@" in the text stands for the processor's own number, which gives a case distinct
        // physical ids.
        std::string lines;  // for every processor
        int cpuidCores;
        const char* adjust;  // QAL_SIBLINGS_ADJUST, or null
        // The result is the eight processors divided by what the case makes of siblings or cores.
        // Siblings 4 gives 8 / 4 = 2, and siblings 1 with 4 cores by cpuid gives 2 as well. A
        // count of 8 means that no division took place.
        int count;
    } cases[] = {
        {"siblings 2, AMD, cpu cores 2, no physical id",
         amd + "siblings\t: 2\ncpu cores\t: 2", 1, nullptr, 4},
        {"siblings 1 on a dual-core AMD", amd + "siblings\t: 1\ncpu cores\t: 2", 1, nullptr, 4},
        {"siblings 1 with 4 cores per package", intel + "siblings\t: 1", 4, nullptr, 2},
        {"siblings 1, one core", intel + "siblings\t: 1", 1, nullptr, 8},
        {"siblings 2 on Intel", intel + "siblings\t: 2", 1, nullptr, 4},
        {"QAL_SIBLINGS_ADJUST takes siblings 2 for 1", intel + "siblings\t: 2", 1, "y", 8},
        {"QAL_SIBLINGS_ADJUST in capitals", intel + "siblings\t: 2", 1, "Y", 8},
        {"QAL_SIBLINGS_ADJUST other than y", intel + "siblings\t: 2", 1, "n", 4},
        {"QAL_SIBLINGS_ADJUST only for siblings 2", intel + "siblings\t: 4", 1, "y", 2},
        {"other vendor, physical ids all distinct", other + "siblings\t: 2\nphysical id\t: @", 1, nullptr, 8},
        {"other vendor, physical ids repeat", other + "siblings\t: 2\nphysical id\t: 0", 1, nullptr, 4},
        {"other vendor, no physical id", other + "siblings\t: 2", 1, nullptr, 4},
        {"no siblings value, dual-core AMD", amd + "siblings\t: 0\ncpu cores\t: 2", 1, nullptr, 4},
        {"no siblings value, single-core AMD", amd + "siblings\t: 0", 1, nullptr, 8},
        {"no siblings line, 2 cores per package", other, 2, nullptr, 4},
        {"no siblings line, one core", other, 1, nullptr, 8},
        {"Number of siblings counts too", intel + "Number of siblings\t: 2", 1, nullptr, 4},
    };
    for (const auto& c : cases) {
        // The guard lives for one pass of the loop, as does the log below, so an adjustment
        // belongs to the case that asked for it.
        dok::test::EnvGuard caseEnv;
        if (c.adjust != nullptr)
            caseEnv.set("QAL_SIBLINGS_ADJUST", c.adjust);
        FakeCpuid cpu;
        cpu.intelLegacy(c.cpuidCores, c.cpuidCores);
        std::string text = cpuinfoText(8, [&](int i) {
            // The case is const and shared by all eight processors, so the replacement works on a
            // copy. With "physical id : @" the processors get ids 0 to 7, and the count stays 8;
            // with a fixed id 0 it is halved to 4.
            std::string l = c.lines;
            size_t at = l.find('@');
            if (at != std::string::npos)
                l.replace(at, 1, std::to_string(i));
            return l;
        });
        proc.write("/proc/cpuinfo", text);
        LevelLog log;
        EXPECT_EQ(numCpus_cpuinfo(), c.count) << c.what;
        bool adjusted = log.has("siblings is taken for 1 not 2 because QAL_SIBLINGS_ADJUST is set");
        // This holds just for the "y" and "Y" rows with siblings 2. The "n" row fails the last
        // test, and the "y" row with siblings 4 has a count of 2, so neither may log the
        // adjustment.
        EXPECT_EQ(adjusted, c.count == 8 && c.adjust != nullptr && c.adjust[0] != 'n') << c.what;
        if (adjusted) {
            EXPECT_EQ(log.levelOf("siblings is taken for 1 not 2"), LOG_INFO);
        }
    }
}

// An empty file is not treated like a missing one: it opens, holds no processor line and gives 0,
// where a failed open gives 1. The two helpers answer -1, which keeps "nothing found" apart from
// their ordinary results.
TEST_F(CpuinfoFile, AnEmptyFileCountsNoProcessor) {
    proc.write("/proc/cpuinfo", "");
    FakeCpuid cpu;
    cpu.amd(2);
    EXPECT_EQ(numCpus_cpuinfo(), 0);
    dok::UniqueFile fp(fopen(proc.path("/proc/cpuinfo").c_str(), "r"));
    EXPECT_EQ(issiblings(fp.get()), -1);
    EXPECT_EQ(numPhysicalIdEqualCpu(fp.get()), -1);
}

// The last two digits of the number after "Processor" decide: 275 gives 75, which counts as
// dual-core, and 248 gives 48, which does not. A "cpu cores" value of 2 makes the 248 dual-core
// all the same. In the last name no number follows the word, so the flag stays 0.
TEST_F(CpuinfoFile, AmdModelNumberAfterProcessor) {
    const struct {
        const char* modelName;
        const char* cores;
        int dualCore;
        // The trace text tells which way the answer was reached, which the 0 or 1 alone cannot
        // show.
        const char* traced;
    } cases[] = {
        {"AMD Opteron(tm) Processor 275", "1", 1, "model number is 75"},
        {"AMD Opteron(tm) Processor 248", "1", 0, "model number is 48"},
        {"AMD Opteron(tm) Processor 248", "2", 1, "dualCoreFlag is 1"},
        {"AMD Phenom(tm) II X4 955 Processor", "1", 0, "dualCoreFlag is 0"},
    };
    for (const auto& c : cases) {
        proc.write("/proc/cpuinfo", std::string("vendor_id\t: AuthenticAMD\nmodel name\t: ") + c.modelName +
                                        "\ncpu cores\t: " + c.cores + "\n");
        dok::UniqueFile fp(fopen(proc.path("/proc/cpuinfo").c_str(), "r"));
        dok::test::LogCapture log(LC_TRACE);
        EXPECT_EQ(isAmdDualCoreProcessor(fp.get()), c.dualCore) << c.modelName;
        EXPECT_TRUE(log.contains(std::string("isAmdDualCoreProcessor: ") + c.traced)) << log.text();
        // The vendor line comes first: even the case with 2 cpu cores is no dual-core processor to
        // the other vendor's check.
        EXPECT_EQ(isIntelDualCoreProcessor(fp.get()), 0);
    }
}

// One mark is enough for a dual-core answer: siblings above 2, the "Pentium(R) D" name, 2 cpu
// cores, or a core id other than 0. Siblings 2 is not a mark. Each file holds a single line
// besides the vendor, so no mark can hide behind another.
TEST_F(CpuinfoFile, IntelDualCoreMarks) {
    const struct {
        const char* lines;
        int dualCore;
    } cases[] = {
        {"siblings\t: 4", 1},
        {"siblings\t: 2", 0},
        {"model name\t: Intel(R) Pentium(R) D CPU", 1},
        {"model name\t: Intel(R) Xeon(R) CPU", 0},
        {"cpu cores\t: 2", 1},
        {"core id\t\t: 1", 1},
        {"core id\t\t: 0", 0},
    };
    for (const auto& c : cases) {
        proc.write("/proc/cpuinfo", std::string("vendor\t: GenuineIntel\n") + c.lines + "\n");
        dok::UniqueFile fp(fopen(proc.path("/proc/cpuinfo").c_str(), "r"));
        EXPECT_EQ(isIntelDualCoreProcessor(fp.get()), c.dualCore) << c.lines;
        EXPECT_EQ(isAmdDualCoreProcessor(fp.get()), 0) << c.lines;
    }
}

TEST_F(CpuinfoFile, CoresPerProcessorFromTheFirstCpuCoresLine) {
    // The two processors report 6 and 7 cores, so a reader that took the last line or the largest
    // value would fail here.
    proc.write("/proc/cpuinfo", cpuinfoText(2, [](int i) { return "cpu cores\t: " + std::to_string(6 + i); }));
    EXPECT_EQ(numCoresPerCPU_cpuinfo(), 6);
    proc.write("/proc/cpuinfo", cpuinfoText(2, [](int) { return ""; }));
    EXPECT_EQ(numCoresPerCPU_cpuinfo(), -1);
}

}  // namespace
}  // namespace daemontest
