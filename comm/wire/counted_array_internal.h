// Counted arrays of plain elements (no length word of their own) in message
// bodies: a decoder checks the count from the wire against the bytes left
// before any memory is taken.
#pragma once

#include <cstdlib>
#include <rpc/xdr.h>

#include "base/errors.h"
#include "comm/wire/xdr_util.h"


namespace dok {
// Sets *array to count zeroed elements (null for a count of 0). false, with
// *array null, when the count is negative, above XDR_MAX_COUNT, more than the
// stream can hold at minBytesEach wire bytes an element, or memory runs out
// (kxerrno KXE_NO_MEMORY).
template <class T>
bool xdr_allocCounted(XDR* xdrs, int count, u_int minBytesEach, T** array) {
    *array = nullptr;
    if (!xdr_countFits(xdrs, count, minBytesEach, XDR_MAX_COUNT))
        return false;
    if (count == 0)
        return true;
    *array = static_cast<T*>(calloc((size_t)count, sizeof(T)));
    if (*array == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return false;
    }
    return true;
}

// The elements of a counted array whose count the caller has coded: decoding
// allocates them first as xdr_allocCounted does (a refused count becomes 0),
// encoding needs the array whenever the count is above 0; then each element
// goes through codeOne(xdrs, T*). Elements decoded before a failure stay for
// the free direction.
template <class T, class CodeOne>
bool_t xdr_countedElements(XDR* xdrs, int* count, T** array, u_int minBytesEach, CodeOne codeOne) {
    if (xdrs->x_op == XDR_DECODE) {
        if (!xdr_allocCounted(xdrs, *count, minBytesEach, array)) {
            *count = 0;
            return FALSE;
        }
    } else if (*count < 0 || (*count > 0 && *array == nullptr)) {
        return FALSE;
    }
    for (int i = 0; i < *count; i++) {
        if (!codeOne(xdrs, &(*array)[i]))
            return FALSE;
    }
    return TRUE;
}
}  // namespace dok
