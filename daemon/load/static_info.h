// Static host information: each host sends its own (processor, memory, swap,
// temporary-space and disk figures, type and architecture, the values its
// static programs reported, its topology tree) to the master in a
// DOK_CONF_INFO message, and the master applies what it receives to the
// sender's host node.
//
// The message: a header with request code DOK_CONF_INFO, reference number 0,
// reqFlags the sender's flags (2: the information changed since it was last
// sent) and subCode bit 0x1 when static resource values follow; the statInfo;
// with that bit, an int count and that many resPair, each behind its own
// length word (xdr_arrayElement); from header version 26, an int 0 (no tree)
// or 1 followed by the topology tree.
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/header.h"

struct hostNode;
struct statInfo;

// subCode bit of DOK_CONF_INFO: static resource values follow the statInfo.
#define CONF_INFO_RES_PAIRS 0x1
// Largest DOK_CONF_INFO message that goes by datagram; a larger one goes
// over TCP.
#define CONF_INFO_MAX_DGRAM 8192

// Sends this host's static information to the address to: runs the static
// programs first if they have not run, then encodes the message with the
// static resource values of this host's instances (resources a static program
// may set and did report) and this host's topology tree. A message of at most
// CONF_INFO_MAX_DGRAM bytes goes as one datagram from the daemon's UDP socket
// (counted under DOK_CONF_INFO); a larger one over TCP to the same address
// and port, from a privileged port (SO_LINGER 30 s, connecting within QAL_API_CONNTIMEOUT seconds, 5
// when unset or below 1). flags goes into reqFlags. Failures are logged.
void sndConfInfo(struct sockaddr_storage* to, int flags);

// The DOK_CONF_INFO handler, for the UDP dispatch and the TCP dispatcher,
// which serve it only from a cluster host's daemon (dok::fromPeerDaemon): on
// the master, decodes the message from a sender on an accepted port, finds
// the sender's server node by its address and applies the information
// (updHostConf), the static resource values of another host and the topology
// tree. 1 when the sender's information or tree changed, else 0. What was
// decoded is freed on every path.
int rcvConfInfo(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);

// Applies a statInfo to a host node. -1 refused: a master candidate whose
// information is valid, unless flags is 2; maxCpus below 1 or maxMem below 0
// (logged); an architecture the model table rejects (the figures are copied
// all the same). Else 1 when the host is this host or a figure, the type or
// the architecture name differs, 0 when nothing changed. The type (and model)
// comes from the report only for a host whose type (model) is detected
// (HFLAG_DETECT_TYPE, HFLAG_DETECT_MODEL); a provisioning machine that is
// both hypervisor and physical gets type and model 0. An accepted report
// makes the information valid, counts the host under its model the first
// time, records the peer's version and clears the remote-cluster sent bits
// and the forced-announcement count.
int updHostConf(hostNode* host, statInfo* info, int flags, int version);

