// The file model: raw lines of a registered file become line entries,
// sections, items and tokens that together keep every character of the file.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/mbtext.h"
#include "liveconf/model/model.h"

using dok::lic::g;

namespace dok::lic {

namespace {

bool isBlankCh(char c) {
    return c == ' ' || c == '\t' || c == '\b' || c == '\f';
}
bool isLineBlank(char c) {
    return isBlankCh(c) || c == '\\' || c == '\n';
}

lineEntry* newLine(int kind, void* data) {
    auto* l = static_cast<lineEntry*>(alloc(sizeof(lineEntry)));
    if (l == nullptr)
        return nullptr;
    l->kind = kind;
    l->data = data;
    return l;
}

lineEntry* newTextLine(int kind, const std::string& text) {
    char* t = dupText(text.c_str(), text.size());
    if (t == nullptr)
        return nullptr;
    lineEntry* l = newLine(kind, t);
    if (l == nullptr)
        free(t);
    return l;
}

void freeSection(sectionEntry* s);

void freeLine(lineEntry* l) {
    if (l == nullptr)
        return;
    if (l->kind == LIC_LINE_SECTION)
        freeSection(static_cast<sectionEntry*>(l->data));
    else if (l->sharedKey == 0)
        free(l->data);
    free(l);
}

void freeSection(sectionEntry* s) {
    if (s == nullptr)
        return;
    free(s->name);
    LiC_freeItemInfoList(s->titleList);
    freeLineList(s->lineList);
    free(s);
}

// Keeps lines verbatim as an entry of the kind at the end of the file's list.
bool keepVerbatimKind(list_t* fileList, const std::string& text, int kind) {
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
    std::vector<RawLine>().swap(g.rawLines);
}

void keepRawVerbatim(list_t* fileList) {
    std::string all;
    for (const RawLine& r : g.rawLines)
        all += r.text;
    keepVerbatim(fileList, all);
    dropRawLines();
}

// ---- Items and sections ------------------------------------------------------------

// Enters an item under its key; the key goes to the item's line. 0 or -1.
int putItemToTable(const char* name, sectionEntry* section, itemEntry* item, int fileId) {
    std::string keyName = strcmp(section->name, "Host") == 0
                              ? officialName(name, "LiC_putItemToTable")
                              : std::string(name);
    if (keyName.size() + strlen(section->name) + 72 > LIC_MAXNAMELEN) {
        kx_syslog(LOG_ERR, "%s: name <%s@%s> too long", "LiC_putItemToTable", keyName.c_str(),
                  section->name);
        LiC_setPersistFail(1, nullptr);
        return -1;
    }
    int objectType = LiC_getObjectType(section->name);
    LiC_operation* op = objectType >= 0 ? LiC_getObjectConf(objectType) : nullptr;
    int opFile = op != nullptr ? op->fileId : 0;
    if (opFile != fileId)
        keyName += "_";
    std::string key = keyName + "@" + section->name;
    hTab* tab = items();
    int isNew = 0;
    hEnt* ent = h_addEnt_(tab, key.c_str(), &isNew);
    if (ent == nullptr)
        return -1;
    auto repeatKey = [&](itemEntry* it) {
        char buf[64];
        snprintf(buf, sizeof buf, "_%p@", static_cast<void*>(it));
        return keyName + buf + section->name;
    };
    itemEntry* target = item;
    std::string useKey = key;
    if (!isNew) {
        if (objectType == LiC_OBJECT_USER || objectType == LiC_OBJECT_HOST) {
            auto* older = static_cast<itemEntry*>(ent->hData);
            std::string rk = repeatKey(older);
            int n2 = 0;
            hEnt* e2 = h_addEnt_(tab, rk.c_str(), &n2);
            if (e2 == nullptr)
                return -1;
            e2->hData = older;
            shareItemKey(older->itemLine, e2);
            if (debugOn())
                kx_syslog(LOG_DEBUG3, "%s: Item key=<%s> with address <%p> reinserted into item table.",
                          "LiC_putItemToTable", rk.c_str(), static_cast<void*>(older));
            ent = h_getEnt_(tab, key.c_str());
        } else {
            useKey = repeatKey(item);
            ent = h_addEnt_(tab, useKey.c_str(), &isNew);
            if (ent == nullptr)
                return -1;
        }
    }
    ent->hData = target;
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
    int rc = LiC_fillListWithOneItem(raw.text.c_str(), toks, section, 0, name.data());
    auto plain = [&]() {
        LiC_freeItemInfoList(toks);
        return newTextLine(LIC_LINE_COMMENT, raw.text);
    };
    if (rc != 0) {
        if (debugOn())
            kx_syslog(LOG_DEBUG, "%s: format error: <%s>", "LiC_createItemElementV", raw.text.c_str());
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
    bool asText = back == raw.text;
    if (asText) {
        LiC_freeItemInfoList(toks);
        toks = nullptr;
    }
    std::string nm(name.c_str());
    bool named = !nm.empty() && nm != "-";
    if (named || g.getName != nullptr) {
        if (raw.kind == LIC_LINE_OUTOFTIME)
            nm = "#NO_NAME_OUTOFTIME";
        if (nm.empty() || nm == "-") {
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
            auto* last = reinterpret_cast<listEntry_t*>(toks->back);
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
    return makeItem(section, toks, nullptr, name.c_str(), fileId);
}

// Removes the items a half-built section entered in the table.
void dropSectionItems(sectionEntry* s) {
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

// Appends an item line to the section, counting the items. False when the
// item cannot be built.
bool appendItemLine(sectionEntry* s, lineEntry* l) {
    if (l == nullptr)
        return false;
    if (l->kind == LIC_LINE_ITEM)
        s->numItems++;
    listInsertEntryAtBack(s->lineList, reinterpret_cast<listEntry_t*>(l));
    return true;
}

// The title line of a table section: the section turns 'V' and takes the
// line's words as its column titles. False when memory runs out.
bool takeTitles(sectionEntry* s, const RawLine& r) {
    s->format = 'V';
    s->titleList = listCreate("titleList");
    if (s->titleList == nullptr || splitTokens(r.text.c_str(), r.text.size(), 'T', s, s->titleList, nullptr) < 0)
        return false;
    for (itemInfoEntry* t = tokenHead(s->titleList)->forw; t != tokenHead(s->titleList); t = t->forw)
        if (t->kind == LIC_TOK_WORD)
            s->numTitles++;
    return true;
}

// Adds the raw line at i to the section, and with a key=value body every
// line of it up to End (i then stands on its last). False when it cannot
// be built.
bool addRawLine(sectionEntry* s, size_t& i, int fileId) {
    const RawLine& r = g.rawLines[i];
    int kind = r.kind;
    if (kind == LIC_LINE_ITEM || kind == LIC_LINE_OUTOFTIME) {
        if (s->format == 'V')
            return appendItemLine(s, createItemV(s, r, fileId));
        if (kind == LIC_LINE_ITEM) {
            // The key=value body runs up to End.
            size_t j = i;
            while (j < g.rawLines.size() && g.rawLines[j].kind != LIC_LINE_END)
                j++;
            std::vector<RawLine> body(g.rawLines.begin() + static_cast<long>(i),
                                      g.rawLines.begin() + static_cast<long>(j));
            i = j - 1;
            lineEntry* l = createItemH(s, body, fileId);
            if (l == nullptr)
                return false;
            s->numItems++;
            listInsertEntryAtBack(s->lineList, reinterpret_cast<listEntry_t*>(l));
            return true;
        }
        kind = LIC_LINE_COMMENT;  // out of time before the body: kept as it is
    }
    if (kind == LIC_LINE_TITLE && !takeTitles(s, r))
        return false;
    lineEntry* l = newTextLine(kind, r.text);
    if (l == nullptr)
        return false;
    listInsertEntryAtBack(s->lineList, reinterpret_cast<listEntry_t*>(l));
    return true;
}

// Builds the section of the raw lines; null when it cannot be built.
lineEntry* createSection(lineListReg* reg) {
    auto* s = static_cast<sectionEntry*>(alloc(sizeof(sectionEntry)));
    lineEntry* sline = s != nullptr ? newLine(LIC_LINE_SECTION, s) : nullptr;
    if (sline == nullptr) {
        free(s);
        return nullptr;
    }
    s->format = 'H';
    s->lineList = listCreate("section->lineList");
    s->name = dupText(g.sectionName.c_str());
    if (s->lineList == nullptr || s->name == nullptr) {
        freeLine(sline);
        return nullptr;
    }
    for (size_t i = 0; i < g.rawLines.size(); i++) {
        if (!addRawLine(s, i, reg->fileId)) {
            if (g.checkMode == 0)
                kx_syslog(LOG_DEBUG, "%s: %s() failed.", "LiC_putSectionEntry", "LiC_createSectionEntry");
            dropSectionItems(s);
            freeLine(sline);
            return nullptr;
        }
    }
    s->fileLineList = reg->lineList;
    s->sectionLine = sline;
    return sline;
}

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

void setLineText(lineEntry* l, char* text) {
    if (l->sharedKey == 0)
        free(l->data);
    l->data = text;
    l->sharedKey = 0;
}

void shareItemKey(lineEntry* l, hEnt* ent) {
    setLineText(l, ent->keyname);
    l->sharedKey = 1;
}

void freeLineEntry(lineEntry* line) {
    freeLine(line);
}

void freeLineList(list_t* list) {
    if (list == nullptr)
        return;
    listDestroy(list, [](listEntry_t* l) { freeLine(reinterpret_cast<lineEntry*>(l)); });
}

void freeItem(itemEntry* item) {
    if (item == nullptr)
        return;
    LiC_freeItemInfoList(item->itemInfoList);
    free(item);  // the row text, if any, with it
}

void resetIntake() {
    g.pending.clear();
    g.havePending = false;
    g.pendingFlag = 1;
    g.inSection = false;
    g.firstAfterBegin = false;
    g.sectionName.clear();
    dropRawLines();
}

}  // namespace dok::lic

using namespace dok::lic;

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

int LiC_registerOperation(LiC_operation* operation) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    if (operation == nullptr || LiC_Psis_confMappingFile == nullptr)
        return -1;
    listInsertEntryAtBack(LiC_Psis_confMappingFile->operations,
                          reinterpret_cast<listEntry_t*>(operation));
    return 0;
}

int LiC_getLineType(const char* text) {
    const char* p = text;
    while (*p != '\0' && isLineBlank(*p))
        p++;
    if (*p == '#')
        return LIC_LINE_COMMENT;
    if (*p == '\0')
        return LIC_LINE_EMPTY;
    auto word = [&](const char* w) {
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

int LiC_lineListenerFunc(int fileId, const char* line, int flag) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    lineListReg* reg = LiC_getLineListReg(fileId);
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
    if (phys == "End") {
        if (!g.inSection)
            return 0;
        phys = "End " + g.sectionName;
    }
    if (!g.havePending) {
        g.pending.clear();
        g.pendingFlag = flag;
        g.havePending = true;
    }
    g.pending += phys;
    g.pending += '\n';
    if (isContinued(phys.c_str()))
        return 0;
    int k = LiC_getLineType(g.pending.c_str());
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
        g.rawLines.push_back({g.pending, g.pendingFlag, k});
    } else {
        int kind = k == LIC_LINE_EMPTY ? LIC_LINE_EMPTY : LIC_LINE_COMMENT;
        // Lines outside any section stay as they were read.
        if (!keepVerbatimKind(reg->lineList, g.pending, kind)) {
            g.havePending = false;
            return -1;
        }
    }
    if (k == LIC_LINE_END && g.inSection) {
        g.inSection = false;
        closeSection(reg);
    }
    g.havePending = false;
    g.pending.clear();
    return 0;
}

int LiC_flushLineListener(int fileId) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    lineListReg* reg = LiC_getLineListReg(fileId);
    if (reg == nullptr) {
        resetIntake();
        return 0;
    }
    // A file that ends inside a section or on a continued line: its text stays.
    if (g.inSection)
        keepRawVerbatim(reg->lineList);
    if (g.havePending)
        keepVerbatim(reg->lineList, g.pending);
    resetIntake();
    return 0;
}
