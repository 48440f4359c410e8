// Bodies that describe clusters: the cluster-information request and reply
// (a short description per cluster behind the name table), the full cluster
// description masters of different clusters exchange, and a list of cluster
// names.
//
// Ownership: the reply's decoder keeps the cluster array (with its count) until
// its next decode, which releases it first; callers never free it. The name
// table of the reply and of a full description is the one the host information
// reply keeps too (the next decoded table replaces it). Every other decoded
// pointer belongs to the record and is released by the free direction.
#pragma once

#include <rpc/xdr.h>

#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/wire/hinfo_msg.h"

struct clusterInfoReq {
    char* resReq;                      // heap; at most 512 characters on the wire
    int numClusters;
    int options;
    char** clusterNames;               // heap names of at most 40 characters
};

struct clusterList {
    int numClusters;
    char** clusterNames;               // heap names of at most 40 characters
};

// One cluster in a reply.
struct shortCInfo {
    char clusterName[KX_NAMELEN + 1];
    char masterName[KX_HOSTNAMELEN + 1];
    char clusterLabel[KX_NAMELEN + 1];
    int adminUid;                      // the primary administrator's uid
    int status;                        // 1 available (with 4 and 8 as further bits), 2 unavailable
    int clusterWord2;
    int typeClass;                     // host types the cluster knows, as bits
    int modelClass;                    // host models, as bits
    int clusterWord3;
    int clusterWord4;
    int clusterWord5;
    int numServers;
    int numClients;
    int nAdmins;
    int* adminIds;                     // heap, nAdmins
    char** admins;                     // heap, nAdmins heap names
    int nRes;
    int* resBitMap;                    // heap, nRes / 32 + 1 words
    int nTypes;
    int* typeBitMap;
    int nModels;
    int* modelBitMap;
    int clusterWord6;
    char clusterText[KX_RESREQLEN + 1];
    char clusterLabel2[KX_NAMELEN + 1];
    char clusterLabel3[KX_NAMELEN + 1];
};

// One cluster's full description.
struct cInfo {
    char clusterName[KX_NAMELEN + 1];
    char masterName[KX_HOSTNAMELEN + 1];
    char clusterLabel[KX_NAMELEN + 1];
    int adminUid;
    int status;
    int clusterWord2;
    int typeClass;
    int modelClass;
    int numIndexNames;
    int clusterWord4;
    int clusterWord5;
    int numServers;
    int numClients;
    int nAdmins;
    int* adminIds;
    char** admins;
    int nRes;
    int* resBitMap;
    char** indexNames;                 // heap, numIndexNames heap names
    struct shortKxInfo shortKxInfo;    // names point into the kept table block
    int clusterWord6;
    int nTypes;
    int* typeBitMap;
    int nModels;
    int* modelBitMap;
    char clusterLabel2[KX_NAMELEN + 1];
    char clusterLabel3[KX_NAMELEN + 1];
};

struct clusterInfoReply {
    int numClusters;
    struct shortKxInfo* shortKxInfo;   // the caller's table record
    shortCInfo* clusterMatrix;         // decoded: kept by the decoder
};

// Codecs: (stream, record, header) -> 1 or 0; a null header codes the newest
// version. Version gates test the header only when decoding.
bool_t xdr_clusterInfoReq(XDR* xdrs, clusterInfoReq* req, NUVHeader* hdr);
// Decoding needs reply->shortKxInfo to point at a table record.
bool_t xdr_clusterInfoReply(XDR* xdrs, clusterInfoReply* reply, NUVHeader* hdr);
bool_t xdr_shortCInfo(XDR* xdrs, shortCInfo* info, NUVHeader* hdr);
bool_t xdr_cInfo(XDR* xdrs, cInfo* info, NUVHeader* hdr);
bool_t xdr_clusterList(XDR* xdrs, clusterList* list, NUVHeader* hdr);

// Frees each entry's bit maps, administrator names and arrays, then the array.
// A null array is ignored.
void freeClusterEntries(shortCInfo* entries, int count);
