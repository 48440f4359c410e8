// The request handlers of the daemon's UDP dispatch that other parts of the
// daemon provide (master services, load exchange, membership, control and
// password requests), with their final signatures; each floor defines its
// own.
//
// Every handler gets the decode stream standing after the header, the
// sender's address and the request header, and sends its own reply with the
// request's refCode. A channel argument is -1 for a datagram, else the TCP
// channel the reply is written to.
#pragma once

#include <rpc/xdr.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "comm/wire/header.h"

struct hostNode;

// ---- Master services and queries ------------------------------------------
void placeReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd);
void loadReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd);
void hostInfoReq(XDR* xdrs, hostNode* fromHost, struct sockaddr_storage* from, NUVHeader* hdr, int chfd);
void chkResReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
void resourceInfoReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd);
void regHostReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);

// ---- Dynamic membership ----------------------------------------------------
void updateConfReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
void updateAdminsReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
void addHostReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
void removeHostReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
void dynRmvHostReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd);

// ---- Control, lock, debug and password requests ----------------------------
void dokDebugReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
void edokrestartReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
void reconfigReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
void lockReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
void servAvailReq(XDR* xdrs, hostNode* fromHost, struct sockaddr_storage* from, NUVHeader* hdr);
void shutdownReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
void activateReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
void deactivateReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);

// ---- Between daemons (no reply) --------------------------------------------
void jobxferReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
