// Small helpers the message-body codecs share: the version a codec branches
// on, and the allocation of a counted array a decoder is about to fill, with
// the count from the wire checked against the bytes left before any memory
// is taken.
#pragma once

#include <cstdlib>
#include <rpc/xdr.h>

#include "comm/header.h"
#include "comm/xdr_util.h"

// The peer's version: the header's, or the newest for a codec called without one.
inline int xdr_peerVersion(const NUVHeader* hdr) {
    return hdr != nullptr ? hdr->version : NUV_XDR_VERSION;
}

// Sets *array to count zeroed elements (null for a count of 0). false, with
// *array null, when the count is negative, above XDR_MAX_COUNT, more than the
// stream can hold at minBytesEach wire bytes an element, or memory runs out.
template <class T>
bool xdr_allocCounted(XDR* xdrs, int count, u_int minBytesEach, T** array) {
    *array = nullptr;
    if (!xdr_countFits(xdrs, count, minBytesEach, XDR_MAX_COUNT))
        return false;
    if (count == 0)
        return true;
    *array = static_cast<T*>(calloc((size_t)count, sizeof(T)));
    return *array != nullptr;
}
