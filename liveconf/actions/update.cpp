// The update action: new values for keys of an existing item, laid out the
// way the old values were (values per line, indent of continuation lines),
// and keys the item lacks added as a line or as a column of the section.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>

#include "base/log.h"
#include "liveconf/actions/actions.h"

using namespace dok::lic;

// Tells LiC_updateOneKeyInItem whether to measure the old layout inside the nested list or along
// the item's own tokens. A plain token gives false. A nested list gives true when it holds a "("
// or a further nested token; "[" counts for fairshare keys alone, so a list with "[" and plain
// values is bracketed for FAIRSHARE and not for another key.
bool dok::lic::isBracketed(const itemInfoEntry* t, bool fairshare) {
    if (t == nullptr || !t->isMulti)
        return false;
    auto* sub = static_cast<list_t*>(t->value);
    for (itemInfoEntry* s = tokenHead(sub)->forw; s != tokenHead(sub); s = s->forw) {
        if (s->kind == LIC_TOK_BRACKET && s->value != nullptr) {
            const char* v = static_cast<char*>(s->value);
            if (strcmp(v, "(") == 0 || (fairshare && strcmp(v, "[") == 0))
                return true;
        }
        if (s->isMulti)
            return true;
    }
    return false;
}

namespace {

// Several values: white space or "[" inside the trimmed text.
bool severalValues(const char* text) {
    // Blanks at both ends are trimmed first, so " a " is one value, while "a b" and "a[b" are
    // several. Empty or all-blank text leaves nothing to scan and gives false.
    std::string t(text);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\b' || c == '\f'; };
    size_t b = 0, e = t.size();
    while (b < e && blank(t[b]))
        b++;
    while (e > b && blank(t[e - 1]))
        e--;
    for (size_t i = b; i < e; i++)
        if (blank(t[i]) || t[i] == '[')
            return true;
    return false;
}

}  // namespace

// Puts value into the one token that stands for a table column. A single value goes into the token
// itself, several become a nested list under it. Returns -1 when the text can't be parsed or a
// token can't be filled.
int dok::lic::storeTableValue(sectionEntry* section, itemInfoEntry* tok, const char* value) {
    list_t* vl = LiC_createBracketValue(section, value);
    if (vl == nullptr)
        return -1;
    if (!severalValues(value)) {
        // The parsed list is just a carrier here: tok takes its first valid value and the list is
        // freed whether or not there was one.
        int rc = LiC_getFirstValidValue(tok, vl);
        LiC_freeItemInfoList(vl);
        if (rc != 0) {
            // An empty value: the placeholder of an empty column.
            if (setTokenText(tok, "-") != 0)
                return -1;
        }
        return 0;
    }
    // The token owns vl from here on, so it is not freed. With perLine 0 the layout adds blanks
    // and no line breaks, which keeps the table row on one line.
    clearTokenValue(tok);
    tok->value = vl;
    tok->isMulti = 1;
    return LiC_layoutValues(vl, nullptr, nullptr, 0, 0);
}

// The comparison is case-sensitive. LiC_Update calls LiC_orderGroup for these keys before it
// stores their value.
bool dok::lic::isGroupKey(const char* key) {
    return strcmp(key, "GROUP_MEMBER") == 0 || strcmp(key, "GROUP_ADMIN") == 0 || strcmp(key, "ADMIN") == 0;
}

namespace {

// The title line entry of a table section.
lineEntry* titleLine(sectionEntry* s) {
    // Walks the section's circular line list, which ends at its own head. The first title line
    // wins; null means the section has none, and addColumn then gives up.
    for (auto* l = reinterpret_cast<lineEntry*>(s->lineList->forw); l != reinterpret_cast<lineEntry*>(s->lineList);
         l = l->forw)
        if (l->kind == LIC_LINE_TITLE)
            return l;
    return nullptr;
}

// Adds key as the last column of a 'V' section. The title list and the title line's text are
// extended first, then each item line gets a tab and a value token, so that rows and titles keep
// the same number of columns. The item being updated gets value, the others the default for key.
int addColumn(itemEntry* item, const char* key, const char* value) {
    sectionEntry* s = item->section;
    list_t* titles = s->titleList;
    // The rows are split by the titles: every row is built before they change.
    if (buildSectionRows(s) != 0)
        return -1;
    // The last word is looked for, not the last token, so that whatever follows it on the title
    // line stays behind the new title.
    itemInfoEntry* lastTitle = nullptr;
    for (itemInfoEntry* t = tokenHead(titles)->forw; t != tokenHead(titles); t = t->forw)
        if (t->kind == LIC_TOK_WORD)
            lastTitle = t;
    lineEntry* tl = titleLine(s);
    if (lastTitle == nullptr || tl == nullptr) {
        kx_syslog(LOG_ERR, "%s: lineEntry->data null", "LiC_addNewKeyToSection");
        return -1;
    }
    itemInfoEntry* tab = newToken(LIC_TOK_TAB, "\t");
    itemInfoEntry* word = newToken(LIC_TOK_WORD, key);
    if (tab == nullptr || word == nullptr) {
        LiC_freeItemInfoEntry(tab);
        LiC_freeItemInfoEntry(word);
        return -1;
    }
    insertTokenAfter(titles, lastTitle, tab);
    insertTokenAfter(titles, tab, word);
    s->numTitles++;
    // The new text is made before the old is freed, so a failure here leaves the line with its old
    // text. The line owns the string.
    char* text = LiC_getStringFromItemInfoList(titles);
    if (text == nullptr)
        return -1;
    free(tl->data);
    tl->data = text;
    for (auto* l = reinterpret_cast<lineEntry*>(s->lineList->forw); l != reinterpret_cast<lineEntry*>(s->lineList);
         l = l->forw) {
        // Title lines and other kinds have no row of values. An item line's data is the item's key
        // in the item table, which is how the row is found.
        if (l->kind != LIC_LINE_ITEM)
            continue;
        if (l->data == nullptr) {
            kx_syslog(LOG_ERR, "%s: lineEntry->data null", "LiC_addNewKeyToSection");
            return -1;
        }
        hEnt* e = h_getEnt_(items(), static_cast<char*>(l->data));
        if (e == nullptr || e->hData == nullptr) {
            kx_syslog(LOG_ERR, "%s: can't find the <%s>", "LiC_addNewKeyToSection", static_cast<char*>(l->data));
            return -1;
        }
        auto* it = static_cast<itemEntry*>(e->hData);
        // The new value goes behind the row's last value token, not at the end of the list, so
        // tokens that close the row keep their place. The row "a b" thus becomes "a b", a tab,
        // then the new value.
        itemInfoEntry* lastValue = nullptr;
        list_t* toks = itemTokens(it);
        if (toks == nullptr)
            return -1;
        for (itemInfoEntry* t = tokenHead(toks)->forw; t != tokenHead(toks); t = t->forw)
            if (isValueToken(t))
                lastValue = t;
        if (lastValue == nullptr) {
            kx_syslog(LOG_ERR, "%s: not valid value", "LiC_addNewKeyToSection");
            return -1;
        }
        itemInfoEntry* blank = newToken(LIC_TOK_TAB, "\t");
        itemInfoEntry* v = newToken(LIC_TOK_VALUE, nullptr);
        // The title is shared text from internTitle, not a copy owned by the token. The tests run
        // left to right, so v is known to exist before its title is set.
        if (blank == nullptr || v == nullptr || (v->title = internTitle(key)) == nullptr) {
            LiC_freeItemInfoEntry(blank);
            LiC_freeItemInfoEntry(v);
            return -1;
        }
        insertTokenAfter(toks, lastValue, blank);
        insertTokenAfter(toks, blank, v);
        // Blank and value token are linked in before they are filled, so from here the row's list
        // owns them and a failure must not free them again.
        int rc = it == item ? storeTableValue(it->section, v, value) : LiC_set2DefaultValue(s, v, key);
        if (rc != 0)
            return -1;
    }
    return 0;
}

}  // namespace

// Removes and frees the tokens from first up to, but not including, end. Reaching the list head
// also stops it, so a null end, or the head as end, means "to the end of the list". With first
// equal to end nothing is removed.
void LiC_removeTokenRange(list_t* list, itemInfoEntry* first, itemInfoEntry* end) {
    if (list == nullptr || first == nullptr)
        return;
    for (itemInfoEntry* t = first; t != end && t != tokenHead(list);) {
        // The successor is read before the token is freed; afterwards t->forw is gone.
        itemInfoEntry* next = t->forw;
        listRemoveEntry(list, reinterpret_cast<listEntry_t*>(t));
        LiC_freeItemInfoEntry(t);
        t = next;
    }
}

// Inserts blank, backslash and newline behind after, then indent spaces if indent is at least 1.
// Returns the last token inserted, so that the caller can go on from the start of the new line, or
// null when a token can't be made.
itemInfoEntry* LiC_insertLineBreak(list_t* list, itemInfoEntry* after, int indent) {
    const char* parts[] = {" ", "\\", "\n"};
    const int kinds[] = {LIC_TOK_BLANK, LIC_TOK_CONT, LIC_TOK_NEWLINE};
    itemInfoEntry* at = after;
    for (int i = 0; i < 3; i++) {
        itemInfoEntry* t = newToken(kinds[i], parts[i]);
        if (t == nullptr)
            return nullptr;
        insertTokenAfter(list, at, t);
        at = t;
    }
    if (indent >= 1) {
        itemInfoEntry* t = newToken(LIC_TOK_BLANK, std::string(static_cast<size_t>(indent), ' ').c_str());
        if (t == nullptr)
            return nullptr;
        insertTokenAfter(list, at, t);
        at = t;
    }
    return at;
}

// Finds how many values the old text put on a line, for LiC_layoutValues to repeat. Without a
// newline in the range it returns 0, which means no breaks. Lines of 3, 3 and 1 values give 3,
// since 3 occurs twice. If no count repeats, the largest wins: lines of 2 and 3 values give 3.
int LiC_calcPopularNumber(itemInfoEntry* first, itemInfoEntry* end) {
    bool newline = false;
    for (itemInfoEntry* t = first; t != nullptr && t != end; t = t->forw)
        if (t->kind == LIC_TOK_NEWLINE)
            newline = true;
    if (!newline)
        return 0;
    std::map<int, int> freq;
    int count = 0;
    for (itemInfoEntry* t = first; t != end; t = t->forw) {
        if (t->kind == LIC_TOK_NEWLINE) {
            // A line without values, such as one that holds just the backslash after "KEY =", is
            // left out, or it would count as a line of 0 values.
            if (count != 0)
                freq[count]++;
            count = 0;
        } else if (isValueToken(t)) {
            count++;
        }
    }
    // The last line has no newline inside the range, so it is counted after the loop.
    if (count != 0)
        freq[count]++;
    int best = 0, bestFreq = 0, largest = 0;
    bool repeated = false;
    for (auto [c, f] : freq) {
        largest = c > largest ? c : largest;
        if (f > 1)
            repeated = true;
        // On equal frequency the larger count wins: lines of 2, 2, 4 and 4 values give 4.
        if (f > bestFreq || (f == bestFreq && c > best)) {
            best = c;
            bestFreq = f;
        }
    }
    return repeated ? best : largest;
}

// Measures the indent of the last continuation line in the range, for the breaks LiC_layoutValues
// will insert. The search runs backwards from end and stops at the nearest newline or "(".
int LiC_calcIndentWidth(itemInfoEntry* first, itemInfoEntry* end) {
    if (first == nullptr || end == nullptr)
        return 0;
    itemInfoEntry* found = nullptr;
    for (itemInfoEntry* t = end->back;; t = t->back) {
        if (t->kind == LIC_TOK_NEWLINE ||
            (t->kind == LIC_TOK_BRACKET && t->value != nullptr && strcmp(static_cast<char*>(t->value), "(") == 0)) {
            found = t;
            break;
        }
        if (t == first)
            break;
    }
    // No newline, or a "(" nearer to the end than the last newline, gives indent 0.
    if (found == nullptr || found->kind != LIC_TOK_NEWLINE)
        return 0;
    int width = 0;
    // Everything between the newline and the first value or bracket counts as indent. A tab counts
    // as 8 columns wherever it stands: a tab and two spaces give 10.
    for (itemInfoEntry* t = found->forw; t != end && !isValueToken(t) && t->kind != LIC_TOK_BRACKET; t = t->forw) {
        if (t->kind == LIC_TOK_TAB) {
            width += 8;
        } else if (t->isMulti) {
            // The text of a nested token is built for its length alone and belongs to this
            // function, hence the free.
            char* s = LiC_getStringFromItemInfoList(static_cast<list_t*>(t->value));
            width += s != nullptr ? static_cast<int>(strlen(s)) : 0;
            free(s);
        } else if (t->value != nullptr) {
            width += static_cast<int>(strlen(static_cast<char*>(t->value)));
        }
    }
    return width;
}

// Puts blanks between neighbouring values from first up to, but not including, end, and breaks the
// line after every perLine values. With perLine 2 and indent 4, the values a to e become "a b", "c
// d" and "e" on three lines, the later two indented by 4. A perLine of 0 or less adds blanks
// alone.
int LiC_layoutValues(list_t* list, itemInfoEntry* first, itemInfoEntry* end, int perLine, int indent) {
    if (list == nullptr)
        return -1;
    // Without a range the whole list is taken except its last token, which for a bracketed list is
    // the closing bracket.
    if (first == nullptr) {
        first = tokenHead(list)->forw;
        end = tokenHead(list)->back;
    }
    int count = 0;
    for (itemInfoEntry* t = first; t != end && t != tokenHead(list); t = t->forw) {
        itemInfoEntry* next = t->forw;
        if (isValueToken(t) && next != tokenHead(list) && next != end && isValueToken(next)) {
            // Two plain values or two nested lists get a blank between them. A plain value next to
            // a nested list gets none, which keeps a name and its list together, as in "a(b)".
            bool blank = t->isMulti == next->isMulti;
            itemInfoEntry* prev = t->back;
            itemInfoEntry* after = next->forw;
            // The exception is a row of such pairs: between the list of one pair and the name of
            // the next a blank is needed, or "a(b) c(d)" would come out as "a(b)c(d)".
            if (t->isMulti && prev != tokenHead(list) && isValueToken(prev) && !prev->isMulti && !next->isMulti &&
                after != tokenHead(list) && isValueToken(after) && after->isMulti)
                blank = true;
            if (blank) {
                itemInfoEntry* b = newToken(LIC_TOK_BLANK, " ");
                if (b == nullptr)
                    return -1;
                insertTokenAfter(list, t, b);
                // next must follow the inserted blank; the test below would otherwise still see
                // two values side by side and not count t.
                next = b;
            }
        }
        // A value directly followed by another is not counted, so the pair "a(b)" counts once, at
        // its list.
        if (perLine <= 0 || !isValueToken(t) || next == tokenHead(list) || isValueToken(next))
            continue;
        if (++count < perLine)
            continue;
        // Is there a value further on in the range?
        itemInfoEntry* nv = next;
        // Without another value in the range the line is not broken, so no line ends in a
        // backslash with nothing after it.
        while (nv != end && nv != tokenHead(list) && !isValueToken(nv))
            nv = nv->forw;
        if (nv == end || nv == tokenHead(list))
            continue;
        // Old blanks and line breaks up to the next value go first; the new break then stands
        // alone between the two values.
        LiC_removeTokenRange(list, next, nv);
        itemInfoEntry* br = LiC_insertLineBreak(list, t, indent);
        if (br == nullptr)
            return -1;
        // Going on from the last inserted token makes the next step land on the value at nv, the
        // first of the new line.
        t = br;
        count = 0;
    }
    return 0;
}

// Removes each line whose key matches, ignoring case, together with its continuation lines. From
// "A=1", "KEY=2 \", "3", "B=4" there remain "A=1" and "B=4".
void LiC_removeKeyLine(list_t* list, const char* key) {
    if (list == nullptr || key == nullptr)
        return;
    itemInfoEntry* prevNl = nullptr;  // the newline that ended the previous line
    for (itemInfoEntry* t = tokenHead(list)->forw; t != tokenHead(list);) {
        if (t->kind == LIC_TOK_NEWLINE) {
            prevNl = t;
            t = t->forw;
            continue;
        }
        if (t->kind != LIC_TOK_KEY || t->isMulti || strcasecmp(static_cast<char*>(t->value), key) != 0) {
            t = t->forw;
            continue;
        }
        // The end of the key's logical line.
        bool cont = false;
        itemInfoEntry* fin = nullptr;
        for (itemInfoEntry* u = t; u != tokenHead(list); u = u->forw) {
            if (u->kind == LIC_TOK_CONT)
                cont = true;
            else if (u->kind == LIC_TOK_NEWLINE) {
                // A newline after a backslash belongs to the same logical line; the first one
                // without a backslash before it ends the key. If none comes, the key runs to the
                // end of the list.
                if (!cont) {
                    fin = u;
                    break;
                }
                cont = false;
            }
        }
        itemInfoEntry* resume;
        if (prevNl != nullptr) {
            resume = fin != nullptr ? fin : tokenHead(list);
            LiC_removeTokenRange(list, prevNl, resume);
            // The token behind prevNl has just been freed, so the pointer must not outlive it. It
            // is set again when a final newline was found, so that a matching key on the very next
            // line is removed in the same way.
            prevNl = nullptr;
            // The final newline now ends the line before.
            if (fin != nullptr) {
                prevNl = fin;
                resume = fin->forw;
            }
        } else {
            resume = fin != nullptr ? fin->forw : tokenHead(list);
            // The key stands on the first line, so there is no newline before it to take away; its
            // own final newline goes instead.
            LiC_removeTokenRange(list, tokenHead(list)->forw, resume);
        }
        t = resume;
    }
}

// Returns the newline that ends the first line whose key contains "NAME", continuation lines
// included, so that a new pair can follow it directly. Null means there is no such key or its line
// has no end.
itemInfoEntry* LiC_findTopPos4AttrPair(list_t* list) {
    if (list == nullptr)
        return nullptr;
    bool afterName = false, cont = false;
    for (itemInfoEntry* t = tokenHead(list)->forw; t != tokenHead(list); t = t->forw) {
        if (!afterName) {
            if (t->kind == LIC_TOK_KEY && !t->isMulti && strstr(static_cast<char*>(t->value), "NAME") != nullptr)
                afterName = true;
            continue;
        }
        if (t->kind == LIC_TOK_CONT)
            cont = true;
        else if (t->kind == LIC_TOK_NEWLINE) {
            if (!cont)
                return t;
            cont = false;
        }
    }
    return nullptr;
}

// Adds a key to an item that lacks it: a column in a 'V' section, a "KEY=value" line in an 'H'
// section. An empty value adds nothing and counts as success; other section formats fail.
int LiC_addNewKeyToSection(itemEntry* item, const char* key, const char* value) {
    if (item == nullptr || key == nullptr || value == nullptr) {
        kx_syslog(LOG_ERR, "%s: null pItem, key or value", "LiC_addNewKeyToSection");
        return -1;
    }
    if (value[0] == '\0')
        return 0;
    sectionEntry* s = item->section;
    if (s->format == 'V')
        return addColumn(item, key, value);
    if (s->format != 'H') {
        kx_syslog(LOG_ERR, "%s: wrong section type <%c>", "LiC_addNewKeyToSection", s->format);
        return -1;
    }
    std::string pair = std::string(key) + "=" + value + "\n";
    list_t* nl = newTokenList();
    if (nl == nullptr)
        return -1;
    // The pair is parsed into a list of its own before the item is touched, so text that can't be
    // parsed leaves the item as it was.
    if (LiC_fillListWithOneItem(pair.c_str(), nl, s, 0, nullptr) != 0) {
        LiC_freeItemInfoList(nl);
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_addNewKeyToSection", "LiC_fillListWithOneItem");
        return -1;
    }
    list_t* list = itemTokens(item);
    if (list == nullptr)
        return -1;
    bool kept = false;
    for (itemInfoEntry* t = tokenHead(list)->forw; t != tokenHead(list); t = t->forw) {
        if (t->kind != LIC_TOK_COMMENT || t->isMulti || t->value == nullptr)
            continue;
        const char* v = static_cast<char*>(t->value);
        const char* p = v;
        while (*p == ' ' || *p == '\t')
            p++;
        // A comment token that mentions the key and does not begin with "#" moves the new pair up,
        // right behind the NAME line. Otherwise the pair goes to the end of the item.
        if (strstr(v, key) != nullptr && *p != '#')
            kept = true;
    }
    itemInfoEntry* at = tokenHead(list)->back;
    if (kept) {
        itemInfoEntry* top = LiC_findTopPos4AttrPair(list);
        if (top != nullptr)
            at = top;
        else if (debugOn())
            kx_syslog(LOG_DEBUG, "%s: Cannot find top position for new pair <%s> in this item. Put it in the rear.",
                      "LiC_addNewKeyToSection", pair.c_str());
    }
    // In an empty list the back entry is the head itself, so the new tokens are joined to the list
    // instead of being inserted behind a token.
    if (at == tokenHead(list)) {
        listLinkTogether(list, nl);
    } else {
        listInsertListAfter(list, reinterpret_cast<listEntry_t*>(at), nl);
    }
    // The tokens are linked into the item's list by now. nl is dropped without a free function,
    // unlike on the failure path, where LiC_freeItemInfoList releases it with its tokens.
    listDestroy(nl, nullptr);
    return 0;
}

namespace {

// A key the item lacks: added as a line or a column, then laid out.
int addMissingKey(itemEntry* item, list_t* list, const char* key, const std::string& v, bool fairshare) {
    // Once added, the key is looked up again, because its tokens were built inside
    // LiC_addNewKeyToSection. A key that still isn't found has nothing to lay out and counts as
    // success.
    if (LiC_addNewKeyToSection(item, key, v.c_str()) != 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_updateOneKeyInItem", "LiC_addNewKeyToSection");
        return -1;
    }
    itemInfoEntry *first = nullptr, *last = nullptr;
    if (LiC_findEntryFromItem(item, key, &first, &last) != 0)
        return 0;
    // For a table column or FAIRSHARE the values lie inside the nested list, so that list is laid
    // out; otherwise it is the key's range in the item's list.
    if (first->isMulti && (item->section->format == 'V' || fairshare))
        return LiC_layoutValues(static_cast<list_t*>(first->value), nullptr, nullptr, 0, 0);
    return LiC_layoutValues(list, first, last->forw, 0, 0);
}

// The values of a key=value key replaced by those of v, in the old values'
// place and laid out like them (perLine values a line, indent).
int replaceKeyValues(list_t* list, sectionEntry* s, itemInfoEntry* first, itemInfoEntry* last, const std::string& v,
                     bool fairshare, int perLine, int indent) {
    // Parsed before the old values are removed, so a value that can't be parsed leaves them in
    // place.
    list_t* vl = LiC_createBracketValue(s, v.c_str());
    if (vl == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_updateOneKeyInItem", "LiC_createBracketValue");
        return -1;
    }
    // The token before the old values survives the removal and marks where the new ones go.
    itemInfoEntry* at = first->back;
    LiC_removeTokenRange(list, first, last->forw);
    itemInfoEntry* firstNew = nullptr;
    for (;;) {
        itemInfoEntry* t = newToken(LIC_TOK_VALUE, nullptr);
        if (t == nullptr) {
            LiC_freeItemInfoList(vl);
            return -1;
        }
        // Each call supplies the next value of vl; a failure means that none is left. The token
        // made for it isn't in the list yet and must be freed here.
        if (LiC_getFirstValidValue(t, vl) != 0) {
            LiC_freeItemInfoEntry(t);
            break;
        }
        if (at != tokenHead(list) && isValueToken(at) && at->isMulti == t->isMulti) {
            itemInfoEntry* b = newToken(LIC_TOK_BLANK, " ");
            if (b == nullptr) {
                LiC_freeItemInfoEntry(t);
                LiC_freeItemInfoList(vl);
                return -1;
            }
            insertTokenAfter(list, at, b);
            at = b;
        }
        insertTokenAfter(list, at, t);
        at = t;
        if (firstNew == nullptr)
            firstNew = t;
    }
    LiC_freeItemInfoList(vl);
    if (firstNew == nullptr)
        return 0;
    if (fairshare) {
        // A FAIRSHARE value is wrapped in brackets, so the old line length and indent apply inside
        // its nested list, not to the item's line.
        for (itemInfoEntry* t = firstNew; t != at->forw; t = t->forw)
            if (t->isMulti)
                return LiC_layoutValues(static_cast<list_t*>(t->value), nullptr, nullptr, perLine, indent);
        return 0;
    }
    return LiC_layoutValues(list, firstNew, at->forw, perLine, indent);
}

}  // namespace

// Replaces, adds or removes one key of an item. A key that is found keeps its place; one that
// isn't goes to addMissingKey.
int LiC_updateOneKeyInItem(itemEntry* item, const char* key, const char* value) {
    if (item == nullptr || key == nullptr || value == nullptr)
        return -1;
    sectionEntry* s = item->section;
    list_t* list = itemTokens(item);
    if (list == nullptr)
        return -1;
    bool fairshare = strcmp(key, "FAIRSHARE") == 0;
    std::string v(value);
    // The brackets are added even to an empty value, giving "[]", so an empty FAIRSHARE never
    // reaches the branch that removes a key.
    if (fairshare) {
        v = "[" + v + "]";
    } else if (v.empty()) {
        // In an 'H' section an empty value means that the key goes, line and all. A table can't
        // lose one cell, and the "Limit" section keeps its keys, so there "-" is written instead.
        if (s->format == 'H' && strcasecmp(s->name, "Limit") != 0) {
            LiC_removeKeyLine(list, key);
            return 0;
        }
        v = "-";
    }
    itemInfoEntry *first = nullptr, *last = nullptr;
    if (LiC_findEntryFromItem(item, key, &first, &last) != 0)
        return addMissingKey(item, list, key, v, fairshare);
    // The old layout must be measured before any token is removed, since both numbers come from
    // the old tokens. A single bracketed token is measured inside its nested list.
    bool bracketed = isBracketed(first, fairshare) && first == last;
    int perLine, indent;
    if (bracketed) {
        auto* sub = static_cast<list_t*>(first->value);
        perLine = LiC_calcPopularNumber(tokenHead(sub)->forw, tokenHead(sub));
        indent = LiC_calcIndentWidth(tokenHead(sub)->forw, tokenHead(sub));
    } else {
        perLine = LiC_calcPopularNumber(first, last->forw);
        indent = LiC_calcIndentWidth(first, last->forw);
    }
    if (s->format == 'V') {
        // The column's token keeps its place and title; the rest of the range goes.
        LiC_removeTokenRange(list, first->forw, last->forw);
        if (storeTableValue(s, first, v.c_str()) != 0) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_updateOneKeyInItem", "LiC_createBracketValue");
            return -1;
        }
        return 0;
    }
    return replaceKeyValues(list, s, first, last, v, fairshare, perLine, indent);
}

// Applies the keys in order, up to the entry whose key is null. Keys that hold the object's name
// and keys without a value are passed over. The first failure ends the run and earlier keys stay
// changed; the callers of LiC_applyAction then disable the engine, so that such an item isn't
// written.
int LiC_Update(keyList* keys, liveConfReq* request) {
    if (keys == nullptr || request == nullptr) {
        kx_syslog(LOG_ERR, "%s: null keylist or liveReq", "LiC_Update");
        return -1;
    }
    // The lock is recursive because both callers of LiC_applyAction already hold it.
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    itemEntry* item = LiC_findItem(request->objectType, request->identity);
    if (item == nullptr) {
        noteFailure("%s: %s() failed.", "LiC_Update", "LiC_findItem");
        return -1;
    }
    if (keys[0].key == nullptr) {
        kx_syslog(LOG_ERR, "%s: nothing in keylist", "LiC_Update");
        return -1;
    }
    for (keyList* k = keys; k->key != nullptr; k++) {
        if (holdsName(k->key) || k->val == nullptr)
            continue;
        if (isGroupKey(k->key) && LiC_orderGroup(request->identity, k->val, request->objectType, 0) != 0) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_Update", "LiC_orderGroup");
            return -1;
        }
        if (LiC_updateOneKeyInItem(item, k->key, k->val) != 0) {
            noteFailure("%s: key <%s> of <%s> not updated", "LiC_Update", k->key, request->identity);
            return -1;
        }
    }
    return 0;
}
