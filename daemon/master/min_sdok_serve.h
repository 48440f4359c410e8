// The master's side of the TCP fetch of the minimal configuration: a host
// outside the master list asks with DOK_SDOKCONF_REQ and gets its record on
// the channel, written by the daemon itself or, with SDOKCONF_MDOK_FORK set,
// by a child that writes from the state the master had at the fork.
#pragma once

#include <rpc/xdr.h>

#include "comm/wire/header.h"

// The handler of DOK_SDOKCONF_REQ on a TCP channel: packs the record for the
// channel's client host and writes it as a DOKE_OK reply with reference
// number 0. A channel without a client host is refused ("the fromHost is
// NULL"). With SDOKCONF_MDOK_FORK set the daemon forks (through
// dokQueryForkHook, the child calling dokQueryChildHook as a query child
// does) and returns at once; the child writes and ends with _exit(0). Otherwise the channel is made blocking and written here.
void sendMinSDokConfTCP(XDR* xdrs, NUVHeader* hdr, int chfd);
