// Stand-in for the virtualisation host's processor count (declared in
// cpu_detect.h), until the part that builds it replaces it in place.
#include "daemon/load/cpu_detect.h"

// The VMware and Xen hosts' own reader is still to come: "not a hypervisor host".
int dok::hypervisorHostPcts(int* procs) {
    (void)procs;
    return -1;
}
