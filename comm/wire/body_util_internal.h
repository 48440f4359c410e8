// Small pieces the message body codecs share: the version a header stands for,
// counted arrays of names and of elements that the record owns.
#pragma once

#include <rpc/xdr.h>

#include <cstdlib>

#include "base/errors.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/wire/xdr_util.h"

namespace bodyutil {

// The version a codec branches on: the header's, or the newest without one.
inline int versionOf(const NUVHeader* hdr) {
    return hdr != nullptr ? hdr->version : NUV_XDR_VERSION;
}

// For a field gated on the decoding side only: true when encoding (an encoder
// always sends it), else when the sender's version is since or later.
inline bool carries(XDR* xdrs, const NUVHeader* hdr, int since) {
    return xdrs->x_op == XDR_ENCODE || versionOf(hdr) >= since;
}

// Counted array of heap names of at most maxLen characters (the count has been
// coded already). A decoder allocates the pointer array when the count is above
// 0; a failure leaves the record with no names and a count of 0.
inline bool_t codeNameArray(XDR* xdrs, int* count, char*** names, int maxLen) {
    if (xdrs->x_op == XDR_FREE) {
        if (*names != nullptr) {
            xdr_array_string(xdrs, *names, maxLen, *count);
            free(*names);
            *names = nullptr;
        }
        *count = 0;
        return TRUE;
    }
    if (xdrs->x_op == XDR_ENCODE)
        return *count <= 0 || (*names != nullptr && xdr_array_string(xdrs, *names, maxLen, *count));

    *names = nullptr;
    if (*count <= 0)
        return TRUE;
    if (!dok::xdr_countFits(xdrs, *count, 4, XDR_MAX_COUNT)) {
        *count = 0;
        return FALSE;
    }
    *names = static_cast<char**>(calloc((size_t)*count, sizeof(char*)));
    if (*names == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        *count = 0;
        return FALSE;
    }
    if (!xdr_array_string(xdrs, *names, maxLen, *count)) {
        free(*names);
        *names = nullptr;
        *count = 0;
        return FALSE;
    }
    return TRUE;
}

// The count has just been coded; codes *count elements of *array, each behind
// its own length word, through codec(xdrs, element, hdr). A decoder allocates
// the zeroed array when the count is above 0 (bounded first by minBytes per
// element and the bytes left; an allocation failure sets kxerrno 23), else
// leaves it null. When an element fails while decoding, that element's partial
// allocations are released and the count is cut to the elements before it, so
// the record stays consistent for the free direction.
template <class T>
bool_t codeOwnedElements(XDR* xdrs, int* count, T** array, NUVHeader* hdr, xdrproc_t codec,
                         u_int minBytes) {
    if (xdrs->x_op == XDR_DECODE) {
        *array = nullptr;
        if (*count > 0) {
            if (!dok::xdr_countFits(xdrs, *count, minBytes, XDR_MAX_COUNT)) {
                *count = 0;
                return FALSE;
            }
            *array = static_cast<T*>(calloc((size_t)*count, sizeof(T)));
            if (*array == nullptr) {
                kxerrno = KXE_NO_MEMORY;
                *count = 0;
                return FALSE;
            }
        }
    } else if (xdrs->x_op == XDR_ENCODE && *count > 0 && *array == nullptr) {
        return FALSE;
    }
    for (int i = 0; i < *count; i++) {
        if (!xdr_arrayElement(xdrs, &(*array)[i], hdr, codec)) {
            if (xdrs->x_op == XDR_DECODE) {
                xdr_qalfree(codec, &(*array)[i], hdr);
                *count = i;
            }
            return FALSE;
        }
    }
    return TRUE;
}

// Releases count elements through the codec's free direction, then the array.
template <class T>
void freeOwnedElements(int* count, T** array, NUVHeader* hdr, xdrproc_t codec) {
    for (int i = 0; *array != nullptr && i < *count; i++)
        xdr_qalfree(codec, &(*array)[i], hdr);
    free(*array);
    *array = nullptr;
    *count = 0;
}

}  // namespace bodyutil
