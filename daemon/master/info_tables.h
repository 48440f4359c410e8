// The cluster's name tables as each requester can take them (older protocol
// versions take fewer host types, models and resources), and the size bounds
// with which the information answers allocate their reply buffers.
#pragma once

#include "comm/wire/hinfo_msg.h"

// The short table for a requester of that protocol version: shortInfo itself
// from version 18, else oldShortInfo filled with the first entries that
// version takes (types 25 / models 30 up to version 5, 128 / 128 up to 17;
// resources cut to 32 up to version 3). The names are shortInfo's; the copy is
// valid until the next call.
shortKxInfo* getCShortInfo(int version);
extern shortKxInfo oldShortInfo;

// Upper bounds of encoded sizes in bytes (0 for a null record); the caller
// adds the header's length.
int xdrsize_shortKxInfo(const shortKxInfo* table);
int xdrsize_shortHInfo(const shortHInfo* host, int nIndex);
int xdrsize_shortHInfoEx(const shortHInfo* host, int nIndex);
int xdrsize_hostInfoReply(const hostInfoReply* reply);
