// The samplers on a VMware service console in virtual-machine mode: the
// processor count, CPU time, running virtual machines, averages and memory
// from "/proc/vmware", and the Linux samplers without the mode.
#include <gtest/gtest.h>

#include <string>

#include "comm/wire/announce_msg.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/cpu_detect.h"
#include "daemon/load/run_queue.h"
#include "daemon/load/vmware_host.h"
#include "daemon/load/xen_host.h"
#include "daemon/tests/load_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using dok::test::LogCapture;
using dok::test::ScopedHook;

// Checks what the load samplers report in virtual-machine mode, when their figures come from text
// files under "/proc/vmware". The fixture lays down a small fake tree; the tests then write or
// remove files in it, call the samplers and compare numbers, return codes and warnings. The
// averages also depend on the inherited fixed clock and 15 second exchange interval. A log capture
// has to exist before the call whose warning it checks.
class VmwareHost : public daemontest::LoadSamplerTest {
protected:
    VmwareHost() {
        proc.write("/proc/vmware/sched/ncpus", "2 logical CPUs\n1 cores\n");
        proc.write("/proc/loadavg", "3.00 2.00 1.00 1/100 42\n");
    }
    // The state is the sixth word of the second line, under "status"; nothing is given for
    // "extrasec".
    void vm(const std::string& id, const std::string& state) {
        proc.write("/proc/vmware/vm/" + id + "/cpu/status",
                   "vcpu vm type name uptime status extrasec\n0 " + id + " V vm" + id + " 12.5 " + state + "\n");
    }
    void mem(const std::string& text) { proc.write("/proc/vmware/mem", text); }

    // Set after the base class has reset the daemon state, so the mode holds when the test body
    // starts.
    ScopedHook<int> vmMode{dok_isVMMode, 1};
};

TEST_F(VmwareHost, WithoutTheModeTheConsoleIsSampledAsLinux) {
    proc.write("/proc/xen/capabilities", "control_d\n");
    proc.write("/usr/sbin/xentop", "#!/bin/sh\n");
    vm("100", "RUN");
    EXPECT_EQ(isVMwareHost(), 1);
    EXPECT_EQ(isXenHost(), 1);
    // The hypervisor files stay in place and only the mode changes: the averages must now come
    // from "/proc/loadavg", not from the one machine in RUN.
    ScopedHook<int> off{dok_isVMMode, 0};
    EXPECT_EQ(isVMwareHost(), 0);
    EXPECT_EQ(isXenHost(), 0);
    float rq = -1, a1 = -1, a15 = -1;
    ASSERT_EQ(queueLengthEx(&rq, &a1, &a15), 0);
    EXPECT_FLOAT_EQ(a1, 3.0f) << "the kernel's averages";
    EXPECT_FLOAT_EQ(a15, 1.0f);
}

TEST_F(VmwareHost, LogicalProcessorCount) {
    const struct {
        const char* text;
        // A readable file without the word "logical" gives 0, unlike the 1 assumed when the file
        // can't be opened.
        int expected;
    } cases[] = {{"4 logical CPUs\n", 4}, {"2 physical CPUs\n", 0}, {"", 0}, {"x8 logical\n", 8}};
    for (const auto& c : cases) {
        proc.write("/proc/vmware/sched/ncpus", c.text);
        EXPECT_EQ(numLogicalCPU(), c.expected) << c.text;
    }
    proc.remove("/proc/vmware/sched/ncpus");
    LogCapture log;
    EXPECT_EQ(numLogicalCPU(), 1);
    EXPECT_TRUE(log.contains("numLogicalCPU: open(/proc/vmware/sched/ncpus) failed"));
    EXPECT_TRUE(log.contains("numLogicalCPU: assuming one CPU only"));
}

TEST_F(VmwareHost, RunningMachinesAndTheirAverages) {
    vm("100", "RUN");
    vm("200", "RUN");
    vm("300", "WAIT");
    // A machine whose status shows RUN elsewhere does not count.
    proc.write("/proc/vmware/vm/400/cpu/status", "RUN RUN extrasec a b c d RUN\n");
    // This directory has no "cpu/status", so it adds nothing to the count.
    proc.write("/proc/vmware/vm/500/other", "");
    EXPECT_EQ(queueLength(), 2.0f) << "not reduced by the sampler itself";
    float rq = 0, a1 = 0, a15 = 0;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(queueLengthEx(&rq, &a1, &a15), 0);
    EXPECT_EQ(rq, 2.0f);
    // The three calls together amount to 15 seconds of smoothing from zero: 2 * (1 - e^(-15/60)) =
    // 0.4424, and 2 * (1 - e^(-15/900)) = 0.0331. Fifteen seconds for each call would bring a1 to
    // about 1.055.
    EXPECT_NEAR(a1, 0.4424f, 0.00005f);
    EXPECT_NEAR(a15, 0.0331f, 0.00005f);

    proc.remove("/proc/vmware/vm");
    LogCapture log;
    EXPECT_EQ(queueLength(), 0.0f);
    EXPECT_TRUE(log.contains("queueLength: opendir(/proc/vmware/vm) failed"));
}

TEST_F(VmwareHost, CpuTimeIsSummedWithoutTheCoreAndThreadDivision) {
    proc.write("/proc/vmware/sched/idle", "cpu idlesec usedsec\n0 100 50\n1 200 150\n2 999 999\n");
    // From a zero baseline the first differences are the file's own sums: idle 100 + 200 = 300,
    // used 50 + 150 = 200, total 500. A division by 2 * 2 would have left 75 idle.
    dok::setCpuTimeBaseline(0.0, 0.0);
    double idle = 0, total = 0;
    ASSERT_EQ(dok::cpuTimePerThread(&idle, &total, 2, 2), 0);
    EXPECT_EQ(idle, 300.0) << "two logical processors, not the third";
    EXPECT_EQ(total, 500.0);
    ASSERT_EQ(dok::cpuTimePerThread(&idle, &total, 2, 2), 0);
    EXPECT_EQ(idle, 0.0);
    EXPECT_EQ(total, 1.0) << "no time passed counts 1";

    proc.remove("/proc/vmware/sched/idle");
    LogCapture log;
    EXPECT_EQ(dok::cpuTimePerThread(&idle, &total, 1, 1), -1);
    EXPECT_TRUE(log.contains("cpuTime: open(/proc/vmware/sched/idle) failed"));
}

TEST_F(VmwareHost, MemoryAndSwapFromTheHypervisor) {
    // The number before the slash is the amount available now, which realMem and getswap read; the
    // one after it is the maximum.
    mem("Reserved machine memory: 10 Mbytes\n"
        "Unreserved machine memory: 1000 Mbytes/ 4000 Mbytes\n"
        "Unreserved swap space: 500 Mbytes/ 2000 Mbytes\n");
    EXPECT_EQ(realMem(0.0f), 998) << "less 2 megabytes";
    EXPECT_EQ(getswap(), 500.0f);
    statInfo info{};
    bool openFailed = true;
    ASSERT_EQ(dok::vmwareMemMaxima(&info, &openFailed), 0);
    EXPECT_EQ(info.maxMem, 4000);
    EXPECT_EQ(info.maxSwap, 2000);
}

TEST_F(VmwareHost, MissingLabelsAndSeparatorsAreWarned) {
    struct Case {
        std::string text;
        std::string warning;
    } cases[] = {
        {"Unreserved swap space: 500/ 2000\n",
         "initReadLoad: parameter 'Unreserved machine memory' does not exist in '/proc/vmware/mem. Please check your "
         "system configuration.'."},
        {"Unreserved machine memory: 1000 4000\nUnreserved swap space: 5/ 6\n",
         "initReadLoad: parameter 'Unreserved machine memory' does not exist in 'in /proc/vmware/mem,unreserved memory "
         "field has no slash separator.Please check your system configuration.'."},
        {"Unreserved machine memory: 1000/ 4000\nUnreserved swap space: 5 6\n",
         "initReadLoad: parameter 'Unreserved swap space' does not exist in 'in /proc/vmware/mem,unreserved swap field "
         "has no slash separator.Please check your system configuration.'."},
    };
    for (const Case& c : cases) {
        mem(c.text);
        statInfo info{};
        // Starting from 7, a 0 can only have been stored by the call: an unreadable field is
        // cleared, yet the call returns 0 because the file did open.
        info.maxMem = info.maxSwap = 7;
        bool openFailed;
        LogCapture log;
        ASSERT_EQ(dok::vmwareMemMaxima(&info, &openFailed), 0);
        EXPECT_TRUE(log.contains(c.warning)) << log.text();
        EXPECT_TRUE(info.maxMem == 0 || info.maxSwap == 0) << c.text;
    }

    // Without the colon both readers give 0; realMem does not go on to deduct its 2 megabytes and
    // return -2.
    mem("Unreserved machine memory 1000\nUnreserved swap space 500\n");
    LogCapture log;
    EXPECT_EQ(realMem(0.0f), 0);
    EXPECT_EQ(getswap(), 0.0f);
    EXPECT_TRUE(log.contains("realMem: parameter 'Unreserved machine memory' does not exist in 'in /proc/vmware/mem,"
                             "unreserved memory field has no : symbol.Please check your system configuration.'."));
    EXPECT_TRUE(log.contains("getswap: parameter 'Unreserved swap space' does not exist in 'in /proc/vmware/mem,"
                             "unreserved swap space field has no : symbol.Please check your system configuration'."));

    proc.remove("/proc/vmware/mem");
    statInfo info{};
    bool openFailed = false;
    EXPECT_EQ(dok::vmwareMemMaxima(&info, &openFailed), -1);
    EXPECT_TRUE(openFailed);
    EXPECT_TRUE(log.contains("initReadLoad: open(/proc/vmware/mem) failed"));
}

TEST_F(VmwareHost, ProcessorCountForTheDetection) {
    const struct {
        const char* text;
        // The physical count wins over the cores, and the cores stand in when it is absent; the
        // logical 8 is not taken.
        int expected;
    } cases[] = {{"8 logical\n2 physical\n4 cores\n", 2}, {"8 logical\n4 cores\n", 4}};
    for (const auto& c : cases) {
        proc.write("/proc/vmware/sched/ncpus", c.text);
        int procs = -1;
        ASSERT_EQ(dok::hypervisorHostPcts(&procs), 0);
        EXPECT_EQ(procs, c.expected) << c.text;
    }
    // With neither label the call still succeeds, with a count of 0 and a warning; -1 is the
    // answer once the mode is off.
    proc.write("/proc/vmware/sched/ncpus", "8 logical\n");
    LogCapture log;
    int procs = -1;
    ASSERT_EQ(dok::hypervisorHostPcts(&procs), 0);
    EXPECT_EQ(procs, 0);
    EXPECT_TRUE(log.contains("getPcts: parameter 'physical and cores' does not exist in '/proc/vmware/sched/ncpus'."));

    ScopedHook<int> off{dok_isVMMode, 0};
    EXPECT_EQ(dok::hypervisorHostPcts(&procs), -1);
}

}  // namespace
