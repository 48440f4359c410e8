// Query message codecs: decision requests, placement and load replies, job
// transfers, master identity, the resource table and shared-resource information.
#include "comm/wire/query_msg.h"

#include <cstdlib>
#include <cstring>

#include "base/errors.h"
#include "comm/wire/body_util_internal.h"
#include "comm/wire/xdr_util.h"

using bodyutil::carries;
using bodyutil::codeNameArray;
using bodyutil::codeOwnedElements;
using bodyutil::freeOwnedElements;

namespace {

// Entries of a placement reply or job transfer, in a block the decoder keeps
// (in *kept) until its next decode.
bool_t codePlaceEntries(XDR* xdrs, int* numHosts, placeEntry** entries, NUVHeader* hdr,
                        void** kept, bool noMemError) {
    // Freeing does nothing here because the entries belong to the kept block, which the next
    // decode releases.
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (xdrs->x_op == XDR_DECODE) {
        // The entries of the previous decode die here, even if this decode then fails or fills a
        // different record, so a caller must be done with them before decoding again.
        free(*kept);
        *kept = nullptr;
        *entries = nullptr;
        // A count of zero or below allocates nothing: entries stays null and the loop below makes
        // no pass.
        if (*numHosts > 0) {
            // Each entry: its length word, the host name's length word, the count.
            if (!dok::xdr_countFits(xdrs, *numHosts, 12, XDR_MAX_COUNT)) {
                *numHosts = 0;
                return FALSE;
            }
            *entries = static_cast<placeEntry*>(calloc((size_t)*numHosts, sizeof(placeEntry)));
            if (*entries == nullptr) {
                // The job transfer codec passes true and so reports KXE_NO_MEMORY; the placement
                // reply passes false and leaves kxerrno as it was.
                if (noMemError)
                    kxerrno = KXE_NO_MEMORY;
                *numHosts = 0;
                return FALSE;
            }
            *kept = *entries;
        }
    } else if (*numHosts > 0 && *entries == nullptr) {
        return FALSE;
    }
    for (int i = 0; i < *numHosts; i++) {
        if (!xdr_arrayElement(xdrs, &(*entries)[i], hdr, (xdrproc_t)xdr_placeEntry)) {
            // A half-decoded list is dropped whole. Nulling *kept as well matters, since the next
            // decode frees it again. When encoding, nothing is freed because the entries are the
            // sender's.
            if (xdrs->x_op == XDR_DECODE) {
                free(*kept);
                *kept = nullptr;
                *entries = nullptr;
                *numHosts = 0;
            }
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

// The field order is the wire format, and numNames has to come before codeNameArray, which takes
// its count from it. After a decode the caller owns hostNames and releases it through the free
// direction.
bool_t xdr_decisionReq(XDR* xdrs, decisionReq* req, NUVHeader*) {
    if (req == nullptr)
        return FALSE;
    // The two texts are stored inside the record, so the name array is all there is to free.
    if (xdrs->x_op == XDR_FREE)
        return codeNameArray(xdrs, &req->numNames, &req->hostNames, KX_HOSTNAMELEN);
    // Clears whatever the pointer held, so a failure in an earlier field leaves null and not a
    // stale address. An old array is not freed here; the caller must have released it.
    if (xdrs->x_op == XDR_DECODE)
        req->hostNames = nullptr;
    return xdr_int(xdrs, &req->decisionKind) && xdr_int(xdrs, &req->options) &&
           dok::xdr_fixedString(xdrs, req->reqName, KX_NAMELEN) && xdr_int(xdrs, &req->numHosts) &&
           dok::xdr_fixedString(xdrs, req->resReq, KX_RESREQLEN) && xdr_int(xdrs, &req->numNames) &&
           codeNameArray(xdrs, &req->numNames, &req->hostNames, KX_HOSTNAMELEN);
}

bool_t xdr_placeEntry(XDR* xdrs, placeEntry* entry, NUVHeader*) {
    if (entry == nullptr)
        return FALSE;
    return dok::xdr_fixedString(xdrs, entry->hostName, KX_HOSTNAMELEN) && xdr_int(xdrs, &entry->taskCount);
}

// Decoded entries stay in a static block owned by this codec. Job transfers have their own block,
// so decoding one kind leaves the other's entries valid, while a second placement reply replaces
// the first even if it is decoded into another record.
bool_t xdr_placeReply(XDR* xdrs, placeReply* reply, NUVHeader* hdr) {
    static void* kept = nullptr;
    if (reply == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return xdr_int(xdrs, &reply->numHosts) &&
           codePlaceEntries(xdrs, &reply->numHosts, &reply->placeEntries, hdr, &kept, false);
}

bool_t xdr_jobXfer(XDR* xdrs, jobXfer* xfer, NUVHeader* hdr) {
    static void* kept = nullptr;
    if (xfer == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The resource requirement travels between the count and the entries, unlike in the placement
    // reply, so the count is read well before it is used.
    return xdr_int(xdrs, &xfer->numHosts) && dok::xdr_fixedString(xdrs, xfer->resReq, KX_RESREQLEN) &&
           codePlaceEntries(xdrs, &xfer->numHosts, &xfer->placeEntries, hdr, &kept, true);
}

// The entry does not carry its number of indices; the caller passes it through nIndex. Both arrays
// must exist beforehand, with n / 32 + 2 status words and n values. For a decode, layOutLoadReply
// sets them up.
bool_t xdr_loadEntry(XDR* xdrs, loadEntry* entry, NUVHeader*, int* nIndex) {
    if (entry == nullptr || nIndex == nullptr || *nIndex < 0)
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    int n = *nIndex;
    // With n at 0 the values may be null, but status may not: two status words travel even then.
    if (entry->status == nullptr || (n > 0 && entry->li == nullptr))
        return FALSE;
    if (!dok::xdr_fixedString(xdrs, entry->hostName, KX_HOSTNAMELEN))
        return FALSE;
    // For n = 11 this codes 11 / 32 + 2 = 2 words, for n = 40 it codes 3. Both ends must use the
    // same n or the fields that follow shift.
    for (int i = 0; i < n / 32 + 2; i++) {
        if (!xdr_int(xdrs, &entry->status[i]))
            return FALSE;
    }
    for (int i = 0; i < n; i++) {
        if (!xdr_float(xdrs, &entry->li[i]))
            return FALSE;
    }
    return TRUE;
}

namespace {

// The load reply's kept block: entries, load values, status words, index names.
void* keptLoadBlock = nullptr;

// Forgets a decoded load reply after a failure: no hosts, no names.
void dropLoadReply(loadReply* reply, int namesSlots) {
    // Entries, values and name texts all lie in this block, so the pointers into it are cleared
    // along with it. The indexNames array is a separate allocation and survives for the next
    // decode or the free direction.
    free(keptLoadBlock);
    keptLoadBlock = nullptr;
    reply->loadEntries = nullptr;
    reply->nHost = 0;
    // namesSlots says how many slots may be written: 0 while the array may still have its old
    // size, nIndex + 1 once it has been laid out.
    for (int i = 0; reply->indexNames != nullptr && i < namesSlots; i++)
        reply->indexNames[i] = nullptr;
    reply->nIndex = 0;
}

// Lays out the decoded reply's block. Status words follow the values and the
// names come last, so every part stays aligned.
bool layOutLoadReply(XDR* xdrs, loadReply* reply) {
    int nIndex = reply->nIndex;
    // A negative host count is laid out as no hosts.
    int nHost = reply->nHost > 0 ? reply->nHost : 0;
    // Checked first because the size sums below are built from nIndex; 4 is the length word of an
    // index name.
    if (!dok::xdr_countFits(xdrs, nIndex, 4, KX_MAX_NINDEX))
        return false;
    // Least wire size of one host: its length word, the host name's length word, the status words
    // and the values. With 11 indices that is 4 + 4 + 8 + 44 = 60 bytes.
    u_int perHost = 4 + 4 + 4u * (u_int)(nIndex / 32 + 2) + 4u * (u_int)nIndex;
    if (!dok::xdr_countFits(xdrs, nHost, perHost, XDR_MAX_COUNT))
        return false;

    // Since this is a realloc, indexNames must be null or a heap array from an earlier decode. The
    // additional slot holds the closing null.
    auto** names = static_cast<char**>(realloc(reply->indexNames, ((size_t)nIndex + 1) * sizeof(char*)));
    if (names == nullptr)
        return false;
    // Stored at once because realloc may have moved the array; the old address must not survive a
    // later failure.
    reply->indexNames = names;
    // New memory is not cleared, so the list is made empty in case the block allocation below
    // fails.
    names[0] = nullptr;

    // One word more per host than xdr_loadEntry codes; calloc leaves it zero. With 11 indices
    // there are 3 words, of which 2 are filled.
    size_t statusWords = (size_t)(nIndex / 32 + 3);
    size_t bytes = (size_t)nHost * (sizeof(loadEntry) + (size_t)nIndex * sizeof(float) +
                                    statusWords * sizeof(int)) +
                   (size_t)nIndex * (KX_NAMELEN + 1);
    // Asks for at least one byte, because calloc may return null for size 0 and that would look
    // like a failure.
    char* block = static_cast<char*>(calloc(bytes > 0 ? bytes : 1, 1));
    if (block == nullptr)
        return false;
    // Recorded before any field is decoded, so dropLoadReply can free the block whatever fails
    // later.
    keptLoadBlock = block;

    // The entries hold pointers and go first, where calloc's alignment suits them.
    auto* entries = reinterpret_cast<loadEntry*>(block);
    auto* values = reinterpret_cast<float*>(block + (size_t)nHost * sizeof(loadEntry));
    auto* status = reinterpret_cast<int*>(values + (size_t)nHost * (size_t)nIndex);
    char* nameArea = reinterpret_cast<char*>(status + (size_t)nHost * statusWords);
    for (int i = 0; i < nHost; i++) {
        // With 2 hosts and 11 indices, the second host's values start at float 11 and its status
        // at word 3 of their areas.
        entries[i].li = values + (size_t)i * (size_t)nIndex;
        entries[i].status = status + (size_t)i * statusWords;
    }
    for (int j = 0; j < nIndex; j++)
        names[j] = nameArea + (size_t)j * (KX_NAMELEN + 1);
    names[nIndex] = nullptr;
    reply->loadEntries = entries;
    return true;
}

}  // namespace

// A decode reads both counts, lays out one block for everything, then fills names, entries and the
// two trailing fields in place. The reply stays valid until the next decode of any load reply. The
// caller must set indexNames to null before the first decode.
bool_t xdr_loadReply(XDR* xdrs, loadReply* reply, NUVHeader* hdr) {
    if (reply == nullptr)
        return FALSE;
    // Releases just the pointer array; the texts and entries stay in the kept block until the next
    // decode.
    if (xdrs->x_op == XDR_FREE) {
        free(reply->indexNames);
        reply->indexNames = nullptr;
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // The names of the previous reply live in its block.
        free(keptLoadBlock);
        keptLoadBlock = nullptr;
        reply->loadEntries = nullptr;
        // The name texts have just been freed, so the list is made empty while the array is kept
        // for realloc.
        if (reply->indexNames != nullptr)
            reply->indexNames[0] = nullptr;
    }
    if (!xdr_int(xdrs, &reply->nHost) || !xdr_int(xdrs, &reply->nIndex)) {
        if (xdrs->x_op == XDR_DECODE)
            dropLoadReply(reply, 0);
        return FALSE;
    }
    int nIndex = reply->nIndex;
    // Decoding has to build its storage before the loops can run; encoding just checks that the
    // sender's arrays are there.
    if (xdrs->x_op == XDR_DECODE) {
        if (!layOutLoadReply(xdrs, reply)) {
            dropLoadReply(reply, 0);
            return FALSE;
        }
    } else if (nIndex < 0 || (nIndex > 0 && reply->indexNames == nullptr) ||
               (reply->nHost > 0 && reply->loadEntries == nullptr)) {
        return FALSE;
    }

    bool_t ok = TRUE;
    for (int j = 0; ok && j < nIndex; j++)
        ok = dok::xdr_fixedString(xdrs, reply->indexNames[j], KX_NAMELEN);
    // The address of nIndex goes along as the additional argument that xdr_loadEntry receives as
    // its fourth parameter.
    for (int i = 0; ok && i < reply->nHost; i++)
        ok = xdr_arrayElement(xdrs, &reply->loadEntries[i], hdr, (xdrproc_t)xdr_loadEntry, &nIndex);
    if (ok) {
        // If the field is not carried, it is set to 0 so that no value from an earlier use of the
        // record shows through. The same holds for updHostInfoCnt.
        if (carries(xdrs, hdr, 5))
            ok = xdr_int(xdrs, &reply->flags);
        else
            reply->flags = 0;
    }
    if (ok) {
        if (carries(xdrs, hdr, 13))
            ok = xdr_u_int(xdrs, &reply->updHostInfoCnt);
        else
            reply->updHostInfoCnt = 0;
    }
    // The names now have nIndex + 1 slots pointing into the block, so all of them are cleared. The
    // local nIndex is used for the bound.
    if (!ok && xdrs->x_op == XDR_DECODE)
        dropLoadReply(reply, nIndex + 1);
    return ok;
}

bool_t xdr_masterInfo(XDR* xdrs, masterInfo* info, NUVHeader*) {
    if (info == nullptr)
        return FALSE;
    return dok::xdr_fixedString(xdrs, info->masterName, KX_HOSTNAMELEN) && xdr_address(xdrs, &info->addr) &&
           xdr_portno(xdrs, &info->portno);
}

// The smallest encoding is two text lengths and four ints, 24 bytes; with the length word in front
// of an array element this gives the 28 that xdr_kxInfo passes.
bool_t xdr_resItem(XDR* xdrs, resItem* item, NUVHeader*) {
    if (item == nullptr)
        return FALSE;
    return dok::xdr_fixedString(xdrs, item->name, KX_NAMELEN) &&
           dok::xdr_fixedString(xdrs, item->description, KX_LINELEN) && xdr_int(xdrs, &item->valueType) &&
           xdr_int(xdrs, &item->orderType) && xdr_int(xdrs, &item->flags) &&
           xdr_int(xdrs, &item->interval);
}

// Of this record's tables only resItems is a separate allocation. If a decode fails after the
// resource rows, they remain in the record, and the caller still has to release them through the
// free direction.
bool_t xdr_kxInfo(XDR* xdrs, kxInfo* info, NUVHeader* hdr) {
    if (info == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        free(info->resItems);
        info->resItems = nullptr;
        return TRUE;
    }
    if (!xdr_int(xdrs, &info->nRes))
        return FALSE;
    // A row: its length word, two text lengths and four ints.
    if (!codeOwnedElements(xdrs, &info->nRes, &info->resItems, hdr, (xdrproc_t)xdr_resItem, 28)) {
        // Only decoded rows are released; when encoding they belong to the sender.
        if (xdrs->x_op == XDR_DECODE) {
            free(info->resItems);
            info->resItems = nullptr;
            info->nRes = 0;
        }
        return FALSE;
    }

    // The tables have room for 128 types and 1026 models, whatever a peer says.
    if (!xdr_int(xdrs, &info->nTypes) || info->nTypes < 0 || info->nTypes > KX_MAXTYPES ||
        !dok::xdr_countFits(xdrs, info->nTypes, 4, KX_MAXTYPES))
        return FALSE;
    for (int i = 0; i < info->nTypes; i++) {
        if (!dok::xdr_fixedString(xdrs, info->hostTypes[i], KX_NAMELEN))
            return FALSE;
    }
    if (!xdr_int(xdrs, &info->nModels) || info->nModels < 0 || info->nModels > KX_MAXMODELS ||
        !dok::xdr_countFits(xdrs, info->nModels, 4, KX_MAXMODELS))
        return FALSE;
    for (int i = 0; i < info->nModels; i++) {
        if (!dok::xdr_fixedString(xdrs, info->hostModels[i], KX_NAMELEN))
            return FALSE;
    }
    if (!xdr_int(xdrs, &info->numUsrIndx) || !xdr_int(xdrs, &info->numIndx))
        return FALSE;
    // The factors run parallel to hostModels but travel after the two index counts, so this loop
    // cannot be merged with the one that codes the names.
    for (int i = 0; i < info->nModels; i++) {
        if (!xdr_float(xdrs, &info->cpuFactor[i]))
            return FALSE;
    }

    // Without these fields the whole table gets defaults, not just the first nModels rows, so no
    // row keeps an old architecture or count.
    if (!carries(xdrs, hdr, 8)) {
        for (int i = 0; i < KX_MAXMODELS; i++) {
            info->hostArchs[i][0] = '\0';
            info->modelCounts[i] = 1;
        }
        return TRUE;
    }
    // All architectures travel before all counts. Joining the two loops would interleave them and
    // change the wire format.
    for (int i = 0; i < info->nModels; i++) {
        if (!dok::xdr_fixedString(xdrs, info->hostArchs[i], KX_ARCHLEN))
            return FALSE;
    }
    for (int i = 0; i < info->nModels; i++) {
        if (!xdr_int(xdrs, &info->modelCounts[i]))
            return FALSE;
    }
    return TRUE;
}

// The names, their array and hostName are heap storage owned by the record after a decode, and the
// free direction releases all three.
bool_t xdr_resourceInfoReq(XDR* xdrs, resourceInfoReq* req, NUVHeader*) {
    if (req == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        for (int i = 0; req->resourceNames != nullptr && i < req->numResources; i++)
            xdr_var_string(xdrs, &req->resourceNames[i]);
        free(req->resourceNames);
        req->resourceNames = nullptr;
        // With the count at 0 and the array null, a repeated free finds no names to release.
        req->numResources = 0;
        return xdr_var_string(xdrs, &req->hostName);
    }
    // hostName is read last, so it is nulled up front; a decode that stops early then leaves a
    // record the free direction can handle.
    if (xdrs->x_op == XDR_DECODE) {
        req->numResources = 0;
        req->resourceNames = nullptr;
        req->hostName = nullptr;
    }
    if (!xdr_int(xdrs, &req->numResources) || !xdr_int(xdrs, &req->options))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE && req->numResources > 0) {
        if (!dok::xdr_countFits(xdrs, req->numResources, 4, XDR_MAX_COUNT)) {
            req->numResources = 0;
            return FALSE;
        }
        // Zeroed slots matter: xdr_var_string gets null pointers to fill, not leftover memory.
        req->resourceNames = static_cast<char**>(calloc((size_t)req->numResources, sizeof(char*)));
        if (req->resourceNames == nullptr) {
            kxerrno = KXE_NO_MEMORY;
            req->numResources = 0;
            return FALSE;
        }
    } else if (xdrs->x_op == XDR_ENCODE && req->numResources > 0 && req->resourceNames == nullptr) {
        return FALSE;
    }
    for (int i = 0; i < req->numResources; i++) {
        if (!xdr_var_string(xdrs, &req->resourceNames[i])) {
            // Cuts the count to the names that were decoded in full. If the third fails, i is 2
            // and the free direction releases two names and then the array.
            if (xdrs->x_op == XDR_DECODE)
                req->numResources = i;
            return FALSE;
        }
    }
    return xdr_var_string(xdrs, &req->hostName);
}

// One value of a resource and the hosts that share it. The host count must be coded before
// codeNameArray, which reads it.
bool_t xdr_resInstanceEntry(XDR* xdrs, resInstanceEntry* entry, NUVHeader*) {
    if (entry == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        // The result is ignored so that the value is freed in any case.
        codeNameArray(xdrs, &entry->numHosts, &entry->hostNames, KX_HOSTNAMELEN);
        return xdr_var_string(xdrs, &entry->value);
    }
    if (xdrs->x_op == XDR_DECODE) {
        entry->hostNames = nullptr;
        entry->numHosts = 0;
    }
    return xdr_var_string(xdrs, &entry->value) && xdr_int(xdrs, &entry->numHosts) &&
           codeNameArray(xdrs, &entry->numHosts, &entry->hostNames, KX_HOSTNAMELEN);
}

// Middle level of the resource reply: freeing runs xdr_resInstanceEntry over the instances first
// and then releases the name.
bool_t xdr_resInfoEntry(XDR* xdrs, resInfoEntry* entry, NUVHeader* hdr) {
    if (entry == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        freeOwnedElements(&entry->numInstances, &entry->instances, hdr, (xdrproc_t)xdr_resInstanceEntry);
        return xdr_var_string(xdrs, &entry->resourceName);
    }
    // An empty list is set before the name is read, so a failure there leaves no stale instances
    // to free.
    if (xdrs->x_op == XDR_DECODE) {
        entry->instances = nullptr;
        entry->numInstances = 0;
    }
    // An instance: its length word, the value's length and the host count.
    return xdr_var_string(xdrs, &entry->resourceName) && xdr_int(xdrs, &entry->numInstances) &&
           codeOwnedElements(xdrs, &entry->numInstances, &entry->instances, hdr,
                             (xdrproc_t)xdr_resInstanceEntry, 12);
}

// Codes a three-level tree: resources, their instances, and the host names of each instance.
// Unlike the load reply, a decoded tree belongs to the caller, who releases it through the free
// direction with the counts unchanged.
bool_t xdr_resourceInfoReply(XDR* xdrs, resourceInfoReply* reply, NUVHeader* hdr) {
    if (reply == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        freeOwnedElements(&reply->numResources, &reply->resInfo, hdr, (xdrproc_t)xdr_resInfoEntry);
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        reply->numResources = 0;
        reply->resInfo = nullptr;
    }
    // An entry: its length word, the name's length and the instance count.
    return xdr_int(xdrs, &reply->numResources) && xdr_int(xdrs, &reply->options) &&
           codeOwnedElements(xdrs, &reply->numResources, &reply->resInfo, hdr,
                             (xdrproc_t)xdr_resInfoEntry, 12);
}
