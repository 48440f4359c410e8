// The cpuid readings (vendor, cores per package, brand string), the APIC
// field masks with and without the topology leaf and under the environment
// overrides, the APIC enumeration's counting, and the binding of each
// processor with the affinity put back.
#include <gtest/gtest.h>

#include <csignal>
#include <sched.h>

#include "daemon/load/cpuid_apic.h"
#include "daemon/tests/cpu_fixture.h"
#include "tests/support/log_capture.h"

namespace daemontest {
namespace {

using CpuidApic = CpuTest;

// The tests climb from bit widths and single cpuid leaves to the masks that split an APIC
// identifier into thread, core and package fields, then to pcts_cpuid, which counts what those
// fields hold over the configured processors. FakeCpuid supplies the registers and ScriptedApic
// the identifier of a processor, so the counting runs without binding the thread. The binding
// tests near the end leave ScriptedApic out and call getapicid on the machine's real processors.
// Affinity and the SIGSEGV handler outlive a test, so the tests that change them put them back.
TEST_F(CpuidApic, BitWidthCountsSignificantBits) {
    const struct {
        unsigned x;
        int width;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}, {255, 8}, {0x80000000u, 32}, {~0u, 32}};
    for (const auto& c : cases)
        EXPECT_EQ(dok::bitWidth(c.x), c.width) << c.x;
}

TEST_F(CpuidApic, CoresPerPackageByVendor) {
    const struct {
        const char* what;
        std::function<void(FakeCpuid&)> cpu;
        int cores;
    } cases[] = {
        {"AMD from leaf 0x80000008", [](FakeCpuid& f) { f.amd(6); }, 6},
        {"AMD without the extended leaf",
         [](FakeCpuid& f) {
             f.amd(6);
             // Lowers the highest extended leaf to 0x80000007, so that leaf 0x80000008 with its
             // core count is out of reach and the answer falls back to 1.
             f.set(0x80000000u, {0x80000007u, 0, 0, 0});
         },
         1},
        {"Intel topology leaf: 16 per package / 2 per core", [](FakeCpuid& f) { f.intelTopology(1, 4, 2, 16); }, 8},
        {"Intel leaf 4", [](FakeCpuid& f) { f.intelLegacy(8, 4); }, 4},
        {"Intel with only leaves 0 to 3",
         [](FakeCpuid& f) {
             f.intelLegacy(8, 4);
             // The highest basic leaf becomes 3: leaf 4 still holds 4 cores but must not be asked,
             // hence 1.
             f.vendor("GenuineIntel", 3);
         },
         1},
        {"Pentium D brand forces 2",
         [](FakeCpuid& f) {
             // Leaf 4 reports one core here, so the 2 can come from the brand alone.
             f.intelLegacy(2, 1);
             f.brand("  Intel(R) Pentium(R) D CPU 3.00GHz");
         },
         2},
        {"another vendor", [](FakeCpuid& f) { f.vendor("CentaurHauls", 11); }, 1},
    };
    for (const auto& c : cases) {
        // A new fake for each case, so that leaves set by one case do not answer in the next.
        FakeCpuid cpu;
        c.cpu(cpu);
        EXPECT_EQ(CoreNumPerCpu(), c.cores) << c.what;
    }
}

TEST_F(CpuidApic, BrandStringDropsLeadingBlanks) {
    FakeCpuid cpu;
    cpu.intelLegacy(1, 1);
    cpu.brand("   Intel(R) Xeon(R) CPU E5-2670");
    FillNameString();
    EXPECT_STREQ(NameString, "Intel(R) Xeon(R) CPU E5-2670");
    // The brand text lies in leaves 0x80000002 to 0x80000004. With the highest at 0x80000003 it
    // cannot be read whole, and NameString must be emptied rather than keep the name of the call
    // before.
    cpu.set(0x80000000u, {0x80000003u, 0, 0, 0});
    FillNameString();
    EXPECT_STREQ(NameString, "");
}

TEST_F(CpuidApic, TopologyLeafOnlyOnIntelThatDescribesTheThreadLevel) {
    FakeCpuid cpu;
    cpu.intelTopology(1, 4, 2, 16);
    EXPECT_TRUE(dok::hasTopologyLeaf());
    // Level type 1 (thread) stays in ECX while EBX, the number of logical processors at that
    // level, is 0: such a leaf describes nothing usable. Each refusal below starts again from a
    // full topology, so that one thing at a time is wrong.
    cpu.set(11, 0, {1, 0, 1u << 8, 0});
    EXPECT_FALSE(dok::hasTopologyLeaf()) << "EBX 0";
    cpu.intelTopology(1, 4, 2, 16);
    cpu.vendor("GenuineIntel", 10);
    EXPECT_FALSE(dok::hasTopologyLeaf()) << "highest leaf 10";
    cpu.intelTopology(1, 4, 2, 16);
    cpu.vendor("AuthenticAMD", 11);
    EXPECT_FALSE(dok::hasTopologyLeaf()) << "not Intel";
}

TEST_F(CpuidApic, MasksFromCpuidAndTheirOverrides) {
    // Thread bits lie lowest, core bits above them, and the package takes the rest. With 8 logical
    // processors and 4 cores, the 2 threads per core need bit 0 (0x1), the 4 cores bits 1 and 2
    // (0x6), and the package starts at bit 3 (~0x7).
    const struct {
        const char* what;
        std::function<void(FakeCpuid&)> cpu;
        std::vector<std::pair<const char*, const char*>> env;
        dok::ApicMasks masks;
    } cases[] = {
        {"topology leaf: thread shift 1, core level shift 5", [](FakeCpuid& f) { f.intelTopology(1, 5, 2, 32); }, {},
         {0x1, 0x1e, 0xffffffe0u, 1, 5}},
        {"topology leaf without a core level", [](FakeCpuid& f) {
             f.intelTopology(1, 5, 2, 32);
             // With an empty core level there are no core bits, and the package field starts right
             // after the thread bit, at shift 1 instead of 5.
             f.set(11, 1, {0, 0, 0, 0});
         },
         {}, {0x1, 0x0, 0xfffffffeu, 1, 1}},
        {"leaf 1 and leaf 4: 8 per package, 4 cores", [](FakeCpuid& f) { f.intelLegacy(8, 4); }, {},
         {0x1, 0x6, ~0x7u, 1, 3}},
        {"no multi-threading flag: one per package", [](FakeCpuid& f) { f.intelLegacy(1, 4); }, {},
         {0x0, 0x0, ~0x0u, 0, 0}},
        {"NUV_PCT_LPP and NUV_PCT_NC replace the topology leaf", [](FakeCpuid& f) { f.intelTopology(1, 5, 2, 32); },
         {{"NUV_PCT_LPP", "16"}, {"NUV_PCT_NC", "4"}}, {0x3, 0xc, ~0xfu, 2, 4}},
        {"NUV_PCT_NT replaces threads per core", [](FakeCpuid& f) { f.intelLegacy(8, 4); }, {{"NUV_PCT_NT", "4"}},
         {0x3, 0xc, ~0xfu, 2, 4}},
        {"fewer logical processors than cores: lpp = nc", [](FakeCpuid& f) { f.intelLegacy(1, 1); },
         {{"NUV_PCT_LPP", "2"}, {"NUV_PCT_NC", "4"}}, {0x0, 0x3, ~0x3u, 0, 2}},
        {"NUV_PCT_NT alone leaves the topology leaf", [](FakeCpuid& f) { f.intelTopology(1, 5, 2, 32); },
         {{"NUV_PCT_NT", "8"}}, {0x1, 0x1e, 0xffffffe0u, 1, 5}},
    };
    for (const auto& c : cases) {
        // Variables left from the case before would spoil the next: the last case expects the
        // topology leaf to stand, which NUV_PCT_LPP and NUV_PCT_NC would replace.
        dok::test::EnvGuard caseEnv;
        for (const auto& [name, value] : c.env)
            caseEnv.set(name, value);
        FakeCpuid cpu;
        c.cpu(cpu);
        // The overrides work out the same way: 16 logical processors over 4 cores are 4 threads,
        // so 2 thread bits (0x3), 2 core bits (0xc) and the package at shift 4. With 2 logical
        // processors raised to 4 cores there is 1 thread per core, so no thread bit, core bits 0x3
        // and shift 2.
        dok::ApicMasks m = dok::getApicMasks();
        EXPECT_EQ(m.threadMask, c.masks.threadMask) << c.what;
        EXPECT_EQ(m.coreMask, c.masks.coreMask) << c.what;
        EXPECT_EQ(m.packageMask, c.masks.packageMask) << c.what;
        EXPECT_EQ(m.threadShift, c.masks.threadShift) << c.what;
        EXPECT_EQ(m.packageShift, c.masks.packageShift) << c.what;
    }
}

TEST_F(CpuidApic, UnevenCoresAreTraced) {
    FakeCpuid cpu;
    // 6 logical processors over 4 cores would be 1.5 threads per core.
    cpu.intelLegacy(6, 4);
    dok::test::LogCapture log(LC_TRACE);
    dok::getApicMasks();
    EXPECT_TRUE(log.contains("cores per proc doesn't evenly divide logical procs.")) << log.text();
}

// Enumerations over every configured processor; the identifiers are
// functions of the processor number so that the counts hold on any machine
// with at least the processors a case needs.
TEST_F(CpuidApic, EnumerationCountsPackagesCoresAndThreads) {
    int lp = configuredCpus();
    if (lp < 4)
        GTEST_SKIP() << "needs 4 configured processors, has " << lp;
    FakeCpuid cpu;
    cpu.intelTopology(1, 2, 2, 4);  // 2 threads per core, 2 cores per package
    // The identifier is the processor number: bit 0 is the thread, bit 1 the core, the rest the
    // package. Processor 5 (binary 101) is thread 1 of core 0 in package 1.
    ScriptedApic apic([](int n) { return n; });
    int procs = 0, cores = 0, threads = 0;
    ASSERT_EQ(pcts_cpuid(&procs, &cores, &threads), 0);
    // Rounded up, as a partly filled package counts too: 6 processors fill package 0 and open
    // package 1, and (6 + 3) / 4 is 2.
    EXPECT_EQ(procs, (lp + 3) / 4);
    EXPECT_EQ(cores, 2);
    EXPECT_EQ(threads, 2);
    EXPECT_EQ(static_cast<int>(apic.asked().size()), lp);
}

TEST_F(CpuidApic, DuplicateIdentifiersCountPackagesFromProcessors) {
    int lp = configuredCpus();
    FakeCpuid cpu;
    // The masks allow 2 threads and 2 cores, but the counts follow the identifiers seen. When
    // these repeat, the packages are the processors divided by cores times threads: with 8
    // processors, 8 / (1 * 1) is 8 in the first block and 8 / (1 * 2) is 4 in the second.
    cpu.intelTopology(1, 2, 2, 4);
    {
        // Every processor reports 0: one package by the field, lp by the rule.
        ScriptedApic apic([](int) { return 0; });
        int procs = 0, cores = 0, threads = 0;
        ASSERT_EQ(pcts_cpuid(&procs, &cores, &threads), 0);
        EXPECT_EQ(procs, lp);
        EXPECT_EQ(cores, 1);
        EXPECT_EQ(threads, 1);
    }
    // An odd number of processors would not divide evenly into packages of two threads.
    if (lp % 2 == 0) {
        // Two threads per core in one core of one package: lp / 2 packages.
        ScriptedApic apic([](int n) { return n % 2; });
        int procs = 0, cores = 0, threads = 0;
        ASSERT_EQ(pcts_cpuid(&procs, &cores, &threads), 0);
        EXPECT_EQ(procs, lp / 2);
        EXPECT_EQ(cores, 1);
        EXPECT_EQ(threads, 2);
    }
}

TEST_F(CpuidApic, FewerIdentifiersThanProcessorsAskCpuinfo) {
    if (configuredCpus() < 3)
        GTEST_SKIP() << "needs 3 configured processors";
    FakeCpuid cpu;
    cpu.intelLegacy(1, 1);
    // Of 16 processors, i / 8 puts 8 in each of 2 packages; 8 over 4 cores are 2 threads per core.
    auto apic = countsFromCpuinfo(cpuinfoText(16, [](int i) {
        return "physical id\t: " + std::to_string(i / 8) + "\ncpu cores\t: 4";
    }));
    int procs = 0, cores = 0, threads = 0;
    EXPECT_EQ(pcts_cpuid(&procs, &cores, &threads), 0);
    EXPECT_EQ(procs, 2);
    EXPECT_EQ(cores, 4);
    EXPECT_EQ(threads, 2);
}

TEST_F(CpuidApic, ABindingFailureEndsTheEnumeration) {
    if (configuredCpus() < 2)
        GTEST_SKIP() << "needs 2 configured processors";
    FakeCpuid cpu;
    cpu.intelLegacy(1, 1);
    // Processor 1 cannot be bound. The list of asked processors must then end with it, and the
    // count passed in as 7 must stay, so that a caller does not take a partial enumeration for a
    // result.
    ScriptedApic apic([](int n) { return n == 1 ? -1 : n; });
    int procs = 7, cores = 7, threads = 7;
    EXPECT_EQ(pcts_cpuid(&procs, &cores, &threads), -1);
    EXPECT_EQ(apic.asked(), (std::vector<int>{0, 1}));
    EXPECT_EQ(procs, 7);
}

TEST_F(CpuidApic, GuestsCountConfiguredProcessorsWithoutEnumerating) {
    FakeCpuid cpu;
    // An enumeration would fail on its first reading, so the return of 0 shows that the guest
    // check comes before it.
    ScriptedApic apic([](int) { return -1; });
    for (const char* guest : {"xen", "vmware"}) {
        SCOPED_TRACE(guest);
        if (std::string(guest) == "xen")
            proc.write("/proc/xen/capabilities", "");
        else
            dok::keepInsideVmware(1);
        int procs = 0, cores = 0, threads = 0;
        EXPECT_EQ(pcts_cpuid(&procs, &cores, &threads), 0);
        EXPECT_EQ(procs, configuredCpus());
        EXPECT_EQ(cores, 1);
        EXPECT_EQ(threads, 1);
        EXPECT_TRUE(apic.asked().empty());
        // Both signs are taken away after each round, or the Xen file would still answer in the
        // VMware round.
        proc.remove("/proc/xen");
        dok::keepInsideVmware(0);
    }
}

TEST_F(CpuidApic, DebugPrintsTheIdentifiers) {
    FakeCpuid cpu;
    cpu.intelLegacy(1, 1);
    env.set("NUV_PCT_DEBUG", "1");
    ScriptedApic apic([](int n) { return n; });
    testing::internal::CaptureStdout();
    int procs = 0, cores = 0, threads = 0;
    pcts_cpuid(&procs, &cores, &threads);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("cpu 0: apic id 0x0"), std::string::npos) << out;
    // With one logical processor and one core there are no thread or core bits, and the whole
    // identifier is the package.
    EXPECT_NE(out.find("thread mask 0x0, core mask 0x0, package mask 0xffffffff"), std::string::npos) << out;
}

// ---- Binding each processor -------------------------------------------------

std::vector<int> affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set))
            cpus.push_back(i);
    return cpus;
}

void setAffinity(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
}

// Restores the test thread's affinity when the test ends.
class AffinityGuard {
public:
    AffinityGuard() : saved_(affinity()) {}
    // Runs also when an ASSERT leaves the test early, so that a narrowed affinity does not reach
    // the tests after it.
    ~AffinityGuard() { setAffinity(saved_); }
    const std::vector<int>& saved() const { return saved_; }

private:
    std::vector<int> saved_;
};

TEST_F(CpuidApic, EachBindingRunsOnItsProcessorAndPutsTheAffinityBack) {
    AffinityGuard guard;
    FakeCpuid cpu;
    cpu.intelLegacy(1, 1);
    // Leaf 1 reports the processor the reading runs on as its identifier.
    cpu.dynamic = [](unsigned leaf, unsigned, FakeCpuid::Regs& r) {
        if (leaf != 1)
            return false;
        // Bits 24 to 31 of EBX in leaf 1 hold the APIC identifier; on processor 5 this gives
        // 0x05000000. As it is taken from sched_getcpu, a matching answer proves that the thread
        // really ran there.
        r = {0, static_cast<unsigned>(sched_getcpu()) << 24, 0, 0};
        return true;
    };
    // Limited to the processors this thread may use, since a container or cpuset can withhold some
    // of the configured ones and binding to those would fail.
    const std::vector<int> allowed = guard.saved();
    ASSERT_FALSE(allowed.empty());
    for (int n : allowed) {
        if (n > 255)
            break;  // leaf 1 carries eight bits
        EXPECT_EQ(dok::getapicid(n), n);
        EXPECT_EQ(affinity(), allowed) << "after cpu " << n;
    }
    // A narrower affinity comes back as it was, not as every processor.
    if (allowed.size() >= 2) {
        // The thread is held to one processor and the identifier of another is asked for, so
        // getapicid has to leave the affinity it was given and then return to exactly that one.
        setAffinity({allowed[0]});
        EXPECT_EQ(dok::getapicid(allowed[1]), allowed[1]);
        EXPECT_EQ(affinity(), std::vector<int>{allowed[0]});
        setAffinity(allowed);
    }
}

TEST_F(CpuidApic, FailedBindingsPutTheAffinityBackToo) {
    AffinityGuard guard;
    FakeCpuid cpu;
    cpu.intelLegacy(1, 1);
    dok::test::LogCapture log;
    // 4095 is no processor here; 4096 and -1 lie outside the mask and are
    // never bound to.
    for (int n : {dok::kApicMaxCpus - 1, dok::kApicMaxCpus, dok::kApicMaxCpus + 100, -1}) {
        // On a machine with that many configured processors 4095 could exist, and the binding
        // might succeed.
        if (n == dok::kApicMaxCpus - 1 && configuredCpus() >= dok::kApicMaxCpus)
            continue;
        EXPECT_EQ(dok::getapicid(n), -1) << n;
        EXPECT_EQ(affinity(), guard.saved()) << n;
    }
    // Errno 22 is EINVAL, the kernel's answer to a mask without a usable processor. It comes from
    // 4095, the one number of the four that is handed to the kernel.
    EXPECT_TRUE(log.contains("getapicid: system setaffinity failed with errno <22>.")) << log.text();
}

// ---- The VMware probe -------------------------------------------------------

void sentinelHandler(int) {}

TEST_F(CpuidApic, VmwareProbeAnswersNoHereRestoresTheHandlerAndKeepsItsAnswer) {
    struct sigaction sentinel = {}, before = {}, after = {};
    // A handler of the test's own, so that one put back by the probe can be told from the default
    // action.
    sentinel.sa_handler = sentinelHandler;
    sigemptyset(&sentinel.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &sentinel, &before), 0);
    // -1 means no answer is kept yet, so the next call has to probe.
    dok::keepInsideVmware(-1);
    EXPECT_EQ(inside_vmware(), 0);
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_handler, &sentinelHandler);
    sigaction(SIGSEGV, &before, nullptr);
    // The kept answer is given without probing again.
    dok::keepInsideVmware(1);
    EXPECT_EQ(inside_vmware(), 1);
    EXPECT_EQ(inside_vmware(), 1);
}

TEST_F(CpuidApic, VmwareProbePrintsTheRegistersWhenDebugging) {
    env.set("NUV_PCT_DEBUG", "");
    // With an answer kept, the probe would not run and nothing would be printed.
    dok::keepInsideVmware(-1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(inside_vmware(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("reg dumps:\n\teax:0x"), std::string::npos) << out;
    EXPECT_NE(out.find("\tedx:0x"), std::string::npos) << out;
}

}  // namespace
}  // namespace daemontest
