// What start-up and the master's election call of parts not built yet, with
// their final signatures: the multi-cluster channels. Each records its call
// and does the least; the part that builds it replaces it in place.
#pragma once

#include <rpc/xdr.h>
#include <string>
#include <vector>

#include "comm/wire/header.h"

struct hostNode;

// ---- Multi-cluster exchange --------------------------------------------------
// Closes every remote-cluster channel. Here it records "shutdownFendrel".
void shutdownFendrel(void);

namespace dok {
// The calls the stand-ins above recorded, in order. Tests assign a fresh
// record to start over.
struct MasterStandIns {
    std::vector<std::string> calls;
};
MasterStandIns& masterStandIns(void);
}  // namespace dok
