// Stand-ins for the processor counts until the daemon sockets, the load
// cycle, the master's static-information exchange and the host table land.
// At that merge: drop the definitions of dok_port, dok_tcp_port, kernelPerm,
// initReadLoad, sndConfInfo and getHostNodeIPAddr; give localHostCpuView and
// hostCpuFacts their one-line bodies over the host node (myHostPtr->statInfo,
// hostNo, infoValid, topology; host->statInfo, topology, resBitMaps);
// hypervisorHostPcts is replaced by the virtual-machine hosts' reader.
#include "daemon/load/cpu_stand_ins.h"

#include <netinet/in.h>

#include "comm/net/sockaddr.h"
#include "daemon/load/cpu_detect.h"
#include "daemon/load/ncpus.h"

uint16_t dok_port = 0;
uint16_t dok_tcp_port = 0;
int kernelPerm = 0;

dok::CpuStandIns& dok::cpuStandIns(void) {
    static CpuStandIns record;
    return record;
}

void initReadLoad(int checkMode, int* kernelPermPlace) {
    (void)kernelPermPlace;
    dok::cpuStandIns().calls.push_back("initReadLoad " + std::to_string(checkMode));
}

void sndConfInfo(struct sockaddr_storage* to, int flags) {
    char text[64] = "";
    if (to == nullptr || sockaddr_ntop_address(to, text, sizeof text, 1) == nullptr)
        text[0] = '\0';
    dok::cpuStandIns().calls.push_back("sndConfInfo " + std::to_string(flags) + " " + text);
}

int getHostNodeIPAddr(hostNode* node, struct sockaddr_storage* buffer) {
    dok::cpuStandIns().calls.push_back("getHostNodeIPAddr");
    if (node == nullptr || buffer == nullptr || !dok::cpuStandIns().masterAddressKnown)
        return 0;
    *buffer = {};
    auto* in = reinterpret_cast<struct sockaddr_in*>(buffer);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return 1;
}

dok::LocalHostCpuView dok::localHostCpuView(void) {
    CpuStandIns& s = cpuStandIns();
    if (!s.localHostKnown)
        return LocalHostCpuView{nullptr, -1, nullptr, nullptr};
    return LocalHostCpuView{&s.localInfo, s.localHostNo, &s.localInfoValid, &s.localTopology};
}

dok::HostCpuFacts dok::hostCpuFacts(hostNode* host) {
    (void)host;
    return HostCpuFacts{nullptr, nullptr, nullptr};
}

int dok::hypervisorHostPcts(int* procs) {
    (void)procs;
    return -1;
}
