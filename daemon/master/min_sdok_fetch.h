// How a host outside the master list receives its minimal configuration:
// from the record that follows the slave-configuration block of an
// announcement, or over TCP from the master.
#pragma once

#include <rpc/xdr.h>

#include "comm/wire/header.h"

struct hostNode;

// Decodes the record at the stream's position, installs it and completes
// the slave-only start-up. 0; -1 when the record does not decode or is
// refused (logged; the host stays unconfigured).
int getMinSDokConfUDP(XDR* xdrs, NUVHeader* hdr);

// Asks the master for the record over TCP (DOK_SDOKCONF_REQ), installs it
// and completes the slave-only start-up. A failed attempt is tried again
// after pauseMs milliseconds (500 below 1) up to retries times (2 below 1).
// 0; -1 when no master can be asked, every attempt failed ("Network Error
// after %d retry[s]") or the record is refused.
int getMinSDokConfTCP(hostNode* master, int retries, int pauseMs);
