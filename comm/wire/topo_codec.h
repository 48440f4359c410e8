// Wire form of the topology tree (xtree): typed values, attributes and whole
// trees, with the size estimates senders use to size their buffers.
//
// A node travels as type, index, attribute count, the attributes, child
// count, then each child in the same form (pre-order). An attribute is one
// word, value type in the high 12 bits and key in the low 20, then the value.
#pragma once

#include <rpc/xdr.h>

#include "base/topology.h"

// Deepest tree a decoder accepts (a host's tree is about ten levels deep);
// encoding refuses deeper trees too, so that nothing is sent a peer refuses.
#define XTREE_XDR_MAX_DEPTH 64
// Most attributes and children per node a decoder accepts.
#define XTREE_XDR_MAX_ATTRS 4096
#define XTREE_XDR_MAX_CHILDREN 65536

// One row per value type, indexed by the type.
struct xdataType {
    const char* name;
    int (*assign)(xdata* value, int type, ...);  // null for type 0
    xdata* (*release)(xdata* value);              // null for type 0
    int size;                                     // fixed encoded size in bytes
    int (*sizeFunc)(const xdata* value);          // or null: the fixed size holds
    bool_t (*codec)(XDR* xdrs, xdata* value);
};

#define XDATA_NTYPES 6
extern const xdataType xdataTypes[XDATA_NTYPES];

// Forwards to xdata_va_assign.
int default_assign(xdata* value, int type, ...);
// Frees a string value and nulls it; other types are left alone. Returns value.
xdata* default_free(xdata* value);

// Types 1 to 4 by the value's type; type 0 (and any other) fails.
bool_t xdata_xdr_number(XDR* xdrs, xdata* value);
// Two ints, high then low. Kept exactly as peers read it: -1 travels as 0, -1;
// any other value carries only bits 32 to 62 (high) and 0 to 30 (low), so bit
// 31 and the sign are lost. Decoding sign-extends the low word.
bool_t xdata_xdr_long64(XDR* xdrs, int64_t* value);
// Length, then the bytes padded to 4 (encode and decode only). A null string
// travels as length 0. Decoding stores a heap copy (type 5).
bool_t xdata_xdr_string(XDR* xdrs, xdata* value);
// 0 unless the value is a string; 4 for a null one; else 4 + length padded to 4.
int xdata_xdrsize_string(const xdata* value);

// Decoding needs an initialised attribute (an earlier string is released) and
// refuses a value type of 0 or above 5.
bool_t xattr_xdr(XDR* xdrs, xattr* attr);
// 0 for null or a type-0 value; else 4 + the value's size.
int xattr_xdrsize(const xattr* attr);

// Encodes or decodes the tree rooted at node; null fails. The free direction is
// not supported and fails (release trees with xtree_destroy or xtree_fini).
// Decoding fills an initialised, empty node; on failure what was decoded stays
// on the node for the caller to release.
bool_t xtree_xdr(XDR* xdrs, xtree* node);
bool_t xtree_encode(XDR* xdrs, xtree* node);
bool_t xtree_decode(XDR* xdrs, xtree* node);
// Encoded size of the tree; 0 for null.
int xtree_xdrsize(const xtree* node);
