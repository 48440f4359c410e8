// The add-member and remove-member actions: members go into or out of a list
// value without rewriting the rest of it. Separators, continuation lines and
// comments stay; a member already present is replaced in place; new members
// follow the last one, wrapped like the lines above; a list that loses its
// last member collapses to a placeholder or loses its line.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "base/log.h"
#include "liveconf/actions/actions.h"

using namespace dok::lic;

namespace {

void unlinkFree(list_t* list, itemInfoEntry* t) {
    listRemoveEntry(list, reinterpret_cast<listEntry_t*>(t));
    LiC_freeItemInfoEntry(t);
}

bool isBracket(const itemInfoEntry* t) {
    return t->kind == LIC_TOK_BRACKET;
}
bool isBlankTok(const itemInfoEntry* t) {
    return t->kind == LIC_TOK_BLANK || t->kind == LIC_TOK_TAB;
}
bool textIs(const itemInfoEntry* t, const char* text) {
    return !t->isMulti && t->value != nullptr && strcmp(static_cast<char*>(t->value), text) == 0;
}

std::string tokenText(const itemInfoEntry* t) {
    if (!t->isMulti)
        return t->value != nullptr ? static_cast<char*>(t->value) : "";
    char* s = LiC_getStringFromItemInfoList(static_cast<list_t*>(t->value));
    std::string out = s != nullptr ? s : "";
    free(s);
    return out;
}

// Whether the token at t is the list head of list.
bool atHead(list_t* list, const itemInfoEntry* t) {
    return t == tokenHead(list);
}

// The stretch of tokens that holds a key's members.
struct Area {
    list_t* list = nullptr;
    itemInfoEntry* first = nullptr;  // first token of the range
    itemInfoEntry* end = nullptr;    // end of the range (exclusive; may be the list head)
};

// The key token of a key=value value, going back from its first value.
itemInfoEntry* keyTokenBefore(list_t* list, itemInfoEntry* first) {
    for (itemInfoEntry* t = first->back; !atHead(list, t); t = t->back)
        if (t->kind == LIC_TOK_KEY)
            return t;
    return nullptr;
}

// The member area of a key=value value: from the token before its first value
// to the first newline or bracket after its last.
void keyValueArea(list_t* list, itemInfoEntry* first, itemInfoEntry* last, Area& a) {
    a.first = first->back;
    a.end = last->forw;
    while (!atHead(list, a.end) && a.end->kind != LIC_TOK_NEWLINE && !isBracket(a.end))
        a.end = a.end->forw;
}

// The last newline of a key=value key's lines (before the next key, or the
// newline that a comment line follows), or null; *keyTok gets the key token.
itemInfoEntry* keyValueLines(list_t* list, itemInfoEntry* first, itemInfoEntry** keyTok) {
    itemInfoEntry* lineEnd = nullptr;
    for (itemInfoEntry* t = first; !atHead(list, t) && t->kind != LIC_TOK_KEY; t = t->forw) {
        if (t->kind != LIC_TOK_NEWLINE)
            continue;
        lineEnd = t;
        if (!atHead(list, t->forw) && t->forw->kind == LIC_TOK_COMMENT)
            break;
    }
    *keyTok = keyTokenBefore(list, first);
    return lineEnd;
}

int countMembers(const Area& a) {
    int n = 0;
    for (itemInfoEntry* t = a.first; t != a.end && !atHead(a.list, t); t = t->forw)
        if (isValueToken(t))
            n++;
    return n;
}

// A table value that is not a group becomes one: wraps it and drops a
// placeholder first value. The new group token, or null.
itemInfoEntry* wrapTableValue(itemEntry* item, itemInfoEntry* first, itemInfoEntry* last) {
    itemInfoEntry* group = LiC_createMuliValueList(itemTokens(item), first, last);
    if (group == nullptr)
        return nullptr;
    auto* sub = static_cast<list_t*>(group->value);
    itemInfoEntry* v = tokenHead(sub)->forw->forw;  // after "("
    if (!atHead(sub, v) && isValueToken(v) && LiC_isDefaultValue(v) == 0)
        unlinkFree(sub, v);
    return group;
}

// Member equality; before and after are the tokens beside the existing member
// inside its range (null at the range's ends).
int sameMember(const char* attrKey, itemInfoEntry* existing, itemInfoEntry* fresh, itemInfoEntry* before,
               itemInfoEntry* after) {
    if (existing == nullptr || fresh == nullptr)
        return -1;
    if ((existing->isMulti != 0) != (fresh->isMulti != 0))
        return -1;
    if (existing->isMulti) {
        // Share pairs are the same member when their names before the comma are.
        std::string a = tokenText(existing), b = tokenText(fresh);
        auto skip = [](char c) { return c == ' ' || c == '\t' || c == '\b' || c == '\f' || c == '\\' || c == '\n'; };
        size_t i = 0, j = 0;
        for (;;) {
            while (i < a.size() && skip(a[i]))
                i++;
            while (j < b.size() && skip(b[j]))
                j++;
            if (i >= a.size() || j >= b.size())
                return 0;
            if (a[i] != b[j])
                return -1;
            if (a[i] == ',')
                return 0;
            i++;
            j++;
        }
    }
    if (attrKey != nullptr && strcmp(attrKey, "GROUP_MEMBER@HostGroup") == 0) {
        // A host written with a group right beside it is part of a larger member.
        if ((before != nullptr && before->isMulti && isValueToken(before)) ||
            (after != nullptr && after->isMulti && isValueToken(after)))
            return -1;
    }
    return LiC_compareAttr(attrKey, static_cast<char*>(existing->value), static_cast<char*>(fresh->value));
}

}  // namespace

int LiC_sameMember(const char* attrKey, itemInfoEntry* existing, itemInfoEntry* fresh) {
    return sameMember(attrKey, existing, fresh, nullptr, nullptr);
}

itemInfoEntry* LiC_itemInfoListExist(const char* attrKey, itemInfoEntry* first, itemInfoEntry* end,
                                     itemInfoEntry* member) {
    if (first == nullptr || end == nullptr || member == nullptr) {
        kx_syslog(LOG_ERR, "%s: null begin, end or existItemInfoEntry", "LiC_itemInfoListExist");
        return nullptr;
    }
    if (!isValueToken(member))
        return nullptr;
    for (itemInfoEntry* t = first; t != end; t = t->forw) {
        itemInfoEntry* before = t != first ? t->back : nullptr;
        itemInfoEntry* after = t->forw != end ? t->forw : nullptr;
        if (isValueToken(t) && sameMember(attrKey, t, member, before, after) == 0)
            return t;
    }
    if (debugOn())
        kx_syslog(LOG_DEBUG, "%s: item not found", "LiC_itemInfoListExist");
    return nullptr;
}

itemInfoEntry* LiC_createMuliValueList(list_t* list, itemInfoEntry* first, itemInfoEntry* last) {
    const char* f = "LiC_createMuliValueList";
    if (list == nullptr || first == nullptr || last == nullptr)
        return nullptr;
    list_t* sub = newTokenList();
    if (sub == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", f, "listCreate");
        return nullptr;
    }
    itemInfoEntry* group = LiC_putTempItemEntry(LIC_TOK_VALUE, nullptr, nullptr);
    itemInfoEntry* open = LiC_putTempItemEntry(LIC_TOK_BRACKET, "(", sub);
    if (group == nullptr || open == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", f, "LiC_putTempItemEntry");
        LiC_freeItemInfoEntry(group);
        LiC_freeItemInfoList(sub);
        return nullptr;
    }
    group->title = first->title;
    listInsertEntryBefore(list, reinterpret_cast<listEntry_t*>(first), reinterpret_cast<listEntry_t*>(group));
    for (itemInfoEntry* t = first;;) {
        itemInfoEntry* next = t->forw;
        listRemoveEntry(list, reinterpret_cast<listEntry_t*>(t));
        if (t->kind == LIC_TOK_VALUE) {
            t->kind = LIC_TOK_WORD;
            t->title = nullptr;
        }
        listInsertEntryAtBack(sub, reinterpret_cast<listEntry_t*>(t));
        if (t == last || atHead(list, next))
            break;
        t = next;
    }
    group->value = sub;
    group->isMulti = 1;
    if (LiC_putTempItemEntry(LIC_TOK_BRACKET, ")", sub) == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", f, "LiC_putTempItemEntry");
        return nullptr;
    }
    return group;
}

void LiC_rmDftElem4AddMember(list_t* group) {
    if (group == nullptr)
        return;
    for (itemInfoEntry* t = tokenHead(group)->forw; !atHead(group, t);) {
        itemInfoEntry* next = t->forw;
        if (isValueToken(t) && textIs(t, "-"))
            unlinkFree(group, t);
        t = next;
    }
}

int LiC_appendMember(list_t* list, itemInfoEntry* first, itemInfoEntry* end, int perLine, int indent,
                     itemInfoEntry* member) {
    if (list == nullptr || first == nullptr || end == nullptr || member == nullptr)
        return -1;
    itemInfoEntry* anchor = nullptr;
    int lastLine = 0;
    bool counting = true, bracketSeen = false;
    for (itemInfoEntry* t = end->back; !atHead(list, t); t = t->back) {
        if (isValueToken(t)) {
            if (anchor == nullptr)
                anchor = t;
            if (counting)
                lastLine++;
        } else if (t->kind == LIC_TOK_NEWLINE && anchor != nullptr) {
            counting = false;
        } else if (isBracket(t)) {
            if (bracketSeen) {
                if (anchor == nullptr)
                    anchor = t;
                break;
            }
            bracketSeen = true;
        }
        if (t == first)
            break;
    }
    if (anchor == nullptr) {
        insertTokenAfter(list, first, member);
        return 0;
    }
    if (perLine > 0 && lastLine >= perLine && isValueToken(anchor)) {
        itemInfoEntry* br = LiC_insertLineBreak(list, anchor, indent);
        if (br == nullptr)
            return -1;
        insertTokenAfter(list, br, member);
        return 0;
    }
    itemInfoEntry* blank = LiC_putTempItemEntry(LIC_TOK_BLANK, " ", nullptr);
    if (blank == nullptr)
        return -1;
    insertTokenAfter(list, anchor, blank);
    insertTokenAfter(list, blank, member);
    return 0;
}

void LiC_tidyEmptiedLine(list_t* list, itemInfoEntry* before, itemInfoEntry* rangeFirst) {
    if (list == nullptr || before == nullptr)
        return;
    auto isEqualOrBracket = [](const itemInfoEntry* t) { return t->kind == LIC_TOK_EQUAL || isBracket(t); };
    auto contBefore = [&](itemInfoEntry* nl) {
        itemInfoEntry* p = nl->back;
        while (!atHead(list, p) && isBlankTok(p))
            p = p->back;
        return !atHead(list, p) && p->kind == LIC_TOK_CONT;
    };
    // Where the emptied stretch starts.
    itemInfoEntry* start = nullptr;
    for (itemInfoEntry* t = before;; t = t->back) {
        if (atHead(list, t)) {
            start = t->forw;
            break;
        }
        if (isValueToken(t))
            return;  // the line still holds a member
        if (t == rangeFirst || isEqualOrBracket(t)) {
            start = t->forw;
            break;
        }
        if (t->kind == LIC_TOK_NEWLINE) {
            start = contBefore(t) ? t->forw : t;
            break;
        }
    }
    // Where it ends.
    itemInfoEntry* end = nullptr;
    bool ownCont = false;
    for (itemInfoEntry* t = before->forw;; t = t->forw) {
        if (atHead(list, t) || isBracket(t)) {
            end = t;
            break;
        }
        if (isValueToken(t))
            return;
        if (t->kind == LIC_TOK_CONT)
            ownCont = true;
        if (t->kind == LIC_TOK_NEWLINE) {
            if (contBefore(t)) {
                end = t->forw;
                ownCont = true;
            } else {
                end = t;
            }
            break;
        }
    }
    // After "=" or an opening bracket the next line's first member moves up.
    itemInfoEntry* prev = start->back;
    if (!atHead(list, prev) && isEqualOrBracket(prev)) {
        for (itemInfoEntry* t = end; !atHead(list, t) && !isBracket(t) && t->kind != LIC_TOK_KEY; t = t->forw)
            if (isValueToken(t)) {
                end = t;
                break;
            }
    }
    // The continuation that led into the emptied line goes with it.
    if (!ownCont) {
        for (itemInfoEntry* t = start->back; !atHead(list, t) && !isEqualOrBracket(t); t = t->back)
            if (t->kind == LIC_TOK_CONT) {
                start = t;
                break;
            }
    }
    if (start != end)
        LiC_removeTokenRange(list, start, end);
}

namespace {

// The item a member request names, or null with the failure noted.
itemEntry* memberRequestItem(keyList* keys, liveConfReq* request, const char* f) {
    if (keys == nullptr || request == nullptr) {
        noteFailure("%s: null keyList or liveReq", f);
        return nullptr;
    }
    itemEntry* item = LiC_findItem(request->objectType, request->identity);
    if (item == nullptr)
        noteFailure("%s: invalid hEntPtr", f);
    return item;
}

}  // namespace

namespace {

// The area a key's new members go into: inside a bracket group (its
// placeholder members dropped), inside a table value wrapped as a group, or
// the key=value stretch itself (keyValue). False, with the failure noted,
// when a table value cannot be wrapped.
bool addArea(itemEntry* item, itemInfoEntry* first, itemInfoEntry* last, bool fairshare, Area& a, bool& keyValue) {
    keyValue = false;
    if (first == last && isBracketed(first, fairshare)) {
        a.list = static_cast<list_t*>(first->value);
        LiC_rmDftElem4AddMember(a.list);
        a.first = tokenHead(a.list)->forw;  // "("
        a.end = tokenHead(a.list)->back;    // ")"
    } else if (item->section->format == 'V') {
        itemInfoEntry* group = wrapTableValue(item, first, last);
        if (group == nullptr) {
            noteFailure("%s: %s() failed.", "LiC_addMember", "LiC_contructMultiValueEntry");
            return false;
        }
        a.list = static_cast<list_t*>(group->value);
        a.first = tokenHead(a.list)->forw;
        a.end = tokenHead(a.list);
    } else {
        keyValue = true;
        a.list = itemTokens(item);
        a.first = first->back;
        a.end = last->forw;
    }
    return true;
}

// Puts the members of vl into the area: one already there is replaced in
// place, a new one follows the last, wrapped like the lines above.
void mergeMembers(Area& a, list_t* vl, const char* attrKey, bool keyValue) {
    int perLine = LiC_calcPopularNumber(a.first, a.end);
    int indent = LiC_calcIndentWidth(a.first, a.end);
    while (tokenHead(vl)->forw != tokenHead(vl)) {
        itemInfoEntry* m = tokenHead(vl)->forw;
        listRemoveEntry(vl, reinterpret_cast<listEntry_t*>(m));
        if (!isValueToken(m)) {
            LiC_freeItemInfoEntry(m);
            continue;
        }
        if (itemInfoEntry* old = LiC_itemInfoListExist(attrKey, a.first, a.end, m)) {
            // The new member takes the old one's kind, title and place.
            m->kind = old->kind;
            m->title = old->title;
            listInsertEntryBefore(a.list, reinterpret_cast<listEntry_t*>(old), reinterpret_cast<listEntry_t*>(m));
            if (a.first == old)
                a.first = m;
            unlinkFree(a.list, old);
            continue;
        }
        if (keyValue)
            m->kind = LIC_TOK_VALUE;
        if (LiC_appendMember(a.list, a.first, a.end, perLine, indent, m) != 0)
            LiC_freeItemInfoEntry(m);
    }
}

// Adds the members of one key of the request to the item. 0 or -1.
int addMembersOfKey(itemEntry* item, int objectType, const keyList* k) {
    const char* f = "LiC_addMember";
    itemInfoEntry *first = nullptr, *last = nullptr;
    if (LiC_findEntryFromItem(item, k->key, &first, &last) != 0) {
        if (LiC_addNewKeyToSection(item, k->key, k->val) != 0) {
            noteFailure("%s: %s() failed.", f, "LiC_addNewKeyToSection");
            return -1;
        }
        return 0;
    }
    sectionEntry* s = item->section;
    if (s->format == 'H' && keyTokenBefore(itemTokens(item), first) == nullptr) {
        noteFailure("%s: can't find the key:<%s>", f, k->key);
        return -1;
    }
    Area a;
    bool keyValue = false;
    if (!addArea(item, first, last, strcmp(k->key, "FAIRSHARE") == 0, a, keyValue))
        return -1;
    list_t* vl = LiC_createBracketValue(s, k->val);
    if (vl == nullptr) {
        noteFailure("%s: %s() failed.", f, "LiC_createBracketValue");
        return -1;
    }
    const char* attrKey = LiC_getAttrKey(objectType, k->key);
    std::string attr = attrKey != nullptr ? attrKey : "";
    mergeMembers(a, vl, attr.c_str(), keyValue);
    LiC_freeItemInfoList(vl);
    return 0;
}

}  // namespace

int LiC_addMember(keyList* keys, liveConfReq* request) {
    const char* f = "LiC_addMember";
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    itemEntry* item = memberRequestItem(keys, request, f);
    if (item == nullptr)
        return -1;
    for (keyList* k = keys; k->key != nullptr; k++) {
        if (holdsName(k->key) || k->val == nullptr)
            continue;
        if (isGroupKey(k->key) && LiC_orderGroup(request->identity, k->val, request->objectType, 0) != 0) {
            noteFailure("%s: %s() failed.", f, "LiC_orderGroup");
            return -1;
        }
        // Ordering may have moved items, never freed them; look the item up again all the same.
        item = LiC_findItem(request->objectType, request->identity);
        if (addMembersOfKey(item, request->objectType, k) != 0)
            return -1;
    }
    return 0;
}

namespace {

// One key's members on their way out of an item: the key's value and the
// area its members are read from.
struct Removal {
    itemEntry* item;
    const char* key;
    list_t* list;  // the item's tokens
    itemInfoEntry* first;
    itemInfoEntry* last;
    bool fairshare;
    bool bracketed;
    itemInfoEntry* tableToken;  // the column's token of a table row
    Area a;
};

// Chooses the area: inside a bracket group, inside a table value wrapped as
// a group, or the key=value stretch. False, with the failure noted, when a
// table value cannot be wrapped.
bool removalArea(Removal& r) {
    if (r.bracketed) {
        r.a.list = static_cast<list_t*>(r.first->value);
        r.a.first = tokenHead(r.a.list)->forw;
        r.a.end = tokenHead(r.a.list)->back;
    } else if (r.item->section->format == 'V') {
        r.tableToken = wrapTableValue(r.item, r.first, r.last);
        if (r.tableToken == nullptr) {
            noteFailure("%s: %s() failed.", "LiC_rmOneKeyInItem", "LiC_contructMultiValueEntry");
            return false;
        }
        r.a.list = static_cast<list_t*>(r.tableToken->value);
        r.a.first = tokenHead(r.a.list)->forw;
        r.a.end = tokenHead(r.a.list)->back;
    } else {
        r.a.list = r.list;
        keyValueArea(r.list, r.first, r.last, r.a);
    }
    return true;
}

// The value loses its last member: a table column keeps a placeholder, a
// share group its brackets, and a key=value key loses its lines.
void emptyValue(Removal& r) {
    if (r.item->section->format == 'V') {
        setTokenText(r.tableToken, "-");  // a common text: nothing to allocate
    } else if (r.fairshare && r.bracketed) {
        auto* sub = static_cast<list_t*>(r.first->value);
        if (sub->numEnts >= 2)
            LiC_removeTokenRange(sub, tokenHead(sub)->forw->forw, tokenHead(sub)->back);
    } else {
        // From the start of the key's line.
        itemInfoEntry* keyTok = nullptr;
        itemInfoEntry* lineEnd = keyValueLines(r.list, r.first, &keyTok);
        if (lineEnd != nullptr && keyTok != nullptr) {
            itemInfoEntry* from = keyTok;
            while (!atHead(r.list, from->back) && from->back->kind != LIC_TOK_NEWLINE)
                from = from->back;
            LiC_removeTokenRange(r.list, from, lineEnd->forw);
        }
    }
}

// Takes one member out of the area with the blanks behind it (and, for an
// administrator, the group that follows it) and tidies its line. False when
// the key has no value left afterwards.
bool takeOut(Removal& r, itemInfoEntry* old, bool admin) {
    Area& a = r.a;
    itemInfoEntry* before = old->back;
    itemInfoEntry* next = old->forw;
    if (a.first == old)
        a.first = next;
    unlinkFree(a.list, old);
    if (admin && !atHead(a.list, next) && next->isMulti && isValueToken(next)) {
        itemInfoEntry* n2 = next->forw;
        unlinkFree(a.list, next);
        next = n2;
    }
    while (!atHead(a.list, next) && next != a.end && isBlankTok(next)) {
        itemInfoEntry* n2 = next->forw;
        unlinkFree(a.list, next);
        next = n2;
    }
    LiC_tidyEmptiedLine(a.list, before, a.first);
    // Tidying may take tokens around a key=value area: find it again.
    if (r.item->section->format == 'H' && !r.bracketed) {
        if (LiC_findEntryFromItem(r.item, r.key, &r.first, &r.last) != 0)
            return false;
        keyValueArea(r.list, r.first, r.last, a);
    }
    return true;
}

// The key=value key and its line feed must be there before anything goes.
bool keyLinesFound(const Removal& r) {
    const char* f = "LiC_rmOneKeyInItem";
    itemInfoEntry* keyTok = nullptr;
    if (keyValueLines(r.list, r.first, &keyTok) == nullptr) {
        noteFailure("%s: the value of the key <%s> doesn't contain the line feed", f, r.key);
        return false;
    }
    if (keyTok == nullptr) {
        noteFailure("%s: can't find the key:<%s>", f, r.key);
        return false;
    }
    return true;
}

}  // namespace

int LiC_rmOneKeyInItem(itemEntry* item, const char* attrKey, const char* key, const char* value) {
    const char* f = "LiC_rmOneKeyInItem";
    if (item == nullptr || key == nullptr || value == nullptr)
        return -1;
    Removal r{item, key, nullptr, nullptr, nullptr, strcmp(key, "FAIRSHARE") == 0, false, nullptr, {}};
    if (LiC_findEntryFromItem(item, key, &r.first, &r.last) != 0) {
        if (debugOn())
            kx_syslog(LOG_DEBUG, "%s: can't find the key:<%s>", f, key);
        return 0;
    }
    r.list = itemTokens(item);
    r.bracketed = r.first == r.last && isBracketed(r.first, r.fairshare);
    r.tableToken = r.first;
    if (!removalArea(r))
        return -1;
    if (item->section->format == 'H' && !keyLinesFound(r))
        return -1;
    list_t* vl = LiC_createBracketValue(item->section, value);
    if (vl == nullptr) {
        noteFailure("%s: %s() failed.", f, "LiC_createBracketValue");
        return -1;
    }
    bool admin = strcmp(key, "GROUP_ADMIN") == 0 || strcmp(key, "ADMIN") == 0;
    bool emptied = false;
    for (itemInfoEntry* m = tokenHead(vl)->forw; !atHead(vl, m) && !emptied; m = m->forw) {
        if (!isValueToken(m))
            continue;
        while (itemInfoEntry* old = LiC_itemInfoListExist(attrKey, r.a.first, r.a.end, m)) {
            if (countMembers(r.a) <= 1) {
                emptyValue(r);
                emptied = true;
                break;
            }
            if (!takeOut(r, old, admin)) {
                emptied = true;
                break;
            }
        }
    }
    LiC_freeItemInfoList(vl);
    return 0;
}

int LiC_RmMember(keyList* keys, liveConfReq* request) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    itemEntry* item = memberRequestItem(keys, request, "LiC_RmMember");
    if (item == nullptr)
        return -1;
    for (keyList* k = keys; k->key != nullptr; k++) {
        if (holdsName(k->key) || k->val == nullptr)
            continue;
        const char* attrKey = LiC_getAttrKey(request->objectType, k->key);
        std::string attr = attrKey != nullptr ? attrKey : "";
        if (LiC_rmOneKeyInItem(item, attr.c_str(), k->key, k->val) != 0)
            return -1;
    }
    return 0;
}
