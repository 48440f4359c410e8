// The value callbacks of strict selects: what each name reads of the host
// record of the current evaluation, and the flags it sets in the context.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/names/name_service.h"
#include "resreq/strict/host_values.h"

namespace {

using namespace dok;

// Status bits of the first status word.
constexpr int ST_UNAVAIL = 0x10000;
constexpr int ST_LOCKED_ADMIN = 0x20000;
constexpr int ST_LOCKED_WINDOW = 0x40000;
constexpr int ST_BUSY = 0x80000;
constexpr int ST_LOCKED_MASTER = 0x800000;

// The one place where a missing context or host is caught. The other functions in this file read
// ctx->host without testing it, so a callback must go through here and stop when it gets null.
interpContext* contextOf(interp* in) {
    return in != nullptr && in->context != nullptr && in->context->host != nullptr ? in->context : nullptr;
}

// Only a constant of the reserved type matches, so a constant of another type spelled "any" or
// "local" stays an ordinary text to compare.
bool isWord(const parserNode* n, const char* word) {
    return n != nullptr && n->op == OP_CONST && n->type == TP_RESERVED && n->value.text != nullptr &&
           strcmp(n->value.text, word) == 0;
}

// The host's value text of resource i: the first pair of its name. None for a
// resource number that is not below the resource count.
const char* resourceText(const tclHostData* host, int i) {
    const StrictSymbols& s = strictSymbols();
    if (host->numResPairs < 1 || host->resPairs == nullptr || s.copy == nullptr || i < 0 || i >= s.nRes)
        return nullptr;
    // Pairs are matched by resource name, not by position, so the order of the host's pairs
    // matters only for duplicates, where the earlier one wins.
    const char* name = s.copy->resName[i];
    for (int j = 0; j < host->numResPairs; j++) {
        if (host->resPairs[j].name != nullptr && sameShortText(host->resPairs[j].name, name))
            return host->resPairs[j].value;
    }
    return nullptr;
}

// The order of the tests is the priority: unavailable hides a lock, and a lock hides busy. Only
// the first status word is read, and a host without status words counts as "ok".
const char* statusText(const tclHostData* host) {
    static const char* const locks[] = {"", "lockU", "lockW", "lockUW", "lockM", "lockUM", "lockWM", "lockUWM"};
    if (host->status == nullptr)
        return "ok";
    int s = host->status[0];
    if (s & ST_UNAVAIL)
        return "unavail";
    // The three lock bits form an index into locks, worth 1, 2 and 4. A host locked by admin and
    // master gives 1 + 4 = 5, which is "lockUM"; reordering the table would break this.
    int lock = (s & ST_LOCKED_ADMIN ? 1 : 0) | (s & ST_LOCKED_WINDOW ? 2 : 0) | (s & ST_LOCKED_MASTER ? 4 : 0);
    if (lock != 0)
        return locks[lock];
    return s & ST_BUSY ? "busy" : "ok";
}

// Whether the host has resource r for defined(): its bit, else any value
// text, else on the requester's own pre-check. Nothing without a bitmap.
int definedValue(const tclHostData* host, int r) {
    if (host->resBitMaps == nullptr)
        return 0;
    if (resourceBit(host->resBitMaps, r) || resourceText(host, r) != nullptr)
        return 1;
    return host->strictValues == 0 ? 1 : 0;
}

// One side's attribute code turns its text into the host's value; the other
// side's "local" means the requester's type or model, and a host name is
// compared as its official name.
void resolveSide(interpContext* ctx, int code, bool equal, const char** mine, const TextSide& other,
                 const char** otherText, char* official, int officialSize) {
    const tclHostData* host = ctx->host;
    *mine = attributeText(ctx, code);
    // attributeText has already set attrUsed for the codes from 2 up, so the flag really depends
    // on this switch only for the type. A type tested with "==" against "local" leaves it as it
    // was; any other type comparison sets it.
    switch (code) {
    case 1:
        if (other.local) {
            *otherText = host->fromHostType;
            if (!equal)
                ctx->attrUsed = 1;
        } else {
            ctx->attrUsed = 1;
        }
        break;
    case 2:
        if (other.local)
            *otherText = host->fromHostModel;
        break;
    case 4:
        // The official name known for it, never asked of a name server:
        // the evaluation runs once per host.
        if (*otherText != nullptr) {
            // The name is written to the caller's buffer because otherText hands the pointer back
            // and it must stay valid after this function returns. A name longer than officialSize
            // - 1 bytes is cut.
            snprintf(official, (size_t)officialSize, "%s", dok::nsKnownOfficialName(*otherText).c_str());
            *otherText = official;
        }
        break;
    default:
        ctx->attrUsed = 1;
        break;
    }
}

// c is a strcmp result, so only its sign counts. REL_EQ has no case of its own and is handled by
// the default.
bool holds(int relation, int c) {
    switch (relation) {
    case REL_NE: return c != 0;
    case REL_GE: return c >= 0;
    case REL_GT: return c > 0;
    case REL_LE: return c <= 0;
    case REL_LT: return c < 0;
    default: return c == 0;
    }
}

// Shared by defined and defined2. The result goes to the call node in v[1] and the resource name
// is read from v[2]; v[0] is not used. Counting the call node, that takes at least three entries.
int definedCall(interp* in, int count, parserNode** v) {
    interpContext* ctx = contextOf(in);
    if (ctx == nullptr || count < 3) {
        getvalErr(in);
        return -1;
    }
    const char* name = nullptr;
    if (getStrValue(in, v[2], &name) < 0)
        return -1;
    // A name without a text is answered with false, while a text that is not in the resource table
    // is an error that fails the evaluation.
    if (name == nullptr)
        return setBoolValue(in, v[1], 0);
    hEnt* ent = strictSymbols().resRefTab != nullptr ? h_getEnt_(strictSymbols().resRefTab, name) : nullptr;
    if (ent == nullptr) {
        badDefinedArgs(in, name);
        return -1;
    }
    ctx->attrUsed = 1;
    // The table entry's data pointer is not an address: it carries the resource number itself, so
    // it is converted back and must not be dereferenced.
    return setBoolValue(in, v[1], definedValue(ctx->host, (int)reinterpret_cast<intptr_t>(ent->hData)));
}

}  // namespace

namespace dok {

// The constant holds a symbol number, which is looked up to get the code. Callers rely on -1 for
// nodes that are no names, for instance to tell a plain text from an attribute in a comparison.
int symbolCode(const parserNode* n) {
    if (n == nullptr || n->op != OP_CONST || n->type != TP_VARS)
        return -1;
    const parserSymbol* sym = symbolByNumber(n->value.ival);
    return sym != nullptr ? sym->value : -1;
}

const char* attributeText(interpContext* ctx, int code) {
    const tclHostData* host = ctx->host;
    // Type, code 1, is left out because whether it counts as an attribute use depends on the other
    // side of the comparison; resolveSide decides that.
    if (code >= 2)
        ctx->attrUsed = 1;
    switch (code) {
    case 1: return host->hostType;
    case 2: return host->hostModel;
    case 3: return statusText(host);
    case 4: return host->hostName;
    default: break;
    }
    if (code < 5)
        return nullptr;
    // String resources start at code 5, so code 7 reads resource 2.
    const char* text = resourceText(host, code - 5);
    // A missing text and one that starts with "-" are treated alike. With strictValues at 1 the
    // result is null, which makes a comparison false whatever its relation; otherwise the text "-"
    // itself is compared.
    if (text == nullptr || text[0] == '-')
        return host->strictValues == 1 ? nullptr : "-";
    return text;
}

bool numericValue(interpContext* ctx, int code, float* value) {
    const tclHostData* host = ctx->host;
    const StrictSymbols& s = strictSymbols();
    // Codes lie in three ranges: load indexes, then resources, then host attributes from B. With
    // 11 indexes and 20 resources B is 31, so code 15 is resource 4 and code 33 is attribute 2,
    // the rexPriority field.
    const int B = s.numIndx + s.nRes;
    if (code >= 0 && code < s.numIndx)
        return loadIndexValue(ctx, code, value);
    if (code >= s.numIndx && code < B) {
        ctx->loadUsed = 1;
        // Unlike a load index, a resource without a value does not fail here: no text or "-" reads
        // as 0.
        const char* text = resourceText(host, code - s.numIndx);
        *value = text != nullptr && strcmp(text, "-") != 0 ? (float)strtod(text, nullptr) : 0.0f;
        return true;
    }
    int k = code - B;
    // Of the attributes, numbers 3 to 6 and 9 to 13 count as load. Number 7 has no case below and
    // reads as 0, as does any number outside the list.
    bool load = k >= 3 && k != 7 && k != 8 && k <= 13;
    if (load)
        ctx->loadUsed = 1;
    bool unlimited = host->maxSlots == INT_MAX || host->maxSlots == INT_MIN;
    switch (k) {
    case 0: *value = host->cpuFactor; break;
    case 1: *value = (float)host->nDisks; break;
    case 2: *value = (float)host->rexPriority; break;
    case 3: *value = (float)host->maxCpus; break;
    case 4: *value = (float)host->maxMem; break;
    case 5: *value = (float)host->maxSwap; break;
    case 6: *value = (float)host->maxTmp; break;
    case 8: *value = host->hostInactivityCount == -1 ? 0.0f : 1.0f; break;
    case 9: *value = (float)host->nProcs; break;
    case 10: *value = (float)host->nCores; break;
    case 11: *value = (float)host->nThreads; break;
    // The subtraction is done in long long so that extreme int values cannot overflow. With 8
    // slots and 3 used the result is 5; an unlimited host gets a fixed large number whatever it
    // uses.
    case 12: *value = unlimited ? 2147483648.0f : (float)((long long)host->maxSlots - host->usedSlots); break;
    case 13: *value = (float)host->maxSlots; break;
    default: *value = 0.0f; break;
    }
    return true;
}

// The sources are tried in order: the bit, then the value text, then the strictValues default. A
// host without a bitmap is false at once, before attrUsed is touched.
int booleanValue(interpContext* ctx, int r) {
    const tclHostData* host = ctx->host;
    if (host->resBitMaps == nullptr)
        return 0;
    ctx->attrUsed = 1;
    const char* text = resourceText(host, r);
    if (r < strictSymbols().nRes && resourceBit(host->resBitMaps, r))
        return 1;
    // The text is read as a decimal number, so "2" is true, while "0" and a text without leading
    // digits are false. One starting with "-" counts as no value and falls through to the default.
    if (text != nullptr && text[0] != '-')
        return strtol(text, nullptr, 10) != 0;
    return host->strictValues == 0;
}

// The two arrays run in parallel, so an entry added to one needs its partner at the same index in
// the other, and the loop bound raised.
int relationOf(const char* text) {
    static const char* const names[] = {"!=", "<=", "<", ">=", ">"};
    static const int relations[] = {REL_NE, REL_LE, REL_LT, REL_GE, REL_GT};
    for (int i = 0; i < 5; i++) {
        if (strcmp(text, names[i]) == 0)
            return relations[i];
    }
    return REL_EQ;
}

int compareTexts(interpContext* ctx, int relation, TextSide left, TextSide right) {
    // A side without a text makes the result false for every relation, "!=" included. The same
    // test is repeated below because resolving a side can also yield null.
    if (left.text == nullptr || right.text == nullptr)
        return 0;
    // "any" settles the comparison before host values are read, so it holds even with "!=" or an
    // ordering relation.
    if (left.any || right.any) {
        ctx->attrUsed = 1;
        return 1;
    }
    bool equal = relation == REL_EQ;
    // The buffers live here rather than in resolveSide because l and r may point into them until
    // the final strcmp.
    char leftOfficial[1025], rightOfficial[1025];
    const char* l = left.text;
    const char* r = right.text;
    if (left.code >= 0)
        resolveSide(ctx, left.code, equal, &l, right, &r, rightOfficial, sizeof rightOfficial);
    // The right side is resolved second and may replace l, which the left side has just set. For a
    // type compared with "local" on the right only the first call runs, giving l the host's type
    // and r the requester's.
    if (right.code >= 0)
        resolveSide(ctx, right.code, equal, &r, left, &l, leftOfficial, sizeof leftOfficial);
    if (l == nullptr || r == nullptr)
        return 0;
    return holds(relation, strcmp(l, r)) ? 1 : 0;
}

}  // namespace dok

int numValue(interp* in, int count, parserNode** v) {
    interpContext* ctx = contextOf(in);
    float value = 0.0f;
    if (ctx == nullptr || count < 2 || !numericValue(ctx, symbolCode(v[0]), &value)) {
        getvalErr(in);
        return -1;
    }
    return setNumValue(in, v[1], value);
}

int boolValue(interp* in, int count, parserNode** v) {
    interpContext* ctx = contextOf(in);
    if (ctx == nullptr || count < 2) {
        getvalErr(in);
        return -1;
    }
    return setBoolValue(in, v[1], booleanValue(ctx, symbolCode(v[0])));
}

// A null text is not an error here: it is stored as the call's value, and stringCompare later
// turns it into false.
int stringValue(interp* in, int count, parserNode** v) {
    interpContext* ctx = contextOf(in);
    if (ctx == nullptr || count < 2) {
        getvalErr(in);
        return -1;
    }
    return setStrValue(in, v[1], attributeText(ctx, symbolCode(v[0])));
}

// The relation's text comes in v[0], the call node in v[1] and the two sides in v[2] and v[3].
int stringCompare(interp* in, int count, parserNode** v) {
    interpContext* ctx = contextOf(in);
    if (ctx == nullptr || count < 4) {
        getvalErr(in);
        return -1;
    }
    const char *left, *right, *relation;
    if (getStrValue(in, v[2], &left) < 0 || getStrValue(in, v[3], &right) < 0 ||
        getStrValue(in, v[0], &relation) < 0)
        return -1;
    if (left == nullptr || right == nullptr || relation == nullptr)
        return setBoolValue(in, v[1], 0);
    // The code and word flags come from the nodes, not from the fetched texts, because the text
    // alone does not tell a bare name or reserved word from a constant with the same spelling.
    TextSide l{left, symbolCode(v[2]), isWord(v[2], "any"), isWord(v[2], "local")};
    TextSide r{right, symbolCode(v[3]), isWord(v[3], "any"), isWord(v[3], "local")};
    return setBoolValue(in, v[1], compareTexts(ctx, relationOf(relation), l, r));
}

int doXor(interp* in, int count, parserNode** v) {
    int a, b;
    if (count < 4 || getBoolValue(in, v[2], &a) < 0 || getBoolValue(in, v[3], &b) < 0)
        return -1;
    return setBoolValue(in, v[1], a != 0 || b != 0);
}

int defined(interp* in, int count, parserNode** v) {
    return definedCall(in, count, v);
}

// Same answer as defined, but attrUsed is put back to its earlier value, also when the call fails,
// so this test does not count as an attribute use.
int defined2(interp* in, int count, parserNode** v) {
    interpContext* ctx = contextOf(in);
    int before = ctx != nullptr ? ctx->attrUsed : 0;
    int result = definedCall(in, count, v);
    if (ctx != nullptr)
        ctx->attrUsed = before;
    return result;
}
