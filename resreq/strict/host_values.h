// What the names of a strict select read of the host record of one
// evaluation, shared by the value callbacks of the register interpreter and
// the flat programs, so that both judge a host alike.
#pragma once

#include "resreq/strict/symbols.h"

namespace dok {

// The missing-value mark and above.
constexpr double MISSING_VALUE = 2147483638.0;

// The value of a vars constant's symbol: the index or code it reads; -1 for
// anything else or an unknown name.
int symbolCode(const parserNode* n);

// A load index (0 <= code < the index count) of the context's host; false
// when the host has no load vector, or the index is missing on a host whose
// missing values fail. The first three are scaled by the CPU factor, less one.
inline bool loadIndexValue(interpContext* ctx, int code, float* value) {
    const tclHostData* host = ctx->host;
    if (host->loadIndex == nullptr)
        return false;
    ctx->loadUsed = 1;
    if (code <= 2) {
        *value = host->loadIndex[code] * host->cpuFactor - 1.0f;
        return true;
    }
    *value = host->loadIndex[code];
    return !(*value >= MISSING_VALUE && host->strictValues == 1);
}

// Whether two texts are equal: the names and values a select compares are
// short, and a loop over their bytes costs less than a call of strcmp.
inline bool sameShortText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

// The numeric value of any code: a load index, a numeric resource or a host
// attribute; false as loadIndexValue says.
bool numericValue(interpContext* ctx, int code, float* value);
// The text of an attribute code (type 1, model 2, status 3, host name 4, a
// string resource from 5), setting attrUsed for all but the type; null for
// none.
const char* attributeText(interpContext* ctx, int code);
// The value of Boolean resource r, 0 or 1.
int booleanValue(interpContext* ctx, int r);

// Relations of a text comparison.
enum { REL_EQ, REL_NE, REL_LE, REL_LT, REL_GE, REL_GT };
// The relation a comparison call names; anything unknown is equality.
int relationOf(const char* text);

// One side of a text comparison.
struct TextSide {
    const char* text;  // its text (a bare name's spelling); null for none
    int code;          // a bare name's attribute code, else -1
    bool any;          // the reserved word "any"
    bool local;        // the reserved word "local"
};
// Whether the relation holds between the sides, the host's values taking the
// place of attribute names; 0 or 1.
int compareTexts(interpContext* ctx, int relation, TextSide left, TextSide right);

}  // namespace dok
