// Topology tree codecs: the value-type table, typed values, attributes, whole
// trees (with a depth limit) and their size estimates.
#include "comm/wire/topo_codec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "comm/wire/xdr_util.h"

namespace {

// Each attribute passes through one packed word and one row of the type table: the word names the
// value type, and the row's codec moves the value. Trees recurse over that in pre-order, with the
// same field order in encoding, decoding and sizing, so a change to one must be made in all three.
// Decoding checks each count and length against the stream before it allocates for it.
const u_int KEY_MASK = 0xfffffu;  // low 20 bits: key; high 12: value type
const int TYPE_SHIFT = 20;

}  // namespace

// Rows are picked by index alone, so their order must follow the XDATA_ constants. Row 0 keeps a
// codec that fails, so a call through it needs no null check. The string row's size of 0 is not
// used, because its sizeFunc takes precedence.
const xdataType xdataTypes[XDATA_NTYPES] = {
    {"unknown", nullptr, nullptr, 0, nullptr, xdata_xdr_number},
    {"int", default_assign, default_free, 4, nullptr, xdata_xdr_number},
    {"unsigned int", default_assign, default_free, 4, nullptr, xdata_xdr_number},
    {"float", default_assign, default_free, 4, nullptr, xdata_xdr_number},
    {"long64", default_assign, default_free, 8, nullptr, xdata_xdr_number},
    {"string", default_assign, default_free, 0, xdata_xdrsize_string, xdata_xdr_string},
};

int default_assign(xdata* value, int type, ...) {
    va_list args;
    va_start(args, type);
    int rc = xdata_va_assign(value, type, args);
    va_end(args);
    return rc;
}

// The type stays XDATA_STRING after the release, so a second call does no harm and the value would
// encode as an empty string.
xdata* default_free(xdata* value) {
    if (value != nullptr && value->type == XDATA_STRING) {
        free(value->v.s);
        value->v.s = nullptr;
    }
    return value;
}

// The type must be set before decoding, since it selects the field that receives the number;
// xattr_xdr sets it from the word first.
bool_t xdata_xdr_number(XDR* xdrs, xdata* value) {
    if (value == nullptr)
        return FALSE;
    switch (value->type) {
    case XDATA_INT:
        return xdr_int(xdrs, &value->v.i);
    case XDATA_UINT:
        return xdr_u_int(xdrs, &value->v.u);
    case XDATA_FLOAT:
        return xdr_float(xdrs, &value->v.f);
    case XDATA_LONG64:
        return xdata_xdr_long64(xdrs, &value->v.l);
    default:
        return FALSE;
    }
}

bool_t xdata_xdr_long64(XDR* xdrs, int64_t* value) {
    if (value == nullptr)
        return FALSE;
    // This is how every peer codes the 64-bit attribute values, lossy as it is:
    // only -1 survives among negative values and bit 31 is dropped. Changing it
    // would make peers read other numbers than we send.
    int high = 0;
    int low = 0;
    // For example, 0x100000002 travels as 1, 2 and comes back whole, while 0x180000005 travels as
    // 1, 5 and comes back as 0x100000005.
    if (xdrs->x_op == XDR_ENCODE) {
        uint64_t v = (uint64_t)*value;
        if (*value == -1) {
            high = 0;
            low = -1;
        } else {
            high = (int)((v >> 32) & 0x7fffffffu);
            low = (int)(v & 0x7fffffffu);
        }
    }
    if (!xdr_int(xdrs, &high) || !xdr_int(xdrs, &low))
        return FALSE;
    // For the pair 0, -1 the low word widens to 64 one bits, which gives -1 again. Other encoded
    // low words have bit 31 clear, so widening leaves the high half alone.
    if (xdrs->x_op == XDR_DECODE)
        *value = (int64_t)(((uint64_t)(uint32_t)high << 32) | (uint64_t)(int64_t)low);
    return TRUE;
}

bool_t xdata_xdr_string(XDR* xdrs, xdata* value) {
    if (value == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_ENCODE) {
        const char* s = value->v.s != nullptr ? value->v.s : "";
        size_t n = strlen(s);
        // The limit is checked before the length is narrowed to int, and it is the one the decoder
        // applies.
        if (n > XDR_MAX_VAR_LEN)
            return FALSE;
        int len = (int)n;
        return xdr_int(xdrs, &len) && xdr_opaque(xdrs, const_cast<char*>(s), (u_int)len);
    }
    if (xdrs->x_op != XDR_DECODE)
        return FALSE;

    int len = 0;
    // The negative test comes before the cast, which would turn -1 into a huge unsigned length.
    // Nothing is allocated until the padded bytes are known to fit.
    if (!xdr_int(xdrs, &len) || len < 0 || !dok::xdr_lengthFits(xdrs, (u_int)len, XDR_MAX_VAR_LEN))
        return FALSE;
    // xdr_opaque adds no terminator; the zeroed spare bytes provide it. The buffer is only
    // temporary, as the value gets its own copy, so it is freed on success and on failure alike.
    char* buf = static_cast<char*>(calloc((size_t)len + 5, 1));
    if (buf == nullptr)
        return FALSE;
    bool_t ok = xdr_opaque(xdrs, buf, (u_int)len) && default_assign(value, XDATA_STRING, buf) == 0;
    free(buf);
    return ok;
}

// The terminator does not travel: "abc" and "abcd" both take 8 bytes, "abcde" takes 12.
int xdata_xdrsize_string(const xdata* value) {
    if (value == nullptr || value->type != XDATA_STRING)
        return 0;
    if (value->v.s == nullptr)
        return 4;
    return 4 + (int)((strlen(value->v.s) + 3) & ~(size_t)3);
}

bool_t xattr_xdr(XDR* xdrs, xattr* attr) {
    if (attr == nullptr)
        return FALSE;
    u_int word = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        if (attr->data.type < 0 || attr->data.type >= XDATA_NTYPES)
            return FALSE;
        // Type 5 with key 7 becomes 0x500007. The mask keeps a large key from spilling into the
        // type bits.
        word = ((u_int)attr->data.type << TYPE_SHIFT) | ((u_int)attr->key & KEY_MASK);
    } else if (xdrs->x_op != XDR_DECODE) {
        return FALSE;
    }
    if (!xdr_u_int(xdrs, &word))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        int type = (int)(word >> TYPE_SHIFT);
        if (type <= XDATA_NONE || type >= XDATA_NTYPES)
            return FALSE;
        // This must run before the type is overwritten: default_free goes by the old type, and an
        // earlier string would otherwise leak.
        default_free(&attr->data);
        attr->key = (int)(word & KEY_MASK);
        attr->data.type = type;
        attr->data.v.l = 0;
    }
    return xdataTypes[attr->data.type].codec(xdrs, &attr->data);
}

// An int attribute takes 4 + 4 = 8 bytes, a long64 12, and the string "abc" 4 + 8 = 12.
int xattr_xdrsize(const xattr* attr) {
    if (attr == nullptr || attr->data.type <= XDATA_NONE || attr->data.type >= XDATA_NTYPES)
        return 0;
    const xdataType& row = xdataTypes[attr->data.type];
    return 4 + (row.sizeFunc != nullptr ? row.sizeFunc(&attr->data) : row.size);
}

namespace {

// The root is depth 0, so 65 levels pass. A refusal further down leaves the words already written
// in the stream, so the caller must discard the output.
bool_t encodeNode(XDR* xdrs, xtree* node, int depth) {
    if (node == nullptr || depth > XTREE_XDR_MAX_DEPTH)
        return FALSE;
    int nAttrs = node->attrs.count;
    int nChildren = node->children.count;
    if (!xdr_int(xdrs, &node->type) || !xdr_int(xdrs, &node->index) || !xdr_int(xdrs, &nAttrs))
        return FALSE;
    for (int i = 0; i < nAttrs; i++) {
        if (!xattr_xdr(xdrs, xtree_nth_attr(node, i)))
            return FALSE;
    }
    if (!xdr_int(xdrs, &nChildren))
        return FALSE;
    for (int i = 0; i < nChildren; i++) {
        if (!encodeNode(xdrs, xtree_nth_child(node, i), depth + 1))
            return FALSE;
    }
    return TRUE;
}

bool_t decodeNode(XDR* xdrs, xtree* node, int depth) {
    if (node == nullptr || depth > XTREE_XDR_MAX_DEPTH)
        return FALSE;
    int nAttrs = 0;
    if (!xdr_int(xdrs, &node->type) || !xdr_int(xdrs, &node->index) || !xdr_int(xdrs, &nAttrs))
        return FALSE;
    // An attribute is at least its word and a 4-byte value.
    if (!dok::xdr_countFits(xdrs, nAttrs, 8, XTREE_XDR_MAX_ATTRS))
        return FALSE;
    // Each attribute joins the node's array before it is decoded, so after a failure the caller's
    // release of the tree reaches it too.
    for (int i = 0; i < nAttrs; i++) {
        void* slot = nullptr;
        if (xarray_new_obj(&node->attrs, &slot) != 0 || !xattr_xdr(xdrs, static_cast<xattr*>(slot)))
            return FALSE;
    }
    int nChildren = 0;
    // A child is at least the four words of a leaf.
    if (!xdr_int(xdrs, &nChildren) || !dok::xdr_countFits(xdrs, nChildren, 16, XTREE_XDR_MAX_CHILDREN))
        return FALSE;
    // With 160 bytes left, at most 10 children pass the check above. Each child is attached before
    // it is filled, so a failure at depth loses no memory.
    for (int i = 0; i < nChildren; i++) {
        xtree* child = nullptr;
        if (xtree_new_child(node, &child) != 0 || !decodeNode(xdrs, child, depth + 1))
            return FALSE;
    }
    return TRUE;
}

// A leaf with one int attribute counts 12 for type, index and attribute count, 8 for the attribute
// and 4 for the child count: 24 bytes. No depth limit applies here, so a size does not promise
// that encoding succeeds.
int nodeSize(const xtree* node) {
    if (node == nullptr)
        return 0;
    int size = 12;
    for (int i = 0; i < node->attrs.count; i++)
        size += xattr_xdrsize(xtree_nth_attr(const_cast<xtree*>(node), i));
    size += 4;
    for (int i = 0; i < node->children.count; i++)
        size += nodeSize(xtree_nth_child(const_cast<xtree*>(node), i));
    return size;
}

}  // namespace

bool_t xtree_encode(XDR* xdrs, xtree* node) {
    return encodeNode(xdrs, node, 0);
}

bool_t xtree_decode(XDR* xdrs, xtree* node) {
    return decodeNode(xdrs, node, 0);
}

bool_t xtree_xdr(XDR* xdrs, xtree* node) {
    if (xdrs == nullptr || node == nullptr)
        return FALSE;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return xtree_encode(xdrs, node);
    case XDR_DECODE:
        return xtree_decode(xdrs, node);
    default:
        return FALSE;
    }
}

int xtree_xdrsize(const xtree* node) {
    return nodeSize(node);
}
