// Shared by the processor-detection, topology-tree and processor-count
// tests: a processor whose cpuid leaves a test writes, scripted APIC
// identifiers, trees compared as text, and a fixture that starts every test
// from the state of a new process with a fake kernel-file tree, no guest
// and no environment overrides.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/seams.h"
#include "base/topology.h"
#include "daemon/load/cpu_detect.h"
#include "daemon/load/guest_probe.h"
#include "daemon/load/ncpus.h"
#include "daemon/load/topology_tree.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_proc.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/topology.h"

namespace daemontest {

// A processor that answers cpuid from a table of leaves (missing leaves give
// zeros), or from a function a test supplies, while the object lives.
class FakeCpuid {
public:
    using Regs = std::array<unsigned, 4>;  // EAX, EBX, ECX, EDX

    FakeCpuid() : hook_(dokCpuidHook, &FakeCpuid::answer) { current() = this; }
    ~FakeCpuid() { current() = nullptr; }
    FakeCpuid(const FakeCpuid&) = delete;
    FakeCpuid& operator=(const FakeCpuid&) = delete;

    void set(unsigned leaf, unsigned subleaf, Regs regs) { table_[{leaf, subleaf}] = regs; }
    void set(unsigned leaf, Regs regs) { set(leaf, 0, regs); }
    // Answers every leaf it gives a value for; the table answers the rest.
    std::function<bool(unsigned leaf, unsigned subleaf, Regs& regs)> dynamic;

    // Leaf 0: the highest basic leaf and the twelve-character vendor.
    void vendor(const char* name, unsigned maxBasic) {
        unsigned w[3];
        memcpy(w, name, 12);
        set(0, {maxBasic, w[0], w[2], w[1]});
    }
    // An Intel processor with the topology leaf: threadShift bits of thread
    // field, packageShift bits below the package field.
    void intelTopology(unsigned threadShift, unsigned packageShift, unsigned threadsPerCore, unsigned perPackage) {
        vendor("GenuineIntel", 11);
        set(11, 0, {threadShift, threadsPerCore, 1u << 8, 0});
        set(11, 1, {packageShift, perPackage, (2u << 8) | 1, 0});
        set(11, 2, {0, 0, 2, 0});
    }
    // An Intel processor without it: lpp logical processors per package
    // (leaf 1) and cores per package (leaf 4).
    void intelLegacy(unsigned lpp, unsigned cores) {
        vendor("GenuineIntel", 4);
        set(1, {0, lpp << 16, 0, lpp > 1 ? 1u << 28 : 0});
        set(4, {(cores - 1) << 26, 0, 0, 0});
    }
    // An AMD processor reporting cores per package in leaf 0x80000008.
    void amd(unsigned cores) {
        vendor("AuthenticAMD", 1);
        set(0x80000000u, {0x80000008u, 0, 0, 0});
        set(0x80000008u, {0, 0, cores - 1, 0});
    }
    // The brand string of leaves 0x80000002 to 0x80000004.
    void brand(const std::string& text) {
        char raw[48] = {};
        memcpy(raw, text.data(), std::min(text.size(), sizeof raw));
        auto it = table_.find({0x80000000u, 0});
        if (it == table_.end() || it->second[0] < 0x80000004u)
            set(0x80000000u, {0x80000004u, 0, 0, 0});
        for (unsigned i = 0; i < 3; i++) {
            Regs r;
            memcpy(r.data(), raw + 16 * i, 16);
            set(0x80000002u + i, r);
        }
    }

private:
    static FakeCpuid*& current() {
        static FakeCpuid* fake = nullptr;
        return fake;
    }
    static void answer(unsigned leaf, unsigned subleaf, unsigned regs[4]) {
        Regs r = {0, 0, 0, 0};
        FakeCpuid* f = current();
        if (f != nullptr && !(f->dynamic && f->dynamic(leaf, subleaf, r))) {
            auto it = f->table_.find({leaf, subleaf});
            if (it != f->table_.end())
                r = it->second;
        }
        memcpy(regs, r.data(), sizeof r);
    }

    std::map<std::pair<unsigned, unsigned>, Regs> table_;
    dok::test::ScopedHook<void (*)(unsigned, unsigned, unsigned*)> hook_;
};

// APIC identifiers given by a function of the processor number (-1 a
// binding failure), with the processors asked recorded.
class ScriptedApic {
public:
    explicit ScriptedApic(std::function<int(int)> ids) : hook_(dokApicIdHook, &ScriptedApic::answer) {
        current() = this;
        ids_ = std::move(ids);
    }
    ~ScriptedApic() { current() = nullptr; }
    ScriptedApic(const ScriptedApic&) = delete;
    ScriptedApic& operator=(const ScriptedApic&) = delete;
    const std::vector<int>& asked() const { return asked_; }

private:
    static ScriptedApic*& current() {
        static ScriptedApic* s = nullptr;
        return s;
    }
    static int answer(int cpu) {
        ScriptedApic* s = current();
        s->asked_.push_back(cpu);
        return s->ids_(cpu);
    }
    std::function<int(int)> ids_;
    std::vector<int> asked_;
    dok::test::ScopedHook<int (*)(int)> hook_;
};

// The configured processors, as the enumeration counts them.
inline int configuredCpus() {
    long n = sysconf(_SC_NPROCESSORS_CONF);
    return n < 1 ? 1 : static_cast<int>(n);
}

using dok::test::Tree;

// "Host0(NUMA0(Socket0(CacheL2(core0(PU0 PU1)))))": kinds and indices,
// children in brackets, a Cache with its level.
inline std::string shape(xtree* t) {
    return dok::test::treeShape(t, true);
}

// The int value of an attribute, or -1 when the node has none.
inline int intAttr(xtree* node, int key) {
    xattr* a = xtree_get_attr(node, key);
    return a != nullptr && a->data.type == XDATA_INT ? a->data.v.i : -1;
}
// The float value of an attribute, or -1 when the node has none.
inline double floatAttr(xtree* node, int key) {
    xattr* a = xtree_get_attr(node, key);
    return a != nullptr && a->data.type == XDATA_FLOAT ? a->data.v.f : -1.0;
}

// Every test starts as a new process would: the counts in use 1, no local
// tree, no guest, an empty kernel-file tree, a topology source the test
// chooses (the real machine by default), no environment overrides of the
// counts. A fixture of its own base (a model of hosts, say) takes this as a
// second base.
class CpuState {
protected:
    CpuState() {
        for (const char* name : {"QAL_NCPUS", "QAL_NCORES_PER_PROC", "QAL_NTHREADS_PER_CORE", "NUV_PCT_LPP",
                                 "NUV_PCT_NC", "NUV_PCT_NT", "NUV_PCT_DEBUG", "QAL_SIBLINGS_ADJUST"})
            env.unset(name);
        reset();
        dok::keepInsideVmware(0);
    }
    ~CpuState() {
        reset();
        dok::keepInsideVmware(-1);
    }
    CpuState(const CpuState&) = delete;
    CpuState& operator=(const CpuState&) = delete;

    static void reset() {
        destroyTopHost();
        dok::resetNcpus();
        newTotalCores = newTotalThreads = 1;
    }
    // The library's view is the synthetic description.
    // (The scoped hook below puts the source back.)
    static void synthetic(const char* description) { dokTopologySource = {DOK_TOPO_SYNTHETIC, description}; }
    static void xmlFile(const char* path) { dokTopologySource = {DOK_TOPO_XML, path}; }
    static void libraryFails() { dokTopologySource = {DOK_TOPO_FAIL, nullptr}; }

    // With the library failing: the enumeration finds fewer identifiers
    // than processors (processor 0 alone in its package, the others two to
    // a package), so the counts come from getPCTFromCPUINFO over cpuinfo.
    // Needs 3 configured processors or more.
    std::unique_ptr<ScriptedApic> countsFromCpuinfo(const std::string& cpuinfo) {
        libraryFails();
        env.set("NUV_PCT_LPP", "2");
        env.set("NUV_PCT_NC", "2");
        proc.write("/proc/cpuinfo", cpuinfo);
        return std::make_unique<ScriptedApic>([](int n) { return n == 0 ? 0 : n + 1; });
    }

    // "processor : n" lines, each followed by the given lines.
    static std::string cpuinfoText(int processors, const std::function<std::string(int)>& perProcessor) {
        std::string text;
        for (int i = 0; i < processors; i++)
            text += "processor\t: " + std::to_string(i) + "\n" + perProcessor(i) + "\n";
        return text;
    }

    dok::test::EnvGuard env;
    dok::test::FakeProc proc;
    dok::test::ScopedHook<dokTopologySourceSpec> source{dokTopologySource, dokTopologySourceSpec{DOK_TOPO_REAL, nullptr}};
};

class CpuTest : public ::testing::Test, protected CpuState {};

}  // namespace daemontest
