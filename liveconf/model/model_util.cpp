// Registration look-ups of the file model, column defaults and the text
// helpers the actions share.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "base/log.h"
#include "conf/cond_conf.h"
#include "liveconf/model/model.h"

using namespace dok::lic;

namespace {

// Looks up the records that register object types and files, fills and recognises column defaults,
// trims text, and feeds a file's conditional blocks to the line listener. The look-ups go through
// firstOf over the lists in LiC_Psis_confMappingFile; until that is set they find nothing and give
// null or -1. The text helpers work on the caller's buffer, and some return a pointer into it, so
// the caller keeps the original pointer for freeing. Conditions are compared without their
// comments, which is why the trimming helpers and the block walk belong together.
struct ColumnDefault {
    const char* column;
    const char* value;
};
// Serves the sections other than Host. "()" is not stored as text but built as an empty group, and
// a column not listed here gets "-".
const ColumnDefault kDefaults[] = {
    {"MXJ", "()"},       {"model", "!"},      {"type", "!"},        {"server", "1"},
    {"r1m", "()"},       {"mem", "()"},       {"swp", "()"},        {"RESOURCES", "()"},
    {"nd", "()"},        {"REXPRI", "()"},    {"CHKPNT", "()"},     {"DISPATCH_WINDOW", "()"},
    {"EXIT_RATE", "()"}, {"JL/U", "()"},      {"MIG", "()"},        {"io", "()"},
    {"it", "()"},        {"ls", "()"},        {"pg", "()"},         {"r15s", "()"},
    {"r15m", "()"},      {"tmp", "()"},       {"ut", "()"},         {"USER_SHARES", "()"},
    {"GROUP_ADMIN", "()"},
};

// Backslash and newline count as blanks, so a line continuation left at either end of a value is
// trimmed along with the spaces.
bool isTrimBlank(char c) {
    return c == ' ' || c == '\t' || c == '\b' || c == '\f' || c == '\\' || c == '\n';
}

}  // namespace

// A file that is not registered is passed over silently, and LiC_getTimebaseFlag then answers 0
// for it.
void LiC_setTimebaseFlag(int fileId) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    if (lineListReg* r = LiC_getLineListReg(fileId))
        r->timeBased = 1;
}

int LiC_getTimebaseFlag(int fileId) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    lineListReg* r = LiC_getLineListReg(fileId);
    return r != nullptr && r->timeBased ? 1 : 0;
}

namespace {

// The first record of a registration list that pred accepts, or null (also
// before initialisation).
template <typename Entry, typename Pred>
Entry* firstOf(list_t* confMappingFile::*which, Pred pred) {
    if (LiC_Psis_confMappingFile == nullptr)
        return nullptr;
    // The member pointer picks the list and Entry says how its records are read. The cast is
    // unchecked, so the two must match at each call.
    list_t* l = LiC_Psis_confMappingFile->*which;
    for (auto* e = reinterpret_cast<Entry*>(l->forw); e != reinterpret_cast<Entry*>(l); e = e->forw)
        if (pred(e))
            return e;
    return nullptr;
}

}  // namespace

LiC_operation* LiC_getObjectConf(int objectType) {
    return firstOf<LiC_operation>(&confMappingFile::operations,
                                  [&](LiC_operation* o) { return o->objectType == objectType; });
}

// Section names are matched without regard to case; -1 stands for an unknown section.
int LiC_getObjectType(const char* sectionName) {
    if (sectionName == nullptr)
        return -1;
    LiC_operation* o = firstOf<LiC_operation>(&confMappingFile::operations, [&](LiC_operation* op) {
        return op->sectionName != nullptr && strcasecmp(op->sectionName, sectionName) == 0;
    });
    return o != nullptr ? o->objectType : -1;
}

lineListReg* LiC_getLineListReg(int fileId) {
    return firstOf<lineListReg>(&confMappingFile::lineLists, [&](lineListReg* r) { return r->fileId == fileId; });
}

// The list stays the property of the registration record. Null means that the file is not
// registered or that its record has no list.
list_t* LiC_getLineList(int fileId) {
    lineListReg* r = LiC_getLineListReg(fileId);
    return r != nullptr ? r->lineList : nullptr;
}

const char* dok::lic::sectionOf(int objectType) {
    LiC_operation* op = LiC_getObjectConf(objectType);
    return op != nullptr ? op->sectionName : nullptr;
}

// Puts the default of a column into a token in place of its value. Returns -1 on a null argument
// or when memory runs out, and the token then keeps the value it had.
int LiC_set2DefaultValue(sectionEntry* section, itemInfoEntry* token, const char* column) {
    if (section == nullptr || token == nullptr || column == nullptr)
        return -1;
    const char* def = "-";
    // Host has rules of its own: "!" for model and type, "1" for server, an empty group for any
    // other column. These column names are matched with exact case, those of the table without
    // regard to it.
    if (strcasecmp(section->name, "Host") == 0) {
        def = strcmp(column, "model") == 0 || strcmp(column, "type") == 0
                  ? "!"
                  : strcmp(column, "server") == 0 ? "1" : "()";
    } else {
        // The loop does not stop at a match, so if a column were listed twice the later entry
        // would win.
        for (const ColumnDefault& d : kDefaults)
            if (strcasecmp(d.column, column) == 0)
                def = d.value;
    }
    if (strcmp(def, "()") == 0) {
        list_t* sub = newTokenList();
        itemInfoEntry* open = newToken(LIC_TOK_BRACKET, "(");
        itemInfoEntry* close = newToken(LIC_TOK_BRACKET, ")");
        // All three parts are made before the token is touched, which is what keeps its old value
        // on failure. The brackets are not in the list yet at this point, so they are freed one by
        // one and the list is destroyed empty.
        if (sub == nullptr || open == nullptr || close == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_set2DefaultValue", "listCreate");
            LiC_freeItemInfoEntry(open);
            LiC_freeItemInfoEntry(close);
            if (sub != nullptr)
                listDestroy(sub, nullptr);
            return -1;
        }
        listInsertEntryAtBack(sub, reinterpret_cast<listEntry_t*>(open));
        listInsertEntryAtBack(sub, reinterpret_cast<listEntry_t*>(close));
        // The old value must be freed before the new list is stored, or its pointer would be lost.
        // isMulti has to be set together with the value, as readers go by it to tell a list from
        // text.
        clearTokenValue(token);
        token->value = sub;
        token->isMulti = 1;
        return 0;
    }
    if (setTokenText(token, def) != 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_set2DefaultValue", "putstr_");
        return -1;
    }
    return 0;
}

// Returns 0 for a default value and -1 for any other, and also for a null token. Blanks and round
// brackets are dropped wherever they stand, then the rest is compared: "( )" leaves nothing and
// "(-)" leaves "-", both defaults, while "(a - b)" leaves "a-b" and is not.
int LiC_isDefaultValue(itemInfoEntry* token) {
    if (token == nullptr)
        return -1;
    std::string text;
    if (token->isMulti) {
        char* t = LiC_getStringFromItemInfoList(static_cast<list_t*>(token->value));
        if (t != nullptr) {
            text = t;
            free(t);
        }
    } else if (token->value != nullptr) {
        text = static_cast<char*>(token->value);
    }
    std::string kept;
    for (char c : text)
        if (!isTrimBlank(c) && c != '(' && c != ')')
            kept += c;
    return kept.empty() || kept == "-" || kept == "!" ? 0 : -1;
}

// Each match becomes a space, so the text keeps its length and its other characters their places.
int LiC_replaceChar(char* text, char c) {
    if (text == nullptr)
        return -1;
    for (char* p = text; *p != '\0'; p++)
        if (*p == c)
            *p = ' ';
    return 0;
}

// Cuts the end in place and returns a pointer past the leading blanks, so the text must be
// writable and the result must not be passed to free.
char* LiC_trimBlanks(char* text) {
    if (text == nullptr || *text == '\0')
        return text;
    while (*text != '\0' && isTrimBlank(*text))
        text++;
    size_t n = strlen(text);
    while (n > 0 && isTrimBlank(text[n - 1]))
        text[--n] = '\0';
    return text;
}

// Unlike LiC_trimBlanks it writes nothing into the text: the end is reported through length alone,
// and the characters past it are still there. Brackets are stripped without regard to pairs, so
// "(u1 (u2))" gives "u1 (u2". Null means nothing was left, and length is then not set.
char* LiC_trimParentheses(char* text, int* length) {
    if (text == nullptr)
        return nullptr;
    while (*text != '\0' && (isTrimBlank(*text) || *text == '('))
        text++;
    size_t n = strlen(text);
    while (n > 0 && (isTrimBlank(text[n - 1]) || text[n - 1] == ')'))
        n--;
    if (n == 0)
        return nullptr;
    if (length != nullptr)
        *length = static_cast<int>(n);
    return text;
}

void LiC_toUpper(char* text) {
    if (text == nullptr)
        return;
    // The cast to unsigned char matters for bytes above 127: where char is signed they would be
    // negative, which toupper does not accept.
    for (char* p = text; *p != '\0'; p++)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
}

// Collects the item names of an object's section from the file's line list, in file order. The
// caller frees each name and then the array. Null with a count of 0 means an error or simply no
// items.
char** LiC_getKeyList4LinesOfObjectSection(int objectType, int* count) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    if (count != nullptr)
        *count = 0;
    LiC_operation* op = LiC_getObjectConf(objectType);
    if (op == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_getKeyList4LinesOfObjectSection", "LiC_getObjectConf");
        LiC_setPersistFail(1, nullptr);
        return nullptr;
    }
    list_t* file = LiC_getLineList(op->fileId);
    if (file == nullptr)
        return nullptr;
    std::vector<char*> names;
    bool failed = false;
    // The walk goes on after a matching section, so names from several sections with the same
    // title end up in one list. The failed flag is tested here because the break below leaves the
    // inner loop only.
    for (auto* l = reinterpret_cast<lineEntry*>(file->forw); l != reinterpret_cast<lineEntry*>(file) && !failed;
         l = l->forw) {
        if (l->kind != LIC_LINE_SECTION)
            continue;
        auto* s = static_cast<sectionEntry*>(l->data);
        if (strcmp(s->name, op->sectionName) != 0)
            continue;
        for (auto* il = reinterpret_cast<lineEntry*>(s->lineList->forw);
             il != reinterpret_cast<lineEntry*>(s->lineList); il = il->forw) {
            if (il->kind != LIC_LINE_ITEM)
                continue;
            std::string key(static_cast<char*>(il->data));
            // The line holds the table key name@section. Cutting at the last "@" keeps one inside
            // the name: "a@b@Host" gives "a@b".
            char* name = dupText(key.substr(0, key.rfind('@')).c_str());
            if (name == nullptr) {
                failed = true;
                break;
            }
            names.push_back(name);
        }
    }
    if (failed || names.empty()) {
        for (char* n : names)
            free(n);
        if (failed)
            kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_getKeyList4LinesOfObjectSection",
                      "LiC_getKeys4LineOfSection");
        return nullptr;
    }
    // There are at least 32 slots and they start out null, but with 32 names or more no null
    // follows the last one. Readers should go by count.
    auto** arr = static_cast<char**>(calloc(names.size() < 32 ? 32 : names.size(), sizeof(char*)));
    if (arr == nullptr) {
        for (char* n : names)
            free(n);
        return nullptr;
    }
    for (size_t i = 0; i < names.size(); i++)
        arr[i] = names[i];
    if (count != nullptr)
        *count = static_cast<int>(names.size());
    return arr;
}

// Cuts at the first "#" and then drops the white space before it: "night  # late" becomes "night".
// Leading blanks stay.
void LiC_trimCommentsOneCond(char* text) {
    if (text == nullptr)
        return;
    if (char* hash = strchr(text, '#'))
        *hash = '\0';
    size_t n = strlen(text);
    while (n > 0 && isspace(static_cast<unsigned char>(text[n - 1])))
        text[--n] = '\0';
}

void LiC_trimCommentsInConds(condConf* conditions) {
    if (conditions == nullptr)
        return;
    for (int i = 0; i < conditions->numConds; i++)
        if (conditions->conds[i] != nullptr && conditions->conds[i][0] != '\0')
            LiC_trimCommentsOneCond(conditions->conds[i]);
}

namespace {

// Only the block's condition is trimmed here; the entries of conds are compared as they stand, so
// they need to have gone through LiC_trimCommentsInConds before. The first match decides, and a
// condition not in the list counts as false.
bool conditionHolds(condConf* conditions, const char* cond) {
    std::string name(cond);
    LiC_trimCommentsOneCond(name.data());
    // The trimming writes a null into the buffer but leaves the string's size alone; without this
    // the comparison would still cover the old length and fail.
    name.resize(strlen(name.c_str()));
    for (int i = 0; i < conditions->numConds; i++)
        if (conditions->conds[i] != nullptr && name == conditions->conds[i])
            return conditions->values[i] != 0;
    return false;
}

}  // namespace

// Walks a tree of conditional blocks and hands each line to the listener with a flag that says
// whether it is in force. Lines of a branch not taken are passed on too, with 0. The first result
// other than 0 ends the walk and is returned.
int LiC_readFileByConf(int fileId, condConf* conditions, confBlock* block, int flag) {
    if (!g.enablePersist)
        return 0;
    if (conditions == nullptr || block == nullptr)
        return -1;
    // A block with no branches, lines or successor is refused, and inside a tree that ends the
    // whole walk.
    if (block->thenBlock == nullptr && block->elseBlock == nullptr && block->numLines == 0 && block->next == nullptr)
        return -1;
    // A branch is in force when its condition decides for it and everything
    // around it is in force too.
    bool holds = block->cond != nullptr && conditionHolds(conditions, block->cond);
    // With flag 1 and a true condition the branches get 1 and 0; with flag 0 both get 0 whatever
    // the condition says, so nothing nested in a dead branch comes to life.
    int thenFlag = flag != 0 && block->cond != nullptr && holds ? 1 : 0;
    int elseFlag = flag != 0 && block->cond != nullptr && !holds ? 1 : 0;
    int rc;
    // Both branches are read before the block's own lines, and the listener sees the lines in that
    // order.
    if (block->thenBlock != nullptr && (rc = LiC_readFileByConf(fileId, conditions, block->thenBlock, thenFlag)) != 0)
        return rc;
    if (block->elseBlock != nullptr && (rc = LiC_readFileByConf(fileId, conditions, block->elseBlock, elseFlag)) != 0)
        return rc;
    for (int i = 0; i < block->numLines; i++)
        if ((rc = LiC_lineListenerFunc(fileId, block->lines[i], flag)) != 0)
            return rc;
    // The next block stands beside this one, not inside it, so it gets the caller's flag and not
    // that of a branch.
    if (block->next != nullptr)
        return LiC_readFileByConf(fileId, conditions, block->next, flag);
    return 0;
}
