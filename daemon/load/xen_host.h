// The samplers' sources in a Xen management domain in virtual-machine mode:
// the Xen tools (xentop, xe) run through a shell under a time limit.
#pragma once

#include <string>

#include "base/seams.h"

// 1 when the daemon runs in virtual-machine mode, "/proc/xen" can be opened,
// and "/opt/xensource/bin/xe" can be read or "/usr/sbin/xentop" exists (all
// under the kernel-file root); else 0.
int isXenHost(void);

// Sets the Xen flavour from "uname -r": "xe3.2", "xe4.0", "xerhel5" or
// nothing.
void getXendOsVersion(void);

// Runs a command beginning "echo $$;" through the shell; 1 with its first
// output line after the shell's process id in output (at most 8192 bytes),
// 0 when it cannot start, fails or says nothing within the wait (its
// children are then killed).
int runXEcmds(const char* command, char* output);

// The Xen host's physical memory, free memory (megabytes) and processor
// count, from the tools of the current flavour; 0 on failure.
long long getXenPhyMem(void);
long long getXenFreeMem(void);
int getXenNodeCPU(void);

namespace dok {

// dok::xenCommandWaitMs and dok::xenCommandRunner, the wait of runXEcmds and
// what the readers run their commands with, are seams of base/seams.h.

// The flavour getXendOsVersion last set.
const char* xenFlavour();

// A command text with its fixed paths taken under the kernel-file root (the
// text itself without a root).
std::string xenCommandText(const std::string& text);

// Forgets the detected Xen flavour, as in a new process.
void resetXenHost(void);
}  // namespace dok
