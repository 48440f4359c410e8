// The sources of the processor counts in their order, the hardware-locality
// counts and the machine's memory.
#include "daemon/load/cpu_detect.h"

#include <sys/klog.h>
#include <vector>

#include "base/log.h"
#include "base/log_mask.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/load/cpuid_apic.h"
#include "daemon/load/cpuinfo_file.h"
#include "daemon/load/hwloc_source.h"
#include "daemon/load/topology_tree.h"

// Works out the machine's processors, cores per processor and threads per core, and its memory in
// KiB. getPcts takes the first source that answers: hardware locality, the hypervisor, CPUID, then
// the cpuinfo file. The hardware-locality step also stores machine-wide totals in the two globals
// here, which start at 1. Counting sibling-map lines in the kernel log is a separate path that
// getPcts does not use.
int newTotalCores = 1;
int newTotalThreads = 1;

namespace {

// Objects of a type: 0 when the type is absent, -1 when it sits at several
// depths.
int countOfType(hwloc_topology_t topology, hwloc_obj_type_t type) {
    int depth = hwloc_get_type_depth(topology, type);
    if (depth == HWLOC_TYPE_DEPTH_UNKNOWN)
        return 0;
    if (depth == HWLOC_TYPE_DEPTH_MULTIPLE)
        return -1;
    return static_cast<int>(hwloc_get_nbobjs_by_depth(topology, depth));
}

// Total memory in KiB of the NUMA nodes at and below the object.
uint64_t numaMemoryKiB(hwloc_obj_t object) {
    if (object->type == HWLOC_OBJ_NUMANODE)
        return object->total_memory >> 10;
    uint64_t sum = 0;
    // NUMA nodes hang off an object's memory children, not its normal ones, so both lists are
    // walked.
    for (hwloc_obj_t m = object->memory_first_child; m != nullptr; m = m->next_sibling)
        sum += numaMemoryKiB(m);
    for (hwloc_obj_t c = object->first_child; c != nullptr; c = c->next_sibling)
        sum += numaMemoryKiB(c);
    return sum;
}

constexpr int kKernelLogMax = 16392;
constexpr int kSyslogActionReadAll = 3;

}  // namespace

int getPctsFromHwloc(int* procs, int* cores, int* threads) {
    dok::HwlocTopology topology = dok::loadWholeSystemTopology();
    if (!topology)
        return -1;
    int sockets = countOfType(topology.get(), HWLOC_OBJ_PACKAGE);
    int coreTotal = countOfType(topology.get(), HWLOC_OBJ_CORE);
    int threadTotal = countOfType(topology.get(), HWLOC_OBJ_PU);
    // Only a type found at several depths rejects the source; an absent type passes on as 0 to
    // reCalcTotalPCT, which may change all three totals.
    if (sockets < 0 || coreTotal < 0 || threadTotal < 0)
        return -1;
    DOK_DEBUG_LOG_FLAG(LC2_TOPOLOGY, LOG_DEBUG2, "%s: <raw data>, total procs %d, total cores %d, total threads %d",
                       "getPctsFromHwloc", sockets, coreTotal, threadTotal);
    if (reCalcTotalPCT(&sockets, &coreTotal, &threadTotal) != 0)
        return -1;
    // Globals and outputs are written only once every check has passed, so a -1 leaves both
    // untouched. The globals hold totals, the outputs ratios: 2 sockets, 16 cores and 32 threads
    // store 16 and 32 but return 2, 8 and 2.
    newTotalCores = coreTotal;
    newTotalThreads = threadTotal;
    *procs = sockets;
    *cores = coreTotal / sockets;
    *threads = threadTotal / coreTotal;
    return 0;
}

uint64_t getMaxMemFromHwloc(void) {
    dok::HwlocTopology topology = dok::loadWholeSystemTopology();
    // A failed load yields the largest 64-bit value, not 0.
    if (!topology)
        return ~static_cast<uint64_t>(0);
    hwloc_obj_t root = hwloc_get_root_obj(topology.get());
    if (root->type == HWLOC_OBJ_MACHINE)
        return root->total_memory >> 10;
    return numaMemoryKiB(root);
}

void getPcts(int* procs, int* cores, int* threads) {
    int scratch[3] = {1, 1, 1};
    // A caller may pass null for a count it does not want; scratch takes it, so the sources can
    // write through all three pointers.
    if (procs == nullptr)
        procs = &scratch[0];
    if (cores == nullptr)
        cores = &scratch[1];
    if (threads == nullptr)
        threads = &scratch[2];
    if (getPctsFromHwloc(procs, cores, threads) == 0)
        return;
    int hostProcs = 0;
    if (dok::hypervisorHostPcts(&hostProcs) == 0) {
        // The hypervisor's sources give processors only.
        *procs = hostProcs;
        *cores = 1;
        *threads = 1;
        return;
    }
    if (pcts_cpuid(procs, cores, threads) >= 0)
        return;
    *procs = numCpus_cpuinfo();
    int perProc = numCoresPerCPU_cpuinfo();
    if (perProc == -1) {
        dok::pctDebug("get core number per cpu form cpuinfo file failed\n");
        perProc = CoreNumPerCpu();
    }
    *cores = perProc;
    *threads = 1;
}

int dok::countSiblingMapLines(std::string_view log) {
    int count = 0;
    while (!log.empty()) {
        size_t end = log.find('\n');
        std::string_view line = log.substr(0, end);
        // Drops a leading "<digits>" level: "<6>cpu_sibling_map[0]" loses three characters and
        // then matches. Without the closing '>' the line stays whole.
        if (line.size() > 1 && line[0] == '<') {
            size_t i = 1;
            while (i < line.size() && line[i] >= '0' && line[i] <= '9')
                i++;
            if (i < line.size() && line[i] == '>')
                line.remove_prefix(i + 1);
        }
        if (line.substr(0, 16) == "cpu_sibling_map[")
            count++;
        // The last line may lack a newline; it has been counted by now.
        if (end == std::string_view::npos)
            break;
        log.remove_prefix(end + 1);
    }
    return count;
}

int ht_os_cpus(void) {
    std::vector<char> buf(kKernelLogMax);
    int n = klogctl(kSyslogActionReadAll, buf.data(), kKernelLogMax);
    if (n < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", "ht_os_cpus", "klogctl", "SYSLOG_ACTION_READ_ALL");
        return -1;
    }
    // klogctl returns the bytes read and adds no terminator, so the view is bounded by n. A result
    // of 0 means no matching lines, -1 a failed read.
    return dok::countSiblingMapLines(std::string_view(buf.data(), static_cast<size_t>(n)));
}

void dok::resetCpuDetect(void) {
    newTotalCores = newTotalThreads = 1;
}
