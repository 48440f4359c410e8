// The samplers' sources on a VMware service console in virtual-machine mode:
// the hypervisor's "/proc/vmware" files instead of the console's own.
#pragma once

#include <string_view>

struct statInfo;

// 1 when the daemon runs in virtual-machine mode and "/proc/vmware" can be
// opened (under the kernel-file root), else 0. Evaluated at every call.
int isVMwareHost(void);

// The number of logical processors of the VMware host: the integer two
// characters before "logical" in "/proc/vmware/sched/ncpus", 0 when the word
// is missing, 1 (logged) when the file cannot be opened or read.
int numLogicalCPU(void);

namespace dok {

// The idle and total CPU time of every logical processor summed from
// "/proc/vmware/sched/idle" (no division by cores or threads). 0; -1, logged
// as "<caller>: <step>(<file>) failed, ...", when the file cannot be read.
int vmwareCpuTime(const char* caller, double* idle, double* total);

// The number of running virtual machines: those whose "cpu/status" shows RUN
// as the sixth word after "extrasec". 0, logged, when "/proc/vmware/vm"
// cannot be listed.
float vmwareQueueLength();

// queueLengthEx on a VMware host: *rq the run queue, *avg1 and *avg15 the
// kept averages moved towards it; always 0.
int vmwareQueueLengthEx(float* rq, float* avg1, float* avg15);

// The "Unreserved machine memory" amount of "/proc/vmware/mem" (the number
// after its ':'); 0 with a warning when the line has no ':'. false, logged,
// when the file cannot be opened.
bool vmwareUnreservedMemory(unsigned long long* amount);

// Free swap on a VMware host: "Unreserved swap space" of "/proc/vmware/mem",
// converted to unifiedUnit when that is set; 0 (logged) when the file cannot
// be opened or the line has no ':'.
float vmwareSwap();

// The set-up's memory maxima from "/proc/vmware/mem" (the numbers after the
// '/' behind the two "Unreserved" labels). 0; -1, logged, when the file
// cannot be opened (*openFailed set) or read; a missing label or separator
// gives that maximum 0 with its warning.
int vmwareMemMaxima(statInfo* info, bool* openFailed);

// The processor count of getPcts on a VMware host: the integer two characters
// before "physical", else before "cores", in "/proc/vmware/sched/ncpus"; 0
// with a warning when neither word is there; 1 (logged) when the file cannot
// be read.
int vmwareHostProcs();

// The integer read from two characters before the first word in text; -1
// when the word does not occur.
int countBeforeWord(std::string_view text, std::string_view word);

// The kept run-queue averages back to 0.
void resetVmwareState();

}  // namespace dok
