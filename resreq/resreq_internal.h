// Private helpers of the requirement library: its allocation seam, the
// missing-value constants, the resource-table bits the sections read and the
// guarded debug line. Not for use outside resreq/.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/log_mask.h"
#include "base/seams.h"
#include "base/toolkit.h"
#include "comm/wire/load_vector.h"
#include "conf/builtin_res.h"

struct resVal;
struct kxInfo;

namespace dok {

// The int and float that stand for "not given".
constexpr int RR_MAXINT = INT_MAX;
constexpr float RR_NONE = INFINIT_LOAD;

// The bit of resItem.flags that marks a static resource for the sections (the
// other flags, value types and order types are those of conf/builtin_res.h).
constexpr int RES_STATIC = 0x100;

// Zeroed block through the allocation seam (tests make it fail); null on
// failure or for a zero-sized request.
inline void* rrCalloc(size_t count, size_t size) {
    if (count == 0 || size == 0)
        return nullptr;
    return resreqCallocHook(count, size);
}

template <typename T>
T* rrAlloc(size_t count) {
    return static_cast<T*>(rrCalloc(count, sizeof(T)));
}

// Heap copy of a text through the seam; null on failure.
inline char* rrStrdup(const char* s) {
    if (s == nullptr)
        s = "";
    size_t n = strlen(s) + 1;
    char* copy = rrAlloc<char>(n);
    if (copy != nullptr)
        memcpy(copy, s, n);
    return copy;
}

// A debug-class line of the requirement library.
#define RESREQ_DEBUG(classes, level, ...)        \
    do {                                         \
        if ((logclass & (classes)) != 0)         \
            kx_syslog((level), __VA_ARGS__);     \
    } while (0)

// The next ":"-separated item of a section (getNextToken). Null at the end;
// *tooLong is set when the rest was too long for the item reader, which the
// callers refuse instead of taking it as the end of the list.
char* nextSectionItem(char** cursor, bool* tooLong);

// Bit helpers over int word arrays.
inline void setBit(int* words, int bit) {
    words[bit / 32] |= (int)(1u << (bit % 32));
}
inline bool testBit(const int* words, int bit) {
    return (words[bit / 32] & (int)(1u << (bit % 32))) != 0;
}

// Release one part of a record and null its pointers and count.
void freePtileEntries(resVal* val);
void freePhase(resVal* val);
void freeRusageItems(resVal* val);
void freeSame(resVal* val);
void freeCuEntries(resVal* val);
void freeXorExprs(char*** exprs);
// Characters of the select sections: a resource name's (letter, digit, "_",
// "~"), and the operator characters and digits copied as they stand.
bool isNameChar(char c);
bool isOperatorChar(char c);
// A non-empty leading part of the word "defined" (def, defin...).
bool isPrefixOfDefined(const char* name);

// One reading of a select expression, shared by the classic translation and
// the strict check so that both refuse the same texts: blanks are dropped,
// operator characters and digits are copied one by one, a name is handed to
// the dialect. Each step returns 0 to go on, or the code that ends the
// reading; readSelectExpr returns that code, or 0 at the end of the text.
class SelectExprWriter {
public:
    // What the reading refuses: an operator the requirement language lacks
    // (a power or a shift, whose result the sender sizes at will), or an
    // integer that does not fit 64 bits (which Tcl holds as a big number).
    enum class Refusal { Operator, Number };
    // Whether the output came within 40 characters of its room.
    virtual bool nearFull() const = 0;
    virtual int full() = 0;
    virtual int copy(char c) = 0;
    // p stands at a letter; the dialect moves it behind what the name took.
    virtual int name(const char*& p) = 0;
    virtual int badChar(char c) = 0;
    virtual int refuse(Refusal why, const std::string& what) = 0;

protected:
    ~SelectExprWriter() = default;
};
int readSelectExpr(const char* text, SelectExprWriter& writer);

// A run of name characters at p (with "." when dotted); p moves behind it.
std::string readSelectName(const char*& p, bool dotted);
// The value of a string comparison at p: in single quotes up to the closing
// one (*closed false when the text ended first; the quote is skipped), else
// a run of name characters (with "." when dotted). p moves behind it.
std::string readSelectValue(const char*& p, bool dotted, bool* closed);

// What the classic and the strict select translations take: a name or value
// shorter than kSelectNameRoom characters, and a translated piece of one term
// of at most kSelectPieceMax characters.
constexpr size_t kSelectNameRoom = 512;
constexpr size_t kSelectPieceMax = 1023;

// How one syntax splits an exclusive-or select list: the function named in
// the log lines, the debug classes of the count line, the text between the
// parenthesised alternatives, the format of the joined line, the message of
// a bad comma count (null: no message, nor for exhausted memory) and the
// check of one alternative on a scratch record with the defaults.
struct XorStyle {
    const char* fname;
    int countClasses;
    const char* joiner;
    const char* joinedFormat;
    const char* badUsage;
    int (*check)(const char* token, resVal* scratch, const kxInfo* info, int flags);
};
// Splits text at its commas: 1 when it is one alternative without a comma
// (an ordinary selection); 0 with val->xorExprs, option 0x80 and *joined the
// alternatives in parentheses; else the failing code (-1 for a bad count).
int splitXorSelect(const char* text, resVal* val, const kxInfo* info, int flags, const XorStyle& style,
                   std::string* joined);

// Makes val->selectStr hold at least size bytes (a new buffer is zeroed);
// false when memory runs out, the old buffer then kept.
bool ensureSelectStr(resVal* val, int size);
// Sets kxerrno, the message "Memory allocation fail" and returns -5.
int resreqNoMemory();

}  // namespace dok
