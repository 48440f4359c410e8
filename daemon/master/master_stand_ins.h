// What start-up and the master's election call of parts not built yet, with
// their final signatures: the multi-cluster channels and the configuration
// from the master. Each records its call and does the least; the part that
// builds it replaces it in place.
#pragma once

#include <rpc/xdr.h>
#include <string>
#include <vector>

#include "comm/wire/header.h"

struct hostNode;

// ---- Multi-cluster exchange --------------------------------------------------
// Closes every remote-cluster channel. Here it records "shutdownFendrel".
void shutdownFendrel(void);

// ---- Configuration from the master ----------------------------------------------
// True when the stamp differs from the one last received. Here 0, so nothing
// is fetched; nothing is recorded.
int needUpdateConf(const char* stamp);
// Takes the stamp as the one last received. Here it records its call.
void updateConfCache(const char* stamp);
// Reads the local environment files into a new image (a vector of heap
// strings): stored at *image, or with a null image (start-up) in place of the
// process-wide image. Here it records its call and stores no image.
int readLocalConfs(void** image);
// A heap text of the critical entries of an image; null for a null image.
// Here it records its call and gives null.
char* retrieveCriticalConf(void* image);
// Applies a critical text. Here it records its call.
int recvConfFiles(char* text);
// Compares the master's resource names for this host with the local ones.
// Here it records its call.
int recvResources(int count, char** names);

namespace dok {
// The calls the stand-ins above recorded, in order. Tests assign a fresh
// record to start over.
struct MasterStandIns {
    std::vector<std::string> calls;
};
MasterStandIns& masterStandIns(void);
}  // namespace dok
