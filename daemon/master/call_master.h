// The synchronous TCP call from a host to the master, and the question a host
// that is not the master asks it about a sender it does not know: the
// dispatchers ask it off the main loop (masterVerdictOn), never waiting for
// the answer. Main thread only; a call (callMasterTcp, validateHost) blocks
// while it connects and waits for the reply.
#pragma once

#include <rpc/xdr.h>
#include <string>
#include <sys/socket.h>

#include "comm/wire/header.h"
#include "comm/wire/query_msg.h"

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

// validateHost about the address itself, with the name this host has for
// it as the hint (see dok::questionAddress); DOKE_UNKNOWN_HOST (11) when the
// address has no name.
int validateHostbyAddr(struct sockaddr_storage* addr, int options);

namespace dok {
// The master judges a sender by its address. A question about one
// (DOK_VALID_HOST) carries the address as its first name, in numeric form
// (an IPv4-mapped address as IPv4), and the name the asker found for it as
// the second: a master of an older release reads only the name, and ignores
// the first, which was the asker's own name. questionAddressText: "" for no
// address of IPv4 or IPv6. questionAddress: whether the request carries an
// address, into *address (its port 0).
std::string questionAddressText(const struct sockaddr_storage* address);
bool questionAddress(const decisionReq& req, struct sockaddr_storage* address);

// The master's word on a sender this host does not know (DOK_VALID_HOST
// with the options, about the sender's address and, as a hint, the name the
// address has, if any), asked in the
// background (dok::askAboutSender: one question per sender address at a
// time, a bounded number started a second, those beyond waiting for their
// turn, each within its deadline; yes and no kept a while), never waited for. options 0: the sender of a connection,
// whose questions have room of their own and go first; 1: a datagram's.
// DOKE_OK its host is of the cluster; DOKE_UNKNOWN_HOST it is not (its mark
// as a known sender forgotten); DOKE_NAME_PENDING the sender's name or the master's
// answer is awaited (dok::senderAwaited: the request may wait for it) or no
// question could be asked now, or the master itself is looking the name up:
// the request is to come again; DOKE_CONF_NOT_READY this host has no
// configuration yet (a host outside the master list just after its start),
// DOKE_MASTER_UNKNOWN it knows no master (the cluster is between masters),
// or the master gave no verdict (no answer in time, or it is no longer the
// master): nobody was asked, or is asked again after a short while.
int masterVerdictOn(const struct sockaddr_storage* from, int options);
}  // namespace dok
