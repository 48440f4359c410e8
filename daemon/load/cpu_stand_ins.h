// Stand-ins, with their final signatures, for what the processor counts call
// of parts not built yet: the daemon's ports and sampler state, the load
// samplers' set-up, the master's static-information exchange, the host
// table's address of a host and its node of this host. Each records its call
// for the tests and does the least; each is replaced by the part that builds
// it.
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "comm/wire/announce_msg.h"

struct hostNode;
struct xtree;

// The daemon's UDP and TCP ports, network byte order.
extern uint16_t dok_port;
extern uint16_t dok_tcp_port;
// The load samplers' state, passed to every load reading.
extern int kernelPerm;

// Sets up load sampling; mode 2 restarts the run queues after a change of
// the processor count. Records "initReadLoad <mode>".
void initReadLoad(int checkMode, int* kernelPermPlace);

// Sends this host's static information to the address. Records
// "sndConfInfo <flags> <address:port>".
void sndConfInfo(struct sockaddr_storage* to, int flags);

// Fills the buffer with the address of a host node; 1, or 0 when there is
// none. Here: 127.0.0.1 port 0 for any node while masterAddressKnown holds,
// else 0. Records "getHostNodeIPAddr".
int getHostNodeIPAddr(hostNode* node, struct sockaddr_storage* buffer);

namespace dok {

// The calls recorded, the answers the stand-ins give, and the stand-in node
// of this host.
struct CpuStandIns {
    std::vector<std::string> calls;
    bool masterAddressKnown = true;
    bool localHostKnown = false;   // whether this host has a node
    statInfo localInfo = {};
    short localHostNo = 0;
    char localInfoValid = 0;
    xtree* localTopology = nullptr;  // the node's tree (topHost; not owned)
};
// The one record; tests assign a fresh CpuStandIns to start over.
CpuStandIns& cpuStandIns(void);

}  // namespace dok
