// What start-up and the master's election call of parts not built yet, with
// their final signatures: the multi-cluster channels and the minimal
// configuration of hosts outside the master list. Each records its call and
// does the least; the part that builds it replaces it in place.
#pragma once

#include <rpc/xdr.h>
#include <string>
#include <vector>

#include "comm/wire/header.h"

struct hostNode;

// ---- Multi-cluster exchange --------------------------------------------------
// Closes every remote-cluster channel. Here it records "shutdownFendrel".
void shutdownFendrel(void);

// ---- Minimal configuration of hosts outside the master list -------------------
// Decodes and installs the minimal configuration that follows the block in an
// announcement. Here it records "getMinSDokConfUDP" and gives -1.
int getMinSDokConfUDP(XDR* xdrs, NUVHeader* hdr);
// Fetches the minimal configuration from the master over TCP. Here it records
// "getMinSDokConfTCP <master>" and gives -1.
int getMinSDokConfTCP(hostNode* master, int retries, int pauseMs);

namespace dok {
// The calls the stand-ins above recorded, in order. Tests assign a fresh
// record to start over.
struct MasterStandIns {
    std::vector<std::string> calls;
};
MasterStandIns& masterStandIns(void);
}  // namespace dok
