// getPcts and its sources in their order: the hardware-locality library
// (synthetic machines), the guests, the APIC enumeration falling back to
// "/proc/cpuinfo", and the last resort; the library's memory size; the
// kernel log's sibling-map lines.
#include <gtest/gtest.h>

#include "base/log_mask.h"
#include "daemon/tests/cpu_fixture.h"
#include "tests/support/log_capture.h"

namespace daemontest {
namespace {

using CpuDetect = CpuTest;

// Each test scripts the machine through the fixture (a synthetic topology, a failing library,
// faked cpuid registers, made-up proc files) and compares what getPcts reports with counts worked
// out by hand. Counts is compared as a whole and printed by its stream operator when a check
// fails. Several tests make the library fail first, because a later source is reached once the
// earlier ones have given no answer. The machine-wide totals come back through the globals
// newTotalCores and newTotalThreads, so they are read after the call that sets them.
struct Counts {
    int procs, cores, threads;
    bool operator==(const Counts& o) const { return procs == o.procs && cores == o.cores && threads == o.threads; }
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << c.procs << "," << c.cores << "," << c.threads;
}

Counts pcts() {
    Counts c{1, 1, 1};
    getPcts(&c.procs, &c.cores, &c.threads);
    return c;
}

TEST_F(CpuDetect, LibraryCountsOfSyntheticMachines) {
    // Cores are per package and threads per core, while the totals cover the machine: 2 packages
    // of 8 cores make 16, times 2 threads 32. With neither packages nor cores described, as in
    // "pu:4", each processing unit counts as a package of its own.
    const struct {
        const char* description;
        Counts counts;
        int totalCores, totalThreads;
    } cases[] = {
        {"pack:2 core:8 pu:2", {2, 8, 2}, 16, 32},
        {"pu:4", {4, 1, 1}, 4, 4},
        {"core:6 pu:2", {1, 6, 2}, 6, 12},
        {"pack:2 [numa] l3:1 l2:2 core:1 pu:1", {2, 2, 1}, 4, 4},
    };
    // A reading would fail with -1 and be recorded, so the empty list at the end shows that the
    // library's answer ended the search.
    ScriptedApic apic([](int) { return -1; });
    for (const auto& c : cases) {
        synthetic(c.description);
        EXPECT_EQ(pcts(), c.counts) << c.description;
        EXPECT_EQ(newTotalCores, c.totalCores) << c.description;
        EXPECT_EQ(newTotalThreads, c.totalThreads) << c.description;
    }
    EXPECT_TRUE(apic.asked().empty());
}

TEST_F(CpuDetect, LibraryCountsAreTracedUnderTheTopologyClass) {
    synthetic("pack:2 core:8 pu:2");
    logclassArray[LC2_TOPOLOGY] = '1';
    dok::test::LogCapture log;
    pcts();
    // The class array is global: left at '1', it would keep the topology trace on for later tests.
    logclassArray[LC2_TOPOLOGY] = '0';
    EXPECT_TRUE(log.contains("getPctsFromHwloc: <raw data>, total procs 2, total cores 16, total threads 32"))
        << log.text();
}

TEST_F(CpuDetect, NullCountsAreScratch) {
    synthetic("pack:2 core:8 pu:2");
    int cores = 0;
    getPcts(nullptr, &cores, nullptr);
    EXPECT_EQ(cores, 8);
}

TEST_F(CpuDetect, AFailingLibraryLeavesCountsAndTotalsAlone) {
    libraryFails();
    // Started at 5, a value no default would give, so that an overwritten count shows.
    int procs = 5, cores = 5, threads = 5;
    EXPECT_EQ(getPctsFromHwloc(&procs, &cores, &threads), -1);
    EXPECT_EQ(procs, 5);
    EXPECT_EQ(newTotalCores, 1);
    // All bits set marks an unknown memory size, which 0 could not tell from a real answer.
    EXPECT_EQ(getMaxMemFromHwloc(), ~uint64_t{0});
}

TEST_F(CpuDetect, GuestsTakeTheConfiguredProcessors) {
    libraryFails();
    ScriptedApic apic([](int) { return -1; });
    proc.write("/proc/xen/capabilities", "control_d\n");
    EXPECT_EQ(pcts(), (Counts{configuredCpus(), 1, 1})) << "Xen";
    // The Xen sign goes before the VMware answer is set, so that the second check rests on VMware
    // alone.
    proc.remove("/proc/xen");
    dok::keepInsideVmware(1);
    EXPECT_EQ(pcts(), (Counts{configuredCpus(), 1, 1})) << "VMware";
    EXPECT_TRUE(apic.asked().empty());
}

TEST_F(CpuDetect, EnumerationCoveringTooFewProcessorsAsksCpuinfo) {
    if (configuredCpus() < 3)
        GTEST_SKIP() << "needs 3 configured processors";
    FakeCpuid cpu;
    cpu.intelLegacy(1, 1);
    // Eight processors with i / 4 as package give 2 packages of 4; 4 processors over 2 cores leave
    // 2 threads per core.
    auto apic = countsFromCpuinfo(cpuinfoText(8, [](int i) {
        return "physical id\t: " + std::to_string(i / 4) + "\ncpu cores\t: 2";
    }));
    EXPECT_EQ(pcts(), (Counts{2, 2, 2}));
    EXPECT_EQ(static_cast<int>(apic->asked().size()), configuredCpus());
}

TEST_F(CpuDetect, LastResortAfterAFailedEnumeration) {
    libraryFails();
    FakeCpuid cpu;
    cpu.amd(6);
    ScriptedApic apic([](int) { return -1; });
    // Eight processors, siblings 2, AuthenticAMD, cpu cores 2, no physical id.
    proc.write("/proc/cpuinfo", cpuinfoText(8, [](int) {
                   return "vendor_id\t: AuthenticAMD\nsiblings\t: 2\ncpu cores\t: 2";
               }));
    // 8 processors at 2 siblings each make 4 packages, and 2 siblings over 2 cores leave 1 thread
    // per core.
    EXPECT_EQ(pcts(), (Counts{4, 2, 1}));
    // Without a cpu cores line the cores come from cpuid (6 per package,
    // which also makes the 8 processors one package).
    env.set("NUV_PCT_DEBUG", "1");
    proc.write("/proc/cpuinfo", cpuinfoText(8, [](int) { return "vendor_id\t: AuthenticAMD\nsiblings\t: 1"; }));
    testing::internal::CaptureStdout();
    Counts c = pcts();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c, (Counts{1, 6, 1}));
    EXPECT_NE(out.find("get core number per cpu form cpuinfo file failed\n"), std::string::npos) << out;
}

TEST_F(CpuDetect, MemoryOfTheMachine) {
    synthetic("pack:2 [numa(memory=1073741824)] core:1 pu:1");
    // Two nodes of 1 GiB, given to the library in bytes, come back in kilobytes: 2 * 1024 * 1024.
    EXPECT_EQ(getMaxMemFromHwloc(), uint64_t{2} * 1024 * 1024);
    dokTopologySource = {DOK_TOPO_REAL, nullptr};
    uint64_t real = getMaxMemFromHwloc();
    EXPECT_GT(real, 0u);
    EXPECT_NE(real, ~uint64_t{0});
}

TEST_F(CpuDetect, TheRealMachineHasCounts) {
    Counts c = pcts();
    EXPECT_GE(c.procs, 1);
    EXPECT_GE(c.cores, 1);
    EXPECT_GE(c.threads, 1);
    EXPECT_GE(newTotalThreads, newTotalCores);
}

TEST_F(CpuDetect, SiblingMapLinesOfTheKernelLog) {
    // A priority prefix of one or two digits is accepted, and a last line needs no newline. The
    // last log holds three near misses: text before the name, a name without an index, and a
    // prefix that is not closed.
    const struct {
        const char* log;
        int count;
    } cases[] = {
        {"", 0},
        {"cpu_sibling_map[0] = 0 1\ncpu_sibling_map[1] = 0 1\n", 2},
        {"<6>cpu_sibling_map[0] = 0\n<12>cpu_sibling_map[1] = 1", 2},
        {"<6>x cpu_sibling_map[0]\ncpu_sibling_map\n<6cpu_sibling_map[2]", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dok::countSiblingMapLines(c.log), c.count) << c.log;
}

}  // namespace
}  // namespace daemontest
