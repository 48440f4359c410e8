// The configuration-file service (DOK_GET_CONF): the master answers with a
// file's parameter lines or its critical text ("all") and the resources of
// the requester; other hosts answer from a cache or ask the master.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/header.h"

// The handler of DOK_GET_CONF for a datagram.
void getConfReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
// Number of set bits in the first shortInfo.nRes / 32 + 1 words of a bitmap.
int count_resources_(const int* bitmap);

namespace dok {
// The handler's body: chfd below 0 answers the datagram's sender, else on
// that channel (the request arriving over TCP).
void serveConfFile(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd);
// Entries of the service's cache (for tests), and dropping it.
int confFileCacheSize(void);
void dropConfFileCache(void);
}  // namespace dok
