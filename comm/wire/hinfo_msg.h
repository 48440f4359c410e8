// The host information reply: a table of resource, host-type and host-model
// names, then one static description per host (with its topology tree from
// version 26), then per-host fields added by later protocol versions.
//
// Ownership of decoded data: the name table's decoder keeps one block for all
// names until its next decode (cluster descriptions decode the same table, so
// their decode replaces it too); the reply's decoder keeps one block for the
// host records, thresholds, trees, bit maps and window texts until its next
// decode, which first empties every tree. Callers never free these blocks, and
// a record of an earlier reply must not be used after the next decode.
// Neither codec is reentrant.
#pragma once

#include <netinet/in.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include "base/topology.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/wire/query_msg.h"

// Most resource names a decoder accepts in one name table.
#define KX_MAX_NRES 65536

// Resource, host-type and host-model names (each at most 40 characters) and
// the models' CPU factors.
struct shortKxInfo {
    int nRes;
    char** resName;                    // nRes pointers
    int nTypes;
    char* hostTypes[KX_MAXTYPES];
    int nModels;
    char* hostModels[KX_MAXMODELS];
    float cpuFactor[KX_MAXMODELS];
    // One bit per resName entry, in (nRes / 32 + 1) words: the String
    // resources and the numeric ones. The daemon keeps them; the codecs do
    // not carry them.
    int* stringResBitMaps;
    int* numericResBitMaps;
};

// Bit of hostFlags: the host defines a shared resource.
#define HINFO_SHARED_RESOURCE 0x4

// One host's static description.
struct shortHInfo {
    char hostName[KX_HOSTNAMELEN + 1];
    int hostType;                      // index into the type table; 128: unknown
    int hostModel;                     // index into the model table
    int maxCpus;
    int maxMem;
    int maxSwap;
    int maxTmp;
    int nDisks;
    int hostAttr;                      // resources 0 to 31 as bits
    char* windows;                     // run windows, "-" for none; decoding copies
                                       // into a buffer of KX_RESREQLEN + 1 bytes
    float* thresholds;                 // one per load index
    int hostFlags;
    int hostWord1;
    int numResWords;                   // when decoding, holds the room of the bit maps on entry
    int* resBitMap;
    int* resBitMap2;
    int statusWord;
    int pct0;
    int pct1;
    struct sockaddr_storage addr;
    int procs;
    int pct2;
    int pct3;
    xtree* tree;                       // null: no tree; decoding needs an empty node here
};

struct hostInfoReply {
    int nHost;
    int nIndex;
    struct shortKxInfo* shortKxInfo;   // the caller's table record
    shortHInfo* hostMatrix;            // decoded: kept by the decoder
};

// Set to 1 once a host record with HINFO_SHARED_RESOURCE has been coded with
// its bit maps (either direction).
extern int sharedResConfigured_;

bool_t xdr_shortKxInfo(XDR* xdrs, shortKxInfo* table, NUVHeader* hdr);

// One host record with its topology tree (from version 26), or without it.
// *nIndex thresholds travel. Decoding needs the record's windows, thresholds,
// bit maps and tree to point at room of their own, and numResWords to hold the
// bit maps' room in words: a larger count from the wire is refused. Encoding
// caps the type and model codes and leaves out fields for the header's version.
bool_t xdr_shortHInfoEx(XDR* xdrs, shortHInfo* host, NUVHeader* hdr, int* nIndex);
bool_t xdr_shortHInfo(XDR* xdrs, shortHInfo* host, NUVHeader* hdr, int* nIndex);

// Decoding needs reply->shortKxInfo to point at a table record.
bool_t xdr_hostInfoReply(XDR* xdrs, hostInfoReply* reply, NUVHeader* hdr);
