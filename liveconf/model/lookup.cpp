// Finding the item a request names, the stretch of tokens that holds one
// key's value, and the value as text for queries and the history.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <strings.h>

#include "base/log.h"
#include "liveconf/model/model.h"

using namespace dok::lic;

// Turns an object type and a name into a table key, finds the item under it, and walks the item's
// token list for the stretch that holds one key's value. That stretch is a pair of pointers into
// the item's own list, so it is good only while the item stays unchanged; joining its tokens gives
// text the caller owns. LiC_queryItemAttrValue runs the whole path under the engine lock, and the
// history query reworks its result. This variable is set to 0 at the start of each such query and
// to 1 when the value found was nothing but brackets and blanks.
int LiC_OnlyParenthesesValue = 0;

namespace {

// Wider than the blanks unwrapped strips: line ends count too, since the history text has to
// swallow the newline after a continuation backslash.
bool isSpaceClass(char c) {
    return c == ' ' || c == '\t' || c == '\b' || c == '\f' || c == '\v' || c == '\r' || c == '\n';
}

// Token lists are circular, and the head serves as the end mark: a walk starts at its forw and
// stops on coming back to it. The head is no real token, so nothing but its links may be read.
itemInfoEntry* headOf(list_t* l) {
    return reinterpret_cast<itemInfoEntry*>(l);
}

// The range is half open: end itself is not appended, and the list head as end takes everything to
// the back. A group's value is a list, not text, so it is walked in turn; its bracket tokens sit
// in that list and come out with the rest.
void appendTokens(itemInfoEntry* first, itemInfoEntry* end, std::string& out) {
    for (itemInfoEntry* t = first; t != end; t = t->forw) {
        if (t->isMulti) {
            auto* sub = static_cast<list_t*>(t->value);
            appendTokens(reinterpret_cast<itemInfoEntry*>(sub->forw), headOf(sub), out);
        } else if (t->value != nullptr) {
            out += static_cast<char*>(t->value);
        }
    }
}

// The stretch of a value's text without the blanks and brackets around it:
// a leading "(" goes with the ")" that closes it when that one ends the
// text, and a bracket nothing in the text pairs with goes at either end.
// Brackets that belong to the value stay (u1 (u2 u3) keeps its last ")"),
// so what is left is balanced.
std::pair<size_t, size_t> unwrapped(const std::string& text) {
    // Pairs are worked out once over the whole text, so taking a bracket off later does not change
    // what the others belong to. In "(a) (b)" the first bracket pairs with index 2, not with the
    // last character, so neither end is stripped.
    std::vector<long> partner(text.size(), -1);
    std::vector<size_t> open;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '(') {
            open.push_back(i);
        } else if (text[i] == ')' && !open.empty()) {
            partner[i] = static_cast<long>(open.back());
            partner[open.back()] = static_cast<long>(i);
            open.pop_back();
        }
    }
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\b' || c == '\f'; };
    size_t b = 0, e = text.size();
    for (;;) {
        while (b < e && blank(text[b]))
            b++;
        while (e > b && blank(text[e - 1]))
            e--;
        if (b == e)
            break;
        // For "((a)" the first bracket has no partner and goes alone, which moves b to 1; the next
        // one pairs with the last character, so both go and "a" is left. The loop then looks for
        // blanks again, as each bracket taken off may uncover some.
        if (text[b] == '(' && partner[b] == static_cast<long>(e - 1)) {
            b++;
            e--;
        } else if (text[b] == '(' && partner[b] < 0) {
            b++;
        } else if (text[e - 1] == ')' && partner[e - 1] < 0) {
            e--;
        } else {
            break;
        }
    }
    return {b, e};
}

}  // namespace

// Gives the name under which a section's item is filed: a host by its official name, other names
// as they are. The buffer must hold LIC_MAXNAMELEN + 1 bytes; a longer name is cut to fit.
int LiC_getKeyID4Section(const char* name, const char* sectionName, char* out) {
    if (name == nullptr || sectionName == nullptr || out == nullptr)
        return -1;
    std::string n = strcmp(sectionName, "Host") == 0 ? officialName(name, "LiC_getKeyID4Section") : name;
    snprintf(out, LIC_MAXNAMELEN + 1, "%s", n.c_str());
    return 0;
}

// Table keys have the form name@section, so "night" in a section "Queue" is looked up as
// "night@Queue", and the same name may stand in several sections. The entry returned still belongs
// to the table and the lock is released on return, so a caller that goes on using it should hold
// the recursive engine lock itself.
hEnt* LiC_findEntryFromHashTbl(int objectType, const char* name) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    const char* section = sectionOf(objectType);
    if (section == nullptr || name == nullptr || items() == nullptr)
        return nullptr;
    std::string n = objectType == LiC_OBJECT_HOST ? officialName(name, "LiC_findEntryFromHashTbl") : name;
    std::string key = n + "@" + section;
    return h_getEnt_(items(), key.c_str());
}

itemEntry* LiC_findItem(int objectType, const char* name) {
    hEnt* e = LiC_findEntryFromHashTbl(objectType, name);
    return e != nullptr ? static_cast<itemEntry*>(e->hData) : nullptr;
}

// Returns 0 when the item exists and -1 when it does not, so the result must not be read as a
// truth value.
int LiC_itemExist(liveConfReq* request) {
    if (request == nullptr)
        return -1;
    // The daemon's main thread asks while the update thread may change the table.
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    return LiC_findItem(request->objectType, request->identity) != nullptr ? 0 : -1;
}

// The 0 for an unknown item is the number zero, not a format letter.
char LiC_getItemFormat(const char* name, int objectType) {
    itemEntry* it = LiC_findItem(objectType, name);
    return it != nullptr ? it->section->format : 0;
}

// Compares the key with its exact case, while LiC_findEntryFromItem ignores case. In a key=value
// body the key alone is enough, even with no value after it; in a table row a value must stand in
// that column.
int LiC_keyExistInItem(liveConfReq* request, const char* key) {
    if (request == nullptr || key == nullptr)
        return -1;
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    itemEntry* it = LiC_findItem(request->objectType, request->identity);
    if (it == nullptr) {
        kx_syslog(LOG_ERR, "%s: invalid hEntPtr", "LiC_keyExistInItem");
        return -1;
    }
    list_t* l = itemTokens(it);
    if (l == nullptr)
        return -1;
    for (itemInfoEntry* t = headOf(l)->forw; t != headOf(l); t = t->forw) {
        // A group at the start of a line is marked as a key as well, and its value is a list; the
        // isMulti test keeps strcmp from reading that list as text.
        if (it->section->format == 'H' && t->kind == LIC_TOK_KEY && !t->isMulti &&
            strcmp(static_cast<char*>(t->value), key) == 0)
            return 0;
        if (it->section->format == 'V' && t->kind == LIC_TOK_VALUE && t->title != nullptr &&
            strcmp(t->title, key) == 0)
            return 0;
    }
    return -1;
}

// On success first and last are both part of the stretch, so a caller that needs an end mark
// passes last->forw. When the key is not found both are null.
int LiC_findEntryFromItem(itemEntry* item, const char* key, itemInfoEntry** first, itemInfoEntry** last) {
    if (item == nullptr || key == nullptr || first == nullptr || last == nullptr) {
        kx_syslog(LOG_ERR, "%s: null pItem, key, begin or end", "LiC_findEntryFromItem");
        return -1;
    }
    *first = *last = nullptr;
    list_t* l = itemTokens(item);
    if (l == nullptr)
        return -1;
    char format = item->section->format;
    if (format == 'H') {
        bool fairshare = strcmp(key, "FAIRSHARE") == 0;
        bool open = false;
        itemInfoEntry *b = nullptr, *e = nullptr, *keptB = nullptr, *keptE = nullptr;
        // The stretch runs from the first value token after the key to the last one before the
        // next key. For "USERS = u1 u2" that is u1 to u2 with the blank between them; the "=" in
        // front is left out because it is not a value token.
        for (itemInfoEntry* t = headOf(l)->forw; t != headOf(l); t = t->forw) {
            if (t->kind == LIC_TOK_KEY) {
                bool match = !t->isMulti && strcasecmp(static_cast<char*>(t->value), key) == 0;
                if (match) {
                    // A repeated key: its last occurrence with a value wins.
                    if (b != nullptr) {
                        keptB = b;
                        keptE = e;
                    }
                    // With "A = 1", "A = 2" and a bare "A =", the third key saves the stretch of 2
                    // and clears b; no value follows, so the saved stretch is used after the loop.
                    b = e = nullptr;
                }
                open = match;
                continue;
            }
            if (!open || t->kind != LIC_TOK_VALUE)
                continue;
            if (b == nullptr) {
                // For this key the stretch has to begin at a bracket group, so plain words in
                // front are passed over here; LiC_queryItemAttrValue walks back to pick them up.
                if (fairshare && !t->isMulti)
                    continue;
                b = t;
            }
            e = t;
        }
        if (b == nullptr) {
            b = keptB;
            e = keptE;
        }
        *first = b;
        *last = e;
    } else if (format == 'V') {
        // A word with a group right behind it is one column but two tokens with the same title, so
        // first and last may differ. Values past the last column have no title and are skipped.
        for (itemInfoEntry* t = headOf(l)->forw; t != headOf(l); t = t->forw) {
            if (t->kind != LIC_TOK_VALUE || t->title == nullptr || strcasecmp(t->title, key) != 0)
                continue;
            if (*first == nullptr)
                *first = t;
            *last = t;
        }
    } else {
        kx_syslog(LOG_ERR, "%s: section type <%d> is wrong", "LiC_findEntryFromItem", format);
        return -1;
    }
    // A key that is present but has no value ends here too, as not found.
    if (*first == nullptr) {
        if (debugOn())
            kx_syslog(LOG_DEBUG, "%s: key named <%s> not found in item", "LiC_findEntryFromItem", key);
        return -1;
    }
    return 0;
}

// Returns null for an empty stretch as well as for a failure; any other result is a copy the
// caller frees.
char* LiC_getStringFromItemInfoEntry(itemInfoEntry* first, itemInfoEntry* end) {
    if (first == nullptr || end == nullptr) {
        kx_syslog(LOG_ERR, "%s: null begin or end", "LiC_getStringFromItemInfoEntry");
        return nullptr;
    }
    std::string out;
    appendTokens(first, end, out);
    if (out.empty())
        return nullptr;
    char* r = dupText(out.c_str());
    if (r == nullptr)
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_getStringFromItemInfoEntry", "calloc");
    return r;
}

char* LiC_getStringFromItemInfoList(list_t* list) {
    if (list == nullptr) {
        kx_syslog(LOG_ERR, "%s: null list", "LiC_getStringFromItemInfoList");
        return nullptr;
    }
    return LiC_getStringFromItemInfoEntry(headOf(list)->forw, headOf(list));
}

// Null may mean no item, no such value, only brackets, or no memory; LiC_OnlyParenthesesValue
// tells the bracket case from the others.
char* LiC_queryItemAttrValue(int objectType, const char* name, const char* key) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    LiC_OnlyParenthesesValue = 0;
    itemEntry* it = LiC_findItem(objectType, name);
    itemInfoEntry *first = nullptr, *last = nullptr;
    if (it == nullptr || LiC_findEntryFromItem(it, key, &first, &last) != 0)
        return nullptr;
    if (strcmp(key, "FAIRSHARE") == 0) {
        // A word written just before the share group belongs to the value.
        itemInfoEntry* t = first->back;
        itemInfoEntry* start = first;
        // Steps back as far as the key, moving start to the earliest value token met. Without the
        // stop at the key token the walk would run into the values of the key before it.
        while (t != headOf(itemTokens(it)) && t->kind != LIC_TOK_KEY) {
            if (t->kind == LIC_TOK_VALUE)
                start = t;
            t = t->back;
        }
        first = start;
    }
    std::string text;
    appendTokens(first, last->forw, text);
    auto [b, e] = unwrapped(text);
    // A value such as "()" ends up here: the key was found but there is nothing inside it.
    if (e == b) {
        LiC_OnlyParenthesesValue = 1;
        return nullptr;
    }
    return dupText(text.c_str() + b, e - b);
}

char* LiC_queryItemAttrValue4Hist(int objectType, const char* name, const char* key) {
    char* v = LiC_queryItemAttrValue(objectType, name, key);
    if (v == nullptr)
        return nullptr;
    std::string out;
    for (size_t i = 0; v[i] != '\0'; i++) {
        if (v[i] == '\\' && v[i + 1] != '\0' && isSpaceClass(v[i + 1])) {
            // Drops a backslash with the whole run of white space after it, which joins a
            // continued line: "a ", backslash, newline, "  b" becomes "a b". The loop stops on the
            // last white space character and the outer i++ steps past it. A backslash before
            // anything else is kept.
            while (v[i + 1] != '\0' && isSpaceClass(v[i + 1]))
                i++;
            continue;
        }
        out += v[i];
    }
    free(v);
    char* r = dupText(out.c_str());
    if (r == nullptr)
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_queryItemAttrValue4Hist", "calloc");
    return r;
}

// Builds the token list of a group from plain text: " u1 u2 " is split as "(u1 u2)", and a null
// value gives the list of "()". The trimming writes into its argument, hence the copy. The caller
// owns the list.
list_t* LiC_createBracketValue(sectionEntry* section, const char* value) {
    std::string copy(value != nullptr ? value : "");
    std::string text = std::string("(") + LiC_trimBlanks(copy.data()) + ")";
    list_t* l = newTokenList();
    if (l == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_createBracketValue", "calloc");
        return nullptr;
    }
    if (LiC_fillListWithOneItem(text.c_str(), l, section, 1, nullptr) != 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_createBracketValue", "LiC_fillListWithOneItem");
        LiC_freeItemInfoList(l);
        return nullptr;
    }
    return l;
}

// Takes the first value token out of the list and gives its content to target; the other tokens
// stay where they are. Returns -1 when the list holds no value.
int LiC_getFirstValidValue(itemInfoEntry* target, list_t* list) {
    if (target == nullptr || list == nullptr)
        return -1;
    for (itemInfoEntry* t = headOf(list)->forw; t != headOf(list); t = t->forw) {
        if (!isValueToken(t))
            continue;
        // The move comes before the unlinking, so when memory runs out the list still has its
        // token and the token its value.
        if (moveTokenValue(target, t) != 0)
            return -1;
        listRemoveEntry(list, reinterpret_cast<listEntry_t*>(t));
        LiC_freeItemInfoEntry(t);
        return 0;
    }
    return -1;
}
