// The resource, type and model tables as each requester's protocol version can
// take them, the size estimates the information replies allocate by, and the
// three queries answered straight from the tables and the parameters: the
// table query, the CPU factor of a model and the configuration display.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/cinfo_msg.h"
#include "comm/wire/header.h"
#include "comm/wire/hinfo_msg.h"
#include "comm/wire/query_msg.h"
#include "daemon/master/wrong_master.h"

// The reduced copies handed to older requesters: overwritten by every call
// that needs one, valid until the next. They share the resource rows (and, in
// the short form, the name strings) with the current tables.
extern kxInfo oldAllInfo;
extern shortKxInfo oldShortInfo;

// The tables for a requester of that version (the header's version byte):
// &allInfo / &shortInfo from version 18, else the reduced copy, with at most
// 25 types and 30 models up to version 5 (32 resources up to version 3) and
// at most 128 of each from version 6. Counts are cut, never the order; an
// architecture text longer than 40 characters is cut to its first 39.
kxInfo* getKxInfo(int version);
shortKxInfo* getCShortInfo(int version);

// Upper bounds of the encoded sizes (without the header), for allocating reply
// buffers; 0 for a null record.
int xdrsize_shortKxInfo(const shortKxInfo* info);
int xdrsize_shortCInfo(const shortCInfo* info);
int xdrsize_clusterInfoReply(const clusterInfoReply* reply);
int xdrsize_shortHInfoEx(const shortHInfo* host, int nIndex);
int xdrsize_shortHInfo(const shortHInfo* host, int nIndex);
int xdrsize_hostInfoReply(const hostInfoReply* reply);

// DOK_GET_INFO, on any host: DOKE_OK with the tables of the requester's
// version, the parallel-environment network resources shown as built-in.
// chfd -1 for a datagram, else the client channel.
void infoReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd);
// DOK_GET_CPUF, by datagram: on the master DOKE_OK with the model's CPU factor
// or DOKE_UNKNOWN_MODEL; elsewhere the wrong-master reply only.
void cpufReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr);
// DOK_CMD_SHOWCONF, on a client channel only: the rows of dokParams and
// genParams_ that have a value (reply code 36 with an empty list when they
// cannot be collected). A datagram (chfd below 0) is logged and not answered.
void showconfReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd);
