// Guest detection: the Xen capabilities file and the VMware back-door probe.
#include "daemon/load/guest_probe.h"

#include <csetjmp>
#include <csignal>
#include <unistd.h>

#include "base/kernel_files.h"
#include "daemon/load/cpuid_apic.h"

namespace {

constexpr unsigned kVmwareMagic = 0x564D5868u;
constexpr unsigned kVmwarePort = 0x5658u;
constexpr unsigned kVmwareGetVersion = 10;

// -1 until the probe has run.
int keptVmware = -1;

sigjmp_buf probeReturn;

void probeFaulted(int) {
    siglongjmp(probeReturn, 1);
}

struct Registers {
    unsigned eax, ebx, ecx, edx;
};

// The back-door call; faults (SIGSEGV) outside VMware.
void backdoor(Registers* r) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = kVmwareMagic, b = 0, c = kVmwareGetVersion, d = kVmwarePort;
    __asm__ __volatile__("inl %%dx, %%eax" : "+a"(a), "+b"(b), "+c"(c), "+d"(d));
    r->eax = a;
    r->ebx = b;
    r->ecx = c;
    r->edx = d;
#else
    (void)r;
    raise(SIGSEGV);
#endif
}

int probeVmware() {
    struct sigaction guard = {};
    struct sigaction previous = {};
    guard.sa_handler = probeFaulted;
    sigemptyset(&guard.sa_mask);
    if (sigaction(SIGSEGV, &guard, &previous) != 0)
        return 0;
    // Written only when the call returns normally; volatile so that the
    // values survive the jump back.
    static volatile unsigned regs[4];
    for (auto& r : regs)
        r = 0;
    if (sigsetjmp(probeReturn, 1) == 0) {
        Registers r = {0, 0, 0, 0};
        backdoor(&r);
        regs[0] = r.eax;
        regs[1] = r.ebx;
        regs[2] = r.ecx;
        regs[3] = r.edx;
    }
    sigaction(SIGSEGV, &previous, nullptr);
    dok::pctDebug("reg dumps:\n");
    static const char* const names[4] = {"eax", "ebx", "ecx", "edx"};
    for (int i = 0; i < 4; i++)
        dok::pctDebug("\t%s:0x%x\n", names[i], regs[i]);
    return regs[1] == kVmwareMagic ? 1 : 0;
}

}  // namespace

int inside_xen(void) {
    return access(dok::kernelFilePath_("/proc/xen/capabilities").c_str(), F_OK) == 0 ? 1 : 0;
}

int inside_vmware(void) {
    if (keptVmware < 0)
        keptVmware = probeVmware();
    return keptVmware;
}

void dok::keepInsideVmware(int answer) {
    keptVmware = answer;
}

void dok::resetGuestProbe(void) {
    keptVmware = -1;
}
