// The order section (how candidates are sorted) and the filter section (which
// load indices a load query returns).
#include <string>

#include "base/errors.h"
#include "base/toolkit.h"
#include "resreq/name_tables.h"
#include "resreq/resreq_internal.h"
#include "resreq/sections.h"
#include "resreq/syntax_msg.h"

namespace {

// Turns the order and filter texts into lists of resource rows in a resVal. Both parsers leave the
// record untouched for blank text, so defaults set earlier survive; otherwise they restart the
// list, walk a private copy with nextSectionItem and resolve names through getResEntry, which
// needs initParse to have run. The section's option bit is set after the whole loop has passed,
// but a failure can leave part of the new list behind.
int orderError(int code) {
    setResreqSynErrMsg("%s", "Error in order section");
    return code;
}

}  // namespace

int checkOrderBang(const char* text, int* out) {
    if (out != nullptr)
        *out = 0;
    if (text == nullptr)
        return 1;
    const char* bang = strchr(text, '!');
    if (bang == nullptr)
        return 1;
    // One "!" is accepted, and just as the very first character: "!r1m" sets out to 1, while
    // "r1m!" and "!r1m:!ut" return 0.
    if (bang != text || strchr(bang + 1, '!') != nullptr)
        return 0;
    if (out != nullptr)
        *out = 1;
    return 1;
}

int parseOrder(const char* text, resVal* val, const kxInfo* info) {
    if (dok::isBlankText(text))
        return 0;
    int bang = 0;
    if (!checkOrderBang(text, &bang)) {
        setResreqSynErrMsg("%s", "Specify \"!\" at the start of the order[] section for resource requirement");
        kxerrno = KXE_INVALID_EXCLAMATION_MARK;
        return -11;
    }
    val->orderBang = bang;
    val->orderBangDynamic = 0;
    val->numOrder = 0;
    std::string copy = text;
    char* cursor = copy.data();
    bool tooLong = false;
    while (char* item = dok::nextSectionItem(&cursor, &tooLong)) {
        if (*item == '!')
            item++;
        bool reversed = *item == '-';
        if (reversed)
            item++;
        int row = getResEntry(item);
        if (row < 0 || row >= info->nRes || info->resItems[row].orderType == dok::ORDER_NONE)
            return orderError(-2);
        if (val->numOrder >= 11)
            break;
        // Rows are stored plus one so that the sign can carry the direction even for row 0: row 0
        // reversed is -1, row 4 unreversed is 5.
        val->order[val->numOrder++] = reversed ? -(row + 1) : row + 1;
        if (val->orderBang && !(info->resItems[row].flags & dok::RES_STATIC))
            val->orderBangDynamic = 1;
    }
    // A null item also marks the normal end, so the flag has to be checked after the loop.
    if (tooLong)
        return orderError(-1);
    val->options |= RV_ORDER;
    return 0;
}

int parseFilter(const char* text, resVal* val, const kxInfo* info) {
    if (dok::isBlankText(text))
        return 0;
    val->numIndices = 0;
    std::string copy = text;
    char* cursor = copy.data();
    bool tooLong = false;
    while (char* name = dok::nextSectionItem(&cursor, &tooLong)) {
        int row = getResEntry(name);
        if (row < 0 || row >= info->numIndx || row >= info->nRes)
            return -4;
        int flags = info->resItems[row].flags;
        if (!(flags & RSRC_DYNAMIC) || (flags & RSRC_SHARED))
            return -4;
        // Only repeated names can fill the list; one more would overflow it.
        if (val->numIndices >= info->numIndx)
            return -4;
        val->indices[val->numIndices++] = row;
    }
    if (tooLong)
        return -1;
    val->options |= RV_FILTER;
    return 0;
}
