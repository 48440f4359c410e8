// How a host outside the master list receives its minimal configuration:
// from the record that follows the slave-configuration block of an
// announcement.
#pragma once

#include <rpc/xdr.h>

#include "comm/wire/header.h"

// Decodes the record at the stream's position, installs it and completes
// the slave-only start-up. 0; -1 when the record does not decode or is
// refused (logged; the host stays unconfigured).
int getMinSDokConfUDP(XDR* xdrs, NUVHeader* hdr);
