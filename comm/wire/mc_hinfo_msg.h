// Host records that the masters of different clusters exchange at the end of a
// host-information reply (what the per-host part lacks: host number and list,
// memory, processor counts, address and topology tree), and the size
// estimates of the per-host parts of host- and load-information replies.
#pragma once

#include <netinet/in.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include "base/topology.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"

struct jxHostInfo {
    char hostName[KX_HOSTNAMELEN + 1];
    int hostNo;                      // the host's number in the sending cluster
    int flags;                       // bit 0 or bit 3: a server host, else a client host
    int maxMem;
    int pct0, pct1;                  // processor counts
    struct sockaddr_storage addr;
    int pct2, pct3;
    xtree* tree;                     // owned by the record; may be null
};

struct jxHostInfoArray {
    int count;
    jxHostInfo* hosts;
};

// The array: nothing at all between peers of version 13 or lower (either
// direction); else the count, then each record behind its own length word.
// Decoding allocates the records, each with an empty tree; on failure they stay
// in the array for freeJxHostInfoArray with deep set. The free direction is not
// supported (fails).
bool_t xdr_jxHostInfoArray(XDR* xdrs, jxHostInfoArray* array, NUVHeader* hdr);

// Byte estimates of an encoded record and array; 0 for null.
int xdrsize_jxHostInfo(const jxHostInfo* host);
int xdrsize_jxHostInfoArray(const jxHostInfoArray* array);

// Destroys the record's tree and nulls it. Returns 0.
int freeJxHostInfo(jxHostInfo* host);
// With deep above 0 first frees every record's tree; then frees the records
// (hosts null, count 0). A null array is ignored. Returns 0.
int freeJxHostInfoArray(jxHostInfoArray* array, int deep);

// Byte estimates of one host's part of a host-information reply (host name and
// text may be null) and of a load-information reply.
int xdrsize_encodeHost_4HINFO(const char* hostName, const char* hostText, int numIndx,
                              int numResWords);
int xdrsize_encodeHost_4LINFO(int numIndx);
