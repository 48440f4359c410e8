// Life cycle of the parsed requirement: clearing, defaults, the rusage reset
// and freeing; the allocation seam of the requirement library.
#include "resreq/res_val.h"

#include <cstdio>

#include "base/containers/link.h"
#include "base/errors.h"
#include "base/str_util.h"
#include "resreq/resreq_internal.h"
#include "resreq/sections.h"
#include "resreq/syntax_msg.h"

// Sets up, resets and frees the contents of a resVal, and holds helpers that the section parsers
// share. A record passes through initResVal first and then setResValDefaults, which may be
// repeated because it frees what it replaces; freeResVal ends its use but leaves the record itself
// to the caller. The free helpers null their pointers and zero their counts, so a second call, or
// one after a failure halfway, finds nothing left to free.
void* (*resreqCallocHook)(size_t count, size_t size) = calloc;

// Text in the syntax of the order section; while it is null, setResValDefaults uses its built-in
// order.
char* default_resreq_order = nullptr;

namespace dok {

char* nextSectionItem(char** cursor, bool* tooLong) {
    char* item = getNextToken(cursor);
    // No item although text is left means that the tokenizer stopped early. After one separator,
    // 512 or more remaining characters count as too long; a shorter rest looks like the normal
    // end. The flag is never cleared here, so the caller must start it at false.
    if (item == nullptr && cursor != nullptr && *cursor != nullptr && **cursor != '\0') {
        const char* p = *cursor;
        if (*p == ':' || *p == '=' || *p == ' ')
            p++;
        if (strnlen(p, 512) >= 512)
            *tooLong = true;
    }
    return item;
}

namespace {

// The default selection of the flags.
const char* defaultSelection(int flags) {
    // The strict and the classic select parser read different syntaxes, so the default text has to
    // follow the same PR_STRICT flag that picks the parser.
    bool local = (flags & PR_LOCAL_TYPE) != 0;
    if (flags & PR_STRICT)
        return local ? "type == local" : "type == any";
    return local ? "expr [type \"eq\" \"local\"]" : "expr [type \"eq\" \"any\"]";
}

}  // namespace

int resreqNoMemory() {
    kxerrno = KXE_NO_MEMORY;
    kx_perror("intlib:resreq");
    setResreqSynErrMsg("%s", "Memory allocation fail");
    return -5;
}

namespace {

// The reservation of 1.0 on r15s, r1m and r15m.
void putDefaultReservation(resVal* val, int nRes) {
    // The mask 7 has bits 0, 1 and 2 set, the same rows that the loop marks in the bitmap. The
    // loop also stops at nRes, because a smaller resource table has shorter arrays.
    val->rusageIndexMask = 7;
    for (int r = 0; r < 3 && r < nRes; r++) {
        val->values[r] = 1.0f;
        setBit(val->rusageBitmap, r);
    }
}

}  // namespace

void freePtileEntries(resVal* val) {
    for (int i = 0; val->ptileEntries != nullptr && i < val->numPtileEntries; i++)
        free(val->ptileEntries[i].name);
    free(val->ptileEntries);
    val->ptileEntries = nullptr;
    val->numPtileEntries = 0;
}

void freePhase(resVal* val) {
    if (val->phase != nullptr) {
        free(val->phase->values);
        free(val->phase->durations);
        free(val->phase->decays);
        free(val->phase);
    }
    val->phase = nullptr;
    val->numPhases = 0;
}

void freeRusageItems(resVal* val) {
    free(val->itemDuration);
    free(val->itemDecay);
    free(val->itemThreshold);
    free(val->itemOfRes);
    val->itemDuration = nullptr;
    val->itemDecay = nullptr;
    val->itemThreshold = nullptr;
    val->itemOfRes = nullptr;
    val->numRusageItems = 0;
}

void freeSame(resVal* val) {
    for (int i = 0; val->same != nullptr && i < val->numSame; i++)
        free(val->same[i]);
    free(val->same);
    val->same = nullptr;
    val->numSame = 0;
}

void freeXorExprs(char*** exprs) {
    // The list carries no count, so it must end with a null pointer.
    for (int i = 0; *exprs != nullptr && (*exprs)[i] != nullptr; i++)
        free((*exprs)[i]);
    free(*exprs);
    *exprs = nullptr;
}

void freeCuEntries(resVal* val) {
    for (int i = 0; val->cu != nullptr && i < val->numCu; i++)
        free(val->cu[i].typeStr);
    free(val->cu);
    val->cu = nullptr;
    val->numCu = 0;
}

// Makes selectStr hold at least size bytes (its text is then empty); false
// when memory runs out (the old buffer is kept).
bool ensureSelectStr(resVal* val, int size) {
    // A buffer that is already large enough is kept together with its present text.
    if (val->selectStr != nullptr && val->selectStrSize >= size)
        return true;
    char* buf = rrAlloc<char>((size_t)size);
    if (buf == nullptr)
        return false;
    free(val->selectStr);
    val->selectStr = buf;
    val->selectStrSize = size;
    return true;
}

}  // namespace dok

void initResVal(resVal* val) {
    if (val == nullptr)
        return;
    *val = resVal{};
    // The assignment above drops old pointers without freeing them, so a record in use needs
    // freeResVal first.
    val->siblings = initLink();
}

int setResValDefaults(resVal* val, const kxInfo* info, int flags) {
    if (val == nullptr || info == nullptr)
        return -5;
    const int nRes = info->nRes;
    val->numRes = nRes;
    const char* select = dok::defaultSelection(flags);
    // A sibling's 128-byte buffer is large enough for every default text.
    if (val->selectStr == nullptr || val->selectStrSize < (int)strlen(select) + 1)
        if (!dok::ensureSelectStr(val, 552))
            return dok::resreqNoMemory();
    snprintf(val->selectStr, (size_t)val->selectStrSize, "%s", select);

    if (default_resreq_order != nullptr) {
        // Cleared first because parseOrder returns early on blank text without touching the list.
        // An RV_ORDER bit that it sets is wiped when options becomes 0 below, so a default order
        // does not count as a requested one.
        val->orderBang = 0;
        val->orderBangDynamic = 0;
        val->numOrder = 0;
        parseOrder(default_resreq_order, val, info);
    } else {
        val->numOrder = 2;
        // Rows 0 and 4 in the plus-one form of parseOrder, both unreversed.
        val->order[0] = 1;
        val->order[1] = 5;
        val->orderBang = 0;
        val->orderBangDynamic = 0;
    }

    free(val->values);
    free(val->indices);
    free(val->rusageBitmap);
    // At least one element is requested, since an allocation of size zero may return null and
    // would then pass for a lack of memory.
    val->values = dok::rrAlloc<float>((size_t)(nRes > 0 ? nRes : 1));
    val->indices = dok::rrAlloc<int>((size_t)(info->numIndx > 0 ? info->numIndx : 1));
    val->rusageBitmap = nullptr;
    if (val->values == nullptr || val->indices == nullptr)
        return dok::resreqNoMemory();
    for (int r = 0; r < nRes; r++)
        val->values[r] = dok::RR_NONE;
    val->rusageIndexMask = 0;
    // By default all load indices are listed in row order; parseFilter replaces this list when a
    // filter is given.
    val->numIndices = info->numIndx;
    for (int i = 0; i < info->numIndx; i++)
        val->indices[i] = i;
    // One bit per resource in 32-bit words: 40 resources take 40 / 32 + 1 = 2 words, and 0 still
    // take one. clearRusageReq must clear with the same formula.
    val->rusageBitmap = dok::rrAlloc<int>((size_t)(nRes / 32 + 1));
    if (val->rusageBitmap == nullptr)
        return dok::resreqNoMemory();
    if (!(flags & PR_NO_DEFAULT_RUSAGE))
        dok::putDefaultReservation(val, nRes);

    val->duration = dok::RR_MAXINT;
    val->decay = dok::RR_NONE;
    val->threshold = dok::RR_NONE;
    val->numHosts = val->maxNumHosts = dok::RR_MAXINT;
    val->numClusters = val->maxNumClusters = dok::RR_MAXINT;
    val->pTile = dok::RR_MAXINT;
    dok::freePtileEntries(val);
    val->options = 0;
    dok::freePhase(val);
    free(val->affinity);
    val->affinity = nullptr;
    return 0;
}

void freeResVal(resVal* val) {
    if (val == nullptr)
        return;
    free(val->values);
    val->values = nullptr;
    free(val->indices);
    val->indices = nullptr;
    free(val->selectStr);
    val->selectStr = nullptr;
    val->selectStrSize = 0;
    free(val->rusageBitmap);
    val->rusageBitmap = nullptr;
    dok::freeXorExprs(&val->xorExprs);
    dok::freeSame(val);
    dok::freePtileEntries(val);
    dok::freeRusageItems(val);
    // Siblings are full records with lists of their own, so this call leads back into freeResVal
    // for each of them.
    freeResSibling(val->siblings);
    val->siblings = nullptr;
    dok::freeCuEntries(val);
    // The phase record is released whatever the option says: a record whose
    // option was cleared after a failure still owns it.
    dok::freePhase(val);
    free(val->affinity);
    val->affinity = nullptr;
}

void freeResSibling(link_t* list) {
    if (list == nullptr)
        return;
    while (auto* sib = static_cast<resVal*>(popLink(list))) {
        freeResVal(sib);
        free(sib);
    }
    finLink(list);
}

void clearRusageReq(resVal* val, const kxInfo* info, int flags) {
    if (val == nullptr || info == nullptr)
        return;
    // numRes is the count the arrays were allocated for, so it goes before info, which may
    // describe another table size; info serves when the record has no count yet.
    const int nRes = val->numRes > 0 ? val->numRes : info->nRes;
    for (int r = 0; val->values != nullptr && r < nRes; r++)
        val->values[r] = dok::RR_NONE;
    val->options &= ~RV_RUSAGE;
    val->rusageIndexMask = 0;
    val->duration = dok::RR_MAXINT;
    val->decay = dok::RR_NONE;
    val->threshold = dok::RR_NONE;
    if (val->rusageBitmap != nullptr)
        memset(val->rusageBitmap, 0, sizeof(int) * (size_t)(nRes / 32 + 1));
    // The default reservation has to come after the clearing above, which would otherwise wipe it.
    if (!(flags & PR_NO_DEFAULT_RUSAGE) && val->values != nullptr && val->rusageBitmap != nullptr)
        dok::putDefaultReservation(val, nRes);
    dok::freeRusageItems(val);
}

// A plain text test: a "(" in whatever section gives 1, and null gives 0.
int checkMultiPhaseResReq(const char* text) {
    return text != nullptr && strchr(text, '(') != nullptr;
}
