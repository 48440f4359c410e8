// Codecs of the master's announcement, the minimal configuration, a host's
// static information and the registration between cluster masters.
#include "comm/wire/announce_msg.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "comm/wire/body_util_internal.h"
#include "comm/wire/counted_array_internal.h"

namespace {

// An empty stamp as an older master's announcement gets it.
const size_t EMPTY_STAMP = 8;

}  // namespace

// Codes the announcement body without looking at the header, so its layout does not vary with the
// peer's version. lastConfUpdate is not touched here in any direction: xdr_masterRegExt codes and
// releases it, so freeing a whole masterReg takes both codecs.
bool_t xdr_masterReg(XDR* xdrs, masterReg* reg, NUVHeader*) {
    if (reg == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        free(reg->maskWords);
        reg->maskWords = nullptr;
        return TRUE;
    }
    // Cleared before the first read, so that a body that ends early leaves null here rather than a
    // stale pointer for the free direction.
    if (xdrs->x_op == XDR_DECODE)
        reg->maskWords = nullptr;
    if (!dok::xdr_fixedString(xdrs, reg->clusterName, KX_NAMELEN) ||
        !dok::xdr_fixedString(xdrs, reg->masterName, KX_HOSTNAMELEN) || !xdr_int(xdrs, &reg->flags) ||
        !xdr_u_int(xdrs, &reg->seqNo) || !xdr_int(xdrs, &reg->checkSum) ||
        !xdr_portno(xdrs, &reg->portno) || !xdr_int(xdrs, &reg->reserved) ||
        !xdr_int(xdrs, &reg->numMaskWords))
        return FALSE;
    // numMaskWords has to be coded by now, because it sizes the array. The 4 is the encoded size
    // of one int.
    return dok::xdr_countedElements(xdrs, &reg->numMaskWords, &reg->maskWords, 4, xdr_int);
}

bool_t xdr_masterRegExt(XDR* xdrs, masterReg* reg, NUVHeader* hdr) {
    if (reg == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return xdr_var_string(xdrs, &reg->lastConfUpdate);
    // The header's version decides for the encoder as well as the decoder, so both sides agree on
    // whether the stamp is in the message.
    if (bodyutil::versionOf(hdr) >= 17)
        return xdr_var_string(xdrs, &reg->lastConfUpdate);
    if (xdrs->x_op == XDR_DECODE) {
        // Zeroed bytes read as an empty string. They are heap memory so that the free direction
        // can release this stamp just like a decoded one.
        reg->lastConfUpdate = static_cast<char*>(calloc(EMPTY_STAMP, 1));
        return reg->lastConfUpdate != nullptr;
    }
    // Encoding for a version below 17 writes nothing and still succeeds; the announcement then
    // simply ends without the stamp.
    return TRUE;
}

bool_t xdr_masterAnnSDOKConf(XDR* xdrs, masterAnnSDOKConf* conf, NUVHeader* hdr) {
    if (conf == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (bodyutil::versionOf(hdr) >= 8)
        return xdr_int(xdrs, &conf->flags) && xdr_short(xdrs, &conf->hostIndex);
    // Nothing is read from an older message. Flags 0 leaves SDOK_CONF_FOLLOWS clear, so no
    // minSDokConfData is expected after the block.
    if (xdrs->x_op == XDR_DECODE) {
        conf->flags = 0;
        conf->hostIndex = -1;
    }
    return TRUE;
}

namespace {

const char* const MIN_CONF_FN = "xdr_minSDokConfData";

// Value initialization nulls the pointers and zeroes the counts. The list decoders append to heads
// that must start null, and freeMinConf depends on it when a decode stops halfway. The values set
// afterwards are the ones a message below version 14 leaves standing.
void resetMinConf(minSDokConfData* c) {
    *c = minSDokConfData{};
    c->EDOKrestarts = -1;
    c->EDOKdebug = 0;
    c->EDOKblocktime = -1;
}

// Releases what a complete or a partly decoded record owns and nulls the pointers, so a second
// call finds no memory left to release. The administrator count is zeroed only after the loop that
// needs it to reach the names.
void freeMinConf(minSDokConfData* c) {
    if (c->clusAdminNames != nullptr) {
        for (int i = 0; i < c->nClusAdmins; i++)
            free(c->clusAdminNames[i]);
    }
    free(c->clusAdminNames);
    free(c->clusAdminIds);
    c->clusAdminNames = nullptr;
    c->clusAdminIds = nullptr;
    c->nClusAdmins = 0;
    if (c->resInstances != nullptr)
        freeResPairs(c->resInstances, c->numResInstances);
    c->resInstances = nullptr;
    while (c->sharedResNames != nullptr) {
        // Saved first, because the link that holds it is freed two lines further down.
        sdokNameLink* next = c->sharedResNames->next;
        free(c->sharedResNames->name);
        free(c->sharedResNames);
        c->sharedResNames = next;
    }
    free(c->clusterText);
    free(c->windowText);
    free(c->resItems);
    free(c->thresholds);
    c->clusterText = c->windowText = nullptr;
    c->resItems = nullptr;
    c->thresholds = nullptr;
    for (windowInterval_t*& list : c->windowLists) {
        delWindow(list);
        list = nullptr;
    }
}

// Codes the administrators, whose count the caller has already coded. On the wire each one is its
// id followed by its name, the reverse of the order in the cluster descriptions.
bool_t codeAdmins(XDR* xdrs, minSDokConfData* c) {
    if (xdrs->x_op == XDR_DECODE) {
        // Each administrator is at least an id and a string length.
        if (!dok::xdr_allocCounted(xdrs, c->nClusAdmins, 8, &c->clusAdminIds) ||
            !dok::xdr_allocCounted(xdrs, c->nClusAdmins, 8, &c->clusAdminNames)) {
            // One array may have been allocated before the other failed, so both are released, and
            // the count drops to 0 to match the null pointers.
            free(c->clusAdminIds);
            free(c->clusAdminNames);
            c->clusAdminIds = nullptr;
            c->clusAdminNames = nullptr;
            c->nClusAdmins = 0;
            return FALSE;
        }
    } else if (c->nClusAdmins < 0 ||
               (c->nClusAdmins > 0 && (c->clusAdminIds == nullptr || c->clusAdminNames == nullptr))) {
        return FALSE;
    }
    for (int i = 0; i < c->nClusAdmins; i++) {
        // A failed read leaves the arrays and the full count in the record; releasing them is left
        // to freeMinConf.
        if (!xdr_int(xdrs, &c->clusAdminIds[i]) || !xdr_var_string(xdrs, &c->clusAdminNames[i]))
            return FALSE;
    }
    return TRUE;
}

bool_t codeResItem(XDR* xdrs, sdokResItem* r) {
    return dok::xdr_fixedString(xdrs, r->name, KX_NAMELEN) && xdr_int(xdrs, &r->valueType) &&
           xdr_int(xdrs, &r->orderType) && xdr_int(xdrs, &r->flags) && xdr_int(xdrs, &r->interval);
}

bool_t codeResItems(XDR* xdrs, minSDokConfData* c) {
    // The eleven built-in resources are every receiver's own.
    if (c->nRes < NBUILTINDEX)
        return FALSE;
    // With nRes 14, three descriptions travel (14 - 11). The count is a local, so nRes keeps the
    // total that includes the built-in resources.
    int count = c->nRes - NBUILTINDEX;
    // A name's length word and four ints each.
    return dok::xdr_countedElements(xdrs, &count, &c->resItems, 20, codeResItem);
}

// All eight counts travel first, then the intervals day by day, so the two loops cannot be merged
// without changing the wire layout.
bool_t codeWindows(XDR* xdrs, minSDokConfData* c) {
    for (int& count : c->windowCounts) {
        if (!xdr_int(xdrs, &count))
            return FALSE;
    }
    for (int day = 0; day < 8; day++) {
        int count = c->windowCounts[day];
        if (xdrs->x_op == XDR_ENCODE) {
            if (count < 0)
                return FALSE;
            // The count rules, not the list: a list shorter than its count fails at the null test,
            // and intervals beyond the count are not sent.
            windowInterval_t* w = c->windowLists[day];
            for (int i = 0; i < count; i++, w = w->next) {
                if (w == nullptr || !xdr_float(xdrs, &w->begin) || !xdr_float(xdrs, &w->end))
                    return FALSE;
            }
            continue;
        }
        // Two floats an interval.
        if (!dok::xdr_countFits(xdrs, count, 8, XDR_MAX_COUNT))
            return FALSE;
        windowInterval_t** tail = &c->windowLists[day];
        // Appending at the tail keeps the sender's order. Each interval is linked in before its
        // floats are read, so that a failed read leaves it reachable for freeMinConf.
        for (int i = 0; i < count; i++) {
            auto* w = static_cast<windowInterval_t*>(calloc(1, sizeof(windowInterval_t)));
            if (w == nullptr)
                return FALSE;
            *tail = w;
            tail = &w->next;
            if (!xdr_float(xdrs, &w->begin) || !xdr_float(xdrs, &w->end))
                return FALSE;
        }
    }
    return TRUE;
}

bool_t codeInstance(XDR* xdrs, resPair* pair) {
    return xdr_resPair(xdrs, pair);
}

// The record stores no count for this chain. An encoder walks it twice, once to count the links
// and once to send the names; a decoder rebuilds it from the count on the wire.
bool_t codeSharedNames(XDR* xdrs, minSDokConfData* c) {
    int count = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        for (sdokNameLink* l = c->sharedResNames; l != nullptr; l = l->next)
            count++;
    }
    if (!xdr_int(xdrs, &count))
        return FALSE;
    if (xdrs->x_op == XDR_ENCODE) {
        for (sdokNameLink* l = c->sharedResNames; l != nullptr; l = l->next) {
            if (!xdr_var_string(xdrs, &l->name))
                return FALSE;
        }
        return TRUE;
    }
    if (!dok::xdr_countFits(xdrs, count, 4, XDR_MAX_COUNT))
        return FALSE;
    sdokNameLink** tail = &c->sharedResNames;
    for (int i = 0; i < count; i++) {
        // Zeroed, so the chain stays null-terminated after each append and a link whose name was
        // not read holds a null name.
        auto* l = static_cast<sdokNameLink*>(calloc(1, sizeof(sdokNameLink)));
        if (l == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", MIN_CONF_FN, "malloc");
            return FALSE;
        }
        *tail = l;
        tail = &l->next;
        if (!xdr_var_string(xdrs, &l->name))
            return FALSE;
    }
    return TRUE;
}

}  // namespace

// The order of the calls is the wire order, and later parts depend on earlier ones: nClusAdmins,
// nRes, numIndx and numResInstances must be coded before the arrays they size. After a failed
// decode the caller still has to run the free direction.
bool_t xdr_minSDokConfData(XDR* xdrs, minSDokConfData* conf, NUVHeader* hdr) {
    if (conf == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        freeMinConf(conf);
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE)
        resetMinConf(conf);

    if (!xdr_int(xdrs, &conf->defaultRunEdok) || !xdr_int(xdrs, &conf->nClusAdmins) ||
        !codeAdmins(xdrs, conf))
        return FALSE;
    if (!xdr_float(xdrs, &conf->exchIntvl) || !xdr_float(xdrs, &conf->sampleIntvl) ||
        !xdr_short(xdrs, &conf->hostInactivityLimit) ||
        !xdr_short(xdrs, &conf->masterInactivityLimit) || !xdr_short(xdrs, &conf->retryLimit) ||
        !xdr_short(xdrs, &conf->keepTime))
        return FALSE;
    if (!xdr_int(xdrs, &conf->nRes) || !xdr_int(xdrs, &conf->numIndx) ||
        !xdr_int(xdrs, &conf->numUsrIndx) || !codeResItems(xdrs, conf))
        return FALSE;
    // The instance count travels here; the instances only after the thresholds.
    if (!xdr_u_short(xdrs, &conf->clusterCheckSum) || !xdr_var_string(xdrs, &conf->clusterText) ||
        !xdr_var_string(xdrs, &conf->windowText) || !xdr_time_t(xdrs, &conf->windowTime) ||
        !xdr_int(xdrs, &conf->hostWord1) || !xdr_int(xdrs, &conf->hostWord2) ||
        !xdr_int(xdrs, &conf->numResInstances))
        return FALSE;
    // Refused here, before the windows and thresholds are read, and zeroed so that the record is
    // not left with a negative length.
    if (xdrs->x_op == XDR_DECODE && conf->numResInstances < 0) {
        conf->numResInstances = 0;
        return FALSE;
    }
    // Instances are two string lengths at least.
    if (!codeWindows(xdrs, conf) ||
        !dok::xdr_countedElements(xdrs, &conf->numIndx, &conf->thresholds, 4, xdr_float) ||
        !dok::xdr_countedElements(xdrs, &conf->numResInstances, &conf->resInstances, 8, codeInstance) ||
        !codeSharedNames(xdrs, conf))
        return FALSE;
    // Both directions follow the header. A decoder that skips this keeps the -1, 0 and -1 that
    // resetMinConf stored.
    if (bodyutil::versionOf(hdr) >= 14) {
        if (!xdr_int(xdrs, &conf->EDOKrestarts) || !xdr_int(xdrs, &conf->EDOKdebug) ||
            !xdr_int(xdrs, &conf->EDOKblocktime))
            return FALSE;
    }
    return TRUE;
}

bool_t xdr_statInfo(XDR* xdrs, statInfo* info, NUVHeader* hdr) {
    if (info == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    bool decoding = xdrs->x_op == XDR_DECODE;
    // An encoder ignores the header and sends the newest layout; only a decoder steps back to the
    // sender's version. The defaults below are therefore for decoding, and new fields can only be
    // added at the end.
    int version = decoding ? bodyutil::versionOf(hdr) : NUV_XDR_VERSION;
    if (decoding) {
        // An older peer sends no names; the record then holds none.
        info->hostType[0] = '\0';
        info->hostArch[0] = '\0';
    }
    if (!xdr_int(xdrs, &info->maxCpus) || !xdr_int(xdrs, &info->maxMem) ||
        !xdr_int(xdrs, &info->nDisks) || !xdr_portno(xdrs, &info->portno) ||
        !xdr_short(xdrs, &info->hostNo) || !xdr_int(xdrs, &info->maxSwap) ||
        !xdr_int(xdrs, &info->maxTmp))
        return FALSE;
    if (version < 3) {
        info->factor = 1.0f;
        return TRUE;
    }
    if (!xdr_float(xdrs, &info->factor))
        return FALSE;
    if (version < 8)
        return TRUE;
    if (!dok::xdr_fixedString(xdrs, info->hostType, KX_NAMELEN) ||
        !dok::xdr_fixedString(xdrs, info->hostArch, KX_ARCHLEN))
        return FALSE;
    if (version >= 15) {
        if (!xdr_int(xdrs, &info->pct0) || !xdr_int(xdrs, &info->pct1))
            return FALSE;
    } else {
        // A version 8 to 14 message ends before these counts, so pct0 to pct3 become 2, 1, 1 and
        // -1.
        info->pct0 = 2;
        info->pct1 = 1;
    }
    if (version >= 18) {
        if (!xdr_int(xdrs, &info->pct2) || !xdr_int(xdrs, &info->pct3))
            return FALSE;
    } else {
        // Has to come after pct1 is settled, since pct2 copies it: a version 16 message with pct1
        // of 4 gives pct2 of 4 and pct3 of -1.
        info->pct2 = info->pct1;
        info->pct3 = -1;
    }
    return TRUE;
}

bool_t xdr_clusterReg(XDR* xdrs, clusterReg* reg, NUVHeader*) {
    if (reg == nullptr)
        return FALSE;
    // The record holds its texts and address inline, so there is nothing to release.
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return dok::xdr_fixedString(xdrs, reg->clusterName, KX_NAMELEN) &&
           dok::xdr_fixedString(xdrs, reg->masterName, KX_HOSTNAMELEN) &&
           xdr_address(xdrs, &reg->addr) && xdr_portno(xdrs, &reg->port);
}
