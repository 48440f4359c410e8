// Cluster information codecs: the request, the reply with its kept cluster
// array, the short and full cluster descriptions, and the cluster-name list.
#include "comm/wire/cinfo_msg.h"

#include <cstdlib>
#include <cstring>

#include "base/errors.h"
#include "base/str_util.h"
#include "comm/wire/body_util_internal.h"
#include "comm/wire/xdr_util.h"

using bodyutil::carries;
using bodyutil::codeNameArray;

namespace {

// Administrators: the count, then per administrator its name and its id.
// A decoder allocates both arrays (zeroed) when the count is above 0.
bool_t codeAdmins(XDR* xdrs, int* nAdmins, int** ids, char*** names) {
    // The count is coded here, unlike in the minimal configuration's codec, where the caller codes
    // it.
    if (!xdr_int(xdrs, nAdmins))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        *ids = nullptr;
        *names = nullptr;
        if (*nAdmins > 0) {
            // Each administrator takes at least 8 bytes, a name's length word and an id. The check
            // comes before the allocations, so a count the message cannot hold does not size them.
            if (!dok::xdr_countFits(xdrs, *nAdmins, 8, XDR_MAX_COUNT)) {
                *nAdmins = 0;
                return FALSE;
            }
            *ids = static_cast<int*>(calloc((size_t)*nAdmins, sizeof(int)));
            *names = static_cast<char**>(calloc((size_t)*nAdmins, sizeof(char*)));
            if (*ids == nullptr || *names == nullptr) {
                // Either array may be the one that failed; free accepts null, so both can be
                // passed without a test.
                free(*ids);
                free(*names);
                *ids = nullptr;
                *names = nullptr;
                *nAdmins = 0;
                return FALSE;
            }
        }
    } else if (*nAdmins > 0 && (*ids == nullptr || *names == nullptr)) {
        return FALSE;
    }
    // When a read fails, the arrays and the count stay in the record. The names not yet reached
    // are null from calloc, so freeAdmins can walk the full count.
    for (int i = 0; i < *nAdmins; i++) {
        if (!xdr_var_string(xdrs, &(*names)[i]) || !xdr_int(xdrs, &(*ids)[i]))
            return FALSE;
    }
    return TRUE;
}

// A bit map for n items: the count, then the smaller of n and n / 32 + 1 words.
// A decoder allocates n / 32 + 1 zeroed words when n is not 0; a negative count
// is refused, as it cannot be laid out.
bool_t codeBitMap(XDR* xdrs, int* n, int** map) {
    if (!xdr_int(xdrs, n))
        return FALSE;
    // For 100 items both values are 4 (100 / 32 + 1). For 0 items words is 1 but sent is 0, so an
    // empty map travels as its count alone.
    int words = *n / 32 + 1;
    int sent = *n < words ? *n : words;
    if (xdrs->x_op == XDR_DECODE) {
        *map = nullptr;
        if (*n != 0) {
            // The sign is tested first, because a negative n would give word counts that are no
            // array size.
            if (*n < 0 || !dok::xdr_countFits(xdrs, sent, 4, XDR_MAX_COUNT)) {
                *n = 0;
                return FALSE;
            }
            *map = static_cast<int*>(calloc((size_t)words, sizeof(int)));
            if (*map == nullptr) {
                *n = 0;
                return FALSE;
            }
        }
    } else if (sent > 0 && *map == nullptr) {
        return FALSE;
    }
    for (int i = 0; i < sent; i++) {
        if (!xdr_int(xdrs, &(*map)[i]))
            return FALSE;
    }
    return TRUE;
}

// Needs the count the names were allocated with, so it must run before anything resets nAdmins.
// Null arrays are accepted, as an older message leaves them.
void freeAdmins(int* nAdmins, int** ids, char*** names) {
    for (int i = 0; *names != nullptr && i < *nAdmins; i++)
        free((*names)[i]);
    free(*names);
    free(*ids);
    *names = nullptr;
    *ids = nullptr;
    *nAdmins = 0;
}

void freeBitMap(int* n, int** map) {
    free(*map);
    *map = nullptr;
    *n = 0;
}

// Releases what both descriptions own: administrators and bit maps.
template <class Info>
void freeClusterArrays(Info* c) {
    // Works for shortCInfo and cInfo alike, because both name these members the same. An array
    // added to only one of them has to be released in that type's own path, as freeCInfo does for
    // the index names.
    freeAdmins(&c->nAdmins, &c->adminIds, &c->admins);
    freeBitMap(&c->nRes, &c->resBitMap);
    freeBitMap(&c->nTypes, &c->typeBitMap);
    freeBitMap(&c->nModels, &c->modelBitMap);
}

void freeCInfo(cInfo* c) {
    freeClusterArrays(c);
    XDR fx;
    // codeNameArray picks its branch by the stream's operation, so a stream made for freeing is
    // all it needs to release the names.
    dok::xdr_createFreeStream(&fx);
    codeNameArray(&fx, &c->numIndexNames, &c->indexNames, KX_NAMELEN);
}

// Codes a fixed text field from version since; an older message clears it.
bool_t codeTextFrom(XDR* xdrs, NUVHeader* hdr, int since, char* buf, u_int cap) {
    // An encoder does not get past this test, so the clearing below happens only when decoding an
    // older message.
    if (carries(xdrs, hdr, since))
        return dok::xdr_fixedString(xdrs, buf, cap);
    buf[0] = '\0';
    return TRUE;
}

// The fields both descriptions start with: three texts, ten ints (the
// eighth is word3), the administrators from version 3 and the resource map
// from version 4. A decoder first clears the record's counts and arrays.
template <class Info>
bool_t codeClusterHead(XDR* xdrs, Info* info, int* word3, NUVHeader* hdr) {
    // Done before the first read, so that a failure at any later field leaves null arrays and zero
    // counts for freeClusterArrays. Pointers already in the record are overwritten, not freed: a
    // record that still owns arrays must be released before it is decoded into again.
    if (xdrs->x_op == XDR_DECODE) {
        info->clusterLabel2[0] = info->clusterLabel3[0] = '\0';
        info->nAdmins = info->nRes = info->nTypes = info->nModels = 0;
        info->adminIds = info->resBitMap = info->typeBitMap = info->modelBitMap = nullptr;
        info->admins = nullptr;
    }
    if (!dok::xdr_fixedString(xdrs, info->clusterName, KX_NAMELEN) ||
        !dok::xdr_fixedString(xdrs, info->masterName, KX_HOSTNAMELEN) ||
        !dok::xdr_fixedString(xdrs, info->clusterLabel, KX_NAMELEN))
        return FALSE;
    // The array lists the ints in wire order. word3 lets the two descriptions put the eighth one
    // in different members: clusterWord3 in the short one, numIndexNames in the full one.
    int* ints[] = {&info->status,       &info->numServers, &info->numClients, &info->adminUid,
                   &info->clusterWord2, &info->typeClass,  &info->modelClass, word3,
                   &info->clusterWord4, &info->clusterWord5};
    for (int* p : ints) {
        if (!xdr_int(xdrs, p))
            return FALSE;
    }
    // An older sender's message lacks these parts, and the zero counts and null arrays set at the
    // start then stand.
    if (carries(xdrs, hdr, 3) && !codeAdmins(xdrs, &info->nAdmins, &info->adminIds, &info->admins))
        return FALSE;
    return !carries(xdrs, hdr, 4) || codeBitMap(xdrs, &info->nRes, &info->resBitMap);
}

// clusterWord6 from version 6 (0 from an older peer).
template <class Info>
bool_t codeWord6(XDR* xdrs, Info* info, NUVHeader* hdr) {
    if (carries(xdrs, hdr, 6))
        return xdr_int(xdrs, &info->clusterWord6);
    info->clusterWord6 = 0;
    return TRUE;
}

// The type and model maps from version 8.
template <class Info>
bool_t codeTypeModelMaps(XDR* xdrs, Info* info, NUVHeader* hdr) {
    // A decoder that skips both maps leaves them as codeClusterHead cleared them, with counts of
    // 0.
    return !carries(xdrs, hdr, 8) || (codeBitMap(xdrs, &info->nTypes, &info->typeBitMap) &&
                                      codeBitMap(xdrs, &info->nModels, &info->modelBitMap));
}

}  // namespace

// Takes ownership of the array as well as of what its entries point to, so entries must be the
// start of a heap allocation. Entries that were never decoded must be zeroed.
void freeClusterEntries(shortCInfo* entries, int count) {
    if (entries == nullptr)
        return;
    for (int i = 0; i < count; i++)
        freeClusterArrays(&entries[i]);
    free(entries);
}

bool_t xdr_shortCInfo(XDR* xdrs, shortCInfo* info, NUVHeader* hdr) {
    if (info == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        freeClusterArrays(info);
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE)
        info->clusterText[0] = '\0';
    // The chain is in wire order with rising versions, and a step newer than the sender reads
    // nothing. A version 8 message thus ends after the maps, and the three texts come out empty.
    return codeClusterHead(xdrs, info, &info->clusterWord3, hdr) && codeWord6(xdrs, info, hdr) &&
           codeTypeModelMaps(xdrs, info, hdr) && codeTextFrom(xdrs, hdr, 9, info->clusterText, KX_RESREQLEN) &&
           codeTextFrom(xdrs, hdr, 11, info->clusterLabel2, KX_NAMELEN) &&
           codeTextFrom(xdrs, hdr, 11, info->clusterLabel3, KX_NAMELEN);
}

bool_t xdr_cInfo(XDR* xdrs, cInfo* info, NUVHeader* hdr) {
    if (info == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        freeCInfo(info);
        return TRUE;
    }
    // codeClusterHead does not know this array, so it is cleared here before any read can fail.
    if (xdrs->x_op == XDR_DECODE)
        info->indexNames = nullptr;
    // The word of version 6 travels before the name table of version 5.
    if (!codeClusterHead(xdrs, info, &info->numIndexNames, hdr) || !codeWord6(xdrs, info, hdr))
        return FALSE;
    // The names' count arrived much earlier, as the eighth int of the head, so only the names
    // follow the shortKxInfo block.
    if (carries(xdrs, hdr, 5)) {
        if (!xdr_shortKxInfo(xdrs, &info->shortKxInfo, hdr) ||
            !codeNameArray(xdrs, &info->numIndexNames, &info->indexNames, KX_NAMELEN))
            return FALSE;
    } else {
        memset(&info->shortKxInfo, 0, sizeof info->shortKxInfo);
    }
    // clusterLabel2 is read from version 9 on here, but only from version 11 on in the short
    // description, so the two gates must not be unified.
    return codeTypeModelMaps(xdrs, info, hdr) && codeTextFrom(xdrs, hdr, 9, info->clusterLabel2, KX_NAMELEN) &&
           codeTextFrom(xdrs, hdr, 11, info->clusterLabel3, KX_NAMELEN);
}

namespace {

// The last decoded reply's clusters and their count.
shortCInfo* keptClusters = nullptr;
// This array belongs to the codec, not to the reply: a decoded clusterMatrix points into it and
// stays valid only until the next reply is decoded. A caller that needs the clusters longer has to
// copy them, and must not free them.
int keptClusterCount = 0;

void releaseKeptClusters() {
    freeClusterEntries(keptClusters, keptClusterCount);
    keptClusters = nullptr;
    keptClusterCount = 0;
}

}  // namespace

bool_t xdr_clusterInfoReply(XDR* xdrs, clusterInfoReply* reply, NUVHeader* hdr) {
    if (reply == nullptr)
        return FALSE;
    // Nothing is released, because the clusters stay with the codec until a later decode replaces
    // them.
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    bool decoding = xdrs->x_op == XDR_DECODE;
    // shortKxInfo has to point to the caller's own storage in both directions, since this codec
    // fills it but does not allocate it.
    if (reply->shortKxInfo == nullptr || !xdr_int(xdrs, &reply->numClusters) ||
        !xdr_arrayElement(xdrs, reply->shortKxInfo, hdr, (xdrproc_t)xdr_shortKxInfo)) {
        // A failure this early leaves the clusters of the previous reply in place, while this
        // reply ends with none.
        if (decoding) {
            reply->numClusters = 0;
            reply->clusterMatrix = nullptr;
        }
        return FALSE;
    }
    if (decoding) {
        // Earlier replies lose their clusters from here on, even when the new one turns out empty
        // or fails below.
        releaseKeptClusters();
        reply->clusterMatrix = nullptr;
        if (reply->numClusters > 0) {
            // A cluster: its length word, three texts and ten ints at least.
            if (!dok::xdr_countFits(xdrs, reply->numClusters, 56, XDR_MAX_COUNT)) {
                reply->numClusters = 0;
                return FALSE;
            }
            // Zeroed, because a failure midway releases the full count, including entries no read
            // has reached.
            keptClusters = static_cast<shortCInfo*>(calloc((size_t)reply->numClusters, sizeof(shortCInfo)));
            if (keptClusters == nullptr) {
                reply->numClusters = 0;
                return FALSE;
            }
            // Set before the entries are decoded, so that releaseKeptClusters covers a partly
            // filled array.
            keptClusterCount = reply->numClusters;
            reply->clusterMatrix = keptClusters;
        }
    } else if (reply->numClusters > 0 && reply->clusterMatrix == nullptr) {
        return FALSE;
    }
    for (int i = 0; i < reply->numClusters; i++) {
        if (!xdr_arrayElement(xdrs, &reply->clusterMatrix[i], hdr, (xdrproc_t)xdr_shortCInfo)) {
            if (decoding) {
                // One bad cluster drops them all; the caller gets an empty reply and not a
                // shortened one.
                releaseKeptClusters();
                reply->clusterMatrix = nullptr;
                reply->numClusters = 0;
            }
            return FALSE;
        }
    }
    return TRUE;
}

bool_t xdr_clusterInfoReq(XDR* xdrs, clusterInfoReq* req, NUVHeader*) {
    if (req == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        free(req->resReq);
        req->resReq = nullptr;
        // Here codeNameArray takes its free branch, which also sets numClusters to 0.
        return codeNameArray(xdrs, &req->numClusters, &req->clusterNames, KX_NAMELEN);
    }
    char buf[KX_RESREQLEN + 1] = "";
    if (xdrs->x_op == XDR_ENCODE) {
        // A request without requirement travels as an empty text.
        const char* text = req->resReq != nullptr ? req->resReq : "";
        // buf has one byte more than KX_RESREQLEN, so a text of exactly that length still fits
        // with its terminator. A longer one fails instead of being cut.
        if (strlen(text) > KX_RESREQLEN)
            return FALSE;
        strcpy(buf, text);
    } else {
        // Both are cleared before the first read, so every failure below leaves either null or
        // memory this call allocated.
        req->resReq = nullptr;
        req->clusterNames = nullptr;
    }
    if (!dok::xdr_fixedString(xdrs, buf, KX_RESREQLEN))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        // buf ends with this call, so the record needs a copy of its own, which the free direction
        // releases.
        req->resReq = putstr_(buf);
        if (req->resReq == nullptr)
            return FALSE;
    }
    if (!xdr_int(xdrs, &req->numClusters) || !xdr_int(xdrs, &req->options) ||
        !codeNameArray(xdrs, &req->numClusters, &req->clusterNames, KX_NAMELEN)) {
        // Only the text needs releasing: codeNameArray leaves no names behind when it fails, and
        // before it ran the pointer was still null.
        if (xdrs->x_op == XDR_DECODE) {
            free(req->resReq);
            req->resReq = nullptr;
        }
        return FALSE;
    }
    return TRUE;
}

bool_t xdr_clusterList(XDR* xdrs, clusterList* list, NUVHeader*) {
    if (list == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return codeNameArray(xdrs, &list->numClusters, &list->clusterNames, KX_NAMELEN);
    // The count's own read may fail before codeNameArray gets to clear the pointer.
    if (xdrs->x_op == XDR_DECODE)
        list->clusterNames = nullptr;
    return xdr_int(xdrs, &list->numClusters) &&
           codeNameArray(xdrs, &list->numClusters, &list->clusterNames, KX_NAMELEN);
}
