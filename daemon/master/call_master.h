// The synchronous TCP call from a host to the master, and the question a host
// that is not the master asks it about a sender it does not know. Main thread
// only; a call blocks while it connects and waits for the reply.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/header.h"

struct hostNode;

// Sends the master the request code with req through reqCodec (no body when
// req is null) and, when a reply body or the reply header is wanted, reads
// the reply: its header into *replyHdr, its body, when it has one and the
// code is DOKE_OK, through replyCodec into reply (a reply of length 0 leaves
// reply untouched). The master is the known master (a given master must be
// that one), else the given host. Connecting is bounded by connTimeout
// seconds (5 below 1), the reply by recvTimeout seconds (20 below 1).
// 0 done; -1 no usable master (none, a wrong one given, this host, or its name
// does not resolve); 1 no socket or no connection; 2 the request could not be
// encoded (kxerrno KXE_DOK_PROTOCOL) or written; 3 no reply in time, a short
// reply, a body above 16 MiB, a code other than DOKE_OK with a body, or a body
// that does not decode.
int callMasterTcp(int code, hostNode* master, void* req, xdrproc_t reqCodec, void* reply, xdrproc_t replyCodec,
                  int recvTimeout, int connTimeout, NUVHeader* replyHdr);

// Asks the master (DOK_VALID_HOST) whether hostName belongs to the cluster,
// with the options: the reply's code (DOKE_OK yes), or -1 when the master
// could not be asked, this host's name is not known, or hostName is null
// (kxerrno KXE_BAD_ARGUMENTS).
int validateHost(const char* hostName, int options);

// validateHost for the host of an address; DOKE_UNKNOWN_HOST (11) when the
// address has no name.
int validateHostbyAddr(struct sockaddr_storage* addr, int options);
