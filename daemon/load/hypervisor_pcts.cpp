// The processor count of the virtualisation host the daemon samples in
// virtual-machine mode: the Xen tools' count, or the VMware host's file.
#include "daemon/load/cpu_detect.h"
#include "daemon/load/vmware_host.h"
#include "daemon/load/xen_host.h"

int dok::hypervisorHostPcts(int* procs) {
    if (isXenHost()) {
        *procs = getXenNodeCPU();
        return 0;
    }
    if (isVMwareHost()) {
        *procs = vmwareHostProcs();
        return 0;
    }
    return -1;
}
