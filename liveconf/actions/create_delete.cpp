// The create action, as a new row of a table section that fits or as a new
// Begin/End section, and the delete action, which takes an item (and its
// numbered siblings) and a section that loses its last item.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "base/log.h"
#include "liveconf/actions/actions.h"

using namespace dok::lic;

namespace {

// Longest identity and section name together that a create accepts.
const size_t kMaxCreateName = 4350;

// Views the list header as a line entry, so that forw and back form a ring that closes at the
// header. Only the links of the header mean anything: every walk has to stop on reaching it,
// without reading its kind or data.
lineEntry* lineHead(list_t* l) {
    return reinterpret_cast<lineEntry*>(l);
}

lineEntry* firstSectionLine(list_t* file) {
    for (lineEntry* l = lineHead(file)->forw; l != lineHead(file); l = l->forw)
        if (l->kind == LIC_LINE_SECTION)
            return l;
    // A file without any section line gives null, and a new user group section is then appended at
    // the end.
    return nullptr;
}

// The section line of the item of another object type with the same name.
lineEntry* sectionLineOf(int objectType, const char* name) {
    // A type without a section name, an unknown item and an item without a section all give null,
    // which rangeFor takes as no limit on that side.
    if (sectionOf(objectType) == nullptr)
        return nullptr;
    itemEntry* it = LiC_findItem(objectType, name);
    return it != nullptr && it->section != nullptr ? it->section->sectionLine : nullptr;
}

// Number of keys with a non-empty value that name one of the section's columns.
int columnScore(sectionEntry* s, keyList* keys) {
    // With columns A, B and C, the keys A=1, B="" and D=2 score 1: B has no value to place and D
    // has no column. The list of keys ends at the element whose key is null.
    int score = 0;
    if (keys == nullptr || s->titleList == nullptr)
        return 0;
    for (keyList* k = keys; k->key != nullptr; k++) {
        if (k->val == nullptr || k->val[0] == '\0')
            continue;
        for (itemInfoEntry* t = tokenHead(s->titleList)->forw; t != tokenHead(s->titleList); t = t->forw)
            if (t->kind == LIC_TOK_WORD && !t->isMulti && strcmp(static_cast<char*>(t->value), k->key) == 0) {
                score++;
                // A title that occurs twice in the section still counts once for this key.
                break;
            }
    }
    return score;
}

}  // namespace

// With a null list the line comes back unlinked, and the caller has to insert it or free it. Null
// text stores no data, which suits a section line, whose data is set to the section itself later.
lineEntry* LiC_putTempLineEntry(int kind, const char* text, list_t* list) {
    auto* l = static_cast<lineEntry*>(alloc(sizeof(lineEntry)));
    if (l == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_putTempLineEntry", "calloc");
        return nullptr;
    }
    l->kind = kind;
    if (text != nullptr && (l->data = dupText(text)) == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_putTempLineEntry", "putstr_");
        free(l);
        return nullptr;
    }
    if (list != nullptr)
        listInsertEntryAtBack(list, reinterpret_cast<listEntry_t*>(l));
    return l;
}

// Value tokens are made with null text and get their title and value from the caller afterwards.
// With a null list the token stays unlinked and belongs to the caller.
itemInfoEntry* LiC_putTempItemEntry(int kind, const char* text, list_t* list) {
    itemInfoEntry* t = newToken(kind, text);
    if (t == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_putTempItemEntry", "calloc");
        return nullptr;
    }
    if (list != nullptr)
        listInsertEntryAtBack(list, reinterpret_cast<listEntry_t*>(t));
    return t;
}

// The title list, line list and section line are not set here. createSectionWithItem passes
// titleList to its cleanup even when nothing has filled it, so alloc() has to hand out zeroed
// memory. fileLineList is only referenced; LiC_Delete later uses it to unlink the section line.
sectionEntry* LiC_createTempSection(const char* name, char format, int numItems, list_t* fileLineList) {
    auto* s = static_cast<sectionEntry*>(alloc(sizeof(sectionEntry)));
    if (s == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_createTempSection", "calloc");
        return nullptr;
    }
    s->name = dupText(name != nullptr ? name : "");
    if (s->name == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_createTempSection", "putstr_");
        free(s);
        return nullptr;
    }
    s->format = format;
    s->numItems = numItems;
    s->fileLineList = fileLineList;
    return s;
}

// The item holds itemInfoList only once this succeeds; after a null result the caller still has to
// free the tokens. itemLine may be null at first and be filled in when the line exists.
itemEntry* LiC_createTempItem(sectionEntry* section, lineEntry* itemLine, list_t* itemInfoList) {
    auto* it = static_cast<itemEntry*>(alloc(sizeof(itemEntry)));
    if (it == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_createTempItem", "calloc");
        return nullptr;
    }
    it->section = section;
    it->itemLine = itemLine;
    it->itemInfoList = itemInfoList;
    return it;
}

// Picks the table section a new row fits best, judged by how many of the filled keys have a column
// there. The range must not be empty and lower must stand before upper, which LiC_create checks
// through CreateRange::holds before calling.
sectionEntry* LiC_findMatchSection(const char* itemKey, lineEntry* lower, lineEntry* upper,
                                   const char* sectionName, keyList* keys) {
    if (itemKey == nullptr || lower == nullptr || upper == nullptr || sectionName == nullptr)
        return nullptr;
    // An item that already exists stays in its own section, whatever the range, the section name
    // or the columns say.
    if (hEnt* e = h_getEnt_(items(), itemKey); e != nullptr && e->hData != nullptr)
        return static_cast<itemEntry*>(e->hData)->section;
    bool userGroup = strcmp(sectionName, "UserGroup") == 0;
    sectionEntry* best = nullptr;
    int bestScore = -1;
    // From the last section of the range to the first; lower is inclusive.
    for (lineEntry* l = upper->back;; l = l->back) {
        if (l->kind == LIC_LINE_SECTION) {
            auto* s = static_cast<sectionEntry*>(l->data);
            if (s->format == 'V' && strcmp(s->name, sectionName) == 0) {
                // For user groups the columns are not weighed: the last matching section of the
                // range is taken at once.
                if (userGroup)
                    return s;
                int score = columnScore(s, keys);
                // More matching columns win, and on equal scores the section with fewer titles.
                // With scores and title counts of 2/5, then 2/3, then 1/1, the second is kept. On
                // a full tie the one met first stays, which is the later one in the file because
                // the walk runs backwards.
                if (best == nullptr || score > bestScore ||
                    (score == bestScore && s->numTitles < best->numTitles)) {
                    best = s;
                    bestScore = score;
                }
            }
        }
        // The test comes after the body so that lower itself is examined. The second condition
        // ends the walk before it goes round the ring into upper.
        if (l == lower || l->back == upper)
            break;
    }
    return best;
}

// Builds a row with one default value for each plain column title, then either enters it as a new
// item or puts it in place of an existing item's tokens. Only a table section that has its title
// list will do; anything else gives null without a noted failure.
itemEntry* LiC_CreateEmptyItemInSection(sectionEntry* section, const char* itemKey) {
    const char* f = "LiC_CreateEmptyItemInSection";
    if (section == nullptr || itemKey == nullptr || section->format != 'V' || section->titleList == nullptr)
        return nullptr;
    // Below the last item, title or comment line: trailing empty lines and End stay under it.
    lineEntry* at = nullptr;
    for (lineEntry* l = lineHead(section->lineList)->back; l != lineHead(section->lineList); l = l->back)
        if (l->kind == LIC_LINE_ITEM || l->kind == LIC_LINE_TITLE || l->kind == LIC_LINE_COMMENT) {
            at = l;
            break;
        }
    if (at == nullptr)
        at = lineHead(section->lineList)->forw;  // the Begin line
    // The tokens are finished before the item table or the section is touched, so a failure on the
    // way has nothing to undo but this list.
    list_t* toks = newTokenList();
    if (toks == nullptr) {
        noteFailure("%s: %s() failed.", f, "listCreate");
        return nullptr;
    }
    bool first = true;
    for (itemInfoEntry* t = tokenHead(section->titleList)->forw; t != tokenHead(section->titleList); t = t->forw) {
        if (t->kind != LIC_TOK_WORD || t->isMulti)
            continue;
        // The tab goes in front of every column but the first, so three columns give value, tab,
        // value, tab, value and then the newline.
        if (!first && LiC_putTempItemEntry(LIC_TOK_TAB, "\t", toks) == nullptr) {
            noteFailure("%s: %s() failed.", f, "LiC_putTempItemEntry");
            LiC_freeItemInfoList(toks);
            return nullptr;
        }
        first = false;
        itemInfoEntry* v = LiC_putTempItemEntry(LIC_TOK_VALUE, nullptr, toks);
        if (v == nullptr || (v->title = internTitle(static_cast<char*>(t->value))) == nullptr) {
            noteFailure("%s: %s() failed.", f, "LiC_putTempItemEntry");
            LiC_freeItemInfoList(toks);
            return nullptr;
        }
        // Columns that the request does not name keep this default, since createRow overwrites
        // only the ones that have a key.
        if (LiC_set2DefaultValue(section, v, static_cast<char*>(t->value)) != 0) {
            noteFailure("%s: %s() failed.", f, "LiC_set2DefaultValue");
            LiC_freeItemInfoList(toks);
            return nullptr;
        }
    }
    if (LiC_putTempItemEntry(LIC_TOK_NEWLINE, "\n", toks) == nullptr) {
        noteFailure("%s: %s() failed.", f, "LiC_putTempItemEntry");
        LiC_freeItemInfoList(toks);
        return nullptr;
    }
    int isNew = 0;
    hEnt* e = h_addEnt_(items(), itemKey, &isNew);
    if (e == nullptr) {
        noteFailure("%s: %s() failed.", f, "h_addEnt");
        LiC_freeItemInfoList(toks);
        return nullptr;
    }
    if (!isNew && e->hData != nullptr) {
        // An existing row is rebuilt in place, at its old position.
        auto* old = static_cast<itemEntry*>(e->hData);
        LiC_freeItemInfoList(old->itemInfoList);
        old->rowText = nullptr;  // in the item's block
        // The item keeps its line and the section its item count, because no line is added. The
        // old values are gone: columns missing from the new keys fall back to their defaults.
        old->itemInfoList = toks;
        old->section = section;
        return old;
    }
    // The data of an item line is the item key, not the text of the row; group ordering reads it
    // to find the item of a line.
    lineEntry* line = LiC_putTempLineEntry(LIC_LINE_ITEM, itemKey, nullptr);
    itemEntry* it = line != nullptr ? LiC_createTempItem(section, line, toks) : nullptr;
    if (it == nullptr) {
        noteFailure("%s: %s() failed.", f, line == nullptr ? "LiC_putTempLineEntry" : "calloc");
        freeLineEntry(line);
        LiC_freeItemInfoList(toks);
        // The entry has no item yet, and leaving it would make a later lookup find a key with
        // nothing behind it.
        h_rmEnt_(items(), e);
        return nullptr;
    }
    e->hData = it;
    listInsertEntryAfter(section->lineList, reinterpret_cast<listEntry_t*>(at), reinterpret_cast<listEntry_t*>(line));
    // The count has to equal the number of item lines: initGroupInfo refuses a section where they
    // differ, and LiC_Delete drops the section when the count falls below one.
    section->numItems++;
    return it;
}

// Turns the keys into the token list of one item. For format H each filled key is parsed as a
// key=value line. Otherwise the values become a table row, and a title line made of the same keys
// replaces the section's title list. The caller owns the returned list and the text put in
// titleText.
list_t* LiC_createItemInfoFromKeyList(keyList* keys, sectionEntry* section, char** titleText) {
    const char* f = "LiC_createItemInfoFromKeyList";
    if (keys == nullptr || section == nullptr) {
        kx_syslog(LOG_ERR, "%s: null input", f);
        return nullptr;
    }
    list_t* toks = newTokenList();
    if (toks == nullptr) {
        noteFailure("%s: %s() failed.", f, "listCreate");
        return nullptr;
    }
    auto fail = [&](const char* step) -> list_t* {
        noteFailure("%s: %s() failed.", f, step);
        LiC_freeItemInfoList(toks);
        return nullptr;
    };
    if (section->format == 'H') {
        for (keyList* k = keys; k->key != nullptr; k++) {
            if (k->val == nullptr || k->val[0] == '\0')
                continue;
            // A key MEM with the value 100 is parsed from the text "MEM=100" and a newline. Null
            // and empty values are skipped, so keys without any value give an empty list here,
            // while the table branch refuses them.
            std::string pair = std::string(k->key) + "=" + k->val + "\n";
            if (LiC_fillListWithOneItem(pair.c_str(), toks, section, 0, nullptr) != 0)
                return fail("LiC_fillListWithOneItem");
        }
        // titleText is not written for this format, so the caller has to set it to null
        // beforehand; a null title later means that no title line is made.
        return toks;
    }
    std::string title;
    for (keyList* k = keys; k->key != nullptr; k++) {
        if (k->val == nullptr || k->val[0] == '\0')
            continue;
        // Title and values are built in the same pass and skip the same keys, which keeps the nth
        // value under the nth title. Keys A=1, B="" and C=3 give the title "A", tab, "C" and the
        // values 1 and 3.
        title += (title.empty() ? "" : "\t") + std::string(k->key);
        itemInfoEntry* v = LiC_putTempItemEntry(LIC_TOK_VALUE, nullptr, toks);
        if (v == nullptr || (v->title = internTitle(k->key)) == nullptr)
            return fail("LiC_putTempItemEntry");
        if (storeTableValue(section, v, k->val) != 0)
            return fail("LiC_getFirstValidValue");
        if (LiC_putTempItemEntry(LIC_TOK_TAB, "\t", toks) == nullptr)
            return fail("LiC_putTempItemEntry");
    }
    if (title.empty()) {
        noteFailure("%s: not key info", f);
        LiC_freeItemInfoList(toks);
        return nullptr;
    }
    if (LiC_putTempItemEntry(LIC_TOK_NEWLINE, "\n", toks) == nullptr)
        return fail("LiC_putTempItemEntry");
    title += "\n";
    // The title list is read like a title line of the file.
    list_t* titles = listCreate("titleList");
    if (titles == nullptr)
        return fail("listCreate");
    // The format is switched to T only for this one call and must be back at V before the result
    // is looked at, or a failure would leave the section with the wrong format.
    section->format = 'T';
    int rc = LiC_fillListWithOneItem(title.c_str(), titles, section, 0, nullptr);
    section->format = 'V';
    if (rc != 0) {
        LiC_freeItemInfoList(titles);
        return fail("LiC_fillListWithOneItem");
    }
    // Done while section->titleList is still the old list; the swap below happens only if this
    // succeeds, so a failure leaves the old titles in place.
    if (buildSectionRows(section) != 0) {
        LiC_freeItemInfoList(titles);
        return fail("LiC_buildItemTokens");
    }
    // Only word tokens count as columns; the separators and the newline of the title line do not.
    // LiC_findMatchSection compares this number to break ties.
    section->numTitles = 0;
    for (itemInfoEntry* t = tokenHead(titles)->forw; t != tokenHead(titles); t = t->forw)
        if (t->kind == LIC_TOK_WORD)
            section->numTitles++;
    LiC_freeItemInfoList(section->titleList);
    section->titleList = titles;
    // From here on the new title list belongs to the section, so a failure frees only the value
    // tokens.
    if (titleText != nullptr && (*titleText = dupText(title.c_str())) == nullptr)
        return fail("calloc");
    return toks;
}

// Makes the lines of a new section in file order: Begin, the title if there is one, the item and
// End. For a section named Host the outer lines read "Begin Host" and "End Host". The title text
// must bring its own newline, since it is stored as given.
list_t* LiC_createEntireSectionLineList(const char* sectionName, const char* itemKey, const char* titleText,
                                        lineEntry** itemLine) {
    if (sectionName == nullptr || itemKey == nullptr)
        return nullptr;
    list_t* lines = listCreate("sectionLineList");
    if (lines == nullptr)
        return nullptr;
    std::string begin = std::string("Begin ") + sectionName + "\n";
    std::string end = std::string("End ") + sectionName + "\n";
    lineEntry* item = nullptr;
    // The chain stops at the first line that cannot be made, and the lines already in the list are
    // then freed together. The item line is kept aside because the item has to point to it.
    bool ok = LiC_putTempLineEntry(LIC_LINE_BEGIN, begin.c_str(), lines) != nullptr &&
              (titleText == nullptr || LiC_putTempLineEntry(LIC_LINE_TITLE, titleText, lines) != nullptr) &&
              (item = LiC_putTempLineEntry(LIC_LINE_ITEM, itemKey, lines)) != nullptr &&
              LiC_putTempLineEntry(LIC_LINE_END, end.c_str(), lines) != nullptr;
    if (!ok) {
        freeLineList(lines);
        return nullptr;
    }
    if (itemLine != nullptr)
        *itemLine = item;
    return lines;
}

namespace {

const char* const kCreate = "LiC_create";

// Where in a file a new item may go: a user group before the section of the
// user of the same name, a user after the section of the group of the same
// name; anything else anywhere. lower is inclusive, upper exclusive.
struct CreateRange {
    lineEntry* lower;
    lineEntry* upper;
    lineEntry* userSection;  // the user's section a new group section goes before
    bool holds;              // lower stands before upper
};

CreateRange rangeFor(int type, const std::string& name, list_t* file) {
    CreateRange r{lineHead(file)->forw, lineHead(file), nullptr, false};
    if (type == LiC_OBJECT_USERGROUP && (r.userSection = sectionLineOf(LiC_OBJECT_USER, name.c_str())) != nullptr)
        r.upper = r.userSection;
    if (type == LiC_OBJECT_USER)
        if (lineEntry* gs = sectionLineOf(LiC_OBJECT_USERGROUP, name.c_str()))
            r.lower = gs;
    // Some line from lower onwards must be followed directly by upper. This fails for an empty
    // file, and also when the user's section is the very first line, as lower and upper are then
    // the same line. LiC_create then skips the search and makes a new section.
    for (lineEntry* l = r.lower; l != lineHead(file) && !r.holds; l = l->forw)
        r.holds = l->forw == r.upper;
    return r;
}

// A new row of a table section, its columns filled from the keys.
int createRow(sectionEntry* s, const std::string& itemKey, keyList* keys) {
    itemEntry* it = LiC_CreateEmptyItemInSection(s, itemKey.c_str());
    if (it == nullptr) {
        noteFailure("%s: %s() failed.", kCreate, "LiC_createEmptyItemInSection");
        return -1;
    }
    // A null value leaves the column at its default. An empty string is passed on, although
    // columnScore does not count it when the section is chosen.
    for (keyList* k = keys; k->key != nullptr; k++) {
        if (k->val == nullptr)
            continue;
        if (LiC_updateOneKeyInItem(it, k->key, k->val) != 0) {
            noteFailure("%s: %s() failed.", kCreate, "LiC_updateOneKeyInItem");
            return -1;
        }
    }
    return 0;
}

// A new Begin/End section of the format holding one item made of the keys,
// entered under itemKey and put into the file before the section line
// before (at the end when null), an empty line between them.
int createSectionWithItem(const char* sectionName, char fmt, list_t* file, const std::string& itemKey, keyList* keys,
                          lineEntry* before) {
    // The count starts at 1 for the item that is made below, so the section is consistent as soon
    // as it is linked into the file.
    sectionEntry* s = LiC_createTempSection(sectionName, fmt, 1, file);
    if (s == nullptr) {
        noteFailure("%s: %s() failed.", kCreate, "LiC_createTempSection");
        return -1;
    }
    // Releases a section that is not yet in the file. It does not touch the line list, so a step
    // that has already made one must free it first.
    auto discard = [&](const char* step) {
        noteFailure("%s: %s() failed.", kCreate, step);
        LiC_freeItemInfoList(s->titleList);
        free(s->name);
        free(s);
        return -1;
    };
    int isNew = 0;
    hEnt* e = h_addEnt_(items(), itemKey.c_str(), &isNew);
    // An item key that is already entered is refused here, because a second section would leave
    // two items under one key.
    if (e == nullptr || !isNew)
        return discard("h_addEnt");
    auto unenter = [&](const char* step) {
        h_rmEnt_(items(), e);
        return discard(step);
    };
    char* titleText = nullptr;
    // Also fills the title list of s and, for a table, its title text. For a key=value section
    // titleText stays null, and no title line is made below.
    list_t* toks = LiC_createItemInfoFromKeyList(keys, s, &titleText);
    if (toks == nullptr)
        return unenter("LiC_createItemInfoFromKeyList");
    LiC_layoutValues(toks, nullptr, nullptr, 0, 0);
    // The item line does not exist yet; it comes with the line list and is attached afterwards.
    itemEntry* it = LiC_createTempItem(s, nullptr, toks);
    if (it == nullptr) {
        free(titleText);
        LiC_freeItemInfoList(toks);
        return unenter("LiC_createTempItem");
    }
    lineEntry* itemLine = nullptr;
    s->lineList = LiC_createEntireSectionLineList(sectionName, itemKey.c_str(), titleText, &itemLine);
    free(titleText);
    if (s->lineList == nullptr) {
        freeItem(it);
        return unenter("LiC_createEntireSectionLineList");
    }
    it->itemLine = itemLine;
    e->hData = it;
    lineEntry* sline = LiC_putTempLineEntry(LIC_LINE_SECTION, nullptr, nullptr);
    lineEntry* empty = LiC_putTempLineEntry(LIC_LINE_EMPTY, "\n", nullptr);
    if (sline == nullptr || empty == nullptr) {
        // Neither line is in the file yet. The item is detached from its entry before it is freed,
        // so that the entry never points to freed memory while it is being removed.
        free(sline);
        freeLineEntry(empty);
        e->hData = nullptr;
        freeItem(it);
        freeLineList(s->lineList);
        s->lineList = nullptr;
        return unenter("LiC_putTempLineEntry");
    }
    // The section line carries the section as its data, which is how LiC_findMatchSection gets
    // from the file's lines to the sections.
    sline->data = s;
    s->sectionLine = sline;
    // In front of a section the order becomes new section, empty line, old section. At the end it
    // is empty line, new section. Linking is the last step and cannot fail halfway, so the file
    // never shows an unfinished section.
    if (before != nullptr) {
        listInsertEntryBefore(file, reinterpret_cast<listEntry_t*>(before), reinterpret_cast<listEntry_t*>(sline));
        listInsertEntryAfter(file, reinterpret_cast<listEntry_t*>(sline), reinterpret_cast<listEntry_t*>(empty));
    } else {
        listInsertEntryAtBack(file, reinterpret_cast<listEntry_t*>(empty));
        listInsertEntryAtBack(file, reinterpret_cast<listEntry_t*>(sline));
    }
    return 0;
}

}  // namespace

// Resolves the object type to its section name and file, then tries to place a table item as a row
// in a fitting section. If none fits, or the item is to be key=value, a whole new section is made.
// A format argument other than V or H leaves the choice to the object type.
int LiC_create(keyList* keys, liveConfReq* request, char format) {
    if (keys == nullptr || request == nullptr || request->identity == nullptr) {
        noteFailure("%s: null keyList or liveReq", kCreate);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    LiC_operation* op = LiC_getObjectConf(request->objectType);
    if (op == nullptr || op->sectionName == nullptr) {
        noteFailure("%s: object type <%d> of liveReq is wrong", kCreate, request->objectType);
        return -1;
    }
    const char* sectionName = op->sectionName;
    if (strlen(request->identity) + strlen(sectionName) > kMaxCreateName)
        return -1;
    std::string name(LIC_MAXNAMELEN + 1, '\0');
    LiC_getKeyID4Section(request->identity, sectionName, name.data());
    // Cuts the buffer at its terminating zero. Otherwise the padding zeros would stand between the
    // name and "@", and the key would end at the name when read as a C string.
    name.resize(strlen(name.c_str()));
    std::string itemKey = name + "@" + sectionName;
    int type = request->objectType;
    char fmt = (type >= 0 && type <= 3) || type == LiC_OBJECT_RESOURCEMAP ? 'V' : 'H';
    if (format == 'V' || format == 'H')
        fmt = format;
    list_t* file = LiC_getLineList(op->fileId);
    if (file == nullptr) {
        noteFailure("%s: fileidentity <%d> is wrong", kCreate, op->fileId);
        return -1;
    }
    CreateRange range = rangeFor(type, name, file);
    // A key=value item never shares a section, so only the table format searches for one.
    if (fmt == 'V' && range.holds)
        if (sectionEntry* s = LiC_findMatchSection(itemKey.c_str(), range.lower, range.upper, sectionName, keys))
            return createRow(s, itemKey, keys);
    // Null means the end of the file. A user group goes before the section of the user of the same
    // name or, without one, before the first section.
    lineEntry* before = nullptr;
    if (type == LiC_OBJECT_USERGROUP)
        before = range.userSection != nullptr ? range.userSection : firstSectionLine(file);
    return createSectionWithItem(sectionName, fmt, file, itemKey, keys, before);
}

int LiC_Delete(keyList* /*keys*/, liveConfReq* request) {
    const char* f = "LiC_Delete";
    if (request == nullptr || request->identity == nullptr) {
        noteFailure("%s: null keyList or liveReq", f);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    if (sectionOf(request->objectType) == nullptr) {
        noteFailure("%s: object type <%d> of liveReq", f, request->objectType);
        return -1;
    }
    // The item, then its numbered siblings name001, name002 ... up to the first gap.
    for (int n = 0;; n++) {
        // The first round uses the bare name. With items u, u001 and u003, u and u001 are deleted
        // and u003 stays, since the walk ends at the missing u002. If the bare name itself is
        // missing, nothing is deleted and the result is still 0.
        char suffix[16] = "";
        if (n > 0)
            snprintf(suffix, sizeof suffix, "%03d", n);
        std::string name = std::string(request->identity) + suffix;
        hEnt* e = LiC_findEntryFromHashTbl(request->objectType, name.c_str());
        if (e == nullptr)
            break;
        auto* it = static_cast<itemEntry*>(e->hData);
        if (it != nullptr) {
            sectionEntry* s = it->section;
            // The count drops before it is tested, so deleting the only item takes it from 1 to 0
            // and the section line leaves the file too.
            s->numItems--;
            if (it->itemLine != nullptr) {
                listRemoveEntry(s->lineList, reinterpret_cast<listEntry_t*>(it->itemLine));
                freeLineEntry(it->itemLine);
            }
            if (s->numItems < 1 && s->sectionLine != nullptr) {
                listRemoveEntry(s->fileLineList, reinterpret_cast<listEntry_t*>(s->sectionLine));
                freeLineEntry(s->sectionLine);
            }
        }
        // The item was read from the entry earlier because the entry is given up here, before the
        // item itself is freed.
        h_rmEnt_(items(), e);
        freeItem(it);
    }
    return 0;
}
