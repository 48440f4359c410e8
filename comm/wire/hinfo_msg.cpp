// Host information reply codecs: the name table, the per-host record with its
// packed words and version gates, and the reply with its kept block.
#include "comm/wire/hinfo_msg.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/log_mask.h"
#include "comm/wire/body_util_internal.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/topo_codec.h"
#include "comm/wire/xdr_util.h"

using bodyutil::carries;
using bodyutil::versionOf;

// Moves a host information reply through an XDR stream, with the same functions serving both
// directions and the stream's operation choosing between them. The reply codec first codes the two
// counts and the name table, because the resource count sizes the bit maps of the block that a
// decode then lays out. Each host record follows as an array element, and a trailer adds later
// fields host by host. Decoded data lives in two file-level blocks, one for names and one for
// hosts, each replaced by a later decode. A failure while records or trailer are decoded releases
// the whole host block.
int sharedResConfigured_ = 0;

namespace {

const size_t NAME_FIELD = KX_NAMELEN + 1;
const size_t WINDOW_FIELD = KX_RESREQLEN + 1;
// Largest block a reply decoder lays out, whatever the counts say.
const uint64_t MAX_REPLY_BLOCK = 1ull << 30;
// Top bit of a record's first packed word, telling that a window text follows. It leaves 15 bits
// for the type code, so a larger type limit would run into it.
const u_int WINDOWS_BIT = 0x80000000u;

// Block of the last decoded name table.
char* keptNames = nullptr;

bool_t codeNames(XDR* xdrs, char** names, int count) {
    for (int i = 0; i < count; i++) {
        if (!dok::xdr_fixedString(xdrs, names[i], KX_NAMELEN))
            return FALSE;
    }
    return TRUE;
}

}  // namespace

bool_t xdr_shortKxInfo(XDR* xdrs, shortKxInfo* table, NUVHeader*) {
    if (table == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (!xdr_int(xdrs, &table->nRes) || !xdr_int(xdrs, &table->nTypes) || !xdr_int(xdrs, &table->nModels))
        return FALSE;
    // The type and model tables have fixed room; the resource names are bounded
    // by the message.
    bool fits = table->nRes >= 0 && table->nRes <= KX_MAX_NRES && table->nTypes >= 0 &&
                table->nTypes <= KX_MAXTYPES && table->nModels >= 0 && table->nModels <= KX_MAXMODELS &&
                dok::xdr_countFits(xdrs, table->nRes + table->nTypes + table->nModels, 4, XDR_MAX_COUNT);
    // A refused decode zeroes all three counts, so a caller that still looks at the table loops
    // over nothing.
    if (!fits) {
        if (xdrs->x_op == XDR_DECODE)
            table->nRes = table->nTypes = table->nModels = 0;
        return FALSE;
    }

    if (xdrs->x_op == XDR_DECODE) {
        size_t nNames = (size_t)table->nRes + (size_t)table->nTypes + (size_t)table->nModels;
        // The pointer array comes first in the block so that it is aligned; the names are plain
        // bytes and can follow at any offset. With 2 resources, 1 type and 1 model and 8-byte
        // pointers, the four name fields start at byte 16.
        size_t pointers = (size_t)table->nRes * sizeof(char*);
        // The extra byte keeps the size above zero for an empty table, so a null result can only
        // mean that memory ran out. Zeroed memory makes each name not yet read an empty string.
        char* block = static_cast<char*>(calloc(pointers + nNames * NAME_FIELD + 1, 1));
        if (block == nullptr) {
            table->nRes = table->nTypes = table->nModels = 0;
            return FALSE;
        }
        // The old block goes only once the new one exists, so running out of memory leaves earlier
        // decoded names valid.
        free(keptNames);
        keptNames = block;
        char* field = block + pointers;
        table->resName = table->nRes > 0 ? reinterpret_cast<char**>(block) : nullptr;
        for (int i = 0; i < table->nRes; i++, field += NAME_FIELD)
            table->resName[i] = field;
        for (int i = 0; i < table->nTypes; i++, field += NAME_FIELD)
            table->hostTypes[i] = field;
        for (int i = 0; i < table->nModels; i++, field += NAME_FIELD)
            table->hostModels[i] = field;
    } else if (table->nRes > 0 && table->resName == nullptr) {
        return FALSE;
    }

    if (!codeNames(xdrs, table->resName, table->nRes) || !codeNames(xdrs, table->hostTypes, table->nTypes) ||
        !codeNames(xdrs, table->hostModels, table->nModels))
        return FALSE;
    // One CPU factor per model, after all the names; the check on nModels above keeps the index
    // inside the fixed array.
    for (int i = 0; i < table->nModels; i++) {
        if (!xdr_float(xdrs, &table->cpuFactor[i]))
            return FALSE;
    }
    return TRUE;
}

namespace {

// Out-of-range codes, negative ones included, become the cap itself. With a cap of 25, both 40 and
// -1 give 25, while 7 stays 7.
int capCode(int value, int cap) {
    return value < 0 || value > cap ? cap : value;
}

bool_t codeInts(XDR* xdrs, int* words, int count) {
    // A null array is fine as long as there is nothing to code.
    if (count > 0 && words == nullptr)
        return FALSE;
    for (int i = 0; i < count; i++) {
        if (!xdr_int(xdrs, &words[i]))
            return FALSE;
    }
    return TRUE;
}

// Shared body of the two record codecs. When encoding, the packed words are built before the
// stream calls; when decoding, the same calls fill them and they are unpacked afterwards, so the
// wire order is written down once.
bool_t codeHost(XDR* xdrs, shortHInfo* host, NUVHeader* hdr, int* nIndex, bool withTree) {
    if (host == nullptr || nIndex == nullptr || *nIndex < 0)
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    int version = versionOf(hdr);
    bool encoding = xdrs->x_op == XDR_ENCODE;

    u_int word1 = 0;
    u_int word2 = 0;
    if (encoding) {
        int typeCode = capCode(host->hostType, version <= 5 ? 25 : KX_MAXTYPES);
        int modelCode = capCode(host->hostModel, version >= 18 ? KX_MAXMODELS : version >= 6 ? 128 : 30);
        if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG2, "xdr_shortHInfo: host <%s>  type = %d, model = %d", host->hostName, typeCode,
                      modelCode);
        // A null pointer and "-" both mean no windows: the bit stays clear, no text travels, and
        // the decoder writes "-" itself.
        bool hasWindows = host->windows != nullptr && strcmp(host->windows, "-") != 0;
        // Type 3 and model 7 with windows give 0x80030007.
        word1 = ((u_int)typeCode << 16) | (u_int)modelCode | (hasWindows ? WINDOWS_BIT : 0);
        // Only the low 16 bits of each value fit here: a maxMem of 70000 travels as 4464. The
        // reply's trailer has a full int for maxMem that overwrites this one when it is carried.
        word2 = (((u_int)host->maxMem & 0xffffu) << 16) | ((u_int)host->maxCpus & 0xffffu);
    } else if (host->windows == nullptr) {
        return FALSE;
    }

    if (!dok::xdr_fixedString(xdrs, host->hostName, KX_HOSTNAMELEN) || !xdr_u_int(xdrs, &word1) ||
        !xdr_u_int(xdrs, &word2) || !xdr_int(xdrs, &host->hostAttr))
        return FALSE;
    if (word1 & WINDOWS_BIT) {
        if (!dok::xdr_fixedString(xdrs, host->windows, KX_RESREQLEN))
            return FALSE;
    } else if (!encoding) {
        strcpy(host->windows, "-");
    }
    if (!encoding) {
        // The mask drops the windows bit, which shares the upper half with the type.
        host->hostType = (int)((word1 >> 16) & 0x7fffu);
        host->hostModel = (int)(word1 & 0xffffu);
        host->maxMem = (int)(word2 >> 16);
        host->maxCpus = (int)(word2 & 0xffffu);
    }

    if (*nIndex > 0 && host->thresholds == nullptr)
        return FALSE;
    for (int i = 0; i < *nIndex; i++) {
        if (!xdr_float(xdrs, &host->thresholds[i]))
            return FALSE;
    }
    if (!xdr_int(xdrs, &host->hostFlags) || !xdr_int(xdrs, &host->hostWord1) || !xdr_int(xdrs, &host->nDisks) ||
        !xdr_int(xdrs, &host->maxSwap) || !xdr_int(xdrs, &host->maxTmp))
        return FALSE;

    if (version >= 4) {
        // Decoding overwrites numResWords with the peer's count, so the room must be saved first.
        int room = host->numResWords;
        if (!xdr_int(xdrs, &host->numResWords))
            return FALSE;
        // The bit maps have the room they were given; a peer's count is not trusted.
        if (!encoding && (host->numResWords > room || !dok::xdr_countFits(xdrs, host->numResWords, 4, room))) {
            host->numResWords = 0;
            return FALSE;
        }
        if (!codeInts(xdrs, host->resBitMap, host->numResWords) || !xdr_int(xdrs, &host->statusWord))
            return FALSE;
        if (host->hostFlags & HINFO_SHARED_RESOURCE)
            sharedResConfigured_ = 1;
    } else if (!encoding) {
        // Older peers send no bit maps. The zero count also keeps the trailer from touching
        // resBitMap2 for this host.
        host->numResWords = 0;
        host->resBitMap = nullptr;
        host->statusWord = 0;
    }
    if (version >= 24 && !codeInts(xdrs, host->resBitMap2, host->numResWords))
        return FALSE;

    if (!withTree || version < 26)
        return TRUE;
    // When decoding this starts at 0 and is read from the stream. Any value but 1 means that no
    // tree follows.
    int hasTree = encoding && host->tree != nullptr ? 1 : 0;
    if (!xdr_int(xdrs, &hasTree))
        return FALSE;
    if (hasTree != 1)
        return TRUE;
    return host->tree != nullptr && xtree_xdr(xdrs, host->tree);
}

}  // namespace

bool_t xdr_shortHInfoEx(XDR* xdrs, shortHInfo* host, NUVHeader* hdr, int* nIndex) {
    return codeHost(xdrs, host, hdr, nIndex, true);
}

bool_t xdr_shortHInfo(XDR* xdrs, shortHInfo* host, NUVHeader* hdr, int* nIndex) {
    return codeHost(xdrs, host, hdr, nIndex, false);
}

namespace {

// The last decoded reply's block and its host count.
char* keptHosts = nullptr;
int keptHostCount = 0;

void releaseKeptHosts() {
    if (keptHosts != nullptr) {
        auto* hosts = reinterpret_cast<shortHInfo*>(keptHosts);
        // The tree nodes lie inside the block, so they must be emptied before the block is freed.
        for (int i = 0; i < keptHostCount; i++)
            xtree_fini(hosts[i].tree);
    }
    free(keptHosts);
    keptHosts = nullptr;
    keptHostCount = 0;
}

// Clears the matrix pointer and the count along with the block, so the caller's reply never points
// at freed records.
void dropReply(hostInfoReply* reply) {
    releaseKeptHosts();
    reply->hostMatrix = nullptr;
    reply->nHost = 0;
}

// Next multiple of the second argument: 50 to 16 gives 64, and 64 stays 64.
size_t roundUp(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

// Allocates and lays out the block of a decoded reply: the records, then per
// host its tree, two bit maps, thresholds and window buffer.
bool layOutReply(XDR* xdrs, hostInfoReply* reply) {
    // A negative count is laid out as no hosts, and the loops over the reply's hosts then run zero
    // times.
    int nHost = reply->nHost > 0 ? reply->nHost : 0;
    int nIndex = reply->nIndex;
    int nRes = reply->shortKxInfo->nRes;
    if (nIndex < 0 || nIndex > KX_MAX_NINDEX)
        return false;
    // A host record is at least its element length, name, three words, the
    // thresholds and five ints.
    if (!dok::xdr_countFits(xdrs, nHost, 40 + 4u * (u_int)nIndex, XDR_MAX_COUNT))
        return false;
    // Room in words for each bit map: 40 resources and 11 indices give 1 + 0 + 2 = 3.
    size_t mapWords = (size_t)(nRes / 32 + nIndex / 32 + 2);
    // Rounding the chunk up keeps the next host's tree aligned. Inside a chunk the window text
    // comes last because bytes need no alignment.
    size_t chunk = roundUp(sizeof(xtree) + 2 * mapWords * sizeof(int) + (size_t)nIndex * sizeof(float) +
                               WINDOW_FIELD,
                           alignof(std::max_align_t));
    size_t records = roundUp((size_t)nHost * sizeof(shortHInfo), alignof(std::max_align_t));
    // The total is formed in 64 bits and held against the limit before anything is allocated.
    uint64_t bytes = (uint64_t)records + (uint64_t)nHost * chunk;
    if (bytes > MAX_REPLY_BLOCK)
        return false;
    char* block = static_cast<char*>(calloc(bytes > 0 ? (size_t)bytes : 1, 1));
    if (block == nullptr)
        return false;

    auto* hosts = reinterpret_cast<shortHInfo*>(block);
    for (int i = 0; i < nHost; i++) {
        char* p = block + records + (size_t)i * chunk;
        shortHInfo& h = hosts[i];
        h.tree = reinterpret_cast<xtree*>(p);
        // Every tree is initialised before any record is read, since a failure at the first host
        // still runs xtree_fini over all of them.
        xtree_init(h.tree);
        p += sizeof(xtree);
        h.resBitMap = reinterpret_cast<int*>(p);
        h.resBitMap2 = h.resBitMap + mapWords;
        // Tells the record decoder how many words the maps can hold; it refuses a larger count.
        h.numResWords = (int)mapWords;
        h.thresholds = reinterpret_cast<float*>(h.resBitMap2 + mapWords);
        h.windows = reinterpret_cast<char*>(h.thresholds + nIndex);
    }
    // Overwrites the kept pointer without freeing it, so releaseKeptHosts must have run before, as
    // the reply decoder sees to.
    keptHosts = block;
    keptHostCount = nHost;
    reply->hostMatrix = hosts;
    return true;
}

// The fields after the records, each for every host in turn.
bool_t codeTrailer(XDR* xdrs, hostInfoReply* reply, NUVHeader* hdr) {
    bool decoding = xdrs->x_op == XDR_DECODE;
    shortHInfo* hosts = reply->hostMatrix;
    int n = reply->nHost;

    if (carries(xdrs, hdr, 7)) {
        for (int i = 0; i < n; i++) {
            if (!xdr_int(xdrs, &hosts[i].maxMem))
                return FALSE;
        }
    }
    for (int i = 0; i < n; i++) {
        if (carries(xdrs, hdr, 14)) {
            if (!codeInts(xdrs, hosts[i].resBitMap2, hosts[i].numResWords))
                return FALSE;
        } else if (hosts[i].resBitMap2 != nullptr && hosts[i].numResWords > 0) {
            memset(hosts[i].resBitMap2, 0, (size_t)hosts[i].numResWords * sizeof(int));
        }
    }
    for (int i = 0; i < n; i++) {
        if (carries(xdrs, hdr, 15)) {
            if (!xdr_int(xdrs, &hosts[i].pct0) || !xdr_int(xdrs, &hosts[i].pct1))
                return FALSE;
        } else {
            hosts[i].pct0 = 2;
            hosts[i].pct1 = 1;
        }
    }
    for (int i = 0; i < n; i++) {
        if (!carries(xdrs, hdr, 16)) {
            memset(&hosts[i].addr, 0, sizeof hosts[i].addr);
            continue;
        }
        char text[KX_ADDRLEN + 1] = "";
        // An address that cannot be turned into text travels as an empty string, which the decoder
        // takes as no address and leaves zeroed. Text that is present but does not parse fails the
        // reply.
        if (!decoding && sockaddr_ntop_address(&hosts[i].addr, text, sizeof text, 0) == nullptr)
            text[0] = '\0';
        if (!dok::xdr_fixedString(xdrs, text, KX_ADDRLEN))
            return FALSE;
        if (decoding) {
            memset(&hosts[i].addr, 0, sizeof hosts[i].addr);
            if (text[0] != '\0' && sockaddr_pton(&hosts[i].addr, text) != 0)
                return FALSE;
        }
    }
    for (int i = 0; i < n; i++) {
        if (carries(xdrs, hdr, 18)) {
            if (!xdr_int(xdrs, &hosts[i].procs) || !xdr_int(xdrs, &hosts[i].pct2) || !xdr_int(xdrs, &hosts[i].pct3))
                return FALSE;
        } else {
            hosts[i].procs = -1;
            // Falls back on pct1, so this loop must come after the one that reads or defaults it;
            // with both fields absent, pct2 becomes 1.
            hosts[i].pct2 = hosts[i].pct1;
            hosts[i].pct3 = -1;
        }
    }
    return TRUE;
}

}  // namespace

bool_t xdr_hostInfoReply(XDR* xdrs, hostInfoReply* reply, NUVHeader* hdr) {
    if (reply == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding) {
        // The old block is released before anything is read, so even a decode that fails at the
        // first count ends the life of earlier records.
        releaseKeptHosts();
        reply->hostMatrix = nullptr;
    }
    if (reply->shortKxInfo == nullptr || !xdr_int(xdrs, &reply->nHost) || !xdr_int(xdrs, &reply->nIndex) ||
        !xdr_shortKxInfo(xdrs, reply->shortKxInfo, hdr)) {
        if (decoding)
            reply->nHost = 0;
        return FALSE;
    }
    if (decoding) {
        // Must follow the name table, whose nRes sizes the bit maps, and precede the records,
        // which decode into this room.
        if (!layOutReply(xdrs, reply)) {
            reply->nHost = 0;
            return FALSE;
        }
    } else if (reply->nIndex < 0 || (reply->nHost > 0 && reply->hostMatrix == nullptr)) {
        return FALSE;
    }

    int nIndex = reply->nIndex;
    for (int i = 0; i < reply->nHost; i++) {
        if (!xdr_arrayElement(xdrs, &reply->hostMatrix[i], hdr, (xdrproc_t)xdr_shortHInfoEx, &nIndex)) {
            if (decoding)
                dropReply(reply);
            return FALSE;
        }
    }
    // Runs only after all records are coded, because it writes into their maps and replaces values
    // they set, such as maxMem.
    if (!codeTrailer(xdrs, reply, hdr)) {
        if (decoding)
            dropReply(reply);
        return FALSE;
    }
    return TRUE;
}
