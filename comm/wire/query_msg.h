// Bodies of the client queries and their replies: decision requests, placement
// and load replies, job transfers, the master's identity, the resource table
// with host types and models, and shared-resource information.
//
// Ownership: the decoders of placeReply, jobXfer and loadReply keep the block
// they allocate for the entries (one block each) until their next decode, which
// frees it first; callers never free those. Every other decoded pointer belongs
// to the record and is released by the free direction (xdr_qalfree).
#pragma once

#include <netinet/in.h>
#include <rpc/xdr.h>

#include <cstdint>

#include "comm/wire/codec.h"
#include "comm/wire/header.h"

// Most load indices a decoder accepts in one message.
#define KX_MAX_NINDEX 65536

// Option bits of decisionReq.options.
enum {
    DEC_EXACT_COUNT = 0x1,        // fewer suitable hosts than wanted is a refusal
    DEC_GOOD_ONLY = 0x2,          // load query: hosts in a bad state are dropped
    DEC_NORMALISED_RQ = 0x4,      // run queues ordered and reported normalised
    DEC_EXCLUSIVE = 0x8,          // placement: exclusive task assignment
    DEC_DAEMONS_IGNORED = 0x10,   // the relaxed status mask applies
    DEC_LOCAL_CLUSTER = 0x20,     // only the local cluster is searched
    DEC_REQUESTER_TYPE = 0x40,    // the default selection is the requester's type
    DEC_ALL_CLUSTERS = 0x80,      // a request naming no host searches every cluster
    DEC_EFFECTIVE_RQ = 0x100,     // run queues times CPU factor minus 1
    DEC_RECV_CLUSTERS = 0x200,    // only clusters that accept requests
    DEC_MARKED_CLUSTERS = 0x400,  // only clusters with CLUST_EXPORT_WORK
    DEC_NO_ORDER = 0x800,         // load query: no ordering
    DEC_DEDICATED = 0x1000,       // load query: dedicated resources count
    DEC_DESKTOP = 0x2000,         // desktop cluster: no status comparison in the ordering
    DEC_QUALIFIED_NAMES = 0x4000, // grid broker: "host@cluster" in replies
    DEC_EXPIRED_OK = 0x8000,      // expired dynamic hosts are not refused
    DEC_NO_JOB_VMS = 0x10000,     // job virtual machines are skipped
    DEC_NO_VY_HOSTS = 0x20000,    // provisioning hosts are skipped
};

// Opens placement, load and host queries.
struct decisionReq {
    int decisionKind;                  // 1 when the client names hosts, else 0
    int options;
    char reqName[KX_NAMELEN + 1];      // the client library sends " "
    int numHosts;
    char resReq[KX_RESREQLEN + 1];     // " " when none
    int numNames;
    char** hostNames;                  // heap names; the client's own host first
};

struct placeEntry {
    char hostName[KX_HOSTNAMELEN + 1];
    int taskCount;
};

struct placeReply {
    int numHosts;
    placeEntry* placeEntries;          // decoded: kept by the decoder
};

struct jobXfer {
    int numHosts;
    char resReq[KX_RESREQLEN + 1];
    placeEntry* placeEntries;          // decoded: kept by the decoder
};

struct loadEntry {
    char hostName[KX_HOSTNAMELEN + 1];
    int* status;                       // nIndex / 32 + 2 words travel
    float* li;                         // one value per load index
};

struct loadReply {
    int nHost;
    int nIndex;
    char** indexNames;                 // nIndex + 1 pointers, null-terminated; the
                                       // array is the record's, the names are in the kept block
    loadEntry* loadEntries;            // decoded: kept by the decoder
    int flags;                         // from version 5
    unsigned int updHostInfoCnt;       // from version 13: host-configuration changes
};

struct masterInfo {
    char masterName[KX_HOSTNAMELEN + 1];
    struct in_addr addr;
    uint16_t portno;                   // network order
};

// resItem and kxInfo are in conf/records.h.

// The request record shares its name with the daemon's handler of the request,
// so headers name it "struct resourceInfoReq".
struct resourceInfoReq {
    int numResources;
    char** resourceNames;              // heap strings
    char* hostName;                    // heap string
    int options;
};

// resInstanceEntry and resInfoEntry are in conf/records.h.

struct resourceInfoReply {
    int numResources;
    resInfoEntry* resInfo;
    int options;
};

// Codecs: (stream, record, header) -> 1 or 0. A null header codes the newest
// version.

// kind, options, reqName, numHosts, resReq, numNames, the names (max 64).
bool_t xdr_decisionReq(XDR* xdrs, decisionReq* req, NUVHeader* hdr);
bool_t xdr_placeEntry(XDR* xdrs, placeEntry* entry, NUVHeader* hdr);
bool_t xdr_placeReply(XDR* xdrs, placeReply* reply, NUVHeader* hdr);
bool_t xdr_jobXfer(XDR* xdrs, jobXfer* xfer, NUVHeader* hdr);
// hostName, nIndex / 32 + 2 status words, nIndex floats.
bool_t xdr_loadEntry(XDR* xdrs, loadEntry* entry, NUVHeader* hdr, int* nIndex);
// Decoding needs a record whose indexNames is null or from an earlier decode.
bool_t xdr_loadReply(XDR* xdrs, loadReply* reply, NUVHeader* hdr);
bool_t xdr_masterInfo(XDR* xdrs, masterInfo* info, NUVHeader* hdr);
bool_t xdr_resItem(XDR* xdrs, resItem* item, NUVHeader* hdr);
// Decoding allocates resItems afresh: release an earlier array first.
bool_t xdr_kxInfo(XDR* xdrs, kxInfo* info, NUVHeader* hdr);
bool_t xdr_resourceInfoReq(XDR* xdrs, struct resourceInfoReq* req, NUVHeader* hdr);
bool_t xdr_resourceInfoReply(XDR* xdrs, resourceInfoReply* reply, NUVHeader* hdr);
bool_t xdr_resInfoEntry(XDR* xdrs, resInfoEntry* entry, NUVHeader* hdr);
bool_t xdr_resInstanceEntry(XDR* xdrs, resInstanceEntry* entry, NUVHeader* hdr);
