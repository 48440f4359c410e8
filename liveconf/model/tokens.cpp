// Tokens and their texts: a token's text is one of the common texts every
// line repeats (runs of blanks, single characters), kept in a constant
// table, or a copy in the token's own block; a bracket group holds a list of
// tokens instead.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "liveconf/model/model.h"

namespace dok::lic {

namespace {

// The texts that recur on every line (the blanks between columns, "!", "1",
// brackets, the newline) are not copied: a token points into these tables.
constexpr size_t kRunMax = 32;
struct CommonTexts {
    char spaces[kRunMax + 1];
    char tabs[kRunMax + 1];
    char single[256][2];
};
constexpr CommonTexts makeCommonTexts() {
    CommonTexts c{};
    for (size_t i = 0; i < kRunMax; i++) {
        c.spaces[i] = ' ';
        c.tabs[i] = '\t';
    }
    for (int ch = 0; ch < 256; ch++)
        c.single[ch][0] = static_cast<char>(ch);
    return c;
}
constexpr CommonTexts kCommon = makeCommonTexts();

// A token's block ends with its own text when it was made with one; malloc's
// blocks are 16-byte aligned, so no separate block starts there.
static_assert(sizeof(itemInfoEntry) % 16 != 0, "a heap text could start at a token's end");

bool isCommonText(const void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto from = reinterpret_cast<uintptr_t>(&kCommon);
    return a >= from && a < from + sizeof kCommon;
}

// The constant copy of text, or null when it is not a common one.
char* commonText(const char* text, size_t len) {
    const char* found = nullptr;
    if (len == 0) {
        found = kCommon.spaces + kRunMax;
    } else if (len == 1) {
        found = kCommon.single[static_cast<unsigned char>(text[0])];
    } else if (len <= kRunMax && (text[0] == ' ' || text[0] == '\t')) {
        size_t i = 1;
        while (i < len && text[i] == text[0])
            i++;
        if (i == len)
            found = (text[0] == ' ' ? kCommon.spaces : kCommon.tabs) + kRunMax - len;
    }
    return const_cast<char*>(found);
}

char* inlineText(itemInfoEntry* t) {
    return reinterpret_cast<char*>(t + 1);
}

// Whether the token's text is a heap block of its own.
bool ownsHeapText(itemInfoEntry* t) {
    return !t->isMulti && t->value != nullptr && !isCommonText(t->value) && t->value != inlineText(t);
}

}  // namespace

itemInfoEntry* newToken(int kind, const char* text) {
    return newToken(kind, text, text != nullptr ? strlen(text) : 0);
}

itemInfoEntry* newToken(int kind, const char* text, size_t len) {
    char* common = text != nullptr ? commonText(text, len) : nullptr;
    bool inlined = text != nullptr && common == nullptr;
    auto* t = static_cast<itemInfoEntry*>(alloc(sizeof(itemInfoEntry) + (inlined ? len + 1 : 0)));
    if (t == nullptr)
        return nullptr;
    t->kind = kind;
    if (inlined) {
        char* tail = inlineText(t);
        memcpy(tail, text, len);
        tail[len] = '\0';
        t->value = tail;
    } else {
        t->value = common;
    }
    return t;
}

void clearTokenValue(itemInfoEntry* t) {
    if (t->isMulti)
        LiC_freeItemInfoList(static_cast<list_t*>(t->value));
    else if (ownsHeapText(t))
        free(t->value);
    t->value = nullptr;
    t->isMulti = 0;
}

int setTokenText(itemInfoEntry* t, const char* text) {
    size_t len = strlen(text);
    char* copy = commonText(text, len);
    if (copy == nullptr && (copy = dupText(text, len)) == nullptr)
        return -1;
    clearTokenValue(t);
    t->value = copy;
    return 0;
}

int moveTokenValue(itemInfoEntry* target, itemInfoEntry* from) {
    void* value = from->value;
    // A text in from's block goes with that block: the target takes a copy.
    if (!from->isMulti && value != nullptr && value == inlineText(from)) {
        const char* text = static_cast<char*>(value);
        size_t len = strlen(text);
        if ((value = commonText(text, len)) == nullptr && (value = dupText(text, len)) == nullptr)
            return -1;
    }
    int multi = from->isMulti;
    from->value = nullptr;
    from->isMulti = 0;
    clearTokenValue(target);
    target->value = value;
    target->isMulti = multi;
    return 0;
}

list_t* newTokenList() {
    auto* l = static_cast<list_t*>(alloc(sizeof(list_t)));
    if (l != nullptr)
        listInit(l);
    return l;
}

bool holdsName(const char* key) {
    return key != nullptr && strstr(key, "NAME") != nullptr;
}

bool isValueToken(const itemInfoEntry* t) {
    return t->kind == LIC_TOK_WORD || t->kind == LIC_TOK_VALUE;
}

}  // namespace dok::lic

using namespace dok::lic;

void LiC_freeItemInfoEntry(itemInfoEntry* t) {
    if (t == nullptr)
        return;
    clearTokenValue(t);
    free(t);  // titles belong to the engine's pool
}

void LiC_freeItemInfoList(list_t* list) {
    if (list == nullptr)
        return;
    listDestroy(list, [](listEntry_t* t) { LiC_freeItemInfoEntry(reinterpret_cast<itemInfoEntry*>(t)); });
}
