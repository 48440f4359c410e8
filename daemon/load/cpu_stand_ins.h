// Stand-ins, with their final signatures, for what the processor counts call
// of parts not built yet: the master's static-information exchange and the
// virtualisation host's processor count. Each does the least and is replaced
// in place by the part that builds it.
#pragma once

#include <string>
#include <sys/socket.h>
#include <vector>

// Sends this host's static information to the address. Records
// "sndConfInfo <flags> <address:port>".
void sndConfInfo(struct sockaddr_storage* to, int flags);

namespace dok {

// The calls the stand-ins recorded; tests assign a fresh CpuStandIns to
// start over.
struct CpuStandIns {
    std::vector<std::string> calls;
};
CpuStandIns& cpuStandIns(void);

}  // namespace dok
