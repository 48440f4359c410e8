// Codec of the multi-cluster host records and the size estimates of the
// per-host parts of host- and load-information replies.
#include "comm/wire/mc_hinfo_msg.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "comm/wire/body_util_internal.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/topo_codec.h"

namespace {

using bodyutil::versionOf;

// Estimated bytes of a string: its length word and the text (rounded down, as
// the senders have always sized it), or the length word of a null one.
int stringEstimate(const char* s, int base) {
    return s != nullptr ? (int)((strlen(s) + 1) & ~(size_t)3) + base : base;
}

// Exactly version 16 carries the IPv4 address as one number; later versions as
// text; earlier ones not at all.
bool_t codeAddress(XDR* xdrs, jxHostInfo* host, int version) {
    if (version == 16) {
        auto* in4 = reinterpret_cast<struct sockaddr_in*>(&host->addr);
        // The number is the address in its natural order (10.1.2.3 is
        // 0x0a010203), so both ends agree whatever their byte order.
        u_int word = xdrs->x_op == XDR_ENCODE && host->addr.ss_family == AF_INET
                         ? ntohl(in4->sin_addr.s_addr)
                         : 0;
        if (!xdr_u_int(xdrs, &word))
            return FALSE;
        if (xdrs->x_op == XDR_DECODE) {
            memset(&host->addr, 0, sizeof host->addr);
            in4->sin_family = AF_INET;
            in4->sin_addr.s_addr = htonl(word);
            in4->sin_port = 0;
        }
        return TRUE;
    }
    if (version < 17)
        return TRUE;
    char text[KX_ADDRLEN + 1] = "";
    if (xdrs->x_op == XDR_ENCODE &&
        sockaddr_ntop_address(&host->addr, text, sizeof text, 0) == nullptr)
        return FALSE;
    if (!dok::xdr_fixedString(xdrs, text, KX_ADDRLEN))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        memset(&host->addr, 0, sizeof host->addr);
        if (sockaddr_pton(&host->addr, text) != 0)
            return FALSE;
    }
    return TRUE;
}

bool_t codeTree(XDR* xdrs, jxHostInfo* host) {
    int hasTree = host->tree != nullptr ? 1 : 0;
    if (!xdr_int(xdrs, &hasTree))
        return FALSE;
    if (hasTree != 1)
        return TRUE;
    if (xdrs->x_op == XDR_DECODE && host->tree == nullptr) {
        host->tree = static_cast<xtree*>(malloc(sizeof(xtree)));
        if (host->tree == nullptr)
            return FALSE;
        xtree_init(host->tree);
    }
    return xtree_xdr(xdrs, host->tree);
}

bool_t xdr_jxHostInfo(XDR* xdrs, jxHostInfo* host, NUVHeader* hdr) {
    int version = versionOf(hdr);
    bool decoding = xdrs->x_op == XDR_DECODE;
    if (!dok::xdr_fixedString(xdrs, host->hostName, KX_HOSTNAMELEN) || !xdr_int(xdrs, &host->hostNo) ||
        !xdr_int(xdrs, &host->flags) || !xdr_int(xdrs, &host->maxMem))
        return FALSE;
    if (decoding && version <= 14) {
        host->pct0 = 2;
        host->pct1 = 1;
    } else if (!xdr_int(xdrs, &host->pct0) || !xdr_int(xdrs, &host->pct1)) {
        return FALSE;
    }
    if (!codeAddress(xdrs, host, version))
        return FALSE;
    if (decoding && version <= 17) {
        host->pct2 = host->pct1;
        host->pct3 = -1;
    } else if (!xdr_int(xdrs, &host->pct2) || !xdr_int(xdrs, &host->pct3)) {
        return FALSE;
    }
    if (version >= 26)
        return codeTree(xdrs, host);
    return TRUE;
}

}  // namespace

bool_t xdr_jxHostInfoArray(XDR* xdrs, jxHostInfoArray* array, NUVHeader* hdr) {
    if (array == nullptr || xdrs->x_op == XDR_FREE)
        return FALSE;
    if (versionOf(hdr) <= 13)
        return TRUE;
    if (!xdr_int(xdrs, &array->count))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        array->hosts = nullptr;
        // A record is at least its length word, the name's length and three ints.
        if (!dok::xdr_countFits(xdrs, array->count, 20, XDR_MAX_COUNT)) {
            array->count = 0;
            return FALSE;
        }
        if (array->count > 0) {
            array->hosts = static_cast<jxHostInfo*>(calloc((size_t)array->count, sizeof(jxHostInfo)));
            if (array->hosts == nullptr) {
                array->count = 0;
                return FALSE;
            }
            for (int i = 0; i < array->count; i++) {
                xtree* tree = static_cast<xtree*>(malloc(sizeof(xtree)));
                if (tree == nullptr)
                    return FALSE;
                xtree_init(tree);
                array->hosts[i].tree = tree;
            }
        }
    } else if (array->count < 0 || (array->count > 0 && array->hosts == nullptr)) {
        return FALSE;
    }
    for (int i = 0; i < array->count; i++) {
        if (!xdr_arrayElement(xdrs, &array->hosts[i], hdr, (xdrproc_t)xdr_jxHostInfo))
            return FALSE;
    }
    return TRUE;
}

int xdrsize_jxHostInfo(const jxHostInfo* host) {
    if (host == nullptr)
        return 0;
    // 104 for the fixed part, 52 for the address text, 4 for the tree flag.
    return 104 + 52 + 4 + xtree_xdrsize(host->tree);
}

int xdrsize_jxHostInfoArray(const jxHostInfoArray* array) {
    if (array == nullptr)
        return 0;
    int size = 16;
    for (int i = 0; array->hosts != nullptr && i < array->count; i++)
        size += xdrsize_jxHostInfo(&array->hosts[i]) + 4;
    return size;
}

int freeJxHostInfo(jxHostInfo* host) {
    if (host != nullptr) {
        xtree_destroy(host->tree);
        host->tree = nullptr;
    }
    return 0;
}

int freeJxHostInfoArray(jxHostInfoArray* array, int deep) {
    if (array == nullptr)
        return 0;
    if (deep > 0) {
        for (int i = 0; array->hosts != nullptr && i < array->count; i++)
            freeJxHostInfo(&array->hosts[i]);
    }
    free(array->hosts);
    array->hosts = nullptr;
    array->count = 0;
    return 0;
}

int xdrsize_encodeHost_4HINFO(const char* hostName, const char* hostText, int numIndx,
                              int numResWords) {
    return 296 + 4 * numIndx + 8 * numResWords + stringEstimate(hostName, 8) +
           stringEstimate(hostText, 10);
}

int xdrsize_encodeHost_4LINFO(int numIndx) {
    return 288 + 8 * numIndx;
}
