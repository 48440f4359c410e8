// Whether the daemon runs inside a Xen or VMware guest, where the APIC
// identifiers the guest sees say nothing about the machine.
#pragma once

// 1 when "/proc/xen/capabilities" exists (under the kernel-file root), else 0.
int inside_xen(void);

// 1 when the VMware back door answers: an input from port 0x5658 with the
// back door's magic number and the get-version command returns the magic
// number in EBX. Outside VMware the input faults; a SIGSEGV handler installed
// for the probe jumps back, and the previous handler is restored. The answer
// is computed once and kept. With NUV_PCT_DEBUG set the four registers are
// printed.
int inside_vmware(void);

namespace dok {
// Replaces the kept answer of inside_vmware: 0 or 1, or -1 to probe again
// at the next call. For tests.
void keepInsideVmware(int answer);

// Forgets the probe's answer, as in a new process.
void resetGuestProbe(void);
}  // namespace dok
