// Splitting text into tokens: a table row by the titles of its section, a
// key=value body into keys and values, bracket groups into lists of their
// own; every character of the text lands in one token. The rows a file's
// table sections hold are split again on first use (itemTokens).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "liveconf/model/model.h"

namespace dok::lic {

namespace {

bool isBlankCh(char c) {
    return c == ' ' || c == '\t' || c == '\b' || c == '\f';
}

struct Splitter {
    const char* s;
    size_t n;
    char format;  // 'V', 'H', 'T'
    bool sub;
    char* nameBuf;
    sectionEntry* section;
    list_t* list;
};

// Type and extent of the character at i; 0 ends the split.
int charType(const Splitter& sp, size_t i, size_t* end) {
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
        if (stop == nullptr)
            return 0;
        *end = static_cast<size_t>(stop - sp.s);
        return 4;
    }
    case '(':
    case '[': {
        char close = c == '(' ? ')' : ']';
        int depth = 0;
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
        return sp.format == 'V' ? 9 : 8;
    case '\\':
        if (i + 1 >= sp.n || isBlankCh(sp.s[i + 1]) || sp.s[i + 1] == '\n')
            return 3;
        return 9;
    default:
        return 9;
    }
}

// The name of a token text: stripped of blanks and parentheses.
int takeName(const char* text, char* nameBuf) {
    std::string t(text);
    int len = 0;
    char* start = LiC_trimParentheses(t.data(), &len);
    if (start == nullptr || len <= 0) {
        nameBuf[0] = '\0';
        return 0;
    }
    if (len > LIC_MAXNAMELEN) {
        if (g.checkMode == 0 && debugOn())
            kx_syslog(LOG_DEBUG, "%s: name<%.*s> max than <%d>", "LiC_fillListWithOneItem", len, start,
                      LIC_MAXNAMELEN);
        LiC_setPersistFail(1, nullptr);
        return -1;
    }
    memcpy(nameBuf, start, static_cast<size_t>(len));
    nameBuf[len] = '\0';
    return 0;
}

bool namesName(const char* text) {
    std::string up(text);
    LiC_toUpper(up.data());
    return up.find("NAME") != std::string::npos;
}

int split(const Splitter& sp);

// Splits the text of a bracket group into its own list, which the token
// takes (isMulti); a group that does not split leaves the token its text.
int splitGroup(const Splitter& parent, itemInfoEntry* tok, const std::string& text) {
    list_t* sub = newTokenList();
    if (sub == nullptr)
        return -1;
    char format = parent.format == 'V' ? 'V' : parent.format == 'T' ? 'H' : parent.format;
    int rc = split({text.c_str(), text.size(), format, true, nullptr, parent.section, sub});
    if (rc != 0) {
        LiC_freeItemInfoList(sub);
        return setTokenText(tok, text.c_str()) != 0 ? -1 : rc;
    }
    clearTokenValue(tok);
    tok->value = sub;
    tok->isMulti = 1;
    return 0;
}

// One run of a split: the tokens of the text between from and to, each
// classified as it is made (a table row's values get their column titles, a
// key=value body's words become keys and values), and the item's name taken
// on the way when the caller asks for it.
class Run {
public:
    explicit Run(const Splitter& sp) : sp_(sp), inner_(sp) {}

    int splitAll() {
        size_t from = 0;
        if (sp_.sub) {
            if (sp_.n < 2)
                return -1;
            char open[2] = {sp_.s[0], '\0'};
            if (!append(newToken(LIC_TOK_BRACKET, open)))
                return -1;
            from = 1;
            inner_.n = sp_.n - 1;  // characters past the closing bracket are not ours
        }
        if (sp_.format == 'V' && !sp_.sub && sp_.section != nullptr && sp_.section->titleList != nullptr) {
            titles_ = sp_.section->titleList;
            title_ = nextWord(tokenHead(titles_));
        }
        for (size_t i = from; i < inner_.n;) {
            size_t end;
            int rc = nextToken(i, &end);
            if (rc != 0)
                return rc;
            i = end;
        }
        if (sp_.sub && !append(newToken(LIC_TOK_BRACKET, sp_.s[0] == '[' ? "]" : ")")))
            return -1;
        if (sp_.format == 'V' && !sp_.sub && sp_.section != nullptr && columns_ != sp_.section->numTitles)
            formatError_ = 1;
        return formatError_;
    }

private:
    bool append(itemInfoEntry* t) {
        if (t != nullptr)
            listInsertEntryAtBack(sp_.list, reinterpret_cast<listEntry_t*>(t));
        return t != nullptr;
    }

    // The next column title after t, or null past the last.
    itemInfoEntry* nextWord(itemInfoEntry* t) const {
        for (t = t->forw; t != tokenHead(titles_); t = t->forw)
            if (t->kind == LIC_TOK_WORD)
                return t;
        return nullptr;
    }

    // Where a run of characters of one type that starts at a token ends: a
    // comment, a group or a continuation stands alone.
    size_t runEnd(int type, size_t end) const {
        if (type == 4 || type == 5)
            return end;
        while (end < inner_.n) {
            size_t e2;
            char c = sp_.s[end];
            if (c == '#' || c == '(' || c == '[' || charType(inner_, end, &e2) != type || type == 3)
                break;
            end = e2;
        }
        return end;
    }

    // Makes the token that starts at i; *end gets where it stops. 0 to go
    // on; otherwise what the split returns: -1 when the text does not split
    // or memory runs out, or a group's own result.
    int nextToken(size_t i, size_t* end) {
        int type = charType(inner_, i, end);
        if (type == 0) {
            if (g.checkMode == 0 && debugOn())
                kx_syslog(LOG_DEBUG, "%s: Unless isLastChar is 1, curCharType cannot be 0.", "LiC_fillListWithOneItem");
            return -1;
        }
        *end = runEnd(type, *end);
        std::string text(sp_.s + i, *end - i);
        // A group's token holds the list of its parts, not its text.
        itemInfoEntry* t = type == 5 ? newToken(type, nullptr) : newToken(type, text.c_str(), text.size());
        if (!append(t))
            return -1;
        if (type == 5) {
            int rc = splitGroup(sp_, t, text);
            if (rc != 0)
                return rc;
        }
        bool wordOrGroup = type == 9 || type == 5;
        if (sp_.sub) {
            if (type == 5)
                t->kind = LIC_TOK_WORD;
        } else if (sp_.format == 'V' && wordOrGroup) {
            if (tableValue(t, type, text, *end) != 0)
                return -1;
        } else if (sp_.format == 'H' && wordOrGroup) {
            if (keyOrValue(t, type, text) != 0)
                return -1;
        }
        if (sp_.format == 'H' && !sp_.sub)
            trackLine(type);
        return 0;
    }

    // A value of a table row: the title of its column; the row's name is
    // the value of the first column whose title holds NAME.
    int tableValue(itemInfoEntry* t, int type, const std::string& text, size_t end) {
        t->kind = LIC_TOK_VALUE;
        if (title_ == nullptr) {
            formatError_ = 1;
            return 0;
        }
        const char* title = static_cast<char*>(title_->value);
        if ((t->title = internTitle(title)) == nullptr)
            return -1;
        if (!nameTaken_ && sp_.nameBuf != nullptr && namesName(title)) {
            nameTaken_ = true;
            if (takeName(text.c_str(), sp_.nameBuf) != 0)
                return -1;
        }
        // A word with a group right behind it is one column.
        bool joined = type == 9 && end < inner_.n && (sp_.s[end] == '(' || sp_.s[end] == '[');
        if (!joined) {
            columns_++;
            title_ = nextWord(title_);
        }
        return 0;
    }

    // A word of a key=value body: the first of a logical line is a key, the
    // others values; the name is the first plain value after a key holding NAME.
    int keyOrValue(itemInfoEntry* t, int type, const std::string& text) {
        if (lineStart_) {
            t->kind = LIC_TOK_KEY;
            lineStart_ = false;
            if (!nameTaken_ && sp_.nameBuf != nullptr && namesName(text.c_str())) {
                nameTaken_ = true;
                takeNextValue_ = true;
            }
            return 0;
        }
        t->kind = LIC_TOK_VALUE;
        if (takeNextValue_ && type == 9) {
            takeNextValue_ = false;
            return takeName(text.c_str(), sp_.nameBuf);
        }
        return 0;
    }

    // A newline starts a logical line unless a continuation came just before.
    void trackLine(int type) {
        if (type == 6) {
            if (!contBefore_)
                lineStart_ = true;
            contBefore_ = false;
        } else if (type == 3) {
            contBefore_ = true;
        } else if (type != 1 && type != 2) {
            contBefore_ = false;
        }
    }

    const Splitter& sp_;
    Splitter inner_;
    list_t* titles_ = nullptr;
    itemInfoEntry* title_ = nullptr;
    int columns_ = 0;
    bool nameTaken_ = false;
    bool lineStart_ = true;  // key mode: next word or group is a key
    bool takeNextValue_ = false;
    bool contBefore_ = false;  // key mode: a continuation came just before
    int formatError_ = 0;
};

int split(const Splitter& sp) {
    return Run(sp).splitAll();
}

}  // namespace

int splitTokens(const char* text, size_t len, char format, sectionEntry* section, list_t* list, char* nameBuf) {
    return split({text, len, format, false, nameBuf, section, list});
}

list_t* itemTokens(itemEntry* item) {
    if (item->itemInfoList != nullptr || item->rowText == nullptr)
        return item->itemInfoList;
    list_t* toks = newTokenList();
    if (toks == nullptr) {
        noteFailure("%s: %s() failed.", "LiC_buildItemTokens", "calloc");
        return nullptr;
    }
    // The row split when it was read: the same titles split it the same way.
    if (splitTokens(item->rowText, strlen(item->rowText), item->section->format, item->section, toks, nullptr) != 0) {
        LiC_freeItemInfoList(toks);
        noteFailure("%s: row <%s> not split", "LiC_buildItemTokens", item->rowText);
        return nullptr;
    }
    item->rowText = nullptr;  // its bytes stay in the item's block
    item->itemInfoList = toks;
    return toks;
}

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

}  // namespace dok::lic

int LiC_fillListWithOneItem(const char* text, list_t* list, sectionEntry* section, int subList, char* nameBuf) {
    if (text == nullptr || list == nullptr)
        return -1;
    char format = section != nullptr ? section->format : 'H';
    return dok::lic::split({text, strlen(text), format, subList != 0, nameBuf, section, list});
}
