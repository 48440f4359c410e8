// Stream helpers beside the system's XDR library: bytes left, the free-only
// stream and the decoder's bounds checks.
#include "comm/wire/xdr_util.h"

#include <climits>
#include <cstdint>

namespace {

// The memory streams use one of two operation tables, chosen by the alignment of
// the buffer; they are recognised by comparing with both.
struct MemOps {
    const XDR::xdr_ops* aligned;
    const XDR::xdr_ops* unaligned;
    // Only the table pointers are kept; the probe's contents are never read. The buffer is aligned
    // to 8, so probe + 1 is certain to be misaligned and selects the other table.
    MemOps() {
        alignas(8) static char probe[16];
        XDR x;
        xdrmem_create(&x, probe, 8, XDR_DECODE);
        aligned = x.x_ops;
        xdrmem_create(&x, probe + 1, 8, XDR_DECODE);
        unaligned = x.x_ops;
    }
};

const MemOps& memOps() {
    static const MemOps ops;
    return ops;
}

bool_t freeGetLong(XDR*, long*) { return FALSE; }
bool_t freePutLong(XDR*, const long*) { return FALSE; }
bool_t freeGetBytes(XDR*, char*, u_int) { return FALSE; }
bool_t freePutBytes(XDR*, const char*, u_int) { return FALSE; }
u_int freeGetPos(XDR*) { return 0; }
bool_t freeSetPos(XDR*, u_int) { return TRUE; }
int32_t* freeInline(XDR*, u_int) { return nullptr; }
void freeDestroy(XDR*) {}
bool_t freeControl(XDR*, int, void*) { return FALSE; }

// The initialisers are positional and must follow the member order of xdr_ops. The table's address
// also serves as the mark by which xdr_bytesLeft knows a free stream.
const XDR::xdr_ops freeOps = {
    freeGetLong, freePutLong, freeGetBytes, freePutBytes, freeGetPos,
    freeSetPos, freeInline, freeDestroy, freeControl,
};

}  // namespace

u_int dok::xdr_bytesLeft(XDR* xdrs) {
    if (xdrs == nullptr)
        return 0;
    if (xdrs->x_ops == &freeOps)
        return 0;
    const MemOps& m = memOps();
    // Memory streams keep their count of remaining bytes in x_handy; the field is not relied on
    // for other kinds.
    if (xdrs->x_ops == m.aligned || xdrs->x_ops == m.unaligned)
        return xdrs->x_handy;
    return UINT_MAX;
}

void dok::xdr_createFreeStream(XDR* xdrs) {
    xdrs->x_op = XDR_FREE;
    xdrs->x_ops = &freeOps;
    xdrs->x_public = nullptr;
    xdrs->x_private = nullptr;
    xdrs->x_base = nullptr;
    xdrs->x_handy = 0;
}

int dok::xdr_countFits(XDR* xdrs, int count, u_int minBytesEach, int maxCount) {
    if (xdrs->x_op != XDR_DECODE)
        return 1;
    if (count < 0 || count > maxCount)
        return 0;
    // The product is formed in 64 bits: 65536 elements of 65536 bytes would wrap to 0 in 32 bits
    // and pass. With 20 bytes left, 3 elements of 8 need 24 and are refused.
    uint64_t need = (uint64_t)count * minBytesEach;
    return need <= dok::xdr_bytesLeft(xdrs) ? 1 : 0;
}

int dok::xdr_lengthFits(XDR* xdrs, u_int len, u_int maxLen) {
    if (xdrs->x_op != XDR_DECODE)
        return 1;
    if (len > maxLen)
        return 0;
    // A length of 5 needs 8 bytes. Widening first keeps a length near the 32-bit maximum from
    // wrapping to a small number.
    uint64_t padded = ((uint64_t)len + 3) & ~(uint64_t)3;
    return padded <= dok::xdr_bytesLeft(xdrs) ? 1 : 0;
}

// The value is stored before the position is restored, so it may have changed even when 0 is
// returned.
int dok::xdr_peekUInt(XDR* xdrs, u_int* value) {
    u_int pos = xdr_getpos(xdrs);
    if (!xdr_u_int(xdrs, value))
        return 0;
    return xdr_setpos(xdrs, pos) ? 1 : 0;
}
