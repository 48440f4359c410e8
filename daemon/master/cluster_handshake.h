// The first exchange between the masters of two clusters on the TCP channel
// that joins them: each sends a description of its cluster (request 200),
// checks and stores the other's, settles the authentication method both
// name, and then asks for host, load and shared-resource information
// (201, 203, 205), one request of each kind at a time.
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>

#include "comm/wire/header.h"

struct chanBuf;
struct clusterNode;

// Queues the local cluster's description on the channel of the remote
// cluster clusterMap[channel] names, with the tables of that cluster's
// protocol version and the shared file's checksum in the header.
void sendClustInfo(int channel);

// Takes in a remote cluster's description. The peer must be one of the
// cluster's configured master candidates, of a cluster listed as remote, with
// the same shared file when it is of version 4 or older; a refusal shuts the
// channel. A second channel for a cluster already connected is settled (the
// side of the greater local cluster number keeps the newer one). A
// connection the remote master opened is answered with the local description.
// The description of a listed cluster is stored and data is asked for.
void rcvClustInfo(XDR* xdrs, NUVHeader* hdr, int channel);

// Sets the cluster's localAuthMethod: a copy of method when both the
// cluster's configured method and method are the same non-empty text, else
// nothing.
void acceptAuthMethod(clusterNode* cluster, const char* method);

// Queues a header-only request on the cluster's channel, chosen by the code
// of hdr: 201 for a host-information query (6), 203 for a placement or load
// query (1, 2), 205 for a resource query (14); any other code sends nothing.
// Nothing either while a request of that kind is outstanding.
void reqInfo(clusterNode* cluster, NUVHeader* hdr);

namespace dok {
// A message for a channel: the header, then body through codec when body is
// not null, encoded into a new channel buffer of size bytes, its length set.
// Null after logging "<fname>: <allocName>() failed." or
// "<fname>: <encodeName>() failed.".
chanBuf* encodeChannelMessage(const char* fname, NUVHeader* hdr, void* body, xdrproc_t codec, int size,
                              const char* allocName, const char* encodeName);
// Queues the buffer on the channel, which then owns it; else logs
// "<fname>: chanEnqueue_(<cherrno>) failed.", frees it and returns false.
bool enqueueChannelMessage(const char* fname, int channel, chanBuf* buf);

// Frees what a stored description gave a remote cluster's record beyond what
// the record's own release frees (administrators, short table, shared
// resources), as before any description. For tests, before freeClusters.
void forgetRemoteDescription(clusterNode* cluster);
}  // namespace dok
