// The host and load exchange between the masters of clusters: answering a
// remote cluster's requests for host information (201) and load (203) with
// the local hosts not yet sent to it (202, 204), taking in its replies into
// the shadow hosts of its cluster record, and pushing a host added at run
// time to every connected remote cluster.
//
// Main thread only. The decoding work areas are process-wide and reused.
#pragma once

#include <rpc/xdr.h>

#include "comm/wire/header.h"
#include "comm/wire/mc_hinfo_msg.h"

struct clusterNode;
struct hostNode;

// Answers request 201 or 203 (the header's code) on a remote cluster's
// channel with 202 or 204, queued on the channel; the stream is not used. A
// channel without a remote cluster is shut ("Protocol error"). Failures while
// building the reply drop it (logged); sent bits set so far stay set.
void sendInfo(XDR* xdrs, NUVHeader* hdr, int channel);

// Takes in reply 202 or 204 from a remote cluster's channel into its shadow
// hosts; on success stamps the cluster's time, clears its outstanding bit and
// releases the clients waiting for it. Any decoding failure shuts the
// channel.
void rcvInfo(XDR* xdrs, NUVHeader* hdr, int channel);

// Sends the local hosts not yet sent (a host just added among them) to every
// connected remote cluster in an unsolicited 202, in multi-cluster mode.
// Returns 0.
int announceNewHost(const char* hostName);

// Encodes the hosts of one list still to be sent to the cluster of bit `bit`:
// for 201 their short records (setting bit in confSentMask), for 203 their
// host numbers, load vectors and status words (setting bit in loadSentMask).
// The header carries the request's code and the version the receiver decodes
// with. 1, or 0 when encoding failed.
int encodeHostList(XDR* xdrs, hostNode* hosts, NUVHeader* hdr, unsigned bit, int channel);

// Upper estimate of the bytes encodeHostList writes for the list.
int sizeHostList(hostNode* hosts, NUVHeader* hdr, unsigned bit);

// The extra records of the `count` servers and then clients whose
// confSentMask lacks bit; null when count is below 1. The records point at
// the hosts' topology trees: free the array with freeJxHostInfoArray(array,
// 0). Out of memory ends the daemon.
jxHostInfoArray* getJxHostInfoArray(int count, hostNode* servers, hostNode* clients, unsigned bit);
void fillJxHostInfo(jxHostInfo* record, hostNode* host);

// Decodes the body of a 202 or 204 (after the count n) into the cluster's
// shadow hosts. 1, or 0 on failure (logged).
int decodeHostList(XDR* xdrs, clusterNode* cluster, NUVHeader* hdr, int count);

// Decodes the extra records at the end of a 202 and applies them to the
// shadow hosts already known (memory, processor counts, address, topology).
// 1, or 0 when the array did not decode.
int decodeJxHostInfoArray(XDR* xdrs, clusterNode* cluster, NUVHeader* hdr);

namespace dok {
// The version both ends of the exchange with the cluster code by: the
// remote's version from its description, capped at this daemon's (this
// daemon's own while the remote's is not known).
int exchangeVersion(const clusterNode* cluster);
// Frees the decoding work areas, as in a new process. For tests.
void resetRemoteHosts(void);
}  // namespace dok
