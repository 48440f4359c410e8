// The few things the system's XDR library lacks and every codec needs: how many
// bytes are left in a stream, a stream that only frees, and the bounds checks a
// decoder makes before it allocates for a count or a length from the wire.
#pragma once

#include <rpc/xdr.h>

// Largest variable-length string or opaque a decoder accepts, whatever the
// stream holds (the bytes left bound it first where they are known).
#define XDR_MAX_VAR_LEN (64u * 1024u * 1024u)
// Largest element count of a counted array a decoder accepts unless the codec
// names a tighter one.
#define XDR_MAX_COUNT (1024 * 1024)

namespace dok {
// Bytes left between the stream's position and the end of its buffer: exact for
// the memory streams of xdrmem_create, 0 for a free stream, and UINT_MAX for any
// other stream (its size is unknown, so only the maxima bound it).
u_int xdr_bytesLeft(XDR* xdrs);

// Prepares a stream of direction XDR_FREE over no memory: every primitive that
// would move data fails, positions are always 0. Nothing to destroy.
void xdr_createFreeStream(XDR* xdrs);

// For a decode stream: 1 when count is from 0 to maxCount and count elements of
// at least minBytesEach wire bytes can still be in the stream, else 0. Encode
// and free streams always pass (the count comes from the caller's record).
int xdr_countFits(XDR* xdrs, int count, u_int minBytesEach, int maxCount);

// For a decode stream: 1 when len is at most maxLen and len bytes padded to a
// multiple of 4 can still be in the stream, else 0. Other directions pass.
int xdr_lengthFits(XDR* xdrs, u_int len, u_int maxLen);

// Reads the next XDR unsigned int without consuming it. 1, or 0 when the stream
// holds no further word or cannot be repositioned.
int xdr_peekUInt(XDR* xdrs, u_int* value);
}  // namespace dok
