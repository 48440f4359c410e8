// The file model: raw lines of a registered file become line entries,
// sections, items and tokens that together keep every character of the file.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/mbtext.h"
#include "comm/names/name_service.h"
#include "liveconf/engine_state.h"

using dok::lic::g;

namespace dok::lic {

namespace {

// Carriage return is not in this set, so in LiC_getLineType a leading '\r' ends the skipping and
// counts as text.
bool isBlankCh(char c) {
    return c == ' ' || c == '\t' || c == '\b' || c == '\f';
}
// Skipping the backslash and newline too lets LiC_getLineType look through leading continuations:
// " \", newline, "begin Host" is still seen as a Begin line.
bool isLineBlank(char c) {
    return isBlankCh(c) || c == '\\' || c == '\n';
}

// The entry takes data as it is, without a copy. On null the caller still owns data and has to
// free it. sharedKey is not set here although freeLine reads it, so the code depends on alloc
// handing out zeroed memory.
lineEntry* newLine(int kind, void* data) {
    auto* l = static_cast<lineEntry*>(alloc(sizeof(lineEntry)));
    if (l == nullptr)
        return nullptr;
    l->kind = kind;
    l->data = data;
    return l;
}

// Copies the text, so the caller's string may go away. The copy belongs to the entry and freeLine
// releases it.
lineEntry* newTextLine(int kind, const std::string& text) {
    char* t = dupText(text.c_str(), text.size());
    if (t == nullptr)
        return nullptr;
    lineEntry* l = newLine(kind, t);
    if (l == nullptr)
        free(t);
    return l;
}

// ---- Token texts -----------------------------------------------------------------

// The texts that recur on every line (the blanks between columns, "!", "1",
// brackets, the newline) are not copied: a token points into these tables.
constexpr size_t kRunMax = 32;
// A run of n blanks is the last n characters of its table, so one table serves all lengths up to
// kRunMax: 5 spaces start at spaces + 27 and end at the terminator at index 32.
struct CommonTexts {
    char spaces[kRunMax + 1];
    char tabs[kRunMax + 1];
    char single[256][2];
};
// The empty braces zero the whole struct first. That supplies the terminators of both runs and of
// the 256 one-character strings, which the loops do not write.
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
// Keeping the three tables in one object lets isCommonText recognise their texts by a single
// address range.
constexpr CommonTexts kCommon = makeCommonTexts();

// A token's block ends with its own text when it was made with one; malloc's
// blocks are 16-byte aligned, so no separate block starts there.
static_assert(sizeof(itemInfoEntry) % 16 != 0, "a heap text could start at a token's end");

// The test goes by address, not by content: a heap copy of " " is not a common text and still has
// to be freed. The addresses are compared as integers because ordering pointers into unrelated
// objects is not defined.
bool isCommonText(const void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto from = reinterpret_cast<uintptr_t>(&kCommon);
    return a >= from && a < from + sizeof kCommon;
}

// The constant copy of text, or null when it is not a common one.
char* commonText(const char* text, size_t len) {
    const char* found = nullptr;
    if (len == 0) {
        // The empty text is the terminator behind the spaces, so an empty token has a readable
        // value rather than null.
        found = kCommon.spaces + kRunMax;
    } else if (len == 1) {
        // The cast keeps bytes above 127, such as parts of multibyte characters, from becoming
        // negative indexes.
        found = kCommon.single[static_cast<unsigned char>(text[0])];
    } else if (len <= kRunMax && (text[0] == ' ' || text[0] == '\t')) {
        // A mixed run such as a space followed by a tab is in neither table. It leaves found null,
        // and the caller makes its own copy.
        size_t i = 1;
        while (i < len && text[i] == text[0])
            i++;
        if (i == len)
            found = (text[0] == ' ' ? kCommon.spaces : kCommon.tabs) + kRunMax - len;
    }
    // The cast away from const is for the token's value field alone. The tables are constants, so
    // nobody may write through this pointer or free it.
    return const_cast<char*>(found);
}

// This is an address, not a promise of text: for a token made without a text of its own nothing
// lies there, and the result may only be compared.
char* inlineText(itemInfoEntry* t) {
    return reinterpret_cast<char*>(t + 1);
}

// Whether the token's text is a heap block of its own.
bool ownsHeapText(itemInfoEntry* t) {
    // isMulti is tested first because value then points to a list_t. Of the texts, those in the
    // common tables or in the token's own block must not go to free.
    return !t->isMulti && t->value != nullptr && !isCommonText(t->value) && t->value != inlineText(t);
}

// Declared ahead because the freeing is recursive: freeLine frees a section, which frees its line
// list, which calls freeLine again.
void freeSection(sectionEntry* s);

// With sharedKey set, data is the key of a hash table entry and belongs to the table, so it is
// left alone. The item behind that key is not freed here either.
void freeLine(lineEntry* l) {
    if (l == nullptr)
        return;
    if (l->kind == LIC_LINE_SECTION)
        freeSection(static_cast<sectionEntry*>(l->data));
    else if (l->sharedKey == 0)
        free(l->data);
    free(l);
}

// Works on a half-built section, as each part may still be null. Items stay in the item table;
// whoever wants them gone has to call dropSectionItems first, while the lines still hold their
// keys.
void freeSection(sectionEntry* s) {
    if (s == nullptr)
        return;
    free(s->name);
    LiC_freeItemInfoList(s->titleList);
    freeLineList(s->lineList);
    free(s);
}

// The list is a ring whose head is the end mark, so an empty list ends the loop at once. If a file
// id is registered twice, the first registration wins.
lineListReg* findReg(int fileId) {
    if (LiC_Psis_confMappingFile == nullptr)
        return nullptr;
    list_t* l = LiC_Psis_confMappingFile->lineLists;
    for (auto* e = reinterpret_cast<lineListReg*>(l->forw); e != reinterpret_cast<lineListReg*>(l);
         e = e->forw)
        if (e->fileId == fileId)
            return e;
    return nullptr;
}

// Keeps lines verbatim as an entry of the kind at the end of the file's list.
bool keepVerbatimKind(list_t* fileList, const std::string& text, int kind) {
    // No text means no entry, and that counts as success.
    if (text.empty())
        return true;
    lineEntry* l = newTextLine(kind, text);
    if (l == nullptr) {
        LiC_setPersistFail(1, nullptr);
        return false;
    }
    listInsertEntryAtBack(fileList, reinterpret_cast<listEntry_t*>(l));
    return true;
}

bool keepVerbatim(list_t* fileList, const std::string& text) {
    return keepVerbatimKind(fileList, text, LIC_LINE_COMMENT);
}

// Empties the raw lines with their room: a cluster file's Host section holds
// a line per host, which would otherwise stay reserved for the process's life.
void dropRawLines() {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<RawLine>().swap(g.rawLines);
}

// Joins the raw lines into one comment entry. They carry their own newlines, so plain joining
// restores the text. The raw lines are dropped even when the entry could not be made, which
// keepVerbatimKind has then recorded as a failure.
void keepRawVerbatim(list_t* fileList) {
    std::string all;
    for (const RawLine& r : g.rawLines)
        all += r.text;
    keepVerbatim(fileList, all);
    dropRawLines();
}

// ---- Splitting ------------------------------------------------------------------

struct Splitter {
    // Borrowed, not copied: the text has to stay in place until split returns.
    const char* s;
    size_t n;
    char format;  // 'V', 'H', 'T'
    // Set when s is a bracket group including its outer brackets, which split then turns into
    // tokens of their own.
    bool sub;
    // Receives the item's name, or null when no name is wanted. It needs LIC_MAXNAMELEN + 1 bytes,
    // since takeName accepts a name of full length and adds the terminator.
    char* nameBuf;
    // For a table row its titleList and numTitles must already be filled, because split matches
    // the columns against them. May be null.
    sectionEntry* section;
    // Tokens are appended here as they are found. After a failed split the ones made so far are
    // still in it, and the caller has to remove them.
    list_t* list;
};

// Type and extent of the character at i; 0 ends the split.
int charType(const Splitter& sp, size_t i, size_t* end) {
    // The number returned becomes the token's kind in split, so it has to agree with the LIC_TOK_
    // constants: 1 spaces, 2 tabs, 3 continuation, 4 comment, 5 bracket group, 6 newline, 8 equals
    // sign, 9 word.
    char c = sp.s[i];
    *end = i + 1;
    switch (c) {
    case '\t':
        return 2;
    case '\n':
        return 6;
    case ' ':
        return 1;
    case '#': {
        const char* cr = static_cast<const char*>(memchr(sp.s + i, '\r', sp.n - i));
        const char* nl = static_cast<const char*>(memchr(sp.s + i, '\n', sp.n - i));
        const char* stop = cr != nullptr ? cr : nl;
        // The extent stops before the line break, which becomes a token of its own. A comment with
        // no line break behind it returns 0, and the split is given up.
        if (stop == nullptr)
            return 0;
        *end = static_cast<size_t>(stop - sp.s);
        return 4;
    }
    case '(':
    case '[': {
        char close = c == '(' ? ')' : ']';
        int depth = 0;
        // Starts on the opening bracket, which raises depth to 1. For "(a(b)c)" depth runs 1, 2,
        // 1, 0 and the group ends at the last bracket. Brackets of the other kind are not counted,
        // and a group that is not closed returns 0.
        for (size_t j = i; j < sp.n; j++) {
            if (sp.s[j] == c)
                depth++;
            else if (sp.s[j] == close && --depth == 0) {
                *end = j + 1;
                return 5;
            }
        }
        return 0;
    }
    case '=':
        // In a table row "=" is part of a word, so "a=b" stays one column. Elsewhere it is a token
        // of its own that parts key and value.
        return sp.format == 'V' ? 9 : 8;
    case '\\':
        // A backslash continues the line when a blank, a newline or the end of the text follows.
        // In "C:\dir" a letter follows, so it stays part of the word.
        if (i + 1 >= sp.n || isBlankCh(sp.s[i + 1]) || sp.s[i + 1] == '\n')
            return 3;
        return 9;
    default:
        return 9;
    }
}

// The name of a token text: stripped of blanks and parentheses.
int takeName(const char* text, char* nameBuf) {
    // LiC_trimParentheses gets a private copy, as it takes writable text.
    std::string t(text);
    int len = 0;
    char* start = LiC_trimParentheses(t.data(), &len);
    // Nothing left after trimming is not an error: the name is empty, which the callers read as no
    // name.
    if (start == nullptr || len <= 0) {
        nameBuf[0] = '\0';
        return 0;
    }
    if (len > LIC_MAXNAMELEN) {
        if (g.checkMode == 0 && debugOn())
            kx_syslog(LOG_DEBUG, "%s: name<%.*s> max than <%d>", "LiC_fillListWithOneItem", len, start,
                      LIC_MAXNAMELEN);
        // An overlong name is not cut short, since the item would then be entered under a wrong
        // key. The -1 ends the whole split.
        LiC_setPersistFail(1, nullptr);
        return -1;
    }
    memcpy(nameBuf, start, static_cast<size_t>(len));
    nameBuf[len] = '\0';
    return 0;
}

// Declared ahead because split and splitGroup call each other, one level deeper for each nested
// group.
int split(Splitter& sp);

// Splits the text of a bracket group into its own list, which the token
// takes (isMulti); a group that does not split leaves the token its text.
int splitGroup(Splitter& parent, itemInfoEntry* tok, const std::string& text) {
    list_t* sub = newTokenList();
    if (sub == nullptr)
        return -1;
    // No name is taken from inside a group, hence the null buffer. A group in the title line is
    // split like key=value text, as 'T' is meant for the title line itself.
    Splitter sp{text.c_str(), text.size(), parent.format == 'T' ? 'H' : parent.format, true, nullptr,
                parent.section, sub};
    if (parent.format == 'V')
        sp.format = 'V';
    int rc = split(sp);
    // The token gets the plain text back, but the error still goes up and ends the parent's split
    // as well.
    if (rc != 0) {
        LiC_freeItemInfoList(sub);
        return setTokenText(tok, text.c_str()) != 0 ? -1 : rc;
    }
    clearTokenValue(tok);
    // From here the token owns the list, and clearTokenValue frees it because isMulti is set.
    tok->value = sub;
    tok->isMulti = 1;
    return 0;
}

// Returns 0 when the text split, 1 when a table row has more or fewer columns than titles (its
// tokens are complete), and -1 when the split was given up halfway. With the titles "HOST_NAME
// MODEL" the row "hostA !" gives hostA, a blank and "!", counts two columns and takes hostA as the
// name.
int split(Splitter& sp) {
    size_t from = 0, to = sp.n;
    if (sp.sub) {
        // A group needs at least its two brackets; the range 1 to n - 1 below relies on that.
        if (sp.n < 2)
            return -1;
        char open[2] = {sp.s[0], '\0'};
        itemInfoEntry* t = newToken(LIC_TOK_BRACKET, open);
        if (t == nullptr)
            return -1;
        listInsertEntryAtBack(sp.list, reinterpret_cast<listEntry_t*>(t));
        from = 1;
        to = sp.n - 1;
    }
    Splitter inner = sp;
    inner.n = to;  // characters past the closing bracket are not ours
    list_t* titles = sp.section != nullptr ? sp.section->titleList : nullptr;
    itemInfoEntry* title = nullptr;
    if (sp.format == 'V' && !sp.sub && titles != nullptr) {
        // title walks along the titles in step with the row's columns. Blanks and other tokens of
        // the title line are passed over, and null means that no title is left.
        title = reinterpret_cast<itemInfoEntry*>(titles->forw);
        while (title != reinterpret_cast<itemInfoEntry*>(titles) && title->kind != LIC_TOK_WORD)
            title = title->forw;
        if (title == reinterpret_cast<itemInfoEntry*>(titles))
            title = nullptr;
    }
    int columns = 0;
    bool nameTaken = false;
    bool lineStart = true;     // key mode: next word or group is a key
    bool takeNextValue = false;
    bool contBefore = false;   // key mode: a continuation came just before
    int formatError = 0;
    size_t i = from;
    while (i < to) {
        size_t end;
        int type = charType(inner, i, &end);
        if (type == 0) {
            if (g.checkMode == 0 && debugOn())
                kx_syslog(LOG_DEBUG, "%s: Unless isLastChar is 1, curCharType cannot be 0.",
                          "LiC_fillListWithOneItem");
            return -1;
        }
        // Neighbouring characters of one type become one token, so "a  b" gives "a", two spaces
        // and "b". Comments and groups already have their full extent.
        if (type != 4 && type != 5) {
            while (end < to) {
                size_t e2;
                // These characters start a token of their own even right behind a word: "r1m(2)"
                // becomes the word "r1m" and the group "(2)".
                if (sp.s[end] == '#' || sp.s[end] == '(' || sp.s[end] == '[')
                    break;
                // Continuation marks are not merged, so two backslashes in a row that both count
                // as continuations stay two tokens.
                if (charType(inner, end, &e2) != type || type == 3)
                    break;
                end = e2;
            }
        }
        std::string text(sp.s + i, end - i);
        int kind = type;
        // A group's token holds the list of its parts, not its text.
        itemInfoEntry* t = type == 5 ? newToken(kind, nullptr) : newToken(kind, text.c_str(), text.size());
        if (t == nullptr)
            return -1;
        // The token enters the list before its group is split, so whatever fails later, the caller
        // frees it along with the list.
        listInsertEntryAtBack(sp.list, reinterpret_cast<listEntry_t*>(t));
        if (type == 5) {
            int rc = splitGroup(sp, t, text);
            if (rc != 0)
                return rc;
        }
        bool isWordOrGroup = type == 9 || type == 5;
        // A nested group counts as a word inside its parent group, which lets isValueToken accept
        // it there.
        if (sp.sub) {
            if (type == 5)
                t->kind = LIC_TOK_WORD;
        } else if (sp.format == 'V' && isWordOrGroup) {
            t->kind = LIC_TOK_VALUE;
            // More columns than titles: the rest of the row is still split, but the result will be
            // 1.
            if (title == nullptr) {
                formatError = 1;
            } else {
                t->title = internTitle(static_cast<char*>(title->value));
                if (t->title == nullptr)
                    return -1;
                // The first column whose title contains NAME, in either case, gives the item its
                // name. A later one is ignored.
                if (!nameTaken && sp.nameBuf != nullptr) {
                    std::string up(static_cast<char*>(title->value));
                    LiC_toUpper(up.data());
                    if (up.find("NAME") != std::string::npos) {
                        nameTaken = true;
                        if (takeName(text.c_str(), sp.nameBuf) != 0)
                            return -1;
                    }
                }
                // A word with a group right behind it is one column.
                bool joined = type == 9 && end < to && (sp.s[end] == '(' || sp.s[end] == '[');
                // While joined, the title stays where it is, so the group behind the word gets the
                // same title and the pair counts once: "r1m(2) 3" is two columns.
                if (!joined) {
                    columns++;
                    title = title->forw;
                    while (title != reinterpret_cast<itemInfoEntry*>(titles) &&
                           title->kind != LIC_TOK_WORD)
                        title = title->forw;
                    if (title == reinterpret_cast<itemInfoEntry*>(titles))
                        title = nullptr;
                }
            }
        } else if (sp.format == 'H' && isWordOrGroup) {
            // The first word or group of a logical line is its key, and those behind it are
            // values. If the key contains NAME, the next plain word becomes the item's name.
            if (lineStart) {
                t->kind = LIC_TOK_KEY;
                lineStart = false;
                if (!nameTaken && sp.nameBuf != nullptr) {
                    std::string up(text);
                    LiC_toUpper(up.data());
                    if (up.find("NAME") != std::string::npos) {
                        nameTaken = true;
                        takeNextValue = true;
                    }
                }
            } else {
                t->kind = LIC_TOK_VALUE;
                if (takeNextValue && type == 9) {
                    takeNextValue = false;
                    if (takeName(text.c_str(), sp.nameBuf) != 0)
                        return -1;
                }
            }
        }
        // Tracks where the next key may start. After "A = b \" the newline does not open a new
        // line, so the first word of the next physical line is still a value. Blanks between the
        // backslash and the newline do not cancel the continuation.
        if (sp.format == 'H' && !sp.sub) {
            if (type == 6) {
                if (!contBefore)
                    lineStart = true;
                contBefore = false;
            } else if (type == 3) {
                contBefore = true;
            } else if (type != 1 && type != 2) {
                contBefore = false;
            }
        }
        i = end;
    }
    if (sp.sub) {
        itemInfoEntry* t = newToken(LIC_TOK_BRACKET, sp.s[0] == '[' ? "]" : ")");
        if (t == nullptr)
            return -1;
        listInsertEntryAtBack(sp.list, reinterpret_cast<listEntry_t*>(t));
    }
    // Catches rows with too few columns too: two columns under three titles return 1. Groups and
    // key=value text are not counted.
    if (sp.format == 'V' && !sp.sub && sp.section != nullptr && columns != sp.section->numTitles)
        formatError = 1;
    return formatError;
}

// ---- Items and sections ------------------------------------------------------------

// Enters an item under its key; the key goes to the item's line. 0 or -1.
int putItemToTable(const char* name, sectionEntry* section, itemEntry* item, int fileId) {
    // Host names are brought to their official form first, so two spellings that give the same
    // official name meet under one key.
    std::string keyName = strcmp(section->name, "Host") == 0
                              ? officialName(name, "LiC_putItemToTable")
                              : std::string(name);
    // The 72 leaves room for what the longest key adds: the "_" of a foreign file, up to 63
    // characters from repeatKey's buffer and the terminator, 65 in all.
    if (keyName.size() + strlen(section->name) + 72 > LIC_MAXNAMELEN) {
        kx_syslog(LOG_ERR, "%s: name <%s@%s> too long", "LiC_putItemToTable", keyName.c_str(),
                  section->name);
        LiC_setPersistFail(1, nullptr);
        return -1;
    }
    int objectType = LiC_getObjectType(section->name);
    LiC_operation* op = objectType >= 0 ? LiC_getObjectConf(objectType) : nullptr;
    int opFile = op != nullptr ? op->fileId : 0;
    // An item from a file other than the one registered for this object type gets an underscore,
    // so that "hostA_@Host" does not collide with "hostA@Host". With no operation registered, the
    // file compared with is 0.
    if (opFile != fileId)
        keyName += "_";
    std::string key = keyName + "@" + section->name;
    hTab* tab = items();
    int isNew = 0;
    hEnt* ent = h_addEnt_(tab, key.c_str(), &isNew);
    if (ent == nullptr)
        return -1;
    // The item's address makes the key of a repeated name its own, in the form name, "_", address,
    // "@", section.
    auto repeatKey = [&](itemEntry* it) {
        char buf[64];
        snprintf(buf, sizeof buf, "_%p@", static_cast<void*>(it));
        return keyName + buf + section->name;
    };
    itemEntry* target = item;
    std::string useKey = key;
    if (!isNew) {
        // For users and hosts the latest item gets the plain key, and the older one moves to a
        // repeat key. In other sections the first keeps the plain key and the newcomer gets the
        // repeat key.
        if (objectType == LiC_OBJECT_USER || objectType == LiC_OBJECT_HOST) {
            auto* older = static_cast<itemEntry*>(ent->hData);
            std::string rk = repeatKey(older);
            int n2 = 0;
            hEnt* e2 = h_addEnt_(tab, rk.c_str(), &n2);
            if (e2 == nullptr)
                return -1;
            e2->hData = older;
            // The older item's line has to follow to the new key, or it would lead to the item
            // that now takes the plain key.
            shareItemKey(older->itemLine, e2);
            if (debugOn())
                kx_syslog(LOG_DEBUG3, "%s: Item key=<%s> with address <%p> reinserted into item table.",
                          "LiC_putItemToTable", rk.c_str(), static_cast<void*>(older));
            // Looked up afresh, since the table has taken in another entry in the meantime.
            ent = h_getEnt_(tab, key.c_str());
        } else {
            useKey = repeatKey(item);
            ent = h_addEnt_(tab, useKey.c_str(), &isNew);
            if (ent == nullptr)
                return -1;
        }
    }
    ent->hData = target;
    // This ties line and item together: the line holds the entry's key, and looking that key up
    // yields the item. The failing returns all come before this, so a failed item's line holds no
    // shared key.
    shareItemKey(item->itemLine, ent);
    if (debugOn())
        kx_syslog(LOG_DEBUG3, "%s: Item key=<%s> with address <%p> inserted into item table.",
                  "LiC_putItemToTable", useKey.c_str(), static_cast<void*>(item));
    return 0;
}

// An item of the tokens, or of the row's text (copied behind the item in its
// block) when toks is null, entered under its key; its line entry, or null
// (the tokens are freed then).
lineEntry* makeItem(sectionEntry* section, list_t* toks, const std::string* rowText, const char* name,
                    int fileId) {
    size_t textSize = rowText != nullptr ? rowText->size() + 1 : 0;
    auto* item = static_cast<itemEntry*>(alloc(sizeof(itemEntry) + textSize));
    lineEntry* line = newLine(LIC_LINE_ITEM, nullptr);
    // Either allocation may have failed, and free accepts null. The tokens are freed as well,
    // because the caller hands them over whatever the outcome.
    if (item == nullptr || line == nullptr) {
        free(item);
        free(line);
        LiC_freeItemInfoList(toks);
        return nullptr;
    }
    item->section = section;
    item->itemLine = line;
    item->itemInfoList = toks;
    if (rowText != nullptr) {
        item->rowText = reinterpret_cast<char*>(item + 1);
        memcpy(item->rowText, rowText->c_str(), textSize);
    }
    if (putItemToTable(name, section, item, fileId) != 0) {
        kx_syslog(LOG_DEBUG, "%s: %s() failed.", "LiC_createItemEntry", "LiC_putItemToTable");
        // The tokens go with the item. The line still has no data at this point, so a plain free
        // is enough for it.
        freeItem(item);
        free(line);
        return nullptr;
    }
    return line;
}

// One table row: an item, or a plain line when it does not split. null on
// exhausted memory (or a failed key), else the line entry.
lineEntry* createItemV(sectionEntry* section, const RawLine& raw, int fileId) {
    std::string name(LIC_MAXNAMELEN + 1, '\0');
    list_t* toks = newTokenList();
    if (toks == nullptr)
        return nullptr;
    // The name buffer starts out zeroed, so a row without a name column leaves an empty name.
    int rc = LiC_fillListWithOneItem(raw.text.c_str(), toks, section, 0, name.data());
    auto plain = [&]() {
        LiC_freeItemInfoList(toks);
        return newTextLine(LIC_LINE_COMMENT, raw.text);
    };
    if (rc != 0) {
        if (debugOn())
            kx_syslog(LOG_DEBUG, "%s: format error: <%s>", "LiC_createItemElementV", raw.text.c_str());
        // A negative result with the failure flag set fails the whole section. Other results, such
        // as a wrong number of columns, merely turn this row into a plain line.
        if (rc < 0 && g.persistFailFlag == 1) {
            LiC_freeItemInfoList(toks);
            return nullptr;
        }
        return plain();
    }
    // The row keeps its text alone until a request needs its tokens (their
    // text is the row's, as every character of it is in one of them).
    std::string back;
    serialiseTokens(toks, back);
    // The tokens are dropped only when they give back the row character for character; otherwise
    // the item keeps them and no row text. itemTokens later splits the row text again on demand.
    bool asText = back == raw.text;
    if (asText) {
        LiC_freeItemInfoList(toks);
        toks = nullptr;
    }
    std::string nm(name.c_str());
    // A dash in the name column stands for no name, the same as an empty one.
    bool named = !nm.empty() && nm != "-";
    if (named || g.getName != nullptr) {
        // A row out of time does not use its real name as key, so it cannot take the place of a
        // valid item. Several such rows in a section are told apart by repeat keys.
        if (raw.kind == LIC_LINE_OUTOFTIME)
            nm = "#NO_NAME_OUTOFTIME";
        if (nm.empty() || nm == "-") {
            // The buffer may still hold the dash, so it is cleared before the registered function
            // writes the generated name.
            name.assign(LIC_MAXNAMELEN + 1, '\0');
            g.getName(section->name, &g.newStart, name.data());
            nm = name.c_str();
        }
    } else {
        if (debugOn())
            kx_syslog(LOG_DEBUG, "%s: LiC_Psis_getName4LimitV is not registered.", "LiC_createItemElementV");
        return plain();
    }
    return makeItem(section, toks, asText ? &raw.text : nullptr, nm.c_str(), fileId);
}

// The key=value body of a section: every raw line from the first data line up
// to (not including) End.
lineEntry* createItemH(sectionEntry* section, const std::vector<RawLine>& raws, int fileId) {
    std::string name(LIC_MAXNAMELEN + 1, '\0');
    list_t* toks = newTokenList();
    if (toks == nullptr)
        return nullptr;
    bool started = false;
    for (const RawLine& r : raws) {
        if (!started && r.kind != LIC_LINE_ITEM)
            continue;
        started = true;
        if (r.kind == LIC_LINE_ITEM || r.kind == LIC_LINE_EMPTY) {
            // Remembers the end of the list before this line. On an empty list that is the list
            // head itself, so the removal loop below works for the first line as well.
            auto* last = reinterpret_cast<listEntry_t*>(toks->back);
            // The name buffer is passed only until a name is found, so the first one in the body
            // wins across lines. split itself remembers this for a single call alone.
            int rc = LiC_fillListWithOneItem(r.text.c_str(), toks, section, 0,
                                            name[0] == '\0' ? name.data() : nullptr);
            if (rc != 0) {
                if (rc < 0 && g.persistFailFlag == 1) {
                    LiC_freeItemInfoList(toks);
                    return nullptr;
                }
                // Drop what this line made, keep the line as one comment token.
                while (reinterpret_cast<listEntry_t*>(toks->back) != last) {
                    auto* t = reinterpret_cast<itemInfoEntry*>(toks->back);
                    listRemoveEntry(toks, reinterpret_cast<listEntry_t*>(t));
                    LiC_freeItemInfoEntry(t);
                }
                if (debugOn())
                    kx_syslog(LOG_DEBUG, "%s: %s() failed.", "LiC_createItemElementH",
                              "LiC_fillListWithOneItem");
                itemInfoEntry* t = newToken(LIC_TOK_COMMENT, r.text.c_str());
                if (t == nullptr) {
                    LiC_freeItemInfoList(toks);
                    return nullptr;
                }
                listInsertEntryAtBack(toks, reinterpret_cast<listEntry_t*>(t));
            }
        } else {
            // Comment lines (and lines out of time): the text and its newline.
            std::string body = r.text;
            bool nl = !body.empty() && body.back() == '\n';
            if (nl)
                body.pop_back();
            itemInfoEntry* t = newToken(LIC_TOK_COMMENT, body.c_str());
            itemInfoEntry* n = nl ? newToken(LIC_TOK_NEWLINE, "\n") : nullptr;
            // Both pointers may be null here, which LiC_freeItemInfoEntry accepts. Neither token
            // is in the list yet, so both are freed by hand.
            if (t == nullptr || (nl && n == nullptr)) {
                LiC_freeItemInfoEntry(t);
                LiC_freeItemInfoEntry(n);
                LiC_freeItemInfoList(toks);
                return nullptr;
            }
            listInsertEntryAtBack(toks, reinterpret_cast<listEntry_t*>(t));
            if (n != nullptr)
                listInsertEntryAtBack(toks, reinterpret_cast<listEntry_t*>(n));
        }
    }
    // A body without a NAME key has an empty name, so its key is just "@" and the section name.
    // The tokens are kept from the start, with no row text.
    return makeItem(section, toks, nullptr, name.c_str(), fileId);
}

// Removes the items a half-built section entered in the table.
void dropSectionItems(sectionEntry* s) {
    // Has to run before the section's lines are freed, because the way to an item is the key its
    // line holds. After the removal those keys must not be read again; freeLine skips them as
    // shared.
    if (s->lineList == nullptr)
        return;
    for (auto* l = reinterpret_cast<lineEntry*>(s->lineList->forw);
         l != reinterpret_cast<lineEntry*>(s->lineList); l = l->forw) {
        if (l->kind != LIC_LINE_ITEM || l->data == nullptr)
            continue;
        hEnt* e = h_getEnt_(items(), static_cast<char*>(l->data));
        if (e != nullptr) {
            freeItem(static_cast<itemEntry*>(e->hData));
            h_rmEnt_(items(), e);
        }
    }
}

// "Begin Host" gives "Host". With a single word, i ends at the size of the text and substr returns
// an empty string.
std::string secondWord(const std::string& text) {
    size_t i = 0;
    auto skip = [&](bool word) {
        while (i < text.size() && (isspace(static_cast<unsigned char>(text[i])) != 0) != word)
            i++;
    };
    skip(false);
    skip(true);
    skip(false);
    size_t s = i;
    skip(true);
    return text.substr(s, i - s);
}

// Builds the section of the raw lines; null when it cannot be built.
lineEntry* createSection(lineListReg* reg) {
    auto* s = static_cast<sectionEntry*>(alloc(sizeof(sectionEntry)));
    // Once the line exists it owns the section, so freeLine(sline) is enough to undo everything
    // below except the items in the table.
    lineEntry* sline = s != nullptr ? newLine(LIC_LINE_SECTION, s) : nullptr;
    if (sline == nullptr) {
        free(s);
        return nullptr;
    }
    // A section counts as key=value until a title line turns it into a table.
    s->format = 'H';
    s->lineList = listCreate("section->lineList");
    s->name = dupText(g.sectionName.c_str());
    if (s->lineList == nullptr || s->name == nullptr) {
        freeLine(sline);
        return nullptr;
    }
    bool failed = false;
    for (size_t i = 0; i < g.rawLines.size() && !failed; i++) {
        RawLine& r = g.rawLines[i];
        int kind = r.kind;
        if (kind == LIC_LINE_ITEM || kind == LIC_LINE_OUTOFTIME) {
            if (s->format == 'V') {
                lineEntry* l = createItemV(s, r, reg->fileId);
                if (l == nullptr) {
                    failed = true;
                    break;
                }
                // Rows kept as plain lines do not count as items.
                if (l->kind == LIC_LINE_ITEM)
                    s->numItems++;
                listInsertEntryAtBack(s->lineList, reinterpret_cast<listEntry_t*>(l));
                continue;
            }
            if (kind == LIC_LINE_ITEM) {
                // The key=value body runs up to End.
                size_t j = i;
                // The whole body becomes one item, including the comment, empty and out-of-time
                // lines between its keys.
                while (j < g.rawLines.size() && g.rawLines[j].kind != LIC_LINE_END)
                    j++;
                std::vector<RawLine> body(g.rawLines.begin() + static_cast<long>(i),
                                          g.rawLines.begin() + static_cast<long>(j));
                lineEntry* l = createItemH(s, body, reg->fileId);
                if (l == nullptr) {
                    failed = true;
                    break;
                }
                s->numItems++;
                listInsertEntryAtBack(s->lineList, reinterpret_cast<listEntry_t*>(l));
                // The loop's i++ then lands on the End line, which is kept as a text line.
                i = j - 1;
                continue;
            }
            kind = LIC_LINE_COMMENT;  // out of time before the body: kept as it is
        }
        // The title line is split into titleList and also stored as a text line below. titleList
        // and numTitles must be complete before the first row, as split measures the rows against
        // them.
        if (kind == LIC_LINE_TITLE) {
            s->format = 'V';
            s->titleList = listCreate("titleList");
            if (s->titleList == nullptr) {
                failed = true;
                break;
            }
            Splitter sp{r.text.c_str(), r.text.size(), 'T', false, nullptr, s, s->titleList};
            if (split(sp) < 0) {
                failed = true;
                break;
            }
            for (auto* t = reinterpret_cast<itemInfoEntry*>(s->titleList->forw);
                 t != reinterpret_cast<itemInfoEntry*>(s->titleList); t = t->forw)
                if (t->kind == LIC_TOK_WORD)
                    s->numTitles++;
        }
        lineEntry* l = newTextLine(kind, r.text);
        if (l == nullptr) {
            failed = true;
            break;
        }
        listInsertEntryAtBack(s->lineList, reinterpret_cast<listEntry_t*>(l));
    }
    if (failed) {
        if (g.checkMode == 0)
            kx_syslog(LOG_DEBUG, "%s: %s() failed.", "LiC_putSectionEntry", "LiC_createSectionEntry");
        // The items go first: freeLine would take away the lines that lead to them.
        dropSectionItems(s);
        freeLine(sline);
        return nullptr;
    }
    s->fileLineList = reg->lineList;
    s->sectionLine = sline;
    return sline;
}

// Turns the collected raw lines into a section entry at the end of the file's list. The raw lines
// are gone afterwards on either path.
void closeSection(lineListReg* reg) {
    lineEntry* sline = createSection(reg);
    if (sline == nullptr) {
        // Whatever the reason, the text stays; an incomplete model is never written.
        LiC_setPersistFail(1, nullptr);
        keepRawVerbatim(reg->lineList);
        return;
    }
    listInsertEntryAtBack(reg->lineList, reinterpret_cast<listEntry_t*>(sline));
    dropRawLines();
}

bool isContinued(const char* line) {
    // A line with a "#" is not continued, so a backslash inside a comment does not pull in the
    // next line.
    if (jop_strchr(line, '#') != nullptr)
        return false;
    const char* bs = jop_strrchr(line, '\\');
    if (bs == nullptr)
        return false;
    size_t len = strlen(line);
    for (const char* p = bs + 1; p < line + len - 1; p++)
        if (!isBlankCh(*p))
            return false;
    return true;
}

}  // namespace

// Takes over text, which must come from the heap, and frees the old text unless it was a shared
// key. Not for section lines, whose data is a structure with parts of its own.
void setLineText(lineEntry* l, char* text) {
    if (l->sharedKey == 0)
        free(l->data);
    l->data = text;
    l->sharedKey = 0;
}

// The key stays the property of the table entry, so that entry must live as long as the line
// points to it. sharedKey is set last because setLineText resets it.
void shareItemKey(lineEntry* l, hEnt* ent) {
    setLineText(l, ent->keyname);
    l->sharedKey = 1;
}

void freeLineEntry(lineEntry* line) {
    freeLine(line);
}

// An entry is unlinked before it is freed, as the list links are part of the entry itself.
void freeLineList(list_t* list) {
    if (list == nullptr)
        return;
    while (list->numEnts > 0) {
        auto* l = reinterpret_cast<lineEntry*>(listGetFrontEntry(list));
        listRemoveEntry(list, reinterpret_cast<listEntry_t*>(l));
        freeLine(l);
    }
    listDestroy(list, nullptr);
}

// Neither the item's line nor its table entry is touched; the caller has to deal with both.
void freeItem(itemEntry* item) {
    if (item == nullptr)
        return;
    LiC_freeItemInfoList(item->itemInfoList);
    free(item);  // the row text, if any, with it
}

// Gives the tokens and builds them on the first call for a row kept as text. The name buffer is
// null because the item already has its key. Null means either a failure, which is noted, or an
// item with neither tokens nor text.
list_t* itemTokens(itemEntry* item) {
    if (item->itemInfoList != nullptr || item->rowText == nullptr)
        return item->itemInfoList;
    list_t* toks = newTokenList();
    if (toks == nullptr) {
        noteFailure("%s: %s() failed.", "LiC_buildItemTokens", "calloc");
        return nullptr;
    }
    // The row split when it was read: the same titles split it the same way.
    Splitter sp{item->rowText, strlen(item->rowText), item->section->format, false, nullptr, item->section, toks};
    // A result of 1 is refused too: the titles must still fit the row, or the tokens would get
    // wrong columns.
    if (split(sp) != 0) {
        LiC_freeItemInfoList(toks);
        noteFailure("%s: row <%s> not split", "LiC_buildItemTokens", item->rowText);
        return nullptr;
    }
    item->rowText = nullptr;  // its bytes stay in the item's block
    item->itemInfoList = toks;
    return toks;
}

// Builds the tokens of the section's rows ahead of use. It stops with -1 at the first row that
// fails, and rows built before that stay built. A missing section or table is nothing to do, not
// an error.
int buildSectionRows(sectionEntry* section) {
    if (section == nullptr || section->lineList == nullptr || items() == nullptr)
        return 0;
    for (auto* l = reinterpret_cast<lineEntry*>(section->lineList->forw);
         l != reinterpret_cast<lineEntry*>(section->lineList); l = l->forw) {
        if (l->kind != LIC_LINE_ITEM || l->data == nullptr)
            continue;
        hEnt* e = h_getEnt_(items(), static_cast<char*>(l->data));
        auto* item = e != nullptr ? static_cast<itemEntry*>(e->hData) : nullptr;
        if (item != nullptr && item->itemInfoList == nullptr && item->rowText != nullptr &&
            itemTokens(item) == nullptr)
            return -1;
    }
    return 0;
}

// The intake state is one for the whole engine, not one per file, so a file's lines have to be fed
// up to its flush before the next file begins.
void resetIntake() {
    g.pending.clear();
    g.havePending = false;
    g.pendingFlag = 1;
    g.inSection = false;
    g.firstAfterBegin = false;
    g.sectionName.clear();
    dropRawLines();
}

itemInfoEntry* newToken(int kind, const char* text) {
    return newToken(kind, text, text != nullptr ? strlen(text) : 0);
}

// The text need not be terminated, as len decides. "hostA" gets a block with 6 extra bytes behind
// the token, while a single blank points into the common tables and adds none. With null text the
// value stays null.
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

// A list is freed with its tokens and a separate heap text with free. Texts in the tables or in
// the token's own block are just let go; the latter's bytes remain until the token is freed.
void clearTokenValue(itemInfoEntry* t) {
    if (t->isMulti)
        LiC_freeItemInfoList(static_cast<list_t*>(t->value));
    else if (ownsHeapText(t))
        free(t->value);
    t->value = nullptr;
    t->isMulti = 0;
}

// The copy is made before the old value is cleared, so text may be the token's own value, and on
// failure the token is unchanged.
int setTokenText(itemInfoEntry* t, const char* text) {
    size_t len = strlen(text);
    char* copy = commonText(text, len);
    if (copy == nullptr && (copy = dupText(text, len)) == nullptr)
        return -1;
    clearTokenValue(t);
    t->value = copy;
    return 0;
}

// Hands over from's value without copying where it can; from is left empty but still has to be
// freed. On -1 both tokens are as they were.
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

// The search is case-sensitive, so the key has to be in upper case already.
bool holdsName(const char* key) {
    return key != nullptr && strstr(key, "NAME") != nullptr;
}

// Both kinds are needed because words inside a bracket group stay LIC_TOK_WORD, while those at the
// top of an item become LIC_TOK_VALUE. Keys are left out.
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
    while (list->numEnts > 0) {
        auto* t = reinterpret_cast<itemInfoEntry*>(listGetFrontEntry(list));
        listRemoveEntry(list, reinterpret_cast<listEntry_t*>(t));
        LiC_freeItemInfoEntry(t);
    }
    listDestroy(list, nullptr);
}

// Appends the text's tokens to list with the return values of split: 0, 1 or -1. On failure the
// new tokens remain in list for the caller to remove. With subList set, the text must include its
// brackets.
int LiC_fillListWithOneItem(const char* text, list_t* list, sectionEntry* section, int subList,
                            char* nameBuf) {
    if (text == nullptr || list == nullptr)
        return -1;
    // Without a section the text is read as key=value.
    char format = section != nullptr ? section->format : 'H';
    Splitter sp{text, strlen(text), format, subList != 0, nameBuf, section, list};
    return split(sp);
}

// Has to come before the file's first line, since the listener ignores files it cannot find here.
// The list is referred to, not copied, and must outlive the registration.
int LiC_registerLineList(int fileId, list_t* lineList) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    if (lineList == nullptr || LiC_Psis_confMappingFile == nullptr)
        return -1;
    auto* r = static_cast<lineListReg*>(alloc(sizeof(lineListReg)));
    if (r == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_registerLineList", "calloc");
        return -1;
    }
    r->fileId = fileId;
    r->lineList = lineList;
    listInsertEntryAtBack(LiC_Psis_confMappingFile->lineLists, reinterpret_cast<listEntry_t*>(r));
    return 0;
}

// The operation itself becomes the list node, so it must stay alive and may not sit in another
// list at the same time.
int LiC_registerOperation(LiC_operation* operation) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    if (operation == nullptr || LiC_Psis_confMappingFile == nullptr)
        return -1;
    listInsertEntryAtBack(LiC_Psis_confMappingFile->operations,
                          reinterpret_cast<listEntry_t*>(operation));
    return 0;
}

// Not a pure query: it keeps g.firstAfterBegin up to date, so lines have to be classified once and
// in file order.
int LiC_getLineType(const char* text) {
    const char* p = text;
    while (*p != '\0' && isLineBlank(*p))
        p++;
    if (*p == '#')
        return LIC_LINE_COMMENT;
    if (*p == '\0')
        return LIC_LINE_EMPTY;
    auto word = [&](const char* w) {
        // The keyword must be followed by white space, so "Beginning" is not a Begin. The newline
        // the listener appends is enough for a bare keyword.
        size_t n = strlen(w);
        return strncasecmp(p, w, n) == 0 && p[n] != '\0' && isspace(static_cast<unsigned char>(p[n]));
    };
    if (word("begin")) {
        g.firstAfterBegin = true;
        return LIC_LINE_BEGIN;
    }
    if (word("end")) {
        g.firstAfterBegin = false;
        return LIC_LINE_END;
    }
    // The first line with content after Begin decides the section's format. Comments and empty
    // lines have returned above and do not use this up. "HOST_NAME MODEL # x=1" is a title line,
    // since its "=" lies in the comment, while "NAME = a" is an item.
    if (g.firstAfterBegin) {
        g.firstAfterBegin = false;
        // A title line has no "=" in any of its physical lines (comments cut).
        std::string t(text);
        size_t pos = 0;
        while (pos < t.size()) {
            size_t nl = t.find('\n', pos);
            std::string phys = t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            const char* hash = jop_strchr(phys.c_str(), '#');
            size_t cut = hash != nullptr ? static_cast<size_t>(hash - phys.c_str()) : phys.size();
            if (phys.substr(0, cut).find('=') != std::string::npos)
                return LIC_LINE_ITEM;
            if (nl == std::string::npos)
                break;
            pos = nl + 1;
        }
        return LIC_LINE_TITLE;
    }
    return LIC_LINE_ITEM;
}

// Takes a file line by line, without line ends, and joins continued lines into one logical line
// before classifying it. Lines of a section are collected until its End; the rest go straight to
// the file's list. Returns -1 for a null line or when an outside line cannot be stored.
int LiC_lineListenerFunc(int fileId, const char* line, int flag) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    lineListReg* reg = findReg(fileId);
    if (debugOn())
        kx_syslog(LOG_DEBUG3, "%s: Flag:<%d> Line:<%s>", "LiC_lineListenerFunc", flag,
                  line != nullptr ? line : "");
    if (line == nullptr)
        return -1;
    if (reg == nullptr)
        return 0;  // a file nobody registered
    if (flag == 0)
        reg->timeBased = 1;
    std::string phys(line);
    // A bare End inside a section is completed with the section's name, so the Host section closes
    // with "End Host". Outside a section it is dropped.
    if (phys == "End") {
        if (!g.inSection)
            return 0;
        phys = "End " + g.sectionName;
    }
    if (!g.havePending) {
        g.pending.clear();
        // The flag of the first physical line holds for the whole logical line; those of its
        // continuations do not change it.
        g.pendingFlag = flag;
        g.havePending = true;
    }
    g.pending += phys;
    g.pending += '\n';
    if (isContinued(phys.c_str()))
        return 0;
    int k = LiC_getLineType(g.pending.c_str());
    // Comments stay comments even out of time. Other lines lose their type, so a Begin or End out
    // of time neither opens nor closes a section.
    if (g.pendingFlag == 0 && k != LIC_LINE_COMMENT)
        k = LIC_LINE_OUTOFTIME;
    if (k == LIC_LINE_BEGIN) {
        if (g.inSection)
            keepRawVerbatim(reg->lineList);  // a block never closed keeps its text
        g.inSection = true;
        g.sectionName = secondWord(phys);
        g.firstAfterBegin = true;
    }
    if (g.inSection) {
        // The Begin line is collected too, as inSection was set just above, and so is End, before
        // closeSection runs: createSection needs both to keep the section's full text.
        g.rawLines.push_back({g.pending, g.pendingFlag, k});
    } else {
        int kind = k == LIC_LINE_EMPTY ? LIC_LINE_EMPTY : LIC_LINE_COMMENT;
        // Lines outside any section stay as they were read.
        if (!keepVerbatimKind(reg->lineList, g.pending, kind)) {
            g.havePending = false;
            return -1;
        }
    }
    // The section is built only now, when its lines are complete.
    if (k == LIC_LINE_END && g.inSection) {
        g.inSection = false;
        closeSection(reg);
    }
    g.havePending = false;
    g.pending.clear();
    return 0;
}

// To be called after a file's last line. The state is reset even for an unregistered file, so
// nothing carries over into the next one.
int LiC_flushLineListener(int fileId) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    lineListReg* reg = findReg(fileId);
    if (reg == nullptr) {
        resetIntake();
        return 0;
    }
    // A file that ends inside a section or on a continued line: its text stays.
    if (g.inSection)
        keepRawVerbatim(reg->lineList);
    // The pending line came after the collected ones, so storing it second keeps the order of the
    // file.
    if (g.havePending)
        keepVerbatim(reg->lineList, g.pending);
    resetIntake();
    return 0;
}
