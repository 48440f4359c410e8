// Stand-ins for the master's static-information exchange and the
// virtualisation host's processor count, until the parts that build them land.
#include "daemon/load/cpu_stand_ins.h"

#include "comm/net/sockaddr.h"
#include "daemon/load/cpu_detect.h"

dok::CpuStandIns& dok::cpuStandIns(void) {
    static CpuStandIns record;
    return record;
}

// The static-information exchange with the master is still to come: record only.
void sndConfInfo(struct sockaddr_storage* to, int flags) {
    char text[64] = "";
    if (to == nullptr || sockaddr_ntop_address(to, text, sizeof text, 1) == nullptr)
        text[0] = '\0';
    dok::cpuStandIns().calls.push_back("sndConfInfo " + std::to_string(flags) + " " + text);
}

// The VMware and Xen hosts' own reader is still to come: "not a hypervisor host".
int dok::hypervisorHostPcts(int* procs) {
    (void)procs;
    return -1;
}
